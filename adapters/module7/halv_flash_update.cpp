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

// Writes new firmware into the adapter's flash and, on request, activates it. The combined-image
// entry point collects the supported modules, patches a copy of the NVM bank for very old
// firmware, and hands the modules one by one to the single-module update, which checks the range
// and the rollback rule, then erases, then writes. The joint activation and the reset follow the
// last module. The tools queue is taken before the flash ownership and given back after it;
// ownership the family state already holds is reused, and a `taken` flag records who must release
// it.
constexpr uint32_t kUpdateLog = KOP_DEBUG_FLASH;
constexpr uint32_t kUpdatePage = 4096;
// A budget for one whole module write, not for each page: the counter is not reset when a page
// goes through, so the fourth refused command ends the write.
constexpr uint32_t kUpdatePageRetries = 3;
constexpr uint32_t kUpdateRetryPauseUs = 50;
constexpr uint16_t kUpdateOpcodeErase = 0x0702;
constexpr uint32_t kUpdateFlashLock = 0xB6138;  // bit 0: page writes in progress (debug mode over the mailbox)
constexpr uint32_t kUpdateResetActivate = 9;
// Also the size of the module list in the combined update, which walks numbers 1 to 27 and so can
// store 27 entries at most. Raising it widens both together.
constexpr uint32_t kUpdateLastModule = 27;
constexpr uint32_t kUpdateActivateAll =
    HALV_UPDATE_FLAG_ACTIVATE_NVM | HALV_UPDATE_FLAG_ACTIVATE_OROM | HALV_UPDATE_FLAG_ACTIVATE_NETLIST;
// The version text of the very old firmware the preservation workaround is for: "FW:1.7 API:1.3",
// any API patch number, a debug build.
constexpr char kUpdateOldFwPrefix[] = "FW:1.7 API:1.3.";
constexpr char kUpdateOldFwSuffix[] = " DBG";
// The records that firmware does not preserve itself, and where an NVM-bank image's shadow RAM starts.
constexpr uint16_t kUpdateWorkaroundRecords[] = {0x10F, 0x28, 0x39};
// This offset counts bytes, while the pointer below counts 16-bit words from the start of the
// shadow RAM. The pointer therefore lies at byte 704 + 2 * 0x40 = 832 of the bank image.
constexpr uint32_t kUpdateNvmBankShadowOffset = 704;
constexpr uint32_t kUpdatePfaPointerWord = 0x40;

// Flags for callers that pass none: everything is preserved, and the option ROM, the netlist and
// the NVM bank each activate themselves after the write. Another module gets no activation bit, so
// it is written without being activated.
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
    // With ownership already held, `taken` stays false and the matching give-back does nothing, so
    // the outer holder keeps it.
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

// Matches the fixed start and end and leaves the text between them free, so "FW:1.7 API:1.3.5 DBG"
// passes.
bool UpdateIsOldFirmwareText(const char* text) {
    const size_t length = std::strlen(text);
    const size_t prefix = sizeof(kUpdateOldFwPrefix) - 1;
    const size_t suffix = sizeof(kUpdateOldFwSuffix) - 1;
    // The length test has to come first: it keeps `text + length - suffix` inside the string and
    // stops the prefix and the suffix from sharing characters. With 15 and 4 characters, a match
    // needs at least 19.
    return length >= prefix + suffix && std::strncmp(text, kUpdateOldFwPrefix, prefix) == 0 &&
           std::strcmp(text + length - suffix, kUpdateOldFwSuffix) == 0;
}

// The names carry their own leading space, so an unnamed module adds nothing to the log line.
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

uint32_t UpdateModules(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t flags,
                       KOP_PROGRESS_CALLBACK progress, const uint32_t* modules, uint32_t count, bool orom_recovery,
                       uint8_t* nvm_copy);

