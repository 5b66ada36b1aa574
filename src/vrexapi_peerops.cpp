// Public operations over the peer protocol and the engine tests: time to link, timesync, the
// responder search, the peer and dual-adapter tests, command frames and the remote bit-error rate.
#include <cstring>

#include "vrexengine_i.h"
#include "vrexops.h"
#include "vrexpeer_i.h"

namespace {

constexpr uint32_t kVrexPopsTimesyncCapabilities = 0x8010000;
constexpr uint32_t kVrexPopsLinkSettingsSize = 36;

// The record of the remote bit-error-rate pair.
VREX_TXRX_PARAMETERS* VrexPopsBerRecord() {
    // The record comes from the heap, and the caller has to release it with KOP_FREE. Both callers
    // do so after their single engine call.
    VREX_TXRX_PARAMETERS* record = VrexAllocateTxRxParameters(0);
    if (record == nullptr) return nullptr;
    record->GenerateRandomPacketData = 1;
    record->PacketFormat = 0xFFFFFFFFFF010001;
    record->PacketSize = 1024;
    record->AcceptBroadcastPackets = 1;
    record->DisableK1 = 1;
    return record;
}

// Current settings, reset, then auto-negotiation on, no loopback, the advertised speed.
void VrexPopsBerLink(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* settings, uint32_t advertised) {
    *settings = KOP_LINK_SETTINGS{};
    // The size is filled in before the structure is handed to KopGetLinkSettings.
    settings->Size = kVrexPopsLinkSettingsSize;
    // Read before the reset, so the structure holds the settings from before it. The three fields
    // below are then changed in the copy only; the caller passes that copy on to the engine.
    KopGetLinkSettings(node->Handle, settings);
    KopResetAdapter(node->Handle);
    settings->AutoNegEnabled = 1;
    settings->LoopbackMode = 0;
    settings->AutoNegAdvertisedSpeedDuplex = advertised;
}

}  // namespace

// Returns a time in milliseconds and not a status, so a null node gives 0. The adapter's own slot
// is preferred, and the generic test is the fallback.
uint32_t VrexTestTimeToLink(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings, uint32_t time_limit_ms,
                            int32_t* stop) {
    if (node == nullptr) return 0;
    if (node->Functions.VrexFuncTestTimeToLink != nullptr) {
        uint32_t milliseconds = 0;
        // Only KOP_NOT_IMPLEMENTED leads to the generic test. With another status, failures
        // included, the time is returned as the slot left it, which is 0 if it wrote nothing.
        if (node->Functions.VrexFuncTestTimeToLink(node, link_settings, time_limit_ms, &milliseconds) !=
            KOP_NOT_IMPLEMENTED) {
            return milliseconds;
        }
    }
    // Stands in for a missing stop flag, so the generic test gets a valid pointer even when the
    // caller passes null.
    int32_t own = 0;
    return _VrexGenericTestTimeToLink(node, link_settings, stop != nullptr ? stop : &own, time_limit_ms);
}

