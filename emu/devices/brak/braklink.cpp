#include "devices/brak/braklink.h"

#include "devices/brak/brakmodel.h"

namespace emu {

bool BrakLinkRegisterRead(EmuBrakModel&, uint32_t, uint32_t&) { return false; }

bool BrakLinkRegisterWrite(EmuBrakModel&, uint32_t, uint32_t) { return false; }

}  // namespace emu
