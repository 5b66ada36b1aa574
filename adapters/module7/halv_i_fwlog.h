// The 100G module's firmware debug dump (one firmware cluster of internal tables read block by
// block) and firmware log (per-module levels, polling or log events on the admin receive queue).
#pragma once

#include <cstdint>

#include "kopslottypes.h"
#include "koptypes.h"

// Cluster types above this are out of range.
constexpr uint32_t KOP_HALV_DUMP_CLUSTER_TYPE_MAX = 16;

uint32_t _KopHalvIsFwDebugDumpClusterAvailable(KOP_ADAPTER_HANDLE handle, uint32_t cluster_type, uint8_t* available);
uint32_t _KopHalvGetDebugDumpClusterId(KOP_ADAPTER_HANDLE handle, uint32_t cluster_type, uint32_t* cluster_id);
uint32_t _KopHalvInitializeFwDebugDump(KOP_ADAPTER_HANDLE handle, uint32_t cluster_type);
uint32_t _KopHalvAcquireFwDebugDump(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint16_t* size, uint8_t* more,
                                    uint16_t* table_id, uint32_t* index);
uint32_t _KopHalvSetFwLogConfiguration(KOP_ADAPTER_HANDLE handle, KOP_FW_LOG_CONFIGURATION* config);
uint32_t _KopHalvGetFwLogConfiguration(KOP_ADAPTER_HANDLE handle, KOP_FW_LOG_CONFIGURATION* config);
uint32_t _KopHalvStartFwLogAcquisition(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvStopFwLogAcquisition(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvAcquireFwLogs(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint16_t* size);
uint32_t _KopHalvResetFwLog(KOP_ADAPTER_HANDLE handle);
