// The newest 10G generation's (Ruvik) NVM through module 3 on the emulated adapter, opened with EEPROM
// and flash access (the tools set): shadow-RAM reads inside the NVM access bracket, flash ownership,
// the checksum update and its commit, write-activate values and answers, the valid bank, the version
// text, the ETrack id and the factory-settings save.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_i.h"
#include "../adapters/module3/dravo_i_ruvik_nvm.h"
#include "../adapters/module3/dravo_ruvik_nvm.h"
#include "../adapters/module3/dravo_ruvik_spi.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravoruvik.h"
#include "devices/halv/halvstate.h"
#include "kop.h"
#include "support/dravomodule.h"

namespace dravo_ruvik_eeprom_test {

namespace {

constexpr uint16_t kRuvikDevice = 0x30A0;
// Both flags are given to every open here, and again to _KopDravoInitAdapterFunctions() when the
// slots test refills the function table.
constexpr uint32_t kTools = KOP_INIT_EEPROM | KOP_INIT_FLASH;
// Opcodes are 16 bits wide and widened for the trail, so this value cannot be mistaken for one.
constexpr uint32_t kFreed = 0xFFFFFFFF;  // a claim free in Trail()
// The version words print as their top digit, a dot and their low byte: 0x1047 is "1.47" and
// 0x1005 is "1.05".
constexpr uint32_t kNvmVersion = 0x1047, kMapVersion = 0x1005, kEtrack = 0x80012345;  // the image's defaults
// Passed as the debug mask by the tests that check printed lines.
constexpr uint32_t kFlashLog = KOP_DEBUG_EEPROM | KOP_DEBUG_FLASH;

// Opens the module with the tools set and records what is sent through it. A test calls
// OpenRuvik() first, since the helpers work on the opened module and its model, and usually ends
// with ExpectNothingHeld(). Tests that go through several key sets call CloseModule() before the
// next open, because keys are given at the open.
class RuvikEepromTest : public DravoModuleTest {
protected:
    // The keys are already in force during the open, so a fault meant for the test itself may have
    // to skip the commands the open sends. The caller has to check the returned status.
    uint32_t OpenRuvik(const std::string& keys = "", uint32_t debug_mask = 0) {
        const uint32_t status = OpenModule({.Device = kRuvikDevice, .Keys = keys, .InitFlags = kTools,
                                            .DebugMask = debug_mask});
        // The open sends tools commands of its own, such as the flash-size probes; they are
        // dropped so that Trail() and Sent() show only what the test caused.
        if (status == KOP_SUCCESS) Ruvik().ToolsTrail.clear();
        return status;
    }
    emu::EmuDravoRuvik& Ruvik() { return *Model().Ruvik; }
    emu::EmuHalvAdapter& Firmware() { return Ruvik().Adapter(); }
    // The firmware's own count. OpenRuvik() does not reset it, so unlike Sent() it can include
    // commands from the open.
    uint32_t Commands(uint16_t opcode) { return Firmware().CommandCounts[opcode]; }
    // The tools set's opcodes since the open, kFreed where the claim word was freed.
    std::vector<uint32_t> Trail() {
        std::vector<uint32_t> trail;
        // A freed claim is a step without a command. Putting kFreed in its place lets one
        // comparison check both the commands and the moment the claim was given back.
        for (const auto& step : Ruvik().ToolsTrail) trail.push_back(step.ClaimFreed ? kFreed : step.Command.Opcode);
        return trail;
    }
    // The tools commands of one opcode since the open.
    std::vector<emu::EmuHalvDescriptor> Sent(uint16_t opcode) {
        std::vector<emu::EmuHalvDescriptor> sent;
        for (const auto& step : Ruvik().ToolsTrail) {
            // Steps that only free the claim are left out, and the commands stay in the order they
            // were sent.
            if (!step.ClaimFreed && step.Command.Opcode == opcode) sent.push_back(step.Command);
        }
        return sent;
    }
    // Nothing held for this program: claim word free, no nesting, no ownership, NVM resource free.
    void ExpectNothingHeld() {
        // The claim word itself, read straight from the model so that the module's own bookkeeping
        // is not trusted for it.
        EXPECT_EQ(Model().ReadDword(0x82000), kFreed);
        // A count, because claims can be nested: a bracket that was opened and not closed would
        // leave it above zero.
        EXPECT_EQ(State()->tools_aci_nesting, 0);
        EXPECT_FALSE(State()->flash_ownership_taken);
        // Ownership is recorded in the module state, in the handle and in the firmware. All of
        // them are checked, since an error path could reset one and forget another.
        EXPECT_EQ(Handle->FlashInformation.ReadOwnershipHeld, 0);
        EXPECT_EQ(Handle->FlashInformation.WriteOwnershipHeld, 0);
        EXPECT_EQ(Firmware().Resources[1].Owner, emu::EmuHalvResource::kFree);
    }
    static size_t Count(const std::string& text, const std::string& what) {
        size_t count = 0;
        // The search goes on one character after each hit, so overlapping matches would be counted
        // too.
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
        return count;
    }
};

constexpr uint16_t kSetPfContext = 0x0004, kRequestResource = 0x0008, kReleaseResource = 0x0009;
constexpr uint16_t kNvmRead = 0x0701, kNvmUpdate = 0x0703, kChecksum = 0x0706, kWriteActivate = 0x0707;

// ---- word reads: the bracket ----

TEST_F(RuvikEepromTest, ReadEeprom16_ResourceReadAndReleaseInsideOneClaim) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    uint16_t value = 0;
    ASSERT_EQ(KopReadEeprom16(Handle, KOP_RUVIK_SR_NVM_VERSION, &value), KOP_SUCCESS);
    EXPECT_EQ(value, kNvmVersion);
    // The claim is taken once (with the PF context), the NVM resource is given back before the claim.
    EXPECT_EQ(Trail(), (std::vector<uint32_t>{kSetPfContext, kRequestResource, kNvmRead, kReleaseResource, kFreed}));
    const emu::EmuHalvDescriptor read = Sent(kNvmRead).at(0);
    // The caller counts 16-bit words and the command counts bytes: word 0x18 is read at byte 0x30.
    EXPECT_EQ(read.Word(16), 2 * KOP_RUVIK_SR_NVM_VERSION);  // byte offset
    EXPECT_EQ(read.Word(22), 2);                             // length
    EXPECT_EQ(read.Byte(19), DRAVO_ACI_NVM_LAST_CMD);        // the shadow RAM, last command
    ExpectNothingHeld();
}

// The fault is return code 12, given three times after the first twelve reads. The retries have to
// stay inside a single claim and a single ownership of the NVM.
TEST_F(RuvikEepromTest, ReadEeprom16_BusyFirmwareRetried) {
    // The open's twelve flash-size probes read through the same command and pass.
    ASSERT_EQ(OpenRuvik("fault_0x0701=12:3@12"), KOP_SUCCESS);
    uint16_t value = 0;
    ASSERT_EQ(KopReadEeprom16(Handle, KOP_RUVIK_SR_MAP_VERSION, &value), KOP_SUCCESS);
    EXPECT_EQ(value, kMapVersion);
    // Three busy answers and the read that succeeds.
    EXPECT_EQ(Sent(kNvmRead).size(), 4u);
    // One request for four reads: the resource is kept between the tries.
    EXPECT_EQ(Sent(kRequestResource).size(), 1u);
    ExpectNothingHeld();
}

// Here the busy answer does not end, so the module has to run out of tries, report the failure and
// still give back the resource and the claim.
TEST_F(RuvikEepromTest, ReadEeprom16_FirmwareBusyForEver_51TriesThenFails) {
    ASSERT_EQ(OpenRuvik("fault_0x0701=12", kFlashLog), KOP_SUCCESS);
    uint16_t value = 0;
    EXPECT_EQ(KopReadEeprom16(Handle, KOP_RUVIK_SR_NVM_VERSION, &value), KOP_FAILED_READ_EEPROM_EEPROM_IMAGE);
    const std::string log = DebugLog();
    // 51 tries have 50 gaps between them, and the line is printed only when another try follows.
    EXPECT_EQ(Count(log, "Device is busy let's try another again"), 50u);
    // The countdown runs from 49 to 0, which makes the 50 lines; its two ends are checked here.
    EXPECT_EQ(Count(log, "(49 trials left)"), 1u);
    EXPECT_EQ(Count(log, "(0 trials left)"), 1u);
    EXPECT_EQ(Count(log, "ERROR: Failed to read the Shadow RAM word 0x18"), 1u);
    // The shared code's own busy retries come on top of the module's 51 tries.
    EXPECT_EQ(Sent(kNvmRead).size() % 51, 0u);
    ExpectNothingHeld();
}

// Return code 5 is not the busy code 12, so the first failure is final. The caller sees the same
// status as after 51 busy tries.
TEST_F(RuvikEepromTest, ReadEeprom16_OtherFailureNotRetried) {
    ASSERT_EQ(OpenRuvik("fault_0x0701=5"), KOP_SUCCESS);
    uint16_t value = 0;
    EXPECT_EQ(KopReadEeprom16(Handle, KOP_RUVIK_SR_NVM_VERSION, &value), KOP_FAILED_READ_EEPROM_EEPROM_IMAGE);
    EXPECT_EQ(Sent(kNvmRead).size(), 1u);
    ExpectNothingHeld();
}

TEST_F(RuvikEepromTest, ReadEeprom16_BeyondTheShadowRam_RefusedWithoutCommand) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    uint32_t size = 0;
    ASSERT_EQ(KopGetEepromSize(Handle, &size), KOP_SUCCESS);
    ASSERT_GT(size, 0u);
    uint16_t value = 0;
    // The size is counted in words, so it is itself the first address out of range, and size - 1
    // is the last good one.
    EXPECT_EQ(KopReadEeprom16(Handle, size, &value), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopReadEeprom16(Handle, size - 1, &value), KOP_SUCCESS);
    // The one read belongs to the good address; the refused call sent none.
    EXPECT_EQ(Sent(kNvmRead).size(), 1u);
}

