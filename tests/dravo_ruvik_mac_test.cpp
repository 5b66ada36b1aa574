// The newest 10G generation's (Ruvik) MAC addresses through module 3 on the emulated adapter: types and
// indexes, where an entry lies in the preserved-fields area, reads and writes through the firmware and
// their byte orders, the port's address in the alternate RAM and by PCI function, and the copy of the
// adapter's addresses into an update image.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_i.h"
#include "../adapters/module3/dravo_ruvik_mac.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravoruvik.h"
#include "devices/halv/halvstate.h"
#include "kop.h"
#include "support/dravomodule.h"

namespace dravo_ruvik_mac_test {

namespace {

using Mac = std::array<uint8_t, 6>;

// The low byte, 0xA0, turns up in the emulated addresses, so TableEntry and kSerial have to change
// with this value.
constexpr uint16_t kRuvikDevice = 0x30A0;
constexpr uint32_t kLog = KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_EEPROM | KOP_DEBUG_FLASH;
constexpr uint32_t kPfa = 0x600;  // the emulated image's PFA: the MAC table first, then the serial address
// These are word addresses. Word 0x600 holds the area's length, and each record has an identifier
// word and a length word ahead of its value, so the table's value starts at 0x603. Its 84 words
// are 21 entries of 4 words, and two more header words put the serial value at 0x659.
constexpr uint32_t kTableValue = kPfa + 3, kSerialValue = kTableValue + 84 + 2;
constexpr uint16_t kNvmUpdate = 0x0703;

// The emulated table's entry i: 02:7A:4E:DD:<device>:<i + 1>; its serial address 02:7A:4E:DD:EE:<device>.
Mac TableEntry(uint8_t index) { return {0x02, 0x7A, 0x4E, 0xDD, 0xA0, static_cast<uint8_t>(index + 1)}; }
const Mac kSerial = {0x02, 0x7A, 0x4E, 0xDD, 0xEE, 0xA0};

// Opens the module on an emulated Ruvik function, drives it through the handle and checks the
// outcome in the firmware's shadow RAM, command counts and resource owner. Tests that change
// State()->hw.bus.func act as another port of the same adapter and set it back to 0 when done.
class RuvikMacTest : public DravoModuleTest {
protected:
    uint32_t OpenRuvik(const std::string& keys = "") {
        return OpenModule({.Device = kRuvikDevice, .Keys = keys, .DebugMask = kLog});
    }
    emu::EmuHalvAdapter& Firmware() { return Model().Ruvik->Adapter(); }
    // A reference to the live shadow RAM: a test that wants to alter an image has to copy it
    // first, or it would edit the adapter.
    std::vector<uint16_t>& Sr() { return Firmware().ShadowRam; }
    std::vector<uint16_t> SrWords(uint32_t first, uint32_t count) {
        return std::vector<uint16_t>(Sr().begin() + first, Sr().begin() + first + count);
    }
    // Reading the log closes it, so this belongs after the call whose line is sought.
    bool Logged(const std::string& line) { return DebugLog().find(line) != std::string::npos; }
    // Looks at both sides, the module's nesting count and ownership flag and the firmware's
    // resource owner, so that a lock left behind on an error path shows up on either.
    void ExpectNothingHeld() {
        EXPECT_EQ(State()->tools_aci_nesting, 0);
        EXPECT_FALSE(State()->flash_ownership_taken);
        EXPECT_EQ(Firmware().Resources[1].Owner, emu::EmuHalvResource::kFree);
    }
    Mac Read(uint32_t type, uint32_t index, uint32_t expected = KOP_SUCCESS) {
        Mac mac{};
        EXPECT_EQ(KopReadMacAddressByIndex(Handle, type, mac.data(), index), expected);
        return mac;
    }
};

// ---- types, indexes and where an entry lies ----

TEST_F(RuvikMacTest, TypesAndIndexes) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    // Index 20 is the last of the 21 table entries and 21 the first beyond them, while type 5
    // refuses index 1. Types 2 and 9 are known but unsupported; 10 is no type at all, which gives
    // a different status.
    const struct {
        uint32_t Type;
        uint32_t Index;
        uint32_t Status;
        const char* Line;
    } cases[] = {
        {4, 21, KOP_INVALID_PARAMETER, "ERROR: Invalid MAC address index"},
        {5, 1, KOP_INVALID_PARAMETER, "ERROR: Invalid MAC address index"},
        {2, 0, KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE, nullptr},
        {9, 0, KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE, nullptr},
        {10, 0, KOP_INVALID_PARAMETER, "ERROR: Invalid MAC address type"},
        {4, 20, KOP_SUCCESS, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Type) + "/" + std::to_string(c.Index));
        Read(c.Type, c.Index, c.Status);
        ExpectNothingHeld();
    }
    // The alternate RAM's address is read only.
    Mac mac = TableEntry(0);
    EXPECT_EQ(KopWriteMacAddressByIndex(Handle, 6, mac.data(), 0), KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE);
    EXPECT_EQ(Firmware().CommandCounts[kNvmUpdate], 0u);
    const std::string log = DebugLog();  // read once: reading closes the log
    for (const auto& c : cases) {
        if (c.Line != nullptr) {
            EXPECT_NE(log.find(c.Line), std::string::npos) << c.Line;
        }
    }
}

