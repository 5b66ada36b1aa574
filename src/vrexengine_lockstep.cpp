// The lock-step transmit and receive test and its variants (segments per round, tolerance of
// manageability frames, transmit offloads), with the VLAN id per frame and its check on receive.
#include <cstring>

#include "vrex.h"
#include "vrexengine_i.h"
#include "vrexpacket.h"

namespace {

// Offload mode bits of the checksums an adapter completes on transmit.
constexpr uint32_t kVrexLsOffloadIpv4 = 0x1;
// IPv4 and TCP checksums also count as completed by the adapter when the IPsec bit 0x2000 or the
// segment bit 0x20000 is set; VrexLsFullChecksums applies that rule. UDP depends on its own bit
// alone.
constexpr uint32_t kVrexLsOffloadTcp = 0x4;
constexpr uint32_t kVrexLsOffloadUdp = 0x8;
constexpr uint32_t kVrexLsOffloadIpsec = 0x2000;
constexpr uint32_t kVrexLsOffloadSegments = 0x20000;

constexpr uint32_t kVrexLsLog = KOP_DEBUG_DIAGNOSTIC;
// Bound on receive tries for one expected frame. Tries run from 0 to 499, so a round that keeps
// drawing wrong frames ends after the 500th instead of looping for as long as foreign traffic
// arrives.
constexpr uint32_t kVrexLsRetries = 500;
// Tested against the receive flags, and only when StopOnDescWbError is set.
constexpr uint32_t kVrexLsCrcErrorFlag = 0x2;
// Size in bytes of the buffer that holds all expected segments of one frame, laid end to end. It
// is passed to _VrexSegmentTcpPacket as the limit together with the slot count.
constexpr uint32_t kVrexLsSegmentArea = 18252;
// 128 bytes of 4-byte lengths make 32 slots, so one frame can be cut into at most 32 expected
// segments.
constexpr uint32_t kVrexLsSegmentSlots = 128 / sizeof(uint32_t);

// True when there is no receive goal, which is how both 0 and VREX_NO_LIMIT are read. The loops
// use it to start receive_done as true, so that the send goal alone then decides the end.
bool VrexLsReceiveGoalFree(uint64_t goal) { return goal == 0 || goal == VREX_NO_LIMIT; }

// The opposite reading of the same two values: without a send goal this is never true, so the run
// goes on until the stop flag or a failure ends it, even after a receive goal is met. `sent` is
// the count since the run began, not the node's total.
bool VrexLsSendGoal(uint64_t sent, uint64_t goal) { return goal != 0 && goal != VREX_NO_LIMIT && sent >= goal; }

// Decides whether a round needs a fresh frame. When it is false the frame built in round 0 is sent
// again unchanged, which also keeps the compare against the transmit buffer valid.
bool VrexLsRebuild(const VREX_TXRX_PARAMETERS* p) {
    return p->GenerateRandomPacketData || p->GenerateRandomPacketSize || p->GenerateRandomPayloadData ||
           p->EnableOffloads != 0;
}

// The transmit and receive buffers of a lock-step run.
struct VrexLsBuffers {
    // Both pointers start null and belong to this object. The destructor frees them on each way
    // out of a test, so early returns need no cleanup of their own. An instance must not be
    // copied, because both copies would free the same memory.
    uint8_t* Transmit = nullptr;
    uint8_t* Receive = nullptr;
    // Both allocations are attempted before the result is judged. If just one succeeds the answer
    // is false, and the buffer that was obtained stays owned here until the destructor runs.
    bool Allocate() {
        Transmit = static_cast<uint8_t*>(KOP_ALLOCATE(VREX_FRAME_BUFFER_SIZE));
        Receive = static_cast<uint8_t*>(KOP_ALLOCATE(VREX_FRAME_BUFFER_SIZE));
        return Transmit != nullptr && Receive != nullptr;
    }
    ~VrexLsBuffers() {
        KOP_FREE(Transmit);
        KOP_FREE(Receive);
    }
};

void VrexLsIntroduction(const VREX_TXRX_PARAMETERS* parameters) {
    KopDebugPrint(kVrexLsLog, "Entering _VrexGenericTestTransmitAndReceiveLockStep\n");
    KopDebugPrint(kVrexLsLog, "This routine performs tx/rx in lock-step. This means\n");
    KopDebugPrint(kVrexLsLog, "we TX one packet, poll for write-back to show packet is transmitted,\n");
    KopDebugPrint(kVrexLsLog, "we poll hardware for a packet to receive, and we receive the packet\n");
    if (parameters != nullptr && parameters->VerifyReceiveData) {
        KopDebugPrint(kVrexLsLog, "Then we byte compare the sent to the received packet.\n");
    }
}

// Prints the node's running totals, which the lock-step loops do not reset at their start. With
// 100 frames already counted and a goal of 50, a full run prints 150 sent beside a PacketsToSend
// of 50.
void VrexLsFinish(const char* name, VREX_ADAPTER_NODE* node, const VREX_TXRX_PARAMETERS* p, uint32_t status) {
    const VREX_ADAPTER_STATISTICS& s = node->Statistics;
    KopDebugPrint(kVrexLsLog, "%s Finish stats:\n", name);
    KopDebugPrint(kVrexLsLog, "   PacketsSent: %llu\n", static_cast<unsigned long long>(s.PacketsSent));
    KopDebugPrint(kVrexLsLog, "   PacketsReceived: %llu\n", static_cast<unsigned long long>(s.PacketsReceived));
    KopDebugPrint(kVrexLsLog, "   PacketsToSend: %llu\n", static_cast<unsigned long long>(p->PacketsToSend));
    KopDebugPrint(kVrexLsLog, "   Verification Success: %llu\n", static_cast<unsigned long long>(s.ComparePasses));
    KopDebugPrint(kVrexLsLog, "   Verification Errors: %llu\n", static_cast<unsigned long long>(s.CompareFailures));
    KopDebugPrint(kVrexLsLog, "   Returning code 0x%08x - %s\n", status, KopGetStatusText(status));
}

// The Ex and offload variants' closing lines.
void VrexLsFinishCounts(const char* name, VREX_ADAPTER_NODE* node, const VREX_TXRX_PARAMETERS* p, uint32_t status) {
    const VREX_ADAPTER_STATISTICS& s = node->Statistics;
    KopDebugPrint(kVrexLsLog, "%s Finish stats:\n", name);
    KopDebugPrint(kVrexLsLog, "   PacketsSent = %llu\n", static_cast<unsigned long long>(s.PacketsSent));
    KopDebugPrint(kVrexLsLog, "   PacketsToSend: %llu\n", static_cast<unsigned long long>(p->PacketsToSend));
    KopDebugPrint(kVrexLsLog, "   PacketsReceived: %llu\n", static_cast<unsigned long long>(s.PacketsReceived));
    KopDebugPrint(kVrexLsLog, "   Verification Errors: %llu\n", static_cast<unsigned long long>(s.CompareFailures));
    KopDebugPrint(kVrexLsLog, "   Returning code 0x%08x - %s\n", status, KopGetStatusText(status));
}

void VrexLsMissingLines(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(kVrexLsLog,
                  "Expected packet is not received. No data corruption occurred, but packet is missing\n");
    KopDebugPrint(kVrexLsLog, "Expected packet not received, total rx packets so far: %llu\n",
                  static_cast<unsigned long long>(node->Statistics.PacketsReceived));
}

// A receive try that found nothing: on the first try the frame is missing (the test ends unless
// missing frames are tolerated); after wrong frames the round is corrupted and counts one failure.
void VrexLsNothingCame(VREX_ADAPTER_NODE* node, const VREX_TXRX_PARAMETERS* p, uint32_t tries, uint32_t* round,
                       bool* end_test, bool* corrupted) {
    // No wrong frame was seen before the silence, so the frame counts as missing rather than
    // corrupted and CompareFailures is left alone. With ContinueOnMissingPacket the round still
    // carries the missing status, which becomes the test's result if the goals are met in this
    // same round.
    if (tries == 0) {
        VrexLsMissingLines(node);
        *round = VREX_EXPECTED_PACKET_NOT_RECEIVED;
        *end_test = !p->ContinueOnMissingPacket;
        return;
    }
    // At least one wrong frame came and then nothing. The callers take back the failure each
    // mismatch added, so this single increment makes the round count once however many wrong
    // frames it passed over.
    KopDebugPrint(kVrexLsLog, "Incrementing packet validation error count\n");
    ++node->Statistics.CompareFailures;
    *round = VREX_PACKET_FAILED_VALIDATION;
    *corrupted = true;
}

// Shared goal check of the lock-step loops; true when the test ends.
bool VrexLsGoals(VREX_ADAPTER_NODE* node, const VREX_TXRX_PARAMETERS* p, uint64_t sent_at_start, bool* receive_done,
                 int32_t* stop, const char* format) {
    // receive_done is a latch: once the goal is reached it stays set and the line is printed once.
    // The goal is held against the node's running total of received frames, while the send goal
    // below is held against the frames sent since this run began.
    if (!*receive_done && !VrexLsReceiveGoalFree(p->PacketsToReceive) &&
        node->Statistics.PacketsReceived >= p->PacketsToReceive) {
        KopDebugPrint(kVrexLsLog, format, static_cast<unsigned long long>(node->Statistics.PacketsReceived),
                      static_cast<unsigned long long>(p->PacketsToReceive));
        *receive_done = true;
    }
    const bool send_done = VrexLsSendGoal(node->Statistics.PacketsSent - sent_at_start, p->PacketsToSend);
    // Both goals must be met, in either order. The stop flag ends the test at any point, but only
    // here at the end of a round, so the round in progress is finished and supplies the result.
    return (*receive_done && send_done) || *stop == 1;
}

// The end of a lock-step round: the test ends on a failed receive, on a corrupted round unless
// the caller goes on after verify errors, or when its goals are met. True when it ends.
bool VrexLsRoundEnds(VREX_ADAPTER_NODE* node, const VREX_TXRX_PARAMETERS* p, bool end_test, bool corrupted,
                     uint64_t sent_at_start, bool* receive_done, int32_t* stop, const char* format) {
    // A missing frame that is not tolerated ends the test before the goals are looked at, so it
    // cannot be hidden by a goal reached in the same round.
    if (end_test) return true;
    if (corrupted) {
        KopDebugPrint(kVrexLsLog, "Breaking due to corrupted packet\n");
        // With ContinueAfterVerifyError a corrupted round falls through to the goal check, so it
        // is treated as a finished round and the run can still end normally there.
        if (!p->ContinueAfterVerifyError) return true;
    }
    return VrexLsGoals(node, p, sent_at_start, receive_done, stop, format);
}

// The header checksums of the frame as the adapter sends it: the checksums its offload mode has
// it complete (IPv4 header, TCP, UDP) in their full form, the others as the stack asks.
void VrexLsFullChecksums(VREX_ADAPTER_NODE* node, uint32_t count, uint8_t* frame, uint32_t* length) {
    // Works by changing the checksum words in the node's header stack, computing the checksums
    // into `frame`, and putting the words back. The stack belongs to the node and outlives this
    // call, so any new exit between the two loops must restore it as well.
    VREX_PACKET_HEADER_STACK* stack = node->HeaderStack;
    const uint32_t mode = KopGetOffloadMode(node->Handle);
    const bool ipv4 = (mode & (kVrexLsOffloadIpv4 | kVrexLsOffloadIpsec | kVrexLsOffloadSegments)) != 0;
    const bool tcp = (mode & (kVrexLsOffloadTcp | kVrexLsOffloadIpsec | kVrexLsOffloadSegments)) != 0;
    const bool udp = (mode & kVrexLsOffloadUdp) != 0;
    // The checksum word of a header the adapter completes, and its value for the full form.
    const auto field = [&](VREX_PACKET_HEADER& slot, uint32_t* full) -> uint8_t* {
        // Returns where the word lies, or null when the adapter does not complete that header's
        // checksum and the stack's own request must stand. The value for the full form depends on
        // the header: 1 for IPv4 and UDP, 0 for the TCP mode word.
        switch (slot.Type) {
            case VREX_HEADER_IPV4: *full = 1; return ipv4 ? slot.TypeArea + VREX_IPV4_CHECKSUM : nullptr;
            case VREX_HEADER_TCP: *full = 0; return tcp ? slot.TypeArea + VREX_TCP_CHECKSUM_MODE : nullptr;
            case VREX_HEADER_UDP: *full = 1; return udp ? slot.TypeArea + VREX_UDP_CHECKSUM : nullptr;
            default: return nullptr;
        }
    };
    // Indexed by header slot, not packed. The restoring loop asks the same question again and gets
    // the same answer, since neither slot types nor the offload bits read above change in between,
    // so each word returns to its own slot.
    uint32_t kept[VREX_HEADER_SLOT_COUNT] = {};
    // The second bound protects `kept` and the stack's Headers from a count above
    // VREX_HEADER_SLOT_COUNT.
    for (uint32_t i = 0; i < count && i < VREX_HEADER_SLOT_COUNT; ++i) {
        uint32_t full = 0;
        if (uint8_t* at = field(stack->Headers[i], &full); at != nullptr) {
            kept[i] = VrexGetLe32(at);
            VrexPutLe32(at, full);
        }
    }
    // Has to run between the two loops: before the first it would see the stack's original
    // requests, after the second the restored ones.
    _VrexComputeHeaderChecksums(node, count, 0, frame, length);
    for (uint32_t i = 0; i < count && i < VREX_HEADER_SLOT_COUNT; ++i) {
        uint32_t full = 0;
        // Without this the forced values would stay in the node's stack and apply to whatever
        // reads it after this frame.
        if (uint8_t* at = field(stack->Headers[i], &full); at != nullptr) VrexPutLe32(at, kept[i]);
    }
}

}  // namespace

