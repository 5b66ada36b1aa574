// Queue steering tests: receive pools by MAC address, traffic classes by VLAN priority, and the
// set-up helpers of the pool test.
#include <cstring>

#include "vrexengine_i.h"
#include "vrexfeature_i.h"
#include "vrexops.h"
#include "vrexpacket.h"

namespace {

constexpr uint32_t kVrexSteerEntry = KOP_DEBUG_SDK_FUNCTION;
constexpr uint32_t kVrexSteerProgress = KOP_DEBUG_DIAGNOSTIC;
constexpr uint32_t kVrexSteerFailure = 0x900000;
// Frames in one pool test. They go round the addresses in turn, so with 16 addresses each one gets
// 256 / 16 = 16 frames.
constexpr uint32_t kVrexSteerPoolFrames = 256;
// Rounds of the traffic-class test, with one frame per class in a round: four classes make 500 * 4
// = 2000 frames.
constexpr uint32_t kVrexSteerDceRounds = 500;
constexpr uint64_t kVrexSteerVlanFormat = 0xFFFFFFFFFF190001ULL;
constexpr uint16_t kVrexSteerPriorityBits = 0x6000;  // tag control bits 13 and 14
// Class c is written as c * 0x2000, so classes 0 to 3 give 0x0000, 0x2000, 0x4000 and 0x6000, the
// four values the mask above can hold.
constexpr uint16_t kVrexSteerPriorityStep = 0x2000;
constexpr uint32_t kVrexSteerTxReportStatus = 1;

// A status without a text becomes an empty string, because the result is passed to a %s format,
// which must not get a null pointer.
const char* VrexSteerText(uint32_t status) {
    const char* text = KopGetStatusText(status);
    return text != nullptr ? text : "";
}

// The two test buffers; false (and nothing kept) when either is missing.
bool VrexSteerBuffers(uint8_t** frame, uint8_t** receive) {
    *frame = static_cast<uint8_t*>(KOP_ALLOCATE(VREX_FRAME_BUFFER_SIZE));
    *receive = static_cast<uint8_t*>(KOP_ALLOCATE(VREX_FRAME_BUFFER_SIZE));
    // From here the caller owns both buffers and gives them back through VrexSteerFreeBuffers.
    if (*frame != nullptr && *receive != nullptr) return true;
    // One allocation may have worked while the other failed, so each pointer is tested on its own
    // before both are set to null.
    if (*frame != nullptr) KOP_FREE(*frame);
    if (*receive != nullptr) KOP_FREE(*receive);
    *frame = *receive = nullptr;
    return false;
}

// Accepts null for either buffer, so the tests can call it on their common exit path even when the
// buffers were never allocated.
void VrexSteerFreeBuffers(uint8_t* frame, uint8_t* receive) {
    if (frame != nullptr) KOP_FREE(frame);
    if (receive != nullptr) KOP_FREE(receive);
}

// One receive on the queue into the buffer, with its length argument the buffer's size.
uint32_t VrexSteerReceive(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint32_t queue,
                          uint8_t* receive, int32_t* stop, uint32_t* flags) {
    // The length is passed by address, so it is set to the full buffer size again for each receive
    // and cannot carry over from an earlier frame.
    uint32_t length = VREX_FRAME_BUFFER_SIZE;
    // Stands in for the flags when the caller passes null, so the poll call gets a valid address
    // in either case.
    uint32_t ignored = 0;
    return _VrexPollForAndReceivePacket(node, parameters, queue, receive, &length, stop,
                                        flags != nullptr ? flags : &ignored);
}

// The pool test's frames, once the adapter is set up: frame i goes to the address of pool i mod A
// and must arrive on that pool's first queue.
uint32_t VrexSteerPoolFrames(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, int32_t* stop,
                             uint32_t addresses, uint32_t pools, uint32_t queue_step, uint8_t* frame,
                             uint8_t* receive) {
    for (uint32_t i = 0; i < kVrexSteerPoolFrames; ++i) {
        // The pool index counts addresses, which may outnumber the pools. With 16 addresses, 8
        // pools and a step of 2, frame 27 uses address 27 % 16 = 11 and is expected on queue (11 %
        // 8) * 2 = 6.
        const uint32_t pool = i % addresses;
        uint8_t destination[6];
        // Derives the address from the node's own address and the index, the same derivation
        // _VrexConfigureZonqQueues uses for the address entries. The two must agree, or the frames
        // would match no programmed entry.
        _KopDeriveMacAddress(node->MacAddress, pool, destination);
        const uint16_t length = _VrexBuildTestPacket(node, parameters, destination, 0, nullptr, frame);
        _VrexSendOnePacket(node, parameters, 0, frame, length, nullptr);
        // The first receive that does not succeed ends the test, and its status is replaced by
        // VREX_PACKET_FAILED_VALIDATION whatever the cause was.
        if (VrexSteerReceive(node, parameters, (pool % pools) * queue_step, receive, stop, nullptr) != KOP_SUCCESS) {
            KopDebugPrint(kVrexSteerFailure, "Packet was not received or bad packet on expected queue in Zonq test.");
            return VREX_PACKET_FAILED_VALIDATION;
        }
    }
    KopDebugPrint(kVrexSteerProgress, "Zonq support test passed.");
    return KOP_SUCCESS;
}

// The traffic-class test's rounds: every class's frame must arrive on queue classes * class.
uint32_t VrexSteerDceRounds(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, int32_t* stop,
                            uint32_t classes, uint8_t* frame, uint8_t* receive) {
    KOP_ADAPTER_HANDLE handle = node->Handle;
    for (uint32_t round = 0; round < kVrexSteerDceRounds; ++round) {
        uint32_t status = KOP_SUCCESS;
        for (uint32_t c = 0; c < classes; ++c) {
            // Starts from an empty header stack, so headers left from an earlier frame do not
            // become part of this one.
            _VrexClearPacketHeaderStack(node);
            VREX_PACKET_HEADER* vlan = _VrexAddPacketHeader(node, VREX_HEADER_VLAN);
            if (vlan == nullptr) return KOP_NOT_ENOUGH_SPACE;
            uint16_t control = VrexGetLe16(vlan->Header + 14);
            // Clears the two priority bits before putting in the class, so the other tag bits keep
            // their values. For class 2, a control word of 0x6005 becomes 0x0005 | 0x4000 =
            // 0x4005.
            control = static_cast<uint16_t>((control & ~kVrexSteerPriorityBits) | c * kVrexSteerPriorityStep);
            VrexPutLe16(vlan->Header + 14, control);
            // The first six bytes of the header are the destination address. The frame is sent to
            // the adapter's own address, since the same adapter has to receive it.
            std::memcpy(vlan->Header, node->MacAddress, 6);
            const uint32_t length = _VrexBuildPacketFromHeaders(node, parameters, nullptr, 0, frame);
            // Must come before the send, which asks the handle for the current transmit queue.
            _VrexSelectTestQueue(node, parameters, 1);
            uint32_t flags = kVrexSteerTxReportStatus;
            _VrexSendOnePacket(node, parameters, KopGetCurrentTxQueue(handle), frame, length, &flags);
            _VrexClearPacketHeaderStack(node);
            // The expected queues lie as far apart as there are classes: with four classes they
            // are 0, 4, 8 and 12.
            const uint32_t queue = classes * c;
            KopSetCurrentRxQueue(handle, queue);
            status = VrexSteerReceive(node, parameters, queue, receive, stop, nullptr);
            // A missing frame fails the test at once. The log names the class and the queue, which
            // the returned status does not carry.
            if (status == VREX_EXPECTED_PACKET_NOT_RECEIVED) {
                KopDebugPrint(kVrexSteerFailure, "Packet was not received on expected queue in DCE arbiter test.");
                KopDebugPrint(kVrexSteerFailure, "Traffic class %u expected on queue %u.", c, queue);
                return VREX_PACKET_FAILED_VALIDATION;
            }
        }
        if (status != KOP_SUCCESS) return status;
    }
    return KOP_SUCCESS;
}

}  // namespace

