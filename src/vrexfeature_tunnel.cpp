// Tunnel tests: NVGRE and VXLAN filters that steer tunnelled frames to receive queue 1, and the
// detection and insertion of the inner frames' checksums.
#include <cstring>

#include "vrexengine_i.h"
#include "vrexfeature_i.h"
#include "vrexops.h"
#include "vrexpacket.h"

namespace {

// Sends frames one at a time over a loopback and judges the adapter by the queue a frame arrives
// on or by its receive flags. The filtering path builds its four frames once, before the adapter
// starts, and checks queues; the offload path runs two rounds and builds a new frame for every
// send. Both need the same order: buffers, adapter start, loopback mode, link, tunnel, traffic,
// then cleanup, with the first failure skipping the traffic still to come. The caller's parameter
// record is shared by all these steps and is changed in place.
constexpr uint32_t kVrexTunnProgress = KOP_DEBUG_DIAGNOSTIC;
constexpr uint32_t kVrexTunnFailure = 0x900000;
// Used both as the frames' destination port and as the port registered with the adapter; the two
// must agree for the adapter to see the frames as VXLAN.
constexpr uint16_t kVrexTunnVxlanPort = 1023;
constexpr uint8_t kVrexTunnVxlanType = 0;
constexpr uint32_t kVrexTunnFilterFrames = 500;
constexpr uint32_t kVrexTunnOffloadFrames = 100;
constexpr uint32_t kVrexTunnTunnelQueue = 1;
// Round 0 of the offload test needs both bits set in the receive flags, while round 1 needs both
// clear.
constexpr uint32_t kVrexTunnErrorBits = 0x60;
// Bits 24 to 63 set, which leaves the low 24 bits for the frame kind (16 to 23) and the payload
// pattern (0 to 15).
constexpr uint64_t kVrexTunnFormatHigh = 0xFFFFFFFFFF000000ULL;

// The frame kinds by tunnel: inner TCP, inner UDP, inner SCTP, then the plain TCP frame.
constexpr uint8_t kVrexTunnNvgreKinds[4] = {13, 14, 15, 6};
// Positions must match the NVGRE table, because the filter loop and the offload choice pick a kind
// by index, whichever tunnel is tested.
constexpr uint8_t kVrexTunnVxlanKinds[4] = {16, 17, 18, 6};

// Log texts that differ by tunnel, so that one body of code serves both. The filtering test uses
// the first two and the offload rounds the last.
struct VrexTunnTexts {
    const char* Start;
    const char* NoFilterPacket;
    const char* NoOffloadPacket;
};
constexpr VrexTunnTexts kVrexTunnNvgre = {"Starting NVGRE filtering test", "No packet received in NVGRE filtering test.",
                                          "No packet received in NVGRE offload test."};
constexpr VrexTunnTexts kVrexTunnVxlan = {"Starting VXLAN filtering test", "No packet received in VXLAN filtering test.",
                                          "No packet received in VXLAN offload test."};

// Sets the frame kind, keeping the caller's payload pattern.
void VrexTunnKind(VREX_TXRX_PARAMETERS* parameters, uint8_t kind) {
    // Kind 13 with pattern 0x0001, for example, gives 0xFFFFFFFFFF0D0001. The old kind is masked
    // away, so repeated calls do not mix kinds.
    parameters->PacketFormat = kVrexTunnFormatHigh | uint64_t{kind} << 16 | (parameters->PacketFormat & 0xFFFF);
}

// Frame buffers and the receive buffer; all or none.
bool VrexTunnAllocate(uint8_t** buffers, uint32_t count) {
    bool all = true;
    // The loop goes on after a failed allocation so that every entry holds either a buffer or
    // null. Nothing is released here: on false the caller must still pass the array to
    // VrexTunnFree.
    for (uint32_t i = 0; i < count; ++i) {
        buffers[i] = static_cast<uint8_t*>(KOP_ALLOCATE(VREX_FRAME_BUFFER_SIZE));
        all = all && buffers[i] != nullptr;
    }
    if (!all) KopDebugPrint(kVrexTunnFailure, "Failed to allocate memory for received packets filters.");
    return all;
}

// Accepts a partly filled array, and clears the entries so that a second call finds nothing to
// free.
void VrexTunnFree(uint8_t** buffers, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        if (buffers[i] != nullptr) KOP_FREE(buffers[i]);
        buffers[i] = nullptr;
    }
}

