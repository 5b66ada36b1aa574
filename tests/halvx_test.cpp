// Adapter module 8 on its emulated device ("model=halvx"): the open with the admin queue, register
// bounds, the admin-queue slots, resets and the shadow-RAM layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "../adapters/module8/halvx_controlq.h"
#include "../adapters/module8/halvx_i.h"
#include "../adapters/module8/halvx_nvm.h"
#include "devices/halvx/halvxmodel.h"
#include "emupci.h"
#include "kop.h"
#include "kopaqrecord.h"
#include "support/filltable.h"
#include "support/testhost.h"

namespace halvx_test {

// Runs the module on an emulated host and compares each outcome with what the device model
// recorded: opcodes, flags, reset counts and shadow words. Open has to come first, because the
// model, the handle and the hardware state hang off it. Tests then go through the public Kop calls
// or, one layer lower, call the halvx_ functions on Hw(). Tests that write shadow RAM call
// halvx_init_nvm after Open, since the open leaves its size at 0. The later part is a table of
// public calls with one wanted status per kind of open, run in table order on a single open.
constexpr uint32_t kAdminFlags = KOP_INIT_FIRMWARE_COMMANDS | KOP_INIT_EEPROM;

// Holds one host and at most one open adapter. Handle is non-null only between a successful Open
// and its release, and TearDown relies on that to decide whether there is anything to release.
class HalvxTest : public ::testing::Test {
protected:
    // Returns the status of the adapter open instead of asserting it, so a test can also expect a
    // refusal. The keys go to the end of the function line and set up the model, for example
    // "fault_0x0704=5". A test that opens twice calls TearDown in between.
    uint32_t Open(uint32_t flags = kAdminFlags, const std::string& keys = "") {
        Host = std::make_unique<TestHost>(
            "machine pyx_driver=loaded\nfunction 0:6:0.0 vendor=0x7A4E device=0x3800 model=halvx "
            "bar0=mem64:0x2000000000:0x800000" + (keys.empty() ? std::string() : " " + keys) + "\n");
        // EXPECT instead of ASSERT: gtest's fatal assertions need a function returning void, and
        // this one returns a status.
        EXPECT_EQ(KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK), KOP_SUCCESS);
        // Counted after the OS layer is up and before the adapter opens, so a later difference
        // comes from the adapter's own mappings.
        MappingsBefore = Host->host().MappingCount();
        KOP_DEVICE_LOCATION location{};
        // Bus 0, device 6, function 0 must agree with the machine text above and with the lookup
        // in Model().
        location.Packed = KopMakePackedLocation(0, 6, 0, 0);
        const uint32_t status = KopInitializeAdapter(location, nullptr, &Handle, flags);
        // A refused open leaves nothing to release, whatever the call put in the handle.
        if (status != KOP_SUCCESS) Handle = nullptr;
        return status;
    }
    // Undoes Open in reverse: adapter, OS layer, host. gtest calls it again after a test that
    // already called it in a loop; the null Host then makes the second call a no-op.
    void TearDown() override {
        if (!Host) return;
        if (Handle != nullptr) {
            EXPECT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
        }
        Handle = nullptr;
        KopExitOs();
        Host.reset();
    }
    // The cast is unchecked and rests on "model=halvx" in the machine text. The reference belongs
    // to the current host, so it must not be kept across a TearDown.
    emu::EmuHalvxModel& Model() {
        return static_cast<emu::EmuHalvxModel&>(*Host->host().Component<emu::EmuPciBus>().Find(0, 6, 0, 0)->Model);
    }
    // Needs a successful open. Tests use it to call the layer below the public functions, to
    // shorten timeouts and to read the last firmware status.
    halvx_hw* Hw() { return &_KopHalvxGetFamilyState(Handle)->Hw; }
    // A direct command with default fields. Sending writes the answer back into the descriptor, so
    // a repeated send is best started from a new one.
    static halvx_aq_desc Command(uint16_t opcode) {
        halvx_aq_desc desc;
        halvx_fill_dflt_direct_cmd_desc(&desc, opcode);
        return desc;
    }

    std::unique_ptr<TestHost> Host;
    KOP_ADAPTER_HANDLE Handle = nullptr;
    int MappingsBefore = 0;
};

TEST_F(HalvxTest, Open_WithInitFlags_BringsTheAdminQueueUpAndStoresVersions) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    EXPECT_EQ(Handle->MacType, 0x80001u);
    EXPECT_EQ(KopGetAdapterFamily(Handle), 8u);
    EXPECT_EQ(_KopHalvxGetFamilyState(Handle)->AdminQueueRunning, 1);
    EXPECT_EQ(Hw()->fw_maj_ver, 1);
    EXPECT_EQ(Hw()->fw_min_ver, 2);
    EXPECT_EQ(Hw()->fw_build, 0x1234u);
    EXPECT_EQ(Hw()->api_min_ver, 5);
    // Released by hand, so the state after the release can be checked while the host still exists.
    // Clearing the handle next keeps TearDown from releasing it twice.
    EXPECT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
    Handle = nullptr;
    EXPECT_EQ(Host->host().MappingCount(), MappingsBefore);
    EXPECT_EQ(Model().Peek(emu::halvxreg::kSend.Length), 0u);  // shut down
}

