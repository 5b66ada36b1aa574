// The Yelk and Frusk adapters' QAV tests through the diagnostics library's open of the emulated
// gigabit adapter: each test on a good adapter, the measured bandwidth of one shaped queue, a queue
// that gets more or less bandwidth than configured, the registers put back after a run and after a
// failed set-up, and the configuration's range checks.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../adapters/module0/tamb_d_qav.h"
#include "kop.h"
#include "support/tambadapter.h"
#include "support/tambdiagnode.h"
#include "support/testhost.h"
#include "vrex.h"
#include "vrexops.h"

namespace tambdiagqav_test {

constexpr uint16_t kYelk = 0x0A24;   // MAC id 70
constexpr uint16_t kFrusk = 0x0A26;  // MAC id 72
constexpr uint16_t kPondo = 0x0A22;  // MAC id 67: no QAV

// The registers a QAV test changes, in the order the test saves them.
constexpr uint32_t kSaved[] = {0x400,  0x355C, 0x3570, 0x3404, 0x3574, 0xB640, 0x3828,
                               0x3928, 0x3A28, 0x3B28, 0x3004, 0x3044, 0x300C, 0x304C};

class TambDiagQavTest : public TambDiagNodeTest {
protected:
    void OpenNode(uint16_t device, const std::string& keys = "") {
        Open(device, keys, true, KOP_INIT_TXRX);
    }
    uint32_t Reg(uint32_t offset) {
        uint32_t value = 0;
        EXPECT_EQ(KopReadMacRegister32(Node->Handle, offset, &value), KOP_SUCCESS);
        return value;
    }
    void SetReg(uint32_t offset, uint32_t value) {
        ASSERT_EQ(KopWriteMacRegister32(Node->Handle, offset, value), KOP_SUCCESS);
    }
    // Distinct values in the saved registers that a run must put back.
    void MarkSavedRegisters() {
        uint32_t mark = 0x00010000;
        for (uint32_t offset : kSaved) {
            if (offset != 0x400) SetReg(offset, mark);
            mark += 0x00010000;
        }
    }
    void ExpectSavedRegistersBack() {
        uint32_t mark = 0x00010000;
        for (uint32_t offset : kSaved) {
            SCOPED_TRACE(offset);
            if (offset != 0x400) {
                EXPECT_EQ(Reg(offset), mark);
            }
            mark += 0x00010000;
        }
    }
};

// Every QAV test passes on a good adapter through the library's public entries (each test on one
// of the two parts: the Frusk part counts idle slopes and launch times in its own units); at
// 1,000 Mb/s the one shaped queue gets a quarter of the link, 250,000,000 b/s within 5 %.
TEST_F(TambDiagQavTest, EveryTestPassesOnAGoodAdapter) {
    using Entry = uint32_t (*)(VREX_ADAPTER_NODE*, void*, int32_t*);
    const struct {
        uint16_t Device;
        const char* Name;
        Entry Run;
        uint64_t Expected0;  // queue 0's expected bandwidth
    } cases[] = {{kYelk, "1Q", VrexTestQavStreamReservation1Queue, 250'000'000},
                 {kFrusk, "2Q", VrexTestQavStreamReservation2Queues, 250'000'000},
                 {kYelk, "priority", VrexTestQavPriority, 0},
                 {kYelk, "fetch", VrexTestQavConstantFetchTime, 8'192'000},
                 {kFrusk, "fetch", VrexTestQavConstantFetchTime, 8'192'000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Name) + " on " + std::to_string(c.Device));
        ASSERT_NO_FATAL_FAILURE(OpenNode(c.Device));
        int32_t stop = 0;
        EXPECT_EQ(c.Run(Node, nullptr, &stop), KOP_SUCCESS);
        if (c.Expected0 != 0) {
            const VREX_QAV_BANDWIDTH* b = _VrexYelkQavBandwidth(0);
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(b->Expected, c.Expected0);
            EXPECT_EQ(b->ExpectedMin, c.Expected0 * 95 / 100);
            EXPECT_EQ(b->ExpectedMax, c.Expected0 * 105 / 100);
            EXPECT_GE(b->Lowest, b->ExpectedMin);
            EXPECT_LE(b->Highest, b->ExpectedMax);
            EXPECT_LE(b->Highest - b->Lowest, c.Expected0 * 5 / 100);
        }
        TearDown();
    }
}

