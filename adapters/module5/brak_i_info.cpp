// Adapter module 5: the firmware-facing adapter operations: firmware version, status and recovery
// mode, the API check of every open, firmware lockdown, the counted NVM update flow, NVM feature
// configuration and immediate fields (through the tools queue, or under flash ownership in
// base-driver mode), the feature-configuration preservation list, the firmware debug dump,
// alternate RAM and UDP tunnels.
#include <cstdio>
#include <cstring>

#include "brak_common.h"
#include "brak_eeprom.h"
#include "brak_flash.h"
#include "brak_i_ops.h"
#include "brak_osdep.h"
#include "kop.h"

namespace {

constexpr uint32_t kInfoProgrammingRegister = 0x78E8C;  // bit 0: debug firmware

// Supported admin-command API versions: 1.15 on the first-generation PF, 1.12 otherwise.
constexpr uint16_t kInfoApiMajor = 1;
// The API check refuses any minor version above this one with KOP_FW_MINOR_API_VERSION_NEWER, so
// raising it widens what an open accepts on the first PF.
constexpr uint16_t kInfoApiMinorFirstPf = 15;
constexpr uint16_t kInfoApiMinorOther = 12;
// The comparison includes this value: 1.3 still counts as too old, and 1.4 is the first version
// accepted.
constexpr uint16_t kInfoApiOldestMinor = 3;
// API from which the lockdown state is refreshed from the device capabilities.
constexpr uint16_t kInfoLockdownRefreshMinor = 12;

// Command flags of the NVM configuration read (bit 0: no element ID; bit 1: immediate fields).
constexpr uint16_t kInfoConfigAll = 0x1;
// The two flags combine: an immediate-field read with element ID 0 sends 0x3.
constexpr uint16_t kInfoConfigImmediate = 0x2;

// Preservation list: a pointer with these low bits names no list; bit 15 counts 4 KB units.
constexpr uint16_t kInfoPointerNone = 0x7FFF;
constexpr uint16_t kInfoPointerSectors = 0x8000;
// 0x800 words of 16 bits make 4096 bytes, the unit that bit 15 of a pointer selects.
constexpr uint32_t kInfoSectorWords = 0x800;
constexpr uint16_t kInfoNoPreservationRules = 0xFFFF;
constexpr uint16_t kInfoPreservationRulesWord = 0x70;
// The preservation-rules module needs a map structure version above these.
constexpr uint32_t kInfoRulesFirstStructure = 0x4002;
// Both limits are compared with a strict greater-than, so 0x4002 and 0x1004 themselves do not
// qualify.
constexpr uint32_t kInfoRulesSecondStructure = 0x1004;

// Debug dump: cluster IDs 0-16 are valid arguments, 0-10 have a cluster.
constexpr uint32_t kInfoDumpClusterMax = 16;
// IDs 11 to 16 pass the range check but have no cluster: the availability query answers 0 for them
// and initialization returns KOP_NOT_IMPLEMENTED.
constexpr uint32_t kInfoDumpClusterAvailable = 10;
// End markers in a dump reply: the last index alone means the current table has ended, and the
// last index together with the last table means the whole dump has ended.
constexpr uint8_t kInfoDumpLastTable = 0xFF;
constexpr uint32_t kInfoDumpLastIndex = 0xFFFFFFFF;

constexpr uint32_t kInfoAltRamSize = 2048;
constexpr uint32_t kInfoAltRamLargeWords = 128;

// ---- helpers ----

// Forces the debug mask to "Application Prints" for its lifetime, as the API check's notices are
// printed.
struct InfoApplicationMask {
    // The member initializer runs before the constructor body, so this captures the caller's mask
    // and not the forced one.
    uint32_t Saved = Global_DebugPrintMask;
    InfoApplicationMask() { Global_DebugPrintMask = KOP_DEBUG_APPLICATION; }
    ~InfoApplicationMask() { Global_DebugPrintMask = Saved; }
    // Copying is disabled because a copy's destructor would put the old mask back while the first
    // object still needs the forced one.
    InfoApplicationMask(const InfoApplicationMask&) = delete;
    InfoApplicationMask& operator=(const InfoApplicationMask&) = delete;
};

// The word offset a list pointer names; false for no list.
bool InfoListOffset(uint16_t pointer, uint32_t* offset) {
    // Bit 15 is masked off before the test, so 0x7FFF and 0xFFFF both mean no list, and the offset
    // is then left untouched. Otherwise 0x0123 names word 0x123, while 0x8003 names 3 * 0x800 =
    // word 0x1800. The largest result, 0x7FFE * 0x800, still fits in 32 bits.
    if ((pointer & kInfoPointerNone) == kInfoPointerNone) return false;
    *offset = (pointer & kInfoPointerSectors) != 0 ? (pointer & kInfoPointerNone) * kInfoSectorWords : pointer;
    return true;
}

// One list entry as callers see it: high and low byte of the first word, then of the second.
void InfoPutEntry(uint8_t* out, uint16_t first, uint16_t second) {
    // Shifts make the byte order independent of the host: words 0x1234 and 0x5678 always come out
    // as 12 34 56 78.
    out[0] = static_cast<uint8_t>(first >> 8);
    out[1] = static_cast<uint8_t>(first);
    out[2] = static_cast<uint8_t>(second >> 8);
    out[3] = static_cast<uint8_t>(second);
}

// The shift is done in int and the cast drops the upper bits: 0x1234 becomes 0x123412, which is
// cut to 0x3412.
uint16_t InfoSwap16(uint16_t value) { return static_cast<uint16_t>(value << 8 | value >> 8); }

// The command takes a 16-bit size. Clamping keeps a large buffer usable, where a plain cast would
// turn 0x10000 into 0.
uint16_t InfoBufferSize(uint32_t size) { return static_cast<uint16_t>(size > 0xFFFF ? 0xFFFF : size); }

// The NVM configuration commands, on whatever road the caller secured.
uint32_t InfoReadConfig(brak_hw* hw, bool immediate, uint32_t element_id, void* buffer, uint32_t size,
                        uint16_t* count) {
    // The caller must already hold either the tools queue or the flash ownership; nothing is
    // acquired or released here.
    uint16_t flags = immediate ? kInfoConfigImmediate : 0;
    // Element ID 0 stands for no particular element, so it cannot be used to ask for an element
    // numbered 0.
    if (element_id == 0) flags |= kInfoConfigAll;
    // The count goes through a local so that the caller's variable changes only when the command
    // succeeded.
    uint16_t returned = 0;
    if (brak_aq_read_nvm_config(hw, flags, element_id, buffer, InfoBufferSize(size), &returned, nullptr) !=
        BRAK_SUCCESS) {
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    *count = returned;
    return KOP_SUCCESS;
}

uint32_t InfoWriteConfig(brak_hw* hw, bool immediate, void* buffer, uint32_t size, uint16_t count) {
    // As with the read, the caller secures access first. There is no counterpart to the no-element
    // flag, since a write is given no element ID.
    const uint16_t flags = immediate ? kInfoConfigImmediate : 0;
    if (brak_aq_write_nvm_config(hw, flags, buffer, InfoBufferSize(size), count, nullptr) != BRAK_SUCCESS) {
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    return KOP_SUCCESS;
}

// Tools-queue bracket around one configuration command.
uint32_t InfoToolsRead(KOP_ADAPTER_HANDLE handle, bool immediate, uint32_t element_id, void* buffer, uint32_t size,
                       uint16_t* count) {
    // All arguments are checked before the queue is acquired, so these early returns have nothing
    // to release.
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (buffer == nullptr || count == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t status = _KopBrakAcquireToolsAq(handle, true);
    if (status != KOP_SUCCESS) return status;
    // The result is kept in status rather than returned at once, because the queue has to be
    // released whether or not the command succeeded.
    status = InfoReadConfig(&state->Hw, immediate, element_id, buffer, size, count);
    _KopBrakReleaseToolsAq(handle);
    return status;
}

// Write counterpart of InfoToolsRead, with the same order: check the arguments, acquire the queue,
// send one command, release, then report the command's status.
uint32_t InfoToolsWrite(KOP_ADAPTER_HANDLE handle, bool immediate, void* buffer, uint32_t size, uint16_t count) {
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (buffer == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t status = _KopBrakAcquireToolsAq(handle, true);
    if (status != KOP_SUCCESS) return status;
    status = InfoWriteConfig(&state->Hw, immediate, buffer, size, count);
    _KopBrakReleaseToolsAq(handle);
    return status;
}

// Flash-ownership bracket (base-driver mode): read access for reads, write access for writes.
uint32_t InfoOwnedRead(KOP_ADAPTER_HANDLE handle, bool immediate, uint32_t element_id, void* buffer, uint32_t size,
                       uint16_t* count) {
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (buffer == nullptr || count == nullptr) return KOP_INVALID_PARAMETER;
    // The second argument selects the access: 0 for reading here, 1 for writing in InfoOwnedWrite.
    uint32_t status = _KopBrakAcquireFlashOwnership(handle, 0);
    if (status != KOP_SUCCESS) return status;
    status = InfoReadConfig(&state->Hw, immediate, element_id, buffer, size, count);
    // Reached on success and on failure of the command alike; only a failed acquire skips it, as
    // nothing is held then.
    _KopBrakReleaseFlashOwnership(handle);
    return status;
}

// Same sequence as InfoOwnedRead but with write access. The ownership covers a single command, so
// several writes in a row each acquire and release it.
uint32_t InfoOwnedWrite(KOP_ADAPTER_HANDLE handle, bool immediate, void* buffer, uint32_t size, uint16_t count) {
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (buffer == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t status = _KopBrakAcquireFlashOwnership(handle, 1);
    if (status != KOP_SUCCESS) return status;
    status = InfoWriteConfig(&state->Hw, immediate, buffer, size, count);
    _KopBrakReleaseFlashOwnership(handle);
    return status;
}

}  // namespace

// ---- firmware version, status, recovery mode ----

uint32_t _KopBrakGetFirmwareVersion(KOP_ADAPTER_HANDLE handle, char* text) {
    // The text buffer must hold at least BRAK_FW_VERSION_TEXT_SIZE bytes, because that size, and
    // not one from the caller, bounds the formatted string.
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (text == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t status = _KopBrakAcquireToolsAq(handle, true);
    if (status != KOP_SUCCESS) return status;
    // This register only decides the DBG suffix. The status of its read does not affect the
    // method's result.
    uint32_t programming = 0;
    KopReadMacRegister32(handle, kInfoProgrammingRegister, &programming);
    uint16_t major = 0, minor = 0, api_major = 0, api_minor = 0;
    if (brak_aq_get_fw_ver(&state->Hw, &major, &minor, nullptr, &api_major, &api_minor, nullptr) != BRAK_SUCCESS) {
        // Leaves an empty string for callers that print the text without looking at the status.
        // The earlier returns above do not touch the text.
        text[0] = '\0';
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Failed to fetch firmware version\n");
        status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
    } else {
        // Firmware 9.20 with API 1.15 gives "FW:9.20 API:1.15 DBG" on debug firmware. Without the
        // debug bit the text ends in the space before the empty suffix, which matters to anyone
        // comparing strings.
        std::snprintf(text, BRAK_FW_VERSION_TEXT_SIZE, "FW:%d.%d API:%d.%d %s", major, minor, api_major, api_minor,
                      (programming & 0x1) != 0 ? "DBG" : "");
    }
    _KopBrakReleaseToolsAq(handle);
    return status;
}

// The answer goes into *status, 0 for running and 1 for not running, while the return value only
// tells whether the question could be asked.
uint32_t _KopBrakGetFirmwareStatus(KOP_ADAPTER_HANDLE handle, uint32_t* status) {
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (status == nullptr) return KOP_INVALID_PARAMETER;
    // Both flags are needed: a queue that was brought up but is no longer running does not count.
    bool up = state->QueueBroughtUp != 0 && state->QueueRunning != 0;
    if (!up && KopIsDriverlessMode()) {
        uint16_t word = 0;
        // In driverless mode a working NVM read is accepted as a sign of life in place of the
        // admin queue. Only the success of the read matters; the word itself is discarded.
        up = KopReadEeprom16(handle, 0, &word) == KOP_SUCCESS;
    }
    *status = up ? 0 : 1;
    return KOP_SUCCESS;
}

// Maps a state byte in the recovery register to a mode from 0 to 4, where 0 means no recovery. The
// mode is written only if the register could be read.
uint32_t _KopBrakGetFirmwareRecoveryMode(KOP_ADAPTER_HANDLE handle, uint32_t* mode) {
    if (_KopBrakState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (mode == nullptr) return KOP_INVALID_PARAMETER;
    // The register is read directly: the secure-boot flag that would route it through the
    // firmware is never set on FreeBSD.
    uint32_t value = 0;
    const uint32_t status = KopReadMacRegister32(handle, BRAK_FW_RECOVERY_REGISTER, &value);
    if (status != KOP_SUCCESS) return status;
    // The state sits in bits 16 to 23. For example 0x00300000 gives 0x30, which is 48, and so mode
    // 1. Some modes have two state values, and any value not listed counts as no recovery.
    switch ((value >> 16) & 0xFF) {
        case 11:
        case 48:
            *mode = 1;
            break;
        case 12:
        case 49:
            *mode = 2;
            break;
        case 50:
            *mode = 3;
            break;
        case 51:
            *mode = 4;
            break;
        default:
            *mode = 0;
            break;
    }
    return KOP_SUCCESS;
}

// False also covers an invalid handle or a failed register read. A caller that must tell those
// from normal operation has to use _KopBrakGetFirmwareRecoveryMode.
bool _KopBrakIsInRecoveryMode(KOP_ADAPTER_HANDLE handle) {
    uint32_t mode = 0;
    return _KopBrakGetFirmwareRecoveryMode(handle, &mode) == KOP_SUCCESS && mode != 0;
}

uint32_t _KopBrakCheckFwApiSupport(KOP_ADAPTER_HANDLE handle) {
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s.\n", __func__);
    // The versions come from the admin queue state, so no command is sent and that state must have
    // been filled in before this check runs.
    const uint16_t major = state->Hw.aq.api_maj_ver, minor = state->Hw.aq.api_min_ver;
    // Together with the oldest minor this accepts 1.4 to 1.15 on the first PF and 1.4 to 1.12 on
    // other MAC types.
    const uint16_t supported = handle->MacType == KOP_BRAK_MAC_FIRST_PF ? kInfoApiMinorFirstPf : kInfoApiMinorOther;
    // Declared after the entry trace, which therefore still obeys the caller's mask. The
    // destructor restores that mask on each of the return paths below.
    InfoApplicationMask mask;
    KopDebugPrint(KOP_DEBUG_APPLICATION, "Detected AQ API version: %d.%d, SW supported version: %d.%d.\n", major, minor,
                  kInfoApiMajor, supported);
    // The major version is settled first because minor versions are comparable only within the
    // same major: 2.0 is newer than 1.15 although its minor is lower.
    if (major > kInfoApiMajor) {
        KopDebugPrint(
            KOP_DEBUG_APPLICATION,
            "The application for the device stopped because the NVM image is newer than the expected.\nYou must "
            "install the most recent version of the network software.\n");
        return KOP_FW_MAJOR_API_VERSION_NEWER;
    }
    if (major < kInfoApiMajor) {
        KopDebugPrint(
            KOP_DEBUG_APPLICATION,
            "The application for the device detected an older version of the NVM image than expected.\nPlease update "
            "the NVM image.\n");
        return KOP_FW_MAJOR_API_VERSION_OLDER;
    }
    // Unlike a mere notice, this returns an error code, so a newer minor version is reported to
    // the caller as a failed check.
    if (minor > supported) {
        KopDebugPrint(
            KOP_DEBUG_APPLICATION,
            "The application for the device detected a newer version of the NVM image than expected.\nPlease install "
            "the most recent version of the network software.\n");
        return KOP_FW_MINOR_API_VERSION_NEWER;
    }
    if (minor <= kInfoApiOldestMinor) {
        KopDebugPrint(
            KOP_DEBUG_APPLICATION,
            "The application for the device detected an older version of the NVM image than expected.\nPlease update "
            "the NVM image.\n");
        return KOP_FW_MINOR_API_VERSION_OLDER;
    }
    return KOP_SUCCESS;
}

// ---- firmware lockdown ----

uint32_t _KopBrakGetFwLockdownSupport(KOP_ADAPTER_HANDLE handle, uint8_t* supported) {
    // Answers from the device capabilities already held in the state and sends no command.
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (supported == nullptr) return KOP_INVALID_PARAMETER;
    *supported = state->Hw.dev_caps.fw_lockdown_support;
    return KOP_SUCCESS;
}

uint32_t _KopBrakGetFwLockdownStatus(KOP_ADAPTER_HANDLE handle, uint8_t* status) {
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (status == nullptr) return KOP_INVALID_PARAMETER;
    const brak_aq_state& aq = state->Hw.aq;
    // The refresh applies to the first PF from API 1.12 on, and to any higher major whatever its
    // minor. With API 1.11, or on another MAC type, the stored status is returned as it stands.
    if (handle->MacType == KOP_BRAK_MAC_FIRST_PF &&
        (aq.api_maj_ver > kInfoApiMajor ||
         (aq.api_maj_ver == kInfoApiMajor && aq.api_min_ver >= kInfoLockdownRefreshMinor))) {
        // This has to come before the status is read below, so that the answer reflects the
        // lockdown state of now. On failure *status is not written.
        const uint32_t refreshed = _KopBrakDiscoverCapabilities(handle, true);
        if (refreshed != KOP_SUCCESS) return refreshed;
    }
    *status = state->Hw.dev_caps.fw_lockdown_status;
    return KOP_SUCCESS;
}

// ---- the NVM update flow ----

uint32_t _KopBrakPrepareUpdate(KOP_ADAPTER_HANDLE handle) {
    // Each successful call raises UpdateFlowCount and needs one matching _KopBrakCompleteUpdate.
    // Nested use counts 1, 2, 1, 0 over two prepares and two completes, and only the last complete
    // tells the firmware that the update is over.
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering: %s\n", __func__);
    uint8_t supported = 0;
    uint32_t status = KopGetFwLockdownSupport(handle, &supported);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Getting FW lockdown status failed!\n");
        return status;
    }
    // Without lockdown support there is nothing to announce to the firmware. The flow is still
    // counted so that the matching complete call finds it open.
    if (supported == 0) {
        ++state->UpdateFlowCount;
        return KOP_SUCCESS;
    }
    // The lockdown status is queried only when no flow is open; nested calls skip it and rely on
    // the firmware's answer to the command below.
    if (state->UpdateFlowCount == 0) {
        uint8_t locked = 0;
        status = KopGetFwLockdownStatus(handle, &locked);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_FLASH, "Getting FW lockdown status failed!\n");
            return status;
        }
        if (locked != 0) {
            KopDebugPrint(KOP_DEBUG_FLASH, "FW lockdown is in place, cannot start update!\n");
            return KOP_NVM_UPDATE_FW_LOCKDOWN;
        }
    }
    status = _KopBrakAcquireToolsAq(handle, true);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Failed to acquire Tools AQ!\n");
        return status;
    }
    // The value 1 announces an update. It is sent on nested calls too, whereas the 0 that ends the
    // update is sent once.
    const int32_t sent = brak_aq_nvm_update_in_process(&state->Hw, 1, nullptr);
    // An access refusal means lockdown and gets its own status code, so callers can tell it from a
    // general queue failure. The last status is read while the queue is still held, before another
    // command can replace it.
    if (sent != BRAK_SUCCESS && state->Hw.aq.asq_last_status == BRAK_AQ_RC_EACCES) {
        KopDebugPrint(KOP_DEBUG_FLASH, "FW lockdown is in place, cannot start update!\n");
        status = KOP_NVM_UPDATE_FW_LOCKDOWN;
    } else if (sent != BRAK_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, "AQ NVM Update in Process failed: %d, aq_err=%x \n", sent,
                      state->Hw.aq.asq_last_status);
        status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
    } else {
        if (state->UpdateFlowCount == 0) KopDebugPrint(KOP_DEBUG_FLASH, "Update flow started.\n");
        // Counted only after the firmware accepted the command, so a failed prepare must not be
        // followed by a complete.
        ++state->UpdateFlowCount;
    }
    _KopBrakReleaseToolsAq(handle);
    return status;
}

uint32_t _KopBrakCompleteUpdate(KOP_ADAPTER_HANDLE handle) {
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering: %s\n", __func__);
    // Guards the decrement below: a complete without a prepare must not take the counter below
    // zero.
    if (state->UpdateFlowCount == 0) {
        KopDebugPrint(KOP_DEBUG_FLASH,
                      "Unexpected condition: software attempted to end update flow which was not started or was "
                      "already ended.\n");
        return KOP_NVM_UPDATE_NOT_STARTED;
    }
    // The decrement comes before any step that can fail. If a later step of the outermost complete
    // fails, the count is already 0, and a second attempt returns KOP_NVM_UPDATE_NOT_STARTED.
    if (--state->UpdateFlowCount > 0) return KOP_SUCCESS;
    uint8_t supported = 0;
    uint32_t status = KopGetFwLockdownSupport(handle, &supported);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Getting FW lockdown status failed!\n");
        return status;
    }
    // Mirrors the path in _KopBrakPrepareUpdate that only counted: no start was announced, so no
    // end is sent.
    if (supported == 0) return KOP_SUCCESS;
    status = _KopBrakAcquireToolsAq(handle, true);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Failed to acquire Tools AQ!\n");
        return status;
    }
    // The value 0 ends the update announced with 1 by _KopBrakPrepareUpdate.
    if (brak_aq_nvm_update_in_process(&state->Hw, 0, nullptr) != BRAK_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Failed to end update flow!\n");
        status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
    } else {
        KopDebugPrint(KOP_DEBUG_FLASH, "Update flow ended.\n");
    }
    _KopBrakReleaseToolsAq(handle);
    return status;
}

