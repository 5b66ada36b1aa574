// The gigabit model's parv concern (MAC types 9 to 12: parv 9 and 10, fesk 11 and 12; 9 and 11 the
// earlier steppings): the global reset's road, the transmit FIFO pointers and the rux PHY's keys.
//
// The global reset (CTRL bit 26, tambmodel.h) on MAC types 9 and 10 is carried out only when it
//   arrives through the I/O window; through the register window or the base driver's transactions
//   it is lost (counted). On every parv type the model counts whether the PHY was held in reset
//   (CTRL bit 31 set before the write) when the MAC reset came.
// PBA 0x1000 on fesk (MAC types 11 and 12): a 40 KB packet buffer, power-on 24 KB receive and 16 KB
//   transmit (the others: 64 KB, tambmodel.h).
// Transmit FIFO pointers 0x3410 (head), 0x3418 (tail), 0x3420 (saved head), 0x3428 (saved tail):
//   storage, power-on 0; a write while the transmitter is enabled (TCTL 0x0400 bit 1) is lost
//   (counted).
//
// The rux PHY of a parv port is on the line: registers 1, 10 and 17 are live (emuphy_paged.h, "The
//   rux"); a reset through CTRL bit 31 leaves it as it is.
// Keys of a function line (parv types only; refused elsewhere):
//   cable_agc=A[,B,C,D]   the AGC codes (1-126) the rux PHY's four pairs start with: one value for
//                         all four, or four (default 10 each, a short cable)
// Fault knob, KEY=SHAPE[:N][@SKIP] (emufault.h):
//   idle_error          reads of the rux PHY's register 10       one: the read answers one idle error
#pragma once

#include <cstdint>

#include "devices/tamb/tambregs.h"

namespace emu {

class EmuTambModel;

struct EmuTambParvState {
    // What happened.
    uint32_t WindowResetsLost = 0;    // types 9 and 10: resets that did not come through the I/O window
    uint32_t ResetsWithPhyHeld = 0;   // MAC resets while CTRL bit 31 held the PHY
    uint32_t ResetsWithPhyRunning = 0;
    uint32_t FifoWritesLost = 0;      // FIFO pointer writes while the transmitter ran
};

// Reads the keys (after the PHY is placed); null state for the other groups.
void TambParvConfigure(EmuTambModel& f);
// A CTRL write with the reset bit: whether the reset is carried out, given its road.
bool TambParvResetTaken(EmuTambModel& f, bool through_io);
// The packet buffer's KB, receive and transmit shares together.
uint32_t TambParvPacketBufferKb(const EmuTambModel& f);
// The power-on values the parv ports change (before they are kept as power-on).
void TambParvPowerOn(EmuTambModel& f);
// The FIFO pointer rows.
EmuTambRegRows TambParvRegisterRows();

}  // namespace emu
