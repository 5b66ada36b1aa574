// Adapter module 0: the IEEE 1588 clock of the gigabit controllers. Registers go through the
// handle's register slots; read failures read as 0 and are not reported, as the controllers' other
// status paths do.
#include "tamb_timesync.h"

#include "kop.h"
#include "mell_type.h"
#include "tamb_i.h"

namespace {

// Drives the 1588 clock: it reads the time and the latched packet stamps, shifts the time, tunes
// its rate and keeps a target time armed. Most routines reach the registers through two small
// helpers that drop the access status, and 64-bit values are read as a low and a high half in that
// order. Rate correction works on the increment register that the timer setup writes, so setup
// comes first and a later setup discards the correction. The target-time update and the stamp
// check are meant to be called repeatedly, the latter keeping a miss counter in the family state.
constexpr uint32_t kTimesyncCtrl = 0x0000;
constexpr uint32_t kTimesyncTimeLow = 0xB600, kTimesyncTimeHigh = 0xB604;
constexpr uint32_t kTimesyncIncrement = 0xB608;
constexpr uint32_t kTimesyncAdjustLow = 0xB60C, kTimesyncAdjustHigh = 0xB610;
constexpr uint32_t kTimesyncTxControl = 0xB614, kTimesyncTxLow = 0xB618, kTimesyncTxHigh = 0xB61C;
constexpr uint32_t kTimesyncRxControl = 0xB620, kTimesyncRxLow = 0xB624, kTimesyncRxHigh = 0xB628;
constexpr uint32_t kTimesyncRxAttributes = 0xB630;
constexpr uint32_t kTimesyncAuxControl = 0xB640;
constexpr uint32_t kTimesyncTargetLow = 0xB644, kTimesyncTargetHigh = 0xB648;
constexpr uint32_t kTimesyncResidue = 0xB6F8;

constexpr uint32_t kTimesyncValid = 0x1;           // a stamp is latched
constexpr uint32_t kTimesyncTarget0 = 0x1;         // 0xB640: target time 0 enabled
constexpr uint32_t kTimesyncRewriting = 0x80000000u;  // 0xB640: the system time is being rewritten
constexpr uint32_t kTimesyncPin0Shift = 18;        // CTRL: the level of pin 0
constexpr uint32_t kTimesyncSign = 0x80000000u;
constexpr uint32_t kTimesyncMagnitude = 0x7FFFFFFFu;
// The increment fills the low 24 bits; the period sits above it, which is why period 1 is
// 0x01000000.
constexpr uint32_t kTimesyncIncrementValue = 0xFFFFFFu;
constexpr uint32_t kTimesyncPeriodOne = 0x01000000u;  // increment period 1
constexpr uint32_t kTimesyncSequenceShift = 16;
constexpr uint64_t kTimesyncYelkStep = 999'999'901;   // and more: the time is rewritten
// This mask holds values up to 1,073,741,823, so a step below the rewrite threshold of 999,999,901
// fits without losing bits.
constexpr uint64_t kTimesyncYelkMagnitude = 0x3FFFFFFF;
constexpr int kTimesyncRateShift = 35;
constexpr uint32_t kTimesyncMissesTolerated = 99;

constexpr KOP_TIME_VALUE kTimesyncGenericStep{16, 2};
constexpr KOP_TIME_VALUE kTimesyncHespaStep{1, 2};

constexpr uint64_t kTimesyncFirstRead = 66;  // 0xB6F8 is read before the time from here on
constexpr uint64_t kTimesyncSerdesTolerant = 64;

constexpr uint32_t kTimesyncLog = KOP_DEBUG_DIAGNOSTIC;

uint32_t TimesyncRead(KOP_ADAPTER_HANDLE handle, uint32_t offset) {
    // Starting from 0 is what makes a failed read that stores nothing come back as 0.
    uint32_t value = 0;
    static_cast<void>(KopReadMacRegister32(handle, offset, &value));
    return value;
}

void TimesyncWrite(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value) {
    static_cast<void>(KopWriteMacRegister32(handle, offset, value));
}

// Low half first: the reading of the high half belongs to it (and releases a stamp's latch).
uint64_t TimesyncReadPair(KOP_ADAPTER_HANDLE handle, uint32_t low, uint32_t high) {
    // A statement of its own fixes the order; inside one expression the compiler could read the
    // high half first.
    const uint32_t first = TimesyncRead(handle, low);
    return uint64_t{TimesyncRead(handle, high)} << 32 | first;
}

uint64_t TimesyncMagnitude(int64_t value) {
    // Negating in unsigned arithmetic also covers the most negative value, whose magnitude 2^63
    // has no signed 64-bit form.
    return value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
}

uint32_t TimesyncGetStamp(KOP_ADAPTER_HANDLE handle, uint32_t control, uint32_t low, uint32_t high,
                          uint64_t* stamp) {
    if ((TimesyncRead(handle, control) & kTimesyncValid) == 0) {
        if (stamp != nullptr) *stamp = 0;
        return KOP_NO_TIMESTAMP_FOUND;
    }
    // The pair is read even when the caller passes null. The two clear functions depend on this,
    // because the read itself frees the latch for the next stamp.
    const uint64_t value = TimesyncReadPair(handle, low, high);
    if (stamp != nullptr) *stamp = value;
    return KOP_SUCCESS;
}

}  // namespace

