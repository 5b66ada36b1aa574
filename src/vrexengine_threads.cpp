// The transmit-and-receive tests beside the lock-step one: the per-queue thread contexts and
// bodies, the multi-adapter loops over the library's multi-adapter list, the threaded test with
// its transmit and receive bodies, the same-packet transmit and receive, and the incrementing
// payload test. "Threads" run one after the other through the platform's create-thread service.
#include <cstring>

#include "vrex.h"
#include "vrexengine_i.h"
#include "vrexpacket.h"

namespace {

constexpr uint32_t kVrexThLog = KOP_DEBUG_DIAGNOSTIC;
// Both the receive buffer of the multi-adapter run and its largest transmit piece have this size,
// so changing it changes how frames are cut on both sides.
constexpr uint32_t kVrexThPiece = 2048;
// The value is 12,272 bytes: a frame of that length goes out as five full pieces of 2,048 bytes
// and a last one of 2,032.
constexpr uint32_t kVrexThMultiMaxSize = 0x2FF0;
// Bounds how many wrong frames the per-queue thread discards while it looks for the answer to a
// single sent frame.
constexpr uint32_t kVrexThRetries = 500;

// Decides whether a loop must build a new frame each round. When all four flags are off, the frame
// of round 0 is sent again unchanged. The multi-adapter loops don't use this rule: they rebuild
// only for random packet or payload data, not for random sizes.
bool VrexThAnyRandom(const VREX_TXRX_PARAMETERS* p) {
    return p->GenerateRandomPacketData || p->GenerateRandomPacketSize || p->GenerateRandomPayloadData ||
           p->GenerateRandomPayloadSize;
}

uint8_t* VrexThFrame() { return static_cast<uint8_t*>(KOP_ALLOCATE(VREX_FRAME_BUFFER_SIZE)); }

// A configured pace of 0 doesn't mean "no pause" but picks the caller's own default, 2 or 100
// microseconds in this code. Only TxPacketPacingDisabled removes the pause, and it wins over a
// configured value.
void VrexThPause(const VREX_TXRX_PARAMETERS* p, uint32_t zero_value) {
    if (p->TxPacketPacingDisabled) return;
    KopDelayMicroseconds(p->PacketPacingMicrosecondValue != 0 ? p->PacketPacingMicrosecondValue : zero_value);
}

// Link wait of the multi-adapter loops: 5,000 ms with IgnoreLinkStatus, else a poll.
bool VrexThEntryLink(VREX_ADAPTER_NODE* node, const VREX_TXRX_PARAMETERS* p, int32_t* stop) {
    if (p->IgnoreLinkStatus) {
        KopDelayMilliseconds(5000);
        return true;
    }
    // The 0 asks for the default link timeout rather than for an immediate answer.
    return _VrexPollForValidLink(node, stop, 0);
}

// Receives one frame of the multi-adapter run piece by piece until the access layer marks the
// last (bit 0 of the receive result), at most as many pieces as a whole frame buffer holds. The
// first piece must be for the node unless broadcasts are accepted; each piece is compared with
// the part of the entry's frame it carries. Answers 0 for a good frame, 0x486B701A for a wrong
// one, or a receive's failure (nothing is counted then).
uint32_t VrexThReceivePieces(VREX_ADAPTER_NODE* node, const VREX_TXRX_PARAMETERS* p, uint8_t* piece,
                             const uint8_t* frame, uint32_t length) {
    bool good = true;
    uint32_t offset = 0;
    // The bound keeps the loop finite if no piece is ever marked as the last. A wrong frame
    // doesn't end it early: the remaining pieces are still read, since they would otherwise be
    // taken for the start of the next frame.
    for (uint32_t n = 0; n < VREX_FRAME_BUFFER_SIZE / kVrexThPiece; ++n) {
        uint32_t size = kVrexThPiece;
        uint32_t flags = 0;
        const uint32_t status = KopReceiveData(node->Handle, piece, &size, &flags);
        if (status != KOP_SUCCESS) return status;
        if (n == 0 && !p->AcceptBroadcastPackets) {
            // Fourteen bytes are a full Ethernet header, whose first six bytes are the destination
            // address. The size is tested first so that a short piece is not compared with bytes
            // that never arrived.
            good = size >= 14 && std::memcmp(piece, node->MacAddress, 6) == 0;
        }
        if (good && p->VerifyReceiveData) {
            // Both values are unsigned, so a plain subtraction would wrap once more has arrived
            // than expected. With a length of 3,000 and an offset of 4,096 the rest is 0, not a
            // huge number.
            const uint32_t rest = length > offset ? length - offset : 0;
            // Only the first piece starts with a frame header. Later pieces begin inside the
            // frame, so they go through the other comparison, against the expected frame shifted
            // by the bytes already taken.
            good = n == 0 ? _VrexComparePacketData(node, piece, size, frame, rest, p->PacketVerifyPercentage)
                          : _VrexComparePacketDataWhole(node, piece, size, frame + offset, rest,
                                                        p->PacketVerifyPercentage);
        }
        // Moves on by the size actually received, not by 2,048, so the next piece is compared at
        // its true position even after a short one.
        offset += size;
        if ((flags & 1) != 0) break;
    }
    return good ? KOP_SUCCESS : VREX_PACKET_FAILED_VALIDATION;
}

// Returns only when the body has ended, which is what makes two calls in a row run strictly one
// after the other and lets the record live on the caller's stack. The body's outcome isn't
// returned here; it has to be read from the record.
uint32_t VrexThRunBody(KOP_THREAD_FUNCTION body, void* record, uint32_t index) {
    KOP_THREAD thread{};
    KopCreateThread(body, record, &thread);
    while (KopIsThreadRunning(&thread)) KopDelayMilliseconds(100);
    KopDebugPrint(kVrexThLog, "Thread %d ended\n", index);
    return KOP_SUCCESS;
}

}  // namespace

// ---- per-queue thread contexts ----

VREX_QUEUE_THREAD_CONTEXT* _VrexAllocateThreadContexts(VREX_ADAPTER_NODE* node, KOP_LOCK* lock, uint32_t count) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Allocating %d thread contexts\n", count);
    VREX_QUEUE_THREAD_CONTEXT* contexts = nullptr;
    // A count of 0 is treated like a failed allocation: the caller gets null, not an empty array.
    bool ok = node != nullptr && count != 0;
    if (ok) {
        contexts = static_cast<VREX_QUEUE_THREAD_CONTEXT*>(KOP_ALLOCATE(sizeof(VREX_QUEUE_THREAD_CONTEXT) * count));
        // The array hangs on the node, not on the contexts, and this assignment replaces whatever
        // pointer was there. An earlier set must go through _VrexFreeThreadContexts before a new
        // one is allocated.
        node->PerQueueThreadData =
            static_cast<VREX_QUEUE_THREAD_DATA*>(KOP_ALLOCATE(sizeof(VREX_QUEUE_THREAD_DATA) * count));
        ok = contexts != nullptr && node->PerQueueThreadData != nullptr;
    }
    for (uint32_t i = 0; ok && i < count; ++i) {
        VREX_QUEUE_THREAD_DATA& data = node->PerQueueThreadData[i];
        data.TransmitBuffer = VrexThFrame();
        data.ReceiveBuffer = VrexThFrame();
        data.HeaderStack = static_cast<VREX_PACKET_HEADER_STACK*>(KOP_ALLOCATE(sizeof(VREX_PACKET_HEADER_STACK)));
        ok = data.TransmitBuffer != nullptr && data.ReceiveBuffer != nullptr && data.HeaderStack != nullptr;
        // Each queue gets its own copy of the node's header stack, so a change made through one
        // queue's copy does not show in another's. The copy is taken now, so later changes to the
        // node's stack don't reach the queues.
        if (ok && node->HeaderStack != nullptr) {
            std::memcpy(data.HeaderStack, node->HeaderStack, sizeof(VREX_PACKET_HEADER_STACK));
        }
        // Only the node and queue are filled in here. The caller must still set Parameters and
        // Stop, which the thread body insists on, and the destination and payload, before it calls
        // _VrexRunThreads.
        contexts[i].Node = node;
        contexts[i].Queue = i;
    }
    if (!ok) {
        if (node != nullptr) _VrexFreeThreadContexts(node, contexts, count);
        else KOP_FREE(contexts);
        contexts = nullptr;
    }
    // The lock is released on success and on failure alike. A caller that passes one must hold it
    // on entry and must not release it again afterwards.
    if (lock != nullptr) KopReleaseSpinLock(lock);
    return contexts;
}

