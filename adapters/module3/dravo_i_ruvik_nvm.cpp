// The newest 10G generation's NVM in module 3: flash ownership, the NVM access bracket, flash reads
// through the firmware, the shadow RAM and the write-activate command.
#include "dravo_i_ruvik_nvm.h"

#include "dravo_i.h"
#include "dravo_i_ruvik.h"
#include "dravo_osdep.h"
#include "dravo_ruvik_aci.h"
#include "dravo_ruvik_caps.h"
#include "dravo_ruvik_nvm.h"
#include "kop.h"
#include "kopfwreturn.h"

namespace {

constexpr uint32_t kEepromEntry = KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_EEPROM;
// KopDebugPrint categories for ownership failures, so these lines show up under flash logging as
// well as under diagnostic failures.
constexpr uint32_t kFlashFailure = KOP_DEBUG_FLASH | KOP_DEBUG_DIAGNOSTIC_FAILURES;

// Firmware return codes the NVM code looks at.
constexpr uint32_t kAciRcNotPermitted = 1;
// These two codes are told apart from other failures only in _KopRuvikWriteActivate, which turns
// them into KOP_NOT_IMPLEMENTED; its callers depend on that difference.
constexpr uint32_t kAciRcBadOpcode = 3;
constexpr uint32_t kAciRcNotImplemented = 17;

// A busy shadow-RAM word read is tried again this many times, 10 ms apart.
constexpr int kBusyRetries = 50;
// With kBusyRetries this bounds the wait for one word: 50 retries of 10 ms add at most about 500
// ms of delay to the reads themselves.
constexpr uint32_t kBusyRetryDelayMs = 10;

// Words of the valid bank that recovery mode reads from the flash, by byte.
constexpr uint32_t kFlashNvmVersion = 2 * KOP_RUVIK_SR_NVM_VERSION;
// Word numbers are doubled because flash is addressed in bytes: word 0x18 lies at byte 0x30 of its
// bank, word 0x29 at 0x52. The start of the valid bank must still be added before the read.
constexpr uint32_t kFlashMapVersion = 2 * KOP_RUVIK_SR_MAP_VERSION;
constexpr uint32_t kFlashEtrackLow = 2 * KOP_RUVIK_SR_ETRACK_LOW;
constexpr uint32_t kFlashEtrackHigh = 2 * KOP_RUVIK_SR_ETRACK_HIGH;

// The formatting bound for the version text. The caller passes no buffer size, so its buffer must
// hold at least this many characters.
constexpr uint32_t kVersionTextSize = 64;

// The TLV whose word the commit rewrites when the firmware refuses the write-activate.
constexpr uint32_t kCommitTlvType = 0x10F;

// The write-activate value without flags: commit the shadow RAM.
constexpr uint16_t kActivateCommit = 0x0100;
// Covers both reset-kind bits. It doubles as the value used when the update flags choose no kind,
// so it is more than a mask.
constexpr uint16_t kActivateResetMask = 0x6;  // bits 2:1
constexpr uint16_t kActivateResetEmpr = 0x2;
constexpr uint16_t kActivateResetPcie = 0x4;
constexpr uint16_t kActivateNvm = 0x08;
constexpr uint16_t kActivateOrom = 0x10;
constexpr uint16_t kActivateNetlist = 0x20;
constexpr uint16_t kActivateRevert = 0x40;

// Gives the status left by the most recent firmware command, so it has to be read right after the
// call that failed, before another command replaces it. Without a family state it answers 0, which
// matches none of the codes compared against it here.
uint32_t LastReturnCode(KOP_ADAPTER_HANDLE handle) {
    const KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    return state == nullptr ? 0 : static_cast<uint32_t>(state->hw.ruvik.aci_last_status);
}

// The answers both ownership calls give without a command: a bad handle, nothing to do, or blank
// flash mode (no resource to take). True when `status` is the answer.
bool OwnershipAnsweredAtOnce(KOP_ADAPTER_HANDLE handle, const KopDravoFamilyState* state, bool acquiring,
                             uint32_t* status) {
    *status = KOP_SUCCESS;
    // Must come first, because the checks below read through the pointer. Both ownership calls
    // rely on it: once this helper answers false, they use the state without a null check of their
    // own.
    if (state == nullptr) {
        KopDebugPrintFileLine(kFlashFailure, __FILE__, __LINE__, "Adapter handle is not correct: %p",
                              static_cast<void*>(handle));
        *status = KOP_ADAPTER_HANDLE_INVALID;
        return true;
    }
    // One comparison serves both directions: acquiring while the flag is set and releasing while
    // it is clear both mean there is nothing to do. The answer is then KOP_SUCCESS, so repeating
    // either call is harmless to the caller and sends no second command.
    if (state->flash_ownership_taken == acquiring) {
        KopDebugPrint(KOP_DEBUG_FLASH, acquiring ? "Flash ownership already taken - skipping"
                                                 : "Flash ownership not taken - skipping");
        return true;
    }
    if (state->blank_flash_mode) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Blank flash mode detected - flash ownership is not required");
        return true;
    }
    return false;
}

