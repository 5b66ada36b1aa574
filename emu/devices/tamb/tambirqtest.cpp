// The gigabit model's software-raised interrupt causes, their MSI messages and the MSI-X vectors
// (tambirqtest.h).
#include "devices/tamb/tambirqtest.h"

#include <algorithm>

#include "devices/emumsi.h"
#include "devices/emuring.h"
#include "devices/tamb/tambmodel.h"

namespace emu {

namespace {

constexpr uint32_t kTambIrqCauseSet = 0x00C8;
constexpr uint32_t kTambIrqIvar = 0x00E4;
constexpr uint32_t kTambIrqEics = 0x1520, kTambIrqEims = 0x1524, kTambIrqEimc = 0x1528, kTambIrqEiac = 0x152C;
constexpr uint32_t kTambIrqEicr = 0x1580;
constexpr uint32_t kTambIrqVectorMap = 0x1600;
constexpr uint32_t kTambIrqPendingRegister = 0x5B68;
constexpr uint32_t kTambIrqOtherCause = 1u << 31;
constexpr uint32_t kTambIrqKessoFirstCause = 20, kTambIrqKessoCauses = 5;
constexpr uint32_t kTambIrqKessoType = 16, kTambIrqCorlaType = 17, kTambIrqBrindoType = 31;
// The MSI-X BAR: the entries from 0, the pending bits from 0x2000.
constexpr uint64_t kTambIrqMsixWindow = 0x4000, kTambIrqPbaOffset = 0x2000;
// An entry takes 16 bytes and the table must end where the pending bits begin, so 0x2000 / 16 =
// 512 entries is the limit, although the capability's size field can name up to 2048.
constexpr uint32_t kTambIrqMostEntries = kTambIrqPbaOffset / 16;

bool TambIrqHasMsix(EmuTambModel& f) { return f.IrqTest && f.IrqTest->MsixBar >= 0; }

// Four dwords make an entry. Without a table this is 0, which makes TambIrqFire refuse any vector.
uint32_t TambIrqEntries(EmuTambModel& f) { return static_cast<uint32_t>(f.IrqTest->MsixTable.size() / 4); }

// The cause bits of vector `v` in EICR (the kesso's go through IVAR instead).
uint32_t TambIrqVectorCauses(EmuTambModel& f, uint32_t v) {
    if (f.Personality().MacType == kTambIrqBrindoType) return f.Peek(kTambIrqVectorMap + 4 * v);
    // Past vector 31 there is no EICR bit left, and shifting a 32-bit value by 32 or more is
    // undefined. Vector 5 gives 0x20.
    return v < 32 ? 1u << v : 0;
}

// Fires vector `v` (its cause bits `causes` for the auto-clear), or leaves it pending while its
// entry is masked.
void TambIrqFire(EmuTambModel& f, uint32_t v, uint32_t causes) {
    EmuTambIrqTestState& irq = *f.IrqTest;
    // A 3-bit IVAR field can name a vector the table lacks, say 7 with five entries; it is dropped
    // before the table is indexed. With MSI-X off nothing is marked pending here, and a vector
    // already pending stays so.
    if (v >= TambIrqEntries(f) || !EmuMsiXEnabled(f.Pci())) return;
    if ((irq.MsixTable[4 * v + 3] & 1) != 0) {
        irq.MsixPending[v] = true;
        return;
    }
    // Cleared ahead of the fault knob and the send, so a message that is lost or fails is not
    // repeated at the next unmask.
    irq.MsixPending[v] = false;
    if (irq.Deliver.Take() >= 0) return;
    const bool sent = EmuSendMsiX(f.Host(), f.Pci(), v, [&irq](uint32_t, uint64_t offset, uint32_t* value) {
        const uint64_t index = offset / 4;
        if (index >= irq.MsixTable.size()) return false;
        *value = irq.MsixTable[index];
        return true;
    });
    if (!sent) return;
    ++irq.MsixSent;
    if (irq.AutoClear.Take() >= 0) return;
    // With causes 0x6 and EIAC 0x2, EICR loses bit 1 and keeps bit 2.
    f.Regs().At(kTambIrqEicr) &= ~(causes & f.Peek(kTambIrqEiac));
}

// EICR bits newly set: the vectors they belong to fire where enabled.
void TambIrqRaiseExtended(EmuTambModel& f, uint32_t fresh) {
    f.Regs().At(kTambIrqEicr) |= fresh;
    // EICR has latched the causes by now whatever EIMS says. Bits left there by earlier calls are
    // not looked at, so they do not fire again with this one.
    const uint32_t enabled = fresh & f.Peek(kTambIrqEims);
    if (enabled == 0) return;
    for (uint32_t v = 0; v < TambIrqEntries(f); ++v) {
        const uint32_t causes = TambIrqVectorCauses(f, v);
        // The vector gets its whole cause set, not just the enabled part, so the auto-clear may
        // also drop bits latched earlier.
        if ((causes & enabled) != 0) TambIrqFire(f, v, causes);
    }
}

// Legacy causes latched and enabled while MSI-X is on: the part's road to its vectors.
void TambIrqLegacyMsix(EmuTambModel& f, uint32_t enabled) {
    const uint32_t type = f.Personality().MacType;
    if (type == kTambIrqKessoType || type == kTambIrqCorlaType) {
        const uint32_t ivar = f.Peek(kTambIrqIvar);
        for (uint32_t i = 0; i < kTambIrqKessoCauses; ++i) {
            // Cause 20 + i has the four bits from 4 * i up. With IVAR 0xA0, i = 1 yields 0xA,
            // which is valid and vector 2, so an enabled cause 21 fires vector 2.
            const uint32_t field = (ivar >> (4 * i)) & 0xF;
            if ((enabled & (1u << (kTambIrqKessoFirstCause + i))) != 0 && (field & 8) != 0) TambIrqFire(f, field & 7, 0);
        }
    } else if (type == kTambIrqBrindoType) {
        // Whichever legacy cause it was, the vectors see bit 31 alone; EIMS and the map registers
        // then decide which of them fire.
        TambIrqRaiseExtended(f, kTambIrqOtherCause);
    }
}

void TambIrqCausesWritten(EmuTambModel& f, uint32_t causes) {
    EmuTambIrqTestState& irq = *f.IrqTest;
    // A zero write leaves before Take, so it does not use up an occasion of the irq_latch knob.
    if (causes == 0 || irq.Latch.Take() >= 0) return;
    ++irq.CausesSet;
    f.Poke(tambreg::kIcr, f.Peek(tambreg::kIcr) | causes);
    // The message depends on the bits just written, not on all of ICR: with IMS 0x4, writing 0x1
    // sends nothing even if bit 2 was latched before.
    const uint32_t enabled = causes & f.Peek(tambreg::kIms);
    if (enabled == 0) return;
    if (TambIrqHasMsix(f) && EmuMsiXEnabled(f.Pci())) return TambIrqLegacyMsix(f, enabled);
    if (irq.Deliver.Take() >= 0) return;
    if (EmuSendMsi(f.Host(), f.Pci())) ++irq.MsiSent;
}

uint32_t TambIrqPendingWord(EmuTambModel& f, uint32_t word) {
    uint32_t bits = 0;
    const std::vector<bool>& pending = f.IrqTest->MsixPending;
    // Word 1 covers vectors 32 to 63. The second bound ends the loop at the last entry, so bits
    // past it read 0.
    for (uint32_t i = 0; i < 32 && 32 * word + i < pending.size(); ++i) {
        if (pending[32 * word + i]) bits |= 1u << i;
    }
    return bits;
}

// The extended cause registers act on parts with an MSI-X table; elsewhere they hold what was
// written.
constexpr EmuTambRegRow kTambIrqTestRows[] = {
    {.Name = "ICS",
     .Offset = kTambIrqCauseSet,
     .Flags = kEmuRegHookStores,
     .Read = [](EmuTambModel&, EmuRegAt, uint32_t) { return 0u; },
     .Write = [](EmuTambModel& f, EmuRegAt, uint32_t value) { TambIrqCausesWritten(f, value); }},
    {.Name = "EICS",
     .Offset = kTambIrqEics,
     .Flags = kEmuRegHookStores,
     .Write =
         [](EmuTambModel& f, EmuRegAt at, uint32_t value) {
             f.Poke(at.Offset, value);
             if (TambIrqHasMsix(f)) TambIrqRaiseExtended(f, value);
         }},
    {.Name = "EIMS",
     .Offset = kTambIrqEims,
     .Flags = kEmuRegHookStores,
     .Write =
         [](EmuTambModel& f, EmuRegAt at, uint32_t value) {
             // Written ones add to the mask: 0x1 followed by 0x4 leaves 0x5.
             f.Poke(at.Offset, TambIrqHasMsix(f) ? f.Peek(at.Offset) | value : value);
         }},
    {.Name = "EIMC",
     .Offset = kTambIrqEimc,
     .Flags = kEmuRegHookStores,
     .Write =
         [](EmuTambModel& f, EmuRegAt at, uint32_t value) {
             f.Poke(at.Offset, value);
             if (TambIrqHasMsix(f)) f.Regs().At(kTambIrqEims) &= ~value;
         }},
    {.Name = "EICR",
     .Offset = kTambIrqEicr,
     .Flags = kEmuRegHookStores,
     .Read =
         [](EmuTambModel& f, EmuRegAt at, uint32_t stored) {
             // The register is emptied here, but the hook was handed the causes beforehand in
             // `stored`, so the reader still gets them.
             if (TambIrqHasMsix(f)) f.Poke(at.Offset, 0);
             return stored;
         },
     .Write =
         [](EmuTambModel& f, EmuRegAt at, uint32_t value) {
             f.Poke(at.Offset, TambIrqHasMsix(f) ? f.Peek(at.Offset) & ~value : value);
         }},
    {.Name = "MSI-X pending bits",
     .Offset = kTambIrqPendingRegister,
     .Read =
         [](EmuTambModel& f, EmuRegAt, uint32_t stored) {
             return TambIrqHasMsix(f) ? TambIrqPendingWord(f, 0) : stored;
         }},
};

}  // namespace

// ICS writes and the BAR accessors below dereference f.IrqTest, so this has to run before them.
// The early return leaves MsixBar at -1 and the table empty, which turns the extended registers
// into plain storage.
void TambIrqTestConfigure(EmuTambModel& f) {
    const EmuFunctionDesc& d = f.Pci().Desc;
    f.IrqTest = std::make_unique<EmuTambIrqTestState>();
    EmuTambIrqTestState& irq = *f.IrqTest;
    irq.Latch = EmuReadFaultKnob(d, "irq_latch", {"lost"});
    irq.Deliver = EmuReadFaultKnob(d, "irq_deliver", {"lost"});
    irq.AutoClear = EmuReadFaultKnob(d, "irq_auto_clear", {"never"});
    // The table sits in the third memory BAR.
    int memory = 0;
    const EmuBar* bar = nullptr;
    for (const EmuBar& b : f.Pci().Bars) {
        // The count moves for memory BARs alone, because && stops at an I/O BAR: memory, memory,
        // I/O, memory picks the last one.
        if (b.Kind != EmuBarKind::Io && memory++ == 2) bar = &b;
    }
    const uint32_t msix = EmuCapabilityOffset(f.Pci(), kEmuCapMsiX);
    if (bar == nullptr || msix == 0) return;
    EmuPlaceMsiXTable(f.Pci(), static_cast<uint32_t>(bar->Index), 0, static_cast<uint32_t>(kTambIrqPbaOffset));
    // The capability holds the table size less one in bits 26:16 of its first dword, so 4 there
    // means 5 entries.
    const uint32_t entries = std::min((f.Pci().Read(msix, 4) >> 16 & 0x7FF) + 1, kTambIrqMostEntries);
    irq.MsixBar = bar->Index;
    irq.MsixTable.assign(4 * entries, 0);
    for (uint32_t v = 0; v < entries; ++v) irq.MsixTable[4 * v + 3] = 1;  // masked
    irq.MsixPending.assign(entries, false);
}

uint32_t TambIrqTestMsixRead(EmuTambModel& f, uint64_t offset, int width) {
    const EmuTambIrqTestState& irq = *f.IrqTest;
    uint32_t value = 0;
    // The gap between the last entry and 0x2000 matches neither range and reads 0. Offset 0x2004
    // gives pending word 1.
    if (offset < irq.MsixTable.size() * 4) {
        value = irq.MsixTable[offset / 4];
    } else if (offset >= kTambIrqPbaOffset && offset < kTambIrqMsixWindow) {
        value = TambIrqPendingWord(f, static_cast<uint32_t>((offset - kTambIrqPbaOffset) / 4));
    }
    return EmuNarrowRead(value, offset, width);
}

void TambIrqTestMsixWrite(EmuTambModel& f, uint64_t offset, int width, uint32_t value) {
    EmuTambIrqTestState& irq = *f.IrqTest;
    if (offset >= irq.MsixTable.size() * 4) return;  // the pending bits are read-only
    const uint64_t index = offset / 4;
    irq.MsixTable[index] = EmuNarrowWrite(irq.MsixTable[index], offset, width, value);
    // Unmasking an entry lets its pending message go.
    const auto v = static_cast<uint32_t>(index / 4);
    // Dword 3 of an entry is its vector control. A write that leaves the mask bit clear is enough,
    // whether or not the bit was set before. If MSI-X is off, TambIrqFire returns early and the
    // vector stays pending.
    if (index % 4 == 3 && (irq.MsixTable[index] & 1) == 0 && irq.MsixPending[v]) {
        TambIrqFire(f, v, TambIrqVectorCauses(f, v));
    }
}

EmuTambRegRows TambIrqTestRegisterRows() { return kTambIrqTestRows; }

}  // namespace emu
