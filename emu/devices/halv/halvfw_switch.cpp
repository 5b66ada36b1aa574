#include <span>

#include "devices/halv/halvcommand.h"

namespace emu {

std::span<const EmuHalvHandler> HalvSwitchHandlers() { return {}; }

}  // namespace emu
