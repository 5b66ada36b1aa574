// The 100G module's NVM module update: erase a module's inactive bank, write it in 4-KiB pages with
// the NVM update command (each confirmed by its completion event), activate; and the combined-image
// update that does this for every module and then starts the new firmware.
#include "halv_flash_update.h"

#include <cstring>

#include "halv_common.h"
#include "halv_eeprom.h"
#include "halv_flash.h"
#include "halv_i.h"
#include "halv_nvm.h"
#include "halv_osdep.h"
#include "kop.h"

namespace {

constexpr uint32_t kUpdateLog = KOP_DEBUG_FLASH;
constexpr uint32_t kUpdatePage = 4096;
constexpr uint32_t kUpdatePageRetries = 3;
constexpr uint32_t kUpdateRetryPauseUs = 50;
constexpr uint16_t kUpdateOpcodeErase = 0x0702;
constexpr uint32_t kUpdateFlashLock = 0xB6138;  // bit 0: page writes in progress (debug mode over the mailbox)
constexpr uint32_t kUpdateResetActivate = 9;
constexpr uint32_t kUpdateLastModule = 27;
constexpr uint32_t kUpdateActivateAll =
    HALV_UPDATE_FLAG_ACTIVATE_NVM | HALV_UPDATE_FLAG_ACTIVATE_OROM | HALV_UPDATE_FLAG_ACTIVATE_NETLIST;
// The version text of the very old firmware the preservation workaround is for: "FW:1.7 API:1.3",
// any API patch number, a debug build.
constexpr char kUpdateOldFwPrefix[] = "FW:1.7 API:1.3.";
constexpr char kUpdateOldFwSuffix[] = " DBG";

uint32_t UpdateDefaultFlags(uint32_t module) {
    switch (module) {
        case HALV_FLASH_MODULE_OROM:
            return HALV_UPDATE_FLAG_ACTIVATE_OROM | HALV_UPDATE_FLAG_PRESERVE_ALL;
        case HALV_FLASH_MODULE_NETLIST:
            return HALV_UPDATE_FLAG_ACTIVATE_NETLIST | HALV_UPDATE_FLAG_PRESERVE_ALL;
        case HALV_FLASH_MODULE_NVM:
            return HALV_UPDATE_FLAG_ACTIVATE_NVM | HALV_UPDATE_FLAG_PRESERVE_ALL;
        default:
            return HALV_UPDATE_FLAG_PRESERVE_ALL;
    }
}

// Takes the flash ownership for writing unless the family state holds it; `taken` says whether
// this call took it (and must give it back).
uint32_t UpdateTakeOwnership(KOP_ADAPTER_HANDLE handle, KopHalvFamilyState* state, bool* taken) {
    *taken = false;
    if (state->FlashOwnershipHeld != 0) return KOP_SUCCESS;
    const uint32_t status = _KopHalvAcquireFlashOwnership(handle, 1);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kUpdateLog, "ERROR: Failed to acquire flash ownership\n");
        return status;
    }
    *taken = true;
    return KOP_SUCCESS;
}

void UpdateGiveOwnership(KOP_ADAPTER_HANDLE handle, bool taken) {
    if (!taken) return;
    KopDebugPrint(kUpdateLog, "Releasing FLASH ownership\n");
    _KopHalvReleaseFlashOwnership(handle);
}

bool UpdateIsOldFirmwareText(const char* text) {
    const size_t length = std::strlen(text);
    const size_t prefix = sizeof(kUpdateOldFwPrefix) - 1;
    const size_t suffix = sizeof(kUpdateOldFwSuffix) - 1;
    return length >= prefix + suffix && std::strncmp(text, kUpdateOldFwPrefix, prefix) == 0 &&
           std::strcmp(text + length - suffix, kUpdateOldFwSuffix) == 0;
}

const char* UpdateModuleName(uint32_t module) {
    switch (module) {
        case HALV_FLASH_MODULE_OROM:
            return " (OROM)";
        case HALV_FLASH_MODULE_NETLIST:
            return " (NETLIST)";
        case HALV_FLASH_MODULE_NVM:
            return " (NVM)";
        default:
            return "";
    }
}

}  // namespace

uint8_t _KopHalvPreservationField(uint32_t flags) {
    if ((flags & HALV_UPDATE_FLAG_NO_PRESERVATION) != 0) return 0;
    if ((flags & HALV_UPDATE_FLAG_PRESERVE_ALL) != 0) return 2;
    if ((flags & HALV_UPDATE_FLAG_FACTORY_SETTINGS) != 0) return 4;
    return 6;
}

