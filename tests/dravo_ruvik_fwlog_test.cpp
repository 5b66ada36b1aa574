// The newest 10G generation's firmware log, debug dump, alternate-RAM and clock commands, driven
// against a Ruvik function of the emulated 10G adapter on the direct register set, with a hand-made
// record hung on the test family's handle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_i.h"
#include "../adapters/module3/dravo_osdep.h"
#include "../adapters/module3/dravo_ruvik_fwlog.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravoruvik.h"
#include "devices/halv/halvfw_log.h"
#include "support/dravoruvik.h"
#include "support/loglines.h"

namespace dravo_ruvik_fwlog_test {

namespace {


// Each test starts an emulated adapter, calls the driver on the record from Rec(), then compares
// three views of the result: the returned status and outputs, the descriptor the firmware last
// received, and the state held in the firmware model or in the record's cached log configuration.
// The log tests must go through StartLogging, because the driver refuses log commands until its
// support probe has succeeded. The dump, alternate-RAM and clock tests need only Start. Faults are
// injected through the key string given at start, so a test has to choose them before its first
// command.
class RuvikFwlogTest : public RuvikRecordTest {
protected:
    // Starts and probes the log support.
    void StartLogging(const std::string& keys = "") {
        // Start has to come first: the probe reads the log configuration from the running
        // firmware, and that read also fills the cache in the record.
        Start(keys);
        dravo_fwlog_set_support_ena(Rec());
        // A fatal assertion in a helper only leaves the helper, so callers wrap StartLogging in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well.
        ASSERT_EQ(dravo_fwlog_supported(Rec()), 1);
    }
    // This follows the latest command, so checks on it belong directly after the call they
    // examine; a further command in between would change what they see.
    const emu::EmuHalvDescriptor& Sent() { return LastCommand(); }

    // A valid configuration: module i at level i % 5.
    static dravo_fwlog_cfg Config(uint16_t options, uint8_t resolution) {
        // Value initialization clears the whole structure, which the byte-wise comparisons in the
        // tests depend on.
        dravo_fwlog_cfg cfg{};
        for (uint16_t i = 0; i < DRAVO_FWLOG_MODULE_ENTRIES; ++i)
            cfg.module_entries[i] = {i, static_cast<uint8_t>(i % 5), 0};
        cfg.options = options;
        cfg.log_resolution = resolution;
        return cfg;
    }

};

// ---- firmware log ----

TEST_F(RuvikFwlogTest, WithoutSupport_EveryLogCommandRefusesAndSendsNothing) {
    // The fault makes the configuration read fail, and the support probe depends on that read.
    // Capture has to begin before the probe or its message would be missed.
    Start("fault_0xFF32=14");
    DebugLogCapture log;
    log.Start(Host->host(), DRAVO_DEBUG_MESSAGE);
    dravo_fwlog_set_support_ena(Rec());
    const std::vector<std::string> lines = log.Lines(Host->host());
    EXPECT_EQ(dravo_fwlog_supported(Rec()), 0);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "dravo_fwlog_set_support_ena: dravo_fwlog_get failed, FW logging is not supported on this "
                        "version of FW, status -100"),
              lines.end());

    // The count is taken after the probe, so commands sent while probing do not disturb the
    // comparison at the end.
    const uint32_t before = Firmware().Commands;
    dravo_fwlog_cfg cfg = Config(0, 10);
    const dravo_fwlog_module_entry entry{1, 1, 0};
    uint8_t buf[16];
    uint16_t length = sizeof buf;
    EXPECT_EQ(dravo_fwlog_set(Rec(), &cfg), DRAVO_ERR_NOT_SUPPORTED);
    EXPECT_EQ(dravo_fwlog_get_cfg(Rec(), &cfg), DRAVO_ERR_NOT_SUPPORTED);
    EXPECT_EQ(dravo_fwlog_update_modules(Rec(), &entry, 1), DRAVO_ERR_NOT_SUPPORTED);
    EXPECT_EQ(dravo_fwlog_register(Rec()), DRAVO_ERR_NOT_SUPPORTED);
    EXPECT_EQ(dravo_fwlog_unregister(Rec()), DRAVO_ERR_NOT_SUPPORTED);
    EXPECT_EQ(dravo_fwlog_acquire(Rec(), true, buf, &length, nullptr), DRAVO_ERR_NOT_SUPPORTED);
    EXPECT_EQ(dravo_fwlog_clear(Rec(), true), DRAVO_ERR_NOT_SUPPORTED);
    EXPECT_EQ(Firmware().Commands, before);
}