uint32_t VrexTestTimesync(VREX_ADAPTER_NODE* node, VREX_TIMESYNC_PARAMETERS* timesync, int32_t* argument) {
    if (node == nullptr || timesync == nullptr) return KOP_INVALID_PARAMETER;
    // Tested before the queues, mode and clock are touched, so an adapter without the feature
    // keeps its settings.
    if (!KopIsOffloadCapable(node->Handle, kVrexPopsTimesyncCapabilities)) return VREX_TEST_FEATURE_NOT_SUPPORTED;
    KopSetCurrentTxQueue(node->Handle, timesync->TxrxParameters.TxQueueNumber);
    KopSetCurrentRxQueue(node->Handle, timesync->TxrxParameters.RxQueueNumber);
    KopSetTimesyncMode(node->Handle, timesync->Mode);
    KopSetTimesyncClockPeriod(node->Handle, timesync->ClockPeriod.Value, timesync->ClockPeriod.Exponent);
    // If no delay can be worked out for the requested period, SDP is switched off and the test
    // goes on without it. This changes the caller's structure, so the caller can see it
    // afterwards. The calculation is skipped when SDP is already off.
    if (timesync->SdpEnabled != 0 &&
        KopCalculateSdpDelay(node->Handle, timesync->SdpPeriod.Value, timesync->SdpPeriod.Exponent, 1) !=
            KOP_SUCCESS) {
        timesync->SdpEnabled = 0;
    }
    _VrexStartAdapterForTest(node, &timesync->TxrxParameters, nullptr, 1);
    node->TestState = 1;
    uint32_t status = KOP_NOT_IMPLEMENTED;
    // A mode of 0 selects the primary test, and a value other than 0 the secondary one.
    VREX_TIMESYNC_TEST slot = timesync->Mode != 0 ? node->Functions.VrexFuncTestTimesyncSecondaryMode
                                                  : node->Functions.VrexFuncTestTimesyncPrimaryMode;
    // With a null slot the status stays KOP_NOT_IMPLEMENTED, although the adapter has been
    // configured and started by then.
    if (slot != nullptr) status = slot(node, timesync, argument);
    node->TestState = 0;
    return status;
}

uint32_t VrexFindResponder(VREX_ADAPTER_NODE* node, uint8_t* responder, KOP_LINK_SETTINGS* link_settings,
                           int32_t* stop) {
    if (node == nullptr || responder == nullptr) return KOP_INVALID_PARAMETER;
    // The adapter is started here because the engine's search is given a running one, as in
    // VrexNetworkTest.
    _VrexStartAdapterForTest(node, nullptr, link_settings, 1);
    int32_t own = 0;
    return _VrexFindResponder(node, responder, link_settings, stop != nullptr ? stop : &own);
}

uint32_t VrexTestPeerSenderResponder(VREX_ADAPTER_NODE* node, const KOP_DEVICE_LOCATION* peer, int32_t* stop) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", "VrexTestPeerSenderResponder");
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Test peer sender responder\n");
    // Both blocks are allocated before the arguments are checked, so each path has to reach the
    // two frees at the end. A failed allocation gives the same KOP_INVALID_PARAMETER as a null
    // argument.
    VREX_TXRX_PARAMETERS* record = VrexAllocateTxRxParameters(0);
    auto* second = static_cast<VREX_ADAPTER_NODE*>(KOP_ALLOCATE(sizeof(VREX_ADAPTER_NODE)));
    uint32_t status = KOP_INVALID_PARAMETER;
    if (record != nullptr && second != nullptr && node != nullptr && stop != nullptr && peer != nullptr) {
        record->PacketFormat = 0xFFFFFFFFFF020001;
        record->VerifyReceiveData = 1;
        record->RestrictToExpectedSource = 1;
        record->PacketVerifyPercentage = 100;
        record->GenerateRandomPacketData = 1;
        record->GenerateRandomPayloadData = 1;
        record->GenerateRandomPacketSize = 1;
        record->GenerateRandomPayloadSize = 1;
        record->MinRandomPacketSize = 64;
        record->MaxRandomPacketSize = 1500;
        record->ConfirmEveryTransmit = 1;
        record->AcceptBroadcastPackets = 1;
        // Fills the second node from the peer's location. It must run first, because the location
        // is read back from that node below.
        _VrexFillAdapterNodeInfo(peer, second);
        uint64_t halves[2] = {};
        // Copies the first 16 bytes of the location into two 64-bit values, the form the
        // initializer takes. Using memcpy avoids reading the structure through a pointer of
        // another type.
        std::memcpy(halves, &second->Location, sizeof(halves));
        status = _VrexInitializeAdapterNode(halves[0], halves[1], nullptr, 1, 0xFF000000, second);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "Error: adapter initialization failed\n");
        } else {
            status = _VrexGenericTestPeerSenderResponder(node, second, record, stop);
        }
        // Decided by the handle and not by the status, so an initialization that failed after
        // opening the adapter is also released.
        if (second->Handle != nullptr) VrexReleaseAdapter(second);
        // Has to come before the node's memory is freed below, since it works on the node.
        _VrexFreeRegisterScript(second);
    }
    if (record != nullptr) KOP_FREE(record);
    if (second != nullptr) KOP_FREE(second);
    return status;
}

