// VLAN filtering tests: a loopback over the enabled VLAN ids, then frames tagged with every
// disabled id, none of which may come back.
#include "vrexengine_i.h"
#include "vrexfeature_i.h"
#include "vrexops.h"
#include "vrexpacket.h"

namespace {

// Checks VLAN handling from both sides: enabled ids must pass a loopback, and disabled ids must
// not be received. The full test sets up filtering, runs the shared loopback and, if that passes,
// resets the adapter, sets filtering up again and sends the tagged frames itself. The client test
// does the loopback part alone, with fewer frames. Both write their settings into the caller's
// record and turn filtering off before they return the loopback's or the test's result.
constexpr uint32_t kVrexVlanEntry = KOP_DEBUG_SDK_FUNCTION;
constexpr uint32_t kVrexVlanProgress = KOP_DEBUG_DIAGNOSTIC;
constexpr uint32_t kVrexVlanFailure = 0x900000;
// The VLAN id field has 12 bits, so the ids run from 0 to 4095.
constexpr uint32_t kVrexVlanIds = 4096;
constexpr uint32_t kVrexVlanInsertTag = 5;  // report status, insert the tag of bits 16-31

// The loopback over the enabled ids, between the two log lines the VLAN tests share.
uint32_t VrexVlanLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, KOP_LINK_SETTINGS* link_settings,
                          int32_t* stop) {
    KopDebugPrint(kVrexVlanProgress, "Running VLAN test with enabled VIDs");
    // The record goes by value, so what the loopback changes in its copy does not reach the
    // caller.
    const uint32_t status = VrexTestLoopback(node, link_settings, 0, nullptr, stop, *parameters);
    KopDebugPrint(kVrexVlanProgress, "VLAN Loopback function testing enabled VIDs returned %08x", status);
    return status;
}

// Frames tagged with every disabled id; the filter must drop all of them.
uint32_t VrexVlanDisabledIds(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, int32_t* stop,
                             uint8_t* frame, uint8_t* receive) {
    KOP_ADAPTER_HANDLE handle = node->Handle;
    // One frame without a tag of its own serves for all ids, because the tag is inserted at the
    // send through the flags.
    const uint16_t length = _VrexBuildTestPacket(node, parameters, node->MacAddress, 0, nullptr, frame);
    for (uint32_t id = 0; id < kVrexVlanIds; ++id) {
        if (KopIsVlanIdEnabled(handle, id)) continue;
        // Id 100 (0x64) gives 0x640005. The variable is set afresh for each id, as the send gets
        // its address.
        uint32_t flags = id << 16 | kVrexVlanInsertTag;
        const uint32_t status =
            _VrexSendOnePacket(node, parameters, KopGetCurrentTxQueue(handle), frame, length, &flags);
        if (status != KOP_SUCCESS) KopDebugPrint(kVrexVlanEntry, "_VrexSendOnePacket failed with status %X", status);
    }
    uint32_t received = VREX_FRAME_BUFFER_SIZE;
    uint32_t flags = 0;
    uint32_t result = KOP_SUCCESS;
    // A single poll after all the sends is enough, since one received frame already fails the
    // test.
    const uint32_t status = _VrexPollForAndReceivePacket(node, parameters, KopGetCurrentRxQueue(handle), receive,
                                                         &received, stop, &flags);
    // Success here is the status for a missing packet. Any other status fails, including an error
    // of the poll itself.
    if (status != VREX_EXPECTED_PACKET_NOT_RECEIVED) {
        KopDebugPrint(kVrexVlanFailure, "Error in VLAN Filtering.  Packet received with a disabled VLAD ID.");
        result = VREX_PACKET_FAILED_VALIDATION;
    }
    // Undoes the matching call with 1 that the caller makes before this function.
    _VrexFeatureUnits(node, 0);
    KopStopAdapter(handle);
    return result;
}

}  // namespace

uint32_t _VrexGenericTestVlan(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                              KOP_LINK_SETTINGS* link_settings, int32_t* stop) {
    if (node == nullptr || parameters == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    KopDebugPrint(kVrexVlanEntry, "Entering: %s", "_VrexGenericTestVlan");
    // The reset comes before the setup below. The flag then goes into the loopback's copy of the
    // record, asking it not to reset the adapter again.
    if (!parameters->DontResetAdapter) {
        KopResetAdapter(handle);
        parameters->DontResetAdapter = 1;
    }
    KopSetTxDescriptorType(handle, 0);
    KopSetRxDescriptorType(handle, 0);
    // Frame kind 0x19 in bits 16 to 23 and payload pattern 1 in the low 16 bits.
    parameters->PacketFormat = 0xFFFFFFFFFF190001ULL;
    KopSetupVlanFiltering(handle, 1);
    parameters->PacketsToSend = kVrexVlanIds;
    parameters->VlanStrippingEnabled = 1;
    parameters->VlanFilteringEnabled = 1;
    uint32_t result = VrexVlanLoopback(node, parameters, link_settings, stop);

    // Both start as null so that the common exit can free whichever was allocated, also when the
    // second part is skipped.
    uint8_t* frame = nullptr;
    uint8_t* receive = nullptr;
    if (result == KOP_SUCCESS) {
        KopDebugPrint(kVrexVlanProgress, "Running VLAN test with disabled VIDs");
        KopResetAdapter(handle);
        _VrexFeatureLoopbackStep(node, link_settings);
        _VrexFeatureLinkWait(node, parameters, stop);
        // Repeated because the adapter was reset after the first setup.
        KopSetupVlanFiltering(handle, 1);
        _VrexFeatureAddressStep(node);
        _VrexFeatureUnits(node, 1);
        frame = static_cast<uint8_t*>(KOP_ALLOCATE(VREX_FRAME_BUFFER_SIZE));
        receive = static_cast<uint8_t*>(KOP_ALLOCATE(VREX_FRAME_BUFFER_SIZE));
        if (frame == nullptr || receive == nullptr) {
            KopDebugPrint(kVrexVlanFailure, "Can't allocade buffer for Tx or Rx packet.");
            result = VREX_NO_TRANSMIT_RESOURCE_AVAILABLE;
        } else {
            result = VrexVlanDisabledIds(node, parameters, stop, frame, receive);
        }
    }
    // Runs whether the test passed or failed, so the adapter is not left filtering.
    KopSetupVlanFiltering(handle, 0);
    _VrexFeatureRestoreDefaultLink(node);
    if (frame != nullptr) KOP_FREE(frame);
    if (receive != nullptr) KOP_FREE(receive);
    return result;
}

uint32_t _VrexClientTestVlan(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                             KOP_LINK_SETTINGS* link_settings, int32_t* stop) {
    if (node == nullptr || parameters == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    if (!parameters->DontResetAdapter) {
        KopResetAdapter(handle);
        parameters->DontResetAdapter = 1;
    }
    KopSetupVlanFiltering(handle, 1);
    KopSetTxDescriptorType(handle, 0);
    KopSetRxDescriptorType(handle, 0);
    parameters->PacketFormat = 0xFFFFFFFFFF030001ULL;
    // Ten frames instead of the full test's 4096, and no pass over the disabled ids.
    parameters->PacketsToSend = 10;
    parameters->VlanStrippingEnabled = 1;
    // The record has filtering off and stripping on, although the adapter's own VLAN filtering was
    // set up above.
    parameters->VlanFilteringEnabled = 0;
    const uint32_t result = VrexVlanLoopback(node, parameters, link_settings, stop);
    KopSetupVlanFiltering(handle, 0);
    return result;
}
