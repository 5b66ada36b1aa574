// The 10G model's olvan concern (dravoolvan.h): the analog register window, the bits set after a
// reset and the tn copper PHY.
#include "devices/dravo/dravoolvan.h"

#include <array>
#include <map>

#include "devices/dravo/dravodata.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravoregs.h"
#include "devices/dravo/dravostate.h"
#include "emupci.h"

namespace emu {

namespace {

constexpr uint32_t kAnalogWindow = 0x04800;
constexpr EmuRegField kAnalogRead{16, 1}, kAnalogRegister{8, 8}, kAnalogData{0, 8};
constexpr uint32_t kAfterReset = 0x110B0;
constexpr uint32_t kAfterResetBits = (1u << 6) | (1u << 9) | (1u << 18) | (1u << 21);
constexpr uint8_t kAnalogPowerDownReg = 0x24, kAnalogPowerDown = 0x10, kAnalogBlockOff = 0xF0;
constexpr uint8_t kAnalogBlocks[] = {0x0B, 0x0C, 0x0D};
constexpr uint32_t kDeviceControl2 = 0x28;         // in the PCI Express capability
constexpr uint8_t kCompletionTimeoutBits = 0x1F;  // bits 3:0 range, bit 4 disable

// The SFP initialisation-script list (sfp_init_list=1): word 0x2B points to it; after its header word
// come {module type, script block} pairs up to 0xFFFF. Each script block: a header word, SOL, one data
// run of two words into two PHY registers from kSfpScriptRegister, a 1 ms delay, EOL.
constexpr uint32_t kSfpInitListPointer = 0x2B;
constexpr uint16_t kSfpInitList = 0x100;
constexpr uint16_t kSfpScriptRegister = 0xC000;
constexpr uint16_t kScriptSol = 0xF000, kScriptEol = 0xFFFF, kScriptData = 0x1000, kScriptDelay = 0x0000;
constexpr uint16_t kListEnd = 0xFFFF;
struct SfpInitScript {
    uint16_t ModuleType;
    uint16_t Block;
    uint16_t Values[2];
};
// Direct-attach, SR and LR modules.
constexpr SfpInitScript kSfpInitScripts[] = {
    {0, 0x110, {0x0D00, 0x0D01}},
    {1, 0x120, {0x0511, 0x0512}},
    {2, 0x130, {0x0722, 0x0723}},
};

constexpr uint32_t TnKey(uint32_t device, uint32_t reg) { return (device & 0x1F) << 16 | (reg & 0xFFFF); }
constexpr uint16_t kTnLinkUp = 0x0008;

struct EmuDravoAnalogs : EmuComponent {
    explicit EmuDravoAnalogs(EmuHost&) {}
    std::map<std::array<uint32_t, 4>, std::unique_ptr<EmuDravoAnalog>> Functions;
};

constexpr uint32_t kOlvanAnalogTransceiverLoop = 0x24;

void AnalogWindowWritten(EmuDravoModel& f, uint32_t value) {
    EmuDravoAnalog& analog = DravoAnalog(f);
    const uint32_t reg = kAnalogRegister.Get(value);
    if (kAnalogRead.Get(value)) {
        ++analog.Reads;
        value = kAnalogData.With(value, analog.Registers[reg]);
    } else {
        ++analog.Writes;
        analog.Registers[reg] = static_cast<uint8_t>(kAnalogData.Get(value));
        // Register 0x24 bit 0 loops the port in the analog core.
        if (reg == kOlvanAnalogTransceiverLoop) {
            DravoDataSetLoopSource(f, EmuDravoLoopSource::Transceiver, analog.Registers[reg] & 1 ? 3 : 0);
        }
    }
    f.Regs().Poke(kAnalogWindow, value);
}

const EmuDravoRegRow kOlvanRows[] = {
    {.Name = "analog register window",
     .Offset = kAnalogWindow,
     .Flags = kEmuRegHookStores,
     .Write = [](EmuDravoModel& f, EmuRegAt, uint32_t value) { AnalogWindowWritten(f, value); }},
};

}  // namespace

EmuDravoTnPhy::EmuDravoTnPhy(bool link_up) : EmuDravoCopperPhy(kDravoTnPhyId) {
    Registers[TnKey(1, 4)] = 0x0011;
    Registers[TnKey(1, 0xB)] = 0x0024;
    Registers[TnKey(30, 1)] = link_up ? kTnLinkUp : uint16_t{0};
    Registers[TnKey(30, 0xB)] = 0x0110;
}

EmuDravoAnalog& DravoAnalog(EmuDravoModel& function) {
    const EmuFunctionDesc& d = function.Pci().Desc;
    auto& slot = function.Host().Component<EmuDravoAnalogs>().Functions[{d.Segment, d.Bus, d.Device, d.Function}];
    if (!slot) {
        slot = std::make_unique<EmuDravoAnalog>();
        if (d.GetFlag("analog_powered_down", false)) {
            slot->Registers[kAnalogPowerDownReg] = kAnalogPowerDown;
            for (uint8_t reg : kAnalogBlocks) slot->Registers[reg] = kAnalogBlockOff;
        }
    }
    return *slot;
}

void DravoOlvanConfigure(EmuDravoModel& function, const EmuFunctionDesc& /*desc*/) {
    if (function.Variant().Generation != EmuDravoGeneration::Olvan) return;
    function.Regs().Poke(kAfterReset, kAfterResetBits);
    // The driver sets the completion timeout range in the PCI Express device control 2 register.
    EmuPciFunction& pci = function.Pci();
    if (pci.PcieCapability != 0) pci.Writable[pci.PcieCapability + kDeviceControl2] = kCompletionTimeoutBits;
    DravoAnalog(function);
}

std::shared_ptr<EmuDravoTnPhy> DravoMakeTnPhy(const EmuFunctionDesc& desc) {
    return std::make_shared<EmuDravoTnPhy>(desc.GetFlag("tn_link", true));
}

void DravoBuildOlvanNvmWords(EmuDravoAdapter& adapter, const EmuFunctionDesc& desc) {
    if (adapter.Variant.Generation != EmuDravoGeneration::Olvan || !desc.GetFlag("sfp_init_list", false)) return;
    adapter.SetWord(kSfpInitListPointer, kSfpInitList);
    uint32_t entry = kSfpInitList + 1;
    for (const SfpInitScript& script : kSfpInitScripts) {
        adapter.SetWord(entry++, script.ModuleType);
        adapter.SetWord(entry++, script.Block);
        uint32_t word = script.Block;
        adapter.SetWord(word++, 0);  // the block's header
        adapter.SetWord(word++, kScriptSol);
        adapter.SetWord(word++, static_cast<uint16_t>(kScriptData | 2));
        adapter.SetWord(word++, kSfpScriptRegister);
        adapter.SetWord(word++, script.Values[0]);
        adapter.SetWord(word++, script.Values[1]);
        adapter.SetWord(word++, kScriptDelay | 1);
        adapter.SetWord(word, kScriptEol);
    }
    adapter.SetWord(entry, kListEnd);
}

EmuDravoRegRows DravoOlvanRegisterRows() { return kOlvanRows; }

}  // namespace emu
