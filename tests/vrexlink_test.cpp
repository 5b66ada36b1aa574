// The link, time stamp, EEE, IEEE statistics and cable-quality tests on the test device: each with
// the feature working and with the device knob that breaks it (emu/emudevice.h).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/test/testmodel.h"
#include "emutask.h"
#include "emuwire.h"
#include "support/loglines.h"
#include "support/vrexbench.h"
#include "vrexfeature_i.h"
#include "vrexops.h"

namespace vrexlink_test {

namespace {

// Checks the link-level feature tests against the emulated device, once with the feature working
// and, for several of them, once with a fault set through the key string. Results are judged by
// the returned status, by how often a line appears in the captured log, and by registers and
// counters read straight from the device model. Some tests go below the public entry points: they
// clear a function slot, call a callback by hand, or change the device from a second task while
// the code under test is running.
class VrexLinkTest : public VrexBenchTest {
protected:
    emu::EmuTestDeviceModel& Device() {
        auto* model =
            dynamic_cast<emu::EmuTestDeviceModel*>(H().Component<emu::EmuPciBus>().Find(0, 3, 0, 0)->Model.get());
        if (model == nullptr) std::abort();
        return *model;
    }
    void Capture() { Log.Start(H(), KOP_DEBUG_DIAGNOSTIC | 0x900000 | 0x2000); }
    std::string Logged() {
        std::string text;
        for (const auto& line : Log.Lines(H())) text += line + "\n";
        return text;
    }
    // Counts the places where part begins. The search resumes one character after the last hit, so
    // overlapping matches count separately: "aa" is found twice in "aaa".
    static size_t Count(const std::string& text, const std::string& part) {
        size_t count = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
        return count;
    }
    // Callers use this for the first pass of a loop as well, so TearDown also runs on a bench that
    // was not opened yet. List is cleared before Open builds the next one.
    void Reopen(const std::string& keys) {
        TearDown();
        List = nullptr;
        ASSERT_NO_FATAL_FAILURE(Open(keys));
    }

