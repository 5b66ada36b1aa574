// The public test operations: each checks its arguments, prepares the adapter where its test
// needs it, marks the node busy (TestState 1), calls its test-table slot and reports.
#include <cstring>

#include "vrexengine_i.h"
#include "vrexops.h"

namespace {

constexpr uint32_t kVrexOpsProgress = KOP_DEBUG_DIAGNOSTIC;
constexpr uint32_t kVrexOpsEntry = KOP_DEBUG_SDK_FUNCTION;
constexpr uint32_t kVrexOpsTxRx = KOP_DEBUG_TRANSMIT_SETUP | KOP_DEBUG_RECEIVE_SETUP;
constexpr uint32_t kVrexOpsStarting = KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_DIAGNOSTIC;
constexpr uint32_t kVrexOpsFailures = 0x900000;
constexpr uint64_t kVrexOpsPatternMask = 0xFFFF;
constexpr uint64_t kVrexOpsCallerData = 3;
// Written into the Size field by VrexOpsReadLinkSettings. It is a fixed number, so it does not
// follow sizeof(KOP_LINK_SETTINGS) if the structure changes.
constexpr uint32_t kVrexOpsLinkSettingsSize = 36;
constexpr uint32_t kVrexOpsLockStepSettleMs = 1500;

// Keeps a null from KopGetStatusText out of the %s arguments of the closing lines.
const char* VrexOpsText(uint32_t status) {
    const char* text = KopGetStatusText(status);
    return text != nullptr ? text : "";
}

void VrexOpsClearStop(int32_t* stop) {
    if (stop != nullptr) *stop = 0;
}

// Null node and null stop flag with the two "Invalid parameter" lines; true when both are set.
bool VrexOpsNodeAndStop(VREX_ADAPTER_NODE* node, int32_t* stop) {
    if (node == nullptr) {
        KopDebugPrint(kVrexOpsProgress, "Invalid parameter: pointer to adapter node is invalid\n");
        return false;
    }
    if (stop == nullptr) {
        KopDebugPrint(kVrexOpsProgress, "Invalid parameter: Event is NULL\n");
        return false;
    }
    return true;
}

// The queues are selected on the adapter itself, so the choice outlives the test that made it;
// nothing in this function puts the former queues back.
void VrexOpsSetQueues(VREX_ADAPTER_NODE* node, const VREX_TXRX_PARAMETERS& parameters) {
    KopSetCurrentTxQueue(node->Handle, parameters.TxQueueNumber);
    KopSetCurrentRxQueue(node->Handle, parameters.RxQueueNumber);
}

// A reset whose failure answers "Adapter not ready".
uint32_t VrexOpsResetRequired(VREX_ADAPTER_NODE* node) {
    // The reset's own code is dropped: callers see VREX_ADAPTER_NOT_READY whatever KopResetAdapter
    // reported.
    return KopResetAdapter(node->Handle) == KOP_SUCCESS ? KOP_SUCCESS : VREX_ADAPTER_NOT_READY;
}

bool VrexOpsUsesCallerData(const VREX_TXRX_PARAMETERS& parameters) {
    // Compares the low 16 bits alone. 0xFFFFFFFFFF010001, the format of the bit-error-rate
    // transmit, gives 1 and needs no buffer; a format ending in 0003 takes its packet data from
    // the caller.
    return (parameters.PacketFormat & kVrexOpsPatternMask) == kVrexOpsCallerData;
}

using VrexOpsLoopbackCall = uint32_t (*)(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                         KOP_LINK_SETTINGS* link_settings, uint16_t data_length, uint8_t* data,
                                         int32_t* stop);

// Opening is printed as plain text, but Closing is itself the format string, so its placeholders
// must agree with ClosingHasText: a number and a string when true, a number alone when false. A
// mismatch would make the log call read an argument that was not passed.
struct VrexOpsLoopbackLines {
    const char* Opening;
    const char* Closing;  // with the status and its text, or the status alone
    bool ClosingHasText;
};

// The loopback family's common steps around the slot call.
uint32_t VrexOpsRunLoopback(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings, uint16_t data_length,
                            uint8_t* data, int32_t* stop, VREX_TXRX_PARAMETERS* parameters,
                            const VrexOpsLoopbackLines& lines, VrexOpsLoopbackCall slot, bool mode_slot) {
    // The opening line and the clearing of the flag come before the pointer checks, so a call with
    // a null node still logs its start and sets a given flag to 0. From the point where TestState
    // is raised there is no early return, which is what guarantees that it is lowered again.
    KopDebugPrint(kVrexOpsProgress, "%s", lines.Opening);
    VrexOpsClearStop(stop);
    if (!VrexOpsNodeAndStop(node, stop)) return KOP_INVALID_PARAMETER;
    // The reset goes before the queue selection and the clearing of statistics so that it cannot
    // disturb them. A caller that has prepared the adapter sets DontResetAdapter to keep its
    // setup, as VrexRunPreconfiguredLoopbackTest does.
    if (parameters->DontResetAdapter == 0) KopResetAdapter(node->Handle);
    VrexOpsSetQueues(node, *parameters);
    node->TestState = 1;
    // Must come before the slot, because the check after it reads node->Statistics. Without
    // ClearStatsCounts, compare failures still on the node from an earlier run count against this
    // one.
    if (parameters->ClearStatsCounts != 0) VrexClearStatistics(node);
    uint32_t status = KOP_NOT_IMPLEMENTED;
    // This branch serves VrexTestLoopback. Its slot takes the loopback mode as an extra argument,
    // which does not fit VrexOpsLoopbackCall. Link settings given by the caller decide the mode;
    // without them the node's default does.
    if (mode_slot) {
        if (node->Functions.VrexFuncTestLoopback != nullptr) {
            const uint32_t mode = link_settings != nullptr ? link_settings->LoopbackMode : node->DefaultLoopbackMode;
            status = node->Functions.VrexFuncTestLoopback(node, parameters, link_settings, data_length, data, stop,
                                                          mode);
        }
    } else if (slot != nullptr) {
        status = slot(node, parameters, link_settings, data_length, data, stop);
    }
    // Turns a success into a failure when received data did not match: KOP_SUCCESS from the slot
    // with VerifyReceiveData 1 and 3 compare failures gives VREX_PACKET_FAILED_VALIDATION. A
    // failure code from the slot is kept as it is.
    if (status == KOP_SUCCESS && parameters->VerifyReceiveData != 0 && node->Statistics.CompareFailures != 0) {
        status = VREX_PACKET_FAILED_VALIDATION;
    }
    node->TestState = 0;
    if (lines.ClosingHasText) {
        KopDebugPrint(kVrexOpsProgress, lines.Closing, status, VrexOpsText(status));
    } else {
        KopDebugPrint(kVrexOpsProgress, lines.Closing, status);
    }
    return status;
}

// The common pattern of the single-slot tests: opening line, the slot between TestState 1 and 0,
// closing line with the status and its text.
template <typename Call>
uint32_t VrexOpsSingle(VREX_ADAPTER_NODE* node, const char* opening, const char* closing, bool reset_required,
                       bool sets_state, Call call) {
    // A null opening or closing switches that line off, for tests that print their own or none.
    // With a null node the opening is logged and the closing is not.
    if (opening != nullptr) KopDebugPrint(kVrexOpsProgress, "%s", opening);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    if (sets_state) node->TestState = 1;
    // A failed reset skips the call, and its code goes on to the closing line and the caller.
    // TestState is lowered on that path too.
    uint32_t status = reset_required ? VrexOpsResetRequired(node) : KOP_SUCCESS;
    if (status == KOP_SUCCESS) status = call();
    if (sets_state) node->TestState = 0;
    if (closing != nullptr) KopDebugPrint(kVrexOpsProgress, closing, status, VrexOpsText(status));
    return status;
}

// Unlike VREX_RUN_SLOT this does not check the node, so a use of it must come after a null check.
// The slot's arguments are evaluated when the slot is set and skipped otherwise.
#define VREX_OPS_SLOT(node, slot, ...) \
    ((node)->Functions.slot != nullptr ? (node)->Functions.slot(__VA_ARGS__) : KOP_NOT_IMPLEMENTED)

// The four QAV tests share one engine slot and differ in selector, which equals their test id, 51
// to 54. The stop flag is passed on neither cleared nor checked, so the caller has to prepare it.
// A failed reset gives VREX_ADAPTER_NOT_READY and the engine is not called.
uint32_t VrexOpsQav(VREX_ADAPTER_NODE* node, uint32_t selector, const char* opening, const char* closing,
                    void* argument, int32_t* stop) {
    KopDebugPrint(kVrexOpsStarting, "%s", opening);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    node->TestState = 1;
    uint32_t status = VrexOpsResetRequired(node);
    if (status == KOP_SUCCESS) status = VREX_OPS_SLOT(node, VrexFuncQavTestsEngine, node, selector, argument, stop);
    node->TestState = 0;
    KopDebugPrint(kVrexOpsProgress, closing, status, VrexOpsText(status));
    return status;
}

// A stop flag that is already 1 is refused and not cleared, so a request made before the start is
// not lost. An empty slot gives KOP_NOT_IMPLEMENTED; there is no generic test to fall back on.
uint32_t VrexOpsPreconfiguredExtended(VREX_ADAPTER_NODE* node, uint8_t mode, int32_t* stop, void* first,
                                      void* second, void* third) {
    if (node == nullptr || stop == nullptr || *stop == 1) return KOP_INVALID_PARAMETER;
    return VREX_OPS_SLOT(node, VrexFuncPreconfiguredExtendedLoopbackTest, node, mode, stop, first, second, third);
}

// The link settings of the bit-error-rate tests, read from the adapter.
void VrexOpsReadLinkSettings(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* settings) {
    *settings = KOP_LINK_SETTINGS{};
    // Has to follow the zeroing, which would wipe it, and precede the call that receives the
    // record.
    settings->Size = kVrexOpsLinkSettingsSize;
    KopGetLinkSettings(node->Handle, settings);
}

}  // namespace

