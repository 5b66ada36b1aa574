// EEPROM helpers: size detection by address wrap-around, word access on an image or the adapter's
// EEPROM, and the manageability and firmware checks (three CRC-8 variants, a 16-bit checksum and a
// firmware CRC-8), each with a calculating and an evaluating half.
#include "kopdebug.h"
#include "kopdispatch.h"
#include "kopeeprom.h"

// Verifies or refreshes the check values held in an EEPROM's contents, and finds the EEPROM's size
// by writing to it and probing. Each check has a calculating half that only reads and an
// evaluating half that locates the stored value, then compares it or writes it back. Both halves
// go through the same word access helpers, which choose between a caller's image and the adapter's
// EEPROM, so one algorithm serves both. With an image the handle is not used. On the adapter, the
// size kept in the handle bounds the checks, so detection has to have set it first.
constinit const std::array<uint8_t, 256> Global_CrcTable = KopMakeCrc8Table();

namespace {

constexpr uint32_t kAsf1MinimumWords = 256;
constexpr uint32_t kAsf1Bytes = 367;
// Large enough that the fixed range 0x100 to 0x190 lies inside the image or EEPROM. The second
// range depends on a pointer and relies on the check made for each word read.
constexpr uint32_t kChecksumMinimumWords = 0x1F0;
constexpr uint32_t kChecksumFirstWord = 0x100;
constexpr uint32_t kChecksumLastWord = 0x190;
constexpr uint32_t kChecksumStartPointer = 0xF8;
constexpr uint32_t kChecksumAreaWords = 92;
constexpr uint32_t kModuleMinimumWords = 511;
constexpr uint16_t kAbsent = 0x0000;
constexpr uint16_t kErased = 0xFFFF;
// Halving reaches 64 and then 32. 64 is still above this limit, so word 31 is the last one probed.
constexpr uint32_t kSmallestProbe = 63;  // the wrap probe stops below 64 words
constexpr uint32_t kSmallestCandidate = 64;

uint8_t Crc8Step(uint8_t crc, uint8_t byte) { return Global_CrcTable[crc ^ byte]; }
// The low byte goes in before the high byte, so the CRC follows the byte order of a little-endian
// image. Swapping the two steps would change every CRC built on this.
uint8_t Crc8Word(uint8_t crc, uint16_t word) {
    return Crc8Step(Crc8Step(crc, static_cast<uint8_t>(word & 0xFF)), static_cast<uint8_t>(word >> 8));
}
uint16_t SwapBytes(uint16_t word) { return static_cast<uint16_t>(word << 8 | word >> 8); }

// Words of the image, else of the adapter's EEPROM (0 when unknown).
uint32_t SizeInWords(KOP_ADAPTER_HANDLE handle, const uint16_t* image, uint32_t image_words) {
    // The image's word count is taken as given, so it must not exceed the real buffer; the range
    // checks on image access depend on it too.
    if (image != nullptr) return image_words;
    uint32_t size = 0;
    // A failed size query becomes 0, which fails the minimum-size test of each calculating half
    // and so ends in KOP_INVALID_PARAMETER there.
    if (KopGetEepromSize(handle, &size) != KOP_SUCCESS) return 0;
    return size;
}

uint32_t ReadWord(KOP_ADAPTER_HANDLE handle, uint32_t word, const uint16_t* image, uint32_t image_words,
                  uint16_t* value) {
    return _KopReadEepromWordFromImage(handle, word, image, image_words, value);
}

// The pointer word of a manageability module on the hardware: inside the EEPROM from the EEPROM,
// beyond it from the flash (a pointer read there that leaves the EEPROM counts as none).
uint32_t ReadModulePointer(KOP_ADAPTER_HANDLE handle, uint32_t pointer_word, const uint16_t* image,
                           uint32_t image_words, uint32_t eeprom_words, uint16_t* pointer) {
    if (image != nullptr) {
        if (pointer_word >= image_words) return KOP_FAILED_CALCULATE_MANAGEABILITY_CRC;
        *pointer = image[pointer_word];
        return KOP_SUCCESS;
    }
    if (pointer_word < eeprom_words) {
        if (KopReadEeprom16(handle, pointer_word, pointer) != KOP_SUCCESS)
            return KOP_FAILED_CALCULATE_MANAGEABILITY_CRC;
        return KOP_SUCCESS;
    }
    // Starting from 0 means that a size query which stores nothing leads to KOP_INVALID_PARAMETER
    // instead of a flash read.
    uint32_t flash_size = 0;
    KopGetFlashSize(handle, &flash_size);
    if (flash_size <= pointer_word) return KOP_INVALID_PARAMETER;
    // The flash read takes a byte offset, hence the doubling: pointer word 0x9000 is read at
    // offset 0x12000.
    if (KopReadFlash16(handle, pointer_word * 2, pointer) != KOP_SUCCESS) return KOP_FAILED_CALCULATE_MANAGEABILITY_CRC;
    // The module itself is read through the EEPROM even when its pointer came from flash, so a
    // pointer outside the EEPROM cannot be followed. An erased 0xFFFF also becomes 0 here when the
    // EEPROM has at most 0xFFFF words, so the evaluating half reports success for it and not the
    // erased-pointer error.
    if (*pointer >= eeprom_words) *pointer = 0;
    return KOP_SUCCESS;
}

}  // namespace

