// Adapter module 3: the adapter's MAC address, its receive-address entries and its part number.
#include "dravo_api.h"
#include "dravo_common_devinfo.h"
#include "dravo_i.h"
#include "kop.h"

namespace {

}  // namespace

// The shared code's answer is passed on as it is.
uint32_t _KopDravoReadAdapterMacAddress(KOP_ADAPTER_HANDLE handle, uint8_t* address) {
    // The handle is checked before the address, so a call with both arguments bad reports the
    // invalid handle. A valid family state is required first because its hardware record is what
    // the shared code reads from.
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (address == nullptr) return KOP_INVALID_PARAMETER;
    return static_cast<uint32_t>(dravo_get_mac_addr(&state->hw, address));
}

// Valid indexes run from 0 to the count that _KopDravoGetNumberOfRarEntries reports, less one:
// with 16 entries, 15 is accepted and 16 is refused before any register is touched.
uint32_t _KopDravoSetMacAddress(KOP_ADAPTER_HANDLE handle, uint32_t index, uint8_t* address) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (address == nullptr || index >= dravo_get_num_rx_addrs(&state->hw)) return KOP_INVALID_PARAMETER;
    dravo_set_rar(&state->hw, index, address, 0, 1);
    return KOP_SUCCESS;
}

// An invalid handle gives 0, not an error code, so callers can use the result directly as a loop
// bound.
uint32_t _KopDravoGetNumberOfRarEntries(KOP_ADAPTER_HANDLE handle) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    return state == nullptr ? 0 : dravo_get_num_rx_addrs(&state->hw);
}

uint32_t _KopDravoReadPartNumber(KOP_ADAPTER_HANDLE handle, uint32_t* part_number) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (part_number == nullptr) return KOP_INVALID_PARAMETER;
    // Any shared-code failure becomes the one EEPROM read error; the original status is not kept.
    return dravo_read_pba_num(&state->hw, part_number) == DRAVO_SUCCESS ? KOP_SUCCESS
                                                                         : KOP_FAILED_READ_EEPROM_EEPROM_IMAGE;
}

// A buffer too small gets the length the part number's text needs (its zero byte included).
uint32_t _KopDravoReadPartNumberString(KOP_ADAPTER_HANDLE handle, char* text, uint32_t* length) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // Must come before the switch, which dereferences length to pass the buffer's capacity.
    if (length == nullptr) return KOP_INVALID_PARAMETER;
    switch (dravo_read_pba_string(&state->hw, reinterpret_cast<uint8_t*>(text), *length)) {
        case DRAVO_SUCCESS:
            return KOP_SUCCESS;
        case DRAVO_NOT_IMPLEMENTED:
            return KOP_NOT_IMPLEMENTED;
        // Only this case writes length, so a caller can allocate that many bytes and call again.
        // After success it still holds the capacity passed in.
        case DRAVO_ERR_NO_SPACE:
            *length = dravo_pba_string_length(&state->hw);
            return KOP_NOT_ENOUGH_SPACE;
        default:
            return KOP_FAILED_READ_EEPROM_EEPROM_IMAGE;
    }
}
