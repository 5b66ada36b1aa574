// Whole-image flash operations for flashes that need nothing family-specific: whole-image,
// shared-image and region writes, NVM verification against an image, and reads of the flash
// through the mapped window (with flash ownership) or over bit-banged SPI. Family steps (erase,
// module update, EEPROM image write, ownership) are reached through the public dispatchers.
#include <algorithm>

#include "kop.h"

namespace {

// Upper bound on calls to an erase; EraseWithRetries stops earlier at the first success and adds
// no pause between tries.
constexpr uint32_t kEraseAttempts = 10;
// Waited only after an erase that succeeded; writes that skip the erase skip this delay too.
constexpr uint64_t kAfterEraseMicroseconds = 100;
constexpr uint32_t kSharedImageMinimum = 0x100000;  // 1 MiB
// Sizes the module lists as well as bounding the loops that fill them, so a list cannot overflow
// even when each module is supported.
constexpr uint32_t kFlashModuleCount = 28;          // modules 0 to 27
// Left out of verification by number. Module 0 is left out as well, because that loop starts at 1.
constexpr uint32_t kVerifySkippedModule = 22;
constexpr uint32_t kEepromModule = 0;
constexpr uint32_t kSkippableModule = 7;
constexpr uint32_t kEepromKindShared = 2;   // the EEPROM shares its contents with the flash
constexpr uint32_t kImageOwnershipSlice = 4096;  // bytes read per hold of flash ownership
constexpr uint32_t kImageOwnershipPauseMs = 5;   // time left to the firmware between slices

// The file and line handed on are those of this helper, so they do not tell which caller passed
// the handle.
bool ImageIsHandleValid(KOP_ADAPTER_HANDLE handle) { return _KopIsAdapterHandleValid(handle, __FILE__, __LINE__); }

// The callback is optional. Clamping comes before the narrowing to 8 bits; without it a value of
// 300 would reach the callback as 44.
void Report(KOP_PROGRESS_CALLBACK progress, uint64_t percent) {
    if (progress != nullptr) progress(static_cast<uint8_t>(std::min<uint64_t>(percent, 100)));
}

// Works in 64 bits because done * 100 can outgrow 32 bits: 50,000,000 bytes done already gives
// 5,000,000,000. The result rounds down, so 1 of 3 is 33, and an empty total gives 0 instead of a
// division by zero.
uint64_t PercentOf(uint64_t done, uint64_t total) { return total == 0 ? 0 : done * 100 / total; }

// Reads flash byte 0 once; some chips need a read before their first write cycles.
void TouchFlash(KOP_ADAPTER_HANDLE handle) {
    // Only the read access matters; both the byte and the status of the read are dropped.
    uint8_t discarded = 0;
    KopReadFlash8(handle, 0, &discarded);
}

// Runs an erase up to ten times until it answers 0; the last status otherwise.
template <typename Erase>
uint32_t EraseWithRetries(Erase erase) {
    uint32_t status = KOP_SUCCESS;
    for (uint32_t attempt = 0; attempt < kEraseAttempts; ++attempt) {
        status = erase();
        if (status == KOP_SUCCESS) break;
    }
    return status;
}

// The writer the flash id asks for.
uint32_t WriteByFlashId(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, KOP_PROGRESS_CALLBACK progress) {
    // Parallel flashes are told apart by their command method. Any other id falls through to the
    // serial writer, which is the only one here that takes a start offset, 0 for a whole image.
    switch (_KopGetParallelFlashMethod(handle->FlashInformation.FlashId)) {
        case KOP_PARALLEL_FLASH_BLOCK_COMMANDS:
            return _KopWriteFlashImageBlockCommands(handle, image, length, progress);
        case KOP_PARALLEL_FLASH_JEDEC_BYTE:
            return _KopWriteFlashImageJedec(handle, image, length, progress);
        case KOP_PARALLEL_FLASH_JEDEC_PAGE:
            return _KopWriteFlashImageJedecSized(handle, image, length, progress);
        default:
            return _KopSerialWriteFlashImage(handle, image, length, 0, progress);
    }
}

// Bytes as 16-bit little-endian words; null when the allocation fails.
uint16_t* WordsOf(const uint8_t* bytes, uint32_t words) {
    // The caller owns the copy and must release it with KOP_FREE. The source must hold at least 2
    // * words bytes.
    auto* copy = static_cast<uint16_t*>(KOP_ALLOCATE(words * 2));
    if (copy == nullptr) return nullptr;
    for (uint32_t w = 0; w < words; ++w) {
        // The low byte comes first, so the bytes 0x34 0x12 become 0x1234 whatever the byte order
        // of the host.
        copy[w] = static_cast<uint16_t>(bytes[2 * w] | bytes[2 * w + 1] << 8);
    }
    return copy;
}

// Writes one module of the shared image; the module data lies in the image.
uint32_t WriteSharedModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* data, uint32_t size, uint32_t flags) {
    // Every module except the EEPROM goes to the module updater as raw bytes. The EEPROM writer
    // takes 16-bit words, hence the temporary copy made below for module 0.
    if (module != kEepromModule) return KopUpdateFlashModule(handle, module, data, size);
    uint32_t words = size / 2;
    uint16_t* eeprom = WordsOf(data, words);
    if (eeprom == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    uint8_t keep_image_macs = (flags & KOP_SHARED_IMAGE_KEEP_IMAGE_MACS) != 0 ? 1 : 0;
    uint32_t status = KopWriteSharedEepromImage(handle, eeprom, words, keep_image_macs, 1, nullptr);
    KOP_FREE(eeprom);
    // Any failure of the EEPROM write is folded into one code, so the caller does not see the
    // underlying status.
    return status == KOP_SUCCESS ? KOP_SUCCESS : KOP_EEPROM_WRITE_FAILURE;
}

}  // namespace

