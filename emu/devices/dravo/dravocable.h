// The cable tests of the 10G model's copper PHYs (the copper PHY of dravophy.h and the tn PHY of
// dravoolvan.h), in MMD device 30:
//
//   Register-0 test: writing 0x1000 to 30.0 starts it; bit 4 of 30.0 reads set for three reads and
//   then clears (a stuck test never clears it). Then 30.17 holds the pair codes (pair A bits 1:0, B
//   5:4, C 9:8, D 13:12: 00 good, 11 short, 10 open, 01 the test failed on the pair) and 30.18 to
//   30.21 the lengths of pairs A to D in tenths of a metre (cable_X_m x 10, 0 for a good pair).
//   Pair-code test: 30.0xC470 and the results at 30.0xC800 as the kit's test has them (emuphy_tdr.h).
//
// Keys of a function line: cable_a .. cable_d (short, open, failed; each test started an occasion)
// with cable_X_m=METRES (0-255), and tdr_stuck=stuck: each test started never ends.
#pragma once

#include <array>
#include <cstdint>
#include <map>

#include "devices/emufault.h"
#include "devices/emuphy_tdr.h"

namespace emu {

struct EmuOptions;

struct EmuDravoCableTest {
    static constexpr uint32_t kControl = 0, kCodes = 17, kLengths = 18;
    static constexpr uint16_t kStart = 0x1000, kBusy = 0x0010;

    EmuPhyCableTest PairCodes;  // the pair-code test; its Stuck knob is tdr_stuck as well
    // What happened.
    uint32_t Started = 0;  // register-0 tests started

    // An access of device 30 register `reg` of a PHY whose registers are `registers` (device << 16 |
    // register). Read: true when the test answers it (in `value`). Write: true when it took the write.
    bool Read(std::map<uint32_t, uint16_t>& registers, uint32_t reg, uint16_t& value);
    bool Write(std::map<uint32_t, uint16_t>& registers, uint32_t reg, uint16_t value);

private:
    uint32_t BusyReads_ = 0;
    bool StuckRun_ = false;
};

// The PHY's cable tests with the line's knobs.
void EmuReadDravoCableKnobs(const EmuOptions& desc, EmuDravoCableTest& test);

}  // namespace emu
