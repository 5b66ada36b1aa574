/*
 * Counts and passes on writes to the switch-control register, tells from its stored word whether
 * frames loop back, and overrides the negotiated PCI Express link status in configuration space
 * while the model is constructed.
 */
#include "devices/sorn/sornlink.h"

#include "devices/sorn/sornmodel.h"
#include "emupci.h"

namespace emu {

namespace {

constexpr uint32_t kSornPcieLinkStatus = 0x12;  // in the PCI Express capability

void SornCountSwitchControl(EmuSornModel& model, EmuRegAt, uint32_t stored) {
    ++model.Link.SwitchControlWrites;
    EmuSornDiagSwitchControlWritten(model, stored);
}

constexpr EmuSornRegRow kSornLinkRows[] = {
    {.Name = "SWITCH_CONTROL", .Offset = sornreg::kSwitchControl, .Write = SornCountSwitchControl},
};

}  // namespace

bool EmuSornSwitchLoopback(const EmuSornModel& model) {
    return sornreg::kSwitchLoopback.Get(model.Peek(sornreg::kSwitchControl)) != 0;
}

std::span<const EmuSornRegRow> SornLinkRegisterRows() { return kSornLinkRows; }

void EmuSornLinkConfigure(EmuSornModel& model, const EmuFunctionDesc& desc) {
    EmuPciFunction& pci = model.Pci();
    const uint32_t cap = pci.PcieCapability;
    if (cap == 0 || (!desc.Has("trained_speed") && !desc.Has("trained_width"))) return;
    const uint32_t at = cap + kSornPcieLinkStatus;
    const uint32_t status = pci.Config[at] | pci.Config[at + 1] << 8;
    // Each key defaults to the field already there, so a line may set just one of them.
    const auto speed = static_cast<uint32_t>(desc.GetNumber("trained_speed", status & 0xF, 0xF));
    const auto width = static_cast<uint32_t>(desc.GetNumber("trained_width", (status >> 4) & 0x3F, 0x3F));
    // Speed is bits 0-3 and width bits 4-9: status 0x1042 with trained_speed=3 gives 0x1043.
    const uint32_t trained = (status & ~0x3FFu) | speed | width << 4;
    // The live and the power-on bytes must agree, so both get the value.
    for (EmuConfigBytes* bytes : {&pci.Config, &pci.PowerOn}) {
        (*bytes)[at] = static_cast<uint8_t>(trained);
        (*bytes)[at + 1] = static_cast<uint8_t>(trained >> 8);
    }
}

}  // namespace emu