// Switches the receive pools on or off. Enabling fills the address entries, sets the descriptor
// types, selects the first queue of each used pool and turns on classification by address last.
// Disabling frees the receive resources and goes back to queue 0 first.
uint32_t _VrexConfigureZonqQueues(VREX_ADAPTER_NODE* node, const uint8_t* base_address, uint32_t count,
                                  uint8_t enable) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    // The address entries are written only when the adapter has room for the whole count.
    // Otherwise they stay as they are, and the queue steps below still run.
    if (enable != 0 && KopGetNumberOfRarEntries(handle) >= count) {
        uint8_t base[6] = {};
        if (base_address != nullptr) {
            std::memcpy(base, base_address, sizeof(base));
        } else {
            // Without a base address from the caller, the pool addresses are derived from the
            // adapter's own address.
            KopReadAdapterMacAddress(handle, base);
        }
        // Starts at 1, so entry 0 is not overwritten here. A count of 4 writes entries 1, 2 and 3.
        for (uint32_t k = 1; k < count; ++k) {
            uint8_t derived[6];
            // A failed derivation ends the loop: entries already written stay, and later ones are
            // not touched.
            if (_KopDeriveMacAddress(base, k, derived) != KOP_SUCCESS) break;
            KopSetRarEntry(handle, derived, k);
        }
    }
    if (enable != 0) {
        KopSetTxDescriptorType(handle, 0);
        KopSetRxDescriptorType(handle, 1);
        uint32_t pools = 0;
        uint32_t queues_per_pool = 0;
        uint8_t multi_queue = 0;
        KopGetNoOfZonqPoolsSupported(handle, &pools, &queues_per_pool, &multi_queue);
        // The count may be larger than the number of pools, as when it is the size of the address
        // table. With 8 pools and a count of 16, 8 queues are selected.
        const uint32_t used = pools < count ? pools : count;
        for (uint32_t i = 0; i < used; ++i) {
            // The first queue of pool i is i * queues_per_pool when pools have several queues,
            // otherwise i. With 2 queues per pool, pool 3 starts at queue 6. VrexSteerPoolFrames
            // expects frames by the same rule.
            const uint32_t status = KopSetCurrentRxQueue(handle, i * (multi_queue != 0 ? queues_per_pool : 1));
            // A queue that cannot be selected is logged and the loop goes on; the function's
            // result comes from the classification call at the end.
            if (status != KOP_SUCCESS) {
                KopDebugPrint(kVrexSteerEntry, "KopSetCurrentRxQueue failed with status %X %s", status,
                              VrexSteerText(status));
            }
        }
    } else {
        KopFreeReceiveResources(handle);
        KopSetCurrentTxQueue(handle, 0);
        KopSetCurrentRxQueue(handle, 0);
    }
    return KopSetHwMacAddressPacketClassification(handle, enable);
}