TEST_F(RuvikEepromTest, ReadEeprom16_BlankNvm_NoResourceCommand) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    Model().Regs().Poke(DRAVO_GLNVM_FLA, 0);  // bit 6 clear: the NVM is blank, nothing to lock
    uint16_t value = 0;
    ASSERT_EQ(KopReadEeprom16(Handle, KOP_RUVIK_SR_NVM_VERSION, &value), KOP_SUCCESS);
    // The claim is still taken and freed around the read; only the request and release of the NVM
    // resource drop out.
    EXPECT_EQ(Trail(), (std::vector<uint32_t>{kSetPfContext, kNvmRead, kFreed}));
    ExpectNothingHeld();
}

TEST_F(RuvikEepromTest, ResourceRefused_NotPermitted_ResourceBusy) {
    ASSERT_EQ(OpenRuvik("resource_refuse=refused"), KOP_SUCCESS);  // return code 1
    uint16_t value = 0;
    // The read needs ownership first, so the refusal comes back as its status and no read command
    // is sent.
    EXPECT_EQ(KopReadEeprom16(Handle, KOP_RUVIK_SR_NVM_VERSION, &value), KOP_RESOURCE_BUSY);
    EXPECT_EQ(KopAcquireFlashOwnership(Handle, 0), KOP_RESOURCE_BUSY);
    EXPECT_TRUE(Sent(kNvmRead).empty());
    ExpectNothingHeld();
}

