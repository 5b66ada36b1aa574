// The congestion receive and transmit tests, the FCoE test and the receive coalescing test on the
// test device: each with the feature working and with the device knob that breaks it
// (emu/emudevice.h).
#include <gtest/gtest.h>

#include <string>

#include "devices/test/testmodel.h"
#include "support/loglines.h"
#include "support/vrexbench.h"
#include "vrexfeature_i.h"
#include "vrexops.h"

namespace vrexfcoe_test {

namespace {

class VrexFcoeTest : public VrexBenchTest {
protected:
    // The test device with these keys; the test table holds the generic tests.
    void OpenFcoe(const std::string& keys) {
        TearDown();
        List = nullptr;
        ASSERT_NO_FATAL_FAILURE(Open("mac=02:00:00:00:00:07 ring_depth=32 " + keys));
        Log.Start(H(), 0x900000);
    }
    emu::EmuTestDeviceModel& Device() {
        auto* model =
            dynamic_cast<emu::EmuTestDeviceModel*>(H().Component<emu::EmuPciBus>().Find(0, 3, 0, 0)->Model.get());
        if (model == nullptr) std::abort();
        return *model;
    }
    std::string Logged() {
        std::string text;
        for (const auto& line : Log.Lines(H())) text += line + "\n";
        return text;
    }

    DebugLogCapture Log;
};

struct VrexFcoeCase {
    const char* Keys;
    uint32_t Status;
    const char* Line;  // a line the run logs
};

// ---- congestion receive filtering ----

TEST_F(VrexFcoeTest, BcnRx_EachReceiveQueueGetsItsOneFrameThroughTheFilter) {
    const VrexFcoeCase cases[] = {
        {"rx_queues=4", KOP_SUCCESS, "BCN Rx test passed: Packets filtered correctly."},
        {"rx_queues=4 etype_misroute=misroute", VREX_PACKET_FAILED_VALIDATION,
         "BCN Rx Test Failed: Packet 1 was not received on expected queue 1."},
    };
    for (const VrexFcoeCase& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(OpenFcoe(c.Keys));
        int32_t stop = 0;
        // Mode 2 runs filters 0 to 7, each over every queue; mode 1 filter 4 alone.
        EXPECT_EQ(VrexTestBcnRx(Node, nullptr, c.Status == KOP_SUCCESS ? 2 : 1, &stop), c.Status);
        EXPECT_NE(Logged().find(c.Line), std::string::npos);
        if (c.Status == KOP_SUCCESS) {
            EXPECT_EQ(Device().Counters[emu::EmuTestDeviceModel::kRxFrames], 8u * 4u);
        }
        for (uint32_t filter : Device().EtypeFilters) EXPECT_EQ(filter, 0u);  // every filter off again
    }
}

// ---- congestion tag on transmit ----

TEST_F(VrexFcoeTest, BcnTx_TagCarriesTheComplementOfTheTransmitQueue) {
    const VrexFcoeCase cases[] = {
        {"tx_queues=2", KOP_SUCCESS, "BCN Tx test passed: CM tag inserted correctly."},
        {"tx_queues=2 bcn_tag_plain=plain", VREX_PACKET_FAILED_VALIDATION,
         "  BCN tag Received: 88 86 0 0  Expected: 88 86 0 FF "},
    };
    for (const VrexFcoeCase& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(OpenFcoe(c.Keys));
        int32_t stop = 0;
        EXPECT_EQ(VrexTestBcnTx(Node, nullptr, &stop), c.Status);
        EXPECT_NE(Logged().find(c.Line), std::string::npos) << Logged();
        if (c.Status == KOP_SUCCESS) {
            EXPECT_EQ(Device().TransmitsTaken, 20u);  // 10 frames on each queue
        }
        EXPECT_EQ(Device().OffloadMode, 0u);
    }
}

// ---- FCoE ----

TEST_F(VrexFcoeTest, Fcoe_FrameFOnQueueFMod7WithItsFcCrc) {
    const VrexFcoeCase cases[] = {
        {"rx_queues=8 fcoe_crc_swap=swap", VREX_PACKET_FAILED_VALIDATION, "FcCrcExpected[0]="},
        {"rx_queues=8 fcoe_misroute=misroute", VREX_EXPECTED_PACKET_NOT_RECEIVED,
         "No packet received in FCoE Rx Filter Test."},
    };
    for (const VrexFcoeCase& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(OpenFcoe(c.Keys));
        int32_t stop = 0;
        EXPECT_EQ(VrexTestFcoeTxRxFeatures(Node, nullptr, &stop), c.Status);
        EXPECT_NE(Logged().find(c.Line), std::string::npos) << Logged();
        EXPECT_EQ(Device().FcoeControl & 1, 0u);  // steering off again
    }
}

// Other MAC types above 0x30003 (the test family's) run the default mode alone; the frames' passes
// are the same in both modes.
TEST_F(VrexFcoeTest, Fcoe_MacType30003WithARevisionRunsLegacyThenDefaultMode) {
    ASSERT_NO_FATAL_FAILURE(OpenFcoe("rx_queues=8"));
    Node->Handle->MacType = 0x30003;
    Node->Handle->Ids.RevisionId = 1;
    int32_t stop = 0;
    EXPECT_EQ(VrexTestFcoeTxRxFeatures(Node, nullptr, &stop), KOP_SUCCESS);
    const std::string text = Logged();
    const size_t legacy = text.find("Testing FCoE in LEGACY mode.");
    ASSERT_NE(legacy, std::string::npos);
    EXPECT_NE(text.find("Testing FCoE in default mode.", legacy), std::string::npos);
    EXPECT_EQ(Device().TransmitsTaken, 4000u);
}

// ---- receive coalescing ----

TEST_F(VrexFcoeTest, Rsc_TheLastReceivedFrameDecides) {
    const VrexFcoeCase cases[] = {
        // Every flow's three segments come back as one frame.
        {"", KOP_SUCCESS, nullptr},
        // Two segments coalesced, then the third alone: the plain frames come last.
        {"rsc_limit=2", VREX_EXPECTED_RSC_PACKETS_BUT_NONE, "RSC Offload: Packet received was not an RSC packet."},
        {"rsc_limit=1", VREX_EXPECTED_RSC_PACKETS_BUT_NONE, "RSC Offload: Packet received was not an RSC packet."},
    };
    for (const VrexFcoeCase& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(OpenFcoe(c.Keys));
        int32_t stop = 0;
        EXPECT_EQ(VrexTestRscOffload(Node, nullptr, &stop), c.Status);
        if (c.Line != nullptr) {
            EXPECT_NE(Logged().find(c.Line), std::string::npos);
        } else {
            EXPECT_EQ(Device().FramesCoalesced, 3u);
        }
        EXPECT_EQ(Device().OffloadMode, 0u);
        EXPECT_EQ(Device().Throttle, 0u);
    }
}

}  // namespace

}  // namespace vrexfcoe_test
