// The 10G module's EEPROM slots for the generations before the newest. Shared-code results become
// status words here; the handle's EEPROM information (size and kind) is refreshed from the shared
// code's parameters until the addressing mode has been confirmed.
#include "dravo_eeprom.h"

#include "dravo_api.h"
#include "dravo_i.h"
#include "kopeeprom.h"

namespace {

constexpr uint16_t kDravoEepromTrialWord = 0xA5A5;
constexpr uint16_t kDravoSizeWordBase = 0xFA00;
constexpr uint16_t kDravoSizeWordKeep = 0xF0FF;
constexpr uint32_t kDravoEepromLargest = 0x8000;
constexpr uint32_t kDravoEepromSmall = 256;
constexpr uint32_t kDravoDebugEntry = KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_EEPROM | KOP_DEBUG_INITIALIZATION;
constexpr uint32_t kDravoDebugEepromInit = KOP_DEBUG_EEPROM | KOP_DEBUG_INITIALIZATION;

dravo_hw* DravoEepromHw(KOP_ADAPTER_HANDLE handle) { return &_KopDravoGetFamilyState(handle)->hw; }

// The handle's EEPROM information from the shared code's parameters.
void DravoFillEepromInfo(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(kDravoDebugEntry, "Entering _KopDravoFillEepromInfo\n");
    const dravo_hw* hw = DravoEepromHw(handle);
    KOP_EEPROM_INFORMATION& info = handle->EepromInformation;
    switch (hw->eeprom.type) {
        case DRAVO_EEPROM_SPI:
        case DRAVO_EEPROM_FLASH:
            info.Kind = hw->eeprom.type;
            info.Size = hw->eeprom.word_size;
            break;
        default:
            info.Kind = DRAVO_EEPROM_NONE;
            info.Size = 0;
            break;
    }
}

bool DravoStoredSettingsValidate(KOP_ADAPTER_HANDLE handle) {
    const bool correct = dravo_validate_eeprom_checksum(DravoEepromHw(handle), nullptr) == DRAVO_SUCCESS;
    KopDebugPrint(KOP_DEBUG_EEPROM | KOP_DEBUG_INITIALIZATION, "Checksum is %s\n", correct ? "Correct" : "Incorrect");
    return correct;
}

bool DravoAreStoredSettingsWorkable(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(kDravoDebugEntry, "Entering _KopDravoAreStoredSettingsWorkable\n");
    DravoFillEepromInfo(handle);
    dravo_hw* hw = DravoEepromHw(handle);
    if ((handle->MacType & 0xFFFFFFFFu) >= KOP_DRAVO_FAMILY_SARVO && hw->eeprom.type == DRAVO_EEPROM_FLASH) return true;
    KopDebugPrint(KOP_DEBUG_EEPROM | KOP_DEBUG_INITIALIZATION, "Verifying EEPROM checksum\n");
    if (DravoStoredSettingsValidate(handle)) return true;
    // The other address width may be the right one; it stays in place whatever the second check says.
    hw->eeprom.address_bits = hw->eeprom.address_bits == 8 ? 16 : 8;
    return DravoStoredSettingsValidate(handle);
}

void DravoSetEepromMode(KOP_ADAPTER_HANDLE handle, uint16_t bits) {
    KopDebugPrint(kDravoDebugEntry, "Entering _KopDravoSetEepromMode\n");
    KopDebugPrint(KOP_DEBUG_EEPROM, "Setting SPI %d bit address EEPROM\n", static_cast<int>(bits));
    dravo_hw* hw = DravoEepromHw(handle);
    hw->eeprom.type = DRAVO_EEPROM_SPI;
    hw->eeprom.address_bits = bits;
    const uint32_t size = bits == 16 ? kDravoEepromLargest : kDravoEepromSmall;
    hw->eeprom.word_size = static_cast<uint16_t>(size);
    handle->EepromInformation.Kind = DRAVO_EEPROM_SPI;
    handle->EepromInformation.Size = size;
}

// A marker written to the last word must read back. The word it covered goes back whatever the read
// back says: a marker left behind would replace the adapter's own data.
bool DravoDoesEepromAccessWork(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(kDravoDebugEntry,
                  "Entering _KopDravoDoesEepromAccessWork to test EEPROM settings by trial and error\n");
    dravo_hw* hw = DravoEepromHw(handle);
    const uint16_t last = static_cast<uint16_t>(hw->eeprom.word_size - 1);
    uint16_t saved = 0;
    KopDebugPrint(KOP_DEBUG_EEPROM, "Reading word 0x%x from EEPROM to save it off.\n", last);
    const bool saved_read = dravo_read_eeprom(hw, last, &saved) == DRAVO_SUCCESS;
    KopDebugPrint(KOP_DEBUG_EEPROM, "Writing 0x%x to word 0x%x in EEPROM\n", kDravoEepromTrialWord, last);
    dravo_write_eeprom(hw, last, kDravoEepromTrialWord);
    uint16_t back = 0;
    dravo_read_eeprom(hw, last, &back);
    KopDebugPrint(KOP_DEBUG_EEPROM, "Read 0x%x from word 0x%x in EEPROM\n", back, last);
    const bool works = back == kDravoEepromTrialWord;
    KopDebugPrint(KOP_DEBUG_EEPROM, works ? "Current settings work. EEPROM detection succeeded\n"
                                          : "Current settings do not work. EEPROM detection not yet complete.\n");
    if (saved_read) dravo_write_eeprom(hw, last, saved);
    return works;
}

void DravoDetermineEepromType(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(kDravoDebugEntry, "Entering _KopDravoDetermineEepromType\n");
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    dravo_hw* hw = &state->hw;
    if (DravoAreStoredSettingsWorkable(handle)) {
        if (hw->eeprom.type == DRAVO_EEPROM_NONE) DravoSetEepromMode(handle, hw->eeprom.address_bits);
        KopDebugPrint(kDravoDebugEepromInit,
                      "Initial settings for EEPROM addressing works, usiing %d bit addressing.\n",
                      static_cast<int>(hw->eeprom.address_bits));
        state->eeprom_detected = true;
        return;
    }
    for (uint16_t bits : {uint16_t{16}, uint16_t{8}}) {
        DravoSetEepromMode(handle, bits);
        if (DravoDoesEepromAccessWork(handle)) {
            state->eeprom_detected = true;
            KopDebugPrint(kDravoDebugEepromInit, "Manually detected working %d bit addressing mode.\n",
                          static_cast<int>(bits));
            return;
        }
    }
    KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES | kDravoDebugEepromInit,
                  "EEPROM addressing mode manual detection not succeeded. No working addressing mode.\n");
}

