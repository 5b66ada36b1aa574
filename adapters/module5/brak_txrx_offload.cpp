// Adapter module 5: hardware offloads, RSS, IEEE 1588 time synchronisation, FCoE receive filtering
// and wake-up filters, and the slots the family answers with a fixed value.
#include <cstring>

#include "brak_common.h"
#include "brak_i.h"
#include "brak_i_ops.h"
#include "brak_osdep.h"
#include "brak_txrx.h"
#include "kop.h"

namespace {

// Offload mask bits.
constexpr uint32_t kOffloadNeedsCrc = 0x0120200D;
// Shares no bit with kOffloadNeedsCrc. Keep the two masks disjoint, because each one drives its
// own MAC configuration command with the opposite CRC setting.
constexpr uint32_t kOffloadNeedsNoCrc = 0x004000D0;
constexpr uint32_t kOffloadTimesync = 0x00010000;
// This bit is also part of kOffloadNeedsCrc, so switching RSS on sends the CRC MAC configuration
// first.
constexpr uint32_t kOffloadRss = 0x01000000;
// Covers both CRC masks and the time synchronisation bit, and adds bits 23 and 27, for which
// _KopBrakSetOffloadMode takes no action.
constexpr uint32_t kOffloadCapabilities = 0x9E120DD;

// MAC configuration of CRC-dependent offloads.
constexpr uint16_t kOffloadMaxFrame = 0x2600;
constexpr uint32_t kOffloadMacControl = 0x1E3560;  // bit 3
constexpr uint32_t kOffloadMacControl40G = 0x1E2000;  // bit 10
constexpr uint32_t kOffloadMacSettleMs = 100;

// Time synchronisation.
constexpr uint32_t kOffloadTxTimeEnable = 0x1E4200;
constexpr uint32_t kOffloadRxTimeEnable = 0x85020;
constexpr uint32_t kOffloadTimeEnableBit = 0x80000000;
constexpr uint32_t kOffloadIncLow = 0x1E4040;
constexpr uint32_t kOffloadIncHigh = 0x1E4060;
constexpr uint32_t kOffloadTimeLow = 0x1E4100;
constexpr uint32_t kOffloadTimeHigh = 0x1E4120;
constexpr uint32_t kOffloadTxStampStatus = 0x1E4220;
constexpr uint32_t kOffloadTxStampLatched = 0x10;
constexpr uint32_t kOffloadTxStampLow = 0x1E41C0;
constexpr uint32_t kOffloadTxStampHigh = 0x1E41E0;
constexpr uint32_t kOffloadRxStampStatus = 0x85140;
constexpr uint32_t kOffloadRxStampLow = 0x85040;
constexpr uint32_t kOffloadRxStampHigh = 0x850C0;
// Step between the register pairs of neighbouring stamps. Stamp 3 has its low half at 0x85040 +
// 0x60 = 0x850A0 and its high half at 0x850C0 + 0x60 = 0x85120, so the low and high groups do not
// overlap.
constexpr uint32_t kOffloadRxStampStride = 0x20;
constexpr uint32_t kOffloadRxStamps = 4;
constexpr uint32_t kOffloadTimeAdjust = 0x1E4280;
constexpr uint32_t kOffloadAdjustSubtract = 0x80000000;
// The adjustment register uses bit 31 for the direction, which leaves 31 bits of magnitude. A
// change of 2^31 or more has to take the other path.
constexpr int64_t kOffloadAdjustLimit = int64_t{1} << 31;

// RSS and receive control.
constexpr uint32_t kOffloadRxControl = 0x1C0AC0;
constexpr uint32_t kOffloadRxControlLargeLut = 1u << 16;
constexpr uint32_t kOffloadRxControlFcoe = 1u << 18;
constexpr uint32_t kOffloadRssControl = 0x245900;
constexpr uint32_t kOffloadRssFilterControl = 0x245980;
constexpr uint32_t kOffloadRssOn = 0x80000000;
constexpr uint32_t kOffloadRssFilterOn = 0x7A1E;
constexpr uint32_t kOffloadLargeLutSize = 512;
constexpr uint32_t kOffloadRssQueues = 8;
constexpr size_t kOffloadVsiValidSections = 0;
// Byte offset of a 16-bit little-endian field within the VSI information block, so it covers bytes
// 62 and 63.
constexpr size_t kOffloadVsiTcMapping = 62;

// FCoE.
constexpr uint32_t kOffloadFcoeFilterBits = 0x30;  // 0x245980 bits 4-5
constexpr uint32_t kOffloadFcoeA = 0x269BA4;       // bit 2 cleared
constexpr uint32_t kOffloadFcoeB = 0x245700;       // mask 0xEE cleared
constexpr uint32_t kOffloadFcoeVsi = 0x205800;     // + 4 x main VSI SEID, bit 11 set

// Wake-up.
constexpr uint32_t kOffloadWakeEnable = 0xB8080;
constexpr uint32_t kOffloadWakeControl = 0x6B200;
constexpr uint32_t kOffloadWakeGlobal = 0x6C800;
constexpr uint32_t kOffloadWakeMode = 0x6B400;
constexpr uint32_t kOffloadWakeStatus = 0x6B600;
constexpr uint32_t kOffloadWakeValid = 0x4;
constexpr uint32_t kOffloadRegisterLimit = 0x3FFFFF;

// Packet context bytes that do not make a context "changed": protocol flags, segmentation length,
// the changed flag itself.
constexpr size_t kOffloadContextChanged = 29;

// Can give null, which the entry points that use it turn into KOP_ADAPTER_HANDLE_INVALID. The
// wake-up helpers dereference it directly, relying on their callers having made that check.
KopBrakFamilyState* OffloadState(KOP_ADAPTER_HANDLE handle) { return _KopBrakState(handle); }

// Returns the value alone, with no status. Code that must react to a failed read uses
// KopReadMacRegister32 instead, as the FCoE and wake-up functions do.
uint32_t OffloadRead(KOP_ADAPTER_HANDLE handle, uint32_t reg) { return _KopReadMacRegister32Value(handle, reg); }

// Clears before it sets, so a bit named in both masks ends up set. The read and the write are
// separate accesses, and a change made to the register between them is lost.
void OffloadSetBits(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t set, uint32_t clear) {
    KopWriteMacRegister32(handle, reg, (OffloadRead(handle, reg) & ~clear) | set);
}

// Goes by the capability reported in func_caps. It takes a reference, so the caller must have
// ruled out a null state first.
bool OffloadRssSupported(KopBrakFamilyState& state) {
    if (state.Hw.func_caps.rss != 0) return true;
    KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "RSS is not supported by this device.\n");
    return false;
}

