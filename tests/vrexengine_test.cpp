// The test engine's generic functions on the test device: the adapter is opened in
// kernel-support-driver mode with its rings on the emulated wire, the engine's functions are
// stored in the node's test table as a family stores them, and what they do is looked at on the
// wire's tap, the receiving adapter and the node's counters. Time is virtual throughout.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "emukopdriver.h"
#include "support/cputime.h"
#include "emuwire.h"
#include "kop.h"
#include "support/datafamily.h"
#include "support/framecheck.h"
#include "support/testfamily.h"
#include "support/testhost.h"
#include "support/vrexfiller.h"
#include "vrex.h"
#include "vrexengine_i.h"
#include "vrexfeature_i.h"
#include "vrexops.h"
#include "vrexpacket.h"

namespace vrexengine_test {

namespace {

constexpr uint32_t kEngineModule = 9;  // a family without a test table
constexpr uint64_t kEngineDiagnosticFormat = 0xFFFFFFFFFF020000ull;  // diagnostic frame, payload CRC range

// Builds one function line of the machine description. The function number keeps the ports apart:
// function 1 gets its register window at 0xF0100000 and the station address 02:00:00:00:00:02. The
// keys are joined on after the formatted text, so their length does not count against the 200-byte
// buffer.
std::string EngineFunction(uint32_t function, const std::string& keys) {
    char line[200];
    std::snprintf(line, sizeof(line),
                  "function 0:3:0.%u vendor=0x7A4E device=0x%04X model=test bar0=mem32:0x%X:0x10000 "
                  "mac=02:00:00:00:00:%02X ",
                  function, kTestFamilyDeviceId, 0xF0000000u + function * 0x100000u, function + 1);
    return line + keys + "\n";
}

// Family-side recorder of the transmit options the engine hands over.
std::vector<uint32_t>* g_engine_options = nullptr;
// The handle's own transmit function, to which both wrappers below forward. It has to be saved
// before a wrapper is put into the handle's table, since the wrappers call it without a null
// check.
decltype(KOP_ADAPTER_FUNCTIONS::TransmitDataOnQueue) g_engine_transmit = nullptr;

// Stands in for the handle's transmit function once RecordOptions has installed it. The options
// are copied by value before the call is forwarded, so a send that is refused is recorded as well,
// and a null options pointer is recorded as 0.
uint32_t EngineRecordingTransmit(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data, uint32_t size,
                                 uint32_t* flags) {
    if (g_engine_options != nullptr) g_engine_options->push_back(flags != nullptr ? *flags : 0);
    return g_engine_transmit(handle, queue, data, size, flags);
}

// The family's byte totals for the wire speed: the device's transmitted and received bytes.
uint32_t EngineBytesTransmitted(VREX_ADAPTER_NODE* node, uint64_t* bytes) {
    // The device's count is added to what the caller's total already holds, not stored over it.
    // The record starts zeroed and the answer is success whatever the statistics call returned.
    DataFamilyStatistics statistics{};
    KopGetAdapterStatistics(node->Handle, &statistics, sizeof(statistics));
    *bytes += statistics.TxBytes;
    return KOP_SUCCESS;
}
uint32_t EngineBytesReceived(VREX_ADAPTER_NODE* node, uint64_t* bytes) {
    DataFamilyStatistics statistics{};
    KopGetAdapterStatistics(node->Handle, &statistics, sizeof(statistics));
    *bytes += statistics.RxBytes;
    return KOP_SUCCESS;
}

// The transmit side of a TCP checksum offload, as hardware completes the frame: the TCP checksum
// over the pseudo header and the segment, written before the frame leaves.
uint32_t EngineTcpChecksumTransmit(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data, uint32_t size,
                                   uint32_t* flags) {
    // The frame arrives with its TCP checksum not yet completed, so the parser is told to accept a
    // partial one; it is used here only to find where the layers start.
    framecheck::Options options;
    options.AllowPartialL4Checksum = true;
    const framecheck::Result parsed = framecheck::Check(data, size, options);
    const framecheck::Layer* ipv4 = nullptr;
    const framecheck::Layer* tcp = nullptr;
    // The pointers stay valid because the parsed result lives to the end of the function. With
    // several layers of one name the last one wins.
    for (const auto& layer : parsed.Layers) {
        if (layer.Name == "IPV4") ipv4 = &layer;
        if (layer.Name == "TCP") tcp = &layer;
    }
    // A frame without both layers is forwarded as it came, so the wrapper can stay installed for
    // other traffic.
    if (ipv4 != nullptr && tcp != nullptr) {
        const uint8_t* ip = data + ipv4->Offset;
        // The segment length comes from the IPv4 total length less the IPv4 header, not from the
        // frame size, so padding behind the packet is not summed. A total length of 186 with a
        // header of 5 words gives 186 - 20 = 166.
        const uint32_t segment = ((ip[2] << 8) | ip[3]) - (ip[0] & 0x0F) * 4u;
        // The pseudo header of TCP over IPv4: both addresses copied in one go from offset 12 of
        // the IP header, a zero byte, protocol 6 and the segment length with its high byte first.
        uint8_t pseudo[12] = {};
        std::memcpy(pseudo, ip + 12, 8);
        pseudo[9] = 6;
        pseudo[10] = static_cast<uint8_t>(segment >> 8);
        pseudo[11] = static_cast<uint8_t>(segment);
        // The checksum sits 16 bytes into the TCP header. It is zeroed before the sum, because the
        // field lies inside the summed segment and an old value would change the result. The frame
        // is changed in the caller's buffer.
        uint8_t* field = data + tcp->Offset + 16;
        field[0] = field[1] = 0;
        // The sum over the pseudo header seeds the sum over the segment. The total is folded to 16
        // bits and complemented, and the cast drops the upper bits that the complement sets.
        const uint16_t sum = static_cast<uint16_t>(
            ~framecheck::Fold(framecheck::OnesSum(data + tcp->Offset, segment, framecheck::OnesSum(pseudo, 12))));
        field[0] = static_cast<uint8_t>(sum >> 8);
        field[1] = static_cast<uint8_t>(sum);
    }
    return g_engine_transmit(handle, queue, data, size, flags);
}

// Points at the stop flag of the running test, usually a local variable, which is why TearDown
// sets it back to null.
int32_t* g_engine_stop = nullptr;
uint64_t g_engine_stop_after = 0;  // frames sent by the node before the callback stops the test
// Progress callback installed by StopAfter, with the node as its context. It compares with >=
// because it runs at intervals and may first look when the count has already passed the threshold;
// tests that use it therefore expect at least that many frames, not exactly that many.
void EngineStopCallback(void* context) {
    auto* node = static_cast<VREX_ADAPTER_NODE*>(context);
    if (node->Statistics.PacketsSent >= g_engine_stop_after && g_engine_stop != nullptr) *g_engine_stop = 1;
}

// Fixture for one or more opened adapters. Tests that loop over cases call Open and TearDown once
// per case, and gtest calls TearDown once more at the end, so TearDown has to cope with nothing
// being open and must leave the members ready for another Open.
class VrexEngineTest : public ::testing::Test {
protected:
    void TearDown() override {
        g_engine_options = nullptr;
        g_engine_stop = nullptr;
        // The multi-adapter list was filled with this test's nodes, so it is emptied before the
        // nodes are freed below.
        VrexClearTxRxAdapterList();
        for (auto* parameters : Parameters) KOP_FREE(parameters);
        Parameters.clear();
        if (List != nullptr) VrexFreeAdapterList(&List);
        Nodes.clear();
        if (Host) {
            // Leak check: with the adapters closed, the emulated driver must hold no block any
            // more. It has to come after the list is freed and before the host, which owns the
            // component, goes away.
            EXPECT_TRUE(H().Component<emu::EmuKopDriver>().Blocks().empty());
            KopExitOs();
        }
        // The module goes before the host, the reverse of the order in which Open makes them.
        Module.reset();
        Host.reset();
    }

    // One function per entry of `keys`, each with `queues` queues of `depth` descriptors; the
    // adapters are opened, reset, started with both units on, and their tables hold the engine.
    void Open(const std::vector<std::string>& keys, uint32_t queues = 1, uint32_t depth = 16,
              uint64_t mac_type = 0) {
        std::string machine = "machine pyx_driver=loaded\n";
        for (uint32_t i = 0; i < keys.size(); ++i) {
            // The caller's keys come after the queue and depth keys on the line. Each function
            // gets as many receive queues as transmit queues.
            machine += EngineFunction(i, "tx_queues=" + std::to_string(queues) + " rx_queues=" +
                                             std::to_string(queues) + " ring_depth=" + std::to_string(depth) + " " +
                                             keys[i]);
        }
        Host = std::make_unique<TestHost>(machine);
        Module = std::make_unique<TestFamilyModule>(kEngineModule);
        // The module's configuration has to be complete before the driver mode is started and the
        // adapters are opened. DataBufferSize is read here, so changing it later has no effect on
        // adapters that are already open.
        Module->Config().WindowSize = kDataFamilyWindowSize;
        Module->Config().DataPath = true;
        Module->Config().DataPathConfig.BufferSize = DataBufferSize;
        Module->Config().MacType = mac_type;
        // A fatal assertion in a helper only returns from that helper. Each caller therefore wraps
        // the helper in ASSERT_NO_FATAL_FAILURE, or the test would go on with adapters that were
        // not opened.
        ASSERT_NO_FATAL_FAILURE(StartTestFamilyDriverMode());
        // The round-robin queue positions are global and outlive an adapter, so they are set back
        // here. Without this the queues a test sees would depend on the tests that ran before it.
        Global_VrexNextTxQueue = 0;
        Global_VrexLastRxQueue = 0;
        for (uint32_t i = 0; i < keys.size(); ++i) {
            KOP_DEVICE_LOCATION location{};
            location.Packed = KopMakePackedLocation(0, 3, 0, i);
            // The list function takes the location as two 64-bit halves. They are copied out
            // bytewise, the first eight bytes as the low half and the next eight as the high half.
            uint64_t low = 0;
            uint64_t high = 0;
            std::memcpy(&low, &location, sizeof(low));
            std::memcpy(&high, reinterpret_cast<uint8_t*>(&location) + sizeof(low), sizeof(high));
            VREX_ADAPTER_NODE* node = VrexAddAdapterToList(&List, low, high, nullptr, 0, 0);
            ASSERT_NE(node, nullptr);
            ASSERT_EQ(VrexInitializeAdapter(VREX_INIT_TXRX | VREX_INIT_READS_MAC_ADDRESS, node), KOP_SUCCESS);
            // The module brings no test table of its own, so the engine's functions are stored by
            // hand once the adapter is initialized. Calls through the node's slots in the tests
            // below depend on this.
            VrexFillerStoreEngine(&node->Functions);
            Nodes.push_back(node);
            // Each node gets a record of its own at the same index. The fixture owns the records
            // and frees them in TearDown, while the nodes belong to the adapter list.
            VREX_TXRX_PARAMETERS* parameters = VrexAllocateTxRxParameters(0);
            ASSERT_NE(parameters, nullptr);
            parameters->PacketFormat = kEngineDiagnosticFormat;
            parameters->PacketSize = 128;
            parameters->TxPacketPacingDisabled = 1;
            Parameters.push_back(parameters);
            // The order matters: a reset switches the units off, so they are turned on last, after
            // the start. The link is left alone here; a test brings it up with ResetLink or leaves
            // that to the engine function it calls.
            ASSERT_EQ(KopResetAdapter(node->Handle), KOP_SUCCESS);
            ASSERT_EQ(KopStartAdapter(node->Handle), KOP_SUCCESS);
            ASSERT_EQ(KopSetTransmitUnit(node->Handle, 1), KOP_SUCCESS);
            ASSERT_EQ(KopSetReceiveUnit(node->Handle, 1), KOP_SUCCESS);
        }
    }

