// The 10G loopback tests through the diagnostics library's open of the emulated 10G adapter: the
// loopback run in MAC, PHY and transceiver loopback with its retry budget, a loopback state the port
// never reaches, the preconfigured test and the external loopback test through a loopback plug.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_d_loop.h"
#include "devices/dravo/dravodata.h"
#include "devices/dravo/dravolink.h"
#include "devices/dravo/dravomodel.h"
#include "emuwire.h"
#include "kop.h"
#include "support/dravomodule.h"
#include "support/loglines.h"
#include "support/vrexfamilynode.h"
#include "vrex.h"
#include "vrexops.h"

namespace dravodiagloop_test {

namespace {

constexpr uint16_t kOlvanSfp = 0x3014, kOlvanCopper = 0x3016, kNeritSfp = 0x3027;
constexpr uint16_t kTovikCopper = 0x3040, kSarvoCopper = 0x3060;
// The embedded designs: x KR, KX4, 10GBASE-T and 1G copper; a KR, SGMII and 1G copper.
constexpr uint16_t kXKr = 0x3070, kXKx4 = 0x3072, kX10GT = 0x3075, kX1GT = 0x3076;
constexpr uint16_t kAKr = 0x3080, kASgmii = 0x3084, kA1GT = 0x3089, kA1GTL = 0x308A;

struct DravoLoopLine : DravoModuleTest {
    using DravoModuleTest::FunctionLine;
    using DravoModuleTest::ModuleOpen;
};

class DravoDiagLoopTest : public VrexFamilyNodeTest {
protected:
    void Open(uint16_t device, const std::string& keys) {
        TearDown();
        DravoLoopLine::ModuleOpen open;
        open.Device = device;
        OpenNode(DravoLoopLine::FunctionLine(open), keys, KOP_INIT_TXRX);
    }
    emu::EmuDravoModel& Model() { return ModelAt<emu::EmuDravoModel>(); }
    emu::EmuDravoDataState& Data() { return *Model().Data; }
    KOP_LINK_SETTINGS Settings() {
        KOP_LINK_SETTINGS s{};
        s.Size = sizeof(s);
        EXPECT_EQ(KopGetLinkSettings(Node->Handle, &s), KOP_SUCCESS);
        return s;
    }
    uint32_t LoopbackState() {
        KOP_LINK_STATE state{};
        state.Size = sizeof(state);
        EXPECT_EQ(KopGetLinkState(Node->Handle, &state), KOP_SUCCESS);
        return state.LoopbackMode;
    }
    // The port is out of loopback, on the wire too, with the speeds it had.
    void ExpectLeftAsFound(const KOP_LINK_SETTINGS& before) {
        EXPECT_EQ(LoopbackState(), 0u);
        EXPECT_EQ(Data().Port->LoopbackMode, 0u);
        const KOP_LINK_SETTINGS after = Settings();
        EXPECT_EQ(after.AutoNegEnabled, before.AutoNegEnabled);
        EXPECT_EQ(after.AutoNegAdvertisedSpeedDuplex, before.AutoNegAdvertisedSpeedDuplex);
        EXPECT_EQ(after.ForcedSpeedDuplex, before.ForcedSpeedDuplex);
    }
};

// `count` diagnostic frames of 128 bytes, verified; the retry budget from `limit`.
VREX_TXRX_PARAMETERS Frames(uint64_t count, uint64_t limit = 0) {
    VREX_TXRX_PARAMETERS* defaults = VrexAllocateTxRxParameters(0);
    VREX_TXRX_PARAMETERS p = *defaults;
    KOP_FREE(defaults);
    p.PacketCountLimit = limit;
    p.PacketsToSend = count;
    p.PacketFormat = 0xFFFFFFFFFF020000ull;
    p.PacketSize = 128;
    p.TxPacketPacingDisabled = 1;
    p.ClearStatsCounts = 1;
    p.VerifyReceiveData = 1;
    return p;
}

using LoopEntry = uint32_t (*)(VREX_ADAPTER_NODE*, VREX_TXRX_PARAMETERS*, KOP_LINK_SETTINGS*, uint16_t, uint8_t*,
                               int32_t*);

}  // namespace

// ---- the loopback run ----

// Each mode loops the frames back on a port that has it and leaves the port out of loopback: the MAC's
// own bit, the PHYs' loopback registers (MDIO), the analog cores and the sideband's transceiver bits.
TEST_F(DravoDiagLoopTest, Loopback_ModesPassAndLeaveThePortAsFound) {
    const struct {
        const char* Name;
        uint16_t Device;
        const char* Keys;
        LoopEntry Run;
    } cases[] = {
        {"MAC", kTovikCopper, "", _VrexDravoTestMacLoopback},
        {"MAC, olvan", kOlvanSfp, "", _VrexDravoTestMacLoopback},
        {"PHY, Tovik", kTovikCopper, "", _VrexDravoTestPhyLoopback},
        {"PHY, Sarvo system loopback", kSarvoCopper, "", _VrexDravoTestPhyLoopback},
        {"PHY, x 10GBASE-T", kX10GT, "", _VrexDravoTestPhyLoopback},
        {"PHY, x 1G copper", kX1GT, "", _VrexDravoTestPhyLoopback},
        {"PHY, a 1G copper", kA1GT, "phy=c22", _VrexDravoTestPhyLoopback},
        // The a 1G copper pair as it comes: its PHY answers on MDIO.
        {"PHY, a 1G copper, its own PHY", kA1GT, "", _VrexDravoTestPhyLoopback},
        {"PHY, a 1G copper L, its own PHY", kA1GTL, "", _VrexDravoTestPhyLoopback},
        {"transceiver, olvan", kOlvanSfp, "", _VrexDravoTestTransceiverLoopback},
        {"transceiver, nerit", kNeritSfp, "", _VrexDravoTestTransceiverLoopback},
        {"transceiver, x KR", kXKr, "", _VrexDravoTestTransceiverLoopback},
        {"transceiver, x KX4", kXKx4, "", _VrexDravoTestTransceiverLoopback},
        {"transceiver, a KR", kAKr, "", _VrexDravoTestTransceiverLoopback},
        {"transceiver, a SGMII", kASgmii, "", _VrexDravoTestTransceiverLoopback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Open(c.Device, c.Keys);
        const KOP_LINK_SETTINGS before = Settings();
        VREX_TXRX_PARAMETERS p = Frames(10);
        int32_t stop = 0;
        EXPECT_EQ(c.Run(Node, &p, nullptr, 0, nullptr, &stop), KOP_SUCCESS);
        EXPECT_EQ(Node->Statistics.PacketsReceived, 10u);
        EXPECT_EQ(Node->Statistics.CompareFailures, 0u);
        EXPECT_EQ(Data().FramesReceived, 10u);
        ExpectLeftAsFound(before);
    }
}

// A port whose MAC loopback never latches fails before any frame is sent, and is left out of loopback.
TEST_F(DravoDiagLoopTest, Loopback_StateNotReachedFailsAtOnce) {
    Open(kTovikCopper, "loopback_unreached=stuck");
    const KOP_LINK_SETTINGS before = Settings();
    VREX_TXRX_PARAMETERS p = Frames(40);
    int32_t stop = 0;
    EXPECT_EQ(_VrexDravoTestMacLoopback(Node, &p, nullptr, 0, nullptr, &stop), VREX_ERROR_SETTING_UP_LOOPBACK_MODE);
    EXPECT_EQ(Data().FramesSent, 0u);
    ExpectLeftAsFound(before);
}

// Every run that got a frame through before losing one is retried: 20 times for a packet count limit of
// 100,000, 3 times below 20,000; the run after the last lost frame completes the test.
TEST_F(DravoDiagLoopTest, Loopback_RetriesWithinTheBudget) {
    const struct {
        uint64_t Limit;
        uint32_t Lost;
        uint32_t Status;
    } cases[] = {
        {100000, 19, KOP_SUCCESS},
        {100000, 20, VREX_EXPECTED_PACKET_NOT_RECEIVED},
        {10000, 2, KOP_SUCCESS},
        {10000, 3, VREX_EXPECTED_PACKET_NOT_RECEIVED},
        {19999, 3, VREX_EXPECTED_PACKET_NOT_RECEIVED},
        {20000, 3, KOP_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Limit) + " limit, " + std::to_string(c.Lost) + " lost");
        // Every second frame is lost until the knob is spent: each run sends two frames, loses one.
        Open(kTovikCopper, "frames_lost=lost:" + std::to_string(c.Lost) + " frames_lost_every=2");
        const KOP_LINK_SETTINGS before = Settings();
        VREX_TXRX_PARAMETERS p = Frames(50, c.Limit);
        int32_t stop = 0;
        EXPECT_EQ(_VrexDravoTestMacLoopback(Node, &p, nullptr, 0, nullptr, &stop), c.Status);
        if (c.Status == KOP_SUCCESS) {
            EXPECT_EQ(Data().RxLost, c.Lost);
        }
        ExpectLeftAsFound(before);
    }
}

// With StopOnHwStatError, a lost frame is retried while the CRC errors counted do not exceed the
// threshold: one bad frame against a threshold of 1 is retried, against 0 it ends the test.
TEST_F(DravoDiagLoopTest, Loopback_HwErrorsAboveTheThresholdEndTheRetries) {
    const struct {
        uint64_t Threshold;
        uint32_t Status;
    } cases[] = {{1, KOP_SUCCESS}, {0, VREX_EXPECTED_PACKET_NOT_RECEIVED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Threshold);
        // The second frame is dropped for its bad CRC.
        Open(kTovikCopper, "frames_lost=crc:1@1");
        VREX_TXRX_PARAMETERS p = Frames(10);
        p.StopOnHwStatError = 1;
        p.HwStatErrorThreshold = c.Threshold;
        int32_t stop = 0;
        EXPECT_EQ(_VrexDravoTestMacLoopback(Node, &p, nullptr, 0, nullptr, &stop), c.Status);
        EXPECT_EQ(KopGetHwStatFailures(Node->Handle), 1u);
        EXPECT_EQ(LoopbackState(), 0u);
    }
}

// The copper PHYs with a PMA low-power bit are woken before their loopback is set up.
TEST_F(DravoDiagLoopTest, Loopback_PhyInLowPowerIsWoken) {
    const struct {
        const char* Name;
        uint16_t Device;
    } cases[] = {{"copper", kTovikCopper}, {"tn", kOlvanCopper}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Open(c.Device, "phy_low_power=1");
        VREX_TXRX_PARAMETERS p = Frames(10);
        int32_t stop = 0;
        EXPECT_EQ(_VrexDravoTestPhyLoopback(Node, &p, nullptr, 0, nullptr, &stop), KOP_SUCCESS);
        EXPECT_EQ(Data().FramesReceived, 10u);
        uint16_t control = 0xFFFF;
        ASSERT_EQ(KopReadPhyRegister16Ex(Node->Handle, 1, 0, &control), KOP_SUCCESS);
        EXPECT_EQ(control & 0x800, 0);
    }
}

// A run that lost the first frame it sent is not retried, whatever the budget.
TEST_F(DravoDiagLoopTest, Loopback_LossAfterOneFrameIsNotRetried) {
    Open(kTovikCopper, "frames_lost=lost");
    VREX_TXRX_PARAMETERS p = Frames(50, 100000);
    int32_t stop = 0;
    EXPECT_EQ(_VrexDravoTestMacLoopback(Node, &p, nullptr, 0, nullptr, &stop), VREX_EXPECTED_PACKET_NOT_RECEIVED);
    EXPECT_EQ(Data().FramesSent, 1u);
}

// Received descriptors that claim more than a receive buffer holds: what is taken stays within the
// 16 KB buffers (the sanitizer sees any byte beyond), and the frames sent still compare.
TEST_F(DravoDiagLoopTest, Loopback_DescriptorLengthBeyondTheBufferStaysInIt) {
    Open(kTovikCopper, "rx_length=long");
    VREX_TXRX_PARAMETERS p = Frames(10);
    int32_t stop = 0;
    EXPECT_EQ(_VrexDravoTestMacLoopback(Node, &p, nullptr, 0, nullptr, &stop), KOP_SUCCESS);
    EXPECT_EQ(Node->Statistics.PacketsReceived, 10u);
}

// A run asked for no frames has tested nothing; null records are refused.
TEST_F(DravoDiagLoopTest, Loopback_NothingSentOrNoRecordFails) {
    Open(kTovikCopper, "");
    VREX_TXRX_PARAMETERS p = Frames(0);
    int32_t stop = 0;
    EXPECT_EQ(_VrexDravoTestMacLoopback(Node, &p, nullptr, 0, nullptr, &stop), VREX_LB_NO_PACKETS_WERE_TRANSFERRED);
    EXPECT_EQ(Data().FramesSent, 0u);
    EXPECT_EQ(_VrexDravoLoopback(Node, nullptr, nullptr, 0, nullptr, &stop), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_VrexDravoLoopback(nullptr, &p, nullptr, 0, nullptr, &stop), KOP_INVALID_PARAMETER);
    EXPECT_EQ(LoopbackState(), 0u);
}

// ---- the preconfigured test ----

// The built-in run in MAC loopback passes on a good port and fails on one that never loops; either way
// the link is reset out of loopback with the settings it had.
TEST_F(DravoDiagLoopTest, Preconfigured_MacLoopbackPassesOrFails) {
    const struct {
        const char* Keys;
        uint32_t Status;
    } cases[] = {{"", KOP_SUCCESS}, {"loopback_unreached=stuck", VREX_ERROR_SETTING_UP_LOOPBACK_MODE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        Open(kTovikCopper, c.Keys);
        const KOP_LINK_SETTINGS before = Settings();
        int32_t stop = 0;
        EXPECT_EQ(Node->Functions.VrexFuncPreconfiguredLoopbackTest(Node, 0, &stop), c.Status);
        if (c.Status == KOP_SUCCESS) {
            EXPECT_GE(Node->Statistics.ComparePasses, 50000u);
        }
        ExpectLeftAsFound(before);
    }
}

// The PHY flag picks the loopback by the port's media: transceiver loopback on a port that is not
// copper, PHY loopback on copper, MAC loopback without it.
TEST_F(DravoDiagLoopTest, Preconfigured_PhyFlagPicksTheLoopbackByMedia) {
    const struct {
        uint16_t Device;
        uint8_t Phy;
        const char* Line;
        uint32_t Status;
    } cases[] = {
        {kOlvanSfp, 1, "Running Transceiver loopback", VREX_EXPECTED_PACKET_NOT_RECEIVED},
        {kTovikCopper, 1, "Running PHY loopback", VREX_EXPECTED_PACKET_NOT_RECEIVED},
        {kOlvanSfp, 0, "Running MAC loopback", VREX_EXPECTED_PACKET_NOT_RECEIVED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Line);
        // The first frame is lost: each run ends at once.
        Open(c.Device, "frames_lost=lost");
        DebugLogCapture capture;
        capture.Start(Host->host(), KOP_DEBUG_DIAGNOSTIC);
        int32_t stop = 0;
        EXPECT_EQ(_VrexDravoPreconfiguredLoopbackTest(Node, c.Phy, &stop), c.Status);
        const std::vector<std::string> lines = capture.Lines(Host->host());
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.Line), lines.end());
        EXPECT_EQ(LoopbackState(), 0u);
    }
}

