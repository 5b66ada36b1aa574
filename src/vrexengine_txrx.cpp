// The transmit and receive engine: queue selection, sending one frame, counting, the frame-for-us
// rule, receiving one frame, the data comparisons and the payload CRC check, and the single-adapter
// tests built on them (transmit, same-packet, blast, custom blast, receive, bit-error-rate pair),
// the wire speed and the bridge-group frame wait.
#include <cstdio>
#include <cstring>

#include "vrex.h"
#include "vrexengine_i.h"
#include "vrexpacket.h"

// Drives one network adapter through transmit, receive and bit-error-rate tests. The transmit
// entry points prepare the adapter, then choose between a loop that sends one frame per call and
// one that preloads frames and sends them again in batches; adapter-specific routines are reached
// through node->Functions. The receiving side takes frames, filters them by address, and compares
// or CRC-checks them. The counters in node->Statistics are the test result and also what several
// loops measure their goal against, while a shared stop word holding 1 ends the loops. The two
// globals here carry queue rotation from one call to the next.
uint32_t Global_VrexNextTxQueue = 0;
// Holds the last receive queue that the rotation selected. Like the transmit counterpart it is
// shared by all adapters, so the rotation must compare it with the queue count of the adapter at
// hand before using it.
uint32_t Global_VrexLastRxQueue = 0;

namespace {

constexpr uint32_t kVrexTxLog = KOP_DEBUG_TRANSMIT_SETUP | KOP_DEBUG_RECEIVE_SETUP;
constexpr uint32_t kVrexTxFail = KOP_DEBUG_DIAGNOSTIC | KOP_DEBUG_DIAGNOSTIC_FAILURES;
// Passed as the millisecond argument to the confirming transmit calls in _VrexSendOnePacket.
constexpr uint32_t kVrexTxConfirmMs = 500;
// Byte offset 44 serves two purposes: the sent and received comparison starts here, which skips
// the headers in front, and the four-byte payload CRC is stored here.
constexpr uint32_t kVrexTxCompareStart = 44;
// Lowest packet format value whose frames carry the payload CRC. _VrexCheckPacketDataCrc compares
// the whole 64-bit format with it numerically, so formats below it are not checked.
constexpr uint64_t kVrexTxCrcFormats = 0xFFFFFFFFFF020000ull;
// The 802.1D bridge group address, 01:80:C2:00:00:00, to which spanning tree bridges send their
// frames.
constexpr uint8_t kVrexTxBridgeGroup[6] = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x00};
// Destination used to build the expected frame in _VrexReceive. It need not match the real
// sender's destination, because the comparison there begins at byte 44, well past the address.
constexpr uint8_t kVrexTxVerifyAddress[6] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};

// When any of these flags is set, _VrexTransmit has to rebuild the frame before each send;
// otherwise the first frame built is sent again unchanged.
bool VrexTxAnyRandom(const VREX_TXRX_PARAMETERS* p) {
    return p->GenerateRandomPacketData || p->GenerateRandomPacketSize || p->GenerateRandomPayloadData ||
           p->GenerateRandomPayloadSize;
}

// A goal of VREX_NO_LIMIT is never reached, so such a test runs until its stop word is set. The
// comparison is "at least", because batch sends can step past the exact goal.
bool VrexTxGoalReached(uint64_t sent, uint64_t goal) { return goal != VREX_NO_LIMIT && sent >= goal; }

// The caller owns the buffer, must check it for null and must release it with KOP_FREE on every
// way out.
uint8_t* VrexTxAllocateFrame() { return static_cast<uint8_t*>(KOP_ALLOCATE(VREX_FRAME_BUFFER_SIZE)); }

// The payload CRC of a diagnostic frame: the sender computes the CRC-32 with the field (bytes
// 44-47) zero and stores it most significant byte first; the check recomputes it the same way.
bool VrexTxPayloadCrcMatches(const uint8_t* frame, uint32_t length) {
    // The field occupies bytes 44 to 47, so a frame shorter than 48 bytes cannot hold it and
    // fails. The upper bound keeps the copy below within its allocation.
    if (length < kVrexTxCompareStart + 4 || length > VREX_FRAME_BUFFER_SIZE) return false;
    // Works on a copy because the field must be zeroed for the calculation while the received
    // frame has to stay as it came.
    uint8_t* copy = VrexTxAllocateFrame();
    if (copy == nullptr) return false;
    std::memcpy(copy, frame, length);
    // The stored value has to be read before the next line clears it.
    const uint32_t stored = VrexGetBe32(copy + kVrexTxCompareStart);
    std::memset(copy + kVrexTxCompareStart, 0, 4);
    const bool match = _VrexCalculateCrc32(copy, length) == stored;
    KOP_FREE(copy);
    return match;
}

// Tells whether lengths must be rounded for this adapter: only MAC types 0x46 and 0x47 at revision
// 0. If the device IDs cannot be read, the answer is false and lengths stay as given.
bool VrexTxHasRevisionZeroRounding(KOP_ADAPTER_HANDLE handle) {
    const uint64_t mac_type = KopGetMacType(handle);
    if (mac_type != 0x46 && mac_type != 0x47) return false;
    KOP_DEVICE_IDS ids{};
    if (KopGetAdapterDeviceIds(handle, &ids) != KOP_SUCCESS) return false;
    return ids.RevisionId == 0;
}

// Rounds down to a multiple of 128 but never below 128: 100 gives 128, 200 gives 128, and 300
// gives 256.
uint32_t VrexTxRound128(uint32_t length) { return length < 128 ? 128 : length & ~127u; }

// Byte totals come from the adapter's own function table. If the slot is empty, *bytes keeps its
// earlier value and KOP_NOT_IMPLEMENTED is returned.
uint32_t VrexTxTotalBytes(VREX_ADAPTER_NODE* node, bool transmitted, uint64_t* bytes) {
    const VREX_BYTE_COUNT_QUERY slot = transmitted ? node->Functions.VrexFuncGetTotalBytesTransmitted
                                                   : node->Functions.VrexFuncGetTotalBytesReceived;
    return slot != nullptr ? slot(node, bytes) : KOP_NOT_IMPLEMENTED;
}

// The format string must take exactly twelve byte values, the six of the first address followed by
// the six of the second.
void VrexTxLogAddresses(const char* format, const uint8_t* a, const uint8_t* b) {
    KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, format, a[0], a[1], a[2], a[3], a[4], a[5], b[0], b[1], b[2], b[3], b[4],
                  b[5]);
}

}  // namespace

// ---- queues, sending and counting ----

void _VrexSelectTestQueue(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint8_t transmit) {
    // A queue number of VREX_NO_LIMIT in the parameters asks for rotation over the queues; any
    // other number pins the test to that queue. Transmit and receive rotate separately, each with
    // its own global.
    if (node == nullptr || parameters == nullptr) return;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    if (transmit) {
        const uint32_t current = KopGetCurrentTxQueue(handle);
        const uint32_t count = KopGetTxQueueCount(handle);
        if (parameters->TxQueueNumber == VREX_NO_LIMIT) {
            // Steps to the next queue and wraps: with 4 queues the sequence is 0, 1, 2, 3, 0. The
            // test for zero comes first because count - 1 would otherwise wrap to a huge value. A
            // number left over from an adapter with more queues also falls back to 0.
            Global_VrexNextTxQueue = (count == 0 || Global_VrexNextTxQueue >= count - 1) ? 0 : Global_VrexNextTxQueue + 1;
            KopSetCurrentTxQueue(handle, Global_VrexNextTxQueue);
        } else if (parameters->TxQueueNumber != current) {
            KopSetCurrentTxQueue(handle, parameters->TxQueueNumber);
        }
        return;
    }
    if (parameters->RxQueueNumber != VREX_NO_LIMIT) {
        KopSetCurrentRxQueue(handle, parameters->RxQueueNumber);
        return;
    }
    const uint32_t count = KopGetRxQueueCount(handle);
    // Covers an adapter without receive queues as well as a remembered number beyond this
    // adapter's range; the current queue is then left as it is.
    if (Global_VrexLastRxQueue >= count) return;
    uint32_t queue = Global_VrexLastRxQueue;
    // Searches for the next enabled queue, starting after the last one used and ending with that
    // one itself. With 4 queues and 2 as the last, the order is 3, 0, 1, 2. If none is enabled,
    // neither the adapter's selection nor the global changes.
    for (uint32_t tries = 0; tries < count; ++tries) {
        queue = queue + 1 >= count ? 0 : queue + 1;
        if (KopIsQueueEnabled(handle, queue, 0)) {
            KopSetCurrentRxQueue(handle, queue);
            Global_VrexLastRxQueue = queue;
            return;
        }
    }
}

