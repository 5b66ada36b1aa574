// The switch family's loopback tests: the family's loopback engine (lock-step rounds with restarts),
// the loopback-mode entry and its switch-loopback wrapper, the preconfigured loopback and the
// push-mode loopback.
#include <cstring>

#include "kop.h"
#include "sorn_d.h"
#include "sorn_i.h"
#include "vrexengine_i.h"
#include "vrexops.h"

namespace {

constexpr uint32_t kSornLoopEntry = KOP_DEBUG_SDK_FUNCTION;
constexpr uint32_t kSornLoopProgress = KOP_DEBUG_DIAGNOSTIC;
// Carries both bits, so a failure line belongs to the progress output and to the failures output
// alike.
constexpr uint32_t kSornLoopFailure = KOP_DEBUG_DIAGNOSTIC | KOP_DEBUG_DIAGNOSTIC_FAILURES;

constexpr uint32_t kSornLoopNone = 0;
constexpr uint32_t kSornLoopSwitch = 6;
// From this many packets the restart budget grows with the run, one restart per
// kSornLoopFramesPerRetry packets; shorter runs get kSornLoopRetries.
constexpr uint64_t kSornLoopLongRun = 20000;
constexpr uint64_t kSornLoopFramesPerRetry = 5000;
constexpr uint64_t kSornLoopRetries = 3;
constexpr uint32_t kSornLoopSettleMs = 5;
constexpr uint32_t kSornLoopPushMode = 1;

// The preconfigured parameter blocks; `push` the push-mode one.
VREX_TXRX_PARAMETERS SornLoopBlock(bool push) {
    // Value-initialised, so each field not set below is zero.
    VREX_TXRX_PARAMETERS p{};
    p.PacketsToSend = 50000;
    p.PacketSize = 1008;
    p.MinRandomPacketSize = push ? 100 : 64;
    p.MaxRandomPacketSize = push ? 1024 : 4096;
    p.HwStatErrorThreshold = 1;
    p.DiagTestMaxMissingPackets = push ? 0 : 10;
    p.PacketFormat = 0xFFFFFFFFFF020001ull;
    p.PacketVerifyPercentage = 100;
    p.ClearStatsCounts = 1;
    p.StopOnDescWbError = 1;
    p.ConfirmEveryTransmit = 1;
    p.ContinueOnMissingPacket = push ? 1 : 0;
    p.GenerateRandomPacketData = 1;
    p.GenerateRandomPayloadData = 1;
    p.GenerateRandomPacketSize = 1;
    p.StopOnHwStatError = 1;
    p.VerifyReceiveData = 1;
    return p;
}

KOP_LINK_SETTINGS SornLoopCurrentSettings(KOP_ADAPTER_HANDLE handle) {
    KOP_LINK_SETTINGS settings{};
    // The record carries its own size, filled in before the call that reads the settings into it.
    settings.Size = sizeof(settings);
    KopGetLinkSettings(handle, &settings);
    return settings;
}

// Out of loopback with the settings given, adapter stopped.
void SornLoopLeave(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings) {
    // This writes into the caller's record: after the call its LoopbackMode is 0, whatever mode
    // the test ran in. The other settings go to the link reset as they stand.
    settings->LoopbackMode = kSornLoopNone;
    KopResetLink(handle, settings, nullptr);
    KopStopAdapter(handle);
}

}  // namespace

