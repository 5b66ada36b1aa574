// The 40G family's loopback tests on the emulated 40G adapter, opened through
// the diagnostics library in kernel-support-driver mode: the loopback modes
// through the library's wrappers, the retry of the loopback core, the external
// loopback over the port's speeds with a loopback plug, the preconfigured
// loopbacks, the link poll, and the loopback test ids of the test runner. After
// each test the port is back out of loopback with the link settings it had.
#include "../adapters/module5/brak_d_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../adapters/module5/brak_d.h"
#include "devices/brak/brakmodel.h"
#include "emuwire.h"
#include "kop.h"
#include "support/brakadapter.h"
#include "support/loglines.h"
#include "support/vrexfamilynode.h"
#include "vrex.h"
#include "vrexengine_i.h"
#include "vrexops.h"

namespace brak_d_loop_test {

namespace {

// Open flags: the rings, the station address, the admin queue, and the loopback
// diagnostics' open.
constexpr uint32_t kLoopOpenFlags = VREX_INIT_READS_MAC_ADDRESS | KOP_INIT_FIRMWARE_COMMANDS | 0x01000000;
constexpr uint64_t kPassFrames = 5000;  // the core's frames per pass

// The function line of 0:3:0.0 with another device ID.
std::string FunctionWithDevice(uint16_t device_id) {
    std::string line = kBrakFunction;
    char id[8];
    std::snprintf(id, sizeof(id), "0x%04X", device_id);
    line.replace(line.find("device=0x2000") + 7, 6, id);
    return line;
}

class BrakDiagLoopTest : public VrexFamilyNodeTest {
protected:
    void Open(uint16_t device_id = 0x2000, const std::string& keys = "") {
        OpenNode(FunctionWithDevice(device_id), keys, kLoopOpenFlags);
        if (!HasFatalFailure()) Before = Settings();
    }
    void TearDown() override {
        if (Node != nullptr && Node->Handle != nullptr) {
            // Out of loopback, with the link settings it was opened with.
            EXPECT_EQ(Port().LoopbackMode, 0u);
            const KOP_LINK_SETTINGS after = Settings();
            EXPECT_EQ(after.AutoNegEnabled, Before.AutoNegEnabled);
            EXPECT_EQ(after.AutoNegAdvertisedSpeedDuplex, Before.AutoNegAdvertisedSpeedDuplex);
            EXPECT_EQ(after.ForcedSpeedDuplex, Before.ForcedSpeedDuplex);
            EXPECT_EQ(after.LoopbackMode, 0u);
            EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
        }
        VrexFamilyNodeTest::TearDown();
    }
    KOP_LINK_SETTINGS Settings() {
        KOP_LINK_SETTINGS settings{};
        settings.Size = sizeof(settings);
        EXPECT_EQ(KopGetLinkSettings(Node->Handle, &settings), KOP_SUCCESS);
        return settings;
    }
    emu::EmuWirePort& Port() {
        emu::EmuWirePort* port = Host->host().Component<emu::EmuWire>().FindPort(KopMakePackedLocation(0, 3, 0, 0));
        if (port == nullptr) std::abort();
        return *port;
    }
    uint64_t NowMs() { return Host->host().NowNanoseconds() / 1'000'000; }