uint32_t _VrexGenericSetupZonqForTest(VREX_ADAPTER_NODE* node, uint32_t* address_count, uint32_t* pool_count,
                                      uint32_t* queues_per_pool, uint8_t* multi_queue, uint8_t enable) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    // Disabling comes before the check of the output pointers, so those may be null when enable is
    // 0.
    if (enable == 0) {
        KopFreeReceiveResources(handle);
        KopSetCurrentTxQueue(handle, 0);
        KopSetCurrentRxQueue(handle, 0);
        return KopSetHwMacAddressPacketClassification(handle, 0);
    }
    if (address_count == nullptr || pool_count == nullptr || queues_per_pool == nullptr || multi_queue == nullptr) {
        return KOP_INVALID_PARAMETER;
    }
    *address_count = KopGetNumberOfRarEntries(handle);
    // Passes the size of the address table as the count, so the helper's check for room holds and
    // the entries from 1 up are written. The null base selects the adapter's own address.
    const uint32_t status = _VrexConfigureZonqQueues(node, nullptr, *address_count, 1);
    if (status != KOP_SUCCESS) return status;
    // The pool figures are read after the configuration succeeded. On an earlier failure these
    // three outputs keep the caller's values.
    KopGetNoOfZonqPoolsSupported(handle, pool_count, queues_per_pool, multi_queue);
    return KOP_SUCCESS;
}

