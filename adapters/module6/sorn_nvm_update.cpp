// The switch chip's NVM updates: one module at a time (a bank written while it is inactive becomes
// the active one), whole images and shared images module by module, image validation before an
// update and verification of the flash against an image.
//
// The caller's buffers are never changed: where the flash's module pointers or MAC records go into
// the data to write, they go into a copy.
#include <cstring>

#include "kopdebug.h"
#include "kopflash.h"
#include "kopmemory.h"
#include "kopstatus.h"
#include "sorn_i.h"
#include "sorn_nvm.h"

namespace {

// Programs and checks the modules of the switch chip's NVM. A single module update passes through
// bounds checks, an optional merge into a copy, the write, a bank switch for modules 26 and 27,
// and last the checksum. A shared image is validated and then fed module by module through that
// same kind of update, while a whole image is written in one go after the device's MAC records are
// copied into it. The bank flag and pointers in the flash's module 23 are the state shared by
// these paths, so they are read from the flash again wherever a decision depends on them.
constexpr uint32_t kSornUpdateLog = KOP_DEBUG_FLASH;

// Memory of the access layer's allocator, freed with its holder.
class SornUpdateBuffer {
public:
    // A request for 0 bytes allocates 1, so a null Bytes() stands for a failed allocation and not
    // for an empty buffer.
    explicit SornUpdateBuffer(uint32_t size) : Bytes_(static_cast<uint8_t*>(KOP_ALLOCATE(size == 0 ? 1 : size))) {}
    ~SornUpdateBuffer() {
        if (Bytes_ != nullptr) KOP_FREE(Bytes_);
    }
    // Copying is ruled out because two holders of one pointer would free it twice.
    SornUpdateBuffer(const SornUpdateBuffer&) = delete;
    SornUpdateBuffer& operator=(const SornUpdateBuffer&) = delete;
    uint8_t* Bytes() const { return Bytes_; }

private:
    uint8_t* Bytes_;
};

// Reads a 24-bit module pointer, most significant byte first: bytes 01 20 00 give 0x012000.
uint32_t SornUpdateBigEndian24(const uint8_t* at) { return uint32_t{at[0]} << 16 | uint32_t{at[1]} << 8 | at[2]; }

// Stores the low 24 bits only, so value has to be below 0x1000000. 0x012000 becomes 01 20 00, the
// form SornUpdateBigEndian24 reads back.
void SornUpdatePutBigEndian24(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 16);
    at[1] = static_cast<uint8_t>(value >> 8);
    at[2] = static_cast<uint8_t>(value);
}

// A null callback means the caller wants no reports. percent is narrowed to 8 bits, which holds 0
// to 100.
void SornUpdateProgress(KOP_PROGRESS_CALLBACK progress, uint32_t percent) {
    if (progress != nullptr) progress(static_cast<uint8_t>(percent));
}

// The progress of the module-by-module operations after a module: 20, 40, 60, 80, 100 for 23 to 27.
uint32_t SornUpdateModulePercent(uint32_t module) { return (module * 100 - 2200) / 5; }

bool SornUpdateIsBank(uint32_t module) {
    return module == KOP_SORN_MODULE_BANK_A || module == KOP_SORN_MODULE_BANK_B;
}

// Whether byte i of a module is left out when the flash is verified against an image.
bool SornUpdateVerifySkips(uint32_t module, uint32_t i) {
    switch (module) {
        // Updates keep the flash's own active-bank pointer (bytes 1-3) and bank flag (byte 11),
        // and the checksum covers these bytes, so all of them may differ from the image. The
        // module pointers from byte 13 on are still compared: an image with another layout fails
        // here.
        case KOP_SORN_MODULE_BASE:
            return i == 1 || i == 2 || i == 3 || i == KOP_SORN_BANK_FLAG_AT || i == KOP_SORN_BASE_CHECKSUM_AT ||
                   i == KOP_SORN_BASE_CHECKSUM_AT + 1;
        case KOP_SORN_MODULE_BANK_B:
            return i == KOP_SORN_BASE_CHECKSUM_AT || i == KOP_SORN_BASE_CHECKSUM_AT + 1;
        // The MAC records belong to the device and the checksum follows from them, so neither has
        // to match the image.
        case KOP_SORN_MODULE_MAC:
            return i == KOP_SORN_MAC_CHECKSUM_AT || i == KOP_SORN_MAC_CHECKSUM_AT + 1 ||
                   (i >= KOP_SORN_MAC_RECORDS_AT && i < KOP_SORN_MAC_RECORDS_END) ||
                   (i >= KOP_SORN_EXTRA_RECORDS_AT && i < KOP_SORN_EXTRA_RECORDS_END);
        case KOP_SORN_MODULE_THIRD:
            return i == KOP_SORN_THIRD_CHECKSUM_AT || i == KOP_SORN_THIRD_CHECKSUM_AT + 1;
        // Bank A has no exceptions and is compared byte for byte.
        default:
            return false;
    }
}

