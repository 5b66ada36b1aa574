// The 100G module's shadow RAM on a blank flash (SPI mode): the checksum update and the MAC-address
// rewrite reached through their slots, on the emulated adapter opened with "blank=1" after a first
// image was put into its flash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../adapters/module7/halv_eeprom.h"
#include "../adapters/module7/halv_flash.h"
#include "devices/halv/halvnvm.h"
#include "support/halvopened.h"

namespace halvspinvm_test {

namespace {

constexpr uint32_t kSpiNvmFlags = KOP_INIT_EEPROM | KOP_INIT_FLASH;
constexpr uint32_t kBank1 = 0x10000;
constexpr uint32_t kPfa = 0x800;  // the built image's PFA pointer
constexpr uint32_t kMacRecordData = kPfa + 3;

uint16_t Word(const std::vector<uint8_t>& flash, uint32_t bank, uint32_t word) {
    return static_cast<uint16_t>(flash[bank + 2 * word] | flash[bank + 2 * word + 1] << 8);
}
uint16_t Word(const emu::EmuFlashBytes& flash, uint32_t bank, uint32_t word) {
    return static_cast<uint16_t>(flash[bank + 2 * word] | flash[bank + 2 * word + 1] << 8);
}
void SetWord(std::vector<uint8_t>& flash, uint32_t bank, uint32_t word, uint16_t value) {
    flash[bank + 2 * word] = static_cast<uint8_t>(value);
    flash[bank + 2 * word + 1] = static_cast<uint8_t>(value >> 8);
}
void SetWord(emu::EmuFlashBytes& flash, uint32_t bank, uint32_t word, uint16_t value) {
    flash.Write(bank + 2 * word, static_cast<uint8_t>(value));
    flash.Write(bank + 2 * word + 1, static_cast<uint8_t>(value >> 8));
}

class HalvSpiNvmTest : public HalvOpenedTest {
protected:
    // Opens the blank adapter and puts a first image (as the model builds one) into its flash.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Open(kSpiNvmFlags, HalvOpenedFunction(0, "blank=1")));
        ASSERT_EQ(KopGetFlashProgrammingMode(Handle), HALV_FLASH_MODE_BLANK);
        emu::EmuHalvAdapter built;
        built.DeviceId = Adapter().DeviceId;
        built.Layout = Adapter().Layout;
        emu::HalvBuildImage(built);
        Flash() = built.Flash;
    }
    emu::EmuFlashBytes& Flash() { return Adapter().Flash; }
    // The checksum the model's rule gives the bank's words.
    uint16_t ExpectedChecksum(uint32_t bank) {
        std::vector<uint16_t> words(Adapter().Layout.ShadowWords());
        for (uint32_t w = 0; w < words.size(); ++w) words[w] = Word(Flash(), bank, w);
        return emu::HalvShadowChecksum(words);
    }
};

TEST_F(HalvSpiNvmTest, BlankFlash_SlotsTakeTheSpiFunctions) {
    EXPECT_EQ(Handle->Functions.UpdateEepromChecksum, &_KopHalvSpiUpdateChecksum);
    EXPECT_EQ(Handle->Functions.WriteMacAddressByIndex, &_KopHalvSpiWriteMacAddressByIndex);
}

// The checksum of the valid bank is computed from the flash, leaving out the checksum word and the
// two areas the pointers 0x2F and 0x3E name, and written into that bank only.
TEST_F(HalvSpiNvmTest, UpdateChecksum_WritesTheValidBanksChecksum) {
    for (uint32_t bank : {0u, kBank1}) {
        SCOPED_TRACE(bank);
        if (bank == kBank1) {
            Flash().Move(kBank1, 0, kBank1);
            Flash().Write(0, 0x00);  // bank 0 no longer valid
        }
        SetWord(Flash(), bank, 0x100, 0x1234);
        SetWord(Flash(), bank, 0x205, 0x4321);  // inside the area of pointer 0x2F
        SetWord(Flash(), bank, 0x3F, 0);
        std::vector<uint8_t> expected = Flash().Bytes();
        SetWord(expected, bank, 0x3F, ExpectedChecksum(bank));
        ASSERT_EQ(KopUpdateEepromChecksum(Handle), KOP_SUCCESS);
        EXPECT_EQ(Word(Flash(), bank, 0x3F), Word(expected, bank, 0x3F));
        EXPECT_TRUE(Flash() == expected);
    }
}

TEST_F(HalvSpiNvmTest, UpdateChecksum_RefusedBanksAndPointers_LeaveTheFlash) {
    const struct {
        const char* Name;
        uint32_t Word;
        uint16_t Value;
        uint32_t Status;
    } cases[] = {
        // An area of 512 words must end before the shadow RAM's 4,096 words do.
        {"area reaching the end", 0x2F, 0xE00, KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED},
        {"second area reaching the end", 0x3E, 0xF00, KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED},
        {"both banks valid", 0, 0, KOP_FLASH_INDEX_BAD_OUT_RANGE},
    };
    const std::vector<uint8_t> image = Flash().Bytes();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Flash() = image;
        if (c.Status == KOP_FLASH_INDEX_BAD_OUT_RANGE) {
            Flash().Write(kBank1, 0x40);
        } else {
            SetWord(Flash(), 0, c.Word, c.Value);
        }
        const std::vector<uint8_t> before = Flash().Bytes();
        EXPECT_EQ(KopUpdateEepromChecksum(Handle), c.Status);
        EXPECT_TRUE(Flash() == before);
    }
    // Just inside: the area ends two bytes before the shadow RAM does.
    Flash() = image;
    SetWord(Flash(), 0, 0x2F, 0xDFF);
    EXPECT_EQ(KopUpdateEepromChecksum(Handle), KOP_SUCCESS);
    EXPECT_EQ(Word(Flash(), 0, 0x3F), ExpectedChecksum(0));
}

