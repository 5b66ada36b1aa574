// The emulated 40G adapter's MDIO block: four MDIO ports shared by the adapter's functions, each with
// a command register (0x8818C + 4 x p) and a data register (0x8819C + 4 x p). The PHY-address
// registers 0x881C0 + 4 x p (bits 0-4 interface bits, bits 5-9, 10-14, 15-19, 20-24 the addresses of
// PHY 0-3 of that MDIO port) are the function's own registers, holding what was written (power-on 0).
// Behind every
// address of every MDIO port sits a PHY device (EmuBrakPhyDevice); an address with nothing plugged in
// holds a plain register file (EmuBrakRegisterPhy) once something touches it.
//
// Command word (register 0x8818C + 4 x p): bit 30 busy (set by the write that starts a command, reads
// clear once the command is done), bits 29-28 start code (01 clause 22, 00 clause 45), bits 27-26
// operation (clause 22: 10 read, 01 write; clause 45: 00 address, 01 write, 11 read, 10 read with
// post-increment), bits 25-21 PHY address, bits 20-16 register (clause 22) or device (clause 45),
// bits 15-0 the register address of a clause 45 address cycle. Data register: bits 15-0 the value a
// write sends; a read puts its result in bits 31-16.
//
// Machine keys (per function; they act on the MDIO ports as that function starts):
//   mdio_busy_us=N            a command stays busy N microseconds of virtual time (default 0: done
//                             by the next read of the command register)
//   mdio_fault=stuck[:N][@SKIP]  of the commands started, those the fault takes never complete (the
//                             busy bit stays set)
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>

#include "devices/emufault.h"

namespace emu {

class EmuBrakModel;

// A PHY on the MDIO bus. Clause 45 accesses name a device (MMD, 0-31) and a 16-bit register; clause 22
// accesses a register 0-31. Implementations keep their own state; the MDIO block calls them at the
// moment a command completes.
class EmuBrakPhyDevice {
public:
    virtual ~EmuBrakPhyDevice() = default;
    virtual uint16_t Read45(uint32_t device, uint32_t reg) = 0;
    virtual void Write45(uint32_t device, uint32_t reg, uint16_t value) = 0;
    // Clause 22; by default register r is clause 45 device 0 register r.
    virtual uint16_t Read22(uint32_t reg) { return Read45(0, reg); }
    virtual void Write22(uint32_t reg, uint16_t value) { Write45(0, reg, value); }
    // The loopback the PHY's registers put on its port, as a loopback mode code of the access layer
    // (0 none, 2 PHY, 4 external, 7 PCS, ...). Asked again after every write through the MDIO block
    // (and after BrakLinkRefreshLoopback); the port's wire loopback follows it.
    virtual uint32_t LoopbackMode() const { return 0; }
    // True while the PHY sends the frames arriving from the far end back to it (line loopback).
    virtual bool LineLoopback() const { return false; }
    // False when the PHY fails an access of a clause 45 register: the firmware's PHY-register
    // commands (0x0628, 0x0629) then answer an error and do nothing. MDIO itself has no error answer:
    // the MDIO block carries such an access out as usual.
    virtual bool Answers(uint32_t /*device*/, uint32_t /*reg*/, bool /*write*/) const { return true; }
};

// The default PHY: every register holds what was written (unset ones read 0, except identifier
// registers 1.2 and 1.3, which read 0x7A4E and 0x2B41).
class EmuBrakRegisterPhy : public EmuBrakPhyDevice {
public:
    uint16_t Read45(uint32_t device, uint32_t reg) override;
    void Write45(uint32_t device, uint32_t reg, uint16_t value) override;
    // device << 16 | register -> value.
    std::map<uint32_t, uint16_t> Registers = {{0x10002, 0x7A4E}, {0x10003, 0x2B41}};
};

// One MDIO port of the adapter.
struct EmuBrakMdioPort {
    uint32_t Command = 0;
    uint32_t Data = 0;
    uint64_t BusyUntilNs = 0;      // the running command completes then
    bool Pending = false;          // a command is running
    bool Stuck = false;            // the running command never completes (mdio_fault)
    uint16_t Address45[32] = {};   // clause 45 register address latched per PHY address
    std::array<std::shared_ptr<EmuBrakPhyDevice>, 32> Phys;  // by PHY address; null: nothing yet
    uint32_t Commands = 0;         // commands started on this port
};

// The adapter's MDIO ports (a member of EmuBrakAdapter).
struct EmuBrakMdioBus {
    EmuBrakMdioBus();
    std::array<EmuBrakMdioPort, 4> Ports;
    uint64_t BusyNs = 0;
    EmuFaultKnob Fault;  // mdio_fault, counting the commands started on any port

    // The PHY at an address of an MDIO port (a register-file PHY is made when none is plugged in);
    // null for a port above 3 or an address above 31.
    EmuBrakPhyDevice* Phy(uint32_t mdio_port, uint32_t address);
    // Puts a PHY model at an address (null: the address answers with a fresh register file again).
    void Plug(uint32_t mdio_port, uint32_t address, std::shared_ptr<EmuBrakPhyDevice> phy);
};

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