// `length` bytes of the flat flash at `offset` through 0x0701, little-endian into `value`.
template <typename T>
uint32_t ReadFlashValue(KOP_ADAPTER_HANDLE handle, uint32_t offset, T* value) {
    // The type of the output decides how many bytes are requested: 1, 2 or 4. Handle and pointer
    // are checked before the bracket opens, so bad arguments cause no claim or ownership traffic.
    // The caller's value is written only after the whole read has succeeded.
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    KopRuvikNvmBracket bracket(handle);
    const uint32_t status = bracket.Open(0);
    if (status != KOP_SUCCESS) return status;
    uint8_t bytes[sizeof(T)] = {};
    const int32_t result = dravo_aci_read_nvm(&state->hw, 0, offset, sizeof(T), bytes, true, false);
    if (result != DRAVO_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, "ERROR: Admin command 0x0701 failed with status: %d", result);
        return KOP_FLASH_READ_FAILED;
    }
    T read = 0;
    // Runs from the highest byte down, so the first byte in flash ends up lowest whatever the
    // host's byte order. Bytes 34 12 give 0x12 first, then 0x12 << 8 | 0x34 = 0x1234.
    for (size_t i = sizeof(T); i-- > 0;) read = static_cast<T>((read << 8) | bytes[i]);
    *value = read;
    return KOP_SUCCESS;
}

}  // namespace

// ---- flash ownership ----

uint32_t _KopRuvikAcquireFlashOwnership(KOP_ADAPTER_HANDLE handle, uint8_t write) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    uint32_t status = KOP_SUCCESS;
    // Also ends the call for a null state, which is why the lines below may dereference it.
    if (OwnershipAnsweredAtOnce(handle, state, true, &status)) return status;
    KopRuvikToolsClaim tools(handle);
    status = tools.Take(kFlashFailure, "Acquiring Tools ACI failed.");
    if (status != KOP_SUCCESS) return status;
    // The addition maps the flag directly to the access kind, so `write` has to be exactly 0 or 1;
    // another nonzero value would not mean write access here.
    const uint16_t access = static_cast<uint16_t>(write + 1);  // 1 read, 2 write
    const int32_t result = dravo_acquire_nvm(&state->hw, access);
    if (result != DRAVO_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, "dravo_acquire_nvm failed - DRAVO STATUS: %d, admin command status: '%s'",
                      result, _KopDravoLastAciErrorName(handle));
        // The return code is evaluated before the tools claim's destructor runs. Only "not
        // permitted" is reported as busy, which lets a caller tell a resource in use from a
        // command that failed for another reason.
        return LastReturnCode(handle) == kAciRcNotPermitted ? KOP_RESOURCE_BUSY : KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    KopDebugPrint(KOP_DEBUG_FLASH, "FLASH ownership succesfully acquired (%s) ", write != 0 ? "Write" : "Read");
    // Set only once the firmware has granted the resource. From here on further acquire calls are
    // skipped, and KopRuvikOwnershipUnlessHeld leaves the resource to whoever took it.
    state->flash_ownership_taken = true;
    return KOP_SUCCESS;
}

