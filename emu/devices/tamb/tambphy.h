// The gigabit model's PHY side: each function's MDIO bus behind MDIC, the I2C bus behind I2CCMD (PHY
// registers or an SFP module's bytes), the mPHY window and the interconnect register.
//
// MDIC 0x0020: a write with opcode 01 (write) or 10 (read) in bits 27:26 carries out one clause 22
//   frame on the function's MDIO bus at once: the PHY address in bits 25:21 (the Frusk part: MDICNFG's,
//   below), the register in 20:16,
//   the data in 15:0 (a read's answer replaces them). The register then reads ready (bit 28) with
//   the register number echoed in bits 20:16. The PHY (phy=, phy_id=, phy_addr=; the personality,
//   tambstate.h) sits at its address; the vuz and rulo PHYs answer at addresses 1 and 2; every other
//   address answers 0xFFFF and loses writes. Paged registers by family: emuphy_paged.h (the M88s
//   0x01410DD0 and 0x01410EA0 reach MMD registers through registers 13 and 14 of page 0). The M88 of a
//   copper port negotiates on the wire (registers 0, 1, 4, 5, 9, 10, 17), and so do the chipset-LAN
//   PHYs: tamblink.h; the rux of a parv or chipset-LAN port shows the wire's link (registers 1, 10,
//   17): tambparv.h. MAC type 2 has no MDIC (its
//   PHY is on CTRL's pins): tambrimba.h.
// The wyt PHY (the Frusk part's): register 0 bit 14 loops the MAC's frames back inside the PHY, which
//   then shows the MAC a link at its forced speed: register 0 bits 13/6 (00 10, 01 100, 10 1000 Mb/s;
//   both set: 2,500 Mb/s while MMD register 1.4 bit 13 is set, else 1000), bit 8 full duplex.
//   Off the loop the PHY is on the wire: with bit 12 it autonegotiates the speeds of its
//   advertisement (register 4 bits 8:5 10/100 and 11:10 pause, register 9 bits 9:8 1000 full/half,
//   MMD register 7.32 bit 7 2,500 full), without it the link runs at the speed bits 13/6 and 8 force;
//   bit 11 powers it down. Power-on: register 0 0x1140, 4 0x01E1, 9 0x0300, 7.32 0x0080 (every
//   speed). A new control word, or bit 9 (restart) or 15 (reset), which clear themselves, takes the
//   port to the PHY's new setting. Register 1 shows the port's link (bit 2, latched low;
//   bit 5 autonegotiation complete while up). Beside it, at
//   MDIO address 31, its internal port: register 31 selects a page (as written), the other registers
//   hold what was written on their page (WytPort).
// MDICNFG 0x0E04 on the Frusk part (MAC type 38): bits 25:21 name the MDIO address of every MDIC
//   frame; MDIC's own bits 25:21 are not used (power-on 0: the wyt). Other parts: tambbrindo.h, or
//   storage.
// I2CCMD 0x1028: a write starts one command, done at once (ready bit 29). With i2c=phy the command
//   reaches a PHY register: the I2C address in bits 26:24 (1-7 reach the MDIO bus's PHY at that
//   address, 0 nothing), the register in 23:16, a read (bit 27) answers the value with its two bytes
//   swapped, a write takes bits 15:0 swapped. Otherwise (i2c=sfp, the default) bits 24:16 address one
//   of the SFP module's 512 bytes (sfp_id=BYTE, default 0x03, is byte 0; the others read 0 until
//   written): a read answers it in bits 7:0, the other byte of the pair in 15:8; a write stores bits
//   7:0. An address beyond the module (or an I2C PHY address beyond 7) answers the error bit 31.
//   sfp=absent: the cage is empty; every SFP command answers the error bit 31.
// LED control 0x0E00: holds what was written (power-on leds=VALUE, default 0); each write is kept
//   with the virtual time it came at (LedWrites, the last kTambLedWritesKept).
// Every MDIC write frame that reaches the bus is kept in order (PhyWrites: MDIO address, register,
//   data; the last kTambPhyWritesKept), so that a test can see the sequence a PHY was given.
// mPHY window: 0x0024 address and control (bits 15:0 the mPHY register, 16 busy, 29 function
//   override, 30 enable access, 31 access disabled), 0x0E10 data. With mphy_locked=1 the control
//   register starts with bit 31 set: data accesses are lost (reads 0) until a write sets bit 30;
//   a write of bit 31 without bit 30 locks it again. Writes of the data register with bit 29 set are
//   counted apart.
// Cable tests: the M88 (and pemq, vorp), vuz and rulo PHYs carry their own cable test
//   (emuphy_cable.h) with its knobs cable_a .. cable_d=short|open|failed|busy|mismatch[:N][@SKIP],
//   cable_X_m=N (the distance field the PHY reports) and tdr_stuck=stuck.
// lan_queues=1|2 (vuz and rulo PHYs, default 1): 2 puts 0x3C7 into page 776 register 19, the PHY's
//   offer of a second queue pair.
// Interconnect 0x0034: a write with bit 21 reads the interconnect register of bits 20:16 into bits
//   15:0; without it the register takes bits 15:0.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "devices/emufault.h"
#include "devices/emumdio.h"
#include "devices/emuphy_paged.h"

