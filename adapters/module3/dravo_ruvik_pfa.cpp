// Adapter module 3: the newest 10G generation's preserved-fields area, factory-settings area and their
// TLVs.
#include "dravo_ruvik_pfa.h"

#include <cstring>

#include "dravo_i.h"
#include "dravo_i_ruvik_nvm.h"
#include "dravo_osdep.h"
#include "dravo_ruvik_flash.h"
#include "kop.h"

namespace {

// Failures below are logged at this level; only the messages about a TLV that was not found add
// the EEPROM level.
constexpr uint32_t kPfaLog = KOP_DEBUG_FLASH;
constexpr uint32_t kPfaLogSearch = KOP_DEBUG_FLASH | KOP_DEBUG_EEPROM;
// Halves a byte count into words. With the 4 KB sectors the header names, that is 2048 words a
// sector.
constexpr uint32_t kPfaSectorWords = KOP_RUVIK_MODULE_UNIT / 2;
// Bit 15 of the factory-settings pointer chooses its unit: set, the low 15 bits count sectors;
// clear, the pointer is already a word offset.
constexpr uint16_t kPfaPointerInSectors = 0x8000;
constexpr uint16_t kPfaFactorySectorsMask = 0x0FFF;
// Refused as a search type by _KopRuvikFindPfaSubmoduleInBuffer, since erased flash reads as all
// ones and would match it.
constexpr uint16_t kPfaNoType = 0xFFFF;

// Besides zero, all ones is refused both with and without bit 15, so an erased word does not pass
// for a pointer.
bool PfaPointerSet(uint16_t pointer) { return pointer != 0 && pointer != 0x7FFF && pointer != 0xFFFF; }
// A length of 1 passes: such an area holds its length word alone, and the TLV walk then visits
// nothing.
bool PfaLengthSet(uint16_t length) { return length != 0 && length != 0xFFFF; }

// Where an area's words come from: a shadow-RAM bank held in memory, or the adapter.
struct PfaSource {
    KOP_ADAPTER_HANDLE Handle;
    // Null selects the adapter; otherwise the words come from here and ImageWords bounds the
    // index. The struct only borrows the image, which must outlive it.
    const uint16_t* Image;
    uint32_t ImageWords;

    // One word: from the image (0xC86A200A past its end), else by the NVM word read rule.
    uint32_t Word(uint32_t index, uint16_t* value) const {
        if (Image == nullptr) return _KopRuvikReadNvmWord(Handle, index, value);
        if (index >= ImageWords) return KOP_EEPROM_INDEX_BAD_OUT_RANGE;
        *value = Image[index];
        return KOP_SUCCESS;
    }
};

// The lines a reader of the PFA's pointer and length logs.
struct PfaLogLines {
    const char* PointerRead;
    const char* LengthRead;
};
constexpr PfaLogLines kPfaReadLines{"Can't read PFA offset", "Can't read PFA offset"};
constexpr PfaLogLines kPfaDeviceLines{"Can't read PFA offset from device.", "Can't read PFA offset from device."};
constexpr PfaLogLines kPfaListLines{"ERROR: Can't read PFA offset from device",
                                    "ERROR: Can't read PFA size from device"};

// The PFA pointer P and length L.
uint32_t ReadPfaPlace(const PfaSource& from, const PfaLogLines& lines, uint16_t* pointer, uint16_t* length) {
    // An image must hold the pointer word itself.
    uint32_t status = from.Image != nullptr && from.ImageWords <= KOP_RUVIK_SR_PFA_POINTER
                          ? KOP_EEPROM_INDEX_BAD_OUT_RANGE
                          : from.Word(KOP_RUVIK_SR_PFA_POINTER, pointer);
    // The outputs are settled in order: the pointer must be read and plausible before it can serve
    // as the index of the length word, and a failure at either step returns before the area itself
    // is touched.
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kPfaLog, "%s", lines.PointerRead);
        return status;
    }
    if (!PfaPointerSet(*pointer)) {
        KopDebugPrint(kPfaLog, "ERROR: PFA pointer is not set");
        return KOP_EEPROM_IMAGE_BAD;
    }
    // The pointer is used as a plain word index here; bit 15 has no special meaning, unlike in the
    // factory-settings pointer.
    status = from.Word(*pointer, length);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kPfaLog, "%s", lines.LengthRead);
        return status;
    }
    if (!PfaLengthSet(*length)) {
        KopDebugPrint(kPfaLog, "ERROR: PFA size is not set");
        return KOP_EEPROM_IMAGE_BAD;
    }
    return KOP_SUCCESS;
}

