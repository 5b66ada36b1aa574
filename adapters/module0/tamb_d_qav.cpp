// The Yelk and Frusk adapters' QAV tests: one engine sets the controller up for the test (link in
// internal loopback, QAV registers, transmit rings), fills the enabled queues with one test frame,
// then either runs the strict-priority test or feeds the queues frame by frame and checks, about
// every half second, that each queue got the bandwidth its shaper or launch times allow.
#include "tamb_d_qav.h"

#include <algorithm>
#include <cstring>

#include "kop.h"
#include "kopgeneric.h"
#include "tamb_i.h"
#include "vrexengine_i.h"

namespace {

// Runs the bandwidth, launch-time and priority tests from _VrexYelkQavTestsEngine, which owns the
// configuration and the frame buffer and releases both on a common exit path. Set-up saves the
// registers first, then rebuilds the transmit rings, starts the adapter and programs the queues.
// Global_QavRecords carries the saved registers and the bandwidth figures from call to call, so
// two tests must not run at once. The bandwidth check needs its stage 0 call before the later
// ones, because that call sets the limits, clears the counters and takes the first time stamp.
constexpr char kQavFile[] = "adapters/module0/tamb_d_qav";

constexpr uint32_t kQavEntry = 0x10000;
constexpr uint32_t kQavProgress = 0x100000;
constexpr uint32_t kQavFailure = 0x900000;

// Registers.
constexpr uint32_t kQavTctl = 0x400;
constexpr uint32_t kQavTctlEnable = 1u << 1;
constexpr uint32_t kQavMaxPacket = 0x355C;
constexpr uint32_t kQavControl = 0x3570;
constexpr uint32_t kQavPriorities = 0x3574;
constexpr uint32_t kQavTxBuffers = 0x3404;
constexpr uint32_t kQavAux = 0xB640;
// Clears bits 0, 4, 5, 8 and 9, the five mode flags defined below, so that a setting left from
// before cannot survive a new configuration.
constexpr uint32_t kQavControlClear = 0xFFFFFCCE;
constexpr uint32_t kQavControlMode = 1u << 0, kQavControlMostEmpty = 1u << 4, kQavControlFetchTimer = 1u << 5,
                   kQavControlSr = 1u << 8, kQavControlLaunchTimer = 1u << 9;
constexpr uint32_t kQavControlLaunchField = 0x00100000;  // bits 31:16 = 0x0010
constexpr uint32_t kQavQueueEnable = 1u << 25, kQavQueuePriority = 1u << 27, kQavQueuePrefetch = 0x1F;
constexpr uint32_t kQavCreditSr = 1u << 31;

// The registers a test changes, saved at set-up and written back at the end, in this order.
constexpr uint32_t kQavSaved[] = {0x400,  0x355C, 0x3570, 0x3404, 0x3574, 0xB640, 0x3828,
                                  0x3928, 0x3A28, 0x3B28, 0x3004, 0x3044, 0x300C, 0x304C};
constexpr size_t kQavSavedCount = sizeof(kQavSaved) / sizeof(kQavSaved[0]);

constexpr uint32_t kQavNoQueue = 0xFF;
constexpr uint32_t kQavFrameBytes = 1024;
constexpr uint8_t kQavFrameKind = 2;
constexpr uint32_t kQavLinkSettingsSize = 36;
constexpr uint32_t kQavSpeed1000Full = 0x20, kQavSpeed100Full = 0x8;
constexpr uint64_t kQavRate1000 = 1'000'000'000, kQavRate100 = 100'000'000;
// The bits of one 1024-byte test frame; it has to change together with kQavFrameBytes, or the
// measured bandwidth is scaled wrongly.
constexpr uint64_t kQavFrameBits = 8192;
constexpr uint64_t kQavNsPerSecond = 1'000'000'000;
constexpr uint64_t kQavLaunchLeadNs = 50'000'000;
constexpr uint32_t kQavLaunchWord = 0x20200000;
constexpr uint64_t kQavFrusk = 72;
// Stage 0 fills the queues and stages 1 to 9 are measurements, so nine checks must pass before the
// engine reaches this value and reports success.
constexpr uint32_t kQavLastStage = 10;
constexpr uint32_t kQavIdleLimit = 1000;
constexpr uint32_t kQavPriorityFrames = 10000;
// 10000 empty rounds of 100 microseconds make up the one-second stall limit.
constexpr uint32_t kQavPriorityStall = 10000, kQavPriorityStallWaitUs = 100;
constexpr uint32_t kQavUnderrunFree = 30;
constexpr uint32_t kQavDefaultCreditMax = 0x81DCD000;

// What lives across the calls of one test (the test's process-wide records).
struct QavRecords {
    uint32_t Saved[kQavSavedCount] = {};
    bool IsSaved = false;
    VREX_QAV_BANDWIDTH Bandwidth[VREX_QAV_MAX_QUEUES] = {};
    uint64_t LinkRate = kQavRate100;
    uint64_t LastCheckNs = 0;
};
QavRecords Global_QavRecords;

uint32_t QavRead(VREX_ADAPTER_NODE* node, uint32_t offset) {
    uint32_t value = 0;
    KopReadMacRegister32(node->Handle, offset, &value);
    return value;
}

void QavWrite(VREX_ADAPTER_NODE* node, uint32_t offset, uint32_t value) {
    KopWriteMacRegister32(node->Handle, offset, value);
}

// Queues from 4 up sit in a second register block: queue 3 is at 0x3B28, queue 4 at 0xE128.
uint32_t QavQueueControl(uint32_t queue) { return queue < 4 ? 0x3828 + 0x100 * queue : 0xE028 + 0x40 * queue; }
uint32_t QavCreditControl(uint32_t queue) { return 0x3004 + 0x40 * queue; }
uint32_t QavCreditMax(uint32_t queue) { return 0x300C + 0x40 * queue; }
uint32_t QavFrameCounter(uint32_t queue) { return 0x10014 + 0x100 * queue; }

// The system time in nanoseconds. The family's clock is one 64-bit count of nanoseconds (high word
// above low word), so it is taken whole: splitting it into seconds and nanoseconds would make it run
// back every 2^32 ns.
uint64_t QavNow(VREX_ADAPTER_NODE* node) {
    uint64_t time = 0;
    KopTimesyncGetSystemTime(node->Handle, &time);
    return time;
}

uint64_t QavLinkRate(VREX_ADAPTER_NODE* node) {
    KOP_LINK_SETTINGS settings{};
    settings.Size = kQavLinkSettingsSize;
    KopGetLinkSettings(node->Handle, &settings);
    // Any setting other than exactly 1000 full counts as 100 Mbit/s.
    return settings.ForcedSpeedDuplex == kQavSpeed1000Full ? kQavRate1000 : kQavRate100;
}

// An unknown test gives 0, which the engine takes as having no code of its own and replaces with
// the status of the step that failed.
uint32_t QavFailureStatus(uint32_t test_id) {
    switch (test_id) {
        case VREX_YELK_QAV_BANDWIDTH_1Q: return VREX_QAV_SR_1_QUEUE_TEST;
        case VREX_YELK_QAV_BANDWIDTH_2Q: return VREX_QAV_SR_2_QUEUES_TEST;
        case VREX_YELK_QAV_PRIORITY: return VREX_QAV_PRIORITY_TEST_FAILED;
        case VREX_YELK_QAV_FETCH_CONST_TIME: return VREX_QAV_CONSTANT_FETCH_TIME_TEST;
        default: return 0;
    }
}

const char* QavYesNo(uint8_t value) { return value != 0 ? "Yes" : "No"; }

// A queue's free descriptors less the three the engine keeps back (may be negative).
int64_t QavFree(VREX_ADAPTER_NODE* node, uint32_t queue) {
    uint32_t count = 0;
    KopGetTransmitResourceCountOnQueue(node->Handle, queue, &count);
    // Signed on purpose: 2 free descriptors give -1, which callers read as no room, where an
    // unsigned result would wrap to a huge number.
    return static_cast<int64_t>(count) - 3;
}

void QavSetTransmit(VREX_ADAPTER_NODE* node, bool enable) {
    const uint32_t tctl = QavRead(node, kQavTctl);
    QavWrite(node, kQavTctl, enable ? tctl | kQavTctlEnable : tctl & ~kQavTctlEnable);
}

// Idle slopes are given in the Yelk part's unit; the Frusk part counts 2.5 times coarser.
uint32_t QavSlope(uint64_t mac_id, uint32_t slope) {
    // The product is taken in 64 bits so it cannot overflow; a slope of 1000 becomes 400 for the
    // Frusk part.
    return mac_id == kQavFrusk ? static_cast<uint32_t>(uint64_t{slope} * 10 / 25) : slope;
}

// The launch-time word of a transmit context: the frame leaves at `launch` in the current second.
struct QavLaunch {
    bool Used = false;
    uint64_t MacId = 0;
    uint32_t Value = 0;  // nanoseconds (Frusk) or 32 ns units