TEST_F(RuvikEepromTest, ResourceRequestFailed_AdminQueueCommandFailed) {
    // The failed answer keeps the time asked for: the shared code keeps asking until it runs out.
    ASSERT_EQ(OpenRuvik("fault_0x0008=5"), KOP_SUCCESS);
    // A failed request command is told apart from a refused one, which gives KOP_RESOURCE_BUSY.
    EXPECT_EQ(KopAcquireFlashOwnership(Handle, 1), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    ExpectNothingHeld();
}

// ---- flash ownership ----

TEST_F(RuvikEepromTest, Ownership_TakenOnceGivenBackOnce) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    // The module's functions are called directly here, not through the public entry points.
    ASSERT_EQ(_KopRuvikAcquireFlashOwnership(Handle, 1), KOP_SUCCESS);
    EXPECT_TRUE(State()->flash_ownership_taken);
    EXPECT_NE(Firmware().Resources[1].Owner, emu::EmuHalvResource::kFree);
    EXPECT_EQ(_KopRuvikAcquireFlashOwnership(Handle, 1), KOP_SUCCESS);  // held: no command
    // A read inside the caller's ownership neither takes nor gives it back.
    uint16_t value = 0;
    ASSERT_EQ(KopReadEeprom16(Handle, KOP_RUVIK_SR_NVM_VERSION, &value), KOP_SUCCESS);
    // If the read's bracket did not notice the ownership already held, it would release it at its
    // end and the caller would go on without the lock.
    EXPECT_TRUE(State()->flash_ownership_taken);
    // Ownership is a flag and not a count, so this single release undoes both acquires above.
    ASSERT_EQ(_KopRuvikReleaseFlashOwnership(Handle), KOP_SUCCESS);
    EXPECT_EQ(_KopRuvikReleaseFlashOwnership(Handle), KOP_SUCCESS);  // not held: no command
    // Two acquires, a read and two releases come down to one request and one release command.
    EXPECT_EQ(Sent(kRequestResource).size(), 1u);
    EXPECT_EQ(Sent(kReleaseResource).size(), 1u);
    ExpectNothingHeld();
}

TEST_F(RuvikEepromTest, Ownership_BlankFlashMode_NothingSent) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    // Set by hand in the module state. In this mode both functions report success without doing
    // anything, so the caller needs no special case.
    State()->blank_flash_mode = true;
    EXPECT_EQ(_KopRuvikAcquireFlashOwnership(Handle, 1), KOP_SUCCESS);
    EXPECT_FALSE(State()->flash_ownership_taken);
    // Forced, because the acquire left it false; the release then has something it could wrongly
    // clear.
    State()->flash_ownership_taken = true;
    EXPECT_EQ(_KopRuvikReleaseFlashOwnership(Handle), KOP_SUCCESS);
    EXPECT_TRUE(State()->flash_ownership_taken);
    // Put back by hand before the module closes, since the release in this mode left it set.
    State()->flash_ownership_taken = false;
    State()->blank_flash_mode = false;
    EXPECT_TRUE(Trail().empty());
}

