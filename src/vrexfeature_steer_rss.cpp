// Queue steering tests of known flows: RSS (hash, RSS type and redirection-table queue of the RSS
// test vectors), 5-tuple filters and Steerplan filters.
#include <cstring>

#include "vrexengine_i.h"
#include "vrexfeature_i.h"
#include "vrexops.h"
#include "vrexpacket.h"

namespace {

constexpr uint32_t kVrexRssProgress = KOP_DEBUG_DIAGNOSTIC;
constexpr uint32_t kVrexRssFailure = 0x900000;
constexpr uint32_t kVrexRssOlderFailure = KOP_DEBUG_DIAGNOSTIC_FAILURES;
// The RSS type is a four-bit field of the receive flags, starting at bit 23. Flags of 0x01000000
// shifted right by 23 give 2, so the type is 2.
constexpr uint32_t kVrexRssTypeShift = 23;
constexpr uint32_t kVrexRssTypeMask = 0xF;
constexpr uint8_t kVrexTupleKindOnly = 0x0F;      // a 5-tuple filter that matches by protocol kind alone
constexpr uint32_t kVrexSteerplanQueueByte = 0;    // the target queue, after the kind
constexpr uint32_t kVrexSteerplanEnableByte = 1;   // the enable byte, after the target queue
constexpr uint32_t kVrexSteerplanTrailingWord = 16;  // the trailing 32-bit word of the family bytes
// Divisor for the flow number, which therefore runs from 0 to 4094.
constexpr uint32_t kVrexSteerplanFlowLimit = 4095;
constexpr uint16_t kVrexSteerplanWord = 0x0800;
constexpr uint16_t kVrexSteerplanAllKinds = 0x7;

// The two test buffers; false (and nothing kept) when either is missing.
bool VrexRssBuffers(uint8_t** frame, uint8_t** receive) {
    *frame = static_cast<uint8_t*>(KOP_ALLOCATE(VREX_FRAME_BUFFER_SIZE));
    *receive = static_cast<uint8_t*>(KOP_ALLOCATE(VREX_FRAME_BUFFER_SIZE));
    // On success the caller owns both buffers and must free them.
    if (*frame != nullptr && *receive != nullptr) return true;
    // The pointers are tested one by one, because one allocation may have worked while the other
    // failed.
    if (*frame != nullptr) KOP_FREE(*frame);
    if (*receive != nullptr) KOP_FREE(*receive);
    *frame = *receive = nullptr;
    return false;
}

// One poll on the given queue, with the length set to the buffer size again for each call. Callers
// that do not need the receive flags pass null, and a local variable takes them.
uint32_t VrexRssReceive(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint32_t queue, uint8_t* receive,
                        int32_t* stop, uint32_t* flags) {
    uint32_t length = VREX_FRAME_BUFFER_SIZE;
    uint32_t ignored = 0;
    return _VrexPollForAndReceivePacket(node, parameters, queue, receive, &length, stop,
                                        flags != nullptr ? flags : &ignored);
}

// Every redirection-table row's queue, frame, receive queue, RSS type and hash.
uint32_t VrexRssRows(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, int32_t* stop, uint32_t queues,
                     uint32_t table_size, uint8_t* frame, uint8_t* receive) {
    KOP_ADAPTER_HANDLE handle = node->Handle;
    // Picks the hash bits that index the redirection table: the low 7 bits for up to 128 rows, the
    // low 8 for more.
    const uint32_t mask = table_size > 128 ? 255 : 127;
    const auto* vectors = reinterpret_cast<const uint8_t*>(Global_KopRssTestTable.data());
    for (uint32_t b = 0; b < table_size; ++b) {
        // The table can have more rows than there are test vectors, so the vectors are used again
        // from the start once they run out.
        const uint32_t row = b % KOP_RSS_TEST_VECTOR_COUNT;
        const KOP_RSS_TEST_VECTOR& vector = Global_KopRssTestTable[row];
        // Expects the queues to fill the table in turn, so row n holds n % queues. For a hash
        // ending in 0x51 with 128 rows and 16 queues, 0x51 & 127 = 81 and 81 % 16 = 1.
        const uint32_t expected = (vector.Hash & mask) % queues;
        const uint32_t hardware = KopGetQueueFromRDTable(handle, vector.Hash);
        // The table is checked before the frame is sent, so a wrongly filled table is reported as
        // a configuration failure and not as a lost frame.
        if (hardware != expected) {
            KopDebugPrint(kVrexRssOlderFailure,
                          "_VrexGenericTestRssOffload: RDTABLE did not get configured right, SW calcualated Rx Queue "
                          "%d, In Hw %d",
                          expected, hardware);
            return VREX_HW_CONFIGURATION_FAILURE;
        }
        // The builder gets the whole vector table and the row number and picks the flow itself.
        // The row must be the one whose hash and type are checked below.
        const uint32_t length = _VrexBuildMultiQueuePacket(node, parameters, vectors, row, nullptr, frame);
        uint32_t status = _VrexSendOnePacket(node, parameters, KopGetCurrentTxQueue(handle), frame, length, nullptr);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kVrexRssFailure, "_VrexGenericTestRssOffload: Can't send packet no.: %d", b);
            return status;
        }
        uint32_t flags = 0;
        status = VrexRssReceive(node, parameters, expected, receive, stop, &flags);
        // The frame is missing from its queue, so the queues are polled to find where it went.
        // This is for the log alone: the test fails whether or not the frame turns up.
        if (status == VREX_EXPECTED_PACKET_NOT_RECEIVED) {
            KopDebugPrint(kVrexRssFailure, "_VrexGenericTestRssOffload: No packet received in RSS offload test.");
            for (uint32_t q = 0; q < queues; ++q) {
                if (VrexRssReceive(node, parameters, q, receive, stop, nullptr) != KOP_SUCCESS) continue;
                KopDebugPrint(kVrexRssFailure,
                              "_VrexGenericTestRssOffload: Packet erroneously received in queue %d in RSS test", q);
                // Printing both hashes helps tell a wrong hash from a wrong queue choice.
                KopDebugPrint(kVrexRssFailure, "_VrexGenericTestRssOffload: RSS hash by the HW %x and in SW %x",
                              handle->LastRssHash, vector.Hash);
                break;
            }
            return VREX_PACKET_FAILED_VALIDATION;
        }
        if (status != KOP_SUCCESS) return status;
        // The frame came in on the right queue; now the type in its receive flags must match the
        // vector's. The hash is compared last.
        if (((flags >> kVrexRssTypeShift) & kVrexRssTypeMask) != vector.Type) {
            KopDebugPrint(kVrexRssFailure, "_VrexGenericTestRssOffload: Hardware has the wrong RSSTYPE in RSS test");
            return VREX_PACKET_FAILED_VALIDATION;
        }
        // The hash is taken from the handle, not from the frame, so it has to be compared before
        // another receive is made.
        if (handle->LastRssHash != vector.Hash) {
            KopDebugPrint(kVrexRssFailure,
                          "_VrexGenericTestRssOffload: Hardware didnot calculate the right HASH for the Packet in RSS "
                          "test");
            KopDebugPrint(kVrexRssFailure, " Packet entry %d Hardware Hash %x Expected Hash %x", row,
                          handle->LastRssHash, vector.Hash);
            return VREX_PACKET_FAILED_VALIDATION;
        }
    }
    return KOP_SUCCESS;
}