    // One adapter with a loopback of the given mode in place (MAC loopback by default).
    void OpenLoopback(uint32_t mode = 1, uint32_t queues = 1, uint32_t depth = 16) {
        // With no cable on the port, frames can come back only through the loopback, so a frame
        // that is received has passed through the adapter's own path.
        ASSERT_NO_FATAL_FAILURE(Open({"wire=none"}, queues, depth));
        ResetLink(0, mode);
    }

    // Two pools of one queue each, in MAC loopback: frames to the station address land in queue 0,
    // frames to the second receive address in queue 1.
    void OpenTwoPools() {
        // Two queues, two pools and two receive addresses are all needed for the split: with one
        // address entry there would be nothing to steer frames to the second queue. The link is
        // put in loopback before the pools are set up.
        ASSERT_NO_FATAL_FAILURE(Open({"wire=none pools=2 rar_entries=2"}, 2));
        ResetLink(0, 1);
        uint32_t addresses = 0, pools = 0, queues_per_pool = 0;
        uint8_t multi_queue = 0;
        ASSERT_EQ(_VrexGenericSetupZonqForTest(N(), &addresses, &pools, &queues_per_pool, &multi_queue, 1),
                  KOP_SUCCESS);
    }

    // Mode 0 asks for neither a forced speed nor a loopback. On a port without a cable that leaves
    // no link, which the no-link tests rely on; on cabled ports it brings up the normal link.
    void ResetLink(size_t i, uint32_t loopback_mode = 0) {
        KOP_LINK_SETTINGS settings{};
        settings.Size = sizeof(settings);
        if (loopback_mode != 0) settings.ForcedSpeedDuplex = 0x8000;
        settings.LoopbackMode = loopback_mode;
        ASSERT_EQ(KopResetLink(Nodes[i]->Handle, &settings, nullptr), KOP_SUCCESS);
    }

    emu::EmuHost& H() { return Host->host(); }
    emu::EmuWirePort& Port(size_t i) {
        emu::EmuWirePort* port = H().Component<emu::EmuWire>().FindPort(KopMakePackedLocation(0, 3, 0, i));
        // The function returns a reference and so cannot use a fatal gtest assertion, which needs
        // a void function. A port that is missing ends the program instead.
        if (port == nullptr) std::abort();
        return *port;
    }
    VREX_ADAPTER_NODE* N(size_t i = 0) { return Nodes[i]; }
    VREX_TXRX_PARAMETERS* P(size_t i = 0) { return Parameters[i]; }

    // The lock-step loopback record: every frame compared.
    void LockStepRecord(uint64_t frames) {
        // The send and the receive goal are set alike. A test that loses frames on purpose
        // overrides the receive goal with 0 afterwards, as a goal equal to the sent count could
        // not be reached.
        P()->PacketsToSend = frames;
        P()->PacketsToReceive = frames;
        P()->VerifyReceiveData = 1;
    }
    uint32_t LockStep() {
        // The frames are addressed to the adapter's own station address, so the loopback hands
        // them back to it. The stop flag is local and starts at 0, so such a run has to end by its
        // goals or by a failure.
        int32_t stop = 0;
        return _VrexGenericTestTransmitAndReceiveLockStep(N(), P(), N()->MacAddress, 0, nullptr, &stop);
    }

    // Stops the test through the progress callback once the node sent `frames` frames.
    void StopAfter(uint64_t frames, int32_t* stop) {
        // Call this after Open, since it registers on the node, and keep the flag alive until the
        // run has ended. The interval of 1 makes the callback run as often as the engine allows.
        g_engine_stop = stop;
        g_engine_stop_after = frames;
        ASSERT_EQ(VrexRegisterTxRxCallback(N(), EngineStopCallback, 1, N()), KOP_SUCCESS);
    }

    // A frame for us with other data arrives on port 0 just ahead of the third frame.
    void ForeignFrameAheadOfTheThird() {
        emu::EmuWirePort& port = Port(0);
        // The port's handler is replaced by one that holds a copy of the old handler and its own
        // arrival count. On the third frame it delivers twice, the altered copy first, so four
        // frames sent become five received. The wrapper stays until the caller puts the old
        // handler back.
        port.Receive = [arrivals = 0, receive = port.Receive](const emu::EmuWireFrame& frame) mutable {
            if (++arrivals == 3) {
                emu::EmuWireFrame foreign = frame;
                // Byte 80 lies behind the headers, in the part the engine compares, so the copy is
                // addressed to us and still differs from what was sent.
                foreign.Bytes[80] ^= 0x5A;
                receive(foreign);
            }
            receive(frame);
        };
    }

    void RecordOptions(std::vector<uint32_t>* options) {
        // Install this only once per opened adapter. A second call would save the recorder itself
        // as the function to forward to, and the next send would call itself without end. The
        // vector has to outlive the run.
        g_engine_transmit = N()->Handle->Functions.TransmitDataOnQueue;
        N()->Handle->Functions.TransmitDataOnQueue = EngineRecordingTransmit;
        g_engine_options = options;
    }

    std::unique_ptr<TestHost> Host;
    std::unique_ptr<TestFamilyModule> Module;
    VREX_ADAPTER_NODE* List = nullptr;
    std::vector<VREX_ADAPTER_NODE*> Nodes;
    std::vector<VREX_TXRX_PARAMETERS*> Parameters;
    uint32_t DataBufferSize = 0x4000;  // bytes of each descriptor's buffer, set before Open
};

// ---- preparing an adapter ----

TEST_F(VrexEngineTest, LinkRule_LoopbackModesThatCarryFramesWithoutLink) {
    ASSERT_NO_FATAL_FAILURE(Open({"wire=none"}));
    const struct {
        uint32_t Mode;
        bool Usable;
    } cases[] = {{0, false}, {1, true}, {4, false}, {5, true}, {7, true}};
    // The rows share one adapter, so each reset has to replace the mode before it. Mode 4 follows
    // mode 1, which is usable: a state left over from the earlier row would show as a wrong
    // answer.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Mode);
        ResetLink(0, c.Mode);
        EXPECT_EQ(_VrexCheckForValidLinkState(N()), c.Usable);
    }
}

TEST_F(VrexEngineTest, LinkPoll_TimeoutsAndStopFlagInVirtualTime) {
    ASSERT_NO_FATAL_FAILURE(Open({"wire=none"}));
    const struct {
        const char* Name;
        uint32_t Timeout;
        int32_t Stop;
        uint64_t ElapsedMs;  // virtual time the poll takes, to the 100 ms step
    } cases[] = {{"150 ms: checks at 100 and 200", 150, 0, 200},
                 {"0: twenty seconds", 0, 0, 20000},
                 {"stop already set", 0, 1, 0}};
    // The poll first waits and then checks in 100 ms steps, so a timeout of 150 ms is rounded up
    // to the check at 200 ms. With the flag already set it has to return without any wait.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        int32_t stop = c.Stop;
        const uint64_t start = H().NowNanoseconds();
        EXPECT_FALSE(_VrexPollForValidLink(N(), &stop, c.Timeout));
        const uint64_t elapsed_ms = (H().NowNanoseconds() - start) / 1'000'000;
        EXPECT_GE(elapsed_ms, c.ElapsedMs);
        // The margin is half a poll step, so a single extra wait of 100 ms fails the row.
        EXPECT_LT(elapsed_ms, c.ElapsedMs + 50);
    }
    EXPECT_FALSE(_VrexPollForValidLink(nullptr, nullptr, 0));
}

int g_engine_callbacks = 0;
void EngineCountCallback(void*) { ++g_engine_callbacks; }

TEST_F(VrexEngineTest, ProgressCallback_RunsOncePerIntervalDuringThePoll) {
    ASSERT_NO_FATAL_FAILURE(Open({"wire=none"}));
    g_engine_callbacks = 0;
    ASSERT_EQ(VrexRegisterTxRxCallback(N(), EngineCountCallback, 1000, nullptr), KOP_SUCCESS);
    // The interval is counted from the last call, so it is set to the present. Otherwise the time
    // since the adapter was opened could add a callback at the start of the poll.
    N()->CallbackLastTime = KopGetTimeStamp();
    EXPECT_FALSE(_VrexPollForValidLink(N(), nullptr, 5000));
    // Five intervals of 1,000 ms fit into the 5,000 ms poll, but time is looked at in 100 ms
    // steps. If each call slips by one step they fall at 1,100, 2,200, 3,300 and 4,400 ms, which
    // makes four.
    EXPECT_GE(g_engine_callbacks, 4);
    EXPECT_LE(g_engine_callbacks, 5);
}

TEST_F(VrexEngineTest, StartAdapterForTest_ResetsUnlessToldAndReportsOnlyTheOffloadFailure) {
    ASSERT_NO_FATAL_FAILURE(OpenLoopback());
    // DontStartAdapter alone resets: the reset stops the units, so nothing is sent until the
    // enable flag switches them on again.
    P()->DontStartAdapter = 1;
    EXPECT_EQ(_VrexStartAdapterForTest(N(), P(), nullptr, 0), KOP_SUCCESS);
    // The reset must keep the loopback that was in place. Were it dropped, this port without a
    // cable would have no link and the check after the second call would fail.
    EXPECT_EQ(N()->LinkState.LoopbackMode, 1u);
    EXPECT_EQ(_VrexStartAdapterForTest(N(), P(), nullptr, 1), KOP_SUCCESS);
    EXPECT_TRUE(_VrexCheckForValidLinkState(N()));
    EXPECT_EQ(_VrexStartAdapterForTest(nullptr, P(), nullptr, 1), KOP_INVALID_PARAMETER);
    KOP_LINK_SETTINGS settings{};
    // The mode is set to a value other than 0 beforehand, so the 0 read back shows that the record
    // was cleared although the answer is \"not implemented\".
    settings.LoopbackMode = 9;
    EXPECT_EQ(VrexGetDefaultLinkSettings(N(), &settings), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(settings.LoopbackMode, 0u);
}

// ---- the lock-step loopback ----

TEST_F(VrexEngineTest, LockStep_FiftyThousandFramesInSecondsOfRealTime) {
    ASSERT_NO_FATAL_FAILURE(OpenLoopback());
    LockStepRecord(50000);
    // The limit is on processor time, not on time by the clock, so a busy machine does not fail
    // the test. Virtual time would not reveal a slow loop at all.
    const double cpu_start = ProcessCpuSeconds();
    EXPECT_EQ(LockStep(), KOP_SUCCESS);
    EXPECT_LT(ProcessCpuSeconds() - cpu_start, 20.0);
    EXPECT_EQ(N()->Statistics.PacketsSent, 50000u);
    EXPECT_EQ(N()->Statistics.PacketsReceived, 50000u);
    EXPECT_EQ(N()->Statistics.ComparePasses, 50000u);
    EXPECT_EQ(N()->Statistics.CompareFailures, 0u);
    EXPECT_EQ(Port(0).FramesSent, 50000u);
}

TEST_F(VrexEngineTest, LockStep_CorruptedByteFailsFromOffset44AndIsStored) {
    const struct {
        uint32_t Byte;
        bool Continue;
        uint32_t Status;
        uint64_t Failures;
    } cases[] = {
        {44, false, VREX_PACKET_FAILED_VALIDATION, 1},
        {100, false, VREX_PACKET_FAILED_VALIDATION, 1},
        {43, false, KOP_SUCCESS, 0},  // header bytes are never compared
        {60, true, KOP_SUCCESS, 1},
    };
    // Each row damages the third of five frames. A run that stops at the failure has sent exactly
    // three frames; the row that continues answers success but still counts the failure. Bytes 43
    // and 44 sit on the two sides of the first compared offset.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "byte " << c.Byte << (c.Continue ? " continue" : ""));
        ASSERT_NO_FATAL_FAILURE(OpenLoopback());
        LockStepRecord(5);
        P()->ContinueAfterVerifyError = c.Continue;
        Port(0).Corrupt = emu::EmuFaultOnce(3);
        Port(0).CorruptByte = c.Byte;
        EXPECT_EQ(LockStep(), c.Status);
        EXPECT_EQ(N()->Statistics.CompareFailures, c.Failures);
        if (c.Failures != 0 && !c.Continue) {
            EXPECT_EQ(N()->Statistics.PacketsSent, 3u);
            VREX_CORRUPTED_PACKET* stored = VrexGetCorruptedPacket(N());
            ASSERT_NE(stored, nullptr);
            EXPECT_EQ(stored->BadOffset, c.Byte);
            // The stored length is that of the whole frame, 128 bytes, although the comparison
            // starts at 44.
            EXPECT_EQ(stored->CompareLength, 128u);
            // The wire inverts the damaged byte, so one stored frame holds the complement of the
            // other there. The cast is needed because the complement is computed as an int.
            EXPECT_EQ(stored->FirstFrame[c.Byte], static_cast<uint8_t>(~stored->SecondFrame[c.Byte]));
        }
        TearDown();
    }
}

