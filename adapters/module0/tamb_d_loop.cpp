// The gigabit family's loopback tests: the loopback engine (lock-step attempts with restarts), the
// entries that run it in MAC, PHY and transceiver loopback, the preconfigured loopback tests (two
// passes with the receive buffer split at its minimum and maximum, the extended form's second pass
// with TCP segmentation offload) and the external loopback test through a loopback plug.
#include "tamb_d_loop.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kop.h"
#include "tamb_d.h"
#include "tamb_i.h"
#include "tamb_i_loopback.h"
#include "vrexengine_i.h"
#include "vrexfamilydiag_i.h"
#include "vrexops.h"

namespace {

constexpr uint32_t kTambLoopEntry = KOP_DEBUG_SDK_FUNCTION;
constexpr uint32_t kTambLoopProgress = KOP_DEBUG_DIAGNOSTIC;
constexpr uint32_t kTambLoopFailure = KOP_DEBUG_DIAGNOSTIC | KOP_DEBUG_DIAGNOSTIC_FAILURES;

// Runs of this many frames or more are allowed one miss per 5,000 frames; shorter runs are allowed
// a flat three.
constexpr uint64_t kTambLoopLongRun = 20000;
constexpr uint64_t kTambLoopFramesPerChunk = 5000;
constexpr uint64_t kTambLoopMisses = 3;
constexpr uint64_t kTambLoopNoLimit = 0xFFFFFFFF;
constexpr uint32_t kTambLoopSettleMs = 5;
// Wait before each attempt on PHY type 7.
constexpr uint32_t kTambLoopFePhyWaitMs = 2000;
constexpr uint32_t kTambLoopFePhy = 7;

// RCTL: multicast promiscuous (bit 4) and broadcast accept (bit 15) off, bad packets stored (bit 2).
constexpr uint32_t kTambLoopRctl = 0x100;
constexpr uint32_t kTambLoopRctlClear = (1u << 4) | (1u << 15), kTambLoopRctlSet = 1u << 2;
constexpr uint32_t kTambLoopPba = 0x1000;

// Receive buffer splits of _KopTambSetPacketBufferAllocation.
constexpr uint32_t kTambLoopPbaRxMin = 1, kTambLoopPbaRxMax = 2;
// Serves both as the capability bit to look for and as the offload mode to set.
constexpr uint32_t kTambLoopTsoCapability = 0x2000;
constexpr uint32_t kTambLoopMediaCopper = 0, kTambLoopMediaNoLink = 3;

constexpr uint64_t kTambLoopFormat = 0xFFFFFFFFFF020001ull, kTambLoopTsoFormat = 0xFFFFFFFFFF060001ull;

constexpr uint32_t kTambExtAttempts = 5;
constexpr uint64_t kTambExtFormat = 0xFFFFFFFFFF020000ull, kTambExtChipsetFormat = 0xFFFFFFFFFF030004ull;
constexpr uint32_t kTambExtMode = KOP_TAMB_LOOPBACK_EXTERNAL;
constexpr uint32_t kTambExtLogFailure = 0x900000;

// These ids take the single-pass preconfigured test and their own packet format in external
// loopback.
bool TambLoopChipset(uint64_t mac_id) { return mac_id >= 53 && mac_id <= 62; }

// Gives 0 when the read stores nothing.
uint32_t TambLoopReadMac(KOP_ADAPTER_HANDLE handle, uint32_t offset) {
    uint32_t value = 0;
    KopReadMacRegister32(handle, offset, &value);
    return value;
}

// The family state is checked before the role is asked for, so an adapter without that state
// counts as an ordinary one.
bool TambLoopSpecialDevice(KOP_ADAPTER_HANDLE handle) {
    return _KopTambGetFamilyState(handle) != nullptr && KopTambHasRole(handle, KOP_TAMB_ROLE_SPECIAL_SETUP);
}

uint32_t TambLoopPhyType(KOP_ADAPTER_HANDLE handle) {
    const KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    // An adapter without family state reports type 0, which does not match the PHY type that needs
    // the long wait.
    return state == nullptr ? 0 : state->hw.phy.type;
}

}  // namespace

// ---- the engine and its mode entries ----