    void Start(uint64_t t0) {
        // The 50 ms lead leaves time to fill the queues before the first launch. A time of
        // 5,970,000,000 ns gives 20,000,000 ns, or 625,000 units after the shift by 5.
        const uint64_t at = (t0 + kQavLaunchLeadNs) % kQavNsPerSecond;
        Value = static_cast<uint32_t>(MacId == kQavFrusk ? at : at >> 5);
    }
    void Advance() {
        // Steps one millisecond per frame, 31,250 units of 32 ns being 1,000,000 ns, and wraps at
        // the full second.
        Value = MacId == kQavFrusk ? (Value + 1'000'000) % 1'000'000'000 : (Value + 31'250) % 31'250'000;
    }
};

// Sends one frame of the filled ring on `queue`, behind its launch time when launch times are used.
void QavSendOne(VREX_ADAPTER_NODE* node, uint32_t queue, QavLaunch& launch) {
    if (launch.Used) {
        // The launch time belongs to the one frame that follows, so a fresh context descriptor is
        // queued ahead of each frame. With launch times in use, a send therefore takes room for
        // the context as well as for the frame.
        uint32_t descriptor[4] = {0, 0, kQavLaunchWord, 0};
        // Limits the launch value to its field, the low 30 bits for Frusk and the low 25 bits
        // otherwise, matching the ranges QavLaunch keeps.
        const uint32_t keep = launch.MacId == kQavFrusk ? 0xC0000000u : 0xFE000000u;
        descriptor[1] = (descriptor[1] & keep) | (launch.Value & ~keep);
        KopTransmitDataAndDescriptorOnQueue(node->Handle, queue, nullptr, 0, nullptr, descriptor);
        launch.Advance();
    }
    uint32_t count = 1;
    KopTransmitPackets(node->Handle, queue, nullptr, 0, 0, &count);
}