// ---- NVM feature configuration and immediate fields ----

uint32_t _KopBrakReadNvmFeatureConfig(KOP_ADAPTER_HANDLE handle, uint16_t element_id, void* buffer,
                                      uint32_t buffer_size, uint16_t* count) {
    // Element ID 0 reads without naming an element. On success *count receives the number the
    // command returned; on failure it stays as it was.
    return InfoToolsRead(handle, false, element_id, buffer, buffer_size, count);
}

uint32_t _KopBrakReadNvmImmediateFields(KOP_ADAPTER_HANDLE handle, uint16_t element_id, void* buffer,
                                        uint32_t buffer_size, uint16_t* count) {
    return InfoToolsRead(handle, true, element_id, buffer, buffer_size, count);
}

uint32_t _KopBrakWriteNvmFeatureConfig(KOP_ADAPTER_HANDLE handle, void* buffer, uint32_t buffer_size, uint16_t count) {
    return InfoToolsWrite(handle, false, buffer, buffer_size, count);
}

// Differs from the feature-configuration write only in the immediate flag, so a buffer handed to
// the wrong one of the two is not noticed here.
uint32_t _KopBrakWriteNvmImmediateFields(KOP_ADAPTER_HANDLE handle, void* buffer, uint32_t buffer_size,
                                         uint16_t count) {
    return InfoToolsWrite(handle, true, buffer, buffer_size, count);
}

