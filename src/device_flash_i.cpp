// The flash dispatchers that add rules of their own to the plain dispatcher: fall-backs to the
// flash information the handle keeps, byte-wise 16- and 32-bit reads, flash module number checks,
// the refused flash chip, flash ownership bookkeeping and the generic NVM verification.
#include <cstring>

#include "kopadapter.h"
#include "kopdebug.h"
#include "kopdispatch.h"
#include "kopflashdisp.h"
#include "kopgeneric.h"
#include "kopstatus.h"
#include "kopstrings.h"

namespace {

// The reported source position is this helper's own __FILE__ and __LINE__, so it is the same
// whichever flash dispatcher was called. Handle->Functions and handle->FlashInformation are read
// only after this check has returned true.
bool FlashIsHandleValid(KOP_ADAPTER_HANDLE handle) { return _KopIsAdapterHandleValid(handle, __FILE__, __LINE__); }

// The no-flash test of the handle's flash id: 0xC86A200D when it names no flash, else 0.
uint32_t NoFlashTest(KOP_ADAPTER_HANDLE handle) {
    // The handle is dereferenced without a check here, so callers must have run FlashIsHandleValid
    // first.
    return _KopGetFlashChipNameById(handle->FlashInformation.FlashId, nullptr);
}

// The bound is exclusive: a number at or above KOP_FLASH_MODULE_REFUSED passes only when it equals
// KOP_FLASH_MODULE_LAST.
bool IsModuleAccepted(uint32_t module) { return module < KOP_FLASH_MODULE_REFUSED || module == KOP_FLASH_MODULE_LAST; }

// A module-numbered slot: a valid handle and an accepted module number first, then the family.
template <auto Slot, typename... A>
uint32_t CallModuleSlot(KOP_ADAPTER_HANDLE handle, uint32_t module, A... arguments) {
    // The order decides which error wins: a bad handle is reported before a bad module number, and
    // both before an empty slot. The remaining arguments are forwarded exactly as the caller gave
    // them.
    if (!FlashIsHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (!IsModuleAccepted(module)) return KOP_INVALID_PARAMETER;
    // Slot is a pointer to member fixed at compile time, while the function it selects is looked
    // up in this handle's table at run time.
    const auto slot = handle->Functions.*Slot;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    return slot(handle, module, arguments...);
}

// The family's answer; where the family has none (no slot, or "not implemented"), the value the
// handle's flash information keeps, with the no-flash test's status.
template <auto Slot, typename T>
uint32_t FamilyOrFlashInformation(KOP_ADAPTER_HANDLE handle, T* value, T KOP_FLASH_INFORMATION::*field) {
    if (!FlashIsHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    if (const auto slot = handle->Functions.*Slot; slot != nullptr) {
        const uint32_t status = slot(handle, value);
        // Any other status is final, failures included, so a real read error is not hidden behind
        // the kept value.
        if (status != KOP_NOT_IMPLEMENTED) return status;
    }
    *value = handle->FlashInformation.*field;
    // The value is already stored at this point, so a caller can receive it together with a
    // failing status and has to look at the status before using it.
    return NoFlashTest(handle);
}

// The flash information as KopGetFlashInfoStructure gives it, into a zeroed record.
uint32_t TakeFlashInformation(KOP_ADAPTER_HANDLE handle, KOP_FLASH_INFORMATION* info) {
    // Zeroing first gives every field a defined value even where a family slot fills in only some
    // of them.
    std::memset(info, 0, sizeof(*info));
    // This call also validates the handle, which is why the dispatchers that start with
    // TakeFlashInformation have no handle check of their own.
    return KopGetFlashInfoStructure(handle, info);
}

// Byte-wise read of width bytes from offset, little-endian; the output is written only when
// every byte was read.
template <typename T>
uint32_t ReadFlashBytewise(KOP_ADAPTER_HANDLE handle, uint32_t offset, T* value) {
    T assembled = 0;
    // The width comes from the output type: four byte reads for uint32_t, two for uint16_t.
    for (uint32_t k = 0; k < sizeof(T); ++k) {
        uint8_t byte = 0;
        const uint32_t status = KopReadFlash8(handle, offset + k, &byte);
        // The first failing byte ends the read and its status becomes the result.
        if (status != KOP_SUCCESS) return status;
        // Byte k lands in bits 8k to 8k+7. The bytes 0x78, 0x56, 0x34, 0x12 at rising offsets give
        // 0x12345678. The casts bring the result of the shift and the OR, which are done in int
        // for a 16-bit T, back to T.
        assembled = static_cast<T>(assembled | static_cast<T>(static_cast<T>(byte) << (8 * k)));
    }
    *value = assembled;
    return KOP_SUCCESS;
}

}  // namespace

// ---- information fall-backs ----

uint32_t KopGetFlashSize(KOP_ADAPTER_HANDLE handle, uint32_t* size) {
    return FamilyOrFlashInformation<&KOP_ADAPTER_FUNCTIONS::GetFlashSize>(handle, size,
                                                                          &KOP_FLASH_INFORMATION::FlashSize);
}

uint32_t KopGetFlashChipId(KOP_ADAPTER_HANDLE handle, uint16_t* flash_id) {
    return FamilyOrFlashInformation<&KOP_ADAPTER_FUNCTIONS::GetFlashChipId>(handle, flash_id,
                                                                            &KOP_FLASH_INFORMATION::FlashId);
}

// Besides being a public dispatcher, this is the source of the chip id that the erase, update and
// shared-image writes test through TakeFlashInformation.
uint32_t KopGetFlashInfoStructure(KOP_ADAPTER_HANDLE handle, KOP_FLASH_INFORMATION* info) {
    if (!FlashIsHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (info == nullptr) return KOP_INVALID_PARAMETER;
    if (const auto slot = handle->Functions.GetFlashInfoStructure; slot != nullptr) {
        const uint32_t status = slot(handle, info);
        if (status != KOP_NOT_IMPLEMENTED) return status;
    }
    const uint32_t status = NoFlashTest(handle);
    // Here the no-flash test comes before the copy, unlike in FamilyOrFlashInformation, so the
    // fall-back leaves info alone when the handle names no flash.
    if (status != KOP_SUCCESS) return status;
    // The whole record is copied, including the ownership flags as they stand now. The caller gets
    // a snapshot, and changing it does not affect the handle.
    std::memcpy(info, &handle->FlashInformation, sizeof(*info));
    return KOP_SUCCESS;
}

uint32_t KopGetSerialFlashSize(KOP_ADAPTER_HANDLE handle, uint32_t* size) {
    if (!FlashIsHandleValid(handle)) return KOP_SUCCESS;
    // No family slot is asked for this size: it comes straight from the handle's flash
    // information, with the no-flash test as the status.
    if (size == nullptr) return KOP_INVALID_PARAMETER;
    *size = handle->FlashInformation.SerialFlashSize;
    return NoFlashTest(handle);
}

// ---- module number checks ----

bool KopIsFlashModuleSupported(KOP_ADAPTER_HANDLE handle, uint32_t module) {
    // False covers four cases the caller cannot tell apart: a bad handle, a module number that is
    // not accepted, an empty slot and the family's own "no".
    if (!FlashIsHandleValid(handle) || !IsModuleAccepted(module)) return false;
    const auto slot = handle->Functions.IsFlashModuleSupported;
    return slot != nullptr && slot(handle, module);
}

bool KopIsFlashModuleSigned(KOP_ADAPTER_HANDLE handle, uint32_t module) {
    if (!FlashIsHandleValid(handle) || !IsModuleAccepted(module)) return false;
    const auto slot = handle->Functions.IsFlashModuleSigned;
    // The null test must stay on the left, because short-circuiting is what keeps an empty slot
    // from being called.
    return slot != nullptr && slot(handle, module);
}

uint32_t KopGetFlashModuleSize(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t* size) {
    return CallModuleSlot<&KOP_ADAPTER_FUNCTIONS::GetFlashModuleSize>(handle, module, size);
}

uint32_t KopGetFlashModuleSizeFromBuffer(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* image,
                                         uint32_t image_size, uint32_t* size) {
    return CallModuleSlot<&KOP_ADAPTER_FUNCTIONS::GetFlashModuleSizeFromBuffer>(handle, module, image, image_size,
                                                                                size);
}

uint32_t KopGetFlashModulePointer(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* pointer_word) {
    return CallModuleSlot<&KOP_ADAPTER_FUNCTIONS::GetFlashModulePointer>(handle, module, pointer_word);
}

uint32_t KopGetFlashModuleOffset(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t* offset) {
    return CallModuleSlot<&KOP_ADAPTER_FUNCTIONS::GetFlashModuleOffset>(handle, module, offset);
}

uint32_t KopUpdateModuleChecksum(KOP_ADAPTER_HANDLE handle, uint32_t module) {
    // With no further arguments the parameter pack is empty, and the slot is called with the
    // handle and module alone.
    return CallModuleSlot<&KOP_ADAPTER_FUNCTIONS::UpdateModuleChecksum>(handle, module);
}

uint32_t KopReadFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t offset, uint8_t* buffer,
                            uint32_t length) {
    // KopIsFlashModuleSupported repeats this check but can only answer false. Without the test
    // here a bad handle would be reported as an unsupported module.
    if (!FlashIsHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    // A family with an empty IsFlashModuleSupported slot ends here too, even if its
    // ReadFlashModule slot is filled.
    if (!KopIsFlashModuleSupported(handle, module)) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Error: FLASH Module %d is not supported by this device.\n",
                      static_cast<int>(module));
        return KOP_MODULE_DOES_NOT_SUPPORT_DEVICE;
    }
    // Tested after the support check, so an unsupported module is reported even when the buffer is
    // also unusable.
    if (buffer == nullptr || length == 0) return KOP_INVALID_PARAMETER;
    const auto slot = handle->Functions.ReadFlashModule;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    return slot(handle, module, offset, buffer, length);
}

// ---- byte-wise reads ----

uint32_t KopReadFlash32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value) {
    if (!FlashIsHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    const auto slot = handle->Functions.ReadFlash32;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    const uint32_t status = slot(handle, offset, value);
    // Only this status leads to the byte-wise retry. Success and all other failures go back
    // unchanged.
    if (status != KOP_FLASH_INDEX_BAD_OUT_RANGE) return status;
    // From here the caller sees the byte reads' outcome: success with the assembled value, or the
    // status of the first byte that failed.
    return ReadFlashBytewise(handle, offset, value);
}

uint32_t KopReadFlash16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t* value) {
    if (!FlashIsHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    const auto slot = handle->Functions.ReadFlash16;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    const uint32_t status = slot(handle, offset, value);
    if (status != KOP_FLASH_INDEX_BAD_OUT_RANGE) return status;
    // T is deduced as uint16_t from the pointer, so this retry reads just two bytes, the low one
    // first.
    return ReadFlashBytewise(handle, offset, value);
}

// ---- writes that look at the flash chip first ----

uint32_t KopEraseFlashRegion(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t length) {
    KOP_FLASH_INFORMATION info;
    // Both the handle check and the chip id come from this call, so nothing is erased when the
    // flash information cannot be had.
    const uint32_t status = TakeFlashInformation(handle, &info);
    if (status != KOP_SUCCESS) return status;
    // The sum is taken in 64 bits so that a huge length cannot wrap below the limit.
    if (info.FlashId == KOP_FLASH_ID_LIMITED && uint64_t{offset} + length > KOP_FLASH_LIMITED_ERASE_END) {
        // The comparison is strict, so a region ending exactly at the limit is allowed. With
        // offset 0x100 and length 0xFFFFFFFF the sum is 0x1000000FF, where 32 bits would have
        // given 0xFF.
        return KOP_FLASH_INDEX_BAD_OUT_RANGE;
    }
    const auto slot = handle->Functions.EraseFlashRegion;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    return slot(handle, offset, length);
}

uint32_t KopUpdateFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* image, uint32_t size) {
    KOP_FLASH_INFORMATION info;
    const uint32_t status = TakeFlashInformation(handle, &info);
    if (status != KOP_SUCCESS) return status;
    // The chip is tested before the arguments, so on this chip even a call with a null image gets
    // the chip's status.
    if (info.FlashId == KOP_FLASH_ID_LIMITED) return KOP_FLASH_CHIP_NOT_SUPPORTED_FUNCTION;
    if (image == nullptr || size == 0 || !IsModuleAccepted(module)) return KOP_INVALID_PARAMETER;
    const auto slot = handle->Functions.UpdateFlashModule;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    // The slot takes one argument more than this dispatcher offers; it is fixed at 0 here and in
    // KopUpdateFlashModuleEx.
    return slot(handle, module, 0, image, size);
}

