/*
 * Adds an indirect register space, counters that clear on read and a link status register to the
 * rulo PHY. ReadAt and WriteAt pick out those accesses first and hand the rest to EmuRuloPhy,
 * except for register 17 at address 2, which skips that class and goes to EmuTwoAddressPhy.
 */
#include "devices/emuphy_gorm.h"

namespace emu {

namespace {

constexpr uint32_t kGormEmiAddressReg = 16, kGormEmiDataReg = 17;
// Speed-and-duplex bits of the line (emuwire.h): 10, 100, 1000 Mb/s half and full.
constexpr uint32_t kGormWire100 = 0x4 | 0x8, kGormWire1000 = 0x10 | 0x20, kGormWireFull = 0x2 | 0x8 | 0x20;

uint16_t GormSpeedBits(uint32_t speed, uint16_t bit10, uint16_t bit100, uint16_t bit1000) {
    // The highest speed wins when several bits are set.
    if ((speed & kGormWire1000) != 0) return bit1000;
    if ((speed & kGormWire100) != 0) return bit100;
    return bit10;
}

bool GormFull(uint32_t speed) { return (speed & kGormWireFull) != 0; }

}  // namespace

uint16_t EmuGormPhy::ReadAt(uint32_t address, uint32_t reg) {
    reg &= 0x1F;
    if (address == 2) {
        if (reg == kGormEmiAddressReg) return EmiAddress;
        if (reg == kGormEmiDataReg && EmiArmed) {
            // One address write serves one data access. A second access of register 17 without a
            // new address reaches the PHY's own register.
            EmiArmed = false;
            auto found = Emi.find(EmiAddress);
            return found == Emi.end() ? 0 : found->second;
        }
    }
    if (Line != nullptr && reg == 26 && address == 2 && Page == 0) {
        // Passing false leaves the line's latch for the read of register 1.
        const EmuPhyLineState line = LinkState(false);
        if (!line.Up) return 0;
        // A 1000 Mb/s full-duplex link (0x20) reads 0x200 | 0x400 | 0x1040 = 0x1640.
        return GormSpeedBits(line.Speed, 0, 0x100, 0x200) | (GormFull(line.Speed) ? 0x400 : 0) | 0x1040;
    }
    if (address == 1 && Page == kStatisticsPage && reg >= 16 && reg <= 30) {
        const uint16_t value = Get(Page, reg);
        Set(Page, reg, 0);
        return value;
    }
    // Register 17 at address 2 without an EMI address before it: the PHY's own register.
    if (address == 2 && reg == kGormEmiDataReg)
        return EmuTwoAddressPhy::ReadAt(address, reg);
    return EmuRuloPhy::ReadAt(address, reg);
}

void EmuGormPhy::WriteAt(uint32_t address, uint32_t reg, uint16_t value) {
    reg &= 0x1F;
    if (address == 2) {
        if (reg == kGormEmiAddressReg) {
            EmiAddress = value;
            EmiArmed = true;
            return;
        }
        if (reg == kGormEmiDataReg && EmiArmed) {
            EmiArmed = false;
            ++EmiWrites;
            Emi[EmiAddress] = value;
            return;
        }
    }
    if (address == 2 && reg == kGormEmiDataReg)
        return EmuTwoAddressPhy::WriteAt(address, reg, value);
    EmuRuloPhy::WriteAt(address, reg, value);
}

}  // namespace emu
