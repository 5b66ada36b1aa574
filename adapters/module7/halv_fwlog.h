// 100G shared code: the firmware's own log (support check, module levels and options, event
// registration on the admin receive queue, reading and clearing the buffered log).
#pragma once

#include <cstdint>

#include "halv_type.h"

// Declares the firmware-log commands, their limits and the calls that use them.
// halv_fwlog_probe_support comes first: until it succeeds, reading, changing and clearing through
// the checked calls return HALV_ERR_NOT_SUPPORTED. halv_fwlog_get, halv_aq_fwlog_set and
// halv_fwlog_keep_cfg do not test that flag.
constexpr uint16_t halv_aqc_opc_fw_logs_config = 0xFF30;
constexpr uint16_t halv_aqc_opc_fw_logs_register = 0xFF31;
constexpr uint16_t halv_aqc_opc_fw_logs_query = 0xFF32;
constexpr uint16_t halv_aqc_opc_fw_logs_read = 0xFF34;
constexpr uint16_t halv_aqc_opc_fw_logs_clear = 0xFF35;

constexpr uint8_t HALV_FWLOG_LEVEL_MAX = 4;
// Both bounds are allowed values: 1 and 128 pass, 0 and 129 are refused.
constexpr uint16_t HALV_FWLOG_RESOLUTION_MIN = 1;
constexpr uint16_t HALV_FWLOG_RESOLUTION_MAX = 128;

int32_t halv_fwlog_probe_support(halv_hw* hw);
bool halv_fwlog_supported(const halv_hw* hw);
int32_t halv_fwlog_get(halv_hw* hw, halv_fwlog_cfg* cfg);
int32_t halv_fwlog_get_cfg(halv_hw* hw, halv_fwlog_cfg* cfg);
int32_t halv_fwlog_set(halv_hw* hw, const halv_fwlog_cfg* cfg);
int32_t halv_fwlog_keep_cfg(halv_hw* hw, const halv_fwlog_cfg* cfg);
int32_t halv_fwlog_update_modules(halv_hw* hw, const halv_fwlog_module_entry* entries, uint16_t num_entries);
int32_t halv_aq_fwlog_set(halv_hw* hw, const halv_fwlog_module_entry* entries, uint16_t num_entries,
                          uint16_t options, uint16_t log_resolution);
int32_t halv_fwlog_register(halv_hw* hw);
int32_t halv_fwlog_unregister(halv_hw* hw);
int32_t halv_aq_fwlog_read(halv_hw* hw, bool flag, void* buf, uint16_t* length, bool* more);
int32_t halv_aq_fwlog_clear(halv_hw* hw, bool flag);
