// The PHYs of the emulated module-4 controller, on the kit's MDIO bus (emumdio.h):
//  - EmuPellFirmwarePhy: a 10G PHY run by firmware. 1.0x0000 bit 15 resets it (the firmware stops),
//    1.0xC300 = 2 starts the firmware; while it runs the heartbeat 3.0xD7EE moves on every read.
//    3.0xD7FD reads 0 while the firmware is stopped, 0x30 once it runs, 0x70 with link; 3.0x21 bit
//    15 is the link, 7.0x30 the speed (0x09 with link). 4.0xC000 bit 14 is the PHY loopback. A
//    first read of 0 of 3.0xD7FD followed by the writes 0xC0, 0x40 to 3.0xE854 is what the driver
//    does to a PHY that has not come out of reset: it runs from then on. Every other register holds
//    what was written; 1.2/1.3 identify it.
//  - EmuPellGigabitPhy: a clause-22 1G PHY: register 0 bit 15 resets and clears itself, register 1
//    bit 2 is the link; the others hold what was written.
// Link comes from the model (the port's wire).
#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "devices/emufault.h"
#include "devices/emumdio.h"

namespace emu {

class EmuPellFirmwarePhy : public EmuPhyDevice {
public:
    static constexpr uint32_t kId1 = 0x03A1, kId2 = 0xB6A2;
    uint16_t Read45(uint32_t device, uint32_t reg) override;
    void Write45(uint32_t device, uint32_t reg, uint16_t value) override;
    uint32_t LoopbackMode() const override;

    bool Running = true;         // the firmware runs
    EmuFaultKnob NoHeartbeat;    // phy_heartbeat=none, counting heartbeat reads
    std::function<bool()> Link;  // the wire's link; the PHY loopback counts as link
    std::map<uint32_t, uint16_t> Registers;  // device << 16 | register
    uint16_t Heartbeat = 0;
    uint32_t Starts = 0, Resets = 0;  // firmware starts, PHY resets
    bool SawZeroReady = false;

private:
    bool LinkUp() const;
};

class EmuPellGigabitPhy : public EmuPhyDevice {
public:
    uint16_t Read45(uint32_t device, uint32_t reg) override { return Read22(reg | device << 5); }
    void Write45(uint32_t device, uint32_t reg, uint16_t value) override { Write22(reg | device << 5, value); }
    uint16_t Read22(uint32_t reg) override;
    void Write22(uint32_t reg, uint16_t value) override;

    std::function<bool()> Link;
    std::map<uint32_t, uint16_t> Registers;
    uint32_t Resets = 0;
};

}  // namespace emu
