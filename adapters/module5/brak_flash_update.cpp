// 40G NVM image update: a whole NVM image (a combo image) is written module by module through the
// firmware's update commands, in the structured layout or the flat one, with the transitions between
// them (a transition firmware written as the EMP image rearranges the flash); the OEM post-update
// step, and verifying the adapter's NVM against an image.
#include <cstring>
#include <iterator>

#include "brak_adminq.h"
#include "brak_common.h"
#include "brak_eeprom.h"
#include "brak_flash.h"
#include "brak_i.h"
#include "brak_i_ops.h"
#include "brak_osdep.h"
#include "brak_phy.h"
#include "kop.h"
#include "kopdeviceids.h"

namespace {

constexpr uint32_t kBrakUpdateLog = KOP_DEBUG_FLASH;
constexpr uint32_t kBrakUpdateLogProgress = KOP_DEBUG_DIAGNOSTIC_FAILURES;

// Update flags.
constexpr uint32_t kBrakUpdateKeepImageMacs = 0x00000002;
constexpr uint32_t kBrakUpdateSkipModule7 = 0x00000004;
constexpr uint32_t kBrakUpdateNoFeatureConfig = 0x00000008;
constexpr uint32_t kBrakUpdateNoValidation = 0x00000020;
constexpr uint32_t kBrakUpdateNoPreservation = 0x80000000;
// The three bits 0x80000000, 0x8 and 0x2 together. The flat write reads them as a group, while the
// structured write tests them one at a time.
constexpr uint32_t kBrakUpdatePreservationBits = 0x8000000A;
// The preservation bits plus 0x40, added to the caller's flags when the firmware is in recovery
// mode.
constexpr uint32_t kBrakUpdateRecoveryFlags = 0x8000004A;
constexpr uint32_t kBrakUpdateValidateAll = 0xFFFFFFFF;

// Update types.
constexpr uint32_t kBrakUpdateFlat = 1;
constexpr uint32_t kBrakUpdateStructured = 2;
constexpr uint32_t kBrakUpdateToFlat = 3;
constexpr uint32_t kBrakUpdateToStructured = 4;

// Flat-write preservation modes.
constexpr uint32_t kBrakUpdatePreserveNone = 0;
constexpr uint32_t kBrakUpdatePreservePartial = 1;
constexpr uint32_t kBrakUpdatePreserveFull = 2;

// Rearrangement directions.
constexpr uint8_t kBrakUpdateRearrangeToFlat = 0x20;
constexpr uint8_t kBrakUpdateRearrangeToStructured = 0x40;

constexpr uint32_t kBrakUpdateMinimumImage = 0x3FFFFF;  // an image must be larger
// Saved, overwritten for the length of an update and put back at its end by
// _KopBrakWriteSharedFlashImageEx.
constexpr uint32_t kBrakUpdateResetDelayRegister = 0xB8180;
constexpr uint32_t kBrakUpdateResetDelayDuringWrite = 31;

// Shadow-RAM words.
constexpr uint32_t kBrakUpdateControlWord = 0x00;
// Set in the device's control word when its flash has the flat layout; clear means structured.
constexpr uint16_t kBrakUpdateControlFlat = 0x1000;
constexpr uint16_t kBrakUpdateControlSecondCopy = 0x0020;
constexpr uint32_t kBrakUpdateBankSwitchWord = 0x10;
// In a flat image, this bit makes a regular update move module 14 back to its first copy before
// anything else is written.
constexpr uint16_t kBrakUpdateBankSwitchBit = 0x8000;
// Four bytes holding the ETrack ID, low word first, counted from the start of the image.
constexpr uint32_t kBrakUpdateEtrackByte = 0x5A;
constexpr uint32_t kBrakUpdateNvmBankPointerWord = 0x42;
constexpr uint16_t kBrakUpdatePointerInSectors = 0x8000;
constexpr uint16_t kBrakUpdatePointerValue = 0x7FFF;
constexpr uint32_t kBrakUpdateSectorShift = 12;
// Words holding pointers that must all be set before an image or a device counts as adaptive.
constexpr uint16_t kBrakUpdateAdaptiveWords[] = {0x49, 0x4D, 0x4E};
constexpr uint32_t kBrakUpdateAdaptiveMapVersion = 0x200024;

// Modules.
constexpr uint32_t kBrakUpdateBank = 0;
constexpr uint32_t kBrakUpdateModule5 = 5, kBrakUpdateModule6 = 6;
constexpr uint32_t kBrakUpdateNvm = 7;
constexpr uint32_t kBrakUpdateMetadata = 12;
constexpr uint32_t kBrakUpdateNvmBank = 14;
constexpr uint32_t kBrakUpdateRules = 20;
constexpr uint32_t kBrakUpdateEmpImage = 21;
constexpr uint32_t kBrakUpdateLastModule = 27;
constexpr uint32_t kBrakUpdateEmpStaging = 30;
// Clearing the low byte leaves room for the module number, so a failure of module 20 is returned
// as this base plus 20.
constexpr uint32_t kBrakUpdateModuleFailed = KOP_NVM_IMAGE_MODULE_UPDATE_FAILED & ~0xFFu;  // + the module

// The EMP pre-update: module 30 of the image carries a firmware with its header at the start.
constexpr uint32_t kBrakUpdateHeaderModuleIdWord = 30;
constexpr uint32_t kBrakUpdateHeaderDeviceIdWord = 322;
constexpr uint16_t kBrakUpdateHeaderModuleIdHighMask = 0x3FFF;
constexpr uint32_t kBrakUpdateFirmwareVersionByte = 968;

// Map versions from which modules 5 and 6 are verified.
constexpr uint32_t kBrakUpdateVerifyMapExact = 0x100016;
constexpr uint32_t kBrakUpdateVerifyMapAbove = 0x200010;

// Map structure versions from which an image must carry the Preservation Rules module.
constexpr uint32_t kBrakUpdateRulesFirstGen = 0x4002;   // above
constexpr uint32_t kBrakUpdateRulesSecondGen = 0x1005;  // at least

// Waits.
constexpr uint32_t kBrakUpdateRearrangeAttempts = 3;
// Budget of one attempt, counted in steps of 100 ms, which makes at most 1800 rounds.
constexpr uint32_t kBrakUpdateRearrangeBudgetMs = 180000;
constexpr uint32_t kBrakUpdateRearrangeStepMs = 100;
constexpr uint32_t kBrakUpdateRearrangeEventDelayMs = 2;
constexpr uint32_t kBrakUpdateRearrangeRetryMs = 2000;
constexpr uint32_t kBrakUpdateAfterEmprMs = 10000;

// Null stands for an invalid handle as well as for an adapter without family state; most callers
// turn it into KOP_ADAPTER_HANDLE_INVALID.
KopBrakFamilyState* BrakUpdateState(KOP_ADAPTER_HANDLE handle) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return nullptr;
    return _KopBrakState(handle);
}

// The callback is optional, so progress reports go through here instead of calling it directly.
void BrakUpdateProgress(KOP_PROGRESS_CALLBACK progress, uint32_t percent) {
    if (progress != nullptr) progress(static_cast<uint8_t>(percent));
}

// Working byte by byte makes this independent of the host's byte order and of the pointer's
// alignment.
uint16_t BrakUpdateLe16(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }

