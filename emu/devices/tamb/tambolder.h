// The gigabit model's older layout: the oket group (MAC type 1) keeps 26 registers at other offsets
// than every later type (the receive thresholds and FIFO registers, the receive and transmit ring
// registers, and the first register of the multicast table, the receive addresses and the VLAN
// filter table). On such a function the register is found at its older offset only; the later
// layout's offset of each of the 26 decodes nothing (reads 0, writes are lost). Every other offset
// is the same on both layouts.
//
// The oket group's other differences from the later types:
//   - no PHY and a fibre port (the defaults of phy= and media=, tambmodel.h);
//   - its Microwire EEPROM has no request and grant handshake: EECD's pins always reach the part;
//   - on PCI revision 2 the PCI command register's memory-write-invalidate bit (0x10) is writable
//     (the later types, and the other revisions, keep it at 0). Every function keeps the command
//     word after each write of it (EmuTambModel::CommandWords), so that tests see a bit that was
//     cleared and set again.
#pragma once

#include <cstdint>

#include "devices/tamb/tambregs.h"

namespace emu {

struct EmuTambPersonality;

// The offset at which a function of this personality keeps the register the later layout has at
// `offset`.
uint32_t TambRegisterPlace(const EmuTambPersonality& personality, uint32_t offset);
// True for a later-layout offset that decodes nothing on this personality (one of the 26 on the
// oket group).
bool TambLaterOffsetUnused(const EmuTambPersonality& personality, uint32_t offset);
// The rows of the later-layout offsets (storage on the later types, nothing on the oket group); the
// VLAN filter table's first register and two transmit FIFO pointers are left to their own rows
// (tambrimba.cpp, tambparv.cpp), which ask TambLaterOffsetUnused.
EmuTambRegRows TambOlderRegisterRows();
// The PCI command register of an oket function.
void TambOlderConfigure(EmuTambModel& f);

}  // namespace emu
