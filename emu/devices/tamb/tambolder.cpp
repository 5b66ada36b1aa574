/*
 * Maps register offsets between the later layout and the oket group's older one, and handles that
 * group's PCI command register. One table of offset pairs drives it all: TambRegisterPlace
 * searches it to translate an offset, TambLaterOffsetUnused is derived from that search, and the
 * rows that silence the vacated offsets are built from it. A new pair therefore takes effect in
 * all three places. The model's hook for configuration writes is here too and serves every group.
 */
#include "devices/tamb/tambolder.h"

#include <array>

#include "devices/tamb/tambmodel.h"
#include "emupci.h"

namespace emu {

namespace {

struct TambOlderMove {
    uint32_t Later;
    uint32_t Older;
};

// The registers the oket group keeps elsewhere: exact offsets, no ranges.
constexpr TambOlderMove kTambOlderMoves[] = {
    {0x2160, 0x0168}, {0x2168, 0x0160}, {0x2410, 0x8000}, {0x2418, 0x8008}, {0x2800, 0x0110}, {0x2804, 0x0114},
    {0x2808, 0x0118}, {0x2810, 0x0120}, {0x2818, 0x0128}, {0x2820, 0x0108}, {0x2900, 0x0138}, {0x2904, 0x013C},
    {0x2908, 0x0140}, {0x2910, 0x0148}, {0x2918, 0x0150}, {0x3410, 0x8010}, {0x3418, 0x8018}, {0x3800, 0x0420},
    {0x3804, 0x0424}, {0x3808, 0x0428}, {0x3810, 0x0430}, {0x3818, 0x0438}, {0x3820, 0x0440}, {0x5200, 0x0200},
    {0x5400, 0x0040}, {0x5600, 0x0600},
};

constexpr uint32_t kTambOlderPciCommand = 0x04;
constexpr uint8_t kTambOlderPciRevision = 0x08;
constexpr uint8_t kTambOlderWriteInvalidate = 0x10;
constexpr uint8_t kTambOlderMwiRevision = 2;

// Later offsets whose rows belong to another concern, which asks TambLaterOffsetUnused: the VLAN
// filter table's first register (tambrimba.cpp) and two transmit FIFO pointers (tambparv.cpp).
constexpr uint32_t kTambOlderOwnedElsewhere[] = {0x5600, 0x3410, 0x3418, 0x2810, 0x2818, 0x3810, 0x3818};

constexpr bool TambOlderOwnedElsewhere(uint32_t offset) {
    for (uint32_t owned : kTambOlderOwnedElsewhere)
        if (owned == offset) return true;
    return false;
}

bool TambIsOlder(const EmuTambPersonality& p) { return p.Group == EmuTambGroup::Oket; }

uint32_t TambOlderLaterRead(EmuTambModel& f, EmuRegAt, uint32_t stored) {
    return TambIsOlder(f.Personality()) ? 0 : stored;
}

void TambOlderLaterWrite(EmuTambModel& f, EmuRegAt at, uint32_t value) {
    if (!TambIsOlder(f.Personality())) f.Regs().Poke(at.Offset, value);
}

// 26 moves less the 7 owned elsewhere leave 19 rows. Each owned offset must also be in
// kTambOlderMoves, or the array would be too short for the loop that fills it.
constexpr size_t kTambOlderRowCount = std::size(kTambOlderMoves) - std::size(kTambOlderOwnedElsewhere);

const std::array<EmuTambRegRow, kTambOlderRowCount> kTambOlderRows = [] {
    std::array<EmuTambRegRow, kTambOlderRowCount> rows{};
    size_t next = 0;
    for (const TambOlderMove& move : kTambOlderMoves) {
        if (TambOlderOwnedElsewhere(move.Later)) continue;
        rows[next++] = {.Name = "later-layout offset of a moved register",
                        .Offset = move.Later,
                        .Flags = kEmuRegHookStores,
                        .Read = TambOlderLaterRead,
                        .Write = TambOlderLaterWrite};
    }
    return rows;
}();

}  // namespace

uint32_t TambRegisterPlace(const EmuTambPersonality& personality, uint32_t offset) {
    if (!TambIsOlder(personality)) return offset;
    // Only exact offsets match: 0x5400 becomes 0x0040, while 0x5404 stays where it is.
    for (const TambOlderMove& move : kTambOlderMoves)
        if (move.Later == offset) return move.Older;
    return offset;
}

bool TambLaterOffsetUnused(const EmuTambPersonality& personality, uint32_t offset) {
    // This works because no pair in the table maps an offset to itself.
    return TambRegisterPlace(personality, offset) != offset;
}

EmuTambRegRows TambOlderRegisterRows() { return kTambOlderRows; }

void EmuTambModel::ConfigWritten(uint32_t offset, int width, uint32_t value) {
    TambCsrWindowConfigWritten(*this, offset, width, value);
    TambYelkConfigWritten(*this, offset, width);
    TambSriovConfigWritten(*this, offset, width, value);
    // True when the write touches byte 4 or 5: a single byte at 5 counts, one at 6 does not. The
    // whole word is read back because the written value may cover only half of it.
    if (offset < kTambOlderPciCommand + 2 && offset + static_cast<uint32_t>(width) > kTambOlderPciCommand)
        CommandWords.push_back(static_cast<uint16_t>(Pci_.Read(kTambOlderPciCommand, 2)));
}

void TambOlderConfigure(EmuTambModel& f) {
    if (!TambIsOlder(f.Personality())) return;
    EmuPciFunction& pci = f.Pci();
    // The write mask is kept per byte, and bit 0x10 lies in the command word's low byte, so one
    // entry is enough. The bits already writable are kept.
    if (pci.PowerOn[kTambOlderPciRevision] == kTambOlderMwiRevision)
        pci.Writable[kTambOlderPciCommand] = static_cast<uint8_t>(pci.Writable[kTambOlderPciCommand] |
                                                                  kTambOlderWriteInvalidate);
}

}  // namespace emu