// ---- word access ----

uint32_t _KopReadEepromWordFromImage(KOP_ADAPTER_HANDLE handle, uint32_t word, const uint16_t* image,
                                     uint32_t image_words, uint16_t* value) {
    // Without an image, image_words is ignored and the range check is left to the dispatcher.
    if (image == nullptr) return KopReadEeprom16(handle, word, value);
    if (word >= image_words) return KOP_EEPROM_INDEX_BAD_OUT_RANGE;
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    *value = image[word];
    return KOP_SUCCESS;
}

uint32_t _KopWriteEepromWordToImage(KOP_ADAPTER_HANDLE handle, uint32_t word, uint16_t* image, uint32_t image_words,
                                    uint16_t value) {
    // The image branch changes only the caller's buffer; nothing reaches the hardware until the
    // caller writes the image out.
    if (image == nullptr) return KopWriteEeprom16(handle, word, value);
    if (word >= image_words) return KOP_EEPROM_INDEX_BAD_OUT_RANGE;
    image[word] = value;
    return KOP_SUCCESS;
}

// ---- size detection ----

void _KopGenericDetectEepromSize(KOP_ADAPTER_HANDLE handle, uint32_t* size) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_EEPROM | KOP_DEBUG_INITIALIZATION,
                  "Entering _KopGenericDetectEepromSize\n");
    if (handle == nullptr) return;
    // A reference into the handle, so each assignment below takes effect at once for the
    // dispatchers called in the loop.
    uint32_t& known = handle->EepromInformation.Size;
    const uint32_t before = known;
    bool failed = false;
    for (uint32_t candidate = KOP_EEPROM_LARGEST_SIZE;;) {
        KopDebugPrint(KOP_DEBUG_EEPROM, "Testing for a %d word EEPROM\n", static_cast<int>(candidate));
        known = candidate;  // lets the dispatchers accept index candidate - 1
        // The word the marker goes over is saved first; what could not be read is never written.
        uint16_t saved = 0;
        if (KopReadEeprom16(handle, candidate - 1, &saved) != KOP_SUCCESS) {
            failed = true;
            break;
        }
        bool probe_failed = KopWriteEeprom16(handle, candidate - 1, KOP_EEPROM_SIZE_MARKER) != KOP_SUCCESS;
        // On a smaller part the high address bits drop out, so the marker shows up at lower
        // addresses too. With 0x2000 words, a marker written to 0x7FFF is read back at 0x7FFF,
        // 0x3FFF and 0x1FFF, but not at 0x0FFF. The first mismatch is at probe 0x1000, and twice
        // that is the size, 0x2000.
        for (uint32_t probe = candidate; !probe_failed; probe /= 2) {
            uint16_t value = 0;
            if (KopReadEeprom16(handle, probe - 1, &value) != KOP_SUCCESS) {
                probe_failed = true;
            } else if (value != KOP_EEPROM_SIZE_MARKER) {
                known = 2 * probe;
                KopDebugPrint(KOP_DEBUG_EEPROM, "Size is %d word\n", static_cast<int>(known));
                break;
            } else if (probe <= kSmallestProbe) {
                // The marker was seen at each probed address, so known keeps the candidate as the
                // size.
                break;
            }
        }
        // The saved word goes back where the marker landed.
        KopWriteEeprom16(handle, probe_failed ? candidate - 1 : known - 1, saved);
        // A failed access says nothing about the size, so no smaller candidate is tried and the
        // earlier size is put back below.
        if (probe_failed) {
            failed = true;
            break;
        }
        // known is above the candidate only when the marker did not read back even at candidate -
        // 1, where the first probe sets it to twice the candidate. In that case half the size is
        // tried next.
        if (known <= candidate) break;
        candidate /= 2;
        // The halving runs from 0x8000 down to 128 as the last candidate tried; 64 ends the loop
        // without a test.
        if (candidate <= kSmallestCandidate) break;
    }
    // A detection that could not finish leaves the size the handle had.
    if (failed) known = before;
    if (size != nullptr) *size = known;
}

