// 40G shadow RAM as the adapter's EEPROM. Three roads: the direct road (the shared code's NVM layer
// under NVM ownership), the blank-NVM road (the shadow-RAM control register, no firmware) and the
// base driver's NVM requests in driverless mode. The function table picks one per slot.
#include "brak_eeprom.h"

#include <algorithm>
#include <cstring>

#include "brak_common.h"
#include "brak_flash.h"
#include "brak_i.h"
#include "brak_nvm.h"
#include "brak_osdep.h"

namespace {

// Reads, writes, checksums and identifies the shadow RAM, which callers address in 16-bit words
// while the firmware and base-driver update requests take bytes, hence the many factors of 2. On
// the direct road a call checks its arguments and range, takes flash ownership, talks to the
// shared code, waits for a write to complete and then releases ownership. The base-driver road
// sends requests again while the driver is busy, then waits for the driver's status. The register
// road needs just the done bit of one control register. Version, map and port lookups share one
// word reader that serves an image, raw flash or the device.
constexpr uint32_t kBrakEepromKindShadowRam = 2;
constexpr uint32_t kBrakEepromSrctlDone = 0x80000000;
// What survives from the control value just read: bit 31 and the low 14 bits. This mask, the
// address mask (bits 14 to 28) and the start-write bits (29 and 30) together cover all 32 bits
// without overlap, so an old address or command cannot leak into a new one.
constexpr uint32_t kBrakEepromSrctlKeep = 0x80003FFF;
constexpr uint32_t kBrakEepromSrctlStartWrite = 0x60000000;
constexpr uint32_t kBrakEepromSrctlAddressShift = 14;
constexpr uint32_t kBrakEepromSrctlAddressMask = 0x1FFFC000;
// The largest word number that fits the 15-bit address field. Word 0x8000 shifted by 14 is
// 0x20000000, which lies wholly outside the address mask and would come out as word 0.
constexpr uint32_t kBrakEepromSrctlMaxWord = 0x7FFF;
constexpr uint32_t kBrakEepromSrctlPolls = 500;
constexpr uint32_t kBrakEepromSrctlPollUs = 10;
constexpr uint32_t kBrakEepromPieceBytes = 4096;
constexpr uint32_t kBrakEepromPieceWords = kBrakEepromPieceBytes / 2;
// With 1,800 tries there are at most 1,799 pauses of 100 ms, so a driver that stays busy holds the
// caller for about three minutes.
constexpr uint32_t kBrakEepromBusyTries = 1800;
constexpr uint32_t kBrakEepromBusyDelayMs = 100;
// Limits are given in milliseconds but the intervals between polls in microseconds: 180000 is
// three minutes, while 100000 is a tenth of a second. Keep the units apart when changing either.
constexpr uint32_t kBrakEepromLongWaitMs = 180000;
constexpr uint32_t kBrakEepromLongIntervalUs = 100000;
constexpr uint32_t kBrakEepromPageWaitMs = 4000;
constexpr uint32_t kBrakEepromPageIntervalUs = 20000;
constexpr uint32_t kBrakEepromWordIntervalUs = 1000;
constexpr uint32_t kBrakEepromVersionTextSize = 64;
constexpr uint32_t kBrakEepromFirstGenerationPf = 0x50001;
// Map version 2.11 in the packed form BrakEepromMapFromWords makes: major in the bits from 20 up,
// minor in the low 16. That layout lets two versions be compared as plain numbers.
constexpr uint32_t kBrakEepromPortMapMinimum = 0x200011;
// The stored checksum is this base minus the sum of the covered words, so sum and checksum add up
// to the base modulo 65536. The base-driver checksum update also writes it into the checksum word
// as its first step.
constexpr uint16_t kBrakEepromChecksumSeed = BRAK_SR_SW_CHECKSUM_BASE;

// Answers a pointer into the handle's family state, so it is borrowed and must not be freed. It is
// null when the handle has no such state; the direct-road functions turn that into
// KOP_INVALID_PARAMETER before they touch the hardware.
brak_hw* BrakEepromHw(KOP_ADAPTER_HANDLE handle) {
    KopBrakFamilyState* state = _KopBrakState(handle);
    return state == nullptr ? nullptr : &state->Hw;
}

bool BrakEepromAccessInitialized(KOP_ADAPTER_HANDLE handle) { return (handle->InitFlags & KOP_INIT_EEPROM) != 0; }

// Refreshes the handle's EEPROM information with the shadow-RAM size and answers it (0 when EEPROM
// access was not initialised).
uint32_t BrakEepromStoreSize(KOP_ADAPTER_HANDLE handle) {
    if (!BrakEepromAccessInitialized(handle)) return 0;
    // The hardware pointer is used unchecked here, so callers test BrakEepromHw for null first.
    // The size counts words, not bytes: it is compared directly with word offsets.
    const uint32_t size = BrakEepromHw(handle)->nvm.sr_size;
    handle->EepromInformation.Size = size;
    handle->EepromInformation.Kind = kBrakEepromKindShadowRam;
    return size;
}

// The size check of the direct word functions: true when the offset is outside the shadow RAM.
bool BrakEepromBeyondSize(KOP_ADAPTER_HANDLE handle, uint32_t offset) {
    // A size of 0 would put every offset beyond the limit anyway, so this branch does not change
    // the answer. It adds the message that tells a missing init level from a bad offset.
    if (!BrakEepromAccessInitialized(handle)) {
        KopDebugPrint(KOP_DEBUG_EEPROM,
                      "_KopBrakGetShadowRamSize: Access to the Shadow RAM (aka EEPROM) was not "
                      "initialized. Use the proper init level.\n");
        return true;
    }
    return offset >= BrakEepromStoreSize(handle);
}

// The shadow-RAM control register's done bit, polled 500 times 10 us apart.
bool BrakEepromSrctlDone(brak_hw* hw, uint32_t* value) {
    // The last value read stays in *value, and after success the callers build their next control
    // word from it. A register that never reports done costs about 5 ms before false is answered.
    for (uint32_t poll = 0; poll < kBrakEepromSrctlPolls; ++poll) {
        *value = brak_rd32(hw, BRAK_GLNVM_SRCTL);
        if ((*value & kBrakEepromSrctlDone) != 0) return true;
        brak_usec_delay(kBrakEepromSrctlPollUs);
    }
    return false;
}

// One word through the shadow-RAM control register (blank-NVM mode).
bool BrakEepromSrctlWrite(brak_hw* hw, uint32_t word, uint16_t value) {
    uint32_t control = 0;
    // The wait comes first for two reasons: an earlier operation must have finished before the
    // data register is overwritten, and the value read supplies the bits that have to be kept.
    if (!BrakEepromSrctlDone(hw, &control)) return false;
    // Data goes in before control, because the control write starts the operation. For word 0x3F
    // with 0x80000000 read back, the address part is 0xFC000 and the control word written is
    // 0xE00FC000.
    brak_wr32(hw, BRAK_GLNVM_SRDATA, value);
    brak_wr32(hw, BRAK_GLNVM_SRCTL,
              (control & kBrakEepromSrctlKeep) |
                  ((word << kBrakEepromSrctlAddressShift) & kBrakEepromSrctlAddressMask) | kBrakEepromSrctlStartWrite);
    // Waiting again makes true mean that the operation finished, not merely that it was started.
    return BrakEepromSrctlDone(hw, &control);
}

bool BrakEepromBlankMode(KOP_ADAPTER_HANDLE handle) {
    return _KopBrakGetFlashProgrammingMode(handle) == BRAK_FLASH_MODE_BLANK;
}

// A base-driver request sent again every 100 ms while the driver answers busy, 1,800 times at most.
template <class Request>
uint32_t BrakEepromWhileBusy(Request request) {
    // Any answer other than busy, success or error, ends the loop at once. If the driver is still
    // busy after the last try, KOP_FLASH_BUSY itself is returned, so callers need to handle it
    // like any other failure.
    uint32_t status = request();
    for (uint32_t tries = 1; status == KOP_FLASH_BUSY && tries < kBrakEepromBusyTries; ++tries) {
        KopDelayMilliseconds(kBrakEepromBusyDelayMs);
        status = request();
    }
    return status;
}

// One shadow-RAM word of an image (size in words), of the flash in blank-NVM mode, or of the device.
uint32_t BrakEepromMapWord(KOP_ADAPTER_HANDLE handle, uint32_t word, uint16_t* value, const uint16_t* image,
                           uint32_t image_words) {
    // An image takes precedence over the device, and the handle is then not used at all. The bound
    // is checked here because the image is a plain array: with 100 words, word 99 is the last one
    // answered.
    if (image != nullptr) {
        if (word >= image_words) return KOP_EEPROM_INDEX_BAD_OUT_RANGE;
        *value = image[word];
        return KOP_SUCCESS;
    }
    // In blank-NVM mode the word is taken straight from flash, at the start of module 0. Flash is
    // addressed in bytes, so word 0x18 lies at bank + 0x30.
    if (BrakEepromBlankMode(handle)) {
        uint32_t bank = 0;
        const uint32_t status = _KopBrakGetFlashModuleOffset(handle, 0, &bank);
        if (status != KOP_SUCCESS) return status;
        return KopReadFlash16(handle, bank + 2 * word, value);
    }
    return KopReadEeprom16(handle, word, value);
}

// Sum of the shadow RAM for the checksum: every word but the checksum and the two 512-word areas.
uint16_t BrakEepromChecksumOf(const uint16_t* words, uint32_t size, uint16_t vpd, uint16_t alt) {
    uint16_t sum = 0;
    for (uint32_t i = 0; i < size; ++i) {
        // The checksum word cannot be part of its own sum, or storing a new checksum would change
        // the value it has to match.
        if (i == BRAK_SR_SW_CHECKSUM_WORD) continue;
        // The end of the area is worked out in 32 bits, so a pointer of 0xFFFF gives 0x101FF
        // instead of wrapping to a small number. With the area at 0x1000, words 0x1000 to 0x11FF
        // are left out; a word lying in both areas is skipped once.
        if (i >= vpd && i < uint32_t{vpd} + BRAK_SR_AREA_WORDS) continue;
        if (i >= alt && i < uint32_t{alt} + BRAK_SR_AREA_WORDS) continue;
        // The sum is cut to 16 bits at each step, and the subtraction below wraps in the same way,
        // so overflow is part of the arithmetic and not an error.
        sum = static_cast<uint16_t>(sum + words[i]);
    }
    return static_cast<uint16_t>(kBrakEepromChecksumSeed - sum);
}

// Packs either form of the map version into one number. A map word of 0x2011 gives 0x11 | 0x200000
// = 0x200011, with bits 8 to 11 dropped. If the map word holds the marker instead, major 2 and
// minor 0x11 give the same 0x200011; just the low byte of major counts.
uint32_t BrakEepromMapFromWords(uint16_t map_word, uint16_t minor, uint16_t major) {
    if (map_word == BRAK_SR_MAP_VERSION_ELSEWHERE) return uint32_t{static_cast<uint8_t>(major)} << 20 | minor;
    return (map_word & 0x00FFu) | ((map_word & 0xF000u) << 8);
}

// The caller's buffer must hold 64 bytes, as that size is passed on without being checked against
// the buffer. NVM version 0x4053 with map 0x200011 prints as "4.53 MAP2.11"; bits 8 to 11 of the
// NVM version are not shown.
void BrakEepromFormatVersion(char* text, uint16_t nvm_version, uint32_t map) {
    KopPrintStringFormatted(text, kBrakEepromVersionTextSize, "%.1X.%02X MAP%.1X.%02X", (nvm_version >> 12) & 0xF,
                            nvm_version & 0xFF, map >> 20, map & 0xFFFF);
}

}  // namespace