// A word of the image's module 0 (its valid shadow-RAM bank).
uint32_t BrakUpdateImageWord(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t size, uint32_t word,
                             uint16_t* value) {
    // The lookup sets this to a place inside the image, so there is nothing to free.
    uint8_t* bank = nullptr;
    uint32_t bank_size = 0;
    const uint32_t status = KopGetModuleFromComboImage(handle, kBrakUpdateBank, image, size, &bank, &bank_size);
    if (status != KOP_SUCCESS) return status;
    // Computed in 64 bits so a large word number cannot wrap. For a bank of 0x1000 bytes, word
    // 0x7FF is the last one accepted.
    if (uint64_t{word} * 2 + 2 > bank_size) return KOP_FLASH_IMAGE_BAD;
    *value = BrakUpdateLe16(bank + word * 2);
    return KOP_SUCCESS;
}

void BrakUpdateLogModuleFailure(uint32_t status, uint32_t module) {
    KopDebugPrint(kBrakUpdateLog, "ERROR 0x%X: Failed updating module %d\n", status, static_cast<int>(module));
}

// Module 0 of the structured write: the image's shadow RAM with the device's fields preserved,
// written through the shadow-RAM image write.
uint32_t BrakUpdateWriteShadowRam(KOP_ADAPTER_HANDLE handle, uint8_t* data, uint32_t size, uint32_t flags,
                                  uint16_t** image_words, uint16_t** current_words) {
    // Both buffers are handed out through the caller's pointers as soon as they are allocated. The
    // caller frees them, so the early returns below leak nothing.
    const uint32_t words = size / 2;
    *image_words = static_cast<uint16_t*>(KOP_ALLOCATE(size_t{words} * 2 + 2));
    *current_words = static_cast<uint16_t*>(KOP_ALLOCATE(size_t{words} * 2 + 2));
    if (*image_words == nullptr || *current_words == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    uint16_t* image = *image_words;
    // From here on the work is done on this copy in host byte order; the preservation steps get it
    // instead of the image's own bytes, which the first one receives as well.
    for (uint32_t w = 0; w < words; ++w) image[w] = BrakUpdateLe16(data + w * 2);
    if ((flags & kBrakUpdateNoPreservation) == 0) {
        const uint32_t status = _KopBrakPreserveMfpConfig(handle, image, words, data);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBrakUpdateLog, "ERROR: Can not update image to write");
            return status;
        }
    }
    if ((flags & kBrakUpdateNoFeatureConfig) == 0) {
        const uint32_t status = _KopBrakPreserveFeatureConfig(handle, image, words);
        // A device that reports the feature as not enabled has no configuration to carry over, so
        // that status lets the write go on.
        if (status != KOP_SUCCESS && status != KOP_FEATURE_NOT_ENABLED_HW) {
            KopDebugPrint(kBrakUpdateLog, "ERROR: Can not update image to write (preserve Feature Configuration)");
            return status;
        }
    }
    // The device's present words are passed to the image write beside the new ones. If they cannot
    // be read, nothing is written.
    uint32_t status = KopReadEepromBuffer16(handle, 0, words, *current_words);
    if (status == KOP_SUCCESS) {
        status = KopWriteEepromImage(handle, image, words, (flags & kBrakUpdateKeepImageMacs) != 0 ? 1 : 0,
                                     *current_words);
    }
    if (status != KOP_SUCCESS) {
        // The original status survives in the log alone; the caller gets the module-failure code,
        // here with module number 0.
        BrakUpdateLogModuleFailure(status, kBrakUpdateBank);
        return kBrakUpdateModuleFailed + kBrakUpdateBank;
    }
    return KOP_SUCCESS;
}

}  // namespace

// Decides the same question twice, for the image and for the device: the map version must be at
// least 0x200024 and the pointers in words 0x49, 0x4D and 0x4E must be set. image_flag is stored
// before the device is queried, so after a device error it can be filled in while flash_flag is
// not.
uint32_t _KopBrakIsAdaptiveNvmEnabled(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t size, uint8_t* image_flag,
                                      uint8_t* flash_flag) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    if (BrakUpdateState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (image_flag == nullptr || flash_flag == nullptr) return KOP_INVALID_PARAMETER;
    uint8_t* bank = nullptr;
    uint32_t bank_size = 0;
    uint32_t status = KopGetModuleFromComboImage(handle, kBrakUpdateBank, image, size, &bank, &bank_size);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakUpdateLog, "ERROR 0x%X: Cannot get ShadowRAM module from image\n", status);
        return status;
    }
    const uint32_t bank_words = bank_size / 2;
    uint32_t version = 0, structure = 0;
    // The image's words as a word array: the map version is read from it like from the device.
    uint16_t* words = static_cast<uint16_t*>(KOP_ALLOCATE(size_t{bank_words} * 2 + 2));
    if (words == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    for (uint32_t w = 0; w < bank_words; ++w) words[w] = BrakUpdateLe16(bank + w * 2);
    // A version that cannot be read from the image means not adaptive and is no error, unlike the
    // device query further down, where a failure ends the function.
    bool adaptive = _KopBrakGetNvmMapVersion(handle, &version, &structure, words, bank_words) == KOP_SUCCESS &&
                    version >= kBrakUpdateAdaptiveMapVersion;
    for (uint16_t word : kBrakUpdateAdaptiveWords) {
        // A word beyond the end of the bank is treated like an unset pointer; the range test must
        // come first to keep the read inside the array.
        if (word >= bank_words || (words[word] & kBrakUpdatePointerValue) == kBrakUpdatePointerValue) adaptive = false;
    }
    KOP_FREE(words);
    *image_flag = adaptive ? 1 : 0;

    // With no word array given, the version is that of the device.
    status = _KopBrakGetNvmMapVersion(handle, &version, &structure, nullptr, 0);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakUpdateLog, "ERROR 0x%X: Failed to get NVM map version\n", status);
        return status;
    }
    adaptive = version >= kBrakUpdateAdaptiveMapVersion;
    // One unset pointer is enough to clear the flag, but the loop goes on, so a read error on a
    // later word is still returned.
    for (uint16_t word : {kBrakUpdateAdaptiveWords[1], kBrakUpdateAdaptiveWords[0], kBrakUpdateAdaptiveWords[2]}) {
        uint16_t value = 0;
        status = KopReadEeprom16(handle, word, &value);
        if (status != KOP_SUCCESS) return status;
        if ((value & kBrakUpdatePointerValue) == kBrakUpdatePointerValue) adaptive = false;
    }
    *flash_flag = adaptive ? 1 : 0;
    return KOP_SUCCESS;
}

// The query goes out under the tools queue: on a tools-queue open the ring is down between claims,
// and a query lost there would read as "no transition firmware".
bool _KopBrakIsTransitionFwLoaded(KOP_ADAPTER_HANDLE handle) {
    // Uses the rearrangement progress query as a probe: a successful answer means a transition
    // firmware is running, and the percentage is dropped. False also covers an invalid handle and
    // a queue that could not be claimed.
    KopBrakFamilyState* state = BrakUpdateState(handle);
    if (state == nullptr) return false;
    if (_KopBrakAcquireToolsAq(handle, true) != KOP_SUCCESS) return false;
    uint8_t progress = 0;
    const bool loaded = brak_aq_nvm_progress(&state->Hw, &progress, nullptr) == BRAK_SUCCESS;
    _KopBrakReleaseToolsAq(handle);
    return loaded;
}