// Does the work of _KopSornUpdateFlashModule. All refusals come before the first write, so a
// rejected request leaves the flash as it was.
uint32_t SornUpdateModuleSteps(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t offset, uint8_t* data,
                               uint32_t length) {
    if (!_KopSornIsFlashModuleSupported(handle, module)) {
        KopDebugPrint(kSornUpdateLog, "Error: Not supported module: %d.\n", static_cast<int>(module));
        return KOP_INVALID_PARAMETER;
    }
    if (data == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t status = KOP_SUCCESS;
    if (SornUpdateIsBank(module)) {
        bool bank_b = false;
        status = _KopSornReadBankFlag(handle, &bank_b);
        if (status != KOP_SUCCESS) return status;
        // True when the module is the active bank. For module 26 with the flag set both sides are
        // true; for module 27 with the flag clear both are false. Either way the bank in use would
        // be overwritten, so the update is refused.
        if ((module == KOP_SORN_MODULE_BANK_B) == bank_b) {
            KopDebugPrint(kSornUpdateLog, "Error: Trying to overwrite active bank.\n");
            return KOP_FLASH_WRITE_FAILED;
        }
    }
    uint32_t size = 0;
    status = KopGetFlashModuleSize(handle, module, &size);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kSornUpdateLog, "Error reading module size.\n");
        return status;
    }
    // The subtraction comes after the offset check, so it can't go below zero, and offset + length
    // is never formed, so it can't overflow. With size 4096 and offset 4000, 96 bytes are accepted
    // and 97 refused.
    if (offset >= size || size - offset < length) {
        KopDebugPrint(kSornUpdateLog, "Error: Requested Offset+BufferSize overlaps module size.\n");
        return KOP_FLASH_IMAGE_BAD;
    }
    // A partial update is merged into the whole module; module 23's map goes into a copy.
    const bool merged = offset != 0 || module == KOP_SORN_MODULE_BASE;
    // At offset 0 just the caller's bytes are written; at another offset the whole module is. Size
    // 4096, offset 16 and length 8 give a write of 4096 bytes in which bytes 16 to 23 are new.
    const uint32_t write_length = offset != 0 ? size : length;
    SornUpdateBuffer buffer(merged ? write_length : 0);
    uint8_t* write = data;
    if (merged) {
        if (buffer.Bytes() == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
        // At offset 0 the caller's data fills the whole buffer, so there is nothing to read from
        // the flash first.
        if (offset != 0) {
            status = KopReadFlashModule(handle, module, 0, buffer.Bytes(), size);
            if (status != KOP_SUCCESS) {
                KopDebugPrint(kSornUpdateLog, "Error reading module %d.\n", static_cast<int>(module));
                return status;
            }
        }
        std::memcpy(buffer.Bytes() + offset, data, length);
        write = buffer.Bytes();
    }
    // The caller's module 23 may describe another layout. Writing its pointers unchanged would
    // make the flash's map point away from where the modules really lie. write is the private copy
    // here, because module 23 always takes the merged path.
    if (module == KOP_SORN_MODULE_BASE) {
        status = _KopSornPreserveModulePointers(handle, write, write_length);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kSornUpdateLog, "Could not preserve modules pointers.\n");
            return status;
        }
    }
    status = _KopSornWriteFlashModule(handle, module, write, write_length);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kSornUpdateLog, "Error writing module %d.\n", static_cast<int>(module));
        return status;
    }
    // The switch comes after the bank is completely written. If the write fails, module 23 still
    // names the old bank, whose contents were not touched.
    if (SornUpdateIsBank(module)) {
        status = _KopSornSwitchActiveBank(handle, module);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kSornUpdateLog, "Error switching active module to %d.\n", static_cast<int>(module));
            return status;
        }
    }
    // This has to be the last step: the flag and active-bank pointer changed by the switch lie in
    // module 23's checksum area, and a bank's checksum word is worked out together with module 23.
    status = _KopSornUpdateModuleChecksum(handle, module);
    if (status != KOP_SUCCESS)
        KopDebugPrint(kSornUpdateLog, "Error updating module %d checksum.\n", static_cast<int>(module));
    return status;
}

}  // namespace

