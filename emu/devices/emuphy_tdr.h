// The cable test of the 10GBASE-T PHYs in MMD device 30, shared by the PHY models that carry it.
// Writing bit 0x10 of 30.0xC470 starts it; the bit reads set twice more and then clears (a test the
// Stuck knob takes never ends). The results: 30.0xC800 the pair codes (pair A bits 0-2, B 4-6, C 8-10,
// D 12-14; 0 good, 4 short, 7 open, 1-3 the test failed on the pair), 30.0xC801 + 2 x (3 - p) pair p's
// distance in metres in bits 8-15 (pair D first, pair A last).
//
// Knobs a model may read for its PHY (EmuReadCableTestKnobs), KEY=SHAPE[:N][@SKIP], each cable test
// started an occasion:
//   cable_a, cable_b,   short, open, failed: the pair reports code 4, 7 or 2 at the distance of
//   cable_c, cable_d    cable_X_m=METRES (0-255, default 0)
#pragma once

#include <array>
#include <cstdint>
#include <map>

#include "devices/emufault.h"

namespace emu {

struct EmuOptions;

struct EmuPhyCableTest {
    static constexpr uint32_t kDevice = 30, kControl = 0xC470, kResults = 0xC800;
    static constexpr uint16_t kBusy = 0x10;
    enum PairShape { kShort, kOpen, kFailed };

    EmuFaultKnob Stuck;                    // each test started is an occasion: it never ends
    std::array<EmuFaultKnob, 4> Pairs;     // cable_a .. cable_d
    std::array<uint8_t, 4> Metres{};       // cable_a_m .. cable_d_m
    uint32_t Started = 0;

    // The control register was written with `value`: true when that started a test.
    bool ControlWritten(uint16_t value);
    // The control register is read: true when this read ends the test (its busy bit clears).
    bool ControlRead();
    // Writes the results of the pairs' knobs (by device << 16 | register) as a test that ended.
    void WriteResults(std::map<uint32_t, uint16_t>& registers);

private:
    uint32_t BusyReads_ = 0;
    std::array<uint16_t, 4> Codes_{};
};

// Reads cable_a .. cable_d and their distances from the line.
void EmuReadCableTestKnobs(const EmuOptions& desc, EmuPhyCableTest& test);

}  // namespace emu
