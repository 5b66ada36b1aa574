// The Dox PHY on the kit's MDIO bus (emumdio.h). Registers (device.register):
//   31.0xF404  reset control: every write is kept in ResetWrites; 0x6000 holds the processor while its
//              KORB RAM is loaded; reads back what was written
//   31.0xF418  fuse control: bit 0 opens the EEPROM bridge
//   31.0xF006  bit 15 powers the temperature sensor; 31.0xF706 bits 14-15 = 10 configure it;
//   31.0xF705  bit 5 going to 1 takes a measurement when both are set (31.0xF707 bits 0-7 := the
//              temperature + 75); bit 6, the alarm, latches when a measurement or a threshold write
//              finds the temperature at or above the threshold, and a read answers it and clears it
//              (AlarmFault: each read is an occasion; shape 0 reads bit 6 as 0, shape 1 as 1)
//   31.0xF707  bits 0-7 last measurement + 75, bits 8-15 alarm threshold + 75 (power-on 0x7364: 25 and 40)
//   31.0x0000  the running firmware's version
//   31.0xF840-0xF847  KORB RAM (0x8000 words): address, write data, read data, command (2 write,
//              1 read; bit 1 reads 1 for KorbBusyReads reads after a command), access control (bit 1
//              write, bit 0 read auto-increment), 0xF847 the load's closing read
//   31.0xF441-0xF449  SBus window: command (0x21 write, 0x22 read), address (receiver << 8 | register),
//              execute (write 1; reads 0), write data low/high (0xF444/0xF445), read data low/high
//              (0xF448/0xF449)
//   31.0xF428  bit 1: the EEPROM is present
//   30.0xF848-0xF84B  EEPROM bridge (128 KiB): control (bit 8 read, else write; bit 11 address bit 16;
//              a write of the control register runs the operation), address, status (bits 8-10 code: 1
//              done, 2 running for the EepromBusyReads status reads after each operation, 3 refused
//              while the fuse bit is clear or at EepromFailAddress; bits 0-7 the byte), data
//   3.r        statistics groups: writing bit 6 resets the group (registers r + 17 to r + 25 := 0) and
//              clears bits 6 and 14, unless StatsResetStuck
// SBus receivers: 0xFD the SBus controller, 0xFF every SerDes, 1-4 one SerDes lane. Microcode goes in
// by burst writes to 0xFD register 0x14 (IMEM open by register 1 bit 9) or 0xFF register 0x0A (IMEM open
// by register 0 bit 30); the checksum interrupts answer good (SBus controller 1, SerDes low byte 0)
// when words arrived, ECC was turned on and the processor was started again, and BadChecksum is not set.
// Interrupts: SBus controller register 2 (code in bits 0-15: 0 version, 1 build, 2 checksum) answers in
// register 8 bits 16-31; a SerDes register 3 (code in bits 16-31: 0 version, 0x3F build, 0x3C checksum,
// 0x3D KR training log item named by bits 0-15) answers in register 4 bits 0-15.
// Loopback: PCS (all ten 3.x bit 14 registers) is mode 7, PMA (all four 1.x bit 0) mode 2; the line
// loopback (3.0xF010 bits 12-15 all set) sends the far end's frames back.
// Everything else is a register file (identifier 1.2/1.3 reads 0x002B/0x2B41).
// Knobs for faults: FailReads and FailWrites (device << 16 | register) name registers the PHY fails
// (the firmware's PHY-register commands then answer an error); SbusBusyReads: reads of 31.0xF443
// answering busy (bit 0) after each execute (-1: always); InterruptBusy: the interrupt answers keep
// their busy bit (controller register 8 bit 15, SerDes register 4 bit 16) set.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "devices/emufault.h"
#include "devices/emumdio.h"

namespace emu {

class EmuDoxPhy : public EmuPhyDevice {
public:
    EmuDoxPhy();
    uint16_t Read45(uint32_t device, uint32_t reg) override;
    void Write45(uint32_t device, uint32_t reg, uint16_t value) override;
    uint32_t LoopbackMode() const override;
    bool LineLoopback() const override;
    bool Answers(uint32_t device, uint32_t reg, bool write) const override;

    // One SBus receiver: its registers and the microcode it received.
    struct SbusReceiver {
        std::map<uint8_t, uint32_t> Registers;
        std::vector<uint32_t> Image;
        bool ImemOpen = false;
        bool Ecc = false;
        bool Running = true;
        uint32_t Uploads = 0;  // IMEM openings
    };

    std::map<uint32_t, uint16_t> Registers;  // device << 16 | register
    std::vector<uint16_t> Korb;
    uint32_t KorbAddress = 0;
    uint16_t KorbReadData = 0;
    uint32_t KorbBusyReads = 0;
    uint32_t KorbWritesHeld = 0;     // KORB words written while 31.0xF404 held 0x6000
    uint32_t KorbWritesRunning = 0;  // ... while it did not
    uint32_t KorbDoneReads = 0;
    std::vector<uint16_t> ResetWrites;
    int Temperature = 25;
    bool AlarmLatched = false;
    EmuFaultKnob AlarmFault;
    uint32_t Measurements = 0;
    uint16_t FirmwareVersion = 0x0123;
    uint16_t SbusVersion = 0x1018, SbusBuild = 0x0045;
    uint16_t SerdesVersion = 0x1066, SerdesBuild = 0x2047;
    bool BadChecksum = false;
    bool StatsResetStuck = false;
    std::map<uint16_t, uint16_t> KrLog;  // item -> answer; others answer KrDefault(item)
    std::set<uint16_t> KrLogFails;       // items whose answer fails the check
    std::map<uint8_t, SbusReceiver> Sbus;
    std::vector<uint8_t> Eeprom;
    uint32_t EepromOperations = 0;
    int EepromBusyReads = 0;        // status reads answering "running" after each operation (-1: always)
    int EepromBusyLeft = 0;         // ... still to come for the last operation
    int32_t EepromFailAddress = -1;  // an operation at this address ends with code 3
    uint32_t EepromStatusReads = 0;
    int SbusBusyReads = 0;
    int SbusBusyLeft = 0;
    bool InterruptBusy = false;
    std::set<uint32_t> FailReads, FailWrites;

    static uint16_t KrDefault(uint16_t item) {
        return static_cast<uint16_t>(((item >> 8) & 0xF) << 12 | (item & 0xF) << 8 | 0x3D);
    }

private:
    uint16_t Get(uint32_t device, uint32_t reg) const;
    // Latches the alarm when the temperature is at or above the threshold.
    void CheckAlarm();
    void Set(uint32_t device, uint32_t reg, uint16_t value) { Registers[(device & 0x1F) << 16 | reg] = value; }
    void KorbCommand(uint16_t command);
    void SbusExecute();
    void SbusWrite(uint8_t receiver, uint8_t reg, uint32_t data);
    uint16_t SbusInterrupt(uint8_t receiver, bool controller, uint16_t code, uint16_t data);
    void EepromCommand(uint16_t control);
    uint32_t KorbBusyLeft_ = 0;
};

}  // namespace emu
