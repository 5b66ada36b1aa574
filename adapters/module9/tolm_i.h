// Adapter module 9 (Tolm): the open, the 4 KB register window, register access, the protected
// flash description and the function-table filler. The family state is the shared code's
// `tolm_hw` (tolm_ids.h).
#pragma once

#include <cstdint>
#include <span>

#include "kop.h"
#include "kopfillrows.h"
#include "tolm_ids.h"

constexpr uint32_t KOP_TOLM_REGISTER_WINDOW_SIZE = 4096;
constexpr uint32_t KOP_TOLM_REGISTER_BAR = 2;  // among the device's memory BARs
constexpr uint16_t KOP_TOLM_FLASH_ID = 0xFEFE;
constexpr uint32_t KOP_TOLM_FLASH_SIZE = 0x100000;
constexpr uint32_t KOP_TOLM_FLASH_BLOCK_SIZE = 0x10000;
constexpr uint32_t KOP_TOLM_FLASH_STRATEGY = 2;
constexpr uint32_t KOP_TOLM_FAMILY = 9;

inline tolm_hw* _KopTolmGetFamilyState(KOP_ADAPTER_HANDLE handle) {
    return handle == nullptr ? nullptr : static_cast<tolm_hw*>(handle->FamilyState);
}

uint32_t _KopTolmInitializeAdapter(KOP_DEVICE_LOCATION location, KOP_DEVICE* device, KOP_ADAPTER_HANDLE* handle_out,
                                   uint32_t init_flags);
uint32_t _KopTolmReleaseAdapter(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTolmResetAdapter(KOP_ADAPTER_HANDLE handle);
void* _KopTolmGetRegisterSetAddress(KOP_ADAPTER_HANDLE handle, uint64_t* physical_address);
uint32_t _KopTolmGetAdapterFamily(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTolmReadMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value);
uint32_t _KopTolmWriteMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value);
uint32_t _KopTolmInitAdapterFunctions(KOP_ADAPTER_HANDLE handle, uint32_t init_flags);
std::span<const KopFillGroup> _KopTolmFillGroups();