// A queue that gets more or less bandwidth than configured fails its test with the test's status.
TEST_F(TambDiagQavTest, AQueueOffItsBandwidthFailsTheTest) {
    const struct {
        uint16_t Device;
        const char* Knob;
        uint32_t Test;
        uint32_t Status;
    } cases[] = {
        {kYelk, "qav_rate_0=low", VREX_YELK_QAV_BANDWIDTH_1Q, 0xC86B8025},
        {kFrusk, "qav_rate_0=high", VREX_YELK_QAV_BANDWIDTH_1Q, 0xC86B8025},
        {kYelk, "qav_rate_1=high", VREX_YELK_QAV_BANDWIDTH_2Q, 0xC86B8026},
        {kYelk, "qav_rate_0=low", VREX_YELK_QAV_PRIORITY, 0xC86B8027},
        // Under strict priority a lower queue may slip one frame past the start queue, not two.
        {kYelk, "qav_rate_1=high:1", VREX_YELK_QAV_PRIORITY, KOP_SUCCESS},
        {kYelk, "qav_rate_1=high:2", VREX_YELK_QAV_PRIORITY, 0xC86B8027},
        {kFrusk, "qav_rate_0=low", VREX_YELK_QAV_FETCH_CONST_TIME, 0xC86B8028},
        // From frame 4,800 on: only the last stage's check fails, which must not read as the end.
        {kYelk, "qav_rate_0=high@4800", VREX_YELK_QAV_FETCH_CONST_TIME, 0xC86B8028},
        {kYelk, "qav_rate_0=high", VREX_YELK_QAV_FETCH_CONST_TIME, 0xC86B8028},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Knob) + " test " + std::to_string(c.Test));
        ASSERT_NO_FATAL_FAILURE(OpenNode(c.Device, c.Knob));
        EXPECT_EQ(_VrexYelkQavTestsEngine(Node, c.Test, nullptr, nullptr), c.Status);
        TearDown();
    }
}

// A run puts the registers it changed back, whether the test passed or failed, and so does a run
// whose set-up failed after saving them.
TEST_F(TambDiagQavTest, RegistersComeBackAfterEveryRun) {
    const struct {
        const char* Knob;
        uint32_t Test;
        uint32_t Status;
    } cases[] = {
        {"", VREX_YELK_QAV_FETCH_CONST_TIME, KOP_SUCCESS},
        {"qav_rate_0=low", VREX_YELK_QAV_BANDWIDTH_1Q, 0xC86B8025},
        {"", 0x37, 1},  // not a QAV test: the set-up refuses it after saving
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Test);
        ASSERT_NO_FATAL_FAILURE(OpenNode(kFrusk, c.Knob));
        ASSERT_NO_FATAL_FAILURE(MarkSavedRegisters());
        EXPECT_EQ(_VrexYelkQavTestsEngine(Node, c.Test, nullptr, nullptr), c.Status);
        ExpectSavedRegistersBack();
        // The registers are written back once: a second restore writes nothing.
        SetReg(0x3570, 0x1234);
        _VrexYelkSaveRestoreQavRegisters(Node, 1);
        EXPECT_EQ(Reg(0x3570), 0x1234u);
        TearDown();
    }
}

// The Frusk part's idle slopes are the Yelk part's divided by 2.5.
TEST_F(TambDiagQavTest, FruskIdleSlopesAreScaled) {
    const struct {
        uint16_t Device;
        uint32_t Slope0, Slope1;
    } cases[] = {{kYelk, 15258, 7324}, {kFrusk, 6103, 2929}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Device);
        ASSERT_NO_FATAL_FAILURE(OpenNode(c.Device));
        VREX_QAV_QUEUE_ENTRY queues[4] = {};
        VREX_QAV_CONFIGURATION config{};
        config.Queues = queues;
        KOP_LINK_SETTINGS link{};
        ASSERT_EQ(_VrexConfigureQavTest(Node, VREX_YELK_QAV_BANDWIDTH_2Q, &link, &config), 0u);
        EXPECT_EQ(Reg(0x3004), 0x80000000u | c.Slope0);
        EXPECT_EQ(Reg(0x3044), 0x80000000u | c.Slope1);
        EXPECT_EQ(Reg(0x3570) & 0x331, 0x111u);  // QAV mode, most empty first, stream reservation
        _VrexYelkSaveRestoreQavRegisters(Node, 1);
        TearDown();
    }
}

