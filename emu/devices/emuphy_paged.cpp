#include "devices/emuphy_paged.h"

namespace emu {

namespace {

constexpr uint32_t kIdHigh = 2, kIdLow = 3;
constexpr uint16_t kControlReset = 0x8000;

uint32_t PageKey(uint32_t page, uint32_t reg) { return (page & 0xFFFF) << 16 | (reg & 0xFFFF); }

// The port of a two-address PHY at one MDIO address.
class EmuTwoAddressPort : public EmuPhyDevice {
public:
    EmuTwoAddressPort(std::shared_ptr<EmuTwoAddressPhy> phy, uint32_t address) : Phy_(std::move(phy)), Address_(address) {}
    uint16_t Read45(uint32_t device, uint32_t reg) override { return device == 0 ? Read22(reg) : 0xFFFF; }
    void Write45(uint32_t device, uint32_t reg, uint16_t value) override {
        if (device == 0) Write22(reg, value);
    }
    uint16_t Read22(uint32_t reg) override { return Phy_->ReadAt(Address_, reg); }
    void Write22(uint32_t reg, uint16_t value) override { Phy_->WriteAt(Address_, reg, value); }

private:
    std::shared_ptr<EmuTwoAddressPhy> Phy_;
    uint32_t Address_;
};

}  // namespace

uint16_t EmuPagedPhy::Get(uint32_t page, uint32_t reg) const {
    if (reg == kIdHigh) return static_cast<uint16_t>(Id >> 16);
    if (reg == kIdLow) return static_cast<uint16_t>(Id);
    auto found = Registers.find(PageKey(page, reg));
    return found == Registers.end() ? 0 : found->second;
}

void EmuPagedPhy::Set(uint32_t page, uint32_t reg, uint16_t value) { Registers[PageKey(page, reg)] = value; }

void EmuPagedPhy::Store(uint32_t page, uint32_t reg, uint16_t value) {
    if (reg == kIdHigh || reg == kIdLow) return;
    if (reg == 0 && (value & kControlReset) != 0) {
        ++Resets;
        value &= static_cast<uint16_t>(~kControlReset);
    }
    Set(page, reg, value);
}

// ---- M88 and pemq: page in register 22 ----

uint16_t EmuM88Phy::Read22(uint32_t reg) {
    reg &= 0x1F;
    if (reg == 22) return static_cast<uint16_t>(Page);
    if (Window2930 && reg == 29) return DebugAddress;
    if (Window2930 && reg == 30) {
        auto found = Debug.find(DebugAddress);
        return found == Debug.end() ? 0 : found->second;
    }
    return Get(Page, reg);
}

void EmuM88Phy::Write22(uint32_t reg, uint16_t value) {
    reg &= 0x1F;
    if (reg == 22) {
        Page = value;
    } else if (Window2930 && reg == 29) {
        DebugAddress = value;
    } else if (Window2930 && reg == 30) {
        Debug[DebugAddress] = value;
    } else {
        Store(Page, reg, value);
    }
}

// ---- rux: page << 5 in register 31 ----

uint16_t EmuRuxPhy::Read22(uint32_t reg) {
    reg &= 0x1F;
    if (reg == 31) return PageSelect;
    return Get(reg < 16 ? 0 : Page, reg);
}

void EmuRuxPhy::Write22(uint32_t reg, uint16_t value) {
    reg &= 0x1F;
    if (reg == 31) {
        PageSelect = value;
        Page = value >> 5;
        return;
    }
    Store(reg < 16 ? 0 : Page, reg, value);
}

// ---- vuz and rulo: one PHY at addresses 1 and 2 ----

std::shared_ptr<EmuPhyDevice> EmuTwoAddressPhy::Port(const std::shared_ptr<EmuTwoAddressPhy>& phy, uint32_t address) {
    return std::make_shared<EmuTwoAddressPort>(phy, address);
}

bool EmuTwoAddressPhy::WakeupOpen() const {
    const uint16_t control = Get(kWakeupControlPage, 17);
    return (control & 0x0004) != 0 && (control & 0x0030) == 0;
}

uint16_t EmuTwoAddressPhy::ReadAt(uint32_t address, uint32_t reg) {
    reg &= 0x1F;
    if (SelectsPage(address, reg)) return Selected_[address == 1 ? 0 : 1];
    if (reg < 16) return Get(0, reg);
    if (Page == kWakeupPage && reg == 17) return WakeupAddress;
    if (Page == kWakeupPage && reg == 18 && WakeupOpen()) {
        ++WakeupAccesses;
        auto found = Wakeup.find(WakeupAddress);
        return found == Wakeup.end() ? 0 : found->second;
    }
    return Get(Page, reg);
}

void EmuTwoAddressPhy::WriteAt(uint32_t address, uint32_t reg, uint16_t value) {
    reg &= 0x1F;
    if (SelectsPage(address, reg)) {
        Selected_[address == 1 ? 0 : 1] = value;
        Page = PageOf(address, value);
        return;
    }
    if (reg < 16) return Store(0, reg, value);
    if (Page == kWakeupPage && reg == 17) {
        WakeupAddress = value;
        return;
    }
    if (Page == kWakeupPage && reg == 18 && WakeupOpen()) {
        ++WakeupAccesses;
        Wakeup[WakeupAddress] = value;
        return;
    }
    Store(Page, reg, value);
}

uint16_t EmuRuloPhy::ReadAt(uint32_t address, uint32_t reg) {
    reg &= 0x1F;
    if (address == 2 && reg == DebugAddressReg) return DebugAddress;
    if (address == 2 && reg == DebugAddressReg + 1) {
        auto found = Debug.find(DebugAddress);
        return found == Debug.end() ? 0 : found->second;
    }
    return EmuTwoAddressPhy::ReadAt(address, reg);
}

void EmuRuloPhy::WriteAt(uint32_t address, uint32_t reg, uint16_t value) {
    reg &= 0x1F;
    if (address == 2 && reg == DebugAddressReg) {
        DebugAddress = value & 0x3F;
        return;
    }
    if (address == 2 && reg == DebugAddressReg + 1) {
        Debug[DebugAddress] = value;
        return;
    }
    EmuTwoAddressPhy::WriteAt(address, reg, value);
}

// ---- wyt: MMD registers through 13 and 14 ----

namespace {
constexpr uint32_t kMmdControl = 13, kMmdData = 14;
constexpr uint16_t kMmdFunction = 0xC000, kMmdFunctionData = 0x4000;
}  // namespace

uint16_t EmuWytPhy::Read22(uint32_t reg) {
    reg &= 0x1F;
    if (reg == kMmdControl) return MmdControl;
    if (reg == kMmdData) {
        if ((MmdControl & kMmdFunction) == 0) return MmdAddress;
        return Read45(MmdControl & 0x1F, MmdAddress);
    }
    return Get(0, reg);
}

void EmuWytPhy::Write22(uint32_t reg, uint16_t value) {
    reg &= 0x1F;
    if (reg == kMmdControl) {
        MmdControl = value;
    } else if (reg == kMmdData) {
        if ((MmdControl & kMmdFunction) == 0) {
            MmdAddress = value;
        } else if ((MmdControl & kMmdFunction) == kMmdFunctionData) {
            Write45(MmdControl & 0x1F, MmdAddress, value);
        }
    } else {
        Store(0, reg, value);
    }
}

uint16_t EmuWytPhy::Read45(uint32_t device, uint32_t reg) {
    if (device == 0) return Read22(reg);
    auto found = Mmd.find((device & 0x1F) << 16 | (reg & 0xFFFF));
    return found == Mmd.end() ? 0 : found->second;
}

void EmuWytPhy::Write45(uint32_t device, uint32_t reg, uint16_t value) {
    if (device == 0) return Write22(reg, value);
    Mmd[(device & 0x1F) << 16 | (reg & 0xFFFF)] = value;
}

}  // namespace emu