// The start every lock-step loop shares: a node, a link (or the caller's leave to go without),
// and the progress callback. Answers the status that ends the test before it starts, else 0.
uint32_t _VrexLockStepStart(VREX_ADAPTER_NODE* node, const VREX_TXRX_PARAMETERS* parameters, int32_t* stop) {
    // The loops pass their node on unchecked and rely on this test before they read its statistics
    // or handle. `parameters` is read without a check, so the caller must have ruled out null.
    if (node == nullptr) {
        KopDebugPrint(kVrexLsLog, "Invalid adapter node so test cannot be run\n");
        return KOP_INVALID_PARAMETER;
    }
    if (!_VrexWaitForLinkOrDelay(node, stop, 0, parameters->IgnoreLinkStatus)) {
        KopDebugPrint(kVrexLsLog, "Quitting because no valid link or loopback state.\n");
        return KOP_ADAPTER_HAS_NO_LINK;
    }
    _VrexDetermineAndRunTxRxCallback(node);
    return KOP_SUCCESS;
}

// Picks the VLAN id for the next frame and writes it into the transmit options. Filtering takes
// precedence over stripping; with neither enabled both outputs stay as they were and the frame
// goes out untagged by this call. `vlan_id` is the caller's memory between rounds: the search
// resumes after the last id used.
uint32_t _VrexSetNextVlanTag(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint32_t* options,
                             uint32_t* vlan_id) {
    if (node == nullptr || parameters == nullptr || options == nullptr || vlan_id == nullptr) {
        return KOP_INVALID_PARAMETER;
    }
    if (parameters->VlanFilteringEnabled) {
        uint32_t id = *vlan_id;
        bool found = false;
        // 4096 steps visit each 12-bit id once, starting after the current one and trying the
        // current one last. With only id 7 enabled and 7 current, the search goes round through
        // 4095 and 0 and finds 7 again. If no id is enabled, 0 is used.
        for (uint32_t tries = 0; tries < 4096; ++tries) {
            id = (id + 1) & 0xFFF;
            if (KopIsVlanIdEnabled(node->Handle, id)) {
                found = true;
                break;
            }
        }
        *vlan_id = found ? id : 0;
    } else if (parameters->VlanStrippingEnabled) {
        *vlan_id = (*vlan_id + 1) & 0xFFF;
    } else {
        return KOP_SUCCESS;
    }
    *options = (*vlan_id << 16) | (*options & 0xFFFF) | 4;
    // The id now sits in the upper 16 bits, with bit 4 set in the lower half and the caller's
    // other low bits kept. For id 5 and options 1 the result is 0x00050005.
    return KOP_SUCCESS;
}

