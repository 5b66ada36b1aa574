// Paged clause 22 PHYs of the gigabit adapters, for the kit's MDIO bus (emumdio.h). Each keeps its
// registers by page; registers 2 and 3 answer the identifier (high word, low word) on every page;
// writing register 0 with bit 15 (reset) is counted and the bit reads clear at once. Registers
// nobody wrote read 0.
//
// The families and how a register is paged:
//   EmuM88Phy   register 22 selects the page of every other register; register 29 selects which of
//               the debug registers register 30 reaches (kept apart from the pages). With
//               `Window2930` false (pemq), 29 and 30 are plain paged registers. With `MmdWindow`
//               registers 13 and 14 of page 0 reach MMD registers as on the wyt. Placed on a line
//               (AttachLine, by the model that owns the port) the M88 behaves as a PHY on page 0:
//               see "The M88 on a line" below.
//   EmuRuxPhy   register 31 holds page << 5 (a driver writes its whole offset there); registers 16-30
//               are on that page, registers 0-15 on none. See "The rux" below.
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

#include "devices/emufault.h"
#include "devices/emumdio.h"

namespace emu {

class EmuPagedCableTest;  // emuphy_cable.h

// What a PHY offers its line, from its control and advertisement registers.
struct EmuPhyOffer {
    bool Enabled = true;    // powered up, out of reset and not looping inside
    bool Autoneg = true;
    uint32_t Speeds = 0;    // wire speed-and-duplex bits (emuwire.h): advertised, or the one forced
    uint32_t Pause = 0;     // kEmuWirePause | kEmuWireAsymPause
    bool Loopback = false;  // the PHY loops the MAC's frames back inside
    bool operator==(const EmuPhyOffer&) const = default;
};

// What the line shows a PHY.
struct EmuPhyLineState {
    bool Up = false;
    bool Lost = false;           // the link went down since the PHY last took the latch
    uint32_t Speed = 0;          // the speed bit in use while up
    bool PartnerNegotiates = false;
    uint32_t PartnerSpeeds = 0;  // what the partner advertises (wire bits)
    uint32_t PartnerPause = 0;
};

// The line side of a PHY, given by the model that places the PHY on its port.
class EmuPhyLine {
public:
    virtual ~EmuPhyLine() = default;
    // The link as it stands; `take_latch` clears the loss latch after answering it.
    virtual EmuPhyLineState LineState(bool take_latch) = 0;
    // The PHY's settings; `restart` starts a new negotiation (link down now, up after the delays).
    virtual void Offer(const EmuPhyOffer& offer, bool restart) = 0;
};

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
    // The PHY's own cable test (emuphy_cable.h), given every access first; null: none.
    std::shared_ptr<EmuPagedCableTest> CableTest;
    // What happened.
    uint32_t Resets = 0;

protected:
    // A write of a paged register: register 0's reset bit counts a reset and is not kept.
    void Store(uint32_t page, uint32_t reg, uint16_t value);
};

// The M88 on a line (page 0; other pages stay storage):
//   0  control, power-on 0x1140: 15 reset (reads 0; restarts negotiation), 14 loopback (the line is
//      dropped, the link shows up at the forced speed), 13/6 forced speed (00 10, 01 100, 1x 1000
//      Mb/s), 12 autonegotiation enable, 11 power down, 9 restart autonegotiation (reads 0), 8
//      forced full duplex. A write hands the offer to the line; a change of it, a reset or a
//      restart (with autonegotiation on) starts a new negotiation.
//   1  status (read-only): the abilities 0x7949, 5 autonegotiation complete (on, link up, not in
//      loopback), 2 link, latched low: read 0 once after a loss, whatever the link does since.
//   4  advertisement, power-on 0x01E1: 5-8 10/100 half/full, 10 pause, 11 asymmetric pause; and
//   9  1000BASE-T control, power-on 0x0300: 8 1000 half, 9 1000 full. Both are taken at the next
//      negotiation (a reset, a restart, a change of register 0).
//   5  partner ability (read-only): after autonegotiation with a negotiating partner 14 acknowledge,
//      10/11 the partner's pause, 5-8 its 10/100 speeds, 0 the selector; else 0.
//   10 1000BASE-T status (read-only): 11/10 the partner's 1000 full/half (as register 5), 13/12 the
//      local and remote receivers ok while up at 1000 Mb/s; the other bits as stored.
//   16 specific control, 20 extended control: storage, power-on 0.
//   17 specific status (read-only): 15:14 speed (00 10, 01 100, 10 1000), 13 full duplex, 12 page
//      received (autonegotiated), 11 resolved, 10 link, all while up; the other bits (cable length
//      9:7, MDI-X 6, downshift 5, polarity 1) as stored (tests preset them with Set).
//   HoldInReset(true) (the MAC's PHY reset) puts 0, 4, 9, 16, 20, the page and the debug address
//   back to their power-on values and drops the line until released; the release renegotiates.
class EmuM88Phy : public EmuPagedPhy {
public:
    explicit EmuM88Phy(uint32_t id, bool window_29_30 = true) : EmuPagedPhy(id), Window2930(window_29_30) {}
    uint16_t Read22(uint32_t reg) override;
    void Write22(uint32_t reg, uint16_t value) override;
    bool Window2930;
    // The newer M88 PHYs reach their MMD registers through registers 13 and 14 of page 0 (the
    // function bits 15:14 of 13 as on the wyt); off: plain paged registers.
    bool MmdWindow = false;
    uint16_t MmdControl = 0, MmdAddress = 0;
    std::map<uint32_t, uint16_t> Mmd;          // device << 16 | register -> value
    uint16_t DebugAddress = 0;                // register 29
    std::map<uint16_t, uint16_t> Debug;        // behind register 30, by register 29

