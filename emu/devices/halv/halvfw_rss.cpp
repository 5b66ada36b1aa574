// The emulated 100G firmware's RSS key and lookup-table commands (behaviour in halvfw_rss.h).
#include "devices/halv/halvfw_rss.h"

#include <algorithm>
#include <span>

#include "devices/halv/halvcommand.h"

namespace emu {

namespace {

// Bits 9:0 hold the number, so a word of 0x8005 names VSI 5, while 0x0005 is refused because bit
// 15 is clear.
constexpr uint16_t kRssFwVsiValid = 0x8000, kRssFwVsiMask = 0x3FF;
constexpr uint8_t kRssFwKindVsi = 0, kRssFwKindPf = 1, kRssFwKindGlobal = 2;

// The hardware VSI number the command names, or false (answered) when the switch has no such VSI.
bool RssFwVsi(EmuHalvCommand& c, uint16_t* number) {
    const uint16_t word = c.Descriptor.Word(16);
    *number = static_cast<uint16_t>(word & kRssFwVsiMask);
    // Only VSIs the switch already holds pass, so no key or table is ever stored under an unknown
    // number. The failure is answered here, and callers just return.
    if ((word & kRssFwVsiValid) == 0 || c.Adapter.Switch.Vsis.count(*number) == 0) {
        c.Fail(kHalvRcNoEntry);
        return false;
    }
    return true;
}

void RssFwSetKey(EmuHalvCommand& c) {
    uint16_t vsi = 0;
    if (!RssFwVsi(c, &vsi)) return;
    // The size must match exactly, because the copy below fills a fixed 52-byte array and has no
    // bounds check of its own.
    if (c.Input.size() != EmuHalvRssState::kKeyBytes) return c.Fail(kHalvRcInvalid);
    std::copy(c.Input.begin(), c.Input.end(), c.Adapter.Rss.Keys[vsi].begin());
}

void RssFwGetKey(EmuHalvCommand& c) {
    uint16_t vsi = 0;
    if (!RssFwVsi(c, &vsi)) return;
    // A key is answered whole or not at all: less than 52 bytes of room answers 14.
    if (c.Capacity < EmuHalvRssState::kKeyBytes) return c.Fail(kHalvRcInvalid);
    std::array<uint8_t, EmuHalvRssState::kKeyBytes> key{};
    // Looks the key up with find so that reading an unset key answers zeros without creating an
    // entry.
    if (auto it = c.Adapter.Rss.Keys.find(vsi); it != c.Adapter.Rss.Keys.end()) key = it->second;
    c.Return(std::vector<uint8_t>(key.begin(), key.end()));
}

// The table the command names (kind and owner) and, for a set, the size its flags give; false
// (answered) for a kind or size the firmware does not have.
bool RssFwTable(EmuHalvCommand& c, bool set, uint32_t* id, uint32_t* size) {
    uint16_t vsi = 0;
    // A known VSI is required even for PF and global tables, though their owner is then taken from
    // elsewhere.
    if (!RssFwVsi(c, &vsi)) return false;
    const uint16_t flags = c.Descriptor.Word(18);
    const auto kind = static_cast<uint8_t>(flags & 0x3);
    const uint32_t size_code = (flags >> 2) & 0x3;
    uint16_t owner = vsi;
    if (kind == kRssFwKindPf) owner = static_cast<uint16_t>(c.Function.PfNumber());
    // Flags of 0x0032 give kind 2 and owner 3, so the table ID becomes 0x20003.
    if (kind == kRssFwKindGlobal) owner = static_cast<uint16_t>((flags >> 4) & 0xF);
    *id = EmuHalvRssState::TableId(kind, owner);
    *size = EmuHalvRssState::kVsiTableBytes;
    bool ok = kind <= kRssFwKindGlobal;
    if (ok && kind == kRssFwKindVsi) ok = size_code == 0;
    // A get skips the size bits, so size keeps the VSI default there and RssFwGetTable ignores it.
    if (ok && kind != kRssFwKindVsi && set) {
        static constexpr uint32_t kSizes[] = {128, 512, 2048};
        ok = size_code < 3 && (size_code < 2 || kind == kRssFwKindPf);
        if (ok) *size = kSizes[size_code];
    }
    if (!ok) c.Fail(kHalvRcInvalid);
    return ok;
}

void RssFwSetTable(EmuHalvCommand& c) {
    uint32_t id = 0, size = 0;
    if (!RssFwTable(c, true, &id, &size)) return;
    if (c.Input.size() != size) return c.Fail(kHalvRcInvalid);
    c.Adapter.Rss.Tables[id] = c.Input;
}

void RssFwGetTable(EmuHalvCommand& c) {
    uint32_t id = 0, size = 0;
    if (!RssFwTable(c, false, &id, &size)) return;
    // The answer fills the whole buffer: a 128-byte table read into 512 bytes is followed by 384
    // zeros.
    std::vector<uint8_t> table(c.Capacity, 0);
    if (auto it = c.Adapter.Rss.Tables.find(id); it != c.Adapter.Rss.Tables.end())
        std::copy_n(it->second.begin(), std::min<size_t>(it->second.size(), table.size()), table.begin());
    c.Return(std::move(table));
}

constexpr EmuHalvHandler kRssHandlers[] = {
    {0x0B02, RssFwSetKey, false},
    {0x0B03, RssFwSetTable, false},
    {0x0B04, RssFwGetKey, false},
    {0x0B05, RssFwGetTable, false},
};

}  // namespace

std::span<const EmuHalvHandler> HalvRssHandlers() { return kRssHandlers; }

}  // namespace emu