// ---- size ----

uint32_t _KopBrakGetShadowRamSize(KOP_ADAPTER_HANDLE handle, uint32_t* size) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s.\n", __func__);
    // Success does not promise a usable size: a handle whose EEPROM access was not initialised
    // also gets KOP_SUCCESS, with *size set to 0.
    if (size == nullptr || BrakEepromHw(handle) == nullptr) return KOP_INVALID_PARAMETER;
    *size = BrakEepromStoreSize(handle);
    return KOP_SUCCESS;
}

// ---- direct road ----

uint32_t _KopBrakReadShadowRam16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t* value) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s.\n", __func__);
    brak_hw* hw = BrakEepromHw(handle);
    if (hw == nullptr || value == nullptr) return KOP_INVALID_PARAMETER;
    if (BrakEepromBeyondSize(handle, offset)) {
        KopDebugPrint(KOP_DEBUG_EEPROM, "%s: Offset is beyond Shadow RAM limit.\n", __func__);
        return KOP_INVALID_PARAMETER;
    }
    // The second argument tells the kind of access: in this code the functions that just read pass
    // 0 and those that write pass 1.
    const uint32_t owned = KopAcquireFlashOwnership(handle, 0);
    if (owned != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_EEPROM, "_KopBrakReadShadowRam16: Failed to acquire NVM ownership\n");
        return owned;
    }
    // A failed read is reported as such: the caller's word was not written.
    uint32_t status = KOP_SUCCESS;
    if (brak_read_sr_word(hw, static_cast<uint16_t>(offset), value) != BRAK_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_EEPROM, "_KopBrakReadShadowRam16: Failed to read the Shadow RAM word 0x%x\n", offset);
        status = KOP_FAILED_READ_EEPROM_EEPROM_IMAGE;
    }
    // Ownership is given back after a failed read too. The read error wins over a release error,
    // which is reported when the read itself went well.
    const uint32_t released = KopReleaseFlashOwnership(handle);
    return status != KOP_SUCCESS ? status : released;
}

