// The Sunta cable test: analysis of one capture, the average of a channel's eight measurements and
// the fold of the four channels into the cable quality record.
#include "tamb_cable_sunta.h"

#include <cmath>
#include <cstdlib>

#include "kop.h"

// Judges reflection captures of a cable and condenses them in three stages. The analysis turns one
// raw capture into a record with status and distance, the averaging turns a channel's records into
// one verdict, and the fold turns four channel verdicts into the cable quality record. The stages
// do not call one another: the caller runs them in that order and owns the arrays between them.
// They share no state except the threshold table below, which the analysis reads and, unless the
// setup flag is set, first restores to its defaults.
uint32_t Global_KelboTdrThresholds[6] = {200, 400, 60, 100, 75, 75};
// While this is 0, each analysis overwrites the threshold table with the defaults. Set it nonzero
// before changing thresholds, or the change is lost at the next capture.
uint8_t Global_UseKelboThresholdSetupScreen = 0;
uint8_t Global_GcdLog = 0;
int32_t Global_ChannelStatus[32] = {};
int32_t Global_ChannelDistance[32] = {};
int32_t Global_ChannelSampleIndex[32] = {};
int32_t Global_ChannelMaxSampleValue[32] = {};
int32_t Global_ChannelMinSampleValue[32] = {};
int32_t Global_ChannelThresholdToPass[32] = {};

namespace {

// Copied over the global table, so a new default belongs here as well as in the global's
// initialiser.
constexpr uint32_t kSuntaDefaultThresholds[6] = {200, 400, 60, 100, 75, 75};
// Positions in the threshold table. The near limit is an absolute sum, while the short and open
// levels are percentages of the expected reflection.
constexpr uint32_t kSuntaNearLimit = 0, kSuntaShortLevel = 4, kSuntaOpenLevel = 5;
constexpr int32_t kSuntaDcLimit = 1009;     // |sum of the baseline samples| allowed
constexpr int32_t kSuntaHardShort = -125;   // below: a short whatever the table says
constexpr int32_t kSuntaHardOpen = 125;     // above: an open
constexpr uint32_t kSuntaPeakFirst = 5;     // the peak search starts past the pulse
constexpr uint32_t kSuntaNearSamples = 5;   // the pulse's own samples
constexpr int64_t kSuntaAverageWindow = 14; // metres a measurement may lie from the average

// The reflection samples of one capture. Sample 251 is read by the distance rules of index 249; it
// exists only when the capture runs that far.
class SuntaSamples {
public:
    SuntaSamples(const uint8_t* first, uint32_t available) : First_(first), Available_(available) {}
    // Samples are signed bytes: 0xF6 reads as -10. The index is not checked here, so callers stay
    // within the capture or ask Has first.
    int32_t operator[](uint32_t i) const { return static_cast<int8_t>(First_[i]); }
    bool Has(uint32_t i) const { return i < Available_; }

private:
    const uint8_t* First_;
    uint32_t Available_;
};

// Metres at sample index `x`: `same_way` tells whether a neighbour points the way of the peak. A
// three-sample plateau moves `x` one to the right.
double SuntaDistanceOf(const SuntaSamples& s, uint32_t& x, bool (*same_way)(int32_t)) {
    // `x` is passed by reference because a plateau can move it. The caller must use the moved
    // index for the sample value and the table lookups that follow.
    const auto& length = VREX_SUNTA_TDR_LENGTH_TABLE;
    // The rules below need a neighbour on both sides, so the two ends of the table answer with
    // their own length.
    if (x == 0 || x >= VREX_SUNTA_SAMPLES - 1) return length[x < VREX_SUNTA_SAMPLES ? x : VREX_SUNTA_SAMPLES - 1];
    const bool next_same = s[x] == s[x + 1];
    if (next_same && s.Has(x + 2) && s[x + 1] == s[x + 2]) return length[++x];
    // A plateau of two samples has its middle between them, so the two lengths are averaged and
    // the index stays put.
    if (next_same) return 0.5 * length[x] + 0.5 * length[x + 1];
    const int32_t before = s[x - 1], after = s[x + 1];
    // Only a nearly symmetric peak is refined, by weighting three lengths with their samples.
    // Samples 20, 30 and 21 at 10, 11 and 12 metres give (200 + 330 + 252) / 71, about 11.01
    // metres.
    if ((same_way(before) || same_way(after)) && std::abs(before - after) <= 2) {
        const float w0 = static_cast<float>(before) * static_cast<float>(length[x - 1]);
        const float w1 = static_cast<float>(s[x]) * static_cast<float>(length[x]);
        const float w2 = static_cast<float>(after) * static_cast<float>(length[x + 1]);
        const int32_t weight = before + s[x] + after;
        // Mixed signs can cancel the weights: such a mean says nothing, the peak's own index does.
        if (weight != 0) {
            const double mean = static_cast<double>(w0 + w1 + w2) / weight;
            // Keeps the result finite and within the table, which the caller relies on when it
            // converts the distance to an unsigned integer.
            if (std::isfinite(mean) && mean >= 0.0 && mean <= length[VREX_SUNTA_SAMPLES - 1]) return mean;
        }
    }
    return length[x];
}

bool SuntaPositive(int32_t v) { return v > 0; }
bool SuntaNegative(int32_t v) { return v < 0; }

// Rounds toward zero: 75 percent of an expected -45 is -33.75 and becomes -33.
int32_t SuntaLevel(uint32_t percent, double expected) {
    return static_cast<int32_t>(std::trunc(static_cast<double>(percent) / 100.0 * expected));
}

}  // namespace