// Runs lock-step rounds until the node's sent count reaches PacketsToSend. Only a missing packet
// can lead to a restart; another failure ends the run with its own status. The adapter must
// already be started, and the caller takes the link out of loopback afterwards, also when this
// returns early.
uint32_t _VrexSornLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, KOP_LINK_SETTINGS* link_settings,
                           uint16_t packet_size, uint8_t* data, int32_t* stop) {
    KopDebugPrint(kSornLoopEntry, "Entering %s\n", __func__);
    if (node == nullptr || parameters == nullptr || stop == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    const char* name = __func__;
    // 50000 packets give 50000 / 5000 = 10 restarts and 20000 give 4, while 19999 falls below the
    // limit and gets the fixed 3.
    const uint64_t retries =
        parameters->PacketsToSend >= kSornLoopLongRun ? parameters->PacketsToSend / kSornLoopFramesPerRetry
                                                      : kSornLoopRetries;
    if (parameters->GenerateRandomPacketData != 0 || parameters->GenerateRandomPayloadData != 0) {
        VrexShuffleRandomTable(node, 0);
    }
    KopReadAdapterMacAddress(handle, node->MacAddress);
    // Declared outside the if because link_settings may point at it for the rest of the function,
    // including the restarts.
    KOP_LINK_SETTINGS current{};
    if (link_settings == nullptr) {
        current = SornLoopCurrentSettings(handle);
        link_settings = &current;
    }
    KOP_LINK_STATE state{};
    state.Size = sizeof(state);
    KopResetLink(handle, link_settings, &state);
    if (parameters->ClearStatsCounts != 0) VrexClearStatistics(node);
    // The mode the link reports after the reset must equal the one asked for; otherwise the run
    // ends before the transmit and receive units are switched on.
    if (state.LoopbackMode != link_settings->LoopbackMode) {
        KopDebugPrint(kSornLoopFailure, "Failing loopbackmode because loopback state could not be established\n");
        return VREX_ERROR_SETTING_UP_LOOPBACK_MODE;
    }
    KopSetTransmitUnit(handle, 1);
    KopSetReceiveUnit(handle, 1);

    // A reference into the node's statistics: the loop sees the count kept there, and the
    // assignment after a restart changes the node's own counter. Without ClearStatsCounts the run
    // starts from the count already there.
    uint64_t& sent = node->Statistics.PacketsSent;
    uint64_t restarts = 0;
    // Stays success if the loop body never runs, as with PacketsToSend 0; the zero-packets check
    // at the end then decides the result.
    uint32_t status = KOP_SUCCESS;
    while (sent < parameters->PacketsToSend) {
        const uint64_t sent_before = sent;
        status = _VrexGenericTestTransmitAndReceiveLockStep(node, parameters, node->MacAddress, packet_size, data, stop);
        // A user stop ends the run with what the round found.
        if (*stop == 1) break;
        if (status == KOP_SUCCESS) continue;
        if (status != VREX_EXPECTED_PACKET_NOT_RECEIVED) break;
        // A restart needs a round that moved the count by at least 2. Starting from 100, a loss at
        // 101 ends the run with the missing-packet status, while a loss at 102 may restart. This
        // keeps a link that loses its first frame from using up the restarts.
        if (sent < sent_before + 2) break;
        // At most `retries` restarts, with or without ContinueOnMissingPacket.
        if (restarts >= retries) {
            KopDebugPrint(kSornLoopFailure, "%s - too many times a packet was expected and not received.\n", name);
            break;
        }
        if (parameters->StopOnHwStatError != 0) {
            const uint64_t errors = KopGetHwStatFailures(handle);
            KopDebugPrint(kSornLoopProgress, "Errors: %u\n", static_cast<unsigned>(errors));
            // The threshold itself is tolerated: with 1, one error still allows the restart and
            // two end the run. The status returned remains the missing-packet one.
            if (errors > parameters->HwStatErrorThreshold) {
                KopDebugPrint(kSornLoopFailure, "%s returning error due to HW errors (CRC or Alignment errors)\n",
                              name);
                break;
            }
        }
        KopDebugPrint(kSornLoopProgress, "%s resetting and continuing. Packets Sent: %lu\n", name,
                      static_cast<unsigned long>(sent));
        _VrexStartAdapterForTest(node, parameters, link_settings, 1);
        ++restarts;
        // Falls back to the received count so that lost frames are sent again. With 1200 sent and
        // 1199 received, the next round starts at 1199 and the run still needs PacketsToSend -
        // 1199 more.
        sent = node->Statistics.PacketsReceived;
    }

    KopDelayMilliseconds(kSornLoopSettleMs);
    KopSetTransmitUnit(handle, 0);
    KopSetReceiveUnit(handle, 0);
    // Read after both units are off, for failed runs too. The buffer is optional, but when present
    // it must hold VREX_SORN_HW_STATS_SIZE bytes.
    if (node->HwStatistics != nullptr) {
        KopGetAdapterStatistics(handle, node->HwStatistics, VREX_SORN_HW_STATS_SIZE);
    }
    // A failure status takes precedence over the zero-packets result, which replaces only a
    // success.
    if (status != KOP_SUCCESS) return status;
    if (sent != 0) return KOP_SUCCESS;
    KopDebugPrint(kSornLoopFailure, "%s: Zero packets sent\n", name);
    return VREX_LB_NO_PACKETS_WERE_TRANSFERRED;
}

// Wraps the engine with adapter start, mode selection and teardown. A caller's link_settings is
// modified: it holds loopback_mode during the run and 0 on return.
uint32_t _VrexSornTestLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                               KOP_LINK_SETTINGS* link_settings, uint16_t packet_size, uint8_t* data, int32_t* stop,
                               uint32_t loopback_mode) {
    KopDebugPrint(kSornLoopEntry, "Entering %s\n", __func__);
    if (node == nullptr || parameters == nullptr || stop == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    KopClearAdapterStatistics(handle);
    KopStartAdapter(handle);  // a start that fails shows in the run itself
    KOP_LINK_SETTINGS current{};
    if (link_settings == nullptr) {
        current = SornLoopCurrentSettings(handle);
        link_settings = &current;
    }
    link_settings->LoopbackMode = loopback_mode;
    const uint32_t status = _VrexSornLoopback(node, parameters, link_settings, packet_size, data, stop);
    // Runs whatever the engine returned, so a failed run also leaves loopback and stops the
    // adapter.
    SornLoopLeave(handle, link_settings);
    return status;
}

uint32_t _VrexSornTestWpcLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                  KOP_LINK_SETTINGS* link_settings, uint16_t packet_size, uint8_t* data, int32_t* stop) {
    return _VrexSornTestLoopback(node, parameters, link_settings, packet_size, data, stop, kSornLoopSwitch);
}

