// Time, delays, the interval timer, locks and threads, and the errno mapping.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "kopstatus.h"

using KOP_LOCK = pthread_mutex_t;
using KOP_TIMER_CALLBACK = void (*)(void* context);
using KOP_THREAD_FUNCTION = uint32_t (*)(void* context);

struct KOP_TIMEVAL64 {
    int64_t Seconds;
    int64_t Microseconds;
};

struct KOP_TIMER_SLOT {
    KOP_TIMER_CALLBACK Callback;
    uint32_t TimerId;
    KOP_TIMEVAL64 Interval;
    KOP_TIMEVAL64 Value;
    void* Context;
};

struct KOP_THREAD {
    uint64_t Reserved;
    uint64_t Context;
    KOP_THREAD_FUNCTION Function;
    uint8_t Running;
};

// Measured time-stamp rates, cached for the process (0 = not yet measured).
extern uint64_t Global_TimeStampsPerMicrosecond;
extern uint64_t Global_TimeStampsPerMillisecond;

uint64_t KopGetTimeStamp();
// The system clock in whole seconds (time()).
int64_t _KopOsSpecGetWallClockSeconds();
uint64_t KopGetTimeStampsPerMicrosecond();
uint64_t KopGetTimeStampsPerMillisecond();
void KopDelayMilliseconds(uint32_t count);
void KopDelayMicroseconds(uint64_t microseconds);
uint32_t KopRegisterTimerCallback(KOP_TIMER_CALLBACK callback, const uint32_t* period_ms, void* context,
                                  uint32_t* timer_id);
uint32_t KopUnregisterTimerCallback(uint32_t timer_id);
void _KopOsSpecBeginTimerCallbackLoop(int signal_number);
void _KopOsSpecDoNothingTimerCallback(int signal_number);
void KopInitializeSpinLock(KOP_LOCK* lock);
void KopUninitializeSpinLock(KOP_LOCK* lock);
uint32_t KopAcquireSpinLock(KOP_LOCK* lock);
void KopReleaseSpinLock(KOP_LOCK* lock);
uint32_t KopCreateThread(KOP_THREAD_FUNCTION function, void* context, KOP_THREAD* thread);
uint32_t KopTerminateThread(KOP_THREAD* thread);
bool KopIsThreadRunning(const KOP_THREAD* thread);
uint32_t _KopOsSpecThreadEntry(KOP_THREAD* thread);
// Maps a host error number (KopHostErrno) to a status word.
uint32_t _KopOsSpecErrnoToStatus(uint32_t error, uint32_t default_status);
