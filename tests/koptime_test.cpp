// Time stamps, delays, the interval timer, locks, threads and the errno mapping on the
// emulated host's virtual clock.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "freebsd/library/freebsdlibrary_i.h"
#include "kop.h"
#include "support/testhost.h"

namespace koptime_test {

namespace {

// A fresh TestHost is built for each test, before SetUp runs, and is destroyed after TearDown. The
// driver library's own state lives in globals that outlive the host, so both hooks zero it; a
// timer slot left occupied by one test would otherwise make the next registration fail.
class Time : public ::testing::Test {
protected:
    void SetUp() override {
        std::memset(&Global_OsVariables, 0, sizeof(Global_OsVariables));
        KopSetDebugPrintMask(0);
    }
    void TearDown() override {
        std::memset(&Global_OsVariables, 0, sizeof(Global_OsVariables));
        // The measured rates are cached in globals of their own, which zeroing Global_OsVariables
        // does not cover. A rate left behind would let a later test skip the measurement.
        Global_TimeStampsPerMicrosecond = 0;
        Global_TimeStampsPerMillisecond = 0;
    }
    // Truncates to whole milliseconds. Differences stay exact when the clock moves by whole
    // milliseconds, because the part cut off is the same at both ends.
    uint64_t NowMs() { return host->NowNanoseconds() / 1'000'000; }

