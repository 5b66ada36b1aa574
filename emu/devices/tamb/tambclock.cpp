// The gigabit model's IEEE 1588 clock (tambclock.h): the system time on virtual time, adjustments,
// the transmit and receive stamp latches and target time 0 driving pin 0.
#include "devices/tamb/tambclock.h"

#include "devices/tamb/tambmodel.h"

namespace emu {

namespace {

constexpr uint32_t kTambClockTimeLow = 0xB600, kTambClockTimeHigh = 0xB604, kTambClockIncrement = 0xB608,
                   kTambClockAdjustLow = 0xB60C, kTambClockAdjustHigh = 0xB610, kTambClockTxControl = 0xB614,
                   kTambClockTxLow = 0xB618, kTambClockTxHigh = 0xB61C, kTambClockRxControl = 0xB620,
                   kTambClockRxLow = 0xB624, kTambClockRxHigh = 0xB628, kTambClockRxAttributes = 0xB630,
                   kTambClockStampType = 0xB634, kTambClockAuxControl = 0xB640, kTambClockTargetLow = 0xB644,
                   kTambClockTargetHigh = 0xB648, kTambClockResidue = 0xB6F8;
constexpr uint32_t kTambClockEtherTypeFilters = 0x5CB0, kTambClockEtherTypeFilterCount = 8;

constexpr EmuRegField kTambClockIncrementValue{0, 24}, kTambClockIncrementPeriod{24, 8};
constexpr EmuRegField kTambClockStampEnable{4, 1}, kTambClockStampValid{0, 1};
constexpr EmuRegField kTambClockSequenceId{16, 16};
constexpr EmuRegField kTambClockTarget0{0, 1};
constexpr EmuRegField kTambClockPin0{18, 1};  // CTRL
constexpr EmuRegField kTambClockFilterEnable{31, 1}, kTambClockFilterStamp{30, 1}, kTambClockFilterType{0, 16};
constexpr uint32_t kTambClockSign = 0x80000000u;
constexpr uint32_t kTambClockMagnitude = 0x7FFFFFFFu;
// Bit 30 is left out of the magnitude, so it has no effect on a one-write adjustment.
constexpr uint32_t kTambClockYelkMagnitude = 0x3FFFFFFFu;

constexpr uint64_t kTambClockTickNs = 16;  // one increment period of the older controllers
constexpr int kTambClockRateShift = 35;    // the newer controllers' rate unit: 2^-35
constexpr uint16_t kTambClockPtpType = 0x88F7, kTambClockVlanType = 0x8100;
constexpr size_t kTambClockSequenceOffset = 30;  // in the PTP header
constexpr uint64_t kTambClockNever = UINT64_MAX;

enum class TambClockKind { None, Increment, Rate };

TambClockKind TambClockKindOf(const EmuTambModel& f) {
    const uint32_t type = f.Personality().MacType;
    if (type == 16 || type == 17 || type == 21 || type == 32) return TambClockKind::Increment;
    if (type >= 33 && type <= 38) return TambClockKind::Rate;
    return TambClockKind::None;
}

// The Yelk and Frusk parts move the time by one write of 0xB60C.
bool TambClockAdjustsInOneWrite(const EmuTambModel& f) {
    return f.Personality().MacType >= 36 && f.Personality().MacType <= 38;
}

EmuTambClockState& TambClockOf(EmuTambModel& f) { return *f.Clock; }

// The registers hold sign and magnitude, not two's complement: 0x80000005 is -5, and 0x80000000 is
// plain zero.
int64_t TambClockSignedMagnitude(uint32_t value, uint32_t magnitude_mask) {
    const int64_t magnitude = value & magnitude_mask;
    return (value & kTambClockSign) != 0 ? -magnitude : magnitude;
}

// The system time at virtual time `ns` (not before the last change).
uint64_t TambClockTimeAt(EmuTambModel& f, uint64_t ns) {
    const EmuTambClockState& s = TambClockOf(f);
    const uint32_t increment = f.Peek(kTambClockIncrement);
    // Unsigned, so a time before BaseNs would wrap to a huge span; callers pass now or a later
    // time.
    const uint64_t elapsed = ns - s.BaseNs;
    if (TambClockKindOf(f) == TambClockKind::Increment) {
        const uint64_t period = kTambClockIncrementPeriod.Get(increment);
        const uint64_t value = kTambClockIncrementValue.Get(increment);
        // A zero period or value stops the clock, and the test also keeps the division below from
        // dividing by zero.
        if (period == 0 || value == 0) return s.BaseTime;
        // Time moves in whole ticks: with period 1 and value 16, 100 ns hold 100 / 16 = 6 ticks
        // and add 96.
        return s.BaseTime + elapsed / (period * kTambClockTickNs) * value;
    }
    const int64_t rate = TambClockSignedMagnitude(increment, kTambClockMagnitude);
    const __int128 unit = static_cast<__int128>(1) << kTambClockRateShift;
    // The product of a 64-bit span and a 31-bit rate needs 128 bits. Over 1,000,000,000 ns a rate
    // of 1000 gives 10^12 / 2^35 = 29 ns after truncation toward zero; a negative rate gives -29,
    // which the unsigned sum below subtracts by wrapping.
    const __int128 correction = static_cast<__int128>(elapsed) * rate / unit;
    return s.BaseTime + elapsed + static_cast<uint64_t>(static_cast<int64_t>(correction));
}

// Makes now the base, keeping the time so far (and the older controllers' tick phase).
void TambClockRebase(EmuTambModel& f) {
    EmuTambClockState& s = TambClockOf(f);
    const uint64_t now = f.Host().NowNanoseconds();
    const uint32_t increment = f.Peek(kTambClockIncrement);
    if (TambClockKindOf(f) == TambClockKind::Increment) {
        const uint64_t period = kTambClockIncrementPeriod.Get(increment);
        const uint64_t value = kTambClockIncrementValue.Get(increment);
        if (period == 0 || value == 0) {
            // The time stood still, so the base moves to now; otherwise the stopped span would be
            // counted once a nonzero increment is written.
            s.BaseNs = now;
            return;
        }
        const uint64_t ticks = (now - s.BaseNs) / (period * kTambClockTickNs);
        s.BaseTime += ticks * value;
        // BaseNs advances by whole ticks, not to now. With period 1 and 100 ns elapsed it moves 96
        // ns and the remaining 4 ns count toward the next tick, so repeated rebasing loses no
        // time.
        s.BaseNs += ticks * period * kTambClockTickNs;
        return;
    }
    // The time is read before BaseNs changes because TambClockTimeAt measures from the old base.
    s.BaseTime = TambClockTimeAt(f, now);
    s.BaseNs = now;
}

uint64_t TambClockTarget(EmuTambModel& f) {
    return uint64_t{f.Peek(kTambClockTargetHigh)} << 32 | f.Peek(kTambClockTargetLow);
}

// The virtual time at which the system time, not yet at `target`, reaches it (later than now), or
// never.
uint64_t TambClockDueNs(EmuTambModel& f, uint64_t target) {
    const EmuTambClockState& s = TambClockOf(f);
    const uint64_t now = f.Host().NowNanoseconds();
    // The caller has found the time below the target, and the time does not run backward from its
    // base, so the difference is positive.
    const uint64_t delta = target - s.BaseTime;
    const uint32_t increment = f.Peek(kTambClockIncrement);
    unsigned __int128 elapsed = 0;
    if (TambClockKindOf(f) == TambClockKind::Increment) {
        const uint64_t period = kTambClockIncrementPeriod.Get(increment);
        const uint64_t value = kTambClockIncrementValue.Get(increment);
        if (period == 0 || value == 0) return kTambClockNever;
        // Rounds up to whole ticks: a delta of 100 at value 16 needs 7 ticks, which is 112 ns with
        // period 1.
        elapsed = static_cast<unsigned __int128>((delta + value - 1) / value) * (period * kTambClockTickNs);
    } else {
        // elapsed x (2^35 + rate) / 2^35 >= delta; the rate's magnitude stays below 2^31.
        const __int128 unit = static_cast<__int128>(1) << kTambClockRateShift;
        // Stays positive even at the most negative rate, since 2^31 is far below 2^35, so the
        // division below neither divides by zero nor changes sign.
        const __int128 scale = unit + TambClockSignedMagnitude(increment, kTambClockMagnitude);
        elapsed = static_cast<unsigned __int128>((static_cast<__int128>(delta) * unit + scale - 1) / scale);
    }
    // Checked in 128 bits before narrowing, so the sum with BaseNs cannot wrap into an early time.
    if (elapsed > kTambClockNever - s.BaseNs) return kTambClockNever;
    uint64_t due = s.BaseNs + static_cast<uint64_t>(elapsed);
    // The rounding of the time's reading may want a nanosecond more.
    for (int step = 0; step < 4 && due < kTambClockNever && TambClockTimeAt(f, due) < target; ++step) ++due;
    // A due time must lie after now; otherwise the callback could plan itself again at the same
    // instant.
    return due <= now ? now + 1 : due;
}

// Toggles pin 0 when the enabled target is reached, or plans the look at the time it will be; any
// earlier plan lapses.
void TambClockPlanTarget(EmuTambModel& f) {
    EmuTambClockState& s = TambClockOf(f);
    // The count rises before the early returns, so disabling the target also voids a callback
    // already scheduled.
    const uint64_t generation = ++s.TargetGeneration;
    // TargetFired limits a target to one toggle; it stays set until a target half is written or
    // the clock is reset.
    if (s.TargetFired || kTambClockTarget0.Get(f.Peek(kTambClockAuxControl)) == 0) return;
    const uint64_t target = TambClockTarget(f);
    // A target already passed toggles the pin at once, within the register write that led here.
    if (TambClockNow(f) >= target) {
        s.TargetFired = true;
        ++s.PinToggles;
        f.Regs().At(tambreg::kCtrl) ^= kTambClockPin0.Mask();
        return;
    }
    const uint64_t due = TambClockDueNs(f, target);
    if (due == kTambClockNever) return;
    // The callback holds a raw pointer to the model, so it also carries a weak reference that
    // expires with the clock state. That is tested before the pointer is used.
    std::weak_ptr<bool> alive = s.Alive;
    EmuTambModel* self = &f;
    f.Host().ScheduleAt(due, [self, alive, generation] {
        if (alive.expired() || self->Clock->TargetGeneration != generation) return;
        // Plans again instead of toggling directly, so the time is compared with the target afresh
        // and the toggle stays in one place.
        TambClockPlanTarget(*self);
    });
}

// Starts a new base and drops any partial tick. The plan must follow, since a jump in time changes
// when the target is due or may already have passed it; a target that has fired is not re-armed.
void TambClockSetTime(EmuTambModel& f, uint64_t time) {
    EmuTambClockState& s = TambClockOf(f);
    s.BaseTime = time;
    s.BaseNs = f.Host().NowNanoseconds();
    TambClockPlanTarget(f);
}

// Folds the elapsed time into the base first, so the amount applies to the time reached: 1000 ns
// after a base of 0, -300 leaves 700. The cast makes a negative amount subtract through unsigned
// wrapping.
void TambClockAdjust(EmuTambModel& f, int64_t amount) {
    TambClockRebase(f);
    EmuTambClockState& s = TambClockOf(f);
    s.BaseTime += static_cast<uint64_t>(amount);
    TambClockPlanTarget(f);
}

// The EtherType of a frame and where its payload starts (behind one VLAN tag), or 0.
uint16_t TambClockEtherType(const std::vector<uint8_t>& frame, size_t* payload) {
    // A frame too short for its type, 14 bytes plain or 18 tagged, yields 0, which is not the PTP
    // type, so neither caller stamps it.
    if (frame.size() < 14) return 0;
    uint16_t type = static_cast<uint16_t>(frame[12] << 8 | frame[13]);
    *payload = 14;
    if (type == kTambClockVlanType) {
        if (frame.size() < 18) return 0;
        type = static_cast<uint16_t>(frame[16] << 8 | frame[17]);
        *payload = 18;
    }
    return type;
}

// Either path is enough: a filter with both bit 31 and bit 30 set, for example 0xC00088F7 for type
// 0x88F7, or the low half of the stamp type register, which has no enable bit.
bool TambClockStampedType(EmuTambModel& f, uint16_t type) {
    for (uint32_t i = 0; i < kTambClockEtherTypeFilterCount; ++i) {
        const uint32_t filter = f.Peek(kTambClockEtherTypeFilters + 4 * i);
        if (kTambClockFilterEnable.Get(filter) != 0 && kTambClockFilterStamp.Get(filter) != 0 &&
            kTambClockFilterType.Get(filter) == type)
            return true;
    }
    return kTambClockFilterType.Get(f.Peek(kTambClockStampType)) == type;
}

void TambClockLatch(EmuTambModel& f, uint32_t low, uint32_t high) {
    // Read once so that both halves come from the same instant.
    const uint64_t now = TambClockNow(f);
    f.Poke(low, static_cast<uint32_t>(now));
    f.Poke(high, static_cast<uint32_t>(now >> 32));
}

// ---- register hooks ----

uint32_t TambClockTimeLowRead(EmuTambModel& f, EmuRegAt, uint32_t stored) {
    if (!TambClockPresent(f)) return stored;
    EmuTambClockState& s = TambClockOf(f);
    // A preceding read of the residue register freezes the time for one low read; without it the
    // low read samples now. Either way the high half is kept, so software must read low before
    // high.
    const uint64_t time = s.ResidueLatched ? s.ResidueTime : TambClockNow(f);
    s.ResidueLatched = false;
    s.LatchedHigh = static_cast<uint32_t>(time >> 32);
    return static_cast<uint32_t>(time);
}

uint32_t TambClockTimeHighRead(EmuTambModel& f, EmuRegAt, uint32_t stored) {
    // Gives the half kept by the last low read, not the current one, so a carry between the two
    // reads cannot mix two times. After a reset it is 0 until a low read.
    return TambClockPresent(f) ? TambClockOf(f).LatchedHigh : stored;
}

void TambClockTimeLowWritten(EmuTambModel& f, EmuRegAt at, uint32_t value) {
    f.Poke(at.Offset, value);
    // The low half has no effect until the high half is written. The state is used without a
    // presence check, so TambClockConfigure must have run even for ports without a clock.
    TambClockOf(f).PendingLow = value;
}

void TambClockTimeHighWritten(EmuTambModel& f, EmuRegAt at, uint32_t value) {
    f.Poke(at.Offset, value);
    // Joins the pending low half and moves the clock in one step; the low write must come first.
    if (TambClockPresent(f)) TambClockSetTime(f, uint64_t{value} << 32 | TambClockOf(f).PendingLow);
}

uint32_t TambClockResidueRead(EmuTambModel& f, EmuRegAt, uint32_t stored) {
    if (!TambClockPresent(f)) return stored;
    EmuTambClockState& s = TambClockOf(f);
    // Captures the time for the next low read, so the sequence is residue, low, high. The residue
    // itself reads 0.
    s.ResidueTime = TambClockNow(f);
    s.ResidueLatched = true;
    return 0;
}

void TambClockIncrementWritten(EmuTambModel& f, EmuRegAt at, uint32_t value) {
    // The time so far is settled while the old increment is still stored; storing first would
    // apply the new speed to the span already past. The target is then planned at the new speed.
    if (TambClockPresent(f)) TambClockRebase(f);
    f.Poke(at.Offset, value);
    if (TambClockPresent(f)) TambClockPlanTarget(f);
}

void TambClockAdjustLowWritten(EmuTambModel& f, EmuRegAt at, uint32_t value) {
    f.Poke(at.Offset, value);
    // On MAC types 36 to 38 this write adjusts at once: 0x80000064 takes 100 off the time. On the
    // other clock ports the value waits for the high half.
    if (TambClockPresent(f) && TambClockAdjustsInOneWrite(f))
        TambClockAdjust(f, TambClockSignedMagnitude(value, kTambClockYelkMagnitude));
}

void TambClockAdjustHighWritten(EmuTambModel& f, EmuRegAt at, uint32_t value) {
    f.Poke(at.Offset, value);
    if (!TambClockPresent(f) || TambClockAdjustsInOneWrite(f)) return;
    // The high write triggers the adjustment, so the low half must be stored before it. Low 100
    // with high 0x80000000 gives a magnitude of 100 and the sign, so the time goes back by 100.
    const uint64_t magnitude = uint64_t{value & kTambClockMagnitude} << 32 | f.Peek(kTambClockAdjustLow);
    const uint64_t amount = (value & kTambClockSign) != 0 ? 0 - magnitude : magnitude;
    TambClockAdjust(f, static_cast<int64_t>(amount));
}

// The stamp controls: bit 0 shows the latch and takes no writes.
template <bool Transmit>
uint32_t TambClockControlRead(EmuTambModel& f, EmuRegAt, uint32_t stored) {
    if (!TambClockPresent(f)) return stored;
    const EmuTambClockState& s = TambClockOf(f);
    // The valid bit comes from the latch state, not from storage, so it follows a stamp without a
    // write to the register.
    return kTambClockStampValid.With(stored, (Transmit ? s.TxLatched : s.RxLatched) ? 1 : 0);
}

void TambClockControlWritten(EmuTambModel& f, EmuRegAt at, uint32_t value) {
    // Bit 0 is stored as 0, so writing 0x11 keeps 0x10: software can enable stamping but cannot
    // forge or clear the latch here.
    f.Poke(at.Offset, TambClockPresent(f) ? kTambClockStampValid.With(value, 0) : value);
}

// Reading a stamp's high half releases its latch.
template <bool Transmit>
uint32_t TambClockStampHighRead(EmuTambModel& f, EmuRegAt, uint32_t stored) {
    // The low half has no such hook, so it should be read first; once the latch is released, the
    // next frame may overwrite both halves.
    if (TambClockPresent(f)) (Transmit ? TambClockOf(f).TxLatched : TambClockOf(f).RxLatched) = false;
    return stored;
}

void TambClockAuxWritten(EmuTambModel& f, EmuRegAt at, uint32_t value) {
    f.Poke(at.Offset, value);
    // Enabling plans the toggle, or performs it if the target has passed; disabling voids the
    // plan. A target that has fired is not re-armed by this write.
    if (TambClockPresent(f)) TambClockPlanTarget(f);
}

void TambClockTargetWritten(EmuTambModel& f, EmuRegAt at, uint32_t value) {
    f.Poke(at.Offset, value);
    if (!TambClockPresent(f)) return;
    // Either half re-arms the toggle, and the comparison uses the new half with the other as
    // stored.
    TambClockOf(f).TargetFired = false;
    TambClockPlanTarget(f);
}

// The write hooks store their value themselves with Poke, so a hook that leaves that out loses the
// write. The target row covers both halves with one hook, told apart by the offset passed in.
const EmuTambRegRow kTambClockRows[] = {
    {.Name = "system time low",
     .Offset = kTambClockTimeLow,
     .Flags = kEmuRegHookStores,
     .Read = TambClockTimeLowRead,
     .Write = TambClockTimeLowWritten},
    {.Name = "system time high",
     .Offset = kTambClockTimeHigh,
     .Flags = kEmuRegHookStores,
     .Read = TambClockTimeHighRead,
     .Write = TambClockTimeHighWritten},
    {.Name = "increment",
     .Offset = kTambClockIncrement,
     .Flags = kEmuRegHookStores,
     .Write = TambClockIncrementWritten},
    {.Name = "adjustment low",
     .Offset = kTambClockAdjustLow,
     .Flags = kEmuRegHookStores,
     .Write = TambClockAdjustLowWritten},
    {.Name = "adjustment high",
     .Offset = kTambClockAdjustHigh,
     .Flags = kEmuRegHookStores,
     .Write = TambClockAdjustHighWritten},
    {.Name = "transmit stamp control",
     .Offset = kTambClockTxControl,
     .Flags = kEmuRegHookStores,
     .Read = TambClockControlRead<true>,
     .Write = TambClockControlWritten},
    {.Name = "transmit stamp high", .Offset = kTambClockTxHigh, .Read = TambClockStampHighRead<true>},
    {.Name = "receive stamp control",
     .Offset = kTambClockRxControl,
     .Flags = kEmuRegHookStores,
     .Read = TambClockControlRead<false>,
     .Write = TambClockControlWritten},
    {.Name = "receive stamp high", .Offset = kTambClockRxHigh, .Read = TambClockStampHighRead<false>},
    {.Name = "auxiliary control",
     .Offset = kTambClockAuxControl,
     .Flags = kEmuRegHookStores,
     .Write = TambClockAuxWritten},
    {.Name = "target time 0",
     .Offset = kTambClockTargetLow,
     .Count = 2,
     .Flags = kEmuRegHookStores,
     .Write = TambClockTargetWritten},
    {.Name = "system time residue", .Offset = kTambClockResidue, .Read = TambClockResidueRead},
};

}  // namespace

void TambClockConfigure(EmuTambModel& f) { f.Clock = std::make_unique<EmuTambClockState>(); }

// What happened stays counted.
void TambClockReset(EmuTambModel& f) {
    EmuTambClockState& s = TambClockOf(f);
    s.BaseTime = 0;
    s.BaseNs = f.Host().NowNanoseconds();
    s.LatchedHigh = 0;
    s.ResidueLatched = false;
    s.PendingLow = 0;
    s.TxLatched = s.RxLatched = false;
    // No new plan is made here; the next write that changes the time, increment, target or
    // auxiliary control makes one.
    s.TargetFired = false;
    ++s.TargetGeneration;  // a planned toggle lapses
}

bool TambClockPresent(const EmuTambModel& f) { return f.Clock != nullptr && TambClockKindOf(f) != TambClockKind::None; }

uint64_t TambClockNow(EmuTambModel& f) { return TambClockTimeAt(f, f.Host().NowNanoseconds()); }

void TambClockTransmitted(EmuTambModel& f, const std::vector<uint8_t>& frame) {
    if (!TambClockPresent(f)) return;
    EmuTambClockState& s = TambClockOf(f);
    size_t payload = 0;
    // The first stamp is held: later PTP frames go unstamped until the high half is read, so a
    // stamp is not replaced while software collects it.
    if (s.TxLatched || kTambClockStampEnable.Get(f.Peek(kTambClockTxControl)) == 0 ||
        TambClockEtherType(frame, &payload) != kTambClockPtpType)
        return;
    TambClockLatch(f, kTambClockTxLow, kTambClockTxHigh);
    s.TxLatched = true;
    ++s.TxStamps;
}

void TambClockReceived(EmuTambModel& f, const std::vector<uint8_t>& frame) {
    if (!TambClockPresent(f)) return;
    EmuTambClockState& s = TambClockOf(f);
    size_t payload = 0;
    const uint16_t type = TambClockEtherType(frame, &payload);
    // Reception asks more than transmission: the PTP type must also be selected by an EtherType
    // filter or the stamp type register.
    if (s.RxLatched || kTambClockStampEnable.Get(f.Peek(kTambClockRxControl)) == 0 || type != kTambClockPtpType ||
        !TambClockStampedType(f, type))
        return;
    TambClockLatch(f, kTambClockRxLow, kTambClockRxHigh);
    const size_t at = payload + kTambClockSequenceOffset;
    // The first byte goes in the low half: bytes 12 34 (hex) become 0x3412. For an untagged frame
    // they sit at 14 + 30 = 44, and a frame under 46 bytes reports 0 but is still stamped.
    const uint32_t sequence = frame.size() >= at + 2 ? static_cast<uint32_t>(frame[at] | frame[at + 1] << 8) : 0;
    // Replaces bits 31:16 and keeps the lower half as software left it.
    f.Poke(kTambClockRxAttributes, kTambClockSequenceId.With(f.Peek(kTambClockRxAttributes), sequence));
    s.RxLatched = true;
    ++s.RxStamps;
}

EmuTambRegRows TambClockRegisterRows() { return kTambClockRows; }

}  // namespace emu