// The four base-driver variants take the same arguments as the tools-queue ones and differ only in
// what they hold during the command, which is the flash ownership.
uint32_t _KopBrakBaseDriverReadNvmFeatureConfig(KOP_ADAPTER_HANDLE handle, uint16_t element_id, void* buffer,
                                                uint32_t buffer_size, uint16_t* count) {
    return InfoOwnedRead(handle, false, element_id, buffer, buffer_size, count);
}

uint32_t _KopBrakBaseDriverReadNvmImmediateFields(KOP_ADAPTER_HANDLE handle, uint16_t element_id, void* buffer,
                                                  uint32_t buffer_size, uint16_t* count) {
    return InfoOwnedRead(handle, true, element_id, buffer, buffer_size, count);
}

uint32_t _KopBrakBaseDriverWriteNvmFeatureConfig(KOP_ADAPTER_HANDLE handle, void* buffer, uint32_t buffer_size,
                                                 uint16_t count) {
    return InfoOwnedWrite(handle, false, buffer, buffer_size, count);
}

uint32_t _KopBrakBaseDriverWriteNvmImmediateFields(KOP_ADAPTER_HANDLE handle, void* buffer, uint32_t buffer_size,
                                                   uint16_t count) {
    return InfoOwnedWrite(handle, true, buffer, buffer_size, count);
}