// When the frame's queue differs from the previous one (and is not 0), the receive resources move
// to it and the previous queue is disabled; the queue becomes the current one.
void VrexFilterQueue(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint32_t queue, uint32_t* previous) {
    KOP_ADAPTER_HANDLE handle = node->Handle;
    // Queue 0 causes no move, and the previous queue stays set up for later frames. Starting from
    // 1, the queues 1, 3, 0, 3 cause one move, from 1 to 3, and previous stays at 3 after that.
    if (queue != 0 && queue != *previous) {
        KopMoveAndSetupRxResourcesToQueue(handle, queue, *previous);
        // The old queue is disabled after its resources have moved. The caller's variable then
        // names the queue that has to be released at the end.
        KopDisableRxQueue(handle, *previous);
        *previous = queue;
    }
    // Runs for queue 0 and for an unchanged queue too, so the parameters and the handle both name
    // the queue of the next receive.
    parameters->RxQueueNumber = queue;
    KopSetCurrentRxQueue(handle, queue);
}

// The queue the 5-tuple test expects frame d on.
uint32_t VrexTupleExpectedQueue(const KOP_TUPLE_FILTER_CONFIGURATION& configuration, uint32_t d) {
    // Two frames share one index: frames 6 and 7 both give e = 3, the first for filter 3 and the
    // second for the fixed flow with that index.
    const uint32_t e = d / 2;
    if (d % 2 == 0) {
        const KOP_TUPLE_FILTER_ENTRY& entry = configuration.Entries[e];
        // A filter that matches by protocol kind alone takes the queue of its kind, not the one in
        // its entry. The remainder keeps the index within 0 to 2.
        return entry.Mask == kVrexTupleKindOnly ? configuration.QueueByKind[entry.Kind % 3] : entry.Queue;
    }
    // The fixed flows have no queue of their own here, so their kind decides. The index wraps when
    // there are more filters than fixed entries.
    return configuration.QueueByKind[configuration.Fixed[e % KOP_FILTER_FIXED_ENTRIES].Kind % 3];
}