uint32_t VrexTestDualAdapterSenderResponder(VREX_ADAPTER_NODE* sender, VREX_ADAPTER_NODE* responder,
                                            VREX_TXRX_PARAMETERS* parameters, KOP_LINK_SETTINGS* link_settings,
                                            uint16_t data_length, uint8_t* data, int32_t* stop) {
    // Nothing is checked or changed on the way, so null arguments reach the engine test as they
    // are.
    return _VrexGenericTestDualAdapterSenderResponder(sender, responder, parameters, link_settings, data_length, data,
                                                      stop);
}

uint32_t VrexSendCommandFrame(VREX_ADAPTER_NODE* node, const uint8_t* data, const uint8_t* destination,
                              uint32_t command, uint32_t data_length) {
    if (node == nullptr || data == nullptr) return KOP_INVALID_PARAMETER;
    // The engine function takes the same values in a different order: destination and command come
    // before the data. The destination is passed on without a null check.
    return _VrexSendCommandFrame(node, destination, command, data, data_length);
}

uint32_t VrexPerformRemoteBerReceive(VREX_ADAPTER_NODE* node, uint32_t speed, uint64_t frames, int32_t* stop,
                                     uint64_t* statistics) {
    if (node == nullptr || statistics == nullptr) return KOP_INVALID_PARAMETER;
    VREX_TXRX_PARAMETERS* record = VrexPopsBerRecord();
    // Running out of memory is reported with the same status as a bad argument.
    if (record == nullptr) return KOP_INVALID_PARAMETER;
    record->PacketsToSend = frames;
    record->PacketsToReceive = frames;
    KOP_LINK_SETTINGS settings{};
    // The speed goes in as the advertised bit unchanged, whereas the transmit side first maps some
    // of its values.
    VrexPopsBerLink(node, &settings, speed);
    node->TestState = 1;
    const uint32_t status = _VrexRemoteBerReceive(node, &settings, record, stop, statistics);
    // The state is 1 only while the engine call runs, and it is cleared whatever the result.
    node->TestState = 0;
    KOP_FREE(record);
    return status;
}

uint32_t VrexPerformRemoteBerTransmit(VREX_ADAPTER_NODE* node, uint32_t speed_index, int32_t* stop) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    VREX_TXRX_PARAMETERS* record = VrexPopsBerRecord();
    if (record == nullptr) return KOP_INVALID_PARAMETER;
    record->ConfirmEveryTransmit = 1;
    // The default for values not listed in the switch: 0x20, for example, is advertised as 0x20
    // with a pacing of 2 microseconds.
    uint32_t advertised = speed_index;
    record->PacketPacingMicrosecondValue = 2;
    // The half and full duplex bits of a slow speed are merged into the full duplex one, with
    // longer pacing: 1 and 2 advertise 2 at 500 microseconds, 4 and 8 advertise 8 at 300.
    switch (speed_index) {
        case 1:
        case 2:
            advertised = 2;
            record->PacketPacingMicrosecondValue = 500;
            break;
        case 4:
        case 8:
            advertised = 8;
            record->PacketPacingMicrosecondValue = 300;
            break;
        default:
            break;
    }
    KOP_LINK_SETTINGS settings{};
    VrexPopsBerLink(node, &settings, advertised);
    node->TestState = 1;
    const uint32_t status = _VrexRemoteBerTransmit(node, &settings, record, stop);
    node->TestState = 0;
    // Freed only after the engine call has returned, since that call works with the record.
    KOP_FREE(record);
    return status;
}