// A set carries the options as command flags (the first two bits swapped) and reads back the same.
TEST_F(RuvikFwlogTest, Set_CommandFlagsFromOptions_ReadBackThroughTheCache) {
    // Option bit 0 travels as flag bit 1 and option bit 1 as flag bit 0, while 0x08 is present in
    // every row. For example, options 0x0001 become 0x02, and with 0x08 that gives 0x0A. The
    // resolutions include both ends of the valid range, 1 and 128.
    const struct {
        uint16_t Options;
        uint8_t Flags;
        uint8_t Resolution;
    } cases[] = {{0x0003, 0x0B, 1}, {0x0001, 0x0A, 128}, {0x0002, 0x09, 50}, {0x0000, 0x08, 10}};
    ASSERT_NO_FATAL_FAILURE(StartLogging());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Options);
        const dravo_fwlog_cfg cfg = Config(c.Options, c.Resolution);
        ASSERT_EQ(dravo_fwlog_set(Rec(), &cfg), DRAVO_SUCCESS);
        EXPECT_EQ(Sent().Opcode, DRAVO_ACI_OPC_FWLOG_SET);
        // Both bits of the mask must be set; other descriptor flags are left unchecked.
        EXPECT_EQ(Sent().Flags & 0x2400, 0x2400);
        EXPECT_EQ(Sent().Byte(16), c.Flags);
        EXPECT_EQ(Sent().Word(20), c.Resolution);
        // A full set sends the whole table, so the entry count is 32 whatever the levels are.
        EXPECT_EQ(Sent().Word(22), 32);
        EXPECT_EQ(std::memcmp(&Rec()->ruvik.fwlog_cfg, &cfg, sizeof cfg), 0);

        // Wiping the cache forces the values below to come from the firmware's answer; without it,
        // a read that never refreshed the cache would still pass.
        Rec()->ruvik.fwlog_cfg = {};
        dravo_fwlog_cfg got{};
        ASSERT_EQ(dravo_fwlog_get_cfg(Rec(), &got), DRAVO_SUCCESS);
        EXPECT_EQ(Sent().Byte(16), 0x04);
        EXPECT_EQ(std::memcmp(&got, &cfg, sizeof cfg), 0);
        EXPECT_EQ(std::memcmp(&Rec()->ruvik.fwlog_cfg, &cfg, sizeof cfg), 0);
    }
}

TEST_F(RuvikFwlogTest, Set_InvalidConfigurations_RefusedBeforeAnyCommand) {
    // Rows pair the first values outside each limit with the last ones inside it: resolutions 0
    // and 129 against 1 and 128, level 5 against a maximum of 4, module 32 against 31. The bad
    // level sits in entry 31 so that validation has to reach the end of the table.
    const struct {
        const char* Name;
        uint8_t Resolution;
        int Entry;  // -1: none changed
        uint16_t ModuleId;
        uint8_t Level;
        const char* Line;  // the refusal's line, or null when accepted
    } cases[] = {
        {"resolution 0", 0, -1, 0, 0, "dravo_fwlog_valid_cfg: Unsupported log_resolution 0, must be between 1 and 128"},
        {"resolution 129", 129, -1, 0, 0,
         "dravo_fwlog_valid_cfg: Unsupported log_resolution 129, must be between 1 and 128"},
        {"resolution 1", 1, -1, 0, 0, nullptr},
        {"resolution 128", 128, -1, 0, 0, nullptr},
        {"last entry level 5", 10, 31, 31, 5,
         "dravo_fwlog_valid_module_entries: Invalid log_level 5, max valid log_level is 4"},
        {"module 32", 10, 3, 32, 0, "dravo_fwlog_valid_module_entries: Invalid module_id 32, max valid module_id is 31"},
    };
    ASSERT_NO_FATAL_FAILURE(StartLogging());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        dravo_fwlog_cfg cfg = Config(0, c.Resolution);
        if (c.Entry >= 0) cfg.module_entries[c.Entry] = {c.ModuleId, c.Level, 0};
        // Only set commands are counted, and afresh for each row, because accepted rows raise the
        // total.
        const uint32_t sets = Commands(DRAVO_ACI_OPC_FWLOG_SET);
        DebugLogCapture log;
        log.Start(Host->host(), DRAVO_DEBUG_MESSAGE);
        const int32_t status = dravo_fwlog_set(Rec(), &cfg);
        // Storing applies the same validation as setting but sends no set command, so an accepted
        // row adds exactly one command for the two calls.
        const int32_t stored = dravo_fwlog_store_cfg(Rec(), &cfg);
        const std::vector<std::string> lines = log.Lines(Host->host());
        if (c.Line == nullptr) {
            EXPECT_EQ(status, DRAVO_SUCCESS);
            EXPECT_EQ(stored, DRAVO_SUCCESS);
            EXPECT_EQ(Commands(DRAVO_ACI_OPC_FWLOG_SET), sets + 1);
        } else {
            EXPECT_EQ(status, DRAVO_ERR_PARAM);
            EXPECT_EQ(stored, DRAVO_ERR_PARAM);
            EXPECT_EQ(Commands(DRAVO_ACI_OPC_FWLOG_SET), sets);
            // The whole capture is compared: one line from the set and one from the store, with
            // nothing else logged at this level.
            EXPECT_EQ(lines, (std::vector<std::string>{c.Line, c.Line}));
        }
    }
    EXPECT_EQ(dravo_fwlog_set(Rec(), nullptr), DRAVO_ERR_PARAM);
}

