// The 10G family's loopback tests: the loopback run (the library's lock-step engine, restarted while
// frames go missing, within a retry budget), its MAC, PHY and transceiver entries, the preconfigured
// loopback tests and the external loopback test, one pass per supported speed.
#include "dravo_d_loop.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "dravo_d.h"
#include "dravo_i.h"
#include "dravo_i_loopback.h"
#include "dravo_phy.h"
#include "kop.h"
#include "vrexengine_i.h"
#include "vrexfamilydiag_i.h"
#include "vrexops.h"

namespace {

constexpr uint32_t kDravoLoopEntry = KOP_DEBUG_SDK_FUNCTION;
constexpr uint32_t kDravoLoopProgress = KOP_DEBUG_DIAGNOSTIC;
constexpr uint32_t kDravoLoopFailure = KOP_DEBUG_DIAGNOSTIC | KOP_DEBUG_DIAGNOSTIC_FAILURES;
constexpr uint32_t kDravoLoopCountsLog = 0x810000;

// Retry budget: 3, or one per 5,000 frames of the packet count limit from 20,000 on.
constexpr uint64_t kDravoLoopLongRun = 20000;
constexpr uint64_t kDravoLoopFramesPerRetry = 5000;
constexpr uint64_t kDravoLoopRetries = 3;
constexpr uint32_t kDravoLoopSettleMs = 5;
constexpr uint32_t kDravoLoopGigabitPhyWaitMs = 5000;

// PMA control (device 1, register 0): bit 11 low power.
constexpr uint32_t kDravoLoopPmaDevice = 1;
constexpr uint32_t kDravoLoopPmaControl = 0;
constexpr uint16_t kDravoLoopPmaLowPower = 0x800;

constexpr uint64_t kDravoLoopFormat = 0xFFFFFFFFFF020001ull;
constexpr uint64_t kDravoExtFormat = 0xFFFFFFFFFF020000ull;
constexpr uint32_t kDravoExtAttempts = 5;
constexpr uint32_t kDravoExtPacketSize = 1008;

// The node's handle when module 3 opened it, else null.
KopDravoFamilyState* DravoLoopState(VREX_ADAPTER_NODE* node) {
    // The null test has to come first because the handle is read from the node. The file and line
    // arguments name this call site to the validity check.
    if (node == nullptr || !_KopIsAdapterHandleValid(node->Handle, __FILE__, __LINE__)) return nullptr;
    // The release entry in the function table tells whose handle this is. The family state is
    // asked for only once that entry is module 3's own, since another module's handle would not
    // carry a KopDravoFamilyState.
    if (node->Handle->Functions.ReleaseAdapter != _KopDravoReleaseAdapter) return nullptr;
    return _KopDravoGetFamilyState(node->Handle);
}

// Goes through DravoLoopState, so a null node, an invalid handle or another module's handle gives
// 0 instead of a read through a null state.
uint32_t DravoLoopPhyType(VREX_ADAPTER_NODE* node) {
    const KopDravoFamilyState* state = DravoLoopState(node);
    return state == nullptr ? 0 : state->hw.phy.type;
}

// Wakes the copper PHYs that have a PMA low-power bit.
void DravoLoopPowerUpPhy(VREX_ADAPTER_NODE* node) {
    const uint32_t phy = DravoLoopPhyType(node);
    if (phy != dravo_phy_tn && phy != dravo_phy_copper_t) return;
    uint16_t control = 0;
    // A failed read has to end here: control would still be 0, and writing it back would clear the
    // register's other bits along with low power.
    if (KopReadPhyRegister16Ex(node->Handle, kDravoLoopPmaDevice, kDravoLoopPmaControl, &control) != KOP_SUCCESS)
        return;
    // Read, change, write: only bit 11 is dropped and the other control bits go back as they were
    // read. For example, 0x0840 is written back as 0x0040.
    KopWritePhyRegister16Ex(node->Handle, kDravoLoopPmaDevice, kDravoLoopPmaControl,
                            static_cast<uint16_t>(control & ~kDravoLoopPmaLowPower));
}

}  // namespace

// ---- the loopback run and its mode entries ----