TEST_F(HalvxTest, Open_IoModes_AreRefusedBeforeAnything) {
    for (uint32_t flags : {0x2u, 0x4u}) {
        SCOPED_TRACE(flags);
        EXPECT_EQ(Open(flags), KOP_INVALID_PARAMETER);
        // An unchanged count shows that the refusal came before any register window stayed mapped.
        EXPECT_EQ(Host->host().MappingCount(), MappingsBefore);
        TearDown();
    }
}

TEST_F(HalvxTest, Open_WithoutFlags_ReadsThePfNumberAndFillsNoQueueSlots) {
    ASSERT_EQ(Open(0), KOP_SUCCESS);
    // An open without flags sends no admin command, and the queue slots stay empty, so even the
    // initialise call has nothing to run.
    EXPECT_EQ(Model().Opcodes.size(), 0u);
    EXPECT_EQ(KopInitializeAdminQ(Handle, 32), KOP_NOT_IMPLEMENTED);
}

// The window is 0x800000 bytes and an access takes four. At 0x7FFFFC the last byte is 0x7FFFFF and
// fits; at 0x7FFFFD it would be 0x800000, one past the end.
TEST_F(HalvxTest, Registers_ADwordMustFitTheWindowAndDeadBeefIsReported) {
    ASSERT_EQ(Open(0), KOP_SUCCESS);
    struct Case {
        uint32_t offset;
        uint32_t status;
    } const cases[] = {{0x7FFFFC, KOP_SUCCESS}, {0x7FFFFD, KOP_INVALID_MAC_REGISTER}, {0x800000, KOP_INVALID_MAC_REGISTER}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(KopWriteMacRegister32(Handle, c.offset, 0x5A5A5A5A), c.status);
        uint32_t value = 0;
        EXPECT_EQ(KopReadMacRegister32(Handle, c.offset, &value), c.status);
    }
    uint32_t value = 0;
    // The address is valid here; the status comes from the value read. That value is still handed
    // to the caller, as the next check shows.
    EXPECT_EQ(KopReadMacRegister32(Handle, emu::halvxreg::kDeadBeef, &value), KOP_INVALID_MAC_REGISTER);
    EXPECT_EQ(value, 0xDEADBEEFu);
}

TEST_F(HalvxTest, SendAdminQCmd_LargeBufferCarriesItsFlags) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    halvx_aq_desc desc = Command(halvx_aqc_opc_driver_version);
    uint8_t buffer[513] = {};
    ASSERT_EQ(KopSendAdminQCmd(Handle, &desc, sizeof(desc), buffer, sizeof(buffer), 0), KOP_SUCCESS);
    // Compared with the whole mask, so bits 0x2000, 0x1000 and 0x200 must all be set in the flags
    // the device received.
    EXPECT_EQ(Model().Flags.back() & 0x3200, 0x3200);
    // The descriptor size is checked too: 31 is refused where sizeof(desc) passed above.
    EXPECT_EQ(KopSendAdminQCmd(Handle, &desc, 31, nullptr, 0, 0), KOP_INVALID_PARAMETER);
}