// The adapter's own counting routine goes first when hardware statistics are wanted. The return
// value is the status of the counting, not of the send that came before it.
uint32_t _VrexUpdateTxStats(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint32_t count,
                            uint32_t queue) {
    if (node == nullptr || parameters == nullptr) return KOP_INVALID_PARAMETER;
    if (parameters->UseVrexHardwareStats && node->Functions.VrexFuncUpdateTxStats != nullptr) {
        const uint32_t status = node->Functions.VrexFuncUpdateTxStats(node, parameters, count, queue);
        // KOP_NOT_IMPLEMENTED means that the adapter routine declined, so the software counters
        // below take over. Any other status, success or failure, is final, which prevents counting
        // twice.
        if (status != KOP_NOT_IMPLEMENTED) return status;
    }
    if (node->PerQueueThreadData != nullptr) ++node->PerQueueThreadData[0].PacketsSent;
    ++node->Statistics.PacketsSent;
    return KOP_SUCCESS;
}

// Sends one frame on the given queue, optionally with caller-supplied descriptors and
// confirmation, and then does the work that follows a good send: counting, moving to the next
// queue and pacing. A failed send returns at once with none of these, so the counters cover
// successful sends only.
uint32_t _VrexSendOnePacket(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint32_t queue,
                            uint8_t* frame, uint32_t length, uint32_t* options) {
    if (node == nullptr || parameters == nullptr || frame == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    uint32_t local_options = 1;
    // The transmit calls get a pointer to the option word, so a local one with the value 1 stands
    // in when the caller passes null.
    uint32_t* flags = options != nullptr ? options : &local_options;
    const bool round128 = VrexTxHasRevisionZeroRounding(handle);
    if (round128) length = VrexTxRound128(length);

    void* descriptor = nullptr;
    if (parameters->UseTxDescriptors) {
        // The context descriptor goes out before the frame, on the same queue, because it has to
        // precede the data descriptor it applies to. Two zero words mean there is none.
        if (parameters->TxContextDescriptor[0] != 0 || parameters->TxContextDescriptor[1] != 0) {
            KopTransmitDescriptorOnQueue(handle, queue, parameters->TxContextDescriptor);
        }
        if (parameters->TxDataDescriptor[1] != 0) {
            descriptor = parameters->TxDataDescriptor;
            // The low 16 bits of the second descriptor word are a byte length. If nonzero it
            // overrides the caller's length, so that the descriptor and the call agree; if zero,
            // the caller's length stands and the descriptor is left unchanged.
            uint32_t replaced = static_cast<uint32_t>(parameters->TxDataDescriptor[1] & 0xFFFF);
            if (replaced != 0) {
                if (round128) replaced = VrexTxRound128(replaced) & 0xFFFF;
                // Only the length bits are replaced. On an adapter that needs rounding, a length
                // of 300 is written back as 256; rounding 256 again gives 256, so reusing the same
                // parameters for the next frame does no harm.
                parameters->TxDataDescriptor[1] = (parameters->TxDataDescriptor[1] & ~0xFFFFull) | replaced;
                length = replaced;
            }
        }
    }
    uint32_t status;
    if (descriptor != nullptr) {
        status = parameters->ConfirmEveryTransmit
                     ? KopTransmitDataAndDescOnQueueAndConfirm(handle, queue, frame, length, kVrexTxConfirmMs, flags,
                                                               descriptor)
                     : KopTransmitDataAndDescriptorOnQueue(handle, queue, frame, length, flags, descriptor);
    } else {
        status = parameters->ConfirmEveryTransmit
                     ? KopTransmitDataOnQueueAndConfirm(handle, queue, frame, length, kVrexTxConfirmMs, flags)
                     : KopTransmitDataOnQueue(handle, queue, frame, length, flags);
    }
    if (status != KOP_SUCCESS) return status;
    _VrexUpdateTxStats(node, parameters, 1, queue);
    // The frame has already gone out on the queue passed in; this selects the queue that a later
    // read of the current queue will see.
    if (node->PerQueueThreadData != nullptr) _VrexSelectTestQueue(node, parameters, 1);
    // A pacing value of 0 still waits 2 microseconds here. Only TxPacketPacingDisabled removes the
    // delay, unlike in the batch loops, where 0 means no delay.
    if (!parameters->TxPacketPacingDisabled) {
        KopDelayMicroseconds(parameters->PacketPacingMicrosecondValue != 0 ? parameters->PacketPacingMicrosecondValue
                                                                           : 2);
    }
    return KOP_SUCCESS;
}

// Prepares IPsec for the next frame, and does nothing unless bit 0x8000 is set in the adapter's
// offload mode. It may change parameters->PacketFormat, so it has to run before the frame is
// built.
uint32_t _VreXsetIpSec(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint32_t frame_number) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    if ((KopGetOffloadMode(node->Handle) & 0x8000) == 0) return KOP_SUCCESS;
    const uint32_t used = KopGetUsedSaCount(node->Handle);
    if (used > 0) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "UsedSaCount in _VreXsetIpSec = %d\n", used);
        // Goes through the security associations in use by frame number: with 3 in use, frames 0,
        // 1, 2, 3 take 0, 1, 2, 0. The enclosing test for used > 0 also keeps this from dividing
        // by zero.
        const uint8_t index = static_cast<uint8_t>(frame_number % used);
        _KopSetCurrentIpSecSa(node->Handle, index, nullptr);
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "Set Current IpSec Sa to %d in _VreXsetIpSec\n", index);
    }
    if (parameters != nullptr && (parameters->EnableOffloads & 0x8000) != 0) {
        // Keeps the low 16 bits of the format and replaces everything above them, so a format
        // ending in 0x0001 becomes 0x00000000FF210001. Repeating the step gives the same value.
        parameters->PacketFormat = 0x00000000FF210000ull + (parameters->PacketFormat & 0xFFFF);
    }
    return KOP_SUCCESS;
}

// ---- transmit tests ----

uint32_t _VrexTransmit(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, const uint8_t* destination,
                       uint16_t data_length, uint8_t* data, int32_t* stop) {
    // Sends frame by frame through _VrexSendOnePacket until the goal is reached or *stop becomes
    // 1. This is the path for frames that change between sends or need descriptors.
    if (node == nullptr || parameters == nullptr || stop == nullptr) return KOP_INVALID_PARAMETER;
    KopDebugPrint(kVrexTxLog, "Entering _VrexTransmit. Polling for link\n");
    if (!_VrexWaitForLinkOrDelay(node, stop, 0, parameters->IgnoreLinkStatus)) {
        KopDebugPrint(kVrexTxLog, "_VrexTransmit: Quitting because no link.\n");
        return KOP_ADAPTER_HAS_NO_LINK;
    }
    KopDebugPrint(kVrexTxLog, "Adapter has link\n");
    if (parameters->ClearStatsCounts) VrexClearStatistics(node);
    uint8_t* frame = VrexTxAllocateFrame();
    if (frame == nullptr) return KOP_SUCCESS;
    _VrexDetermineAndRunTxRxCallback(node);
    KopDebugPrint(kVrexTxLog, "Starting tx loop\n");
    uint32_t length = 0;
    uint32_t number = 0;
    while (*stop != 1) {
        // A fixed frame is built once, on the first pass, and reused. With a random option set,
        // every pass picks the security association by frame number and builds a new frame.
        if (number == 0 || VrexTxAnyRandom(parameters)) {
            _VreXsetIpSec(node, parameters, number);
            length = _VrexBuildTestPacket(node, parameters, destination, data_length, data, frame);
        }
        // Counts attempts, including failed ones, while the goal below is measured by the
        // successful sends recorded in the statistics.
        ++number;
        // The queue has to be chosen before it is read back on the next line, since that value is
        // what the send uses.
        _VrexSelectTestQueue(node, parameters, 1);
        const uint32_t queue = KopGetCurrentTxQueue(node->Handle);
        uint32_t options = 1;
        const uint32_t status = _VrexSendOnePacket(node, parameters, queue, frame, length, &options);
        // A failed send is logged and the loop goes on, so one bad transmit does not end the test;
        // the function still returns KOP_SUCCESS.
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kVrexTxFail, "KopTransmitDataAndConfirm on queue %d failed code %08x, %s\n", queue, status,
                          KopGetStatusText(status));
        }
        // Compares the node's running total, not the frames of this call, so a count already
        // present when the loop starts counts towards the goal.
        if (VrexTxGoalReached(node->Statistics.PacketsSent, parameters->PacketsToSend)) break;
        _VrexDetermineAndRunTxRxCallback(node);
    }
    KOP_FREE(frame);
    return KOP_SUCCESS;
}