// Splits the value into two register writes, low half first. 0x100000002 writes 2 to the low
// register and then 1 to the high one.
void OffloadWrite64(KOP_ADAPTER_HANDLE handle, uint32_t low, uint32_t high, uint64_t value) {
    KopWriteMacRegister32(handle, low, static_cast<uint32_t>(value));
    KopWriteMacRegister32(handle, high, static_cast<uint32_t>(value >> 32));
}

// The increment is 38 bits wide: 32 from the low register and 6 from the high one, whose other
// bits are masked off. A high word of 0xC1 with a low word of 2 gives 0x100000002.
uint64_t OffloadReadIncrement(KOP_ADAPTER_HANDLE handle) {
    return OffloadRead(handle, kOffloadIncLow) | uint64_t{OffloadRead(handle, kOffloadIncHigh) & 0x3F} << 32;
}

// The increment register value that runs the clock at the rate a period (at the stored exponent) asks.
uint64_t OffloadIncrementOf(uint64_t period) { return ((period & 0x7FFFFFFF) << 30) / 125; }

// The nominal clock is kept as raw bytes, an 8-byte value followed directly by a 4-byte exponent.
// Copying with memcpy avoids any alignment demand on Data, and whatever fills Data must keep this
// layout.
void OffloadNominal(KOP_ADAPTER_HANDLE handle, uint64_t* value, uint32_t* exponent) {
    std::memcpy(value, handle->TimesyncConfiguration.Data, sizeof(*value));
    std::memcpy(exponent, handle->TimesyncConfiguration.Data + sizeof(*value), sizeof(*exponent));
}

// The latched transmit stamp (reading releases it); false when none is latched.
bool OffloadTakeTxStamp(KOP_ADAPTER_HANDLE handle, uint64_t* stamp) {
    // The status is tested before the stamp registers are touched, because reading them releases
    // the latch. When nothing is latched *stamp keeps its earlier value, which is why the public
    // getter zeroes it beforehand.
    if ((OffloadRead(handle, kOffloadTxStampStatus) & kOffloadTxStampLatched) == 0) return false;
    const uint32_t low = OffloadRead(handle, kOffloadTxStampLow);
    *stamp = low | uint64_t{OffloadRead(handle, kOffloadTxStampHigh)} << 32;
    return true;
}