TEST_F(HalvxTest, SendAdminQCmd_FirmwareErrorAndTimeout) {
    // Faults are keyed by opcode: the configuration read is answered with return value 5, the
    // configuration write is never answered.
    ASSERT_EQ(Open(kAdminFlags, "fault_0x0704=5 fault_0x0705=noanswer"), KOP_SUCCESS);
    halvx_aq_desc desc = Command(halvx_aqc_opc_nvm_cfg_read);
    EXPECT_EQ(KopSendAdminQCmd(Handle, &desc, sizeof(desc), nullptr, 0, 0), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    // The public status says only that the command failed; the firmware's own code reaches the
    // caller in the descriptor.
    EXPECT_EQ(desc.retval, 5);
    desc = Command(halvx_aqc_opc_nvm_cfg_write);
    // The timeout is a number of polls, so 3 keeps this first case short.
    Hw()->cq.sq_cmd_timeout = 3;
    EXPECT_EQ(KopSendAdminQCmd(Handle, &desc, sizeof(desc), nullptr, 0, 0), KOP_ADMIN_QUEUE_COMMAND_TIMEOUT);
    // With the open's timeout: 20,000 polls 1 ms apart.
    Hw()->cq.sq_cmd_timeout = 20000;
    desc = Command(halvx_aqc_opc_nvm_cfg_write);
    const uint64_t start = Host->host().NowNanoseconds();
    EXPECT_EQ(KopSendAdminQCmd(Handle, &desc, sizeof(desc), nullptr, 0, 0), KOP_ADMIN_QUEUE_COMMAND_TIMEOUT);
    // 20,000 polls of 1 ms are 20 s, or 20,000,000,000 ns on the host's clock. A lower bound is
    // used because other steps may add time.
    EXPECT_GE(Host->host().NowNanoseconds() - start, 20'000'000'000ull);
}

// The ring has 32 entries and one stays free, so that a full ring can be told from an empty one.
// An unanswered command keeps its entry after its timeout, so 31 of them use up the room and the
// next is refused.
TEST_F(HalvxTest, SendAdminQCmd_FullRingHoldsThirtyOneCommands) {
    ASSERT_EQ(Open(kAdminFlags, "fault_0x0705=noanswer"), KOP_SUCCESS);
    Hw()->cq.sq_cmd_timeout = 1;
    for (int i = 0; i < 31; ++i) {
        halvx_aq_desc desc = Command(halvx_aqc_opc_nvm_cfg_write);
        // Sent below the public layer to see its own error codes. The last check of this test
        // shows the public call turning the full ring into its general send failure.
        ASSERT_EQ(halvx_send_ctrlq_cmd(Hw(), &Hw()->cq, &desc, nullptr, 0, nullptr), HALVX_ERR_AQ_TIMEOUT) << i;
    }
    halvx_aq_desc desc = Command(halvx_aqc_opc_nvm_cfg_write);
    EXPECT_EQ(halvx_send_ctrlq_cmd(Hw(), &Hw()->cq, &desc, nullptr, 0, nullptr), HALVX_ERR_AQ_FULL);
    EXPECT_EQ(KopSendAdminQCmd(Handle, &desc, sizeof(desc), nullptr, 0, 0), KOP_SEND_ADMIN_QUEUE_COMMAND_FAILED);
}

TEST_F(HalvxTest, ReceiveAdminQCmd_EventsAreCutToTheBufferAndCounted) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    halvx_aq_desc desc{};
    uint32_t pending = 7;
    EXPECT_EQ(KopReceiveAdminQCmd(Handle, &desc, sizeof(desc), nullptr, 0, &pending), KOP_NO_RECEIVE_PENDING);
    ASSERT_EQ(halvx_init_nvm(Hw()), HALVX_SUCCESS);
    // Each word update leaves one completion event in the receive ring, so two are waiting
    // afterwards.
    for (uint32_t word : {0x50u, 0x51u}) ASSERT_EQ(__halvx_write_sr_word(Hw(), word, 0x1111), HALVX_SUCCESS);
    uint8_t small[2] = {0xEE, 0xEE};
    ASSERT_EQ(KopReceiveAdminQCmd(Handle, &desc, sizeof(desc), small, sizeof(small), &pending), KOP_SUCCESS);
    EXPECT_EQ(desc.opcode, halvx_aqc_opc_nvm_update);
    // The count is what remains after the event just taken: 2 - 1 = 1.
    EXPECT_EQ(pending, 1u);
}

TEST_F(HalvxTest, SendAndReceive_BothRingsWrapPastTheirLastEntry) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    ASSERT_EQ(halvx_init_nvm(Hw()), HALVX_SUCCESS);
    // 32 entries each: 3 rounds of 20 updates with their 20 events pass both ends.
    for (uint32_t round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        for (uint32_t i = 0; i < 20; ++i) {
            // Values differ between rounds, so a word left over from an earlier round cannot pass
            // the check at the end. The last word of round 2 is 219.
            const auto value = static_cast<uint16_t>(round * 100 + i);
            ASSERT_EQ(__halvx_write_sr_word(Hw(), 0x50 + i, value), HALVX_SUCCESS) << i;
        }
        // Draining within each round keeps at most 20 events in the 32-entry ring while the
        // positions still move on past its end.
        for (uint32_t i = 0; i < 20; ++i) {
            halvx_aq_desc desc{};
            uint32_t pending = 0;
            ASSERT_EQ(KopReceiveAdminQCmd(Handle, &desc, sizeof(desc), nullptr, 0, &pending), KOP_SUCCESS) << i;
            EXPECT_EQ(desc.opcode, halvx_aqc_opc_nvm_update);
            // Events give byte offsets while the write takes word numbers: word 0x50 is reported
            // as 0xA0.
            EXPECT_EQ(KopGetAqParams<halvx_aqc_nvm>(&desc).offset, 2 * (0x50 + i));
            EXPECT_EQ(pending, 19 - i);
        }
        EXPECT_EQ(Model().ShadowWord(0x50 + 19), round * 100 + 19);
    }
}