// ---- module updates ----

uint32_t _KopSornUpdateFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t offset, uint8_t* data,
                                   uint32_t length) {
    // The steps return from many places; going through this wrapper gets each failure logged once
    // with its final status.
    const uint32_t status = SornUpdateModuleSteps(handle, module, offset, data, length);
    if (status != KOP_SUCCESS) KopDebugPrint(kSornUpdateLog, "Error: _KopSornUpdateFlashModule returned %x\n", status);
    return status;
}

// A module-23 write shorter than the module map would leave the pointer bytes outside the data:
// refused.
uint32_t _KopSornPreserveModulePointers(KOP_ADAPTER_HANDLE handle, uint8_t* bytes, uint32_t length) {
    // Bank B's pointer in bytes 25 to 27 is the last one stored below, so 28 bytes are the least
    // that can be accepted.
    if (bytes == nullptr || length < KOP_SORN_MODULE_MAP_END) {
        KopDebugPrint(kSornUpdateLog, "Error: Base Configuration Module data of %u bytes holds no module map.\n",
                      length);
        return KOP_INVALID_PARAMETER;
    }
    bool bank_b = false;
    uint32_t status = _KopSornReadBankFlag(handle, &bank_b);
    if (status != KOP_SUCCESS) return status;
    // Only bit 0 is taken from the flash, the other seven stay as the caller gave them. With bank
    // A active 0xA5 becomes 0xA4; with bank B active 0xA4 becomes 0xA5.
    bytes[KOP_SORN_BANK_FLAG_AT] =
        static_cast<uint8_t>((bytes[KOP_SORN_BANK_FLAG_AT] & ~KOP_SORN_BANK_B_ACTIVE) | (bank_b ? KOP_SORN_BANK_B_ACTIVE : 0));
    // Position of each 3-byte pointer in the map. Bank A's comes before bank B's although its
    // module number is higher. Bytes 12, 16, 20 and 24 lie between the pointers and keep the
    // caller's values.
    const struct {
        uint32_t Module, At;
    } pointers[] = {{KOP_SORN_MODULE_MAC, 13}, {KOP_SORN_MODULE_THIRD, 17}, {KOP_SORN_MODULE_BANK_A, 21},
                    {KOP_SORN_MODULE_BANK_B, 25}};
    for (const auto& p : pointers) {
        uint32_t offset = 0;
        status = _KopSornGetFlashModuleOffset(handle, p.Module, &offset);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kSornUpdateLog, "Failed to obtain module offset for module %d\n", static_cast<int>(p.Module));
            return status;
        }
        SornUpdatePutBigEndian24(bytes + p.At, offset);
    }
    // The active-bank pointer is copied from the flash as it stands, so it goes on agreeing with
    // the bank flag taken from there above.
    for (uint32_t i = 0; i < 3; ++i) {
        status = KopReadFlash8(handle, KOP_SORN_ACTIVE_BANK_AT + i, &bytes[KOP_SORN_ACTIVE_BANK_AT + i]);
        if (status != KOP_SUCCESS) return status;
    }
    return KOP_SUCCESS;
}