uint32_t KopUpdateFlashModuleEx(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* image, uint32_t size,
                                uint32_t update_flags) {
    KOP_FLASH_INFORMATION info;
    const uint32_t status = TakeFlashInformation(handle, &info);
    if (status != KOP_SUCCESS) return status;
    // The same refusals in the same order as in KopUpdateFlashModule; update_flags plays no part
    // in them and is handed to the slot as given.
    if (info.FlashId == KOP_FLASH_ID_LIMITED) return KOP_FLASH_CHIP_NOT_SUPPORTED_FUNCTION;
    if (image == nullptr || size == 0 || !IsModuleAccepted(module)) return KOP_INVALID_PARAMETER;
    const auto slot = handle->Functions.UpdateFlashModuleEx;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    return slot(handle, module, 0, image, size, update_flags);
}

// A null image is refused like every other image write: nothing was written, so neither success
// nor a finished progress is reported.
uint32_t KopWriteSharedFlashImageEx(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t flags,
                                    KOP_PROGRESS_CALLBACK progress) {
    KOP_FLASH_INFORMATION info;
    uint32_t status = TakeFlashInformation(handle, &info);
    if (status != KOP_SUCCESS) return status;
    if (info.FlashId == KOP_FLASH_ID_LIMITED) return KOP_FLASH_CHIP_NOT_SUPPORTED_FUNCTION;
    if (image == nullptr) return KOP_INVALID_PARAMETER;
    const auto slot = handle->Functions.WriteSharedFlashImageEx;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    status = slot(handle, image, length, flags, progress);
    // The slot gets the callback as well, but the final 100 is sent from here and only after
    // success. A failed write therefore never gets this last report, and a null callback is
    // allowed.
    if (status == KOP_SUCCESS && progress != nullptr) progress(100);
    return status;
}