// ---- loopback tests ----

uint32_t VrexTestLoopback(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings, uint16_t data_length,
                          uint8_t* data, int32_t* stop, VREX_TXRX_PARAMETERS parameters) {
    static constexpr VrexOpsLoopbackLines kLines = {"\nLoopback Test Beginning\n",
                                                    "Loopback Test ending returning %08x - %s\n", true};
    // The null slot and the final true make VrexOpsRunLoopback use VrexFuncTestLoopback.
    // parameters is this function's own copy, so changes that a slot makes to it do not reach the
    // caller.
    return VrexOpsRunLoopback(node, link_settings, data_length, data, stop, &parameters, kLines, nullptr, true);
}

// The slot is looked up before VrexOpsRunLoopback checks the node, hence the null test here; a
// null node then ends as KOP_INVALID_PARAMETER. An empty slot is not an early exit: the adapter is
// prepared as usual before KOP_NOT_IMPLEMENTED comes back.
#define VREX_OPS_LOOPBACK(name, slot_field, opening, closing, has_text)                                          \
    uint32_t name(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings, uint16_t data_length, uint8_t* data, \
                  int32_t* stop, VREX_TXRX_PARAMETERS parameters) {                                               \
        static constexpr VrexOpsLoopbackLines kLines = {opening, closing, has_text};                              \
        VrexOpsLoopbackCall slot = node != nullptr ? node->Functions.slot_field : nullptr;                        \
        return VrexOpsRunLoopback(node, link_settings, data_length, data, stop, &parameters, kLines, slot, false); \
    }

VREX_OPS_LOOPBACK(VrexTestPhyLoopback, VrexFuncTestPhyLoopback, "\nPHY Loopback Test Beginning\n",
                  "PHY Loopback Test ending returning %08X - %s\n", true)
VREX_OPS_LOOPBACK(VrexTestPcsPhyLoopback, VrexFuncTestPcsPhyLoopback, "\nPCS PHY Loopback Test Beginning\n",
                  "PCS PHY Loopback Test ending returning %08x - %s\n", true)
VREX_OPS_LOOPBACK(VrexTestMacLoopback, VrexFuncTestMacLoopback, "\nMAC Loopback Test Beginning\n",
                  "MAC Loopback Test ending returning %08x - %s\n", true)
VREX_OPS_LOOPBACK(VrexTestSwitchLoopback, VrexFuncTestSwitchLoopback, "\nSwitch Loopback Test Beginning\n",
                  "Switch Loopback Test ending returning %08x - %s\n", true)