// Puts the record and the adapter on the same queues, since both carry a current queue. The
// filtering loop later moves the receive side for each frame, again in both places.
void VrexTunnQueues(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters) {
    KopSetTxDescriptorType(node->Handle, 1);
    KopSetRxDescriptorType(node->Handle, 1);
    parameters->TxQueueNumber = 0;
    parameters->RxQueueNumber = 0;
    KopSetCurrentTxQueue(node->Handle, 0);
    KopSetCurrentRxQueue(node->Handle, 0);
}

// The link wait of the tunnel tests; 0xC86A2008 without link.
uint32_t VrexTunnLinkWait(VREX_ADAPTER_NODE* node, const VREX_TXRX_PARAMETERS* parameters, int32_t* stop) {
    // State 2 lasts for the wait; the callers set 1 when traffic starts and 0 at the end.
    node->TestState = 2;
    if (parameters->IgnoreLinkStatus) {
        // Without a link check, a fixed wait stands in for the poll, so this path takes six
        // seconds with the delay below.
        KopDelayMilliseconds(5000);
    } else if (!_VrexPollForValidLink(node, stop, 0)) {
        KopDebugPrint(kVrexTunnFailure, "Failed to get link");
        return KOP_ADAPTER_HAS_NO_LINK;
    }
    KopDelayMilliseconds(1000);
    return KOP_SUCCESS;
}

// The VXLAN tunnel on UDP port 1023; an adapter without the tunnel operations goes on without.
uint32_t VrexTunnAddVxlan(KOP_ADAPTER_HANDLE handle, uint8_t* index, bool* added) {
    // An adapter that answers "not implemented" leaves the added flag false, so the later removal
    // does nothing, yet the port is still configured below.
    uint32_t status = KopAddUdpTunnel(handle, kVrexTunnVxlanPort, kVrexTunnVxlanType, index);
    *added = status == KOP_SUCCESS;
    if (status != KOP_SUCCESS && status != KOP_NOT_IMPLEMENTED) {
        KopDebugPrint(kVrexTunnFailure, " KopAddUdpTunnel: Failed to configure UDP tunnel");
        return VREX_HW_CONFIGURATION_FAILURE;
    }
    status = KopConfigureVxlanUdpPort(handle, kVrexTunnVxlanPort);
    if (status != KOP_SUCCESS && status != KOP_NOT_IMPLEMENTED) {
        KopDebugPrint(kVrexTunnFailure, " _KopConfigureVxlanUdpPortHandle: Failed to configure UDP port for VXLAN");
        // The added flag may already be true here. The caller must therefore run VrexTunnDelVxlan
        // after a failure as well.
        return VREX_HW_CONFIGURATION_FAILURE;
    }
    return KOP_SUCCESS;
}

uint32_t VrexTunnDelVxlan(KOP_ADAPTER_HANDLE handle, uint8_t index, bool* added) {
    // The flag, not the index, says whether there is a tunnel to remove; index 0 is also the
    // callers' starting value. Clearing it before the removal makes a second call a no-op.
    if (!*added) return KOP_SUCCESS;
    *added = false;
    const uint32_t status = KopDelUdpTunnel(handle, index);
    return status == KOP_SUCCESS || status == KOP_NOT_IMPLEMENTED ? KOP_SUCCESS : VREX_HW_CONFIGURATION_FAILURE;
}