    KOP_LINK_SETTINGS Before{};
};

// The PCS PHY loopback slot is stored only for the 25G pair and the BASE-T set.
TEST_F(BrakDiagLoopTest, PcsPhyLoopbackSlot_OnlyOnThe25GPairAndTheBaseTSet) {
    const struct {
        uint16_t Device;
        bool Stored;
    } cases[] = {{0x2000, false}, {0x2043, false}, {0x2006, true}, {0x2007, true}, {0x2046, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Device);
        ASSERT_NO_FATAL_FAILURE(Open(c.Device));
        EXPECT_EQ(Node->Functions.VrexFuncTestPcsPhyLoopback, c.Stored ? _VrexBrakTestPcsPhyLoopback : nullptr);
        EXPECT_EQ(Node->Functions.VrexFuncTestTcvrLoopback, _VrexBrakTestTransceiverLoopback);
        TearDown();
    }
}

using LoopbackWrapper = uint32_t (*)(VREX_ADAPTER_NODE*, KOP_LINK_SETTINGS*, uint16_t, uint8_t*, int32_t*,
                                     VREX_TXRX_PARAMETERS);

emu::EmuWirePort* g_LoopPort = nullptr;
uint32_t g_LoopModeSeen = 0;

// Notes the loop the port runs while the frames go (the progress callback runs during the passes).
void NoteLoopMode(void*) {
    if (g_LoopPort->LoopbackMode != 0) g_LoopModeSeen = g_LoopPort->LoopbackMode;
}

// Each wrapper loops the port in its own mode (the port's loop while the
// frames go): one pass of frames to the own address comes back intact. The MAC
// and switch loopbacks run on a first-generation port, the PHY ones on a 25G
// port.
TEST_F(BrakDiagLoopTest, LoopbackWrappers_FramesComeBackAndThePortLeavesLoopback) {
    const struct {
        const char* Name;
        uint16_t Device;
        LoopbackWrapper Wrapper;
        uint32_t PortLoop;
    } cases[] = {
        {"MAC", 0x2000, VrexTestMacLoopback, 1},        {"switch", 0x2000, VrexTestSwitchLoopback, 6},
        {"PHY", 0x2006, VrexTestPhyLoopback, 2},        {"transceiver", 0x2006, VrexTestTcvrLoopback, 2},
        {"PCS PHY", 0x2006, VrexTestPcsPhyLoopback, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(Open(c.Device));
        Parameters->VerifyReceiveData = 1;
        g_LoopPort = &Port();
        g_LoopModeSeen = 0;
        ASSERT_EQ(VrexRegisterTxRxCallback(Node, NoteLoopMode, 1, nullptr), KOP_SUCCESS);
        int32_t stop = 0;
        EXPECT_EQ(c.Wrapper(Node, nullptr, 0, nullptr, &stop, *Parameters), KOP_SUCCESS);
        EXPECT_EQ(g_LoopModeSeen, c.PortLoop);
        VrexUnregisterTxRxCallback(Node);
        EXPECT_EQ(Port().FramesSent, kPassFrames);
        EXPECT_EQ(Node->Statistics.ComparePasses, kPassFrames);
        EXPECT_EQ(Node->Statistics.CompareFailures, 0u);
        TearDown();
    }
}

// The transceiver loopback of the 40G family is the PHY loopback: on the 25G
// port the PHY's PMA loopback, not its PCS loopback.
TEST_F(BrakDiagLoopTest, TransceiverLoopback_UsesThePhyLoopback) {
    ASSERT_NO_FATAL_FAILURE(Open(0x2006));
    DebugLogCapture log;
    log.Start(Host->host(), KOP_DEBUG_SDK_FUNCTION);
    int32_t stop = 0;
    EXPECT_EQ(VrexTestTcvrLoopback(Node, nullptr, 0, nullptr, &stop, *Parameters), KOP_SUCCESS);
    const std::vector<std::string> lines = log.Lines(Host->host());
    const auto has = [&](const char* text) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(has("_KopBrakDoxSetPmaLoopback"));
    EXPECT_FALSE(has("_KopBrakDoxSetPcsLoopback"));
}

// A frame lost on the way back fails the pass; the core restarts the adapter
// and, with BytesPerTransmit 0, counts the lost frame as not sent, so the next
// pass sends it again.
TEST_F(BrakDiagLoopTest, Core_LostFrame_RetryResendsTheLastFrame) {
    ASSERT_NO_FATAL_FAILURE(Open(0x2000, "wire_drop=lost:1@10"));
    int32_t stop = 0;
    EXPECT_EQ(VrexTestMacLoopback(Node, nullptr, 0, nullptr, &stop, *Parameters), KOP_SUCCESS);
    EXPECT_EQ(Port().FramesSent, 11 + kPassFrames);
    EXPECT_EQ(Node->Statistics.PacketsSent, 10 + kPassFrames);
}

// A pass that loses its first frame sent too little to retry: the core gives up
// with the lock-step status.
TEST_F(BrakDiagLoopTest, Core_EveryFrameLost_EndsWithExpectedPacketNotReceived) {
    ASSERT_NO_FATAL_FAILURE(Open(0x2000, "wire_drop=lost"));
    int32_t stop = 0;
    EXPECT_EQ(VrexTestMacLoopback(Node, nullptr, 0, nullptr, &stop, *Parameters), VREX_EXPECTED_PACKET_NOT_RECEIVED);
    EXPECT_EQ(Port().FramesSent, 1u);
}

// ---- external loopback ----

// The 80-byte message text and the counts of a run of the external loopback
// test through the table.
struct ExternalRun {
    VREX_SPEED_PACKET_COUNTS Counts{};
    char Message[VREX_BRAK_LOOPBACK_MESSAGE_SIZE] = "stale";
};

uint32_t RunExternal(VREX_ADAPTER_NODE* node, ExternalRun& run, int32_t* stop) {
    return node->Functions.VrexFuncExternalLoopbackTest(node, &run.Counts, reinterpret_cast<uintptr_t>(run.Message),
                                                        stop);
}

constexpr const char* kPlug = "wire=loopback port_speeds=0xA8";  // 100 Mb/s, 1 and 10 Gb/s

// With a loopback plug, every speed the port can do and the caller gave frames
// for is tested, slowest first; a device of the adjusted ones leaves out 10
// Gb/s or tests 10 Gb/s only.
TEST_F(BrakDiagLoopTest, ExternalLoopback_TestsEachSpeedWithFrames) {
    const struct {
        uint16_t Device;
        uint64_t Frames;
    } cases[] = {{0x2000, 60}, {0x2046, 30}, {0x2043, 30}, {0x204A, 30}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Device);
        ASSERT_NO_FATAL_FAILURE(Open(c.Device, kPlug));
        ExternalRun run;
        run.Counts.Speed100M = 10;
        run.Counts.Speed1G = 20;
        run.Counts.Speed10G = 30;
        run.Counts.Speed40G = 40;  // the port cannot do 40 Gb/s
        int32_t stop = 0;
        EXPECT_EQ(RunExternal(Node, run, &stop), KOP_SUCCESS);
        EXPECT_EQ(Port().FramesSent, c.Frames);
        EXPECT_STREQ(run.Message, "");
        TearDown();
    }
}

// A second-generation port whose fastest speed is 1 Gb/s (a copper port of 100 Mb/s and 1 Gb/s here)
// tests 1 Gb/s only; a first-generation port of the same speeds tests both, and a second-generation
// port that also runs 10 Gb/s tests every speed.
TEST_F(BrakDiagLoopTest, ExternalLoopback_SecondGeneration1GPort_Tests1GOnly) {
    const struct {
        uint16_t Device;
        const char* Speeds;
        uint64_t Frames;
    } cases[] = {{0x2038, "0x28", 20}, {0x2000, "0x28", 30}, {0x2038, "0xA8", 60}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Device << " " << c.Speeds);
        ASSERT_NO_FATAL_FAILURE(Open(c.Device, std::string("wire=loopback media=copper port_speeds=") + c.Speeds));
        ExternalRun run;
        run.Counts.Speed100M = 10;
        run.Counts.Speed1G = 20;
        run.Counts.Speed10G = 30;
        int32_t stop = 0;
        EXPECT_EQ(RunExternal(Node, run, &stop), KOP_SUCCESS);
        EXPECT_EQ(Port().FramesSent, c.Frames);
        TearDown();
    }
}

int32_t* g_Stop = nullptr;
emu::EmuWirePort* g_StopPort = nullptr;

// Raises the stop flag once the port runs at 10 Gb/s.
void StopAt10G(void*) {
    if (g_StopPort->Link.Speed == 0x80) *g_Stop = 1;
}

// A user stop during the 10 Gb/s step ends the test as an operator termination
// and says so in the message text; the speeds before it passed.
TEST_F(BrakDiagLoopTest, ExternalLoopback_StopDuring10G_OperatorTermination) {
    ASSERT_NO_FATAL_FAILURE(Open(0x2000, kPlug));
    ExternalRun run;
    run.Counts.Speed1G = 20;
    run.Counts.Speed10G = 1000;
    int32_t stop = 0;
    g_Stop = &stop;
    g_StopPort = &Port();
    Node->Callback = StopAt10G;
    Node->CallbackInterval = 1;
    EXPECT_EQ(RunExternal(Node, run, &stop), VREX_OPERATOR_TERMINATION);
    Node->Callback = nullptr;
    Node->CallbackInterval = 0;
    EXPECT_STREQ(run.Message, "External Loopback Test cancelled by user during 10000Mbps test.\n");
    EXPECT_GE(Port().FramesSent, 20u);
    EXPECT_LT(Port().FramesSent, 1020u);
}

// Nothing to test answers 1: no count record, all counts zero, or frames only
// for a speed the port cannot do; nothing goes on the wire.
TEST_F(BrakDiagLoopTest, ExternalLoopback_NothingToTest_AnswersInvalidParameter) {
    ASSERT_NO_FATAL_FAILURE(Open(0x2000, kPlug));
    int32_t stop = 0;
    ExternalRun zero;
    EXPECT_EQ(Node->Functions.VrexFuncExternalLoopbackTest(Node, nullptr, 0, &stop), KOP_INVALID_PARAMETER);
    EXPECT_EQ(RunExternal(Node, zero, &stop), KOP_INVALID_PARAMETER);
    ExternalRun only40g;
    only40g.Counts.Speed40G = 10;
    DebugLogCapture log;
    log.Start(Host->host(), KOP_DEBUG_DIAGNOSTIC_FAILURES);
    EXPECT_EQ(RunExternal(Node, only40g, &stop), KOP_INVALID_PARAMETER);
    const std::vector<std::string> lines = log.Lines(Host->host());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "ExternalLoopback test error: A parameter was invalid"),
              lines.end());
    EXPECT_EQ(Port().FramesSent, 0u);
}