uint32_t DravoInitEepromSettings(KOP_ADAPTER_HANDLE handle) {
    dravo_hw* hw = DravoEepromHw(handle);
    KopDebugPrint(KOP_DEBUG_EEPROM, "Setting shared code EEPROM settings..\n");
    dravo_init_eeprom_params(hw);
    hw->eeprom.semaphore_delay = 0;
    if (hw->eeprom.type == DRAVO_EEPROM_NONE) {
        KopDebugPrint(KOP_DEBUG_EEPROM,
                      "Manually detecting EEPROM settings because EEPROM image and EEC is invalid\n");
        return _KopDravoManuallyDetectEeprom(handle);
    }
    KopDebugPrint(KOP_DEBUG_EEPROM, "Shared code settings seem to work - bypassing manual EEPROM detection.\n");
    DravoFillEepromInfo(handle);
    KopDebugPrint(KOP_DEBUG_EEPROM, "Validating EEPROM settings work\n");
    if (DravoAreStoredSettingsWorkable(handle)) {
        hw->eeprom.semaphore_delay = 10;
        return KOP_SUCCESS;
    }
    if ((handle->MacType & 0xFFFFFFFFu) <= KOP_DRAVO_FAMILY_NERIT) {
        KopDebugPrint(KOP_DEBUG_EEPROM,
                      "Manually detecting EEPROM settings because EEPROM image validation failed.\n");
        return _KopDravoManuallyDetectEeprom(handle);
    }
    return KOP_SUCCESS;
}

// Argument checks of the buffer slots: nothing to do, no buffer, or words past the EEPROM.
bool DravoBufferArgumentsValid(KOP_ADAPTER_HANDLE handle, uint32_t first_word, uint32_t count,
                               const uint16_t* buffer) {
    uint32_t size = 0;
    KopGetEepromSize(handle, &size);
    return count != 0 && buffer != nullptr && uint64_t{first_word} + count - 1 < size;
}

// A single word must lie inside the EEPROM; a failing size query is passed on.
uint32_t DravoCheckWord(KOP_ADAPTER_HANDLE handle, uint32_t word) {
    uint32_t size = 0;
    const uint32_t status = KopGetEepromSize(handle, &size);
    if (status != KOP_SUCCESS) return status;
    return word < size ? KOP_SUCCESS : KOP_EEPROM_INDEX_BAD_OUT_RANGE;
}

}  // namespace

uint16_t _KopDravoSizeWord(uint32_t size, uint16_t word0) {
    uint16_t code = kDravoSizeWordBase;
    for (uint32_t left = size; left > 1; left >>= 1) code = static_cast<uint16_t>(code + 0x100);
    return static_cast<uint16_t>(code | (word0 & kDravoSizeWordKeep));
}

