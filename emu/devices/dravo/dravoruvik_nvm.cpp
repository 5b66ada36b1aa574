// NVM commands the newest 10G generation's firmware answers beyond the 100G firmware's (whose 0x0701
// to 0x0707 and 0x0709 to 0x070B it shares).
//
// 0x0708 (save factory settings): no parameters; the current settings become the factory ones. The
// model keeps no factory copy: it answers success and counts the command (CommandCounts), outside
// recovery only.
#include <span>

#include "devices/dravo/dravoruvik.h"
#include "devices/halv/halvcommand.h"

namespace emu {

namespace {

void SaveFactorySettings(EmuHalvCommand&) {}

constexpr EmuHalvHandler kRuvikNvmHandlers[] = {
    {0x0708, SaveFactorySettings, false},
};

}  // namespace

std::span<const EmuHalvHandler> DravoRuvikNvmHandlers() { return kRuvikNvmHandlers; }

}  // namespace emu
