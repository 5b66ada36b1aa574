// The peer protocol with our code on both ends: two test-device ports on one cable, opened in
// kernel-support-driver mode, the responder (or the other half of a pair) running as a second
// caller of the emulated host. What went over the wire is read from the ports' taps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "emukopdriver.h"
#include "emutask.h"
#include "emuwire.h"
#include "kop.h"
#include "support/datafamily.h"
#include "support/loglines.h"
#include "support/testfamily.h"
#include "support/testhost.h"
#include "support/vrexfiller.h"
#include "vrex.h"
#include "vrexengine_i.h"
#include "vrexops.h"
#include "vrexpacket.h"
#include "vrexpeer_i.h"

namespace vrexpeer_test {

namespace {

// Puts two emulated ports on one cable and lets the library talk to itself across it, one side in
// an EmuTask and the other on the test's own thread, all in virtual time. The fixtures build the
// host and its adapters, and the tests judge the returned statuses, the stop flags, the node
// statistics, the log and the frames seen at the ports. A task works on locals of its test and on
// the host, so it must be stopped and joined before either goes away. Tests that loop over several
// machines drop the task and call TearDown themselves before the next Open.
constexpr uint32_t kPeerTestModule = 6;
// Join takes nanoseconds. The limit turns a task that does not end into a failed assertion instead
// of an endless wait.
constexpr uint64_t kPeerTestVirtualLimit = 600'000'000'000ULL;  // ten virtual minutes
// The first byte 0x02 has the group bit clear, so this is a single station's address, and it
// differs from both ports, whose addresses end in 01 and 02 after zeros.
const uint8_t kPeerTestStranger[6] = {0x02, 0x99, 0x99, 0x99, 0x99, 0x99};

// Builds the description line of one port. Function 0 gets its window at 0xF0000000 and a MAC
// address ending in 01, function 1 gets 0xF0100000 and 02, so neither collides. The fixed part
// fits the 200-byte buffer; the caller's keys are appended to the string afterwards and are not
// bound by it.
std::string PeerTestFunction(uint32_t function, const std::string& keys) {
    char line[200];
    std::snprintf(line, sizeof(line),
                  "function 0:3:0.%u vendor=0x7A4E device=0x%04X model=test bar0=mem32:0x%X:0x10000 "
                  "mac=02:00:00:00:00:%02X tx_queues=1 rx_queues=1 ring_depth=64 ",
                  function, kTestFamilyDeviceId, 0xF0000000u + function * 0x100000u, function + 1);
    return line + keys + "\n";
}

// A command frame has the marker text at byte 14, the 32-bit code at 26 and the data from 30 on.
// The size is compared first, so a shorter frame is rejected before those offsets are read. The
// code is copied out with memcpy because offset 26 is not aligned for a 32-bit read.
bool PeerTestIsCommand(const std::vector<uint8_t>& frame, uint32_t code) {
    if (frame.size() != VREX_COMMAND_FRAME_SIZE || std::memcmp(frame.data() + 14, "VREX COMMAND", 12) != 0) {
        return false;
    }
    uint32_t value = 0;
    std::memcpy(&value, frame.data() + 26, 4);
    return value == code;
}

class VrexPeerTest : public ::testing::Test {
protected:
    // Releases things in the reverse order of Open. The parameters and the adapter list go first,
    // since the driver's block list is then expected to be empty and a block still there is a
    // leak. KopExitOs needs the host, so the host goes last. Some tests call this in a loop and
    // gtest calls it again at the end, which is why the vectors are cleared and Host is tested.
    void TearDown() override {
        for (auto* parameters : Parameters) KOP_FREE(parameters);
        Parameters.clear();
        if (List != nullptr) VrexFreeAdapterList(&List);
        Nodes.clear();
        if (Host) {
            EXPECT_TRUE(H().Component<emu::EmuKopDriver>().Blocks().empty());
            KopExitOs();
        }
        Module.reset();
        Host.reset();
    }

    // Two ports on one cable (unless the keys say otherwise), opened, reset and started.
    void Open(const std::string& first_keys = "wire=0:3:0.1", const std::string& second_keys = "") {
        // The cable is described at one end only: by default the keys of function 0 name function
        // 1 as the other end, and function 1 needs none.
        std::string machine = "machine pyx_driver=loaded\n" + PeerTestFunction(0, first_keys) +
                              PeerTestFunction(1, second_keys);
        Host = std::make_unique<TestHost>(machine);
        Module = std::make_unique<TestFamilyModule>(kPeerTestModule);
        // The module is configured before the driver mode starts and before an adapter is opened
        // on it.
        Module->Config().WindowSize = kDataFamilyWindowSize;
        Module->Config().DataPath = true;
        ASSERT_NO_FATAL_FAILURE(StartTestFamilyDriverMode());
        for (uint32_t i = 0; i < 2; ++i) {
            // VrexAddAdapterToList takes the location as two 64-bit words. The structure is zeroed
            // first, so what Packed does not cover is zero, and the two halves are taken with
            // memcpy, which avoids reading the structure through a pointer of another type.
            KOP_DEVICE_LOCATION location{};
            location.Packed = KopMakePackedLocation(0, 3, 0, i);
            uint64_t low = 0, high = 0;
            std::memcpy(&low, &location, sizeof(low));
            std::memcpy(&high, reinterpret_cast<uint8_t*>(&location) + sizeof(low), sizeof(high));
            VREX_ADAPTER_NODE* node = VrexAddAdapterToList(&List, low, high, nullptr, 0, 0);
            ASSERT_NE(node, nullptr);
            ASSERT_EQ(VrexInitializeAdapter(VREX_INIT_TXRX | VREX_INIT_READS_MAC_ADDRESS, node), KOP_SUCCESS);
            VrexFillerStoreEngine(&node->Functions);
            VrexFillerStorePeer(&node->Functions);
            Nodes.push_back(node);
            VREX_TXRX_PARAMETERS* parameters = VrexAllocateTxRxParameters(0);
            ASSERT_NE(parameters, nullptr);
            parameters->TxPacketPacingDisabled = 1;
            // Stored before the next assertion, so that TearDown frees the parameters even when
            // the reset or the start below fails.
            Parameters.push_back(parameters);
            // The order counts: a reset leaves the transmit and receive units off, so they are
            // switched on after the reset and the start.
            ASSERT_EQ(KopResetAdapter(node->Handle), KOP_SUCCESS);
            ASSERT_EQ(KopStartAdapter(node->Handle), KOP_SUCCESS);
            ASSERT_EQ(KopSetTransmitUnit(node->Handle, 1), KOP_SUCCESS);
            ASSERT_EQ(KopSetReceiveUnit(node->Handle, 1), KOP_SUCCESS);
        }
    }