// ---- ASF1 CRC over 367 bytes ----

uint32_t _KopCalculateManageabilityCrc8(KOP_ADAPTER_HANDLE handle, const uint16_t* image, uint32_t image_words,
                                        uint32_t start_byte, uint8_t* crc) {
    // The result is stored only after the last byte, so on failure the caller's crc keeps its old
    // value.
    if (crc == nullptr || SizeInWords(handle, image, image_words) < kAsf1MinimumWords) return KOP_INVALID_PARAMETER;
    uint8_t value = 0;
    // Words are read in pairs of bytes, 184 reads for 367 bytes. In the last one, i is 366 and
    // only the low byte counts, because the high byte lies past the area.
    for (uint32_t i = 0; i < kAsf1Bytes; i += 2) {
        uint16_t word = 0;
        // The division drops an odd start_byte to the word that contains it, and that word's low
        // byte is included. Start byte 0x100 begins at word 0x80.
        uint32_t status = ReadWord(handle, (start_byte + i) / 2, image, image_words, &word);
        if (status != KOP_SUCCESS) return status;
        value = Crc8Step(value, static_cast<uint8_t>(word & 0xFF));
        if (i + 1 < kAsf1Bytes) value = Crc8Step(value, static_cast<uint8_t>(word >> 8));
    }
    *crc = value;
    return KOP_SUCCESS;
}

uint32_t _KopEvaluateAsf1Crc(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words, uint32_t crc_word,
                             uint32_t start_byte, uint8_t update) {
    uint16_t stored = 0;
    uint32_t status = ReadWord(handle, crc_word, image, image_words, &stored);
    if (status != KOP_SUCCESS) return status;
    if (SizeInWords(handle, image, image_words) < kAsf1MinimumWords) return KOP_INVALID_PARAMETER;
    uint8_t crc = 0;
    status = _KopCalculateManageabilityCrc8(handle, image, image_words, start_byte, &crc);
    if (status != KOP_SUCCESS) return status;
    // The CRC occupies only the high byte of its word. The low byte belongs to something else, so
    // verifying ignores it and storing keeps it: 0x12AB with a new CRC of 0x5C becomes 0x5CAB.
    if (update == 0) return (stored >> 8) == crc ? KOP_SUCCESS : KOP_ASF1_CRC_VALIDATION_FAILED;
    return _KopWriteEepromWordToImage(handle, crc_word, image, image_words,
                                      static_cast<uint16_t>(crc << 8 | (stored & 0xFF)));
}

// ---- manageability checksum (ASF2) ----

uint32_t _KopCalculateManageabilityChecksum16(KOP_ADAPTER_HANDLE handle, const uint16_t* image, uint32_t image_words,
                                              uint16_t start_word, uint16_t* checksum) {
    if (checksum == nullptr || SizeInWords(handle, image, image_words) < kChecksumMinimumWords) {
        return KOP_INVALID_PARAMETER;
    }
    uint16_t sum = 0;
    // Adds words to the shared sum modulo 0x10000 and stops at the first failed read. The bytes
    // are swapped before adding because the checksum is defined over big-endian words.
    auto add_range = [&](uint32_t first, uint32_t count) {
        for (uint32_t word = first; word < first + count; ++word) {
            uint16_t value = 0;
            uint32_t status = ReadWord(handle, word, image, image_words, &value);
            if (status != KOP_SUCCESS) return status;
            sum = static_cast<uint16_t>(sum + SwapBytes(value));
        }
        return KOP_SUCCESS;
    };
    // The last word is included, hence the + 1: 0x100 to 0x190 is 145 words.
    uint32_t status = add_range(kChecksumFirstWord, kChecksumLastWord - kChecksumFirstWord + 1);
    // The second range starts at the caller's word and spans 92 words; the checksum word behind it
    // is left out, otherwise it would change its own result.
    if (status == KOP_SUCCESS) status = add_range(start_word, kChecksumAreaWords);
    if (status != KOP_SUCCESS) return status;
    *checksum = static_cast<uint16_t>(0 - sum);
    return KOP_SUCCESS;
}