uint32_t KopWriteSharedFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                  KOP_PROGRESS_CALLBACK progress) {
    // Passing flags of 0 to the Ex form keeps the chip refusal, the null check and the final
    // progress report in one place.
    return KopWriteSharedFlashImageEx(handle, image, length, 0, progress);
}

// ---- flash ownership ----

uint32_t KopAcquireFlashOwnership(KOP_ADAPTER_HANDLE handle, uint8_t write) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering KopAcquireFlashOwnership\n");
    if (!FlashIsHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    // This is a reference, so the flags set below, and those cleared by a nested release, are the
    // handle's own. The two held values that follow are copies taken before any release.
    KOP_FLASH_INFORMATION& info = handle->FlashInformation;
    const bool for_writing = write != 0;
    const uint8_t asked_held = for_writing ? info.WriteOwnershipHeld : info.ReadOwnershipHeld;
    const uint8_t other_held = for_writing ? info.ReadOwnershipHeld : info.WriteOwnershipHeld;
    // Ownership is not counted. A second acquire of the same kind succeeds without calling the
    // family, and a single release then ends both.
    if (asked_held != 0) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Warning! Trying to reacquire FLASH ownership!\n");
        return KOP_SUCCESS;
    }
    if (other_held != 0) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Warning! Trying to reacquire FLASH ownership!\n");
        // Changing kind gives up the old one first. With read held and write = 1, asked_held is 0
        // and other_held is 1, so read is released and then write is requested. If that request
        // fails after a successful release, neither flag is set.
        KopReleaseFlashOwnership(handle);
    }
    const auto slot = handle->Functions.AcquireFlashOwnership;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    const uint32_t status = slot(handle, write);
    // The flag follows the family's success, so a failed acquire is not taken for ownership by the
    // next call.
    if (status == KOP_SUCCESS) {
        if (for_writing) {
            info.WriteOwnershipHeld = 1;
        } else {
            info.ReadOwnershipHeld = 1;
        }
    }
    return status;
}