    emu::EmuHost& H() { return Host->host(); }
    emu::EmuWirePort& Port(size_t i) {
        emu::EmuWirePort* port = H().Component<emu::EmuWire>().FindPort(KopMakePackedLocation(0, 3, 0, i));
        // A gtest assertion can return only from a function without a result, and this one returns
        // a reference, so a missing port ends the program.
        if (port == nullptr) std::abort();
        return *port;
    }
    VREX_ADAPTER_NODE* N(size_t i) { return Nodes[i]; }
    VREX_TXRX_PARAMETERS* P(size_t i) { return Parameters[i]; }

    // Sends a raw frame from the near port (node 0) with the given source address.
    void SendRaw(std::vector<uint8_t> frame, const uint8_t* source = nullptr) {
        // Overwrites the source address at bytes 6 to 11, which Command leaves zero. The frame is
        // taken by value, so the caller's copy keeps its bytes.
        std::memcpy(frame.data() + 6, source != nullptr ? source : N(0)->MacAddress, 6);
        uint32_t options = 1;
        ASSERT_EQ(KopTransmitDataAndConfirm(N(0)->Handle, frame.data(), static_cast<uint32_t>(frame.size()), 500,
                                            &options),
                  KOP_SUCCESS);
    }
    // A command frame to the far port, as the library builds it.
    std::vector<uint8_t> Command(uint32_t code) {
        std::vector<uint8_t> frame(VREX_COMMAND_FRAME_SIZE, 0);
        std::memcpy(frame.data(), N(1)->MacAddress, 6);
        // Bytes 12 and 13 become 0x64 and 0x00, the same pair the CommandFrame test finds in a
        // frame sent by the library.
        frame[12] = 100;
        std::memcpy(frame.data() + 14, "VREX COMMAND", 12);
        std::memcpy(frame.data() + 26, &code, 4);
        return frame;
    }
    // A diagnostic frame to `destination`, from the library's builder.
    std::vector<uint8_t> Diagnostic(const uint8_t* destination) {
        // The buffer starts at the full frame size, since the builder reports the length only
        // after writing, and is then cut to that length. The near port's parameters are changed on
        // the way: format and size stay set for later users of P(0).
        std::vector<uint8_t> frame(VREX_FRAME_BUFFER_SIZE, 0);
        P(0)->PacketFormat = 0xFFFFFFFFFF020000ULL;
        P(0)->PacketSize = 200;
        uint16_t length = _VrexBuildTestPacket(N(0), P(0), destination, 0, nullptr, frame.data());
        frame.resize(length);
        return frame;
    }
    // Frames the far port sent so far.
    std::vector<std::vector<uint8_t>> FarSent() {
        // Returns copies in sending order, so index 0 is the oldest frame. A result does not grow
        // with later traffic; the tests call this again after each step.
        std::vector<std::vector<uint8_t>> frames;
        for (const auto& entry : Port(1).Tap) frames.push_back(entry.Bytes);
        return frames;
    }

    std::unique_ptr<TestHost> Host;
    std::unique_ptr<TestFamilyModule> Module;
    // The list owns the nodes and Nodes only points into it. The entries of Parameters are owned
    // here and freed with KOP_FREE.
    VREX_ADAPTER_NODE* List = nullptr;
    std::vector<VREX_ADAPTER_NODE*> Nodes;
    std::vector<VREX_TXRX_PARAMETERS*> Parameters;
};

// ---- sender and responder ----

TEST_F(VrexPeerTest, Sender_FindsTheResponderAtOnceAndItsFramesComeBack) {
    ASSERT_NO_FATAL_FAILURE(Open());
    int32_t responder_stop = 0;
    // Starts at a value that differs from KOP_SUCCESS, so a responder that did not finish cannot
    // pass for a successful one.
    uint32_t responder_status = 0xFFFFFFFF;
    emu::EmuTask responder(H(), [&] {
        responder_status = _VrexGenericTestResponder(N(1), P(1), nullptr, &responder_stop);
    });
    DebugLogCapture log;
    log.Start(H(), KOP_DEBUG_DIAGNOSTIC);
    int32_t stop = 0;
    EXPECT_EQ(_VrexGenericTestSender(N(0), 100, nullptr, 0, nullptr, &stop), KOP_SUCCESS);
    std::vector<std::string> lines = log.Lines(H());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "1 attempts to find responder"), lines.end());
    EXPECT_EQ(N(0)->Statistics.PacketsSent, 100u);
    // More than a quarter of the 100 frames must come back, so 26 is the smallest number that
    // passes.
    EXPECT_GT(N(0)->Statistics.PacketsReceived, 25u);

    // The stop command from the station it served ends the responder, which passes.
    ASSERT_EQ(_VrexSendCommandFrame(N(0), N(1)->MacAddress, VREX_COMMAND_STOP, nullptr, 0), KOP_SUCCESS);
    ASSERT_TRUE(responder.Join(kPeerTestVirtualLimit));
    // The responder itself writes its caller's stop flag when it obeys the command; the test has
    // not touched it.
    EXPECT_EQ(responder_stop, 1);
    EXPECT_EQ(responder_status, KOP_SUCCESS);
}

// Nothing answers on the far port. The log counts ten attempts although nine rounds of queries go
// out, and 8 x (1 + 2 + ... + 9) gives 360 frames.
TEST_F(VrexPeerTest, Sender_WithoutResponder_SearchesTenTimesAndGivesUp) {
    ASSERT_NO_FATAL_FAILURE(Open());
    DebugLogCapture log;
    log.Start(H(), KOP_DEBUG_DIAGNOSTIC);
    int32_t stop = 0;
    EXPECT_EQ(_VrexGenericTestSender(N(0), 100, nullptr, 0, nullptr, &stop), VREX_RESPONDER_NOT_FOUND);
    std::vector<std::string> lines = log.Lines(H());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "10 attempts to find responder"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "_VrexGenericTestSender: Responder Not Found"), lines.end());
    // Nine rounds of queries, 8 x k frames in round k, and no frame sent to a responder.
    EXPECT_EQ(Port(0).FramesSent, 8u * 45u);
}

