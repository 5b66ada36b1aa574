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
// Fault knobs (the model header's table):
//   i2c_noack=noack       occasions: the bytes the master sends after a start (addresses included):
//                         the byte is not acknowledged (i2c_noack=noack:1@4: no acknowledge on byte 5)
//   i2c_stuck=clock|data  occasion: the function's start (one): the clock held low or the data line
//                         stuck low for good
#pragma once

#include <cstdint>
#include <memory>

#include "devices/emui2cbus.h"

namespace emu {

class EmuDravoModel;

struct EmuDravoI2c {
    EmuI2cLineBus Bus;
    EmuI2cModule Module;
    std::shared_ptr<EmuI2cEeprom> Identification;  // the module's 0xA0 EEPROM; null: empty cage
};

// The function's cage, made (and its keys read) the first time it is asked for.
EmuDravoI2c& DravoI2c(EmuDravoModel& function);

}  // namespace emu