// The count must be the one used for the allocation: a smaller one would leak the buffers of the
// remaining queues, a larger one would read past the array.
void _VrexFreeThreadContexts(VREX_ADAPTER_NODE* node, VREX_QUEUE_THREAD_CONTEXT* contexts, uint32_t count) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Freeing thread contexts\n");
    if (node != nullptr && node->PerQueueThreadData != nullptr) {
        for (uint32_t i = 0; i < count; ++i) {
            VREX_QUEUE_THREAD_DATA& data = node->PerQueueThreadData[i];
            KOP_FREE(data.TransmitBuffer);
            KOP_FREE(data.ReceiveBuffer);
            KOP_FREE(data.HeaderStack);
        }
        KOP_FREE(node->PerQueueThreadData);
        // Clearing the pointer lets a second call, or a later _VrexSumThreadCounters, see that
        // there is no per-queue data instead of using freed memory.
        node->PerQueueThreadData = nullptr;
    }
    KOP_FREE(contexts);
}

// Replaces the node's totals instead of adding to them, so calling it twice gives the same
// figures. Two queues that sent 10 and 12 frames leave PacketsSent at 22, whatever it held before.
// CompareFailures restarts at 0, which the summing in _VrexRunThreads doesn't do.
void _VrexSumThreadCounters(VREX_ADAPTER_NODE* node, uint32_t count) {
    if (node == nullptr || node->PerQueueThreadData == nullptr) return;
    uint64_t sent = 0;
    uint64_t received = 0;
    for (uint32_t i = 0; i < count; ++i) {
        sent += node->PerQueueThreadData[i].PacketsSent;
        received += node->PerQueueThreadData[i].PacketsReceived;
    }
    node->Statistics.PacketsSent = sent;
    node->Statistics.PacketsReceived = received;
    node->Statistics.CompareFailures = 0;
}

uint32_t _VrexRunThreads(KOP_THREAD_FUNCTION body, VREX_QUEUE_THREAD_CONTEXT* contexts, uint32_t count) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Creating %d threads\n", count);
    // Having nothing to run counts as success, and the node's statistics are then left as they
    // were.
    if (body == nullptr || contexts == nullptr || count == 0) return KOP_SUCCESS;
    for (uint32_t i = 0; i < count; ++i) KopCreateThread(body, &contexts[i], &contexts[i].Thread);
    // Waits for every thread before it returns. The contexts hold both the thread objects and the
    // arguments, so they must stay allocated until then.
    for (uint32_t i = 0; i < count; ++i) {
        while (KopIsThreadRunning(&contexts[i].Thread)) KopDelayMilliseconds(50);
    }
    // The node is taken from the first context only, so all contexts of one call must belong to
    // the same adapter for the totals to be right.
    VREX_ADAPTER_NODE* node = contexts[0].Node;
    if (node != nullptr && node->PerQueueThreadData != nullptr) {
        uint64_t sent = 0;
        uint64_t received = 0;
        for (uint32_t i = 0; i < count; ++i) {
            sent += node->PerQueueThreadData[i].PacketsSent;
            received += node->PerQueueThreadData[i].PacketsReceived;
        }
        node->Statistics.PacketsSent = sent;
        node->Statistics.PacketsReceived = received;
    }
    // Success here means only that the threads have ended. Whether a queue's test passed is in the
    // Result of its own context.
    return KOP_SUCCESS;
}

// A lock-step run on one queue with the queue's buffers, address and counters.
uint32_t _VrexGenericTransmitReceiveThread(void* argument) {
    auto* context = static_cast<VREX_QUEUE_THREAD_CONTEXT*>(argument);
    KopDebugPrint(kVrexThLog, "Starting Thread.  Context ptr => %p\n", argument);
    if (context == nullptr) return KOP_SUCCESS;
    VREX_ADAPTER_NODE* node = context->Node;
    VREX_TXRX_PARAMETERS* p = context->Parameters;
    if (node == nullptr) {
        KopDebugPrint(kVrexThLog, "Adapter is NULL\n");
        context->Result = KOP_INVALID_PARAMETER;
        return KOP_SUCCESS;
    }
    if (node->PerQueueThreadData == nullptr || p == nullptr || context->Stop == nullptr) {
        KopDebugPrint(kVrexThLog, "Adapter->PerQueueThreadData is NULL\n");
        context->Result = KOP_INVALID_PARAMETER;
        return KOP_SUCCESS;
    }
    const uint32_t queue = context->Queue;
    VREX_QUEUE_THREAD_DATA& data = node->PerQueueThreadData[queue];
    const uint32_t loopback = node->LinkState.LoopbackMode;
    // Under loopback modes 1 to 4 the queue's address is derived from the test destination and
    // becomes the frame's destination. In the other modes it is derived from the adapter's own
    // address and serves as the source, while the frame still goes to the given destination.
    const bool to_queue = loopback >= 1 && loopback <= 4;
    _KopDeriveMacAddress(to_queue ? context->Destination : node->MacAddress, queue, data.MacAddress);
    const uint8_t* destination = to_queue ? data.MacAddress : context->Destination;
    uint32_t status = KOP_SUCCESS;
    uint32_t length = 0;
    for (uint32_t number = 0; *context->Stop != 1; ++number) {
        // Only queue 0 drives the progress callback, so several queues of one adapter don't each
        // call it and disturb the shared time stamp.
        if (queue == 0) _VrexDetermineAndRunTxRxCallback(node);
        if (number == 0 || VrexThAnyRandom(p)) {
            length = _VrexBuildTestPacket(node, p, destination, context->DataLength, context->Data,
                                          data.TransmitBuffer);
            // Bytes 6 to 11 are the Ethernet source address. The test for 12 bytes keeps the write
            // within the built frame, and because it follows the build, every rebuilt frame is
            // patched again.
            if (!to_queue && length >= 12) std::memcpy(data.TransmitBuffer + 6, data.MacAddress, 6);
        }
        // Empties the queue before the send, so frames left from an earlier round aren't compared
        // with the one about to go out.
        KopFlushReceiveQueue(node->Handle, queue);
        uint32_t options = 1;
        status = KopTransmitDataOnQueue(node->Handle, queue, data.TransmitBuffer, length, &options);
        if (status != KOP_SUCCESS) break;
        ++data.PacketsSent;
        VrexThPause(p, 2);
        uint32_t tries = 0;
        // One sent frame may need several receives: a frame that doesn't match is dropped and the
        // next one is tried. The loop ends on a match, a failed receive or the 500th mismatch.
        // When verification is off, the first frame that arrives is accepted.
        for (;; ++tries) {
            uint32_t received = VREX_FRAME_BUFFER_SIZE;
            uint32_t flags = 0;
            status = _VrexPollForAndReceivePacket(node, p, queue, data.ReceiveBuffer, &received, context->Stop,
                                                  &flags);
            if (status == VREX_EXPECTED_PACKET_NOT_RECEIVED) {
                KopDebugPrint(kVrexThLog,
                              "_VrexGenericTransmitReceiveThread - RxResources = 0, timed out retry %d of %d\n", tries,
                              kVrexThRetries);
                // A timeout on the first try means nothing came back, so the missing-packet status
                // stays. After at least one try something did arrive but didn't match, which makes
                // it a verification failure.
                if (tries > 0) status = VREX_PACKET_FAILED_VALIDATION;
                break;
            }
            if (status != KOP_SUCCESS) break;
            if (!p->VerifyReceiveData ||
                _VrexComparePacketData(node, data.ReceiveBuffer, received, data.TransmitBuffer, length,
                                       p->PacketVerifyPercentage)) {
                break;
            }
            if (tries + 1 >= kVrexThRetries) {
                status = VREX_PACKET_FAILED_VALIDATION;
                break;
            }
        }
        // Each flag forgives only its own kind of failure, and this must come after the retry loop
        // has settled which kind it was. A failed transmit never gets here, because it leaves the
        // outer loop at once.
        if (status == VREX_EXPECTED_PACKET_NOT_RECEIVED && p->ContinueOnMissingPacket) status = KOP_SUCCESS;
        if (status == VREX_PACKET_FAILED_VALIDATION && p->ContinueAfterVerifyError) status = KOP_SUCCESS;
        if (status != KOP_SUCCESS) break;
        // A missing receive limit counts as reached, while a missing send limit counts as never
        // reached. With 100 frames to send and no receive limit the run ends after the 100th good
        // round; without a send limit only the stop flag or a failure ends it.
        const bool receive_done = p->PacketsToReceive == 0 || p->PacketsToReceive == VREX_NO_LIMIT ||
                                  data.PacketsReceived >= p->PacketsToReceive;
        const bool send_done =
            p->PacketsToSend != 0 && p->PacketsToSend != VREX_NO_LIMIT && data.PacketsSent >= p->PacketsToSend;
        if (receive_done && send_done) break;
    }
    // The outcome goes into the context because the return value is KOP_SUCCESS in every case,
    // even for rejected arguments.
    context->Result = status;
    return KOP_SUCCESS;
}

