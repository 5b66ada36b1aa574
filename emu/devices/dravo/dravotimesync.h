// The emulated 10G function's IEEE 1588 clock: a system time in nanoseconds that runs on the virtual
// clock at the increment register's rate, time adjustments and steps, and the transmit and receive
// stamps of PTP frames, latched until software reads them.
//
// Registers:
//   0x08C14 increment: bits 23:0 the value D; the time advances D ns per ns of virtual time (0 at
//     power-on: the clock stands still); a write applies from then on
//   0x08C0C time low: reading it latches the high half into 0x08C10; writing it holds the low half
//   0x08C10 time high: reads the latched high half; writing it sets the time to (high, held low)
//   0x08C18 / 0x08C1C adjustment: olvan, nerit and Tovik: writing 0x08C1C moves the time by the
//     magnitude (0x08C1C bits 30:0, 0x08C18) in the direction of 0x08C1C bit 31 (set: back); the Sarvo
//     family and Ruvik: writing 0x08C18 moves the time by its bits 29:0 in the direction of its bit 31
//   0x08C20 auxiliary control: holds what is written
//   0x08C00 transmit stamp control: bit 0 (read-only) a transmit stamp is latched; 0x08C04 / 0x08C08
//     the stamp (read-only); reading 0x08C08 releases the latch
//   0x05188 receive stamp control: bit 0 (read-only) a receive stamp is latched; 0x051E8 / 0x051A4
//     the stamp (read-only); reading 0x051A4 releases the latch; 0x051A8 bits 31:16 (read-only) the
//     sequence id of the stamped frame (emutimesync.h)
// Stamping (dravodata.cpp): with 0x08C00 bit 4 set, a packet whose first advanced data descriptor has
// dword 2 bit 19 is stamped with the time its first bit left the port; with 0x05188 bit 4 set, a PTP
// event frame (Sync or Delay_Req, emutimesync.h) landing on a receive queue is stamped with the time
// its first bit arrived. A latched stamp stays until released; later frames do not replace it. A
// function reset stops the clock at 0 and drops the latches with the registers.
//
// Fault knob (the model header's table): ts_stamp=missing; each frame the clock would stamp, either
// way, is an occasion, and a taken one is not stamped.
#pragma once

#include <cstdint>
#include <vector>

#include "devices/dravo/dravoregs.h"
#include "devices/emufault.h"

namespace emu {

class EmuDravoModel;

struct EmuDravoTimesyncState {
    uint64_t BaseNs = 0;   // the system time at SetAtNs
    uint64_t SetAtNs = 0;  // virtual time of the last rebase
    uint32_t HeldLow = 0;  // written to time low, taken by the next time-high write
    uint32_t LatchedHigh = 0;
    bool TxLatched = false, RxLatched = false;
    // What happened.
    uint32_t AdjustLowWrites = 0, AdjustHighWrites = 0, TimeWrites = 0;
    uint32_t TxStamps = 0, RxStamps = 0;
    EmuFaultKnob StampMissing;  // ts_stamp=missing
};

// The system time at a virtual instant (not before the last rebase).
uint64_t DravoTimesyncTimeAt(EmuDravoModel& function, uint64_t virtual_ns);
// A packet went out with its first bit at `first_bit_ns`; `command` is its first data descriptor's
// dword 2 (advanced descriptors only).
void DravoTimesyncTransmitted(EmuDravoModel& function, uint32_t command, uint64_t first_bit_ns);
// A frame landed on a receive queue; its first bit arrived at `first_bit_ns`.
void DravoTimesyncReceived(EmuDravoModel& function, const std::vector<uint8_t>& frame, uint64_t first_bit_ns);
// A function reset.
void DravoTimesyncReset(EmuDravoModel& function);
EmuDravoRegRows DravoTimesyncRegisterRows();

}  // namespace emu
