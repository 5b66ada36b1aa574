// Manageability firmware CRCs of the generations before the newest. The walks read every word
// through the image bounds or the EEPROM slots, so a pointer that leaves the image or the EEPROM
// ends in a status word, never in a read past a buffer.
#include "dravo_mng_crc.h"

#include <algorithm>

#include "dravo_i.h"
#include "kopeeprom.h"

namespace {

// Checks or rewrites the CRC-8 bytes of the firmware module and its sub-modules. The walk starts
// in _KopDravoEvaluateEepromManageabilityCrcs, which settles where words come from and at which
// word the module starts, then visits the sub-modules by a table read from the module or by fixed
// offsets. One Tovik sub-module goes through a separate pair of functions, because its words lie
// in the bank and not beside its pointer. A zero update flag compares and a nonzero one stores.
// The walk ends at the first failure.
constexpr uint16_t kDravoPointerInSectors = 0x8000;
constexpr uint32_t kDravoSectorWords = 2048;  // 4 KB
// Bits 7:6 must read 01. A word of 0x0000 gives 0x00 and a word of 0xFFFF gives 0xC0, so neither
// passes as a valid bank.
constexpr uint16_t kDravoBankValidMask = 0xC0, kDravoBankValid = 0x40;
constexpr uint32_t kDravoRegionSmall = 0x10000, kDravoRegionLarge = 0x20000;
constexpr uint32_t kDravoIndirectMinimum = 510;  // words an image or EEPROM must exceed
constexpr uint32_t kDravoIndirectOffset = 6;
constexpr uint32_t kDravoSubModuleOffsets[] = {0, 5, 6, 7, 8, 10};
constexpr uint32_t kDravoAsfSupport = 2;

uint32_t CrcFamily(KOP_ADAPTER_HANDLE handle) { return static_cast<uint32_t>(handle->MacType & 0xFFFFFFFFu); }

bool CrcIsEmpty(uint16_t pointer) { return pointer == 0 || pointer == 0xFFFF; }

// A word of the bank, or of the EEPROM without one; reads stop at `limit` words.
uint32_t CrcBankWord(KOP_ADAPTER_HANDLE handle, const uint16_t* bank, uint32_t limit, uint32_t word, uint16_t* value) {
    // The bound is tested before either source is touched, so it covers the bank and the EEPROM
    // alike.
    if (word >= limit) return KOP_EEPROM_INDEX_BAD_OUT_RANGE;
    if (bank != nullptr) {
        *value = bank[word];
        return KOP_SUCCESS;
    }
    return KopReadEeprom16(handle, word, value);
}

// Sarvo family: the sub-module table of the firmware module at `start` (entry 0 the module itself),
// read from the image when one is given. Absent entries hold -1.
uint32_t CrcSarvoTable(KOP_ADAPTER_HANDLE handle, const uint16_t* image, uint32_t image_words, uint32_t start,
                    int32_t* table, uint32_t entries) {
    // Entry 0 is a displacement of zero, so the walk always includes the module itself.
    table[0] = 0;
    for (uint32_t k = 1; k < entries; ++k) {
        uint16_t word = 0;
        const uint32_t status = _KopReadEepromWordFromImage(handle, start + k, image, image_words, &word);
        if (status != KOP_SUCCESS) return status;
        // A stored displacement counts from the entry's own position, hence the added k: entry 3
        // holding 0x0100 gives 0x0103. The sum wraps at 16 bits, so a present entry is never
        // negative and cannot be mistaken for the -1 of an absent one.
        table[k] = CrcIsEmpty(word) ? -1 : static_cast<int32_t>(static_cast<uint16_t>(k + word));
    }
    return KOP_SUCCESS;
}

}  // namespace

// Answers the same value for any adapter; the handle is not consulted.
uint32_t _KopDravoGetAsfEepromSupport(KOP_ADAPTER_HANDLE /*handle*/) { return kDravoAsfSupport; }

