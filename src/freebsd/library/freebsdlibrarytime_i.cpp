// Time stamps and their rates, delays, the interval timer on the alarm signal, mutexes,
// run-to-completion threads and the mapping of system error numbers to status words.
#include <pthread.h>

#include <cstring>

#include "freebsd/library/freebsdlibrary_i.h"
#include "kopdebug.h"
#include "koptime.h"

uint64_t Global_TimeStampsPerMicrosecond = 0;
uint64_t Global_TimeStampsPerMillisecond = 0;

namespace {

// Timer ids are slot numbers counted from 1, so that a cleared slot (id 0) never answers
// for a registration.
constexpr uint32_t kFirstTimerId = 1;

KOP_HOST_TIMEVAL ToHost(const KOP_TIMEVAL64& value) { return KOP_HOST_TIMEVAL{value.Seconds, value.Microseconds}; }

}  // namespace

// ---- time stamps ----

uint64_t KopGetTimeStamp() {
    uint64_t nanoseconds = 0;
    if (OsHost().MonotonicClock(&nanoseconds)) return nanoseconds;
    if (OsHost().RealtimeClock(&nanoseconds)) return nanoseconds;
    return 0;
}

int64_t _KopOsSpecGetWallClockSeconds() { return OsHost().WallClock(); }

uint64_t KopGetTimeStampsPerMicrosecond() {
    if (Global_TimeStampsPerMicrosecond == 0) {
        uint64_t start = KopGetTimeStamp();
        for (int i = 0; i < 100; ++i) OsHost().SleepMicroseconds(1000);
        uint64_t end = KopGetTimeStamp();
        Global_TimeStampsPerMicrosecond = (end - start) / 100000;
    }
    return Global_TimeStampsPerMicrosecond;
}

uint64_t KopGetTimeStampsPerMillisecond() {
    if (Global_TimeStampsPerMillisecond == 0) {
        uint64_t start = KopGetTimeStamp();
        OsHost().SleepMicroseconds(10000);
        uint64_t end = KopGetTimeStamp();
        Global_TimeStampsPerMillisecond = (end - start) / 10;
    }
    return Global_TimeStampsPerMillisecond;
}

// ---- delays ----

void KopDelayMilliseconds(uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) OsHost().SleepMicroseconds(1000);
}

void KopDelayMicroseconds(uint64_t microseconds) { OsHost().SleepMicroseconds(microseconds); }

// ---- interval timer ----

uint32_t KopRegisterTimerCallback(KOP_TIMER_CALLBACK callback, const uint32_t* period_ms, void* context,
                                  uint32_t* timer_id) {
    if (callback == nullptr || period_ms == nullptr || timer_id == nullptr) return KOP_INVALID_PARAMETER;

    // The process has one interval timer and the alarm handler serves the first slot only:
    // a registration while a timer runs is refused rather than replacing the running one.
    KOP_TIMER_SLOT& slot = Global_OsVariables.TimerSlots[0];
    if (slot.TimerId != 0) return KOP_TIMER_CALLBACK_FAILED;

    slot.Callback = callback;
    slot.Context = context;
    slot.Interval.Seconds = *period_ms / 1000;
    slot.Interval.Microseconds = static_cast<int64_t>(*period_ms % 1000) * 1000;
    slot.Value = slot.Interval;
    slot.TimerId = kFirstTimerId;

    // The handler goes in before the timer starts: an alarm without a handler ends the process.
    OsHost().SetSignalHandler(KOP_HOST_SIGALRM, _KopOsSpecBeginTimerCallbackLoop);
    if (OsHost().SetIntervalTimer(ToHost(slot.Interval), ToHost(slot.Value)) != 0) {
        OsHost().SetSignalHandler(KOP_HOST_SIGALRM, _KopOsSpecDoNothingTimerCallback);
        std::memset(&slot, 0, sizeof(slot));
        return KOP_INVALID_PARAMETER;
    }
    *timer_id = slot.TimerId;
    return KOP_SUCCESS;
}

