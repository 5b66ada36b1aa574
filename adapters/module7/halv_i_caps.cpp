// The 100G module's refresh of the device and function capabilities under the tools queue.
#include "halv_common.h"
#include "halv_i.h"
#include "kop.h"

uint32_t _KopHalvRefreshCapabilities(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    const uint32_t status = _KopHalvAcquireToolsAq(handle);
    if (status != KOP_SUCCESS) return status;
    const int32_t shared = halv_get_caps(&state->Hw);
    _KopHalvReleaseToolsAq(handle);
    return shared == HALV_SUCCESS ? KOP_SUCCESS : KOP_ADMIN_QUEUE_COMMAND_FAILED;
}
