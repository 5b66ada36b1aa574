// The Sunta PHY's cable test: the analysis of one capture, the averaging of a channel's eight
// measurements, the fold of the four channels, and whole cable tests through the emulated gigabit
// port's Sunta PHY (model=tamb, a dromi port: PHY type 4).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../adapters/module0/tamb_cable_sunta.h"
#include "../adapters/module0/tamb_i.h"
#include "devices/tamb/tambmodel.h"
#include "support/tambadapter.h"
#include "support/vrexfamilynode.h"

namespace tambsunta_test {

// The first tests feed hand-built captures, records and channels to the driver's separate steps,
// and the later ones let the emulated PHY produce the captures and check the steps as a chain. A
// capture becomes one record, eight records become a channel's verdict and distance, and four
// channels become the report. The thresholds, the setup screen flag and the log switch are globals
// shared by the tests, so the fixtures put the switches back afterwards. Several tests plant an
// odd value such as 77 or 99 in an output first, to tell a written result from one left alone.
constexpr uint16_t kDromiPort = 0x0A0D;  // MAC id 20, a Sunta PHY of type 4

// A capture: `lead` bytes without the marker, the marker, the baseline at `dc`, the samples (all
// `dc` unless set) and `tail` samples past s[250].
struct SuntaCapture {
    // Lays the bytes out from the marker: the marker at 0, 4 filler bytes, 10 baseline bytes at 5
    // to 14, 4 more filler bytes and the samples from 19. With 251 samples that makes 270 bytes
    // from the marker when tail is 0.
    explicit SuntaCapture(int dc = 0, size_t lead = 20, size_t tail = 2) : Lead(lead) {
        Bytes.assign(lead, 0x55);
        Bytes.push_back(VREX_SUNTA_MARKER);
        Bytes.insert(Bytes.end(), 4, 0);
        // All ten baseline bytes are equal, so their sum is 10 times dc and their mean is dc
        // itself.
        Bytes.insert(Bytes.end(), 10, static_cast<uint8_t>(dc));
        Bytes.insert(Bytes.end(), 4, 0);
        Bytes.insert(Bytes.end(), VREX_SUNTA_SAMPLES + tail, static_cast<uint8_t>(dc));
    }
    // Sets one raw sample, before any baseline is taken off, so a caller with a baseline adds it
    // to the value. Negative values are stored as two's complement: -50 becomes 0xCE. An index
    // past the tail throws from at(). Returning the object lets calls be chained.
    SuntaCapture& Sample(size_t index, int value) {
        Bytes.at(Lead + VREX_SUNTA_SAMPLE_OFFSET + index) = static_cast<uint8_t>(static_cast<int8_t>(value));
        return *this;
    }
    size_t Lead;
    std::vector<uint8_t> Bytes;
};

// Runs the analysis on one capture. An empty vector still gives a valid pointer, with a length of
// 0, so the "nothing captured" row tests the length and not a null pointer.
uint32_t Analyze(const std::vector<uint8_t>& bytes, VREX_SUNTA_TDR_ITERATION* record) {
    // An exactly sized copy, so that a read past the capture is caught.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), copy.get());
    return _VrexTambSuntaTdrAnalyze(record, static_cast<uint32_t>(bytes.size()), copy.get());
}

// The table's length cut down to whole metres, in the way the expected distances are cut.
uint32_t Metres(size_t index) { return static_cast<uint32_t>(VREX_SUNTA_TDR_LENGTH_TABLE[index]); }

class TambSuntaAnalysisTest : public ::testing::Test {
protected:
    // The thresholds need no restoring here: once the setup screen flag is 0, the next analysis
    // loads them again.
    void TearDown() override {
        Global_UseKelboThresholdSetupScreen = 0;
        Global_GcdLog = 0;
    }
};

TEST_F(TambSuntaAnalysisTest, VerdictsByTheFirstRuleThatHolds) {
    struct Case {
        const char* Name;
        SuntaCapture Capture;
        uint32_t Status, Index, Distance;
        // The value held against the threshold, after the baseline is taken off. For a near-end
        // fault it is the sum of s[0] to s[4]: 40 + 90 + 50 + 10 + 20 = 210 in the open row and
        // -205 in the short row.
        int32_t Compared;
    };
    // An echo with half of it on both neighbours: the weighted mean is the peak's own length.
    auto echo = [](int dc, size_t at, int value) {
        SuntaCapture c(dc);
        c.Sample(at, dc + value).Sample(at - 1, dc + value / 2).Sample(at + 1, dc + value / 2);
        return c;
    };
    // The rows fix the order of the rules. Near-end faults go before far ones, and shorts before
    // opens even when the open is nearer. Raw samples of 126 and -126 decide by themselves, while
    // the compared value still has the baseline removed: -126 - 30 = -156 and 126 + 60 = 186.
    // Three equal samples at 70 to 72 give the middle one, 71. Two equal ones keep index 70 and
    // take the mean of both lengths. A good cable reports distance 0 but still names its highest
    // sample, as the weak echo at 100 shows.
    const Case cases[] = {
        {"flat line (a plateau from s[5])", SuntaCapture(3), VREX_SUNTA_NO_PROBLEM, 6, 0, 0},
        {"open at 100", echo(0, 100, 80), VREX_SUNTA_OPEN, 100, Metres(100), 80},
        {"weak echo at 100 stays good", echo(0, 100, 60), VREX_SUNTA_NO_PROBLEM, 100, 0, 60},
        {"short at 150", echo(2, 150, -50), VREX_SUNTA_SHORT, 150, Metres(150), -50},
        {"-126 is a short whatever the table says", SuntaCapture(30).Sample(20, -126), VREX_SUNTA_SHORT, 20,
         Metres(20), -156},
        {"126 is an open", SuntaCapture(-60).Sample(40, 126), VREX_SUNTA_OPEN, 40, Metres(40), 186},
        {"a short wins over an open", echo(0, 60, 100).Sample(200, -40), VREX_SUNTA_SHORT, 200, Metres(200), -40},
        {"near-end open", SuntaCapture(0).Sample(0, 40).Sample(1, 90).Sample(2, 50).Sample(3, 10).Sample(4, 20),
         VREX_SUNTA_OPEN, 1, Metres(1), 210},
        {"near-end short beats a far open", SuntaCapture(0).Sample(0, -50).Sample(1, -60).Sample(2, -45).Sample(3, -30)
                                                .Sample(4, -20).Sample(120, 126),
         VREX_SUNTA_SHORT, 4, Metres(4), -205},
        {"plateau moves the index right", SuntaCapture(0).Sample(70, 90).Sample(71, 90).Sample(72, 90),
         VREX_SUNTA_OPEN, 71, Metres(71), 90},
        {"two equal samples meet halfway", SuntaCapture(0).Sample(70, 90).Sample(71, 90), VREX_SUNTA_OPEN, 70,
         static_cast<uint32_t>(0.5 * VREX_SUNTA_TDR_LENGTH_TABLE[70] + 0.5 * VREX_SUNTA_TDR_LENGTH_TABLE[71]), 90},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        VREX_SUNTA_TDR_ITERATION record{};
        ASSERT_EQ(Analyze(c.Capture.Bytes, &record), KOP_SUCCESS);
        EXPECT_EQ(record.Status, c.Status);
        EXPECT_EQ(record.SampleIndex, c.Index);
        EXPECT_EQ(record.Distance, c.Distance);
        EXPECT_EQ(record.ComparedValue, c.Compared);
    }
}

TEST_F(TambSuntaAnalysisTest, ThresholdsAndDcOffset) {
    // DC 10: the samples are compared after it; the open level is 75% of the open table.
    SuntaCapture capture(10);
    // The sample is placed exactly on the level, so the test also shows that reaching the
    // threshold is enough and passing it is not needed.
    const int32_t level = static_cast<int32_t>(0.75 * VREX_SUNTA_TDR_OPEN_TABLE[100]);
    capture.Sample(100, 10 + level);
    VREX_SUNTA_TDR_ITERATION record{};
    ASSERT_EQ(Analyze(capture.Bytes, &record), KOP_SUCCESS);
    EXPECT_EQ(record.Status, VREX_SUNTA_OPEN);
    EXPECT_EQ(record.ThresholdToPass, level);
    EXPECT_EQ(record.MaxSampleValue, level);
    // The other samples equal the baseline, so they come out as 0 and the minimum is 0, not 10.
    EXPECT_EQ(record.MinSampleValue, 0);
    // The thresholds are reloaded before every analysis...
    Global_KelboTdrThresholds[5] = 100;
    ASSERT_EQ(Analyze(capture.Bytes, &record), KOP_SUCCESS);
    EXPECT_EQ(record.Status, VREX_SUNTA_OPEN);
    // The planted 100 is gone: the analysis wrote 75 back before it used the entry.
    EXPECT_EQ(Global_KelboTdrThresholds[5], 75u);
    // ...unless the setup screen keeps them.
    Global_UseKelboThresholdSetupScreen = 1;
    Global_KelboTdrThresholds[5] = 100;
    ASSERT_EQ(Analyze(capture.Bytes, &record), KOP_SUCCESS);
    // The same sample, at 75% of the table value, is now held against 100% of it and no longer
    // counts as an open.
    EXPECT_EQ(record.Status, VREX_SUNTA_NO_PROBLEM);
}

TEST_F(TambSuntaAnalysisTest, CapturesThatCannotBeAnalysedLeaveTheRecord) {
    SuntaCapture no_marker;
    // Overwrites the marker and nothing else, so the length and the baseline cannot be the reason
    // for the failure.
    no_marker.Bytes[no_marker.Lead] = 0;
    SuntaCapture short_capture(0, 20, 0);
    // 20 bytes of lead and 269 from the marker on, one short of the 270 needed.
    short_capture.Bytes.resize(20 + VREX_SUNTA_CAPTURE_NEEDED - 1);
    SuntaCapture dc_high(0), dc_low(0);
    // Ten bytes of 101 add up to 1010 and ten of -101 to -1010. The first byte of dc_high is
    // lowered afterwards, so the two captures stand on either side of the limit.
    for (size_t i = 0; i < 10; ++i) {
        dc_high.Bytes[dc_high.Lead + VREX_SUNTA_BASELINE_OFFSET + i] = 101;
        dc_low.Bytes[dc_low.Lead + VREX_SUNTA_BASELINE_OFFSET + i] = static_cast<uint8_t>(-101);
    }
    dc_high.Bytes[dc_high.Lead + VREX_SUNTA_BASELINE_OFFSET] = 100;  // 1,009: the last sum allowed
    const struct {
        const char* Name;
        std::vector<uint8_t> Bytes;
        uint32_t Status;
    } cases[] = {
        {"no marker", no_marker.Bytes, VREX_CABLE_DIAGNOSTIC_FALURE},
        {"269 bytes from the marker", short_capture.Bytes, VREX_CABLE_DIAGNOSTIC_FALURE},
        {"baseline sum -1010", dc_low.Bytes, VREX_CABLE_DIAGNOSTIC_FALURE},
        {"baseline sum 1009", dc_high.Bytes, KOP_SUCCESS},
        {"nothing captured", {}, VREX_CABLE_DIAGNOSTIC_FALURE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        VREX_SUNTA_TDR_ITERATION record{};
        // A status planted to show that a failed analysis writes nothing. A successful one
        // replaces it, so it is checked for failures alone.
        record.Status = 77;
        EXPECT_EQ(Analyze(c.Bytes, &record), c.Status);
        if (c.Status != KOP_SUCCESS) {
            EXPECT_EQ(record.Status, 77u);
        }
    }
}

TEST_F(TambSuntaAnalysisTest, DistanceRulesStayInsideTheCapture) {
    // Exactly 270 bytes from the marker: s[251] is not there, so the plateau at 249/250 cannot be
    // a three-sample one and the two equal samples meet halfway.
    SuntaCapture capture(0, 0, 0);
    capture.Sample(249, 100).Sample(250, 100);
    // Guards the premise: if the layout constants changed, this capture would no longer end
    // exactly at s[250] and the case would test something else.
    ASSERT_EQ(capture.Bytes.size(), VREX_SUNTA_CAPTURE_NEEDED);
    VREX_SUNTA_TDR_ITERATION record{};
    ASSERT_EQ(Analyze(capture.Bytes, &record), KOP_SUCCESS);
    EXPECT_EQ(record.Status, VREX_SUNTA_OPEN);
    // With two equal samples the index stays on the first of them, and only the distance moves, to
    // the mean of the lengths at 249 and 250.
    EXPECT_EQ(record.SampleIndex, 249u);
    EXPECT_EQ(record.Distance, static_cast<uint32_t>(0.5 * VREX_SUNTA_TDR_LENGTH_TABLE[249] +
                                                      0.5 * VREX_SUNTA_TDR_LENGTH_TABLE[250]));
    // With s[251] captured and equal, the index moves to 250.
    SuntaCapture longer(0, 0, 1);
    longer.Sample(249, 100).Sample(250, 100).Sample(251, 100);
    ASSERT_EQ(Analyze(longer.Bytes, &record), KOP_SUCCESS);
    // Samples 249 to 251 are equal now, so the middle one is taken and the distance is its own
    // table length.
    EXPECT_EQ(record.SampleIndex, 250u);
    EXPECT_EQ(record.Distance, Metres(250));
}

TEST_F(TambSuntaAnalysisTest, NeighboursThatCancelGiveThePeaksOwnLength) {
    // The weights of s[4], s[5], s[6] sum to 0: no mean, the peak's length.
    Global_UseKelboThresholdSetupScreen = 1;
    // Entry 5 is the open percentage. At 0 the open level is 0 as well, so a peak of 0 can count
    // as an open.
    const uint32_t thresholds[6] = {200, 400, 60, 100, 75, 0};
    std::copy(std::begin(thresholds), std::end(thresholds), Global_KelboTdrThresholds);
    SuntaCapture capture(0);
    // Everything from s[5] on is set to -1 first. The next line raises s[5] to 0, which makes it
    // the highest sample there. s[4] is higher but lies before the part searched for a far echo.
    for (size_t k = 5; k < VREX_SUNTA_SAMPLES; ++k) capture.Sample(k, -1);
    capture.Sample(4, 1).Sample(5, 0).Sample(6, -1);
    VREX_SUNTA_TDR_ITERATION record{};
    ASSERT_EQ(Analyze(capture.Bytes, &record), KOP_SUCCESS);
    EXPECT_EQ(record.Status, VREX_SUNTA_OPEN);
    EXPECT_EQ(record.SampleIndex, 5u);
    // The weights are 1 + 0 - 1 = 0, so a weighted mean would divide by zero. The length of s[5]
    // is taken directly instead.
    EXPECT_EQ(record.Distance, Metres(5));
}

TEST(TambSuntaAverageTest, MajorityWithinFourteenMetresOfTheAverage) {
    // Expands short group descriptions into single records. Each pair holds a count and a status
    // packed by n, then a distance: {n(5, status), 50} becomes five records at 50 m.
    auto runs = [](std::initializer_list<std::pair<uint32_t, uint32_t>> groups) {
        std::vector<VREX_SUNTA_TDR_ITERATION> r;
        for (auto [count_status, distance] : groups)
            for (uint32_t i = 0; i < (count_status >> 8); ++i) r.push_back({distance, count_status & 0xFF});
        return r;
    };
    // Puts the count above bit 8 and the status in the low 8 bits, so a status has to stay below
    // 256.
    auto n = [](uint32_t count, uint32_t status) { return count << 8 | status; };
    // Worked through: five at 50 and three at 0 average 31, which leaves 50 at 19 m and 0 at 31 m
    // away, all beyond 14. Six records at 30 and two at 0 average about 22; the six are within 14
    // m, the two are not, and the result is 30 and not 22. One short among six near records is
    // outvoted, but two among eight are not. A channel without a majority reports distance 0.
    const struct {
        const char* Name;
        std::vector<VREX_SUNTA_TDR_ITERATION> Records;
        VREX_SUNTA_TDR_CHANNEL Expected;
    } cases[] = {
        {"five shorts at 50 and three goods: nothing near the average 31",
         runs({{n(5, VREX_SUNTA_SHORT), 50}, {n(3, VREX_SUNTA_NO_PROBLEM), 0}}), {0, VREX_SUNTA_FAILED}},
        {"six shorts at 50 and two at 52", runs({{n(6, VREX_SUNTA_SHORT), 50}, {n(2, VREX_SUNTA_SHORT), 52}}),
         {50, VREX_SUNTA_SHORT}},
        {"eight goods", runs({{n(8, VREX_SUNTA_NO_PROBLEM), 0}}), {0, VREX_SUNTA_NO_PROBLEM}},
        {"five opens and a short at 30, two goods far off",
         runs({{n(5, VREX_SUNTA_OPEN), 30}, {n(1, VREX_SUNTA_SHORT), 30}, {n(2, VREX_SUNTA_NO_PROBLEM), 0}}),
         {30, VREX_SUNTA_OPEN}},
        {"two shorts spoil six opens", runs({{n(4, VREX_SUNTA_OPEN), 20}, {n(2, VREX_SUNTA_SHORT), 20},
                                             {n(2, VREX_SUNTA_OPEN), 21}}),
         {0, VREX_SUNTA_FAILED}},
        {"three and three and two", runs({{n(3, VREX_SUNTA_OPEN), 20}, {n(3, VREX_SUNTA_SHORT), 20},
                                          {n(2, VREX_SUNTA_NO_PROBLEM), 20}}),
         {0, VREX_SUNTA_FAILED}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The averaging is handed a bare pointer without a count, so a row with fewer than eight
        // records would make it read past the end.
        ASSERT_EQ(c.Records.size(), VREX_SUNTA_MEASUREMENTS);
        // Planted values, so that an expected distance or verdict of 0 has to be written and
        // cannot be a leftover.
        VREX_SUNTA_TDR_CHANNEL channel{99, 99};
        _VrexTambSuntaTdrGetAverageResults(c.Records.data(), &channel);
        EXPECT_EQ(channel.Verdict, c.Expected.Verdict);
        EXPECT_EQ(channel.Distance, c.Expected.Distance);
    }
}

TEST(TambSuntaFoldTest, TheWorstChannelAndTheNearestFaultDecide) {
    constexpr VREX_SUNTA_TDR_CHANNEL good{0, VREX_SUNTA_NO_PROBLEM}, failed{0, VREX_SUNTA_FAILED};
    const struct {
        const char* Name;
        VREX_SUNTA_TDR_CHANNEL Channels[4];
        // In the report 0 is good, 1 a short, 2 an open and 3 a failed channel. Shortest is 0 when
        // no fault has a distance, so it means something only together with Overall.
        uint32_t Overall, Shortest, Faulty;
        uint32_t PairStatus[4];
    } cases[] = {
        {"all good", {good, good, good, good}, 0, 0, 0, {0, 0, 0, 0}},
        {"open at 10 on A, short at 5 on C", {{10, VREX_SUNTA_OPEN}, good, {5, VREX_SUNTA_SHORT}, good}, 1, 5, 2,
         {2, 0, 1, 0}},
        {"open at 20 on B stays ahead of a short at 20 on D",
         {good, {20, VREX_SUNTA_OPEN}, good, {20, VREX_SUNTA_SHORT}}, 2, 20, 2, {0, 2, 0, 1}},
        {"one channel failed", {good, good, failed, good}, 3, 0, 1, {0, 0, 3, 0}},
        {"a short outranks a failed channel", {failed, {40, VREX_SUNTA_SHORT}, good, good}, 1, 40, 2, {3, 1, 0, 0}},
    };
    // The nearest located fault decides: the short at 5 m goes before the open at 10 m. At equal
    // distance the earlier channel keeps its place, so the open on B stays ahead of the short on
    // D. A failed channel decides only where no open or short was found, yet it is always counted
    // among the faulty pairs.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        VREX_SUNTA_CABLE_QUALITY quality{};
        // The return value is dropped on purpose: this test looks at the report alone, and the
        // whole cable tests check the result.
        static_cast<void>(_VrexTambSuntaFoldChannels(c.Channels, &quality));
        EXPECT_EQ(quality.OverallStatus, c.Overall);
        EXPECT_EQ(quality.ShortestDistance, c.Shortest);
        EXPECT_EQ(quality.FaultyPairs, c.Faulty);
        for (size_t p = 0; p < 4; ++p) {
            EXPECT_EQ(quality.Pairs[p].Status, c.PairStatus[p]) << "pair " << p;
            EXPECT_EQ(quality.Pairs[p].Distance, c.Channels[p].Distance) << "pair " << p;
        }
    }
}

// Whole cable tests on the emulated port.
class TambSuntaCableTest : public VrexFamilyNodeTest {
protected:
    // Opens the port and confirms the PHY type, so a wrong device or key text fails here and not
    // as a puzzling verdict later. It uses fatal assertions, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    void Open(const std::string& keys, const std::string& function = TambFunctionOf(kDromiPort),
              uint32_t phy_type = 4) {
        ASSERT_NO_FATAL_FAILURE(OpenNode(function, keys, VREX_INIT_TXRX | KOP_INIT_EEPROM));
        ASSERT_EQ(_KopTambGetFamilyState(Node->Handle)->hw.phy.type, phy_type);
    }
    // Some tests call this themselves to close one port before opening another, and the framework
    // calls it again at the end. It therefore has to cope with a port that is already closed.
    void TearDown() override {
        Global_GcdLog = 0;
        VrexFamilyNodeTest::TearDown();
    }
    // The cast is to a reference, so a port modelled with another PHY throws here instead of
    // giving a bad pointer.
    emu::EmuTambSuntaPhy& Phy() {
        return dynamic_cast<emu::EmuTambSuntaPhy&>(*ModelAt<emu::EmuTambModel>().Phy->Phy);
    }
    uint16_t PhyRegister(uint32_t reg) {
        uint16_t value = 0;
        EXPECT_EQ(KopReadPhyRegister16(Node->Handle, reg, &value), KOP_SUCCESS);
        return value;
    }
    std::filesystem::path DumpFile() { return Host->host().HostPath("GcdRxPac.hex"); }
};

TEST_F(TambSuntaCableTest, CablesOfTheModelComeOutAsLaid) {
    const struct {
        const char* Name;
        const char* Keys;
        // Result is the function's own return value and CableStatus its first output. CableStatus
        // is 9 for a good cable and 0 for each faulty one, even where a channel failed and Result
        // is an error.
        uint32_t Result, CableStatus, Overall, Shortest, Faulty;
        uint32_t PairStatus[4], PairMetres[4];
    } cases[] = {
        {"good cable", "", KOP_SUCCESS, 9, 0, 0, 0, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {"open at 20 m on B", "tdr_b=open tdr_b_m=20", KOP_SUCCESS, 0, 2, 20, 1, {0, 2, 0, 0}, {0, 20, 0, 0}},
        {"short at 75 m on C, open at 140 m on A", "tdr_c=short tdr_c_m=75 tdr_a=open tdr_a_m=140", KOP_SUCCESS, 0,
         1, 75, 2, {2, 0, 1, 0}, {140, 0, 75, 0}},
        {"open at 20 m on B beats a short at 20 m on D", "tdr_b=open tdr_b_m=20 tdr_d=short tdr_d_m=20 tdr_noise=0",
         KOP_SUCCESS, 0, 2, 20, 2, {0, 2, 0, 1}, {0, 20, 0, 20}},
        {"near-end fault on A", "tdr_a=near", KOP_SUCCESS, 0, 2, 0, 1, {2, 0, 0, 0}, {0, 0, 0, 0}},
        {"nothing comes back from D", "tdr_d=lost", VREX_CABLE_DIAGNOSTIC_FALURE, 0, 3, 0, 1, {0, 0, 0, 3},
         {0, 0, 0, 0}},
    };
    // The near-end row expects an open with a distance of 0, so a 0 does not mean that no fault
    // was found. The lost row expects the report to be filled in although the call fails.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(Open(c.Keys));
        uint32_t cable_status = 77;
        VREX_SUNTA_CABLE_QUALITY quality{};
        EXPECT_EQ(_VrexTambSuntaGetCableQuality(Node, &cable_status, &quality), c.Result);
        EXPECT_EQ(cable_status, c.CableStatus);
        EXPECT_EQ(quality.OverallStatus, c.Overall);
        EXPECT_EQ(quality.ShortestDistance, c.Shortest);
        EXPECT_EQ(quality.FaultyPairs, c.Faulty);
        for (size_t p = 0; p < 4; ++p) {
            EXPECT_EQ(quality.Pairs[p].Status, c.PairStatus[p]) << "pair " << p;
            EXPECT_EQ(quality.Pairs[p].Distance, c.PairMetres[p]) << "pair " << p;
        }
        TearDown();
    }
}

TEST_F(TambSuntaCableTest, TheGigabitTableRunsItForSuntaCopperPorts) {
    ASSERT_NO_FATAL_FAILURE(Open("tdr_a=open tdr_a_m=12"));
    // The node's table entry is checked first, so that the public call below is known to reach the
    // Sunta test.
    EXPECT_EQ(Node->Functions.VrexFuncGetCableQuality, &_VrexTambSuntaGetCableQuality);
    uint32_t cable_status = 77;
    VREX_SUNTA_CABLE_QUALITY quality{};
    EXPECT_EQ(VrexGetCableQuality(Node, &cable_status, &quality), KOP_SUCCESS);
    EXPECT_EQ(cable_status, 0u);
    EXPECT_EQ(quality.OverallStatus, 2u);
    EXPECT_EQ(quality.ShortestDistance, 12u);
}

// Passes its own function text and a PHY type of 6, because Open's defaults describe the type 4
// port. The short is laid on pair C, which is index 2 in the report.
TEST_F(TambSuntaCableTest, ChipsetPortWithTheSecondSuntaPhy) {
    // A chipset-LAN port (MAC type 19) whose PHY is the type-6 Sunta.
    ASSERT_NO_FATAL_FAILURE(Open("phy=rux phy_id=0x02A80390 tdr_c=short tdr_c_m=30",
                                 "function 0:3:0.0 vendor=0x7A4E device=0x0A13 subvendor=0x7A4E subdevice=0x0001 "
                                 "revision=1 model=tamb bar0=mem32:0xF0000000:0x20000 bar1=mem32:0xF0100000:0x10000 "
                                 "bar2=io:0xE000:0x20 caps=msi,pm@0xC8 driver=tambg unit=0",
                                 6));
    uint32_t cable_status = 77;
    VREX_SUNTA_CABLE_QUALITY quality{};
    EXPECT_EQ(_VrexTambSuntaGetCableQuality(Node, &cable_status, &quality), KOP_SUCCESS);
    EXPECT_EQ(cable_status, 0u);
    EXPECT_EQ(quality.OverallStatus, 1u);
    EXPECT_EQ(quality.ShortestDistance, 30u);
    EXPECT_EQ(quality.Pairs[2].Status, 1u);
    EXPECT_EQ(quality.FaultyPairs, 1u);
}

TEST_F(TambSuntaCableTest, OnlyAChannelShortOfMeasurementsIsRunAgain) {
    // Pair A: five shorts at 50 m and three good measurements (the first pulse is thrown away): no
    // majority, and the channel fails without a second run. Pair C: fifty lost pulses leave its
    // first run short of measurements; the second run sees a good pair.
    ASSERT_NO_FATAL_FAILURE(Open("tdr_a=short:5@1 tdr_a_m=50 tdr_c=lost:50@1"));
    uint32_t cable_status = 77;
    VREX_SUNTA_CABLE_QUALITY quality{};
    // Pair A alone makes the call fail. Its five shorts at 50 m and three good measurements
    // average 31 m, and none of them lies within 14 m of that.
    EXPECT_EQ(_VrexTambSuntaGetCableQuality(Node, &cable_status, &quality), VREX_CABLE_DIAGNOSTIC_FALURE);
    EXPECT_EQ(cable_status, 0u);
    EXPECT_EQ(quality.OverallStatus, 3u);
    EXPECT_EQ(quality.Pairs[0].Status, 3u);
    EXPECT_EQ(quality.Pairs[2].Status, 0u);
    EXPECT_EQ(quality.FaultyPairs, 1u);
    // A full run takes one discarded pulse and eight measured ones, 9 in all. C's first run takes
    // the discarded pulse and fifty cycles without a measurement, 51, and its second run adds 9,
    // which makes 60. A count of 9 for A shows that it was not run again.
    const uint32_t pulses[4] = {9, 9, 51 + 9, 9};
    for (size_t p = 0; p < 4; ++p) EXPECT_EQ(Phy().Pulses[p], pulses[p]) << "pair " << p;
    // Row 0 of the result arrays holds A's eight measurements, row 2 C's second run.
    for (size_t i = 0; i < 8; ++i) {
        // The arrays hold eight entries for each channel, so channel 2 starts at 16. A's first
        // five entries are the shorts, which also shows that the discarded pulse is not stored.
        EXPECT_EQ(Global_ChannelStatus[i], static_cast<int32_t>(i < 5 ? VREX_SUNTA_SHORT : VREX_SUNTA_NO_PROBLEM));
        EXPECT_EQ(Global_ChannelDistance[i], i < 5 ? 50 : 0);
        EXPECT_EQ(Global_ChannelStatus[16 + i], static_cast<int32_t>(VREX_SUNTA_NO_PROBLEM));
    }
}

TEST_F(TambSuntaCableTest, FiftyCyclesWithoutEightMeasurementsFailTheChannel) {
    ASSERT_NO_FATAL_FAILURE(Open("tdr_b=lost:43@1"));
    VREX_SUNTA_TDR_CHANNEL channels[4] = {};
    // Planted values for the channel under test. After the failed run they must still be there.
    channels[1] = {5, 5};
    EXPECT_EQ(_VrexTambSuntaTdr(Node, channels, 1), VREX_CABLE_DIAGNOSTIC_FALURE);
    EXPECT_EQ(Phy().Pulses[1], 51u);  // the thrown-away pulse and fifty cycles; seven analysed
    EXPECT_EQ(channels[1].Verdict, 5u);  // a failed run leaves the record alone
    // One fewer lost pulse: the fiftieth cycle gives the eighth measurement.
    ASSERT_NO_FATAL_FAILURE(TearDown());
    ASSERT_NO_FATAL_FAILURE(Open("tdr_b=lost:42@1"));
    // 42 of the fifty cycles are lost and 50 - 42 = 8 measurements remain, just enough. With 43
    // lost there were 7.
    EXPECT_EQ(_VrexTambSuntaTdr(Node, channels, 1), KOP_SUCCESS);
    EXPECT_EQ(channels[1].Verdict, VREX_SUNTA_NO_PROBLEM);
    // The channels are numbered 0 to 3, so 4 is refused with a status of 1.
    EXPECT_EQ(_VrexTambSuntaTdr(Node, channels, 4), 1u);
}

TEST_F(TambSuntaCableTest, TheTestLeavesThePhyAndReceiverAsFound) {
    ASSERT_NO_FATAL_FAILURE(Open("tdr_c=open tdr_c_m=30"));
    // The cable test's own registers, the receiver and the link settings.
    const uint32_t registers[] = {0xB5, 0xB9, 0xF5, 0x1F32, 0x1F34, 0x1FB6, 0x4010, 0x4012, 0x1F97};
    std::vector<uint16_t> before;
    for (uint32_t reg : registers) before.push_back(PhyRegister(reg));
    KOP_LINK_SETTINGS link{}, after_link{};
    // Size is filled in for both structures alike, as the memcmp at the end covers them whole.
    link.Size = after_link.Size = sizeof(link);
    ASSERT_EQ(KopGetLinkSettings(Node->Handle, &link), KOP_SUCCESS);
    uint32_t rctl = 0, after_rctl = 0;
    ASSERT_EQ(KopReadMacRegister32(Node->Handle, 0x100, &rctl), KOP_SUCCESS);
    uint32_t cable_status = 0;
    VREX_SUNTA_CABLE_QUALITY quality{};
    EXPECT_EQ(_VrexTambSuntaGetCableQuality(Node, &cable_status, &quality), KOP_SUCCESS);
    // Shows that the test really measured the open on C. Without this, a call that did nothing
    // would also leave every register as found.
    EXPECT_EQ(quality.OverallStatus, 2u);
    for (size_t i = 0; i < std::size(registers); ++i) EXPECT_EQ(PhyRegister(registers[i]), before[i]) << registers[i];
    ASSERT_EQ(KopReadMacRegister32(Node->Handle, 0x100, &after_rctl), KOP_SUCCESS);
    EXPECT_EQ(after_rctl, rctl);
    ASSERT_EQ(KopGetLinkSettings(Node->Handle, &after_link), KOP_SUCCESS);
    EXPECT_EQ(std::memcmp(&after_link, &link, sizeof(link)), 0);
}

TEST_F(TambSuntaCableTest, CapturesAreDumpedOnlyIntoARegularFileOfOurOwn) {
    ASSERT_NO_FATAL_FAILURE(Open(""));
    Global_GcdLog = 1;
    VREX_SUNTA_TDR_CHANNEL channels[4] = {};
    ASSERT_EQ(_VrexTambSuntaTdr(Node, channels, 0), KOP_SUCCESS);
    // Eight frames, each followed by fifteen stars.
    std::ifstream dump(DumpFile(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(dump)), std::istreambuf_iterator<char>());
    size_t separators = 0;
    // The search goes on 15 characters past each match, so one separator is not counted again from
    // its second star.
    for (size_t at = text.find(std::string(15, '*')); at != std::string::npos; at = text.find(std::string(15, '*'), at + 15))
        ++separators;
    // One separator for each of the eight measurements. The discarded first pulse is not dumped.
    EXPECT_EQ(separators, 8u);
    // The dump starts with six 0xFF bytes, the broadcast destination of an Ethernet frame, so it
    // begins at the frame itself and not at the marker.
    EXPECT_EQ(text.compare(0, 6, std::string(6, '\xFF')), 0);

    // A planted link is not followed: the run fails and the link's target stays as it was.
    std::filesystem::remove(DumpFile());
    const std::filesystem::path target = DumpFile().parent_path() / "target";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // link is created and the driver runs.
    std::ofstream(target) << "kept";
    std::filesystem::create_symlink(target, DumpFile());
    // The channel was measured without trouble just before, so the failure comes from the dump
    // file being a link.
    EXPECT_EQ(_VrexTambSuntaTdr(Node, channels, 0), VREX_CABLE_DIAGNOSTIC_FALURE);
    std::ifstream kept(target);
    std::string content;
    kept >> content;
    // Reading stops at white space, which is enough for this one word. A truncated or overwritten
    // target would not give it back.
    EXPECT_EQ(content, "kept");
}

}  // namespace tambsunta_test