// The verdicts are tried in a fixed order: short, then a disturbance close to the pulse, then
// open, then no problem. The first match wins. A failure return happens before anything is
// written, so the record then keeps its previous content.
uint32_t _VrexTambSuntaTdrAnalyze(VREX_SUNTA_TDR_ITERATION* record, uint32_t length, const uint8_t* buffer) {
    if (Global_UseKelboThresholdSetupScreen == 0) {
        for (size_t i = 0; i < 6; ++i) Global_KelboTdrThresholds[i] = kSuntaDefaultThresholds[i];
    }
    if (record == nullptr || buffer == nullptr) return VREX_CABLE_DIAGNOSTIC_FALURE;
    uint32_t marker = 0;
    while (marker < length && buffer[marker] != VREX_SUNTA_MARKER) ++marker;
    // Counts the bytes from the marker on, not from the start of the buffer, because every later
    // offset is relative to the marker. The first test also keeps the subtraction from wrapping.
    if (marker == length || length - marker < VREX_SUNTA_CAPTURE_NEEDED) return VREX_CABLE_DIAGNOSTIC_FALURE;
    const uint8_t* capture = buffer + marker;

    int32_t dc_sum = 0;
    for (uint32_t i = 0; i < 10; ++i) dc_sum += static_cast<int8_t>(capture[VREX_SUNTA_BASELINE_OFFSET + i]);
    if (dc_sum < -kSuntaDcLimit || dc_sum > kSuntaDcLimit) return VREX_CABLE_DIAGNOSTIC_FALURE;
    // The baseline level that is taken off the samples. Integer division drops the fraction, so a
    // sum of -47 gives -4.
    const int32_t dc = dc_sum / 10;

    const SuntaSamples s(capture + VREX_SUNTA_SAMPLE_OFFSET, length - marker - VREX_SUNTA_SAMPLE_OFFSET);
    uint32_t max_index = kSuntaPeakFirst, min_index = 0;
    for (uint32_t k = kSuntaPeakFirst; k < VREX_SUNTA_SAMPLES; ++k) {
        // Strict comparisons keep the first of several equal samples. The plateau rules in
        // SuntaDistanceOf depend on this, as they look only to the right for equal neighbours.
        if (s[k] > s[max_index]) max_index = k;
        if (s[k] < s[min_index]) min_index = k;
    }
    // Both calls may move their index, so they come before the sample values and levels are taken
    // from it.
    const double open_distance = SuntaDistanceOf(s, max_index, SuntaPositive);
    const double short_distance = SuntaDistanceOf(s, min_index, SuntaNegative);
    record->MaxSampleValue = s[max_index] - dc;
    record->MinSampleValue = s[min_index] - dc;

    const int32_t short_level = SuntaLevel(Global_KelboTdrThresholds[kSuntaShortLevel],
                                           VREX_SUNTA_TDR_SHORT_TABLE[min_index]);
    const int32_t open_level = SuntaLevel(Global_KelboTdrThresholds[kSuntaOpenLevel],
                                          VREX_SUNTA_TDR_OPEN_TABLE[max_index]);
    // The hard limit looks at the raw sample, the level at the sample without baseline. With a
    // baseline of 2, a sample of -40 and a level of -33, -42 <= -33 makes it a short.
    if (s[min_index] < kSuntaHardShort || s[min_index] - dc <= short_level) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "Short at %.1f meters\n", short_distance);
        record->ComparedValue = s[min_index] - dc;
        record->ThresholdToPass = short_level;
        record->SampleIndex = min_index;
        record->Distance = static_cast<uint32_t>(short_distance);
        record->Status = VREX_SUNTA_SHORT;
        return KOP_SUCCESS;
    }
    // Starts at minus five baselines, so that adding the five raw samples leaves their sum without
    // baseline. Samples totalling 220 with a baseline of 3 give 205, above the default limit of
    // 200.
    int32_t near_sum = -static_cast<int32_t>(kSuntaNearSamples) * dc;
    uint32_t near_peak = 0;
    for (uint32_t k = 0; k < kSuntaNearSamples; ++k) {
        near_sum += s[k];
        if (s[k] > s[near_peak]) near_peak = k;
    }
    KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "PulseNear0 substract DC Value %d", std::abs(near_sum));
    const uint32_t near_limit = Global_KelboTdrThresholds[kSuntaNearLimit];
    if (static_cast<int64_t>(std::abs(near_sum)) > static_cast<int64_t>(near_limit)) {
        const double metres = VREX_SUNTA_TDR_LENGTH_TABLE[near_peak];
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "OpenS at %.1f meters\n", metres);
        record->ComparedValue = near_sum;
        record->ThresholdToPass = static_cast<int32_t>(near_limit);
        record->SampleIndex = near_peak;
        record->Distance = static_cast<uint32_t>(metres);
        record->Status = near_sum > 0 ? VREX_SUNTA_OPEN : VREX_SUNTA_SHORT;
        return KOP_SUCCESS;
    }
    // Written before the open test, so a channel without a problem also reports its highest peak
    // and the level it stayed under.
    record->ComparedValue = s[max_index] - dc;
    record->ThresholdToPass = open_level;
    record->SampleIndex = max_index;
    if (s[max_index] > kSuntaHardOpen || s[max_index] - dc >= open_level) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "Open at %.1f meters\n", open_distance);
        record->Distance = static_cast<uint32_t>(open_distance);
        record->Status = VREX_SUNTA_OPEN;
        return KOP_SUCCESS;
    }
    KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "No problem found in channel\n");
    // A good channel has no fault distance. This 0 takes part in the average over the
    // measurements.
    record->Distance = 0;
    record->Status = VREX_SUNTA_NO_PROBLEM;
    return KOP_SUCCESS;
}

