// Stuck bits of the emulated 40G function's registers.
#include "devices/brak/brakdiag.h"

#include <string>

#include "devices/brak/brakmodel.h"
#include "emupci.h"

namespace emu {

namespace {

// Reads the knobs PREFIX<NUMBER> and their companions PREFIXbits_<NUMBER> of a line.
void DiagReadStuck(const EmuFunctionDesc& desc, const std::string& prefix, uint64_t last, uint32_t align,
                   std::map<uint32_t, EmuBrakDiagState::Stuck>& stuck) {
    std::map<uint64_t, EmuFaultKnob> knobs;
    EmuReadNumberedFaultKnobs(desc, prefix, last, {"low", "high"}, knobs);
    // With align 3 a number is rounded down to its 4-byte register, so 0x1003 is kept under key
    // 0x1000; the PHY keys pass 0 and keep their number as it is.
    for (const auto& [number, knob] : knobs) stuck[static_cast<uint32_t>(number) & ~align].Knob = knob;
    const std::string bits_prefix = prefix + "bits_";
    for (const auto& [key, value] : desc.Options) {
        if (key.rfind(bits_prefix, 0) != 0) continue;
        uint64_t number = 0;
        // The bits key must name the same number as its level key before rounding: bits for 0x1000
        // beside a level for 0x1001 are refused, though both would land on one register.
        if (!ParseMachineNumber(key.substr(bits_prefix.size()), 0, last, &number) || knobs.count(number) == 0) {
            desc.Refuse(key + ": the bits of a register that has its " + prefix + "NUMBER key");
            continue;
        }
        stuck[static_cast<uint32_t>(number) & ~align].Bits =
            static_cast<uint32_t>(desc.GetNumber(key, 0xFFFFFFFF, 0xFFFFFFFF, 1));
    }
}

uint32_t DiagApply(std::map<uint32_t, EmuBrakDiagState::Stuck>& stuck, uint32_t key, uint32_t value) {
    if (stuck.empty()) return value;  // no stuck bits: every register read passes here
    auto it = stuck.find(key);
    if (it == stuck.end()) return value;
    // Take runs once for each read of a listed register, so reading uses up the knob's occasions.
    // With Bits 0x3, a value of 0x0E reads as 0x0C when low and 0x0F when high; when the knob does
    // not fire the value passes unchanged.
    switch (it->second.Knob.Take()) {
        case EmuBrakDiagState::kLow: return value & ~it->second.Bits;
        case EmuBrakDiagState::kHigh: return value | it->second.Bits;
        default: return value;
    }
}

}  // namespace

void BrakDiagAttach(EmuBrakModel& function, EmuPciFunction& pci) {
    constexpr uint64_t kLastRegister = 0x7FFFFC;
    constexpr uint64_t kLastPhyRegister = 0x1FFFFF;  // device 31, register 0xFFFF
    DiagReadStuck(pci.Desc, "reg_stuck_", kLastRegister, 3, function.Diag.Registers);
    DiagReadStuck(pci.Desc, "phy_stuck_", kLastPhyRegister, 0, function.Diag.PhyRegisters);
}

uint32_t BrakDiagRead(EmuBrakModel& function, uint32_t offset, uint32_t value) {
    return DiagApply(function.Diag.Registers, offset, value);
}

uint16_t BrakDiagPhyRead(EmuBrakModel& function, uint32_t key, uint16_t value) {
    // The default mask covers 32 bits, so a high level also sets bits 16-31; the cast drops them
    // again.
    return static_cast<uint16_t>(DiagApply(function.Diag.PhyRegisters, key, value));
}

}  // namespace emu