// ---- multi-adapter tests ----

uint32_t _VrexGenericMultipleAdapterTxRx(VREX_TXRX_PARAMETERS* parameters, uint16_t data_length, uint8_t* data,
                                         int32_t* stop) {
    if (parameters == nullptr || stop == nullptr) return KOP_INVALID_PARAMETER;
    // The list has a fixed number of entries, so the global count is capped before it is used as
    // an index.
    const uint32_t count = Global_TxRxAdapterCount < VREX_MAX_TXRX_ADAPTERS ? Global_TxRxAdapterCount
                                                                            : VREX_MAX_TXRX_ADAPTERS;
    bool any_role = false;
    for (uint32_t i = 0; i < count; ++i) {
        VREX_TXRX_ADAPTER_ENTRY& entry = Global_AdapterTxrxList[i];
        // Entries without an adapter or with Flags 0 take no part, and their link isn't waited
        // for. If no entry is left, the run is refused below.
        if (entry.Adapter == nullptr || entry.Flags == 0) continue;
        any_role = true;
        KopDebugPrint(kVrexThLog, "Polling for link on adapter %d\n", i);
        if (!VrexThEntryLink(entry.Adapter, parameters, stop)) {
            KopDebugPrint(kVrexThLog, "Adapter %d does not have link, breaking\n", i);
            return KOP_ADAPTER_HAS_NO_LINK;
        }
        KopDelayMilliseconds(1000);
    }
    if (!any_role) return KOP_INVALID_PARAMETER;
    KopDebugPrint(kVrexThLog, "Adapters have link. Proceeding with the test.\n");
    // The cap is written into the caller's parameters, so it remains in force after this test
    // returns.
    if (parameters->PacketSize > kVrexThMultiMaxSize) parameters->PacketSize = kVrexThMultiMaxSize;
    uint8_t* receive = static_cast<uint8_t*>(KOP_ALLOCATE(kVrexThPiece));
    uint8_t* frames[VREX_MAX_TXRX_ADAPTERS] = {};
    uint32_t lengths[VREX_MAX_TXRX_ADAPTERS] = {};
    bool built[VREX_MAX_TXRX_ADAPTERS] = {};
    uint32_t status = receive != nullptr ? KOP_SUCCESS : KOP_INVALID_PARAMETER;
    // Each entry keeps its whole frame: frames above 2,048 bytes go out as consecutive pieces.
    for (uint32_t i = 0; i < count && status == KOP_SUCCESS; ++i) {
        frames[i] = VrexThFrame();
        if (frames[i] == nullptr) {
            KopDebugPrint(kVrexThLog, "_VrexGenericMultipleAdapterTxRx: Allocation of TxPacket[%d] failed!\n", i);
            status = KOP_INVALID_PARAMETER;
        }
    }
    if (status == KOP_SUCCESS) {
        // Every listed adapter is cleared, also one without a role. The clearing has to come
        // before the loop because the send limit is compared with these counters.
        for (uint32_t i = 0; i < count; ++i) {
            if (Global_AdapterTxrxList[i].Adapter == nullptr) continue;
            VrexClearStatistics(Global_AdapterTxrxList[i].Adapter);
            Global_AdapterTxrxList[i].Adapter->TestState = 7;
        }
        uint32_t number = 0;
        bool done = false;
        while (*stop != 1 && !done) {
            for (uint32_t i = 0; i < count && *stop != 1 && !done; ++i) {
                VREX_TXRX_ADAPTER_ENTRY& entry = Global_AdapterTxrxList[i];
                VREX_ADAPTER_NODE* node = entry.Adapter;
                if (node == nullptr || entry.Flags == 0 || entry.Flags > 3) continue;
                // The frame is kept per entry because each has its own destination address. It is
                // built on the entry's first turn and reused until random data asks for a new one.
                if (!built[i] || parameters->GenerateRandomPacketData || parameters->GenerateRandomPayloadData) {
                    _VreXsetIpSec(node, parameters, number);
                    lengths[i] =
                        _VrexBuildTestPacket(node, parameters, entry.MacAddress, data_length, data, frames[i]);
                    built[i] = true;
                }
                ++number;
                // Flags 1 means receive and send, 2 send only, 3 receive only. The receive comes
                // first within a turn, so it takes what earlier turns have put on the wire.
                if (entry.Flags == 1 || entry.Flags == 3) {
                    // This status belongs to the turn alone. A wrong frame raises ReceiveErrors
                    // and any other failure is passed over, so neither ends the run nor changes
                    // the function's answer.
                    const uint32_t status = VrexThReceivePieces(node, parameters, receive, frames[i], lengths[i]);
                    if (status == KOP_SUCCESS) ++node->Statistics.PacketsReceived;
                    else if (status == VREX_PACKET_FAILED_VALIDATION) ++node->Statistics.ReceiveErrors;
                }
                if (entry.Flags == 1 || entry.Flags == 2) {
                    bool all_sent = true;
                    // A frame of 5,000 bytes goes out as 2,048, 2,048 and 904 bytes, with options
                    // 0, 0 and 1: bit 0 marks the last piece, as it does in the receive flags. The
                    // second condition gives a frame of length 0 one pass, which ends as its own
                    // last piece.
                    for (uint32_t offset = 0; offset < lengths[i] || offset == 0;) {
                        const uint32_t piece = lengths[i] - offset < kVrexThPiece ? lengths[i] - offset : kVrexThPiece;
                        const bool last = offset + piece >= lengths[i];
                        uint32_t options = last ? 1u : 0u;
                        if (KopTransmitData(node->Handle, frames[i] + offset, piece, &options) != KOP_SUCCESS) {
                            all_sent = false;
                            break;
                        }
                        offset += piece;
                        if (last) break;
                    }
                    // Only a frame whose pieces were all accepted is counted, and it counts as one
                    // frame however many pieces it took.
                    if (all_sent) _VrexUpdateTxStats(node, parameters, 1, KopGetCurrentTxQueue(node->Handle));
                    VrexThPause(parameters, 100);
                    // The first adapter to reach the limit ends the run for all of them; the
                    // others may have sent fewer frames. The test is for equality, so it relies on
                    // the counter moving one frame at a time.
                    if (parameters->PacketsToSend != VREX_NO_LIMIT &&
                        node->Statistics.PacketsSent == parameters->PacketsToSend) {
                        done = true;
                    }
                }
            }
        }
    }
    // The array starts out as nulls, so the whole of it can be released whether the allocations
    // stopped early or not.
    for (uint32_t i = 0; i < VREX_MAX_TXRX_ADAPTERS; ++i) KOP_FREE(frames[i]);
    KOP_FREE(receive);
    return status;
}