// Every latched receive stamp (reading releases them), the last one in *stamp; false when none was.
bool OffloadTakeRxStamps(KOP_ADAPTER_HANDLE handle, uint64_t* stamp) {
    // The status is read once, before any stamp is released, so the loop works from one consistent
    // picture of which stamps were latched.
    const uint32_t status = OffloadRead(handle, kOffloadRxStampStatus);
    bool any = false;
    for (uint32_t n = 0; n < kOffloadRxStamps; ++n) {
        // Bit n stands for stamp n. A status of 0x5 reads stamps 0 and 2 and leaves the value of
        // stamp 2 in *stamp, so the result is the highest-numbered stamp, not necessarily the most
        // recent.
        if ((status & (1u << n)) == 0) continue;
        const uint32_t low = OffloadRead(handle, kOffloadRxStampLow + kOffloadRxStampStride * n);
        *stamp = low | uint64_t{OffloadRead(handle, kOffloadRxStampHigh + kOffloadRxStampStride * n)} << 32;
        any = true;
    }
    return any;
}

// Wake-up registers: direct in flash programming mode, else through the firmware's register commands.
struct OffloadWakeRoad {
    KOP_ADAPTER_HANDLE Handle;
    // Decided once when the road is built, so the access path and the offset stay matched through
    // a sequence of register operations even if the mode changes meanwhile.
    bool Direct;
    uint32_t Offset;  // 0 direct, 4 x PF through the firmware
};

// Both the access path and the per-function offset come from the flash programming mode. Through
// the firmware, function 3 gets an offset of 12. In direct mode the offset is 0 for every
// function.
OffloadWakeRoad OffloadWakeRoadOf(KOP_ADAPTER_HANDLE handle, KopBrakFamilyState& state) {
    const bool direct = KopGetFlashProgrammingMode(handle) != 0;
    return {handle, direct, direct ? 0u : 4u * (state.Hw.pf_id & 0xF)};
}

bool OffloadWakeRead(const OffloadWakeRoad& road, uint32_t reg, uint32_t* value) {
    if (road.Direct) return KopReadMacRegister32(road.Handle, reg, value) == KOP_SUCCESS;
    // The firmware command fills a 64-bit variable, so a local receives it and the low 32 bits are
    // passed on. *value is written even when the command fails, so callers must go by the returned
    // bool.
    uint64_t v = 0;
    const bool ok = brak_aq_debug_read_register(&OffloadState(road.Handle)->Hw, reg, &v, nullptr) == BRAK_SUCCESS;
    *value = static_cast<uint32_t>(v);
    return ok;
}

bool OffloadWakeWrite(const OffloadWakeRoad& road, uint32_t reg, uint32_t value) {
    // Addresses above the limit are skipped and reported as written, so true does not prove that a
    // register access took place.
    if (reg > kOffloadRegisterLimit) return true;
    if (road.Direct) return KopWriteMacRegister32(road.Handle, reg, value) == KOP_SUCCESS;
    return brak_aq_debug_write_register(&OffloadState(road.Handle)->Hw, reg, value, nullptr) == BRAK_SUCCESS;
}

// Sets bits of a wake-up register. A register whose read failed is left alone: writing the bit over
// an unknown value would clear the register's other bits.
void OffloadWakeSetBits(const OffloadWakeRoad& road, uint32_t reg, uint32_t bits) {
    uint32_t value = 0;
    if (!OffloadWakeRead(road, reg, &value)) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "Cannot read wake-up register 0x%X\n", reg);
        return;
    }
    OffloadWakeWrite(road, reg, value | bits);
}

}  // namespace

