// Generic device functions: the one-time-programmable memory (size, read, write, free space),
// flash and NVM-module verification against an image, and copying an EEPROM image.
#include <algorithm>
#include <cstring>

#include "kopadapter.h"
#include "kopdebug.h"
#include "kopdispatch.h"
#include "kopflash.h"
#include "kopgeneric.h"
#include "kopmemory.h"
#include "kopregistry.h"

namespace {

// Reads, writes and measures the one-time-programmable memory, compares flash contents with an
// image and copies EEPROM images between buffers. The OTP functions take their geometry from the
// handle's OtpInformation and walk the memory byte by byte, moving data in 32-bit words and lock
// bits once per lock group. The free-space search builds on a full OTP read through the public
// dispatcher. Both verifiers stop at the first difference and report its offset, one over the
// whole flash, the other within a single module.
constexpr uint32_t kOtpWordBytes = 4;      // the only OTP word size the generic access handles
constexpr uint32_t kOtpReservedTail = 16;  // bytes at the end of the OTP left out of the free-space search
constexpr uint32_t kVerifyProgressStep = 1000;
constexpr uint32_t kModuleProgressParts = 10;
constexpr uint32_t kEepromFirstKeptWords = 3;  // the words an image copy keeps unless told to overwrite them

// Logs the status and hands it back unchanged, so a failing path can log and return in one
// statement.
uint32_t OtpFailure(uint32_t status) {
    KopDebugPrint(KOP_DEBUG_EEPROM, "%08x - %s\n", status, KopStatusTextOrUnknown(status));
    return status;
}

// Bytes of one lock group, taken as an 8-bit product as the OTP geometry defines it; 0 when the
// geometry gives none.
uint32_t OtpLockGroupBytes(KOP_ADAPTER_HANDLE handle) {
    // With 4-byte words and 16 words per lock bit this gives 64. With 64 words per lock bit the
    // product is 256, which becomes 0 in eight bits, and the callers test for that before dividing
    // by it.
    return static_cast<uint8_t>(handle->OtpInformation.WordSize * handle->OtpInformation.WordsPerLockBit);
}

}  // namespace

// ---- OTP ----

uint32_t _KopGetOtpSize(KOP_ADAPTER_HANDLE handle, uint32_t* size) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Enter _KopGetOtpSize funtion\n");
    if (handle == nullptr || size == nullptr) return KOP_INVALID_PARAMETER;
    uint8_t available = 0;
    uint32_t status = KopIsOtpAvailable(handle, &available);
    if (status != KOP_SUCCESS) return status;
    // The query worked but found no OTP, which gets a status of its own. The size is written only
    // after this test.
    if (available == 0) return KOP_FEATURE_NOT_ENABLED_HW;
    *size = uint32_t{handle->OtpInformation.WordSize} * handle->OtpInformation.WordCount;
    return KOP_SUCCESS;
}