// Changes the flag and the active-bank pointer together in a memory copy of module 23 and writes
// that back. The checksum is not refreshed here: the caller has to follow with
// _KopSornUpdateModuleChecksum, as SornUpdateModuleSteps does.
uint32_t _KopSornSwitchActiveBank(KOP_ADAPTER_HANDLE handle, uint32_t bank) {
    if (!SornUpdateIsBank(bank)) return KOP_INVALID_PARAMETER;
    uint32_t size = 0;
    uint32_t status = KopGetFlashModuleSize(handle, KOP_SORN_MODULE_BASE, &size);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kSornUpdateLog, "Failed to get Base Configuration Module Size.\n");
        return status;
    }
    SornUpdateBuffer base(size);
    if (base.Bytes() == nullptr) {
        KopDebugPrint(kSornUpdateLog, "Failed to allocate memory for Base Configuration Module.\n");
        return KOP_RESOURCE_ALLOCATION_FAILED;
    }
    status = KopReadFlashModule(handle, KOP_SORN_MODULE_BASE, 0, base.Bytes(), size);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kSornUpdateLog, "Failed to read Base Configuration Module.\n");
        return status;
    }
    uint8_t& flag = base.Bytes()[KOP_SORN_BANK_FLAG_AT];
    // flag refers into the buffer, so this changes the copy only. The other bits of the byte are
    // kept.
    flag = static_cast<uint8_t>(bank == KOP_SORN_MODULE_BANK_B ? flag | KOP_SORN_BANK_B_ACTIVE
                                                               : flag & ~KOP_SORN_BANK_B_ACTIVE);
    uint32_t bank_offset = 0;
    // The address comes from the flash's own map, so the bank's pointer there must already be
    // right.
    status = _KopSornGetFlashModuleOffset(handle, bank, &bank_offset);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kSornUpdateLog, "Failed to change active bank address.\n");
        return status;
    }
    SornUpdatePutBigEndian24(base.Bytes() + KOP_SORN_ACTIVE_BANK_AT, bank_offset);
    // Flag and pointer reach the flash in this one write; a failure before it leaves the old bank
    // active.
    status = KopWriteFlashRegionEx(handle, base.Bytes(), KOP_SORN_BASE_MODULE_SIZE, 0, 0, nullptr);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(0x880000, "%s: Flash size cannot be defined\n", "_KopSornWriteFlashRegion");
        KopDebugPrint(kSornUpdateLog, "Failed to write Base Configuration Module with new pointers.\n");
    }
    return status;
}

// ---- whole images ----

// The device's MAC records are read where the flash's own map places module 24: they are the
// device's records even when the image puts its module 24 elsewhere.
uint32_t _KopSornPreserveMacAddresses(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length) {
    if (image == nullptr || length <= 14) {
        KopDebugPrint(kSornUpdateLog, "Module pointer points outside Buffer size boundry.\n");
        return KOP_FLASH_IMAGE_BAD;
    }
    const uint32_t pointer = SornUpdateBigEndian24(image + 13);
    // Offset 0 is where module 23 itself lies, so a zero pointer can't be a place for module 24
    // and means the image has none.
    if (pointer == 0) {
        KopDebugPrint(kSornUpdateLog, "Pointer for module %d is empty\n", static_cast<int>(KOP_SORN_MODULE_MAC));
        return KOP_FLASH_REGION_EMPTY;
    }
    uint32_t size = 0;
    uint32_t status = KopGetFlashModuleSize(handle, KOP_SORN_MODULE_MAC, &size);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kSornUpdateLog, "Error reading module size.\n");
        return status;
    }
    // The sum is formed in 64 bits so that it can't wrap and pass the test. Pointer 0x2000 with
    // size 0x1000 needs an image of at least 0x3000 bytes. The size is the flash's, not one given
    // by the image.
    if (uint64_t{pointer} + size > length) {
        KopDebugPrint(kSornUpdateLog, "Pointer for module %d is empty\n", static_cast<int>(KOP_SORN_MODULE_MAC));
        return KOP_FLASH_REGION_EMPTY;
    }
    uint32_t flash_at = 0;
    status = _KopSornGetFlashModuleOffset(handle, KOP_SORN_MODULE_MAC, &flash_at);
    if (status != KOP_SUCCESS) return status;
    const struct {
        uint32_t From, To;
    } records[] = {{KOP_SORN_MAC_RECORDS_AT, KOP_SORN_MAC_RECORDS_END},
                   {KOP_SORN_EXTRA_RECORDS_AT, KOP_SORN_EXTRA_RECORDS_END}};
    // Copies 72 bytes (18 words) from the first range and 32 bytes (8 words) from the second. Both
    // ranges are multiples of 4, so no word reaches past its range into other module data.
    for (const auto& r : records) {
        for (uint32_t at = r.From; at < r.To; at += 4) {
            uint32_t word = 0;
            status = KopReadFlash32(handle, flash_at + at, &word);
            if (status != KOP_SUCCESS) return status;
            // The low byte of the word goes to the lowest address: 0x44332211 is stored as 11 22
            // 33 44.
            for (uint32_t k = 0; k < 4; ++k) image[pointer + at + k] = static_cast<uint8_t>(word >> (8 * k));
        }
    }
    uint16_t checksum = 0;
    // Computed only now because the records just copied are part of the sum. The word is stored
    // low byte first: 0x1234 becomes 34 12.
    status = _KopSornComputeModuleChecksum(handle, KOP_SORN_MODULE_MAC, image + pointer, length - pointer, &checksum);
    if (status != KOP_SUCCESS) return status;
    image[pointer + KOP_SORN_MAC_CHECKSUM_AT] = static_cast<uint8_t>(checksum);
    image[pointer + KOP_SORN_MAC_CHECKSUM_AT + 1] = static_cast<uint8_t>(checksum >> 8);
    return KOP_SUCCESS;
}

