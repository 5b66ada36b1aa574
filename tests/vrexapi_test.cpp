// The public test operations, the feature test operations and the library's utilities, on the
// test device with the test family's diagnostics table (support/vrexfiller.h); the device's FIFO,
// PHY registers, EEPROM words and MSI/MSI-X capabilities behind the family's slots.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "devices/test/testmodel.h"
#include "emukopdriver.h"
#include "emupci.h"
#include "kop.h"
#include "support/datafamily.h"
#include "support/loglines.h"
#include "support/testfamily.h"
#include "support/testhost.h"
#include "support/vrexbench.h"
#include "support/vrexfiller.h"
#include "vrex.h"
#include "vrexfeature_i.h"
#include "vrexops.h"

namespace vrexapi_test {

namespace {

// Opens a node on the test device, calls the library's public operations on it and checks the
// answer, the node's state and what reached the family's slots. An operation usually checks its
// arguments, prepares parameters and calls a slot in Node->Functions. Tests put their own
// functions or recording slots there and read the recorded calls from VrexFiller().Calls. Slots
// and capabilities belong to the node, so they are changed after Open. The functions named Api...
// share global counters that a test resets before use, and tests that open in a loop call TearDown
// after a pass.
class VrexApiTest : public VrexBenchTest {
protected:
    // gtest constructs the fixture before SetUp and the test body, so the setting holds from the
    // start of a test.
    VrexApiTest() { ExpectDriverEmpty = true; }

