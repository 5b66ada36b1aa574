/*
 * Keeps the interconnect's registers in a map in the PHY state, where an absent entry reads as 0,
 * and derives the K1 and loopback answers from it.
 */
#include "devices/tamb/tambzeltan.h"

#include "devices/tamb/tambphy.h"
#include "emuhost.h"

namespace emu {

namespace {

constexpr uint8_t kTambZeltanDiagnostics = 3;
constexpr uint16_t kTambZeltanNearEndLoopback = 0x1000;

}  // namespace

void TambZeltanConfigure(EmuTambPhyState& state, const EmuFunctionDesc& desc) {
    if (!desc.Has("zelt_mode")) return;
    // Mode 2 is stored as 0x8.
    state.Interconnect[kTambZeltanMode] = static_cast<uint16_t>(desc.GetNumber("zelt_mode", 0, 3) << 2);
}

void TambZeltanWrite(EmuTambPhyState& state, uint8_t reg, uint16_t value) {
    uint16_t& stored = state.Interconnect[reg & 0x1F];
    // The old value is compared before it is overwritten, so rewriting an enabled K1 adds no
    // entry.
    if ((reg & 0x1F) == kTambZeltanK1Config && (stored & kTambZeltanK1Enable) == 0 && (value & kTambZeltanK1Enable) != 0)
        ++state.K1Entries;
    stored = value;
}

bool TambZeltanK1(const EmuTambPhyState& state) {
    // A find leaves the const map without a new entry.
    auto found = state.Interconnect.find(kTambZeltanK1Config);
    return found != state.Interconnect.end() && (found->second & kTambZeltanK1Enable) != 0;
}

bool TambZeltanNearEndLoopback(const EmuTambPhyState& state) {
    auto found = state.Interconnect.find(kTambZeltanDiagnostics);
    return found != state.Interconnect.end() && (found->second & kTambZeltanNearEndLoopback) != 0;
}

}  // namespace emu
