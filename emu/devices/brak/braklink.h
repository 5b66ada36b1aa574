// The emulated 40G port: its link, MAC registers and place on the emulated wire.
#pragma once

#include <cstdint>

namespace emu {

struct EmuBrakLinkState {};

}  // namespace emu
