// The gigabit model's chipset-LAN concern (MAC types 19 to 30): the software flag the MAC shares
// with firmware and hardware, the STATUS bits of reset and configuration, the LANPHYPC toggle and
// forced SMBus that decide whether the PHY answers on MDIO, the shared receive addresses the
// firmware may lock, the indirect register access and the power state in PCI configuration space.
// Other groups: the rows below keep what is written and the keys are refused.
//
// Registers (types 19-30):
//   0x0F00 EXTCNF_CTRL: storage (power-on extcnf=VALUE: the gate bit 7 and the extended
//     configuration pointer in bits 27:16), except bit 5, the software flag: it reads set while
//     swflag_busy takes the read (firmware or hardware hold it), and a write setting it does not
//     stick while swflag_lost takes the write. 0x0F08 the extended configuration's size: storage
//     (power-on extcnf_size=VALUE).
//   0x0008 STATUS: bit 9 (LAN_INIT_DONE) reads set after power-on and every global reset, bit 10
//     (PHY reset asserted) after a PHY reset (CTRL bit 31 set, then cleared; or a global reset with
//     bit 31), bit 31 after power-on on type 19; writes clear these bits (and change no other).
//   0x0000 CTRL bits 16/17 (LANPHYPC override and value): a write with 16 set and 17 clear,
//     followed by one with 16 clear, is a LANPHYPC toggle: CTRL_EXT bit 2 (LANPHYPC done) sets.
//   0x0018 CTRL_EXT bit 11 (force SMBus): storage, read by the PHY access rule below.
//   0x0020 MDIC: the PHY answers (phy_access=):
//     ready    at once (the default)
//     toggle   only after a LANPHYPC toggle (until power-off)
//     smbus    only after a LANPHYPC toggle and while CTRL_EXT bit 11 is clear
//     never    never
//     A frame the PHY does not answer is ready with the error bit 30; a write is lost.
//   Receive addresses 0x5408 + 8n (n 1-11, types 24-30) and SHRA 0x5438 + 8n (n 0-3, type 23):
//     writes are lost when the FWSM lock (bits 9:7, L) refuses the entry: L = 1 locks all of them,
//     L > 1 those above entry L. FWSM (0x5B54, fwsm=) powers on as 0x40 (PHY reset allowed).
//   0x00F0-0x00F8 OBFF control, OBFF threshold, latency tolerance: storage. PCI configuration words
//     0xA8 and 0xAA (the latency limits): writable.
//   Indirect access: 0x5B64 address, 0x5B6C write data, 0x5B60 command (1 read, 3 write): the
//     command is carried out and bit 2 reads set once indirect_us (default 0) microseconds of
//     virtual time have passed; a read puts the register's value into 0x5B68 (the circuit-breaker
//     filter's blocks are its own space there: tambcbtest.h). Knob indirect=never:
//     bit 2 never sets and nothing is done.
//   PCI power management (a line with caps=pm@0xC8 places its control and status at 0xCC):
//     pm_state=N (0-3) is the power state at power-on; pm_stuck=1 (a key the Frusk part shares,
//     tambyelk.h): writes do not change it.
// Keys (types 19-30 only): extcnf=, extcnf_size=, phy_access=, indirect_us= (at most 1000000),
//   pm_state=, pm_stuck=; knobs KEY=SHAPE[:N][@SKIP] (emufault.h):
//   swflag_busy       reads of EXTCNF_CTRL            busy: bit 5 reads set
//   swflag_lost       writes of EXTCNF_CTRL setting 5  lost: bit 5 does not stick
//   indirect          commands written to 0x5B60       never: no completion
#pragma once

#include <cstdint>

#include "devices/emufault.h"
#include "devices/tamb/tambregs.h"

namespace emu {

class EmuTambModel;

enum class EmuTambPhyAccess { Ready, Toggle, Smbus, Never };

struct EmuTambMokvState {
    EmuTambPhyAccess PhyAccess = EmuTambPhyAccess::Ready;
    uint64_t IndirectNs = 0;
    EmuFaultKnob SwflagBusy, SwflagLost, IndirectFault;
    // STATUS bits 9, 10 and 31 as the MAC sets them.
    uint32_t StatusBits = 0;
    bool LanphypcOverride = false;  // CTRL bit 16 set with bit 17 clear, awaiting its release
    bool Toggled = false;           // a LANPHYPC toggle since power-on
    bool IndirectPending = false;
    bool IndirectStalled = false;   // the indirect knob took the command under way
    uint64_t IndirectDoneAtNs = 0;
    // What happened.
    uint32_t Toggles = 0;
    uint32_t SwflagWrites = 0;      // writes of EXTCNF_CTRL
    uint32_t SharedWritesLost = 0;  // receive-address writes the FWSM lock refused
    uint32_t IndirectCommands = 0;
};

// Reads the keys and sets the power-on values (before they are kept); null state on other groups.
void TambMokvConfigure(EmuTambModel& f);
// A CTRL write, after the core took it (before: CTRL's value before the write).
void TambMokvControlWritten(EmuTambModel& f, uint32_t before, uint32_t value);
// STATUS as read, and a write of it.
uint32_t TambMokvStatusRead(const EmuTambModel& f, uint32_t status);
void TambMokvStatusWritten(EmuTambModel& f, uint32_t value);
// Whether the PHY answers MDIC frames now.
bool TambMokvPhyAnswers(const EmuTambModel& f);
// Power-off (the toggle is forgotten).
void TambMokvPowerReset(EmuTambModel& f);
EmuTambRegRows TambMokvRegisterRows();

}  // namespace emu
