// The emulated 100G firmware: one small function per admin command. The transports (mailbox and
// rings, halvqueues.cpp) hand it the descriptor and the bytes the host sent; it answers in the
// descriptor, with the bytes to return and the events to post.
#pragma once

#include <cstdint>
#include <vector>

#include "devices/halv/halvstate.h"

namespace emu {

class EmuHalvModel;

struct EmuHalvAnswer {
    bool Answered = true;      // false: the command is never answered
    bool ReturnsData = false;  // Data goes back into the command's buffer
    bool DataOnError = false;  // Data goes back even with an error return code (e.g. error details)
    std::vector<uint8_t> Data;
    struct Event {
        EmuHalvDescriptor Descriptor;
        std::vector<uint8_t> Data;
    };
    std::vector<Event> Events;  // posted on the receive ring of the queue the command came on
};

// Runs one command. The descriptor comes in as the host wrote it and leaves as the answer (return
// value, parameters, returned length); input holds the buffer's bytes when the host sent data, and
// capacity is the buffer's length (0 without a buffer).
EmuHalvAnswer HalvRunCommand(EmuHalvModel& function, EmuHalvDescriptor& descriptor, const std::vector<uint8_t>& input,
                             uint32_t capacity);

}  // namespace emu