uint32_t _KopTambTimesyncGetSystemTime(KOP_ADAPTER_HANDLE handle, uint64_t* time) {
    // The value is dropped; the read matters for its place in the sequence, ahead of both halves
    // of the time.
    if (handle->MacType >= kTimesyncFirstRead) static_cast<void>(TimesyncRead(handle, kTimesyncResidue));
    const uint64_t value = TimesyncReadPair(handle, kTimesyncTimeLow, kTimesyncTimeHigh);
    if (time != nullptr) *time = value;
    return KOP_SUCCESS;
}

uint32_t _KopTambTimesyncGetTxPacketTimestamp(KOP_ADAPTER_HANDLE handle, uint64_t* timestamp) {
    return TimesyncGetStamp(handle, kTimesyncTxControl, kTimesyncTxLow, kTimesyncTxHigh, timestamp);
}

uint32_t _KopTambTimesyncGetRxPacketTimestamp(KOP_ADAPTER_HANDLE handle, uint64_t* timestamp) {
    return TimesyncGetStamp(handle, kTimesyncRxControl, kTimesyncRxLow, kTimesyncRxHigh, timestamp);
}

uint32_t _KopTambTimesyncClearTxPacketTimestamp(KOP_ADAPTER_HANDLE handle) {
    return TimesyncGetStamp(handle, kTimesyncTxControl, kTimesyncTxLow, kTimesyncTxHigh, nullptr);
}

uint32_t _KopTambTimesyncClearRxPacketTimestamp(KOP_ADAPTER_HANDLE handle) {
    return TimesyncGetStamp(handle, kTimesyncRxControl, kTimesyncRxLow, kTimesyncRxHigh, nullptr);
}

uint32_t _KopTambTimesyncGetRxSequenceId(KOP_ADAPTER_HANDLE handle, uint16_t* sequence_id) {
    const uint32_t attributes = TimesyncRead(handle, kTimesyncRxAttributes);
    // The id is the upper half of the register: 0x00420000 gives 0x42.
    if (sequence_id != nullptr) *sequence_id = static_cast<uint16_t>(attributes >> kTimesyncSequenceShift);
    return KOP_SUCCESS;
}

uint32_t _KopTambTimesyncWriteTimeAdjustment(KOP_ADAPTER_HANDLE handle, int64_t adjustment) {
    const uint64_t magnitude = TimesyncMagnitude(adjustment);
    // The sign travels in bit 31 of the high word alone. An adjustment of -5 writes 5 to the low
    // register and 0x80000000 to the high one.
    TimesyncWrite(handle, kTimesyncAdjustLow, static_cast<uint32_t>(magnitude));
    const uint32_t high = static_cast<uint32_t>(magnitude >> 32) & kTimesyncMagnitude;
    TimesyncWrite(handle, kTimesyncAdjustHigh, high | (adjustment < 0 ? kTimesyncSign : 0));
    return KOP_SUCCESS;
}

