// The 100G firmware log (configuration, event registration, reading and clearing the buffered log)
// and the module's PHY operations (link-topology search, PHY kind, topology-device NVM, part-0x31
// PHY helpers), driven against the emulated 100G adapter ("model=halv") over the register
// mailbox. The adapter handle comes from the test family serving module 7; the 100G family state
// is hung off that handle while a test runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "../adapters/module7/halv_flash.h"
#include "../adapters/module7/halv_fwlog.h"
#include "../adapters/module7/halv_i.h"
#include "../adapters/module7/halv_i_phy.h"
#include "../adapters/module7/halv_osdep.h"
#include "devices/halv/halvmodel.h"
#include "emupci.h"
#include "kop.h"
#include "support/halvadapter.h"
#include "support/loglines.h"
#include "support/testfamily.h"
#include "support/testhost.h"
#include "../adapters/module7/halv_i_fwlog.h"
#include "devices/halv/halvfw_log.h"
#include "support/halvopened.h"

namespace halvfwlog_test {

namespace {

// Points six slots of the adapter's function table at the 100G flash-ownership, PHY-interface and
// PHY-kind routines. Start hands it to OpenHalv as a callback, so code that calls through
// handle->Functions reaches the same routines that the tests below call directly.
void FillSlots(KOP_ADAPTER_HANDLE handle) {
    handle->Functions.AcquireFlashOwnership = _KopHalvAcquireFlashOwnership;
    handle->Functions.ReleaseFlashOwnership = _KopHalvReleaseFlashOwnership;
    handle->Functions.AcquirePhyInterface = _KopHalvAcquirePhyInterface;
    handle->Functions.ReleasePhyInterface = _KopHalvReleasePhyInterface;
    handle->Functions.GetPhyType = _KopHalvGetPhyType;
    handle->Functions.IsPhyProgrammable = _KopHalvIsPhyProgrammable;
}

// RecordProgress is passed as a plain function pointer and has no context argument, so the
// percentages have to land in a global. It outlives a single test, so a test must clear it just
// before the call whose reports it counts.
std::vector<uint8_t> Global_Progress;
void RecordProgress(uint8_t percent) { Global_Progress.push_back(percent); }

// A PHY command as the model records it.
uint16_t PhyCmd(uint8_t flags, uint8_t node) { return static_cast<uint16_t>(flags << 8 | node); }

// True when some line holds the text anywhere inside it, so a message can be matched without any
// prefix the logger may add. An empty list gives false.
bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// Shared by the firmware log tests and, through the alias HalvPhyTest, by the PHY tests. Nothing
// is opened by the fixture's own code: each test calls Start or StartSupported first, because the
// fault keys have to be known when the emulated adapter is created.
class HalvFwlogTest : public HalvAdapterTest {
protected:
    // Opens 0:3:0.0 in tools mode with the tools queue in the register mailbox.
    void Start(const std::string& keys = "") {
        // The keys are appended to the function's description line, for example "fault_0xFF32=3"
        // to make one opcode fail. If the open fails fatally, Start returns here and the port
        // below is never linked.
        ASSERT_NO_FATAL_FAILURE(OpenHalv({.Functions = std::string(kHalvFunction) + " " + keys + "\n",
                                          .FillSlots = FillSlots,
                                          .Queues = false}));
        // The link goes both ways: the port names its hardware structure and the hardware
        // structure names its port. Port is a member of the fixture, so the pointer stays valid
        // for the whole test body.
        Port.hw = &Hw();
        Hw().port_info = &Port;
    }
    // Opens and finds the firmware log supported.
    void StartSupported(const std::string& keys = "") {
        // The probe sends one query command, so in tests that begin this way the query count
        // starts at 1, not 0. A fault key on the query opcode would already strike here, which is
        // why tests that need one use Start.
        Start(keys);
        ASSERT_EQ(halv_fwlog_probe_support(&Hw()), HALV_SUCCESS);
        ASSERT_TRUE(halv_fwlog_supported(&Hw()));
    }

    // Tests start the capture right before the call they examine, so that setup messages stay out.
    // Starting it again must drop the lines of the previous round, as tests that loop rely on
    // seeing just their own messages.
    void StartLog(uint32_t mask = KOP_DEBUG_SHARED_CODE) { Log.Start(**Host, mask); }
    std::vector<std::string> LogLines() { return Log.Lines(**Host); }

    // A valid configuration: every module at level 1.
    static halv_fwlog_cfg Config(uint16_t resolution = 10, uint16_t options = 0) {
        // With its default arguments the result passes all checks: module numbers 0 to 31, level 1
        // and resolution 10. A test then spoils one field, so a refusal can have no other cause.
        // The resolution is not checked here, and some tests pass 0 or 129 on purpose.
        halv_fwlog_cfg cfg{};
        for (uint16_t i = 0; i < HALV_FWLOG_MODULES; ++i) cfg.module_entries[i] = {i, 1, 0};
        cfg.log_resolution = resolution;
        cfg.options = options;
        return cfg;
    }

