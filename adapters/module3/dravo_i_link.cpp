// Adapter module 3: link reset, link state, settings and capabilities, link-change detection and the
// flow-control pause time. The newest generation asks its firmware for link state and link changes;
// every other generation reads the MAC's link register through the shared code.
#include "dravo_i_link.h"

#include <cstring>

#include "dravo_api.h"
#include "dravo_common_units.h"
#include "dravo_i.h"
#include "dravo_i_loopback.h"
#include "dravo_i_ruvik.h"
#include "dravo_nerit_link.h"
#include "dravo_osdep.h"
#include "dravo_phy.h"
#include "dravo_ruvik_aci.h"
#include "dravo_ruvik_phy.h"

namespace {

constexpr uint32_t kLinkStateSize = sizeof(KOP_LINK_STATE);

// Speed-and-duplex bits, the same in the shared code's speed masks and the access layer's records.
constexpr uint32_t kSpeed10Full = 0x2;
constexpr uint32_t kSpeed100Full = 0x8;
constexpr uint32_t kSpeed1G = 0x20;
constexpr uint32_t kSpeed10G = 0x80;
constexpr uint32_t kSpeed2500 = 0x400;
constexpr uint32_t kSpeed5G = 0x800;
// The OR of the six speed bits above: 0x800 + 0x400 + 0x80 + 0x20 + 0x8 + 0x2 = 0xCAA. A speed
// added to the list needs its bit added here too, or _KopDravoGetLinkCapabilities strips it and
// RequestedSpeed then refuses it.
constexpr uint32_t kCapabilityMask = 0xCAA;

// Loopback mode 3 (transceiver) on nerit restarts the MAC link pipeline after a link reset.
constexpr uint32_t kLoopbackTransceiver = 3;

constexpr uint32_t kOlvanLinkSettleMs = 150;
// Together with the delay below this bounds the wait at 20 * 100 ms, about two seconds of blocking
// on top of the calls themselves.
constexpr uint32_t kLinkInfoTries = 20;
constexpr uint32_t kLinkInfoRetryMs = 100;

// Link-change sources of the register generations.
constexpr uint32_t kInterruptCause = 0x00800;
constexpr uint32_t kInterruptCauseLinkChange = 1u << 20;
constexpr uint32_t kEsdp = 0x00020;
constexpr uint32_t kEsdpSdp0 = 1u << 0;
constexpr uint32_t kLinks = 0x042A4;
constexpr uint32_t kLinksUp = 1u << 30;
constexpr uint32_t kMngIfSelectExternalPhy = 1u << 24;

// The firmware's link-status event.
constexpr uint16_t kLinkStatusEventOpcode = 0x0607;
constexpr uint16_t kEventBufferSize = 512;

// Flow-control pause time registers: one per two transmit queues, the even queue in the low half.
constexpr uint32_t kPauseTimeBase = 0x03200;

// Firmware link speeds against the access layer's speed bits.
struct FirmwareSpeedRow {
    uint16_t firmware;
    uint32_t speed;
};
// SpeedFromFirmware searches this table by the firmware value; a speed without a row is reported
// as 0.
constexpr FirmwareSpeedRow kFirmwareSpeeds[] = {
    {DRAVO_ACI_LINK_SPEED_10MB, kSpeed10Full}, {DRAVO_ACI_LINK_SPEED_100MB, kSpeed100Full},
    {DRAVO_ACI_LINK_SPEED_1000MB, kSpeed1G},   {DRAVO_ACI_LINK_SPEED_2500MB, kSpeed2500},
    {DRAVO_ACI_LINK_SPEED_5GB, kSpeed5G},      {DRAVO_ACI_LINK_SPEED_10GB, kSpeed10G},
};

// The six speed bits a link state reports, with their log lines.
struct SpeedLineRow {
    uint32_t speed;
    const char* line;
};
constexpr SpeedLineRow kSpeedLines[] = {
    {kSpeed10Full, "10mb full link found.\n"}, {kSpeed100Full, "100mb full link found.\n"},
    {kSpeed1G, "1gb full link found.\n"},      {kSpeed10G, "10gb full link found.\n"},
    {kSpeed2500, "2.5gb full link found.\n"},  {kSpeed5G, "5gb full link found.\n"},
};

// Writes the speed into the state when it is one of the six speed bits; another value leaves it.
void SetSpeedFromMask(KOP_LINK_STATE* state, uint32_t speed) {
    // The match is on the whole value, not on single bits: 0x80 finds the 10G row, while a mask of
    // two speeds such as 0xA0 finds none and writes nothing.
    for (const SpeedLineRow& row : kSpeedLines) {
        if (row.speed != speed) continue;
        KopDebugPrint(KOP_DEBUG_GET_LINK, "%s", row.line);
        state->LinkSpeedDuplex = speed;
        return;
    }
}

uint32_t SpeedFromFirmware(uint16_t link_speed) {
    for (const FirmwareSpeedRow& row : kFirmwareSpeeds) {
        if (row.firmware == link_speed) return row.speed;
    }
    // 0 is also what a link that is down reports, so an unlisted firmware speed looks like no
    // speed rather than an error.
    return 0;
}

// Flow control from the auto-negotiation information: both pause bits 3, transmit only 2, receive
// only 1.
uint32_t FlowControlFromAnInfo(uint8_t an_info) {
    // The two pause bits are tested separately and recoded, so the result does not depend on where
    // the firmware places them in the byte.
    const bool tx = (an_info & DRAVO_ACI_LINK_PAUSE_TX) != 0;
    const bool rx = (an_info & DRAVO_ACI_LINK_PAUSE_RX) != 0;
    if (tx && rx) return 3;
    if (tx) return 2;
    return rx ? 1 : 0;
}

void LogNewSettings(const KOP_LINK_SETTINGS& settings) {
    KopDebugPrint(KOP_DEBUG_LINK_RESET, "KopDravoResetLink - New specified settings:\n");
    KopDebugPrint(KOP_DEBUG_LINK_RESET, " AutoNegEnabled               = %d\n", settings.AutoNegEnabled);
    KopDebugPrint(KOP_DEBUG_LINK_RESET, " AutoNegAdvertisedFlowControl = 0x%X\n",
                  settings.AutoNegAdvertisedFlowControl);
    KopDebugPrint(KOP_DEBUG_LINK_RESET, " AutoNegAdvertisedSpeedDuplex = 0x%X\n",
                  settings.AutoNegAdvertisedSpeedDuplex);
    KopDebugPrint(KOP_DEBUG_LINK_RESET, " ForcedSpeedDuplex            = 0x%X\n", settings.ForcedSpeedDuplex);
    KopDebugPrint(KOP_DEBUG_LINK_RESET, " LoopbackMode                 = 0x%X\n", settings.LoopbackMode);
}

// The speed the settings ask for when the adapter can run it; 1 (logged) when it cannot.
uint32_t RequestedSpeed(KOP_ADAPTER_HANDLE handle, const KOP_LINK_SETTINGS& settings, uint32_t* speed) {
    // Starts at 0 so that, if the query writes nothing, any nonzero speed request is refused
    // instead of being compared with an undefined value.
    uint32_t capabilities = 0;
    KopGetLinkCapabilities(handle, &capabilities);
    if (settings.AutoNegEnabled != 0) {
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "Autoneg link reset\n");
        *speed = settings.AutoNegAdvertisedSpeedDuplex;
        // Any requested bit outside the capabilities refuses the whole request. With capabilities
        // 0xA0 (1G and 10G), a request for 0x480 leaves 0x480 & ~0xA0 = 0x400 and fails, while
        // 0x80 leaves 0 and passes. A request of 0 passes as well.
        if ((*speed & ~capabilities) == 0) return KOP_SUCCESS;
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "Unsupported autoneg speed settings 0x%X, adapter capabilities 0x%X\n",
                      *speed, capabilities);
        return 1;
    }
    KopDebugPrint(KOP_DEBUG_LINK_RESET, "Forced link reset\n");
    *speed = settings.ForcedSpeedDuplex;
    // The same subset test as for auto-negotiation. The refused value has already been written to
    // speed, but the caller uses it only on success.
    if ((*speed & ~capabilities) == 0) return KOP_SUCCESS;
    KopDebugPrint(KOP_DEBUG_LINK_RESET, "Forcing an unsupported speed\n");
    return 1;
}