uint32_t KopReleaseFlashOwnership(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering KopReleaseFlashOwnership\n");
    if (!FlashIsHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    KOP_FLASH_INFORMATION& info = handle->FlashInformation;
    // Releasing when neither flag is set counts as success and does not reach the family, so a
    // cleanup path may call this without knowing whether an acquire took place.
    if (info.ReadOwnershipHeld == 0 && info.WriteOwnershipHeld == 0) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Warning! Trying to release FLASH ownership that was not acquired!\n");
        return KOP_SUCCESS;
    }
    const auto slot = handle->Functions.ReleaseFlashOwnership;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    const uint32_t status = slot(handle);
    // After a failure the flags stay set, so a later release tries the family again instead of
    // stopping at the test above.
    if (status == KOP_SUCCESS) {
        // One family release ends either kind, so both flags are cleared together.
        info.ReadOwnershipHeld = 0;
        info.WriteOwnershipHeld = 0;
    }
    return status;
}

// ---- verification ----

uint32_t KopVerifyFlash(KOP_ADAPTER_HANDLE handle, uint32_t skip, uint8_t* image, uint32_t length,
                        uint32_t* mismatch_offset, KOP_PROGRESS_CALLBACK progress) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s function\n", "KopVerifyFlash");
    if (!FlashIsHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (image == nullptr) return KOP_INVALID_PARAMETER;
    const auto slot = handle->Functions.VerifyFlash;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    return slot(handle, skip, image, length, mismatch_offset, progress);
}