TEST_F(VrexEngineTest, LockStep_DroppedFrameEndsTheRunUnlessMissingFramesAreTolerated) {
    for (bool tolerate : {false, true}) {
        SCOPED_TRACE(tolerate ? "tolerated" : "not tolerated");
        ASSERT_NO_FATAL_FAILURE(OpenLoopback());
        LockStepRecord(5);
        // With the receive goal at 0 the send goal alone ends the run. When the second frame is
        // lost, the strict run stops at two sent and one received; the tolerant one goes on to
        // five sent and four received. Nothing is compared for a lost frame, so no failure is
        // counted.
        P()->PacketsToReceive = 0;
        P()->ContinueOnMissingPacket = tolerate;
        Port(0).Drop = emu::EmuFaultOnce(2);
        EXPECT_EQ(LockStep(), tolerate ? KOP_SUCCESS : VREX_EXPECTED_PACKET_NOT_RECEIVED);
        EXPECT_EQ(N()->Statistics.PacketsSent, tolerate ? 5u : 2u);
        EXPECT_EQ(N()->Statistics.PacketsReceived, tolerate ? 4u : 1u);
        EXPECT_EQ(N()->Statistics.CompareFailures, 0u);
        TearDown();
    }
}

TEST_F(VrexEngineTest, LockStep_ForeignFrameAheadOfTheRightOneCountsNoFailure) {
    ASSERT_NO_FATAL_FAILURE(OpenLoopback());
    LockStepRecord(4);
    emu::EmuWirePort& port = Port(0);
    auto receive = port.Receive;
    ForeignFrameAheadOfTheThird();
    // The engine must look past a frame that differs when the right one follows. The extra frame
    // shows in the received count, 4 + 1 = 5, but neither in the passes nor in the failures.
    EXPECT_EQ(LockStep(), KOP_SUCCESS);
    EXPECT_EQ(N()->Statistics.CompareFailures, 0u);
    EXPECT_EQ(N()->Statistics.ComparePasses, 4u);
    EXPECT_EQ(N()->Statistics.PacketsReceived, 5u);
    port.Receive = receive;
}

TEST_F(VrexEngineTest, LockStep_CrcErrorMarkFailsTheRoundWhenAsked) {
    for (bool stop_on_mark : {false, true}) {
        SCOPED_TRACE(stop_on_mark ? "stop on write-back error" : "mark ignored");
        ASSERT_NO_FATAL_FAILURE(OpenLoopback());
        // The adapter is told to keep frames with a bad CRC, because the error mark can be seen
        // only on a frame that reaches the receive ring.
        KopSetStoreBadPacket(N()->Handle, 1);
        // Four frames are sent and the second is damaged. With the mark ignored all four count as
        // good, since byte 20 lies ahead of the compared range; with the option set the mark alone
        // fails the round.
        LockStepRecord(4);
        P()->StopOnDescWbError = stop_on_mark;
        Port(0).Corrupt = emu::EmuFaultOnce(2, 1);  // the byte and the CRC
        Port(0).CorruptByte = 20;  // a header byte: the comparison alone does not see it
        EXPECT_EQ(LockStep(), stop_on_mark ? VREX_PACKET_FAILED_VALIDATION : KOP_SUCCESS);
        EXPECT_EQ(N()->Statistics.CompareFailures, stop_on_mark ? 1u : 0u);
        TearDown();
    }
}

TEST_F(VrexEngineTest, LockStep_NoLinkAnswersBeforeSending) {
    ASSERT_NO_FATAL_FAILURE(Open({"wire=none"}));
    ResetLink(0);
    LockStepRecord(3);
    // The link is checked before the first frame is built or sent, which the empty wire confirms.
    EXPECT_EQ(LockStep(), KOP_ADAPTER_HAS_NO_LINK);
    EXPECT_EQ(Port(0).FramesSent, 0u);
    int32_t stop = 0;
    EXPECT_EQ(_VrexGenericTestTransmitAndReceiveLockStep(nullptr, P(), nullptr, 0, nullptr, &stop),
              KOP_INVALID_PARAMETER);
}

TEST_F(VrexEngineTest, LockStep_ZeroFramesToSendRunsUntilStopped) {
    ASSERT_NO_FATAL_FAILURE(OpenLoopback());
    LockStepRecord(0);
    int32_t stop = 0;
    // Nothing but the flag ends this run, as the send goal is 0. The callback raises it once seven
    // frames have gone.
    ASSERT_NO_FATAL_FAILURE(StopAfter(7, &stop));
    EXPECT_EQ(_VrexGenericTestTransmitAndReceiveLockStep(N(), P(), N()->MacAddress, 0, nullptr, &stop), KOP_SUCCESS);
    EXPECT_GE(N()->Statistics.PacketsSent, 7u);
    // A stop takes effect between rounds: a frame that was sent is still taken back, so both
    // counts agree however many rounds ran.
    EXPECT_EQ(N()->Statistics.PacketsReceived, N()->Statistics.PacketsSent);
}

TEST_F(VrexEngineTest, LockStepSegments_SendsPiecesUntilTheBytesWentAndTakesThemBack) {
    ASSERT_NO_FATAL_FAILURE(OpenLoopback());
    LockStepRecord(6);
    P()->PacketSize = 1000;
    // Each transmit covers 3,000 bytes in pieces of 1,000, so it takes three pieces. The options
    // read 3 on a piece that another one follows and 1 on the last. Six pieces make two such
    // groups, and every piece counts as a frame sent and received.
    P()->BytesPerTransmit = 3000;
    std::vector<uint32_t> options;
    RecordOptions(&options);
    EXPECT_EQ(LockStep(), KOP_SUCCESS);
    EXPECT_EQ(options, (std::vector<uint32_t>{3, 3, 1, 3, 3, 1}));
    EXPECT_EQ(N()->Statistics.PacketsSent, 6u);
    EXPECT_EQ(N()->Statistics.PacketsReceived, 6u);
    EXPECT_EQ(N()->Statistics.ComparePasses, 6u);
}

TEST_F(VrexEngineTest, LockStepVlan_FrameKCarriesIdKAndTheStrippedTagIsChecked) {
    ASSERT_NO_FATAL_FAILURE(OpenLoopback());
    uint32_t control = 0;
    // The control register is read first and written back with one bit added, so its other
    // settings stay as the start left them.
    ASSERT_EQ(KopReadMacRegister32(N()->Handle, 0x2000, &control), KOP_SUCCESS);
    ASSERT_EQ(KopWriteMacRegister32(N()->Handle, 0x2000, control | 0x10), KOP_SUCCESS);  // the device strips tags
    LockStepRecord(3);
    P()->VlanStrippingEnabled = 1;
    EXPECT_EQ(LockStep(), KOP_SUCCESS);
    ASSERT_EQ(Port(0).Tap.size(), 3u);
    // The tap shows the frame as it went over the wire, with the tag still in it: 0x8100 at byte
    // 12 and the tag's id at byte 14. The ids start at 1, not 0.
    for (uint16_t k = 1; k <= 3; ++k) {
        const std::vector<uint8_t>& bytes = Port(0).Tap[k - 1].Bytes;
        EXPECT_EQ(VrexGetBe16(bytes.data() + 12), 0x8100);
        EXPECT_EQ(VrexGetBe16(bytes.data() + 14), k);
    }
    // The id after 4,095 is 0.
    uint32_t options = 1;
    // The id has twelve bits, so 4,095 is the largest and the next one wraps to 0. The option
    // value goes from 1 to 5: the tag's bit is added and the bit already set is kept.
    uint32_t id = 4095;
    _VrexSetNextVlanTag(N(), P(), &options, &id);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(options, 5u);
}

// ---- sending one frame, queues ----

TEST_F(VrexEngineTest, QueueSelection_RoundRobinFromAFreshIndex) {
    ASSERT_NO_FATAL_FAILURE(OpenLoopback(1, 4));
    // Without a fixed queue the position is raised before it is used. From the 0 that Open stores
    // the first choice is queue 1, and with four queues the one after 3 is 0.
    P()->TxQueueNumber = VREX_NO_LIMIT;
    std::vector<uint32_t> queues;
    for (int n = 0; n < 5; ++n) {
        _VrexSelectTestQueue(N(), P(), 1);
        queues.push_back(KopGetCurrentTxQueue(N()->Handle));
    }
    EXPECT_EQ(queues, (std::vector<uint32_t>{1, 2, 3, 0, 1}));
    // A fixed number is taken as it is and the round robin is passed by.
    P()->TxQueueNumber = 2;
    _VrexSelectTestQueue(N(), P(), 1);
    EXPECT_EQ(KopGetCurrentTxQueue(N()->Handle), 2u);
    // The last argument 0 picks the receive side. It has a position of its own, so its first
    // choice is 1 again although the transmit side has already moved on.
    P()->RxQueueNumber = VREX_NO_LIMIT;
    _VrexSelectTestQueue(N(), P(), 0);
    EXPECT_EQ(KopGetCurrentRxQueue(N()->Handle), 1u);
}

