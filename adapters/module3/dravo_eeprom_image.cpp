// EEPROM image writes of the generations before the newest. The caller's image is changed in place
// (carried-over words, size word), also when the write fails later.
#include "dravo_eeprom_image.h"

#include <algorithm>

#include "dravo_api.h"
#include "dravo_i.h"
#include "dravo_mng_crc.h"
#include "dravo_nvm_info.h"
#include "kopeeprom.h"
#include "kopmemory.h"

namespace {

constexpr uint32_t kDravoImageLog = KOP_DEBUG_EEPROM;
constexpr uint32_t kDravoWordSanBlock = 0x28, kDravoWordAlternate = 0x37;
constexpr uint32_t kDravoSanWords = 6, kDravoAlternateWords = 6;
constexpr uint32_t kDravoWordFreeAreaPointer = 64, kDravoWordFreeAreaSize = 65, kDravoWordFirmwarePointer = 58;
constexpr uint32_t kDravoWordTovikFreeArea = 62;
constexpr uint16_t kDravoWord0Configuration = 0x0700;  // bits 8-10 of word 0
constexpr uint32_t kDravoEepromKindFlash = 2;

uint32_t ImageFamily(KOP_ADAPTER_HANDLE handle) { return static_cast<uint32_t>(handle->MacType & 0xFFFFFFFFu); }
bool ImageIsValid(uint16_t word) { return _KopDravoIsPointerValid(word); }

// A device word, or nothing when it cannot be read or holds no value.
bool ImageDeviceWord(KOP_ADAPTER_HANDLE handle, uint32_t word, uint16_t* value) {
    return KopReadEeprom16(handle, word, value) == KOP_SUCCESS && ImageIsValid(*value);
}

void ImageStore(uint16_t* image, uint32_t image_words, uint32_t word, uint16_t value) {
    if (word < image_words) image[word] = value;
}

// Copies `count` device words from the device's section to the image's section.
void ImageCopySection(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words, uint16_t device_at,
                 uint16_t image_at, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t target = uint32_t{image_at} + i;
        if (target >= image_words) break;
        uint16_t value = 0;
        if (KopReadEeprom16(handle, uint32_t{device_at} + i, &value) == KOP_SUCCESS) image[target] = value;
    }
}

// Copies one configuration word when the device holds a value for it.
void ImageKeepWord(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words, uint32_t word) {
    uint16_t value = 0;
    if (word < image_words && ImageDeviceWord(handle, word, &value)) image[word] = value;
}

// The protected-block descriptors with a data buffer each, freed together.
struct ImageBlockList {
    dravo_protected_block* Blocks = nullptr;
    uint16_t Count = 0;
    bool BuffersOwned = false;  // the buffers are this list's own (AllocateBuffers)
    ~ImageBlockList() {
        for (uint16_t i = 0; BuffersOwned && i < Count; ++i) KOP_FREE(Blocks[i].buffer);
        KOP_FREE(Blocks);
    }
    uint32_t Allocate(uint16_t count) {
        Count = 0;
        if (count == 0) return KOP_SUCCESS;
        Blocks = static_cast<dravo_protected_block*>(KOP_ALLOCATE(sizeof(dravo_protected_block) * count));
        if (Blocks == nullptr) return KOP_NOT_ENOUGH_SPACE;
        Count = count;
        return KOP_SUCCESS;
    }
    uint32_t AllocateBuffers() {
        for (uint16_t i = 0; i < Count; ++i) Blocks[i].buffer = nullptr;
        BuffersOwned = true;
        for (uint16_t i = 0; i < Count; ++i) {
            Blocks[i].buffer = static_cast<uint16_t*>(KOP_ALLOCATE(size_t{Blocks[i].size} * 2 + 2));
            if (Blocks[i].buffer == nullptr) return KOP_NOT_ENOUGH_SPACE;
        }
        return KOP_SUCCESS;
    }
};

// Lists the protected blocks of an image (the device without one) under a mask into `list`.
uint32_t ImageListBlocks(dravo_hw* hw, uint32_t mask, const uint16_t* image, uint32_t image_words,
                         ImageBlockList* list, const char* failure) {
    uint16_t count = 0;
    if (dravo_get_protected_blocks(hw, nullptr, &count, mask, image, image_words) != DRAVO_SUCCESS)
        return KOP_NOT_IMPLEMENTED;
    const uint32_t status = list->Allocate(count);
    if (status != KOP_SUCCESS) return status;
    for (uint16_t i = 0; i < count; ++i) list->Blocks[i] = dravo_protected_block{};
    uint16_t filled = count;
    if (count != 0 &&
        dravo_get_protected_blocks(hw, list->Blocks, &filled, mask, image, image_words) != DRAVO_SUCCESS) {
        KopDebugPrint(kDravoImageLog, "%s", failure);
        return KOP_FAILED_READ_EEPROM_EEPROM_IMAGE;
    }
    return KOP_SUCCESS;
}

}  // namespace

