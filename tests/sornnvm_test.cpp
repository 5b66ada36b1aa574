// The switch chip's NVM module map: lookups in combo images, and (on the emulated chip's SPI flash)
// module sizes, offsets, checksums, module reads and writes, the version text and the ETrack ID.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../adapters/module6/sorn_nvm.h"
#include "devices/sorn/sornimage.h"
#include "kop.h"
#include "support/loglines.h"
#include "support/sornmodule.h"

namespace sornnvm_test {

using emu::SornBuildNvmImage;
using emu::SornImageDamage;
using emu::SornImageOptions;

class SornNvmImageTest : public SornModuleTest {
protected:
    void SetUp() override { ASSERT_EQ(OpenPf(), KOP_SUCCESS); }
};

struct ComboCase {
    const char* Name;
    SornImageDamage Damage;
    uint32_t DamageModule;
    uint32_t ImageBytes;  // 0: the built image's own length
    uint32_t Module;
    uint32_t Status;
    int64_t At;           // the module's offset in the image; -1: no module
    uint32_t Length;      // 0 with At >= 0: the image's length minus At
};

TEST_F(SornNvmImageTest, ComboImageLookupsFollowTheImagesOwnMap) {
    const ComboCase cases[] = {
        {"base module", SornImageDamage::None, 24, 0, 23, KOP_SUCCESS, 0, 4096},
        {"mac module", SornImageDamage::None, 24, 0, 24, KOP_SUCCESS, 0x1000, 4096},
        {"third module", SornImageDamage::None, 24, 0, 25, KOP_SUCCESS, 0x2000, 4096},
        {"bank a", SornImageDamage::None, 24, 0, 27, KOP_SUCCESS, 0x4000, 0x4000},
        {"bank b", SornImageDamage::None, 24, 0, 26, KOP_SUCCESS, 0x8000, 0x4000},
        {"one byte short of a base module", SornImageDamage::None, 24, 4095, 23, KOP_FLASH_IMAGE_BAD, -1, 0},
        {"size byte 0xFF", SornImageDamage::SizeFF, 24, 0, 24, KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED, -1, 0},
        {"size byte 0", SornImageDamage::SizeZero, 25, 0, 25, KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED, -1, 0},
        {"empty pointer", SornImageDamage::EmptyPointer, 24, 0, 24, KOP_FLASH_REGION_EMPTY, -1, 0},
        {"module 24 past the image", SornImageDamage::PastImage, 24, 0, 24, KOP_FLASH_IMAGE_BAD, -1, 0},
        {"bank a past the image", SornImageDamage::PastImage, 27, 0, 27, KOP_FLASH_IMAGE_BAD, -1, 0},
        {"bank b past the image is cut", SornImageDamage::PastImage, 26, 0, 26, KOP_SUCCESS, 0xA000, 0},
        {"active bank has no place in an image", SornImageDamage::None, 24, 0, 29, KOP_INVALID_PARAMETER, -1, 0},
        {"unsupported module", SornImageDamage::None, 24, 0, 28, KOP_INVALID_PARAMETER, -1, 0},
    };
    for (const ComboCase& c : cases) {
        SornImageOptions options;
        options.Damage = c.Damage;
        options.DamageModule = c.DamageModule;
        std::vector<uint8_t> image = SornBuildNvmImage(options);
        if (c.ImageBytes != 0) image.resize(c.ImageBytes);
        uint8_t* found = nullptr;
        uint32_t length = 0xAAAA;
        EXPECT_EQ(KopGetModuleFromComboImage(Handle, c.Module, image.data(), static_cast<uint32_t>(image.size()), &found,
                                             &length),
                  c.Status)
            << c.Name;
        if (c.At < 0) {
            EXPECT_EQ(found, nullptr) << c.Name;
            continue;
        }
        EXPECT_EQ(found, image.data() + c.At) << c.Name;
        EXPECT_EQ(length, c.Length != 0 ? c.Length : image.size() - static_cast<size_t>(c.At)) << c.Name;
    }
}

TEST_F(SornNvmImageTest, ShortImageIsNamedInTheLog) {
    std::vector<uint8_t> image = SornBuildNvmImage({});
    image.resize(4095);
    DebugLogCapture log;
    log.Start(Host->host(), KOP_DEBUG_FLASH);
    uint8_t* found = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(KopGetModuleFromComboImage(Handle, 24, image.data(), 4095, &found, &length), KOP_FLASH_IMAGE_BAD);
    const std::vector<std::string> lines = log.Lines(Host->host());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Given image is too small!"), lines.end());
}

TEST_F(SornNvmImageTest, ModuleSizeFromBuffer) {
    std::vector<uint8_t> image = SornBuildNvmImage({});
    const uint32_t length = static_cast<uint32_t>(image.size());
    uint32_t size = 0;
    image[12] = 2;
    EXPECT_EQ(KopGetFlashModuleSizeFromBuffer(Handle, 24, image.data(), length, &size), KOP_SUCCESS);
    EXPECT_EQ(size, 8192u);
    EXPECT_EQ(KopGetFlashModuleSizeFromBuffer(Handle, 23, image.data(), length, &size), KOP_SUCCESS);
    EXPECT_EQ(size, 4096u);
    for (const uint8_t corrupted : {uint8_t{0}, uint8_t{0xFF}}) {
        image[20] = corrupted;
        EXPECT_EQ(KopGetFlashModuleSizeFromBuffer(Handle, 27, image.data(), length, &size),
                  KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED);
    }
    EXPECT_EQ(KopGetFlashModuleSizeFromBuffer(Handle, 25, image.data(), 4095, &size),
              KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED);
    EXPECT_EQ(KopGetFlashModuleSizeFromBuffer(Handle, 28, image.data(), length, &size), KOP_INVALID_PARAMETER);
}

TEST_F(SornNvmImageTest, SupportedModules) {
    for (uint32_t module = 0; module < 40; ++module) {
        const bool expected = (module >= 23 && module <= 27) || module == 29;
        EXPECT_EQ(KopIsFlashModuleSupported(Handle, module), expected) << module;
    }
    uint8_t pointer = 0xAA;
    const std::pair<uint32_t, uint8_t> pointers[] = {{23, 0}, {24, 13}, {25, 17}, {26, 25}, {27, 21}};
    for (const auto& [module, address] : pointers) {
        EXPECT_EQ(KopGetFlashModulePointer(Handle, module, &pointer), KOP_SUCCESS);
        EXPECT_EQ(pointer, address) << module;
    }
    EXPECT_EQ(KopGetFlashModulePointer(Handle, 29, &pointer), KOP_INVALID_PARAMETER);
    uint32_t offset = 0;
    EXPECT_EQ(KopGetOriginalETrackIdOffset(Handle, &offset), KOP_SUCCESS);
    EXPECT_EQ(offset, 84u);
}

}  // namespace sornnvm_test