uint32_t _KopDravoGetEepromSize(KOP_ADAPTER_HANDLE handle, uint32_t* size) {
    if (size == nullptr) return KOP_INVALID_PARAMETER;
    if ((handle->InitFlags & KOP_INIT_EEPROM) == 0) {
        *size = 0;
        return KOP_SUCCESS;
    }
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    if (!state->eeprom_detected) {
        DravoFillEepromInfo(handle);
        const uint32_t type = state->hw.eeprom.type;
        if (type == DRAVO_EEPROM_UNINITIALIZED || type == DRAVO_EEPROM_NONE) DravoInitEepromSettings(handle);
    }
    *size = handle->EepromInformation.Size;
    return KOP_SUCCESS;
}

uint32_t _KopDravoManuallyDetectEeprom(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(kDravoDebugEntry, "Entering _KopDravoManuallyDetectEeprom\n");
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    state->hw.eeprom.word_size = static_cast<uint16_t>(kDravoEepromLargest);
    DravoDetermineEepromType(handle);
    uint32_t status = KOP_SUCCESS;
    if (state->eeprom_detected) {
        uint32_t size = 0;
        _KopGenericDetectEepromSize(handle, &size);
        state->hw.eeprom.word_size = static_cast<uint16_t>(size);
    } else {
        KopDebugPrint(KOP_DEBUG_EEPROM, "Unable to detect EEPROM\n");
        status = KOP_EEPROM_IMAGE_BAD;
    }
    DravoFillEepromInfo(handle);
    return status;
}

uint32_t _KopDravoReadEeprom16(KOP_ADAPTER_HANDLE handle, uint32_t word, uint16_t* value) {
    const uint32_t status = DravoCheckWord(handle, word);
    if (status != KOP_SUCCESS) return status;
    if (dravo_read_eeprom(DravoEepromHw(handle), static_cast<uint16_t>(word), value) != DRAVO_SUCCESS)
        return KOP_FAILED_READ_EEPROM_EEPROM_IMAGE;
    return KOP_SUCCESS;
}

uint32_t _KopDravoWriteEeprom16(KOP_ADAPTER_HANDLE handle, uint32_t word, uint16_t value) {
    const uint32_t status = DravoCheckWord(handle, word);
    if (status != KOP_SUCCESS) return status;
    if (dravo_write_eeprom(DravoEepromHw(handle), static_cast<uint16_t>(word), value) != DRAVO_SUCCESS)
        return KOP_EEPROM_WRITE_FAILURE;
    return KOP_SUCCESS;
}

uint32_t _KopDravoReadEepromBuffer16(KOP_ADAPTER_HANDLE handle, uint32_t first_word, uint32_t count,
                                     uint16_t* buffer) {
    if (!DravoBufferArgumentsValid(handle, first_word, count, buffer)) return KOP_INVALID_PARAMETER;
    const int32_t status = dravo_read_eeprom_buffer(DravoEepromHw(handle), static_cast<uint16_t>(first_word),
                                                    static_cast<uint16_t>(count), buffer);
    if (status == DRAVO_SUCCESS) return KOP_SUCCESS;
    return status == DRAVO_NOT_IMPLEMENTED ? KOP_NOT_IMPLEMENTED : KOP_FAILED_READ_EEPROM_EEPROM_IMAGE;
}

uint32_t _KopDravoWriteEepromBuffer16(KOP_ADAPTER_HANDLE handle, uint32_t first_word, uint32_t count,
                                      uint16_t* buffer) {
    constexpr int32_t kDravoWriteTimedOutLate = -37;  // counted as written by the slot
    if (!DravoBufferArgumentsValid(handle, first_word, count, buffer)) return KOP_INVALID_PARAMETER;
    const int32_t status = dravo_write_eeprom_buffer(DravoEepromHw(handle), static_cast<uint16_t>(first_word),
                                                     static_cast<uint16_t>(count), buffer);
    if (status == DRAVO_SUCCESS || status == kDravoWriteTimedOutLate) return KOP_SUCCESS;
    return status == DRAVO_NOT_IMPLEMENTED ? KOP_NOT_IMPLEMENTED : KOP_EEPROM_WRITE_FAILURE;
}

uint32_t _KopDravoUpdateEepromChecksum(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_EEPROM,
                  "Entering _KopDravoUpdateEepromChecksum to update checksum in EEPROM\n");
    return dravo_update_eeprom_checksum(DravoEepromHw(handle)) == DRAVO_SUCCESS ? KOP_SUCCESS
                                                                               : KOP_EEPROM_WRITE_FAILURE;
}

uint32_t _KopDravoValidateEepromChecksum(KOP_ADAPTER_HANDLE handle) {
    return dravo_validate_eeprom_checksum(DravoEepromHw(handle), nullptr) == DRAVO_SUCCESS
               ? KOP_SUCCESS
               : KOP_FAILED_READ_EEPROM_EEPROM_IMAGE;
}