uint32_t _VrexRunMultipleAdapterTxRx(VREX_TXRX_PARAMETERS* parameters, KOP_LINK_SETTINGS* link_settings,
                                     uint16_t data_length, uint8_t* data, int32_t* stop) {
    const uint32_t count = Global_TxRxAdapterCount < VREX_MAX_TXRX_ADAPTERS ? Global_TxRxAdapterCount
                                                                            : VREX_MAX_TXRX_ADAPTERS;
    if (count == 0 || parameters == nullptr) return KOP_INVALID_PARAMETER;
    // All entries are checked before the first adapter is touched, so a refused call leaves none
    // of them started.
    for (uint32_t i = 0; i < count; ++i) {
        if (Global_AdapterTxrxList[i].Adapter == nullptr) return KOP_INVALID_PARAMETER;
    }
    for (uint32_t i = 0; i < count; ++i) {
        VREX_ADAPTER_NODE* node = Global_AdapterTxrxList[i].Adapter;
        if (link_settings != nullptr) KopResetLink(node->Handle, link_settings, nullptr);
        KopStartAdapter(node->Handle);
        KopSetTransmitUnit(node->Handle, 1);
        KopSetReceiveUnit(node->Handle, 1);
        // Calls with 1 go before reads of the current transmit queue and calls with 0 before reads
        // of the current receive queue, so both directions are set up here.
        _VrexSelectTestQueue(node, parameters, 1);
        _VrexSelectTestQueue(node, parameters, 0);
    }
    const uint32_t status = _VrexGenericMultipleAdapterTxRx(parameters, data_length, data, stop);
    // Every adapter started above is stopped whatever the test returned. No path between the start
    // and this line leaves the function.
    for (uint32_t i = 0; i < count; ++i) KopStopAdapter(Global_AdapterTxrxList[i].Adapter->Handle);
    return status;
}

uint32_t _VrexLaunchMultipleAdapterExternalLoopback(VREX_TXRX_PARAMETERS* parameters, uint32_t setup,
                                                    int32_t* stop) {
    if (parameters == nullptr || stop == nullptr) return KOP_INVALID_PARAMETER;
    const uint32_t count = Global_TxRxAdapterCount < VREX_MAX_TXRX_ADAPTERS ? Global_TxRxAdapterCount
                                                                            : VREX_MAX_TXRX_ADAPTERS;
    for (uint32_t i = 0; i < count; ++i) {
        VREX_ADAPTER_NODE* node = Global_AdapterTxrxList[i].Adapter;
        // An adapter whose family has no setup function makes the whole launch fail with
        // KOP_NOT_IMPLEMENTED, so no traffic starts unless every listed adapter could be set up.
        const uint32_t status = node != nullptr && node->Functions.VrexFuncSetupExternalLoopback != nullptr
                                    ? node->Functions.VrexFuncSetupExternalLoopback(node, setup, parameters,
                                                                                     Global_AdapterTxrxList)
                                    : KOP_NOT_IMPLEMENTED;
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kVrexThLog, "_VrexLaunchMultipleAdapterExternalLoopback: Setup External Failed\n");
            return status;
        }
    }
    return _VrexGenericMultiTransmitAndReceiveLockStep(parameters, stop);
}

uint32_t _VrexGenericMultiTransmitAndReceiveLockStep(VREX_TXRX_PARAMETERS* parameters, int32_t* stop) {
    const uint32_t count = Global_TxRxAdapterCount < VREX_MAX_TXRX_ADAPTERS ? Global_TxRxAdapterCount
                                                                            : VREX_MAX_TXRX_ADAPTERS;
    if (count == 0 || parameters == nullptr || stop == nullptr) return KOP_INVALID_PARAMETER;
    for (uint32_t i = 0; i < count; ++i) {
        VREX_TXRX_ADAPTER_ENTRY& entry = Global_AdapterTxrxList[i];
        if (entry.Adapter == nullptr) return KOP_INVALID_PARAMETER;
        _VrexSelectTestQueue(entry.Adapter, parameters, 1);
        _VrexSelectTestQueue(entry.Adapter, parameters, 0);
        if (!VrexThEntryLink(entry.Adapter, parameters, stop)) {
            KopDebugPrint(kVrexThLog, "_VrexGenericMultiTransmitAndReceiveLockStep: No link adapter %d.\n", i);
            // Marks the entry that had no link, since the status returned doesn't tell which
            // adapter it was.
            entry.Reserved = 1;
            return KOP_ADAPTER_HAS_NO_LINK;
        }
        KopDelayMilliseconds(1000);
    }
    // Having no receive limit counts as already satisfied, which leaves the send limit alone to
    // decide the end.
    bool receive_done = parameters->PacketsToReceive == 0 || parameters->PacketsToReceive == VREX_NO_LIMIT;
    uint8_t* receive = VrexThFrame();
    uint8_t* frames[VREX_MAX_TXRX_ADAPTERS] = {};
    uint32_t lengths[VREX_MAX_TXRX_ADAPTERS] = {};
    bool ok = receive != nullptr;
    // Allocation stops at the first failure. The remaining slots stay null, the loop below is
    // skipped, and the common release at the end covers the partial set.
    for (uint32_t i = 0; i < count && ok; ++i) ok = (frames[i] = VrexThFrame()) != nullptr;
    uint32_t last_receive = KOP_SUCCESS;
    uint32_t number = 0;
    bool done = !ok;
    while (*stop != 1 && !done) {
        bool any_role = false;
        for (uint32_t i = 0; i < count && *stop != 1 && !done; ++i) {
            VREX_TXRX_ADAPTER_ENTRY& entry = Global_AdapterTxrxList[i];
            if (entry.Flags == 0) continue;
            any_role = true;
            VREX_ADAPTER_NODE* node = entry.Adapter;
            node->TestState = 7;
            // A length of 0 marks a frame not yet built, so no separate flag is needed. Unlike the
            // other multi-adapter test, this one passes no caller data to the builder.
            if (lengths[i] == 0 || parameters->GenerateRandomPacketData || parameters->GenerateRandomPayloadData) {
                _VreXsetIpSec(node, parameters, number);
                lengths[i] = _VrexBuildTestPacket(node, parameters, entry.MacAddress, 0, nullptr, frames[i]);
            }
            ++number;
            uint32_t options = 1;
            // A failed send is left out of the statistics but doesn't skip the receive, so the
            // turn then waits its 200 ms and usually records a missing packet.
            if (KopTransmitData(node->Handle, frames[i], lengths[i], &options) == KOP_SUCCESS) {
                _VrexUpdateTxStats(node, parameters, 1, KopGetCurrentTxQueue(node->Handle));
            }
            VrexThPause(parameters, 2);
            const uint32_t queue = KopGetCurrentRxQueue(node->Handle);
            if (_VrexWaitForRxResources(node, queue, 200) != 0) {
                uint32_t size = VREX_FRAME_BUFFER_SIZE;
                uint32_t flags = 0;
                last_receive = KopReceiveDataOnQueue(node->Handle, queue, receive, &size, &flags);
                // A frame that fails the comparison isn't counted and leaves last_receive at
                // KOP_SUCCESS. It therefore delays the receive limit but isn't reported as an
                // error by itself.
                if (last_receive == KOP_SUCCESS &&
                    (!parameters->VerifyReceiveData ||
                     _VrexComparePacketData(node, receive, size, frames[i], lengths[i],
                                            parameters->PacketVerifyPercentage))) {
                    ++node->Statistics.PacketsReceived;
                }
            } else {
                KopDebugPrint(kVrexThLog, "Expected packet not received.\n");
                last_receive = VREX_EXPECTED_PACKET_NOT_RECEIVED;
            }
            // The flag is shared by all entries and never goes back to false: one adapter that
            // reaches the receive limit satisfies it for the whole run. The send limit, by
            // contrast, is judged on the adapter whose turn it is.
            if (!receive_done && node->Statistics.PacketsReceived >= parameters->PacketsToReceive) {
                receive_done = true;
            }
            const bool send_done = parameters->PacketsToSend != 0 && parameters->PacketsToSend != VREX_NO_LIMIT &&
                                   node->Statistics.PacketsSent >= parameters->PacketsToSend;
            if (receive_done && send_done) done = true;
        }
        // Without this exit a list in which every entry has Flags 0 would spin until the stop flag
        // is set.
        if (!any_role) break;
    }
    KOP_FREE(receive);
    for (uint32_t i = 0; i < VREX_MAX_TXRX_ADAPTERS; ++i) KOP_FREE(frames[i]);
    if (!ok) return KOP_INVALID_PARAMETER;
    // Any failure of the last receive is reported as KOP_INVALID_PARAMETER. Earlier misses don't
    // show here if the last receive went well.
    return last_receive != KOP_SUCCESS ? KOP_INVALID_PARAMETER : KOP_SUCCESS;
}

