// The switch family's diagnostics on the emulated switch chip, opened through the diagnostics
// library in kernel-support-driver mode: the test table and list, the register matrix, the MSI-X
// test through the chip's internal vectors, the loopbacks through the switch (pull and push), the
// statistics getters and the flash test's failure path. After each test the switch loopback is off
// and the adapter stopped.
#include "../adapters/module6/sorn_d.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "../adapters/module6/sorn_i.h"
#include "devices/sorn/sornmodel.h"
#include "emuwire.h"
#include "kop.h"
#include "support/loglines.h"
#include "support/vrexfamilynode.h"
#include "vrexops.h"

namespace sorndiag_test {

namespace {

constexpr const char* kSornFunction =
    "function 0:3:0.0 vendor=0x7A4E device=0x3600 subvendor=0x7A4E subdevice=0x0001 model=sorn "
    "bar0=mem32:0xF0000000:0x400000 bar1=mem32:0xF1000000:0x2000 bar2=mem32:0xC0000000:0x4000000 "
    "caps=pm,pcie@0x70,msix@0xB0 msix_vectors=256";
constexpr uint32_t kSwitchControl = 0x1 * 4;
constexpr uint32_t kSwitchLoopbackBit = 0x4;
constexpr uint32_t kSornSwitchLoopbackMode = 6;

int32_t* g_Stop = nullptr;
uint64_t g_StopAfter = 0;

size_t CountLines(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
    }));
}

class SornDiagTest : public VrexFamilyNodeTest {
protected:
    void Open(const std::string& keys = "") { OpenNode(kSornFunction, keys, VREX_INIT_READS_MAC_ADDRESS); }
    void TearDown() override {
        if (Node != nullptr && Node->Handle != nullptr) {
            EXPECT_EQ(Model().Peek(kSwitchControl) & kSwitchLoopbackBit, 0u);
            EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
        }
        g_Stop = nullptr;
        VrexFamilyNodeTest::TearDown();
    }
    emu::EmuSornModel& Model() { return ModelAt<emu::EmuSornModel>(); }
    emu::EmuWirePort& Port() {
        emu::EmuWirePort* port = Host->host().Component<emu::EmuWire>().FindPort(KopMakePackedLocation(0, 3, 0, 0));
        if (port == nullptr) std::abort();
        return *port;
    }
    // Raises the stop flag once `frames` frames went on the wire (runs of 50,000 frames end early).
    void StopAfter(int32_t* stop, uint64_t frames) {
        g_Stop = stop;
        g_StopAfter = frames;
        emu::EmuWirePort* port = &Port();
        Model().AfterWindowWrite = [port](emu::EmuSornModel&, uint32_t) {
            if (g_Stop != nullptr && port->FramesSent >= g_StopAfter) *g_Stop = 1;
        };
    }
    uint32_t SwitchLoopback(int32_t* stop) {
        return VrexTestSwitchLoopback(Node, nullptr, 0, nullptr, stop, *Parameters);
    }
};

}  // namespace

// ---- table and list ----

TEST_F(SornDiagTest, Open_Fills37SlotsAndSetsTheSwitchLoopbackAsDefault) {
    ASSERT_NO_FATAL_FAILURE(Open());
    const auto* slots = reinterpret_cast<void* const*>(&Node->Functions);
    EXPECT_EQ(std::count_if(slots, slots + VREX_TEST_TABLE_SLOTS, [](void* slot) { return slot != nullptr; }), 37);
    EXPECT_EQ(Node->Functions.VrexFuncTestSwitchLoopback, _VrexSornTestWpcLoopback);
    EXPECT_EQ(Node->Functions.VrexFuncTestFlash, _VrexSornTestFlash);
    EXPECT_EQ(Node->DefaultLoopbackMode, 6u);
    EXPECT_NE(Node->HwStatistics, nullptr);
}