TEST_F(HalvxTest, ResetAdapterEx_LevelsFourToSevenOnly) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    // The levels just outside the accepted range. Neither may reset the device or stop the queue,
    // which the next two checks confirm.
    for (uint32_t level : {3u, 8u}) EXPECT_EQ(KopResetAdapterEx(Handle, level), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(Model().Resets, 0u);
    EXPECT_EQ(_KopHalvxGetFamilyState(Handle)->AdminQueueRunning, 1);
    EXPECT_EQ(KopResetAdapterEx(Handle, 6), KOP_SUCCESS);  // core reset
    EXPECT_EQ(Model().Resets, 1u);
    EXPECT_EQ(KopResetAdapterEx(Handle, 7), KOP_SUCCESS);  // PF reset
    // The model's counter does not move on a PF reset, so it still shows the core reset before it.
    EXPECT_EQ(Model().Resets, 1u);
    EXPECT_EQ(_KopHalvxGetFamilyState(Handle)->AdminQueueRunning, 1);
    // The running flag alone would not prove that the rings work after the resets, so a real
    // command is sent.
    halvx_aq_desc desc = Command(halvx_aqc_opc_get_version);
    EXPECT_EQ(KopSendAdminQCmd(Handle, &desc, sizeof(desc), nullptr, 0, 0), KOP_SUCCESS);
}

TEST_F(HalvxTest, Nvm_BlankNvm_IsRefusedAndAnswersProgrammingMode4) {
    ASSERT_EQ(Open(kAdminFlags, "blank=1"), KOP_SUCCESS);
    // The mode is still 0 after the open; the blank state is noticed and recorded by
    // halvx_init_nvm.
    EXPECT_EQ(KopGetFlashProgrammingMode(Handle), 0u);
    EXPECT_EQ(halvx_init_nvm(Hw()), HALVX_ERR_NVM_BLANK_MODE);
    EXPECT_EQ(KopGetFlashProgrammingMode(Handle), 4u);
}

TEST_F(HalvxTest, Nvm_InitReadsVersionsAndBufferReadsSplitAtSectors) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    ASSERT_EQ(halvx_init_nvm(Hw()), HALVX_SUCCESS);
    EXPECT_EQ(Hw()->sr_size, 4096);
    EXPECT_EQ(Hw()->etrack_id, 0x80001234u);
    EXPECT_EQ(Hw()->oem_ver, 0x00010002u);
    EXPECT_EQ(Hw()->dev_starter_version, 0x0102);
    Model().Opcodes.clear();
    // The count goes in as the number of words wanted and comes back as the number read, which is
    // why it is set again before the second read.
    uint16_t words = 10;
    uint16_t data[10] = {};
    ASSERT_EQ(halvx_read_sr_buf(Hw(), 2040, &words, data), HALVX_SUCCESS);
    EXPECT_EQ(words, 10);
    for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(data[i], Model().ShadowWord(2040 + i));
    // Words 2040 to 2049 cross the boundary at 2048, so the read splits into 8 and 2 words: two
    // 0x0701 commands between one acquire (0x0008) and one release (0x0009).
    const std::vector<uint16_t> expected = {0x0008, 0x0701, 0x0701, 0x0009};
    EXPECT_EQ(Model().Opcodes, expected);
    // Crossing 1,024 but no 2,048-word sector boundary: one read.
    Model().Opcodes.clear();
    words = 10;
    ASSERT_EQ(halvx_read_sr_buf(Hw(), 1020, &words, data), HALVX_SUCCESS);
    EXPECT_EQ(data[9], Model().ShadowWord(1029));
    EXPECT_EQ(Model().Opcodes, (std::vector<uint16_t>{0x0008, 0x0701, 0x0009}));
    uint16_t value = 0;
    // With 4,096 words the last valid one is 4095, so 4096 is refused.
    EXPECT_EQ(halvx_read_sr_word_aq(Hw(), 4096, &value), HALVX_ERR_PARAM);
}

TEST_F(HalvxTest, Nvm_ChecksumLeavesOutItsWordAndBothAreas) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    ASSERT_EQ(halvx_init_nvm(Hw()), HALVX_SUCCESS);
    uint16_t computed = 0;
    EXPECT_EQ(halvx_validate_sr_checksum(Hw(), &computed), HALVX_SUCCESS);
    EXPECT_EQ(computed, Model().ShadowWord(0x3F));
    // SetShadowWord changes the model behind the adapter's back and leaves the stored checksum
    // alone. Validation still passes only if the changed words are left out of the sum.
    Model().SetShadowWord(0x400 + 17, 0x7777);  // inside the VPD area
    Model().SetShadowWord(0x800 + 511, 0x7777);  // inside the PCIe alternate area
    EXPECT_EQ(halvx_validate_sr_checksum(Hw(), nullptr), HALVX_SUCCESS);
    // Word 0x60 lies in neither area, so the stored checksum no longer matches and both validation
    // functions must notice.
    Model().SetShadowWord(0x60, 0x7777);
    EXPECT_EQ(halvx_validate_sr_checksum(Hw(), nullptr), HALVX_ERR_NVM_CHECKSUM);
    EXPECT_EQ(halvx_nvm_validate_checksum(Hw()), HALVX_ERR_NVM_CHECKSUM);
    // The update runs while the write resource is held, and the resource is given back before the
    // checksum is validated again.
    ASSERT_EQ(halvx_acquire_nvm(Hw(), HALVX_RESOURCE_WRITE), HALVX_SUCCESS);
    ASSERT_EQ(halvx_update_sr_checksum(Hw()), HALVX_SUCCESS);
    halvx_release_nvm(Hw());
    EXPECT_EQ(halvx_nvm_validate_checksum(Hw()), HALVX_SUCCESS);
    // The update wrote the checksum word, so its completion event is waiting: word 0x3F is byte
    // offset 0x7E, length 2.
    EXPECT_EQ(_KopHalvxWaitForNvmCompletion(Handle, 0, 2 * 0x3F, 2), KOP_SUCCESS);
}

