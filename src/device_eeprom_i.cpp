// EEPROM, MAC address and part number dispatchers: every word read or written is logged, and
// the MAC address, part number and erase fall back to word access when a family does not offer
// the higher operation.
#include "kopadapter.h"
#include "kopdebug.h"
#include "kopdispatch.h"
#include "kopeeprom.h"
#include "kopregistry.h"

namespace {

// Each fallback loop over the MAC address runs this many words, so a caller's address buffer must
// hold 6 bytes.
constexpr uint32_t kMacAddressWords = 3;  // words 0 to 2, two bytes each, low byte first
// The part number keeps its upper 16 bits in the lower-numbered word, the reverse of the low-first
// byte order used for the MAC address.
constexpr uint32_t kPartNumberHighWord = 8;
constexpr uint32_t kPartNumberLowWord = 9;
constexpr uint16_t kErasedWord = 0xFFFF;
// The MAC address index that names a feature some families lack.
constexpr uint32_t kAlternateMacAddress = 1;

// The file and line macros expand here, so the handle check is given this helper's position
// whichever dispatcher called it.
bool EepromIsValid(KOP_ADAPTER_HANDLE handle) { return _KopIsAdapterHandleValid(handle, __FILE__, __LINE__); }

}  // namespace

// ---- logged word access ----

uint32_t KopReadEeprom16(KOP_ADAPTER_HANDLE handle, uint32_t word, uint16_t* value) {
    if (!EepromIsValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    // A family without the slot ends up with the same KOP_NOT_IMPLEMENTED that a family's own
    // function may return, so callers need to test only that one status to choose a fallback.
    const auto slot = handle->Functions.ReadEeprom16;
    const uint32_t status = slot != nullptr ? slot(handle, word, value) : KOP_NOT_IMPLEMENTED;
    // The word is printed only on success, because after a failure the caller's variable may never
    // have been set.
    if (status == KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_EEPROM, "Read 0x%04x from word 0x%04x\n", *value, word);
    } else {
        KopDebugPrint(KOP_DEBUG_EEPROM, "Read from word %d failed code %08x %s\n", static_cast<int>(word), status,
                      KopStatusTextOrUnknown(status));
    }
    return status;
}

// Takes the word by value, so the handle is the only argument checked here; the range of the word
// index is left to the family's function. The MAC address and erase fallbacks write through this
// function, which gives each of their words its own log line.
uint32_t KopWriteEeprom16(KOP_ADAPTER_HANDLE handle, uint32_t word, uint16_t value) {
    if (!EepromIsValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    const auto slot = handle->Functions.WriteEeprom16;
    const uint32_t status = slot != nullptr ? slot(handle, word, value) : KOP_NOT_IMPLEMENTED;
    if (status == KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_EEPROM, "Wrote 0x%04x to word %d\n", value, static_cast<int>(word));
    } else {
        KopDebugPrint(KOP_DEBUG_EEPROM, "Write to word %d failed code %08x %s\n", static_cast<int>(word), status,
                      KopStatusTextOrUnknown(status));
    }
    return status;
}

// ---- logged buffer access ----

uint32_t KopReadEepromBuffer16(KOP_ADAPTER_HANDLE handle, uint32_t first_word, uint32_t count, uint16_t* buffer) {
    if (!EepromIsValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    // An empty read is refused before the family is asked, so a count of 0 gives
    // KOP_INVALID_PARAMETER and not a success with nothing read.
    if (count == 0 || buffer == nullptr) return KOP_INVALID_PARAMETER;
    const auto slot = handle->Functions.ReadEepromBuffer16;
    const uint32_t status = slot != nullptr ? slot(handle, first_word, count, buffer) : KOP_NOT_IMPLEMENTED;
    if (status == KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_EEPROM, "Read %04d words from offset 0x%04x\n", static_cast<int>(count), first_word);
    } else {
        KopDebugPrint(KOP_DEBUG_EEPROM, "Read from offset 0x%04x failed code %08x %s", first_word, status,
                      KopStatusTextOrUnknown(status));
    }
    return status;
}

