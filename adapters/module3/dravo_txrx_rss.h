// Adapter module 3: receive-side scaling for the multiple-receive-queue diagnostics (the redirection
// table, the hash key and the hashing switch), masking and throttling interrupts, and the largest
// packet the module's buffers take.
#pragma once

#include <cstdint>

#include "kop.h"

constexpr uint32_t KOP_DRAVO_RSS_TABLE_SIZE = 128;

uint32_t _KopDravoGetRssHwSpecs(KOP_ADAPTER_HANDLE handle, uint32_t* queue_count, uint32_t* table_size);
// Fills the redirection table with entry e holding e mod the RSS queue count.
uint32_t _KopDravoSetupRssRedirectionTable(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoSetupRss(KOP_ADAPTER_HANDLE handle, uint8_t enable);
uint8_t _KopDravoGetQueueFromRDTable(KOP_ADAPTER_HANDLE handle, uint32_t entry);
uint32_t _KopDravoStartInterruptThrottleTimer(KOP_ADAPTER_HANDLE handle, uint32_t vector, uint32_t interval);
uint32_t _KopDravoSetInterrupts(KOP_ADAPTER_HANDLE handle, uint8_t enable);
uint32_t _KopDravoCalculateMaxPacketSize(KOP_ADAPTER_HANDLE handle);