// `count` words from `first` into `words`, one at a time.
uint32_t ReadPfaWords(const PfaSource& from, uint32_t first, uint32_t count, uint16_t* words) {
    // The first failing word ends the copy, so after an error `words` holds only the part read
    // before it and must not be used as a whole area.
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t status = from.Word(first + i, &words[i]);
        if (status != KOP_SUCCESS) return status;
    }
    return KOP_SUCCESS;
}

// The value index and length of the first TLV of `type` in the buffer; false when it is missing or
// its value would run past the buffer.
bool FindPfaTlv(const uint16_t* buffer, uint32_t words, uint16_t type, uint32_t* value_index, uint16_t* length) {
    // Stays false when no TLV matches. Example with the 7 words {7, 0x10F, 1, v, 0x3F, 1, c} and
    // type 0x3F: the walk visits index 1, steps by 1 + 2 to index 4, and gives value index 6 with
    // length 1; 6 + 1 <= 7, so it is found.
    bool found = false;
    _KopRuvikWalkTlvs(buffer, words, [&](uint32_t i) {
        if (buffer[i] != type) return true;
        const uint32_t value = i + 2;
        // The sum is taken in 64 bits so it cannot wrap. The outputs are stored even when the
        // value does not fit, so callers may use them only after a true result.
        found = uint64_t{value} + buffer[i + 1] <= words;
        *value_index = value;
        *length = buffer[i + 1];
        // The first match ends the walk even when its value overruns the buffer; a later duplicate
        // of the type is not tried.
        return false;
    });
    return found;
}

// The value offset of TLV `type` in the PFA, with the tools path and ownership held by the caller.
uint32_t PfaTlvOffset(const PfaSource& from, uint32_t type, uint32_t* offset) {
    uint16_t pointer = 0;
    uint16_t length = 0;
    uint32_t status = ReadPfaPlace(from, kPfaDeviceLines, &pointer, &length);
    if (status != KOP_SUCCESS) return status;
    // The whole area is loaded, length word included, so that indexes in the buffer equal offsets
    // from the PFA pointer. The destructor frees it on each return path.
    KopRuvikWords pfa(length);
    if (pfa.get() == nullptr) return KOP_NOT_ENOUGH_SPACE;
    // The block read takes only the handle and could not see an image, so an image goes through
    // the word reader; blank flash mode takes that route too.
    if (from.Image != nullptr || KopGetFlashProgrammingMode(from.Handle) == KOP_RUVIK_FLASH_MODE_BLANK) {
        status = ReadPfaWords(from, pointer, length, pfa.get());
    } else {
        status = KopReadEepromBuffer16(from.Handle, pointer, length, pfa.get());
    }
    if (status != KOP_SUCCESS) return status;
    // The index counts from the area's length word, so adding the pointer gives the offset. The
    // sum is made in 32 bits: pointer 0xFFF0 and index 0x20 give 0x10010 instead of wrapping to
    // 0x10.
    uint16_t index = 0;
    status = KopFindPfaSubmoduleOffsetInBuffer(from.Handle, type, pfa.get(), length, &index);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH | KOP_DEBUG_EEPROM, "There is no such section in PFA. ");
        return status;
    }
    *offset = uint32_t{pointer} + index;
    return KOP_SUCCESS;
}

}  // namespace