// Chooses between the plain and the offload loop. The mask 0x2005 joins the IPv4, TCP and IPsec
// bits, so an adapter with only the UDP bit 0x8 or only the segment bit 0x20000 stays with the
// plain loop, as does a run that does not verify its data.
bool _VrexCheckOffloadVerifyMode(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters) {
    if (node == nullptr || parameters == nullptr) return false;
    return (KopGetOffloadMode(node->Handle) & 0x2005) != 0 && parameters->VerifyReceiveData;
}

// Turns the status of a receive into the status of the VLAN test. Under filtering, silence is the
// right answer for a disabled id and becomes success, while a frame that arrives with a disabled
// id becomes a failure. Combinations not treated here return the receive status unchanged.
uint32_t _VrexCheckVlanOfReceivedFrame(KOP_ADAPTER_HANDLE* handle, VREX_TXRX_PARAMETERS* parameters,
                                       uint32_t sent_options, uint32_t received_flags, uint32_t vlan_id,
                                       uint32_t receive_status) {
    if (handle == nullptr || parameters == nullptr) return KOP_INVALID_PARAMETER;
    if (parameters->VlanFilteringEnabled) {
        const bool enabled = KopIsVlanIdEnabled(*handle, vlan_id);
        if (receive_status == VREX_EXPECTED_PACKET_NOT_RECEIVED && !enabled) return KOP_SUCCESS;
        if (receive_status == KOP_SUCCESS && !enabled) {
            KopDebugPrint(kVrexLsLog, "Received VLAN packet with disabled VLAN ID\n");
            return VREX_PACKET_FAILED_VALIDATION_VLAN_TAG;
        }
    } else if (parameters->VlanStrippingEnabled && receive_status == KOP_SUCCESS) {
        // The tag travels in the upper half of both words, so only those halves are compared. Sent
        // options 0x00050005 match any received flags of the form 0x0005xxxx; the low halves hold
        // unrelated flag bits.
        if ((sent_options >> 16) != (received_flags >> 16)) {
            KopDebugPrint(kVrexLsLog,
                          "Error in expected VLAN tag in received packet.  Expected = 0x%04X, Received = 0x%04X\n",
                          sent_options >> 16, received_flags >> 16);
            return VREX_PACKET_FAILED_VALIDATION_VLAN_TAG;
        }
        KopDebugPrint(0x100020, "Received packet and stripped VLAN tag: 0x%04X\n", received_flags >> 16);
    }
    return receive_status;
}

