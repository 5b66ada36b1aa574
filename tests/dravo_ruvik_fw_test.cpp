// The newest 10G generation's firmware services through the module's own open and the public API:
// recovery mode, debug dump, firmware log, clock generation unit, recovered clock and alternate RAM,
// answered by the emulated Ruvik function in front of the 100G model's firmware.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_i.h"
#include "../adapters/module3/dravo_i_ruvik_fw.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravoruvik.h"
#include "devices/halv/halvfw_log.h"
#include "kop.h"
#include "support/dravomodule.h"
#include "support/dravoruvik.h"
#include "support/loglines.h"

namespace dravo_ruvik_fw_test {

constexpr uint32_t kNvmFlags = KOP_INIT_EEPROM | KOP_INIT_FLASH;
constexpr uint32_t kServiceLog = KOP_DEBUG_FLASH | KOP_DEBUG_DIAGNOSTIC_FAILURES;
// Any value that is neither this program's own claim nor the all-ones word that marks the tools
// path as free would do here.
constexpr uint32_t kOtherProgram = 0x00C0FFEE;

class RuvikFwTest : public DravoModuleTest {
protected:
    // The flags default to EEPROM and flash access, which the alternate RAM slots need. Only the
    // driverless cases turn the rings off.
    uint32_t OpenRuvik(const std::string& keys = "", uint32_t flags = kNvmFlags, bool rings = true) {
        return OpenModule({.Device = kDravoRuvikDeviceId, .Keys = keys, .Rings = rings, .InitFlags = flags});
    }
    emu::EmuDravoRuvik& Ruvik() { return *Model().Ruvik; }
    emu::EmuHalvAdapter& Firmware() { return Ruvik().Adapter(); }
    uint32_t Commands(uint16_t opcode) { return Firmware().CommandCounts[opcode]; }
    // A reference to the emulator's record of the latest command on the tools path, so its
    // contents change with the next command sent there. Check it before making another call.
    const emu::EmuHalvDescriptor& LastToolsCommand() { return Ruvik().LastCommand[emu::EmuDravoRuvik::kTools]; }

    // Another program claims the tools path now.
    void ClaimToolsElsewhere() {
        // A claim consists of an owner word and a time. The time is the emulated host's current
        // clock, so the claim counts as fresh; a test gives the path back by writing all ones to
        // the owner word. A failed ASSERT in here ends only this helper, not the test that called
        // it.
        ASSERT_EQ(KopWriteMacRegister32(Handle, emu::ruvikreg::kClaimWord, kOtherProgram), KOP_SUCCESS);
        ASSERT_EQ(KopWriteMacRegister32(Handle, emu::ruvikreg::kClaimTime,
                                        static_cast<uint32_t>(Host->host().WallClock())),
                  KOP_SUCCESS);
    }

    void StartLog(uint32_t mask = kServiceLog) { Log.Start(Host->host(), mask); }
    std::vector<std::string> LogLines() { return Log.Lines(Host->host()); }
    // Looks for the text anywhere inside a line, so callers can leave out whatever the log puts
    // before or after it.
    static bool Has(const std::vector<std::string>& lines, const std::string& text) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }

    // A configuration that leaves every category alone, with the mechanism and option words given.
    static KOP_FW_LOG_CONFIGURATION LogConfig(int32_t mechanism, int32_t option, int32_t resolution) {
        // The record starts zeroed, but 0 is a real level, so each category is set to 255, the
        // value that stands for no level given. A test then fills in just the categories it cares
        // about.
        KOP_FW_LOG_CONFIGURATION config{};
        config.AcquisitionMode = mechanism;
        config.LogOption = option;
        config.LogResolution = resolution;
        for (int32_t& level : config.CategoryLevels) level = 255;
        return config;
    }

    DebugLogCapture Log;
};

// ---- recovery mode ----

