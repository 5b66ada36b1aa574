// Line loopback kept on across link changes, the time stamp test on received PTP frames, the
// Energy Efficient Ethernet test with its progress callback, and the IEEE statistics taken from
// the basic hardware statistics.
#include "vrexengine_i.h"
#include "vrexfeature_i.h"
#include "vrexops.h"
#include "vrexpacket.h"

namespace {

constexpr uint32_t kVrexLinkProgress = KOP_DEBUG_DIAGNOSTIC;
constexpr uint32_t kVrexLinkFailure = 0x900000;
constexpr uint32_t kVrexLinkChange = 0x2000;
constexpr uint32_t kVrexLinkPollMs = 250;
constexpr uint32_t kVrexTimeSyncRounds = 256;
constexpr uint64_t kVrexTimeSyncFormat = 0xFFFFFFFFFF370001ULL;
constexpr uint64_t kVrexEeeFormat = 0xFFFFFFFFFF020000ULL;
constexpr uint32_t kVrexEeeIndication = 7;
constexpr uint32_t kVrexEeeForce = 5;
constexpr uint32_t kVrexEeeCallbackMs = 250;
constexpr uint64_t kVrexEeeLimitMs = 30000;

// Parameter 7: the low power idle indication; a failed read counts as no indication.
bool VrexEeeInLowPowerIdle(KOP_ADAPTER_HANDLE handle) {
    uint32_t value = 0;
    // The status is tested before the value, so a failed read never reports idle.
    return KopGetEeeParameter(handle, kVrexEeeIndication, &value) == KOP_SUCCESS && value != 0;
}

// EEE counts as enabled when parameters 1, 2 and 3 are all non-zero.
bool VrexEeeWasEnabled(KOP_ADAPTER_HANDLE handle) {
    for (uint32_t parameter = 1; parameter <= 3; ++parameter) {
        uint32_t value = 0;
        if (KopGetEeeParameter(handle, parameter, &value) != KOP_SUCCESS || value == 0) return false;
    }
    return true;
}

}  // namespace