// The block goes to the family in one call and gets one log line. There is no word-by-word
// fallback: without the slot the caller gets KOP_NOT_IMPLEMENTED.
uint32_t KopWriteEepromBuffer16(KOP_ADAPTER_HANDLE handle, uint32_t first_word, uint32_t count, uint16_t* buffer) {
    if (!EepromIsValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (count == 0 || buffer == nullptr) return KOP_INVALID_PARAMETER;
    const auto slot = handle->Functions.WriteEepromBuffer16;
    const uint32_t status = slot != nullptr ? slot(handle, first_word, count, buffer) : KOP_NOT_IMPLEMENTED;
    if (status == KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_EEPROM, "Writen buffer of %04d words from offset 0x%04x\n", static_cast<int>(count),
                      first_word);
    } else {
        KopDebugPrint(KOP_DEBUG_EEPROM, "Write buffer from offset 0x%04x failed code %08x %s", first_word, status,
                      KopStatusTextOrUnknown(status));
    }
    return status;
}

// ---- tracking id ----

uint32_t KopReadETrackId(KOP_ADAPTER_HANDLE handle, uint32_t* etrack_id) {
    if (!EepromIsValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (etrack_id == nullptr) return KOP_INVALID_PARAMETER;
    const auto slot = handle->Functions.ReadETrackId;
    const uint32_t status = slot != nullptr ? slot(handle, etrack_id) : KOP_NOT_IMPLEMENTED;
    if (status == KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_EEPROM, "Read ETrackId: 0x%08x\n", *etrack_id);
    } else {
        KopDebugPrint(KOP_DEBUG_EEPROM, "Read ETrackId failed code %08x %s\n", status, KopStatusTextOrUnknown(status));
    }
    return status;
}

// Every value of the id, 0 included, is passed on to the family; only the handle can be refused
// here.
uint32_t KopWriteETrackId(KOP_ADAPTER_HANDLE handle, uint32_t etrack_id) {
    if (!EepromIsValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    const auto slot = handle->Functions.WriteETrackId;
    const uint32_t status = slot != nullptr ? slot(handle, etrack_id) : KOP_NOT_IMPLEMENTED;
    if (status == KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_EEPROM, "Wrote ETrackId 0x%08X\n", etrack_id);
    } else {
        KopDebugPrint(KOP_DEBUG_EEPROM, "Write ETrackId failed code %08X %s\n", status, KopStatusTextOrUnknown(status));
    }
    return status;
}

// ---- MAC address ----