uint32_t _VrexSornPreconfiguredLoopbackTest(VREX_ADAPTER_NODE* node, uint8_t /*unused*/, int32_t* stop) {
    return _VrexSornPerformPreconfiguredLoopbackTest(node, stop);
}

uint32_t _VrexSornPerformPreconfiguredLoopbackTest(VREX_ADAPTER_NODE* node, int32_t* stop) {
    KopDebugPrint(kSornLoopEntry, "Entering %s\n", __func__);
    if (node == nullptr || stop == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    // Taken before the test changes the link, so the teardown can put back the settings found,
    // apart from the loopback mode, which becomes 0.
    KOP_LINK_SETTINGS kept = SornLoopCurrentSettings(handle);
    // No link settings: the test takes the node's default loopback mode, the switch loopback.
    const uint32_t status = VrexTestLoopback(node, nullptr, 0, nullptr, stop, SornLoopBlock(false));
    KopDebugPrint(kSornLoopProgress, "Loopback function returned %08x\n", status);
    KopSetResetDelay(handle, 0);
    SornLoopLeave(handle, &kept);
    return status;
}

uint32_t _VrexSornTestPushMode(VREX_ADAPTER_NODE* node, int32_t* stop) {
    KopDebugPrint(kSornLoopEntry, "Entering %s\n", __func__);
    // A stop already requested is refused here, before the flag is cleared for this run.
    if (node == nullptr || stop == nullptr || *stop == 1) return KOP_INVALID_PARAMETER;
    KopDebugPrint(kSornLoopProgress, "Using generic preconfigured Switch loopback\n");
    KopDebugPrint(kSornLoopProgress, "\nPush Mode Switch Loopback Test Beginning\n");
    *stop = 0;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    KopResetAdapter(handle);
    KopSetCurrentTxQueue(handle, 0);
    KopSetCurrentRxQueue(handle, 0);
    node->TestState = 1;
    VrexClearStatistics(node);
    KopClearAdapterStatistics(handle);
    // Saved before the switch to push mode and restored once SornLoopLeave has stopped the
    // adapter; the new mode is likewise set before the start.
    const uint32_t found_mode = KopGetTxMode(handle);
    KopSetTxMode(handle, kSornLoopPushMode);
    KopStartAdapter(handle);
    VREX_TXRX_PARAMETERS block = SornLoopBlock(true);
    KOP_LINK_SETTINGS settings = SornLoopCurrentSettings(handle);
    settings.LoopbackMode = kSornLoopSwitch;
    uint32_t status = _VrexSornLoopback(node, &block, &settings, 0, nullptr, stop);
    SornLoopLeave(handle, &settings);
    KopSetTxMode(handle, found_mode);
    // Compare failures turn only a successful run into a validation failure; a run that failed
    // otherwise keeps its own status.
    if (status == KOP_SUCCESS && block.VerifyReceiveData != 0 && node->Statistics.CompareFailures != 0) {
        status = VREX_PACKET_FAILED_VALIDATION;
    }
    node->TestState = 0;
    KopDebugPrint(kSornLoopProgress, "Push Mode Switch Loopback Test ending returning %08x - %s\n", status,
                  KopGetStatusText(status));
    return status;
}