// One frame of the filtering loop: sent, and expected on `queue`.
uint32_t VrexTunnFilterFrame(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, int32_t* stop,
                             const VrexTunnTexts& texts, uint32_t tx_queue, uint32_t queue, uint8_t* frame,
                             uint32_t length, uint8_t* receive) {
    KOP_ADAPTER_HANDLE handle = node->Handle;
    // The receive queue is switched before the send, so the adapter and the record already point
    // at the expected queue when the frame comes back.
    parameters->RxQueueNumber = queue;
    KopSetCurrentRxQueue(handle, queue);
    uint32_t options = 1;
    if (_VrexSendOnePacket(node, parameters, tx_queue, frame, length, &options) != KOP_SUCCESS) {
        KopDebugPrint(kVrexTunnFailure, "Failed to send packet.");
        return VREX_PACKET_NOT_SENT;
    }
    // The poll gets the buffer size through this variable and may change it, which is why it is
    // set again before the second poll.
    uint32_t received = VREX_FRAME_BUFFER_SIZE;
    uint32_t flags = 0;
    uint32_t status = _VrexPollForAndReceivePacket(node, parameters, queue, receive, &received, stop, &flags);
    if (status == KOP_SUCCESS) {
        KopDebugPrint(kVrexTunnProgress, "Packet received in queue %d", static_cast<int>(queue));
        return KOP_SUCCESS;
    }
    // Other statuses end the test at once; only a missing frame is worth a look in the default
    // queue.
    if (status != VREX_EXPECTED_PACKET_NOT_RECEIVED) return status;
    KopDebugPrint(kVrexTunnFailure, "%s", texts.NoFilterPacket);
    received = VREX_FRAME_BUFFER_SIZE;
    // This poll is for diagnosis: a frame found in queue 0 gets its own log line, but the step
    // still fails.
    status = _VrexPollForAndReceivePacket(node, parameters, 0, receive, &received, stop, &flags);
    if (status == KOP_SUCCESS) {
        KopDebugPrint(kVrexTunnFailure, "Received in default queue instead.");
        return VREX_EXPECTED_PACKET_NOT_RECEIVED;
    }
    return status;
}

