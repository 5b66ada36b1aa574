// EEPROM image writes of the older generations through the module open: what an image takes over from
// the adapter (addresses by image length, configuration words of a flash-backed EEPROM), the buffer
// write and its word-by-word fallback with the CRCs and checksum after it, and the keep-configuration
// write with its protected blocks.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_eeprom_image.h"
#include "../adapters/module3/dravo_mng_crc.h"
#include "devices/dravo/dravoimage.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravostate.h"
#include "emuhost.h"
#include "emupci.h"
#include "kopeeprom.h"
#include "support/dravomodule.h"

namespace dravoeeimage_test {

using emu::DravoImageOptions;
using emu::EmuDravoGeneration;
namespace layout = emu::dravoimage;

constexpr uint16_t kNeritDevice = 0x3027;

class DravoEeImageTest : public DravoModuleTest {
protected:
    // Opens the device with the built image (bus 0, device 3) in its NVM.
    void OpenWith(uint16_t device, EmuDravoGeneration generation, const std::string& keys = "",
                  uint32_t debug_mask = 0) {
        ASSERT_EQ(OpenModule({.Device = device, .Keys = keys, .DebugMask = debug_mask}), KOP_SUCCESS);
        Words() = emu::DravoBuildImage({.Generation = generation, .Words = Size()});
    }
    // An image of the same layout whose addresses are another adapter's (device 9).
    std::vector<uint16_t> Other(EmuDravoGeneration generation) {
        return emu::DravoBuildImage({.Generation = generation, .Words = Size(), .Device = 9});
    }
    uint32_t Size() { return static_cast<uint32_t>(Model().Adapter().NvmWords.size()); }
    std::vector<uint16_t>& Words() { return Model().Adapter().NvmWords; }
    std::vector<uint16_t> Span(const std::vector<uint16_t>& words, uint32_t first, uint32_t count) {
        return {words.begin() + first, words.begin() + first + count};
    }
};

// Short images: a 9-word image takes nothing, a 10-word image only port 0's address, an 11-word image
// both (the image's pointers name words inside it).
TEST_F(DravoEeImageTest, AddressCarryOver_ByImageLength) {
    OpenWith(kDravoTovikDevice, EmuDravoGeneration::Tovik);
    const std::vector<uint16_t> port0 = Span(Words(), layout::kLanBlock[0] + 1, 3);
    const std::vector<uint16_t> port1 = Span(Words(), layout::kLanBlock[1] + 1, 3);
    const struct {
        uint32_t Words;
        bool Port0, Port1;
    } cases[] = {{9, false, false}, {10, true, false}, {11, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Words);
        std::vector<uint16_t> image(c.Words, 0x0101);
        image[0] = 0;
        if (c.Words > 9) image[9] = 2;   // port 0's address goes to words 3-5
        if (c.Words > 10) image[10] = 6;  // port 1's to words 7-9
        std::vector<uint16_t> out(c.Words, 0);
        ASSERT_EQ(KopWriteEepromImageToBuffer(Handle, image.data(), c.Words, 0, out.data(), c.Words), KOP_SUCCESS);
        EXPECT_EQ(Span(out, 3, 3) == port0, c.Port0);
        EXPECT_EQ(c.Words > 10 && Span(out, 7, 3) == port1, c.Port1);
        if (!c.Port0) {
            EXPECT_EQ(out, image);
        }
    }
}

// A whole image takes the device's LAN, serial-number and SAN addresses, and its own alternate block
// is erased whatever the device holds; with the write-addresses flag it keeps its own.
TEST_F(DravoEeImageTest, AddressCarryOver_WholeImage) {
    const struct {
        uint16_t Device;
        EmuDravoGeneration Generation;
    } generations[] = {{kDravoTovikDevice, EmuDravoGeneration::Tovik}, {kNeritDevice, EmuDravoGeneration::Nerit}};
    for (const auto& g : generations) {
        SCOPED_TRACE(g.Device);
        OpenWith(g.Device, g.Generation);
        const std::vector<uint16_t> device = Words();
        for (uint8_t write_addresses : {0, 1}) {
            SCOPED_TRACE(write_addresses);
            std::vector<uint16_t> image = Other(g.Generation);
            const std::vector<uint16_t> own = image;
            std::vector<uint16_t> out(Size(), 0);
            ASSERT_EQ(KopWriteEepromImageToBuffer(Handle, image.data(), Size(), write_addresses, out.data(), Size()),
                      KOP_SUCCESS);
            const std::vector<uint16_t>& expected = write_addresses != 0 ? own : device;
            for (uint32_t first : {layout::kLanBlock[0] + 1u, layout::kLanBlock[1] + 1u,
                                   layout::kPcieBlock + layout::kSerialInBlock, uint32_t{layout::kSanBlock},
                                   layout::kSanBlock + 3u})
                EXPECT_EQ(Span(out, first, 3), Span(expected, first, 3)) << first;
            const std::vector<uint16_t> erased(6, 0xFFFF);
            EXPECT_EQ(Span(out, layout::kAlternateBlock, 6) == erased, write_addresses == 0);
        }
        CloseModule();
    }
}

// The configuration words come from the device only on a flash-backed EEPROM (Tovik), not on an
// SPI EEPROM (nerit), and not when the caller writes them.
TEST_F(DravoEeImageTest, SharedWrite_ConfigurationWordsOfAFlashBackedEeprom) {
    const struct {
        const char* Name;
        uint16_t Device;
        EmuDravoGeneration Generation;
        uint8_t WriteConfiguration;
        bool Kept;
    } cases[] = {
        {"Tovik", kDravoTovikDevice, EmuDravoGeneration::Tovik, 0, true},
        {"Tovik, written", kDravoTovikDevice, EmuDravoGeneration::Tovik, 1, false},
        {"nerit", kNeritDevice, EmuDravoGeneration::Nerit, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        OpenWith(c.Device, c.Generation);
        const std::vector<uint16_t> device = Words();
        std::vector<uint16_t> image = Other(c.Generation);
        image[layout::kWordConfig5] = 0xF0;
        image[0xF0] = 1;
        image[layout::kWordFirmware] = 0x500;
        image[layout::kWordTovikFreeArea] = 0x8007;
        ASSERT_EQ(KopWriteSharedEepromImage(Handle, image.data(), Size(), 1, c.WriteConfiguration, nullptr),
                  KOP_SUCCESS);
        const bool tovik = c.Generation == EmuDravoGeneration::Tovik;
        EXPECT_EQ(Words()[layout::kWordConfig5], c.Kept ? device[layout::kWordConfig5] : 0xF0);
        EXPECT_EQ(Words()[layout::kWordFirmware], c.Kept ? device[layout::kWordFirmware] : 0x500);
        if (tovik) {
            EXPECT_EQ(Words()[layout::kWordTovikFreeArea], c.Kept ? device[layout::kWordTovikFreeArea] : 0x8007);
        }
        EXPECT_EQ(KopValidateEepromChecksum(Handle), KOP_SUCCESS);
        CloseModule();
    }
}

// The Sarvo family keeps the free area's pointer and its size with the firmware pointer.
TEST_F(DravoEeImageTest, SharedWrite_SarvoKeepsFreeAreaPointerAndSize) {
    ASSERT_EQ(OpenModule({.Device = kDravoSarvoDevice}), KOP_SUCCESS);
    Words()[58] = 0x8010;
    Words()[64] = 0x8020;
    Words()[65] = 0x0004;
    ASSERT_EQ(KopUpdateEepromChecksum(Handle), KOP_SUCCESS);
    std::vector<uint16_t> image = Words();
    image[58] = 0x8011;
    image[64] = 0x8030;
    image[65] = 0x0008;
    image[0x30] = 0x1234;
    ASSERT_EQ(KopWriteSharedEepromImage(Handle, image.data(), Size(), 1, 0, nullptr), KOP_SUCCESS);
    EXPECT_EQ(Words()[58], 0x8010);
    EXPECT_EQ(Words()[64], 0x8020);
    EXPECT_EQ(Words()[65], 0x0004);
    EXPECT_EQ(Words()[0x30], 0x1234);
}

// The buffer write failing on nerit: the differing words go one by one, and the CRCs and the checksum
// are brought up to date after them.
TEST_F(DravoEeImageTest, BufferWriteFails_WordByWordThenCrcsAndChecksum) {
    OpenWith(kNeritDevice, EmuDravoGeneration::Nerit, "eec_grant=never:1", KOP_DEBUG_EEPROM);
    std::vector<uint16_t> image = Other(EmuDravoGeneration::Nerit);
    const uint32_t sub_module = image[0x400];
    image[sub_module + 1] ^= 0x00FF;  // its CRC no longer fits
    image[0x3F] = 0x0BAD;
    const std::vector<uint16_t> previous = Words();
    ASSERT_EQ(KopWriteEepromImage(Handle, image.data(), Size(), 1, const_cast<uint16_t*>(previous.data())),
              KOP_SUCCESS);
    EXPECT_GE(Model().Nvm.GrantsRefused, 1u);
    EXPECT_NE(DebugLog().find("Writing EEPOM buffer did ont succeed, trying write by word"), std::string::npos);
    EXPECT_EQ(Words()[sub_module + 1], image[sub_module + 1]);
    EXPECT_EQ(Words()[layout::kLanBlock[0] + 1], image[layout::kLanBlock[0] + 1]);
    EXPECT_EQ(_KopDravoEvaluateEepromManageabilityCrcs(Handle, nullptr, 0, 0), KOP_SUCCESS);
    EXPECT_EQ(KopValidateEepromChecksum(Handle), KOP_SUCCESS);
}

// A word that cannot be written is the result, not the checksum update's success.
TEST_F(DravoEeImageTest, WordWriteFails_ItsStatusIsTheResult) {
    OpenWith(kDravoTovikDevice, EmuDravoGeneration::Tovik, "eewr_fault=never");
    std::vector<uint16_t> image = Other(EmuDravoGeneration::Tovik);
    EXPECT_EQ(KopWriteEepromImage(Handle, image.data(), Size(), 1, nullptr), KOP_EEPROM_WRITE_FAILURE);
}

TEST_F(DravoEeImageTest, KeepConfig_DropsABlockTheNewImageLacks) {
    OpenWith(kDravoTovikDevice, EmuDravoGeneration::Tovik);
    const std::vector<uint16_t> device = Words();
    std::vector<uint16_t> image = Other(EmuDravoGeneration::Tovik);
    image[layout::kWordSanSecond] = 0xFFFF;
    constexpr uint32_t kSanBlocks = 0x800 | 0x400;
    ASSERT_EQ(KopWriteEepromImageKeepConfig(Handle, image.data(), Size(), 1, nullptr, kSanBlocks, nullptr, 0),
              KOP_SUCCESS);
    EXPECT_EQ(Span(Words(), layout::kSanBlock, 6), Span(device, layout::kSanBlock, 6));
    EXPECT_EQ(Words()[layout::kWordSanSecond], 0xFFFF);
    EXPECT_EQ(Span(Words(), layout::kLanBlock[0] + 1, 3), Span(image, layout::kLanBlock[0] + 1, 3));
}

// A descriptor list from the caller stays the caller's: used, not changed and not freed.
TEST_F(DravoEeImageTest, KeepConfig_CallersDescriptorsStayTheCallers) {
    OpenWith(kDravoTovikDevice, EmuDravoGeneration::Tovik);
    const std::vector<uint16_t> device = Words();
    std::vector<uint16_t> image = Other(EmuDravoGeneration::Tovik);
    dravo_protected_block blocks[1] = {{0x28, 0x800, 1, 0, 6, 0xFFFF, nullptr}};
    ASSERT_EQ(KopWriteEepromImageKeepConfig(Handle, image.data(), Size(), 0, nullptr, 0, blocks, 1), KOP_SUCCESS);
    EXPECT_EQ(Span(image, layout::kSanBlock, 6), Span(device, layout::kSanBlock, 6));
    EXPECT_EQ(blocks[0].buffer, nullptr);
}

// A block of another length in the new image cannot be merged: nothing is written.
TEST_F(DravoEeImageTest, KeepConfig_BlockOfAnotherLengthRefused) {
    OpenWith(kDravoTovikDevice, EmuDravoGeneration::Tovik);
    constexpr uint32_t kOptionRomBlock = 0x80, kOptionRomPointer = 0x17, kBlock = 0x300;
    Words()[kOptionRomPointer] = kBlock;
    Words()[kBlock + 1] = 8;  // 4 words
    std::vector<uint16_t> image = Other(EmuDravoGeneration::Tovik);
    image[kOptionRomPointer] = kBlock;
    image[kBlock + 1] = 12;  // 6 words
    const std::vector<uint16_t> before = Words();
    const uint32_t writes = Model().Nvm.EewrCommands;
    EXPECT_EQ(KopWriteEepromImageKeepConfig(Handle, image.data(), Size(), 1, nullptr, kOptionRomBlock, nullptr, 0),
              KOP_CANNOT_MERGE_EEPROM_IMAGES);
    EXPECT_EQ(Model().Nvm.EewrCommands, writes);
    EXPECT_EQ(Words(), before);
}

// Tovik and the Sarvo family keep the EEPROM in the flash: a word written through the module and the
// checksum update land in the flash's other bank, which the next run of the machine loads.
TEST_F(DravoEeImageTest, ShadowRamWriteAndChecksum_InTheFlash_KeptForTheNextRun) {
    const struct {
        const char* Name;
        uint16_t Device;
        uint32_t BankBytes;
    } cases[] = {{"Tovik", kDravoTovikDevice, 0x1000}, {"Sarvo", kDravoSarvoDevice, 0x4000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(OpenModule({.Device = c.Device}), KOP_SUCCESS);
        ASSERT_EQ(KopWriteEeprom16(Handle, 0x200, 0x4242), KOP_SUCCESS);
        ASSERT_EQ(KopUpdateEepromChecksum(Handle), KOP_SUCCESS);
        uint16_t checksum = 0;
        ASSERT_EQ(KopReadEeprom16(Handle, 0x3F, &checksum), KOP_SUCCESS);
        const emu::EmuDravoAdapter& a = Model().Adapter();
        auto flash_word = [&](uint32_t word) {
            const uint32_t at = c.BankBytes + 2 * word;
            return static_cast<uint16_t>(a.Flash[at] | a.Flash[at + 1] << 8);
        };
        EXPECT_EQ(flash_word(0x200), 0x4242);
        EXPECT_EQ(flash_word(0x3F), checksum);

        emu::EmuHostOptions options;
        options.Root = Host->Directory() / "root";
        options.WorkingDirectory = Host->Directory() / "work";
        options.MachineText = "machine pyx_driver=loaded\n" + FunctionLine({.Device = c.Device}) + "\n";
        {
            emu::EmuHost next(options);
            auto& model = static_cast<emu::EmuDravoModel&>(*next.Component<emu::EmuPciBus>().Find(0, 3, 0, 0)->Model);
            EXPECT_EQ(model.Adapter().ShadowBank, 1u);
            EXPECT_EQ(model.Adapter().Word(0x200), 0x4242);
            EXPECT_EQ(model.Adapter().Word(0x3F), checksum);
        }
        CloseModule();
    }
}

}  // namespace dravoeeimage_test