uint32_t _KopRuvikReleaseFlashOwnership(KOP_ADAPTER_HANDLE handle) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    uint32_t status = KOP_SUCCESS;
    if (OwnershipAnsweredAtOnce(handle, state, false, &status)) return status;
    KopRuvikToolsClaim tools(handle);
    status = tools.Take(kFlashFailure, "Acquiring Tools ACI failed.");
    if (status != KOP_SUCCESS) return status;
    // What the firmware answers changes nothing: this program no longer counts on the resource.
    dravo_release_nvm(&state->hw);
    // Cleared even if the firmware refused the release, so the next acquire sends a real command
    // instead of being skipped as already held.
    state->flash_ownership_taken = false;
    KopDebugPrint(KOP_DEBUG_FLASH, "FLASH ownership released");
    return KOP_SUCCESS;
}

// A single bool records the claim, so one object stands for one level: call Take once, and again
// only after Release. After a failure taken_ stays false and the destructor gives nothing back.
uint32_t KopRuvikToolsClaim::Take(uint32_t category, const char* failure_line) {
    const uint32_t status = _KopDravoAcquireToolsAci(handle_);
    taken_ = status == KOP_SUCCESS;
    if (!taken_ && failure_line != nullptr) KopDebugPrint(category, "%s", failure_line);
    return status;
}

// The flag is cleared before the claim goes back, so an explicit Release followed by the
// destructor gives back one level, not two. Without a successful Take neither the release nor the
// log line happens.
void KopRuvikToolsClaim::Release(uint32_t category, const char* line) {
    if (!taken_) return;
    taken_ = false;
    _KopDravoReleaseToolsAci(handle_);
    if (line != nullptr) KopDebugPrint(category, "%s", line);
}

// When ownership is already held, this succeeds without recording anything, so the outer holder
// keeps it after this object is destroyed. The access kind held is not compared with `write`: a
// caller that keeps ownership around a writing operation must have taken it for writing.
uint32_t KopRuvikOwnershipUnlessHeld::Take(uint8_t write) {
    const KopDravoFamilyState* state = _KopDravoGetFamilyState(handle_);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (state->flash_ownership_taken) return KOP_SUCCESS;
    const uint32_t status = KopAcquireFlashOwnership(handle_, write);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, "ERROR: Failed to acquire flash ownership");
        return status;
    }
    taken_ = true;
    return KOP_SUCCESS;
}

void KopRuvikOwnershipUnlessHeld::Release() {
    if (!taken_) return;
    taken_ = false;
    KopReleaseFlashOwnership(handle_);
    KopDebugPrint(KOP_DEBUG_FLASH, "Releasing FLASH ownership");
}

// The tools claim comes first, and ownership is tried only if the claim succeeded. If either step
// fails, Close undoes whatever was taken, so a failed Open leaves nothing held and the caller can
// simply return.
uint32_t KopRuvikNvmBracket::Open(uint8_t write) {
    uint32_t status = tools_.Take();
    if (status == KOP_SUCCESS) status = ownership_.Take(write);
    if (status != KOP_SUCCESS) Close();
    return status;
}

// May run any number of times and after a partial Open, since each member gives back only what it
// took itself. Ownership goes first so that the tools claim still covers its release.
void KopRuvikNvmBracket::Close() {
    ownership_.Release();
    tools_.Release();
}

// ---- flash reads ----

uint32_t _KopRuvikReadFlash8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* value) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s", __func__);
    return ReadFlashValue(handle, offset, value);
}

uint32_t _KopRuvikReadFlash16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t* value) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s", __func__);
    return ReadFlashValue(handle, offset, value);
}

uint32_t _KopRuvikReadFlash32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s", __func__);
    return ReadFlashValue(handle, offset, value);
}

const char* _KopDravoAciErrorName(int32_t code) {
    return KopFirmwareReturnText(static_cast<uint32_t>(code), "Unknown DRAVO ACI error");
}

