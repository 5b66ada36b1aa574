// Adapter module 0: the IEEE 1588 clock of the gigabit controllers that have one (MAC ids 31, 52,
// 64 and 66 and above): the system time, packet time stamps, time adjustments, clock-rate
// corrections, the system timer's unit, target time 0 kept one period ahead and the stamp check of
// the diagnostics. The handle is not checked here (the dispatchers do).
#pragma once

#include <cstdint>

#include "kop.h"

uint32_t _KopTambTimesyncGetSystemTime(KOP_ADAPTER_HANDLE handle, uint64_t* time);
// 0xC86A2030 (and 0 stored) when no stamp is latched.
uint32_t _KopTambTimesyncGetTxPacketTimestamp(KOP_ADAPTER_HANDLE handle, uint64_t* timestamp);
uint32_t _KopTambTimesyncGetRxPacketTimestamp(KOP_ADAPTER_HANDLE handle, uint64_t* timestamp);
uint32_t _KopTambTimesyncClearTxPacketTimestamp(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambTimesyncClearRxPacketTimestamp(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambTimesyncGetRxSequenceId(KOP_ADAPTER_HANDLE handle, uint16_t* sequence_id);
// The signed adjustment as a signed-magnitude pair in 0xB60C/0xB610.
uint32_t _KopTambTimesyncWriteTimeAdjustment(KOP_ADAPTER_HANDLE handle, int64_t adjustment);
// MAC ids above 69: a step of about a second or more rewrites the system time; a smaller one goes to
// 0xB60C alone.
uint32_t _KopYelkTimesyncWriteTimeAdjustment(KOP_ADAPTER_HANDLE handle, int64_t adjustment);
// Scales the increment by error / interval (1 for an interval of 0).
uint32_t _KopTambTimesyncAdjustForClockRateError(KOP_ADAPTER_HANDLE handle, uint64_t interval, int64_t error);
uint32_t _KopHespaTimesyncAdjustForClockRateError(KOP_ADAPTER_HANDLE handle, uint64_t interval, int64_t error);
// Makes the system time count in the requested unit where the hardware can.
uint32_t _KopTambTimesyncSetupSystemTimer(KOP_ADAPTER_HANDLE handle, uint64_t value, uint32_t exponent);
uint32_t _KopHespaTimesyncSetupSystemTimer(KOP_ADAPTER_HANDLE handle, uint64_t value, uint32_t exponent);
// Keeps target time 0 one target period ahead (1 when the handle has no target period).
uint32_t _KopTambUpdateTargetTimeClock(KOP_ADAPTER_HANDLE handle);
// Both stamps of a frame sent to itself present and not 0; 0xC86A202F otherwise. MAC id 64 on
// internal SerDes tolerates up to 99 consecutive missing transmit stamps (counted per adapter).
uint32_t _KopTambCheckValidTimeStamp(KOP_ADAPTER_HANDLE handle);