void _VrexTambSuntaTdrGetAverageResults(const VREX_SUNTA_TDR_ITERATION* records, VREX_SUNTA_TDR_CHANNEL* channel) {
    if (records == nullptr || channel == nullptr) return;
    uint64_t total = 0;
    // Reads all VREX_SUNTA_MEASUREMENTS records whatever their status, so the caller must have
    // given each one a defined distance.
    for (uint32_t i = 0; i < VREX_SUNTA_MEASUREMENTS; ++i) total += records[i].Distance;
    const int64_t average = static_cast<int64_t>(total / VREX_SUNTA_MEASUREMENTS);
    struct Tally {
        uint32_t Count = 0;
        uint64_t Sum = 0;
        uint32_t Mean() const { return Count == 0 ? 0 : static_cast<uint32_t>(Sum / Count); }
    } good, open, shorted;
    for (uint32_t i = 0; i < VREX_SUNTA_MEASUREMENTS; ++i) {
        const VREX_SUNTA_TDR_ITERATION& r = records[i];
        // Drops outliers. Seven distances of 20 and one of 100 average 30: the 20s lie 10 away and
        // count, the 100 lies 70 away and does not. Four of 0 and four of 40 average 20, and none
        // of them counts.
        if (std::llabs(average - static_cast<int64_t>(r.Distance)) > kSuntaAverageWindow) continue;
        Tally* tally = r.Status == VREX_SUNTA_NO_PROBLEM ? &good
                       : r.Status == VREX_SUNTA_OPEN    ? &open
                       : r.Status == VREX_SUNTA_SHORT   ? &shorted
                                                        : nullptr;
        // A record with another status gets no vote, although its distance has already gone into
        // the average.
        if (tally == nullptr) continue;
        ++tally->Count;
        tally->Sum += r.Distance;
    }
    // A verdict needs at least four votes and at most one for each of the others. Four shorts with
    // one open and one good pass; four shorts with two good end as failed, with distance 0.
    if (shorted.Count >= 4 && good.Count <= 1 && open.Count <= 1) {
        *channel = {shorted.Mean(), VREX_SUNTA_SHORT};
    } else if (good.Count >= 4 && open.Count <= 1 && shorted.Count <= 1) {
        *channel = {good.Mean(), VREX_SUNTA_NO_PROBLEM};
    } else if (open.Count >= 4 && shorted.Count <= 1 && good.Count <= 1) {
        *channel = {open.Mean(), VREX_SUNTA_OPEN};
    } else {
        *channel = {0, VREX_SUNTA_FAILED};
    }
}

