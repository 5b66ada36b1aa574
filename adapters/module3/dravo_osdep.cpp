// The 10G shared code's hooks into the access layer.
#include "dravo_osdep.h"

#include <cstdarg>
#include <cstdio>

#include "dravo_i.h"
#include "dravo_i_ruvik.h"
#include "dravo_ruvik_aci.h"
#include "kop.h"
#include "kopgeneric.h"
#include "kopmemory.h"
#include "koptoolsclaim.h"

namespace {

// Includes the terminator, so longer messages are cut to 499 characters.
constexpr size_t kLogTextSize = 500;

void LogFormatted(uint32_t mask, const char* prefix, const char* format, va_list arguments) {
    // Tested before formatting, so a category that is switched off costs no string work.
    if (!KopIsDebugPrintEnabled(mask)) return;
    char text[kLogTextSize] = {};
    std::vsnprintf(text, sizeof(text), format, arguments);
    if (prefix == nullptr) {
        // The finished text is passed as an argument and not as the format, so a percent sign in
        // it is printed as it is.
        KopDebugPrint(mask, "%s", text);
    } else {
        KopDebugPrint(mask, "%s: %s", prefix, text);
    }
}

}  // namespace

uint32_t dravo_rd32(dravo_hw* hw, uint32_t reg) { return _KopReadMacRegister32Value(hw->adapter_handle, reg); }

void dravo_wr32(dravo_hw* hw, uint32_t reg, uint32_t value) { KopWriteMacRegister32(hw->adapter_handle, reg, value); }

// The value read is dropped; the read itself is what forces earlier writes out to the device.
void dravo_flush(dravo_hw* hw) { static_cast<void>(dravo_rd32(hw, DRAVO_STATUS)); }

uint16_t dravo_read_pci_cfg_word(dravo_hw* hw, uint32_t offset) {
    return _KopReadPciConfigWord(hw->adapter_handle, offset);
}

void dravo_write_pci_cfg_word(dravo_hw* hw, uint32_t offset, uint16_t value) {
    _KopWritePciConfigWord(hw->adapter_handle, offset, value);
}

void dravo_msec_delay(uint32_t milliseconds) { KopDelayMilliseconds(milliseconds); }

void dravo_usec_delay(uint32_t microseconds) { KopDelayMicroseconds(microseconds); }

void dravo_debug_entering(const char* function) { KopDebugPrint(DRAVO_DEBUG_ENTRY, "Entering %s\n", function); }

void dravo_debug(const char* function, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // The list is used up by this call and must not be read again before va_end.
    LogFormatted(DRAVO_DEBUG_MESSAGE, function, format, arguments);
    va_end(arguments);
}

void dravo_debug_print(uint32_t mask, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    LogFormatted(mask, nullptr, format, arguments);
    va_end(arguments);
}

void* dravo_malloc(uint32_t size) { return KOP_ALLOCATE(size); }

void dravo_free(void* block) {
    if (block != nullptr) KOP_FREE(block);
}

void dravo_init_lock(dravo_lock* /*lock*/) {}
void dravo_acquire_lock(dravo_lock* /*lock*/) {}
void dravo_release_lock(dravo_lock* /*lock*/) {}
void dravo_destroy_lock(dravo_lock* /*lock*/) {}

// ---- the tools-path claim ----