TEST_F(RuvikFwTest, RecoveryMode_ReportedThroughThePublicCall) {
    const struct {
        const char* Keys;
        uint32_t Mode;
    } cases[] = {{"", 0}, {"recovery=2", 2}, {"recovery=6", 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_EQ(OpenRuvik(c.Keys), KOP_SUCCESS);
        // Starts at a value that none of the cases expects, so a mode of 0 has to be written by
        // the call. The open itself succeeds in the recovery modes too.
        uint32_t mode = 0xFF;
        EXPECT_EQ(KopGetFirmwareRecoveryMode(Handle, &mode), KOP_SUCCESS);
        EXPECT_EQ(mode, c.Mode);
        CloseModule();
    }
}

// ---- debug dump ----

TEST_F(RuvikFwTest, DebugDump_WalksClusterFiveToTheAllOnesEnd) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    std::vector<uint8_t> buffer(4096);
    uint16_t size = 4096;
    uint8_t more = 0;
    // Nothing can be acquired before KopInitializeFwDebugDump enables the dump. The same status
    // comes back once the walk is complete.
    EXPECT_EQ(KopAcquireFwDebugDump(Handle, buffer.data(), &size, &more, nullptr, nullptr), KOP_FEATURE_NOT_ENABLED_HW);

    uint32_t cluster_id = 0;
    ASSERT_EQ(KopGetDebugDumpClusterId(Handle, KOP_DRAVO_DUMP_CLUSTER_TYPE, &cluster_id), KOP_SUCCESS);
    EXPECT_EQ(cluster_id, 5u);
    ASSERT_EQ(KopInitializeFwDebugDump(Handle, KOP_DRAVO_DUMP_CLUSTER_TYPE), KOP_SUCCESS);

    // Cluster 5: table 0 of two blocks, table 1 of one, then the end (0xFFFF, 0xFFFFFFFF).
    const struct {
        uint16_t Table;
        uint32_t Index;
        uint8_t More;
    } expected[] = {{0, 1, 1}, {1, 0, 1}, {0xFFFF, 0xFFFFFFFF, 0}};
    // Holds the table and index the module should request next. The first request is for table 0,
    // index 0; each answer names the following block, so the requests run (0, 0), (0, 1), (1, 0)
    // and the last answer carries the end mark.
    uint16_t asked_table = 0;
    uint32_t asked_index = 0;
    for (const auto& e : expected) {
        SCOPED_TRACE(asked_table);
        // The size goes in as the room in the buffer and comes back as the length of the block,
        // 64, so it has to be set again before each call.
        size = 4096;
        // Table and index are pure outputs. The 0x1234 passed in does not steer the request,
        // because the module remembers its own position between calls.
        uint16_t table = 0x1234;
        uint32_t index = 0x1234;
        ASSERT_EQ(KopAcquireFwDebugDump(Handle, buffer.data(), &size, &more, &table, &index), KOP_SUCCESS);
        EXPECT_EQ(size, 64);
        EXPECT_EQ(buffer[0], emu::HalvDumpBlockSeed(5, asked_table, asked_index));
        EXPECT_EQ(table, e.Table);
        EXPECT_EQ(index, e.Index);
        EXPECT_EQ(more, e.More);
        asked_table = table;
        asked_index = index;
    }
    ASSERT_EQ(Firmware().Dump.Requests.size(), 3u);
    EXPECT_EQ(Firmware().Dump.Requests[2].Table, 1);
    // The completed dump is disabled again.
    EXPECT_EQ(KopAcquireFwDebugDump(Handle, buffer.data(), &size, &more, nullptr, nullptr), KOP_FEATURE_NOT_ENABLED_HW);
    // Still three requests: the refused call did not reach the firmware.
    EXPECT_EQ(Firmware().Dump.Requests.size(), 3u);
}

TEST_F(RuvikFwTest, DebugDump_ClusterTypes) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    // Types 0 and 16 are within the range but not available here, so the question succeeds with
    // the answer 0 and the start reports not implemented. Type 17 is out of range: both calls
    // refuse it, and the answer keeps its 0xAA.
    const struct {
        uint32_t Type;
        uint32_t Available;   // status of the availability question
        uint8_t IsAvailable;  // its answer
        uint32_t Initialize;
    } cases[] = {
        {13, KOP_SUCCESS, 1, KOP_SUCCESS},
        {16, KOP_SUCCESS, 0, KOP_NOT_IMPLEMENTED},
        {0, KOP_SUCCESS, 0, KOP_NOT_IMPLEMENTED},
        {17, KOP_INVALID_PARAMETER, 0xAA, KOP_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Type);
        uint8_t available = 0xAA;
        EXPECT_EQ(KopIsFwDebugDumpClusterAvailable(Handle, c.Type, &available), c.Available);
        EXPECT_EQ(available, c.IsAvailable);
        EXPECT_EQ(KopInitializeFwDebugDump(Handle, c.Type), c.Initialize);
    }
    uint32_t id = 0;
    EXPECT_EQ(KopGetDebugDumpClusterId(Handle, 12, &id), KOP_INVALID_PARAMETER);
}

