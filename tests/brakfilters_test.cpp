// The 40G family's offload, filter, VLAN and virtualisation tests run through the test table on the
// emulated 40G adapter: the port-VLAN test over all VLAN ids, the wake-up filter test, the receive
// checks of the checksum and SCTP CRC tests, the multi-queue and tunnel filter set-up and clean-up,
// and the mailbox test; each passes on a good adapter, fails with its status under the model's
// knobs and leaves the adapter's filters, modes and link as it found them.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../adapters/module5/brak_d.h"
#include "../adapters/module5/brak_d_filters.h"
#include "../adapters/module5/brak_i.h"
#include "devices/brak/brakmodel.h"
#include "emukopdriver.h"
#include "emupci.h"
#include "emuwire.h"
#include "kop.h"
#include "support/brakadapter.h"
#include "support/testhost.h"
#include "support/vrexfamilynode.h"
#include "vrex.h"
#include "vrexengine_i.h"
#include "vrexfeature_i.h"
#include "vrexops.h"
#include "vrexpacket.h"

namespace brakfilters_test {

namespace {

constexpr uint32_t kOpenFlags = VREX_INIT_READS_MAC_ADDRESS | KOP_INIT_FIRMWARE_COMMANDS | 0x01000000;

// What the port's filters and modes are, as the model holds them.
struct FilterPicture {
    std::vector<std::string> Elements;
    size_t CloudFilters = 0;
    uint16_t Promiscuous = 0;
    uint32_t Loopback = 0;
    bool operator==(const FilterPicture&) const = default;
};

class BrakFiltersTest : public VrexFamilyNodeTest {
protected:
    void Open(const std::string& keys = "") { OpenNode(kBrakFunction, keys, kOpenFlags); }
    emu::EmuBrakModel& Model() { return ModelAt<emu::EmuBrakModel>(); }
    emu::EmuWirePort& Port() {
        emu::EmuWirePort* port = Host->host().Component<emu::EmuWire>().FindPort(KopMakePackedLocation(0, 3, 0, 0));
        if (port == nullptr) std::abort();
        return *port;
    }
    FilterPicture Picture() {
        FilterPicture p;
        for (const emu::EmuBrakMacVlan& e : Model().Filter.Elements) {
            char text[64];
            std::snprintf(text, sizeof(text), "%02X%02X%02X%02X%02X%02X/%u/%u/%u", e.Address[0], e.Address[1],
                          e.Address[2], e.Address[3], e.Address[4], e.Address[5], e.Vlan, e.Flags, e.Queue);
            p.Elements.push_back(text);
        }
        p.CloudFilters = Model().Filter.CloudFilters.size();
        p.Promiscuous = Model().Filter.Promiscuous & 0x7;
        p.Loopback = Port().LoopbackMode;
        return p;
    }
    // The adapter as a test finds it: started for a test (promiscuous modes on), then stopped.
    FilterPicture Started() {
        KOP_LINK_SETTINGS settings = MacLoopback();
        settings.LoopbackMode = 0;
        EXPECT_EQ(_VrexStartAdapterForTest(Node, Parameters, &settings, 1), KOP_SUCCESS);
        KopStopAdapter(Node->Handle);
        return Picture();
    }
    // MAC loopback advertising one speed: the port's link reset refuses several speeds on this
    // first-generation port (its PHY lacks the auto-negotiation ability bit).
    KOP_LINK_SETTINGS OneSpeedLoopback() {
        KOP_LINK_SETTINGS settings = MacLoopback();
        uint32_t& speeds = settings.AutoNegAdvertisedSpeedDuplex;
        while ((speeds & (speeds - 1)) != 0) speeds &= speeds - 1;
        return settings;
    }
};

TEST_F(BrakFiltersTest, Filler_StoresTheFamilysFilterSlots) {
    ASSERT_NO_FATAL_FAILURE(Open());
    const VREX_ADAPTER_FUNCTIONS& f = Node->Functions;
    EXPECT_EQ(f.VrexFuncReceiveAndCheckIpv4Checksum, _VrexBrakReceiveAndCheckIpv4Checksum);
    EXPECT_EQ(f.VrexFuncValidateSctpTxRxOffload, _VrexBrakCheckSctpInRxDesc);
    EXPECT_EQ(f.VrexFuncSetupZonqForTest, _VrexBrakSetupZonqForTest);
    EXPECT_EQ(f.VrexFuncTestPortVlan, _VrexBrakTestPortVlan);
    EXPECT_EQ(f.VrexFuncTestMultipleRxQueues, _VrexBrakTestMultipleRxQueues);
    EXPECT_EQ(f.VrexFuncTestIov, _VrexBrakTestIov);
    EXPECT_EQ(f.VrexFuncTestWakeUpFilters, _VrexBrakTestWakeUpFilters);
    EXPECT_EQ(f.VrexFuncConfigureFiltersForTunneledPackets, _VrexBrakConfigureFiltersForTunneledPackets);
    EXPECT_EQ(f.VrexFuncCleeanUpFiltersForTunneledPackets, _VrexBrakCleeanUpFiltersForTunneledPackets);
    int32_t stop = 0;
    EXPECT_EQ(VrexTestMultipleRxQueues(Node, nullptr, &stop), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
}

// ---- port VLAN ----

// 4,096 frames, each tagged by the VSI with its VLAN (1 .. 4095, then 1 again) and let through by
// that VLAN's filter alone; every 50th VLAN also sends one frame tagged with the next VLAN, which the
// filter drops. Afterwards the filters, promiscuous and loopback modes are as before.
TEST_F(BrakFiltersTest, PortVlan_GoodAdapter_EveryVlanPassesItsOwnFilterOnly) {
    ASSERT_NO_FATAL_FAILURE(Open());
    const FilterPicture before = Started();
    const uint32_t accepted = Model().Filter.Accepted;
    const uint32_t dropped = Model().Filter.Dropped;
    int32_t stop = 0;
    EXPECT_EQ(VrexTestPortVlan(Node, nullptr, &stop), KOP_SUCCESS);
    // One frame per VLAN comes back; the negative cases (50, 100, ... 4,050: 81 of them) are dropped.
    EXPECT_EQ(Model().Filter.Accepted - accepted, 4096u);
    EXPECT_EQ(Model().Filter.Dropped - dropped, 81u);
    EXPECT_EQ(Picture(), before);
    EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
}

// A wrong tag (dropped by the filter, or let through and seen), a frame the filter should have
// dropped and a filter that was never added each end the test with their status, the filters put
// back.
TEST_F(BrakFiltersTest, PortVlan_Faults_EndWithTheirStatus) {
    const struct {
        const char* Keys;
        uint32_t Status;
    } cases[] = {
        {"vlan_tag=wrong:1@7", VREX_EXPECTED_PACKET_NOT_RECEIVED},
        {"vlan_tag=wrong:1@7 filter_leak=pass:1", VREX_PACKET_FAILED_VALIDATION_VLAN_TAG},
        {"filter_leak=pass:1", VREX_RECEIVED_UNEXPECTED_PACKET},
        {"fault_0x0250=12:1@3", VREX_EXPECTED_PACKET_NOT_RECEIVED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Open(c.Keys));
        const FilterPicture before = Started();
        int32_t stop = 0;
        EXPECT_EQ(VrexTestPortVlan(Node, nullptr, &stop), c.Status);
        EXPECT_EQ(Picture(), before);
        EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
        TearDown();
    }
}

// ---- wake-up ----

TEST_F(BrakFiltersTest, WakeUp_MagicFrameSetsTheStatus_LinkPutBack) {
    const struct {
        const char* Keys;
        uint32_t Status;
    } cases[] = {{"", KOP_SUCCESS}, {"wake_status=never", VREX_ADAPTER_DID_NOT_PROPERLY_DETECT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Open(c.Keys));
        int32_t stop = 0;
        EXPECT_EQ(VrexTestWakeUpFilters(Node, &stop, nullptr, nullptr), c.Status);
        EXPECT_EQ(Port().LoopbackMode, 0u);
        EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
        TearDown();
    }
}

// Given link settings without loopback and nothing plugged in, there is no link; the test still
// resets the link with loopback off.
TEST_F(BrakFiltersTest, WakeUp_NoLink_AdapterHasNoLink) {
    ASSERT_NO_FATAL_FAILURE(Open());
    KOP_LINK_SETTINGS settings = MacLoopback();
    settings.LoopbackMode = 0;
    VREX_TXRX_PARAMETERS record{};
    record.PacketSize = 1008;
    int32_t stop = 0;
    EXPECT_EQ(_VrexBrakTestWakeUpFilters(Node, &record, &settings, &stop, nullptr, nullptr), KOP_ADAPTER_HAS_NO_LINK);
    EXPECT_EQ(Port().LoopbackMode, 0u);
    EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
}

// ---- receive checks ----

// The receive check of the checksum tests on frames the port loops back: an intact IPv4 header is
// reported good, a corrupted one (sent as it is) not good; nothing received is reported as such.
TEST_F(BrakFiltersTest, Ipv4ChecksumCheck_LoopedFrames_GoodAndBadHeaders) {
    ASSERT_NO_FATAL_FAILURE(Open());
    KOP_LINK_SETTINGS settings = OneSpeedLoopback();
    ASSERT_EQ(_VrexStartAdapterForTest(Node, Parameters, &settings, 1), KOP_SUCCESS);
    KopReadAdapterMacAddress(Node->Handle, Node->MacAddress);
    Parameters->PacketFormat = 0xFFFFFFFFFF1F0001ULL;  // IPv4 frames
    std::vector<uint8_t> frame(VREX_FRAME_BUFFER_SIZE);
    const auto check = Node->Functions.VrexFuncReceiveAndCheckIpv4Checksum;
    ASSERT_NE(check, nullptr);
    constexpr uint32_t kIpv4ChecksumByte = 14 + 11;
    for (const bool corrupt : {false, true}) {
        SCOPED_TRACE(corrupt);
        const uint32_t length = _VrexBuildTestPacket(Node, Parameters, Node->MacAddress, 0, nullptr, frame.data());
        ASSERT_GT(length, kIpv4ChecksumByte);
        if (corrupt) ++frame[kIpv4ChecksumByte];
        uint32_t options = corrupt ? 0x11 : 1;
        ASSERT_EQ(_VrexSendOnePacket(Node, Parameters, KopGetCurrentTxQueue(Node->Handle), frame.data(), length,
                                     &options),
                  KOP_SUCCESS);
        uint8_t good = 2;
        int32_t stop = 0;
        EXPECT_EQ(check(Node, Parameters, &stop, &good), KOP_SUCCESS);
        EXPECT_EQ(good, corrupt ? 0u : 1u);
    }
    uint8_t good = 2;
    int32_t stop = 0;
    EXPECT_EQ(check(Node, Parameters, &stop, &good), VREX_EXPECTED_PACKET_NOT_RECEIVED);
    EXPECT_EQ(good, 2u);
    KopStopAdapter(Node->Handle);
    EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
}

// The library's transmit checksum test through the table: the port fills the IPv4, TCP and UDP
// checksums the descriptors ask for.
TEST_F(BrakFiltersTest, TxChecksum_GenericTestThroughTheTable_Passes) {
    ASSERT_NO_FATAL_FAILURE(Open());
    KOP_LINK_SETTINGS settings = OneSpeedLoopback();
    int32_t stop = 0;
    EXPECT_EQ(VrexTestTxChecksumOffload(Node, &settings, &stop), KOP_SUCCESS);
    EXPECT_EQ(Model().Filter.Dropped, 0u);
    EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
}

// The SCTP check of a descriptor's status word: done bits, an SCTP packet type, the CRC error bits
// against the pass (receive offload); with the transmit CRC offload on, the frame's big-endian CRC at
// byte 42 against the expected one instead.
TEST_F(BrakFiltersTest, SctpCheck_StatusWordAgainstPass) {
    ASSERT_NO_FATAL_FAILURE(Open());
    constexpr uint64_t kDone = 0x3, kSctp = 27ull << 30, kTcp = 26ull << 30, kCrcError = 1ull << 23;
    constexpr uint32_t kCrc = 0x12345678, kTxCrcOffload = 0x200000;
    const struct {
        uint64_t Word;
        uint8_t Pass;
        bool TxCrc;
        uint32_t Expected;
        uint32_t Status;
    } cases[] = {
        {kDone | kSctp, 0, false, 0, KOP_SUCCESS},
        {kDone | kSctp | kCrcError, 0, false, 0, VREX_PACKET_FAILED_VALIDATION},
        {kDone | kSctp | kCrcError, 1, false, 0, KOP_SUCCESS},
        {kDone | kSctp, 1, false, 0, VREX_PACKET_FAILED_VALIDATION},
        {kDone | kTcp, 0, false, 0, VREX_PACKET_FAILED_VALIDATION},
        {0x1 | kSctp, 0, false, 0, VREX_PACKET_FAILED_VALIDATION},
        {kDone | kSctp, 0, true, kCrc, KOP_SUCCESS},
        {kDone | kSctp, 1, true, kCrc, KOP_SUCCESS},  // the pass does not count
        {kDone | kSctp, 0, true, 0x78563412, VREX_PACKET_FAILED_VALIDATION},
        {kDone | kSctp | kCrcError, 0, true, kCrc, VREX_PACKET_FAILED_VALIDATION},
        {kDone | kTcp, 0, true, kCrc, VREX_PACKET_FAILED_VALIDATION},
    };
    uint8_t frame[64] = {};
    frame[42] = 0x12;
    frame[43] = 0x34;
    frame[44] = 0x56;
    frame[45] = 0x78;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.Word << (c.TxCrc ? " tx " : " rx ") << c.Expected);
        ASSERT_EQ(KopSetOffloadMode(Node->Handle, c.TxCrc ? kTxCrcOffload : 0), KOP_SUCCESS);
        EXPECT_EQ(_VrexBrakCheckSctpInRxDesc(Node, 0, c.Word, c.Expected, frame, c.Pass), c.Status);
    }
    EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
}

// The library's SCTP receive test through the table on the model: pass 0 with intact frames and
// pass 1 with corrupted CRCs both pass.
TEST_F(BrakFiltersTest, SctpRx_GenericTestThroughTheTable_BothPassesPass) {
    ASSERT_NO_FATAL_FAILURE(Open());
    KOP_LINK_SETTINGS settings = OneSpeedLoopback();
    int32_t stop = 0;
    EXPECT_EQ(VrexTestSctpRxCrcOffload(Node, &settings, &stop), KOP_SUCCESS);
    EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
}

// The library's SCTP transmit test through the table: the port fills the CRC of each frame, which
// the check finds at byte 42 equal to the one the library computed.
TEST_F(BrakFiltersTest, SctpTx_GenericTestThroughTheTable_Passes) {
    ASSERT_NO_FATAL_FAILURE(Open());
    KOP_LINK_SETTINGS settings = OneSpeedLoopback();
    int32_t stop = 0;
    EXPECT_EQ(VrexTestSctpTxCrcOffload(Node, &settings, &stop), KOP_SUCCESS);
    EXPECT_EQ(KopGetOffloadMode(Node->Handle), 0u);
    EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
}

// ---- multi-queue filters ----

// Enable adds ten to-queue filters (the port address with 0 .. 9 added to its third byte) and
// enables receive queues 0 .. 9; disable removes them and frees the receive resources.
TEST_F(BrakFiltersTest, Zonq_EnableThenDisable_FiltersAddedAndRemoved) {
    ASSERT_NO_FATAL_FAILURE(Open());
    uint32_t count = 0, second = 0, queues = 0;
    uint8_t flag = 0;
    ASSERT_EQ(VrexSetupZonqForTest(Node, &count, &second, &queues, &flag, 1), KOP_SUCCESS);
    const size_t before = Model().Filter.Elements.size() - 10;  // the firmware's own element first
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(second, 1u);
    EXPECT_EQ(queues, 10u);
    EXPECT_EQ(flag, 1u);
    ASSERT_EQ(Model().Filter.Elements.size(), before + 10);
    for (uint32_t q = 0; q < 10; ++q) {
        const emu::EmuBrakMacVlan& e = Model().Filter.Elements[before + q];
        EXPECT_EQ(e.Address[2], static_cast<uint8_t>(Node->MacAddress[2] + q));
        EXPECT_EQ(e.Queue, q);
        EXPECT_EQ(e.Flags, 0x9u);
        EXPECT_NE(Model().Peek(0x120000 + 4 * q) & 0x4, 0u) << q;
    }
    EXPECT_EQ(VrexSetupZonqForTest(Node, &count, nullptr, nullptr, nullptr, 0), KOP_SUCCESS);
    EXPECT_EQ(Model().Filter.Elements.size(), before);
    EXPECT_EQ(KopGetCurrentRxQueue(Node->Handle), 0u);
    EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
}

// Disable builds its remove list for the caller's count, bounded by the ten filters enable adds: a
// count far above it removes the ten and reads nothing beyond the list; a count of 0 sends no
// elements (the shared code refuses the empty list) and still frees the receive resources.
TEST_F(BrakFiltersTest, Zonq_DisableCount_BoundedByTheTenFilters) {
    const struct {
        uint32_t Count;
        uint32_t Status;
        size_t Left;
    } cases[] = {{1000, KOP_SUCCESS, 0}, {0, VREX_HW_CONFIGURATION_FAILURE, 10}, {3, KOP_SUCCESS, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Count);
        ASSERT_NO_FATAL_FAILURE(Open());
        uint32_t count = 0, second = 0, queues = 0;
        uint8_t flag = 0;
        ASSERT_EQ(VrexSetupZonqForTest(Node, &count, &second, &queues, &flag, 1), KOP_SUCCESS);
        const size_t before = Model().Filter.Elements.size() - 10;
        count = c.Count;
        EXPECT_EQ(VrexSetupZonqForTest(Node, &count, nullptr, nullptr, nullptr, 0), c.Status);
        EXPECT_EQ(Model().Filter.Elements.size(), before + c.Left);
        EXPECT_EQ(KopGetCurrentRxQueue(Node->Handle), 0u);
        EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
        TearDown();
    }
}

TEST_F(BrakFiltersTest, Zonq_FilterCommandFails_HwConfigurationFailure) {
    ASSERT_NO_FATAL_FAILURE(Open("fault_0x0250=12"));
    uint32_t count = 0, second = 0, queues = 0;
    uint8_t flag = 0;
    EXPECT_EQ(VrexSetupZonqForTest(Node, &count, &second, &queues, &flag, 1), VREX_HW_CONFIGURATION_FAILURE);
    EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
}

// ---- tunnel filters ----

// Configure adds the one cloud filter (any inner address ff:..:ff to queue 1); clean-up removes it,
// and a second clean-up, with nothing to remove, reports the failure.
TEST_F(BrakFiltersTest, Tunnel_ConfigureThenCleanUp_CloudFilterAddedAndRemoved) {
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_EQ(VrexConfigureFiltersForTunneledPackets(Node, 1, Parameters), KOP_SUCCESS);
    ASSERT_EQ(Model().Filter.CloudFilters.size(), 1u);
    const emu::EmuBrakCloudFilter& f = Model().Filter.CloudFilters[0];
    EXPECT_EQ(f.Queue, 1u);
    EXPECT_EQ(f.Flags, 0x8Au);
    EXPECT_EQ(f.Tenant, 0u);
    EXPECT_EQ(f.InnerAddress, (std::array<uint8_t, 6>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(VrexCleeanUpFiltersForTunneledPackets(Node, 1, Parameters), KOP_SUCCESS);
    EXPECT_TRUE(Model().Filter.CloudFilters.empty());
    EXPECT_EQ(VrexCleeanUpFiltersForTunneledPackets(Node, 1, Parameters), VREX_HW_CONFIGURATION_FAILURE);
    EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
}

TEST_F(BrakFiltersTest, Tunnel_CloudFilterCommandFails_HwConfigurationFailure) {
    ASSERT_NO_FATAL_FAILURE(Open("fault_0x025C=12"));
    EXPECT_EQ(VrexConfigureFiltersForTunneledPackets(Node, 1, Parameters), VREX_HW_CONFIGURATION_FAILURE);
    EXPECT_TRUE(Model().Filter.CloudFilters.empty());
    EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
}

// The library's NVGRE and VXLAN filtering tests through the table (each on a fresh open):
// tunnelled frames land on queue 1 by the cloud filter, plain ones on queue 0; the filter is gone
// afterwards.
TEST_F(BrakFiltersTest, Tunnel_GenericFilteringTestsThroughTheTable_Pass) {
    for (const bool vxlan : {false, true}) {
        SCOPED_TRACE(vxlan);
        ASSERT_NO_FATAL_FAILURE(Open());
        KOP_LINK_SETTINGS settings = OneSpeedLoopback();
        int32_t stop = 0;
        EXPECT_EQ(vxlan ? VrexTestVxlanFiltering(Node, &settings, &stop) : VrexTestNvgreFiltering(Node, &settings, &stop),
                  KOP_SUCCESS);
        EXPECT_GT(Model().Filter.Steered, 0u);
        EXPECT_TRUE(Model().Filter.CloudFilters.empty());
        EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
        TearDown();
    }
}

// ---- mailbox ----

// The family's VF mailbox carries no messages, so the test fails; the VF it opened is released (the
// fixture's tear-down finds no DMA block left).
TEST_F(BrakFiltersTest, Iov_MailboxCarriesNothing_IovTestFailedAndVfReleased) {
    ASSERT_NO_FATAL_FAILURE(Open());
    int32_t stop = 0;
    EXPECT_EQ(VrexTestIov(Node, &stop), VREX_IOV_TEST_FAILED);
    EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
}

}  // namespace

}  // namespace brakfilters_test