// Frames per half second from `frames` sent in `elapsed_ns`; the interval stays when no time was
// measured, and never drops below one frame.
uint64_t QavCheckInterval(uint64_t frames, uint64_t elapsed_ns, uint64_t interval) {
    if (elapsed_ns == 0) {
        KopDebugPrint(kQavFailure, "No time passed: the check interval stays %u\n", static_cast<uint32_t>(interval));
        return interval;
    }
    const unsigned __int128 value = static_cast<unsigned __int128>(frames) * 5'000'000'000ull / elapsed_ns / 10;
    // The engine divides by this value, so a result of 0 from a very slow transmitter must not get
    // through.
    return std::max<uint64_t>(1, static_cast<uint64_t>(value));
}

}  // namespace

// Points into the process-wide record, so the figures change with later checks and are cleared
// when the next bandwidth test starts. An out-of-range queue gives null.
const VREX_QAV_BANDWIDTH* _VrexYelkQavBandwidth(uint32_t queue) {
    return queue < VREX_QAV_MAX_QUEUES ? &Global_QavRecords.Bandwidth[queue] : nullptr;
}

// Zero saves, any other value restores. Saving overwrites the earlier copy, so it has to come
// before the first register change of a test.
void _VrexYelkSaveRestoreQavRegisters(VREX_ADAPTER_NODE* node, uint32_t restore) {
    QavRecords& r = Global_QavRecords;
    if (restore == 0) {
        for (size_t i = 0; i < kQavSavedCount; ++i) r.Saved[i] = QavRead(node, kQavSaved[i]);
        r.IsSaved = true;
        KopDebugPrint(kQavProgress, "MAC registers being changed in QAV test SAVED !\n");
        return;
    }
    // Makes a restore harmless when nothing was saved, as when the engine fails before set-up, and
    // keeps a second restore from writing old values again.
    if (!r.IsSaved) return;
    for (size_t i = 0; i < kQavSavedCount; ++i) QavWrite(node, kQavSaved[i], r.Saved[i]);
    r.IsSaved = false;
    KopDebugPrint(kQavProgress, "MAC registers changed during QAV test RESTORED !\n");
}

uint32_t _VrexSetQavConfigurationGlobalParameters(VREX_ADAPTER_NODE* node, const VREX_QAV_CONFIGURATION* c) {
    KopDebugPrint(kQavEntry, "Entering _VrexSetQavConfigurationGlobalParameters function.....\n");
    if (c->TxPacketMaxSize > VREX_QAV_MAX_PACKET_SIZE) {
        KopDebugPrint(kQavFailure, "TxPacketMaxSize out of range\n");
        return 1;
    }
    // The register counts in 64-byte units, so 4096 is written as 64. This write precedes the
    // policy checks, so an unknown policy returns 1 with the new packet size already in place.
    QavWrite(node, kQavMaxPacket, c->TxPacketMaxSize / 64);
    KopDebugPrint(kQavProgress,
                  "Settings applied to hardware:\nNumber of queues:\t%d\nQAV mode active:\t%s\nFetching policy:\t%s\n"
                  "Launch policy:\t%s\nFetch timer enabled:\t%s\nLaunch timer enabled:\t%s\nMAX packet size:\t%d\n",
                  c->NumberOfQueues, QavYesNo(c->QavModeActive),
                  c->FetchingPolicy == 1 ? "Most Empty First" : "Round Robin", c->LaunchPolicy == 1 ? "SR" : "SP",
                  QavYesNo(c->FetchTimerEnabled), QavYesNo(c->LaunchTimerEnabled), c->TxPacketMaxSize);
    uint32_t control = QavRead(node, kQavControl) & kQavControlClear;
    if (c->FetchingPolicy == 1) {
        control |= kQavControlMostEmpty;
    } else if (c->FetchingPolicy != 0) {
        KopDebugPrint(kQavFailure, "Unknown fetching policy type !\n");
        return 1;
    }
    if (c->FetchTimerEnabled != 0) control |= kQavControlFetchTimer;
    if (c->LaunchPolicy == 1) {
        control |= kQavControlSr;
    } else if (c->LaunchPolicy != 0) {
        KopDebugPrint(kQavFailure, "Unknown transmission policy type !\n");
        return 1;
    }
    // Replaces the whole upper half of the register while keeping the flags gathered so far in the
    // lower half.
    if (c->LaunchTimerEnabled != 0) control = (control & 0xFFFF) | kQavControlLaunchTimer | kQavControlLaunchField;
    if (c->QavModeActive != 0) control |= kQavControlMode;
    // The mode bits are collected first and written once, so the controller does not pass through
    // half-configured modes.
    QavWrite(node, kQavControl, control);
    return 0;
}

