/*
 * Emulates the registers that chipset-LAN MAC types add to the gigabit model, through hooks in a
 * register table and through entry points for CTRL, STATUS and PHY access. TambMokvConfigure must
 * run first: it allocates the Mokv state for that group alone, and the entry points take a null
 * state to mean another group and change nothing. The hooks test the group before they touch the
 * state. CTRL writes feed the STATUS bits and the toggle flag, which STATUS reads and the PHY
 * answer then use. Nothing runs on a timer: an indirect command completes when its register is
 * polled.
 */
#include "devices/tamb/tambmokv.h"

#include <memory>
#include <string>

#include "devices/tamb/tambmodel.h"
#include "emupci.h"

namespace emu {

namespace {

constexpr uint32_t kTambMokvExtcnf = 0x0F00;
constexpr uint32_t kTambMokvExtcnfSize = 0x0F08;
constexpr uint32_t kTambMokvIndirectCommand = 0x5B60;
constexpr uint32_t kTambMokvIndirectAddress = 0x5B64;
constexpr uint32_t kTambMokvIndirectReadData = 0x5B68;
constexpr uint32_t kTambMokvIndirectWriteData = 0x5B6C;
constexpr uint32_t kTambMokvSharedFirst = 0x5408;  // receive-address entry 1 (SHRA from 0x5438 on type 23)
constexpr uint32_t kTambMokvSharedEntries = 11;
// One entry below the first SHRA register, so that dividing the distance by 8 numbers entries from
// 1: 0x5438 gives 1, and its high half 0x543C gives 1 too.
constexpr uint32_t kTambMokvShraBase = 0x5430;
constexpr uint32_t kTambMokvFwsmPowerOn = 0x40;
constexpr uint32_t kTambMokvLtrConfig = 0xA8;  // two words, 0xA8 and 0xAA
constexpr uint32_t kTambMokvPmControl = 4;     // from the PM capability's start
constexpr uint8_t kTambMokvCapPm = 0x01;
constexpr EmuRegField kTambMokvSwflag{5, 1};
constexpr EmuRegField kTambMokvLanphypcOverride{16, 1}, kTambMokvLanphypcValue{17, 1};
constexpr EmuRegField kTambMokvPhyReset{31, 1};
constexpr EmuRegField kTambMokvCtrlExtLanphypcDone{2, 1}, kTambMokvCtrlExtForceSmbus{11, 1};
constexpr EmuRegField kTambMokvFwsmLock{7, 3};
constexpr EmuRegField kTambMokvIndirectDone{2, 1};
constexpr uint32_t kTambMokvIndirectRead = 1, kTambMokvIndirectWrite = 3;
constexpr uint32_t kTambMokvLanInitDone = 0x00000200, kTambMokvPhyResetAsserted = 0x00000400,
                   kTambMokvStatusType19 = 0x80000000;
constexpr uint32_t kTambMokvStatusBits = kTambMokvLanInitDone | kTambMokvPhyResetAsserted | kTambMokvStatusType19;

bool TambMokvIs(const EmuTambModel& f) { return f.Personality().Group == EmuTambGroup::ChipsetLan; }

// Walks the PCI capability list from the pointer at 0x34 and returns the offset of the power
// management capability, or 0 when there is none. Pointers are masked to dword alignment, and one
// below 0x40 ends the list because it would point into the standard header. The 256-byte space has
// room for 48 dwords after that header, so 48 hops cover any valid list and stop one that loops.
uint32_t TambMokvFindPm(const EmuPciFunction& pci) {
    uint32_t at = pci.Read(0x34, 1) & 0xFC;
    for (int hops = 0; at >= 0x40 && hops < 48; ++hops) {
        if (pci.Read(at, 1) == kTambMokvCapPm) return at;
        at = pci.Read(at + 1, 1) & 0xFC;
    }
    return 0;
}

// The entry a shared receive-address register belongs to (1-based), or 0 when it is not shared on
// this type.
uint32_t TambMokvSharedEntry(const EmuTambModel& f, uint32_t offset) {
    const uint32_t type = f.Personality().MacType;
    // The table's rows start at 0x5408 for every type, so on type 23 the offsets below 0x5438 must
    // come out as 0, unshared.
    if (type == 23) return offset >= kTambMokvShraBase + 8 ? (offset - kTambMokvShraBase) / 8 : 0;
    if (type >= 24) return (offset - 0x5400) / 8;
    return 0;
}

// The row's flag leaves storing to the hook, so a refused write is lost simply by returning before
// the Poke. Lock 0 refuses nothing. With lock 3, entry 3 is stored and entry 4 is lost.
void TambMokvSharedWritten(EmuTambModel& f, EmuRegAt at, uint32_t value) {
    const uint32_t entry = TambMokvIs(f) ? TambMokvSharedEntry(f, at.Offset) : 0;
    if (entry != 0) {
        const uint32_t lock = kTambMokvFwsmLock.Get(f.Adapter().Fwsm);
        if (lock == 1 || (lock > 1 && entry > lock)) {
            ++f.Mokv->SharedWritesLost;
            return;
        }
    }
    f.Poke(at.Offset, value);
}

uint32_t TambMokvExtcnfRead(EmuTambModel& f, EmuRegAt, uint32_t stored) {
    // The group test must come first, since Mokv is null on other groups. Each read is an occasion
    // for the knob, and only the returned value gets the bit: the stored register stays as it was,
    // so a later read the knob does not take shows the real flag.
    if (TambMokvIs(f) && f.Mokv->SwflagBusy.Take() >= 0) return kTambMokvSwflag.With(stored, 1);
    return stored;
}

void TambMokvExtcnfWritten(EmuTambModel& f, EmuRegAt at, uint32_t value) {
    if (TambMokvIs(f)) {
        ++f.Mokv->SwflagWrites;
        // The knob is asked only when the write sets the flag, so releasing it never uses up an
        // occasion. The other bits of a hit write are stored as written.
        if (kTambMokvSwflag.Get(value) != 0 && f.Mokv->SwflagLost.Take() >= 0) value = kTambMokvSwflag.With(value, 0);
    }
    f.Poke(at.Offset, value);
}

// The command completes once its time has come: then it is carried out.
uint32_t TambMokvIndirectRead(EmuTambModel& f, EmuRegAt, uint32_t stored) {
    if (!TambMokvIs(f) || !f.Mokv->IndirectPending) return stored;
    EmuTambMokvState& s = *f.Mokv;
    // Before its time, or when stalled, the command stays pending and the driver keeps polling.
    // With a delay of 0 the first read already completes it.
    if (s.IndirectStalled || f.Host().NowNanoseconds() < s.IndirectDoneAtNs) return stored;
    // Cleared so that further polls return the stored value and do not carry out the command
    // twice.
    s.IndirectPending = false;
    // Address and write data are taken now, not when the command was written, so a change made in
    // between takes effect. If the window is a power of two, the mask wraps the address into it
    // and aligns it to a dword.
    const uint32_t address = f.Peek(kTambMokvIndirectAddress) & (tambreg::kWindowBytes - 4);
    if ((stored & 0x3) == kTambMokvIndirectRead) f.Poke(kTambMokvIndirectReadData, TambCbTestIndirectRead(f, address));
    if ((stored & 0x3) == kTambMokvIndirectWrite) TambCbTestIndirectWrite(f, address, f.Peek(kTambMokvIndirectWriteData));
    stored = kTambMokvIndirectDone.With(stored, 1);
    f.Poke(kTambMokvIndirectCommand, stored);
    return stored;
}

void TambMokvIndirectWritten(EmuTambModel& f, EmuRegAt at, uint32_t value) {
    // The done bit is dropped from whatever is written, so it can only come from a completed
    // command.
    f.Poke(at.Offset, kTambMokvIndirectDone.With(value, 0));
    if (!TambMokvIs(f)) return;
    EmuTambMokvState& s = *f.Mokv;
    const uint32_t command = value & 0x3;
    // A new write replaces a command still under way, and a value other than read or write cancels
    // it.
    s.IndirectPending = command == kTambMokvIndirectRead || command == kTambMokvIndirectWrite;
    if (!s.IndirectPending) return;
    ++s.IndirectCommands;
    // Decided anew for each command, so one after a stalled command can complete.
    s.IndirectStalled = s.IndirectFault.Take() >= 0;
    s.IndirectDoneAtNs = f.Host().NowNanoseconds() + s.IndirectNs;
}

// The same rows serve every group, which is why the hooks check the group themselves. Low and high
// address halves need separate rows because a stride of 8 reaches one dword per entry.
const EmuTambRegRow kTambMokvRows[] = {
    {.Name = "EXTCNF_CTRL",
     .Offset = kTambMokvExtcnf,
     .Flags = kEmuRegHookStores,
     .Read = TambMokvExtcnfRead,
     .Write = TambMokvExtcnfWritten},
    {.Name = "shared receive address low",
     .Offset = kTambMokvSharedFirst,
     .Count = kTambMokvSharedEntries,
     .Stride = 8,
     .Flags = kEmuRegHookStores,
     .Write = TambMokvSharedWritten},
    {.Name = "shared receive address high",
     .Offset = kTambMokvSharedFirst + 4,
     .Count = kTambMokvSharedEntries,
     .Stride = 8,
     .Flags = kEmuRegHookStores,
     .Write = TambMokvSharedWritten},
    {.Name = "indirect command",
     .Offset = kTambMokvIndirectCommand,
     .Flags = kEmuRegHookStores,
     .Read = TambMokvIndirectRead,
     .Write = TambMokvIndirectWritten},
};

}  // namespace

EmuTambRegRows TambMokvRegisterRows() { return kTambMokvRows; }

void TambMokvConfigure(EmuTambModel& f) {
    const EmuFunctionDesc& d = f.Pci().Desc;
    if (!TambMokvIs(f)) {
        // pm_stuck is left out of this list because another part accepts it too.
        for (const char* key : {"extcnf", "extcnf_size", "phy_access", "indirect_us", "pm_state",
                                "swflag_busy", "swflag_lost", "indirect"}) {
            if (d.Has(key)) return d.Refuse(std::string(key) + ": chipset-LAN ports only");
        }
        return;
    }
    f.Mokv = std::make_unique<EmuTambMokvState>();
    EmuTambMokvState& s = *f.Mokv;
    s.SwflagBusy = EmuReadFaultKnob(d, "swflag_busy", {"busy"});
    s.SwflagLost = EmuReadFaultKnob(d, "swflag_lost", {"lost"});
    s.IndirectFault = EmuReadFaultKnob(d, "indirect", {"never"});
    s.IndirectNs = d.GetNumber("indirect_us", 0, 1'000'000) * 1000;
    const std::string access = d.Get("phy_access", "ready");
    if (access == "ready") {
        s.PhyAccess = EmuTambPhyAccess::Ready;
    } else if (access == "toggle") {
        s.PhyAccess = EmuTambPhyAccess::Toggle;
    } else if (access == "smbus") {
        s.PhyAccess = EmuTambPhyAccess::Smbus;
    } else if (access == "never") {
        s.PhyAccess = EmuTambPhyAccess::Never;
    } else {
        return d.Refuse("phy_access: ready|toggle|smbus|never");
    }
    // An explicit fwsm key wins. The default 0x40 leaves the lock field in bits 9:7 at 0, so no
    // receive address starts locked.
    if (!d.Has("fwsm")) f.Adapter().Fwsm = kTambMokvFwsmPowerOn;
    // The software flag starts clear whatever the key says: extcnf=0xA0 is stored as 0x80.
    f.Poke(kTambMokvExtcnf, kTambMokvSwflag.With(static_cast<uint32_t>(d.GetNumber("extcnf", 0, 0xFFFFFFFF)), 0));
    f.Poke(kTambMokvExtcnfSize, static_cast<uint32_t>(d.GetNumber("extcnf_size", 0, 0xFFFFFFFF)));
    s.StatusBits = kTambMokvLanInitDone | (f.Personality().MacType == 19 ? kTambMokvStatusType19 : 0);

    EmuPciFunction& pci = f.Pci();
    // Done before the capability search, which may return early, so these bytes are writable with
    // or without power management.
    for (uint32_t byte = 0; byte < 4; ++byte) pci.Writable[kTambMokvLtrConfig + byte] = 0xFF;
    const uint32_t pm = TambMokvFindPm(pci);
    if (pm == 0) {
        if (d.Has("pm_state") || d.Has("pm_stuck")) d.Refuse("pm_state, pm_stuck: a line with caps=pm");
        return;
    }
    const auto state = static_cast<uint32_t>(d.GetNumber("pm_state", 0, 3));
    EmuPciBus::Poke(pci, pm + kTambMokvPmControl, 1, state);
    // PowerOn gets the same byte as the live configuration, so the two agree on pm_state.
    pci.PowerOn[pm + kTambMokvPmControl] = pci.Config[pm + kTambMokvPmControl];
    if (d.GetNumber("pm_stuck", 0, 1) != 0) pci.Writable[pm + kTambMokvPmControl] = 0;
}

void TambMokvControlWritten(EmuTambModel& f, uint32_t before, uint32_t value) {
    if (!f.Mokv) return;
    EmuTambMokvState& s = *f.Mokv;
    // A global reset takes precedence over the rest of the write: bits 16 and 17 are ignored and a
    // half-finished toggle is dropped. Toggled is kept, so the PHY goes on answering.
    if (tambreg::kCtrlReset.Get(value) != 0) {
        s.StatusBits |= kTambMokvLanInitDone;
        if (kTambMokvPhyReset.Get(value) != 0) s.StatusBits |= kTambMokvPhyResetAsserted;
        s.LanphypcOverride = false;
        return;
    }
    // Only the falling edge counts, hence the need for the value before the write.
    if (kTambMokvPhyReset.Get(before) != 0 && kTambMokvPhyReset.Get(value) == 0) {
        s.StatusBits |= kTambMokvPhyResetAsserted;
    }
    // Override with value 0 arms the toggle, and raising the value while the override holds leaves
    // it armed. Writing 0x10000, 0x30000, then 0 therefore counts as one toggle, on the last
    // write.
    if (kTambMokvLanphypcOverride.Get(value) != 0) {
        if (kTambMokvLanphypcValue.Get(value) == 0) s.LanphypcOverride = true;
        return;
    }
    if (!s.LanphypcOverride) return;
    s.LanphypcOverride = false;
    s.Toggled = true;
    ++s.Toggles;
    f.Poke(tambreg::kCtrlExt, kTambMokvCtrlExtLanphypcDone.With(f.Peek(tambreg::kCtrlExt), 1));
}

uint32_t TambMokvStatusRead(const EmuTambModel& f, uint32_t status) {
    // The three bits kept here replace those in the core's value; its other bits pass through.
    return f.Mokv ? (status & ~kTambMokvStatusBits) | f.Mokv->StatusBits : status;
}

void TambMokvStatusWritten(EmuTambModel& f, uint32_t value) {
    // A bit is cleared by writing 0 to it and kept by writing 1: writing 0x200 keeps bit 9 and
    // clears bits 10 and 31.
    if (f.Mokv) f.Mokv->StatusBits &= value | ~kTambMokvStatusBits;
}

bool TambMokvPhyAnswers(const EmuTambModel& f) {
    if (!f.Mokv) return true;
    const EmuTambMokvState& s = *f.Mokv;
    switch (s.PhyAccess) {
        case EmuTambPhyAccess::Ready: return true;
        case EmuTambPhyAccess::Toggle: return s.Toggled;
        case EmuTambPhyAccess::Smbus:
            // The force bit is read at each call, so setting it again silences a PHY that had been
            // answering.
            return s.Toggled && kTambMokvCtrlExtForceSmbus.Get(f.Peek(tambreg::kCtrlExt)) == 0;
        case EmuTambPhyAccess::Never: return false;
    }
    return false;
}

// Returns the running state to its power-on values but keeps the configuration, the knobs and the
// counters. The STATUS value must match the one TambMokvConfigure sets. A pending indirect command
// is dropped and never carried out.
void TambMokvPowerReset(EmuTambModel& f) {
    if (!f.Mokv) return;
    EmuTambMokvState& s = *f.Mokv;
    s.Toggled = false;
    s.LanphypcOverride = false;
    s.IndirectPending = false;
    s.StatusBits = kTambMokvLanInitDone | (f.Personality().MacType == 19 ? kTambMokvStatusType19 : 0);
}

}  // namespace emu
