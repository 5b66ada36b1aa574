// The 40G module's firmware information (version, recovery mode, API check, update flow, NVM
// feature configuration and preservation list), its register access in both register modes, the
// firmware-routed registers and resets by level, the PHY identity, the adapter's MAC address and
// its maximum packet size, driven through the emulated 40G adapter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../adapters/module5/brak_adminq.h"
#include "../adapters/module5/brak_common.h"
#include "../adapters/module5/brak_eeprom.h"
#include "../adapters/module5/brak_flash.h"
#include "../adapters/module5/brak_i_ops.h"
#include "../adapters/module5/brak_osdep.h"
#include "../adapters/module5/brak_phy.h"
#include "../adapters/module5/brak_txrx.h"
#include "devices/brak/braknvm.h"
#include "support/brakadapter.h"
#include "support/loglines.h"

namespace brakinfo_test {

namespace {

// Adds the base-driver flag to the two flags Start uses by default. Tests that pass it expect the
// module's direct register slots to be inert: reads give 0, writes are dropped and
// _KopBrakAreRegistersAccessible answers false, so registers can then be reached through the
// firmware's commands.
constexpr uint32_t kBaseDriverFlags = KOP_INIT_EEPROM | KOP_INIT_FLASH | KOP_INIT_FORCE_BASE_DRIVER;

// Fixture for the tests below. A test opens the module with Start, then shapes the situation
// through Handle, State(), Hw(), Model() or Adapter(), calls one operation and compares its
// status, its outputs and the commands the emulated firmware received. Changes to those objects
// come after Start, because Start opens the module anew. A loop that opens once per case closes
// with CloseModule before the next Start.
class BrakInfoTest : public BrakModuleTest {
protected:
    // Opens 0:3:0.0 through KopInitializeAdapter and module 5: on the tools rings (kernel support
    // driver), or driverless on the base driver's road; the flags choose base-driver mode.
    void Start(const std::string& keys = "", bool rings = true,
               uint32_t init_flags = KOP_INIT_EEPROM | KOP_INIT_FLASH) {
        // A failed ASSERT here leaves Start but not the test that called it. Loops therefore wrap
        // the call in ASSERT_NO_FATAL_FAILURE, or the test would go on with a handle that was not
        // opened.
        ASSERT_EQ(OpenModule({.Keys = keys, .Rings = rings, .InitFlags = init_flags}), KOP_SUCCESS);
        ASSERT_NE(State(), nullptr);
        // The open sends commands of its own. Clearing the counts lets the tests compare
        // Commands(opcode) with plain numbers such as 0 or 2. The total in Adapter().Commands and
        // the descriptors in LastByOpcode are not cleared here, so a test of the total takes its
        // own snapshot first.
        Adapter().CommandCounts.clear();
    }
    // Every tools-queue claim was given back (the base driver's road keeps no count of its own).
    void ExpectToolsGivenBack(bool rings = true) {
        if (rings) {
            EXPECT_EQ(State()->ToolsNesting, 0);
        }
    }
    // Makes the emulated firmware answer this opcode with the given return code from now on,
    // replacing an earlier fault for it. Unlike a "fault_0x..." key it starts after the open, so
    // the open itself runs undisturbed. The code is the firmware's, not a KOP status: 5 comes back
    // to callers as KOP_ADMIN_QUEUE_COMMAND_FAILED.
    void FailCommand(uint16_t opcode, uint16_t code) {
        emu::EmuBrakFault fault;
        fault.ReturnCode = code;
        Adapter().Faults[opcode] = fault;
    }
    std::string Road(bool rings) { return rings ? "rings" : "base driver"; }

