// 40G flash modules: which modules are signed, staging-area sizes taken from a given shadow RAM,
// the module-pointer test used by shadow-RAM image writes, and finding a module inside an NVM
// image held in memory (a combo image), read with the layout of the device it is meant for.
#include <cstring>

#include "brak_eeprom.h"
#include "brak_flash.h"
#include "brak_i.h"
#include "brak_i_ops.h"

namespace {

constexpr uint32_t kBrakModulesLog = KOP_DEBUG_FLASH;
constexpr uint32_t kBrakModulesBank = 0;
constexpr uint32_t kBrakModulesNvm = 7;
constexpr uint32_t kBrakModulesNvmBank = 14;
constexpr uint32_t kBrakModulesRoUpdate = 39;
// Byte offset of the second shadow-RAM bank, tried when the bank at offset 0 fails its check.
constexpr uint32_t kBrakModulesBank1 = 0x10000;
// The top two bits of a bank's first byte must read 01, so 0x4A passes while 0x0A and 0xCA fail.
constexpr uint8_t kBrakModulesValidMask = 0xC0;
constexpr uint8_t kBrakModulesValid = 0x40;
constexpr uint16_t kBrakModulesSecondCopy = 0x0020;  // control word: the second copy of module 14 is active
constexpr uint16_t kBrakModulesInSectors = 0x8000;
// Serves as the mask for the low 15 bits and, when they are all set, as the mark of an unset
// pointer: 0x7FFF and 0xFFFF both mean there is no module.
constexpr uint16_t kBrakModulesPointerValue = 0x7FFF;
constexpr uint32_t kBrakModulesNvmPointerWord = 0x05;
constexpr uint32_t kBrakModulesLateFirmware = 0x40016;  // later first-generation firmware: 0x44, 0x4D are pointers
constexpr uint32_t kBrakModulesRulesWord = 0x70;
constexpr uint32_t kBrakModulesRulesFpaWord = 0x71;

// Module pointer words of the second generation; every other MAC type has 0x03 in front as well.
constexpr uint8_t kBrakModulesPointerWords[] = {0x04, 0x05, 0x09, 0x0B, 0x0C, 0x0E, 0x0F,
                                                0x3D, 0x40, 0x42, 0x44, 0x46, 0x4D};

// A failed query counts as no support, so the caller needs no separate error path.
bool BrakModulesRules(KOP_ADAPTER_HANDLE handle) {
    bool supported = false;
    return _KopBrakIsPreservationRulesModuleSupported(handle, &supported) == KOP_SUCCESS && supported;
}

// A little-endian word of the image; false when it does not lie wholly inside the image.
bool BrakModulesImageWord(const uint8_t* image, uint32_t length, uint64_t byte_offset, uint16_t* value) {
    // The 64-bit offset keeps the sum from wrapping; with a length of 10, offset 8 passes and
    // offset 9 fails.
    if (byte_offset + 2 > length) return false;
    *value = static_cast<uint16_t>(image[byte_offset] | image[byte_offset + 1] << 8);
    return true;
}

// The length test comes first, so an empty image yields false without a read. Just the first byte
// is examined here; later reads check their own bounds.
bool BrakModulesBankValid(const uint8_t* image, uint32_t length, uint32_t bank) {
    return bank < length && (image[bank] & kBrakModulesValidMask) == kBrakModulesValid;
}

}  // namespace

// Answers from a fixed table of module numbers and the MAC type, once the module is known to be
// supported. Unsupported modules and numbers outside the table count as unsigned.
bool _KopBrakIsFlashModuleSigned(KOP_ADAPTER_HANDLE handle, uint32_t module) {
    if (_KopBrakState(handle) == nullptr || !_KopBrakIsFlashModuleSupported(handle, module)) return false;
    switch (module) {
        case 7:
        case 8:
        case 14:
        case 21:
        case kBrakModulesRoUpdate:
            return true;
        case 16:
        case 17:
        case 18:
        case 19:
            return handle->MacType == KOP_BRAK_MAC_SECOND_PF;
        case 1:
        case 2:
            return handle->MacType == KOP_BRAK_MAC_FIRST_PF;
        default:
            return false;
    }
}

// Picks the shadow-RAM word that holds the module's size and reads it from the caller's buffer.
// Modules outside the switch are sized by _KopBrakGetFlashModuleSize instead, and the buffer is
// not looked at for them.
uint32_t _KopBrakGetFlashModuleSizeFromBuffer(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* buffer,
                                              uint32_t length, uint32_t* size) {
    if (size == nullptr || _KopBrakState(handle) == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t word = 0;
    switch (module) {
        case 14:
        case 33:
            word = 0x43;
            break;
        case 30:
            word = 0x41;
            break;
        case 31:
            word = 0x47;
            break;
        case 32:
            word = 0x45;
            break;
        case 34:
            word = handle->MacType == KOP_BRAK_MAC_SECOND_PF ? 0x72 : 0x51;
            break;
        case 35:
            word = 0x72;
            break;
        default:
            return _KopBrakGetFlashModuleSize(handle, module, size);
    }
    // The size word counts 4096-byte sectors: 0x0010 gives 0x10000 bytes. Widening it to 32 bits
    // before the shift keeps even 0xFFFF in range.
    uint16_t value = 0;
    // The whole size word must lie inside the buffer.
    if (buffer == nullptr || !BrakModulesImageWord(buffer, length, uint64_t{word} * 2, &value))
        return KOP_INVALID_PARAMETER;
    *size = uint32_t{value} << 12;
    return KOP_SUCCESS;
}

bool _KopBrakIsFlashModulePointer(KOP_ADAPTER_HANDLE handle, uint32_t firmware_version, uint32_t word) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s.\n", __func__);
    if (_KopBrakState(handle) == nullptr) return false;
    const bool first = handle->MacType == KOP_BRAK_MAC_FIRST_PF;
    // This test must precede the table, which lists both words for the other MAC types. The
    // comparison is strict: version 0x40016 gives false, 0x40017 gives true.
    if (first && (word == 0x4D || word == 0x44)) return firmware_version > kBrakModulesLateFirmware;
    // For other MAC types these two words fall through to the table, which lacks them, so the
    // answer is false.
    if ((first || handle->MacType == KOP_BRAK_MAC_SECOND_PF) &&
        (word == kBrakModulesRulesWord || word == kBrakModulesRulesFpaWord)) {
        return BrakModulesRules(handle);
    }
    if (word == 0x03) return handle->MacType != KOP_BRAK_MAC_SECOND_PF;
    for (const uint8_t pointer : kBrakModulesPointerWords) {
        if (pointer == word) return true;
    }
    return false;
}