uint32_t _KopEvaluateManageabilityChecksum16(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                             uint8_t update) {
    if (image != nullptr && image_words <= kChecksumStartPointer) return KOP_FAILED_READ_EEPROM_EEPROM_IMAGE;
    uint16_t raw = 0;
    if (ReadWord(handle, kChecksumStartPointer, image, image_words, &raw) != KOP_SUCCESS) {
        return KOP_FAILED_READ_EEPROM_EEPROM_IMAGE;
    }
    // A zero pointer means there is no area to check, which counts as success even when an update
    // was asked for. Both special values read the same with their bytes swapped, so they can be
    // tested before the swap.
    if (raw == kAbsent) return KOP_SUCCESS;
    if (raw == kErased) return KOP_FAILED_READ_EEPROM_EEPROM_IMAGE;
    const uint16_t start = SwapBytes(raw);
    // The checksum sits directly behind the 92 summed words: a start of 0x200 puts it at 0x25C.
    // Widening to 32 bits keeps a high start from wrapping to a low address.
    const uint32_t stored_at = uint32_t{start} + kChecksumAreaWords;
    if (SizeInWords(handle, image, image_words) < stored_at) return KOP_EEPROM_INDEX_BAD_OUT_RANGE;

    uint16_t checksum = 0;
    if (_KopCalculateManageabilityChecksum16(handle, image, image_words, start, &checksum) != KOP_SUCCESS) {
        return KOP_FAILED_CALCULATE_MANAGEABILITY_CRC;
    }
    // The checksum is stored with the same swapped byte order as the summed words: a sum of 0x1234
    // gives 0xEDCC, which is stored as 0xCCED.
    const uint16_t stored_form = SwapBytes(checksum);
    if (update != 0) return _KopWriteEepromWordToImage(handle, stored_at, image, image_words, stored_form);
    uint16_t stored = 0;
    uint32_t status = ReadWord(handle, stored_at, image, image_words, &stored);
    if (status != KOP_SUCCESS) return status;
    return stored == stored_form ? KOP_SUCCESS : KOP_ASF2_CHECKSUM_VALIDATION_FAILED;
}

// ---- manageability module CRC-8 ----

uint32_t _KopCalculateManageabilityModuleCrc8(KOP_ADAPTER_HANDLE handle, const uint16_t* image, uint32_t image_words,
                                              uint32_t pointer_word, uint8_t* crc, uint16_t* module_start) {
    const uint32_t size = SizeInWords(handle, image, image_words);
    if (crc == nullptr || module_start == nullptr || size < kModuleMinimumWords) return KOP_INVALID_PARAMETER;
    uint16_t start = 0;
    // Unlike the other checks, this one can find its pointer beyond the EEPROM, in flash.
    uint32_t status = ReadModulePointer(handle, pointer_word, image, image_words, size, &start);
    if (status != KOP_SUCCESS) return status;
    *module_start = start;
    // Success without a CRC: crc is left untouched here, so a caller must look at module_start
    // before using it.
    if (start == kAbsent || start == kErased) return KOP_SUCCESS;

    uint16_t header = 0;
    if (ReadWord(handle, start, image, image_words, &header) != KOP_SUCCESS) {
        return KOP_FAILED_CALCULATE_MANAGEABILITY_CRC;
    }
    // The header's low byte is the module length in words, counting the header itself. A header of
    // 0x5C03 covers three words and carries the CRC 0x5C; length 0 gives CRC 0.
    const uint32_t length = header & 0xFF;
    uint8_t value = 0;
    // Declared outside the loop so that its value survives a skipped read. The header read above
    // has already succeeded, so there is a valid word to repeat.
    uint16_t word = header;
    for (uint32_t i = 0; i < length; ++i) {
        const uint32_t index = uint32_t{start} + i;
        if (image == nullptr || index < image_words) {
            // An image word beyond the count is not read: the previous word's bytes count again.
            if (ReadWord(handle, index, image, image_words, &word) != KOP_SUCCESS) {
                return KOP_FAILED_CALCULATE_MANAGEABILITY_CRC;
            }
        }
        value = Crc8Step(value, static_cast<uint8_t>(word & 0xFF));
        // The module's first word holds the CRC in its high byte: a zero byte stands in for it.
        value = Crc8Step(value, i == 0 ? 0 : static_cast<uint8_t>(word >> 8));
    }
    *crc = value;
    return KOP_SUCCESS;
}