// Programs one queue and returns 1 for a value out of range. The first checks come before any
// write; the priority and slope check for queues 0 and 1 comes after the buffer and control
// registers have been written, so the caller has to restore them on failure.
uint32_t _VrexSetQavConfigurationQueueParameters(VREX_ADAPTER_NODE* node, uint32_t queue,
                                                 const VREX_QAV_CONFIGURATION* c) {
    KopDebugPrint(kQavEntry, "Entering _VrexSetQavConfigurationQueueParameters function .....\n");
    if (queue >= c->NumberOfQueues || c->Queues == nullptr) {
        KopDebugPrint(kQavFailure, "QAV queue config parameter out of range!\n");
        return 1;
    }
    const VREX_QAV_QUEUE_ENTRY& e = c->Queues[queue];
    KopDebugPrint(kQavProgress,
                  "Settings applied for queue #%d:\nQueue is :\t%s\nMain queue priority:\t%d\nSR mode enabled:\t%s\n"
                  "QAV queue priority:\t%d\nIdle slope:\t0x%04X\nCredit Max:\t0x%08X\nQueue Tx buffer size:\t%d\n"
                  "Tx prefetch threshold:\t%d\n\n",
                  queue, e.Enabled != 0 ? "Enabled" : "Disabled", e.MainQueuePriority, QavYesNo(e.SrModeEnabled),
                  e.QavQueuePriority, e.IdleSlope, e.CreditMax, e.TxBufferSize, e.TxPrefetchThreshold);
    if (e.MainQueuePriority > 1 || e.TxBufferSize > VREX_QAV_MAX_TX_BUFFER ||
        e.TxPrefetchThreshold > VREX_QAV_MAX_PREFETCH) {
        KopDebugPrint(kQavFailure, "QAV queue config parameter out of range!\n");
        return 1;
    }
    // The 6-bit fields of 0x3404 and the 2-bit fields of 0x3574 end with the register: queues
    // beyond them have no field there.
    if (6 * queue + 6 <= 32) {
        const uint32_t mask = 0x3Fu << (6 * queue);
        QavWrite(node, kQavTxBuffers, (QavRead(node, kQavTxBuffers) & ~mask) | (e.TxBufferSize << (6 * queue) & mask));
    }
    const uint32_t control_register = QavQueueControl(queue);
    uint32_t control = QavRead(node, control_register) & ~(kQavQueuePrefetch | kQavQueuePriority);
    control |= e.TxPrefetchThreshold | (e.MainQueuePriority != 0 ? kQavQueuePriority : 0);
    // A disabled queue loses its priority bit too, whatever MainQueuePriority asks for.
    control = e.Enabled != 0 ? control | kQavQueueEnable : control & ~(kQavQueueEnable | kQavQueuePriority);
    QavWrite(node, control_register, control);
    // The credit registers are programmed for queues 0 and 1 alone; for higher queues the slope,
    // the credit limit and the SR flag are ignored.
    if (queue < 2) {
        if (e.QavQueuePriority > 3 || e.IdleSlope > VREX_QAV_MAX_IDLE_SLOPE) {
            KopDebugPrint(kQavFailure, "QAV queue config parameter out of range!\n");
            return 1;
        }
        // Keeps bits 16 to 30 as the hardware had them and replaces the SR flag in bit 31 and the
        // slope in the low 16 bits.
        const uint32_t credit = QavRead(node, QavCreditControl(queue)) & 0x7FFF0000u;
        const uint32_t sr = e.SrModeEnabled != 0 ? kQavCreditSr : 0;
        QavWrite(node, QavCreditControl(queue), credit | sr | (e.IdleSlope & 0xFFFF));
        QavWrite(node, QavCreditMax(queue), (QavRead(node, QavCreditMax(queue)) & 0xFFFF0000u) | e.CreditMax);
    }
    // Two bits per queue fill the register at queue 15; a shift for queue 16 would be undefined.
    if (2 * queue + 2 <= 32) {
        const uint32_t mask = 0x3u << (2 * queue);
        QavWrite(node, kQavPriorities,
                 (QavRead(node, kQavPriorities) & ~mask) | (uint32_t{e.QavQueuePriority} << (2 * queue) & mask));
    }
    return 0;
}

