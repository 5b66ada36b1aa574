// The emulated 40G firmware's switch elements for virtual functions (brakvf.h): VSIs (0x0210,
// deleted with 0x0243) and the MAC/VLAN elements of those VSIs (0x0250/0x0251).
#include <algorithm>

#include "devices/brak/brakcommand.h"
#include "devices/brak/brakmodel.h"
#include "devices/brak/brakvf.h"

namespace emu {

namespace {

constexpr size_t kFwBrakVfVsiBytes = 128;
constexpr size_t kFwBrakVfElementBytes = 16;
constexpr uint16_t kFwBrakVfRcNoSpace = 16;
constexpr uint16_t kFwBrakVfSeidValid = 0x8000;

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
    const uint16_t uplink = c.Descriptor.Word(16);
    if (c.Function.PhyBus.Vebs.count(uplink) == 0) return c.Fail(kBrakRcInvalid);
    if (s.Vsis.size() >= s.VsiLimit) return c.Fail(kFwBrakVfRcNoSpace);
    const uint16_t seid = s.NextVsiSeid++;
    EmuBrakVfVsi& vsi = s.Vsis[seid];
    vsi.Uplink = uplink;
    vsi.ConnectionType = c.Descriptor.Byte(18);
    vsi.VfNumber = c.Descriptor.Byte(20);
    vsi.VsiNumber = s.NextVsiNumber++;
    c.Descriptor.SetWord(16, seid);
    c.Descriptor.SetWord(18, vsi.VsiNumber);
    c.Descriptor.SetWord(20, static_cast<uint16_t>(s.Vsis.size()));
    c.Descriptor.SetWord(22, static_cast<uint16_t>(s.VsiLimit - s.Vsis.size()));
}

void FwBrakVfDeleteElement(EmuBrakCommand& c) {
    if (c.Function.Vf.Vsis.erase(c.Descriptor.Word(16)) != 0) return;
    FwBrakVfChain(c, BrakPhyHandlers());  // a VEB
}

bool FwBrakVfSameElement(const std::array<uint8_t, 16>& a, const uint8_t* b) {
    return std::equal(a.begin(), a.begin() + 6, b) && ((a[6] | a[7] << 8) & 0xFFF) == ((b[6] | b[7] << 8) & 0xFFF);
}

// 0x0250 and 0x0251: the elements of a VF's VSI are kept here, the others go to the port's filters.
void FwBrakVfMacVlan(EmuBrakCommand& c) {
    const uint16_t word = c.Descriptor.Word(18);
    auto found = c.Function.Vf.Vsis.find(static_cast<uint16_t>(word & ~kFwBrakVfSeidValid));
    if (!(word & kFwBrakVfSeidValid) || found == c.Function.Vf.Vsis.end())
        return FwBrakVfChain(c, BrakFilterHandlers());
    const size_t count = c.Descriptor.Word(16);
    if (count == 0 || count * kFwBrakVfElementBytes > c.Input.size()) return c.Fail(kBrakRcInvalid);
    auto& elements = found->second.Elements;
    bool missing = false;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* e = c.Input.data() + i * kFwBrakVfElementBytes;
        auto same = std::find_if(elements.begin(), elements.end(),
                                 [e](const std::array<uint8_t, 16>& kept) { return FwBrakVfSameElement(kept, e); });
        if (c.Descriptor.Opcode == 0x0250) {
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
    {0x0210, FwBrakVfAddVsi, false},
    {0x0243, FwBrakVfDeleteElement, false, true},  // a VEB goes to the PHY area's row
    {0x0250, FwBrakVfMacVlan, false, true},        // elements of other VSIs go to the filter area's rows
    {0x0251, FwBrakVfMacVlan, false, true},
};

}  // namespace

std::span<const EmuBrakHandler> BrakVfHandlers() { return kBrakVfHandlers; }

}  // namespace emu