// The frames of the 5-tuple test: two per filter, the filter's own flow (even frames, drawn from
// the filter table) and a fixed-table flow of the same index (odd frames). The last receive status.
uint32_t VrexTupleFrames(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, int32_t* stop,
                         KOP_TUPLE_FILTER_CONFIGURATION* configuration, uint32_t filters, uint32_t* previous,
                         uint8_t* frame, uint8_t* receive) {
    KOP_ADAPTER_HANDLE handle = node->Handle;
    // Also the result when there are no filters, since the loop then sends nothing.
    uint32_t result = KOP_SUCCESS;
    for (uint32_t d = 0; d < 2 * filters; ++d) {
        // The mode follows the frame's parity and is written before the flow is selected, so the
        // flow, the filters and the expected queue belong to the same form.
        configuration->Mode = d % 2;
        KopSetTupleFilterConfiguration(handle, configuration, 0);
        _VrexSelectQueueTuple(node, parameters, d / 2);
        const uint32_t queue = VrexTupleExpectedQueue(*configuration, d);
        // The receive queue must be ready before the frame is sent, or the frame could arrive with
        // no resources to take it.
        VrexFilterQueue(node, parameters, queue, previous);
        const uint32_t length = _VrexBuildPacketFromHeaders(node, parameters, nullptr, 0, frame);
        if (_VrexSendOnePacket(node, parameters, KopGetCurrentTxQueue(handle), frame, length, nullptr) != KOP_SUCCESS) {
            return VREX_TRANSMIT_FAILURE;
        }
        result = VrexRssReceive(node, parameters, queue, receive, stop, nullptr);
        if (result == KOP_SUCCESS) {
            KopDebugPrint(kVrexRssProgress, "Packet received in queue %d", queue);
        } else if (result == VREX_EXPECTED_PACKET_NOT_RECEIVED) {
            // A missing frame ends the test here, so later filters are not tried.
            KopDebugPrint(kVrexRssFailure, "No packet received in 5 Tuple offload test.");
            return result;
        }
    }
    return result;
}