TEST_F(RuvikEepromTest, Ownership_BadHandle) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    // A module is open, so the error comes from the null handle alone.
    EXPECT_EQ(_KopRuvikAcquireFlashOwnership(nullptr, 0), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_EQ(_KopRuvikReleaseFlashOwnership(nullptr), KOP_ADAPTER_HANDLE_INVALID);
}

TEST_F(RuvikEepromTest, AciErrorNames) {
    // 29 is the last named code. 30 and -1 step over the two ends of the table and have to give
    // the fallback text instead of reading outside it.
    const struct {
        int32_t Code;
        const char* Name;
    } cases[] = {{0, "Success"},
                 {1, "Operation not permitted"},
                 {12, "Device or resource busy"},
                 {17, "Function not implemented"},
                 {29, "BMC Update in progress"},
                 {30, "Unknown DRAVO ACI error"},
                 {-1, "Unknown DRAVO ACI error"}};
    for (const auto& c : cases) EXPECT_STREQ(_KopDravoAciErrorName(c.Code), c.Name) << c.Code;
}

// ---- flash reads and the valid bank ----

TEST_F(RuvikEepromTest, ReadFlash_ThroughTheFirmwareOnTheFlatFlash) {
    // With bank 1 valid, the shadow RAM's image starts at flash byte 0x10000, so word w of it lies
    // at 0x10000 + 2 * w.
    ASSERT_EQ(OpenRuvik("valid_bank=1"), KOP_SUCCESS);
    uint16_t word = 0;
    ASSERT_EQ(KopReadFlash16(Handle, 0x10000 + 2 * KOP_RUVIK_SR_ETRACK_LOW, &word), KOP_SUCCESS);
    EXPECT_EQ(word, kEtrack & 0xFFFF);
    uint32_t dword = 0;
    // The low word comes first in the flash and the high word follows it: 0x2345 and 0x8001 read
    // together as 0x80012345.
    ASSERT_EQ(KopReadFlash32(Handle, 0x10000 + 2 * KOP_RUVIK_SR_ETRACK_LOW, &dword), KOP_SUCCESS);
    EXPECT_EQ(dword, kEtrack);
    uint8_t byte = 0;
    // The second byte of the high word 0x8001 is its upper half, 0x80.
    ASSERT_EQ(KopReadFlash8(Handle, 0x10000 + 2 * KOP_RUVIK_SR_ETRACK_HIGH + 1, &byte), KOP_SUCCESS);
    EXPECT_EQ(byte, kEtrack >> 24);
    const emu::EmuHalvDescriptor read = Sent(kNvmRead).at(0);
    // The same command serves both memories; the flash-only flag is what sends this read to the
    // flash instead of the shadow RAM.
    EXPECT_EQ(read.Byte(19), DRAVO_ACI_NVM_LAST_CMD | DRAVO_ACI_NVM_FLASH_ONLY);
    EXPECT_EQ(read.Byte(18), 0x01);  // offset bits 23:16
    ExpectNothingHeld();
}

TEST_F(RuvikEepromTest, ReadFlash_FailedCommand) {
    ASSERT_EQ(OpenRuvik("fault_0x0701=5"), KOP_SUCCESS);
    uint16_t word = 0;
    // The fault that gives the EEPROM image error on a shadow-RAM read gives a flash status here,
    // so callers can tell the two paths apart.
    EXPECT_EQ(KopReadFlash16(Handle, 0, &word), KOP_FLASH_READ_FAILED);
    ExpectNothingHeld();
}