uint32_t _VrexDravoLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, KOP_LINK_SETTINGS* link_settings,
                            uint16_t packet_count, uint8_t* data, int32_t* stop) {
    KopDebugPrint(kDravoLoopEntry, "Entering %s\n", __func__);
    // These three are dereferenced below without further tests. link_settings may be null and is
    // replaced by the current settings; data is handed to the engine as it came.
    if (node == nullptr || parameters == nullptr || stop == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    KOP_LINK_SETTINGS current{};
    // The pointer is turned to the local copy, so the first start, the loopback check and each
    // restart in the loop work with the same settings, even if the link changes in the meantime.
    if (link_settings == nullptr) {
        current = _VrexFamilyCurrentLinkSettings(handle);
        link_settings = &current;
    }
    // The budget depends on PacketCountLimit, not on PacketsToSend. A limit of 0 or 19,999 gives
    // 3, 20,000 gives 4 and 50,000 gives 10, so the budget does not drop where the long-run rule
    // takes over.
    const uint64_t budget = parameters->PacketCountLimit >= kDravoLoopLongRun
                                ? parameters->PacketCountLimit / kDravoLoopFramesPerRetry
                                : kDravoLoopRetries;
    // The engine is given node->MacAddress below, so the node's copy is refreshed from the adapter
    // before any frame is sent.
    KopReadAdapterMacAddress(handle, node->MacAddress);
    DravoLoopPowerUpPhy(node);
    _VrexStartAdapterForTest(node, parameters, link_settings, 1);
    // Done once, ahead of the loop. The restarts must not clear the counts, because the loop
    // measures its progress by them.
    if (parameters->ClearStatsCounts != 0) VrexClearStatistics(node);

    KOP_LINK_STATE state{};
    state.Size = sizeof(state);
    KopGetLinkState(handle, &state);
    // The start's result is not looked at, so the mode read back from the link is what shows that
    // loopback took hold. Without this test, frames could go out on a link that does not return
    // them.
    if (state.LoopbackMode != link_settings->LoopbackMode) {
        KopDebugPrint(kDravoLoopFailure, "Failing loopbackmode because loopback state could not be established\n");
        return VREX_ERROR_SETTING_UP_LOOPBACK_MODE;
    }
    const uint32_t mode = link_settings->LoopbackMode;
    // Only this MAC type waits here, and only when the loop closes at the PHY or the transceiver.
    // MAC loopback and the other MAC types go straight to the frames.
    if (KopGetMacType(handle) == KOP_DRAVO_FAMILY_SARVOEM_A &&
        (mode == KOP_DRAVO_LOOPBACK_PHY || mode == KOP_DRAVO_LOOPBACK_TRANSCEIVER)) {
        _VrexWaitForLinkOrDelay(node, stop, 0, parameters->IgnoreLinkStatus);
        const uint32_t phy = DravoLoopPhyType(node);
        // These PHY types get a fixed 5 seconds on top of the link wait, whatever that wait
        // reported.
        if (phy == dravo_phy_ext_1g_t || phy == dravo_phy_fw) KopDelayMilliseconds(kDravoLoopGigabitPhyWaitMs);
    }

    // A reference, not a copy: the loop condition sees the count in the node's statistics as it
    // moves, and the assignment after a restart writes into them. If ClearStatsCounts is 0, frames
    // already counted there go toward PacketsToSend.
    uint64_t& sent = node->Statistics.PacketsSent;
    uint64_t retries = 0;
    uint32_t status = KOP_SUCCESS;
    // A run asked to send nothing sends nothing: the engine would take a count of 0 as no limit.
    while (sent < parameters->PacketsToSend) {
        // Taken before the engine runs, to measure this run alone. With 1,000 here, a missing
        // frame at a total of 1,001 ends the loop, while 1,002 allows a restart: one frame more
        // than the lost one was sent.
        const uint64_t sent_before = sent;
        status =
            _VrexGenericTestTransmitAndReceiveLockStep(node, parameters, node->MacAddress, packet_count, data, stop);
        // Only a run that got frames through before one went missing is worth another.
        if (status != VREX_EXPECTED_PACKET_NOT_RECEIVED || *stop == 1 || sent < sent_before + 2) break;
        // Checked before a retry is spent: frames lost along with hardware errors are not to be
        // hidden by restarting.
        if (parameters->StopOnHwStatError != 0) {
            const uint64_t errors = KopGetHwStatFailures(handle);
            KopDebugPrint(kDravoLoopProgress, "Errors: %d\n", static_cast<int>(errors));
            // The threshold itself is still accepted: with 1, one error lets the run go on and two
            // end it. The break leaves status alone, so the caller gets
            // VREX_EXPECTED_PACKET_NOT_RECEIVED and only the log mentions hardware errors.
            if (errors > parameters->HwStatErrorThreshold) {
                KopDebugPrint(kDravoLoopFailure,
                              "_VrexDravoLoopback returning error due to HW errors (CRC or Alignment errors)\n");
                break;
            }
        }
        KopDebugPrint(kDravoLoopProgress, "_VrexDravoLoopback resetting and continuing. Packets Sent: %llu\n",
                      static_cast<unsigned long long>(sent));
        _VrexStartAdapterForTest(node, parameters, link_settings, 1);
        // Sets the sent count back to what came back, so lost frames are owed again. With 1,200
        // sent and 1,199 received, the loop goes on from 1,199 and the missing frame is made up
        // for.
        sent = node->Statistics.PacketsReceived;
        // Counted after the restart, so the budget is the number of engine runs, the first
        // included. With 3, the third run that loses a frame ends the loop, and status still says
        // that a packet was not received.
        if (++retries >= budget) {
            KopDebugPrint(kDravoLoopFailure,
                          "_VrexDravoLoopback - too many times a packet was expected and not received.\n");
            break;
        }
    }

    // Gives frames still under way a moment to arrive before both units are turned off.
    KopDelayMilliseconds(kDravoLoopSettleMs);
    KopSetTransmitUnit(handle, 0);
    KopSetReceiveUnit(handle, 0);
    // Read after both units are off, so that traffic of this run no longer moves the counters. The
    // buffer is optional; when present it must hold VREX_DRAVO_HW_STATS_SIZE bytes.
    if (node->HwStatistics != nullptr) KopGetAdapterStatistics(handle, node->HwStatistics, VREX_DRAVO_HW_STATS_SIZE);
    // An error from the engine takes precedence over the count. What remains is a run without an
    // error that sent nothing, as with PacketsToSend 0 and cleared counts; it is reported as a
    // failure, not as a pass.
    if (status != KOP_SUCCESS || sent != 0) return status;
    KopDebugPrint(kDravoLoopFailure, "_VrexDravoLoopback: Zero packets sent\n");
    return VREX_LB_NO_PACKETS_WERE_TRANSFERRED;
}

// Hands _VrexDravoLoopback to the family's runner as the run to perform, with the mode to test and
// the mode that stands for no loopback. The three entries below differ only in the mode they pass.
uint32_t _VrexDravoTestLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                KOP_LINK_SETTINGS* link_settings, uint16_t packet_count, uint8_t* data, int32_t* stop,
                                uint32_t loopback_mode) {
    KopDebugPrint(kDravoLoopEntry, "Entering %s\n", __func__);
    return _VrexFamilyRunLoopbackMode(node, parameters, link_settings, packet_count, data, stop, loopback_mode, KOP_DRAVO_LOOPBACK_NONE,
                                      _VrexDravoLoopback);
}