uint32_t _KopBrakReadShadowRamBuffer16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t count, uint16_t* buffer) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s.\n", __func__);
    brak_hw* hw = BrakEepromHw(handle);
    if (hw == nullptr || count == 0 || buffer == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t size = 0;
    // The last word is worked out in 64 bits: offset 0xFFFFFFFF with count 2 gives 0x100000000 and
    // is refused, where 32 bits would wrap to 0 and pass. Subtracting 1 cannot underflow because a
    // count of 0 was turned away above.
    if (KopGetEepromSize(handle, &size) != KOP_SUCCESS || uint64_t{offset} + count - 1 >= size) {
        return KOP_INVALID_PARAMETER;
    }
    const uint32_t owned = KopAcquireFlashOwnership(handle, 0);
    if (owned != KOP_SUCCESS) return owned;
    uint16_t words = static_cast<uint16_t>(count);
    uint32_t status = KOP_SUCCESS;
    if (brak_read_sr_buffer(hw, static_cast<uint16_t>(offset), &words, buffer) != BRAK_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_EEPROM, "%s: Failed to read the Shadow RAM buffer at 0x%x\n", __func__, offset);
        status = KOP_FAILED_READ_EEPROM_EEPROM_IMAGE;
    }
    const uint32_t released = KopReleaseFlashOwnership(handle);
    return status != KOP_SUCCESS ? status : released;
}

uint32_t _KopBrakWriteShadowRam16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t value) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s.\n", __func__);
    brak_hw* hw = BrakEepromHw(handle);
    if (hw == nullptr) return KOP_INVALID_PARAMETER;
    if (BrakEepromBeyondSize(handle, offset)) {
        KopDebugPrint(KOP_DEBUG_EEPROM, "%s: word offset \n", __func__);
        return KOP_INVALID_PARAMETER;
    }
    // Blank-NVM mode writes through the control register, without flash ownership and without
    // waiting for a firmware completion; the done bit is the sole sign of success, and a timeout
    // becomes a write failure.
    if (BrakEepromBlankMode(handle)) {
        KopDebugPrint(KOP_DEBUG_EEPROM, "%s: working in the blank NVM programming mode\n", __func__);
        if (BrakEepromSrctlWrite(hw, offset, value)) return KOP_SUCCESS;
        KopDebugPrint(KOP_DEBUG_EEPROM, "%s: Failed to write the Shadow RAM word (timeout) 0x%x\n", __func__, offset);
        return KOP_EEPROM_WRITE_FAILURE;
    }
    KopDebugPrint(KOP_DEBUG_EEPROM, "%s: working in the non blank NVM programming mode\n", __func__);
    const uint32_t owned = KopAcquireFlashOwnership(handle, 1);
    if (owned != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_EEPROM, "%s: Failed to aquire NVM ownership\n", __func__);
        return owned;
    }
    // This call comes before each firmware write in these functions, with ownership already held.
    // Keep it ahead of the send and the completion wait after it.
    _KopBrakWaitForAqEvent(handle, 0, 0, nullptr, 0);
    uint32_t status = KOP_SUCCESS;
    if (__brak_write_nvm_word(hw, offset, &value) == BRAK_SUCCESS) {
        // The completion wait takes bytes: word 0x3F is byte 0x7E, length 2. It runs before
        // ownership is released, so the update is not left pending when another user gets the
        // flash.
        status = _KopBrakWaitForNvmUpdateCompletion(handle, 0, 0, 2 * offset, sizeof(uint16_t));
    } else if (hw->aq.asq_last_status == BRAK_AQ_RC_EPERM) {
        KopDebugPrint(KOP_DEBUG_EEPROM, "%s: Failed to write the Shadow RAM RO word 0x%x\n", __func__, offset);
        // A refusal for lack of permission has its own status because the buffer write depends on
        // it: it skips such words and carries on, whereas another error ends the whole write.
        status = KOP_ATTEMPT_WRITE_RO_WORD_FAILED;
    } else {
        // Any other refusal left the word as it was: the caller is told so.
        KopDebugPrint(KOP_DEBUG_EEPROM, "%s: Failed to write the Shadow RAM word 0x%x\n", __func__, offset);
        status = KOP_EEPROM_WRITE_FAILURE;
    }
    KopReleaseFlashOwnership(handle);
    return status;
}