// Whether a record type is listed in the preserved-fields area (of the image when given, else of
// the device); a listed record that cannot be found runs past its area.
bool UpdatePfaListsRecord(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words, uint16_t type) {
    // Asks twice: first with no buffer for the number of entries, then with a buffer of that size.
    // A failed query, an empty list and a failed allocation all answer false, which the caller
    // reads as a record that is simply absent.
    uint32_t count = 0;
    if (_KopHalvGetTlvsFromPfa(handle, image, image_words, &count, nullptr) != KOP_SUCCESS || count == 0) return false;
    auto* types = static_cast<uint32_t*>(KOP_ALLOCATE(sizeof(uint32_t) * count));
    if (types == nullptr) return false;
    bool listed = false;
    if (_KopHalvGetTlvsFromPfa(handle, image, image_words, &count, types) == KOP_SUCCESS) {
        for (uint32_t i = 0; i < count && !listed; ++i) listed = types[i] == type;
    }
    KOP_FREE(types);
    return listed;
}

// The preserved-fields area (of the image when given, else of the device) into a new buffer.
uint32_t UpdateReadPfa(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words, uint16_t** area,
                       uint16_t* length) {
    *area = nullptr;
    // The first call, without a buffer, yields the length in 16-bit words; the second fills the
    // buffer. On success the caller owns `*area` and must free it; on failure the pointer is null
    // again.
    uint32_t status = _KopHalvGetPfa(handle, image, image_words, length, nullptr);
    if (status != KOP_SUCCESS) return status;
    *area = static_cast<uint16_t*>(KOP_ALLOCATE(sizeof(uint16_t) * (*length)));
    if (*area == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    status = _KopHalvGetPfa(handle, image, image_words, length, *area);
    if (status != KOP_SUCCESS) {
        KOP_FREE(*area);
        *area = nullptr;
    }
    return status;
}

// Copies the device's records into the image's shadow-RAM words.
uint32_t UpdateCopyPreservedRecords(KOP_ADAPTER_HANDLE handle, uint16_t* words, uint32_t word_count) {
    uint16_t* device_area = nullptr;
    uint16_t* image_area = nullptr;
    uint16_t device_length = 0;
    uint16_t image_length = 0;
    // Both areas are read before any word changes. The records are located in these separate
    // buffers, while the copy itself goes into `words`.
    uint32_t status = UpdateReadPfa(handle, nullptr, 0, &device_area, &device_length);
    if (status == KOP_SUCCESS && UpdateReadPfa(handle, words, word_count, &image_area, &image_length) != KOP_SUCCESS) {
        KopDebugPrint(kUpdateLog, "ERROR: The image's preserved-fields area is not within the image\n");
        status = KOP_EEPROM_IMAGE_BAD;
    }
    // The image's area lies at its pointer word (GetPfa checked it).
    const uint32_t image_pfa = status == KOP_SUCCESS ? words[kUpdatePfaPointerWord] : 0;
    for (uint16_t type : kUpdateWorkaroundRecords) {
        // Covers a failure of either read above as well as one inside the loop: in the first case
        // no record is looked up.
        if (status != KOP_SUCCESS) break;
        uint16_t* from = nullptr;
        uint16_t* to = nullptr;
        uint16_t from_length = 0;
        uint16_t to_length = 0;
        const bool on_device =
            _KopHalvFindPfaSubmoduleInBuffer(handle, type, device_area, device_length, &from, &from_length) == KOP_SUCCESS;
        const bool in_image =
            _KopHalvFindPfaSubmoduleInBuffer(handle, type, image_area, image_length, &to, &to_length) == KOP_SUCCESS;
        // Tells an absent record from a broken one. If the side that lacks it still lists its
        // type, the record is there but does not fit its area, and the image is refused. Otherwise
        // copying stops with success: with 0x28 absent, 0x10F has been copied and 0x39 is not
        // tried.
        if (!on_device || !in_image) {
            if ((!on_device && UpdatePfaListsRecord(handle, nullptr, 0, type)) ||
                (on_device && UpdatePfaListsRecord(handle, words, word_count, type))) {
                KopDebugPrint(kUpdateLog, "ERROR: PFA record 0x%X runs past its area\n", type);
                status = KOP_EEPROM_IMAGE_BAD;
            } else {
                KopDebugPrint(kUpdateLog, "PFA record 0x%X is missing: nothing more is copied\n", type);
            }
            break;
        }
        // The record is overwritten in place, so the lengths must agree. A longer one would run
        // into the words behind it, and a shorter one would leave old words at its end.
        if (from_length != to_length) {
            KopDebugPrint(kUpdateLog, "ERROR: PFA record 0x%X is %u words on the device and %u in the image\n", type,
                          from_length, to_length);
            status = KOP_EEPROM_IMAGE_BAD;
            break;
        }
        // `to` points into the separate area buffer, so its distance from the start of that buffer
        // is added to the area's position in the image. With the area at word 0x1000 and the
        // record 0x20 words in, the copy goes to word 0x1020.
        const uint32_t at = image_pfa + static_cast<uint32_t>(to - image_area);
        std::memcpy(words + at, from, sizeof(uint16_t) * from_length);
        KopDebugPrint(kUpdateLog, "PFA record 0x%X copied into the image (%u words)\n", type, from_length);
    }
    KOP_FREE(device_area);
    KOP_FREE(image_area);
    return status;
}

}  // namespace

