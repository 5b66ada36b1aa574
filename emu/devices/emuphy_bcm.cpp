/*
 * Emulates a clause 45 PHY whose processor is halted, loaded through a memory window and started
 * by register writes. Write45 stores each value first and then acts on it, so window commands use
 * the address and data registers written before them. Resets set countdowns that reads of register
 * 0 use up before it shows the running value.
 */
#include "devices/emuphy_bcm.h"

namespace emu {

namespace {

constexpr uint32_t BcmKey(uint32_t device, uint32_t reg) { return (device & 0x1F) << 16 | (reg & 0xFFFF); }
constexpr uint16_t kBcmRunning = 0x2040;

}  // namespace

uint16_t EmuBcmPhy::Get(uint32_t device, uint32_t reg) const {
    auto found = Registers.find(BcmKey(device, reg));
    return found == Registers.end() ? 0 : found->second;
}

uint16_t EmuBcmPhy::Read45(uint32_t device, uint32_t reg) {
    if ((device == 1 || device == 3) && reg == 0) {
        uint32_t& left = device == 1 ? PmaReadsLeft_ : PcsReadsLeft_;
        // A halted processor reads 0 without using up the countdown.
        if (!Running) return 0;
        if (left > 0) {
            --left;
            return 0;
        }
        return kBcmRunning;
    }
    return Get(device, reg);
}

void EmuBcmPhy::Write45(uint32_t device, uint32_t reg, uint16_t value) {
    Registers[BcmKey(device, reg)] = value;
    if (device == 1 && reg == 0xA817) {
        if (value == 9) {
            Memory[WindowAddress()] = uint32_t{Get(1, 0xA81C)} << 16 | Get(1, 0xA81B);
        } else if (value == 0x38) {
            Burst_ = true;
            BurstAddress_ = WindowAddress();
        } else if (value == 0) {
            Burst_ = false;
        }
    } else if (device == 1 && reg == 0xA81B && Burst_) {
        // The low half triggers the store, so the high half must be written first. A burst from
        // 0x100 stores its second word at 0x104.
        Memory[BurstAddress_] = uint32_t{Get(1, 0xA81C)} << 16 | value;
        BurstAddress_ += 4;
        ++BurstWords;
    } else if (device == 30 && reg == 0x4181 && value != 0) {
        Running = false;
    } else if (device == 30 && reg == 0x4191 && value == 1) {
        ++Restarts;
        Running = !NeverStarts;
    } else if (device == 1 && reg == 0 && (value & 0x8000) != 0) {
        // A reset while running is not counted as a start, but the countdown begins again.
        if (!Running && !NeverStarts) {
            Running = true;
            ++Starts;
            Registers[BcmKey(30, 0x400D)] = ChecksumAfterStart;
        }
        PmaReadsLeft_ = StartReads;
    } else if (device == 3 && reg == 0 && (value & 0x8000) != 0) {
        PcsReadsLeft_ = StartReads;
    }
}

}  // namespace emu