uint32_t _KopReadOtp(KOP_ADAPTER_HANDLE handle, uint8_t* data, uint32_t* length, uint8_t* lock_bits,
                     uint32_t* lock_bits_length) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Enter _KopReadOtp funtion\n");
    if (handle == nullptr || data == nullptr || length == nullptr) return KOP_INVALID_PARAMETER;
    // Lock bits are optional, but a lock buffer needs its length. A length without a buffer is
    // accepted and comes back as 0.
    if (lock_bits != nullptr && lock_bits_length == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t size = 0;
    uint32_t status = KopGetOtpSize(handle, &size);
    if (status != KOP_SUCCESS) return OtpFailure(status);
    // The data buffer holds the whole OTP (KopReadOtp checks that), so the byte count is only an
    // output. The lock-bit count also gives the lock buffer's room on entry: the lock-buffer size
    // KopReadOtp checks (word count / words per lock bit) can be smaller than the number of lock
    // groups read here.
    const uint32_t lock_capacity = lock_bits != nullptr ? *lock_bits_length : 0;
    const uint32_t word_size = handle->OtpInformation.WordSize;
    const uint32_t group = OtpLockGroupBytes(handle);
    // The group size is a divisor in the loop below, so a zero has to be turned away first.
    if (lock_bits != nullptr && group == 0 && size != 0) return OtpFailure(KOP_FEATURE_NOT_ENABLED_HW);

    uint32_t done = 0;
    uint32_t locks_done = 0;
    uint32_t word = 0;
    for (uint32_t i = 0; i < size && status == KOP_SUCCESS; ++i) {
        // A new word is fetched only at a word boundary; the bytes in between come from the word
        // already held. The word size is tested in here, so an OTP of size 0 never reaches the
        // test.
        if (i % word_size == 0) {
            if (word_size != kOtpWordBytes) {
                status = KOP_FEATURE_NOT_ENABLED_HW;
                break;
            }
            status = KopReadOtp32(handle, i, &word);
            if (status != KOP_SUCCESS) break;
        }
        // The lowest byte comes first: a word 0x44332211 read at offset 4 gives data[4] = 0x11 and
        // data[7] = 0x44.
        data[i] = static_cast<uint8_t>(word >> (8 * (i % word_size)));
        done = i + 1;
        // The lock state is read at the first byte of each group. With 64-byte groups and 256
        // bytes that is at 0, 64, 128 and 192, giving four entries. With room for only two, the
        // loop stops at offset 128 with 129 data bytes and 2 lock entries reported.
        if (lock_bits != nullptr && i % group == 0) {
            if (locks_done >= lock_capacity) {
                status = KOP_NOT_ENOUGH_SPACE;
                break;
            }
            status = KopGetOtpLockBit(handle, i, &lock_bits[locks_done]);
            if (status == KOP_SUCCESS) ++locks_done;
        }
    }
    *length = done;
    // The counts are set after a failure in the loop too, so the caller can see how far the read
    // got.
    if (lock_bits_length != nullptr) *lock_bits_length = locks_done;
    return status == KOP_SUCCESS ? status : OtpFailure(status);
}

uint32_t _KopWriteOtp(KOP_ADAPTER_HANDLE handle, uint8_t* data, uint32_t* length, uint8_t* lock_bits,
                      uint32_t* lock_bits_length) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Enter _KopWriteOtp funtion\n");
    if (handle == nullptr || data == nullptr || length == nullptr) return KOP_INVALID_PARAMETER;
    if (lock_bits != nullptr && lock_bits_length == nullptr) return KOP_INVALID_PARAMETER;
    const uint32_t count = *length;
    // On entry both lengths say how much the caller supplies; on return they say how much was
    // written.
    const uint32_t lock_count = lock_bits != nullptr ? *lock_bits_length : 0;
    const uint32_t group = OtpLockGroupBytes(handle);
    if (lock_bits != nullptr && group == 0 && count != 0) return OtpFailure(KOP_FEATURE_NOT_ENABLED_HW);

    uint32_t status = KOP_SUCCESS;
    uint32_t done = 0;
    uint32_t locks_done = 0;
    uint32_t word = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // Gathers four bytes, lowest first, so 11 22 33 44 (hex) becomes 0x44332211. This matches
        // the byte order _KopReadOtp unpacks.
        word |= uint32_t{data[i]} << (8 * (i % kOtpWordBytes));
        if (i % kOtpWordBytes == kOtpWordBytes - 1) {
            // Runs at the last byte of a word and masks the offset back to its start, so i = 7
            // writes at offset 4. Bytes after the last full word are not written: a count of 10
            // writes at 0 and 4 and reports 8.
            status = KopWriteOtp32(handle, i & ~(kOtpWordBytes - 1), word);
            if (status != KOP_SUCCESS) break;
            // The next bytes are merged in by OR, so bits left from this word would corrupt the
            // next one.
            word = 0;
            done = i + 1;
        }
        // The lock is set at the last byte of a group, after the word write above. With 64-byte
        // groups, i = 63 first writes the word at 60 and then locks, so the group's data is in
        // place before it is locked.
        if (lock_bits != nullptr && i % group == group - 1) {
            // Running out of lock values does not end the write: the remaining data still goes out
            // and its groups are not locked.
            if (locks_done >= lock_count) continue;  // no further lock values given
            status = KopSetOtpLockBit(handle, i, lock_bits[locks_done]);
            if (status != KOP_SUCCESS) break;
            ++locks_done;
        }
    }
    *length = done;
    if (lock_bits_length != nullptr) *lock_bits_length = locks_done;
    return status == KOP_SUCCESS ? status : OtpFailure(status);
}

