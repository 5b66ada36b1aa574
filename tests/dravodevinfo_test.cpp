// Device information kept in the 10G EEPROM, on emulated adapters opened through module 3: the part
// number in both encodings (shared code and the module's two slots), the SAN MAC address of each port,
// the WWN prefixes, the FCoE boot status, the version record per MAC type, and the part-number record
// readers and writers over an EEPROM image.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_api.h"
#include "../adapters/module3/dravo_common_devinfo.h"
#include "devices/dravo/dravoregs.h"
#include "devices/dravo/dravostate.h"
#include "kop.h"
#include "support/dravomodule.h"

namespace dravodevinfo_test {

class DravoDevInfoTest : public DravoModuleTest {
protected:
    void Open(const std::string& keys = "", uint16_t device = kDravoTovikDevice) {
        ASSERT_EQ(OpenModule({.Device = device, .Keys = keys}), KOP_SUCCESS);
    }
    std::vector<uint16_t>& Words() { return Model().Adapter().NvmWords; }
    dravo_hw& Hw() { return State()->hw; }
    std::string San() {
        uint8_t addr[6] = {};
        EXPECT_EQ(dravo_get_san_mac_addr(&Hw(), addr), DRAVO_SUCCESS);
        char text[18];
        std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", addr[0], addr[1], addr[2], addr[3], addr[4],
                      addr[5]);
        return text;
    }
};

