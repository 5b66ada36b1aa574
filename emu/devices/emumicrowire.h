// An emulated Microwire serial EEPROM (16-bit words), driven pin by pin: chip select (active high),
// clock and data in; the chip samples its input on the rising clock edge.
//
// A command starts with a 1 bit once the chip is selected (leading 0 bits are ignored), then two
// opcode bits and AddressBits address bits, most significant first:
//   10 read: the chip puts a 0 on its output after the last address bit, then one data bit at each
//      rising edge, word by word (most significant first) and on to the next word (wrapping at the
//      last) for as long as it is clocked
//   01 write: 16 data bits follow; the write starts when the chip is deselected, if writes are
//      enabled, and lasts WriteMicroseconds of virtual time
//   00 11xx.. erase/write enable, 00 00xx.. erase/write disable (the other address bits any)
// Other commands are ignored (counted). Writes are disabled at power-on. Selected and not sending
// data, the output shows ready: low while a write is under way, high after; deselected, the output
// is not driven and reads high.
#pragma once

#include <cstdint>
#include <vector>

#include "devices/emufault.h"

namespace emu {

class EmuHost;

struct EmuMicrowireConfig {
    uint32_t Words = 64;
    uint32_t AddressBits = 6;
    uint64_t WriteMicroseconds = 5000;
};

// Where the words live: the device's own cells.
struct EmuMicrowireCells {
    virtual ~EmuMicrowireCells() = default;
    virtual uint16_t Read(uint32_t word) = 0;
    virtual void Write(uint32_t word, uint16_t value) = 0;
};

class EmuMicrowireEeprom {
public:
    EmuMicrowireEeprom(EmuHost& host, const EmuMicrowireConfig& config, EmuMicrowireCells& cells);

    void SetPins(bool selected, bool clock, bool data_in);
    bool DataOut() const;
    bool Busy() const;
    void PowerReset();

    const EmuMicrowireConfig& Config() const { return Config_; }

    // Fault knob: stuck: a started write never ends (and writes nothing).
    EmuFaultKnob WriteFault;

    // What happened.
    uint32_t Reads = 0, Writes = 0, IgnoredWrites = 0, IgnoredCommands = 0;
    std::vector<uint32_t> WrittenWords;  // every write carried out, its word

private:
    enum class Phase { Idle, Opcode, Address, Data, Output, Done };
    void RisingEdge(bool data_in);
    void CommandComplete();

    EmuHost& Host_;
    EmuMicrowireConfig Config_;
    EmuMicrowireCells& Cells_;
    bool WriteEnabled_ = false;
    uint64_t BusyUntil_ = 0;  // virtual ns; UINT64_MAX: stuck
    // Frame state.
    bool Selected_ = false, Clock_ = false;
    Phase Phase_ = Phase::Idle;
    uint32_t Bits_ = 0;  // bits of the current phase received or sent
    uint32_t Opcode_ = 0, Address_ = 0, Data_ = 0;
    bool Out_ = true;       // the output while sending data
    bool Pending_ = false;  // a complete write waits for the deselect
};

}  // namespace emu