// The answer of a configuration read: short lists leave the rest cleared, long ones are cut to 32,
// and no entry is read beyond the buffer.
TEST_F(RuvikFwlogTest, ParseConfiguration_CountsBoundedByTableAndBuffer) {
    // Room for 1024 four-byte entries, far more than the table's 32, so a count that is too large
    // would find plausible data to copy.
    std::vector<uint8_t> buf(4096, 0);
    for (uint32_t i = 0; i < 1024; ++i) {
        // The id is in the entry's first byte and the level in its third. Ids from 100 upward
        // cannot be confused with cleared entries, and they show that parsing does not apply the
        // limit of 31 that a set enforces.
        buf[i * 4] = static_cast<uint8_t>(i + 100);
        buf[i * 4 + 2] = 3;
    }
    // The entries filled are the smallest of the reported count, 32, and the whole entries that
    // fit the buffer. A count of 32 with 40 bytes gives 40 / 4 = 10.
    const struct {
        uint16_t Count;
        uint32_t BufLen;
        uint32_t Filled;
    } cases[] = {{20, 4096, 20}, {40, 4096, 32}, {0xFFFF, 4096, 32}, {32, 40, 10}, {0, 4096, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Count);
        dravo_aci_desc desc{};
        desc.params[0] = 0x07;  // both destinations and registered
        desc.params[4] = 77;
        // The count is little-endian over two bytes, so 0xFFFF checks that both are read before
        // the limit is applied.
        desc.params[6] = static_cast<uint8_t>(c.Count);
        desc.params[7] = static_cast<uint8_t>(c.Count >> 8);
        dravo_fwlog_cfg cfg;
        // A non-zero fill proves that the parser itself clears the entries it does not fill.
        std::memset(&cfg, 0xAA, sizeof cfg);
        dravo_fwlog_parse_cfg(&desc, buf.data(), c.BufLen, &cfg);
        // The low two bits are both set and so survive their swap as 0x03; the registered bit 0x04
        // becomes option 0x08, giving 0x0B.
        EXPECT_EQ(cfg.options, 0x000B);
        EXPECT_EQ(cfg.log_resolution, 77);
        for (uint32_t i = 0; i < DRAVO_FWLOG_MODULE_ENTRIES; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(cfg.module_entries[i].module_id, i < c.Filled ? i + 100 : 0);
            EXPECT_EQ(cfg.module_entries[i].log_level, i < c.Filled ? 3 : 0);
        }
    }
}