namespace {

// The checks common to the buffer writes; 0 when the write may go ahead.
uint32_t BrakEepromBufferWriteChecks(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t count) {
    // The two range errors differ: a count larger than the whole shadow RAM is an invalid
    // parameter, while a block that merely runs over the end is a bad index. With size 0x8000,
    // offset 0x7FFF and count 2 reach 0x8001 and are refused. An offset equal to the size is
    // refused even for a count of 0.
    uint32_t size = 0;
    if (KopGetEepromSize(handle, &size) != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_EEPROM, "Error: Can not retrieve Eeprom size.\n");
        return KOP_EEPROM_SIZE_INCORRECT;
    }
    if (count > size) {
        KopDebugPrint(KOP_DEBUG_EEPROM, "Error: Buffer to write is bigger than Shadow RAM size.\n");
        return KOP_INVALID_PARAMETER;
    }
    if (offset >= size || uint64_t{offset} + count > size) {
        KopDebugPrint(KOP_DEBUG_EEPROM, "Error: Offset is beyond Eeprom limit.\n");
        return KOP_EEPROM_INDEX_BAD_OUT_RANGE;
    }
    return KOP_SUCCESS;
}

}  // namespace

// Sends the block in pieces of up to 2,048 words and falls back to single words for a piece the
// firmware refuses. 5,000 words go out as 2,048, 2,048 and 904. A count of 0 with a valid offset
// writes nothing and succeeds. After an error, earlier pieces stay written.
uint32_t _KopBrakWriteShadowRamBuffer16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t count, uint16_t* words) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s.\n", __func__);
    brak_hw* hw = BrakEepromHw(handle);
    if (hw == nullptr || words == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t status = BrakEepromBufferWriteChecks(handle, offset, count);
    if (status != KOP_SUCCESS) return status;
    auto* piece = static_cast<uint16_t*>(KOP_ALLOCATE(kBrakEepromPieceBytes));
    if (piece == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    for (uint32_t done = 0; done < count && status == KOP_SUCCESS;) {
        const uint32_t piece_words = std::min(kBrakEepromPieceWords, count - done);
        const uint32_t first = offset + done;
        std::memcpy(piece, words + done, piece_words * 2);
        // Ownership is taken and released for each piece, so it is not held over the whole block.
        // A failure here leaves the loop by break, which still reaches the KOP_FREE below.
        status = KopAcquireFlashOwnership(handle, 1);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_EEPROM, "%s: Failed to acquire NVM ownership\n", __func__);
            break;
        }
        _KopBrakWaitForAqEvent(handle, 0, 0, nullptr, 0);
        brak_aq_send_options options{};
        // The write-back descriptor lives in the hardware structure, so it outlasts this pass of
        // the loop, while the options object does not.
        options.wb_desc = &hw->nvm_wb_desc;
        const int32_t sent =
            brak_aq_update_nvm(hw, 0, 2 * first, static_cast<uint16_t>(2 * piece_words), piece, false, 0, &options);
        if (sent == BRAK_SUCCESS) {
            // A piece that was accepted but did not complete is not tried again word by word: its
            // status ends the loop after ownership has been released.
            status = _KopBrakWaitForNvmUpdateCompletion(handle, 0, 0, 2 * first, 2 * piece_words);
            KopReleaseFlashOwnership(handle);
        } else {
            // The firmware refused the piece: word by word, leaving read-only words as they are.
            KopReleaseFlashOwnership(handle);
            for (uint32_t i = 0; i < piece_words; ++i) {
                // Ownership had to be released before this point, since the direct road's word
                // write acquires it for itself. Going through KopWriteEeprom16 keeps the function
                // table's choice of road.
                const uint32_t written = KopWriteEeprom16(handle, first + i, piece[i]);
                if (written == KOP_ATTEMPT_WRITE_RO_WORD_FAILED) continue;
                if (written != KOP_SUCCESS) {
                    status = written;
                    break;
                }
            }
        }
        done += piece_words;
    }
    KOP_FREE(piece);
    KopDebugPrint(KOP_DEBUG_EEPROM, "Exiting %s - status 0x%08X\n", __func__, status);
    return status;
}

// Writes word by word through the control register alone, with no flash ownership and no firmware
// request. The first failure stops the loop, and the words before it stay written. A count of 0
// that passes the checks succeeds without touching a register.
uint32_t _KopBrakSrRegWriteShadowRamBuffer16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t count,
                                             uint16_t* words) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s.\n", __func__);
    brak_hw* hw = BrakEepromHw(handle);
    if (hw == nullptr || words == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t status = BrakEepromBufferWriteChecks(handle, offset, count);
    for (uint32_t i = 0; status == KOP_SUCCESS && i < count; ++i) {
        const uint32_t word = offset + i;
        uint32_t control = 0;
        if (!BrakEepromSrctlDone(hw, &control)) {
            KopDebugPrint(KOP_DEBUG_EEPROM, "%s: Failed to write the Shadow RAM word (timeout) 0x%x\n", __func__, word);
            status = KOP_EEPROM_WRITE_FAILURE;
            break;
        }
        brak_wr32(hw, BRAK_GLNVM_SRDATA, words[i]);
        // Stops before the control write, so no operation is started for a word the address field
        // cannot hold. Without this test word 0x8000 would be masked to 0 and overwrite the first
        // word.
        if (word > kBrakEepromSrctlMaxWord) {
            status = KOP_EEPROM_WRITE_FAILURE;
            break;
        }
        brak_wr32(hw, BRAK_GLNVM_SRCTL,
                  (control & kBrakEepromSrctlKeep) |
                      ((word << kBrakEepromSrctlAddressShift) & kBrakEepromSrctlAddressMask) |
                      kBrakEepromSrctlStartWrite);
        if (!BrakEepromSrctlDone(hw, &control)) {
            KopDebugPrint(KOP_DEBUG_EEPROM, "%s: Failed to write the Shadow RAM word (timeout) 0x%x\n", __func__, word);
            status = KOP_EEPROM_WRITE_FAILURE;
        }
    }
    KopDebugPrint(KOP_DEBUG_EEPROM, "Exiting %s - status 0x%08X\n", __func__, status);
    return status;
}

