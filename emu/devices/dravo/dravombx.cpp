// The PF side of the 10G model's PF/VF mailbox and the emulated VF driver (dravombx.h).
#include "devices/dravo/dravombx.h"

#include <algorithm>

#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravovf.h"

namespace emu {

namespace {

// Offsets for VF 37, word 3: the buffer word is 0x13000 + 64 * 37 + 12 = 0x1394C, the cause
// register 0x718 (37 / 16 = 2) and the reset event register 0x704 (37 / 32 = 1).
uint32_t MbxWordAt(uint32_t vf, uint32_t word) { return dravoreg::kPfMailboxMemory + 64 * vf + 4 * word; }
uint32_t MbxCauseAt(uint32_t vf) { return dravoreg::kMailboxCause + 4 * (vf / 16); }
uint32_t MbxResetEventAt(uint32_t vf) { return dravoreg::kVfResetEvent + 4 * (vf / 32); }

// ORs the bit into the stored value, so indications of other VFs that share the register stay
// pending.
void MbxRaise(EmuDravoModel& f, uint32_t offset, uint32_t bit) { f.Poke(offset, f.Peek(offset) | bit); }

void PfControlWritten(EmuDravoModel& f, EmuRegAt at, uint32_t value) {
    EmuDravoVfMailbox& box = DravoMbx(f).Vfs[at.Index];
    // The VF can hold the buffer in two ways: the flag a test sets in the record, or the lock bit
    // in the VF's own mailbox register.
    const bool vf_holds = box.VfHoldsBuffer || (f.Peek(dravoreg::kVfMailbox + 4 * at.Index) & dravoreg::kVfMbxLock) != 0;
    const bool locked = (value & dravoreg::kPfMailboxLock) != 0 && !vf_holds;
    // Only the lock bit is ever stored, so a write without it releases the buffer, even one that
    // just sends or acknowledges.
    f.Poke(at.Offset, locked ? dravoreg::kPfMailboxLock : 0);
    DravoVfPfControlWritten(f, at.Index, value);
    if ((value & dravoreg::kPfMailboxSent) != 0) {
        // The message is copied now because the buffer is shared, and a later post or PF write
        // would overwrite it.
        box.Received.push_back(EmuDravoVfDriver(f, at.Index).Buffer());
        if (box.AutoAcknowledge) EmuDravoVfDriver(f, at.Index).Acknowledge();
    }
    if ((value & dravoreg::kPfMailboxAck) != 0) ++box.PfAcknowledges;
}

// nerit shows the reset events of VFs 0-31 and 32-63 in two read-only registers; elsewhere the
// offsets hold what is written.
bool MbxOnNerit(const EmuDravoModel& f) { return f.Variant().Generation == EmuDravoGeneration::Nerit; }

// On nerit the write is dropped; a reset event is cleared only through its register at 0x700 or
// 0x704.
void NeritResetEventWritten(EmuDravoModel& f, EmuRegAt at, uint32_t value) {
    if (!MbxOnNerit(f)) f.Poke(at.Offset, value);
}

uint32_t NeritResetEventRead(EmuDravoModel& f, EmuRegAt at, uint32_t stored) {
    if (!MbxOnNerit(f)) return stored;
    // The value is fetched at read time, so an event cleared at 0x700 vanishes here too.
    return f.Peek(at.Offset == dravoreg::kVfResetEventNeritLow ? dravoreg::kVfResetEvent
                                                               : dravoreg::kVfResetEvent + 4);
}

constexpr EmuDravoRegRow kDravoMbxRows[] = {
    {.Name = "PF mailbox control",
     .Offset = dravoreg::kPfMailbox,
     .Count = dravoreg::kMailboxVfs,
     .Flags = kEmuRegHookStores,
     .Write = PfControlWritten},
    {.Name = "mailbox interrupt cause", .Offset = dravoreg::kMailboxCause, .Count = 4, .Writable = 0, .W1c = ~0u},
    {.Name = "VF reset events", .Offset = dravoreg::kVfResetEvent, .Count = 2, .Writable = 0, .W1c = ~0u},
    {.Name = "VF reset events 0-31 (nerit)",
     .Offset = dravoreg::kVfResetEventNeritLow,
     .Flags = kEmuRegHookStores,
     .Read = NeritResetEventRead,
     .Write = NeritResetEventWritten},
    {.Name = "VF reset events 32-63 (nerit)",
     .Offset = dravoreg::kVfResetEventNeritHigh,
     .Flags = kEmuRegHookStores,
     .Read = NeritResetEventRead,
     .Write = NeritResetEventWritten},
};

}  // namespace

EmuDravoRegRows DravoMbxRegisterRows() { return kDravoMbxRows; }

// The returned reference stays valid when other functions get their entries, since an
// unordered_map does not move its elements.
EmuDravoMbxState& DravoMbx(EmuDravoModel& function) { return function.Host().Component<EmuDravoMailboxes>().Of(function); }

// The modulo keeps the number inside the 64-entry mailbox array: 70 becomes VF 6.
EmuDravoVfDriver::EmuDravoVfDriver(EmuDravoModel& pf, uint32_t vf) : Pf_(pf), Vf_(vf % dravoreg::kMailboxVfs) {}

void EmuDravoVfDriver::Post(std::span<const uint32_t> words) {
    // Words past the sixteenth are dropped. A shorter message overwrites only its own words, and
    // the rest of the buffer keeps what it held.
    const size_t count = std::min<size_t>(words.size(), dravoreg::kMailboxWords);
    for (size_t w = 0; w < count; ++w) Pf_.Poke(MbxWordAt(Vf_, static_cast<uint32_t>(w)), words[w]);
    MbxRaise(Pf_, MbxCauseAt(Vf_), 1u << (Vf_ % 16));
}

std::vector<uint32_t> EmuDravoVfDriver::Buffer() const {
    std::vector<uint32_t> words(dravoreg::kMailboxWords);
    for (uint32_t w = 0; w < dravoreg::kMailboxWords; ++w) words[w] = Pf_.Peek(MbxWordAt(Vf_, w));
    return words;
}

// Acknowledgements use the upper half of the cause register: VF 37 raises bit 16 + 5 = 21, while
// its posts raise bit 5.
void EmuDravoVfDriver::Acknowledge() { MbxRaise(Pf_, MbxCauseAt(Vf_), 1u << (16 + Vf_ % 16)); }

void EmuDravoVfDriver::SignalReset() { MbxRaise(Pf_, MbxResetEventAt(Vf_), 1u << (Vf_ % 32)); }

EmuDravoVfMailbox& EmuDravoVfDriver::Mailbox() { return DravoMbx(Pf_).Vfs[Vf_]; }

}  // namespace emu