TEST_F(HalvxTest, Nvm_ReadOnlyWordIsRefusedWithReturnValueOne) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    ASSERT_EQ(halvx_init_nvm(Hw()), HALVX_SUCCESS);
    // The call returns a general queue error; the firmware's reason has to be read from
    // sq_last_status.
    EXPECT_EQ(__halvx_write_sr_word(Hw(), 0x38, 1), HALVX_ERR_AQ_ERROR);
    EXPECT_EQ(Hw()->cq.sq_last_status, HALVX_AQ_RC_EPERM);
    // A word past the end is refused as a parameter error, unlike the read-only word, which the
    // firmware refuses.
    EXPECT_EQ(__halvx_write_sr_word(Hw(), 4096, 1), HALVX_ERR_PARAM);
}

TEST_F(HalvxTest, Nvm_CompletionWait_FailsAfterEightySecondsWithoutItsEvent) {
    ASSERT_EQ(Open(kAdminFlags, "event_missing=missing"), KOP_SUCCESS);
    ASSERT_EQ(halvx_init_nvm(Hw()), HALVX_SUCCESS);
    // The update itself succeeds; only its completion event is withheld, so the wait below runs to
    // its limit.
    ASSERT_EQ(__halvx_write_sr_word(Hw(), 0x50, 2), HALVX_SUCCESS);
    const uint64_t start = Host->host().NowNanoseconds();
    // Word 0x50 seen as bytes: offset 0xA0, length 2.
    EXPECT_EQ(_KopHalvxWaitForNvmCompletion(Handle, 0, 0xA0, 2), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    EXPECT_GE(Host->host().NowNanoseconds() - start, 80'000'000'000ull);
}

TEST_F(HalvxTest, Nvm_ResourceBusyIsRetriedUntilGranted) {
    ASSERT_EQ(Open(kAdminFlags, "resource_busy=busy:2"), KOP_SUCCESS);
    EXPECT_EQ(halvx_acquire_res(Hw(), 1, HALVX_RESOURCE_READ), HALVX_SUCCESS);
    // Two busy answers and the grant make three requests. The list also covers the open, so this
    // holds only while the open sends no such request itself.
    EXPECT_EQ(std::count(Model().Opcodes.begin(), Model().Opcodes.end(), 0x0008), 3);
}

TEST_F(HalvxTest, Nvm_NoWorkEndsTheAcquire) {
    ASSERT_EQ(Open(kAdminFlags, "fault_0x0008=13"), KOP_SUCCESS);
    // Return value 13 gets a status of its own, so the caller can tell it from a failed request.
    EXPECT_EQ(halvx_acquire_res(Hw(), 1, HALVX_RESOURCE_WRITE), HALVX_ERR_AQ_NO_WORK);
}

TEST_F(HalvxTest, PartNumber_ReadsTheBlockAndBoundsItsPointer) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    ASSERT_EQ(halvx_init_nvm(Hw()), HALVX_SUCCESS);
    uint8_t text[11] = {};
    ASSERT_EQ(halvx_read_pba_string(Hw(), text, sizeof(text)), HALVX_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<char*>(text), "G12345-001");
    // The text is 10 characters and needs an 11th byte for its terminator, so a 10-byte buffer is
    // refused.
    EXPECT_EQ(halvx_read_pba_string(Hw(), text, 10), HALVX_ERR_PARAM);
    // The block's length word counts itself, so 1 means no text. One byte is then enough, and its
    // preset 0xFF shows that the terminator was really written.
    Model().SetShadowWord(0x100, 1);
    uint8_t one[1] = {0xFF};
    EXPECT_EQ(halvx_read_pba_string(Hw(), one, 1), HALVX_SUCCESS);
    EXPECT_EQ(one[0], 0);
    // Word 0x16 points to the block. Moved to 4094 with a length of 6, the block would end at word
    // 4100, beyond the 4,096 that exist.
    Model().SetShadowWord(0x16, 4094);
    Model().SetShadowWord(4094, 6);  // runs past the shadow RAM's end
    EXPECT_EQ(halvx_read_pba_string(Hw(), text, sizeof(text)), HALVX_ERR_PARAM);
}

TEST_F(HalvxTest, EepromSlots_AfterAnOrdinaryOpen_CannotReachTheShadowRam) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    // Preset to 99 so that the 0 is seen to come from the call.
    uint32_t size = 99;
    EXPECT_EQ(KopGetEepromSize(Handle, &size), KOP_SUCCESS);
    EXPECT_EQ(size, 0u);
    uint16_t value = 0;
    // With a size of 0 even word 0 is out of range.
    EXPECT_EQ(KopReadEeprom16(Handle, 0, &value), KOP_INVALID_PARAMETER);
    uint16_t checksum = 0;
    EXPECT_EQ(KopCalculateEepromChecksum(Handle, &checksum), KOP_NOT_IMPLEMENTED);
    char text[32];
    uint32_t length = sizeof(text);
    EXPECT_EQ(KopReadPartNumberString(Handle, text, &length), KOP_FAILED_READ_EEPROM_EEPROM_IMAGE);
}