// Compares the device's layout with the image's. If they differ, a transition towards the image's
// layout is chosen; if they agree, a running transition firmware shows that an earlier transition
// was left unfinished, and the choice is to resume it. The type is stored just when the result is
// success.
uint32_t _KopBrakGetUpdateType(KOP_ADAPTER_HANDLE handle, uint32_t* type, uint8_t* image, uint32_t size) {
    if (BrakUpdateState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (type == nullptr || image == nullptr) return KOP_INVALID_PARAMETER;
    // This MAC type gets the structured update without a look at the image or the flash.
    if (handle->MacType == KOP_BRAK_MAC_FIRST_PF) {
        KopDebugPrint(kBrakUpdateLog, "Structured NVM detected. Transition is not required.\n");
        *type = kBrakUpdateStructured;
        return KOP_SUCCESS;
    }
    uint8_t image_flat = 0;
    uint32_t status = _KopBrakIsFlatNvm(handle, &image_flat, image, size);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakUpdateLog, "Can't read NVM structure version from image.\n");
        return status;
    }
    uint16_t control = 0;
    status = KopReadEeprom16(handle, kBrakUpdateControlWord, &control);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakUpdateLog, "Error: Can't read NVM control word from device.\n");
        KopDebugPrint(kBrakUpdateLog, "Can't read NVM structure version from device.\n");
        return status;
    }
    // Matters just for the branches where both layouts agree; when they differ, the transition is
    // chosen whatever this says.
    const bool tfw = _KopBrakIsTransitionFwLoaded(handle);
    uint16_t switch_word = 0;
    status = BrakUpdateImageWord(handle, image, size, kBrakUpdateBankSwitchWord, &switch_word);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakUpdateLog, "Error: Both SR basic banks are invalid.\n");
        return status;
    }
    // The layout bit comes from the live control word: 0x1000 set means flat.
    const bool device_flat = (control & kBrakUpdateControlFlat) != 0;
    if (!device_flat && image_flat != 0) {
        KopDebugPrint(kBrakUpdateLog, "Transition from structured to flat is required.\n");
        *type = kBrakUpdateToFlat;
    } else if (device_flat && image_flat == 0) {
        KopDebugPrint(kBrakUpdateLog, "Transition from flat to structured is required.\n");
        *type = kBrakUpdateToStructured;
    } else if (device_flat && !tfw) {
        *type = kBrakUpdateFlat;
    } else if (device_flat && (switch_word & kBrakUpdateBankSwitchBit) != 0) {
        // Device and image are both flat, yet a transition firmware is running and the image has
        // its bank-switch bit set. This combination is refused before anything is written.
        KopDebugPrint(kBrakUpdateLog, "TFW to structured NVM is running, can't perform regular flat update.\n");
        return KOP_FLASH_IMAGE_BAD;
    } else if (device_flat) {
        // The flash is already flat but the transition firmware still runs, so the module writes
        // may be incomplete. The transition is entered again, and it skips the loading and
        // rearranging already done.
        KopDebugPrint(kBrakUpdateLog, "Transition from structured to flat is required - continure breaked update.\n");
        *type = kBrakUpdateToFlat;
    } else if (tfw) {
        // The mirror case: the flash is already structured while the transition firmware still
        // runs, so the structured modules have yet to be written.
        KopDebugPrint(kBrakUpdateLog, "Transition from flat to structured is required - continure breaked update.\n");
        *type = kBrakUpdateToStructured;
    } else {
        KopDebugPrint(kBrakUpdateLog, "Structured NVM detected. Transition is not required.\n");
        *type = kBrakUpdateStructured;
    }
    return KOP_SUCCESS;
}

// Makes the first copy of module 14 active by reading the module and writing the same bytes back,
// then checks the control word to see whether the active copy changed. When the first copy is
// active already, nothing is written.
uint32_t _KopBrakSwitchNvmBank(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(kBrakUpdateLog, "Entering %s\n", __func__);
    if (BrakUpdateState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint8_t* bank = nullptr;
    uint32_t status = KOP_SUCCESS;
    uint16_t control = 0;
    uint32_t size = 0;
    if (KopReadEeprom16(handle, kBrakUpdateControlWord, &control) != KOP_SUCCESS) {
        KopDebugPrint(kBrakUpdateLog, "Can't read NVM control word from device.\n");
        // The read's own status is replaced by this more general code.
        status = KOP_FAILED_READ_EEPROM_EEPROM_IMAGE;
    } else if ((control & kBrakUpdateControlSecondCopy) == 0) {
        KopDebugPrint(kBrakUpdateLog, "Correct NVM bank, we can procede with transition.\n");
    } else {
        KopDebugPrint(kBrakUpdateLog, "Switching NVM banks.\n");
        // Each step of the chain runs just when the one before it succeeded, and status keeps the
        // code of the step that failed.
        status = KopGetFlashModuleSize(handle, kBrakUpdateNvmBank, &size);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBrakUpdateLog, "Can't read NVM bank size.\n");
        } else if ((bank = static_cast<uint8_t*>(KOP_ALLOCATE(size))) == nullptr) {
            KopDebugPrint(kBrakUpdateLog, "Can't allocate memory for NVM bank.\n");
            status = KOP_RESOURCE_ALLOCATION_FAILED;
        } else if ((status = KopReadFlashModule(handle, kBrakUpdateNvmBank, 0, bank, size)) != KOP_SUCCESS) {
            KopDebugPrint(kBrakUpdateLog, "Can't read NVM bank.\n");
        } else if ((status = KopUpdateFlashModule(handle, kBrakUpdateNvmBank, bank, size)) != KOP_SUCCESS) {
            KopDebugPrint(kBrakUpdateLog, "NVM bank update failed.\n");
        } else if ((status = KopReadEeprom16(handle, kBrakUpdateControlWord, &control)) != KOP_SUCCESS) {
            KopDebugPrint(kBrakUpdateLog, "Can't read NVM control word from device.\n");
        } else if ((control & kBrakUpdateControlSecondCopy) != 0) {
            // The write reported success, but bit 0x0020 still marks the second copy as active.
            // Continuing would leave the transition with the wrong bank, so this becomes an error.
            KopDebugPrint(kBrakUpdateLog, "NVM bank, is still incorrect, can't continue transition.\n");
            status = KOP_FLASH_WRITE_FAILED;
        } else {
            KopDebugPrint(kBrakUpdateLog, "Correct NVM bank, switching bank succeeded.\n");
        }
    }
    // All paths after the state check meet here, and bank is still null on those that never
    // allocated it.
    if (bank != nullptr) KOP_FREE(bank);
    KopDebugPrint(kBrakUpdateLog, "Exiting %s - status 0x%08X\n", __func__, status);
    return status;
}

