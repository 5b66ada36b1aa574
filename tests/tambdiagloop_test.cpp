// The gigabit loopback tests through the diagnostics library's open of the emulated gigabit
// adapter: the loopback engine in MAC and PHY loopback with its budget of missed frames, the
// preconfigured test and the external loopback test through a loopback plug.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../adapters/module0/tamb_d_loop.h"
#include "kop.h"
#include "support/loglines.h"
#include "support/tambadapter.h"
#include "support/tambdiagnode.h"
#include "support/testhost.h"
#include "vrex.h"
#include "vrexops.h"

namespace tambdiagloop_test {

constexpr uint16_t kTula = 0x0A04;     // MAC id 7, copper
constexpr uint16_t kSpecial = 0x0A52;  // MAC id 6, the special set-up: 500 preconfigured frames
constexpr uint16_t kPondo = 0x0A22;    // MAC id 67, copper

class TambDiagLoopTest : public TambDiagNodeTest {
protected:
    // Opens the gigabit function at 0:3:0.0 for transmit and receive, keys added to its line.
    void OpenNode(uint16_t device, const std::string& keys) {
        Open(device, keys, true, KOP_INIT_TXRX);
    }

    KOP_LINK_SETTINGS Settings() {
        KOP_LINK_SETTINGS s{};
        s.Size = sizeof(s);
        EXPECT_EQ(KopGetLinkSettings(Node->Handle, &s), KOP_SUCCESS);
        return s;
    }
    uint32_t LoopbackState() {
        KOP_LINK_STATE state{};
        state.Size = sizeof(state);
        KopGetLinkState(Node->Handle, &state);
        return state.LoopbackMode;
    }
};

// The library's default parameters with `count` diagnostic frames of 128 bytes, verified.
// The speeds the port is set to are those it had (its loopback request reads "none" either way).
void ExpectSameSpeeds(const KOP_LINK_SETTINGS& before, const KOP_LINK_SETTINGS& after) {
    EXPECT_EQ(after.AutoNegEnabled, before.AutoNegEnabled);
    EXPECT_EQ(after.AutoNegAdvertisedSpeedDuplex, before.AutoNegAdvertisedSpeedDuplex);
    EXPECT_EQ(after.ForcedSpeedDuplex, before.ForcedSpeedDuplex);
}

VREX_TXRX_PARAMETERS Frames(uint64_t count) {
    VREX_TXRX_PARAMETERS* defaults = VrexAllocateTxRxParameters(0);
    VREX_TXRX_PARAMETERS p = *defaults;
    KOP_FREE(defaults);
    p.PacketsToSend = count;
    p.PacketFormat = 0xFFFFFFFFFF020000ull;
    p.PacketSize = 128;
    p.TxPacketPacingDisabled = 1;
    p.DiagTestMaxMissingPackets = 10;
    p.ClearStatsCounts = 1;
    p.VerifyReceiveData = 1;
    return p;
}

// Each mode passes on a good port and leaves it out of loopback with its link settings. The
// multi-queue parts send the frames on their transmit queues in turn (the zaltu's reach queue 4 and
// up, at 0xE000); fibre and SerDes ports loop in the transceiver, the fibre tula in its PHY.
TEST_F(TambDiagLoopTest, Loopback_ModesPassAndLeaveThePortAsFound) {
    using Entry = uint32_t (*)(VREX_ADAPTER_NODE*, KOP_LINK_SETTINGS*, uint16_t, uint8_t*, int32_t*,
                               VREX_TXRX_PARAMETERS);
    const struct {
        const char* Name;
        Entry Run;
        uint16_t Device = kTula;
        const char* Keys = "";
        bool CtrlExtAsFound = false;
        uint32_t CtrlExtFoundSet = 0;  // CTRL_EXT bits the open leaves set
    } cases[] = {
        {"MAC", VrexTestMacLoopback},
        {"PHY", VrexTestPhyLoopback},
        {"MAC, yelk", VrexTestMacLoopback, 0x0A24},
        {"MAC, tebb", VrexTestMacLoopback, 0x0A25},
        {"MAC, frusk", VrexTestMacLoopback, 0x0A26},
        {"transceiver, fibre tula", VrexTestTcvrLoopback, 0x0A44},
        {"transceiver, SerDes zaltu", VrexTestTcvrLoopback, 0x0A20,
         "media=serdes link_mode=serdes sfp_compliance=0x02"},
        // Queue 1 enabled by its arbitration register; CTRL_EXT as found (the module takes every
        // tovremlan port but the SerDes device for copper).
        {"MAC, fibre tovrem", VrexTestMacLoopback, 0x0A12, "media=fibre", true},
        // The tovremlan SerDes port, CTRL_EXT bits 22 and 23 set at power-on: MAC loopback clears
        // them, the end writes back the CTRL_EXT the open kept.
        {"MAC, SerDes tovrem", VrexTestMacLoopback, 0x0A6C, "ctrl_ext=0x00C00000", true, 0x00C00000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        OpenNode(c.Device, c.Keys);
        const KOP_LINK_SETTINGS before = Settings();
        uint32_t ctrl_ext = 0;
        KopReadMacRegister32(Node->Handle, 0x18, &ctrl_ext);
        int32_t stop = 0;
        EXPECT_EQ(c.Run(Node, nullptr, 0, nullptr, &stop, Frames(200)), KOP_SUCCESS);
        EXPECT_EQ(Node->Statistics.PacketsReceived, 200u);
        EXPECT_EQ(LoopbackState(), 0u);
        ExpectSameSpeeds(before, Settings());
        if (c.CtrlExtAsFound) {
            uint32_t value = 0;
            KopReadMacRegister32(Node->Handle, 0x18, &value);
            EXPECT_EQ(value, ctrl_ext) << std::hex << ctrl_ext;
            EXPECT_EQ(ctrl_ext & c.CtrlExtFoundSet, c.CtrlExtFoundSet);
        }
    }
}

// The first revision of MAC ids 70 and 71 loops one queue of fixed frames of 1,024 bytes whatever
// the caller asks; earlier MAC ids send the caller's 128-byte frames (4 bytes of CRC on the wire).
TEST_F(TambDiagLoopTest, Loopback_FirstRevisionOfLaterPartsSendsFixedFrames) {
    constexpr uint32_t kOctetsSent = 41;  // the adapter's statistics, filled at the end of the run
    const struct {
        const char* Name;
        uint16_t Device;
        uint64_t FrameBytes;
    } cases[] = {
        {"yelk", 0x0A24, 1024 + 4},
        {"tebb", 0x0A25, 1024 + 4},
        {"tula", kTula, 128 + 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string line = TambFunctionOf(c.Device);
        line.replace(line.find("revision=1"), 10, "revision=0");
        ASSERT_NO_FATAL_FAILURE(OpenLines(line + "\n", true, KOP_INIT_TXRX));
        int32_t stop = 0;
        EXPECT_EQ(VrexTestMacLoopback(Node, nullptr, 0, nullptr, &stop, Frames(20)), KOP_SUCCESS);
        EXPECT_EQ(Node->Statistics.PacketsReceived, 20u);
        ASSERT_NE(Node->HwStatistics, nullptr);
        EXPECT_EQ(static_cast<const uint64_t*>(Node->HwStatistics)[kOctetsSent], 20 * c.FrameBytes);
    }
}

// A run restarts after each missed frame from what came back: below 20,000 frames a run survives two
// misses and fails at the third, from 20,000 on it has one attempt per 5,000 frames.
TEST_F(TambDiagLoopTest, Loopback_MissedFramesWithinTheBudget) {
    const struct {
        uint64_t Frames;
        uint32_t Lost;
        uint32_t Status;
    } cases[] = {
        {19999, 2, KOP_SUCCESS},
        {19999, 3, VREX_EXPECTED_PACKET_NOT_RECEIVED},
        {20000, 3, KOP_SUCCESS},
        {20000, 4, VREX_EXPECTED_PACKET_NOT_RECEIVED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Frames) + " frames, " + std::to_string(c.Lost) + " lost");
        OpenNode(kTula, "wire_drop=lost:" + std::to_string(c.Lost));
        int32_t stop = 0;
        EXPECT_EQ(VrexTestPhyLoopback(Node, nullptr, 0, nullptr, &stop, Frames(c.Frames)), c.Status);
        EXPECT_EQ(LoopbackState(), 0u);
    }
}

// With the stop on hardware errors, CRC errors above the threshold end the run at its first miss;
// at the threshold the run restarts (10,000 frames: two attempts) and passes.
TEST_F(TambDiagLoopTest, Loopback_HardwareErrorsAboveTheThresholdStop) {
    const struct {
        const char* Keys;
        uint64_t Threshold;
        uint32_t Status;
    } cases[] = {
        {"wire_corrupt=crc:1", 1, KOP_SUCCESS},
        {"wire_corrupt=crc:1", 0, VREX_EXPECTED_PACKET_NOT_RECEIVED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Keys) + ", threshold " + std::to_string(c.Threshold));
        OpenNode(kTula, c.Keys);
        VREX_TXRX_PARAMETERS p = Frames(10000);
        p.StopOnHwStatError = 1;
        p.HwStatErrorThreshold = c.Threshold;
        int32_t stop = 0;
        EXPECT_EQ(VrexTestPhyLoopback(Node, nullptr, 0, nullptr, &stop, p), c.Status);
    }
}

// A loopback the port cannot enter fails at once: with the MAC's loopback bit stuck on, the asked
// PHY loopback reads back as MAC loopback, and no frame is sent.
TEST_F(TambDiagLoopTest, Loopback_StateNotReachedFailsAtOnce) {
    OpenNode(kTula, "reg_stuck_0x100=high reg_stuck_bits_0x100=0x40");
    int32_t stop = 0;
    EXPECT_EQ(VrexTestPhyLoopback(Node, nullptr, 0, nullptr, &stop, Frames(50)), VREX_ERROR_SETTING_UP_LOOPBACK_MODE);
    EXPECT_EQ(Node->Statistics.PacketsSent, 0u);
}

// A run of no frames has tested nothing.
TEST_F(TambDiagLoopTest, Loopback_NothingSentFails) {
    OpenNode(kTula, "");
    int32_t stop = 0;
    EXPECT_EQ(VrexTestMacLoopback(Node, nullptr, 0, nullptr, &stop, Frames(0)), VREX_LB_NO_PACKETS_WERE_TRANSFERRED);
    EXPECT_EQ(LoopbackState(), 0u);
}

// The preconfigured tests in PHY loopback on the special set-up's 500 frames (one pass on this MAC
// id; the extended one with segmentation offload when the adapter has it); lost frames beyond the
// budget fail them, and the port is left out of loopback either way.
TEST_F(TambDiagLoopTest, Preconfigured_PassesAndFailsOnLostFrames) {
    for (const bool extended : {false, true}) {
        for (const auto& [keys, status] : {std::pair<std::string, uint32_t>{"", KOP_SUCCESS},
                                           {"wire_drop=lost", VREX_EXPECTED_PACKET_NOT_RECEIVED}}) {
            SCOPED_TRACE(keys + (extended ? " extended" : ""));
            OpenNode(kSpecial, keys);
            int32_t stop = 0;
            EXPECT_EQ(extended ? Node->Functions.VrexFuncPreconfiguredExtendedLoopbackTest(Node, 1, &stop, nullptr,
                                                                                          nullptr, nullptr)
                               : Node->Functions.VrexFuncPreconfiguredLoopbackTest(Node, 1, &stop),
                      status);
            EXPECT_EQ(LoopbackState(), 0u);
        }
    }
}

// ---- external loopback ----

struct ExternalCase {
    const char* Name;
    uint16_t Device;
    const char* Keys;
    uint32_t Counts[4];
    uint32_t Status;
    const char* Text;  // the result line, or empty
    int32_t Stop = 0;  // the user's stop flag as the test starts
};

const ExternalCase kExternalCases[] = {
    {"plug, 10 and 100 Mb/s", kTula, "wire=loopback", {5, 5, 0, 0}, KOP_SUCCESS, ""},
    {"plug, 1,000 Mb/s", kPondo, "wire=loopback", {0, 0, 5, 0}, KOP_SUCCESS, ""},
    {"no plug", kTula, "", {5, 0, 0, 0}, KOP_ADAPTER_HAS_NO_LINK, "External Loopback Test failed loopback at 10Mbps.\n"},
    {"every frame lost", kPondo, "wire=loopback wire_drop=lost", {0, 0, 5, 0}, VREX_EXPECTED_PACKET_NOT_RECEIVED,
     "External Loopback Test failed loopback at 1000Mbps.\n"},
    // A frame lost on the first attempt: the next attempt sends them all again.
    {"one frame lost, then a clean attempt", kPondo, "wire=loopback wire_drop=lost:1", {0, 0, 5, 0}, KOP_SUCCESS, ""},
    {"stopped by the user", kPondo, "wire=loopback", {0, 0, 5, 0}, VREX_OPERATOR_TERMINATION,
     "External Loopback Test cancelled by user during 1000Mbps test.\n", 1},
    // Only another station's copies come back: every round is answered, nothing is verified.
    {"only strangers' frames", kPondo, "wire=loopback wire_drop=lost wire_stranger=ahead", {0, 0, 2, 0},
     VREX_EXTERNAL_LOOPBACK_FAILED, "External Loopback Test failed loopback at 1000Mbps.\n"},
    // Only 1,000 Mb/s asked of an adapter that cannot: nothing would be tested, which is no pass.
    {"1,000 Mb/s on MAC id 7", kTula, "wire=loopback", {0, 0, 5, 0}, 1, ""},
    {"no count", kTula, "wire=loopback", {0, 0, 0, 0}, 1, ""},
};

TEST_F(TambDiagLoopTest, External_PerSpeedThroughThePlug) {
    for (const auto& c : kExternalCases) {
        SCOPED_TRACE(c.Name);
        OpenNode(c.Device, c.Keys);
        const KOP_LINK_SETTINGS before = Settings();
        uint32_t counts[4];
        std::memcpy(counts, c.Counts, sizeof(counts));
        char text[VREX_TAMB_EXT_LOOPBACK_TEXT_SIZE] = "old";
        int32_t stop = c.Stop;
        EXPECT_EQ(Node->Functions.VrexFuncExternalLoopbackTest(Node, counts, reinterpret_cast<uintptr_t>(text), &stop),
                  c.Status);
        if (c.Status != 1) {
            EXPECT_STREQ(text, c.Text);
        }
        ExpectSameSpeeds(before, Settings());
    }
    EXPECT_EQ(Node->Functions.VrexFuncExternalLoopbackTest(Node, nullptr, 0, nullptr), 1u);
}

// The set-up for a caller that drives traffic itself: 1,000 Mb/s is the PHY's loopback at that
// speed, 100 and 10 Mb/s force the PHY and the MAC to the speed (CTRL's speed, duplex and force
// bits); transmit and receive are on. Other speeds are refused.
TEST_F(TambDiagLoopTest, External_SetupForcesTheSpeed) {
    constexpr uint32_t kCtrlBits = 0x1B41;  // the bits the 10 and 100 Mb/s set-ups decide
    const struct {
        uint32_t Speed;
        uint32_t Status;
        uint16_t PhyControl;  // register 0, 0: not looked at
        uint32_t Ctrl;
        uint32_t Loopback;
    } cases[] = {
        {100, KOP_SUCCESS, 0x2100, 0x1941, 0},
        {10, KOP_SUCCESS, 0x0100, 0x1841, 0},
        {1000, KOP_SUCCESS, 0, 0, 2},
        {2500, KOP_NOT_IMPLEMENTED, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Speed);
        OpenNode(kTula, "");
        uint32_t ctrl = 0;
        ASSERT_EQ(KopReadMacRegister32(Node->Handle, 0, &ctrl), KOP_SUCCESS);
        ASSERT_EQ(KopWriteMacRegister32(Node->Handle, 0, ctrl | kCtrlBits), KOP_SUCCESS);
        EXPECT_EQ(Node->Functions.VrexFuncSetupExternalLoopback(Node, c.Speed, nullptr, nullptr), c.Status);
        EXPECT_EQ(LoopbackState(), c.Loopback);
        if (c.Ctrl != 0) {
            ASSERT_EQ(KopReadMacRegister32(Node->Handle, 0, &ctrl), KOP_SUCCESS);
            EXPECT_EQ(ctrl & kCtrlBits, c.Ctrl);
            uint16_t control = 0;
            ASSERT_EQ(KopReadPhyRegister16(Node->Handle, 0, &control), KOP_SUCCESS);
            EXPECT_EQ(control, c.PhyControl);
        }
        uint32_t tctl = 0, rctl = 0;
        ASSERT_EQ(KopReadMacRegister32(Node->Handle, 0x400, &tctl), KOP_SUCCESS);
        ASSERT_EQ(KopReadMacRegister32(Node->Handle, 0x100, &rctl), KOP_SUCCESS);
        EXPECT_EQ((tctl & rctl & 2) != 0, c.Status == KOP_SUCCESS);
    }
}

// The Frusk part (MAC id 72, wyt PHY) through a loopback plug at each of its speeds, 2,500 Mb/s
// included: every frame comes back verified and the port keeps its link settings.
TEST_F(TambDiagLoopTest, External_FruskEverySpeedThroughThePlug) {
    constexpr uint16_t kFruskPart = 0x0A26;  // MAC id 72
    const char* const speeds[] = {"10", "100", "1000", "2500"};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(std::string(speeds[i]) + " Mb/s");
        OpenNode(kFruskPart, "wire=loopback");
        const KOP_LINK_SETTINGS before = Settings();
        uint32_t counts[4] = {};
        counts[i] = 5;
        char text[VREX_TAMB_EXT_LOOPBACK_TEXT_SIZE] = "old";
        int32_t stop = 0;
        EXPECT_EQ(Node->Functions.VrexFuncExternalLoopbackTest(Node, counts, reinterpret_cast<uintptr_t>(text), &stop),
                  KOP_SUCCESS);
        EXPECT_STREQ(text, "");
        EXPECT_EQ(Node->Statistics.ComparePasses, 5u);
        ExpectSameSpeeds(before, Settings());
    }
}

