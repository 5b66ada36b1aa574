// Adapter module 4: the 1,024-word EEPROM behind MAC registers 0x20/0x24, its five sections (each
// found from the header word of the one before and marked by a two-letter signature), the software
// checksum over the start of section 2, image writes and the MAC address words.
#include <algorithm>

#include "pell_i.h"

namespace {

// Each bit is ORed with the word index to form the command, then polled as the busy flag. Indexes
// stay below 1,024, so they cannot touch these bits: reading word 5 writes 0x10005.
constexpr uint32_t kPellEepromRead = 0x10000, kPellEepromWrite = 0x20000;
constexpr uint32_t kPellEepromPolls = 100000;  // 10 us apart: 1 s
// Indexed by section number minus one; the low byte holds the first letter.
constexpr uint16_t kPellSignatures[5] = {0x5746, 0x5753, 0x414D, 0x4F52, 0x464E};  // FW SW MA RO NF
constexpr uint16_t kPellMacWord = 5;       // S2 + 5 .. S2 + 7
constexpr uint16_t kPellChecksumWord = 63;  // S2 + 63 holds the sum of S2 .. S2 + 62

// A section start that lies past the EEPROM is no start: 0 (a read there fails with
// 0xC86A200A; the layout never reaches past the 1,024 words).
uint16_t PellBoundStart(uint32_t start) { return start < KOP_PELL_EEPROM_WORDS ? static_cast<uint16_t>(start) : 0; }

// Drops the read status, so a failed read that leaves the value alone counts as 0.
uint16_t PellReadWordOrZero(KOP_ADAPTER_HANDLE handle, uint32_t word) {
    uint16_t value = 0;
    static_cast<void>(KopReadEeprom16(handle, word, &value));
    return value;
}

// Starts one command and waits for its busy bit to clear. On timeout *value stays untouched;
// writes pass null because they have nothing to fetch.
uint32_t PellEepromCommand(KOP_ADAPTER_HANDLE handle, uint32_t command, uint32_t busy_bit, uint16_t* value) {
    _KopPellWriteMac(handle, KOP_PELL_EEPROM_COMMAND, command);
    uint32_t last = 0;
    for (uint32_t i = 0; i < kPellEepromPolls; ++i) {
        KopDelayMicroseconds(10);
        last = _KopPellReadMac(handle, KOP_PELL_EEPROM_COMMAND);
        if ((last & busy_bit) == 0) {
            // The data register is read only once the busy bit has cleared; before that the
            // command is still in progress.
            if (value != nullptr) *value = static_cast<uint16_t>(_KopPellReadMac(handle, KOP_PELL_EEPROM_DATA));
            return KOP_SUCCESS;
        }
    }
    KopDebugPrint(KOP_DEBUG_EEPROM, "Eeprom command is in progress, Read Command: 0x%x\n", last);
    return KOP_TIMEOUT_ERROR;
}

// Copies the adapter's MAC words (S2 + 5 .. + 7 of the EEPROM) into the image at the same offsets,
// as far as the image reaches.
void PellWriteMacAddressToImage(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t words) {
    // The offset comes from the adapter's own layout, not from the header words in the image.
    const uint16_t s2 = _KopPellGetEepromSectionStartOffset(handle, 2);
    for (uint32_t i = 0; i < 3; ++i) {
        const uint32_t at = uint32_t{s2} + kPellMacWord + i;
        // Checked word by word, so a short image gets only the words it has room for: with S2 =
        // 129 and 135 words, only word 134 is filled.
        if (at < words) image[at] = PellReadWordOrZero(handle, at);
    }
}

}  // namespace

// Runs once per family state. Starts that are already nonzero are kept, and only zero entries are
// computed.
void _KopPellInitEepromSectionOffsets(KOP_ADAPTER_HANDLE handle) {
    KopPellFamilyState* state = _KopPellGetFamilyState(handle);
    if (state == nullptr || state->EepromLayoutKnown != 0) return;
    // Set before the reads below, so a call arriving while they run returns at once instead of
    // starting over.
    state->EepromLayoutKnown = 1;
    state->EepromSize = KOP_PELL_EEPROM_WORDS;
    uint16_t* s = state->SectionStart;
    if (s[0] == 0) {
        const uint16_t w0 = PellReadWordOrZero(handle, 0);
        // The low 7 bits are a size, doubled when bit 7 is set, in units of 4 words after word 0.
        // 0x0010 gives 16 * 4 + 1 = 65 and 0x0090 gives 129; the largest result is 1017, inside
        // the EEPROM.
        s[0] = PellBoundStart(((w0 & 0x7Fu) << ((w0 >> 7) & 1)) * 4 + 1);
    }
    uint32_t sum = 0;  // 4 L of each section header read
    // Goes in ascending order because each header is found from the start settled one step
    // earlier.
    for (int k = 1; k < 4; ++k) {
        const uint16_t header = PellReadWordOrZero(handle, uint32_t{s[k - 1]} + 1);
        const uint32_t four_l = 4u * (header & 0xFF);
        sum += four_l;
        // The high byte plus one multiplies 4 L: header 0x0108 at start 65 gives 65 + 2 * 32 =
        // 129. The product can exceed 16 bits, so it stays 32-bit until it is bounded.
        if (s[k] == 0) s[k] = PellBoundStart(uint32_t{s[k - 1]} + ((header >> 8) + 1u) * four_l);
    }
    // Section 5 follows another rule: it starts after section 4 by the 4 L of all four headers
    // together, ignoring their high bytes. If each is 32, that is 128 words.
    if (s[4] == 0) {
        const uint16_t header = PellReadWordOrZero(handle, uint32_t{s[3]} + 1);
        s[4] = PellBoundStart(uint32_t{s[3]} + sum + 4u * (header & 0xFF));
    }
}

