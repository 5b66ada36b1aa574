// The NVGRE and VXLAN tests on the test device: tunnel filters that steer tunnelled frames to queue
// 1, and the inner checksums detected on receive and inserted on transmit (emu/emudevice.h).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/test/testmodel.h"
#include "support/vrexoffloadbench.h"
#include "vrexfeature_i.h"
#include "vrexops.h"
#include "vrexpacket.h"

namespace vrextunnel_test {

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
    ASSERT_NO_FATAL_FAILURE(OpenTunnels("tunnel_misroute=misroute"));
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
        {"tunnel_inner_ipv4_blind=blind", false, VREX_PACKET_FAILED_VALIDATION,
         "Rx offload failed - no checksum corruption detected.", 1},
        {"tunnel_inner_ipv4_blind=blind", true, VREX_PACKET_FAILED_VALIDATION,
         "Rx offload failed - no checksum corruption detected.", 1},
        {"csum_tx_bad=bad", false, VREX_PACKET_FAILED_VALIDATION, "Tx offload failed - checksum corruption detected.",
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

TEST_F(VrexTunnelTest, PublicOperations_PassOnTheirOwnRecords) {
    // The operations build their records themselves (no VLAN tag, sizes from 74 bytes on).
    struct Case {
        const char* Name;
        uint32_t (*Operation)(VREX_ADAPTER_NODE*, KOP_LINK_SETTINGS*, int32_t*);
        const char* Keys;
        bool TunnelSlots;
        uint64_t Sent;
        uint64_t Steered;
    } cases[] = {
        {"nvgre filtering", VrexTestNvgreFiltering, "", true, 500, TunnelledOf500()},
        {"vxlan filtering", VrexTestVxlanFiltering, "", true, 500, TunnelledOf500()},
        {"vxlan filtering, tunnel operations not implemented", VrexTestVxlanFiltering, "vxlan_port=1023", false, 500,
         TunnelledOf500()},
        {"nvgre offload", VrexTestNvgreOffload, "", true, 200, 0},
        {"vxlan offload", VrexTestVxlanOffload, "", true, 200, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TearDown();
        List = nullptr;
        ASSERT_NO_FATAL_FAILURE(OpenTunnels(c.Keys, c.TunnelSlots));
        int32_t stop = 0;
        EXPECT_EQ(c.Operation(Node, nullptr, &stop), KOP_SUCCESS);
        EXPECT_EQ(Sent(), c.Sent);
        EXPECT_EQ(Device().TunnelFramesSteered, c.Steered);
        ExpectCleanDevice();
    }
}

TEST_F(VrexTunnelTest, OffloadFrame_InnerSctpLeavesInnerChecksumsToTheHardwareOnly) {
    // With the hardware filling the inner checksums (mode 0x200001) the outer IPv4 header carries a
    // software checksum, as in the inner-TCP and inner-UDP frames; the inner one stays empty.
    ASSERT_NO_FATAL_FAILURE(OpenTunnels(""));
    ASSERT_EQ(KopSetOffloadMode(Node->Handle, 0x200001), KOP_SUCCESS);
    const struct {
        uint8_t Kind;
        uint32_t InnerIp;  // outer VLAN 18, outer IPv4 20, NVGRE 8 or UDP and VXLAN 16, inner VLAN 18
    } cases[] = {{15, 64}, {18, 72}};
    std::vector<uint8_t> frame(VREX_FRAME_BUFFER_SIZE);
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.Kind));
        Record.PacketFormat = 0xFFFFFFFFFF000001ULL | uint64_t{c.Kind} << 16;
        const uint32_t length = _VrexBuildOffloadTestPacket(Node, &Record, Node->MacAddress, 0, nullptr, frame.data());
        ASSERT_GT(length, c.InnerIp + 20);
        uint32_t sum = 0;
        for (uint32_t i = 18; i < 38; i += 2) sum += uint32_t{frame[i]} << 8 | frame[i + 1];
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        EXPECT_EQ(sum, 0xFFFFu);
        EXPECT_NE(frame[28] | frame[29], 0);
        EXPECT_EQ(frame[c.InnerIp + 10] | frame[c.InnerIp + 11], 0);
    }
}

TEST_F(VrexTunnelTest, Offload_FrameThatNeverComesBack) {
    ASSERT_NO_FATAL_FAILURE(OpenTunnels("rx_fill=full@3"));
    Capture();
    int32_t stop = 0;
    EXPECT_EQ(_VrexGenericTestNvgreOffload(Node, &Record, nullptr, &stop), VREX_EXPECTED_PACKET_NOT_RECEIVED);
    EXPECT_NE(Logged().find("No packet received in NVGRE offload test."), std::string::npos);
    ExpectCleanDevice();
}

}  // namespace

}  // namespace vrextunnel_test