// ---- whole-image write ----

uint32_t KopGenericWriteFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                   KOP_PROGRESS_CALLBACK progress) {
    // The flag has to be passed: the Ex form answers KOP_NOT_IMPLEMENTED when it is absent, so
    // flags of 0 would never write anything.
    return KopGenericWriteFlashImageEx(handle, image, length, KOP_FLASH_IMAGE_NO_MAC_PRESERVATION, progress);
}

// Checks everything that can be refused before touching the flash, then erases, waits, does the
// priming read, enables writes, writes and disables them again. Once the erase has begun, a
// failure leaves the old contents at least partly lost.
uint32_t KopGenericWriteFlashImageEx(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t flags,
                                     KOP_PROGRESS_CALLBACK progress) {
    if (handle == nullptr || image == nullptr || length == 0) return KOP_INVALID_PARAMETER;
    if (!ImageIsHandleValid(handle)) {
        KopDebugPrint(KOP_DEBUG_FLASH, "ERROR: Invalid adapter handle.\n");
        return KOP_ADAPTER_HANDLE_INVALID;
    }
    if ((flags & KOP_FLASH_IMAGE_NO_MAC_PRESERVATION) == 0) {
        KopDebugPrint(KOP_DEBUG_FLASH, "MAC address preservation not supported in generic function.\n");
        return KOP_NOT_IMPLEMENTED;
    }
    const KOP_FLASH_INFORMATION& info = handle->FlashInformation;
    uint32_t capacity = 0;
    // An identified flash uses the size already stored in the handle; otherwise the device is
    // asked. Capacity starts at 0 and length is nonzero here, so a query that leaves it untouched
    // ends in the refusal below.
    if (info.Identified != 0) {
        capacity = info.SerialFlashSize;
    } else {
        KopGetFlashSize(handle, &capacity);
    }
    if (capacity < length) {
        KopDebugPrint(KOP_DEBUG_FLASH, "ERROR: Bad flash image.\n");
        return KOP_FLASH_IMAGE_BAD;
    }
    // With KOP_FLASH_IMAGE_NO_ERASE the caller answers for the flash being erased already.
    // Otherwise the erase is given the image length, not the whole capacity.
    if ((flags & KOP_FLASH_IMAGE_NO_ERASE) == 0) {
        uint32_t status = EraseWithRetries([&] { return _KopEraseFlashSectors(handle, length); });
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_FLASH, "ERROR: Flash erase failed\n");
            return status;
        }
        KopDelayMicroseconds(kAfterEraseMicroseconds);
    }
    TouchFlash(handle);
    KopEnableFlashWrites(handle);
    uint32_t status = WriteByFlashId(handle, image, length, progress);
    // Runs whether or not the write succeeded, so writes do not stay enabled after an error; the
    // write status is returned afterwards.
    KopDisableFlashWrites(handle);
    return status;
}

// ---- shared-image write ----

uint32_t KopGenericWriteSharedFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                         KOP_PROGRESS_CALLBACK progress) {
    // Flags of 0 mean that module 7 is written too and that the EEPROM writer is told not to keep
    // the MACs of the image.
    return KopGenericWriteSharedFlashImageEx(handle, image, length, 0, progress);
}