uint32_t VrexTestTcvrLoopback(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings, uint16_t data_length,
                              uint8_t* data, int32_t* stop, VREX_TXRX_PARAMETERS parameters) {
    static constexpr VrexOpsLoopbackLines kLines = {"\nTCVR Loopback Test Beginning\n",
                                                    "\nTCVR Loopback Test Ended with code %08X\n", false};
    VrexOpsLoopbackCall slot = nullptr;
    // Written out instead of using VREX_OPS_LOOPBACK because of the extra log line. With a null
    // stop the slot stays null, but the shared function returns at its own pointer check before
    // using it.
    if (node != nullptr && stop != nullptr) {
        KopDebugPrint(kVrexOpsEntry, "Calling VrexFuncTestTcvrLoopback\n");
        slot = node->Functions.VrexFuncTestTcvrLoopback;
    }
    return VrexOpsRunLoopback(node, link_settings, data_length, data, stop, &parameters, kLines, slot, false);
}

// ---- transmit and receive tests ----

uint32_t VrexTestTransmit(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings, const uint8_t* destination,
                          uint16_t data_length, uint8_t* data, int32_t* stop, VREX_TXRX_PARAMETERS parameters) {
    KopDebugPrint(kVrexOpsTxRx, "Entering VrexTestTransmit\n");
    // A format that takes the caller's data needs both a length and a buffer. Low bits of 3 with
    // data_length 0 return here, with the stop flag untouched and no exit line logged.
    if (VrexOpsUsesCallerData(parameters) && (data_length == 0 || data == nullptr)) return KOP_INVALID_PARAMETER;
    uint32_t status = KOP_INVALID_PARAMETER;
    if (stop == nullptr) {
        KopDebugPrint(kVrexOpsTxRx, "Invalid parameter: Event is NULL\n");
    } else if (node == nullptr) {
        KopDebugPrint(kVrexOpsTxRx, "Invalid parameter: Adapter node is invalid\n");
    } else {
        *stop = 0;
        KopDebugPrint(kVrexOpsTxRx, "Setting queues: TX Queue: %d, RX Queue: %d\n",
                      static_cast<int>(parameters.TxQueueNumber), static_cast<int>(parameters.RxQueueNumber));
        VrexOpsSetQueues(node, parameters);
        // The last argument is 0 here and in VrexTestForLink, and 1 in the tests that transmit and
        // receive. The slot later gets the same parameter record, so a change made to it during
        // the start carries over.
        _VrexStartAdapterForTest(node, &parameters, link_settings, 0);
        node->TestState = 1;
        status = VREX_OPS_SLOT(node, VrexFuncTestTransmit, node, &parameters, link_settings, destination, data_length,
                               data, stop);
        node->TestState = 0;
    }
    KopDebugPrint(kVrexOpsTxRx, "Exiting VrexTestTransmitTest with code %08X\n", status);
    return status;
}

uint32_t VrexTestBlastTransmit(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings, const uint8_t* destination,
                               uint8_t* data, int32_t* stop, VREX_TXRX_PARAMETERS parameters) {
    KopDebugPrint(kVrexOpsTxRx, "Entering VrexTestTransmit\n");
    VrexOpsClearStop(stop);
    // There is no length argument, so the buffer pointer is what can be checked. A null stop is
    // let through to the slot. Queues and adapter are not prepared here, in contrast to
    // VrexTestTransmit.
    if (node == nullptr || (data == nullptr && VrexOpsUsesCallerData(parameters))) return KOP_INVALID_PARAMETER;
    node->TestState = 1;
    uint32_t status =
        VREX_OPS_SLOT(node, VrexFuncTestBlastTransmit, node, &parameters, link_settings, destination, data, stop);
    node->TestState = 0;
    return status;
}

uint32_t VrexTestReceive(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings, uint16_t data_length,
                         uint8_t* data, int32_t* stop, VREX_TXRX_PARAMETERS parameters) {
    KopDebugPrint(kVrexOpsProgress, "\nReceive Test Beginning\n");
    VrexOpsClearStop(stop);
    if (!VrexOpsNodeAndStop(node, stop)) return KOP_INVALID_PARAMETER;
    // DontResetAdapter skips the link reset as well: with it set, link_settings is not applied
    // here and merely goes on to the slot.
    if (parameters.DontResetAdapter == 0) {
        KopResetAdapter(node->Handle);
        if (link_settings != nullptr) KopResetLink(node->Handle, link_settings, nullptr);
    }
    KopSetCurrentRxQueue(node->Handle, parameters.RxQueueNumber);
    node->TestState = 1;
    uint32_t status =
        VREX_OPS_SLOT(node, VrexFuncTestReceive, node, &parameters, link_settings, data_length, data, stop);
    node->TestState = 0;
    KopDebugPrint(kVrexOpsProgress, "\nReceive Test ending returning %08X\n", status);
    return status;
}

uint32_t VrexTestTransmitAndReceive(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings,
                                    const uint8_t* destination, uint16_t data_length, uint8_t* data, int32_t* stop,
                                    VREX_TXRX_PARAMETERS parameters) {
    static const char kName[] = "VrexTestTransmitAndReceive";
    KopDebugPrint(kVrexOpsEntry, "Entering %s\n", kName);
    uint32_t status = KOP_INVALID_PARAMETER;
    if (stop == nullptr) {
        KopDebugPrint(kVrexOpsEntry, "Invalid parameter: Event is NULL\n");
    } else if (node == nullptr) {
        *stop = 0;
        // The flag has been cleared although no test runs, and the function still leaves through
        // the common exit line.
        KopDebugPrint(kVrexOpsProgress, "Invalid parameter: pointer to adapter node is invalid\n");
    } else {
        *stop = 0;
        VrexOpsSetQueues(node, parameters);
        _VrexStartAdapterForTest(node, &parameters, link_settings, 1);
        node->TestState = 1;
        status = VREX_OPS_SLOT(node, VrexFuncTestTransmitAndReceive, node, &parameters, link_settings, destination,
                               data_length, data, stop);
        node->TestState = 0;
    }
    KopDebugPrint(kVrexOpsEntry, "Exiting %s\n", kName);
    return status;
}

uint32_t VrexTestSender(VREX_ADAPTER_NODE* node, uint32_t value, KOP_LINK_SETTINGS* link_settings,
                        uint16_t data_length, uint8_t* data, int32_t* stop) {
    VrexOpsClearStop(stop);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    // The link is reset when settings are given; with null the test takes the link as it stands.
    // The adapter itself is not reset and no queue is chosen here.
    if (link_settings != nullptr) KopResetLink(node->Handle, link_settings, nullptr);
    node->TestState = 1;
    uint32_t status = VREX_OPS_SLOT(node, VrexFuncTestSender, node, value, link_settings, data_length, data, stop);
    node->TestState = 0;
    return status;
}