// Writes just modules 7 and 14, both looked up in the image, with a preservation mode derived from
// the flags. The first error stops it, so the second module is not touched after a failure on the
// first.
uint32_t _KopBrakWriteFlatFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t size, uint32_t flags,
                                     KOP_PROGRESS_CALLBACK progress) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    KopBrakFamilyState* state = BrakUpdateState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // Paired with the release after the loop, which is why failures inside the loop break out
    // instead of returning.
    uint32_t status = _KopBrakAcquireToolsAq(handle, true);
    if (status != KOP_SUCCESS) return status;
    uint32_t order[2] = {kBrakUpdateNvm, kBrakUpdateNvmBank};
    // During a transition module 14 goes first and module 7 second. The mark is cleared as it is
    // read, so a later flat write gets the normal order again.
    if (state->NvmTransition != 0) {
        state->NvmTransition = 0;
        order[0] = kBrakUpdateNvmBank;
        order[1] = kBrakUpdateNvm;
    }
    uint32_t preservation = kBrakUpdatePreserveFull;
    // Flags of 0x8000000A preserve nothing, 0x00000002 alone gives partial preservation, and 0
    // gives full. The test for all bits must come before the test for any bit, or the first case
    // would end up as partial.
    if ((flags & kBrakUpdatePreservationBits) == kBrakUpdatePreservationBits) {
        preservation = kBrakUpdatePreserveNone;
        KopDebugPrint(kBrakUpdateLog, "No preservation selected.\n");
    } else if ((flags & kBrakUpdatePreservationBits) != 0) {
        preservation = kBrakUpdatePreservePartial;
        KopDebugPrint(kBrakUpdateLog, "Partial preservation selected.\n");
    } else {
        KopDebugPrint(kBrakUpdateLog, "Full preservation selected\n");
    }
    for (uint32_t k = 0; k < 2 && status == KOP_SUCCESS; ++k) {
        const uint32_t module = order[k];
        KopDebugPrint(kBrakUpdateLog, "Updating module %d.\n", static_cast<int>(module));
        uint8_t* data = nullptr;
        uint32_t data_size = 0;
        // The lookup comes before the skip test, so an image without a usable module 7 fails even
        // when the flags ask to skip that module.
        status = KopGetModuleFromComboImage(handle, module, image, size, &data, &data_size);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBrakUpdateLog, "ERROR 0x%X: Cannot get module %d from image\n", status,
                          static_cast<int>(module));
            break;
        }
        if (module != kBrakUpdateNvm || (flags & kBrakUpdateSkipModule7) == 0) {
            // Both calls take the same arguments; in driverless mode the base driver's variant
            // does the writing.
            status = KopIsDriverlessMode()
                         ? _KopBrakBaseDriverUpdateFlashModuleEx(handle, module, 0, data, data_size, preservation)
                         : _KopBrakUpdateFlashModuleEx(handle, module, 0, data, data_size, preservation);
            if (status != KOP_SUCCESS) {
                BrakUpdateLogModuleFailure(status, module);
                break;
            }
        }
        // A skipped module advances the progress too, so a successful run ends at 100.
        BrakUpdateProgress(progress, k == 0 ? 50 : 100);
    }
    _KopBrakReleaseToolsAq(handle);
    return status;
}

// Writes the firmware found in the image's module 30 to the device as module 21, provided its
// header matches and its version equals the running one. A header or version that does not match
// is no error: the function returns success and the update goes on without this step.
uint32_t _KopBrakPreUpdateEmpImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t size) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    if (BrakUpdateState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint8_t* data = nullptr;
    uint32_t data_size = 0;
    uint32_t status = KopGetModuleFromComboImage(handle, kBrakUpdateEmpStaging, image, size, &data, &data_size);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakUpdateLog, "ERROR 0x%X: Cannot get ShadowRAM module from image\n", status);
        return status;
    }
    // A staging area too small for a firmware header holds no firmware to pre-update with.
    if (data_size < kBrakUpdateFirmwareVersionByte + 4) return KOP_SUCCESS;
    // The device ID is read from byte 644, word 322 of the header.
    if (BrakUpdateLe16(data + kBrakUpdateHeaderDeviceIdWord * 2) != KOP_BRAK_EMP_PRE_UPDATE_DEVICE_ID) {
        KopDebugPrint(kBrakUpdateLog, "Double Update not applicable - Device ID doesn't match\n");
        return KOP_SUCCESS;
    }
    // The module ID spans words 30 and 31. The low word must be 1 and the high word 0 apart from
    // its top two bits, so 0x0001 followed by 0xC000 passes.
    if (BrakUpdateLe16(data + kBrakUpdateHeaderModuleIdWord * 2) != 1 ||
        (BrakUpdateLe16(data + (kBrakUpdateHeaderModuleIdWord + 1) * 2) & kBrakUpdateHeaderModuleIdHighMask) != 0) {
        KopDebugPrint(kBrakUpdateLog, "Double Update not applicable - LAN Module ID not equal to 0x1\n");
        return KOP_SUCCESS;
    }
    const uint8_t* at = data + kBrakUpdateFirmwareVersionByte;
    // The high word comes first: bytes 06 00 01 80 give 0x0006 and 0x8001, together 0x00068001.
    const uint32_t image_version = uint32_t{BrakUpdateLe16(at)} << 16 | BrakUpdateLe16(at + 2);
    uint32_t running = 0;
    status = _KopBrakGetFirmwareVersionFromFlash(handle, &running);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakUpdateLog, "ERROR 0x%X: Could not read FW Version for module EMP Image\n", status);
        return status;
    }
    // Just an exact match goes on; a newer or an older version in the image ends the step with
    // success.
    if (image_version != running) {
        KopDebugPrint(kBrakUpdateLog, "WARNING: transition FW version do not match running FW version.\n");
        return KOP_SUCCESS;
    }
    KopDebugPrint(kBrakUpdateLog,
                  "Upgrading from NVM Image without Adaptive NVM support to one with this support enabled.\n");
    status = KopGetModuleFromComboImage(handle, kBrakUpdateEmpStaging, image, size, &data, &data_size);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakUpdateLog, "ERROR 0x%X: Cannot get module %d from image\n", status,
                      static_cast<int>(kBrakUpdateEmpStaging));
        return status;
    }
    // The bytes come from module 30 of the image but the target is module 21, so the size passed
    // is that of the staging area.
    status = KopUpdateFlashModule(handle, kBrakUpdateEmpImage, data, data_size);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakUpdateLog, "ERROR 0x%X: Cannot pre-update (DCR185) EMP Image.\n", status);
    }
    return status;
}

// Handles an image that has no module 20 although the device supports it. If the image's map
// structure is recent enough that it should carry the module, the update is refused; otherwise the
// device's module is overwritten with zeros.
uint32_t _KopBrakDowngradePreservationRulesModule(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t size) {
    if (BrakUpdateState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (image == nullptr) return KOP_INVALID_PARAMETER;
    uint8_t* data = nullptr;
    uint32_t data_size = 0;
    // Success here means the image brings its own rules and there is nothing to clean up. Any
    // lookup error is taken as the module being absent.
    if (KopGetModuleFromComboImage(handle, kBrakUpdateRules, image, size, &data, &data_size) == KOP_SUCCESS) {
        return KOP_SUCCESS;
    }
    uint32_t version = 0, structure = 0;
    // The image's shadow RAM read as words: the words are little-endian in the image's bytes.
    const uint32_t words = size / 2;
    // This copy is as large as the whole image and is needed just for the version query, so it is
    // freed before the status is looked at.
    uint16_t* image_words = static_cast<uint16_t*>(KOP_ALLOCATE(size_t{words} * 2 + 2));
    if (image_words == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    for (uint32_t w = 0; w < words; ++w) image_words[w] = BrakUpdateLe16(image + w * 2);
    uint32_t status = _KopBrakGetNvmMapVersion(handle, &version, &structure, image_words, words);
    KOP_FREE(image_words);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakUpdateLog, "ERROR 0x%X: Cannot read map structure version from the image.\n", status);
        return status;
    }
    // The limits differ in kind: on the first generation structure 0x4002 may lack the module and
    // 0x4003 may not, while on other MAC types the duty starts at 0x1005 itself.
    const bool should_carry = handle->MacType == KOP_BRAK_MAC_FIRST_PF ? structure > kBrakUpdateRulesFirstGen
                                                                      : structure >= kBrakUpdateRulesSecondGen;
    // Refusing comes before any write, so the rules on the device are left as they are.
    if (should_carry) {
        KopDebugPrint(kBrakUpdateLog, "ERROR 0x%X: Preservation Rules Module is missing from the image.\n",
                      kBrakUpdateModuleFailed + kBrakUpdateRules);
        return kBrakUpdateModuleFailed + kBrakUpdateRules;
    }
    KopDebugPrint(kBrakUpdateLog, "WARNING: Downgrade to an image without Preservation Rules module.\n");
    uint32_t rules_size = 0;
    // The size is the device's, since the image has no such module to measure.
    status = KopGetFlashModuleSize(handle, kBrakUpdateRules, &rules_size);
    if (status != KOP_SUCCESS) return status;
    uint8_t* zeros = static_cast<uint8_t*>(KOP_ALLOCATE(rules_size));
    if (zeros == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    std::memset(zeros, 0, rules_size);
    KopDebugPrint(kBrakUpdateLog, "Overwriting the Preservation Rules module with zeros for downgrade.\n");
    status = KopUpdateFlashModule(handle, kBrakUpdateRules, zeros, rules_size);
    KOP_FREE(zeros);
    // As with other module writes, the caller gets the code with the module number and the
    // original status goes to the log.
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakUpdateLog, "ERROR 0x%X: Failed to cleanup Preservation Rules Module\n", status);
        return kBrakUpdateModuleFailed + kBrakUpdateRules;
    }
    return KOP_SUCCESS;
}