// With flags 0 the device's own MAC records are kept.
uint32_t _KopSornWriteFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                 KOP_PROGRESS_CALLBACK progress) {
    return _KopSornWriteFlashImageEx(handle, image, length, 0, progress);
}

// The image must fit the flash before the flash is erased: a refused image leaves the flash as it was.
uint32_t _KopSornWriteFlashImageEx(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t flags,
                                   KOP_PROGRESS_CALLBACK progress) {
    KopDebugPrint(kSornUpdateLog, "Entering %s\n", "_KopSornWriteFlashImageEx");
    if (image == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t flash_size = 0;
    if (KopGetFlashSize(handle, &flash_size) != KOP_SUCCESS || length == 0 || length > flash_size) {
        KopDebugPrint(kSornUpdateLog, "Flash image doesn't fit flash device\n");
        return KOP_FLASH_IMAGE_BAD;
    }
    SornUpdateBuffer copy(length);
    if (copy.Bytes() == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    std::memcpy(copy.Bytes(), image, length);
    uint32_t status = KOP_SUCCESS;
    // The MAC records are read from the flash, so this has to happen before the erase, which would
    // destroy them. A failure here still leaves the flash unchanged.
    if ((flags & KOP_SORN_IMAGE_KEEP_IMAGE_MACS) == 0) {
        status = _KopSornPreserveMacAddresses(handle, copy.Bytes(), length);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(0x880000, "Preserve MAC addresses failed!");
            return status;
        }
    }
    // The first step that changes the flash. After it a failure no longer leaves the old contents
    // in place.
    status = KopEraseFlashImage(handle);
    if (status != KOP_SUCCESS) return status;
    status = KopWriteFlashRegionEx(handle, copy.Bytes(), length, 0, flags & KOP_SORN_IMAGE_NO_ERASE, progress);
    if (status != KOP_SUCCESS) return status;
    // The checksum words are worked out again from what is now on the flash. The banks need no
    // turn of their own, since module 23's word is computed together with the active bank.
    for (const uint32_t module : {KOP_SORN_MODULE_BASE, KOP_SORN_MODULE_MAC, KOP_SORN_MODULE_THIRD}) {
        status = _KopSornUpdateModuleChecksum(handle, module);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kSornUpdateLog, "Error updating module %d checksum.\n", static_cast<int>(module));
            return status;
        }
    }
    return KOP_SUCCESS;
}

