// The emulated 40G firmware's filter commands: MAC/VLAN elements (0x0250/0x0251), promiscuous
// settings (0x0254), the VSI parameters (0x0211 update, 0x0212 get), the port parameters (0x0203,
// kept) and the receive-control register access (0x0206/0x0207, any register).
#include <algorithm>

#include "devices/brak/brakcommand.h"
#include "devices/brak/brakfilter.h"
#include "devices/brak/brakmodel.h"

namespace emu {

namespace {

constexpr uint32_t kFwFilterElementBytes = 16;
constexpr uint32_t kFwFilterVsiBytes = 128;
constexpr uint16_t kFwFilterRcNoSpace = 16;
constexpr uint16_t kFwFilterAnyVlan = 0x0004;

// The switch part of the PHY area keeps its own view of VSI updates and MAC/VLAN removals (switch
// loopback, the removed elements): the filter commands run its handler first.
bool FwFilterChain(EmuBrakCommand& c) {
    for (const EmuBrakHandler& row : BrakPhyHandlers()) {
        if (row.Opcode == c.Descriptor.Opcode) row.Run(c);
    }
    return c.Descriptor.ReturnValue == kBrakRcOk;
}

void FwFilterSeed(EmuBrakModel& f) {
    EmuBrakFilterState& s = f.Filter;
    if (s.Seeded) return;
    s.Seeded = true;
    s.Elements.push_back({{0x00, 0xA0, 0xC9, 0xFF, 0x05, static_cast<uint8_t>(f.PfNumber())}, 0, 1});
}

EmuBrakMacVlan FwFilterElement(const std::vector<uint8_t>& in, size_t at) {
    EmuBrakMacVlan e;
    std::copy(in.begin() + static_cast<ptrdiff_t>(at), in.begin() + static_cast<ptrdiff_t>(at) + 6, e.Address.begin());
    e.Vlan = static_cast<uint16_t>((in[at + 6] | in[at + 7] << 8) & 0xFFF);
    e.Flags = static_cast<uint16_t>(in[at + 8] | in[at + 9] << 8);
    return e;
}

bool FwFilterSame(const EmuBrakMacVlan& a, const EmuBrakMacVlan& b) {
    const bool any_a = (a.Flags & kFwFilterAnyVlan) != 0, any_b = (b.Flags & kFwFilterAnyVlan) != 0;
    return a.Address == b.Address && any_a == any_b && (any_a || a.Vlan == b.Vlan);
}

// The elements of a 0x0250/0x0251 buffer; false when the count is 0 or more than the buffer holds.
bool FwFilterElements(EmuBrakCommand& c, std::vector<EmuBrakMacVlan>& out) {
    const uint32_t count = c.Descriptor.Word(16);
    if (count == 0 || static_cast<uint64_t>(count) * kFwFilterElementBytes > c.Input.size()) return false;
    for (uint32_t i = 0; i < count; ++i) out.push_back(FwFilterElement(c.Input, i * kFwFilterElementBytes));
    return true;
}

void FwFilterAdd(EmuBrakCommand& c) {
    std::vector<EmuBrakMacVlan> list;
    if (!FwFilterElements(c, list)) return c.Fail(kBrakRcInvalid);
    EmuBrakFilterState& s = c.Function.Filter;
    FwFilterSeed(c.Function);
    for (const EmuBrakMacVlan& e : list) {
        if (std::any_of(s.Elements.begin(), s.Elements.end(), [&](const EmuBrakMacVlan& x) { return FwFilterSame(x, e); }))
            continue;
        if (s.Elements.size() >= s.ElementLimit) return c.Fail(kFwFilterRcNoSpace);
        s.Elements.push_back(e);
    }
}

void FwFilterRemove(EmuBrakCommand& c) {
    if (!FwFilterChain(c)) return;
    std::vector<EmuBrakMacVlan> list;
    if (!FwFilterElements(c, list)) return c.Fail(kBrakRcInvalid);
    EmuBrakFilterState& s = c.Function.Filter;
    FwFilterSeed(c.Function);
    bool missing = false;
    for (const EmuBrakMacVlan& e : list) {
        auto it = std::find_if(s.Elements.begin(), s.Elements.end(), [&](const EmuBrakMacVlan& x) { return FwFilterSame(x, e); });
        if (it == s.Elements.end())
            missing = true;
        else
            s.Elements.erase(it);
    }
    if (missing) c.Fail(kBrakRcNoEntry);
}

// 0x0254: the flags under the valid bits (0x1 unicast, 0x2 multicast, 0x4 broadcast; the others are
// taken and kept), for the VSI or, with VLAN word bit 15, for the VLAN in its bits 0-11.
void FwFilterPromiscuous(EmuBrakCommand& c) {
    const uint16_t flags = c.Descriptor.Word(16), valid = c.Descriptor.Word(18), vlan = c.Descriptor.Word(22);
    EmuBrakFilterState& s = c.Function.Filter;
    uint16_t& p = (vlan & 0x8000) ? s.VlanPromiscuous[static_cast<uint16_t>(vlan & 0xFFF)] : s.Promiscuous;
    p = static_cast<uint16_t>((p & ~valid) | (flags & valid));
}

// 0x0211: the sections the valid word (bytes 0-1) names are taken: bit 0 bytes 2-5 (switch), bit 1
// bytes 6-7 (security), bit 2 bytes 8-15 (VLAN: default VLAN, port-VLAN flags), any other bit the
// rest from byte 16.
void FwFilterUpdateVsi(EmuBrakCommand& c) {
    if (c.Input.size() < kFwFilterVsiBytes) return c.Fail(kBrakRcInvalid);
    if (!FwFilterChain(c)) return;
    auto& p = c.Function.Filter.VsiProperties;
    const uint16_t valid = static_cast<uint16_t>(c.Input[0] | c.Input[1] << 8);
    auto take = [&](size_t from, size_t to) { std::copy(c.Input.begin() + from, c.Input.begin() + to, p.begin() + from); };
    if (valid & 0x1) take(2, 6);
    if (valid & 0x2) take(6, 8);
    if (valid & 0x4) take(8, 16);
    if (valid & ~0x7u) take(16, kFwFilterVsiBytes);
}

void FwFilterGetVsi(EmuBrakCommand& c) {
    if (c.Capacity < kFwFilterVsiBytes) return c.Fail(kBrakRcInvalid);
    const auto& p = c.Function.Filter.VsiProperties;
    c.Descriptor.SetWord(18, c.Function.Filter.VsiNumber);
    c.Descriptor.SetWord(20, 0);
    c.Descriptor.SetWord(22, 0);
    c.Return(std::vector<uint8_t>(p.begin(), p.end()));
}

void FwFilterRxCtlRead(EmuBrakCommand& c) {
    c.Descriptor.SetDword(28, c.Function.ReadDword(c.Descriptor.Dword(20) & ~3u));
}

void FwFilterRxCtlWrite(EmuBrakCommand& c) { c.Function.WriteDword(c.Descriptor.Dword(20) & ~3u, c.Descriptor.Dword(28)); }

// 0x0203: the flags (word 16, bits 0-2) and the VSI SEID (word 18) are kept.
void FwFilterPortParameters(EmuBrakCommand& c) {
    c.Function.Filter.PortParameterFlags = static_cast<uint16_t>(c.Descriptor.Word(16) & 0x7);
    c.Function.Filter.PortParameterVsi = c.Descriptor.Word(18);
}

constexpr EmuBrakHandler kBrakFilterHandlers[] = {
    {0x0203, FwFilterPortParameters, false}, {0x0206, FwFilterRxCtlRead, false},
    {0x0207, FwFilterRxCtlWrite, false},     {0x0211, FwFilterUpdateVsi, false, true},
    {0x0212, FwFilterGetVsi, false},         {0x0250, FwFilterAdd, false},
    {0x0251, FwFilterRemove, false, true},   {0x0254, FwFilterPromiscuous, false},
};

}  // namespace

std::span<const EmuBrakHandler> BrakFilterHandlers() { return kBrakFilterHandlers; }

}  // namespace emu