// Writes a shared image module by module instead of as one block. The caller's image buffer is
// modified on the way, since the recomputed checksums are stored back into it. A failure stops the
// loop, and modules written before it stay written.
uint32_t KopGenericWriteSharedFlashImageEx(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t flags,
                                           KOP_PROGRESS_CALLBACK progress) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering KopGenericWriteSharedFlashImageEx. \n");
    if (!ImageIsHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (image == nullptr) return KOP_INVALID_PARAMETER;
    const KOP_EEPROM_INFORMATION* eeprom = KopGetEepromInfoStructure(handle);
    // Only a known EEPROM of another kind is refused; when there is no information structure the
    // write goes on.
    if (eeprom != nullptr && eeprom->Kind != kEepromKindShared) return KOP_NOT_IMPLEMENTED;
    uint32_t flash_size = 0;
    KopGetFlashSize(handle, &flash_size);
    if (length < kSharedImageMinimum || length > flash_size) return KOP_FLASH_IMAGE_BAD;

    // The manageability CRCs and checksums are recomputed over a word copy and copied back.
    const uint32_t words = length / 2;
    // Holds length / 2 words, so the last byte of an odd length stays out of the copy and keeps
    // its value.
    uint16_t* copy = WordsOf(image, words);
    if (copy == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    uint32_t status = KopUpdateManageabilityCrcs(handle, copy, words);
    // Leaving here keeps the caller's image unchanged, because the copy is stored back only after
    // the update succeeded.
    if (status != KOP_SUCCESS) {
        KOP_FREE(copy);
        return status;
    }
    // Must come before the module loop: the modules are located in the image itself, so they would
    // otherwise be written with the old checksums.
    for (uint32_t w = 0; w < words; ++w) {
        image[2 * w] = static_cast<uint8_t>(copy[w]);
        image[2 * w + 1] = static_cast<uint8_t>(copy[w] >> 8);
    }

    uint32_t modules[kFlashModuleCount];
    uint32_t count = 0;
    // The supported modules are gathered first so that their count is known for the progress. With
    // four modules the loop reports 0, 25, 50 and 75, and the call after it reports 100.
    for (uint32_t module = 0; module < kFlashModuleCount; ++module) {
        if (KopIsFlashModuleSupported(handle, module)) modules[count++] = module;
    }
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t module = modules[k];
        Report(progress, PercentOf(k, count));
        uint8_t* data = nullptr;
        uint32_t size = 0;
        // A supported module that cannot be found makes the whole image bad. This lookup precedes
        // the skip test, so module 7 must be present even when the flag keeps it from being
        // written.
        if (KopGetModuleFromComboImage(handle, module, image, length, &data, &size) != KOP_SUCCESS) {
            status = KOP_FLASH_IMAGE_BAD;
            break;
        }
        if (module == kSkippableModule && (flags & KOP_SHARED_IMAGE_SKIP_MODULE_7) != 0) continue;
        status = WriteSharedModule(handle, module, data, size, flags);
        if (status != KOP_SUCCESS) break;
    }
    Report(progress, 100);
    KOP_FREE(copy);
    return status;
}

// ---- region write ----

uint32_t KopGenericWriteFlashRegion(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t offset,
                                    KOP_PROGRESS_CALLBACK progress) {
    // Flags of 0 ask for the erase before the write.
    return KopGenericWriteFlashRegionEx(handle, image, length, offset, 0, progress);
}

// Writes a byte range through the serial writer. It needs an identified flash, a range inside it
// and an offset on a sector boundary, all checked before the erase, which works on sectors and
// could otherwise reach data in front of the region.
uint32_t KopGenericWriteFlashRegionEx(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t offset,
                                      uint32_t flags, KOP_PROGRESS_CALLBACK progress) {
    if (!ImageIsHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t flash_size = 0;
    KopGetFlashSize(handle, &flash_size);
    const KOP_FLASH_INFORMATION& info = handle->FlashInformation;
    if (info.Identified != 1) return KOP_NOT_IMPLEMENTED;
    const uint32_t size = info.SerialFlashSize;
    // Has to come before the length test: with offset no larger than size, size - offset cannot
    // wrap around. For a size of 0x100000 and an offset of 0xFF000, up to 0x1000 bytes are
    // accepted.
    if (offset > size) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Incorrect Region Offset 0x%X\n", offset);
        return KOP_FLASH_INDEX_BAD_OUT_RANGE;
    }
    if (image == nullptr || length > size - offset) return KOP_FLASH_IMAGE_BAD;

    // The small sector size wins when there is one, as it allows more offsets. With 0x1000, offset
    // 0x2000 passes and 0x1800 is refused. If both sizes are 0, only offset 0 is accepted.
    uint32_t sector = info.SmallSectorSize != 0 ? info.SmallSectorSize : info.LargeSectorSize;
    if (sector == 0 && offset != 0) {
        KopDebugPrint(KOP_DEBUG_FLASH,
                      "Flash sector erase not supported on this hardware.  Unable to program flash at region offset "
                      "0x%X\n",
                      offset);
        return KOP_FLASH_INDEX_BAD_OUT_RANGE;
    }
    // The test for 0 also guards the remainder against a division by zero.
    if (sector != 0 && offset % sector != 0) {
        KopDebugPrint(KOP_DEBUG_FLASH,
                      "Flash region offset does not align to Flash sector size.  Sector size = 0x%X and requested "
                      "Region Offset = 0x%X\n",
                      sector, offset);
        return KOP_FLASH_INDEX_BAD_OUT_RANGE;
    }
    if ((flags & KOP_FLASH_REGION_NO_ERASE) == 0) {
        uint32_t status = EraseWithRetries([&] { return KopEraseFlashRegion(handle, offset, length); });
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_FLASH, "Flash erase error\n");
            return status;
        }
        KopDelayMicroseconds(kAfterEraseMicroseconds);
    }
    TouchFlash(handle);
    KopEnableFlashWrites(handle);
    uint32_t status = _KopSerialWriteFlashImage(handle, image, length, offset, progress);
    KopDisableFlashWrites(handle);
    return status;
}