TEST_F(RuvikMacTest, EntryOffsets_OnTheAdapterAndInAnImage) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    std::vector<uint16_t> bank = Sr();
    // A null image with 0 words makes the routine look on the adapter; the second pass looks in a
    // copy of the same shadow RAM and must find the same offsets.
    for (const uint16_t* image : {static_cast<const uint16_t*>(nullptr), static_cast<const uint16_t*>(bank.data())}) {
        const uint32_t words = image == nullptr ? 0 : static_cast<uint32_t>(bank.size());
        uint32_t first = 0, second = 0;
        ASSERT_EQ(_KopRuvikGetMacAddressOffset(Handle, 0, 1, &first, &second, image, words), KOP_SUCCESS);
        EXPECT_EQ(first, kPfa + 3 + 4);
        // Entry 1 starts four words into the table's value, at 0x607. The second offset, two words
        // on, is where the address's last two bytes lie, as the first two words hold only four of
        // its six.
        EXPECT_EQ(second, first + 2);
        ASSERT_EQ(_KopRuvikGetMacAddressOffset(Handle, 5, 0, &first, nullptr, image, words), KOP_SUCCESS);
        EXPECT_EQ(first, kSerialValue);
    }
    ExpectNothingHeld();
}

TEST_F(RuvikMacTest, ATableOfLengthEight_HoldsIndexesZeroAndOne) {
    // Word 0x602 is the table's length in words. Eight words hold entries 0 and 1, and entry 2
    // would start at word 8, just outside.
    ASSERT_EQ(OpenRuvik("sr_0x602=8"), KOP_SUCCESS);
    EXPECT_EQ(Read(0, 1), TableEntry(1));
    Read(0, 2, KOP_EEPROM_IMAGE_BAD);
    EXPECT_TRUE(Logged("_KopRuvikGetMacAddressOffset Offset not inside submodule."));
    ExpectNothingHeld();
}