uint32_t _VrexTambLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, KOP_LINK_SETTINGS* link_settings,
                           uint16_t packet_size, uint8_t* data, int32_t* stop) {
    // Brings the link up in the requested loopback mode, turns both units on and repeats the
    // lock-step run while frames go missing, restarting the adapter between attempts. The
    // parameters are changed in place, so the caller sees the adjusted values. The data pointer is
    // not checked, and null is passed on to the lock-step test.
    KopDebugPrint(kTambLoopEntry, "Entering %s\n", __func__);
    if (node == nullptr || parameters == nullptr || link_settings == nullptr || stop == nullptr) {
        return KOP_INVALID_PARAMETER;
    }
    KOP_ADAPTER_HANDLE handle = node->Handle;
    const uint64_t mac_id = KopGetMacType(handle);
    const uint64_t to_send = parameters->PacketsToSend & 0xFFFFFFFFull;
    // 50,000 frames allow 50,000 / 5,000 = 10 misses, 20,000 allow 4, and 500 allow 3.
    const uint64_t allowed_misses = to_send >= kTambLoopLongRun ? to_send / kTambLoopFramesPerChunk : kTambLoopMisses;
    // Upper limit on attempts, one per 5,000 frames: 50,000 frames give 10 attempts. Fewer than
    // 5,000 give 0, raised to 1 below, and so does a run without limit.
    uint64_t chunks = to_send / kTambLoopFramesPerChunk;
    if (chunks == 0 || to_send == kTambLoopNoLimit) chunks = 1;
    if (parameters->GenerateRandomPacketData != 0 || parameters->GenerateRandomPayloadData != 0) {
        VrexShuffleRandomTable(node, 0);
    }
    parameters->TxQueueNumber = 0xFFFFFFFF;
    if (mac_id >= 70 && mac_id != 72 && handle->Ids.RevisionId == 0) {
        // The first revision of these parts loops one queue of fixed-size frames only.
        parameters->TxQueueNumber = 0;
        parameters->GenerateRandomPacketSize = 0;
        parameters->GenerateRandomPacketData = 0;
        parameters->ConfirmEveryTransmit = 0;
        parameters->PacketSize = 1024;
        parameters->BytesPerTransmit = 2048;
    }
    // The lock-step test gets this address from the node, so it is refreshed from the adapter
    // before the first frame.
    KopReadAdapterMacAddress(handle, node->MacAddress);
    KOP_LINK_STATE state{};
    state.Size = sizeof(state);
    // The call fills in the mode the link really took, which is compared with the requested one
    // below.
    KopResetLink(handle, link_settings, &state);
    // The loop condition reads the node's sent counter, so frames left over from an earlier test
    // would shorten this one.
    if (parameters->ClearStatsCounts != 0) VrexClearStatistics(node);
    // Returning from here is possible without further steps because the transmit and receive units
    // have not been turned on yet.
    if (state.LoopbackMode != link_settings->LoopbackMode) {
        KopDebugPrint(kTambLoopFailure, "Failing loopbackmode because loopback state could not be established\n");
        KopDebugPrint(kTambLoopFailure, "Asked for loopback mode %x got %x\n", link_settings->LoopbackMode,
                      state.LoopbackMode);
        return VREX_ERROR_SETTING_UP_LOOPBACK_MODE;
    }
    KopSetTransmitUnit(handle, 1);
    KopSetReceiveUnit(handle, 1);

    // A reference to the live statistic: the lock-step test moves it forward, and the loop below
    // both reads and rewrites it.
    uint64_t& sent = node->Statistics.PacketsSent;
    uint32_t status = KOP_SUCCESS;
    // With no packets requested the body never runs, and the function ends with the error for zero
    // packets if the counter is zero.
    for (uint64_t attempt = 1; sent < parameters->PacketsToSend; ++attempt) {
        // Set again on every attempt, because the restart at the end of the previous one may have
        // put other receive settings in place.
        KopWriteMacRegister32(handle, kTambLoopRctl,
                              (TambLoopReadMac(handle, kTambLoopRctl) & ~kTambLoopRctlClear) | kTambLoopRctlSet);
        if (TambLoopPhyType(handle) == kTambLoopFePhy) KopDelayMilliseconds(kTambLoopFePhyWaitMs);
        if (mac_id == 53 || mac_id == 54) parameters->StopOnDescWbError = 0;
        status = _VrexGenericTestTransmitAndReceiveLockStep(node, parameters, node->MacAddress, packet_size, data, stop);
        // A missing packet is the one outcome worth a retry. Success and every other error leave
        // the loop at once with their status.
        if (status != VREX_EXPECTED_PACKET_NOT_RECEIVED) break;
        if (*stop == 1) break;
        // Counts the misses before this one: 0 on the first attempt, 1 on the second.
        const uint64_t misses = attempt - 1;
        // Unless the caller chose to continue, a limit of 10 ends the run when 11 earlier misses
        // are on record, which is the twelfth attempt.
        if (parameters->ContinueOnMissingPacket == 0 && misses > parameters->DiagTestMaxMissingPackets) break;
        if (parameters->StopOnHwStatError != 0) {
            const uint64_t errors = KopGetHwStatFailures(handle);
            KopDebugPrint(kTambLoopProgress, "Errors: %d\n", static_cast<int>(errors));
            // Strictly greater, so a threshold of 1 tolerates one error and ends the run at the
            // second. The status is still the missing packet's.
            if (errors > parameters->HwStatErrorThreshold) {
                KopDebugPrint(kTambLoopFailure,
                              "_VrexTambLoopback returning error due to HW errors (CRC or Alignment errors)\n");
                break;
            }
        }
        KopDebugPrint(kTambLoopProgress, "_VrexTambLoopback resetting and continuing. Packets Sent: %lu\n",
                      static_cast<unsigned long>(sent));
        _VrexStartAdapterForTest(node, parameters, link_settings, 1);
        // Frames that never came back do not count as sent. With 120 sent and 119 received the
        // counter drops to 119, and the next attempt makes up the difference.
        sent = node->Statistics.PacketsReceived;
        if (misses >= allowed_misses) {
            KopDebugPrint(kTambLoopFailure,
                          "_VrexTambLoopback - too many times a packet was expected and not received.\n");
            break;
        }
        // For 50,000 frames this ends the run at attempt 10, when the earlier misses number 9, so
        // it takes effect before the miss limit of 10 does.
        if (attempt >= chunks) break;
    }

    // Gives frames still on their way time to arrive before both units are turned off.
    KopDelayMilliseconds(kTambLoopSettleMs);
    KopSetTransmitUnit(handle, 0);
    KopSetReceiveUnit(handle, 0);
    // Taken after the units are off, so the numbers no longer move. A node without a statistics
    // buffer skips it.
    if (node->HwStatistics != nullptr) KopGetAdapterStatistics(handle, node->HwStatistics, VREX_TAMB_HW_STATS_SIZE);
    // A run that ran out of attempts still carries the missing-packet status and fails here, even
    // if most of its frames arrived.
    if (status != KOP_SUCCESS) return status;
    // Success from the lock-step test is not enough: a run whose counter stayed at zero has proved
    // nothing and is reported as an error.
    if (sent != 0) return KOP_SUCCESS;
    KopDebugPrint(kTambLoopFailure, "_VrexTambLoopback: Zero packets sent\n");
    return VREX_LB_NO_PACKETS_WERE_TRANSFERRED;
}

