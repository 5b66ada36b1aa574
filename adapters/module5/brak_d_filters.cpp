// The 40G family's offload, filter, VLAN and virtualisation tests (brak_d_filters.h).
#include "brak_d_filters.h"

#include <cstring>

#include "brak_common.h"
#include "brak_d.h"
#include "brak_i.h"
#include "brak_phy.h"
#include "brak_txrx.h"
#include "kop.h"
#include "kopgeneric.h"
#include "vrexengine_i.h"
#include "vrexfeature_i.h"
#include "vrexpacket.h"

namespace {

// The kFilt log constants in this group are masks for the first argument of KopDebugPrint; the
// Zonq, tunnel and mailbox helpers each log under their own one.
constexpr uint32_t kFiltEntry = KOP_DEBUG_SDK_FUNCTION;
constexpr uint32_t kFiltProgress = 0x100000;
constexpr uint32_t kFiltFailure = 0x900000;
constexpr uint32_t kFiltZonqLog = 0x18;
constexpr uint32_t kFiltTunnelLog = KOP_DEBUG_INITIALIZATION;

// The loopback mode the port VLAN test runs in, so that its own frames come back to it; its
// clean-up sets mode 0 again.
constexpr uint32_t kFiltSwitchLoopback = 6;
constexpr uint32_t kFiltPromiscuousAll = 7;

// Port VLAN test.
constexpr uint64_t kFiltVlanFormat = 0xFFFFFFFFFF030001ULL;
// One round per frame. Round numbers 1 to 4095 give VLANs 1 to 4095, and 4096 masks to 0, which
// FiltNextVlan turns into 1, so VLAN 1 is run twice.
constexpr uint32_t kFiltVlanFrames = 4096;
// The VLAN ID is the low 12 bits of an 802.1Q tag; the upper four carry priority and drop
// eligibility and must not take part in a comparison.
constexpr uint16_t kFiltVlanMask = 0x0FFF;
// VLANs divisible by this also get the negative check: 50, 100 and so on up to 4050, which makes
// 81 of the 4096 rounds.
constexpr uint32_t kFiltVlanNegativeEvery = 50;
// A 14-byte Ethernet header plus the 4 bytes a VLAN tag adds.
constexpr uint32_t kFiltVlanHeaderBytes = 18;
// The two MAC addresses take 12 bytes and the tag's EtherType two more, so the tag value itself
// starts at byte 14.
constexpr uint32_t kFiltVlanTagOffset = 14;
constexpr size_t kFiltVsiDefaultVlan = 8;  // byte of the default VLAN in the VSI parameters

// Wake-up test.
constexpr uint64_t kFiltWakeFormat = 0xFFFFFFFFFF37000EULL;
constexpr uint32_t kFiltWakeFilters = 0xF00FF;
constexpr uint32_t kFiltWakeSettleMs = 400;
constexpr uint32_t kFiltWakeArmMs = 100;
constexpr uint32_t kFiltWakeMagic = 0x2;

// Receive descriptor status word: done and end of packet, checksum errors, packet type.
constexpr uint64_t kFiltDescDone = 0x3;
// Bits 22 to 24 of the status word; the SCTP check treats any one of them as a checksum error.
constexpr uint64_t kFiltDescChecksumErrors = 0x7ULL << 22;
constexpr uint32_t kFiltDescPacketTypeShift = 30;
constexpr uint32_t kFiltPtypeSctpShift = 18;
constexpr uint32_t kFiltPtypeSctp = 0x3;
// 14 bytes of Ethernet header, 20 of IPv4 header and the first 8 of the SCTP header (ports and
// verification tag). This holds only for an untagged frame whose IPv4 header has no options.
constexpr uint32_t kFiltSctpCrcOffset = 42;
constexpr uint32_t kFiltSctpTxOffload = 0x200000;

// MAC/VLAN elements of the multi-queue set-up.
constexpr uint32_t kFiltMacVlanBytes = 16;
// In an add element the MAC address is at byte 0, the VLAN at 6, the flags at 8 and the queue at
// 10. The VLAN used here must equal kFiltRemoveVlan, because the removal has to describe the same
// filters.
constexpr uint16_t kFiltAddVlan = 0x0001;
constexpr uint16_t kFiltAddFlags = 0x0009;  // perfect match, to the element's queue
constexpr uint16_t kFiltRemoveVlan = 0x0001;
// One byte wide, unlike the 16-bit flags of an add element, though both sit at byte 8.
constexpr uint8_t kFiltRemoveFlags = 1;

// The tunnel (cloud) filter element.
constexpr uint32_t kFiltCloudBytes = 64;
constexpr uint32_t kFiltCloudInnerMac = 6;
constexpr uint32_t kFiltCloudFlags = 30;
constexpr uint16_t kFiltCloudFlagsValue = 0x008A;
constexpr uint32_t kFiltCloudQueue = 40;
constexpr uint16_t kFiltCloudQueueValue = 1;

// Mailbox test.
constexpr uint32_t kFiltIovFlags = 0xFF000000;
constexpr uint32_t kFiltIovLog = 0x100000;
constexpr uint32_t kFiltIovBufferBytes = 64;

// Stores the value low byte first whatever the host's byte order, and at any alignment: 0x008A
// becomes 8A 00.
void FiltPut16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

// The family state of a handle this module opened, else null.
KopBrakFamilyState* FiltState(VREX_ADAPTER_NODE* node) {
    // The handle has to be proved valid before its function table is read.
    if (node == nullptr || !_KopIsAdapterHandleValid(node->Handle, __FILE__, __LINE__)) return nullptr;
    // The release function serves as the family mark: a valid handle that carries another one is
    // turned away before its state is taken for a KopBrakFamilyState.
    if (node->Handle->Functions.ReleaseAdapter != _KopBrakReleaseAdapter) return nullptr;
    return _KopBrakState(node->Handle);
}

// Keeps the low 12 bits and skips VLAN 0, which in a tag means that no VLAN is given: 4095 stays
// 4095, while 4096 becomes 1.
uint16_t FiltNextVlan(uint32_t value) {
    const auto vlan = static_cast<uint16_t>(value & kFiltVlanMask);
    return vlan == 0 ? 1 : vlan;
}

// ---- port VLAN ----

// One frame of the port VLAN test on VLAN `vlan` (enabled by the caller): it must come back tagged
// with it and, on a negative round, be dropped once the VSI tags with the next VLAN.
uint32_t FiltVlanFrame(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, int32_t* stop, uint16_t vlan,
                       uint8_t* frame, uint8_t* receive) {
    KOP_ADAPTER_HANDLE handle = node->Handle;
    const uint32_t length = _VrexBuildTestPacket(node, parameters, node->MacAddress, 0, nullptr, frame);
    uint32_t options = 1;
    _VrexSendOnePacket(node, parameters, KopGetCurrentTxQueue(handle), frame, length, &options);
    // Passed by address to the poll, so it is set to the full buffer size before each of the two
    // receptions.
    uint32_t received = VREX_FRAME_BUFFER_SIZE;
    uint32_t flags = 0;
    uint32_t status =
        _VrexPollForAndReceivePacket(node, parameters, KopGetCurrentRxQueue(handle), receive, &received, stop, &flags);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kFiltFailure, "Error in VLAN Filtering.  Packet not received.\n");
        return status;
    }
    // The fields are swapped in a copy, which leaves the received frame as it arrived.
    uint8_t header[kFiltVlanHeaderBytes];
    std::memcpy(header, receive, sizeof(header));
    _VrexSwapVlanHeaderFields(header);
    uint16_t tag = 0;
    std::memcpy(&tag, header + kFiltVlanTagOffset, sizeof(tag));
    // Only the ID is compared, so priority bits do not matter: a tag of 0x2005 matches VLAN 5.
    if ((tag & kFiltVlanMask) != vlan) {
        KopDebugPrint(kFiltFailure, "Error in VLAN Filtering. VLAN tag is incorrect.\n");
        return VREX_PACKET_FAILED_VALIDATION_VLAN_TAG;
    }
    // Most rounds end here with success; VLAN 50, for example, goes on to the negative check.
    if (vlan % kFiltVlanNegativeEvery != 0) return KOP_SUCCESS;

    // The caller enabled filtering for this round's VLAN only. In round 50 the VSI now tags with
    // 51, for which the round set up no filter, so the same frame must no longer arrive.
    if (_KopBrakChangeVlanTag(handle, FiltNextVlan(vlan + 1u)) != KOP_SUCCESS) {
        KopDebugPrint(kFiltFailure, "Error, can't change VLAN tag for negative test case.\n");
        return VREX_HW_CONFIGURATION_FAILURE;
    }
    options = 1;
    _VrexSendOnePacket(node, parameters, KopGetCurrentTxQueue(handle), frame, length, &options);
    received = VREX_FRAME_BUFFER_SIZE;
    status =
        _VrexPollForAndReceivePacket(node, parameters, KopGetCurrentRxQueue(handle), receive, &received, stop, &flags);
    // Here the missing packet is the pass. Any other status, a received packet as much as a
    // different poll error, is reported as an unexpected packet.
    if (status != VREX_EXPECTED_PACKET_NOT_RECEIVED) {
        KopDebugPrint(kFiltFailure, "Error in VLAN Filtering. Received packet that shouldn't be received.\n");
        return VREX_RECEIVED_UNEXPECTED_PACKET;
    }
    return KOP_SUCCESS;
}

