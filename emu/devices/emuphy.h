// PHY models for the kit's MDIO bus (emumdio.h), with the loopback registers an adapter's loopback
// code uses:
//   Sintrel (both generations): 1.0xE400 bit 15 external loopback; 4.0xC444 PHY loopback control (bit 11
//   on); 4.0xE812 reads 0x3310 while a loopback is active; 7.0x0001 reads bits 2 and 5 set while the
//   external loopback is on.
//   Sintrel version registers: 30.0x0020 (major << 8 | minor), 30.0xC885, 30.0xC88F.
//   Clause 22: register 22 selects the page; register 18 of page 6, bit 3, is the external loopback.
//   Aquantia family (emuphy_aq.h): the flash behind the NVR interface; Bcm (emuphy_bcm.h): the
//   firmware upload window and reset.
//   Cortina: the EEPROM controller behind the combined-protocol slave (EmuCortinaEeprom); the
//   same registers answer over MDIO (EmuCortinaMdioPhy).
// Knobs for faults: FailReads and FailWrites name registers the PHY fails (the firmware's
// PHY-register commands then answer an error).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "devices/emui2c.h"
#include "devices/emumdio.h"

namespace emu {

class EmuSintrelPhy : public EmuPhyDevice {
public:
    uint16_t Read45(uint32_t device, uint32_t reg) override;
    void Write45(uint32_t device, uint32_t reg, uint16_t value) override;
    uint32_t LoopbackMode() const override;
    bool Answers(uint32_t device, uint32_t reg, bool write) const override;
    // The loopback never shows in 4.0xE812 (a PHY that does not take it).
    bool NeverLoops = false;
    std::set<uint32_t> FailReads, FailWrites;  // device << 16 | register
    // Identifier 1.2/1.3; firmware version 30.0x0020 and the version fields 30.0xC885, 30.0xC88F.
    std::map<uint32_t, uint16_t> Registers = {{0x10002, 0x7A4E},  {0x10003, 0x2B41}, {0x1E0020, 0x0305},
                                              {0x1EC885, 0x0042}, {0x1EC88F, 0x0007}};

private:
    uint16_t Get(uint32_t device, uint32_t reg) const;
};

class EmuClause22Phy : public EmuPhyDevice {
public:
    uint16_t Read45(uint32_t device, uint32_t reg) override { return Read22(reg | device << 5); }
    void Write45(uint32_t device, uint32_t reg, uint16_t value) override { Write22(reg | device << 5, value); }
    uint16_t Read22(uint32_t reg) override;
    void Write22(uint32_t reg, uint16_t value) override;
    uint32_t LoopbackMode() const override;
    uint16_t Page = 0;
    std::map<uint32_t, uint16_t> Registers;  // page << 5 | register (register 22 is the page itself)
};

// The Cortina PHY's EEPROM controller behind the combined-protocol slave's 16-bit registers:
// 0x5007 EEPROM address, 0x5009 data to write, 0x5005 command (1 read, 2 write; done at once: 0x5006
// reads bit 0 set, a read's byte in 0x5008), 0x000D = 0xDEAD reloads the PHY from the EEPROM
// (0x5001 then reads bit 0 set from the ReloadDoneAt-th read on, with ReloadFailBits), 17 the write
// mode, 20 = 0xD232 marks a complete image. FailWriteAt / FailReadAt: a write / read of that EEPROM
// address never completes (0x5006 stays 0). ReloadDoneAt 0: a reload never completes.
class EmuCortinaEeprom : public EmuCombinedDevice {
public:
    void Written(std::map<uint16_t, uint16_t>& registers, uint16_t reg, uint16_t value) override;
    uint16_t Read(std::map<uint16_t, uint16_t>& registers, uint16_t reg) override;
    std::vector<uint8_t> Eeprom = std::vector<uint8_t>(0x10000, 0xFF);
    int32_t FailWriteAt = -1;
    int32_t FailReadAt = -1;
    uint32_t ReloadDoneAt = 1;
    uint16_t ReloadFailBits = 0;
    // What happened.
    uint32_t Reloads = 0;
    uint32_t ByteWrites = 0;
    uint32_t ImageDoneMarks = 0;    // 20 = 0xD232
    uint8_t ByteZeroAtReload = 0;   // EEPROM byte 0 at the last reload
    uint32_t ReloadReads = 0;       // reads of 0x5001 since the last reload
    std::vector<std::pair<uint16_t, uint8_t>> WriteLog;  // EEPROM bytes written (address, byte), in order
    std::vector<uint16_t> WriteModes;                    // values written to 17
};

// The Cortina PHY's registers over MDIO: every device of a clause 45 access reaches the same 16-bit
// registers the combined-protocol slave serves (the register files and the EEPROM controller of
// the function's bus state).
class EmuCortinaMdioPhy : public EmuPhyDevice {
public:
    explicit EmuCortinaMdioPhy(EmuI2cBus& bus) : Bus_(bus) {}
    uint16_t Read45(uint32_t device, uint32_t reg) override;
    void Write45(uint32_t device, uint32_t reg, uint16_t value) override;
    bool Answers(uint32_t device, uint32_t reg, bool write) const override;
    std::set<uint16_t> FailReads, FailWrites;  // registers

private:
    EmuI2cBus& Bus_;
};

}  // namespace emu
