// Operations of the 40G test module outside the test table (brak_d_ops.h).
#include "brak_d_ops.h"

#include <algorithm>
#include <cstring>

#include "brak_adminq.h"
#include "brak_common.h"
#include "brak_i.h"
#include "brak_osdep.h"
#include "brak_phy.h"
#include "kop.h"
#include "vrexengine_i.h"
#include "vrexpacket.h"

namespace {

// Holds four separate groups of tests: frames sent from one VF to another, a batched transmit and
// receive test, a comparison of registers with the NVM's auto-load data, and command exchanges
// over the admin queue. The public functions set up the adapter, let the helpers do the work and
// restore what they changed. The first two groups share OpsBuffers for their frames. The NVM walk
// reaches the adapter only through two callbacks with one shared context, so reading the module,
// decoding it and judging the registers stay apart.
constexpr uint32_t kOpsLogEntry = KOP_DEBUG_SDK_FUNCTION;
constexpr uint32_t kOpsLog = KOP_DEBUG_DIAGNOSTIC;
constexpr uint32_t kOpsLogFailure = 0x900000;
constexpr uint32_t kOpsLogResult = 1;

// ---- shared ----

// Frame buffers of a batch, freed with the record.
struct OpsBuffers {
    // The batch size of both frame tests. It also sizes the length arrays and the wait for
    // received frames.
    static constexpr uint32_t kCount = 8;
    uint8_t* Transmit[kCount] = {};
    uint8_t* Receive[kCount] = {};
    // Goes through all slots even after a failure and answers false if any buffer is missing. What
    // was allocated stays in the arrays for the destructor to free.
    bool Allocate() {
        bool all = true;
        for (uint32_t i = 0; i < kCount; ++i) {
            Transmit[i] = static_cast<uint8_t*>(KOP_ALLOCATE(VREX_FRAME_BUFFER_SIZE));
            Receive[i] = static_cast<uint8_t*>(KOP_ALLOCATE(VREX_FRAME_BUFFER_SIZE));
            all = all && Transmit[i] != nullptr && Receive[i] != nullptr;
        }
        return all;
    }
    // The record owns its buffers, so it must not be copied: a copy would free the same pointers a
    // second time.
    ~OpsBuffers() {
        for (uint32_t i = 0; i < kCount; ++i) {
            KOP_FREE(Transmit[i]);
            KOP_FREE(Receive[i]);
        }
    }
};

// ---- VF-to-VF communication ----

constexpr uint32_t kVfOpenFlags = 0xFF000000;
constexpr uint32_t kVfMacLoopback = 1;
constexpr uint32_t kVfReceiveWaitMs = 200;
// Destination and payload are used only when frames with random contents are built.
constexpr uint8_t kVfDestination[6] = {0xAB, 0xCD, 0xEF, 0xAB, 0xCD, 0xEF};
constexpr uint8_t kVfData[8] = {1, 1, 2, 3, 5, 8, 13, 21};

// Releases a VF handle that exists; false when the release fails.
bool VfRelease(KOP_VF_HANDLE vf) { return vf == nullptr || KopVfReleaseAdapter(vf) == KOP_SUCCESS; }

// The frames' journey from VF 1's transmit queue to VF 2's receive queue; 0, 0xC86B7014 or
// 0xC86B8031.
uint32_t VfExchange(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, KOP_VF_HANDLE first,
                    KOP_VF_HANDLE second) {
    KOP_ADAPTER_HANDLE handle = node->Handle;
    // The queue numbers come from the VF handles, but the frames are sent and received through the
    // physical adapter's handle.
    uint32_t tx_queue = 0, rx_queue = 0;
    if (KopVfGetCurrentTxQueue(first, &tx_queue) != KOP_SUCCESS ||
        KopVfGetCurrentRxQueue(second, &rx_queue) != KOP_SUCCESS) {
        return VREX_IOV_TEST_FAILED;
    }
    // Frames sent and received on one queue pair would not show that anything crossed from one VF
    // to the other.
    if (tx_queue == rx_queue) {
        KopDebugPrint(kOpsLogFailure,
                      "_VrexBrakTestVfToVfCommunication: Transmit and receive queues belong to the same QP!\n");
        return VREX_IOV_TEST_FAILED;
    }
    OpsBuffers buffers;
    if (!buffers.Allocate()) return VREX_IOV_TEST_FAILED;
    uint32_t lengths[OpsBuffers::kCount] = {};
    // Random contents are built into each frame on its own, so that they differ from frame to frame;
    // otherwise the frames are the zeroed buffers, PacketSize bytes long, addressed to the VFs' own
    // (zero) station address.
    const bool random = parameters->GenerateRandomPacketData || parameters->GenerateRandomPayloadData ||
                        parameters->GenerateRandomPacketSize;
    for (uint32_t i = 0; i < OpsBuffers::kCount; ++i) {
        // Without random contents the length is PacketSize, cut to the buffer size: 1008 stays
        // 1008. A length of 0, from either way of making a frame, fails the test before anything
        // is sent.
        lengths[i] = random ? _VrexBuildTestPacket(node, parameters, kVfDestination, sizeof(kVfData), kVfData,
                                                   buffers.Transmit[i])
                            : std::min<uint32_t>(parameters->PacketSize, VREX_FRAME_BUFFER_SIZE);
        if (lengths[i] == 0) return VREX_IOV_TEST_FAILED;
    }
    // All eight frames go out before the first is received, so the receive queue has to hold the
    // whole batch.
    for (uint32_t i = 0; i < OpsBuffers::kCount; ++i) {
        uint32_t flags = 1;
        if (KopTransmitDataOnQueue(handle, tx_queue, buffers.Transmit[i], lengths[i], &flags) != KOP_SUCCESS) {
            KopDebugPrint(kOpsLogFailure, "_VrexBrakTestVfToVfCommunication: Failed to send packet #%u using TQ:%u", i,
                          tx_queue);
            return VREX_IOV_TEST_FAILED;
        }
    }
    // Gives the number of frames waiting. None at all has a status of its own, so that a lost path
    // can be told from a wrong count.
    const uint32_t waiting = _VrexWaitForRxResources(node, rx_queue, kVfReceiveWaitMs);
    if (waiting == 0) {
        KopDebugPrint(kOpsLogFailure, "_VrexBrakTestVfToVfCommunication: No packet received \n");
        return VREX_EXPECTED_PACKET_NOT_RECEIVED;
    }
    // A wrong count fails the test but does not end it; the frames that came are still compared,
    // so the log shows their errors too.
    uint32_t result = KOP_SUCCESS;
    if (waiting != OpsBuffers::kCount) {
        KopDebugPrint(kOpsLogFailure, "_VrexBrakTestVfToVfCommunication: Incorrect number of packets received\n");
        result = VREX_IOV_TEST_FAILED;
    }
    // Bounded by both numbers: with 6 waiting, six are read; with 11, only the first eight, so the
    // buffer arrays are not overrun.
    for (uint32_t i = 0; i < std::min(waiting, OpsBuffers::kCount); ++i) {
        // Goes in as the room in the buffer and comes back as the length of the frame.
        uint32_t received = VREX_FRAME_BUFFER_SIZE;
        uint32_t flags = 0;
        if (KopReceiveDataOnQueue(handle, rx_queue, buffers.Receive[i], &received, &flags) != KOP_SUCCESS) {
            return VREX_IOV_TEST_FAILED;
        }
        // Frame i received is compared with frame i sent, so frames arriving in another order
        // count as wrong. The length is compared first, and the contents only when it agrees.
        if (received != lengths[i]) {
            KopDebugPrint(kOpsLogFailure, "_VrexBrakTestVfToVfCommunication: Incorrect received packet length\n");
            result = VREX_IOV_TEST_FAILED;
        } else if (std::memcmp(buffers.Receive[i], buffers.Transmit[i], lengths[i]) != 0) {
            KopDebugPrint(kOpsLogFailure, "_VrexBrakTestVfToVfCommunication: Incorrect packet data received\n");
            result = VREX_IOV_TEST_FAILED;
        }
    }
    return result;
}

// ---- batched lock-step ----

constexpr uint32_t kLsRetries = 500;
constexpr uint32_t kLsCrcErrorFlag = 0x2;

// Both 0 and VREX_NO_LIMIT mean no send goal. The lock-step loop then ends only by the stop flag
// or a failure.
bool LsSendGoalSet(uint64_t goal) { return goal != 0 && goal != VREX_NO_LIMIT; }

void LsIntroduction(const VREX_TXRX_PARAMETERS* parameters) {
    KopDebugPrint(kOpsLog, "Entering _VrexBrakTestTransmitAndReceiveLockStep\n");
    KopDebugPrint(kOpsLog, "This routine performs tx/rx in lock-step. This means\n");
    KopDebugPrint(kOpsLog, "we TX one packet, poll for write-back to show packet is transmitted,\n");
    KopDebugPrint(kOpsLog, "we poll hardware for a packet to receive, and we receive the packet\n");
    if (parameters->VerifyReceiveData) {
        KopDebugPrint(kOpsLog, "Then we byte compare the sent to the received packet.\n");
    }
}

// PacketsSent and PacketsReceived are the node's running totals, not the difference from where
// this run began.
void LsFinish(VREX_ADAPTER_NODE* node, const VREX_TXRX_PARAMETERS* p, uint32_t status) {
    const VREX_ADAPTER_STATISTICS& s = node->Statistics;
    KopDebugPrint(kOpsLog, "_VrexBrakTransmitAndReceiveLockStep Finish stats:\n");
    KopDebugPrint(kOpsLog, "   PacketsSent: %lld\n", static_cast<long long>(s.PacketsSent));
    KopDebugPrint(kOpsLog, "   PacketsReceived: %lld\n", static_cast<long long>(s.PacketsReceived));
    KopDebugPrint(kOpsLog, "   PacketsToSend: %lld\n", static_cast<long long>(p->PacketsToSend));
    KopDebugPrint(kOpsLog, "   Verification Success: %lld\n", static_cast<long long>(s.ComparePasses));
    KopDebugPrint(kOpsLog, "   Verification Errors: %lld\n", static_cast<long long>(s.CompareFailures));
    KopDebugPrint(kOpsLog, "   Returning code 0x%08x - %s\n", status, KopGetStatusText(status));
}

// What receiving one frame of a batch came to.
struct LsFrameOutcome {
    // Missing and Corrupted are never both set. A failed Status with neither set is an error of
    // another kind, and the caller ends the test on it whatever its continue options say.
    uint32_t Status = KOP_SUCCESS;
    bool Missing = false;    // nothing came at all
    bool Corrupted = false;  // only wrong frames came
};

// Receives the frame that matches `sent`, skipping frames that are not it (at most kLsRetries).
LsFrameOutcome LsReceiveOne(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint32_t rx_queue,
                            const uint8_t* sent, uint32_t sent_length, uint8_t* buffer, int32_t* stop) {
    LsFrameOutcome outcome;
    // The loop has no end condition of its own; every way out is a return inside it. tries is the
    // number of wrong frames already skipped.
    for (uint32_t tries = 0;; ++tries) {
        // Cleared for each try, so bytes of a skipped frame cannot remain behind a shorter one.
        std::memset(buffer, 0, VREX_FRAME_BUFFER_SIZE);
        uint32_t received = VREX_FRAME_BUFFER_SIZE;
        uint32_t flags = 0;
        const uint32_t status =
            _VrexPollForAndReceivePacket(node, parameters, rx_queue, buffer, &received, stop, &flags);
        if (status == VREX_EXPECTED_PACKET_NOT_RECEIVED) {
            KopDebugPrint(kOpsLog, "RxResources = 0, timed out retry %d of %d\n", tries, kLsRetries);
            // Silence on the first try means the frame is missing. Silence after a wrong frame
            // counts as corruption: one wrong frame and then a timeout gives tries = 1, one more
            // compare failure and VREX_PACKET_FAILED_VALIDATION.
            if (tries == 0) {
                outcome.Status = status;
                outcome.Missing = true;
                return outcome;
            }
            KopDebugPrint(kOpsLog, "Incrementing packet validation error count\n");
            ++node->Statistics.CompareFailures;
            outcome.Status = VREX_PACKET_FAILED_VALIDATION;
            outcome.Corrupted = true;
            return outcome;
        }
        bool wrong = false;
        if (status == KOP_SUCCESS) {
            // Looked at before the data, so a frame flagged this way is skipped without being
            // compared.
            if (parameters->StopOnDescWbError && (flags & kLsCrcErrorFlag) != 0) {
                wrong = true;
            } else if (parameters->VerifyReceiveData &&
                       !_VrexComparePacketData(node, buffer, received, sent, sent_length,
                                               parameters->PacketVerifyPercentage)) {
                // Takes back the failure counted by the comparison. Three foreign frames followed
                // by the right one thus leave CompareFailures where it was, and a frame that is
                // given up adds one.
                --node->Statistics.CompareFailures;  // counted only when the frame finally fails
                wrong = true;
            }
        } else if (status == VREX_PACKET_FAILED_VALIDATION && parameters->VerifyReceiveData) {
            // A validation failure reported by the poll is worth another try only when data is
            // being verified; otherwise the next branch returns it at once as corruption.
            wrong = true;
        } else {
            // Other errors are not retried, since another receive is only meant to get past frames
            // that are not the one sent.
            outcome.Status = status;
            outcome.Corrupted = status == VREX_PACKET_FAILED_VALIDATION;
            return outcome;
        }
        if (!wrong) return outcome;
        KopDebugPrint(kOpsLog, "Corrupted packet #%llu or it wasnt ours we sent, MyPacket = %d\n",
                      static_cast<unsigned long long>(node->Statistics.PacketsReceived),
                      _VrexIsPacketForAdapter(node, buffer, parameters, rx_queue) ? 1 : 0);
        KopDebugPrint(kOpsLog, "The packet may have arrived from an external source.\n");
        KopDebugPrint(kOpsLog, "We'll attempt to receive again to see if other packets are pending.\n");
        KopDebugPrint(kOpsLog, "Status = %x.\n", status);
        // The 500th wrong frame in a row, at tries = 499, ends the search, so steady foreign
        // traffic cannot hold the test here for good.
        if (tries + 1 >= kLsRetries) {
            ++node->Statistics.CompareFailures;
            outcome.Status = VREX_PACKET_FAILED_VALIDATION;
            outcome.Corrupted = true;
            return outcome;
        }
    }
}

// ---- NVM auto-load ----

constexpr uint32_t kAutoLoadStrides[4] = {4, 32, 128, 0};  // GlobalAutoLoadAddressSkip
constexpr uint32_t kAutoLoadStrideEntries = 4;
constexpr uint32_t kAutoLoadResetCore = 6;
// Size of the NVM in words, assumed when the adapter's state is not there or holds a size of 0.
constexpr uint32_t kAutoLoadDefaultWords = 0x8000;

// The verification's view of a walk: the adapter, the differences and the last one found.
struct AutoLoadCheck {
    // Has to stay the first field: the record is built as AutoLoadCheck check{handle}, which
    // leaves the others at their defaults.
    KOP_ADAPTER_HANDLE Handle;
    uint32_t Differences = 0;
    uint32_t LastOffset = 0, LastCsr = 0, LastNvm = 0;
};

// The walk passes its context back untyped, so this and AutoLoadEntry work only with a walk whose
// Context points to an AutoLoadCheck.
uint32_t AutoLoadReadWord(void* context, uint32_t word, uint16_t* value) {
    return KopReadEeprom16(static_cast<AutoLoadCheck*>(context)->Handle, word, value);
}

// A register that cannot be read is taken as not holding its NVM value.
void AutoLoadEntry(void* context, const VREX_BRAK_AUTOLOAD_ENTRY& entry) {
    auto* check = static_cast<AutoLoadCheck*>(context);
    uint32_t csr = 0;
    // A failed read counts as a difference even when the NVM value is 0, which csr would match;
    // that is why read is tested as well.
    const bool read = KopReadMacRegister32(check->Handle, entry.Register, &csr) == KOP_SUCCESS;
    if (read && csr == entry.Value) return;
    ++check->Differences;
    // Overwritten by each further difference, so the closing message of the module shows the last
    // one only.
    check->LastOffset = entry.Offset, check->LastCsr = csr, check->LastNvm = entry.Value;
    // Only type 2 entries are logged one by one; a difference in a type 1 entry is just counted
    // and remembered.
    if (entry.Type == 2) {
        KopDebugPrint(kOpsLogFailure,
                      "ERROR: auto load (%d) structure offset 0x%X to reg 0x%X. CSR: 0x%X != NVM: 0x%X\n", entry.Type,
                      entry.Offset, entry.Register, csr, entry.Value);
    }
}

// ---- admin-queue loopback ----

constexpr uint16_t kAqLoopbackOpcode = 0x0803;
constexpr uint16_t kAqLoopbackFlag = 0x2000;
constexpr uint32_t kAqEntries = 2;
// With a pause of 100 ms after each empty poll, the queue is polled at waited = 0, 100 and so on
// up to 80,000, which is 801 empty polls before giving up.
constexpr uint32_t kAqWaitMs = 80000;
constexpr uint32_t kAqPollMs = 100;
constexpr uint32_t kAqPhaseExchanges[2] = {2, 4};

// One exchange of a phase: a command 0x0803 with the phase's cookie, then its event. True when it
// was sent (its verdict in *judged), false when the send failed.
bool AqExchange(brak_hw* hw, uint32_t phase, uint32_t* judged) {
    brak_aq_desc desc{};
    // The flag is added after this call, because the call fills in the descriptor's default flags.
    brak_fill_dflt_direct_cmd_desc(&desc, kAqLoopbackOpcode);
    desc.flags |= kAqLoopbackFlag;
    desc.cookie_high = 0;
    // The cookie is the phase number, so an event left over from phase 1 cannot pass as an answer
    // in phase 2.
    desc.cookie_low = phase;
    if (brak_route_aq_command(hw, &desc, nullptr, 0, nullptr) != BRAK_SUCCESS) return false;
    *judged = KOP_ADMIN_QUEUE_COMMAND_FAILED;
    // Only empty polls move waited on. Events with other opcodes are taken off the queue and
    // passed over without using up the time.
    for (uint32_t waited = 0; waited <= kAqWaitMs;) {
        brak_aq_event event{};
        uint16_t pending = 0;
        const int32_t received = brak_arq_receive_event(hw, &event, &pending);
        // An event that comes with an admin queue error has still been taken from the queue, so
        // its descriptor is examined like any other.
        const bool taken = received == BRAK_SUCCESS || received == BRAK_ERR_ADMIN_QUEUE_ERROR;
        if (taken && event.desc.opcode == kAqLoopbackOpcode) {
            // The first event with the right opcode settles the exchange. A return value other
            // than 0 or a foreign cookie leaves the verdict at failed.
            if (event.desc.retval == 0 && event.desc.cookie_low == phase) *judged = KOP_SUCCESS;
            return true;
        }
        if (!taken) {
            if (received != BRAK_ERR_ADMIN_QUEUE_NO_WORK) return true;  // the queue is gone: failed
            KopDelayMilliseconds(kAqPollMs);
            waited += kAqPollMs;
        }
    }
    // Time ran out: the command was sent, so the answer is true, and the verdict is still the
    // failure set before the loop.
    return true;
}

// One phase (1 or 2) on a freshly started queue; its status.
uint32_t AqPhase(KOP_ADAPTER_HANDLE handle, brak_hw* hw, uint32_t phase) {
    // Needs the queue to be shut down on entry and leaves it so, which lets the phases follow one
    // another.
    uint32_t status = KopInitializeAdminQ(handle, kAqEntries);
    if (status == KOP_SUCCESS) {
        // No exchange judged yet: a phase whose first send fails has failed.
        status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
        // Phase 1 makes two exchanges and phase 2 four; phases count from 1, hence the index phase
        // - 1.
        for (uint32_t i = 0; i < kAqPhaseExchanges[phase - 1]; ++i) {
            if (!AqExchange(hw, phase, &status)) break;
        }
    } else {
        // A queue that does not start is reported with the same status as a failed exchange.
        status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    KopShutdownAdminQ(handle);
    return status;
}

}  // namespace

// ---- VF-to-VF communication ----

uint32_t _VrexBrakTestVfToVfCommunication(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters) {
    KopDebugPrint(kOpsLogEntry, "Entering %s\n", __func__);
    if (node == nullptr || parameters == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    // Read before the mode is changed, since its LoopbackMode is what goes back at the end.
    KOP_LINK_SETTINGS found{};
    found.Size = KOP_LINK_SETTINGS_SIZE;
    KopGetLinkSettings(handle, &found);
    _KopBrakSetLoopbackMode(handle, kVfMacLoopback);

    KOP_VF_HANDLE first = nullptr, second = nullptr;
    // Starts as failed, so the branches for a failed open only have to log. Only a completed
    // VfExchange replaces it.
    uint32_t result = VREX_IOV_TEST_FAILED;
    // The second VF is opened only if the first one opened. Otherwise its handle stays null, which
    // VfRelease accepts as nothing to do.
    if (KopVfInitializeAdapter(handle, 1, &first, kVfOpenFlags) != KOP_SUCCESS) {
        KopDebugPrint(kOpsLogFailure, "_VrexBrakTestVfToVfCommunication: failed to initialize virtual adapter #1\n");
    } else if (KopVfInitializeAdapter(handle, 2, &second, kVfOpenFlags) != KOP_SUCCESS) {
        KopDebugPrint(kOpsLogFailure, "_VrexBrakTestVfToVfCommunication: failed to initialize virtual adapter #2\n");
    } else {
        result = VfExchange(node, parameters, first, second);
    }
    // A handle comes back also from a failed open; both go back on every path.
    if (!VfRelease(first)) {
        KopDebugPrint(kOpsLogFailure, "_VrexBrakTestVfToVfCommunication: failed to release virtual adapter\n");
        // A failed release overrides the outcome of the exchange, including a success or
        // VREX_EXPECTED_PACKET_NOT_RECEIVED.
        result = VREX_IOV_TEST_FAILED;
    }
    if (!VfRelease(second)) {
        KopDebugPrint(kOpsLogFailure, "_VrexGenericTestVfToVfCommunication: failed to release virtual adapter\n");
        result = VREX_IOV_TEST_FAILED;
    }
    // Put back last, after both VFs are released, and on every path once the mode was changed.
    _KopBrakSetLoopbackMode(handle, found.LoopbackMode);
    return result;
}

// ---- batched lock-step ----

uint32_t _VrexBrakTestTransmitAndReceiveLockStep(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                                 const uint8_t* destination, uint16_t data_length, uint8_t* data,
                                                 int32_t* stop) {
    // A null node is not refused here but left to _VrexLockStepStart; the code after that call
    // uses the node without another check.
    if (parameters == nullptr || stop == nullptr) return KOP_INVALID_PARAMETER;
    // Runs that verify offloads are handed over whole to the generic test, before anything is
    // printed or started here.
    if (node != nullptr && _VrexCheckOffloadVerifyMode(node, parameters)) {
        return _VrexGenericTestTransmitAndReceiveLockStepWithTxOffload(node, parameters, destination, data_length,
                                                                       data, stop);
    }
    _VrexPrintTxrxParameters(parameters);
    LsIntroduction(parameters);
    if (const uint32_t start = _VrexLockStepStart(node, parameters, stop); start != KOP_SUCCESS) return start;
    OpsBuffers buffers;
    if (!buffers.Allocate()) return KOP_NOT_ENOUGH_SPACE;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    // The send goal is measured from this value, so frames the node counted before do not shorten
    // the run.
    const uint64_t sent_at_start = node->Statistics.PacketsSent;
    // Without a receive goal the receiving side counts as done from the start, and only the send
    // goal ends the run.
    const bool receive_goal = parameters->PacketsToReceive != 0 && parameters->PacketsToReceive != VREX_NO_LIMIT;
    bool receive_done = !receive_goal;
    uint32_t result = KOP_SUCCESS;
    // Runs on across batches, so the IPsec and queue choices move on with every frame instead of
    // starting again at each batch.
    uint32_t number = 0;
    for (bool end = false; !end && *stop != 1;) {
        _VrexDetermineAndRunTxRxCallback(node);
        // A batch of eight, or what is left to send.
        uint32_t count = OpsBuffers::kCount;
        // With 20 frames to send the batches are 8, 8 and 4. Without a goal they are always 8.
        if (LsSendGoalSet(parameters->PacketsToSend)) {
            const uint64_t sent = node->Statistics.PacketsSent - sent_at_start;
            count = static_cast<uint32_t>(std::min<uint64_t>(count, parameters->PacketsToSend - sent));
        }
        uint32_t lengths[OpsBuffers::kCount] = {};
        // The whole batch is built before any of it is sent. The frames stay in the transmit
        // buffers as the originals for the comparison.
        for (uint32_t i = 0; i < count; ++i, ++number) {
            _VreXsetIpSec(node, parameters, number);
            _VrexSelectQueueTuple(node, parameters, number);
            lengths[i] = _VrexBuildTestPacket(node, parameters, destination, data_length, data, buffers.Transmit[i]);
        }
        // The selection comes before the queue numbers are read, because building the frames may
        // have changed the current queue. The whole batch then uses this one pair.
        _VrexSelectTestQueue(node, parameters, 1);
        const uint32_t tx_queue = KopGetCurrentTxQueue(handle);
        const uint32_t rx_queue = KopGetCurrentRxQueue(handle);
        for (uint32_t i = 0; i < count; ++i) {
            // Set anew for each frame, as it is passed by address.
            uint32_t options = 1;
            const uint32_t sent = _VrexSendOnePacket(node, parameters, tx_queue, buffers.Transmit[i], lengths[i],
                                                     &options);
            // A failed send ends the test with its own status. The break leaves only the send
            // loop; the check after it keeps the frames already sent from being received.
            if (sent != KOP_SUCCESS) {
                KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES,
                              "KopTransmitDataAndConfirm on queue %d failed code %08x, %s\n", tx_queue, sent,
                              KopGetStatusText(sent));
                result = sent;
                end = true;
                break;
            }
        }
        if (end) break;
        for (uint32_t i = 0; i < count && !end; ++i) {
            const LsFrameOutcome outcome =
                LsReceiveOne(node, parameters, rx_queue, buffers.Transmit[i], lengths[i], buffers.Receive[i], stop);
            // A good frame does not touch result, so an earlier failure survives. A run allowed to
            // continue after a missing frame still returns that failure at the end.
            if (outcome.Status == KOP_SUCCESS) continue;
            result = outcome.Status;
            if (outcome.Missing) {
                KopDebugPrint(kOpsLog,
                              "Expected packet is not received. No data corruption occurred, but packet is missing\n");
                KopDebugPrint(kOpsLog, "Expected packet not received, total rx packets so far: %llu\n",
                              static_cast<unsigned long long>(node->Statistics.PacketsReceived));
                // When the run may go on, the next receive already looks for the following frame
                // of the batch.
                end = !parameters->ContinueOnMissingPacket;
            } else if (outcome.Corrupted) {
                KopDebugPrint(kOpsLog, "Breaking due to corrupted packet\n");
                end = !parameters->ContinueAfterVerifyError;
            } else {
                // The continue options do not cover other errors.
                end = true;
            }
        }
        if (end) break;
        // Kept once reached, so the message is printed only once.
        if (!receive_done && node->Statistics.PacketsReceived >= parameters->PacketsToReceive) {
            KopDebugPrint(kOpsLog, "RxDone - PacketsSent = %llu/%llu\n",
                          static_cast<unsigned long long>(node->Statistics.PacketsReceived),
                          static_cast<unsigned long long>(parameters->PacketsToReceive));
            receive_done = true;
        }
        // Stays false without a send goal, so such a run goes on until stop is 1 or a failure ends
        // it.
        const bool send_done = LsSendGoalSet(parameters->PacketsToSend) &&
                               node->Statistics.PacketsSent - sent_at_start >= parameters->PacketsToSend;
        // Both goals have to be met, and they are looked at only between batches. With 20 to send
        // and no receive goal the run ends after its third batch.
        end = receive_done && send_done;
    }
    LsFinish(node, parameters, result);
    return result;
}

// ---- NVM auto-load ----

uint32_t _VrexBrakWalkNvmAutoLoad(const VREX_BRAK_AUTOLOAD_WALK& walk, uint32_t start, bool* malformed) {
    *malformed = true;
    // *malformed starts as true and is cleared only after a complete walk, so every early return
    // reports damage. KOP_SUCCESS with *malformed set means that the words could be read but do
    // not form a whole module.
    if (start >= walk.Words) return KOP_SUCCESS;
    uint16_t length = 0;
    if (const uint32_t status = walk.ReadWord(walk.Context, start, &length); status != KOP_SUCCESS) return status;
    // One past the last word to walk: start 0x100 with length 5 gives 0x105, so entries lie in
    // words 0x101 to 0x104. The sum is made in 64 bits so that it cannot wrap, then cut to the
    // size of the NVM.
    const uint64_t end = std::min<uint64_t>(uint64_t{start} + length, walk.Words);
    // A module reaching past the NVM is still walked as far as its words exist, but ends up as
    // malformed.
    const bool cut = uint64_t{start} + length > walk.Words;
    // Reads n words from *at on (false when they run past the module), moving *at past them.
    uint32_t status = KOP_SUCCESS;
    // False has two meanings, told apart by status: still KOP_SUCCESS when the words run past the
    // module, the error when a read failed. Callers return status in both cases. The position
    // moves only after all n words were read.
    auto read = [&](uint64_t* at, uint32_t n, uint16_t* words) {
        if (*at + n > end) return false;
        for (uint32_t i = 0; i < n; ++i) {
            status = walk.ReadWord(walk.Context, static_cast<uint32_t>(*at + i), &words[i]);
            if (status != KOP_SUCCESS) return false;
        }
        *at += n;
        return true;
    };
    // Each pass takes at least the two head words, so the walk comes to an end whatever the module
    // contains.
    for (uint64_t at = uint64_t{start} + 1; at < end;) {
        // Offset is taken from the entry's first word, before read moves the position on.
        VREX_BRAK_AUTOLOAD_ENTRY entry{static_cast<uint32_t>(at), 0, 0, 0};
        uint16_t head[2] = {};
        if (!read(&at, 2, head)) return status;
        // The two head words form one 32-bit value, low word first: the low four bits are the
        // type, the other 28 the register. Words 0x4001 and 0x0012 give 0x00124001, so type 1 and
        // register 0x12400. Types other than 1 to 4 have no branch, so just these two words are
        // passed over.
        entry.Type = head[0] & 0xFu;
        entry.Register = (uint32_t{head[1]} << 16 | head[0]) >> 4;
        uint16_t words[2] = {};
        if (entry.Type == 1) {
            // One value follows, low word first: 0x5678 and 0x1234 make 0x12345678.
            if (!read(&at, 2, words)) return status;
            entry.Value = uint32_t{words[1]} << 16 | words[0];
            walk.Entry(walk.Context, entry);
        } else if (entry.Type >= 2 && entry.Type <= 4) {
            uint16_t c = 0;
            if (!read(&at, 1, &c)) return status;
            if (entry.Type == 2) {
                // Bits 3 and 4 of the control word choose the step, and the bits from 5 up hold
                // the number of values. A control word of 0x48 gives index 1, a step of 32, and
                // two values: one for the entry's register, one for the register 32 further on.
                const uint32_t stride = kAutoLoadStrides[(c >> 3) & 3];
                for (uint32_t i = 0; i < c / 32u; ++i) {
                    if (!read(&at, 2, words)) return status;
                    entry.Value = uint32_t{words[1]} << 16 | words[0];
                    walk.Entry(walk.Context, entry);
                    // Moved on after the callback, so the first value belongs to the register
                    // named in the head.
                    entry.Register += stride;
                }
            } else {
                // The stride table has four entries: a larger index leaves the entry's size unknown.
                if ((c & 7u) >= kAutoLoadStrideEntries) return KOP_SUCCESS;
                const uint32_t stride = kAutoLoadStrides[c & 7u];
                // Entries of types 3 and 4 are not handed to the callback; only their size is
                // worked out to step over them. A control word of 0x40 has index 0, a step of 4,
                // and a count of 2, which makes 2 * 8 = 16 words for type 3 and 2 * 12 = 24 for
                // type 4.
                const uint32_t skipped = (c / 32u) * (entry.Type == 3 ? stride * 2 : stride * 2 + 4);
                // A skip that ends exactly at the module's end is allowed; one that goes beyond it
                // leaves the module marked as malformed.
                if (at + skipped > end) return KOP_SUCCESS;
                at += skipped;
            }
        }
    }
    *malformed = cut;
    return KOP_SUCCESS;
}

uint32_t _VrexBrakVerifyNvmAutoLoadModule(KOP_ADAPTER_HANDLE handle, uint32_t pointer_word) {
    KopDebugPrint(kOpsLogEntry, "%s: for module offset 0x%X\n", __func__, pointer_word);
    AutoLoadCheck check{handle};
    uint16_t start = 0;
    // pointer_word does not hold the module itself but the word address at which it starts.
    uint32_t status = KopReadEeprom16(handle, pointer_word, &start);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kOpsLogFailure, "ERROR: auto load structure offset 0x%X. CSR: 0x%X != NVM: 0x%X\n", pointer_word,
                      0u, 0u);
        return status;
    }
    KopBrakFamilyState* state = _KopBrakState(handle);
    const uint32_t words =
        state != nullptr && state->Hw.nvm.sr_size != 0 ? state->Hw.nvm.sr_size : kAutoLoadDefaultWords;
    // One AutoLoadCheck serves both callbacks: the reader takes the handle from it and
    // AutoLoadEntry collects the differences in it.
    const VREX_BRAK_AUTOLOAD_WALK walk{AutoLoadReadWord, AutoLoadEntry, &check, words};
    bool malformed = false;
    status = _VrexBrakWalkNvmAutoLoad(walk, start, &malformed);
    if (status != KOP_SUCCESS) return status;
    // Tested before the number of differences, so a damaged module fails even if all registers
    // seen so far agreed.
    if (malformed) {
        // A module that cannot be walked to its end cannot be verified.
        KopDebugPrint(kOpsLogFailure, "ERROR: auto load structure offset 0x%X is damaged\n", start);
        return VREX_NVM_AUTO_LOAD_TEST_FAILED;
    }
    // Exactly VREX_BRAK_AUTOLOAD_TOLERATED differences still pass; one more fails, and the last
    // difference found is logged.
    if (check.Differences <= VREX_BRAK_AUTOLOAD_TOLERATED) return KOP_SUCCESS;
    KopDebugPrint(kOpsLogFailure, "ERROR: auto load structure offset 0x%X. CSR: 0x%X != NVM: 0x%X\n", check.LastOffset,
                  check.LastCsr, check.LastNvm);
    return VREX_NVM_AUTO_LOAD_TEST_FAILED;
}

