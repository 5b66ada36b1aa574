/*
 * Simulates in virtual time how one link is shared among transmit queues with credit shaping and
 * launch times. There is no timer in this code: register accesses call TambQavCatchUp, which
 * finishes the frame on the link once its end has come, picks the next one and repeats until it
 * reaches the present. The choice is kept as a plan, so whatever may change it has to clear
 * PlanValid. TambQavOwnsTransmit notices the mode being turned on or a reset and restarts the
 * scheduler, so it must be asked before the state is used. A driver that spins on an unmoving head
 * is carried forward to the next frame's end.
 */
#include "devices/tamb/tambqav.h"

#include <algorithm>
#include <cstring>

#include "devices/emuring.h"
#include "devices/tamb/tambclock.h"
#include "devices/tamb/tambdata.h"
#include "devices/tamb/tambmodel.h"
#include "emupci.h"
#include "emuwire.h"

namespace emu {

namespace {

constexpr uint32_t kTambQavTctl = 0x0400;
constexpr EmuRegField kTambQavTctlEnable{1, 1};
constexpr uint32_t kTambQavControl = 0x3570;
constexpr uint32_t kTambQavModeOn = 1u << 0, kTambQavFetchTimer = 1u << 5, kTambQavSrPolicy = 1u << 8,
                   kTambQavLaunchTimer = 1u << 9;
constexpr uint32_t kTambQavRingBase = 0x3800, kTambQavRingStride = 0x100;
constexpr uint32_t kTambQavBaseHigh = 0x04, kTambQavLength = 0x08, kTambQavHead = 0x10, kTambQavTail = 0x18,
                   kTambQavQueueControl = 0x28, kTambQavWriteBackLow = 0x38, kTambQavWriteBackHigh = 0x3C;
constexpr uint32_t kTambQavQueueEnable = 1u << 25, kTambQavMainPriority = 1u << 27;
constexpr uint32_t kTambQavCounter = 0x10014;
constexpr uint32_t kTambQavCreditControl = 0x3004, kTambQavCreditMax = 0x300C, kTambQavCreditStride = 0x40;
constexpr uint32_t kTambQavCreditSr = 1u << 31;
constexpr EmuRegField kTambQavIdleSlope{0, 16}, kTambQavCreditLimit{0, 31};
// Megabits per second for one unit of idle slope: a slope of 12,207 is about 200 Mb/s with the
// first constant and 500 Mb/s with the second.
constexpr double kTambQavYelkUnitMbps = 1000.0 / 61034.0, kTambQavFruskUnitMbps = 2500.0 / 61034.0;
constexpr uint32_t kTambQavDescBytes = 16;
constexpr uint8_t kTambQavCmdEop = 0x01, kTambQavCmdReportStatus = 0x08, kTambQavCmdExtended = 0x20;
constexpr uint8_t kTambQavStatusDone = 0x01;
constexpr uint8_t kTambQavContextType = 2;
constexpr uint64_t kTambQavSecondNs = 1'000'000'000, kTambQavHalfSecondNs = 500'000'000;
constexpr uint64_t kTambQavLongestWaitNs = 10'000'000;
constexpr uint32_t kTambQavSpinReads = 8;            // unchanged head reads in a row that make a spin
constexpr uint64_t kTambQavSpinGapNs = 10'000;       // a longer gap between reads: the driver slept
constexpr int kTambQavLow = 0, kTambQavHigh = 1;
constexpr uint64_t kTambQavNever = UINT64_MAX;

uint32_t TambQavBlock(uint32_t queue) { return kTambQavRingBase + kTambQavRingStride * queue; }

EmuTambQavState& TambQavOf(EmuTambModel& f) { return *f.Qav; }

bool TambQavPart(const EmuTambModel& f) {
    const EmuTambGroup g = f.Personality().Group;
    return g == EmuTambGroup::Yelk || g == EmuTambGroup::Frusk;
}

// The shape of queue q's knob for its next frame (without counting it), or -1.
int TambQavKnob(EmuTambQavState& s, uint32_t queue) {
    auto it = s.Rate.find(queue);
    if (it == s.Rate.end()) return -1;
    const EmuFaultKnob& k = it->second;
    // Reports a shape only when no frames remain to be skipped and uses are left. Planning asks
    // this many times for the same frame, so the use is taken in TambQavBegin instead; counting
    // here would spend the knob on looks.
    return k.Set() && k.Skip == 0 && (k.Forever || k.Remaining > 0) ? k.Shape : -1;
}

// The link's speed bit for the frames: the link's when up, else what the port offers.
uint32_t TambQavSpeed(EmuTambModel& f) {
    EmuWirePort& port = *f.Link->Port;
    // The fallbacks let frames be timed while the link is down. A result of 0 means that no speed
    // is known, and the scheduler then starts nothing.
    if (f.Link->Wire->LinkUp(port) && port.Link.Speed != 0) return port.Link.Speed;
    const uint32_t offered = EmuWireBestSpeed(EmuWire::Offer(port));
    return offered != 0 ? offered : EmuWireBestSpeed(port.Supported);
}

// Queue q's share of the link at `speed` under stream reservation, or a negative value when it is
// not shaped. The idle slope is a rate: 61,034 units make 1 Gb/s on the Yelk part, 2.5 Gb/s on the
// Frusk part.
double TambQavShare(EmuTambModel& f, uint32_t queue, uint32_t speed) {
    // Callers tell two results apart: a negative share means not shaped, so credit does not
    // matter, while 0 means shaped to nothing, and such a queue sends no frame.
    if (queue >= 2 || (f.Peek(kTambQavControl) & kTambQavSrPolicy) == 0) return -1;
    const uint32_t credit = f.Peek(kTambQavCreditControl + kTambQavCreditStride * queue);
    if ((credit & kTambQavCreditSr) == 0) return -1;
    const bool frusk = f.Personality().Group == EmuTambGroup::Frusk;
    const double unit_mbps = frusk ? kTambQavFruskUnitMbps : kTambQavYelkUnitMbps;
    const uint32_t link_mbps = EmuWireSpeedMbps(speed);
    if (link_mbps == 0) return 0;
    // On the Yelk part at 1000 Mb/s a slope of 12,207 gives a share of 0.2; the low knob makes it
    // 0.16 and the high knob 0.24.
    double share = kTambQavIdleSlope.Get(credit) * unit_mbps / link_mbps;
    const int knob = TambQavKnob(TambQavOf(f), queue);
    if (knob == kTambQavLow) share *= 0.8;
    if (knob == kTambQavHigh) share *= 1.2;
    // The cap keeps 1 - share in TambQavBegin from going negative, which would make sending a
    // frame earn credit.
    return std::min(share, 1.0);
}

double TambQavCreditLimit(EmuTambModel& f, uint32_t queue) {
    return kTambQavCreditLimit.Get(f.Peek(kTambQavCreditMax + kTambQavCreditStride * queue));
}

// Queue q's credit at time t (not before its CreditNs), growing at `bytes_per_ns` while it waits.
double TambQavCreditAt(EmuTambModel& f, uint32_t queue, uint64_t t, double bytes_per_ns, bool waiting) {
    const EmuTambQavQueue& q = TambQavOf(f).Queues[queue];
    // A time before CreditNs counts as no growth, because the unsigned difference would wrap to a
    // huge number. From -300 at 0.025 bytes per ns, 10,000 ns bring the credit to -50.
    const double grown = q.Credit + bytes_per_ns * static_cast<double>(t > q.CreditNs ? t - q.CreditNs : 0);
    // The inner max keeps credit that already stands above the limit, for instance after the
    // register was lowered, from being cut by a mere look.
    if (waiting) return std::min(grown, std::max(q.Credit, TambQavCreditLimit(f, queue)));
    // An idle queue works off its debt but saves nothing: a negative credit rises to 0 at most,
    // and a positive one is dropped.
    return q.Credit < 0 ? std::min(grown, 0.0) : 0.0;
}

struct TambQavRing {
    uint64_t Base = 0;
    uint32_t Count = 0;
    uint32_t Head = 0;
    bool Usable = false;
};

// The ring of an enabled queue (a disabled one reads as unusable without further looks).
TambQavRing TambQavReadRing(EmuTambModel& f, uint32_t queue) {
    const uint32_t block = TambQavBlock(queue);
    TambQavRing r;
    if ((f.Peek(block + kTambQavQueueControl) & kTambQavQueueEnable) == 0) return r;
    r.Head = f.Peek(block + kTambQavHead);
    // The length register counts bytes and a descriptor takes 16, so 4096 gives 256 entries.
    r.Count = f.Peek(block + kTambQavLength) / kTambQavDescBytes;
    r.Base = EmuRingBase(f.Peek(block + kTambQavBaseHigh), f.Peek(block));
    // This is the tail the scheduler has accepted, not the register. TambQavTailWritten catches up
    // with the old tail before it takes the new one, so new descriptors cannot be sent in the
    // past.
    const uint32_t tail = TambQavOf(f).Queues[queue].Tail;
    // Head and tail have to lie inside the ring, since the walk uses them as indexes and stops
    // when it meets the tail.
    r.Usable = r.Count != 0 && r.Head < r.Count && tail < r.Count;
    return r;
}

// The next frame of a queue and when it may start.
struct TambQavFrame {
    uint32_t Queue = 0;
    uint32_t Bytes = 0;
    uint32_t Next = 0;  // the head after it
    uint32_t Data = 0;  // its last data descriptor
    bool Report = false;
    bool Launch = false;
    uint32_t LaunchNs = 0;  // in the second
    int64_t DriftNs = 0;    // the queue's drift once this frame is sent
    uint64_t StartNs = kTambQavNever;
    int Rank = 0;  // lower goes first at the same time
};

// Gathers one frame starting at the head without changing the ring: context descriptors supply the
// launch time, data descriptors add their lengths, and the end-of-packet bit completes it. An
// empty ring, an unreadable descriptor or a frame whose end is not yet queued gives false.
bool TambQavWalk(EmuTambModel& f, uint32_t queue, TambQavFrame& frame) {
    const TambQavRing r = TambQavReadRing(f, queue);
    const uint32_t tail = TambQavOf(f).Queues[queue].Tail;
    if (!r.Usable || r.Head == tail) return false;
    EmuHost& host = f.Host();
    const bool frusk = f.Personality().Group == EmuTambGroup::Frusk;
    uint32_t index = r.Head;
    frame.Queue = queue;
    // The step limit bounds the walk to one round of the ring.
    for (uint32_t step = 0; step < r.Count && index != tail; ++step) {
        uint8_t desc[kTambQavDescBytes];
        if (!host.PhysRead(r.Base + uint64_t{kTambQavDescBytes} * index, desc, sizeof(desc))) return false;
        const uint8_t command = desc[11];
        const uint8_t kind = desc[10] >> 4;
        // Without the extended bit the descriptor is of the plain kind and carries data. With it,
        // kinds 1 and 3 carry data, kind 2 sets the launch time and others are stepped over.
        const bool data = (command & kTambQavCmdExtended) == 0 || kind == 1 || kind == 3;
        index = index + 1 == r.Count ? 0 : index + 1;
        if (!data) {
            if (kind == kTambQavContextType) {
                uint32_t word = 0;
                std::memcpy(&word, desc + 4, 4);
                frame.Launch = true;
                // Frusk gives nanoseconds in 30 bits, the other part 25 bits in steps of 32 ns, so
                // 1000 there means 32,000 ns. The largest product is just under 2^30 and fits 32
                // bits.
                frame.LaunchNs = frusk ? word & 0x3FFFFFFF : (word & 0x1FFFFFF) * 32;
            }
            continue;
        }
        // The length is the low 16 bits, little-endian: bytes 0xEA and 0x05 are 1514.
        frame.Bytes += static_cast<uint32_t>(desc[8] | desc[9] << 8);
        if (command & kTambQavCmdEop) {
            frame.Next = index;
            // The index has already moved past the last descriptor, so stepping back must undo the
            // wrap: with 256 entries an index of 0 means descriptor 255.
            frame.Data = index == 0 ? r.Count - 1 : index - 1;
            frame.Report = (command & kTambQavCmdReportStatus) != 0;
            return true;
        }
    }
    return false;  // no whole frame yet
}

// When the system time next shows `launch_ns` in its second, seen from virtual time t.
uint64_t TambQavLaunchDue(EmuTambModel& f, uint32_t launch_ns, uint64_t t) {
    const uint64_t now = f.Host().NowNanoseconds();
    // t may lie before now (the scheduler catches up lazily): the unsigned sum then wraps back.
    const uint64_t system = TambClockNow(f) + (t - now);
    const uint64_t within = system % kTambQavSecondNs;
    // Adding a second before subtracting keeps the unsigned result from wrapping. At 900,000,000
    // ns within the second, a launch time of 100,000,000 lies 200,000,000 ns ahead.
    const uint64_t ahead = (launch_ns + kTambQavSecondNs - within) % kTambQavSecondNs;
    // A launch time carries no second, so more than half a second ahead is taken as just missed
    // and the frame may go at once. At 500,000,000 a launch time of 499,999,000 would otherwise
    // wait almost a full second.
    return ahead > kTambQavHalfSecondNs ? t : t + ahead;
}

// The queue's next frame with its earliest start from `from` on; false when it has none.
bool TambQavCandidate(EmuTambModel& f, uint32_t queue, uint64_t from, uint32_t speed, TambQavFrame& frame) {
    EmuTambQavState& s = TambQavOf(f);
    EmuTambQavQueue& q = s.Queues[queue];
    if (!TambQavWalk(f, queue, frame)) return false;
    const int knob = TambQavKnob(s, queue);
    // A frame that arrived after the link became free starts at its arrival, not in the gap before
    // it.
    uint64_t start = std::max(from, q.ArrivalNs);
    const double share = TambQavShare(f, queue, speed);
    if (share == 0) return false;  // shaped to nothing
    if (share > 0) {
        // Megabits per second over 8000 are bytes per nanosecond: 1000 Mb/s is 0.125, and a share
        // of 0.2 leaves 0.025.
        const double rate = share * EmuWireSpeedMbps(speed) / 8000.0;  // bytes per ns
        const double credit = TambQavCreditAt(f, queue, start, rate, true);
        // Adding 0.999 before the cast rounds the wait up, so that the queue does not start on a
        // remaining debt. A credit of -300 at 0.025 waits 12,000 ns.
        if (credit < 0) start += static_cast<uint64_t>(-credit / rate + 0.999);
    }
    const uint32_t control = f.Peek(kTambQavControl);
    frame.DriftNs = q.DriftNs;
    // The launch time counts if either timer bit is set; with both clear the frame goes as soon as
    // link and credit allow.
    if (frame.Launch && (control & (kTambQavFetchTimer | kTambQavLaunchTimer)) != 0) {
        if (knob >= 0 && q.HasPrevLaunch) {
            // The gap is taken modulo one second, so it survives the wrap: from 999,900,000 to
            // 25,000 is 125,000 ns.
            const uint64_t since = (frame.LaunchNs + kTambQavSecondNs - q.PrevLaunchNs) % kTambQavSecondNs;
            const auto gap = static_cast<int64_t>(since);
            // The knob stretches or shrinks the spacing by a fifth per frame. With launches
            // 125,000 ns apart, low makes each frame 25,000 ns later than the one before, and high
            // makes it 25,000 ns earlier.
            frame.DriftNs += knob == kTambQavLow ? gap / 5 : -gap / 5;
        }
        const int64_t due = static_cast<int64_t>(TambQavLaunchDue(f, frame.LaunchNs, start)) + frame.DriftNs;
        // Signed arithmetic is needed because the drift may be negative; the max keeps an early
        // drift from pulling the start before link and credit allow it.
        start = std::max<int64_t>(static_cast<int64_t>(start), due);
    }
    frame.StartNs = start;
    const bool main = (f.Peek(TambQavBlock(queue) + kTambQavQueueControl) & kTambQavMainPriority) != 0;
    // Lower ranks go first. Taking off 16 puts queues with the main priority bit ahead of those
    // without: queue 3 with the bit ranks -13, before queue 0 at 0.
    frame.Rank = static_cast<int>(queue) - (main ? 16 : 0);
    // A queue that is not shaped has no rate to change, so here the knob acts through the order
    // instead: high goes ahead of the usual ranks, low behind them.
    if (share < 0 && knob == kTambQavHigh) frame.Rank = -100;
    if (share < 0 && knob == kTambQavLow) frame.Rank = 100;
    return true;
}

bool TambQavPick(EmuTambModel& f, uint32_t speed, TambQavFrame& best) {
    EmuTambQavState& s = TambQavOf(f);
    bool found = false;
    for (uint32_t queue = 0; queue < kTambQavQueues; ++queue) {
        TambQavFrame frame;
        // Ready remembers whether the queue had a frame to offer. TambQavTailWritten uses it to
        // decide whether a new tail can change the plan.
        s.Queues[queue].Ready = TambQavCandidate(f, queue, s.LinkFreeNs, speed, frame);
        if (!s.Queues[queue].Ready) continue;
        // The earliest start wins and rank settles ties. Backlogged queues without credit or
        // launch waits all start at LinkFreeNs, so among them rank decides.
        if (!found || frame.StartNs < best.StartNs || (frame.StartNs == best.StartNs && frame.Rank < best.Rank)) {
            best = frame;
            found = true;
        }
    }
    return found;
}

void TambQavHeadWriteBack(EmuTambModel& f, uint32_t queue, uint32_t head) {
    const uint32_t block = TambQavBlock(queue);
    const uint32_t low = f.Peek(block + kTambQavWriteBackLow);
    if ((low & 1) == 0) return;
    // Bit 0 of the low word is the enable tested above, so the bottom two bits are masked out of
    // the address.
    const uint64_t at = uint64_t{f.Peek(block + kTambQavWriteBackHigh)} << 32 | (low & ~3u);
    uint8_t bytes[4];
    // Bytes are laid out little-endian one by one, whatever the order on the machine running the
    // emulator.
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(head >> (8 * i));
    f.Host().PhysWrite(at, bytes, sizeof(bytes));
}

void TambQavFinish(EmuTambModel& f) {
    EmuTambQavState& s = TambQavOf(f);
    const auto queue = static_cast<uint32_t>(s.InFlightQueue);
    // Read into a local first, then cleared, so that the scheduler sees a free link; the plan is
    // dropped because the head is about to move.
    s.InFlightQueue = -1;
    s.PlanValid = false;
    const uint32_t block = TambQavBlock(queue);
    if (s.InFlightReport) {
        const TambQavRing r = TambQavReadRing(f, queue);
        // The status byte is byte 12 of the descriptor. It is read before it is written, so its
        // other bits survive when the done bit is added.
        const uint64_t at = r.Base + uint64_t{kTambQavDescBytes} * s.InFlightData + 12;
        uint8_t status = 0;
        if (f.Host().PhysRead(at, &status, 1)) {
            status |= kTambQavStatusDone;
            f.Host().PhysWrite(at, &status, 1);
        }
    }
    // The done bit is written before the head moves and the head is written back, so a moved head
    // stands for a frame whose status is already there.
    f.Poke(block + kTambQavHead, s.InFlightNext);
    TambQavHeadWriteBack(f, queue, s.InFlightNext);
    f.Regs().At(kTambQavCounter + kTambQavRingStride * queue) += 1;
    ++s.FramesSent[queue];
    // The queue ran dry: the next frame arrives with its tail write.
    EmuTambQavQueue& q = s.Queues[queue];
    if (s.InFlightNext == q.Tail) q.ArrivalNs = s.InFlightEndNs;
}

void TambQavBegin(EmuTambModel& f, const TambQavFrame& frame, uint32_t speed) {
    EmuTambQavState& s = TambQavOf(f);
    EmuTambQavQueue& q = s.Queues[frame.Queue];
    // Starts are counted from the planned time and not from the present, so a late catch-up still
    // gives the times an exact schedule would have had.
    const uint64_t end = frame.StartNs + EmuWireFrameNs(frame.Bytes, speed);
    const double share = TambQavShare(f, frame.Queue, speed);
    if (share > 0) {
        const double rate = share * EmuWireSpeedMbps(speed) / 8000.0;
        const double credit = TambQavCreditAt(f, frame.Queue, frame.StartNs, rate, true);
        // While the frame is on the link the queue goes on earning, so it pays just the part it
        // did not reserve. With a share of 0.2, 1514 bytes cost 1211.2; from 0 that takes 48,448
        // ns to earn back at 0.025 bytes per ns.
        q.Credit = credit - frame.Bytes * (1.0 - share);
        // Growth counts again from the end, because the earnings during the frame are already in
        // the sum above.
        q.CreditNs = end;
    }
    if (frame.Launch) {
        q.PrevLaunchNs = frame.LaunchNs;
        q.HasPrevLaunch = true;
        q.DriftNs = frame.DriftNs;
    }
    // Takes one use of the queue's knob for this frame. It has to follow TambQavShare above, which
    // still looks up the shape that applies to the frame.
    static_cast<void>(EmuTakeNumbered(s.Rate, frame.Queue));
    s.InFlightQueue = static_cast<int>(frame.Queue);
    s.InFlightNext = frame.Next;
    s.InFlightData = frame.Data;
    s.InFlightReport = frame.Report;
    s.InFlightEndNs = end;
    s.LinkFreeNs = end;
}

// Runs the scheduler up to now: the frames whose end has come are done, the frame whose start has
// come is on the link.
void TambQavCatchUp(EmuTambModel& f) {
    EmuTambQavState& s = TambQavOf(f);
    const uint64_t now = f.Host().NowNanoseconds();
    uint32_t speed = 0;
    for (;;) {
        if (s.InFlightQueue >= 0) {
            // A frame on the link blocks the rest until its end, since the link carries one at a
            // time.
            if (s.InFlightEndNs > now) return;
            TambQavFinish(f);
        }
        // Tested after the frame in flight is finished: turning the transmitter off stops new
        // frames, while one already started still completes.
        if (!s.TxOn) return;
        // The plan stands while nothing changed: no walk of the rings on every look.
        if (s.PlanValid && (!s.Planned || s.PlannedStartNs > now)) return;
        // Looked up once per call and only when a plan has to be made, then used for all frames
        // this call handles.
        if (speed == 0) speed = TambQavSpeed(f);
        if (speed == 0) return;
        TambQavFrame frame;
        s.Planned = TambQavPick(f, speed, frame);
        s.PlanValid = true;
        s.PlannedStartNs = frame.StartNs;
        s.PlannedEndNs = s.Planned ? frame.StartNs + EmuWireFrameNs(frame.Bytes, speed) : kTambQavNever;
        if (!s.Planned || frame.StartNs > now) return;
        s.PlanValid = false;
        // The loop then goes round again: if the frame's end has passed as well it is finished at
        // once, so one call works through the whole backlog of elapsed frames.
        TambQavBegin(f, frame, speed);
    }
}

// The time the next frame ends, or never.
uint64_t TambQavNextEnd(EmuTambModel& f) {
    EmuTambQavState& s = TambQavOf(f);
    if (s.InFlightQueue >= 0) return s.InFlightEndNs;
    if (!s.TxOn) return kTambQavNever;
    if (s.PlanValid) return s.Planned ? s.PlannedEndNs : kTambQavNever;
    const uint32_t speed = TambQavSpeed(f);
    TambQavFrame frame;
    // Without a valid plan the pick is made for this answer alone and not kept as the plan.
    if (speed == 0 || !TambQavPick(f, speed, frame)) return kTambQavNever;
    return frame.StartNs + EmuWireFrameNs(frame.Bytes, speed);
}

// Starts the scheduler afresh (QAV mode turned on, or the function was reset meanwhile).
void TambQavRestart(EmuTambModel& f) {
    EmuTambQavState& s = TambQavOf(f);
    const uint64_t now = f.Host().NowNanoseconds();
    s.TxOn = kTambQavTctlEnable.Get(f.Peek(kTambQavTctl)) != 0;
    s.LinkFreeNs = now;
    // A frame that was on the link is forgotten: it gets no done bit, no head movement and no
    // count.
    s.InFlightQueue = -1;
    s.PlanValid = false;
    for (uint32_t queue = 0; queue < kTambQavQueues; ++queue) {
        EmuTambQavQueue& q = s.Queues[queue];
        q = EmuTambQavQueue{};
        // Taking the tail from the register lets descriptors queued before the restart be sent,
        // counted as arriving now.
        q.Tail = f.Peek(TambQavBlock(queue) + kTambQavTail);
        q.ArrivalNs = now;
        q.CreditNs = now;
    }
}

// Adds the cost of a register access to virtual time, so a driver that polls makes the clock
// advance.
void TambQavCharge(EmuTambModel& f) { f.Link->Wire->Charge(f.Link->Wire->AccessNs); }

// ---- rows ----

uint32_t TambQavQueueHeadRead(EmuTambModel& f, EmuRegAt at, uint32_t stored) {
    // The row begins at queue 1, so index 0 means queue 1; the same shift by one applies to the
    // two write hooks below.
    return TambQavOwnsTransmit(f) ? TambQavHeadRead(f, at.Index + 1) : stored;
}

void TambQavQueueHeadWritten(EmuTambModel& f, EmuRegAt at, uint32_t value) {
    f.Poke(at.Offset, value);
    if (!TambQavOwnsTransmit(f)) return;
    TambQavCharge(f);
    // No head inside a ring has this value, so the next read does not count as an unchanged one.
    TambQavOf(f).Queues[at.Index + 1].LastHead = UINT32_MAX;
    TambQavOf(f).PlanValid = false;
}

void TambQavQueueTailWritten(EmuTambModel& f, EmuRegAt at, uint32_t value) {
    f.Poke(at.Offset, value);
    if (!TambQavOwnsTransmit(f)) return TambDataQueueTailWritten(f);
    TambQavCharge(f);
    TambQavTailWritten(f, at.Index + 1);
}

uint32_t TambQavCounterRead(EmuTambModel& f, EmuRegAt at, uint32_t stored) {
    if (!TambQavOwnsTransmit(f)) return stored;
    // Catching up first brings in the frames whose end has passed since the last access.
    TambQavCatchUp(f);
    return f.Peek(at.Offset);
}

void TambQavCounterWritten(EmuTambModel& f, EmuRegAt at, uint32_t value) {
    // Frames already over are counted into the old value before it is replaced; otherwise a later
    // catch-up would add them to the new one.
    if (TambQavOwnsTransmit(f)) TambQavCatchUp(f);
    f.Poke(at.Offset, value);
}

void TambQavTctlWritten(EmuTambModel& f, EmuRegAt at, uint32_t value) {
    const bool owns = TambQavOwnsTransmit(f);
    // Time up to this write is played out under the old enable state, before the new value is
    // stored.
    if (owns) TambQavCatchUp(f);
    f.Poke(at.Offset, value);
    if (!owns) return;
    EmuTambQavState& s = TambQavOf(f);
    const bool on = kTambQavTctlEnable.Get(value) != 0;
    if (on && !s.TxOn) {
        // Credit stood still while transmission was off; the link is free from now.
        const uint64_t now = f.Host().NowNanoseconds();
        s.LinkFreeNs = std::max(s.LinkFreeNs, now);
        // Moving CreditNs to the present leaves out the time spent switched off, so no queue earns
        // credit for it.
        for (EmuTambQavQueue& q : s.Queues) q.CreditNs = std::max(q.CreditNs, now);
    }
    s.TxOn = on;
    s.PlanValid = false;
    TambQavCatchUp(f);
}

constexpr EmuTambRegRow kTambQavRows[] = {
    {.Name = "transmit control", .Offset = kTambQavTctl, .Flags = kEmuRegHookStores, .Write = TambQavTctlWritten},
    {.Name = "transmit head of queues 1-3",
     .Offset = kTambQavRingBase + kTambQavRingStride + kTambQavHead,
     .Count = kTambQavQueues - 1,
     .Stride = kTambQavRingStride,
     .Flags = kEmuRegHookStores,
     .Read = TambQavQueueHeadRead,
     .Write = TambQavQueueHeadWritten},
    {.Name = "transmit tail of queues 1-3",
     .Offset = kTambQavRingBase + kTambQavRingStride + kTambQavTail,
     .Count = kTambQavQueues - 1,
     .Stride = kTambQavRingStride,
     .Flags = kEmuRegHookStores,
     .Write = TambQavQueueTailWritten},
    {.Name = "queue frame counter",
     .Offset = kTambQavCounter,
     .Count = kTambQavQueues,
     .Stride = kTambQavRingStride,
     .Flags = kEmuRegHookStores,
     .Read = TambQavCounterRead,
     .Write = TambQavCounterWritten},
};

}  // namespace

void TambQavConfigure(EmuTambModel& f) {
    f.Qav = std::make_unique<EmuTambQavState>();
    EmuReadNumberedFaultKnobs(f.Pci().Desc, "qav_rate_", kTambQavQueues - 1, {"low", "high"}, f.Qav->Rate);
}

// More than a query: it compares the mode bit and the reset count with what was last seen and
// restarts the scheduler when the mode has come on or a reset has happened. It also stands guard
// for f.Qav and f.Link, which the functions of the scheduler dereference without a test.
bool TambQavOwnsTransmit(EmuTambModel& f) {
    if (!f.Qav || !f.Link || !TambQavPart(f)) return false;
    EmuTambQavState& s = TambQavOf(f);
    const bool active = (f.Peek(kTambQavControl) & kTambQavModeOn) != 0;
    if (active && (!s.Active || s.ResetsSeen != f.Resets)) TambQavRestart(f);
    s.Active = active;
    s.ResetsSeen = f.Resets;
    return active;
}

// Expects the tail register to hold the new value already. False tells the caller that this
// scheduler does not handle the queue and the tail write is still to be dealt with.
bool TambQavTailWritten(EmuTambModel& f, uint32_t queue) {
    if (queue >= kTambQavQueues || !TambQavOwnsTransmit(f)) return false;
    EmuTambQavState& s = TambQavOf(f);
    // Plays out the past with the old tail, so frames announced now cannot start before this
    // moment.
    TambQavCatchUp(f);
    EmuTambQavQueue& q = s.Queues[queue];
    const uint32_t head = f.Peek(TambQavBlock(queue) + kTambQavHead);
    const uint32_t tail = f.Peek(TambQavBlock(queue) + kTambQavTail);
    // The queue counts as empty when its head has reached the accepted tail and none of its frames
    // is on the link. The arrival time and credit are refreshed in that case alone; a backlogged
    // queue keeps its place and its earnings.
    const bool was_empty = head == q.Tail && s.InFlightQueue != static_cast<int>(queue);
    if (was_empty && tail != q.Tail) {
        // An idle queue keeps no positive credit; what it owes it has been paying back meanwhile.
        const uint64_t now = f.Host().NowNanoseconds();
        const uint32_t speed = TambQavSpeed(f);
        const double share = TambQavShare(f, queue, speed);
        if (share > 0 && speed != 0 && s.TxOn) {
            // Passing false for waiting drops a positive credit and keeps what is left of a debt,
            // so a pause cannot be saved up for a burst.
            q.Credit = TambQavCreditAt(f, queue, now, share * EmuWireSpeedMbps(speed) / 8000.0, false);
            q.CreditNs = now;
        }
        q.ArrivalNs = now;
    }
    // Frames behind others change no plan; a queue that held none may now go first.
    if (was_empty || !s.Planned || !q.Ready) s.PlanValid = false;
    q.Tail = tail;
    // New work ends a run of idle reads, so the driver's next looks start a fresh count.
    s.IdleReads = 0;
    TambQavCatchUp(f);
    return true;
}

// Does not ask TambQavOwnsTransmit itself, so the caller has to, as the read hook of queues 1-3
// does.
uint32_t TambQavHeadRead(EmuTambModel& f, uint32_t queue) {
    EmuTambQavState& s = TambQavOf(f);
    const uint32_t offset = TambQavBlock(queue) + kTambQavHead;
    // The access is paid for before catching up, so a frame that ends during the access is already
    // visible in the head returned.
    TambQavCharge(f);
    TambQavCatchUp(f);
    uint32_t head = f.Peek(offset);
    EmuTambQavQueue& q = s.Queues[queue];
    const uint64_t now = f.Host().NowNanoseconds();
    // A read after the driver slept, or one that finds the head moved, is no spin.
    const bool slept = now - s.LastReadNs > kTambQavSpinGapNs;
    // The count is shared by the queues while LastHead belongs to each one, so a driver polling
    // several unmoving queues in turn also reaches the limit.
    s.IdleReads = head == q.LastHead && !slept ? s.IdleReads + 1 : 0;
    if (s.IdleReads >= kTambQavSpinReads) {
        // A driver spinning on heads that do not move waits for the next frame to finish.
        s.IdleReads = 0;
        const uint64_t end = TambQavNextEnd(f);
        if (end != kTambQavNever && end > now) {
            // Moves virtual time straight to the end of the next frame, but by at most 10 ms per
            // call, so a launch time far ahead is approached in several steps.
            f.Link->Wire->Charge(std::min(end - now, kTambQavLongestWaitNs));
            TambQavCatchUp(f);
            // The catch-up may have finished the frame, so the head is read again; returning the
            // old one would hide the progress the driver waited for.
            head = f.Peek(offset);
        }
    }
    q.LastHead = head;
    // Read again after the possible jump, so the time skipped here is not mistaken for the
    // driver's sleep at the next read.
    s.LastReadNs = f.Host().NowNanoseconds();
    return head;
}

EmuTambRegRows TambQavRegisterRows() { return kTambQavRows; }

}  // namespace emu
