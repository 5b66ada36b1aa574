// Module 4's diagnostics test table: the EEPROM test, the supported-test list, the loop-back tests
// built on the library's lock-step transmit and receive (PHY, preconfigured and external loopback),
// the bulk same-packet test that keeps the send ring full, and the statistics hooks.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kop.h"
#include "pell_d.h"
#include "pell_i.h"
#include "vrex.h"
#include "vrexengine_i.h"
#include "vrexfamilydiag_i.h"
#include "vrexops.h"
#include "vrexpacket.h"
#include "vrexpeer_i.h"

namespace {

// Runs the diagnostics of a module 4 adapter: loopback passes, a bulk send of one fixed packet,
// EEPROM checks and counter reads. _VrexPellInitAdapterFunctions enters them into the node's
// function table. The PHY, preconfigured and external loopback tests take the link settings, run
// frames in a loopback mode, then put the link back with loopback off and stop the adapter.
// Progress is kept in node->Statistics, which the loopback pass both reads and corrects.
constexpr uint32_t kPellDiagLog = KOP_DEBUG_DIAGNOSTIC;
constexpr uint32_t kPellDiagFailure = 0x900000;
constexpr uint32_t kPellDiagTestEeprom = 1, kPellDiagTestPhyLoopback = 6, kPellDiagTestExternalLoopback = 8,
                   kPellDiagTestNetwork = 12, kPellDiagTestLoopback = 17, kPellDiagTestFlash = 63;
constexpr uint32_t kPellDiagStatTxTotal = 12, kPellDiagStatRxBytes = 5, kPellDiagStatTxBytes = 13;
constexpr uint32_t kPellDiagPhyLoopback = 2, kPellDiagMacLoopback = 4;
constexpr uint32_t kPellDiagRetries = 5;
constexpr uint64_t kPellDiagPassFrames = 5000, kPellDiagLongRun = 20000;

void PellDiagUnits(KOP_ADAPTER_HANDLE handle, uint8_t on) {
    static_cast<void>(KopSetTransmitUnit(handle, on));
    static_cast<void>(KopSetReceiveUnit(handle, on));
}

// One loopback pass: start the adapter, reset the link with the caller's settings, exchange frames
// in lock step, switch both units off and read the statistics. A missing frame restarts the
// adapter and the run goes on; any other status ends it. A failed statistics read wins over the
// exchange's status, and a success without a single sent frame becomes an error.
uint32_t PellDiagLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, KOP_LINK_SETTINGS* link_settings,
                          uint16_t packet_size, uint8_t* data, int32_t* stop) {
    if (node == nullptr || parameters == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    // The pass gives up once it has restarted this many times: 50000 packets allow 50000 / 5000 =
    // 10, 20000 allow 4, and a shorter run allows 3.
    const uint64_t allowed = parameters->PacketsToSend >= kPellDiagLongRun
                                 ? parameters->PacketsToSend / kPellDiagPassFrames
                                 : 3;
    if (parameters->GenerateRandomPacketData != 0 || parameters->GenerateRandomPayloadData != 0)
        VrexShuffleRandomTable(node, 0);
    static_cast<void>(KopReadAdapterMacAddress(handle, node->MacAddress));
    // The queues must be up for frames to move (nothing is done when they are).
    const uint32_t started = KopStartAdapter(handle);
    if (started != KOP_SUCCESS) return started;
    static_cast<void>(KopResetLink(handle, link_settings, nullptr));
    if (parameters->ClearStatsCounts != 0) static_cast<void>(VrexClearStatistics(node));
    PellDiagUnits(handle, 1);
    const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    uint64_t restarts = 0;
    uint32_t status = KOP_SUCCESS;
    // This is a reference into the node, so the assignment further down changes the node's own
    // count.
    uint64_t& sent = node->Statistics.PacketsSent;
    do {
        const uint64_t sent_before = sent;
        status = _VrexGenericTestTransmitAndReceiveLockStep(node, parameters, broadcast, packet_size, data, stop);
        // Only a missing frame is tried again. Success, any other error and the user's stop all
        // leave the loop here.
        if (status != VREX_EXPECTED_PACKET_NOT_RECEIVED || (stop != nullptr && *stop == 1)) break;
        // A round that added fewer than two frames made no progress worth a restart: from 100
        // sent, a count of 101 ends the loop and 102 lets it go on. The missing-frame status stays
        // as the result.
        if (sent < sent_before + 2) break;
        if (parameters->StopOnHwStatError != 0) {
            const uint64_t errors = KopGetHwStatFailures(handle);
            KopDebugPrint(kPellDiagLog, "Errors: %d\n", static_cast<int>(errors));
            // Reaching the threshold is still accepted; only a higher error count ends the pass,
            // again with the missing-frame status.
            if (errors > parameters->HwStatErrorThreshold) {
                KopDebugPrint(kPellDiagLog,
                              "_VrexPellLoopback returning error due to HW errors (CRC or Alignment errors)\n");
                break;
            }
        }
        KopDebugPrint(kPellDiagLog, "_VrexPellLoopback resetting and continuing. Packets Sent: %lu\n",
                      static_cast<unsigned long>(sent));
        static_cast<void>(_VrexStartAdapterForTest(node, parameters, link_settings, 1));
        // Takes the lost frame out of the sent count: after 1200 sent and 1199 received, both
        // stand at 1199 and the next round starts level.
        sent = node->Statistics.PacketsReceived;
        if (++restarts >= allowed) {
            KopDebugPrint(kPellDiagLog, "_VrexPellLoopback - too many times a packet was expected and not received.\n");
            break;
        }
    } while (node->Statistics.PacketsReceived < parameters->PacketsToSend);
    KopDelayMilliseconds(5);
    PellDiagUnits(handle, 0);
    if (node->HwStatistics != nullptr) {
        // The counters are read after both units are off and only when the node has a buffer for
        // them, which _VrexPellAllocateHwStats provides.
        const uint32_t read = KopGetAdapterStatistics(handle, node->HwStatistics, KOP_PELL_STATISTICS_BYTES);
        if (read != KOP_SUCCESS) return read;
    }
    if (status != KOP_SUCCESS) return status;
    if (sent != 0) return KOP_SUCCESS;
    KopDebugPrint(kPellDiagLog, "_VrexPellLoopback: Zero packets sent\n");
    return VREX_LB_NO_PACKETS_WERE_TRANSFERRED;
}

// Makes up to five attempts, each with cleared adapter statistics and its own link settings, and
// ends each one with loopback off and the adapter stopped. Only VREX_EXPECTED_PACKET_NOT_RECEIVED
// leads to an adapter reset and another attempt. The answer is that of the last attempt made.
uint32_t PellDiagLoopbackWithRetry(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                   KOP_LINK_SETTINGS* link_settings, uint16_t packet_size, uint8_t* data,
                                   int32_t* stop, uint32_t mode) {
    KOP_ADAPTER_HANDLE handle = node->Handle;
    uint32_t status = KOP_SUCCESS;
    for (uint32_t attempt = 0; attempt < kPellDiagRetries; ++attempt) {
        static_cast<void>(KopClearAdapterStatistics(handle));
        KOP_LINK_SETTINGS settings{};
        // Without settings from the caller, the adapter's current ones are the base for the test.
        if (link_settings != nullptr) settings = *link_settings;
        else static_cast<void>(KopGetLinkSettings(handle, &settings));
        // The copy is taken before the loopback mode goes in, so the restore differs from the base
        // settings only in having loopback off.
        KOP_LINK_SETTINGS restore = settings;
        settings.LoopbackMode = mode;
        // The pass gets a copy of the parameters, so nothing it changes in them reaches the caller
        // or the next attempt.
        VREX_TXRX_PARAMETERS run = *parameters;
        status = PellDiagLoopback(node, &run, &settings, packet_size, data, stop);
        restore.LoopbackMode = 0;
        static_cast<void>(KopResetLink(handle, &restore, nullptr));
        static_cast<void>(KopStopAdapter(handle));
        if (status != VREX_EXPECTED_PACKET_NOT_RECEIVED) break;
        static_cast<void>(KopResetAdapter(handle));
    }
    return status;
}

// Runs the external loopback with fixed packet parameters, up to five tries, each from a freshly
// reset adapter. The link settings are saved before the first reset and put back after the last
// try, whatever the result. The family helpers then turn the result into a verdict and finish the
// caller's text.
uint32_t PellDiagRunExternalLoopback(VREX_ADAPTER_NODE* node, uint32_t speed, uint64_t frames, char* text,
                                     int32_t* stop) {
    KOP_ADAPTER_HANDLE handle = node->Handle;
    KopDebugPrint(kPellDiagLog, "Performing Ext. Loopback @ %dMbps ...\n", speed);
    KOP_LINK_SETTINGS saved{};
    static_cast<void>(KopGetLinkSettings(handle, &saved));
    VREX_TXRX_PARAMETERS parameters{};
    parameters.PacketsToSend = frames;
    parameters.PacketsToReceive = frames;
    parameters.PacketSize = 1008;
    parameters.PacketFormat = 0xFFFFFFFFFF020000ULL;
    parameters.ClearStatsCounts = 1;
    parameters.ConfirmEveryTransmit = 1;
    parameters.AcceptBroadcastPackets = 1;
    parameters.VerifyReceiveData = 1;
    static_cast<void>(VrexClearStatistics(node));
    const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    uint32_t result = KOP_SUCCESS;
    for (uint32_t attempt = 1; attempt <= kPellDiagRetries; ++attempt) {
        static_cast<void>(KopResetAdapter(handle));
        KOP_LINK_SETTINGS settings{};
        settings.Size = KOP_LINK_SETTINGS_SIZE;
        settings.AutoNegEnabled = 1;
        settings.ForcedSpeedDuplex = 0x8000;
        settings.LoopbackMode = kPellDiagMacLoopback;
        static_cast<void>(KopResetLink(handle, &settings, nullptr));
        PellDiagUnits(handle, 1);
        result = _VrexGenericTestTransmitAndReceiveLockStepWithMngTolerance(node, &parameters, broadcast, 0, nullptr,
                                                                            stop);
        // Only a missing frame or a missing link is worth another try. Success and all other
        // results end the loop, and after the fifth try the last result stands.
        if (result != VREX_EXPECTED_PACKET_NOT_RECEIVED && result != KOP_ADAPTER_HAS_NO_LINK) break;
        KopDebugPrint(kPellDiagLog, "_VrexGenericTestTransmitAndReceiveLockStep returns 0x%08x, attempt %d of 5\n",
                      result, attempt);
    }
    const bool stopped = stop != nullptr && *stop == 1;
    // A stopped pass has no verdict: it answers the user's stop.
    if (!stopped) result = _VrexFamilyExternalLoopbackVerdict(node, result, kPellDiagLog);
    // The saved settings may hold a loopback mode of their own, so it is cleared before they are
    // put back.
    saved.LoopbackMode = 0;
    static_cast<void>(KopResetLink(handle, &saved, nullptr));
    static_cast<void>(KopStopAdapter(handle));
    return _VrexFamilyExternalLoopbackEnd(text, speed, result, stopped, kPellDiagLog, kPellDiagFailure);
}

// Tells whether a run needs more than one frame loaded once and sent repeatedly, which is all the
// bulk path does. The low 16 bits of the packet format are compared with 1: 0xFFFFFFFFFF020001
// takes the generic path, while 0xFFFFFFFFFF020000 does not by itself.
bool PellDiagWantsGenericPath(VREX_ADAPTER_NODE* node, const VREX_TXRX_PARAMETERS* parameters) {
    return parameters->GenerateRandomPacketSize != 0 || (parameters->PacketFormat & 0xFFFF) == 1 ||
           KopGetTxDescriptorType(node->Handle) != 0 || parameters->EnableOffloads != 0 ||
           parameters->UseTxDescriptors != 0;
}

// One round of the bulk test's receive side: every ready receive completion is received after its
// transmit completion. Answers false when a failed check ends the test (status set).
bool PellDiagReceiveReady(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint8_t* receive,
                          const uint8_t* expected, uint16_t expected_length, uint32_t* last, uint32_t* status) {
    KOP_ADAPTER_HANDLE handle = node->Handle;
    uint32_t ready = 0;
    // The count is taken once per round, so frames that arrive during the loop wait for the next
    // call.
    static_cast<void>(KopGetReceiveResourceCount(handle, &ready));
    for (uint32_t i = 0; i < ready; ++i) {
        static_cast<void>(_KopPellWaitForNicCompletion(handle));
        // The size goes in as the buffer's capacity and is used afterwards as the received length,
        // so it is set anew for each frame. Without a buffer both pointers are null and the
        // frame's data is not copied out.
        uint32_t size = receive != nullptr ? VREX_FRAME_BUFFER_SIZE : 0;
        *last = KopReceiveDataOnQueue(handle, 0, receive, receive != nullptr ? &size : nullptr, nullptr);
        // A failed receive does not end the round. Its code stays in last unless a later receive
        // replaces it, and the caller judges it after the test.
        if (*last != KOP_SUCCESS) continue;
        if (receive != nullptr && !_VrexVerifyReceivedPacket(node, parameters, receive, size, expected, expected_length)) {
            // A frame that fails the comparison is not counted as received, even when the test is
            // told to carry on.
            if (parameters->ContinueAfterVerifyError == 0) {
                *status = VREX_PACKET_FAILED_VALIDATION;
                return false;
            }
            continue;
        }
        ++node->Statistics.PacketsReceived;
    }
    return true;
}

}  // namespace

