// Adapter module 3: diagnostic access to the packet buffer memory (FIFO), the descriptor cache, the
// ULT fuse data and the thermal sensor data.
#pragma once

#include <cstdint>

#include "kop.h"

uint32_t _KopDravoGetFifoSize(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoGetFifoRange(KOP_ADAPTER_HANDLE handle, uint32_t type, uint32_t* first_dword, uint32_t* end_dword);
uint32_t _KopDravoOlvanReadFifo32(KOP_ADAPTER_HANDLE handle, uint32_t dword_address, uint32_t* value);
uint32_t _KopDravoNeritReadFifo32(KOP_ADAPTER_HANDLE handle, uint32_t dword_address, uint32_t* value);
uint32_t _KopDravoOlvanWriteFifo32(KOP_ADAPTER_HANDLE handle, uint32_t dword_address, uint32_t value);
uint32_t _KopDravoNeritWriteFifo32(KOP_ADAPTER_HANDLE handle, uint32_t dword_address, uint32_t value);

uint32_t _KopDravoGetDescriptorCacheSize(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoGetDescriptorCacheRange(KOP_ADAPTER_HANDLE handle, uint32_t type, uint32_t* first_dword,
                                          uint32_t* end_dword);
uint32_t _KopOlvanReadDescriptorCache32(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t* value);
uint32_t _KopNeritReadDescriptorCache32(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t* value);

uint32_t _KopDravoGetUltData(KOP_ADAPTER_HANDLE handle, KOP_ULT_DATA* data);
uint32_t _KopDravoNeritGetUltData(KOP_ADAPTER_HANDLE handle, KOP_ULT_DATA* data);

uint32_t _KopDravoReadThermalData(KOP_ADAPTER_HANDLE handle, uint8_t* data);

// One dword of an internal memory (types 1-11) through the internal-memory window; 0 for a type
// without a memory or an index past its end. Not bound to a slot.
uint32_t _KopDravoReadInternalMemory(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t type);
// The entries of an internal memory type; 0 for other types.
uint32_t _KopDravoGetInternalMemorySize(uint32_t type);
