// The 10G model's embedded Sarvo designs (SarvoEM_x, SarvoEM_a): the design-dependent registers, the
// internal PHY's registers behind the sideband bus, the x-SFP design's port expander and retimer on
// the I2C lines, and the a-SFP design's external PHY on MDIO.
//
// Registers (plain storage unless said here):
//   0x11178 NW_MNG_IF_SEL: at power-on the line's mng_if_sel, by default the value the design expects
//     (a-KR, a-KR-L 0x500; a-SFP-N 0x20000001; a-SFP 0x290020FB: the external PHY's MDIO address 31
//     valid; the other designs 0)
//   0x11158 (bits 6-7), 0x04240 (bit 16), 0x00020 (the SDP multiplexer bits): hold what was written
// Internal PHY (sideband target 0; LAN port 0's registers, port 1's 0x4000 higher; dravophy.h's
// sideband pair): the link control 0x420C bit 31 and the PMD control 0x5054 bit 31 (restart) are
// counted and read clear; a restart of the link control with bit 29 (auto-negotiation) set sets bit 28
// (auto-negotiation complete) of the port's link status 0x4200. Every other register of every target
// (target 1 register 0x4000, target 2 register 0x4C included) holds what was written.
//
// x-SFP (device 0x3074): both functions' I2C lines reach the adapter's one port expander and retimer
// (function 1's only while its SDP register 0x00020 bit 1 steers the shared bus to it; otherwise they
// do not acknowledge):
//   port expander at 0xE0: byte registers (a write transfer: register, then values; a read: the
//     register written last, then the values from there; all 0xFF at power-on). Bit 1 of register 1
//     (output level) and of register 3 (clear: an output) is the retimer's reset pin: the retimer is
//     held in reset while both bits are clear and starts once released
//   retimer at 0xBE, combined protocol with its checksum (dravoi2c.h's slave): 16-bit registers;
//     0x2 scratch (the line's retimer_scratch at power-on, default 0; a reset clears it), 0x181 reset
//     status (1 at power-on; after a reset 0 until retimer_ready_ms of virtual time have passed since
//     the release, then 1), 0x5001 EEPROM status (bit 0: loaded), the per-port registers 0x12AD,
//     0x12B0, 0x1AAD, 0x1AB0 (+ 0x1000 for port 1) and any other register hold what was written. The
//     retimer is a Cortina part: register 0 reads its identifier 0x03E5 and its EEPROM controller
//     (emuphy.h's EmuCortinaEeprom: 0x5005-0x5009, the reload 0x000D, 17, 20) answers on the registers
// a-SFP (device 0x3083): the external PHY (phy=sfp_ext, the default there, at phy_addr, default 31) on
//   MDIO device 0: 0x19F the part identifier (ext_phy_part, default 0; 0x10 is the four-port part), the
//   mode registers 0x12B0 + 0x1000 x slice and any other register hold what was written. It is a
//   Cortina part: device 0's register 0 reads the identifier 0x03E5 and the EEPROM controller of
//   EmuCortinaEeprom answers on device 0's registers
// x-1G-T (device 0x3076) and the a-1G-T pair: the one-gigabit copper PHY (phy=c22, the default there,
//   at phy_addr) answers clause 22 only: registers 2 and 3 the identifier (phy_id, default 0x01410DD0;
//   0x01410EA0 the other part), register 22 the page, every other register of a page holds what was
//   written
// a-1G-T, a-1G-T-L (devices 0x3089, 0x308A): the firmware also drives that PHY, one per function,
//   behind host-interface command 0x05 (dravohif.cpp): a 24-byte block (data length 0x14;
//   byte 4 the port, which must be the function's LAN port; bytes 6-7 the activity, little-endian;
//   four big-endian data words from byte 8), answered with status 1 and four big-endian data words
//   from byte 4 (data length 16). Activities: 1 and 5 the two reset steps (5 takes the link down), 2
//   link set-up (data word 0 kept; reply word 0 is 1 while the PHY is over temperature, which leaves
//   the link down; else the link comes up with auto-negotiation complete), 3 link information (word
//   0: bit 24 auto-negotiation complete, bits 20/21 the set-up's bits 16/17, bits 28/29 the partner's
//   asymmetric/symmetric pause, bit 25 over temperature), 4 force link down, 7 PHY information (word 0
//   bits 0-5 the speeds, bits 16-31 the identifier's high word; word 1 the identifier's low word with
//   the revision in bits 0-3). Another activity, port or length: status 0. Replies with another
//   status: fault_0x05=STATUS[:N] (the model header's table)
//
// NVM (SarvoEM_a): word 0x49 points at the feature-configuration module and word 0x4E at the immediate-
// field module (a pointer with bits 14:0 all ones: none; the feature pointer with bit 15 counts 4 KB,
// the immediate pointer is always a word address). A module's first word is its length L in words, then
// L / 2 pairs of an ID word and a value word. The default image has the feature module at 0x780 with
// IDs 1, 2, 3 (values 0, 1, 0x64) and the immediate-field module at 0x7C0 with IDs 0x10, 0x11 (0, 1).
// Host-interface command 0x3A (dravohif_nvm.cpp) writes items into one of them: byte 4 the module (0
// feature configuration, 1 immediate fields), bytes 8-9 the data length (big-endian, a multiple of 4),
// the data from byte 12 on (buffer register 0x1580C): items of four bytes, ID then value, each most
// significant byte first. Each item's ID must be in the module; the values change in the shadow RAM,
// which is then committed (dravonvm.h). An unknown ID, another module byte, a length past the buffer or
// a design other than SarvoEM_a fail it with nothing changed; fault_0x3A refuses it.
//
// Keys of a function line:
//   mng_if_sel=VALUE          NW_MNG_IF_SEL at power-on (default: the design's)
//   retimer_scratch=VALUE     the retimer's scratch register at power-on (default 0)
//   retimer_ready_ms=N        the retimer's reset completes N ms after the release (default 100)
//   ext_phy_part=VALUE        the a-SFP external PHY's part identifier (default 0)
//   fw_phy_id=VALUE           the firmware PHY's identifier with its revision (default 0x01410CC1)
//   fw_phy_speeds=BITS        its speeds, bits 0-5 10M, 100M, 1G, 2.5G, 5G, 10G (default 0x7)
//   fw_phy_partner_pause=N    the partner's pause bits, bit 0 asymmetric, bit 1 symmetric (default 3)
//   fw_phy_overtemp=0|1       the firmware PHY is over temperature (default 0)
//   phy=aq                    the port's PHY is the Aquantia-family 10GBASE-T PHY (emuphy_aq.h; the
//                             default of the x-10G-T and a-10G-T designs): its identifier from phy_id
//                             (default 0x01540240 on SarvoEM_x, 0x01540250 on SarvoEM_a), the speed
//                             abilities 1.4 (0x0031) and PMA extended abilities 1.0xB (0x00A4) of a
//                             10GBASE-T PHY, its flash behind the NVR interface of device 30
//   phy_flash=spi|dataflash   that PHY's flash kind (default spi; dataflash: the DataFlash id 1F 24 00
//                             with 256-byte pages)
// Fault knobs (the model header's table):
//   retimer_reset=never       occasions: retimer resets; the reset status never reads 1
//   retimer_eeprom=unloaded   occasions: retimer resets; the EEPROM status reads bit 0 clear
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>

