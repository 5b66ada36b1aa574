// The emulated 40G firmware's switch elements for virtual functions (brakvf.h): VSIs (0x0210,
// deleted with 0x0243) and the MAC/VLAN elements of those VSIs (0x0250/0x0251).
#include <algorithm>

#include "devices/brak/brakcommand.h"
#include "devices/brak/brakrecords.h"
#include "devices/brak/brakmodel.h"
#include "devices/brak/brakvf.h"

namespace emu {

namespace {

constexpr size_t kFwBrakVfVsiBytes = 128;
constexpr size_t kFwBrakVfElementBytes = sizeof(EmuBrakMacVlanElement);
constexpr uint16_t kFwBrakVfRcNoSpace = 16;

// Runs the handler an earlier table has for this opcode (the one this table stands in front of).
void FwBrakVfChain(EmuBrakCommand& c, std::span<const EmuBrakHandler> table) {
    for (const EmuBrakHandler& row : table) {
        if (row.Opcode == c.Descriptor.Opcode) return row.Run(c);
    }
    c.Fail(kBrakRcBadOpcode);
}

void FwBrakVfAddVsi(EmuBrakCommand& c) {
    if (c.Input.size() < kFwBrakVfVsiBytes) return c.Fail(kBrakRcInvalid);
    EmuBrakVfState& s = c.Function.Vf;
    const auto p = BrakParamsAs<EmuBrakAddVsiParams>(c.Descriptor);
    const uint16_t uplink = p.UplinkSeid;
    if (c.Function.PhyBus.Vebs.count(uplink) == 0) return c.Fail(kBrakRcInvalid);
    if (s.Vsis.size() >= s.VsiLimit) return c.Fail(kFwBrakVfRcNoSpace);
    const uint16_t seid = s.NextVsiSeid++;
    EmuBrakVfVsi& vsi = s.Vsis[seid];
    vsi.Uplink = uplink;
    vsi.ConnectionType = p.ConnectionType;
    vsi.VfNumber = p.VfNumber;
    vsi.VsiNumber = s.NextVsiNumber++;
    auto answer = BrakParamsAs<EmuBrakVsiAnswerParams>(c.Descriptor);
    answer.Seid = seid;
    answer.VsiNumber = vsi.VsiNumber;
    answer.Used = static_cast<uint16_t>(s.Vsis.size());
    answer.Free = static_cast<uint16_t>(s.VsiLimit - s.Vsis.size());
    BrakSetParams(c.Descriptor, answer);
}

void FwBrakVfDeleteElement(EmuBrakCommand& c) {
    if (c.Function.Vf.Vsis.erase(BrakParamsAs<EmuBrakDeleteElementParams>(c.Descriptor).Seid) != 0) return;
    FwBrakVfChain(c, BrakPhyHandlers());  // a VEB
}

bool FwBrakVfSameElement(const std::array<uint8_t, 16>& a, const uint8_t* b) {
    return std::equal(a.begin(), a.begin() + 6, b) && ((a[6] | a[7] << 8) & 0xFFF) == ((b[6] | b[7] << 8) & 0xFFF);
}

// 0x0250 and 0x0251: the elements of a VF's VSI are kept here, the others go to the port's filters.
void FwBrakVfMacVlan(EmuBrakCommand& c) {
    const auto p = BrakParamsAs<EmuBrakMacVlanParams>(c.Descriptor);
    const uint16_t word = p.Seid;
    auto found = c.Function.Vf.Vsis.find(static_cast<uint16_t>(word & ~kBrakSeidValid));
    if (!(word & kBrakSeidValid) || found == c.Function.Vf.Vsis.end())
        return FwBrakVfChain(c, BrakFilterHandlers());
    const size_t count = p.Count;
    if (count == 0 || count * kFwBrakVfElementBytes > c.Input.size()) return c.Fail(kBrakRcInvalid);
    auto& elements = found->second.Elements;
    bool missing = false;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* e = c.Input.data() + i * kFwBrakVfElementBytes;
        auto same = std::find_if(elements.begin(), elements.end(),
                                 [e](const std::array<uint8_t, 16>& kept) { return FwBrakVfSameElement(kept, e); });
        if (c.Descriptor.Opcode == kBrakOpAddMacVlan) {
            if (same != elements.end()) continue;
            std::array<uint8_t, 16> element{};
            std::copy_n(e, kFwBrakVfElementBytes, element.begin());
            elements.push_back(element);
        } else if (same == elements.end()) {
            missing = true;
        } else {
            elements.erase(same);
        }
    }
    if (missing) c.Fail(kBrakRcNoEntry);
}

constexpr EmuBrakHandler kBrakVfHandlers[] = {
    {kBrakOpAddVsi, FwBrakVfAddVsi, false},
    {kBrakOpDeleteElement, FwBrakVfDeleteElement, false, true},  // a VEB goes to the PHY area's row
    {kBrakOpAddMacVlan, FwBrakVfMacVlan, false, true},        // elements of other VSIs go to the filter area's rows
    {kBrakOpRemoveMacVlan, FwBrakVfMacVlan, false, true},
};

}  // namespace

std::span<const EmuBrakHandler> BrakVfHandlers() { return kBrakVfHandlers; }

}  // namespace emu