TEST_F(RuvikMacTest, AreaAndRecordMissing) {
    // In the last case the area starts at 0x600 and its 0x59 words reach no further than 0x659,
    // while the serial value takes words 0x659 to 0x65B. A record cut off like this is reported as
    // missing and not read in part.
    const struct {
        const char* Keys;
        uint32_t Type;
        const char* Line;
    } cases[] = {
        {"sr_0x40=0xFFFF", 0, "ERROR: PFA pointer is not set"},
        {"sr_0x600=0", 0, nullptr},
        {"sr_0x601=0x110", 0, "PFA has no submodule 0x10F."},
        // The area ends before the serial record's value does.
        {"sr_0x600=0x59", 5, "PFA has no submodule 0x133."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_EQ(OpenRuvik(c.Keys), KOP_SUCCESS);
        Read(c.Type, 0, KOP_EEPROM_IMAGE_BAD);
        if (c.Line != nullptr) {
            EXPECT_TRUE(Logged(c.Line));
        }
        ExpectNothingHeld();
        CloseModule();
    }
}

// ---- reads and writes on the adapter ----

TEST_F(RuvikMacTest, Read_TableInOrderSerialReversed) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    EXPECT_EQ(Read(0, 0), TableEntry(0));
    EXPECT_EQ(Read(3, 7), TableEntry(7));
    EXPECT_EQ(Read(4, 1), TableEntry(1));
    EXPECT_EQ(Read(5, 0), kSerial);
    ExpectNothingHeld();
}

TEST_F(RuvikMacTest, Write_ThroughTheFirmware_ByteOrders) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    Mac mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    ASSERT_EQ(KopWriteMacAddressByIndex(Handle, 5, mac.data(), 0), KOP_SUCCESS);
    // The serial address is stored back to front: the bytes 55 44 33 22 11 00, which as
    // little-endian words are 0x4455, 0x2233 and 0x0011.
    EXPECT_EQ(SrWords(kSerialValue, 3), (std::vector<uint16_t>{0x4455, 0x2233, 0x0011}));
    EXPECT_EQ(Read(5, 0), mac);
    ASSERT_EQ(KopWriteMacAddressByIndex(Handle, 0, mac.data(), 3), KOP_SUCCESS);
    // A table entry keeps the address's own byte order, so 00 11 becomes 0x1100. Entry 3 starts 3
    // x 4 = 12 words in, and its fourth word, beyond the six address bytes, is 0.
    EXPECT_EQ(SrWords(kTableValue + 12, 4), (std::vector<uint16_t>{0x1100, 0x3322, 0x5544, 0}));
    EXPECT_EQ(Read(0, 3), mac);
    EXPECT_EQ(Read(0, 2), TableEntry(2));
    EXPECT_EQ(Firmware().CommandCounts[kNvmUpdate], 2u);
    ExpectNothingHeld();
}

TEST_F(RuvikMacTest, Write_RefusedUpdateGivesAdminQueueFailure) {
    ASSERT_EQ(OpenRuvik("fault_0x0703=14"), KOP_SUCCESS);
    Mac mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(KopWriteMacAddressByIndex(Handle, 0, mac.data(), 0), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    EXPECT_EQ(Read(0, 0), TableEntry(0));
    ExpectNothingHeld();
}

// ---- the port's address ----

TEST_F(RuvikMacTest, AlternateRam_ThePortsAddressAndItsValidBit) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    // The index has no effect for this type: 9 still gives the address of the function itself,
    // here function 0.
    EXPECT_EQ(Read(6, 9), TableEntry(0));
    State()->hw.bus.func = 2;
    EXPECT_EQ(Read(6, 0), TableEntry(2));
    State()->hw.bus.func = 0;
    ExpectNothingHeld();
    CloseModule();
    ASSERT_EQ(OpenRuvik("altram_mac_valid=0"), KOP_SUCCESS);
    // The address is delivered even without its valid bit and only the status differs, so a caller
    // must not take this status for a failed read.
    EXPECT_EQ(Read(6, 0, KOP_MAC_ADDRESS_READ_FROM_ALTERNATE), TableEntry(0));
    ExpectNothingHeld();
}

