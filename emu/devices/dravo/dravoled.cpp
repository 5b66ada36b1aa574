// The 10G model's LED control register (0x00200): one byte per LED, bits 3:0 the mode (0x4 link and
// activity, 0xE on, 0xF off), bit 7 blink. It holds what is written (0 at power-on).
#include "devices/dravo/dravoregs.h"

namespace emu {

namespace {

constexpr EmuDravoRegRow kDravoLedRows[] = {
    {.Name = "LED control", .Offset = 0x00200},
};

}  // namespace

EmuDravoRegRows DravoLedRegisterRows() { return kDravoLedRows; }

}  // namespace emu
