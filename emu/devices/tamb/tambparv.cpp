/*
 * Models how parv ports differ from the rest: which global resets take effect, transmit FIFO
 * pointers that drop writes while the transmitter is enabled, the smaller fesk packet buffer and
 * the keys of the rux PHY. TambParvConfigure allocates the state for parv ports and leaves it null
 * for other groups. TambParvResetTaken reads that null as "let the reset through", while the FIFO
 * row's write hook tests the group before it touches a counter. Configuration needs the PHY in
 * place, because the keys are handed to the PHY object itself.
 */
#include "devices/tamb/tambparv.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "devices/tamb/tambolder.h"
#include "devices/tamb/tambmodel.h"
#include "emupci.h"

namespace emu {

namespace {

constexpr uint32_t kTambParvTctl = 0x0400;
constexpr EmuRegField kTambParvTctlEnable{1, 1};
constexpr EmuRegField kTambParvCtrlPhyReset{31, 1};
constexpr uint32_t kTambParvFifoFirst = 0x3410;
constexpr uint32_t kTambParvFifoCount = 4;  // head, tail, saved head, saved tail, 8 bytes apart
constexpr uint16_t kTambParvAgcMax = 126;
constexpr uint16_t kTambParvAgcDefault = 10;  // a short cable
constexpr uint32_t kTambParvFeskBufferKb = 40;
// The low half is 0x18 = 24 and the high half 0x10 = 16; together they make up
// kTambParvFeskBufferKb.
constexpr uint32_t kTambParvFeskPbaPowerOn = 0x00100018;  // 24 KB receive, 16 KB transmit

bool TambParvIs(const EmuTambModel& f) { return f.Personality().Group == EmuTambGroup::Parv; }
bool TambParvFesk(const EmuTambModel& f) { return f.Personality().MacType == 11 || f.Personality().MacType == 12; }

// "A" or "A,B,C,D", each 1-126; false when malformed.
bool TambParvReadAgc(const std::string& text, uint16_t (&codes)[4]) {
    // Values are gathered here first, so a malformed text returns false with the caller's codes
    // untouched.
    std::vector<uint16_t> parsed;
    size_t at = 0;
    for (;;) {
        const size_t comma = text.find(',', at);
        const std::string part = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        char* end = nullptr;
        // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal: "0x10" is 16, "010" is 8.
        // An empty part skips strtoul and leaves end null, which is why the next line tests
        // part.empty() before it dereferences end. An overflowing number comes back as ULONG_MAX
        // and fails the upper bound.
        const unsigned long value = part.empty() ? 0 : std::strtoul(part.c_str(), &end, 0);
        if (part.empty() || *end != '\0' || value < 1 || value > kTambParvAgcMax) return false;
        parsed.push_back(static_cast<uint16_t>(value));
        if (comma == std::string::npos) break;
        // After a trailing comma this equals the text's length, which substr still accepts; the
        // part is then empty and the text is refused.
        at = comma + 1;
    }
    if (parsed.size() != 1 && parsed.size() != 4) return false;
    for (size_t i = 0; i < 4; ++i) codes[i] = parsed[parsed.size() == 1 ? 0 : i];
    return true;
}

const EmuTambRegRow kTambParvRegisters[] = {
    {.Name = "transmit FIFO pointers",
     .Offset = kTambParvFifoFirst,
     .Count = kTambParvFifoCount,
     .Stride = 8,
     .Flags = kEmuRegHookStores,
     // On the older layout two of these offsets hold nothing (tambolder.h).
     .Read = [](EmuTambModel& f, EmuRegAt at,
                uint32_t stored) { return TambLaterOffsetUnused(f.Personality(), at.Offset) ? 0 : stored; },
     .Write =
         [](EmuTambModel& f, EmuRegAt at, uint32_t value) {
             // Tested ahead of the transmitter, so a write to an unused offset is dropped without
             // being counted as lost.
             if (TambLaterOffsetUnused(f.Personality(), at.Offset)) return;
             // The group test has to come first: Parv is null on the other groups, and the counter
             // below dereferences it.
             if (TambParvIs(f) && kTambParvTctlEnable.Get(f.Peek(kTambParvTctl)) != 0) {
                 ++f.Parv->FifoWritesLost;
                 return;
             }
             f.Poke(at.Offset, value);
         }},
};

}  // namespace

EmuTambRegRows TambParvRegisterRows() { return kTambParvRegisters; }

void TambParvConfigure(EmuTambModel& f) {
    const EmuFunctionDesc& d = f.Pci().Desc;
    if (!TambParvIs(f)) {
        if (d.Has("cable_agc") || d.Has("idle_error")) d.Refuse("cable_agc and idle_error: parv ports only");
        return;
    }
    // Allocated before the PHY is looked at, so a parv port without a rux PHY still has its reset
    // and FIFO counters.
    f.Parv = std::make_unique<EmuTambParvState>();
    auto* rux = dynamic_cast<EmuRuxPhy*>(f.Phy->Phy.get());
    if (rux == nullptr) {
        if (d.Has("cable_agc") || d.Has("idle_error")) d.Refuse("cable_agc and idle_error: a rux PHY only");
        return;
    }
    rux->IdleError = EmuReadFaultKnob(d, "idle_error", {"one"});
    // Without cable_agc these defaults reach the PHY unchanged.
    uint16_t codes[4] = {kTambParvAgcDefault, kTambParvAgcDefault, kTambParvAgcDefault, kTambParvAgcDefault};
    if (d.Has("cable_agc") && !TambParvReadAgc(d.Get("cable_agc"), codes)) {
        return d.Refuse("cable_agc: A or A,B,C,D, each 1-126");
    }
    rux->SetCableAgc(codes);
}

uint32_t TambParvPacketBufferKb(const EmuTambModel& f) {
    return TambParvFesk(f) ? kTambParvFeskBufferKb : tambreg::kPacketBufferKb;
}

void TambParvPowerOn(EmuTambModel& f) {
    if (TambParvFesk(f)) f.Poke(tambreg::kPba, kTambParvFeskPbaPowerOn);
}

bool TambParvResetTaken(EmuTambModel& f, bool through_io) {
    if (!f.Parv) return true;
    EmuTambParvState& s = *f.Parv;
    const uint32_t type = f.Personality().MacType;
    // A reset lost here is counted once as lost and returns before the two counters below, which
    // cover resets that are carried out.
    if ((type == 9 || type == 10) && !through_io) {
        ++s.WindowResetsLost;
        return false;
    }
    // Peek sees the stored CTRL word, so the caller has to ask before it stores the new one;
    // otherwise bit 31 of the resetting write itself would decide which counter moves.
    if (kTambParvCtrlPhyReset.Get(f.Peek(tambreg::kCtrl)) != 0) {
        ++s.ResetsWithPhyHeld;
    } else {
        ++s.ResetsWithPhyRunning;
    }
    return true;
}

}  // namespace emu