// The list: eleven tests, and the flash test twelfth when the global window is granted; a short
// array gets what fits, the full count and "Not enough space".
TEST_F(SornDiagTest, SupportedTests_FlashOnlyWithTheGlobalWindow) {
    const struct {
        const char* Keys;
        uint32_t Count;
    } cases[] = {{"global_window=1", 12}, {"global_window=0", 11}};
    const uint32_t expected[] = {3, 20, 21, 19, 17, 56, 44, 41, 22, 61, 11, 63};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Open(c.Keys));
        uint32_t ids[20] = {};
        uint32_t count = 20;
        EXPECT_EQ(_VrexSornGetSupportedTests(Node, &count, ids), KOP_SUCCESS);
        ASSERT_EQ(count, c.Count);
        EXPECT_TRUE(std::equal(ids, ids + count, expected));
        uint32_t few[5] = {};
        count = 5;
        EXPECT_EQ(_VrexSornGetSupportedTests(Node, &count, few), KOP_NOT_ENOUGH_SPACE);
        EXPECT_EQ(count, c.Count);
        EXPECT_TRUE(std::equal(few, few + 5, expected));
        TearDown();
    }
}

// ---- register test ----

// A good chip passes: every register of the matrix is written with both patterns (4,096 writes of
// the 8,192 script lines) and read back; a stuck bit names its register. Test id 3 runs it too.
TEST_F(SornDiagTest, RegisterTest_PassesAndNamesAStuckRegister) {
    ASSERT_NO_FATAL_FAILURE(Open());
    uint32_t matrix_writes = 0;
    Model().AfterWindowWrite = [&](emu::EmuSornModel& m, uint32_t offset) {
        const uint32_t word = offset / 4;
        const uint32_t value = m.Peek(offset);
        if (word >= 0x4000 && word < 0xC000 && (value == (0xAAAAAAAA & 0xFFFFFF80) || value == 0xAAAAAAAA ||
                                                value == 0x55555555 || value == (0x55555555 & 0x000FFF80) ||
                                                value == 0xAAAA || value == 0x5555 || value == (0xAAAAAAAA & 0xFFF80) ||
                                                value == (0x55555555 & 0xFFFFFF80)))
            ++matrix_writes;
    };
    int32_t stop = 0;
    EXPECT_EQ(VrexPerformDiagnosticTest(Node, nullptr, 0, 3, &stop, nullptr, 0), KOP_SUCCESS);
    EXPECT_EQ(matrix_writes, VREX_SORN_REGISTER_SCRIPT_LINES / 2);
    EXPECT_EQ(Node->RegisterScript, nullptr);
    Model().AfterWindowWrite = nullptr;
    TearDown();

    const struct {
        const char* Keys;
        uint32_t Register;
    } cases[] = {
        {"queue_stuck=high queue_stuck_reg=0xBFCD queue_stuck_bits=0x8000", 0xBFCD},  // queue 255's logical port
    };
    uint32_t failing = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Open(c.Keys));
        EXPECT_EQ(_VrexSornTestAdapterRegisters(Node, &failing, &stop), VREX_REGISTER_TEST_FAILED);
        EXPECT_EQ(failing, c.Register);
        TearDown();
    }
}

// ---- MSI-X test ----

// Every one of the 256 vectors delivers its message when unmasked and holds it when masked; the
// interrupt mode, the registers written and the internal vector table are back afterwards.
TEST_F(SornDiagTest, MsiX_PassesOnAllVectorsAndRestoresWhatItWrote) {
    ASSERT_NO_FATAL_FAILURE(Open());
    uint32_t control_before = 0;
    ASSERT_EQ(KopReadPciConfig32(Node->Location, 0xB0 / 4, &control_before), KOP_SUCCESS);
    Model().Poke(0x0007 * 4, 0x1234);
    Model().Poke((0x11000 + 4 * 5) * 4, 0xCAFE0000);
    const uint32_t queue_word = Model().Peek((0x8008 + 0x40 * 9) * 4);
    EXPECT_EQ(_VrexSornTestMsiXInterrupts(Node), KOP_SUCCESS);
    EXPECT_GE(Model().Diag.MessagesSent, 256u);  // also the raises before the entries were programmed
    uint32_t control_after = 0;
    ASSERT_EQ(KopReadPciConfig32(Node->Location, 0xB0 / 4, &control_after), KOP_SUCCESS);
    EXPECT_EQ(control_after, control_before);
    EXPECT_EQ(Model().Peek(0x0007 * 4), 0x1234u);
    EXPECT_EQ(Model().Peek((0x11000 + 4 * 5) * 4), 0xCAFE0000u);
    EXPECT_EQ(Model().Peek((0x8008 + 0x40 * 9) * 4), queue_word);
    int32_t stop = 0;
    EXPECT_EQ(VrexPerformDiagnosticTest(Node, nullptr, 0, 44, &stop, nullptr, 0), KOP_SUCCESS);
}

