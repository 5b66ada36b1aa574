// Adapter module 3: the newest generation's (Ruvik) firmware services as the function table offers
// them: the firmware debug dump (one cluster of internal tables read block by block), the firmware
// log (levels per category, polling for log data, clearing), the clock generation unit (CGU) and the
// PHY's recovered-clock output, and the firmware's alternate RAM. Every firmware command goes out
// under the tools-path claim.
#pragma once

#include <cstdint>

#include "dravo_i.h"
#include "kop.h"

// The access layer's category of each firmware log module: the same number, except module 22,
// which has none (255).
constexpr uint32_t KOP_DRAVO_FWLOG_MODULES = 32;
constexpr uint32_t KOP_DRAVO_FWLOG_NO_CATEGORY = 255;
extern const uint32_t Global_DravoFwLogCategoryMapping[KOP_DRAVO_FWLOG_MODULES];

// Cluster type of the only debug-dump cluster this generation has, and its cluster ID.
constexpr uint32_t KOP_DRAVO_DUMP_CLUSTER_TYPE = 13;
constexpr uint8_t KOP_DRAVO_DUMP_CLUSTER_ID = 5;
constexpr uint32_t KOP_DRAVO_DUMP_CLUSTER_TYPE_MAX = 16;

// Alternate RAM: dwords the firmware keeps.
constexpr uint32_t KOP_DRAVO_ALT_RAM_DWORDS = 2048;

// ---- debug dump ----

uint32_t _KopRuvikIsFwDebugDumpClusterAvailable(KOP_ADAPTER_HANDLE handle, uint32_t cluster_type, uint8_t* available);
uint32_t _KopRuvikInitializeFwDebugDump(KOP_ADAPTER_HANDLE handle, uint32_t cluster_type);
// One block into `buffer` (*size bytes in, the bytes filled out); *more: another block follows.
// table_id and index (when given) name the next block.
uint32_t _KopRuvikAcquireFwDebugDump(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint16_t* size, uint8_t* more,
                                     uint16_t* table_id, uint32_t* index);
uint32_t _KopRuvikGetDebugDumpClusterId(KOP_ADAPTER_HANDLE handle, uint32_t cluster_type, uint32_t* cluster_id);

// ---- firmware log ----

// The firmware's configuration as the caller's record: a level per category (255 for a category no
// module reported), the count of modules reported, the second destination and the resolution.
void _KopDravoReportFwLogConfiguration(const dravo_fwlog_cfg* cfg, KOP_FW_LOG_CONFIGURATION* config);
uint32_t _KopDravoSetFwLogConfiguration(KOP_ADAPTER_HANDLE handle, KOP_FW_LOG_CONFIGURATION* config);
uint32_t _KopDravoGetFwLogConfiguration(KOP_ADAPTER_HANDLE handle, KOP_FW_LOG_CONFIGURATION* config);
uint32_t _KopDravoStartFwLogAcquisition(KOP_ADAPTER_HANDLE handle);
// Log data into `buffer`: *size bytes in, the bytes the firmware returned out (never more).
uint32_t _KopDravoAcquireFwLogs(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint16_t* size);
uint32_t _KopDravoStopFwLogAcquisition(KOP_ADAPTER_HANDLE handle);
// Always 0: a log that cannot be cleared stays as it is.
uint32_t _KopDravoResetFwLog(KOP_ADAPTER_HANDLE handle);

// ---- clock generation unit and recovered clock ----

uint32_t _KopRuvikGetPhyRecoveredClockOutput(KOP_ADAPTER_HANDLE handle, uint32_t output, uint8_t* enabled);
// Pin 0 is SCL, any other SDA.
uint32_t _KopRuvikSetPhyRecoveredClockOutput(KOP_ADAPTER_HANDLE handle, uint32_t pin, uint8_t enable);
uint32_t _KopRuvikGetCguAbilities(KOP_ADAPTER_HANDLE handle, KOP_CGU_ABILITIES* abilities);
uint32_t _KopRuvikGetCguInfo(KOP_ADAPTER_HANDLE handle, KOP_CGU_INFO* info);
uint32_t _KopRuvikGetCguInputConfig(KOP_ADAPTER_HANDLE handle, uint8_t input, KOP_CGU_INPUT_CONFIG* config);
// Two commands: the frequency first, then the phase delay.
uint32_t _KopRuvikSetCguInputConfig(KOP_ADAPTER_HANDLE handle, uint8_t input, KOP_CGU_INPUT_CONFIG* config);

// ---- alternate RAM ----

uint32_t _KopRuvikGetAltRamSize(KOP_ADAPTER_HANDLE handle, uint32_t* size);
// An address beyond the size is logged and answers 0 without a command (the output untouched).
uint32_t _KopRuvikReadAltRam32(KOP_ADAPTER_HANDLE handle, uint32_t address, uint32_t* value);
uint32_t _KopRuvikWriteAltRam32(KOP_ADAPTER_HANDLE handle, uint32_t address, uint32_t value);
