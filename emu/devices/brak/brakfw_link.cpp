// The emulated 40G firmware's link commands: link management (0x0622).
#include <span>

#include "devices/brak/brakcommand.h"
#include "devices/brak/brakmodel.h"

namespace emu {

namespace {

void SetPhyDebug(EmuBrakCommand& c) { c.Function.PhyDebug = c.Descriptor.Byte(16); }

constexpr EmuBrakHandler kLinkHandlers[] = {
    {0x0622, SetPhyDebug, false},
};

}  // namespace

std::span<const EmuBrakHandler> BrakLinkHandlers() { return kLinkHandlers; }

}  // namespace emu