TEST_F(RuvikFwTest, DebugDump_FailedBlockOrBusyToolsPathEndsTheDump) {
    // The part after the @ lets one command through first, so the first block arrives and the
    // second fails with 14, which the log prints in hex as E.
    ASSERT_EQ(OpenRuvik("fault_0xFF08=14@1"), KOP_SUCCESS);
    std::vector<uint8_t> buffer(256);
    uint16_t size = 256;
    uint8_t more = 0;
    ASSERT_EQ(KopInitializeFwDebugDump(Handle, KOP_DRAVO_DUMP_CLUSTER_TYPE), KOP_SUCCESS);
    ASSERT_EQ(KopAcquireFwDebugDump(Handle, buffer.data(), &size, &more, nullptr, nullptr), KOP_SUCCESS);
    EXPECT_EQ(more, 1);
    StartLog();
    EXPECT_EQ(KopAcquireFwDebugDump(Handle, buffer.data(), &size, &more, nullptr, nullptr),
              KOP_ADMIN_QUEUE_COMMAND_FAILED);
    EXPECT_TRUE(Has(LogLines(), "Debug dump ACI error: E"));
    EXPECT_EQ(more, 0);
    // The failure has switched the dump off, so going on needs a new KopInitializeFwDebugDump. A
    // caller that loops while more is set stops as well, since the failed call cleared it.
    EXPECT_EQ(KopAcquireFwDebugDump(Handle, buffer.data(), &size, &more, nullptr, nullptr), KOP_FEATURE_NOT_ENABLED_HW);

    // A new start begins at table 0; the tools path held by another program ends it at once.
    ASSERT_EQ(KopInitializeFwDebugDump(Handle, KOP_DRAVO_DUMP_CLUSTER_TYPE), KOP_SUCCESS);
    ClaimToolsElsewhere();
    const uint32_t asked = Commands(0xFF08);
    // A tools path held elsewhere shows up here as a dump that is not enabled, not as an
    // unavailable resource. The dump is switched off and no command is sent, so waiting for the
    // path is not enough: it must be started again.
    EXPECT_EQ(KopAcquireFwDebugDump(Handle, buffer.data(), &size, &more, nullptr, nullptr), KOP_FEATURE_NOT_ENABLED_HW);
    EXPECT_FALSE(State()->debug_dump_enabled);
    EXPECT_EQ(Commands(0xFF08), asked);
    ASSERT_EQ(KopWriteMacRegister32(Handle, emu::ruvikreg::kClaimWord, 0xFFFFFFFF), KOP_SUCCESS);
}

TEST_F(RuvikFwTest, DebugDump_FirmwareThatDoesNotAdvance) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    // The firmware now names the block just read as the next one. Without the check for progress,
    // a caller looping on the more flag would fetch the same block forever. The flag starts at 1
    // below to show that the call clears it.
    Firmware().Dump.RepeatIds = true;
    std::vector<uint8_t> buffer(256);
    uint16_t size = 256;
    uint8_t more = 1;
    ASSERT_EQ(KopInitializeFwDebugDump(Handle, KOP_DRAVO_DUMP_CLUSTER_TYPE), KOP_SUCCESS);
    StartLog();
    EXPECT_EQ(KopAcquireFwDebugDump(Handle, buffer.data(), &size, &more, nullptr, nullptr),
              KOP_ADMIN_QUEUE_COMMAND_FAILED);
    EXPECT_TRUE(Has(LogLines(), "Error: Neither NextTableId nor NextIndex was incremented"));
    EXPECT_EQ(more, 0);
    EXPECT_FALSE(State()->debug_dump_enabled);
}

// ---- firmware log ----

TEST_F(RuvikFwTest, FwLog_SetAndReadBackThroughTheCategoryMapping) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    KOP_FW_LOG_CONFIGURATION set = LogConfig(1, 1, 10);
    set.SecondOutput = 1;
    set.CategoryLevels[0] = 1;
    set.CategoryLevels[5] = 3;
    set.CategoryLevels[22] = 4;  // no module reports under category 22
    set.CategoryLevels[31] = 2;
    // A level the test never asks for. It shows that the set writes all 32 modules: those whose
    // category was left at 255 end up at 0 and do not keep the 3.
    Firmware().FwLogLevels.fill(3);
    ASSERT_EQ(KopSetFwLogConfiguration(Handle, &set), KOP_SUCCESS);
    for (uint32_t module = 0; module < 32; ++module) {
        const uint8_t level = module == 0 ? 1 : module == 5 ? 3 : module == 31 ? 2 : 0;
        EXPECT_EQ(Firmware().FwLogLevels[module], level) << module;
    }
    EXPECT_EQ(Firmware().FwLogFlags, 0x09);  // valid, second destination, no events
    EXPECT_EQ(Firmware().FwLogResolution, 10);

    KOP_FW_LOG_CONFIGURATION got{};
    ASSERT_EQ(KopGetFwLogConfiguration(Handle, &got), KOP_SUCCESS);
    for (uint32_t category = 0; category < 32; ++category) {
        // Category 22 was given level 4 but has no module behind it, so the value is lost and
        // reads back as 255. The other categories left at 255 now read 0, the level their module
        // was given.
        const int32_t level = category == 0 ? 1 : category == 5 ? 3 : category == 31 ? 2 : category == 22 ? 255 : 0;
        EXPECT_EQ(got.CategoryLevels[category], level) << category;
    }
    // The 32 modules less the one under category 22.
    EXPECT_EQ(got.ModuleCount, 31);
    EXPECT_EQ(got.SecondOutput, 1);
    EXPECT_EQ(got.LogResolution, 10);
    EXPECT_EQ(got.AcquisitionMode, 1);
    EXPECT_EQ(got.LogOption, 1);
}