uint32_t KopUnregisterTimerCallback(uint32_t timer_id) {
    KOP_TIMER_SLOT* slot = nullptr;
    for (auto& candidate : Global_OsVariables.TimerSlots) {
        if (candidate.TimerId != 0 && candidate.TimerId == timer_id) {
            slot = &candidate;
            break;
        }
    }
    if (slot == nullptr) return KOP_TIMER_CALLBACK_FAILED;

    int64_t microseconds = slot->Interval.Microseconds;
    slot->Interval = {};
    slot->Value = {};
    slot->TimerId = 0;

    KOP_HOST_TIMEVAL stopped{};
    int result = OsHost().SetIntervalTimer(stopped, stopped);

    // Let an expiry already under way finish before the handler changes.
    KopDelayMilliseconds(static_cast<uint32_t>(microseconds / 1000 + 11));
    OsHost().SetSignalHandler(KOP_HOST_SIGALRM, _KopOsSpecDoNothingTimerCallback);
    return result != 0 ? KOP_TIMER_CALLBACK_FAILED : KOP_SUCCESS;
}

// Runs in signal context: no locks, no printing.
void _KopOsSpecBeginTimerCallbackLoop(int /*signal_number*/) {
    const KOP_TIMER_SLOT& slot = Global_OsVariables.TimerSlots[0];
    if (slot.Callback != nullptr) slot.Callback(slot.Context);
}

void _KopOsSpecDoNothingTimerCallback(int /*signal_number*/) {}

// ---- locks ----

void KopInitializeSpinLock(KOP_LOCK* lock) {
    if (lock == nullptr) return;
    int error = pthread_mutex_init(lock, nullptr);
    if (error != 0) KopDebugPrint(KOP_DEBUG_KERNEL, "Error while initialize mutex: %s", std::strerror(error));
}

void KopUninitializeSpinLock(KOP_LOCK* lock) {
    if (lock == nullptr) return;
    int error = pthread_mutex_destroy(lock);
    if (error != 0) KopDebugPrint(KOP_DEBUG_KERNEL, "Error while destroying mutex: %s", std::strerror(error));
}

uint32_t KopAcquireSpinLock(KOP_LOCK* lock) {
    if (lock == nullptr) return KOP_INVALID_PARAMETER;
    return pthread_mutex_lock(lock) == 0 ? KOP_SUCCESS : KOP_SPINLOCK_FAILURE;
}

void KopReleaseSpinLock(KOP_LOCK* lock) {
    if (lock == nullptr) return;
    int error = pthread_mutex_unlock(lock);
    if (error != 0) KopDebugPrint(KOP_DEBUG_KERNEL, "Error while release mutex: %s", std::strerror(error));
}

// ---- threads: run to completion on the caller's stack ----

uint32_t KopCreateThread(KOP_THREAD_FUNCTION function, void* context, KOP_THREAD* thread) {
    if (function == nullptr || thread == nullptr) return KOP_INVALID_PARAMETER;
    thread->Function = function;
    thread->Context = reinterpret_cast<uint64_t>(context);
    thread->Running = 0;
    function(context);
    return KOP_SUCCESS;
}

uint32_t KopTerminateThread(KOP_THREAD* thread) {
    if (thread == nullptr) return KOP_INVALID_PARAMETER;
    thread->Running = 0;
    return KOP_SUCCESS;
}

bool KopIsThreadRunning(const KOP_THREAD* thread) { return thread != nullptr && thread->Running != 0; }

uint32_t _KopOsSpecThreadEntry(KOP_THREAD* thread) {
    if (thread == nullptr || thread->Function == nullptr) return KOP_INVALID_PARAMETER;
    thread->Running = 1;
    uint32_t result = thread->Function(reinterpret_cast<void*>(thread->Context));
    thread->Running = 0;
    return result;
}

// ---- system error numbers ----

uint32_t _KopOsSpecErrnoToStatus(uint32_t error, uint32_t default_status) {
    switch (error) {
        case KOP_HOST_EPERM:
        case KOP_HOST_EACCES:
            return KOP_FLASH_REGION_PROTECTED;
        case KOP_HOST_ESRCH:
            return KOP_NOT_IMPLEMENTED;
        case KOP_HOST_EBADF:
        case KOP_HOST_ENOTTY:
            return KOP_INVALID_DRIVER_HANDLE;
        case KOP_HOST_ENOMEM:
            return KOP_NOT_ENOUGH_SPACE;
        case KOP_HOST_EFAULT:
            return default_status;
        case KOP_HOST_EBUSY:
        case KOP_HOST_EAGAIN:
            return KOP_FLASH_BUSY;
        case KOP_HOST_EINVAL:
            return KOP_INVALID_PARAMETER;
        default:
            return KOP_IO_DRIVER_CALL_FAILED;
    }
}