uint32_t _VrexBrakVerifyNvmAutoLoad(KOP_ADAPTER_HANDLE handle, uint32_t reset_type) {
    KopDebugPrint(kOpsLogEntry, "%s: for reset type 0x%X\n", __func__, reset_type);
    // The reset type only chooses which module is checked; no reset is made here, so the caller
    // must have done it. Types other than global and core are refused.
    if (reset_type == KOP_BRAK_RESET_GLOBAL) {
        return _VrexBrakVerifyNvmAutoLoadModule(handle, VREX_BRAK_AUTOLOAD_GLOBAL_WORD);
    }
    if (reset_type == kAutoLoadResetCore) return _VrexBrakVerifyNvmAutoLoadModule(handle, VREX_BRAK_AUTOLOAD_CORE_WORD);
    return KOP_INVALID_PARAMETER;
}

uint32_t _VrexBrakTestResetAndCheckNvmAutoLoad(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(kOpsLogEntry, "Entering %s\n", __func__);
    // The reset comes before the check, because a register changed since its last load would be
    // counted as a difference. If it fails, nothing is compared.
    uint32_t status = KopResetAdapterEx(handle, KOP_BRAK_RESET_GLOBAL);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kOpsLogFailure, "ERROR: Reset (0x%X) falied.\n", KOP_BRAK_RESET_GLOBAL);
        return status;
    }
    status = _VrexBrakVerifyNvmAutoLoadModule(handle, VREX_BRAK_AUTOLOAD_GLOBAL_WORD);
    if (status != KOP_SUCCESS) KopDebugPrint(kOpsLogFailure, "ERROR: Autoload verification failed.\n");
    return status;
}

