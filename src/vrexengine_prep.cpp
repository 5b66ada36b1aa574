// Preparing an adapter for a test: the usable-link rule, the link poll, the progress callback, the
// start of an adapter for a test, the wait for link, the generic link test and the family's default
// link settings; and the multi-queue receive with its per-queue counters.
#include <cstring>

#include "vrex.h"
#include "vrexengine_i.h"

namespace {

// Stands in for a timeout of 0 in _VrexPollForValidLink, so 0 there means "wait up to 20 seconds",
// not "don't wait". A direct call to _VrexPollForValidLinkUntil gets no such replacement.
constexpr uint32_t kVrexPrepDefaultPollMs = 20000;
// The step is slept before each check, so even a link that is already up costs 100 ms, and a
// 20,000 ms timeout allows about 200 checks at most.
constexpr uint32_t kVrexPrepPollStepMs = 100;
constexpr uint32_t kVrexPrepK1MacType = 0x36;

// Loopback modes under which a link that is down still carries frames.
bool VrexPrepLoopbackCarries(uint32_t mode) { return (mode >= 1 && mode <= 3) || (mode >= 5 && mode <= 7); }

}  // namespace

// Each call refreshes node->LinkState before judging it, and later code reads the loopback mode
// from that stored copy. Loopback mode 4 is not among the carrying modes: with mode 4 the link
// itself must be up, while mode 2 is usable with the link down.
bool _VrexCheckForValidLinkState(VREX_ADAPTER_NODE* node) {
    if (node == nullptr) return false;
    KopGetLinkState(node->Handle, &node->LinkState);
    const bool usable = node->LinkState.LinkEstablished != 0 || VrexPrepLoopbackCarries(node->LinkState.LoopbackMode);
    KopDebugPrint(KOP_DEBUG_GET_LINK,
                  "_VrexCheckForValidLinkState - link: %s, speed: 0x%x, loopback: 0x%x, returning %s\n",
                  node->LinkState.LinkEstablished != 0 ? "TRUE" : "FALSE", node->LinkState.LinkSpeedDuplex,
                  node->LinkState.LoopbackMode, usable ? "TRUE" : "FALSE");
    return usable;
}

// No timer drives the callback: it runs only when a test loop passes through here, so
// CallbackInterval is the shortest gap between two calls and a slow loop stretches it.
void _VrexDetermineAndRunTxRxCallback(VREX_ADAPTER_NODE* node) {
    if (node == nullptr) return;
    const uint64_t per_ms = KopGetTimeStampsPerMillisecond();
    if (per_ms == 0) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC | KOP_DEBUG_DIAGNOSTIC_FAILURES,
                      "_VrexDetermineAndRunTxRxCallback: Kop returned 0 TimestampsPerMicrosecond\n");
        return;
    }
    if (node->CallbackInterval == 0 || node->Callback == nullptr) return;
    // Time stamps are ticks, so dividing by ticks per millisecond gives milliseconds. With 1,000
    // ticks per millisecond, a difference of 2,500,000 is 2,500 ms, which fires an interval of
    // 2,000.
    const uint32_t elapsed = static_cast<uint32_t>((KopGetTimeStamp() - node->CallbackLastTime) / per_ms);
    if (elapsed >= node->CallbackInterval) {
        node->Callback(node->CallbackContext);
        // Stamped again after the callback returns, so the time the callback itself takes does not
        // count toward the next interval.
        node->CallbackLastTime = KopGetTimeStamp();
    }
}

bool _VrexPollForValidLink(VREX_ADAPTER_NODE* node, int32_t* stop, uint32_t timeout_ms) {
    if (node == nullptr) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "Warning: %s called with invalid Adapter parameter\n",
                      "_VrexPollForValidLink");
        return false;
    }
    // A family's own poll takes over completely and receives the timeout unchanged, so it has to
    // handle 0 itself.
    if (node->Functions.VrexFuncPollForValidLink != nullptr) {
        return node->Functions.VrexFuncPollForValidLink(node, stop, timeout_ms);
    }
    return _VrexPollForValidLinkUntil(node, stop, timeout_ms == 0 ? kVrexPrepDefaultPollMs : timeout_ms);
}