// Frames corrupted on the way back fail the speed as a verification failure.
TEST_F(BrakDiagLoopTest, ExternalLoopback_CorruptedFrames_FailTheSpeed) {
    ASSERT_NO_FATAL_FAILURE(Open(0x2000, std::string(kPlug) + " wire_corrupt=byte wire_corrupt_byte=100"));
    ExternalRun run;
    run.Counts.Speed1G = 5;
    int32_t stop = 0;
    EXPECT_EQ(RunExternal(Node, run, &stop), VREX_PACKET_FAILED_VALIDATION);
    EXPECT_STREQ(run.Message, "External Loopback Test failed loopback at 1000Mbps.\n");
}

// ---- preconfigured loopbacks and the test runner ----

// The loopback ids of the 40G list run through the test runner and pass on a
// good adapter: PHY loopback (6) on a 25G port, external loopback (8) with its
// per-speed record through a plug, the preconfigured loopback (17) and the
// switch loopback (56).
TEST_F(BrakDiagLoopTest, PerformDiagnosticTest_LoopbackIdsPass) {
    const struct {
        uint64_t Id;
        uint16_t Device;
        const char* Keys;
    } cases[] = {{5, 0x2000, ""}, {6, 0x2006, ""}, {8, 0x2000, kPlug}, {17, 0x2000, ""}, {56, 0x2000, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Id);
        ASSERT_NO_FATAL_FAILURE(Open(c.Device, c.Keys));
        uint32_t ids[80] = {};
        uint32_t count = 80;
        ASSERT_EQ(VrexGetSupportedTests(Node, &count, ids), KOP_SUCCESS);
        EXPECT_NE(std::find(ids, ids + count, static_cast<uint32_t>(c.Id)), ids + count);
        VREX_SPEED_PACKET_COUNTS counts{};
        counts.Speed10G = 50;
        int32_t stop = 0;
        EXPECT_EQ(VrexPerformDiagnosticTest(Node, nullptr, 0, c.Id, &stop, &counts, 0), KOP_SUCCESS);
        EXPECT_GT(Port().FramesSent, 0u);
        TearDown();
    }
}