// The checks of the measured bandwidth at 1,000 Mb/s, fed frame counts over 81.92 ms of virtual time
// (100,000 b/s per frame): each measurement within 5 % of the queue's share, and the lowest and
// highest measurements of a queue no more than 5 % of its share apart. Queue 0 gets a quarter of the
// link, queue 1 of the two-queue test 12 %.
TEST_F(TambDiagQavTest, BandwidthChecksKeepEachQueueWithinItsShare) {
    const struct {
        const char* Name;
        uint32_t Test;
        std::vector<std::pair<uint32_t, uint32_t>> Frames;  // queue 0 and queue 1 frames of each stage
        bool Last;                                          // the last stage's verdict (the others pass)
    } cases[] = {
        {"at the share", VREX_YELK_QAV_BANDWIDTH_1Q, {{2500, 0}}, true},
        {"4.8 % low", VREX_YELK_QAV_BANDWIDTH_1Q, {{2380, 0}}, true},
        {"5.2 % low", VREX_YELK_QAV_BANDWIDTH_1Q, {{2370, 0}}, false},
        {"4.8 % high", VREX_YELK_QAV_BANDWIDTH_1Q, {{2620, 0}}, true},
        {"5.2 % high", VREX_YELK_QAV_BANDWIDTH_1Q, {{2630, 0}}, false},
        {"spread 4.8 %", VREX_YELK_QAV_BANDWIDTH_1Q, {{2440, 0}, {2560, 0}}, true},
        {"spread 5.6 %", VREX_YELK_QAV_BANDWIDTH_1Q, {{2430, 0}, {2570, 0}}, false},
        {"two queues at their shares", VREX_YELK_QAV_BANDWIDTH_2Q, {{2500, 1200}}, true},
        {"queue 1 low", VREX_YELK_QAV_BANDWIDTH_2Q, {{2500, 1130}}, false},
        {"queue 1 high", VREX_YELK_QAV_BANDWIDTH_2Q, {{2500, 1270}}, false},
        // One 1,024-byte frame a millisecond.
        {"constant fetch time", VREX_YELK_QAV_FETCH_CONST_TIME, {{82, 0}}, true},
        {"constant fetch time, 6 % short", VREX_YELK_QAV_FETCH_CONST_TIME, {{77, 0}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(OpenNode(kYelk));
        VREX_QAV_QUEUE_ENTRY queues[4] = {};
        VREX_QAV_CONFIGURATION config{};
        config.Queues = queues;
        KOP_LINK_SETTINGS link{};
        ASSERT_EQ(_VrexConfigureQavTest(Node, c.Test, &link, &config), 0u);
        ASSERT_TRUE(_VrexYelkQavCheckBandwidth(Node, c.Test, 0));
        for (size_t stage = 0; stage < c.Frames.size(); ++stage) {
            SetReg(0x10014, c.Frames[stage].first);
            SetReg(0x10114, c.Frames[stage].second);
            KopDelayMicroseconds(81920);
            const bool last = stage + 1 == c.Frames.size();
            EXPECT_EQ(_VrexYelkQavCheckBandwidth(Node, c.Test, static_cast<uint32_t>(stage + 1)), last ? c.Last : true);
        }
        _VrexYelkSaveRestoreQavRegisters(Node, 1);
        TearDown();
    }
}

// A queue setting out of range is refused before anything is written.
TEST_F(TambDiagQavTest, QueueParametersOutOfRangeAreRefused) {
    ASSERT_NO_FATAL_FAILURE(OpenNode(kYelk));
    SetReg(0x3404, 0x5A5A5A5A);
    const struct {
        const char* Name;
        VREX_QAV_QUEUE_ENTRY Entry;
        uint32_t Queue;
        uint32_t Result;
    } cases[] = {
        {"buffer 60", {.Enabled = 1, .TxBufferSize = 60}, 0, 0},
        {"buffer 61", {.Enabled = 1, .TxBufferSize = 61}, 0, 1},
        {"prefetch 17", {.TxPrefetchThreshold = 17}, 0, 1},
        {"main priority 2", {.MainQueuePriority = 2}, 0, 1},
        {"queue past the count", {}, 4, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        SetReg(0x3404, 0x5A5A5A5A);
        VREX_QAV_QUEUE_ENTRY queues[4] = {c.Entry, c.Entry, c.Entry, c.Entry};
        VREX_QAV_CONFIGURATION config{};
        config.Queues = queues;
        config.NumberOfQueues = 4;
        EXPECT_EQ(_VrexSetQavConfigurationQueueParameters(Node, c.Queue, &config), c.Result);
        EXPECT_EQ(Reg(0x3404), c.Result == 0 ? 0x5A5A5A7Cu : 0x5A5A5A5Au);
    }
    VREX_QAV_CONFIGURATION config{};
    config.TxPacketMaxSize = 9728;
    EXPECT_EQ(_VrexSetQavConfigurationGlobalParameters(Node, &config), 1u);
}

// A check with no time since the last one measures nothing and fails instead of dividing by zero.
TEST_F(TambDiagQavTest, ACheckWithoutElapsedTimeFails) {
    ASSERT_NO_FATAL_FAILURE(OpenNode(kYelk));
    ASSERT_TRUE(_VrexYelkQavCheckBandwidth(Node, VREX_YELK_QAV_BANDWIDTH_1Q, 0));
    EXPECT_FALSE(_VrexYelkQavCheckBandwidth(Node, VREX_YELK_QAV_BANDWIDTH_1Q, 1));
    EXPECT_EQ(_VrexYelkQavBandwidth(0)->Last, 0u);
}

// Queues whose transmitter takes nothing (here: no QAV set-up, so queues 1-3 have no scheduler)
// end the priority run with its failure instead of keeping it polling for ever.
TEST_F(TambDiagQavTest, PriorityRunEndsWhenNothingIsTransmitted) {
    ASSERT_NO_FATAL_FAILURE(OpenNode(kYelk));
    EXPECT_EQ(_VrexYelkQavPriorityTest(Node), 0xC86B8027u);
}

// The engine sits in the table of the two QAV parts only.
TEST_F(TambDiagQavTest, OnlyYelkAndFruskGetTheEngine) {
    for (uint16_t device : {kYelk, kFrusk, kPondo}) {
        SCOPED_TRACE(device);
        ASSERT_NO_FATAL_FAILURE(OpenNode(device));
        EXPECT_EQ(Node->Functions.VrexFuncQavTestsEngine != nullptr, device != kPondo);
        TearDown();
    }
}

}  // namespace tambdiagqav_test