    DebugLogCapture Log;
};

// ---- firmware version, status and recovery mode ----

TEST_F(BrakInfoTest, FirmwareVersion_TextOnBothRoads) {
    // The blank after the API version belongs to the text even when no "DBG" follows, so callers
    // see it in normal mode. The last row has five-digit numbers: its 30 characters and the
    // terminator must fit in BRAK_FW_VERSION_TEXT_SIZE.
    const struct {
        bool Rings;
        const char* Keys;
        const char* Text;
    } cases[] = {
        {true, "", "FW:8.5 API:1.11 "},
        {false, "", "FW:8.5 API:1.11 "},
        {true, "programming_mode=1", "FW:8.5 API:1.11 DBG"},
        {true, "fw_version=65535.65535 api_version=1.65535 programming_mode=1", "FW:65535.65535 API:1.65535 DBG"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.Keys << " " << Road(c.Rings));
        ASSERT_NO_FATAL_FAILURE(Start(c.Keys, c.Rings));
        std::vector<char> text(BRAK_FW_VERSION_TEXT_SIZE, 'x');  // exactly the buffer the operation may fill
        ASSERT_EQ(_KopBrakGetFirmwareVersion(Handle, text.data()), KOP_SUCCESS);
        EXPECT_STREQ(text.data(), c.Text);
        ExpectToolsGivenBack(c.Rings);
        CloseModule();
    }
}

TEST_F(BrakInfoTest, FirmwareVersion_CommandFails_EmptyTextAndStatus) {
    Start();
    FailCommand(brak_aqc_opc_get_version, 5);
    // Capture starts after the open and with the initialization mask, the one under which the
    // failure message is expected.
    Log.Start(Host->host(), KOP_DEBUG_INITIALIZATION);
    std::vector<char> text(BRAK_FW_VERSION_TEXT_SIZE, 'x');
    EXPECT_EQ(_KopBrakGetFirmwareVersion(Handle, text.data()), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    // The buffer was filled with 'x', so the terminator must have been written by the failing
    // call. A caller that prints the text without looking at the status gets an empty string.
    EXPECT_EQ(text[0], '\0');
    ExpectToolsGivenBack();
    const auto lines = Log.Lines(Host->host());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Failed to fetch firmware version"), lines.end());
}

TEST_F(BrakInfoTest, FirmwareVersion_ToolsQueueOfAnotherProgram_Refused) {
    // The key makes the tools queue look held by someone else. The open still succeeds; the
    // refusal comes when the operation claims the queue.
    Start("tools_busy=held", true);
    std::vector<char> text(BRAK_FW_VERSION_TEXT_SIZE, 'x');
    const uint32_t before = Commands(brak_aqc_opc_get_version);
    EXPECT_EQ(_KopBrakGetFirmwareVersion(Handle, text.data()), KOP_RESOURCE_UNAVAILABLE);
    // An unchanged count shows that the claim is made before the command: without the queue
    // nothing may reach the firmware.
    EXPECT_EQ(Commands(brak_aqc_opc_get_version), before);
}

TEST_F(BrakInfoTest, RecoveryMode_RegisterValuesMapToModes) {
    Start();
    // Two codes each lead to modes 1 and 2, one each to modes 3 and 4. Codes outside the known
    // set, such as 52 and 0xFF, count as mode 0 and are no error.
    const struct {
        uint32_t Code;
        uint32_t Mode;
    } cases[] = {{0, 0}, {11, 1}, {48, 1}, {12, 2}, {49, 2}, {50, 3}, {51, 4}, {52, 0}, {0xFF, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Code);
        // The code sits in bits 16 to 23 and the other bits are all set, so a reader that forgets
        // to mask fails. The shift binds before the OR: code 48 (0x30) gives 0xFF30FFFF, which
        // must read as mode 1.
        Model().Poke(BRAK_FW_RECOVERY_REGISTER, c.Code << 16 | 0xFF00FFFF);
        // 99 is none of the expected modes, so a call that succeeds without writing its output is
        // caught.
        uint32_t mode = 99;
        ASSERT_EQ(_KopBrakGetFirmwareRecoveryMode(Handle, &mode), KOP_SUCCESS);
        EXPECT_EQ(mode, c.Mode);
        EXPECT_EQ(_KopBrakIsInRecoveryMode(Handle), c.Mode != 0);
    }
}

TEST_F(BrakInfoTest, RecoveryMode_FromTheAdaptersFirmwareState) {
    // Here the mode comes from the emulated firmware's own start-up state instead of a poked
    // register. It also shows that the module opens in each of the recovery modes 1 to 4, which is
    // needed to repair an adapter in that state.
    for (uint32_t mode = 0; mode <= 4; ++mode) {
        SCOPED_TRACE(mode);
        ASSERT_NO_FATAL_FAILURE(Start("recovery=" + std::to_string(mode)));
        uint32_t read = 99;
        ASSERT_EQ(_KopBrakGetFirmwareRecoveryMode(Handle, &read), KOP_SUCCESS);
        EXPECT_EQ(read, mode);
        CloseModule();
    }
}

TEST_F(BrakInfoTest, FirmwareStatus_QueueOrShadowRam) {
    // The answer is in the output and not in the return status: 0 means the firmware can be
    // reached, 1 that it cannot, and the call returns KOP_SUCCESS for both.
    Start();
    uint32_t status = 9;
    ASSERT_EQ(_KopBrakGetFirmwareStatus(Handle, &status), KOP_SUCCESS);
    EXPECT_EQ(status, 0u);  // the rings were brought up and run
    CloseModule();

    Start("", false);  // driverless: the shadow RAM answers through the base driver
    ASSERT_EQ(_KopBrakGetFirmwareStatus(Handle, &status), KOP_SUCCESS);
    EXPECT_EQ(status, 0u);
    // The slot is emptied after the open. The status still holds 0 from the call before, so the 1
    // expected below must have been written by the new call.
    Handle->Functions.ReadEeprom16 = nullptr;  // no shadow-RAM read: the firmware is not reachable
    ASSERT_EQ(_KopBrakGetFirmwareStatus(Handle, &status), KOP_SUCCESS);
    EXPECT_EQ(status, 1u);
}

TEST_F(BrakInfoTest, CheckFwApiSupport_VersionsAndWarnings) {
    Start();
    // The major version decides first: 0.20 is older although its minor number is high. With major
    // 1 the first PF type accepts minors 4 and 15 and reports 3 as older and 16 as newer. The
    // second PF type has a lower upper limit, so 1.13 is fine for one and newer for the other.
    const struct {
        KOP_MAC_TYPE MacType;
        uint16_t Major, Minor;
        uint32_t Status;
    } cases[] = {
        {KOP_BRAK_MAC_FIRST_PF, 1, 13, KOP_SUCCESS},
        {KOP_BRAK_MAC_FIRST_PF, 1, 15, KOP_SUCCESS},
        {KOP_BRAK_MAC_FIRST_PF, 1, 16, KOP_FW_MINOR_API_VERSION_NEWER},
        {KOP_BRAK_MAC_SECOND_PF, 1, 13, KOP_FW_MINOR_API_VERSION_NEWER},
        {KOP_BRAK_MAC_FIRST_PF, 1, 3, KOP_FW_MINOR_API_VERSION_OLDER},
        {KOP_BRAK_MAC_FIRST_PF, 1, 4, KOP_SUCCESS},
        {KOP_BRAK_MAC_FIRST_PF, 2, 0, KOP_FW_MAJOR_API_VERSION_NEWER},
        {KOP_BRAK_MAC_FIRST_PF, 0, 20, KOP_FW_MAJOR_API_VERSION_OLDER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.Major << "." << c.Minor << " mac 0x" << std::hex << c.MacType);
        Handle->MacType = c.MacType;
        // The check works on the versions kept in the queue structure, so each case can set them
        // directly without opening the module again.
        Hw().aq.api_maj_ver = c.Major;
        Hw().aq.api_min_ver = c.Minor;
        // The check forces the debug mask while it prints its warning. A value other than 0 is set
        // beforehand so that restoring it can be told apart from clearing it.
        Global_DebugPrintMask = KOP_DEBUG_EEPROM;
        EXPECT_EQ(_KopBrakCheckFwApiSupport(Handle), c.Status);
        EXPECT_EQ(Global_DebugPrintMask, KOP_DEBUG_EEPROM);  // the forced mask is put back
    }
    // The mask is a global and outlives the fixture; left set, it would change what later tests in
    // the same process print.
    Global_DebugPrintMask = 0;
}

// ---- the update flow ----

TEST_F(BrakInfoTest, UpdateFlow_WithoutLockdown_OnlyCounts) {
    // Without lockdown support the bracket is kept as a count alone: prepare takes it from 0 to 1,
    // complete back to 0, and a second complete finds 0 and is refused. No update command is sent
    // on the way.
    Start();
    ASSERT_EQ(_KopBrakPrepareUpdate(Handle), KOP_SUCCESS);
    EXPECT_EQ(_KopBrakCompleteUpdate(Handle), KOP_SUCCESS);
    EXPECT_EQ(Commands(brak_aqc_opc_nvm_update_in_process), 0u);
    EXPECT_EQ(_KopBrakCompleteUpdate(Handle), KOP_NVM_UPDATE_NOT_STARTED);
}

TEST_F(BrakInfoTest, UpdateFlow_NestedBracket_OnlyTheLastCompleteEnds) {
    for (bool rings : {true, false}) {
        SCOPED_TRACE(Road(rings));
        ASSERT_NO_FATAL_FAILURE(Start("", rings));
        // Lockdown support turns on the commands of the update flow. It is set after Start because
        // the capabilities belong to the opened module.
        Hw().dev_caps.fw_lockdown_support = 1;
        ASSERT_EQ(_KopBrakPrepareUpdate(Handle), KOP_SUCCESS);
        ASSERT_EQ(_KopBrakPrepareUpdate(Handle), KOP_SUCCESS);
        EXPECT_EQ(Commands(brak_aqc_opc_nvm_update_in_process), 2u);  // every prepare starts again
        // Byte 16 of the descriptor tells the firmware which end of the bracket this is: 1 on
        // prepare, 0 on the last complete.
        EXPECT_EQ(Adapter().LastByOpcode[brak_aqc_opc_nvm_update_in_process].Byte(16), 1);
        // The count goes from 2 to 1 here, so the firmware must not hear that the update is over
        // while the outer caller still writes. The next complete reaches 0 and sends the third
        // command.
        ASSERT_EQ(_KopBrakCompleteUpdate(Handle), KOP_SUCCESS);
        EXPECT_EQ(Commands(brak_aqc_opc_nvm_update_in_process), 2u);  // still open
        ASSERT_EQ(_KopBrakCompleteUpdate(Handle), KOP_SUCCESS);
        EXPECT_EQ(Commands(brak_aqc_opc_nvm_update_in_process), 3u);
        EXPECT_EQ(Adapter().LastByOpcode[brak_aqc_opc_nvm_update_in_process].Byte(16), 0);
        EXPECT_EQ(_KopBrakCompleteUpdate(Handle), KOP_NVM_UPDATE_NOT_STARTED);
        ExpectToolsGivenBack(rings);
        CloseModule();
    }
}

TEST_F(BrakInfoTest, UpdateFlow_Refusals) {
    // The same status can arise in two ways: from the capability flag, before anything is sent, or
    // from the firmware's return code 10. Other return codes, here 5, stay a general command
    // failure.
    const struct {
        const char* Keys;
        uint8_t LockdownActive;
        uint32_t Status;
        uint32_t Sends;
    } cases[] = {
        {"", 1, KOP_NVM_UPDATE_FW_LOCKDOWN, 0},                 // lockdown in place: nothing sent
        {"fault_0x0706=10", 0, KOP_NVM_UPDATE_FW_LOCKDOWN, 1},  // the firmware refuses access
        {"fault_0x0706=5", 0, KOP_ADMIN_QUEUE_COMMAND_FAILED, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Start(c.Keys));
        Hw().dev_caps.fw_lockdown_support = 1;
        Hw().dev_caps.fw_lockdown_status = c.LockdownActive;
        EXPECT_EQ(_KopBrakPrepareUpdate(Handle), c.Status);
        EXPECT_EQ(Commands(brak_aqc_opc_nvm_update_in_process), c.Sends);
        // A prepare that failed leaves no count behind. The caller must therefore not pair it with
        // a complete, which would be refused as not started.
        EXPECT_EQ(State()->UpdateFlowCount, 0);
        ExpectToolsGivenBack();
        EXPECT_EQ(_KopBrakCompleteUpdate(Handle), KOP_NVM_UPDATE_NOT_STARTED);
        CloseModule();
    }
}

// ---- NVM feature configuration ----

// One record {id, flags, value} as the firmware reads and writes them.
std::vector<uint8_t> Record(uint16_t id, uint16_t value) {
    // Both numbers are stored low byte first with two zero flag bytes between them. An id of
    // 0x1234 with value 2 gives the six bytes 34 12 00 00 02 00.
    return {static_cast<uint8_t>(id),    static_cast<uint8_t>(id >> 8),   0, 0,
            static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
}

// The link-mode entry's value in the adapter's NVM.
uint16_t LinkModeEntry(emu::EmuBrakAdapter& adapter) {
    // Looks straight into the adapter's NVM and not through the operations under test, so a write
    // can be checked without trusting the matching read. An entry address of 0 means the feature
    // is absent; otherwise the value is in the word after the id.
    const uint32_t entry = emu::BrakFindFeature(adapter, emu::braksr::kLinkModeFeature);
    return entry == 0 ? 0 : adapter.Word(entry + 1);
}

TEST_F(BrakInfoTest, FeatureConfig_ReadAndWriteThroughTheToolsQueue_BothRoads) {
    // Each pass opens the adapter again with its original NVM: the second pass expects the 40G
    // value once more although the first one wrote 10G.
    for (bool rings : {true, false}) {
        SCOPED_TRACE(Road(rings));
        ASSERT_NO_FATAL_FAILURE(Start("", rings));
        // The buffer is larger than the 6 bytes announced to the operation. The 0xEE filling lets
        // the check of byte 6 catch a write past the announced size.
        std::vector<uint8_t> buffer(64, 0xEE);
        uint16_t count = 0;
        ASSERT_EQ(_KopBrakReadNvmFeatureConfig(Handle, emu::braksr::kLinkModeFeature, buffer.data(), 6, &count),
                  KOP_SUCCESS);
        EXPECT_EQ(count, 1);
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 6),
                  Record(emu::braksr::kLinkModeFeature, emu::braksr::kLinkMode40G));
        EXPECT_EQ(buffer[6], 0xEE);
        const emu::EmuBrakDescriptor& read = Adapter().LastByOpcode[brak_aqc_opc_nvm_config_read];
        EXPECT_EQ(read.Word(16), 0);  // an element ID is given, feature records
        EXPECT_EQ(read.Word(20), emu::braksr::kLinkModeFeature);

        // One whole record of 6 bytes is written, so the size argument is 6 and the element count
        // 1. The count travels to the firmware in word 18 of the descriptor.
        std::vector<uint8_t> record = Record(emu::braksr::kLinkModeFeature, emu::braksr::kLinkMode10G);
        ASSERT_EQ(_KopBrakWriteNvmFeatureConfig(Handle, record.data(), 6, 1), KOP_SUCCESS);
        EXPECT_EQ(LinkModeEntry(Adapter()), emu::braksr::kLinkMode10G);
        const emu::EmuBrakDescriptor& write = Adapter().LastByOpcode[brak_aqc_opc_nvm_config_write];
        EXPECT_EQ(write.Word(16), 0);
        EXPECT_EQ(write.Word(18), 1);
        ExpectToolsGivenBack(rings);
        CloseModule();
    }
}

TEST_F(BrakInfoTest, FeatureConfig_AllRecordsAndImmediateFieldsFlags) {
    Start();
    // 600 bytes are chosen to pass the 512-byte limit above which the descriptor must carry the
    // large-buffer flag.
    std::vector<uint8_t> buffer(600);
    uint16_t count = 0;
    // Id 0 asks for all records. The operation turns it into the "no element ID" flag in word 16,
    // so 0 cannot be used to name a feature.
    ASSERT_EQ(_KopBrakReadNvmFeatureConfig(Handle, 0, buffer.data(), 600, &count), KOP_SUCCESS);
    const emu::EmuBrakDescriptor& all = Adapter().LastByOpcode[brak_aqc_opc_nvm_config_read];
    EXPECT_EQ(all.Word(16), 0x1);               // no element ID
    EXPECT_NE(all.Flags & BRAK_AQ_FLAG_LB, 0);  // above 512 bytes
    // The count tells how many records came back, not how many would fit: the image holds one,
    // while 600 bytes have room for 100.
    EXPECT_EQ(count, 1);

    // Immediate fields: flag 2. The image holds none, so the firmware refuses both.
    EXPECT_EQ(_KopBrakReadNvmImmediateFields(Handle, 0x1234, buffer.data(), 64, &count),
              KOP_ADMIN_QUEUE_COMMAND_FAILED);
    // A refused command is recorded as well, so its descriptor can still be examined. Immediate
    // fields use the same opcode as feature records and differ by the flag in word 16.
    EXPECT_EQ(Adapter().LastByOpcode[brak_aqc_opc_nvm_config_read].Word(16), 0x2);
    EXPECT_EQ(Adapter().LastByOpcode[brak_aqc_opc_nvm_config_read].Word(20), 0x1234);
    EXPECT_EQ(_KopBrakWriteNvmImmediateFields(Handle, buffer.data(), 6, 1), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    EXPECT_EQ(Adapter().LastByOpcode[brak_aqc_opc_nvm_config_write].Word(16), 0x2);
    ExpectToolsGivenBack();
}

TEST_F(BrakInfoTest, FeatureConfig_Failures_ClearStatusNvmUnchanged) {
    // Opcode 0x0705 is the write and 0x0704 the read. A command that is never answered gives the
    // same status as a refused one, while a queue held elsewhere gives its own status because no
    // command was sent.
    const struct {
        bool Rings;
        const char* Keys;
        bool Write;
        uint32_t Status;
    } cases[] = {
        {true, "fault_0x0705=5", true, KOP_ADMIN_QUEUE_COMMAND_FAILED},
        {false, "fault_0x0705=12", true, KOP_ADMIN_QUEUE_COMMAND_FAILED},
        {true, "fault_0x0704=noanswer", false, KOP_ADMIN_QUEUE_COMMAND_FAILED},
        {true, "tools_busy=held", true, KOP_RESOURCE_UNAVAILABLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.Keys << " " << Road(c.Rings));
        ASSERT_NO_FATAL_FAILURE(Start(c.Keys, c.Rings));
        std::vector<uint8_t> buffer(6, 0xEE);
        // 77 cannot be a real count for a 6-byte buffer. It must survive the failed read, so
        // callers may rely on the count after success alone.
        uint16_t count = 77;
        std::vector<uint8_t> record = Record(emu::braksr::kLinkModeFeature, emu::braksr::kLinkMode10G);
        const uint32_t status = c.Write ? _KopBrakWriteNvmFeatureConfig(Handle, record.data(), 6, 1)
                                        : _KopBrakReadNvmFeatureConfig(Handle, 0, buffer.data(), 6, &count);
        EXPECT_EQ(status, c.Status);
        // Read from the NVM itself: after a failed write the old 40G value must still be there and
        // not the 10G value of the record.
        EXPECT_EQ(LinkModeEntry(Adapter()), emu::braksr::kLinkMode40G);
        EXPECT_EQ(count, 77);
        CloseModule();
    }
}

// A returned data length above the caller's buffer: nothing is written past the buffer (an
// exact-size buffer); the ring road keeps the bytes that fit, the base driver's road refuses it.
TEST_F(BrakInfoTest, FeatureConfig_DataLengthAboveTheBuffer) {
    for (bool rings : {true, false}) {
        SCOPED_TRACE(Road(rings));
        ASSERT_NO_FATAL_FAILURE(Start("fault_0x0704=badlength", rings));
        // The vector is exactly as long as the size passed in, so a copy that followed the
        // firmware's length would run off its end, where a memory checker can see it.
        std::vector<uint8_t> buffer(6, 0xEE);
        uint16_t count = 77;
        const uint32_t status = _KopBrakReadNvmFeatureConfig(Handle, 0, buffer.data(), 6, &count);
        // On the rings the copy is cut to the caller's 6 bytes, which hold one complete record,
        // and the call succeeds. The other road rejects the whole answer, so the count keeps its
        // 77.
        if (rings) {
            EXPECT_EQ(status, KOP_SUCCESS);
            EXPECT_EQ(buffer, Record(emu::braksr::kLinkModeFeature, emu::braksr::kLinkMode40G));
        } else {
            EXPECT_EQ(status, KOP_ADMIN_QUEUE_COMMAND_FAILED);
            EXPECT_EQ(count, 77);
        }
        ExpectToolsGivenBack(rings);
        CloseModule();
    }
}

TEST_F(BrakInfoTest, FeatureConfig_BaseDriverVariants_UnderFlashOwnership) {
    Start("", false);
    std::vector<uint8_t> record = Record(emu::braksr::kLinkModeFeature, emu::braksr::kLinkMode10G);
    // Calls the base driver's variant by name instead of letting the common operation choose the
    // road. The variant takes flash ownership itself and must return it, which the last check of
    // the test confirms for the write and the read together.
    ASSERT_EQ(_KopBrakBaseDriverWriteNvmFeatureConfig(Handle, record.data(), 6, 1), KOP_SUCCESS);
    EXPECT_EQ(LinkModeEntry(Adapter()), emu::braksr::kLinkMode10G);
    std::vector<uint8_t> buffer(6);
    uint16_t count = 0;
    ASSERT_EQ(_KopBrakBaseDriverReadNvmFeatureConfig(Handle, emu::braksr::kLinkModeFeature, buffer.data(), 6, &count),
              KOP_SUCCESS);
    EXPECT_EQ(buffer, record);
    EXPECT_EQ(Adapter().NvmResource.Owner, emu::EmuBrakResource::kFree);  // ownership was given back
}

// ---- the preservation list ----

TEST_F(BrakInfoTest, PreservationList_FromTheDevice) {
    Start();
    uint32_t count = 0;
    // With a null buffer the call is a size query. The count comes from the length word: 2 words
    // make one entry, since an entry is two words or 4 bytes.
    ASSERT_EQ(_KopBrakReadPreservationList(Handle, nullptr, &count), KOP_SUCCESS);
    EXPECT_EQ(count, 1u);  // the list's first word counts its words: 2, one entry
    uint8_t entries[8] = {};
    // On entry the count is the buffer's room in entries. With room for 0 the call fails but puts
    // the needed 1 there, which is why the next call can pass the same variable on without setting
    // it.
    count = 0;
    EXPECT_EQ(_KopBrakReadPreservationList(Handle, entries, &count), KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(_KopBrakReadPreservationList(Handle, entries, &count), KOP_SUCCESS);
    // The entry's bytes come out high byte first: the word 0xFFF1 becomes FF F1 and 0x6403 becomes
    // 64 03.
    const uint8_t expected[4] = {0xFF, 0xF1, 0x64, 0x03};
    EXPECT_EQ(std::memcmp(entries, expected, 4), 0);
    CloseModule();

    // A pointer word of 0x7FFF means that the adapter has no list. The count is set to 0 in that
    // case, so the 5 placed in it must not remain.
    Start("sr_0x49=0x7FFF");
    count = 5;
    EXPECT_EQ(_KopBrakReadPreservationList(Handle, nullptr, &count), KOP_FEATURE_NOT_ENABLED_HW);
    EXPECT_EQ(count, 0u);
}

TEST_F(BrakInfoTest, PreservationList_FromAnImage) {
    std::vector<uint16_t> image(0x1000, 0);
    // With the top bit set, the other 15 bits count 4 KB units of 0x800 words each, so 0x8001
    // leads to word 0x800. With it clear, as in 0x0FFC further down, the value is the word offset
    // itself.
    image[0x49] = 0x8001;  // one 4 KB unit: word 0x800
    image[0x800] = 4;      // two entries
    image[0x801] = 0xFFF1;
    image[0x802] = 0x6403;
    image[0x803] = 0x1234;
    image[0x804] = 0xABCD;
    uint8_t entries[16] = {};
    uint32_t count = 4;
    // The handle may be null because the list is found from the image alone. The length argument
    // counts words, not bytes.
    ASSERT_EQ(_KopBrakGetPreservationListFromImage(nullptr, image.data(), 0x1000, entries, &count), KOP_SUCCESS);
    EXPECT_EQ(count, 2u);
    const uint8_t expected[8] = {0xFF, 0xF1, 0x64, 0x03, 0x12, 0x34, 0xAB, 0xCD};
    EXPECT_EQ(std::memcmp(entries, expected, 8), 0);

    // 0xFFFF has the top bit set, so it must be recognized as "no list" before the unit rule is
    // applied; otherwise it would turn into an offset far outside and be reported as a bad image.
    for (uint16_t none : {uint16_t{0x7FFF}, uint16_t{0xFFFF}}) {
        image[0x49] = none;
        count = 4;
        EXPECT_EQ(_KopBrakGetPreservationListFromImage(nullptr, image.data(), 0x1000, entries, &count),
                  KOP_FEATURE_NOT_ENABLED_HW);
        EXPECT_EQ(count, 0u);
    }
    // A length word that runs past the image: the entries that fit, then a bad image.
    image[0x49] = 0x0FFC;
    // 8 words announce four entries, from word 0xFFD on. Three words remain before the image ends
    // at 0x1000, enough for one entry and a half, so the count comes back as 1 together with the
    // bad-image status.
    image[0xFFC] = 8;
    count = 4;
    EXPECT_EQ(_KopBrakGetPreservationListFromImage(nullptr, image.data(), 0x1000, entries, &count),
              KOP_FLASH_IMAGE_BAD);
    EXPECT_EQ(count, 1u);
    image[0x49] = 0x8002;  // word 0x1000: outside
    EXPECT_EQ(_KopBrakGetPreservationListFromImage(nullptr, image.data(), 0x1000, nullptr, &count),
              KOP_FLASH_IMAGE_BAD);
    // An image of 0x40 words ends before the pointer word at 0x49, so the length has to be checked
    // before that word is read.
    EXPECT_EQ(_KopBrakGetPreservationListFromImage(nullptr, image.data(), 0x40, nullptr, &count), KOP_FLASH_IMAGE_BAD);
}

TEST_F(BrakInfoTest, PreservationList_SetInImage_SwappedAndCannotGrow) {
    std::vector<uint16_t> image(0x1000, 0);
    image[0x49] = 0x0600;
    // The length word already in the image limits what may be stored: 4 words leave room for two
    // entries.
    image[0x600] = 4;
    // The words are given with their bytes exchanged compared with the image: 0xF1FF is stored as
    // 0xFFF1 and 0x0364 as 0x6403.
    const uint16_t one[2] = {0xF1FF, 0x0364};
    ASSERT_EQ(_KopBrakSetPreservationListInImage(nullptr, image.data(), 0x1000, one, 1), KOP_SUCCESS);
    EXPECT_EQ(image[0x600], 2);
    EXPECT_EQ(image[0x601], 0xFFF1);
    EXPECT_EQ(image[0x602], 0x6403);
    const uint16_t two[4] = {1, 2, 3, 4};
    // Storing one entry above cut the length word to 2, and that is the new limit. Two entries
    // would need 4 words, so they are refused although the list once had that space, and the
    // length word keeps its 2.
    EXPECT_EQ(_KopBrakSetPreservationListInImage(nullptr, image.data(), 0x1000, two, 2), KOP_INVALID_PARAMETER);
    EXPECT_EQ(image[0x600], 2);
    image[0x49] = 0xFFFF;
    EXPECT_EQ(_KopBrakSetPreservationListInImage(nullptr, image.data(), 0x1000, one, 1), KOP_FEATURE_NOT_ENABLED_HW);
}

// The map structure version (word 0x2B) decides, whatever the map version (word 0x29) says.
TEST_F(BrakInfoTest, PreservationRulesModule_ByWord0x70AndMapStructureVersion) {
    // The rows sit on both sides of each limit: 0x1005 against 0x1004 for the second PF type,
    // 0x4003 against 0x4002 for the first. Word 0x70 must also hold a pointer, since 0xFFFF there
    // rules the module out even with structure version 0x5000. A VF is not supported whatever the
    // words say.
    const struct {
        const char* Keys;
        KOP_MAC_TYPE MacType;
        bool Supported;
    } cases[] = {
        {"sr_0x2B=0x1005", KOP_BRAK_MAC_SECOND_PF, true},
        {"sr_0x2B=0x1004 sr_0x29=0x1016", KOP_BRAK_MAC_SECOND_PF, false},
        {"sr_0x2B=0x4003", KOP_BRAK_MAC_FIRST_PF, true},
        {"sr_0x2B=0x4002 sr_0x29=0x2048", KOP_BRAK_MAC_FIRST_PF, false},
        {"", KOP_BRAK_MAC_FIRST_PF, false},  // structure 0x3010
        {"sr_0x2B=0xFFFF", KOP_BRAK_MAC_SECOND_PF, false},  // reads as 0
        {"sr_0x70=0xFFFF sr_0x2B=0x5000", KOP_BRAK_MAC_SECOND_PF, false},
        {"sr_0x2B=0x5000", KOP_BRAK_MAC_VF, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.Keys << " mac 0x" << std::hex << c.MacType);
        ASSERT_NO_FATAL_FAILURE(Start(c.Keys));
        Handle->MacType = c.MacType;
        // Starts as the opposite of the expected answer, so a call that leaves the output alone
        // fails the comparison.
        bool supported = !c.Supported;
        ASSERT_EQ(_KopBrakIsPreservationRulesModuleSupported(Handle, &supported), KOP_SUCCESS);
        EXPECT_EQ(supported, c.Supported);
        CloseModule();
    }
}

// ---- debug dump, alternate RAM ----

TEST_F(BrakInfoTest, DebugDump_ClusterChecksAndDisabledDump) {
    // The firmware will refuse the dump command 0xFF08. The cluster checks still answer as usual,
    // because they do not depend on that command.
    Start("fault_0xFF08=14");
    uint8_t available = 9;
    // Cluster 17 is out of range and an error for both operations. Cluster 11 is within range but
    // not available: the query succeeds with 0, while initializing a dump of it gives
    // KOP_NOT_IMPLEMENTED.
    EXPECT_EQ(_KopBrakIsFwDebugDumpClusterAvailable(Handle, 17, &available), KOP_INVALID_PARAMETER);
    ASSERT_EQ(_KopBrakIsFwDebugDumpClusterAvailable(Handle, 10, &available), KOP_SUCCESS);
    EXPECT_EQ(available, 1);
    ASSERT_EQ(_KopBrakIsFwDebugDumpClusterAvailable(Handle, 11, &available), KOP_SUCCESS);
    EXPECT_EQ(available, 0);
    EXPECT_EQ(_KopBrakInitializeFwDebugDump(Handle, 17), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopBrakInitializeFwDebugDump(Handle, 11), KOP_NOT_IMPLEMENTED);

    uint8_t buffer[64];
    uint16_t size = sizeof(buffer), table = 0;
    uint8_t more = 1;
    uint32_t index = 0;
    // Acquiring needs a successful initialize first. The same status returns at the end of the
    // test, because the refused command switched the dump off and a new initialize would be
    // needed.
    EXPECT_EQ(_KopBrakAcquireFwDebugDump(Handle, buffer, &size, &more, &table, &index), KOP_FEATURE_NOT_ENABLED_HW);
    // A refused dump command ends the dump.
    ASSERT_EQ(_KopBrakInitializeFwDebugDump(Handle, 2), KOP_SUCCESS);
    EXPECT_EQ(_KopBrakAcquireFwDebugDump(Handle, buffer, &size, &more, &table, &index), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    EXPECT_EQ(State()->DebugDumpEnabled, 0);
    ExpectToolsGivenBack();
    EXPECT_EQ(_KopBrakAcquireFwDebugDump(Handle, buffer, &size, &more, &table, &index), KOP_FEATURE_NOT_ENABLED_HW);
}

TEST_F(BrakInfoTest, AltRamAndTunnels_RefusalsMapToTheirStatuses) {
    // Each keyed opcode belongs to one of the calls below. The firmware's codes differ, but each
    // operation maps a refusal to one status of its own.
    Start("fault_0x0900=14 fault_0x0901=14 fault_0x0902=14 fault_0x0903=14 fault_0x0B00=16 fault_0x0B01=2");
    ASSERT_EQ(_KopBrakAcquireToolsAq(Handle, true), KOP_SUCCESS);  // these commands take no bracket
    uint32_t value = 0;
    uint32_t block[4] = {};
    uint8_t index = 0;
    EXPECT_EQ(_KopBrakReadAltRam32(Handle, 0x10, &value), KOP_ALTRAM_READ_FAILED);
    EXPECT_EQ(_KopBrakWriteAltRam32(Handle, 0x10, 1), KOP_ALTRAM_WRITE_FAILED);
    EXPECT_EQ(_KopBrakReadAltRam(Handle, 0x10, 4, block), KOP_ALTRAM_READ_FAILED);
    EXPECT_EQ(_KopBrakWriteAltRam(Handle, 0x10, 4, block), KOP_ALTRAM_WRITE_FAILED);
    EXPECT_EQ(_KopBrakAddUdpTunnel(Handle, 4789, 0, &index), KOP_CONFIGURATION_FAILED);
    EXPECT_EQ(_KopBrakDelUdpTunnel(Handle, 0), KOP_CONFIGURATION_FAILED);
    ASSERT_EQ(_KopBrakGetAltRamSize(Handle, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 2048u);
    // Four commands for four refused calls: none was repeated, and the size query, which
    // succeeded, sent none of these opcodes.
    EXPECT_EQ(Commands(0x0900) + Commands(0x0901) + Commands(0x0902) + Commands(0x0903), 4u);
    EXPECT_EQ(_KopBrakReleaseToolsAq(Handle), KOP_SUCCESS);
}

// A dump of cluster 2 walks both tables entry by entry: a table's end restarts the next table at
// index 0, the last table's end completes the dump and disables it; the tools queue is given back.
TEST_F(BrakInfoTest, DebugDump_WalksEveryTableToTheEnd) {
    Start();
    ASSERT_EQ(_KopBrakInitializeFwDebugDump(Handle, 2), KOP_SUCCESS);
    // One expected answer of the dump: the entry delivered, then where the following call will
    // continue. In the last step More is 0 and the next table and index are 0xFF and 0xFFFFFFFF,
    // which mark the end and are no position.
    struct Step {
        uint8_t Table, Index;        // the entry answered
        uint8_t More;
        uint16_t NextTable;
        uint32_t NextIndex;
    };
    const Step steps[] = {
        {0, 0, 1, 0, 1},    {0, 1, 1, 0, 2}, {0, 2, 1, 1, 0},
        {1, 0, 1, 1, 1},    {1, 1, 1, 1, 2}, {1, 2, 0, 0xFF, 0xFFFFFFFF},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(::testing::Message() << int{step.Table} << "/" << int{step.Index});
        uint8_t buffer[64] = {};
        // The size is the buffer's room on entry and the bytes delivered on return, so it has to
        // be set again for each call. The table and index start at 0x55, which the operation must
        // not take as a position: it remembers its place between calls by itself.
        uint16_t size = sizeof(buffer), table = 0x55;
        uint8_t more = 9;
        uint32_t index = 0x55;
        ASSERT_EQ(_KopBrakAcquireFwDebugDump(Handle, buffer, &size, &more, &table, &index), KOP_SUCCESS);
        EXPECT_EQ(size, 16u);
        EXPECT_EQ(buffer[0], 2);
        EXPECT_EQ(buffer[1], step.Table);
        EXPECT_EQ(buffer[2], step.Index);
        EXPECT_EQ(more, step.More);
        EXPECT_EQ(table, step.NextTable);
        EXPECT_EQ(index, step.NextIndex);
        ExpectToolsGivenBack();
    }
    EXPECT_EQ(State()->DebugDumpEnabled, 0);
    // Six entries, six commands: finding a table's end takes no additional command.
    EXPECT_EQ(Commands(0xFF08), 6u);
    uint8_t buffer[16];
    uint16_t size = sizeof(buffer), table = 0;
    uint8_t more = 0;
    uint32_t index = 0;
    EXPECT_EQ(_KopBrakAcquireFwDebugDump(Handle, buffer, &size, &more, &table, &index), KOP_FEATURE_NOT_ENABLED_HW);
}

// Alternate-RAM words written singly and as blocks read back both ways; a block above 128 words
// carries the large-buffer flag.
TEST_F(BrakInfoTest, AltRam_WrittenWordsReadBack) {
    Start();
    ASSERT_EQ(_KopBrakAcquireToolsAq(Handle, true), KOP_SUCCESS);  // these commands take no bracket
    ASSERT_EQ(_KopBrakWriteAltRam32(Handle, 0x10, 0xA5A55A5A), KOP_SUCCESS);
    uint32_t value = 0;
    ASSERT_EQ(_KopBrakReadAltRam32(Handle, 0x10, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0xA5A55A5Au);
    EXPECT_EQ(Adapter().AltRam[0x10], 0xA5A55A5Au);

    // 200 words are 800 bytes, above the 128 words or 512 bytes that go without the large-buffer
    // flag.
    std::vector<uint32_t> block(200);
    for (uint32_t i = 0; i < block.size(); ++i) block[i] = 0x1000 + i;
    ASSERT_EQ(_KopBrakWriteAltRam(Handle, 0x100, static_cast<uint32_t>(block.size()), block.data()), KOP_SUCCESS);
    // 0x0901 is the block write. The flag 0x0200 must be set for this block and clear for the
    // 4-word read with 0x0903 below.
    EXPECT_NE(Adapter().LastByOpcode[0x0901].Flags & 0x0200, 0);
    EXPECT_EQ(Adapter().AltRam[0x100 + 199], 0x1000u + 199);
    ASSERT_EQ(_KopBrakReadAltRam32(Handle, 0x100 + 57, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x1000u + 57);
    std::vector<uint32_t> back(4, 0);
    // Address 0x10E is 14 words into the block, whose word i holds 0x1000 + i, so the first word
    // read is 0x100E. The RAM ends at 2048 words, so the later read of 4 words at 2046 would reach
    // 2049 and is refused.
    ASSERT_EQ(_KopBrakReadAltRam(Handle, 0x10E, 4, back.data()), KOP_SUCCESS);
    EXPECT_EQ(back, (std::vector<uint32_t>{0x100E, 0x100F, 0x1010, 0x1011}));
    EXPECT_EQ(Adapter().LastByOpcode[0x0903].Flags & 0x0200, 0);
    // Beyond the RAM: refused.
    EXPECT_EQ(_KopBrakReadAltRam(Handle, 2046, 4, back.data()), KOP_ALTRAM_READ_FAILED);
    EXPECT_EQ(_KopBrakReleaseToolsAq(Handle), KOP_SUCCESS);
}

// An added UDP tunnel gets the index the firmware chose; deleting it frees the index, and a second
// delete is refused.
TEST_F(BrakInfoTest, UdpTunnels_AddGivesTheIndexDeleteFreesIt) {
    Start();
    ASSERT_EQ(_KopBrakAcquireToolsAq(Handle, true), KOP_SUCCESS);  // these commands take no bracket
    // Neither start value is an index the firmware would choose, so the two outputs prove that the
    // index was handed back.
    uint8_t first = 0xEE, second = 0xEE;
    ASSERT_EQ(_KopBrakAddUdpTunnel(Handle, 4789, 0, &first), KOP_SUCCESS);
    ASSERT_EQ(_KopBrakAddUdpTunnel(Handle, 6081, 1, &second), KOP_SUCCESS);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(Adapter().UdpTunnels[1].Port, 6081);
    EXPECT_EQ(Adapter().UdpTunnels[1].Protocol, 1);
    // A tunnel is deleted by its index and not by its port, so the index from the add has to be
    // kept by the caller.
    ASSERT_EQ(_KopBrakDelUdpTunnel(Handle, 0), KOP_SUCCESS);
    EXPECT_FALSE(Adapter().UdpTunnels[0].InUse);
    EXPECT_EQ(_KopBrakDelUdpTunnel(Handle, 0), KOP_CONFIGURATION_FAILED);
    uint8_t again = 0xEE;
    ASSERT_EQ(_KopBrakAddUdpTunnel(Handle, 4790, 0, &again), KOP_SUCCESS);
    // Index 1 is still taken, so the freed index 0 is given out again. An index kept after its
    // delete may thus name another tunnel later.
    EXPECT_EQ(again, 0);
    EXPECT_EQ(_KopBrakReleaseToolsAq(Handle), KOP_SUCCESS);
}

// ---- register access ----

TEST_F(BrakInfoTest, Registers_OwnWindow_BoundsAndWrites) {
    Start();
    uint32_t value = 0;
    // The window ends at 0x400000, so this is the last offset where four bytes fit. One byte
    // further, the read would cover 0x3FFFFD to 0x400000 and leave the mapping.
    EXPECT_EQ(_KopBrakReadMacRegister32(Handle, 0x3FFFFC, &value), KOP_SUCCESS);
    // The last three offsets would read past the mapped window; the null forms touch nothing.
    EXPECT_EQ(_KopBrakReadMacRegister32(Handle, 0x3FFFFD, &value), KOP_INVALID_MAC_REGISTER);
    EXPECT_EQ(_KopBrakWriteMacRegister32(Handle, 0x3FFFFF, 1), KOP_INVALID_MAC_REGISTER);
    EXPECT_EQ(_KopBrakReadMacRegister32Null(Handle, 0x3FFFFF, &value), KOP_SUCCESS);
    EXPECT_EQ(_KopBrakWriteMacRegister32Null(Handle, 0x3FFFFF, 1), KOP_SUCCESS);
    EXPECT_EQ(_KopBrakReadMacRegister32(Handle, 0x1E2140, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 9732u << 16);
    EXPECT_EQ(_KopBrakReadMacRegister32(Handle, 0x1E2140, nullptr), KOP_INVALID_PARAMETER);
    ASSERT_EQ(_KopBrakWriteMacRegister32(Handle, 0x3000, 0xA5A5), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(0x3000), 0xA5A5u);
    EXPECT_TRUE(_KopBrakAreRegistersAccessible(Handle));
    // 0xFFFFFFFC plus 4 wraps to 0 in 32 bits, so a bounds check that adds first would let it
    // through. The second offset guards against that.
    for (uint32_t offset : {0x400000u, 0xFFFFFFFCu}) {
        SCOPED_TRACE(offset);
        EXPECT_EQ(_KopBrakReadMacRegister32(Handle, offset, &value), KOP_INVALID_MAC_REGISTER);
        EXPECT_EQ(_KopBrakWriteMacRegister32(Handle, offset, 1), KOP_INVALID_MAC_REGISTER);
        EXPECT_EQ(_KopBrakReadMacRegister32Null(Handle, offset, &value), KOP_INVALID_MAC_REGISTER);
        EXPECT_EQ(_KopBrakWriteMacRegister32Null(Handle, offset, 1), KOP_INVALID_MAC_REGISTER);
        EXPECT_EQ(_KopBrakReadMacRegisterSafe32(Handle, offset, &value), KOP_INVALID_MAC_REGISTER);
        EXPECT_EQ(_KopBrakWriteMacRegisterSafe32(Handle, offset, 1), KOP_INVALID_MAC_REGISTER);
    }
    // In this mode the accesses went to the window directly, and the routed forms checked the
    // offset before choosing a road, so no register command was sent for a bad one.
    EXPECT_EQ(Commands(brak_aqc_opc_debug_read_reg) + Commands(brak_aqc_opc_debug_write_reg), 0u);
}

TEST_F(BrakInfoTest, Registers_BaseDriverMode_NullSlotsAndFirmwareRoad) {
    Start("", false, kBaseDriverFlags);
    EXPECT_FALSE(_KopBrakAreRegistersAccessible(Handle));
    // Starts with all bits set, so the 0 expected next must have been written by the null read and
    // is not a leftover.
    uint32_t value = 0xFFFFFFFF;
    // The general Kop calls go through the handle's slots, which hold the null forms in this mode.
    // They report success without touching the adapter, so a status check alone does not tell
    // whether a register was really read.
    ASSERT_EQ(KopReadMacRegister32(Handle, 0x1E2140, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0u);
    ASSERT_EQ(KopWriteMacRegister32(Handle, 0x3000, 0x5A5A), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(0x3000), 0u);  // dropped

    // The routed forms go through the firmware's register commands (flash programming mode 0).
    ASSERT_EQ(_KopBrakWriteMacRegisterSafe32(Handle, 0x3000, 0x5A5A), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(0x3000), 0x5A5Au);
    ASSERT_EQ(_KopBrakReadMacRegisterSafe32(Handle, 0x1E2140, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 9732u << 16);
    EXPECT_EQ(Commands(brak_aqc_opc_debug_write_reg), 1u);
    EXPECT_GE(Commands(brak_aqc_opc_debug_read_reg), 1u);

    // The LAN port of the PF, through the firmware's register read.
    Model().Poke(0x1C0480, 2);
    // A snapshot is needed because the routed read above already raised the count. One further
    // read shows that the LAN port is fetched from the adapter on this call.
    const uint32_t reads = Commands(brak_aqc_opc_debug_read_reg);
    EXPECT_EQ(_KopBrakGetLanPort(Handle), 2u);
    EXPECT_EQ(Commands(brak_aqc_opc_debug_read_reg), reads + 1);
}

TEST_F(BrakInfoTest, Registers_RoutedRoadFailures) {
    Start("", false, kBaseDriverFlags);
    FailCommand(brak_aqc_opc_debug_read_reg, 5);
    FailCommand(brak_aqc_opc_debug_write_reg, 5);
    uint32_t value = 7;
    EXPECT_EQ(_KopBrakReadMacRegisterSafe32(Handle, 0x1E2140, &value), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    // The caller's variable keeps its 7 when the firmware refuses the read. _KopBrakGetLanPort
    // returns no status, so there a failure shows as port 3, the same answer as for a null handle.
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(_KopBrakWriteMacRegisterSafe32(Handle, 0x3000, 1), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    EXPECT_EQ(_KopBrakGetLanPort(Handle), 3u);  // nothing could be read
}

TEST_F(BrakInfoTest, Registers_ProgrammingMode_RoutedFormsGoDirect) {
    // Programming mode 1 makes the routed forms use the register window. The write and the read
    // back both work while the count of register commands stays 0.
    Start("programming_mode=1");
    ASSERT_EQ(KopGetFlashProgrammingMode(Handle), 1u);
    ASSERT_EQ(_KopBrakWriteMacRegisterSafe32(Handle, 0x3000, 0x77), KOP_SUCCESS);
    uint32_t value = 0;
    ASSERT_EQ(_KopBrakReadMacRegisterSafe32(Handle, 0x3000, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x77u);
    EXPECT_EQ(Commands(brak_aqc_opc_debug_read_reg) + Commands(brak_aqc_opc_debug_write_reg), 0u);
}

TEST_F(BrakInfoTest, Accessors_LanPortQueuesAndRssTable) {
    Start();
    // The upper bits are all set and must be masked away, leaving port 1.
    Model().Poke(0x1C0480, 0xFFFFFFF1);
    EXPECT_EQ(_KopBrakGetLanPort(Handle), 1u);
    EXPECT_EQ(_KopBrakGetLanPort(nullptr), 3u);
    EXPECT_EQ(_KopBrakGetMsixMemorySize(Handle), 0x8000u);
    // The PF's queues start at an offset within the adapter: queue 3 of a PF whose base is 64 is
    // number 67.
    State()->PfQueueBase = 64;
    EXPECT_EQ(_KopBrakGetAbsoluteQueueIndex(Handle, 3), 67u);

    // Four entries of one byte share a register and the registers lie 0x80 apart, so 16 entries
    // fill 0x240000 to 0x240180. Entry i holds i modulo 8: the last register has entries 12 to 15
    // with queues 4 to 7, read as 0x07060504, and entry 9 gives queue 1.
    Hw().func_caps.rss_table_size = 16;
    ASSERT_EQ(_KopBrakSetupRssByRegisters(Handle), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(0x240000), 0x03020100u);
    EXPECT_EQ(Model().Peek(0x240080), 0x07060504u);
    EXPECT_EQ(Model().Peek(0x240180), 0x07060504u);
    EXPECT_EQ(Model().Peek(0x240200), 0u);  // the table has four registers
    EXPECT_EQ(_KopBrakGetQueueFromRDTable(Handle, 5), 5);
    EXPECT_EQ(_KopBrakGetQueueFromRDTable(Handle, 9), 1);
    // The hash key must be programmed as well: its first register and the one 12 steps further are
    // checked for a value other than 0.
    EXPECT_NE(Model().Peek(0x244800), 0u);
    EXPECT_NE(Model().Peek(0x244800 + 12 * 0x80), 0u);
}

TEST_F(BrakInfoTest, RssByAdminQ_RefusedKey_NothingFurther) {
    Start("", false);  // the emulated firmware has no RSS commands
    Hw().func_caps.rss_table_size = 512;
    // The key is sent before the lookup table. Once the key is refused the operation stops, so the
    // table is not sent and the adapter is not left with one half from this call.
    EXPECT_EQ(_KopBrakSetupRssByAdminQ(Handle), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    EXPECT_EQ(Commands(brak_aqc_opc_set_rss_key), 1u);
    EXPECT_EQ(Commands(brak_aqc_opc_set_rss_lut), 0u);
}

TEST_F(BrakInfoTest, DoxAutoNegotiationMode_FromTheTwoRegisters) {
    Start();
    Handle->Ids.DeviceId = 0x2006;  // a Dox-PHY device
    // Neither register is enough alone. With Control at 0, an Advertised value of 0x00A0 gives
    // mode 0 and 0x001F gives mode 4; with 0x0020 and Control 0x300 the mode is 3.
    const struct {
        uint16_t Advertised, Control;
        uint32_t Mode;
    } cases[] = {
        {0xFFE0, 0x330, 5}, {0x00A0, 0, 0}, {0x001F, 0, 4}, {0x0100, 0x0CC, 1}, {0, 0x010, 2}, {0x0020, 0x300, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.Advertised << " " << c.Control);
        // The model's key is the device number shifted left by 16 plus the register: 0x70011 is
        // register 0x0011 of device 7, and 0x78014 is register 0x8014 of the same device.
        Model().PhyRegisters[0x70011] = c.Advertised;
        Model().PhyRegisters[0x78014] = c.Control;
        uint32_t mode = 9;
        ASSERT_EQ(_KopBrakGetDoxAutoNegotiationMode(Handle, &mode), KOP_SUCCESS);
        EXPECT_EQ(mode, c.Mode);
    }
    Handle->Ids.DeviceId = kBrakDeviceId;
    uint32_t mode = 9;
    // For a device without this PHY the mode is 0 by definition. The unchanged count shows that no
    // PHY register is read to find that out.
    const uint32_t reads = Commands(brak_aqc_opc_get_phy_register);
    ASSERT_EQ(_KopBrakGetDoxAutoNegotiationMode(Handle, &mode), KOP_SUCCESS);
    EXPECT_EQ(mode, 0u);
    EXPECT_EQ(Commands(brak_aqc_opc_get_phy_register), reads);
}

TEST_F(BrakInfoTest, PciCsr_WindowSetUpAndProbe) {
    Start();
    Model().Poke(0x1C0AB4, 0x1234);
    // The probe also fills in the handle's configuration window, so that is checked after the
    // call. A register value of 0 or all ones means that the window does not answer; all ones is
    // what a PCI read returns when nothing responds.
    EXPECT_TRUE(_KopBrakIsPciCsrSupported(Handle));
    EXPECT_EQ(Handle->ConfigRegisterWindow.AddressIndex, 0x26u);
    EXPECT_EQ(Handle->ConfigRegisterWindow.DataIndex, 0x27u);
    EXPECT_EQ(Handle->ConfigRegisterWindow.Enable, 0x80000000u);
    for (uint32_t bad : {0u, 0xFFFFFFFFu}) {
        Model().Poke(0x1C0AB4, bad);
        EXPECT_FALSE(_KopBrakIsPciCsrSupported(Handle));
    }
}

// ---- resets by level ----

TEST_F(BrakInfoTest, ResetByLevel_GlobalAndCore_PollThenSettle) {
    for (uint32_t level : {BRAK_RESET_LEVEL_GLOBAL, BRAK_RESET_LEVEL_CORE}) {
        SCOPED_TRACE(level);
        ASSERT_NO_FATAL_FAILURE(Start("", false));  // the base driver's road carries the trigger
        // The reset counter is compared with a snapshot, while the time is taken to show that the
        // operation waited before returning.
        const uint32_t resets = Model().AdapterResets;
        const uint64_t start = Now();
        EXPECT_EQ(_KopBrakResetAdapterByLevel(Handle, level), KOP_SUCCESS);
        EXPECT_EQ(Commands(brak_aqc_opc_debug_write_reg), 1u);  // the trigger, through the firmware
        // Dword 20 of the descriptor holds the register address and dword 28 the value. The
        // trigger register is the same for the levels and the value selects one: 2 for global, 1
        // for core and, in a later test, 4 for EMP.
        EXPECT_EQ(Adapter().LastByOpcode[brak_aqc_opc_debug_write_reg].Dword(20), 0xB8190u);
        EXPECT_EQ(Adapter().LastByOpcode[brak_aqc_opc_debug_write_reg].Dword(28),
                  level == BRAK_RESET_LEVEL_GLOBAL ? 2u : 1u);
        EXPECT_EQ(Model().AdapterResets, resets + 1);
        EXPECT_GE(Now() - start, 2'500'000'000u);  // the settle wait after the status cleared
        CloseModule();
    }
}

TEST_F(BrakInfoTest, ResetByLevel_TriggerRefused) {
    // 0xFF04 is the firmware's register write, which carries the trigger. When it is refused no
    // reset has begun, so the operation must return at once instead of polling and settling; hence
    // the limit of 100 ms for both calls.
    Start("fault_0xFF04=5", false);
    const uint64_t start = Now();
    EXPECT_EQ(_KopBrakResetAdapterByLevel(Handle, BRAK_RESET_LEVEL_GLOBAL), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    EXPECT_EQ(_KopBrakResetAdapterByLevel(Handle, BRAK_RESET_LEVEL_EMP), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    EXPECT_LT(Now() - start, 100'000'000u);
}

TEST_F(BrakInfoTest, ResetByLevel_StatusNeverClears_ResetFailed) {
    Start();
    State()->FlashMode = 1;                                                   // the trigger goes to the register directly
    Handle->Functions.WriteMacRegister32 = _KopBrakWriteMacRegister32Null;  // and is dropped
    Model().Poke(0xB8188, 1);                                               // a reset that never ends
    const uint64_t start = Now();
    EXPECT_EQ(_KopBrakResetAdapterByLevel(Handle, BRAK_RESET_LEVEL_CORE), KOP_ADAPTER_RESET_FAILED);
    // The poll for a cleared status runs for about 60 seconds. The lower bound shows that a slow
    // reset is given its time, the upper one that the wait ends even if the status bit stays set.
    EXPECT_GE(Now() - start, 59'000'000'000u);
    EXPECT_LT(Now() - start, 61'000'000'000u);
}

TEST_F(BrakInfoTest, ResetByLevel_EmpWaitsForTheAdapterToRestart) {
    Start("", false);
    // The end of the EMP wait is visible in the log, so capture starts before the reset. The whole
    // line is compared, so a change of the message in the operation needs the same change here.
    Log.Start(Host->host(), KOP_DEBUG_FLASH | KOP_DEBUG_RESET);
    EXPECT_EQ(_KopBrakResetAdapterByLevel(Handle, BRAK_RESET_LEVEL_EMP), KOP_SUCCESS);
    EXPECT_EQ(Adapter().LastByOpcode[brak_aqc_opc_debug_write_reg].Dword(28), 4u);
    const auto lines = Log.Lines(Host->host());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "EMP reset - waiting for reset done finished successfuly."),
              lines.end());
}

TEST_F(BrakInfoTest, ResetByLevel_PfResetAndUnknownLevels) {
    Start();
    // PF resets are counted apart from the adapter resets used above, since this level touches one
    // function and not the whole adapter.
    const uint32_t pf_resets = Model().PfResets;
    const uint64_t start = Now();
    EXPECT_EQ(_KopBrakResetAdapterByLevel(Handle, BRAK_RESET_LEVEL_PF), KOP_SUCCESS);
    EXPECT_EQ(Model().PfResets, pf_resets + 1);
    EXPECT_LT(Now() - start, 2'000'000'000u);  // the firmware was ready: no EMP wait

    const uint32_t commands = Adapter().Commands;
    // Unknown levels are invalid parameters, while the VF and EMP_AQ levels are known but not
    // carried out. Both kinds are turned away before any command is sent, as the total count
    // shows.
    for (uint32_t level : {3u, 10u}) EXPECT_EQ(_KopBrakResetAdapterByLevel(Handle, level), KOP_INVALID_PARAMETER);
    for (uint32_t level : {BRAK_RESET_LEVEL_VF, BRAK_RESET_LEVEL_EMP_AQ}) {
        EXPECT_EQ(_KopBrakResetAdapterByLevel(Handle, level), KOP_NOT_IMPLEMENTED);
    }
    EXPECT_EQ(Adapter().Commands, commands);
}

TEST_F(BrakInfoTest, WaitForEmpReset_WithoutRegisters_FixedWaitThenTimeout) {
    Start("", false, kBaseDriverFlags);
    const uint64_t start = Now();
    // Without register access the end of the reset cannot be observed. The operation waits exactly
    // 2 seconds and then reports a timeout, so here the status means "not known to be finished".
    EXPECT_EQ(_KopBrakWaitForEmpReset(Handle), KOP_TIMEOUT_ERROR);
    EXPECT_EQ(Now() - start, 2'000'000'000u);
}

TEST_F(BrakInfoTest, WaitForEmpReset_FirmwareNeverReady_Timeout) {
    Start();
    // With 0 in this register the firmware does not report itself ready, so the wait uses up its
    // polls. Twenty polls have 19 gaps of 100 ms between them, which gives the lower bound of 1.9
    // seconds.
    Model().Poke(0xB6008, 0);
    const uint64_t start = Now();
    EXPECT_EQ(_KopBrakWaitForEmpReset(Handle), KOP_TIMEOUT_ERROR);
    EXPECT_GE(Now() - start, 1'900'000'000u);  // 20 polls, 100 ms apart
}

// ---- PHY identity ----

TEST_F(BrakInfoTest, PhyId_ReadThroughTheFirmwareThenCached) {
    Start();
    uint32_t id = 0;
    ASSERT_EQ(_KopBrakGetPhyId(Handle, &id), KOP_SUCCESS);
    // The id is put together from two 16-bit registers, 0x7A4E as the upper half and 0x2B41 as the
    // lower, which is why one call costs two PHY reads.
    EXPECT_EQ(id, 0x7A4E2B41u);
    EXPECT_EQ(Commands(brak_aqc_opc_get_phy_register), 2u);
    EXPECT_EQ(Adapter().LastByOpcode[brak_aqc_opc_get_phy_register].Byte(16), 1);  // the external PHY
    EXPECT_EQ(Adapter().LastByOpcode[brak_aqc_opc_get_phy_register].Byte(17), 1);  // device 1
    ExpectToolsGivenBack();

    ASSERT_EQ(_KopBrakGetPhyId(Handle, &id), KOP_SUCCESS);
    EXPECT_EQ(Commands(brak_aqc_opc_get_phy_register), 2u);  // from the cache

    // Putting the marker back empties the cache, so the next call reads both halves again and the
    // count goes from 2 to 4.
    State()->PhyId = BRAK_PHY_ID_UNREAD;  // as a new open leaves it
    ASSERT_EQ(_KopBrakGetPhyId(Handle, &id), KOP_SUCCESS);
    EXPECT_EQ(Commands(brak_aqc_opc_get_phy_register), 4u);
}

TEST_F(BrakInfoTest, PhyId_FailedRead_StatusAndNothingCached) {
    Start("fault_0x0629=5");
    uint32_t id = 0x55;
    EXPECT_EQ(_KopBrakGetPhyId(Handle, &id), KOP_INVALID_PHY_REGISTER);
    // A failure must not hand out half an id or keep one: the caller's value stays and the cached
    // field is 0.
    EXPECT_EQ(id, 0x55u);
    EXPECT_EQ(State()->PhyId, 0u);
    ExpectToolsGivenBack();
}

TEST_F(BrakInfoTest, PhyId_OlderFirmware_SettledReadsThroughTheRegisterSlot) {
    Start("fw_version=5.2");
    // The interface selection needs both a recent API version and this flag, so the flag is set by
    // hand. The PHY's function number 2 then appears in byte 18 above the two low bits: 1 + 2 + 8
    // = 0x0B.
    Hw().flags |= BRAK_HW_FLAG_AQ_PHY_ACCESS_EXTENDED;
    State()->PhyPortFunction[0] = 2;
    const uint64_t start = Now();
    uint32_t id = 0;
    ASSERT_EQ(_KopBrakGetPhyId(Handle, &id), KOP_SUCCESS);
    EXPECT_EQ(id, 0x7A4E2B41u);
    EXPECT_EQ(Commands(brak_aqc_opc_get_phy_register), 4u);  // two reads of each half, equal
    EXPECT_GE(Now() - start, 1'000'000'000u);                // 500 ms between them
    // API 1.9 and later: the MDIO interface of the current PHY's PF is selected.
    EXPECT_EQ(Adapter().LastByOpcode[brak_aqc_opc_get_phy_register].Byte(18), 0x01 | 0x02 | (2 << 2));
}

// Older firmware reads the PHY register through the register slot until two reads agree.
TEST_F(BrakInfoTest, PhyRegisterSafe_SettlesOrGivesUp) {
    // Up to three reads are made, 500 ms apart, and a value counts once two of them agree. The
    // third read may match either earlier one, so {1, 2, 1} settles on 1. With three different
    // values there is a third wait, then an error, and the caller's 0x77 is kept.
    const struct {
        std::vector<uint16_t> Reads;
        uint32_t Status;
        uint16_t Value;
        uint32_t ReadsMade;
        uint64_t WaitNs;
    } cases[] = {
        {{5, 5}, KOP_SUCCESS, 5, 2, 500'000'000},
        {{1, 2, 2}, KOP_SUCCESS, 2, 3, 1'000'000'000},
        {{1, 2, 1}, KOP_SUCCESS, 1, 3, 1'000'000'000},
        {{1, 2, 3}, KOP_INVALID_PHY_REGISTER, 0x77, 3, 1'500'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Reads.size() == 2 ? "equal" : std::to_string(c.Reads[2]));
        ASSERT_NO_FATAL_FAILURE(Start("fw_version=5.2"));
        // The sequence belongs to device 1, register 2, and supplies one value for each read in
        // turn.
        Model().PhyReadSequence[0x10002] = c.Reads;
        const uint32_t before = Commands(brak_aqc_opc_get_phy_register);
        const uint64_t start = Now();
        uint16_t value = 0x77;
        EXPECT_EQ(_KopBrakReadPhyRegisterSafe16Ex(Handle, 1, 2, &value), c.Status);
        EXPECT_EQ(value, c.Value);
        EXPECT_EQ(Commands(brak_aqc_opc_get_phy_register) - before, c.ReadsMade);
        EXPECT_GE(Now() - start, c.WaitNs);
        // The upper bound leaves 100 ms of slack, less than one wait, so an additional wait would
        // be noticed.
        EXPECT_LT(Now() - start, c.WaitNs + 100'000'000);
        CloseModule();
    }
}

TEST_F(BrakInfoTest, PhyRegisters_RoadByApiAndFirmware) {
    // Flags is byte 18 of the descriptor. In the first row it is 0x01 + 0x02 + 4 = 0x07, with the
    // PHY's function number 1 shifted left by 2. An older API or a missing extended flag leaves
    // 0x01. With API 1.8, firmware 5.0 is too old for the firmware road while 6.0 is recent
    // enough.
    const struct {
        const char* Keys;
        bool Extended;
        uint32_t Status;
        int Flags;  // -1: nothing sent
        uint16_t DeviceId = kBrakDeviceId;
    } cases[] = {
        {"api_version=1.9", true, KOP_SUCCESS, 0x01 | 0x02 | (1 << 2)},
        {"api_version=1.9", false, KOP_SUCCESS, 0x01},  // no interface selection in this firmware
        {"api_version=1.8 fw_version=6.0", true, KOP_SUCCESS, 0x01},
        {"api_version=1.8 fw_version=5.0", true, KOP_INVALID_PHY_REGISTER, -1},  // the MDIO road: no MDIO group
        // The first-generation Sintrel PHY takes the firmware road too: the MDIO road has no access
        // mode for it.
        {"api_version=1.8 fw_version=6.0", true, KOP_SUCCESS, 0x01, 0x2049},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Keys) + " device " + std::to_string(c.DeviceId));
        ASSERT_NO_FATAL_FAILURE(Start(c.Keys));
        Handle->Ids.DeviceId = c.DeviceId;
        // The flag is set or cleared explicitly so that each row decides it, whatever the open
        // derived from the versions.
        if (c.Extended) {
            Hw().flags |= BRAK_HW_FLAG_AQ_PHY_ACCESS_EXTENDED;
        } else {
            Hw().flags &= ~BRAK_HW_FLAG_AQ_PHY_ACCESS_EXTENDED;
        }
        State()->PhyPortFunction[0] = 1;
        // The write comes first so that the read has a value to find. Both directions must choose
        // the same road and return the same status.
        ASSERT_EQ(_KopBrakWritePhyRegister16Ex(Handle, 7, 0x8014, 0x330), c.Status);
        uint16_t value = 0;
        ASSERT_EQ(_KopBrakReadPhyRegister16Ex(Handle, 7, 0x8014, &value), c.Status);
        if (c.Flags >= 0) {
            EXPECT_EQ(value, 0x330);
            EXPECT_EQ(Model().PhyRegisters[0x78014], 0x330);
            EXPECT_EQ(Adapter().LastByOpcode[brak_aqc_opc_set_phy_register].Byte(18), c.Flags);
            EXPECT_EQ(Adapter().LastByOpcode[brak_aqc_opc_get_phy_register].Byte(18), c.Flags);
        } else {
            EXPECT_EQ(Commands(brak_aqc_opc_get_phy_register) + Commands(brak_aqc_opc_set_phy_register), 0u);
        }
        ExpectToolsGivenBack();
        CloseModule();
    }
}

TEST_F(BrakInfoTest, PhyAddressTable_FilledWhileEmptyAndSelection) {
    Start();
    // MDIO port 0: PHYs 0-3 at addresses 4, 5, 4, 7.
    Model().Poke(0x881C0, 4u << 5 | 5u << 10 | 4u << 15 | 7u << 20);
    // Each address takes 5 bits, beginning at bit 5 for PHY 0, so PHY 3 is found at bit 20. The
    // first call fills the table for all four PHYs.
    EXPECT_EQ(_KopBrakGetPhyAddress(Handle), 4u);
    EXPECT_EQ(State()->PhyAddress[3], 7u);
    Model().Poke(0x881C0, 0);
    EXPECT_EQ(_KopBrakGetPhyAddress(Handle), 4u);  // the table is kept once filled

    // Address 4 belongs to PHYs 0 and 2, so the direction of the search decides which is selected,
    // and the direction follows from the current index.
    ASSERT_EQ(_KopBrakSetPhyAddress(Handle, 4), KOP_SUCCESS);
    EXPECT_EQ(State()->CurrentPhyIndex, 0);  // from index 0 upwards
    State()->CurrentPhyIndex = 3;
    ASSERT_EQ(_KopBrakSetPhyAddress(Handle, 4), KOP_SUCCESS);
    EXPECT_EQ(State()->CurrentPhyIndex, 2);  // from index 3 downwards
    EXPECT_EQ(_KopBrakSetPhyAddress(Handle, 9), KOP_INVALID_PARAMETER);
    uint32_t address = 0;
    // Ports and PHY indexes run from 0 to 3; the two calls go one past the end in each argument in
    // turn.
    EXPECT_EQ(_KopBrakGetExternalPhyAddress(Handle, 4, 0, &address), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopBrakGetExternalPhyAddress(Handle, 0, 4, &address), KOP_INVALID_PARAMETER);

    // One PHY at address 0 among others: the table counts as filled and is kept.
    CloseModule();
    Start();
    // PHY 3 keeps address 0 here. The table is not taken as empty because of one zero, so the new
    // register value poked afterwards must not replace the entries.
    Model().Poke(0x881C0, 4u << 5 | 5u << 10 | 6u << 15);
    EXPECT_EQ(_KopBrakGetPhyAddress(Handle), 4u);
    Model().Poke(0x881C0, 9u << 5);
    EXPECT_EQ(_KopBrakGetPhyAddress(Handle), 4u);
    EXPECT_EQ(State()->PhyAddress[3], 0u);
}

TEST_F(BrakInfoTest, ExternalPhyType_ByDeviceGroup) {
    Start();
    // The type follows from the device id alone, so changing the id in the handle is enough for
    // each row. Several groups share code 19, which means that the code cannot be turned back into
    // a group.
    const struct {
        uint16_t DeviceId;
        uint32_t Status, Code;
    } cases[] = {
        {0x2006, KOP_SUCCESS, 31},  // Dox
        {0x2008, KOP_SUCCESS, 19},  // first Broadcom
        {0x2009, KOP_SUCCESS, 39},  // second Broadcom
        {0x200A, KOP_SUCCESS, 19},  // third Broadcom
        {0x2042, KOP_SUCCESS, 19},  // Aquantia
        {0x2049, KOP_SUCCESS, 19},  // Sintrel, first generation
        {0x204A, KOP_SUCCESS, 19},  // Sintrel, second generation
        {0x2048, KOP_SUCCESS, 18},  // clause 22
        {0x2040, KOP_SUCCESS, 3},   // Cortina
        {kBrakDeviceId, KOP_INVALID_PARAMETER, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.DeviceId);
        Handle->Ids.DeviceId = c.DeviceId;
        uint32_t code = 0;
        EXPECT_EQ(_KopBrakGetExternalPhyType(Handle, &code), c.Status);
        EXPECT_EQ(code, c.Code);
    }
    // Outside the groups the open records nothing.
    EXPECT_EQ(_KopBrakFillExternalPhyInfo(Handle), KOP_INVALID_PARAMETER);
    // The valid mark must stay 0 after the refusal, so other code can tell that the type and
    // address were not filled in.
    EXPECT_EQ(State()->ExternalPhyInfoValid, 0);

    Handle->Ids.DeviceId = 0x2006;
    // The device id was changed after the open, so the slot for the PHY address is set by hand
    // before the fill.
    Handle->Functions.GetPhyAddress = _KopBrakGetPhyAddress;
    Model().Poke(0x1C0480, 1);  // LAN port 1
    Model().Poke(0x881C0, 3u << 5 | 4u << 10);
    ASSERT_EQ(_KopBrakFillExternalPhyInfo(Handle), KOP_SUCCESS);
    EXPECT_EQ(State()->ExternalPhyType, 31u);
    EXPECT_EQ(State()->PhyAddress[0], 3u);
    EXPECT_EQ(State()->PhyAddress[1], 4u);
    // LAN port 1 selects the PHY with index 1, whose address is 4. The id is left marked as
    // unread, so the first request for it goes to the PHY.
    EXPECT_EQ(State()->CurrentPhyIndex, 1);
    EXPECT_EQ(State()->PhyId, BRAK_PHY_ID_UNREAD);
    EXPECT_EQ(State()->ExternalPhyInfoValid, 1);
}

TEST_F(BrakInfoTest, PhyDebugMode_ValuesSent) {
    Start();
    // Taking the PHY interface: 0x30 for the PHYs on the MDIO or I2C bus, else 0x10.
    const struct {
        uint16_t DeviceId;
        uint8_t Value;
    } devices[] = {{kBrakDeviceId, 0x10}, {0x2006, 0x10}, {0x2008, 0x10}, {0x2042, 0x30},
                   {0x2049, 0x30},        {0x204A, 0x30}, {0x2040, 0x30}, {0x2048, 0x30}};
    for (const auto& d : devices) {
        SCOPED_TRACE(d.DeviceId);
        Handle->Ids.DeviceId = d.DeviceId;
        ASSERT_EQ(_KopBrakAcquirePhyInterface(Handle), KOP_SUCCESS);
        EXPECT_EQ(Model().PhyDebug, d.Value);
    }
    Handle->Ids.DeviceId = kBrakDeviceId;
    ASSERT_EQ(_KopBrakAcquirePhyInterface(Handle), KOP_SUCCESS);
    EXPECT_EQ(Model().PhyDebug, 0x10);
    // Continues from the 0x10 set just before: the second mode replaces it with 0x30, and the
    // release brings the value down to 0.
    ASSERT_EQ(_KopBrakSetPhyDebugMode(Handle, false, true), KOP_SUCCESS);
    EXPECT_EQ(Model().PhyDebug, 0x30);
    ASSERT_EQ(_KopBrakReleasePhyInterface(Handle), KOP_SUCCESS);
    EXPECT_EQ(Model().PhyDebug, 0);
    ExpectToolsGivenBack();
    CloseModule();
    // A new open is needed because the fault for the debug-mode command comes with the keys. A
    // refused command is reported to the caller and not taken as an interface that was acquired.
    Start("fault_0x0622=5");
    EXPECT_EQ(_KopBrakAcquirePhyInterface(Handle), KOP_ADMIN_QUEUE_COMMAND_FAILED);
}

TEST_F(BrakInfoTest, PartNumberString_UnderFlashOwnership) {
    Start();
    char text[32] = {};
    // On entry the length is the size of the buffer, so it is set again before the second call.
    // The text has 10 characters and cannot fit in 4.
    uint32_t length = sizeof(text);
    ASSERT_EQ(_KopBrakReadPartNumberString(Handle, text, &length), KOP_SUCCESS);
    EXPECT_STREQ(text, "K12345-001");
    length = 4;  // too short for the block's text
    EXPECT_EQ(_KopBrakReadPartNumberString(Handle, text, &length), KOP_FAILED_READ_EEPROM_EEPROM_IMAGE);
    // Flash ownership and the tools queue must be given back after the failed read too, or later
    // NVM operations would find them taken.
    EXPECT_EQ(Adapter().NvmResource.Owner, emu::EmuBrakResource::kFree);
    ExpectToolsGivenBack();
}

// ---- MAC address and maximum packet size ----

TEST_F(BrakInfoTest, MacAddress_ReadOnBothRoads) {
    for (bool rings : {true, false}) {
        SCOPED_TRACE(Road(rings));
        ASSERT_NO_FATAL_FAILURE(Start("", rings));
        uint8_t address[6] = {};
        ASSERT_EQ(_KopBrakReadAdapterMacAddress(Handle, address), KOP_SUCCESS);
        const uint8_t expected[6] = {0x00, 0xA0, 0xC9, 0xFF, 0x05, 0x00};
        EXPECT_EQ(std::memcmp(address, expected, 6), 0);
        ExpectToolsGivenBack(rings);
        CloseModule();
    }
}

TEST_F(BrakInfoTest, MacAddress_Failures) {
    // The first row fails in the firmware, the second before anything is sent. In both the
    // caller's six bytes must stay as they were, so an earlier address is not half overwritten.
    const struct {
        const char* Keys;
        uint32_t Status;
    } cases[] = {{"fault_0x0107=5", KOP_ADMIN_QUEUE_COMMAND_FAILED}, {"tools_busy=held", KOP_RESOURCE_UNAVAILABLE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Start(c.Keys));
        uint8_t address[6] = {1, 2, 3, 4, 5, 6};
        EXPECT_EQ(_KopBrakReadAdapterMacAddress(Handle, address), c.Status);
        const uint8_t untouched[6] = {1, 2, 3, 4, 5, 6};
        EXPECT_EQ(std::memcmp(address, untouched, 6), 0);
        CloseModule();
    }
}

TEST_F(BrakInfoTest, MaxPacketSize_FromTheFrameRegister) {
    Start();
    // The frame size is in the upper 16 bits and the packet size is 4 less: 1522 gives 1518, with
    // the low half ignored. Sizes above 9732 give 9728, so 9733 does not become 9729.
    const struct {
        uint32_t Register;
        uint32_t Size;
    } cases[] = {
        {9732u << 16, 9728},
        {1522u << 16 | 0xFFFF, 1518},
        {0xFFFFu << 16, 9728},
        {9733u << 16, 9728},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Register);
        Model().Poke(BRAK_MAX_FRAME_REGISTER, c.Register);
        EXPECT_EQ(_KopBrakCalculateMaxPacketSize(Handle), c.Size);
        // The result is stored in the handle as well as returned, and the two must agree because
        // other code may read the field.
        EXPECT_EQ(Handle->MaxPacketSize, c.Size);
    }
}

// ---- firmware version from the NVM ----

TEST_F(BrakInfoTest, FirmwareVersionFromFlash_ModuleWordsExchanged) {
    Start();
    Handle->Functions.ReadFlashModule = nullptr;  // no module read: its status is the answer
    // The output keeps its 0x55 when the module cannot be read, so a caller must look at the
    // status before using the version.
    uint32_t version = 0x55;
    EXPECT_NE(_KopBrakGetFirmwareVersionFromFlash(Handle, &version), KOP_SUCCESS);
    EXPECT_EQ(version, 0x55u);
    EXPECT_FALSE(_KopBrakIsAnvmSupported(Handle));
    // The answer depends on the MAC type in the handle: it changes from false to true with this
    // assignment alone.
    Handle->MacType = KOP_BRAK_MAC_SECOND_PF;
    EXPECT_TRUE(_KopBrakIsAnvmSupported(Handle));
}

}  // namespace

}  // namespace brakinfo_test
