// The 100G shared code's NVM access and layout discovery against the emulated 100G adapter
// ("model=halv"), through the register mailbox: flat and shadow-RAM reads, shadow-RAM writes,
// the software and firmware checksums, the preserved-fields area, banks and version records,
// and the NVM-access register requests. Damaged layouts come from the model's sr_WORD keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "../adapters/module7/halv_i.h"
#include "../adapters/module7/halv_nvm.h"
#include "devices/halv/halvmodel.h"
#include "devices/halv/halvnvm.h"
#include "emupci.h"
#include "kop.h"
#include "support/halvadapter.h"
#include "support/loglines.h"
#include "support/testfamily.h"
#include "support/testhost.h"

namespace halvnvm_test {

namespace {

constexpr uint16_t kDeviceId = kHalvDeviceId;
// Opcodes given to Commands() to count what reached the adapter. The tests compare counts to show
// that a refused request was stopped before it was sent.
constexpr uint16_t kNvmRead = 0x0701;
constexpr uint16_t kNvmErase = 0x0702;
constexpr uint16_t kNvmUpdate = 0x0703;
constexpr uint16_t kRequestResource = 0x0008;
// Counted in 16-bit words. The flat read takes bytes, so there the limit is 2 * 4096 = 8192.
constexpr uint32_t kShadowWords = 4096;  // the model's shadow RAM
// A word index into the shadow RAM, unlike the three constants below, which are in bytes of flash.
constexpr uint32_t kPfa = 0x800;         // the model's preserved-fields area
constexpr uint32_t kOromBank = 0x40000;
constexpr uint32_t kNetlistBank = 0x60000;
// Size of one bank; a module's second bank begins this far after its first.
constexpr uint32_t kArea = 0x10000;

// The one function slot that the tests fill themselves: OpenHalv calls this for Start().
void FillSlots(KOP_ADAPTER_HANDLE handle) { handle->Functions.SendAdminQCmd = _KopHalvSendAdminQCmd; }

// Calls the shared code directly on Hw() and compares the results with the emulated adapter's own
// state from Adapter().
class HalvNvmTest : public HalvAdapterTest {
protected:
    // Opens 0:3:0.0 with the tools queue in the register mailbox; `keys` go on the function line.
    void Start(const std::string& keys = "") {
        // The newline ends the function line, so the keys stay attached to this function.
        OpenHalv({.Functions = std::string(kHalvFunction) + " " + keys + "\n", .FillSlots = FillSlots,
                  .Queues = false});
    }
    // Start, then the layout discovery that every other NVM operation relies on.
    void StartDiscovered(const std::string& keys = "") {
        ASSERT_NO_FATAL_FAILURE(Start(keys));
        // Fills in the shadow RAM size, flash size and bank layout. Tests that expect this step to
        // fail, or that change something before it, use Start() instead.
        ASSERT_EQ(halv_init_nvm(&Hw()), HALV_SUCCESS);
    }

