// The emulated 40G function's LAN host memory cache (brakhmc.h).
#include "devices/brak/brakhmc.h"

#include "devices/brak/brakmodel.h"
#include "emuhost.h"

namespace emu {

namespace {

constexpr uint32_t kHmcTxObjSize = 0xC2004, kHmcQueueMax = 0xC2008, kHmcRxObjSize = 0xC200C;
constexpr uint32_t kHmcFcoeCtxSize = 0xC2010, kHmcFcoeMax = 0xC2014, kHmcFcoeFiltSize = 0xC2018;
constexpr uint32_t kHmcFcoeFiltMax = 0xC20D0;
constexpr uint32_t kHmcSdCommand = 0xC0000, kHmcSdLow = 0xC0100, kHmcSdHigh = 0xC0200, kHmcPdInvalidate = 0xC0300;
constexpr uint32_t kHmcObjectBase = 0xC6200, kHmcObjectCount = 0xC6300;
constexpr uint64_t kHmcSegmentBytes = 0x200000;
constexpr uint64_t kHmcPageBytes = 4096;

}  // namespace

namespace {

// The object sizes and counts the cache offers: read-only.
template <uint32_t Value>
uint32_t HmcFixed(EmuBrakModel&, EmuRegAt, uint32_t) {
    // The value is a template argument, so each constant gets its own plain function that a
    // constexpr table can point to.
    return Value;
}
uint32_t HmcQueueMax(EmuBrakModel& f, EmuRegAt, uint32_t) { return f.Hmc.QueueMax; }
uint32_t HmcFcoeMax(EmuBrakModel& f, EmuRegAt, uint32_t) { return f.Hmc.FcoeMax; }

constexpr uint32_t kHmcSize = kEmuRegReadOnly | brakreg::kQuietRead | brakreg::kQuietWrite;
constexpr EmuBrakRegRow kHmcRegisters[] = {
    {.Name = "transmit object size", .Offset = kHmcTxObjSize, .Flags = kHmcSize, .Read = HmcFixed<7>},
    {.Name = "queue maximum", .Offset = kHmcQueueMax, .Flags = kHmcSize, .Read = HmcQueueMax},
    {.Name = "receive object size", .Offset = kHmcRxObjSize, .Flags = kHmcSize, .Read = HmcFixed<5>},
    {.Name = "FCoE context size", .Offset = kHmcFcoeCtxSize, .Flags = kHmcSize, .Read = HmcFixed<6>},
    {.Name = "FCoE maximum", .Offset = kHmcFcoeMax, .Flags = kHmcSize, .Read = HmcFcoeMax},
    {.Name = "FCoE filter size", .Offset = kHmcFcoeFiltSize, .Flags = kHmcSize, .Read = HmcFixed<6>},
    {.Name = "FCoE filter maximum", .Offset = kHmcFcoeFiltMax, .Flags = kHmcSize, .Read = HmcFcoeMax},
    // A segment descriptor command (bit 31) takes the descriptor of the low and high registers.
    {.Name = "segment command",
     .Offset = kHmcSdCommand,
     .Flags = brakreg::kQuietWrite,
     .Write =
         [](EmuBrakModel& f, EmuRegAt, uint32_t value) {
             // Without bit 31 the write changes no segment and is not counted.
             if ((value & 0x80000000u) == 0) return;
             EmuBrakHmcState& h = f.Hmc;
             ++h.SegmentWrites;
             // The descriptor is taken from the two data registers at this moment, so software has
             // to write them before the command. Low 0x40000801 with high 1 gives a valid, paged
             // segment at 0x140000000.
             const uint32_t low = f.Peek(kHmcSdLow);
             const uint64_t high = f.Peek(kHmcSdHigh);
             // A cleared segment keeps its entry, with Valid false and Page 0, so a lookup has to
             // test Valid as well as presence.
             EmuBrakSegment& s = h.Segments[value & 0xFFF];
             s.Valid = (low & 1) != 0;
             s.Paged = (low & 2) == 0;
             s.Page = s.Valid ? (high << 32 | (low & ~0xFFFu)) : 0;
         }},
    {.Name = "page invalidate",
     .Offset = kHmcPdInvalidate,
     .Flags = brakreg::kQuietWrite,
     .Write = [](EmuBrakModel& f, EmuRegAt, uint32_t value) { f.Hmc.PdInvalidations.push_back(value); }},
};

}  // namespace

EmuBrakRegRows BrakHmcRegisterRows() { return kHmcRegisters; }

bool BrakHmcContextAddress(EmuBrakModel& function, uint32_t kind, uint32_t queue, uint64_t& physical) {
    // Has to come first: kind - 1 below would wrap for kind 0.
    if (kind != kBrakHmcTxContext && kind != kBrakHmcRxContext) return false;
    // Function 2 with receive contexts gives 8 + 512 = 520, so its base is read at 0xC6408 and its
    // count at 0xC6508.
    const uint32_t slot = 4 * function.PfNumber() + 512 * (kind - 1);
    const uint64_t base = uint64_t{function.Peek(kHmcObjectBase + slot) & 0x7FFF} << 9;
    if (queue >= function.Peek(kHmcObjectCount + slot)) return false;
    // These are 2 to the 7th and 2 to the 5th, the exponents the object size registers report; the
    // two places must agree.
    const uint64_t size = kind == kBrakHmcTxContext ? 128 : 32;
    // An address in the cache's own space, not in memory. Base register 0x1000 is 0x200000;
    // transmit queue 40 adds 0x1400, which leads to segment 1, page 1 and byte 0x400 of that page.
    const uint64_t offset = base + uint64_t{queue} * size;
    auto it = function.Hmc.Segments.find(static_cast<uint32_t>(offset / kHmcSegmentBytes));
    if (it == function.Hmc.Segments.end() || !it->second.Valid) return false;
    const EmuBrakSegment& s = it->second;
    if (!s.Paged) {
        physical = s.Page + offset % kHmcSegmentBytes;
        return true;
    }
    uint8_t raw[8] = {};
    // Descriptors are 8 bytes, 512 to a page. This one is fetched from host memory on each lookup,
    // so a changed descriptor takes effect without an invalidation.
    const uint64_t at = s.Page + 8 * ((offset / kHmcPageBytes) % 512);
    if (!function.Host().PhysRead(at, raw, sizeof(raw))) return false;
    uint64_t descriptor = 0;
    // Starts at the highest byte because the descriptor is little-endian in memory.
    for (int i = 7; i >= 0; --i) descriptor = descriptor << 8 | raw[i];
    if ((descriptor & 1) == 0) return false;
    // The low 12 bits of the descriptor are flags, not address, and give way to the offset within
    // the page.
    physical = (descriptor & ~(kHmcPageBytes - 1)) + offset % kHmcPageBytes;
    return true;
}

bool BrakHmcReadContext(EmuBrakModel& function, uint32_t kind, uint32_t queue, std::vector<uint8_t>& bytes) {
    uint64_t physical = 0;
    if (!BrakHmcContextAddress(function, kind, queue, physical)) return false;
    // One translation is enough for the whole context: the base is a multiple of 512 and the sizes
    // divide 512, so a context does not cross a page. The vector is resized even if the read then
    // fails.
    bytes.assign(kind == kBrakHmcTxContext ? 128 : 32, 0);
    return function.Host().PhysRead(physical, bytes.data(), bytes.size());
}

// Gathers one bit at a time, so a field may start anywhere and span bytes: bytes 0x34, 0x12 with
// lsb 4 and width 8 give 0x23. Bits past the end count as 0.
uint64_t BrakHmcBits(const std::vector<uint8_t>& bytes, uint32_t lsb, uint32_t width) {
    uint64_t value = 0;
    for (uint32_t i = 0; i < width && i < 64; ++i) {
        const uint32_t bit = lsb + i;
        if (bit / 8 < bytes.size() && ((bytes[bit / 8] >> (bit % 8)) & 1)) value |= uint64_t{1} << i;
    }
    return value;
}

}  // namespace emu