uint32_t _KopBrakUpdateShadowRamSwChecksum(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s.\n", __func__);
    brak_hw* hw = BrakEepromHw(handle);
    if (hw == nullptr) return KOP_INVALID_PARAMETER;
    // Write ownership is held from the first calculation to the last completion wait, since the
    // checksum has to match the content it was calculated from. Every path after this one leads to
    // the single release at the end.
    const uint32_t owned = KopAcquireFlashOwnership(handle, 1);
    if (owned != KOP_SUCCESS) return owned;

    uint16_t checksum = 0;
    uint32_t status = KOP_SUCCESS;
    // A checksum that cannot be calculated is reported as a write failure, and the checksum word
    // is left alone.
    if (brak_calc_nvm_checksum(hw, &checksum) != BRAK_SUCCESS) {
        status = KOP_EEPROM_WRITE_FAILURE;
    } else {
        _KopBrakWaitForAqEvent(handle, 0, 0, nullptr, 0);
        if (brak_write_nvm_aq(hw, 0, BRAK_SR_SW_CHECKSUM_WORD, 1, &checksum, true) != BRAK_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_EEPROM, "ERROR: Failed to update checksum\n");
            status = KOP_EEPROM_WRITE_FAILURE;
        } else if ((status = _KopBrakWaitForNvmUpdateCompletion(handle, 0, 0, 2 * BRAK_SR_SW_CHECKSUM_WORD, 2)) !=
                   KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_EEPROM, "ERROR: Failed to update completion checksum\n");
        } else {
            // The shadow RAM may have changed in between: the checksum is written once more then.
            uint16_t again = 0;
            // Calculating again after the write shows whether the content moved. If both values
            // agree nothing more is sent; otherwise the new value is written once, and there is no
            // third calculation.
            if (brak_calc_nvm_checksum(hw, &again) != BRAK_SUCCESS) {
                status = KOP_EEPROM_WRITE_FAILURE;
            } else if (again != checksum) {
                _KopBrakWaitForAqEvent(handle, 0, 0, nullptr, 0);
                if (brak_write_nvm_aq(hw, 0, BRAK_SR_SW_CHECKSUM_WORD, 1, &again, true) != BRAK_SUCCESS) {
                    KopDebugPrint(KOP_DEBUG_EEPROM, "ERROR: Failed to update recalculated checksum\n");
                    status = KOP_EEPROM_WRITE_FAILURE;
                } else if ((status = _KopBrakWaitForNvmUpdateCompletion(handle, 0, 0, 2 * BRAK_SR_SW_CHECKSUM_WORD,
                                                                        2)) != KOP_SUCCESS) {
                    KopDebugPrint(KOP_DEBUG_EEPROM, "ERROR: Failed to update completion recalculate checksum\n");
                }
            }
        }
    }
    KopReleaseFlashOwnership(handle);
    return status;
}

uint32_t _KopBrakCalculateShadowRamSwChecksum(KOP_ADAPTER_HANDLE handle, uint16_t* checksum) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s.\n", __func__);
    brak_hw* hw = BrakEepromHw(handle);
    if (hw == nullptr || checksum == nullptr) return KOP_INVALID_PARAMETER;
    const uint32_t owned = KopAcquireFlashOwnership(handle, 0);
    if (owned != KOP_SUCCESS) return owned;
    // Just calculates: the result goes to the caller and the stored checksum is neither compared
    // nor changed.
    const int32_t status = brak_calc_nvm_checksum(hw, checksum);
    KopReleaseFlashOwnership(handle);
    return status == BRAK_SUCCESS ? KOP_SUCCESS : KOP_FAILED_CALCULATE_MANAGEABILITY_CRC;
}

uint32_t _KopBrakVerifyShadowRamSwChecksum(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s.\n", __func__);
    brak_hw* hw = BrakEepromHw(handle);
    if (hw == nullptr) return KOP_INVALID_PARAMETER;
    const uint32_t owned = KopAcquireFlashOwnership(handle, 0);
    if (owned != KOP_SUCCESS) return owned;
    // The null pointer means the calculated value is not asked for. A mismatch and a failed read
    // both end in the same status, so a caller cannot tell one from the other.
    const int32_t status = brak_validate_nvm_checksum(hw, nullptr);
    KopReleaseFlashOwnership(handle);
    return status == BRAK_SUCCESS ? KOP_SUCCESS : KOP_FAILED_CALCULATE_MANAGEABILITY_CRC;
}

// ---- base-driver road ----

uint32_t _KopBrakBaseDriverReadEeprom16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t* value) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s.\n", __func__);
    if (value == nullptr) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Error: Invalid parameter.\n");
        return KOP_INVALID_PARAMETER;
    }
    uint32_t size = 0;
    if (KopGetEepromSize(handle, &size) != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Error: Can not retrieve Eeprom size.\n");
        return KOP_EEPROM_SIZE_INCORRECT;
    }
    if (offset >= size) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Error: Offset is beyond Eeprom/Shadow RAM limit.\n");
        return KOP_INVALID_PARAMETER;
    }
    // The driver fills the caller's word directly. No flash ownership is taken on this road, as
    // the request goes to the base driver and not to the hardware.
    return BrakEepromWhileBusy([&] { return _KopOsSpecBaseDriverReadShadowRamWord(handle, offset, value); });
}

