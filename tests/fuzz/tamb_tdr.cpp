// The gigabit PHYs' cable-test decoders fed arbitrary pair words: the M88-type and Ristel words into
// the cable quality record, and the rulo PHYs' result words, codes and runs. Whatever the words, the
// record holds statuses 0-4, at most four faulty pairs, a shortest distance no farther than the
// decoder's start, and a cable status the test may answer.
//
// Input: one byte of flags (bit 0 M88 distances as bytes, bit 1 the rulo run valid, bit 2 good, bit 3
// the second rulo vendor), then little-endian words: four M88-type words, four Ristel words, four
// first-vendor run B words, one word of four run A codes, four second-vendor status words; missing
// words read 0.
#include <cstddef>
#include <cstdint>

#include "../../adapters/module0/tamb_cable.h"
#include "fuzz/fuzz.h"

int FuzzTarget_tamb_tdr(const uint8_t* data, size_t size);

namespace {

struct TambTdrFuzzInput {
    const uint8_t* Data;
    size_t Size;
    size_t At = 0;
    uint8_t Byte() { return At < Size ? Data[At++] : 0; }
    uint16_t Word() {
        const uint16_t low = Byte();
        return static_cast<uint16_t>(low | Byte() << 8);
    }
};

void TambTdrFuzzCheckRecord(const VREX_TAMB_CABLE_QUALITY& q, uint32_t start) {
    FUZZ_CHECK(q.OverallStatus <= 4);
    FUZZ_CHECK(q.FaultyPairs <= 4);
    FUZZ_CHECK(q.ShortestDistance <= start);
    for (const auto& pair : q.Pairs) FUZZ_CHECK(pair.Status <= 4);
}

}  // namespace

int FuzzTarget_tamb_tdr(const uint8_t* data, size_t size) {
    TambTdrFuzzInput in{data, size};
    const uint8_t flags = in.Byte();

    uint16_t m88[4];
    for (uint16_t& word : m88) word = in.Word();
    VREX_TAMB_CABLE_QUALITY q{};
    q.ShortestDistance = VREX_TAMB_CABLE_NO_FAULT_METRES;
    uint32_t cable_status = VREX_TAMB_CABLE_GOOD;
    const uint32_t status = _VrexTambDecodeM88Pairs(m88, (flags & 1) != 0, &cable_status, &q);
    TambTdrFuzzCheckRecord(q, VREX_TAMB_CABLE_NO_FAULT_METRES);
    FUZZ_CHECK(status == 0 || status == VREX_CABLE_DIAGNOSTIC_FALURE);
    FUZZ_CHECK(cable_status == VREX_TAMB_CABLE_GOOD || cable_status == VREX_TAMB_CABLE_FAULT);
    for (const auto& pair : q.Pairs) FUZZ_CHECK(pair.Distance <= 0xFF);

    uint16_t ristel[4];
    for (uint16_t& word : ristel) word = in.Word();
    q = {};
    q.ShortestDistance = VREX_TAMB_CABLE_NO_FAULT_METRES;
    cable_status = VREX_TAMB_CABLE_GOOD;
    _VrexTambDecodeRistelPairs(ristel, &cable_status, &q);
    TambTdrFuzzCheckRecord(q, VREX_TAMB_CABLE_NO_FAULT_METRES);
    FUZZ_CHECK(q.OverallStatus <= 2);

    VrexTambRuloResult run{};
    run.Valid = (flags & 2) != 0;
    run.Good = (flags & 4) != 0;
    const bool ath = (flags & 8) != 0;
    for (uint32_t i = 0; i < 4; ++i) {
        uint32_t pair = 4, distance = 0, pair_status = 0;
        _VrexTambRuloLsiWord(in.Word(), &pair, &distance, &pair_status);
        FUZZ_CHECK(pair < 4 && distance <= 0xFF && pair_status <= 4);
        if (!ath && pair < 4) {
            run.Status[pair] = pair_status;
            run.Distance[pair] = distance;
        }
    }
    const uint16_t codes = in.Word();
    for (uint32_t i = 0; i < 4; ++i) {
        uint32_t pair_status = 0;
        _VrexTambRuloLsiCode((codes >> (4 * i)) & 0xF, &pair_status);
        FUZZ_CHECK(pair_status <= 4);
    }
    for (uint32_t pair = 0; pair < 4; ++pair) {
        uint32_t distance = 0, pair_status = 0;
        _VrexTambRuloAthWord(in.Word(), &distance, &pair_status);
        FUZZ_CHECK(distance <= 0xFF && pair_status <= 3);
        if (ath) {
            run.Status[pair] = pair_status;
            run.Distance[pair] = distance;
        }
    }
    q = {};
    cable_status = 0xFFFF;
    _VrexTambDecodeRulo(run, ath, &cable_status, &q);
    TambTdrFuzzCheckRecord(q, VREX_TAMB_CABLE_NO_FAULT_METRES);
    FUZZ_CHECK(cable_status == VREX_TAMB_CABLE_FAULT || (cable_status >= 3 && cable_status <= VREX_TAMB_CABLE_GOOD));
    return 0;
}

TARN_FUZZ_TARGET(tamb_tdr)