// A firmware that names modules beyond the 32 the table knows: those are logged and skipped.
TEST_F(RuvikFwTest, FwLog_ModulesBeyondTheTableAreNotReported) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    // Entries 0, 1 and 2 of the answer now name modules 40, 22 and 7, while entries 3 to 31 still
    // name themselves. Nothing reports categories 0 to 2 any more, and module 7 is named twice.
    Ruvik().Fw.FwLogModuleIds = {40, 22, 7};
    Firmware().FwLogLevels.fill(1);
    Firmware().FwLogLevels[2] = 4;  // entry 2 names module 7
    // Entries 2 and 7 both name module 7 and get the same level, so the result does not depend on
    // which of them is read last.
    Firmware().FwLogLevels[7] = 4;
    KOP_FW_LOG_CONFIGURATION got{};
    StartLog();
    ASSERT_EQ(KopGetFwLogConfiguration(Handle, &got), KOP_SUCCESS);
    const auto lines = LogLines();
    // Only module 40 is logged as invalid. Module 22 is a known number without a category and is
    // skipped without this line.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Invalid FW log module"), 1);
    for (uint32_t category = 0; category < 32; ++category) {
        const int32_t level = category <= 2 || category == 22 ? 255 : category == 7 ? 4 : 1;
        EXPECT_EQ(got.CategoryLevels[category], level) << category;
    }
    // Counts accepted entries, not distinct categories: 32 less the one naming module 40 and the
    // two naming module 22. Module 7 counts twice.
    EXPECT_EQ(got.ModuleCount, 29);
}

TEST_F(RuvikFwTest, FwLog_ResolutionOutsideOneTo128IsRefused) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    const struct {
        int32_t Resolution;
        uint32_t Status;
    } cases[] = {{0, KOP_ADMIN_QUEUE_COMMAND_FAILED},
                 {129, KOP_ADMIN_QUEUE_COMMAND_FAILED},
                 {1, KOP_SUCCESS},
                 {128, KOP_SUCCESS}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Resolution);
        // A refused set keeps the mechanism of the last good one.
        State()->fwlog_mechanism = 7;
        KOP_FW_LOG_CONFIGURATION config = LogConfig(1, 0, c.Resolution);
        const uint32_t sent = Commands(0xFF30);
        // Each case needs a fresh capture: the accepted resolutions come after the refused ones
        // and must not find their error line.
        StartLog();
        EXPECT_EQ(KopSetFwLogConfiguration(Handle, &config), c.Status);
        const bool refused = c.Status != KOP_SUCCESS;
        // 0xFFFFFFFB is -5 printed as an unsigned 32-bit number. The range is checked before
        // anything is sent, so a refused set adds nothing to the command count.
        EXPECT_EQ(Has(LogLines(), "Failed to set FW log configuration: SC error 0xFFFFFFFB."), refused);
        EXPECT_EQ(Commands(0xFF30), sent + (refused ? 0 : 1));
        EXPECT_EQ(State()->fwlog_mechanism, refused ? 7u : 1u);
    }
}

TEST_F(RuvikFwTest, FwLog_StartStopAndAcquireByMechanism) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    // Mechanism 0 refuses everything as not enabled. Mechanism 1 starts, stops and reads through
    // commands. Mechanism 2 refuses start and stop as a wrong parameter, while its acquire
    // succeeds without sending a read, so that success does not mean log data was delivered.
    const struct {
        int32_t Mechanism;
        uint32_t StartStop;
        uint32_t Acquire;
        uint32_t Reads;  // log reads sent
    } cases[] = {{0, KOP_FEATURE_NOT_ENABLED_HW, KOP_FEATURE_NOT_ENABLED_HW, 0},
                 {1, KOP_SUCCESS, KOP_SUCCESS, 1},
                 {2, KOP_INVALID_PARAMETER, KOP_SUCCESS, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Mechanism);
        KOP_FW_LOG_CONFIGURATION config = LogConfig(c.Mechanism, 0, 10);
        ASSERT_EQ(KopSetFwLogConfiguration(Handle, &config), KOP_SUCCESS);
        EXPECT_EQ(KopStartFwLogAcquisition(Handle), c.StartStop);
        EXPECT_EQ(KopStopFwLogAcquisition(Handle), c.StartStop);
        uint8_t buffer[16] = {};
        uint16_t size = sizeof buffer;
        const uint32_t reads = Commands(0xFF34);
        EXPECT_EQ(KopAcquireFwLogs(Handle, buffer, &size), c.Acquire);
        EXPECT_EQ(Commands(0xFF34), reads + c.Reads);
    }
}