TEST_F(RuvikMacTest, PortAddress_TheFunctionsEntryForReadAndWrite) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    Mac mac{};
    ASSERT_EQ(_KopRuvikReadAdapterMacAddress(Handle, mac.data()), KOP_SUCCESS);
    EXPECT_EQ(mac, TableEntry(0));
    State()->hw.bus.func = 1;
    for (uint32_t type : {0u, 3u, 4u}) {
        SCOPED_TRACE(type);
        ASSERT_EQ(KopReadMacAddressFromEeprom(Handle, type, mac.data()), KOP_SUCCESS);
        EXPECT_EQ(mac, TableEntry(1));
    }
    ASSERT_EQ(KopReadMacAddressFromEeprom(Handle, 5, mac.data()), KOP_SUCCESS);
    EXPECT_EQ(mac, kSerial);
    // The port address is written where it is read: the function's own entry, not the first port's.
    Mac written = {0x02, 0x00, 0x00, 0x00, 0x00, 0x42};
    ASSERT_EQ(KopWriteMacAddressToEeprom(Handle, 4, written.data()), KOP_SUCCESS);
    ASSERT_EQ(KopReadMacAddressFromEeprom(Handle, 4, mac.data()), KOP_SUCCESS);
    EXPECT_EQ(mac, written);
    EXPECT_EQ(Read(4, 0), TableEntry(0));
    written[5] = 0x43;
    ASSERT_EQ(_KopRuvikSetAdapterMacAddress(Handle, 7, written.data()), KOP_SUCCESS);
    EXPECT_EQ(Read(0, 1), written);
    State()->hw.bus.func = 0;
    ExpectNothingHeld();
}

// ---- addresses into an image ----

TEST_F(RuvikMacTest, Image_TakesTheAdaptersAddressesInTheNvmsOrder) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    std::vector<uint16_t> image = Sr();
    // Twelve words cover entries 0 to 2, but only 0 and 1 are expected to be replaced. Entry 2 and
    // the fourth word of each entry keep 0x1111, which shows that three words per address are
    // copied and nothing else.
    for (uint32_t i = 0; i < 12; ++i) image[kTableValue + i] = 0x1111;
    for (uint32_t i = 0; i < 3; ++i) image[kSerialValue + i] = 0x2222;
    std::vector<uint16_t> expected = image;
    for (uint32_t i = 0; i < 3; ++i) {
        expected[kSerialValue + i] = Sr()[kSerialValue + i];
        expected[kTableValue + i] = Sr()[kTableValue + i];
        expected[kTableValue + 4 + i] = Sr()[kTableValue + 4 + i];
    }
    ASSERT_EQ(_KopRuvikWriteMacAddressToImage(Handle, image.data(), static_cast<uint32_t>(image.size())), KOP_SUCCESS);
    EXPECT_EQ(image, expected);
    ExpectNothingHeld();
}

TEST_F(RuvikMacTest, Image_ReadOnlyInsideIt) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    // Each length stops just short of what has to be read next: 64 words leave out the pointer at
    // 0x40, kPfa words the length at 0x600, and kSerialValue words the serial address itself.
    const struct {
        const char* Name;
        uint32_t Words;
        uint32_t Status;
    } cases[] = {
        {"no PFA pointer", 64, KOP_EEPROM_INDEX_BAD_OUT_RANGE},
        {"no PFA length", kPfa, KOP_EEPROM_INDEX_BAD_OUT_RANGE},
        {"the PFA running past the end", kSerialValue, KOP_EEPROM_INDEX_BAD_OUT_RANGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<uint16_t> image(Sr().begin(), Sr().begin() + c.Words);
        const std::vector<uint16_t> before = image;
        EXPECT_EQ(_KopRuvikWriteMacAddressToImage(Handle, image.data(), c.Words), c.Status);
        EXPECT_EQ(image, before);
    }
    EXPECT_TRUE(Logged("Error: Failed to preserve PCIe Serial MAC Address."));
    // Without a serial record the table's addresses are not copied either.
    std::vector<uint16_t> image = Sr();
    // The word two before the value is the record's identifier; 0x134 in place of 0x133 hides the
    // record from the search.
    image[kSerialValue - 2] = 0x134;
    EXPECT_EQ(_KopRuvikWriteMacAddressToImage(Handle, image.data(), static_cast<uint32_t>(image.size())),
              KOP_EEPROM_IMAGE_BAD);
    ExpectNothingHeld();
}

}  // namespace

}  // namespace dravo_ruvik_mac_test