// Each round sends one frame and receives until that frame returns, a limit is hit or the queue
// falls silent. Two special cases are handed to other loops first. Failures in rounds that the
// caller chose to tolerate show up in the statistics; the returned status is that of the round in
// which the test ended.
uint32_t _VrexGenericTestTransmitAndReceiveLockStep(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                                    const uint8_t* destination, uint16_t data_length,
                                                    uint8_t* data, int32_t* stop) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", "_VrexGenericTestTransmitAndReceiveLockStep");
    if (parameters == nullptr || stop == nullptr) return KOP_INVALID_PARAMETER;
    // Tested before BytesPerTransmit, so a run that asks for both goes to the offload loop, which
    // does not read BytesPerTransmit. A null node is let through here and rejected by
    // _VrexLockStepStart.
    if (node != nullptr && _VrexCheckOffloadVerifyMode(node, parameters)) {
        return _VrexGenericTestTransmitAndReceiveLockStepWithTxOffload(node, parameters, destination, data_length,
                                                                       data, stop);
    }
    if (parameters->BytesPerTransmit != 0) {
        return _VrexGenericTestTransmitAndReceiveLockStepEx(node, parameters, destination, data_length, data, stop);
    }
    _VrexPrintTxrxParameters(parameters);
    VrexLsIntroduction(parameters);
    if (const uint32_t start = _VrexLockStepStart(node, parameters, stop); start != KOP_SUCCESS) return start;
    bool receive_done = VrexLsReceiveGoalFree(parameters->PacketsToReceive);
    VrexLsBuffers buffers;
    // A stop requested before the first frame answers the missing-frame status although nothing
    // was sent. _VrexRunLoopbackCore therefore checks the stop flag and the sent counter before it
    // treats that status as a reason to retry.
    if (!buffers.Allocate() || *stop == 1) return VREX_EXPECTED_PACKET_NOT_RECEIVED;
    // The counter may already hold frames from earlier runs, so the send goal is measured from
    // here: starting at 300 with a goal of 100, the run has sent enough at 400.
    const uint64_t sent_at_start = node->Statistics.PacketsSent;
    KOP_ADAPTER_HANDLE handle = node->Handle;

    uint32_t result = KOP_SUCCESS;
    uint32_t length = 0;
    // Lives outside the loop so that each round continues from the id of the round before.
    uint32_t vlan_id = 0;
    // There is no loop condition; the exits are a failed send and VrexLsRoundEnds.
    for (uint32_t number = 0;; ++number) {
        _VrexDetermineAndRunTxRxCallback(node);
        // When the frame is reused, the VLAN id and the queue can still change from round to
        // round, because they are set through the options and the queue selection below and not by
        // rebuilding the frame.
        if (number == 0 || VrexLsRebuild(parameters)) {
            _VreXsetIpSec(node, parameters, number);
            _VrexSelectQueueTuple(node, parameters, number);
            length = _VrexBuildTestPacket(node, parameters, destination, data_length, data, buffers.Transmit);
        }
        // Set afresh each round, because _VrexSetNextVlanTag keeps the low half of what it is
        // given.
        uint32_t options = 1;
        _VrexSetNextVlanTag(node, parameters, &options, &vlan_id);
        _VrexSelectTestQueue(node, parameters, 1);
        // Read after _VrexSelectTestQueue and kept for the whole round, so the flush, the poll and
        // the ownership check all refer to the same receive queue.
        const uint32_t tx_queue = KopGetCurrentTxQueue(handle);
        const uint32_t rx_queue = KopGetCurrentRxQueue(handle);
        // Empties the queue of leftovers so that late frames of an earlier round are not taken for
        // this one's. It must stay ahead of the send, since a flush afterwards could throw away
        // the very frame the round waits for.
        KopFlushReceiveQueue(handle, rx_queue);
        const uint32_t sent = _VrexSendOnePacket(node, parameters, tx_queue, buffers.Transmit, length, &options);
        // A failed send ends the test whatever the caller tolerates; the ContinueOn and
        // ContinueAfter settings cover only the receive side.
        if (sent != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "KopTransmitDataAndConfirm on queue %d failed code %08x, %s\n",
                          tx_queue, sent, KopGetStatusText(sent));
            result = sent;
            break;
        }

        // Receive until the frame sent comes back, skipping wrong frames.
        uint32_t round = KOP_SUCCESS;
        // The two flags keep different settings apart: end_test is a missing frame that
        // ContinueOnMissingPacket does not excuse, while corrupted can still be excused by
        // ContinueAfterVerifyError in VrexLsRoundEnds.
        bool corrupted = false;
        bool end_test = false;
        for (uint32_t tries = 0;; ++tries) {
            // Clearing the buffer keeps bytes of the previous frame from matching when a shorter
            // frame arrives. The length is set again for each try because the call takes the
            // buffer size in and gives the frame length back.
            std::memset(buffers.Receive, 0, VREX_FRAME_BUFFER_SIZE);
            uint32_t received = VREX_FRAME_BUFFER_SIZE;
            uint32_t flags = 0;
            uint32_t status = _VrexPollForAndReceivePacket(node, parameters, rx_queue, buffers.Receive, &received,
                                                           stop, &flags);
            bool wrong = false;
            if (status == VREX_EXPECTED_PACKET_NOT_RECEIVED) {
                KopDebugPrint(kVrexLsLog, "RxResources = 0, timed out retry %d of %d\n", tries, kVrexLsRetries);
                // The rule of VrexLsNothingCame: silence on the first try is a missing frame,
                // silence after wrong frames is a validation failure counted once.
                if (tries == 0) {
                    VrexLsMissingLines(node);
                    round = status;
                    end_test = !parameters->ContinueOnMissingPacket;
                    break;
                }
                KopDebugPrint(kVrexLsLog, "Incrementing packet validation error count\n");
                ++node->Statistics.CompareFailures;
                round = VREX_PACKET_FAILED_VALIDATION;
                corrupted = true;
                break;
            }
            if (status == KOP_SUCCESS) {
                status = _VrexCheckVlanOfReceivedFrame(&handle, parameters, options, flags, vlan_id, status);
                if (status == KOP_SUCCESS) {
                    // A flagged frame is passed over like a mismatch and the next one is tried.
                    // The compare is skipped, so there is no failure count to take back on this
                    // path.
                    if (parameters->StopOnDescWbError && (flags & kVrexLsCrcErrorFlag) != 0) {
                        KopDebugPrint(kVrexLsLog, "Descriptor write-back shows a CRC error! Stopping the loop\n");
                        wrong = true;
                    } else if (parameters->VerifyReceiveData &&
                               !_VrexComparePacketData(node, buffers.Receive, received, buffers.Transmit, length,
                                                       parameters->PacketVerifyPercentage)) {
                        // Counted only when the round finally fails.
                        --node->Statistics.CompareFailures;
                        wrong = true;
                    }
                }
            } else if (status == VREX_PACKET_FAILED_VALIDATION) {
                // The poll rejected the frame. When data is verified this counts as one more wrong
                // frame, and the status is reset to success so that the check further down does
                // not end the round. Without verification nothing could tell a later frame apart,
                // so the round ends as corrupted at once.
                if (parameters->VerifyReceiveData) {
                    status = KOP_SUCCESS;
                    wrong = true;
                } else {
                    round = status;
                    corrupted = true;
                    break;
                }
            } else {
                round = status;
                break;
            }
            if (!wrong && status == KOP_SUCCESS) break;
            // Only the VLAN check can leave a failure here. A wrong tag is not retried: the round
            // ends as corrupted on the first such frame, and CompareFailures is not raised for it.
            if (status != KOP_SUCCESS) {
                round = status;
                corrupted = status == VREX_PACKET_FAILED_VALIDATION_VLAN_TAG;
                break;
            }
            KopDebugPrint(kVrexLsLog, "Corrupted packet #%llu or it wasnt ours we sent, MyPacket = %s\n",
                          static_cast<unsigned long long>(node->Statistics.PacketsReceived),
                          _VrexIsPacketForAdapter(node, buffers.Receive, parameters, rx_queue) ? "True" : "False");
            KopDebugPrint(kVrexLsLog, "The packet may have arrived from an external source.\n");
            KopDebugPrint(kVrexLsLog, "We'll attempt to receive again to see if other packets are pending.\n");
            KopDebugPrint(kVrexLsLog, "Status = %x.\n", status);
            // `tries` counts from 0, so the limit is reached with tries at 499, after 500 frames.
            if (tries + 1 >= kVrexLsRetries) {
                // Every try brought a wrong frame: the round failed although no receive did.
                ++node->Statistics.CompareFailures;
                round = VREX_PACKET_FAILED_VALIDATION;
                corrupted = true;
                break;
            }
        }
        if (VrexLsRoundEnds(node, parameters, end_test, corrupted, sent_at_start, &receive_done, stop,
                            "RxDone - PacketsSent = %llu / %llu\n")) {
            result = round;
            break;
        }
    }
    VrexLsFinish("_VrexGenericTransmitAndReceiveLockStep", node, parameters, result);
    return result;
}