uint32_t _VrexConfigureQavTest(VREX_ADAPTER_NODE* node, uint32_t test_id, KOP_LINK_SETTINGS* link,
                               VREX_QAV_CONFIGURATION* c) {
    KopDebugPrint(kQavEntry, "Entering _VrexConfigureQavTest function .....\n");
    // Saving comes before anything can fail, so the engine can restore the registers after any
    // failed set-up.
    _VrexYelkSaveRestoreQavRegisters(node, 0);
    KopSetTxDescriptorType(node->Handle, 0);
    KopSetRxDescriptorType(node->Handle, 0);
    if (link == nullptr) {
        KopDebugPrint(kQavFailure, "Link settings pointer doesn't point to valid object !\n");
        return 1;
    }
    *link = KOP_LINK_SETTINGS{};
    link->Size = kQavLinkSettingsSize;
    link->ForcedSpeedDuplex = kQavSpeed1000Full;
    link->LoopbackMode = 1;
    c->QavModeActive = 1;
    c->TxPacketMaxSize = 4096;
    c->FetchingPolicy = 1;
    c->LaunchPolicy = 1;
    c->FetchTimerEnabled = 0;
    c->LaunchTimerEnabled = 0;
    c->NumberOfQueues = static_cast<uint8_t>(std::min<uint32_t>(KopGetTxQueueCount(node->Handle), 0xFF));
    // Starts from disabled queues with the full idle slope; the cases below then change just the
    // queues their test uses.
    for (uint32_t q = 0; q < c->NumberOfQueues && c->Queues != nullptr; ++q) {
        c->Queues[q] = VREX_QAV_QUEUE_ENTRY{};
        c->Queues[q].IdleSlope = VREX_QAV_MAX_IDLE_SLOPE;
    }
    const uint64_t mac_id = KopGetMacType(node->Handle);
    const uint32_t n = c->Queues != nullptr ? c->NumberOfQueues : 0;
    // Gives null for a queue the adapter lacks, so the two-queue set-up does not write past the
    // array on a part with one queue.
    auto queue = [&](uint32_t q) -> VREX_QAV_QUEUE_ENTRY* { return q < n ? &c->Queues[q] : nullptr; };
    auto stream = [&](uint32_t q, uint32_t buffer, uint32_t slope, uint32_t credit_max) {
        VREX_QAV_QUEUE_ENTRY* e = queue(q);
        if (e == nullptr) return;
        e->Enabled = 1;
        e->SrModeEnabled = 1;
        e->TxBufferSize = buffer;
        e->IdleSlope = QavSlope(mac_id, slope);
        e->CreditMax = credit_max;
    };
    uint32_t descriptors = 32;
    switch (test_id) {
        case VREX_YELK_QAV_BANDWIDTH_1Q:
            // The 25 percent slope here, and the 25 and 12 percent of the two-queue test, must
            // agree with the rates _VrexYelkQavCheckBandwidth expects: a quarter and 3/25 of the
            // link rate.
            stream(0, 20, VREX_QAV_MAX_IDLE_SLOPE * 25 / 100, kQavDefaultCreditMax);
            break;
        case VREX_YELK_QAV_BANDWIDTH_2Q:
            stream(0, 10, VREX_QAV_MAX_IDLE_SLOPE * 25 / 100, kQavDefaultCreditMax);
            stream(1, 10, VREX_QAV_MAX_IDLE_SLOPE * 12 / 100, 0x81C9C000);
            break;
        case VREX_YELK_QAV_PRIORITY:
            for (uint32_t q = 0; q < n; ++q) {
                c->Queues[q].Enabled = 1;
                // Shares the same total of 20 among the queues, 5 each with four queues. With no
                // queues the loop does not run, so there is no division by zero.
                c->Queues[q].TxBufferSize = 20 / n;
                if (q < 2) {
                    c->Queues[q].SrModeEnabled = 1;
                    c->Queues[q].IdleSlope = 0;
                    c->Queues[q].CreditMax = kQavDefaultCreditMax;
                }
            }
            link->AutoNegEnabled = 1;
            link->AutoNegAdvertisedSpeedDuplex = kQavSpeed100Full;
            link->ForcedSpeedDuplex = kQavSpeed100Full;
            link->LoopbackMode = 2;
            link->FamilyFlag = 1;
            // Policy 0 is strict priority, the behaviour this test checks; the others keep the SR
            // policy set above.
            c->LaunchPolicy = 0;
            descriptors = 384;
            break;
        case VREX_YELK_QAV_FETCH_CONST_TIME:
            // With the full slope the launch times, one per millisecond, set the pace instead of
            // the shaper.
            stream(0, 20, VREX_QAV_MAX_IDLE_SLOPE, kQavDefaultCreditMax);
            c->FetchTimerEnabled = 1;
            break;
        default:
            KopDebugPrint(kQavFailure, "Unknown QAV test !\n");
            return 1;
    }
    KopTambFamilyState* state = _KopTambGetFamilyState(node->Handle);
    if (state == nullptr || state->tx_queues == nullptr) {
        KopDebugPrint(kQavFailure, "TxControl points to NULL !\n");
        return 1;
    }
    // The old rings go first because the test needs its own depth, 32 descriptors per queue or 384
    // for the priority test, with buffers for all queues together.
    KopFreeTransmitResources(node->Handle);
    const uint32_t buffer = std::min<uint32_t>(KopGetMaximumDmaAllocationSize(), 16384);
    const uint32_t buffers = descriptors * std::max<uint32_t>(c->NumberOfQueues, 1);
    uint32_t status = _KopAllocateTransmitBuffers(node->Handle, buffers, buffer, 256);
    if (status != KOP_SUCCESS && status != KOP_RESOURCE_ALLOCATION_SUCCEEDED_BUT_ALLOCATED) return 1;
    if (KopAllocateTransmitResources(node->Handle, descriptors, 0) != KOP_SUCCESS) return 1;
    status = _VrexStartAdapterForTest(node, nullptr, link, 1);
    if (status != KOP_SUCCESS) return status;
    uint32_t result = _VrexSetQavConfigurationGlobalParameters(node, c);
    // Stops at the first queue that is refused, and the nonzero result makes the engine skip the
    // test.
    for (uint32_t q = 0; q < c->NumberOfQueues && result == 0; ++q) {
        result = _VrexSetQavConfigurationQueueParameters(node, q, c);
    }
    QavWrite(node, kQavAux, 0);
    return result;
}