uint32_t _VrexTambTestLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                               KOP_LINK_SETTINGS* link_settings, uint16_t packet_size, uint8_t* data, int32_t* stop,
                               uint32_t loopback_mode) {
    KopDebugPrint(kTambLoopEntry, "Entering %s\n", __func__);
    // The shared family routine gets the engine as a callback, along with the mode to test and the
    // mode that means no loopback.
    return _VrexFamilyRunLoopbackMode(node, parameters, link_settings, packet_size, data, stop, loopback_mode, KOP_TAMB_LOOPBACK_NONE,
                                      _VrexTambLoopback);
}

uint32_t _VrexTambTestMacLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                  KOP_LINK_SETTINGS* link_settings, uint16_t packet_size, uint8_t* data, int32_t* stop) {
    return _VrexTambTestLoopback(node, parameters, link_settings, packet_size, data, stop, KOP_TAMB_LOOPBACK_MAC);
}

uint32_t _VrexTambTestPhyLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                  KOP_LINK_SETTINGS* link_settings, uint16_t packet_size, uint8_t* data, int32_t* stop) {
    return _VrexTambTestLoopback(node, parameters, link_settings, packet_size, data, stop, KOP_TAMB_LOOPBACK_PHY);
}

uint32_t _VrexTambTestTransceiverLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                          KOP_LINK_SETTINGS* link_settings, uint16_t packet_size, uint8_t* data,
                                          int32_t* stop) {
    return _VrexTambTestLoopback(node, parameters, link_settings, packet_size, data, stop,
                                 KOP_TAMB_LOOPBACK_TRANSCEIVER);
}