// Works on a word copy of the shadow RAM and writes it back into `image` at the end. The caller's
// buffer is modified in place, so pass a copy if the original must survive.
uint32_t _KopHalvApplyUpdateWorkaround(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length) {
    if (_KopHalvGetFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (image == nullptr) return KOP_INVALID_PARAMETER;
    // The pointer word itself must be inside the image: 704 + 2 * 65 = 834 bytes is the shortest
    // accepted length. The test also keeps the subtraction below from wrapping.
    if (length < kUpdateNvmBankShadowOffset + 2 * (kUpdatePfaPointerWord + 1)) {
        KopDebugPrint(kUpdateLog, "ERROR: The NVM bank image holds no shadow RAM\n");
        return KOP_EEPROM_IMAGE_BAD;
    }
    // Rounds down, so an odd last byte belongs to no word and stays as it is.
    const uint32_t word_count = (length - kUpdateNvmBankShadowOffset) / 2;
    auto* words = static_cast<uint16_t*>(KOP_ALLOCATE(sizeof(uint16_t) * word_count));
    if (words == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    const uint8_t* shadow = image + kUpdateNvmBankShadowOffset;
    // The image stores words low byte first: the bytes 34 12 become 0x1234. Building them by
    // shifts keeps this independent of the host's byte order and of the buffer's alignment.
    for (uint32_t i = 0; i < word_count; ++i) words[i] = static_cast<uint16_t>(shadow[2 * i] | shadow[2 * i + 1] << 8);
    const uint32_t status = UpdateCopyPreservedRecords(handle, words, word_count);
    // Written back on success alone. A record refused halfway leaves the image bytes untouched,
    // although earlier records were already changed in `words`.
    if (status == KOP_SUCCESS) {
        uint8_t* out = image + kUpdateNvmBankShadowOffset;
        for (uint32_t i = 0; i < word_count; ++i) {
            out[2 * i] = static_cast<uint8_t>(words[i]);
            out[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
        }
    }
    KOP_FREE(words);
    return status;
}

// The first matching flag wins, so a request for no preservation overrides the others. The results
// 0, 2, 4 and 6 are the two-bit values 0 to 3 already shifted left by one; callers must not shift
// them again. With none of the three flags set the result is 6.
uint8_t _KopHalvPreservationField(uint32_t flags) {
    if ((flags & HALV_UPDATE_FLAG_NO_PRESERVATION) != 0) return 0;
    if ((flags & HALV_UPDATE_FLAG_PRESERVE_ALL) != 0) return 2;
    if ((flags & HALV_UPDATE_FLAG_FACTORY_SETTINGS) != 0) return 4;
    return 6;
}

bool _KopHalvFirmwareTakesPagePreservation(uint8_t major, uint8_t minor, uint8_t patch, bool integrated) {
    if (major == 0) return true;
    if (major != 1) return false;
    // Examples: 1.12 on an integrated device is accepted with any patch. On other devices 1.11.9
    // and 1.12.1 are accepted, and 1.12.2 is not.
    return integrated ? minor <= 12 : (minor < 12 || patch <= 1);
}

uint32_t _KopHalvEraseFlashModuleFpa(KOP_ADAPTER_HANDLE handle, uint32_t module) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t status = _KopHalvAcquireToolsAq(handle);
    if (status != KOP_SUCCESS) return status;
    // Nothing to erase counts as success, so a caller can erase without asking first. The queue
    // taken above has to be given back on this path too.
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
            // An accepted command does not mean a finished erase: the end is reported by an event
            // with the erase opcode. That event is awaited only while the tools queue is not in
            // the CSRs.
            status = _KopHalvWaitForEventCompletion(handle, kUpdateOpcodeErase);
            if (status != KOP_SUCCESS) KopDebugPrint(kUpdateLog, "ERROR: %s %x \n", __func__, status);
        }
        UpdateGiveOwnership(handle, owned);
    }
    _KopHalvReleaseToolsAq(handle);
    if (status != KOP_SUCCESS) KopDebugPrint(kUpdateLog, "ERROR: NVM module %d erase failed 0x%X\n", module, status);
    return status;
}