// Used when the device did not support module 20 before the structured write. Support is queried
// again, and if the newly written firmware has it, the module is written from the image for the
// first time.
uint32_t _KopBrakInitialUpdatePreservationRulesModule(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t size) {
    if (BrakUpdateState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    bool supported = false;
    // A failed query is treated like missing support: the step is left out and counts as success.
    if (_KopBrakIsPreservationRulesModuleSupported(handle, &supported) != KOP_SUCCESS || !supported) return KOP_SUCCESS;
    KopDebugPrint(kBrakUpdateLog, "Waiting after EMPR.\n");
    // This ten-second wait blocks the calling thread, but just on devices that now support the
    // module.
    KopDelayMilliseconds(kBrakUpdateAfterEmprMs);
    KopDebugPrint(kBrakUpdateLog, "Starting initial update of module %d (Preservation Rules module).\n",
                  static_cast<int>(kBrakUpdateRules));
    uint8_t* data = nullptr;
    uint32_t data_size = 0;
    // Here a missing module is an error, whereas the module loop of the structured write passes
    // over it.
    uint32_t status = KopGetModuleFromComboImage(handle, kBrakUpdateRules, image, size, &data, &data_size);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakUpdateLog, "ERROR 0x%X: Cannot get module %d from image\n", status,
                      static_cast<int>(kBrakUpdateRules));
        return status;
    }
    return KopUpdateFlashModule(handle, kBrakUpdateRules, data, data_size);
}

// Sends the OEM post-update command while holding the tools queue. Firmware that does not
// implement the command is reported as success; other errors become
// KOP_ADMIN_QUEUE_COMMAND_FAILED.
uint32_t _KopBrakRunOemPostUpdate(KOP_ADAPTER_HANDLE handle) {
    KopBrakFamilyState* state = BrakUpdateState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    const uint32_t tools = _KopBrakAcquireToolsAq(handle, true);
    if (tools != KOP_SUCCESS) return tools;
    const int32_t sent = brak_aq_oem_post_update(&state->Hw, nullptr, 0, nullptr);
    _KopBrakReleaseToolsAq(handle);
    return sent == BRAK_SUCCESS || sent == BRAK_NOT_IMPLEMENTED ? KOP_SUCCESS : KOP_ADMIN_QUEUE_COMMAND_FAILED;
}

// Runs validation, the prepare step, the EMP pre-update or rules downgrade, the supported modules
// in ascending order, the first rules write and the OEM step, then completes the update. After the
// prepare step has succeeded, errors are carried in status instead of returned, so that the
// completing step and the frees at the end still run.
uint32_t _KopBrakWriteStructuredFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t size, uint32_t flags,
                                           KOP_PROGRESS_CALLBACK progress) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    KopBrakFamilyState* state = BrakUpdateState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // Taken before anything is written, because the new firmware can change the answer. It selects
    // between the downgrade check ahead of the loop and the initial rules write after it.
    bool rules_before = false;
    _KopBrakIsPreservationRulesModuleSupported(handle, &rules_before);
    uint32_t status = KOP_SUCCESS;
    // The mark set for a transition also turns validation off, so it has to be read here before
    // the next statement clears it.
    if ((flags & kBrakUpdateNoValidation) == 0 && state->NvmTransition == 0) {
        status = _KopBrakValidateImageForUpdate(handle, kBrakUpdateValidateAll, image, size);
        if (status != KOP_SUCCESS) return status;
    }
    state->NvmTransition = 0;
    // Last point where a plain return is right: up to here no update step is open and no buffer is
    // allocated.
    status = _KopBrakPrepareUpdate(handle);
    if (status != KOP_SUCCESS) return status;

    status = _KopBrakPreUpdateEmpImage(handle, image, size);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakUpdateLog,
                      "ERROR 0x%X: Cannot pre-update EMP Image to enable support for Adaptive NVM.\n", status);
    } else if (rules_before) {
        // Runs after the pre-update and before the module loop, so an image that lacks required
        // rules is stopped before the loop writes its first module.
        status = _KopBrakDowngradePreservationRulesModule(handle, image, size);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBrakUpdateLog, "ERROR 0x%X: Couldn't perform Preservation Rules Module downgrade.\n",
                          status);
        }
    }

    uint16_t* image_words = nullptr;
    uint16_t* current_words = nullptr;
    if (status == KOP_SUCCESS) {
        // Sized for modules 0 to 27, so the list fits even when all of them are supported.
        uint32_t modules[kBrakUpdateLastModule + 1];
        uint32_t count = 0;
        for (uint32_t module = 0; module <= kBrakUpdateLastModule; ++module) {
            // The list is fixed before the first write. Support is not asked again while modules
            // change, and count stays a steady base for the percentages.
            if (_KopBrakIsFlashModuleSupported(handle, module)) modules[count++] = module;
        }
        state->NvmTransition = 0;
        for (uint32_t k = 0; k < count && status == KOP_SUCCESS; ++k) {
            const uint32_t module = modules[k];
            KopDebugPrint(kBrakUpdateLog, "Updating module %d.\n", static_cast<int>(module));
            uint8_t* data = nullptr;
            uint32_t data_size = 0;
            // A failed lookup has three outcomes: module 12 is skipped with a warning, module 20
            // is skipped silently, and for other modules the error ends the loop.
            const uint32_t found = KopGetModuleFromComboImage(handle, module, image, size, &data, &data_size);
            if (found != KOP_SUCCESS && module == kBrakUpdateMetadata) {
                KopDebugPrint(kBrakUpdateLog,
                              "WARNING: Skipping Metadata module update. The image is not an Adaptive NVM.\n");
            } else if (found != KOP_SUCCESS && module != kBrakUpdateRules) {
                KopDebugPrint(kBrakUpdateLog, "ERROR 0x%X: Cannot get module %d from image\n", found,
                              static_cast<int>(module));
                status = found;
            } else if (found != KOP_SUCCESS || (module == kBrakUpdateNvm && (flags & kBrakUpdateSkipModule7) != 0)) {
                // Nothing to write.
            } else if (module == kBrakUpdateBank) {
                BrakUpdateProgress(progress, 5);
                // Module 0 takes its own path because device fields must be merged into it first.
                // The two buffers it allocates are freed at the end of this function.
                status = BrakUpdateWriteShadowRam(handle, data, data_size, flags, &image_words, &current_words);
            } else {
                const uint32_t written = KopUpdateFlashModule(handle, module, data, data_size);
                if (written != KOP_SUCCESS) {
                    BrakUpdateLogModuleFailure(written, module);
                    // Writing module 7 unsuccessfully, for example, returns the base code plus 7,
                    // which tells the caller where the update stopped.
                    status = kBrakUpdateModuleFailed + module;
                }
            }
            // Skipped modules count as well: with 20 supported modules, finishing the fourth
            // reports 4 * 100 / 20 = 20 percent.
            if (status == KOP_SUCCESS) BrakUpdateProgress(progress, (k + 1) * 100 / count);
        }
    }
    // If support existed before, the loop has already dealt with module 20 and this step is not
    // needed.
    if (status == KOP_SUCCESS && !rules_before) {
        status = _KopBrakInitialUpdatePreservationRulesModule(handle, image, size);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBrakUpdateLog, "ERROR 0x%X: Failed to perform initial update of Preservation Rules Module\n",
                          status);
            status = kBrakUpdateModuleFailed + kBrakUpdateRules;
        }
    }
    // The second generation has no OEM step here; elsewhere it runs after the modules have been
    // written successfully.
    if (status == KOP_SUCCESS && handle->MacType != KOP_BRAK_MAC_SECOND_PF) {
        status = KopRunOemPostUpdate(handle);
        // A device without this command is not a failed update, so the status is set back to
        // success.
        if (status == KOP_NOT_IMPLEMENTED) {
            KopDebugPrint(kBrakUpdateLog, "OEM post update is not implemented.\n");
            status = KOP_SUCCESS;
        } else if (status != KOP_SUCCESS) {
            KopDebugPrint(kBrakUpdateLog, "ERROR: Can't run OEM post update flow\n");
        }
    }
    // Runs after failures too, to close what _KopBrakPrepareUpdate opened.
    const uint32_t end = _KopBrakCompleteUpdate(handle);
    if (end != KOP_SUCCESS) KopDebugPrint(kBrakUpdateLog, "Failed to end update step.\n");
    if (image_words != nullptr) KOP_FREE(image_words);
    if (current_words != nullptr) KOP_FREE(current_words);
    // The earlier error wins; a failure of the completing step is returned just when everything
    // before it succeeded.
    return status != KOP_SUCCESS ? status : end;
}

