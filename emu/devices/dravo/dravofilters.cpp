// The 10G model's receive-address, multicast and VLAN tables: its register rows and their
// behaviour. None yet: the registers hold what was written (and what the core puts there at
// power-on).
#include "devices/dravo/dravoregs.h"

namespace emu {

EmuDravoRegRows DravoFilterRegisterRows() { return {}; }

}  // namespace emu