// ---- the threaded transmit and receive test ----

namespace {

// The frame for destination index k: the test destination derived with k.
void VrexThApplyDestination(const VREX_TXRX_PARAMETERS* p, const uint8_t* destination, uint32_t* index,
                            uint8_t* frame) {
    // Below two addresses there is nothing to rotate and the frame keeps the destination it was
    // built with. With three addresses the index runs 0, 1, 2, 0. Only the first six bytes of the
    // frame change, so the frame needs no rebuild.
    if (p->NumberOfDestinationAddresses < 2 || destination == nullptr) return;
    uint8_t derived[6];
    std::memcpy(derived, destination, 6);
    _KopDeriveMacAddress(destination, *index, derived);
    std::memcpy(frame, derived, 6);
    *index = *index + 1 >= p->NumberOfDestinationAddresses ? 0 : *index + 1;
}

// Receives and verifies one frame as the receive loop does; false when verification failed.
bool VrexThReceiveAndVerify(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* p, uint8_t* buffer, const uint8_t* expected,
                            uint32_t expected_length, uint32_t* status) {
    uint32_t size = VREX_FRAME_BUFFER_SIZE;
    uint32_t flags = 0;
    *status = KopReceiveData(node->Handle, buffer, &size, &flags);
    // A failed receive answers true because there is no frame to judge. The caller must look at
    // the status as well to learn that nothing was verified.
    if (*status != KOP_SUCCESS) return true;
    return _VrexVerifyReceivedPacket(node, p, buffer, size, expected, expected_length);
}

}  // namespace

uint32_t _VrexGenericTransmitThread(void* argument) {
    auto* record = static_cast<VREX_TRANSMIT_THREAD_RECORD*>(argument);
    // Without a complete record the body ends before it writes Result, so the caller sees whatever
    // Result held before the start.
    if (record == nullptr || record->Node == nullptr || record->Parameters == nullptr || record->Stop == nullptr ||
        record->TransmitBuffer == nullptr) {
        return KOP_SUCCESS;
    }
    VREX_ADAPTER_NODE* node = record->Node;
    VREX_TXRX_PARAMETERS* p = record->Parameters;
    uint32_t status = KOP_SUCCESS;
    uint32_t length = 0;
    uint32_t destination_index = 0;
    for (uint32_t number = 0; *record->Stop != 1; ++number) {
        // The limit is compared with the node's running total, not with the frames of this body,
        // so counts left from an earlier run shorten this one unless the statistics were cleared.
        if (p->PacketsToSend != VREX_NO_LIMIT && node->Statistics.PacketsSent >= p->PacketsToSend) break;
        _VrexSelectTestQueue(node, p, 0);
        if (number == 0 || VrexThAnyRandom(p)) {
            _VreXsetIpSec(node, p, number);
            length = _VrexBuildTestPacket(node, p, record->Destination, record->DataLength, record->Data,
                                          record->TransmitBuffer);
        }
        _VrexSelectTestQueue(node, p, 1);
        VrexThApplyDestination(p, record->Destination, &destination_index, record->TransmitBuffer);
        uint32_t options = 1;
        status = _VrexSendOnePacket(node, p, KopGetCurrentTxQueue(node->Handle), record->TransmitBuffer, length,
                                    &options);
        // A failed send is logged and the loop goes on. If sends keep failing the total doesn't
        // reach the limit, and the stop flag has to end the loop.
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "KopTransmitDataAndConfirm failed code %08x, %s\n", status,
                          KopGetStatusText(status));
        }
    }
    // Holds the status of the last send only, or KOP_SUCCESS if the limit was already reached on
    // entry.
    record->Result = status;
    return KOP_SUCCESS;
}

// Runs after the transmit body (the bodies run in turn): it ends on the stop flag, or when no
// further frame arrives within 200 ms, since nothing sends any more.
uint32_t _VrexGenericReceiveThread(void* argument) {
    auto* record = static_cast<VREX_RECEIVE_THREAD_RECORD*>(argument);
    if (record == nullptr || record->Node == nullptr || record->Parameters == nullptr || record->Stop == nullptr ||
        record->ReceiveBuffer == nullptr) {
        return KOP_SUCCESS;
    }
    VREX_ADAPTER_NODE* node = record->Node;
    VREX_TXRX_PARAMETERS* p = record->Parameters;
    uint32_t result = KOP_SUCCESS;
    while (*record->Stop != 1) {
        _VrexSelectTestQueue(node, p, 0);
        if (_VrexWaitForRxResources(node, KopGetCurrentRxQueue(node->Handle), 200) == 0) break;
        uint32_t size = VREX_FRAME_BUFFER_SIZE;
        uint32_t flags = 0;
        // Without verification the frame is taken with no buffer and raises GoodPacketsReceived
        // alone. With verification every received frame raises PacketsReceived, and then either
        // the good count or the error count.
        if (!p->VerifyReceiveData) {
            if (KopReceiveData(node->Handle, nullptr, &size, &flags) == KOP_SUCCESS) {
                ++node->Statistics.GoodPacketsReceived;
            }
            continue;
        }
        if (KopReceiveData(node->Handle, record->ReceiveBuffer, &size, &flags) != KOP_SUCCESS) continue;
        ++node->Statistics.PacketsReceived;
        // Having no expected frame passes this step, which leaves the CRC as the only possible
        // check. The 100 stands where other callers pass PacketVerifyPercentage, so that setting
        // has no effect here.
        bool good = record->ExpectedFrame == nullptr ||
                    _VrexComparePacketData(node, record->ReceiveBuffer, size, record->ExpectedFrame,
                                           record->ExpectedLength, 100);
        // The CRC is looked at only after the comparison has passed, so a frame that fails both is
        // counted as one error.
        if (good && p->VerifyPacketDataCrc) {
            good = _VrexCheckPacketDataCrc(&node->Statistics, p->PacketFormat, record->ReceiveBuffer, size,
                                           record->ReceiveBuffer);
        }
        if (!good) {
            ++node->Statistics.ReceiveErrors;
            if (!p->ContinueAfterVerifyError) {
                result = VREX_PACKET_FAILED_VALIDATION;
                break;
            }
        } else {
            ++node->Statistics.GoodPacketsReceived;
        }
    }
    record->Result = result;
    return KOP_SUCCESS;
}