uint32_t VrexTestResponder(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* argument, int32_t* stop,
                           VREX_TXRX_PARAMETERS parameters) {
    KopDebugPrint(kVrexOpsProgress, "\nResponder Test Beginning\n");
    VrexOpsClearStop(stop);
    if (!VrexOpsNodeAndStop(node, stop)) return KOP_INVALID_PARAMETER;
    VrexOpsSetQueues(node, parameters);
    node->TestState = 1;
    // The link settings go to the slot as an argument; this function neither applies them nor
    // resets the adapter.
    uint32_t status = VREX_OPS_SLOT(node, VrexFuncTestResponder, node, &parameters, argument, stop);
    node->TestState = 0;
    KopDebugPrint(kVrexOpsProgress, "\nResponder Test Ended with code: %08x\n", status);
    return status;
}

uint32_t VrexTestTransmitAndReceiveIncPayload(VREX_ADAPTER_NODE* node, uint8_t* argument, int32_t* stop,
                                              VREX_TXRX_PARAMETERS parameters) {
    KopDebugPrint(kVrexOpsProgress, "\nTransmit / Receive with Payload Test Beginning\n");
    VrexOpsClearStop(stop);
    if (node == nullptr || stop == nullptr) return KOP_INVALID_PARAMETER;
    VrexOpsSetQueues(node, parameters);
    node->TestState = 1;
    uint32_t status = VREX_OPS_SLOT(node, VrexFuncTestTransmitAndReceiveIncPayload, node, &parameters, argument, stop);
    node->TestState = 0;
    KopDebugPrint(kVrexOpsProgress, "\nTransmit / Receive with Payload Test Ended with code: 0x%08x\n", status);
    return status;
}

// Makes a single pass through the lock-step slot. VrexTestTransmitAndReceiveLockStep uses the same
// slot but adds a wait for link and a repeat on missing packets; here a missing packet is returned
// to the caller at once.
uint32_t VrexTestTransmitAndReceiveLockStepForQueues(VREX_ADAPTER_NODE* node, const uint8_t* destination,
                                                     uint16_t data_length, uint8_t* data, int32_t* stop,
                                                     VREX_TXRX_PARAMETERS parameters) {
    VrexOpsClearStop(stop);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    VrexOpsSetQueues(node, parameters);
    _VrexStartAdapterForTest(node, &parameters, nullptr, 1);
    node->TestState = 1;
    uint32_t status = VREX_OPS_SLOT(node, VrexFuncTestTransmitAndReceiveLockStep, node, &parameters, destination,
                                    data_length, data, stop);
    node->TestState = 0;
    return status;
}

uint32_t VrexTestTransmitAndReceiveLockStep(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings,
                                            const uint8_t* destination, uint16_t data_length, uint8_t* data,
                                            int32_t* stop, VREX_TXRX_PARAMETERS parameters) {
    if (node == nullptr || stop == nullptr) return KOP_INVALID_PARAMETER;
    *stop = 0;
    _VrexStartAdapterForTest(node, &parameters, link_settings, 1);
    if (parameters.ClearStatsCounts != 0) VrexClearStatistics(node);
    // Gives the adapter 1500 ms after its start before the link is looked at. The stop flag is not
    // checked between the start and the end of this delay.
    KopDelayMilliseconds(kVrexOpsLockStepSettleMs);
    // A false result has two causes. A stop during the wait is a normal end and gives KOP_SUCCESS;
    // otherwise there is no link. TestState has not been raised yet, so there is nothing to undo
    // before returning.
    if (!_VrexWaitForLinkOrDelay(node, stop, 0, parameters.IgnoreLinkStatus)) {
        return *stop == 1 ? KOP_SUCCESS : KOP_ADAPTER_HAS_NO_LINK;
    }
    node->TestState = 1;
    uint32_t status = KOP_NOT_IMPLEMENTED;
    // Runs at least once. A missing packet starts another round while ContinueOnMissingPacket is
    // set and no stop was requested; success, another error or an empty slot ends the loop. With
    // ContinueOnMissingPacket 0 the first missing packet is the result.
    do {
        status = VREX_OPS_SLOT(node, VrexFuncTestTransmitAndReceiveLockStep, node, &parameters, destination,
                               data_length, data, stop);
    } while (status == VREX_EXPECTED_PACKET_NOT_RECEIVED && parameters.ContinueOnMissingPacket != 0 && *stop != 1);
    node->TestState = 0;
    // A requested stop counts as a normal end, so it replaces the status of the last round.
    return *stop == 1 ? KOP_SUCCESS : status;
}

// ---- register, interrupt and other single-slot tests ----

uint32_t VrexTestAdapterRegisters(VREX_ADAPTER_NODE* node, uint32_t* argument, int32_t* stop) {
    KopDebugPrint(kVrexOpsProgress, "\nRegister Test Beginning\n");
    VrexOpsClearStop(stop);
    // Checked here as well as in VrexOpsSingle, so that the line about the reset is not logged for
    // a null node. VrexOpsSingle gets a null opening because the opening was already printed.
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KopDebugPrint(kVrexOpsProgress, "Resetting adapter to put it into a known state\n");
    return VrexOpsSingle(node, nullptr, "Register Test ending returning %08x - %s\n", true, true,
                         [&] { return VREX_OPS_SLOT(node, VrexFuncTestAdapterRegisters, node, argument, stop); });
}

uint32_t VrexTestAdapterInterrupt(VREX_ADAPTER_NODE* node) {
    // No reset is asked for, so the slot runs on the adapter in its present state.
    // VrexTestAdapterMsiXInterrupts does the same with its own slot.
    return VrexOpsSingle(node, "\nInterrupt Test Beginning\n", "Interrupt Test ending returning %08x - %s\n", false,
                         true, [&] { return VREX_OPS_SLOT(node, VrexFuncTestAdapterInterrupt, node); });
}

uint32_t VrexTestAdapterMsiXInterrupts(VREX_ADAPTER_NODE* node) {
    return VrexOpsSingle(node, "\nMSIx Interrupt Test Beginning\n", "MSIx Interrupt Test ending returning %08x - %s\n",
                         false, true, [&] { return VREX_OPS_SLOT(node, VrexFuncTestAdapterMsiXInterrupts, node); });
}