uint32_t _KopGetAvailableOtpSize(KOP_ADAPTER_HANDLE handle, uint32_t* size) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "_Enter KopGetAvailableOtpSize funtion\n");
    if (handle == nullptr || size == nullptr) return KOP_INVALID_PARAMETER;
    *size = 0;
    uint32_t otp_size = 0;
    const uint32_t word_size = handle->OtpInformation.WordSize;
    const uint32_t group = OtpLockGroupBytes(handle);
    // Both sizes drive the search below: a zero group would be a zero divisor, and a zero word
    // size would keep the offset from advancing.
    if (KopGetOtpSize(handle, &otp_size) != KOP_SUCCESS || otp_size == 0 || word_size == 0 || group == 0) {
        return OtpFailure(KOP_FEATURE_NOT_ENABLED_HW);
    }

    auto* data = static_cast<uint8_t*>(KOP_ALLOCATE(otp_size));
    // One byte per lock group is needed, and a group has at least one byte, so the OTP size is
    // always enough room.
    auto* locks = static_cast<uint8_t*>(KOP_ALLOCATE(otp_size));
    uint32_t status = KOP_SUCCESS;
    if (data == nullptr || locks == nullptr) {
        status = OtpFailure(KOP_RESOURCE_ALLOCATION_FAILED);
    } else {
        uint32_t length = otp_size;
        uint32_t lock_length = otp_size;
        status = KopReadOtp(handle, data, &length, locks, &lock_length);
        if (status != KOP_SUCCESS) {
            // Called for the log line only; the status is returned at the end, after both buffers
            // are freed.
            OtpFailure(status);
        } else {
            // The last 16 bytes are never handed out. The free space is the first run of empty
            // words in unlocked groups.
            const uint32_t end = otp_size > kOtpReservedTail ? otp_size - kOtpReservedTail : 0;
            uint32_t run = 0;
            bool in_run = false;
            for (uint32_t offset = 0; offset + word_size <= end;) {
                const uint32_t lock_index = offset / group;
                // A group with no lock value read counts as locked, so space of unknown state is
                // not offered.
                if (lock_index >= lock_length || locks[lock_index] != 0) {
                    // A locked group ends a run that has begun, but before the first empty word it
                    // is only skipped. With 64-byte groups, a locked group 0 moves the search from
                    // offset 0 to 64.
                    if (in_run) break;
                    offset = (lock_index + 1) * group;  // skip the whole locked group
                    continue;
                }
                const bool empty =
                    std::all_of(data + offset, data + offset + word_size, [](uint8_t byte) { return byte == 0; });
                if (!empty) {
                    if (in_run) break;
                } else {
                    in_run = true;
                    // A run may cross from one unlocked group into the next. If group 0 is locked,
                    // the 4-byte words from 64 to 95 are zero and the word at 96 is not, the
                    // result is 32 bytes.
                    run += word_size;
                }
                offset += word_size;
            }
            *size = run;
        }
    }
    KOP_FREE(locks);
    KOP_FREE(data);
    return status;
}

// ---- flash verification ----

