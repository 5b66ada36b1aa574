// The queue steering tests on the test device: receive pools, traffic classes, RSS, 5-tuple and
// Steerplan filters, each with its feature working and with the device knob that breaks it
// (emu/emudevice.h); and the RSS test vectors of the access layer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/test/testmodel.h"
#include "support/loglines.h"
#include "support/vrexbench.h"
#include "vrexfeature_i.h"
#include "vrexops.h"

namespace vrexsteer_test {

namespace {

constexpr uint32_t kSteerModule = 5;
using Model = emu::EmuTestDeviceModel;

class VrexSteerTest : public VrexBenchTest {
protected:
    // The test device with these keys and its data path, the steering tests in their slots.
    void OpenDevice(const std::string& keys) {
        const std::string machine = "machine pyx_driver=loaded\nfunction 0:3:0.0 vendor=0x7A4E device=0x0E57 "
                                    "model=test bar0=mem32:0xF0000000:0x10000 mac=02:00:00:00:00:07 ring_depth=16 " +
                                    keys + "\n";
        Host = std::make_unique<TestHost>(machine);
        Family = std::make_unique<TestFamilyModule>(kSteerModule);
        Family->Config().WindowSize = kDataFamilyWindowSize;
        Family->Config().DataPath = true;
        Filler = std::make_unique<VrexFillerModule>(kSteerModule);
        ASSERT_NO_FATAL_FAILURE(StartTestFamilyDriverMode());
        KOP_DEVICE_LOCATION location{};
        location.Packed = KopMakePackedLocation(0, 3, 0, 0);
        uint64_t halves[2] = {};
        std::memcpy(halves, &location, sizeof(halves));
        Node = VrexAddAdapterToList(&List, halves[0], halves[1], nullptr, 0, 0);
        ASSERT_NE(Node, nullptr);
        ASSERT_EQ(VrexInitializeAdapter(VREX_INIT_TXRX | VREX_INIT_READS_MAC_ADDRESS, Node), KOP_SUCCESS);
        Log.Start(H(), KOP_DEBUG_DIAGNOSTIC | 0x900000 | KOP_DEBUG_DIAGNOSTIC_FAILURES);
    }
    Model& Device() {
        auto* model = dynamic_cast<Model*>(H().Component<emu::EmuPciBus>().Find(0, 3, 0, 0)->Model.get());
        if (model == nullptr) std::abort();
        return *model;
    }
    uint32_t Sent() { return Device().Counters[Model::kTxFrames]; }
    std::string Logged() {
        std::string text;
        for (const auto& line : Log.Lines(H())) text += line + "\n";
        return text;
    }
    bool LoggedLine(const std::string& part) { return Logged().find(part) != std::string::npos; }