// Sends the rearrangement command and waits for its end, in up to three attempts. A reported
// failure or a spent time budget leads to another attempt, while failing to get ownership or to
// send the command ends the function at once.
uint32_t _KopBrakRearrangeFlash(KOP_ADAPTER_HANDLE handle, uint8_t direction) {
    KopBrakFamilyState* state = BrakUpdateState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // In blank programming mode the flash ownership is neither taken nor released.
    const bool blank = _KopBrakGetFlashProgrammingMode(handle) == BRAK_FLASH_MODE_BLANK;
    uint32_t status = KOP_SUCCESS;
    bool held = false;
    for (uint32_t attempt = 0; attempt < kBrakUpdateRearrangeAttempts; ++attempt) {
        if (!blank) {
            status = KopAcquireFlashOwnership(handle, 1);
            if (status != KOP_SUCCESS) {
                KopDebugPrint(kBrakUpdateLog, "Can't acquire flash ownership for write.\n");
                break;
            }
            held = true;
        }
        // Leaves with ownership possibly still held; the release after the loop takes care of
        // that.
        if (brak_aq_rearrange_nvm(&state->Hw, direction, nullptr) != BRAK_SUCCESS) {
            KopDebugPrint(kBrakUpdateLog, "Error during execution of rearrangement command.\n");
            status = KOP_FLASH_WRITE_FAILED;
            break;
        }
        bool finished = false, ended = false;
        // The budget counts 100 ms per round whatever a round really takes. The delays and waits
        // for events come on top, so an attempt can last longer than 180 seconds.
        for (uint32_t waited = 0; waited < kBrakUpdateRearrangeBudgetMs && !finished && !ended;
             waited += kBrakUpdateRearrangeStepMs) {
            bool busy = false;
            if (KopIsDriverlessMode()) {
                // In driverless mode completion is learned by polling the base driver; otherwise
                // it is learned from an admin queue event.
                const uint32_t driver = _KopBrakBaseDriverGetUpdateStatus(handle);
                if (driver == KOP_FLASH_BUSY) {
                    KopDelayMilliseconds(kBrakUpdateRearrangeStepMs);
                    // Not a verdict yet: this value is what remains as the result if the budget
                    // runs out while the driver is still busy.
                    status = KOP_TIMEOUT_ERROR;
                    busy = true;
                } else if (driver == KOP_SUCCESS || driver == KOP_FLASH_READING_PROCESS_ACTIVE ||
                           driver == KOP_FLASH_WRITING_PROCESS_ACTIVE) {
                    // Success and an active read or write process all count as the rearrangement
                    // being over; just KOP_FLASH_BUSY means it is still going on.
                    finished = true;
                } else {
                    status = driver;
                    ended = true;
                }
            } else {
                KopDelayMilliseconds(kBrakUpdateRearrangeEventDelayMs);
                // Looks for the completion event of the NVM update opcode, without a buffer for
                // its data.
                const uint32_t event = _KopBrakWaitForAqEvent(handle, brak_aqc_opc_nvm_update, 0, nullptr, 0);
                if (event == KOP_SUCCESS) {
                    finished = true;
                } else if (event == KOP_ADMIN_QUEUE_COMMAND_FAILED) {
                    status = event;  // the 0x0703 event reports a failure
                    ended = true;
                } else {
                    // No 0x0703 event yet (none pending, or only events of other commands).
                    KopDelayMilliseconds(kBrakUpdateRearrangeStepMs);
                    // Like the timeout value in the other branch, this stays as the result if no
                    // event arrives within the budget.
                    status = KOP_NO_RECEIVE_PENDING;
                    busy = true;
                }
            }
            // The progress query serves the log alone; when it fails, the waiting goes on
            // unchanged.
            if (busy) {
                uint8_t percent = 0;
                if (brak_aq_nvm_progress(&state->Hw, &percent, nullptr) == BRAK_SUCCESS) {
                    KopDebugPrint(kBrakUpdateLogProgress, "Flash rearrangemet progress: %d%%.\n", percent);
                } else {
                    KopDebugPrint(kBrakUpdateLogProgress, "Can't read rearrangemet progress.\n");
                }
            }
        }
        if (finished) {
            KopDebugPrint(kBrakUpdateLog, "Flash rearrangement finished successfully.\n");
            // Needed because status may still hold the waiting value left by an earlier busy
            // round.
            status = KOP_SUCCESS;
            break;
        }
        KopDebugPrint(kBrakUpdateLog, "Flash rearrangement failed, %d attempts left.\n",
                      static_cast<int>(kBrakUpdateRearrangeAttempts - attempt - 1));
        // Ownership is given up before the pause and taken again by the next attempt. Clearing
        // held keeps the release after the loop from running a second time for the same claim.
        if (held) KopReleaseFlashOwnership(handle);
        held = false;
        // After the third failed attempt there is nothing to wait for, so the pause is left out.
        if (attempt + 1 < kBrakUpdateRearrangeAttempts) KopDelayMilliseconds(kBrakUpdateRearrangeRetryMs);
    }
    if (held) KopReleaseFlashOwnership(handle);
    return status;
}