uint32_t VrexTestFifo(VREX_ADAPTER_NODE* node, int32_t* stop) {
    // The slot gets the same pointer, so the flag is cleared before VrexOpsSingle starts; clearing
    // it later could wipe out a stop request.
    VrexOpsClearStop(stop);
    return VrexOpsSingle(node, "\nFIFO Test Beginning\n", "FIFO Test ending returning %08x - %s\n", true, true,
                         [&] { return VREX_OPS_SLOT(node, VrexFuncTestFifo, node, stop); });
}

uint32_t VrexTestForLink(VREX_ADAPTER_NODE* node, int32_t* stop) {
    KopDebugPrint(kVrexOpsProgress, "\nLink Test Beginning\n");
    VrexOpsClearStop(stop);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    node->TestState = 1;
    KOP_LINK_SETTINGS settings{};
    // The adapter is prepared by a start with its default link settings instead of a plain reset,
    // so VrexOpsSingle does not fit. A failure to read the defaults is returned as it is; a failed
    // start becomes VREX_ADAPTER_NOT_READY. Both skip the slot but still lower TestState and log
    // the closing line.
    uint32_t status = VrexGetDefaultLinkSettings(node, &settings);
    if (status == KOP_SUCCESS && _VrexStartAdapterForTest(node, nullptr, &settings, 0) != KOP_SUCCESS) {
        status = VREX_ADAPTER_NOT_READY;
    }
    if (status == KOP_SUCCESS) status = VREX_OPS_SLOT(node, VrexFuncTestForLink, node, stop);
    node->TestState = 0;
    KopDebugPrint(kVrexOpsProgress, "Link Test ending returning %08x - %s\n", status, VrexOpsText(status));
    return status;
}

uint32_t VrexTestEeprom(VREX_ADAPTER_NODE* node) {
    // If the required reset fails, the slot is not called and the answer is
    // VREX_ADAPTER_NOT_READY.
    return VrexOpsSingle(node, "\nEEPROM Test Beginning\n", "EEPROM Test ending returning %08x - %s\n", true, true,
                         [&] { return VREX_OPS_SLOT(node, VrexFuncTestEeprom, node); });
}

uint32_t VrexTestIpSecurity(VREX_ADAPTER_NODE* node, void* argument, int32_t* stop) {
    VrexOpsClearStop(stop);
    // Both log texts are null, so the outcome shows in the returned status alone. VrexTestForModem
    // works the same way.
    return VrexOpsSingle(node, nullptr, nullptr, true, true,
                         [&] { return VREX_OPS_SLOT(node, VrexFuncTestIpSecurity, node, argument, stop); });
}

uint32_t VrexTestForModem(VREX_ADAPTER_NODE* node, int32_t* stop) {
    VrexOpsClearStop(stop);
    return VrexOpsSingle(node, nullptr, nullptr, true, true,
                         [&] { return VREX_OPS_SLOT(node, VrexFuncTestForModem, node, stop); });
}

uint32_t VrexTestOmv(VREX_ADAPTER_NODE* node) {
    // Neither resets the adapter nor raises TestState, so code that looks at TestState does not
    // see this test as busy. The same goes for VrexTestFirmwareInterface.
    return VrexOpsSingle(node, "\nOMV Test Beginning\n", "OMV Test ending returning %08x - %s\n", false, false,
                         [&] { return VREX_OPS_SLOT(node, VrexFuncTestOmv, node); });
}

uint32_t VrexTestFirmwareInterface(VREX_ADAPTER_NODE* node) {
    return VrexOpsSingle(node, "\nFirmware Interface Test Beginning\n",
                         "Firmware Interface Test ending returning %08x - %s\n", false, false,
                         [&] { return VREX_OPS_SLOT(node, VrexFuncTestFirmwareInterface, node); });
}

uint32_t VrexTdrTest(VREX_ADAPTER_NODE* node, char* argument, int32_t* stop) {
    VrexOpsClearStop(stop);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    // The result is not looked at, so the slot is tried even after a failed reset. Tests that pass
    // reset_required to VrexOpsSingle stop there instead.
    KopResetAdapter(node->Handle);
    node->TestState = 1;
    uint32_t status = VREX_OPS_SLOT(node, VrexFuncTdrTest, node, argument, stop);
    node->TestState = 0;
    if (status == KOP_NOT_IMPLEMENTED) KopDebugPrint(kVrexOpsFailures, "TDR not supported by this adapter\n");
    return status;
}

uint32_t VrexTestShadowRam(VREX_ADAPTER_NODE* node) {
    // Printed here because it goes out under a mask that includes KOP_DEBUG_SDK_FUNCTION, while
    // VrexOpsSingle logs its opening under kVrexOpsProgress.
    KopDebugPrint(kVrexOpsStarting, "\nShadow RAM Test beginning\n");
    return VrexOpsSingle(node, nullptr, "Shadow RAM test ending returning %08x - %s\n", true, true,
                         [&] { return VREX_OPS_SLOT(node, VrexFuncTestShadowRam, node); });
}

uint32_t VrexTestDmac(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(kVrexOpsStarting, "\nDMAC Test beginning\n");
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    node->TestState = 1;
    // A failed reset gives KOP_INVALID_PARAMETER here and not the VREX_ADAPTER_NOT_READY of
    // VrexOpsResetRequired, so moving this test to VrexOpsSingle would change what callers see.
    uint32_t status = KopResetAdapter(node->Handle) == KOP_SUCCESS ? VREX_OPS_SLOT(node, VrexFuncTestDmac, node)
                                                                    : KOP_INVALID_PARAMETER;
    node->TestState = 0;
    KopDebugPrint(kVrexOpsProgress, "DMAC test returning %08x - %s\n", status, VrexOpsText(status));
    return status;
}

uint32_t VrexTestFlashSecurity(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(kVrexOpsStarting, "FLASH Security test beginning\n");
    // Test id 55 arrives here, although the name table calls it "NVM Security".
    return VrexOpsSingle(node, nullptr, "FLASH Security test returning %08x - %s\n", false, true,
                         [&] { return VREX_OPS_SLOT(node, VrexFuncTestFlashSecurity, node); });
}

uint32_t VrexTestEcc(VREX_ADAPTER_NODE* node, int32_t* stop) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    int32_t own = 0;
    KopResetAdapter(node->Handle);
    // A null stop is replaced by a local zero. A caller's own flag is passed as it stands, so a 1
    // left in it reaches the slot. VrexTestMemoryShorts follows the same rule.
    return VREX_OPS_SLOT(node, VrexFuncTestEcc, node, stop != nullptr ? stop : &own);
}