    DebugLogCapture Log;
    int32_t Stop = 0;
};

// ---- the RSS test vectors ----

TEST(VrexSteerTable, VerificationFlowsGiveTheirPublishedHashes) {
    // The well-known receive-side-scaling verification flows: each address pair with TCP, then alone.
    const uint32_t published[16] = {0x51CCC178, 0x323E8FC2, 0xC626B0EA, 0xD718262A, 0x5C2B394A, 0xD2D0A5DE,
                                    0xAFC7327F, 0x82989176, 0x10E828A2, 0x5D1809C5, 0x40207D3D, 0x2CC18CD5,
                                    0xDDE51BBF, 0x0F0C461C, 0x02D1FEEF, 0x4B61E985};
    for (uint32_t row = 0; row < 16; ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(Global_KopRssTestTable[row].Hash, published[row]);
    }
    EXPECT_EQ(KopRssRandomKey[0], 0x6D);
    EXPECT_EQ(KopRssRandomKey[KOP_RSS_KEY_SIZE - 1], 0xA1);
}

TEST(VrexSteerTable, RowsAgreeWithTheFrameKindAndTheIpv4Layout) {
    uint32_t types[6] = {};
    for (const KOP_RSS_TEST_VECTOR& row : Global_KopRssTestTable) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(&row);
        // Byte 40 is read as the frame kind: 1 TCP over IPv4, 2 IPv4, 3 TCP over IPv6, 5 IPv6.
        EXPECT_EQ(bytes[40], row.Type);
        ASSERT_LT(row.Type, 6u);
        ++types[row.Type];
        const bool tcp = row.Type == KOP_RSS_TYPE_TCP_IPV4 || row.Type == KOP_RSS_TYPE_TCP_IPV6;
        EXPECT_EQ(row.SourcePort != 0, tcp);
        if (row.Type <= KOP_RSS_TYPE_IPV4) {
            for (int i = 0; i < 12; ++i) {
                EXPECT_EQ(row.SourceAddress[i], 0);
                EXPECT_EQ(row.DestinationAddress[i], 0);
            }
        }
    }
    EXPECT_EQ(types[0] + types[4], 0u);
    EXPECT_GT(types[1], 0u);
    EXPECT_GT(types[2], 0u);
    EXPECT_GT(types[3], 0u);
    EXPECT_GT(types[5], 0u);
}

// ---- RSS ----

TEST_F(VrexSteerTest, Rss_EveryRowOnItsQueueWithItsTypeAndHash) {
    ASSERT_NO_FATAL_FAILURE(OpenDevice("rx_queues=4 rss_table=128"));
    const uint32_t before = Sent();
    EXPECT_EQ(VrexTestRssOffload(Node, nullptr, &Stop), KOP_SUCCESS);
    EXPECT_EQ(Sent() - before, 128u);
    // The last frame's hash came through the receive path; RSS is off again.
    EXPECT_EQ(Node->Handle->LastRssHash, Global_KopRssTestTable[127 % KOP_RSS_TEST_VECTOR_COUNT].Hash);
    EXPECT_EQ(KopGetOffloadMode(Node->Handle), 0u);
    EXPECT_EQ(Device().SteerControl & Model::kSteerRss, 0u);
}

TEST_F(VrexSteerTest, Rss_LargeTableUsesTheWiderMask) {
    ASSERT_NO_FATAL_FAILURE(OpenDevice("rx_queues=8 rss_table=256"));
    const uint32_t before = Sent();
    EXPECT_EQ(VrexTestRssOffload(Node, nullptr, &Stop), KOP_SUCCESS);
    EXPECT_EQ(Sent() - before, 256u);
}

TEST_F(VrexSteerTest, Rss_StuckRedirectionEntryFailsBeforeItsRowIsSent) {
    ASSERT_NO_FATAL_FAILURE(OpenDevice("rx_queues=4 rss_reta_stuck=stuck"));
    // The first row whose entry is odd and whose queue is not 0 finds entry 0's queue instead.
    uint32_t failing = 0;
    while ((Global_KopRssTestTable[failing].Hash & 127) % 2 == 0) ++failing;
    const uint32_t before = Sent();
    EXPECT_EQ(VrexTestRssOffload(Node, nullptr, &Stop), VREX_HW_CONFIGURATION_FAILURE);
    EXPECT_EQ(Sent() - before, failing);
    EXPECT_TRUE(LoggedLine("RDTABLE did not get configured right"));
    EXPECT_EQ(KopGetOffloadMode(Node->Handle), 0u);
}

TEST_F(VrexSteerTest, Rss_WrongHashOrTypeFailsValidation) {
    const struct {
        const char* Key;
        const char* Line;
    } cases[] = {
        {"rss_wrong_hash=wrong", "_VrexGenericTestRssOffload: "},
        {"rss_wrong_type=wrong", "Hardware has the wrong RSSTYPE in RSS test"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Key);
        ASSERT_NO_FATAL_FAILURE(OpenDevice(std::string("rx_queues=4 ") + c.Key));
        EXPECT_EQ(VrexTestRssOffload(Node, nullptr, &Stop), VREX_PACKET_FAILED_VALIDATION);
        EXPECT_TRUE(LoggedLine(c.Line));
        EXPECT_EQ(Device().SteerControl & Model::kSteerRss, 0u);
        TearDown();
    }
}

// ---- pools ----

TEST_F(VrexSteerTest, Pools_EveryFrameOnItsPoolsQueue) {
    const char* machines[] = {
        "rx_queues=8 pools=4 rar_entries=6",  // two queues a pool: pool p on queue 2p
        "rx_queues=4 pools=4 rar_entries=6",  // single-queue pools: frame i on (i mod 6) mod 4
    };
    for (const char* keys : machines) {
        SCOPED_TRACE(keys);
        ASSERT_NO_FATAL_FAILURE(OpenDevice(keys));
        const uint32_t before = Sent();
        EXPECT_EQ(VrexTestZonqSupportInHw(Node, nullptr, &Stop), KOP_SUCCESS);
        EXPECT_EQ(Sent() - before, 256u);
        EXPECT_TRUE(LoggedLine("Zonq support test passed."));
        // Classification off again; the queue records are gone.
        EXPECT_EQ(Device().SteerControl & Model::kSteerPools, 0u);
        EXPECT_EQ(Node->PerQueueThreadData, nullptr);
        TearDown();
    }
}

TEST_F(VrexSteerTest, Pools_SetupProgramsTheEntriesAndItsCleanUpEndsClassification) {
    ASSERT_NO_FATAL_FAILURE(OpenDevice("rx_queues=8 pools=4 rar_entries=6"));
    uint32_t addresses = 0, pools = 0, queues_per_pool = 0;
    uint8_t multi_queue = 0;
    ASSERT_EQ(VrexSetupZonqForTest(Node, &addresses, &pools, &queues_per_pool, &multi_queue, 1), KOP_SUCCESS);
    EXPECT_EQ(addresses, 6u);
    EXPECT_EQ(pools, 4u);
    EXPECT_EQ(queues_per_pool, 2u);
    EXPECT_EQ(multi_queue, 1);
    EXPECT_NE(Device().SteerControl & Model::kSteerPools, 0u);
    // Entry 5 holds the station address with byte 2 raised by 5, in pool 5 mod 4.
    const uint32_t station = Device().MacLow;
    EXPECT_EQ(Device().RarEntries[2 * 5], station + (5u << 16));
    EXPECT_EQ(Device().RarEntries[2 * 5 + 1], 0x80000000u | 1u << 16 | Device().MacHigh);
    EXPECT_EQ(VrexSetupZonqForTest(Node, &addresses, &pools, &queues_per_pool, &multi_queue, 0), KOP_SUCCESS);
    EXPECT_EQ(Device().SteerControl & Model::kSteerPools, 0u);
}

TEST_F(VrexSteerTest, Pools_DeadPoolFailsAtItsFirstFrame) {
    ASSERT_NO_FATAL_FAILURE(OpenDevice("rx_queues=4 pools=4 rar_entries=6 pool_dead_2=misroute"));
    const uint32_t before = Sent();
    EXPECT_EQ(VrexTestZonqSupportInHw(Node, nullptr, &Stop), VREX_PACKET_FAILED_VALIDATION);
    EXPECT_EQ(Sent() - before, 3u);  // frame 2 is the first of pool 2
    EXPECT_TRUE(LoggedLine("Packet was not received or bad packet on expected queue in Zonq test."));
    EXPECT_EQ(Device().SteerControl & Model::kSteerPools, 0u);
}

// ---- traffic classes ----

TEST_F(VrexSteerTest, TrafficClasses_EveryClassOnItsQueue) {
    ASSERT_NO_FATAL_FAILURE(OpenDevice("rx_queues=16"));
    const uint32_t before = Sent();
    EXPECT_EQ(VrexTestDceArbiters(Node, nullptr, &Stop), KOP_SUCCESS);
    EXPECT_EQ(Sent() - before, 500u * 4);  // four classes, on queues 0, 4, 8 and 12
    EXPECT_EQ(Device().SteerControl & Model::kSteerClasses, 0u);
    EXPECT_EQ(KopGetOffloadMode(Node->Handle), 0u);
}

// A device without the arbiter refuses the set-up: the test ends with that status, sends nothing
// and leaves the adapter stopped as it found it.
TEST_F(VrexSteerTest, TrafficClasses_RefusedSetUp_EndsWithTheAdapterStopped) {
    ASSERT_NO_FATAL_FAILURE(OpenDevice("rx_queues=16 tc_absent=absent"));
    ASSERT_EQ(Node->Handle->Stopped, 1);
    const uint32_t before = Sent();
    EXPECT_EQ(VrexTestDceArbiters(Node, nullptr, &Stop), KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE);
    EXPECT_EQ(Sent(), before);
    EXPECT_EQ(Node->Handle->Stopped, 1);
    for (uint8_t transmit : {0, 1}) EXPECT_FALSE(KopIsQueueEnabled(Node->Handle, 0, transmit));
}

TEST_F(VrexSteerTest, TrafficClasses_ReportsTheFirstClassThatMissesItsQueue) {
    ASSERT_NO_FATAL_FAILURE(OpenDevice("rx_queues=16 tc_dead_2=misroute"));
    const uint32_t before = Sent();
    EXPECT_EQ(VrexTestDceArbiters(Node, nullptr, &Stop), VREX_PACKET_FAILED_VALIDATION);
    EXPECT_EQ(Sent() - before, 3u);
    EXPECT_TRUE(LoggedLine("Packet was not received on expected queue in DCE arbiter test."));
    EXPECT_TRUE(LoggedLine("Traffic class 2 expected on queue 8."));
    EXPECT_EQ(Device().SteerControl & Model::kSteerClasses, 0u);
}

// ---- 5-tuple and Steerplan filters ----

TEST_F(VrexSteerTest, Tuple_FilterAndFixedFlowsOnTheirQueues) {
    ASSERT_NO_FATAL_FAILURE(OpenDevice("rx_queues=4 tuple_filters=6"));
    const uint32_t before = Sent();
    EXPECT_EQ(VrexTestTupleOffload(Node, nullptr, &Stop), KOP_SUCCESS);
    EXPECT_EQ(Sent() - before, 12u);
    EXPECT_EQ(Device().SteerControl & Model::kSteerTuple, 0u);
    EXPECT_EQ(KopGetOffloadMode(Node->Handle), 0u);
}

TEST_F(VrexSteerTest, Steerplan_BothPassesOnTheirQueues) {
    ASSERT_NO_FATAL_FAILURE(OpenDevice("rx_queues=4 steerplan_filters=5"));
    const uint32_t before = Sent();
    EXPECT_EQ(VrexTestSteerplanOffload(Node, nullptr, &Stop), KOP_SUCCESS);
    EXPECT_EQ(Sent() - before, 5u + 10u);  // the filters' own flows, then both forms
    EXPECT_EQ(Device().SteerControl & Model::kSteerSteerplan, 0u);
}

TEST_F(VrexSteerTest, Filters_NoFiltersSendNothingAndPass) {
    ASSERT_NO_FATAL_FAILURE(OpenDevice("rx_queues=4 tuple_filters=0 steerplan_filters=0"));
    const uint32_t before = Sent();
    EXPECT_EQ(VrexTestTupleOffload(Node, nullptr, &Stop), KOP_SUCCESS);
    EXPECT_EQ(VrexTestSteerplanOffload(Node, nullptr, &Stop), KOP_SUCCESS);
    EXPECT_EQ(Sent(), before);
}

TEST_F(VrexSteerTest, Filters_DeadFilterEndsTheTestWithNothingReceived) {
    const struct {
        const char* Keys;
        uint32_t (*Test)(VREX_ADAPTER_NODE*, KOP_LINK_SETTINGS*, int32_t*);
        const char* Line;
    } cases[] = {
        // Filter 0's frame falls to its kind's queue (1) instead of the filter's (2).
        {"rx_queues=4 tuple_filters=6 tuple_dead_0=dead", VrexTestTupleOffload,
         "No packet received in 5 Tuple offload test."},
        // Filter 0's frame falls to the default queue.
        {"rx_queues=4 steerplan_filters=5 steerplan_dead_0=dead", VrexTestSteerplanOffload,
         "Received in default queue instead"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(OpenDevice(c.Keys));
        const uint32_t before = Sent();
        EXPECT_EQ(c.Test(Node, nullptr, &Stop), VREX_EXPECTED_PACKET_NOT_RECEIVED);
        EXPECT_EQ(Sent() - before, 1u);
        EXPECT_TRUE(LoggedLine(c.Line));
        EXPECT_EQ(KopGetOffloadMode(Node->Handle), 0u);
        TearDown();
    }
}

}  // namespace

}  // namespace vrexsteer_test