void _KopDravoKeepMacAddressesInImage(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words) {
    constexpr uint32_t kLanImageWords = 10;
    if (image_words >= kLanImageWords) {
        for (uint32_t word : {KOP_DRAVO_WORD_LAN_CORE0, KOP_DRAVO_WORD_LAN_CORE1}) {
            if (word == KOP_DRAVO_WORD_LAN_CORE1 && image_words <= kLanImageWords) break;
            uint16_t device = 0;
            if (!ImageDeviceWord(handle, word, &device) || !ImageIsValid(image[word])) continue;
            ImageCopySection(handle, image, image_words, static_cast<uint16_t>(device + 1),
                        static_cast<uint16_t>(image[word] + 1), 3);
        }
    }
    const uint32_t family = ImageFamily(handle);
    if (family == KOP_DRAVO_FAMILY_OLVAN) return;
    if (image_words > kDravoWordAlternate && ImageIsValid(image[kDravoWordAlternate])) {
        const uint16_t at = image[kDravoWordAlternate];
        for (uint32_t i = 0; i < kDravoAlternateWords; ++i) ImageStore(image, image_words, uint32_t{at} + i, 0xFFFF);
    }
    if (family == KOP_DRAVO_FAMILY_NERIT || family == KOP_DRAVO_FAMILY_TOVIK || family == KOP_DRAVO_FAMILY_SARVO) {
        uint8_t address[6] = {};
        if (_KopDravoReadSerialMacAddress(handle, address) == KOP_SUCCESS)
            _KopDravoWriteSerialMacAddress(handle, image, image_words, address);
    }
    if (image_words > kDravoWordSanBlock) {
        uint16_t device = 0;
        if (ImageDeviceWord(handle, kDravoWordSanBlock, &device) && ImageIsValid(image[kDravoWordSanBlock]))
            ImageCopySection(handle, image, image_words, device, image[kDravoWordSanBlock], kDravoSanWords);
    }
}

// The configuration carry-over after Tovik also keeps word 65, the size of the free area: it belongs
// to the free-area pointer of word 64, which is kept, and a size from another image would describe
// an area the pointer does not name.
void _KopDravoKeepSharedEepromWords(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words) {
    if (handle->EepromInformation.Kind != kDravoEepromKindFlash || image_words == 0) return;
    const uint32_t family = ImageFamily(handle);
    if (family == KOP_DRAVO_FAMILY_TOVIK) {
        ImageKeepWord(handle, image, image_words, kDravoWordTovikFreeArea);
        ImageKeepWord(handle, image, image_words, KOP_DRAVO_WORD_FIRMWARE_MODULE);
    } else {
        ImageKeepWord(handle, image, image_words, kDravoWordFreeAreaPointer);
        ImageKeepWord(handle, image, image_words, kDravoWordFreeAreaSize);
        ImageKeepWord(handle, image, image_words, kDravoWordFirmwarePointer);
    }
    if (family <= KOP_DRAVO_FAMILY_SARVO) ImageKeepWord(handle, image, image_words, 4);
    ImageKeepWord(handle, image, image_words, 5);
    uint16_t word0 = 0;
    if (ImageDeviceWord(handle, 0, &word0))
        image[0] = static_cast<uint16_t>((image[0] & ~kDravoWord0Configuration) | (word0 & kDravoWord0Configuration));
}

uint32_t _KopDravoWriteSharedEepromImage(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                         uint8_t write_addresses, uint8_t write_configuration, uint16_t* previous) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    const uint32_t mode = KopGetFlashProgrammingMode(handle);
    if (image == nullptr) return KOP_EEPROM_IMAGE_BAD;
    uint32_t eeprom_words = 0;
    KopGetEepromSize(handle, &eeprom_words);
    if (write_addresses == 0) _KopDravoKeepMacAddressesInImage(handle, image, image_words);

    uint32_t count = image_words;
    if (mode != 0 || ImageFamily(handle) <= KOP_DRAVO_FAMILY_SARVO) {
        if (write_configuration == 0) _KopDravoKeepSharedEepromWords(handle, image, image_words);
        count = std::min(count, eeprom_words);
        KopUpdateEepromSizeWord(handle, image, count, nullptr);
        if (KopWriteEepromBuffer16(handle, 0, count, image) == KOP_SUCCESS)
            return KopUpdateManageabilityCrcsAndChecksum(handle);
    }
    KopDebugPrint(kDravoImageLog, "Writing EEPOM buffer did ont succeed, trying write by word");
    uint32_t written = KOP_SUCCESS;
    for (uint32_t i = 0; i < count; ++i) {
        if (previous != nullptr && previous[i] == image[i]) continue;
        written = KopWriteEeprom16(handle, i, image[i]);
        if (written != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES | kDravoImageLog,
                          "Writing EEPOM word failed, terminating the loop.");
            break;
        }
    }
    // The CRCs and the checksum cover what was written; a word that did not reach the device is the
    // result, as the image is not on the device.
    const uint32_t updated = KopUpdateManageabilityCrcsAndChecksum(handle);
    return written != KOP_SUCCESS ? written : updated;
}