// Exactly one bank has to be marked valid. With both or none marked there is no way to choose, and
// the look-up fails instead of falling back to bank 0.
TEST_F(RuvikEepromTest, ValidBank_ByMarks) {
    const struct {
        const char* Keys;
        uint32_t Status;
        uint32_t Offset;
        const char* Line;
    } cases[] = {{"valid_bank=0", KOP_SUCCESS, 0, nullptr},
                 {"valid_bank=1", KOP_SUCCESS, 0x10000, nullptr},
                 {"valid_bank=both", KOP_FLASH_INDEX_BAD_OUT_RANGE, 0, "ERROR: both banks marked valid"},
                 {"valid_bank=none", KOP_FLASH_INDEX_BAD_OUT_RANGE, 0, "ERROR: both banks marked not valid"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_EQ(OpenRuvik(c.Keys, kFlashLog), KOP_SUCCESS);
        // A marker that is neither bank's offset: without it, the expected 0 of bank 0 could not
        // be told from an output left unwritten.
        uint32_t offset = 0xDEAD;
        EXPECT_EQ(_KopRuvikGetShadowRamValidBankOffset(Handle, &offset), c.Status);
        if (c.Status == KOP_SUCCESS) {
            EXPECT_EQ(offset, c.Offset);
        } else {
            // Line is null in the rows that succeed, so it may be used only on this branch.
            EXPECT_EQ(Count(DebugLog(), c.Line), 1u);
        }
        CloseModule();
    }
}

TEST_F(RuvikEepromTest, ValidBank_NullOutput) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    EXPECT_EQ(_KopRuvikGetShadowRamValidBankOffset(Handle, nullptr), KOP_INVALID_PARAMETER);
}

// ---- buffer reads and shadow-RAM writes ----

TEST_F(RuvikEepromTest, ReadEepromBuffer16_SplitAtSectors) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    uint32_t size = 0;
    ASSERT_EQ(KopGetEepromSize(Handle, &size), KOP_SUCCESS);
    // 4096 words are 8192 bytes, two sectors of 4096 bytes each. The lengths below rest on this
    // size.
    ASSERT_EQ(size, 4096u);
    // 8,000 bytes at byte 100 of the 8 KB shadow RAM: 3,996 bytes up to the sector's end, then 4,004,
    // the last flagged; all inside one claim and one ownership.
    std::vector<uint16_t> words(4000, 0);
    ASSERT_EQ(KopReadEepromBuffer16(Handle, 50, 4000, words.data()), KOP_SUCCESS);
    EXPECT_EQ(Trail(), (std::vector<uint32_t>{kSetPfContext, kRequestResource, kNvmRead, kNvmRead, kReleaseResource,
                                              kFreed}));
    const std::vector<emu::EmuHalvDescriptor> reads = Sent(kNvmRead);
    // Has to stop the test when it fails, as the loop indexes two-entry arrays by the number of
    // reads.
    ASSERT_EQ(reads.size(), 2u);
    const uint16_t lengths[] = {3996, 4004};
    const uint16_t offsets[] = {100, 4096};
    for (size_t i = 0; i < reads.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reads[i].Word(22), lengths[i]);
        EXPECT_EQ(reads[i].Word(16), offsets[i]);
        // Only the final piece carries the last-command flag; the first one tells the firmware
        // that more follows.
        EXPECT_EQ(reads[i].Byte(19), i == 1 ? DRAVO_ACI_NVM_LAST_CMD : 0);
    }
    // Compared with the model's own shadow RAM from word 50 on, so a piece copied to the wrong
    // place is found. The assert stops at the first difference instead of printing thousands.
    for (size_t i = 0; i < words.size(); ++i) ASSERT_EQ(words[i], Firmware().ShadowRam.at(50 + i)) << i;
    ExpectNothingHeld();
}

TEST_F(RuvikEepromTest, ReadEepromBuffer16_RangeChecks) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    uint32_t size = 0;
    ASSERT_EQ(KopGetEepromSize(Handle, &size), KOP_SUCCESS);
    uint16_t words[4] = {};
    // The first row ends exactly at the last word and the second goes one past it. In the last row
    // 1 + 0xFFFFFFFF wraps to 0 in 32 bits, so a check that simply added the two would let it
    // through.
    const struct {
        uint32_t First;
        uint32_t Count;
        uint32_t Status;
    } cases[] = {{size - 4, 4, KOP_SUCCESS},
                 {size - 3, 4, KOP_INVALID_PARAMETER},
                 {size, 1, KOP_INVALID_PARAMETER},
                 {1, 0xFFFFFFFF, KOP_INVALID_PARAMETER}};
    for (const auto& c : cases) {
        EXPECT_EQ(_KopRuvikReadShadowRamBuffer16(Handle, c.First, c.Count, words), c.Status) << c.First;
    }
    // Only the row in range reached the firmware.
    EXPECT_EQ(Sent(kNvmRead).size(), 1u);
}