// The preconfigured extended loopback (the segmentation run of the library): TCP frames of random
// size with segmentation asked, 5000 of them back through MAC loopback on a good adapter; a
// corrupted frame fails the data check, a port that loses every frame ends with the expected
// packet missing. The offload mode the adapter had is back afterwards.
TEST_F(BrakDiagLoopTest, PreconfiguredExtendedLoopback_FramesComeBackAndTheOffloadModeIsRestored) {
    const struct {
        const char* Keys;
        uint32_t Status;
    } cases[] = {
        {"", KOP_SUCCESS},
        {"wire_drop=lost:1@10", KOP_SUCCESS},  // one frame lost: the run goes on without it
        {"wire_corrupt=byte:1@10", VREX_PACKET_FAILED_VALIDATION},
        {"wire_drop=lost", VREX_EXPECTED_PACKET_NOT_RECEIVED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Open(0x2000, c.Keys));
        const uint32_t mode = KopGetOffloadMode(Node->Handle);
        int32_t stop = 0;
        ASSERT_NE(Node->Functions.VrexFuncPreconfiguredExtendedLoopbackTest, nullptr);
        EXPECT_EQ(Node->Functions.VrexFuncPreconfiguredExtendedLoopbackTest(Node, 0, &stop, nullptr, nullptr, nullptr),
                  c.Status);
        EXPECT_GT(Port().FramesSent, 0u);
        if (c.Status == KOP_SUCCESS) {
            EXPECT_GE(Node->Statistics.PacketsReceived, kPassFrames - 1);
        }
        EXPECT_EQ(KopGetOffloadMode(Node->Handle), mode);
        TearDown();
    }
}

