// The Yelk and Frusk parts' QAV transmit scheduling (MAC types 36-38). While QAV mode is on
// (0x3570 bit 0) the four transmit queues' rings (queue q's registers at 0x3800 + 0x100 × q: base,
// length, head 0x3810, tail 0x3818, control 0x3828 with bit 25 enabling the queue, head write-back
// 0x3838) are served here instead of by the data path's single ring (tambdata.h); with QAV mode off
// queue 0 is the data path's again and queues 1-3 hold what was written.
//
// Frames leave one after another at the link's speed (the forced or negotiated one; in internal
// loopback the best the port offers) and in virtual time: a frame takes its bytes × 8 at that speed
// and is done at its end, when the head moves past it, its descriptor's done bit is written (report
// status) and queue q's frame counter 0x10014 + 0x100 × q counts it (a write sets the counter; 0
// clears it). The frames themselves go nowhere: the QAV tests only count them. Transmission runs
// while TCTL (0x0400) bit 1 is set; a frame on the link finishes.
//
// Which frame goes next: among the queues with a whole frame between head and tail (a queue holds
// frames from when its tail was written), the one that may start first; at the same time the higher
// priority: main priority (queue control bit 27) first, then the lower queue number.
//   Stream reservation: with 0x3570 bit 8 set, queues 0 and 1 whose credit control (0x3004 + 0x40 × q)
//     has bit 31 set are shaped by credit in bytes: it grows at the idle slope (bits 15:0, a rate:
//     61,034 units make 1 Gb/s on the Yelk part, 2.5 Gb/s on the Frusk part) while the queue waits, up to
//     the credit maximum (0x300C + 0x40 × q, bits 30:0, bytes), falls by the frame's bytes less the
//     idle slope's share while it sends, and a queue starts only at credit 0 or above. An idle queue
//     keeps no positive credit. Credit stands still while transmission is off.
//   Launch times: with 0x3570 bit 5 (fetch timer) or bit 9 (launch timer) set, a context descriptor
//     (extended, type 2) before a frame carries its launch time in dword 1: nanoseconds in the second
//     (Frusk, bits 29:0) or 32 ns units (Yelk, bits 24:0). The frame does not start before the system
//     time (tambclock.h) reaches it in the current second; a launch time more than half a second
//     behind is late and goes at once.
// A driver spinning on the heads (8 reads in a row that find their queue's head where the previous
// read left it, with no tail written and no sleep of 10 us or more between them) waits for the next
// frame to finish: the clock moves on to its end (at most 10 ms).
//
// Fault knob, KEY=SHAPE[:N][@SKIP] (emufault.h):
//   key          occasion counted                 shapes: effect
//   qav_rate_Q   frames queue Q (0-3) sends       low|high: the queue gets less or more bandwidth
//                                                 than configured: its idle slope acts at 80 % or
//                                                 120 %, each launch interval stretches or shrinks
//                                                 by a fifth, and under strict priority it goes
//                                                 last or first
#pragma once

#include <cstdint>

#include "devices/emufault.h"
#include "devices/tamb/tambregs.h"

namespace emu {

constexpr uint32_t kTambQavQueues = 4;

struct EmuTambQavQueue {
    uint32_t Tail = 0;          // the tail as the scheduler took it
    uint64_t ArrivalNs = 0;     // when the queue last began to hold frames
    double Credit = 0;          // bytes, as of CreditNs
    uint64_t CreditNs = 0;
    uint32_t LastHead = UINT32_MAX;  // the previous head read
    uint32_t PrevLaunchNs = 0;  // the launch time of the queue's previous frame, in the second
    bool HasPrevLaunch = false;
    int64_t DriftNs = 0;        // qav_rate_Q's shift of the launch times
    bool Ready = false;         // a whole frame waited when the scheduler last planned
};

struct EmuTambQavState {
    bool Active = false;        // QAV mode as last seen
    uint32_t ResetsSeen = 0;
    bool TxOn = false;          // TCTL bit 1 as the scheduler took it
    uint64_t LinkFreeNs = 0;    // the link is free from then on
    int InFlightQueue = -1;     // the queue whose frame is on the link, or -1
    uint32_t InFlightNext = 0;  // the head after the frame
    uint32_t InFlightData = 0;  // its last data descriptor
    bool InFlightReport = false;
    uint64_t InFlightEndNs = 0;
    // The frame the scheduler picks next and when it starts, kept until something changes (a tail,
    // TCTL, a frame begun); never when Planned is false.
    bool PlanValid = false;
    bool Planned = false;
    uint64_t PlannedStartNs = 0, PlannedEndNs = 0;
    uint32_t IdleReads = 0;  // head reads in a row that found their head unmoved, no tail written
    uint64_t LastReadNs = 0;
    EmuTambQavQueue Queues[kTambQavQueues];
    EmuNumberedFaultKnobs Rate;  // qav_rate_Q
    // What happened.
    uint64_t FramesSent[kTambQavQueues] = {};
};

// Reads the knobs (every function; the scheduler acts only on the Yelk and Frusk parts).
void TambQavConfigure(EmuTambModel& f);
// Whether the QAV scheduler serves the transmit rings now.
bool TambQavOwnsTransmit(EmuTambModel& f);
// Queue q's tail was written (the register holds the new value); false when QAV mode is off.
bool TambQavTailWritten(EmuTambModel& f, uint32_t queue);
// Queue q's head as a read finds it (QAV mode on).
uint32_t TambQavHeadRead(EmuTambModel& f, uint32_t queue);
// TCTL, the heads and tails of queues 1-3 and the four frame counters.
EmuTambRegRows TambQavRegisterRows();

}  // namespace emu
