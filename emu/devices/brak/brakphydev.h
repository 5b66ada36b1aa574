// PHY models of the emulated 40G ports behind the MDIO block (brakmdio.h), with the loopback
// registers the module's loopback code uses:
//   Sintrel (both generations): 1.0xE400 bit 15 external loopback; 4.0xC444 PHY loopback control (bit 11
//   on); 4.0xE812 reads 0x3310 while a loopback is active; 7.0x0001 reads bits 2 and 5 set while the
//   external loopback is on.
//   Clause 22: register 22 selects the page; register 18 of page 6, bit 3, is the external loopback.
// A model plugged at a port's PHY address also answers the firmware's PHY-register commands (0x0628,
// 0x0629 with selector 1) of the functions on that port.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "devices/brak/brakmdio.h"

namespace emu {

class EmuBrakModel;

class EmuBrakSintrelPhy : public EmuBrakPhyDevice {
public:
    uint16_t Read45(uint32_t device, uint32_t reg) override;
    void Write45(uint32_t device, uint32_t reg, uint16_t value) override;
    uint32_t LoopbackMode() const override;
    // The loopback never shows in 4.0xE812 (a PHY that does not take it).
    bool NeverLoops = false;
    std::map<uint32_t, uint16_t> Registers = {{0x10002, 0x7A4E}, {0x10003, 0x2B41}};

private:
    uint16_t Get(uint32_t device, uint32_t reg) const;
};

class EmuBrakClause22Phy : public EmuBrakPhyDevice {
public:
    uint16_t Read45(uint32_t device, uint32_t reg) override { return Read22(reg | device << 5); }
    void Write45(uint32_t device, uint32_t reg, uint16_t value) override { Write22(reg | device << 5, value); }
    uint16_t Read22(uint32_t reg) override;
    void Write22(uint32_t reg, uint16_t value) override;
    uint32_t LoopbackMode() const override;
    uint16_t Page = 0;
    std::map<uint32_t, uint16_t> Registers;  // page << 5 | register (register 22 is the page itself)
};

// The PHY model a function's port has by its device group (the Sintrel devices, the clause-22
// device), plugged at the port's PHY address the first time it is asked for; null for other devices.
EmuBrakPhyDevice* BrakPortPhy(EmuBrakModel& function);

}  // namespace emu
