// The 100G adapter module: the firmware's state (recovery mode, interface status), its version
// and the API compatibility check of every open, the device serial number and the default-device
// flag.
#include <cstdio>

#include "halv_common.h"
#include "halv_i.h"
#include "halv_osdep.h"
#include "kop.h"

namespace {

constexpr uint32_t kLogFw = KOP_DEBUG_SDK_FUNCTION;

// Recovery state: byte 2 of the firmware-state register, bits 1 and 2 of the reset-cause register.
constexpr uint32_t kFirmwareState = 0x83048;
// Read only when the firmware-state byte matches none of the known codes, so that byte has
// priority over the reset cause.
constexpr uint32_t kResetCause = 0xB6134;
constexpr uint32_t kResetCauseRecovery = 0x2;
constexpr uint32_t kResetCauseNotRecovery = 0x4;
// On this MAC type bit 2 of the reset cause is ignored and bit 1 alone decides.
constexpr uint32_t kMacTypeNoResetCauseCode = 3;
constexpr uint32_t kDebugFirmware = 0x75750;

// This value and kRecoveryNotRecovery both count as normal operation in _KopHalvIsInRecoveryMode;
// the other modes count as recovery.
constexpr uint32_t kRecoveryNone = 0;
constexpr uint32_t kRecoveryNotRecovery = 5;

// The admin-queue API this module was written for.
constexpr uint32_t kHalvFwSupportedApiMajor = 1;
// Only printed in the log. The accepted minor versions are set by the two limits below, 3 to 7
// inclusive.
constexpr uint32_t kSupportedApiMinor = 5;
constexpr uint32_t kNewestApiMinor = 7;
constexpr uint32_t kOldestApiMinor = 3;

// The serial-number capability: its extended-configuration dword and the two dwords after it.
constexpr uint32_t kSerialCapabilityDword = 0x54;

}  // namespace

// ---- firmware state ----

uint32_t _KopHalvGetFirmwareRecoveryMode(KOP_ADAPTER_HANDLE handle, uint32_t* mode) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr || mode == nullptr) return KOP_INVALID_PARAMETER;
    halv_hw* hw = &state->Hw;
    // Isolates bits 16 to 23. A register value of 0x000C1234 gives 0x0C, which is reported as mode
    // 2.
    const uint32_t code = (halv_rd32(hw, kFirmwareState) >> 16) & 0xFF;
    if (code == 0x0B || code == 0x30) {
        *mode = 1;
    } else if (code == 0x0C || code == 0x31) {
        *mode = 2;
    } else if (code == 0x33) {
        *mode = 4;
    } else {
        // The state byte was inconclusive, so the reset cause decides between modes 5, 6 and 0.
        const uint32_t cause = halv_rd32(hw, kResetCause);
        // Bit 2 is tested before bit 1, so a cause of 0x6 gives mode 5. On MAC type 3 the first
        // test is skipped and the same 0x6 gives mode 6.
        if ((cause & kResetCauseNotRecovery) != 0 && hw->mac_type != kMacTypeNoResetCauseCode) {
            *mode = kRecoveryNotRecovery;
        } else if ((cause & kResetCauseRecovery) != 0) {
            *mode = 6;
        } else {
            *mode = kRecoveryNone;
        }
    }
    return KOP_SUCCESS;
}

bool _KopHalvIsInRecoveryMode(KOP_ADAPTER_HANDLE handle) {
    uint32_t mode = kRecoveryNone;
    // A handle without family state reads as "not in recovery", so callers have to check the
    // handle themselves, as those below do.
    if (_KopHalvGetFirmwareRecoveryMode(handle, &mode) != KOP_SUCCESS) return false;
    return mode != kRecoveryNone && mode != kRecoveryNotRecovery;
}

// Works from software state alone, without a register read or a queue command. It reports 0 when
// both the interface flag and the first control queue's running flag are set, and 1 otherwise.
uint32_t _KopHalvGetFirmwareStatus(KOP_ADAPTER_HANDLE handle, uint32_t* status) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr || status == nullptr) return KOP_INVALID_PARAMETER;
    *status = state->FirmwareInterfaceUp != 0 && state->ControlQRunning[0] != 0 ? 0 : 1;
    return KOP_SUCCESS;
}

// ---- firmware version ----