    // Places the PHY on a line: the power-on registers, then the first negotiation.
    void AttachLine(EmuPhyLine* line);
    void HoldInReset(bool held);
    bool HeldInReset() const { return Held_; }
    // The offer of registers 0, 4 and 9 as they stand.
    EmuPhyOffer CurrentOffer() const;
    // The link as the PHY sees it (the line, or its own loopback); `take_latch` as EmuPhyLine.
    EmuPhyLineState LinkState(bool take_latch);
    EmuPhyLine* Line = nullptr;  // null: every register is storage

private:
    void PowerOnRegisters();
    uint16_t LiveRead(uint32_t reg);
    bool LiveWrite(uint32_t reg, uint16_t value);
    bool Held_ = false;
};

// The rux: every register is storage except, with a line (Line, placed by the model that owns the
// port, the gigabit model on parv and chipset-LAN ports; the port offers every speed it supports):
//   1  status (read-only): the abilities 0x7949, 5 autonegotiation complete and 2 link while up.
//   10 1000BASE-T status: bits 7:0 the idle errors counted since the last read (IdleError: each
//      read the knob takes answers one error; the count clears on reading); the others as stored.
//   17 specific status: bits 15:14 both set while up at 1000 Mb/s, clear otherwise; the others as
//      stored.
// SetCableAgc stores the AGC registers (offsets 0x1172, 0x1272, 0x1472, 0x1872: page offset >> 5,
// register offset & 31) with a code in bits 13:7.
class EmuRuxPhy : public EmuPagedPhy {
public:
    using EmuPagedPhy::EmuPagedPhy;
    uint16_t Read22(uint32_t reg) override;
    void Write22(uint32_t reg, uint16_t value) override;
    // The AGC code of each of the four pairs.
    void SetCableAgc(const uint16_t (&codes)[4]);
    static constexpr uint32_t kAgcOffsets[4] = {0x1172, 0x1272, 0x1472, 0x1872};
    uint16_t PageSelect = 0;  // register 31 as written
    EmuPhyLine* Line = nullptr;
    EmuFaultKnob IdleError;
    // What happened.
    uint32_t IdleErrorReads = 0;  // reads of register 10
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

    // Places the PHY on a line, as the M88 ("The M88 on a line": registers 0, 1, 4, 5, 9, 10 and page
    // 0's 17): registers 0, 4 and 9 at power-on, then the first
    // negotiation. Without a line every register is storage.
    void AttachLine(EmuPhyLine* line);
    // The MAC's PHY reset, as the M88's: held, registers 0, 4 and 9 go back to their power-on
    // values and the line drops; the release renegotiates.
    void HoldInReset(bool held);
    bool HeldInReset() const { return Held_; }
    EmuPhyOffer CurrentOffer() const;
    EmuPhyLineState LinkState(bool take_latch);
    EmuPhyLine* Line = nullptr;

    static constexpr uint32_t kWakeupControlPage = 769, kWakeupPage = 800;
    bool WakeupOpen() const;
    uint16_t WakeupAddress = 0;             // page 800 register 17
    // A PHY that stopped: its receive error counter (page 0 register 21) and its 1000BASE-T status
    // (register 10, the idle error count in bits 7:0) read all ones.
    bool Hung = false;
    std::map<uint16_t, uint16_t> Wakeup;    // the wake-up registers, by number
    // What happened.
    uint32_t WakeupAccesses = 0;

protected:
    // Whether a register at an address selects the page; the page it selects from the value.
    virtual bool SelectsPage(uint32_t address, uint32_t reg) const = 0;
    virtual uint32_t PageOf(uint32_t address, uint16_t value) const = 0;
    uint16_t Selected_[2] = {};  // the page-select registers as written, addresses 1 and 2
    bool Held_ = false;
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
    // The port the PHY drives; with one, register 1 shows its link: bit 2 (latched low, the read
    // takes the latch) and bit 5 (autonegotiation complete) while up. Null: plain storage.
    EmuPhyLine* Line = nullptr;
};

}  // namespace emu
