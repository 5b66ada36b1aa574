// Stuck bits of the emulated 40G function's registers.
#include "devices/brak/brakdiag.h"

#include <sstream>
#include <string>

#include "devices/brak/brakmodel.h"
#include "emupci.h"

namespace emu {

void BrakDiagAttach(EmuBrakModel& function, EmuPciFunction& pci) {
    const std::string text = pci.Desc.Get("reg_stuck", "");
    if (text.empty()) return;
    std::stringstream list(text);
    std::string item;
    while (std::getline(list, item, ',')) {
        std::stringstream fields(item);
        std::string reg, bits, level;
        uint64_t r = 0, b = 0, l = 0;
        if (!std::getline(fields, reg, ':') || !std::getline(fields, bits, ':') || !std::getline(fields, level) ||
            !ParseMachineNumber(reg, 0, 0x7FFFFC, &r) || !ParseMachineNumber(bits, 1, 0xFFFFFFFF, &b) ||
            !ParseMachineNumber(level, 0, 1, &l)) {
            pci.Desc.Refuse("reg_stuck: REG:BITS:LEVEL expected");
            return;
        }
        auto& map = l != 0 ? function.Diag.StuckHigh : function.Diag.StuckLow;
        map[static_cast<uint32_t>(r) & ~3u] |= static_cast<uint32_t>(b);
    }
}

uint32_t BrakDiagRead(const EmuBrakModel& function, uint32_t offset, uint32_t value) {
    const EmuBrakDiagState& d = function.Diag;
    if (auto it = d.StuckLow.find(offset); it != d.StuckLow.end()) value &= ~it->second;
    if (auto it = d.StuckHigh.find(offset); it != d.StuckHigh.end()) value |= it->second;
    return value;
}

}  // namespace emu