uint32_t _VrexGenericTransmitAndReceive(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                        const uint8_t* destination, uint16_t data_length, uint8_t* data,
                                        int32_t* stop) {
    if (node == nullptr || parameters == nullptr || stop == nullptr) return KOP_INVALID_PARAMETER;
    VREX_TXRX_PARAMETERS* p = parameters;
    // Payload pattern 1 turns the random flag on in the caller's own parameters. This has to
    // happen before the loops start, because they read the flag to decide whether to rebuild the
    // frame.
    if (VrexPayloadPatternOf(p->PacketFormat) == 1) p->GenerateRandomPayloadData = 1;
    if (!_VrexWaitForLinkOrDelay(node, stop, 0, p->IgnoreLinkStatus)) return KOP_ADAPTER_HAS_NO_LINK;
    if (p->ClearStatsCounts) VrexClearStatistics(node);
    uint8_t* receive = VrexThFrame();
    uint8_t* transmit = VrexThFrame();
    uint8_t* expected = p->VerifyReceiveData ? VrexThFrame() : nullptr;
    // The expected frame is allocated only when verification is on, so a null there is a failure
    // only in that case.
    if (receive == nullptr || transmit == nullptr || (p->VerifyReceiveData && expected == nullptr)) {
        KOP_FREE(receive);
        KOP_FREE(transmit);
        KOP_FREE(expected);
        return KOP_NOT_ENOUGH_SPACE;
    }
    uint32_t expected_length = 0;
    if (expected != nullptr) {
        _VreXsetIpSec(node, p, 0);
        expected_length = _VrexBuildTestPacket(node, p, destination, data_length, data, expected);
    }
    _VrexDetermineAndRunTxRxCallback(node);
    node->TestState = 7;
    uint32_t result = KOP_SUCCESS;
    uint32_t last_send = KOP_SUCCESS;
    uint32_t last_receive = KOP_SUCCESS;
    // Below two threads, sending and receiving alternate frame by frame. Otherwise the transmit
    // body runs to its end before the receive body starts, so received frames have to wait in the
    // adapter until then.
    if (p->Threads < 2) {
        uint32_t length = 0;
        uint32_t destination_index = 0;
        for (uint32_t number = 0; *stop != 1; ++number) {
            if (number == 0 || VrexThAnyRandom(p)) {
                _VreXsetIpSec(node, p, number);
                length = _VrexBuildTestPacket(node, p, destination, data_length, data, transmit);
            }
            _VrexSelectTestQueue(node, p, 1);
            VrexThApplyDestination(p, destination, &destination_index, transmit);
            uint32_t options = 1;
            last_send = _VrexSendOnePacket(node, p, KopGetCurrentTxQueue(node->Handle), transmit, length, &options);
            // A failed send doesn't end the loop. The receive is still tried, and last_send keeps
            // the status for the final answer.
            if (last_send != KOP_SUCCESS) {
                KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "_VrexSendOnePacket failed code %08x, %s\n", last_send,
                              KopGetStatusText(last_send));
            }
            _VrexSelectTestQueue(node, p, 0);
            _VrexWaitForRxResources(node, KopGetCurrentRxQueue(node->Handle), 200);
            const bool good = VrexThReceiveAndVerify(node, p, receive, expected != nullptr ? expected : transmit,
                                                     expected != nullptr ? expected_length : length, &last_receive);
            if (!good && !p->ContinueAfterVerifyError) {
                result = VREX_PACKET_FAILED_VALIDATION;
                break;
            }
            // Checked after the receive, so the last frame sent also gets its chance to come back.
            // A limit of 0 still allows one round, since the test comes at the end.
            if (p->PacketsToSend != VREX_NO_LIMIT && node->Statistics.PacketsSent >= p->PacketsToSend) break;
            _VrexDetermineAndRunTxRxCallback(node);
        }
    } else {
        VREX_TRANSMIT_THREAD_RECORD transmit_record{};
        transmit_record.Node = node;
        transmit_record.Parameters = p;
        transmit_record.TransmitBuffer = transmit;
        transmit_record.Stop = stop;
        transmit_record.Destination = destination;
        transmit_record.DataLength = data_length;
        transmit_record.Data = data;
        VREX_RECEIVE_THREAD_RECORD receive_record{};
        receive_record.Node = node;
        receive_record.Parameters = p;
        receive_record.ExpectedFrame = expected;
        receive_record.ExpectedLength = expected_length;
        receive_record.ReceiveBuffer = receive;
        receive_record.Stop = stop;
        VrexThRunBody(_VrexGenericTransmitThread, &transmit_record, 0);
        VrexThRunBody(_VrexGenericReceiveThread, &receive_record, 1);
        *stop = 1;
        // A receive failure outranks a transmit failure, because it tells that frames came back
        // wrong.
        result = receive_record.Result != KOP_SUCCESS ? receive_record.Result : transmit_record.Result;
        last_send = transmit_record.Result;
    }
    KOP_FREE(receive);
    KOP_FREE(transmit);
    KOP_FREE(expected);
    // A failed last send (other than a full ring) is the answer when nothing else failed: the loop
    // goes on past failed sends, and a run whose sends all failed must not report success. A
    // verification failure is kept even when the last receive itself went well.
    if (last_send != KOP_SUCCESS && last_send != KOP_RESOURCE_UNAVAILABLE) {
        return result != KOP_SUCCESS ? result : last_send;
    }
    // An empty receive queue or exhausted resources at the end are no fault of the test, so only a
    // verification failure is reported in these cases.
    if (last_receive == KOP_SUCCESS || last_receive == KOP_RESOURCE_UNAVAILABLE ||
        last_receive == KOP_NO_RECEIVE_PENDING) {
        return result == VREX_PACKET_FAILED_VALIDATION ? result : KOP_SUCCESS;
    }
    return result;
}

uint32_t _VrexGenericTestTransmitAndReceive(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                            KOP_LINK_SETTINGS* /*unused*/, const uint8_t* destination,
                                            uint16_t data_length, uint8_t* data, int32_t* stop) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    node->TestState = 7;
    if (node->Functions.VrexFuncTransmitAndReceiveSamePacket == nullptr) return KOP_NOT_IMPLEMENTED;
    // A missing destination becomes the broadcast address, so the family function gets a usable
    // pointer in either case.
    return node->Functions.VrexFuncTransmitAndReceiveSamePacket(
        node, parameters, destination != nullptr ? destination : VREX_BROADCAST_ADDRESS, data_length, data, stop);
}

