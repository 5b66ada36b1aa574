// The emulated 40G port's counting registers: 32-bit ones wrap at 2^32, 48-bit ones are a low/high
// register pair (high at + 4 holding bits 32-47) wrapping at 2^48.
#include "devices/brak/brakfilter.h"
#include "devices/brak/brakmodel.h"

namespace emu {

void BrakStatsAdd(EmuBrakModel& f, uint32_t offset, bool wide, uint64_t amount) {
    if (!wide) {
        f.Poke(offset, static_cast<uint32_t>(f.Peek(offset) + amount));
        return;
    }
    constexpr uint64_t kStatsWideMask = (uint64_t{1} << 48) - 1;
    uint64_t value = f.Peek(offset) | static_cast<uint64_t>(f.Peek(offset + 4) & 0xFFFF) << 32;
    value = (value + amount) & kStatsWideMask;
    f.Poke(offset, static_cast<uint32_t>(value));
    f.Poke(offset + 4, static_cast<uint32_t>(value >> 32));
}

}  // namespace emu