// An update takes options and resolution from the current configuration and sends only the listed
// modules. After success the cache is merged, not replaced: module 7 goes from 7 % 5 = 2 to 4,
// while module 8, which was not listed, keeps 3.
TEST_F(RuvikFwlogTest, UpdateModules_SendsGivenEntriesWithTheFirmwaresSettings) {
    ASSERT_NO_FATAL_FAILURE(StartLogging());
    const dravo_fwlog_cfg cfg = Config(DRAVO_FWLOG_OPTION_ARQ_ENA, 20);
    ASSERT_EQ(dravo_fwlog_set(Rec(), &cfg), DRAVO_SUCCESS);
    const dravo_fwlog_module_entry entries[] = {{7, 4, 0}, {30, 0, 0}};
    ASSERT_EQ(dravo_fwlog_update_modules(Rec(), entries, 2), DRAVO_SUCCESS);
    EXPECT_EQ(Sent().Opcode, DRAVO_ACI_OPC_FWLOG_SET);
    EXPECT_EQ(Sent().Byte(16), 0x0A);
    EXPECT_EQ(Sent().Word(20), 20);
    EXPECT_EQ(Sent().Word(22), 2);
    EXPECT_EQ(Firmware().FwLogLevels[7], 4);
    EXPECT_EQ(Firmware().FwLogLevels[30], 0);
    EXPECT_EQ(Rec()->ruvik.fwlog_cfg.module_entries[7].log_level, 4);
    EXPECT_EQ(Rec()->ruvik.fwlog_cfg.module_entries[30].log_level, 0);
    EXPECT_EQ(Rec()->ruvik.fwlog_cfg.module_entries[8].log_level, 3);

    const dravo_fwlog_module_entry bad_level{7, 5, 0};
    const uint32_t before = Firmware().Commands;
    // Every refusal happens before a command is sent. The count of 33 must be rejected before the
    // entries are read, since the array here holds only two.
    EXPECT_EQ(dravo_fwlog_update_modules(Rec(), entries, 0), DRAVO_ERR_PARAM);
    EXPECT_EQ(dravo_fwlog_update_modules(Rec(), entries, 33), DRAVO_ERR_PARAM);
    EXPECT_EQ(dravo_fwlog_update_modules(Rec(), nullptr, 1), DRAVO_ERR_PARAM);
    EXPECT_EQ(dravo_fwlog_update_modules(Rec(), &bad_level, 1), DRAVO_ERR_PARAM);
    EXPECT_EQ(Firmware().Commands, before);
}

TEST_F(RuvikFwlogTest, UpdateModules_FailedSetLeavesTheLevelsCached) {
    // The fault hits the set command only, so the probe still succeeds and the cache holds what
    // the firmware reported. The cache may change only after the firmware has accepted an update.
    ASSERT_NO_FATAL_FAILURE(StartLogging("fault_0xFF30=14"));
    const dravo_fwlog_module_entry entry{7, 4, 0};
    EXPECT_EQ(dravo_fwlog_update_modules(Rec(), &entry, 1), DRAVO_ERR_ACI_ERROR);
    EXPECT_EQ(Rec()->ruvik.fwlog_cfg.module_entries[7].log_level, 0);  // as the firmware read it
}

// Both directions use one command whose byte 16 is 1 to register and 0 to unregister. The cached
// option bit must follow the firmware's state each time, and it is masked out because other
// options may be set.
TEST_F(RuvikFwlogTest, RegisterAndUnregister_FollowedInTheCache) {
    ASSERT_NO_FATAL_FAILURE(StartLogging());
    ASSERT_EQ(dravo_fwlog_register(Rec()), DRAVO_SUCCESS);
    EXPECT_EQ(Sent().Byte(16), 1);
    EXPECT_TRUE(Firmware().FwLogRegistered);
    EXPECT_EQ(Rec()->ruvik.fwlog_cfg.options & DRAVO_FWLOG_OPTION_IS_REGISTERED, DRAVO_FWLOG_OPTION_IS_REGISTERED);
    ASSERT_EQ(dravo_fwlog_unregister(Rec()), DRAVO_SUCCESS);
    EXPECT_EQ(Sent().Byte(16), 0);
    EXPECT_FALSE(Firmware().FwLogRegistered);
    EXPECT_EQ(Rec()->ruvik.fwlog_cfg.options & DRAVO_FWLOG_OPTION_IS_REGISTERED, 0);
}

