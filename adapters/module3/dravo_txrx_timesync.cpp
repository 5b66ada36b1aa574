// The IEEE 1588 clock of the 10G module (dravo_txrx_timesync.h): plain register accesses.
#include "dravo_txrx_timesync.h"

#include "dravo_type.h"
#include "kopadapter.h"
#include "kopdebug.h"
#include "kopdevice.h"
#include "kopdispatch.h"
#include "kopgeneric.h"
#include "kopstatus.h"

namespace {

// Reads the adapter's 64-bit system time and its latched transmit and receive packet stamps, and
// corrects the clock by offset or by rate. The public functions reject an invalid handle before
// they touch a register, then null output pointers. The stamp getters and clearers pass their
// direction's register addresses to two shared helpers, which test the latched bit before reading
// the stamp. No state is kept here: what carries over between calls is in the registers, and
// reading a stamp releases it, so a stamp can be fetched once.
constexpr uint32_t kTsTxControl = 0x08C00, kTsTxLow = 0x08C04, kTsTxHigh = 0x08C08;
constexpr uint32_t kTsTimeLow = 0x08C0C, kTsTimeHigh = 0x08C10, kTsIncrement = 0x08C14;
constexpr uint32_t kTsAdjustLow = 0x08C18, kTsAdjustHigh = 0x08C1C, kTsAuxControl = 0x08C20;
// The receive pair is not in address order, as its high word lies below its low word, so the
// helpers take both addresses instead of deriving one from the other.
constexpr uint32_t kTsRxControl = 0x05188, kTsRxLow = 0x051E8, kTsRxHigh = 0x051A4, kTsRxSequence = 0x051A8;
constexpr uint32_t kTsLatched = 0x1;
constexpr uint32_t kTsBack = 0x80000000u;
constexpr uint32_t kTsAuxHold = 0x80000000u;
// The valid bit sits just above the 24-bit increment, so the same value also serves as the first
// number too large for the field.
constexpr uint32_t kTsIncrementMask = 0xFFFFFF, kTsIncrementValid = 0x1000000;
constexpr uint64_t kTsSmallAdjustment = 0x8000000, kTsSmallMask = 0x3FFFFFFF;
constexpr uint32_t kTsLog = KOP_DEBUG_DIAGNOSTIC;

bool TsValid(KOP_ADAPTER_HANDLE handle) { return _KopIsAdapterHandleValid(handle, __FILE__, __LINE__); }

// Low word first, then high.
uint64_t TsRead64(KOP_ADAPTER_HANDLE handle, uint32_t low, uint32_t high) {
    // A separate statement fixes the order; within one expression the compiler could read the two
    // registers either way round.
    const uint32_t low_word = _KopReadMacRegister32Value(handle, low);
    return uint64_t{_KopReadMacRegister32Value(handle, high)} << 32 | low_word;
}

// Negating after the cast to unsigned keeps the most negative value defined: it yields 2^63, where
// a signed negation would overflow.
uint64_t TsMagnitude(int64_t value) {
    return value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
}

uint32_t TsGetStamp(KOP_ADAPTER_HANDLE handle, uint32_t control, uint32_t low, uint32_t high, uint64_t* timestamp) {
    if (!TsValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (timestamp == nullptr) return KOP_INVALID_PARAMETER;
    if (!(_KopReadMacRegister32Value(handle, control) & kTsLatched)) {
        *timestamp = 0;
        return KOP_NO_TIMESTAMP_FOUND;
    }
    *timestamp = TsRead64(handle, low, high);
    return KOP_SUCCESS;
}

// Runs the same read as the getter and drops the result, since the read itself frees the latch.
uint32_t TsClearStamp(KOP_ADAPTER_HANDLE handle, uint32_t control, uint32_t low, uint32_t high) {
    if (!TsValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (!(_KopReadMacRegister32Value(handle, control) & kTsLatched)) return KOP_NO_TIMESTAMP_FOUND;
    TsRead64(handle, low, high);
    return KOP_SUCCESS;
}

}  // namespace

uint32_t _KopDravoTimesyncGetSystemTime(KOP_ADAPTER_HANDLE handle, uint64_t* time) {
    if (!TsValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (time == nullptr) return KOP_INVALID_PARAMETER;
    *time = TsRead64(handle, kTsTimeLow, kTsTimeHigh);
    return KOP_SUCCESS;
}

uint32_t _KopDravoTimesyncGetTxPacketTimestamp(KOP_ADAPTER_HANDLE handle, uint64_t* timestamp) {
    return TsGetStamp(handle, kTsTxControl, kTsTxLow, kTsTxHigh, timestamp);
}

uint32_t _KopDravoTimesyncGetRxPacketTimestamp(KOP_ADAPTER_HANDLE handle, uint64_t* timestamp) {
    return TsGetStamp(handle, kTsRxControl, kTsRxLow, kTsRxHigh, timestamp);
}

uint32_t _KopDravoTimesyncClearTxPacketTimestamp(KOP_ADAPTER_HANDLE handle) {
    return TsClearStamp(handle, kTsTxControl, kTsTxLow, kTsTxHigh);
}

uint32_t _KopDravoTimesyncClearRxPacketTimestamp(KOP_ADAPTER_HANDLE handle) {
    return TsClearStamp(handle, kTsRxControl, kTsRxLow, kTsRxHigh);
}

// The id is the upper half of the register: 0x12340000 gives 0x1234.
uint32_t _KopDravoTimesyncGetRxTimestampSequenceId(KOP_ADAPTER_HANDLE handle, uint16_t* sequence_id) {
    if (!TsValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (sequence_id == nullptr) return KOP_INVALID_PARAMETER;
    *sequence_id = static_cast<uint16_t>(_KopReadMacRegister32Value(handle, kTsRxSequence) >> 16);
    return KOP_SUCCESS;
}

uint32_t _KopDravoTimesyncWriteTimeAdjustment(KOP_ADAPTER_HANDLE handle, int64_t adjustment) {
    if (!TsValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    const uint64_t magnitude = TsMagnitude(adjustment);
    const uint32_t sign = adjustment < 0 ? kTsBack : 0;
    // Family codes rise with the generation, so this takes Tovik and older. They accept an
    // adjustment of any size as sign and magnitude across two registers: -5 writes 5 low and
    // 0x80000000 high.
    if (KopGetMacType(handle) <= KOP_DRAVO_FAMILY_TOVIK) {
        KopWriteMacRegister32(handle, kTsAdjustLow, static_cast<uint32_t>(magnitude));
        KopWriteMacRegister32(handle, kTsAdjustHigh, (static_cast<uint32_t>(magnitude >> 32) & ~kTsBack) | sign);
        return KOP_SUCCESS;
    }
    if (magnitude < kTsSmallAdjustment) {
        const uint32_t value = static_cast<uint32_t>(magnitude & kTsSmallMask);
        // An adjustment of 0 succeeds without a register write.
        if (value != 0) KopWriteMacRegister32(handle, kTsAdjustLow, value | sign);
        return KOP_SUCCESS;
    }
    // Too large to slew: step the clock with the system time held.
    uint64_t time = 0;
    KopTimesyncGetSystemTime(handle, &time);
    // Unsigned wraparound makes a negative adjustment subtract.
    time += static_cast<uint64_t>(adjustment);
    const uint32_t aux = _KopReadMacRegister32Value(handle, kTsAuxControl);
    KopWriteMacRegister32(handle, kTsAuxControl, aux | kTsAuxHold);
    KopWriteMacRegister32(handle, kTsTimeLow, static_cast<uint32_t>(time));
    KopWriteMacRegister32(handle, kTsTimeHigh, static_cast<uint32_t>(time >> 32));
    // Writing back the value read earlier ends the hold and keeps the other bits; it must follow
    // both time writes, or the clock could run on a half-written time.
    KopWriteMacRegister32(handle, kTsAuxControl, aux);
    return KOP_SUCCESS;
}

uint32_t _KopDravoTimesyncAdjustForClockRateError(KOP_ADAPTER_HANDLE handle, uint64_t base, int64_t error) {
    if (!TsValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (base == 0) return 1;
    const uint64_t increment = _KopReadMacRegister32Value(handle, kTsIncrement) & kTsIncrementMask;
    // A wide product: a large error must not wrap into a small correction.
    const unsigned __int128 wide = static_cast<unsigned __int128>(increment) * TsMagnitude(error) / base;
    // An oversized correction is capped at one past the field, enough to force either branch below
    // to its limit.
    const uint64_t correction = wide > kTsIncrementMask ? kTsIncrementValid : static_cast<uint64_t>(wide);
    uint64_t updated = 0;
    if (error > 0) {
        // With increment 8000000, base 1000000 and error 50 the correction is 400, giving 8000400;
        // an error of -50 gives 7999600.
        updated = increment + correction >= kTsIncrementValid ? kTsIncrementMask : increment + correction;
    } else {
        updated = correction >= increment ? 0 : increment - correction;
    }
    // The floor of 1 keeps a large negative error from stopping the clock.
    if (updated == 0) updated = 1;
    return KopWriteMacRegister32(handle, kTsIncrement, static_cast<uint32_t>(updated) | kTsIncrementValid);
}

uint32_t _KopDravoCheckValidTimeStamp(KOP_ADAPTER_HANDLE handle) {
    if (!TsValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    const uint32_t rx_control = _KopReadMacRegister32Value(handle, kTsRxControl);
    if (!(rx_control & kTsLatched)) {
        KopDebugPrint(kTsLog, "Valid Bit not set for Rx: %08X\n", rx_control);
        return KOP_REGISTER_TEST_SOME_VALUE_FAILED;
    }
    // Both latched bits are tested before either stamp is read, so a missing transmit stamp leaves
    // the receive one latched.
    const uint32_t tx_control = _KopReadMacRegister32Value(handle, kTsTxControl);
    if (!(tx_control & kTsLatched)) {
        KopDebugPrint(kTsLog, "Valid Bit not set for Tx: %08X\n", tx_control);
        return KOP_REGISTER_TEST_SOME_VALUE_FAILED;
    }
    const uint64_t rx = TsRead64(handle, kTsRxLow, kTsRxHigh);
    if (rx == 0) {
        KopDebugPrint(kTsLog, "Timestamp is 0 for Rx: %08X'%08X\n", static_cast<uint32_t>(rx >> 32),
                      static_cast<uint32_t>(rx));
        return KOP_REGISTER_TEST_SOME_VALUE_FAILED;
    }
    const uint64_t tx = TsRead64(handle, kTsTxLow, kTsTxHigh);
    if (tx == 0) {
        KopDebugPrint(kTsLog, "Timestamp is 0 for Tx: %08X'%08X\n", static_cast<uint32_t>(tx >> 32),
                      static_cast<uint32_t>(tx));
        return KOP_REGISTER_TEST_SOME_VALUE_FAILED;
    }
    return KOP_SUCCESS;
}