// ---- same-packet transmit and receive ----

uint32_t _VrexGenericTransmitAndReceiveSamePacket(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                                  const uint8_t* destination, uint16_t data_length, uint8_t* data,
                                                  int32_t* stop) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", "_VrexGenericTransmitAndReceiveSamePacket");
    if (node == nullptr || parameters == nullptr || stop == nullptr) return KOP_INVALID_PARAMETER;
    VREX_TXRX_PARAMETERS* p = parameters;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    KopSetOffloadMode(handle, static_cast<uint32_t>(p->EnableOffloads));
    const uint16_t pattern = VrexPayloadPatternOf(p->PacketFormat);
    // The path below repeats a preloaded frame, so anything that varies the frame, or needs
    // descriptors or offloads, goes to the general test. Pattern 2 stays here whatever the other
    // settings are, because it loads its own ring of frames.
    if (pattern != 2 && (pattern == 1 || p->GenerateRandomPacketSize || KopGetTxDescriptorType(handle) != 0 ||
                         p->UseTxDescriptors || p->EnableOffloads != 0)) {
        return _VrexGenericTransmitAndReceive(node, p, destination, data_length, data, stop);
    }
    constexpr uint32_t kLog = KOP_DEBUG_TRANSMIT_SETUP | KOP_DEBUG_RECEIVE_SETUP;
    KopDebugPrint(kLog, "Entering _VrexGenericTransmitAndReceiveSamePacket\n");
    KopDebugPrint(kLog, "This routine is used when one packet can be generated and\n");
    KopDebugPrint(kLog, "transmitted over again - data pattern and size are fixed\n");
    KopDebugPrint(kLog, "not random. The packet is built and the adapter's resources\n");
    KopDebugPrint(kLog, "are filled with this packet. Then the adapter is told to\n");
    KopDebugPrint(kLog, "keep transmitting as fast as possible (move tail to head - 1).\n");
    if (p->TxQueueNumber != VREX_NO_LIMIT) KopSetCurrentTxQueue(handle, p->TxQueueNumber);
    if (!_VrexWaitForLinkOrDelay(node, stop, 0, p->IgnoreLinkStatus)) {
        KopDebugPrint(kLog, "_VrexTransmitAndReceive: Quitting because no link.\n");
        // The wait also fails when a stop was requested, and that is a normal end here, not a
        // missing link.
        return *stop == 1 ? KOP_SUCCESS : KOP_ADAPTER_HAS_NO_LINK;
    }
    uint8_t* frame = VrexThFrame();
    uint8_t* receive = p->VerifyReceiveData ? VrexThFrame() : nullptr;
    uint8_t* copy = p->VerifyReceiveData ? VrexThFrame() : nullptr;
    if (frame == nullptr || (p->VerifyReceiveData && (receive == nullptr || copy == nullptr))) {
        KOP_FREE(frame);
        KOP_FREE(receive);
        KOP_FREE(copy);
        return KOP_NOT_ENOUGH_SPACE;
    }
    const uint32_t length = _VrexBuildTestPacket(node, p, destination, data_length, data, frame);
    // Received frames are verified against this copy, so the check doesn't depend on what happens
    // to the frame buffer once it has been handed over for loading.
    if (copy != nullptr) std::memcpy(copy, frame, VREX_FRAME_BUFFER_SIZE);
    uint32_t amount = 0;
    KopGetTxResourceAllocationAmount(handle, &amount);
    // If the ring holds the whole run, the batch is exactly the run: 256 entries and 100 frames
    // give 100. With 1,000 frames to send the batch is VREX_NO_LIMIT instead.
    const uint32_t batch = amount >= p->PacketsToSend ? static_cast<uint32_t>(p->PacketsToSend) : VREX_NO_LIMIT;
    const uint32_t queues = p->TxQueueNumber == VREX_NO_LIMIT ? KopGetTxQueueCount(handle) : 1;
    // Without a chosen queue every transmit queue is loaded, since the loop below may select any
    // of them. With a chosen one only that queue is filled.
    for (uint32_t q = 0; q < queues; ++q) {
        const uint32_t queue = p->TxQueueNumber == VREX_NO_LIMIT ? q : KopGetCurrentTxQueue(handle);
        uint32_t loaded = batch;
        if (pattern == 2) {
            // _VrexLoadPacketRing takes no queue argument, so the queue has to be made current
            // before the call.
            KopSetCurrentTxQueue(handle, queue);
            _VrexLoadPacketRing(node, p, destination);
        } else {
            KopLoadPackets(handle, queue, frame, length, length, &loaded);
        }
        KopDebugPrint(kLog, "KopLoadPackets added %d packets\n", loaded);
    }
    _VrexDetermineAndRunTxRxCallback(node);

    uint32_t status = VREX_SENDER_TEST_FAILED;
    if (p->Threads < 2) {
        // The statistics aren't cleared in this test, so progress is measured from the count found
        // at the start.
        const uint64_t start = node->Statistics.PacketsSent;
        uint32_t last_transmit = KOP_SUCCESS;
        uint32_t last_receive = KOP_SUCCESS;
        bool taken = false;
        bool failed = false;
        while (*stop != 1) {
            if (p->TxQueueNumber == VREX_NO_LIMIT) _VrexSelectTestQueue(node, p, 1);
            const uint32_t queue = KopGetCurrentTxQueue(handle);
            uint32_t count = batch;
            if (p->PacketsToSend != VREX_NO_LIMIT && amount >= p->PacketsToSend) {
                // The batch shrinks to what is left so that the limit isn't overshot. With 100
                // frames to send, a start of 40 and a counter now at 110, 70 are done and 30
                // remain.
                const uint64_t done = node->Statistics.PacketsSent - start;
                count = static_cast<uint32_t>(p->PacketsToSend > done ? p->PacketsToSend - done : 0);
            }
            // Passes no frame and no lengths because the frames are already in the ring. On
            // return, count is used as the number of frames that went out.
            last_transmit = KopTransmitPackets(handle, queue, nullptr, 0, 0, &count);
            if (last_transmit != KOP_SUCCESS) break;
            if (p->UseVrexHardwareStats) {
                _VrexUpdateTxStats(node, p, count, queue);
            } else {
                node->Statistics.PacketsSent += count;
            }
            if (p->PacketPacingMicrosecondValue != 0) KopDelayMicroseconds(p->PacketPacingMicrosecondValue);
            // Take every frame of the batch that came back.
            const uint32_t rx_queue = KopGetCurrentRxQueue(handle);
            uint32_t waiting = _VrexWaitForRxResources(node, rx_queue, 200);
            while (waiting != 0 && !failed) {
                taken = true;
                for (uint32_t n = 0; n < waiting && !failed; ++n) {
                    uint32_t size = VREX_FRAME_BUFFER_SIZE;
                    uint32_t flags = 0;
                    last_receive = KopReceiveDataOnQueue(handle, rx_queue, receive, receive != nullptr ? &size : nullptr,
                                                         &flags);
                    if (last_receive != KOP_SUCCESS) break;
                    if (receive == nullptr) {
                        ++node->Statistics.PacketsReceived;
                    } else if (!_VrexVerifyReceivedPacket(node, p, receive, size, copy, length) &&
                               !p->ContinueAfterVerifyError) {
                        failed = true;
                    }
                }
                // Asks again after each pass, since more frames may have arrived while the last
                // ones were being read. The round ends only when the queue reports none.
                waiting = 0;
                KopGetReceiveResourceCountOnQueue(handle, rx_queue, &waiting);
            }
            if (failed) break;
            _VrexDetermineAndRunTxRxCallback(node);
            if (p->PacketsToSend != VREX_NO_LIMIT && node->Statistics.PacketsSent - start >= p->PacketsToSend) break;
        }
        // The order sets which failure is reported: a verification failure first, then the last
        // transmit, then the last receive. Exhausted resources on either side are passed over.
        if (failed) {
            status = VREX_SENDER_TEST_FAILED;
        } else if (last_transmit != KOP_SUCCESS && last_transmit != KOP_RESOURCE_UNAVAILABLE) {
            status = last_transmit;
        } else if (last_receive != KOP_SUCCESS && last_receive != KOP_RESOURCE_UNAVAILABLE) {
            // Reached only without a reported failure. Verification that never saw a frame has
            // proved nothing, so that run ends as a missing packet, while a run without
            // verification may end with nothing received.
            status = last_receive;
        } else if (taken || !p->VerifyReceiveData) {
            status = KOP_SUCCESS;
        } else {
            KopDebugPrint(kLog, "No packet was received\n");
            status = VREX_EXPECTED_PACKET_NOT_RECEIVED;
        }
    } else {
        VREX_TRANSMIT_THREAD_RECORD transmit_record{};
        transmit_record.Node = node;
        transmit_record.Parameters = p;
        transmit_record.FramesLeft = p->PacketsToSend;
        transmit_record.BatchSize = batch;
        transmit_record.TransmitBuffer = frame;
        transmit_record.Stop = stop;
        transmit_record.Destination = destination;
        transmit_record.DataLength = data_length;
        transmit_record.Data = data;
        // _VrexGenericReceiveThread refuses to run without a buffer, so one is supplied here even
        // when verification is off and none was allocated above.
        uint8_t* thread_receive = receive != nullptr ? receive : VrexThFrame();
        VREX_RECEIVE_THREAD_RECORD receive_record{};
        receive_record.Node = node;
        receive_record.Parameters = p;
        receive_record.ExpectedFrame = copy;
        receive_record.ExpectedLength = length;
        receive_record.ReceiveBuffer = thread_receive;
        receive_record.Stop = stop;
        VrexThRunBody(_VrexGenericTransmitSamePacketThread, &transmit_record, 0);
        VrexThRunBody(_VrexGenericReceiveThread, &receive_record, 1);
        *stop = 1;
        status = receive_record.Result != KOP_SUCCESS ? receive_record.Result : transmit_record.Result;
        // The buffer may be the one released below, so it is freed here only when it was allocated
        // separately. Otherwise it would be freed twice.
        if (thread_receive != receive) KOP_FREE(thread_receive);
    }
    KOP_FREE(frame);
    KOP_FREE(receive);
    KOP_FREE(copy);
    return status;
}