// Prepares the adapter and then chooses the sending routine by format and options: the adapter's
// same-packet routine for the pattern 2 or a fixed frame, _VrexTransmit when frames vary or need
// per-frame handling.
uint32_t _VrexGenericTestTransmit(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                  KOP_LINK_SETTINGS* /*unused*/, const uint8_t* destination, uint16_t data_length,
                                  uint8_t* data, int32_t* stop) {
    if (node == nullptr || parameters == nullptr) return KOP_INVALID_PARAMETER;
    KopDebugPrint(kVrexTxLog, "_VrexGenericTestTransmit: starting the adapter\n");
    // An adapter that is already running is not started again.
    if (node->Handle != nullptr && node->Handle->Stopped) KopStartAdapter(node->Handle);
    KopDebugPrint(kVrexTxLog, "_VrexGenericTestTransmit: enabling the transmitter\n");
    KopSetTransmitUnit(node->Handle, 1);
    if (destination == nullptr) destination = VREX_BROADCAST_ADDRESS;
    KopSetOffloadMode(node->Handle, static_cast<uint32_t>(parameters->EnableOffloads));
    if (parameters->PacketFormat == 0xFFFFFFFFFF020001ull || parameters->PacketFormat == 0xFFFFFFFFFF010001ull) {
        // Writes to the caller's parameters, so the flag stays set after the test. Unless the
        // pattern is 2, it leads to _VrexTransmit below and makes that loop rebuild the frame for
        // each send.
        parameters->GenerateRandomPacketData = 1;
    }
    node->TestState = 5;
    uint32_t status;
    const uint32_t offloads = static_cast<uint32_t>(parameters->EnableOffloads);
    // Pattern 2 is tested before the random flags, so it takes the same-packet routine even when
    // the flag was set just above.
    if (VrexPayloadPatternOf(parameters->PacketFormat) == 2) {
        KopDebugPrint(kVrexTxLog, "Using _VrexTransmitSamePacket for speed. Fast Random.\n");
        status = node->Functions.VrexFuncTransmitSamePacket != nullptr
                     ? node->Functions.VrexFuncTransmitSamePacket(node, parameters, destination, data_length, data,
                                                                   stop)
                     : KOP_NOT_IMPLEMENTED;
    } else if (parameters->GenerateRandomPacketData || parameters->GenerateRandomPacketSize ||
               KopGetTxDescriptorType(node->Handle) != 0 || parameters->UseTxDescriptors ||
               (offloads != 0 && (offloads & 0x70000000) == 0)) {
        KopDebugPrint(kVrexTxLog, "Random packet or Random size. Using _VrexTransmit\n");
        status = _VrexTransmit(node, parameters, destination, data_length, data, stop);
    } else {
        KopDebugPrint(kVrexTxLog, "Using _VrexTransmitSamePacket for speed.\n");
        status = node->Functions.VrexFuncTransmitSamePacket != nullptr
                     ? node->Functions.VrexFuncTransmitSamePacket(node, parameters, destination, data_length, data,
                                                                   stop)
                     : KOP_NOT_IMPLEMENTED;
    }
    KopDelayMilliseconds(2);
    return status;
}

namespace {

// One same-packet batch loop: sends ring-fulls on the queue until the goal or the stop flag.
uint32_t VrexTxSamePacketLoop(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint32_t amount,
                              int32_t* stop, uint32_t* last_status) {
    // The node's counter is not reset for this loop, so progress is measured as the difference
    // from this starting value.
    const uint64_t start = node->Statistics.PacketsSent;
    uint32_t queue = KopGetCurrentTxQueue(node->Handle);
    while (*stop != 1) {
        uint32_t count = VREX_NO_LIMIT;
        // If the whole goal fits in the transmit resources, each call asks only for what is left.
        // With 256 resources and a goal of 100, the first call asks for 100; if it reports 60
        // sent, the next asks for 40. A larger goal uses unlimited batches and is checked only
        // between them, so the total can pass it.
        if (parameters->PacketsToSend != VREX_NO_LIMIT && amount >= parameters->PacketsToSend) {
            const uint64_t done = node->Statistics.PacketsSent - start;
            count = static_cast<uint32_t>(parameters->PacketsToSend > done ? parameters->PacketsToSend - done : 0);
        }
        // Null data and zero lengths are passed because the frames were loaded earlier. The count
        // goes in as the request and comes back as the number sent, which is what the statistics
        // add.
        const uint32_t status = KopTransmitPackets(node->Handle, queue, nullptr, 0, 0, &count);
        *last_status = status;
        if (status != KOP_SUCCESS) return status;
        if (parameters->UseVrexHardwareStats) {
            _VrexUpdateTxStats(node, parameters, count, queue);
        } else {
            node->Statistics.PacketsSent += count;
        }
        if (parameters->PacketPacingMicrosecondValue != 0) {
            KopDelayMicroseconds(parameters->PacketPacingMicrosecondValue);
        }
        _VrexDetermineAndRunTxRxCallback(node);
        if (VrexTxGoalReached(node->Statistics.PacketsSent - start, parameters->PacketsToSend)) break;
        // The queue changes only when rotation was asked for; with a fixed queue number the loop
        // keeps the one it read at the start.
        if (parameters->TxQueueNumber == VREX_NO_LIMIT) {
            _VrexSelectTestQueue(node, parameters, 1);
            queue = KopGetCurrentTxQueue(node->Handle);
        }
    }
    return KOP_SUCCESS;
}

}  // namespace

// Builds one frame, loads it onto the current transmit queue and lets VrexTxSamePacketLoop send it
// repeatedly. Loading has to come before the loop, since the loop passes no data of its own.
uint32_t _VrexGenericTransmitSamePacket(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                        const uint8_t* destination, uint16_t data_length, uint8_t* data,
                                        int32_t* stop) {
    KopDebugPrint(kVrexTxLog, "Entering _VrexGenericTransmitSamePacket\n");
    KopDebugPrint(kVrexTxLog, "This routine is used when one packet can be generated and\n");
    KopDebugPrint(kVrexTxLog, "transmitted over again - data pattern and size are fixed\n");
    KopDebugPrint(kVrexTxLog, "not random. The packet is built and the adapter's resources\n");
    KopDebugPrint(kVrexTxLog, "are filled with this packet. Then the adapter is told to\n");
    KopDebugPrint(kVrexTxLog, "keep transmitting as fast as possible (move tail to head - 1).\n");
    if (node == nullptr || parameters == nullptr || stop == nullptr) return KOP_INVALID_PARAMETER;
    // The fixed queue must be set before the current queue is read below, as the frames are loaded
    // there and the loop starts from it.
    if (parameters->TxQueueNumber != VREX_NO_LIMIT) KopSetCurrentTxQueue(node->Handle, parameters->TxQueueNumber);
    if (!_VrexWaitForLinkOrDelay(node, stop, 0, parameters->IgnoreLinkStatus)) {
        KopDebugPrint(kVrexTxLog, "_VrexTransmitSamePacket: Quitting because no link.\n");
        return KOP_ADAPTER_HAS_NO_LINK;
    }
    uint8_t* frame = VrexTxAllocateFrame();
    if (frame == nullptr) return KOP_INVALID_PARAMETER;
    const uint32_t length = _VrexBuildTestPacket(node, parameters, destination, data_length, data, frame);
    uint32_t amount = 0;
    KopGetTxResourceAllocationAmount(node->Handle, &amount);
    // Loads just enough copies when the goal fits the available resources, otherwise as many as
    // the loader will take: 256 resources with a goal of 100 asks for 100, with a goal of 1000 for
    // VREX_NO_LIMIT. The loop applies the same test to its batch size.
    uint32_t batch = amount >= parameters->PacketsToSend ? static_cast<uint32_t>(parameters->PacketsToSend)
                                                          : VREX_NO_LIMIT;
    const uint32_t queue = KopGetCurrentTxQueue(node->Handle);
    // For pattern 2 the ring is filled by _VrexLoadPacketRing instead, and the single frame built
    // above is not loaded.
    if (VrexPayloadPatternOf(parameters->PacketFormat) == 2) {
        _VrexLoadPacketRing(node, parameters, destination);
    } else {
        KopLoadPackets(node->Handle, queue, frame, length, length, &batch);
    }
    KopDebugPrint(kVrexTxLog, "KopLoadPackets added %d packets\n", batch);
    _VrexDetermineAndRunTxRxCallback(node);
    uint32_t last = KOP_SUCCESS;
    const uint32_t status = VrexTxSamePacketLoop(node, parameters, amount, stop, &last);
    KOP_FREE(frame);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kVrexTxLog, "_VrexTransmitSamePacket: Quitting because of transmit failure.\n");
        // The specific transmit status is replaced by one general failure code for the caller.
        return VREX_TRANSMIT_FAILURE;
    }
    return KOP_SUCCESS;
}