// Stores a new transmit context in the handle and records whether it differs from the previous one
// in a way that matters. The comparison is made byte by byte on copies of the two structures, so
// any padding bytes in them take part too.
uint32_t _KopBrakUpdatePacketContextInfo(KOP_ADAPTER_HANDLE handle, KOP_TX_OFFLOAD_CONTEXT* context) {
    if (handle == nullptr || context == nullptr) return KOP_INVALID_PARAMETER;
    uint8_t previous[sizeof(KOP_TX_OFFLOAD_CONTEXT)];
    uint8_t next[sizeof(KOP_TX_OFFLOAD_CONTEXT)];
    std::memcpy(previous, &handle->TxOffloadContext, sizeof(previous));
    std::memcpy(next, context, sizeof(next));
    bool changed = false;
    for (size_t i = 0; i < sizeof(next); ++i) {
        // Bytes 0 and 1, the two bytes of PayloadLength and the flag byte are left out, so packets
        // that differ in these alone do not count as a context change. They are still stored with
        // the rest.
        const bool ignored = i < 2 || i == offsetof(KOP_TX_OFFLOAD_CONTEXT, PayloadLength) ||
                             i == offsetof(KOP_TX_OFFLOAD_CONTEXT, PayloadLength) + 1 || i == kOffloadContextChanged;
        if (!ignored && previous[i] != next[i]) changed = true;
    }
    // The flag is sticky: an identical context following a changed one leaves it at 1, and this
    // function does not reset it. The flag byte supplied by the caller is overwritten.
    next[kOffloadContextChanged] = changed ? 1 : previous[kOffloadContextChanged];
    std::memcpy(&handle->TxOffloadContext, next, sizeof(next));
    return KOP_SUCCESS;
}

// Works on the difference between the current and requested masks, handling newly enabled offloads
// before dropped ones. A failure returns at once, so steps already carried out stay in effect and
// the dropped offloads are not processed.
uint32_t _KopBrakSetOffloadMode(KOP_ADAPTER_HANDLE handle, uint32_t requested) {
    KopBrakFamilyState* state = OffloadState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    brak_hw* hw = &state->Hw;
    // With a current mode of 0x01010000 and a request of 0x00010010, enabled is 0x10 and dropped
    // is 0x01000000. The time synchronisation bit is in both masks and so causes no register
    // access.
    const uint32_t enabled = requested & ~handle->OffloadMode;
    const uint32_t dropped = handle->OffloadMode & ~requested;
    if ((enabled & kOffloadNeedsCrc) != 0) {
        const int32_t sent = brak_aq_set_mac_config(hw, kOffloadMaxFrame, true, 0, false, nullptr);
        if (sent != BRAK_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "Error - failed to set mac config (SC %d)\n", sent);
            return KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE;
        }
        // The MAC control register and its bit depend on the port type: bit 10 of one register for
        // 40G ports, bit 3 of another for the rest.
        if (state->Port40G != 0)
            OffloadSetBits(handle, kOffloadMacControl40G, 1u << 10, 0);
        else
            OffloadSetBits(handle, kOffloadMacControl, 1u << 3, 0);
        KopDelayMilliseconds(kOffloadMacSettleMs);
    }
    if ((enabled & kOffloadNeedsNoCrc) != 0) {
        const int32_t sent = brak_aq_set_mac_config(hw, kOffloadMaxFrame, false, 0, false, nullptr);
        if (sent != BRAK_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "Error - failed to set mac config (SC %d)\n", sent);
            return KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE;
        }
        // The wait applies to each MAC configuration separately, so a request that newly enables
        // bits from both masks blocks for 200 ms in total.
        KopDelayMilliseconds(kOffloadMacSettleMs);
    }
    if ((enabled & kOffloadTimesync) != 0) {
        // Transmit and receive stamping have separate enable registers that use the same bit, and
        // the two are switched together here and on the way out.
        OffloadSetBits(handle, kOffloadTxTimeEnable, kOffloadTimeEnableBit, 0);
        OffloadSetBits(handle, kOffloadRxTimeEnable, kOffloadTimeEnableBit, 0);
    }
    if ((enabled & kOffloadRss) != 0) {
        const uint32_t status = _KopBrakSetupRss(handle, 1);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "%s fail on _KopBrakSetupRss \n", __func__);
            return status;
        }
    }
    if ((dropped & kOffloadTimesync) != 0) {
        OffloadSetBits(handle, kOffloadTxTimeEnable, 0, kOffloadTimeEnableBit);
        OffloadSetBits(handle, kOffloadRxTimeEnable, 0, kOffloadTimeEnableBit);
        // Stamps are drained after stamping is switched off, so none can be latched behind the
        // drain and an old one is not taken for a new packet's later. The results are ignored
        // because finding no stamp is normal.
        KopTimesyncClearTxPacketTimestamp(handle);
        KopTimesyncClearRxPacketTimestamp(handle);
    }
    if ((dropped & kOffloadRss) != 0) {
        if (!OffloadRssSupported(*state)) {
            KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "%s fail on _KopBrakSetupRss \n", __func__);
            return KOP_NOT_IMPLEMENTED;
        }
        // The same two writes as the disable path of _KopBrakSetupRss: zero turns off the RSS
        // control and every filter bit together.
        brak_write_rx_ctl(hw, kOffloadRssControl, 0);
        brak_write_rx_ctl(hw, kOffloadRssFilterControl, 0);
    }
    return KOP_SUCCESS;
}