// ---- the feature-configuration preservation list ----
//
// Shadow-RAM word 0x49 points to the list: one word L (the list's length in words), then L / 2
// entries of two words each.

uint32_t _KopBrakReadPreservationList(KOP_ADAPTER_HANDLE handle, uint8_t* entries, uint32_t* count) {
    // Callers normally call twice: first with null entries to learn the number of entries, then
    // with a buffer of 4 bytes per entry and *count set to its capacity in entries.
    if (_KopBrakState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (count == nullptr) return KOP_INVALID_PARAMETER;
    uint16_t pointer = 0;
    uint32_t status = KopReadEeprom16(handle, BRAK_SR_FEATURE_CONFIG_PTR, &pointer);
    if (status != KOP_SUCCESS) return status;
    uint32_t list = 0;
    // A missing list is reported as a count of 0 together with KOP_FEATURE_NOT_ENABLED_HW, which
    // sets it apart from a list that exists but is empty.
    if (!InfoListOffset(pointer, &list)) {
        *count = 0;
        return KOP_FEATURE_NOT_ENABLED_HW;
    }
    uint16_t length = 0;
    status = KopReadEeprom16(handle, list, &length);
    if (status != KOP_SUCCESS) return status;
    // An odd length rounds down: 9 words hold 4 entries and the last word is ignored.
    const uint32_t available = length / 2u;
    if (entries == nullptr) {
        *count = available;
        return KOP_SUCCESS;
    }
    // Nothing is copied into a buffer that is too small; the needed number of entries is returned
    // so the caller can retry.
    if (*count < available) {
        *count = available;
        return KOP_NOT_ENOUGH_SPACE;
    }
    // Leaves before the allocation, which would otherwise be asked for zero or two bytes.
    if (available == 0) {
        *count = 0;
        return KOP_SUCCESS;
    }
    // Length counts 16-bit words, hence the factor 2 for bytes; at most 131070 bytes are
    // requested.
    auto* words = static_cast<uint16_t*>(KopAllocateMemory(2u * length, __FILE__, __LINE__));
    // Shares its code with the case of a small buffer, but here *count keeps the caller's value,
    // which was large enough.
    if (words == nullptr) return KOP_NOT_ENOUGH_SPACE;
    // The entries start one word after the length word.
    status = KopReadEepromBuffer16(handle, list + 1, length, words);
    if (status == KOP_SUCCESS) {
        // Entry i takes words 2i and 2i + 1 and fills bytes 4i to 4i + 3, so entry 1 goes from
        // words 2 and 3 to bytes 4 to 7.
        for (uint32_t i = 0; i < available; ++i) InfoPutEntry(entries + 4 * i, words[2 * i], words[2 * i + 1]);
        *count = available;
    }
    // Runs after a failed read as well, so the temporary buffer is released on both paths.
    KopFreeMemory(words, __FILE__, __LINE__);
    return status;
}

uint32_t _KopBrakGetPreservationListFromImage(KOP_ADAPTER_HANDLE /*handle*/, const uint16_t* image,
                                              uint32_t image_words, uint8_t* entries, uint32_t* count) {
    // Works on an image in memory with the same two-call protocol as _KopBrakReadPreservationList.
    // The handle is not used, so no adapter state is needed.
    if (image == nullptr || count == nullptr) return KOP_INVALID_PARAMETER;
    // The pointer word has to lie inside the image before it may be read; the list position it
    // yields is checked the same way below.
    if (BRAK_SR_FEATURE_CONFIG_PTR >= image_words) return KOP_FLASH_IMAGE_BAD;
    uint32_t list = 0;
    if (!InfoListOffset(image[BRAK_SR_FEATURE_CONFIG_PTR], &list)) {
        *count = 0;
        return KOP_FEATURE_NOT_ENABLED_HW;
    }
    if (list >= image_words) return KOP_FLASH_IMAGE_BAD;
    const uint32_t available = image[list] / 2u;
    // The number given here rests on the length word alone. Whether the entries fit in the image
    // is tested only while copying.
    if (entries == nullptr) {
        *count = available;
        return KOP_SUCCESS;
    }
    if (*count < available) {
        *count = available;
        return KOP_NOT_ENOUGH_SPACE;
    }
    for (uint32_t i = 0; i < available; ++i) {
        const uint64_t at = uint64_t{list} + 1 + 2 * i;
        // Both words of an entry must be inside. With 100 image words, a list at 90 and 5 entries,
        // entry 4 would need words 99 and 100, so the copy stops with *count at 4 and the first
        // four entries already written.
        if (at + 1 >= image_words) {
            *count = i;
            return KOP_FLASH_IMAGE_BAD;
        }
        InfoPutEntry(entries + 4 * i, image[at], image[at + 1]);
    }
    *count = available;
    return KOP_SUCCESS;
}

uint32_t _KopBrakSetPreservationListInImage(KOP_ADAPTER_HANDLE /*handle*/, uint16_t* image, uint32_t image_words,
                                            const uint16_t* entries, uint32_t count) {
    // Null entries are allowed with a count of 0, which empties the list.
    if (image == nullptr || (entries == nullptr && count != 0)) return KOP_INVALID_PARAMETER;
    if (BRAK_SR_FEATURE_CONFIG_PTR >= image_words) return KOP_FLASH_IMAGE_BAD;
    uint32_t list = 0;
    if (!InfoListOffset(image[BRAK_SR_FEATURE_CONFIG_PTR], &list)) return KOP_FEATURE_NOT_ENABLED_HW;
    if (list >= image_words) return KOP_FLASH_IMAGE_BAD;
    // The list cannot grow.
    if (image[list] / 2u < count) return KOP_INVALID_PARAMETER;
    // The last word written is list + 2 * count. A list at 90 with 5 entries ends at word 100 and
    // needs an image of at least 101 words. The sum is done in 64 bits so that it cannot wrap, and
    // this is the last check, so a rejected call leaves the image unchanged.
    if (uint64_t{list} + 2 * uint64_t{count} >= image_words) return KOP_FLASH_IMAGE_BAD;
    // The cast loses nothing, because count is at most half of the old 16-bit length. A shorter
    // list leaves the old words behind its new end in place.
    image[list] = static_cast<uint16_t>(2 * count);
    for (uint32_t i = 0; i < count; ++i) {
        // Entries arrive with the high byte of each word first, as InfoPutEntry lays them out.
        // Read as a 16-bit word on a little-endian host, 12 34 is 0x3412, and the swap restores
        // 0x1234 for the image.
        image[list + 1 + 2 * i] = InfoSwap16(entries[2 * i]);
        image[list + 2 + 2 * i] = InfoSwap16(entries[2 * i + 1]);
    }
    return KOP_SUCCESS;
}

uint32_t _KopBrakIsPreservationRulesModuleSupported(KOP_ADAPTER_HANDLE handle, bool* supported) {
    if (supported == nullptr) return KOP_INVALID_PARAMETER;
    if (_KopBrakState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // Two conditions must hold: the word at 0x70 is not 0xFFFF, and the map structure is new
    // enough for the MAC type. Structure 0x4003 qualifies on the first PF and 0x1005 on the
    // second; other MAC types get false.
    uint16_t word = 0;
    uint32_t status = KopReadEeprom16(handle, kInfoPreservationRulesWord, &word);
    if (status != KOP_SUCCESS) return status;
    // The map structure version (word 0x2B) decides, not the map version.
    uint32_t structure = 0;
    // Only the structure version is requested; the other outputs are passed as null with a text
    // size of 0.
    status = _KopBrakGetNvmMapVersion(handle, nullptr, &structure, nullptr, 0);
    if (status != KOP_SUCCESS) return status;
    *supported = word != kInfoNoPreservationRules &&
                 ((handle->MacType == KOP_BRAK_MAC_FIRST_PF && structure > kInfoRulesFirstStructure) ||
                  (handle->MacType == KOP_BRAK_MAC_SECOND_PF && structure > kInfoRulesSecondStructure));
    KopDebugPrint(KOP_DEBUG_FLASH, *supported ? "Preservation Rules Module is supported by adapter.\n"
                                              : "Preservation Rules Module is NOT supported by adapter.\n");
    return KOP_SUCCESS;
}

// ---- firmware debug dump ----

uint32_t _KopBrakIsFwDebugDumpClusterAvailable(KOP_ADAPTER_HANDLE handle, uint32_t cluster, uint8_t* available) {
    if (_KopBrakState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (available == nullptr) return KOP_INVALID_PARAMETER;
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering: %s\n", __func__);
    // IDs above 16 are an error and leave *available unwritten, while 11 to 16 are valid questions
    // answered with 0.
    if (cluster > kInfoDumpClusterMax) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "Error: Cluster parameter value out of range\n");
        return KOP_INVALID_PARAMETER;
    }
    *available = cluster <= kInfoDumpClusterAvailable ? 1 : 0;
    if (*available != 0) {
        // Cluster types and IDs have the same numbers here, which is why the value is printed
        // twice.
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "Found the matching cluster ID %d for the cluster type %d\n", cluster,
                      cluster);
    }
    return KOP_SUCCESS;
}