// The newest generation refreshes its firmware link information after a reset.
uint32_t RefreshRuvikLinkInfo(dravo_hw* hw) {
    // The first success ends the loop. Each failed try, the last included, is followed by the
    // delay, and when the tries run out the link reset itself returns the admin-queue error.
    for (uint32_t attempt = 0; attempt < kLinkInfoTries; ++attempt) {
        if (dravo_update_link_info(hw) == DRAVO_SUCCESS) return KOP_SUCCESS;
        KopDelayMilliseconds(kLinkInfoRetryMs);
    }
    KopDebugPrint(KOP_DEBUG_LINK_RESET, "Failed to get updated link information\n");
    return KOP_ADMIN_QUEUE_COMMAND_FAILED;
}

// The pause-time register of the current transmit queue and the shift of its half.
uint32_t PauseTimeRegister(const KopDravoFamilyState& state, uint32_t* shift) {
    // Worked example: queue 5 is odd, so its shift is 16, and its register is 0x3200 + 4 * (5 / 2)
    // = 0x3208, shared with queue 4 in the low half.
    const uint32_t queue = state.current_tx_queue;
    *shift = (queue % 2) * 16;
    return kPauseTimeBase + 4 * (queue / 2);
}

// True only when the management interface's external-PHY bit is clear. _KopDravoGetLinkState uses
// this to decide whether the alarm handling and one more link check are worthwhile.
bool IsSarvoEmXExternalPhy(const KOP_ADAPTER_HANDLE handle, const dravo_hw& hw) {
    return handle->MacType == KOP_DRAVO_FAMILY_SARVOEM_X && hw.phy.type == dravo_phy_ext_t &&
           (hw.phy.mng_if_select & kMngIfSelectExternalPhy) == 0;
}

}  // namespace