uint32_t _KopRuvikGetPfa(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words, uint16_t* length,
                         uint16_t* buffer) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (length == nullptr) return KOP_INVALID_PARAMETER;
    const PfaSource from{handle, image, image_words};
    uint16_t pointer = 0;
    uint16_t words = 0;
    // The adapter is read here without opening an NVM bracket, in contrast to
    // _KopRuvikGetTlvOffset.
    const uint32_t status = ReadPfaPlace(from, kPfaReadLines, &pointer, &words);
    if (status != KOP_SUCCESS) return status;
    // The caller's length is the room of its buffer: the area is copied only when it fits.
    const uint16_t room = *length;
    *length = words;
    // A null buffer asks for the size only, and the value `length` had on entry then plays no
    // part.
    if (buffer == nullptr) return KOP_SUCCESS;
    // `length` already holds the needed size at this point, so the caller can allocate that many
    // words and call again.
    if (room < words) return KOP_NOT_ENOUGH_SPACE;
    return ReadPfaWords(from, pointer, words, buffer);
}

uint32_t _KopRuvikGetTlvOffset(KOP_ADAPTER_HANDLE handle, uint32_t type, uint16_t* image, uint32_t image_words,
                               uint32_t* offset) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (offset == nullptr) return KOP_INVALID_PARAMETER;
    // The bracket is opened even when the words come from an image, so an in-memory lookup also
    // depends on acquiring it.
    KopRuvikNvmBracket bracket(handle);
    uint32_t status = bracket.Open(0);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kPfaLog, "ERROR: Could not acquire Tools ACI");
        return status;
    }
    // The status is kept rather than returned at once, so that the bracket is closed after a
    // failed lookup as well. `offset` is written only on success.
    status = PfaTlvOffset(PfaSource{handle, image, image_words}, type, offset);
    bracket.Close();
    KopDebugPrint(kPfaLog, "Releasing Tools ACI");
    return status;
}

uint32_t _KopRuvikGetTlvSize(KOP_ADAPTER_HANDLE handle, uint32_t type, uint16_t* image, uint32_t image_words,
                             uint16_t* size) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (size == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t offset = 0;
    const uint32_t status = _KopRuvikGetTlvOffset(handle, type, image, image_words, &offset);
    if (status != KOP_SUCCESS) return status;
    // A TLV's length word sits directly before its value: a value at 0x1006 has its length at
    // 0x1005. The subtraction cannot wrap, because a value index is at least 3 words into the
    // area.
    return PfaSource{handle, image, image_words}.Word(offset - 1, size);
}

uint32_t _KopRuvikGetTlvsFromPfa(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words, uint32_t* count,
                                 uint32_t* types) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (count == nullptr) return KOP_INVALID_PARAMETER;
    const PfaSource from{handle, image, image_words};
    uint16_t pointer = 0;
    uint16_t length = 0;
    uint32_t status = ReadPfaPlace(from, kPfaListLines, &pointer, &length);
    if (status != KOP_SUCCESS) return status;
    KopRuvikWords pfa(length);
    if (pfa.get() == nullptr) return KOP_NOT_ENOUGH_SPACE;
    status = ReadPfaWords(from, pointer, length, pfa.get());
    if (status != KOP_SUCCESS) return status;
    // The caller's count is the room of its types array.
    const uint32_t room = *count;
    // Counts each TLV visited, beyond the array's room too, so the caller learns the full number.
    // With room for 2 and 5 TLVs, two types are stored and the count becomes 5.
    uint32_t found = 0;
    _KopRuvikWalkTlvs(pfa.get(), length, [&](uint32_t i) {
        // The visitor returns true throughout, so the walk ends only at the buffer's end. A last
        // TLV whose value overruns the area is still counted, as only its type and length words
        // must lie inside.
        if (types != nullptr && found < room) types[found] = pfa.get()[i];
        ++found;
        return true;
    });
    *count = found;
    return types != nullptr && found > room ? KOP_NOT_ENOUGH_SPACE : KOP_SUCCESS;
}

uint32_t _KopRuvikFindPfaSubmoduleOffsetInBuffer(KOP_ADAPTER_HANDLE handle, uint32_t type, uint16_t* buffer,
                                                 uint16_t words, uint16_t* index) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (index == nullptr) return KOP_INVALID_PARAMETER;
    *index = 0;
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s SubmoduleId %X.", __func__, type);
    // `index` was cleared before this check, so each later failure leaves 0 there. No value can
    // start at 0, which is the area's length word.
    if (buffer == nullptr || words == 0) return KOP_INVALID_PARAMETER;
    uint32_t value = 0;
    uint16_t length = 0;
    // Only the low 16 bits of the type are compared, so 0x1003F would match 0x3F. The index fits
    // 16 bits because a found value ends within `words`, itself a 16-bit count.
    if (!FindPfaTlv(buffer, words, static_cast<uint16_t>(type), &value, &length)) return KOP_EEPROM_IMAGE_BAD;
    *index = static_cast<uint16_t>(value);
    return KOP_SUCCESS;
}

