/*
 * Implements several MDIO PHYs that share a register file keyed by page and register. Each class
 * first decodes its page selector and indirect windows, then the registers that depend on an
 * attached line, and leaves the rest to Get and Store. Shared helpers turn registers 0, 4 and 9
 * into an offer for the line, and turn the line's state into status bits at the moment of a read.
 * Without a line the status registers are plain storage, unless the cable test object answers for
 * them.
 */
#include "devices/emuphy_paged.h"

#include "devices/emuphy_cable.h"
#include "emuwire.h"

namespace emu {

namespace {

constexpr uint32_t kIdHigh = 2, kIdLow = 3;
constexpr uint16_t kControlReset = 0x8000;

// Page 778 (0x30A) register 16 becomes 0x030A0010.
uint32_t PageKey(uint32_t page, uint32_t reg) { return (page & 0xFFFF) << 16 | (reg & 0xFFFF); }

// The port of a two-address PHY at one MDIO address.
class EmuTwoAddressPort : public EmuPhyDevice {
public:
    // Ports made for the two addresses share one PHY object, so a page chosen through one is seen
    // through the other. The shared pointer keeps the PHY alive as long as a port exists.
    EmuTwoAddressPort(std::shared_ptr<EmuTwoAddressPhy> phy, uint32_t address) : Phy_(std::move(phy)), Address_(address) {}
    // Device 0 stands for the clause 22 registers. Other devices read 0xFFFF, as an MDIO bus does
    // when nobody drives it, and writes to them are dropped.
    uint16_t Read45(uint32_t device, uint32_t reg) override { return device == 0 ? Read22(reg) : 0xFFFF; }
    void Write45(uint32_t device, uint32_t reg, uint16_t value) override {
        if (device == 0) Write22(reg, value);
    }
    uint16_t Read22(uint32_t reg) override {
        uint16_t value = 0;
        // The cable test object sees the access first. When it returns true it has supplied the
        // value, and the PHY's own read, with its side effects, does not happen.
        if (Phy_->CableTest != nullptr && Phy_->CableTest->Read(*Phy_, Address_, reg, value)) return value;
        return Phy_->ReadAt(Address_, reg);
    }
    void Write22(uint32_t reg, uint16_t value) override {
        if (Phy_->CableTest != nullptr && Phy_->CableTest->Write(*Phy_, Address_, reg, value)) return;
        Phy_->WriteAt(Address_, reg, value);
    }

private:
    std::shared_ptr<EmuTwoAddressPhy> Phy_;
    uint32_t Address_;
};

}  // namespace

uint16_t EmuPagedPhy::Get(uint32_t page, uint32_t reg) const {
    // The identifier comes from Id on every page, so entries stored under registers 2 and 3 would
    // not be seen.
    if (reg == kIdHigh) return static_cast<uint16_t>(Id >> 16);
    if (reg == kIdLow) return static_cast<uint16_t>(Id);
    auto found = Registers.find(PageKey(page, reg));
    return found == Registers.end() ? 0 : found->second;
}

// Raw storage without the rules of Store, used by code that sets registers from inside the model.
void EmuPagedPhy::Set(uint32_t page, uint32_t reg, uint16_t value) { Registers[PageKey(page, reg)] = value; }

// Applies the rules for a driver's write: the identifier is read-only, and the reset bit is
// counted and cleared at once. Writing 0x9140 to register 0 stores 0x1140 and adds one to Resets.
// Other registers keep their values.
void EmuPagedPhy::Store(uint32_t page, uint32_t reg, uint16_t value) {
    if (reg == kIdHigh || reg == kIdLow) return;
    if (reg == 0 && (value & kControlReset) != 0) {
        ++Resets;
        value &= static_cast<uint16_t>(~kControlReset);
    }
    Set(page, reg, value);
}

// ---- M88 and pemq: page in register 22 ----

namespace {

// M88 registers and bits the line gives meaning to.
enum : uint32_t { kM88Control = 0, kM88Status = 1, kM88Advert = 4, kM88Partner = 5, kM88GigControl = 9,
                  kM88GigStatus = 10, kM88SpecControl = 16, kM88SpecStatus = 17, kM88ExtControl = 20 };
constexpr uint16_t kM88Loopback = 0x4000, kM88Speed100 = 0x2000, kM88AutonegOn = 0x1000, kM88PowerDown = 0x0800,
                   kM88Restart = 0x0200, kM88FullDuplex = 0x0100, kM88Speed1000 = 0x0040;
constexpr uint16_t kM88Abilities = 0x7949, kM88AutonegDone = 0x0020, kM88LinkBit = 0x0004;
constexpr uint16_t kM88AdvertPause = 0x0400, kM88AdvertAsym = 0x0800, kM88Acknowledge = 0x4000,
                   kM88Selector = 0x0001;
constexpr uint16_t kM88Gig1000Half = 0x0100, kM88Gig1000Full = 0x0200;
constexpr uint16_t kM88LocalRxOk = 0x2000, kM88RemoteRxOk = 0x1000, kM88Partner1000Full = 0x0800,
                   kM88Partner1000Half = 0x0400;
// Bits that come from the line. A read clears them in the stored value before setting the current
// ones, so stale or written copies do not show.
constexpr uint16_t kM88GigStatusDerived = kM88LocalRxOk | kM88RemoteRxOk | kM88Partner1000Full | kM88Partner1000Half;
constexpr uint16_t kM88StatusDerived = 0xFC00, kM88StatusSpeed100 = 0x4000, kM88StatusSpeed1000 = 0x8000,
                   kM88StatusFull = 0x2000, kM88StatusPage = 0x1000, kM88StatusResolved = 0x0800,
                   kM88StatusLink = 0x0400;
// Registers 0, 4 and 9 at power-on.
constexpr uint16_t kM88ControlOn = 0x1140, kM88AdvertOn = 0x01E1, kM88GigControlOn = 0x0300;

// Register 4 bits 5-8 and the wire's 10/100 speed bits, in the same order.
constexpr uint32_t kM88AdvertSpeedShift = 5;
constexpr uint32_t kM88WireLowSpeeds = 0x0F;

// 0x2A is the full-duplex bits 0x02, 0x08 and 0x20 for 10, 100 and 1000 Mb/s.
bool M88FullDuplexBit(uint32_t speed) { return (speed & 0x2A) != 0; }

// The wire speed bit register 0 forces: 10 Mb/s half is 0x1; each step up in speed doubles twice,
// full duplex doubles once.
uint32_t PagedPhyForcedSpeed(uint16_t control) {
    // The 1000 bit wins over the 100 bit. Control 0x2100 gives step 1, so 0x1 << 2 = 0x4, and full
    // duplex doubles it to 0x8; 0x0140 gives 0x20.
    const uint32_t step = (control & kM88Speed1000) ? 2 : (control & kM88Speed100) ? 1 : 0;
    return (0x1u << (2 * step)) << ((control & kM88FullDuplex) ? 1 : 0);
}

// The offer of page 0's registers 0, 4 and 9; `held`: the PHY is held in reset.
EmuPhyOffer PagedPhyOfferOf(const EmuPagedPhy& phy, bool held) {
    const uint16_t control = phy.Get(0, kM88Control);
    EmuPhyOffer offer;
    offer.Loopback = (control & kM88Loopback) != 0;
    // Loopback also disables the offer, because a PHY looping inside itself does not link with the
    // partner.
    offer.Enabled = !held && (control & kM88PowerDown) == 0 && !offer.Loopback;
    offer.Autoneg = (control & kM88AutonegOn) != 0;
    const uint16_t advert = phy.Get(0, kM88Advert);
    if (advert & kM88AdvertPause) offer.Pause |= kEmuWirePause;
    if (advert & kM88AdvertAsym) offer.Pause |= kEmuWireAsymPause;
    if (offer.Autoneg) {
        // At power-on 0x01E1 >> 5 leaves 0x0F, the four 10/100 modes, and register 9 at 0x0300
        // adds 0x30, so the offer is 0x3F.
        offer.Speeds = (advert >> kM88AdvertSpeedShift) & kM88WireLowSpeeds;
        const uint16_t gig = phy.Get(0, kM88GigControl);
        if (gig & kM88Gig1000Half) offer.Speeds |= 0x10;
        if (gig & kM88Gig1000Full) offer.Speeds |= 0x20;
    } else {
        offer.Speeds = PagedPhyForcedSpeed(control);
    }
    return offer;
}

// The link a PHY sees: looping inside it is up at the forced speed with nothing from a partner;
// otherwise the line's.
EmuPhyLineState PagedPhyLinkOf(EmuPhyLine* line, const EmuPhyOffer& offer, bool held, bool take_latch) {
    EmuPhyLineState state;
    // Tested before the null check, so a looping PHY reports link even with no line. Being held in
    // reset takes precedence over loopback.
    if (offer.Loopback && !held) {
        state.Up = true;
        // With autonegotiation on, Speeds is a set of offers and not one speed, so the loop is
        // reported as 1000 Mb/s full duplex.
        state.Speed = offer.Autoneg ? 0x20 : offer.Speeds;
        return state;
    }
    if (line == nullptr) return state;
    return line->LineState(take_latch);
}

// Registers 1, 5, 10 and 17 of page 0 on a line; false for any other register.
bool PagedPhyLiveRead(const EmuPagedPhy& phy, EmuPhyLine* line, bool held, uint32_t reg, uint16_t* value) {
    // The value as stored supplies the bits of registers 10 and 17 that do not come from the line.
    const uint16_t stored = phy.Get(0, reg);
    const EmuPhyOffer offer = PagedPhyOfferOf(phy, held);
    switch (reg) {
        case kM88Status: {
            // This is the one read here that passes true for the latch. Registers 5, 10 and 17
            // pass false, so polling them does not use up a link loss that register 1 has yet to
            // report.
            const EmuPhyLineState link = PagedPhyLinkOf(line, offer, held, true);
            *value = kM88Abilities;
            // A link that is up again after a loss still reads without the link bit here, while
            // the autonegotiation bit looks only at Up.
            if (link.Up && !link.Lost) *value |= kM88LinkBit;
            if (link.Up && offer.Autoneg && !offer.Loopback) *value |= kM88AutonegDone;
            return true;
        }
        case kM88Partner:
        case kM88GigStatus: {
            const EmuPhyLineState link = PagedPhyLinkOf(line, offer, held, false);
            // Partner abilities are known only when both ends negotiate over a real link; in
            // loopback or at a forced speed they read as absent.
            const bool pages = link.Up && offer.Autoneg && !offer.Loopback && link.PartnerNegotiates;
            if (reg == kM88Partner) {
                *value = 0;
                // Without a negotiating partner the register reads 0. A partner offering the four
                // 10/100 modes gives 0x4001 | 0xF << 5 = 0x41E1 before the pause bits.
                if (!pages) return true;
                *value = kM88Acknowledge | kM88Selector;
                *value |= static_cast<uint16_t>((link.PartnerSpeeds & kM88WireLowSpeeds) << kM88AdvertSpeedShift);
                if (link.PartnerPause & kEmuWirePause) *value |= kM88AdvertPause;
                if (link.PartnerPause & kEmuWireAsymPause) *value |= kM88AdvertAsym;
                return true;
            }
            *value = stored & static_cast<uint16_t>(~kM88GigStatusDerived);
            if (pages && (link.PartnerSpeeds & 0x20)) *value |= kM88Partner1000Full;
            if (pages && (link.PartnerSpeeds & 0x10)) *value |= kM88Partner1000Half;
            // The receiver bits follow the speed in use and not the partner's offer, so they are
            // also set in a 1000 Mb/s loopback.
            if (link.Up && EmuWireSpeedMbps(link.Speed) == 1000) *value |= kM88LocalRxOk | kM88RemoteRxOk;
            return true;
        }
        case kM88SpecStatus: {
            const EmuPhyLineState link = PagedPhyLinkOf(line, offer, held, false);
            *value = stored & static_cast<uint16_t>(~kM88StatusDerived);
            // The derived bits are already cleared, so a link that is down returns just the stored
            // remainder.
            if (!link.Up) return true;
            const uint32_t mbps = EmuWireSpeedMbps(link.Speed);
            *value |= kM88StatusResolved | kM88StatusLink;
            // Neither speed bit set means 10 Mb/s. A negotiated 1000 Mb/s full-duplex link sets
            // 0x8000, 0x2000, 0x1000, 0x0800 and 0x0400, together 0xBC00.
            if (mbps == 1000) *value |= kM88StatusSpeed1000;
            if (mbps == 100) *value |= kM88StatusSpeed100;
            if (M88FullDuplexBit(link.Speed)) *value |= kM88StatusFull;
            if (offer.Autoneg && !offer.Loopback) *value |= kM88StatusPage;
            return true;
        }
        default:
            return false;
    }
}

// A write of register 0 on a line: reset (counted) and restart read 0; a change, a reset or a restart
// with autonegotiation on hands the offer to the line.
void PagedPhyControlWrite(EmuPagedPhy& phy, EmuPhyLine* line, bool held, uint16_t value) {
    // Needs a line: the pointer is used without a check, and both callers test it first.
    const bool reset = (value & kControlReset) != 0;
    if (reset) ++phy.Resets;
    // A restart without autonegotiation enabled is ignored, though its bit is still cleared from
    // the stored value.
    const bool restart = (value & kM88Restart) != 0 && (value & kM88AutonegOn) != 0;
    // Has to come before the offer, which is built from the stored register and not from the value
    // argument.
    phy.Set(0, kM88Control, static_cast<uint16_t>(value & ~(kControlReset | kM88Restart)));
    // Each write of register 0 sends the offer, with the last argument true only for a reset or
    // restart. This is also how new values of registers 4 and 9 reach the line, since writing
    // those only stores them.
    line->Offer(PagedPhyOfferOf(phy, held), reset || restart);
}

// Registers 0, 4 and 9 at power-on.
void PagedPhyPowerOn(EmuPagedPhy& phy) {
    phy.Set(0, kM88Control, kM88ControlOn);
    phy.Set(0, kM88Advert, kM88AdvertOn);
    phy.Set(0, kM88GigControl, kM88GigControlOn);
}

}  // namespace

void EmuM88Phy::AttachLine(EmuPhyLine* line) {
    // The registers go back to power-on values before the offer is made, so what a driver wrote
    // earlier does not reach the new line. A null line detaches and still resets the registers.
    Line = line;
    PowerOnRegisters();
    if (Line != nullptr) Line->Offer(CurrentOffer(), true);
}

void EmuM88Phy::PowerOnRegisters() {
    // Only these two registers, the three power-on ones, the page and the debug address are reset.
    // Other pages and the MMD and debug contents survive.
    for (uint32_t reg : {kM88SpecControl, kM88ExtControl}) Set(0, reg, 0);
    PagedPhyPowerOn(*this);
    Page = 0;
    DebugAddress = 0;
}

void EmuM88Phy::HoldInReset(bool held) {
    // Repeating the current state does nothing, so it neither resets registers again nor disturbs
    // the line.
    if (held == Held_) return;
    Held_ = held;
    if (held) PowerOnRegisters();
    // Sent on both edges: entering reset offers a disabled PHY, and leaving it offers the power-on
    // settings.
    if (Line != nullptr) Line->Offer(CurrentOffer(), true);
}

EmuPhyOffer EmuM88Phy::CurrentOffer() const { return PagedPhyOfferOf(*this, Held_); }

EmuPhyLineState EmuM88Phy::LinkState(bool take_latch) {
    return PagedPhyLinkOf(Line, CurrentOffer(), Held_, take_latch);
}

uint16_t EmuM88Phy::LiveRead(uint32_t reg) {
    uint16_t value = 0;
    // PagedPhyLiveRead returns false for registers the line does not affect, and those answer
    // their stored value.
    return PagedPhyLiveRead(*this, Line, Held_, reg, &value) ? value : Get(0, reg);
}

// A write of page 0 on a line; false when the register is not one the line gives meaning to.
bool EmuM88Phy::LiveWrite(uint32_t reg, uint16_t value) {
    // Registers 4 and 9 take the default path: the caller stores them, and they count at the next
    // offer.
    switch (reg) {
        case kM88Control:
            PagedPhyControlWrite(*this, Line, Held_, value);
            return true;
        case kM88Status:
        case kM88Partner:
        case kM88GigStatus:
        case kM88SpecStatus:
            return true;  // read-only
        default:
            return false;
    }
}

uint16_t EmuM88Phy::Read22(uint32_t reg) {
    reg &= 0x1F;
    // The page register is decoded ahead of the cable test and the windows, so a driver can find
    // and change the page whatever else is active.
    if (reg == 22) return static_cast<uint16_t>(Page);
    if (uint16_t value = 0; CableTest != nullptr && CableTest->Read(*this, 0, reg, value)) return value;
    if (MmdWindow && Page == 0 && (reg == 13 || reg == 14)) {
        // The top two bits of register 13 select the function. With 0, register 14 is the address;
        // otherwise it is data.
        if (reg == 13 || (MmdControl & 0xC000) == 0) return reg == 13 ? MmdControl : MmdAddress;
        // To read device 7 address 0x3C a driver writes 13 := 0x0007, 14 := 0x003C, 13 := 0x4007
        // and reads 14, which looks up key 0x7003C.
        const auto found = Mmd.find(uint32_t{MmdControl & 0x1Fu} << 16 | MmdAddress);
        return found == Mmd.end() ? 0 : found->second;
    }
    if (Window2930 && reg == 29) return DebugAddress;
    if (Window2930 && reg == 30) {
        auto found = Debug.find(DebugAddress);
        return found == Debug.end() ? 0 : found->second;
    }
    // Live registers exist on page 0 alone; the same numbers on other pages are storage.
    if (Line != nullptr && Page == 0) return LiveRead(reg);
    return Get(Page, reg);
}

void EmuM88Phy::Write22(uint32_t reg, uint16_t value) {
    reg &= 0x1F;
    if (reg == 22) {
        Page = value;
    } else if (CableTest != nullptr && CableTest->Write(*this, 0, reg, value)) {
        return;
    } else if (MmdWindow && Page == 0 && reg == 13) {
        MmdControl = value;
    } else if (MmdWindow && Page == 0 && reg == 14) {
        if ((MmdControl & 0xC000) == 0) MmdAddress = value;
        // Data is stored for function 0x4000 only. With 0x8000 or 0xC000 the write is dropped, and
        // the address does not advance.
        if ((MmdControl & 0xC000) == 0x4000) Mmd[uint32_t{MmdControl & 0x1Fu} << 16 | MmdAddress] = value;
    } else if (Window2930 && reg == 29) {
        DebugAddress = value;
    } else if (Window2930 && reg == 30) {
        Debug[DebugAddress] = value;
    } else if (Line == nullptr || Page != 0 || !LiveWrite(reg, value)) {
        // Reached without a line, on a page other than 0, or when LiveWrite declined the register.
        Store(Page, reg, value);
    }
}

// ---- rux: page << 5 in register 31 ----

namespace {

enum : uint32_t { kRuxStatus = 1, kRux1000Status = 10, kRuxSpecStatus = 17 };
constexpr uint16_t kRuxAbilities = 0x7949, kRuxAutonegDone = 0x0020, kRuxLinkBit = 0x0004;
constexpr uint16_t kRuxSpeed1000 = 0xC000, kRuxIdleErrors = 0x00FF;

}  // namespace

void EmuRuxPhy::SetCableAgc(const uint16_t (&codes)[4]) {
    // An offset holds page << 5 | register, the same split as register 31 uses. The code sits from
    // bit 7 up, so code 3 is stored as 0x0180.
    for (size_t i = 0; i < 4; ++i) Set(kAgcOffsets[i] >> 5, kAgcOffsets[i] & 0x1F, static_cast<uint16_t>(codes[i] << 7));
}

uint16_t EmuRuxPhy::Read22(uint32_t reg) {
    reg &= 0x1F;
    if (reg == 31) return PageSelect;
    // Registers 0 to 15 belong to page 0 whatever page is selected; the selection matters from 16
    // on.
    const uint32_t page = reg < 16 ? 0 : Page;
    uint16_t value = Get(page, reg);
    if (page != 0 || Line == nullptr) return value;
    if (reg == kRux1000Status) {
        ++IdleErrorReads;
        // With a line attached, each read of register 10 calls Take once. A result of 0 or more
        // shows as one idle error, a negative one as none.
        const uint16_t errors = IdleError.Take() >= 0 ? 1 : 0;
        return static_cast<uint16_t>((value & ~kRuxIdleErrors) | errors);
    }
    const EmuPhyLineState link = Line->LineState(false);
    // The stored value is ignored here: the register is the fixed abilities plus, while the link
    // is up, both link bits.
    if (reg == kRuxStatus) return static_cast<uint16_t>(kRuxAbilities | (link.Up ? kRuxAutonegDone | kRuxLinkBit : 0));
    if (reg == kRuxSpecStatus) {
        const bool gigabit = link.Up && EmuWireSpeedMbps(link.Speed) == 1000;
        // Both speed bits are set for a 1000 Mb/s link and cleared otherwise, even if a driver
        // stored them.
        return static_cast<uint16_t>((value & ~kRuxSpeed1000) | (gigabit ? kRuxSpeed1000 : 0));
    }
    return value;
}

void EmuRuxPhy::Write22(uint32_t reg, uint16_t value) {
    reg &= 0x1F;
    if (reg == 31) {
        PageSelect = value;
        // 0x0BC0 selects page 0x5E. PageSelect keeps the full value, including the low five bits
        // the shift drops, for reading back.
        Page = value >> 5;
        return;
    }
    // Read before Store replaces it, so that a change of the loopback bit can be detected.
    const uint16_t before = Get(0, 0);
    Store(reg < 16 ? 0 : Page, reg, value);
    // Loopback (register 0 bit 14) on or off: the line loops the MAC's frames at the forced speed, or
    // goes back to negotiating every speed.
    if (reg != 0 || Line == nullptr || ((before ^ value) & kM88Loopback) == 0) return;
    EmuPhyOffer offer;
    if ((value & kM88Loopback) != 0) {
        // Leaves the default values of the other fields. The speed comes from the value just
        // written, so the speed bits have to be in the same write that turns loopback on; a later
        // write that leaves bit 14 alone does not reach the line.
        offer.Enabled = false;
        offer.Autoneg = false;
        offer.Loopback = true;
        offer.Speeds = PagedPhyForcedSpeed(value);
    } else {
        offer.Speeds = 0xFFFF;
    }
    Line->Offer(offer, true);
}

// ---- vuz and rulo: one PHY at addresses 1 and 2 ----

std::shared_ptr<EmuPhyDevice> EmuTwoAddressPhy::Port(const std::shared_ptr<EmuTwoAddressPhy>& phy, uint32_t address) {
    // A port holds no register state of its own, so several ports for one address behave alike.
    return std::make_shared<EmuTwoAddressPort>(phy, address);
}

bool EmuTwoAddressPhy::WakeupOpen() const {
    const uint16_t control = Get(kWakeupControlPage, 17);
    // Bit 2 has to be set and bits 4 and 5 clear: 0x0004 opens the window, 0x0014 does not.
    return (control & 0x0004) != 0 && (control & 0x0030) == 0;
}

void EmuTwoAddressPhy::AttachLine(EmuPhyLine* line) {
    Line = line;
    // Restores registers 0, 4 and 9 only. The selected pages stay, unlike in EmuM88Phy.
    PagedPhyPowerOn(*this);
    if (Line != nullptr) Line->Offer(CurrentOffer(), true);
}

void EmuTwoAddressPhy::HoldInReset(bool held) {
    if (held == Held_) return;
    Held_ = held;
    // Runs on entering reset, so the offer sent on release is built from power-on values plus
    // whatever was written while held.
    if (held) PagedPhyPowerOn(*this);
    if (Line != nullptr) Line->Offer(CurrentOffer(), true);
}

EmuPhyOffer EmuTwoAddressPhy::CurrentOffer() const { return PagedPhyOfferOf(*this, Held_); }

EmuPhyLineState EmuTwoAddressPhy::LinkState(bool take_latch) {
    return PagedPhyLinkOf(Line, CurrentOffer(), Held_, take_latch);
}

uint16_t EmuTwoAddressPhy::ReadAt(uint32_t address, uint32_t reg) {
    reg &= 0x1F;
    // Each address reads back its own last selection, but both share one Page, so the later write
    // decides which page is in use.
    if (SelectsPage(address, reg)) return Selected_[address == 1 ? 0 : 1];
    // A hung PHY still answers its page selector, checked above. Register 10 reads 0xFFFF on every
    // page and register 21 only on page 0.
    if (Hung && (reg == 10 || (reg == 21 && Page == 0))) return 0xFFFF;
    // On a line: registers 1, 5, 10 and page 0's 17 show the link.
    if (uint16_t value = 0; Line != nullptr && (reg < 16 || Page == 0) && PagedPhyLiveRead(*this, Line, Held_, reg, &value))
        return value;
    if (reg < 16) return Get(0, reg);
    if (Page == kWakeupPage && reg == 17) return WakeupAddress;
    // While the window is closed, register 18 is not counted and falls through to the page's
    // ordinary storage.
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
    // Of the writes, only register 0 is special on a line. Values written to registers 1 and 5 are
    // stored, but reads build their answer from the link.
    if (Line != nullptr && reg == kM88Control) return PagedPhyControlWrite(*this, Line, Held_, value);
    if (reg < 16) return Store(0, reg, value);
    if (Page == kWakeupPage && reg == 17) {
        WakeupAddress = value;
        return;
    }
    // The address does not advance after an access, so each data word needs its own write of
    // register 17.
    if (Page == kWakeupPage && reg == 18 && WakeupOpen()) {
        ++WakeupAccesses;
        Wakeup[WakeupAddress] = value;
        return;
    }
    Store(Page, reg, value);
}

uint16_t EmuRuloPhy::ReadAt(uint32_t address, uint32_t reg) {
    reg &= 0x1F;
    // The debug pair is decoded before the base class and at address 2 only, so there it hides the
    // two registers whichever page is selected.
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
        // Six bits are kept, so 0x47 selects debug register 0x07.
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
constexpr uint32_t kWytStatus = 1;
constexpr uint16_t kWytStatusLink = 0x0004, kWytStatusAnDone = 0x0020;
}  // namespace

uint16_t EmuWytPhy::Read22(uint32_t reg) {
    reg &= 0x1F;
    if (reg == kMmdControl) return MmdControl;
    if (reg == kMmdData) {
        if ((MmdControl & kMmdFunction) == 0) return MmdAddress;
        // Every nonzero function code reads data and none advances the address. Going through
        // Read45 makes both access methods see the same registers.
        return Read45(MmdControl & 0x1F, MmdAddress);
    }
    if (reg == kWytStatus && Line != nullptr) {
        // Reading register 1 passes true for the latch, so a loss is reported once here: link and
        // autonegotiation bits are both missing even if the link is already back.
        const EmuPhyLineState line = Line->LineState(true);
        const bool up = line.Up && !line.Lost;
        // Clears stored copies of the two bits, so a value written by a driver cannot show a link
        // that is down.
        const uint16_t stored = Get(0, reg) & ~(kWytStatusLink | kWytStatusAnDone);
        return up ? static_cast<uint16_t>(stored | kWytStatusLink | kWytStatusAnDone) : stored;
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
    // Device 0 is the clause 22 register set, so registers 13 and 14 work as a window through this
    // path too.
    if (device == 0) return Read22(reg);
    auto found = Mmd.find((device & 0x1F) << 16 | (reg & 0xFFFF));
    return found == Mmd.end() ? 0 : found->second;
}

void EmuWytPhy::Write45(uint32_t device, uint32_t reg, uint16_t value) {
    if (device == 0) return Write22(reg, value);
    // The key masks match those in Read45; changing one alone would make written registers read 0.
    Mmd[(device & 0x1F) << 16 | (reg & 0xFFFF)] = value;
}

}  // namespace emu