// Lock-step in bursts: the same frame is sent several times until BytesPerTransmit bytes have
// gone, then one frame is awaited for each copy sent. The frames are all alike, so each received
// one is compared with the single transmit buffer and their order does not matter.
uint32_t _VrexGenericTestTransmitAndReceiveLockStepEx(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                                      const uint8_t* destination, uint16_t data_length,
                                                      uint8_t* data, int32_t* stop) {
    if (parameters == nullptr || stop == nullptr) return KOP_INVALID_PARAMETER;
    _VrexPrintTxrxParameters(parameters);
    VrexLsIntroduction(parameters);
    if (const uint32_t start = _VrexLockStepStart(node, parameters, stop); start != KOP_SUCCESS) return start;
    bool receive_done = VrexLsReceiveGoalFree(parameters->PacketsToReceive);
    VrexLsBuffers buffers;
    if (!buffers.Allocate() || *stop == 1) return VREX_EXPECTED_PACKET_NOT_RECEIVED;
    const uint64_t sent_at_start = node->Statistics.PacketsSent;
    KOP_ADAPTER_HANDLE handle = node->Handle;

    uint32_t result = KOP_SUCCESS;
    uint32_t length = 0;
    for (uint32_t number = 0;; ++number) {
        _VrexDetermineAndRunTxRxCallback(node);
        if (number == 0 || VrexLsRebuild(parameters)) {
            _VreXsetIpSec(node, parameters, number);
            length = _VrexBuildTestPacket(node, parameters, destination, data_length, data, buffers.Transmit);
        }
        _VrexSelectTestQueue(node, parameters, 1);
        // Send the frame until BytesPerTransmit bytes went; every piece but the last says more follow.
        uint32_t pieces = 0;
        uint32_t status = KOP_SUCCESS;
        // With a 1500-byte frame and BytesPerTransmit of 4000 the sum runs 1500, 3000, 4500, which
        // makes three pieces with options 3, 3 and 1. The last piece may overshoot the requested
        // size, since frames are not cut.
        for (uint64_t bytes = 0;;) {
            bytes += length;
            // A length of 0 counts as the last piece, because the sum would otherwise never grow
            // and the loop would not end.
            const bool last = length == 0 || bytes >= parameters->BytesPerTransmit;
            uint32_t options = last ? 1u : 3u;
            status = parameters->ConfirmEveryTransmit
                         ? KopTransmitDataAndConfirm(handle, buffers.Transmit, length, 500, &options)
                         : KopTransmitData(handle, buffers.Transmit, length, &options);
            if (status != KOP_SUCCESS) break;
            // Counted only after a successful send, so the receive side waits for exactly the
            // frames that were handed over.
            ++pieces;
            _VrexUpdateTxStats(node, parameters, 1, KopGetCurrentTxQueue(handle));
            if (last) break;
        }
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "KopTransmitDataAndConfirm on queue %d failed code %08x, %s\n",
                          KopGetCurrentTxQueue(handle), status, KopGetStatusText(status));
            result = status;
            break;
        }
        // The pause comes once per burst, between the last send and the first receive. A pacing
        // value of 0 means the default of 2 microseconds, not no pause; only
        // TxPacketPacingDisabled removes it.
        if (!parameters->TxPacketPacingDisabled) {
            KopDelayMicroseconds(parameters->PacketPacingMicrosecondValue != 0 ? parameters->PacketPacingMicrosecondValue
                                                                               : 2);
        }
        uint32_t round = KOP_SUCCESS;
        bool end_test = false;
        bool corrupted = false;
        // A missing piece that the caller tolerates sets neither flag, so the remaining pieces are
        // still awaited. `round` is not cleared between pieces, so the status of an earlier
        // missing piece survives a later good one.
        for (uint32_t piece = 0; piece < pieces && !end_test && !corrupted; ++piece) {
            for (uint32_t tries = 0;; ++tries) {
                if (_VrexWaitForRxResources(node, 0, 200) == 0) {
                    KopDebugPrint(kVrexLsLog,
                                  "_VrexGenericTestTransmitAndReceiveLockStepEx - RxResources = 0, timed out retry %d "
                                  "of %d\n",
                                  tries, kVrexLsRetries);
                    VrexLsNothingCame(node, parameters, tries, &round, &end_test, &corrupted);
                    break;
                }
                std::memset(buffers.Receive, 0, VREX_FRAME_BUFFER_SIZE);
                uint32_t received = VREX_FRAME_BUFFER_SIZE;
                uint32_t flags = 0;
                status = KopReceiveData(handle, buffers.Receive, &received, &flags);
                if (status != KOP_SUCCESS) {
                    KopDebugPrint(kVrexLsLog, "KopReceiveData failed with %x - %s\n", status, KopGetStatusText(status));
                    round = status;
                    break;
                }
                bool wrong = false;
                // The length is checked first because a destination address takes 6 bytes; a
                // shorter frame is treated as not ours without being looked at.
                const bool ours = received >= 6 && _VrexIsPacketForAdapter(node, buffers.Receive, parameters, 0);
                if (!ours) {
                    KopDebugPrint(kVrexLsLog, "Packet is not destined for me or header is corrupted\n");
                    wrong = true;
                } else {
                    // This loop keeps the received count itself, and only for the adapter's own
                    // frames, so foreign traffic does not bring the receive goal closer. A frame
                    // of ours that then fails the compare has still been counted.
                    ++node->Statistics.PacketsReceived;
                    if (parameters->VerifyReceiveData &&
                        !_VrexComparePacketData(node, buffers.Receive, received, buffers.Transmit, length,
                                                parameters->PacketVerifyPercentage)) {
                        // Takes back the failure the compare just counted; the round adds a single
                        // one if it fails in the end.
                        --node->Statistics.CompareFailures;
                        wrong = true;
                    }
                }
                if (!wrong) break;
                KopDebugPrint(kVrexLsLog, "Corrupted packet #%lld or it wasnt ours we sent, MyPacket %s\n",
                              static_cast<long long>(node->Statistics.PacketsReceived), ours ? "True" : "False");
                if (tries + 1 >= kVrexLsRetries) {
                    ++node->Statistics.CompareFailures;
                    round = VREX_PACKET_FAILED_VALIDATION;
                    corrupted = true;
                    break;
                }
            }
        }
        if (VrexLsRoundEnds(node, parameters, end_test, corrupted, sent_at_start, &receive_done, stop,
                            "RxDone - PacketsSent = %llu / %llu\n")) {
            result = round;
            break;
        }
    }
    VrexLsFinishCounts("_VrexGenericTransmitAndReceiveLockStepEx", node, parameters, result);
    return result;
}