// Thread body for batch sending, driven by a record that the creator must keep valid while the
// thread runs. It loads no frames itself, so the queue must already be filled. The outcome is left
// in record->Result, since the thread's own return value is KOP_SUCCESS in every case.
uint32_t _VrexGenericTransmitSamePacketThread(void* context) {
    auto* record = static_cast<VREX_TRANSMIT_THREAD_RECORD*>(context);
    if (record == nullptr || record->Node == nullptr || record->Parameters == nullptr || record->Stop == nullptr) {
        return KOP_SUCCESS;
    }
    VREX_ADAPTER_NODE* node = record->Node;
    VREX_TXRX_PARAMETERS* parameters = record->Parameters;
    uint32_t queue = KopGetCurrentTxQueue(node->Handle);
    uint32_t status = KOP_SUCCESS;
    while (*record->Stop != 1) {
        if (record->FramesLeft != VREX_NO_LIMIT && record->FramesLeft == 0) break;
        uint32_t count = record->BatchSize;
        // Keeps the last batch within the remaining frames: with a batch size of 64 and 100 left,
        // the requests are 64 and then 36 if the first is sent in full.
        if (record->FramesLeft != VREX_NO_LIMIT && count > record->FramesLeft) {
            count = static_cast<uint32_t>(record->FramesLeft);
        }
        status = KopTransmitPackets(node->Handle, queue, nullptr, 0, 0, &count);
        if (status != KOP_SUCCESS) break;
        if (parameters->UseVrexHardwareStats) {
            _VrexUpdateTxStats(node, parameters, count, queue);
        } else {
            node->Statistics.PacketsSent += count;
        }
        // Subtracts no more than is left, so a call reporting more frames than requested brings
        // the unsigned counter to 0 and not round to a huge number.
        if (record->FramesLeft != VREX_NO_LIMIT) record->FramesLeft -= count < record->FramesLeft ? count : record->FramesLeft;
        if (parameters->PacketPacingMicrosecondValue != 0) {
            KopDelayMicroseconds(parameters->PacketPacingMicrosecondValue);
        }
        if (parameters->TxQueueNumber == VREX_NO_LIMIT) {
            _VrexSelectTestQueue(node, parameters, 1);
            queue = KopGetCurrentTxQueue(node->Handle);
        }
    }
    // Running out of transmit resources ends the loop but is recorded as success; any other
    // failure is passed on through Result.
    record->Result = (status == KOP_SUCCESS || status == KOP_RESOURCE_UNAVAILABLE) ? KOP_SUCCESS : status;
    return KOP_SUCCESS;
}

// Loads a set of frames, built from a hex file or by the packet builder, and then hands over to
// the adapter's custom blast routine to send them. All loading is done before the transmitter is
// enabled.
uint32_t _VrexGenericTestBlastTransmit(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                       KOP_LINK_SETTINGS* link_settings, const uint8_t* destination, uint8_t* data,
                                       int32_t* stop) {
    if (node == nullptr || parameters == nullptr) return KOP_INVALID_PARAMETER;
    KopDebugPrint(kVrexTxLog, "_VrexGenericTestTransmit: starting the adapter\n");
    _VrexStartAdapterForTest(node, parameters, link_settings, 0);
    // The builder may raise PacketSize above what the caller asked for: the buffers are frame-sized.
    uint8_t* frame = VrexTxAllocateFrame();
    uint8_t* payload = VrexTxAllocateFrame();
    if (frame == nullptr || payload == nullptr) {
        // Either allocation may be the one that failed, so both pointers are handed back before
        // leaving.
        KOP_FREE(frame);
        KOP_FREE(payload);
        return KOP_INVALID_PARAMETER;
    }
    const uint64_t count = parameters->PacketsToSend;
    if (VrexPayloadPatternOf(parameters->PacketFormat) == 3) {
        // For pattern 3 the data argument is the name of a text file, not payload bytes. If it is
        // null or the file cannot be opened, no frames are loaded from it and the test carries on.
        std::FILE* file = data != nullptr ? std::fopen(reinterpret_cast<const char*>(data), "r") : nullptr;
        if (file != nullptr) {
            // PacketSize is changed for each file frame below, so the caller's value is kept here
            // and restored after the loop.
            const uint32_t kept_size = parameters->PacketSize;
            const uint32_t header =
                _VrexGetPacketHeaderLength(node, VrexFrameKindOf(parameters->PacketFormat));
            // Bytes of one file frame: up to PacketSize less the header, none when PacketSize is
            // smaller than the header, never past the frame buffer.
            uint32_t room = kept_size > header ? kept_size - header : 0;
            // Must come before the next line: with a header larger than the buffer, the unsigned
            // subtraction there would wrap and no longer limit anything.
            if (header >= VREX_FRAME_BUFFER_SIZE) room = 0;
            if (room > VREX_FRAME_BUFFER_SIZE - header) room = VREX_FRAME_BUFFER_SIZE - header;
            for (uint64_t n = 0; n < count && room != 0; ++n) {
                const uint32_t bytes = _VrexReadHexPacket(file, payload, room);
                uint32_t size = header + bytes;
                // The builder takes the total frame size from PacketSize, so it is set to the
                // header plus the bytes read, with the 14-byte Ethernet header as the minimum. For
                // a 42-byte header and 60 bytes read it becomes 102.
                parameters->PacketSize = size < 14 ? 14 : size;
                const uint16_t length = _VrexBuildTestPacket(node, parameters, destination,
                                                             static_cast<uint16_t>(bytes), payload, frame);
                // A length of 0 from the builder means there is no frame to load, so that round is
                // skipped.
                if (length != 0) KopLoadBlastPacket(node->Handle, frame, length);
            }
            std::fclose(file);
            parameters->PacketSize = kept_size;
        }
    } else {
        // The builder runs again for every frame, so the loaded frames can differ from each other
        // when the parameters ask for random content.
        for (uint64_t n = 0; n < count; ++n) {
            const uint16_t length = _VrexBuildTestPacket(node, parameters, destination, 0, nullptr, frame);
            if (length != 0) KopLoadBlastPacket(node->Handle, frame, length);
        }
    }
    KopDebugPrint(kVrexTxLog, "Setting All queues for RX and TX in Custom Blast mode - TxQ=%d / TxQ=%d\n",
                  parameters->TxQueueNumber, parameters->RxQueueNumber);
    const uint32_t queues = KopGetTxQueueCount(node->Handle);
    // Selects each transmit queue in turn, which leaves the highest-numbered one current.
    for (uint32_t q = 0; q < queues; ++q) KopSetCurrentTxQueue(node->Handle, q);
    KopSetCurrentRxQueue(node->Handle, parameters->RxQueueNumber);
    KopDebugPrint(kVrexTxLog, "_VrexGenericTestTransmit: enabling the transmitter\n");
    KopSetTransmitUnit(node->Handle, 1);
    node->TestState = 5;
    KopDebugPrint(kVrexTxLog, "Custom Packets Blasting Using _VrexCustomBlastTransmit\n");
    // Here a missing destination becomes the broadcast address, and an adapter without a blast
    // routine yields KOP_NOT_IMPLEMENTED after the cleanup below.
    const uint32_t status =
        node->Functions.VrexFuncCustomBlastTransmit != nullptr
            ? node->Functions.VrexFuncCustomBlastTransmit(node, parameters,
                                                          destination != nullptr ? destination : VREX_BROADCAST_ADDRESS,
                                                          stop)
            : KOP_NOT_IMPLEMENTED;
    KopDelayMilliseconds(2);
    KOP_FREE(frame);
    KOP_FREE(payload);
    return status;
}

