// The 100G module's NVM operations through firmware commands: feature-configuration records and
// immediate fields, the end-of-manufacturing check, and the preparation of a firmware update.
#include <cstring>

#include "halv_eeprom.h"
#include "halv_flash.h"
#include "halv_i.h"
#include "halv_nvm.h"
#include "kop.h"

namespace {

constexpr uint32_t kNvmCfgLogEntry = KOP_DEBUG_SDK_FUNCTION;
// Progress notes, such as the release of ownership or a skipped update flow, are printed under
// this mask as well as failures, so a message under it does not by itself mean that the operation
// failed.
constexpr uint32_t kNvmCfgLogError = KOP_DEBUG_FLASH;

// A feature-configuration record: field id, options, value.
constexpr uint32_t kNvmCfgRecordBytes = 6;
// Command flag that selects immediate fields; the same firmware commands sent with 0 work on
// feature-configuration records.
constexpr uint8_t kNvmCfgImmediate = 0x02;
constexpr uint16_t kNvmCfgMaxBuffer = 0xFFFF;

// The low 15 bits of the factory-settings word are the sector number and the top bit is dropped:
// 0x8003 gives sector 3.
constexpr uint16_t kNvmCfgFactorySectorMask = 0x7FFF;
constexpr uint32_t kNvmCfgEomWordOffset = 4;

// Both bounds are themselves accepted sizes, so an image of exactly 0x1000000 bytes passes.
constexpr uint32_t kNvmCfgImageMin = 0x7FF000;
constexpr uint32_t kNvmCfgImageMax = 0x1000000;
constexpr uint32_t kNvmCfgValidateAll = 0xFFFFFFFF;
// All bits set except bit 6 (0x40), which takes one check out of the validation when the caller
// asks to skip entry 0.
constexpr uint32_t kNvmCfgValidateWithoutEntry0 = 0xFFFFFFBF;
// Position of a component table within its sequence. The value for a lone table, 5, is the start
// and end values combined (1 | 4).
constexpr uint8_t kNvmCfgTransferStart = 1;
constexpr uint8_t kNvmCfgTransferMiddle = 2;
constexpr uint8_t kNvmCfgTransferEnd = 4;
constexpr uint8_t kNvmCfgTransferOnly = 5;

// The command's length field has 16 bits, so a larger buffer is clamped rather than truncated:
// 0x10000 becomes 0xFFFF, where a plain cast would give 0.
uint16_t NvmCfgBufferSize(uint32_t size) {
    return size > kNvmCfgMaxBuffer ? kNvmCfgMaxBuffer : static_cast<uint16_t>(size);
}

// Flash ownership for one operation; false in `taken` when the family state holds it already.
uint32_t NvmCfgTakeOwnership(KOP_ADAPTER_HANDLE handle, bool write, bool* taken) {
    *taken = false;
    // The second argument asks for write access with 1 and read access with 0. This helper does
    // not look at the family state; its callers test FlashOwnershipHeld first and skip the call
    // when an enclosing operation has the flash.
    const uint32_t status = KopAcquireFlashOwnership(handle, write ? 1 : 0);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kNvmCfgLogError, "ERROR: Failed to acquire flash ownership\n");
        return status;
    }
    *taken = true;
    return KOP_SUCCESS;
}

// Takes the flag set by NvmCfgTakeOwnership, so callers can run it on every exit path without
// giving up ownership that belongs to an enclosing operation.
void NvmCfgGiveOwnership(KOP_ADAPTER_HANDLE handle, bool taken) {
    if (!taken) return;
    KopDebugPrint(kNvmCfgLogError, "Releasing FLASH ownership\n");
    KopReleaseFlashOwnership(handle);
}

}  // namespace