// Must precede _KopBrakAcquireFwDebugDump, which takes the cluster and the position from the state
// set here. Calling it during a dump drops the old position and starts over.
uint32_t _KopBrakInitializeFwDebugDump(KOP_ADAPTER_HANDLE handle, uint32_t cluster) {
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (cluster > kInfoDumpClusterMax) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "Error: Cluster parameter value out of range\n");
        return KOP_INVALID_PARAMETER;
    }
    if (cluster > kInfoDumpClusterAvailable) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES,
                      "Error: Couldn't find matching cluster ID for the cluster type %d\n", cluster);
        return KOP_NOT_IMPLEMENTED;
    }
    // Written only after both checks, so a rejected cluster does not disturb a dump already under
    // way. The cluster is at most 10 at this point and fits in the 8-bit field.
    state->DebugDumpEnabled = 1;
    state->DebugDumpClusterId = static_cast<uint8_t>(cluster);
    state->DebugDumpNextTableId = 0;
    state->DebugDumpNextIndex = 0;
    KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "Initialized debug dump for cluster id: %d\n", cluster);
    return KOP_SUCCESS;
}

uint32_t _KopBrakAcquireFwDebugDump(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint16_t* size, uint8_t* more,
                                    uint16_t* table_id, uint32_t* index) {
    // Fetches one block per call. The caller repeats the call while *more is 1, setting *size to
    // the buffer capacity each time, because it is overwritten with the number of bytes returned.
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (buffer == nullptr || size == nullptr || more == nullptr || table_id == nullptr || index == nullptr) {
        return KOP_INVALID_PARAMETER;
    }
    // Also the answer to a call made after the dump has completed or failed, since both switch it
    // off.
    if (state->DebugDumpEnabled == 0) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "Error: FW debug dump disabled (initialization required)\n");
        return KOP_FEATURE_NOT_ENABLED_HW;
    }
    uint32_t status = _KopBrakAcquireToolsAq(handle, true);
    if (status != KOP_SUCCESS) {
        // Failing to get the queue ends the dump too, so the caller must initialize again rather
        // than resume.
        state->DebugDumpEnabled = 0;
        return status;
    }
    *more = 0;
    uint8_t next_table = 0;
    uint32_t next_index = 0;
    uint16_t returned = *size;
    // The index is stored as a signed value and cast back here, so that it compares correctly with
    // the unsigned index in the reply.
    const uint32_t stored_index = static_cast<uint32_t>(state->DebugDumpNextIndex);
    const uint8_t stored_table = static_cast<uint8_t>(state->DebugDumpNextTableId);
    if (brak_aq_debug_dump_internals(&state->Hw, state->DebugDumpClusterId, stored_table, stored_index, *size, buffer,
                                     &returned, &next_table, &next_index, nullptr) != BRAK_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "Debug dump AQ error: %X\n", state->Hw.aq.asq_last_status);
        status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
    } else if (next_table == stored_table && next_index == stored_index) {
        // A reply that does not move forward would make the caller fetch the same block for ever,
        // so it is treated as a failure.
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "Error: Neither NextTableId nor NextIndex was incremented\n");
        status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
    } else if (next_table == kInfoDumpLastTable && next_index == kInfoDumpLastIndex) {
        // Both end markers arrived. This block still carries data, so its size is handed out while
        // *more stays 0.
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "Completed FW debug dump\n");
        *size = returned;
        *table_id = next_table;
        *index = next_index;
        state->DebugDumpEnabled = 0;
    } else if (next_index == kInfoDumpLastIndex && next_table == stored_table) {
        // The table is said to have ended, yet the reply names the same table again; restarting it
        // at index 0 would repeat it without end.
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "Error: NextTableId was not incremented\n");
        status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
    } else {
        *more = 1;
        // A table that ended starts the next one at index 0.
        const uint32_t resume = next_index == kInfoDumpLastIndex ? 0 : next_index;
        // The position for the next call is saved. If table 3 ended and the reply names table 4
        // with index 0xFFFFFFFF, the next call asks for table 4 at index 0. The caller receives
        // this same next position, not that of the block just returned.
        state->DebugDumpNextTableId = next_table;
        state->DebugDumpNextIndex = static_cast<int32_t>(resume);
        *size = returned;
        *table_id = next_table;
        *index = resume;
    }
    // Any failure after the queue was acquired switches the dump off, with *size, *table_id and
    // *index left as the caller set them.
    if (status != KOP_SUCCESS) state->DebugDumpEnabled = 0;
    _KopBrakReleaseToolsAq(handle);
    return status;
}