// Runs the PHY's init operation, when there is one, and then identifies the PHY; the returned
// status is that of the identification alone. The link-state and capability queries call this
// first, because what they ask afterwards depends on the PHY fields of the hardware record.
int32_t _KopDravoInitPhyOpsAndIdentify(KOP_ADAPTER_HANDLE handle) {
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    if (state == nullptr) return DRAVO_ERR_PARAM;
    if (state->hw.phy.ops.init != nullptr) state->hw.phy.ops.init(&state->hw);
    return dravo_identify_phy(&state->hw);
}

// Applies new settings, or with null settings reapplies those the adapter already has. The speed
// is checked against the capabilities only without loopback, since a loopback mode does not go
// through dravo_setup_link. A refused speed skips all link programming, yet the state is still
// filled in when the caller asked for one, so a caller must look at the return value and not just
// at the state.
uint32_t _KopDravoResetLink(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings, KOP_LINK_STATE* state) {
    KopDebugPrint(KOP_DEBUG_LINK_RESET, "Entering KopDravoResetLink ....\n");
    KopDravoFamilyState* family = _KopDravoGetValidFamilyState(handle);
    if (family == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KOP_LINK_SETTINGS current{};
    if (settings != nullptr) {
        std::memcpy(&handle->LinkSettings, settings, sizeof(KOP_LINK_SETTINGS));
        current = *settings;
        LogNewSettings(current);
    } else {
        // Null settings mean a plain restart of the link; _KopDravoGetLinkState relies on this
        // when it retries a multispeed fiber link.
        KopGetLinkSettings(handle, &current);
    }
    uint32_t result = KOP_SUCCESS;
    uint32_t speed = 0;
    // With a loopback mode set, result stays at success and speed at 0; the 0 is never used
    // because dravo_setup_link is skipped below under the same condition.
    if (current.LoopbackMode == 0) {
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "KOP_LOOPBACK_MODE_NONE is set\n");
        result = RequestedSpeed(handle, current, &speed);
    }
    if (result == KOP_SUCCESS) {
        std::memcpy(&handle->LinkSettings, &current, sizeof(KOP_LINK_SETTINGS));
        // Called for mode 0 too, so that a loopback left over from earlier settings is dealt with
        // before the normal link is set up.
        _KopDravoSetLoopbackMode(handle, &current);
        if (current.LoopbackMode == 0) {
            KopDebugPrint(KOP_DEBUG_LINK_RESET, "Calling dravo_setup_link\n");
            dravo_setup_link(&family->hw, speed, 0);
        }
        if (handle->MacType == KOP_DRAVO_FAMILY_NERIT && current.LoopbackMode == kLoopbackTransceiver) {
            dravo_reset_pipeline_nerit(&family->hw);
        }
        // The refresh result becomes the method's result, so on this generation a reset can fail
        // after the settings were applied.
        if (handle->MacType == KOP_DRAVO_FAMILY_RUVIK) result = RefreshRuvikLinkInfo(&family->hw);
    }
    // Runs after a refusal too, and its own status is not returned; the state then describes the
    // link as it stands.
    if (state != nullptr) KopGetLinkState(handle, state);
    // Placed outside the success branch, so every call with a valid handle on this generation pays
    // the 150 ms, even one whose speed was refused.
    if (handle->MacType == KOP_DRAVO_FAMILY_OLVAN) KopDelayMilliseconds(kOlvanLinkSettleMs);
    return result;
}