namespace {

// Updates the supported modules in rising order, each through KopUpdateFlashModule. It stops at
// the first failure, and modules updated before that stay updated.
uint32_t SornUpdateSharedSteps(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t flags,
                               KOP_PROGRESS_CALLBACK progress) {
    SornUpdateProgress(progress, 0);
    uint32_t status = KOP_SUCCESS;
    // Validation runs before the first module is written, so a refused image changes nothing.
    // KOP_SORN_IMAGE_NO_VALIDATION leaves this step out.
    if ((flags & KOP_SORN_IMAGE_NO_VALIDATION) == 0) {
        status = KopValidateImageForUpdate(handle, flags, image, length);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kSornUpdateLog, "Error: NVM image file verification failed\n");
            return status;
        }
    }
    // The device's MAC records go into a copy of the image's module 24.
    SornUpdateBuffer copy(length);
    if (copy.Bytes() == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    std::memcpy(copy.Bytes(), image, length);
    for (uint32_t module = 0; module <= KOP_SORN_MODULE_BANK_A; ++module) {
        if (!_KopSornIsFlashModuleSupported(handle, module)) continue;
        if (module == KOP_SORN_MODULE_THIRD && (flags & KOP_SORN_IMAGE_SKIP_THIRD) != 0) {
            KopDebugPrint(kSornUpdateLog, "Skipping update of module %x\n", module);
            continue;
        }
        // The flag is read anew for each module because updating a bank makes it the active one.
        // Starting with A active, module 26 is written and B becomes active, then module 27 is
        // written and A is active again. Starting with B active, 26 is skipped and 27 is written.
        // Both ways end on bank A. A flag read once before the loop would be out of date at module
        // 27.
        bool bank_b = false;
        status = _KopSornReadBankFlag(handle, &bank_b);
        if (status != KOP_SUCCESS) return status;
        // Bank A is still the active one, so it can't be overwritten. It is also the last module,
        // so the loop can end.
        if (module == KOP_SORN_MODULE_BANK_A && !bank_b) break;
        if (module == KOP_SORN_MODULE_BANK_B && bank_b) continue;
        // This must come before module 24 on the flash is overwritten. Module 23 has had its turn
        // already, but its update keeps the flash's own pointers, so the device's records are
        // still found where they were.
        if (module == KOP_SORN_MODULE_MAC && (flags & KOP_SORN_IMAGE_KEEP_IMAGE_MACS) == 0) {
            status = _KopSornPreserveMacAddresses(handle, copy.Bytes(), length);
            if (status != KOP_SUCCESS) {
                KopDebugPrint(kSornUpdateLog, "Error: Problem preserving mac addresses\n");
                return status;
            }
        }
        uint8_t* bytes = nullptr;
        uint32_t bytes_length = 0;
        // Taken from the copy, after the MAC records went in, so the update below carries them.
        status = KopGetModuleFromComboImage(handle, module, copy.Bytes(), length, &bytes, &bytes_length);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kSornUpdateLog, "Error: Problem getting module %x from file\n", module);
            return status;
        }
        status = KopUpdateFlashModule(handle, module, bytes, bytes_length);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kSornUpdateLog, "Error: Problem updating module %x\n", module);
            return status;
        }
        SornUpdateProgress(progress, SornUpdateModulePercent(module));
    }
    // Reports the end even when the loop was left early or its last module was skipped; after a
    // normal pass 100 is reported twice.
    SornUpdateProgress(progress, 100);
    return KOP_SUCCESS;
}

}  // namespace

uint32_t _KopSornWriteSharedFlashImageEx(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t flags,
                                         KOP_PROGRESS_CALLBACK progress) {
    if (image == nullptr) return KOP_INVALID_PARAMETER;
    const uint32_t status = SornUpdateSharedSteps(handle, image, length, flags, progress);
    if (status != KOP_SUCCESS)
        KopDebugPrint(kSornUpdateLog, "Error: _KopSornWriteSharedFlashImageEx returned %x\n", status);
    return status;
}

// ---- validation and verification ----

