// The gigabit module's packet-buffer (FIFO) and descriptor-cache access: one variant per controller
// generation. Generic controllers map the buffer as registers at 0x10000 (MAC id 63 in 4 KB pages);
// MAC id 64 (Fulvin), 66 to 69 (Hespa) and 70 to 72 (Yelk) reach it a 16-byte line at a time
// through the line window at 0x3100. Indexes are dwords, sizes bytes, ranges [start, end) in dwords.
#pragma once

#include <cstdint>

#include "kop.h"

// Generic controllers (every MAC id not named below).
uint32_t _KopTambGetFifoSize(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambGetFifoRange(KOP_ADAPTER_HANDLE handle, uint32_t region, uint32_t* start, uint32_t* end);
uint32_t _KopTambReadFifo32(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t* value);
uint32_t _KopTambWriteFifo32(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t value);

// MAC id 64: receive, transmit and a third region.
uint32_t _KopFulvinGetFifoSize(KOP_ADAPTER_HANDLE handle);
uint32_t _KopFulvinGetFifoRange(KOP_ADAPTER_HANDLE handle, uint32_t region, uint32_t* start, uint32_t* end);
uint32_t _KopFulvinReadFifo32(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t* value);
uint32_t _KopFulvinWriteFifo32(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t value);

// MAC ids 66 to 69: per-port receive and transmit parts sized by code; region 4 is shared with the
// manageability controller.
uint32_t _KopHespaGetFifoSize(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHespaGetFifoRange(KOP_ADAPTER_HANDLE handle, uint32_t region, uint32_t* start, uint32_t* end);
uint32_t _KopHespaReadFifo32(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t* value);
uint32_t _KopHespaReadSelectedFifo32(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t region, uint32_t* value);
uint32_t _KopHespaWriteFifo32(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t value);

// MAC ids 70 to 72: regions 0 (receive), 4 (manageability to host), 1 (transmit), 3 (host to
// manageability), in that order in the buffer.
uint32_t _KopYelkGetFifoSize(KOP_ADAPTER_HANDLE handle);
uint32_t _KopYelkGetFifoRange(KOP_ADAPTER_HANDLE handle, uint32_t region, uint32_t* start, uint32_t* end);
uint32_t _KopYelkReadFifo32(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t* value);
uint32_t _KopYelkReadSelectedFifo32(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t region, uint32_t* value);
uint32_t _KopYelkWriteFifo32(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t value);
// Reads (write 0) or writes one dword of the buffer through the line window; 1 when the dword lies in
// none of the four regions (or for a bad handle or null value), else 0.
uint32_t _KopYelkAccessFifo32(KOP_ADAPTER_HANDLE handle, uint32_t write, uint32_t index, uint32_t* value);

// The descriptor caches of MAC ids 63 and above: the receive cache, then the transmit cache.
uint32_t _KopTambGetDescriptorCacheSize(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambGetDescriptorCacheRange(KOP_ADAPTER_HANDLE handle, uint32_t region, uint32_t* start,
                                         uint32_t* end);
uint32_t _KopTambReadDescriptorCache32(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t* value);