// A lock-step loop for links on which other stations' frames turn up. It makes one receive call
// per round with no retry, and a frame the poll rejects is taken as a harmless answer to that
// round instead of a failure.
uint32_t _VrexGenericTestTransmitAndReceiveLockStepWithMngTolerance(VREX_ADAPTER_NODE* node,
                                                                    VREX_TXRX_PARAMETERS* parameters,
                                                                    const uint8_t* destination,
                                                                    uint16_t data_length, uint8_t* data,
                                                                    int32_t* stop) {
    if (parameters == nullptr || stop == nullptr) return KOP_INVALID_PARAMETER;
    _VrexPrintTxrxParameters(parameters);
    KopDebugPrint(kVrexLsLog, "Entering _VrexGenericTestTransmitAndReceiveLockStepWithMngTolerance\n");
    if (const uint32_t start = _VrexLockStepStart(node, parameters, stop); start != KOP_SUCCESS) return start;
    bool receive_done = VrexLsReceiveGoalFree(parameters->PacketsToReceive);
    VrexLsBuffers buffers;
    if (!buffers.Allocate() || *stop == 1) return VREX_EXPECTED_PACKET_NOT_RECEIVED;
    const uint64_t sent_at_start = node->Statistics.PacketsSent;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    uint32_t result = KOP_SUCCESS;
    uint32_t length = 0;
    uint64_t ignored = 0;  // rounds answered only by another station's frame
    for (uint32_t number = 0;; ++number) {
        _VrexDetermineAndRunTxRxCallback(node);
        if (number == 0 || VrexLsRebuild(parameters)) {
            _VreXsetIpSec(node, parameters, number);
            length = _VrexBuildTestPacket(node, parameters, destination, data_length, data, buffers.Transmit);
        }
        _VrexSelectTestQueue(node, parameters, 1);
        const uint32_t tx_queue = KopGetCurrentTxQueue(handle);
        const uint32_t rx_queue = KopGetCurrentRxQueue(handle);
        uint32_t options = 1;
        const uint32_t sent = _VrexSendOnePacket(node, parameters, tx_queue, buffers.Transmit, length, &options);
        if (sent != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "KopTransmitDataAndConfirm on queue %d failed code %08x, %s\n",
                          tx_queue, sent, KopGetStatusText(sent));
            result = sent;
            break;
        }
        uint32_t received = VREX_FRAME_BUFFER_SIZE;
        uint32_t flags = 0;
        uint32_t round =
            _VrexPollForAndReceivePacket(node, parameters, rx_queue, buffers.Receive, &received, stop, &flags);
        // Rewriting the status to success keeps a foreign frame from becoming the test's result.
        // Counting it lets the end condition below know that this round brought no frame of ours.
        if (round == VREX_PACKET_FAILED_VALIDATION) {
            KopDebugPrint(kVrexLsLog, "Unexpected packet detected, possibly MNG packet. Ignoring\n");
            round = KOP_SUCCESS;
            ++ignored;
        } else if (round == VREX_EXPECTED_PACKET_NOT_RECEIVED) {
            VrexLsMissingLines(node);
            if (!parameters->ContinueOnMissingPacket) {
                result = round;
                break;
            }
        } else if (round == KOP_SUCCESS && parameters->VerifyReceiveData &&
                   !_VrexComparePacketData(node, buffers.Receive, received, buffers.Transmit, length,
                                           parameters->PacketVerifyPercentage)) {
            // The failure counted by the compare stands here, unlike in the loops that retry: with
            // one receive per round, each mismatch already counts just once.
            KopDebugPrint(kVrexLsLog, "Corrupted packet #%llu detected\n",
                          static_cast<unsigned long long>(node->Statistics.PacketsReceived));
            round = VREX_PACKET_FAILED_VALIDATION;
            if (!parameters->ContinueAfterVerifyError) {
                result = round;
                break;
            }
        }
        if (VrexLsGoals(node, parameters, sent_at_start, &receive_done, stop, "RxDone - PacketsSent = %llu / %llu\n")) {
            result = round;
            break;
        }
        // An ignored frame never counts towards the receive goal: once every frame is sent and
        // each round was answered, by our frame or by another's, the run ends rather than
        // sending on for frames that will never come.
        if (ignored != 0 && VrexLsSendGoal(node->Statistics.PacketsSent - sent_at_start, parameters->PacketsToSend) &&
            node->Statistics.PacketsReceived + ignored >= parameters->PacketsToReceive) {
            // With goals of 100 sent and 100 received and 3 rounds answered by foreign frames, 97
            // + 3 reaches 100 and the run ends here, although the receive goal on its own would
            // never be met without sending more.
            result = round;
            break;
        }
    }
    const VREX_ADAPTER_STATISTICS& s = node->Statistics;
    KopDebugPrint(kVrexLsLog, "_VrexGenericTestTransmitAndReceiveLockStepWithMngTolerance Finish stats:\n");
    KopDebugPrint(kVrexLsLog, "   PacketsSent: %d\n", static_cast<int>(s.PacketsSent));
    KopDebugPrint(kVrexLsLog, "   PacketsReceived: %d\n", static_cast<int>(s.PacketsReceived));
    KopDebugPrint(kVrexLsLog, "   PacketsToSend: %d\n", static_cast<int>(parameters->PacketsToSend));
    KopDebugPrint(kVrexLsLog, "   Verification Success: %d\n", static_cast<int>(s.ComparePasses));
    KopDebugPrint(kVrexLsLog, "   Verification Errors: %d\n", static_cast<int>(s.CompareFailures));
    KopDebugPrint(kVrexLsLog, "   Returning code 0x%08x - %s\n", result, KopGetStatusText(result));
    return result;
}