uint32_t _KopYelkTimesyncWriteTimeAdjustment(KOP_ADAPTER_HANDLE handle, int64_t adjustment) {
    const uint64_t magnitude = TimesyncMagnitude(adjustment);
    if (magnitude >= kTimesyncYelkStep) {
        uint64_t time = 0;
        static_cast<void>(KopTimesyncGetSystemTime(handle, &time));
        // The unsigned addition wraps modulo 2^64, so a negative adjustment moves the time back by
        // its magnitude.
        time += static_cast<uint64_t>(adjustment);
        const uint32_t aux = TimesyncRead(handle, kTimesyncAuxControl);
        // Bit 31 stays set while the two halves are replaced, and the last write restores the
        // control register as it was read. The time must therefore be computed before this point
        // and both halves written inside the bracket.
        TimesyncWrite(handle, kTimesyncAuxControl, aux | kTimesyncRewriting);
        TimesyncWrite(handle, kTimesyncTimeLow, static_cast<uint32_t>(time));
        TimesyncWrite(handle, kTimesyncTimeHigh, static_cast<uint32_t>(time >> 32));
        TimesyncWrite(handle, kTimesyncAuxControl, aux);
        return KOP_SUCCESS;
    }
    const uint32_t value =
        static_cast<uint32_t>(magnitude & kTimesyncYelkMagnitude) | (adjustment < 0 ? kTimesyncSign : 0);
    // An adjustment of 0 writes nothing. One of -500 writes 0x800001F4, with the sign in bit 31 of
    // this single register.
    if (value != 0) TimesyncWrite(handle, kTimesyncAdjustLow, value);
    return KOP_SUCCESS;
}

uint32_t _KopTambTimesyncAdjustForClockRateError(KOP_ADAPTER_HANDLE handle, uint64_t interval, int64_t error) {
    if (interval == 0) return 1;
    const uint64_t current = TimesyncRead(handle, kTimesyncIncrement) & kTimesyncIncrementValue;
    // The change is the increment's share of the error: an increment of 16,000,000, an error of
    // 1,000 and an interval of 1,000,000 give 16,000. The division truncates, so a very small
    // error can leave the increment as it is.
    const uint64_t change = TimesyncMagnitude(error) * current / interval;
    uint64_t next = 0;
    if (error > 0) {
        // Comparing against the room left caps the result at 0xFFFFFF without letting it spill
        // into the period bits.
        next = change > kTimesyncIncrementValue - current ? kTimesyncIncrementValue : current + change;
    } else {
        next = change >= current ? 1 : current - change;
    }
    // The hardware needs an increment of 1 to 0xFFFFFF.
    if (next == 0) next = 1;
    TimesyncWrite(handle, kTimesyncIncrement, kTimesyncPeriodOne | static_cast<uint32_t>(next));
    return KOP_SUCCESS;
}