uint32_t _KopSornValidateImageForUpdate(KOP_ADAPTER_HANDLE handle, uint32_t /*flags*/, uint8_t* image,
                                        uint32_t length) {
    if (image == nullptr) return KOP_INVALID_PARAMETER;
    // The bank flag is byte 11, so at least 12 bytes are needed to read it.
    if (length <= KOP_SORN_BANK_FLAG_AT) {
        KopDebugPrint(kSornUpdateLog, "Given image is too small!\n");
        return KOP_FLASH_IMAGE_BAD;
    }
    // Module 23's checksum is checked below together with bank A, which is right only for an image
    // whose active bank is A.
    if ((image[KOP_SORN_BANK_FLAG_AT] & KOP_SORN_BANK_B_ACTIVE) != 0) {
        KopDebugPrint(kSornUpdateLog, "Error: Images with active bank B are not supported\n");
        return KOP_FLASH_IMAGE_BAD;
    }
    // These two modules have their stored checksum compared. Module 24 is not checked here; its
    // word is computed anew when the device's MAC records are copied in.
    for (const uint32_t module : {KOP_SORN_MODULE_BASE, KOP_SORN_MODULE_THIRD}) {
        uint8_t* bytes = nullptr;
        uint32_t bytes_length = 0;
        uint32_t status = KopGetModuleFromComboImage(handle, module, image, length, &bytes, &bytes_length);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kSornUpdateLog, "Error: Problem getting module %x from file\n", module);
            return status;
        }
        uint16_t checksum = 0;
        status = _KopSornComputeModuleChecksum(handle, module, bytes, bytes_length, &checksum);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kSornUpdateLog, "Failed to calculate checksum.\n");
            return status;
        }
        const uint32_t stored_at =
            module == KOP_SORN_MODULE_BASE ? KOP_SORN_BASE_CHECKSUM_AT : KOP_SORN_THIRD_CHECKSUM_AT;
        // Module 23's word also covers the active bank: the sum of bank A's bytes is added to the
        // module's own value, modulo 65536. An own value of 0xFFF0 and a bank sum of 0x20 give
        // 0x0010.
        if (module == KOP_SORN_MODULE_BASE) {
            uint8_t* bank = nullptr;
            uint32_t bank_length = 0;
            status = KopGetModuleFromComboImage(handle, KOP_SORN_MODULE_BANK_A, image, length, &bank, &bank_length);
            if (status != KOP_SUCCESS) {
                KopDebugPrint(kSornUpdateLog, "Error: Problem getting module %x from file\n", module);
                return status;
            }
            uint32_t area = 0;
            status = KopGetFlashModuleSize(handle, KOP_SORN_MODULE_BANK_A, &area);
            if (status != KOP_SUCCESS) {
                KopDebugPrint(kSornUpdateLog, "Could not get checksum area size.\n");
                KopDebugPrint(kSornUpdateLog, "Failed to calculate checksum.\n");
                return status;
            }
            // The area to sum is as long as bank A on the flash. A shorter bank in the image would
            // be read past its end; in a longer one the extra bytes are not summed.
            if (bank_length < area) {
                KopDebugPrint(kSornUpdateLog, "Buffer too small.\n");
                KopDebugPrint(kSornUpdateLog, "Failed to calculate checksum.\n");
                return KOP_FLASH_IMAGE_BAD;
            }
            for (uint32_t i = 0; i < area; ++i) checksum = static_cast<uint16_t>(checksum + bank[i]);
        }
        // The module lies inside the image and is at least its checksum area long.
        const uint16_t stored = static_cast<uint16_t>(bytes[stored_at] | bytes[stored_at + 1] << 8);
        if (stored != checksum) {
            KopDebugPrint(kSornUpdateLog, "Module %x checksum verification in NVM file failed.\n", module);
            return KOP_FLASH_IMAGE_BAD;
        }
    }
    return KOP_SUCCESS;
}