uint32_t _KopBrakBaseDriverReadEepromBuffer16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t count,
                                              uint16_t* buffer) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s.\n", __func__);
    if (count == 0 || buffer == nullptr) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Error: Invalid parameter.\n");
        return KOP_INVALID_PARAMETER;
    }
    uint32_t size = 0;
    if (KopGetEepromSize(handle, &size) != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Error: Can not retrieve Eeprom size.\n");
        return KOP_EEPROM_SIZE_INCORRECT;
    }
    if (uint64_t{offset} + count - 1 >= size) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Error: Offset is beyond Eeprom limit.\n");
        return KOP_INVALID_PARAMETER;
    }
    // The shadow RAM is read as module 0 in bytes, so offset and count are both doubled: 16 words
    // from word 0x10 become 32 bytes from byte 0x20.
    return _KopBrakBaseDriverReadFlashModule(handle, 0, 2 * offset, reinterpret_cast<uint8_t*>(buffer), 2 * count);
}

uint32_t _KopBrakBaseDriverWriteEeprom16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t value) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s.\n", __func__);
    uint32_t size = 0;
    if (KopGetEepromSize(handle, &size) != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Error: Can not retrieve Eeprom size.\n");
        return KOP_EEPROM_SIZE_INCORRECT;
    }
    if (offset >= size) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Error: Offset is beyond Eeprom limit.\n");
        return KOP_INVALID_PARAMETER;
    }
    // One word forms a complete transaction of its own. The request can be repeated with a pointer
    // to the parameter because every try happens before this function returns.
    const uint32_t written = BrakEepromWhileBusy(
        [&] { return _KopOsSpecBaseDriverWriteNvmWord(handle, KOP_NVM_TRANSACTION_SINGLE, offset, &value); });
    KopDebugPrint(KOP_DEBUG_FLASH, "_KopBaseDriverWriteEeprom16 returns %08X\n", written);
    // A write the driver refused left the word as it was: the caller is told so.
    if (written != KOP_SUCCESS) return written;
    // Acceptance of the request is not completion, hence this second wait of up to three minutes.
    // Returning earlier would let the next request meet an update still under way.
    const uint32_t status = _KopBrakBaseDriverWaitForStatus(handle, kBrakEepromLongWaitMs, kBrakEepromLongIntervalUs);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Error: Waiting for completion timeout. Status = %08X\n", status);
        return status;
    }
    return KOP_SUCCESS;
}

// Works in two transactions: the seed goes into the checksum word as a continuing write, then a
// closing request of the checksum type follows. No checksum is calculated here or sent along. The
// first must have completed before the second is sent, so an error in either request or wait
// returns at once.
uint32_t _KopBrakBaseDriverUpdateSRChecksum(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s.\n", __func__);
    const uint16_t seed = kBrakEepromChecksumSeed;
    uint32_t status = BrakEepromWhileBusy([&] {
        return _KopOsSpecBaseDriverWriteNvmWord(handle, KOP_NVM_TRANSACTION_CONTINUE, BRAK_SR_SW_CHECKSUM_WORD, &seed);
    });
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Error: Timeout while sending IOCLT.\n");
        return status;
    }
    status = _KopBrakBaseDriverWaitForStatus(handle, kBrakEepromLongWaitMs, kBrakEepromLongIntervalUs);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Error: Waiting for completion timeout.\n");
        return status;
    }
    // The closing request carries one zero byte as its data; its transaction type is what marks it
    // as the checksum step.
    const uint8_t zero = 0;
    status = BrakEepromWhileBusy(
        [&] { return _KopOsSpecBaseDriverWrite(handle, KOP_NVM_TRANSACTION_CHECKSUM_LAST, 0, 0, 0, &zero, 1); });
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Error: Can't update EEPROM checksum.\n");
        return status;
    }
    status = _KopBrakBaseDriverWaitForStatus(handle, kBrakEepromLongWaitMs, kBrakEepromLongIntervalUs);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Error: Waiting for checksum update completion timeout.\n");
        return status;
    }
    return KOP_SUCCESS;
}

// Updates the checksum, verifies it by reading the shadow RAM back, and repeats the update once if
// that fails. The second round is not verified: its result is the status of the update alone.
uint32_t _KopBrakBaseDriverUpdateEepromChecksum(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s.\n", __func__);
    uint32_t status = _KopBrakBaseDriverUpdateSRChecksum(handle);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Error: EEPROM checksum update.\n");
        return status;
    }
    if (_KopBrakBaseDriverVerifyShadowRamSwChecksum(handle) == KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, "EEPROM checksum updated.\n");
        return KOP_SUCCESS;
    }
    status = _KopBrakBaseDriverUpdateSRChecksum(handle);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Error: EEPROM checksum update again.\n");
        return status;
    }
    return KOP_SUCCESS;
}

uint32_t _KopBrakBaseDriverVerifyShadowRamSwChecksum(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s.\n", __func__);
    uint32_t size = 0;
    uint32_t status = KopGetEepromSize(handle, &size);
    if (status != KOP_SUCCESS) return status;
    // Size 0 is what a handle without initialised EEPROM access reports. It counts as a failed
    // check, which also avoids an empty allocation.
    if (size == 0) return KOP_FAILED_CALCULATE_MANAGEABILITY_CRC;
    auto* words = static_cast<uint16_t*>(KOP_ALLOCATE(size * 2));
    if (words == nullptr) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Can't allocate memory for Shadoe RAM module\n");
        return KOP_FAILED_CALCULATE_MANAGEABILITY_CRC;
    }
    uint16_t stored = 0, vpd = 0, alt = 0;
    // The stored checksum and the two area pointers are fetched first, as the sum needs the
    // pointers to know which words to leave out. Each step runs if the one before succeeded, and
    // all outcomes pass the KOP_FREE below.
    status = KopReadEeprom16(handle, BRAK_SR_SW_CHECKSUM_WORD, &stored);
    if (status == KOP_SUCCESS) status = KopReadEeprom16(handle, BRAK_SR_VPD_PTR, &vpd);
    if (status == KOP_SUCCESS) status = KopReadEeprom16(handle, BRAK_SR_PCIE_ALT_AUTO_LOAD_PTR, &alt);
    if (status == KOP_SUCCESS) status = KopReadEepromBuffer16(handle, 0, size, words);
    if (status == KOP_SUCCESS && BrakEepromChecksumOf(words, size, vpd, alt) != stored) {
        status = KOP_FAILED_CALCULATE_MANAGEABILITY_CRC;
    }
    KOP_FREE(words);
    return status;
}