// Sends the preloaded blast frames over all transmit queues until *stop is 1. PacketsToSend does
// not end this loop; in _VrexGenericTestBlastTransmit it set how many frames were loaded.
uint32_t _VrexCustomBlastTransmit(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                  const uint8_t* /*destination*/, int32_t* stop) {
    KopDebugPrint(kVrexTxLog, "Entering _VrexCustomBlastTransmit\n");
    KopDebugPrint(kVrexTxLog, "This routine is used when all the packets are preload from a file and \n");
    KopDebugPrint(kVrexTxLog, "transmitted over again accross multiple Q. \n");
    if (node == nullptr || parameters == nullptr || stop == nullptr) return KOP_INVALID_PARAMETER;
    if (!_VrexWaitForLinkOrDelay(node, stop, 0, parameters->IgnoreLinkStatus)) {
        KopDebugPrint(kVrexTxLog, "_VrexTransmitSamePacket: Quitting because no link.\n");
        return KOP_ADAPTER_HAS_NO_LINK;
    }
    _VrexDetermineAndRunTxRxCallback(node);
    const uint32_t queues = KopGetTxQueueCount(node->Handle);
    while (*stop != 1) {
        for (uint32_t q = 0; q < queues; ++q) {
            uint32_t count = 0;
            // A failure skips the remaining queues of this round only. The outer loop checks the
            // stop word and starts again at queue 0.
            if (KopBlastTransmitPackets(node->Handle, q, &count) != KOP_SUCCESS) break;
            node->Statistics.PacketsSent += count;
            if (parameters->PacketPacingMicrosecondValue != 0) {
                KopDelayMicroseconds(parameters->PacketPacingMicrosecondValue);
            }
        }
        // Without a queue the loop only watches the stop flag; let time pass meanwhile.
        if (queues == 0) KopDelayMicroseconds(5);
    }
    return KOP_SUCCESS;
}

// ---- receiving ----

uint32_t _VrexWaitForRxResources(VREX_ADAPTER_NODE* node, uint32_t queue, uint32_t milliseconds) {
    // Polls until the queue reports something to receive and returns that count, or 0 on timeout.
    // A wait of 0 milliseconds returns 0 without looking at the queue.
    if (node == nullptr || milliseconds == 0) return 0;
    // One round for every 5 microseconds: 200 ms gives 40000 rounds. The multiplication is done in
    // 64 bits because long waits would overflow 32. The time spent in the calls comes on top, so
    // the real wait is somewhat longer.
    const uint64_t rounds = static_cast<uint64_t>(milliseconds) * 1000 / 5;
    uint32_t count = 0;
    for (uint64_t round = 0; round < rounds; ++round) {
        // Cleared on every round so that a count call which writes nothing is read as an empty
        // queue.
        count = 0;
        KopGetReceiveResourceCountOnQueue(node->Handle, queue, &count);
        if (count != 0) return count;
        // Only a wait on queue 0 runs the callback; waits on other queues just poll.
        if (queue == 0) _VrexDetermineAndRunTxRxCallback(node);
        KopDelayMicroseconds(5);
    }
    return count;
}

// Accepts a frame if its destination is the node's address, the queue's own address, an allowed
// broadcast, or one the adapter accepts for this queue. The optional source rule is then applied
// to every frame that passed. At least 12 bytes of the frame must be readable, since the source
// address lies at bytes 6 to 11.
bool _VrexIsPacketForAdapter(VREX_ADAPTER_NODE* node, const uint8_t* frame, VREX_TXRX_PARAMETERS* parameters,
                             uint32_t queue) {
    if (node == nullptr || frame == nullptr || parameters == nullptr) return false;
    bool ours = std::memcmp(frame, node->MacAddress, 6) == 0;
    // The per-queue array is indexed directly, so when it exists the queue number must lie within
    // it.
    if (!ours && node->PerQueueThreadData != nullptr &&
        std::memcmp(frame, node->PerQueueThreadData[queue].MacAddress, 6) == 0) {
        ours = true;
    }
    if (!ours) {
        const bool broadcast = std::memcmp(frame, VREX_BROADCAST_ADDRESS, 6) == 0;
        if (parameters->AcceptBroadcastPackets && broadcast) {
            ours = true;
        } else {
            if (parameters->AcceptBroadcastPackets) {
                KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "Allow broadcast is true, packet is not broadcast.\n");
            }
            // The last chance for the destination: the adapter's own address check for this queue.
            // It is reached for a broadcast too when AcceptBroadcastPackets is off. The cast is
            // needed because the call takes a non-const pointer.
            if (!KopCheckMacAdrForQueue(node->Handle, const_cast<uint8_t*>(frame), queue)) {
                VrexTxLogAddresses("Dest Address: 0x%02x-0x%02x-0x%02x-0x%02x-0x%02x-0x%02x Source Address: "
                                   "0x%02x-0x%02x-0x%02x-0x%02x-0x%02x-0x%02x\n",
                                   frame, frame + 6);
                const uint8_t* m = node->MacAddress;
                KopDebugPrint(KOP_DEBUG_DIAGNOSTIC,
                              "Expected    Packet header: 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x\n", m[0], m[1],
                              m[2], m[3], m[4], m[5]);
                return false;
            }
        }
    }
    static const uint8_t kZero[6] = {};
    // An expected address of all zeros counts as not set and turns the source rule off, even if
    // the restriction flag is on.
    if (parameters->RestrictToExpectedSource && std::memcmp(parameters->ExpectedSourceAddress, kZero, 6) != 0 &&
        std::memcmp(frame + 6, parameters->ExpectedSourceAddress, 6) != 0) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "Packet rejected because from an unknown source\n");
        VrexTxLogAddresses("Source Address: 0x%02x-0x%02x-0x%02x-0x%02x-0x%02x-0x%02x Expected Address: "
                           "0x%02x-0x%02x-0x%02x-0x%02x-0x%02x-0x%02x\n",
                           frame + 6, parameters->ExpectedSourceAddress);
        return false;
    }
    return true;
}

bool _VrexIsPacketForAdapterOnQueue0(VREX_ADAPTER_NODE* node, const uint8_t* frame,
                                     VREX_TXRX_PARAMETERS* parameters) {
    return _VrexIsPacketForAdapter(node, frame, parameters, 0);
}