uint32_t _VrexPellLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, KOP_LINK_SETTINGS* link_settings,
                           uint16_t packet_size, uint8_t* data, int32_t* stop) {
    // The loopback mode must already be in link_settings, and putting the link back is left to the
    // caller; _VrexPellTestPhyLoopback does both itself.
    return PellDiagLoopback(node, parameters, link_settings, packet_size, data, stop);
}

uint32_t _VrexPellTestPhyLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                  KOP_LINK_SETTINGS* link_settings, uint16_t packet_size, uint8_t* data,
                                  int32_t* stop) {
    // Checked here because the retry loop uses the node and copies the parameters before the pass
    // makes its own check.
    if (node == nullptr || parameters == nullptr) return KOP_INVALID_PARAMETER;
    return PellDiagLoopbackWithRetry(node, parameters, link_settings, packet_size, data, stop, kPellDiagPhyLoopback);
}

// Runs a fixed set of parameters through the library's PHY loopback when phy is non-zero, and
// through its MAC loopback otherwise. The settings read at the start are put back with loopback
// off whatever the result, and the adapter is left stopped. The loopback's own result is returned
// unchanged.
uint32_t _VrexPellPreconfiguredLoopbackTest(VREX_ADAPTER_NODE* node, uint8_t phy, int32_t* stop) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    KOP_LINK_SETTINGS saved{};
    static_cast<void>(KopGetLinkSettings(handle, &saved));
    KopDebugPrint(kPellDiagLog, "_VrexPellPreconfiguredLoopbackTest\n");
    VREX_TXRX_PARAMETERS parameters{};
    parameters.PacketsToSend = 50000;
    parameters.PacketSize = 1008;
    parameters.MinRandomPacketSize = 64;
    parameters.MaxRandomPacketSize = 1024;
    parameters.HwStatErrorThreshold = 1;
    parameters.DiagTestMaxMissingPackets = 10;
    parameters.PacketFormat = 0xFFFFFFFFFF020001ULL;
    parameters.PacketVerifyPercentage = 100;
    parameters.ClearStatsCounts = 1;
    parameters.StopOnDescWbError = 1;
    parameters.ConfirmEveryTransmit = 1;
    parameters.AcceptBroadcastPackets = 1;
    parameters.GenerateRandomPacketData = 1;
    parameters.GenerateRandomPayloadData = 1;
    parameters.GenerateRandomPacketSize = 1;
    parameters.StopOnHwStatError = 1;
    parameters.VerifyReceiveData = 1;
    uint32_t result = 0;
    if (phy != 0) {
        KopDebugPrint(kPellDiagLog, "Running PHY loopback\n");
        result = VrexTestPhyLoopback(node, nullptr, 0, nullptr, stop, parameters);
    } else {
        KopDebugPrint(kPellDiagLog, "Running MAC loopback\n");
        result = VrexTestMacLoopback(node, nullptr, 0, nullptr, stop, parameters);
    }
    KopDebugPrint(kPellDiagLog, "Loopback function returned %08x\n", result);
    saved.LoopbackMode = 0;
    static_cast<void>(KopResetLink(handle, &saved, nullptr));
    static_cast<void>(KopStopAdapter(handle));
    return result;
}