uint32_t _KopRuvikFindPfaSubmoduleInBuffer(KOP_ADAPTER_HANDLE handle, uint32_t type, uint16_t* buffer,
                                           uint16_t words, uint16_t** value, uint16_t* length) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    // The test is made on the low 16 bits, the same part that the search compares.
    if (static_cast<uint16_t>(type) == kPfaNoType) {
        KopDebugPrint(kPfaLog, "Invalid argument");
        return KOP_INVALID_PARAMETER;
    }
    if (buffer == nullptr || words == 0) {
        KopDebugPrint(kPfaLog, "PFA buffer not provided");
        return KOP_INVALID_PARAMETER;
    }
    if (length == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t index = 0;
    uint16_t found_length = 0;
    if (!FindPfaTlv(buffer, words, static_cast<uint16_t>(type), &index, &found_length)) return KOP_EEPROM_IMAGE_BAD;
    // The result points into the caller's buffer and lives only as long as that buffer. It is
    // optional, whereas `length` is required; neither is written when the search fails.
    if (value != nullptr) *value = buffer + index;
    *length = found_length;
    return KOP_SUCCESS;
}

uint32_t _KopRuvikGetFactorySettingsTlvOffset(KOP_ADAPTER_HANDLE handle, uint32_t type, uint32_t* offset) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (offset == nullptr) return KOP_INVALID_PARAMETER;
    KopRuvikNvmBracket bracket(handle);
    uint32_t status = bracket.Open(0);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kPfaLog, "ERROR: Could not acquire Tools ACI");
        return status;
    }
    // Once the bracket is open, each exit goes through this helper, which closes it and passes the
    // result on. A new early return must use it too, or it would skip the close.
    const auto done = [&](uint32_t result) {
        bracket.Close();
        KopDebugPrint(kPfaLog, "Releasing Tools ACI");
        return result;
    };
    uint16_t pointer = 0;
    status = _KopRuvikReadNvmWord(handle, KOP_RUVIK_SR_FACTORY_POINTER, &pointer);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kPfaLog, "Can't read PFA offset for factory settings.");
        return done(status);
    }
    if (!PfaPointerSet(pointer)) {
        KopDebugPrint(kPfaLog, "ERROR: PFA pointer is not set");
        return done(KOP_EEPROM_IMAGE_BAD);
    }
    uint16_t size_word = 0;
    status = _KopRuvikReadNvmWord(handle, KOP_RUVIK_SR_FACTORY_SECTORS, &size_word);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kPfaLog, "Can't read PFA size for factory settings.");
        return done(status);
    }
    // The upper four bits are not part of the size and are dropped. An erased 0xFFFF therefore
    // becomes 0xFFF, which is why the next test compares with the mask as well as with zero.
    const uint32_t sectors = size_word & kPfaFactorySectorsMask;
    if (sectors == 0 || sectors == kPfaFactorySectorsMask) {
        KopDebugPrint(kPfaLog, "ERROR: PFA size is not set");
        return done(KOP_EEPROM_IMAGE_BAD);
    }
    // Example with 2048-word sectors: 0x8010 means sector 0x10, so the area starts at word 0x8000,
    // while 0x4000 is taken as word 0x4000 itself.
    const uint32_t area =
        (pointer & kPfaPointerInSectors) != 0 ? uint32_t{pointer & 0x7FFFu} * kPfaSectorWords : pointer;
    const uint32_t words = sectors * kPfaSectorWords;
    // The buffer is sized from the sector count, not from the area's own length word, which the
    // walk skips.
    KopRuvikWords buffer(words);
    if (buffer.get() == nullptr) return done(KOP_NOT_ENOUGH_SPACE);
    status = KopReadEepromBuffer16(handle, area, words, buffer.get());
    if (status != KOP_SUCCESS) return done(status);
    // The search takes a 16-bit word count: an area longer than that is searched in its first 65,535
    // words rather than in what a truncated count would leave.
    const uint16_t searched = words > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(words);
    uint16_t index = 0;
    status = KopFindPfaSubmoduleOffsetInBuffer(handle, type, buffer.get(), searched, &index);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kPfaLogSearch, "ERROR: In factory settings there is no TLV with id: 0x%X.", type);
        return done(status);
    }
    *offset = area + index;
    return done(KOP_SUCCESS);
}