// Each round enables one VLAN, exchanges its frame and disables the VLAN again, so that no more
// than one of the test's filters is meant to be active at a time. The first failure ends the test.
uint32_t FiltVlanRounds(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, int32_t* stop, uint8_t* frame,
                        uint8_t* receive) {
    KOP_ADAPTER_HANDLE handle = node->Handle;
    for (uint64_t i = 0; i < parameters->PacketsToSend; ++i) {
        node->TestState = 7;
        const uint16_t vlan = FiltNextVlan(static_cast<uint32_t>(i + 1));
        uint32_t status = _KopBrakSetupVlanFilteringEx(handle, 1, 1, vlan);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kFiltFailure, "Error, can't configure VLAN filtering.\n");
        } else {
            status = FiltVlanFrame(node, parameters, stop, vlan, frame, receive);
        }
        if (status != KOP_SUCCESS) {
            // The VLAN is released on the failure path too, even when enabling it was what failed.
            // The result of this call is dropped so that the caller gets the first error.
            _KopBrakSetupVlanFilteringEx(handle, 0, 1, vlan);
            return status;
        }
        status = _KopBrakSetupVlanFilteringEx(handle, 0, 1, vlan);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kFiltFailure, "Error, can't release VLAN configuration.\n");
            // A failed release is tried once more, but the status returned stays that of the first
            // attempt.
            _KopBrakSetupVlanFilteringEx(handle, 0, 1, vlan);
            return status;
        }
    }
    return KOP_SUCCESS;
}