uint32_t _KopHespaTimesyncAdjustForClockRateError(KOP_ADAPTER_HANDLE handle, uint64_t interval, int64_t error) {
    if (interval == 0) return 1;
    const uint32_t raw = TimesyncRead(handle, kTimesyncIncrement);
    // This register holds sign and magnitude, not two's complement, so it is turned into a signed
    // number before the correction is added.
    const int64_t current =
        (raw & kTimesyncSign) != 0 ? -int64_t{raw & kTimesyncMagnitude} : int64_t{raw & kTimesyncMagnitude};
    // error x 2^35 / interval in signed 64-bit arithmetic (the product wraps), low 32 bits kept.
    const auto scaled = static_cast<int64_t>(static_cast<uint64_t>(error) << kTimesyncRateShift);
    const auto divisor = static_cast<int64_t>(interval);
    // Dividing the most negative 64-bit value by -1 overflows in C++. An interval with all bits
    // set becomes that divisor, so it is handled by an unsigned negation.
    const int64_t quotient = divisor == -1 ? static_cast<int64_t>(0 - static_cast<uint64_t>(scaled)) : scaled / divisor;
    // Corrections add up over calls. From a register of 0, an error of 1 over an interval of
    // 1,000,000,000 adds 2^35 / 10^9 = 34; an error of -1 gives -34, written as 0x80000022.
    const int64_t next = current + static_cast<int32_t>(static_cast<uint32_t>(quotient));
    const uint32_t value = next >= 0 ? static_cast<uint32_t>(next) & kTimesyncMagnitude
                                     : static_cast<uint32_t>(0 - static_cast<uint64_t>(next)) | kTimesyncSign;
    return KopWriteMacRegister32(handle, kTimesyncIncrement, value);
}

uint32_t _KopTambTimesyncSetupSystemTimer(KOP_ADAPTER_HANDLE handle, uint64_t value, uint32_t exponent) {
    KOP_TIME_VALUE step = kTimesyncGenericStep;
    KOP_TIME_VALUE requested{value, exponent};
    static_cast<void>(KopAlignTimeUnits(&step, &requested));
    if (requested.Value >= 1 && requested.Value <= step.Value) {
        // How many requested units pass in one hardware step, after both are aligned: aligned
        // values of 16 and 4 give an increment of 4. The range test above rules out a division by
        // zero and an increment of 0.
        const auto increment = static_cast<uint32_t>(step.Value / requested.Value);
        TimesyncWrite(handle, kTimesyncIncrement, kTimesyncPeriodOne | increment);
        return KOP_SUCCESS;
    }
    // Finer than the hardware can count, or no unit: the time counts hardware steps.
    handle->ClockPeriod = step;
    TimesyncWrite(handle, kTimesyncIncrement, kTimesyncPeriodOne | 1);
    return KOP_SUCCESS;
}

uint32_t _KopHespaTimesyncSetupSystemTimer(KOP_ADAPTER_HANDLE handle, uint64_t value, uint32_t exponent) {
    KOP_TIME_VALUE step = kTimesyncHespaStep;
    KOP_TIME_VALUE requested{value, exponent};
    static_cast<void>(KopAlignTimeUnits(&step, &requested));
    // The stored period is replaced only when the request does not match the hardware step.
    if (step.Value != requested.Value) handle->ClockPeriod = step;
    // On this controller the register holds a signed rate correction rather than a step size, so 0
    // drops what earlier rate adjustments built up.
    TimesyncWrite(handle, kTimesyncIncrement, 0);
    return KOP_SUCCESS;
}

uint32_t _KopTambUpdateTargetTimeClock(KOP_ADAPTER_HANDLE handle) {
    const uint64_t period = handle->SdpDelay;
    if (period == 0) return 1;
    const uint32_t aux = TimesyncRead(handle, kTimesyncAuxControl);
    uint64_t time = 0;
    static_cast<void>(KopTimesyncGetSystemTime(handle, &time));
    if ((aux & kTimesyncTarget0) != 0) {
        const uint64_t target = TimesyncReadPair(handle, kTimesyncTargetLow, kTimesyncTargetHigh);
        KopDebugPrint(kTimesyncLog, "SystemTime   %08X'%08X\n", static_cast<uint32_t>(time >> 32),
                      static_cast<uint32_t>(time));
        KopDebugPrint(kTimesyncLog, "TargetTime   %08X'%08X\n", static_cast<uint32_t>(target >> 32),
                      static_cast<uint32_t>(target));
        // An armed target is kept while it lies between now and one period ahead. A target already
        // passed, or one further away, is computed again.
        if (target >= time && target - time <= period) return KOP_SUCCESS;
    }
    KopDebugPrint(kTimesyncLog, "Reset\n");
    // The next multiple strictly after now: with a period of 1000, a time of 2500 gives 3000 and a
    // time of 3000 gives 4000.
    const uint64_t next = (time / period + 1) * period;
    const uint64_t k = next / period;
    // Armed only where the pin's level gives the right edge: an odd multiple when it is high.
    const uint32_t pin = (TimesyncRead(handle, kTimesyncCtrl) >> kTimesyncPin0Shift) & 1;
    // With k = 3 the target is armed only if the pin is high, with k = 4 only if it is low.
    // Otherwise nothing is written and a later call tries again with the next multiple.
    if ((k & 1) == pin) {
        // Both halves go in before the enable bit, so the comparison does not start on a
        // half-written target.
        TimesyncWrite(handle, kTimesyncTargetLow, static_cast<uint32_t>(next));
        TimesyncWrite(handle, kTimesyncTargetHigh, static_cast<uint32_t>(next >> 32));
        TimesyncWrite(handle, kTimesyncAuxControl, aux | kTimesyncTarget0);
    }
    return KOP_SUCCESS;
}

