#include <span>

#include "devices/halv/halvcommand.h"

namespace emu {

std::span<const EmuHalvHandler> HalvPackageHandlers() { return {}; }

}  // namespace emu