// Sections count from 1. A result of 0 means no family state, a bad section number or a start
// outside the EEPROM.
uint16_t _KopPellGetEepromSectionStartOffset(KOP_ADAPTER_HANDLE handle, uint32_t section) {
    KopPellFamilyState* state = _KopPellGetFamilyState(handle);
    if (state == nullptr || section < 1 || section > 5) return 0;
    _KopPellInitEepromSectionOffsets(handle);
    return state->SectionStart[section - 1];
}

uint32_t _KopPellVerifyEepromSignature(KOP_ADAPTER_HANDLE handle, uint32_t section) {
    const uint16_t start = _KopPellGetEepromSectionStartOffset(handle, section);
    const uint16_t expected = section >= 1 && section <= 5 ? kPellSignatures[section - 1] : 0;
    // The signature is the section's third word, after the size header. A read that yields 0
    // matches none of the five signatures.
    return PellReadWordOrZero(handle, uint32_t{start} + 2) == expected ? KOP_SUCCESS : KOP_EEPROM_IMAGE_BAD;
}

// The size is a constant; the layout is worked out here as a side effect. size_words must not be
// null.
uint32_t _KopPellGetEepromSize(KOP_ADAPTER_HANDLE handle, uint32_t* size_words) {
    KopDebugPrint(KOP_DEBUG_EEPROM, "Entering function _KopPellGetEepromSize ...\n");
    _KopPellInitEepromSectionOffsets(handle);
    *size_words = KOP_PELL_EEPROM_WORDS;
    return KOP_SUCCESS;
}

uint32_t _KopPellReadEeprom16(KOP_ADAPTER_HANDLE handle, uint32_t word, uint16_t* value) {
    KopDebugPrint(KOP_DEBUG_EEPROM, "Entering function _KopPellReadEeprom16 ...\n");
    // Besides rejecting missing words, this keeps the index clear of the command bits it is ORed
    // with.
    if (word >= KOP_PELL_EEPROM_WORDS) {
        KopDebugPrint(KOP_DEBUG_EEPROM, "Invalid word offset: 0x%x\n", word);
        return KOP_EEPROM_INDEX_BAD_OUT_RANGE;
    }
    return PellEepromCommand(handle, word | kPellEepromRead, kPellEepromRead, value);
}

uint32_t _KopPellWriteEeprom16(KOP_ADAPTER_HANDLE handle, uint32_t word, uint16_t value) {
    KopDebugPrint(KOP_DEBUG_EEPROM, "Entering function _KopPellWriteEeprom16 ...\n");
    if (word >= KOP_PELL_EEPROM_WORDS) {
        KopDebugPrint(KOP_DEBUG_EEPROM, "Invalid word offset: 0x%x\n", word);
        return KOP_EEPROM_INDEX_BAD_OUT_RANGE;
    }
    // The data register has to be loaded before the command that starts the write.
    _KopPellWriteMac(handle, KOP_PELL_EEPROM_DATA, value);
    return PellEepromCommand(handle, word | kPellEepromWrite, kPellEepromWrite, nullptr);
}

// Adds 63 words modulo 65536, so 0xFFFF + 2 becomes 1. Word S2 + 63 is left out because it holds
// the result.
uint32_t _KopPellCalculateEepromSwChecksum(KOP_ADAPTER_HANDLE handle, uint16_t* checksum) {
    KopDebugPrint(KOP_DEBUG_EEPROM, "Entering function _KopPellCalculateEepromSwChecksum ...\n");
    const uint16_t s2 = _KopPellGetEepromSectionStartOffset(handle, 2);
    uint16_t sum = 0;
    uint32_t status = KOP_SUCCESS;
    for (uint32_t i = 0; i < kPellChecksumWord; ++i) {
        uint16_t word = 0;
        status = KopReadEeprom16(handle, uint32_t{s2} + i, &word);
        if (status != KOP_SUCCESS) break;
        sum = static_cast<uint16_t>(sum + word);
    }
    // Stored even after a failed read, so the status alone tells a partial sum from a full one.
    if (checksum != nullptr) *checksum = sum;
    return status;
}