    halv_port_info Port{};
    DebugLogCapture Log;
};

// ---- support ----

TEST_F(HalvFwlogTest, ProbeSupport_QueryAnswered_SetsFlag) {
    Start();
    // Cleared by hand so that the flag seen afterwards must have been set by the probe itself.
    Hw().fwlog_supported = 0;
    EXPECT_EQ(halv_fwlog_probe_support(&Hw()), HALV_SUCCESS);
    EXPECT_TRUE(halv_fwlog_supported(&Hw()));
    EXPECT_EQ(Commands(halv_aqc_opc_fw_logs_query), 1u);
}

TEST_F(HalvFwlogTest, ProbeSupport_QueryRefused_ClearsFlagAndLogs) {
    Start("fault_0xFF32=3");
    // Set beforehand so that the check below proves the probe actively clears a stale flag when
    // the query fails, rather than just leaving it at zero.
    Hw().fwlog_supported = 1;
    StartLog();
    EXPECT_EQ(halv_fwlog_probe_support(&Hw()), HALV_ERR_AQ_ERROR);
    EXPECT_FALSE(halv_fwlog_supported(&Hw()));
    EXPECT_TRUE(Contains(LogLines(),
                         "halv_fwlog_get failed, FW logging is not supported on this version of FW, status -100"));
}

TEST_F(HalvFwlogTest, Unsupported_EveryGuardedOperationAnswersNotSupportedWithoutACommand) {
    // Without a probe the supported flag is still clear, which is the state under test. All
    // arguments that follow are valid, so the missing support is the only reason left for a
    // refusal.
    Start();
    const halv_fwlog_cfg cfg = Config();
    halv_fwlog_cfg out{};
    const halv_fwlog_module_entry entry{3, 2, 0};
    uint8_t buffer[16];
    uint16_t length = sizeof(buffer);
    // The calls run while this table is being initialized, in the order written. The loop
    // afterwards only compares the stored statuses, so a mismatch is reported with the operation's
    // name and the remaining entries are still checked.
    const struct {
        const char* Name;
        int32_t Status;
    } cases[] = {
        {"set", halv_fwlog_set(&Hw(), &cfg)},
        {"get_cfg", halv_fwlog_get_cfg(&Hw(), &out)},
        {"update_modules", halv_fwlog_update_modules(&Hw(), &entry, 1)},
        {"register", halv_fwlog_register(&Hw())},
        {"unregister", halv_fwlog_unregister(&Hw())},
        {"read", halv_aq_fwlog_read(&Hw(), false, buffer, &length, nullptr)},
        {"clear", halv_aq_fwlog_clear(&Hw(), false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(c.Status, HALV_ERR_NOT_SUPPORTED);
    }
    // This counts commands of all opcodes, not just the log ones. It also relies on opening the
    // adapter leaving the counter at zero.
    EXPECT_EQ(Adapter().Commands, 0u);
    // keep_cfg does not look at the flag.
    EXPECT_EQ(halv_fwlog_keep_cfg(&Hw(), &cfg), HALV_SUCCESS);
    // The value 10 is the default resolution of Config, so the record was really stored although
    // the feature is marked unsupported.
    EXPECT_EQ(Hw().fwlog_cfg.log_resolution, 10);
}

// ---- validation and set ----

TEST_F(HalvFwlogTest, Set_LogResolutionBounds) {
    StartSupported();
    // Both ends of the accepted range 1 to 128 are paired with their nearest refused neighbours, 0
    // and 129.
    const struct {
        uint16_t Resolution;
        int32_t Status;
    } cases[] = {{1, HALV_SUCCESS}, {128, HALV_SUCCESS}, {0, HALV_ERR_PARAM}, {129, HALV_ERR_PARAM}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Resolution);
        const uint32_t sent = Commands(halv_aqc_opc_fw_logs_config);
        // 77 matches none of the tested resolutions. If it is still there after the call, no
        // configuration reached the model; after an accepted call it must have been replaced by
        // the requested value.
        Adapter().FwLogResolution = 77;
        const halv_fwlog_cfg cfg = Config(c.Resolution);
        EXPECT_EQ(halv_fwlog_set(&Hw(), &cfg), c.Status);
        // The count is compared with the one taken at the start of the round, since accepted
        // rounds add to it: one more command on success, none on a refusal.
        EXPECT_EQ(Commands(halv_aqc_opc_fw_logs_config), sent + (c.Status == HALV_SUCCESS ? 1 : 0));
        EXPECT_EQ(Adapter().FwLogResolution, c.Status == HALV_SUCCESS ? c.Resolution : 77);
    }
    StartLog();
    // halv_fwlog_keep_cfg applies the same range check as halv_fwlog_set, although it only stores
    // the record. The null configuration is tried in the same capture, so both messages are looked
    // up in one list.
    const halv_fwlog_cfg bad = Config(129);
    EXPECT_EQ(halv_fwlog_keep_cfg(&Hw(), &bad), HALV_ERR_PARAM);
    EXPECT_EQ(halv_fwlog_set(&Hw(), nullptr), HALV_ERR_PARAM);
    const std::vector<std::string> lines = LogLines();
    EXPECT_TRUE(Contains(lines, "Unsupported log_resolution 129, must be between 1 and 128"));
    EXPECT_TRUE(Contains(lines, "Null halv_fwlog_cfg"));
}

TEST_F(HalvFwlogTest, Set_BadEntryAfterGoodOnes_RefusedAndNothingSent) {
    StartSupported();
    // Each case breaks one field of the last slot. In the first, module 31 is legal but level 5 is
    // above 4; in the second, level 1 is legal but module 32 is above 31. The check therefore has
    // to walk the whole array before anything is sent.
    const struct {
        uint32_t Entry;
        uint16_t ModuleId;
        uint8_t Level;
        const char* Message;
    } cases[] = {
        {31, 31, 5, "Invalid log_level 5, max valid log_level is 4"},
        {31, 32, 1, "Invalid module_id 32, max valid module_id is 31"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Message);
        halv_fwlog_cfg cfg = Config();
        cfg.module_entries[c.Entry] = {c.ModuleId, c.Level, 0};
        // Copied before the call so that the refusal can be shown to leave the hardware record as
        // it was.
        const halv_fwlog_cfg before = Hw().fwlog_cfg;
        StartLog();
        EXPECT_EQ(halv_fwlog_set(&Hw(), &cfg), HALV_ERR_PARAM);
        const std::vector<std::string> lines = LogLines();
        ASSERT_EQ(lines.size(), 1u);  // entries 0-30 passed silently
        EXPECT_EQ(lines[0], c.Message);
        EXPECT_EQ(Commands(halv_aqc_opc_fw_logs_config), 0u);
        EXPECT_EQ(Hw().fwlog_cfg.log_resolution, before.log_resolution);
    }
}

TEST_F(HalvFwlogTest, Set_OptionsMapToCommandFlagsAndRecordIsKept) {
    StartSupported();
    // Bit 0 of the options becomes 0x02 in the command and bit 1 becomes 0x01, while 0x08 is set
    // in every case. So options 0x1 give 0x08 + 0x02 = 0x0A and options 0x2 give 0x08 + 0x01 =
    // 0x09. Option 0x4 has no command bit and still gives 0x08, yet it is kept in the stored
    // record.
    const struct {
        uint16_t Options;
        uint8_t Byte16;
    } cases[] = {{0x3, 0x0B}, {0x1, 0x0A}, {0x2, 0x09}, {0x0, 0x08}, {0x4, 0x08}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Options);
        halv_fwlog_cfg cfg = Config(20, c.Options);
        // Level 4 is the highest accepted. Module 6 next to it must stay at level 1, which shows
        // that the level landed in the right slot of the command.
        cfg.module_entries[7].log_level = 4;
        ASSERT_EQ(halv_fwlog_set(&Hw(), &cfg), HALV_SUCCESS);
        EXPECT_EQ(Adapter().FwLogFlags, c.Byte16);
        EXPECT_EQ(Adapter().FwLogLevels[7], 4);
        EXPECT_EQ(Adapter().FwLogLevels[6], 1);
        EXPECT_EQ(Hw().fwlog_cfg.options, c.Options);
        EXPECT_EQ(Hw().fwlog_cfg.module_entries[7].log_level, 4);
    }
}

TEST_F(HalvFwlogTest, Set_CommandFails_HardwareRecordUnchanged) {
    StartSupported("fault_0xFF30=14");
    // Seeds a record that differs from the requested one in both resolution and options. After the
    // failed command it must still read 5 and 0, not 64 and 3: the record may change only once the
    // firmware has accepted the configuration.
    Hw().fwlog_cfg = Config(5);
    const halv_fwlog_cfg cfg = Config(64, 0x3);
    EXPECT_EQ(halv_fwlog_set(&Hw(), &cfg), HALV_ERR_AQ_ERROR);
    EXPECT_EQ(Hw().fwlog_cfg.log_resolution, 5);
    EXPECT_EQ(Hw().fwlog_cfg.options, 0);
}

// ---- get ----

TEST_F(HalvFwlogTest, GetCfg_AnswerFlagsBecomeOptionsAndRecordIsCopied) {
    StartSupported();
    Adapter().FwLogFlags = 0x0B;  // UART and receive-queue delivery
    // The model keeps registration apart from the delivery flags, and the answer combines both.
    // That is why three option bits are expected below although FwLogFlags holds only two
    // deliveries.
    Adapter().FwLogRegistered = true;
    Adapter().FwLogResolution = 33;
    Adapter().FwLogLevels[31] = 3;
    halv_fwlog_cfg cfg{};
    ASSERT_EQ(halv_fwlog_get_cfg(&Hw(), &cfg), HALV_SUCCESS);
    EXPECT_EQ(cfg.options, HALV_FWLOG_OPTION_ARQ_ENA | HALV_FWLOG_OPTION_UART_ENA | HALV_FWLOG_OPTION_IS_REGISTERED);
    EXPECT_EQ(cfg.log_resolution, 33);
    EXPECT_EQ(cfg.module_entries[31].module_id, 31);
    EXPECT_EQ(cfg.module_entries[31].log_level, 3);
    // Besides filling the caller's structure, the call refreshes the copy in the hardware
    // structure.
    EXPECT_EQ(Hw().fwlog_cfg.log_resolution, 33);
    EXPECT_EQ(halv_fwlog_get_cfg(&Hw(), nullptr), HALV_ERR_PARAM);
}

TEST_F(HalvFwlogTest, Get_FirmwareAnswersTooManyEntries_CutTo32WithMessage) {
    // The suffix ":1" limits the fault to a single query. Start is used instead of StartSupported
    // because the probe would use that query up. It also shows that halv_fwlog_get, unlike
    // halv_fwlog_get_cfg, works without the supported flag.
    Start("fault_0xFF32=badcount:1");
    Adapter().FwLogLevels[31] = 2;
    StartLog();
    halv_fwlog_cfg cfg{};
    ASSERT_EQ(halv_fwlog_get(&Hw(), &cfg), HALV_SUCCESS);
    EXPECT_TRUE(Contains(LogLines(),
                         "FW returned more than expected number of FW log module IDs, setting module_id_cnt to "
                         "software expected max 32"));
    // Module 31 is the last entry that fits. Its level arriving intact shows that the excess count
    // is cut to 32 and the whole valid part is still parsed.
    EXPECT_EQ(cfg.module_entries[31].log_level, 2);
}

// ---- update of some modules ----

TEST_F(HalvFwlogTest, UpdateModules_SendsGivenEntriesAndChangesTheirLevels) {
    StartSupported();
    // Options and resolution are planted straight in the model, not through halv_fwlog_set. If the
    // update sent defaults along with the two entries, these values would be overwritten.
    Adapter().FwLogFlags = 0x0A;
    Adapter().FwLogResolution = 40;
    const halv_fwlog_module_entry entries[] = {{4, 3, 0}, {30, 2, 0}};
    ASSERT_EQ(halv_fwlog_update_modules(&Hw(), entries, 2), HALV_SUCCESS);
    EXPECT_EQ(Adapter().FwLogLevels[4], 3);
    EXPECT_EQ(Adapter().FwLogLevels[30], 2);
    EXPECT_EQ(Adapter().FwLogFlags, 0x0A);  // the current options went with them
    EXPECT_EQ(Adapter().FwLogResolution, 40);
    EXPECT_EQ(Hw().fwlog_cfg.module_entries[4].log_level, 3);
    EXPECT_EQ(Hw().fwlog_cfg.module_entries[30].log_level, 2);
    // Module 5 was not in the list, so its level in the hardware record stays at 0. The update
    // merges the given entries and does not rebuild the record.
    EXPECT_EQ(Hw().fwlog_cfg.module_entries[5].log_level, 0);
}

TEST_F(HalvFwlogTest, UpdateModules_BadArguments_RefusedWithoutCommand) {
    StartSupported();
    const halv_fwlog_module_entry bad_level{2, 5, 0};
    // A valid entry, so the second call below can be refused for its count of zero alone, just as
    // the third can be refused for level 5 alone.
    const halv_fwlog_module_entry good{2, 1, 0};
    StartLog();
    EXPECT_EQ(halv_fwlog_update_modules(&Hw(), nullptr, 1), HALV_ERR_PARAM);
    EXPECT_EQ(halv_fwlog_update_modules(&Hw(), &good, 0), HALV_ERR_PARAM);
    EXPECT_EQ(halv_fwlog_update_modules(&Hw(), &bad_level, 1), HALV_ERR_PARAM);
    const std::vector<std::string> lines = LogLines();
    EXPECT_TRUE(Contains(lines, "Null halv_fwlog_module_entry array"));
    EXPECT_TRUE(Contains(lines, "num_entries must be non-zero"));
    // Neither a configuration nor a further query went out, so all three refusals come before the
    // firmware is asked for anything.
    EXPECT_EQ(Commands(halv_aqc_opc_fw_logs_config), 0u);
    EXPECT_EQ(Commands(halv_aqc_opc_fw_logs_query), 1u);  // the probe's only
}

// ---- registration ----

TEST_F(HalvFwlogTest, RegisterAndUnregister_MirrorTheFirmwareStateInOption8) {
    StartSupported();
    ASSERT_EQ(halv_fwlog_register(&Hw()), HALV_SUCCESS);
    EXPECT_TRUE(Adapter().FwLogRegistered);
    // The option bit is the driver's own memory of the registration. It must follow the model's
    // state in both directions, or later readers of the record would be misled.
    EXPECT_NE(Hw().fwlog_cfg.options & HALV_FWLOG_OPTION_IS_REGISTERED, 0);
    ASSERT_EQ(halv_fwlog_unregister(&Hw()), HALV_SUCCESS);
    EXPECT_FALSE(Adapter().FwLogRegistered);
    EXPECT_EQ(Hw().fwlog_cfg.options & HALV_FWLOG_OPTION_IS_REGISTERED, 0);
}

TEST_F(HalvFwlogTest, Register_CommandFails_OptionUnchangedAndLogged) {
    // The fault has no count, so it strikes both calls below: registering and unregistering share
    // this opcode.
    StartSupported("fault_0xFF31=14");
    StartLog();
    EXPECT_EQ(halv_fwlog_register(&Hw()), HALV_ERR_AQ_ERROR);
    EXPECT_EQ(Hw().fwlog_cfg.options & HALV_FWLOG_OPTION_IS_REGISTERED, 0);
    // Set by hand because the failed registration left the bit clear. Only with the bit set can a
    // failed unregistration be seen to leave it alone.
    Hw().fwlog_cfg.options = HALV_FWLOG_OPTION_IS_REGISTERED;
    EXPECT_EQ(halv_fwlog_unregister(&Hw()), HALV_ERR_AQ_ERROR);
    EXPECT_EQ(Hw().fwlog_cfg.options, HALV_FWLOG_OPTION_IS_REGISTERED);
    const std::vector<std::string> lines = LogLines();
    EXPECT_TRUE(Contains(lines, "Failed to register for firmware logging events over ARQ"));
    EXPECT_TRUE(Contains(lines, "Failed to unregister from firmware logging events over ARQ"));
}

// ---- reading and clearing ----

TEST_F(HalvFwlogTest, Read_ReturnsLengthAndMoreDataUntilTheLogIsDrained) {
    StartSupported();
    // Each byte equals its position in the log, so the first byte of a read tells where that read
    // began.
    for (uint32_t i = 0; i < 100; ++i) Adapter().FwLogData.push_back(static_cast<uint8_t>(i));
    uint8_t buffer[64] = {};
    uint16_t length = sizeof(buffer);
    bool more = false;
    ASSERT_EQ(halv_aq_fwlog_read(&Hw(), false, buffer, &length, &more), HALV_SUCCESS);
    EXPECT_EQ(length, 64);
    EXPECT_TRUE(more);
    EXPECT_EQ(buffer[63], 63);
    // The length goes in as the room and comes out as the number of bytes delivered, so it has to
    // be set again before each call. The first read took 64 of the 100 bytes and removed them from
    // the log; the second returns the remaining 36, starting with value 64. The pointer for the
    // more-data answer may be null.
    length = sizeof(buffer);
    ASSERT_EQ(halv_aq_fwlog_read(&Hw(), true, buffer, &length, nullptr), HALV_SUCCESS);
    EXPECT_EQ(length, 36);
    EXPECT_EQ(buffer[0], 64);
}

// Both pointers are mandatory, unlike the more-data pointer, and each is left out in turn while
// the other is valid.
TEST_F(HalvFwlogTest, Read_NullBufferOrLength_RefusedWithoutCommand) {
    StartSupported();
    uint8_t buffer[8];
    uint16_t length = sizeof(buffer);
    EXPECT_EQ(halv_aq_fwlog_read(&Hw(), false, buffer, nullptr, nullptr), HALV_ERR_PARAM);
    EXPECT_EQ(halv_aq_fwlog_read(&Hw(), false, nullptr, &length, nullptr), HALV_ERR_PARAM);
    EXPECT_EQ(Commands(halv_aqc_opc_fw_logs_read), 0u);
}

// A returned length above the buffer would claim bytes that were never copied.
TEST_F(HalvFwlogTest, Read_ReturnedLengthAboveBuffer_FailsAndKeepsLength) {
    StartSupported("fault_0xFF34=badlength");
    Adapter().FwLogData.assign(8, 0x55);
    uint8_t buffer[16] = {};
    uint16_t length = sizeof(buffer);
    StartLog();
    EXPECT_EQ(halv_aq_fwlog_read(&Hw(), false, buffer, &length, nullptr), HALV_ERR_INVAL_SIZE);
    // On failure the caller's length keeps its input value, 16, so the count claimed by the
    // firmware never reaches the caller.
    EXPECT_EQ(length, sizeof(buffer));
    EXPECT_TRUE(Contains(LogLines(), "Failed to obtain FW logs over ARQ"));
}

TEST_F(HalvFwlogTest, Clear_EmptiesTheLogAndFailureIsLogged) {
    // Only the first clear fails, so one test covers both outcomes: after the refused command the
    // 10 bytes are still there, and after the second they are gone.
    StartSupported("fault_0xFF35=14:1");
    Adapter().FwLogData.assign(10, 1);
    StartLog();
    EXPECT_EQ(halv_aq_fwlog_clear(&Hw(), false), HALV_ERR_AQ_ERROR);
    EXPECT_TRUE(Contains(LogLines(), "Failed to clear FW log over ARQ"));
    EXPECT_EQ(Adapter().FwLogData.size(), 10u);
    EXPECT_EQ(halv_aq_fwlog_clear(&Hw(), true), HALV_SUCCESS);
    EXPECT_TRUE(Adapter().FwLogData.empty());
}

// ---- link topology ----

using HalvPhyTest = HalvFwlogTest;

TEST_F(HalvPhyTest, TopologyQuery_StoresHandleIndexAndPartByKind) {
    Start();
    // Each node is a type, an index, a part number and a handle. The queries below name type and
    // index, and get the part number and the handle back.
    Adapter().TopologyNodes = {{0x20, 3, 0x31, 0x0123}, {8, 0, 0x43, 0x0456}};
    uint8_t part = 0;
    ASSERT_EQ(_KopHalvGetTopologyHandle(Handle, 0x20, 3, 0, KOP_HALV_TOPO_PHY_HANDLE, &part), KOP_SUCCESS);
    EXPECT_EQ(part, 0x31);
    EXPECT_EQ(State->ExternalPhy.Handle, 0x0123);
    EXPECT_EQ(State->ExternalPhy.TopologyIndex, 3);
    // This kind of query stores its handle in SecondHandle alone. Node index 0 was asked for here,
    // so TopologyIndex still being 3 afterwards shows that the main PHY's handle and index were
    // not overwritten.
    ASSERT_EQ(_KopHalvGetTopologyHandle(Handle, 8, 0, 0, KOP_HALV_TOPO_SECOND_HANDLE, &part), KOP_SUCCESS);
    EXPECT_EQ(part, 0x43);
    EXPECT_EQ(State->ExternalPhy.SecondHandle, 0x0456);
    EXPECT_EQ(State->ExternalPhy.Handle, 0x0123);
    EXPECT_EQ(State->ExternalPhy.TopologyIndex, 3);
    // No node of type 0x20 sits at index 4, and the failed query is reported as an undetermined
    // topology.
    EXPECT_EQ(_KopHalvGetTopologyHandle(Handle, 0x20, 4, 0, KOP_HALV_TOPO_PHY_HANDLE, &part),
              KOP_COULD_NOT_DETERMINE_LINK_TOPOLOGY);
}

// Inside a PHY interface the caller holds, the search neither takes nor gives it back.
TEST_F(HalvPhyTest, Discovery_FindsPartNumberAndStopsAtFirstFailingQuery) {
    Start();
    Handle->PhyInterfaceHeld = 1;
    // The wanted part 0x31 sits at index 2 behind two other parts. The search asks for indexes 0,
    // 1 and 2 in turn, which makes the three queries counted below.
    Adapter().TopologyNodes = {{0x20, 0, 0x10, 1}, {0x20, 1, 0x32, 2}, {0x20, 2, 0x31, 3}};
    ASSERT_EQ(_KopHalvDiscoverPhyHandle(Handle, 0x31, 0x20, KOP_HALV_TOPO_PHY_HANDLE), KOP_SUCCESS);
    EXPECT_EQ(State->ExternalPhy.PartNumber, 0x31);
    EXPECT_EQ(State->ExternalPhy.Handle, 3);
    EXPECT_EQ(State->ExternalPhy.TopologyIndex, 2);
    EXPECT_EQ(Commands(0x06E0), 3u);

    // Part 0x43 is not among them: the query of index 3 fails and ends the search.
    State->ExternalPhy.PartNumber = 0;
    // Indexes 0, 1 and 2 answer with other parts and index 3 does not answer, so this search costs
    // four queries and the total becomes 7. PartNumber was reset to 0 before it, which shows that
    // a failed search stores no part number.
    EXPECT_EQ(_KopHalvDiscoverPhyHandle(Handle, 0x43, 0x20, KOP_HALV_TOPO_PHY_HANDLE),
              KOP_COULD_NOT_DETERMINE_LINK_TOPOLOGY);
    EXPECT_EQ(Commands(0x06E0), 3u + 4u);
    EXPECT_EQ(State->ExternalPhy.PartNumber, 0);
    EXPECT_EQ(Handle->PhyInterfaceHeld, 1);
    // 0x0622 is the command that takes and gives back the PHY interface. None may go out here,
    // because the caller already holds it and must still hold it afterwards.
    EXPECT_EQ(Commands(0x0622), 0u);
    EXPECT_EQ(Adapter().Commands, Commands(0x06E0) + Commands(0x0004));
}

TEST_F(HalvPhyTest, PhyType_FromTheExternalPhyCharacter) {
    Start();
    const struct {
        uint8_t Character;
        uint32_t Type;
    } cases[] = {{'1', 1}, {'2', 2}, {0, 0}, {'3', 0}};
    // ExternalPhyType is compared as a character: '1' and '2' give the numbers 1 and 2. Any other
    // character tried here, including the zero of an unset field, gives 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Character);
        Handle->ExternalPhyType = c.Character;
        EXPECT_EQ(_KopHalvGetPhyType(Handle), c.Type);
    }
}

// ---- argument checks that end before any command ----

TEST_F(HalvPhyTest, BadArguments_AnswerInvalidParameterWithoutCommand) {
    Start();
    uint8_t buffer[16] = {};
    uint8_t version[8] = {};
    // As in the firmware log tests, the calls run while the table is built. The sizes sit just
    // outside the accepted ones: a topology read of 8 bytes gets as far as a command in a later
    // test, while 9 and 0 bytes are refused here.
    const struct {
        const char* Name;
        uint32_t Status;
    } cases[] = {
        {"topology read of 9 bytes", _KopHalvReadDataFromTopologyDevice(Handle, buffer, 9, 0)},
        {"topology read of 0 bytes", _KopHalvReadDataFromTopologyDevice(Handle, buffer, 0, 0)},
        {"topology read without buffer", _KopHalvReadDataFromTopologyDevice(Handle, nullptr, 4, 0)},
        {"topology NVM without buffer", _KopHalvReadTopologyDeviceNvm(Handle, nullptr, 20)},
        {"reset flags 0", _KopHalvDoxResetPhyEx(Handle, 0)},
        {"firmware version of 7 bytes", _KopHalvGetPhyFwVersion(Handle, version, 7)},
        {"bank version without output", _KopHalvGetPhyFwVersionFromNvmBank(Handle, nullptr, 8, 0, 0, 1)},
        {"programmable without output", _KopHalvIsPhyProgrammable(Handle, nullptr)},
        {"firmware version kind 4", _KopHalvDoxGetFirmwareVersionEx(Handle, 4, nullptr)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(c.Status, KOP_INVALID_PARAMETER);
    }
    EXPECT_EQ(Adapter().Commands, 0u);
}

TEST_F(HalvPhyTest, PhyId_CachedIdentifierReturnedWithoutReading) {
    Start();
    State->ExternalPhy.PhyId = 0xDEADBEEF;  // only 0 and 0xDEADBEAF mean "not read yet"
    uint32_t id = 0;
    ASSERT_EQ(_KopHalvGetPhyId(Handle, &id), KOP_SUCCESS);
    EXPECT_EQ(id, 0xDEADBEEFu);
    EXPECT_EQ(Adapter().Commands, 0u);
}

// The register accesses inside a prepared EEPROM access keep the PHY interface the preparation took.
TEST_F(HalvPhyTest, DoxEepromAccess_PrepareThenReleaseTwice_SecondReleaseWarns) {
    Start();
    // The model files PHY registers under device << 16 | register, so this is register 0xF418 of
    // device 31. The starting value 0x0100 has a bit of its own, to show that preparing adds bit 0
    // (0x0101) and releasing removes just that bit again.
    Adapter().PhyRegisters[31u << 16 | 0xF418] = 0x0100;
    ASSERT_EQ(_KopHalvDoxPrepareEepromAccess(Handle), KOP_SUCCESS);
    EXPECT_EQ(Adapter().PhyRegisters[31u << 16 | 0xF418], 0x0101);
    EXPECT_EQ(Adapter().PhyRegisters[31u << 16 | 0xF404], 0x2000);
    EXPECT_EQ(Handle->FlashInformation.WriteOwnershipHeld, 1);
    // Several registers were accessed but the interface was taken once. With the interface already
    // held, the accesses must not take it again or give it back, since that would end the prepared
    // access too early.
    EXPECT_EQ(Adapter().PhyCommands, std::vector<uint16_t>{PhyCmd(0x10, 0)});

    ASSERT_EQ(_KopHalvDoxReleaseEepromAccess(Handle), KOP_SUCCESS);
    EXPECT_EQ(Adapter().PhyRegisters[31u << 16 | 0xF418], 0x0100);
    EXPECT_EQ(Adapter().PhyRegisters[31u << 16 | 0xF404], 0);
    EXPECT_EQ(Handle->FlashInformation.WriteOwnershipHeld, 0);
    EXPECT_EQ(Adapter().PhyCommands, (std::vector<uint16_t>{PhyCmd(0x10, 0), PhyCmd(0, 0)}));

    // The second release still answers success. It has to recognize that nothing is held and leave
    // the hardware alone, so the total command count may not move.
    const uint32_t commands = Adapter().Commands;
    StartLog(KOP_DEBUG_PHY_READS);
    EXPECT_EQ(_KopHalvDoxReleaseEepromAccess(Handle), KOP_SUCCESS);
    EXPECT_TRUE(Contains(LogLines(), "Warning. Resources for DOX EEPROM access are already released."));
    EXPECT_EQ(Adapter().Commands, commands);
}

// ---- PHY registers and the PHY interface ----

TEST_F(HalvPhyTest, PhyRegisters_WrittenAndReadWithThePhyInterfaceHandedOverAndBack) {
    Start();
    ASSERT_EQ(_KopHalvWritePhyRegister16(Handle, 0x10, 0xBEEF), KOP_SUCCESS);
    // The call without a device argument goes to device 1, hence the 1 in the upper half of the
    // key.
    EXPECT_EQ(Adapter().PhyRegisters[1u << 16 | 0x10], 0xBEEF);
    uint16_t value = 0;
    ASSERT_EQ(_KopHalvReadPhyRegister16(Handle, 0x10, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0xBEEF);
    // Take (0x10) and give back (0x00) around each access; no PHY found: node 0.
    EXPECT_EQ(Adapter().PhyCommands,
              (std::vector<uint16_t>{PhyCmd(0x10, 0), PhyCmd(0, 0), PhyCmd(0x10, 0), PhyCmd(0, 0)}));
    EXPECT_EQ(Handle->PhyInterfaceHeld, 0);
}

TEST_F(HalvPhyTest, PhyCommand_CarriesTheTopologyIndexOnlyWhenAPhyWasFound) {
    Start();
    // The index is 5 during all three calls, but before a part number is stored the first command
    // goes to node 0. Once PartNumber is set, the same index is sent as node 5. In the last call
    // the argument 3 appears shifted up by one bit: 3 << 1 = 6, together with 0x20 makes 0x26.
    State->ExternalPhy.TopologyIndex = 5;
    ASSERT_EQ(_KopHalvSendPhyCommand(Handle, 1, 1), KOP_SUCCESS);
    State->ExternalPhy.PartNumber = KOP_HALV_PHY_PART_DOX;
    ASSERT_EQ(_KopHalvSendPhyCommandEx(Handle, 1, 0), KOP_SUCCESS);
    ASSERT_EQ(_KopHalvSendPhyCommandEx(Handle, 0, 3), KOP_SUCCESS);
    EXPECT_EQ(Adapter().PhyCommands, (std::vector<uint16_t>{PhyCmd(0x18, 0), PhyCmd(0x21, 5), PhyCmd(0x26, 5)}));
}

TEST_F(HalvPhyTest, PhyRegister_CommandFails_AdminQueueFailureAndInterfaceGivenBack) {
    Start("fault_0x06E4=14");
    uint16_t value = 0;
    StartLog(KOP_DEBUG_DIAGNOSTIC_FAILURES);
    EXPECT_EQ(_KopHalvReadPhyRegister16Ex(Handle, 1, 2, &value), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    EXPECT_TRUE(Contains(LogLines(), "Error in writing MDIO register."));
    // The interface was taken before the access failed. The last command must be the give-back, or
    // the PHY would stay reserved after an error.
    EXPECT_EQ(Adapter().PhyCommands.back(), PhyCmd(0, 0));
    EXPECT_EQ(Handle->PhyInterfaceHeld, 0);
}

TEST_F(HalvPhyTest, PhyId_NotReadMarker_ReReadFromRegisters2And3) {
    Start();
    // The identifier is register 2 in the upper half and register 3 in the lower half: 0x0141 <<
    // 16 | 0x0DD0 = 0x01410DD0. The result also replaces the marker in the state, so later calls
    // can use the cached value.
    Adapter().PhyRegisters[1u << 16 | 2] = 0x0141;
    Adapter().PhyRegisters[1u << 16 | 3] = 0x0DD0;
    State->ExternalPhy.PhyId = 0xDEADBEAF;
    uint32_t id = 0;
    ASSERT_EQ(_KopHalvGetPhyId(Handle, &id), KOP_SUCCESS);
    EXPECT_EQ(id, 0x01410DD0u);
    EXPECT_EQ(State->ExternalPhy.PhyId, 0x01410DD0u);
}

TEST_F(HalvPhyTest, DoxResetPhyEx_FlagBitsToRegisterBits) {
    Start();
    // The flags do not map in order: 1 sets 0x4000, 2 sets 0x8000 and 4 sets 0x2000, and all three
    // together give 0xE000. Starting with 7 matters, because the later rounds then show that bits
    // of the previous reset do not linger in the register.
    const struct {
        uint32_t Flags;
        uint16_t Value;
    } cases[] = {{7, 0xE000}, {1, 0x4000}, {2, 0x8000}, {4, 0x2000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Flags);
        ASSERT_EQ(_KopHalvDoxResetPhyEx(Handle, c.Flags), KOP_SUCCESS);
        EXPECT_EQ(Adapter().PhyRegisters[31u << 16 | 0xF404], c.Value);
    }
}

TEST_F(HalvPhyTest, DoxFirmwareVersion_PhyKindReadsRegister0AndTextHasNoBuild) {
    Start();
    Adapter().PhyRegisters[31u << 16 | 0] = 0x1A2B;
    KOP_PHY_FW_VERSION version{};
    ASSERT_EQ(_KopHalvDoxGetFirmwareVersionEx(Handle, 3, &version), KOP_SUCCESS);
    EXPECT_EQ(version.Component[0], 0x1A2Bu | KOP_PHY_FW_VERSION_PRESENT);
    // Each component carries its own present bit. For this kind only component 0 has it, so the
    // other four must be treated as missing rather than as zero.
    for (uint32_t i = 1; i < 5; ++i) EXPECT_EQ(version.Component[i] & KOP_PHY_FW_VERSION_PRESENT, 0u);
    // Filled beforehand so that the comparison proves the text was written. The single present
    // component is printed as hexadecimal digits, without separators for the absent ones.
    char text[16] = "untouched";
    ASSERT_EQ(_KopHalvDoxGetFirmwareVersionExString(Handle, 3, text, sizeof(text)), KOP_SUCCESS);
    EXPECT_STREQ(text, "1A2B");
}

TEST_F(HalvPhyTest, DoxFirmwareVersionText_VersionUnreadable_BufferUntouchedAndSuccess) {
    Start("fault_0x06E4=14");
    // Success here does not tell whether a text was written. A caller that wants to show something
    // sensible has to put a default into the buffer before the call.
    char text[16] = "untouched";
    EXPECT_EQ(_KopHalvDoxGetFirmwareVersionExString(Handle, 3, text, sizeof(text)), KOP_SUCCESS);
    EXPECT_STREQ(text, "untouched");
}

// ---- I2C and module EEPROM ----

TEST_F(HalvPhyTest, I2cByte_LowDevicesArePagesAtA0OthersAreBusAddresses) {
    Start();
    // Device 2 is page 2 at bus address 0xA0, so offset 0x14 is found under key 0xA00214. Device
    // 0xA2 is used as the bus address itself, which gives 0xA20014. Devices 0 and 0xA0 meet at the
    // same key.
    const struct {
        uint8_t Device;
        uint32_t Key;  // bus address << 16 | page << 8
    } cases[] = {{2, 0xA0u << 16 | 2u << 8}, {0, 0xA0u << 16}, {0xA2, 0xA2u << 16}, {0xA0, 0xA0u << 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Device);
        // Emptied each round because two of the cases share a key. Otherwise a byte left by an
        // earlier case could satisfy a later one.
        Adapter().ModuleEeprom.clear();
        Adapter().ModuleEeprom[c.Key | 0x14] = 0x5A;
        uint8_t value = 0;
        ASSERT_EQ(_KopHalvReadI2CByte(Handle, 0x14, c.Device, &value), KOP_SUCCESS);
        EXPECT_EQ(value, 0x5A);
        ASSERT_EQ(_KopHalvWriteI2CByte(Handle, 0x15, c.Device, 0x66), KOP_SUCCESS);
        EXPECT_EQ(Adapter().ModuleEeprom[c.Key | 0x15], 0x66);
    }
    EXPECT_EQ(_KopHalvReadI2CByte(Handle, 0, 0xA0, nullptr), KOP_INVALID_PARAMETER);
}

TEST_F(HalvPhyTest, I2cByte_OldFirmware_UsesTheI2cCommandOfTheLogicalPort) {
    Start();
    // With this mark set, byte accesses go through another command and the model's separate
    // I2cBytes store. The count of 0x06EE at the end proves that the newer path was not tried
    // first.
    State->OldFirmware = 1;
    Adapter().I2cBytes[0x14] = 0x3C;
    uint8_t value = 0;
    ASSERT_EQ(_KopHalvReadI2CEeprom8(Handle, 0x14, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x3C);
    ASSERT_EQ(_KopHalvWriteI2CEeprom8(Handle, 0x15, 0x4D), KOP_SUCCESS);
    EXPECT_EQ(Adapter().I2cBytes[0x15], 0x4D);
    EXPECT_EQ(Commands(0x06EE), 0u);
}

TEST_F(HalvPhyTest, I2cByte_CommandFails_AdminQueueFailure) {
    Start("fault_0x06EE=14");
    uint8_t value = 0;
    EXPECT_EQ(_KopHalvReadI2CEeprom8(Handle, 1, &value), KOP_ADMIN_QUEUE_COMMAND_FAILED);
}

// ---- PHY flash ownership ----

TEST_F(HalvPhyTest, PhyFlashOwnership_PhyInterfaceRefused_NothingLeftHeld) {
    // Owning the PHY flash involves flash ownership, a tools-queue reference and the PHY
    // interface. When the last of these is refused, the function has to undo whatever it already
    // took, as the caller will not call release after a failure.
    Start("fault_0x0622=14");
    EXPECT_EQ(_KopHalvAcquirePhyFlashOwnership(Handle), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    EXPECT_EQ(Handle->FlashInformation.WriteOwnershipHeld, 0);
    EXPECT_EQ(State->ToolsQueueReferences, 0);
    EXPECT_EQ(Handle->ExternalPhyNvm.PhyNvmOwned, 0);
}

TEST_F(HalvPhyTest, PhyFlashOwnership_AcquireThenRelease) {
    Start();
    ASSERT_EQ(_KopHalvAcquirePhyFlashOwnership(Handle), KOP_SUCCESS);
    EXPECT_EQ(Handle->FlashInformation.WriteOwnershipHeld, 1);
    EXPECT_EQ(Handle->PhyInterfaceHeld, 1);
    // The exact number of references is an inner matter of the acquisition, so it only has to be
    // positive here. After the release it has to be exactly 0.
    EXPECT_GT(State->ToolsQueueReferences, 0);
    ASSERT_EQ(_KopHalvReleasePhyFlashOwnership(Handle), KOP_SUCCESS);
    EXPECT_EQ(Handle->FlashInformation.WriteOwnershipHeld, 0);
    EXPECT_EQ(Handle->PhyInterfaceHeld, 0);
    EXPECT_EQ(State->ToolsQueueReferences, 0);
    EXPECT_EQ(Handle->ExternalPhyNvm.PhyNvmOwned, 0);
}

// ---- ID EEPROM ----

TEST_F(HalvPhyTest, IdEeprom_ProgrammedIdFound_ImagesWrittenAndReadWithProgress) {
    Start();
    // The wanted part 0x43 sits at index 1, so the search has to step past the other part at index
    // 0. Its handle 0x77 ends up in SecondHandle.
    Adapter().TopologyNodes = {{8, 0, 0x10, 0x21}, {8, 1, 0x43, 0x77}};
    ASSERT_TRUE(_KopHalvIsPhyIdNvmSupported(Handle));
    EXPECT_EQ(State->ExternalPhy.IdProgrammed, 1);
    EXPECT_EQ(State->ExternalPhy.SecondHandle, 0x77);
    EXPECT_EQ(State->ExternalPhy.IdEepromSize, 4096);
    EXPECT_EQ(Handle->PhyInterfaceHeld, 0);

    // One byte more than the EEPROM's 4096. The vector really has that size, and the refusal must
    // come before the first byte is written, as the count of 0x06E3 shows.
    std::vector<uint8_t> image(4097, 0x11);
    EXPECT_EQ(_KopHalvWritePhyIdNvmImage(Handle, image.data(), 4097, RecordProgress), KOP_INVALID_PARAMETER);
    EXPECT_EQ(Commands(0x06E3), 0u);

    image.resize(15);
    // Distinct values per position, so that swapped or repeated bytes would be noticed. The last
    // one is 0xC0 + 14 = 0xCE.
    for (uint8_t i = 0; i < 15; ++i) image[i] = static_cast<uint8_t>(0xC0 + i);
    Global_Progress.clear();
    // The time comes from the emulated host, so 15 bytes at 5 ms each have to add up to at least
    // 75 ms without the test really waiting.
    const uint64_t before = Host->host().NowNanoseconds();
    ASSERT_EQ(_KopHalvWritePhyIdNvmImage(Handle, image.data(), 15, RecordProgress), KOP_SUCCESS);
    EXPECT_GE(Host->host().NowNanoseconds() - before, 15u * 5'000'000u);  // 5 ms after each byte
    EXPECT_EQ(Global_Progress.size(), 15u);
    // The percentage is taken from the index of the byte, not from the number finished, with
    // integer division. The last report for 15 bytes is 14 * 100 / 15 = 93, so a progress display
    // never gets 100 from this call.
    EXPECT_EQ(Global_Progress.back(), 14 * 100 / 15);
    EXPECT_EQ(Adapter().I2cBytes[14], 0xCE);

    std::vector<uint8_t> back(15, 0);
    ASSERT_EQ(_KopHalvReadPhyIdNvmImage(Handle, back.data(), 15, nullptr), KOP_SUCCESS);
    EXPECT_EQ(back, image);
    uint8_t byte = 0;
    ASSERT_EQ(_KopHalvWritePhyIdNvm8(Handle, 3, 0x99), KOP_SUCCESS);
    ASSERT_EQ(_KopHalvReadPhyIdNvm8(Handle, 3, &byte), KOP_SUCCESS);
    EXPECT_EQ(byte, 0x99);
}

TEST_F(HalvPhyTest, IdEeprom_NoNodes_NotSupportedAndBytesRefused) {
    Start();
    StartLog(KOP_DEBUG_PHY_READS | KOP_DEBUG_DIAGNOSTIC_FAILURES);
    EXPECT_FALSE(_KopHalvIsPhyIdNvmSupported(Handle));
    uint8_t byte = 0;
    EXPECT_EQ(_KopHalvReadPhyIdNvm8(Handle, 0, &byte), KOP_INVALID_PARAMETER);
    const std::vector<std::string> lines = LogLines();
    EXPECT_TRUE(Contains(lines, "Could not discover PHY handle."));
    EXPECT_TRUE(Contains(lines, "Could not discover PHY handle 2nd time."));
    EXPECT_TRUE(Contains(lines, "There is no PHY reference handle available."));
    // A failed search does not count as a finished detection, so the state does not record a final
    // answer for an adapter whose node may not have answered.
    EXPECT_EQ(State->ExternalPhy.IdDetectionDone, 0);
    EXPECT_EQ(Commands(0x06E2), 0u);
}

// ---- programmability and topology-device NVM ----

// A topology-device image record: part number, load and program enables, version words.
emu::EmuHalvCapability ImageRecord(uint16_t slot, uint8_t part, bool load, bool program, uint32_t high, uint32_t low) {
    // The slot selects the capability number, starting at 0x0081. The part number goes into the
    // second byte of PhysicalId, with bit 0 for loading and bit 1 for programming: part '1' (0x31)
    // with programming alone gives 0x3102. The two version words travel in Number and LogicalId.
    emu::EmuHalvCapability e{};
    e.Id = static_cast<uint16_t>(0x0081 + slot);
    e.Number = high;
    e.LogicalId = low;
    e.PhysicalId = static_cast<uint32_t>(part) << 8 | (program ? 2u : 0u) | (load ? 1u : 0u);
    return e;
}

TEST_F(HalvPhyTest, IsPhyProgrammable_MatchSetsOneAndNoMatchKeepsOneSilently) {
    Start();
    // Each part has one record with a single purpose: '2' may be loaded and '1' may be programmed.
    // A match therefore needs both the right part and the program bit.
    Adapter().ExtraCapabilities = {ImageRecord(0, '2', true, false, 1, 2), ImageRecord(1, '1', false, true, 3, 4)};
    Handle->ExternalPhyType = '1';
    uint8_t programmable = 0;
    ASSERT_EQ(_KopHalvIsPhyProgrammable(Handle, &programmable), KOP_SUCCESS);
    EXPECT_EQ(programmable, 1);
    Handle->ExternalPhyType = '2';  // only loadable
    // The output still holds 1 from the first call. The function sets it to 1 on a match but does
    // not clear it otherwise, so the old 1 survives and the "not programmable" message stays out.
    // Callers must set the variable to 0 first, as the last step does.
    StartLog(KOP_DEBUG_PHY_READS);
    ASSERT_EQ(_KopHalvIsPhyProgrammable(Handle, &programmable), KOP_SUCCESS);
    EXPECT_EQ(programmable, 1);
    EXPECT_FALSE(Contains(LogLines(), "Detected PHY is not programmable"));
    programmable = 0;
    ASSERT_EQ(_KopHalvIsPhyProgrammable(Handle, &programmable), KOP_SUCCESS);
    EXPECT_EQ(programmable, 0);
}

TEST_F(HalvPhyTest, VersionFromNvmBank_ByPartNumberAndPurpose) {
    Start();
    // Both records name the same part and differ in purpose and version, so the purpose argument
    // has to choose between them. The second sits two slots further on, which shows that the
    // search does not stop at a gap.
    Adapter().ExtraCapabilities = {ImageRecord(0, 0x31, true, false, 0x01020304, 0x05060708),
                                   ImageRecord(2, 0x31, false, true, 0x11121314, 0x15161718)};
    State->ExternalPhy.PartNumber = 0x31;
    uint8_t version[8] = {};
    // Part number 0 means the part stored in the state, here 0x31, and purpose 1 picks the
    // programmable record. Each word is laid out lowest byte first, the high word before the low
    // one: 0x11121314 becomes 14 13 12 11, then 0x15161718 becomes 18 17 16 15.
    ASSERT_EQ(_KopHalvGetPhyFwVersionFromNvmBank(Handle, version, 8, 0, 0, 1), KOP_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(version, version + 8),
              (std::vector<uint8_t>{0x14, 0x13, 0x12, 0x11, 0x18, 0x17, 0x16, 0x15}));
    ASSERT_EQ(_KopHalvGetPhyFwVersionFromNvmBank(Handle, version, 8, 0, 0x31, 0), KOP_SUCCESS);
    EXPECT_EQ(version[0], 0x04);
    // Part 0x32 has no record, and purpose 2 fits neither record of part 0x31. Both cases get the
    // same status.
    EXPECT_EQ(_KopHalvGetPhyFwVersionFromNvmBank(Handle, version, 8, 0, 0x32, 1),
              KOP_COULD_NOT_DETERMINE_LINK_TOPOLOGY);
    EXPECT_EQ(_KopHalvGetPhyFwVersionFromNvmBank(Handle, version, 8, 0, 0x31, 2),
              KOP_COULD_NOT_DETERMINE_LINK_TOPOLOGY);
}

TEST_F(HalvPhyTest, ReadTopologyDeviceNvm_TwentyBytes_TwoFullReadsEachFollowedByAMinuteThenFour) {
    Start();
    for (uint32_t i = 0; i < 64; ++i) Adapter().TopologyDeviceNvm.push_back(static_cast<uint8_t>(0x80 + i));
    std::vector<uint8_t> buffer(20, 0);
    const uint64_t before = Host->host().NowNanoseconds();
    ASSERT_EQ(_KopHalvReadTopologyDeviceNvm(Handle, buffer.data(), 20), KOP_SUCCESS);
    const uint64_t elapsed = Host->host().NowNanoseconds() - before;
    // 20 bytes split into 8 + 8 + 4. The two full reads are each followed by a wait of a minute
    // and the short last one is not, so the virtual time lies between 120 and 180 seconds.
    EXPECT_EQ(Commands(0x06F3), 3u);
    EXPECT_GE(elapsed, 120'000'000'000u);
    EXPECT_LT(elapsed, 180'000'000'000u);
    const auto& nvm = Adapter().TopologyDeviceNvm;
    EXPECT_EQ(buffer, std::vector<uint8_t>(nvm.begin(), nvm.begin() + 20));
}

TEST_F(HalvPhyTest, ReadDataFromTopologyDevice_CommandFails_AdminQueueFailure) {
    Start();
    uint8_t buffer[8];
    EXPECT_EQ(_KopHalvReadDataFromTopologyDevice(Handle, buffer, 8, 0), KOP_ADMIN_QUEUE_COMMAND_FAILED);  // no NVM
}

TEST_F(HalvPhyTest, ProgramTopologyDeviceNvm_TypeTwo_ResetsButNeverReadsTheVersion) {
    Start();
    Adapter().ExtraCapabilities = {ImageRecord(0, '2', false, true, 1, 2)};
    // Having some contents makes the first read after programming answer, so one 0x06F3 command is
    // enough. With no contents each such read would fail, as the last test of this group shows.
    Adapter().TopologyDeviceNvm.assign(16, 0xAB);
    Handle->ExternalPhyType = '2';
    State->ExternalPhy.PartNumber = 0x32;
    State->ExternalPhy.TopologyIndex = 4;
    ASSERT_EQ(_KopHalvProgramTopologyDeviceNvm(Handle), KOP_SUCCESS);
    EXPECT_EQ(Commands(0x06F2), 1u);
    EXPECT_EQ(Commands(0x06F3), 1u);  // the first probe answers
    EXPECT_EQ(Commands(0x0600), 0u);
    // The last PHY command is the reset, addressed to node 4, because a part number and a topology
    // index were stored above.
    EXPECT_EQ(Adapter().PhyCommands.back(), PhyCmd(0x01, 4));
}

TEST_F(HalvPhyTest, ProgramTopologyDeviceNvm_NotProgrammable_RefusedBeforeAnyCommand) {
    Start();
    Handle->ExternalPhyType = '1';
    // No image records were added, so the PHY does not count as programmable and the program
    // command 0x06F2 is never sent.
    EXPECT_EQ(_KopHalvProgramTopologyDeviceNvm(Handle), KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE);
    EXPECT_EQ(Commands(0x06F2), 0u);
}

TEST_F(HalvPhyTest, ProgramTopologyDeviceNvm_PhyNeverAnswers_SixProbesThenResetAndVersionCheck) {
    Start();
    Adapter().ExtraCapabilities = {ImageRecord(0, '1', false, true, 1, 2)};
    Handle->ExternalPhyType = '1';
    const uint64_t before = Host->host().NowNanoseconds();
    // No topology-device NVM: every probe fails; the zero capabilities answer fails the version check.
    EXPECT_EQ(_KopHalvProgramTopologyDeviceNvm(Handle), KOP_CONFIGURATION_FAILED);
    // Failing probes do not end the operation. After six of them, spread over at least 180 seconds
    // of virtual time, the reset is still sent, and the status returned comes from the version
    // check that follows. No part number was stored, so the reset goes to node 0.
    EXPECT_EQ(Commands(0x06F3), 6u);
    EXPECT_GE(Host->host().NowNanoseconds() - before, 180'000'000'000u);
    EXPECT_EQ(Adapter().PhyCommands.back(), PhyCmd(0x01, 0));
}

}  // namespace

// ---- debug dump and firmware log through the public dispatchers ----


namespace {

// Firmware commands on the admin rings (kernel support driver loaded): not tools mode.
constexpr uint32_t kFwLogDirectFlags = 0x90100000;

// Drives the public Kop calls instead of the 100G routines themselves. A test chooses the
// transport by how it opens: OpenTools uses the tools queue, which has no firmware log events, and
// OpenDirect uses the admin rings, where events can be received.
class HalvFwDumpApiTest : public HalvOpenedTest {
protected:
    void OpenTools(const std::string& keys = "") {
        ASSERT_NO_FATAL_FAILURE(Open(kHalvOpenedToolFlags, HalvOpenedFunction(0, keys)));
    }
    void OpenDirect(const std::string& keys = "") {
        ASSERT_NO_FATAL_FAILURE(Open(kFwLogDirectFlags, HalvOpenedFunction(0, keys), true));
    }
    emu::EmuHalvDumpState& Dump() { return Adapter().Dump; }
    // Counts the holds on the tools queue. It has to be back at 0 whenever a dump has ended or a
    // log call has returned, on failures as well as on success.
    int32_t ToolsReferences() { return _KopHalvGetFamilyState(Handle)->ToolsQueueReferences; }
    uint32_t Commands(uint16_t opcode) { return Adapter().CommandCounts[opcode]; }
    uint64_t Now() { return Host->host().NowNanoseconds(); }

    // All outputs of one dump read gathered in one value, so that a test can compare them after
    // the buffer is gone.
    struct Read {
        uint32_t Status;
        uint16_t Size;
        uint8_t More;
        uint16_t Table;
        uint32_t Index;
        uint8_t First;
    };
    // Does one dump read with all outputs preset to marker values, so that a test can tell an
    // output that was left alone (0x5555, 0xAA) from one that was written. The room goes in
    // through Size and must be at least 1, because the first byte of the buffer is read back
    // afterwards.
    Read Next(uint16_t room = 256) {
        Read r{};
        std::vector<uint8_t> buffer(room, 0xEE);
        r.Size = room;
        r.More = 0xAA;
        r.Table = 0x5555;
        r.Index = 0x5555;
        r.Status = KopAcquireFwDebugDump(Handle, buffer.data(), &r.Size, &r.More, &r.Table, &r.Index);
        r.First = buffer[0];
        return r;
    }
    bool LogHas(const std::string& text) {
        const auto lines = Log.Lines(Host->host());
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }
    void StartLog() { Log.Start(Host->host(), KOP_DEBUG_SDK_FUNCTION); }

    // Sets the log configuration with every category at one level.
    uint32_t Configure(int32_t mode, int32_t option, int32_t level = 255, uint8_t second = 0) {
        // Level 255 switches a category off: it reaches the firmware as level 0. Mode 1 is polling
        // and mode 0 is delivery by events.
        KOP_FW_LOG_CONFIGURATION c{};
        c.AcquisitionMode = mode;
        c.LogOption = option;
        c.LogResolution = 0x10A;  // only the low byte goes out
        for (auto& l : c.CategoryLevels) l = level;
        c.SecondOutput = second;
        return KopSetFwLogConfiguration(Handle, &c);
    }

    DebugLogCapture Log;
};

TEST_F(HalvFwDumpApiTest, ClusterLookups) {
    OpenTools();
    // Three groups of types: those with a cluster (type 16 is cluster 21), valid types without one
    // (3 and 10), which answer success with "not available", and 17, which is out of range. For 17
    // the output keeps its marker 0xAA, so it must not be used after an error.
    const struct {
        uint32_t Type;
        uint32_t Status;
        uint8_t Available;
        uint32_t IdStatus, Id;
    } cases[] = {
        {0, KOP_SUCCESS, 1, KOP_SUCCESS, 6},  {2, KOP_SUCCESS, 1, KOP_SUCCESS, 2},
        {16, KOP_SUCCESS, 1, KOP_SUCCESS, 21}, {3, KOP_SUCCESS, 0, KOP_INVALID_PARAMETER, 0},
        {10, KOP_SUCCESS, 0, KOP_INVALID_PARAMETER, 0}, {17, KOP_INVALID_PARAMETER, 0xAA, KOP_INVALID_PARAMETER, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Type);
        uint8_t available = 0xAA;
        uint32_t id = 0;
        EXPECT_EQ(KopIsFwDebugDumpClusterAvailable(Handle, c.Type, &available), c.Status);
        EXPECT_EQ(available, c.Available);
        EXPECT_EQ(KopGetDebugDumpClusterId(Handle, c.Type, &id), c.IdStatus);
        EXPECT_EQ(id, c.Id);
    }
    EXPECT_EQ(KopInitializeFwDebugDump(Handle, 17), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopInitializeFwDebugDump(Handle, 3), KOP_NOT_IMPLEMENTED);
    // Nothing started: a read is refused without a command.
    EXPECT_EQ(Next().Status, KOP_FEATURE_NOT_ENABLED_HW);
    EXPECT_EQ(Commands(0xFF08), 0u);
}

TEST_F(HalvFwDumpApiTest, IndexCluster_EndOnFirstRead_CompletesAndDisables) {
    OpenTools();
    // A cluster of a single block, so the first read delivers data and also reports the end. That
    // read closes the dump by itself, and the next one is refused without a request reaching the
    // model.
    Dump().Clusters[6] = {.Tables = {{0, 1}}, .ByIndex = true};
    ASSERT_EQ(KopInitializeFwDebugDump(Handle, 0), KOP_SUCCESS);
    const Read r = Next();
    EXPECT_EQ(r.Status, KOP_SUCCESS);
    EXPECT_EQ(r.More, 0);
    EXPECT_EQ(r.Size, 64);
    EXPECT_EQ(r.First, emu::HalvDumpBlockSeed(6, 0, 0));
    EXPECT_EQ(r.Table, 0x5555);  // an index cluster leaves the optional outputs alone
    EXPECT_EQ(ToolsReferences(), 0);
    EXPECT_EQ(Next().Status, KOP_FEATURE_NOT_ENABLED_HW);
    ASSERT_EQ(Dump().Requests.size(), 1u);
    EXPECT_EQ(Dump().Requests[0].Cluster, 6);
}

TEST_F(HalvFwDumpApiTest, IndexCluster_WalksIndexesUntilTheEnd) {
    OpenTools();
    ASSERT_EQ(KopInitializeFwDebugDump(Handle, 0), KOP_SUCCESS);  // the default cluster 6: three blocks
    std::vector<uint32_t> asked;
    for (int i = 0; i < 3; ++i) {
        const Read r = Next();
        ASSERT_EQ(r.Status, KOP_SUCCESS);
        EXPECT_EQ(r.More, i < 2 ? 1 : 0);
        EXPECT_EQ(r.First, emu::HalvDumpBlockSeed(6, 0, static_cast<uint32_t>(i)));
    }
    for (const auto& q : Dump().Requests) asked.push_back(q.Index);
    // The caller never passes an index. The sequence 0, 1, 2 shows that the position is kept
    // between the calls and moved on from the firmware's answers.
    EXPECT_EQ(asked, (std::vector<uint32_t>{0, 1, 2}));
}

// The same tables end a cluster-2 dump only at table 0xFFFF; other clusters end at table 0xFF.
TEST_F(HalvFwDumpApiTest, TableClusters_EndTableByCluster) {
    OpenTools();
    // The outputs name the position of the next read. For cluster 2, table 0xFF is an ordinary
    // table: after table 0 comes (0xFF, 0), then (5, 0), then (5, 1) because table 5 has two
    // blocks, then the end. For type 1, which reads cluster 0, the first step to 0xFF already is
    // the end, and table 5 is never reached.
    const std::vector<emu::EmuHalvDumpTable> tables = {{0, 1}, {0xFF, 1}, {5, 2}};
    Dump().Clusters[2] = {.Tables = tables, .EndTable = 0xFFFF};
    Dump().Clusters[0] = {.Tables = tables, .EndTable = 0xFF};
    const struct {
        uint32_t Type;
        std::vector<std::pair<uint16_t, uint32_t>> Outputs;  // table and index after each read
    } cases[] = {
        {2, {{0xFF, 0}, {5, 0}, {5, 1}, {0xFFFF, 0xFFFFFFFF}}},
        {1, {{0xFF, 0xFFFFFFFF}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Type);
        ASSERT_EQ(KopInitializeFwDebugDump(Handle, c.Type), KOP_SUCCESS);
        for (size_t i = 0; i < c.Outputs.size(); ++i) {
            const Read r = Next();
            ASSERT_EQ(r.Status, KOP_SUCCESS);
            EXPECT_EQ(r.More, i + 1 < c.Outputs.size() ? 1 : 0) << i;
            EXPECT_EQ(r.Table, c.Outputs[i].first) << i;
            EXPECT_EQ(r.Index, c.Outputs[i].second) << i;
        }
        EXPECT_EQ(Next().Status, KOP_FEATURE_NOT_ENABLED_HW);
        EXPECT_EQ(ToolsReferences(), 0);
    }
}

TEST_F(HalvFwDumpApiTest, FirmwareNotAdvancing_EndsTheDump) {
    OpenTools();
    // The model now hands back the position that was just asked for. Accepting it would make a
    // caller that loops while more data is announced run forever, so the dump ends with an error.
    // Types 0 and 1 cover an index cluster and a table cluster.
    Dump().RepeatIds = true;
    for (uint32_t type : {0u, 1u}) {
        SCOPED_TRACE(type);
        ASSERT_EQ(KopInitializeFwDebugDump(Handle, type), KOP_SUCCESS);
        const Read r = Next();
        EXPECT_EQ(r.Status, KOP_ADMIN_QUEUE_COMMAND_FAILED);
        EXPECT_EQ(ToolsReferences(), 0);
        EXPECT_EQ(Next().Status, KOP_FEATURE_NOT_ENABLED_HW);
    }
}

TEST_F(HalvFwDumpApiTest, TableNotAdvancingAfterItsEnd_EndsTheDump) {
    OpenTools();
    // Table 3 ends, and the firmware names table 3 again as the next one.
    Dump().Clusters[0] = {.Tables = {{0, 1}, {3, 1}, {3, 1}}};
    ASSERT_EQ(KopInitializeFwDebugDump(Handle, 1), KOP_SUCCESS);
    EXPECT_EQ(Next().Status, KOP_SUCCESS);
    EXPECT_EQ(Next().Status, KOP_ADMIN_QUEUE_COMMAND_FAILED);
    EXPECT_EQ(Next().Status, KOP_FEATURE_NOT_ENABLED_HW);
}

TEST_F(HalvFwDumpApiTest, FirmwareErrorsEndTheDump) {
    const struct {
        const char* Keys;
    } cases[] = {{"fault_0xFF08=14"}, {"fault_0xFF08=badlength"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        // The fault is fixed when the adapter is opened, so each round needs its own adapter and
        // takes it down at the end. The framework runs TearDown once more after the test body, so
        // it has to cope with nothing being open.
        OpenTools(c.Keys);
        ASSERT_EQ(KopInitializeFwDebugDump(Handle, 2), KOP_SUCCESS);
        const Read r = Next(32);
        EXPECT_EQ(r.Status, KOP_ADMIN_QUEUE_COMMAND_FAILED);
        EXPECT_EQ(r.Size, 32);  // no length above the buffer is handed back
        EXPECT_EQ(ToolsReferences(), 0);
        EXPECT_EQ(Next().Status, KOP_FEATURE_NOT_ENABLED_HW);
        TearDown();
    }
}

TEST_F(HalvFwDumpApiTest, SetConfiguration_CategoriesToModules) {
    OpenTools();
    // All modules start at level 3, so the zeros checked below must have come from the command and
    // not from a fresh model.
    Adapter().FwLogLevels.fill(3);
    ASSERT_EQ(Configure(1, 0), KOP_SUCCESS);  // every category 255
    for (uint32_t m = 0; m < 32; ++m) EXPECT_EQ(Adapter().FwLogLevels[m], 0) << m;
    EXPECT_EQ(Adapter().FwLogFlags, 0x08);    // valid; polling, no second output
    EXPECT_EQ(Adapter().FwLogResolution, 0x0A);

    KOP_FW_LOG_CONFIGURATION c{};
    c.AcquisitionMode = 0;
    c.SecondOutput = 1;
    c.LogResolution = 20;
    for (auto& l : c.CategoryLevels) l = 255;
    c.CategoryLevels[5] = 2;
    // The level given for category 22 is dropped on the way and module 22 stays at 0, while
    // category 5 reaches its module with level 2.
    c.CategoryLevels[22] = 4;  // module 22 has no category
    ASSERT_EQ(KopSetFwLogConfiguration(Handle, &c), KOP_SUCCESS);
    EXPECT_EQ(Adapter().FwLogLevels[5], 2);
    EXPECT_EQ(Adapter().FwLogLevels[22], 0);
    EXPECT_EQ(Adapter().FwLogFlags, 0x0B);  // valid, events and the second output
    EXPECT_EQ(ToolsReferences(), 0);
}

TEST_F(HalvFwDumpApiTest, SetConfiguration_Refused_ModeKept) {
    OpenTools("fault_0xFF30=14");
    ASSERT_EQ(Configure(1, 1), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    // Polling was asked for, but the firmware refused the configuration. The stored mode has to
    // stay at 0, or later start and read calls would act on a mode that was never set up.
    EXPECT_EQ(_KopHalvGetFamilyState(Handle)->FwLogAcquisitionMode, 0);
    EXPECT_EQ(ToolsReferences(), 0);
}

TEST_F(HalvFwDumpApiTest, GetConfiguration_NeverReportsCategory22) {
    OpenTools();
    ASSERT_EQ(Configure(1, 1, 255, 1), KOP_SUCCESS);
    // Written behind the library's back, so the answer must come from the firmware. Module 22 has
    // level 22 % 5 = 2 here, yet its category is reported as 255, and the module count is 31
    // instead of 32.
    for (uint32_t m = 0; m < 32; ++m) Adapter().FwLogLevels[m] = static_cast<uint8_t>(m % 5);
    KOP_FW_LOG_CONFIGURATION c{};
    ASSERT_EQ(KopGetFwLogConfiguration(Handle, &c), KOP_SUCCESS);
    for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(c.CategoryLevels[i], i == 22 ? 255 : static_cast<int32_t>(i % 5)) << i;
    EXPECT_EQ(c.ModuleCount, 31);
    EXPECT_EQ(c.SecondOutput, 1);
    EXPECT_EQ(c.LogResolution, 0x0A);
    EXPECT_EQ(c.AcquisitionMode, 1);
    EXPECT_EQ(c.LogOption, 1);
    EXPECT_EQ(ToolsReferences(), 0);
}

TEST_F(HalvFwDumpApiTest, Polling_GivesTheModelsDataAndSaysWhenMoreIsLeft) {
    OpenTools();
    ASSERT_EQ(Configure(1, 0), KOP_SUCCESS);
    EXPECT_EQ(KopStartFwLogAcquisition(Handle), KOP_SUCCESS);  // nothing to register when polling
    EXPECT_EQ(Commands(0xFF31), 0u);
    for (int i = 0; i < 150; ++i) Adapter().FwLogData.push_back(static_cast<uint8_t>(i));
    uint8_t buffer[100] = {};
    uint16_t size = sizeof(buffer);
    // The capture is restarted before each of the two reads. Otherwise the "More data" message of
    // the first read would still be found after the second.
    StartLog();
    ASSERT_EQ(KopAcquireFwLogs(Handle, buffer, &size), KOP_SUCCESS);
    EXPECT_EQ(size, 100);
    EXPECT_EQ(buffer[99], 99);
    EXPECT_TRUE(LogHas("FW log data obtained (100 bytes). More data available."));
    // The size was overwritten with the delivered count, so the room is given anew. Of the 150
    // bytes the first read took 100, which leaves 50 beginning with value 100.
    size = sizeof(buffer);
    StartLog();
    ASSERT_EQ(KopAcquireFwLogs(Handle, buffer, &size), KOP_SUCCESS);
    EXPECT_EQ(size, 50);
    EXPECT_EQ(buffer[0], 100);
    EXPECT_FALSE(LogHas("More data"));
    EXPECT_EQ(ToolsReferences(), 0);
    // Clearing always answers 0.
    Adapter().FwLogData.assign(10, 1);
    EXPECT_EQ(KopResetFwLog(Handle), KOP_SUCCESS);
    EXPECT_TRUE(Adapter().FwLogData.empty());
    EXPECT_EQ(KopStopFwLogAcquisition(Handle), KOP_SUCCESS);
}

TEST_F(HalvFwDumpApiTest, EventMode_RefusedOnTheToolsQueue) {
    OpenTools();
    // Configuring event mode works on the tools queue. Starting, reading and stopping are refused,
    // and no registration command is sent.
    ASSERT_EQ(Configure(0, 0), KOP_SUCCESS);
    uint8_t buffer[16];
    uint16_t size = sizeof(buffer);
    EXPECT_EQ(KopStartFwLogAcquisition(Handle), KOP_FEATURE_NOT_ENABLED_HW);
    EXPECT_EQ(KopAcquireFwLogs(Handle, buffer, &size), KOP_FEATURE_NOT_ENABLED_HW);
    EXPECT_EQ(KopStopFwLogAcquisition(Handle), KOP_FEATURE_NOT_ENABLED_HW);
    EXPECT_EQ(Commands(0xFF31), 0u);
}

TEST_F(HalvFwDumpApiTest, OtherAcquisitionMode_Refused) {
    OpenTools();
    // Set directly in the state to get a mode that is neither events (0) nor polling (1). Start
    // and stop refuse it, while reading answers success without sending a read command, so success
    // alone does not mean that log data arrived.
    _KopHalvGetFamilyState(Handle)->FwLogAcquisitionMode = 2;
    uint8_t buffer[16];
    uint16_t size = sizeof(buffer);
    EXPECT_EQ(KopStartFwLogAcquisition(Handle), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopStopFwLogAcquisition(Handle), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopAcquireFwLogs(Handle, buffer, &size), KOP_SUCCESS);
    EXPECT_EQ(Commands(0xFF34), 0u);
}

TEST_F(HalvFwDumpApiTest, Registration_RetriesOnWrongModeOnly) {
    // Answer 21 is the one worth retrying. With ":2" it comes twice and the third try succeeds;
    // without a count all three tries fail and the call gives up. The two waits in between add up
    // to at least a second. Answer 14 fails at once after a single try.
    const struct {
        const char* Keys;
        uint32_t Status;
        uint32_t Tries;
        uint64_t Waited;  // virtual milliseconds at least
    } cases[] = {
        {"fault_0xFF31=21:2", KOP_SUCCESS, 3, 1000},
        {"fault_0xFF31=21", KOP_ADMIN_QUEUE_COMMAND_FAILED, 3, 1000},
        {"fault_0xFF31=14", KOP_ADMIN_QUEUE_COMMAND_FAILED, 1, 0},
        {"", KOP_SUCCESS, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        OpenDirect(c.Keys);
        ASSERT_EQ(Configure(0, 0), KOP_SUCCESS);
        const uint64_t before = Now();
        EXPECT_EQ(KopStartFwLogAcquisition(Handle), c.Status);
        EXPECT_EQ(Commands(0xFF31), c.Tries);
        EXPECT_GE(Now() - before, c.Waited * 1'000'000);
        EXPECT_EQ(Adapter().FwLogRegistered, c.Status == KOP_SUCCESS);
        if (c.Status == KOP_SUCCESS) {
            EXPECT_EQ(KopStopFwLogAcquisition(Handle), KOP_SUCCESS);
            EXPECT_FALSE(Adapter().FwLogRegistered);
        }
        TearDown();
    }
}

TEST_F(HalvFwDumpApiTest, EventMode_TakesTheEventOfItsSource) {
    OpenDirect();
    ASSERT_EQ(Configure(0, 1), KOP_SUCCESS);  // the second log source
    // The event of the other source is posted first, so the read has to pass over its 40 bytes and
    // deliver the 24 bytes of the configured source. The byte after those must still be 0.
    ASSERT_TRUE(emu::HalvPostFwLogEvent(Model(), 0, false, std::vector<uint8_t>(40, 0x11)));
    ASSERT_TRUE(emu::HalvPostFwLogEvent(Model(), 0, true, std::vector<uint8_t>(24, 0x22)));
    uint8_t buffer[64] = {};
    uint16_t size = sizeof(buffer);
    ASSERT_EQ(KopAcquireFwLogs(Handle, buffer, &size), KOP_SUCCESS);
    EXPECT_EQ(size, 24);
    EXPECT_EQ(buffer[0], 0x22);
    EXPECT_EQ(buffer[24], 0);
    // An event longer than the caller's room: only the room is copied and reported.
    ASSERT_TRUE(emu::HalvPostFwLogEvent(Model(), 0, true, std::vector<uint8_t>(200, 0x33)));
    uint8_t small[16] = {};
    size = sizeof(small);
    ASSERT_EQ(KopAcquireFwLogs(Handle, small, &size), KOP_SUCCESS);
    EXPECT_EQ(size, 16);
    EXPECT_EQ(small[15], 0x33);
}

TEST_F(HalvFwDumpApiTest, EventMode_OtherSourceOnly_TimesOutAfterASecond) {
    OpenDirect();
    ASSERT_EQ(Configure(0, 0), KOP_SUCCESS);
    ASSERT_TRUE(emu::HalvPostFwLogEvent(Model(), 0, true, std::vector<uint8_t>(8, 0x44)));
    uint8_t buffer[64] = {};
    uint16_t size = sizeof(buffer);
    const uint64_t before = Now();
    EXPECT_EQ(KopAcquireFwLogs(Handle, buffer, &size), KOP_TIMEOUT_ERROR);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(buffer[0], 0);
    // The upper bound matters as much as the lower one: an event of the wrong source must not
    // restart the one-second wait. The size comes back as 0 and the buffer stays untouched.
    EXPECT_GE(Now() - before, 1'000'000'000u);
    EXPECT_LT(Now() - before, 1'100'000'000u);
}

}  // namespace

}  // namespace halvfwlog_test