TEST_F(RuvikFwlogTest, Acquire_ReadsInPiecesWithTheMoreBit_ThenClear) {
    ASSERT_NO_FATAL_FAILURE(StartLogging());
    // One hundred bytes against a 64-byte buffer need two reads, 64 and then 36. Each byte holds
    // its own position, so the first byte of the second piece must be 64.
    for (int i = 0; i < 100; ++i) Firmware().FwLogData.push_back(static_cast<uint8_t>(i));
    uint8_t buf[64] = {};
    uint16_t length = sizeof buf;
    bool more = false;
    ASSERT_EQ(dravo_fwlog_acquire(Rec(), true, buf, &length, &more), DRAVO_SUCCESS);
    EXPECT_EQ(Sent().Byte(16), 1);
    EXPECT_EQ(length, 64);
    EXPECT_TRUE(more);
    EXPECT_EQ(buf[63], 63);
    // The length goes in as the buffer size and comes back as the bytes returned, so it has to be
    // restored before each read.
    length = sizeof buf;
    ASSERT_EQ(dravo_fwlog_acquire(Rec(), false, buf, &length, &more), DRAVO_SUCCESS);
    EXPECT_EQ(Sent().Byte(16), 0);
    EXPECT_EQ(length, 36);
    EXPECT_FALSE(more);
    EXPECT_EQ(buf[0], 64);

    // The reads above have dealt with the earlier data; fresh bytes give the clear something to
    // remove.
    Firmware().FwLogData.assign(10, 1);
    ASSERT_EQ(dravo_fwlog_clear(Rec(), true), DRAVO_SUCCESS);
    EXPECT_EQ(Sent().Opcode, DRAVO_ACI_OPC_FWLOG_CLEAR);
    EXPECT_EQ(Sent().Byte(16), 1);
    EXPECT_TRUE(Firmware().FwLogData.empty());

    DebugLogCapture log;
    log.Start(Host->host(), DRAVO_DEBUG_MESSAGE);
    // The data buffer and the length are both required, and each refusal logs its own line. The
    // flag for more data is optional, as the next test shows by passing null.
    EXPECT_EQ(dravo_fwlog_acquire(Rec(), true, nullptr, &length, &more), DRAVO_ERR_PARAM);
    EXPECT_EQ(dravo_fwlog_acquire(Rec(), true, buf, nullptr, &more), DRAVO_ERR_PARAM);
    EXPECT_EQ(log.Lines(Host->host()), (std::vector<std::string>{"dravo_fwlog_acquire: Failed to obtain FW logs over ACI",
                                                                 "dravo_fwlog_acquire: Failed to obtain FW logs over ACI"}));
}

// A returned length beyond the caller's buffer is never handed on: callers read that many bytes.
TEST_F(RuvikFwlogTest, ReturnedLengthsBeyondTheBuffer_AreBoundedByIt) {
    // One key string carries two faults, one for the log read and one for the debug dump. Both
    // calls still succeed, and only the reported length is limited to the 64 bytes supplied.
    ASSERT_NO_FATAL_FAILURE(StartLogging("fault_0xFF34=badlength fault_0xFF08=badlength"));
    Firmware().FwLogData.assign(10, 1);
    uint8_t buf[64] = {};
    uint16_t length = sizeof buf;
    ASSERT_EQ(dravo_fwlog_acquire(Rec(), false, buf, &length, nullptr), DRAVO_SUCCESS);
    EXPECT_EQ(length, sizeof buf);
    uint16_t size = 0;
    ASSERT_EQ(dravo_aci_get_internal_data(Rec(), 5, 0, 0, buf, sizeof buf, &size, nullptr, nullptr), DRAVO_SUCCESS);
    EXPECT_EQ(size, sizeof buf);
}

// ---- debug dump ----