// Loads one frame into the transmit resources and sends it over and over, taking in received
// frames after each burst. Runs that need varying frames or special descriptors are passed on to
// the generic routine. A PacketsToSend of 0xFFFFFFFF means no limit: the loop then goes on until
// the user's stop, a failed check or a load that added nothing.
uint32_t _VrexPellTransmitAndReceiveSamePacket(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                               const uint8_t* destination, uint16_t data_length, uint8_t* data,
                                               int32_t* stop) {
    if (node == nullptr || parameters == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    KopDebugPrint(kPellDiagLog, "Entering _VrexPellTransmitAndReceiveSamePacket before clearing stats\n");
    static_cast<void>(VrexClearStatistics(node));
    KopDebugPrint(kPellDiagLog, "Entering _VrexPellTransmitAndReceiveSamePacket after clearing stats\n");
    if (PellDiagWantsGenericPath(node, parameters)) {
        KopDebugPrint(kPellDiagLog, "Entering _VrexPellTransmitAndReceive instead of bulk transmit\n");
        return _VrexGenericTransmitAndReceive(node, parameters, destination, data_length, data, stop);
    }
    constexpr uint32_t kLines = 0x18;
    KopDebugPrint(kLines, "Entering _VrexPellTransmitAndReceiveSamePacket\n");
    KopDebugPrint(kLines, "This routine is used when one packet can be generated and\n");
    KopDebugPrint(kLines, "transmitted over again - data pattern and size are fixed\n");
    KopDebugPrint(kLines, "not random. The packet is built and the adapter's resources\n");
    KopDebugPrint(kLines, "are filled with this packet. Then the adapter is told to\n");
    KopDebugPrint(kLines, "keep transmitting as fast as possible (move tail to head - 1).\n");
    // The caller's parameters are changed: both queue numbers become 0, to match the queue used
    // for loading, sending and receiving below, and the packet format is replaced further down.
    parameters->TxQueueNumber = 0;
    parameters->RxQueueNumber = 0;
    _VrexSelectTestQueue(node, parameters, 1);
    // The link is awaited before any buffer is allocated, so this early return has nothing to
    // free.
    if (!_VrexWaitForLinkOrDelay(node, stop, 5000, parameters->IgnoreLinkStatus)) {
        KopDebugPrint(kPellDiagFailure, "_VrexTransmitAndReceive: Quitting because no link.\n");
        return KOP_ADAPTER_HAS_NO_LINK;
    }
    auto* frame = static_cast<uint8_t*>(std::calloc(VREX_FRAME_BUFFER_SIZE, 1));
    uint8_t* receive = nullptr;
    uint8_t* expected = nullptr;
    parameters->PacketFormat = 0xFFFFFFFFFF060001ULL;
    if (parameters->VerifyReceiveData != 0) {
        receive = static_cast<uint8_t*>(std::calloc(VREX_FRAME_BUFFER_SIZE, 1));
        expected = static_cast<uint8_t*>(std::calloc(VREX_FRAME_BUFFER_SIZE, 1));
    }
    uint32_t status = KOP_SUCCESS;
    // The two extra buffers count as missing only when received data is to be verified. The frees
    // at the end accept null, so a partly failed allocation needs no path of its own.
    if (frame == nullptr || (parameters->VerifyReceiveData != 0 && (receive == nullptr || expected == nullptr))) {
        status = KOP_NOT_ENOUGH_SPACE;
    } else {
        const uint16_t length = _VrexBuildTestPacket(node, parameters, destination, data_length, data, frame);
        // This is the reference that each received frame is compared with.
        if (expected != nullptr) std::memcpy(expected, frame, length);
        uint32_t amount = 0;
        static_cast<void>(KopGetTxResourceAllocationAmount(handle, &amount));
        // A run shorter than the transmit resources loads just its own packets: 100 packets with
        // 512 resources load 100. Otherwise the request is 0xFFFFFFFF, and the number that really
        // went in comes back through loaded.
        const uint32_t load = parameters->PacketsToSend < amount ? static_cast<uint32_t>(parameters->PacketsToSend)
                                                                  : 0xFFFFFFFF;
        uint32_t loaded = load;
        static_cast<void>(KopLoadPackets(handle, 0, frame, length, length, &loaded));
        KopDebugPrint(kPellDiagLog, "KopLoadPackets added %d packets\n", loaded);
        _VrexDetermineAndRunTxRxCallback(node);
        uint64_t left = parameters->PacketsToSend;
        uint32_t last = KOP_SUCCESS;
        while ((stop == nullptr || *stop != 1) && status == KOP_SUCCESS) {
            uint32_t count = load == 0xFFFFFFFF ? loaded : load;
            // The last burst is cut to what is left. With 1000 packets to send and 512 loaded, the
            // bursts are 512 and then 488, provided the first one is accepted whole.
            if (parameters->PacketsToSend != 0xFFFFFFFF && count > left) count = static_cast<uint32_t>(left);
            if (count == 0) break;
            // The count goes in by address, and its value after the call is what is subtracted
            // from the remainder and added to the statistics. A burst accepted only in part is
            // thus made up for in later rounds.
            static_cast<void>(KopTransmitPackets(handle, 0, nullptr, 0, 0, &count));
            if (parameters->PacketsToSend != 0xFFFFFFFF) left -= count;
            node->Statistics.PacketsSent += count;
            if (parameters->PacketPacingMicrosecondValue != 0)
                KopDelayMicroseconds(parameters->PacketPacingMicrosecondValue);
            if (!PellDiagReceiveReady(node, parameters, receive, expected, length, &last, &status)) break;
            _VrexDetermineAndRunTxRxCallback(node);
            if (parameters->PacketsToSend != 0xFFFFFFFF && left == 0) break;
        }
        // A failed check keeps its own status. Otherwise the result of the last receive decides,
        // and KOP_RESOURCE_UNAVAILABLE is let through as success.
        if (status == KOP_SUCCESS && last != KOP_SUCCESS && last != KOP_RESOURCE_UNAVAILABLE) status = last;
    }
    std::free(frame);
    std::free(receive);
    std::free(expected);
    return status;
}

uint32_t _VrexPellUpdateTxStats(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* /*parameters*/, uint32_t /*count*/,
                                uint32_t /*queue*/) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    // The update is asked for before the counter is read. The adapter's total then replaces the
    // node's sent count instead of being added to it, so repeated calls do not count frames twice.
    static_cast<void>(KopUpdateTxRxStatistics(node->Handle, 1, 0));
    const KopPellFamilyState* state = _KopPellGetFamilyState(node->Handle);
    if (state != nullptr) node->Statistics.PacketsSent = state->Statistics[kPellDiagStatTxTotal];
    return KOP_SUCCESS;
}