// Picks the valid bank, follows the module's pointer, moves on to the second copy where that is
// the active one, and checks the bounds. The result points into the caller's image, so it lives no
// longer than that buffer and must not be freed by itself.
uint32_t _KopBrakGetModuleFromComboImage(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* image, uint32_t length,
                                         uint8_t** module_data, uint32_t* module_size) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    if (image == nullptr || module_data == nullptr || module_size == nullptr || _KopBrakState(handle) == nullptr ||
        !_KopBrakIsFlashModuleSupported(handle, module)) {
        return KOP_INVALID_PARAMETER;
    }
    if (module == kBrakModulesRoUpdate) {
        KopDebugPrint(kBrakModulesLog, "Error: Read of RO Update Module from combo image not supported\n");
        return KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE;
    }
    uint32_t bank = 0;
    // The bank at offset 0 wins when both are valid; the second one is examined just when the
    // first fails.
    if (!BrakModulesBankValid(image, length, 0)) {
        if (!BrakModulesBankValid(image, length, kBrakModulesBank1)) {
            KopDebugPrint(kBrakModulesLog, "Error: Both SR basic banks are invalid. Status: %x\n", KOP_FLASH_IMAGE_BAD);
            return KOP_FLASH_IMAGE_BAD;
        }
        bank = kBrakModulesBank1;
    }
    uint64_t offset = bank;
    bool second_copy = false;
    if (module != kBrakModulesBank) {
        uint16_t control = 0;
        if (!BrakModulesImageWord(image, length, bank, &control)) return KOP_FLASH_IMAGE_BAD;
        second_copy = module == kBrakModulesNvmBank && (control & kBrakModulesSecondCopy) != 0;
        uint8_t pointer_word = 0;
        // When the lookup gives no pointer word, the offset stays at the start of the bank.
        if (_KopBrakGetFlashModulePointerOffset(handle, module, &pointer_word) == KOP_SUCCESS) {
            uint16_t pointer = 0;
            // A pointer word outside the image is a damaged image.
            if (!BrakModulesImageWord(image, length, bank + uint64_t{pointer_word} * 2, &pointer))
                return KOP_FLASH_IMAGE_BAD;
            if ((pointer & kBrakModulesPointerValue) == kBrakModulesPointerValue) {
                KopDebugPrint(kBrakModulesLog, "Error: Invalid module pointer. Status: %x\n",
                              KOP_FLASH_INDEX_BAD_OUT_RANGE);
                return KOP_FLASH_INDEX_BAD_OUT_RANGE;
            }
            // In a flat image, module 7's pointer is compared with word 0x05 of the same bank; if
            // they differ, the second copy is taken, one module size further on.
            if (module == kBrakModulesNvm) {
                uint8_t flat = 0;
                const uint32_t status = _KopBrakIsFlatNvm(handle, &flat, image, length);
                if (status != KOP_SUCCESS) return status;
                if (flat != 0) {
                    uint16_t word5 = 0;
                    if (!BrakModulesImageWord(image, length, bank + kBrakModulesNvmPointerWord * 2, &word5))
                        return KOP_FLASH_IMAGE_BAD;
                    if (word5 != pointer) second_copy = true;
                }
            }
            // Pointer 0x8010 means sector 0x10, byte 0x10000; pointer 0x0800 means word 0x800,
            // byte 0x1000. Both count from the start of the image, so the bank offset is not
            // added.
            offset = (pointer & kBrakModulesInSectors) != 0
                         ? static_cast<uint64_t>(pointer & kBrakModulesPointerValue) << 12
                         : uint64_t{pointer} * 2;
        }
    }
    if (offset > length) {
        KopDebugPrint(kBrakModulesLog, "Error: Module offset exceeds buffer size. Status: %x\n", KOP_INVALID_PARAMETER);
        return KOP_INVALID_PARAMETER;
    }
    uint32_t size = 0;
    // The size is asked of the device, not read from the image.
    const uint32_t status = _KopBrakGetFlashModuleSize(handle, module, &size);
    if (status != KOP_SUCCESS) return status;
    const uint64_t start = offset + (second_copy ? size : 0);
    // The module (its second copy when that is meant) must end inside the caller's image.
    if (start + size > length) {
        KopDebugPrint(kBrakModulesLog, "Error: Module offset exceeds buffer size. Status: %x\n", KOP_INVALID_PARAMETER);
        return KOP_INVALID_PARAMETER;
    }
    *module_data = image + start;
    *module_size = size;
    return KOP_SUCCESS;
}
