// Adapter module 3: the IPsec engine of a 10G physical function: its receive IP-address, SPI and
// key tables and its transmit table, loaded from the security associations the handle keeps.
#pragma once

#include <cstdint>

#include "kop.h"
#include "kopgeneric.h"

// Receive table codes of the engine's index register.
constexpr uint32_t KOP_DRAVO_IPSEC_TABLE_IP = 2;
constexpr uint32_t KOP_DRAVO_IPSEC_TABLE_SPI = 4;
constexpr uint32_t KOP_DRAVO_IPSEC_TABLE_KEY = 6;
constexpr uint32_t KOP_DRAVO_IPSEC_IP_ENTRIES = 128;
constexpr uint32_t KOP_DRAVO_IPSEC_SA_ENTRIES = 1024;

uint32_t _KopDravoSetupIpSec(KOP_ADAPTER_HANDLE handle, uint8_t enable);
uint32_t _KopDravoClearIpSecTables(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoWriteTxSaEntry(KOP_ADAPTER_HANDLE handle, uint32_t index);
uint32_t _KopDravoAddRxSa(KOP_ADAPTER_HANDLE handle, uint32_t* ip_count, const KOP_IPSEC_SA* entry);
uint32_t _KopDravoRemoveRxSa(KOP_ADAPTER_HANDLE handle, uint32_t* ip_count, KOP_IPSEC_SA* entry);
uint32_t _KopDravoWriteRxSaKey(KOP_ADAPTER_HANDLE handle, const KOP_IPSEC_SA* entry, uint32_t index, bool clear);
uint32_t KopIpSecLoadRxSaTableEntry(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t table);
uint32_t KopIpSecStoreRxSaTableEntry(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t table);
uint32_t KopIpSecStoreTxSaTableEntry(KOP_ADAPTER_HANDLE handle, uint32_t index);