// ---- preconfigured loopback tests ----

VREX_TXRX_PARAMETERS _VrexTambPreconfiguredParameters(VREX_ADAPTER_NODE* node, bool tso, bool chipset) {
    // Fields not set below stay zero, so the transmit queue and the continue-on-miss choice have
    // their zero values. The structure is returned by copy and each caller may alter its own.
    VREX_TXRX_PARAMETERS p{};
    // Accepts a null node and then uses the full count. An adapter with the special-setup role
    // gets 500 frames, one hundredth of the usual number.
    p.PacketsToSend = node != nullptr && TambLoopSpecialDevice(node->Handle) ? 500 : 50000;
    p.PacketSize = 1008;
    p.MinRandomPacketSize = 64;
    // Upper bound of the random frame sizes; the chipset controllers stay at 1,024 bytes.
    p.MaxRandomPacketSize = chipset ? 1024 : 4096;
    p.HwStatErrorThreshold = 1;
    p.DiagTestMaxMissingPackets = 10;
    p.PacketFormat = tso ? kTambLoopTsoFormat : kTambLoopFormat;
    p.PacketVerifyPercentage = 100;
    p.ClearStatsCounts = 1;
    p.StopOnDescWbError = 1;
    p.ConfirmEveryTransmit = 1;
    p.GenerateRandomPacketData = 1;
    p.GenerateRandomPayloadData = 1;
    p.GenerateRandomPacketSize = 1;
    p.StopOnHwStatError = 1;
    p.VerifyReceiveData = 1;
    // With segmentation offload the adapter is prepared beforehand, and a reset by the test could
    // undo that.
    p.DontResetAdapter = tso ? 1 : 0;
    return p;
}

// Chooses between the two receive splits. It does not remember the previous one, so a caller that
// needs it back must read the register first.
void _VrexTambSetPbaForLoopback(VREX_ADAPTER_NODE* node, bool maximum) {
    if (node == nullptr) return;
    // The print mask is changed for this one message and must be popped again, or later messages
    // would be filtered by it.
    KopPushDebugPrintMask(KOP_DEBUG_DIAGNOSTIC | KOP_DEBUG_INITIALIZATION);
    KopDebugPrint(kTambLoopProgress, "Setting PBA to %s for RX\n", maximum ? "max" : "min");
    KopPopDebugPrintMask();
    _KopTambSetPacketBufferAllocation(node->Handle, maximum ? kTambLoopPbaRxMax : kTambLoopPbaRxMin);
}