// Reads the link through the shared code's check and, on multispeed fiber that shows no link,
// tries to bring it up before answering. A query can therefore reset the link and take noticeably
// longer than a register read.
uint32_t _KopDravoGetLinkState(KOP_ADAPTER_HANDLE handle, KOP_LINK_STATE* state) {
    KopDravoFamilyState* family = _KopDravoGetValidFamilyState(handle);
    if (family == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (state == nullptr) return 1;
    dravo_hw* hw = &family->hw;
    KopDebugPrint(KOP_DEBUG_GET_LINK, "Checking for loopback mode\n");
    uint32_t loopback = 0;
    _KopDravoGetLoopbackMode(handle, &loopback);
    state->LoopbackMode = loopback;
    KopDebugPrint(KOP_DEBUG_GET_LINK, "No loopback mode. reading the LINKS register 0x42A4.\n");
    // Comes before the link check because the retry below looks at the PHY type and the multispeed
    // flag in the hardware record.
    _KopDravoInitPhyOpsAndIdentify(handle);
    uint32_t speed = 0;
    bool link_up = false;
    dravo_check_link(hw, &speed, &link_up, 0);
    if (!link_up && hw->phy.multispeed_fiber) {
        // Both pointers are null on purpose: the stored settings are reused, and without a state
        // pointer the reset does not ask for the link state again, which would lead back into this
        // method without end.
        KopResetLink(handle, nullptr, nullptr);
        dravo_check_link(hw, &speed, &link_up, 0);
        // The last resort, reached only when the link is still down after the reset. The alarm
        // handling has to run before the third check for that check to see its effect.
        if (!link_up && IsSarvoEmXExternalPhy(handle, *hw)) {
            dravo_handle_lasi(hw);
            dravo_check_link(hw, &speed, &link_up, 1);
        }
    }
    state->Size = kLinkStateSize;
    if (link_up) {
        KopDebugPrint(KOP_DEBUG_GET_LINK, "Links up bit Bit 30 indicates adapter has link.\n");
        state->LinkEstablished = 1;
        state->MediaPresent = 1;
        SetSpeedFromMask(state, speed);
    } else {
        KopDebugPrint(KOP_DEBUG_GET_LINK, "No Link according to bit 30 of LINKS register.\n");
        state->LinkEstablished = 0;
        state->MediaPresent = 0;
        state->LinkSpeedDuplex = 0;
    }
    // This is the advertised setting kept in the handle, not what the link partners agreed on;
    // _KopRuvikGetLinkState, in contrast, derives its value from the firmware's auto-negotiation
    // information.
    state->LinkFlowControl = handle->LinkSettings.AutoNegAdvertisedFlowControl;
    state->MediaType = KopGetMediaType(handle);
    KopDebugPrint(KOP_DEBUG_GET_LINK, "KopDravoGetLinkState: returning(%08X)\n", KOP_SUCCESS);
    KopDebugPrint(KOP_DEBUG_GET_LINK, " LinkEstablished = %d\n", state->LinkEstablished);
    KopDebugPrint(KOP_DEBUG_GET_LINK, " LinkSpeedDuplex = 0x%x\n", state->LinkSpeedDuplex);
    KopDebugPrint(KOP_DEBUG_GET_LINK, " MediaType       = %d\n", state->MediaType);
    KopDebugPrint(KOP_DEBUG_GET_LINK, " LoopbackMode    = 0x%x\n", state->LoopbackMode);
    return KOP_SUCCESS;
}

// Only prints. The two PHY type words are cast because %llx expects unsigned long long, which need
// not be the type behind a 64-bit integer on every platform.
void _KopRuvikLogLinkStatus(const dravo_link_status& link) {
    KopDebugPrint(KOP_DEBUG_GET_LINK, "Current SC link status:\n");
    KopDebugPrint(KOP_DEBUG_GET_LINK,
                  "\tphy_type_low: 0x%llx\n\tphy_type_high: 0x%llx\n\ttopo_media_conflict: 0x%hhx\n"
                  "\tmax_frame_size: 0x%hx\n\tlink_speed: 0x%hx\n\treq_speeds: 0x%hx \n",
                  static_cast<unsigned long long>(link.phy_type_low),
                  static_cast<unsigned long long>(link.phy_type_high), link.topo_media_conflict,
                  link.max_frame_size, link.link_speed, link.req_speeds);
    KopDebugPrint(KOP_DEBUG_GET_LINK,
                  "\tlse_ena: 0x%hhx\n\tlink_info: 0x%hhx\n\tan_info: 0x%hhx\n\text_info: 0x%hhx\n"
                  "\tfec_info: 0x%hhx\n\tpacing: 0x%hhx \n",
                  link.lse_ena, link.link_info, link.an_info, link.ext_info, link.fec_info, link.pacing);
}

// Returns 1 for up and 0 for everything else: link down, invalid handle or a failed query. The
// causes can be told apart only in the debug log.
uint32_t _KopRuvikGetLinkStatus(KOP_ADAPTER_HANDLE handle) {
    KopDravoFamilyState* family = _KopDravoGetValidFamilyState(handle);
    if (family == nullptr) {
        KopDebugPrintFileLine(KOP_DEBUG_GET_LINK, __func__, __LINE__, "Adapter handle is invalid\n");
        return 0;
    }
    bool link_up = false;
    const int32_t status = dravo_get_link_status(&family->hw, &link_up);
    if (status != DRAVO_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_GET_LINK, "Cannot read link from shared code: %d\n", status);
        return 0;
    }
    if (link_up) return 1;
    // An FPGA device counts as up even when no link is detected, but only after the query itself
    // succeeded; a failed query has already returned 0.
    if (!family->hw.mac.fpga_device) return 0;
    KopDebugPrint(KOP_DEBUG_GET_LINK,
                  "Link not detected, but as FPGA has been detected, forcing link UP state as workaround\n");
    return 1;
}

