// The 100G adapter's RDA window and bit-bang register (the kit's, emubitbang.h) in front of a copy
// of the adapter's flash image: one per adapter, made on first use.
#pragma once

#include "devices/emubitbang.h"

namespace emu {

class EmuHalvModel;

// The adapter's bit-bang state (made on first use) and its chip.
EmuBitBang& HalvBitBang(EmuHalvModel& function);
EmuSpiFlash& HalvBitBangChip(EmuHalvModel& function);
// Sets or clears the stuck-busy window of a function.
void HalvBitBangSetWindowStuck(EmuHalvModel& function, bool stuck);
// The window's rows (HalvBitBangRegisterRows, halvregs.h): its registers are the kit's.

}  // namespace emu
