// Adapter module 3: the small offload and filter set-ups the diagnostics use on a 10G physical
// function: the offload capability word, DCB arbiters with their queue layout, EtherType and FCoE
// receive filters, line loopback, security-association counts, wake-up filters, double VLAN, the
// CTS/SIA header registers, the VXLAN UDP port and the transmit packet context.
#pragma once

#include <cstdint>

#include "kop.h"

uint32_t _KopDravoInitializeOffloadCapabilities(KOP_ADAPTER_HANDLE handle);
bool _KopDravoIsRscCapable(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoOlvanSetHwDcbArbiterConfiguration(KOP_ADAPTER_HANDLE handle, uint8_t enable,
                                                    uint32_t* traffic_classes);
uint32_t _KopDravoNeritSetHwDcbArbiterConfiguration(KOP_ADAPTER_HANDLE handle, uint8_t enable,
                                                    uint32_t* traffic_classes);
uint32_t _KopDravoGetAdapterMsiXInterruptMask(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoEnableEth2FilterRx(KOP_ADAPTER_HANDLE handle, uint8_t queue, uint8_t filter, uint16_t ethertype,
                                     uint8_t enable);
// Filters of a kind: 0 EtherType, KOP_FILTER_COUNT_TUPLE, KOP_FILTER_COUNT_STEERPLAN.
uint32_t _KopDravoGetFilterCount(KOP_ADAPTER_HANDLE handle, uint32_t kind);
uint32_t _KopDravoSetLineLoopback(KOP_ADAPTER_HANDLE handle, uint8_t enable);
uint32_t _KopDravoUpdatePacketContextInfo(KOP_ADAPTER_HANDLE handle, KOP_TX_OFFLOAD_CONTEXT* context);
// The position, from 1, of the first free entry of the handle's SA table (the capacity when none is free).
uint32_t _KopDravoGetUsedSaCount(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoGetIpSecMaxSaCount(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoEnableRxFcoeFiltering(KOP_ADAPTER_HANDLE handle, uint8_t enable);
uint32_t _KopDravoSetLegacyRxFcoeFiltering(KOP_ADAPTER_HANDLE handle, uint8_t legacy);
uint32_t _KopDravoSetWakeUpFilters(KOP_ADAPTER_HANDLE handle, uint32_t filters);
uint32_t _KopDravoClearWakeUpStatus(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoGetWakeUpStatus(KOP_ADAPTER_HANDLE handle, uint32_t* status);
uint32_t _KopDravoGetCtsSiaHeaderInfo(KOP_ADAPTER_HANDLE handle, uint32_t kind, uint32_t* word0, uint32_t* word1,
                                      uint32_t* size0, uint32_t* size1, uint32_t* size2);
uint32_t _KopDravoUpdateSiaHeaderInfo(KOP_ADAPTER_HANDLE handle, uint32_t word0, uint32_t word1);
uint32_t _KopDravoEnableDoubleVlanTag(KOP_ADAPTER_HANDLE handle, uint8_t enable);
uint32_t _KopSarvoConfigureVxlanUdpPort(KOP_ADAPTER_HANDLE handle, uint16_t port);
