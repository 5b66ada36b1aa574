// Time synchronisation of one test-device port: a system time that runs on the virtual clock,
// counted in ticks of the configured period, with a per-port offset that time adjustments move
// and a rate that clock-rate adjustments set; transmit and receive time stamps and the receive
// sequence id latched for PTP event frames (EtherType 0x88F7 right after the addresses, message
// types 0 Sync and 1 Delay_Req). Stamps mark a frame's first bit on the wire at either end.
//
// Registers (BAR 0 of the test device, 32-bit):
//   0x5300 TS_PERIOD    nanoseconds of one tick (read-only)
//   0x5304 SYSTIME_LO   system time in ns, low half; reading it latches the high half
//   0x5308 SYSTIME_HI   the latched high half
//   0x530C TX_STAMP_LO, 0x5310 TX_STAMP_HI   last latched transmit stamp
//   0x5314 TX_STATUS    bit 0 a transmit stamp is latched; writing clears it
//   0x5318 RX_STAMP_LO, 0x531C RX_STAMP_HI   last latched receive stamp
//   0x5320 RX_STATUS    bit 0 a receive stamp is latched; writing clears it
//   0x5324 RX_SEQID     sequence id of the frame whose receive stamp is latched: the two bytes at
//                       offset 30 of its PTP header read as a little-endian word, the order in which
//                       the diagnostics' frames carry it
//   0x5328 ADJ_LO, 0x532C ADJ_HI  a signed 64-bit adjustment in ns; writing ADJ_HI adds it to the
//                       port's offset
//   0x5330 RATE_PPB     signed rate correction in parts per billion (read back as written)
//   0x5334 TS_CAPS      bit 0 no time stamps are ever latched (timesync_no_stamp), bit 1 no
//                       receive sequence-id support (timesync_no_seqid)
// A latched stamp stays until cleared; a later event frame does not replace it.
//
// Keys: timesync_period_ns=N (1-1000, default 8), timesync_offset_ns=N (signed start offset,
// default 0), timesync_no_stamp=1, timesync_no_seqid=1.
#pragma once

#include <cstdint>
#include <vector>

#include "emuhost.h"

namespace emu {

struct EmuWirePort;

// The PTP event message type of a frame (EtherType 0x88F7 right after the addresses; 0 Sync,
// 1 Delay_Req), or -1 for any other frame.
int EmuPtpEventType(const std::vector<uint8_t>& frame);
// The sequence id of a PTP event frame: the two bytes at offset 30 of its PTP header read as a
// little-endian word, the order in which the diagnostics' frames carry it.
uint16_t EmuPtpSequenceId(const std::vector<uint8_t>& frame);

class EmuTimesync {
public:
    static constexpr uint32_t kFirst = 0x5300, kLast = 0x533C;
    static constexpr uint32_t kPeriod = 0x5300, kSysTimeLow = 0x5304, kSysTimeHigh = 0x5308, kTxLow = 0x530C,
                              kTxHigh = 0x5310, kTxStatus = 0x5314, kRxLow = 0x5318, kRxHigh = 0x531C,
                              kRxStatus = 0x5320, kRxSequenceId = 0x5324, kAdjustLow = 0x5328, kAdjustHigh = 0x532C,
                              kRatePpb = 0x5330, kCaps = 0x5334;
    static constexpr uint32_t kCapsNoStamp = 0x1, kCapsNoSequenceId = 0x2;

    EmuTimesync(EmuHost& host, const EmuOptions& keys);

    // The system time at a virtual instant, in ns, rounded down to a tick.
    uint64_t SystemTimeAt(uint64_t virtual_ns) const;
    bool Read(uint32_t dword, uint32_t* value);
    bool Write(uint32_t dword, uint32_t value);
    // Whether a frame about to go out gets a transmit stamp; then LatchTransmit once it went out
    // with its first bit at `first_bit_ns`.
    bool Stamps(const std::vector<uint8_t>& frame) const;
    void LatchTransmit(uint64_t first_bit_ns);
    // A frame arrived whose first bit reached the port at `first_bit_ns`.
    void Received(const std::vector<uint8_t>& frame, uint64_t first_bit_ns);

    uint32_t PeriodNs = 8;
    int64_t OffsetNs = 0;
    int32_t RatePpb = 0;
    uint64_t RateSinceNs = 0;  // virtual time the rate took effect
    uint32_t Caps = 0;
    bool TxLatched = false, RxLatched = false;
    uint64_t TxStamp = 0, RxStamp = 0;
    uint16_t RxSequenceId = 0;
    uint32_t LatchedHigh = 0;
    uint32_t AdjustLow = 0;

private:
    EmuHost& Host_;
};

}  // namespace emu
