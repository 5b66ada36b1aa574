// The emulated 40G firmware: one small function per admin command. The transports (the rings in
// brakqueues.cpp, the base driver in brakmodel.cpp) hand it the descriptor and the bytes the host
// sent; it answers in the descriptor, with the bytes to return and the events to post.
#pragma once

#include <cstdint>
#include <vector>

#include "devices/brak/brakstate.h"

namespace emu {

class EmuBrakModel;

struct EmuBrakAnswer {
    bool Answered = true;      // false: the command is never answered
    bool ReturnsData = false;  // Data goes back into the command's buffer
    std::vector<uint8_t> Data;
    struct Event {
        EmuBrakDescriptor Descriptor;
        std::vector<uint8_t> Data;
    };
    std::vector<Event> Events;
};

// Where a command came from: the NVM commands need the NVM resource on the rings; through the base
// driver, the driver holds the NVM for them.
enum class EmuBrakRoad { Ring, BaseDriver };

// Runs one command. The descriptor comes in as the host wrote it and leaves as the answer (return
// value, parameters, returned length); input holds the buffer's bytes when the host sent data, and
// capacity is the buffer's length (0 without a buffer).
EmuBrakAnswer BrakRunCommand(EmuBrakModel& function, EmuBrakDescriptor& descriptor, const std::vector<uint8_t>& input,
                             uint32_t capacity, EmuBrakRoad road);

}  // namespace emu