TEST_F(RuvikEepromTest, ShadowRamWrites_RefusedAcrossA2048WordSector) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    uint32_t size = 0;
    ASSERT_EQ(KopGetEepromSize(Handle, &size), KOP_SUCCESS);
    std::vector<uint16_t> words(2048, 0x1234);
    dravo_hw* hw = &State()->hw;
    // Words 2047 and 2048 lie on two sides of a sector border. The next call has a length of
    // exactly one sector but starts at word 1, so it crosses the border as well.
    EXPECT_EQ(dravo_write_sr_buf_aci(hw, 2047, 2, words.data()), DRAVO_ERR_PARAM);
    EXPECT_EQ(dravo_write_sr_buf_aci(hw, 1, 2048, words.data()), DRAVO_ERR_PARAM);
    EXPECT_TRUE(Sent(kNvmUpdate).empty());
    // The shared code's write is called directly, so the test itself has to take the ownership
    // around it.
    ASSERT_EQ(_KopRuvikAcquireFlashOwnership(Handle, 1), KOP_SUCCESS);
    // Words 2046 and 2047 end right at the border and are accepted.
    EXPECT_EQ(dravo_write_sr_buf_aci(hw, 2046, 2, words.data()), DRAVO_SUCCESS);
    ASSERT_EQ(_KopRuvikReleaseFlashOwnership(Handle), KOP_SUCCESS);
    EXPECT_EQ(Sent(kNvmUpdate).size(), 1u);
}

// ---- checksum, commit and write-activate ----

TEST_F(RuvikEepromTest, UpdateEepromChecksum_RecalculatesAndCommits) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    // A word changed in the shadow RAM leaves the checksum wrong until the update.
    Firmware().ShadowRam.at(0x100) ^= 0x5A5A;
    // Shows that the changed word really breaks the checksum; without this the success checked
    // after the update would prove nothing.
    ASSERT_NE(dravo_nvm_validate_checksum(&State()->hw), DRAVO_SUCCESS);
    // Drops whatever the validation above recorded, so that the trail holds the update alone.
    Ruvik().ToolsTrail.clear();
    ASSERT_EQ(KopUpdateEepromChecksum(Handle), KOP_SUCCESS);
    EXPECT_EQ(Trail(), (std::vector<uint32_t>{kSetPfContext, kRequestResource, kChecksum, kWriteActivate,
                                              kReleaseResource, kFreed}));
    const emu::EmuHalvDescriptor commit = Sent(kWriteActivate).at(0);
    // The value's upper byte travels in byte 18 and its lower byte in byte 19.
    EXPECT_EQ(commit.Byte(18), 0x01);  // value 0x0100
    EXPECT_EQ(commit.Byte(19), 0x00);
    EXPECT_EQ(dravo_nvm_validate_checksum(&State()->hw), DRAVO_SUCCESS);
    // The commit reached the flash: the valid bank holds the shadow RAM's changed word and checksum.
    uint16_t flash = 0;
    // Word 0x100 is byte 0x200. No bank offset is added, so the bank at the start of the flash is
    // the one expected to hold the commit.
    ASSERT_EQ(KopReadFlash16(Handle, 2 * 0x100, &flash), KOP_SUCCESS);
    EXPECT_EQ(flash, Firmware().ShadowRam.at(0x100));
    // Word 0x3F holds the checksum. It was recalculated in the shadow RAM, so the flash copy
    // matches only if the commit came after the recalculation.
    ASSERT_EQ(KopReadFlash16(Handle, 2 * 0x3F, &flash), KOP_SUCCESS);
    EXPECT_EQ(flash, Firmware().ShadowRam.at(0x3F));
    ExpectNothingHeld();
}

TEST_F(RuvikEepromTest, UpdateEepromChecksum_Failures) {
    // A failed recalculation ends the update with an error, while a refused commit still ends in
    // success by another way.
    const struct {
        const char* Keys;
        uint32_t Status;
    } cases[] = {{"fault_0x0706=5", KOP_ADMIN_QUEUE_COMMAND_FAILED},
                 // The firmware refuses the commit: the fall-back rewrites a word of the address record.
                 {"fault_0x0707=5", KOP_SUCCESS}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_EQ(OpenRuvik(c.Keys, kFlashLog), KOP_SUCCESS);
        EXPECT_EQ(KopUpdateEepromChecksum(Handle), c.Status);
        // Checked on both paths, as the failure leaves the bracket early and the fall-back sends
        // more commands inside it.
        ExpectNothingHeld();
        CloseModule();
    }
}

TEST_F(RuvikEepromTest, WriteActivate_Values) {
    const struct {
        uint32_t Flags;
        // Not a plain OR of the flags: 0x1000 gives 0x000E, adding 0x80 gives 0x000A, and adding
        // 0x200 as well gives 0x0008. No flags at all give 0x0100.
        uint16_t Value;
        // Set in the rows that have 0x80 without 0x200.
        bool EmprRequested;
    } cases[] = {{0, 0x0100, false},
                 {0x1000, 0x000E, false},
                 {0x1000 | 0x80, 0x000A, true},
                 {0x1000 | 0x80 | 0x200, 0x0008, false},
                 {0x400, 0x0004, false},
                 {0x80 | 0x400, 0x0002, true},
                 {0x2000 | 0x4000, 0x0036, false},
                 {0x10000, 0x0046, false}};
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Flags);
        // One open serves all rows, so the trail is emptied to leave a single command for each.
        Ruvik().ToolsTrail.clear();
        ASSERT_EQ(KopWriteActivate(Handle, c.Flags), KOP_SUCCESS);
        const std::vector<emu::EmuHalvDescriptor> sent = Sent(kWriteActivate);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].Byte(18) << 8 | sent[0].Byte(19), c.Value);
        // The row after a true one expects false again, so every call has to set this anew and not
        // only switch it on.
        EXPECT_EQ(State()->empr_requested, c.EmprRequested);
        ExpectNothingHeld();
    }
}