TEST_F(RuvikFwlogTest, InternalData_WalksClusterFiveToTheAllOnesEnd) {
    Start();
    std::vector<uint8_t> buf(4096);
    uint16_t table = 0;
    uint32_t index = 0;
    std::vector<std::pair<uint16_t, uint32_t>> walked;
    // The dump ends only when table and index are both all ones. The limit of ten blocks keeps a
    // wrong answer from looping forever.
    for (int block = 0; block < 10 && !(table == 0xFFFF && index == 0xFFFFFFFF); ++block) {
        uint16_t size = 0, next_table = 0;
        uint32_t next_index = 0;
        ASSERT_EQ(dravo_aci_get_internal_data(Rec(), 5, table, index, buf.data(), 4096, &size, &next_table, &next_index),
                  DRAVO_SUCCESS);
        // The descriptor carries the size of the buffer offered, while the returned size tells how
        // much of it was filled.
        EXPECT_EQ(Sent().DataLength, 4096);
        EXPECT_EQ(size, 64);  // the size the firmware filled
        // The seed depends on cluster, table and index, so this catches a request that fetched the
        // wrong block.
        EXPECT_EQ(buf[0], emu::HalvDumpBlockSeed(5, table, index));
        walked.emplace_back(next_table, next_index);
        table = next_table;
        // An all-ones index with a real table number means the current table is finished and the
        // next one starts at index 0. The answers run (0, 1), then (1, all ones), which is
        // requested as (1, 0), then both all ones. The raw pair is recorded above, before this
        // adjustment.
        index = next_index == 0xFFFFFFFF && next_table != 0xFFFF ? 0 : next_index;
    }
    EXPECT_EQ(walked, (std::vector<std::pair<uint16_t, uint32_t>>{{0, 1}, {1, 0xFFFFFFFF}, {0xFFFF, 0xFFFFFFFF}}));

    EXPECT_EQ(dravo_aci_get_internal_data(Rec(), 5, 0, 0, nullptr, 64, nullptr, nullptr, nullptr), DRAVO_ERR_PARAM);
    EXPECT_EQ(dravo_aci_get_internal_data(Rec(), 5, 0, 0, buf.data(), 0, nullptr, nullptr, nullptr), DRAVO_ERR_PARAM);
    // A cluster the firmware lacks: no output written.
    uint16_t size = 7;
    EXPECT_EQ(dravo_aci_get_internal_data(Rec(), 9, 0, 0, buf.data(), 64, &size, nullptr, nullptr), DRAVO_ERR_ACI_ERROR);
    EXPECT_EQ(size, 7);
}

// ---- alternate RAM ----

TEST_F(RuvikFwlogTest, AlternateRam_WriteAndReadTwoDwords) {
    Start();
    // Address 2047 is the last valid one. The read below asks for the two addresses in the
    // opposite order, so each value has to follow its address rather than its position in the
    // command.
    ASSERT_EQ(dravo_aci_alternate_write(Rec(), 5, 0x11112222, 2047, 0x33334444), DRAVO_SUCCESS);
    EXPECT_EQ(Sent().Dword(16), 5u);
    EXPECT_EQ(Sent().Dword(28), 0x33334444u);
    uint32_t v0 = 0, v1 = 0;
    ASSERT_EQ(dravo_aci_alternate_read(Rec(), 2047, &v0, 5, &v1), DRAVO_SUCCESS);
    EXPECT_EQ(v0, 0x33334444u);
    EXPECT_EQ(v1, 0x11112222u);
    // An all-ones second address means a single-dword access, and the second output may then be
    // null.
    ASSERT_EQ(dravo_aci_alternate_read(Rec(), 5, &v0, 0xFFFFFFFF, nullptr), DRAVO_SUCCESS);
    EXPECT_EQ(v0, 0x11112222u);

    const uint32_t reads = Commands(DRAVO_ACI_OPC_ALTERNATE_READ);
    // The first output is mandatory even when a second is supplied, and the refusal costs no
    // command.
    EXPECT_EQ(dravo_aci_alternate_read(Rec(), 5, nullptr, 0xFFFFFFFF, &v1), DRAVO_ERR_PARAM);
    EXPECT_EQ(Commands(DRAVO_ACI_OPC_ALTERNATE_READ), reads);
    // Beyond the 2,048 dwords the firmware refuses, and the output stays.
    v0 = 9;
    EXPECT_EQ(dravo_aci_alternate_read(Rec(), 2048, &v0, 0xFFFFFFFF, nullptr), DRAVO_ERR_ACI_ERROR);
    EXPECT_EQ(v0, 9u);
    EXPECT_EQ(dravo_aci_alternate_write(Rec(), 2048, 1, 0xFFFFFFFF, 0), DRAVO_ERR_ACI_ERROR);
}

// ---- clock and the remaining builders ----