uint32_t _KopBrakBaseDriverWriteShadowRamBuffer16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t count,
                                                  uint16_t* words) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s.\n", __func__);
    if (words == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t status = BrakEepromBufferWriteChecks(handle, offset, count);
    // A count of 0 that passes the checks ends here with success, before anything is allocated or
    // sent.
    if (status != KOP_SUCCESS || count == 0) return status;
    const uint32_t total = 2 * count;
    auto* data = static_cast<uint8_t*>(KOP_ALLOCATE(total));
    if (data == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    std::memcpy(data, words, total);

    // Up to 4,096 bytes go out as one single transaction. Longer data starts as a continuing one
    // whose final piece is marked last: when no page is refused, 5,000 words are 10,000 bytes and
    // go as 4,096, 4,096 and a last 1,808.
    uint32_t type = total <= kBrakEepromPieceBytes ? KOP_NVM_TRANSACTION_SINGLE : KOP_NVM_TRANSACTION_CONTINUE;
    uint32_t piece = std::min(total, kBrakEepromPieceBytes);
    uint32_t interval = kBrakEepromPageIntervalUs;
    for (uint32_t at = 0; at < total;) {
        if (piece == 2 && at != 0 && at % kBrakEepromPieceBytes == 0) {
            piece = kBrakEepromPieceBytes;  // back to pages at the next page boundary
            interval = kBrakEepromPageIntervalUs;
        }
        uint32_t length = std::min(piece, total - at);
        uint32_t this_type = type;
        if (type == KOP_NVM_TRANSACTION_CONTINUE && at + length >= total) {
            this_type = KOP_NVM_TRANSACTION_LAST;
            length = total - at;
        }
        // Two counts meet here: offset is in words from the start of the shadow RAM, at is in
        // bytes from the start of the caller's data. Word offset 0x100 with at 4096 gives byte
        // 0x1200.
        const uint32_t byte_offset = 2 * offset + at;
        status = BrakEepromWhileBusy(
            [&] { return _KopOsSpecBaseDriverWrite(handle, this_type, 0, 0, byte_offset, data + at, length); });
        if (status == KOP_FLASH_REGION_PROTECTED && length == kBrakEepromPieceBytes) {
            KopDebugPrint(KOP_DEBUG_FLASH,
                          "Read Only word detected on page at address %d, switch to writing word by word.\n",
                          static_cast<int>(byte_offset) - 2);
            piece = 2;
            interval = kBrakEepromWordIntervalUs;
            type = KOP_NVM_TRANSACTION_CONTINUE;
            status = KOP_SUCCESS;
            continue;  // the page again, a word at a time
        }
        if (status == KOP_FLASH_REGION_PROTECTED && length == 2) {
            status = KOP_SUCCESS;  // a read-only word stays as it is
            at += length;
            continue;
        }
        if (status != KOP_SUCCESS) break;
        status = _KopBrakBaseDriverWaitForStatus(handle, kBrakEepromPageWaitMs, interval);
        // A wait that ends with the write still active does not stop the loop; the next request is
        // then repeated for as long as the driver answers busy. After the final piece that status
        // is what the caller gets.
        if (status != KOP_SUCCESS && status != KOP_FLASH_WRITING_PROCESS_ACTIVE) break;
        at += length;
    }
    KOP_FREE(data);
    return status;
}

// ---- version, eTrack ----

uint32_t _KopBrakGetEepromVersion(KOP_ADAPTER_HANDLE handle, char* text) {
    // A null image makes the words come from the device, or from raw flash in blank-NVM mode.
    return _KopBrakGetEepromVersionEx(handle, nullptr, 0, text);
}

uint32_t _KopBrakGetEepromVersionEx(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words, char* text) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s.\n", __func__);
    if (text == nullptr) return KOP_INVALID_PARAMETER;
    uint16_t nvm_version = 0, map_word = 0, minor = 0, major = 0;
    uint32_t status = _KopBrakReadImageOrDeviceWord(handle, BRAK_SR_NVM_VERSION, &nvm_version, image, image_words);
    if (status == KOP_SUCCESS) {
        status = _KopBrakReadImageOrDeviceWord(handle, BRAK_SR_NVM_MAP_VERSION, &map_word, image, image_words);
    }
    // The separate major and minor words are read just when the map word holds the marker.
    // Otherwise both stay 0 and the map word itself carries the version. The text is not touched
    // unless all reads succeeded.
    if (status == KOP_SUCCESS && map_word == BRAK_SR_MAP_VERSION_ELSEWHERE) {
        status = _KopBrakReadImageOrDeviceWord(handle, BRAK_SR_NVM_MAP_VERSION_MAJOR, &major, image, image_words);
        if (status == KOP_SUCCESS) {
            status = _KopBrakReadImageOrDeviceWord(handle, BRAK_SR_NVM_MAP_VERSION_MINOR, &minor, image, image_words);
        }
    }
    if (status != KOP_SUCCESS) return status;
    BrakEepromFormatVersion(text, nvm_version, BrakEepromMapFromWords(map_word, minor, major));
    return KOP_SUCCESS;
}

uint32_t _KopBrakReadImageOrDeviceWord(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t* value,
                                       const uint16_t* image, uint32_t image_words) {
    // Adds the null check that the internal word reader leaves to its callers; the range check for
    // images is made there.
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    return BrakEepromMapWord(handle, offset, value, image, image_words);
}