// Picks the queue for the next frame, or kQavNoQueue when there is no room or the test is unknown.
// The underrun count grows once per call that finds a queue nearly drained, so it counts polls and
// not separate events. Stage 0 resets it, since the queues are still being filled then.
uint32_t _VrexYelkQavNextQueue(VREX_ADAPTER_NODE* node, uint32_t test_id, uint32_t stage, uint32_t* underruns) {
    if (stage == 0 && underruns != nullptr) *underruns = 0;
    uint32_t candidate = 0;
    int64_t free = 0;
    switch (test_id) {
        case VREX_YELK_QAV_BANDWIDTH_1Q:
        case VREX_YELK_QAV_FETCH_CONST_TIME:
            free = QavFree(node, 0);
            if (stage >= 1 && free >= kQavUnderrunFree && underruns != nullptr) ++*underruns;
            break;
        case VREX_YELK_QAV_BANDWIDTH_2Q: {
            const int64_t free0 = QavFree(node, 0);
            const int64_t free1 = QavFree(node, 1);
            // Feeds the queue with more room, so neither runs dry while the other is topped up.
            // Free counts of 7 and 17 pick queue 1, and a tie also goes to queue 1.
            candidate = free0 <= free1 ? 1 : 0;
            free = candidate == 1 ? free1 : free0;
            if (stage >= 1 && (free0 >= kQavUnderrunFree || free1 >= kQavUnderrunFree) && underruns != nullptr) {
                ++*underruns;
            }
            break;
        }
        default:
            KopDebugPrint(kQavFailure, "Unknown QAV test !\n");
            return kQavNoQueue;
    }
    return free > 0 ? candidate : kQavNoQueue;
}

// Stage 0 sets the limits and the starting point; later stages measure the frames sent since the
// previous call. Lowest and Highest span the whole test, so a single bad interval is enough to
// fail it.
bool _VrexYelkQavCheckBandwidth(VREX_ADAPTER_NODE* node, uint32_t test_id, uint32_t stage) {
    QavRecords& r = Global_QavRecords;
    KopDebugPrint(kQavProgress, "\n << QAV benchmarks [%d] >>\n", stage);
    const uint64_t now = QavNow(node);
    r.LinkRate = QavLinkRate(node);
    const uint32_t n = std::min<uint32_t>(KopGetTxQueueCount(node->Handle), VREX_QAV_MAX_QUEUES);
    bool result = true;
    if (stage == 0) {
        std::memset(r.Bandwidth, 0, sizeof(r.Bandwidth));
        const uint64_t rate = r.LinkRate;
        switch (test_id) {
            case VREX_YELK_QAV_BANDWIDTH_1Q: r.Bandwidth[0].Expected = rate / 4; break;
            case VREX_YELK_QAV_BANDWIDTH_2Q:
                // At 1 Gbit/s this expects 250,000,000 for queue 0 and 120,000,000 for queue 1.
                r.Bandwidth[0].Expected = rate / 4;
                r.Bandwidth[1].Expected = rate * 3 / 25;
                break;
            // One 8192-bit frame per millisecond is 8,192,000 bits per second at 1 Gbit/s, the
            // pace QavLaunch::Advance sets.
            case VREX_YELK_QAV_FETCH_CONST_TIME: r.Bandwidth[0].Expected = rate * 8192 / 1'000'000; break;
            default:
                KopDebugPrint(kQavFailure, "Unknown QAV test !\n");
                r.LastCheckNs = now;
                return false;
        }
        for (uint32_t q = 0; q < n; ++q) {
            VREX_QAV_BANDWIDTH& b = r.Bandwidth[q];
            // The band is 5 percent either way: 250,000,000 allows 237,500,000 to 262,500,000.
            // Queues outside the test expect 0, and since their counters are not read later they
            // measure 0 and pass.
            b.ExpectedMin = b.Expected * 95 / 100;
            b.ExpectedMax = b.Expected * 105 / 100;
            // Starting the low mark at the link rate and the high mark at 0 lets the first
            // measurement set both.
            b.Lowest = rate;
            b.Highest = 0;
            QavWrite(node, QavFrameCounter(q), 0);
            KopDebugPrint(kQavProgress, "Queue [%d]\n\tBWexp_min\t:%d\tBWexp\t:%d\tBWexp_max\t:%d\n", q,
                          static_cast<uint32_t>(b.ExpectedMin), static_cast<uint32_t>(b.Expected),
                          static_cast<uint32_t>(b.ExpectedMax));
        }
        r.LastCheckNs = now;
        return true;
    }
    const uint64_t elapsed = now - r.LastCheckNs;
    uint64_t frames[VREX_QAV_MAX_QUEUES] = {};
    const uint32_t counted = test_id == VREX_YELK_QAV_BANDWIDTH_2Q ? 2 : 1;
    for (uint32_t q = 0; q < counted && q < n; ++q) {
        frames[q] = QavRead(node, QavFrameCounter(q));
        // Clearing the counter makes the next reading cover its own interval only.
        QavWrite(node, QavFrameCounter(q), 0);
    }
    if (elapsed == 0) KopDebugPrint(kQavFailure, "No time passed since the last check: no bandwidth measured\n");
    for (uint32_t q = 0; q < n; ++q) {
        VREX_QAV_BANDWIDTH& b = r.Bandwidth[q];
        // Without elapsed time nothing can be measured: the bandwidth counts as none.
        b.Last = elapsed == 0 ? 0
                              : static_cast<uint64_t>(static_cast<unsigned __int128>(frames[q]) * r.LinkRate *
                                                      kQavFrameBits / elapsed);
        b.Lowest = std::min(b.Lowest, b.Last);
        b.Highest = std::max(b.Highest, b.Last);
    }
    for (uint32_t q = 0; q < n && result; ++q) {
        const VREX_QAV_BANDWIDTH& b = r.Bandwidth[q];
        KopDebugPrint(kQavProgress, "Queue [%d]\n\tBWmin\t:%d\tBW\t:%d\tBWmax\t:%d\n", q,
                      static_cast<uint32_t>(b.Lowest), static_cast<uint32_t>(b.Last),
                      static_cast<uint32_t>(b.Highest));
        // Besides staying inside the band, the spread between the slowest and fastest interval may
        // not exceed 5 percent of the expected rate, 12,500,000 for a queue expected at
        // 250,000,000. An interval without elapsed time measures 0 and fails any queue with a
        // nonzero expectation.
        if (b.Lowest < b.ExpectedMin || b.Highest > b.ExpectedMax || b.Highest - b.Lowest > b.Expected * 5 / 100) {
            result = false;
        }
    }
    r.LastCheckNs = now;
    return result;
}

