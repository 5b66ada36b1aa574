// Running diagnostic tests by id, the supported-test list and the preconfigured loopbacks, on the
// test device with the test family's diagnostics table (support/vrexfiller.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "emukopdriver.h"
#include "emuwire.h"
#include "kop.h"
#include "support/cputime.h"
#include "support/datafamily.h"
#include "support/loglines.h"
#include "support/testfamily.h"
#include "support/testhost.h"
#include "support/vrexbench.h"
#include "support/vrexfiller.h"
#include "vrex.h"
#include "vrexops.h"

namespace vrexrun_test {

namespace {

// Each test calls Open before it touches Node or VrexFiller(). The ASSERT_NO_FATAL_FAILURE around
// Open ends the test when opening fails, so the lines after it do not run on an adapter that never
// came up.
class VrexRunTest : public VrexBenchTest {
protected:
    // The division drops fractions of a millisecond. The difference of two readings still reaches
    // 500 once a full 500 ms have passed, so the lower bounds on elapsed time hold despite the
    // rounding.
    uint64_t NowMs() { return KopGetTimeStamp() / KopGetTimeStampsPerMillisecond(); }
};

// Matches whole lines, not substrings, so an expected text must carry the full wording, quotes and
// status code included.
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(VrexRunTest, ExternalLoopbackWithoutArgumentFailsWithItsName) {
    ASSERT_NO_FATAL_FAILURE(Open());
    DebugLogCapture log;
    log.Start(H(), KOP_DEBUG_DIAGNOSTIC_FAILURES);
    EXPECT_EQ(VrexPerformDiagnosticTest(Node, nullptr, 0, 8, nullptr, nullptr, 0), VREX_LOOPBACK_FAILED);
    EXPECT_TRUE(Contains(log.Lines(H()), "Test 'External Loopback' failed 0xc86b7015 (Loopback failed)"));
}

TEST_F(VrexRunTest, UnrunnableIdsAreNotImplemented) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // 0x100000001 has 1 in its low 32 bits: cut to 32 bits it would become id 1 and select another
    // test instead of being refused.
    for (uint64_t id : {7ull, 9ull, 10ull, 67ull, 0x100000001ull}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(VrexPerformDiagnosticTest(Node, nullptr, 0, id, nullptr, nullptr, 0), KOP_NOT_IMPLEMENTED);
    }
    // The id here is a plain 1, so the null node alone accounts for the different status.
    EXPECT_EQ(VrexPerformDiagnosticTest(nullptr, nullptr, 0, 1, nullptr, nullptr, 0), KOP_INVALID_PARAMETER);
    EXPECT_STREQ(VrexGetTestName(9), "Unknown");
    EXPECT_STREQ(VrexGetTestName(65), "PCS PHY Loopback");
    EXPECT_STREQ(VrexGetTestName(0xFFFFFFFF), "Unknown");
}

TEST_F(VrexRunTest, HwAlarmsWithoutEitherSlotPasses) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // A missing slot counts as a pass for this id, whereas id 42 below reports KOP_NOT_IMPLEMENTED
    // when its slot is missing.
    EXPECT_EQ(VrexPerformDiagnosticTest(Node, nullptr, 0, 47, nullptr, nullptr, 0), KOP_SUCCESS);
}

int g_run_callbacks = 0;
void RunCallback(void*) { ++g_run_callbacks; }

// The default interval is 500 ms and the call sleeps one interval before it returns; a callback
// the engine would have run leaves the node without one.
TEST_F(VrexRunTest, CallbackDefaultIntervalAndFinalSleep) {
    ASSERT_NO_FATAL_FAILURE(Open());
    VrexFiller().RecordLoopbacks = true;
    // The flag goes in already set. The call must clear it and still run the loopback, so a value
    // left over from an earlier run does not cancel the new one.
    int32_t stop = 1;
    uint64_t before = NowMs();
    EXPECT_EQ(VrexPerformDiagnosticTest(Node, RunCallback, 0, 5, &stop, nullptr, 0), KOP_SUCCESS);
    EXPECT_EQ(stop, 0);
    EXPECT_GE(NowMs() - before, 500u);
    EXPECT_EQ(Node->Callback, nullptr);
    EXPECT_EQ(Node->CallbackInterval, 0u);
    // ASSERT rather than EXPECT, because Calls[0] is read next and must exist.
    ASSERT_EQ(VrexFiller().Calls.size(), 1u);  // the MAC loopback ran in mode 1
    EXPECT_EQ(VrexFiller().Calls[0].Value, 1u);

    before = NowMs();
    // Test id 42 (PHY power down) has no slot on the test family.
    EXPECT_EQ(VrexPerformDiagnosticTest(Node, RunCallback, 20, 42, nullptr, nullptr, 0), KOP_NOT_IMPLEMENTED);
    const uint64_t spent = NowMs() - before;
    // The interval is slept even though the test could not run. Staying under 500 shows that the
    // given 20 ms replaced the default.
    EXPECT_GE(spent, 20u);
    EXPECT_LT(spent, 500u);
}

