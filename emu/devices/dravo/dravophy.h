// The 10G model's PHY concern: each function's MDIO command and data registers, the PHY behind them,
// and the adapter's sideband (VBUS) register pair.
//
// MDIO (per function, its own bus): MSCA 0x425C (bits 15:0 the clause 45 register address, 20:16 the
// device or clause 22 register, 25:21 the PHY address, 27:26 the operation, 28 the clause 22 start
// code, 30 busy: set by the write that starts a command, reading clear once it is done) and MSRWD
// 0x4260 (bits 15:0 the data a write sends, bits 31:16 the data a read returns). A command completes
// at the first read of MSCA once mdio_busy_us of virtual time have passed; a command written while
// another runs is lost.
//
// The port's PHY sits at one MDIO address (phy_addr, default 0); every other address answers all
// ones, as an address without a PHY does. The copper PHY (EmuDravoCopperPhy) carries the identifier
// 0x01540200 (the Tovik 10GBASE-T PHY; phy_id sets another, revision in bits 3:0) with:
//   1.2, 1.3       identifier high and low words
//   1.4            speed abilities: 0x0031 (10G, 1G, 100M)
//   1.0xB          PMA extended abilities: 0x00A4 (10GBASE-T, 1000BASE-T, 100BASE-TX)
//   1.0xCC02       the reset-done alarms: bits 1:0 read set once a PHY reset has completed
//   4.0            PHY XS control: writing bit 15 resets the PHY; bit 15 then reads set for
//                  ResetReads reads of 4.0 or 1.0xCC02 (default 2), then clear
//   7.0            auto-negotiation control: bit 9 (restart) is counted and reads clear
//   7.0x3C         EEE advertisement: 0x0002 (100BASE-TX) at power-on; bits 2 and 3 (1000BASE-T,
//                  10GBASE-T) are the driver's to set
//   30.0x20        firmware version (0x0203)
//   30.0xC820      temperature (bits 15:8: 58), 30.0xC421 and 30.0xC423 the thresholds (90, 105)
//   30.0, 30.17-21, 30.0xC470, 30.0xC800-0xC807: the cable tests of dravocable.h
//   other registers hold what was written (0 until then)
//   Loopback (dravodata.h's loop sources): 3.0 bit 14 (PCS loopback) or 30.0xC47A bit 11 (system
//   loopback) loops the port inside the PHY; 1.0xE400 bit 15 (external loopback) leaves it to what
//   is plugged in. The Aquantia-family PHY loops the same way on 3.0 bit 14 and 1.0xE400 bit 15, the
//   clause 22 PHY on register 0 bit 14 (inside) and page 6 register 18 bit 3 (external)
//   On the wire as the machine has it (dravolink.h): the port offers the speeds of 1.4 (bit 0 10 Gb/s,
//   bit 4 1 Gb/s, bit 5 100 Mb/s); once auto-negotiation was restarted (7.0 bit 9), those it
//   advertised at the last restart instead: 7.0x20 bit 12 10 Gb/s, 7.0xC400 bit 15 1 Gb/s (the tn PHY: 7.0x17
//   bit 14), bit 11 5 Gb/s, bit 10 2.5 Gb/s, 7.0x10 bit 8 100 Mb/s. Each restart restarts the port's
//   link. The tn PHY's 30.1 bits 3 (link up) and 4 (1 Gb/s) then follow the port's link (tn_link= is
//   not used), and so do 7.1 bits 2 (link up) and 5 (auto-negotiation complete) of the copper, tn
//   and Aquantia-family PHYs. The Aquantia-family PHY offers what it advertised the same way once
//   7.0 bit 9 was written (the bit reads clear again); before that it does not limit the port
//
// Sideband (per adapter): 0x11144 control (written with the register address OR-ed with the target
// << 28; bit 31 busy, bits 19:18 error, bits 27:20 the error code) and 0x11148 data. Writing the
// control register starts a transaction: the addressed register is read into the data register; a
// write of the data register while the transaction runs makes it a write of that register. Bit 31
// reads set for sb_busy_reads reads of the control register (default 0). The registers of every
// target hold what was written (0 until then). The transceiver loopback bits loop the writing
// function's port (a loop source of dravodata.h): target 0 register 0x4010 bit 10 and 0x4E08 bit 17,
// target 1 register 0x4000 bit 5 (each + 0x4000 for PCI function 1).
//
// Keys of a function line:
//   phy=copper|tn|nl|sfp_ext|c22|aq|none the port's PHY (default: copper on the copper devices, the tn
//                         PHY of dravoolvan.h on olvan's, sfp_ext on the a-SFP design, c22 on the x-1G-T
//                         design and the a-1G-T pair, aq on the x-10G-T and a-10G-T designs, none on
//                         the others; nl: the nl PHY of the older fibre ports,
//                         dravonlphy.h; sfp_ext, c22: the embedded designs' external PHYs; aq: the
//                         Aquantia-family PHY, dravosarvoem.h)
//   phy_addr=N            its MDIO address, 0-31 (default 0; sfp_ext 31)
//   phy_id=VALUE          its identifier registers 1.2 and 1.3 (default 0x01540200; c22: registers 2
//                         and 3, default 0x01410DD0)
//   mdio_busy_us=N        an MDIO command stays busy N microseconds of virtual time (default 0)
//   sb_busy_reads=N       the sideband control register reads busy N times per transaction
//   phy_low_power=1       the copper or tn PHY starts with its PMA low-power bit (1.0 bit 11) set;
//                         while it reads set, its loopback bits loop nothing
// Fault knobs (the model header's table): mdio_fault, phy_reset_fault, phy_advert_fault, sb_fault.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "devices/emufault.h"
#include "devices/emumdio.h"