// One pass of the Steerplan test's frames (odd frames, the second form, only in pass 1).
uint32_t VrexSteerplanFrames(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, int32_t* stop,
                             KOP_STEERPLAN_FILTER_CONFIGURATION* configuration, uint32_t filters, uint32_t pass,
                             uint32_t* previous, uint8_t* frame, uint8_t* receive) {
    KOP_ADAPTER_HANDLE handle = node->Handle;
    uint32_t misses = 0;
    for (uint32_t i = 0; i < 2 * filters; ++i) {
        // With 3 filters, pass 0 sends frames 0, 2 and 4, and pass 1 sends frames 0 to 5.
        if (pass == 0 && i % 2 != 0) continue;
        configuration->Mode = i % 2;
        KopSetSteerplanFilterConfiguration(handle, configuration, 0);
        _VrexSelectSteerplanTuple(node, parameters, i / 2);
        // Even frames are expected on the target queue stored in their filter's family bytes, odd
        // frames on the one queue shared by the second form. Frame 4 therefore reads entry 2.
        const uint32_t queue = i % 2 == 0 ? configuration->Entries[i / 2].Family[kVrexSteerplanQueueByte]
                                          : configuration->SecondFormQueue;
        VrexFilterQueue(node, parameters, queue, previous);
        const uint32_t length = _VrexBuildPacketFromHeaders(node, parameters, nullptr, 0, frame);
        if (_VrexSendOnePacket(node, parameters, KopGetCurrentTxQueue(handle), frame, length, nullptr) != KOP_SUCCESS) {
            return KOP_NOT_ENOUGH_SPACE;
        }
        uint32_t status = VrexRssReceive(node, parameters, queue, receive, stop, nullptr);
        if (status == KOP_SUCCESS) {
            KopDebugPrint(kVrexRssProgress, "Packet received in queue %d", queue);
            continue;
        }
        if (status == VREX_EXPECTED_PACKET_NOT_RECEIVED) {
            ++misses;
            KopDebugPrint(kVrexRssFailure, "No packet received in Steerplan offload test.");
            KopDebugPrint(kVrexRssFailure, "Missed count %d, Packet count %d ", misses, i);
            // Looks on queue 0 to tell a frame that no filter caught from one that was lost.
            status = VrexRssReceive(node, parameters, 0, receive, stop, nullptr);
            if (status == KOP_SUCCESS) {
                KopDebugPrint(kVrexRssFailure, "Received in default queue instead ");
                // Finding the frame on queue 0 is still a miss, so the success of this second
                // receive must not become the result.
                status = VREX_EXPECTED_PACKET_NOT_RECEIVED;
            }
        }
        // The first frame that does not arrive as expected ends the pass, and its status ends the
        // test as well.
        return status;
    }
    return KOP_SUCCESS;
}

}  // namespace