const char* _KopDravoLastAciErrorName(KOP_ADAPTER_HANDLE handle) {
    return _KopDravoAciErrorName(static_cast<int32_t>(LastReturnCode(handle)));
}

// ---- shadow RAM ----

uint32_t _KopRuvikGetShadowRamValidBankOffset(KOP_ADAPTER_HANDLE handle, uint32_t* offset) {
    // Reads the first word of both banks and lets _KopRuvikChooseValidBank decide. Both reads have
    // to succeed: one valid marker is not enough, because the other bank might carry it too.
    if (offset == nullptr) {
        KopDebugPrint(KOP_DEBUG_FLASH, "ERROR: Invalid parameter");
        return KOP_INVALID_PARAMETER;
    }
    uint16_t first = 0;
    uint32_t status = KopReadFlash16(handle, KOP_RUVIK_SR_BANK_0, &first);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, "ERROR: Flash read failed");
        return status;
    }
    uint16_t second = 0;
    status = KopReadFlash16(handle, KOP_RUVIK_SR_BANK_1, &second);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, "ERROR: flash read failed");
        return status;
    }
    // Only the low byte of each word carries the marker. A first word of 0x1250 gives 0x50 & 0xC0
    // = 0x40, which is valid; 0xFFFF gives 0xC0, which is not.
    return _KopRuvikChooseValidBank(_KopRuvikIsBankMarkedValid(static_cast<uint8_t>(first)),
                                    _KopRuvikIsBankMarkedValid(static_cast<uint8_t>(second)),
                                    "ERROR: both banks marked %s", offset);
}

// Exactly one valid bank is required, hence the inequality of the two flags. In the ambiguous
// cases `offset` is left unwritten, so callers must check the status before using it. `both_line`
// is used as a format string and must contain exactly one %s.
uint32_t _KopRuvikChooseValidBank(bool first_valid, bool second_valid, const char* both_line, uint32_t* offset) {
    if (first_valid != second_valid) {
        *offset = first_valid ? KOP_RUVIK_SR_BANK_0 : KOP_RUVIK_SR_BANK_1;
        return KOP_SUCCESS;
    }
    KopDebugPrint(KOP_DEBUG_FLASH, both_line, first_valid ? "valid" : "not valid");
    return KOP_FLASH_INDEX_BAD_OUT_RANGE;
}

uint32_t _KopRuvikReadNvmWord(KOP_ADAPTER_HANDLE handle, uint32_t word, uint16_t* value) {
    // Blank flash mode takes the other path, which finds the valid bank anew for each word.
    if (KopGetFlashProgrammingMode(handle) != KOP_RUVIK_FLASH_MODE_BLANK) return KopReadEeprom16(handle, word, value);
    uint32_t bank = 0;
    const uint32_t status = _KopRuvikGetShadowRamValidBankOffset(handle, &bank);
    if (status != KOP_SUCCESS) return status;
    // Converts the word number to a flash byte address: word 0x18 in bank 1 is 0x10000 + 2 * 0x18
    // = 0x10030.
    return KopReadFlash16(handle, bank + 2 * word, value);
}