uint32_t _KopBrakInitOffloadCapabilities(KOP_ADAPTER_HANDLE handle) {
    if (handle == nullptr) return KOP_INVALID_PARAMETER;
    handle->OffloadCapabilities = kOffloadCapabilities;
    return KOP_SUCCESS;
}

// Fixed answer that does not look at the handle, so it is the same for any adapter of this family.
bool _KopBrakIsRscCapable(KOP_ADAPTER_HANDLE /*handle*/) { return false; }

uint32_t _KopBrakGetFilterCount(KOP_ADAPTER_HANDLE /*handle*/, uint32_t /*kind*/) { return 0; }

uint32_t _KopBrakEnableEth2FilterRx(KOP_ADAPTER_HANDLE /*handle*/, uint8_t /*queue*/, uint8_t /*filter*/,
                                    uint16_t /*ethertype*/, uint8_t /*enable*/) {
    return KOP_NOT_IMPLEMENTED;
}

// The queue count is a constant 8, while the table size is the one reported in func_caps.
uint32_t _KopBrakGetRssHwSpecs(KOP_ADAPTER_HANDLE handle, uint32_t* queue_count, uint32_t* table_size) {
    KopBrakFamilyState* state = OffloadState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (queue_count == nullptr || table_size == nullptr) return KOP_INVALID_PARAMETER;
    if (!OffloadRssSupported(*state)) return KOP_NOT_IMPLEMENTED;
    *queue_count = kOffloadRssQueues;
    *table_size = state->Hw.func_caps.rss_table_size;
    return KOP_SUCCESS;
}

// For enabling, the order is table size, table contents, enable registers, queue 0 teardown, then
// the VSI's queue mapping. The disable path writes two registers and leaves queue 0 and the VSI
// alone.
uint32_t _KopBrakSetupRss(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    KopBrakFamilyState* state = OffloadState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    brak_hw* hw = &state->Hw;
    if (!OffloadRssSupported(*state)) return KOP_NOT_IMPLEMENTED;
    if (enable == 0) {
        brak_write_rx_ctl(hw, kOffloadRssControl, 0);
        brak_write_rx_ctl(hw, kOffloadRssFilterControl, 0);
        return KOP_SUCCESS;
    }
    // A reported table size of 512 sets bit 16 of the receive control register and any other size
    // clears it, so a setting left from earlier does not survive.
    const bool large = hw->func_caps.rss_table_size == kOffloadLargeLutSize;
    OffloadSetBits(handle, kOffloadRxControl, large ? kOffloadRxControlLargeLut : 0,
                   large ? 0 : kOffloadRxControlLargeLut);
    // The table is filled before the enable bit is written below, so RSS does not start on
    // unprepared contents. One MAC type goes through the admin queue and the others through
    // registers.
    if (handle->MacType == KOP_BRAK_MAC_SECOND_PF)
        _KopBrakSetupRssByAdminQ(handle);
    else
        _KopBrakSetupRssByRegisters(handle);
    brak_write_rx_ctl(hw, kOffloadRssControl, kOffloadRssOn);
    brak_write_rx_ctl(hw, kOffloadRssFilterControl, kOffloadRssFilterOn);
    // The queue is disabled before its resources are freed, so that the hardware is not left
    // receiving into memory that has been released.
    KopDisableRxQueue(handle, 0);
    KopFreeReceiveResourcesPerQueue(handle, 0);
    // The current parameters are fetched first because the update sends the whole structure back.
    // A failure here returns with the RSS registers already on and queue 0 already freed.
    const int32_t read = brak_aq_get_vsi_params(hw, &state->MainVsi, nullptr);
    if (read != BRAK_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "Error - failed to setup VSI loopback (SC %d)\n", read);
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    uint8_t* info = state->MainVsi.info;
    // Written as a 16-bit little-endian field holding 0x0040, replacing whatever the read returned
    // there.
    info[kOffloadVsiValidSections] = 0x40;
    info[kOffloadVsiValidSections + 1] = 0;
    // Keeps the top four bits of the old mapping and replaces the other twelve with 0x600. Old
    // bytes 0x34 and 0x12 form 0x1234, which becomes 0x1600 and is stored as 0x00 and 0x16.
    const uint16_t mapping = static_cast<uint16_t>((info[kOffloadVsiTcMapping] | info[kOffloadVsiTcMapping + 1] << 8) & 0xF000) | 0x600;
    info[kOffloadVsiTcMapping] = static_cast<uint8_t>(mapping);
    info[kOffloadVsiTcMapping + 1] = static_cast<uint8_t>(mapping >> 8);
    brak_aq_update_vsi_params(hw, &state->MainVsi, nullptr);
    return KOP_SUCCESS;
}