// Runs one round per queue, leaving out one more of the low-numbered queues each time, and expects
// the lowest queue still in use to win the link. It must be entered with the transmitter off and
// the frame already loaded into the rings.
uint32_t _VrexYelkQavPriorityTest(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(kQavEntry, "Entering _VrexYelkQavPriorityTest function .....\n");
    const uint32_t n = std::min<uint32_t>(KopGetTxQueueCount(node->Handle), VREX_QAV_MAX_QUEUES);
    bool failed = false;
    uint64_t sent[VREX_QAV_MAX_QUEUES] = {};
    for (uint32_t s = 0; s < n && !failed; ++s) {
        for (uint32_t q = 0; q < n; ++q) {
            QavWrite(node, QavFrameCounter(q), 0);
            sent[q] = 0;
            // Queues from s up are filled while the transmitter is off, so they compete from a
            // full start. This first fill is not added to `sent`.
            if (q >= s) {
                uint32_t count = 0xFFFFFFFF;
                KopTransmitPackets(node->Handle, q, nullptr, 0, 0, &count);
            }
        }
        QavSetTransmit(node, true);
        uint64_t total = 0;
        uint32_t empty_cycles = 0;
        while (total <= kQavPriorityFrames && empty_cycles < kQavPriorityStall) {
            const uint64_t before = total;
            for (uint32_t q = s; q < n; ++q) {
                uint32_t free = 0;
                if (KopGetTransmitResourceCountOnQueue(node->Handle, q, &free) != KOP_SUCCESS || free == 0) continue;
                // The count goes in as the room available and is read back as the number of frames
                // taken, so what is summed is what the queue accepted.
                uint32_t count = free;
                if (KopTransmitPackets(node->Handle, q, nullptr, 0, 0, &count) != KOP_SUCCESS) continue;
                // Refills are possible once the hardware has freed descriptors, so these sums show
                // which queue was actually served.
                sent[q] += count;
                total += count;
            }
            // A transmitter that takes nothing for a whole second ends the run (no endless loop).
            if (total == before) {
                ++empty_cycles;
                KopDelayMicroseconds(kQavPriorityStallWaitUs);
            } else {
                empty_cycles = 0;
            }
        }
        QavSetTransmit(node, false);
        KopDebugPrint(kQavProgress, "Test Queues [%d-%d] [packet sent, HW counters]\n", s, n);
        for (uint32_t q = 0; q < n; ++q) {
            KopDebugPrint(kQavProgress, "\tQueue %d:\t%d\t%d\n", q, static_cast<uint32_t>(sent[q]),
                          QavRead(node, QavFrameCounter(q)));
            // Queue s must have been refilled, and any other queue may have taken one frame at
            // most. With s = 1 of four queues, a run of 0, 10001, 1, 0 passes and 0, 10000, 2, 0
            // fails.
            if (q == s ? sent[q] == 0 : sent[q] >= 2) failed = true;
        }
        // Lets the frames left in the lower-priority queues drain for 100 ms, then stops the
        // transmitter again so the next round can fill its queues at rest.
        QavSetTransmit(node, true);
        KopDelayMilliseconds(100);
        QavSetTransmit(node, false);
    }
    if (failed) KopDebugPrint(kQavFailure, "QAV Priority Test FAILED");
    // The rings were sized for this test, so they are released and the adapter is started again
    // without the test's link settings.
    KopFreeTransmitResources(node->Handle);
    _VrexStartAdapterForTest(node, nullptr, nullptr, 1);
    return failed ? VREX_QAV_PRIORITY_TEST_FAILED : 0;
}