namespace {

// TSO on for a pass: the offload mode found is kept in `saved`; false when the adapter cannot.
bool TambLoopEnableTso(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS& parameters, bool descriptor_type,
                       uint32_t& saved) {
    KOP_ADAPTER_HANDLE handle = node->Handle;
    // Tested before anything is changed: on false the adapter, the parameters and the saved mode
    // are untouched, and the pass goes ahead without offload.
    if ((KopGetOffloadCapabilities(handle) & kTambLoopTsoCapability) == 0) return false;
    // The mode is read before the reset and the new one set after it, so the reset can neither
    // spoil the saved value nor wipe the new setting.
    saved = KopGetOffloadMode(handle);
    KopResetAdapter(handle);
    KopSetOffloadMode(handle, kTambLoopTsoCapability);
    if (descriptor_type) KopSetTxDescriptorType(handle, 1);
    // Tells the test to leave out its own reset, so that the offload mode set above is still in
    // force when frames are sent.
    parameters.DontResetAdapter = 1;
    parameters.PacketFormat = kTambLoopTsoFormat;
    KopDebugPrint(kTambLoopProgress, "Running Loopback with TSO enabled\n");
    return true;
}

using TambLoopEntry = uint32_t (*)(VREX_ADAPTER_NODE*, KOP_LINK_SETTINGS*, uint16_t, uint8_t*, int32_t*,
                                   VREX_TXRX_PARAMETERS);

TambLoopEntry TambLoopChooseEntry(VREX_ADAPTER_NODE* node, uint8_t phy) {
    // Picks the loopback entry from the media, the link and the caller's wish. The cases that
    // force MAC loopback come first, so on ids from 66 upward they override a request for PHY
    // loopback.
    KOP_ADAPTER_HANDLE handle = node->Handle;
    const uint32_t media = KopGetMediaType(handle);
    if (KopGetMacType(handle) >= 66) {
        KOP_LINK_STATE state{};
        state.Size = sizeof(state);
        KopGetLinkState(handle, &state);
        // SGMII on media other than copper cannot run PHY loopback, whatever the caller asked for.
        if (KopGetLinkMode(handle) == KopRegisterLinkModeName(3, "SGMII") && media != kTambLoopMediaCopper) {
            KopDebugPrint(kTambLoopProgress, "PHY loopback not supported - forcing MAC loopback");
            return VrexTestMacLoopback;
        }
        // This media type needs an established link for the other modes; without one the test
        // stays inside the MAC.
        if (state.LinkEstablished == 0 && media == kTambLoopMediaNoLink) {
            KopDebugPrint(kTambLoopProgress, "Link not found - forcing MAC loopback");
            return VrexTestMacLoopback;
        }
    }
    if (phy == 0) {
        KopDebugPrint(kTambLoopProgress, "Running MAC loopback\n");
        return VrexTestMacLoopback;
    }
    // A request for PHY loopback on media other than copper becomes transceiver loopback.
    if (media != kTambLoopMediaCopper) {
        KopDebugPrint(kTambLoopProgress, "Running Transceiver loopback\n");
        return VrexTestTcvrLoopback;
    }
    KopDebugPrint(kTambLoopProgress, "Running PHY loopback\n");
    return VrexTestPhyLoopback;
}

}  // namespace

