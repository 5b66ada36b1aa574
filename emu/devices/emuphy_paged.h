// Paged clause 22 PHYs of the gigabit adapters, for the kit's MDIO bus (emumdio.h). Each keeps its
// registers by page; registers 2 and 3 answer the identifier (high word, low word) on every page;
// writing register 0 with bit 15 (reset) is counted and the bit reads clear at once. Registers
// nobody wrote read 0.
//
// The families and how a register is paged:
//   EmuM88Phy   register 22 selects the page of every other register; register 29 selects which of
//               the debug registers register 30 reaches (kept apart from the pages). With
//               `Window2930` false (pemq), 29 and 30 are plain paged registers.
//   EmuRuxPhy   register 31 holds page << 5 (a driver writes its whole offset there); registers 16-30
//               are on that page, registers 0-15 on none.
//   EmuVuzPhy   one PHY at two MDIO addresses (Port(1), Port(2)): at address 1 register 31 takes
//               page << 5, at address 2 register 22 takes the page; both set the one page of
//               registers 16-30 (0-15 are on none). The wake-up window: page 769 register 17 with
//               bit 2 set (and bits 5:4 clear) opens it; then page 800 register 17 takes a wake-up
//               register number and register 18 reaches that wake-up register.
//   EmuRuloPhy  as the vuz PHY, except that register 31 selects the page at either address, and at
//               address 2 a debug window: address register 16 and data register 17 (identifiers
//               0x004DDxxx: 29 and 30); the address register keeps bits 5:0, the data register
//               reaches that debug register.
//   EmuWytPhy   clause 22 registers (no pages) and MMD registers through 13 and 14: 13 = device
//               (function bits 15:14 = 00) makes the next 14 write the register address; 13 =
//               device | 0x4000 makes 14 the register's data. Clause 45 accesses reach the MMD
//               registers directly.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "devices/emumdio.h"

namespace emu {

// What the paged PHYs share: the identifier, registers by page, the reset count.
class EmuPagedPhy : public EmuPhyDevice {
public:
    explicit EmuPagedPhy(uint32_t id) : Id(id) {}
    // Clause 45 accesses of a clause 22 PHY: device 0 only, the register on the current page.
    uint16_t Read45(uint32_t device, uint32_t reg) override { return device == 0 ? Read22(reg) : 0xFFFF; }
    void Write45(uint32_t device, uint32_t reg, uint16_t value) override {
        if (device == 0) Write22(reg, value);
    }

    // A register of a page as it stands (the identifier on registers 2 and 3), and a raw store.
    uint16_t Get(uint32_t page, uint32_t reg) const;
    void Set(uint32_t page, uint32_t reg, uint16_t value);

    uint32_t Id;
    uint32_t Page = 0;
    std::map<uint32_t, uint16_t> Registers;  // page << 16 | register -> value
    // What happened.
    uint32_t Resets = 0;

protected:
    // A write of a paged register: register 0's reset bit counts a reset and is not kept.
    void Store(uint32_t page, uint32_t reg, uint16_t value);
};

class EmuM88Phy : public EmuPagedPhy {
public:
    explicit EmuM88Phy(uint32_t id, bool window_29_30 = true) : EmuPagedPhy(id), Window2930(window_29_30) {}
    uint16_t Read22(uint32_t reg) override;
    void Write22(uint32_t reg, uint16_t value) override;
    bool Window2930;
    uint16_t DebugAddress = 0;                // register 29
    std::map<uint16_t, uint16_t> Debug;        // behind register 30, by register 29
};

class EmuRuxPhy : public EmuPagedPhy {
public:
    using EmuPagedPhy::EmuPagedPhy;
    uint16_t Read22(uint32_t reg) override;
    void Write22(uint32_t reg, uint16_t value) override;
    uint16_t PageSelect = 0;  // register 31 as written
};

// The vuz and rulo PHYs: one PHY answering at MDIO addresses 1 and 2.
class EmuTwoAddressPhy : public EmuPagedPhy {
public:
    using EmuPagedPhy::EmuPagedPhy;
    uint16_t Read22(uint32_t reg) override { return ReadAt(2, reg); }
    void Write22(uint32_t reg, uint16_t value) override { WriteAt(2, reg, value); }
    virtual uint16_t ReadAt(uint32_t address, uint32_t reg);
    virtual void WriteAt(uint32_t address, uint32_t reg, uint16_t value);
    // The PHY as seen at an MDIO address (1 or 2), to plug into the bus; the port keeps the PHY alive.
    static std::shared_ptr<EmuPhyDevice> Port(const std::shared_ptr<EmuTwoAddressPhy>& phy, uint32_t address);

    static constexpr uint32_t kWakeupControlPage = 769, kWakeupPage = 800;
    bool WakeupOpen() const;
    uint16_t WakeupAddress = 0;             // page 800 register 17
    std::map<uint16_t, uint16_t> Wakeup;    // the wake-up registers, by number
    // What happened.
    uint32_t WakeupAccesses = 0;

protected:
    // Whether a register at an address selects the page; the page it selects from the value.
    virtual bool SelectsPage(uint32_t address, uint32_t reg) const = 0;
    virtual uint32_t PageOf(uint32_t address, uint16_t value) const = 0;
    uint16_t Selected_[2] = {};  // the page-select registers as written, addresses 1 and 2
};

class EmuVuzPhy : public EmuTwoAddressPhy {
public:
    using EmuTwoAddressPhy::EmuTwoAddressPhy;

protected:
    bool SelectsPage(uint32_t address, uint32_t reg) const override { return reg == (address == 1 ? 31u : 22u); }
    uint32_t PageOf(uint32_t address, uint16_t value) const override { return address == 1 ? value >> 5 : value; }
};

class EmuRuloPhy : public EmuTwoAddressPhy {
public:
    // Identifiers 0x004DDxxx use the debug window at 29/30, the others at 16/17.
    explicit EmuRuloPhy(uint32_t id)
        : EmuTwoAddressPhy(id), DebugAddressReg((id & 0xFFFFF000u) == 0x004DD000u ? 29 : 16) {}
    uint16_t ReadAt(uint32_t address, uint32_t reg) override;
    void WriteAt(uint32_t address, uint32_t reg, uint16_t value) override;
    const uint32_t DebugAddressReg;  // the data register follows it
    uint16_t DebugAddress = 0;
    std::map<uint16_t, uint16_t> Debug;  // the debug registers, by number

protected:
    bool SelectsPage(uint32_t, uint32_t reg) const override { return reg == 31; }
    uint32_t PageOf(uint32_t, uint16_t value) const override { return value >> 5; }
};

class EmuWytPhy : public EmuPagedPhy {
public:
    using EmuPagedPhy::EmuPagedPhy;
    uint16_t Read22(uint32_t reg) override;
    void Write22(uint32_t reg, uint16_t value) override;
    uint16_t Read45(uint32_t device, uint32_t reg) override;
    void Write45(uint32_t device, uint32_t reg, uint16_t value) override;
    uint16_t MmdControl = 0;  // register 13
    uint16_t MmdAddress = 0;  // the address register 14 took
    std::map<uint32_t, uint16_t> Mmd;  // device << 16 | register -> value
};

}  // namespace emu
