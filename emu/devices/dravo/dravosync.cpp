// The 10G model's software/firmware semaphores and the host interface: its register rows and their
// behaviour. None yet: the registers hold what was written (and what the core puts there at
// power-on).
#include "devices/dravo/dravoregs.h"

namespace emu {

EmuDravoRegRows DravoSyncRegisterRows() { return {}; }

}  // namespace emu