// Starts the adapter, then blocks until `*stop` becomes 1, asking for line loopback again after
// each reported link change. The result is the status of the latest loopback request, or that of
// the adapter start if no link change was seen.
uint32_t _VrexRunLineLoopbackUntilStopped(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings, int32_t* stop) {
    if (node == nullptr || stop == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    uint32_t status = _VrexStartAdapterForTest(node, nullptr, link_settings, 1);
    _VrexDetermineAndRunTxRxCallback(node);
    while (*stop != 1) {
        if (KopHasLinkChanged(handle)) {
            KopDebugPrint(kVrexLinkChange, "Link changed interrupt - querying");
            KopGetLinkState(handle, &node->LinkState);
            status = KopSetLineLoopback(handle, 1);
            // An adapter without line loopback would refuse every further request, so waiting for
            // the stop flag is pointless. The cleanup below still runs, and this status is
            // returned.
            if (status == KOP_NOT_IMPLEMENTED) break;
        }
        // Sets the polling pace: both a link change and the stop flag are noticed up to 250 ms
        // late.
        KopDelayMilliseconds(kVrexLinkPollMs);
    }
    KopSetLineLoopback(handle, 0);
    KopStopAdapter(handle);
    return status;
}

// Sends one prebuilt PTP frame up to 256 times and, after each successful receive, asks the
// adapter whether its time stamp is valid. The first failed send, validation error, missing frame
// or invalid stamp ends the test and becomes the result. Descriptor type 1 is used during the run
// and type 0 is set again at the end.
uint32_t _VrexGenericTestTimeSyncSupportinHw(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                             KOP_LINK_SETTINGS* link_settings, int32_t* stop) {
    if (node == nullptr || parameters == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    _VrexStartAdapterForTest(node, parameters, link_settings, 1);
    KopSetTxDescriptorType(handle, 1);
    KopSetRxDescriptorType(handle, 1);
    _VrexFeatureLoopbackStep(node, link_settings);
    _VrexFeatureLinkWait(node, parameters, stop);
    auto* frame = static_cast<uint8_t*>(KOP_ALLOCATE(VREX_FRAME_BUFFER_SIZE));
    auto* receive = static_cast<uint8_t*>(KOP_ALLOCATE(VREX_FRAME_BUFFER_SIZE));

    parameters->PacketFormat = kVrexTimeSyncFormat;
    parameters->AcceptBroadcastPackets = 1;
    // The stack belongs to the node and outlives a test, so it is emptied before the four headers
    // of this frame are added.
    _VrexClearPacketHeaderStack(node);
    for (uint32_t type : {VREX_HEADER_TCP, VREX_HEADER_IPV4, VREX_HEADER_PTP, VREX_HEADER_ETHERNET}) {
        _VrexAddPacketHeader(node, type);
    }
    KopDebugPrint(kVrexLinkProgress, "Running TimeSync support test");

    // Without buffers nothing can be sent: that is a failure, not a pass.
    uint32_t result = KOP_NOT_ENOUGH_SPACE;
    if (frame != nullptr && receive != nullptr) {
        // Built once, outside the loop: all rounds send the same bytes.
        const uint32_t length = _VrexBuildPacketFromHeaders(node, parameters, nullptr, 0, frame);
        result = KOP_SUCCESS;
        for (uint32_t round = 0; round < kVrexTimeSyncRounds; ++round) {
            const uint32_t sent = _VrexSendOnePacket(node, parameters, 0, frame, length, nullptr);
            if (sent != KOP_SUCCESS) {
                KopDebugPrint(kVrexLinkFailure, "Timesync Error, packet did not transmit.");
                result = sent;
                break;
            }
            // Set again each round, because the receive call takes the buffer's capacity here and
            // its address lets the call change it.
            uint32_t received = VREX_FRAME_BUFFER_SIZE;
            result = _VrexPollForAndReceivePacket(node, parameters, KopGetCurrentRxQueue(handle), receive, &received,
                                                  stop, nullptr);
            if (result == KOP_SUCCESS) {
                KopDebugPrint(kVrexLinkProgress, "TimeSync Test successfully received packet.");
                // A frame that arrives intact is not enough; without a valid stamp the round still
                // fails.
                if (KopCheckValidTimeStamp(handle) != KOP_SUCCESS) {
                    result = VREX_TIMESYNC_TEST_FAILED;
                    break;
                }
            } else if (result == VREX_PACKET_FAILED_VALIDATION) {
                KopDebugPrint(kVrexLinkFailure, "Packet validation error TimeSync test.");
                break;
            } else if (result == VREX_EXPECTED_PACKET_NOT_RECEIVED) {
                KopDebugPrint(kVrexLinkFailure, "Packet was not received TimeSync test.");
                break;
            }
        }
    }
    KopSetOffloadMode(handle, 0);
    if (frame != nullptr) KOP_FREE(frame);
    if (receive != nullptr) KOP_FREE(receive);
    KopSetTxDescriptorType(handle, 0);
    KopSetRxDescriptorType(handle, 0);
    KopStopAdapter(handle);
    return result;
}

// Runs periodically while `_VrexGenericTestEee` transmits and ends that transmission through the
// shared stop flag. `Stopped` records that the flag was raised here and not by the caller.
void _VrexEeeTestCallback(void* context) {
    auto* eee = static_cast<VREX_EEE_CALLBACK_CONTEXT*>(context);
    if (eee == nullptr || eee->Node == nullptr) return;
    KopDebugPrint(kVrexLinkProgress, "VrexEeeTestCallback: Running the EEE test callback.");
    // Time is counted in callback intervals, not read from a clock. With an interval of 250 ms,
    // 120 calls give exactly 30000, which is still allowed, and call 121 reaches 30250 and times
    // out.
    eee->ElapsedMs += eee->Node->CallbackInterval;
    if (eee->ElapsedMs > kVrexEeeLimitMs) {
        KopDebugPrint(kVrexLinkFailure, "VrexEeeTestCallback: Error, test took too much time.");
        if (eee->Stop != nullptr) *eee->Stop = 1;
        eee->Status = VREX_EXPECTED_LOW_POWER_IDLE_STATE;
        eee->Stopped = 1;
    }
    // Traffic takes the link out of low power idle: that is what the test waits for.
    if (!VrexEeeInLowPowerIdle(eee->Node->Handle)) {
        if (eee->Stop != nullptr) *eee->Stop = 1;
        eee->Stopped = 1;
    }
}

// Checks that the link is in low power idle before traffic, leaves it during traffic and returns
// to it afterwards. An error does not cut the sequence short: the remaining steps and the cleanup
// still run, and the error stays in `context.Status`, which nothing sets back to success.
uint32_t _VrexGenericTestEee(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* /*parameters*/,
                             KOP_LINK_SETTINGS* link_settings, int32_t* stop) {
    if (node == nullptr || stop == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    KopDebugPrint(kVrexLinkProgress, "VrexGenericTestEee: Running the EEE Test");
    // Must be read before the reset and the defaults below, which may change the parameters it
    // looks at. The answer decides how EEE support is left at the end.
    const bool was_enabled = VrexEeeWasEnabled(handle);
    KopResetAdapter(handle);

    KOP_LINK_SETTINGS own{};
    own.Size = sizeof(own);
    KOP_LINK_SETTINGS* settings = link_settings;
    bool force = false;
    if (settings != nullptr) {
        // EEE autonegotiation is forced only for loopback modes 2 and 4. Without settings from the
        // caller, the test takes the adapter's current ones and selects mode 2 itself.
        force = settings->LoopbackMode == 2 || settings->LoopbackMode == 4;
    } else {
        KopGetLinkSettings(handle, &own);
        KopDebugPrint(kVrexLinkProgress, "VrexGenericTestEee: Setting the PHY loopback.");
        own.LoopbackMode = 2;
        settings = &own;
        force = true;
    }
    KopDebugPrint(kVrexLinkProgress, "VrexGenericTestEee: Setting the default values in the EEE Setup register.");
    KopSetEeeParametersDefaults(handle);
    KopDebugPrint(kVrexLinkProgress, "VrexGenericTestEee: Enabling the EEE support.");
    KopSetEeeSupport(handle, 1);

    VREX_TXRX_PARAMETERS* record = VrexAllocateTxRxParameters(0);
    if (record == nullptr) {
        // The adapter has not been started yet, so undoing the EEE switch is the only cleanup
        // needed on this path.
        KopSetEeeSupport(handle, was_enabled ? 1 : 0);
        return KOP_NOT_ENOUGH_SPACE;
    }
    VREX_EEE_CALLBACK_CONTEXT context{node, stop, KOP_SUCCESS, 0, 0};
    const uint32_t started = _VrexStartAdapterForTest(node, record, settings, 1);
    if (started != KOP_SUCCESS) {
        KopDebugPrint(kVrexLinkFailure, "VrexGenericTestEee: Error, adapter did not start. Status code %d.",
                      static_cast<int>(started));
        context.Status = started;
    } else {
        if (force) {
            KopDebugPrint(kVrexLinkProgress, "VrexGenericTestEee: Forcing the EEE autoneg.");
            KopSetEeeParameter(handle, kVrexEeeForce, 1);
        }
        // Gives the link about a second without traffic to settle and become idle before the first
        // check.
        KopDelayMilliseconds(1000);
        KopDelayMicroseconds(100);
        if (!VrexEeeInLowPowerIdle(handle)) {
            KopDebugPrint(kVrexLinkFailure, "VrexGenericTestEee: Error, no LPI state before transmit.");
            context.Status = VREX_EXPECTED_LOW_POWER_IDLE_STATE;
        }
        // The callback receives the address of a local variable, so it must be unregistered before
        // this function returns.
        VrexRegisterTxRxCallback(node, _VrexEeeTestCallback, kVrexEeeCallbackMs, &context);
        // No frame limit is set; the transmission is meant to run until the callback or the caller
        // raises the stop flag.
        record->PacketsToSend = VREX_NO_LIMIT;
        record->PacketFormat = kVrexEeeFormat;
        // The adapter was started and prepared above, and a reset at this point could undo the EEE
        // setup.
        record->DontResetAdapter = 1;
        VrexTestTransmitAndReceive(node, settings, nullptr, 0, nullptr, stop, *record);
        // Takes back a stop raised by the callback, so the caller does not mistake it for a stop
        // request of its own. A stop from elsewhere leaves `Stopped` at 0 and the flag as it is.
        if (context.Stopped != 0) *stop = 0;
        KopDelayMicroseconds(500);
        if (!VrexEeeInLowPowerIdle(handle)) {
            KopDebugPrint(kVrexLinkFailure, "VrexGenericTestEee: Error, no LPI state after transmit.");
            context.Status = VREX_EXPECTED_LOW_POWER_IDLE_STATE;
        }
        VrexUnregisterTxRxCallback(node);
        if (force) {
            KopDebugPrint(kVrexLinkProgress, "VrexGenericTestEee: Disabling the EEE autoneg.");
            KopSetEeeParameter(handle, kVrexEeeForce, 0);
        }
        // Loopback is turned off for the link reset. If the caller supplied the settings, this
        // changes the caller's structure.
        settings->LoopbackMode = 0;
        KopResetLink(handle, settings, nullptr);
        KopStopAdapter(handle);
    }
    KOP_FREE(record);
    KopDebugPrint(kVrexLinkProgress, "VrexGenericTestEee: Restoring initial state of EEE support.");
    KopSetEeeSupport(handle, was_enabled ? 1 : 0);
    return context.Status;
}

// Picks four of the seven basic counters and reorders them: outputs 0 to 3 come from entries 5, 1,
// 0 and 6. On an error from the basic query the output array is left untouched.
uint32_t _VrexGenericGetIeeeStats(VREX_ADAPTER_NODE* node, uint64_t* statistics) {
    if (node == nullptr || statistics == nullptr) return KOP_INVALID_PARAMETER;
    uint64_t basic[7] = {};
    const uint32_t status = VrexGetBasicHwStats(node, basic);
    if (status != KOP_SUCCESS) return status;
    statistics[0] = basic[5];
    statistics[1] = basic[1];
    statistics[2] = basic[0];
    statistics[3] = basic[6];
    return KOP_SUCCESS;
}