TEST_F(RuvikFwTest, FwLog_AcquireFillsAtMostTheCallersBuffer) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    KOP_FW_LOG_CONFIGURATION config = LogConfig(1, 1, 10);
    ASSERT_EQ(KopSetFwLogConfiguration(Handle, &config), KOP_SUCCESS);
    std::vector<uint8_t> data(100);
    // Byte i holds i + 1, so a value tells its position and an untouched zero cannot pass for
    // data.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i + 1);
    Firmware().FwLogData = data;

    // Eight guard bytes follow the 64 the call is told about; the first of them must still be 0xEE
    // afterwards.
    std::vector<uint8_t> buffer(64 + 8, 0xEE);
    uint16_t size = 64;
    StartLog();
    ASSERT_EQ(KopAcquireFwLogs(Handle, buffer.data(), &size), KOP_SUCCESS);
    EXPECT_TRUE(Has(LogLines(), "FW log data obtained (64 bytes). More data available."));
    EXPECT_EQ(size, 64);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 64, buffer.begin()));
    EXPECT_EQ(buffer[64], 0xEE);
    EXPECT_EQ(LastToolsCommand().Byte(16), 1);  // the second configuration word 1 asks for the flag

    // The call changed the size to what it returned, so the room has to be stated again. The
    // firmware goes on where it stopped: 100 - 64 = 36 bytes remain, and the first of them is 65.
    size = 64;
    ASSERT_EQ(KopAcquireFwLogs(Handle, buffer.data(), &size), KOP_SUCCESS);
    EXPECT_EQ(size, 36);
    EXPECT_EQ(buffer[0], 65);
}

// A firmware that claims one byte more than the buffer holds: the caller's size never grows past it.
TEST_F(RuvikFwTest, ReturnedLengthAboveTheBuffer_NeverReachesTheCaller) {
    ASSERT_EQ(OpenRuvik("fault_0xFF34=badlength fault_0xFF08=badlength"), KOP_SUCCESS);
    // Mechanism 1 has to be set first, because only then does the acquire send the log read whose
    // answer carries the false length.
    KOP_FW_LOG_CONFIGURATION config = LogConfig(1, 0, 10);
    ASSERT_EQ(KopSetFwLogConfiguration(Handle, &config), KOP_SUCCESS);
    Firmware().FwLogData.assign(100, 0x11);
    std::vector<uint8_t> buffer(48 + 8, 0xEE);
    uint16_t size = 48;
    // The firmware claims 49 bytes for a buffer of 48. The call still succeeds but reports 48, so
    // a caller that trusts the size stays inside its buffer.
    EXPECT_EQ(KopAcquireFwLogs(Handle, buffer.data(), &size), KOP_SUCCESS);
    EXPECT_EQ(size, 48);
    EXPECT_EQ(buffer[48], 0xEE);

    ASSERT_EQ(KopInitializeFwDebugDump(Handle, KOP_DRAVO_DUMP_CLUSTER_TYPE), KOP_SUCCESS);
    uint8_t more = 0;
    size = 48;
    EXPECT_EQ(KopAcquireFwDebugDump(Handle, buffer.data(), &size, &more, nullptr, nullptr), KOP_SUCCESS);
    EXPECT_EQ(size, 48);
    EXPECT_EQ(buffer[48], 0xEE);
}

TEST_F(RuvikFwTest, FwLog_ResetClearsUnlessTheToolsPathIsHeldElsewhere) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    Firmware().FwLogData = {1, 2, 3};
    ClaimToolsElsewhere();
    // Success here does not mean the log was cleared: with the tools path held elsewhere the reset
    // is skipped, no command goes out and the three bytes remain. Only the second call, after the
    // claim is given back, clears them.
    EXPECT_EQ(KopResetFwLog(Handle), KOP_SUCCESS);
    EXPECT_EQ(Firmware().FwLogData.size(), 3u);
    EXPECT_EQ(Commands(0xFF35), 0u);

    ASSERT_EQ(KopWriteMacRegister32(Handle, emu::ruvikreg::kClaimWord, 0xFFFFFFFF), KOP_SUCCESS);
    EXPECT_EQ(KopResetFwLog(Handle), KOP_SUCCESS);
    EXPECT_TRUE(Firmware().FwLogData.empty());
    EXPECT_EQ(Commands(0xFF35), 1u);
}

// ---- clock generation unit and recovered clock ----

