// The 40G family's loopback tests: the lock-step loopback core with its retries, the loopback-mode
// entry and its wrappers, the external loopback over the port's speeds, the preconfigured loopback
// tests and the link poll.
#include "brak_d_loop.h"

#include <cstdio>
#include <cstring>

#include "brak_d.h"
#include "brak_i.h"
#include "kop.h"
#include "kopdeviceids.h"
#include "vrexengine_i.h"
#include "vrexfamilydiag_i.h"
#include "vrexops.h"

namespace {

// Runs the loopback tests in layers. The wrappers each fix one loopback mode and call
// _VrexBrakTestLoopback, which starts the adapter, runs the lock-step core with that mode and then
// restores the link. The external test first narrows the port's speeds by device, then makes one
// pass per speed that has a packet count, and the first failure ends it. The preconfigured tests
// choose their own traffic and hand it to the library's PHY, MAC or extended test. These tests
// finish by putting the link settings back without loopback and stopping the adapter, so a caller
// that wants to go on must start it again.
constexpr uint32_t kDloopEntry = KOP_DEBUG_SDK_FUNCTION;
constexpr uint32_t kDloopProgress = KOP_DEBUG_DIAGNOSTIC;
constexpr uint32_t kDloopFailure = KOP_DEBUG_DIAGNOSTIC | KOP_DEBUG_DIAGNOSTIC_FAILURES;
constexpr uint32_t kDloopResult = KOP_DEBUG_APPLICATION;
constexpr uint32_t kDloopCountsMissing = KOP_DEBUG_DIAGNOSTIC_FAILURES | KOP_DEBUG_SDK_FUNCTION;

// Loopback modes of the link settings.
constexpr uint32_t kDloopNone = 0, kDloopMac = 1, kDloopPhy = 2, kDloopExternal = 4, kDloopSwitch = 6, kDloopPcs = 7;

// The bits do not follow the rates above 1 Gb/s: 10 Gb/s is 0x80, below 2.5 Gb/s at 0x400.
// Comparing two of them as numbers does not tell which is faster.
constexpr uint32_t kDloopSpeed100M = 0x8, kDloopSpeed1G = 0x20, kDloopSpeed2500M = 0x400, kDloopSpeed5G = 0x800,
                   kDloopSpeed10G = 0x80, kDloopSpeed40G = 0x200;
// Attempts in total, the first included. The retry message in _VrexBrakExternalLoopbackAtSpeed
// spells out "of 5", so the two change together.
constexpr uint32_t kDloopExternalAttempts = 5;
constexpr uint32_t kDloopLinkSettingsSize = sizeof(KOP_LINK_SETTINGS);
constexpr uint64_t kDloopExternalFormat = 0xFFFFFFFFFF020000ull;
constexpr uint64_t kDloopPreconfiguredFormat = 0xFFFFFFFFFF020001ull;
constexpr uint32_t kDloopFrameSize = 1008;

// Link poll limits in milliseconds, used when the caller passes a timeout of 0.
constexpr uint32_t kDloopPollDefaultMs = 20000;
constexpr uint32_t kDloopPoll25GMs = 120000;

// The external test picks speeds by the KOP names but decides on IgnoreLinkStatus by
// VREX_BRAK_COPPER_UPPER. The build stops if the two sets of names no longer mean the same
// devices.
static_assert(KOP_BRAK_EXT_LOOPBACK_10G_ONLY_DEVICE_IDS[0] == VREX_BRAK_COPPER_UPPER);
static_assert(KOP_BRAK_EXT_LOOPBACK_NO_10G_DEVICE_ID == VREX_BRAK_BASE_T_SET[1]);

// The PCI device ID of the node's adapter, 0 when the handle is not valid.
uint16_t DloopDeviceId(VREX_ADAPTER_NODE* node) {
    // The node must not be null here, since its handle is read before the check.
    if (!_KopIsAdapterHandleValid(node->Handle, __FILE__, __LINE__)) return 0;
    return node->Handle->Ids.DeviceId;
}

// The rate printed for a speed bit, in Mb/s.
int DloopRate(uint32_t speed_bit) {
    // A table and not a calculation, because the bits are not in rate order. Both 0x4 and 0x8
    // print as 100, and an unlisted bit or a combination of bits gives 0.
    switch (speed_bit) {
        case 0x200:
            return 40000;
        case 0x4000:
            return 100000;
        case 0x2000:
            return 50000;
        case 0x1000:
            return 25000;
        case 0x80:
            return 10000;
        case 0x800:
            return 5000;
        case 0x400:
            return 2500;
        case 0x20:
            return 1000;
        case 0x4:
        case 0x8:
            return 100;
        default:
            return 0;
    }
}

// The caller's text of the header's size is handed on to _VrexFamilyExternalLoopbackEnd, so both
// sizes have to stay equal.
static_assert(VREX_BRAK_LOOPBACK_MESSAGE_SIZE == VREX_FAMILY_EXT_LOOPBACK_TEXT_SIZE);

// A match makes the external test replace the port's speeds with 10 Gb/s alone.
bool DloopTests10GOnly(uint16_t device_id) {
    for (uint16_t id : KOP_BRAK_EXT_LOOPBACK_10G_ONLY_DEVICE_IDS)
        if (device_id == id) return true;
    return false;
}

// A port whose fastest speed is 1 Gb/s: the 1 Gb/s bit and no faster one (speed bits grow with the
// rate up to 1 Gb/s, 0x20; every bit above it is a faster rate).
bool DloopTopsAt1G(uint32_t speeds) { return (speeds & kDloopSpeed1G) != 0 && speeds < (kDloopSpeed1G << 1); }

// The link settings the adapter has now.
KOP_LINK_SETTINGS DloopCurrentSettings(KOP_ADAPTER_HANDLE handle) {
    // Zeroed first, so that a field the call does not fill reads as 0; Size is set before the
    // call.
    KOP_LINK_SETTINGS settings{};
    settings.Size = kDloopLinkSettingsSize;
    KopGetLinkSettings(handle, &settings);
    return settings;
}

// Puts the kept link settings back without loopback and stops the adapter.
void DloopRestore(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* kept) {
    // Changes the caller's structure: its LoopbackMode is 0 afterwards, whatever it held before.
    // The link is reset before the adapter is stopped.
    kept->LoopbackMode = kDloopNone;
    KopResetLink(handle, kept, nullptr);
    KopStopAdapter(handle);
}

}  // namespace