// The path without firmware: it fills in only the speed, link and media fields. Media presence
// simply follows the link here, since the register gives no separate answer. If the link check
// fails, the state is left untouched.
uint32_t _KopRuvikGetLinkStateFromMac(KOP_ADAPTER_HANDLE handle, KOP_LINK_STATE* state) {
    KopDravoFamilyState* family = _KopDravoGetFamilyState(handle);
    if (state == nullptr || family == nullptr) return 1;
    uint32_t speed = 0;
    bool link_up = false;
    if (dravo_check_mac_link_generic(&family->hw, &speed, &link_up, false) != DRAVO_SUCCESS) {
        return KOP_CANNOT_ACCESS_REGISTERS;
    }
    if (!link_up) {
        KopDebugPrint(KOP_DEBUG_GET_LINK, "No Link according to bit 30 of LINKS register.\n");
        state->LinkSpeedDuplex = 0;
        state->LinkEstablished = 0;
        state->MediaPresent = 0;
        return KOP_SUCCESS;
    }
    KopDebugPrint(KOP_DEBUG_GET_LINK, "Bit 30 of LINKS register indicates that link is up.\n");
    state->LinkEstablished = 1;
    state->MediaPresent = 1;
    SetSpeedFromMask(state, speed);
    return KOP_SUCCESS;
}