    TestHost host;
};

struct Counter {
    int Calls = 0;
};

void Count(void* context) { ++static_cast<Counter*>(context)->Calls; }

TEST_F(Time, Rates_OnVirtualTime_AreExactAndMeasuredOnce) {
    Global_TimeStampsPerMicrosecond = 0;
    Global_TimeStampsPerMillisecond = 0;
    // Stamps count nanoseconds and the virtual clock moves exactly as far as a sleep asks, so one
    // microsecond gives 1,000 stamps and one millisecond 1,000,000, with no tolerance needed.
    EXPECT_EQ(KopGetTimeStampsPerMicrosecond(), 1000u);
    EXPECT_EQ(host->TotalSleptMicroseconds, 100'000u);  // 100 sleeps of 1,000 us
    EXPECT_EQ(KopGetTimeStampsPerMillisecond(), 1'000'000u);
    EXPECT_EQ(host->TotalSleptMicroseconds, 110'000u);  // one sleep of 10,000 us
    KopGetTimeStampsPerMicrosecond();
    KopGetTimeStampsPerMillisecond();
    EXPECT_EQ(host->TotalSleptMicroseconds, 110'000u);  // cached
}

TEST_F(Time, TimeStamp_FallsBackToRealtimeThenZero) {
    // Two separate clock reads can be compared for equality because virtual time stands still
    // between them.
    EXPECT_EQ(KopGetTimeStamp(), host->NowNanoseconds());
    host->MonotonicClockFails = true;
    uint64_t realtime = 0;
    ASSERT_TRUE(host->RealtimeClock(&realtime));
    EXPECT_EQ(KopGetTimeStamp(), realtime);
    // The monotonic clock is still failing here, so both sources are now down and the stamp is 0.
    host->RealtimeClockFails = true;
    EXPECT_EQ(KopGetTimeStamp(), 0u);
    Global_TimeStampsPerMillisecond = 0;
    // With both clocks down the stamps before and after the sleep are both 0, so the rate is 0
    // too. Zero is also the mark for "not measured", so storing it does not pin a bad rate.
    EXPECT_EQ(KopGetTimeStampsPerMillisecond(), 0u);
    EXPECT_EQ(Global_TimeStampsPerMillisecond, 0u);  // measured again next time
}

TEST_F(Time, DelayMilliseconds_LongWaitIsVirtual) {
    uint64_t start = NowMs();
    // Taken from the machine's real clock, unlike NowMs, to show that the virtual minute is not
    // really waited out.
    auto real_start = std::chrono::steady_clock::now();
    KopDelayMilliseconds(60000);
    EXPECT_EQ(NowMs() - start, 60000u);
    EXPECT_LT(std::chrono::steady_clock::now() - real_start, std::chrono::seconds(30));  // half the virtual minute
}

TEST_F(Time, Delays_ZeroDoesNotSleepAndMicrosecondsSleepOnce) {
    KopDelayMilliseconds(0);
    // The slept total only adds up, so this check has to come before the microsecond delay.
    EXPECT_EQ(host->TotalSleptMicroseconds, 0u);
    uint64_t start = host->NowNanoseconds();
    KopDelayMicroseconds(1500);
    EXPECT_EQ(host->NowNanoseconds() - start, 1'500'000u);
}

TEST_F(Time, Timer_PeriodProgramsIntervalAndValueAndAlarmsReachCallback) {
    Counter counter;
    uint32_t period = 1500;
    uint32_t id = 0;
    ASSERT_EQ(KopRegisterTimerCallback(Count, &period, &counter, &id), KOP_SUCCESS);
    EXPECT_NE(id, 0u);
    // The period is in milliseconds and is split for the interval timer: 1500 becomes 1 second and
    // 500,000 microseconds. The value sets the first expiry and the interval the repeats, so both
    // must be programmed.
    EXPECT_EQ(host->TimerInterval.Seconds, 1);
    EXPECT_EQ(host->TimerInterval.Microseconds, 500000);
    EXPECT_EQ(host->TimerValue.Seconds, 1);
    EXPECT_EQ(host->TimerValue.Microseconds, 500000);
    EXPECT_EQ(host->AlarmHandler(), _KopOsSpecBeginTimerCallbackLoop);

    // Alarms fall due at 1500, 3000 and 4500 ms. The delays end at 1499, 1500 and 4500 ms, which
    // gives 0, 1 and 3 calls.
    KopDelayMilliseconds(1499);
    EXPECT_EQ(counter.Calls, 0);
    KopDelayMilliseconds(1);
    EXPECT_EQ(counter.Calls, 1);
    KopDelayMilliseconds(3000);
    EXPECT_EQ(counter.Calls, 3);

    // The handler changes only after the wait: capture it 1 ms before the wait ends.
    KOP_HOST_SIGNAL_HANDLER during_wait = nullptr;
    host->ScheduleAt(host->NowNanoseconds() + 510'000'000ULL, [&] { during_wait = host->AlarmHandler(); });
    uint64_t start = NowMs();
    // Unregistering waits 511 virtual milliseconds. That runs from 4500 to 5011 ms, short of the
    // next alarm at 6000 ms, so the count stays at 3. The scheduled lambda runs inside this call,
    // while during_wait is still in scope.
    EXPECT_EQ(KopUnregisterTimerCallback(id), KOP_SUCCESS);
    EXPECT_EQ(NowMs() - start, 511u);
    EXPECT_EQ(during_wait, _KopOsSpecBeginTimerCallbackLoop);
    EXPECT_EQ(host->AlarmHandler(), _KopOsSpecDoNothingTimerCallback);
    EXPECT_EQ(host->TimerValue.Seconds, 0);
    EXPECT_EQ(host->TimerValue.Microseconds, 0);

    KopDelayMilliseconds(5000);
    EXPECT_EQ(counter.Calls, 3);
    // A do-nothing handler stays installed after the stop because the default action of SIGALRM
    // ends the process, so a late alarm must still find a handler.
    EXPECT_EQ(host->AlarmsWithoutHandler, 0);
    EXPECT_EQ(KopUnregisterTimerCallback(id), KOP_TIMER_CALLBACK_FAILED);
}

TEST_F(Time, Timer_SecondRegistrationWhileRunningIsRefused) {
    Counter first, second;
    uint32_t period = 100;
    uint32_t id = 0, other = 0;
    ASSERT_EQ(KopRegisterTimerCallback(Count, &period, &first, &id), KOP_SUCCESS);
    uint32_t other_period = 20;
    // One timer can run at a time. The refusal must leave the output ID at 0 and the first timer's
    // period alone: 300 ms at 100 ms gives 3 calls, where a period of 20 ms would give 15.
    EXPECT_EQ(KopRegisterTimerCallback(Count, &other_period, &second, &other), KOP_TIMER_CALLBACK_FAILED);
    EXPECT_EQ(other, 0u);
    KopDelayMilliseconds(300);
    EXPECT_EQ(first.Calls, 3);
    EXPECT_EQ(second.Calls, 0);
    ASSERT_EQ(KopUnregisterTimerCallback(id), KOP_SUCCESS);
    // Free again after unregistering.
    EXPECT_EQ(KopRegisterTimerCallback(Count, &other_period, &second, &other), KOP_SUCCESS);
    EXPECT_EQ(KopUnregisterTimerCallback(other), KOP_SUCCESS);
}

TEST_F(Time, Timer_UnknownIdIsRefusedAndLeavesRunningTimer) {
    Counter counter;
    uint32_t period = 100;
    uint32_t id = 0;
    // An idle slot holds timer ID 0, so a plain comparison would match it; 0 must be refused even
    // when nothing is registered.
    EXPECT_EQ(KopUnregisterTimerCallback(0), KOP_TIMER_CALLBACK_FAILED);
    ASSERT_EQ(KopRegisterTimerCallback(Count, &period, &counter, &id), KOP_SUCCESS);
    // The values must differ from the ID handed out above, since the last unregister still has to
    // find its timer running.
    for (uint32_t unknown : {0u, 2u, 7u}) {
        EXPECT_EQ(KopUnregisterTimerCallback(unknown), KOP_TIMER_CALLBACK_FAILED) << unknown;
    }
    EXPECT_EQ(host->AlarmHandler(), _KopOsSpecBeginTimerCallbackLoop);
    KopDelayMilliseconds(100);
    EXPECT_EQ(counter.Calls, 1);
    EXPECT_EQ(KopUnregisterTimerCallback(id), KOP_SUCCESS);
}

TEST_F(Time, Timer_BadArgumentsGiveOne) {
    Counter counter;
    uint32_t period = 100, id = 0;
    EXPECT_EQ(KopRegisterTimerCallback(nullptr, &period, &counter, &id), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopRegisterTimerCallback(Count, nullptr, &counter, &id), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopRegisterTimerCallback(Count, &period, &counter, nullptr), KOP_INVALID_PARAMETER);
    // No handler at all, not even the do-nothing one, shows that the arguments are checked before
    // the signal is touched.
    EXPECT_EQ(host->AlarmHandler(), nullptr);
}

TEST_F(Time, Timer_FailedStartGivesOneAndLeavesHarmlessHandler) {
    host->IntervalTimerFails = true;
    Counter counter;
    uint32_t period = 100, id = 0;
    EXPECT_EQ(KopRegisterTimerCallback(Count, &period, &counter, &id), KOP_INVALID_PARAMETER);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(host->AlarmHandler(), _KopOsSpecDoNothingTimerCallback);
    // A failed start must empty the slot again. Otherwise it would count as taken and the retry
    // below would be refused.
    const KOP_TIMER_SLOT& slot = Global_OsVariables.TimerSlots[0];
    EXPECT_EQ(slot.Callback, nullptr);
    EXPECT_EQ(slot.TimerId, 0u);
    EXPECT_EQ(slot.Interval.Microseconds, 0);
    EXPECT_EQ(slot.Context, nullptr);

    host->IntervalTimerFails = false;
    ASSERT_EQ(KopRegisterTimerCallback(Count, &period, &counter, &id), KOP_SUCCESS);
    KopDelayMilliseconds(100);
    EXPECT_EQ(counter.Calls, 1);
}

TEST_F(Time, Timer_FailedStopGivesTimerCallbackFailed) {
    Counter counter;
    uint32_t period = 100, id = 0;
    ASSERT_EQ(KopRegisterTimerCallback(Count, &period, &counter, &id), KOP_SUCCESS);
    host->IntervalTimerFails = true;
    EXPECT_EQ(KopUnregisterTimerCallback(id), KOP_TIMER_CALLBACK_FAILED);
    // Even when the timer cannot be disarmed, the handler is swapped, so further alarms no longer
    // reach the callback and its context.
    EXPECT_EQ(host->AlarmHandler(), _KopOsSpecDoNothingTimerCallback);
}

// The context is the thread structure itself, and Reserved carries the finding out: 1 for running,
// 2 for not running, and 0 if the function never ran.
uint32_t RecordRunning(void* context) {
    auto* thread = static_cast<KOP_THREAD*>(context);
    thread->Reserved = KopIsThreadRunning(thread) ? 1 : 2;  // what the function saw
    return 42;
}

TEST_F(Time, Threads_RunToCompletionInsideCreate) {
    KOP_THREAD thread{};
    // Set beforehand so that the 2 recorded below proves that KopCreateThread clears a stale mark
    // before it calls the function.
    thread.Running = 1;
    ASSERT_EQ(KopCreateThread(RecordRunning, &thread, &thread), KOP_SUCCESS);
    EXPECT_EQ(thread.Reserved, 2u);  // ran, and not marked running
    EXPECT_FALSE(KopIsThreadRunning(&thread));
    EXPECT_EQ(thread.Function, RecordRunning);
    EXPECT_EQ(thread.Context, reinterpret_cast<uint64_t>(&thread));

    // Reset so that the 2 from the first run cannot be taken for a new result. Calling the entry
    // directly also shows that the function's return value, 42, is passed through.
    thread.Reserved = 0;
    EXPECT_EQ(_KopOsSpecThreadEntry(&thread), 42u);
    EXPECT_EQ(thread.Reserved, 1u);  // the entry marks it running while the function runs
    EXPECT_FALSE(KopIsThreadRunning(&thread));

    EXPECT_EQ(KopCreateThread(nullptr, nullptr, &thread), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopCreateThread(RecordRunning, nullptr, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopTerminateThread(nullptr), KOP_INVALID_PARAMETER);
    EXPECT_FALSE(KopIsThreadRunning(nullptr));
    // The mark is set by hand, because a function run inside KopCreateThread has already finished
    // and left nothing to terminate.
    thread.Running = 1;
    EXPECT_EQ(KopTerminateThread(&thread), KOP_SUCCESS);
    EXPECT_FALSE(KopIsThreadRunning(&thread));
}

TEST_F(Time, Locks_NullGivesOneAndRoundTripWorks) {
    EXPECT_EQ(KopAcquireSpinLock(nullptr), KOP_INVALID_PARAMETER);
    KOP_LOCK lock;
    KopInitializeSpinLock(&lock);
    EXPECT_EQ(KopAcquireSpinLock(&lock), KOP_SUCCESS);
    // The try-lock reports a held mutex instead of blocking, so one thread can check both states
    // without deadlocking itself.
    EXPECT_EQ(pthread_mutex_trylock(&lock), EBUSY);
    KopReleaseSpinLock(&lock);
    EXPECT_EQ(pthread_mutex_trylock(&lock), 0);
    // The successful try-lock above took the mutex, and destroying a locked mutex is undefined.
    pthread_mutex_unlock(&lock);
    KopUninitializeSpinLock(&lock);
}

// EFAULT is the one error that yields the caller's default; the last check repeats it with another
// default to prove the value is passed on. Errors without a status of their own, and even 0, give
// KOP_IO_DRIVER_CALL_FAILED, so the mapping is only for calls already known to have failed.
TEST(ErrnoToStatus, EachRowOfTheTable) {
    constexpr uint32_t kDefault = KOP_IOCTL_DRIVER_FAILED;
    struct Case {
        uint32_t error;
        uint32_t status;
    } cases[] = {
        {KOP_HOST_EPERM, KOP_FLASH_REGION_PROTECTED},
        {KOP_HOST_EACCES, KOP_FLASH_REGION_PROTECTED},
        {KOP_HOST_ESRCH, KOP_NOT_IMPLEMENTED},
        {KOP_HOST_EBADF, KOP_INVALID_DRIVER_HANDLE},
        {KOP_HOST_ENOTTY, KOP_INVALID_DRIVER_HANDLE},
        {KOP_HOST_ENOMEM, KOP_NOT_ENOUGH_SPACE},
        {KOP_HOST_EFAULT, kDefault},
        {KOP_HOST_EBUSY, KOP_FLASH_BUSY},
        {KOP_HOST_EAGAIN, KOP_FLASH_BUSY},
        {KOP_HOST_EINVAL, KOP_INVALID_PARAMETER},
        {KOP_HOST_ENOENT, KOP_IO_DRIVER_CALL_FAILED},
        {KOP_HOST_EIO, KOP_IO_DRIVER_CALL_FAILED},
        {0, KOP_IO_DRIVER_CALL_FAILED},
    };
    for (const auto& c : cases) EXPECT_EQ(_KopOsSpecErrnoToStatus(c.error, kDefault), c.status) << c.error;
    EXPECT_EQ(_KopOsSpecErrnoToStatus(KOP_HOST_EFAULT, KOP_FLASH_READ_FAILED), KOP_FLASH_READ_FAILED);
}

}  // namespace

}  // namespace koptime_test
