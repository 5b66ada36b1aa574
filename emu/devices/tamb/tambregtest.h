// The gigabit model's registers as the diagnostics' register tests see them:
//   - bits that hold: on MAC ids below 63 the registers of the pattern tests keep only their
//     implemented bits; the others read 0 whatever was written (ring base and length low bits, the
//     16-bit heads, tails, thresholds and timers, the VLAN EtherType, TIPG's top bits). The oket
//     group keeps its own masks, at its older offsets; MAC ids 53 and 54 hold what was written. One step
//     over every register read (EmuTambModel::ReadDword).
//   - power-on values of the brindo family and later parts (MAC types 31 and above): CTRL, EECD,
//     the flow-control address, type and VLAN EtherType registers and, by part, the receive and
//     transmit controls, the wake-up and management registers, as a CTRL reset leaves them.
// Fault knobs, KEY=SHAPE[:N][@SKIP] (emufault.h):
//   key                 occasion counted                 shapes: effect
//   reg_stuck_OFFSET    reads of the register (offset    low|high: the bits of reg_stuck_bits_OFFSET
//                       in the window, as the function   (default 1) read 0 or 1 (e.g.
//                       keeps it)                        reg_stuck_0x2808=high reg_stuck_bits_0x2808=0x80)
//   phy_stuck_REG       MDIC reads of PHY register REG   low|high: the bits of phy_stuck_bits_REG
//                       (0-31)                           (default 1) read 0 or 1
#pragma once

#include <cstdint>
#include <map>

#include "devices/emufault.h"

namespace emu {

class EmuTambModel;

struct EmuTambRegTestState {
    std::map<uint32_t, uint32_t> HoldingBits;  // offset -> the bits the register keeps
    EmuNumberedFaultKnobs Stuck;
    std::map<uint64_t, uint32_t> StuckBits;
    EmuNumberedFaultKnobs PhyStuck;
    std::map<uint64_t, uint32_t> PhyStuckBits;
};

// Reads the knobs and works out the masks of the function's part.
void TambRegTestConfigure(EmuTambModel& f);
// Puts the part's power-on values into the register file (before it keeps them as power-on).
void TambRegTestPowerOn(EmuTambModel& f);
// A register read's value after the masks and the stuck bits.
uint32_t TambRegTestRead(EmuTambModel& f, uint32_t offset, uint32_t value);
// An MDIC read's answer after the stuck PHY bits.
uint16_t TambRegTestPhyRead(EmuTambModel& f, uint32_t reg, uint16_t value);

}  // namespace emu