// A vector that never delivers fails the enabled pass; one that delivers while masked fails the
// masked pass; each names its vector.
TEST_F(SornDiagTest, MsiX_LostOrUnmaskableVectorFails) {
    const struct {
        const char* Keys;
        const char* Line;
    } cases[] = {
        {"msix_lost=lost msix_lost_vector=9", "MSIx Interrupt Test (vector enabled): Failed. (Vector: 9)"},
        {"msix_masked=deliver msix_masked_vector=3", "MSIx Interrupt Test (vector blocked): Failed. (Vector: 3)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Open(c.Keys));
        DebugLogCapture log;
        log.Start(Host->host(), KOP_DEBUG_DIAGNOSTIC_FAILURES);
        EXPECT_EQ(_VrexSornTestMsiXInterrupts(Node), VREX_INTERRUPT_TEST_FAILED);
        EXPECT_EQ(CountLines(log.Lines(Host->host()), c.Line), 1u);
        TearDown();
    }
}

// ---- loopbacks ----

// Frames to the adapter's own address come back through the switch; each fault of the wire or the
// chip gives its status; a run of no frames sends nothing.
TEST_F(SornDiagTest, SwitchLoopback_PassesAndReportsEachFault) {
    const struct {
        const char* Keys;
        uint64_t Frames;
        uint32_t Status;
    } cases[] = {
        {"", 50, KOP_SUCCESS},
        {"wire_drop=lost", 50, VREX_EXPECTED_PACKET_NOT_RECEIVED},
        {"wire_corrupt=byte:1@10 wire_corrupt_byte=100", 50, VREX_PACKET_FAILED_VALIDATION},
        {"switch_loopback=stuck", 50, VREX_ERROR_SETTING_UP_LOOPBACK_MODE},
        {"", 0, VREX_LB_NO_PACKETS_WERE_TRANSFERRED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Open(c.Keys));
        Parameters->PacketsToSend = c.Frames;
        Parameters->VerifyReceiveData = 1;
        int32_t stop = 0;
        EXPECT_EQ(SwitchLoopback(&stop), c.Status);
        if (c.Status == KOP_SUCCESS) {
            EXPECT_EQ(Port().FramesSent, c.Frames);
            EXPECT_EQ(Node->Statistics.ComparePasses, c.Frames);
        }
        EXPECT_NE(Node->Handle->Stopped, 0u);
        TearDown();
    }
}

// The receive checksum test over the switch loopback: the chip's verdict on each frame decides it;
// an IPv4 header damaged on the way (its checksum field) is reported by the chip and fails the test.
TEST_F(SornDiagTest, RxChecksum_PassesAndFailsOnADamagedHeader) {
    const struct {
        const char* Keys;
        uint32_t Status;
    } cases[] = {
        {"", KOP_SUCCESS},
        {"wire_corrupt=byte wire_corrupt_byte=24", VREX_PACKET_FAILED_VALIDATION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Open(c.Keys));
        KOP_LINK_SETTINGS settings{};
        ASSERT_EQ(VrexGetDefaultLinkSettings(Node, &settings), KOP_SUCCESS);
        settings.Size = sizeof(settings);
        settings.LoopbackMode = kSornSwitchLoopbackMode;
        int32_t stop = 0;
        EXPECT_EQ(VrexTestRxChecksumOffload(Node, &settings, &stop), c.Status);
        EXPECT_GT(Port().FramesSent, 0u);
        TearDown();
    }
}

// A frame lost every tenth frame makes every round fail: the engine restarts the adapter up to its
// budget, 3 below 20,000 frames and one per 5,000 frames from there (4 for 20,000; a restart is a
// whole adapter reset, so the larger budgets are not run here).
TEST_F(SornDiagTest, Loopback_RestartBudgetFollowsTheFrameCount) {
    const struct {
        uint64_t Frames;
        size_t Restarts;
    } cases[] = {{20000, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Frames);
        ASSERT_NO_FATAL_FAILURE(Open());
        emu::EmuWirePort* port = &Port();
        Model().AfterWindowWrite = [port](emu::EmuSornModel&, uint32_t) {
            emu::EmuFaultKnob& drop = port->Drop;
            if (drop.Shape < 0 || (drop.Skip == 0 && drop.Remaining == 0)) drop = emu::EmuFaultKnob{0, 9, 1, false};
        };
        DebugLogCapture log;
        log.Start(Host->host(), KOP_DEBUG_DIAGNOSTIC);
        Parameters->PacketsToSend = c.Frames;
        int32_t stop = 0;
        EXPECT_EQ(SwitchLoopback(&stop), VREX_EXPECTED_PACKET_NOT_RECEIVED);
        const std::vector<std::string> lines = log.Lines(Host->host());
        EXPECT_EQ(CountLines(lines, "resetting and continuing"), c.Restarts);
        EXPECT_EQ(CountLines(lines, "too many times a packet was expected and not received"), 1u);
        Model().AfterWindowWrite = nullptr;
        TearDown();
    }
}

// The preconfigured loopback (50,000 frames, stopped early here), the switch loopback and the
// push-mode loopback run through their test ids and pass; push mode leaves the transmit mode it
// found.
TEST_F(SornDiagTest, PerformDiagnosticTest_LoopbackIdsPass) {
    for (uint64_t id : {17, 56, 61}) {
        SCOPED_TRACE(id);
        ASSERT_NO_FATAL_FAILURE(Open());
        const uint32_t mode = KopGetTxMode(Node->Handle);
        int32_t stop = 0;
        StopAfter(&stop, 100);
        EXPECT_EQ(VrexPerformDiagnosticTest(Node, nullptr, 0, id, &stop, nullptr, 0), KOP_SUCCESS);
        EXPECT_GE(Port().FramesSent, 100u);
        EXPECT_LT(Port().FramesSent, 200u);
        EXPECT_EQ(KopGetTxMode(Node->Handle), mode);
        Model().AfterWindowWrite = nullptr;
        TearDown();
    }
}

// The family's preconfigured slot and push mode directly: both pass over the switch; push mode went
// out through the push descriptors and refuses a raised stop flag at once.
TEST_F(SornDiagTest, PreconfiguredAndPushMode_PassOverTheSwitch) {
    ASSERT_NO_FATAL_FAILURE(Open());
    int32_t stop = 0;
    StopAfter(&stop, 100);
    EXPECT_EQ(Node->Functions.VrexFuncPreconfiguredLoopbackTest(Node, 0, &stop), KOP_SUCCESS);
    EXPECT_EQ(Model().Dma->Pushed, 0u);
    stop = 0;
    StopAfter(&stop, Port().FramesSent + 100);
    EXPECT_EQ(_VrexSornTestPushMode(Node, &stop), KOP_SUCCESS);
    EXPECT_GE(Model().Dma->Pushed, 100u);
    EXPECT_EQ(KopGetTxMode(Node->Handle), 0u);
    EXPECT_EQ(_VrexSornTestPushMode(Node, &stop), KOP_INVALID_PARAMETER);  // the flag is still 1
    Model().AfterWindowWrite = nullptr;
}

// A frame damaged on the way fails both preconfigured runs, which check every frame they get.
TEST_F(SornDiagTest, PreconfiguredAndPushMode_FailOnADamagedFrame) {
    for (const bool push : {false, true}) {
        SCOPED_TRACE(push ? "push mode" : "preconfigured");
        ASSERT_NO_FATAL_FAILURE(Open("wire_corrupt=byte:1@10 wire_corrupt_byte=100"));
        int32_t stop = 0;
        StopAfter(&stop, 1000);
        const uint32_t status = push ? _VrexSornTestPushMode(Node, &stop)
                                     : Node->Functions.VrexFuncPreconfiguredLoopbackTest(Node, 0, &stop);
        EXPECT_EQ(status, VREX_PACKET_FAILED_VALIDATION);
        EXPECT_LT(Port().FramesSent, 1000u);
        Model().AfterWindowWrite = nullptr;
        TearDown();
    }
}

// ---- statistics and flash ----

// The getters read the queue counters of the current transmit queue and sum the basic counters
// over the queues.
TEST_F(SornDiagTest, Statistics_FromTheQueueAndGlobalCounters) {
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_EQ(KopSetCurrentTxQueue(Node->Handle, 2), KOP_SUCCESS);
    sorn_counters& counters = _KopSornGetFamilyState(Node->Handle)->Statistics;
    counters.q[2].tx_packets.count = 7;
    counters.q[2].tx_bytes.count = 700;
    counters.q[2].rx_packets.count = 5;
    counters.q[2].rx_bytes.count = 500;
    counters.q[2].rx_drops.count = 3;
    counters.q[0].rx_drops.count = 1;
    counters.global[4].count = 9;
    uint64_t sent = 0, received = 0;
    EXPECT_EQ(_VrexSornGetTotalBytesTransmitted(Node, &sent), KOP_SUCCESS);
    EXPECT_EQ(_VrexSornGetTotalBytesReceived(Node, &received), KOP_SUCCESS);
    EXPECT_EQ(sent, 700u);
    EXPECT_EQ(received, 500u);
    EXPECT_EQ(_VrexSornUpdateTxStats(Node, Parameters, 0, 0), KOP_SUCCESS);
    EXPECT_EQ(Node->Statistics.PacketsSent, 7u);
    uint64_t basic[7] = {};
    EXPECT_EQ(_VrexSornGetBasicHwStats(Node, basic), KOP_SUCCESS);
    const uint64_t expected[7] = {4, 9, 0, 0, 0, 5, 7};
    EXPECT_TRUE(std::equal(basic, basic + 7, expected));
    void* buffer = Node->HwStatistics;
    Node->HwStatistics = nullptr;
    EXPECT_EQ(_VrexSornGetBasicHwStats(Node, basic), VREX_OPERATOR_TERMINATION);
    Node->HwStatistics = buffer;
}

// Without a valid NVM checksum the flash test fails before it looks at the pointers.
TEST_F(SornDiagTest, Flash_ChecksumNotValid_Fails) {
    ASSERT_NO_FATAL_FAILURE(Open());
    DebugLogCapture log;
    log.Start(Host->host(), KOP_DEBUG_DIAGNOSTIC_FAILURES);
    EXPECT_EQ(_VrexSornTestFlash(Node), VREX_FLASH_TEST_FAILED);
    EXPECT_EQ(CountLines(log.Lines(Host->host()), "Flash test failed because checksums were incorrect"), 1u);
}

// Opened with flash access: a good image passes; an erased flash fails on its checksums; an active-bank
// pointer that is not bank A's fails on the pointers (its checksum kept valid by moving one byte's
// worth into the version bytes).
TEST_F(SornDiagTest, Flash_GoodImagePassesAndABadOneFails) {
    struct Case {
        const char* Name;
        const char* Keys;
        bool MovePointer;
        uint32_t Status;
    };
    const Case cases[] = {{"good", "", false, KOP_SUCCESS},
                          {"erased", "nvm=blank", false, VREX_FLASH_TEST_FAILED},
                          {"active pointer off", "", true, VREX_FLASH_TEST_FAILED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        OpenNode(kSornFunction, c.Keys, VREX_INIT_READS_MAC_ADDRESS | KOP_INIT_FLASH);
        ASSERT_NE(Node, nullptr);
        if (c.MovePointer) {
            emu::EmuFlashBytes& flash = Model().Chip().Spi->Flash->Memory;
            ASSERT_GT(flash.size(), 8u);
            flash.Write(3, static_cast<uint8_t>(flash[3] + 1));
            flash.Write(7, static_cast<uint8_t>(flash[7] - 1));
        }
        EXPECT_EQ(_VrexSornTestFlash(Node), c.Status);
        TearDown();
    }
}

}  // namespace sorndiag_test