// Receives the next frame on a queue that is meant for this adapter, dropping others on the way.
// On entry *length must hold the buffer's capacity; on success it is set to the frame's length.
// Every receive error is reported as VREX_EXPECTED_PACKET_NOT_RECEIVED.
uint32_t _VrexPollForAndReceivePacket(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint32_t queue,
                                      uint8_t* buffer, uint32_t* length, int32_t* /*stop*/,
                                      uint32_t* receive_flags) {
    if (node == nullptr || parameters == nullptr || buffer == nullptr || length == nullptr) {
        return KOP_INVALID_PARAMETER;
    }
    if (_VrexWaitForRxResources(node, queue, 200) == 0) {
        KopDebugPrint(kVrexTxFail, "_VrexPollForAndReceivePacket on Queue %X: RxResources = 0, receive timed out\n",
                      queue);
        return VREX_EXPECTED_PACKET_NOT_RECEIVED;
    }
    uint32_t waiting = 0;
    KopGetReceiveResourceCountOnQueue(node->Handle, queue, &waiting);
    if (waiting == 0) return VREX_EXPECTED_PACKET_NOT_RECEIVED;
    // The capacity is saved because each receive attempt needs it afresh, and *length is changed
    // only on success.
    const uint32_t size = *length;
    bool rejected = false;
    bool retried = false;
    uint32_t status = KOP_SUCCESS;
    for (;;) {
        // Clears the whole buffer before each attempt so that a short frame is not followed by
        // bytes of the one rejected before it.
        std::memset(buffer, 0, size);
        uint32_t received = size;
        uint32_t flags = 0;
        status = KopReceiveDataOnQueue(node->Handle, queue, buffer, &received, &flags);
        if (receive_flags != nullptr) *receive_flags = flags;
        if (status == KOP_RESOURCE_UNAVAILABLE) {
            // An unavailable resource is tolerated once per call, after a pause of 1 microsecond;
            // the second time ends the call.
            if (retried) return VREX_EXPECTED_PACKET_NOT_RECEIVED;
            retried = true;
            KopDelayMicroseconds(1);
        } else if (status != KOP_SUCCESS) {
            return VREX_EXPECTED_PACKET_NOT_RECEIVED;
        } else if (received >= 6 && _VrexIsPacketForAdapter(node, buffer, parameters, queue)) {
            // The frame is counted in one place only: on its queue when per-queue data exists,
            // otherwise in the node total.
            if (node->PerQueueThreadData != nullptr) {
                ++node->PerQueueThreadData[queue].PacketsReceived;
            } else {
                ++node->Statistics.PacketsReceived;
            }
            *length = received < size ? received : size;
            return KOP_SUCCESS;
        } else {
            KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "Packet is not destined for me or header is corrupted.  Queue = %X\n",
                          queue);
            KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "Dest: %2.2x:%2.2x:%2.2x:%2.2x:%2.2x:%2.2x\n", buffer[0], buffer[1],
                          buffer[2], buffer[3], buffer[4], buffer[5]);
            if (node->PerQueueThreadData != nullptr) {
                const uint8_t* m = node->PerQueueThreadData[queue].MacAddress;
                KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "Expected: %2.2x:%2.2x:%2.2x:%2.2x:%2.2x:%2.2x\n", m[0], m[1],
                              m[2], m[3], m[4], m[5]);
            }
            rejected = true;
        }
        waiting = 0;
        KopGetReceiveResourceCountOnQueue(node->Handle, queue, &waiting);
        // The loop goes on while frames are waiting, so with two foreign frames ahead of the right
        // one, the third is returned. If the queue empties after a rejection, the result is
        // VREX_PACKET_FAILED_VALIDATION, which lets the caller tell a wrong frame from no frame.
        if (waiting == 0) return rejected ? VREX_PACKET_FAILED_VALIDATION : status;
    }
}

// ---- comparisons ----

namespace {

// Shared core of the comparisons: checks every step-th byte from first up to the shorter of the
// two lengths and stops at the first difference. Each call adds one to either CompareFailures or
// ComparePasses.
bool VrexTxCompare(VREX_ADAPTER_NODE* node, const uint8_t* received, uint32_t received_length, const uint8_t* sent,
                   uint32_t sent_length, uint32_t first, uint32_t step) {
    uint32_t length = received_length < sent_length ? received_length : sent_length;
    // The limit also bounds the two copies into the stored record further down.
    if (length > VREX_FRAME_BUFFER_SIZE) length = VREX_FRAME_BUFFER_SIZE;
    for (uint32_t offset = first; offset < length; offset += step) {
        if (received[offset] == sent[offset]) continue;
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "Packet fails check\n");
        ++node->Statistics.CompareFailures;
        VREX_CORRUPTED_PACKET& stored = node->CorruptedPacket;
        stored.Stored = 1;
        stored.BadOffset = offset;
        stored.CompareLength = length;
        // Both stored frames are cleared first, so bytes past CompareLength are zero and not left
        // from an earlier failure.
        std::memset(stored.FirstFrame, 0, sizeof(stored.FirstFrame));
        std::memset(stored.SecondFrame, 0, sizeof(stored.SecondFrame));
        std::memcpy(stored.FirstFrame, received, length);
        std::memcpy(stored.SecondFrame, sent, length);
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "Corrupted packet stored. Bad offset %d\n", offset);
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "Compare size %d\n", length);
        return false;
    }
    ++node->Statistics.ComparePasses;
    // A pass marks the stored record as no longer valid, so after a series of comparisons the flag
    // reflects only the latest one.
    node->CorruptedPacket.Stored = 0;
    return true;
}

// Turns a percentage into a byte distance by integer division: 100 gives 1, 25 gives 4, and 30
// gives 3. Everything above 50 also gives 1, so every byte is checked. Values outside 1 to 100 are
// treated as 100, which rules out a division by zero.
uint32_t VrexTxStep(uint32_t percentage) { return 100 / ((percentage >= 1 && percentage <= 100) ? percentage : 100); }

}  // namespace

// Compares from byte 44 onwards, so differences in the headers, such as the destination address,
// do not count as failures.
bool _VrexComparePacketData(VREX_ADAPTER_NODE* node, const uint8_t* received, uint32_t received_length,
                            const uint8_t* sent, uint32_t sent_length, uint32_t verify_percentage) {
    if (node == nullptr || received == nullptr || sent == nullptr) return false;
    return VrexTxCompare(node, received, received_length, sent, sent_length, kVrexTxCompareStart,
                         VrexTxStep(verify_percentage));
}

// Starts at byte 0, so unlike _VrexComparePacketData it also reports differences in the headers.
bool _VrexComparePacketDataWhole(VREX_ADAPTER_NODE* node, const uint8_t* received, uint32_t received_length,
                                 const uint8_t* sent, uint32_t sent_length, uint32_t verify_percentage) {
    if (node == nullptr || received == nullptr || sent == nullptr) return false;
    return VrexTxCompare(node, received, received_length, sent, sent_length, 0, VrexTxStep(verify_percentage));
}

// Checks every byte from the given offset. An offset at or beyond the shorter length leaves
// nothing to compare and counts as a pass.
bool _VrexComparePacketDataFromOffset(VREX_ADAPTER_NODE* node, const uint8_t* first, uint32_t first_length,
                                      const uint8_t* second, uint32_t second_length, uint32_t offset) {
    if (node == nullptr || first == nullptr || second == nullptr) return false;
    return VrexTxCompare(node, first, first_length, second, second_length, offset, 1);
}

bool _VrexComparePacketDataAll(VREX_ADAPTER_NODE* node, void* /*unused*/, const uint8_t* received,
                               uint32_t received_length, const uint8_t* sent, uint32_t sent_length) {
    return _VrexComparePacketData(node, received, received_length, sent, sent_length, 100);
}

// Checks the CRC inside the frame itself, so it needs no copy of what was sent; the last parameter
// is not used.
bool _VrexCheckPacketDataCrc(VREX_ADAPTER_STATISTICS* statistics, uint64_t packet_format, const uint8_t* frame,
                             uint32_t length, const uint8_t* /*sent*/) {
    // Formats below the CRC range pass without touching either counter. This comes before the null
    // checks, so such a format passes whatever the pointers are.
    if (packet_format < kVrexTxCrcFormats) return true;
    if (statistics == nullptr || frame == nullptr) return false;
    if (VrexTxPayloadCrcMatches(frame, length)) {
        ++statistics->PayloadCrcPasses;
        return true;
    }
    ++statistics->PayloadCrcErrors;
    return false;
}

// Counts the frame and then applies the checks that the parameters ask for; with none enabled,
// every frame is good. It adds to PacketsReceived itself, so a frame already counted in the node
// total by _VrexPollForAndReceivePacket would be counted twice.
bool _VrexVerifyReceivedPacket(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, const uint8_t* received,
                               uint32_t received_length, const uint8_t* sent, uint32_t sent_length) {
    if (node == nullptr || parameters == nullptr || received == nullptr) return false;
    ++node->Statistics.PacketsReceived;
    bool good = true;
    if (sent != nullptr && parameters->VerifyReceiveData) {
        good = _VrexComparePacketData(node, received, received_length, sent, sent_length, 100);
    }
    // The CRC is checked only if the comparison passed, so a bad frame adds one to ReceiveErrors
    // and is not also counted as a CRC error.
    if (good && parameters->VerifyPacketDataCrc) {
        good = _VrexCheckPacketDataCrc(&node->Statistics, parameters->PacketFormat, received, received_length,
                                       received);
    }
    if (!good) {
        ++node->Statistics.ReceiveErrors;
        return false;
    }
    ++node->Statistics.GoodPacketsReceived;
    return true;
}