uint32_t VrexTestMemoryShorts(VREX_ADAPTER_NODE* node, int32_t* stop) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    int32_t own = 0;
    KopResetAdapter(node->Handle);
    return VREX_OPS_SLOT(node, VrexFuncTestMemoryShorts, node, stop != nullptr ? stop : &own);
}

uint32_t VrexExternalLoopbackTest(VREX_ADAPTER_NODE* node, void* argument, uint64_t value, int32_t* stop) {
    KopDebugPrint(kVrexOpsProgress, "\nExternal Loopback Test Beginning\n");
    int32_t own = 0;
    // Replaces a null stop with a local flag and, in contrast to VrexTestEcc, also sets a caller's
    // flag to 0.
    int32_t* flag = stop != nullptr ? stop : &own;
    *flag = 0;
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    node->TestState = 1;
    // Done on each run with a valid node, as there is no parameter record whose ClearStatsCounts
    // could decide. Id 8 of VrexRunById calls the slot directly and does not pass through this
    // step.
    VrexClearStatistics(node);
    uint32_t status = VREX_OPS_SLOT(node, VrexFuncExternalLoopbackTest, node, argument, value, flag);
    node->TestState = 0;
    KopDebugPrint(kVrexOpsProgress, "External Loopback ending returning %08x - %s\n", status, VrexOpsText(status));
    return status;
}

uint32_t VrexTestQavStreamReservation1Queue(VREX_ADAPTER_NODE* node, void* argument, int32_t* stop) {
    return VrexOpsQav(node, 51, "\nQAV transmission with stream reservation for 1 queue test beginning\n",
                      "QAV transmission with stream reservation for 1 queue returning %08x - %s\n", argument, stop);
}

uint32_t VrexTestQavStreamReservation2Queues(VREX_ADAPTER_NODE* node, void* argument, int32_t* stop) {
    return VrexOpsQav(node, 52, "\nQAV transmission with straem reservation for 2 queues test beginning\n",
                      "QAV transmission with straem reservation for 2 queues returning %08x - %s\n", argument, stop);
}

uint32_t VrexTestQavPriority(VREX_ADAPTER_NODE* node, void* argument, int32_t* stop) {
    return VrexOpsQav(node, 53, "\nTransmission with mixed queues modes - Legacy and QAV - test beginning\n",
                      "Transmission with mixed queues modes - Legacy and QAV -  returning %08x - %s\n", argument,
                      stop);
}

uint32_t VrexTestQavConstantFetchTime(VREX_ADAPTER_NODE* node, void* argument, int32_t* stop) {
    return VrexOpsQav(node, 54, "\nQAV transmission with packets fetched in constant intervals\n",
                      "QAV transmission with packets fetched in constant intervals returning %08x - %s\n", argument,
                      stop);
}

// ---- pass-through operations ----

uint32_t VrexGetIeeeStats(VREX_ADAPTER_NODE* node, uint64_t* statistics) {
    if (node == nullptr || statistics == nullptr) return KOP_INVALID_PARAMETER;
    return VREX_OPS_SLOT(node, VrexFuncGetIeeeStats, node, statistics);
}

uint32_t VrexReserved9(VREX_ADAPTER_NODE* node, void* first, uint32_t second, void* third, void* fourth,
                       void* fifth) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    // second is cut to its low byte: 0x101 reaches the slot as 1.
    return VREX_OPS_SLOT(node, VrexFuncReserved9, node, first, static_cast<uint8_t>(second), third, fourth, fifth);
}

uint32_t VrexSetupZonqForTest(VREX_ADAPTER_NODE* node, uint32_t* address_count, uint32_t* pool_count,
                              uint32_t* queues_per_pool, uint8_t* multi_queue, uint32_t enable) {
    KopDebugPrint(kVrexOpsStarting, "\nSetting Zonq for test\n");
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    // enable is cut to eight bits, so pass 0 or 1; 0x100 would arrive as 0. The four pointers are
    // handed on without a null check.
    return VREX_OPS_SLOT(node, VrexFuncSetupZonqForTest, node, address_count, pool_count, queues_per_pool,
                         multi_queue, static_cast<uint8_t>(enable));
}

uint32_t VrexCalculateCurrentWireSpeed(VREX_ADAPTER_NODE* node) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    return VREX_OPS_SLOT(node, VrexFuncCalculateCurrentWireSpeed, node);
}

uint32_t VrexGetTotalBytesTransmitted(VREX_ADAPTER_NODE* node, uint64_t* bytes) {
    if (node == nullptr || bytes == nullptr) return KOP_INVALID_PARAMETER;
    return VREX_OPS_SLOT(node, VrexFuncGetTotalBytesTransmitted, node, bytes);
}

uint32_t VrexGetTotalBytesReceived(VREX_ADAPTER_NODE* node, uint64_t* bytes) {
    if (node == nullptr || bytes == nullptr) return KOP_INVALID_PARAMETER;
    return VREX_OPS_SLOT(node, VrexFuncGetTotalBytesReceived, node, bytes);
}

bool VrexIsDesSupported(VREX_ADAPTER_NODE* node, uint32_t kind) {
    // There is no status to return, so a null node, an empty slot and a plain "no" from the slot
    // look the same to the caller.
    if (node == nullptr || node->Functions.VrexFuncIsDesSupported == nullptr) return false;
    return node->Functions.VrexFuncIsDesSupported(node, kind);
}

uint32_t VrexGetCableQuality(VREX_ADAPTER_NODE* node, uint32_t* cable_status, void* quality) {
    // cable_status is required, while a null quality is let through to the slot.
    if (node == nullptr || cable_status == nullptr) return KOP_INVALID_PARAMETER;
    return VREX_OPS_SLOT(node, VrexFuncGetCableQuality, node, cable_status, quality);
}

// For slots that take the node alone. The generated function neither raises TestState nor logs; an
// operation that needs either has to be written out, as VrexTestFlash is.
#define VREX_OPS_NODE_PASS(name, slot)                                \
    uint32_t name(VREX_ADAPTER_NODE* node) {                          \
        if (node == nullptr) return KOP_INVALID_PARAMETER;            \
        return VREX_OPS_SLOT(node, slot, node);                       \
    }