uint32_t _KopVerifyFlash(KOP_ADAPTER_HANDLE handle, uint32_t skip, uint8_t* image, uint32_t length,
                         uint32_t* mismatch_offset, KOP_PROGRESS_CALLBACK progress) {
    if (handle == nullptr || image == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t flash_size = 0;
    uint32_t status = KopGetFlashSize(handle, &flash_size);
    if (status != KOP_SUCCESS) return status;
    if (length > handle->FlashInformation.SerialFlashSize) return KOP_FLASH_DEVICE_TOO_SMALL_IMAGE;

    uint32_t start = 0;
    if (handle->Functions.GetFlashVerifyStartOffset != nullptr) {
        status = handle->Functions.GetFlashVerifyStartOffset(handle, image, length, &start);
        // An adapter that does not implement the start offset is verified from offset 0; other
        // failures end the call.
        if (status != KOP_SUCCESS && status != KOP_NOT_IMPLEMENTED) return status;
        if (status != KOP_SUCCESS) start = 0;
    }
    // The range compared must lie inside the image.
    if (uint64_t{start} + skip > length) return KOP_INVALID_PARAMETER;
    length -= start;
    start += skip;
    length -= skip;

    status = KopAcquireFlashOwnership(handle, 0);
    if (status != KOP_SUCCESS && status != KOP_NOT_IMPLEMENTED) return status;
    // KOP_NOT_IMPLEMENTED means there is no ownership to take, so the check goes on without it.
    // Remembering which case applied keeps the release below paired with a successful acquire.
    const bool owned = status == KOP_SUCCESS;

    status = KOP_SUCCESS;
    uint32_t i = start;
    for (; i < length && i < flash_size; ++i) {
        if (progress != nullptr && i % kVerifyProgressStep == 0) {
            // The product is formed in 64 bits because i * 100 no longer fits in 32 bits once i
            // passes about 42.9 million. As i stays below length, this reports at most 99; the 100
            // comes only after full success.
            progress(static_cast<uint8_t>(uint64_t{i} * 100 / length));
        }
        uint8_t byte = 0;
        if (KopReadFlash8(handle, i, &byte) != KOP_SUCCESS) {
            status = KOP_FLASH_READ_FAILED;
        } else if (byte != image[i]) {
            status = KOP_FLASH_IMAGE_BAD;
        }
        if (status != KOP_SUCCESS) {
            // Set for a failed read as well as for a differing byte, so the status has to be
            // checked to tell which it was.
            if (mismatch_offset != nullptr) *mismatch_offset = i;
            break;
        }
    }
    // The loop leaves by break rather than return so that ownership is given back on a mismatch
    // too.
    if (owned) KopReleaseFlashOwnership(handle);
    if (status != KOP_SUCCESS) return status;

    if (i < length) {
        // The rest of the range lies past the flash size the device reports: read it over the
        // bit-banged serial interface.
        const uint32_t rest = length - i;
        auto* buffer = static_cast<uint8_t*>(KOP_ALLOCATE(rest));
        if (buffer == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
        if (_KopSerialReadFlashData(handle, rest, buffer, i, nullptr, 0) != KOP_SUCCESS) {
            status = KOP_FLASH_READ_FAILED;
            // The serial read covers the whole rest in one call, so a failure can only be placed
            // at its first byte.
            if (mismatch_offset != nullptr) *mismatch_offset = i;
        }
        // The status test in the loop condition ends the loop at the first differing byte, which
        // keeps the lowest offset.
        for (uint32_t k = 0; status == KOP_SUCCESS && k < rest; ++k) {
            if (buffer[k] != image[i + k]) {
                status = KOP_FLASH_IMAGE_BAD;
                if (mismatch_offset != nullptr) *mismatch_offset = i + k;
            }
        }
        KOP_FREE(buffer);
        if (status != KOP_SUCCESS) return status;
    }
    if (progress != nullptr) progress(100);
    return KOP_SUCCESS;
}

uint32_t _KopGenericVerifyNvmModule(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t image_size, uint32_t module,
                                    uint32_t* mismatch_offset, KOP_PROGRESS_CALLBACK progress) {
    static const char* const kName = "_KopGenericVerifyNvmModule";
    // Unlike _KopVerifyFlash, this function requires mismatch_offset. It is written only when a
    // byte differs, so it holds no result after other failures.
    if (handle == nullptr || image == nullptr || mismatch_offset == nullptr || image_size == 0) {
        KopDebugPrint(KOP_DEBUG_FLASH, "%s: Error: Invalid parameter\n", kName);
        return KOP_INVALID_PARAMETER;
    }
    if (!KopIsFlashModuleSupported(handle, module)) {
        KopDebugPrint(KOP_DEBUG_FLASH, "%s: Error: Module %d is not supported\n", kName, static_cast<int>(module));
        return KOP_MODULE_DOES_NOT_SUPPORT_DEVICE;
    }
    uint32_t flash_module_size = 0;
    uint32_t status = KopGetFlashModuleSize(handle, module, &flash_module_size);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Error: Unable to get module size\n");
        return status;
    }
    uint8_t* image_module = nullptr;
    uint32_t image_module_size = 0;
    status = KopGetModuleFromComboImage(handle, module, image, image_size, &image_module, &image_module_size);
    if (status != KOP_SUCCESS) {
        if (status == KOP_FLASH_REGION_EMPTY) {
            KopDebugPrint(KOP_DEBUG_FLASH, "%s: Error 0x%X - Empty module %d pointer\n", kName, status,
                          static_cast<int>(module));
        } else {
            KopDebugPrint(KOP_DEBUG_FLASH, "%s: Error 0x%X - Problem getting module %d from combo image\n", kName,
                          status, static_cast<int>(module));
        }
        return status;
    }
    // A flash module larger than the one in the image is accepted: only the image's length is read
    // and compared. An image module that could not fit is refused before anything is read from
    // flash.
    if (flash_module_size < image_module_size) {
        KopDebugPrint(
            KOP_DEBUG_FLASH, "%s: Error: Mismatch between sizes of module %d in flash (%d bytes) and file (%d bytes)\n",
            kName, static_cast<int>(module), static_cast<int>(flash_module_size), static_cast<int>(image_module_size));
        return KOP_EEPROM_SIZE_INCORRECT;
    }
    // An empty image module has nothing to compare and counts as a match. Leaving here also keeps
    // a zero out of the allocation and the divisions below.
    if (image_module_size == 0) return KOP_SUCCESS;
    if (image_module == nullptr) return KOP_INVALID_PARAMETER;

    auto* flash_module = static_cast<uint8_t*>(KOP_ALLOCATE(image_module_size));
    if (flash_module == nullptr) {
        KopDebugPrint(KOP_DEBUG_FLASH, "%s: Error: Unable to allocate ModuleBufferFromFlash memory\n", kName);
        return KOP_RESOURCE_ALLOCATION_FAILED;
    }
    // The whole module is read before the comparison starts, so the progress calls cover the
    // comparison alone.
    status = KopReadFlashModule(handle, module, 0, flash_module, image_module_size);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, "%s: Error 0x%X - read module %d failed\n", kName, status,
                      static_cast<int>(module));
    } else {
        // A module shorter than ten bytes reports its progress at every byte.
        const uint32_t step = std::max(image_module_size / kModuleProgressParts, 1u);
        for (uint32_t offset = 0; offset < image_module_size; ++offset) {
            if (progress != nullptr && offset % step == 0) {
                // For 1000 bytes the step is 100, and the calls run from 0 at offset 0 to 90 at
                // offset 900. With 5 bytes each one is reported, ending at 100.
                progress(static_cast<uint8_t>((uint64_t{offset} + 1) * 100 / image_module_size));
            }
            if (flash_module[offset] != image_module[offset]) {
                *mismatch_offset = offset;
                status = KOP_FLASH_IMAGE_BAD;
                KopDebugPrint(KOP_DEBUG_FLASH, "%s: Error 0x%X - module %d verification failed on offset 0x%X\n", kName,
                              status, static_cast<int>(module), offset);
                break;
            }
        }
    }
    // Only the buffer read from flash is freed; image_module was obtained from the lookup and is
    // not released here.
    KOP_FREE(flash_module);
    return status;
}

// ---- EEPROM image copy ----

uint32_t _KopGenericWriteEepromImageToBuffer(KOP_ADAPTER_HANDLE handle, uint16_t* source, uint32_t source_words,
                                             uint8_t overwrite_first_words, uint16_t* destination,
                                             uint32_t destination_words) {
    if (handle == nullptr) return KOP_INVALID_PARAMETER;
    if (source == nullptr || destination == nullptr) return KOP_EEPROM_IMAGE_BAD;
    // The shorter buffer sets the limit, so neither is overrun.
    const uint32_t count = std::min(source_words, destination_words);
    uint8_t changed = 0;
    // The source is passed as writable and before the copy, so a change made to it here reaches
    // the destination. The caller's source buffer may therefore differ afterwards.
    KopUpdateEepromSizeWord(handle, source, source_words, &changed);
    // Without the overwrite flag, destination words 0 to 2 keep their contents. With 8 source
    // words and room for 6, words 3, 4 and 5 are copied; a count of 3 or less copies nothing and
    // still returns success.
    for (uint32_t word = overwrite_first_words != 0 ? 0 : kEepromFirstKeptWords; word < count; ++word) {
        destination[word] = source[word];
    }
    return KOP_SUCCESS;
}