TEST_F(VrexPeerTest, Sender_WithTheWireLosingFramesPassesOnlyAboveAQuarterBack) {
    // The two values lie on either side of the limit: 25 of 100 is exactly a quarter and fails, 26
    // passes.
    for (uint64_t kept : {25u, 26u}) {
        SCOPED_TRACE(kept);
        ASSERT_NO_FATAL_FAILURE(Open());
        // The broadcast search goes through; of the frames sent to the responder only the first
        // `kept` arrive, so only their echoes come back.
        emu::EmuWirePort& far = Port(1);
        // The original handler is kept so that the wrapper can pass frames on to it and it can be
        // put back later.
        auto receive = far.Receive;
        uint64_t unicast = 0;
        const uint8_t* responder_address = N(1)->MacAddress;
        far.Receive = [&, receive](const emu::EmuWireFrame& frame) {
            // The order of the conditions matters. The address is compared first, so the broadcast
            // queries are not counted; the counter then rises for each frame to the responder, and
            // a stop command gets through even beyond the limit.
            if (std::memcmp(frame.Bytes.data(), responder_address, 6) == 0 && ++unicast > kept &&
                !PeerTestIsCommand(frame.Bytes, VREX_COMMAND_STOP)) {
                return;
            }
            receive(frame);
        };
        int32_t responder_stop = 0;
        auto responder = std::make_unique<emu::EmuTask>(
            H(), [&] { _VrexGenericTestResponder(N(1), P(1), nullptr, &responder_stop); });
        int32_t stop = 0;
        EXPECT_EQ(_VrexGenericTestSender(N(0), 100, nullptr, 0, nullptr, &stop),
                  kept == 25 ? VREX_TOO_MANY_MISSING_PACKETS : KOP_SUCCESS);
        // A failed first pass is run once more (paced), in which nothing comes back.
        EXPECT_EQ(unicast, kept == 25 ? 200u : 100u);
        // Stays at 100 even when 200 frames went to the responder, so the second pass starts the
        // statistics anew. The drop counter is not restarted and is already past 25, hence nothing
        // is received in that pass.
        EXPECT_EQ(N(0)->Statistics.PacketsSent, 100u);
        EXPECT_EQ(N(0)->Statistics.PacketsReceived, kept == 25 ? 0u : 26u);
        responder_stop = 1;
        ASSERT_TRUE(responder->Join(kPeerTestVirtualLimit));
        responder.reset();
        // The wrapper refers to locals of this loop round, so it is taken out before they end. The
        // task is dropped before TearDown because it runs on the host that TearDown destroys.
        far.Receive = receive;
        TearDown();
    }
}

// Feeds the verdict with counts directly, without traffic. With 3 sent, 1 received is above a
// quarter (0.75) and passes; with nothing sent and nothing received, 0 is not above 0, so an idle
// sender fails.
TEST_F(VrexPeerTest, SenderVerdict_PassesOnlyAboveAQuarterBack) {
    ASSERT_NO_FATAL_FAILURE(Open());
    const struct {
        uint64_t Sent, Received;
        uint32_t Expected;
    } cases[] = {{100, 25, VREX_TOO_MANY_MISSING_PACKETS}, {100, 26, KOP_SUCCESS}, {0, 0, VREX_TOO_MANY_MISSING_PACKETS},
                 {3, 1, KOP_SUCCESS}};
    for (const auto& c : cases) {
        N(0)->Statistics.PacketsSent = c.Sent;
        N(0)->Statistics.PacketsReceived = c.Received;
        EXPECT_EQ(_VrexDetermineSenderResults(N(0)), c.Expected) << c.Sent << "/" << c.Received;
    }
}

TEST_F(VrexPeerTest, Responder_EchoesFramesObeysItsPeerAndIgnoresOtherStations) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // The far port sees every frame; the responder keeps the adapter as it is.
    ASSERT_EQ(KopSetPromiscuousMode(N(1)->Handle, 1), KOP_SUCCESS);
    // With these flags the responder neither resets nor starts the adapter, so the promiscuous
    // mode set above stays in force.
    P(1)->DontResetAdapter = 1;
    P(1)->DontStartAdapter = 1;
    int32_t responder_stop = 0;
    emu::EmuTask responder(H(), [&] { _VrexGenericTestResponder(N(1), P(1), nullptr, &responder_stop); });
    H().SleepMicroseconds(200'000);  // the responder is up

    // A diagnostic frame for another station is echoed to its sender, from the responder.
    SendRaw(Diagnostic(kPeerTestStranger));
    // One virtual millisecond is given after each frame for the responder to take it and answer
    // before the far port is looked at.
    H().SleepMicroseconds(1000);
    auto sent = FarSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::memcmp(sent[0].data(), N(0)->MacAddress, 6), 0);
    // The echo carries the responder's own address as its source, not the stranger's address the
    // frame was sent to.
    EXPECT_EQ(std::memcmp(sent[0].data() + 6, N(1)->MacAddress, 6), 0);
    EXPECT_TRUE(_VrexIsDiagnosticFrame(sent[0].data()));

    // An unknown command is echoed; clear statistics is obeyed, not echoed.
    SendRaw(Command(0x77));
    H().SleepMicroseconds(1000);
    ASSERT_EQ(FarSent().size(), 2u);
    EXPECT_TRUE(PeerTestIsCommand(FarSent()[1], 0x77));
    // The diagnostic frame and the unknown command are counted. After the clear command the count
    // is 0, so that command is not counted itself.
    EXPECT_EQ(N(1)->Statistics.PacketsReceived, 2u);
    SendRaw(Command(VREX_COMMAND_CLEAR_STATISTICS));
    H().SleepMicroseconds(1000);
    EXPECT_EQ(FarSent().size(), 2u);
    EXPECT_EQ(N(1)->Statistics.PacketsReceived, 0u);

    // IEEE statistics are answered with a command frame of the same code to the asking station.
    SendRaw(Command(VREX_COMMAND_IEEE_STATISTICS));
    H().SleepMicroseconds(1000);
    ASSERT_EQ(FarSent().size(), 3u);
    EXPECT_TRUE(PeerTestIsCommand(FarSent()[2], VREX_COMMAND_IEEE_STATISTICS));
    EXPECT_EQ(std::memcmp(FarSent()[2].data(), N(0)->MacAddress, 6), 0);

    // Reset is obeyed without an echo: the device's units are off afterwards, and the test
    // switches them on again while the responder goes on.
    SendRaw(Command(VREX_COMMAND_RESET));
    H().SleepMicroseconds(1000);
    EXPECT_EQ(FarSent().size(), 3u);
    // The five are the diagnostic frame, the unknown command, clear statistics, IEEE statistics
    // and reset. The reset thus arrived, and the missing echo is not due to a lost frame.
    EXPECT_EQ(Port(1).FramesArrived, 5u);
    ASSERT_EQ(KopSetReceiveUnit(N(1)->Handle, 1), KOP_SUCCESS);
    ASSERT_EQ(KopSetTransmitUnit(N(1)->Handle, 1), KOP_SUCCESS);
    ASSERT_EQ(KopSetPromiscuousMode(N(1)->Handle, 1), KOP_SUCCESS);

    // Commands of a station it does not serve are dropped: no stop, no echo.
    SendRaw(Command(VREX_COMMAND_STOP), kPeerTestStranger);
    H().SleepMicroseconds(1000);
    EXPECT_EQ(responder_stop, 0);
    // The responder must still be running, or the unchanged flag and frame count would prove
    // nothing.
    EXPECT_FALSE(responder.Done());
    EXPECT_EQ(FarSent().size(), 3u);

    // Its peer's stop ends it.
    SendRaw(Command(VREX_COMMAND_STOP));
    ASSERT_TRUE(responder.Join(kPeerTestVirtualLimit));
    EXPECT_EQ(responder_stop, 1);
    // The stop command is obeyed without an echo, so the count is still the three frames of the
    // earlier steps.
    EXPECT_EQ(FarSent().size(), 3u);
}