uint32_t _VrexTambSuntaFoldChannels(const VREX_SUNTA_TDR_CHANNEL* channels, VREX_SUNTA_CABLE_QUALITY* quality) {
    // A real fault outranks a failed channel, which in turn outranks a good one.
    auto rank = [](uint32_t verdict) {
        if (verdict == VREX_SUNTA_OPEN || verdict == VREX_SUNTA_SHORT) return 3;
        return verdict == VREX_SUNTA_NO_PROBLEM ? 1 : 2;
    };
    auto pair_status = [](uint32_t verdict) {
        switch (verdict) {
            case VREX_SUNTA_NO_PROBLEM: return VREX_CABLE_PAIR_OK;
            case VREX_SUNTA_OPEN: return VREX_CABLE_PAIR_OPEN;
            case VREX_SUNTA_SHORT: return VREX_CABLE_PAIR_SHORT;
            default: return VREX_CABLE_PAIR_FAILED;
        }
    };
    uint32_t winner = 0;
    for (uint32_t c = 1; c < 4; ++c) {
        const int r = rank(channels[c].Verdict), best = rank(channels[winner].Verdict);
        // Equal ranks go to the nearer distance, and a full tie to the lower channel. Good, open
        // at 30, short at 12 and failed make the short the winner.
        if (r > best || (r == best && channels[c].Distance < channels[winner].Distance)) winner = c;
    }
    quality->FaultyPairs = 0;
    for (uint32_t c = 0; c < 4; ++c) {
        quality->Pairs[c].Distance = channels[c].Distance;
        quality->Pairs[c].Status = pair_status(channels[c].Verdict);
        // A failed channel counts as faulty too, so the count can be above 0 without an open or a
        // short.
        if (channels[c].Verdict != VREX_SUNTA_NO_PROBLEM) ++quality->FaultyPairs;
    }
    quality->ShortestDistance = channels[winner].Distance;
    quality->OverallStatus = pair_status(channels[winner].Verdict);
    // Answers the channel verdict, not the pair status stored in the record; the two are separate
    // sets of values.
    return channels[winner].Verdict;
}