uint32_t _VrexPellAllocateHwStats(VREX_ADAPTER_NODE* node) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    // A second call keeps the buffer that is there. After a failed allocation the pointer stays
    // null, and PellDiagLoopback then skips its statistics read.
    if (node->HwStatistics == nullptr) node->HwStatistics = std::calloc(1, KOP_PELL_STATISTICS_BYTES);
    return KOP_SUCCESS;
}

uint32_t _VrexPellGetTotalBytesReceived(VREX_ADAPTER_NODE* node, uint64_t* bytes) {
    // The node is tested before its handle is used, and a null node, a missing state and a null
    // result pointer all share one answer. The value is the stored counter as it stands; no update
    // is asked for here.
    const KopPellFamilyState* state = node == nullptr ? nullptr : _KopPellGetFamilyState(node->Handle);
    if (state == nullptr || bytes == nullptr) return KOP_INVALID_PARAMETER;
    *bytes = state->Statistics[kPellDiagStatRxBytes];
    return KOP_SUCCESS;
}

uint32_t _VrexPellGetTotalBytesTransmitted(VREX_ADAPTER_NODE* node, uint64_t* bytes) {
    const KopPellFamilyState* state = node == nullptr ? nullptr : _KopPellGetFamilyState(node->Handle);
    if (state == nullptr || bytes == nullptr) return KOP_INVALID_PARAMETER;
    *bytes = state->Statistics[kPellDiagStatTxBytes];
    return KOP_SUCCESS;
}