uint32_t _VrexBrakLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, KOP_LINK_SETTINGS* link_settings,
                           uint16_t packet_type, uint8_t* data, int32_t* stop) {
    // link_settings and data are not checked here; they go to the core as they are, null included.
    if (node == nullptr || parameters == nullptr || stop == nullptr) return KOP_INVALID_PARAMETER;
    KopDebugPrint(kDloopEntry, "Entering %s\n", __func__);
    // Every frame goes to the adapter's own address; a retry resends the frame that did not come back.
    return _VrexRunLoopbackCore(node, parameters, link_settings, packet_type, data, stop,
                                {false, true, kDloopProgress, kDloopFailure});
}

uint32_t _VrexBrakTestLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                               KOP_LINK_SETTINGS* link_settings, uint16_t packet_type, uint8_t* data, int32_t* stop,
                               uint32_t loopback_mode) {
    KopDebugPrint(kDloopEntry, "Entering %s\n", __func__);
    if (node == nullptr || parameters == nullptr || stop == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    // Cleared before the start, so that the counters cover this run only.
    KopClearAdapterStatistics(handle);
    KopStartAdapter(handle);  // a start that fails shows in the test itself
    // Declared outside the branch because link_settings may point to it until DloopRestore has
    // run.
    KOP_LINK_SETTINGS current{};
    if (link_settings == nullptr) {
        current = DloopCurrentSettings(handle);
        link_settings = &current;
    }
    // With settings from the caller this writes into the caller's structure. The mode is replaced
    // here and set to 0 by DloopRestore, so the caller's own LoopbackMode is not kept.
    link_settings->LoopbackMode = loopback_mode;
    // The link is not reset here for the new mode; it travels to the core inside link_settings.
    // The status is held back until the link is restored, so the restore also follows a failed
    // test.
    const uint32_t status = _VrexBrakLoopback(node, parameters, link_settings, packet_type, data, stop);
    DloopRestore(handle, link_settings);
    return status;
}

// The functions made here share one signature and differ only in the mode they add as the last
// argument; _VrexBrakTestMacLoopback, for example, passes 1.
#define VREX_BRAK_LOOPBACK_WRAPPER(name, mode)                                                                 \
    uint32_t name(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, KOP_LINK_SETTINGS* link_settings, \
                  uint16_t packet_type, uint8_t* data, int32_t* stop) {                                        \
        return _VrexBrakTestLoopback(node, parameters, link_settings, packet_type, data, stop, mode);          \
    }

VREX_BRAK_LOOPBACK_WRAPPER(_VrexBrakTestVsiLoopback, kDloopSwitch)
VREX_BRAK_LOOPBACK_WRAPPER(_VrexBrakTestMacLoopback, kDloopMac)
VREX_BRAK_LOOPBACK_WRAPPER(_VrexBrakTestPhyLoopback, kDloopPhy)
// The 40G transceiver loopback is the PHY loopback.
VREX_BRAK_LOOPBACK_WRAPPER(_VrexBrakTestTransceiverLoopback, kDloopPhy)
VREX_BRAK_LOOPBACK_WRAPPER(_VrexBrakTestPcsPhyLoopback, kDloopPcs)

uint32_t _VrexBrakExternalLoopbackTest(VREX_ADAPTER_NODE* node, void* counts, uint64_t message, int32_t* stop) {
    KopDebugPrint(kDloopEntry, "Entering %s\n", __func__);
    if (node == nullptr || stop == nullptr) return KOP_INVALID_PARAMETER;
    // The text arrives as an integer address. 0 becomes a null pointer, which is tested before the
    // text is cleared below.
    char* text = reinterpret_cast<char*>(static_cast<uintptr_t>(message));
    uint32_t speeds = 0;
    KopGetLinkCapabilities(node->Handle, &speeds);
    KOP_DEVICE device{};
    // A failed lookup is only logged: the test goes on with the speeds the port reports, without
    // the device's exceptions.
    const uint32_t found = KopGetDeviceInformation(node->Location, &device);
    if (found != KOP_SUCCESS) {
        KopDebugPrint(kDloopFailure, "ExternalLoopback test error: %s\n", KopGetStatusText(found));
    } else if (device.DeviceId == KOP_BRAK_EXT_LOOPBACK_NO_10G_DEVICE_ID) {
        // Takes out one speed and keeps the rest: 0xA8 (100 Mb/s, 1 Gb/s, 10 Gb/s) becomes 0x28.
        speeds &= ~kDloopSpeed10G;
    } else if (DloopTests10GOnly(device.DeviceId)) {
        // Replaces the set instead of masking it, so 10 Gb/s is tested even if the reported
        // capabilities lack that bit.
        speeds = kDloopSpeed10G;
    } else if (KopGetMacType(node->Handle) == KOP_BRAK_MAC_SECOND_PF && DloopTopsAt1G(speeds)) {
        // A second-generation port whose fastest speed is 1 Gb/s tests that speed only.
        speeds = kDloopSpeed1G;
    }
    const auto* record = static_cast<const VREX_SPEED_PACKET_COUNTS*>(counts);
    if (record == nullptr) return KOP_INVALID_PARAMETER;
    // Pairs each speed bit with the caller's packet count, slowest first, which is also the order
    // of the runs. A speed without a row here is not tested, even if the port reports it.
    const struct {
        uint32_t Bit;
        uint32_t Packets;
    } steps[] = {{kDloopSpeed100M, record->Speed100M},   {kDloopSpeed1G, record->Speed1G},
                 {kDloopSpeed2500M, record->Speed2500M}, {kDloopSpeed5G, record->Speed5G},
                 {kDloopSpeed10G, record->Speed10G},     {kDloopSpeed40G, record->Speed40G}};
    bool any = false;
    // One count other than 0 is enough; with none the call is refused before the link is touched.
    for (const auto& step : steps) any = any || step.Packets != 0;
    if (!any) {
        KopDebugPrint(kDloopCountsMissing, "Incorrect number of packets set for all supported speeds");
        return KOP_INVALID_PARAMETER;
    }

    // Emptied before the first run, so the caller has a valid empty string even if no speed is
    // tested.
    if (text != nullptr) text[0] = '\0';
    uint32_t result = KOP_SUCCESS;
    bool ran = false;
    for (const auto& step : steps) {
        // A speed needs both the port's bit and a count. With speeds 0x28 and counts for 1 Gb/s
        // and 10 Gb/s only, 100 Mb/s is skipped for its count, 10 Gb/s for its bit, and 1 Gb/s
        // alone runs.
        if ((speeds & step.Bit) == 0 || step.Packets == 0) continue;
        ran = true;
        result = _VrexBrakExternalLoopbackAtSpeed(node, step.Bit, step.Packets, text, stop);
        if (result != KOP_SUCCESS) break;
    }
    if (ran && result == KOP_SUCCESS) {
        KopDebugPrint(kDloopResult, "ExternalLoopback test - successful.\n");
        return KOP_SUCCESS;
    }
    // Counts given only for speeds the port lacks end here, so a call that tested nothing does not
    // pass as a success.
    if (!ran) result = KOP_INVALID_PARAMETER;
    KopDebugPrint(kDloopFailure, "ExternalLoopback test error: %s\n", KopGetStatusText(result));
    return result;
}

uint32_t _VrexBrakExternalLoopbackAtSpeed(VREX_ADAPTER_NODE* node, uint32_t speed_bit, uint32_t packets, char* message,
                                          int32_t* stop) {
    if (node == nullptr || stop == nullptr) return KOP_INVALID_PARAMETER;
    const int rate = DloopRate(speed_bit);
    KopDebugPrint(kDloopProgress, "Performing Ext. Loopback @ %dMbps ...\n", rate);
    KOP_ADAPTER_HANDLE handle = node->Handle;
    VrexClearStatistics(node);
    // Read before the loop, since each attempt overwrites the link settings.
    KOP_LINK_SETTINGS kept = DloopCurrentSettings(handle);

    VREX_TXRX_PARAMETERS parameters{};
    parameters.PacketsToSend = packets;
    parameters.PacketsToReceive = packets;
    parameters.PacketSize = kDloopFrameSize;
    parameters.PacketFormat = kDloopExternalFormat;
    parameters.ClearStatsCounts = 1;
    parameters.VerifyReceiveData = 1;
    parameters.ConfirmEveryTransmit = 1;
    parameters.AcceptBroadcastPackets = 1;
    // Set for this one device ID; every other adapter is tested with its link status taken into
    // account.
    parameters.IgnoreLinkStatus = DloopDeviceId(node) == VREX_BRAK_COPPER_UPPER ? 1 : 0;

    uint32_t status = KOP_SUCCESS;
    for (uint32_t attempt = 1; attempt <= kDloopExternalAttempts; ++attempt) {
        // Each attempt starts from a reset adapter, so the link settings and the transmit and
        // receive units are set up again every time.
        KopResetAdapter(handle);
        KOP_LINK_SETTINGS settings{};
        settings.Size = kDloopLinkSettingsSize;
        settings.AutoNegEnabled = 1;
        // Only this speed is advertised, so negotiation cannot settle on another one and the pass
        // tests the rate it reports.
        settings.AutoNegAdvertisedSpeedDuplex = speed_bit;
        settings.LoopbackMode = kDloopExternal;
        KopResetLink(handle, &settings, nullptr);
        KopSetTransmitUnit(handle, 1);
        KopSetReceiveUnit(handle, 1);
        // Broadcast frames: the plug returns them whatever the port's filters.
        status =
            _VrexGenericTestTransmitAndReceiveLockStepWithMngTolerance(node, &parameters, nullptr, 0, nullptr, stop);
        // Only a missing frame or a missing link is tried again; success or any other failure
        // leaves at once. No link on attempt 1 and success on attempt 2 ends with success, while
        // five misses leave the fifth status.
        if (status != VREX_EXPECTED_PACKET_NOT_RECEIVED && status != KOP_ADAPTER_HAS_NO_LINK) break;
        KopDebugPrint(kDloopProgress, "_VrexGenericTestTransmitAndReceiveLockStep returns 0x%08x, attempt %d of 5\n",
                      status, attempt);
    }

    // Formed before DloopRestore resets the link and stops the adapter.
    const uint32_t result = _VrexFamilyExternalLoopbackVerdict(node, status, kDloopProgress);
    DloopRestore(handle, &kept);
    return _VrexFamilyExternalLoopbackEnd(message, static_cast<uint32_t>(rate), result, *stop == 1, kDloopFailure,
                                          kDloopFailure);
}

uint32_t _VrexBrakPreconfiguredLoopbackTest(VREX_ADAPTER_NODE* node, uint8_t phy, int32_t* stop) {
    return _VrexBrakPerformPreconfiguredLoopbackTest(node, phy, false, stop);
}

// The last three arguments are ignored, and phy has no effect because the extended run does not
// look at it.
uint32_t _VrexBrakPreconfiguredExtendedLoopbackTest(VREX_ADAPTER_NODE* node, uint8_t phy, int32_t* stop,
                                                    void* /*first*/, void* /*second*/, void* /*third*/) {
    return _VrexBrakPerformPreconfiguredLoopbackTest(node, phy, true, stop);
}

uint32_t _VrexBrakPerformPreconfiguredLoopbackTest(VREX_ADAPTER_NODE* node, uint8_t phy, bool extended, int32_t* stop) {
    KopDebugPrint(kDloopEntry, "Entering %s\n", __func__);
    if (node == nullptr || stop == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    KOP_LINK_SETTINGS kept = DloopCurrentSettings(handle);
    uint32_t status = KOP_SUCCESS;
    if (extended) {
        status = VrexRunPreconfiguredLoopbackTest(node, stop);
        KopDebugPrint(kDloopProgress, "TSO test function returned %08x\n", status);
    } else {
        VREX_TXRX_PARAMETERS parameters{};
        // 50,000 frames of random size between 64 and 4096 bytes with random contents, each one
        // confirmed and all of its data compared.
        parameters.PacketsToSend = 50000;
        parameters.PacketSize = kDloopFrameSize;
        parameters.MinRandomPacketSize = 64;
        parameters.MaxRandomPacketSize = 4096;
        parameters.HwStatErrorThreshold = 1;
        parameters.PacketFormat = kDloopPreconfiguredFormat;
        parameters.PacketVerifyPercentage = 100;
        parameters.ClearStatsCounts = 1;
        parameters.StopOnDescWbError = 1;
        parameters.ConfirmEveryTransmit = 1;
        parameters.GenerateRandomPacketData = 1;
        parameters.GenerateRandomPayloadData = 1;
        parameters.GenerateRandomPacketSize = 1;
        parameters.StopOnHwStatError = 1;
        parameters.VerifyReceiveData = 1;
        if (phy != 0) {
            KopDebugPrint(kDloopProgress, "Running PHY loopback\n");
            status = VrexTestPhyLoopback(node, nullptr, 0, nullptr, stop, parameters);
        } else {
            KopDebugPrint(kDloopProgress, "Running MAC loopback\n");
            status = VrexTestMacLoopback(node, nullptr, 0, nullptr, stop, parameters);
        }
        KopDebugPrint(kDloopProgress, "Loopback function returned %08x\n", status);
    }
    // Reached from both branches and after a failure too, so the link does not stay in loopback.
    KopSetResetDelay(handle, 0);
    DloopRestore(handle, &kept);
    return status;
}

bool _VrexBrakPollForValidLink(VREX_ADAPTER_NODE* node, int32_t* stop, uint32_t timeout_ms) {
    KopDebugPrint(kDloopEntry, "Entering %s\n", __func__);
    if (node == nullptr) return false;
    uint32_t limit = timeout_ms;
    // Only 0 selects a default; any other timeout is used as given. Masking the lowest bit lets
    // both IDs of the 25G pair match: an even ID and the odd one after it give the same value.
    if (limit == 0)
        limit = (DloopDeviceId(node) & 0xFFFE) == VREX_BRAK_25G_PAIR ? kDloopPoll25GMs : kDloopPollDefaultMs;
    return _VrexPollForValidLinkUntil(node, stop, limit);
}