uint32_t _KopHalvGetFirmwareVersion(KOP_ADAPTER_HANDLE handle, char* text) {
    // The caller's buffer must hold KOP_HALV_FW_VERSION_TEXT_SIZE bytes, since that is the limit
    // given to snprintf below.
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr || text == nullptr) return KOP_INVALID_PARAMETER;
    halv_hw* hw = &state->Hw;
    // From here the tools queue is held. The failure and success branches both fall through to the
    // one release at the end, so a return added between them would keep the queue taken.
    uint32_t status = _KopHalvAcquireToolsAq(handle);
    if (status != KOP_SUCCESS) return status;
    const bool debug = (halv_rd32(hw, kDebugFirmware) & 1) != 0;
    if (halv_aq_get_fw_ver(hw, nullptr) != HALV_SUCCESS) {
        // A failed command leaves an empty string. The earlier returns, for a bad argument or a
        // queue that could not be taken, leave the text untouched.
        text[0] = '\0';
        KopDebugPrint(kLogFw, "Failed to fetch firmware version\n");
        status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
    } else {
        // Firmware 1.2 with API 1.5.0 gives "FW:1.2 API:1.5.0 DBG" on debug firmware. Otherwise
        // the suffix is empty and the text ends in a space.
        std::snprintf(text, KOP_HALV_FW_VERSION_TEXT_SIZE, "FW:%d.%d API:%d.%d.%d %s", hw->fw_maj_ver,
                      hw->fw_min_ver, hw->api_maj_ver, hw->api_min_ver, hw->api_patch, debug ? "DBG" : "");
        KopDebugPrint(kLogFw, "%s\n", text);
    }
    _KopHalvReleaseToolsAq(handle);
    return status;
}

// Compares the admin-queue API version the firmware reports with the range this module accepts,
// and gives each kind of mismatch its own return code.
uint32_t _KopHalvCheckFwApiSupport(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    auto* text = static_cast<char*>(halv_malloc(&state->Hw, KOP_HALV_FW_VERSION_TEXT_SIZE));
    if (text == nullptr) {
        KopDebugPrint(kLogFw, "Could not allocate memory for the buffer.\n");
        return KOP_RESOURCE_UNAVAILABLE;
    }
    // The text itself is not used here. The call is made because it also brings the version fields
    // in the hardware structure up to date, and the comparisons below read those.
    uint32_t status = _KopHalvGetFirmwareVersion(handle, text);
    // Freed before the status is examined, so the failure return below does not leak the buffer.
    halv_free(&state->Hw, text);
    if (status != KOP_SUCCESS) {
        KopDebugPrintPlain("Could not get FW version.");
        return status;
    }
    const halv_hw* hw = &state->Hw;
    KopDebugPrintPlain("Detected AQ API version: %d.%d, SW supported version: %d.%d.\n", hw->api_maj_ver,
                       hw->api_min_ver, kHalvFwSupportedApiMajor, kSupportedApiMinor);
    if (hw->api_maj_ver > kHalvFwSupportedApiMajor) {
        KopDebugPrintPlain(
            "The application for the device stopped because the NVM image is newer than the expected.\n"
            "You must install the most recent version of the network software.\n");
        return KOP_FW_MAJOR_API_VERSION_NEWER;
    }
    // The minor limits apply only when the major version is equal: 1.7 passes and 1.8 is refused
    // as newer.
    if (hw->api_maj_ver == kHalvFwSupportedApiMajor && hw->api_min_ver > kNewestApiMinor) {
        KopDebugPrintPlain(
            "The application for the device detected a newer version of the NVM image than expected.\n"
            "Please install the most recent version of the network software.\n");
        return KOP_FW_MINOR_API_VERSION_NEWER;
    }
    // The lower limit is inclusive as well: 1.3 passes and 1.2 is refused as older.
    if (hw->api_maj_ver == kHalvFwSupportedApiMajor && hw->api_min_ver < kOldestApiMinor) {
        KopDebugPrintPlain(
            "The application for the device detected an older version of the NVM image than expected.\n"
            "Please update the NVM image.\n");
        return KOP_FW_MINOR_API_VERSION_OLDER;
    }
    return KOP_SUCCESS;
}

// ---- identity ----

uint32_t _KopHalvReadSerialNumber(KOP_ADAPTER_HANDLE handle, uint64_t* serial) {
    // The family state is looked up only to reject a bad handle; the shared reader below takes the
    // handle itself.
    if (_KopHalvGetFamilyState(handle) == nullptr || serial == nullptr) return KOP_INVALID_PARAMETER;
    return _KopReadSerialNumberCapability(handle, kSerialCapabilityDword, kLogFw, serial);
}

