// The manageability firmware CRCs of the olvan, nerit, Tovik and Sarvo-family NVM through the module
// open: the sub-module walk on the device and on images, Tovik's combo images with their banks, the
// indirect sub-module, and the checksum update that rewrites the CRCs first.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_mng_crc.h"
#include "devices/dravo/dravoimage.h"
#include "devices/dravo/dravoimage_sarvo.h"
#include "devices/dravo/dravomodel.h"
#include "kopeeprom.h"
#include "support/dravomodule.h"

namespace dravomngcrc_test {

using emu::DravoBuildImage;
using emu::DravoImageOptions;
using emu::EmuDravoGeneration;
namespace layout = emu::dravoimage;

constexpr uint16_t kOlvanDevice = 0x3014, kNeritDevice = 0x3027, kSarvoEmXDevice = 0x3070, kSarvoEmADevice = 0x3080;

class DravoMngCrcTest : public DravoModuleTest {
protected:
    // Opens the device and puts the built image into its NVM.
    void OpenWith(uint16_t device, DravoImageOptions options) {
        ASSERT_EQ(OpenModule({.Device = device}), KOP_SUCCESS);
        options.Words = static_cast<uint32_t>(Words().size());
        Words() = DravoBuildImage(options);
    }
    std::vector<uint16_t>& Words() { return Model().Adapter().NvmWords; }
    uint32_t Verify(uint16_t* image = nullptr, uint32_t words = 0) {
        return _KopDravoEvaluateEepromManageabilityCrcs(Handle, image, words, 0);
    }
    // Where sub-module pointer i of the module at `module` points (in `words`).
    static uint32_t SubModule(const std::vector<uint16_t>& words, uint32_t module, uint32_t i) {
        return words[module + layout::kSubModulePointers[i]];
    }
};

struct GenerationCase {
    const char* Name;
    uint16_t Device;
    EmuDravoGeneration Generation;
};
const GenerationCase kGenerations[] = {
    {"olvan", kOlvanDevice, EmuDravoGeneration::Olvan},
    {"nerit", kNeritDevice, EmuDravoGeneration::Nerit},
    {"Tovik", kDravoTovikDevice, EmuDravoGeneration::Tovik},
};

// Each of the six sub-modules: a changed byte is a CRC mismatch; the checksum update rewrites that
// CRC (the model's figure) before the checksum, after which both verify.
TEST_F(DravoMngCrcTest, ChangedSubModule_MismatchUntilTheChecksumUpdateRewritesItsCrc) {
    for (const GenerationCase& g : kGenerations) {
        for (uint32_t i = 0; i < 6; ++i) {
            SCOPED_TRACE(std::string(g.Name) + " sub-module " + std::to_string(i));
            OpenWith(g.Device, {.Generation = g.Generation});
            EXPECT_EQ(Verify(), KOP_SUCCESS);
            const uint32_t at = SubModule(Words(), 0x400, i);
            Words()[at + 2] ^= 0x0100;
            EXPECT_EQ(Verify(), KOP_FAILED_CALCULATE_MANAGEABILITY_CHECKSUM);
            EXPECT_EQ(KopUpdateManageabilityCrcsAndChecksum(Handle), KOP_SUCCESS);
            EXPECT_EQ(Words()[at] >> 8, emu::DravoSubModuleCrc(Words(), at));
            EXPECT_EQ(Verify(), KOP_SUCCESS);
            EXPECT_EQ(KopValidateEepromChecksum(Handle), KOP_SUCCESS);
            CloseModule();
        }
    }
}

TEST_F(DravoMngCrcTest, NoFirmwareModule_SuccessAfterOneRead) {
    OpenWith(kDravoTovikDevice, {.Firmware = false});
    uint16_t word = 0;
    ASSERT_EQ(KopReadEeprom16(Handle, 0, &word), KOP_SUCCESS);  // the EEPROM settings are checked once
    const uint32_t before = Model().Nvm.EerdCommands;
    EXPECT_EQ(Verify(), KOP_SUCCESS);
    EXPECT_EQ(Model().Nvm.EerdCommands - before, 1u);
}

TEST_F(DravoMngCrcTest, EmptyAndOutOfRangeSubModulePointers) {
    const struct {
        const char* Name;
        uint16_t Pointer;
        uint32_t Status;
    } cases[] = {{"empty", 0, KOP_SUCCESS},
                 {"erased", 0xFFFF, KOP_FAILED_READ_EEPROM_EEPROM_IMAGE},
                 {"past the EEPROM", 0x7000, KOP_FAILED_CALCULATE_MANAGEABILITY_CRC}};
    for (const auto& c : cases) {
        for (uint32_t i : {0u, 2u}) {  // a plain sub-module and Tovik's indirect one
            SCOPED_TRACE(std::string(c.Name) + " " + std::to_string(i));
            OpenWith(kDravoTovikDevice, {});
            Words()[0x400 + layout::kSubModulePointers[i]] = c.Pointer;
            EXPECT_EQ(Verify(), c.Status);
            CloseModule();
        }
    }
}

// Word 15 = 0x8002 on nerit: the module lies at word 4,096 of the image, its pointers at 4,096,
// 4,101, 4,102, 4,103, 4,104 and 4,106.
TEST_F(DravoMngCrcTest, NeritModuleInSectors_PointersFromWord4096) {
    ASSERT_EQ(OpenModule({.Device = kNeritDevice}), KOP_SUCCESS);
    std::vector<uint16_t> image = DravoBuildImage({.Generation = EmuDravoGeneration::Nerit,
                                                   .Words = 0x2000,
                                                   .FirmwareAt = 0x1000,
                                                   .FirmwareInSectors = true});
    ASSERT_EQ(image[layout::kWordFirmware], 0x8002);
    EXPECT_EQ(Verify(image.data(), 0x2000), KOP_SUCCESS);
    for (uint32_t pointer : {4096u, 4101u, 4102u, 4103u, 4104u, 4106u}) {
        SCOPED_TRACE(pointer);
        std::vector<uint16_t> changed = image;
        changed[changed[pointer] + 1] ^= 0x0001;
        EXPECT_EQ(Verify(changed.data(), 0x2000), KOP_FAILED_CALCULATE_MANAGEABILITY_CHECKSUM);
        EXPECT_EQ(_KopDravoEvaluateEepromManageabilityCrcs(Handle, changed.data(), 0x2000, 1), KOP_SUCCESS);
        EXPECT_EQ(Verify(changed.data(), 0x2000), KOP_SUCCESS);
    }
}

// For a sub-module of length 3 the CRC covers six bytes: the first word's low byte, a zero byte for
// the CRC's own place, then both bytes of the next two words.
TEST_F(DravoMngCrcTest, SubModuleOfLengthThree_SixBytesSummed) {
    ASSERT_EQ(OpenModule({}), KOP_SUCCESS);
    std::vector<uint16_t> image = DravoBuildImage({.SubModuleWords = 3});
    const uint32_t at = SubModule(image, 0x400, 1);
    image[at] = 0x0003;  // CRC byte cleared
    image[at + 1] = 0xA1B2;
    image[at + 2] = 0xC3D4;
    const uint32_t writes = Model().Nvm.EewrCommands;
    EXPECT_EQ(_KopDravoEvaluateEepromManageabilityCrcs(Handle, image.data(), 0x800, 1), KOP_SUCCESS);
    EXPECT_EQ(Model().Nvm.EewrCommands, writes);  // the image is its own bank: the device is not written
    uint8_t crc = 0;
    for (uint8_t byte : {0x03, 0x00, 0xB2, 0xA1, 0xD4, 0xC3}) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint8_t>((crc & 0x80) != 0 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    EXPECT_EQ(image[at], crc << 8 | 0x03);
}

TEST_F(DravoMngCrcTest, TovikComboImages_BankAndRegionChecks) {
    const uint32_t whole = layout::kRegionStart + layout::kRegionSmallWords;
    const struct {
        const char* Name;
        DravoImageOptions Options;
        uint32_t Words;   // 0: the whole image
        uint16_t Word15;  // 0: as built
        uint32_t Status;
    } cases[] = {
        {"3,000 words", {.Combo = true}, 3000, 0, KOP_EEPROM_IMAGE_BAD},
        {"no valid bank", {.Combo = true, .ValidBank = -1}, 0, 0, KOP_EEPROM_IMAGE_BAD},
        {"word 15 erased", {.Combo = true}, 0, 0xFFFF, KOP_EEPROM_IMAGE_BAD},
        {"word 15 without bit 15", {.Combo = true}, 0, 0x0002, KOP_EEPROM_IMAGE_BAD},
        {"region past the image", {.Combo = true}, whole - 1, 0, KOP_FLASH_IMAGE_BAD},
        {"second bank", {.Combo = true, .ValidBank = 1}, 0, 0, KOP_SUCCESS},
        {"large region", {.Combo = true, .LargeRegion = true}, 0, 0, KOP_SUCCESS},
    };
    ASSERT_EQ(OpenModule({}), KOP_SUCCESS);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<uint16_t> image = DravoBuildImage(c.Options);
        if (c.Word15 != 0) image[layout::kBankWords * c.Options.ValidBank + layout::kWordFirmware] = c.Word15;
        const uint32_t words = c.Words != 0 ? c.Words : static_cast<uint32_t>(image.size());
        EXPECT_EQ(Verify(image.data(), words), c.Status);
    }
}

// An update of a combo image rewrites the region's CRCs and the indirect sub-module's in the valid
// bank, and nothing on the device.
TEST_F(DravoMngCrcTest, TovikComboImage_UpdateStaysInTheImage) {
    ASSERT_EQ(OpenModule({}), KOP_SUCCESS);
    std::vector<uint16_t> image = DravoBuildImage({.Combo = true, .ValidBank = 1});
    const uint32_t region = layout::kRegionStart;
    const uint32_t plain = region + SubModule(image, region, 0);
    const uint32_t indirect = layout::kBankWords + image[region + layout::kIndirectPointer];
    image[plain + 1] ^= 0x00FF;
    image[indirect + 1] ^= 0x00FF;
    const uint32_t words = static_cast<uint32_t>(image.size());
    EXPECT_EQ(Verify(image.data(), words), KOP_FAILED_CALCULATE_MANAGEABILITY_CHECKSUM);
    const uint32_t writes = Model().Nvm.EewrCommands;
    EXPECT_EQ(_KopDravoEvaluateEepromManageabilityCrcs(Handle, image.data(), words, 1), KOP_SUCCESS);
    EXPECT_EQ(Model().Nvm.EewrCommands, writes);
    EXPECT_EQ(Verify(image.data(), words), KOP_SUCCESS);
    const std::vector<uint16_t> bank(image.begin() + layout::kBankWords, image.begin() + 2 * layout::kBankWords);
    EXPECT_EQ(image[indirect] >> 8, emu::DravoSubModuleCrc(bank, indirect - layout::kBankWords));
}

// The Sarvo family's firmware module: words 1-7 give the table (entry k at k + word k); each entry's
// block holds its length, its words and the CRC after them. An erased word takes its entry out.
TEST_F(DravoMngCrcTest, SarvoFirmwareTable_ErasedEntrySkippedModuleItselfAlwaysChecked) {
    ASSERT_EQ(OpenModule({.Device = kDravoSarvoDevice}), KOP_SUCCESS);
    constexpr uint32_t kModule = 0x300;
    std::vector<uint16_t> image(0x800, 0);
    image[layout::kWordFirmware] = kModule;
    image[kModule] = 8;  // the module's own block: words 0-7, its CRC at word 8
    for (uint32_t k = 1; k < 8; ++k) {
        const uint32_t block = kModule + 0x20 * k;
        image[kModule + k] = static_cast<uint16_t>(block - kModule - k);
        image[block] = 3;
        image[block + 1] = static_cast<uint16_t>(0x1111 * k);
        image[block + 2] = 0x2222;
    }
    EXPECT_EQ(_KopDravoEvaluateEepromManageabilityCrcs(Handle, image.data(), 0x800, 1), KOP_SUCCESS);
    EXPECT_EQ(Verify(image.data(), 0x800), KOP_SUCCESS);
    const uint32_t third = kModule + 0x60;
    image[third + 1] ^= 1;
    EXPECT_EQ(Verify(image.data(), 0x800), KOP_FAILED_CALCULATE_FIRMWARE_CRC_CHECKSUM);
    image[kModule + 3] = 0xFFFF;
    const uint16_t third_crc = image[third + 3];
    EXPECT_EQ(Verify(image.data(), 0x800), KOP_FAILED_CALCULATE_FIRMWARE_CRC_CHECKSUM);  // the module's own CRC
    EXPECT_EQ(_KopDravoEvaluateEepromManageabilityCrcs(Handle, image.data(), 0x800, 1), KOP_SUCCESS);
    EXPECT_EQ(Verify(image.data(), 0x800), KOP_SUCCESS);
    EXPECT_EQ(image[third + 3], third_crc);
}

// The image builder's sub-module table: 8 entries on Sarvo, 9 on the embedded variants, so a changed
// block of entry 8 fails only there; the update rewrites the CRCs the table reaches, as the model
// computes them.
TEST_F(DravoMngCrcTest, SarvoBuiltTable_EntriesByGeneration) {
    const struct {
        const char* Name;
        uint16_t Device;
        EmuDravoGeneration Generation;
        size_t Entries;
        uint32_t Status;  // with entry 8's block changed
    } cases[] = {
        {"Sarvo", kDravoSarvoDevice, EmuDravoGeneration::Sarvo, 8, KOP_SUCCESS},
        {"SarvoEM_x", kSarvoEmXDevice, EmuDravoGeneration::SarvoEmX, 9, KOP_FAILED_CALCULATE_FIRMWARE_CRC_CHECKSUM},
        {"SarvoEM_a", kSarvoEmADevice, EmuDravoGeneration::SarvoEmA, 9, KOP_FAILED_CALCULATE_FIRMWARE_CRC_CHECKSUM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(OpenModule({.Device = c.Device}), KOP_SUCCESS);
        std::vector<uint16_t> image = emu::DravoSarvoImageWords(emu::DravoBuildSarvoImage({.Generation = c.Generation}));
        const auto words = static_cast<uint32_t>(image.size());
        const std::vector<uint32_t> table = emu::DravoSarvoSubModuleTable(image, c.Generation);
        ASSERT_EQ(table.size(), c.Entries);
        EXPECT_EQ(Verify(image.data(), words), KOP_SUCCESS);
        const uint32_t module = image[emu::sarvoimage::kSubModuleTableWord];
        image[module + 8 * emu::sarvoimage::kSubModuleBlockStep + 1] ^= 1;
        EXPECT_EQ(Verify(image.data(), words), c.Status);
        EXPECT_EQ(_KopDravoEvaluateEepromManageabilityCrcs(Handle, image.data(), words, 1), KOP_SUCCESS);
        EXPECT_EQ(Verify(image.data(), words), KOP_SUCCESS);
        for (uint32_t block : table) EXPECT_EQ(image[block + image[block]], emu::DravoSarvoBlockCrc(image, block) << 8);
        CloseModule();
    }
}

TEST_F(DravoMngCrcTest, AsfEepromSupport) {
    ASSERT_EQ(OpenModule({}), KOP_SUCCESS);
    EXPECT_EQ(KopGetAsfEepromSupport(Handle), 2u);
}

}  // namespace dravomngcrc_test