// Sends the module page by page from offset 0 and activates it if the flags ask for that. It does
// not erase, so the erase must come first. `length` is only read here.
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
    // The version numbers in `hw` decide below whether the page commands carry the preservation
    // field, so the write does not start without a successful version query.
    if (status == KOP_SUCCESS && halv_aq_get_fw_ver(hw, nullptr) != HALV_SUCCESS) {
        KopDebugPrint(kUpdateLog, "ERROR: Could not get FW version\n");
        status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    if (status == KOP_SUCCESS) {
        // Set anew by each module write: 1 only when everything is preserved, so the flags of the
        // latest write decide the value.
        state->EmprAllowed = (flags & HALV_UPDATE_FLAG_PRESERVE_ALL) != 0 ? 1 : 0;
        const bool old_firmware =
            _KopHalvFirmwareTakesPagePreservation(hw->fw_maj_ver, hw->fw_min_ver, hw->fw_patch, KopIsIntegratedDevice(handle));
        // Firmware that does not take the field in page commands gets 0 here; for it the flags
        // reach the firmware through the write-activate call.
        const uint8_t preservation = old_firmware ? _KopHalvPreservationField(flags) : 0;
        const bool lock = state->StoredFlashMode == HALV_FLASH_MODE_DEBUG && state->BlankFlash == 0 &&
                          hw->tools_q_in_csr != 0;
        // Read, modify and write back, so the other bits of the register survive. Every exit from
        // the loop below leads to the line that clears the bit again.
        if (lock) halv_wr32(hw, kUpdateFlashLock, halv_rd32(hw, kUpdateFlashLock) | 1);
        uint32_t retries = 0;
        // A length of zero sends no page but counts as written, so activation can still follow.
        bool written = *length == 0;
        // The loop header does not advance the offset: that happens only after a page is
        // confirmed, so `continue` sends the same page again. A length of 10000 gives pieces of
        // 4096, 4096 and 1808 bytes, and the third, at offset 8192, carries the `last` mark.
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
                // The ownership is given up and taken again before the page is repeated, with a
                // short pause between. If it cannot be regained, the loop ends on the bad status,
                // and `owned` is cleared so that the cleanup does not release what is not held.
                _KopHalvReleaseFlashOwnership(handle);
                KopDelayMicroseconds(kUpdateRetryPauseUs);
                status = _KopHalvAcquireFlashOwnership(handle, 1);
                if (status != KOP_SUCCESS) owned = false;
                continue;
            }
            // The next page is not sent before this one is confirmed. Unlike a refused command, a
            // failed completion is not retried.
            status = _KopHalvWaitForNvmUpdateCompletion(handle, pointer, offset, piece, last);
            if (status != KOP_SUCCESS) break;
            offset += piece;
            if (last) {
                written = true;
                KopDebugPrint(kUpdateLog, "Flash module update complete.\n");
            }
        }
        if (lock) halv_wr32(hw, kUpdateFlashLock, halv_rd32(hw, kUpdateFlashLock) & ~1u);
        // Runs while the ownership and the tools queue are still held, and only after every page
        // is confirmed, so a half-written bank is not activated from here.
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

