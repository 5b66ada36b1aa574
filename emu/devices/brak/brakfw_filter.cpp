// The emulated 40G firmware's filter commands: MAC/VLAN elements (0x0250/0x0251), promiscuous
// settings (0x0254), cloud filters (0x025C/0x025D), the VSI parameters (0x0211 update, 0x0212 get), the port parameters (0x0203,
// kept) and the receive-control register access (0x0206/0x0207, any register).
#include <algorithm>

#include "devices/brak/brakcommand.h"
#include "devices/brak/brakrecords.h"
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
    EmuBrakMacVlanElement element;
    std::memcpy(&element, in.data() + at, sizeof(element));
    EmuBrakMacVlan e;
    std::copy(element.Address, element.Address + 6, e.Address.begin());
    e.Vlan = static_cast<uint16_t>(element.Vlan & kBrakVlanMask);
    e.Flags = element.Flags;
    e.Queue = element.Queue;
    return e;
}

bool FwFilterSame(const EmuBrakMacVlan& a, const EmuBrakMacVlan& b) {
    const bool any_a = (a.Flags & kFwFilterAnyVlan) != 0, any_b = (b.Flags & kFwFilterAnyVlan) != 0;
    return a.Address == b.Address && any_a == any_b && (any_a || a.Vlan == b.Vlan);
}

// The elements of a 0x0250/0x0251 buffer; false when the count is 0 or more than the buffer holds.
bool FwFilterElements(EmuBrakCommand& c, std::vector<EmuBrakMacVlan>& out) {
    const uint32_t count = BrakParamsAs<EmuBrakMacVlanParams>(c.Descriptor).Count;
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

// 0x025C/0x025D: the elements of the buffer (64 or, with Big, 128 bytes each); a count of 0 or more
// elements than the buffer holds is refused. Adding an element already there changes nothing;
// removing one that is not there answers "no entry".
bool FwCloudElements(EmuBrakCommand& c, std::vector<EmuBrakCloudFilter>& out) {
    const auto params = BrakParamsAs<EmuBrakCloudFilterParams>(c.Descriptor);
    const uint32_t bytes = params.Big != 0 ? 2 * sizeof(EmuBrakCloudFilterElement) : sizeof(EmuBrakCloudFilterElement);
    if (params.Count == 0 || uint64_t{params.Count} * bytes > c.Input.size()) return false;
    for (uint32_t i = 0; i < params.Count; ++i) {
        EmuBrakCloudFilterElement element;
        std::memcpy(&element, c.Input.data() + i * bytes, sizeof(element));
        EmuBrakCloudFilter e;
        std::copy(element.InnerAddress, element.InnerAddress + 6, e.InnerAddress.begin());
        e.Flags = element.Flags;
        e.Tenant = element.Tenant;
        e.Queue = element.Queue;
        out.push_back(e);
    }
    return true;
}

bool FwCloudSame(const EmuBrakCloudFilter& a, const EmuBrakCloudFilter& b) {
    return a.InnerAddress == b.InnerAddress && a.Flags == b.Flags && a.Tenant == b.Tenant && a.Queue == b.Queue;
}

void FwCloudAdd(EmuBrakCommand& c) {
    std::vector<EmuBrakCloudFilter> list;
    if (!FwCloudElements(c, list)) return c.Fail(kBrakRcInvalid);
    auto& filters = c.Function.Filter.CloudFilters;
    for (const EmuBrakCloudFilter& e : list) {
        if (std::none_of(filters.begin(), filters.end(), [&](const EmuBrakCloudFilter& x) { return FwCloudSame(x, e); }))
            filters.push_back(e);
    }
}

void FwCloudRemove(EmuBrakCommand& c) {
    std::vector<EmuBrakCloudFilter> list;
    if (!FwCloudElements(c, list)) return c.Fail(kBrakRcInvalid);
    auto& filters = c.Function.Filter.CloudFilters;
    bool missing = false;
    for (const EmuBrakCloudFilter& e : list) {
        auto it = std::find_if(filters.begin(), filters.end(), [&](const EmuBrakCloudFilter& x) { return FwCloudSame(x, e); });
        if (it == filters.end())
            missing = true;
        else
            filters.erase(it);
    }
    if (missing) c.Fail(kBrakRcNoEntry);
}

// 0x0254: the flags under the valid bits (0x1 unicast, 0x2 multicast, 0x4 broadcast; the others are
// taken and kept), for the VSI or, with VLAN word bit 15, for the VLAN in its bits 0-11.
void FwFilterPromiscuous(EmuBrakCommand& c) {
    const auto params = BrakParamsAs<EmuBrakPromiscuousParams>(c.Descriptor);
    const uint16_t flags = params.Flags, valid = params.Valid, vlan = params.Vlan;
    EmuBrakFilterState& s = c.Function.Filter;
    uint16_t& p = (vlan & kBrakVlanValid) ? s.VlanPromiscuous[static_cast<uint16_t>(vlan & kBrakVlanMask)] : s.Promiscuous;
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
    auto answer = BrakParamsAs<EmuBrakVsiAnswerParams>(c.Descriptor);
    answer.VsiNumber = c.Function.Filter.VsiNumber;
    answer.Used = 0;
    answer.Free = 0;
    BrakSetParams(c.Descriptor, answer);
    c.Return(std::vector<uint8_t>(p.begin(), p.end()));
}

void FwFilterRxCtlRead(EmuBrakCommand& c) {
    auto p = BrakParamsAs<EmuBrakRegisterParams>(c.Descriptor);
    p.ValueLow = c.Function.ReadDword(p.Address & ~3u);
    BrakSetParams(c.Descriptor, p);
}

void FwFilterRxCtlWrite(EmuBrakCommand& c) {
    const auto p = BrakParamsAs<EmuBrakRegisterParams>(c.Descriptor);
    c.Function.WriteDword(p.Address & ~3u, p.ValueLow);
}

// Port parameters: the flags (bits 0-2) and the VSI SEID are kept.
void FwFilterPortParameters(EmuBrakCommand& c) {
    const auto p = BrakParamsAs<EmuBrakPortParametersParams>(c.Descriptor);
    c.Function.Filter.PortParameterFlags = static_cast<uint16_t>(p.Flags & 0x7);
    c.Function.Filter.PortParameterVsi = p.VsiSeid;
}

constexpr EmuBrakHandler kBrakFilterHandlers[] = {
    {kBrakOpSetPortParameters, FwFilterPortParameters, false}, {kBrakOpRxCtlRead, FwFilterRxCtlRead, false},
    {kBrakOpRxCtlWrite, FwFilterRxCtlWrite, false},     {kBrakOpUpdateVsiParams, FwFilterUpdateVsi, false, true},
    {kBrakOpGetVsiParams, FwFilterGetVsi, false},         {kBrakOpAddMacVlan, FwFilterAdd, false},
    {kBrakOpRemoveMacVlan, FwFilterRemove, false, true},   {kBrakOpSetPromiscuous, FwFilterPromiscuous, false},
    {kBrakOpAddCloudFilters, FwCloudAdd, false},          {kBrakOpRemoveCloudFilters, FwCloudRemove, false},
};

}  // namespace

std::span<const EmuBrakHandler> BrakFilterHandlers() { return kBrakFilterHandlers; }

}  // namespace emu