// Loads the transition firmware, rearranges the flash, carries the device's fields over, writes
// the flat modules and finally compares ETrack IDs. The first two steps are skipped when already
// done, which lets an interrupted transition be resumed with the same call.
uint32_t _KopBrakTransitionToFlatNvm(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t size, uint32_t flags,
                                     KOP_PROGRESS_CALLBACK progress) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    if (BrakUpdateState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t status = KOP_SUCCESS;
    const char* failure = nullptr;
    // The loop body runs once; break serves as the jump to the common failure handling below, with
    // failure naming the step.
    do {
        if (_KopBrakIsTransitionFwLoaded(handle)) {
            KopDebugPrint(kBrakUpdateLog, "Transition to flat FW is already loaded.\n");
        } else {
            // The transition firmware lies right behind the image's NVM bank.
            uint32_t bank_size = 0;
            uint16_t pointer = 0;
            uint8_t* bank = nullptr;
            uint32_t bank_bytes = 0;
            status = KopGetModuleFromComboImage(handle, kBrakUpdateBank, image, size, &bank, &bank_bytes);
            if (status == KOP_SUCCESS) {
                // The size of module 14 is taken from the image's shadow RAM rather than from the
                // device, because the firmware's place depends on the image's own layout.
                status = KopGetFlashModuleSizeFromBuffer(handle, kBrakUpdateNvmBank, bank, bank_bytes, &bank_size);
            }
            if (status != KOP_SUCCESS) {
                failure = "Can't read NVM bank module size from image.\n";
                break;
            }
            pointer = BrakUpdateLe16(bank + kBrakUpdateNvmBankPointerWord * 2);
            const uint64_t sectors = pointer & kBrakUpdatePointerValue;
            const uint64_t offset =
                (pointer & kBrakUpdatePointerInSectors) != 0 ? sectors << kBrakUpdateSectorShift : uint64_t{pointer};
            // With a sector pointer of 0x8100 the bank begins at 0x100000; for a bank of 0x80000
            // bytes the firmware then starts at 0x180000.
            const uint64_t start = offset + bank_size;
            uint32_t firmware_size = 0;
            if (start > size) {
                failure = "NVM bank 2 is beyond NVM size.\n";
                status = KOP_FLASH_IMAGE_BAD;
                break;
            }
            // The size comes from the device because the bytes go into its module 21.
            status = KopGetFlashModuleSize(handle, kBrakUpdateEmpImage, &firmware_size);
            if (status != KOP_SUCCESS) {
                failure = "Can't read EMP image module size.\n";
                break;
            }
            // The whole firmware must lie inside the image, since the update call reads that many
            // bytes from this place.
            if (start + firmware_size > size) {
                failure = "NVM bank 2 is beyond NVM size.\n";
                status = KOP_FLASH_IMAGE_BAD;
                break;
            }
            status = KopUpdateFlashModule(handle, kBrakUpdateEmpImage, image + start, firmware_size);
            if (status != KOP_SUCCESS) {
                failure = "Can't write transition FW during transition to flat NVM.\n";
                break;
            }
        }
        BrakUpdateProgress(progress, 5);
        uint16_t control = 0;
        status = KopReadEeprom16(handle, kBrakUpdateControlWord, &control);
        if (status != KOP_SUCCESS) {
            failure = "Error: Can't read NVM control word from device.\n";
            break;
        }
        // The control word is read from the device after the firmware is in place. A flash that is
        // flat already, as in a resumed transition, must not be rearranged again.
        if ((control & kBrakUpdateControlFlat) == 0) {
            status = _KopBrakRearrangeFlash(handle, kBrakUpdateRearrangeToFlat);
            if (status != KOP_SUCCESS) {
                failure = "Flash rearrangement failed.\n";
                break;
            }
        }
        BrakUpdateProgress(progress, 10);
        // Ownership covers just the preservation step, which works on the shadow RAM directly.
        status = KopAcquireFlashOwnership(handle, 1);
        if (status != KOP_SUCCESS) {
            failure = "Can't acquire flash ownership for write.\n";
            break;
        }
        // Has to come after the rearrangement and before the module writes, so that the device's
        // fields are in place when the flat modules are written.
        status = _KopBrakPreserveFieldsInTransitionToFlat(handle, flags, reinterpret_cast<uint16_t*>(image), size / 2);
        if (status != KOP_SUCCESS) {
            failure = "Can't create PFA during transition to flat.\n";
            break;
        }
        // The fields are in the shadow RAM: the module updates take ownership themselves.
        KopReleaseFlashOwnership(handle);
        BrakUpdateProgress(progress, 15);
        // With the transition mark set by the caller, this writes module 14 before module 7. Its
        // progress reports continue from 15 with 50 and 100.
        status = _KopBrakWriteFlatFlashImage(handle, image, size, flags, progress);
        if (status != KOP_SUCCESS) {
            failure = "Can't write flat NVM during transition to flat.\n";
            break;
        }
        uint32_t device_etrack = 0;
        status = KopReadETrackId(handle, &device_etrack);
        if (status != KOP_SUCCESS) {
            failure = "Can't read ETrack ID from device.\n";
            break;
        }
        const uint8_t* at = image + kBrakUpdateEtrackByte;
        // The low word is stored first: bytes 34 12 00 80 give 0x80001234.
        const uint32_t image_etrack = uint32_t{BrakUpdateLe16(at + 2)} << 16 | BrakUpdateLe16(at);
        KopDebugPrint(kBrakUpdateLog, "Device Etrack ID %#X, Image Etrack ID %#X.\n", device_etrack, image_etrack);
        // The module writes have all reported success by now; this comparison confirms that the
        // device really shows the new image's ID.
        if (device_etrack != image_etrack) {
            failure = "Device Etrack Id doesn't mach with image ETrack Id - update failed.\n";
            status = KOP_FLASH_WRITE_FAILED;
            break;
        }
    } while (false);
    if (failure != nullptr) {
        KopDebugPrint(kBrakUpdateLog, "%s", failure);
        KopReleaseFlashOwnership(handle);
    }
    return status;
}

// Rearranges the flash if it is still flat, carries the fields over and then runs the structured
// write. Unlike the opposite direction, it cannot load the transition firmware itself and needs it
// to be running.
uint32_t _KopBrakTransitionToStructuredNvm(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t size, uint32_t flags,
                                           KOP_PROGRESS_CALLBACK progress) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    if (BrakUpdateState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // Checked before anything is changed, because without this firmware the rearrangement cannot
    // be done.
    if (!_KopBrakIsTransitionFwLoaded(handle)) {
        KopDebugPrint(kBrakUpdateLog, "Error. TFW is not loaded, transition can't be completed.\n");
        return KOP_FLASH_IMAGE_BAD;
    }
    uint16_t control = 0;
    uint32_t status = KopReadEeprom16(handle, kBrakUpdateControlWord, &control);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakUpdateLog, "Error: Can't read NVM control word from device.\n");
        return status;
    }
    // In a resumed transition the flash is structured already and this step is passed over.
    if ((control & kBrakUpdateControlFlat) != 0) {
        status = _KopBrakRearrangeFlash(handle, kBrakUpdateRearrangeToStructured);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBrakUpdateLog, "Flash rearrangement failed in transition to structured NVM.\n");
            return status;
        }
    }
    // Must precede the structured write, which is told below to leave preservation out.
    status =
        _KopBrakPreserveFieldsInTransitionToStructured(handle, flags, reinterpret_cast<uint16_t*>(image), size / 2);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakUpdateLog, "Preservation faild in transition to structured NVM.\n");
        return status;
    }
    // Adding 0x8000000A turns off both preservation steps for module 0, as the fields have just
    // been handled, and makes the image write get 1 for its MAC argument. The transition mark is
    // still set at this point, so validation is skipped too.
    status = _KopBrakWriteStructuredFlashImage(handle, image, size, flags | kBrakUpdatePreservationBits, progress);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakUpdateLog, "Structured to structured update failed during transition to structured NVM.\n");
    }
    return status;
}