uint32_t KopVerifyNvm(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t* failed_module,
                      uint32_t* detail, KOP_PROGRESS_CALLBACK progress) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s function\n", "KopVerifyNvm");
    if (!FlashIsHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (image == nullptr) {
        KopDebugPrint(0xC0000, "%s error: invalid input parameter.\n", "KopVerifyNvm");
        return KOP_INVALID_PARAMETER;
    }
    if (const auto slot = handle->Functions.VerifyNvm; slot != nullptr) {
        const uint32_t status = slot(handle, image, length, failed_module, detail, progress);
        // A mismatch or any other failure the family reports is final. Only "not implemented"
        // moves on to the whole-flash comparison.
        if (status != KOP_NOT_IMPLEMENTED) return status;
    }
    // No module-wise verification: verify the whole flash.
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s function\n", "KopVerifyFlash");
    const auto slot = handle->Functions.VerifyFlash;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    // The slot is called directly with a skip of 0, and detail takes the place of the mismatch
    // offset that KopVerifyFlash passes there.
    const uint32_t status = slot(handle, 0, image, length, detail, progress);
    // The output is optional and is written only when a comparison ran and failed. After success
    // or "not implemented" this fall-back leaves it as it was.
    if (status != KOP_SUCCESS && status != KOP_NOT_IMPLEMENTED && failed_module != nullptr) {
        *failed_module = KOP_FLASH_MODULE_WHOLE_FLASH;
    }
    return status;
}

uint32_t KopVerifyNvmModule(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t module,
                            uint32_t* mismatch_offset, KOP_PROGRESS_CALLBACK progress) {
    if (!FlashIsHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (const auto slot = handle->Functions.VerifyNvmModule; slot != nullptr) {
        const uint32_t status = slot(handle, image, length, module, mismatch_offset, progress);
        if (status != KOP_NOT_IMPLEMENTED) return status;
    }
    // Reached for an empty slot as well as for a family that answers "not implemented"; the
    // generic routine gets the caller's arguments unchanged.
    return _KopGenericVerifyNvmModule(handle, image, length, module, mismatch_offset, progress);
}

// ---- other ----

uint32_t KopGetEepromFlashSize(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s function\n", "KopGetEepromFlashSize");
    // The return value is a size and not a status, so a bad handle yields 0 instead of an error
    // code.
    if (!FlashIsHandleValid(handle)) return 0;
    const auto slot = handle->Functions.GetEepromFlashSize;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    return slot(handle);
}