uint32_t _KopDravoWriteEepromImage(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                   uint8_t write_addresses, uint16_t* previous) {
    return _KopDravoWriteSharedEepromImage(handle, image, image_words, write_addresses, 0, previous);
}

uint32_t _KopDravoWriteEepromImageToBuffer(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                           uint8_t write_addresses, uint16_t* destination,
                                           uint32_t destination_words) {
    if (handle == nullptr) return KOP_INVALID_PARAMETER;
    if (image == nullptr || destination == nullptr) return KOP_EEPROM_IMAGE_BAD;
    if (write_addresses == 0) _KopDravoKeepMacAddressesInImage(handle, image, image_words);
    const uint32_t count = std::min(image_words, destination_words);
    KopUpdateEepromSizeWord(handle, image, count, nullptr);
    std::copy(image, image + count, destination);
    return KOP_SUCCESS;
}

uint32_t _KopDravoMatchProtectedBlocks(KOP_ADAPTER_HANDLE handle, dravo_protected_block* blocks, uint16_t* count,
                                       const uint16_t* image, uint32_t image_words) {
    dravo_hw* hw = &_KopDravoGetFamilyState(handle)->hw;
    ImageBlockList fresh;
    const uint32_t status =
        ImageListBlocks(hw, 0xFFFFFFFF, image, image_words, &fresh, "Error: Cannot read new EEPROM blocks!\n");
    if (status != KOP_SUCCESS) return status;
    for (uint16_t i = 0; i < *count;) {
        const dravo_protected_block* same = nullptr;
        for (uint16_t j = 0; j < fresh.Count && same == nullptr; ++j)
            if (fresh.Blocks[j].word == blocks[i].word) same = &fresh.Blocks[j];
        if (same != nullptr && same->size != blocks[i].size) {
            KopDebugPrint(kDravoImageLog, "Cannot merge config data with new EEPROM image!\n");
            return KOP_CANNOT_MERGE_EEPROM_IMAGES;
        }
        if (same != nullptr) {
            ++i;
            continue;
        }
        std::copy(blocks + i + 1, blocks + *count, blocks + i);
        --*count;
    }
    return KOP_SUCCESS;
}

// A descriptor list the caller passes in stays the caller's: the write works on a copy of it, so the
// caller's array is neither changed nor freed here.
uint32_t _KopDravoWriteEepromImageKeepConfig(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                             uint8_t write, uint16_t* current, uint32_t block_type_mask,
                                             void* blocks, uint16_t block_count) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering KopDravoWriteEepromImageKeepConfig\n");
    if (image == nullptr) return KOP_EEPROM_IMAGE_BAD;
    dravo_hw* hw = &_KopDravoGetFamilyState(handle)->hw;
    ImageBlockList list;
    uint32_t status = KOP_SUCCESS;
    if (blocks != nullptr) {
        status = list.Allocate(block_count);
        if (status != KOP_SUCCESS) return status;
        std::copy_n(static_cast<const dravo_protected_block*>(blocks), block_count, list.Blocks);
    } else {
        status = ImageListBlocks(hw, block_type_mask, current, image_words, &list,
                            "Error: Cannot read current EEPROM blocks!\n");
        if (status != KOP_SUCCESS) return status;
        uint16_t kept = list.Count;
        status = _KopDravoMatchProtectedBlocks(handle, list.Blocks, &kept, image, image_words);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kDravoImageLog, "Cannot merge config data with new EEPROM image!\n");
            return status;
        }
        list.Count = kept;
    }
    status = list.AllocateBuffers();
    if (status != KOP_SUCCESS) return status;
    if (dravo_read_protected_blocks(hw, list.Blocks, list.Count, current, image_words) != DRAVO_SUCCESS) {
        KopDebugPrint(kDravoImageLog, "Error: Cannot read current EEPROM blocks content!\n");
        return KOP_FAILED_READ_EEPROM_EEPROM_IMAGE;
    }
    if (dravo_write_protected_blocks(hw, list.Blocks, list.Count, image, image_words) != DRAVO_SUCCESS) {
        KopDebugPrint(kDravoImageLog, "Error: Cannot write current EEPROM blocks content!\n");
        return KOP_EEPROM_WRITE_FAILURE;
    }
    if (write == 0) return KOP_SUCCESS;
    return KopWriteEepromImage(handle, image, image_words, 1, current);
}