uint32_t _KopEvaluateManageabilityModuleCrc8(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                             uint32_t pointer_word, uint8_t update) {
    uint8_t crc = 0;
    uint16_t start = 0;
    // Each cause of failure, including an image below 511 words, comes back as this one code.
    if (_KopCalculateManageabilityModuleCrc8(handle, image, image_words, pointer_word, &crc, &start) != KOP_SUCCESS) {
        return KOP_FAILED_CALCULATE_MANAGEABILITY_CRC;
    }
    if (start == kAbsent) return KOP_SUCCESS;
    if (start == kErased) return KOP_FAILED_READ_EEPROM_EEPROM_IMAGE;
    uint16_t header = 0;
    if (ReadWord(handle, start, image, image_words, &header) != KOP_SUCCESS) return KOP_FAILED_READ_EEPROM_EEPROM_IMAGE;
    if (update == 0) return (header >> 8) == crc ? KOP_SUCCESS : KOP_FAILED_CALCULATE_MANAGEABILITY_CHECKSUM;
    // Only the high byte changes. The low byte must stay, since it is the length the next
    // calculation reads.
    if (_KopWriteEepromWordToImage(handle, start, image, image_words,
                                   static_cast<uint16_t>(crc << 8 | (header & 0xFF))) != KOP_SUCCESS) {
        return KOP_EEPROM_WRITE_FAILURE;
    }
    return KOP_SUCCESS;
}

// ---- manageability CRC-8, extended layout ----

uint32_t _KopCalculateManageabilityCrc8Ex(KOP_ADAPTER_HANDLE handle, const uint16_t* image, uint32_t image_words,
                                          uint32_t pointer_word, uint8_t* crc, uint16_t* module_start) {
    const uint32_t size = SizeInWords(handle, image, image_words);
    if (crc == nullptr || module_start == nullptr || size < kModuleMinimumWords) return KOP_INVALID_PARAMETER;
    uint16_t start = 0;
    // The pointer is read with plain word access, so a pointer beyond the EEPROM is not looked up
    // in flash here.
    if (ReadWord(handle, pointer_word, image, image_words, &start) != KOP_SUCCESS) {
        return KOP_FAILED_CALCULATE_MANAGEABILITY_CRC;
    }
    *module_start = start;
    if (start == kAbsent || start == kErased) return KOP_SUCCESS;
    uint16_t length = 0;
    if (ReadWord(handle, start, image, image_words, &length) != KOP_SUCCESS) {
        return KOP_FAILED_CALCULATE_MANAGEABILITY_CRC;
    }
    uint8_t value = 0;
    // The layout is length, CRC, then data, and the length counts data words only. A start of
    // 0x200 with length 3 covers 0x202 to 0x204, with the CRC at 0x201. Neither of the first two
    // words enters the CRC, and a data word that cannot be read fails the whole calculation.
    for (uint32_t i = 0; i < length; ++i) {
        uint16_t word = 0;
        if (ReadWord(handle, uint32_t{start} + 2 + i, image, image_words, &word) != KOP_SUCCESS) {
            return KOP_FAILED_CALCULATE_MANAGEABILITY_CRC;
        }
        value = Crc8Word(value, word);
    }
    *crc = value;
    return KOP_SUCCESS;
}