// ---- wake-up ----

// The defaults the test runs with when the caller gives no link settings: the family's default
// link settings in the node's default loopback mode.
void FiltWakeDefaults(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* settings) {
    // Must come first: the size and loopback mode written below replace whatever this call put in
    // those two fields.
    _VrexBrakGetDefaultLinkSettings(node, settings);
    settings->Size = sizeof(*settings);
    settings->LoopbackMode = node->DefaultLoopbackMode;
}

// Arms the wake-up filters, sends one frame to itself and passes only if the frame is received and
// the adapter also recorded the wake-up event. The caller has already started the adapter, waited
// for link and allocated both buffers.
uint32_t FiltWakeFrame(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, int32_t* stop, uint8_t* frame,
                       uint8_t* receive) {
    KOP_ADAPTER_HANDLE handle = node->Handle;
    KopDelayMilliseconds(kFiltWakeSettleMs);
    // Has to be set before the frame is built, since the builder is handed these parameters.
    parameters->PacketFormat = kFiltWakeFormat;
    // The header stack belongs to the node: it is allocated only when there is none yet and is not
    // freed here.
    if (node->HeaderStack == nullptr && _VrexAllocatePacketHeaderStack(node) != KOP_SUCCESS) {
        return KOP_RESOURCE_ALLOCATION_FAILED;
    }
    const uint32_t length = _VrexBuildWakeUpTestFrame(node, parameters, frame);

    // The order matters: filters are set and old status is cleared before the frame goes out, so
    // that a bit found afterwards comes from this frame and not from an earlier event. The delay
    // gives the setting time to take effect.
    KopSetWakeUpFilters(handle, kFiltWakeFilters);
    KopClearWakeUpStatus(handle);
    KopDelayMilliseconds(kFiltWakeArmMs);
    uint32_t status = _VrexSendOnePacket(node, parameters, KopGetCurrentTxQueue(handle), frame, length, nullptr);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kFiltFailure, "VrexTestWakeUpFilters: Error, packet did not transmit.\n");
        return status;
    }
    uint32_t received = VREX_FRAME_BUFFER_SIZE;
    uint32_t flags = 0;
    status =
        _VrexPollForAndReceivePacket(node, parameters, KopGetCurrentRxQueue(handle), receive, &received, stop, &flags);
    // These two outcomes get a message of their own; any other poll error is returned by the check
    // below without one.
    if (status == VREX_PACKET_FAILED_VALIDATION) {
        KopDebugPrint(kFiltFailure, "VrexTestWakeUpFilters: Packet validation error.\n");
    } else if (status == VREX_EXPECTED_PACKET_NOT_RECEIVED) {
        KopDebugPrint(kFiltFailure, "VrexTestWakeUpFilters: Packet was not received.\n");
    }
    if (status != KOP_SUCCESS) return status;
    KopDebugPrint(kFiltProgress, "VrexTestWakeUpFilters: Test successfully received packet.\n");
    // Starts at 0, so if the status call stores nothing the test ends as not detected.
    uint32_t wake = 0;
    KopGetWakeUpStatus(handle, &wake);
    // Only bit 1 decides: a status of 0x6 passes, 0x1 does not.
    if ((wake & kFiltWakeMagic) != 0) {
        KopDebugPrint(kFiltProgress, "VrexTestWakeUpFilters: Filter check for MAG / MC / BC passed!\n");
        return KOP_SUCCESS;
    }
    KopDebugPrint(kFiltFailure, "VrexTestWakeUpFilters: Error, filter check fail for MAG / MC / BC.\n");
    return VREX_ADAPTER_DID_NOT_PROPERLY_DETECT;
}

