// 100G flash and NVM-update state.
#include "halv_flash.h"

#include "kopstatus.h"

// The NVM-update state is not built yet: no reset level can be learnt.
uint32_t _KopHalvCheckResetLevel(KOP_ADAPTER_HANDLE /*handle*/, const halv_aq_desc* /*desc*/) {
    return KOP_NOT_IMPLEMENTED;
}

// The flash discovery state is not built yet: the mode is not known.
uint32_t _KopHalvGetFlashProgrammingMode(KOP_ADAPTER_HANDLE /*handle*/) { return KOP_NOT_IMPLEMENTED; }