// ---- external loopback ----

struct ExternalCase {
    const char* Name;
    uint16_t Device;
    const char* Keys;
    VREX_DRAVO_EXT_LOOPBACK_COUNTS Counts;
    uint32_t Status;
    uint64_t Frames;   // frames the port sent
    const char* Text;  // the result line
    std::vector<uint32_t> Speeds;  // the speed the link came up at in each pass
};

const ExternalCase kExternalCases[] = {
    // Tovik copper: 100 Mb/s, 1 Gb/s and 10 Gb/s; the 10 Mb/s count has no pass. The plug's port runs
    // the speeds the adapter has (port_speeds).
    {"plug, every speed", kTovikCopper, "wire=loopback port_speeds=0xA8", {5, 6, 7, {}, 8}, KOP_SUCCESS, 21, "",
     {0x8, 0x20, 0x80}},
    {"plug, 10 Gb/s only", kTovikCopper, "wire=loopback", {0, 0, 0, {}, 4}, KOP_SUCCESS, 4, "", {0x80}},
    // a 1G copper: 10 Mb/s, 100 Mb/s and 1 Gb/s.
    {"plug, 10 Mb/s to 1 Gb/s", kA1GT, "wire=loopback port_speeds=0x2A phy=c22", {3, 4, 5, {}, 6}, KOP_SUCCESS,
     12, "", {0x2, 0x8, 0x20}},
    // The 10GBASE-T PHYs report the plug's link in their negotiation status: 1 Gb/s and 10 Gb/s.
    {"plug, olvan copper", kOlvanCopper, "wire=loopback", {3, 4, 5, {}, 6}, KOP_SUCCESS, 11, "", {0x20, 0x80}},
    {"plug, x 10GBASE-T", kX10GT, "wire=loopback", {3, 4, 5, {}, 6}, KOP_SUCCESS, 11, "", {0x20, 0x80}},
    {"no plug", kTovikCopper, "wire=none", {0, 5, 0, {}, 0}, KOP_ADAPTER_HAS_NO_LINK, 0,
     "External Loopback Test failed loopback at 100Mbps.\n"},
    {"every frame lost", kTovikCopper, "wire=loopback frames_lost=lost", {0, 0, 5, {}, 5},
     VREX_EXPECTED_PACKET_NOT_RECEIVED, 5, "External Loopback Test failed loopback at 1000Mbps.\n", {0x20}},
    // The PHY ignores the advertisement: the plug links at 10 Gb/s, so the 100 Mb/s pass sends nothing.
    {"link at another speed", kTovikCopper, "wire=loopback port_speeds=0xA8 phy_advert_fault=ignored",
     {0, 5, 0, {}, 5}, KOP_ADAPTER_HAS_NO_LINK, 0, "External Loopback Test failed loopback at 100Mbps.\n", {0x80}},
    // The first negotiations ignore the pass's speed: the attempts without link are retried.
    {"link at the pass's speed on a later attempt", kTovikCopper,
     "wire=loopback port_speeds=0xA8 phy_advert_fault=ignored:4", {0, 5, 0, {}, 0}, KOP_SUCCESS, 5, "", {0x80, 0x8}},
    // A plug the port cannot run at 100 Mb/s: no link.
    {"port without 100 Mb/s", kTovikCopper, "wire=loopback", {0, 5, 0, {}, 5}, KOP_ADAPTER_HAS_NO_LINK, 0,
     "External Loopback Test failed loopback at 100Mbps.\n", {}},
    // Counts only at a speed the adapter lacks: nothing would be tested, which is no pass.
    {"10 Mb/s only", kTovikCopper, "wire=loopback", {5, 0, 0, {}, 0}, 1, 0, ""},
    {"no count", kTovikCopper, "wire=loopback", {0, 0, 0, {9, 9}, 0}, 1, 0, ""},
};