struct RunSupportedCase {
    const char* Name;
    std::vector<uint32_t> Family;
    // Goes in as the count, the number of ids the caller has room for.
    uint32_t Room;
    std::vector<uint32_t> Expected;
};

TEST_F(VrexRunTest, SupportedTestsAddLoopbackAfterALoopbackId) {
    // Id 17 goes at the end of the family's list: {1, 5, 6} with room for 67 returns four ids.
    // With room for 3 the list is already full, so 17 is left out and the call still succeeds.
    const RunSupportedCase cases[] = {
        {"mac and phy", {1, 5, 6}, 67, {1, 5, 6, 17}},
        {"switch only", {56}, 67, {56, 17}},
        {"no loopback", {1, 2, 3}, 67, {1, 2, 3}},
        {"no room for it", {1, 5, 6}, 3, {1, 5, 6}},
    };
    ASSERT_NO_FATAL_FAILURE(Open());
    for (const RunSupportedCase& c : cases) {
        SCOPED_TRACE(c.Name);
        VrexFiller().SupportedTests = c.Family;
        std::vector<uint32_t> ids(67, 0);
        // count carries the room in and the number of ids out; the resize below then cuts the
        // zeroed tail before the comparison.
        uint32_t count = c.Room;
        ASSERT_EQ(VrexGetSupportedTests(Node, &count, ids.data()), KOP_SUCCESS);
        ids.resize(count);
        EXPECT_EQ(ids, c.Expected);
    }
    uint32_t count = 3;
    // Without an array the call reports the room needed, overwriting the 3 passed in with 67.
    EXPECT_EQ(VrexGetSupportedTests(Node, &count, nullptr), KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(count, 67u);
    VrexFiller().SupportedTests = {1, 5};
    // The family lists only 1 and 5; 17 is supported because 5 is a loopback id.
    EXPECT_TRUE(VrexIsTestSupported(Node, 17));
    EXPECT_FALSE(VrexIsTestSupported(Node, 6));
}

// Driverless, only tests without transmit and receive resources, and the family is not asked.
TEST_F(VrexRunTest, SupportedTestsDriverless) {
    struct Case {
        uint32_t Module;
        std::vector<uint32_t> Expected;
    };
    const Case cases[] = {{6, {1, 3, 2}}, {5, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Module);
        ASSERT_NO_FATAL_FAILURE(Open("", false, c.Module));
        // An id that no expected list holds, so it would show up in the result if the family were
        // asked.
        VrexFiller().SupportedTests = {99};
        std::vector<uint32_t> ids(67, 0);
        uint32_t count = 67;
        // The call fails and leaves count at 67, yet ids may already be written. The count
        // therefore says nothing about how many, and the array itself is checked: the expected ids
        // in order, then a zero in the next slot. For module 5 that is slot 0.
        EXPECT_EQ(VrexGetSupportedTests(Node, &count, ids.data()), KOP_INVALID_PARAMETER);
        EXPECT_EQ(count, 67u);
        std::vector<uint32_t> written(ids.begin(), ids.begin() + static_cast<long>(c.Expected.size()));
        EXPECT_EQ(written, c.Expected);
        EXPECT_EQ(ids[c.Expected.size()], 0u);
        // Closes this case so that the next one can open another module. The framework calls
        // TearDown again after the test body, so it has to tolerate a second call.
        TearDown();
    }
}

// Answers only for phy 0, with a failure status that is easy to tell from a generic run. For other
// values KOP_NOT_IMPLEMENTED lets the caller fall back to the generic loopback.
uint32_t RunPreconfigured(VREX_ADAPTER_NODE*, uint8_t phy, int32_t*) {
    return phy == 0 ? VREX_LINK_TEST_FAILED : KOP_NOT_IMPLEMENTED;
}

TEST_F(VrexRunTest, PreconfiguredLoopbacksAskTheFamilyFirst) {
    ASSERT_NO_FATAL_FAILURE(Open());
    VrexFiller().RecordLoopbacks = true;
    Node->Functions.VrexFuncPreconfiguredLoopbackTest = RunPreconfigured;
    int32_t stop = 0;
    EXPECT_EQ(VrexPreconfiguredMacLoopbackTest(Node, &stop), VREX_LINK_TEST_FAILED);
    // No recorded call means the family's failure was final and the generic loopback was not tried
    // afterwards.
    EXPECT_TRUE(VrexFiller().Calls.empty());
    // The family has no PHY form: the generic one runs with the built-in record.
    EXPECT_EQ(VrexPreconfiguredPhyLoopbackTest(Node, &stop), KOP_SUCCESS);
    ASSERT_EQ(VrexFiller().Calls.size(), 1u);
    EXPECT_EQ(VrexFiller().Calls[0].Parameters.PacketsToSend, 50000u);
    EXPECT_EQ(VrexFiller().Calls[0].Parameters.MaxRandomPacketSize, 1024u);
    // Unlike VrexPerformDiagnosticTest, which clears a set flag, this entry refuses one, so the
    // flag must be 0 again before the next call.
    stop = 1;
    EXPECT_EQ(VrexPreconfiguredPhyLoopbackTest(Node, &stop), KOP_INVALID_PARAMETER);
    stop = 0;
    Node->DefaultLoopbackMode = 0;
    // Id 1 is not a loopback id, so neither the list nor the default mode of 0 offers a loopback
    // to run.
    VrexFiller().SupportedTests = {1};
    EXPECT_EQ(VrexPreconfiguredLoopbackTest(Node, &stop), KOP_NOT_IMPLEMENTED);
}

// The MAC loopback of the built-in record through the engine and the device: 50,000 frames.
TEST_F(VrexRunTest, MacLoopbackById) {
    ASSERT_NO_FATAL_FAILURE(Open("ring_depth=16"));
    // Processor time, not wall time, so waiting while other processes run does not use up the 60
    // seconds.
    const double cpu_start = ProcessCpuSeconds();
    EXPECT_EQ(VrexPerformDiagnosticTest(Node, nullptr, 0, 5, nullptr, nullptr, 0), KOP_SUCCESS);
    EXPECT_EQ(Node->Statistics.CompareFailures, 0u);
    EXPECT_GE(Node->Statistics.ComparePasses, 50000u);
    EXPECT_LT(ProcessCpuSeconds() - cpu_start, 60.0);
}

// A frame corrupted on the way back fails the validation at its byte, by name in the log.
TEST_F(VrexRunTest, MacLoopbackByIdCorruptedFrame) {
    ASSERT_NO_FATAL_FAILURE(Open("ring_depth=16 wire_corrupt=byte:1@9 wire_corrupt_byte=50"));
    DebugLogCapture log;
    log.Start(H(), KOP_DEBUG_DIAGNOSTIC_FAILURES);
    EXPECT_EQ(VrexPerformDiagnosticTest(Node, nullptr, 0, 5, nullptr, nullptr, 0), VREX_PACKET_FAILED_VALIDATION);
    EXPECT_TRUE(Contains(log.Lines(H()), "Test 'MAC Loopback' failed 0x486b701a (Packet failed validation)"));
    const VREX_CORRUPTED_PACKET* corrupted = VrexGetCorruptedPacket(Node);
    ASSERT_NE(corrupted, nullptr);
    // The same 50 as wire_corrupt_byte in the options above.
    EXPECT_EQ(corrupted->BadOffset, 50u);
}

// The far port of the cable is up but runs no responder.
TEST_F(VrexRunTest, NetworkTestWithoutResponderThreeIterations) {
    ASSERT_NO_FATAL_FAILURE(Open("", true, 5,
                                 "function 0:3:0.1 vendor=0x7A4E device=0x0E57 model=test "
                                 "bar0=mem32:0xF0100000:0x10000 wire=0:3:0.0\n"));
    DebugLogCapture log;
    int32_t stop = 0;
    log.Start(H(), KOP_DEBUG_DIAGNOSTIC);
    EXPECT_EQ(VrexRunNetworkTest(Node, nullptr, &stop), VREX_RESPONDER_NOT_FOUND);
    const auto lines = log.Lines(H());
    // Iterations are numbered from 0, so the lines looked for are 0, 1 and 2, each with the same
    // status in hexadecimal without a 0x prefix.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(Contains(lines, "Iteration " + std::to_string(i) + " result = 486b7001")) << i;
    }
}

}  // namespace

}  // namespace vrexrun_test