uint32_t _KopRuvikReadShadowRam16(KOP_ADAPTER_HANDLE handle, uint32_t word, uint16_t* value) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    KopDebugPrint(kEepromEntry, "Entering %s.", __func__);
    // Starting from 0 matters because the status of the size query is not looked at: if the query
    // leaves the size untouched, the check below refuses every word.
    uint32_t size = 0;
    KopGetEepromSize(handle, &size);
    if (word >= size) {
        KopDebugPrint(KOP_DEBUG_EEPROM, "ERROR: Offset is beyond Shadow RAM limit.");
        return KOP_INVALID_PARAMETER;
    }
    KopRuvikNvmBracket bracket(handle);
    const uint32_t status = bracket.Open(0);
    if (status != KOP_SUCCESS) return status;
    // The driver call takes a 16-bit word number, so the range check has to come before this
    // narrowing.
    const uint16_t offset = static_cast<uint16_t>(word);
    int32_t result = dravo_read_sr_word_aci(&state->hw, offset, value);
    // Only a busy answer is retried; any other failure ends the loop at once. `left` runs from 49
    // down to 0, which makes 50 retries after the first read, 51 attempts in all. The bracket
    // stays open throughout, so ownership and the tools claim are held during the delays.
    for (int left = kBusyRetries - 1;
         result != DRAVO_SUCCESS && LastReturnCode(handle) == DRAVO_ACI_RC_EBUSY && left >= 0; --left) {
        KopDelayMilliseconds(kBusyRetryDelayMs);
        KopDebugPrint(KOP_DEBUG_EEPROM, "Device is busy let's try another again (%d trials left)", left);
        result = dravo_read_sr_word_aci(&state->hw, offset, value);
    }
    if (result != DRAVO_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_EEPROM, "ERROR: Failed to read the Shadow RAM word 0x%x", word);
        return KOP_FAILED_READ_EEPROM_EEPROM_IMAGE;
    }
    return KOP_SUCCESS;
}

uint32_t _KopRuvikReadShadowRamBuffer16(KOP_ADAPTER_HANDLE handle, uint32_t first_word, uint32_t count,
                                        uint16_t* buffer) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t size = 0;
    uint32_t status = KopGetEepromSize(handle, &size);
    if (status != KOP_SUCCESS) return status;
    // The last word is worked out in 64 bits so that a huge count cannot wrap below the size.
    if (count == 0 || buffer == nullptr || first_word >= size || count > size ||
        uint64_t{first_word} + count - 1 >= size) {
        // With a size of 100 words, first_word 90 and count 10 pass because the last word is 99,
        // while count 11 would reach word 100 and is refused. An empty request is an error too,
        // not a success that does nothing.
        return KOP_INVALID_PARAMETER;
    }
    KopRuvikNvmBracket bracket(handle);
    status = bracket.Open(0);
    if (status != KOP_SUCCESS) return status;
    uint16_t words = static_cast<uint16_t>(count);
    const int32_t result = dravo_read_sr_buf_aci(&state->hw, static_cast<uint16_t>(first_word), &words, buffer);
    if (result == DRAVO_SUCCESS) return KOP_SUCCESS;
    // An unsupported command is kept apart from a failed read, so a caller can tell that this way
    // of reading is not available.
    return result == DRAVO_ERR_NOT_SUPPORTED ? KOP_NOT_IMPLEMENTED : KOP_FAILED_READ_EEPROM_EEPROM_IMAGE;
}

uint32_t _KopRuvikUpdateShadowRamSwChecksum(KOP_ADAPTER_HANDLE handle) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KopDebugPrint(kEepromEntry, "Entering %s.", __func__);
    // Held for write access until the function returns, so checksum and commit happen under one
    // ownership: _KopRuvikDumpShadowRam finds it already taken and neither acquires nor releases
    // it.
    KopRuvikNvmBracket bracket(handle);
    uint32_t status = bracket.Open(1);
    if (status != KOP_SUCCESS) return status;
    const int32_t result = dravo_nvm_recalculate_checksum(&state->hw);
    if (result == DRAVO_SUCCESS) {
        // The commit has to follow the recalculation, since it is what carries the new checksum
        // from the shadow RAM to the flash. A failed commit is returned with its own status.
        status = _KopRuvikDumpShadowRam(handle);
        if (status != KOP_SUCCESS) KopDebugPrint(KOP_DEBUG_EEPROM, "ERROR: Failed to commit SR content fo flash");
        return status;
    }
    if (result == DRAVO_ERR_SR_CHECKSUM) {
        KopDebugPrint(KOP_DEBUG_EEPROM, "ERROR: Failed to update checksum");
        return KOP_FIRMWARE_CHECKSUM_VALIDATION_FAILED;
    }
    KopDebugPrint(KOP_DEBUG_EEPROM, "ERROR: Admin command failed");
    return KOP_ADMIN_QUEUE_COMMAND_FAILED;
}