// Sets up RSS and loopback, selects the receive queues in turn and lets VrexRssRows check the
// table row by row. Once the hardware figures are known, setup failures are kept in result, so the
// clean-up at the end runs for them too.
uint32_t _VrexGenericTestRssOffload(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                    KOP_LINK_SETTINGS* link_settings, int32_t* stop) {
    if (node == nullptr || parameters == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    uint32_t queues = 0;
    uint32_t table_size = 0;
    // Without the queue count and the table size nothing can be checked. The adapter has not been
    // touched yet, so a plain return is enough.
    if (_KopGetRssHwSpecs(handle, &queues, &table_size) != KOP_SUCCESS) {
        KopDebugPrint(kVrexRssFailure, "_VrexGenericTestRssOffload: Can't get parameters needed for RSS test");
        return KOP_INVALID_PARAMETER;
    }
    // A failure to set either descriptor type is logged and the test goes on.
    if (KopSetTxDescriptorType(handle, 1) != KOP_SUCCESS) {
        KopDebugPrint(kVrexRssFailure, "_VrexGenericTestRssOffload: Can't set Tx descriptor type");
    }
    if (KopSetRxDescriptorType(handle, 1) != KOP_SUCCESS) {
        KopDebugPrint(kVrexRssFailure, "_VrexGenericTestRssOffload: Can't set Rx descriptor type");
    }
    uint8_t* frame = nullptr;
    uint8_t* receive = nullptr;
    uint32_t result = _VrexStartAdapterForTest(node, parameters, link_settings, 1);
    if (result != KOP_SUCCESS) {
        KopDebugPrint(kVrexRssFailure, "_VrexGenericTestRssOffload: Can't start adapter for test");
    } else if (link_settings == nullptr && node->DefaultLoopbackMode == 0) {
        KopDebugPrint(kVrexRssFailure, "_VrexGenericTestRssOffload: Can't set loopback mode");
        result = KOP_NOT_IMPLEMENTED;
    } else if ((result = _VrexSetPreferredLoopbackMode(node, link_settings)) != KOP_SUCCESS) {
        KopDebugPrint(kVrexRssFailure, "_VrexGenericTestRssOffload: Can't set loopback mode");
    } else {
        _VrexFeatureLinkWait(node, parameters, stop);
        _VrexFeatureAddressStep(node);
        // If the second buffer or the header stack is missing, whatever was allocated is released
        // or kept by its owner: VrexRssBuffers frees its own half, and the end of this function
        // frees a complete pair.
        if (!VrexRssBuffers(&frame, &receive) ||
            (node->HeaderStack == nullptr && _VrexAllocatePacketHeaderStack(node) != KOP_SUCCESS)) {
            KopDebugPrint(kVrexRssFailure,
                          "_VrexGenericTestRssOffload: Can't allocate memory for Tx or/and Rx buffer");
            result = KOP_NOT_ENOUGH_SPACE;
        }
    }
    if (result == KOP_SUCCESS) {
        KopDebugPrint(kVrexRssProgress, "_VrexGenericTestRssOffload: Starting RSS test");
        // Selects the queues from 0 upwards and stops at the first one that fails, since the
        // vectors may be steered to any of them.
        for (uint32_t q = 0; q < queues && result == KOP_SUCCESS; ++q) {
            if (KopSetCurrentRxQueue(handle, q) != KOP_SUCCESS) {
                KopDebugPrint(kVrexRssFailure, "_VrexGenericTestRssOffload: Can't set current Rx Queue no: %d", q);
                result = KOP_NOT_ENOUGH_SPACE;
            }
        }
        // No queues counts as a failure. This also keeps zero from reaching VrexRssRows, where the
        // queue count is a divisor.
        if (queues == 0) result = KOP_NOT_ENOUGH_SPACE;
    }
    if (result == KOP_SUCCESS) {
        node->TestState = 7;
        result = VrexRssRows(node, parameters, stop, queues, table_size, frame, receive);
    }
    if (result != KOP_SUCCESS) {
        // After a failure the queues above 0 are disabled first and then lose their resources;
        // with 4 queues these are 1, 2 and 3. Queue 0 is left out.
        for (uint32_t q = 1; q < queues; ++q) {
            KopDisableRxQueue(handle, q);
            KopFreeReceiveResourcesPerQueue(handle, q);
        }
    }
    // This clean-up is reached after a failed start as well, so the buffers are tested for null
    // before they are freed.
    KopSetOffloadMode(handle, 0);
    if (frame != nullptr) KOP_FREE(frame);
    if (receive != nullptr) KOP_FREE(receive);
    KopStopAdapter(handle);
    return result;
}

uint32_t _VrexGenericTestTupleOffload(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                      KOP_LINK_SETTINGS* link_settings, int32_t* stop) {
    if (node == nullptr || parameters == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    const uint32_t filters = KopGetFilterCount(handle, KOP_FILTER_COUNT_TUPLE);
    parameters->AcceptBroadcastPackets = 1;
    // With no filters, room for one entry is still allocated, so the request is never for zero
    // bytes and a null result means that memory ran out.
    const uint32_t room = filters != 0 ? filters : 1;
    auto* entries = static_cast<KOP_TUPLE_FILTER_ENTRY*>(
        KOP_ALLOCATE(room * static_cast<uint32_t>(sizeof(KOP_TUPLE_FILTER_ENTRY))));
    if (entries == nullptr) return KOP_NOT_ENOUGH_SPACE;
    KOP_TUPLE_FILTER_CONFIGURATION configuration{};
    // The configuration points to the array but does not own it. The array has to outlive the last
    // use of the configuration and is freed at the end of this function.
    configuration.Entries = entries;
    const auto configure = node->Functions.VrexFuncConfigureTupleFiltersForTest;
    // The filters are set up through the node's function table, and a node without that function
    // reports KOP_NOT_IMPLEMENTED. This happens before the adapter is started, so a failure has
    // just the array to free.
    uint32_t result = configure == nullptr ? KOP_NOT_IMPLEMENTED : configure(node, &configuration);
    if (result != KOP_SUCCESS) {
        KOP_FREE(entries);
        return result;
    }
    KopSetTxDescriptorType(handle, 1);
    KopSetRxDescriptorType(handle, 1);
    _VrexStartAdapterForTest(node, parameters, link_settings, 1);
    _VrexFeatureLoopbackStep(node, link_settings);
    _VrexFeatureLinkWait(node, parameters, stop);
    _VrexFeatureAddressStep(node);
    KopSetCurrentTxQueue(handle, 0);
    uint8_t* frame = nullptr;
    uint8_t* receive = nullptr;
    // Names the queue that holds the movable receive resources. It must match the queue selected
    // last before the frames, which is queue 1.
    uint32_t previous = 1;
    if (!VrexRssBuffers(&frame, &receive) ||
        (node->HeaderStack == nullptr && _VrexAllocatePacketHeaderStack(node) != KOP_SUCCESS)) {
        result = KOP_NOT_ENOUGH_SPACE;
    } else {
        KopSetCurrentRxQueue(handle, 0);
        KopSetCurrentRxQueue(handle, 1);
        KopDebugPrint(kVrexRssProgress, "Starting 5 Tuple Filter Support in HW test");
        // Reads the configuration back from the handle, because the expected queues are worked out
        // from this copy.
        KopGetTupleFilterConfiguration(handle, &configuration);
        result = VrexTupleFrames(node, parameters, stop, &configuration, filters, &previous, frame, receive);
    }
    KopSetOffloadMode(handle, 0);
    parameters->EnableOffloads = 0;
    // The frames may have moved the resources, so the queue to release is the one left in
    // previous. After a move from 1 to 3, that is queue 3.
    KopFreeReceiveResourcesPerQueue(handle, previous);
    KopDisableRxQueue(handle, previous);
    if (frame != nullptr) KOP_FREE(frame);
    if (receive != nullptr) KOP_FREE(receive);
    KOP_FREE(entries);
    KopSetCurrentTxQueue(handle, 0);
    KopSetCurrentRxQueue(handle, 0);
    KopStopAdapter(handle);
    KopDebugPrint(kVrexRssProgress, "Exiting 5 tuple Offload test with status %d.", result);
    return result;
}

// Fills one entry per filter with values derived from its index, so the flows differ from one
// another, then writes the whole set. The caller's array must have room for the adapter's
// Steerplan filter count.
uint32_t _VrexConfigureSteerplanFiltersForTest(VREX_ADAPTER_NODE* node,
                                               KOP_STEERPLAN_FILTER_CONFIGURATION* configuration) {
    if (node == nullptr || configuration == nullptr || configuration->Entries == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    const uint32_t filters = KopGetFilterCount(handle, KOP_FILTER_COUNT_STEERPLAN);
    const uint32_t queues = KopGetRxQueueCount(handle);
    for (uint32_t j = 0; j < filters; ++j) {
        KOP_STEERPLAN_FILTER_ENTRY& entry = configuration->Entries[j];
        // Clears the entry first, so the address words and family bytes not set below are zero.
        std::memset(&entry, 0, sizeof(entry));
        const uint32_t k = j + 1;
        // Flow numbers start at 1 for the first filter. Filter 4093 gets 4094, and filter 4094
        // wraps to 0.
        entry.Flow = static_cast<uint16_t>(k % kVrexSteerplanFlowLimit);
        entry.FirstAddress[3] = k;
        // The second address and the first port start at 257, the first address and the second
        // port at 1. Filter 2 has address words 3 and 259 and ports 259 and 3.
        entry.SecondAddress[3] = j + 257;
        entry.FirstPort = static_cast<uint16_t>(j + 257);
        entry.SecondPort = static_cast<uint16_t>(k);
        entry.Word = kVrexSteerplanWord;
        // The kind alternates, so even filters have kind 0 and odd filters kind 1.
        entry.Kind = static_cast<uint8_t>(j & 1);
        // Spreads the filters over the queues, starting at queue 1. With 4 queues, filters 0 to 3
        // go to queues 1, 2, 3 and 0. A queue count of zero is replaced by 1 to avoid dividing by
        // zero.
        entry.Family[kVrexSteerplanQueueByte] = static_cast<uint8_t>(k % (queues != 0 ? queues : 1));
        entry.Family[kVrexSteerplanEnableByte] = 1;
        const uint32_t trailing = 0;
        // Copied as bytes, because the word sits at an offset inside a byte array.
        std::memcpy(entry.Family + kVrexSteerplanTrailingWord, &trailing, sizeof(trailing));
    }
    configuration->EnabledKinds = kVrexSteerplanAllKinds;
    configuration->PerfectMatch = 1;
    // Second-form frames are expected on queue 0, for which VrexFilterQueue does not move the
    // receive resources.
    configuration->SecondFormQueue = 0;
    return KopSetSteerplanFilterConfiguration(handle, configuration, 1);
}

// Runs the Steerplan frames twice on one set of filters: first the filters' own flows, then those
// flows mixed with second-form frames. Memory is obtained before the adapter is touched, and the
// adapter is started again for each pass.
uint32_t _VrexGenericTestSteerplanOffload(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                          KOP_LINK_SETTINGS* link_settings, int32_t* stop) {
    if (node == nullptr || parameters == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    const uint32_t filters = KopGetFilterCount(handle, KOP_FILTER_COUNT_STEERPLAN);
    const uint32_t room = filters != 0 ? filters : 1;
    auto* entries = static_cast<KOP_STEERPLAN_FILTER_ENTRY*>(
        KOP_ALLOCATE(room * static_cast<uint32_t>(sizeof(KOP_STEERPLAN_FILTER_ENTRY))));
    if (entries == nullptr) return KOP_NOT_ENOUGH_SPACE;
    uint8_t* frame = nullptr;
    uint8_t* receive = nullptr;
    // On failure the array and the buffers are freed here. A header stack allocated by this check
    // belongs to the node and is not freed by this test.
    if (!VrexRssBuffers(&frame, &receive) ||
        (node->HeaderStack == nullptr && _VrexAllocatePacketHeaderStack(node) != KOP_SUCCESS)) {
        KOP_FREE(entries);
        if (frame != nullptr) KOP_FREE(frame);
        if (receive != nullptr) KOP_FREE(receive);
        return KOP_NOT_ENOUGH_SPACE;
    }
    KOP_STEERPLAN_FILTER_CONFIGURATION configuration{};
    configuration.Entries = entries;
    uint32_t result = _VrexConfigureSteerplanFiltersForTest(node, &configuration);
    // The result is part of the loop condition, so a failed configuration skips both passes and a
    // failed first pass skips the second.
    for (uint32_t pass = 0; pass < 2 && result == KOP_SUCCESS; ++pass) {
        KopSetTxDescriptorType(handle, 1);
        KopSetRxDescriptorType(handle, 1);
        KopSetCurrentTxQueue(handle, 0);
        KopSetCurrentRxQueue(handle, 0);
        // Fetches the configuration again for each pass, since the frame loop of the pass before
        // changed its mode.
        KopGetSteerplanFilterConfiguration(handle, &configuration);
        if (pass == 1) {
            // The second pass draws the odd frames from the fixed table.
            configuration.Mode = 1;
            KopSetSteerplanFilterConfiguration(handle, &configuration, 0);
        }
        _VrexStartAdapterForTest(node, parameters, link_settings, 1);
        _VrexFeatureLoopbackStep(node, link_settings);
        _VrexFeatureLinkWait(node, parameters, stop);
        _VrexFeatureAddressStep(node);
        KopSetCurrentRxQueue(handle, 0);
        KopSetCurrentRxQueue(handle, 1);
        KopDebugPrint(kVrexRssProgress, "Starting Steerplan Filter Support in HW test");
        // Set to 1 again for each pass to match the queue just selected, because the pass before
        // may have ended on another one.
        uint32_t previous = 1;
        result = VrexSteerplanFrames(node, parameters, stop, &configuration, filters, pass, &previous, frame, receive);
        KopSetOffloadMode(handle, 0);
        // Releases the queue on which this pass ended, before the next pass sets up its own.
        KopFreeReceiveResourcesPerQueue(handle, previous);
        KopDisableRxQueue(handle, previous);
    }
    KopStopAdapter(handle);
    KopDebugPrint(kVrexRssProgress, "Exiting Steerplan Offload test with status %d.", result);
    KopSetCurrentTxQueue(handle, 0);
    KopSetCurrentRxQueue(handle, 0);
    KOP_FREE(entries);
    // No null checks are needed here, because the function has already returned if either buffer
    // was missing.
    KOP_FREE(frame);
    KOP_FREE(receive);
    return result;
}
