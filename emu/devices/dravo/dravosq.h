// The 10G model's receiver measurement block on nerit: the analog registers behind the analog core
// control register (dravonerit.h) seen through the bank that analog register 0x01 selects.
//
//   Bank 1 register 0x86: the amplitude byte (its low 7 bits the amplitude code).
//   Bank 1 registers 0x5E (low) and 0x5F (high): the measured level, 0 until a measurement has run.
//   A measurement starts when bank 1 register 0x42 is set to 0xA9 while bank 4 registers 0x80 and
//   0x82 hold 0xF0 and 0x18 and bank 1 registers 0x75, 0x53 and 0x74 hold 0x10, 0x11 and 0x05; its
//   level shows sq_settle_ms of virtual time later and stays until the next start.
//
// Keys of a function line (nerit):
//   sq_level=N        the two level bytes a measurement yields, high byte first (default 400; the
//                     hardware keeps 14 bits, the top two bits of the high byte are noise)
//   sq_amplitude=N    the amplitude byte (default 10)
//   sq_settle_ms=N    how long a measurement takes (default 1000)
// The link qualifies as a 10 Gb/s serial link through AUTOC and AUTOC2 (link modes 16 and 18) or
// LINKS bit 12 (links=): dravolink.h.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace emu {

class EmuDravoModel;

struct EmuDravoSqWrite {
    uint8_t Bank;
    uint8_t Reg;
    uint8_t Value;
};

struct EmuDravoSq {
    uint16_t Level = 400;
    uint8_t Amplitude = 10;
    uint64_t SettleNs = 0;
    uint64_t ReadyAt = 0;  // virtual time the running or last measurement's level shows
    bool Measured = false;
    std::map<uint16_t, uint8_t> Banked;  // bank << 8 | register: the bytes written through a bank
    // What happened.
    std::vector<EmuDravoSqWrite> Writes;  // analog writes other than bank selections, with their bank
    uint32_t Measurements = 0;
};

// The function's measurement block, made (its keys read) the first time it is asked for.
EmuDravoSq& DravoSq(EmuDravoModel& function);
// The analog core's hooks: a write of `value` to register `reg` of `bank`, and a read that may
// answer from the measurement block (false: the register's stored byte stands).
void DravoSqAnalogWritten(EmuDravoModel& function, uint8_t bank, uint8_t reg, uint8_t value);
bool DravoSqAnalogRead(EmuDravoModel& function, uint8_t bank, uint8_t reg, uint8_t* value);

}  // namespace emu