// An image module longer than the flash module differs from it at the flash module's end.
uint32_t _KopSornVerifyNvmModule(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t module,
                                 uint32_t* mismatch_offset, KOP_PROGRESS_CALLBACK /*progress*/) {
    constexpr const char* kName = "_KopSornVerifyNvmModule";
    // mismatch_offset is required here, while _KopSornVerifyNvm lets its caller pass null. It is
    // written only when a byte differs, not on other failures.
    if (mismatch_offset == nullptr || length == 0 || image == nullptr ||
        !_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) {
        KopDebugPrint(kSornUpdateLog, "Invalid parameter\n");
        return KOP_INVALID_PARAMETER;
    }
    // Module 29 has no data of its own to compare. It is replaced by the bank the flash has
    // active, 26 if the flag is set and 27 if not, and all later steps use that number.
    if (module == KOP_SORN_MODULE_ACTIVE_BANK) {
        bool bank_b = false;
        const uint32_t status = _KopSornReadBankFlag(handle, &bank_b);
        if (status != KOP_SUCCESS) return status;
        module = bank_b ? KOP_SORN_MODULE_BANK_B : KOP_SORN_MODULE_BANK_A;
        KopDebugPrint(kSornUpdateLog, "%s: Warning - verification will be done on currently active module Bank %s\n",
                      kName, bank_b ? "B" : "A");
    }
    uint32_t size = 0;
    uint32_t status = KopGetFlashModuleSize(handle, module, &size);
    // A failed size query and a size of 0 get the same answer, so the caller doesn't see the
    // query's own status.
    if (status != KOP_SUCCESS || size == 0) {
        KopDebugPrint(kSornUpdateLog, "Error reading module size.\n");
        return KOP_FLASH_DOES_NOT_EXIST;
    }
    const uint32_t limit = _KopSornGenericFlashSize(handle);
    // Checked before the allocation, so a wrong size in the flash's map can't ask for more memory
    // than a flash could fill.
    if (size > limit) {
        KopDebugPrint(kSornUpdateLog, "ERROR: Module size 0x%X exceeds flash size 0x%X\n", size, limit);
        return KOP_FLASH_IMAGE_BAD;
    }
    SornUpdateBuffer flash(size);
    if (flash.Bytes() == nullptr) {
        KopDebugPrint(kSornUpdateLog, "%s: Error 0x%X - memory allocation failed for module %d\n", kName,
                      KOP_RESOURCE_ALLOCATION_FAILED, static_cast<int>(module));
        return KOP_RESOURCE_ALLOCATION_FAILED;
    }
    uint8_t* bytes = nullptr;
    uint32_t bytes_length = 0;
    status = KopGetModuleFromComboImage(handle, module, image, length, &bytes, &bytes_length);
    // Logged as a warning, but the status is still returned, and _KopSornVerifyNvm counts it as a
    // failure like the others.
    if (status == KOP_FLASH_REGION_EMPTY) {
        KopDebugPrint(kSornUpdateLog, "%s: Warning 0x%X - Module %d is empty\n", kName, status, static_cast<int>(module));
        return status;
    }
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kSornUpdateLog, "%s: Error 0x%X - get module %d form NVM Image failed\n", kName, status,
                      static_cast<int>(module));
        return status;
    }
    status = KopReadFlashModule(handle, module, 0, flash.Bytes(), size);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kSornUpdateLog, "%s: Error 0x%X - read module %d failed\n", kName, status, static_cast<int>(module));
        return status;
    }
    // The image module's length decides how much is compared. With a flash module of 4096 bytes
    // and an image module of 4100 whose first 4096 match, the mismatch is reported at offset 4096.
    for (uint32_t i = 0; i < bytes_length; ++i) {
        // i < size must be tested first: it keeps the read inside the flash buffer when the image
        // module is longer.
        if (i < size && (SornUpdateVerifySkips(module, i) || bytes[i] == flash.Bytes()[i])) continue;
        *mismatch_offset = i;
        KopDebugPrint(kSornUpdateLog, "%s: Error 0x%X - module %d verification failed on offset 0x%X\n", kName,
                      KOP_FLASH_IMAGE_BAD, static_cast<int>(module), i);
        return KOP_FLASH_IMAGE_BAD;
    }
    return KOP_SUCCESS;
}

// Compares the supported modules in rising order and stops at the first failure, giving its module
// number and offset through the optional outputs.
uint32_t _KopSornVerifyNvm(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t* failed_module,
                           uint32_t* mismatch_offset, KOP_PROGRESS_CALLBACK progress) {
    constexpr const char* kName = "_KopSornVerifyNvm";
    for (uint32_t module = 0; module <= KOP_SORN_MODULE_BANK_A; ++module) {
        // Bank B is left out because a device is expected to run from bank A, which is checked
        // when module 27 has its turn.
        if (!_KopSornIsFlashModuleSupported(handle, module) || module == KOP_SORN_MODULE_BANK_B) continue;
        uint32_t status = KOP_SUCCESS;
        if (module == KOP_SORN_MODULE_BANK_A) {
            bool bank_b = false;
            status = _KopSornReadBankFlag(handle, &bank_b);
            // With bank B active, module 27 is reported as failed at offset 0 without being
            // compared.
            if (status == KOP_SUCCESS && bank_b) {
                KopDebugPrint(kSornUpdateLog, "%s: Bank B cannot be active on properly configured device\n", kName);
                status = KOP_FLASH_IMAGE_BAD;
            }
        }
        // Stays 0 unless the comparison finds a differing byte, so an offset of 0 can also come
        // from a failure before the comparison. The local variable also gives
        // _KopSornVerifyNvmModule the non-null pointer it needs.
        uint32_t offset = 0;
        if (status == KOP_SUCCESS) status = _KopSornVerifyNvmModule(handle, image, length, module, &offset, nullptr);
        if (status != KOP_SUCCESS) {
            if (failed_module != nullptr) *failed_module = module;
            if (mismatch_offset != nullptr) *mismatch_offset = offset;
            KopDebugPrint(kSornUpdateLog, "%s: Error 0x%X - module %d verification failed\n", kName, status,
                          static_cast<int>(module));
            return status;
        }
        // With modules 23, 24, 25 and 27 verified, the reports are 20, 40, 60 and 100; 80 belongs
        // to bank B and doesn't appear.
        SornUpdateProgress(progress, SornUpdateModulePercent(module));
    }
    return KOP_SUCCESS;
}