// Receives and verifies frames until *stop is 1 or a verification error ends the run. No frame
// count ends this loop.
uint32_t _VrexReceive(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint16_t data_length,
                      uint8_t* data, int32_t* stop) {
    if (node == nullptr || parameters == nullptr || stop == nullptr) return KOP_INVALID_PARAMETER;
    if (!_VrexWaitForLinkOrDelay(node, stop, 0, parameters->IgnoreLinkStatus)) {
        KopDebugPrint(kVrexTxLog, "_VrexReceive: Quitting because no link.\n");
        return KOP_ADAPTER_HAS_NO_LINK;
    }
    uint8_t* buffer = VrexTxAllocateFrame();
    // The expected frame is needed only for comparison. Without VerifyReceiveData it stays null,
    // which tells _VrexVerifyReceivedPacket to skip the compare.
    uint8_t* expected = parameters->VerifyReceiveData ? VrexTxAllocateFrame() : nullptr;
    if (buffer == nullptr || (parameters->VerifyReceiveData && expected == nullptr)) {
        KOP_FREE(buffer);
        KOP_FREE(expected);
        return KOP_SUCCESS;
    }
    uint32_t expected_length = 0;
    if (expected != nullptr) {
        // Built once before the loop, so the sender has to use the same fixed pattern and size for
        // the comparison to match.
        expected_length = _VrexBuildTestPacket(node, parameters, kVrexTxVerifyAddress, data_length, data, expected);
    }
    uint32_t status = KOP_SUCCESS;
    _VrexDetermineAndRunTxRxCallback(node);
    while (*stop != 1) {
        _VrexSelectTestQueue(node, parameters, 0);
        // The size goes in as the capacity and comes back as the received length, so it must be
        // set again on every pass.
        uint32_t size = VREX_FRAME_BUFFER_SIZE;
        uint32_t flags = 0;
        if (KopReceiveData(node->Handle, buffer, &size, &flags) == KOP_SUCCESS) {
            const bool good = _VrexVerifyReceivedPacket(node, parameters, buffer, size, expected, expected_length);
            // An error ends the test only when data verification is on and continuing was not
            // requested. A CRC failure without VerifyReceiveData is counted, but the loop goes on.
            if (!good && parameters->VerifyReceiveData && !parameters->ContinueAfterVerifyError) {
                status = VREX_PACKET_FAILED_VALIDATION;
                break;
            }
        } else {
            KopDelayMicroseconds(5);
        }
        _VrexDetermineAndRunTxRxCallback(node);
    }
    KOP_FREE(buffer);
    KOP_FREE(expected);
    return status;
}

// Starts the adapter and sets its receive unit and offload mode before entering _VrexReceive,
// which does the waiting for link and the loop.
uint32_t _VrexGenericTestReceive(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                 KOP_LINK_SETTINGS* /*unused*/, uint16_t data_length, uint8_t* data, int32_t* stop) {
    if (node == nullptr || parameters == nullptr) return KOP_INVALID_PARAMETER;
    KopStartAdapter(node->Handle);
    KopSetReceiveUnit(node->Handle, 1);
    KopSetOffloadMode(node->Handle, static_cast<uint32_t>(parameters->EnableOffloads));
    node->TestState = 6;
    return _VrexReceive(node, parameters, data_length, data, stop);
}

// ---- bit-error-rate pair ----

uint32_t _VrexGenericPerformBerTransmit(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings,
                                        VREX_TXRX_PARAMETERS* parameters, void* state_word) {
    // The state word is shared with the caller in both directions: this routine writes 3 while
    // waiting for link, 4 once it has link, and 1 if there is none, and the caller can write 1 to
    // stop it.
    if (node == nullptr || parameters == nullptr || state_word == nullptr) return KOP_INVALID_PARAMETER;
    auto* state = static_cast<int32_t*>(state_word);
    KOP_ADAPTER_HANDLE handle = node->Handle;
    KopStartAdapter(handle);
    VrexClearStatistics(node);
    KopResetLink(handle, link_settings, nullptr);
    KopSetTransmitUnit(handle, 1);
    *state = 3;
    uint32_t status = KOP_SUCCESS;
    uint8_t* frame = nullptr;
    // The state word doubles as the stop word of the link wait, so a caller writing 1 during that
    // time can end the wait.
    if (_VrexWaitForLinkOrDelay(node, state, 0, 0)) {
        *state = 4;
        frame = VrexTxAllocateFrame();
    } else {
        *state = 1;
        status = KOP_ADAPTER_HAS_NO_LINK;
    }
    KopDelayMilliseconds(5000);
    if (frame != nullptr) {
        // PacketsToSend bounds the loop, and the state word is read before each frame so that a
        // stop takes effect between frames.
        for (uint64_t n = 0; n < parameters->PacketsToSend && *state != 1; ++n) {
            const uint16_t length = _VrexBuildTestPacket(node, parameters, VREX_BROADCAST_ADDRESS, 0, nullptr, frame);
            // Waits for more than 2 free transmit resources, reading up to 10 times with 2 ms
            // between, about 20 ms in all. After that the frame is sent anyway and the transmit
            // call decides.
            for (int reads = 0; reads < 10; ++reads) {
                uint32_t free_count = 0;
                KopGetTransmitResourceCount(handle, &free_count);
                if (free_count > 2) break;
                KopDelayMilliseconds(2);
            }
            status = KopTransmitDataAndConfirm(handle, frame, length, 1000, nullptr);
            if (status != KOP_SUCCESS) {
                KopDebugPrint(kVrexTxFail, "KopTransmitDataAndConfirm Failed code %x - %s\n", status,
                              KopGetStatusText(status));
                // Unlike _VrexTransmit, the first failed send ends the test, and its status
                // becomes the return value.
                break;
            }
            _VrexUpdateTxStats(node, parameters, 1, KopGetCurrentTxQueue(handle));
            KopDelayMicroseconds(parameters->PacketPacingMicrosecondValue);
        }
    }
    KOP_FREE(frame);
    KopDelayMilliseconds(1000);
    KopStopAdapter(handle);
    return status;
}

// Receiving half of the pair: counts frames until PacketsToReceive is reached or the caller sets
// the state word to 1. The state becomes 4 as soon as the receiver is enabled, with no wait for
// link.
uint32_t _VrexGenericPerformBerReceive(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings,
                                       VREX_TXRX_PARAMETERS* parameters, void* state_word) {
    if (node == nullptr || parameters == nullptr || state_word == nullptr) return KOP_INVALID_PARAMETER;
    auto* state = static_cast<int32_t*>(state_word);
    KOP_ADAPTER_HANDLE handle = node->Handle;
    KopStartAdapter(handle);
    VrexClearStatistics(node);
    KopResetLink(handle, link_settings, nullptr);
    KopSetReceiveUnit(handle, 1);
    *state = 4;
    uint32_t status = KOP_SUCCESS;
    while (*state != 1) {
        uint32_t waiting = 0;
        KopGetReceiveResourceCount(handle, &waiting);
        // Takes as many frames as were reported waiting, then returns to the outer loop, where the
        // state word is checked again.
        for (uint32_t n = 0; n < waiting; ++n) {
            uint32_t flags = 0;
            // Null buffer and length are passed because only the arrival of a frame matters here;
            // its content is not looked at.
            status = KopReceiveData(handle, nullptr, nullptr, &flags);
            // A failed receive is not counted and does not stop the test, but if the caller ends
            // the run, the status of the latest receive is what gets returned.
            if (status != KOP_SUCCESS) continue;
            ++node->Statistics.PacketsReceived;
            // On reaching the goal the routine sets the state word to 1 itself, so whoever watches
            // it sees that the test has ended.
            if (node->Statistics.PacketsReceived >= parameters->PacketsToReceive) {
                *state = 1;
                KopDelayMilliseconds(1000);
                KopStopAdapter(handle);
                return KOP_SUCCESS;
            }
        }
        if (waiting == 0) KopDelayMicroseconds(5);
    }
    KopDelayMilliseconds(1000);
    KopStopAdapter(handle);
    return status;
}

// ---- wire speed ----

