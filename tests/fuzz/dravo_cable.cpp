// The 10G cable decoders over arbitrary PHY answers: the device-30 test's lengths and codes, the
// pair codes with their distances, and the serial-link grade of any figure. Every pair status stays
// one the record knows, no more than four faults are counted, the shortest distance never grows past
// its starting value, and the cable status is good, faulty or left alone.
//
// Input: the decoder (byte, by value modulo 3), then its answers, little-endian:
//   0: four 16-bit lengths, the 16-bit code register;
//   1: four 32-bit distances, the 16-bit code register;
//   2: the figure (8 bytes, a double), the 64-bit physical layers.
#include <cstring>

#include "../../adapters/module3/dravo_d_cable.h"
#include "fuzz/fuzz.h"

int FuzzTarget_dravo_cable(const uint8_t* data, size_t size);

namespace {

constexpr uint32_t kDravoCableFuzzUntouched = 0xA5A5A5A5;

// Reads `bytes` little-endian bytes of the input (missing bytes read 0).
uint64_t DravoCableFuzzTake(const uint8_t*& data, size_t& size, size_t bytes) {
    uint64_t value = 0;
    for (size_t index = 0; index < bytes; ++index) {
        if (size != 0) {
            value |= uint64_t{*data} << (8 * index);
            ++data;
            --size;
        }
    }
    return value;
}

void DravoCableFuzzCheckRecord(const VREX_DRAVO_CABLE_QUALITY& q, uint32_t start, uint32_t cable_status) {
    FUZZ_CHECK(q.FaultyPairs <= 4);
    FUZZ_CHECK(q.OverallStatus <= 3);
    for (const auto& pair : q.Pairs) FUZZ_CHECK(pair.Status <= 3);
    FUZZ_CHECK(cable_status == VREX_DRAVO_CABLE_GOOD || cable_status == VREX_DRAVO_CABLE_FAULT ||
               cable_status == kDravoCableFuzzUntouched);
    FUZZ_CHECK(q.FaultyPairs == 0 || cable_status == VREX_DRAVO_CABLE_FAULT);
    FUZZ_CHECK(q.ShortestDistance <= start || q.FaultyPairs == 0);
}

}  // namespace

int FuzzTarget_dravo_cable(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t decoder = static_cast<uint8_t>(data[0] % 3);
    ++data;
    --size;
    uint32_t cable_status = kDravoCableFuzzUntouched;
    VREX_DRAVO_CABLE_QUALITY q{};
    if (decoder == 0) {
        uint16_t lengths[4];
        for (uint16_t& length : lengths) length = static_cast<uint16_t>(DravoCableFuzzTake(data, size, 2));
        const auto codes = static_cast<uint16_t>(DravoCableFuzzTake(data, size, 2));
        q.ShortestDistance = 300;
        _VrexDravoDecodeCableCodes(lengths, codes, &cable_status, &q);
        DravoCableFuzzCheckRecord(q, 300, cable_status);
        for (int pair = 0; pair < 4; ++pair) FUZZ_CHECK(q.Pairs[pair].Distance == lengths[pair] / 10u);
    } else if (decoder == 1) {
        uint32_t distances[4];
        for (uint32_t& distance : distances) distance = static_cast<uint32_t>(DravoCableFuzzTake(data, size, 4));
        const auto codes = static_cast<uint16_t>(DravoCableFuzzTake(data, size, 2));
        q.ShortestDistance = 100;
        const uint32_t status = _VrexDravoDecodePairCodes(distances, codes, &cable_status, &q);
        FUZZ_CHECK(status == KOP_SUCCESS || status == VREX_CABLE_DIAGNOSTIC_FALURE);
        FUZZ_CHECK(status == KOP_SUCCESS || q.OverallStatus == 3 || q.FaultyPairs != 0);
        if (status == KOP_SUCCESS) DravoCableFuzzCheckRecord(q, 100, cable_status);
        FUZZ_CHECK(status != KOP_SUCCESS || cable_status != kDravoCableFuzzUntouched);
    } else {
        const uint64_t bits = DravoCableFuzzTake(data, size, 8);
        double decibels = 0;
        std::memcpy(&decibels, &bits, sizeof(decibels));
        const uint64_t layers = DravoCableFuzzTake(data, size, 8);
        uint32_t grade = kDravoCableFuzzUntouched;
        if (_VrexDravoGradeSerialLink(decibels, layers, &grade)) {
            FUZZ_CHECK(grade <= 5);
        } else {
            FUZZ_CHECK(grade == kDravoCableFuzzUntouched);
        }
    }
    return 0;
}

TARN_FUZZ_TARGET(dravo_cable)
