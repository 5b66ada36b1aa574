// Adapter module 3: the newest 10G generation's (Ruvik) recovery-state question, firmware version
// text and raw firmware command.
#include "dravo_i_ruvik.h"

#include <cstdio>
#include <cstring>

#include "dravo_i.h"
#include "dravo_osdep.h"
#include "dravo_ruvik_aci.h"
#include "dravo_ruvik_caps.h"
#include "kop.h"

namespace {

// Answers whether the firmware is in recovery and runs two firmware exchanges: a version query and
// a command whose descriptor the caller built. Both exchanges resolve the handle to its family
// state first, work on the dravo_hw inside that state and turn the shared code's result into a KOP
// status. The version query claims the tools path on each call, while the raw command claims it
// only when hw->use_tools_aci is set. A claim that was obtained is given back before the return.
constexpr uint32_t kRuvikLog = KOP_DEBUG_SDK_FUNCTION;

// Recovery modes that are no recovery: none, and the mode the firmware reports once it left it.
constexpr uint32_t kRuvikRecoveryNone = 0;
constexpr uint32_t kRuvikRecoveryLeft = 5;

constexpr uint32_t kRuvikDescriptorSize = sizeof(dravo_aci_desc);
// The largest size that survives the cast to uint16_t at the send; 0x10000 would arrive there as
// 0.
constexpr uint16_t kRuvikMaxBufferSize = 0xFFFF;

}  // namespace

bool _KopRuvikIsFirmwareInRecoveryMode(KOP_ADAPTER_HANDLE handle) {
    // Starts as none, so a query that leaves mode unwritten answers false. A mode of 1 gives true,
    // 5 gives false.
    uint32_t mode = kRuvikRecoveryNone;
    _KopRuvikGetFirmwareRecoveryMode(handle, &mode);
    return mode != kRuvikRecoveryNone && mode != kRuvikRecoveryLeft;
}

uint32_t _KopRuvikGetFirmwareVersion(KOP_ADAPTER_HANDLE handle, char* text) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (text == nullptr) return KOP_INVALID_PARAMETER;
    // When the claim fails, text keeps its old content; only a failed version query empties it.
    uint32_t status = _KopDravoAcquireToolsAci(handle);
    if (status != KOP_SUCCESS) return status;
    dravo_hw* hw = &state->hw;
    if (dravo_aci_get_fw_ver(hw) != DRAVO_SUCCESS) {
        text[0] = '\0';
        KopDebugPrint(kRuvikLog, "Failed to fetch firmware version\n");
        status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
    } else {
        std::snprintf(text, KOP_RUVIK_FIRMWARE_VERSION_TEXT, "FW:%d.%d API:%d.%d.%d", hw->fw_version.major,
                      hw->fw_version.minor, hw->api_version.major, hw->api_version.minor, hw->api_version.patch);
        KopDebugPrint(kRuvikLog, "%s\n", text);
    }
    _KopDravoReleaseToolsAci(handle);
    return status;
}

uint32_t _KopDravoSendAdminCommand(KOP_ADAPTER_HANDLE handle, void* descriptor, uint32_t descriptor_size, void* buffer,
                                   uint32_t buffer_size, uint8_t /*postpone*/) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (descriptor == nullptr || descriptor_size != kRuvikDescriptorSize) return KOP_INVALID_PARAMETER;
    // The command carries its buffer length in 16 bits: a longer buffer would go out cut short.
    if (buffer_size > kRuvikMaxBufferSize) return KOP_INVALID_PARAMETER;
    dravo_hw* hw = &state->hw;
    // Kept in a local so that the release at the end matches the claim made here, even if the flag
    // in hw changes in between.
    const bool tools = hw->use_tools_aci;
    if (tools) {
        const uint32_t taken = _KopDravoAcquireToolsAci(handle);
        if (taken != KOP_SUCCESS) return taken;
    }

    uint32_t status = KOP_SUCCESS;
    if ((_KopReadMacRegister32Value(handle, DRAVO_ACI_TOOLS_ENABLE) & DRAVO_ACI_TOOLS_ENABLED) == 0) {
        status = KOP_RESOURCE_UNAVAILABLE;
    } else {
        dravo_aci_desc desc;
        // The command runs on a typed local copy. It is copied back before the result is examined,
        // so a failed command also returns its descriptor, retval included.
        std::memcpy(&desc, descriptor, sizeof(desc));
        const int32_t result = dravo_aci_send_cmd(hw, &desc, buffer, static_cast<uint16_t>(buffer_size));
        std::memcpy(descriptor, &desc, sizeof(desc));
        if (result == DRAVO_ERR_ACI_ERROR) {
            KopDebugPrint(kRuvikLog, "ERROR: Admin Command failed (ACI retval: 0x%X)\n", desc.retval);
            status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
        } else if (result == DRAVO_ERR_ACI_TIMEOUT) {
            KopDebugPrint(kRuvikLog, "ERROR: Send Admin Command timeout\n");
            status = KOP_ADMIN_QUEUE_COMMAND_TIMEOUT;
        } else if (result != DRAVO_SUCCESS) {
            KopDebugPrint(kRuvikLog, "ERROR: Send Admin Command failed (HW error 0x%X)\n", static_cast<uint32_t>(result));
            status = KOP_SEND_ADMIN_QUEUE_COMMAND_FAILED;
        }
    }
    if (tools) _KopDravoReleaseToolsAci(handle);
    return status;
}
