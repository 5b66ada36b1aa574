// Adapter module 3: the sideband register slots reach the shared code's sideband routines of the
// embedded Sarvo variants; the flash offset is a constant.
#include "dravo_i_sideband.h"

#include "dravo_api.h"
#include "kop.h"

namespace {

// Both limits are inclusive and both values unsigned, so no lower bound is needed: address 0xFFFF
// with target 7 passes, address 0x10000 or target 8 does not.
bool SbArgumentsValid(uint32_t address, uint32_t target) {
    return address <= KOP_DRAVO_SB_MAX_ADDRESS && target <= KOP_DRAVO_SB_MAX_TARGET;
}

}  // namespace

uint32_t _KopDravoGetFlashOffset(KOP_ADAPTER_HANDLE handle, uint32_t* offset) {
    // The state is looked up only to validate the handle. This test comes first, so a bad handle
    // together with a null output gives KOP_ADAPTER_HANDLE_INVALID.
    if (_KopDravoGetValidFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (offset == nullptr) return KOP_INVALID_PARAMETER;
    *offset = KOP_DRAVO_FLASH_OFFSET;
    return KOP_SUCCESS;
}

uint32_t _KopDravoReadSBVbusRegister32(KOP_ADAPTER_HANDLE handle, uint32_t address, uint32_t target,
                                       uint32_t* value) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (!SbArgumentsValid(address, target) || value == nullptr) return KOP_INVALID_PARAMETER;
    // Every failure status of the shared routine becomes the one KOP_VBUS_ACCESS_FAILED; the
    // original status is not passed on.
    if (dravo_read_vbus_sb_reg(&state->hw, address, target, value) != DRAVO_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_PHY_READS, "Error reading from SB VBUS");
        return KOP_VBUS_ACCESS_FAILED;
    }
    return KOP_SUCCESS;
}

uint32_t _KopDravoWriteSBVbusRegister32(KOP_ADAPTER_HANDLE handle, uint32_t address, uint32_t target,
                                        uint32_t value) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // The write has no output pointer to test, so the range check alone decides whether the bus is
    // reached.
    if (!SbArgumentsValid(address, target)) return KOP_INVALID_PARAMETER;
    if (dravo_write_vbus_sb_reg(&state->hw, address, target, value) != DRAVO_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_PHY_READS, "Error writing to SB VBUS");
        return KOP_VBUS_ACCESS_FAILED;
    }
    return KOP_SUCCESS;
}
