/*
 * Answers MDIO reads and writes for two emulated PHYs, computing status registers from live state
 * and serving the rest from a register map. In the firmware PHY, resets and start writes move the
 * Running flag, which the heartbeat and ready reads then follow. Both PHYs ask the Link callback
 * during a status read, so a wire change shows on the next read.
 */
#include "devices/pell/pellphy.h"

namespace emu {

namespace {

constexpr uint32_t kPellPhyPma = 1, kPellPhyPcs = 3, kPellPhyXs = 4, kPellPhyAn = 7;
// Device 4, register 0xC000 gives key 0x4C000; a register above 0xFFFF would run into the device
// bits.
constexpr uint32_t kPellPhyKey(uint32_t device, uint32_t reg) { return device << 16 | reg; }

}  // namespace

bool EmuPellFirmwarePhy::LinkUp() const { return LoopbackMode() != 0 || (Link && Link()); }

uint32_t EmuPellFirmwarePhy::LoopbackMode() const {
    const auto it = Registers.find(kPellPhyKey(kPellPhyXs, 0xC000));
    return it != Registers.end() && (it->second & 0x4000) != 0 ? 2 : 0;
}

uint16_t EmuPellFirmwarePhy::Read45(uint32_t device, uint32_t reg) {
    if (device == kPellPhyPma && reg == 2) return kId1;
    if (device == kPellPhyPma && reg == 3) return kId2;
    if (device == kPellPhyPcs && reg == 0xD7EE) {
        // Take comes first, so reads made while the firmware is stopped count toward the fault
        // too.
        if (NoHeartbeat.Take() >= 0 || !Running) return Heartbeat;
        return ++Heartbeat;
    }
    if (device == kPellPhyPcs && reg == 0xD7FD) {
        if (!Running) {
            SawZeroReady = true;
            return 0;
        }
        return LinkUp() ? 0x70 : 0x30;
    }
    if (device == kPellPhyPcs && reg == 0x21) return LinkUp() ? 0x8000 : 0;
    if (device == kPellPhyAn && reg == 0x30) return LinkUp() ? 0x09 : 0;
    const auto it = Registers.find(kPellPhyKey(device, reg));
    return it == Registers.end() ? 0 : it->second;
}

void EmuPellFirmwarePhy::Write45(uint32_t device, uint32_t reg, uint16_t value) {
    if (device == kPellPhyPma && reg == 0 && (value & 0x8000) != 0) {
        ++Resets;
        Running = false;
        Registers.erase(kPellPhyKey(kPellPhyXs, 0xC000));
        // Returning before the store keeps the reset bit from reading back as set.
        return;
    }
    if (device == kPellPhyPma && reg == 0xC300 && value == 2) {
        ++Starts;
        Running = true;
    }
    if (device == kPellPhyPcs && reg == 0xE854 && value == 0x40 && SawZeroReady) Running = true;
    Registers[kPellPhyKey(device, reg)] = value;
}

uint16_t EmuPellGigabitPhy::Read22(uint32_t reg) {
    if (reg == 1) return static_cast<uint16_t>(0x7949 | (Link && Link() ? 0x4 : 0));
    const auto it = Registers.find(reg);
    return it == Registers.end() ? 0 : it->second;
}

void EmuPellGigabitPhy::Write22(uint32_t reg, uint16_t value) {
    if (reg == 0 && (value & 0x8000) != 0) {
        ++Resets;
        // 0x9140 is stored as 0x1140, so a driver polling bit 15 sees the reset finished at once.
        value = static_cast<uint16_t>(value & ~0x8000);
    }
    Registers[reg] = value;
}

}  // namespace emu