bool _KopHalvFirmwareTakesPagePreservation(uint8_t major, uint8_t minor, uint8_t patch, bool integrated) {
    if (major == 0) return true;
    if (major != 1) return false;
    return integrated ? minor <= 12 : (minor < 12 || patch <= 1);
}

uint32_t _KopHalvEraseFlashModuleFpa(KOP_ADAPTER_HANDLE handle, uint32_t module) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t status = _KopHalvAcquireToolsAq(handle);
    if (status != KOP_SUCCESS) return status;
    if (module == HALV_FLASH_MODULE_SHADOW_RAM || !_KopHalvIsFlashModuleSupported(handle, module)) {
        _KopHalvReleaseToolsAq(handle);
        return KOP_SUCCESS;
    }
    uint8_t pointer = 0;
    _KopHalvGetFlashModulePointerOffset(handle, module, &pointer);
    bool owned = false;
    status = UpdateTakeOwnership(handle, state, &owned);
    if (status == KOP_SUCCESS) {
        if (halv_aq_erase_nvm(&state->Hw, pointer, nullptr) != HALV_SUCCESS) {
            status = KOP_FLASH_COULD_NOT_ERASED;
        } else if (state->Hw.tools_q_in_csr == 0) {
            status = _KopHalvWaitForEventCompletion(handle, kUpdateOpcodeErase);
            if (status != KOP_SUCCESS) KopDebugPrint(kUpdateLog, "ERROR: %s %x \n", __func__, status);
        }
        UpdateGiveOwnership(handle, owned);
    }
    _KopHalvReleaseToolsAq(handle);
    if (status != KOP_SUCCESS) KopDebugPrint(kUpdateLog, "ERROR: NVM module %d erase failed 0x%X\n", module, status);
    return status;
}

uint32_t _KopHalvWriteFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* data, uint32_t* length,
                                  uint32_t flags) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (data == nullptr || length == nullptr) return KOP_INVALID_PARAMETER;
    halv_hw* hw = &state->Hw;
    uint32_t status = _KopHalvAcquireToolsAq(handle);
    if (status != KOP_SUCCESS) return status;
    uint32_t module_size = 0;
    uint8_t pointer = 0;
    bool owned = false;
    status = _KopHalvGetFlashModuleSize(handle, module, &module_size);
    if (status == KOP_SUCCESS) status = _KopHalvGetFlashModulePointerOffset(handle, module, &pointer);
    if (status == KOP_SUCCESS) status = UpdateTakeOwnership(handle, state, &owned);
    if (status == KOP_SUCCESS && halv_aq_get_fw_ver(hw, nullptr) != HALV_SUCCESS) {
        KopDebugPrint(kUpdateLog, "ERROR: Could not get FW version\n");
        status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    if (status == KOP_SUCCESS) {
        state->EmprAllowed = (flags & HALV_UPDATE_FLAG_PRESERVE_ALL) != 0 ? 1 : 0;
        const bool old_firmware =
            _KopHalvFirmwareTakesPagePreservation(hw->fw_maj_ver, hw->fw_min_ver, hw->fw_patch, KopIsIntegratedDevice(handle));
        const uint8_t preservation = old_firmware ? _KopHalvPreservationField(flags) : 0;
        const bool lock = state->StoredFlashMode == HALV_FLASH_MODE_DEBUG && state->BlankFlash == 0 &&
                          hw->tools_q_in_csr != 0;
        if (lock) halv_wr32(hw, kUpdateFlashLock, halv_rd32(hw, kUpdateFlashLock) | 1);
        uint32_t retries = 0;
        bool written = *length == 0;
        for (uint32_t offset = 0; offset < *length && status == KOP_SUCCESS;) {
            const uint32_t rest = *length - offset;
            const uint16_t piece = static_cast<uint16_t>(rest < kUpdatePage ? rest : kUpdatePage);
            const bool last = offset + piece >= *length;
            KopDebugPrint(kUpdateLog, "Updating page %d...\n", offset / kUpdatePage);
            if (halv_aq_update_nvm(hw, pointer, offset, piece, data + offset, last, preservation, nullptr) !=
                HALV_SUCCESS) {
                KopDebugPrint(kUpdateLog, "ERROR: halv_aq_update_nvm page %d failed\n", offset / kUpdatePage);
                if (++retries > kUpdatePageRetries) {
                    status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
                    break;
                }
                KopDebugPrint(kUpdateLog, "Reacquire NVM semaphore\n");
                _KopHalvReleaseFlashOwnership(handle);
                KopDelayMicroseconds(kUpdateRetryPauseUs);
                status = _KopHalvAcquireFlashOwnership(handle, 1);
                if (status != KOP_SUCCESS) owned = false;
                continue;
            }
            status = _KopHalvWaitForNvmUpdateCompletion(handle, pointer, offset, piece, last);
            if (status != KOP_SUCCESS) break;
            offset += piece;
            if (last) {
                written = true;
                KopDebugPrint(kUpdateLog, "Flash module update complete.\n");
            }
        }
        if (lock) halv_wr32(hw, kUpdateFlashLock, halv_rd32(hw, kUpdateFlashLock) & ~1u);
        if (status == KOP_SUCCESS && written && (flags & kUpdateActivateAll) != 0) {
            status = _KopHalvWriteActivate(handle, flags);
            if (status != KOP_SUCCESS) KopDebugPrint(kUpdateLog, "Write activate function failed with error 0x%x\n", status);
        }
    }
    UpdateGiveOwnership(handle, owned);
    _KopHalvReleaseToolsAq(handle);
    if (status != KOP_SUCCESS) KopDebugPrint(kUpdateLog, "ERROR: NVM module %d write failed 0x%X\n", module, status);
    return status;
}