TEST_F(RuvikEepromTest, WriteActivate_SkipFlag_NoCommand) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    // 0x8000 wins over the other flag: 0x1000 alone would send 0x000E. The call reports success
    // without even taking the claim.
    EXPECT_EQ(KopWriteActivate(Handle, 0x8000 | 0x1000), KOP_SUCCESS);
    EXPECT_TRUE(Trail().empty());
}

TEST_F(RuvikEepromTest, WriteActivate_Refused_ByReturnCodeAndFlags) {
    // Return codes 17 and 3 mean different things to different callers: without flags they give
    // KOP_NOT_IMPLEMENTED, with 0x1000 they count as success. Code 5 is a failure either way.
    const struct {
        const char* Keys;
        uint32_t Flags;
        uint32_t Status;
    } cases[] = {{"fault_0x0707=17", 0, KOP_NOT_IMPLEMENTED},
                 {"fault_0x0707=17", 0x1000, KOP_SUCCESS},
                 {"fault_0x0707=3", 0, KOP_NOT_IMPLEMENTED},
                 {"fault_0x0707=3", 0x1000, KOP_SUCCESS},
                 {"fault_0x0707=5", 0, KOP_ADMIN_QUEUE_COMMAND_FAILED},
                 {"fault_0x0707=5", 0x1000, KOP_ADMIN_QUEUE_COMMAND_FAILED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Keys) + " flags " + std::to_string(c.Flags));
        ASSERT_EQ(OpenRuvik(c.Keys), KOP_SUCCESS);
        EXPECT_EQ(KopWriteActivate(Handle, c.Flags), c.Status);
        // One command in every row: a refusal is not retried, whatever status it turns into.
        EXPECT_EQ(Sent(kWriteActivate).size(), 1u);
        ExpectNothingHeld();
        CloseModule();
    }
}

// ---- version, ETrack, factory settings, erase ----

TEST_F(RuvikEepromTest, EepromVersionAndETrack) {
    // The second row shows that the digits are hexadecimal: 0xA0FF prints as "A.FF" and 0x2003 as
    // "2.03". The digit after the top one is 0 in all these words and does not appear in the text.
    const struct {
        const char* Keys;
        const char* Text;
        uint32_t Etrack;
    } cases[] = {{"", "1.47 MAP1.05", kEtrack},
                 {"nvm_version=0xA0FF map_version=0x2003 etrack=0x12345678", "A.FF MAP2.03", 0x12345678},
                 // In recovery both come from the valid bank in the flash (bank 0 erased here).
                 {"recovery=1 valid_bank=1", "1.47 MAP1.05", kEtrack}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_EQ(OpenRuvik(c.Keys), KOP_SUCCESS);
        char text[64] = {};
        ASSERT_EQ(KopGetEepromVersion(Handle, text), KOP_SUCCESS);
        EXPECT_STREQ(text, c.Text);
        uint32_t etrack = 0;
        ASSERT_EQ(KopReadETrackId(Handle, &etrack), KOP_SUCCESS);
        EXPECT_EQ(etrack, c.Etrack);
        // Also holds in the recovery row, where the values are read by a different path.
        ExpectNothingHeld();
        CloseModule();
    }
}

TEST_F(RuvikEepromTest, EepromVersion_InRecoveryWithBothBanksValid_Fails) {
    ASSERT_EQ(OpenRuvik("recovery=1 valid_bank=both"), KOP_SUCCESS);
    char text[64] = {};
    // In recovery the words have to come from the valid bank, so the failed choice between the
    // banks is handed on as the status of both calls.
    EXPECT_EQ(KopGetEepromVersion(Handle, text), KOP_FLASH_INDEX_BAD_OUT_RANGE);
    uint32_t etrack = 0;
    EXPECT_EQ(KopReadETrackId(Handle, &etrack), KOP_FLASH_INDEX_BAD_OUT_RANGE);
    ExpectNothingHeld();
}

