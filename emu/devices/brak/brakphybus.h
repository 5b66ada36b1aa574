// The emulated 40G function's PHY-side buses: MDIO, I2C, sideband and loopback registers, with
// the PHYs and modules behind them.
#pragma once

#include <cstdint>

namespace emu {

struct EmuBrakPhyBusState {};

}  // namespace emu