// Checks the adapter's transmit offloads by doing their work in software first: the frame is
// completed and, if need be, segmented in `expected` and `segments`, the unfinished frame is sent,
// and what comes back must equal the software result segment by segment.
uint32_t _VrexGenericTestTransmitAndReceiveLockStepWithTxOffload(VREX_ADAPTER_NODE* node,
                                                                 VREX_TXRX_PARAMETERS* parameters,
                                                                 const uint8_t* destination, uint16_t data_length,
                                                                 uint8_t* data, int32_t* stop) {
    if (parameters == nullptr || stop == nullptr) return KOP_INVALID_PARAMETER;
    KopDebugPrint(kVrexLsLog, "Entering _VrexGenericTestTransmitAndReceiveLockStepWithTxOffload\n");
    VrexLsIntroduction(parameters);
    _VrexPrintTxrxParameters(parameters);
    if (const uint32_t start = _VrexLockStepStart(node, parameters, stop); start != KOP_SUCCESS) return start;
    bool receive_done = VrexLsReceiveGoalFree(parameters->PacketsToReceive);
    VrexLsBuffers buffers;
    auto* expected = static_cast<uint8_t*>(KOP_ALLOCATE(VREX_FRAME_BUFFER_SIZE));
    auto* segments = static_cast<uint8_t*>(KOP_ALLOCATE(kVrexLsSegmentArea));
    auto* segment_lengths = static_cast<uint32_t*>(KOP_ALLOCATE(kVrexLsSegmentSlots * sizeof(uint32_t)));
    // These three blocks are not covered by a destructor. Each way out of the function from here
    // on has to call release(), which is why failures inside the loop use break and not return.
    const auto release = [&]() {
        KOP_FREE(expected);
        KOP_FREE(segments);
        KOP_FREE(segment_lengths);
    };
    if (!buffers.Allocate() || expected == nullptr || segments == nullptr || segment_lengths == nullptr) {
        release();
        return KOP_NOT_ENOUGH_SPACE;
    }
    const uint64_t sent_at_start = node->Statistics.PacketsSent;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    uint32_t result = KOP_SUCCESS;
    for (uint32_t number = 0;; ++number) {
        _VrexDetermineAndRunTxRxCallback(node);
        _VreXsetIpSec(node, parameters, number);
        // Built anew in each round, whatever VrexLsRebuild would say, and so is the expected copy
        // made from it.
        const uint32_t length = _VrexBuildOffloadTestPacket(node, parameters, destination, data_length, data,
                                                            buffers.Transmit);
        // Also protects the copy that follows, since `expected` is exactly VREX_FRAME_BUFFER_SIZE
        // bytes long.
        if (length == 0 || length > VREX_FRAME_BUFFER_SIZE) {
            result = KOP_INVALID_PARAMETER;
            break;
        }
        // The frame as the adapter should send it: checksums filled in, headers in network order.
        std::memcpy(expected, buffers.Transmit, length);
        const uint32_t count = _VrexGetPacketHeaderCount(node->HeaderStack);
        uint32_t expected_length = length;
        // All three steps work on the copy, with the checksums computed between the two byte-order
        // steps. The transmit buffer stays as it was built, because the parts left open there are
        // what the adapter has to fill in.
        _VrexSwapHeaderByteOrder(node, count, expected);
        VrexLsFullChecksums(node, count, expected, &expected_length);
        _VrexSwapFrameHeaders(node, count, expected);
        uint32_t segment_count = 1;
        // An unsegmented frame is treated as a list of one segment, so the receive loop below
        // needs no separate case.
        segment_lengths[0] = expected_length;
        const uint8_t* expected_frames = expected;
        // The same bit that makes VrexLsFullChecksums complete the IPv4 and TCP checksums also has
        // the expected frame cut into TCP segments. The cut starts from the completed copy, so the
        // steps above must come first.
        if ((KopGetOffloadMode(handle) & 0x2000) != 0) {
            const uint32_t cut = _VrexSegmentTcpPacket(node, expected, expected_length, segments, kVrexLsSegmentArea,
                                                       segment_lengths, kVrexLsSegmentSlots, &segment_count);
            if (cut != KOP_SUCCESS) {
                KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "_VrexBuildPacketSegments failed code %08x, %s\n", cut,
                              KopGetStatusText(cut));
                result = cut;
                break;
            }
            expected_frames = segments;
        }
        _VrexSelectTestQueue(node, parameters, 1);
        uint32_t options = 1;
        // The whole frame is sent once with its original length, even when several segments are
        // expected back.
        const uint32_t sent =
            _VrexSendOnePacket(node, parameters, KopGetCurrentTxQueue(handle), buffers.Transmit, length, &options);
        if (sent != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "KopTransmitDataAndConfirm on queue %d failed code %08x, %s\n",
                          KopGetCurrentTxQueue(handle), sent, KopGetStatusText(sent));
            result = sent;
            break;
        }
        uint32_t round = KOP_SUCCESS;
        bool end_test = false;
        uint32_t offset = 0;
        const uint32_t rx_queue = KopGetCurrentRxQueue(handle);
        bool corrupted = false;
        // Segments are expected in order: while segment k is awaited, any other frame is a wrong
        // one and is dropped. Any failure, even a tolerated missing segment, ends the round
        // without waiting for the rest, unlike the burst loop, which goes on to its next piece.
        for (uint32_t k = 0; k < segment_count && round == KOP_SUCCESS && !end_test && !corrupted; ++k) {
            const uint32_t segment_length = segment_lengths[k];
            // Receive until segment k comes back, passing over wrong frames as the plain lock-step does.
            for (uint32_t tries = 0;; ++tries) {
                if (_VrexWaitForRxResources(node, rx_queue, 200) == 0) {
                    KopDebugPrint(kVrexLsLog,
                                  "_VrexGenericTestTransmitAndReceiveLockStepWithTxOffload - RxResources = 0, timed "
                                  "out retry %d or %d\n",
                                  tries, kVrexLsRetries);
                    VrexLsNothingCame(node, parameters, tries, &round, &end_test, &corrupted);
                    break;
                }
                uint32_t received = VREX_FRAME_BUFFER_SIZE;
                uint32_t flags = 0;
                round = KopReceiveDataOnQueue(handle, rx_queue, buffers.Receive, &received, &flags);
                if (round != KOP_SUCCESS) break;
                // Each frame taken from the queue counts, including those that turn out not to
                // match, so here foreign frames do move the receive count.
                ++node->Statistics.PacketsReceived;
                // The percentage is fixed at 100 and the caller's PacketVerifyPercentage is not
                // used, since a partial compare could pass over the very bytes the adapter filled
                // in.
                if (_VrexComparePacketDataWhole(node, buffers.Receive, received, expected_frames + offset,
                                                segment_length, 100)) {
                    break;
                }
                // Counted only when the round finally fails.
                --node->Statistics.CompareFailures;
                KopDebugPrint(kVrexLsLog, "Corrupted packet #%llu or it wasnt ours we sent, MyPacket = %s\n",
                              static_cast<unsigned long long>(node->Statistics.PacketsReceived),
                              _VrexIsPacketForAdapter(node, buffers.Receive, parameters, rx_queue) ? "True" : "False");
                KopDebugPrint(kVrexLsLog, "We'll attempt to receive again to see if other packets are pending.\n");
                if (tries + 1 >= kVrexLsRetries) {
                    ++node->Statistics.CompareFailures;
                    round = VREX_PACKET_FAILED_VALIDATION;
                    corrupted = true;
                    break;
                }
            }
            // The expected segments lie back to back: lengths 1514, 1514 and 600 are found at
            // offsets 0, 1514 and 3028.
            offset += segment_length;
        }
        if (VrexLsRoundEnds(node, parameters, end_test, corrupted, sent_at_start, &receive_done, stop,
                            "RxDone - PacketsSent = %llu/%llu\n")) {
            result = round;
            break;
        }
    }
    release();
    VrexLsFinishCounts("_VrexGenericTestTransmitAndReceiveLockStepWithTxOffload", node, parameters, result);
    return result;
}