TEST_F(RuvikEepromTest, SaveFactorySettings) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    ASSERT_EQ(KopSaveFactorySettings(Handle), KOP_SUCCESS);
    // The save, 0x0708, runs inside the same bracket as a word read: claim, resource, command,
    // resource back, claim back.
    EXPECT_EQ(Trail(), (std::vector<uint32_t>{kSetPfContext, kRequestResource, 0x0708, kReleaseResource, kFreed}));
    ExpectNothingHeld();
}

TEST_F(RuvikEepromTest, SaveFactorySettings_CallersOwnershipStays) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    ASSERT_EQ(KopAcquireFlashOwnership(Handle, 1), KOP_SUCCESS);
    ASSERT_EQ(KopSaveFactorySettings(Handle), KOP_SUCCESS);
    // The save found the ownership already held and must leave it to the caller.
    EXPECT_TRUE(State()->flash_ownership_taken);
    EXPECT_EQ(KopReleaseFlashOwnership(Handle), KOP_SUCCESS);
    // This one release is the caller's own; a second would mean that the save had released too.
    EXPECT_EQ(Sent(kReleaseResource).size(), 1u);
    ExpectNothingHeld();
}

TEST_F(RuvikEepromTest, SaveFactorySettings_FailedCommand) {
    ASSERT_EQ(OpenRuvik("fault_0x0708=5"), KOP_SUCCESS);
    // A different status from the one a failed checksum or write-activate command gives, so
    // callers cannot test for a single code.
    EXPECT_EQ(KopSaveFactorySettings(Handle), KOP_SEND_ADMIN_QUEUE_COMMAND_FAILED);
    ExpectNothingHeld();
}

TEST_F(RuvikEepromTest, EraseFlashModule_ShadowRamOrUnsupportedModule_NothingDone) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    EXPECT_EQ(_KopRuvikEraseFlashModuleFpa(Handle, 0), KOP_SUCCESS);
    EXPECT_EQ(_KopRuvikEraseFlashModuleFpa(Handle, 9), KOP_SUCCESS);
    // Counted by the firmware and not reset after the open, so zero means that no erase was sent
    // since then either.
    EXPECT_EQ(Commands(0x0702), 0u);
    // A module of this generation is erased by its pointer word.
    EXPECT_EQ(_KopRuvikEraseFlashModuleFpa(Handle, 14), KOP_SUCCESS);
    ASSERT_EQ(Sent(0x0702).size(), 1u);
    EXPECT_EQ(Sent(0x0702).at(0).Word(20), 0x42);
    ExpectNothingHeld();
}

// The slots by flash programming mode: blank flash (4) reaches the flash through the flash
// controller's registers; global blank flash (5) keeps the firmware reads but has
// no factory-settings save.
TEST_F(RuvikEepromTest, Slots_ByFlashProgrammingMode) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    // Both flags set mean mode 5 and the blank flag alone means mode 4. Mode 5 is closer to the
    // normal mode: it keeps the firmware reads and checksum and loses only the save.
    const struct {
        bool Blank;
        bool Global;
        uint32_t Mode;
        bool FirmwareReads;
        bool FactorySettings;
    } cases[] = {{false, false, 0, true, true}, {true, false, 4, false, false}, {true, true, 5, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Mode);
        // Changing the flags does not change the slots by itself; they follow only when the
        // function table is filled again below.
        State()->blank_flash_mode = c.Blank;
        State()->global_blank_flash_mode = c.Global;
        _KopDravoInitAdapterFunctions(Handle, kTools);
        // A reference into the handle, so it shows the table as just refilled.
        const KOP_ADAPTER_FUNCTIONS& f = Handle->Functions;
        EXPECT_EQ(KopGetFlashProgrammingMode(Handle), c.Mode);
        // This slot and the next are the same in all three modes.
        EXPECT_EQ(f.ReadEeprom16, &_KopRuvikReadShadowRam16);
        EXPECT_EQ(f.AcquireFlashOwnership, &_KopRuvikAcquireFlashOwnership);
        EXPECT_EQ(f.ReadFlash16, c.FirmwareReads ? &_KopRuvikReadFlash16 : &_KopRuvikSpiReadFlash16);
        EXPECT_EQ(f.UpdateEepromChecksum,
                  c.Mode != 4 ? &_KopRuvikUpdateShadowRamSwChecksum : &_KopRuvikSpiUpdateChecksum);
        // The slot is left null in both blank modes, so it has to be tested before a call through
        // it.
        EXPECT_EQ(f.SaveFactorySettings, c.FactorySettings ? &_KopRuvikSaveFactorySettings : nullptr);
    }
    // Back to the normal mode, with the table refilled to match, so that the module closes with
    // the slots it was opened with.
    State()->blank_flash_mode = false;
    State()->global_blank_flash_mode = false;
    _KopDravoInitAdapterFunctions(Handle, kTools);
}

}  // namespace

}  // namespace dravo_ruvik_eeprom_test
