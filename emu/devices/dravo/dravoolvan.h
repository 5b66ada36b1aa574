// The 10G model's olvan concern: what the first generation has beyond the other concerns.
//
//   0x04800 analog register window (per function): bits 15:8 the analog register, bits 7:0 the data.
//     A write with bit 16 set is a read: bits 7:0 then show the register's value; a write without
//     it stores bits 7:0 in the register. The analog registers (256 bytes) read 0 at power-on, except
//     with analog_powered_down=1: register 0x24 bit 4 (power down) and bits 7:4 of 0x0B, 0x0C, 0x0D
//     set, as a port powered down before the driver starts leaves them. Register 0x24 bit 0 loops the
//     port in the analog core (the transceiver loop source of dravodata.h).
//   0x110B0 (olvan): bits 6, 9, 18 and 21 read set after every reset, until written clear.
//   PCI Express device control 2 (capability + 0x28): bits 4:0 (completion timeout range and disable)
//     are writable on olvan.
//   0x11000 PCIe general control and the VLAN filter's pool-index arrays 0x0A200-0x0A9FF hold what is
//     written (the receive-address rows above entry 15 share those offsets on later generations;
//     olvan has 16 entries).
//   The tn copper PHY (EmuDravoTnPhy, identifier 0x00A19410): the default PHY of olvan's copper
//   devices (phy=tn on any line; phy_reset_fault applies), the copper PHY of dravophy.h with:
//     1.2, 1.3   identifier; 1.4 speed abilities 0x0011 (10G, 1G); 1.0xB PMA extended abilities
//                0x0024 (10GBASE-T, 1000BASE-T)
//     4.0        PHY XS control: writing bit 15 resets the PHY (as the copper PHY of dravophy.h)
//     30.1       vendor status: bit 3 link up (tn_link=0 clears it), bit 4 1 Gb/s
//     30.0xB     firmware version 0x0110
//     the other registers as the copper PHY has them
//
//   The NVM image with sfp_init_list=1 (adapter-wide): word 0x2B points to an SFP initialisation-script
//   list at 0x100 with scripts for module types 0 (direct attach), 1 (SR) and 2 (LR) at 0x110, 0x120
//   and 0x130; each writes two words to PHY registers 1.0xC000 and 1.0xC001 (0x0D00/0x0D01,
//   0x0511/0x0512, 0x0722/0x0723) and waits 1 ms.
//
// Keys of a function line: analog_powered_down=1, tn_link=0, sfp_init_list=1.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>

#include "devices/dravo/dravophy.h"

namespace emu {

class EmuDravoModel;
struct EmuDravoAdapter;
struct EmuFunctionDesc;

constexpr uint32_t kDravoTnPhyId = 0x00A19410;

// The tn PHY: the 10G copper PHY of dravophy.h (its reset and auto-negotiation behaviour) with the tn
// identifier and registers.
class EmuDravoTnPhy : public EmuDravoCopperPhy {
public:
    explicit EmuDravoTnPhy(bool link_up);
};

// The function's analog registers.
struct EmuDravoAnalog {
    std::array<uint8_t, 256> Registers{};
    uint32_t Reads = 0, Writes = 0;
};

// The function's analog registers, made (and its key read) the first time they are asked for.
EmuDravoAnalog& DravoAnalog(EmuDravoModel& function);
// Reads the olvan keys of a line and sets olvan's power-on values (before they are kept).
void DravoOlvanConfigure(EmuDravoModel& function, const EmuFunctionDesc& desc);
// The olvan words of the default NVM image (the SFP initialisation-script list).
void DravoBuildOlvanNvmWords(EmuDravoAdapter& adapter, const EmuFunctionDesc& desc);
// The tn PHY for a function line.
std::shared_ptr<EmuDravoTnPhy> DravoMakeTnPhy(const EmuFunctionDesc& desc);

}  // namespace emu