// Common path of the feature and immediate reads. Flash ownership is taken first and the tools
// queue inside it, then both are given back in reverse order before any result is judged, so no
// error return leaves either one held.
uint32_t _KopHalvReadNvmConfig(KOP_ADAPTER_HANDLE handle, uint16_t field_id, void* buffer, uint32_t buffer_size,
                               uint16_t* count, bool immediate) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (buffer == nullptr || count == nullptr) return KOP_INVALID_PARAMETER;
    const bool held = state->FlashOwnershipHeld != 0;
    bool taken = false;
    if (!held) {
        const uint32_t status = NvmCfgTakeOwnership(handle, false, &taken);
        if (status != KOP_SUCCESS) return status;
    }
    // The clamped size is both what the command is told and what the returned count is checked
    // against below, so the two must stay the same value.
    const uint16_t size = NvmCfgBufferSize(buffer_size);
    // The command goes out on the tools queue, which a queue in DMA rings needs held around it.
    int32_t shared = HALV_ERR_AQ_ERROR;
    const uint32_t tools = _KopHalvAcquireToolsAq(handle);
    if (tools == KOP_SUCCESS) {
        shared =
            halv_aq_read_nvm_cfg(&state->Hw, immediate ? kNvmCfgImmediate : 0, field_id, buffer, size, count, nullptr);
        _KopHalvReleaseToolsAq(handle);
    }
    NvmCfgGiveOwnership(handle, taken);
    // A queue that could not be acquired is reported ahead of the command status, because in that
    // case the command was not sent and `shared` still has its initial error.
    if (tools != KOP_SUCCESS) return tools;
    if (shared != HALV_SUCCESS) return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    // A count of records that the buffer cannot hold is a damaged answer: refused, so that no
    // caller walks past its buffer.
    if (uint32_t{*count} * kNvmCfgRecordBytes > size) {
        // With a 12-byte buffer, a count of 2 fills it exactly and passes, while a count of 3
        // would need 18 bytes and ends here with the count cleared.
        KopDebugPrint(kNvmCfgLogError, "ERROR: Feature configuration answer holds %u records, buffer %u bytes\n",
                      static_cast<uint32_t>(*count), static_cast<uint32_t>(size));
        *count = 0;
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    return held ? KOP_INVALID_PARAMETER : KOP_SUCCESS;
}

uint32_t _KopHalvReadNvmFeatureConfig(KOP_ADAPTER_HANDLE handle, uint16_t field_id, void* buffer, uint32_t buffer_size,
                                      uint16_t* count) {
    return _KopHalvReadNvmConfig(handle, field_id, buffer, buffer_size, count, false);
}

uint32_t _KopHalvReadNvmImmediateFields(KOP_ADAPTER_HANDLE handle, uint16_t field_id, void* buffer,
                                        uint32_t buffer_size, uint16_t* count) {
    return _KopHalvReadNvmConfig(handle, field_id, buffer, buffer_size, count, true);
}

// Mirrors the read path with write ownership. The caller supplies the record count, which goes to
// the firmware as given; it is not compared with buffer_size here.
uint32_t _KopHalvWriteNvmConfig(KOP_ADAPTER_HANDLE handle, void* buffer, uint32_t buffer_size, uint16_t count,
                                bool immediate) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (buffer == nullptr) return KOP_INVALID_PARAMETER;
    // Under ownership held by an enclosing operation nothing is written.
    if (state->FlashOwnershipHeld != 0) return KOP_INVALID_PARAMETER;
    bool taken = false;
    const uint32_t status = NvmCfgTakeOwnership(handle, true, &taken);
    if (status != KOP_SUCCESS) return status;
    int32_t shared = HALV_ERR_AQ_ERROR;
    const uint32_t tools = _KopHalvAcquireToolsAq(handle);
    if (tools == KOP_SUCCESS) {
        shared = halv_aq_write_nvm_cfg(&state->Hw, immediate ? kNvmCfgImmediate : 0, buffer,
                                       NvmCfgBufferSize(buffer_size), count, nullptr);
        _KopHalvReleaseToolsAq(handle);
    }
    NvmCfgGiveOwnership(handle, taken);
    if (tools != KOP_SUCCESS) return tools;
    return shared == HALV_SUCCESS ? KOP_SUCCESS : KOP_ADMIN_QUEUE_COMMAND_FAILED;
}

uint32_t _KopHalvWriteNvmFeatureConfig(KOP_ADAPTER_HANDLE handle, void* buffer, uint32_t buffer_size, uint16_t count) {
    return _KopHalvWriteNvmConfig(handle, buffer, buffer_size, count, false);
}

uint32_t _KopHalvWriteNvmImmediateFields(KOP_ADAPTER_HANDLE handle, void* buffer, uint32_t buffer_size,
                                         uint16_t count) {
    return _KopHalvWriteNvmConfig(handle, buffer, buffer_size, count, true);
}