TEST_F(RuvikFwTest, CguInputConfig_SetSendsFrequencyThenPhaseDelay) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    KOP_CGU_INPUT_CONFIG set{};
    set.Frequency = 25000000;
    set.PhaseDelay = 1234;
    set.Flag2Bit5 = 1;
    set.Flag2Bit6 = 1;
    ASSERT_EQ(KopSetCguInputConfig(Handle, 3, &set), KOP_SUCCESS);
    // One set becomes two commands, and the emulator records the flag byte of each in order: 0x40
    // with the frequency, then 0x80 with the phase delay.
    EXPECT_EQ(Firmware().Cgu.InputFlagWrites, (std::vector<uint8_t>{0x40, 0x80}));
    const auto& pin = Firmware().Cgu.Inputs[3];
    EXPECT_EQ(pin.Frequency, 25000000u);
    EXPECT_EQ(pin.PhaseDelay, 1234u);
    // Flag2Bit5 and Flag2Bit6 together make 0x20 + 0x40 = 0x60.
    EXPECT_EQ(pin.Flags2, 0x60);

    Firmware().Cgu.Inputs[3].Type = 7;
    Firmware().Cgu.Inputs[3].Flags1 = 0x8D;  // bits 0, 2, 3 and 7
    KOP_CGU_INPUT_CONFIG got{};
    ASSERT_EQ(KopGetCguInputConfig(Handle, 3, &got), KOP_SUCCESS);
    EXPECT_EQ(got.Type, 7);
    // The four flags add up to 4 only if each came out as a plain 1 and not as its bit value; bit
    // 7 alone would otherwise add 128.
    EXPECT_EQ(got.Flag0 + got.Flag2 + got.Flag3 + got.Flag7, 4);
    EXPECT_EQ(got.Frequency, 25000000u);
    EXPECT_EQ(got.PhaseDelay, 1234u);
    EXPECT_EQ(got.Flag2Bit5, 1);
    EXPECT_EQ(got.Flag2Bit6, 1);
}