// Follows the pointer stored at pointer_address and computes the CRC of the block it names. A
// pointer of 0 or 0xFFFF returns success with crc left unwritten, so callers must look at the
// pointer before they use crc.
uint32_t _KopDravoCalculateIndirectModuleCrc8(KOP_ADAPTER_HANDLE handle, const uint16_t* image, uint32_t image_words,
                                              const uint16_t* bank, uint32_t bank_words, uint32_t pointer_address,
                                              uint8_t* crc, uint16_t* pointer) {
    uint32_t eeprom_words = 0;
    KopGetEepromSize(handle, &eeprom_words);
    if (crc == nullptr || pointer == nullptr) return KOP_INVALID_PARAMETER;
    const uint32_t limit = image != nullptr ? image_words : eeprom_words;
    if (limit <= kDravoIndirectMinimum) return KOP_INVALID_PARAMETER;
    uint16_t value = 0;
    // An address inside the EEPROM size is read from the image or the EEPROM. A higher one is a
    // word address in the flash, doubled below to a byte address.
    if (pointer_address < eeprom_words) {
        if (_KopReadEepromWordFromImage(handle, pointer_address, image, image_words, &value) != KOP_SUCCESS)
            return KOP_FAILED_CALCULATE_MANAGEABILITY_CRC;
    } else {
        uint32_t flash_bytes = 0;
        KopGetFlashSize(handle, &flash_bytes);
        if (pointer_address >= flash_bytes) return KOP_INVALID_PARAMETER;
        if (KopReadFlash16(handle, pointer_address * 2, &value) != KOP_SUCCESS)
            return KOP_FAILED_CALCULATE_MANAGEABILITY_CRC;
        // A flash pointer at or past the limit is turned into 0, which means an absent sub-module
        // and not an error.
        if (value >= limit) value = 0;
    }
    *pointer = value;
    if (CrcIsEmpty(value)) return KOP_SUCCESS;

    // The block must fit both the bank and the EEPROM size. The evaluating function derives the
    // same bound again before it stores, and the two must stay equal.
    const uint32_t bank_limit = bank != nullptr ? std::min(bank_words, eeprom_words) : eeprom_words;
    uint16_t first = 0;
    if (CrcBankWord(handle, bank, bank_limit, value, &first) != KOP_SUCCESS)
        return KOP_FAILED_CALCULATE_MANAGEABILITY_CRC;
    // The low byte counts the block's words, the first one included. With first = 0xA503 the block
    // is three words long and its stored CRC is 0xA5. A count of 0 skips the loop and yields a CRC
    // of 0.
    const uint32_t length = first & 0xFF;
    uint8_t sum = 0;
    for (uint32_t j = 0; j < length; ++j) {
        uint16_t word = first;
        if (j != 0 && CrcBankWord(handle, bank, bank_limit, uint32_t{value} + j, &word) != KOP_SUCCESS)
            return KOP_FAILED_CALCULATE_MANAGEABILITY_CRC;
        // Bytes enter the CRC low half first, then high half; swapping the two lines would change
        // the result.
        sum = Global_CrcTable[sum ^ (word & 0xFF)];
        // The first word's high byte holds the CRC itself: a zero byte stands in for it.
        sum = Global_CrcTable[sum ^ (j == 0 ? 0 : word >> 8)];
    }
    *crc = sum;
    return KOP_SUCCESS;
}

uint32_t _KopDravoEvaluateIndirectModuleCrc8(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                             uint16_t* bank, uint32_t bank_words, uint32_t pointer_address,
                                             uint8_t update) {
    uint8_t crc = 0;
    uint16_t pointer = 0;
    // Whatever the calculation reports, bad parameters included, callers see as this single CRC
    // failure code.
    if (_KopDravoCalculateIndirectModuleCrc8(handle, image, image_words, bank, bank_words, pointer_address, &crc,
                                             &pointer) != KOP_SUCCESS)
        return KOP_FAILED_CALCULATE_MANAGEABILITY_CRC;
    // Zero means there is no sub-module, so nothing is compared or stored. A pointer of 0xFFFF is
    // treated differently below and ends as a read failure.
    if (pointer == 0) return KOP_SUCCESS;
    uint32_t eeprom_words = 0;
    KopGetEepromSize(handle, &eeprom_words);
    const uint32_t bank_limit = bank != nullptr ? std::min(bank_words, eeprom_words) : eeprom_words;
    uint16_t first = 0;
    if (pointer == 0xFFFF || CrcBankWord(handle, bank, bank_limit, pointer, &first) != KOP_SUCCESS)
        return KOP_FAILED_READ_EEPROM_EEPROM_IMAGE;
    if (update == 0) return (first >> 8) == crc ? KOP_SUCCESS : KOP_FAILED_CALCULATE_MANAGEABILITY_CHECKSUM;
    // The length byte is kept and the CRC replaces the high byte: first = 0x0003 with crc = 0xA5
    // stores 0xA503. The CRC was computed with that high byte taken as zero, so storing it does
    // not alter the next calculation.
    const auto stored = static_cast<uint16_t>(crc << 8 | (first & 0xFF));
    if (_KopWriteEepromWordToImage(handle, pointer, bank, bank_limit, stored) != KOP_SUCCESS)
        return KOP_EEPROM_WRITE_FAILURE;
    return KOP_SUCCESS;
}