uint32_t _VrexCalculateCurrentWireSpeed(VREX_ADAPTER_NODE* node) {
    // Rates are averages over the time since the previous call that measured an interval, so this
    // routine is meant to be called repeatedly and uses the Last fields of the statistics as its
    // baseline.
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    VREX_ADAPTER_STATISTICS& s = node->Statistics;
    s.SpeedTimeStamp = KopGetTimeStamp();
    VrexTxTotalBytes(node, true, &s.TotalBytesTransmitted);
    VrexTxTotalBytes(node, false, &s.TotalBytesReceived);
    s.TotalMegabitsPerSecond = 0;
    // Without elapsed time the division below would be by zero. The total was already set to 0,
    // the other rates keep their old values and the baseline does not move.
    if (s.SpeedTimeStamp == s.LastSpeedTimeStamp) return KOP_SUCCESS;
    const float per_ms = static_cast<float>(KopGetTimeStampsPerMillisecond());
    const float ticks = static_cast<float>(s.SpeedTimeStamp - s.LastSpeedTimeStamp);
    // Gives bytes per second. With 1000 ticks per ms, 1,000,000 bytes in 500,000 ticks (half a
    // second) gives 1,000,000 * 1000 * 1000 / 500,000 = 2,000,000. Float arithmetic makes large
    // values approximate.
    const auto rate = [&](uint64_t now, uint64_t before) {
        return static_cast<uint64_t>(static_cast<float>(now - before) * per_ms * 1000.0f / ticks);
    };
    const uint64_t tx = rate(s.TotalBytesTransmitted, s.LastBytesTransmitted);
    const uint64_t rx = rate(s.TotalBytesReceived, s.LastBytesReceived);
    // Shifting bytes right by 17 equals multiplying by 8 and dividing by 2^20, so a megabit here
    // is 1,048,576 bits: 2,000,000 bytes per second gives 15. The mask keeps the 44 bits that a
    // 64-bit bit rate would have left after a shift by 20.
    constexpr uint64_t kMask44 = (1ull << 44) - 1;
    s.TransmitBitsPerSecond = tx * 8;
    s.ReceiveBitsPerSecond = rx * 8;
    s.TransmitMegabitsPerSecond = (tx >> 17) & kMask44;
    s.ReceiveMegabitsPerSecond = (rx >> 17) & kMask44;
    s.TotalMegabitsPerSecond = s.TransmitMegabitsPerSecond + s.ReceiveMegabitsPerSecond;
    // The baseline moves only after the rates have been worked out from the old one.
    s.LastBytesTransmitted = s.TotalBytesTransmitted;
    s.LastBytesReceived = s.TotalBytesReceived;
    s.LastSpeedTimeStamp = s.SpeedTimeStamp;
    return KOP_SUCCESS;
}

// ---- bridge-group frame ----

uint32_t _VrexWaitForBridgeGroupFrame(KOP_ADAPTER_HANDLE* handle, uint32_t timeout_ms, uint8_t* found,
                                      int32_t* stop) {
    // Waits for a frame sent to the bridge group address. Both outputs are cleared first, so a
    // stop request made before the call is lost; only one set during the wait has effect.
    if (handle == nullptr || found == nullptr || stop == nullptr) return KOP_INVALID_PARAMETER;
    *found = 0;
    *stop = 0;
    auto* buffer = static_cast<uint8_t*>(KOP_ALLOCATE(2048));
    if (buffer == nullptr) return KOP_NOT_ENOUGH_SPACE;
    // The adapter is reset before use, so whatever the caller had set up on it may have to be set
    // up again afterwards.
    if (KopResetAdapter(*handle) != KOP_SUCCESS || KopSetReceiveUnit(*handle, 1) != KOP_SUCCESS) {
        KOP_FREE(buffer);
        return VREX_ADAPTER_NOT_READY;
    }
    const uint64_t per_ms = KopGetTimeStampsPerMillisecond();
    // A timeout of 0 selects the default of 90 seconds, not an endless wait.
    const uint64_t limit = timeout_ms == 0 ? 90000 : timeout_ms;
    const uint64_t start = KopGetTimeStamp();
    while (*stop != 1) {
        // The check for zero avoids a division by zero; if the clock rate is unknown, only the
        // frame or the stop word ends the wait.
        if (per_ms != 0 && (KopGetTimeStamp() - start) / per_ms >= limit) break;
        uint32_t size = 2048;
        uint32_t flags = 0;
        if (KopReceiveData(*handle, buffer, &size, &flags) == KOP_SUCCESS) {
            // Frames with another destination are dropped and the loop reads on at once; it sleeps
            // only when nothing could be received.
            if (size >= 6 && std::memcmp(buffer, kVrexTxBridgeGroup, 6) == 0) {
                *found = 1;
                break;
            }
        } else {
            KopDelayMilliseconds(1);
        }
    }
    KOP_FREE(buffer);
    // A timeout or a stop also returns KOP_SUCCESS, so the caller must look at *found to learn
    // whether the frame came.
    return KOP_SUCCESS;
}

// Only forwards to the adapter's routine. The parameters and the stop word are passed on
// unchecked, so checking them is left to that routine.
uint32_t VrexTransmitAndReceiveSamePacket(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                          const uint8_t* destination, uint16_t data_length, uint8_t* data,
                                          int32_t* stop) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    if (node->Functions.VrexFuncTransmitAndReceiveSamePacket == nullptr) return KOP_NOT_IMPLEMENTED;
    return node->Functions.VrexFuncTransmitAndReceiveSamePacket(node, parameters, destination, data_length, data,
                                                                 stop);
}

// Variant of _VrexReceiveAndCheckIpv4Errors with a fixed error mask: 0x7 shifted by 22 is
// 0x01C00000, that is bits 22 to 24 of the descriptor word.
uint32_t _VrexReceiveAndCheckIpv4(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint8_t* checksum_good,
                                  uint32_t indication_bits, uint32_t failure_log, const char* allocation_failure) {
    constexpr uint32_t kChecksumErrors = 0x7u << 22;
    return _VrexReceiveAndCheckIpv4Errors(node, parameters, checksum_good, indication_bits, kChecksumErrors,
                                          failure_log, allocation_failure);
}

// Receives one frame with its descriptor and reports what the hardware said about its checksum.
// The return value says whether an indication was found, and *checksum_good, written only on
// KOP_SUCCESS, says whether the checksum was right. Both node and checksum_good must be valid
// pointers.
uint32_t _VrexReceiveAndCheckIpv4Errors(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                        uint8_t* checksum_good, uint32_t indication_bits, uint32_t error_bits,
                                        uint32_t failure_log, const char* allocation_failure) {
    constexpr uint32_t kWaitMs = 200;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    auto* buffer = static_cast<uint8_t*>(KOP_ALLOCATE(VREX_FRAME_BUFFER_SIZE));
    if (buffer == nullptr) {
        if (allocation_failure != nullptr) KopDebugPrint(failure_log, "%s", allocation_failure);
        return VREX_EXPECTED_PACKET_NOT_RECEIVED;
    }
    const uint32_t queue = KopGetCurrentRxQueue(handle);
    uint32_t result = VREX_EXPECTED_PACKET_NOT_RECEIVED;
    uint8_t descriptor[32] = {};  // room for the 32-byte descriptor form
    uint32_t size = VREX_FRAME_BUFFER_SIZE;
    uint32_t status = 0;
    // The order matters: nothing is received until the queue has something, and the address check
    // reads the buffer only after a successful receive. If any step fails, the result stays
    // VREX_EXPECTED_PACKET_NOT_RECEIVED.
    if (_VrexWaitForRxResources(node, queue, kWaitMs) != 0 &&
        KopReceiveDataAndDescriptorOnQueue(handle, queue, buffer, &size, &status, descriptor) == KOP_SUCCESS &&
        _VrexIsPacketForAdapter(node, buffer, parameters, queue)) {
        uint32_t word = 0;
        // Reads the 32-bit word at byte 8 of the descriptor, which holds both the indication and
        // the error bits. Copying avoids reading a byte array through a pointer of another type.
        std::memcpy(&word, descriptor + 8, sizeof(word));
        // Without any indication bit the hardware did not report a check, so the error bits mean
        // nothing and the frame fails validation.
        if ((word & indication_bits) == 0) {
            KopDebugPrint(failure_log, "IPv4 checksum test failed to set IPCS in RX descriptor.\n");
            result = VREX_PACKET_FAILED_VALIDATION;
        } else {
            *checksum_good = (word & error_bits) == 0 ? 1 : 0;
            // A bad checksum is also a successful result. With 0x40 as the indication and the mask
            // 0x01C00000, a word of 0x00400040 returns KOP_SUCCESS with *checksum_good at 0, while
            // 0x00000040 gives 1.
            result = KOP_SUCCESS;
        }
    }
    KOP_FREE(buffer);
    return result;
}