uint32_t _KopBrakTimesyncGetSystemTime(KOP_ADAPTER_HANDLE handle, uint64_t* time) {
    if (handle == nullptr || time == nullptr) return KOP_INVALID_PARAMETER;
    const uint32_t low = OffloadRead(handle, kOffloadTimeLow);
    *time = low | uint64_t{OffloadRead(handle, kOffloadTimeHigh)} << 32;
    return KOP_SUCCESS;
}

uint32_t _KopBrakTimesyncGetTxPacketTimestamp(KOP_ADAPTER_HANDLE handle, uint64_t* timestamp) {
    if (handle == nullptr || timestamp == nullptr) return KOP_INVALID_PARAMETER;
    *timestamp = 0;
    return OffloadTakeTxStamp(handle, timestamp) ? KOP_SUCCESS : KOP_NO_TIMESTAMP_FOUND;
}

uint32_t _KopBrakTimesyncGetRxPacketTimestamp(KOP_ADAPTER_HANDLE handle, uint64_t* timestamp) {
    if (handle == nullptr || timestamp == nullptr) return KOP_INVALID_PARAMETER;
    *timestamp = 0;
    return OffloadTakeRxStamps(handle, timestamp) ? KOP_SUCCESS : KOP_NO_TIMESTAMP_FOUND;
}

uint32_t _KopBrakTimesyncClearTxPacketTimestamp(KOP_ADAPTER_HANDLE handle) {
    if (handle == nullptr) return KOP_INVALID_PARAMETER;
    uint64_t stamp = 0;
    return OffloadTakeTxStamp(handle, &stamp) ? KOP_SUCCESS : KOP_NO_TIMESTAMP_FOUND;
}

uint32_t _KopBrakTimesyncClearRxPacketTimestamp(KOP_ADAPTER_HANDLE handle) {
    if (handle == nullptr) return KOP_INVALID_PARAMETER;
    uint64_t stamp = 0;
    return OffloadTakeRxStamps(handle, &stamp) ? KOP_SUCCESS : KOP_NO_TIMESTAMP_FOUND;
}

uint32_t _KopBrakTimesyncAdjustForClockRateError(KOP_ADAPTER_HANDLE handle, uint64_t interval, int64_t error) {
    if (handle == nullptr) return KOP_INVALID_PARAMETER;
    if (interval == 0) return KOP_SUCCESS;
    // Integer division drops the fraction, so an error of 5 over an interval of 10 gives a step of
    // 0 and the rate stays the same. An interval above INT64_MAX would turn negative in the cast,
    // so it is given a step of 0 directly.
    const int64_t step = interval > static_cast<uint64_t>(INT64_MAX) ? 0 : error / static_cast<int64_t>(interval);
    // A negative step is added as its unsigned equivalent, and the wrap-around makes that a
    // subtraction: 1000 with a step of -3 gives 997.
    uint64_t increment = OffloadReadIncrement(handle) + static_cast<uint64_t>(step);
    // The bound is the nominal clock's increment and a half of it, in the increment register's units.
    uint64_t nominal = 0;
    uint32_t exponent = 0;
    OffloadNominal(handle, &nominal, &exponent);
    // A stored nominal value of 125 gives an increment of 125 x 2^30 / 125 = 1073741824, and so a
    // limit of 1610612736.
    const uint64_t nominal_increment = OffloadIncrementOf(nominal);
    const uint64_t limit = nominal_increment + nominal_increment / 2;
    if (increment > limit) increment = limit;
    OffloadWrite64(handle, kOffloadIncLow, kOffloadIncHigh, increment);
    return KOP_SUCCESS;
}