// Asks the firmware for the link, holding the tools' admin command interface for the whole
// exchange. The media and link flags come from a first status query, and speed, flow control and
// loopback from a second, so a failure of the second can leave the flags set while the call
// returns an error.
uint32_t _KopRuvikGetLinkState(KOP_ADAPTER_HANDLE handle, KOP_LINK_STATE* state) {
    if (state == nullptr) return 1;
    // Cleared before the handle is checked, so even a failed call leaves no stale values. The
    // paths that return early below depend on these zeros for the fields they do not fill in.
    std::memset(static_cast<void*>(state), 0, sizeof(*state));
    KopDravoFamilyState* family = _KopDravoGetValidFamilyState(handle);
    if (family == nullptr) {
        KopDebugPrint(KOP_DEBUG_GET_LINK, "Invalid adapter handle!\n");
        return 1;
    }
    state->Size = kLinkStateSize;
    // Without init flags the MAC register answers instead of the firmware. Media type, flow
    // control and loopback mode then stay 0.
    if (handle->InitFlags == 0) return _KopRuvikGetLinkStateFromMac(handle, state);
    uint32_t result = KOP_SUCCESS;
    // Recovery mode counts as success: the caller gets a state with only its size set, which reads
    // as link down.
    if (_KopRuvikIsFirmwareInRecoveryMode(handle)) {
        KopDebugPrint(KOP_DEBUG_GET_LINK, "Link state is not accessible in recovery mode.\n");
    } else {
        result = _KopDravoAcquireToolsAci(handle);
        // Nothing has been acquired at this point, so returning directly is right; from here on
        // every path must reach the release below.
        if (result != KOP_SUCCESS) return result;
        dravo_hw* hw = &family->hw;
        hw->link.get_link_info = true;
        bool link_up = false;
        dravo_link_status answer{};
        int32_t status = dravo_get_link_status(hw, &link_up);
        if (status == DRAVO_SUCCESS) {
            state->MediaPresent = (hw->link.link_info.link_info & DRAVO_ACI_MEDIA_AVAILABLE) != 0 ? 1 : 0;
            // Goes through _KopRuvikGetLinkStatus instead of using link_up, so that an FPGA device
            // is reported as up here as well.
            state->LinkEstablished = _KopRuvikGetLinkStatus(handle) == 1 ? 1 : 0;
            status = dravo_aci_get_link_info(hw, true, &answer);
        }
        if (status != DRAVO_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_GET_LINK, "Couldn't get link info.\n");
            result = KOP_ADMIN_QUEUE_COMMAND_FAILED;
        } else {
            // Stores the fresh answer in the hardware record, so later readers of it see the same
            // link information this call reports.
            hw->link.link_info = answer;
            _KopRuvikLogLinkStatus(answer);
            state->LinkSpeedDuplex = SpeedFromFirmware(answer.link_speed);
            state->MediaType = KopGetMediaType(handle);
            state->LinkFlowControl = FlowControlFromAnInfo(answer.an_info);
            uint32_t loopback = 0;
            _KopDravoGetLoopbackMode(handle, &loopback);
            state->LoopbackMode = loopback;
        }
        // Reached on success and on failure alike. An added early return inside this block would
        // leave the interface held.
        _KopDravoReleaseToolsAci(handle);
    }
    KopDebugPrint(KOP_DEBUG_GET_LINK, "Link status: %s, speed: 0x%X, loopback: 0x%X\n",
                  state->LinkEstablished != 0 ? "UP" : "DOWN", state->LinkSpeedDuplex, state->LoopbackMode);
    return result;
}

// Copies the settings stored in the handle without touching the hardware, so it returns what was
// last stored by a reset, not what the link is running at.
uint32_t _KopDravoGetLinkSettings(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings) {
    if (settings == nullptr) return 1;
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    std::memcpy(settings, &handle->LinkSettings, sizeof(KOP_LINK_SETTINGS));
    return KOP_SUCCESS;
}

// The newest generation must hold the tools' admin command interface around both the PHY
// identification and the capability query; the others go straight to the shared code. The result
// is cut down to the six known speed bits, so a value of 0x10A0 comes back as 0xA0.
uint32_t _KopDravoGetLinkCapabilities(KOP_ADAPTER_HANDLE handle, uint32_t* capabilities) {
    if (handle == nullptr || capabilities == nullptr) return 1;
    KopDravoFamilyState* family = _KopDravoGetFamilyState(handle);
    if (family == nullptr) return 1;
    const bool ruvik = handle->MacType == KOP_DRAVO_FAMILY_RUVIK;
    if (ruvik) {
        const uint32_t taken = _KopDravoAcquireToolsAci(handle);
        if (taken != KOP_SUCCESS) return taken;
    }
    _KopDravoInitPhyOpsAndIdentify(handle);
    uint32_t speeds = 0;
    bool autoneg = false;
    dravo_get_link_capabilities(&family->hw, &speeds, &autoneg);
    *capabilities = speeds & kCapabilityMask;
    // Must mirror the acquire above under the same condition, before the only return that follows
    // it.
    if (ruvik) _KopDravoReleaseToolsAci(handle);
    return KOP_SUCCESS;
}