uint32_t _VrexDravoTestMacLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                   KOP_LINK_SETTINGS* link_settings, uint16_t packet_count, uint8_t* data,
                                   int32_t* stop) {
    return _VrexDravoTestLoopback(node, parameters, link_settings, packet_count, data, stop, KOP_DRAVO_LOOPBACK_MAC);
}

uint32_t _VrexDravoTestPhyLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                   KOP_LINK_SETTINGS* link_settings, uint16_t packet_count, uint8_t* data,
                                   int32_t* stop) {
    return _VrexDravoTestLoopback(node, parameters, link_settings, packet_count, data, stop, KOP_DRAVO_LOOPBACK_PHY);
}

uint32_t _VrexDravoTestTransceiverLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                           KOP_LINK_SETTINGS* link_settings, uint16_t packet_count, uint8_t* data,
                                           int32_t* stop) {
    return _VrexDravoTestLoopback(node, parameters, link_settings, packet_count, data, stop,
                                  KOP_DRAVO_LOOPBACK_TRANSCEIVER);
}

// ---- preconfigured loopback tests ----

VREX_TXRX_PARAMETERS _VrexDravoPreconfiguredParameters() {
    // Fields not named below stay zero. PacketCountLimit is one of them, so with these parameters
    // as they stand _VrexDravoLoopback works with a budget of 3, although 50,000 frames are asked
    // for.
    VREX_TXRX_PARAMETERS p{};
    p.PacketsToSend = 50000;
    p.PacketSize = 1008;
    p.MinRandomPacketSize = 64;
    p.MaxRandomPacketSize = 4096;
    p.HwStatErrorThreshold = 1;
    p.DiagTestMaxMissingPackets = 10;
    p.PacketFormat = kDravoLoopFormat;
    p.PacketVerifyPercentage = 100;
    p.ClearStatsCounts = 1;
    p.StopOnDescWbError = 1;
    p.ConfirmEveryTransmit = 1;
    p.GenerateRandomPacketData = 1;
    p.GenerateRandomPayloadData = 1;
    p.GenerateRandomPacketSize = 1;
    p.StopOnHwStatError = 1;
    p.VerifyReceiveData = 1;
    return p;
}