TEST_F(DravoDevInfoTest, LegacyPartNumber_NumberAndText) {
    Open();
    uint32_t number = 0;
    EXPECT_EQ(KopReadPartNumber(Handle, &number), KOP_SUCCESS);
    EXPECT_EQ(number, 0x12345678u);
    EXPECT_EQ(_KopDravoReadPartNumber(Handle, nullptr), KOP_INVALID_PARAMETER);

    char text[11] = {};
    uint32_t length = sizeof text;
    EXPECT_EQ(KopReadPartNumberString(Handle, text, &length), KOP_SUCCESS);
    EXPECT_STREQ(text, "123456-078");

    Words()[emu::dravodevinfo::kPba0] = 0xABCD;
    Words()[emu::dravodevinfo::kPba1] = 0xEF09;
    EXPECT_EQ(KopReadPartNumberString(Handle, text, &length), KOP_SUCCESS);
    EXPECT_STREQ(text, "ABCDEF-009");

    char small[5] = {};
    length = sizeof small;
    EXPECT_EQ(KopReadPartNumberString(Handle, small, &length), KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(length, 11u);
    length = 10;
    EXPECT_EQ(KopReadPartNumberString(Handle, text, &length), KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(_KopDravoReadPartNumberString(Handle, text, nullptr), KOP_INVALID_PARAMETER);
}

struct StringCase {
    const char* Text;
    uint32_t Needed;  // bytes: 2 x block length - 1
    const char* Read;
};

TEST_F(DravoDevInfoTest, StringPartNumber_TextAndTheLengthItNeeds) {
    const StringCase cases[] = {
        {"G12345-001", 11, "G12345-001"},                    // block length 6
        {"AB123", 7, "AB123"},                               // odd: the last word's low byte is 0
        {"PBA-0123456789-ABCDEF", 23, "PBA-0123456789-ABCDEF"},  // longer than the legacy 11
    };
    for (const StringCase& c : cases) {
        SCOPED_TRACE(c.Text);
        Open(std::string("pba_string=") + c.Text);
        uint32_t number = 0;
        EXPECT_EQ(KopReadPartNumber(Handle, &number), KOP_FAILED_READ_EEPROM_EEPROM_IMAGE);

        char text[64];
        uint32_t length = c.Needed - 1;
        EXPECT_EQ(KopReadPartNumberString(Handle, text, &length), KOP_NOT_ENOUGH_SPACE);
        EXPECT_EQ(length, c.Needed);
        std::memset(text, 'x', sizeof text);
        EXPECT_EQ(KopReadPartNumberString(Handle, text, &length), KOP_SUCCESS);
        EXPECT_STREQ(text, c.Read);
        EXPECT_EQ(text[c.Needed], 'x');  // nothing written past the length the block needs
        CloseModule();
    }
}

TEST_F(DravoDevInfoTest, StringPartNumber_BadBlocks) {
    Open("pba_string=G12345-001");
    const uint32_t block = Words()[emu::dravodevinfo::kPba1];
    char text[64];
    uint32_t length = sizeof text;
    uint8_t raw[64];
    for (uint16_t bad : {uint16_t{0}, uint16_t{0xFFFF}}) {
        Words()[block] = bad;
        EXPECT_EQ(dravo_read_pba_string(&Hw(), raw, sizeof raw), DRAVO_ERR_PBA_SECTION);
        EXPECT_EQ(KopReadPartNumberString(Handle, text, &length), KOP_FAILED_READ_EEPROM_EEPROM_IMAGE);
    }
    // A block that runs past the last word: the read of the word after the EEPROM fails.
    Words()[emu::dravodevinfo::kPba1] = 0x7FE;
    Words()[0x7FE] = 4;
    EXPECT_NE(dravo_read_pba_string(&Hw(), raw, sizeof raw), DRAVO_SUCCESS);
    EXPECT_EQ(dravo_read_pba_string(&Hw(), nullptr, sizeof raw), DRAVO_ERR_INVALID_ARGUMENT);
}

TEST_F(DravoDevInfoTest, SanAddress_PerPortAbsentAndWritten) {
    Open();
    EXPECT_EQ(San(), "00:A0:C9:03:00:80");
    CloseModule();

    Open();
    // The function reports LAN port 1: its address is the three words after port 0's.
    Model().Regs().Poke(emu::dravoreg::kStatus, emu::dravoreg::kStatusLanId.With(0, 1));
    EXPECT_EQ(San(), "00:A0:C9:03:00:81");
    uint8_t address[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(dravo_set_san_mac_addr(&Hw(), address), DRAVO_SUCCESS);
    const uint32_t block = Words()[emu::dravodevinfo::kSanPointer];
    EXPECT_EQ(Words()[block + 3], 0x1102);
    EXPECT_EQ(Words()[block + 5], 0x5544);
    EXPECT_EQ(Words()[block], 0xA000);  // port 0's words stay
    EXPECT_EQ(San(), "02:11:22:33:44:55");

    for (uint16_t absent : {uint16_t{0}, uint16_t{0xFFFF}}) {
        Words()[emu::dravodevinfo::kSanPointer] = absent;
        EXPECT_EQ(San(), "FF:FF:FF:FF:FF:FF");
        EXPECT_EQ(dravo_set_san_mac_addr(&Hw(), address), DRAVO_ERR_NO_SAN_ADDR_PTR);
    }
    Words()[emu::dravodevinfo::kSanPointer] = 0x7FE;  // its third word is past the EEPROM
    EXPECT_EQ(San(), "FF:FF:FF:FF:FF:FF");
}

TEST_F(DravoDevInfoTest, WwnPrefixAndFcoeBootStatus) {
    Open();
    uint16_t wwnn = 0, wwpn = 0, boot = 0;
    EXPECT_EQ(dravo_get_wwn_prefix(&Hw(), &wwnn, &wwpn), DRAVO_SUCCESS);
    EXPECT_EQ(wwnn, emu::dravodevinfo::kWwnn);
    EXPECT_EQ(wwpn, emu::dravodevinfo::kWwpn);
    EXPECT_EQ(dravo_get_fcoe_boot_status(&Hw(), &boot), DRAVO_SUCCESS);
    EXPECT_EQ(boot, 1);

    const uint32_t rom = Words()[emu::dravodevinfo::kOptionRomPointer];
    Words()[rom] = 0xFFFE;
    EXPECT_EQ(dravo_get_fcoe_boot_status(&Hw(), &boot), DRAVO_SUCCESS);
    EXPECT_EQ(boot, 0);
    Words()[emu::dravodevinfo::kOptionRomPointer] = 0;
    EXPECT_EQ(dravo_get_fcoe_boot_status(&Hw(), &boot), DRAVO_SUCCESS);
    EXPECT_EQ(boot, 0xFFFF);
    Words()[emu::dravodevinfo::kOptionRomPointer] = static_cast<uint16_t>(rom);
    Words()[emu::dravodevinfo::kFcoeCaps] = 0xFFDF;  // not FCoE capable
    EXPECT_EQ(dravo_get_fcoe_boot_status(&Hw(), &boot), DRAVO_SUCCESS);
    EXPECT_EQ(boot, 0xFFFF);

    const uint32_t wwn = Words()[emu::dravodevinfo::kWwnPointer];
    Words()[wwn] = 0xFFFE;  // no WWN prefixes in the block
    EXPECT_EQ(dravo_get_wwn_prefix(&Hw(), &wwnn, &wwpn), DRAVO_SUCCESS);
    EXPECT_EQ(wwnn, 0xFFFF);
    EXPECT_EQ(wwpn, 0xFFFF);
}

struct VersionCase {
    const char* Name;
    uint32_t MacType;
    uint8_t Major;
    uint16_t Minor;
    uint8_t Id;
    uint8_t SecondMajor;
};

TEST_F(DravoDevInfoTest, NvmVersion_PerMacType) {
    Open();
    // Words: 0x18 = 0x2051, 0x19 = 0x3062, 0x29 = 0x4005, 0x2A = 0x1230.
    const VersionCase cases[] = {
        {"olvan", dravo_mac_olvan, 1, 0x23, 0, 0},
        {"nerit", dravo_mac_nerit, 0, 0, 0, 0},
        {"Tovik", dravo_mac_Tovik, 2, 0x05, 1, 3},
        {"Sarvo", dravo_mac_Sarvo, 2, 0x51, 0, 3},
        {"Ruvik", dravo_mac_Ruvik, 2, 0x51, 0, 3},
    };
    const uint32_t type = Hw().mac.type;
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Hw().mac.type = static_cast<dravo_mac_type>(c.MacType);
        dravo_nvm_version v;
        std::memset(&v, 0x5A, sizeof v);
        dravo_get_nvm_version(&Hw(), &v);
        EXPECT_EQ(v.nvm_major, c.Major);
        EXPECT_EQ(v.nvm_minor, c.Minor);
        EXPECT_EQ(v.nvm_id, c.Id);
        EXPECT_EQ(v.second_major, c.SecondMajor);
        EXPECT_EQ(v.second_minor, c.SecondMajor == 0 ? 0 : 6);
        EXPECT_EQ(v.second_release, c.SecondMajor == 0 ? 0 : 2);
        // Every type: E-track, third version, raw word, option ROM and OEM versions.
        EXPECT_EQ(v.etk_id, 0x80010ACEu);
        EXPECT_EQ(v.third_major, 4);
        EXPECT_EQ(v.third_minor, 5);
        EXPECT_EQ(v.raw_2a, 0x1230);
        EXPECT_EQ(v.or_valid, 1);
        EXPECT_EQ(v.or_major, 1);
        EXPECT_EQ(v.or_build, 0x0203);
        EXPECT_EQ(v.or_patch, 4);
        EXPECT_EQ(v.oem_valid, 1);
        EXPECT_EQ(v.oem_major, 1);
        EXPECT_EQ(v.oem_minor, 2);
        EXPECT_EQ(v.oem_release, 3);
    }
    Hw().mac.type = static_cast<dravo_mac_type>(type);
}

TEST_F(DravoDevInfoTest, NvmVersion_AbsentAndUnreadableParts) {
    Open();
    Words()[emu::dravodevinfo::kEtrackHigh] = 0x0001;  // bit 15 clear: word 0x2D is the high half
    const uint32_t rom = Words()[emu::dravodevinfo::kOptionRomPointer];
    Words()[rom + 0x83] = 0;
    Words()[rom + 0x84] = 0;
    const uint32_t oem = Words()[emu::dravodevinfo::kOemPointer];
    Words()[oem + 1] = 0x0001;  // not an OEM version block
    dravo_nvm_version v{};
    dravo_get_nvm_version(&Hw(), &v);
    EXPECT_EQ(v.etk_id, 0x0ACE0001u);
    EXPECT_EQ(v.or_valid, 0);
    EXPECT_EQ(v.or_major, 0);
    EXPECT_EQ(v.oem_valid, 0);

    // A version block whose words lie past the EEPROM reads as 0xFFFF: no version.
    Words()[emu::dravodevinfo::kOptionRomPointer] = 0x7F0;
    dravo_get_option_rom_version(&Hw(), &v);
    EXPECT_EQ(v.or_valid, 0);
}

// The record readers and writers over an EEPROM image in memory: no hardware is reached.
TEST(DravoPbaRecord, ImageBoundsAndRoundTrip) {
    dravo_hw hw{};
    std::vector<uint16_t> image(0x40, 0);
    uint16_t size = 7;
    EXPECT_EQ(dravo_get_pba_block_size(&hw, image.data(), 22, &size), DRAVO_ERR_PARAM);
    image[0x15] = 0x1234;
    EXPECT_EQ(dravo_get_pba_block_size(&hw, image.data(), 0x40, &size), DRAVO_SUCCESS);
    EXPECT_EQ(size, 0);

    uint16_t block[4] = {4, 0x4142, 0x4344, 0x4500};
    const dravo_pba written{{0xFAFA, 0x30}, block};
    EXPECT_EQ(dravo_write_pba_record(&hw, image.data(), 0x33, &written), DRAVO_ERR_PARAM);  // past the image
    EXPECT_EQ(image[0x15], 0x1234);  // nothing written
    ASSERT_EQ(dravo_write_pba_record(&hw, image.data(), 0x40, &written), DRAVO_SUCCESS);
    EXPECT_EQ(dravo_get_pba_block_size(&hw, image.data(), 0x40, &size), DRAVO_SUCCESS);
    EXPECT_EQ(size, 4);

    uint16_t copy[8] = {};
    dravo_pba read{{0, 0}, copy};
    EXPECT_EQ(dravo_read_pba_record(&hw, image.data(), 0x40, 3, &read), DRAVO_ERR_PARAM);  // capacity
    EXPECT_EQ(dravo_read_pba_record(&hw, image.data(), 0x34, 8, &read), DRAVO_ERR_PARAM);  // block leaves it
    ASSERT_EQ(dravo_read_pba_record(&hw, image.data(), 0x40, 8, &read), DRAVO_SUCCESS);
    EXPECT_EQ(read.word[1], 0x30);
    EXPECT_EQ(std::memcmp(copy, block, sizeof block), 0);
    read.pba_block = nullptr;
    EXPECT_EQ(dravo_read_pba_record(&hw, image.data(), 0x40, 8, &read), DRAVO_ERR_PARAM);
    EXPECT_EQ(dravo_read_pba_record(&hw, image.data(), 0x40, 8, nullptr), DRAVO_ERR_PARAM);

    image[0x30] = 0xFFFF;
    EXPECT_EQ(dravo_get_pba_block_size(&hw, image.data(), 0x40, &size), DRAVO_ERR_PBA_SECTION);
    image[0x16] = 0x40;  // pointer outside the image
    EXPECT_EQ(dravo_get_pba_block_size(&hw, image.data(), 0x40, &size), DRAVO_ERR_PARAM);
}

TEST_F(DravoDevInfoTest, PbaRecord_ThroughTheEeprom) {
    Open("pba_string=G12345-001");
    uint16_t block[8] = {};
    dravo_pba record{{0, 0}, block};
    ASSERT_EQ(dravo_read_pba_record(&Hw(), nullptr, 0, 8, &record), DRAVO_SUCCESS);
    EXPECT_EQ(record.word[0], 0xFAFA);
    EXPECT_EQ(block[0], 6);
    EXPECT_EQ(block[1], ('G' << 8) | '1');
    block[1] = ('H' << 8) | '1';
    ASSERT_EQ(dravo_write_pba_record(&Hw(), nullptr, 0, &record), DRAVO_SUCCESS);
    char text[11];
    uint32_t length = sizeof text;
    EXPECT_EQ(KopReadPartNumberString(Handle, text, &length), KOP_SUCCESS);
    EXPECT_STREQ(text, "H12345-001");
}

}  // namespace dravodevinfo_test
