#include "devices/brak/brakphybus.h"

#include "devices/brak/brakmodel.h"

namespace emu {

bool BrakPhyBusRegisterRead(EmuBrakModel&, uint32_t, uint32_t&) { return false; }

bool BrakPhyBusRegisterWrite(EmuBrakModel&, uint32_t, uint32_t) { return false; }

}  // namespace emu