// An address rewritten in the flash changes its six bytes and nothing else, and reads back through
// the shadow-RAM path; the PCIe serial address lies reversed, as the firmware path keeps it.
TEST_F(HalvSpiNvmTest, WriteMacAddress_RewritesItsBytesInTheValidBank) {
    const uint8_t address[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    // A PCIe serial record (0x133) appended to the PFA.
    const uint16_t length = Word(Flash(), 0, kPfa);
    const uint32_t serial = kPfa + length;
    SetWord(Flash(), 0, serial, 0x133);
    SetWord(Flash(), 0, serial + 1, 4);
    for (uint32_t w = 0; w < 4; ++w) SetWord(Flash(), 0, serial + 2 + w, 0);
    SetWord(Flash(), 0, kPfa, static_cast<uint16_t>(length + 6));
    const struct {
        const char* Name;
        uint32_t Kind;
        uint32_t Index;
        uint32_t Status;
        uint32_t Word;  // where the address lies
        bool Reversed;
    } cases[] = {
        {"PF address 2", HALV_MAC_KIND_PF, 2, KOP_SUCCESS, kMacRecordData + 8, false},
        {"port address 1", HALV_MAC_KIND_PORT, 1, KOP_SUCCESS, kMacRecordData + 4, false},
        {"PCIe serial address", HALV_MAC_KIND_PCIE_SERIAL, 0, KOP_SUCCESS, serial + 2, true},
        {"old LAN address", HALV_MAC_KIND_OLD_LAN, 0, KOP_INVALID_PARAMETER, 0, false},
        {"old SAN address", HALV_MAC_KIND_OLD_SAN, 0, KOP_INVALID_PARAMETER, 0, false},
        {"PF index past the record", HALV_MAC_KIND_PF, 21, KOP_INVALID_PARAMETER, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<uint8_t> expected = Flash().Bytes();
        for (uint32_t i = 0; c.Status == KOP_SUCCESS && i < 6; ++i)
            expected[2 * c.Word + i] = c.Reversed ? address[5 - i] : address[i];
        uint8_t written[6];
        std::memcpy(written, address, sizeof(written));
        ASSERT_EQ(KopWriteMacAddressByIndex(Handle, c.Kind, written, c.Index), c.Status);
        EXPECT_TRUE(Flash() == expected);
        if (c.Status != KOP_SUCCESS) continue;
        uint8_t read[6] = {};
        ASSERT_EQ(KopReadMacAddressByIndex(Handle, c.Kind, read, c.Index), KOP_SUCCESS);
        EXPECT_EQ(std::memcmp(read, address, sizeof(read)), 0);
    }
}

// An address that crosses a 4-KiB sector is written in both sectors.
TEST_F(HalvSpiNvmTest, WriteMacAddress_AcrossTwoSectors) {
    // The PFA moved so that address 3 of the MAC record lies at bytes 0xFFE-0x1003.
    constexpr uint32_t kMoved = 0x7F0;
    const uint16_t length = Word(Flash(), 0, kPfa);
    for (uint32_t w = 0; w < length; ++w) SetWord(Flash(), 0, kMoved + w, Word(Flash(), 0, kPfa + w));
    SetWord(Flash(), 0, 0x40, kMoved);
    const uint8_t address[6] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
    std::vector<uint8_t> expected = Flash().Bytes();
    std::copy_n(address, 6, expected.begin() + 0xFFE);
    uint8_t written[6];
    std::memcpy(written, address, sizeof(written));
    ASSERT_EQ(KopWriteMacAddressByIndex(Handle, HALV_MAC_KIND_PF, written, 3), KOP_SUCCESS);
    EXPECT_TRUE(Flash() == expected);
    uint8_t read[6] = {};
    ASSERT_EQ(KopReadMacAddressByIndex(Handle, HALV_MAC_KIND_PF, read, 3), KOP_SUCCESS);
    EXPECT_EQ(std::memcmp(read, address, sizeof(read)), 0);
}

}  // namespace

}  // namespace halvspinvm_test