uint32_t VrexTunnFiltering(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                           KOP_LINK_SETTINGS* link_settings, int32_t* stop, bool vxlan) {
    if (node == nullptr || parameters == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    const VrexTunnTexts& texts = vxlan ? kVrexTunnVxlan : kVrexTunnNvgre;
    const uint8_t* kinds = vxlan ? kVrexTunnVxlanKinds : kVrexTunnNvgreKinds;
    uint8_t* buffers[5] = {};  // four frames, then the receive buffer
    if (!VrexTunnAllocate(buffers, 5)) {
        VrexTunnFree(buffers, 5);
        return KOP_NOT_ENOUGH_SPACE;
    }
    uint8_t* receive = buffers[4];
    uint32_t result = VrexConfigureFiltersForTunneledPackets(node, 1, parameters);
    // The adapter has not been started at this point, so this exit does not go through the stop
    // sequence at the end.
    if (result != KOP_SUCCESS) {
        KopDebugPrint(kVrexTunnFailure, "Failed to configure filters.");
        VrexTunnFree(buffers, 5);
        node->TestState = 0;
        return result;
    }
    // The VXLAN frames go to the tunnel's UDP port.
    if (vxlan) parameters->L4DestinationPort = kVrexTunnVxlanPort;
    uint32_t lengths[4] = {};
    // Buffer k holds kind k of the table, so the plain frame is last and its length is in
    // lengths[3].
    for (uint32_t k = 0; k < 4; ++k) {
        VrexTunnKind(parameters, kinds[k]);
        lengths[k] = _VrexBuildTestPacket(node, parameters, nullptr, 0, nullptr, buffers[k]);
    }
    // Every frame goes out with the plain frame's length.
    const uint32_t length = lengths[3];

    VrexTunnQueues(node, parameters);
    uint8_t tunnel_index = 0;
    bool tunnel_added = false;
    // From here on each step runs only if the result so far is success. A failure keeps its status
    // and falls through to the common cleanup instead of returning.
    result = _VrexStartAdapterForTest(node, parameters, link_settings, 1);
    if (result != KOP_SUCCESS) KopDebugPrint(kVrexTunnFailure, "Failed to start adapter for test.");
    if (result == KOP_SUCCESS) result = _VrexSetPreferredLoopbackMode(node, link_settings);
    if (result == KOP_SUCCESS) result = VrexTunnLinkWait(node, parameters, stop);
    if (result == KOP_SUCCESS) {
        result = VrexConfigureFiltersForTunneledPackets(node, 1, parameters);
        if (result != KOP_SUCCESS) KopDebugPrint(kVrexTunnFailure, "Failed to configure filters.");
    }
    if (result == KOP_SUCCESS && vxlan) result = VrexTunnAddVxlan(handle, &tunnel_index, &tunnel_added);
    if (result == KOP_SUCCESS) {
        KopDebugPrint(kVrexTunnProgress, "%s", texts.Start);
        node->TestState = 1;
        const uint32_t tx_queue = KopGetCurrentTxQueue(handle);
        for (uint32_t i = 0; i < kVrexTunnFilterFrames && result == KOP_SUCCESS; ++i) {
            // The first matching divisor wins: frame 0 and frame 35 take kind 0, frame 15 takes
            // kind 1, frame 3 takes kind 2, and frame 1 takes the plain frame. The order of the
            // tests decides numbers with several divisors.
            const uint32_t k = i % 7 == 0 ? 0 : i % 5 == 0 ? 1 : i % 3 == 0 ? 2 : 3;
            // The three tunnelled kinds are expected on queue 1 and the plain frame on queue 0, so
            // a filter that catches too much fails the test just as one that catches too little
            // does.
            const uint32_t queue = k < 3 ? kVrexTunnTunnelQueue : 0;
            result = VrexTunnFilterFrame(node, parameters, stop, texts, tx_queue, queue, buffers[k], length, receive);
        }
    }

    // Reached after a failed start too, so the cleanup has to cope with steps that never ran; the
    // tunnel removal does this through its flag.
    VrexCleeanUpFiltersForTunneledPackets(node, 1, parameters);
    const uint32_t removed = VrexTunnDelVxlan(handle, tunnel_index, &tunnel_added);
    // A failed removal is reported only when the test itself passed, so it cannot hide the first
    // error.
    if (result == KOP_SUCCESS) result = removed;
    // A queue is disabled before its resources go: a family may refuse to free an enabled queue,
    // which would leave its ring behind to be enabled again later without being set up.
    for (uint32_t queue = 0; queue <= kVrexTunnTunnelQueue; ++queue) {
        KopDisableRxQueue(handle, queue);
        KopFreeReceiveResourcesPerQueue(handle, queue);
    }
    KopSetOffloadMode(handle, 0);
    KopStopAdapter(handle);
    if (!vxlan) KopDebugPrint(kVrexTunnProgress, "Exiting NVGRE filtering test with status %d.", static_cast<int>(result));
    VrexTunnFree(buffers, 5);
    node->TestState = 0;
    return result;
}

// The frame kind and offload mode of offload frame i.
void VrexTunnOffloadChoice(uint32_t i, bool vxlan, uint8_t* kind, uint32_t* mode) {
    const uint8_t* kinds = vxlan ? kVrexTunnVxlanKinds : kVrexTunnNvgreKinds;
    // Multiples of 5 are tested first, so frame 15 gets the first kind although it also divides by
    // 3. Frame 1 gets the third kind and frame 3 the second. Over 100 frames that makes 20 of the
    // first, 27 of the second and 53 of the third; the plain kind is not used.
    if (i % 5 == 0) {
        *kind = kinds[0];
        *mode = 5;
    } else if (i % 3 != 0) {
        *kind = kinds[2];
        *mode = 0x200001;
    } else {
        *kind = kinds[1];
        *mode = 9;
    }
}

// The inner SCTP header's CRC field cleared: the frame builder fills it in software, and round 0
// sends the inner checksums unfilled. The SCTP header is the innermost slot, behind all the others.
void VrexTunnClearInnerSctpCrc(VREX_ADAPTER_NODE* node, uint8_t* frame, uint32_t length) {
    // The stack describes the frame built last, so this must run right after the build and before
    // another frame is made.
    const VREX_PACKET_HEADER_STACK* stack = node->HeaderStack;
    if (stack == nullptr || stack->Headers[0].Type != VREX_HEADER_SCTP) return;
    const uint32_t count = _VrexGetPacketHeaderCount(stack);
    uint32_t offset = 0;
    // Slot 0 is skipped because the sum of the outer headers' lengths is the offset at which the
    // SCTP header starts.
    for (uint32_t k = 1; k < count && k < VREX_HEADER_SLOT_COUNT; ++k) offset += stack->Headers[k].Length;
    // The SCTP common header is 12 bytes with the checksum in bytes 8 to 11. With 100 bytes of
    // outer headers, bytes 108 to 111 are cleared, and the frame must be at least 112 bytes long.
    if (offset + 12 <= length) std::memset(frame + offset + 8, 0, 4);
}

// One round of the offload test: 0 checks that the receiver detects unfilled inner checksums, 1 that
// the transmitter fills them.
uint32_t VrexTunnOffloadRound(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                              KOP_LINK_SETTINGS* link_settings, int32_t* stop, bool vxlan, uint32_t round,
                              uint8_t* frame, uint8_t* receive) {
    KOP_ADAPTER_HANDLE handle = node->Handle;
    const VrexTunnTexts& texts = vxlan ? kVrexTunnVxlan : kVrexTunnNvgre;
    VrexTunnQueues(node, parameters);
    _VrexStartAdapterForTest(node, parameters, link_settings, 1);
    uint32_t result = _VrexSetPreferredLoopbackMode(node, link_settings);
    if (result == KOP_SUCCESS) result = VrexTunnLinkWait(node, parameters, stop);
    // No tunnel has been added yet, so stopping the adapter is enough here; the caller resets the
    // test state.
    if (result != KOP_SUCCESS) {
        KopStopAdapter(handle);
        return result;
    }
    _VrexFeatureAddressStep(node);
    node->TestState = 1;
    uint8_t tunnel_index = 0;
    bool tunnel_added = false;
    if (vxlan) result = VrexTunnAddVxlan(handle, &tunnel_index, &tunnel_added);
    for (uint32_t i = 0; i < kVrexTunnOffloadFrames && result == KOP_SUCCESS; ++i) {
        uint8_t kind = 0;
        uint32_t mode = 0;
        VrexTunnOffloadChoice(i, vxlan, &kind, &mode);
        // The mode is set before the build in both rounds. Round 1 keeps it for the send, so that
        // the transmitter fills the checksums.
        KopSetOffloadMode(handle, mode);
        VrexTunnKind(parameters, kind);
        const uint32_t length = _VrexBuildOffloadTestPacket(node, parameters, node->MacAddress, 0, nullptr, frame);
        // Round 0 sends the inner checksums unfilled.
        if (round == 0) {
            // Switched off only after the build: the frame is made for offload, but the
            // transmitter then leaves its checksums alone.
            KopSetOffloadMode(handle, 0);
            VrexTunnClearInnerSctpCrc(node, frame, length);
        }
        uint32_t options = 1;
        if (_VrexSendOnePacket(node, parameters, KopGetCurrentTxQueue(handle), frame, length, &options) !=
            KOP_SUCCESS) {
            KopDebugPrint(kVrexTunnFailure, "Failed to send packet.");
            result = VREX_PACKET_NOT_SENT;
            break;
        }
        uint32_t received = VREX_FRAME_BUFFER_SIZE;
        uint32_t flags = 0;
        result = _VrexPollForAndReceivePacket(node, parameters, KopGetCurrentRxQueue(handle), receive, &received,
                                              stop, &flags);
        // Only a missing frame is logged here; any other failing status ends the round without
        // this text.
        if (result == VREX_EXPECTED_PACKET_NOT_RECEIVED) KopDebugPrint(kVrexTunnFailure, "%s", texts.NoOffloadPacket);
        if (result != KOP_SUCCESS) break;
        // Both bits are required, so flags of 0x20 alone fail round 0. In round 1 the same 0x20
        // also fails, because there a single error bit is enough.
        if (round == 0 && (flags & kVrexTunnErrorBits) != kVrexTunnErrorBits) {
            KopDebugPrint(kVrexTunnFailure, "Rx offload failed - no checksum corruption detected.");
            result = VREX_PACKET_FAILED_VALIDATION;
        } else if (round == 1 && (flags & kVrexTunnErrorBits) != 0) {
            KopDebugPrint(kVrexTunnFailure, "Tx offload failed - checksum corruption detected.");
            result = VREX_PACKET_FAILED_VALIDATION;
        }
    }
    // The loop's exits, good or bad, all arrive here, so the queue, the offload mode and the
    // tunnel are released in one place.
    node->TestState = 0;
    KopDisableRxQueue(handle, 0);
    KopFreeReceiveResourcesPerQueue(handle, 0);
    KopSetOffloadMode(handle, 0);
    // The tunnel goes on every path, so that a failed round leaves no tunnel behind.
    const uint32_t removed = VrexTunnDelVxlan(handle, tunnel_index, &tunnel_added);
    if (result == KOP_SUCCESS) result = removed;
    // After a good round 0 the adapter is left running, and round 1 goes through the start call
    // again. Failure or the last round stops it.
    if (result != KOP_SUCCESS || round == 1) KopStopAdapter(handle);
    return result;
}

uint32_t VrexTunnOffload(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, KOP_LINK_SETTINGS* link_settings,
                         int32_t* stop, bool vxlan) {
    if (node == nullptr || parameters == nullptr) return KOP_INVALID_PARAMETER;
    uint8_t* buffers[4] = {};  // three frames, then the receive buffer
    if (!VrexTunnAllocate(buffers, 4)) {
        VrexTunnFree(buffers, 4);
        return KOP_NOT_ENOUGH_SPACE;
    }
    // Set once for both rounds, since each frame is built from this record; the caller's record
    // keeps the port.
    if (vxlan) parameters->L4DestinationPort = kVrexTunnVxlanPort;
    uint32_t result = KOP_SUCCESS;
    // Round 1 runs only if round 0 passed: clear error bits mean something only once the receiver
    // has been seen to set them.
    for (uint32_t round = 0; round < 2 && result == KOP_SUCCESS; ++round) {
        result = VrexTunnOffloadRound(node, parameters, link_settings, stop, vxlan, round, buffers[0], buffers[3]);
    }
    if (!vxlan) KopDebugPrint(kVrexTunnProgress, "Exiting NVGRE offload test with status %d.", static_cast<int>(result));
    VrexTunnFree(buffers, 4);
    node->TestState = 0;
    return result;
}

}  // namespace

// The entry points differ only in the path they call and in the last argument, which selects the
// frame kinds, the log texts and whether a UDP tunnel is set up.
uint32_t _VrexGenericTestNvgreFiltering(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                        KOP_LINK_SETTINGS* link_settings, int32_t* stop) {
    return VrexTunnFiltering(node, parameters, link_settings, stop, false);
}

uint32_t _VrexGenericTestVxlanFiltering(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                        KOP_LINK_SETTINGS* link_settings, int32_t* stop) {
    return VrexTunnFiltering(node, parameters, link_settings, stop, true);
}

// The offload tests do not call the filter configuration that the filtering tests use; their
// frames are polled on the adapter's current receive queue.
uint32_t _VrexGenericTestNvgreOffload(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                      KOP_LINK_SETTINGS* link_settings, int32_t* stop) {
    return VrexTunnOffload(node, parameters, link_settings, stop, false);
}

uint32_t _VrexGenericTestVxlanOffload(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                      KOP_LINK_SETTINGS* link_settings, int32_t* stop) {
    return VrexTunnOffload(node, parameters, link_settings, stop, true);
}
