// Adapter module 3: the sideband (VBUS) registers of the embedded Sarvo variants and the flash offset
// the base-driver mode reports.
#pragma once

#include <cstdint>

#include "dravo_i.h"

constexpr uint32_t KOP_DRAVO_FLASH_OFFSET = 0x20000;
constexpr uint32_t KOP_DRAVO_SB_MAX_ADDRESS = 0xFFFF;
constexpr uint32_t KOP_DRAVO_SB_MAX_TARGET = 7;

// Slot GetFlashOffset: 0 with 0x20000; 1 for a null output.
uint32_t _KopDravoGetFlashOffset(KOP_ADAPTER_HANDLE handle, uint32_t* offset);
// Slots ReadSBVbusRegister32 and WriteSBVbusRegister32: 1 for an address above 0xFFFF, a target above
// 7 or (read) a null output, without touching the bus; 0xC86A4012 when the transaction fails.
uint32_t _KopDravoReadSBVbusRegister32(KOP_ADAPTER_HANDLE handle, uint32_t address, uint32_t target,
                                       uint32_t* value);
uint32_t _KopDravoWriteSBVbusRegister32(KOP_ADAPTER_HANDLE handle, uint32_t address, uint32_t target,
                                        uint32_t value);
