// The 100G module's firmware-state queries, NVM-update state and waits, flash discovery, flash
// ownership, the module map of images and the SPI-controller flash path, driven against the
// emulated 100G adapter ("model=halv"). The adapter handle comes from the test family serving
// module 7; the 100G family state is hung off that handle while a test runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../adapters/module7/halv_controlq.h"
#include "../adapters/module7/halv_flash.h"
#include "../adapters/module7/halv_i.h"
#include "devices/emuspictl.h"
#include "devices/halv/halvmodel.h"
#include "emupci.h"
#include "kop.h"
#include "support/halvadapter.h"
#include "support/loglines.h"
#include "support/testfamily.h"
#include "support/testhost.h"

namespace halvflash_test {

namespace {

// Tests call the driver functions directly and judge them twice: by status and outputs, and by
// what the model recorded, such as the commands counted per opcode, flash bytes, registers and
// elapsed time. Start opens the adapter from a string of model keys; conditions the keys don't
// cover are set afterwards by poking registers, posting ring events or writing the driver state.
// The order is Start, then the condition, then the call, because Start itself reads flash facts
// and sets state. Tests that need other keys call TearDown before the next Start. Image-parsing
// cases work on byte vectors built in memory, and the last group goes through the SPI controller
// without firmware commands.
constexpr uint64_t kSecond = 1'000'000'000;

// Fills only the slots these tests reach through the handle. The three flash read slots get the
// SPI-controller readers, so a function that reads through the handle bypasses the firmware, even
// though the firmware readers are also tested here by direct call. A function that needs a slot
// left out here fails, and some tests count on that.
void FillSlots(KOP_ADAPTER_HANDLE handle) {
    handle->Functions.InitializeAdminQ = _KopHalvInitializeAdminQ;
    handle->Functions.ShutdownAdminQ = _KopHalvShutdownAdminQ;
    handle->Functions.SendAdminQCmd = _KopHalvSendAdminQCmd;
    handle->Functions.GetFlashModulePointer = _KopHalvGetFlashModulePointerOffset;
    handle->Functions.ReadFlash8 = _KopHalvSpiReadFlash8;
    handle->Functions.ReadFlash16 = _KopHalvSpiReadFlash16;
    handle->Functions.ReadFlash32 = _KopHalvSpiReadFlash32;
    handle->Functions.GetFlashSize = _KopHalvSpiGetFlashSize;
    handle->Functions.GetFirmwareStatus = _KopHalvGetFirmwareStatus;
    handle->Functions.IsFlashModuleSupported = _KopHalvIsFlashModuleSupported;
    handle->Functions.GetFlashModuleSize = _KopHalvGetFlashModuleSize;
    handle->Functions.EraseFlashImage = _KopHalvSpiEraseFlashImage;
}

// Start is called from the test bodies instead of a SetUp override because the keys differ per
// case. Tests that reopen the adapter call TearDown themselves and the framework calls it once
// more at the end, so it must bear running with nothing open.
class HalvFlashTest : public HalvAdapterTest {
protected:
    // Opens 0:3:0.0 in tools mode with the tools queue in the mailbox (csr) or on the DMA ring
    // (kernel support driver mode), then reads the flash facts as the open does.
    void Start(bool csr, const std::string& keys = "", const std::string& pci = "") {
        // A fatal assertion inside a helper only leaves that helper. The wrapper makes Start
        // return as well, before the lines below use the state and handle that a failed open would
        // not have provided.
        ASSERT_NO_FATAL_FAILURE(OpenHalv({.Functions = std::string(kHalvFunction) + " " + pci + " " + keys + "\n",
                                          .Csr = csr,
                                          .FillSlots = FillSlots}));
        // Set by hand because the firmware status query reports 1 while this is 0, as the firmware
        // status test shows.
        State->FirmwareInterfaceUp = 1;
        ASSERT_EQ(_KopHalvReadDebugFlashInfo(Handle), KOP_SUCCESS);
        // The size comes straight from the model, so range checks in later tests don't depend on
        // the size discovery being right. A test that wants the size measured sets this back to 0
        // first.
        Handle->FlashInformation.FlashSize = static_cast<uint32_t>(Model().Adapter().Flash.size());
        if (!csr) {
            // Only the DMA-ring mode needs the control queue set up; events posted later arrive on
            // it. In mailbox mode there is no ring to post to, and the waits behave differently.
            ASSERT_EQ(halv_init_ctrlq(&Hw(), HALV_CTL_Q_ADMIN), HALV_SUCCESS);
        }
    }

    // Returns a reference to the emulated flash itself. Writing through it changes what the driver
    // reads next, with no command, erase or ownership involved.
    emu::EmuFlashBytes& Flash() { return Model().Adapter().Flash; }
    // Lines of the flash log category that contain a text, since the capture started.
    int FlashLogLines(const std::string& text) {
        // Counts lines, not occurrences, so a line holding the text twice counts once. The capture
        // must have been started beforehand, which tests do after Start to keep the open's own
        // output out of the count.
        int count = 0;
        for (const auto& line : Log.Lines(Host->host())) count += line.find(text) != std::string::npos ? 1 : 0;
        return count;
    }

    // Posts a completion event on the tools ring.
    void PostEvent(uint16_t opcode, uint16_t module, uint32_t offset, uint16_t length, uint8_t flags,
                   uint16_t retval = 0) {
        // Bytes not set below stay zero. The waits run synchronously in the test, so events have
        // to be queued before the wait is called.
        emu::EmuHalvDescriptor event{};
        event.Opcode = opcode;
        event.ReturnValue = retval;
        // The offset is 24 bits wide and split: the low 16 bits here, the next 8 in byte 18. For
        // 0x12000 that gives 0x2000 and 0x01; bits above 23 are dropped.
        event.SetWord(16, static_cast<uint16_t>(offset));
        event.SetByte(18, static_cast<uint8_t>(offset >> 16));
        event.SetByte(19, flags);
        event.SetWord(20, module);
        event.SetWord(22, length);
        ASSERT_TRUE(Model().PostEvent(1, event, {}));
    }

