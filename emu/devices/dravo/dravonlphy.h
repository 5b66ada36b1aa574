// The nl PHY of the 10G model's older fibre ports (phy=nl on a function line, dravophy.h): identifier
// 0x03429050, a latched link status, and an I2C bridge in front of the module EEPROMs in the
// function's cage (dravoi2c.h).
//
// Registers (MDIO clause 45):
//   1.2, 1.3    identifier high and low words
//   4.0         PHY XS control: writing bit 15 resets the PHY; bit 15 then reads set for ResetReads
//               reads (default 2), then clear (phy_reset_fault=stuck: for ever)
//   1.0xC79F    link status: bit 0 the link, latched low: after power-on and after every fall of the
//               link the first read answers 0 and clears the latch
//   1.0xC00C    link fault: bit 0 with nl_link=fault
//   1.0xC30A    bridge command: bits 15:8 the device address with the read bit, 7:0 the byte offset;
//               a write starts one read of that byte from the cage's module (without the read bit
//               nothing is read and the command fails)
//   1.0xC30C    bridge status, bits 1:0: 3 in progress for nl_i2c_busy_reads reads of it (default 1),
//               then 1 done, or 2 failed when nobody answers at the address (an empty cage)
//   1.0xC30B    bridge data: the byte read in bits 15:8
//   other registers hold what was written (0 until then): the initialisation script's data words
//
// Keys of a function line:
//   phy=nl                    the port's PHY is the nl PHY
//   nl_link=up|down|fault     its link (default up); fault: up with the fault bit set
//   nl_link_after_ms=N        the link reads down until N ms of virtual time after the PHY is made
//   nl_i2c_busy_reads=N       the bridge status reads in progress N times per read (default 1)
// Fault knob (the model header's table):
//   nl_i2c_fault=stuck|error  occasions: bridge commands; stuck: the status reads in progress for
//                             ever; error: it reads failed
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "devices/emufault.h"
#include "devices/emui2cbus.h"
#include "devices/emumdio.h"

namespace emu {

class EmuDravoModel;

class EmuDravoNlPhy : public EmuPhyDevice {
public:
    uint16_t Read45(uint32_t device, uint32_t reg) override;
    void Write45(uint32_t device, uint32_t reg, uint16_t value) override;

    std::map<uint32_t, uint16_t> Registers;  // device << 16 | register -> value
    uint32_t ResetReads = 2;
    EmuFaultKnob ResetFault;   // phy_reset_fault: stuck
    bool LinkUp = true;
    bool LinkFault = false;
    uint64_t LinkAfterNs = 0;  // the link reads down before this virtual time
    uint32_t BridgeBusyReads = 1;
    EmuFaultKnob BridgeFault;  // nl_i2c_fault: stuck, error
    EmuI2cSlaves* Cage = nullptr;        // who answers on the module's lines
    std::function<uint64_t()> Now;       // the virtual clock
    // What happened.
    uint32_t Resets = 0;
    uint32_t BridgeCommands = 0;
    uint32_t LinkStatusReads = 0;

private:
    bool LinkNow() const;
    void BridgeStart(uint16_t command);
    uint32_t ResetReadsLeft_ = 0;
    bool ResetStuck_ = false;
    bool LatchedLow_ = true;
    bool LastLink_ = false;
    uint32_t BridgeBusyLeft_ = 0;
    bool BridgeStuck_ = false;
    uint16_t BridgeState_ = 0;
    uint16_t BridgeData_ = 0;
};

// The nl PHY of a function, its keys read.
std::shared_ptr<EmuDravoNlPhy> MakeDravoNlPhy(EmuDravoModel& function);

}  // namespace emu
