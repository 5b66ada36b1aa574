// The emulated 40G adapter's MDIO block: four MDIO ports shared by the adapter's functions, each with
// a command register (0x8818C + 4 x p) and a data register (0x8819C + 4 x p). The PHY-address
// registers 0x881C0 + 4 x p (bits 0-4 interface bits, bits 5-9, 10-14, 15-19, 20-24 the addresses of
// PHY 0-3 of that MDIO port) are the function's own registers, holding what was written (power-on 0).
// Behind every
// address of every MDIO port sits a PHY device (EmuPhyDevice); an address with nothing plugged in
// holds a plain register file (EmuRegisterPhy) once something touches it.
//
// Command word (register 0x8818C + 4 x p): bit 30 busy (set by the write that starts a command, reads
// clear once the command is done), bits 29-28 start code (01 clause 22, 00 clause 45), bits 27-26
// operation (clause 22: 10 read, 01 write; clause 45: 00 address, 01 write, 11 read, 10 read with
// post-increment), bits 25-21 PHY address, bits 20-16 register (clause 22) or device (clause 45),
// bits 15-0 the register address of a clause 45 address cycle. Data register: bits 15-0 the value a
// write sends; a read puts its result in bits 31-16.
//
// Its keys (mdio_busy_us, mdio_fault) are in the model's table (brakmodel.h); they act on the MDIO
// ports as the function that gives them starts.
#pragma once

#include <cstdint>

#include "devices/emumdio.h"

namespace emu {

class EmuBrakModel;

// The command and data registers of the adapter's MDIO ports (0x...+ 4 x port).
constexpr uint32_t kBrakMdioCommandBase = 0x8818C, kBrakMdioDataBase = 0x8819C, kBrakMdioPorts = 4;

// The MDIO registers of a function (called from braklink.cpp's register hook): true when the offset
// is one of them.
bool BrakMdioRead(EmuBrakModel& function, uint32_t offset, uint32_t& value);
bool BrakMdioWrite(EmuBrakModel& function, uint32_t offset, uint32_t value);
// The address of the PHY behind a function's port: MDIO port 0 (the MDIO port number the firmware's
// capabilities give), PHY index = the function's port (0x1C0480 bits 0-1), from the function's
// register 0x881C0.
uint32_t BrakMdioPortAddress(EmuBrakModel& function);

// Register access to the PHY at an address as the firmware makes it (no busy time); a write then
// refreshes the loopback of every function of the adapter (BrakLinkRefreshLoopback).
uint16_t BrakMdioRead45(EmuBrakModel& function, uint32_t mdio_port, uint32_t address, uint32_t device, uint32_t reg);
void BrakMdioWrite45(EmuBrakModel& function, uint32_t mdio_port, uint32_t address, uint32_t device, uint32_t reg,
                     uint16_t value);

}  // namespace emu