uint32_t _VrexPellGetSupportedTests(VREX_ADAPTER_NODE* node, uint32_t* count, uint32_t* ids) {
    if (node == nullptr || count == nullptr || ids == nullptr) return KOP_INVALID_PARAMETER;
    const KopPellFamilyState* state = _KopPellGetFamilyState(node->Handle);
    if (state == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t n = 0;
    const auto add = [&](uint32_t id) {
        // IDs that do not fit are left out without an error, so the order of the calls below
        // matters: with room for two on an adapter whose Phy10G is set, only the PHY loopback and
        // the loopback are listed.
        if (n < *count) ids[n++] = id;
    };
    if (state->Phy10G != 0) {
        add(kPellDiagTestPhyLoopback);
        add(kPellDiagTestLoopback);
    }
    if (state->PhyType == 1) add(kPellDiagTestExternalLoopback);
    KOP_FLASH_INFORMATION info{};
    // The flash test is offered only when the flash information can be read and names a physical
    // window.
    if (KopGetFlashInfoStructure(node->Handle, &info) == KOP_SUCCESS && info.FlashWindowPhysical != 0)
        add(kPellDiagTestFlash);
    add(kPellDiagTestEeprom);
    add(kPellDiagTestNetwork);
    return KOP_SUCCESS;
}

// The checksum is verified first, then the signatures of sections 1 to 5 in turn. The first
// failure ends the test, and the caller sees VREX_EEPROM_TEST_FAILED in place of the underlying
// status.
uint32_t _VrexPellTestEeprom(VREX_ADAPTER_NODE* node) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KopDebugPrint(kPellDiagLog, "Verifying EEPROM Checksum\n");
    if (_KopPellVerifyEepromChecksum(node->Handle) != KOP_SUCCESS) return VREX_EEPROM_TEST_FAILED;
    KopDebugPrint(kPellDiagLog, "EEPROM Checksum check passed\n");
    KopDebugPrint(kPellDiagLog, "Validating EEPROM signature\n");
    for (uint32_t section = 1; section <= 5; ++section) {
        if (_KopPellVerifyEepromSignature(node->Handle, section) != KOP_SUCCESS) {
            KopDebugPrint(kPellDiagFailure, "EEPROM Signature check failed\n");
            return VREX_EEPROM_TEST_FAILED;
        }
    }
    KopDebugPrint(kPellDiagLog, "EEPROM Signature check passed\n");
    return KOP_SUCCESS;
}

