/*
 * Derives a port's system time from the host's virtual clock, a signed offset and a rate
 * correction, rounded down to whole ticks. The time is worked out on demand and not counted along,
 * so a rate change folds the correction so far into the offset and starts a new interval. Transmit
 * and receive stamps go through the same calculation and are held until a write to their status
 * register frees them. Read and Write expose this state as registers and report whether the offset
 * was theirs.
 */
#include "emutimesync.h"

namespace emu {

namespace {

constexpr uint16_t kTimesyncPtpType = 0x88F7;
// The sequence id is at byte 44, so a frame needs at least 46 bytes to hold it.
constexpr size_t kTimesyncSequenceOffset = 14 + 30;  // PTP header after the addresses and type

}  // namespace

EmuTimesync::EmuTimesync(EmuHost& host, const EmuOptions& keys) : Host_(host) {
    // The lower limit of 1 matters: SystemTimeAt takes a remainder by this period.
    PeriodNs = static_cast<uint32_t>(keys.GetNumber("timesync_period_ns", 8, 1000, 1));
    if (keys.Has("timesync_offset_ns")) {
        std::string text = keys.Get("timesync_offset_ns");
        // The sign is split off because the number parser yields an unsigned value: "-250" gives
        // magnitude 250 and OffsetNs -250.
        bool negative = !text.empty() && text[0] == '-';
        uint64_t magnitude = 0;
        if (!ParseMachineNumber(negative ? text.substr(1) : text, 0, 1'000'000'000'000ULL, &magnitude)) {
            keys.Refuse("timesync_offset_ns: a signed number of nanoseconds");
        }
        OffsetNs = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    }
    if (keys.GetFlag("timesync_no_stamp", false)) Caps |= kCapsNoStamp;
    if (keys.GetFlag("timesync_no_seqid", false)) Caps |= kCapsNoSequenceId;
}

uint64_t EmuTimesync::SystemTimeAt(uint64_t virtual_ns) const {
    // Negative for an instant before the last rate change; the signed arithmetic below then works
    // backwards.
    int64_t since = static_cast<int64_t>(virtual_ns - RateSinceNs);
    // Whole seconds and the rest are scaled separately, because one product could overflow 64 bits
    // after about four seconds at the largest rates. With 500 ppb and 2.5 s this adds 2 * 500 +
    // 250 = 1250 ns.
    int64_t corrected = static_cast<int64_t>(virtual_ns) + OffsetNs + since / 1'000'000'000 * RatePpb +
                        since % 1'000'000'000 * RatePpb / 1'000'000'000;
    uint64_t time = corrected < 0 ? 0 : static_cast<uint64_t>(corrected);
    // With a period of 8, 1003 becomes 1000.
    return time - time % PeriodNs;
}

int EmuPtpEventType(const std::vector<uint8_t>& frame) {
    if (frame.size() < kTimesyncSequenceOffset + 2) return -1;
    // The type is in network byte order. A VLAN-tagged frame fails here, since its tag stands in
    // these bytes.
    if ((frame[12] << 8 | frame[13]) != kTimesyncPtpType) return -1;
    // Only the low four bits hold the message type.
    int type = frame[14] & 0x0F;
    return type == 0 || type == 1 ? type : -1;
}

// Bytes 0x34 0x12 give 0x1234. The EtherType is not checked here; Received does that first. A
// short frame gives 0, which is also a possible id.
uint16_t EmuPtpSequenceId(const std::vector<uint8_t>& frame) {
    if (frame.size() < kTimesyncSequenceOffset + 2) return 0;
    return static_cast<uint16_t>(frame[kTimesyncSequenceOffset] | frame[kTimesyncSequenceOffset + 1] << 8);
}

bool EmuTimesync::Stamps(const std::vector<uint8_t>& frame) const {
    return (Caps & kCapsNoStamp) == 0 && !TxLatched && EmuPtpEventType(frame) >= 0;
}

// Does not test for itself whether a stamp is held: ask Stamps first, or the held one is
// overwritten.
void EmuTimesync::LatchTransmit(uint64_t first_bit_ns) {
    TxStamp = SystemTimeAt(first_bit_ns);
    TxLatched = true;
}

void EmuTimesync::Received(const std::vector<uint8_t>& frame, uint64_t first_bit_ns) {
    if ((Caps & kCapsNoStamp) != 0 || RxLatched || EmuPtpEventType(frame) < 0) return;
    RxStamp = SystemTimeAt(first_bit_ns);
    RxSequenceId = EmuPtpSequenceId(frame);
    RxLatched = true;
}

bool EmuTimesync::Read(uint32_t dword, uint32_t* value) {
    if (dword < kFirst || dword > kLast) return false;
    switch (dword) {
        case kPeriod: *value = PeriodNs; break;
        case kSysTimeLow: {
            uint64_t now = SystemTimeAt(Host_.NowNanoseconds());
            // Keeps both halves from one instant. Without it, a carry from 0x1FFFFFFFF to
            // 0x200000000 between the two reads would give 0x2FFFFFFFF. Read the low half first.
            LatchedHigh = static_cast<uint32_t>(now >> 32);
            *value = static_cast<uint32_t>(now);
            break;
        }
        case kSysTimeHigh: *value = LatchedHigh; break;
        case kTxLow: *value = static_cast<uint32_t>(TxStamp); break;
        case kTxHigh: *value = static_cast<uint32_t>(TxStamp >> 32); break;
        case kTxStatus: *value = TxLatched ? 1 : 0; break;
        case kRxLow: *value = static_cast<uint32_t>(RxStamp); break;
        case kRxHigh: *value = static_cast<uint32_t>(RxStamp >> 32); break;
        case kRxStatus: *value = RxLatched ? 1 : 0; break;
        case kRxSequenceId: *value = RxSequenceId; break;
        case kAdjustLow: *value = AdjustLow; break;
        case kRatePpb: *value = static_cast<uint32_t>(RatePpb); break;
        case kCaps: *value = Caps; break;
        // Offsets in the range without a readable register, such as kAdjustHigh, read as 0.
        default: *value = 0; break;
    }
    return true;
}

bool EmuTimesync::Write(uint32_t dword, uint32_t value) {
    if (dword < kFirst || dword > kLast) return false;
    switch (dword) {
        // Any value clears the latch, 0 included.
        case kTxStatus: TxLatched = false; break;
        case kRxStatus: RxLatched = false; break;
        case kAdjustLow: AdjustLow = value; break;
        // The low half must be written first. For -100, write 0xFFFFFF9C and then 0xFFFFFFFF.
        case kAdjustHigh: OffsetNs += static_cast<int64_t>(uint64_t{value} << 32 | AdjustLow); break;
        case kRatePpb: {
            // The time so far stays; the new rate applies from now on.
            uint64_t now = Host_.NowNanoseconds();
            // Must be worked out before the three fields below change, as it needs the old offset,
            // start and rate. At 1 s with +1000 ppb since 0 it gives 1000, so the time goes on
            // without a jump.
            int64_t current = static_cast<int64_t>(SystemTimeAt(now)) - static_cast<int64_t>(now);
            OffsetNs = current;
            RateSinceNs = now;
            RatePpb = static_cast<int32_t>(value);
            break;
        }
        // Writes to read-only registers are taken and ignored.
        default: break;
    }
    return true;
}

}  // namespace emu