namespace {

constexpr uint32_t kToolsEntryLog = KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_INITIALIZATION;

// Firmware state and recovery request registers, and the recovery modes they give.
constexpr uint32_t kFirmwareState = 0x83048;
constexpr uint32_t kRecoveryRequest = 0xB6134;
constexpr uint32_t kRecoveryRequested = 0x2;
constexpr uint32_t kRecoveryNone = 0;
constexpr uint32_t kRecoveryRequestMode = 6;

bool IsBlankFlashMode(KOP_ADAPTER_HANDLE handle) {
    const uint32_t mode = _KopRuvikGetFlashProgrammingMode(handle);
    return mode == KOP_RUVIK_FLASH_MODE_BLANK || mode == KOP_RUVIK_FLASH_MODE_GLOBAL_BLANK;
}

void LogBlankFlash() {
    KopDebugPrintFileLine(KOP_DEBUG_SDK_FUNCTION, __FILE__, __LINE__,
                          "Blank flash mode detected - Tools ACI ownership is not required\n");
}

// The outermost release and the first acquire need the tools interface enabled and idle.
bool ToolsIdle(KOP_ADAPTER_HANDLE handle, const char* not_enabled) {
    // Only a disabled interface is logged, with the caller's text. A command still in progress
    // gives false without a line.
    if ((_KopReadMacRegister32Value(handle, DRAVO_ACI_TOOLS_ENABLE) & DRAVO_ACI_TOOLS_ENABLED) == 0) {
        KopDebugPrint(DRAVO_DEBUG_TOOLS, "%s", not_enabled);
        return false;
    }
    return (_KopReadMacRegister32Value(handle, DRAVO_ACI_TOOLS_CONTROL) & DRAVO_ACI_HICR_C) == 0;
}

// Takes the first level in a fixed order: interface idle, claim word, count, then the PF context.
// A failure at any step returns an error and the caller must not release.
uint32_t TakeClaim(KOP_ADAPTER_HANDLE handle, KopDravoFamilyState* state) {
    if (!ToolsIdle(handle, "Tools ACI is not enabled\n")) return KOP_RESOURCE_UNAVAILABLE;
    if (_KopTakeToolsClaim(handle, &state->tools_aci_claim_time) != KopToolsClaim::Done) {
        KopDebugPrint(DRAVO_DEBUG_TOOLS, "Tools ACI is busy\n");
        return KOP_RESOURCE_UNAVAILABLE;
    }
    // Counted before the context is set, because the release on failure frees the claim word only
    // when it finds the count at 1. With the count still 0 it would leave the word taken.
    ++state->tools_aci_nesting;
    if (dravo_aci_set_pf_context(&state->hw, static_cast<uint8_t>(state->hw.bus.func)) != DRAVO_SUCCESS) {
        _KopDravoReleaseToolsAci(handle);
        KopDebugPrint(DRAVO_DEBUG_MESSAGE, "ERROR: Failed to set PF context for Tools ACI\n");
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    return KOP_SUCCESS;
}

}  // namespace

// Each successful acquire needs one release. Nested use goes 0 to 1 (claim taken), 1 to 2 (claim
// renewed), back to 1, and to 0 (claim word freed).
uint32_t _KopDravoAcquireToolsAci(KOP_ADAPTER_HANDLE handle) {
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    const bool recovery = _KopRuvikIsFirmwareInRecoveryMode(handle);
    KopDebugPrint(kToolsEntryLog, "Entering %s\n", __func__);
    if (IsBlankFlashMode(handle)) {
        LogBlankFlash();
        // No claim is taken in blank flash mode, but the level is counted so that the matching
        // release has something to give back.
        if (state->hw.use_tools_aci) ++state->tools_aci_nesting;
        return KOP_SUCCESS;
    }
    // Without the tools path there is nothing to claim and nothing to count; the release makes the
    // same test, so the pair stays balanced.
    if (!state->hw.use_tools_aci) return KOP_SUCCESS;
    uint32_t status = KOP_SUCCESS;
    // In firmware recovery mode only PCI function 0 may go on; the other functions get their own
    // status and no level.
    if (recovery && state->hw.bus.func != 0) {
        status = KOP_INITIALIZED_ADAPTER_RECOVERY_MODE_PF;
    } else if (state->tools_aci_nesting != 0) {
        status = _KopDravoRenewToolsAciClaim(handle);
        // A failed renewal adds no level, so the count stays that of the brackets already open.
        if (status == KOP_SUCCESS) ++state->tools_aci_nesting;
    } else {
        status = TakeClaim(handle, state);
    }
    KopDebugPrint(kToolsEntryLog, "Exiting %s with status 0x%X\n", __func__, status);
    return status;
}

uint32_t _KopDravoRenewToolsAciClaim(KOP_ADAPTER_HANDLE handle) {
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // The claim time in the family state is passed by address, the same one that taking the claim
    // filled in. Both kinds of refusal become the same status and differ only in the log line.
    switch (_KopRenewToolsClaim(handle, &state->tools_aci_claim_time)) {
    case KopToolsClaim::Overwritten:
        KopDebugPrint(DRAVO_DEBUG_TOOLS, "Cannot update CSR mechanism (timestamp overwrite).\n");
        return KOP_RESOURCE_UNAVAILABLE;
    case KopToolsClaim::TimedOut:
        KopDebugPrint(DRAVO_DEBUG_TOOLS, "Cannot update CSR mechanism (Tools ACI time-out).\n");
        return KOP_RESOURCE_UNAVAILABLE;
    default:
        return KOP_SUCCESS;
    }
}

uint32_t _KopDravoReleaseToolsAci(KOP_ADAPTER_HANDLE handle) {
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KopDebugPrint(kToolsEntryLog, "Entering %s\n", __func__);
    if (IsBlankFlashMode(handle)) {
        // No claim is held in blank flash mode, but the level the acquire counted is given back, so
        // that brackets leave the count as they found it.
        LogBlankFlash();
        if (state->hw.use_tools_aci && state->tools_aci_nesting > 0) --state->tools_aci_nesting;
        return KOP_SUCCESS;
    }
    if (!state->hw.use_tools_aci) return KOP_SUCCESS;
    // Only the outermost release touches the hardware. If the interface is not idle it returns
    // with the count still 1, so the claim stays on record and the release can be tried again.
    if (state->tools_aci_nesting == 1) {
        if (!ToolsIdle(handle, "Tools ACI is not enabled \n")) return KOP_RESOURCE_UNAVAILABLE;
        KopWriteMacRegister32(handle, KOP_TOOLS_Q_CLAIM_WORD, KOP_TOOLS_Q_FREE);
    }
    // A release with no level open leaves the count at zero instead of wrapping.
    if (state->tools_aci_nesting > 0) --state->tools_aci_nesting;
    return KOP_SUCCESS;
}

uint32_t _KopRuvikGetFirmwareRecoveryMode(KOP_ADAPTER_HANDLE handle, uint32_t* mode) {
    // The state is in bits 23:16: a register value of 0x00310000 gives 0x31 and so mode 2.
    switch ((_KopReadMacRegister32Value(handle, kFirmwareState) >> 16) & 0xFF) {
    case 0x0B:
    case 0x30:
        *mode = 1;
        break;
    case 0x0C:
    case 0x31:
        *mode = 2;
        break;
    case 0x33:
        *mode = 4;
        break;
    // The request register is read only when the firmware state names no recovery mode, so a state
    // such as 0x33 wins over a pending request.
    default:
        *mode = (_KopReadMacRegister32Value(handle, kRecoveryRequest) & kRecoveryRequested) != 0 ? kRecoveryRequestMode
                                                                                             : kRecoveryNone;
        break;
    }
    return KOP_SUCCESS;
}

uint32_t _KopRuvikGetFlashProgrammingMode(KOP_ADAPTER_HANDLE handle) {
    const KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    // An adapter without family state reads as normal. The global flag counts only while the blank
    // flash flag is set as well.
    if (state == nullptr || !state->blank_flash_mode) return KOP_RUVIK_FLASH_MODE_NORMAL;
    return state->global_blank_flash_mode ? KOP_RUVIK_FLASH_MODE_GLOBAL_BLANK : KOP_RUVIK_FLASH_MODE_BLANK;
}
