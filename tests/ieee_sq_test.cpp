// The serial-link signal-quality figure: the library's own logarithm, the decoding of the measured
// bytes, and the measurement on the emulated 10G adapter's receiver (link checks, the analog
// sequence and its restore, refusals).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <string>

#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravosq.h"
#include "ieee.h"
#include "support/vrexfamilynode.h"

namespace ieee_sq_test {

TEST(IeeeSqLogTest, LogarithmsAgainstTheLibrary) {
    const double e = 2.718281828459045;
    EXPECT_EQ(IeeeNaturalLog(1), 0.0);
    EXPECT_NEAR(IeeeNaturalLog(e), 1.0, 1e-9);
    EXPECT_EQ(IeeeLog10(10), 1.0);
    // The allowed error is relative with a small absolute floor: at 1e300 the natural logarithm is
    // about 690.8, so it may be off by about 6.9e-7, while the 1e-12 keeps the bound above zero
    // for results near 0.
    for (const double x : {1e-300, 0.001, 0.5, 3.0, 1000.0, 12345.678, 1e300}) {
        SCOPED_TRACE(x);
        EXPECT_NEAR(IeeeNaturalLog(x), std::log(x), 1e-9 * std::fabs(std::log(x)) + 1e-12);
        EXPECT_NEAR(IeeeLog10(x), std::log10(x), 1e-9 * std::fabs(std::log10(x)) + 1e-12);
    }
    // Zero, negative numbers and NaN all give the finite value -1e308. A NaN result could not be
    // checked with EXPECT_EQ, because NaN never equals itself.
    for (const double x : {0.0, -1.0, -1e300, std::nan("")}) {
        SCOPED_TRACE(x);
        EXPECT_EQ(IeeeLog10(x), -1e308);
        EXPECT_EQ(IeeeNaturalLog(x), -1e308);
    }
    // The integral has its own floor for zero, -1e37, which differs from the -1e308 of the two
    // logarithm functions above.
    EXPECT_EQ(IeeeLogIntegral(0), -1e37);
    EXPECT_NEAR(IeeeLogIntegral(0.5), std::log(0.5), 1e-9);  // below 1 the steps run backwards
}

// The figure is 10 * log10(4 * amplitude^2 / level). Amplitude 10 with level 400 gives 400 / 400 =
// 1, so 0 dB; level 40 gives 400 / 40 = 10, so 10 dB.
TEST(IeeeSqLogTest, CodesGiveTheFigure) {
    double db = 99;
    EXPECT_TRUE(IeeeSignalQualityFromCodes(10, 400, &db));
    EXPECT_EQ(db, 0.0);
    EXPECT_TRUE(IeeeSignalQualityFromCodes(10, 40, &db));
    EXPECT_EQ(db, 10.0);
    EXPECT_TRUE(IeeeSignalQualityFromCodes(0x8A, 40, &db));  // the top bit is not part of the code
    EXPECT_EQ(db, 10.0);
    // Reset to a value no call here produces, so the check after the two refusals proves that the
    // output was left alone. 0x80 is refused because its low seven bits are zero.
    db = 99;
    EXPECT_FALSE(IeeeSignalQualityFromCodes(0x80, 400, &db));
    EXPECT_FALSE(IeeeSignalQualityFromCodes(10, 0, &db));
    EXPECT_EQ(db, 99);
    // The low byte comes first and 14 bits count: 0xFFFF is cut to 0x3FFF = 16383, and 0x90 with
    // 0x01 makes 0x0190 = 400.
    EXPECT_EQ(IeeeSignalLevelFromBytes(0xFF, 0xFF), 16383u);
    EXPECT_EQ(IeeeSignalLevelFromBytes(0x90, 0x01), 400u);
}

constexpr uint32_t kSqOpen = KOP_INIT_EEPROM | KOP_INIT_FLASH;
constexpr const char* kNeritLine =
    "function 0:3:0.0 vendor=0x7A4E device=0x3027 subvendor=0x7A4E subdevice=0x0001 revision=1 model=dravo "
    "bar0=mem32:0xF0000000:0x40000 bar1=mem32:0xF1000000:0x4000 caps=pm,msi,msix,pcie";
constexpr uint64_t kMs = 1000000;
constexpr uint32_t kNoMode = 0;  // the link mode is left as the adapter starts

class IeeeSqTest : public VrexFamilyNodeTest {
protected:
    // A failed ASSERT here leaves this helper but not the test, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    void Open(const std::string& keys, uint32_t link_mode) {
        OpenNode(kNeritLine, keys, kSqOpen);
        if (link_mode != kNoMode) {
            ASSERT_EQ(KopSetLinkMode(Node->Handle, link_mode), KOP_SUCCESS);
        }
    }
    // Runs after each table row as well as at the end of the test, so it must cope with a node
    // that is already released or gone. The release comes before the base class takes the node
    // down.
    void TearDown() override {
        if (Node != nullptr && Node->Handle != nullptr) {
            EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
        }
        VrexFamilyNodeTest::TearDown();
    }
    emu::EmuDravoSq& Sq() { return emu::DravoSq(ModelAt<emu::EmuDravoModel>()); }
    uint64_t Now() { return Host->host().NowNanoseconds(); }
};