VREX_OPS_NODE_PASS(VrexTestCircuitBreakerFilter, VrexFuncTestCircuitBreakerFilter)
VREX_OPS_NODE_PASS(VrexTestPhyPowerDown, VrexFuncTestPhyPowerDown)
VREX_OPS_NODE_PASS(VrexCheckHwAlarm, VrexFuncCheckHwAlarm)
VREX_OPS_NODE_PASS(VrexTestOverheatingAlarms, VrexFuncTestOverheatingAlarms)
VREX_OPS_NODE_PASS(VrexPreconfiguredPeBasicTest, VrexFuncPreconfiguredPeBasicTest)
VREX_OPS_NODE_PASS(VrexPreconfiguredIwarpLoopbackTest, VrexFuncPreconfiguredIwarpLoopbackTest)

uint32_t VrexTestLinkDisconnect(VREX_ADAPTER_NODE* node, uint8_t prepare, void* first, void* second, void* third,
                                void* fourth) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    // Id 43 of VrexRunById calls this slot directly, with prepare 1 and four null pointers.
    return VREX_OPS_SLOT(node, VrexFuncTestLinkDisconnect, node, prepare, first, second, third, fourth);
}

uint32_t VrexTestIov(VREX_ADAPTER_NODE* node, int32_t* first) {
    // first must be a valid pointer. VrexRunById passes its stop flag in this place for id 38.
    if (node == nullptr || first == nullptr) return KOP_INVALID_PARAMETER;
    return VREX_OPS_SLOT(node, VrexFuncTestIov, node, first);
}

uint32_t VrexTestRxFilters(VREX_ADAPTER_NODE* node, int32_t* stop, void* first, void* second, void* third,
                           void* fourth) {
    // A flag that is already 1 is refused and left at 1, so the caller must set it to 0 before
    // trying again.
    if (node == nullptr || stop == nullptr || *stop == 1) return KOP_INVALID_PARAMETER;
    return VREX_OPS_SLOT(node, VrexFuncTestRxFilters, node, stop, first, second, third, fourth);
}

uint32_t VrexVerifyNvmAutoload(VREX_ADAPTER_NODE* node, int32_t* stop) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    return VREX_OPS_SLOT(node, VrexFuncVerifyNvmAutoload, node, stop);
}

uint32_t VrexTestFanFailure(VREX_ADAPTER_NODE* node, void* first, void* second, void* third, void* fourth,
                            void* fifth) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    return VREX_OPS_SLOT(node, VrexFuncTestFanFailure, node, first, second, third, fourth, fifth);
}

uint32_t VrexTestEee(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, KOP_LINK_SETTINGS* link_settings,
                     int32_t* stop) {
    if (node == nullptr || parameters == nullptr) return KOP_INVALID_PARAMETER;
    return VREX_OPS_SLOT(node, VrexFuncTestEee, node, parameters, link_settings, stop);
}

uint32_t VrexTestPushMode(VREX_ADAPTER_NODE* node, int32_t* argument) {
    KopDebugPrint(kVrexOpsProgress, "VrexTestPushMode\n");
    if (node == nullptr || argument == nullptr) return KOP_INVALID_PARAMETER;
    // VrexRunById passes its stop flag in the place of argument for id 61.
    return VREX_OPS_SLOT(node, VrexFuncTestPushMode, node, argument);
}

uint32_t VrexConfigureFiltersForTunneledPackets(VREX_ADAPTER_NODE* node, uint32_t value, void* argument) {
    KopDebugPrint(kVrexOpsStarting, "\nSetting device filters for cloud traffic\n");
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    return VREX_OPS_SLOT(node, VrexFuncConfigureFiltersForTunneledPackets, node, value, argument);
}

uint32_t VrexCleeanUpFiltersForTunneledPackets(VREX_ADAPTER_NODE* node, uint32_t value, void* argument) {
    KopDebugPrint(kVrexOpsStarting, "\nSetting device filters for cloud traffic\n");
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    return VREX_OPS_SLOT(node, VrexFuncCleeanUpFiltersForTunneledPackets, node, value, argument);
}

uint32_t VrexPreconfiguredExtendedMacLoopback(VREX_ADAPTER_NODE* node, int32_t* stop, void* /*unused*/, void* first,
                                              void* second, void* third) {
    // Mode 0 stands for MAC, and the PHY variant below passes 1. The unnamed parameter is ignored;
    // first, second and third are the pointers that reach the slot.
    return VrexOpsPreconfiguredExtended(node, 0, stop, first, second, third);
}

uint32_t VrexPreconfiguredExtendedPhyLoopback(VREX_ADAPTER_NODE* node, int32_t* stop, void* /*unused*/, void* first,
                                              void* second, void* third) {
    return VrexOpsPreconfiguredExtended(node, 1, stop, first, second, third);
}

uint32_t VrexGetOmvStatus(VREX_ADAPTER_NODE* node, uint32_t* state, uint32_t* code, uint32_t* mode, void* first,
                          void* second) {
    if (node == nullptr || state == nullptr || code == nullptr || mode == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t status = VREX_OPS_SLOT(node, VrexFuncGetOmvStatus, node, state, code, mode, first, second);
    // An empty slot and a slot that itself answers KOP_NOT_IMPLEMENTED are treated alike: the
    // outputs get 0, 1 and 0, so a caller that reads them anyway finds defined values. For other
    // codes the outputs are left as the slot made them.
    if (status != KOP_NOT_IMPLEMENTED) return status;
    *state = 0;
    *code = 1;
    *mode = 0;
    return KOP_NOT_IMPLEMENTED;
}

uint32_t VrexTestHwAlarms(VREX_ADAPTER_NODE* node, void* first, void* second, void* third, void* fourth,
                          void* fifth) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    // Same rule as VrexRunHwAlarms, but the caller's five pointers reach the fan slot. With no fan
    // slot and a failing overheating slot the failure is returned; with neither slot the answer is
    // KOP_SUCCESS.
    uint32_t status = VREX_OPS_SLOT(node, VrexFuncTestFanFailure, node, first, second, third, fourth, fifth);
    if (status != KOP_SUCCESS && status != KOP_NOT_IMPLEMENTED) return status;
    status = VREX_OPS_SLOT(node, VrexFuncTestOverheatingAlarms, node);
    return status != KOP_NOT_IMPLEMENTED ? status : KOP_SUCCESS;
}