TEST_F(VrexEngineTest, SendOnePacket_RevisionZeroRoundsTo128Bytes) {
    // On MAC types 0x46 and 0x47 at revision 0 the length is cut down to a multiple of 128 but
    // never below 128: 300 becomes 256, 200 becomes 128, and 60 is raised to 128. The last two
    // rows change the revision or the MAC type and keep their length.
    const struct {
        uint64_t MacType;
        const char* Revision;
        uint32_t Length, Sent;
    } cases[] = {{0x46, "revision=0", 60, 128},  {0x46, "revision=0", 200, 128}, {0x47, "revision=0", 300, 256},
                 {0x46, "revision=1", 60, 60}, {0x36, "revision=0", 200, 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.MacType << " " << c.Revision << std::dec << " " << c.Length);
        ASSERT_NO_FATAL_FAILURE(Open({std::string("wire=none ") + c.Revision}, 1, 16, c.MacType));
        ResetLink(0, 1);
        // The buffer is far larger than the length passed in, so a length that is raised to 128
        // still reads bytes that exist.
        std::vector<uint8_t> frame(VREX_FRAME_BUFFER_SIZE, 0x11);
        uint32_t options = 1;
        EXPECT_EQ(_VrexSendOnePacket(N(), P(), 0, frame.data(), c.Length, &options), KOP_SUCCESS);
        // Frames reach the tap as virtual time passes, so a short delay is needed before it is
        // read. The other transmit tests wait for the same reason.
        KopDelayMilliseconds(1);
        ASSERT_EQ(Port(0).Tap.size(), 1u);
        EXPECT_EQ(Port(0).Tap[0].Bytes.size(), c.Sent);
        EXPECT_EQ(N()->Statistics.PacketsSent, 1u);
        TearDown();
    }
}

// ---- transmit tests ----

TEST_F(VrexEngineTest, TransmitLoop_ZeroFramesToSendStopsAfterTheFirst) {
    // A goal of 0 means one frame here. The lock-step run treats the same value differently and
    // goes on until it is stopped.
    const struct {
        uint64_t ToSend;
        uint64_t Sent;
    } cases[] = {{0, 1}, {3, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ToSend);
        ASSERT_NO_FATAL_FAILURE(OpenLoopback());
        P()->PacketsToSend = c.ToSend;
        int32_t stop = 0;
        EXPECT_EQ(_VrexTransmit(N(), P(), nullptr, 0, nullptr, &stop), KOP_SUCCESS);
        KopDelayMilliseconds(1);
        EXPECT_EQ(N()->Statistics.PacketsSent, c.Sent);
        EXPECT_EQ(Port(0).FramesSent, c.Sent);
        TearDown();
    }
}

// The ring holds 7 frames: a count it holds goes in one batch, a larger one in ring-fulls, and
// the counters show what the access layer reported.
TEST_F(VrexEngineTest, TransmitTest_SamePacketPathCountsWhatTheRingSent) {
    const struct {
        uint64_t ToSend, Sent;
    } cases[] = {{5, 5}, {20, 21}};
    // With a goal of 20 the ring is sent in fulls of 7, and after two of them only 14 have gone,
    // so a third follows and the count ends at 21. The overshoot is expected: the counters must
    // show what was sent, not what was asked for.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ToSend);
        ASSERT_NO_FATAL_FAILURE(OpenLoopback(1, 1, 8));
        P()->PacketsToSend = c.ToSend;
        int32_t stop = 0;
        EXPECT_EQ(N()->Functions.VrexFuncTestTransmit(N(), P(), nullptr, nullptr, 0, nullptr, &stop), KOP_SUCCESS);
        KopDelayMilliseconds(1);
        EXPECT_EQ(N()->TestState, 5u);
        EXPECT_EQ(N()->Statistics.PacketsSent, c.Sent);
        EXPECT_EQ(Port(0).FramesSent, c.Sent);
        // The ring is filled with one prepared frame, so all frames on the wire are equal to the
        // first.
        for (const auto& entry : Port(0).Tap) EXPECT_EQ(entry.Bytes, Port(0).Tap.front().Bytes);
        TearDown();
    }
}

TEST_F(VrexEngineTest, BlastTransmit_FromAFrameFileCountsTheBlasts) {
    ASSERT_NO_FATAL_FAILURE(OpenLoopback(1, 1, 8));
    const std::string path = (Host->Directory() / "frames.txt").string();
    // Two frames in both spellings the reader takes, with and without blanks between the bytes,
    // each closed by a semicolon.
    std::ofstream(path) << "01 02 03;\nA0B0C0D0;\n";
    P()->PacketsToSend = 8;  // the whole ring
    P()->PacketFormat = 0xFFFFFFFFFF060003ull;  // caller-data payload
    // OpenLoopback has already reset and started the adapter and put the loopback in place, so the
    // test is told to leave all that alone.
    P()->DontResetAdapter = 1;
    P()->DontStartAdapter = 1;
    P()->PacketPacingMicrosecondValue = 1000;
    // The blast runs until another caller stops it.
    int32_t stop = 0;
    H().ScheduleAt(H().NowNanoseconds() + 1'200'000'000ull, [&stop]() { stop = 1; });
    // The file name travels in the data argument as bytes, so the closing zero has to be added by
    // hand.
    std::vector<uint8_t> name(path.begin(), path.end());
    name.push_back(0);
    EXPECT_EQ(_VrexGenericTestBlastTransmit(N(), P(), nullptr, nullptr, name.data(), &stop), KOP_SUCCESS);
    EXPECT_EQ(P()->PacketSize, 128u);
    KopDelayMilliseconds(1);
    EXPECT_EQ(N()->Statistics.PacketsSent, Port(0).FramesSent);
    ASSERT_GE(Port(0).Tap.size(), 3u);
    // The caller's data starts behind the headers that this packet format puts in front. The
    // comparisons below therefore skip that many bytes, and they ask only for a minimum size,
    // since such short frames may be padded.
    const uint32_t header = _VrexGetPacketHeaderLength(N(), 6);
    const uint8_t first[] = {0x01, 0x02, 0x03};
    const uint8_t second[] = {0xA0, 0xB0, 0xC0, 0xD0};
    // More than seven frames show that the ring was sent at least twice. Only full ring-loads of
    // seven are sent, so the total must divide by 7.
    EXPECT_GT(N()->Statistics.PacketsSent, 7u);
    EXPECT_EQ(N()->Statistics.PacketsSent % 7, 0u);
    EXPECT_GE(Port(0).Tap[0].Bytes.size(), header + 3);
    EXPECT_EQ(std::memcmp(Port(0).Tap[0].Bytes.data() + header, first, 3), 0);
    EXPECT_GE(Port(0).Tap[1].Bytes.size(), header + 4);
    EXPECT_EQ(std::memcmp(Port(0).Tap[1].Bytes.data() + header, second, 4), 0);
    EXPECT_EQ(Port(0).Tap[2].Bytes, Port(0).Tap[0].Bytes);  // the file starts again
}

// ---- receive, BER and wire speed ----

TEST_F(VrexEngineTest, BerPair_TransmitSendsTheCountAndReceiveEndsOnItsGoal) {
    // The key on port 0 names port 1 as its partner and cables both; port 1 needs no key of its
    // own.
    ASSERT_NO_FATAL_FAILURE(Open({"wire=0:3:0.1", ""}));
    KOP_LINK_SETTINGS settings{};
    settings.Size = sizeof(settings);
    int32_t state = 0;
    P()->PacketsToSend = 10;
    EXPECT_EQ(_VrexGenericPerformBerTransmit(N(0), &settings, P(), &state), KOP_SUCCESS);
    EXPECT_EQ(state, 4);
    EXPECT_EQ(N(0)->Statistics.PacketsSent, 10u);
    EXPECT_EQ(Port(0).FramesSent, 10u);
    // The frames wait in the far end's ring; the receive takes them until its goal.
    P(1)->PacketsToReceive = 6;
    int32_t receive_state = 0;
    // Ten frames are waiting and the goal is six, so the receive has to end on its count and not
    // because the ring runs empty.
    EXPECT_EQ(_VrexGenericPerformBerReceive(N(1), &settings, P(1), &receive_state), KOP_SUCCESS);
    EXPECT_EQ(receive_state, 1);
    EXPECT_EQ(N(1)->Statistics.PacketsReceived, 6u);

    // Without a partner the transmit gives up on the link.
    ASSERT_NO_FATAL_FAILURE(TearDown());
    ASSERT_NO_FATAL_FAILURE(Open({"wire=none"}));
    // The state is cleared so that the 1 checked below can come only from this call.
    state = 0;
    EXPECT_EQ(_VrexGenericPerformBerTransmit(N(), &settings, P(), &state), KOP_ADAPTER_HAS_NO_LINK);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(Port(0).FramesSent, 0u);
}

TEST_F(VrexEngineTest, WireSpeed_FollowsTheByteCountersOverVirtualTime) {
    ASSERT_NO_FATAL_FAILURE(OpenLoopback());
    // The engine reads its byte totals through these two slots. They have to be set before the
    // first calculation, which serves only as the starting point for the second.
    N()->Functions.VrexFuncGetTotalBytesTransmitted = EngineBytesTransmitted;
    N()->Functions.VrexFuncGetTotalBytesReceived = EngineBytesReceived;
    ASSERT_EQ(_VrexCalculateCurrentWireSpeed(N()), KOP_SUCCESS);
    std::vector<uint8_t> frame(VREX_FRAME_BUFFER_SIZE, 0x22);
    // A hundred frames of 1,000 bytes with 100 us between them make 800,000 bits in about 10 ms,
    // or roughly 80 million bits per second.
    for (int n = 0; n < 100; ++n) {
        ASSERT_EQ(KopTransmitData(N()->Handle, frame.data(), 1000, nullptr), KOP_SUCCESS);
        KopDelayMicroseconds(100);
    }
    // Saved before the second calculation because that call moves the time stamp on. The expected
    // rate is worked out from the same two stamps the engine uses, so the test does not depend on
    // how long the sends took.
    const uint64_t before = N()->Statistics.LastSpeedTimeStamp;
    ASSERT_EQ(_VrexCalculateCurrentWireSpeed(N()), KOP_SUCCESS);
    const VREX_ADAPTER_STATISTICS& s = N()->Statistics;
    const double seconds =
        static_cast<double>(s.SpeedTimeStamp - before) / (1000.0 * static_cast<double>(KopGetTimeStampsPerMillisecond()));
    const double expected = 100 * 1000 * 8 / seconds;
    EXPECT_NEAR(static_cast<double>(s.TransmitBitsPerSecond), expected, expected * 0.01);
    // A megabit is 2^20 bits here: dividing by 8 and shifting by 17 divides by 1,048,576. A rate
    // of 80,000,000 bits per second gives 76, with the fraction dropped.
    EXPECT_EQ(s.TransmitMegabitsPerSecond, (s.TransmitBitsPerSecond / 8) >> 17);
    EXPECT_EQ(s.TotalMegabitsPerSecond, s.TransmitMegabitsPerSecond + s.ReceiveMegabitsPerSecond);
    // The totals must have been carried over as the base for the next calculation; otherwise the
    // next rate would count these bytes again.
    EXPECT_EQ(s.LastBytesTransmitted, s.TotalBytesTransmitted);
}

// ---- comparisons ----

TEST_F(VrexEngineTest, Compare_SamplesFromOffset44AtTheVerifyPercentage) {
    ASSERT_NO_FATAL_FAILURE(Open({"wire=none"}));
    const std::vector<uint8_t> sent(200, 0x33);
    const struct {
        uint32_t Length, Percentage, Differs;
        bool Equal;
    } cases[] = {
        {200, 10, 54, false},  // every tenth byte from 44
        {200, 10, 55, true},
        {200, 0, 55, false},   // outside 1-100: every byte
        {200, 101, 45, false},
        {200, 100, 43, true},  // header bytes are not compared
        {40, 100, 20, true},   // nothing at or beyond offset 44
    };
    // One byte is inverted per row. At 10 percent the compared offsets are 44, 54, 64 and so on,
    // so a difference at 55 goes unseen, while the same byte is caught at 0 percent.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Percentage << "% difference at " << c.Differs);
        std::vector<uint8_t> received = sent;
        received[c.Differs] ^= 0xFF;
        EXPECT_EQ(_VrexComparePacketData(N(), received.data(), c.Length, sent.data(), c.Length, c.Percentage),
                  c.Equal);
        // The rows share one node, and a row that passes may follow one that failed. A frame
        // stored by the failed row must not still be there when the next row looks.
        EXPECT_EQ(VrexGetCorruptedPacket(N()) != nullptr, !c.Equal);
    }
}