namespace {

// Runs the chosen loopback, then resets the link out of loopback with the settings the adapter had.
uint32_t DravoLoopPreconfigured(VREX_ADAPTER_NODE* node, uint8_t phy, bool extended, int32_t* stop) {
    if (node == nullptr || stop == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    // Must be read before the test, which changes the link's settings; this copy is what the link
    // is reset with at the end.
    KOP_LINK_SETTINGS kept = _VrexFamilyCurrentLinkSettings(handle);
    KopDebugPrint(kDravoLoopProgress, "_VrexDravoPreconfiguredLoopbackTest\n");
    uint32_t status = KOP_SUCCESS;
    // The extended test makes its own choice of loopback: phy is not looked at on this branch.
    if (extended) {
        status = VrexRunPreconfiguredLoopbackTest(node, stop);
        KopDebugPrint(kDravoLoopProgress, "TSO test function returned %08x\n", status);
    } else {
        const VREX_TXRX_PARAMETERS parameters = _VrexDravoPreconfiguredParameters();
        // phy 0 selects MAC loopback. For any other value the media type decides: non-zero runs
        // the transceiver loopback, zero the PHY loopback.
        if (phy == 0) {
            KopDebugPrint(kDravoLoopProgress, "Running MAC loopback\n");
            status = VrexTestMacLoopback(node, nullptr, 0, nullptr, stop, parameters);
        } else if (KopGetMediaType(handle) != 0) {
            KopDebugPrint(kDravoLoopProgress, "Running Transceiver loopback\n");
            status = VrexTestTcvrLoopback(node, nullptr, 0, nullptr, stop, parameters);
        } else {
            KopDebugPrint(kDravoLoopProgress, "Running PHY loopback\n");
            status = VrexTestPhyLoopback(node, nullptr, 0, nullptr, stop, parameters);
        }
        KopDebugPrint(kDravoLoopProgress, "Loopback function returned %08x\n", status);
    }
    KopSetResetDelay(handle, 0);
    // The settings may have been read while the adapter was already in loopback, so the mode is
    // overwritten instead of being put back as found.
    kept.LoopbackMode = KOP_DRAVO_LOOPBACK_NONE;
    KopResetLink(handle, &kept, nullptr);
    KopStopAdapter(handle);
    // The test's own result is returned; the outcome of the link reset and the stop does not
    // replace it.
    return status;
}

}  // namespace

uint32_t _VrexDravoPreconfiguredLoopbackTest(VREX_ADAPTER_NODE* node, uint8_t phy, int32_t* stop) {
    KopDebugPrint(kDravoLoopEntry, "Entering %s\n", __func__);
    return DravoLoopPreconfigured(node, phy, false, stop);
}

uint32_t _VrexDravoPreconfiguredExtendedLoopbackTest(VREX_ADAPTER_NODE* node, uint8_t phy, int32_t* stop,
                                                     void* /*first*/, void* /*second*/, void* /*third*/) {
    KopDebugPrint(kDravoLoopEntry, "Entering %s\n", __func__);
    return DravoLoopPreconfigured(node, phy, true, stop);
}

// ---- external loopback ----

namespace {

// The caller's text goes on to the family's helper, which knows only the family's size. If the two
// constants drifted apart, the build would stop here.
static_assert(VREX_DRAVO_EXT_LOOPBACK_TEXT_SIZE == VREX_FAMILY_EXT_LOOPBACK_TEXT_SIZE);

// The forced speed code of a pass.
uint32_t DravoExtSpeedCode(uint32_t speed) {
    // The same four values serve as capability bits in the pass table of
    // _VrexDravoExternalLoopbackTest and are compared with the link's reported speed, so the three
    // uses have to change together.
    switch (speed) {
        case 10: return 0x2;
        case 100: return 0x8;
        case 1000: return 0x20;
        case 10000: return 0x80;
        // The pass table holds only the four speeds above, so this is reached only when
        // _VrexDravoExternalLoopbackAtSpeed is called directly with another speed.
        default: return 0x8000;
    }
}

// Sets the link up for one pass and waits for it: the pass's speed is the only one advertised (a
// reset link in loopback leaves the link's speed alone, so a reset out of loopback sets it first),
// then the external loopback itself. A link that comes up at another speed would test a speed the
// pass does not name: that is no link for the pass.
uint32_t DravoExtLinkAtSpeed(VREX_ADAPTER_NODE* node, uint32_t speed, int32_t* stop) {
    KOP_ADAPTER_HANDLE handle = node->Handle;
    const uint32_t code = DravoExtSpeedCode(speed);
    KOP_LINK_SETTINGS settings{};
    settings.Size = sizeof(settings);
    settings.AutoNegEnabled = 1;
    settings.AutoNegAdvertisedSpeedDuplex = code;
    KopResetLink(handle, &settings, nullptr);
    // The structure is reused, so autonegotiation and the single advertised speed stay set for the
    // second reset; only the forced speed and the loopback mode are added.
    settings.ForcedSpeedDuplex = code;
    settings.LoopbackMode = KOP_DRAVO_LOOPBACK_EXTERNAL;
    KopResetLink(handle, &settings, nullptr);
    // This path does not go through _VrexStartAdapterForTest, and the caller resets the adapter
    // before each attempt, so both units are turned on here every time.
    KopSetTransmitUnit(handle, 1);
    KopSetReceiveUnit(handle, 1);
    if (!_VrexWaitForLinkOrDelay(node, stop, 0, 0)) return KOP_ADAPTER_HAS_NO_LINK;
    KOP_LINK_STATE state{};
    state.Size = sizeof(state);
    KopGetLinkState(handle, &state);
    // For a 1000 pass the code is 0x20. A link that reports 0x8 is up but still counts as no link,
    // which makes the caller try again.
    if (state.LinkEstablished != 0 && state.LinkSpeedDuplex == code) return KOP_SUCCESS;
    KopDebugPrint(kDravoLoopFailure, "ExternalLoopback - link came up at speed 0x%X, not at %dMbps\n",
                  state.LinkSpeedDuplex, static_cast<int>(speed));
    return KOP_ADAPTER_HAS_NO_LINK;
}

}  // namespace

// Runs one pass: up to five attempts, each with an adapter reset, a link setup and the frames,
// then the verdict, the link reset out of loopback and the adapter stop. The closing steps run
// after success, failure and user stop alike. text may be null, as the test below passes its own
// on unchecked.
uint32_t _VrexDravoExternalLoopbackAtSpeed(VREX_ADAPTER_NODE* node, uint32_t speed, uint32_t count, char* text,
                                           int32_t* stop) {
    if (node == nullptr || stop == nullptr) return KOP_INVALID_PARAMETER;
    KopDebugPrint(kDravoLoopProgress, "Performing Ext. Loopback @ %dMbps ...\n", static_cast<int>(speed));
    KOP_ADAPTER_HANDLE handle = node->Handle;
    // Read before the first adapter reset, since the attempts replace the link settings.
    KOP_LINK_SETTINGS kept = _VrexFamilyCurrentLinkSettings(handle);
    VREX_TXRX_PARAMETERS parameters{};
    parameters.PacketsToSend = count;
    parameters.PacketsToReceive = count;
    parameters.PacketSize = kDravoExtPacketSize;
    parameters.PacketFormat = kDravoExtFormat;
    parameters.ClearStatsCounts = 1;
    parameters.ConfirmEveryTransmit = 1;
    parameters.VerifyReceiveData = 1;
    VrexClearStatistics(node);
    KopReadAdapterMacAddress(handle, node->MacAddress);

    uint32_t status = KOP_SUCCESS;
    for (uint32_t attempt = 1; attempt <= kDravoExtAttempts; ++attempt) {
        KopResetAdapter(handle);
        status = DravoExtLinkAtSpeed(node, speed, stop);
        if (status == KOP_SUCCESS) {
            status = _VrexGenericTestTransmitAndReceiveLockStepWithMngTolerance(node, &parameters, node->MacAddress,
                                                                                0, nullptr, stop);
        }
        // Only a missing frame or a missing link, a wrong speed included, is worth another
        // attempt. Success and other errors leave at once; after the fifth attempt the last status
        // stands.
        if (status != VREX_EXPECTED_PACKET_NOT_RECEIVED && status != KOP_ADAPTER_HAS_NO_LINK) break;
        KopDebugPrint(kDravoLoopProgress,
                      "_VrexGenericTestTransmitAndReceiveLockStep returns 0x%08x, attempt %d of 5\n", status,
                      static_cast<int>(attempt));
        // A user stop ends the pass: another attempt would only repeat the reset.
        if (*stop == 1) break;
    }
    // The verdict replaces the attempt's status, and the end helper reports this value rather than
    // the engine's.
    status = _VrexFamilyExternalLoopbackVerdict(node, status, kDravoLoopProgress);
    kept.LoopbackMode = KOP_DRAVO_LOOPBACK_NONE;
    KopResetLink(handle, &kept, nullptr);
    KopStopAdapter(handle);
    return _VrexFamilyExternalLoopbackEnd(text, speed, status, *stop == 1, kDravoLoopProgress, kDravoLoopFailure);
}

uint32_t _VrexDravoExternalLoopbackTest(VREX_ADAPTER_NODE* node, void* counts, uint64_t text, int32_t* stop) {
    KopDebugPrint(kDravoLoopEntry, "Entering %s\n", __func__);
    if (node == nullptr || stop == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t capabilities = 0;
    KopGetLinkCapabilities(node->Handle, &capabilities);
    if (counts == nullptr) return KOP_INVALID_PARAMETER;
    VREX_DRAVO_EXT_LOOPBACK_COUNTS record;
    // Copied out because counts is an untyped pointer that need not be aligned for the record. The
    // caller must supply at least sizeof(record) readable bytes.
    std::memcpy(&record, counts, sizeof(record));
    // The passes run in this order, slowest first. Capability is tested against the adapter's link
    // capabilities, and Speed is what DravoExtSpeedCode turns into the link code.
    const struct {
        uint32_t Capability;
        uint32_t Speed;
        uint32_t Count;
    } passes[] = {{0x2, 10, record.Count10},
                  {0x8, 100, record.Count100},
                  {0x20, 1000, record.Count1000},
                  {0x80, 10000, record.Count10000}};
    bool any_count = false;
    for (const auto& pass : passes) any_count = any_count || pass.Count != 0;
    // All counts zero is refused before the adapter is reset and before the caller's text is
    // touched.
    if (!any_count) {
        KopDebugPrint(kDravoLoopCountsLog, "Incorrect number of packets set for all supported speeds");
        return KOP_INVALID_PARAMETER;
    }
    // The text buffer's address arrives as a 64-bit integer and is narrowed to the platform's
    // pointer size. Zero means that no text is wanted.
    char* message = reinterpret_cast<char*>(static_cast<uintptr_t>(text));
    // Leaves the caller a valid empty string even if no pass runs.
    if (message != nullptr) message[0] = '\0';
    uint32_t status = KOP_INVALID_PARAMETER;  // no pass ran
    for (const auto& pass : passes) {
        // A pass needs both the capability and a count. With capabilities 0xA0 and counts of 10
        // for 100 and 1000 only, just the 1000 pass runs. If counts are set only for speeds the
        // adapter lacks, status stays KOP_INVALID_PARAMETER.
        if ((capabilities & pass.Capability) == 0 || pass.Count == 0) continue;
        status = _VrexDravoExternalLoopbackAtSpeed(node, pass.Speed, pass.Count, message, stop);
        // The first failing pass ends the test, so its status is the one returned and faster
        // speeds are not tried.
        if (status != KOP_SUCCESS) break;
    }
    if (status == KOP_SUCCESS) {
        KopDebugPrint(kDravoLoopProgress, "ExternalLoopback test - successful.\n");
        return KOP_SUCCESS;
    }
    KopDebugPrint(kDravoLoopProgress, "Extlb returns: %s\n", KopGetStatusText(status));
    return status;
}
