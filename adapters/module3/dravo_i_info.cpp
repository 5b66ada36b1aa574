// Adapter module 3: the adapter's MAC address and its receive-address entries.
#include "dravo_api.h"
#include "dravo_i.h"
#include "kop.h"

namespace {

KopDravoFamilyState* InfoState(KOP_ADAPTER_HANDLE handle) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return nullptr;
    return _KopDravoGetFamilyState(handle);
}

}  // namespace

// The shared code's answer is passed on as it is.
uint32_t _KopDravoReadAdapterMacAddress(KOP_ADAPTER_HANDLE handle, uint8_t* address) {
    KopDravoFamilyState* state = InfoState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (address == nullptr) return KOP_INVALID_PARAMETER;
    return static_cast<uint32_t>(dravo_get_mac_addr(&state->hw, address));
}

uint32_t _KopDravoSetMacAddress(KOP_ADAPTER_HANDLE handle, uint32_t index, uint8_t* address) {
    KopDravoFamilyState* state = InfoState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (address == nullptr || index >= dravo_get_num_rx_addrs(&state->hw)) return KOP_INVALID_PARAMETER;
    dravo_set_rar(&state->hw, index, address, 0, 1);
    return KOP_SUCCESS;
}

uint32_t _KopDravoGetNumberOfRarEntries(KOP_ADAPTER_HANDLE handle) {
    KopDravoFamilyState* state = InfoState(handle);
    return state == nullptr ? 0 : dravo_get_num_rx_addrs(&state->hw);
}