namespace emu {

class EmuAquantiaPhy;
struct EmuDravoCableTest;
class EmuDravoModel;
class EmuDravoNlPhy;

class EmuDravoCopperPhy : public EmuPhyDevice {
public:
    explicit EmuDravoCopperPhy(uint32_t id);
    uint16_t Read45(uint32_t device, uint32_t reg) override;
    void Write45(uint32_t device, uint32_t reg, uint16_t value) override;

    std::map<uint32_t, uint16_t> Registers;  // device << 16 | register -> value
    uint32_t ResetReads = 2;
    EmuFaultKnob ResetFault;  // phy_reset_fault: stuck (the reset never completes)
    std::shared_ptr<EmuDravoCableTest> CableTest;  // the cable tests of device 30 (dravocable.h)
    // What happened.
    uint32_t Resets = 0;
    uint32_t AutonegRestarts = 0;

private:
    bool ResetPending() const { return ResetStuck_ || ResetReadsLeft_ > 0; }
    uint32_t ResetReadsLeft_ = 0;
    bool ResetStuck_ = false;
};

// An MDIO address without a PHY: every register reads all ones; writes are lost.
class EmuDravoNoPhy : public EmuPhyDevice {
public:
    uint16_t Read45(uint32_t, uint32_t) override { return 0xFFFF; }
    void Write45(uint32_t, uint32_t, uint16_t) override {}
};

// A function's MDIO block.
struct EmuDravoMdio {
    EmuMdioBus Bus;  // MDIO port 0 is the function's
    std::shared_ptr<EmuDravoCopperPhy> Phy;  // null: the port has no copper PHY
    std::shared_ptr<EmuDravoNlPhy> NlPhy;    // null: the port has no nl PHY
    std::shared_ptr<EmuPhyDevice> SfpExtPhy;  // the a-SFP design's external PHY (dravosarvoem.h)
    std::shared_ptr<EmuAquantiaPhy> AquantiaPhy;  // phy=aq: the Aquantia-family PHY (dravosarvoem.h)
    std::shared_ptr<EmuPhyDevice> OneGigPhy;      // phy=c22: the clause 22 PHY (dravosarvoem.h)
    uint32_t PhyAddress = 0;
    // The speeds the copper PHY advertised at its last auto-negotiation restart (on the wire).
    bool Restarted = false;
    uint32_t Advertised = 0;
    uint32_t RestartsSeen = 0;
    EmuFaultKnob AdvertFault;  // phy_advert_fault
    // What happened.
    uint32_t CommandReads = 0;  // reads of MSCA
    uint32_t DataReads = 0;     // reads of MSRWD
};

// The adapter's sideband bus.
struct EmuDravoSideband {
    std::map<uint64_t, uint32_t> Registers;  // target << 32 | register -> value
    uint32_t BusyReads = 0;
    EmuFaultKnob Fault;  // sb_fault: stuck (busy forever), error (bits 19:18 and the code 0x2A)
    // The running transaction.
    uint64_t Key = 0;
    uint32_t Control = 0;
    uint32_t Data = 0;
    uint32_t BusyLeft = 0;
    bool Running = false;
    bool Stuck = false;
    // What happened.
    uint32_t Transactions = 0;
    uint32_t DataReads = 0;
    uint32_t Restarts = 0;  // internal PHY restarts of the embedded designs (dravosarvoem.h)
};

// The function's MDIO block and the adapter's sideband bus, made (and their keys read) the first time
// they are asked for.
EmuDravoMdio& DravoMdio(EmuDravoModel& function);
EmuDravoSideband& DravoSideband(EmuDravoModel& function);
// The speeds (10G link speed bits) the function's copper PHY lets its port offer on the wire;
// kDravoLinkAnySpeed (dravolink.h) without a copper PHY.
uint32_t DravoPhyWireSpeeds(EmuDravoModel& function);

}  // namespace emu