// ---- Zonq ----

uint32_t FiltZonqEnable(VREX_ADAPTER_NODE* node, KopBrakFamilyState* state, const uint8_t* address,
                        uint32_t* queue_count, uint32_t* second_count, uint32_t* enabled_queues, uint8_t* flag) {
    *queue_count = VREX_BRAK_ZONQ_QUEUES;
    *second_count = 1;
    *enabled_queues = VREX_BRAK_ZONQ_QUEUES;
    *flag = 1;
    // Zeroed so that the bytes of each 16-byte element that are not filled in below, 12 to 15, go
    // to the firmware as 0.
    uint8_t elements[VREX_BRAK_ZONQ_QUEUES * kFiltMacVlanBytes] = {};
    for (uint32_t q = 0; q < VREX_BRAK_ZONQ_QUEUES; ++q) {
        uint8_t* element = elements + q * kFiltMacVlanBytes;
        // Gives every queue an address of its own, derived from the adapter's address and the
        // queue number. FiltZonqDisable repeats the same derivation to name the filters it
        // removes, so the two must stay in step.
        _KopDeriveMacAddress(address, q, element);
        FiltPut16(element + 6, kFiltAddVlan);
        FiltPut16(element + 8, kFiltAddFlags);
        FiltPut16(element + 10, static_cast<uint16_t>(q));
    }
    // All filters go out in one admin command, before any queue is selected.
    if (brak_aq_add_macvlan(&state->Hw, static_cast<uint16_t>(state->MainVsiSeid), elements, VREX_BRAK_ZONQ_QUEUES,
                            nullptr) != BRAK_SUCCESS) {
        KopDebugPrint(kFiltZonqLog, "Unable to create MAC/VLAN filters\n");
        return VREX_HW_CONFIGURATION_FAILURE;
    }
    // Selecting each queue in turn leaves the last one as the current receive queue;
    // FiltZonqDisable goes back to queue 0. If a queue fails, the filters added above are still in
    // place and the output values are already written.
    for (uint32_t q = 0; q < VREX_BRAK_ZONQ_QUEUES; ++q) {
        if (KopSetCurrentRxQueue(node->Handle, q) != KOP_SUCCESS) {
            KopDebugPrint(kFiltZonqLog, "Unable to enable RX queue for Zonq\n");
            return VREX_HW_CONFIGURATION_FAILURE;
        }
    }
    return KOP_SUCCESS;
}

// The removal covers the caller's count, bounded by the filters the set-up adds.
uint32_t FiltZonqDisable(VREX_ADAPTER_NODE* node, KopBrakFamilyState* state, const uint8_t* address, uint32_t count) {
    // The element array has room for VREX_BRAK_ZONQ_QUEUES entries; a larger count from the caller
    // would make the loop write past its end.
    if (count > VREX_BRAK_ZONQ_QUEUES) count = VREX_BRAK_ZONQ_QUEUES;
    uint8_t elements[VREX_BRAK_ZONQ_QUEUES * kFiltMacVlanBytes] = {};
    for (uint32_t q = 0; q < count; ++q) {
        uint8_t* element = elements + q * kFiltMacVlanBytes;
        _KopDeriveMacAddress(address, q, element);
        FiltPut16(element + 6, kFiltRemoveVlan);
        element[8] = kFiltRemoveFlags;
    }
    // The result is only kept here and checked after the receive resources are freed and both
    // current queues are back at 0, so a failed removal does not skip that clean-up.
    const int32_t removed = brak_aq_remove_macvlan(&state->Hw, static_cast<uint16_t>(state->MainVsiSeid), elements,
                                                   static_cast<uint16_t>(count), nullptr);
    KopFreeReceiveResources(node->Handle);
    KopSetCurrentTxQueue(node->Handle, 0);
    KopSetCurrentRxQueue(node->Handle, 0);
    if (removed != BRAK_SUCCESS) {
        KopDebugPrint(kFiltZonqLog, "Unable to remove MAC/VLAN filters\n");
        return VREX_HW_CONFIGURATION_FAILURE;
    }
    return KOP_SUCCESS;
}

