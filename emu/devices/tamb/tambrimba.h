// The gigabit model's rimba group (MAC types 2 and 3): what its MACs do apart from the others.
//
// MAC type 2 has no MDI control register (MDIC holds what is written and never reads ready): its
// PHY answers clause 22 frames clocked on CTRL's pins (emumdiobits.h): bit 21 MDC and bit 20 MDIO,
// each driven by the MAC while its direction bit is set (25 for MDC, 24 for MDIO). While bit 24 is
// clear, a read of CTRL shows in bit 20 the level the PHY puts on the line (1 when released).
// The PHY's reset line is software pin 4 on CTRL_EXT: with its direction bit 8 set, data bit 4 clear
// holds the copper PHY in reset (as CTRL bit 31 does, tamblink.h); setting bit 4, or clearing bit 8,
// lets it go.
// Fibre ports: CTRL bit 19 (software pin 1) reads set while no signal arrives, clear while one does.
// MAC type 3 writes to an odd entry i of the VLAN filter table (0x5600, 128 entries) also land in
// entry i - 1.
// The EEPROM pins of EECD reach the part without a request (tambnvm.h): the group has no
// request/grant handshake, and bit 7 reads set.
//
// Keys of a function line:
//   reset_io_only=0|1     1: a reset (CTRL bit 26) takes effect only when CTRL is written through
//                         the I/O BAR; written through the register window or the base driver the
//                         write is lost (default 1 on MAC type 3, 0 elsewhere)
#pragma once

#include <cstdint>
#include <memory>

#include "devices/emumdiobits.h"
#include "devices/tamb/tambregs.h"

namespace emu {

struct EmuTambRimbaState {
    std::unique_ptr<EmuMdioBits> Pins;  // MAC type 2: the management pins on CTRL; null elsewhere
    bool ResetIoOnly = false;           // reset_io_only
    bool PhyHeldByPin = false;          // the PHY reset line holds the PHY in reset
    // What happened.
    uint32_t WindowResetsLost = 0;      // resets written by another road than the I/O BAR and lost
    uint32_t PhyResetsOnPin = 0;        // the PHY reset line asserted
};

// Reads the group's keys (after the PHY side is configured); every function has the state.
void TambRimbaConfigure(EmuTambModel& f);
// The MAC's reset: the management pins back to idle.
void TambRimbaReset(EmuTambModel& f);
// CTRL as read: bit 20 from the line while the MAC does not drive it.
uint32_t TambRimbaControlRead(EmuTambModel& f, uint32_t value);
// CTRL after a write: the management pins.
void TambRimbaControlWritten(EmuTambModel& f);
// Whether a CTRL write asking for a reset takes effect (false: the whole write is lost).
bool TambRimbaTakesReset(EmuTambModel& f, bool through_io);
// CTRL_EXT after a write: the PHY reset line.
void TambRimbaCtrlExtWritten(EmuTambModel& f, uint32_t value);
// Fibre: CTRL bit 19 set means no signal.
bool TambRimbaSignalInverted(const EmuTambModel& f);
// False on MAC type 2, which has no MDIC.
bool TambRimbaHasMdic(const EmuTambModel& f);
// The VLAN filter table's row.
EmuTambRegRows TambRimbaRegisterRows();

}  // namespace emu