// A progress callback that sets the stop flag on its second run.
struct PeerTestRuns {
    // Points to the same flag the responder was given, which is how the callback ends it.
    int32_t* Stop;
    int Count;
};
void PeerTestStopOnSecondRun(void* context) {
    auto* runs = static_cast<PeerTestRuns*>(context);
    // The comparison is for exactly 2, while the counter goes on with each run, so the test can
    // tell how often the callback ran.
    if (++runs->Count == 2) *runs->Stop = 1;
}

// While it waits for frames the responder runs its caller's progress callback, which can stop it.
TEST_F(VrexPeerTest, Responder_ItsProgressCallbackCanStopIt) {
    ASSERT_NO_FATAL_FAILURE(Open());
    int32_t stop = 0;
    PeerTestRuns runs{&stop, 0};
    ASSERT_EQ(VrexRegisterTxRxCallback(N(1), PeerTestStopOnSecondRun, 1, &runs), KOP_SUCCESS);
    emu::EmuTask responder(H(), [&] { _VrexGenericTestResponder(N(1), P(1), nullptr, &stop); });
    // The short first limit decides the test. If it passes without an end, the flag is set by hand
    // so that the task can be joined before its locals go, and the failure is reported below.
    const bool ended = responder.Join(1'000'000'000);  // one virtual second
    if (!ended) {
        stop = 1;
        ASSERT_TRUE(responder.Join(kPeerTestVirtualLimit));
    }
    EXPECT_TRUE(ended);
    // Exactly two runs: once the flag is set, the responder leaves without running the callback
    // again.
    EXPECT_EQ(runs.Count, 2);
}

// Gives each word its own value, 0x1111111111111111 for word 0 and 0x2222222222222222 for word 1,
// so a word that is shifted or left out shows in the comparison.
uint32_t PeerTestIeeeStats(VREX_ADAPTER_NODE* /*node*/, uint64_t* statistics) {
    for (uint32_t i = 0; i < VREX_IEEE_STATISTICS_WORDS; ++i) statistics[i] = 0x1111111111111111ull * (i + 1);
    return KOP_SUCCESS;
}

// The IEEE statistics answer carries the first 48 bytes of the record (word 0 less one) and
// nothing after them.
TEST_F(VrexPeerTest, Responder_IeeeStatisticsAnswerCarriesFortyEightBytes) {
    ASSERT_NO_FATAL_FAILURE(Open());
    N(1)->Functions.VrexFuncGetIeeeStats = PeerTestIeeeStats;
    int32_t responder_stop = 0;
    auto responder =
        std::make_unique<emu::EmuTask>(H(), [&] { _VrexGenericTestResponder(N(1), P(1), nullptr, &responder_stop); });
    H().SleepMicroseconds(200'000);
    SendRaw(Command(VREX_COMMAND_IEEE_STATISTICS));
    H().SleepMicroseconds(1000);
    ASSERT_EQ(FarSent().size(), 1u);
    // A copy, because FarSent returns a temporary and a reference to its element would dangle
    // after this line.
    const std::vector<uint8_t> answer = FarSent()[0];
    ASSERT_TRUE(PeerTestIsCommand(answer, VREX_COMMAND_IEEE_STATISTICS));
    uint64_t expected[VREX_IEEE_STATISTICS_WORDS] = {};
    // The expected record comes from the same function, which does not use its node argument, so
    // null will do. Word 0 then becomes 0x1111111111111110.
    PeerTestIeeeStats(nullptr, expected);
    expected[0] -= 1;
    EXPECT_EQ(std::memcmp(answer.data() + 30, expected, VREX_IEEE_REPLY_BYTES), 0);
    // The data starts at byte 30, so 48 bytes reach to byte 77, and bytes 78 to 99 of the 100-byte
    // frame must be zero.
    EXPECT_TRUE(std::all_of(answer.begin() + 30 + VREX_IEEE_REPLY_BYTES, answer.end(), [](uint8_t b) { return b == 0; }));
    responder_stop = 1;
    ASSERT_TRUE(responder->Join(kPeerTestVirtualLimit));
    responder.reset();
}

// Uses the same command twice and changes only the source address. Both frames go to the far
// port's own address, so promiscuous mode is not needed; the near port's stop is ignored and the
// expected station's is obeyed.
TEST_F(VrexPeerTest, Responder_RestrictedToAnExpectedSource_ObeysOnlyThatStation) {
    ASSERT_NO_FATAL_FAILURE(Open());
    P(1)->RestrictToExpectedSource = 1;
    std::memcpy(P(1)->ExpectedSourceAddress, kPeerTestStranger, 6);
    int32_t responder_stop = 0;
    emu::EmuTask responder(H(), [&] { _VrexGenericTestResponder(N(1), P(1), nullptr, &responder_stop); });
    H().SleepMicroseconds(200'000);
    SendRaw(Command(VREX_COMMAND_STOP));  // from the near port: not the expected station
    H().SleepMicroseconds(1000);
    EXPECT_EQ(responder_stop, 0);
    SendRaw(Command(VREX_COMMAND_STOP), kPeerTestStranger);
    ASSERT_TRUE(responder.Join(kPeerTestVirtualLimit));
    EXPECT_EQ(responder_stop, 1);
}

// 30 bytes of header leave room for 70 of the 120 data bytes. The data counts up from 1, so byte
// 30 of the frame holds 1 and the last byte, 99, holds 70. A null destination stands for
// broadcast.
TEST_F(VrexPeerTest, CommandFrame_IsOneHundredBytesAndCutsLongData) {
    ASSERT_NO_FATAL_FAILURE(Open());
    uint8_t data[120];
    for (uint32_t i = 0; i < sizeof(data); ++i) data[i] = static_cast<uint8_t>(i + 1);
    ASSERT_EQ(_VrexSendCommandFrame(N(0), nullptr, VREX_COMMAND_BER_FRAMES, data, sizeof(data)), KOP_SUCCESS);
    ASSERT_EQ(Port(0).Tap.size(), 1u);
    const std::vector<uint8_t>& frame = Port(0).Tap[0].Bytes;
    ASSERT_EQ(frame.size(), 100u);
    EXPECT_TRUE(PeerTestIsCommand(frame, VREX_COMMAND_BER_FRAMES));
    EXPECT_EQ(frame[0], 0xFF);  // broadcast
    EXPECT_EQ(std::memcmp(frame.data() + 6, N(0)->MacAddress, 6), 0);
    EXPECT_EQ(frame[12], 0x64);
    EXPECT_EQ(frame[13], 0x00);
    EXPECT_EQ(std::memcmp(frame.data() + 30, data, 70), 0);
}

// ---- the two-adapter exchange and the remote bit-error-rate pair ----

TEST_F(VrexPeerTest, DualAdapter_ExchangesOverTheCableUntilBothGoals) {
    ASSERT_NO_FATAL_FAILURE(Open());
    P(0)->PacketFormat = 0xFFFFFFFFFF020000ULL;
    P(0)->PacketSize = 256;
    P(0)->PacketsToSend = 20;
    P(0)->PacketsToReceive = 20;
    P(0)->VerifyReceiveData = 1;
    P(0)->PacketVerifyPercentage = 100;
    int32_t stop = 0;
    EXPECT_EQ(_VrexGenericTestDualAdapterSenderResponder(N(0), N(1), P(0), nullptr, 0, nullptr, &stop), KOP_SUCCESS);
    EXPECT_EQ(N(0)->Statistics.PacketsSent, 20u);
    // The far port sent 20 frames although only the near port's parameters were filled in, so one
    // record drives both directions.
    EXPECT_EQ(Port(1).FramesSent, 20u);
    EXPECT_EQ(N(0)->Statistics.CompareFailures, 0u);
}

// Both ports are opened without a cable. The exchange must report the missing link and send
// nothing from the near port.
TEST_F(VrexPeerTest, DualAdapter_WithoutLinkStopsBoth) {
    ASSERT_NO_FATAL_FAILURE(Open("wire=none", "wire=none"));
    P(0)->PacketsToSend = 5;
    int32_t stop = 0;
    EXPECT_EQ(_VrexGenericTestDualAdapterSenderResponder(N(0), N(1), P(0), nullptr, 0, nullptr, &stop),
              KOP_ADAPTER_HAS_NO_LINK);
    EXPECT_EQ(Port(0).FramesSent, 0u);
}

TEST_F(VrexPeerTest, RemoteBerTransmit_ToldToSendOneFrame_SendsOnlyTheStopCommand) {
    ASSERT_NO_FATAL_FAILURE(Open());
    int32_t state = 0;
    uint32_t status = 0xFFFFFFFF;
    emu::EmuTask transmit(H(), [&] { status = _VrexRemoteBerTransmit(N(1), nullptr, P(1), &state); });
    // Two virtual seconds pass before the count is sent, so state 4 is what the transmitter shows
    // while it is still waiting for it.
    H().SleepMicroseconds(2'000'000);
    EXPECT_EQ(state, 4);
    uint64_t count = 1;
    // The frame count travels as the 8 data bytes of a broadcast command. It includes the closing
    // stop command, so a count of 1 leaves no data frame to send.
    ASSERT_EQ(_VrexSendCommandFrame(N(0), nullptr, VREX_COMMAND_BER_FRAMES, reinterpret_cast<uint8_t*>(&count), 8),
              KOP_SUCCESS);
    ASSERT_TRUE(transmit.Join(kPeerTestVirtualLimit));
    EXPECT_EQ(status, KOP_SUCCESS);
    ASSERT_EQ(FarSent().size(), 1u);
    EXPECT_TRUE(PeerTestIsCommand(FarSent()[0], VREX_COMMAND_STOP));
}

TEST_F(VrexPeerTest, RemoteBerPair_TheReceiverSetsTheCountAndEndsOnTheStopCommand) {
    ASSERT_NO_FATAL_FAILURE(Open());
    int32_t transmit_state = 0;
    P(1)->PacketFormat = 0xFFFFFFFFFF020000ULL;
    P(1)->PacketSize = 128;
    // The transmitter is started first, without a count of its own; it gets one from the receiver
    // over the cable.
    emu::EmuTask transmit(H(), [&] { _VrexRemoteBerTransmit(N(1), nullptr, P(1), &transmit_state); });
    int32_t state = 0;
    uint64_t statistics[4] = {};
    P(0)->PacketsToReceive = 30;
    EXPECT_EQ(_VrexRemoteBerReceive(N(0), nullptr, P(0), &state, statistics), KOP_SUCCESS);
    EXPECT_EQ(state, 1);
    // The receiver reaches the full 30 although the transmitter counts 29 frames, as the stop
    // command makes up the last one.
    EXPECT_EQ(statistics[3], 30u);
    ASSERT_TRUE(transmit.Join(kPeerTestVirtualLimit));
    // The goal set in the near port's record has arrived in the far port's record, carried by the
    // count command.
    EXPECT_EQ(P(1)->PacketsToSend, 30u);
    EXPECT_EQ(N(1)->Statistics.PacketsSent, 29u);  // the count minus one, then the stop command
    EXPECT_TRUE(PeerTestIsCommand(FarSent().back(), VREX_COMMAND_STOP));
}

// ---- timesync, primary and secondary under two callers ----

struct PeerTestSyncStop {
    VREX_TIMESYNC_PARAMETERS* Record;
    int32_t* Stop;
};
// Runs inside the secondary's loop and watches the record that loop updates. It tests for 8 or
// more, so it still stops the loop if the count moved past 8 between two runs.
void PeerTestStopAfterEightResponses(void* context) {
    auto* stop = static_cast<PeerTestSyncStop*>(context);
    if (stop->Record->DelayResponsesReceived >= 8) *stop->Stop = 1;
}

TEST_F(VrexPeerTest, Timesync_SecondaryMeasuresTheCableDelayAndTakesThePrimarysTime) {
    // The far clock starts 3 ms behind, far more than the 5000 ns of the cable. In PTP's delay
    // measurement the offset cancels: one way reads 5000 - 3000000, the other 5000 + 3000000, and
    // half of the sum is 5000.
    ASSERT_NO_FATAL_FAILURE(Open("wire=0:3:0.1 cable_delay_ns=5000", "timesync_offset_ns=-3000000"));
    VREX_TIMESYNC_PARAMETERS primary{};
    VREX_TIMESYNC_PARAMETERS secondary{};
    for (VREX_TIMESYNC_PARAMETERS* record : {&primary, &secondary}) {
        record->TxrxParameters.TxPacketPacingDisabled = 1;
        // Frames of the headers (88 bytes) and the 8 data bytes, the payload from the caller's data.
        record->TxrxParameters.PacketFormat = 3;
        record->TxrxParameters.PacketSize = 96;
        record->ClockPeriod = {1, 2};    // 1 ns
        record->SyncInterval = {10, 4};  // 10 ms
        // Four samples fill the buffer; the checks at the end divide by this number, so change
        // them together.
        record->AdjustmentBufferSize = 4;
    }
    int32_t primary_stop = 0;
    // The primary runs as the task and the secondary on this thread, where the callback ends it.
    // The primary has no such callback and is stopped by its flag once the secondary has returned.
    emu::EmuTask task(H(), [&] { _VrexGenericTestTimesyncPrimaryMode(N(0), &primary, &primary_stop); });
    int32_t stop = 0;
    PeerTestSyncStop context{&secondary, &stop};
    ASSERT_EQ(VrexRegisterTxRxCallback(N(1), PeerTestStopAfterEightResponses, 1, &context), KOP_SUCCESS);
    DebugLogCapture log;
    log.Start(H(), KOP_DEBUG_TIMESYNC);
    _VrexGenericTestTimesyncSecondaryMode(N(1), &secondary, &stop);
    std::vector<std::string> lines = log.Lines(H());
    primary_stop = 1;
    ASSERT_TRUE(task.Join(kPeerTestVirtualLimit));

    EXPECT_GE(secondary.DelayResponsesReceived, 8u);
    EXPECT_GE(primary.SyncsSent, 8u);
    EXPECT_EQ(primary.FollowUpsSent, primary.SyncsSent);
    EXPECT_GE(primary.DelayResponsesSent, 8u);
    // The cable's delay, within a clock tick (8 ns).
    EXPECT_GE(secondary.PathDelay, 5000 - 8);
    EXPECT_LE(secondary.PathDelay, 5000 + 8);
    // The secondary's clock now reads the primary's time.
    uint64_t near_time = 0, far_time = 0;
    ASSERT_EQ(KopTimesyncGetSystemTime(N(0)->Handle, &near_time), KOP_SUCCESS);
    ASSERT_EQ(KopTimesyncGetSystemTime(N(1)->Handle, &far_time), KOP_SUCCESS);
    // The subtraction is unsigned and the cast makes it signed, so a far clock that is behind
    // works too: 100 - 108 wraps round and becomes -8. The limit of 16 is two ticks of 8 ns.
    int64_t difference = static_cast<int64_t>(far_time - near_time);
    EXPECT_LE(difference < 0 ? -difference : difference, 16);
    // Every fourth sample runs the rate step and starts the count again.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("Adjustment Buffer, ", 0) == 0 && l.find("Hi") == std::string::npos; }),
              static_cast<long>(secondary.DelayResponsesReceived / 4));
    // The rest of the division by 4: after 9 responses there have been two rate steps and one
    // sample waits in the buffer.
    EXPECT_EQ(secondary.AdjustmentCount, secondary.DelayResponsesReceived % 4);
    // The secondary's sample buffer is released by hand, since the record is a plain local that
    // frees nothing itself.
    _VrexFreeTimesyncBuffer(&secondary);
}

// The device gives no transmit stamp, so the message is still sent with success, but only after
// the reads for the stamp have run out, and the record's stamp stays 0.
TEST_F(VrexPeerTest, TimesyncMessage_WithoutStampsLeavesTheTransmitStampZero) {
    ASSERT_NO_FATAL_FAILURE(Open("wire=0:3:0.1 timesync_no_stamp=1"));
    VREX_TIMESYNC_PARAMETERS record{};
    record.TxrxParameters.TxPacketPacingDisabled = 1;
    uint64_t before = H().NowNanoseconds();
    EXPECT_EQ(_VrexSendTimesyncMessage(N(0), &record, 0, 7, nullptr), KOP_SUCCESS);
    EXPECT_EQ(record.TxTimestamp, 0u);
    EXPECT_GE(H().NowNanoseconds() - before, 600'000u);  // six reads, 100 us apart
    ASSERT_EQ(Port(0).Tap.size(), 1u);
    const std::vector<uint8_t>& frame = Port(0).Tap[0].Bytes;
    EXPECT_EQ(frame[12], 0x88);
    EXPECT_EQ(frame[13], 0xF7);
    EXPECT_EQ(frame[14] & 0x0F, 0);  // Sync
    // The two bytes are put together low byte first: 07 00 gives 7, while 00 07 would give 0x700.
    // The 14 is the Ethernet header in front of the message.
    EXPECT_EQ(frame[14 + 30] | frame[14 + 31] << 8, 7);  // the sequence id as the builder writes it
}

// ---- the peer test at every common speed ----

TEST_F(VrexPeerTest, PeerTest_PortsSharingOnlyOneGigabitRunOnePass) {
    // 0x20 and 0xA0 have only bit 0x20 in common, so a single pass runs. The 15000 frames are not
    // set here; the operation writes that count into the record.
    ASSERT_NO_FATAL_FAILURE(Open("wire=0:3:0.1 port_speeds=0x20", "port_speeds=0xA0"));
    P(0)->PacketFormat = 0xFFFFFFFFFF020000ULL;
    P(0)->PacketSize = 128;
    int32_t stop = 0;
    EXPECT_EQ(_VrexGenericTestPeerSenderResponder(N(0), N(1), P(0), &stop), KOP_SUCCESS);
    EXPECT_EQ(P(0)->PacketsToSend, 15000u);
    EXPECT_EQ(N(0)->Statistics.PacketsSent, 15000u);
    EXPECT_EQ(Port(0).Link.Speed, 0x20u);
    // Functions of one device, but not of MAC type 0x30002: no loopback.
    EXPECT_EQ(N(0)->Handle->LinkSettings.LoopbackMode, 0u);
}

// 0x20 and 0x80 share no bit, so the operation must end before it sends a frame.
TEST_F(VrexPeerTest, PeerTest_NoCommonSpeedRunsNothing) {
    ASSERT_NO_FATAL_FAILURE(Open("wire=0:3:0.1 port_speeds=0x20", "port_speeds=0x80"));
    int32_t stop = 0;
    EXPECT_EQ(_VrexGenericTestPeerSenderResponder(N(0), N(1), P(0), &stop), VREX_NO_COMPATIBLE_LINK_PARTNER_LINK);
    EXPECT_EQ(Port(0).FramesSent, 0u);
}

// ---- the sender with the lock-step echo check ----

TEST_F(VrexPeerTest, SenderLockStep_ComparesEveryEchoOrEndsOnTheFirstMissingOne) {
    // Without a responder the search still takes its ten attempts, but unlike
    // _VrexGenericTestSender this sender then goes on and sends its first frame. No echo comes
    // back, so it ends with 1 frame sent and no comparison. With a responder each of the 20 frames
    // is compared with its echo.
    for (bool responder_runs : {true, false}) {
        SCOPED_TRACE(responder_runs ? "responder" : "no responder");
        ASSERT_NO_FATAL_FAILURE(Open());
        int32_t responder_stop = 0;
        // Held by pointer because only one of the two rounds has a responder, and so that it can
        // be dropped before TearDown.
        std::unique_ptr<emu::EmuTask> responder;
        if (responder_runs) {
            responder = std::make_unique<emu::EmuTask>(
                H(), [&] { _VrexGenericTestResponder(N(1), P(1), nullptr, &responder_stop); });
        }
        DebugLogCapture log;
        log.Start(H(), KOP_DEBUG_DIAGNOSTIC);
        int32_t stop = 0;
        EXPECT_EQ(_VrexGenericTestSenderLockStep(N(0), 20, nullptr, 0, nullptr, 0xFFFFFFFFFF020000ULL, &stop),
                  responder_runs ? KOP_SUCCESS : VREX_EXPECTED_PACKET_NOT_RECEIVED);
        const std::vector<std::string> lines = log.Lines(H());
        const char* attempts = responder_runs ? "1 attempts to find responder" : "10 attempts to find responder";
        EXPECT_NE(std::find(lines.begin(), lines.end(), attempts), lines.end());
        EXPECT_EQ(N(0)->TestState, 5u);
        EXPECT_EQ(N(0)->Statistics.PacketsSent, responder_runs ? 20u : 1u);
        EXPECT_EQ(N(0)->Statistics.ComparePasses, responder_runs ? 20u : 0u);
        EXPECT_EQ(N(0)->Statistics.CompareFailures, 0u);
        if (responder) {
            responder_stop = 1;
            ASSERT_TRUE(responder->Join(kPeerTestVirtualLimit));
            responder.reset();
        }
        TearDown();
    }
}

// ---- the network test at every speed ----

uint8_t g_peer_auto_negotiate = 1;
// Stands in the node's function table, which gives it no context, so the wanted mode comes from
// the global that the test sets in each round. Only Size and AutoNegEnabled are written; the other
// fields stay as the caller passed them.
uint32_t PeerDefaultLinkSettings(VREX_ADAPTER_NODE* /*node*/, KOP_LINK_SETTINGS* settings) {
    settings->Size = sizeof(*settings);
    settings->AutoNegEnabled = g_peer_auto_negotiate;
    return KOP_SUCCESS;
}

TEST_F(VrexPeerTest, MultiSpeed_OneRunPerCapabilityBitAndLinkTestFailedAtAnotherSpeed) {
    for (uint8_t auto_negotiate : {1, 0}) {
        SCOPED_TRACE(auto_negotiate ? "advertised speed taken" : "link at the highest common speed");
        // 0x28 is 0x20 and 0x8 together, so there are two speeds to run: 1 Gbit at 0x20 and 100
        // Mbit at 0x8.
        ASSERT_NO_FATAL_FAILURE(Open("wire=0:3:0.1 port_speeds=0x28", "port_speeds=0x28"));
        g_peer_auto_negotiate = auto_negotiate;
        N(0)->Functions.VrexFuncGetDefaultLinkSettings = PeerDefaultLinkSettings;
        int32_t responder_stop = 0;
        auto responder = std::make_unique<emu::EmuTask>(
            H(), [&] { _VrexGenericTestResponder(N(1), P(1), nullptr, &responder_stop); });
        KOP_LINK_SETTINGS before{};
        ASSERT_EQ(KopGetLinkSettings(N(0)->Handle, &before), KOP_SUCCESS);
        DebugLogCapture log;
        log.Start(H(), KOP_DEBUG_DIAGNOSTIC | KOP_DEBUG_DIAGNOSTIC_FAILURES);
        int32_t stop = 0;
        // The 100 Mbit run comes first. Without auto-negotiation the link comes up at 0x20 instead
        // of 0x8, so the test ends there and the gigabit run is not reached, hence its count of 0
        // below.
        EXPECT_EQ(VrexMultiSpeedNetworkTest(N(0), 30, 0, &stop), auto_negotiate ? KOP_SUCCESS : VREX_LINK_TEST_FAILED);
        const std::vector<std::string> lines = log.Lines(H());
        // Counts lines that are equal as a whole, so a message with a different speed or packet
        // number does not match.
        const auto count = [&](const std::string& line) { return std::count(lines.begin(), lines.end(), line); };
        EXPECT_EQ(count("Network test linking at 100 mbit full sending 30 packets"), 1);
        EXPECT_EQ(count("Network test linking at 1gb full sending 30 packets"), auto_negotiate ? 1 : 0);
        EXPECT_EQ(count("Adapter linked at 0x20 but expected 0x8"), auto_negotiate ? 0 : 1);
        // The remembered settings are back.
        KOP_LINK_SETTINGS after{};
        ASSERT_EQ(KopGetLinkSettings(N(0)->Handle, &after), KOP_SUCCESS);
        EXPECT_EQ(after.AutoNegEnabled, before.AutoNegEnabled);
        EXPECT_EQ(after.AutoNegAdvertisedSpeedDuplex, before.AutoNegAdvertisedSpeedDuplex);
        EXPECT_EQ(after.ForcedSpeedDuplex, before.ForcedSpeedDuplex);
        responder_stop = 1;
        ASSERT_TRUE(responder->Join(kPeerTestVirtualLimit));
        responder.reset();
        TearDown();
    }
}

// ---- a sender and its responder on two gigabit adapters ----

// Two copper gigabit ports cabled together, each opened through the diagnostics library with its
// rings in DMA memory. The responder runs as a second caller; its loop polls the receive
// descriptors in that memory and never sleeps.
class VrexPeerGigabitTest : public ::testing::Test {
protected:
    // Like the other fixture's TearDown: the list goes first, then the driver must hold no blocks,
    // then the library and at last the host are closed.
    void TearDown() override {
        if (List != nullptr) VrexFreeAdapterList(&List);
        if (Host) {
            EXPECT_TRUE(Host->host().Component<emu::EmuKopDriver>().Blocks().empty());
            KopExitOs();
        }
        Host.reset();
    }
    void Open() {
        std::string machine = "machine pyx_driver=loaded\n";
        for (uint32_t port = 0; port < 2; ++port) {
            char line[300];
            // Each window of the second port lies one window size behind that of the first:
            // 0xDC020000, 0xDC090000 and the I/O range at 0xE020. Only port 0 names the cable.
            std::snprintf(
                line, sizeof(line),
                "function 0:6:0.%u vendor=0x7A4E device=0x0A04 subvendor=0x7A4E subdevice=0x0001 "
                "bar0=mem32:0x%X:0x20000 bar1=mem32:0x%X:0x10000 bar2=io:0x%X:0x20 caps=pm,msi model=tamb%s\n",
                port, 0xDC000000u + port * 0x20000u, 0xDC080000u + port * 0x10000u, 0xE000u + port * 0x20u,
                port == 0 ? " wire=0:6:0.1" : "");
            machine += line;
        }
        Host = std::make_unique<TestHost>(machine);
        ASSERT_EQ(KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK), KOP_SUCCESS);
        ASSERT_EQ(VrexGenerateAdapterList(VREX_LIST_SUPPORTED_ADAPTERS, 0, &List), KOP_SUCCESS);
        // Two adapters must have been found before the loop takes items 0 and 1. Here the library
        // finds the adapters itself, while the other fixture adds them by location.
        ASSERT_EQ(VrexGetAdapterCount(List), 2u);
        for (uint32_t i = 0; i < 2; ++i) {
            Nodes[i] = VrexGetAdapterListItem(List, i);
            ASSERT_EQ(VrexInitializeAdapter(VREX_INIT_READS_MAC_ADDRESS, Nodes[i]), KOP_SUCCESS);
        }
    }

    std::unique_ptr<TestHost> Host;
    VREX_ADAPTER_NODE* List = nullptr;
    // Points into List and owns nothing.
    VREX_ADAPTER_NODE* Nodes[2] = {};
};

TEST_F(VrexPeerGigabitTest, SenderFindsTheResponderOnTheOtherAdapterAndItsStopCommandEndsIt) {
    ASSERT_NO_FATAL_FAILURE(Open());
    int32_t responder_stop = 0;
    uint32_t responder_status = 0xFFFFFFFF;
    VREX_TXRX_PARAMETERS parameters{};
    emu::EmuTask responder(
        Host->host(), [&] { responder_status = VrexTestResponder(Nodes[1], nullptr, &responder_stop, parameters); });
    DebugLogCapture log;
    log.Start(Host->host(), KOP_DEBUG_DIAGNOSTIC);
    int32_t stop = 0;
    // Sender and responder go through the public operations here, so the adapters need none of the
    // unit and parameter setup the other fixture does by hand.
    EXPECT_EQ(VrexTestSender(Nodes[0], 100, nullptr, 0, nullptr, &stop), KOP_SUCCESS);
    std::vector<std::string> lines = log.Lines(Host->host());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "1 attempts to find responder"), lines.end());
    EXPECT_EQ(Nodes[0]->Statistics.PacketsSent, 100u);
    EXPECT_GT(Nodes[0]->Statistics.PacketsReceived, 25u);
    // Sent from the adapter the responder has just served, as it drops commands of other stations.
    ASSERT_EQ(_VrexSendCommandFrame(Nodes[0], Nodes[1]->MacAddress, VREX_COMMAND_STOP, nullptr, 0), KOP_SUCCESS);
    ASSERT_TRUE(responder.Join(kPeerTestVirtualLimit));
    EXPECT_EQ(responder_stop, 1);
    EXPECT_EQ(responder_status, KOP_SUCCESS);
}

}  // namespace

}  // namespace vrexpeer_test