uint32_t KopReadMacAddressFromEeprom(KOP_ADAPTER_HANDLE handle, uint32_t type, uint8_t* address) {
    if (!EepromIsValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (address == nullptr) return KOP_INVALID_PARAMETER;
    const auto slot = handle->Functions.ReadMacAddressFromEeprom;
    const uint32_t status = slot != nullptr ? slot(handle, type, address) : KOP_NOT_IMPLEMENTED;
    // Applies both to a missing slot and to a family function that returns KOP_NOT_IMPLEMENTED. It
    // must come before the next test, which would hand the plain KOP_NOT_IMPLEMENTED back to the
    // caller.
    if (type == kAlternateMacAddress && status == KOP_NOT_IMPLEMENTED) return KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE;
    // Only type 0 has a word fallback, and only when the family does not offer the operation. A
    // real read failure is returned as it is, not hidden by a second attempt through words.
    if (type != 0 || status != KOP_NOT_IMPLEMENTED) return status;

    // Words 0 to 2. The address is written only when all three were read.
    uint16_t words[kMacAddressWords] = {};
    for (uint32_t word = 0; word < kMacAddressWords; ++word) {
        const uint32_t read = KopReadEeprom16(handle, word, &words[word]);
        if (read != KOP_SUCCESS) return read;
    }
    for (uint32_t word = 0; word < kMacAddressWords; ++word) {
        // Low byte first: a word 0 of 0x1B00 gives address[0] = 0x00 and address[1] = 0x1B.
        address[2 * word] = static_cast<uint8_t>(words[word] & 0xFF);
        address[2 * word + 1] = static_cast<uint8_t>(words[word] >> 8);
    }
    return KOP_SUCCESS;
}

uint32_t KopWriteMacAddressToEeprom(KOP_ADAPTER_HANDLE handle, uint32_t type, uint8_t* address) {
    if (!EepromIsValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (address == nullptr) return KOP_INVALID_PARAMETER;
    const auto slot = handle->Functions.WriteMacAddressToEeprom;
    uint32_t status = slot != nullptr ? slot(handle, type, address) : KOP_NOT_IMPLEMENTED;
    // Unlike the read, type 1 gets no status of its own here: an unsupported write of any nonzero
    // type returns KOP_NOT_IMPLEMENTED.
    if (type != 0 || status != KOP_NOT_IMPLEMENTED) return status;

    // Every word is written; the first failed write is the result, so that a word left unwritten
    // is never reported as success.
    status = KOP_SUCCESS;
    for (uint32_t word = 0; word < kMacAddressWords; ++word) {
        // The inverse of the read's split: bytes 0x00, 0x1B become 0x1B00. The bytes widen to int
        // before the shift, so the high byte is not lost.
        const auto value = static_cast<uint16_t>(address[2 * word + 1] << 8 | address[2 * word]);
        const uint32_t written = KopWriteEeprom16(handle, word, value);
        // Once status holds a failure it is kept: if word 1 fails and word 2 succeeds, the result
        // is word 1's failure.
        if (status == KOP_SUCCESS) status = written;
    }
    return status;
}

// ---- part number ----

uint32_t KopReadPartNumber(KOP_ADAPTER_HANDLE handle, uint32_t* part_number) {
    if (!EepromIsValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (part_number == nullptr) return KOP_INVALID_PARAMETER;
    if (handle->Functions.ReadPartNumber != nullptr) {
        const uint32_t status = handle->Functions.ReadPartNumber(handle, part_number);
        // Only KOP_NOT_IMPLEMENTED leads to the word reads; success and any other failure of the
        // family's function are final.
        if (status != KOP_NOT_IMPLEMENTED) return status;
    }
    uint16_t high = 0;
    uint16_t low = 0;
    uint32_t status = KopReadEeprom16(handle, kPartNumberHighWord, &high);
    // The low word is read only if the high one was, so status holds the first failure.
    if (status == KOP_SUCCESS) status = KopReadEeprom16(handle, kPartNumberLowWord, &low);
    // Leaving here keeps the caller's variable untouched by the fallback. Past this point both
    // halves are valid: high 0x1234 and low 0x5678 combine to 0x12345678.
    if (status != KOP_SUCCESS) return status;
    *part_number = uint32_t{high} << 16 | low;
    return KOP_SUCCESS;
}

// ---- erasing ----

uint32_t KopEraseEepromImage(KOP_ADAPTER_HANDLE handle) {
    if (!EepromIsValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (handle->Functions.EraseEepromImage != nullptr) {
        const uint32_t status = handle->Functions.EraseEepromImage(handle);
        // A family's own erase that fails is not retried word by word.
        if (status != KOP_NOT_IMPLEMENTED) return status;
    }
    uint32_t size = 0;
    // The size is used below as a count of words. Without the slot it stays 0, the same as when
    // the call fails.
    if (handle->Functions.GetEepromSize != nullptr && handle->Functions.GetEepromSize(handle, &size) != KOP_SUCCESS) {
        size = 0;  // a size the family could not give is no size
    }
    KopDebugPrint(KOP_DEBUG_EEPROM, "Erasing EEPROM generically\n");
    // Without this test the loop would run zero times and report an erase that never happened as
    // KOP_SUCCESS.
    if (size == 0) return KOP_NOT_IMPLEMENTED;
    // A failed word does not stop the erase, but the erase reports the first failure.
    uint32_t status = KOP_SUCCESS;
    // A size of 4 writes 0xFFFF to words 0 to 3, each through the logged word write.
    for (uint32_t word = 0; word < size; ++word) {
        const uint32_t written = KopWriteEeprom16(handle, word, kErasedWord);
        if (status == KOP_SUCCESS) status = written;
    }
    return status;
}

// ---- manageability CRCs and the EEPROM information ----

uint32_t KopUpdateManageabilityCrcsAndChecksum(KOP_ADAPTER_HANDLE handle) {
    // The manageability step runs before the checksum update, and the status returned is that of
    // the checksum update alone. A family without the slot goes straight to the checksum.
    if (EepromIsValid(handle) && handle->Functions.EvaluateManageabilityCrcs != nullptr) {
        handle->Functions.EvaluateManageabilityCrcs(handle, nullptr, 0, 1);
    }
    return KopUpdateEepromChecksum(handle);
}

KOP_EEPROM_INFORMATION* KopGetEepromInfoStructure(KOP_ADAPTER_HANDLE handle) {
    if (!EepromIsValid(handle)) return nullptr;
    // A Size that is already nonzero skips the family call.
    if (handle->EepromInformation.Size == 0 && handle->Functions.GetEepromSize != nullptr) {
        uint32_t size = 0;
        handle->Functions.GetEepromSize(handle, &size);
    }
    // The pointer leads into the adapter itself: the caller must not free it or use it after the
    // adapter is gone.
    return &handle->EepromInformation;
}