uint32_t _VrexTambPerformPreconfiguredLoopbackTest(VREX_ADAPTER_NODE* node, uint8_t phy, uint8_t extended,
                                                   int32_t* stop) {
    if (node == nullptr || stop == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    const uint64_t mac_id = KopGetMacType(handle);
    // The chipset controllers leave before the buffer split is read or changed, so nothing has to
    // be restored for them.
    if (TambLoopChipset(mac_id)) return _VrexGormPerformPreconfiguredLoopbackTest(node, phy, extended, stop);
    KopDebugPrint(kTambLoopProgress, "_VrexTambPerformPreconfiguredLoopbackTest\n");
    // Chosen once, so both passes run the same loopback mode even if the link state changes
    // between them.
    const TambLoopEntry entry = TambLoopChooseEntry(node, phy);
    const bool keeps_pba = mac_id <= 63;
    // Read before the first pass changes the split. For ids above 63 the register is not read, and
    // the 0 is used in the log alone.
    const uint32_t saved_pba = keeps_pba ? TambLoopReadMac(handle, kTambLoopPba) : 0;

    uint32_t status = KOP_SUCCESS;
    // Ids below 11 start at pass 1 and run once with the split they have. From 11 upward pass 0
    // uses the minimum and pass 1 the maximum.
    for (uint32_t pass = mac_id < 11 ? 1 : 0; pass <= 1; ++pass) {
        if (mac_id >= 11) _VrexTambSetPbaForLoopback(node, pass == 1);
        // Built anew for each pass, so nothing from the first pass carries over into the second.
        VREX_TXRX_PARAMETERS parameters = _VrexTambPreconfiguredParameters(node, false, false);
        uint32_t saved_mode = 0;
        // Offload is tried in the second pass of the extended form and nowhere else; the
        // evaluation order keeps the adapter untouched otherwise. Ids from 20 upward also switch
        // the transmit descriptor type.
        const bool tso = pass == 1 && extended != 0 && TambLoopEnableTso(node, parameters, mac_id >= 20, saved_mode);
        status = entry(node, nullptr, 0, nullptr, stop, parameters);
        KopDebugPrint(kTambLoopProgress, "Loopback function returned %08x\n", status);
        // Undone right after the run and before its status is looked at, so a failed pass does not
        // leave offload on.
        if (tso) KopSetOffloadMode(handle, saved_mode);
        // Leaves the loop without returning, so the buffer split is still restored below.
        if (pass == 0 && status != KOP_SUCCESS) {
            KopDebugPrint(kTambLoopFailure, "Not running second pass because first pass failed 0x%08x - %s\n", status,
                          KopGetStatusText(status));
            break;
        }
    }
    if (!(mac_id >= 52 && extended != 0 && status == KOP_SUCCESS)) {
        KopDebugPrint(kTambLoopProgress, "Zonq test not supported\n");
    }
    KopDebugPrint(kTambLoopProgress, "Restoring original PBA value of 0x%08x\n", saved_pba);
    // Compared first, so the register is written just when the passes really left it different.
    if (keeps_pba && TambLoopReadMac(handle, kTambLoopPba) != saved_pba) {
        KopWriteMacRegister32(handle, kTambLoopPba, saved_pba);
    }
    return status;
}

uint32_t _VrexGormPerformPreconfiguredLoopbackTest(VREX_ADAPTER_NODE* node, uint8_t phy, uint8_t extended,
                                                   int32_t* stop) {
    if (node == nullptr || stop == nullptr) return KOP_INVALID_PARAMETER;
    KopDebugPrint(kTambLoopProgress, "_VrexGormPerformPreconfiguredLoopbackTest\n");
    // One pass with smaller random frames and no change of the buffer split. The loopback mode
    // follows the caller's choice directly, without a look at media or link.
    VREX_TXRX_PARAMETERS parameters = _VrexTambPreconfiguredParameters(node, false, true);
    uint32_t saved_mode = 0;
    const bool tso = extended != 0 && TambLoopEnableTso(node, parameters, true, saved_mode);
    const uint32_t status = phy != 0 ? VrexTestPhyLoopback(node, nullptr, 0, nullptr, stop, parameters)
                                     : VrexTestMacLoopback(node, nullptr, 0, nullptr, stop, parameters);
    KopDebugPrint(kTambLoopProgress, "Loopback function returned %08x\n", status);
    // The saved mode is meaningful only if the offload was enabled, hence the condition.
    if (tso) KopSetOffloadMode(node->Handle, saved_mode);
    return status;
}

uint32_t _VrexTambPreconfiguredLoopbackTest(VREX_ADAPTER_NODE* node, uint8_t phy, int32_t* stop) {
    return _VrexTambPerformPreconfiguredLoopbackTest(node, phy, 0, stop);
}

uint32_t _VrexTambPreconfiguredExtendedLoopbackTest(VREX_ADAPTER_NODE* node, uint8_t phy, int32_t* stop,
                                                    void* /*first*/, void* /*second*/, void* /*third*/) {
    return _VrexTambPerformPreconfiguredLoopbackTest(node, phy, 1, stop);
}

// ---- external loopback ----

namespace {

// The text buffer goes straight to the shared family routine that ends a run, so both sizes have
// to agree.
static_assert(VREX_TAMB_EXT_LOOPBACK_TEXT_SIZE == VREX_FAMILY_EXT_LOOPBACK_TEXT_SIZE);

// Translates a speed in Mb/s to the forced-speed code of the link settings. Id 72 has its own code
// for 1,000.
uint32_t TambExtForcedSpeed(uint64_t mac_id, uint32_t speed) {
    switch (speed) {
        case 10: return 0x2;
        case 100: return 0x8;
        case 1000: return mac_id == 72 ? 0x20 : 0x8000;
        default: return 0x8000;
    }
}

// The speeds in order, with each one's count (`four` adds 2,500 Mb/s).
uint32_t TambExtRun(VREX_ADAPTER_NODE* node, uint32_t* counts, uint32_t speeds, uint64_t text_address, int32_t* stop) {
    // Index for index the same as the caller's counts, so that array must hold at least as many
    // entries as speeds are asked for: three or four.
    static constexpr uint32_t kSpeeds[] = {10, 100, 1000, 2500};
    if (counts == nullptr) return 1;
    char* text = reinterpret_cast<char*>(static_cast<uintptr_t>(text_address));
    // Emptied at the start, so a run that ends early does not leave the text of a previous test
    // behind.
    if (text != nullptr) text[0] = '\0';
    if (KopGetMacType(node->Handle) <= 10) {
        KopDebugPrint(kTambLoopProgress,
                      "Adapter does not support 1gb external loopback. Setting 1gb packet count to 0\n");
        // Clears the entry in the caller's own array, so the caller also sees that this speed was
        // dropped.
        counts[2] = 0;
    }
    // Checked once the unsupported speed is gone: a run that would send nothing is no pass.
    bool any = false;
    for (uint32_t i = 0; i < speeds; ++i) any = any || counts[i] != 0;
    if (!any) {
        KopDebugPrint(0x810000, "Incorrect number of packets set for all supported speeds");
        return 1;
    }
    for (uint32_t i = 0; i < speeds; ++i) {
        const uint32_t speed = kSpeeds[i];
        // A zero count skips one speed and the run goes on with the next.
        if (counts[i] == 0) {
            KopDebugPrint(kTambLoopProgress, "External loopback at %umbit requested 0 packets - skipping.\n", speed);
            continue;
        }
        KopDebugPrint(kTambLoopProgress, "External loopback at %umbit running.\n", speed);
        const uint32_t status = _VrexTambExternalLoopbackAtSpeed(node, speed, counts[i], text, stop);
        // The first failing speed ends the run, and the faster ones are not tried.
        if (status != KOP_SUCCESS) {
            KopDebugPrint(speed == 100 ? 0x100000 : kTambExtLogFailure, "External loopback at %umbit failed. Quitting\n",
                          speed);
            return status;
        }
    }
    return KOP_SUCCESS;
}

}  // namespace

// Runs one speed through the plug, with up to five attempts that each start from a reset.
// Afterwards the link settings found at the start are put back and the adapter is stopped, for
// passing and failing runs alike.
uint32_t _VrexTambExternalLoopbackAtSpeed(VREX_ADAPTER_NODE* node, uint32_t speed, uint32_t count, char* text,
                                          int32_t* stop) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KopDebugPrint(kTambLoopProgress, "Performing Ext. Loopback @ %dMbps ...\n", static_cast<int>(speed));
    // Stands in for a missing stop flag, so the code below can read it without checking the
    // pointer each time.
    int32_t own_stop = 0;
    if (stop == nullptr) stop = &own_stop;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    const uint64_t mac_id = KopGetMacType(handle);
    // Must be read before the first attempt, which replaces the link settings.
    KOP_LINK_SETTINGS saved = _VrexFamilyCurrentLinkSettings(handle);
    VREX_TXRX_PARAMETERS parameters{};
    parameters.PacketsToSend = count;
    parameters.PacketsToReceive = count;
    parameters.PacketSize = 1008;
    parameters.PacketFormat = TambLoopChipset(mac_id) ? kTambExtChipsetFormat : kTambExtFormat;
    parameters.ClearStatsCounts = 1;
    parameters.ConfirmEveryTransmit = 1;
    parameters.VerifyReceiveData = 1;
    VrexClearStatistics(node);

    uint32_t status = KOP_SUCCESS;
    for (uint32_t attempt = 1; attempt <= kTambExtAttempts; ++attempt) {
        KopResetAdapter(handle);
        KOP_LINK_SETTINGS settings{};
        settings.Size = sizeof(settings);
        settings.AutoNegEnabled = 1;
        settings.LoopbackMode = kTambExtMode;
        settings.ForcedSpeedDuplex = TambExtForcedSpeed(mac_id, speed);
        KopResetLink(handle, &settings, nullptr);
        KopSetTransmitUnit(handle, 1);
        KopSetReceiveUnit(handle, 1);
        status = _VrexGenericTestTransmitAndReceiveLockStepWithMngTolerance(node, &parameters, node->MacAddress, 0,
                                                                           nullptr, stop);
        // A missing frame or a missing link may be cured by another reset, so these two are
        // retried. Success or any other error ends the attempts.
        if (status != VREX_EXPECTED_PACKET_NOT_RECEIVED && status != KOP_ADAPTER_HAS_NO_LINK) break;
        KopDebugPrint(kTambLoopProgress, "_VrexGenericTestTransmitAndReceiveLockStep returns 0x%08x, attempt %d of 5\n",
                      status, static_cast<int>(attempt));
        // The stop flag is looked at after a failed attempt, so a request to stop prevents the
        // next reset and retry.
        if (*stop == 1) break;
    }
    // The shared routine turns the last attempt's status into the final one before the link is
    // touched again.
    status = _VrexFamilyExternalLoopbackVerdict(node, status, kTambLoopProgress);
    // The link is restored while the adapter is still running; stopping it comes last.
    KopResetLink(handle, &saved, nullptr);
    KopStopAdapter(handle);
    return _VrexFamilyExternalLoopbackEnd(text, speed, status, *stop == 1, kTambLoopProgress, kTambExtLogFailure);
}

