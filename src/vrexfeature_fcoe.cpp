// Congestion-notification receive filtering and congestion-tag insertion, FCoE receive steering
// with FC CRC insertion, and receive-side coalescing tests.
#include <cstring>

#include "kopgeneric.h"
#include "vrexengine_i.h"
#include "vrexfeature_i.h"
#include "vrexops.h"
#include "vrexpacket.h"

namespace {

// Sends frames through an adapter and reads them back to check receive filters, tag and CRC
// insertion, and coalescing. Four entry points at the end prepare the adapter and buffers, then
// hand the work to the helpers above them, which handle one queue, one frame or one set of flows
// per call. The helpers communicate through the caller's parameters, the adapter's current queue
// selection and caller-owned buffers, so queue numbers and packet format must be set before a
// frame is built or sent. The first helper failure ends the surrounding loop, and control then
// falls through to a shared cleanup block.
constexpr uint32_t kVrexFcoeProgress = KOP_DEBUG_DIAGNOSTIC;
constexpr uint32_t kVrexFcoeFailure = 0x900000;
constexpr uint16_t kVrexFcoeCongestionType = 0x8886;
constexpr uint32_t kVrexFcoeCongestionFrame = 2;  // flow-control frame kind
// The receive flags carry the index of the matching filter from bit 20 upwards. Index 2, for
// example, is reported by flags from 0x00200000 to 0x002FFFFF.
constexpr uint32_t kVrexFcoeFilterShift = 20;
constexpr uint32_t kVrexFcoeTagFrames = 10;
constexpr uint64_t kVrexFcoeTagFormat = 0xFFFFFFFFFF190001ULL;
constexpr uint32_t kVrexFcoeTagBytes = 4;
constexpr uint32_t kVrexFcoeQueues = 8;
// Frame numbers are reduced modulo 7, so frames are expected on queues 0 to 6 only, although eight
// queues are selected during setup.
constexpr uint32_t kVrexFcoeSteeredQueues = 7;
constexpr uint32_t kVrexFcoeFrames = 1000;
constexpr uint64_t kVrexFcoeResponderFormat = 0xFF170001;
constexpr uint64_t kVrexFcoeOriginatorFormat = 0xFF0B0001;
constexpr uint32_t kVrexFcoeResponderBit = 1u << 23;  // F_CTL exchange context
constexpr uint32_t kVrexFcoeControlWord = 40, kVrexFcoeOxId = 48, kVrexFcoeRxId = 50;
constexpr uint16_t kVrexFcoeCrcInsertion = 128;  // first field of the transmit offload context
// Length of the tail that the built frame has and the sent frame lacks. The received CRC is looked
// for where this tail would have begun.
constexpr uint32_t kVrexFcoeTrailer = 8;         // FC CRC, EOF, reserved
constexpr uint32_t kVrexFcoeWaitMs = 200;
constexpr uint64_t kVrexFcoeMacType = 0x30003;
constexpr uint32_t kVrexRscFlows = 3;
constexpr uint32_t kVrexRscFrameSize = 1800;
constexpr uint32_t kVrexRscSegmentBufferSize = 18252;
constexpr uint32_t kVrexRscSegmentSlots = 32;
// The Ethernet header takes 14 bytes and the source address starts 12 bytes into the IPv4 header,
// so its last byte is at 14 + 12 + 3 = 29.
constexpr uint32_t kVrexRscSourceByte = 29;  // last byte of the IPv4 source address
constexpr uint32_t kVrexRscReceiveLength = 12272;
// Selects bits 17 to 20 of the low descriptor word, mask 0x1E0000. A zero field means that the
// frame was not coalesced.
constexpr uint32_t kVrexRscCountBits = 0xFu << 17;
// Coalescing changes header fields such as the IPv4 total length, so the source and received
// frames can be compared only from beyond the headers. Ethernet, IPv4 and TCP headers without
// options fill bytes 0 to 53.
constexpr uint32_t kVrexRscCompareFrom = 55;
constexpr uint32_t kVrexRscThrottle = 5;

enum class VrexFcoeMode { Legacy, Default };

uint8_t* VrexFcoeAllocate(uint32_t size) { return static_cast<uint8_t*>(KOP_ALLOCATE(size)); }

// The result goes straight to a %s conversion, which must not be given a null pointer, so an
// unknown status yields an empty string.
const char* VrexFcoeText(uint32_t status) {
    const char* text = KopGetStatusText(status);
    return text != nullptr ? text : "";
}

// One frame of the congestion receive test: the filter steers it to queue `queue`.
uint32_t VrexBcnRxQueue(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint32_t queue,
                        uint32_t filter_index, int32_t* stop, uint8_t* frame, uint8_t* receive) {
    KOP_ADAPTER_HANDLE handle = node->Handle;
    parameters->TxQueueNumber = 0;
    // The queue is recorded twice, in the parameters and in the adapter. Both are set before the
    // send so that the shared packet helpers and the adapter agree on it.
    parameters->RxQueueNumber = queue;
    KopSetCurrentRxQueue(handle, queue);
    KopSetCurrentTxQueue(handle, 0);
    // The same filter index is programmed again for each queue, which points that one filter at
    // the queue under test. It has to be in place before the frame is sent. The last argument is 1
    // to enable and 0 to disable.
    const uint32_t status = KopEnableEth2FilterRx(handle, static_cast<uint8_t>(queue),
                                                  static_cast<uint8_t>(filter_index), kVrexFcoeCongestionType, 1);
    if (status != KOP_SUCCESS) return status;
    uint8_t destination[6] = {};
    _KopDeriveMacAddress(node->MacAddress, 0, destination);
    const uint32_t length = _VrexBuildFlowControlFrame(node, destination, kVrexFcoeCongestionFrame, nullptr, frame);
    _VrexSendOnePacket(node, parameters, 0, frame, length, nullptr);
    KopDelayMilliseconds(2);
    // Goes in as the capacity of the receive buffer and comes back as the frame length, which the
    // data comparison below relies on.
    uint32_t received = VREX_FRAME_BUFFER_SIZE;
    uint32_t flags = 0;
    const uint32_t receive_status =
        _VrexPollForAndReceivePacket(node, parameters, queue, receive, &received, stop, &flags);
    if (receive_status == VREX_EXPECTED_PACKET_NOT_RECEIVED) {
        KopDebugPrint(kVrexFcoeFailure, "BCN Rx Test Failed: Packet %d was not received on expected queue %d.",
                      static_cast<int>(queue), static_cast<int>(queue));
        // Passing 0 for both the type and the enable argument switches the filter off before the
        // failure is returned.
        KopEnableEth2FilterRx(handle, static_cast<uint8_t>(queue), static_cast<uint8_t>(filter_index), 0, 0);
        return VREX_PACKET_FAILED_VALIDATION;
    }
    // The shift binds tighter than the comparison, so this tests (flags >> 20) against the index.
    // No mask is applied: any bit set above the index field also counts as the wrong filter.
    if (flags >> kVrexFcoeFilterShift != filter_index) {
        KopDebugPrint(kVrexFcoeFailure,
                      "BCN Rx Test Failed: Packet %d was filtered through incorrect ethertype filter.",
                      static_cast<int>(queue));
        KopEnableEth2FilterRx(handle, static_cast<uint8_t>(queue), static_cast<uint8_t>(filter_index), 0, 0);
        return VREX_PACKET_FAILED_VALIDATION;
    }
    if (!_VrexComparePacketData(node, receive, received, frame, length, 100)) {
        KopDebugPrint(kVrexFcoeFailure, "Packet doesn't match");
        return VREX_PACKET_FAILED_VALIDATION;
    }
    if (receive_status == KOP_SUCCESS) {
        KopDebugPrint(kVrexFcoeProgress, "BCN Test Rx Passed: Packet %d was received on expected queue. %d",
                      static_cast<int>(queue), static_cast<int>(queue));
    }
    return KOP_SUCCESS;
}

// The frames of the congestion-tag test on transmit queue `queue`, all received on queue 0.
uint32_t VrexBcnTxQueue(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint32_t queue, int32_t* stop,
                        uint8_t* frame, uint8_t* receive) {
    KOP_ADAPTER_HANDLE handle = node->Handle;
    parameters->TxQueueNumber = queue;
    KopSetCurrentTxQueue(handle, queue);
    // The tag expected back is the congestion ethertype in network order, a zero byte, and the
    // queue number with all its bits inverted. Queue 0 gives 88 86 00 FF and queue 1 gives 88 86
    // 00 FE, so a tag from the other queue is told apart by its last byte.
    const uint8_t expected[kVrexFcoeTagBytes] = {0x88, 0x86, 0x00, static_cast<uint8_t>(queue ^ 0xFF)};
    for (uint32_t n = 0; n < kVrexFcoeTagFrames; ++n) {
        const uint32_t length = _VrexBuildTestPacket(node, parameters, node->MacAddress, 0, nullptr, frame);
        _VrexSendOnePacket(node, parameters, KopGetCurrentTxQueue(handle), frame, length, nullptr);
        KopDelayMilliseconds(2);
        // Must be reset for every frame, because the previous receive replaced the capacity with a
        // frame length.
        uint32_t received = VREX_FRAME_BUFFER_SIZE;
        uint32_t flags = 0;
        const uint32_t status = _VrexPollForAndReceivePacket(node, parameters, 0, receive, &received, stop, &flags);
        if (status == VREX_EXPECTED_PACKET_NOT_RECEIVED) {
            KopDebugPrint(kVrexFcoeFailure, "BCN Tx Test Failed: Packet %d was not received on expected queue %d.",
                          static_cast<int>(queue), 0);
            return VREX_PACKET_FAILED_VALIDATION;
        }
        // The tag is looked for 16 bytes in, after the two 6-byte MAC addresses and four further
        // bytes.
        const uint8_t* tag = receive + 16;
        if (std::memcmp(tag, expected, kVrexFcoeTagBytes) != 0) {
            KopDebugPrint(kVrexFcoeFailure, "BCN tag not inserted correctly.");
            KopDebugPrint(kVrexFcoeFailure, "  BCN tag Received: %X %X %X %X  Expected: %X %X %X %X ", tag[0], tag[1],
                          tag[2], tag[3], expected[0], expected[1], expected[2], expected[3]);
            return VREX_PACKET_FAILED_VALIDATION;
        }
        if (status != KOP_SUCCESS) return status;
        // Insertion must lengthen the frame by exactly the tag. A 60-byte frame has to return as
        // 64 bytes; matching tag bytes alone are not enough.
        if (received != length + kVrexFcoeTagBytes) {
            KopDebugPrint(kVrexFcoeFailure, "BCN tag not inserted correctly. ");
            KopDebugPrint(kVrexFcoeFailure, "Expected packet size %X, Received packet size %X ",
                          length + kVrexFcoeTagBytes, received);
            return VREX_PACKET_FAILED_VALIDATION;
        }
    }
    return KOP_SUCCESS;
}

// Frame f of an FCoE pass, steered by its exchange id to queue f mod 7.
uint32_t VrexFcoeFrame(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, VrexFcoeMode mode, uint32_t pass,
                       uint32_t f, uint8_t* frame, uint8_t* receive) {
    KOP_ADAPTER_HANDLE handle = node->Handle;
    // The target queue repeats every seven frames: frame 10 belongs to queue 3, and frame 999, the
    // last of a pass, to queue 5.
    const uint32_t t = f % kVrexFcoeSteeredQueues;
    // The format must change together with the header template and the exchange bit below. Pass 0
    // uses the responder set and pass 1 the originator set.
    parameters->PacketFormat = pass == 0 ? kVrexFcoeResponderFormat : kVrexFcoeOriginatorFormat;
    // Headers are stacked for one frame at a time, so the stack is emptied first to keep those of
    // the previous frame out of this one.
    _VrexClearPacketHeaderStack(node);
    VREX_PACKET_HEADER* slot =
        _VrexAddPacketHeader(node, pass == 0 ? VREX_HEADER_FC_TEMPLATE_64_B : VREX_HEADER_FC_TEMPLATE_64);
    if (slot == nullptr) return VREX_PACKET_FAILED_VALIDATION;
    slot->TypeArea[VREX_FC_COMPUTE_CRC] = 0;
    slot->TypeArea[VREX_FC_APPEND_FCS] = 0;
    uint8_t* image = slot->Header;
    uint32_t control = VrexGetLe32(image + kVrexFcoeControlWord);
    // The bit is forced in both directions, so the outcome of a pass does not depend on what the
    // template holds there.
    control = pass == 0 ? control | kVrexFcoeResponderBit : control & ~kVrexFcoeResponderBit;
    VrexPutLe32(image + kVrexFcoeControlWord, control);
    // Chooses the exchange id that carries the queue number. Pass 0 uses the OX_ID in both modes.
    // Pass 1 uses the RX_ID in legacy mode and the OX_ID in default mode.
    const uint32_t id_at = pass == 1 && mode == VrexFcoeMode::Legacy ? kVrexFcoeRxId : kVrexFcoeOxId;
    // The OR keeps the bits already in the field, so its low three bits equal t only while the
    // template leaves them clear. With them clear, frame 10 stores 3 there.
    VrexPutLe16(image + id_at, static_cast<uint16_t>(VrexGetLe16(image + id_at) | t));

    uint32_t fc_crc = 0;
    const uint32_t length = _VrexBuildPacketFromTemplate(node, parameters, &fc_crc, frame);
    // The offload request is written after the frame is built and before it is sent. If the
    // adapter has no record, the frame still goes out and the CRC check below decides the result.
    if (KOP_ADAPTER_STRUCTURE* record = KopGetAdapterStructure(handle); record != nullptr) {
        record->TxOffloadContext.HeaderFlags = kVrexFcoeCrcInsertion;
    }
    // Lengths are unsigned, so without this test a frame of 5 bytes would give 5 - 8 = 4294967293
    // as the send length.
    if (length <= kVrexFcoeTrailer) return VREX_PACKET_FAILED_VALIDATION;
    uint32_t flags = 1;
    // The trailer is left off so that the CRC found on receive has to come from the adapter and
    // not from the builder. A built length of 100 sends 92 bytes and expects the CRC at bytes 92
    // to 95.
    _VrexSendOnePacket(node, parameters, KopGetCurrentTxQueue(handle), frame, length - kVrexFcoeTrailer, &flags);

    bool found = false;
    // Only queue t is watched. A frame steered to another queue therefore shows up here as a frame
    // that never arrived.
    if (_VrexWaitForRxResources(node, t, kVrexFcoeWaitMs) != 0) {
        // Takes frames off the queue until one is meant for this adapter. Others are dropped, and
        // the first receive that does not succeed, as on an empty queue, ends the search with
        // found still false.
        for (;;) {
            // Clearing the buffer keeps CRC bytes of an earlier frame from satisfying the check
            // when the new frame is shorter.
            std::memset(receive, 0, VREX_FRAME_BUFFER_SIZE);
            uint32_t received = VREX_FRAME_BUFFER_SIZE;
            uint32_t status = 0;
            uint8_t descriptor[16] = {};
            if (KopReceiveDataAndDescriptorOnQueue(handle, t, receive, &received, &status, descriptor) != KOP_SUCCESS) {
                break;
            }
            if (_VrexIsPacketForAdapter(node, receive, parameters, t)) {
                found = true;
                break;
            }
        }
    }
    if (!found) {
        KopDebugPrint(kVrexFcoeFailure,
                      "_VrexGenericTestFcoeTxRxFeatures: No packet received in FCoE Rx Filter Test.\n FCoE Redirector "
                      "did not forward to correct queue, or packet went to wrong queue.\n");
        return VREX_EXPECTED_PACKET_NOT_RECEIVED;
    }
    const uint32_t at = length - kVrexFcoeTrailer;
    bool match = true;
    // The CRC is compared with its least significant byte first: 0x11223344 must appear as 44 33
    // 22 11. The builder's fc_crc is the reference.
    for (uint32_t k = 0; k < 4; ++k) match = match && receive[at + k] == static_cast<uint8_t>(fc_crc >> (8 * k));
    if (!match) {
        KopDebugPrint(kVrexFcoeFailure, "\n_VrexGenericTestFcoeTxRxFeatures: Fcoe Crc does not match.\n");
        for (uint32_t k = 0; k < 4; ++k) {
            KopDebugPrint(kVrexFcoeFailure, "FcCrcExpected[%d]=%02X, RxBuffer[%d+%d]=%02X", static_cast<int>(k),
                          static_cast<uint8_t>(fc_crc >> (8 * k)), static_cast<int>(at), static_cast<int>(k),
                          receive[at + k]);
        }
        return VREX_PACKET_FAILED_VALIDATION;
    }
    return KOP_SUCCESS;
}

// One flow of the coalescing test: its source frame and the segments cut from it.
struct VrexRscFlow {
    uint8_t* Frame = nullptr;
    // Segments lie back to back without padding, so the start of one is the sum of the lengths
    // before it.
    uint8_t* Segments = nullptr;
    // One entry per segment, in the order in which the segments are stored. Only the first Count
    // entries are meaningful.
    uint32_t* Lengths = nullptr;
    uint32_t Length = 0;
    uint32_t Count = 0;
};

// Runs on every path once the flows exist, including after a failed start or allocation. Pointers
// that were never filled are still null from the struct's initialisers and are passed to KOP_FREE
// as they are.
void VrexRscFreeFlows(VrexRscFlow* flows) {
    for (uint32_t i = 0; i < kVrexRscFlows; ++i) {
        KOP_FREE(flows[i].Frame);
        KOP_FREE(flows[i].Segments);
        KOP_FREE(flows[i].Lengths);
    }
}

// Sends segment s of every flow in turn, for every segment index.
uint32_t VrexRscSendSegments(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, VrexRscFlow* flows) {
    // The flows may have different segment counts, so the outer loop follows the longest. With
    // counts 3, 2 and 3, the last round sends from the first and third flow only. Interleaving
    // makes the adapter keep several connections apart while it coalesces.
    uint32_t most = 0;
    for (uint32_t i = 0; i < kVrexRscFlows; ++i) most = flows[i].Count > most ? flows[i].Count : most;
    // Holds the position of the next segment for each flow. After segments of 100 and 80 bytes the
    // flow's offset has gone from 0 to 100 to 180.
    uint32_t offsets[kVrexRscFlows] = {};
    for (uint32_t s = 0; s < most; ++s) {
        for (uint32_t i = 0; i < kVrexRscFlows; ++i) {
            if (s >= flows[i].Count) continue;
            node->TestState = 5;
            const uint32_t length = flows[i].Lengths[s];
            const uint32_t status = _VrexSendOnePacket(node, parameters, KopGetCurrentTxQueue(node->Handle),
                                                       flows[i].Segments + offsets[i], length, nullptr);
            offsets[i] += length;
            if (status != KOP_SUCCESS) {
                KopDebugPrint(kVrexFcoeFailure, "RSC Offload: Transmit failed, exiting.");
                KopDebugPrint(kVrexFcoeFailure, "RSC Offload: Unable to transmit.");
                return status;
            }
        }
    }
    return KOP_SUCCESS;
}

// Receives every pending frame; the last one decides unless a mismatch ends the test first.
uint32_t VrexRscReceive(VREX_ADAPTER_NODE* node, VrexRscFlow* flows) {
    KOP_ADAPTER_HANDLE handle = node->Handle;
    const uint32_t queue = KopGetCurrentRxQueue(handle);
    uint8_t* receive = VrexFcoeAllocate(VREX_FRAME_BUFFER_SIZE);
    // Starts at 0 so that a count call that writes nothing is treated as no frames received.
    uint32_t pending = 0;
    // The count is taken once, before the loop. Frames that arrive later are not read, which is
    // why the caller waits before calling this function.
    KopGetReceiveResourceCountOnQueue(handle, queue, &pending);
    if (receive == nullptr || pending == 0) {
        KopDebugPrint(kVrexFcoeFailure,
                      "RSC Offload: No Packets Received or memory not allocated for receive buffer.");
        KOP_FREE(receive);
        return VREX_EXPECTED_PACKET_NOT_RECEIVED;
    }
    KopDebugPrint(kVrexFcoeProgress, "RSC Offload: Transmit complete, receiving packets.");
    node->TestState = 6;
    uint32_t result = KOP_SUCCESS;
    for (uint32_t n = 0; n < pending; ++n) {
        // Every receive may take a frame as long as the first one could: a coalesced frame longer
        // than the one before it is not cut.
        uint32_t received = kVrexRscReceiveLength;
        uint32_t status_word = 0;
        // Zeroed for each receive, so the descriptor logged below cannot be left over from the
        // frame before.
        uint8_t descriptor[16] = {};
        std::memset(receive, 0, VREX_FRAME_BUFFER_SIZE);
        const uint32_t status =
            KopReceiveDataAndDescriptorOnQueue(handle, queue, receive, &received, &status_word, descriptor);
        const uint32_t low = VrexGetLe32(descriptor);
        KopDebugPrint(kVrexFcoeProgress, "Descriptor value: %08X'%08X", VrexGetLe32(descriptor + 4), low);
        if (status != KOP_SUCCESS) {
            result = status;
            continue;
        }
        if ((low & kVrexRscCountBits) == 0) {
            KopDebugPrint(kVrexFcoeFailure, "RSC Offload: Packet received was not an RSC packet.");
            result = VREX_EXPECTED_RSC_PACKETS_BUT_NONE;
            continue;
        }
        bool match = false;
        // The receive order of the flows is not assumed: each frame is tried against every source
        // until one matches. The comparison starts at byte 55, so the headers, including the
        // differing source address, play no part in it.
        for (uint32_t i = 0; i < kVrexRscFlows && !match; ++i) {
            match = _VrexComparePacketDataFromOffset(node, receive, received, flows[i].Frame, flows[i].Length,
                                                     kVrexRscCompareFrom);
        }
        if (!match) {
            KopDebugPrint(kVrexFcoeFailure,
                          "RSC Offload: Received RSC packet did not match source packet as expected.");
            result = VREX_PACKET_FAILED_VALIDATION;
            break;
        }
        KopDebugPrint(kVrexFcoeProgress, "RSC Offload: Received RSC packet validated against source. PASS!");
        result = KOP_SUCCESS;
    }
    KOP_FREE(receive);
    return result;
}

}  // namespace