uint32_t _KopHalvUpdateFlashModuleEx(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t offset, uint8_t* data,
                                     uint32_t length, uint32_t flags) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    uint32_t cause = KOP_SUCCESS;
    if (state == nullptr) {
        cause = KOP_ADAPTER_HANDLE_INVALID;
    } else if (data == nullptr || length == 0) {
        cause = KOP_INVALID_PARAMETER;
    } else if (module == HALV_FLASH_MODULE_SHADOW_RAM || !_KopHalvIsFlashModuleSupported(handle, module)) {
        KopDebugPrint(kUpdateLog, "Flash module %u unsupported or module == SHADOW RAM\n", module);
        cause = KOP_INVALID_PARAMETER;
    }
    // The tools queue is given back only when this call took it: a refusal before it is taken must
    // not drop an outer holder's reference.
    bool queue_taken = false;
    uint8_t* whole = nullptr;
    if (cause == KOP_SUCCESS) {
        cause = _KopHalvAcquireToolsAq(handle);
        queue_taken = cause == KOP_SUCCESS;
    }
    uint32_t module_size = 0;
    if (cause == KOP_SUCCESS) cause = _KopHalvGetFlashModuleSize(handle, module, &module_size);
    uint32_t flash_size = 0;
    if (cause == KOP_SUCCESS) cause = KopGetFlashSize(handle, &flash_size);
    if (cause == KOP_SUCCESS) {
        if (module_size > flash_size) {
            KopDebugPrint(kUpdateLog, "ERROR: Module size 0x%X exceeds flash size 0x%X\n", module_size, flash_size);
            cause = KOP_FLASH_IMAGE_BAD;
        } else if (offset >= module_size || length > module_size - offset) {
            KopDebugPrint(kUpdateLog, "ERROR: Requested Offset + BufferSize overlaps module size 0x%X\n", module_size);
            cause = KOP_FLASH_IMAGE_BAD;
        }
    }
    if (cause == KOP_SUCCESS && module == HALV_FLASH_MODULE_NVM) state->RequiredResetLevel = HALV_RESET_LEVEL_NONE;
    uint8_t* source = data;
    uint32_t source_length = length;
    if (cause == KOP_SUCCESS && offset != 0) {
        // A piece inside the module: the whole module is written again with the old bytes around it.
        whole = static_cast<uint8_t*>(KOP_ALLOCATE(module_size));
        if (whole == nullptr) {
            cause = KOP_RESOURCE_ALLOCATION_FAILED;
        } else {
            std::memset(whole, 0xFF, module_size);
            cause = KopReadFlashModule(handle, module, 0, whole, module_size);
            if (cause == KOP_SUCCESS) {
                std::memcpy(whole + offset, data, length);
                source = whole;
                source_length = module_size;
            }
        }
    }
    if (cause == KOP_SUCCESS) cause = _KopHalvCheckAndPerformRollback(handle, flags);
    if (cause == KOP_SUCCESS) cause = _KopHalvEraseFlashModuleFpa(handle, module);
    if (cause == KOP_SUCCESS) cause = _KopHalvWriteFlashModule(handle, module, source, &source_length, flags);
    if (whole != nullptr) KOP_FREE(whole);
    if (queue_taken) _KopHalvReleaseToolsAq(handle);
    if (cause == KOP_SUCCESS) return KOP_SUCCESS;
    KopDebugPrint(kUpdateLog, "ERROR: NVM Module (0x%X) update failed (0x%X).\n", module, cause);
    return HALV_MODULE_UPDATE_FAILED | (module & 0xFF);
}