bool _KopHalvIsFpgaDevice(KOP_ADAPTER_HANDLE handle) {
    // An unknown handle answers false, the same as a device without the flag.
    const KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    return state != nullptr && state->Hw.is_default_device != 0;
}

// ---- capabilities ----

namespace {

// Reads the device capabilities under the tools queue.
uint32_t RefreshCaps(KOP_ADAPTER_HANDLE handle, halv_hw* hw) {
    // On success the results are in the hardware structure's dev_caps, where the callers pick out
    // their field after the queue has been released.
    const uint32_t status = _KopHalvAcquireToolsAq(handle);
    if (status != KOP_SUCCESS) return status;
    const int32_t shared = halv_get_caps(hw);
    _KopHalvReleaseToolsAq(handle);
    return shared == HALV_SUCCESS ? KOP_SUCCESS : KOP_ADMIN_QUEUE_COMMAND_FAILED;
}

}  // namespace

uint32_t _KopHalvGetFwLockdownSupport(KOP_ADAPTER_HANDLE handle, uint8_t* support) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr || support == nullptr) return KOP_INVALID_PARAMETER;
    // Checked before any queue use, so no capability command is sent in recovery. The return code
    // is the same as for a null argument; the log line tells the two apart.
    if (_KopHalvIsInRecoveryMode(handle)) {
        KopDebugPrint(kLogFw, "Recovery mode detected - skipping check for lockdown support.\n");
        return KOP_INVALID_PARAMETER;
    }
    const uint32_t status = RefreshCaps(handle, &state->Hw);
    // The output is written only on success, so after a failure the caller's value is unchanged.
    if (status == KOP_SUCCESS) *support = state->Hw.dev_caps.common_cap.fw_lockdown_support;
    return status;
}

uint32_t _KopHalvGetFwLockdownStatus(KOP_ADAPTER_HANDLE handle, uint8_t* lockdown) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr || lockdown == nullptr) return KOP_INVALID_PARAMETER;
    // Same rule as for the support query: recovery ends the call before the queue is taken.
    if (_KopHalvIsInRecoveryMode(handle)) {
        KopDebugPrint(kLogFw, "Recovery mode detected - can not read the lockdown status.\n");
        return KOP_INVALID_PARAMETER;
    }
    const uint32_t status = RefreshCaps(handle, &state->Hw);
    if (status == KOP_SUCCESS) *lockdown = state->Hw.dev_caps.common_cap.fw_lockdown_status;
    return status;
}

// Writes the output only to set it to 1. The caller must preset it to 0, because "not enabled",
// recovery and failure all leave it as it was.
uint32_t _KopHalvIsTxTopoSchedEnabled(KOP_ADAPTER_HANDLE handle, uint8_t* enabled) {
    KopDebugPrint(kLogFw, "Entering %s\n", __func__);
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // This test precedes the null check, so in recovery the call succeeds without touching the
    // output, even when the pointer is null.
    if (_KopHalvIsInRecoveryMode(handle)) {
        KopDebugPrint(kLogFw, "Recovery mode detected. Feature not available in recovery.\n");
        return KOP_SUCCESS;
    }
    if (enabled == nullptr) {
        KopDebugPrint(kLogFw, "NULL pointer in topology flag. Aborting function.\n");
        return KOP_INVALID_PARAMETER;
    }
    uint32_t status = _KopHalvAcquireToolsAq(handle);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLogFw, "ERROR: Could not acquire Tools Q \n");
        return status;
    }
    halv_hw* hw = &state->Hw;
    // Cleared first so that a nonzero value after the query comes from this query and not from an
    // earlier one.
    hw->dev_caps.common_cap.cap85_ena = 0;
    if (halv_get_caps(hw) != HALV_SUCCESS) {
        KopDebugPrint(kLogFw, "Can't get device capabilities \n");
        status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
    } else if (hw->dev_caps.common_cap.cap85_ena != 0) {
        *enabled = 1;
    }
    // Reached on success and on a failed query alike, so the queue is returned in both cases.
    _KopHalvReleaseToolsAq(handle);
    KopDebugPrint(kLogFw, "Releasing Tools Q\n");
    return status;
}
