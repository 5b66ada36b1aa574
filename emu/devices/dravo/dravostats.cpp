// The 10G model's statistics counters beyond the units' table (dravounits.h): each clears when read.
//   0x04120 receive packets dropped by the manageability filters
// Tovik's PHY counters (device 3, registers 59408-59409 and 59424-59425) are registers of the copper
// PHY (dravophy.h) and hold what a test stores there.
#include "devices/dravo/dravomodel.h"

namespace emu {

namespace {

constexpr EmuDravoRegRow kStatsRows[] = {
    {.Name = "manageability packets dropped", .Offset = 0x04120, .Flags = kEmuRegClearOnRead},
};

}  // namespace

EmuDravoRegRows DravoStatsRegisterRows() { return kStatsRows; }

}  // namespace emu
