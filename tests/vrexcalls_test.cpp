// The diagnostics library's public test operations after a plain VrexInitializeAdapter of a
// module-4 port: an operation whose slot the module's table gives runs on the port, one whose slot
// it leaves out answers Not Implemented (or the operation's own answer for a missing test), and a
// null node is refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "devices/pell/pellmodel.h"
#include "support/vrexfamilynode.h"

namespace vrexcalls_test {

namespace {

// The two literals join into one line at compile time. The space that ends the first one keeps the
// fields apart; without it the text would read model=pellbar0=mem32 and so on.
constexpr const char* kPellLine =
    "function 0:3:0.0 vendor=0x7A4F device=0x3400 subvendor=0x7A4F subdevice=0x0001 model=pell "
    "bar0=mem32:0xF0000000:0x1000";
constexpr uint32_t kPellFlags = KOP_INIT_TXRX | KOP_INIT_FLASH | KOP_INIT_EEPROM;
// Held as 64 bits because the table compares every answer as uint64_t, so 32-bit statuses and the
// wider packed values share one row type.
constexpr uint64_t kNi = KOP_NOT_IMPLEMENTED;
// All ones marks a row whose handed-back value is not compared, so no row can use this value as a
// real expectation.
constexpr uint64_t kAny = ~0ull;

// Adds nothing to the base fixture. TEST_F takes the suite name from this class, so the tests here
// are listed under VrexCallsTest.
class VrexCallsTest : public VrexFamilyNodeTest {};

// One row of the table. Rows are filled by position, so the field order here must match the
// initializers in Calls(): name, answer on the node, answer on null, the call, and the optional
// handed-back value.
struct Call {
    const char* Name;
    // Statuses narrower than 64 bits widen when Run returns them, so a plain constant such as 0 or
    // 1 can be given here.
    uint64_t Want;      // the answer after the plain open
    uint64_t NullNode;  // the answer for a null node
    // Runs the operation on a node (or null) with the parameter record; *out gets what it hands back.
    std::function<uint64_t(VREX_ADAPTER_NODE*, VREX_TXRX_PARAMETERS, uint64_t* out)> Run;
    // Rows that end after the lambda take this default, which switches the comparison off for
    // them.
    uint64_t Out = kAny;  // what it must hand back (kAny: not checked)
};

// Shared by all rows. The lambdas capture nothing and reach these through static storage. Stop is
// passed by address as the int32_t argument of many operations, and the test loop sets it back to
// 0 before each row.
int32_t Stop = 0;
uint64_t Words[64];
// Scratch memory for pointer arguments whose contents the test does not look at. Several calls
// pass it for more than one argument at once, so those arguments alias each other, and what one
// row leaves here is still present for the next.
uint8_t Bytes[256];

// Gives the table by reference. The order of the rows is the order in which the test runs them,
// all on the same open node.
const std::vector<Call>& Calls() {
    using P = VREX_TXRX_PARAMETERS;
    // Built once, on the first call, and kept until the program ends, so the returned reference
    // stays valid.
    static const std::vector<Call> calls = {
        // ---- given by module 4's table: they run on the port ----
        {"TestEeprom", 0, 1, [](VREX_ADAPTER_NODE* n, P, uint64_t*) { return VrexTestEeprom(n); }},
        {"GetSupportedTests", 0, 1,
         [](VREX_ADAPTER_NODE* n, P, uint64_t* out) {
             // count goes in as 2, the number of entries in ids. The entries start at 0, so one
             // that is not written shows up as a mismatch in the packed value.
             uint32_t count = 2, ids[2] = {};
             // The status is kept first because the ids can be packed only after the call has
             // filled them. The first id goes in the high half and the second in the low half: 6
             // and 17 give 25769803793, and the same ids in the other order would fail.
             const uint32_t status = VrexGetSupportedTests(n, &count, ids);
             *out = uint64_t{ids[0]} << 32 | ids[1];
             return status;
         },
         uint64_t{6} << 32 | 17},
        {"TestPhyLoopback", 0, 1,
         [](VREX_ADAPTER_NODE* n, P p, uint64_t* out) {
             // The counter must be read after the run, so the status waits in a local. The null
             // check comes first in the && because this lambda is also run with a null node; out
             // is then 0 and Statistics is not touched.
             const uint32_t status = VrexTestPhyLoopback(n, nullptr, 0, nullptr, &Stop, p);
             *out = n != nullptr && n->Statistics.PacketsReceived >= p.PacketsToSend;
             return status;
         },
         1},
        {"TestTransmitAndReceive", 0, 1,
         [](VREX_ADAPTER_NODE* n, P p, uint64_t* out) {
             // Works like the PHY loopback row but looks at the sent counter. With PacketsToSend
             // at 20, a count of 20 or more hands back 1, while 19 hands back 0 and fails the row.
             // The comparison is >=, so packets already counted from an earlier row do no harm.
             const uint32_t status = VrexTestTransmitAndReceive(n, nullptr, nullptr, 0, nullptr, &Stop, p);
             *out = n != nullptr && n->Statistics.PacketsSent >= p.PacketsToSend;
             return status;
         },
         1},
        {"GetTotalBytesTransmitted", 0, 1,
         [](VREX_ADAPTER_NODE* n, P, uint64_t*) {
             // The total is only a place for the operation to write to; the row checks the status
             // and leaves out alone.
             uint64_t bytes = 0;
             return VrexGetTotalBytesTransmitted(n, &bytes);
         }},
        {"GetTotalBytesReceived", 0, 1,
         [](VREX_ADAPTER_NODE* n, P, uint64_t*) {
             uint64_t bytes = 0;
             return VrexGetTotalBytesReceived(n, &bytes);
         }},
        // ---- left out by module 4's table ----
        {"TestLoopback", kNi, 1,
         [](VREX_ADAPTER_NODE* n, P p, uint64_t*) { return VrexTestLoopback(n, nullptr, 0, nullptr, &Stop, p); }},
        {"TestMacLoopback", kNi, 1,
         [](VREX_ADAPTER_NODE* n, P p, uint64_t*) { return VrexTestMacLoopback(n, nullptr, 0, nullptr, &Stop, p); }},
        {"TestPcsPhyLoopback", kNi, 1,
         [](VREX_ADAPTER_NODE* n, P p, uint64_t*) { return VrexTestPcsPhyLoopback(n, nullptr, 0, nullptr, &Stop, p); }},
        {"TestSwitchLoopback", kNi, 1,
         [](VREX_ADAPTER_NODE* n, P p, uint64_t*) { return VrexTestSwitchLoopback(n, nullptr, 0, nullptr, &Stop, p); }},
        {"TestTcvrLoopback", kNi, 1,
         [](VREX_ADAPTER_NODE* n, P p, uint64_t*) { return VrexTestTcvrLoopback(n, nullptr, 0, nullptr, &Stop, p); }},
        {"TestAdapterRegisters", kNi, 1,
         [](VREX_ADAPTER_NODE* n, P, uint64_t*) {
             uint32_t argument = 0;
             return VrexTestAdapterRegisters(n, &argument, &Stop);
         }},
        {"TestAdapterInterrupt", kNi, 1, [](VREX_ADAPTER_NODE* n, P, uint64_t*) { return VrexTestAdapterInterrupt(n); }},
        {"TestAdapterMsiXInterrupts", kNi, 1,
         [](VREX_ADAPTER_NODE* n, P, uint64_t*) { return VrexTestAdapterMsiXInterrupts(n); }},
        {"TestFifo", kNi, 1, [](VREX_ADAPTER_NODE* n, P, uint64_t*) { return VrexTestFifo(n, &Stop); }},
        {"TestIpSecurity", kNi, 1, [](VREX_ADAPTER_NODE* n, P, uint64_t*) { return VrexTestIpSecurity(n, Bytes, &Stop); }},
        {"TestForModem", kNi, 1, [](VREX_ADAPTER_NODE* n, P, uint64_t*) { return VrexTestForModem(n, &Stop); }},
        {"TestOmv", kNi, 1, [](VREX_ADAPTER_NODE* n, P, uint64_t*) { return VrexTestOmv(n); }},
        {"TestFirmwareInterface", kNi, 1, [](VREX_ADAPTER_NODE* n, P, uint64_t*) { return VrexTestFirmwareInterface(n); }},
        {"TdrTest", kNi, 1,
         [](VREX_ADAPTER_NODE* n, P, uint64_t*) { return VrexTdrTest(n, reinterpret_cast<char*>(Bytes), &Stop); }},
        {"TestShadowRam", kNi, 1, [](VREX_ADAPTER_NODE* n, P, uint64_t*) { return VrexTestShadowRam(n); }},
        {"TestDmac", kNi, 1, [](VREX_ADAPTER_NODE* n, P, uint64_t*) { return VrexTestDmac(n); }},
        {"TestFlashSecurity", kNi, 1, [](VREX_ADAPTER_NODE* n, P, uint64_t*) { return VrexTestFlashSecurity(n); }},
        {"TestEcc", kNi, 1, [](VREX_ADAPTER_NODE* n, P, uint64_t*) { return VrexTestEcc(n, &Stop); }},
        {"TestMemoryShorts", kNi, 1, [](VREX_ADAPTER_NODE* n, P, uint64_t*) { return VrexTestMemoryShorts(n, &Stop); }},
        {"TestQavStreamReservation1Queue", kNi, 1,
         [](VREX_ADAPTER_NODE* n, P, uint64_t*) { return VrexTestQavStreamReservation1Queue(n, Bytes, &Stop); }},
        {"TestQavStreamReservation2Queues", kNi, 1,
         [](VREX_ADAPTER_NODE* n, P, uint64_t*) { return VrexTestQavStreamReservation2Queues(n, Bytes, &Stop); }},
        {"TestQavPriority", kNi, 1,
         [](VREX_ADAPTER_NODE* n, P, uint64_t*) { return VrexTestQavPriority(n, Bytes, &Stop); }},
        {"TestQavConstantFetchTime", kNi, 1,
         [](VREX_ADAPTER_NODE* n, P, uint64_t*) { return VrexTestQavConstantFetchTime(n, Bytes, &Stop); }},
        {"GetIeeeStats", kNi, 1, [](VREX_ADAPTER_NODE* n, P, uint64_t*) { return VrexGetIeeeStats(n, Words); }},
        {"Reserved9", kNi, 1,
         [](VREX_ADAPTER_NODE* n, P, uint64_t*) { return VrexReserved9(n, Bytes, 1, Bytes, Bytes, Bytes); }},
        {"SetupZonqForTest", kNi, 1,
         [](VREX_ADAPTER_NODE* n, P, uint64_t*) {
             uint32_t a = 0, b = 0, c = 0;
             uint8_t multi = 0;
             return VrexSetupZonqForTest(n, &a, &b, &c, &multi, 1);
         }},
        {"IsDesSupported", 0, 0, [](VREX_ADAPTER_NODE* n, P, uint64_t*) { return uint64_t{VrexIsDesSupported(n, 1)}; }},
        {"GetCableQuality", kNi, 1,
         [](VREX_ADAPTER_NODE* n, P, uint64_t*) {
             uint32_t cable = 0;
             return VrexGetCableQuality(n, &cable, Bytes);
         }},
        {"TestCircuitBreakerFilter", kNi, 1,
         [](VREX_ADAPTER_NODE* n, P, uint64_t*) { return VrexTestCircuitBreakerFilter(n); }},
        {"TestPhyPowerDown", kNi, 1, [](VREX_ADAPTER_NODE* n, P, uint64_t*) { return VrexTestPhyPowerDown(n); }},
        {"TestLinkDisconnect", kNi, 1,
         [](VREX_ADAPTER_NODE* n, P, uint64_t*) { return VrexTestLinkDisconnect(n, 1, Bytes, Bytes, Bytes, Bytes); }},
        {"TestIov", kNi, 1, [](VREX_ADAPTER_NODE* n, P, uint64_t*) { return VrexTestIov(n, &Stop); }},
        {"TestRxFilters", kNi, 1,
         [](VREX_ADAPTER_NODE* n, P, uint64_t*) { return VrexTestRxFilters(n, &Stop, Bytes, Bytes, Bytes, Bytes); }},
        {"VerifyNvmAutoload", kNi, 1, [](VREX_ADAPTER_NODE* n, P, uint64_t*) { return VrexVerifyNvmAutoload(n, &Stop); }},
        {"TestFanFailure", kNi, 1,
         [](VREX_ADAPTER_NODE* n, P, uint64_t*) { return VrexTestFanFailure(n, Bytes, Bytes, Bytes, Bytes, Bytes); }},
        {"CheckHwAlarm", kNi, 1, [](VREX_ADAPTER_NODE* n, P, uint64_t*) { return VrexCheckHwAlarm(n); }},
        {"TestOverheatingAlarms", kNi, 1, [](VREX_ADAPTER_NODE* n, P, uint64_t*) { return VrexTestOverheatingAlarms(n); }},
        {"TestEee", kNi, 1,
         [](VREX_ADAPTER_NODE* n, P p, uint64_t*) {
             KOP_LINK_SETTINGS settings{};
             // p is this lambda's own copy of the record, so anything written through its address
             // is gone when the row ends and cannot change the parameters of later rows.
             return VrexTestEee(n, &p, &settings, &Stop);
         }},
        {"PreconfiguredPeBasicTest", kNi, 1,
         [](VREX_ADAPTER_NODE* n, P, uint64_t*) { return VrexPreconfiguredPeBasicTest(n); }},
        {"PreconfiguredIwarpLoopbackTest", kNi, 1,
         [](VREX_ADAPTER_NODE* n, P, uint64_t*) { return VrexPreconfiguredIwarpLoopbackTest(n); }},
        {"TestPushMode", kNi, 1,
         [](VREX_ADAPTER_NODE* n, P, uint64_t*) {
             int32_t argument = 0;
             return VrexTestPushMode(n, &argument);
         }},
        {"ConfigureFiltersForTunneledPackets", kNi, 1,
         [](VREX_ADAPTER_NODE* n, P, uint64_t*) { return VrexConfigureFiltersForTunneledPackets(n, 1, Bytes); }},
        {"CleeanUpFiltersForTunneledPackets", kNi, 1,
         [](VREX_ADAPTER_NODE* n, P, uint64_t*) { return VrexCleeanUpFiltersForTunneledPackets(n, 1, Bytes); }},
        {"PreconfiguredExtendedMacLoopback", kNi, 1,
         [](VREX_ADAPTER_NODE* n, P, uint64_t*) {
             return VrexPreconfiguredExtendedMacLoopback(n, &Stop, nullptr, Bytes, Bytes, Bytes);
         }},
        {"PreconfiguredExtendedPhyLoopback", kNi, 1,
         [](VREX_ADAPTER_NODE* n, P, uint64_t*) {
             return VrexPreconfiguredExtendedPhyLoopback(n, &Stop, nullptr, Bytes, Bytes, Bytes);
         }},
        // Without the test the status outputs read 0, 1, 0.
        {"GetOmvStatus", kNi, 1,
         [](VREX_ADAPTER_NODE* n, P, uint64_t* out) {
             // Each output starts at 9, a value the row does not expect, so an output left
             // unwritten is caught. The three are packed at bits 32, 16 and 0: the expected 0, 1,
             // 0 give 65536.
             uint32_t state = 9, code = 9, mode = 9;
             const uint32_t status = VrexGetOmvStatus(n, &state, &code, &mode, Bytes, Bytes);
             *out = uint64_t{state} << 32 | uint64_t{code} << 16 | mode;
             return status;
         },
         uint64_t{1} << 16},
        // Neither alarm test is there: nothing failed.
        {"TestHwAlarms", 0, 1,
         [](VREX_ADAPTER_NODE* n, P, uint64_t*) { return VrexTestHwAlarms(n, Bytes, Bytes, Bytes, Bytes, Bytes); }},
        // No flash test of the family's own: the flash check alone passes.
        {"TestFlash", 0, 1, [](VREX_ADAPTER_NODE* n, P, uint64_t*) { return VrexTestFlash(n); }},
    };
    return calls;
}

}  // namespace

// Opens one node, then walks the table, running each row first on that node and then on null. The
// checks are EXPECT, not ASSERT, so a failing row is reported and the remaining rows and the
// release still run.
TEST_F(VrexCallsTest, Module4Port_GivenTestsRunOnThePort_OthersNotImplemented_NullNodeRefused) {
    // Must come before the loop, since the rows run on the fixture's Node.
    OpenNode(kPellLine, "wire=loopback", kPellFlags);
    // The two rows that look at packet counters compare them with this number, so it sets how many
    // packets must be counted for them to pass.
    Parameters->PacketsToSend = 20;
    Parameters->PacketsToReceive = 20;
    Parameters->VerifyReceiveData = 1;
    Parameters->PacketVerifyPercentage = 100;
    Parameters->AcceptBroadcastPackets = 1;
    for (const Call& call : Calls()) {
        // Every row fails at the same source lines, so the row's name is attached to each failure
        // message to tell them apart.
        SCOPED_TRACE(call.Name);
        uint64_t out = 0;
        // Clears whatever the previous row left in the shared flag. It is not cleared again
        // between this row's two runs.
        Stop = 0;
        // The record is passed by value, so each run starts from the same parameters set above.
        EXPECT_EQ(call.Run(Node, *Parameters, &out), call.Want);
        // This check has to stay ahead of the null run, which writes to the same out. For the PHY
        // loopback row the null run sets it to 0, where 1 is expected.
        if (call.Out != kAny) {
            EXPECT_EQ(out, call.Out);
        }
        // Asked after the run on the real node, for every row: whether the operation ran or
        // answered Not Implemented, the test state must read 0.
        EXPECT_EQ(VrexGetTestState(Node), 0u);
        // Only the answer counts here; out is passed because some lambdas write through it. The
        // refusal is 1 in every row but IsDesSupported, which answers 0.
        EXPECT_EQ(call.Run(nullptr, *Parameters, &out), call.NullNode) << "null node";
    }
    // Stays after the loop because every row needs the node open.
    EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
}

}  // namespace vrexcalls_test