uint32_t _KopRuvikDumpShadowRam(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s", __func__);
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // Spans both the write-activate and the fallback below. The bracket inside
    // _KopRuvikWriteActivate sees ownership as held and leaves it in place, so it is not dropped
    // between the two attempts.
    KopRuvikOwnershipUnlessHeld ownership(handle);
    uint32_t status = ownership.Take(1);
    if (status != KOP_SUCCESS) return status;
    // Flags of 0 ask for a plain commit. Any failure, not just an unsupported command, leads to
    // the fallback.
    if (_KopRuvikWriteActivate(handle, 0) == KOP_SUCCESS) return KOP_SUCCESS;

    // The firmware would not commit on request: rewriting a shadow-RAM word with the last-command flag
    // commits as well. The word written back is the shadow RAM's own, read as every NVM word is, so
    // the rewrite changes nothing whichever bank is valid.
    KopDebugPrint(KOP_DEBUG_EEPROM, "AQ 0x707 failed, trying to read and write Shadow RAM word");
    uint32_t word = 0;
    status = KopGetTlvOffset(handle, kCommitTlvType, nullptr, 0, &word);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, "ERROR 0x%X: Cannot get TLV offset", status);
        return status;
    }
    uint16_t value = 0;
    status = _KopRuvikReadNvmWord(handle, word, &value);
    if (status != KOP_SUCCESS) return status;
    // The update takes bytes, low one first, to match how words are read back: 0x1234 is sent as
    // 34 12.
    uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    // The TLV lookup gives a word number while the update is addressed in bytes, hence the
    // doubling: word 0x100 becomes byte 0x200.
    const int32_t result = dravo_aci_update_nvm(&state->hw, 0, 2 * word, sizeof bytes, bytes, true, 0);
    if (result != DRAVO_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Admin command failed: %d (%s)", result, _KopDravoLastAciErrorName(handle));
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    return KOP_SUCCESS;
}

uint32_t _KopRuvikGetEepromVersion(KOP_ADAPTER_HANDLE handle, char* text) {
    if (_KopDravoGetValidFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (text == nullptr) return KOP_INVALID_PARAMETER;
    // Keeps one claim over all the reads below; the bracket that each flash read opens adds its
    // own level and gives back only that one.
    KopRuvikToolsClaim tools(handle);
    uint32_t status = tools.Take();
    if (status != KOP_SUCCESS) return status;
    uint16_t nvm = 0;
    uint16_t map = 0;
    // In recovery mode the words come straight from the valid flash bank instead of through the
    // usual NVM word read. The bank must be found first, as the offsets used here are relative to
    // its start.
    if (_KopRuvikIsFirmwareInRecoveryMode(handle)) {
        uint32_t bank = 0;
        status = _KopRuvikGetShadowRamValidBankOffset(handle, &bank);
        if (status != KOP_SUCCESS) return status;
        status = _KopRuvikReadFlash16(handle, bank + kFlashNvmVersion, &nvm);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_FLASH, "ERROR: Read of NVM version from FLASH failed.");
            return status;
        }
        status = _KopRuvikReadFlash16(handle, bank + kFlashMapVersion, &map);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_FLASH, "ERROR: Read of NVM Map version from FLASH failed.");
            return status;
        }
    } else {
        status = _KopRuvikReadNvmWord(handle, KOP_RUVIK_SR_NVM_VERSION, &nvm);
        if (status == KOP_SUCCESS) status = _KopRuvikReadNvmWord(handle, KOP_RUVIK_SR_MAP_VERSION, &map);
        if (status != KOP_SUCCESS) return status;
    }
    // The major number is the top four bits and the minor the low byte, both in hexadecimal; bits
    // 11:8 are not shown. NVM word 0x4030 and map word 0x1005 give "4.30 MAP1.05".
    KopPrintStringFormatted(text, kVersionTextSize, "%.1X.%02X MAP%.1X.%02X", nvm >> 12, nvm & 0xFF, map >> 12,
                            map & 0xFF);
    return KOP_SUCCESS;
}

