/*
 * Plays cable tests on the registers of paged PHYs, with outcomes taken from fault knobs. A write
 * that starts a test goes through Write to Start, which fixes each measured pair's shape and sets
 * the busy count. Reads of the control register count that down, and the result registers are
 * encoded from the stored shapes and distances. One run is remembered at a time, so a new start
 * replaces the old one. Returning false leaves the access to the PHY.
 */
#include "devices/emuphy_cable.h"

#include <string>

#include "devices/emuphy_gorm.h"
#include "devices/emuphy_paged.h"

namespace emu {

namespace {

// The count includes the read that finds the test done: starting from 3, two reads answer busy and
// the third does not.
constexpr uint32_t kCableBusyReads = 3;
// The M88 classic test (page 0 register 28; pair j's word on page j).
constexpr uint32_t kCableM88Reg = 28;
// The M88 paged test on page 7.
constexpr uint32_t kCablePagedPage = 7, kCablePagedControl = 21, kCablePagedCodes = 20, kCablePagedDistance = 16;
constexpr uint16_t kCablePagedBusy = 0x0800;
// PHY register 0xB0: page 5 register 16, the pairs' words on registers 16-19 afterwards.
constexpr uint32_t kCableB0Page = 5, kCableB0Reg = 16;
// The Ristel test on page 5.
constexpr uint32_t kCableRistelPage = 5, kCableRistelControl = 23, kCableRistelPairs = 16;
constexpr uint16_t kCableRistelValid = 0x4000, kCableRistelOpen = 0x8000;
// The rulo PHYs at address 2.
constexpr uint32_t kCableRuloAddress = 2;
constexpr uint32_t kCableRuloStandbyControl = 18, kCableRuloStandbyStatus = 26;
constexpr uint16_t kCableRuloStandbyRequest = 0x0004, kCableRuloStandby = 0x8000;
constexpr uint32_t kCableRuloPairControl = 22, kCableRuloPairStatus = 28;
constexpr uint32_t kCableRuloBControl = 30, kCableRuloBResults = 31;
constexpr uint16_t kCableRuloBValid = 0x4000;
constexpr uint32_t kCableEmiData = 17;
constexpr uint16_t kCableEmiControl = 0xBA1B, kCableEmiCodes = 0xBA1C, kCableEmiDistance = 0xBA1D;
constexpr uint16_t kCableEmiBusy = 0x0800;
constexpr uint16_t kCableStart = 0x8000;

// Codes by shape (short, open, failed, busy, mismatch) and for a good pair.
constexpr uint16_t kCableNibbleCodes[] = {3, 2, 0, 0xF, 4};
constexpr uint16_t kCableNibbleGood = 1;
// Indexed by Shape, so the order must match that enum; kGood is -1 and must be handled before
// indexing. Differs from the nibble table only for busy, 9 in place of 0xF.
constexpr uint16_t kCableRunACodes[] = {3, 2, 0, 9, 4};

}  // namespace

void EmuPagedCableTest::Start(Run run, int32_t only_pair) {
    ++Started;
    Run_ = run;
    // The knob is asked once per start, so a whole run is either stuck or not.
    StuckRun_ = Stuck.Take() >= 0;
    BusyReads_ = kCableBusyReads;
    ResultReads_ = 0;
    // A negative only_pair measures all four. Otherwise the other pairs keep their earlier shapes
    // and their knobs are not asked, so their occasions are not used up.
    for (uint32_t pair = 0; pair < 4; ++pair) {
        if (only_pair < 0 || static_cast<uint32_t>(only_pair) == pair) Shapes_[pair] = Pairs[pair].Take();
    }
}

// A read of the running test's control register: true while it is still busy.
bool EmuPagedCableTest::Busy() {
    if (Run_ == Run::None) return false;
    // Returns before the count is touched, so BusyReads_ stays above 0 for a stuck run.
    if (StuckRun_) return true;
    if (BusyReads_ > 1) {
        --BusyReads_;
        return true;
    }
    BusyReads_ = 0;
    return false;
}

// The code sits in bits 14:13 above the distance: open with 25 gives 0x4000 | 0x19 = 0x4019. A
// good pair gives 0 whatever distance is set.
uint16_t EmuPagedCableTest::M88Word(uint32_t pair) const {
    const int shape = Shapes_[pair];
    if (shape == kGood) return 0;
    const uint16_t code = shape == kShort ? 1 : shape == kOpen ? 2 : 3;
    return static_cast<uint16_t>(code << 13 | Metres[pair]);
}

bool EmuPagedCableTest::AnyPair(int shape) const {
    for (int s : Shapes_) {
        if (s == shape) return true;
    }
    return false;
}

bool EmuPagedCableTest::Read(EmuPagedPhy& phy, uint32_t address, uint32_t reg, uint16_t& value) {
    reg &= 0x1F;
    switch (PhyKind) {
        case Kind::M88: return ReadM88(phy, reg, value);
        case Kind::Ristel: return ReadRistel(phy, reg, value);
        case Kind::Rulo: return ReadRulo(phy, address, reg, value);
    }
    return false;
}

bool EmuPagedCableTest::ReadM88(EmuPagedPhy& phy, uint32_t reg, uint16_t& value) {
    const uint32_t page = phy.Page;
    const bool done = BusyReads_ == 0 && !StuckRun_;
    if (Run_ == Run::M88 && reg == kCableM88Reg && page < 4) {
        // Only page 0 counts the polls; pages 1 to 3 read 0 until the count has run out there.
        if (page == 0 && Busy()) {
            value = kCableStart;
        } else {
            // Checked again because Busy() may just have ended the test, in which case this same
            // read returns pair 0's word.
            value = BusyReads_ == 0 && !StuckRun_ ? M88Word(page) : 0;
        }
        return true;
    }
    if (Run_ == Run::M88Paged && page == kCablePagedPage) {
        if (reg == kCablePagedControl) {
            value = Busy() ? kCablePagedBusy : 0;
            return true;
        }
        // Until the test is done its result registers are not claimed and the access is left to
        // the PHY.
        if (!done) return false;
        if (reg == kCablePagedCodes) {
            value = 0;
            for (uint32_t pair = 0; pair < 4; ++pair) {
                const int shape = Shapes_[pair];
                const uint16_t code = shape == kGood ? kCableNibbleGood : kCableNibbleCodes[shape];
                // One nibble per pair, pair 0 lowest: good, open, short, failed give 0x0321.
                value = static_cast<uint16_t>(value | code << (4 * pair));
            }
            return true;
        }
        if (reg >= kCablePagedDistance && reg < kCablePagedDistance + 4) {
            const uint32_t pair = reg - kCablePagedDistance;
            value = Shapes_[pair] == kGood ? 0 : Metres[pair];
            return true;
        }
        return false;
    }
    if (Run_ == Run::B0 && page == kCableB0Page && reg >= kCableB0Reg && reg < kCableB0Reg + 4) {
        // Register 16 is both the control and pair 0's word, so only its reads count down.
        if (reg == kCableB0Reg && Busy()) {
            value = kCableStart;
        } else {
            value = BusyReads_ == 0 && !StuckRun_ ? M88Word(reg - kCableB0Reg) : 0;
        }
        return true;
    }
    return false;
}

bool EmuPagedCableTest::ReadRistel(EmuPagedPhy& phy, uint32_t reg, uint16_t& value) {
    if (Run_ != Run::Ristel || phy.Page != kCableRistelPage) return false;
    if (reg == kCableRistelControl) {
        if (Busy()) {
            value = kCableStart;
        } else {
            // One failed or busy pair withholds the valid bit from the whole run.
            value = AnyPair(kFailed) || AnyPair(kBusy) ? 0 : kCableRistelValid;
        }
        return true;
    }
    if (reg >= kCableRistelPairs && reg < kCableRistelPairs + 4 && BusyReads_ == 0 && !StuckRun_) {
        const uint32_t pair = reg - kCableRistelPairs;
        const int shape = Shapes_[pair];
        // An open at 30 gives 0x801E and a short at 30 gives 0x001E.
        value = shape == kGood ? 0 : static_cast<uint16_t>((shape == kOpen ? kCableRistelOpen : 0) | Metres[pair]);
        return true;
    }
    return false;
}

bool EmuPagedCableTest::ReadRulo(EmuPagedPhy& phy, uint32_t address, uint32_t reg, uint16_t& value) {
    if (address != kCableRuloAddress) return false;
    // These registers are answered only for the gorm PHYs, hence the cast, and are reached through
    // an address armed beforehand.
    if (auto* gorm = dynamic_cast<EmuGormPhy*>(&phy); gorm != nullptr && reg == kCableEmiData && gorm->EmiArmed) {
        const uint16_t emi = gorm->EmiAddress;
        if (emi == kCableEmiControl && Run_ == Run::RuloA) {
            value = Busy() ? kCableEmiBusy : 0;
        } else if (emi == kCableEmiCodes && Run_ == Run::RuloA) {
            value = 0;
            for (uint32_t pair = 0; pair < 4; ++pair) {
                const int shape = Shapes_[pair];
                const uint16_t code = shape == kGood ? kCableNibbleGood : kCableRunACodes[shape];
                value = static_cast<uint16_t>(value | code << (4 * pair));
            }
        } else if (emi >= kCableEmiDistance && emi < kCableEmiDistance + 4 && Run_ == Run::RuloA) {
            const uint32_t pair = emi - kCableEmiDistance;
            value = Shapes_[pair] == kGood ? 0 : Metres[pair];
        } else {
            return false;
        }
        // One armed address serves one access; the unmatched case above returns with it still
        // armed, leaving the access to the PHY.
        gorm->EmiArmed = false;
        return true;
    }
    // Comes before the page check, so it works on any page. After four reads the register is the
    // PHY's again.
    if (reg == kCableRuloBResults && Run_ == Run::RuloB && ResultReads_ < 4 && BusyReads_ == 0 && !StuckRun_) {
        const uint32_t pair = ResultReads_++;
        const int shape = Shapes_[pair];
        uint16_t kind = 0;
        if (shape == kMismatch) kind = 1;
        if (shape == kOpen || shape == kShort) kind = 2;
        if (shape == kFailed) kind = 3;
        const uint16_t metres = shape == kGood ? 0 : Metres[pair];
        // An open on pair 2 at 50 gives 0x8000 | 0xC8 | 2 = 0x80CA.
        value = static_cast<uint16_t>(kind << 14 | metres << 2 | pair);
        return true;
    }
    if (phy.Page != 0) return false;
    if (reg == kCableRuloStandbyStatus && Standby_) {
        value = kCableRuloStandby;
        return true;
    }
    if (reg == kCableRuloPairControl && Run_ == Run::RuloPair) {
        // A test of pair 3 started with 0x0301 reads back that word while busy and 0x0300
        // afterwards.
        value = Busy() ? PairControl_ : static_cast<uint16_t>(PairControl_ & ~1u);
        return true;
    }
    if (reg == kCableRuloPairStatus && Run_ == Run::RuloPair && BusyReads_ == 0 && !StuckRun_) {
        const int shape = Shapes_[PairUnderTest_];
        uint16_t kind = 0;
        if (shape == kShort || shape == kMismatch) kind = 1;
        if (shape == kOpen) kind = 2;
        if (shape == kFailed || shape == kBusy) kind = 3;
        // A short at 12 gives 0x010C.
        value = static_cast<uint16_t>(kind << 8 | (shape == kGood ? 0 : Metres[PairUnderTest_]));
        return true;
    }
    if (reg == kCableRuloBControl && Run_ == Run::RuloB) {
        if (Busy()) {
            value = kCableStart;
        } else {
            // A failed pair leaves the run valid, unlike the Ristel test; it shows in the pair's
            // own result.
            value = AnyPair(kBusy) ? 0 : kCableRuloBValid;
        }
        return true;
    }
    return false;
}

bool EmuPagedCableTest::Write(EmuPagedPhy& phy, uint32_t address, uint32_t reg, uint16_t value) {
    reg &= 0x1F;
    const uint32_t page = phy.Page;
    const bool start = (value & kCableStart) != 0;
    switch (PhyKind) {
        case Kind::M88:
            if (page == 0 && reg == kCableM88Reg && start) {
                Start(Run::M88);
                return true;
            }
            if (page == kCablePagedPage && reg == kCablePagedControl && start) {
                Start(Run::M88Paged);
                return true;
            }
            if (page == kCableB0Page && reg == kCableB0Reg && start) {
                Start(Run::B0);
                return true;
            }
            return false;
        case Kind::Ristel:
            if (page == kCableRistelPage && reg == kCableRistelControl && start) {
                Start(Run::Ristel);
                return true;
            }
            return false;
        case Kind::Rulo:
            return WriteRulo(phy, address, reg, value);
    }
    return false;
}

bool EmuPagedCableTest::WriteRulo(EmuPagedPhy& phy, uint32_t address, uint32_t reg, uint16_t value) {
    if (address != kCableRuloAddress) return false;
    if (auto* gorm = dynamic_cast<EmuGormPhy*>(&phy);
        gorm != nullptr && reg == kCableEmiData && gorm->EmiArmed && gorm->EmiAddress == kCableEmiControl) {
        // Disarmed even when the start bit is clear, since the write was taken either way.
        gorm->EmiArmed = false;
        if ((value & kCableStart) != 0) Start(Run::RuloA);
        return true;
    }
    if (phy.Page != 0) return false;
    if (reg == kCableRuloStandbyControl) {
        Standby_ = (value & kCableRuloStandbyRequest) != 0;
        // Returning false leaves the write to the PHY as well; only the standby state is noted
        // here.
        return false;
    }
    if (reg == kCableRuloPairControl && (value & 1) != 0) {
        PairControl_ = value;
        // Bits 9:8 choose the pair: 0x0201 tests pair 2.
        PairUnderTest_ = (value >> 8) & 3;
        Start(Run::RuloPair, static_cast<int32_t>(PairUnderTest_));
        return true;
    }
    if (reg == kCableRuloBControl && (value & kCableStart) != 0) {
        Start(Run::RuloB);
        return true;
    }
    return false;
}

void EmuReadPagedCableKnobs(const EmuOptions& desc, EmuPagedCableTest& test) {
    static const char* const kPairs[] = {"cable_a", "cable_b", "cable_c", "cable_d"};
    for (size_t pair = 0; pair < 4; ++pair) {
        // The names stand in the order of Shape, because Start stores what Take returns as a Shape
        // value.
        test.Pairs[pair] = EmuReadFaultKnob(desc, kPairs[pair], {"short", "open", "failed", "busy", "mismatch"});
        test.Metres[pair] = static_cast<uint8_t>(
            EmuReadCompanion(desc, std::string(kPairs[pair]) + "_m", test.Pairs[pair], 0, 255));
    }
    test.Stuck = EmuReadFaultKnob(desc, "tdr_stuck", {"stuck"});
}

}  // namespace emu