bool _KopDravoHasLinkChanged(KOP_ADAPTER_HANDLE handle) {
    KopDravoFamilyState* family = _KopDravoGetValidFamilyState(handle);
    if (family == nullptr) return false;
    dravo_hw* hw = &family->hw;
    // The link-change cause bit is enough by itself, for any PHY; the fiber pins are looked at
    // only when it is clear.
    if ((dravo_rd32(hw, kInterruptCause) & kInterruptCauseLinkChange) != 0) return true;
    if (hw->phy.multispeed_fiber) {
        // Reports a change when the SDP0 pin reads low while the link is down. The link register
        // is read only if the pin test holds.
        return (dravo_rd32(hw, kEsdp) & kEsdpSdp0) == 0 && (dravo_rd32(hw, kLinks) & kLinksUp) == 0;
    }
    // SarvoEM_x's external PHY reports link changes through its alarm registers, which this build does
    // not read yet.
    return false;
}

// Looks for link-status events in the firmware's event queue. False can mean that no such event
// was waiting, that events are not available in this mode or that the handle is invalid.
bool _KopRuvikHasLinkChanged(KOP_ADAPTER_HANDLE handle) {
    KopDravoFamilyState* family = _KopDravoGetValidFamilyState(handle);
    if (family == nullptr) return false;
    dravo_hw* hw = &family->hw;
    if (hw->use_tools_aci) {
        KopDebugPrint(KOP_DEBUG_GET_LINK, "Tool ACI is used: link status events are not available\n");
        return false;
    }
    if (hw->mac.fpga_device) {
        KopDebugPrint(KOP_DEBUG_GET_LINK, "Adapter is an FPGA device: link status events are not available\n");
        return false;
    }
    bool changed = false;
    // Drains the queue instead of stopping at the first match: several link events collapse into
    // one true, and the next call does not report them again. Events of other kinds are taken out
    // and dropped too, so nobody else can rely on finding them afterwards.
    for (;;) {
        // A fresh zeroed buffer for each event, so no bytes of the previous one carry over; it
        // lives on the stack and event.msg_buf must not be used after the iteration.
        uint8_t data[kEventBufferSize] = {};
        dravo_aci_event event{};
        event.msg_buf = data;
        event.buf_len = sizeof(data);
        bool pending = false;
        // A failed read, which includes finding the queue empty, ends the loop without an error; a
        // change seen before it still counts.
        if (dravo_aci_get_event(hw, &event, &pending) != DRAVO_SUCCESS) break;
        if (event.desc.opcode == kLinkStatusEventOpcode) changed = true;
        if (!pending) break;
    }
    return changed;
}

// Answers for the current transmit queue only, taking its 16-bit half out of the shared register.
uint32_t _KopDravoGetFlowControlPauseTime(KOP_ADAPTER_HANDLE handle, uint32_t* pause_time) {
    if (pause_time == nullptr) return 1;
    KopDravoFamilyState* family = _KopDravoGetValidFamilyState(handle);
    if (family == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t shift = 0;
    const uint32_t reg = PauseTimeRegister(*family, &shift);
    *pause_time = (dravo_rd32(&family->hw, reg) >> shift) & 0xFFFF;
    return KOP_SUCCESS;
}

uint32_t _KopDravoSetFlowControlPauseTime(KOP_ADAPTER_HANDLE handle, uint16_t pause_time) {
    KopDravoFamilyState* family = _KopDravoGetValidFamilyState(handle);
    if (family == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t shift = 0;
    const uint32_t reg = PauseTimeRegister(*family, &shift);
    // Read first because the register also holds the pause time of the neighbouring queue, which
    // must survive the write.
    uint32_t value = dravo_rd32(&family->hw, reg);
    // For queue 1 (shift 16), a pause time of 0x1234 turns 0xAAAABBBB into 0x1234BBBB. The cast to
    // 32 bits before the shift keeps values of 0x8000 and above from overflowing a signed int.
    value = (value & ~(0xFFFFu << shift)) | (static_cast<uint32_t>(pause_time) << shift);
    dravo_wr32(&family->hw, reg, value);
    return KOP_SUCCESS;
}
