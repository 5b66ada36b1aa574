/*
 * Keeps one shared chip record per PF, keyed by segment, bus, device and function. A PF line looks
 * it up by its own location and a VF line by its pf key, so whichever line comes first makes the
 * record and the others join it.
 */
#include "devices/sorn/sornstate.h"

#include <string>

namespace emu {

namespace {

// "BUS:DEV.FN" with numbers as a machine line writes them; false when it is no such text.
bool SornParsePfLocation(const std::string& text, std::array<uint32_t, 3>* out) {
    const size_t colon = text.find(':');
    // The search starts at the colon, so "3:0.1" splits into bus 3, device 0 and function 1.
    const size_t dot = text.find('.', colon == std::string::npos ? 0 : colon);
    if (colon == std::string::npos || dot == std::string::npos) return false;
    uint64_t bus = 0, device = 0, function = 0;
    if (!ParseMachineNumber(text.substr(0, colon), 0, 255, &bus)) return false;
    if (!ParseMachineNumber(text.substr(colon + 1, dot - colon - 1), 0, 31, &device)) return false;
    if (!ParseMachineNumber(text.substr(dot + 1), 0, 7, &function)) return false;
    *out = {static_cast<uint32_t>(bus), static_cast<uint32_t>(device), static_cast<uint32_t>(function)};
    return true;
}

}  // namespace

std::shared_ptr<EmuSornChip> EmuSornChips::At(const std::array<uint32_t, 4>& key) {
    // A new key gets a null slot; the reference lets the next line fill it in place.
    std::shared_ptr<EmuSornChip>& chip = Chips_[key];
    if (!chip) chip = std::make_shared<EmuSornChip>();
    return chip;
}

std::shared_ptr<EmuSornChip> EmuSornChips::ForPf(const EmuFunctionDesc& desc) {
    return At({desc.Segment, desc.Bus, desc.Device, desc.Function});
}

std::shared_ptr<EmuSornChip> EmuSornChips::ForVf(const EmuFunctionDesc& desc) {
    std::array<uint32_t, 3> pf{};
    if (!SornParsePfLocation(desc.Get("pf"), &pf)) {
        // A refused line gets a chip outside the map, so the caller still receives an object and
        // no shared record is touched.
        desc.Refuse("pf: the VF's PF as BUS:DEV.FN");
        return std::make_shared<EmuSornChip>();
    }
    return At({desc.Segment, pf[0], pf[1], pf[2]});
}

}  // namespace emu