uint32_t _KopEvaluateManageabilityCrc8Ex(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                         uint32_t pointer_word, uint8_t update) {
    uint8_t crc = 0;
    uint16_t start = 0;
    if (_KopCalculateManageabilityCrc8Ex(handle, image, image_words, pointer_word, &crc, &start) != KOP_SUCCESS) {
        return KOP_FAILED_CALCULATE_MANAGEABILITY_CRC;
    }
    if (start == kAbsent) return KOP_SUCCESS;
    if (start == kErased) return KOP_FAILED_READ_EEPROM_EEPROM_IMAGE;
    const uint32_t stored_at = uint32_t{start} + 1;
    uint16_t stored = 0;
    if (ReadWord(handle, stored_at, image, image_words, &stored) != KOP_SUCCESS) {
        return KOP_FAILED_READ_EEPROM_EEPROM_IMAGE;
    }
    // The CRC has a word to itself here. The whole word is compared, so a nonzero high byte fails
    // the check, and an update clears it.
    if (update == 0) return stored == crc ? KOP_SUCCESS : KOP_FAILED_CALCULATE_MANAGEABILITY_CHECKSUM;
    if (_KopWriteEepromWordToImage(handle, stored_at, image, image_words, crc) != KOP_SUCCESS) {
        return KOP_EEPROM_WRITE_FAILURE;
    }
    return KOP_SUCCESS;
}

// ---- firmware CRC-8 ----

uint32_t _KopCalculateFirmwareCrc8(KOP_ADAPTER_HANDLE handle, const uint16_t* image, uint32_t image_words,
                                   uint16_t start_word, uint8_t* crc, uint16_t* end_word) {
    if (crc == nullptr || end_word == nullptr) return KOP_INVALID_PARAMETER;
    if (start_word >= SizeInWords(handle, image, image_words)) return KOP_INVALID_PARAMETER;
    uint16_t length = 0;
    // Without the length word the area is unknown: nothing may be computed or stored from it.
    uint32_t status = ReadWord(handle, start_word, image, image_words, &length);
    if (status != KOP_SUCCESS) return status;
    // The area starts with its own length word, which is counted and covered by the CRC. A start
    // of 0x400 with length 0x10 covers 0x400 to 0x40F, and the CRC word is at 0x410.
    const auto end = static_cast<uint16_t>(start_word + length);
    uint8_t value = 0;
    for (uint32_t i = 0; i < length; ++i) {
        uint16_t word = 0;
        // The index is cut to 16 bits just as end is, so both follow the same wrap and the loop
        // stops right before the end word.
        status = ReadWord(handle, static_cast<uint16_t>(start_word + i), image, image_words, &word);
        if (status != KOP_SUCCESS) return status;
        value = Crc8Word(value, word);
    }
    *crc = value;
    *end_word = end;
    return KOP_SUCCESS;
}

uint32_t _KopEvaluateFirmwareCrc8(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words, uint16_t start_word,
                                  uint8_t update) {
    uint8_t crc = 0;
    uint16_t end = 0;
    if (_KopCalculateFirmwareCrc8(handle, image, image_words, start_word, &crc, &end) != KOP_SUCCESS) {
        return KOP_FAILED_CALCULATE_MANAGEABILITY_CRC;
    }
    // These tests look at the computed end index, not at a pointer read from the EEPROM. A start
    // of 0 with a length word of 0 gives end 0 and passes with nothing compared or written.
    if (end == kAbsent) return KOP_SUCCESS;
    if (end == kErased) return KOP_FAILED_READ_EEPROM_EEPROM_IMAGE;
    uint16_t stored = 0;
    if (ReadWord(handle, end, image, image_words, &stored) != KOP_SUCCESS) return KOP_FAILED_READ_EEPROM_EEPROM_IMAGE;
    // The CRC goes in the high byte with a zero low byte: 0x5C is stored as 0x5C00. The whole word
    // is compared, so a nonzero low byte fails verification.
    const auto expected = static_cast<uint16_t>(crc << 8);
    if (update == 0) return stored == expected ? KOP_SUCCESS : KOP_FAILED_CALCULATE_FIRMWARE_CRC_CHECKSUM;
    if (_KopWriteEepromWordToImage(handle, end, image, image_words, expected) != KOP_SUCCESS) {
        return KOP_EEPROM_WRITE_FAILURE;
    }
    return KOP_SUCCESS;
}