TEST_F(IeeeSqTest, MeasurementOnQualifyingLinks) {
    struct Case {
        const char* keys;
        uint32_t mode;
        uint32_t status;
        double db;  // NAN: the figure is not stored
    };
    // Rows without sq_ keys expect 0 dB and sq_level=40 alone expects 10 dB, which fits a model
    // that starts with amplitude 10 and level 400.
    const Case cases[] = {
        {"links=0x70000000", 18, KOP_SUCCESS, 0.0},
        {"links=0x70000000 sq_level=40", 16, KOP_SUCCESS, 10.0},
        {"links=0x70001000", kNoMode, KOP_SUCCESS, 0.0},  // another mode, bit 12 of LINKS
        {"links=0x70001000 sq_level=0xFFFF sq_amplitude=64", kNoMode, KOP_SUCCESS, 10 * std::log10(4.0 * 64 * 64 / 16383)},
        {"links=0x70000000 sq_amplitude=0x80", 18, KOP_INVALID_MAC_REGISTER, NAN},
        {"links=0x70000000 sq_level=0xC000", 18, KOP_INVALID_MAC_REGISTER, NAN},  // 14 bits of zero
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        ASSERT_NO_FATAL_FAILURE(Open(c.keys, c.mode));
        double db = 99;
        const uint64_t start = Now();
        EXPECT_EQ(IeeeGetSerialLinkQuality(Node, &db), c.status);
        // The wait of at least 4 s of virtual time applies to every row, including those whose
        // codes are then refused.
        EXPECT_GE(Now() - start, 4000 * kMs);
        if (std::isnan(c.db)) {
            EXPECT_EQ(db, 99);
        } else {
            EXPECT_NEAR(db, c.db, 1e-9);
            // Round figures must come out exactly, not just within the tolerance.
            if (c.db == 0.0 || c.db == 10.0) {
                EXPECT_EQ(db, c.db);
            }
        }
        // The sequence in order, then its two registers put back.
        using Writes = std::vector<std::array<uint8_t, 3>>;
        // Each entry is bank, register, value. The last two entries put registers 0x53 and 0x42 of
        // bank 1 back.
        const Writes expected = {
            {4, 0x80, 0xF0}, {4, 0x82, 0x18}, {1, 0x42, 0x89}, {1, 0x75, 0x10}, {1, 0x53, 0x11},
            {1, 0x74, 0x05}, {1, 0x42, 0xA9}, {1, 0x53, 0x10}, {1, 0x42, 0x00},
        };
        Writes writes;
        for (const emu::EmuDravoSqWrite& w : Sq().Writes) writes.push_back({w.Bank, w.Reg, w.Value});
        ASSERT_GE(writes.size(), expected.size());
        // Only the tail is compared, since opening the adapter and setting the link mode may have
        // written before. The ASSERT_GE above keeps the iterator arithmetic inside the vector.
        EXPECT_EQ(Writes(writes.end() - static_cast<std::ptrdiff_t>(expected.size()), writes.end()), expected);
        EXPECT_EQ(Sq().Measurements, 1u);
        EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
        TearDown();
    }
}

TEST_F(IeeeSqTest, NoSerialLinkOrNoLinkIsRefusedBeforeAnyAnalogWrite) {
    struct Case {
        const char* keys;
        uint32_t mode;
    };
    const Case cases[] = {
        {"links=0x00000000", 18},       // link down
        {"links=0x00001000", kNoMode},  // bit 12 but down
        {"links=0x70000000", kNoMode},  // up, but neither mode 16 nor 18, and bit 12 clear
        {"links=0x70000000", 17},       // KR
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.keys << " mode " << c.mode);
        ASSERT_NO_FATAL_FAILURE(Open(c.keys, c.mode));
        // Counted after the open, so that only writes made by the refused measurement would show
        // as a difference.
        const size_t writes = Sq().Writes.size();
        double db = 99;
        EXPECT_EQ(IeeeGetSerialLinkQuality(Node, &db), KOP_ADAPTER_HAS_NO_LINK);
        EXPECT_EQ(db, 99);
        EXPECT_EQ(Sq().Writes.size(), writes);
        EXPECT_EQ(Sq().Measurements, 0u);
        EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
        TearDown();
    }
}

}  // namespace ieee_sq_test
