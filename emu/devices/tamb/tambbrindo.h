// The gigabit model's brindo family side (MAC types 31 to 35): the link mode and the MDIO
// configuration, the PCS, the thermal registers and a thermal chip on the bit-banged I2C bus, the
// configuration-done bits, the SFP module's compliance byte and the PF side of the VF mailbox. The
// PCI-configuration CSR window is every personality's.
//
// CTRL_EXT 0x0018 bits 23:22 the link mode at power-on (link_mode=); bit 25 enables I2C, bit 7
//   powers an SFP module or SGMII PHY off (both storage).
// MDICNFG 0x0E04: bit 31 the SGMII PHY on external MDIO, bits 25:21 its address (mdicnfg=VALUE at
//   power-on; storage).
// 0x1010: bits 18-21 configuration done for ports 0-3, set (cfg_done=never: clear).
// PCS 0x4200-0x421C: storage; PCS_LSTAT 0x420C reads pcs_lstat=VALUE (default 0, no link).
// I2C parameters 0x102C (EEWR on the other groups): bit 0x400 data out, 0x800 data output off,
//   0x1000 data in, 0x200 clock out, 0x4000 clock in drive and sample one pair of open-drain lines
//   (emui2cbus.h). The clock line follows the clock-out bit; the data line is released while 0x800
//   is set or 0x400 is set. A thermal chip answers at 8-bit address 0xF8: 256 registers by pointer,
//   the temperatures 0x00, 0x01, 0x23, 0x2A reading emc_temp=T+0..3 (default 30) and the limits
//   0x20, 0x19, 0x1A, 0x30 as written. emc=absent: nothing answers; emc=noack: no slave acknowledges.
// Thermal registers 0x8100 (temperature, read-only), 0x8104 (low threshold), 0x810C (high threshold;
//   writes program the thermal sensor of tambmngtest.h, whose values they read from then on),
//   thermal=T,LOW,HIGH (default 40,95,105).
// SFP: sfp_compliance=BYTE is byte 6 of the module (tambphy.h).
// EECD 0x0010 access errors (eecd_errors=VALUE at power-on, bits 0x38000): 0x8000 blocked, 0x10000
//   aborted, 0x20000 timed out; software cannot set them; a write of 0x40000 clears all three (the
//   bit itself is not kept); on MAC type 33 a write of 0x8000 clears 0x8000.
// PF mailbox (MAC type 32, 34, 35; storage on the others): memory 0x0800 + 64n (16 dwords of VF n),
//   PF control 0x0C00 + 4n: a write of 0x08 asks for the buffer (granted while the VF does not hold
//   it, TambBrindoVfHolds); a write of 0x01 (message for the VF) gives the buffer up, the scripted VF
//   takes the message (VfInbox) and acknowledges it in the cause register (a VF attached to its
//   mailbox reads it itself, tambvfmbx.h); 0x02 (the PF read the VF's
//   message) gives the buffer up. Cause 0x0C80: bit n VF n posted a message, bit 16 + n VF n
//   acknowledged; writing 1 clears. VF reset events 0x0C88: bit n; writing 1 clears.
// Analog registers 0x5B44, 0x5B48, 0x5B4C: a write of (offset << 8) | value keeps the 8-bit value
//   at that offset (Analog) and the register then reads it with the ready bit 31.
// CSR window (configuration dwords 0x26 address, 0x27 data): writing a register offset with bit 31
//   to the address dword shows that register in the data dword; a write of the data dword while
//   bit 31 is set writes the register.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "devices/emui2cbus.h"
#include "devices/tamb/tambregs.h"

namespace emu {

constexpr uint32_t kTambBrindoVfs = 8;
constexpr uint32_t kTambBrindoMailboxWords = 16;

struct EmuTambBrindoState {
    EmuI2cLineBus Bus;
    std::shared_ptr<EmuI2cEeprom> Emc;  // null with emc=absent
    uint32_t Temperature = 40, LowThreshold = 95, HighThreshold = 105;
    bool CfgDoneNever = false;
    uint32_t PcsLstat = 0;
    // The VF end of the mailbox.
    std::array<bool, kTambBrindoVfs> VfHolds{};
    std::array<std::vector<uint32_t>, kTambBrindoVfs> VfInbox;  // messages the VFs took
    uint32_t PfAcks = 0;                                        // messages the PF acknowledged
    uint32_t LockRefusals = 0;
    uint32_t CsrAddress = 0;
    std::map<uint32_t, uint8_t> Analog;  // register << 8 | offset -> value
};

// Reads the keys of a brindo port (after the PHY is placed); null state elsewhere.
void TambBrindoConfigure(EmuTambModel& f);
// The power-on values the brindo ports change (before they are kept as power-on).
void TambBrindoPowerOn(EmuTambModel& f);
// The I2C parameters register on a brindo port (0x102C); false on the other groups (EEWR there).
bool TambBrindoI2cWrite(EmuTambModel& f, uint32_t value);
bool TambBrindoI2cRead(EmuTambModel& f, uint32_t* value);
// A write of EECD: the value kept for the access-error bits (the others as written).
uint32_t TambBrindoEecdWrite(EmuTambModel& f, uint32_t before, uint32_t value);
// A write of configuration space: the CSR window.
void TambCsrWindowConfigWritten(EmuTambModel& f, uint32_t offset, int width, uint32_t value);
// The VF n posts a message to the PF (memory and cause bit n), or is reset (event bit n).
void TambBrindoVfPost(EmuTambModel& f, uint32_t vf, const std::vector<uint32_t>& words);
void TambBrindoVfReset(EmuTambModel& f, uint32_t vf);
// The rows of the brindo registers.
EmuTambRegRows TambBrindoRegisterRows();

}  // namespace emu
