// Adapter module 0: what a gigabit controller can do and a few of its features. Offload and security
// capabilities, filter counts, the EtherType receive filter, the packet context, RSS geometry,
// wake-up filters, the ULT fuses, Energy Efficient Ethernet, the thermal sensor and the firmware of
// the newest controllers.
#pragma once

#include <cstdint>

#include "kop.h"

// ---- capabilities, filters and RSS ----
uint32_t _KopTambInitializeOffloadCapabilities(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambGetFilterCount(KOP_ADAPTER_HANDLE handle, uint32_t kind);
uint32_t _KopTambEnableEth2FilterRx(KOP_ADAPTER_HANDLE handle, uint8_t queue, uint8_t filter, uint16_t ethertype,
                                    uint8_t enable);
uint32_t _KopTambUpdatePacketContextInfo(KOP_ADAPTER_HANDLE handle, KOP_TX_OFFLOAD_CONTEXT* context);
uint32_t _KopTambGetRssHwSpecs(KOP_ADAPTER_HANDLE handle, uint32_t* queue_count, uint32_t* table_size);
uint8_t _KopTambGetQueueFromRDTable(KOP_ADAPTER_HANDLE handle, uint32_t index);
bool _KopTambIsWiresecCapable(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambGetIpSecMaxSaCount(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambGetUsedSaCount(KOP_ADAPTER_HANDLE handle);

// ---- wake-up ----
uint32_t _KopTambSetWakeUpFilters(KOP_ADAPTER_HANDLE handle, uint32_t filters);
uint32_t _KopTambClearWakeUpStatus(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambGetWakeUpStatus(KOP_ADAPTER_HANDLE handle, uint32_t* status);

// ---- ULT fuses ----
uint32_t _KopTambGetUltData(KOP_ADAPTER_HANDLE handle, KOP_ULT_DATA* data);

// ---- Energy Efficient Ethernet ----
uint32_t _KopTambSetEeeSupport(KOP_ADAPTER_HANDLE handle, uint8_t enable);
uint32_t _KopTambGetEeeStatus(KOP_ADAPTER_HANDLE handle, uint8_t* enabled);
uint32_t _KopTambSetEeeParameter(KOP_ADAPTER_HANDLE handle, uint32_t parameter, uint32_t value);
uint32_t _KopTambGetEeeParameter(KOP_ADAPTER_HANDLE handle, uint32_t parameter, uint32_t* value);
uint32_t _KopTambSetEeeParametersDefaults(KOP_ADAPTER_HANDLE handle);

// ---- thermal sensor ----
uint32_t _KopPondoCheckOverheating(KOP_ADAPTER_HANDLE handle, uint8_t* overheated);
// Codes: 0 none, 1 link throttle, 2 power-down, 3 a threshold fired, 4 not copper (no sensor use).
uint32_t _KopPondoGetOverheatingMitigation(KOP_ADAPTER_HANDLE handle, uint32_t* code);
// The shared code's thermal sensor records, 12 bytes.
uint32_t _KopPondoReadThermalData(KOP_ADAPTER_HANDLE handle, uint8_t* data);

// ---- firmware ----
uint32_t _KopTebbLoadFirmware(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t size);
// Version texts into a 30-character buffer.
uint32_t _KopPondoGetFirmwareVersion(KOP_ADAPTER_HANDLE handle, char* text);
uint32_t _KopYelkGetFirmwareVersion(KOP_ADAPTER_HANDLE handle, char* text);
// `status` becomes 0 for valid firmware, 1 for corrupted.
uint32_t _KopYelkGetFirmwareStatus(KOP_ADAPTER_HANDLE handle, uint32_t* status);