uint32_t _KopBrakReadETrackId(KOP_ADAPTER_HANDLE handle, uint32_t* etrack_id) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s.\n", __func__);
    if (etrack_id == nullptr) return KOP_INVALID_PARAMETER;
    // The id spans two words, low half and high half: low 0x1234 and high 0x8000 join to
    // 0x80001234.
    uint16_t low = 0, high = 0;
    KopReadEeprom16(handle, BRAK_SR_ETRACK_LOW, &low);
    KopReadEeprom16(handle, BRAK_SR_ETRACK_HIGH, &high);
    *etrack_id = uint32_t{high} << 16 | low;
    return KOP_SUCCESS;
}

uint32_t _KopBrakWriteETrackId(KOP_ADAPTER_HANDLE handle, uint32_t etrack_id) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s.\n", __func__);
    // The low half is written first, then the high half, and the checksum last so that it is
    // worked out over the final content. A failed write returns at once, without the checksum
    // step.
    uint32_t status = KopWriteEeprom16(handle, BRAK_SR_ETRACK_LOW, static_cast<uint16_t>(etrack_id));
    if (status == KOP_SUCCESS)
        status = KopWriteEeprom16(handle, BRAK_SR_ETRACK_HIGH, static_cast<uint16_t>(etrack_id >> 16));
    if (status != KOP_SUCCESS) return status;
    return KopUpdateEepromChecksum(handle);
}

uint32_t _KopBrakGetOriginalETrackIdOffset(uint32_t* offset) {
    // The place is a constant, so neither a handle nor the device is needed. A null pointer is
    // accepted and still answers success.
    if (offset != nullptr) *offset = BRAK_SR_ORIGINAL_ETRACK;
    return KOP_SUCCESS;
}

// ---- map version and PF port ----

uint32_t _KopBrakGetNvmMapVersion(KOP_ADAPTER_HANDLE handle, uint32_t* version, uint32_t* structure_version,
                                  const uint16_t* image, uint32_t image_words) {
    // Either output may be null when the caller does not want it, but not both.
    if (version == nullptr && structure_version == nullptr) {
        KopDebugPrint(KOP_DEBUG_EEPROM, "ERROR %s: invalid input parameter\n", __func__);
        return KOP_INVALID_PARAMETER;
    }
    uint32_t status = KOP_SUCCESS;
    if (version != nullptr) {
        uint16_t map_word = 0, minor = 0, major = 0;
        status = BrakEepromMapWord(handle, BRAK_SR_NVM_MAP_VERSION, &map_word, image, image_words);
        // A map word with all bits set, as erased flash reads, is no version and becomes an error.
        // The structure version below treats the same value differently: it answers 0 with
        // success.
        if (status == KOP_SUCCESS && map_word == 0xFFFF) status = KOP_FLASH_INDEX_BAD_OUT_RANGE;
        if (status == KOP_SUCCESS && map_word == BRAK_SR_MAP_VERSION_ELSEWHERE) {
            status = BrakEepromMapWord(handle, BRAK_SR_NVM_MAP_VERSION_MAJOR, &major, image, image_words);
            if (status == KOP_SUCCESS) {
                status = BrakEepromMapWord(handle, BRAK_SR_NVM_MAP_VERSION_MINOR, &minor, image, image_words);
            }
        }
        if (status == KOP_SUCCESS) *version = BrakEepromMapFromWords(map_word, minor, major);
    }
    // The structure word is read after the map version has succeeded or was not asked for, so a
    // failed map version leaves *structure_version untouched.
    if (status == KOP_SUCCESS && structure_version != nullptr) {
        uint16_t word = 0;
        status = BrakEepromMapWord(handle, BRAK_SR_NVM_STRUCTURE_VERSION, &word, image, image_words);
        if (status == KOP_SUCCESS) *structure_version = word == 0xFFFF ? 0 : word;
    }
    if (status != KOP_SUCCESS) KopDebugPrint(KOP_DEBUG_EEPROM, "ERROR: Failed to read recognize NVM map version\n");
    return status;
}

uint32_t _KopBrakGetPfPortNumber(KOP_ADAPTER_HANDLE handle, uint32_t pf, uint32_t* port, const uint16_t* image,
                                 uint32_t image_words) {
    // The handle is required even when an image is given, because its MAC type decides whether the
    // map version matters.
    if (port == nullptr || handle == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t version = 0;
    uint32_t status = _KopBrakGetNvmMapVersion(handle, &version, nullptr, image, image_words);
    if (status != KOP_SUCCESS) return status;
    // For this MAC type a map older than 2.11 is refused: 0x200010 is below 0x200011. Other types
    // pass whatever their map version is, though it must still be readable.
    if (handle->MacType == kBrakEepromFirstGenerationPf && version < kBrakEepromPortMapMinimum)
        return KOP_EEPROM_IMAGE_BAD;
    uint16_t section = 0, first = 0, second = 0;
    // Follows two steps of indirection. If the section starts at 0x100, words 0x116 and 0x115 are
    // added to find the table; 0x2000 and 0x40 give 0x2040. Each function has two words there, so
    // pf 3 reads 0x2046 and 0x2047.
    status = BrakEepromMapWord(handle, BRAK_SR_PCIE_PORT_CONFIG_PTR, &section, image, image_words);
    if (status == KOP_SUCCESS) status = BrakEepromMapWord(handle, uint32_t{section} + 22, &first, image, image_words);
    if (status == KOP_SUCCESS) status = BrakEepromMapWord(handle, uint32_t{section} + 21, &second, image, image_words);
    if (status != KOP_SUCCESS) return status;
    // The table start is cut to 16 bits before the function's share is added. The pf number is not
    // bounded here; with an image, a place past its end is caught by the word reader.
    const uint32_t at = static_cast<uint16_t>(first + second) + 2 * pf;
    uint16_t low = 0, high = 0;
    status = BrakEepromMapWord(handle, at, &low, image, image_words);
    if (status == KOP_SUCCESS) status = BrakEepromMapWord(handle, at + 1, &high, image, image_words);
    // Low word first, then high, joined to 32 bits. *port is written after both reads succeeded
    // and keeps its old value otherwise.
    if (status == KOP_SUCCESS) *port = uint32_t{high} << 16 | low;
    return status;
}
