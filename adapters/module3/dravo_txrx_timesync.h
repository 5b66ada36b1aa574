// Adapter module 3: the IEEE 1588 clock of a 10G physical function for the timesync diagnostics:
// the system time, the latched transmit and receive packet stamps and the receive sequence id, time
// adjustments and clock-rate corrections, and the check that a stamp test left valid stamps.
#pragma once

#include <cstdint>

#include "kop.h"

uint32_t _KopDravoTimesyncGetSystemTime(KOP_ADAPTER_HANDLE handle, uint64_t* time);
// 0xC86A2030 (and 0 handed out) when no stamp is latched.
uint32_t _KopDravoTimesyncGetTxPacketTimestamp(KOP_ADAPTER_HANDLE handle, uint64_t* timestamp);
uint32_t _KopDravoTimesyncGetRxPacketTimestamp(KOP_ADAPTER_HANDLE handle, uint64_t* timestamp);
// Releases a latched stamp by reading it; 0xC86A2030 when none is latched.
uint32_t _KopDravoTimesyncClearTxPacketTimestamp(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoTimesyncClearRxPacketTimestamp(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoTimesyncGetRxTimestampSequenceId(KOP_ADAPTER_HANDLE handle, uint16_t* sequence_id);
// Moves the system time by `adjustment` nanoseconds.
uint32_t _KopDravoTimesyncWriteTimeAdjustment(KOP_ADAPTER_HANDLE handle, int64_t adjustment);
// Corrects the clock's increment by `error` over `base`; 1 for a base of 0.
uint32_t _KopDravoTimesyncAdjustForClockRateError(KOP_ADAPTER_HANDLE handle, uint64_t base, int64_t error);
// 0 when both directions hold a latched, non-zero stamp; 0xC86A202F otherwise.
uint32_t _KopDravoCheckValidTimeStamp(KOP_ADAPTER_HANDLE handle);
