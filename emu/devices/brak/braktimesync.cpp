// The emulated 40G port's IEEE 1588 clock: the system time runs on virtual time at the rate the
// increment register gives (0x333333333 is one nanosecond per nanosecond), with adjustments, and
// the latched transmit and receive stamps that reading releases.
#include "devices/brak/brakfilter.h"
#include "devices/brak/brakmodel.h"

namespace emu {

namespace {

constexpr uint32_t kTimeSyncIncLow = 0x1E4040, kTimeSyncIncHigh = 0x1E4060;
constexpr uint32_t kTimeSyncTimeLow = 0x1E4100, kTimeSyncTimeHigh = 0x1E4120;
constexpr uint32_t kTimeSyncAdjust = 0x1E4280;
constexpr uint32_t kTimeSyncTxStatus = 0x1E4220, kTimeSyncTxLow = 0x1E41C0, kTimeSyncTxHigh = 0x1E41E0;
constexpr uint32_t kTimeSyncRxStatus = 0x85140, kTimeSyncRxLow = 0x85040, kTimeSyncRxHigh = 0x850C0;
constexpr uint32_t kTimeSyncRxStride = 0x20;
constexpr uint64_t kTimeSyncNominal = 0x333333333ull;  // one nanosecond per nanosecond

uint64_t TimeSyncIncrement(EmuBrakModel& f) {
    return f.Peek(kTimeSyncIncLow) | static_cast<uint64_t>(f.Peek(kTimeSyncIncHigh) & 0x3F) << 32;
}

// Makes the time now the base, so that a change of rate or time applies from here on.
void TimeSyncRebase(EmuBrakModel& f, uint64_t time) {
    f.Filter.TimeBaseNs = time;
    f.Filter.TimeSetAtNs = f.Host().NowNanoseconds();
}

// The receive slot a stamp register belongs to, or -1.
int TimeSyncRxSlot(uint32_t offset, uint32_t base) {
    if (offset < base || offset >= base + 4 * kTimeSyncRxStride || (offset - base) % kTimeSyncRxStride) return -1;
    return static_cast<int>((offset - base) / kTimeSyncRxStride);
}

}  // namespace

uint64_t BrakTimeSyncNow(EmuBrakModel& f) {
    const uint64_t elapsed = f.Host().NowNanoseconds() - f.Filter.TimeSetAtNs;
    const unsigned __int128 advance = static_cast<unsigned __int128>(elapsed) * TimeSyncIncrement(f) / kTimeSyncNominal;
    return f.Filter.TimeBaseNs + static_cast<uint64_t>(advance);
}

bool BrakTimeSyncLatchTx(EmuBrakModel& f) {
    if (f.Filter.TxStampsLatched) return false;
    const uint64_t now = BrakTimeSyncNow(f);
    f.Poke(kTimeSyncTxLow, static_cast<uint32_t>(now));
    f.Poke(kTimeSyncTxHigh, static_cast<uint32_t>(now >> 32));
    f.Filter.TxStampsLatched = 1;
    return true;
}

bool BrakTimeSyncLatchRx(EmuBrakModel& f, uint32_t slot) {
    if (slot > 3 || (f.Filter.RxStampsLatched & (1u << slot))) return false;
    const uint64_t now = BrakTimeSyncNow(f);
    f.Poke(kTimeSyncRxLow + kTimeSyncRxStride * slot, static_cast<uint32_t>(now));
    f.Poke(kTimeSyncRxHigh + kTimeSyncRxStride * slot, static_cast<uint32_t>(now >> 32));
    f.Filter.RxStampsLatched |= 1u << slot;
    return true;
}

bool BrakTimeSyncRead(EmuBrakModel& f, uint32_t offset, uint32_t& value) {
    EmuBrakFilterState& s = f.Filter;
    switch (offset) {
    case kTimeSyncTimeLow: {
        const uint64_t now = BrakTimeSyncNow(f);
        s.LatchedHigh = static_cast<uint32_t>(now >> 32);
        value = static_cast<uint32_t>(now);
        return true;
    }
    case kTimeSyncTimeHigh:
        value = s.LatchedHigh;
        return true;
    case kTimeSyncTxStatus:
        value = (f.Peek(offset) & ~0x10u) | (s.TxStampsLatched ? 0x10u : 0u);
        return true;
    case kTimeSyncTxHigh:
        value = f.Peek(offset);
        s.TxStampsLatched = 0;
        return true;
    case kTimeSyncRxStatus:
        value = (f.Peek(offset) & ~0xFu) | s.RxStampsLatched;
        return true;
    default:
        break;
    }
    const int slot = TimeSyncRxSlot(offset, kTimeSyncRxHigh);
    if (slot < 0) return false;
    value = f.Peek(offset);
    s.RxStampsLatched &= ~(1u << slot);
    return true;
}

bool BrakTimeSyncWrite(EmuBrakModel& f, uint32_t offset, uint32_t value) {
    EmuBrakFilterState& s = f.Filter;
    switch (offset) {
    case kTimeSyncIncLow:
    case kTimeSyncIncHigh:
        TimeSyncRebase(f, BrakTimeSyncNow(f));
        f.Poke(offset, value);
        return true;
    case kTimeSyncTimeLow:
        s.PendingLow = value;
        f.Poke(offset, value);
        return true;
    case kTimeSyncTimeHigh:
        TimeSyncRebase(f, static_cast<uint64_t>(value) << 32 | s.PendingLow);
        f.Poke(offset, value);
        return true;
    case kTimeSyncAdjust: {
        const uint64_t magnitude = value & 0x7FFFFFFFu;
        const uint64_t now = BrakTimeSyncNow(f);
        TimeSyncRebase(f, (value & 0x80000000u) ? now - magnitude : now + magnitude);
        f.Poke(offset, value);
        return true;
    }
    case kTimeSyncTxStatus:
    case kTimeSyncRxStatus:
        return true;  // the latch bits follow the stamps
    default:
        return false;
    }
}

}  // namespace emu