uint32_t _KopHalvUpdateFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t offset, uint8_t* data,
                                   uint32_t length) {
    return _KopHalvUpdateFlashModuleEx(handle, module, offset, data, length, UpdateDefaultFlags(module));
}

uint32_t _KopHalvWriteSharedFlashImageEx(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t flags,
                                         KOP_PROGRESS_CALLBACK progress) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (image == nullptr || length == 0) return KOP_INVALID_PARAMETER;
    uint32_t modules[kUpdateLastModule];
    uint32_t count = 0;
    for (uint32_t module = 1; module <= kUpdateLastModule; ++module)
        if (_KopHalvIsFlashModuleSupported(handle, module)) modules[count++] = module;
    state->RequiredResetLevel = HALV_RESET_LEVEL_NONE;
    uint32_t status = _KopHalvAcquireToolsAq(handle);
    if (status != KOP_SUCCESS) return status;
    const int32_t caps = halv_get_caps(&state->Hw);
    _KopHalvReleaseToolsAq(handle);
    if (caps != HALV_SUCCESS) {
        KopDebugPrint(kUpdateLog, "Can't get device capabilities \n");
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    if (count == 0) return KOP_INVALID_PARAMETER;
    const bool orom_recovery = state->Hw.dev_caps.common_cap.orom_recovery_update != 0;

    if ((flags & HALV_UPDATE_FLAG_OLD_FW_WORKAROUND) != 0) {
        char text[KOP_HALV_FW_VERSION_TEXT_SIZE] = {};
        if (KopGetFirmwareVersion(handle, text) == KOP_SUCCESS && UpdateIsOldFirmwareText(text)) {
            // Copying the preserved records into the image's NVM bank for that firmware is not part
            // of this build.
            KopDebugPrint(kUpdateLog, "WRB FW version alpha 2 or alpha 2.1 or DWT alpha detected\n");
            return KOP_NOT_IMPLEMENTED;
        }
    }

    const bool in_recovery = _KopHalvIsInRecoveryMode(handle);
    const bool skip_orom = (flags & HALV_UPDATE_FLAG_SKIP_OROM) != 0 || (in_recovery && !orom_recovery);
    const bool skip_netlist = (flags & HALV_UPDATE_FLAG_SKIP_NETLIST) != 0;
    bool any_written = false;
    uint32_t activation = flags;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t module = modules[i];
        const bool skip = (module == HALV_FLASH_MODULE_OROM && skip_orom) ||
                          (module == HALV_FLASH_MODULE_NETLIST && skip_netlist);
        if (module == HALV_FLASH_MODULE_OROM && !skip_orom) activation |= HALV_UPDATE_FLAG_ACTIVATE_OROM;
        if (module == HALV_FLASH_MODULE_NETLIST && !skip_netlist) activation |= HALV_UPDATE_FLAG_ACTIVATE_NETLIST;
        if (module == HALV_FLASH_MODULE_NVM) activation |= HALV_UPDATE_FLAG_ACTIVATE_NVM;
        if (skip) continue;
        KopDebugPrint(kUpdateLog, "Updating module 0x%X%s.\n", module, UpdateModuleName(module));
        uint8_t* module_data = nullptr;
        uint32_t module_size = 0;
        status = KopGetModuleFromComboImage(handle, module, image, length, &module_data, &module_size);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kUpdateLog, "ERROR 0x%X: Cannot get module %d from image\n", status, module);
            return status;
        }
        status = _KopHalvUpdateFlashModuleEx(handle, module, 0, module_data, module_size, flags);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kUpdateLog, "ERROR 0x%X: Failed updating module %d\n", status, module);
            return status;
        }
        any_written = true;
        if (progress != nullptr) progress(static_cast<uint8_t>(100 * (i + 1) / count));
    }
    if (!any_written) return KOP_INVALID_PARAMETER;
    if ((activation & kUpdateActivateAll) == 0) return KOP_SUCCESS;
    status = _KopHalvWriteActivate(handle, activation);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kUpdateLog, "Write activate function failed with error 0x%x\n", status);
        return status;
    }
    if ((flags & HALV_UPDATE_FLAG_NO_RESET) != 0) return KOP_SUCCESS;
    status = KopResetAdapterEx(handle, kUpdateResetActivate);
    if (status != KOP_SUCCESS) KopDebugPrint(kUpdateLog, "Activate new firmware cmd failed with error 0x%x\n", status);
    return status;
}