    // Captures nothing until its Start is called with a category.
    DebugLogCapture Log;
};

// A completed descriptor of an NVM update or write-activate.
halv_aq_desc Completion(uint16_t opcode, uint16_t module, uint8_t flags) {
    // Same layout as the posted events: flags in the fourth parameter byte, then the module with
    // its low byte first. Offset and length stay zero, since the reset-level check these feed is
    // tested on flags and module alone.
    halv_aq_desc desc{};
    desc.opcode = opcode;
    desc.params[3] = flags;
    desc.params[4] = static_cast<uint8_t>(module);
    desc.params[5] = static_cast<uint8_t>(module >> 8);
    return desc;
}

// ---- firmware state ----

TEST_F(HalvFlashTest, RecoveryMode_ByFirmwareStateAndResetCause) {
    // One open serves all cases because the mode is worked out anew from two registers and the MAC
    // type on each call. State 0x32 is the one that depends on the reset cause: cause 0 gives code
    // 0, causes 4 and 6 give 5, cause 2 gives 6. State 0 with MAC type 3 gives 6 for cause 6, but
    // 0 for cause 4.
    Start(true);
    const struct {
        uint32_t State;
        uint32_t Cause;
        uint32_t MacType;
        uint32_t Code;
    } cases[] = {
        {0x0B, 0, 0, 1}, {0x30, 0, 0, 1}, {0x0C, 0, 0, 2}, {0x31, 0, 0, 2}, {0x33, 6, 0, 4},
        {0x32, 0, 0, 0}, {0x32, 4, 0, 5}, {0x32, 6, 0, 5}, {0x32, 2, 0, 6}, {0x00, 4, 3, 0},
        {0x00, 6, 3, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.State << " " << c.Cause << " mac " << c.MacType);
        // The state sits in the upper half of the register, so 0x0B is poked as 0x0B0000.
        Model().Poke(0x83048, c.State << 16);
        Model().Poke(0xB6134, c.Cause);
        Hw().mac_type = c.MacType;
        // A start value that no case expects, so an output left unwritten shows up even where the
        // expected code is 0.
        uint32_t code = 99;
        ASSERT_EQ(_KopHalvGetFirmwareRecoveryMode(Handle, &code), KOP_SUCCESS);
        EXPECT_EQ(code, c.Code);
        // Code 5 is nonzero yet doesn't count as recovery mode, so callers can't replace the
        // yes-or-no query with a test for a nonzero code.
        EXPECT_EQ(_KopHalvIsInRecoveryMode(Handle), c.Code != 0 && c.Code != 5);
    }
}

// The firmware version loses its third number (1.5.0 becomes 1.5) while the API version keeps all
// three. Without the debug flag the text still ends in the space that would precede DBG, and the
// comparison is exact.
TEST_F(HalvFlashTest, FirmwareVersionText) {
    const struct {
        const char* Keys;
        const char* Text;
    } cases[] = {
        {"fw_version=1.5.0 api_version=1.7.9 debug_fw=1", "FW:1.5 API:1.7.9 DBG"},
        {"fw_version=1.17.2 api_version=1.7.9", "FW:1.17 API:1.7.9 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        Start(true, c.Keys);
        // Old content in the buffer proves that the call replaces the text instead of appending to
        // it.
        char text[KOP_HALV_FW_VERSION_TEXT_SIZE] = "junk";
        ASSERT_EQ(_KopHalvGetFirmwareVersion(Handle, text), KOP_SUCCESS);
        EXPECT_STREQ(text, c.Text);
        // The keys are only read at the open, so the next case needs a closed adapter.
        TearDown();
    }
}

TEST_F(HalvFlashTest, FirmwareVersion_CommandFails_EmptyText) {
    // Makes command 0x0001, the one the version query depends on, fail with return value 14.
    Start(true, "fault_0x0001=14");
    char text[KOP_HALV_FW_VERSION_TEXT_SIZE] = "junk";
    EXPECT_EQ(_KopHalvGetFirmwareVersion(Handle, text), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    // The buffer is emptied even on failure, so a caller that prints it regardless shows nothing
    // instead of stale text.
    EXPECT_STREQ(text, "");
    EXPECT_EQ(Model().Peek(0x82000), 0xFFFFFFFFu);  // the tools queue was given back
}

// Within major version 1, minors 3 and 7 pass while 2 and 8 are reported as older and newer, which
// pins both ends of the accepted range. A higher major is rejected with its own status; major 0
// passes, whatever its minor would mean under major 1.
TEST_F(HalvFlashTest, ApiCheck_ByVersion) {
    const struct {
        const char* Api;
        uint32_t Status;
    } cases[] = {
        {"1.7.0", KOP_SUCCESS},
        {"1.3.0", KOP_SUCCESS},
        {"1.8.0", KOP_FW_MINOR_API_VERSION_NEWER},
        {"1.2.0", KOP_FW_MINOR_API_VERSION_OLDER},
        {"0.9.0", KOP_SUCCESS},
        {"2.0.0", KOP_FW_MAJOR_API_VERSION_NEWER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Api);
        Start(true, std::string("api_version=") + c.Api);
        EXPECT_EQ(_KopHalvCheckFwApiSupport(Handle), c.Status);
        TearDown();
    }
}

TEST_F(HalvFlashTest, FirmwareStatus_NeedsInterfaceAndAdminQueue) {
    Start(true);
    // The query succeeds in both halves of the test; the answer is in the output, 0 for working
    // and 1 for not. Starting from 9 shows that it gets written.
    uint32_t status = 9;
    ASSERT_EQ(_KopHalvGetFirmwareStatus(Handle, &status), KOP_SUCCESS);
    EXPECT_EQ(status, 0u);
    State->FirmwareInterfaceUp = 0;
    ASSERT_EQ(_KopHalvGetFirmwareStatus(Handle, &status), KOP_SUCCESS);
    EXPECT_EQ(status, 1u);
}

// The emulated function puts its serial-number capability first, at 0x100, not where the
// adapter has it.
TEST_F(HalvFlashTest, SerialNumber_CapabilityElsewhere_NotFound) {
    // The capability is described in the PCI text, the third argument, so the model keys stay
    // empty.
    Start(true, "", "serial=0x0011223344556677");
    uint64_t serial = 0;
    EXPECT_EQ(_KopHalvReadSerialNumber(Handle, &serial), KOP_PCI_CAPABILITY_NOT_FOUND);
    EXPECT_EQ(serial, 0u);
}

// The flag is only ever raised to 1, never lowered: with the feature off, a caller's 0 stays 0 and
// its 7 stays 7. In recovery mode the call still succeeds but leaves the flag alone, even with
// balancing configured. Callers must therefore clear the flag themselves first.
TEST_F(HalvFlashTest, TxTopology_SetsOneNeverZero) {
    const struct {
        const char* Keys;
        uint8_t Before;
        uint8_t After;
    } cases[] = {
        {"tx_balancing=1", 0, 1},
        {"", 0, 0},
        {"", 7, 7},
        {"tx_balancing=1 recovery=6", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        Start(true, c.Keys);
        uint8_t flag = c.Before;
        EXPECT_EQ(_KopHalvIsTxTopoSchedEnabled(Handle, &flag), KOP_SUCCESS);
        EXPECT_EQ(flag, c.After);
        TearDown();
    }
}

TEST_F(HalvFlashTest, Lockdown_RecoverySkipsTheCapabilityRead) {
    Start(true, "recovery=6");
    // Both queries must leave this 5 in place when they refuse. It also carries over into the
    // second half, where the change to 0 proves that the successful query writes its answer.
    uint8_t value = 5;
    EXPECT_EQ(_KopHalvGetFwLockdownSupport(Handle, &value), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopHalvGetFwLockdownStatus(Handle, &value), KOP_INVALID_PARAMETER);
    EXPECT_EQ(value, 5);
    EXPECT_EQ(Commands(0x000B), 0u);
    TearDown();

    Start(true);
    ASSERT_EQ(_KopHalvGetFwLockdownSupport(Handle, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0);
    // Support is answered with a single capability command, and the tools queue is released
    // afterwards.
    EXPECT_EQ(Commands(0x000B), 1u);
    EXPECT_EQ(Model().Peek(0x82000), 0xFFFFFFFFu);
}

// ---- NVM-update state ----

TEST_F(HalvFlashTest, PendingUpdate_OrsTheNvmBit) {
    Start(true, "foreign_update=1");
    // The pending bit 0x200000 is added to what the word already holds: 0x5 becomes 0x200005. With
    // nothing pending the word isn't changed, so several conditions can be gathered in one word.
    uint32_t word = 0x5;
    ASSERT_EQ(_KopHalvIsPendingUpdate(Handle, &word), KOP_SUCCESS);
    EXPECT_EQ(word, 0x200005u);
    TearDown();
    Start(true);
    word = 0;
    ASSERT_EQ(_KopHalvIsPendingUpdate(Handle, &word), KOP_SUCCESS);
    EXPECT_EQ(word, 0u);
}

TEST_F(HalvFlashTest, ResetLevel_FromNvmUpdateAndWriteActivate) {
    Start(true);
    // One completion to feed in, followed by the status and driver state expected right after it.
    struct Step {
        uint16_t Opcode;
        uint16_t Module;
        uint8_t Flags;
        uint32_t Status;
        uint32_t Level;
        uint8_t EmprEnabled;
    };
    // For command 0x0703 the flags carry the reset level: 0 gives level 1, 1 gives 2, 2 gives 4 if
    // an EMP reset is allowed and 2 if not, and 3 is refused. Command 0x0707 then matters only
    // when level 4 is stored: flag 1 enables the EMP reset, flag 0 drops the level to 2. An
    // example is flags 2 followed by 0x0707 with flag 0: level 4, then 2, with the reset still
    // disabled.
    const struct {
        const char* Name;
        uint8_t EmprAllowed;
        uint8_t Restrict;
        std::vector<Step> Steps;
    } cases[] = {
        {"POR", 0, 1, {{0x0703, 0x42, 0, KOP_SUCCESS, 1, 0}}},
        {"PERST", 0, 1, {{0x0703, 0x42, 1, KOP_SUCCESS, 2, 0}}},
        {"EMPR not allowed", 0, 1, {{0x0703, 0x42, 2, KOP_SUCCESS, 2, 0}}},
        {"invalid level", 0, 1, {{0x0703, 0x42, 3, KOP_ADMIN_QUEUE_COMMAND_FAILED, 0, 0}}},
        {"option ROM leaves it", 1, 1, {{0x0703, 0x44, 2, KOP_SUCCESS, 0, 0}}},
        {"EMPR then 0x0707 enables", 1, 1, {{0x0703, 0x42, 2, KOP_SUCCESS, 4, 0}, {0x0707, 0, 1, KOP_SUCCESS, 4, 1}}},
        {"EMPR then 0x0707 disables", 1, 1, {{0x0703, 0x42, 2, KOP_SUCCESS, 4, 0}, {0x0707, 0, 0, KOP_SUCCESS, 2, 0}}},
        {"POR ignores 0x0707", 1, 1, {{0x0703, 0x42, 0, KOP_SUCCESS, 1, 0}, {0x0707, 0, 1, KOP_SUCCESS, 1, 0}}},
        {"no restriction", 1, 0, {{0x0707, 0, 1, KOP_SUCCESS, 0, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The check builds on the stored level and enable flag, so leftovers from one case would
        // change the next.
        State->RequiredResetLevel = 0;
        State->EmprEnabled = 0;
        State->EmprAllowed = c.EmprAllowed;
        Hw().dev_caps.common_cap.reset_restrict_support = c.Restrict;
        // Steps of one case share that state on purpose: what 0x0707 does depends on the level
        // that 0x0703 left behind.
        for (const auto& step : c.Steps) {
            const halv_aq_desc desc = Completion(step.Opcode, step.Module, step.Flags);
            EXPECT_EQ(_KopHalvCheckResetLevel(Handle, &desc), step.Status);
            EXPECT_EQ(State->RequiredResetLevel, step.Level);
            EXPECT_EQ(State->EmprEnabled, step.EmprEnabled);
        }
    }
    uint32_t level = 0;
    // Only the statuses matter here; the getter must accept valid pointers and refuse a null
    // handle or a null output.
    EXPECT_EQ(_KopHalvGetRequiredResetLevel(Handle, &level), KOP_SUCCESS);
    EXPECT_EQ(_KopHalvGetRequiredResetLevel(Handle, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopHalvGetRequiredResetLevel(nullptr, &level), KOP_INVALID_PARAMETER);
}

// With the queue in the mailbox no completion events are awaited, so both waits report success
// without advancing the clock. Success here doesn't prove that the firmware finished anything.
TEST_F(HalvFlashTest, EventWaits_OverTheMailboxReturnAtOnce) {
    Start(true);
    const uint64_t before = Now();
    EXPECT_EQ(_KopHalvWaitForEventCompletion(Handle, 0x0707), KOP_SUCCESS);
    EXPECT_EQ(_KopHalvWaitForNvmUpdateCompletion(Handle, 0x42, 0, 16, true), KOP_SUCCESS);
    EXPECT_EQ(Now(), before);
}

// The wait takes events in the order they were posted and drops those with another opcode, so the
// 0x0702 event in front must not end it or fail it.
TEST_F(HalvFlashTest, EventWait_SkipsOtherEventsUntilItsOwn) {
    Start(false);
    PostEvent(0x0702, 0, 0, 0, 0);
    PostEvent(0x0707, 0, 0, 0, 0);
    EXPECT_EQ(_KopHalvWaitForEventCompletion(Handle, 0x0707), KOP_SUCCESS);
}

TEST_F(HalvFlashTest, EventWait_NoEvent_FailsAfterItsBudget) {
    Start(false);
    // The full budget is 750,000 times 150 microseconds, or 112.5 seconds, so the bound below of
    // 112 whole seconds leaves half a second of slack.
    const uint64_t before = Now();
    EXPECT_EQ(_KopHalvWaitForEventCompletion(Handle, 0x0707), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    // 750,000 empty polls of 150 microseconds each.
    EXPECT_GE(Now() - before, 112 * kSecond);
}

// For the last piece the wait matches module, offset and length, not just the opcode. The target
// offset 0x12000 doesn't fit in 16 bits, so the high byte of the offset has to take part in the
// match.
TEST_F(HalvFlashTest, NvmUpdateWait_LastPieceConfirmedByItsOwnEvent) {
    Start(false);
    State->EmprAllowed = 0;
    PostEvent(0x0702, 0, 0, 0, 0);
    PostEvent(0x0703, 0x42, 0x1000, 16, 1);  // another piece
    PostEvent(0x0703, 0x42, 0x12000, 16, 1);
    EXPECT_EQ(_KopHalvWaitForNvmUpdateCompletion(Handle, 0x42, 0x12000, 16, true), KOP_SUCCESS);
    // The confirming event carries flags 1, and the wait passes it on to the reset-level check,
    // which stores the level.
    EXPECT_EQ(State->RequiredResetLevel, HALV_RESET_LEVEL_PERST);
}

// The same wait judges pieces differently. The last one must come back with return value 0 and a
// valid reset level. An earlier one is only paced by the event, so even return value 14 ends the
// wait with success.
TEST_F(HalvFlashTest, NvmUpdateWait_FailuresAndEarlierPieces) {
    const struct {
        const char* Name;
        uint16_t Retval;
        uint8_t Flags;
        bool Last;
        uint32_t Status;
    } cases[] = {
        {"error return", 14, 1, true, KOP_ADMIN_QUEUE_COMMAND_FAILED},
        {"invalid reset level", 0, 3, true, KOP_ADMIN_QUEUE_COMMAND_FAILED},
        {"earlier piece ends on any event", 14, 1, false, KOP_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Reopening gives each case an empty ring, so no event from the case before can satisfy
        // the wait.
        Start(false);
        PostEvent(0x0703, 0x42, 0x2000, 32, c.Flags, c.Retval);
        EXPECT_EQ(_KopHalvWaitForNvmUpdateCompletion(Handle, 0x42, 0x2000, 32, c.Last), c.Status);
        TearDown();
    }
}

// An event of another piece, or no event at all, does not confirm the last piece.
TEST_F(HalvFlashTest, NvmUpdateWait_LastPieceUnconfirmed_Fails) {
    Start(false);
    PostEvent(0x0703, 0x42, 0x1000, 16, 1);
    PostEvent(0x0702, 0x42, 0, 0, 0);
    EXPECT_EQ(_KopHalvWaitForNvmUpdateCompletion(Handle, 0x42, 0x2000, 16, true), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    // The other piece's event had flags 1, which would have stored level 2 had it been evaluated.
    // A level of 0 shows that unmatched events leave no trace in the driver state.
    EXPECT_EQ(State->RequiredResetLevel, 0u);
}

TEST_F(HalvFlashTest, Activation_EmpResetAndItsWait) {
    Start(true);
    // With reset restriction supported, activation depends on the enable flag that an earlier
    // 0x0707 completion sets. It is still 0 here, so the call must stop before taking flash
    // ownership (0x0008) or requesting the reset (0x0709).
    Hw().dev_caps.common_cap.reset_restrict_support = 1;
    EXPECT_EQ(_KopHalvActivateNewFirmware(Handle), KOP_EMPR_CANNOT_PERFORMED_BASED_INFORMATION);
    EXPECT_EQ(Commands(0x0709), 0u);
    EXPECT_EQ(Commands(0x0008), 0u);

    // Stands in for a 0x0707 completion that allowed the EMP reset.
    State->EmprEnabled = 1;
    const uint64_t before = Now();
    ASSERT_EQ(_KopHalvActivateNewFirmware(Handle), KOP_SUCCESS);
    EXPECT_EQ(Commands(0x0709), 1u);
    EXPECT_EQ(Model().EmpResets, 1u);
    // The permission is used up by the reset: another activation needs a new completion that
    // enables it.
    EXPECT_EQ(State->EmprEnabled, 0);
    EXPECT_EQ(State->FlashOwnershipHeld, 0);
    // The reset keeps the mailbox down for 2 s; then the 10 s settling pause.
    EXPECT_GE(Now() - before, 12 * kSecond);
    EXPECT_LT(Now() - before, 13 * kSecond);
}

TEST_F(HalvFlashTest, Activation_InRecovery_Warns) {
    // Recovery mode gets its own status, distinct from a reset that isn't permitted, and neither a
    // reset command nor held ownership may remain.
    Start(true, "recovery=6");
    EXPECT_EQ(_KopHalvActivateNewFirmware(Handle), KOP_NEW_FW_NOT_ACTIVATED_RECOVERY_MODE);
    EXPECT_EQ(Commands(0x0709), 0u);
    EXPECT_EQ(State->FlashOwnershipHeld, 0);
}

TEST_F(HalvFlashTest, ResetWait_NeverEnding_FailsAfterSixtyOnePolls) {
    Start(true);
    // Keeps the reset-in-progress indication set for good.
    Model().Poke(0xB8188, 1);
    const uint64_t before = Now();
    EXPECT_EQ(_KopHalvWaitForResetCompletion(Handle), KOP_ADAPTER_RESET_FAILED);
    // 61 polls of 500 ms make 30.5 seconds, and the 10-second settling pause follows even after a
    // timeout, 40.5 seconds in all. The 64-bit factor is needed because the product in nanoseconds
    // overflows a 32-bit int.
    EXPECT_EQ(Now() - before, (61 * 500 + 10000) * uint64_t{1'000'000});
}

// A rollback takes both the caller's flag and a pending update. The first half has the update
// without the flag, the second the flag without the update; both must succeed and send no 0x0707.
TEST_F(HalvFlashTest, Rollback_WritesOnlyWhenAskedAndPending) {
    Start(true, "foreign_update=1");
    EXPECT_EQ(_KopHalvCheckAndPerformRollback(Handle, 0), KOP_SUCCESS);
    EXPECT_EQ(Commands(0x0707), 0u);
    TearDown();
    Start(true);
    EXPECT_EQ(_KopHalvCheckAndPerformRollback(Handle, HALV_UPDATE_FLAG_ROLLBACK_CHECK), KOP_SUCCESS);
    EXPECT_EQ(Commands(0x0707), 0u);
}

// ---- flash discovery, ownership ----

TEST_F(HalvFlashTest, ProgrammingMode_FromTheFlashRegisters) {
    // A blank flash and a blank flash whose reads also fail are different modes, so the read fault
    // alone separates the last two rows.
    const struct {
        const char* Keys;
        uint32_t Mode;
    } cases[] = {
        {"", HALV_FLASH_MODE_FIRMWARE},
        {"blank=1", HALV_FLASH_MODE_BLANK},
        {"blank=1 spi_read_fault=error", HALV_FLASH_MODE_GLOBAL_BLANK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        Start(true, c.Keys);
        EXPECT_EQ(_KopHalvGetFlashProgrammingMode(Handle), c.Mode);
        // Only the firmware mode marks the NVM as present; other code may rely on that flag
        // without asking for the mode again.
        EXPECT_EQ(State->NvmPresent, c.Mode == HALV_FLASH_MODE_FIRMWARE ? 1 : 0);
        // Even when the flash can't be read, a usable shadow-RAM size of at least one 4-KiB sector
        // has to remain.
        EXPECT_GE(State->ShadowRamSizeBytes, 4096u);
        TearDown();
    }
    Start(true);
    // A stored mode of 1 overrides the registers: the same open without it reports the firmware
    // mode.
    State->StoredFlashMode = 1;
    EXPECT_EQ(_KopHalvGetFlashProgrammingMode(Handle), HALV_FLASH_MODE_DEBUG);
}

TEST_F(HalvFlashTest, FlashSizeDiscovery) {
    // The size must come out the same with a working firmware and with a blank flash, for a small
    // and a large part alike. When the reads fault from the open onwards, discovery settles on
    // 4096 and still succeeds.
    const struct {
        const char* Keys;
        uint32_t Size;
    } cases[] = {
        {"flash_size=0x400000", 0x400000},
        {"flash_size=0x1000000", 0x1000000},
        {"flash_size=0x400000 blank=1", 0x400000},
        {"flash_size=0x1000000 blank=1", 0x1000000},
        {"blank=1 spi_read_fault=error", 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        Start(true, c.Keys);
        uint32_t size = 0;
        ASSERT_EQ(_KopHalvDiscoverFlashSize(Handle, &size), KOP_SUCCESS);
        EXPECT_EQ(size, c.Size);
        EXPECT_EQ(State->FlashOwnershipHeld, 0);
        // Acquire and release commands must balance. On a blank flash this also holds with none
        // sent.
        EXPECT_EQ(Commands(0x0008), Commands(0x0009));
        TearDown();
    }
}

TEST_F(HalvFlashTest, FlashWindow_StoredMeasuredAndMapped) {
    Start(true, "flash_size=0x200000");
    KOP_FLASH_INFORMATION& flash = Handle->FlashInformation;
    // Clears the size that Start filled in, so that mapping has to measure it.
    flash.FlashSize = 0;
    ASSERT_EQ(_KopHalvStoreFlashAddress(Handle), KOP_SUCCESS);
    // The flash window begins 16 MiB after the start of the register window.
    EXPECT_EQ(flash.FlashWindowPhysical, Handle->RegisterWindowPhysical + 0x1000000);
    void* window = nullptr;
    // Storing the physical address maps nothing yet, so asking for the window must fail at this
    // point.
    EXPECT_EQ(_KopHalvGetFlashAddress(Handle, &window, nullptr), KOP_FLASH_DOES_NOT_EXIST);

    // Declares the flash mappable, which the mapping call below needs; it then fills in size, id
    // and virtual address together.
    State->FlashMappable = 1;
    ASSERT_EQ(_KopHalvMapAndIdFlash(Handle), KOP_SUCCESS);
    EXPECT_EQ(flash.FlashSize, 0x200000u);
    EXPECT_EQ(flash.FlashId, 0xFAFA);
    uint64_t physical = 0;
    ASSERT_EQ(_KopHalvGetFlashAddress(Handle, &window, &physical), KOP_SUCCESS);
    EXPECT_EQ(physical, flash.FlashWindowPhysical);
    ASSERT_NE(window, nullptr);
    uint8_t byte = 0;
    ASSERT_EQ(KopMemReadFlash8(Handle, 0x1234, &byte), KOP_SUCCESS);
    EXPECT_EQ(byte, Flash()[0x1234]);
    ASSERT_EQ(_KopHalvMapAndIdFlash(Handle), KOP_SUCCESS);  // mapped already: nothing measured again
    // Unmapping needs the same address and size as the mapping, so this must come before the
    // pointer is cleared. Clearing it keeps later code from taking the window as still mapped.
    EXPECT_EQ(KopUnmapAddress(flash.FlashWindow, flash.FlashWindowPhysical, flash.FlashSize), KOP_SUCCESS);
    flash.FlashWindow = nullptr;
}

TEST_F(HalvFlashTest, FlashSizeDiscovery_NothingReadable_Zero) {
    Start(true, "blank=1");
    // Installed after Start, so the open saw working reads of a blank flash and only the discovery
    // meets the failures. The result is success with size 0, which callers have to check for
    // separately.
    Model().Adapter().SpiReadFault = emu::EmuFaultKnob{.Shape = 0};  // every read fails
    uint32_t size = 77;
    ASSERT_EQ(_KopHalvDiscoverFlashSize(Handle, &size), KOP_SUCCESS);
    EXPECT_EQ(size, 0u);
}

// Ownership is a flag, not a count: a second acquire sends nothing, and a single release gives it
// up however often it was acquired. An inner function that releases would therefore end its
// caller's ownership too. A release without ownership is a harmless success.
TEST_F(HalvFlashTest, Ownership_NotNested_AndNotNeededOnBlankFlash) {
    Start(true);
    ASSERT_EQ(_KopHalvAcquireFlashOwnership(Handle, 1), KOP_SUCCESS);
    ASSERT_EQ(_KopHalvAcquireFlashOwnership(Handle, 0), KOP_SUCCESS);
    EXPECT_EQ(Commands(0x0008), 1u);
    ASSERT_EQ(_KopHalvReleaseFlashOwnership(Handle), KOP_SUCCESS);
    EXPECT_EQ(State->FlashOwnershipHeld, 0);
    EXPECT_EQ(Commands(0x0009), 1u);
    ASSERT_EQ(_KopHalvReleaseFlashOwnership(Handle), KOP_SUCCESS);
    EXPECT_EQ(Commands(0x0009), 1u);
    EXPECT_EQ(_KopHalvAcquireFlashOwnership(nullptr, 1), KOP_ADAPTER_HANDLE_INVALID);
    TearDown();

    // On a blank flash both calls succeed without talking to the firmware, so shared code can call
    // them unconditionally.
    Start(true, "blank=1");
    ASSERT_EQ(_KopHalvAcquireFlashOwnership(Handle, 1), KOP_SUCCESS);
    ASSERT_EQ(_KopHalvReleaseFlashOwnership(Handle), KOP_SUCCESS);
    EXPECT_EQ(Commands(0x0008) + Commands(0x0009), 0u);
}

TEST_F(HalvFlashTest, FirmwareFlashReads_MatchTheFlash) {
    Start(true);
    uint8_t byte = 0;
    uint16_t word = 0;
    uint32_t dword = 0;
    // Three widths over the same bytes, lowest address in the lowest byte. Each read takes and
    // gives back ownership by itself, hence three commands of each kind.
    ASSERT_EQ(_KopHalvReadFlash8(Handle, 0x85, &byte), KOP_SUCCESS);
    ASSERT_EQ(_KopHalvReadFlash16(Handle, 0x84, &word), KOP_SUCCESS);
    ASSERT_EQ(_KopHalvReadFlash32(Handle, 0x84, &dword), KOP_SUCCESS);
    const auto& f = Flash();
    EXPECT_EQ(byte, f[0x85]);
    EXPECT_EQ(word, f[0x84] | f[0x85] << 8);
    // The bytes are widened to unsigned first, since shifting a promoted int left by 24 could
    // reach the sign bit.
    EXPECT_EQ(dword, uint32_t{f[0x84]} | uint32_t{f[0x85]} << 8 | uint32_t{f[0x86]} << 16 | uint32_t{f[0x87]} << 24);
    EXPECT_EQ(Commands(0x0008), 3u);
    EXPECT_EQ(Commands(0x0009), 3u);
    // The first offset past the end. The read fails, but its ownership is still released, which
    // brings the release count to four.
    const uint32_t past = static_cast<uint32_t>(f.size());
    EXPECT_EQ(_KopHalvReadFlash32(Handle, past, &dword), KOP_FLASH_READ_FAILED);
    EXPECT_EQ(Commands(0x0009), 4u);
}

// Range reads go out without the flat-access flag: the firmware answers from the shadow RAM.
TEST_F(HalvFlashTest, RangeRead_FromTheShadowRam) {
    Start(true);
    std::vector<uint8_t> buffer(0x100);
    ASSERT_EQ(_KopHalvReadFlashBuffer(Handle, 0x0F00, buffer.data(), 0x100), KOP_SUCCESS);
    for (uint32_t i = 0; i < 0x100; ++i) {
        const uint32_t at = 0x0F00 + i;
        // The shadow RAM is an array of 16-bit words with the even byte in the low half. Byte
        // 0x0F01, for example, is word 0x780 shifted right by 8.
        ASSERT_EQ(buffer[i], static_cast<uint8_t>(Model().Adapter().ShadowRam[at / 2] >> (8 * (at & 1)))) << i;
    }
    // The whole 256-byte range goes out as one read under one ownership pair, not as one command
    // per word.
    EXPECT_EQ(Commands(0x0701), 1u);
    EXPECT_EQ(Commands(0x0008), 1u);
    EXPECT_EQ(Commands(0x0009), 1u);
    const uint32_t end = static_cast<uint32_t>(Flash().size());
    // Starting 16 bytes before the end and asking for 17 goes one byte too far. The request is
    // refused outright, not shortened.
    EXPECT_EQ(_KopHalvReadFlashBuffer(Handle, end - 0x10, buffer.data(), 0x11), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopHalvReadFlashBuffer(Handle, 0, buffer.data(), 0), KOP_INVALID_PARAMETER);
}

TEST_F(HalvFlashTest, RangeRead_BusyRetriedFourTimesWithFreshOwnership) {
    // Return value 12 counts as busy and is retried, giving up and retaking ownership in between;
    // 14 ends the read at the first failure.
    const struct {
        const char* Keys;
        int Reacquired;
    } cases[] = {
        {"fault_0x0701=12", 4},
        {"fault_0x0701=14:1", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        Start(true, c.Keys);
        Log.Start(Host->host(), KOP_DEBUG_FLASH);
        // Zero-filled so that the 0xFF fill expected after a failure can't be old content.
        std::vector<uint8_t> buffer(0x100, 0);
        EXPECT_EQ(_KopHalvReadFlashBuffer(Handle, 0x100, buffer.data(), 0x100), KOP_ADMIN_QUEUE_COMMAND_FAILED);
        EXPECT_EQ(buffer, std::vector<uint8_t>(0x100, 0xFF));
        EXPECT_EQ(Commands(0x0008), Commands(0x0009));
        // One acquire at the start plus one for each retry: five in the busy case, one in the
        // other.
        EXPECT_EQ(Commands(0x0008), 1u + c.Reacquired);
        EXPECT_EQ(State->FlashOwnershipHeld, 0);
        EXPECT_EQ(FlashLogLines("Reacquire NVM semaphore"), c.Reacquired);
        TearDown();
    }
}

TEST_F(HalvFlashTest, ModuleRead_ShadowRamFromTheValidBank) {
    Start(true);
    std::vector<uint8_t> buffer(0x20, 0xA5);
    // Module 0 is the shadow RAM, and the offset counts from the start of its valid bank, here the
    // one at flash offset 0.
    ASSERT_EQ(_KopHalvReadFlashModule(Handle, 0, 0x80, buffer.data(), 0x20), KOP_SUCCESS);
    EXPECT_EQ(buffer, std::vector<uint8_t>(Flash().begin() + 0x80, Flash().begin() + 0xA0));
    std::vector<uint8_t> untouched(0x20, 0xA5);
    // An offset at or beyond the 64-KiB bank, here exactly 0x10000, returns success and writes
    // nothing. Success alone therefore doesn't mean the buffer holds flash data; a range that
    // starts inside the bank and runs over its end is an error instead.
    ASSERT_EQ(_KopHalvReadFlashModule(Handle, 0, 0x10000, untouched.data(), 0x20), KOP_SUCCESS);
    EXPECT_EQ(untouched, std::vector<uint8_t>(0x20, 0xA5));
    EXPECT_EQ(_KopHalvReadFlashModule(Handle, 0, 0xFFF0, buffer.data(), 0x20), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopHalvReadFlashModule(Handle, 5, 0, buffer.data(), 0x20), KOP_INVALID_PARAMETER);
}

// Global because the progress callback is a plain function with no context argument. It outlives a
// single test, so each user clears it before the call it wants to observe.
std::vector<uint8_t> g_progress;
void RecordProgress(uint8_t percent) { g_progress.push_back(percent); }

TEST_F(HalvFlashTest, ImageRead_ProgressEveryTenThousandPages) {
    Start(true, "flash_size=0x400000");
    // Capacity on the way in, required size on the way out. The first call is too small on purpose
    // and teaches the caller how much to allocate.
    uint32_t size = 0x100;
    std::vector<uint8_t> image(0x100);
    EXPECT_EQ(_KopHalvReadFlashImageByPages(Handle, image.data(), &size, RecordProgress), KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(size, 0x400000u);
    image.resize(size);
    // Progress is reported at page 0 and again at page 10,000 of 256 bytes. That is 2,560,000 of
    // 4,194,304 bytes, or 61 percent rounded down.
    g_progress.clear();
    ASSERT_EQ(_KopHalvReadFlashImageByPages(Handle, image.data(), &size, RecordProgress), KOP_SUCCESS);
    // After the pages at 0 and 2,560,000 of 4 MiB; never 100.
    EXPECT_EQ(g_progress, (std::vector<uint8_t>{0, 61}));
    EXPECT_EQ(image, Flash());
    // 4 MiB in 4096-byte reads makes 1024 commands. Since this counts from the open, it also shows
    // that the refused first call read nothing.
    EXPECT_EQ(Commands(0x0701), 1024u);
}

TEST_F(HalvFlashTest, DwordImageRead_ThroughTheHandlesReads) {
    Start(true, "flash_size=0x100000 blank=1");
    // A null buffer is allowed when only the size is wanted.
    uint32_t size = 0;
    EXPECT_EQ(_KopHalvReadFlashImage(Handle, nullptr, &size, nullptr), KOP_NOT_ENOUGH_SPACE);
    ASSERT_EQ(size, 0x100000u);
    std::vector<uint8_t> image(size);
    // Goes through the 32-bit read slot of the handle, which FillSlots points at the SPI reader,
    // so it works on a blank flash.
    ASSERT_EQ(_KopHalvReadFlashImage(Handle, image.data(), &size, nullptr), KOP_SUCCESS);
    EXPECT_EQ(image, Flash());
}

// The module sizes come from the shadow-RAM reads of the handle, which this handle lacks: the first
// module compared (the option ROM) is the failing one.
TEST_F(HalvFlashTest, VerifyNvm_FirstFailingModuleReported) {
    Start(true);
    std::vector<uint8_t> image(0x1000, 0xFF);
    uint32_t failed = 0;
    uint32_t detail = 0;
    EXPECT_EQ(_KopHalvVerifyNvm(Handle, image.data(), 0x1000, &failed, &detail, nullptr), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(failed, 7u);
    // The tools queue must be given back on this failing path as well.
    EXPECT_EQ(Model().Peek(0x82000), 0xFFFFFFFFu);
}

TEST_F(HalvFlashTest, MacAddressByFirmwareCommands) {
    Start(true);
    // A local that the hardware structure will point to, so the pointer has to be cleared before
    // this goes out of scope.
    halv_port_info port{};
    port.lport = 2;
    Hw().port_info = &port;
    Hw().num_ports = 1;
    uint8_t address[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    ASSERT_EQ(_KopHalvSetAdapterMacAddressAq(Handle, 0, address), KOP_SUCCESS);
    ASSERT_EQ(Model().Adapter().MacWrites.size(), 1u);
    const auto& sent = Model().Adapter().MacWrites[0];
    // After two leading bytes the address travels as a 16-bit and a 32-bit number, each with its
    // low byte first: 00 11 is sent as 11 00, and 22 33 44 55 as 55 44 33 22.
    EXPECT_EQ(std::vector<uint8_t>(sent.begin() + 2, sent.end()),
              (std::vector<uint8_t>{0x11, 0x00, 0x55, 0x44, 0x33, 0x22}));

    uint8_t read[6] = {};
    ASSERT_EQ(_KopHalvReadAdapterMacAddressAq(Handle, read), KOP_SUCCESS);
    EXPECT_EQ(std::memcmp(read, port.lan_addr, 6), 0);
    // The port's address starts as zeros, so matching it proves little until the result is shown
    // to be nonzero.
    EXPECT_NE(read[0] | read[1] | read[2] | read[3] | read[4] | read[5], 0);
    // Cleared before TearDown so that closing the adapter doesn't find a pointer to a local of
    // this test.
    Hw().port_info = nullptr;
    TearDown();

    Start(true, "fault_0x0108=14");
    Hw().port_info = &port;
    Hw().num_ports = 1;
    EXPECT_EQ(_KopHalvSetAdapterMacAddressAq(Handle, 0, address), KOP_HARDWARE_FAILURE);
    Hw().port_info = nullptr;
}

// ---- module map of images ----

// A 256-KiB image with banks at 0 and 0x10000.
std::vector<uint8_t> MakeImage(uint16_t control0, uint16_t control1) {
    // Filled with 0xFF like erased flash, so a module pointer read from the wrong place doesn't
    // look like a valid one.
    std::vector<uint8_t> image(0x40000, 0xFF);
    // Takes a word index, while the image is addressed in bytes, and stores the low byte first.
    auto put = [&](uint32_t bank, uint32_t word, uint16_t value) {
        image[bank + 2 * word] = static_cast<uint8_t>(value);
        image[bank + 2 * word + 1] = static_cast<uint8_t>(value >> 8);
    };
    // Both banks get the same pointers and differ only in their first word, which decides the
    // valid bank.
    for (uint32_t bank : {0u, 0x10000u}) {
        put(bank, 0, bank == 0 ? control0 : control1);
        // With bit 15 set a pointer counts 4-KiB units: 0x8010 is 0x10 times 0x1000. With it clear
        // it counts 16-bit words, so 0x0800 below is 0x1000. Module sizes are always in 4-KiB
        // units here.
        put(bank, 0x42, 0x8010);  // NVM at 0x10000
        put(bank, 0x43, 2);
        put(bank, 0x44, 0x0800);  // option ROM at 0x1000
        put(bank, 0x45, 3);
        put(bank, 0x46, 0x8030);  // netlist at 0x30000
        put(bank, 0x47, 0x20);    // 128 KiB: past the image end
    }
    return image;
}

TEST_F(HalvFlashTest, ImageModuleMap) {
    Start(true);
    // Bits 7 and 6 of the first word must read 01 for a valid bank. 0x40 qualifies and 0xFF
    // doesn't, so the bank at 0 is used.
    auto image = MakeImage(0x0040, 0x00FF);
    uint32_t offset = 0;
    uint32_t size = 0;
    ASSERT_EQ(_KopHalvGetFlashModuleOffsetFromImage(Handle, image.data(), 0x40000, 14, &offset), KOP_SUCCESS);
    EXPECT_EQ(offset, 0x10000u);
    ASSERT_EQ(_KopHalvGetFlashModuleOffsetFromImage(Handle, image.data(), 0x40000, 7, &offset), KOP_SUCCESS);
    EXPECT_EQ(offset, 0x1000u);
    ASSERT_EQ(_KopHalvGetFlashModuleSizeFromBuffer(Handle, 7, image.data(), 0x40000, &size), KOP_SUCCESS);
    EXPECT_EQ(size, 0x3000u);

    // Bit 3 selects the second option-ROM bank, which follows the first: 0x1000 plus the size
    // 0x3000 gives 0x4000. Bits 7 and 6 are unchanged, so the valid bank stays the same.
    image = MakeImage(0x0048, 0x00FF);  // option-ROM bank select
    ASSERT_EQ(_KopHalvGetFlashModuleOffsetFromImage(Handle, image.data(), 0x40000, 7, &offset), KOP_SUCCESS);
    EXPECT_EQ(offset, 0x4000u);

    uint8_t* start = nullptr;
    ASSERT_EQ(_KopHalvGetModuleFromComboImage(Handle, 14, image.data(), 0x40000, &start, &size), KOP_SUCCESS);
    // The result points into the caller's image and is not a copy, so it lasts only as long as the
    // image does.
    EXPECT_EQ(start, image.data() + 0x10000);
    EXPECT_EQ(size, 0x2000u);
    // The netlist starts at 0x30000 and claims 0x20000 bytes, ending at 0x50000 in a 0x40000
    // image. That makes the image bad, whereas a short length or an unmapped module number is a
    // bad parameter.
    EXPECT_EQ(_KopHalvGetModuleFromComboImage(Handle, 13, image.data(), 0x40000, &start, &size), KOP_FLASH_IMAGE_BAD);
    EXPECT_EQ(_KopHalvGetModuleFromComboImage(Handle, 14, image.data(), 0x10000, &start, &size),
              KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopHalvGetModuleFromComboImage(Handle, 5, image.data(), 0x40000, &start, &size),
              KOP_INVALID_PARAMETER);
}

// Exactly one bank must be marked valid. 0x7F qualifies because only its top two bits count; with
// two valid banks or none the choice is undecidable and an error is returned.
TEST_F(HalvFlashTest, ImageValidBank) {
    const struct {
        uint16_t Control0;
        uint16_t Control1;
        uint32_t Status;
        uint32_t Offset;
    } cases[] = {
        {0x40, 0xFF, KOP_SUCCESS, 0},
        {0x00, 0x7F, KOP_SUCCESS, 0x10000},
        {0x40, 0x40, KOP_FLASH_INDEX_BAD_OUT_RANGE, 0},
        {0x80, 0x00, KOP_FLASH_INDEX_BAD_OUT_RANGE, 0},
    };
    for (const auto& c : cases) {
        auto image = MakeImage(c.Control0, c.Control1);
        uint32_t offset = 0;
        EXPECT_EQ(_KopHalvGetShadowRamValidBankOffsetFromImage(image.data(), 0x40000, &offset), c.Status);
        // The offset means something only after success.
        if (c.Status == KOP_SUCCESS) {
            EXPECT_EQ(offset, c.Offset);
        }
    }
    EXPECT_EQ(_KopHalvGetShadowRamValidBankOffsetFromImage(nullptr, 0x40000, nullptr), KOP_INVALID_PARAMETER);
}

TEST(HalvFlashImageTest, ImageTypes) {
    const uint8_t guid[16] = {0xF0, 0x18, 0x87, 0x8C, 0xCB, 0x7D, 0x49, 0x43,
                              0x98, 0x00, 0xA0, 0x2F, 0x05, 0x9A, 0xCA, 0x02};
    const uint8_t marker[4] = {0x5A, 0xA5, 0xF0, 0x0F};
    // Twenty bytes are the least the type check accepts: a 16-byte header plus a 4-byte marker.
    // The steps below keep changing the same buffer, so each builds on the one before and shows
    // the precedence.
    std::vector<uint8_t> image(20, 0);
    uint32_t type = 0;
    EXPECT_EQ(_KopHalvGetFlashImageType(nullptr, image.data(), 19, &type), KOP_INVALID_PARAMETER);
    ASSERT_EQ(_KopHalvGetFlashImageType(nullptr, image.data(), 20, &type), KOP_SUCCESS);
    EXPECT_EQ(type, HALV_IMAGE_TYPE_PLAIN);
    std::memcpy(&image[16], marker, 4);
    ASSERT_EQ(_KopHalvGetFlashImageType(nullptr, image.data(), 20, &type), KOP_SUCCESS);
    EXPECT_EQ(type, HALV_IMAGE_TYPE_ZERO_HEADER);
    // A single nonzero header byte is enough to turn the zero-header type into the plain marker
    // type.
    image[3] = 1;
    ASSERT_EQ(_KopHalvGetFlashImageType(nullptr, image.data(), 20, &type), KOP_SUCCESS);
    EXPECT_EQ(type, HALV_IMAGE_TYPE_MARKER);
    // The marker is still in place, so this shows that a matching GUID wins over it.
    std::memcpy(image.data(), guid, 16);
    ASSERT_EQ(_KopHalvGetFlashImageType(nullptr, image.data(), 20, &type), KOP_SUCCESS);
    EXPECT_EQ(type, HALV_IMAGE_TYPE_GUID);
}

// ---- SPI controller ----

TEST_F(HalvFlashTest, SpiRead_WindowRules) {
    Start(true);
    // A read must be a nonzero multiple of 4 bytes, at most 64, and stay within one 64-byte
    // window. Offset 60 with 4 bytes ends exactly at the boundary and passes; with 8 bytes it
    // would end at 68 and is refused.
    const struct {
        uint32_t Offset;
        uint32_t Length;
        uint32_t Status;
    } cases[] = {
        {60, 4, KOP_SUCCESS},           {62, 4, KOP_INVALID_PARAMETER}, {60, 8, KOP_INVALID_PARAMETER},
        {64, 64, KOP_SUCCESS},          {0, 68, KOP_INVALID_PARAMETER}, {0, 6, KOP_INVALID_PARAMETER},
        {0, 0, KOP_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Offset << "/" << c.Length);
        // Room for 68 bytes, the longest length tried, so even a wrongly accepted read stays
        // inside the array.
        uint32_t words[17] = {};
        EXPECT_EQ(_KopHalvSpiReadDwords(Handle, c.Offset, words, c.Length), c.Status);
        if (c.Status == KOP_SUCCESS) {
            for (uint32_t i = 0; i < c.Length / 4; ++i) {
                uint32_t expected = 0;
                Flash().ReadRange(c.Offset + 4 * i, reinterpret_cast<uint8_t*>(&expected), 4);
                EXPECT_EQ(words[i], expected);
            }
        }
    }
    uint16_t word = 0;
    // A 16-bit read needs an even offset.
    EXPECT_EQ(_KopHalvSpiReadFlash16(Handle, 3, &word), KOP_INVALID_PARAMETER);
    ASSERT_EQ(_KopHalvSpiReadFlash16(Handle, 0x86, &word), KOP_SUCCESS);
    EXPECT_EQ(word, Flash()[0x86] | Flash()[0x87] << 8);
}

// A failing read is tried four times in total before the error is returned, and the log gets one
// line per trial.
TEST_F(HalvFlashTest, SpiRead_FailingController_FourTrials) {
    Start(true);
    Model().Adapter().SpiReadFault = emu::EmuFaultKnob{.Shape = 0};  // every read fails
    Log.Start(Host->host(), KOP_DEBUG_FLASH);
    uint32_t dword = 0;
    EXPECT_EQ(_KopHalvSpiReadDwords(Handle, 0, &dword, 4), KOP_FLASH_READ_FAILED);
    EXPECT_EQ(FlashLogLines("Read flash dword failed (Offset: 0x0)."), 4);
}

TEST_F(HalvFlashTest, SpiRead_BusyController_Unavailable) {
    Start(true);
    Model().Spi().BusyUntilNs = UINT64_MAX;  // the controller stays busy
    uint32_t dword = 0;
    const uint64_t before = Now();
    EXPECT_EQ(_KopHalvSpiReadDwords(Handle, 0, &dword, 4), KOP_RESOURCE_UNAVAILABLE);
    // A controller that stays busy is given up after exactly 500 ms with a status of its own, so
    // callers can tell it from a failed read.
    EXPECT_EQ(Now() - before, uint64_t{500'000'000});
}

TEST_F(HalvFlashTest, SpiSectorRewrite_TouchesOnlyItsSector) {
    Start(true, "blank=1");
    std::vector<uint8_t> before(Flash().begin(), Flash().begin() + 16 * 4096);
    std::vector<uint8_t> sector(4096);
    for (size_t i = 0; i < sector.size(); ++i) sector[i] = static_cast<uint8_t>(i * 7);
    // Programming can only clear bits. The pattern wants 35 at this position, so a 0 left here
    // would survive if the sector weren't erased before writing.
    Flash().Write(16 * 4096 + 5, 0x00);  // the erase must come first
    ASSERT_EQ(_KopHalvSpiWriteFlashSector(Handle, 16, sector.data(), 4096), KOP_SUCCESS);
    // Sector 16 begins at 0x10000; everything below it must be unchanged after the erase and the
    // write.
    EXPECT_EQ(std::vector<uint8_t>(Flash().begin(), Flash().begin() + 16 * 4096), before);
    EXPECT_EQ(std::vector<uint8_t>(Flash().begin() + 16 * 4096, Flash().begin() + 17 * 4096), sector);

    std::vector<uint8_t> read(4096);
    uint32_t size = 4096;
    ASSERT_EQ(_KopHalvSpiReadFlashSector(Handle, 16, read.data(), &size), KOP_SUCCESS);
    EXPECT_EQ(read, sector);
    // One byte short of a sector. The read and the write both refuse it, but with different
    // statuses.
    size = 4095;
    EXPECT_EQ(_KopHalvSpiReadFlashSector(Handle, 16, read.data(), &size), KOP_FLASH_READ_FAILED);
    EXPECT_EQ(_KopHalvSpiWriteFlashSector(Handle, 16, sector.data(), 4095), KOP_INVALID_PARAMETER);
}

TEST_F(HalvFlashTest, SpiErase_PastTheFlash_Refused) {
    Start(true, "flash_size=0x1000000 blank=1");
    Log.Start(Host->host(), KOP_DEBUG_FLASH);
    // 16 MiB hold 4096 sectors, numbered 0 to 4095, so 4096 is the first one outside and 4095 the
    // last that may be erased.
    EXPECT_EQ(_KopHalvSpiEraseSector(Handle, 4096), KOP_INVALID_PARAMETER);
    EXPECT_EQ(FlashLogLines("ERROR: Offset out of flash size."), 1);
    ASSERT_EQ(_KopHalvSpiEraseSector(Handle, 4095), KOP_SUCCESS);
}

TEST_F(HalvFlashTest, SpiEraseImage_EveryByteErased) {
    Start(true, "flash_size=0x100000");
    // Cleared to 0 first, so a byte that reads 0xFF afterwards must have been erased by the call.
    Flash().Fill(0, Flash().size(), uint8_t{0});
    State->BlankFlash = 1;  // no firmware ownership on a blank flash
    ASSERT_EQ(_KopHalvSpiEraseFlashImage(Handle), KOP_SUCCESS);
    EXPECT_EQ(std::count(Flash().begin(), Flash().end(), uint8_t{0xFF}), 0x100000);
}

TEST_F(HalvFlashTest, SpiImageWrite_BlankFlash) {
    Start(true, "flash_size=0x100000 blank=1");
    std::vector<uint8_t> image(0x20000, 0xFF);
    // Only the first half carries a pattern; the rest stays 0xFF, and the comparison covers both.
    for (uint32_t i = 0; i < 0x10000; ++i) image[i] = static_cast<uint8_t>(i * 13 + 1);
    g_progress.clear();
    ASSERT_EQ(_KopHalvSpiWriteFlashImage(Handle, image.data(), static_cast<uint32_t>(image.size()), RecordProgress),
              KOP_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(Flash().begin(), Flash().begin() + 0x20000), image);
    // Unlike the page-wise image read, this path does report 100 at the end.
    EXPECT_EQ(g_progress.back(), 100);
    EXPECT_EQ(g_progress.front(), 0);
    // The firmware's PHY interface is taken around the write and given back.
    ASSERT_EQ(Model().Adapter().PhyCommands.size(), 2u);
    EXPECT_EQ(Model().Adapter().PhyCommands[0] >> 8, 0x18);
    EXPECT_EQ(Model().Adapter().PhyCommands[1] >> 8, 0x00);

    // A flash that holds an image: the MAC addresses would be carried over, unless the flags keep
    // the image's own.
    image[0] = 0x5A;
    EXPECT_EQ(_KopHalvSpiWriteFlashImage(Handle, image.data(), static_cast<uint32_t>(image.size()), nullptr),
              KOP_NOT_IMPLEMENTED);
    // The refusal has to come before the first erase, so the old byte is still there.
    EXPECT_NE(Flash()[0], 0x5A);
    ASSERT_EQ(_KopHalvSpiWriteFlashImageEx(Handle, image.data(), static_cast<uint32_t>(image.size()),
                                           HALV_SPI_WRITE_KEEP_IMAGE_MACS, nullptr),
              KOP_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(Flash().begin(), Flash().begin() + 0x20000), image);
    // 0x1001 is one byte more than a whole sector and is refused.
    EXPECT_EQ(_KopHalvSpiWriteFlashImage(Handle, image.data(), 0x1001, nullptr), KOP_INVALID_PARAMETER);
}

TEST_F(HalvFlashTest, SpiValidBank) {
    Start(true);
    const struct {
        uint8_t Bank0;
        uint8_t Bank1;
        uint32_t Status;
        uint32_t Offset;
    } cases[] = {
        {0x40, 0xFF, KOP_SUCCESS, 0},
        {0xFF, 0x7F, KOP_SUCCESS, 0x10000},
        {0x40, 0x40, KOP_FLASH_INDEX_BAD_OUT_RANGE, 0},
        {0x00, 0xC0, KOP_FLASH_INDEX_BAD_OUT_RANGE, 0},
    };
    for (const auto& c : cases) {
        // Changes the first byte of each bank behind the driver's back. No reopening is needed,
        // because the bank is looked up in the flash on each call.
        Flash().Write(0, c.Bank0);
        Flash().Write(0x10000, c.Bank1);
        uint32_t offset = 99;
        EXPECT_EQ(_KopHalvSpiGetShadowRamValidBankOffset(Handle, &offset), c.Status);
        if (c.Status == KOP_SUCCESS) {
            EXPECT_EQ(offset, c.Offset);
        }
    }
    // The device-side rule through the flash reads of the handle.
    Flash().Write(0, 0x40);
    // Both banks now look valid, so this lookup must refuse as well. Writing 0x00 to the second
    // one leaves the bank at 0 as the only candidate.
    Flash().Write(0x10000, 0x40);
    uint32_t offset = 0;
    EXPECT_EQ(_KopHalvGetShadowRamValidBankOffset(Handle, &offset), KOP_FLASH_INDEX_BAD_OUT_RANGE);
    Flash().Write(0x10000, 0x00);
    ASSERT_EQ(_KopHalvGetShadowRamValidBankOffset(Handle, &offset), KOP_SUCCESS);
    EXPECT_EQ(offset, 0u);
}

}  // namespace

}  // namespace halvflash_test