namespace {

// The speed the port's link came up at in each pass (a pass is the speed code it set the link to).
struct PassSpeeds {
    VREX_ADAPTER_NODE* Node;
    emu::EmuDravoModel* Model;
    uint32_t Pass = 0;
    std::vector<uint32_t> Speeds;
};

void RecordPassSpeed(void* context) {
    auto* p = static_cast<PassSpeeds*>(context);
    KOP_LINK_SETTINGS settings{};
    KopGetLinkSettings(p->Node->Handle, &settings);
    const uint32_t speed = emu::DravoLinkWireSpeed(*p->Model);
    if (settings.LoopbackMode != 4 || speed == 0) return;
    if (settings.ForcedSpeedDuplex != p->Pass || p->Speeds.back() != speed) p->Speeds.push_back(speed);
    p->Pass = settings.ForcedSpeedDuplex;
}

}  // namespace

TEST_F(DravoDiagLoopTest, External_PerSpeedThroughThePlug) {
    for (const auto& c : kExternalCases) {
        SCOPED_TRACE(c.Name);
        Open(c.Device, c.Keys);
        const KOP_LINK_SETTINGS before = Settings();
        VREX_DRAVO_EXT_LOOPBACK_COUNTS counts = c.Counts;
        char text[VREX_DRAVO_EXT_LOOPBACK_TEXT_SIZE] = "old";
        int32_t stop = 0;
        PassSpeeds speeds{Node, &Model()};
        Node->Callback = RecordPassSpeed;
        Node->CallbackContext = &speeds;
        Node->CallbackInterval = 1;
        EXPECT_EQ(VrexExternalLoopbackTest(Node, &counts, reinterpret_cast<uintptr_t>(text), &stop), c.Status);
        Node->Callback = nullptr;
        if (c.Status != 1) {
            EXPECT_STREQ(text, c.Text);
        }
        EXPECT_EQ(Data().FramesSent, c.Frames);
        EXPECT_EQ(speeds.Speeds, c.Speeds);
        ExpectLeftAsFound(before);
    }
    EXPECT_EQ(_VrexDravoExternalLoopbackTest(Node, nullptr, 0, nullptr), KOP_INVALID_PARAMETER);
}