uint32_t VrexTestFlash(VREX_ADAPTER_NODE* node) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    node->TestState = 1;
    KOP_FLASH_INFORMATION info{};
    const uint32_t asked = KopGetFlashInfoStructure(node->Handle, &info);
    if (asked != KOP_SUCCESS || info.FlashWindow == nullptr) {
        KopDebugPrint(kVrexOpsProgress, "FLASH test was not run because the FLASH memory BAR is not present\n");
    } else if (info.FlashSize == 0) {
        KopDebugPrint(kVrexOpsFailures, "FLASH test failed because FLASH was unknown\n");
        KopDebugPrint(kVrexOpsFailures, " FLASH ID: 0x%04x\n", info.FlashId);
        KopDebugPrint(kVrexOpsFailures, " FLASH Size: 0x%08x\n", info.FlashSize);
        // This return leaves early, so it has to lower TestState itself; otherwise the node would
        // stay marked busy.
        node->TestState = 0;
        return VREX_FLASH_TEST_FAILED;
    }
    uint32_t status = VREX_OPS_SLOT(node, VrexFuncTestFlash, node);
    // An adapter without a flash test counts as passed, so KOP_NOT_IMPLEMENTED does not reach the
    // caller.
    if (status == KOP_NOT_IMPLEMENTED) status = KOP_SUCCESS;
    node->TestState = 0;
    return status;
}

// ---- bit-error-rate tests ----

uint32_t VrexPerformBerTransmit(VREX_ADAPTER_NODE* node, uint32_t speed, uint64_t frames, void* data) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    // This function owns the record until KOP_FREE at the end. Once the allocation has succeeded
    // there is no early return, and a new one would have to free the record first. The slot gets
    // the pointer for the length of the call and must not keep it.
    VREX_TXRX_PARAMETERS* parameters = VrexAllocateTxRxParameters(0);
    if (parameters == nullptr) return KOP_INVALID_PARAMETER;
    KOP_LINK_SETTINGS settings{};
    // Read before the reset, so the record starts from the settings in force when the test was
    // called. Fields that the switch below does not change go to the slot as read.
    VrexOpsReadLinkSettings(node, &settings);
    KopResetAdapter(node->Handle);
    settings.AutoNegEnabled = 1;
    // The pacing value falls as the speed number grows: 500 for 1 and 2, 300 for 4 and 8, and 2
    // for 32 and 1024. Speeds 1 and 2 also turn autonegotiation off and use a forced setting.
    switch (speed) {
        case 1:
        case 2:
            settings.AutoNegEnabled = 0;
            settings.AutoNegAdvertisedSpeedDuplex = speed;
            settings.ForcedSpeedDuplex = speed;
            parameters->PacketPacingMicrosecondValue = 500;
            break;
        case 4:
        case 8:
            // Changes the advertised value alone; ForcedSpeedDuplex keeps what was read from the
            // adapter. Speeds 32 and 1024 do the same.
            settings.AutoNegAdvertisedSpeedDuplex = speed;
            parameters->PacketPacingMicrosecondValue = 300;
            break;
        case 32:
        case 1024:
            settings.AutoNegAdvertisedSpeedDuplex = speed;
            parameters->PacketPacingMicrosecondValue = 2;
            break;
        default:  // 16 and the others
            // The advertised value stays as read from the adapter, and the pacing stays as
            // VrexAllocateTxRxParameters gave it. Speed 16 lands here, while the receive test
            // treats it like 32.
            settings.ForcedSpeedDuplex = 0;
            break;
    }
    parameters->PacketsToSend = frames;
    parameters->GenerateRandomPacketData = 1;
    parameters->PacketFormat = 0xFFFFFFFFFF010001;
    parameters->PacketSize = 1024;
    node->TestState = 1;
    uint32_t status = VREX_OPS_SLOT(node, VrexFuncPerformBerTransmit, node, &settings, parameters, data);
    node->TestState = 0;
    KOP_FREE(parameters);
    return status;
}

uint32_t VrexPerformBerReceive(VREX_ADAPTER_NODE* node, uint32_t speed, uint64_t frames, void* data) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    VREX_TXRX_PARAMETERS* parameters = VrexAllocateTxRxParameters(0);
    if (parameters == nullptr) return KOP_INVALID_PARAMETER;
    KOP_LINK_SETTINGS settings{};
    VrexOpsReadLinkSettings(node, &settings);
    KopResetAdapter(node->Handle);
    settings.AutoNegEnabled = 1;
    // Speeds are paired here: 4 and 8 both become 4, 16 and 32 both become 32, and the forced
    // value follows the advertised one. Speed 8 therefore advertises 8 in the transmit test and 4
    // in this one.
    switch (speed) {
        case 1:
        case 2:
            settings.AutoNegEnabled = 0;
            settings.AutoNegAdvertisedSpeedDuplex = speed;
            settings.ForcedSpeedDuplex = speed;
            break;
        case 4:
        case 8:
            settings.AutoNegAdvertisedSpeedDuplex = 4;
            settings.ForcedSpeedDuplex = 4;
            break;
        case 16:
        case 32:
            settings.AutoNegAdvertisedSpeedDuplex = 32;
            settings.ForcedSpeedDuplex = 32;
            break;
        case 1024:
            settings.AutoNegAdvertisedSpeedDuplex = 1024;
            settings.ForcedSpeedDuplex = 1024;
            break;
        default:
            settings.ForcedSpeedDuplex = 0;
            break;
    }
    // frames sets the number to receive here; PacketsToSend and the pacing stay as allocated.
    parameters->PacketsToReceive = frames;
    node->TestState = 1;
    uint32_t status = VREX_OPS_SLOT(node, VrexFuncPerformBerReceive, node, &settings, parameters, data);
    node->TestState = 0;
    KOP_FREE(parameters);
    return status;
}

// ---- multi-adapter ----

uint32_t VrexTestMultipleAdapters(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint16_t data_length,
                                  uint8_t* data, int32_t* stop) {
    // The adapter count is global and is checked before the node, so an empty list gives
    // VREX_MULTI_ADAPTER_LIST_EMPTY even for a null node. After that node is merely tested for
    // null; it is not passed to the shared engine.
    if (Global_TxRxAdapterCount == 0) return VREX_MULTI_ADAPTER_LIST_EMPTY;
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    return _VrexGenericMultipleAdapterTxRx(parameters, data_length, data, stop);
}

uint32_t VrexLaunchMultipleAdapterExternalLoopback(uint32_t setup, int32_t* stop, VREX_TXRX_PARAMETERS parameters) {
    VrexOpsClearStop(stop);
    // The engine gets the address of this function's own copy of the parameters, which ends with
    // the return, so the pointer must not be kept for later use.
    return _VrexLaunchMultipleAdapterExternalLoopback(&parameters, setup, stop);
}
