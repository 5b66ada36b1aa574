// NVM commands the newest 10G generation's firmware answers beyond the 100G firmware's (whose 0x0701
// to 0x0707 and 0x0709 to 0x070B it shares).
//
// 0x0703 (NVM update): the 100G firmware writes the page; when it is accepted and is the last page of
// the NVM module (module type ID 0x42), the answer's byte 19 carries the reset level the update needs
// in bits 1:0 (nvm_reset_level=, EmuDravoRuvik::NvmResetLevel: 0 power-on, 1 PCIe, 2 EMP reset).
// 0x0702, 0x0703 and 0x0707 are answered in recovery mode as well: a firmware in recovery takes the
// new image that ends it.
// 0x0708 (save factory settings): no parameters; the current settings become the factory ones. The
// model keeps no factory copy: it answers success and counts the command (CommandCounts), outside
// recovery only.
#include <span>

#include "devices/dravo/dravoruvik.h"
#include "devices/halv/halvcommand.h"
#include "devices/halv/halvrecords.h"

namespace emu {

namespace {

constexpr uint16_t kRuvikNvmModuleTypeId = 0x42;
constexpr uint8_t kRuvikResetLevelBits = 0x03;

void UpdateNvm(EmuHalvCommand& c) {
    HalvHandlers().Find(kHalvOpNvmUpdate)->Run(c);
    auto* ruvik = dynamic_cast<EmuDravoRuvik*>(&c.Function);
    auto p = c.Descriptor.ParamsAs<EmuHalvNvmParams>();
    if (ruvik == nullptr || c.Descriptor.ReturnValue != kHalvRcOk || p.Module != kRuvikNvmModuleTypeId ||
        (p.Flags & kHalvNvmLast) == 0)
        return;
    p.Flags = static_cast<uint8_t>((p.Flags & ~kRuvikResetLevelBits) | (ruvik->NvmResetLevel & kRuvikResetLevelBits));
    c.Descriptor.SetParams(p);
}

void EraseNvm(EmuHalvCommand& c) { HalvHandlers().Find(kHalvOpNvmErase)->Run(c); }

void WriteActivate(EmuHalvCommand& c) { HalvHandlers().Find(kHalvOpNvmWriteActivate)->Run(c); }

void SaveFactorySettings(EmuHalvCommand&) {}

constexpr EmuHalvHandler kRuvikNvmHandlers[] = {
    {kHalvOpNvmErase, EraseNvm, true},
    {kHalvOpNvmUpdate, UpdateNvm, true},
    {kHalvOpNvmWriteActivate, WriteActivate, true},
    {0x0708, SaveFactorySettings, false},
};

}  // namespace

std::span<const EmuHalvHandler> DravoRuvikNvmHandlers() { return kRuvikNvmHandlers; }

}  // namespace emu