// ---- threads, multi-adapter, same-packet transmit and receive ----

// The threaded test on a MAC loopback, ten frames asked for. With two or more threads the
// transmit body runs to its goal and then the receive body takes what came back.
struct ThreadedRow {
    const char* Name;
    uint32_t Threads;
    uint32_t CorruptFrame;  // the frame (from 1) the wire damages, 0 none
    bool ContinueAfterVerifyError;
    uint32_t Destinations;  // NumberOfDestinationAddresses
    bool SendsRefused;      // frames larger than the adapter's buffers
    uint32_t Status;
    // In each row the received count is the sum of the good frames and the errors; frames for
    // another destination appear in none of the three.
    uint64_t Sent, Received, Good, Errors;
};

TEST_F(VrexEngineTest, ThreadedTest_TwoBodiesEndAndCountBothSides) {
    const ThreadedRow rows[] = {
        {"two bodies", 2, 0, false, 0, false, KOP_SUCCESS, 10, 10, 10, 0},
        {"five threads still run the two bodies once", 5, 0, false, 0, false, KOP_SUCCESS, 10, 10, 10, 0},
        {"one thread", 1, 0, false, 0, false, KOP_SUCCESS, 10, 10, 10, 0},
        {"one thread, a damaged frame ends it", 1, 4, false, 0, false, VREX_PACKET_FAILED_VALIDATION, 4, 4, 3, 1},
        {"one thread goes on past a damaged frame", 1, 4, true, 0, false, KOP_SUCCESS, 10, 10, 9, 1},
        {"two bodies, a damaged frame ends the receive body", 2, 4, false, 0, false, VREX_PACKET_FAILED_VALIDATION,
         10, 4, 3, 1},
        {"two bodies go on past a damaged frame", 2, 4, true, 0, false, KOP_SUCCESS, 10, 10, 9, 1},
        // Frames k = 0, 1, 2, 0, ... go to the destination derived with k: only k = 0 is ours.
        {"one thread, three destinations", 1, 0, false, 3, false, KOP_SUCCESS, 10, 4, 4, 0},
        {"two bodies, three destinations", 2, 0, false, 3, false, KOP_SUCCESS, 10, 4, 4, 0},
        // Nothing is ever sent: the refusal is the answer, not success.
        {"one thread, every send refused", 1, 0, false, 0, true, KOP_INVALID_PARAMETER, 0, 0, 0, 0},
    };
    // A damaged fourth frame ends both kinds of run at four received, but the sent counts differ.
    // One thread alternates, so it has sent four; with two bodies the transmit side has finished
    // its ten before the receive side meets the damage.
    for (const ThreadedRow& row : rows) {
        SCOPED_TRACE(row.Name);
        // Has to be set before the adapter is opened. A buffer of 1,024 bytes is too small for the
        // 1,500-byte frames of the last row, so each send is refused.
        DataBufferSize = row.SendsRefused ? 1024 : 0x4000;
        ASSERT_NO_FATAL_FAILURE(OpenLoopback());
        P()->Threads = row.Threads;
        P()->PacketsToSend = 10;
        P()->VerifyReceiveData = 1;
        P()->ContinueAfterVerifyError = row.ContinueAfterVerifyError;
        P()->NumberOfDestinationAddresses = row.Destinations;
        if (row.SendsRefused) P()->PacketSize = 1500;
        if (row.CorruptFrame != 0) {
            Port(0).Corrupt = emu::EmuFaultOnce(row.CorruptFrame);
            Port(0).CorruptByte = 100;
        }
        int32_t stop = 0;
        // A run that cannot reach its goal is stopped from outside after its first seconds.
        if (row.SendsRefused) H().ScheduleAt(H().NowNanoseconds() + 1'500'000'000ull, [&stop]() { stop = 1; });
        EXPECT_EQ(_VrexGenericTransmitAndReceive(N(), P(), N()->MacAddress, 0, nullptr, &stop), row.Status);
        // The run with two bodies raises the caller's flag itself, so a caller that wants to use
        // the flag again has to clear it first.
        if (row.Threads >= 2) {
            EXPECT_EQ(stop, 1);
        }
        EXPECT_EQ(N()->Statistics.PacketsSent, row.Sent);
        EXPECT_EQ(Port(0).FramesSent, row.Sent);
        EXPECT_EQ(N()->Statistics.PacketsReceived, row.Received);
        EXPECT_EQ(N()->Statistics.GoodPacketsReceived, row.Good);
        EXPECT_EQ(N()->Statistics.ReceiveErrors, row.Errors);
        if (row.Destinations != 0) {
            ASSERT_EQ(Port(0).Tap.size(), row.Sent);
            for (size_t k = 0; k < Port(0).Tap.size(); ++k) {
                uint8_t expected[6];
                std::memcpy(expected, N()->MacAddress, 6);
                // The destination is derived by raising byte 2 of the station address by k modulo
                // the number of destinations. With three of them, frames 0, 3, 6 and 9 carry the
                // unchanged address, which gives the four received frames.
                expected[2] = static_cast<uint8_t>(expected[2] + k % row.Destinations);
                EXPECT_EQ(std::memcmp(Port(0).Tap[k].Bytes.data(), expected, 6), 0) << "frame " << k;
            }
        }
        TearDown();
    }
}

// The same-packet test through the TransmitAndReceive slot, 20 frames on a MAC loopback whose ring
// holds the whole count.
constexpr uint32_t kSamePacketAllLost = 0xFFFFFFFF;  // in CorruptFrame: the wire drops every frame

struct SamePacketRow {
    const char* Name;
    uint32_t Threads;
    bool RandomSize;  // frames of random size: the threaded test runs instead
    bool Verify;
    uint32_t CorruptFrame;  // the frame (from 1) the wire damages, 0 none
    bool ContinueAfterVerifyError;
    uint32_t Status;
    // The received count includes the damaged frame: a failure on the fifth frame reads 5 received
    // and 1 error.
    uint64_t Received, Errors;
};

TEST_F(VrexEngineTest, SamePacketTransmitAndReceive_CountsBothSides) {
    const SamePacketRow rows[] = {
        {"the ring sends, every frame compared", 1, false, true, 0, false, KOP_SUCCESS, 20, 0},
        {"without verification the frames are counted", 1, false, false, 0, false, KOP_SUCCESS, 20, 0},
        {"a damaged frame fails the sender test", 1, false, true, 5, false, VREX_SENDER_TEST_FAILED, 5, 1},
        {"it goes on past a damaged frame when asked", 1, false, true, 5, true, KOP_SUCCESS, 20, 1},
        {"two bodies", 2, false, true, 0, false, KOP_SUCCESS, 20, 0},
        {"two bodies, a damaged frame", 2, false, true, 5, false, VREX_PACKET_FAILED_VALIDATION, 5, 1},
        {"random sizes run the threaded test", 1, true, true, 0, false, KOP_SUCCESS, 20, 0},
        // Every frame lost on the wire: with verification that is "Expected packet was not received".
        {"nothing comes back", 1, false, true, kSamePacketAllLost, false, VREX_EXPECTED_PACKET_NOT_RECEIVED, 0, 0},
        {"nothing comes back, not verified", 1, false, false, kSamePacketAllLost, false, KOP_SUCCESS, 0, 0},
    };
    for (const SamePacketRow& row : rows) {
        SCOPED_TRACE(row.Name);
        // A ring of 32 descriptors has room for all 20 frames at once, so the whole count can be
        // sent in one batch and waits there to be received.
        ASSERT_NO_FATAL_FAILURE(OpenLoopback(1, 1, 32));
        P()->PacketsToSend = 20;
        P()->Threads = row.Threads;
        P()->VerifyReceiveData = row.Verify;
        P()->ContinueAfterVerifyError = row.ContinueAfterVerifyError;
        if (row.RandomSize) {
            P()->GenerateRandomPacketSize = 1;
            P()->MinRandomPacketSize = 60;
            P()->MaxRandomPacketSize = 1500;
        }
        // The marker for a lost wire has to be tested first. In the branch below it would be taken
        // for the number of a frame that never comes, and nothing would be lost.
        if (row.CorruptFrame == kSamePacketAllLost) {
            Port(0).Drop = emu::EmuFaultAlways();
        } else if (row.CorruptFrame != 0) {
            Port(0).Corrupt = emu::EmuFaultOnce(row.CorruptFrame);
            Port(0).CorruptByte = 100;
        }
        int32_t stop = 0;
        EXPECT_EQ(
            N()->Functions.VrexFuncTestTransmitAndReceive(N(), P(), nullptr, N()->MacAddress, 0, nullptr, &stop),
            row.Status);
        // All 20 frames go out in every row, including the failing ones: a damaged or lost frame
        // is noticed on the receive side, after the sending is done.
        EXPECT_EQ(N()->Statistics.PacketsSent, 20u);
        EXPECT_EQ(Port(0).FramesSent, 20u);
        EXPECT_EQ(N()->Statistics.PacketsReceived, row.Received);
        EXPECT_EQ(N()->Statistics.ReceiveErrors, row.Errors);
        if (row.RandomSize) {
            // Each frame is built again: not all of one size.
            bool sizes_differ = false;
            for (const auto& entry : Port(0).Tap) sizes_differ |= entry.Bytes.size() != Port(0).Tap[0].Bytes.size();
            EXPECT_TRUE(sizes_differ);
        }
        TearDown();
    }
}

// Two cabled ports in the multi-adapter list, each entry's frames addressed to the other port
// (or to broadcast); five frames asked for. -1: not looked at.
struct MultiAdapterRow {
    const char* Name;
    // As the rows use them, role 1 sends and receives, 2 only sends, 3 only receives and 0 takes
    // no part.
    uint32_t Role0, Role1;
    bool SecondToBroadcast;
    bool AcceptBroadcast, Verify;
    uint32_t CorruptSecondPort;  // the frame (from 1) of port 1 the wire damages, 0 none
    uint32_t PacketSize;
    uint32_t Status;
    // The wire columns count pieces and the sent columns count whole frames, so five frames of two
    // pieces read 10 and 5.
    int64_t Wire0, Wire1, Sent0, Sent1, Received0, Errors0, Received1, Errors1;
    uint32_t PiecesPerFrame;  // transmit options of port 0: bit 0 on the last piece only
    // A frame of this size for port 1 arrives first, in pieces of 2,048 bytes; 0: none.
    uint32_t ChainedFrameToSecond = 0;
};

TEST_F(VrexEngineTest, MultiAdapter_RolesDecideWhoSendsAndWhoReceives) {
    const MultiAdapterRow rows[] = {
        {"port 0 only receives, port 1 only sends", 3, 2, false, false, false, 0, 128, KOP_SUCCESS, 0, 5, 0, 5, 4, 0,
         0, 0, 0},
        {"both send and receive", 1, 1, false, false, true, 0, 128, KOP_SUCCESS, 5, 4, 5, 4, 4, 0, 4, 0, 1},
        {"a damaged frame is a receive error", 3, 2, false, false, true, 2, 128, KOP_SUCCESS, 0, 5, 0, 5, 3, 1, 0, 0,
         0},
        {"a broadcast frame is an error", 3, 2, true, false, false, 0, 128, KOP_SUCCESS, 0, 5, 0, 5, 0, 4, 0, 0, 0},
        {"a broadcast frame is accepted when asked", 3, 2, true, true, false, 0, 128, KOP_SUCCESS, 0, 5, 0, 5, 4, 0,
         0, 0, 0},
        {"an entry without a role takes no part", 0, 2, false, false, false, 0, 128, KOP_SUCCESS, 0, 5, 0, 5, 0, 0, 0,
         0, 0},
        {"no entry with a role", 0, 0, false, false, false, 0, 128, KOP_INVALID_PARAMETER, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        // A frame goes out as pieces of at most 2,048 bytes; a size above 12,272 is lowered to it.
        {"3,000-byte frames in two pieces", 2, 3, false, false, false, 0, 3000, KOP_SUCCESS, 10, 0, 5, 0, 0, 0, -1,
         -1, 2},
        {"16,000 bytes become 12,272 in six pieces", 2, 3, false, false, false, 0, 16000, KOP_SUCCESS, 30, 0, 5, 0, 0,
         0, -1, -1, 6},
        // The pieces of one frame make one received frame.
        {"a frame received in two pieces", 2, 3, false, false, false, 0, 128, KOP_SUCCESS, 5, 0, 5, 0, 0, 0, 4, 0, 1,
         3000},
    };
    // The run ends as soon as five frames are sent, before the last one is taken back, so a
    // receiver reaches 4. Of the large sizes, 3,000 bytes split into 2,048 + 952, and 12,272 into
    // five pieces of 2,048 and one of 2,032, which makes 30 pieces for five frames.
    for (const MultiAdapterRow& row : rows) {
        SCOPED_TRACE(row.Name);
        // Buffers of 2,048 bytes force the 3,000-byte frame to span two descriptors on port 1. The
        // size has to be chosen before Open.
        DataBufferSize = row.ChainedFrameToSecond != 0 ? 2048 : 0x4000;
        ASSERT_NO_FATAL_FAILURE(Open({"wire=0:3:0.1", row.ChainedFrameToSecond != 0 ? "rx_chain=split" : ""}));
        ResetLink(0);
        ResetLink(1);
        if (row.ChainedFrameToSecond != 0) {
            std::vector<uint8_t> frame(row.ChainedFrameToSecond, 0x3C);
            std::memcpy(frame.data(), N(1)->MacAddress, 6);
            // Injected before the run starts, so it is the first frame waiting in port 1's ring.
            H().Component<emu::EmuWire>().Inject(Port(1), frame);
        }
        std::vector<uint32_t> options;
        // Only port 0 is recorded, since the helper works on the first node; the piece check below
        // is therefore compared with port 0's wire count.
        RecordOptions(&options);
        ASSERT_EQ(VrexAddTxRxAdapter(N(0), N(1)->MacAddress, row.Role0), KOP_SUCCESS);
        ASSERT_EQ(VrexAddTxRxAdapter(N(1), row.SecondToBroadcast ? VREX_BROADCAST_ADDRESS : N(0)->MacAddress,
                                     row.Role1),
                  KOP_SUCCESS);
        // The record of port 0 drives the whole run, for both adapters; the record of port 1 is
        // not passed in.
        P()->PacketsToSend = 5;
        P()->PacketSize = row.PacketSize;
        P()->VerifyReceiveData = row.Verify;
        P()->AcceptBroadcastPackets = row.AcceptBroadcast;
        if (row.CorruptSecondPort != 0) {
            Port(1).Corrupt = emu::EmuFaultOnce(row.CorruptSecondPort);
            Port(1).CorruptByte = 100;
        }
        int32_t stop = 0;
        EXPECT_EQ(_VrexRunMultipleAdapterTxRx(P(), nullptr, 0, nullptr, &stop), row.Status);
        // The lowered size is written back to the caller's record, not just used inside the run.
        EXPECT_EQ(P()->PacketSize, row.PacketSize > 12272 ? 12272u : row.PacketSize);
        // Takes the expected value signed so that -1 can mean \"skip\"; the cast to unsigned
        // happens only after that test.
        const auto check = [](int64_t expected, uint64_t actual, const char* what) {
            if (expected >= 0) {
                EXPECT_EQ(actual, static_cast<uint64_t>(expected)) << what;
            }
        };
        check(row.Wire0, Port(0).FramesSent, "port 0 frames on the wire");
        check(row.Wire1, Port(1).FramesSent, "port 1 frames on the wire");
        check(row.Sent0, N(0)->Statistics.PacketsSent, "port 0 frames counted");
        check(row.Sent1, N(1)->Statistics.PacketsSent, "port 1 frames counted");
        check(row.Received0, N(0)->Statistics.PacketsReceived, "port 0 received");
        check(row.Errors0, N(0)->Statistics.ReceiveErrors, "port 0 receive errors");
        check(row.Received1, N(1)->Statistics.PacketsReceived, "port 1 received");
        check(row.Errors1, N(1)->Statistics.ReceiveErrors, "port 1 receive errors");
        if (row.PiecesPerFrame != 0) {
            ASSERT_EQ(options.size(), static_cast<size_t>(row.Wire0));
            for (size_t k = 0; k < options.size(); ++k) {
                // Each piece has one recorded option value, and only the one that completes a
                // frame has bit 0 set. Two pieces per frame give 0, 1, 0, 1 and so on.
                EXPECT_EQ(options[k], (k + 1) % row.PiecesPerFrame == 0 ? 1u : 0u) << "piece " << k;
            }
        }
        TearDown();
    }

    // One adapter on a MAC loopback, no frame goal: the run ends when it is stopped from outside.
    ASSERT_NO_FATAL_FAILURE(OpenLoopback());
    ASSERT_EQ(VrexAddTxRxAdapter(N(), N()->MacAddress, 1), KOP_SUCCESS);
    P()->PacketsToSend = VREX_NO_LIMIT;
    P()->TxPacketPacingDisabled = 0;  // 100 us between frames
    int32_t stop = 0;
    const uint64_t start = H().NowNanoseconds();
    H().ScheduleAt(start + 2'000'000'000ull, [&stop]() { stop = 1; });
    EXPECT_EQ(_VrexRunMultipleAdapterTxRx(P(), nullptr, 0, nullptr, &stop), KOP_SUCCESS);
    EXPECT_GT(N()->Statistics.PacketsSent, 100u);
    // The stop may fall between a send and its receive, so the received count may lag by one frame
    // but not by more.
    EXPECT_GE(N()->Statistics.PacketsReceived + 1, N()->Statistics.PacketsSent);
}

TEST_F(VrexEngineTest, IncrementingPayload_PassesOnLoopbackAndStopsOnADifference) {
    for (bool corrupt : {false, true}) {
        SCOPED_TRACE(corrupt ? "corrupted" : "clean");
        ASSERT_NO_FATAL_FAILURE(OpenLoopback());
        P()->MinRandomPacketSize = 60;
        P()->MaxRandomPacketSize = 1500;
        if (corrupt) {
            Port(0).Corrupt = emu::EmuFaultOnce(4);
            Port(0).CorruptByte = 50;
        }
        // Filled with other values first, so that the broadcast address found below shows that the
        // test writes the caller's array.
        uint8_t destination[6] = {1, 2, 3, 4, 5, 6};
        int32_t stop = 0;
        // The stop after ten frames ends the undamaged run. The damaged one has to end by itself
        // at its fourth frame, well before that.
        ASSERT_NO_FATAL_FAILURE(StopAfter(10, &stop));
        EXPECT_EQ(_VrexGenericTestTransmitAndReceiveIncPayload(N(), P(), destination, &stop),
                  corrupt ? KOP_INVALID_PARAMETER : KOP_SUCCESS);
        EXPECT_EQ(std::memcmp(destination, VREX_BROADCAST_ADDRESS, 6), 0);
        EXPECT_EQ(N()->Statistics.CompareFailures, corrupt ? 1u : 0u);
        EXPECT_EQ(N()->Statistics.PacketsReceived, corrupt ? 4u : N()->Statistics.PacketsSent);
        TearDown();
    }
}

// ---- multi-queue receive ----

// Two pools of one queue each: frames to the station address land in queue 0, frames to the
// second receive address (byte 2 raised by 1) in queue 1. Only the queues marked in use are read.
TEST_F(VrexEngineTest, MultiQueueReceive_CountsPerEnabledQueueAndClears) {
    struct Row {
        uint8_t Enabled0, Enabled1;
        uint64_t Received0, Received1;
    };
    // The same five frames, three for queue 0 and two for queue 1, arrive in each row. A queue
    // that is not marked in use stays at 0 although frames were sent to it.
    const Row rows[] = {{1, 0, 3, 0}, {1, 1, 3, 2}, {0, 1, 0, 2}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "queues in use " << int{row.Enabled0} << int{row.Enabled1});
        ASSERT_NO_FATAL_FAILURE(OpenTwoPools());
        // Fetched again in each round, because the counters belong to the node and go with it in
        // TearDown.
        VREX_QUEUE_COUNTER* counters = N()->QueueCounters;  // one per receive queue, from the open
        ASSERT_NE(counters, nullptr);
        counters[0].Enabled = row.Enabled0;
        counters[1].Enabled = row.Enabled1;
        std::vector<uint8_t> frame(128, 0x44);
        std::memcpy(frame.data(), N()->MacAddress, 6);
        std::vector<uint8_t> second = frame;
        second[2] = static_cast<uint8_t>(second[2] + 1);
        // Frames arrive while the receive runs; another caller stops it later.
        int32_t stop = 0;
        const uint64_t now = H().NowNanoseconds();
        // The frames come a second before the stop, so they can all be read. Both events capture
        // locals by reference; that holds because the receive returns only after the later event
        // has run.
        H().ScheduleAt(now + 2'000'000'000ull, [&]() {
            auto& wire = H().Component<emu::EmuWire>();
            for (int n = 0; n < 3; ++n) wire.Inject(Port(0), frame);
            for (int n = 0; n < 2; ++n) wire.Inject(Port(0), second);
        });
        H().ScheduleAt(now + 3'000'000'000ull, [&]() { stop = 1; });
        EXPECT_EQ(_VrexGenericMultiQueueReceive(N(), &stop), KOP_SUCCESS);
        EXPECT_EQ(counters[0].PacketsReceived, row.Received0);
        EXPECT_EQ(counters[1].PacketsReceived, row.Received1);
        EXPECT_EQ(_VrexClearQueueStatistics(N()), KOP_SUCCESS);
        EXPECT_EQ(counters[0].PacketsReceived, 0u);
        EXPECT_EQ(counters[1].PacketsReceived, 0u);
        TearDown();
    }
}

// ---- lock-step variants ----

TEST_F(VrexEngineTest, LockStepMngTolerance_ForeignFramesPassMissingAndCorruptEndUnlessTolerated) {
    // Foreign replaces one of our frames with one from another station, unlike the helper that
    // adds a frame in front of ours. EveryForeign does so with all of them.
    enum class Fault { Foreign, EveryForeign, Drop, Corrupt };
    const struct {
        const char* Name;
        Fault What;
        bool Tolerate;
        uint64_t ReceiveGoal;
        uint32_t Status;
        uint64_t Sent, Received, Failures;
    } cases[] = {
        {"foreign frame in place of ours", Fault::Foreign, false, 0, KOP_SUCCESS, 5, 4, 0},
        // A receive goal that ignored frames never reach: the run ends once all are sent.
        {"foreign frame, receive goal", Fault::Foreign, false, 5, KOP_SUCCESS, 5, 4, 0},
        {"only foreign frames, receive goal", Fault::EveryForeign, false, 5, KOP_SUCCESS, 5, 0, 0},
        {"dropped", Fault::Drop, false, 0, VREX_EXPECTED_PACKET_NOT_RECEIVED, 3, 2, 0},
        {"dropped, tolerated", Fault::Drop, true, 0, KOP_SUCCESS, 5, 4, 0},
        {"corrupted", Fault::Corrupt, false, 0, VREX_PACKET_FAILED_VALIDATION, 3, 3, 1},
        {"corrupted, tolerated", Fault::Corrupt, true, 0, KOP_SUCCESS, 5, 5, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(OpenLoopback());
        LockStepRecord(5);
        // Overrides the goal that the shared record has just set, as most rows lose a frame and
        // could not reach it. The two rows with a goal of 5 show that the run still ends when the
        // frames to send run out.
        P()->PacketsToReceive = c.ReceiveGoal;
        P()->ContinueOnMissingPacket = c.Tolerate;
        P()->ContinueAfterVerifyError = c.Tolerate;
        emu::EmuWirePort& port = Port(0);
        auto receive = port.Receive;
        int arrivals = 0;
        if (c.What == Fault::Foreign || c.What == Fault::EveryForeign) {
            // The third frame (or every one) comes back from another station than the one the
            // test expects.
            P()->RestrictToExpectedSource = 1;
            std::memcpy(P()->ExpectedSourceAddress, N()->MacAddress, 6);
            const bool every = c.What == Fault::EveryForeign;
            // The handler counts in a local of this round by reference, so the old handler has to
            // be put back before the round ends.
            port.Receive = [&arrivals, receive, every](const emu::EmuWireFrame& frame) {
                emu::EmuWireFrame copy = frame;
                // Overwrites the source address, bytes 6 to 11. The count is raised on the left of
                // the \"or\", so it moves on for each frame. Ignored frames do not enter the
                // received count, hence four of five and none of five.
                if (++arrivals == 3 || every) std::memset(copy.Bytes.data() + 6, 0x42, 6);
                receive(copy);
            };
        } else if (c.What == Fault::Drop) {
            port.Drop = emu::EmuFaultOnce(3);
        } else {
            port.Corrupt = emu::EmuFaultOnce(3);
            port.CorruptByte = 60;
        }
        int32_t stop = 0;
        EXPECT_EQ(_VrexGenericTestTransmitAndReceiveLockStepWithMngTolerance(N(), P(), N()->MacAddress, 0, nullptr,
                                                                             &stop),
                  c.Status);
        EXPECT_EQ(N()->Statistics.PacketsSent, c.Sent);
        EXPECT_EQ(N()->Statistics.PacketsReceived, c.Received);
        EXPECT_EQ(N()->Statistics.CompareFailures, c.Failures);
        port.Receive = receive;
        TearDown();
    }
}

TEST_F(VrexEngineTest, LockStepTxOffload_ExpectsTheChecksumsTheHardwareFillsIn) {
    struct Case {
        bool Hardware;  // the checksum filled in on transmit
        bool Foreign;   // a frame for us with other data arrives just ahead of the third frame
        bool Drop;      // the second frame is lost on the wire
        bool Tolerate;  // missing frames do not end the run
        uint32_t Status;
        uint64_t Sent, Received, Failures;
    };
    const Case cases[] = {
        {true, false, false, false, KOP_SUCCESS, 4, 4, 0},
        {false, false, false, false, VREX_PACKET_FAILED_VALIDATION, 1, 1, 1},
        // The wrong frame is passed over and the right one taken, as the plain lock-step does.
        {true, true, false, false, KOP_SUCCESS, 4, 5, 0},
        {true, false, true, false, VREX_EXPECTED_PACKET_NOT_RECEIVED, 2, 1, 0},
        {true, false, true, true, KOP_SUCCESS, 4, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Hardware ? "checksum filled on transmit" : "checksum left empty") +
                     (c.Foreign ? ", foreign frame" : "") + (c.Drop ? ", lost frame" : "") +
                     (c.Tolerate ? ", tolerated" : ""));
        ASSERT_NO_FATAL_FAILURE(OpenLoopback());
        LockStepRecord(4);
        if (c.Drop) {
            P()->PacketsToReceive = 0;
            P()->ContinueOnMissingPacket = c.Tolerate;
            Port(0).Drop = emu::EmuFaultOnce(2);
        }
        P()->PacketFormat = 0xFFFFFFFFFF060000ull;  // TCP over IPv4
        P()->PacketSize = 200;
        N()->Handle->OffloadMode = 0x4;  // TCP checksum offload: the lock-step runs the offload variant
        ASSERT_TRUE(_VrexCheckOffloadVerifyMode(N(), P()));
        // Saved in every row, also without the checksum wrapper, because the clean-up at the end
        // of the round writes it back in any case.
        g_engine_transmit = N()->Handle->Functions.TransmitDataOnQueue;
        if (c.Hardware) N()->Handle->Functions.TransmitDataOnQueue = EngineTcpChecksumTransmit;
        emu::EmuWirePort& port = Port(0);
        auto receive = port.Receive;
        if (c.Foreign) ForeignFrameAheadOfTheThird();
        // Without the wrapper the very first frame fails, since the engine compares it with a
        // frame whose checksum is filled in. With the foreign frame the received count is 4 + 1 =
        // 5.
        EXPECT_EQ(LockStep(), c.Status);
        EXPECT_EQ(N()->Statistics.PacketsSent, c.Sent);
        EXPECT_EQ(N()->Statistics.PacketsReceived, c.Received);
        EXPECT_EQ(N()->Statistics.CompareFailures, c.Failures);
        ASSERT_FALSE(Port(0).Tap.empty());
        const framecheck::Result sent = framecheck::Check(Port(0).Tap[0].Bytes.data(), Port(0).Tap[0].Bytes.size());
        // The frame on the wire is checked in full this time, without the allowance for a partial
        // checksum, so it passes only where the wrapper filled the checksum in.
        EXPECT_EQ(sent.Ok(), c.Hardware);
        port.Receive = receive;
        N()->Handle->Functions.TransmitDataOnQueue = g_engine_transmit;
        N()->Handle->OffloadMode = 0;
        TearDown();
    }
}

// ---- per-queue thread body ----

TEST_F(VrexEngineTest, QueueThread_RunsToItsGoalOnTheQueueAndTheNodeGetsTheSums) {
    ASSERT_NO_FATAL_FAILURE(OpenLoopback());
    // The thread body is started directly, without the engine's usual preparation, so the node's
    // link state is read here first.
    ASSERT_EQ(KopGetLinkState(N()->Handle, &N()->LinkState), KOP_SUCCESS);
    ASSERT_EQ(N()->LinkState.LoopbackMode, 1u);
    LockStepRecord(6);
    int32_t stop = 0;
    VREX_QUEUE_THREAD_CONTEXT* contexts = _VrexAllocateThreadContexts(N(), nullptr, 1);
    ASSERT_NE(contexts, nullptr);
    contexts[0].Parameters = P();
    contexts[0].Stop = &stop;
    std::memcpy(contexts[0].Destination, N()->MacAddress, 6);
    // Set to a value that is no success, so the success found later was written by the thread.
    contexts[0].Result = 0xFFFFFFFF;
    // The answer of the runner says only that the threads ran. How the test went stands in each
    // context's result, as the damaged run further down shows: there the runner still answers
    // success.
    EXPECT_EQ(_VrexRunThreads(_VrexGenericTransmitReceiveThread, contexts, 1), KOP_SUCCESS);
    EXPECT_EQ(contexts[0].Result, KOP_SUCCESS);
    // The thread counts in its queue's own data and the sums then reach the node. Both are read
    // before the contexts are freed, because that also frees the per-queue data.
    EXPECT_EQ(N()->PerQueueThreadData[0].PacketsSent, 6u);
    EXPECT_EQ(N()->PerQueueThreadData[0].PacketsReceived, 6u);
    EXPECT_EQ(N()->Statistics.PacketsSent, 6u);
    EXPECT_EQ(N()->Statistics.PacketsReceived, 6u);
    EXPECT_EQ(Port(0).FramesSent, 6u);
    _VrexFreeThreadContexts(N(), contexts, 1);
    EXPECT_EQ(N()->PerQueueThreadData, nullptr);

    // Without the per-queue data the body leaves 1 in its context.
    VREX_QUEUE_THREAD_CONTEXT bare{};
    bare.Node = N();
    bare.Parameters = P();
    bare.Stop = &stop;
    EXPECT_EQ(_VrexGenericTransmitReceiveThread(&bare), KOP_SUCCESS);
    EXPECT_EQ(bare.Result, KOP_INVALID_PARAMETER);

    // A damaged third frame: no right frame follows it, so the thread ends with the failed
    // validation after three frames.
    Port(0).Corrupt = emu::EmuFaultOnce(3);
    Port(0).CorruptByte = 100;
    // The node still holds the six frames of the first run; without clearing it the count below
    // would read 9 instead of 3.
    VrexClearStatistics(N());
    contexts = _VrexAllocateThreadContexts(N(), nullptr, 1);
    ASSERT_NE(contexts, nullptr);
    contexts[0].Parameters = P();
    contexts[0].Stop = &stop;
    std::memcpy(contexts[0].Destination, N()->MacAddress, 6);
    EXPECT_EQ(_VrexRunThreads(_VrexGenericTransmitReceiveThread, contexts, 1), KOP_SUCCESS);
    EXPECT_EQ(contexts[0].Result, VREX_PACKET_FAILED_VALIDATION);
    EXPECT_EQ(N()->Statistics.PacketsSent, 3u);
    EXPECT_EQ(N()->Statistics.CompareFailures, 1u);
    _VrexFreeThreadContexts(N(), contexts, 1);
}

// ---- multi-adapter lock-step and external loopback ----

int g_engine_external_setups = 0;
// Takes the place of a family's set-up slot: it counts its calls and puts the link in MAC
// loopback, so no plug or cable is needed for the frames to come back.
uint32_t EngineSetupExternalLoopback(VREX_ADAPTER_NODE* node, uint32_t /*setup*/, VREX_TXRX_PARAMETERS* /*parameters*/,
                                     VREX_TXRX_ADAPTER_ENTRY* /*list*/) {
    ++g_engine_external_setups;
    KOP_LINK_SETTINGS settings{};
    settings.Size = sizeof(settings);
    settings.ForcedSpeedDuplex = 0x8000;
    settings.LoopbackMode = 1;
    return KopResetLink(node->Handle, &settings, nullptr);
}

TEST_F(VrexEngineTest, MultiLockStep_ExternalLoopbackSetsUpEveryAdapterThenEachGetsItsFramesBack) {
    for (bool second_has_slot : {true, false}) {
        SCOPED_TRACE(second_has_slot ? "both set up" : "second without the slot");
        ASSERT_NO_FATAL_FAILURE(Open({"wire=none", "wire=none"}));
        g_engine_external_setups = 0;
        N(0)->Functions.VrexFuncSetupExternalLoopback = EngineSetupExternalLoopback;
        N(1)->Functions.VrexFuncSetupExternalLoopback = second_has_slot ? EngineSetupExternalLoopback : nullptr;
        ASSERT_EQ(VrexAddTxRxAdapter(N(0), N(0)->MacAddress, 1), KOP_SUCCESS);
        ASSERT_EQ(VrexAddTxRxAdapter(N(1), N(1)->MacAddress, 1), KOP_SUCCESS);
        P()->PacketsToSend = 5;
        P()->PacketsToReceive = 5;
        P()->VerifyReceiveData = 1;
        int32_t stop = 0;
        // Without a stop flag nothing is set up.
        EXPECT_EQ(VrexLaunchMultipleAdapterExternalLoopback(0, nullptr, *P()), KOP_INVALID_PARAMETER);
        EXPECT_EQ(g_engine_external_setups, 0);
        // Set-up goes through all the adapters before any frame is sent. When the second has no
        // slot, the first has already been set up, so the call count is 1, but the run ends there
        // and both wires stay empty.
        EXPECT_EQ(_VrexLaunchMultipleAdapterExternalLoopback(P(), 0, &stop),
                  second_has_slot ? KOP_SUCCESS : KOP_NOT_IMPLEMENTED);
        EXPECT_EQ(g_engine_external_setups, second_has_slot ? 2 : 1);
        if (second_has_slot) {
            // Visited in turn: the first reaches both goals and ends the run.
            EXPECT_EQ(N(0)->Statistics.PacketsSent, 5u);
            EXPECT_EQ(N(0)->Statistics.PacketsReceived, 5u);
            EXPECT_EQ(N(1)->Statistics.PacketsSent, 4u);
            EXPECT_EQ(N(1)->Statistics.PacketsReceived, 4u);
        } else {
            EXPECT_EQ(Port(0).FramesSent + Port(1).FramesSent, 0u);
        }
        TearDown();
    }
}

TEST_F(VrexEngineTest, MultiLockStep_NoLinkMarksTheEntryAndOnlyRolesSend) {
    ASSERT_NO_FATAL_FAILURE(Open({"wire=none", "wire=none"}));
    ResetLink(0, 1);
    ResetLink(1);  // no loopback, no cable: no link
    ASSERT_EQ(VrexAddTxRxAdapter(N(0), N(0)->MacAddress, 1), KOP_SUCCESS);
    ASSERT_EQ(VrexAddTxRxAdapter(N(1), N(1)->MacAddress, 0), KOP_SUCCESS);
    int32_t stop = 0;
    // The entry without link has role 0 and would not send, yet it ends the run: link is checked
    // for each entry whatever its role. The first adapter has link and still sends nothing.
    EXPECT_EQ(_VrexGenericMultiTransmitAndReceiveLockStep(P(), &stop), KOP_ADAPTER_HAS_NO_LINK);
    EXPECT_EQ(Global_AdapterTxrxList[1].Reserved, 1u);
    EXPECT_EQ(Port(0).FramesSent, 0u);

    // The adapter without a role takes no part once it has link.
    ResetLink(1, 1);
    // The mark from the failed run is cleared by hand before the list is used again.
    Global_AdapterTxrxList[1].Reserved = 0;
    P()->PacketsToSend = 3;
    EXPECT_EQ(_VrexGenericMultiTransmitAndReceiveLockStep(P(), &stop), KOP_SUCCESS);
    EXPECT_EQ(N(0)->Statistics.PacketsSent, 3u);
    EXPECT_EQ(Port(1).FramesSent, 0u);
}

TEST_F(VrexEngineTest, MultiLockStep_EachAdapterReceivesOnItsSelectedQueue) {
    // Two pools of one queue each: the frames go to the second receive address and land in queue 1,
    // the receive queue the record selects.
    ASSERT_NO_FATAL_FAILURE(OpenTwoPools());
    uint8_t second[6];
    std::memcpy(second, N()->MacAddress, 6);
    // The second receive address is the station address with byte 2 raised by 1, so
    // 02:00:00:00:00:01 becomes 02:00:01:00:00:01.
    second[2] = static_cast<uint8_t>(second[2] + 1);
    ASSERT_EQ(VrexAddTxRxAdapter(N(), second, 1), KOP_SUCCESS);
    ASSERT_EQ(KopSetCurrentRxQueue(N()->Handle, 0), KOP_SUCCESS);  // the pool set-up left queue 1 current
    P()->RxQueueNumber = 1;
    P()->PacketsToSend = 3;
    P()->PacketsToReceive = 0;  // the send goal alone ends the run
    P()->VerifyReceiveData = 1;
    int32_t stop = 0;
    EXPECT_EQ(_VrexGenericMultiTransmitAndReceiveLockStep(P(), &stop), KOP_SUCCESS);
    // The run must have switched to the queue named in the record. Had it stayed on queue 0, where
    // none of these frames land, nothing would have been received.
    EXPECT_EQ(KopGetCurrentRxQueue(N()->Handle), 1u);
    EXPECT_EQ(N()->Statistics.PacketsSent, 3u);
    EXPECT_EQ(N()->Statistics.PacketsReceived, 3u);
}

// ---- the receive loop, the payload CRC, the bridge group frame ----

TEST_F(VrexEngineTest, PayloadCrc_TheBuildersCrcPassesTheReceiveCheckAndAChangeFailsIt) {
    ASSERT_NO_FATAL_FAILURE(OpenLoopback());
    P()->PacketSize = 300;
    P()->CalculatePacketDataCrc = 1;
    std::vector<uint8_t> frame(VREX_FRAME_BUFFER_SIZE, 0);
    const uint32_t length = _VrexBuildTestPacket(N(), P(), N()->MacAddress, 0, nullptr, frame.data());
    ASSERT_EQ(length, 300u);
    // A separate set of counters, so that only the direct calls below are counted and the node's
    // own statistics play no part.
    VREX_ADAPTER_STATISTICS statistics{};
    EXPECT_TRUE(_VrexCheckPacketDataCrc(&statistics, P()->PacketFormat, frame.data(), length, frame.data()));
    // One bit is changed in the payload, so the CRC the builder stored no longer fits.
    frame[200] ^= 1;
    EXPECT_FALSE(_VrexCheckPacketDataCrc(&statistics, P()->PacketFormat, frame.data(), length, frame.data()));
    EXPECT_EQ(statistics.PayloadCrcPasses, 1u);
    EXPECT_EQ(statistics.PayloadCrcErrors, 1u);
    // Formats below the diagnostic CRC range are not checked.
    EXPECT_TRUE(_VrexCheckPacketDataCrc(&statistics, 0xFFFFFFFFFF010000ull, frame.data(), length, frame.data()));
}

TEST_F(VrexEngineTest, ReceiveLoop_CountsUntilStoppedFromOutsideAndChecksThePayloadCrc) {
    for (bool verify : {false, true}) {
        SCOPED_TRACE(verify ? "payload CRC checked" : "counted only");
        ASSERT_NO_FATAL_FAILURE(OpenLoopback());
        P()->PacketSize = 256;
        P()->CalculatePacketDataCrc = 1;
        P()->VerifyPacketDataCrc = verify;
        // Needed for the last frame to be reached: otherwise the damaged second frame could end
        // the run with two received instead of three.
        P()->ContinueAfterVerifyError = 1;
        std::vector<uint8_t> frame(VREX_FRAME_BUFFER_SIZE, 0);
        // The buffer is full-sized while the frame is built and is cut to the returned length
        // afterwards, since the injected frame has to have exactly the built size.
        frame.resize(_VrexBuildTestPacket(N(), P(), N()->MacAddress, 0, nullptr, frame.data()));
        std::vector<uint8_t> damaged = frame;
        damaged[100] ^= 0x80;
        int32_t stop = 0;
        // The loop starts after the link wait and its second of rest.
        const uint64_t now = H().NowNanoseconds();
        H().ScheduleAt(now + 1'500'000'000ull, [&]() {
            auto& wire = H().Component<emu::EmuWire>();
            wire.Inject(Port(0), frame);
            wire.Inject(Port(0), damaged);
            wire.Inject(Port(0), frame);
        });
        H().ScheduleAt(now + 1'700'000'000ull, [&]() { stop = 1; });
        EXPECT_EQ(_VrexGenericTestReceive(N(), P(), nullptr, 0, nullptr, &stop), KOP_SUCCESS);
        EXPECT_EQ(N()->TestState, 6u);
        EXPECT_EQ(N()->Statistics.PacketsReceived, 3u);
        // Without the check the damaged frame counts as good, because it is only counted. With it
        // the three received frames split into two good ones and one error.
        EXPECT_EQ(N()->Statistics.GoodPacketsReceived, verify ? 2u : 3u);
        EXPECT_EQ(N()->Statistics.ReceiveErrors, verify ? 1u : 0u);
        EXPECT_EQ(N()->Statistics.PayloadCrcErrors, verify ? 1u : 0u);
        TearDown();
    }
}

TEST_F(VrexEngineTest, BridgeGroupFrame_FoundWhenItComesElseTheWaitEndsInVirtualTime) {
    for (bool sent : {true, false}) {
        SCOPED_TRACE(sent ? "frame comes" : "no frame");
        ASSERT_NO_FATAL_FAILURE(OpenLoopback());
        // The adapter takes the bridge group address through address filter 0.
        ASSERT_EQ(KopWriteMacRegister32(N()->Handle, 0x2100, 0x00C28001), KOP_SUCCESS);
        ASSERT_EQ(KopWriteMacRegister32(N()->Handle, 0x2104, 0x80000000), KOP_SUCCESS);
        std::vector<uint8_t> frame(64, 0);
        const uint8_t group[6] = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x00};
        std::memcpy(frame.data(), group, 6);
        std::vector<uint8_t> other(64, 0);
        std::memcpy(other.data(), N()->MacAddress, 6);
        const uint64_t start = H().NowNanoseconds();
        // An ordinary frame for this adapter arrives in both cases and must not be taken for the
        // one awaited, nor end the wait.
        H().ScheduleAt(start + 5'000'000'000ull, [&]() { H().Component<emu::EmuWire>().Inject(Port(0), other); });
        if (sent) {
            H().ScheduleAt(start + 10'000'000'000ull, [&]() { H().Component<emu::EmuWire>().Inject(Port(0), frame); });
        }
        // Starts at neither answer, so both the 1 and the 0 checked below must have been written
        // by the call.
        uint8_t found = 0xFF;
        int32_t stop = 1;  // cleared by the wait
        // The wait without a frame covers at least 90 seconds of virtual time; the limit on real
        // time shows that it does not actually sleep.
        const auto real_start = std::chrono::steady_clock::now();
        EXPECT_EQ(VrexWaitForBridgeGroupFrame(N(), 0, &found, &stop), KOP_SUCCESS);
        EXPECT_LT(std::chrono::steady_clock::now() - real_start, std::chrono::seconds(10));
        EXPECT_EQ(found, sent ? 1 : 0);
        const uint64_t spent = H().NowNanoseconds() - start;
        if (sent) {
            // The frame comes at 10 seconds, so the wait must notice it within one more second
            // instead of running to its end.
            EXPECT_LT(spent, 11'000'000'000ull);
        } else {
            EXPECT_GE(spent, 90'000'000'000ull);
        }
        TearDown();
    }
}

}  // namespace

}  // namespace vrexengine_test