// Drives one test from allocation to clean-up. Failures fall through to the common exit instead of
// returning, so the registers are put back and the memory released on every path after the node
// check. The stop flag is not polled; the loops end by their own limits.
uint32_t _VrexYelkQavTestsEngine(VREX_ADAPTER_NODE* node, uint32_t test_id, void* /*argument*/, int32_t* /*stop*/) {
    KopDebugPrint(kQavEntry, "Entering _VrexYelkQavTestsEngine function .....\n");
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    const uint32_t failure = QavFailureStatus(test_id);
    const uint32_t queues = KopGetTxQueueCount(node->Handle);
    VREX_QAV_CONFIGURATION config{};
    KOP_LINK_SETTINGS link{};
    uint8_t* frame = nullptr;
    uint32_t underruns = 0;
    uint32_t result = 0;
    config.Queues = static_cast<VREX_QAV_QUEUE_ENTRY*>(
        KopAllocateMemory(std::max<uint32_t>(queues, 1) * sizeof(VREX_QAV_QUEUE_ENTRY), kQavFile, __LINE__));
    if (config.Queues == nullptr) {
        result = failure != 0 ? failure : KOP_RESOURCE_ALLOCATION_FAILED;
    } else {
        std::memset(config.Queues, 0, std::max<uint32_t>(queues, 1) * sizeof(VREX_QAV_QUEUE_ENTRY));
        const uint32_t setup = _VrexConfigureQavTest(node, test_id, &link, &config);
        if (setup != 0) {
            // Reports the test's own failure code in place of the set-up status; the raw status
            // gets through for an unknown test, which has no such code.
            result = failure != 0 ? failure : setup;
        } else {
            frame = static_cast<uint8_t*>(KopAllocateMemory(config.TxPacketMaxSize, kQavFile, __LINE__));
            if (frame == nullptr) result = failure != 0 ? failure : KOP_RESOURCE_ALLOCATION_FAILED;
        }
    }
    if (result == 0) {
        const uint32_t tctl = QavRead(node, kQavTctl);
        // The transmitter stays off while the frame is loaded, so the measurement can begin with
        // full queues. The value read before is kept for switching it on again later.
        QavWrite(node, kQavTctl, tctl & ~kQavTctlEnable);
        std::memset(frame, 0, config.TxPacketMaxSize);
        VrexBuildPacket(node, nullptr, kQavFrameKind, 0, kQavFrameBytes, nullptr, 0, frame);
        for (uint32_t q = 0; q < config.NumberOfQueues; ++q) {
            if (config.Queues[q].Enabled == 0) continue;
            uint32_t count = 0xFFFFFFFF;
            KopLoadPackets(node->Handle, q, frame, kQavFrameBytes, kQavFrameBytes, &count);
        }
        if (test_id == VREX_YELK_QAV_PRIORITY) {
            result = _VrexYelkQavPriorityTest(node);
        } else {
            const uint64_t t0 = QavNow(node);
            QavLaunch launch;
            launch.MacId = KopGetMacType(node->Handle);
            launch.Used = config.FetchTimerEnabled != 0 || config.LaunchTimerEnabled != 0;
            launch.Start(t0);
            // The launch-time test sends one frame per millisecond, so about seven frames leave
            // during one 7 ms wait; the shaped queues drain much faster and are polled every 20
            // microseconds.
            const uint32_t idle_wait_us = test_id == VREX_YELK_QAV_FETCH_CONST_TIME ? 7000 : 20;
            uint32_t stage = 0;
            uint64_t sent = 0;
            uint64_t interval = 1000;
            uint32_t idle = 0;
            bool done = false;
            while (!done) {
                const uint32_t q = _VrexYelkQavNextQueue(node, test_id, stage, &underruns);
                if (stage >= kQavLastStage) break;
                if (stage == 0) {
                    if (q == kQavNoQueue) {
                        // The queues are full now. The transmitter is switched on just before the
                        // stage 0 call clears the counters and takes the first time stamp.
                        QavWrite(node, kQavTctl, tctl | kQavTctlEnable);
                        if (!_VrexYelkQavCheckBandwidth(node, test_id, 0)) break;
                        stage = 1;
                    } else {
                        QavSendOne(node, q, launch);
                        ++sent;
                    }
                    continue;
                }
                if (q == kQavNoQueue) {
                    KopDelayMicroseconds(idle_wait_us);
                    // About 1000 waits in a row without room mean the transmitter is stuck. That
                    // is around 20 ms, or 7 seconds for the launch-time test, and ends below the
                    // last stage, so it counts as a failure.
                    if (++idle >= kQavIdleLimit) break;
                    continue;
                }
                QavSendOne(node, q, launch);
                // The first 1000 frames serve to measure the pace since t0, and the interval is
                // then set to about half a second of traffic. At 250 Mbit/s it becomes about
                // 15258, so frame 1000 triggers no check; at one frame per millisecond it becomes
                // about 500, and 1000 is checked at once.
                if (sent == interval) {
                    interval = QavCheckInterval(sent, QavNow(node) - t0, interval);
                    KopDebugPrint(kQavProgress, "\nTraffic parameters checked each %d packets.\n",
                                  static_cast<uint32_t>(interval));
                }
                if (sent % interval == 0) {
                    // A failed check ends the loop in the stage it failed: a failure in the last
                    // stage must not read as the loop reaching its end.
                    if (!_VrexYelkQavCheckBandwidth(node, test_id, stage)) {
                        done = true;
                    } else {
                        ++stage;
                    }
                }
                // A frame was sent, so the run of idle waits starts over; the limit applies to
                // consecutive waits.
                idle = 1;
                ++sent;
            }
            // Leaving the loop through a failed check or the idle limit keeps the stage below 10
            // and gives the failure code.
            result = stage >= kQavLastStage ? 0 : failure;
        }
    }
    KopDebugPrint(kQavProgress, "\nUnderruns detected:\t%d\n", underruns);
    KopFreeMemory(frame, kQavFile, __LINE__);
    KopFreeMemory(config.Queues, kQavFile, __LINE__);
    // Runs after failed set-ups too, and writes nothing if the configuration memory could not be
    // had, because no registers were saved then.
    _VrexYelkSaveRestoreQavRegisters(node, 1);
    return result;
}
