// The newest 10G generation's NVM layout, driven against a Ruvik function of the emulated 10G adapter
// and the NVM image its firmware holds (devices/dravo/dravoruvik_image.h): the flash size by probing,
// blank NVM, the active banks and their pointers, module reads of either bank, and the versions of the
// NVM image, option ROM and netlist of each bank. The record's EEPROM word size is the emulated shadow
// RAM's, as the generation's EEPROM initialisation sets it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_i.h"
#include "../adapters/module3/dravo_ruvik_aci.h"
#include "../adapters/module3/dravo_ruvik_caps.h"
#include "../adapters/module3/dravo_ruvik_layout.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravoruvik.h"
#include "devices/dravo/dravoruvik_image.h"
#include "devices/halv/halvstate.h"
#include "support/dravoruvik.h"
#include "support/loglines.h"

namespace dravo_ruvik_layout_test {

namespace {

// Each test starts an emulated adapter from a string of keys, calls the layout routines on Rec()
// and compares what they leave in the record with the firmware's flash, shadow RAM and command
// counts. Tests with a table of cases call Start and TearDown once per case, so nothing carries
// over. Routines that need the bank pointers run only after dravo_determine_active_flash_banks or
// dravo_init_nvm has filled them in.
class RuvikLayoutTest : public RuvikRecordTest {
protected:
    // The word size is set after the base's Start, since the shadow RAM it is taken from belongs
    // to the adapter started there. The field has 16 bits, so a shadow RAM of 65,536 words or more
    // would wrap.
    void Start(const std::string& keys = "") {
        RuvikRecordTest::Start(keys);
        State->hw.eeprom.word_size = static_cast<uint16_t>(Firmware().ShadowRam.size());
    }
    dravo_flash_info& Flash() { return Rec()->flash; }
    std::vector<uint8_t> FlashBytes(uint32_t offset, uint32_t length) { return Firmware().Flash.ReadRange(offset, length); }
    uint32_t ResourceHeld() { return Firmware().Resources[DRAVO_NVM_RES_ID].Owner != emu::EmuHalvResource::kFree; }
};

// The values the image's keys give by default (dravoruvik_image.h), per bank {active, inactive}.
constexpr uint8_t kNvmMinor[2] = {0x47, 0x46};
// Index 0 goes with whichever bank is active and not with the first bank in flash: the version
// test expects the same values after bank_bits=0x38 has made the second banks active.
constexpr uint32_t kEtrack[2] = {0x80012345, 0x80012300};
constexpr uint16_t kOromBuild[2] = {0x02A0, 0x029F};
constexpr uint8_t kOromPatch[2] = {0x03, 0x02};
constexpr uint32_t kNetlistMinor[2] = {0x10, 0x0F}, kNetlistRev[2] = {7, 6}, kNetlistHash[2] = {0xC0DE0107, 0xC0DE0106};

}  // namespace

// ---- flash size, blank NVM ----

TEST_F(RuvikLayoutTest, FlashSize_BinarySearchOf24Probes) {
    // The search covers 2^24 bytes, 0x1000000, and halving that range down to a single byte takes
    // 24 probes whichever way they answer. Both cases therefore expect the same count though their
    // sizes differ.
    const struct {
        const char* Keys;
        uint32_t Size;
    } cases[] = {
        {"", 0x800000},                     // every probe from 0x800000 on answers return code 14
        {"flash_size=0x1000000", 0x1000000},  // every probe answers
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        Start(c.Keys);
        ASSERT_EQ(dravo_discover_flash_size(Rec()), 0);
        EXPECT_EQ(Flash().flash_size, c.Size);
        EXPECT_EQ(Commands(0x0701), 24u);
        EXPECT_EQ(Commands(0x0008), 1u);          // under the NVM resource, given back
        EXPECT_FALSE(ResourceHeld());
        TearDown();
    }
}

// Return code 14 only tells the search that a probe lies past the flash's end; the 5 used here is
// a real failure. The key lets three probes through and fails the fourth, hence four commands.
TEST_F(RuvikLayoutTest, FlashSize_AnotherFailureEndsTheSearch) {
    Start("fault_0x0701=5@3");
    // A marker value: the size is stored only after a complete search, so a failed one leaves the
    // earlier size in place.
    Flash().flash_size = 0x1234;
    EXPECT_EQ(dravo_discover_flash_size(Rec()), DRAVO_ERR_ACI_ERROR);
    EXPECT_EQ(Commands(0x0701), 4u);
    EXPECT_EQ(Flash().flash_size, 0x1234u);
    EXPECT_FALSE(ResourceHeld());
}

TEST_F(RuvikLayoutTest, InitNvm_BlankNvm_RefusedWithoutACommand) {
    Start("blank=1");
    EXPECT_EQ(dravo_init_nvm(Rec()), DRAVO_ERR_NVM_BLANK_MODE);
    EXPECT_EQ(Flash().blank_nvm_mode, 1);
    EXPECT_EQ(Flash().sr_words, Firmware().ShadowRam.size());
    EXPECT_EQ(Model().Ruvik->Commands[emu::EmuDravoRuvik::kDirect], 0u);
}

// ---- active banks ----

TEST_F(RuvikLayoutTest, InitNvm_ActiveBanksAndPointers) {
    // The key's bits each pick the second bank of one module: 0x20 the NVM, 0x08 the option ROM,
    // 0x10 the netlist, and 0x38 is all three. In the control word they join the valid mark, 0x40,
    // so 0x20 gives 0x0060.
    const struct {
        const char* Keys;
        uint32_t Nvm, Orom, Netlist;
    } cases[] = {
        {"", 1, 1, 1},
        {"bank_bits=0x20", 2, 1, 1},  // control word 0x0060
        {"bank_bits=0x08", 1, 2, 1},
        {"bank_bits=0x10", 1, 1, 2},
        {"bank_bits=0x38 valid_bank=1", 2, 2, 2},
        {"valid_bank=both", 1, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        Start(c.Keys);
        ASSERT_EQ(dravo_init_nvm(Rec()), 0);
        EXPECT_EQ(Flash().blank_nvm_mode, 0);
        EXPECT_EQ(Flash().sr_words, Firmware().ShadowRam.size());
        EXPECT_EQ(Flash().flash_size, emu::ruvikimage::kSmallFlash);
        EXPECT_EQ(Flash().nvm_bank, c.Nvm);
        EXPECT_EQ(Flash().orom_bank, c.Orom);
        EXPECT_EQ(Flash().netlist_bank, c.Netlist);
        // The pointers name the first bank of each pair in every case, even where the second is
        // active. Reaching the second bank takes the pointer plus the bank size, as
        // dravo_read_flash_module does.
        EXPECT_EQ(Flash().nvm_ptr, emu::ruvikimage::kNvmBank);
        EXPECT_EQ(Flash().orom_ptr, emu::ruvikimage::kOromBank);
        EXPECT_EQ(Flash().netlist_ptr, emu::ruvikimage::kNetlistBank);
        for (uint32_t size : {Flash().nvm_size, Flash().orom_size, Flash().netlist_size})
            EXPECT_EQ(size, emu::ruvikimage::kBankBytes);
        TearDown();
    }
}

TEST_F(RuvikLayoutTest, ActiveBanks_PointerWordForms) {
    // 0x8010 counts 4 KB units, 0x0010 16-bit words.
    Start("sr_0x44=0x8010 sr_0x46=0x0010");
    ASSERT_EQ(dravo_determine_active_flash_banks(Rec()), 0);
    // The top bit of the word selects the unit. In 0x8010 it is set, which leaves 0x10 units of
    // 4,096 bytes, or 0x10000; in 0x0010 it is clear, so 0x10 words of two bytes give 0x20.
    EXPECT_EQ(Flash().orom_ptr, 0x10000u);
    EXPECT_EQ(Flash().netlist_ptr, 0x20u);
}

TEST_F(RuvikLayoutTest, ActiveBanks_NoValidMarkInTheControlWord) {
    for (const char* keys : {"valid_bank=none", "sr_0x00=0x0080"}) {
        SCOPED_TRACE(keys);
        Start(keys);
        DebugLogCapture log;
        log.Start(Host->host(), 0x10000);
        EXPECT_EQ(dravo_init_nvm(Rec()), DRAVO_ERR_CONFIG);
        const auto lines = log.Lines(Host->host());
        // The trace line ties the error to the bank search; without it, an earlier step of
        // dravo_init_nvm failing with the same status would pass too.
        EXPECT_NE(std::find(lines.begin(), lines.end(), "Entering dravo_determine_active_flash_banks"), lines.end());
        EXPECT_EQ(Flash().nvm_bank, 0u);
        TearDown();
    }
}

// ---- module reads ----

TEST_F(RuvikLayoutTest, ReadFlashModule_EitherBankInSectorChunks) {
    Start("bank_bits=0x08");
    ASSERT_EQ(dravo_determine_active_flash_banks(Rec()), 0);
    // bank_bits=0x08 makes the second option ROM bank the active one, so the active read must come
    // from one bank size past the pointer and the inactive read from the pointer itself.
    const uint32_t first = emu::ruvikimage::kOromBank, second = first + emu::ruvikimage::kBankBytes;
    const struct {
        uint32_t Bank, Start;
    } cases[] = {{DRAVO_ACTIVE_FLASH_BANK, second}, {DRAVO_INACTIVE_FLASH_BANK, first}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Bank);
        const uint32_t reads = Commands(0x0701);
        std::vector<uint8_t> data(0x1800);
        // The read starts 0x100 bytes short of a sector boundary, which forces a short first
        // chunk: 0x100 + 0x1000 + 0x700 = 0x1800. These sizes hold because both banks start on a
        // sector boundary.
        ASSERT_EQ(dravo_read_flash_module(Rec(), c.Bank, DRAVO_SR_1ST_OROM_BANK_PTR, 0xF00, data.data(), 0x1800), 0);
        EXPECT_EQ(data, FlashBytes(c.Start + 0xF00, 0x1800));
        EXPECT_EQ(Commands(0x0701) - reads, 3u);  // 0x100, 0x1000 and 0x700 bytes
        EXPECT_EQ(LastCommand().Opcode, 0x0009);    // the NVM resource given back
        EXPECT_FALSE(ResourceHeld());
    }
}

TEST_F(RuvikLayoutTest, ReadFlashModule_RefusedBeforeSending) {
    Start();
    ASSERT_EQ(dravo_determine_active_flash_banks(Rec()), 0);
    const uint32_t reads = Commands(0x0701);
    uint8_t byte = 0;
    const uint32_t size = Flash().nvm_size;
    EXPECT_EQ(dravo_read_flash_module(Rec(), 0, 0x43, 0, &byte, 1), DRAVO_ERR_PARAM);  // no such module
    EXPECT_EQ(dravo_read_flash_module(Rec(), 2, DRAVO_SR_1ST_NVM_BANK_PTR, 0, &byte, 1), DRAVO_ERR_PARAM);
    // The offset must be below the bank's size: size itself is refused, and size - 1, the last
    // byte, is read. That read is the single command counted at the end.
    EXPECT_EQ(dravo_read_flash_module(Rec(), 0, DRAVO_SR_1ST_NVM_BANK_PTR, size, &byte, 1), DRAVO_ERR_PARAM);
    EXPECT_EQ(dravo_read_flash_module(Rec(), 0, DRAVO_SR_1ST_NVM_BANK_PTR, size - 1, &byte, 1), 0);
    Flash().nvm_bank = 0;  // no active bank known
    EXPECT_EQ(dravo_read_flash_module(Rec(), 0, DRAVO_SR_1ST_NVM_BANK_PTR, 0, &byte, 1), DRAVO_ERR_PARAM);
    // Restored so that the next refusal can only come from the zero pointer.
    Flash().nvm_bank = DRAVO_1ST_FLASH_BANK;
    Flash().nvm_ptr = 0;  // a bank at 0
    EXPECT_EQ(dravo_read_flash_module(Rec(), 0, DRAVO_SR_1ST_NVM_BANK_PTR, 0, &byte, 1), DRAVO_ERR_PARAM);
    EXPECT_EQ(Commands(0x0701) - reads, 1u);
}

// ---- versions of each bank ----

TEST_F(RuvikLayoutTest, Versions_OfTheActiveAndTheInactiveBank) {
    for (const char* keys : {"", "bank_bits=0x38", "srev_nvm=9 srev_orom=8"}) {
        SCOPED_TRACE(keys);
        Start(keys);
        ASSERT_EQ(dravo_init_nvm(Rec()), 0);
        const bool srev_keys = std::string(keys).find("srev") != std::string::npos;
        // Element 0 is what dravo_init_nvm stored in the record for the active banks; element 1 is
        // filled by the separate calls for the inactive ones, so one loop can check both.
        dravo_nvm_info nvm[2] = {Flash().nvm, {}};
        dravo_orom_info orom[2] = {Flash().orom, {}};
        dravo_netlist_info netlist[2] = {Flash().netlist, {}};
        ASSERT_EQ(dravo_get_inactive_nvm_ver(Rec(), &nvm[1]), 0);
        ASSERT_EQ(dravo_get_inactive_orom_ver(Rec(), &orom[1]), 0);
        ASSERT_EQ(dravo_get_inactive_netlist_ver(Rec(), &netlist[1]), 0);
        for (int b = 0; b < 2; ++b) {
            SCOPED_TRACE(b ? "inactive" : "active");
            EXPECT_EQ(nvm[b].major, 1);
            EXPECT_EQ(nvm[b].minor, kNvmMinor[b]);
            EXPECT_EQ(nvm[b].eetrack, kEtrack[b]);
            EXPECT_EQ(nvm[b].srev, srev_keys ? 9u : 3u);
            EXPECT_EQ(orom[b].major, 1);
            EXPECT_EQ(orom[b].build, kOromBuild[b]);
            EXPECT_EQ(orom[b].patch, kOromPatch[b]);
            EXPECT_EQ(orom[b].srev, srev_keys ? 8u : 2u);
            EXPECT_EQ(netlist[b].major, 2u);
            EXPECT_EQ(netlist[b].minor, kNetlistMinor[b]);
            EXPECT_EQ(netlist[b].type, 5u);
            EXPECT_EQ(netlist[b].rev, kNetlistRev[b]);
            EXPECT_EQ(netlist[b].hash, kNetlistHash[b]);
            EXPECT_EQ(netlist[b].cust_ver, 0x42u);
        }
        TearDown();
    }
}

TEST_F(RuvikLayoutTest, Versions_FromTheKeys) {
    // 0x3A05 gives major 3 from the top four bits and minor 0x05 from the low byte, with the A
    // between them dropped. 0x07123456 splits into major 7, build 0x1234 and patch 0x56.
    Start("nvm_version=0x3A05 etrack=0x8000BEEF orom_version=0x07123456 inactive_nvm_version=0x2001");
    ASSERT_EQ(dravo_init_nvm(Rec()), 0);
    EXPECT_EQ(Flash().nvm.major, 3);
    EXPECT_EQ(Flash().nvm.minor, 0x05);
    EXPECT_EQ(Flash().nvm.eetrack, 0x8000BEEFu);
    EXPECT_EQ(Flash().orom.major, 7);
    EXPECT_EQ(Flash().orom.build, 0x1234);
    EXPECT_EQ(Flash().orom.patch, 0x56);
    dravo_nvm_info inactive{};
    ASSERT_EQ(dravo_get_inactive_nvm_ver(Rec(), &inactive), 0);
    EXPECT_EQ(inactive.major, 2);
    EXPECT_EQ(inactive.minor, 1);
}

// ---- the option ROM's version record ----

TEST_F(RuvikLayoutTest, OromRecord_FoundOnlyAtA512ByteBoundary) {
    // The search goes through the bank in 512-byte strides, so 0 and 0x600, which is 3 x 512, are
    // hit. 0x300 lies halfway between 0x200 and 0x400, and 0x401 misses 0x400 by a single byte.
    const struct {
        const char* Keys;
        int32_t Status;
    } cases[] = {
        {"civ_offset=0", 0},
        {"civ_offset=0x600", 0},
        {"civ_offset=0x300", DRAVO_ERR_NVM_RECORD_NOT_FOUND},  // between two boundaries
        {"civ_offset=0x401", DRAVO_ERR_NVM_RECORD_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        Start(c.Keys);
        ASSERT_EQ(dravo_determine_active_flash_banks(Rec()), 0);
        dravo_orom_info orom{};
        EXPECT_EQ(dravo_get_orom_ver_info(Rec(), DRAVO_ACTIVE_FLASH_BANK, &orom), c.Status);
        EXPECT_EQ(orom.build, c.Status == 0 ? kOromBuild[0] : 0);
        TearDown();
    }
}

TEST_F(RuvikLayoutTest, OromRecord_ABadChecksumIsRefused) {
    Start();
    ASSERT_EQ(dravo_determine_active_flash_banks(Rec()), 0);
    // The record sits at 0x400 in the bank when no civ_offset is given, and its byte 10 is covered
    // by the checksum. Changing that byte alone leaves a record that no longer matches its
    // checksum.
    const uint32_t name = emu::ruvikimage::kOromBank + 0x400 + 10;
    Firmware().Flash.Write(name, static_cast<uint8_t>(Firmware().Flash[name] + 1));
    dravo_orom_info orom{};
    DebugLogCapture log;
    log.Start(Host->host(), 0x10000);
    EXPECT_EQ(dravo_get_orom_ver_info(Rec(), DRAVO_ACTIVE_FLASH_BANK, &orom), DRAVO_ERR_NVM_RECORD_NOT_FOUND);
    const auto lines = log.Lines(Host->host());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Entering dravo_get_orom_civd_data"), lines.end());
    // init_nvm only traces it.
    EXPECT_EQ(dravo_init_nvm(Rec()), 0);
}

TEST_F(RuvikLayoutTest, OromRecord_SmallBanks) {
    // A bank of 1,000 bytes is searched at offset 0 only.
    Start("civ_offset=0x200");
    ASSERT_EQ(dravo_determine_active_flash_banks(Rec()), 0);
    // Set after the bank search, which fills in this size itself. Offset 512 would leave only 488
    // of the 1,000 bytes, less than a full stride, so the record placed at 0x200 is not looked at.
    Flash().orom_size = 1000;
    dravo_orom_info orom{};
    uint32_t reads = Commands(0x0701);
    EXPECT_EQ(dravo_get_orom_ver_info(Rec(), DRAVO_ACTIVE_FLASH_BANK, &orom), DRAVO_ERR_NVM_RECORD_NOT_FOUND);
    EXPECT_EQ(Commands(0x0701) - reads, 1u);
    TearDown();
    // A bank of 256 words is shorter than the header (2 x 161 + 8 words): the record is read, the
    // revision is not.
    Start("civ_offset=0");
    ASSERT_EQ(dravo_determine_active_flash_banks(Rec()), 0);
    Flash().orom_size = 0x200;
    EXPECT_EQ(dravo_get_orom_ver_info(Rec(), DRAVO_ACTIVE_FLASH_BANK, &orom), DRAVO_ERR_CONFIG);
    // The structure is partly filled on this failure: the version is stored although the revision
    // could not be read, so an error does not mean an untouched result.
    EXPECT_EQ(orom.build, kOromBuild[0]);
    EXPECT_EQ(orom.srev, 0u);
}

// ---- the netlist ----

TEST_F(RuvikLayoutTest, Netlist_HeaderChecks) {
    // The read counts show where each check stops: a wrong identifier ends the work after the
    // first read, while a length of 47 is turned down after the second.
    const struct {
        const char* Keys;
        uint16_t LengthWord;  // 0: as built
        uint32_t Reads;
    } cases[] = {
        {"netlist_id=0x011C", 0, 1},  // refused without reading further
        {"", 47, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        Start(c.Keys);
        ASSERT_EQ(dravo_determine_active_flash_banks(Rec()), 0);
        if (c.LengthWord != 0) Firmware().Flash.Write(emu::ruvikimage::kNetlistBank + 4, static_cast<uint8_t>(c.LengthWord));
        const uint32_t reads = Commands(0x0701);
        dravo_netlist_info netlist{};
        EXPECT_EQ(dravo_get_netlist_info(Rec(), DRAVO_ACTIVE_FLASH_BANK, &netlist), DRAVO_ERR_NVM_RECORD_NOT_FOUND);
        EXPECT_EQ(Commands(0x0701) - reads, c.Reads);
        EXPECT_EQ(netlist.major, 0u);
        // init_nvm does not look at the netlist's result.
        EXPECT_EQ(dravo_init_nvm(Rec()), 0);
        TearDown();
    }
}

TEST_F(RuvikLayoutTest, Netlist_NodeCountBeyondTheBank_RefusedWithinIt) {
    // The node count's low 10 bits place the block; one that would leave the bank is not read.
    Start();
    ASSERT_EQ(dravo_determine_active_flash_banks(Rec()), 0);
    // The bank is cut to 4,096 bytes because a block at 4,104 would still lie inside the bank as
    // built. This has to follow the bank search, which sets the size.
    Flash().netlist_size = 0x1000;
    Firmware().Flash.Write(emu::ruvikimage::kNetlistBank + 6, 0xFF);
    Firmware().Flash.Write(emu::ruvikimage::kNetlistBank + 7, 0xFF);  // 0x3FF nodes: the block at byte 4,104
    dravo_netlist_info netlist{};
    EXPECT_EQ(dravo_get_netlist_info(Rec(), DRAVO_ACTIVE_FLASH_BANK, &netlist), DRAVO_ERR_PARAM);
    EXPECT_EQ(netlist.major, 0u);
}

}  // namespace dravo_ruvik_layout_test