// Builds the 32-bit id from two 16-bit words, so high 0x8000 and low 0x1234 give 0x80001234. The
// output is written only when both reads succeed; a half-read id is never returned.
uint32_t _KopRuvikReadETrackId(KOP_ADAPTER_HANDLE handle, uint32_t* etrack_id) {
    if (_KopDravoGetValidFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (etrack_id == nullptr) return KOP_INVALID_PARAMETER;
    uint16_t low = 0;
    uint16_t high = 0;
    uint32_t status = KOP_SUCCESS;
    if (_KopRuvikIsFirmwareInRecoveryMode(handle)) {
        uint32_t bank = 0;
        status = _KopRuvikGetShadowRamValidBankOffset(handle, &bank);
        if (status != KOP_SUCCESS) return status;
        status = _KopRuvikReadFlash16(handle, bank + kFlashEtrackLow, &low);
        if (status == KOP_SUCCESS) status = _KopRuvikReadFlash16(handle, bank + kFlashEtrackHigh, &high);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_FLASH, "ERROR: Read of ETrack from FLASH failed.");
            return status;
        }
    } else {
        status = KopReadEeprom16(handle, KOP_RUVIK_SR_ETRACK_LOW, &low);
        if (status == KOP_SUCCESS) status = KopReadEeprom16(handle, KOP_RUVIK_SR_ETRACK_HIGH, &high);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_FLASH, "ERROR: Read of ETrack from EEPROM failed.");
            return status;
        }
    }
    *etrack_id = uint32_t{high} << 16 | low;
    return KOP_SUCCESS;
}

uint32_t _KopRuvikEraseFlashModuleFpa(KOP_ADAPTER_HANDLE handle, uint32_t module) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s", __func__);
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KopRuvikToolsClaim tools(handle);
    uint32_t status = tools.Take();
    if (status == KOP_SUCCESS) {
        // Nothing to erase counts as success. The check comes after the claim, so a claim that
        // fails is reported even for module 0; on this early return the destructor gives the claim
        // back.
        if (module == 0 || !KopIsFlashModuleSupported(handle, module)) return KOP_SUCCESS;
        uint8_t pointer_word = 0;
        status = KopGetFlashModulePointer(handle, module, &pointer_word);
        // Declared inside this block so that ownership goes back at its end, while the tools claim
        // is still held. The pointer lookup comes first, and if it fails neither ownership nor the
        // erase is attempted.
        KopRuvikOwnershipUnlessHeld ownership(handle);
        if (status == KOP_SUCCESS) status = ownership.Take(1);
        if (status == KOP_SUCCESS && dravo_aci_erase_nvm(&state->hw, pointer_word) != DRAVO_SUCCESS) {
            status = KOP_FLASH_COULD_NOT_ERASED;
        }
    }
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, "ERROR: NVM module %d erase failed 0x%X", static_cast<int>(module), status);
    }
    return status;
}

uint32_t _KopRuvikSaveFactorySettings(KOP_ADAPTER_HANDLE handle) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_INVALID_PARAMETER;
    KopRuvikToolsClaim tools(handle);
    uint32_t status = tools.Take();
    if (status != KOP_SUCCESS) return status;
    // Ownership a caller holds stays with the caller.
    KopRuvikOwnershipUnlessHeld ownership(handle);
    status = ownership.Take(1);
    if (status != KOP_SUCCESS) return status;
    if (dravo_nvm_save_factory_settings(&state->hw) != DRAVO_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Send Admin Queue command failed");
        return KOP_SEND_ADMIN_QUEUE_COMMAND_FAILED;
    }
    return KOP_SUCCESS;
}

// ---- write-activate ----