// Sets the clock rate from a requested period, which is first brought to the exponent of the
// stored nominal period. Nothing is written to the hardware until the exponent and range checks
// have passed.
uint32_t _KopBrakTimesyncSetupSystemTimer(KOP_ADAPTER_HANDLE handle, uint64_t value, uint32_t exponent) {
    if (handle == nullptr) return KOP_INVALID_PARAMETER;
    KOP_TIME_VALUE request{value, exponent};
    KOP_TIME_VALUE nominal{};
    OffloadNominal(handle, &nominal.Value, &nominal.Exponent);
    // Saved before KopAlignTimeUnits, which receives both values by pointer and may rescale
    // either. The checks below must compare against the stored figures.
    const uint64_t stored = nominal.Value;
    const uint32_t stored_exponent = nominal.Exponent;
    KopAlignTimeUnits(&request, &nominal);
    if (request.Exponent != stored_exponent) return KOP_INVALID_PARAMETER;
    // Accepts the nominal period plus or minus half of it, ends included. With 125 stored, the
    // half rounds down to 62 and the allowed range is 63 to 187.
    if (request.Value < stored - stored / 2 || request.Value > stored + stored / 2) return KOP_INVALID_PARAMETER;
    // A period of 100 gives 100 x 2^30 / 125 = 858993459 after truncation, against 1073741824 for
    // 125, so a longer period means a larger increment.
    OffloadWrite64(handle, kOffloadIncLow, kOffloadIncHigh, OffloadIncrementOf(request.Value));
    return KOP_SUCCESS;
}

uint32_t _KopBrakTimesyncWriteTimeAdjustment(KOP_ADAPTER_HANDLE handle, int64_t delta) {
    if (handle == nullptr) return KOP_INVALID_PARAMETER;
    // The negation is done on the unsigned value because negating INT64_MIN as a signed number
    // would overflow. For that input the magnitude is 2^63, which takes the path that rewrites the
    // clock.
    const uint64_t magnitude = delta < 0 ? 0 - static_cast<uint64_t>(delta) : static_cast<uint64_t>(delta);
    if (magnitude < static_cast<uint64_t>(kOffloadAdjustLimit)) {
        if (delta != 0) {
            // The register takes a magnitude and a direction bit instead of a two's complement
            // number: a delta of -5 is written as 0x80000005 and +5 as 0x00000005.
            KopWriteMacRegister32(handle, kOffloadTimeAdjust,
                                  static_cast<uint32_t>(magnitude) | (delta < 0 ? kOffloadAdjustSubtract : 0));
        }
        return KOP_SUCCESS;
    }
    uint64_t now = 0;
    KopTimesyncGetSystemTime(handle, &now);
    // Large changes rewrite the clock itself. Unsigned addition makes a negative delta move the
    // time backwards.
    OffloadWrite64(handle, kOffloadTimeLow, kOffloadTimeHigh, now + static_cast<uint64_t>(delta));
    return KOP_SUCCESS;
}

uint32_t _KopBrakGetAdapterMsiXInterruptMask(KOP_ADAPTER_HANDLE /*handle*/) { return 0xFFFFFFFF; }