bool _VrexPollForValidLinkUntil(VREX_ADAPTER_NODE* node, int32_t* stop, uint32_t timeout) {
    const uint64_t start = KopGetTimeStamp();
    int32_t local_stop = 0;
    // Callers may pass no stop flag. The local one stays 0, which leaves the timeout or a usable
    // link to end the loop.
    if (stop == nullptr) stop = &local_stop;
    while (*stop != 1) {
        KopDelayMilliseconds(kVrexPrepPollStepMs);
        _VrexDetermineAndRunTxRxCallback(node);
        const bool usable = _VrexCheckForValidLinkState(node);
        const uint64_t per_ms = KopGetTimeStampsPerMillisecond();
        // Without a tick rate no time can be measured. Elapsed is then set to the timeout, so the
        // loop ends after one check instead of running forever.
        const uint64_t elapsed = per_ms != 0 ? (KopGetTimeStamp() - start) / per_ms : timeout;
        // The answer is the last check's result, so a link that comes up just as the time runs out
        // still counts.
        if (elapsed >= timeout || usable) return usable;
    }
    // A stop request gives the same false as a missing link. A caller that must tell them apart
    // has to read the flag.
    return false;
}

uint32_t _VrexStartAdapterForTest(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                  KOP_LINK_SETTINGS* link_settings, uint8_t enable) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    if (parameters != nullptr && (parameters->GenerateRandomPacketData || parameters->GenerateRandomPayloadData)) {
        KopSeedRandom();
        // Swapping only reorders the table, so it keeps the same set of values. The indexes are
        // single bytes, hence the table must hold at least 256 entries.
        for (int swap = 0; swap < 1024; ++swap) {
            const uint8_t a = static_cast<uint8_t>(KopGetRandom());
            const uint8_t b = static_cast<uint8_t>(KopGetRandom());
            const uint8_t kept = node->RandomTable[a];
            node->RandomTable[a] = node->RandomTable[b];
            node->RandomTable[b] = kept;
        }
    }
    // Without parameters the adapter is reset. DontStartAdapter counts only when DontResetAdapter
    // is set as well; on its own it changes nothing here.
    if (parameters == nullptr || !parameters->DontResetAdapter) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "_VrexStartAdapterForTest: Resetting adapter\n");
        if (KopResetAdapter(node->Handle) != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "_VrexStartAdapterForTest: Can't reset adapter\n");
        }
    } else if (parameters->DontStartAdapter) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "_VrexStartAdapterForTest: Skipping adapter reset and start\n");
    } else {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "_VrexStartAdapterForTest: Starting adapter\n");
        if (KopStartAdapter(node->Handle) != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "_VrexStartAdapterForTest: Can't start adapter\n");
        }
    }
    if (link_settings != nullptr) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "_VrexStartAdapterForTest: Resetting link\n");
        KopResetLink(node->Handle, link_settings, nullptr);
    } else {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "_VrexStartAdapterForTest: Skipping link reset\n");
    }
    uint32_t offload_status = KOP_SUCCESS;
    if (parameters != nullptr) {
        offload_status = KopSetOffloadMode(node->Handle, static_cast<uint32_t>(parameters->EnableOffloads));
    }
    std::memset(&node->LinkState, 0, sizeof(node->LinkState));
    KopGetLinkState(node->Handle, &node->LinkState);
    if (enable) {
        KopSetTransmitUnit(node->Handle, 1);
        KopSetReceiveUnit(node->Handle, 1);
    }
    if (parameters != nullptr && KopGetMacType(node->Handle) == kVrexPrepK1MacType && parameters->DisableK1) {
        KopConfigureK1(node->Handle, 0);
    }
    // Reset and start failures are only logged. The answer reflects the offload setting alone, and
    // any failure of it is turned into KOP_INVALID_PARAMETER.
    return offload_status != KOP_SUCCESS ? KOP_INVALID_PARAMETER : KOP_SUCCESS;
}

// With ignore_link the wait is a fixed 5,000 + 1,000 ms and the stop flag is not looked at.
// Otherwise the extra second follows only a successful poll.
bool _VrexWaitForLinkOrDelay(VREX_ADAPTER_NODE* node, int32_t* stop, uint32_t timeout_ms, uint8_t ignore_link) {
    if (ignore_link) {
        KopDelayMilliseconds(5000);
    } else if (!_VrexPollForValidLink(node, stop, timeout_ms)) {
        return false;
    }
    KopDelayMilliseconds(1000);
    return true;
}