// ---- admin-queue loopback ----

uint32_t _VrexBrakTestAdminQueueLoopback(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(kOpsLogResult, "Starting Admin Queue test");
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    brak_hw* hw = &state->Hw;
    // The queue in use is shut down first, so that it can be started again with the two entries of
    // this test.
    KopShutdownAdminQ(handle);
    uint32_t status = KopInitializeAdminQ(handle, kAqEntries);
    uint16_t fw_major = 0, fw_minor = 0, api_major = 0, api_minor = 0;
    uint32_t fw_build = 0;
    // Reading the firmware version shows that plain commands work before the loopback is tried. It
    // is not asked when the queue did not start, and the numbers themselves are not used.
    const bool version = status == KOP_SUCCESS &&
                         brak_aq_get_fw_ver(hw, &fw_major, &fw_minor, &fw_build, &api_major, &api_minor, nullptr) ==
                             BRAK_SUCCESS;
    // Shut down again whatever came of it, since AqPhase starts a queue of its own.
    KopShutdownAdminQ(handle);
    if (!version) {
        KopDebugPrint(kOpsLogFailure, "ERROR: Reading FW version failed");
        // Replaces the status of a failed start too, so the caller sees one code for both
        // failures.
        status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
    } else {
        // Phase 2 runs only after phase 1 has passed. The loop leaves the status of the last phase
        // run, and the reset after it is reached on failure as well.
        for (uint32_t phase = 1; phase <= 2; ++phase) {
            status = AqPhase(handle, hw, phase);
            if (status != KOP_SUCCESS) {
                KopDebugPrint(kOpsLogFailure, "ERROR: AQ Loopback phase %d test failed", phase);
                break;
            }
        }
    }
    // The reset brings the adapter's own admin queue back.
    KopResetAdapter(handle);
    return status;
}

uint32_t _VrexBrakTestNotImplemented() { return KOP_NOT_IMPLEMENTED; }
