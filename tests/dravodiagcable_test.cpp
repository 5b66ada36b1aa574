// The 10G family's cable-quality tests on the emulated adapter: the device-30 cable test of the tn
// PHY, the pair-code test of the copper PHY (with the MAC quiesced around it on Tovik) and the grade
// of a serial link's signal quality; the decoders fed directly where the model cannot reach a value.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "../adapters/module3/dravo_d_cable.h"
#include "devices/dravo/dravocable.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravophy.h"
#include "kop.h"
#include "support/dravomodule.h"
#include "support/vrexfamilynode.h"
#include "vrex.h"

namespace dravodiagcable_test {

namespace {

constexpr uint16_t kOlvanCopper = 0x3016, kTovikCopper = 0x3040, kSarvo = 0x3062, kNerit = 0x3027;
constexpr uint64_t kSecond = 1'000'000'000;
constexpr uint32_t kNotTouched = 0xA5A5A5A5;

struct DravoCableLine : DravoModuleTest {
    using DravoModuleTest::FunctionLine;
    using DravoModuleTest::ModuleOpen;
};

struct Pair {
    uint32_t Status;
    uint32_t Distance;
};

struct Expected {
    uint32_t Overall;
    uint32_t Shortest;
    uint32_t Count;
    Pair Pairs[4];
};

class DravoDiagCableTest : public VrexFamilyNodeTest {
protected:
    void Open(uint16_t device, const std::string& keys) {
        DravoCableLine::ModuleOpen open;
        open.Device = device;
        OpenNode(DravoCableLine::FunctionLine(open), keys, KOP_INIT_FLASH);
    }
    emu::EmuDravoModel& Model() { return ModelAt<emu::EmuDravoModel>(); }
    emu::EmuDravoCableTest& Cable() { return *emu::DravoMdio(Model()).Phy->CableTest; }
    uint64_t Now() { return Host->host().NowNanoseconds(); }
    static void Check(const VREX_DRAVO_CABLE_QUALITY& q, const Expected& e) {
        EXPECT_EQ(q.OverallStatus, e.Overall);
        EXPECT_EQ(q.ShortestDistance, e.Shortest);
        EXPECT_EQ(q.FaultyPairs, e.Count);
        for (int pair = 0; pair < 4; ++pair) {
            SCOPED_TRACE(pair);
            EXPECT_EQ(q.Pairs[pair].Status, e.Pairs[pair].Status);
            EXPECT_EQ(q.Pairs[pair].Distance, e.Pairs[pair].Distance);
        }
    }
};

// ---- the device-30 test ----

TEST_F(DravoDiagCableTest, Device30_VerdictsAndDistances) {
    const struct {
        const char* Keys;
        uint32_t CableStatus;
        uint32_t Runs;
        Expected Record;
    } cases[] = {
        {"", 9, 1, {}},
        // 0x01F4 tenths of a metre: 50 m. A bad cable is measured five times.
        {"cable_b=short cable_b_m=50", 0, 5, {1, 50, 1, {{0, 0}, {1, 50}, {0, 0}, {0, 0}}}},
        {"cable_a=open cable_a_m=20 cable_c=short cable_c_m=10", 0, 5,
         {1, 10, 2, {{2, 20}, {0, 0}, {1, 10}, {0, 0}}}},
        // A pair whose test failed is no fault of the cable.
        {"cable_d=failed cable_d_m=3", 9, 1, {}},
        // A bad first run, then a good one.
        {"cable_a=short:1 cable_a_m=30", 9, 2, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        TearDown();
        Open(kOlvanCopper, c.Keys);
        VREX_DRAVO_CABLE_QUALITY q;
        std::memset(&q, 0xA5, sizeof(q));
        uint32_t cable_status = kNotTouched;
        EXPECT_EQ(_VrexDravoGetCableQuality(Node, &cable_status, &q), KOP_SUCCESS);
        EXPECT_EQ(cable_status, c.CableStatus);
        EXPECT_EQ(Cable().Started, c.Runs);
        Check(q, c.Record);
    }
}

TEST_F(DravoDiagCableTest, Device30_NeverFinishingFailsAfterFiveRuns) {
    Open(kOlvanCopper, "tdr_stuck=stuck");
    VREX_DRAVO_CABLE_QUALITY q{};
    uint32_t cable_status = kNotTouched;
    const uint64_t start = Now();
    EXPECT_EQ(_VrexDravoGetCableQuality(Node, &cable_status, &q), VREX_CABLE_DIAGNOSTIC_FALURE);
    EXPECT_EQ(Cable().Started, 5u);
    EXPECT_GE(Now() - start, 5 * 13 * kSecond);
    EXPECT_EQ(cable_status, kNotTouched);
}

// ---- the pair-code test ----

TEST_F(DravoDiagCableTest, PairCodes_VerdictsAndDistances) {
    const struct {
        const char* Keys;
        uint32_t Status;
        uint32_t CableStatus;
        Expected Record;
    } cases[] = {
        {"", KOP_SUCCESS, 9, {}},
        {"cable_a=short cable_a_m=40", KOP_SUCCESS, 0, {1, 40, 1, {{1, 40}, {0, 0}, {0, 0}, {0, 0}}}},
        {"cable_b=open cable_b_m=30 cable_d=short cable_d_m=12", KOP_SUCCESS, 0,
         {1, 12, 2, {{0, 0}, {2, 30}, {0, 0}, {1, 12}}}},
        // A fault beyond the starting distance still marks the cable faulty.
        {"cable_c=open cable_c_m=150", KOP_SUCCESS, 0, {0, 100, 1, {{0, 0}, {0, 0}, {2, 150}, {0, 0}}}},
        // A failed pair before any fault ends the walk.
        {"cable_a=failed cable_a_m=7 cable_b=short cable_b_m=4", VREX_CABLE_DIAGNOSTIC_FALURE, 0,
         {3, 7, 1, {{3, 7}, {0, 0}, {0, 0}, {0, 0}}}},
        // After a fault it is only recorded.
        {"cable_a=short cable_a_m=5 cable_b=failed cable_b_m=9", KOP_SUCCESS, 0,
         {1, 5, 1, {{1, 5}, {3, 9}, {0, 0}, {0, 0}}}},
        {"tdr_stuck=stuck", VREX_CABLE_DIAGNOSTIC_FALURE, kNotTouched, {0, 100, 0, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        TearDown();
        Open(kSarvo, std::string("phy=copper ") + c.Keys);
        VREX_DRAVO_CABLE_QUALITY q;
        std::memset(&q, 0xA5, sizeof(q));
        uint32_t cable_status = kNotTouched;
        EXPECT_EQ(_VrexDravoGetCableQualityAq(Node, &cable_status, &q), c.Status);
        EXPECT_EQ(cable_status, c.CableStatus);
        Check(q, c.Record);
        EXPECT_EQ(Model().LinkResets, 0u);  // no quiescing but on Tovik
    }
}

TEST_F(DravoDiagCableTest, PairCodes_TovikQuiescesTheMacAroundTheTest) {
    const struct {
        const char* Keys;
        uint32_t LinkResets;
    } cases[] = {{"", 1}, {"cable_a=short cable_a_m=5", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        TearDown();
        Open(kTovikCopper, c.Keys);
        VREX_DRAVO_CABLE_QUALITY q{};
        uint32_t cable_status = 0;
        EXPECT_EQ(_VrexDravoGetCableQualityAq(Node, &cable_status, &q), KOP_SUCCESS);
        EXPECT_EQ(Model().LinkResets, c.LinkResets);
    }
}

// ---- the serial-link grade ----

TEST(DravoDiagCableGradeTest, GradesByGroup) {
    const struct {
        double Db;
        uint64_t Layers;
        uint32_t Grade;
    } cases[] = {
        {19.01, 0x0008, 5}, {19.0, 0x0800, 4}, {17.5, 0x2000, 3}, {17.51, 0x0008, 4}, {16.0, 0x0008, 2},
        {15.5, 0x0008, 2},  {14.5, 0x0008, 1}, {14.0, 0x0008, 0}, {21.5, 0x0010, 5},  {20.0, 0x0020, 4},
        {18.5, 0x0040, 3},  {17.5, 0x0010, 2}, {16.5, 0x0010, 1}, {16.0, 0x0010, 0},
        {30.0, 0x0818, 5},  // the first group wins
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Db << " " << c.Layers);
        uint32_t grade = kNotTouched;
        EXPECT_TRUE(_VrexDravoGradeSerialLink(c.Db, c.Layers, &grade));
        EXPECT_EQ(grade, c.Grade);
    }
    uint32_t grade = kNotTouched;
    EXPECT_FALSE(_VrexDravoGradeSerialLink(30.0, 0x0004, &grade));
    EXPECT_EQ(grade, kNotTouched);
}

TEST_F(DravoDiagCableTest, SerialLink_MeasuredFigureIsGraded) {
    // A nerit SFP+ port with an SR module, its receiver at 20 dB (4 x 10 x 10 / 4 = 100).
    Open(kNerit, "links=0x70000000 sq_level=4 module=sfp_sr");
    ASSERT_EQ(KopSetLinkMode(Node->Handle, 18), KOP_SUCCESS);
    uint64_t layers = 0;
    ASSERT_EQ(KopGetSupportedPhysicalLayerType(Node->Handle, &layers), KOP_SUCCESS);
    ASSERT_EQ(layers, 0x40u);  // the second group: 20 dB is above 19.5, not above 21
    VREX_DRAVO_CABLE_QUALITY q{};
    uint32_t grade = kNotTouched;
    EXPECT_EQ(_VrexDravoGetCableQualitySerialLink(Node, &grade, &q), KOP_SUCCESS);
    EXPECT_EQ(q.OverallStatus, 5u);
    EXPECT_EQ(grade, 4u);
    EXPECT_EQ(_VrexDravoGetCableQualitySerialLink(Node, &grade, nullptr), KOP_SUCCESS);
}

TEST_F(DravoDiagCableTest, SerialLink_MeasurementFailureIsReturned) {
    Open(kNerit, "links=0x00000000");
    VREX_DRAVO_CABLE_QUALITY q{};
    uint32_t grade = kNotTouched;
    EXPECT_EQ(_VrexDravoGetCableQualitySerialLink(Node, &grade, &q), KOP_ADAPTER_HAS_NO_LINK);
    EXPECT_EQ(grade, kNotTouched);
    EXPECT_EQ(q.OverallStatus, 0u);
}

}  // namespace

}  // namespace dravodiagcable_test