// ---- the link poll ----

// Without link the poll gives up after its default time, 120 s on the 25G pair
// and 20 s on other devices, or at the caller's limit; a raised stop flag ends
// it at once.
TEST_F(BrakDiagLoopTest, PollForValidLink_NoLink_WaitsItsLimitInVirtualTime) {
    const struct {
        uint16_t Device;
        uint32_t LimitMs;
        bool Stopped;
        uint64_t ExpectedMs;
    } cases[] = {
        {0x2000, 0, false, 20000},   {0x2006, 0, false, 120000}, {0x2007, 0, false, 120000},
        {0x2000, 3000, false, 3000}, {0x2006, 0, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Device << " " << c.LimitMs);
        ASSERT_NO_FATAL_FAILURE(Open(c.Device));
        int32_t stop = c.Stopped ? 1 : 0;
        const uint64_t start = NowMs();
        EXPECT_FALSE(_VrexPollForValidLink(Node, &stop, c.LimitMs));
        const uint64_t waited = NowMs() - start;
        EXPECT_GE(waited, c.ExpectedMs);
        EXPECT_LT(waited, c.ExpectedMs + 200);
        TearDown();
    }
}

// With a loopback plug the link comes up and the poll answers at the first
// look.
TEST_F(BrakDiagLoopTest, PollForValidLink_Link_AnswersTrue) {
    ASSERT_NO_FATAL_FAILURE(Open(0x2000, "wire=loopback"));
    int32_t stop = 0;
    const uint64_t start = NowMs();
    EXPECT_TRUE(_VrexPollForValidLink(Node, &stop, 0));
    EXPECT_LT(NowMs() - start, 1000u);
}

}  // namespace

}  // namespace brak_d_loop_test
