// The 100G hardware record's firmware and API versions for callers outside the 100G module: the
// record opens the family state that the module hangs off the handles it opened.
#include "../adapters/module7/halv_i.h"
#include "kopdevice.h"
#include "kopstatus.h"

uint32_t _KopHalvReadHardwareVersions(KOP_ADAPTER_HANDLE handle, uint16_t* versions) {
    if (handle == nullptr || versions == nullptr) return KOP_INVALID_PARAMETER;
    const KopHalvFamilyState* state = _KopHalvGetOpenedFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    const halv_hw& hw = state->Hw;
    versions[0] = hw.fw_maj_ver;
    versions[1] = hw.fw_min_ver;
    versions[2] = hw.fw_patch;
    versions[3] = hw.api_maj_ver;
    versions[4] = hw.api_min_ver;
    versions[5] = hw.api_patch;
    return KOP_SUCCESS;
}
