// The Sunta cable test's analysis of a capture taken from the input, as the PHY's frames would
// leave it in the capture buffer: every sample read lies inside the capture (the sanitizers watch an
// exactly sized copy), and a capture that is analysed gives a verdict of the three, a sample index
// of the 251 and a distance inside the length table. Eight analyses of the same capture average to
// that verdict.
//
// Input: one byte of flags (bit 0: keep the thresholds of the next six bytes, as the setup screen
// does), six threshold bytes, then the captured bytes.
#include <algorithm>
#include <memory>

#include "../../adapters/module0/tamb_cable_sunta.h"
#include "fuzz/fuzz.h"

int FuzzTarget_tamb_sunta(const uint8_t* data, size_t size);

int FuzzTarget_tamb_sunta(const uint8_t* data, size_t size) {
    constexpr size_t kHeader = 7;
    if (size < kHeader) return 0;
    Global_UseKelboThresholdSetupScreen = data[0] & 1;
    for (size_t i = 0; i < 6; ++i) Global_KelboTdrThresholds[i] = data[1 + i];
    const size_t length = size - kHeader;
    std::unique_ptr<uint8_t[]> capture(new uint8_t[length == 0 ? 1 : length]);
    std::copy(data + kHeader, data + size, capture.get());

    VREX_SUNTA_TDR_ITERATION records[VREX_SUNTA_MEASUREMENTS] = {};
    const uint32_t status = _VrexTambSuntaTdrAnalyze(&records[0], static_cast<uint32_t>(length), capture.get());
    Global_UseKelboThresholdSetupScreen = 0;
    if (status != 0) {
        FUZZ_CHECK(status == VREX_CABLE_DIAGNOSTIC_FALURE);
        FUZZ_CHECK(records[0].Status == 0);
        return 0;
    }
    const VREX_SUNTA_TDR_ITERATION& r = records[0];
    FUZZ_CHECK(r.Status == VREX_SUNTA_NO_PROBLEM || r.Status == VREX_SUNTA_OPEN || r.Status == VREX_SUNTA_SHORT);
    FUZZ_CHECK(r.SampleIndex < VREX_SUNTA_SAMPLES);
    FUZZ_CHECK(r.Distance <= static_cast<uint32_t>(VREX_SUNTA_TDR_LENGTH_TABLE[VREX_SUNTA_SAMPLES - 1]));
    std::fill(std::begin(records) + 1, std::end(records), r);
    VREX_SUNTA_TDR_CHANNEL channel{};
    _VrexTambSuntaTdrGetAverageResults(records, &channel);
    FUZZ_CHECK(channel.Verdict == r.Status);
    FUZZ_CHECK(channel.Distance == r.Distance);
    return 0;
}

TARN_FUZZ_TARGET(tamb_sunta)