uint32_t _KopPellUpdateEepromSwChecksum(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(KOP_DEBUG_EEPROM, "Entering function _KopPellUpdateEepromSwChecksum ...\n");
    const uint16_t s2 = _KopPellGetEepromSectionStartOffset(handle, 2);
    // S2 + 2 lies inside the summed range, so the signature must be in place before the sum is
    // taken.
    static_cast<void>(KopWriteEeprom16(handle, uint32_t{s2} + 2, kPellSignatures[1]));
    uint16_t word0 = 0;
    // Serves as a probe: the value is unused, but a failure ends the update before the checksum
    // word is written.
    const uint32_t status = KopReadEeprom16(handle, 0, &word0);
    if (status != KOP_SUCCESS) return status;
    uint16_t sum = 0;
    static_cast<void>(KopCalculateEepromChecksum(handle, &sum));
    return KopWriteEeprom16(handle, uint32_t{s2} + kPellChecksumWord, sum);
}

// An unreadable word 0 and a checksum mismatch give different error codes, so callers can tell
// them apart.
uint32_t _KopPellVerifyEepromChecksum(KOP_ADAPTER_HANDLE handle) {
    uint16_t word0 = 0;
    if (KopReadEeprom16(handle, 0, &word0) != KOP_SUCCESS) return KOP_FAILED_READ_EEPROM_EEPROM_IMAGE;
    uint16_t sum = 0;
    static_cast<void>(KopCalculateEepromChecksum(handle, &sum));
    const uint16_t s2 = _KopPellGetEepromSectionStartOffset(handle, 2);
    uint16_t stored = 0;
    static_cast<void>(KopReadEeprom16(handle, uint32_t{s2} + kPellChecksumWord, &stored));
    return stored == sum ? KOP_SUCCESS : KOP_FAILED_CALCULATE_MANAGEABILITY_CRC;
}

// Unless keep_image_macs is set, the caller's image is itself modified. A non-null previous must
// hold as many words as are written.
uint32_t _KopPellWriteEepromImage(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t words, uint8_t keep_image_macs,
                                  uint16_t* previous) {
    KopDebugPrint(KOP_DEBUG_EEPROM, "Entering function _KopPellWriteEepromImage ...\n");
    if (image == nullptr) return KOP_EEPROM_IMAGE_BAD;
    if (keep_image_macs == 0) PellWriteMacAddressToImage(handle, image, words);
    const uint32_t count = std::min(words, KOP_PELL_EEPROM_WORDS);
    for (uint32_t i = 0; i < count; ++i) {
        // Skips words that already match previous. The comparison comes after the MAC
        // substitution, so it sees the final values.
        if (previous != nullptr && previous[i] == image[i]) continue;
        static_cast<void>(KopWriteEeprom16(handle, i, image[i]));
    }
    // Comes last because the sum covers words just written, the MAC words among them.
    return KopUpdateEepromChecksum(handle);
}

uint32_t _KopPellWriteEepromImageToBuffer(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t words,
                                          uint8_t keep_image_macs, uint16_t* destination, uint32_t destination_words) {
    KopDebugPrint(KOP_DEBUG_EEPROM, "Entering function _KopPellWriteEepromImageToBuffer ...\n");
    if (handle == nullptr) return KOP_INVALID_PARAMETER;
    if (image == nullptr || destination == nullptr) return KOP_EEPROM_IMAGE_BAD;
    if (keep_image_macs == 0) PellWriteMacAddressToImage(handle, image, words);
    // Copies the shorter of the two lengths; any destination words beyond that keep their
    // contents.
    std::copy_n(image, std::min(words, destination_words), destination);
    return KOP_SUCCESS;
}

// Takes six address bytes and accepts index 0 only. The words lie in the checksummed range, so a
// changed address calls for a checksum update afterwards.
uint32_t _KopPellWriteMacAddressToEeprom(KOP_ADAPTER_HANDLE handle, uint32_t index, uint8_t* address) {
    KopDebugPrint(KOP_DEBUG_EEPROM, "Entering function _KopPellWriteMacAddressToEeprom ...\n");
    if (index != 0) return KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE;
    const uint16_t s2 = _KopPellGetEepromSectionStartOffset(handle, 2);
    uint32_t status = KOP_SUCCESS;
    for (uint32_t i = 0; i < 3; ++i) {
        // The earlier byte goes in the high half: 0x12, 0x34 becomes 0x1234.
        const auto word = static_cast<uint16_t>(address[2 * i] << 8 | address[2 * i + 1]);
        status = KopWriteEeprom16(handle, uint32_t{s2} + kPellMacWord + i, word);
    }
    return status;
}