uint32_t _VrexPellAdapterSpecificInit(VREX_ADAPTER_NODE* node, uint32_t init_flags) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    // The PHY loopback is the default where the test is reported as supported, and the MAC
    // loopback otherwise. Without KOP_INIT_TXRX the node's mode is not touched.
    if ((init_flags & KOP_INIT_TXRX) != 0)
        node->DefaultLoopbackMode = VrexIsTestSupported(node, kPellDiagTestPhyLoopback) ? kPellDiagPhyLoopback
                                                                                          : kPellDiagMacLoopback;
    return KOP_SUCCESS;
}

// The caller's text (at most 80 characters) comes as the value; 0: none.
uint32_t _VrexPellExternalLoopbackTest(VREX_ADAPTER_NODE* node, void* argument, uint64_t value, int32_t* stop) {
    auto* parameters = static_cast<VREX_TXRX_PARAMETERS*>(argument);
    if (node == nullptr || parameters == nullptr) return KOP_INVALID_PARAMETER;
    // A count of zero is refused before the caller's text is touched.
    if (parameters->PacketsToSend == 0) {
        KopDebugPrint(0x810000, "Incorrect number of packets set for all supported speeds");
        return KOP_INVALID_PARAMETER;
    }
    char* text = reinterpret_cast<char*>(value);
    // Emptied before the run, so text from an earlier test does not linger.
    if (text != nullptr) text[0] = '\0';
    KopDebugPrint(kPellDiagLog, "External loopback at 10Gig running.\n");
    const uint32_t result = PellDiagRunExternalLoopback(node, 1000, parameters->PacketsToSend, text, stop);
    // A stop by the user is returned to the caller but not logged as a failure.
    if (result != KOP_SUCCESS && result != VREX_OPERATOR_TERMINATION)
        KopDebugPrint(kPellDiagFailure, "External loopback at 10Gig failed. Quitting\n");
    return result;
}

