// The RDA register window of the emulated 100G adapter and the bit-bang register behind it, which
// drives the pins of the adapter's SPI flash chip (an EmuSpiFlash holding the flash image).
//
// An access is set up in the descriptor words 0xB68F4 (0xC0000002 read, 0xC0020002 write),
// 0xB68F8 (0x001C000F) and 0xB68FC (0x300), with a write's value in 0xB6900/0xB6904, and started by
// writing 0x80000004 (write) or 0x80000103 (read) to 0xB6820. It completes at once, or BusyNs of
// virtual time later (until then bit 31 of 0xB6820 reads set, the result registers keep what the
// access before left, and a further start word is lost): bit 31 of 0xB6820 clears, 0xB6824 holds
// the result (bit 31 error, bit 30 bad length), bits 27-29 of 0xB6AFC the error code, and a read
// leaves the bit-bang register in 0xB6B00 (0xB6B04: 0). A descriptor other than these, or a start
// word of neither kind, answers the error bit and touches nothing.
//
// Bit-bang register, low byte: bit 1 set deselects the chip (0x03 closes a frame, 0x01 opens
// one), bit 3 is the clock, bit 5 the data going to the chip; a read answers the chip's output
// in bit 7 (and bit 0 set).
//
// Knobs: BusyNs (each access takes this long), WindowStuck (bit 31 of 0xB6820 never clears; set
// through HalvBitBangSetWindowStuck), ResultBits (answered in 0xB6824 by every access), ErrorCode
// (bits 27-29 of 0xB6AFC), and the chip's own (EmuSpiFlash::BusyFault).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "devices/emuflash.h"

namespace emu {

class EmuHalvModel;

struct EmuHalvBitBang {
    std::unique_ptr<EmuSpiFlash> Chip;  // made on the first access, from the adapter's flash image
    uint64_t BusyNs = 0;
    bool WindowStuck = false;
    uint32_t ResultBits = 0;
    uint32_t ErrorCode = 0;
    // What happened: the bytes the chip received in each frame (chip select low to high), the
    // accesses made, and those refused for a malformed descriptor.
    std::vector<std::vector<uint8_t>> Frames;
    uint64_t Accesses = 0;
    uint32_t Refused = 0;
    // The access under way while the window is busy: its start word and when it completes.
    bool Pending = false;
    uint32_t PendingStart = 0;
    uint64_t DueNs = 0;
    // Pin state between accesses.
    bool Selected = false;
    bool Clock = false;
    uint8_t Shift = 0;
    int Bits = 0;
};

// The adapter's bit-bang state (made on first use) and its chip.
EmuHalvBitBang& HalvBitBang(EmuHalvModel& function);
EmuSpiFlash& HalvBitBangChip(EmuHalvModel& function);
// Sets or clears the stuck-busy window of a function.
void HalvBitBangSetWindowStuck(EmuHalvModel& function, bool stuck);
// The window's rows (HalvBitBangRegisterRows, halvregs.h): a start word written to the control
// register begins an access; a read of the window completes a busy access that is due first.

}  // namespace emu