namespace {

// The user presses stop once the port has been set to 1 Gb/s.
struct StopAtGigabit {
    VREX_ADAPTER_NODE* Node;
    int32_t* Stop;
};

void PressStopAtGigabit(void* context) {
    auto* s = static_cast<StopAtGigabit*>(context);
    KOP_LINK_SETTINGS settings{};
    KopGetLinkSettings(s->Node->Handle, &settings);
    if (settings.LoopbackMode == 4 && settings.ForcedSpeedDuplex == 0x20) *s->Stop = 1;
}

}  // namespace

TEST_F(DravoDiagLoopTest, External_UserStopDuringGigabitPassNamesIt) {
    Open(kTovikCopper, "wire=loopback port_speeds=0xA8");
    const KOP_LINK_SETTINGS before = Settings();
    int32_t stop = 0;
    StopAtGigabit context{Node, &stop};
    Node->Callback = PressStopAtGigabit;
    Node->CallbackContext = &context;
    Node->CallbackInterval = 1;
    VREX_DRAVO_EXT_LOOPBACK_COUNTS counts{0, 5, 5, {}, 5};
    char text[VREX_DRAVO_EXT_LOOPBACK_TEXT_SIZE] = "";
    EXPECT_EQ(_VrexDravoExternalLoopbackTest(Node, &counts, reinterpret_cast<uintptr_t>(text), &stop),
              VREX_OPERATOR_TERMINATION);
    EXPECT_STREQ(text, "External Loopback Test cancelled by user during 1000Mbps test.\n");
    // The 100 Mb/s pass ran whole; the 10 Gb/s pass never started.
    EXPECT_LT(Data().FramesSent, 10u);
    EXPECT_GE(Data().FramesSent, 5u);
    Node->Callback = nullptr;
    ExpectLeftAsFound(before);
}

}  // namespace dravodiagloop_test
