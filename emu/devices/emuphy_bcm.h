// The Bcm PHY (clause 45): a processor that takes its firmware into RAM
// through an indirect window in device 1, and its reset.
//
// Window: 1.0xA819/0xA81A address low/high, 1.0xA81B/0xA81C data low/high, 1.0xA817 command: 9
// writes the 32-bit data at the address into the PHY's memory; 0x38 starts a burst at the address
// (each later write of 1.0xA81B stores 0xA81C << 16 | the value there and steps the address by 4);
// 0 ends the burst. A non-zero write of 30.0x4181 halts the processor. 1.0 = 0x8000 (soft reset)
// starts it: after StartReads reads of 0, register 1.0 reads 0x2040 (running) and 30.0x400D reads
// ChecksumAfterStart (bits 15-14 01: the firmware's checksum is good). 30.0x4191 = 1 restarts the
// processor; 3.0 = 0x8000 resets device 3, whose register 0 then reads 0x2040 after StartReads
// reads. NeverStarts: the processor stays halted.
#pragma once

#include <cstdint>
#include <map>

#include "devices/emumdio.h"

namespace emu {

class EmuBcmPhy : public EmuPhyDevice {
public:
    uint16_t Read45(uint32_t device, uint32_t reg) override;
    void Write45(uint32_t device, uint32_t reg, uint16_t value) override;

    std::map<uint32_t, uint16_t> Registers = {{0x10002, 0x7A4E}, {0x10003, 0x2B41}};
    std::map<uint32_t, uint32_t> Memory;  // the PHY's memory by byte address
    uint16_t ChecksumAfterStart = 0x4000;
    bool NeverStarts = false;
    uint32_t StartReads = 3;

    // What happened.
    bool Running = true;
    uint32_t BurstWords = 0;  // words stored by bursts
    uint32_t Starts = 0;
    uint32_t Restarts = 0;    // 30.0x4191 = 1

private:
    uint16_t Get(uint32_t device, uint32_t reg) const;
    uint32_t WindowAddress() const { return uint32_t{Get(1, 0xA81A)} << 16 | Get(1, 0xA819); }

    bool Burst_ = false;
    uint32_t BurstAddress_ = 0;
    uint32_t PmaReadsLeft_ = 0;
    uint32_t PcsReadsLeft_ = 0;
};

}  // namespace emu