uint32_t _KopBrakEnableRxFcoeFiltering(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    KopBrakFamilyState* state = OffloadState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    brak_hw* hw = &state->Hw;
    if (enable == 0) {
        brak_write_rx_ctl(hw, kOffloadRssFilterControl,
                          brak_read_rx_ctl(hw, kOffloadRssFilterControl) & ~kOffloadFcoeFilterBits);
        return KOP_NOT_IMPLEMENTED;
    }
    // Goes through the rx_ctl accessors and changes one bit, so the table size bit that RSS set-up
    // keeps in the same register is preserved.
    brak_write_rx_ctl(hw, kOffloadRxControl, brak_read_rx_ctl(hw, kOffloadRxControl) | kOffloadRxControlFcoe);
    // RSS set-up and shutdown write this register whole, so either of them run after this point
    // replaces the FCoE bits set here.
    brak_write_rx_ctl(hw, kOffloadRssFilterControl,
                      brak_read_rx_ctl(hw, kOffloadRssFilterControl) | kOffloadFcoeFilterBits);
    uint32_t value = 0;
    // The register is rewritten only if the read worked. Otherwise a stale value would be written
    // over its other bits.
    if (KopReadMacRegister32(handle, kOffloadFcoeA, &value) == KOP_SUCCESS)
        KopWriteMacRegister32(handle, kOffloadFcoeA, value & ~0x4u);
    if (KopReadMacRegister32(handle, kOffloadFcoeB, &value) == KOP_SUCCESS)
        KopWriteMacRegister32(handle, kOffloadFcoeB, value & ~0xEEu);
    // One 32-bit register per SEID: a main VSI SEID of 16 gives 0x205800 + 64 = 0x205840. This
    // last read is the one whose failure is returned to the caller.
    const uint32_t vsi = kOffloadFcoeVsi + 4 * state->MainVsiSeid;
    const uint32_t status = KopReadMacRegister32(handle, vsi, &value);
    if (status != KOP_SUCCESS) return status;
    KopWriteMacRegister32(handle, vsi, value | (1u << 11));
    return KOP_SUCCESS;
}

uint32_t _KopBrakSetWakeUpFilters(KOP_ADAPTER_HANDLE handle, uint32_t filters) {
    KopBrakFamilyState* state = OffloadState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // 0xF00FF selects mode 11, 2 selects mode 2 and anything else mode 1. The comparison is for
    // equality, so a mask that contains bit 1 along with others falls into the last case.
    const uint32_t mode = filters == 0xF00FF ? 11 : filters == 2 ? 2 : 1;
    const OffloadWakeRoad road = OffloadWakeRoadOf(handle, *state);
    OffloadWakeSetBits(road, kOffloadWakeEnable + road.Offset, 0x1);
    OffloadWakeSetBits(road, kOffloadWakeControl + road.Offset, 0x20);
    // This register is addressed without the per-function offset, unlike the other three, so all
    // functions share it. Setting the bit by read and OR preserves what others have set.
    OffloadWakeSetBits(road, kOffloadWakeGlobal, 0x1);
    OffloadWakeWrite(road, kOffloadWakeMode + road.Offset, mode);
    return KOP_SUCCESS;
}

uint32_t _KopBrakClearWakeUpStatus(KOP_ADAPTER_HANDLE handle) {
    KopBrakFamilyState* state = OffloadState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    const OffloadWakeRoad road = OffloadWakeRoadOf(handle, *state);
    // The status bits are cleared by writing ones to them. A failed write is reported when it went
    // through the firmware, and a failed direct write still returns success.
    if (!OffloadWakeWrite(road, kOffloadWakeStatus + road.Offset, 0xFFFFFFFF) && !road.Direct)
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    return KOP_SUCCESS;
}

uint32_t _KopBrakGetWakeUpStatus(KOP_ADAPTER_HANDLE handle, uint32_t* status) {
    KopBrakFamilyState* state = OffloadState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (status == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t value = 0;
    // Reads the register directly with the per-function offset in either mode, without building a
    // wake-up road. Function 2 reads 0x6B600 + 8 = 0x6B608.
    const uint32_t read = KopReadMacRegister32(handle, kOffloadWakeStatus + 4u * (state->Hw.pf_id & 0xF), &value);
    if (read != KOP_SUCCESS) return read;
    // Without the valid bit the call succeeds and leaves *status as it was. A register value of
    // 0x3 therefore reports nothing, while 0x7 adds both reasons, 1 and 2.
    if ((value & kOffloadWakeValid) == 0) return KOP_SUCCESS;
    if (value & 0x1) *status |= 1;
    if (value & 0x2) *status |= 2;
    return KOP_SUCCESS;
}

uint32_t _KopBrakSetHwDcbArbiterConfiguration(KOP_ADAPTER_HANDLE /*handle*/, uint8_t /*enable*/,
                                              uint32_t* /*traffic_classes*/) {
    return KOP_NOT_IMPLEMENTED;
}

uint32_t _KopBrakCheckOverheating(KOP_ADAPTER_HANDLE /*handle*/, uint8_t* /*overheated*/) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    return KOP_RESOURCE_UNAVAILABLE;
}
