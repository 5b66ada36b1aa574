/*
 * Gives software its windows onto the packet buffer and the descriptor caches, in the form its MAC
 * type calls for. TambFifoConfigure must run first: it creates the function's state, joins it to
 * the adapter's shared store and sets the sizes. The mapped buffer is then reached through
 * TambFifoInWindow and the window read and write, the line window and the caches through hooks in
 * the register rows. The mapped buffer and its held line belong to one function, stored lines and
 * cache pages to the whole adapter. Accesses past a buffer or region are counted in Refused.
 */
#include "devices/tamb/tambfifo.h"

#include <initializer_list>

#include "devices/tamb/tambmodel.h"

namespace emu {

namespace {

enum class TambFifoKind { None, Generic, Paged, Fulvin, Hespa, Yelk };

constexpr uint32_t kTambFifoWindow = 0x10000;
constexpr uint32_t kTambFifoPage = 0x3400, kTambFifoPageBytes = 0x1000;
constexpr EmuRegField kTambFifoPageNumber{0, 20};
constexpr uint32_t kTambFifoControl = 0x3100, kTambFifoData = 0x3110;
constexpr EmuRegField kTambFifoLine{4, 14}, kTambFifoSelect{19, 11}, kTambFifoLoad{30, 1}, kTambFifoStore{31, 1};
// A line's byte offset takes 18 bits (14 of line number, 4 within the line), so a select shifted
// by 18 cannot overlap it.
constexpr uint32_t kTambFifoLineKeyShift = 18;
constexpr uint32_t kTambFifoReach = 0x40000;  // bytes an 18-bit line offset reaches
constexpr uint32_t kTambFifoRxSplit = 0x2404, kTambFifoTxSplit = 0x3404, kTambFifoThirdSplit = 0x3004;
constexpr uint32_t kTambFifoFulvinRxPowerOn = 0x40, kTambFifoFulvinTxPowerOn = 0x28;
constexpr uint32_t kTambFifoYelkRxPowerOn = 0xA4, kTambFifoYelkTxPowerOn = 0x02000014;
constexpr uint32_t kTambFifoRxCachePage = 0x25FC, kTambFifoTxCachePage = 0x35FC;
constexpr uint32_t kTambFifoRxCache = 0x6000, kTambFifoTxCache = 0x7000, kTambFifoCachePageDwords = 1024;
constexpr EmuRegField kTambFifoCachePage{0, 2};

// The group is tested before the type, so a virtual function gets None whatever its MAC type. The
// comparisons run upwards and rely on that order: type 33 reaches the Hespa test only because 31
// and 32 have already returned.
TambFifoKind TambFifoKindOf(const EmuTambModel& f) {
    const uint32_t type = f.Personality().MacType;
    if (f.Personality().Group == EmuTambGroup::Vf) return TambFifoKind::None;
    if (type < 31) return TambFifoKind::Generic;
    if (type == 31) return TambFifoKind::Paged;
    if (type == 32) return TambFifoKind::Fulvin;
    if (type <= 35) return TambFifoKind::Hespa;
    return type <= 38 ? TambFifoKind::Yelk : TambFifoKind::None;
}

bool TambFifoHasCaches(const EmuTambModel& f) {
    const TambFifoKind kind = TambFifoKindOf(f);
    return kind != TambFifoKind::None && kind != TambFifoKind::Generic;
}

// KB fields of a register, summed, in bytes.
uint32_t TambFifoKb(uint32_t value, std::initializer_list<EmuRegField> fields) {
    uint32_t kb = 0;
    for (const EmuRegField& field : fields) kb += field.Get(value);
    return kb * 1024;
}

// The bytes of a line-window region.
uint32_t TambFifoRegionBytes(EmuTambModel& f, uint32_t select) {
    // The sizes are taken from the split registers at each access, so a software write to them
    // moves the limit at once; lines already stored beyond a smaller limit stay in the map.
    const uint32_t rx = f.Peek(kTambFifoRxSplit), tx = f.Peek(kTambFifoTxSplit);
    switch (TambFifoKindOf(f)) {
        case TambFifoKind::Fulvin:
            if (select == 0) return TambFifoKb(rx, {{0, 7}, {16, 7}});
            if (select == 1) return TambFifoKb(tx, {{0, 6}, {16, 6}});
            if (select == 2) return TambFifoKb(f.Peek(kTambFifoThirdSplit), {{0, 5}, {16, 5}});
            return 0;
        case TambFifoKind::Hespa:
            return select <= 1 ? kTambFifoReach : 0;
        case TambFifoKind::Yelk:
            return select == 0 ? TambFifoKb(rx, {{0, 6}, {6, 6}}) +
                                     TambFifoKb(tx, {{0, 6}, {6, 6}, {12, 6}, {18, 6}, {24, 6}})
                               : 0;
        default:
            return 0;
    }
}

uint32_t TambFifoLineKey(uint32_t control) {
    return kTambFifoSelect.Get(control) << kTambFifoLineKeyShift | kTambFifoLine.Get(control) << 4;
}

// A write of the line window's control register: the load or store it asks for.
void TambFifoControlWritten(EmuTambModel& f, uint32_t value) {
    // The control value is stored before the kind is tested, so on types without a line window
    // this offset acts as a plain register.
    f.Regs().Poke(kTambFifoControl, value);
    const TambFifoKind kind = TambFifoKindOf(f);
    if (kind != TambFifoKind::Fulvin && kind != TambFifoKind::Hespa && kind != TambFifoKind::Yelk) return;
    EmuTambFifoState& s = *f.Fifo;
    // Region sizes are whole KB, so a line whose first byte is inside lies inside entirely.
    const bool inside = kTambFifoLine.Get(value) * 16 < TambFifoRegionBytes(f, kTambFifoSelect.Get(value));
    const uint32_t key = TambFifoLineKey(value);
    if (kTambFifoLoad.Get(value)) {
        ++s.LineLoads;
        if (!inside) ++s.Refused;
        // The lookup uses find, so loading a line never stored gives zeros without adding an entry
        // to the map.
        const auto it = s.Shared->Lines.find(key);
        for (uint32_t i = 0; i < 4; ++i) {
            const uint32_t dword = !inside ? 0xFFFFFFFFu : it == s.Shared->Lines.end() ? 0 : it->second[i];
            f.Regs().Poke(kTambFifoData + 4 * i, dword);
        }
    }
    // With both bits set the load runs first and overwrites the data registers, so the store then
    // writes back what was just loaded. For a line outside its region such a write counts in
    // Refused twice.
    if (kTambFifoStore.Get(value)) {
        ++s.LineStores;
        if (!inside) {
            ++s.Refused;
            return;
        }
        std::array<uint32_t, 4>& line = s.Shared->Lines[key];
        for (uint32_t i = 0; i < 4; ++i) line[i] = f.Peek(kTambFifoData + 4 * i);
    }
}

// The descriptor caches' windows: the page of the cache the page register names.
uint32_t& TambFifoCacheDword(EmuTambModel& f, bool receive, uint32_t index) {
    // The page field has two bits and the rows limit the index to 1023, so the sum stays within
    // the 4096 dwords of a cache; page 2, index 5 is dword 2053. The page register is read at each
    // access, so changing it switches the whole window at once.
    EmuTambFifoShared& shared = *f.Fifo->Shared;
    const uint32_t page = kTambFifoCachePage.Get(f.Peek(receive ? kTambFifoRxCachePage : kTambFifoTxCachePage));
    return (receive ? shared.RxCache : shared.TxCache)[page * kTambFifoCachePageDwords + index];
}

uint32_t TambFifoCacheRead(EmuTambModel& f, EmuRegAt at, uint32_t stored, bool receive) {
    return TambFifoHasCaches(f) ? TambFifoCacheDword(f, receive, at.Index) : stored;
}

// The rows are the same for each type, so types without caches must store the value in the
// register here, or it would be lost.
void TambFifoCacheWritten(EmuTambModel& f, EmuRegAt at, uint32_t value, bool receive) {
    if (TambFifoHasCaches(f)) {
        TambFifoCacheDword(f, receive, at.Index) = value;
    } else {
        f.Regs().Poke(at.Offset, value);
    }
}

constexpr EmuTambRegRow kTambFifoRows[] = {
    {.Name = "FIFO line control",
     .Offset = kTambFifoControl,
     .Flags = kEmuRegHookStores,
     .Write = [](EmuTambModel& f, EmuRegAt, uint32_t value) { TambFifoControlWritten(f, value); }},
    {.Name = "receive descriptor cache",
     .Offset = kTambFifoRxCache,
     .Count = kTambFifoCachePageDwords,
     .Flags = kEmuRegHookStores,
     .Read = [](EmuTambModel& f, EmuRegAt at, uint32_t stored) { return TambFifoCacheRead(f, at, stored, true); },
     .Write = [](EmuTambModel& f, EmuRegAt at, uint32_t value) { TambFifoCacheWritten(f, at, value, true); }},
    {.Name = "transmit descriptor cache",
     .Offset = kTambFifoTxCache,
     .Count = kTambFifoCachePageDwords,
     .Flags = kEmuRegHookStores,
     .Read = [](EmuTambModel& f, EmuRegAt at, uint32_t stored) { return TambFifoCacheRead(f, at, stored, false); },
     .Write = [](EmuTambModel& f, EmuRegAt at, uint32_t value) { TambFifoCacheWritten(f, at, value, false); }},
};

// The generic window: the buffer's dword behind a window offset, or null past the buffer.
uint32_t* TambFifoWindowDword(EmuTambModel& f, uint32_t offset) {
    // The offset must already have passed TambFifoInWindow; one below the window's base would
    // wrap. On the paged type, page 3 with offset 0x10010 gives byte 0x3010, dword 0xC04. The
    // largest page still fits in 32 bits, so a page past the buffer gives null and does not wrap
    // to its start.
    uint32_t byte = offset - kTambFifoWindow;
    if (TambFifoKindOf(f) == TambFifoKind::Paged)
        byte += kTambFifoPageNumber.Get(f.Peek(kTambFifoPage)) * kTambFifoPageBytes;
    std::vector<uint32_t>& window = f.Fifo->Window;
    return byte / 4 < window.size() ? &window[byte / 4] : nullptr;
}

}  // namespace

void TambFifoConfigure(EmuTambModel& f) {
    f.Fifo = std::make_unique<EmuTambFifoState>();
    EmuTambAdapter& adapter = f.Adapter();
    // The first function configured creates the shared store and later ones join it; making a new
    // one each time would cut the ports off from each other's lines.
    if (!adapter.FifoShared) adapter.FifoShared = std::make_shared<EmuTambFifoShared>();
    f.Fifo->Shared = adapter.FifoShared;
    switch (TambFifoKindOf(f)) {
        case TambFifoKind::Generic:
        case TambFifoKind::Paged:
            // The window holds dwords, so 64 KB becomes 16384 zeroed entries. The line-window
            // types leave it empty and keep their data in the shared map.
            f.Fifo->Window.assign(TambParvPacketBufferKb(f) * 1024 / 4, 0);
            break;
        case TambFifoKind::Fulvin:
            f.Poke(kTambFifoRxSplit, kTambFifoFulvinRxPowerOn);
            f.Poke(kTambFifoTxSplit, kTambFifoFulvinTxPowerOn);
            break;
        case TambFifoKind::Yelk:
            f.Poke(kTambFifoRxSplit, kTambFifoYelkRxPowerOn);
            f.Poke(kTambFifoTxSplit, kTambFifoYelkTxPowerOn);
            break;
        default:
            break;
    }
}

bool TambFifoInWindow(const EmuTambModel& f, uint32_t offset) {
    // The state is null until TambFifoConfigure has run; until then no offset counts as buffer.
    if (offset < kTambFifoWindow || f.Fifo == nullptr) return false;
    const TambFifoKind kind = TambFifoKindOf(f);
    if (kind == TambFifoKind::Paged) return offset < kTambFifoWindow + kTambFifoPageBytes;
    return kind == TambFifoKind::Generic && offset < tambreg::kWindowBytes;
}

uint32_t TambFifoWindowRead(EmuTambModel& f, uint32_t offset) {
    const uint32_t* dword = TambFifoWindowDword(f, offset);
    if (dword == nullptr) {
        ++f.Fifo->Refused;
        return 0xFFFFFFFFu;
    }
    return *dword;
}

void TambFifoWindowWrite(EmuTambModel& f, uint32_t offset, uint32_t value) {
    uint32_t* dword = TambFifoWindowDword(f, offset);
    EmuTambFifoState& s = *f.Fifo;
    if (dword == nullptr) {
        ++s.Refused;
        return;
    }
    if (TambFifoKindOf(f) != TambFifoKind::Paged) {
        *dword = value;
        return;
    }
    // The paged window stores whole lines: the first three dwords wait for the fourth.
    const auto at = static_cast<uint32_t>(dword - s.Window.data());
    const uint32_t line = at / 4, lane = at % 4;
    if (lane < 3) {
        // A newly held line starts from its stored dwords, so lanes that software skips keep their
        // old contents when the line is stored. Moving to another line drops what was held for the
        // previous one.
        if (s.HeldLine != line)
            for (uint32_t i = 0; i < 3; ++i) s.Held[i] = s.Window[line * 4 + i];
        s.HeldLine = line;
        s.Held[lane] = value;
        return;
    }
    // Dword 3 brings in the held dwords only when they belong to its own line; otherwise it is
    // stored alone. Until then reads of the window still return the old dwords.
    if (s.HeldLine == line) {
        for (uint32_t i = 0; i < 3; ++i) s.Window[line * 4 + i] = s.Held[i];
    }
    s.Window[at] = value;
    // No line number can reach UINT32_MAX, so it marks that nothing is held, and a second write of
    // dword 3 does not store the old values again.
    s.HeldLine = UINT32_MAX;
}

// Looks the line up directly, without the region check, the counters or the data registers. Only
// the low two bits of the dword number count, so 5 reads dword 1.
uint32_t TambFifoPeekLine(const EmuTambModel& f, uint32_t control, uint32_t dword) {
    const auto& lines = f.Fifo->Shared->Lines;
    const auto it = lines.find(TambFifoLineKey(control));
    return it == lines.end() ? 0 : it->second[dword & 3];
}

EmuTambRegRows TambFifoRegisterRows() { return kTambFifoRows; }

}  // namespace emu