// ---- alternate RAM ----

uint32_t _KopBrakReadAltRam32(KOP_ADAPTER_HANDLE handle, uint32_t address, uint32_t* value) {
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    // One address and one value are used; the second pair of arguments is filled with 0 and null.
    if (brak_aq_alternate_read(&state->Hw, address, value, 0, nullptr) != BRAK_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "_KopBrakReadAltRam32: read failed at address: %x", address);
        return KOP_ALTRAM_READ_FAILED;
    }
    return KOP_SUCCESS;
}

uint32_t _KopBrakWriteAltRam32(KOP_ADAPTER_HANDLE handle, uint32_t address, uint32_t value) {
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (brak_aq_alternate_write(&state->Hw, address, value, 0, 0) != BRAK_SUCCESS) return KOP_ALTRAM_WRITE_FAILED;
    return KOP_SUCCESS;
}

// The count is in 32-bit words, not bytes, and the buffer must have room for that many.
uint32_t _KopBrakReadAltRam(KOP_ADAPTER_HANDLE handle, uint32_t address, uint32_t count, uint32_t* buffer) {
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (buffer == nullptr) return KOP_INVALID_PARAMETER;
    // Blocks above 128 words carry the large-buffer flag; the command wrapper sets it by size.
    static_assert(kInfoAltRamLargeWords * 4 == BRAK_AQ_LARGE_BUF);
    // On failure the buffer contents should not be relied on; only the status tells whether the
    // block was read.
    if (brak_aq_alternate_read_indirect(&state->Hw, address, count, buffer) != BRAK_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "_KopBrakReadAltRam: read failed at address: %x", address);
        return KOP_ALTRAM_READ_FAILED;
    }
    return KOP_SUCCESS;
}

