// The 10G model's I2C concern: each function's cage on bit-banged lines (the kit's bus,
// emui2cbus.h) that software drives through one register.
//
// The line register: olvan, nerit and Tovik 0x00028 (bit 0 clock in, 1 clock out, 2 data in, 3 data
// out: the lines are open drain, an out bit set releases its line); the Sarvo family 0x15F5C (bit 8
// bit-bang enable, 9 clock out, 10 data out, 11 data released, 12 data in, 13 clock released, 14
// clock in: with bit 8 clear both lines are released). The in bits read the lines' levels (a read
// samples them: a stretched clock rises once the slave lets it go); the other bits hold what was
// written. On Ruvik both offsets hold what was written.
//
// The cage holds the module of the key module (emui2cbus.h: none, sfp_sr, sfp_da_passive, qsfp_sr,
// ...): an SFP answers at 0xA0 (identification) and 0xA2 (diagnostics), a QSFP at 0xA0; an empty cage
// answers nowhere.
//
// Keys of a function line:
//   module=KIND           the module in the cage (default none)
//   module_oui=VALUE      its 24-bit vendor OUI (default the maker's, 7A-4E-51)
//   i2c_stretch=N         the module holds the clock low for N reads of the line register after each
//                         clock release during a transfer (default 0)
//   i2c_combined=ADDR     a register device of the combined protocol (the retimer's) answers at the
//                         even 8-bit address ADDR on the lines (default none)
// Fault knobs (the model header's table):
//   i2c_noack=noack       occasions: the bytes the master sends after a start (addresses included):
//                         the byte is not acknowledged (i2c_noack=noack:1@4: no acknowledge on byte 5)
//   i2c_stuck=clock|data  occasion: the function's start (one): the clock held low or the data line
//                         stuck low for good
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "devices/emui2c.h"
#include "devices/emui2cbus.h"

namespace emu {

class EmuDravoModel;

// The combined-protocol device: 16-bit registers (unset ones read 0). A write transfer of register
// high (bits 14:8 of the register in bits 7:1, bit 0 clear), register low, value high, value low and
// a checksum stores the value once the checksum byte is in and holds (a wrong one is acknowledged and
// the value dropped). A transfer of register high (bit 0 set), register low and checksum, then a read
// phase after the repeated start, answers the register's two bytes and their checksum, then 0xFF
// (0xFFFF and its checksum on a wrong checksum). The checksum is emui2c.h's EmuCombinedChecksum.
class EmuDravoCombinedSlave : public EmuI2cSlave {
public:
    bool Begin(bool read) override;
    bool Receive(uint8_t byte) override;
    uint8_t Send() override;

    std::map<uint16_t, uint16_t> Registers;
    // The device behind the registers: told of each register written, answers each register read
    // (null: a plain register file).
    std::shared_ptr<EmuCombinedDevice> Device;
    bool WrongAnswerChecksum = false;  // the answers of reads carry a wrong checksum byte
    // What happened: frames with a good checksum, and frames refused for a wrong one.
    uint32_t Reads = 0, Writes = 0, BadChecksums = 0;

private:
    std::vector<uint8_t> Frame_;  // bytes after the address of the current write phase (the first 8)
    std::vector<uint8_t> Answer_;
    size_t Sent_ = 0;
};

struct EmuDravoI2c {
    EmuI2cLineBus Bus;
    EmuI2cModule Module;
    std::shared_ptr<EmuI2cEeprom> Identification;     // the module's 0xA0 EEPROM; null: empty cage
    std::shared_ptr<EmuDravoCombinedSlave> Combined;  // key i2c_combined; null: none
};

// The function's cage, made (and its keys read) the first time it is asked for.
EmuDravoI2c& DravoI2c(EmuDravoModel& function);

}  // namespace emu