    emu::EmuTestDeviceModel& Device() {
        auto* model = dynamic_cast<emu::EmuTestDeviceModel*>(
            H().Component<emu::EmuPciBus>().Find(0, 3, 0, 0)->Model.get());
        // The cast gives null when the device at 0:3:0.0 has another model. A function returning a
        // reference has nothing to return then, so the run ends here.
        if (model == nullptr) std::abort();
        return *model;
    }
    // These feature slots of the opened node record their calls instead of running the generic test.
    void RecordSlots(std::vector<uint32_t> slots) {
        // The new list replaces the filler's earlier one and is then applied to the open node's
        // table, so Open must have run before this.
        VrexFiller().RecordingSlots = std::move(slots);
        VrexFillerStoreRecording(&Node->Functions);
    }
};

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    // Compares whole lines, so a message with extra text before or after it does not count.
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// ---- the test hook ----

TEST_F(VrexApiTest, Hook_NodeOnTheModuleGetsTheTestFiller) {
    // An ASSERT that fails inside Open leaves Open alone. This wrapper ends the test as well, so
    // Node is not used after a failed open.
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_NE(Node->Functions.VrexFuncGetSupportedTests, nullptr);
    EXPECT_NE(Node->Functions.VrexFuncTestLoopback, nullptr);
    EXPECT_EQ(Node->DefaultLoopbackMode, 1u);
    EXPECT_NE(Node->HwStatistics, nullptr);
    // A first argument of 8 is refused although the filler itself is a usable function.
    EXPECT_EQ(_VrexSetTableFillerForTests(8, VrexFillerInitAdapterFunctions), KOP_INVALID_PARAMETER);
}

// ---- loopback family ----

TEST_F(VrexApiTest, Loopback_NullNodeOrStopFlagAnswersOneWithItsLine) {
    ASSERT_NO_FATAL_FAILURE(Open());
    DebugLogCapture log;
    // Starts at 1 to show that the flag is cleared even when the node is null and the call is
    // refused.
    int32_t stop = 1;
    log.Start(H(), KOP_DEBUG_DIAGNOSTIC);
    EXPECT_EQ(VrexTestLoopback(nullptr, nullptr, 0, nullptr, &stop, VREX_TXRX_PARAMETERS{}), KOP_INVALID_PARAMETER);
    EXPECT_EQ(stop, 0);
    EXPECT_EQ(VrexTestMacLoopback(Node, nullptr, 0, nullptr, nullptr, VREX_TXRX_PARAMETERS{}), KOP_INVALID_PARAMETER);
    const auto lines = log.Lines(H());
    EXPECT_TRUE(Contains(lines, "Invalid parameter: pointer to adapter node is invalid"));
    EXPECT_TRUE(Contains(lines, "Invalid parameter: Event is NULL"));
    // The refused call on this node left no test marked as running.
    EXPECT_EQ(Node->TestState, 0u);
}

TEST_F(VrexApiTest, Loopback_ModeFromLinkSettingsElseTheNodeDefault) {
    ASSERT_NO_FATAL_FAILURE(Open());
    VrexFiller().RecordLoopbacks = true;
    int32_t stop = 0;
    KOP_LINK_SETTINGS settings{};
    settings.Size = sizeof(settings);
    // Differs from the node's default of 1, so the recorded value tells where the mode came from:
    // 2 from these settings in the first call, 1 from the node when the second passes null.
    settings.LoopbackMode = 2;
    VREX_TXRX_PARAMETERS parameters{};
    parameters.DontResetAdapter = 1;
    EXPECT_EQ(VrexTestLoopback(Node, &settings, 0, nullptr, &stop, parameters), KOP_SUCCESS);
    EXPECT_EQ(VrexTestLoopback(Node, nullptr, 0, nullptr, &stop, parameters), KOP_SUCCESS);
    ASSERT_EQ(VrexFiller().Calls.size(), 2u);
    EXPECT_EQ(VrexFiller().Calls[0].Value, 2u);
    EXPECT_EQ(VrexFiller().Calls[1].Value, 1u);
}

// Reports success but leaves one comparison failure in the node's statistics, so the caller has to
// notice the failure itself.
uint32_t ApiFailingCompare(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS*, KOP_LINK_SETTINGS*, uint16_t, uint8_t*,
                           int32_t*) {
    // TestState is 1 while a slot runs, and the test below sees it back at 0 after the operation.
    EXPECT_EQ(node->TestState, 1u);
    node->Statistics.CompareFailures = 1;
    return KOP_SUCCESS;
}

// A success with frames that failed the comparison becomes "Packet failed validation", only when
// the data was to be verified.
TEST_F(VrexApiTest, Loopback_CompareFailuresTurnSuccessIntoValidationFailure) {
    ASSERT_NO_FATAL_FAILURE(Open());
    Node->Functions.VrexFuncTestPhyLoopback = ApiFailingCompare;
    int32_t stop = 0;
    VREX_TXRX_PARAMETERS parameters{};
    parameters.VerifyReceiveData = 1;
    EXPECT_EQ(VrexTestPhyLoopback(Node, nullptr, 0, nullptr, &stop, parameters), VREX_PACKET_FAILED_VALIDATION);
    EXPECT_EQ(Node->TestState, 0u);
    // The slot records the same failure again, but with verification off the success stands.
    parameters.VerifyReceiveData = 0;
    EXPECT_EQ(VrexTestPhyLoopback(Node, nullptr, 0, nullptr, &stop, parameters), KOP_SUCCESS);
    // An empty slot is answered with KOP_NOT_IMPLEMENTED and is not called.
    Node->Functions.VrexFuncTestPhyLoopback = nullptr;
    EXPECT_EQ(VrexTestPhyLoopback(Node, nullptr, 0, nullptr, &stop, parameters), KOP_NOT_IMPLEMENTED);
}

int g_api_lock_step_calls = 0;
// The slot's function has no context argument, so the answers and the call count are globals, set
// by the test before a run.
std::vector<uint32_t> g_api_lock_step_answers;

uint32_t ApiLockStep(VREX_ADAPTER_NODE*, VREX_TXRX_PARAMETERS*, const uint8_t*, uint16_t, uint8_t*, int32_t*) {
    // at() throws when there are more calls than answers, so an unexpected extra repeat fails the
    // test instead of reading past the list.
    const uint32_t answer = g_api_lock_step_answers.at(static_cast<size_t>(g_api_lock_step_calls));
    ++g_api_lock_step_calls;
    return answer;
}

TEST_F(VrexApiTest, LockStep_RepeatsOnMissingFrameWhileAsked) {
    ASSERT_NO_FATAL_FAILURE(Open());
    Node->Functions.VrexFuncTestTransmitAndReceiveLockStep = ApiLockStep;
    int32_t stop = 0;
    VREX_TXRX_PARAMETERS parameters{};
    parameters.IgnoreLinkStatus = 1;
    parameters.ContinueOnMissingPacket = 1;
    g_api_lock_step_calls = 0;
    // Two missing frames are passed over and the third answer, a different error, ends the test:
    // three calls. Without ContinueOnMissingPacket the first missing frame already ends it after
    // one call.
    g_api_lock_step_answers = {VREX_EXPECTED_PACKET_NOT_RECEIVED, VREX_EXPECTED_PACKET_NOT_RECEIVED,
                               VREX_PACKET_FAILED_VALIDATION};
    EXPECT_EQ(VrexTestTransmitAndReceiveLockStep(Node, nullptr, nullptr, 0, nullptr, &stop, parameters),
              VREX_PACKET_FAILED_VALIDATION);
    EXPECT_EQ(g_api_lock_step_calls, 3);

    parameters.ContinueOnMissingPacket = 0;
    g_api_lock_step_calls = 0;
    g_api_lock_step_answers = {VREX_EXPECTED_PACKET_NOT_RECEIVED};
    EXPECT_EQ(VrexTestTransmitAndReceiveLockStep(Node, nullptr, nullptr, 0, nullptr, &stop, parameters),
              VREX_EXPECTED_PACKET_NOT_RECEIVED);
    EXPECT_EQ(g_api_lock_step_calls, 1);
}

// ---- transmit family and single slots ----

TEST_F(VrexApiTest, Transmit_CallerDataPatternWithoutDataAnswersOne) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // Starts at 1 to show that this refusal comes before the flag is cleared, unlike the loopback
    // refusal for a null node.
    int32_t stop = 1;
    VREX_TXRX_PARAMETERS parameters{};
    // This format takes the packet data from the caller, and the data pointer in the calls below
    // is null. A count of 0 does not excuse the missing data.
    parameters.PacketFormat = 0xFFFFFFFFFF020003;
    EXPECT_EQ(VrexTestTransmit(Node, nullptr, nullptr, 10, nullptr, &stop, parameters), KOP_INVALID_PARAMETER);
    EXPECT_EQ(VrexTestTransmit(Node, nullptr, nullptr, 0, nullptr, &stop, parameters), KOP_INVALID_PARAMETER);
    EXPECT_EQ(stop, 1);  // nothing further happened
    EXPECT_EQ(VrexTestBlastTransmit(Node, nullptr, nullptr, nullptr, &stop, parameters), KOP_INVALID_PARAMETER);
}

TEST_F(VrexApiTest, SingleSlots_EmptySlotsAndDefaults) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // The 9s show that the outputs are written even though the slot is empty: they become 0, 1 and
    // 0 along with KOP_NOT_IMPLEMENTED.
    uint32_t state = 9, code = 9, mode = 9;
    EXPECT_EQ(VrexGetOmvStatus(Node, &state, &code, &mode, nullptr, nullptr), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(state, 0u);
    EXPECT_EQ(code, 1u);
    EXPECT_EQ(mode, 0u);
    EXPECT_EQ(VrexGetOmvStatus(Node, nullptr, &code, &mode, nullptr, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_FALSE(VrexIsDesSupported(Node, 1));
    EXPECT_FALSE(VrexIsDesSupported(nullptr, 1));
    // The result here is a number and not a status, so a null node gives 0 rather than
    // KOP_INVALID_PARAMETER.
    EXPECT_EQ(VrexTestTimeToLink(nullptr, nullptr, 0, nullptr), 0u);
    EXPECT_EQ(VrexTestOmv(Node), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(VrexTestOmv(nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(VrexTestHwAlarms(Node, nullptr, nullptr, nullptr, nullptr, nullptr), KOP_SUCCESS);
    EXPECT_EQ(VrexTestFlash(Node), KOP_SUCCESS);  // no flash window: the test is not run
    EXPECT_EQ(Node->TestState, 0u);
}

int g_api_overheating_calls = 0;
uint32_t ApiFanNotImplemented(VREX_ADAPTER_NODE*, void*, void*, void*, void*, void*) { return KOP_NOT_IMPLEMENTED; }
uint32_t ApiFanFails(VREX_ADAPTER_NODE*, void*, void*, void*, void*, void*) { return VREX_LINK_TEST_FAILED; }
// Counts its calls, because the status alone does not prove whether it ran after a failed fan
// test.
uint32_t ApiOverheating(VREX_ADAPTER_NODE*) {
    ++g_api_overheating_calls;
    return VREX_FLASH_TEST_FAILED;
}

// A fan test that is not implemented does not stop the sequence: the overheating test runs and its
// answer is returned. When the fan test fails, that failure is returned and the call count stays
// at 1.
TEST_F(VrexApiTest, HwAlarms_OverheatingRunsUnlessTheFanTestFailed) {
    ASSERT_NO_FATAL_FAILURE(Open());
    Node->Functions.VrexFuncTestOverheatingAlarms = ApiOverheating;
    Node->Functions.VrexFuncTestFanFailure = ApiFanNotImplemented;
    g_api_overheating_calls = 0;
    EXPECT_EQ(VrexTestHwAlarms(Node, nullptr, nullptr, nullptr, nullptr, nullptr), VREX_FLASH_TEST_FAILED);
    EXPECT_EQ(g_api_overheating_calls, 1);
    Node->Functions.VrexFuncTestFanFailure = ApiFanFails;
    EXPECT_EQ(VrexTestHwAlarms(Node, nullptr, nullptr, nullptr, nullptr, nullptr), VREX_LINK_TEST_FAILED);
    EXPECT_EQ(g_api_overheating_calls, 1);
}

TEST_F(VrexApiTest, IeeeStats_SixCountersFromTheDevice) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // A counter is two neighbouring 32-bit registers, the low half first. Counter 5 takes
    // registers 10 and 11, which hold 0x10A and 0x10B, and reads 0x0000010B0000010A.
    for (uint32_t i = 0; i < 12; ++i) Device().Registers[0x5100 + 4 * i] = 0x100 + i;
    uint64_t counters[6] = {};
    ASSERT_EQ(VrexGetIeeeStats(Node, counters), KOP_SUCCESS);
    EXPECT_EQ(counters[0], 0x0000010100000100ull);
    EXPECT_EQ(counters[5], 0x0000010B0000010Aull);
    EXPECT_EQ(VrexGetIeeeStats(Node, nullptr), KOP_INVALID_PARAMETER);
}

TEST_F(VrexApiTest, Eeprom_ChecksumWordThenSizeWord) {
    ASSERT_NO_FATAL_FAILURE(Open("nvm_size=256 nvm_fill=0"));
    // Changes a word of the zeroed EEPROM without updating the checksum, so the first check fails
    // and the size word is not reached.
    ASSERT_EQ(KopWriteEeprom16(Node->Handle, 3, 0x1111), KOP_SUCCESS);
    EXPECT_EQ(VrexTestEeprom(Node), VREX_EEPROM_TEST_FAILED);
    uint16_t checksum = 0;
    ASSERT_EQ(KopCalculateEepromChecksum(Node->Handle, &checksum), KOP_SUCCESS);
    ASSERT_EQ(KopWriteEeprom16(Node->Handle, kDataFamilyEepromChecksumWord, checksum), KOP_SUCCESS);
    EXPECT_EQ(VrexTestEeprom(Node), VREX_EEPROM_UNCONFIGURED);  // the size word says 0 words
    // The size word is part of the sum, so writing 128 makes the checksum just stored wrong. It
    // has to be calculated again and stored last. The 128 words are the 256 bytes of the device.
    ASSERT_EQ(KopWriteEeprom16(Node->Handle, kDataFamilyEepromSizeWord, 128), KOP_SUCCESS);
    ASSERT_EQ(KopCalculateEepromChecksum(Node->Handle, &checksum), KOP_SUCCESS);
    ASSERT_EQ(KopWriteEeprom16(Node->Handle, kDataFamilyEepromChecksumWord, checksum), KOP_SUCCESS);
    EXPECT_EQ(VrexTestEeprom(Node), KOP_SUCCESS);
}

TEST_F(VrexApiTest, Registers_MatrixOfTheTestDevice) {
    ASSERT_NO_FATAL_FAILURE(Open());
    uint32_t last = 0;
    int32_t stop = 1;
    // Kept from before the test, because the register test must leave the device's address as it
    // found it.
    const uint32_t address = Device().MacLow;
    EXPECT_EQ(VrexTestAdapterRegisters(Node, &last, &stop), KOP_SUCCESS);
    EXPECT_EQ(stop, 0);
    EXPECT_EQ(Device().MacLow, address);
    // The writes did reach the device: this register ends with a pattern in it.
    EXPECT_EQ(Device().Registers[0x6004], 0x5A5A5A5Au);
}

TEST_F(VrexApiTest, Timesync_NeedsBothCapabilities) {
    ASSERT_NO_FATAL_FAILURE(Open());
    VREX_TIMESYNC_PARAMETERS timesync{};
    // One of the two capabilities needed. The other is missing, so the answer is that the feature
    // is not supported and no timesync test is run.
    Node->Handle->OffloadCapabilities = 0x10000;
    EXPECT_EQ(VrexTestTimesync(Node, &timesync, nullptr), VREX_TEST_FEATURE_NOT_SUPPORTED);
    EXPECT_EQ(VrexTestTimesync(nullptr, &timesync, nullptr), KOP_INVALID_PARAMETER);
}

// ---- feature test operations against the recording slots ----

// The generic feature tests sit in their slots; the knob puts the recording back into chosen ones.
TEST_F(VrexApiTest, Feature_GenericTestsInTheirSlotsRecordingOnRequest) {
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_EQ(Node->Functions.VrexFuncTestIpSecOffload, _VrexGenericTestIpSecOffload);
    EXPECT_EQ(Node->Functions.VrexFuncTestRxChecksumOffload, _VrexGenericTestRxChecksumOffload);
    EXPECT_EQ(Node->Functions.VrexFuncTestRssOffload, _VrexGenericTestRssOffload);
    EXPECT_EQ(Node->Functions.VrexFuncTestBcnRx, _VrexGenericTestBcnRx);
    int32_t stop = 0;
    EXPECT_EQ(VrexTestPortVlan(Node, nullptr, &stop), KOP_SUCCESS);  // no generic test: it records
    ASSERT_EQ(VrexFiller().Calls.size(), 1u);
    EXPECT_EQ(VrexFiller().Calls[0].Slot, 51u);
    // Slot 60 is the IPsec test and 63 the BCN receive test. The RSS slot is not in the list and
    // keeps its generic test.
    RecordSlots({60, 63});
    EXPECT_NE(Node->Functions.VrexFuncTestIpSecOffload, _VrexGenericTestIpSecOffload);
    EXPECT_NE(Node->Functions.VrexFuncTestBcnRx, _VrexGenericTestBcnRx);
    EXPECT_EQ(Node->Functions.VrexFuncTestRssOffload, _VrexGenericTestRssOffload);
}

TEST_F(VrexApiTest, Feature_MissingCapabilityTouchesNothing) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // These slots record, so a call made in spite of a missing capability would show up in Calls.
    RecordSlots({60, 61, 68, 84});
    int32_t stop = 0;
    Node->Handle->OffloadCapabilities = 0x8000;  // IPsec without TSO
    EXPECT_EQ(VrexTestIpSecWithTsoOffload(Node, nullptr, &stop), VREX_TEST_FEATURE_NOT_SUPPORTED);
    // The statuses differ: the SCTP transmit test answers that it is not implemented, the two
    // around it that the feature is not supported.
    EXPECT_EQ(VrexTestSctpTxCrcOffload(Node, nullptr, &stop), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(VrexTestRssOffload(Node, nullptr, &stop), VREX_TEST_FEATURE_NOT_SUPPORTED);
    EXPECT_TRUE(VrexFiller().Calls.empty());
    EXPECT_EQ(VrexTestIpSecOffload(Node, nullptr, &stop), KOP_SUCCESS);
    ASSERT_EQ(VrexFiller().Calls.size(), 1u);
    EXPECT_EQ(VrexFiller().Calls[0].Slot, 60u);
    // The caller passed neither sizes nor link settings, so these numbers are the operation's own
    // choice.
    EXPECT_EQ(VrexFiller().Calls[0].Parameters.MinRandomPacketSize, 91u);
    EXPECT_EQ(VrexFiller().Calls[0].Parameters.MaxRandomPacketSize, 1842u);
    EXPECT_EQ(VrexFiller().Calls[0].Parameters.PacketSize, 1008u);
    EXPECT_EQ(VrexTestIpSecOffload(nullptr, nullptr, &stop), KOP_INVALID_PARAMETER);
}

// One row of the variant test: the capabilities given to the node, the operation to run, and what
// its recorded calls must contain. PacketsToSend is compared for the first call.
struct ApiVariantCase {
    const char* Name;
    uint32_t Capabilities;
    uint32_t (*Operation)(VREX_ADAPTER_NODE*, KOP_LINK_SETTINGS*, int32_t*);
    std::vector<int32_t> Offloads;  // EnableOffloads of the calls, in order
    uint64_t PacketsToSend;
};

TEST_F(VrexApiTest, Feature_VariantsFollowTheCapabilities) {
    // For the checksum tests the extra variants need all three high bits. 0x30000000 has two, so
    // the plain variant runs alone with 15000 packets, while 0x70000000 gives four calls starting
    // at 3500. RSS and SCTP instead add their own bit to the variant: 0x1000000 and 0x40000000
    // become 0x41000000.
    const ApiVariantCase cases[] = {
        {"tx, two of three bits", 0x10000000 | 0x20000000, VrexTestTxChecksumOffload, {1}, 15000},
        {"tx, all three bits", 0x70000000, VrexTestTxChecksumOffload, {1, 0x10000000, 0x20000000, 0x40000000}, 3500},
        {"rx, all three bits", 0x70000000, VrexTestRxChecksumOffload, {0x10, 0x10000000, 0x20000000, 0x40000000},
         3500},
        {"rss, plain and sia", 0x1000000 | 0x40000000, VrexTestRssOffload, {0x1000000, 0x41000000}, 0},
        {"sctp rx, ctsl2 and sia", 0x400000 | 0x50000000, VrexTestSctpRxCrcOffload,
         {0x400000, 0x10400000, 0x40400000}, 0},
    };
    ASSERT_NO_FATAL_FAILURE(Open());
    RecordSlots({49, 55, 69, 84});
    int32_t stop = 0;
    for (const ApiVariantCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The record grows from call to call, so the previous row's calls must go before the next
        // comparison.
        VrexFiller().Calls.clear();
        Node->Handle->OffloadCapabilities = c.Capabilities;
        EXPECT_EQ(c.Operation(Node, nullptr, &stop), KOP_SUCCESS);
        std::vector<int32_t> offloads;
        for (const auto& call : VrexFiller().Calls) offloads.push_back(call.Parameters.EnableOffloads);
        EXPECT_EQ(offloads, c.Offloads);
        // Without a call the comparison above has already failed. The guard keeps the next line
        // from reading an element that is not there.
        if (!VrexFiller().Calls.empty()) {
            EXPECT_EQ(VrexFiller().Calls[0].Parameters.PacketsToSend, c.PacketsToSend);
        }
    }
}

TEST_F(VrexApiTest, Feature_FirstFailingVariantEndsTheTest) {
    ASSERT_NO_FATAL_FAILURE(Open());
    RecordSlots({55});
    int32_t stop = 0;
    Node->Handle->OffloadCapabilities = 0x70000000;
    // Answers are handed out in call order. The plain variant succeeds and the next one fails, so
    // two of the four variants run and the failure is returned.
    VrexFiller().FeatureAnswers = {KOP_SUCCESS, VREX_PACKET_FAILED_VALIDATION};
    EXPECT_EQ(VrexTestRxChecksumOffload(Node, nullptr, &stop), VREX_PACKET_FAILED_VALIDATION);
    ASSERT_EQ(VrexFiller().Calls.size(), 2u);
    EXPECT_EQ(VrexFiller().Calls[1].Parameters.PacketFormat, 0xFFFFFFFFFF2D0001ull);
}

// Stands in the slot so that the adapter appears to have an EtherType filter. It ignores its
// arguments and programs nothing.
uint32_t ApiEtherTypeFilter(KOP_ADAPTER_HANDLE, uint8_t, uint8_t, uint16_t, uint8_t) { return KOP_SUCCESS; }

TEST_F(VrexApiTest, BcnRx_EightPassesEvenAfterAFailureAnswerTheLast) {
    ASSERT_NO_FATAL_FAILURE(Open());
    RecordSlots({63});
    int32_t stop = 0;
    Node->Handle->Functions.EnableEth2FilterRx = nullptr;  // the test device's filters taken away
    EXPECT_EQ(VrexTestBcnRx(Node, nullptr, 2, &stop), KOP_NOT_IMPLEMENTED);  // no EtherType filter
    Node->Handle->Functions.EnableEth2FilterRx = ApiEtherTypeFilter;
    // The first pass fails, yet the other seven still run. The answer returned is that of the
    // eighth, so the early failure is not what the caller sees.
    VrexFiller().FeatureAnswers = {VREX_PACKET_FAILED_VALIDATION, 0, 0, 0, 0, 0, 0, VREX_LINK_TEST_FAILED};
    EXPECT_EQ(VrexTestBcnRx(Node, nullptr, 2, &stop), VREX_LINK_TEST_FAILED);
    ASSERT_EQ(VrexFiller().Calls.size(), 8u);
    // A recorded value is the number of the pass, 0 to 7, so the order is checked as well as the
    // count.
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(VrexFiller().Calls[i].Value, i);
    VrexFiller().Calls.clear();
    // With 1 instead of 2 there is a single pass, the one with value 4.
    EXPECT_EQ(VrexTestBcnRx(Node, nullptr, 1, &stop), KOP_SUCCESS);
    ASSERT_EQ(VrexFiller().Calls.size(), 1u);
    EXPECT_EQ(VrexFiller().Calls[0].Value, 4u);
    EXPECT_EQ(VrexFiller().Calls[0].Parameters.PacketSize, 60u);
}

TEST_F(VrexApiTest, TupleOffload_DefaultLinkSettingsInTheNodeLoopbackMode) {
    ASSERT_NO_FATAL_FAILURE(Open());
    RecordSlots({83});
    int32_t stop = 0;
    // The capability bit and the offload bit requested further down are different numbers: 0x40000
    // here and 0x4000000 in EnableOffloads.
    Node->Handle->OffloadCapabilities = 0x40000;
    // Changed after Open, so a recorded mode of 6 can only come from the node. The operation was
    // given null link settings and had to build its own.
    Node->DefaultLoopbackMode = 6;
    EXPECT_EQ(VrexTestTupleFilters(Node, nullptr, &stop), KOP_SUCCESS);
    ASSERT_EQ(VrexFiller().Calls.size(), 1u);
    EXPECT_TRUE(VrexFiller().Calls[0].HasLinkSettings);
    EXPECT_EQ(VrexFiller().Calls[0].LinkSettings.LoopbackMode, 6u);
    EXPECT_EQ(VrexFiller().Calls[0].Parameters.EnableOffloads, 0x4000000);
}

// ---- utilities ----

TEST_F(VrexApiTest, CopyStatusString_SizesAndTruncation) {
    const char* text = KopGetStatusText(KOP_NOT_IMPLEMENTED);  // "Not Implemented"
    ASSERT_NE(text, nullptr);
    const auto length = static_cast<uint32_t>(std::strlen(text));
    char buffer[64];
    std::memset(buffer, 'x', sizeof(buffer));
    // Room for the 15 characters but not for the terminating zero. The copy is cut to 14
    // characters plus the zero, and size comes back as the 16 needed, so the next call with the
    // same variable succeeds.
    uint32_t size = length;
    EXPECT_EQ(VrexCopyStatusString(KOP_NOT_IMPLEMENTED, buffer, &size), KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(size, length + 1);
    EXPECT_EQ(std::string(buffer), std::string(text, length - 1));
    EXPECT_EQ(VrexCopyStatusString(KOP_NOT_IMPLEMENTED, buffer, &size), KOP_SUCCESS);
    EXPECT_STREQ(buffer, text);
    size = 0;
    // A marker: with a size of 0 not even a terminating zero may be written.
    buffer[0] = 'x';
    EXPECT_EQ(VrexCopyStatusString(KOP_NOT_IMPLEMENTED, buffer, &size), KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(buffer[0], 'x');
    size = 1;  // room for the terminating zero only
    EXPECT_EQ(VrexCopyStatusString(KOP_NOT_IMPLEMENTED, buffer, &size), KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(size, length + 1);
    EXPECT_EQ(VrexCopyStatusString(KOP_NOT_IMPLEMENTED, nullptr, nullptr), KOP_INVALID_PARAMETER);
    size = 10;
    EXPECT_EQ(VrexCopyStatusString(0x12345678, buffer, &size), VREX_STRING_NOT_FOUND_STRING_TABLE);
    uint32_t got = 0;
    EXPECT_EQ(VrexGetStatusString(KOP_NOT_IMPLEMENTED, &got), text);
    // This length leaves out the terminating zero, while the size reported by VrexCopyStatusString
    // includes it.
    EXPECT_EQ(got, length);
}

TEST_F(VrexApiTest, MultiQueue_EnableAndRange) {
    ASSERT_NO_FATAL_FAILURE(Open("tx_queues=4 rx_queues=4 ring_depth=16"));
    ASSERT_NE(Node->QueueCounters, nullptr);
    DebugLogCapture log;
    log.Start(H(), KOP_DEBUG_DIAGNOSTIC);
    // Four queues are numbered 0 to 3, so 4 is the first one refused.
    EXPECT_EQ(VrexEnableMultiQueueRxQueue(Node, 4), KOP_INVALID_PARAMETER);
    EXPECT_EQ(VrexEnableMultiQueueRxQueue(Node, 2), KOP_SUCCESS);
    EXPECT_TRUE(Contains(log.Lines(H()), "Cannot enable queue 0x00000004. Invalid range"));
    EXPECT_EQ(Node->QueueCounters[2].Enabled, 1);
    EXPECT_EQ(Node->QueueCounters[1].Enabled, 0);
    // Two values stand for the whole set of queues: 0xFFFFFFFF enables them and 0xFFFFFFFE
    // disables them. Queue 3 shows the first, and queue 2, enabled earlier on its own, shows the
    // second.
    EXPECT_EQ(VrexEnableMultiQueueRxQueue(Node, 0xFFFFFFFF), KOP_SUCCESS);
    EXPECT_EQ(Node->QueueCounters[3].Enabled, 1);
    EXPECT_EQ(VrexEnableMultiQueueRxQueue(Node, 0xFFFFFFFE), KOP_SUCCESS);
    EXPECT_EQ(Node->QueueCounters[2].Enabled, 0);
    int32_t stop = 0;
    EXPECT_EQ(VrexMultiQueueReceive(Node, nullptr, &stop), KOP_INVALID_PARAMETER);  // no queue enabled
    Node->QueueCounters[3].PacketsReceived = 7;
    EXPECT_EQ(VrexGetQueuePacketsReceived(Node, 3), 7u);
    // The result is a packet count and not a status, so a queue outside the range reads as 0.
    EXPECT_EQ(VrexGetQueuePacketsReceived(Node, 4), 0u);
}

TEST_F(VrexApiTest, MsiX_RecordsOnTheCapabilityAndReleaseLeavesNothing) {
    ASSERT_NO_FATAL_FAILURE(Open("caps=msi,msix msix_vectors=4"));
    // The call's result is not a status here. Success is read from the count and the records it
    // leaves in the node.
    VrexAllocateMsiXVectors(Node);
    ASSERT_EQ(Node->MsiXVectorCount, 4u);
    ASSERT_NE(Node->MsiXVectors, nullptr);
    // The expected data is the inverse of the vector's bit. For vector 2 the bit is 0x4 and the
    // data 0xFFFFFFFB.
    const uint32_t expected[] = {0xFFFFFFFE, 0xFFFFFFFD, 0xFFFFFFFB, 0xFFFFFFF7};
    for (uint32_t k = 0; k < 4; ++k) {
        EXPECT_EQ(Node->MsiXVectors[k].ExpectedData, expected[k]);
        EXPECT_EQ(Node->MsiXVectors[k].VectorBit, 1u << k);
        // The vectors share one page with a 32-bit word apiece, so the address the device writes
        // and the pointer the program reads advance together. Vector 3 is 12 bytes after vector 0
        // in both.
        EXPECT_EQ(Node->MsiXVectors[k].MessageAddress, Node->MsiXVectors[0].MessageAddress + 4 * k);
        EXPECT_EQ(Node->MsiXVectors[k].MessageTarget, static_cast<uint32_t*>(Node->MsiXMessagePage) + k);
    }
    EXPECT_NE(Node->MsiXCapabilityOffset, 0u);
    EXPECT_NE(Node->MsiCapabilityOffset, 0u);
    ASSERT_NE(Node->MsiMessagePage, nullptr);
    EXPECT_NE(Node->MsiMessagePhysical, 0u);
    // A second call replaces the first's records and pages.
    VrexAllocateMsiXVectors(Node);
    EXPECT_EQ(Node->MsiXVectorCount, 4u);
    // TearDown checks that the release gave every DMA block back.
}

TEST_F(VrexApiTest, MsiX_NoCapabilityNoRecords) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // Without the capabilities the call allocates nothing, and the node's pointers stay null.
    VrexAllocateMsiXVectors(Node);
    EXPECT_EQ(Node->MsiXVectorCount, 0u);
    EXPECT_EQ(Node->MsiXVectors, nullptr);
    EXPECT_EQ(Node->MsiMessagePage, nullptr);
}

int g_api_resets = 0;
// The context is the stop flag that the operation is watching. The third reset sets it from inside
// the operation, which would otherwise go on resetting.
void ApiStopAfterThree(void* context) {
    if (++g_api_resets == 3) *static_cast<int32_t*>(context) = 1;
}

TEST_F(VrexApiTest, ResetUntilStopped_CountsResets) {
    ASSERT_NO_FATAL_FAILURE(Open());
    int32_t stop = 0;
    // Zeroed before the callback is registered, so that the count reaches 3 on the third reset.
    g_api_resets = 0;
    ASSERT_EQ(KopRegisterEventCallback(Node->Handle, ApiStopAfterThree, 0, &stop), KOP_SUCCESS);
    uint32_t count = 0;
    EXPECT_EQ(VrexResetAdapterUntilStopped(Node, &stop, &count), KOP_SUCCESS);
    EXPECT_EQ(count, 3u);
    // The stop flag is not cleared first: one reset, then it ends.
    EXPECT_EQ(VrexResetAdapterUntilStopped(Node, &stop, &count), KOP_SUCCESS);
    // The flag is looked at after a reset, so one takes place even when it is already set. The
    // callback's own count is then 4 and it does nothing.
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(VrexResetAdapterUntilStopped(Node, nullptr, &count), KOP_INVALID_PARAMETER);
}

TEST_F(VrexApiTest, Ieee_CheckArgumentsThenNotImplemented) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // The runner waits for the stop flag even when the family has no set-up: it is set already.
    int32_t stop = 1;
    uint8_t flags[4] = {};
    // Arguments are checked before the family's slot: a null flag is an invalid parameter, while
    // correct arguments get as far as the empty slot and its KOP_NOT_IMPLEMENTED.
    EXPECT_EQ(VrexIeeeRunTest(Node, 1, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(VrexIeeeRunTest(Node, 1, &stop), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(VrexIeeeRunTestUntilStopped(nullptr, 1, 0, 0, &stop), KOP_INVALID_PARAMETER);
    EXPECT_EQ(VrexIeeeRunTestUntilStopped(Node, 1, 0, 0, &stop), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(VrexIeeeGetMacTestModeBits(Node, flags, flags + 1, flags + 2, flags + 3), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(VrexIeeeSetMacTestModeBits(nullptr, 0), KOP_INVALID_PARAMETER);
}

// A null path is refused rather than reported as a loaded script.
TEST_F(VrexApiTest, RegisterScript_NullPathRefusedMissingFileSyntaxError) {
    ASSERT_NO_FATAL_FAILURE(Open());
    uint32_t line = 0;
    EXPECT_EQ(VrexLoadRegisterScript(Node, nullptr, &line), KOP_INVALID_PARAMETER);
    // A file that is not there gives the syntax error status too, so that status does not prove
    // the script was found.
    EXPECT_EQ(VrexLoadRegisterScript(Node, "missing.txt", &line), VREX_SCRIPT_HAD_SYNTAX_ERROR);
    EXPECT_EQ(VrexRunRegisterScriptFile(nullptr, nullptr, nullptr, nullptr, nullptr), KOP_INVALID_PARAMETER);
}

// ---- the test device's diagnostics registers behind the family's slots ----

TEST_F(VrexApiTest, Device_FifoKnobs) {
    ASSERT_NO_FATAL_FAILURE(Open("fifo_size=64 fifo_stuck_3=high fifo_flaky_2=inverted", false));
    KOP_ADAPTER_HANDLE handle = Node->Handle;
    // The size is in bytes while the accesses below count dwords: 64 / 4 = 16, so 15 is the last
    // index and 16 is refused.
    EXPECT_EQ(KopGetFifoSize(handle), 64u);
    uint32_t value = 0;
    ASSERT_EQ(KopWriteFifo32(handle, 1, 0x0), KOP_SUCCESS);
    ASSERT_EQ(KopReadFifo32(handle, 1, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x8u);  // the stuck bit
    // The stuck bit 3 applies to this dword as well: 0x12345670 is held as 0x12345678. The flaky
    // dword then gives the inverse of that on its first read and the plain value on the second.
    ASSERT_EQ(KopWriteFifo32(handle, 2, 0x12345670), KOP_SUCCESS);
    ASSERT_EQ(KopReadFifo32(handle, 2, &value), KOP_SUCCESS);
    EXPECT_EQ(value, ~0x12345678u);  // wrong on the first read only
    ASSERT_EQ(KopReadFifo32(handle, 2, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x12345678u);
    EXPECT_NE(KopReadFifo32(handle, 16, &value), KOP_SUCCESS);
    ASSERT_EQ(KopConfigureEcc(handle, 1), KOP_SUCCESS);
    EXPECT_EQ(Device().EccControl, 1u);
}

TEST_F(VrexApiTest, Device_PhyRegistersByDeviceAndFailingAccess) {
    ASSERT_NO_FATAL_FAILURE(Open("", false));
    uint16_t value = 0;
    ASSERT_EQ(KopWritePhyRegister16Ex(Node->Handle, 1, 2, 0x140), KOP_SUCCESS);
    // The same register number in another PHY. Device 1 must still read 0x140 afterwards, which
    // shows that the two devices do not share their registers.
    ASSERT_EQ(KopWritePhyRegister16Ex(Node->Handle, 3, 2, 0x7), KOP_SUCCESS);
    ASSERT_EQ(KopReadPhyRegister16Ex(Node->Handle, 1, 2, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x140);
    Device().PhyFail = emu::EmuFaultAlways();
    EXPECT_EQ(KopReadPhyRegister16Ex(Node->Handle, 3, 2, &value), KOP_INVALID_PHY_REGISTER);
    EXPECT_EQ(KopWritePhyRegister16Ex(Node->Handle, 3, 2, 1), KOP_INVALID_PHY_REGISTER);
    // Read straight from the model, as its PHY access now fails. The key is the device in the
    // upper half and the register in the lower, 0x30002 here, and the 7 shows that the refused
    // write changed nothing.
    EXPECT_EQ(Device().PhyRegisters[3u << 16 | 2], 0x7);
}

TEST_F(VrexApiTest, Device_EepromChecksumAndSizeWord) {
    ASSERT_NO_FATAL_FAILURE(Open("nvm_size=256 nvm_fill=0", false));
    KOP_ADAPTER_HANDLE handle = Node->Handle;
    uint32_t words = 0;
    ASSERT_EQ(KopGetEepromSize(handle, &words), KOP_SUCCESS);
    // The knob gives bytes and the library counts 16-bit words: 256 / 2 = 128.
    EXPECT_EQ(words, 128u);
    ASSERT_EQ(KopWriteEeprom16(handle, 5, 0x1234), KOP_SUCCESS);
    // Word 5 starts at byte 10 and is stored low byte first, so 0x34 comes before 0x12.
    EXPECT_EQ(Device().Nvm[10], 0x34);
    ASSERT_EQ(KopWriteEeprom16(handle, kDataFamilyEepromSizeWord, 128), KOP_SUCCESS);
    uint16_t checksum = 0;
    ASSERT_EQ(KopCalculateEepromChecksum(handle, &checksum), KOP_SUCCESS);
    // The checksum brings the 16-bit sum of the words to a fixed total. The EEPROM is zero except
    // for 0x1234 and the size word 128, so these two and the checksum make up the sum. The cast
    // drops the carry.
    EXPECT_EQ(static_cast<uint16_t>(checksum + 0x1234 + 128), kDataFamilyEepromChecksumSum);
    // Calculating the checksum does not store it, so validation still fails until the word is
    // written.
    EXPECT_NE(KopValidateEepromChecksum(handle), KOP_SUCCESS);
    ASSERT_EQ(KopWriteEeprom16(handle, kDataFamilyEepromChecksumWord, checksum), KOP_SUCCESS);
    EXPECT_EQ(KopValidateEepromChecksum(handle), KOP_SUCCESS);
    EXPECT_EQ(KopVerifyEepromSizeWord(handle), KOP_SUCCESS);
    // 64 does not match the device's 128 words. The size check reports that on its own, without
    // first asking for a new checksum.
    ASSERT_EQ(KopWriteEeprom16(handle, kDataFamilyEepromSizeWord, 64), KOP_SUCCESS);
    EXPECT_EQ(KopVerifyEepromSizeWord(handle), KOP_EEPROM_SIZE_INCORRECT);
    EXPECT_EQ(KopWriteEeprom16(handle, 128, 1), KOP_EEPROM_INDEX_BAD_OUT_RANGE);
}

// ---- IPsec and 5-tuple test tables ----

uint32_t g_api_sa_capacity = 0;
uint32_t ApiSaCapacity(KOP_ADAPTER_HANDLE /*handle*/) { return g_api_sa_capacity; }
// Gives ten filters for kind 1 and none for another kind, which fixes the access layer's table at
// ten entries.
uint32_t ApiTupleFilters(KOP_ADAPTER_HANDLE /*handle*/, uint32_t kind) { return kind == 1 ? 10 : 0; }

// The SA test table: entries from the count the access layer held up to the new count are
// filled; the access layer's entries beyond a smaller count are cleared; the caller's array is
// never touched past its count.
TEST_F(VrexApiTest, IpSecTable_FillsNewEntriesAndClearsTheAccessLayersRest) {
    // Run with both capacities because the range of the generated addresses depends on the
    // capacity.
    for (uint32_t capacity : {128u, 256u}) {
        SCOPED_TRACE(capacity);
        ASSERT_NO_FATAL_FAILURE(Open());
        EXPECT_EQ(VrexSetupIpSecSaTable(nullptr, nullptr), KOP_INVALID_PARAMETER);
        KOP_IPSEC_SA_TABLE empty{};
        EXPECT_EQ(VrexSetupIpSecSaTable(Node, &empty), KOP_INVALID_PARAMETER);
        g_api_sa_capacity = capacity;
        Node->Handle->Functions.GetIpSecMaxSaCount = ApiSaCapacity;
        KOP_IPSEC_SA_TABLE held{};
        // Without an entry array the call gives just the count, which tells where the filling has
        // to begin.
        ASSERT_EQ(KopGetIpSecSaTable(Node->Handle, &held), KOP_SUCCESS);
        const uint32_t used = held.Word;
        ASSERT_LT(used, 2u);
        const uint32_t count = 40;
        std::vector<KOP_IPSEC_SA> entries(count);
        // The fill byte marks memory that was not written. Entries below the held count, and
        // fields that the set-up leaves alone, must still show it.
        std::memset(entries.data(), 0xEE, count * sizeof(KOP_IPSEC_SA));
        KOP_IPSEC_SA_TABLE table{};
        table.Entries = entries.data();
        table.Word = static_cast<uint16_t>(count);
        ASSERT_EQ(VrexSetupIpSecSaTable(Node, &table), KOP_SUCCESS);
        bool wide = false;
        for (uint32_t i = 0; i < count; ++i) {
            const KOP_IPSEC_SA& e = entries[i];
            if (i < used) {
                EXPECT_EQ(e.Spi, 0xEEEEEEEEu);
                continue;
            }
            EXPECT_EQ(e.Mode, i % 3);
            EXPECT_EQ(e.Word11, i);
            EXPECT_EQ(e.Word12, i);
            EXPECT_EQ(e.Action, 0);
            EXPECT_EQ(e.Flags, 0);
            EXPECT_EQ(e.Address[0], 0xEEEEEEEEu);  // left as it was
            EXPECT_EQ(e.Reserved[0], 0xEE);
            if (capacity == 128) {
                // With a capacity of 128 the last address word stays within 0 to 0x7F.
                EXPECT_LE(e.Address[3], 0x7Fu);
            }
            wide = wide || e.Address[3] > 0x7F;
        }
        // With 256 at least one filled entry must go above 0x7F, and with 128 none may.
        EXPECT_EQ(wide, capacity == 256);
        // The access layer holds the new count and the entries.
        std::vector<KOP_IPSEC_SA> copy(capacity);
        held = KOP_IPSEC_SA_TABLE{};
        held.Entries = copy.data();
        ASSERT_EQ(KopGetIpSecSaTable(Node->Handle, &held), KOP_SUCCESS);
        EXPECT_EQ(held.Word, count);
        // The access layer received the caller's whole array, including the entries below the held
        // count that were not filled.
        EXPECT_EQ(std::memcmp(copy.data(), entries.data(), count * sizeof(KOP_IPSEC_SA)), 0);

        // A smaller table of exactly its count: the access layer's rest is cleared.
        auto small = std::make_unique<KOP_IPSEC_SA[]>(2);
        // The array has exactly two entries, so an access beyond the table's count would leave the
        // allocation instead of landing in spare room.
        std::memcpy(small.get(), entries.data(), 2 * sizeof(KOP_IPSEC_SA));
        table.Entries = small.get();
        table.Word = 2;
        ASSERT_EQ(VrexSetupIpSecSaTable(Node, &table), KOP_SUCCESS);
        // held still points at copy, so this call reads the shortened table over the earlier 40
        // entries. Entries 2 to 39 must come back as zeros.
        ASSERT_EQ(KopGetIpSecSaTable(Node->Handle, &held), KOP_SUCCESS);
        EXPECT_EQ(held.Word, 2u);
        EXPECT_EQ(std::memcmp(copy.data(), entries.data(), 2 * sizeof(KOP_IPSEC_SA)), 0);
        const KOP_IPSEC_SA zero{};
        for (uint32_t i = 2; i < count; ++i) EXPECT_EQ(std::memcmp(&copy[i], &zero, sizeof(zero)), 0) << i;
        // Ends this pass so that the next one opens a fresh node. gtest calls TearDown again after
        // the test, so it has to cope with being run twice.
        TearDown();
    }
}

TEST_F(VrexApiTest, TupleTable_AllocatesFirstThenFillsAndAnyEightBitCountFits) {
    ASSERT_NO_FATAL_FAILURE(Open("tx_queues=4 rx_queues=4 ring_depth=16"));
    Node->Handle->Functions.GetFilterCount = ApiTupleFilters;
    EXPECT_EQ(VrexSetupTupleFilterTable(Node, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(VrexSetupTupleFilterTable(nullptr, nullptr), KOP_INVALID_PARAMETER);
    KOP_TUPLE_FILTER_CONFIGURATION configuration{};
    configuration.LastQueue = 5;  // the entry count
    // Without entries: the array comes, nothing is filled, the access layer is not told.
    ASSERT_EQ(VrexSetupTupleFilterTable(Node, &configuration), KOP_SUCCESS);
    // The array now belongs to the caller, who keeps it over the later calls and frees it with
    // KOP_FREE at the end.
    ASSERT_NE(configuration.Entries, nullptr);
    const KOP_TUPLE_FILTER_ENTRY zero{};
    EXPECT_EQ(std::memcmp(&configuration.Entries[0], &zero, sizeof(zero)), 0);
    KOP_TUPLE_FILTER_CONFIGURATION held{};
    ASSERT_EQ(KopGetTupleFilterConfiguration(Node->Handle, &held), KOP_SUCCESS);
    EXPECT_EQ(held.LastQueue, 0);

    // The second call fills entries 0-4 and hands them over.
    ASSERT_EQ(VrexSetupTupleFilterTable(Node, &configuration), KOP_SUCCESS);
    for (uint32_t i = 0; i < 5; ++i) {
        const KOP_TUPLE_FILTER_ENTRY& e = configuration.Entries[i];
        // The fields cycle with the index. Entry 4 gets kind 1, queue 0 because there are four
        // receive queues, mask 4 and priority 5. Priorities run from 1 to 7, so 0 does not occur.
        EXPECT_EQ(e.Kind, i % 3);
        EXPECT_EQ(e.Queue, i % 4);
        EXPECT_EQ(e.Mask, i % 31);
        EXPECT_EQ(e.Priority, i % 7 + 1);
        EXPECT_EQ(e.Enable, 1);
        EXPECT_EQ(e.Remove, 0);
    }
    // The first entry past the count is still as it was allocated.
    EXPECT_EQ(std::memcmp(&configuration.Entries[5], &zero, sizeof(zero)), 0);
    std::vector<KOP_TUPLE_FILTER_ENTRY> copy(10);
    held = KOP_TUPLE_FILTER_CONFIGURATION{};
    held.Entries = copy.data();
    ASSERT_EQ(KopGetTupleFilterConfiguration(Node->Handle, &held), KOP_SUCCESS);
    EXPECT_EQ(held.LastQueue, 5);
    EXPECT_EQ(std::memcmp(copy.data(), configuration.Entries, 5 * sizeof(KOP_TUPLE_FILTER_ENTRY)), 0);

    // A count above the filter count stays inside the array; the access layer gets its ten.
    configuration.LastQueue = 200;
    ASSERT_EQ(VrexSetupTupleFilterTable(Node, &configuration), KOP_SUCCESS);
    // Entry 199 is written and readable because the array was not sized by the first count of 5.
    // Its priority is 199 % 7 + 1 = 4.
    EXPECT_EQ(configuration.Entries[199].Priority, 199 % 7 + 1);
    ASSERT_EQ(KopGetTupleFilterConfiguration(Node->Handle, &held), KOP_SUCCESS);
    // copy has room for ten entries, which is enough because the access layer holds no more than
    // its filter count, whatever LastQueue says.
    EXPECT_EQ(std::memcmp(copy.data(), configuration.Entries, 10 * sizeof(KOP_TUPLE_FILTER_ENTRY)), 0);

    // A smaller count clears the access layer's entries beyond it, not the caller's.
    configuration.LastQueue = 3;
    ASSERT_EQ(VrexSetupTupleFilterTable(Node, &configuration), KOP_SUCCESS);
    ASSERT_EQ(KopGetTupleFilterConfiguration(Node->Handle, &held), KOP_SUCCESS);
    EXPECT_EQ(held.LastQueue, 3);
    EXPECT_EQ(copy[2].Enable, 1);
    for (uint32_t i = 3; i < 10; ++i) EXPECT_EQ(copy[i].Enable, 0) << i;
    // The caller's entry 3 is still enabled from the earlier call, while the access layer's copy
    // of it has just been cleared.
    EXPECT_EQ(configuration.Entries[3].Enable, 1);
    KOP_FREE(configuration.Entries);
}

// ---- the link test ----

TEST_F(VrexApiTest, LinkTest_DefaultSettingsThenTheSlotAndTestStateBackToZero) {
    const struct {
        const char* Name;
        bool Settings;
        uint32_t Loopback;
        uint32_t Status;
    } cases[] = {
        {"no partner", true, 0, VREX_LINK_TEST_FAILED},
        {"MAC loopback by default", true, 1, KOP_SUCCESS},
        {"no default settings", false, 0, KOP_NOT_IMPLEMENTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Nothing is attached to the wire, so a link can come up only through loopback.
        ASSERT_NO_FATAL_FAILURE(Open("wire=none"));
        // Set after Open and before the link test, which asks the family's slot for these settings
        // when it starts.
        VrexFiller().DefaultLinkSettings.LoopbackMode = c.Loopback;
        VrexFiller().DefaultLinkSettings.ForcedSpeedDuplex = c.Loopback != 0 ? 0x8000 : 0;
        // Without the slot there are no settings to apply, so the test ends as not implemented.
        // The flag and TestState must still end at 0.
        if (!c.Settings) Node->Functions.VrexFuncGetDefaultLinkSettings = nullptr;
        int32_t stop = 1;  // cleared by the test
        // The emulated host's own clock, so the wait measured below is virtual and does not slow
        // the test by 20 real seconds.
        const uint64_t start = H().NowNanoseconds();
        EXPECT_EQ(VrexTestForLink(Node, &stop), c.Status);
        EXPECT_EQ(stop, 0);
        EXPECT_EQ(Node->TestState, 0u);
        // The poll gives up after 20 s of virtual time.
        if (c.Status == VREX_LINK_TEST_FAILED) {
            EXPECT_GE(H().NowNanoseconds() - start, 20'000'000'000ull);
        }
        TearDown();
    }
    EXPECT_EQ(VrexTestForLink(nullptr, nullptr), KOP_INVALID_PARAMETER);
}

}  // namespace

}  // namespace vrexapi_test
