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

namespace {

// A change of rate or time rebases the clock before the register takes the value.
void TimeSyncRateWritten(EmuBrakModel& f, EmuRegAt at, uint32_t value) {
    TimeSyncRebase(f, BrakTimeSyncNow(f));
    f.Poke(at.Offset, value);
}

// The clock's registers: reading the time's low half latches its high half; reading a stamp's
// high half releases its latch; the status registers show the latches and take no writes.
constexpr uint32_t kReadHook = brakreg::kQuietRead, kWriteHook = kEmuRegHookStores | brakreg::kQuietWrite;
constexpr EmuBrakRegRow kTimeSyncRegisters[] = {
    {.Name = "increment low", .Offset = kTimeSyncIncLow, .Flags = kWriteHook, .Write = TimeSyncRateWritten},
    {.Name = "increment high", .Offset = kTimeSyncIncHigh, .Flags = kWriteHook, .Write = TimeSyncRateWritten},
    {.Name = "time low",
     .Offset = kTimeSyncTimeLow,
     .Flags = kReadHook | kWriteHook,
     .Read =
         [](EmuBrakModel& f, EmuRegAt, uint32_t) {
             const uint64_t now = BrakTimeSyncNow(f);
             f.Filter.LatchedHigh = static_cast<uint32_t>(now >> 32);
             return static_cast<uint32_t>(now);
         },
     .Write =
         [](EmuBrakModel& f, EmuRegAt at, uint32_t value) {
             f.Filter.PendingLow = value;
             f.Poke(at.Offset, value);
         }},
    {.Name = "time high",
     .Offset = kTimeSyncTimeHigh,
     .Flags = kReadHook | kWriteHook,
     .Read = [](EmuBrakModel& f, EmuRegAt, uint32_t) { return f.Filter.LatchedHigh; },
     .Write =
         [](EmuBrakModel& f, EmuRegAt at, uint32_t value) {
             TimeSyncRebase(f, static_cast<uint64_t>(value) << 32 | f.Filter.PendingLow);
             f.Poke(at.Offset, value);
         }},
    {.Name = "transmit stamp high",
     .Offset = kTimeSyncTxHigh,
     .Flags = kReadHook,
     .Read =
         [](EmuBrakModel& f, EmuRegAt, uint32_t stored) {
             f.Filter.TxStampsLatched = 0;
             return stored;
         }},
    {.Name = "transmit stamp status",
     .Offset = kTimeSyncTxStatus,
     .Flags = kReadHook | kEmuRegReadOnly | brakreg::kQuietWrite,
     .Read = [](EmuBrakModel& f, EmuRegAt,
                uint32_t stored) { return (stored & ~0x10u) | (f.Filter.TxStampsLatched ? 0x10u : 0u); }},
    {.Name = "adjust",
     .Offset = kTimeSyncAdjust,
     .Flags = kWriteHook,
     .Write =
         [](EmuBrakModel& f, EmuRegAt at, uint32_t value) {
             const uint64_t magnitude = value & 0x7FFFFFFFu;
             const uint64_t now = BrakTimeSyncNow(f);
             TimeSyncRebase(f, (value & 0x80000000u) ? now - magnitude : now + magnitude);
             f.Poke(at.Offset, value);
         }},
    {.Name = "receive stamp high",
     .Offset = kTimeSyncRxHigh,
     .Count = 4,
     .Stride = kTimeSyncRxStride,
     .Flags = kReadHook,
     .Read =
         [](EmuBrakModel& f, EmuRegAt at, uint32_t stored) {
             f.Filter.RxStampsLatched &= ~(1u << at.Index);
             return stored;
         }},
    {.Name = "receive stamp status",
     .Offset = kTimeSyncRxStatus,
     .Flags = kReadHook | kEmuRegReadOnly | brakreg::kQuietWrite,
     .Read = [](EmuBrakModel& f, EmuRegAt, uint32_t stored) { return (stored & ~0xFu) | f.Filter.RxStampsLatched; }},
};

}  // namespace

EmuBrakRegRows BrakTimeSyncRegisterRows() { return kTimeSyncRegisters; }

}  // namespace emu
