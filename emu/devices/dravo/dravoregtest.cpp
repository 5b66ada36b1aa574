// The 10G model's side of the diagnostics' register and memory tests (dravoregtest.h).
#include "devices/dravo/dravoregtest.h"

#include <memory>
#include <string>
#include <utility>

#include "devices/dravo/dravomem.h"
#include "devices/dravo/dravomodel.h"

namespace emu {

namespace {

using RegTestGen = EmuDravoGeneration;

// A run of registers the register tests check and the bits they keep, for the generations from
// First to Last.
struct RegTestMask {
    uint32_t Offset;
    uint32_t Count;
    // Bytes from one register of the run to the next. A run of one leaves it 0, so it must not
    // serve as a divisor there.
    uint32_t Stride;
    uint32_t Writable;
    RegTestGen First;
    RegTestGen Last;
};

// The first matching row wins, so rows that share an offset need generation ranges that do not
// overlap, as the two for 0x11010 do.
constexpr RegTestMask kRegTestMasks[] = {
    {0x00200, 1, 0, 0xCFCFCFEF, RegTestGen::Olvan, RegTestGen::Olvan},
    {0x05008, 1, 0, 0x00034FFF, RegTestGen::Olvan, RegTestGen::Olvan},
    {0x11010, 1, 0, 0xF800000F, RegTestGen::Olvan, RegTestGen::Olvan},
    {0x11010, 1, 0, 0xF80000FF, RegTestGen::Nerit, RegTestGen::Tovik},
    {0x06000, 128, 0x40, 0xFFFFFF80, RegTestGen::Olvan, RegTestGen::Ruvik},
    {0x01000, 64, 0x40, 0xFFFFFF80, RegTestGen::Olvan, RegTestGen::Ruvik},
    {0x0D000, 64, 0x40, 0xFFFFFF80, RegTestGen::Olvan, RegTestGen::Ruvik},
    {0x03C00, 8, 4, 0x000FFC00, RegTestGen::Olvan, RegTestGen::Olvan},
    {0x0CC00, 8, 4, 0x000FFC00, RegTestGen::Olvan, RegTestGen::Olvan},
};

const RegTestMask* RegTestMaskOf(RegTestGen generation, uint32_t offset) {
    for (const RegTestMask& m : kRegTestMasks) {
        if (generation < m.First || generation > m.Last || offset < m.Offset) continue;
        const uint32_t past = offset - m.Offset;
        // Testing Count first keeps a run of one, whose Stride is 0, away from the division. In a
        // longer run the offset must hit a register exactly: 0x06080 lies 0x80 past 0x06000, which
        // is index 2 of 128, while 0x06084 matches nothing.
        if (m.Count == 1 ? past == 0 : past % m.Stride == 0 && past / m.Stride < m.Count) return &m;
    }
    return nullptr;
}

// The ECC register of the FIFO region whose data register this is, else 0.
uint32_t RegTestEccOf(uint32_t offset) {
    for (const auto& [control, ecc] : {std::pair{dravoreg::kFifoFirstControl, dravoreg::kEccFirst},
                                      std::pair{dravoreg::kFifoSecondControl, dravoreg::kEccSecond}}) {
        const uint32_t first = control + dravoreg::kFifoData;
        if (offset >= first && offset < first + 4 * dravoreg::kFifoDataRegisters) return ecc;
    }
    return 0;
}

void RegTestReadStuck(const EmuFunctionDesc& desc, EmuDravoRegTestState& state) {
    constexpr uint64_t kLastRegister = 0x1FFFFC;
    EmuNumberedFaultKnobs knobs;
    EmuReadNumberedFaultKnobs(desc, "reg_stuck_", kLastRegister, {"low", "high"}, knobs);
    for (const auto& [number, knob] : knobs) state.StuckRegisters[static_cast<uint32_t>(number) & ~3u].Knob = knob;
    const std::string bits_prefix = "reg_stuck_bits_";
    for (const auto& [key, value] : desc.Options) {
        if (key.rfind(bits_prefix, 0) != 0) continue;
        uint64_t number = 0;
        // Without this check the assignment below would create an entry that has bits but no knob
        // of its own.
        if (!ParseMachineNumber(key.substr(bits_prefix.size()), 0, kLastRegister, &number) || knobs.count(number) == 0) {
            desc.Refuse(key + ": the bits of a register that has its reg_stuck_NUMBER key");
            continue;
        }
        state.StuckRegisters[static_cast<uint32_t>(number) & ~3u].Bits =
            static_cast<uint32_t>(desc.GetNumber(key, 0xFFFFFFFF, 0xFFFFFFFF, 1));
    }
}

}  // namespace

void DravoRegTestConfigure(EmuDravoModel& function, const EmuFunctionDesc& desc) {
    function.RegTest = std::make_unique<EmuDravoRegTestState>();
    EmuDravoRegTestState& state = *function.RegTest;
    RegTestReadStuck(desc, state);
    state.FifoFault = EmuReadFaultKnob(desc, "fifo_fault", {"flip"});
    state.EccFault = EmuReadFaultKnob(desc, "ecc_fault", {"off"});
    state.ShadowBankStuck = EmuReadFaultKnob(desc, "shadow_bank", {"stuck"});
    const EmuFaultKnob autoload = EmuReadFaultKnob(desc, "autoload_fault", {"fwsm", "count"});
    const EmuDravoVariant& v = function.Variant();
    // The knobs above are read for all generations, but the auto-load marks below belong to
    // SarvoEM_x functions that are not VFs.
    if (v.Generation != RegTestGen::SarvoEmX || v.Vf) return;
    // Shape 0 is "fwsm" and shape 1 is "count", so the knob leaves out one mark while the other is
    // still set.
    if (autoload.Shape != 0) function.Poke(v.Fwsm, function.Peek(v.Fwsm) | dravoreg::kFwsmAutoloaded);
    if (autoload.Shape != 1) function.Poke(dravoreg::kFwResetCount, 1);
}

// Takes the mask from the generation alone, so unlike the read side it does not depend on RegTest.
// On olvan, writing 0xFFFFFFFF to 0x05008 leaves 0x00034FFF.
uint32_t DravoRegTestWrite(EmuDravoModel& function, uint32_t offset, uint32_t value) {
    const RegTestMask* mask = RegTestMaskOf(function.Variant().Generation, offset);
    if (mask == nullptr) return value;
    return value & mask->Writable;
}

uint32_t DravoRegTestRead(EmuDravoModel& function, uint32_t offset, uint32_t value) {
    if (!function.RegTest) return value;
    EmuDravoRegTestState& state = *function.RegTest;
    if (const uint32_t ecc = RegTestEccOf(offset); ecc != 0) {
        // The knob is asked only when ECC bit 0 is set, so reads that would not be cleared do not
        // use up its count. The flip comes after the clearing, so a cleared word can still read 1.
        if ((function.Peek(ecc) & 1) != 0 && state.EccFault.Take() < 0) value = 0;
        if (state.FifoFault.Take() >= 0) value ^= 1;
    }
    if (offset == function.Variant().Eec && state.ShadowBankStuck.Take() >= 0) value &= ~dravoreg::kEecActiveBank;
    if (state.StuckRegisters.empty()) return value;
    const auto it = state.StuckRegisters.find(offset);
    if (it == state.StuckRegisters.end()) return value;
    // Works on the value after the ECC, flip and bank steps, so stuck bits have the last word.
    // Shape 0 is "low" and 1 is "high"; a knob that does not fire leaves the value as it was.
    switch (it->second.Knob.Take()) {
        case 0: return value & ~it->second.Bits;
        case 1: return value | it->second.Bits;
        default: return value;
    }
}

}  // namespace emu