uint32_t _KopDravoEvaluateEepromManageabilityCrcs(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                                  uint8_t update) {
    const uint32_t family = CrcFamily(handle);
    uint16_t* bank = nullptr;
    uint32_t bank_words = 0;
    uint32_t start = 0;
    if (family == KOP_DRAVO_FAMILY_TOVIK && image != nullptr && image_words > KOP_DRAVO_BANK_WORDS) {
        // A combo image: two shadow-RAM banks, then the flash modules.
        if (image_words < 2 * KOP_DRAVO_BANK_WORDS) return KOP_EEPROM_IMAGE_BAD;
        // The lower bank wins when both carry the valid mark.
        for (uint32_t at : {0u, KOP_DRAVO_BANK_WORDS}) {
            if ((image[at] & kDravoBankValidMask) == kDravoBankValid) {
                bank = image + at;
                break;
            }
        }
        if (bank == nullptr) return KOP_EEPROM_IMAGE_BAD;
        bank_words = KOP_DRAVO_BANK_WORDS;
        const uint16_t module = bank[KOP_DRAVO_WORD_FIRMWARE_MODULE];
        if (CrcIsEmpty(module) || (module & kDravoPointerInSectors) == 0) return KOP_EEPROM_IMAGE_BAD;
        // The low five bits are the sector number: 0x8004 gives 4 * 2048 = word 8192.
        const uint32_t region_start = (module & 0x1Fu) * kDravoSectorWords;
        // Bits 10:8 of the bank's word 0 select the region size: 4 means 65,536 words, any other
        // value 131,072.
        const uint32_t region_words = ((bank[0] >> 8) & 0x7) == 0x4 ? kDravoRegionSmall : kDravoRegionLarge;
        if (image_words < region_start + region_words) return KOP_FLASH_IMAGE_BAD;
        // From here the image is the firmware region alone and start stays 0. The bank pointer was
        // taken earlier and still points into the shadow-RAM part, so this must come after the
        // bank has been read.
        image += region_start;
        image_words = region_words;
    } else {
        uint16_t module = 0;
        const uint32_t status =
            _KopReadEepromWordFromImage(handle, KOP_DRAVO_WORD_FIRMWARE_MODULE, image, image_words, &module);
        if (status != KOP_SUCCESS) return status;
        // Without a firmware module there is nothing to verify, which counts as success.
        if (CrcIsEmpty(module)) return KOP_SUCCESS;
        // Bit 15 chooses the unit: 0x8002 is sector 2, word 4096, while 0x0123 is word 0x123
        // itself.
        start = (module & kDravoPointerInSectors) != 0 ? (module & 0x7FFFu) * kDravoSectorWords : module;
        // A shadow-RAM image is its own bank: the indirect sub-module is read from and stored into it.
        if (image != nullptr) {
            bank = image;
            bank_words = image_words;
        }
    }

    if (family >= KOP_DRAVO_FAMILY_SARVO) {
        int32_t table[9];
        // Families above Sarvo have one more entry; the array is sized for that larger table.
        const uint32_t entries = family == KOP_DRAVO_FAMILY_SARVO ? 8 : 9;
        const uint32_t status = CrcSarvoTable(handle, image, image_words, start, table, entries);
        if (status != KOP_SUCCESS) return status;
        for (uint32_t k = 0; k < entries; ++k) {
            if (table[k] < 0) continue;
            const auto word = static_cast<uint16_t>(static_cast<uint32_t>(table[k]) + start);
            const uint32_t evaluated = _KopEvaluateFirmwareCrc8(handle, image, image_words, word, update);
            // Stopping here during an update leaves the earlier modules already rewritten.
            if (evaluated != KOP_SUCCESS) return evaluated;
        }
        return KOP_SUCCESS;
    }
    for (uint32_t offset : kDravoSubModuleOffsets) {
        // Tovik's offset 6 passes the address of the pointer, not of the block, and also needs the
        // bank. The other offsets use the shared evaluator.
        const uint32_t evaluated =
            family == KOP_DRAVO_FAMILY_TOVIK && offset == kDravoIndirectOffset
                ? _KopDravoEvaluateIndirectModuleCrc8(handle, image, image_words, bank, bank_words, start + offset,
                                                      update)
                : _KopEvaluateManageabilityModuleCrc8(handle, image, image_words, start + offset, update);
        if (evaluated != KOP_SUCCESS) return evaluated;
    }
    return KOP_SUCCESS;
}
