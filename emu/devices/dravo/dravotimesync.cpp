// The emulated 10G function's IEEE 1588 clock and its packet stamps (dravotimesync.h).
#include "devices/dravo/dravotimesync.h"

#include "devices/dravo/dravomodel.h"
#include "emutimesync.h"

namespace emu {

namespace {

// Derives a device clock from the host's virtual time instead of ticking it: the state holds a
// base value and the instant it was set, and a reading adds the elapsed time multiplied by the
// stored increment. Writes that set, adjust or change the rate of the clock go through Rebase,
// which keeps base and instant paired. The register rows expose this to software, while the
// transmit and receive entry points put a stamp in registers and set a flag that blocks the next
// stamp until the high half is read.
constexpr uint32_t kTsTxControl = 0x08C00, kTsTxLow = 0x08C04, kTsTxHigh = 0x08C08;
constexpr uint32_t kTsTimeLow = 0x08C0C, kTsTimeHigh = 0x08C10, kTsIncrement = 0x08C14;
constexpr uint32_t kTsAdjustLow = 0x08C18, kTsAdjustHigh = 0x08C1C;
constexpr uint32_t kTsRxControl = 0x05188, kTsRxHigh = 0x051A4, kTsRxSequence = 0x051A8, kTsRxLow = 0x051E8;
constexpr EmuRegField kTsLatched{0, 1}, kTsEnable{4, 1}, kTsIncrementValue{0, 24}, kTsBack{31, 1};
constexpr EmuRegField kTsSequenceId{16, 16};
constexpr uint32_t kTsNewerMagnitude = 0x3FFFFFFF, kTsOlderHighMagnitude = 0x7FFFFFFF;
constexpr uint32_t kTsDescriptorStamp = 1u << 19;

// Dereferences Timesync without a test, so it must be non-null; DravoTimesyncReset checks it
// before coming here.
EmuDravoTimesyncState& Ts(EmuDravoModel& f) { return *f.Timesync; }

// Makes `time` the system time now, so that what changed applies from here on.
void Rebase(EmuDravoModel& f, uint64_t time) {
    // Base and instant must change together: a new base with the old instant would count the time
    // since the last rebase twice.
    Ts(f).BaseNs = time;
    Ts(f).SetAtNs = f.Host().NowNanoseconds();
}

uint64_t Now(EmuDravoModel& f) { return DravoTimesyncTimeAt(f, f.Host().NowNanoseconds()); }

// Unsigned arithmetic wraps, so moving back by more than the current time gives a very large
// value, not 0.
void Move(EmuDravoModel& f, uint64_t magnitude, bool back) {
    const uint64_t now = Now(f);
    Rebase(f, back ? now - magnitude : now + magnitude);
}

// Selects which adjustment register triggers the move. It relies on the order of the generation
// enumerators.
bool Newer(EmuDravoModel& f) { return f.Variant().Generation >= EmuDravoGeneration::Sarvo; }

void Latch(EmuDravoModel& f, uint32_t low, uint32_t high, uint64_t stamp) {
    f.Poke(low, static_cast<uint32_t>(stamp));
    f.Poke(high, static_cast<uint32_t>(stamp >> 32));
}

constexpr EmuDravoRegRow kTimesyncRows[] = {
    {.Name = "time sync transmit control",
     .Offset = kTsTxControl,
     .Writable = ~kTsLatched.Mask(),
     .Read = [](EmuDravoModel& f, EmuRegAt,
                uint32_t stored) { return kTsLatched.With(stored, Ts(f).TxLatched ? 1 : 0); }},
    {.Name = "time sync transmit stamp low", .Offset = kTsTxLow, .Flags = kEmuRegReadOnly},
    {.Name = "time sync transmit stamp high",
     .Offset = kTsTxHigh,
     .Flags = kEmuRegReadOnly,
     .Read =
         [](EmuDravoModel& f, EmuRegAt, uint32_t stored) {
             // Reading the high half frees the latch, so software has to read the low half first;
             // afterwards the next stamped packet may overwrite both.
             Ts(f).TxLatched = false;
             return stored;
         }},
    {.Name = "system time low",
     .Offset = kTsTimeLow,
     .Flags = kEmuRegHookStores,
     .Read =
         [](EmuDravoModel& f, EmuRegAt, uint32_t) {
             const uint64_t now = Now(f);
             // Keeps the high half of the same instant, so a low-then-high read pair stays
             // consistent even when the low half wraps between the two reads.
             Ts(f).LatchedHigh = static_cast<uint32_t>(now >> 32);
             return static_cast<uint32_t>(now);
         },
     .Write =
         [](EmuDravoModel& f, EmuRegAt at, uint32_t value) {
             ++Ts(f).TimeWrites;
             // The clock does not move yet; the value waits for the high write.
             Ts(f).HeldLow = value;
             f.Poke(at.Offset, value);
         }},
    {.Name = "system time high",
     .Offset = kTsTimeHigh,
     .Flags = kEmuRegHookStores,
     .Read = [](EmuDravoModel& f, EmuRegAt, uint32_t) { return Ts(f).LatchedHigh; },
     .Write =
         [](EmuDravoModel& f, EmuRegAt at, uint32_t value) {
             ++Ts(f).TimeWrites;
             // With 0x10 held and 1 written here, the time becomes 0x100000010. HeldLow is not
             // cleared, so a second high write without a new low write uses it again.
             Rebase(f, uint64_t{value} << 32 | Ts(f).HeldLow);
             f.Poke(at.Offset, value);
         }},
    {.Name = "time increment",
     .Offset = kTsIncrement,
     .Flags = kEmuRegHookStores,
     .Write =
         [](EmuDravoModel& f, EmuRegAt at, uint32_t value) {
             // Must precede the Poke, because Now reads the increment register. If the rate went
             // from 1 to 2 after 100 ns without this, the time would jump from 100 to 200.
             Rebase(f, Now(f));
             f.Poke(at.Offset, value);
         }},
    {.Name = "time adjustment low",
     .Offset = kTsAdjustLow,
     .Flags = kEmuRegHookStores,
     .Write =
         [](EmuDravoModel& f, EmuRegAt at, uint32_t value) {
             ++Ts(f).AdjustLowWrites;
             f.Poke(at.Offset, value);
             // On these generations one write is the whole adjustment: 0x80000064 has bit 31 set
             // and magnitude 100, so the time goes back 100 ns.
             if (Newer(f)) Move(f, value & kTsNewerMagnitude, kTsBack.Get(value) != 0);
         }},
    {.Name = "time adjustment high",
     .Offset = kTsAdjustHigh,
     .Flags = kEmuRegHookStores,
     .Write =
         [](EmuDravoModel& f, EmuRegAt at, uint32_t value) {
             ++Ts(f).AdjustHighWrites;
             f.Poke(at.Offset, value);
             if (Newer(f)) return;
             // The low word comes from the register, so software must write it before the high
             // word. High 0x80000000 with low 100 moves the time back 100 ns.
             const uint64_t magnitude = uint64_t{value & kTsOlderHighMagnitude} << 32 | f.Peek(kTsAdjustLow);
             Move(f, magnitude, kTsBack.Get(value) != 0);
         }},
    {.Name = "time sync receive control",
     .Offset = kTsRxControl,
     .Writable = ~kTsLatched.Mask(),
     .Read = [](EmuDravoModel& f, EmuRegAt,
                uint32_t stored) { return kTsLatched.With(stored, Ts(f).RxLatched ? 1 : 0); }},
    {.Name = "time sync receive stamp high",
     .Offset = kTsRxHigh,
     .Flags = kEmuRegReadOnly,
     .Read =
         [](EmuDravoModel& f, EmuRegAt, uint32_t stored) {
             // This read ends the stamp's hold on the low half and the sequence id as well, so
             // both must be read before it.
             Ts(f).RxLatched = false;
             return stored;
         }},
    {.Name = "time sync receive sequence id", .Offset = kTsRxSequence, .Flags = kEmuRegReadOnly},
    {.Name = "time sync receive stamp low", .Offset = kTsRxLow, .Flags = kEmuRegReadOnly},
};

}  // namespace

EmuDravoRegRows DravoTimesyncRegisterRows() { return kTimesyncRows; }

uint64_t DravoTimesyncTimeAt(EmuDravoModel& f, uint64_t virtual_ns) {
    const EmuDravoTimesyncState& t = Ts(f);
    // An instant before the last rebase counts as no elapsed time and yields the base, where a
    // plain subtraction would wrap. With base 1000 set at 500 and increment 2, instant 700 gives
    // 1400.
    const uint64_t elapsed = virtual_ns > t.SetAtNs ? virtual_ns - t.SetAtNs : 0;
    return t.BaseNs + elapsed * kTsIncrementValue.Get(f.Peek(kTsIncrement));
}

void DravoTimesyncTransmitted(EmuDravoModel& f, uint32_t command, uint64_t first_bit_ns) {
    EmuDravoTimesyncState& t = Ts(f);
    if (!(command & kTsDescriptorStamp) || !kTsEnable.Get(f.Peek(kTsTxControl)) || t.TxLatched) return;
    // Taken after the other conditions, so packets that would not be stamped anyway use up no
    // fault occasion.
    if (t.StampMissing.Take() >= 0) return;
    Latch(f, kTsTxLow, kTsTxHigh, DravoTimesyncTimeAt(f, first_bit_ns));
    t.TxLatched = true;
    ++t.TxStamps;
}

void DravoTimesyncReceived(EmuDravoModel& f, const std::vector<uint8_t>& frame, uint64_t first_bit_ns) {
    EmuDravoTimesyncState& t = Ts(f);
    if (!kTsEnable.Get(f.Peek(kTsRxControl)) || t.RxLatched || EmuPtpEventType(frame) < 0) return;
    if (t.StampMissing.Take() >= 0) return;
    Latch(f, kTsRxLow, kTsRxHigh, DravoTimesyncTimeAt(f, first_bit_ns));
    // The id goes in the upper half of the register: id 5 is stored as 0x00050000.
    f.Poke(kTsRxSequence, kTsSequenceId.With(0, EmuPtpSequenceId(frame)));
    t.RxLatched = true;
    ++t.RxStamps;
}

void DravoTimesyncReset(EmuDravoModel& f) {
    // A function without the clock has no state to reset, and Ts would dereference null.
    if (!f.Timesync) return;
    EmuDravoTimesyncState& t = Ts(f);
    Rebase(f, 0);
    t.HeldLow = t.LatchedHigh = 0;
    t.TxLatched = t.RxLatched = false;
}

}  // namespace emu
