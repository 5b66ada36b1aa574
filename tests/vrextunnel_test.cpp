// The NVGRE and VXLAN tests on the test device: tunnel filters that steer tunnelled frames to queue
// 1, and the inner checksums detected on receive and inserted on transmit (emu/emudevice.h).
#include <gtest/gtest.h>

#include <string>

#include "support/vrexoffloadbench.h"
#include "vrexfeature_i.h"
#include "vrexops.h"

namespace {

using Model = emu::EmuTestDeviceModel;

class VrexTunnelTest : public VrexOffloadBench {
protected:
    void OpenTunnels(const std::string& keys, bool tunnel_slots = true) {
        ASSERT_NO_FATAL_FAILURE(OpenDevice("rx_queues=2 " + keys, [tunnel_slots](DataFamilyConfig& config) {
            config.UdpTunnelSlots = tunnel_slots;
        }));
    }
    // After a test: filters off, no tunnel left, offloads off, the adapter stopped.
    void ExpectCleanDevice() {
        EXPECT_EQ(Device().TunnelFilter, 0u);
        for (uint32_t entry : Device().UdpTunnels) EXPECT_EQ(entry, 0u);
        EXPECT_EQ(Device().OffloadMode, 0u);
        EXPECT_EQ(Device().Control & (Model::kCtrlTx | Model::kCtrlRx), 0u);
        EXPECT_EQ(Node->TestState, 0u);
    }
};

// Frames i of the 500 whose index is a multiple of 7, 5 or 3 are tunnelled (frame 0 too).
uint64_t TunnelledOf500() {
    uint64_t count = 0;
    for (uint32_t i = 0; i < 500; ++i) count += (i % 7 == 0 || i % 5 == 0 || i % 3 == 0) ? 1 : 0;
    return count;
}

TEST_F(VrexTunnelTest, Filtering_TunnelledFramesReachQueueOnePlainOnesQueueZero) {
    struct Case {
        const char* Name;
        bool Vxlan;
        const char* Keys;
        bool TunnelSlots;
    } cases[] = {
        {"nvgre", false, "", true},
        {"vxlan through the tunnel operations", true, "", true},
        {"vxlan, tunnel operations not implemented, port set by the device", true, "vxlan_port=1023", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TearDown();
        List = nullptr;
        ASSERT_NO_FATAL_FAILURE(OpenTunnels(c.Keys, c.TunnelSlots));
        int32_t stop = 0;
        const uint32_t status = c.Vxlan ? _VrexGenericTestVxlanFiltering(Node, &Record, nullptr, &stop)
                                        : _VrexGenericTestNvgreFiltering(Node, &Record, nullptr, &stop);
        EXPECT_EQ(status, KOP_SUCCESS);
        EXPECT_EQ(Sent(), 500u);
        EXPECT_EQ(Device().TunnelFramesSteered, TunnelledOf500());
        ExpectCleanDevice();
    }
}

TEST_F(VrexTunnelTest, Filtering_TunnelledFrameOnTheDefaultQueueFails) {
    ASSERT_NO_FATAL_FAILURE(OpenTunnels("tunnel_misroute=1"));
    Capture();
    int32_t stop = 0;
    EXPECT_EQ(_VrexGenericTestNvgreFiltering(Node, &Record, nullptr, &stop), VREX_EXPECTED_PACKET_NOT_RECEIVED);
    const std::string text = Logged();
    const size_t missing = text.find("No packet received in NVGRE filtering test.");
    ASSERT_NE(missing, std::string::npos) << text;
    EXPECT_NE(text.find("Received in default queue instead.", missing), std::string::npos);
    EXPECT_NE(text.find("Exiting NVGRE filtering test with status"), std::string::npos);
    EXPECT_EQ(Sent(), 1u);  // frame 0 is tunnelled
    ExpectCleanDevice();
}

TEST_F(VrexTunnelTest, Filtering_VxlanOnAnUnknownPortIsNotSteered) {
    // Without the tunnel operations the device keeps its own VXLAN port, which the frames miss.
    ASSERT_NO_FATAL_FAILURE(OpenTunnels("", false));
    int32_t stop = 0;
    EXPECT_EQ(_VrexGenericTestVxlanFiltering(Node, &Record, nullptr, &stop), VREX_EXPECTED_PACKET_NOT_RECEIVED);
    EXPECT_EQ(Device().TunnelFramesSteered, 0u);
    ExpectCleanDevice();
}

TEST_F(VrexTunnelTest, Offload_InnerChecksumsDetectedThenInserted) {
    struct Case {
        const char* Keys;
        bool Vxlan;
        uint32_t Status;
        const char* Line;
        uint64_t Sent;
    } cases[] = {
        {"", false, KOP_SUCCESS, nullptr, 200},
        {"", true, KOP_SUCCESS, nullptr, 200},
        // One error bit alone in round 0 fails.
        {"tunnel_inner_ipv4_blind=1", false, VREX_PACKET_FAILED_VALIDATION,
         "Rx offload failed - no checksum corruption detected.", 1},
        {"tunnel_inner_ipv4_blind=1", true, VREX_PACKET_FAILED_VALIDATION,
         "Rx offload failed - no checksum corruption detected.", 1},
        {"csum_tx_bad=1", false, VREX_PACKET_FAILED_VALIDATION, "Tx offload failed - checksum corruption detected.",
         101},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Keys) + (c.Vxlan ? " vxlan" : " nvgre"));
        TearDown();
        List = nullptr;
        ASSERT_NO_FATAL_FAILURE(OpenTunnels(c.Keys));
        Capture();
        int32_t stop = 0;
        const uint32_t status = c.Vxlan ? _VrexGenericTestVxlanOffload(Node, &Record, nullptr, &stop)
                                        : _VrexGenericTestNvgreOffload(Node, &Record, nullptr, &stop);
        EXPECT_EQ(status, c.Status);
        const std::string text = Logged();
        if (c.Line != nullptr) {
            EXPECT_NE(text.find(c.Line), std::string::npos);
        }
        EXPECT_EQ(Sent(), c.Sent);
        // A failed round leaves no tunnel behind either.
        ExpectCleanDevice();
    }
}

TEST_F(VrexTunnelTest, Offload_FrameThatNeverComesBack) {
    ASSERT_NO_FATAL_FAILURE(OpenTunnels("rx_fill_after=3"));
    Capture();
    int32_t stop = 0;
    EXPECT_EQ(_VrexGenericTestNvgreOffload(Node, &Record, nullptr, &stop), VREX_EXPECTED_PACKET_NOT_RECEIVED);
    EXPECT_NE(Logged().find("No packet received in NVGRE offload test."), std::string::npos);
    ExpectCleanDevice();
}

}  // namespace
