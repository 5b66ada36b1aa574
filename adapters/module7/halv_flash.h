// 100G flash and NVM-update state: the reset level an activation requires and the flash
// programming mode.
#pragma once

#include <cstdint>

#include "halv_type.h"
#include "koptypes.h"

// Flash programming modes.
constexpr uint32_t HALV_FLASH_MODE_FIRMWARE = 0;
constexpr uint32_t HALV_FLASH_MODE_DEBUG = 1;
constexpr uint32_t HALV_FLASH_MODE_BLANK = 4;
constexpr uint32_t HALV_FLASH_MODE_GLOBAL_BLANK = 5;

// Learns from a completed NVM-update or write-activate descriptor which reset the update needs.
uint32_t _KopHalvCheckResetLevel(KOP_ADAPTER_HANDLE handle, const halv_aq_desc* desc);
// The flash programming mode (a mode value, not a status).
uint32_t _KopHalvGetFlashProgrammingMode(KOP_ADAPTER_HANDLE handle);