// Entry point for a whole image: claims the tools queue, changes the reset delay register, finds
// the update type and runs the matching writer. Once the register is saved there is no early
// return, so its value is restored and the queue released whatever the outcome.
uint32_t _KopBrakWriteSharedFlashImageEx(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t size, uint32_t flags,
                                         KOP_PROGRESS_CALLBACK progress) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    KopBrakFamilyState* state = BrakUpdateState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (image == nullptr) return KOP_INVALID_PARAMETER;
    // An image of 0x3FFFFF bytes is refused; 0x400000 bytes, 4 MiB, is the smallest accepted.
    if (size <= kBrakUpdateMinimumImage) {
        KopDebugPrint(kBrakUpdateLog, "Incorrect image size (image to small).\n");
        return KOP_FLASH_IMAGE_BAD;
    }
    // Cleared at the start so that a level recorded by an earlier update does not carry over into
    // this one.
    state->RequiredResetLevel = BRAK_RESET_LEVEL_NONE;
    uint32_t status = _KopBrakAcquireToolsAq(handle, true);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakUpdateLog, "Can't acquire tool AQ.\n");
        return status;
    }
    uint32_t saved_delay = 0;
    // The old value has to be read before the next statement overwrites it.
    _KopBrakReadMacRegisterSafe32(handle, kBrakUpdateResetDelayRegister, &saved_delay);
    _KopBrakWriteMacRegisterSafe32(handle, kBrakUpdateResetDelayRegister, kBrakUpdateResetDelayDuringWrite);

    uint32_t type = 0;
    uint32_t recovery = 0;
    status = _KopBrakGetUpdateType(handle, &type, image, size);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakUpdateLog, "Can't retrieve required update type.\n");
    } else if ((status = KopGetFirmwareRecoveryMode(handle, &recovery)) != KOP_SUCCESS) {
        KopDebugPrint(kBrakUpdateLog, "Can't get reocovery mode type.\n");
    } else {
        if (recovery != 0) {
            KopDebugPrint(kBrakUpdateLog,
                          "Recovery mode detected, skipping preservation, preserved fields could be corrupted.\n");
            // The caller's flags are kept and these are added. They contain all three preservation
            // bits, so the flat write preserves nothing and the structured write skips both of its
            // preservation steps.
            flags |= kBrakUpdateRecoveryFlags;
        }
        switch (type) {
            case kBrakUpdateFlat: {
                uint16_t switch_word = 0;
                status = BrakUpdateImageWord(handle, image, size, kBrakUpdateBankSwitchWord, &switch_word);
                if (status != KOP_SUCCESS) {
                    KopDebugPrint(kBrakUpdateLog, "Error: Both SR basic banks are invalid.\n");
                    break;
                }
                if ((switch_word & kBrakUpdateBankSwitchBit) != 0) {
                    // The bank switch must succeed before the flat write begins; otherwise the
                    // device keeps its old modules and the error is returned.
                    status = _KopBrakSwitchNvmBank(handle);
                    if (status != KOP_SUCCESS) {
                        KopDebugPrint(kBrakUpdateLog, "Error: can't switch NVM banks for transition to structured.\n");
                        break;
                    }
                    BrakUpdateProgress(progress, 5);
                }
                status = _KopBrakWriteFlatFlashImage(handle, image, size, flags, progress);
                break;
            }
            case kBrakUpdateStructured:
                status = _KopBrakWriteStructuredFlashImage(handle, image, size, flags, progress);
                break;
            case kBrakUpdateToFlat:
                // The mark tells the flat write to put module 14 first.
                state->NvmTransition = 1;
                status = _KopBrakTransitionToFlatNvm(handle, image, size, flags, progress);
                break;
            case kBrakUpdateToStructured:
                // The mark makes the structured write skip validation of the image.
                state->NvmTransition = 1;
                status = _KopBrakTransitionToStructuredNvm(handle, image, size, flags, progress);
                break;
            default:
                KopDebugPrint(kBrakUpdateLog, "Not supported update type.\n");
                break;
        }
    }
    // The writers clear the mark when they use it, but a transition that fails earlier leaves it
    // set, which would affect the next update.
    state->NvmTransition = 0;
    // Restored before the queue is released, in the reverse order of the setup.
    _KopBrakWriteMacRegisterSafe32(handle, kBrakUpdateResetDelayRegister, saved_delay);
    _KopBrakReleaseToolsAq(handle);
    return status;
}

// Compares the supported modules from 1 to 27 with the image and stops at the first mismatch or
// error. Module 0 is left out of the comparison. The tools queue is held throughout, so each way
// out after the claim has to release it.
uint32_t _KopBrakVerifyNvm(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t size, uint32_t* failed_module,
                           uint32_t* detail, KOP_PROGRESS_CALLBACK progress) {
    if (BrakUpdateState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t status = _KopBrakAcquireToolsAq(handle, true);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakUpdateLog, "%s: Error: Unable to acquire admin queue \n", __func__);
        return status;
    }
    uint32_t version = 0, structure = 0;
    status = _KopBrakGetNvmMapVersion(handle, &version, &structure, nullptr, 0);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakUpdateLog, "ERROR: Failed to get NVM map version\n");
        _KopBrakReleaseToolsAq(handle);
        return status;
    }
    // Version 0x100016 qualifies by itself; otherwise the version must be above 0x200010, so
    // 0x200010 does not qualify and 0x200011 does.
    const bool with_5_and_6 = version == kBrakUpdateVerifyMapExact || version > kBrakUpdateVerifyMapAbove;
    uint32_t modules[kBrakUpdateLastModule + 1];
    uint32_t count = 0;
    for (uint32_t module = 1; module <= kBrakUpdateLastModule; ++module) {
        // Leaving these modules out while the list is built keeps them out of the count behind the
        // percentages.
        if (!with_5_and_6 && (module == kBrakUpdateModule5 || module == kBrakUpdateModule6)) continue;
        if (_KopBrakIsFlashModuleSupported(handle, module)) modules[count++] = module;
    }
    for (uint32_t k = 0; k < count && status == KOP_SUCCESS; ++k) {
        const uint32_t module = modules[k];
        bool skip = false;
        if (module == kBrakUpdateMetadata) {
            uint8_t in_image = 0, in_flash = 0;
            // Module 12 can be compared just when image and device are both adaptive. If neither
            // is, it is skipped; if one is, the two cannot match and verification fails.
            status = _KopBrakIsAdaptiveNvmEnabled(handle, image, size, &in_image, &in_flash);
            if (status != KOP_SUCCESS) break;
            if (in_image == 0 && in_flash == 0) {
                skip = true;
            } else if (in_image == 0 || in_flash == 0) {
                KopDebugPrint(kBrakUpdateLog,
                              "%s: Error 0x%X - Adaptive NVM is not supported in both Image and Flash\n", __func__,
                              KOP_FLASH_IMAGE_BAD);
                status = KOP_FLASH_IMAGE_BAD;
                break;
            }
        }
        if (!skip) {
            status = _KopGenericVerifyNvmModule(handle, image, size, module, detail, nullptr);
            if (status != KOP_SUCCESS) {
                // Written just when a module's comparison fails, so a caller should give it a
                // starting value of its own.
                if (failed_module != nullptr) *failed_module = module;
                KopDebugPrint(kBrakUpdateLog, "%s: Error 0x%X - module %d verification failed\n", __func__, status,
                              static_cast<int>(module));
                break;
            }
        }
        // A skipped module moves the progress on as well, so a complete run ends at 100.
        BrakUpdateProgress(progress, (k + 1) * 100 / count);
    }
    _KopBrakReleaseToolsAq(handle);
    return status;
}