TEST_F(RuvikFwTest, CguInputConfig_FailedFrequencySendsNoSecondCommand) {
    ASSERT_EQ(OpenRuvik("fault_0x0C62=14"), KOP_SUCCESS);
    KOP_CGU_INPUT_CONFIG set{};
    set.Frequency = 10000000;
    StartLog(KOP_DEBUG_DIAGNOSTIC_FAILURES);
    EXPECT_EQ(KopSetCguInputConfig(Handle, 1, &set), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    EXPECT_TRUE(Has(LogLines(), "Error: Failed to set CGU input configuration"));
    // The frequency command fails and the phase delay is never sent, so a failed set does not go
    // on to change the delay alone. The nesting count below shows that the tools path is released
    // on this way out too.
    EXPECT_EQ(Commands(0x0C62), 1u);
    EXPECT_TRUE(Firmware().Cgu.InputFlagWrites.empty());
    EXPECT_EQ(State()->tools_aci_nesting, 0);
}

TEST_F(RuvikFwTest, CguInputConfig_StatusNamedInTheLog) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    // 30 is 0x1E, bits 1 to 4: scm, cfm, gst and pfm. 0xC3 is bits 0, 1, 6 and 7: los, scm, esync
    // and split_xo. The caller gets the raw byte in Status; the names appear only in the log.
    const struct {
        uint8_t Status;
        const char* Line;
    } cases[] = {
        {0, "Input 02 |      valid | los: 0 | scm: 0 | cfm: 0 | gst: 0 | pfm: 0 | esync: 0 | split_xo: 0"},
        {30, "Input 02 |    invalid | los: 0 | scm: 1 | cfm: 1 | gst: 1 | pfm: 1 | esync: 0 | split_xo: 0"},
        {0xC3, "Input 02 | validating | los: 1 | scm: 1 | cfm: 0 | gst: 0 | pfm: 0 | esync: 1 | split_xo: 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Status);
        Firmware().Cgu.Inputs[2].Status = c.Status;
        KOP_CGU_INPUT_CONFIG got{};
        StartLog();
        ASSERT_EQ(KopGetCguInputConfig(Handle, 2, &got), KOP_SUCCESS);
        EXPECT_TRUE(Has(LogLines(), c.Line));
        EXPECT_EQ(got.Status, c.Status);
    }
}

TEST_F(RuvikFwTest, CguInfoAndAbilities_CopiedIntoTheRecords) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    Firmware().Cgu.CguId = 0x11223344;
    Firmware().Cgu.CguConfigVersion = 0x01020304;
    Firmware().Cgu.CguFirmwareVersion = 0x00050006;
    KOP_CGU_INFO info{};
    ASSERT_EQ(KopGetCguInfo(Handle, &info), KOP_SUCCESS);
    EXPECT_EQ(info.CguId, 0x11223344u);
    // The configuration version is split into bytes with the highest first, so 0x01020304 becomes
    // 1, 2, 3, 4. The id and the firmware version stay 32-bit numbers.
    EXPECT_EQ(std::vector<uint8_t>(info.ConfigVersion, info.ConfigVersion + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(info.FirmwareVersion, 0x00050006u);

    // Each byte holds its position counted from 1, so the checks pin down the layout: 4 header
    // bytes, a block of 16 (values 5 to 20) and one last byte, 21 in all.
    for (size_t i = 0; i < Firmware().Cgu.Abilities.size(); ++i) Firmware().Cgu.Abilities[i] = static_cast<uint8_t>(i + 1);
    KOP_CGU_ABILITIES abilities{};
    ASSERT_EQ(KopGetCguAbilities(Handle, &abilities), KOP_SUCCESS);
    EXPECT_EQ(abilities.Header[0], 1);
    EXPECT_EQ(abilities.Header[3], 4);
    EXPECT_EQ(abilities.Block[0], 5);
    EXPECT_EQ(abilities.Block[15], 20);
    EXPECT_EQ(abilities.Last, 21);
}

TEST_F(RuvikFwTest, RecoveredClock_SetAndGet) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    StartLog();
    ASSERT_EQ(KopSetPhyRecoveredClockOutput(Handle, 0, 1), KOP_SUCCESS);
    const auto lines = LogLines();
    EXPECT_TRUE(Has(lines, "Recovered clock output pin SCL enabled"));
    EXPECT_TRUE(Has(lines, "Releasing Tools ACI"));
    EXPECT_TRUE(Firmware().Cgu.RecoveredClocks[0].Enabled);
    uint8_t enabled = 0;
    ASSERT_EQ(KopGetPhyRecoveredClockOutput(Handle, 0, &enabled), KOP_SUCCESS);
    EXPECT_EQ(enabled, 1);

    // The firmware has two outputs.
    StartLog();
    // Outputs are numbered 0 and 1, so 2 is the first one refused. The refusal comes from the
    // firmware as error 0x0E, and the calls must still give the tools path back afterwards.
    EXPECT_EQ(KopGetPhyRecoveredClockOutput(Handle, 2, &enabled), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    EXPECT_EQ(KopSetPhyRecoveredClockOutput(Handle, 2, 1), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    EXPECT_TRUE(Has(LogLines(), "Error: Failed to set phy recovered clock output - last ACI error: 0x0E"));
    EXPECT_EQ(State()->tools_aci_nesting, 0);
}

TEST_F(RuvikFwTest, Cgu_ToolsPathHeldElsewhereSendsNothing) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    ClaimToolsElsewhere();
    const uint32_t before = Ruvik().Commands[emu::EmuDravoRuvik::kTools];
    KOP_CGU_INFO info{};
    // These calls report the busy path as an unavailable resource, whereas the log reset succeeds
    // silently and the debug dump says it is not enabled. Callers cannot handle a held tools path
    // the same way everywhere.
    EXPECT_EQ(KopGetCguInfo(Handle, &info), KOP_RESOURCE_UNAVAILABLE);
    KOP_CGU_INPUT_CONFIG config{};
    EXPECT_EQ(KopSetCguInputConfig(Handle, 0, &config), KOP_RESOURCE_UNAVAILABLE);
    EXPECT_EQ(Ruvik().Commands[emu::EmuDravoRuvik::kTools], before);
    ASSERT_EQ(KopWriteMacRegister32(Handle, emu::ruvikreg::kClaimWord, 0xFFFFFFFF), KOP_SUCCESS);
}

// ---- alternate RAM ----

TEST_F(RuvikFwTest, AltRam_WriteAndReadOneDword) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    uint32_t size = 0;
    ASSERT_EQ(KopGetAltRamSize(Handle, &size), KOP_SUCCESS);
    // The size counts dwords, and addresses are dword indexes as well, so 2047 is the last one
    // that can be read or written.
    EXPECT_EQ(size, 2048u);

    ASSERT_EQ(KopWriteAltRam32(Handle, 5, 0xCAFE0001), KOP_SUCCESS);
    EXPECT_EQ(Ruvik().Fw.AltRam[5], 0xCAFE0001u);
    EXPECT_EQ(LastToolsCommand().Opcode, 0x0900);
    EXPECT_EQ(LastToolsCommand().Dword(16), 5u);
    // For a single dword the address travels in dword 16, while dword 24 is all ones and dword 28
    // is zero. The read below fills dword 24 the same way.
    EXPECT_EQ(LastToolsCommand().Dword(24), 0xFFFFFFFFu);
    EXPECT_EQ(LastToolsCommand().Dword(28), 0u);

    Ruvik().Fw.AltRam[2047] = 0x12345678;
    uint32_t value = 0;
    ASSERT_EQ(KopReadAltRam32(Handle, 2047, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x12345678u);
    EXPECT_EQ(LastToolsCommand().Opcode, 0x0902);
    EXPECT_EQ(LastToolsCommand().Dword(24), 0xFFFFFFFFu);
}

TEST_F(RuvikFwTest, AltRam_AddressBeyondTheSizeSendsNothing) {
    ASSERT_EQ(OpenRuvik(), KOP_SUCCESS);
    const uint32_t reads = Commands(0x0902), writes = Commands(0x0900);
    uint32_t value = 0x5A5A5A5A;
    StartLog();
    // Calls the slots directly, so nothing the public functions might do with the address plays a
    // part. An address past the end is only logged: the status is success, no command is sent and
    // the value stays as it was, so the status alone does not show that a read took place.
    EXPECT_EQ(Handle->Functions.ReadAltRam32(Handle, 2048, &value), KOP_SUCCESS);
    EXPECT_EQ(Handle->Functions.WriteAltRam32(Handle, 2048, 1), KOP_SUCCESS);
    const auto lines = LogLines();
    EXPECT_TRUE(Has(lines, "_KopRuvikReadAltRam32: address: 800 is beyond AltRAM size"));
    EXPECT_TRUE(Has(lines, "_KopRuvikWriteAltRam32: address: 800 is beyond AltRAM size"));
    EXPECT_EQ(value, 0x5A5A5A5Au);
    EXPECT_EQ(Commands(0x0902), reads);
    EXPECT_EQ(Commands(0x0900), writes);
}

TEST_F(RuvikFwTest, AltRam_FailedCommandIsAFailure) {
    ASSERT_EQ(OpenRuvik("fault_0x0902=14 fault_0x0900=14"), KOP_SUCCESS);
    uint32_t value = 0x5A5A5A5A;
    StartLog(KOP_DEBUG_DIAGNOSTIC_FAILURES);
    // A command the firmware refuses does reach the caller as a failure, unlike an address past
    // the end. The value is left alone, so it must not be used without looking at the status.
    EXPECT_EQ(KopReadAltRam32(Handle, 7, &value), KOP_ALTRAM_READ_FAILED);
    EXPECT_EQ(KopWriteAltRam32(Handle, 7, 1), KOP_ALTRAM_WRITE_FAILED);
    const auto lines = LogLines();
    EXPECT_TRUE(Has(lines, "_KopRuvikReadAltRam32: read failed at address: 7"));
    EXPECT_TRUE(Has(lines, "_KopRuvikWriteAltRam32: write failed at address: 7"));
    EXPECT_EQ(value, 0x5A5A5A5Au);
    EXPECT_EQ(State()->tools_aci_nesting, 0);
}

TEST_F(RuvikFwTest, AltRam_SlotsNeedInitFlagsAndWithoutADriverTheToolsPath) {
    // With a kernel driver the init flags alone decide whether the slots are filled. Without one
    // the tools path must be in use as well, so the same flags leave them empty on the direct set.
    const struct {
        const char* Name;
        bool Driverless;
        uint32_t HandleFlags;
        bool Tools;
        bool Filled;
    } cases[] = {
        {"kernel driver, flags", false, kNvmFlags, false, true},
        {"kernel driver, no flags", false, 0, false, false},
        {"driverless, tools path", true, kNvmFlags, true, true},
        {"driverless, direct set", true, kNvmFlags, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(OpenRuvik(c.Driverless ? "driver=dravo unit=0" : "", kNvmFlags, !c.Driverless), KOP_SUCCESS);
        ASSERT_EQ(KopIsDriverlessMode(), c.Driverless);
        const uint32_t flags = Handle->InitFlags;
        const bool tools = State()->hw.use_tools_aci;
        Handle->InitFlags = c.HandleFlags;
        State()->hw.use_tools_aci = c.Tools;
        // Runs the slot setup again with the changed flags and path. It has to empty slots the
        // open may have filled, not just fill missing ones, or the cases expecting null would find
        // the old functions.
        _KopDravoInitAdapterFunctions(Handle, c.HandleFlags);
        EXPECT_EQ(Handle->Functions.GetAltRamSize != nullptr, c.Filled);
        EXPECT_EQ(Handle->Functions.ReadAltRam32 != nullptr, c.Filled);
        EXPECT_EQ(Handle->Functions.WriteAltRam32 != nullptr, c.Filled);
        uint32_t size = 0;
        // The public call answers an empty slot with not implemented and does not call through it.
        EXPECT_EQ(KopGetAltRamSize(Handle, &size), c.Filled ? KOP_SUCCESS : KOP_NOT_IMPLEMENTED);
        // The other firmware services do not depend on either.
        EXPECT_NE(Handle->Functions.GetCguInfo, nullptr);
        // Puts the flags, the path and the slots back as the open left them, so that CloseModule
        // works with the state that belongs to this open.
        Handle->InitFlags = flags;
        State()->hw.use_tools_aci = tools;
        _KopDravoInitAdapterFunctions(Handle, flags);
        CloseModule();
    }
}

}  // namespace dravo_ruvik_fw_test