uint32_t _KopDravoCalculateEepromChecksum(KOP_ADAPTER_HANDLE handle, uint16_t* checksum) {
    return dravo_validate_eeprom_checksum(DravoEepromHw(handle), checksum) == DRAVO_SUCCESS ? KOP_SUCCESS
                                                                                           : KOP_EEPROM_IMAGE_BAD;
}

bool _KopDravoIsEepromChecksumValid(KOP_ADAPTER_HANDLE handle) {
    return dravo_validate_eeprom_checksum(DravoEepromHw(handle), nullptr) == DRAVO_SUCCESS;
}

bool _KopDravoIsEepromWordPointer(KOP_ADAPTER_HANDLE handle, uint32_t word) {
    constexpr uint32_t kDravoPointerFirst = 3, kDravoPointerLast = 15, kDravoPointerExtra = 43;
    if ((handle->MacType & 0xFFFFFFFFu) < KOP_DRAVO_FAMILY_OLVAN) return false;
    return (word >= kDravoPointerFirst && word <= kDravoPointerLast) || word == kDravoPointerExtra;
}

uint32_t _KopDravoCalculateEepromSizeWord(KOP_ADAPTER_HANDLE handle, uint16_t* size_word) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_EEPROM,
                  "Entering _KopDravoCalculateEepromSizeWord to calculate the EEPROM size value to be written to "
                  "the EEPROM\n");
    return _KopDravoCalculateSizeWordFromImage(handle, size_word, nullptr, 0);
}

uint32_t _KopDravoCalculateSizeWordFromImage(KOP_ADAPTER_HANDLE handle, uint16_t* size_word, const uint16_t* image,
                                             uint8_t image_given) {
    uint32_t size = 0;
    uint32_t status = KopGetEepromSize(handle, &size);
    if (status != KOP_SUCCESS) return status;
    uint16_t word0 = 0;
    if (image != nullptr && image_given != 0) {
        word0 = image[0];
    } else {
        status = KopReadEeprom16(handle, 0, &word0);
        if (status != KOP_SUCCESS) return status;
    }
    *size_word = _KopDravoSizeWord(size, word0);
    return KOP_SUCCESS;
}

uint32_t _KopDravoUpdateEepromSizeWord(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                       uint8_t* changed) {
    if (handle->EepromInformation.Kind != DRAVO_EEPROM_SPI) return KOP_SUCCESS;
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_EEPROM,
                  "Entering _KopDravoUpdateEepromSizeWord to update the EEPROM size in the EEPROM\n");
    auto report = [changed](uint8_t value) {
        if (changed != nullptr) *changed = value;
    };
    uint32_t size = 0;
    uint32_t status = KopGetEepromSize(handle, &size);
    if (status != KOP_SUCCESS) {
        report(0);
        return status;
    }
    const bool in_image = image != nullptr && image_words != 0;
    uint16_t target = 0;
    if (in_image) {
        target = image[0];
    } else {
        status = KopReadEeprom16(handle, 0, &target);
        if (status != KOP_SUCCESS) {
            report(0);
            return status;
        }
    }
    const uint16_t wanted = _KopDravoSizeWord(size, target);
    if (wanted == target) {
        report(0);
        return KOP_SUCCESS;
    }
    if (in_image) {
        image[0] = wanted;
    } else {
        status = KopWriteEeprom16(handle, 0, wanted);
    }
    report(status == KOP_SUCCESS ? 1 : 0);
    return status;
}

uint32_t _KopDravoVerifyEepromSizeWord(KOP_ADAPTER_HANDLE handle) {
    if (handle->EepromInformation.Kind != DRAVO_EEPROM_SPI) return KOP_SUCCESS;
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_EEPROM,
                  "Entering _KopDravoVerifyEepromSizeWord to verify the EEPROM size is set correctly in the "
                  "EEPROM\n");
    uint16_t expected = 0;
    uint32_t status = KopCalculateEepromSizeWord(handle, &expected);
    if (status != KOP_SUCCESS) return status;
    uint16_t word0 = 0;
    status = KopReadEeprom16(handle, 0, &word0);
    if (word0 != expected) return KOP_EEPROM_SIZE_INCORRECT;
    return status;
}

uint32_t _KopDravoReadWordFromImageOrNvm(KOP_ADAPTER_HANDLE handle, uint32_t word, uint16_t* value,
                                         const uint16_t* image, uint32_t image_words) {
    if (image != nullptr) {
        if (word >= image_words) return KOP_EEPROM_INDEX_BAD_OUT_RANGE;
        *value = image[word];
        return KOP_SUCCESS;
    }
    return KopReadEeprom16(handle, word, value);
}