// ---- tunnel filters ----

void FiltCloudElement(uint8_t* element) {
    // Builds the one filter of the tunnel test: broadcast inner MAC address in bytes 6 to 11,
    // flags at 30, queue 1 at 40, zero elsewhere. Adding and removing both use it, so they
    // describe the same filter.
    std::memset(element, 0, kFiltCloudBytes);
    std::memset(element + kFiltCloudInnerMac, 0xFF, 6);
    FiltPut16(element + kFiltCloudFlags, kFiltCloudFlagsValue);
    FiltPut16(element + kFiltCloudQueue, kFiltCloudQueueValue);
}

// ---- IOV mailbox ----

uint32_t FiltIovFail(const char* text) {
    // Logs the reason and returns the common failure code, which lets a caller fail in one
    // statement. The text brings its own line end.
    KopDebugPrint(kFiltIovLog, "_VrexBrakTestIovMailbox: %s", text);
    return VREX_IOV_TEST_FAILED;
}

bool FiltIovSame(const uint8_t* buffer, uint16_t length) {
    // The length is compared first, so a message that is cut short or has extra bytes fails even
    // if its start matches.
    return length == sizeof(VREX_BRAK_IOV_MESSAGE) &&
           std::memcmp(buffer, VREX_BRAK_IOV_MESSAGE, sizeof(VREX_BRAK_IOV_MESSAGE)) == 0;
}

// Sends the same message from VF to PF and then from PF to VF, checking the content after each
// leg. The first failure ends the exchange; releasing the VF is left to the caller.
uint32_t FiltIovExchange(VREX_ADAPTER_NODE* node, KOP_VF_HANDLE vf) {
    uint8_t message[sizeof(VREX_BRAK_IOV_MESSAGE)];
    std::memcpy(message, VREX_BRAK_IOV_MESSAGE, sizeof(message));
    if (KopVfSendMessageToPf(vf, message, sizeof(message)) != KOP_SUCCESS) {
        return FiltIovFail("failed to send message from VF to PF\n");
    }
    uint8_t buffer[kFiltIovBufferBytes] = {};
    uint16_t length = sizeof(buffer);  // the capacity on entry
    if (KopVfReceiveMessageFromVf(node->Handle, buffer, &length) != KOP_SUCCESS) {
        return FiltIovFail("PF failed to receive message from VF\n");
    }
    if (!FiltIovSame(buffer, length)) return FiltIovFail("Incorrect message received from VF\n");
    // The VF number 0 is the one _VrexBrakTestIovMailbox opened.
    if (KopVfSendMessageToVf(node->Handle, 0, message, sizeof(message)) != KOP_SUCCESS) {
        return FiltIovFail("failed to send message from PF to VF\n");
    }
    // Clears the message of the first leg; otherwise a receive that stored nothing could pass the
    // comparison with the old bytes. The length is set back to the capacity for the same call.
    std::memset(buffer, 0, sizeof(buffer));
    length = sizeof(buffer);
    if (KopVfReceiveMessageFromPf(vf, buffer, &length) != KOP_SUCCESS) {
        return FiltIovFail("VF failed to receive message from PF\n");
    }
    if (!FiltIovSame(buffer, length)) return FiltIovFail("Incorrect message received from PF\n");
    return KOP_SUCCESS;
}

// The main VSI's default VLAN as the module last read or wrote it (the family state keeps the VSI
// parameters of every read and update); 0 when the handle is not an opened 40G one.
uint16_t FiltDefaultVlan(VREX_ADAPTER_NODE* node) {
    const KopBrakFamilyState* state = FiltState(node);
    if (state == nullptr) return 0;
    // Reads the copy in memory and sends no command to the adapter. The value is stored low byte
    // first: bytes 32 00 give VLAN 50.
    const uint8_t* at = &state->MainVsi.info[kFiltVsiDefaultVlan];
    return static_cast<uint16_t>(at[0] | at[1] << 8);
}

}  // namespace