// ---- incrementing payload ----

uint32_t _VrexGenericTestTransmitAndReceiveIncPayload(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                                      uint8_t* destination, int32_t* stop) {
    if (node == nullptr || parameters == nullptr || stop == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    if (KopStartAdapter(handle) != KOP_SUCCESS) return KOP_INVALID_PARAMETER;
    KopSetTransmitUnit(handle, 1);
    KopSetReceiveUnit(handle, 1);
    // A missing link is reported as KOP_INVALID_PARAMETER in this test, unlike the others, which
    // return KOP_ADAPTER_HAS_NO_LINK.
    if (!_VrexWaitForLinkOrDelay(node, stop, 0, parameters->IgnoreLinkStatus)) return KOP_INVALID_PARAMETER;
    uint8_t* transmit = VrexThFrame();
    uint8_t* receive = VrexThFrame();
    uint8_t* reference = VrexThFrame();
    if (transmit == nullptr || receive == nullptr || reference == nullptr) {
        KOP_FREE(transmit);
        KOP_FREE(receive);
        KOP_FREE(reference);
        return KOP_NOT_ENOUGH_SPACE;
    }
    // Reference payload that counts up from the first byte after the 14-byte header and wraps at
    // 256: byte 14 holds 0, byte 44 holds 30, byte 269 holds 255 and byte 270 holds 0 again.
    for (uint32_t i = 14; i < VREX_FRAME_BUFFER_SIZE; ++i) reference[i] = static_cast<uint8_t>(i - 14);
    // The format and the random size replace the caller's settings and are not restored on return.
    parameters->PacketFormat = 0xFFFFFFFFFF010000ull;
    parameters->GenerateRandomPacketSize = 1;
    uint8_t broadcast[6];
    std::memcpy(broadcast, VREX_BROADCAST_ADDRESS, 6);
    // Overwrites the caller's own address buffer, so after this test it holds the broadcast
    // address whatever it held before.
    if (destination != nullptr) std::memcpy(destination, VREX_BROADCAST_ADDRESS, 6);
    const uint8_t* target = destination != nullptr ? destination : broadcast;
    _VrexDetermineAndRunTxRxCallback(node);
    node->TestState = 7;
    uint32_t last_send = KOP_SUCCESS;
    uint32_t last_receive = KOP_SUCCESS;
    uint32_t result = KOP_SUCCESS;
    // PacketsToSend isn't consulted here. The loop ends only on the stop flag or on the first
    // frame whose payload is wrong.
    while (*stop != 1) {
        const uint32_t length = _VrexBuildTestPacket(node, parameters, target, 0, nullptr, transmit);
        _VrexSelectTestQueue(node, parameters, 1);
        const uint32_t queue = KopGetCurrentTxQueue(handle);
        uint32_t options = 1;
        last_send = _VrexSendOnePacket(node, parameters, queue, transmit, length, &options);
        if (last_send != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES,
                          "KopTransmitDataAndConfirm on queue %d failed code %08x, %s\n", queue, last_send,
                          KopGetStatusText(last_send));
        }
        _VrexSelectTestQueue(node, parameters, 0);
        const uint32_t rx_queue = KopGetCurrentRxQueue(handle);
        if (_VrexWaitForRxResources(node, rx_queue, 200) != 0) {
            uint32_t size = VREX_FRAME_BUFFER_SIZE;
            uint32_t flags = 0;
            last_receive = KopReceiveDataOnQueue(handle, rx_queue, receive, &size, &flags);
            if (last_receive == KOP_SUCCESS) {
                ++node->Statistics.PacketsReceived;
                // The 802.3 length field comes from the wire: the comparison stays within what arrived.
                uint32_t compared = size >= 14 ? VrexGetBe16(receive + 12) : 0;
                if (compared > size) compared = size;
                // The comparison starts at byte 44, which is 30 bytes into the payload, so the
                // bytes before it aren't judged.
                if (!_VrexComparePacketDataFromOffset(node, reference, compared, receive, compared, 44)) {
                    // Prints the payload of the wrong frame, eight bytes to a line, before the
                    // buffers are released.
                    for (uint32_t i = 14; i < size; ++i) {
                        if ((i - 14) % 8 == 0 && i != 14) KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "\n    ");
                        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "%02X ", receive[i]);
                    }
                    KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "\n-- END OF RX PACKET DATA---\n");
                    result = KOP_INVALID_PARAMETER;
                    break;
                }
            }
        } else {
            // A missing frame is only noted and the loop goes on, so it shows in the answer only
            // if it was the last round.
            last_receive = VREX_EXPECTED_PACKET_NOT_RECEIVED;
        }
        _VrexDetermineAndRunTxRxCallback(node);
    }
    KOP_FREE(transmit);
    KOP_FREE(receive);
    KOP_FREE(reference);
    // A payload mismatch comes first, then the last send, then the last receive, so a frame that
    // was never sent isn't reported as one that got lost.
    if (result != KOP_SUCCESS) return result;
    if (last_send != KOP_SUCCESS) return last_send;
    return last_receive;
}