#include "devices/dravo/dravoi2c.h"
#include "devices/emufault.h"
#include "devices/emumdio.h"
#include "devices/emuphy.h"

namespace emu {

class EmuAquantiaPhy;
struct EmuDravoAdapter;
class EmuDravoModel;
class EmuHost;
struct EmuDravoSideband;
struct EmuDravoI2c;
struct EmuFunctionDesc;

// The x-SFP design's port expander: byte registers as the kit's byte-addressed EEPROM keeps them,
// whose registers 1 and 3 drive the retimer's reset pin.
class EmuDravoPortExpander : public EmuI2cEeprom {
public:
    EmuDravoPortExpander() { Bytes.fill(0xFF); }
    bool Receive(uint8_t byte) override;

    class EmuDravoRetimer* Retimer = nullptr;  // whose reset pin registers 1 and 3 drive
};

// The retimer shared by the design's two ports.
class EmuDravoRetimer : public EmuDravoCombinedSlave {
public:
    explicit EmuDravoRetimer(EmuHost& host) : Host_(host) {}
    bool Begin(bool read) override;

    // The reset pin as the port expander drives it.
    void Pin(bool held);

    uint64_t ReadyNs = 100'000'000;
    EmuFaultKnob ResetFault;   // retimer_reset: never
    EmuFaultKnob EepromFault;  // retimer_eeprom: unloaded
    // What happened.
    uint32_t Resets = 0;

private:
    EmuHost& Host_;
    bool Held_ = false;
    bool Never_ = false;
    uint64_t ReadyAtNs_ = 0;  // 0: no reset pending
};

// A bus device that answers only while the function's SDP bit 1 steers the shared bus to port 1.
class EmuDravoSteeredSlave : public EmuI2cSlave {
public:
    EmuDravoSteeredSlave(EmuDravoModel& function, std::shared_ptr<EmuI2cSlave> inner)
        : Function_(function), Inner_(std::move(inner)) {}
    bool Begin(bool read) override;
    bool Receive(uint8_t byte) override { return Inner_->Receive(byte); }
    uint8_t Send() override { return Inner_->Send(); }

private:
    EmuDravoModel& Function_;
    std::shared_ptr<EmuI2cSlave> Inner_;
};

// The a-SFP design's external PHY: a Cortina part, its EEPROM controller on device 0's registers.
class EmuDravoSfpExtPhy : public EmuPhyDevice {
public:
    explicit EmuDravoSfpExtPhy(uint16_t part);
    uint16_t Read45(uint32_t device, uint32_t reg) override;
    void Write45(uint32_t device, uint32_t reg, uint16_t value) override;
    std::map<uint32_t, uint16_t> Registers;  // device << 16 | register -> value
    std::shared_ptr<EmuCortinaEeprom> Cortina;

private:
    template <typename Access>
    uint16_t OnDevice0(Access access);
};

// The firmware-managed PHY of a function (a-1G-T designs).
struct EmuDravoFwPhy {
    uint32_t Id = 0x01410CC1;
    uint32_t Speeds = 0x7;
    uint32_t PartnerPause = 3;
    bool OverTemperature = false;
    // State.
    bool LinkUp = false;
    uint32_t Setup = 0;  // data word 0 of the last link set-up
    bool SetUp = false;  // a link set-up was taken
    // What happened.
    std::map<uint16_t, uint32_t> Activities;  // by activity number
};
EmuDravoFwPhy& DravoFwPhy(EmuDravoModel& function);
// On the wire (dravolink.h): the speeds the firmware PHY's last link set-up asked for (data word 0 bits
// 0-5: 10 Mb/s, 100 Mb/s, 1 Gb/s, 2.5 Gb/s, 5 Gb/s, 10 Gb/s); any speed before the first set-up.
uint32_t DravoFwPhyWireSpeeds(EmuDravoModel& function);

// The adapter's x-SFP devices; null on every other design.
struct EmuDravoSarvoEm {
    std::shared_ptr<EmuDravoPortExpander> Expander;
    std::shared_ptr<EmuDravoRetimer> Retimer;
    std::shared_ptr<EmuCortinaEeprom> Cortina;  // the retimer's EEPROM controller
};
EmuDravoSarvoEm* DravoSarvoEm(EmuDravoModel& function);

namespace sarvoemnvm {
constexpr uint32_t kFeaturePointer = 0x49, kImmediatePointer = 0x4E;
constexpr uint32_t kFeatureAt = 0x780, kImmediateAt = 0x7C0;
}  // namespace sarvoemnvm

// The SarvoEM_a default image's two modules (the NVM image's builder).
void DravoSarvoEmBuildNvmWords(EmuDravoAdapter& adapter);

// Hooks of the core: NW_MNG_IF_SEL's power-on value (before the power-on values are kept), the x-SFP
// devices on a function's I2C lines, and a write of the sideband bus (the value stored).
void DravoSarvoEmConfigure(EmuDravoModel& function);
void DravoSarvoEmPlug(EmuDravoModel& function, EmuDravoI2c& cage);
uint32_t DravoSarvoEmSidebandStore(EmuDravoSideband& sb, uint64_t key, uint32_t value);
// The a-SFP design: its default PHY kind, and the PHY a line with phy=sfp_ext carries.
bool DravoSarvoEmExternalPhyDefault(uint16_t device_id);
std::shared_ptr<EmuDravoSfpExtPhy> DravoMakeSfpExtPhy(const EmuFunctionDesc& d);
// The x-1G-T design and the a-1G-T pair: their default PHY kind, and the clause 22 PHY a line with phy=c22 carries.
bool DravoSarvoEmOneGigPhyDefault(uint16_t device_id);
std::shared_ptr<EmuPhyDevice> DravoMakeOneGigPhy(const EmuFunctionDesc& d);
// The x-10G-T and a-10G-T designs: the Aquantia-family PHY is their default.
bool DravoSarvoEmAquantiaPhyDefault(uint16_t device_id);
// The Aquantia-family 10GBASE-T PHY a line with phy=aq carries: identifier from phy_id (default
// `default_id`), a SPI flash or, with phy_flash=dataflash, a DataFlash part set to 256-byte pages.
std::shared_ptr<EmuAquantiaPhy> DravoMakeAquantiaPhy(const EmuFunctionDesc& d, uint32_t default_id);

}  // namespace emu