uint32_t _VrexGenericTestZonqSupportInHw(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                         KOP_LINK_SETTINGS* link_settings, int32_t* stop) {
    if (node == nullptr || parameters == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    KopDebugPrint(kVrexSteerProgress, "Running Zonq support test");
    if (!parameters->DontResetAdapter) KopResetAdapter(handle);
    uint32_t addresses = 0;
    uint32_t pools = 0;
    uint32_t queues_per_pool = 0;
    uint8_t multi_queue = 0;
    uint32_t result = VrexSetupZonqForTest(node, &addresses, &pools, &queues_per_pool, &multi_queue, 1);
    // The adapter has not been started yet and no buffer is held, so putting the link back is
    // enough here.
    if (result != KOP_SUCCESS) {
        _VrexFeatureRestoreDefaultLink(node);
        return result;
    }
    // Zero figures are raised to 1, because the first two are divisors in VrexSteerPoolFrames and
    // the pool and queue figures give the size of the record array.
    if (addresses == 0) addresses = 1;
    if (pools == 0) pools = 1;
    if (queues_per_pool == 0) queues_per_pool = 1;

    KopStartAdapter(handle);
    _VrexFeatureLoopbackStep(node, link_settings);
    _VrexFeatureLinkWait(node, parameters, stop);
    _VrexFeatureAddressStep(node);
    // One queue record per pool queue, each holding the address of its index (the receive check
    // and the send count read them).
    const uint32_t contexts = pools * queues_per_pool;
    const auto record_size = static_cast<uint32_t>(sizeof(VREX_QUEUE_THREAD_DATA));
    auto* queue_data = static_cast<VREX_QUEUE_THREAD_DATA*>(KOP_ALLOCATE(contexts * record_size));
    uint8_t* frame = nullptr;
    uint8_t* receive = nullptr;
    if (queue_data != nullptr) {
        for (uint32_t k = 0; k < contexts; ++k) _KopDeriveMacAddress(node->MacAddress, k, queue_data[k].MacAddress);
        // The node borrows the array for the length of the test. This function still owns it, and
        // frees it and clears the pointer after the adapter has stopped.
        node->PerQueueThreadData = queue_data;
        _VrexFeatureUnits(node, 1);
    }
    // If the records are missing, the buffers are not tried and stay null, which the common
    // clean-up below accepts.
    if (queue_data == nullptr || !VrexSteerBuffers(&frame, &receive)) {
        result = KOP_NOT_ENOUGH_SPACE;
    } else {
        result = VrexSteerPoolFrames(node, parameters, stop, addresses, pools,
                                     multi_queue != 0 ? queues_per_pool : 1, frame, receive);
    }

    _VrexFeatureUnits(node, 0);
    KopStopAdapter(handle);
    if (queue_data != nullptr) KOP_FREE(queue_data);
    node->PerQueueThreadData = nullptr;
    // A failed reset of the pools is logged but does not change the result, which stays that of
    // the frames.
    if (VrexSetupZonqForTest(node, &addresses, &pools, &queues_per_pool, &multi_queue, 0) != KOP_SUCCESS) {
        KopDebugPrint(kVrexSteerFailure, "Can't reconfigure device after Zonq test.");
    }
    _VrexFeatureRestoreDefaultLink(node);
    VrexSteerFreeBuffers(frame, receive);
    return result;
}

uint32_t _VrexGenericTestDceArbiters(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                     KOP_LINK_SETTINGS* link_settings, int32_t* stop) {
    if (node == nullptr || parameters == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    // The adapter is started before the arbiter is configured, so the failure path below has to
    // stop it again.
    _VrexStartAdapterForTest(node, parameters, link_settings, 1);
    // Both fields are set in the caller's own parameters and are not put back before the return.
    parameters->PacketFormat = kVrexSteerVlanFormat;
    parameters->TxQueueNumber = VREX_NO_LIMIT;
    uint32_t classes = 0;
    // Turns the arbiter on and gets the number of traffic classes, from which the rounds derive
    // both the number of frames and the expected queues.
    uint32_t result = KopSetHwDcbArbiterConfiguration(handle, 1, &classes);
    if (result != KOP_SUCCESS) {
        // The start step ran: the adapter does not stay started for nothing.
        _VrexFeatureUnits(node, 0);
        KopStopAdapter(handle);
        return result;
    }
    KopDebugPrint(kVrexSteerProgress, "Running DCE Arbiter test");
    _VrexFeatureLoopbackStep(node, link_settings);
    _VrexFeatureLinkWait(node, parameters, stop);
    _VrexFeatureAddressStep(node);
    uint8_t* frame = nullptr;
    uint8_t* receive = nullptr;
    if (!VrexSteerBuffers(&frame, &receive)) {
        result = KOP_NOT_ENOUGH_SPACE;
    } else if (node->HeaderStack == nullptr && _VrexAllocatePacketHeaderStack(node) != KOP_SUCCESS) {
        result = KOP_NOT_ENOUGH_SPACE;
    } else {
        result = VrexSteerDceRounds(node, parameters, stop, classes, frame, receive);
    }
    _VrexFeatureUnits(node, 0);
    KopStopAdapter(handle);
    // The arbiter is switched off after the adapter has stopped, whether the frames passed or not.
    // The class count is no longer used, but the call takes its address.
    KopSetHwDcbArbiterConfiguration(handle, 0, &classes);
    VrexSteerFreeBuffers(frame, receive);
    return result;
}
