// The 40G model's indirect register window of the PHY-side lanes: 0xA4038 takes the address of a
// window register and reads it back, 0xA403C reads or writes the register the address names. The
// window registers hold what was written (0 until then).
#pragma once

#include <cstdint>
#include <map>

namespace emu {

struct EmuBrakIeeeState {
    std::map<uint32_t, uint32_t> Window;  // window register -> value
    // Knob: the address register reads back this value instead of the address written (the window
    // held by another agent); 0: off.
    uint32_t StaleAddress = 0;
    // What happened.
    uint32_t WindowWrites = 0;  // writes of the data register
};

}  // namespace emu