namespace emu {

class EmuTambModel;
struct EmuFunctionDesc;
struct EmuTambPersonality;

constexpr uint32_t kTambLedControl = 0x0E00;
constexpr uint32_t kTambLedControlPowerOn = 0;
constexpr size_t kTambLedWritesKept = 256;
constexpr size_t kTambPhyWritesKept = 1024;

// The wyt PHY's internal port at MDIO address 31: register 31 selects the page of the others.
class EmuTambWytPort : public EmuPhyDevice {
public:
    static constexpr uint32_t kAddress = 31;
    uint16_t Read45(uint32_t device, uint32_t reg) override;
    void Write45(uint32_t device, uint32_t reg, uint16_t value) override;
    uint16_t Get(uint16_t page, uint32_t reg) const;
    uint16_t Page = 0;
    std::map<uint32_t, uint16_t> Registers;  // page << 16 | register -> value
};

struct EmuTambPhyState {
    EmuMdioBus Bus;                      // MDIO port 0 is the function's
    std::shared_ptr<EmuPagedPhy> Phy;    // null: the function has no PHY
    std::shared_ptr<EmuTambWytPort> WytPort;  // the wyt PHY's internal port; null on other PHYs
    bool I2cPhy = false;                 // i2c=phy: I2CCMD reaches PHY registers, else SFP bytes
    std::array<uint8_t, 512> Sfp{};
    bool SfpAbsent = false;              // sfp=absent: no module in the cage
    std::map<uint16_t, uint32_t> Mphy;   // mPHY registers by address
    std::map<uint8_t, uint16_t> Interconnect;  // the Zeltan interconnect's registers (tambzeltan.h)
    uint32_t K1Entries = 0;                    // writes that turned K1 on
    // Knobs (the model header's table).
    EmuFaultKnob MdicFault;   // mdic_fault: never, error, echo
    EmuFaultKnob I2cFault;    // i2c_fault: never, error
    EmuFaultKnob MphyBusy;    // mphy_busy: busy
    // What happened.
    uint32_t MdicCommands = 0;
    uint32_t I2cCommands = 0;
    uint32_t MphyOverrideWrites = 0;
    struct LedWrite {
        uint64_t AtNs;
        uint32_t Value;
    };
    std::vector<LedWrite> LedWrites;  // writes of the LED control register
    struct PhyWrite {
        uint32_t Address;
        uint32_t Register;
        uint16_t Value;
        bool operator==(const PhyWrite&) const = default;
    };
    std::vector<PhyWrite> PhyWrites;  // MDIC write frames that reached the bus
};

// Reads the PHY keys and puts the PHY on the bus.
void TambPhyConfigure(EmuTambPhyState& state, const EmuTambPersonality& personality, const EmuFunctionDesc& desc);
// The power-on value of the mPHY control register.
uint32_t TambMphyPowerOn(const EmuFunctionDesc& desc);
// The power-on value of the LED control register.
uint32_t TambLedPowerOn(const EmuFunctionDesc& desc);

}  // namespace emu
