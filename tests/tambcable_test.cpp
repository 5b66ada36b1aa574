// Gigabit cable-quality tests through the PHYs' own cable tests: the M88 family (both runs), the
// 88EC022-type PHY, the Ristel PHY and the rulo PHYs of both vendors on the emulated gigabit adapter,
// the TDR tests built on them and the decoders of the pair words.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../adapters/module0/tamb_cable.h"
#include "devices/emuphy_cable.h"
#include "devices/emuphy_paged.h"
#include "devices/tamb/tambmodel.h"
#include "devices/tamb/tambphy.h"
#include "support/tambadapter.h"
#include "support/vrexfamilynode.h"

namespace tambcable_test {

// These device IDs are handed to TambFunctionOf, which picks the emulated port to open. The choice
// of port also decides which unit a distance key such as cable_b_m uses in the case table below.
constexpr uint16_t kM88Tula = 0x0A04;       // MAC id 7, M88 PHY
constexpr uint16_t kM88Ploda = 0x0A23;      // MAC id 69, M88 PHY on page 7
constexpr uint16_t kVorpTovrem = 0x0A12;    // MAC id 40, 88EC022-type PHY
constexpr uint16_t kVuzMokv = 0x0A13;       // MAC id 50, Ristel PHY
constexpr uint16_t kRuloGorm = 0x0A16;      // MAC id 53, rulo PHY of the second vendor
constexpr uint16_t kMerroGorm = 0x0A17;     // MAC id 54, rulo PHY of the first vendor (type 10)
constexpr const char* kMerroRunA = "phy_id=0x015400A0";  // type 12: run A

using Slot = uint32_t (*)(VREX_ADAPTER_NODE*, uint32_t*, void*);

// Expected finding for one wire pair, after the driver's decoding. Status is 0 for no fault, 1 for
// a short, 2 for an open, 3 for a pair whose test failed or stayed busy and 4 for an impedance
// mismatch. Rows that give {} expect zeros for the four pairs.
struct PairExpect {
    uint32_t Status;
    uint32_t Distance;
};

// One port, one emulated cable and the whole answer expected from the cable test. Status is the
// return value, CableStatus is what comes back through the second argument, and the remaining
// fields mirror the quality record. In the rows below a good cable gives CableStatus 9.
struct CableCase {
    const char* Name;
    uint16_t Device;
    const char* Keys;
    Slot Test;
    uint32_t Status;
    uint32_t CableStatus;
    uint32_t Overall;
    uint32_t Shortest;
    uint32_t Faulty;
    PairExpect Pairs[4];
};

class TambCableTest : public VrexFamilyNodeTest {
protected:
    // Opens with no init flags, because most tests here call a PHY's cable test directly. A test
    // that needs the function slots filled must set them itself or open with KOP_INIT_TXRX.
    void Open(uint16_t device, const std::string& keys) { OpenNode(TambFunctionOf(device), keys, 0); }
    // The reference belongs to the currently open node, so fetch it again after each TearDown and
    // Open.
    emu::EmuPagedPhy& Phy() { return *ModelAt<emu::EmuTambModel>().Phy->Phy; }
    // Number of cable tests the emulated PHY was told to start. The exact counts expected for
    // successive cases show that it begins from zero with each opened node.
    uint32_t Started() { return Phy().CableTest->Started; }
    // Time of the emulated host, not wall time, so a run that waits many seconds does not slow the
    // test by that much.
    uint64_t Now() { return Host->host().NowNanoseconds(); }
};

// M88 conversion of a distance byte, for the expectations.
constexpr uint32_t M88Metres(uint32_t b) { return b * 8018 <= 287510 ? 0 : (b * 8018 - 287510) / 10000; }

// The cable_x keys set a pair's finding and cable_x_m its raw distance. On MAC ids 7 and 40 that
// is a byte to convert: 100 gives (801800 - 287510) / 10000 = 51 m. MAC id 69 and the rulo ports
// expect it back unchanged. A suffix such as failed:2 limits the finding to the first two runs. In
// the rulo rows with two faulty pairs, Overall and Shortest follow the later pair: 10 m on A and
// 30 m on C give 30.
const CableCase kCableCases[] = {
    {"m88 good", kM88Tula, "", _VrexTambM88GetCableQuality, 0, 9, 0, 0, 0, {}},
    {"m88 open B", kM88Tula, "cable_b=open cable_b_m=100", _VrexTambM88GetCableQuality, 0, 0, 2, M88Metres(100), 1,
     {{0, 0}, {2, M88Metres(100)}, {0, 0}, {0, 0}}},
    {"m88 nearest of short A and open C", kM88Tula, "cable_a=short cable_a_m=60 cable_c=open cable_c_m=200",
     _VrexTambM88GetCableQuality, 0, 0, 1, M88Metres(60), 2,
     {{1, M88Metres(60)}, {0, 0}, {2, M88Metres(200)}, {0, 0}}},
    {"m88 pair A failed ends the test", kM88Tula, "cable_a=failed cable_a_m=40 cable_b=open cable_b_m=90",
     _VrexTambM88GetCableQuality, 0xC86B6010, 0, 3, M88Metres(40), 1, {{3, M88Metres(40)}, {0, 0}, {0, 0}, {0, 0}}},
    {"m88 failure after an open is recorded only", kM88Tula, "cable_a=open cable_a_m=100 cable_c=busy cable_c_m=50",
     _VrexTambM88GetCableQuality, 0, 0, 2, M88Metres(100), 1,
     {{2, M88Metres(100)}, {0, 0}, {3, M88Metres(50)}, {0, 0}}},
    {"m88 run never completes", kM88Tula, "tdr_stuck=stuck", _VrexTambM88GetCableQuality, 0xC86B6010, 0, 3, 300, 0,
     {}},
    {"m88 paged good", kM88Ploda, "", _VrexTambM88GetCableQuality, 0, 9, 0, 0, 0, {}},
    {"m88 paged open D in metres", kM88Ploda, "cable_d=open cable_d_m=120", _VrexTambM88GetCableQuality, 0, 0, 2, 120,
     1, {{0, 0}, {0, 0}, {0, 0}, {2, 120}}},
    {"m88 paged mismatch reads as a short", kM88Ploda, "cable_b=mismatch cable_b_m=33", _VrexTambM88GetCableQuality,
     0, 0, 1, 33, 1, {{0, 0}, {1, 33}, {0, 0}, {0, 0}}},
    {"m88 paged busy pair", kM88Ploda, "cable_a=busy cable_a_m=7", _VrexTambM88GetCableQuality, 0xC86B6010, 0, 3, 7,
     1, {{3, 7}, {0, 0}, {0, 0}, {0, 0}}},
    {"m88 paged never completes", kM88Ploda, "tdr_stuck=stuck", _VrexTambM88GetCableQuality, 0xC86B6010, 0, 3, 300,
     0, {}},
    {"88ec022 good", kVorpTovrem, "", _VrexTamb88EC022GetCableQuality, 0, 9, 0, 0, 0, {}},
    {"88ec022 short C", kVorpTovrem, "cable_c=short cable_c_m=50", _VrexTamb88EC022GetCableQuality, 0, 0, 1,
     M88Metres(50), 1, {{0, 0}, {0, 0}, {1, M88Metres(50)}, {0, 0}}},
    {"88ec022 failed pair", kVorpTovrem, "cable_a=failed", _VrexTamb88EC022GetCableQuality, 0xC86B6010, 0, 3, 0, 1,
     {{3, 0}, {0, 0}, {0, 0}, {0, 0}}},
    {"88ec022 never completes", kVorpTovrem, "tdr_stuck=stuck", _VrexTamb88EC022GetCableQuality, 0xC86B6010, 0, 3,
     300, 0, {}},
    {"ristel good", kVuzMokv, "", _VrexRistelGetCableQuality, 0, 9, 0, 0, 0, {}},
    {"ristel 0x8003 is an open at 0 m", kVuzMokv, "cable_a=open cable_a_m=3", _VrexRistelGetCableQuality, 0, 0, 2, 0,
     1, {{2, 0}, {0, 0}, {0, 0}, {0, 0}}},
    {"ristel 0x0001 is a short at 0 m", kVuzMokv, "cable_b=short cable_b_m=1", _VrexRistelGetCableQuality, 0, 0, 1, 0,
     1, {{0, 0}, {1, 0}, {0, 0}, {0, 0}}},
    {"ristel nearest of two shorts", kVuzMokv, "cable_b=short cable_b_m=0x45 cable_d=short cable_d_m=0x25",
     _VrexRistelGetCableQuality, 0, 0, 1, 20, 2, {{0, 0}, {1, 46}, {0, 0}, {1, 20}}},
    {"ristel data not valid", kVuzMokv, "cable_c=failed", _VrexRistelGetCableQuality, 0xC86B6010, 0, 3, 300, 0, {}},
    {"ristel never completes", kVuzMokv, "tdr_stuck=stuck", _VrexRistelGetCableQuality, 0xC86B6010, 0, 3, 300, 0,
     {}},
    {"rulo lsi good", kMerroGorm, "", _VrexRuloLsiGetCableQuality, 0, 9, 0, 0, 0, {}},
    {"rulo lsi two mismatches", kMerroGorm, "cable_a=mismatch cable_a_m=10 cable_c=mismatch cable_c_m=30",
     _VrexRuloLsiGetCableQuality, 0, 5, 4, 30, 2, {{4, 10}, {0, 0}, {4, 30}, {0, 0}}},
    {"rulo lsi open beats a mismatch", kMerroGorm, "cable_b=open cable_b_m=70 cable_d=mismatch cable_d_m=20",
     _VrexRuloLsiGetCableQuality, 0, 0, 4, 20, 2, {{0, 0}, {2, 70}, {0, 0}, {4, 20}}},
    {"rulo lsi invalid after three runs", kMerroGorm, "cable_a=failed", _VrexRuloLsiGetCableQuality, 0xC86B6010, 9, 0,
     0, 0, {}},
    {"rulo lsi busy pair makes the run invalid", kMerroGorm, "cable_b=busy:2", _VrexRuloLsiGetCableQuality, 0, 9, 0,
     0, 0, {}},
    {"rulo lsi run A good", kMerroGorm, kMerroRunA, _VrexRuloLsiGetCableQuality, 0, 9, 0, 0, 0, {}},
    {"rulo lsi run A short", kMerroGorm, "phy_id=0x015400A0 cable_c=short cable_c_m=25", _VrexRuloLsiGetCableQuality,
     0, 0, 1, 25, 1, {{0, 0}, {0, 0}, {1, 25}, {0, 0}}},
    {"rulo lsi run A open", kMerroGorm, "phy_id=0x015400A0 cable_a=open cable_a_m=80", _VrexRuloLsiGetCableQuality, 0,
     0, 2, 80, 1, {{2, 80}, {0, 0}, {0, 0}, {0, 0}}},
    {"rulo lsi run A never completes", kMerroGorm, "phy_id=0x015400A0 tdr_stuck=stuck", _VrexRuloLsiGetCableQuality,
     0xC86B6010, 9, 0, 300, 0, {}},
    {"rulo ath good", kRuloGorm, "", _VrexRuloAthGetCableQuality, 0, 9, 0, 0, 0, {}},
    {"rulo ath short is the milder kind", kRuloGorm, "cable_d=short cable_d_m=44", _VrexRuloAthGetCableQuality, 0, 6,
     1, 44, 1, {{0, 0}, {0, 0}, {0, 0}, {1, 44}}},
    {"rulo ath open", kRuloGorm, "cable_b=open cable_b_m=12 cable_c=short cable_c_m=40", _VrexRuloAthGetCableQuality,
     0, 0, 1, 40, 2, {{0, 0}, {2, 12}, {1, 40}, {0, 0}}},
    {"rulo ath pair retried after two failures", kRuloGorm, "cable_a=failed:2", _VrexRuloAthGetCableQuality, 0, 9, 0,
     0, 0, {}},
    {"rulo ath pair never succeeds", kRuloGorm, "cable_a=failed", _VrexRuloAthGetCableQuality, 0xC86B6010, 9, 0, 300,
     0, {}},
};

// Calls each PHY's function directly, without the node's slot, so a row depends on nothing but the
// port and its keys.
TEST_F(TambCableTest, EachPhyGivesTheRecordAndStatusOfItsFindings) {
    for (const CableCase& c : kCableCases) {
        SCOPED_TRACE(c.Name);
        Open(c.Device, c.Keys);
        // A value no row expects, so a function that leaves the cable status unwritten is caught.
        uint32_t cable_status = 0x55;
        VREX_TAMB_CABLE_QUALITY q;
        // Filling the record with 0xAA shows that the function itself writes the zeros of a good
        // cable; leftovers would read 0xAAAAAAAA.
        std::memset(&q, 0xAA, sizeof(q));
        EXPECT_EQ(c.Test(Node, &cable_status, &q), c.Status);
        EXPECT_EQ(cable_status, c.CableStatus);
        EXPECT_EQ(q.OverallStatus, c.Overall);
        EXPECT_EQ(q.ShortestDistance, c.Shortest);
        EXPECT_EQ(q.FaultyPairs, c.Faulty);
        for (uint32_t pair = 0; pair < 4; ++pair) {
            EXPECT_EQ(q.Pairs[pair].Status, c.Pairs[pair].Status) << "pair " << pair;
            EXPECT_EQ(q.Pairs[pair].Distance, c.Pairs[pair].Distance) << "pair " << pair;
        }
        // Even a row that expects an error must have started a test on the PHY, which rules out a
        // refusal before the hardware was touched.
        EXPECT_GE(Started(), 1u);
        // The loop opens several nodes within one test, so each is closed by hand. GoogleTest
        // calls TearDown once more at the end of the test, so the fixture has to accept a second
        // call.
        TearDown();
    }
}

// Checks how long the runs wait and how often they are repeated. A stuck run must use up its full
// polling time, and the first-vendor rulo PHY must try three times: its stuck case needs at least
// 33 s, or 11 s for each run.
TEST_F(TambCableTest, RunsWaitOnTheVirtualClock) {
    struct Case {
        uint16_t Device;
        const char* Keys;
        Slot Test;
        uint32_t Tests;        // cable tests the PHY saw
        uint64_t MinSeconds;   // the waits the runs must have taken
        uint64_t MaxSeconds;
    } cases[] = {
        {kM88Tula, "", _VrexTambM88GetCableQuality, 1, 3, 4},
        {kM88Tula, "tdr_stuck=stuck", _VrexTambM88GetCableQuality, 1, 10, 11},
        {kVorpTovrem, "tdr_stuck=stuck", _VrexTamb88EC022GetCableQuality, 1, 18, 19},
        {kVuzMokv, "tdr_stuck=stuck", _VrexRistelGetCableQuality, 1, 18, 19},
        // The chipset-LAN ports' resets and PHY accesses take time of their own.
        {kMerroGorm, "cable_a=failed", _VrexRuloLsiGetCableQuality, 3, 3, 15},
        {kMerroGorm, "tdr_stuck=stuck", _VrexRuloLsiGetCableQuality, 3, 33, 45},
        {kRuloGorm, "cable_b=failed", _VrexRuloAthGetCableQuality, 3 * 4, 90, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Keys);
        Open(c.Device, c.Keys);
        uint32_t cable_status = 0;
        VREX_TAMB_CABLE_QUALITY q{};
        // Taken after Open, so that time spent bringing the port up is not counted.
        const uint64_t start = Now();
        c.Test(Node, &cable_status, &q);
        // Whole seconds, rounded down: a run of 4.9 s counts as 4 and still meets an upper bound
        // of 4.
        const uint64_t seconds = (Now() - start) / 1'000'000'000;
        EXPECT_EQ(Started(), c.Tests);
        EXPECT_GE(seconds, c.MinSeconds);
        EXPECT_LE(seconds, c.MaxSeconds);
        TearDown();
    }
}

// The common TDR test accepts the first good result and otherwise tries up to three times,
// reporting the last finding. With open:2 the first two runs see an open and the third is good, so
// the answer is 0 with an empty text after three runs.
TEST_F(TambCableTest, TambTdrTestNamesTheFindingAfterThreeMisses) {
    struct Case {
        const char* Keys;
        uint32_t Status;
        const char* Text;
        uint32_t Tests;
    } cases[] = {
        {"", 0, "", 1},
        {"cable_a=open cable_a_m=90", 0xC86B6010, " Cable is OPEN\n", 3},
        {"cable_b=short cable_b_m=90", 0xC86B6010, " Cable is SHORT\n", 3},
        {"cable_a=failed", 0xC86B6010, " Cable TEST ERROR\n", 3},
        {"tdr_stuck=stuck", 0xC86B6010, " Cable TEST ERROR\n", 3},
        {"cable_a=open:2", 0, "", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Keys);
        Open(kM88Tula, c.Keys);
        // The node was opened without init flags, so the cable test that _VrexTambTdrTest goes
        // through is put in its slot here.
        Node->Functions.VrexFuncGetCableQuality = _VrexTambM88GetCableQuality;
        // The old text must be gone afterwards, also when the test passes: a good cable leaves an
        // empty string.
        char text[VREX_TAMB_TDR_TEXT_SIZE] = "old";
        EXPECT_EQ(_VrexTambTdrTest(Node, text, nullptr), c.Status);
        EXPECT_STREQ(text, c.Text);
        EXPECT_EQ(Started(), c.Tests);
        TearDown();
    }
    // A null text pointer is allowed: the finding is then reported by the status alone.
    Open(kM88Tula, "cable_a=open");
    Node->Functions.VrexFuncGetCableQuality = _VrexTambM88GetCableQuality;
    EXPECT_EQ(_VrexTambTdrTest(Node, nullptr, nullptr), 0xC86B6010u);
}

// Unlike the common TDR test, this one lists findings by pair and can pass with faults present: a
// short on A with an open on B still gives 0. One pair in internal error, or opens on all four,
// gives 0x486B7003.
TEST_F(TambCableTest, TulaTdrTestJudgesTheConnectionByPairs) {
    struct Case {
        const char* Keys;
        // Initial value of the caller's stop flag; 1 cancels the test and the text says so.
        int32_t Stop;
        uint32_t Status;
        const char* Text;
    } cases[] = {
        {"", 0, 0, ""},
        {"cable_a=short cable_a_m=5 cable_b=open cable_b_m=6", 0, 0,
         "TDR Test located problems on pair(s):\n   Pair 0 - Short [0x2005]\n   Pair 1 - Open [0x4006]\n"},
        {"cable_c=failed cable_c_m=1", 0, 0x486B7003,
         "TDR Test located problems on pair(s):\n   Pair 2 - Internal TDR Test Error [0x6001]\n"
         "Connection test failed to locate valid CAT-5 cable.\n"},
        {"cable_a=open cable_b=open cable_c=open cable_d=open", 0, 0x486B7003,
         "TDR Test located problems on pair(s):\n   Pair 0 - Open [0x4000]\n   Pair 1 - Open [0x4000]\n"},
        {"", 1, 0x486B6004, "Connection test cancelled by user.\n"},
        {"tdr_stuck=stuck", 0, 0xC86B6010, " Cable TEST ERROR\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Keys);
        Open(kM88Tula, c.Keys);
        char text[VREX_TAMB_TDR_TEXT_SIZE] = "old";
        // A modifiable copy, since the case is const and the function takes a plain int32_t
        // pointer.
        int32_t stop = c.Stop;
        EXPECT_EQ(_VrexTulaTdrTest(Node, text, &stop), c.Status);
        // The text keeps what fits in its 80 bytes.
        EXPECT_EQ(std::string(text), std::string(c.Text).substr(0, VREX_TAMB_TDR_TEXT_SIZE - 1));
        TearDown();
    }
}

// Reaches the same cable tests through the public wrappers, which work only if the port's table
// filled the slots. The Tula port gets the text by pairs, while the others shown with an open or a
// short get the common TDR text and its error status. The two mismatches on the Merro port are
// recorded but pass the TDR test with an empty text.
TEST_F(TambCableTest, TheTableStoresEachPhysTestForTheLibrarysWrappers) {
    struct Case {
        uint16_t Device;
        const char* Keys;
        uint32_t CableStatus;
        uint32_t Overall;
        uint32_t TdrStatus;
        const char* Text;
    } cases[] = {
        {kM88Tula, "cable_b=open cable_b_m=100", 0, 2, 0,
         "TDR Test located problems on pair(s):\n   Pair 1 - Open [0x4064]\n"},
        {kM88Ploda, "cable_d=open cable_d_m=120", 0, 2, 0xC86B6010, " Cable is OPEN\n"},
        {kVorpTovrem, "cable_c=short cable_c_m=50", 0, 1, 0xC86B6010, " Cable is SHORT\n"},
        {kVuzMokv, "cable_a=open cable_a_m=3", 0, 2, 0xC86B6010, " Cable is OPEN\n"},
        {kMerroGorm, "cable_a=mismatch cable_a_m=10 cable_c=mismatch cable_c_m=30", 5, 4, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Keys);
        // KOP_INIT_TXRX makes the open fill the function slots, so nothing is assigned by hand
        // here as in the tests above.
        OpenNode(TambFunctionOf(c.Device), c.Keys, KOP_INIT_TXRX);
        uint32_t cable_status = 0x55;
        VREX_TAMB_CABLE_QUALITY q{};
        // The wrapper returns success although the cable has a fault; the finding is only in the
        // status word and the record.
        EXPECT_EQ(VrexGetCableQuality(Node, &cable_status, &q), KOP_SUCCESS);
        EXPECT_EQ(cable_status, c.CableStatus);
        EXPECT_EQ(q.OverallStatus, c.Overall);
        char text[VREX_TAMB_TDR_TEXT_SIZE] = "old";
        int32_t stop = 0;
        EXPECT_EQ(VrexPerformDiagnosticTest(Node, nullptr, 0, 13, &stop, text, 0), c.TdrStatus);
        EXPECT_STREQ(text, c.Text);
        TearDown();
    }
}

// The helper counts a faulty pair at any distance, but takes over its kind and distance only when
// it is nearer than the shortest so far. A fault at exactly 300 m does not beat the starting value
// of 300, so Overall stays 0 and the cable status stays 9.
TEST(TambCableDecodeTest, NearestFaultKeepsTheShortestDistance) {
    struct Case {
        uint32_t Distance;
        uint32_t Shortest;
        uint32_t Overall;
        uint32_t CableStatus;
    } cases[] = {
        {120, 120, 2, 0},
        {300, 300, 0, 9},
        {350, 300, 0, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Distance);
        VREX_TAMB_CABLE_QUALITY q{};
        // The helper compares with this field, so it must start at the no-fault distance; from
        // zero no fault would be nearer.
        q.ShortestDistance = VREX_TAMB_CABLE_NO_FAULT_METRES;
        uint32_t cable_status = 9;
        // The 2 is the kind of fault passed in, and it comes back as OverallStatus only in the 120
        // m case.
        _VrexTambNearestFault(&q, &cable_status, 2, c.Distance);
        EXPECT_EQ(q.FaultyPairs, 1u);
        EXPECT_EQ(q.ShortestDistance, c.Shortest);
        EXPECT_EQ(q.OverallStatus, c.Overall);
        EXPECT_EQ(cable_status, c.CableStatus);
    }
}

TEST(TambCableDecodeTest, DistanceConversionsTruncateAndStopAtZero) {
    // A zero byte lies below the conversion's offset of 287510; the result is held at 0 instead of
    // wrapping as an unsigned value.
    EXPECT_EQ(_VrexTambM88Metres(0), 0u);
    EXPECT_EQ(_VrexTambM88Metres(36), 0u);    // 0.1138: truncated
    // 255 * 8018 = 2044590, less 287510 is 1757080, and dividing by 10000 drops the .7.
    EXPECT_EQ(_VrexTambM88Metres(0xFF), 175u);
    EXPECT_EQ(_VrexTambM88Metres(0x6064), 51u);  // only the low byte counts
    // The high bit of the Ristel word is not part of the distance; the remaining 3 is short enough
    // to give 0 m.
    EXPECT_EQ(_VrexTambRistelMetres(0x8003), 0u);
    EXPECT_EQ(_VrexTambRistelMetres(0xFF), 195u);
}

}  // namespace tambcable_test