// Works in two steps: a shadow RAM word gives the factory-settings sector, then one word inside
// that sector is compared with the end-of-manufacturing marker. `done` is written only when both
// reads succeed, so a caller must look at the status before using it.
uint32_t _KopHalvIsEomDone(KOP_ADAPTER_HANDLE handle, uint8_t* done) {
    KopDebugPrint(kNvmCfgLogEntry, "Entering %s.\n", __func__);
    if (_KopHalvGetFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (done == nullptr) return KOP_INVALID_PARAMETER;
    uint16_t factory = 0;
    uint32_t status = _KopHalvReadShadowRamBuffer16(handle, HALV_SR_FACTORY_SETTINGS_PTR, 1, &factory);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kNvmCfgLogError, "Could not read Factory Settings word.\n");
        return status;
    }
    const uint32_t sector = factory & kNvmCfgFactorySectorMask;
    uint16_t marker = 0;
    // The address is in bytes: a factory word of 0x8003 leads to 3 * HALV_FLASH_SECTOR_SIZE + 4.
    status = KopReadFlash16(handle, sector * HALV_FLASH_SECTOR_SIZE + kNvmCfgEomWordOffset, &marker);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kNvmCfgLogError, "Could not read Password word from the flash.\n");
        return status;
    }
    *done = marker == KOP_HALV_EOM_MARKER ? 1 : 0;
    return KOP_SUCCESS;
}