    void TearDown() override {
        // Every operation gives the NVM resource back.
        if (Host && Handle != nullptr) {
            EXPECT_EQ(Adapter().Resources[HALV_NVM_RES_ID].Owner, emu::EmuHalvResource::kFree);
        }
        CloseHalv();
    }
};

// ---- layout discovery ----

TEST_F(HalvNvmTest, InitNvm_ReadsSizesBanksAndVersions) {
    // The sizes, offsets and bank numbers below are what the model has without any keys; other
    // tests damage or move one of them at a time.
    ASSERT_NO_FATAL_FAILURE(StartDiscovered());
    const halv_nvm_info& nvm = Hw().nvm;
    EXPECT_EQ(nvm.blank_mode, 0);
    EXPECT_EQ(nvm.shadow_words, kShadowWords);
    // 4 MiB. The size is not read from a field but found by a search, which the next tests go
    // into.
    EXPECT_EQ(nvm.flash_bytes, 4u << 20);
    EXPECT_EQ(nvm.bank_layout.nvm_offset, 0x20000u);
    EXPECT_EQ(nvm.bank_layout.orom_offset, kOromBank);
    EXPECT_EQ(nvm.bank_layout.netlist_offset, kNetlistBank);
    EXPECT_EQ(nvm.bank_layout.nvm_area_size, kArea);
    EXPECT_EQ(nvm.bank_layout.orom_area_size, kArea);
    EXPECT_EQ(nvm.bank_layout.netlist_area_size, kArea);
    EXPECT_EQ(nvm.bank_layout.nvm_active, HALV_1ST_FLASH_BANK);
    EXPECT_EQ(nvm.bank_layout.orom_active, HALV_1ST_FLASH_BANK);
    EXPECT_EQ(nvm.bank_layout.netlist_active, HALV_1ST_FLASH_BANK);
    // The image's NVM 4.20, EETRACK 0x8000ABCD, revisions 3 and 2, option ROM 1.432.2.
    EXPECT_EQ(nvm.nvm_version.major, 4);
    // 0x14 is 20, the second half of version 4.20; likewise the build 0x01B0 further down is 432.
    EXPECT_EQ(nvm.nvm_version.minor, 0x14);
    EXPECT_EQ(nvm.nvm_version.eetrack, 0x8000ABCDu);
    EXPECT_EQ(nvm.nvm_version.security_rev, 3u);
    EXPECT_EQ(nvm.orom_version.major, 1);
    EXPECT_EQ(nvm.orom_version.build, 0x01B0);
    EXPECT_EQ(nvm.orom_version.patch, 2);
    EXPECT_EQ(nvm.orom_version.security_rev, 2u);
    // The identification block holds bytes 0x10, 0x11, ...: each value is its bytes little-endian.
    EXPECT_EQ(nvm.netlist_ident.ident_4, 0x17161514u);
    // The number in a field's name is its byte offset in the block: ident_16 begins at byte 16,
    // which holds 0x10 + 16 = 0x20, so its four bytes read 0x23222120.
    EXPECT_EQ(nvm.netlist_ident.ident_16, 0x23222120u);
    EXPECT_EQ(nvm.netlist_ident.ident_48, 0x43424140u);
    // A field of two bytes: 94 is 0x5E, so they hold 0x6E and 0x6F.
    EXPECT_EQ(nvm.netlist_ident.ident_94, 0x6F6E);
}

TEST_F(HalvNvmTest, InitNvm_FlashSizeFoundByTheSearch) {
    // 16 MiB is as far as a 24-bit flash offset reaches, its last byte being 0xFFFFFF, so the last
    // size tests the upper end of the search.
    for (uint32_t size : {1u << 20, 8u << 20, 16u << 20}) {
        SCOPED_TRACE(size);
        ASSERT_NO_FATAL_FAILURE(StartDiscovered("flash_size=" + std::to_string(size)));
        EXPECT_EQ(Hw().nvm.flash_bytes, size);
        TearDown();
        // The closed adapter's handle must not be looked at again when the framework calls
        // TearDown after the last pass.
        Handle = nullptr;
    }
}

TEST_F(HalvNvmTest, FlashSearch_FailureOtherThanInvalidArgumentAborts) {
    ASSERT_NO_FATAL_FAILURE(Start("fault_0x0701=1"));
    // Set by hand because this test calls the size search alone, without the discovery that would
    // fill it in.
    Hw().nvm.shadow_words = kShadowWords;
    EXPECT_EQ(halv_discover_flash_size(&Hw()), HALV_ERR_AQ_ERROR);
    // A single read: the search takes an invalid-argument answer as a sign that an offset lies
    // past the end, but another failure says nothing about the size, so it must give up and not
    // narrow the range.
    EXPECT_EQ(Commands(kNvmRead), 1u);
    EXPECT_EQ(Hw().nvm.flash_bytes, 0u);
}

TEST_F(HalvNvmTest, InitNvm_BlankFlashRefusedWithoutResourceRequests) {
    ASSERT_NO_FATAL_FAILURE(Start("blank=1"));
    EXPECT_EQ(halv_init_nvm(&Hw()), HALV_ERR_NVM_BLANK_MODE);
    EXPECT_EQ(Hw().nvm.blank_mode, 1);
    // Blank mode is noticed before the NVM resource is first asked for.
    EXPECT_EQ(Commands(kRequestResource), 0u);
}

TEST_F(HalvNvmTest, InitNvm_ControlWordAndBankPointers) {
    // 0x40 in the control word makes it valid; 0x80 in its place (0x00A0) is refused and no layout
    // is filled in. Below that, 0x20, 0x08 and 0x10 select the second bank (2) of the NVM, option
    // ROM and netlist: 0x0058 is 0x40 + 0x10 + 0x08, so the NVM stays on bank 1.
    const struct {
        const char* Keys;
        int32_t Status;
        uint32_t NvmActive, OromActive, NetlistActive, NetlistOffset;
    } cases[] = {
        {"sr_0x0=0x0060", HALV_SUCCESS, 2, 1, 1, kNetlistBank},
        {"sr_0x0=0x0058", HALV_SUCCESS, 1, 2, 2, kNetlistBank},
        {"sr_0x0=0x00A0", HALV_ERR_CFG, 0, 0, 0, 0},
        {"sr_0x46=0x8010", HALV_SUCCESS, 1, 1, 1, 0x10000},  // 4 KB units
        {"sr_0x46=0x0010", HALV_SUCCESS, 1, 1, 1, 0x20},     // words
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Start(c.Keys));
        EXPECT_EQ(halv_init_nvm(&Hw()), c.Status);
        const halv_bank_info& banks = Hw().nvm.bank_layout;
        EXPECT_EQ(banks.nvm_active, c.NvmActive);
        EXPECT_EQ(banks.orom_active, c.OromActive);
        EXPECT_EQ(banks.netlist_active, c.NetlistActive);
        // 0x8010 has bit 15 set: 0x10 * 4096 = 0x10000. 0x0010 is 0x10 words, so byte 0x20.
        // Discovery succeeds in both cases, so a moved netlist pointer does not fail it.
        EXPECT_EQ(banks.netlist_offset, c.NetlistOffset);
        TearDown();
        Handle = nullptr;
    }
}

TEST_F(HalvNvmTest, InitNvm_DefaultDeviceHasNoBanks) {
    ASSERT_NO_FATAL_FAILURE(Start());
    // Changed after the open and before discovery, which picks its steps by this ID.
    Hw().device_id = 0x1008;  // the default device: discovery ends with the flash size
    EXPECT_EQ(halv_init_nvm(&Hw()), HALV_SUCCESS);
    EXPECT_EQ(Hw().nvm.flash_bytes, 4u << 20);
    // 0 is neither the first bank (1) nor the second (2): the bank layout was not read.
    EXPECT_EQ(Hw().nvm.bank_layout.nvm_active, 0u);
}

// ---- damaged answers ----

TEST_F(HalvNvmTest, Damaged_OptionRomAreaFarAboveTheFlash_RefusedWithoutReadingIt) {
    // 0xFFFF 4 KB units: 256 MiB of option ROM in a 4 MiB flash.
    ASSERT_NO_FATAL_FAILURE(Start("sr_0x45=0xFFFF"));
    EXPECT_EQ(halv_init_nvm(&Hw()), HALV_SUCCESS);  // the option ROM is optional
    // The size is stored as the shadow RAM gives it. The check against the flash comes later, when
    // the area is about to be read.
    EXPECT_EQ(Hw().nvm.bank_layout.orom_area_size, 0xFFFFu * 4096);
    // The version stays zero, and the netlist after it is still read: the failure is confined to
    // the option ROM.
    EXPECT_EQ(Hw().nvm.orom_version.major, 0);
    EXPECT_EQ(Hw().nvm.netlist_ident.ident_4, 0x17161514u);
    // Counted after discovery, whose own reads would otherwise hide whether the call below sends
    // one.
    const uint32_t reads = Commands(kNvmRead);
    halv_orom_info orom{};
    EXPECT_EQ(halv_orom_bank_version(&Hw(), HALV_ACTIVE_FLASH_BANK, &orom), HALV_ERR_CFG);
    EXPECT_EQ(Commands(kNvmRead), reads);
}

TEST_F(HalvNvmTest, Damaged_PfaLengthWrapping16Bits_WalkEndsAtTheArea) {
    // An area of 0xFFFF words from 0x800 ends past 0xFFFF; the first record's length 0xFFFE would
    // bring a 16-bit cursor back to that same record for ever.
    ASSERT_NO_FATAL_FAILURE(StartDiscovered("sr_0x800=0xFFFF sr_0x802=0xFFFE"));
    uint16_t offset = 0, length = 0;
    // From the record at 0x801 the next would be at 0x801 + 2 + 0xFFFE = 0x10801, which 16 bits
    // cut to 0x801. The walk has to end there and report the record as missing.
    EXPECT_EQ(halv_get_pfa_module_tlv(&Hw(), &offset, &length, HALV_SR_PBA_BLOCK_PTR), HALV_ERR_DOES_NOT_EXIST);
}

TEST_F(HalvNvmTest, Damaged_HeaderLengthFarAboveTheFlash_BankWordRefused) {
    // Discovery runs on the intact flash first, so the damage affects just the bank reads below.
    ASSERT_NO_FATAL_FAILURE(StartDiscovered());
    Adapter().Flash.Write(0x20000 + 6, 0xFF);  // NVM bank header length 0xFF0000AC dwords
    Adapter().Flash.Write(0x20000 + 7, 0xFF);
    uint16_t word = 0;
    EXPECT_EQ(halv_read_bank_sr_word(&Hw(), HALV_ACTIVE_FLASH_BANK, HALV_SR_NVM_DEV_STARTER_VER, &word),
              HALV_ERR_PARAM);
    halv_nvm_version version{};
    // The version read passes the refusal on and does not build a version from a wrong place.
    EXPECT_EQ(halv_nvm_bank_version(&Hw(), HALV_ACTIVE_FLASH_BANK, &version), HALV_ERR_PARAM);
}

// ---- banks ----

TEST_F(HalvNvmTest, ReadFlashModule_InactiveNetlistOfSecondActiveBankIsAtThePointer) {
    // 0x0050 is 0x40 + 0x10: a valid control word with the netlist's second bank active. The first
    // bank, at the pointer itself, is then the inactive one.
    ASSERT_NO_FATAL_FAILURE(StartDiscovered("sr_0x0=0x0050"));  // netlist bank 2 active
    Adapter().Flash.Write(kNetlistBank, 0);                     // spoil the first bank's module ID
    halv_netlist_ident ident{};
    // Failing here and succeeding on the next line shows that the two calls read different banks:
    // the spoiled one at the pointer, and the good one a bank size later.
    EXPECT_EQ(halv_netlist_inactive_ident(&Hw(), &ident), HALV_ERR_NVM);
    EXPECT_EQ(halv_netlist_active_ident(&Hw(), &ident), HALV_SUCCESS);
    EXPECT_EQ(ident.ident_8, 0x1B1A1918u);
    uint8_t byte = 0;
    // A bank selector of 2 and a word that is not a bank pointer (0x48) are both refused as bad
    // parameters.
    EXPECT_EQ(halv_read_flash_module(&Hw(), 2, HALV_SR_NETLIST_BANK_PTR, 0, &byte, 1), HALV_ERR_PARAM);
    EXPECT_EQ(halv_read_flash_module(&Hw(), 0, 0x48, 0, &byte, 1), HALV_ERR_PARAM);
}

TEST_F(HalvNvmTest, OromVersion_RecordFoundOnlyWithinTheArea) {
    // The record lies at 1,024: found in an area of 1,536 bytes, not looked for in one of 1,024.
    ASSERT_NO_FATAL_FAILURE(StartDiscovered());
    // Shrinking the area in the discovered layout moves the end of the search without touching the
    // flash.
    Hw().nvm.bank_layout.orom_area_size = 1536;
    halv_orom_info orom{};
    EXPECT_EQ(halv_orom_bank_version(&Hw(), HALV_ACTIVE_FLASH_BANK, &orom), HALV_SUCCESS);
    EXPECT_EQ(orom.major, 1);
    // Cleared so that the 0 checked after the failed call can't be left over from the call before.
    orom = {};
    Hw().nvm.bank_layout.orom_area_size = 1024;
    // With an area of 1,024 bytes the record would begin exactly at its end, and so outside.
    EXPECT_EQ(halv_orom_bank_version(&Hw(), HALV_ACTIVE_FLASH_BANK, &orom), HALV_ERR_NVM);
    EXPECT_EQ(orom.major, 0);
    // Restored so that the last failure comes from the broken sum and not from the short area.
    Hw().nvm.bank_layout.orom_area_size = kArea;
    // The record no longer sums to 0.
    Adapter().Flash.Write(kOromBank + 1024 + 20, static_cast<uint8_t>(Adapter().Flash[kOromBank + 1024 + 20] ^ 1));
    // One flipped bit in byte 20 of the record changes its byte sum by 1; a record found in the
    // right place must still be refused.
    EXPECT_EQ(halv_orom_bank_version(&Hw(), HALV_ACTIVE_FLASH_BANK, &orom), HALV_ERR_NVM);
}

// ---- flat and shadow-RAM reads ----

TEST_F(HalvNvmTest, FlatRead_SplitAtTheSectorBoundary) {
    // A read may not cross a 4 KiB sector. 0x40000 + 4090 leaves 6 bytes in the first sector, and
    // the remaining 4 come from 0x41000.
    ASSERT_NO_FATAL_FAILURE(StartDiscovered());
    const uint32_t reads = Commands(kNvmRead);
    uint8_t data[10] = {};
    uint32_t length = sizeof(data);
    DebugLogCapture log;
    log.Start(Host->host(), KOP_DEBUG_SHARED_CODE);
    // The descriptors are checked through the debug log, so descriptor printing has to be on
    // before the read.
    Hw().debug_mask = HALV_DBG_AQ_DESC;
    ASSERT_EQ(halv_read_flat_nvm(&Hw(), 0x40000 + 4090, &length, data, false), HALV_SUCCESS);
    const std::vector<std::string> lines = log.Lines(Host->host());
    // The length is an in-out value and reports the sum over both pieces.
    EXPECT_EQ(length, 10u);
    EXPECT_EQ(Commands(kNvmRead), reads + 2);
    // Descriptor bytes 16-23: offset, flags (0x80 flat, 0x01 last), module 0, length.
    const auto sent = [&](const std::string& params) {
        return std::count(lines.begin(), lines.end(), "\tparam (0,1)  " + params) > 0;
    };
    // 0x40FFA is 0x40000 + 4090, with 0x80 in the top byte; the upper half of the second word is
    // the length, 6. The second piece has 0x81 on top, 0x41000 and length 4.
    EXPECT_TRUE(sent("0x80040FFA 0x00060000"));
    EXPECT_TRUE(sent("0x81041000 0x00040000"));
    // The first piece must not carry the last flag, or the firmware would take the read as
    // finished after 6 bytes.
    EXPECT_FALSE(sent("0x81040FFA 0x00060000"));
    EXPECT_EQ(std::vector<uint8_t>(data, data + 10),
              std::vector<uint8_t>(Adapter().Flash.begin() + 0x40000 + 4090, Adapter().Flash.begin() + 0x40000 + 4100));
}

TEST_F(HalvNvmTest, FlatRead_StopsAtTheFirstFailedPiece) {
    ASSERT_NO_FATAL_FAILURE(StartDiscovered());
    std::vector<uint8_t> data(8192);
    uint32_t length = static_cast<uint32_t>(data.size());
    // Past the end of the 4 MiB flash after 100 bytes.
    EXPECT_EQ(halv_read_flat_nvm(&Hw(), (4u << 20) - 100, &length, data.data(), false), HALV_ERR_AQ_ERROR);
    // The first piece ends at the sector boundary, which is also the end of the flash, 100 bytes
    // on. The second fails, and the length tells the caller how much of the buffer is valid.
    EXPECT_EQ(length, 100u);
    // Set again because the call before replaced it.
    length = 1;
    // 0x1000000 is the first offset that does not fit in 24 bits.
    EXPECT_EQ(halv_read_flat_nvm(&Hw(), 0x1000000, &length, data.data(), false), HALV_ERR_PARAM);  // 24 bits
}

TEST_F(HalvNvmTest, ShadowRamRead_EndsAtTheLimit) {
    ASSERT_NO_FATAL_FAILURE(StartDiscovered());
    const uint32_t reads = Commands(kNvmRead);
    uint8_t data[3] = {};
    uint32_t length = 2;
    // 8190 is the byte offset of the last word. Two bytes end exactly at 8192; three would pass it
    // by one and are refused.
    EXPECT_EQ(halv_read_flat_nvm(&Hw(), 2 * kShadowWords - 2, &length, data, true), HALV_SUCCESS);
    length = 3;
    EXPECT_EQ(halv_read_flat_nvm(&Hw(), 2 * kShadowWords - 2, &length, data, true), HALV_ERR_PARAM);
    // A refused read reports that nothing was read, and the count below shows that just the first
    // of the two was sent.
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(Commands(kNvmRead), reads + 1);
    uint16_t word = 0;
    // This function takes a word index, not a byte offset: 4096 is the first index past the end.
    EXPECT_EQ(halv_read_sr_word(&Hw(), kShadowWords, &word), HALV_ERR_PARAM);
    EXPECT_EQ(halv_read_sr_word(&Hw(), kPfa, &word), HALV_SUCCESS);
    EXPECT_EQ(word, Adapter().ShadowRam[kPfa]);
}

// ---- shadow-RAM writes ----

TEST_F(HalvNvmTest, ShadowRamWrite_WithinOneSectorOnly) {
    ASSERT_NO_FATAL_FAILURE(StartDiscovered());
    // One word more than a sector, so that the cases with a count of 2049 have a buffer of the
    // size they claim.
    std::vector<uint16_t> words(2049);
    uint16_t count = 2048;
    // Reads the upper sector so that the accepted write puts the same words back; the shadow RAM
    // can then be compared at the end.
    ASSERT_EQ(halv_read_sr_buf(&Hw(), 2048, &count, words.data()), HALV_SUCCESS);
    ASSERT_EQ(count, 2048);
    // A sector is 4,096 bytes, so 2,048 words. Offset 2047 with 2048 words covers 2047 to 4094 and
    // crosses into the second sector; offset 4095 with 2 words ends one word past the shadow RAM.
    const struct {
        uint32_t Offset;
        uint16_t Words;
        int32_t Status;
        uint32_t Sent;
    } cases[] = {
        {2048, 2048, HALV_SUCCESS, 1},    // one whole sector
        {2047, 2048, HALV_ERR_PARAM, 0},  // two sectors
        {2048, 2049, HALV_ERR_PARAM, 0},  // beyond the shadow RAM
        {0, 2049, HALV_ERR_PARAM, 0},     // more than a sector
        {4095, 2, HALV_ERR_PARAM, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Offset);
        const uint32_t updates = Commands(kNvmUpdate);
        EXPECT_EQ(__halv_write_sr_buf(&Hw(), c.Offset, c.Words, words.data()), c.Status);
        // Refused writes must leave the command count alone: the range is checked before sending.
        EXPECT_EQ(Commands(kNvmUpdate), updates + c.Sent);
    }
    EXPECT_EQ(std::vector<uint16_t>(words.begin(), words.begin() + 2048),
              std::vector<uint16_t>(Adapter().ShadowRam.begin() + 2048, Adapter().ShadowRam.end()));
}

// ---- checksums ----

TEST_F(HalvNvmTest, Checksum_SoftwareEqualsTheModels) {
    ASSERT_NO_FATAL_FAILURE(StartDiscovered());
    uint16_t checksum = 0;
    ASSERT_EQ(halv_validate_sr_checksum(&Hw(), &checksum), HALV_SUCCESS);
    // Three sources must agree: the shared code's sum, the model's own calculation and the stored
    // word 0x3F. The call after them asks the firmware as well.
    EXPECT_EQ(checksum, emu::HalvShadowChecksum(Adapter().ShadowRam));
    EXPECT_EQ(checksum, Adapter().ShadowRam[HALV_SR_SW_CHECKSUM_WORD]);
    EXPECT_EQ(halv_nvm_validate_checksum(&Hw()), HALV_SUCCESS);

    // Words inside the skipped areas and the checksum word itself do not count; the others do.
    const struct {
        uint32_t Word;
        bool Counts;
    } cases[] = {{0x3F, false}, {0x200, false}, {0x3FF, false}, {0x400, false}, {0x5FF, false},
                 {0x1FF, true}, {0x600, true},  {0x900, true},  {0xFFF, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Word);
        const uint16_t before = Adapter().ShadowRam[c.Word];
        // An addition modulo 0x10000 that is not zero, so a counted word is bound to change the
        // sum.
        const uint16_t changed = static_cast<uint16_t>(before + 0x1234);
        ASSERT_EQ(__halv_write_sr_word(&Hw(), c.Word, &changed), HALV_SUCCESS);
        uint16_t computed = 0;
        ASSERT_EQ(halv_calc_sr_checksum(&Hw(), &computed), HALV_SUCCESS);
        EXPECT_EQ(computed, emu::HalvShadowChecksum(Adapter().ShadowRam));
        EXPECT_EQ(computed != checksum, c.Counts);
        // Put back so that the next case again differs from the first checksum by one word.
        ASSERT_EQ(__halv_write_sr_word(&Hw(), c.Word, &before), HALV_SUCCESS);
    }
}

TEST_F(HalvNvmTest, Checksum_OfAnAllZeroShadowRamIsTheBase) {
    ASSERT_NO_FATAL_FAILURE(StartDiscovered());
    // Written straight into the model after discovery, since a zero control word would be refused
    // by discovery itself. With nothing to add up, the base 0xBABA is the whole result.
    Adapter().ShadowRam.assign(kShadowWords, 0);
    Adapter().ShadowRam[HALV_SR_SW_CHECKSUM_WORD] = 0x1234;  // never counted
    uint16_t checksum = 0;
    ASSERT_EQ(halv_calc_sr_checksum(&Hw(), &checksum), HALV_SUCCESS);
    EXPECT_EQ(checksum, 0xBABA);
}

TEST_F(HalvNvmTest, Checksum_UpdateMendsAChangedShadowRam) {
    ASSERT_NO_FATAL_FAILURE(StartDiscovered());
    const uint16_t value = 0x5A5A;
    // The double-underscore write leaves the stored checksum as it was, which is what makes the
    // validation below fail.
    ASSERT_EQ(__halv_write_sr_word(&Hw(), 0x900, &value), HALV_SUCCESS);
    uint16_t checksum = 0;
    // Even on a mismatch the computed value is handed back; it is compared further down with what
    // the update stores.
    EXPECT_EQ(halv_validate_sr_checksum(&Hw(), &checksum), HALV_ERR_NVM_CHECKSUM);
    EXPECT_EQ(halv_nvm_validate_checksum(&Hw()), HALV_ERR_NVM_CHECKSUM);
    ASSERT_EQ(halv_update_sr_checksum(&Hw()), HALV_SUCCESS);
    EXPECT_EQ(Adapter().ShadowRam[HALV_SR_SW_CHECKSUM_WORD], checksum);
    // The output pointer may be null when just the verdict is wanted.
    EXPECT_EQ(halv_validate_sr_checksum(&Hw(), nullptr), HALV_SUCCESS);
    EXPECT_EQ(halv_nvm_validate_checksum(&Hw()), HALV_SUCCESS);

    // The firmware's recompute follows the same rule.
    ASSERT_EQ(__halv_write_sr_word(&Hw(), 0x901, &value), HALV_SUCCESS);
    ASSERT_EQ(halv_nvm_recalculate_checksum(&Hw()), HALV_SUCCESS);
    EXPECT_EQ(halv_validate_sr_checksum(&Hw(), nullptr), HALV_SUCCESS);
}

// ---- preserved-fields area ----

TEST_F(HalvNvmTest, Pfa_FindsRecordsAndRefusesEmptyOrMissingOnes) {
    // The returned offset is that of the record's type word, and the length counts data words
    // without the two header words. The first record at 0x801 has 84, so the next begins at 0x801
    // + 2 + 84 = 0x857, which is kPfa + 87.
    const struct {
        const char* Keys;
        uint16_t Type;
        int32_t Status;
        uint16_t Offset, Length;
    } cases[] = {
        {"", 0x10F, HALV_SUCCESS, kPfa + 1, 84},
        {"tx_balancing=1", 0x14B, HALV_SUCCESS, kPfa + 87, 1},
        {"", 0x14B, HALV_ERR_DOES_NOT_EXIST, 0, 0},
        {"sr_0x800=1", 0x10F, HALV_ERR_DOES_NOT_EXIST, 0, 0},  // an area that holds no records
        {"sr_0x802=0", 0x10F, HALV_ERR_INVAL_SIZE, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(StartDiscovered(c.Keys));
        uint16_t offset = 0, length = 0;
        EXPECT_EQ(halv_get_pfa_module_tlv(&Hw(), &offset, &length, c.Type), c.Status);
        // On failure both outputs keep the zeros they were given. That includes the record of
        // length 0, which is found but reported as a bad size.
        EXPECT_EQ(offset, c.Offset);
        EXPECT_EQ(length, c.Length);
        TearDown();
        Handle = nullptr;
    }
}

TEST_F(HalvNvmTest, PbaString_FromItsRecord) {
    // A part-number record after the MAC record (0x857): "K123-4" in three words.
    const std::string pba = "sr_0x800=0x5D sr_0x857=0x16 sr_0x858=4 sr_0x85A=0x4B31 sr_0x85B=0x3233 sr_0x85C=0x2D34 ";
    // The section length at 0x859 counts itself: 4 means three words, six characters, and with the
    // terminator 7 bytes, so a buffer of 6 is too small. A length of 1 is an empty string that
    // needs one byte. Characters are packed high byte first: 0x4B31 is "K1".
    const struct {
        std::string Keys;
        uint32_t Size;
        int32_t Status;
        std::string Text;
    } cases[] = {
        {pba + "sr_0x859=4", 7, HALV_SUCCESS, "K123-4"},
        {pba + "sr_0x859=4", 6, HALV_ERR_PARAM, ""},
        {pba + "sr_0x859=1", 1, HALV_SUCCESS, ""},
        {pba + "sr_0x859=5", 64, HALV_ERR_INVAL_SIZE, ""},  // a section above its record
        {"", 64, HALV_ERR_DOES_NOT_EXIST, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(StartDiscovered(c.Keys));
        // Filled with a non-zero character so that a missing terminator would show in the text.
        std::vector<char> text(64, 'z');
        EXPECT_EQ(halv_read_pba_string(&Hw(), reinterpret_cast<uint8_t*>(text.data()), c.Size), c.Status);
        if (c.Status == HALV_SUCCESS) {
            EXPECT_EQ(std::string(text.data()), c.Text);
        }
        TearDown();
        Handle = nullptr;
    }
}

// ---- other NVM commands ----

TEST_F(HalvNvmTest, EraseModule_LengthFromTheWordAfterItsPointer) {
    ASSERT_NO_FATAL_FAILURE(StartDiscovered());
    const uint32_t reads = Commands(kNvmRead);
    ASSERT_EQ(halv_aq_erase_nvm(&Hw(), HALV_SR_1ST_OROM_BANK_PTR, nullptr), HALV_SUCCESS);
    // The one extra read fetches the module's size from the word after the pointer.
    EXPECT_EQ(Commands(kNvmRead), reads + 1);
    EXPECT_EQ(Commands(kNvmErase), 1u);
    // Bank 1 is active, so the erase must hit the second bank, one bank size further on, and leave
    // the first intact.
    EXPECT_EQ(Adapter().Flash[kOromBank + kArea + 1024], 0xFF);  // the inactive bank's "$CIV" is gone
    EXPECT_EQ(Adapter().Flash[kOromBank + 1024], '$');
}

TEST_F(HalvNvmTest, FeatureConfiguration_ReadAndWriteRecords) {
    ASSERT_NO_FATAL_FAILURE(StartDiscovered());
    uint8_t record[6] = {};
    uint16_t count = 0;
    // The record is six bytes long, with the low byte of the field's ID at byte 0 and of its value
    // at byte 4.
    ASSERT_EQ(halv_aq_read_nvm_cfg(&Hw(), 0, 0x15, record, sizeof(record), &count, nullptr), HALV_SUCCESS);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(record[0], 0x15);
    EXPECT_EQ(record[4], 2);  // disabled
    record[4] = 1;
    ASSERT_EQ(halv_aq_write_nvm_cfg(&Hw(), 0, record, sizeof(record), 1, nullptr), HALV_SUCCESS);
    EXPECT_EQ(Adapter().FeatureFields[0x15], 1);
    uint16_t untouched = 0xAAAA;
    // The model has no field 0x77. The count is set on success alone, so a caller can't take it
    // for a result after a failure.
    EXPECT_EQ(halv_aq_read_nvm_cfg(&Hw(), 0, 0x77, record, sizeof(record), &untouched, nullptr), HALV_ERR_AQ_ERROR);
    EXPECT_EQ(untouched, 0xAAAA);
}

TEST_F(HalvNvmTest, MinimumSecurityRevisions_RefusalsAndFailedRead) {
    ASSERT_NO_FATAL_FAILURE(StartDiscovered());
    // Counts commands of every kind: a request with nothing valid in it must be refused before
    // anything is sent, the resource request included.
    const uint32_t commands = Adapter().Commands;
    // Both revisions are filled in but the valid mask is 0, so there is nothing to write.
    const halv_minsrev_info none{5, 6, 0};
    EXPECT_EQ(halv_update_nvm_minsrevs(&Hw(), &none), HALV_ERR_PARAM);
    EXPECT_EQ(Adapter().Commands, commands);
    // The model keeps no module 0x0130: the read fails and nothing is marked valid.
    halv_minsrev_info found{};
    EXPECT_EQ(halv_get_nvm_minsrevs(&Hw(), &found), HALV_ERR_AQ_ERROR);
    EXPECT_EQ(found.valid, 0);
}

// ---- NVM-access register requests ----

TEST_F(HalvNvmTest, NvmAccess_RegisterChecks) {
    ASSERT_NO_FATAL_FAILURE(StartDiscovered());
    // The upper half of the config word carries the device ID and must match the adapter's; 0x1001
    // there is refused in the table.
    const uint32_t device = uint32_t{kDeviceId} << 16;
    // Reading and writing have separate limits: 0x82044 can be read but not written. It is also
    // the last register of its range, since 0x82048 is out. Register requests take exactly 4 bytes
    // and config 0x100, with no other bits; the feature request 0xF0E needs room for 16 bytes, so
    // 15 is too small.
    const struct {
        uint32_t Command, Config, Offset, Size;
        int32_t Status;
    } cases[] = {
        {HALV_NVM_CMD_READ, device | 0x100, 0x82044, 4, HALV_SUCCESS},
        {HALV_NVM_CMD_WRITE, device | 0x100, 0x82044, 4, HALV_ERR_OUT_OF_RANGE},
        {HALV_NVM_CMD_WRITE, device | 0x100, 0xB8188, 4, HALV_ERR_OUT_OF_RANGE},
        {HALV_NVM_CMD_READ, device | 0x100, 0xB6100, 4, HALV_SUCCESS},
        {HALV_NVM_CMD_READ, device | 0x100, 0x81FFC, 4, HALV_SUCCESS},
        {HALV_NVM_CMD_READ, device | 0x100, 0x82048, 4, HALV_ERR_OUT_OF_RANGE},
        {HALV_NVM_CMD_READ, device | 0x100, 0x91000, 4, HALV_ERR_OUT_OF_RANGE},
        {HALV_NVM_CMD_READ, device | 0x100, 0xB6100, 2, HALV_ERR_PARAM},
        {HALV_NVM_CMD_READ, device | 0x200, 0xB6100, 4, HALV_ERR_PARAM},
        {HALV_NVM_CMD_READ, device | 0x1100, 0xB6100, 4, HALV_ERR_PARAM},
        {HALV_NVM_CMD_READ, 0x10010000 | 0x100, 0xB6100, 4, HALV_ERR_PARAM},  // another device
        {HALV_NVM_CMD_READ, device | 0xF0E, 0, 15, HALV_ERR_NO_MEMORY},
        {13, device | 0x100, 0xB6100, 4, HALV_ERR_PARAM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Offset);
        const halv_nvm_access_cmd cmd{c.Command, c.Config, c.Offset, c.Size};
        // Sized for the largest accepted request, the 16 bytes of the feature answer.
        uint8_t data[16] = {};
        EXPECT_EQ(halv_handle_nvm_access(&Hw(), &cmd, data), c.Status);
    }

    const halv_nvm_access_cmd read{HALV_NVM_CMD_READ, device | 0x100, 0xB6108, 4};
    uint8_t data[16] = {};
    ASSERT_EQ(halv_handle_nvm_access(&Hw(), &read, data), HALV_SUCCESS);
    EXPECT_EQ(data[0], 0x40);  // not blank
    const halv_nvm_access_cmd features{HALV_NVM_CMD_READ, device | 0xF0E, 0, 16};
    ASSERT_EQ(halv_handle_nvm_access(&Hw(), &features, data), HALV_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(data, data + 6), (std::vector<uint8_t>{0x00, 0x05, 0x10, 0x00, 0x02, 0x00}));
    const halv_nvm_access_cmd write{HALV_NVM_CMD_WRITE, device | 0x100, 0x81010, 4};
    const uint8_t value[4] = {0x78, 0x56, 0x34, 0x12};
    // The same buffer carries data in both directions: for a write it holds the value to store.
    std::copy(value, value + 4, data);
    ASSERT_EQ(halv_handle_nvm_access(&Hw(), &write, data), HALV_SUCCESS);
    // The bytes 78 56 34 12 are taken low byte first. Peek looks at the model's register directly,
    // so the check does not rely on the read path.
    EXPECT_EQ(Model().Peek(0x81010), 0x12345678u);
}

}  // namespace

}  // namespace halvnvm_test