uint32_t _VrexGenericTestForLink(VREX_ADAPTER_NODE* node, int32_t* stop) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KopStartAdapter(node->Handle);
    node->TestState = 2;
    if (!_VrexPollForValidLink(node, stop, 0)) return VREX_LINK_TEST_FAILED;
    KopDelayMilliseconds(1000);
    return KOP_SUCCESS;
}

uint32_t VrexGetDefaultLinkSettings(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings) {
    if (node == nullptr || link_settings == nullptr) return KOP_INVALID_PARAMETER;
    // Cleared before the family function is looked up, so a caller that gets KOP_NOT_IMPLEMENTED
    // finds zeros rather than old contents.
    std::memset(link_settings, 0, sizeof(*link_settings));
    if (node->Functions.VrexFuncGetDefaultLinkSettings == nullptr) return KOP_NOT_IMPLEMENTED;
    return node->Functions.VrexFuncGetDefaultLinkSettings(node, link_settings);
}

// ---- multi-queue receive ----

uint32_t _VrexGenericMultiQueueReceive(VREX_ADAPTER_NODE* node, int32_t* stop) {
    // The stop flag is mandatory because, once there are queues to serve, it is the only way out
    // of the receive loop.
    if (node == nullptr || stop == nullptr) return KOP_INVALID_PARAMETER;
    KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, "Entering _VrexGenericMultiQueueReceive\n");
    KopSetReceiveUnit(node->Handle, 1);
    if (!_VrexPollForValidLink(node, stop, 0)) {
        KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, "_VrexGenericMultiQueueReceive quitting due to no link\n");
        return KOP_ADAPTER_HAS_NO_LINK;
    }
    KopDelayMilliseconds(1000);
    // Without a counter array the queue count becomes 0, which skips the loop and keeps every
    // later index off the null pointer.
    const uint32_t queues = node->QueueCounters != nullptr ? KopGetRxQueueCount(node->Handle) : 0;
    for (uint32_t q = 0; q < queues; ++q) {
        if (node->QueueCounters[q].Enabled) KopSetCurrentRxQueue(node->Handle, q);
    }
    uint32_t status = KOP_SUCCESS;
    while (*stop != 1 && queues != 0) {
        for (uint32_t q = 0; q < queues && *stop != 1; ++q) {
            if (!node->QueueCounters[q].Enabled) {
                KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, "Skipping receive on queue %d - it's not marked in use\n", q);
                continue;
            }
            KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, "Attempting receive on queue %d\n", q);
            uint32_t waiting = 0;
            KopGetReceiveResourceCountOnQueue(node->Handle, q, &waiting);
            if (waiting == 0) continue;
            KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, "Queue %d has %d packets\n", q, waiting);
            // Takes only the frames counted beforehand. Frames that arrive meanwhile wait for the
            // next round, so one busy queue can't hold up the others.
            for (uint32_t n = 0; n < waiting; ++n) {
                uint32_t flags = 0;
                status = KopReceiveDataOnQueue(node->Handle, q, nullptr, nullptr, &flags);
                if (status == KOP_SUCCESS) {
                    ++node->QueueCounters[q].PacketsReceived;
                } else {
                    KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, "Queue %d, packet %d failed KopReceiveData code 0x%08x\n", q,
                                  n, status);
                }
            }
        }
        // Nothing waits: let the device's time pass before the next round.
        KopDelayMicroseconds(5);
    }
    KopFreeReceiveResources(node->Handle);
    KopSetCurrentTxQueue(node->Handle, 0);
    KopSetCurrentRxQueue(node->Handle, 0);
    // This is the outcome of the last receive attempted, so a later success replaces an earlier
    // failure. With no frame at all it stays KOP_SUCCESS.
    return status;
}

uint32_t _VrexClearQueueStatistics(VREX_ADAPTER_NODE* node) {
    if (node == nullptr || node->QueueCounters == nullptr) return KOP_SUCCESS;
    const uint32_t queues = KopGetRxQueueCount(node->Handle);
    for (uint32_t q = 0; q < queues; ++q) node->QueueCounters[q].PacketsReceived = 0;
    return KOP_SUCCESS;
}