// Keeps the first failure in `cause`; each later step runs only while it is still success, so the
// cleanup at the end serves every path.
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
            // Testing the offset first keeps `module_size - offset` from wrapping, and comparing
            // with the difference avoids an overflowing sum. For a module of 0x10000 bytes and
            // offset 0xF000, up to 0x1000 bytes fit.
            cause = KOP_FLASH_IMAGE_BAD;
        } else if (offset >= module_size || length > module_size - offset) {
            KopDebugPrint(kUpdateLog, "ERROR: Requested Offset + BufferSize overlaps module size 0x%X\n", module_size);
            cause = KOP_FLASH_IMAGE_BAD;
        }
    }
    if (cause == KOP_SUCCESS && module == HALV_FLASH_MODULE_NVM) state->RequiredResetLevel = HALV_RESET_LEVEL_NONE;
    uint8_t* source = data;
    uint32_t source_length = length;
    // Only a non-zero offset takes this path. At offset 0 the caller's bytes are written as they
    // are, whatever their length.
    if (cause == KOP_SUCCESS && offset != 0) {
        // A piece inside the module: the whole module is written again with the old bytes around it.
        whole = static_cast<uint8_t*>(KOP_ALLOCATE(module_size));
        if (whole == nullptr) {
            cause = KOP_RESOURCE_ALLOCATION_FAILED;
        } else {
            std::memset(whole, 0xFF, module_size);
            // The old contents must be read before the erase below. The caller's piece is then
            // laid over them, and the write covers the full module size.
            cause = KopReadFlashModule(handle, module, 0, whole, module_size);
            if (cause == KOP_SUCCESS) {
                std::memcpy(whole + offset, data, length);
                source = whole;
                source_length = module_size;
            }
        }
    }
    // Comes before the erase, so a refused rollback leaves the flash as it was.
    if (cause == KOP_SUCCESS) cause = _KopHalvCheckAndPerformRollback(handle, flags);
    if (cause == KOP_SUCCESS) cause = _KopHalvEraseFlashModuleFpa(handle, module);
    if (cause == KOP_SUCCESS) cause = _KopHalvWriteFlashModule(handle, module, source, &source_length, flags);
    if (whole != nullptr) KOP_FREE(whole);
    if (queue_taken) _KopHalvReleaseToolsAq(handle);
    if (cause == KOP_SUCCESS) return KOP_SUCCESS;
    KopDebugPrint(kUpdateLog, "ERROR: NVM Module (0x%X) update failed (0x%X).\n", module, cause);
    // Callers see which module failed, not why: module 27 gives 0xC86A2F1B. The underlying cause
    // appears in the log line above.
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
    // Module 0 is left out, and the list keeps ascending numeric order, which is also the order of
    // writing.
    for (uint32_t module = 1; module <= kUpdateLastModule; ++module)
        if (_KopHalvIsFlashModuleSupported(handle, module)) modules[count++] = module;
    state->RequiredResetLevel = HALV_RESET_LEVEL_NONE;
    // The option-ROM recovery capability is read from these fields below, so they are refreshed
    // first.
    uint32_t status = _KopHalvRefreshCapabilities(handle);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kUpdateLog, "Can't get device capabilities \n");
        return status;
    }
    if (count == 0) return KOP_INVALID_PARAMETER;
    const bool orom_recovery = state->Hw.dev_caps.common_cap.orom_recovery_update != 0;

    // Very old firmware does not preserve some records itself: they are copied from the device into
    // (a copy of) the image's NVM bank before anything is written, and the checksum is brought up to
    // date at the end.
    uint8_t* nvm_copy = nullptr;
    uint8_t* nvm_original = nullptr;
    if ((flags & HALV_UPDATE_FLAG_OLD_FW_WORKAROUND) != 0) {
        char text[KOP_HALV_FW_VERSION_TEXT_SIZE] = {};
        // Both the caller's flag and the version text are needed. If the text cannot be read, the
        // update goes on without the workaround.
        if (KopGetFirmwareVersion(handle, text) == KOP_SUCCESS && UpdateIsOldFirmwareText(text)) {
            KopDebugPrint(kUpdateLog, "WRB FW version alpha 2 or alpha 2.1 or DWT alpha detected\n");
            uint32_t nvm_size = 0;
            status = KopGetModuleFromComboImage(handle, HALV_FLASH_MODULE_NVM, image, length, &nvm_original, &nvm_size);
            if (status == KOP_SUCCESS) {
                // An empty bank still gets a one-byte buffer, so no zero-size allocation is
                // requested; the workaround then refuses it as too short. Editing a copy keeps the
                // caller's image unchanged.
                nvm_copy = static_cast<uint8_t*>(KOP_ALLOCATE(nvm_size == 0 ? 1 : nvm_size));
                if (nvm_copy == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
                std::memcpy(nvm_copy, nvm_original, nvm_size);
                status = _KopHalvApplyUpdateWorkaround(handle, nvm_copy, nvm_size);
            }
            if (status != KOP_SUCCESS) {
                KopDebugPrint(kUpdateLog, "ERROR 0x%X: Cannot preserve the old firmware's records\n", status);
                KOP_FREE(nvm_copy);
                return status;
            }
            // The work is done at this point, so the flag is not passed on to the module updates.
            flags &= ~HALV_UPDATE_FLAG_OLD_FW_WORKAROUND;
        }
    }
    status = UpdateModules(handle, image, length, flags, progress, modules, count, orom_recovery, nvm_copy);
    KOP_FREE(nvm_copy);
    return status;
}