uint32_t _VrexTambExternalLoopbackTest(VREX_ADAPTER_NODE* node, void* counts, uint64_t text, int32_t* stop) {
    KopDebugPrint(kTambLoopEntry, "Entering %s\n", __func__);
    // Needed here because the run reads the MAC id from the node before it checks anything else
    // about it.
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    // Three counts are read, for 10, 100 and 1,000 Mb/s.
    return TambExtRun(node, static_cast<uint32_t*>(counts), 3, text, stop);
}

uint32_t _VrexFruskExternalLoopbackTest(VREX_ADAPTER_NODE* node, void* counts, uint64_t text, int32_t* stop) {
    KopDebugPrint(kTambLoopEntry, "Entering %s\n", __func__);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    // Reads a fourth count, for 2,500 Mb/s, so the caller's array must be one entry longer than
    // for the three-speed test.
    return TambExtRun(node, static_cast<uint32_t*>(counts), 4, text, stop);
}

// Prepares the adapter and leaves it running in loopback with both units on; it neither sends
// frames nor restores the link. The caller has to do both. A speed other than 10, 100 or 1,000 is
// refused before the adapter is started.
uint32_t _VrexTambSetupExternalLoopback(VREX_ADAPTER_NODE* node, uint32_t speed, VREX_TXRX_PARAMETERS* /*parameters*/,
                                        VREX_TXRX_ADAPTER_ENTRY* /*list*/) {
    KopDebugPrint(kTambLoopEntry, "Entering %s\n", __func__);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    if (speed != 10 && speed != 100 && speed != 1000) return KOP_NOT_IMPLEMENTED;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    // The current settings serve as the base, so the 1,000 Mb/s branch changes just the speed and
    // the loopback mode.
    KOP_LINK_SETTINGS settings = _VrexFamilyCurrentLinkSettings(handle);
    KopStartAdapter(handle);
    if (speed == 1000) {
        settings.ForcedSpeedDuplex = 0x8000;
        settings.LoopbackMode = KOP_TAMB_LOOPBACK_PHY;
        KopResetLink(handle, &settings, nullptr);
    } else {
        // PHY reset at the forced speed, then the MAC forced to the same speed, full duplex.
        const bool fast = speed == 100;
        // In the PHY's control register bit 15 is reset, bit 13 selects 100 Mb/s and bit 8 is full
        // duplex: 0xA100 sets all three, 0x8100 leaves out the speed bit. The second write repeats
        // the value without the reset bit.
        KopWritePhyRegister16(handle, 0, fast ? 0xA100 : 0x8100);
        KopDelayMilliseconds(10);
        KopWritePhyRegister16(handle, 0, fast ? 0x2100 : 0x0100);
        KopDelayMilliseconds(10);
        // The mask clears bits 0, 6, 8, 9, 11 and 12 first, so no old speed bit survives. Then
        // 0x1941 and 0x1841 differ in bit 8 alone, which is set for 100 Mb/s and clear for 10.
        KopWriteMacRegister32(handle, 0, (TambLoopReadMac(handle, 0) & 0xFFFFE4BE) | (fast ? 0x1941 : 0x1841));
    }
    KopSetTransmitUnit(handle, 1);
    KopSetReceiveUnit(handle, 1);
    // Cleared last, so frames seen while the link was being set up do not count towards the test.
    VrexClearStatistics(node);
    return KOP_SUCCESS;
}