TEST_F(HalvxTest, ShadowRam_UpdatesPersistInTheStore) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    ASSERT_EQ(halvx_init_nvm(Hw()), HALVX_SUCCESS);
    ASSERT_EQ(__halvx_write_sr_word(Hw(), 0x70, 0x4242), HALVX_SUCCESS);
    emu::EmuStoreRecord record;
    // A second view of the same record, found by model name and location, so the check reads what
    // was stored and not the model's memory.
    emu::EmuAdapterStore store(Host->host(), "halvx", 0, 6, 0);
    ASSERT_EQ(store.Load(&record), emu::EmuAdapterStore::LoadResult::Loaded);
    const std::vector<uint8_t>& bytes = record.Sections.at("shadowram");
    // Word 0x70 starts at byte 0xE0. Both bytes of 0x4242 are equal, so these checks say nothing
    // about byte order.
    EXPECT_EQ(bytes[2 * 0x70], 0x42);
    EXPECT_EQ(bytes[2 * 0x70 + 1], 0x42);
}

// Every public call after a plain open, for each kind of open: the calls the module offers answer
// from the device (the admin-queue calls with any of the top four open flags, the shadow-RAM calls
// with EEPROM access), every other slot is empty so its call answers Not Implemented. The bring-up
// does not size the shadow RAM, so its word calls are refused; module 8 offers no flash ownership,
// so the checksum calls answer Not Implemented from the module itself.
class HalvxCallsTest : public HalvxTest {
public:
    using HalvxTest::Model;
};

namespace calls {

constexpr uint32_t kNi = KOP_NOT_IMPLEMENTED;
constexpr uint32_t kOk = KOP_SUCCESS;
constexpr uint32_t kBad = KOP_INVALID_PARAMETER;
// Indexes both kKindFlags and the Want columns, so a new kind needs an entry in each, in the same
// order; kKinds is the count.
enum Kind { kPlain, kFirmware, kEeprom, kTxRx, kKinds };
constexpr uint32_t kKindFlags[kKinds] = {0, KOP_INIT_FIRMWARE_COMMANDS, KOP_INIT_EEPROM, KOP_INIT_TXRX};

// Slots filled by every open. A filled slot may still refuse: StartAdapter is listed here, yet its
// row in the table wants Not Implemented.
const std::set<std::string> kAlways = {
    "InitAdapterFunctions", "InitializeAdapter",  "StartAdapter",  "ReleaseAdapter",
    "GetAdapterFamily",     "GetRegisterSetAddress", "ReadMacRegister32", "WriteMacRegister32",
    "ResetAdapter",         "StopAdapter",        "ResetAdapterEx", "GetFlashProgrammingMode"};
const std::set<std::string> kAdminQueue = {"InitializeAdminQ", "ShutdownAdminQ", "SendAdminQCmd", "ReceiveAdminQCmd"};
// Filled only when the open asks for EEPROM access. The two image writes are checked as slots but
// have no row in the call table.
const std::set<std::string> kShadowRam = {
    "GetEepromSize",       "GetEepromVersion",  "IsShadowRamWordAPointer", "ReadETrackId",
    "WriteETrackId",       "ReadPartNumberString", "WriteEeprom16",        "ReadEeprom16",
    "ReadEepromBuffer16",  "ValidateEepromChecksum", "UpdateEepromChecksum", "CalculateEepromChecksum",
    "WriteEepromImage",    "WriteSharedEepromImage"};

struct Call {
    const char* Name;
    // A plain function pointer, so the lambdas cannot capture; the fixture is passed in for rows
    // that look at the model.
    uint32_t (*Run)(HalvxCallsTest&, KOP_ADAPTER_HANDLE);
    uint32_t Want[kKinds];
};

}  // namespace calls