// Frames that come back with their payload damaged are verification failures, not passes: every
// frame returns, yet the run fails at once (no retry) with the engine's "Packet failed validation".
TEST_F(TambDiagLoopTest, External_DamagedPayloadFails) {
    OpenNode(kPondo, "wire=loopback wire_corrupt=byte wire_corrupt_byte=100");
    uint32_t counts[4] = {0, 0, 3, 0};
    char text[VREX_TAMB_EXT_LOOPBACK_TEXT_SIZE] = "";
    int32_t stop = 0;
    EXPECT_EQ(Node->Functions.VrexFuncExternalLoopbackTest(Node, counts, reinterpret_cast<uintptr_t>(text), &stop),
              VREX_PACKET_FAILED_VALIDATION);
    EXPECT_EQ(Node->Statistics.ComparePasses, 0u);
    EXPECT_NE(Node->Statistics.CompareFailures, 0u);
    EXPECT_STREQ(text, "External Loopback Test failed loopback at 1000Mbps.\n");
}

// Without a plug the Frusk part's PHY shows no link: five attempts, then "no link".
TEST_F(TambDiagLoopTest, External_FruskWithoutPlugHasNoLink) {
    OpenNode(0x0A26, "");  // MAC id 72
    uint32_t counts[4] = {0, 0, 0, 3};
    int32_t stop = 0;
    DebugLogCapture log;
    log.Start(Host->host(), KOP_DEBUG_DIAGNOSTIC);
    EXPECT_EQ(Node->Functions.VrexFuncExternalLoopbackTest(Node, counts, 0, &stop), KOP_ADAPTER_HAS_NO_LINK);
    const std::vector<std::string> lines = log.Lines(Host->host());
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.find(", attempt ") != std::string::npos; }),
              5);
    EXPECT_EQ(Node->Statistics.PacketsSent, 0u);
}

}  // namespace tambdiagloop_test