// Runs in a fixed order: image checks, rollback handling, flash ownership, tools queue, and then
// the package data and component tables of the unified flow. The checks come before anything is
// acquired, so a rejected image returns with nothing to undo.
uint32_t _KopHalvPrepareUpdate(KOP_ADAPTER_HANDLE handle, void* package, uint32_t package_size, uint8_t* image,
                               uint32_t image_size, uint8_t check_image, uint32_t update_flags) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // The skip flags cover the first two entries; the third has no flag and is always allowed.
    const bool allowed[KOP_HALV_UPDATE_ENTRIES] = {(update_flags & KOP_HALV_UPDATE_SKIP_ENTRY0) == 0,
                                                   (update_flags & KOP_HALV_UPDATE_SKIP_ENTRY1) == 0, true};
    KopDebugPrint(kNvmCfgLogEntry, "Entering %s.\n", __func__);
    const uint32_t mode = KopGetFlashProgrammingMode(handle);
    // Blank flash ends the preparation here with success, so the rollback step and the package
    // commands are skipped along with the image checks.
    if (mode == HALV_FLASH_MODE_BLANK || mode == HALV_FLASH_MODE_GLOBAL_BLANK) {
        KopDebugPrint(kNvmCfgLogError, "Blank mode detected - skipping preupdate image checks.\n");
        return KOP_SUCCESS;
    }
    if (check_image != 0 && (image_size < kNvmCfgImageMin || image_size > kNvmCfgImageMax)) {
        KopDebugPrint(kNvmCfgLogError, "Incorrect image size.\n");
        return KOP_FLASH_IMAGE_BAD;
    }
    uint32_t status = KOP_SUCCESS;
    if (check_image != 0 && (update_flags & KOP_HALV_UPDATE_NO_VALIDATION) == 0) {
        const uint32_t mask =
            (update_flags & KOP_HALV_UPDATE_SKIP_ENTRY0) != 0 ? kNvmCfgValidateWithoutEntry0 : kNvmCfgValidateAll;
        status = KopValidateImageForUpdate(handle, mask, image, image_size);
        // This one status is tolerated: it is logged, and the rollback call below then overwrites
        // it. Any other validation failure stops the update.
        if (status == KOP_CANNOT_CHECK_WHETHER_NETLIST_SIGNED) {
            KopDebugPrint(kNvmCfgLogError, "Cannot determine whether Netlist is signed\n");
        } else if (status != KOP_SUCCESS) {
            KopDebugPrint(kNvmCfgLogError, "Image check has failed.\n");
            return status;
        }
    }
    status = _KopHalvCheckAndPerformRollback(handle, update_flags);
    if (status != KOP_SUCCESS) return status;
    bool taken = false;
    // Ownership held by an enclosing operation is reused, and `taken` stays false so that the exit
    // below leaves it in place.
    if (state->FlashOwnershipHeld == 0) {
        status = NvmCfgTakeOwnership(handle, true, &taken);
        if (status != KOP_SUCCESS) return status;
    }
    status = _KopHalvAcquireToolsAq(handle);
    if (status != KOP_SUCCESS) {
        NvmCfgGiveOwnership(handle, taken);
        return status;
    }
    auto* record = static_cast<KopHalvUpdatePackage*>(package);
    // Starts at 0 and the status of the query is not examined, so the unified flow runs only if
    // the query sets this to 1.
    uint8_t unified = 0;
    _KopHalvIsNvmUnifiedUpdateSupported(handle, &unified);
    status = KOP_SUCCESS;
    uint32_t enabled = 0;
    // A missing flag or an unsupporting device is not an error: the commands are skipped and the
    // function still returns success. Past these two tests a missing package is an error, because
    // the caller has asked for the flow.
    if ((update_flags & KOP_HALV_UPDATE_UNIFIED_FLOW) == 0) {
        KopDebugPrint(kNvmCfgLogError, "Flags indicated that uniform flow (pDCR153) should not be called.\n");
    } else if (unified != 1) {
        KopDebugPrint(kNvmCfgLogError, "Device caps indicated that uniform flow (pDCR153) should not be called.\n");
    } else if (record == nullptr || package_size < sizeof(KopHalvUpdatePackage)) {
        KopDebugPrint(kNvmCfgLogError, "Buffer is NULL.\n");
        status = KOP_INVALID_PARAMETER;
    } else if (record->PackageData == nullptr) {
        KopDebugPrint(kNvmCfgLogError, "Buffer PackageData is NULL.\n");
        status = KOP_INVALID_PARAMETER;
    } else {
        // The first pass checks the enabled entries before any command goes out, so a bad entry
        // later in the list cannot leave the firmware with half a sequence.
        for (uint32_t i = 0; i < KOP_HALV_UPDATE_ENTRIES && status == KOP_SUCCESS; ++i) {
            const KopHalvUpdateModuleEntry& entry = record->Entries[i];
            if (entry.Enabled == 0) continue;
            if (entry.Data == nullptr || entry.Size == 0) {
                KopDebugPrint(kNvmCfgLogError, "Buffer is NULL or empty for 0x070B module: %d.\n", static_cast<int>(i));
                status = KOP_INVALID_PARAMETER;
            }
            ++enabled;
        }
        if (status == KOP_SUCCESS && enabled == 0) {
            KopDebugPrint(kNvmCfgLogError, "No modules for update, while there should be.\n");
            status = KOP_INVALID_PARAMETER;
        }
        // The package data has to reach the firmware before the component tables that follow.
        if (status == KOP_SUCCESS && halv_nvm_set_pkg_data(&state->Hw, false, record->PackageData,
                                                           record->PackageDataSize, nullptr) != HALV_SUCCESS) {
            KopDebugPrint(kNvmCfgLogError, "Command 0x070A failed!\n");
            status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
        }
        uint32_t remaining = enabled;
        uint8_t flag = remaining == 1 ? kNvmCfgTransferOnly : kNvmCfgTransferStart;
        for (uint32_t i = 0; i < KOP_HALV_UPDATE_ENTRIES && status == KOP_SUCCESS && remaining != 0; ++i) {
            KopHalvUpdateModuleEntry& entry = record->Entries[i];
            uint8_t next = flag;
            if (entry.Enabled != 0 && allowed[i]) {
                KopHalvUpdateResponse& response = record->Responses[i];
                // The firmware's verdict on a component goes into the response slot with the same
                // index as the entry, where the caller can read it from its own package record.
                if (halv_nvm_pass_component_tbl(&state->Hw, entry.Data, entry.Size, flag, &response.ComponentResponse,
                                                &response.ResponseCode, nullptr) != HALV_SUCCESS) {
                    KopDebugPrint(kNvmCfgLogError, "Command 0x070B failed!\n");
                    status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
                    break;
                }
                --remaining;
                next = kNvmCfgTransferMiddle;
            }
            // With three enabled entries that are all allowed, the flags sent are 1, 2 and 4:
            // after the first send two remain and the flag becomes middle, after the second one
            // remains and it becomes end.
            flag = remaining == 1 ? kNvmCfgTransferEnd : next;
        }
    }
    // Failures inside the unified flow only set `status` and fall through to here, so the queue
    // and the ownership are released on every path that acquired both.
    _KopHalvReleaseToolsAq(handle);
    NvmCfgGiveOwnership(handle, taken);
    return status;
}