    DebugLogCapture Log;
};

// ---- line loopback until stopped ----

TEST_F(VrexLinkTest, LineLoopback_OnAgainAtEachLinkChangeThenOffWhenStopped) {
    ASSERT_NO_FATAL_FAILURE(Open("wire=loopback"));
    emu::EmuTestDeviceModel& device = Device();
    int32_t stop = 0;
    std::vector<uint32_t> seen;
    // The call under test blocks until stop is set, so a second task has to act meanwhile. After
    // 1000 ms it notes the loopback state, clears it and resets the link; after another 1000 ms it
    // notes the state again and sets stop. It captures locals by reference, so Join must come
    // before they are read or go out of scope.
    emu::EmuTask watcher(H(), [&] {
        KopDelayMilliseconds(1000);
        seen.push_back(device.LineLoopback);
        device.LineLoopback = 0;  // lost with the link
        device.Wire().ResetLink(*device.Port);
        KopDelayMilliseconds(1000);
        seen.push_back(device.LineLoopback);
        stop = 1;
    });
    Capture();
    EXPECT_EQ(_VrexRunLineLoopbackUntilStopped(Node, nullptr, &stop), KOP_SUCCESS);
    watcher.Join();
    // The second 1 proves that loopback was switched on again after the link change, since the
    // watcher had cleared it.
    EXPECT_EQ(seen, (std::vector<uint32_t>{1, 1}));
    // The watcher does not clear the state after its second look, so this 0 comes from the loop's
    // own cleanup.
    EXPECT_EQ(device.LineLoopback, 0u);
    EXPECT_EQ(device.Control & (emu::EmuTestDeviceModel::kCtrlTx | emu::EmuTestDeviceModel::kCtrlRx), 0u);
    EXPECT_GE(Count(Logged(), "Link changed interrupt - querying"), 2u);
}

TEST_F(VrexLinkTest, LineLoopback_NotImplementedEndsTheLoopWithoutStop) {
    ASSERT_NO_FATAL_FAILURE(Open("wire=loopback"));
    Node->Handle->Functions.SetLineLoopback = nullptr;
    int32_t stop = 0;
    // No task sets stop here. If the error did not end the loop, this call would not return.
    EXPECT_EQ(_VrexRunLineLoopbackUntilStopped(Node, nullptr, &stop), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(stop, 0);
}

TEST_F(VrexLinkTest, LineLoopback_DeviceSendsArrivingFramesBackInsteadOfReceivingThem) {
    ASSERT_NO_FATAL_FAILURE(Open("wire=0:4:0.0", true, 5, "function 0:4:0.0 vendor=0x7A00 device=0x0001 model=test\n"));
    emu::EmuTestDeviceModel& device = Device();
    auto* peer = device.Wire().FindPort(KopMakePackedLocation(0, 4, 0, 0));
    ASSERT_NE(peer, nullptr);
    KopDelayMilliseconds(10);  // both ends' links up
    std::vector<uint8_t> frame(64, 0x33);
    // The first six bytes are the destination address, so the frame is meant for this adapter and
    // would be received normally with loopback off.
    std::memcpy(frame.data(), Node->MacAddress, 6);
    // Off comes first because LineLoopbackReturned is compared as a running total: 0 after the
    // first pass, 1 after the second. The peer's count is compared as a difference instead.
    for (uint8_t enable : {0, 1}) {
        SCOPED_TRACE(static_cast<int>(enable));
        ASSERT_EQ(KopSetLineLoopback(Node->Handle, enable), KOP_SUCCESS);
        const uint64_t arrived = peer->FramesArrived;
        device.Wire().Inject(*device.Port, frame);
        KopDelayMilliseconds(1);
        // Delivers what has fallen due during the delay, so that a returned frame has reached the
        // peer before the counts are read.
        device.Wire().DeliverDue();
        EXPECT_EQ(peer->FramesArrived - arrived, enable);
        EXPECT_EQ(device.LineLoopbackReturned, enable);
    }
}

// ---- time stamps ----

TEST_F(VrexLinkTest, TimeSync_EveryFrameNeedsAValidReceiveStamp) {
    struct Case {
        const char* Keys;
        uint32_t Expected;
        // With stamps the test runs through 256 frames. Without them it ends at the first, which
        // is still sent and logged as received, so it is the stamp that fails and not the
        // reception.
        uint32_t Frames;
    } cases[] = {{"", KOP_SUCCESS, 256}, {"timesync_no_stamp=1", VREX_TIMESYNC_TEST_FAILED, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Reopen(c.Keys));
        Capture();
        int32_t stop = 0;
        VREX_TXRX_PARAMETERS parameters{};
        EXPECT_EQ(_VrexGenericTestTimeSyncSupportinHw(Node, &parameters, nullptr, &stop), c.Expected);
        EXPECT_EQ(Count(Logged(), "TimeSync Test successfully received packet."), c.Frames);
        EXPECT_EQ(Device().TransmitsTaken, c.Frames);
        EXPECT_EQ(Device().Control & emu::EmuTestDeviceModel::kCtrlTx, 0u);  // stopped
    }
}

TEST_F(VrexLinkTest, TimeSync_NothingComingBackIsNotReceived) {
    ASSERT_NO_FATAL_FAILURE(Open("", true, 5));
    Node->DefaultLoopbackMode = 0;  // no loopback: the frames leave on an empty port
    Capture();
    int32_t stop = 0;
    VREX_TXRX_PARAMETERS parameters{};
    // Keeps the link state from deciding the outcome, so that the missing frame is what gets
    // reported.
    parameters.IgnoreLinkStatus = 1;
    const uint32_t status = _VrexGenericTestTimeSyncSupportinHw(Node, &parameters, nullptr, &stop);
    EXPECT_EQ(status, VREX_EXPECTED_PACKET_NOT_RECEIVED);
    EXPECT_NE(Logged().find("Packet was not received TimeSync test."), std::string::npos);
}

// ---- EEE ----

TEST_F(VrexLinkTest, Eee_TrafficStopsAtTheCallbackAfterTheIndicationDrops) {
    // A 10 Mb/s port keeps the frames of a 250 ms callback interval few.
    ASSERT_NO_FATAL_FAILURE(Open("port_speeds=0x2"));
    Capture();
    int32_t stop = 0;
    VREX_TXRX_PARAMETERS parameters{};
    const uint64_t start = H().NowNanoseconds();
    EXPECT_EQ(VrexTestEee(Node, &parameters, nullptr, &stop), KOP_SUCCESS);
    const uint64_t spent_ms = (H().NowNanoseconds() - start) / 1000000;
    EXPECT_EQ(stop, 0);  // the callback's stop is taken back
    const std::string text = Logged();
    EXPECT_GE(Count(text, "VrexEeeTestCallback: Running the EEE test callback."), 2u) << text;
    EXPECT_NE(text.find("VrexGenericTestEee: Forcing the EEE autoneg."), std::string::npos);
    EXPECT_GT(Device().TransmitsTaken, 0u);
    // Far below the callback's thirty-second limit, so the traffic ended because the indication
    // dropped and not because the callback gave up.
    EXPECT_LT(spent_ms, 3000u);
    EXPECT_EQ(Device().EeeControl, 0u);  // EEE was off before the test
    EXPECT_EQ(Device().EeeParameters[5], 0u);
    // The callback must be removed again, or later traffic on this node would still run it.
    EXPECT_EQ(Node->Callback, nullptr);
}

TEST_F(VrexLinkTest, Eee_NoLowPowerIdleFailsBeforeAndAfterTransmit) {
    ASSERT_NO_FATAL_FAILURE(Open("eee_no_lpi=absent"));
    Capture();
    int32_t stop = 0;
    VREX_TXRX_PARAMETERS parameters{};
    // Both messages are expected below, so a failed check before transmit does not end the test:
    // the traffic still runs, the second check follows, and the failure is returned at the end.
    EXPECT_EQ(VrexTestEee(Node, &parameters, nullptr, &stop), VREX_EXPECTED_LOW_POWER_IDLE_STATE);
    const std::string text = Logged();
    EXPECT_NE(text.find("VrexGenericTestEee: Error, no LPI state before transmit."), std::string::npos);
    EXPECT_NE(text.find("VrexGenericTestEee: Error, no LPI state after transmit."), std::string::npos);
}

TEST_F(VrexLinkTest, Eee_CallbackGivesUpAfterThirtySecondsOfIntervals) {
    ASSERT_NO_FATAL_FAILURE(Open("eee_lpi_stuck=stuck"));
    KopSetEeeSupport(Node->Handle, 1);
    // The callback adds up intervals instead of reading a clock, so the test can call it in a
    // tight loop without waiting.
    Node->CallbackInterval = 250;
    int32_t stop = 0;
    VREX_EEE_CALLBACK_CONTEXT context{Node, &stop, KOP_SUCCESS, 0, 0};
    for (int call = 1; call <= 120; ++call) _VrexEeeTestCallback(&context);  // 30,000 ms: not yet over
    EXPECT_EQ(stop, 0);
    EXPECT_EQ(context.Status, KOP_SUCCESS);
    // Call 121 brings the sum to 121 * 250 = 30,250 ms, the first value above 30,000. Only then
    // are stop and the failure status set.
    _VrexEeeTestCallback(&context);
    EXPECT_EQ(stop, 1);
    EXPECT_EQ(context.Stopped, 1);
    EXPECT_EQ(context.Status, VREX_EXPECTED_LOW_POWER_IDLE_STATE);
}

// ---- IEEE statistics and the cable test ----

TEST_F(VrexLinkTest, IeeeStats_SixthSecondFirstAndSeventhBasicCounters) {
    ASSERT_NO_FATAL_FAILURE(Open(""));
    auto& counters = Device().Counters;
    // Gives each counter a value that names its index, so a statistic taken from the wrong counter
    // shows up as a wrong number.
    for (uint32_t i = 0; i < counters.size(); ++i) counters[i] = 100 + i;
    uint64_t ieee[4] = {};
    ASSERT_EQ(_VrexGenericGetIeeeStats(Node, ieee), KOP_SUCCESS);
    using Model = emu::EmuTestDeviceModel;
    EXPECT_EQ(ieee[0], 100u + Model::kRxCrcErrors);
    EXPECT_EQ(ieee[1], 100u + Model::kTxBytes);
    EXPECT_EQ(ieee[2], 100u + Model::kTxFrames);
    EXPECT_EQ(ieee[3], 100u + Model::kRxFiltered);
    // Without basic statistics the output stays as it was.
    Node->Functions.VrexFuncGetBasicHwStats = nullptr;
    uint64_t untouched[4] = {7, 7, 7, 7};
    EXPECT_EQ(_VrexGenericGetIeeeStats(Node, untouched), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(untouched[0], 7u);
}

TEST_F(VrexLinkTest, CableQuality_DistancesAndStatusOrDiagnosticFailure) {
    struct Case {
        const char* Keys;
        uint32_t Expected;
        uint32_t Good;
    } cases[] = {{"", KOP_SUCCESS, 1}, {"tdr_stuck=stuck", VREX_CABLE_DIAGNOSTIC_FALURE, 9}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Reopen(c.Keys));
        // Puts a distance in the high byte of every second register: pair 0 gets 20 << 8 at
        // 0xC801, pair 3 gets 23 << 8 at 0xC807.
        for (uint32_t pair = 0; pair < 4; ++pair) Device().PhyRegisters[30u << 16 | (0xC801 + 2 * pair)] = (20 + pair) << 8;
        // 9 is a marker that a successful call replaces with 1; on a diagnostic failure it must
        // still be there.
        uint32_t good = 9;
        uint32_t distances[4] = {};
        EXPECT_EQ(VrexGetCableQuality(Node, &good, distances), c.Expected);
        EXPECT_EQ(good, c.Good);
        if (c.Expected == KOP_SUCCESS) {
            // 23 was stored for pair 3, so the output runs in the reverse of the register order.
            EXPECT_EQ(distances[0], 23u);  // pair D first
        }
    }
}

}  // namespace

}  // namespace vrexlink_test