uint32_t _KopTambCheckValidTimeStamp(KOP_ADAPTER_HANDLE handle) {
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    uint32_t dummy_counter = 0;
    // Without family state the count goes to a local and is lost, but the code below needs no
    // second path.
    uint32_t& misses = state != nullptr ? state->timesync_missed_stamps : dummy_counter;
    const uint32_t rx_control = TimesyncRead(handle, kTimesyncRxControl);
    if ((rx_control & kTimesyncValid) == 0) {
        KopDebugPrint(kTimesyncLog, "Valid Bit not set for Rx 0x%X\n", rx_control);
        misses = 0;
        return KOP_REGISTER_TEST_SOME_VALUE_FAILED;
    }
    KopDebugPrint(kTimesyncLog, "TSYNCRXCTL set to Rx 0x%X\n", rx_control);
    bool tolerant = false;
    const uint32_t tx_control = TimesyncRead(handle, kTimesyncTxControl);
    if ((tx_control & kTimesyncValid) == 0) {
        KopDebugPrint(kTimesyncLog, "Valid Bit not set for Tx %d\n", static_cast<int>(tx_control));
        const bool serdes =
            state != nullptr && state->hw.phy.media_type == mell_media_type_internal_serdes;
        // On other hardware a missing transmit stamp fails at once. Here it is counted and the
        // receive stamp is still checked.
        if (handle->MacType != kTimesyncSerdesTolerant || !serdes) {
            misses = 0;
            return KOP_REGISTER_TEST_SOME_VALUE_FAILED;
        }
        ++misses;
        tolerant = true;
    }
    uint32_t result = KOP_SUCCESS;
    const uint32_t rx_high = TimesyncRead(handle, kTimesyncRxHigh);
    const uint32_t rx_low = TimesyncRead(handle, kTimesyncRxLow);
    if (rx_high == 0 && rx_low == 0) {
        KopDebugPrint(kTimesyncLog, "Timestamp is 0 for Rx %d %d\n", 0, 0);
        result = KOP_REGISTER_TEST_SOME_VALUE_FAILED;
    } else {
        const uint32_t tx_high = TimesyncRead(handle, kTimesyncTxHigh);
        const uint32_t tx_low = TimesyncRead(handle, kTimesyncTxLow);
        if (tx_high == 0 && tx_low == 0) {
            KopDebugPrint(kTimesyncLog, "Timestamp is 0 for Tx %d %d\n", 0, 0);
            // When a missing transmit stamp is being tolerated, its registers may read 0 without
            // failing the check.
            if (!tolerant) result = KOP_REGISTER_TEST_SOME_VALUE_FAILED;
        }
    }
    if (!tolerant) {
        misses = 0;
        return result;
    }
    // The 99th miss in a row still returns the receive result and the 100th fails. A frame with
    // both valid bits set, or one without a receive stamp, starts the count again.
    return misses > kTimesyncMissesTolerated ? KOP_REGISTER_TEST_SOME_VALUE_FAILED : result;
}