// The order of the rows matters, since they share one open. InitializeAdminQ wants "already
// initialized" and so has to run before ShutdownAdminQ, which comes last.
const calls::Call kHalvxCalls[] = {
    {"StopAdapter", [](HalvxCallsTest&, KOP_ADAPTER_HANDLE h) { return KopStopAdapter(h); },
     {calls::kOk, calls::kOk, calls::kOk, calls::kOk}},
    // Start is not implemented by the module itself.
    {"StartAdapter", [](HalvxCallsTest&, KOP_ADAPTER_HANDLE h) { return KopStartAdapter(h); },
     {calls::kNi, calls::kNi, calls::kNi, calls::kNi}},
    {"GetAdapterFamily",
     [](HalvxCallsTest&, KOP_ADAPTER_HANDLE h) { return KopGetAdapterFamily(h) == 8 ? calls::kOk : calls::kNi; },
     {calls::kOk, calls::kOk, calls::kOk, calls::kOk}},
    {"GetRegisterSetAddress",
     [](HalvxCallsTest&, KOP_ADAPTER_HANDLE h) {
         uint64_t physical = 0;
         const bool mapped = KopGetRegisterSetAddress(h, &physical) != nullptr;
         // The physical address must be the bar0 address given in the machine text of Open.
         return mapped && physical == 0x2000000000ull ? calls::kOk : calls::kNi;
     },
     {calls::kOk, calls::kOk, calls::kOk, calls::kOk}},
    {"WriteMacRegister32 and ReadMacRegister32",
     [](HalvxCallsTest& t, KOP_ADAPTER_HANDLE h) {
         uint32_t status = KopWriteMacRegister32(h, 0x7FFF00, 0x600DF00D);
         if (status != calls::kOk) return status;
         EXPECT_EQ(t.Model().Peek(0x7FFF00), 0x600DF00Du);
         // The read uses the next register, filled from the model's side, so it cannot pass by
         // returning the value just written.
         t.Model().Poke(0x7FFF04, 0x0BADCAFE);
         uint32_t value = 0;
         status = KopReadMacRegister32(h, 0x7FFF04, &value);
         EXPECT_EQ(value, 0x0BADCAFEu);
         return status;
     },
     {calls::kOk, calls::kOk, calls::kOk, calls::kOk}},
    // The programming-mode byte, never set (an empty slot answers 3).
    {"GetFlashProgrammingMode", [](HalvxCallsTest&, KOP_ADAPTER_HANDLE h) { return KopGetFlashProgrammingMode(h); },
     {0, 0, 0, 0}},
    {"SendAdminQCmd",
     [](HalvxCallsTest& t, KOP_ADAPTER_HANDLE h) {
         halvx_aq_desc desc;
         halvx_fill_dflt_direct_cmd_desc(&desc, halvx_aqc_opc_get_version);
         const size_t before = t.Model().Opcodes.size();
         const uint32_t status = KopSendAdminQCmd(h, &desc, sizeof(desc), nullptr, 0, 0);
         // A successful send must have reached the device as exactly one command; with an empty
         // slot there is nothing to count.
         if (status == calls::kOk) {
             EXPECT_EQ(t.Model().Opcodes.size(), before + 1);
         }
         return status;
     },
     {calls::kNi, calls::kOk, calls::kOk, calls::kOk}},
    {"ReceiveAdminQCmd",
     [](HalvxCallsTest&, KOP_ADAPTER_HANDLE h) {
         halvx_aq_desc desc{};
         uint32_t pending = 0;
         return KopReceiveAdminQCmd(h, &desc, sizeof(desc), nullptr, 0, &pending);
     },
     {calls::kNi, KOP_NO_RECEIVE_PENDING, KOP_NO_RECEIVE_PENDING, KOP_NO_RECEIVE_PENDING}},
    {"InitializeAdminQ", [](HalvxCallsTest&, KOP_ADAPTER_HANDLE h) { return KopInitializeAdminQ(h, 32); },
     {calls::kNi, KOP_ADMIN_QUEUE_ALREADY_INITIALIZED, KOP_ADMIN_QUEUE_ALREADY_INITIALIZED,
      KOP_ADMIN_QUEUE_ALREADY_INITIALIZED}},
    {"GetEepromSize",
     [](HalvxCallsTest&, KOP_ADAPTER_HANDLE h) {
         uint32_t words = 99;
         const uint32_t status = KopGetEepromSize(h, &words);
         if (status == calls::kOk) {
             EXPECT_EQ(words, 0u);
         }
         return status;
     },
     {calls::kNi, calls::kNi, calls::kOk, calls::kNi}},
    {"ReadEeprom16",
     [](HalvxCallsTest&, KOP_ADAPTER_HANDLE h) {
         uint16_t value = 0;
         return KopReadEeprom16(h, 0, &value);
     },
     {calls::kNi, calls::kNi, calls::kBad, calls::kNi}},
    {"ReadEepromBuffer16",
     [](HalvxCallsTest&, KOP_ADAPTER_HANDLE h) {
         uint16_t value = 0;
         return KopReadEepromBuffer16(h, 0, 1, &value);
     },
     {calls::kNi, calls::kNi, calls::kBad, calls::kNi}},
    {"WriteEeprom16", [](HalvxCallsTest&, KOP_ADAPTER_HANDLE h) { return KopWriteEeprom16(h, 0x50, 1); },
     {calls::kNi, calls::kNi, calls::kBad, calls::kNi}},
    {"GetEepromVersion",
     [](HalvxCallsTest&, KOP_ADAPTER_HANDLE h) {
         char text[64] = {};
         return KopGetEepromVersion(h, text);
     },
     {calls::kNi, calls::kNi, calls::kBad, calls::kNi}},
    {"ReadETrackId",
     [](HalvxCallsTest&, KOP_ADAPTER_HANDLE h) {
         uint32_t id = 0;
         return KopReadETrackId(h, &id);
     },
     {calls::kNi, calls::kNi, calls::kBad, calls::kNi}},
    {"WriteETrackId", [](HalvxCallsTest&, KOP_ADAPTER_HANDLE h) { return KopWriteETrackId(h, 0x80001234); },
     {calls::kNi, calls::kNi, calls::kBad, calls::kNi}},
    {"ReadPartNumberString",
     [](HalvxCallsTest&, KOP_ADAPTER_HANDLE h) {
         char text[32] = {};
         uint32_t length = sizeof(text);
         return KopReadPartNumberString(h, text, &length);
     },
     {calls::kNi, calls::kNi, KOP_FAILED_READ_EEPROM_EEPROM_IMAGE, calls::kNi}},
    {"IsShadowRamWordAPointer",
     [](HalvxCallsTest&, KOP_ADAPTER_HANDLE h) {
         // Checks two words that are pointers and two that are not, so an answer that is the same
         // for every word fails. Word 0x3F holds the checksum.
         return KopIsShadowRamWordAPointer(h, 4) && KopIsShadowRamWordAPointer(h, 80) &&
                        !KopIsShadowRamWordAPointer(h, 16) && !KopIsShadowRamWordAPointer(h, 0x3F)
                    ? calls::kOk
                    : calls::kNi;
     },
     {calls::kNi, calls::kNi, calls::kOk, calls::kNi}},
    // Without a flash-ownership slot the checksum calls stop at the ownership.
    {"ValidateEepromChecksum", [](HalvxCallsTest&, KOP_ADAPTER_HANDLE h) { return KopValidateEepromChecksum(h); },
     {calls::kNi, calls::kNi, calls::kNi, calls::kNi}},
    {"UpdateEepromChecksum", [](HalvxCallsTest&, KOP_ADAPTER_HANDLE h) { return KopUpdateEepromChecksum(h); },
     {calls::kNi, calls::kNi, calls::kNi, calls::kNi}},
    {"CalculateEepromChecksum",
     [](HalvxCallsTest&, KOP_ADAPTER_HANDLE h) {
         uint16_t checksum = 0;
         return KopCalculateEepromChecksum(h, &checksum);
     },
     {calls::kNi, calls::kNi, calls::kNi, calls::kNi}},
    {"ResetAdapterEx core reset",
     [](HalvxCallsTest& t, KOP_ADAPTER_HANDLE h) {
         const uint32_t resets = t.Model().Resets;
         const uint32_t status = KopResetAdapterEx(h, 6);
         // With KOP_INIT_TXRX the status is Not Implemented although the reset took place, because
         // the start after it is what fails. A plain open already stops at the queue shutdown, so
         // the counter is not checked there.
         if (status != calls::kNi || (h->InitFlags & KOP_INIT_TXRX) != 0) {
             EXPECT_EQ(t.Model().Resets, resets + 1);
         }
         return status;
     },
     // Without the admin queue its shutdown is not implemented; with bit 31 the start after it.
     {calls::kNi, calls::kOk, calls::kOk, calls::kNi}},
    {"ResetAdapter", [](HalvxCallsTest&, KOP_ADAPTER_HANDLE h) { return KopResetAdapter(h); },
     {calls::kNi, calls::kOk, calls::kOk, calls::kNi}},
    {"ShutdownAdminQ", [](HalvxCallsTest&, KOP_ADAPTER_HANDLE h) { return KopShutdownAdminQ(h); },
     {calls::kNi, calls::kOk, calls::kOk, calls::kOk}},
};

TEST_F(HalvxCallsTest, EveryKindOfOpen_OfferedCallsAnswerFromTheDevice_OthersAreNotImplemented) {
    for (uint32_t k = 0; k < calls::kKinds; ++k) {
        SCOPED_TRACE(k);
        ASSERT_EQ(Open(calls::kKindFlags[k]), KOP_SUCCESS);
        // A copy, so the slots added for one kind do not carry over to the next.
        std::set<std::string> offered = calls::kAlways;
        if (k != calls::kPlain) offered.insert(calls::kAdminQueue.begin(), calls::kAdminQueue.end());
        if (k == calls::kEeprom) offered.insert(calls::kShadowRam.begin(), calls::kShadowRam.end());
        EXPECT_EQ(FilledSlotDifferences(Handle->Functions, offered), "");
        for (const calls::Call& call : kHalvxCalls) {
            SCOPED_TRACE(call.Name);
            EXPECT_EQ(call.Run(*this, Handle), call.Want[k]);
        }
        // The table ends with the queue shut down, so the next kind needs a new host and a new
        // open.
        TearDown();
    }
}

}  // namespace halvx_test
