// The MDIO bus of an emulated adapter with the PHY devices behind it, for any family's model: a
// number of MDIO ports, each with 32 PHY addresses. Behind every address sits a PHY device
// (EmuPhyDevice); an address with nothing plugged in holds a plain register file (EmuRegisterPhy)
// once something touches it. The model maps its own command and data registers onto the bus and
// hands each completed command to Run as an MDIO frame.
//
// Frames: start code 01 is clause 22 (operation 10 read, 01 write; the field is the register),
// 00 clause 45 (operation 00 address, 01 write, 11 read, 10 read with post-increment; the field is
// the device, the register address is latched per PHY address by the address cycle).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>

#include "devices/emufault.h"

namespace emu {

// A PHY on the MDIO bus. Clause 45 accesses name a device (MMD, 0-31) and a 16-bit register; clause 22
// accesses a register 0-31. Implementations keep their own state; the bus calls them at the moment a
// command completes.
class EmuPhyDevice {
public:
    virtual ~EmuPhyDevice() = default;
    virtual uint16_t Read45(uint32_t device, uint32_t reg) = 0;
    virtual void Write45(uint32_t device, uint32_t reg, uint16_t value) = 0;
    // Clause 22; by default register r is clause 45 device 0 register r.
    virtual uint16_t Read22(uint32_t reg) { return Read45(0, reg); }
    virtual void Write22(uint32_t reg, uint16_t value) { Write45(0, reg, value); }
    // The loopback the PHY's registers put on its port, as a loopback mode code of the access layer
    // (0 none, 2 PHY, 4 external, 7 PCS, ...). The model asks again after every write that reaches
    // the PHY; the port's wire loopback follows it.
    virtual uint32_t LoopbackMode() const { return 0; }
    // True while the PHY sends the frames arriving from the far end back to it (line loopback).
    virtual bool LineLoopback() const { return false; }
    // False when the PHY fails an access of a clause 45 register: a firmware's PHY-register
    // commands then answer an error and do nothing. MDIO itself has no error answer: the bus
    // carries such an access out as usual.
    virtual bool Answers(uint32_t /*device*/, uint32_t /*reg*/, bool /*write*/) const { return true; }
};

// The default PHY: every register holds what was written (unset ones read 0, except identifier
// registers 1.2 and 1.3, which read 0x7A4E and 0x2B41).
class EmuRegisterPhy : public EmuPhyDevice {
public:
    uint16_t Read45(uint32_t device, uint32_t reg) override;
    void Write45(uint32_t device, uint32_t reg, uint16_t value) override;
    // device << 16 | register -> value.
    std::map<uint32_t, uint16_t> Registers = {{0x10002, 0x7A4E}, {0x10003, 0x2B41}};
};

// One MDIO port.
struct EmuMdioPort {
    uint32_t Command = 0;
    uint32_t Data = 0;
    uint64_t BusyUntilNs = 0;      // the running command completes then
    bool Pending = false;          // a command is running
    bool Stuck = false;            // the running command never completes (mdio_fault)
    uint16_t Address45[32] = {};   // clause 45 register address latched per PHY address
    std::array<std::shared_ptr<EmuPhyDevice>, 32> Phys;  // by PHY address; null: nothing yet
    uint32_t Commands = 0;         // commands started on this port
};

// One MDIO frame as a command register carries it.
struct EmuMdioFrame {
    bool Clause22 = false;
    uint32_t Operation = 0;  // bits 1-0
    uint32_t Address = 0;    // PHY address, 0-31
    uint32_t Field = 0;      // clause 22 register or clause 45 device, 0-31
    uint16_t Data = 0;       // what a write sends; the register address of a clause 45 address cycle
};

// The adapter's MDIO ports.
struct EmuMdioBus {
    EmuMdioBus();
    std::array<EmuMdioPort, 4> Ports;
    uint64_t BusyNs = 0;
    EmuFaultKnob Fault;  // mdio_fault, counting the commands started on any port

    // The PHY at an address of an MDIO port (a register-file PHY is made when none is plugged in);
    // null for a port or an address beyond the bus.
    EmuPhyDevice* Phy(uint32_t mdio_port, uint32_t address);
    // Puts a PHY model at an address (null: the address answers with a fresh register file again).
    void Plug(uint32_t mdio_port, uint32_t address, std::shared_ptr<EmuPhyDevice> phy);

    enum class Outcome { None, Read, Wrote };
    // Carries a frame out on an MDIO port against the PHY it addresses: a read puts the register's
    // value in *value; Wrote tells the caller the PHY's registers changed.
    Outcome Run(uint32_t mdio_port, const EmuMdioFrame& frame, uint16_t* value);
};

}  // namespace emu