// Block counterpart of _KopBrakReadAltRam, with the count again in 32-bit words.
uint32_t _KopBrakWriteAltRam(KOP_ADAPTER_HANDLE handle, uint32_t address, uint32_t count, uint32_t* buffer) {
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (buffer == nullptr) return KOP_INVALID_PARAMETER;
    if (brak_aq_alternate_write_indirect(&state->Hw, address, count, buffer) != BRAK_SUCCESS) {
        return KOP_ALTRAM_WRITE_FAILED;
    }
    return KOP_SUCCESS;
}

// Reports a fixed size without asking the device, so the handle is ignored and even an invalid one
// succeeds.
uint32_t _KopBrakGetAltRamSize(KOP_ADAPTER_HANDLE /*handle*/, uint32_t* size) {
    if (size == nullptr) return KOP_INVALID_PARAMETER;
    *size = kInfoAltRamSize;
    return KOP_SUCCESS;
}

// ---- UDP tunnels ----

uint32_t _KopBrakAddUdpTunnel(KOP_ADAPTER_HANDLE handle, uint16_t port, uint8_t tunnel_type, uint8_t* index) {
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // The index filled in here identifies the tunnel and is what _KopBrakDelUdpTunnel expects, so
    // the caller has to keep it.
    if (brak_aq_add_udp_tunnel(&state->Hw, port, tunnel_type, index, nullptr) != BRAK_SUCCESS) {
        return KOP_CONFIGURATION_FAILED;
    }
    return KOP_SUCCESS;
}

uint32_t _KopBrakDelUdpTunnel(KOP_ADAPTER_HANDLE handle, uint8_t index) {
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // Any command failure becomes KOP_CONFIGURATION_FAILED, as in the add; the firmware's own
    // reason remains only in the queue state.
    if (brak_aq_del_udp_tunnel(&state->Hw, index, nullptr) != BRAK_SUCCESS) return KOP_CONFIGURATION_FAILED;
    return KOP_SUCCESS;
}