namespace {

// The modules of a combined image in turn, then their activation and the reset that starts them.
// `nvm_copy`, when given, is written in place of the image's NVM bank, and the shadow-RAM checksum
// is updated once every module is written.
uint32_t UpdateModules(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t flags,
                       KOP_PROGRESS_CALLBACK progress, const uint32_t* modules, uint32_t count, bool orom_recovery,
                       uint8_t* nvm_copy) {
    uint32_t status = KOP_SUCCESS;
    const bool in_recovery = _KopHalvIsInRecoveryMode(handle);
    // In recovery mode the option ROM is written only if the device reports that it can be updated
    // there; otherwise it is skipped without an error.
    const bool skip_orom = (flags & HALV_UPDATE_FLAG_SKIP_OROM) != 0 || (in_recovery && !orom_recovery);
    const bool skip_netlist = (flags & HALV_UPDATE_FLAG_SKIP_NETLIST) != 0;
    bool any_written = false;
    // Starts from the caller's flags and gains a bit for each of the three bankable modules that
    // is not skipped. It is kept apart from `flags`, which the module writes receive.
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
        // The size taken from the image stays valid, because the copy was made with that same
        // size.
        if (module == HALV_FLASH_MODULE_NVM && nvm_copy != nullptr) module_data = nvm_copy;
        // Gets `flags`, not `activation`: a module activates itself here only if the caller set an
        // activation bit. A failure returns before the joint activation and the reset.
        status = _KopHalvUpdateFlashModuleEx(handle, module, 0, module_data, module_size, flags);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kUpdateLog, "ERROR 0x%X: Failed updating module %d\n", status, module);
            return status;
        }
        any_written = true;
        // Counts positions in the list, and skipped modules report nothing. With three modules the
        // values are 33, 66 and 100; if the third is skipped, 66 is the last one reported.
        if (progress != nullptr) progress(static_cast<uint8_t>(100 * (i + 1) / count));
    }
    if (!any_written) return KOP_INVALID_PARAMETER;
    // The patched records changed shadow-RAM words, so the checksum must match them before the new
    // bank is activated.
    if (nvm_copy != nullptr) {
        status = KopUpdateEepromChecksum(handle);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kUpdateLog, "ERROR 0x%X: Shadow RAM checksum update failed\n", status);
            return status;
        }
    }
    if ((activation & kUpdateActivateAll) == 0) return KOP_SUCCESS;
    status = _KopHalvWriteActivate(handle, activation);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kUpdateLog, "Write activate function failed with error 0x%x\n", status);
        return status;
    }
    // The activation has already been requested at this point; with this flag the reset is left to
    // the caller.
    if ((flags & HALV_UPDATE_FLAG_NO_RESET) != 0) return KOP_SUCCESS;
    status = KopResetAdapterEx(handle, kUpdateResetActivate);
    if (status != KOP_SUCCESS) KopDebugPrint(kUpdateLog, "Activate new firmware cmd failed with error 0x%x\n", status);
    return status;
}

}  // namespace