uint32_t _KopGenericEraseFlashRegion(KOP_ADAPTER_HANDLE, uint32_t, uint32_t) { return KOP_TIMEOUT_ERROR; }

// ---- NVM verification ----

uint32_t KopGenericVerifyNvm(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t image_length, uint32_t* failed_module,
                             uint32_t* mismatch_offset, KOP_PROGRESS_CALLBACK progress) {
    static const char* const kName = "KopGenericVerifyNvm";
    uint32_t modules[kFlashModuleCount];
    uint32_t count = 0;
    // Lists the supported modules before checking any, leaving out modules 0 and 22, so that
    // progress is counted over the modules really compared.
    for (uint32_t module = 1; module < kFlashModuleCount; ++module) {
        if (module != kVerifySkippedModule && KopIsFlashModuleSupported(handle, module)) modules[count++] = module;
    }
    uint32_t status = KOP_SUCCESS;
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t module = modules[k];
        uint32_t module_size = 0;
        // Only the status is used: a module whose size cannot be read ends the verification before
        // its contents are compared.
        status = KopGetFlashModuleSize(handle, module, &module_size);
        if (status != KOP_SUCCESS) return status;
        status = _KopGenericVerifyNvmModule(handle, image, image_length, module, mismatch_offset, nullptr);
        // Counts the module just checked, whatever its result, so four modules report 25, 50, 75
        // and 100.
        Report(progress, PercentOf(k + 1, count));
        // An empty module is only worth a warning and the loop goes on; any other failure ends it
        // at the first bad module.
        if (status == KOP_FLASH_REGION_EMPTY) {
            KopDebugPrint(KOP_DEBUG_FLASH, "%s: Warning 0x%X - Empty module %d pointer\n", kName, status,
                          static_cast<int>(module));
        } else if (status != KOP_SUCCESS) {
            if (failed_module != nullptr) *failed_module = module;
            KopDebugPrint(KOP_DEBUG_FLASH, "%s: Error 0x%X - module %d verification failed\n", kName, status,
                          static_cast<int>(module));
            return status;
        }
    }
    return status;
}

// ---- reads ----

uint32_t KopMemReadFlashImageWithSemaphore(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t* length,
                                           KOP_PROGRESS_CALLBACK progress) {
    KopDebugPrint(KOP_DEBUG_FLASH, "Entering KopMemReadFlashImageWithSemaphore\n");
    // The order matters: the window is looked up through the handle only after the handle has
    // proved valid.
    if (!ImageIsHandleValid(handle) || handle->FlashInformation.FlashWindow == nullptr) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Flash not mapped!");
        return KOP_INVALID_PARAMETER;
    }
    if (length == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t flash_size = 0;
    KopGetFlashSize(handle, &flash_size);
    // Doubles as a size query: a null buffer or one that is too small gets the needed size in
    // length, and nothing is read.
    if (buffer == nullptr || *length < flash_size) {
        *length = flash_size;
        return KOP_NOT_ENOUGH_SPACE;
    }
    const uint32_t serial_size = handle->FlashInformation.SerialFlashSize;
    // A length beyond the serial size is cut down for the caller but still refused, so the read
    // happens only on a second call with the corrected value.
    if (*length > serial_size) {
        *length = serial_size;
        return KOP_INVALID_PARAMETER;
    }
    return KopMemReadFlashData(handle, 0, *length, buffer, progress);
}

