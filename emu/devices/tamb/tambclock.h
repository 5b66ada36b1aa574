// The gigabit model's IEEE 1588 clock, on the MAC types whose controllers have one (16 and 17, 21,
// 32 and 33-38: the shared code's MAC ids 31, 52, 64 and 66-72); on the other types its registers
// hold what was written.
//
// The system time runs on virtual time from the last power-on, reset or change:
//   MAC types 16, 17, 21 and 32: every period x 16 ns (increment register 0xB608 bits 31:24) the time
//     grows by the increment value (bits 23:0); a period or value of 0 stops it (power-on);
//   MAC types 33-38: one unit a nanosecond, corrected by the rate in 0xB608 (signed magnitude, bit 31
//     the sign): elapsed x (1 + rate / 2^35).
// Registers:
//   0xB600/0xB604 system time: reading the low half latches the high half (unless a read of 0xB6F8
//     latched the whole time just before); writing the high half sets the time from it and the low
//     half written before
//   0xB6F8 reads 0 (no fraction of a unit is kept) and latches the time for the next low read
//   0xB608 increment / rate: a write keeps the time so far and applies from then on
//   0xB60C/0xB610 adjustment: writing 0xB610 moves the time by the signed-magnitude pair (0xB610 bit
//     31 the sign, bits 30:0 the high half, 0xB60C the low half); on MAC types 36-38 a write of
//     0xB60C alone moves it by bits 29:0 (bit 31 the sign) and 0xB610 holds what was written
//   0xB614 transmit and 0xB620 receive stamp control: bit 4 enables stamping, bit 0 (read-only) shows
//     a latched stamp
//   0xB618/0xB61C transmit stamp, 0xB624/0xB628 receive stamp: the system time when the frame went
//     out or came in; reading the high half releases the latch
//   0xB630 receive stamp attributes: bits 31:16 the sequence ID of the stamped frame (the two bytes
//     at offset 30 of its PTP header, low byte first as the diagnostics' frames carry it)
//   0xB640 auxiliary control: bit 0 enables target time 0; 0xB644/0xB648 target time 0: when the
//     system time reaches an enabled target, CTRL bit 18 (pin 0) toggles, once for each target
//     written (a target already passed toggles it at once)
// Stamps: a frame with EtherType 0x88F7 (behind the addresses or behind one 0x8100 tag) gets a
// transmit stamp when 0xB614 bit 4 is set and none is latched; a received frame the filters keep
// gets a receive stamp when 0xB620 bit 4 is set, none is latched and an EtherType filter
// 0x5CB0-0x5CCC with bits 31 (enable) and 30 (stamp) set, or 0xB634 bits 15:0, names its EtherType.
// A latched stamp stays until its high half is read; later frames do not replace it.
// A reset (CTRL bit 26) or power-on clears the time, the latches and the target.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "devices/tamb/tambregs.h"

namespace emu {

struct EmuTambClockState {
    std::shared_ptr<bool> Alive = std::make_shared<bool>(true);  // the target event checks it
    uint64_t BaseTime = 0;   // the system time at BaseNs
    uint64_t BaseNs = 0;     // virtual time of the last change
    uint32_t LatchedHigh = 0;
    bool ResidueLatched = false;  // 0xB6F8 was read: the next low read answers this time
    uint64_t ResidueTime = 0;
    uint32_t PendingLow = 0;      // 0xB600 as written, for the write of 0xB604
    bool TxLatched = false, RxLatched = false;
    bool TargetFired = false;     // the target written last has toggled the pin
    uint64_t TargetGeneration = 0;  // events of earlier targets or rates do nothing
    // What happened (kept over resets).
    uint32_t PinToggles = 0;
    uint32_t TxStamps = 0, RxStamps = 0;
};

// Makes the clock's state (every type; the registers act only where the controller has a clock).
void TambClockConfigure(EmuTambModel& f);
// A reset or power-on: time 0, nothing latched, no target pending.
void TambClockReset(EmuTambModel& f);
// Whether the function's controller has the clock.
bool TambClockPresent(const EmuTambModel& f);
// The system time now.
uint64_t TambClockNow(EmuTambModel& f);
// A frame leaving the port / a frame the receive filters kept: latches a stamp where it applies.
void TambClockTransmitted(EmuTambModel& f, const std::vector<uint8_t>& frame);
void TambClockReceived(EmuTambModel& f, const std::vector<uint8_t>& frame);
EmuTambRegRows TambClockRegisterRows();

}  // namespace emu