TEST_F(RuvikFwlogTest, PhaseOffset_SignExtendedAndTruncated) {
    // The upper word supplies bits 32 to 47 of a signed 48-bit value, which is then divided by
    // 1000. All ones over 0xFFFFFC18 is -1000 and gives -1; an upper word of 1 is 4294967296 and
    // gives 4294967.
    const struct {
        uint32_t Upper, Lower;
        int64_t Nanoseconds;
    } cases[] = {
        {0x0000FFFF, 0xFFFFFC18, -1},
        {0x00000001, 0x00000000, 4294967},
        {0x0000FFFF, 0xFFFFFC19, 0},  // -999 truncates toward zero
        {0x00000000, 1999, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(dravo_aci_dpll_phase_offset(c.Upper, c.Lower), c.Nanoseconds) << c.Lower;

    Start();
    // The same conversion is checked through a full status read: -1000 in the firmware must arrive
    // as -1, so the sign has to survive being split over the descriptor.
    Firmware().DpllPhaseOffset = -1000;
    int64_t offset = 0;
    uint8_t ref_state = 0, mode = 0;
    uint16_t dpll_state = 0;
    ASSERT_EQ(dravo_aci_get_cgu_dpll_status(Rec(), 1, &ref_state, &dpll_state, &offset, &mode), DRAVO_SUCCESS);
    EXPECT_EQ(offset, -1);
}

TEST_F(RuvikFwlogTest, Builders_PlaceTheirArguments) {
    Start();
    uint32_t freq = 25000;
    ASSERT_EQ(dravo_aci_set_phy_rec_clk_out(Rec(), 1, true, &freq), DRAVO_SUCCESS);
    EXPECT_EQ(Sent().Opcode, 0x0630);
    EXPECT_EQ(Sent().Byte(16), 1);
    EXPECT_EQ(Sent().Byte(17), 0xFF);  // always the current port
    EXPECT_EQ(Sent().Byte(18), 1);
    EXPECT_EQ(Sent().Dword(20), 25000u);

    // Distinct arguments reveal any swap: they land in bytes 16, 17, 19 and 28, and byte 18 stays
    // zero.
    ASSERT_EQ(dravo_aci_cmd_0c67(Rec(), 1, 2, 3, 4), DRAVO_SUCCESS);
    EXPECT_EQ(Sent().Byte(16), 1);
    EXPECT_EQ(Sent().Byte(17), 2);
    EXPECT_EQ(Sent().Byte(18), 0);
    EXPECT_EQ(Sent().Byte(19), 3);
    EXPECT_EQ(Sent().Byte(28), 4);
    ASSERT_EQ(dravo_aci_cmd_ff20(Rec(), 9), DRAVO_SUCCESS);
    EXPECT_EQ(Sent().Byte(16), 9);
    ASSERT_EQ(dravo_aci_cmd_0906(Rec()), DRAVO_SUCCESS);
    EXPECT_EQ(Ruvik().Fw.Commands0906, 1u);

    bool flag = false;
    EXPECT_EQ(dravo_aci_cmd_0904(Rec(), 1, nullptr), DRAVO_ERR_PARAM);
    // True comes first because the flag starts false; the second pass then shows that a set flag
    // is overwritten, not just left alone.
    for (bool set : {true, false}) {
        Ruvik().Fw.Flag0904 = set;
        ASSERT_EQ(dravo_aci_cmd_0904(Rec(), 1, &flag), DRAVO_SUCCESS);
        EXPECT_EQ(flag, set);
    }

    // Reading the priority back through the driver checks that both commands address the same DPLL
    // and reference.
    ASSERT_EQ(dravo_aci_set_cgu_ref_prio(Rec(), 1, 2, 7), DRAVO_SUCCESS);
    uint8_t prio = 0;
    ASSERT_EQ(dravo_aci_get_cgu_ref_prio(Rec(), 1, 2, &prio), DRAVO_SUCCESS);
    EXPECT_EQ(prio, 7);
    // Flags 0xC0: the frequency and the phase delay are taken.
    ASSERT_EQ(dravo_aci_set_input_pin_cfg(Rec(), 2, 0xC0, 0x2, 10000000, -5), DRAVO_SUCCESS);
    dravo_aci_cgu_input_pin_cfg pin{};
    ASSERT_EQ(dravo_aci_get_input_pin_cfg(Rec(), &pin, 2), DRAVO_SUCCESS);
    uint32_t got_freq = 0, got_delay = 0;
    // The frequency and delay are copied out of the raw answer bytes, which avoids assuming any
    // alignment. Offsets 4 and 8 correspond to descriptor bytes 20 and 24.
    std::memcpy(&got_freq, pin.bytes + 4, 4);
    std::memcpy(&got_delay, pin.bytes + 8, 4);
    EXPECT_EQ(pin.bytes[0], 2);  // descriptor bytes 16-31 as answered
    EXPECT_EQ(got_freq, 10000000u);
    // The delay of -5 seen as an unsigned 32-bit value: 0x100000000 - 5 = 0xFFFFFFFB.
    EXPECT_EQ(got_delay, 0xFFFFFFFBu);
    EXPECT_EQ(pin.bytes[12], 2);
}

}  // namespace

}  // namespace dravo_ruvik_fwlog_test
