// The bypass controller of the 10G bypass adapters (the nerit and Tovik bypass devices), behind the
// software-definable pins (ESDP, 0x00020) of the adapter's PCI function 0. Other functions and other
// devices have none: their ESDP holds what is written.
//
// The serial line, by generation (ESDP bits; a pin's direction bit is its bit + 8, set: driven by
// software):
//   nerit: data to the controller bit 0, clock bit 7, data from the controller bit 6
//   Tovik: data to the controller bit 0, clock bit 2, data from the controller bit 1
// A pin that software does not drive reads high to the controller; the data pin from the controller
// shows the controller's bit only while its direction bit is clear.
// A frame starts when the data line falls while the clock is high and ends when it rises while the
// clock is high. The controller samples a bit on each rising clock edge, most significant first, and
// sets its answer bit on the falling edge; a frame of fewer than 32 bits does nothing, clock edges
// after the 32nd bit are ignored. Command word:
// bits 31:30 the register, bit 29 write enable.
//   0 status and control: bits 1:0, 5:4, 7:6, 9:8, 11:10, 13:12 the mode fields, bit 14 watchdog
//     enabled, bits 18:16 the watchdog time-out code; a write takes those bits. The answer is the
//     register with bit 2 (the answer is current) set
//   1 and 3: registers that keep bits 28:0 of a write and answer them
//   2 the controller's EEPROM (256 bytes): with write enable and bit 16 clear, bits 15:8 select the
//     address the next reads answer; with write enable and bit 16 set, bits 7:0 are written at
//     bits 15:8. Without write enable the answer's bits 7:0 are the selected byte; selecting address
//     1 answers the event log's header instead: bits 7:0 the log's base address (the byte at 1),
//     bits 27:20 the log's current position
// The answer's bits 31:30 are 0 (software puts the command's bits there).
//
// Fault knobs (KEY=SHAPE[:N][@SKIP], emufault.h):
//   bypass_status=stale     status reads (command 0 without write enable): the answer has bit 2 clear
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "devices/emufault.h"
#include "emuhost.h"

namespace emu {

class EmuDravoModel;

struct EmuDravoBypassPins {
    uint32_t DataOut, Clock, DataIn;
};

// One bypass controller: what software sees of it and what tests look at.
struct EmuDravoBypass {
    EmuDravoBypassPins Pins{};
    uint32_t Status = 0;
    std::array<uint32_t, 4> Registers{};  // commands 1 and 3
    std::array<uint8_t, 256> Eeprom{};
    uint8_t Selected = 0;
    uint8_t LogPosition = 0;
    EmuFaultKnob StatusStale;

    // What happened.
    uint32_t PinWrites = 0;                                  // ESDP writes
    uint32_t Frames = 0;                                     // 32-bit frames carried out
    uint32_t StatusWrites = 0;                               // frames that wrote the status register
    std::vector<std::pair<uint8_t, uint8_t>> EepromWrites;   // address, byte, in order

    // The line: the levels last seen and the frame under way.
    bool Clock = true, Data = true, InFrame = false;
    uint32_t Bits = 0, Command = 0, Answer = 0;
    bool DataInHigh = false;
};

// The bypass controllers of a host, one per bypass device's function 0, made on first use.
class EmuDravoBypasses : public EmuComponent {
public:
    explicit EmuDravoBypasses(EmuHost&) {}
    // The function's controller; null when the function has none.
    EmuDravoBypass* Of(EmuDravoModel& function);

private:
    std::unordered_map<const EmuDravoModel*, std::unique_ptr<EmuDravoBypass>> Controllers_;
};

// The function's bypass controller, or null.
EmuDravoBypass* DravoBypass(EmuDravoModel& function);
// ESDP written: the controller follows the line.
void DravoBypassPinsWritten(EmuDravoModel& function, uint32_t esdp);
// ESDP as read: the controller's data pin in `esdp`.
uint32_t DravoBypassPinsRead(EmuDravoModel& function, uint32_t esdp);

}  // namespace emu