// Expects an adapter that is already started, since it neither starts nor stops it. It does
// release the receive resources and sets both current queues back to 0 before returning, unless a
// parameter is null or there is no link.
uint32_t _VrexGenericTestBcnRx(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint32_t filter_index,
                               int32_t* stop) {
    if (node == nullptr || parameters == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    const uint32_t queues = KopGetRxQueueCount(handle);
    KopDebugPrint(kVrexFcoeProgress, "BCN Rx Test Info: Test Started.");
    // The link is checked before the buffers are allocated, so this early return has nothing to
    // release.
    if (!VrexWaitForValidLink(node, stop, 0)) {
        KopDebugPrint(kVrexFcoeFailure, "BCN Rx test failed: No valid link could be established.");
        return KOP_ADAPTER_HAS_NO_LINK;
    }
    KopDebugPrint(kVrexFcoeProgress, "BCN Rx Test Info: Number of Rx Queues: %d", static_cast<int>(queues));
    KopSetRxDescriptorType(handle, 1);
    _VrexFeatureAddressStep(node);
    uint8_t* frame = VrexFcoeAllocate(VREX_FRAME_BUFFER_SIZE);
    uint8_t* receive = VrexFcoeAllocate(VREX_FRAME_BUFFER_SIZE);
    uint32_t result = KOP_SUCCESS;
    if (frame == nullptr || receive == nullptr) {
        result = KOP_NOT_ENOUGH_SPACE;
    } else {
        uint32_t last = 0;
        for (uint32_t queue = 0; queue < queues && result == KOP_SUCCESS; ++queue) {
            last = queue;
            result = VrexBcnRxQueue(node, parameters, queue, filter_index, stop, frame, receive);
        }
        // Switches the filter off after success and after failure alike, using the queue of the
        // last attempt. This also covers the data mismatch, where the helper returns with the
        // filter still enabled. With no receive queues the loop is skipped and last stays 0.
        KopEnableEth2FilterRx(handle, static_cast<uint8_t>(last), static_cast<uint8_t>(filter_index), 0, 0);
        if (result == KOP_SUCCESS) KopDebugPrint(kVrexFcoeProgress, "BCN Rx test passed: Packets filtered correctly.");
    }
    KopFreeReceiveResources(handle);
    KopSetCurrentTxQueue(handle, 0);
    KopSetCurrentRxQueue(handle, 0);
    KOP_FREE(frame);
    KOP_FREE(receive);
    return result;
}

// Starts the adapter itself and stops it at the end. Past the null check there is no early return,
// so the offload mode is reset and the adapter stopped whatever the result.
uint32_t _VrexGenericTestBcnTx(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                               KOP_LINK_SETTINGS* link_settings, int32_t* stop) {
    if (node == nullptr || parameters == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    KopDebugPrint(kVrexFcoeProgress, "BCN Tx Test Info: Test Started.");
    _VrexStartAdapterForTest(node, parameters, link_settings, 1);
    KopSetTxDescriptorType(handle, 1);
    KopSetRxDescriptorType(handle, 1);
    // Null until the loopback setup has succeeded, so that the common cleanup can free both
    // buffers on the path that never allocates them.
    uint8_t* frame = nullptr;
    uint8_t* receive = nullptr;
    uint32_t result = _VrexSetPreferredLoopbackMode(node, link_settings);
    if (result != KOP_SUCCESS) {
        KopDebugPrint(kVrexFcoeFailure, " _VrexGenericTestBcnTx: Could not setup link 0x%08x - %s", result,
                      VrexFcoeText(result));
    } else {
        _VrexFeatureLinkWait(node, parameters, stop);
        _VrexFeatureAddressStep(node);
        frame = VrexFcoeAllocate(VREX_FRAME_BUFFER_SIZE);
        receive = VrexFcoeAllocate(VREX_FRAME_BUFFER_SIZE);
        if (frame == nullptr || receive == nullptr) {
            KopDebugPrint(kVrexFcoeFailure, " _VrexGenericTestBcnTx: Memory allocation error ");
            result = KOP_NOT_ENOUGH_SPACE;
        }
    }
    if (result == KOP_SUCCESS) {
        parameters->TxQueueNumber = 0;
        parameters->RxQueueNumber = 0;
        // The format must be in the parameters before VrexBcnTxQueue runs, because the packets it
        // builds take their layout from them.
        parameters->PacketFormat = kVrexFcoeTagFormat;
        KopSetCurrentRxQueue(handle, 0);
        KopSetCurrentTxQueue(handle, 0);
        const uint32_t transmit_queues = KopGetTxQueueCount(handle);
        // At most two transmit queues are tested: four queues give 2, one gives 1 and none gives
        // 0, in which case no frame is sent.
        const uint32_t tested = transmit_queues > 1 ? 2 : transmit_queues;
        for (uint32_t queue = 0; queue < tested && result == KOP_SUCCESS; ++queue) {
            result = VrexBcnTxQueue(node, parameters, queue, stop, frame, receive);
        }
        if (result == KOP_SUCCESS) KopDebugPrint(kVrexFcoeProgress, "BCN Tx test passed: CM tag inserted correctly.");
    }
    KopSetOffloadMode(handle, 0);
    KopStopAdapter(handle);
    KOP_FREE(frame);
    KOP_FREE(receive);
    return result;
}

// A null node returns success without doing anything, while null parameters are rejected. The
// adapter is started here but not stopped, so it is still running when the caller regains control.
uint32_t _VrexGenericTestFcoeTxRxFeatures(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                          KOP_LINK_SETTINGS* link_settings, int32_t* stop) {
    if (node == nullptr) return KOP_SUCCESS;
    if (parameters == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    node->TestState = 1;
    KopSetTxDescriptorType(handle, 1);
    KopSetRxDescriptorType(handle, 0);
    _VrexStartAdapterForTest(node, parameters, link_settings, 1);
    _VrexFeatureLoopbackStep(node, link_settings);
    _VrexFeatureLinkWait(node, parameters, stop);
    KopDebugPrint(kVrexFcoeProgress, "Starting FCoE test");
    // Selects queues 0 to 7 in turn and leaves queue 7 current. The receive calls in VrexFcoeFrame
    // name their queue explicitly, so they do not depend on this selection.
    for (uint32_t queue = 0; queue < kVrexFcoeQueues; ++queue) KopSetCurrentRxQueue(handle, queue);
    uint32_t result = KopEnableRxFcoeFiltering(handle, 1);
    uint8_t* buffers[3] = {VrexFcoeAllocate(VREX_FRAME_BUFFER_SIZE), VrexFcoeAllocate(VREX_FRAME_BUFFER_SIZE),
                           VrexFcoeAllocate(VREX_FRAME_BUFFER_SIZE)};
    if (result == KOP_SUCCESS && buffers[0] != nullptr && buffers[1] != nullptr && buffers[2] != nullptr) {
        // The modes to run, from the MAC type and the PCI revision.
        VrexFcoeMode modes[2] = {VrexFcoeMode::Legacy, VrexFcoeMode::Default};
        uint32_t mode_count = 1;
        const uint64_t mac_type = handle->MacType;
        // Types below this one run legacy mode only and types above it default mode only. This
        // type itself runs legacy mode at revision 0, and legacy then default at any other
        // revision.
        if (mac_type == kVrexFcoeMacType) {
            mode_count = handle->Ids.RevisionId != 0 ? 2 : 1;
        } else if (mac_type > kVrexFcoeMacType) {
            modes[0] = VrexFcoeMode::Default;
        }
        for (uint32_t m = 0; m < mode_count && result == KOP_SUCCESS; ++m) {
            // Only this MAC type has the legacy setting written. For the others the mode still
            // matters, because VrexFcoeFrame uses it to choose the exchange id field.
            if (mac_type == kVrexFcoeMacType) {
                switch (modes[m]) {
                    case VrexFcoeMode::Default:
                        KopSetLegacyRxFcoeFiltering(handle, 0);
                        KopDebugPrint(kVrexFcoeProgress, "Testing FCoE in default mode.");
                        break;
                    case VrexFcoeMode::Legacy:
                        KopSetLegacyRxFcoeFiltering(handle, 1);
                        KopDebugPrint(kVrexFcoeProgress, "Testing FCoE in LEGACY mode.");
                        break;
                    default:
                        KopDebugPrint(kVrexFcoeFailure, "Unexpected value in switch statement!");
                        break;
                }
            }
            node->TestState = 7;
            // Each mode sends 1000 responder frames and then 1000 originator frames. Every loop
            // condition tests the result, so one bad frame ends all three levels.
            for (uint32_t pass = 0; pass < 2 && result == KOP_SUCCESS; ++pass) {
                for (uint32_t f = 0; f < kVrexFcoeFrames && result == KOP_SUCCESS; ++f) {
                    result = VrexFcoeFrame(node, parameters, modes[m], pass, f, buffers[0], buffers[1]);
                }
            }
        }
    }
    node->TestState = 0;
    // Starts at 1, so queue 0 keeps its resources and stays enabled.
    for (uint32_t queue = 1; queue < kVrexFcoeQueues; ++queue) {
        KopFreeReceiveResourcesPerQueue(handle, queue);
        KopDisableRxQueue(handle, queue);
    }
    // Undoes the filter enable even when that call failed or no frame was sent.
    KopEnableRxFcoeFiltering(handle, 0);
    for (uint8_t* buffer : buffers) KOP_FREE(buffer);
    return result;
}

uint32_t _VrexGenericTestRscOffload(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                    KOP_LINK_SETTINGS* link_settings) {
    if (node == nullptr || parameters == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    KopDebugPrint(kVrexFcoeProgress, "Starting RSC Offload Test.");
    node->TestState = 1;
    _VrexFeatureAddressStep(node);
    KopSetTxDescriptorType(handle, 0);
    KopSetRxDescriptorType(handle, 1);
    uint32_t result = _VrexStartAdapterForTest(node, parameters, link_settings, 1);
    // Constructed before the start status is examined, so that a failed start can still reach
    // VrexRscFreeFlows with null pointers.
    VrexRscFlow flows[kVrexRscFlows];
    uint32_t total = 0;
    for (uint32_t i = 0; i < kVrexRscFlows && result == KOP_SUCCESS; ++i) {
        VrexRscFlow& flow = flows[i];
        flow.Frame = VrexFcoeAllocate(kVrexRscFrameSize);
        flow.Segments = VrexFcoeAllocate(kVrexRscSegmentBufferSize);
        flow.Lengths = static_cast<uint32_t*>(KOP_ALLOCATE(kVrexRscSegmentSlots * sizeof(uint32_t)));
        // One or two of the three allocations may have succeeded. They are not freed here, because
        // the flow already holds them and the cleanup after the loop releases them.
        if (flow.Frame == nullptr || flow.Segments == nullptr || flow.Lengths == nullptr) {
            result = KOP_NOT_ENOUGH_SPACE;
            break;
        }
        flow.Length = _VrexBuildOffloadTestPacket(node, parameters, node->MacAddress, 0, nullptr, flow.Frame);
        // Gives the flows source addresses ending in 2, 3 and 4, which makes them separate
        // connections. This must happen before segmentation so that the segments carry the changed
        // address. The length test keeps the write inside the frame.
        if (flow.Length > kVrexRscSourceByte) flow.Frame[kVrexRscSourceByte] = static_cast<uint8_t>(i + 2);
        // Segmentation is bounded by both the byte size of the segment buffer and the 32 length
        // slots. A failure status stops the loop before the next flow is built.
        result = _VrexSegmentTcpPacket(node, flow.Frame, flow.Length, flow.Segments, kVrexRscSegmentBufferSize,
                                       flow.Lengths, kVrexRscSegmentSlots, &flow.Count);
        total += flow.Count;
    }
    if (result == KOP_SUCCESS) {
        KopDebugPrint(kVrexFcoeProgress, "RSC Offload: Sending packet segments. %d Segments created",
                      static_cast<int>(total));
        result = VrexRscSendSegments(node, parameters, flows);
    }
    if (result == KOP_SUCCESS) {
        // The throttle interval is set once all segments are sent. The one-second delay then gives
        // coalesced frames time to complete before VrexRscReceive takes its count of pending
        // frames.
        KopStartInterruptThrottleTimer(handle, 0, kVrexRscThrottle);
        KopDelayMilliseconds(1000);
        result = VrexRscReceive(node, flows);
    }
    VrexRscFreeFlows(flows);
    KopSetOffloadMode(handle, 0);
    // Interval 0 puts the timer back, and it is written even if the test ended before the throttle
    // was set.
    KopStartInterruptThrottleTimer(handle, 0, 0);
    KopStopAdapter(handle);
    KopDebugPrint(kVrexFcoeProgress, "Exiting RSC Offload test with status %d.", static_cast<int>(result));
    return result;
}
