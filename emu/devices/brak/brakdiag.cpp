// Stuck bits of the emulated 40G function's registers.
#include "devices/brak/brakdiag.h"

#include <string>

#include "devices/brak/brakmodel.h"
#include "emupci.h"

namespace emu {

void BrakDiagAttach(EmuBrakModel& function, EmuPciFunction& pci) {
    const EmuFunctionDesc& desc = pci.Desc;
    constexpr uint64_t kLastRegister = 0x7FFFFC;
    std::map<uint64_t, EmuFaultKnob> knobs;
    EmuReadNumberedFaultKnobs(desc, "reg_stuck_", kLastRegister, {"low", "high"}, knobs);
    auto& stuck = function.Diag.Registers;
    for (const auto& [reg, knob] : knobs) stuck[static_cast<uint32_t>(reg) & ~3u].Knob = knob;
    const std::string bits_prefix = "reg_stuck_bits_";
    for (const auto& [key, value] : desc.Options) {
        if (key.rfind(bits_prefix, 0) != 0) continue;
        uint64_t reg = 0;
        if (!ParseMachineNumber(key.substr(bits_prefix.size()), 0, kLastRegister, &reg) || knobs.count(reg) == 0) {
            desc.Refuse(key + ": the bits of a register that has its reg_stuck_REG key");
            continue;
        }
        stuck[static_cast<uint32_t>(reg) & ~3u].Bits = static_cast<uint32_t>(desc.GetNumber(key, 0xFFFFFFFF, 0xFFFFFFFF, 1));
    }
}

uint32_t BrakDiagRead(EmuBrakModel& function, uint32_t offset, uint32_t value) {
    auto it = function.Diag.Registers.find(offset);
    if (it == function.Diag.Registers.end()) return value;
    switch (it->second.Knob.Take()) {
        case EmuBrakDiagState::kLow: return value & ~it->second.Bits;
        case EmuBrakDiagState::kHigh: return value | it->second.Bits;
        default: return value;
    }
}

}  // namespace emu