// Fills the node's table with this family's functions and the library's generic ones. The node's
// InitFlags must be set beforehand, because they decide the PHY loopback slot. Slots not assigned
// here keep what they held.
uint32_t _VrexPellInitAdapterFunctions(VREX_ADAPTER_NODE* node) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    VREX_ADAPTER_FUNCTIONS& table = node->Functions;
    table.VrexFuncLoopback = _VrexPellLoopback;
    table.VrexFuncTransmitAndReceiveSamePacket = _VrexPellTransmitAndReceiveSamePacket;
    table.VrexFuncTransmitSamePacket = _VrexGenericTransmitSamePacket;
    table.VrexFuncUpdateTxStats = _VrexPellUpdateTxStats;
    table.VrexFuncAllocateHwStats = _VrexPellAllocateHwStats;
    table.VrexFuncAdapterSpecificInit = _VrexPellAdapterSpecificInit;
    // The PHY loopback needs transmit and receive; the slot is cleared otherwise.
    table.VrexFuncTestPhyLoopback = (node->InitFlags & KOP_INIT_TXRX) != 0 ? _VrexPellTestPhyLoopback : nullptr;
    table.VrexFuncTestTransmit = _VrexGenericTestTransmit;
    table.VrexFuncTestBlastTransmit = _VrexGenericTestBlastTransmit;
    table.VrexFuncTestReceive = _VrexGenericTestReceive;
    table.VrexFuncPerformBerTransmit = _VrexGenericPerformBerTransmit;
    table.VrexFuncPerformBerReceive = _VrexGenericPerformBerReceive;
    table.VrexFuncTestTransmitAndReceive = _VrexGenericTestTransmitAndReceive;
    table.VrexFuncTestSender = _VrexGenericTestSender;
    table.VrexFuncTestResponder = _VrexGenericTestResponder;
    table.VrexFuncTestTransmitAndReceiveLockStep = _VrexGenericTestTransmitAndReceiveLockStep;
    table.VrexFuncTestTransmitAndReceiveIncPayload = _VrexGenericTestTransmitAndReceiveIncPayload;
    table.VrexFuncCalculateCurrentWireSpeed = _VrexCalculateCurrentWireSpeed;
    table.VrexFuncTestEeprom = _VrexPellTestEeprom;
    table.VrexFuncPreconfiguredLoopbackTest = _VrexPellPreconfiguredLoopbackTest;
    table.VrexFuncGetTotalBytesTransmitted = _VrexPellGetTotalBytesTransmitted;
    table.VrexFuncGetTotalBytesReceived = _VrexPellGetTotalBytesReceived;
    table.VrexFuncGetSupportedTests = _VrexPellGetSupportedTests;
    table.VrexFuncExternalLoopbackTest = _VrexPellExternalLoopbackTest;
    return KOP_SUCCESS;
}