// Repeats whole lock-step passes and restarts the adapter between them. The caller's parameters
// are changed in place and not put back, so afterwards they hold a PacketsToSend of 5000 and the
// other values set below.
uint32_t _VrexRunLoopbackCore(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                              KOP_LINK_SETTINGS* link_settings, uint16_t packet_type, uint8_t* data, int32_t* stop,
                              const VREX_LOOPBACK_CORE& core) {
    constexpr uint64_t kPassFrames = 5000, kLongRun = 20000, kRetries = 3;
    constexpr uint32_t kSwitchLoopback = 6;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    // Has to be worked out before PacketsToSend is overwritten. A request of 50000 gives 10
    // retries and 20000 gives 4, while 19999 is below the long-run limit and gives 3.
    const uint64_t budget = parameters->PacketsToSend >= kLongRun ? parameters->PacketsToSend / kPassFrames : kRetries;

    KopReadAdapterMacAddress(handle, node->MacAddress);
    parameters->PacketsToSend = kPassFrames;
    // A missing frame must end the pass, because the retry logic below works from that status;
    // broadcast frames must be accepted because the destination may be the broadcast address.
    parameters->ContinueOnMissingPacket = 0;
    parameters->AcceptBroadcastPackets = 1;
    const bool switch_loopback = link_settings != nullptr && link_settings->LoopbackMode == kSwitchLoopback;
    uint8_t destination[6];
    // In switch loopback the frames go to the adapter's own address even when the core asks for
    // broadcast.
    if (core.BroadcastUnlessSwitch && !switch_loopback) {
        std::memset(destination, 0xFF, sizeof(destination));
    } else {
        std::memcpy(destination, node->MacAddress, sizeof(destination));
    }
    if (switch_loopback) parameters->IgnoreLinkStatus = 1;
    _VrexStartAdapterForTest(node, parameters, link_settings, 1);

    uint32_t status = KOP_SUCCESS;
    uint64_t failed_passes = 0;
    // A reference to the live statistic and not a copy: the lock-step loop moves it, and the
    // assignments further down rewrite the node's counter.
    uint64_t& sent = node->Statistics.PacketsSent;
    for (;;) {
        const uint64_t sent_before = sent;
        status = _VrexGenericTestTransmitAndReceiveLockStep(node, parameters, destination, packet_type, data, stop);
        // Only a missing frame leads to a retry, and only if the pass moved the counter by at
        // least 2. From 1000 to 1001 just one frame went out and was lost, so another restart is
        // not tried; at 1002 at least one round got past its frame. A pass that could not allocate
        // its buffers sends nothing and ends here too.
        if (status != VREX_EXPECTED_PACKET_NOT_RECEIVED || *stop == 1 || sent < sent_before + 2) break;
        if (parameters->StopOnHwStatError != 0) {
            const uint64_t errors = KopGetHwStatFailures(handle);
            KopDebugPrint(core.ProgressLog, "Errors: %d\n", static_cast<int>(errors));
            // An error count equal to the threshold is still accepted. On leaving here the status
            // remains that of the missing frame.
            if (errors > parameters->HwStatErrorThreshold) {
                KopDebugPrint(core.FailureLog, "  Returning error due to HW errors (CRC or Alignment errors)\n");
                break;
            }
        }
        // The increment comes first, so a budget of 3 allows three restarts and the fourth failed
        // pass ends the loop.
        if (++failed_passes > budget) {
            KopDebugPrint(core.FailureLog, "  Too many times a packet was expected and not received.\n");
            break;
        }
        KopDebugPrint(core.ProgressLog, "  Resetting and continuing. Packets Sent: %lu\n",
                      static_cast<unsigned long>(sent));
        _VrexStartAdapterForTest(node, parameters, link_settings, 1);
        KopGetLinkState(handle, &node->LinkState);
        // Makes the counter forget what was lost. With 1200 sent and 1197 received, this branch
        // sets it to 1197, while the other steps back by one to 1199. The next pass takes its
        // starting count from the adjusted value.
        if (!core.ResendMissingFrame || parameters->BytesPerTransmit != 0) {
            sent = node->Statistics.PacketsReceived;
        } else if (sent != 0) {
            --sent;
        }
        if (sent >= parameters->PacketsToSend) break;
    }

    // Reached from each exit of the loop, before the status is judged, so both units are off after
    // a failure as well as after a success.
    KopSetTransmitUnit(handle, 0);
    KopSetReceiveUnit(handle, 0);
    if (status != KOP_SUCCESS) return status;
    // The lock-step status has already been ruled out as a failure, so this catches only a run
    // that reports success while the node's counter stands at zero.
    if (sent != 0) return KOP_SUCCESS;
    KopDebugPrint(core.FailureLog, "  Zero packets sent\n");
    return VREX_LB_NO_PACKETS_WERE_TRANSFERRED;
}