uint16_t _KopRuvikWriteActivateValue(uint32_t update_flags) {
    // Must be handled before the reset kinds: no flags means a commit of the shadow RAM, not an
    // activation with the default reset bits. No other combination of flags produces 0x0100.
    if (update_flags == 0) return kActivateCommit;
    // The chain below picks one reset kind by priority: no kind, then EMPR, then PCIe. With only
    // the NVM flag 0x1000 both bits stay set and the result is 0x6 | 0x08 = 0x0E; 0x1080 gives 0x2
    // | 0x08 = 0x0A; 0x1280 gives 0x08, because the no-kind flag wins over EMPR.
    uint16_t value = kActivateResetMask;
    if ((update_flags & KOP_RUVIK_UPDATE_NO_RESET_KIND) != 0) {
        value = 0;
    } else if ((update_flags & KOP_RUVIK_UPDATE_EMPR_AFTER) != 0) {
        value = kActivateResetEmpr;
    } else if ((update_flags & KOP_RUVIK_UPDATE_PCIE_RESET) != 0) {
        value = kActivateResetPcie;
    }
    // The activation bits are independent of each other and of the reset kind, so several can go
    // out in one command: flags 0x7400 give 0x4 | 0x08 | 0x10 | 0x20 = 0x3C.
    if ((update_flags & KOP_RUVIK_UPDATE_ACTIVATE_NVM) != 0) value |= kActivateNvm;
    if ((update_flags & KOP_RUVIK_UPDATE_ACTIVATE_OROM) != 0) value |= kActivateOrom;
    if ((update_flags & KOP_RUVIK_UPDATE_ACTIVATE_NETLIST) != 0) value |= kActivateNetlist;
    if ((update_flags & KOP_RUVIK_UPDATE_REVERT) != 0) value |= kActivateRevert;
    return value;
}

uint32_t _KopRuvikWriteActivate(KOP_ADAPTER_HANDLE handle, uint32_t update_flags) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s", __func__);
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // Wins over all other flags: no claim is taken, no command is sent, and the EMPR fields of the
    // state keep their values.
    if ((update_flags & KOP_RUVIK_UPDATE_SKIP_ACTIVATE) != 0) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Activation intentionally skipped");
        return KOP_SUCCESS;
    }
    uint32_t status = KOP_SUCCESS;
    {
        // The inner scope closes the bracket before the result is judged, so ownership and claim
        // are back before the function returns.
        KopRuvikNvmBracket bracket(handle);
        status = bracket.Open(1);
        if (status == KOP_SUCCESS) {
            const uint16_t value = _KopRuvikWriteActivateValue(update_flags);
            // Follows the priority used for the command value: 0x80 records a request, 0x280 does
            // not. It is rewritten on each call that gets this far, so a later plain commit clears
            // an earlier request.
            state->empr_requested = update_flags != 0 && (update_flags & KOP_RUVIK_UPDATE_NO_RESET_KIND) == 0 &&
                                    (update_flags & KOP_RUVIK_UPDATE_EMPR_AFTER) != 0;
            // Dropped before the command goes out and not restored if it fails. Calls that do not
            // activate the NVM leave the field as it was.
            if ((update_flags & KOP_RUVIK_UPDATE_ACTIVATE_NVM) != 0) state->empr_available = false;
            const int32_t result = dravo_nvm_write_activate(&state->hw, value, nullptr);
            if (result != DRAVO_SUCCESS) {
                // Read while the bracket is still open, because closing it may send another
                // firmware command.
                const uint32_t code = LastReturnCode(handle);
                KopDebugPrintFileLine(KOP_DEBUG_FLASH, __FILE__, __LINE__, "Admin Queue command failed: %d (%s)", result,
                                      _KopDravoAciErrorName(static_cast<int32_t>(code)));
                status = code == kAciRcBadOpcode || code == kAciRcNotImplemented ? KOP_NOT_IMPLEMENTED
                                                                                 : KOP_ADMIN_QUEUE_COMMAND_FAILED;
            }
        }
    }
    if (status == KOP_NOT_IMPLEMENTED) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Write and activate function not supported");
        // An activation the firmware does not know counts as done, but a plain commit still
        // returns KOP_NOT_IMPLEMENTED. _KopRuvikDumpShadowRam needs that failure to start its
        // fallback; with success here the shadow RAM would stay uncommitted unnoticed.
        if (update_flags != 0) return KOP_SUCCESS;
    }
    if (status != KOP_SUCCESS) KopDebugPrint(KOP_DEBUG_FLASH, "ERROR: Activation failed");
    return status;
}