uint32_t _KopRuvikUpdateChecksumInBuffer(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length) {
    if (image == nullptr) {
        KopDebugPrint(kPfaLog, "ERROR: Invalid parameter");
        return KOP_INVALID_PARAMETER;
    }
    uint8_t* bank = nullptr;
    uint32_t bank_bytes = 0;
    // `bank` comes back as a place inside the caller's image, so the two byte writes at the end
    // change that image directly.
    uint32_t status = _KopRuvikGetModuleFromComboImage(handle, KOP_RUVIK_MODULE_SHADOW_RAM, image, length, &bank,
                                                       &bank_bytes);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kPfaLog, "ERROR: Failed to get active ShadowRam");
        return status;
    }
    // The bank's words, aligned, in a copy of its own; only the checksum word goes back.
    const uint32_t bank_words = bank_bytes / 2;
    KopRuvikWords sr(bank_words);
    if (sr.get() == nullptr) return KOP_NOT_ENOUGH_SPACE;
    std::memcpy(sr.get(), bank, 2u * bank_words);
    uint16_t pfa_length = 0;
    // The first call passes no buffer and only learns the length, which sizes the allocation; the
    // second call then copies.
    status = _KopRuvikGetPfa(handle, sr.get(), bank_words, &pfa_length, nullptr);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kPfaLog, "ERROR: Failed to get PFA size");
        return status;
    }
    KopRuvikWords pfa(pfa_length);
    if (pfa.get() == nullptr) return KOP_NOT_ENOUGH_SPACE;
    // `pfa_length` now serves as the buffer's room and equals the area's length, so the copy fits
    // exactly.
    status = _KopRuvikGetPfa(handle, sr.get(), bank_words, &pfa_length, pfa.get());
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kPfaLog, "ERROR: Failed to read PFA module");
        return status;
    }
    uint16_t pointer = 0;
    uint16_t unused = 0;
    // _KopRuvikGetPfa does not hand out the pointer, yet it is needed to turn an index in the PFA
    // into a word offset in the bank.
    status = ReadPfaPlace(PfaSource{handle, sr.get(), bank_words}, kPfaReadLines, &pointer, &unused);
    if (status != KOP_SUCCESS) return status;
    uint32_t checksum_word = 0;
    status = _KopRuvikGetTlvOffset(handle, KOP_RUVIK_TLV_PFA_CHECKSUM, sr.get(), bank_words, &checksum_word);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kPfaLog, "ERROR: Failed to get Checksum offset");
        return status;
    }
    // The sum wraps modulo 0x10000 and includes the area's length word at index 0. The old
    // checksum word is left out, so running this again on an updated image gives the same result.
    uint16_t sum = 0;
    for (uint32_t i = 0; i < pfa_length; ++i) {
        if (pointer + i != checksum_word) sum = static_cast<uint16_t>(sum + pfa.get()[i]);
    }
    // A sum of 0x1234 gives 0xA886. A sum above the base wraps: 0xC000 gives 0xFABA, and adding
    // the two in 16 bits again yields 0xBABA.
    const uint16_t checksum = static_cast<uint16_t>(KOP_RUVIK_PFA_CHECKSUM_BASE - sum);
    // The word offset is doubled into a byte offset and the low byte goes first: checksum word
    // 0x1006 lands in bytes 0x200C and 0x200D of the bank.
    bank[2 * checksum_word] = static_cast<uint8_t>(checksum);
    bank[2 * checksum_word + 1] = static_cast<uint8_t>(checksum >> 8);
    KopDebugPrint(kPfaLog, "Calculated checksum 0x%X ", checksum);
    return KOP_SUCCESS;
}