// Prepares the adapter, lets FiltVlanRounds do the testing and then undoes the set-up on every
// path, including a failed allocation. Only the three early parameter checks return without
// clean-up, as nothing has been changed by then.
uint32_t _VrexBrakTestPortVlan(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                               KOP_LINK_SETTINGS* link_settings, int32_t* stop) {
    KopDebugPrint(kFiltEntry, "Entering: %s\n", __func__);
    if (node == nullptr || parameters == nullptr || stop == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    parameters->PacketFormat = kFiltVlanFormat;
    parameters->PacketsToSend = kFiltVlanFrames;
    // Stripping must be off: FiltVlanFrame reads the tag from the received bytes, where stripping
    // would have removed it.
    parameters->VlanStrippingEnabled = 0;
    parameters->VlanFilteringEnabled = 1;
    _VrexStartAdapterForTest(node, parameters, link_settings, 1);
    // Each round makes its VLAN the VSI's default one, which disabling the filter leaves in place:
    // the clean-up puts back the one found here.
    const uint16_t found_vlan = FiltDefaultVlan(node);
    // Promiscuous reception would let frames past the filter, and the negative rounds would then
    // receive what they expect to be dropped.
    KopSetPromiscuousMode(handle, 0);
    KopSetTxDescriptorType(handle, 0);
    KopSetRxDescriptorType(handle, 0);
    KopDebugPrint(kFiltProgress, "Running VLAN test with disabled VIDs\n");
    _KopBrakSetLoopbackMode(handle, kFiltSwitchLoopback);
    _VrexWaitForLinkOrDelay(node, stop, 0, parameters->IgnoreLinkStatus);
    // The test frames are built with node->MacAddress, so it is refreshed from the adapter before
    // the first round.
    KopReadAdapterMacAddress(handle, node->MacAddress);
    auto* frame = static_cast<uint8_t*>(KOP_ALLOCATE(VREX_FRAME_BUFFER_SIZE));
    auto* receive = static_cast<uint8_t*>(KOP_ALLOCATE(VREX_FRAME_BUFFER_SIZE));
    // The result that stands when either buffer could not be allocated and no round is run.
    uint32_t result = VREX_NO_TRANSMIT_RESOURCE_AVAILABLE;
    if (frame != nullptr && receive != nullptr) result = FiltVlanRounds(node, parameters, stop, frame, receive);

    // Both units are stopped before the VLAN, loopback and promiscuous settings are put back, so
    // no traffic runs while they change.
    KopSetTransmitUnit(handle, 0);
    KopSetReceiveUnit(handle, 0);
    // Writes the VLAN only if the rounds changed it; without this the adapter would keep the VLAN
    // of the last round as its default.
    if (FiltDefaultVlan(node) != found_vlan) _KopBrakChangeVlanTag(handle, found_vlan);
    _KopBrakSetLoopbackMode(handle, 0);
    KopSetPromiscuousMode(handle, kFiltPromiscuousAll);
    KopStopAdapter(handle);
    // One allocation may have succeeded while the other failed, so each buffer is checked by
    // itself.
    if (frame != nullptr) KOP_FREE(frame);
    if (receive != nullptr) KOP_FREE(receive);
    node->TestState = 0;
    return result;
}

// Runs FiltWakeFrame between start and stop of the adapter. After the parameter checks every
// outcome passes through the same clean-up: loopback off, link reset, buffers freed, adapter
// stopped.
uint32_t _VrexBrakTestWakeUpFilters(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                    KOP_LINK_SETTINGS* link_settings, int32_t* stop, void* /*first*/,
                                    void* /*second*/) {
    KopDebugPrint(kFiltProgress, "Running Brak Wake Up Filters Test\n");
    if (node == nullptr || parameters == nullptr || stop == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    KOP_LINK_SETTINGS defaults{};
    KOP_LINK_SETTINGS* settings = link_settings;
    // The local defaults must live until the end of the function, because settings is used again
    // for the final link reset.
    if (settings == nullptr) {
        FiltWakeDefaults(node, &defaults);
        settings = &defaults;
    }
    _VrexStartAdapterForTest(node, parameters, settings, 1);
    _VrexResetLinkForTest(node, settings);
    auto* frame = static_cast<uint8_t*>(KOP_ALLOCATE(VREX_FRAME_BUFFER_SIZE));
    auto* receive = static_cast<uint8_t*>(KOP_ALLOCATE(VREX_FRAME_BUFFER_SIZE));
    uint32_t result = KOP_SUCCESS;
    // Memory is checked before the link wait, so an allocation failure is reported at once. Unlike
    // the port VLAN test, this one gives up when the wait reports no link.
    if (frame == nullptr || receive == nullptr) {
        result = KOP_RESOURCE_ALLOCATION_FAILED;
    } else if (!_VrexWaitForLinkOrDelay(node, stop, 0, parameters->IgnoreLinkStatus)) {
        result = KOP_ADAPTER_HAS_NO_LINK;
    } else {
        result = FiltWakeFrame(node, parameters, stop, frame, receive);
    }
    // Takes the link out of loopback with the reset below. When the caller passed its own
    // settings, this writes to the caller's structure, whose loopback mode is 0 afterwards.
    settings->LoopbackMode = 0;
    KopResetLink(handle, settings, nullptr);
    if (frame != nullptr) KOP_FREE(frame);
    if (receive != nullptr) KOP_FREE(receive);
    KopStopAdapter(handle);
    return result;
}

// Supplies this family's descriptor mask to the shared receive check: both the done and the
// end-of-packet bit are required. The verdict comes back through checksum_good, separate from the
// returned status.
uint32_t _VrexBrakReceiveAndCheckIpv4Checksum(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                              int32_t* /*ignored*/, uint8_t* checksum_good) {
    if (node == nullptr || checksum_good == nullptr) return KOP_INVALID_PARAMETER;
    return _VrexReceiveAndCheckIpv4(node, parameters, checksum_good, kFiltDescDone, kFiltFailure, nullptr);
}

// Checks one received SCTP frame in one of two ways. With transmit CRC offload on, the CRC in the
// frame must be the expected one; otherwise the receive side is tested and the descriptor's error
// bits must fit the pass number.
uint32_t _VrexBrakCheckSctpInRxDesc(VREX_ADAPTER_NODE* node, uint64_t /*ignored*/, uint64_t status_word,
                                    uint32_t expected_crc, uint8_t* frame, uint8_t pass) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    // Masking with the count minus one keeps the index inside the lookup table, and selects the
    // right bits only as long as BRAK_PTYPE_COUNT is a power of two.
    const auto ptype = static_cast<uint32_t>(status_word >> kFiltDescPacketTypeShift) & (BRAK_PTYPE_COUNT - 1);
    // Both bits, 18 and 19, must be set in the table entry: 0x000C0000 counts as SCTP, 0x00040000
    // does not.
    const bool sctp = ((brak_ptype_lookup[ptype] >> kFiltPtypeSctpShift) & kFiltPtypeSctp) == kFiltPtypeSctp;
    if ((status_word & kFiltDescDone) != kFiltDescDone || !sctp || frame == nullptr) {
        KopDebugPrint(kFiltFailure, "SCTP packet is not recognized.\n");
        return VREX_PACKET_FAILED_VALIDATION;
    }
    const bool errors = (status_word & kFiltDescChecksumErrors) != 0;
    if ((KopGetOffloadMode(node->Handle) & kFiltSctpTxOffload) != 0) {
        const uint8_t* at = frame + kFiltSctpCrcOffset;
        // Assembled with the first byte highest, so 12 34 56 78 reads as 0x12345678; expected_crc
        // must be given in that same order.
        const uint32_t crc = uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | at[3];
        KopDebugPrint(kFiltProgress, "\nPacketChecksum in Rx'd buffer = %08X\n", crc);
        // A matching CRC is not enough: the receive side must not have flagged a checksum error
        // either.
        if (!errors && crc == expected_crc) {
            KopDebugPrint(kFiltProgress, "SCTP Tx CRC offload passed.\n");
            return KOP_SUCCESS;
        }
        KopDebugPrint(kFiltFailure, "SCTP CRC offload failed.\n");
        KopDebugPrint(kFiltFailure, "Checksum = %08X.  Expected checksum = %08X.\n", crc, expected_crc);
        return VREX_PACKET_FAILED_VALIDATION;
    }
    // Pass 1 expects the hardware to flag an error, so a set error bit is the success here. Any
    // other pass number expects a frame without errors.
    if (pass == 1) {
        if (errors) {
            KopDebugPrint(kFiltProgress, "TestPass1: SCTP CRC error bit set passed.\n");
            return KOP_SUCCESS;
        }
        KopDebugPrint(kFiltFailure, "TestPass1: SCTP CRC error bit set failed.\n");
        return VREX_PACKET_FAILED_VALIDATION;
    }
    if (!errors) {
        KopDebugPrint(kFiltProgress, "TestPass 0: SCTP CRC error bit not set passed.\n");
        return KOP_SUCCESS;
    }
    KopDebugPrint(kFiltFailure, "TestPass 0: SCTP CRC error bit not set failed.\n");
    return VREX_PACKET_FAILED_VALIDATION;
}

// Enabling writes all four outputs; disabling needs only queue_count, which it reads as the number
// of filters to remove. A caller therefore hands back the count it got from enabling.
uint32_t _VrexBrakSetupZonqForTest(VREX_ADAPTER_NODE* node, uint32_t* queue_count, uint32_t* second_count,
                                   uint32_t* enabled_queues, uint8_t* flag, uint8_t enable) {
    KopDebugPrint(kFiltEntry, "Entering: %s\n", __func__);
    KopBrakFamilyState* state = FiltState(node);
    if (state == nullptr || queue_count == nullptr) return KOP_INVALID_PARAMETER;
    if (enable != 0 && (second_count == nullptr || enabled_queues == nullptr || flag == nullptr)) {
        return KOP_INVALID_PARAMETER;
    }
    uint8_t address[6] = {};
    // Both directions derive the per-queue addresses from this one, so the adapter must report the
    // same address when disabling as it did when enabling, or the removal names other filters.
    if (KopReadAdapterMacAddress(node->Handle, address) != KOP_SUCCESS) {
        KopDebugPrint(kFiltZonqLog, "Unable to get MAC address\n");
        return VREX_HW_CONFIGURATION_FAILURE;
    }
    if (enable != 0) return FiltZonqEnable(node, state, address, queue_count, second_count, enabled_queues, flag);
    return FiltZonqDisable(node, state, address, *queue_count);
}

// Adds the single filter built by FiltCloudElement to the main VSI; the two unnamed arguments have
// no effect.
uint32_t _VrexBrakConfigureFiltersForTunneledPackets(VREX_ADAPTER_NODE* node, uint32_t /*value*/,
                                                     void* /*argument*/) {
    KopBrakFamilyState* state = FiltState(node);
    if (state == nullptr) return KOP_INVALID_PARAMETER;
    uint8_t element[kFiltCloudBytes];
    FiltCloudElement(element);
    if (brak_aq_add_cloud_filters(&state->Hw, static_cast<uint16_t>(state->MainVsiSeid), element, 1) !=
        BRAK_SUCCESS) {
        KopDebugPrint(kFiltTunnelLog,
                      "_VrexBrakConfigureFiltersForTunneledPackets: Cloud filter enablement failed\n");
        return VREX_HW_CONFIGURATION_FAILURE;
    }
    return KOP_SUCCESS;
}

uint32_t _VrexBrakCleeanUpFiltersForTunneledPackets(VREX_ADAPTER_NODE* node, uint32_t /*value*/,
                                                    void* /*argument*/) {
    KopBrakFamilyState* state = FiltState(node);
    if (state == nullptr) return KOP_INVALID_PARAMETER;
    const auto seid = static_cast<uint16_t>(state->MainVsiSeid);
    uint8_t element[kFiltCloudBytes];
    FiltCloudElement(element);
    uint32_t result = KOP_SUCCESS;
    // The returned result is decided by this first removal; that of the call further down is not
    // looked at.
    if (brak_aq_remove_cloud_filters(&state->Hw, seid, element, 1) != BRAK_SUCCESS) {
        KopDebugPrint(kFiltTunnelLog,
                      "_VrexBrakConfigureFiltersForTunneledPackets: Cloud filter enablement failed\n");
        result = VREX_HW_CONFIGURATION_FAILURE;
    }
    // Built afresh because the element was passed to the call above as writable memory.
    FiltCloudElement(element);
    brak_aq_remove_cloud_filters(&state->Hw, seid, element, 1);
    return result;
}

// Returns at once for any input, without touching the adapter.
uint32_t _VrexBrakTestMultipleRxQueues(VREX_ADAPTER_NODE* /*node*/, VREX_TXRX_PARAMETERS* /*parameters*/,
                                       KOP_LINK_SETTINGS* /*link_settings*/, int32_t* /*stop*/) {
    return KOP_NOT_IMPLEMENTED;
}

// The whole IOV test is the mailbox exchange; the stop flag is not consulted, so the exchange
// cannot be interrupted through it.
uint32_t _VrexBrakTestIov(VREX_ADAPTER_NODE* node, int32_t* /*stop*/) { return _VrexBrakTestIovMailbox(node); }

uint32_t _VrexBrakTestIovMailbox(VREX_ADAPTER_NODE* node) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KOP_VF_HANDLE vf = nullptr;
    if (KopVfInitializeAdapter(node->Handle, 0, &vf, kFiltIovFlags) != KOP_SUCCESS || vf == nullptr) {
        return FiltIovFail("failed to initialize virtual adapter\n");
    }
    // From here the VF is open, so the result is held back until the VF has been released, whether
    // the exchange passed or not.
    uint32_t result = FiltIovExchange(node, vf);
    // A failed release turns a passed exchange into a failure. After a failed exchange the code
    // stays the same, as both report VREX_IOV_TEST_FAILED, and only a second message is added.
    if (KopVfReleaseAdapter(vf) != KOP_SUCCESS) result = FiltIovFail("failed to release virtual adapter\n");
    return result;
}