// Reads through the mapped window as far as the size given by KopGetFlashSize reaches and fetches
// the rest by bit-banging. Without a window, the whole range is bit-banged.
uint32_t KopMemReadFlashData(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t length, uint8_t* buffer,
                             KOP_PROGRESS_CALLBACK progress) {
    KopDebugPrint(KOP_DEBUG_FLASH, "Entering KopMemReadFlashData\n");
    if (!ImageIsHandleValid(handle)) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Invalid adapter handle!");
        return KOP_ADAPTER_HANDLE_INVALID;
    }
    // Added in 64 bits so that the sum cannot wrap. In 32 bits, offset 0xFFFFFFF0 plus length 0x20
    // would give 0x10 and pass the range test.
    const uint64_t end = uint64_t{offset} + length;
    if (buffer == nullptr || end > handle->FlashInformation.SerialFlashSize) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Trying to read beyond flash size!");
        return KOP_INVALID_PARAMETER;
    }
    uint32_t flash_size = 0;
    uint32_t status = KopGetFlashSize(handle, &flash_size);
    if (status != KOP_SUCCESS) return status;
    if (handle->FlashInformation.FlashWindow == nullptr) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Flash not mapped! Using bit-banging.");
        auto start = static_cast<uint8_t>(std::min<uint64_t>(PercentOf(offset, length), 100));
        return _KopSerialReadFlashData(handle, length, buffer, offset, progress, start);
    }

    status = KopAcquireFlashOwnership(handle, 0);
    if (status != KOP_SUCCESS) return status;
    // End of the part read through the window: the whole range, the range up to flash_size, or
    // nothing when it starts beyond. For a flash_size of 0x100000, offset 0xFF000 and length
    // 0x2000, the window supplies 0x1000 bytes.
    uint64_t window_end = end <= flash_size ? end : (offset < flash_size ? flash_size : offset);
    const auto count = static_cast<uint32_t>(window_end - offset);
    for (uint32_t k = 0; k < count; ++k) {
        // Ownership is handed back between slices so that a long read does not shut out the
        // firmware. The first byte is exempt because ownership was taken just before. A read of
        // 10000 bytes pauses at 4096 and 8192, reporting 40 and 81.
        if (k != 0 && k % kImageOwnershipSlice == 0) {
            Report(progress, PercentOf(k, length));
            KopReleaseFlashOwnership(handle);
            KopDelayMilliseconds(kImageOwnershipPauseMs);
            status = KopAcquireFlashOwnership(handle, 0);
            if (status != KOP_SUCCESS) {
                KopDebugPrint(KOP_DEBUG_FLASH | KOP_DEBUG_DIAGNOSTIC_FAILURES, "Lost flash access!\n");
                KopReleaseFlashOwnership(handle);
                return status;
            }
        }
        status = KopMemReadFlash8(handle, offset + k, &buffer[k]);
        // Ownership must be released on this way out too. The bytes before index k are already in
        // the buffer.
        if (status != KOP_SUCCESS) {
            KopReleaseFlashOwnership(handle);
            return status;
        }
    }
    KopReleaseFlashOwnership(handle);
    // Fetches what lies past the window, after ownership was released. In the example of 0x2000
    // bytes from 0xFF000, from is 0x100000 and done is 0x1000, so the other 0x1000 bytes land
    // behind the first and progress resumes at 50.
    if (end > flash_size) {
        const uint32_t from = std::max(flash_size, offset);
        const uint32_t done = from - offset;
        return _KopSerialReadFlashData(handle, static_cast<uint32_t>(end - from), buffer + done, from, progress,
                                       static_cast<uint8_t>(PercentOf(done, length)));
    }
    return KOP_SUCCESS;
}

// ---- family queries ----

uint32_t KopGetFlashImageType(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t* type) {
    // The slot lives in the handle's table, so the handle must be one.
    if (!ImageIsHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    const auto slot = handle->Functions.GetFlashImageType;
    // An empty slot means that the family supplies no such query. Image, length and type are
    // passed to the slot as given, without checks here.
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    return slot(handle, image, length, type);
}

uint32_t KopIsSecurityCheckDisabled(KOP_ADAPTER_HANDLE handle, uint8_t* disabled) {
    // A null result pointer is answered with the same code as a bad handle, so the code alone does
    // not tell the two apart.
    if (!ImageIsHandleValid(handle) || disabled == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    const auto slot = handle->Functions.IsSecurityCheckDisabled;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    return slot(handle, disabled);
}
