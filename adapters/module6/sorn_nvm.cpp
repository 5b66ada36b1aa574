// The switch chip's NVM module map on the flash and in combo images, module checksums, module reads
// and writes, the version text and the ETrack ID. Every flash access goes through the access
// layer's flash dispatchers, which land in this family's flash functions (sorn_flash.cpp).
#include <cstdio>
#include <cstring>

#include "kopdebug.h"
#include "kopflash.h"
#include "kopmemory.h"
#include "kopstatus.h"
#include "sorn_flash.h"
#include "sorn_i.h"
#include "sorn_nvm.h"

namespace {

// Debug mask passed to each KopDebugPrint in this code, so its messages are switched on and off
// together.
constexpr uint32_t kSornNvmLog = KOP_DEBUG_FLASH;
// Three erased flash bytes read as this value. The pointer lookups treat it, like 0, as a module
// that has no place.
constexpr uint32_t kSornNvmEmptyPointer = 0xFFFFFF;

// The base module's size byte of a module (0 for modules without one).
uint32_t SornNvmSizeByteAt(uint32_t module) {
    switch (module) {
        case KOP_SORN_MODULE_MAC:
            return 12;
        case KOP_SORN_MODULE_THIRD:
            return 16;
        case KOP_SORN_MODULE_BANK_A:
            return 20;
        case KOP_SORN_MODULE_BANK_B:
            return 24;
        default:
            return 0;
    }
}

// The base module is not mapped in this sense: it has no entry of its own, so callers must handle
// it before they ask here.
bool SornNvmMapped(uint32_t module) { return SornNvmSizeByteAt(module) != 0; }

// The checksum position inside a module, ~0u for the banks (they carry none of their own).
uint32_t SornNvmChecksumAt(uint32_t module) {
    switch (module) {
        case KOP_SORN_MODULE_BASE:
            return KOP_SORN_BASE_CHECKSUM_AT;
        case KOP_SORN_MODULE_MAC:
            return KOP_SORN_MAC_CHECKSUM_AT;
        case KOP_SORN_MODULE_THIRD:
            return KOP_SORN_THIRD_CHECKSUM_AT;
        default:
            return ~0u;
    }
}

// Stores the low byte first: 0x1234 becomes 34 12. The target needs no alignment, but it must have
// two bytes of room.
void SornNvmPutWord(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

// A module read whole from the flash with its C(module): the bytes are the caller's to free.
struct SornNvmModuleBytes {
    uint8_t* Bytes = nullptr;
    uint32_t Size = 0;
    uint16_t Checksum = 0;
    ~SornNvmModuleBytes() {
        if (Bytes != nullptr) KOP_FREE(Bytes);
    }
};

// Reads a module whole into memory (bounded by the generic flash size) and computes C(module).
uint32_t SornNvmReadModuleWithChecksum(KOP_ADAPTER_HANDLE handle, uint32_t module, SornNvmModuleBytes* out) {
    uint32_t size = 0;
    uint32_t status = KopGetFlashModuleSize(handle, module, &size);
    // A failed size lookup and a size of zero end in the same status; the lookup's own error code
    // is not passed on.
    if (status != KOP_SUCCESS || size == 0) {
        KopDebugPrint(kSornNvmLog, "Error reading module size.\n");
        return KOP_FLASH_DOES_NOT_EXIST;
    }
    // The size comes from a byte on the flash, so it is bounded before it decides an allocation.
    // Without a family state the limit is 0, and then every module is refused as a bad image.
    const uint32_t limit = _KopSornGenericFlashSize(handle);
    if (size > limit) {
        KopDebugPrint(kSornNvmLog, "ERROR: Module size 0x%X exceeds flash size 0x%X\n", size, limit);
        return KOP_FLASH_IMAGE_BAD;
    }
    out->Bytes = static_cast<uint8_t*>(KOP_ALLOCATE(size));
    if (out->Bytes == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    out->Size = size;
    status = _KopSornReadFlashModule(handle, module, 0, out->Bytes, size);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kSornNvmLog, "Failed to read NVM Module %d.\n", static_cast<int>(module));
        return status;
    }
    status = _KopSornComputeModuleChecksum(handle, module, out->Bytes, size, &out->Checksum);
    if (status != KOP_SUCCESS) KopDebugPrint(kSornNvmLog, "Failed to calculate checksum.\n");
    return status;
}

// The partner whose checksum module 23's stored word includes: the active bank for 23, 23 for a bank.
uint32_t SornNvmChecksumPartner(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t* partner) {
    if (module != KOP_SORN_MODULE_BASE) {
        *partner = KOP_SORN_MODULE_BASE;
        return KOP_SUCCESS;
    }
    bool bank_b = false;
    const uint32_t status = _KopSornReadBankFlag(handle, &bank_b);
    *partner = bank_b ? KOP_SORN_MODULE_BANK_B : KOP_SORN_MODULE_BANK_A;
    return status;
}

}  // namespace

// Returns 0 when the handle has no family state. Callers that use the result as an upper bound
// then reject any non-zero size.
uint32_t _KopSornGenericFlashSize(KOP_ADAPTER_HANDLE handle) {
    const KopSornFamilyState* state = _KopSornGetFamilyState(handle);
    return state == nullptr ? 0 : state->GenericFlashSize;
}

uint32_t _KopSornReadBankFlag(KOP_ADAPTER_HANDLE handle, bool* bank_b_active) {
    // The output is derived from this local whatever the read returned, so it always gets a value;
    // only the status tells whether that value came from the flash.
    uint8_t flag = 0;
    const uint32_t status = KopReadFlash8(handle, KOP_SORN_BANK_FLAG_AT, &flag);
    *bank_b_active = (flag & KOP_SORN_BANK_B_ACTIVE) != 0;
    return status;
}

// ---- module map on the flash ----

bool _KopSornIsFlashModuleSupported(KOP_ADAPTER_HANDLE /*handle*/, uint32_t module) {
    // The subtraction is unsigned, so a module number below the base wraps to a huge index and
    // fails the range test, which also keeps the shift within the word. The mask 0x5F has bits 0
    // to 4 and 6 set: index 4 gives 0x5F >> 4 = 5, an odd number, so it is supported; index 5
    // gives 2, so it is not. Six numbers pass, while only the base module and four mapped modules
    // have a known place, so a supported module can still fail the size or offset lookup.
    const uint32_t index = module - KOP_SORN_MODULE_BASE;
    return index <= 6 && ((0x5Fu >> index) & 1) != 0;
}

// The base module has a fixed size. The others store theirs as a count in one byte, in units of
// KOP_SORN_MODULE_UNIT, so a byte of 3 means three units. The output is written only on success.
uint32_t _KopSornGetFlashModuleSize(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t* size) {
    if (size == nullptr) return KOP_INVALID_PARAMETER;
    if (module == KOP_SORN_MODULE_BASE) {
        *size = KOP_SORN_BASE_MODULE_SIZE;
        return KOP_SUCCESS;
    }
    if (!SornNvmMapped(module)) return KOP_INVALID_PARAMETER;
    uint8_t units = 0;
    const uint32_t status = KopReadFlash8(handle, SornNvmSizeByteAt(module), &units);
    // An erased byte reads 0xFF and a cleared one 0, so neither can be a real count, and the
    // largest valid size is 254 units.
    if (units == 0 || units == 0xFF) {
        KopDebugPrint(kSornNvmLog, "Module %d size corrupted!\n", static_cast<int>(module));
        return KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED;
    }
    if (status != KOP_SUCCESS) return status;
    *size = uint32_t{units} * KOP_SORN_MODULE_UNIT;
    return KOP_SUCCESS;
}

// A pointer byte that cannot be read fails the lookup: a partly read pointer would place the module
// elsewhere, and module writes go where it points.
uint32_t _KopSornGetFlashModuleOffset(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t* offset) {
    if (offset == nullptr) return KOP_INVALID_PARAMETER;
    if (module == KOP_SORN_MODULE_BASE) {
        *offset = 0;
        return KOP_SUCCESS;
    }
    if (!SornNvmMapped(module)) {
        KopDebugPrint(kSornNvmLog, "Error: Unknown module %d\n", static_cast<int>(module));
        return KOP_INVALID_PARAMETER;
    }
    // The pointer is stored high byte first, right after the size byte. For the entry at 12, the
    // bytes 01 20 00 at 13 to 15 build up as 0x01, 0x0120 and 0x012000.
    const uint32_t at = SornNvmSizeByteAt(module) + 1;
    uint32_t pointer = 0;
    for (uint32_t i = 0; i < 3; ++i) {
        uint8_t byte = 0;
        const uint32_t status = KopReadFlash8(handle, at + i, &byte);
        if (status != KOP_SUCCESS) return status;
        pointer = pointer << 8 | byte;
    }
    // An empty pointer must not pass as an offset: 0 is where the base module lies, so a write
    // through it would land on the module map itself.
    if (pointer == 0 || pointer == kSornNvmEmptyPointer) {
        KopDebugPrint(kSornNvmLog, "Pointer for module %d is empty\n", static_cast<int>(module));
        return KOP_FLASH_REGION_EMPTY;
    }
    *offset = pointer;
    return KOP_SUCCESS;
}

// Gives the address of the pointer bytes inside the base module, not the pointer they hold, and so
// needs no flash access. The results are 13, 17, 21 or 25, which fit the one-byte output; the base
// module gives 0.
uint32_t _KopSornGetFlashModulePointer(KOP_ADAPTER_HANDLE /*handle*/, uint32_t module, uint8_t* pointer_address) {
    if (pointer_address == nullptr) return KOP_INVALID_PARAMETER;
    if (module == KOP_SORN_MODULE_BASE) {
        *pointer_address = 0;
        return KOP_SUCCESS;
    }
    if (!SornNvmMapped(module)) return KOP_INVALID_PARAMETER;
    *pointer_address = static_cast<uint8_t>(SornNvmSizeByteAt(module) + 1);
    return KOP_SUCCESS;
}

// ---- module map in an image ----

uint32_t _KopSornGetFlashModuleSizeFromBuffer(KOP_ADAPTER_HANDLE /*handle*/, uint32_t module, uint8_t* image,
                                              uint32_t image_size, uint32_t* size) {
    if (size == nullptr) return KOP_INVALID_PARAMETER;
    if (module == KOP_SORN_MODULE_BASE) {
        *size = KOP_SORN_BASE_MODULE_SIZE;
        return KOP_SUCCESS;
    }
    if (!SornNvmMapped(module)) return KOP_INVALID_PARAMETER;
    // The image must hold a full base module before its map is indexed. A null image and a short
    // one differ only in the log; both return the same status.
    if (image == nullptr || image_size < KOP_SORN_BASE_MODULE_SIZE) {
        if (image == nullptr) {
            KopDebugPrint(kSornNvmLog, "Error: _KopSornGetModuleFromComboImage returned %x\n", KOP_INVALID_PARAMETER);
        } else {
            KopDebugPrint(kSornNvmLog, "Given image is too small!\n");
            KopDebugPrint(kSornNvmLog, "Error: _KopSornGetModuleFromComboImage returned %x\n", KOP_FLASH_IMAGE_BAD);
        }
        KopDebugPrint(kSornNvmLog, "Module size offset is higher than Base Configuration module size!\n");
        return KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED;
    }
    const uint8_t units = image[SornNvmSizeByteAt(module)];
    if (units == 0 || units == 0xFF) {
        KopDebugPrint(kSornNvmLog, "Module size value in Base Configuration module is corrupted!\n");
        return KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED;
    }
    *size = uint32_t{units} * KOP_SORN_MODULE_UNIT;
    return KOP_SUCCESS;
}

// On success module_data points into the caller's image and nothing is copied, so it must not be
// freed and is valid only as long as the image is. After the argument checks it is null on every
// failure, while module_size is left untouched if the size lookup fails.
uint32_t _KopSornGetModuleFromComboImage(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* image,
                                         uint32_t image_size, uint8_t** module_data, uint32_t* module_size) {
    const auto fail = [](uint32_t status) {
        KopDebugPrint(kSornNvmLog, "Error: _KopSornGetModuleFromComboImage returned %x\n", status);
        return status;
    };
    if (image == nullptr || module_data == nullptr || module_size == nullptr ||
        !_KopSornIsFlashModuleSupported(handle, module)) {
        return fail(KOP_INVALID_PARAMETER);
    }
    *module_data = nullptr;
    if (image_size < KOP_SORN_BASE_MODULE_SIZE) {
        KopDebugPrint(kSornNvmLog, "Given image is too small!\n");
        return fail(KOP_FLASH_IMAGE_BAD);
    }
    uint32_t length = 0;
    uint32_t status = KopGetFlashModuleSizeFromBuffer(handle, module, image, image_size, &length);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kSornNvmLog, "Failed to get module %d from buffer!\n", static_cast<int>(module));
        return fail(status);
    }
    if (module == KOP_SORN_MODULE_BASE) {
        *module_data = image;
        *module_size = length;
        return KOP_SUCCESS;
    }
    // Same entry layout as on the flash: the pointer follows the size byte, high byte first. The
    // image size check above covers these reads.
    const uint32_t at = SornNvmSizeByteAt(module) + 1;
    const uint32_t pointer = uint32_t{image[at]} << 16 | uint32_t{image[at + 1]} << 8 | image[at + 2];
    if (pointer == 0 || pointer == kSornNvmEmptyPointer) {
        *module_size = 0;
        KopDebugPrint(kSornNvmLog, "Pointer for module %d is empty\n", static_cast<int>(module));
        return fail(KOP_FLASH_REGION_EMPTY);
    }
    // The sum is taken in 64 bits so that it cannot wrap and let an oversized module pass.
    if (uint64_t{pointer} + length <= image_size) {
        *module_data = image + pointer;
        *module_size = length;
        return KOP_SUCCESS;
    }
    // Bank B may be cut at the image's end; any other module running past it is a corrupted image.
    if (module == KOP_SORN_MODULE_BANK_B && pointer < image_size) {
        *module_data = image + pointer;
        *module_size = image_size - pointer;
        return KOP_SUCCESS;
    }
    *module_size = 0;
    KopDebugPrint(kSornNvmLog, "Corrupted image detected! ModuleOffset + ModuleSize exceeds buffer size\n");
    return fail(KOP_FLASH_IMAGE_BAD);
}

// ---- checksums ----

uint32_t _KopSornComputeModuleChecksum(KOP_ADAPTER_HANDLE handle, uint32_t module, const uint8_t* bytes,
                                       uint32_t length, uint16_t* checksum) {
    if (bytes == nullptr || checksum == nullptr) return KOP_INVALID_PARAMETER;
    if (module < KOP_SORN_MODULE_BASE || module > KOP_SORN_MODULE_BANK_A) {
        KopDebugPrint(kSornNvmLog, "Could not get checksum area size.\n");
        return KOP_MODULE_DOES_NOT_SUPPORT_DEVICE;
    }
    // The base module is summed only up to its checksum word, so the word is outside the area.
    // Other modules are summed over their whole mapped size, which is looked up on the flash and
    // not taken from length.
    uint32_t area = KOP_SORN_BASE_CHECKSUM_AT;
    if (module != KOP_SORN_MODULE_BASE) {
        const uint32_t status = KopGetFlashModuleSize(handle, module, &area);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kSornNvmLog, "Could not get checksum area size.\n");
            return status;
        }
    }
    if (length < area) {
        KopDebugPrint(kSornNvmLog, "Buffer too small.\n");
        return KOP_FLASH_IMAGE_BAD;
    }
    // Leaving out the two checksum bytes makes the result independent of the word now stored, so
    // writing a new word does not change the sum it was computed from. For a bank nothing is left
    // out.
    const uint32_t skip = SornNvmChecksumAt(module);
    uint16_t sum = 0;
    for (uint32_t i = 0; i < area; ++i) {
        if (skip != ~0u && (i == skip || i == skip + 1)) continue;
        // The sum wraps at 16 bits by design: 0xFFF0 plus 0x20 gives 0x0010. The subtraction after
        // the loop wraps in the same way.
        sum = static_cast<uint16_t>(sum + bytes[i]);
    }
    *checksum = static_cast<uint16_t>(sum - KOP_SORN_CHECKSUM_BASE);
    return KOP_SUCCESS;
}

// Computes the word that should be stored, from the module contents now on the flash; it does not
// read the stored word for comparison. Validation compares the two.
uint32_t _KopSornGetFlashModuleChecksum(KOP_ADAPTER_HANDLE handle, uint32_t module, uint16_t* checksum) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__) || checksum == nullptr) {
        KopDebugPrint(kSornNvmLog, "Invalid parameter\n");
        return KOP_INVALID_PARAMETER;
    }
    SornNvmModuleBytes own;
    uint32_t status = SornNvmReadModuleWithChecksum(handle, module, &own);
    if (status != KOP_SUCCESS) return status;
    // These two modules carry a word of their own, which covers nothing but themselves.
    if (module == KOP_SORN_MODULE_MAC || module == KOP_SORN_MODULE_THIRD) {
        *checksum = own.Checksum;
        return KOP_SUCCESS;
    }
    // Each partial checksum has the constant already subtracted, so adding both would subtract it
    // twice, and one is added back. With byte sums 0x1234 and 0x0100 the result is 0x1334 minus
    // the constant. The order of the two modules does not matter.
    uint32_t partner = 0;
    status = SornNvmChecksumPartner(handle, module, &partner);
    if (status != KOP_SUCCESS) return status;
    SornNvmModuleBytes other;
    status = SornNvmReadModuleWithChecksum(handle, partner, &other);
    if (status != KOP_SUCCESS) return status;
    *checksum = static_cast<uint16_t>(own.Checksum + other.Checksum + KOP_SORN_CHECKSUM_BASE);
    return KOP_SUCCESS;
}

// Recomputes the checksum from what is on the flash and writes it back, so new module contents
// must be written before this is called. It shares its arithmetic with
// _KopSornGetFlashModuleChecksum, and the two must change together, or validation will reject the
// words written here.
uint32_t _KopSornUpdateModuleChecksum(KOP_ADAPTER_HANDLE handle, uint32_t module) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    SornNvmModuleBytes own;
    uint32_t status = SornNvmReadModuleWithChecksum(handle, module, &own);
    if (status != KOP_SUCCESS) return status;
    if (module == KOP_SORN_MODULE_MAC || module == KOP_SORN_MODULE_THIRD) {
        uint32_t offset = 0;
        status = _KopSornGetFlashModuleOffset(handle, module, &offset);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kSornNvmLog, "Failed to get flash module %d offset.\n", static_cast<int>(module));
            return status;
        }
        // The word is patched into the copy read from the flash, so the bytes written around it
        // keep their present values.
        SornNvmPutWord(own.Bytes + SornNvmChecksumAt(module), own.Checksum);
        status = KopWriteFlashRegion(handle, own.Bytes, KOP_SORN_BASE_MODULE_SIZE, offset, nullptr);
        if (status != KOP_SUCCESS)
            KopDebugPrint(kSornNvmLog, "Failed to write module %d checksum.\n", static_cast<int>(module));
        return status;
    }
    uint32_t partner = 0;
    status = SornNvmChecksumPartner(handle, module, &partner);
    if (status != KOP_SUCCESS) return status;
    SornNvmModuleBytes other;
    status = SornNvmReadModuleWithChecksum(handle, partner, &other);
    if (status != KOP_SUCCESS) return status;
    const auto word = static_cast<uint16_t>(own.Checksum + other.Checksum + KOP_SORN_CHECKSUM_BASE);
    // The word lives in the base module in both cases. When that is the module asked for, its
    // bytes are in own; for a bank they are in other, the partner that was just read.
    if (module == KOP_SORN_MODULE_BASE) {
        SornNvmPutWord(own.Bytes + KOP_SORN_BASE_CHECKSUM_AT, word);
        status = KopWriteFlashRegion(handle, own.Bytes, KOP_SORN_BASE_MODULE_SIZE, 0, nullptr);
    } else {
        // A bank's update: module 23 carries this bank's checksum.
        SornNvmPutWord(other.Bytes + KOP_SORN_BASE_CHECKSUM_AT, word);
        status = _KopSornWriteFlashModule(handle, KOP_SORN_MODULE_BASE, other.Bytes, other.Size);
    }
    // The log names the base module even for a bank's update, because that is the module written.
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kSornNvmLog, "Failed to write module %d checksum.\n",
                      static_cast<int>(module == KOP_SORN_MODULE_BASE ? module : KOP_SORN_MODULE_BASE));
    }
    return status;
}

// The banks are not listed because the base module's word already takes in the active bank. The
// first failure ends the loop, and modules handled before it keep their new checksums.
uint32_t _KopSornUpdateNvmChecksums(KOP_ADAPTER_HANDLE handle) {
    for (const uint32_t module : {KOP_SORN_MODULE_BASE, KOP_SORN_MODULE_MAC, KOP_SORN_MODULE_THIRD}) {
        const uint32_t status = _KopSornUpdateModuleChecksum(handle, module);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kSornNvmLog, "Error updating module %d checksum.\n", static_cast<int>(module));
            return status;
        }
    }
    return KOP_SUCCESS;
}

// Checks the same three modules, with the active bank covered through the base module. It stops at
// the first mismatch, so success means that all three words matched.
uint32_t _KopSornValidateNvmChecksums(KOP_ADAPTER_HANDLE handle) {
    for (const uint32_t module : {KOP_SORN_MODULE_BASE, KOP_SORN_MODULE_MAC, KOP_SORN_MODULE_THIRD}) {
        uint16_t expected = 0;
        uint32_t status = _KopSornGetFlashModuleChecksum(handle, module, &expected);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kSornNvmLog, "Error getting module %d checksum.\n", static_cast<int>(module));
            return status;
        }
        uint32_t offset = 0;
        status = _KopSornGetFlashModuleOffset(handle, module, &offset);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kSornNvmLog, "Error getting module %d offset.\n", static_cast<int>(module));
            return status;
        }
        uint16_t stored = 0;
        // The position is inside the module, hence the added offset. The list holds no bank, so
        // the ~0u position never gets here. The comparison relies on this read taking the low byte
        // first, as the word was stored.
        status = KopReadFlash16(handle, offset + SornNvmChecksumAt(module), &stored);
        if (status != KOP_SUCCESS) return status;
        if (stored != expected) {
            KopDebugPrint(kSornNvmLog, "Checksum verification for module %d failed.\n", static_cast<int>(module));
            return KOP_FLASH_IMAGE_BAD;
        }
    }
    return KOP_SUCCESS;
}

// ---- module reads and writes ----

uint32_t _KopSornReadFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t offset, uint8_t* buffer,
                                 uint32_t length) {
    const auto fail = [](uint32_t status) {
        KopDebugPrint(kSornNvmLog, "Error: _KopSornReadFlashModule returned %x\n", status);
        return status;
    };
    uint32_t size = 0;
    // Requiring offset to be below size keeps the later size - offset from wrapping.
    if (buffer == nullptr || !_KopSornIsFlashModuleSupported(handle, module) ||
        KopGetFlashModuleSize(handle, module, &size) != KOP_SUCCESS || offset >= size) {
        return fail(KOP_INVALID_PARAMETER);
    }
    // The whole buffer is filled before length is reduced, so the part beyond the module reads
    // like erased flash. With a size of 0x1000, an offset of 0xF00 and a length of 0x200, 0x100
    // bytes are read and the other 0x100 stay 0xFF.
    std::memset(buffer, 0xFF, length);
    if (size - offset < length) {
        length = size - offset;
        KopDebugPrint(kSornNvmLog, "Warning: Requested Offset+BufferSize overlaps module size.\nRead size reduced to %d\n",
                      static_cast<int>(length));
    }
    uint32_t module_offset = 0;
    uint32_t status = _KopSornGetFlashModuleOffset(handle, module, &module_offset);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kSornNvmLog, "Failed to obtain module offset for module %d\n", static_cast<int>(module));
        return fail(status);
    }
    KopDebugPrint(kSornNvmLog, "Requested to read Module=%d of size=0x%X from offset=0x%X\n", static_cast<int>(module),
                  size, module_offset);
    uint32_t flash_size = 0;
    // The pointer and size come from the flash and may lead past its end. The 64-bit sum cannot
    // wrap, and once it passes, the 32-bit address used for the read fits too.
    if (KopGetFlashSize(handle, &flash_size) != KOP_SUCCESS || flash_size == 0 ||
        uint64_t{module_offset} + offset + length > flash_size) {
        KopDebugPrint(kSornNvmLog, "Error: Requested read region overlaps flash size!\n");
        return fail(KOP_INVALID_PARAMETER);
    }
    if (length == 0) return KOP_SUCCESS;
    uint32_t read = length;
    status = _KopSornReadFlashData(handle, module_offset + offset, buffer, &read, nullptr);
    return status == KOP_SUCCESS ? KOP_SUCCESS : fail(status);
}

// Writes from the module's start. Data shorter than the module is accepted and only length bytes
// are handed on for writing; the checksum is not updated here, so that takes a separate call
// afterwards.
uint32_t _KopSornWriteFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, const uint8_t* data, uint32_t length) {
    const auto fail = [](uint32_t status) {
        KopDebugPrint(kSornNvmLog, "Error: _KopSornWriteFlashModule returned %x\n", status);
        return status;
    };
    if (data == nullptr || !_KopSornIsFlashModuleSupported(handle, module)) return fail(KOP_INVALID_PARAMETER);
    uint32_t offset = 0;
    uint32_t status = _KopSornGetFlashModuleOffset(handle, module, &offset);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kSornNvmLog, "ERROR: Could not get flash module offset.\n");
        return fail(status);
    }
    uint32_t size = 0;
    status = KopGetFlashModuleSize(handle, module, &size);
    if (status != KOP_SUCCESS) return fail(status);
    // Without this limit a longer image would run on into whatever follows the module on the
    // flash.
    if (length > size) {
        KopDebugPrint(kSornNvmLog, "Module too big for module area.\n");
        return fail(KOP_FLASH_DEVICE_TOO_SMALL_IMAGE);
    }
    KopDebugPrint(kSornNvmLog, "Upgrading NVM module %d\n", static_cast<int>(module));
    status = KopWriteFlashRegion(handle, const_cast<uint8_t*>(data), length, offset, nullptr);
    return status == KOP_SUCCESS ? KOP_SUCCESS : fail(status);
}

// ---- version and ETrack ----

uint32_t _KopSornGetEepromVersion(KOP_ADAPTER_HANDLE handle, char* text) {
    // The text buffer must have room for 64 bytes, the limit given to snprintf. It is emptied
    // before the read, so a failed read leaves an empty string.
    if (text == nullptr) return KOP_INVALID_PARAMETER;
    text[0] = '\0';
    uint32_t version = 0;
    const uint32_t status = KopReadFlash32(handle, KOP_SORN_VERSION_AT, &version);
    if (status != KOP_SUCCESS) return status;
    // The fields are not printed in the order they have in the word: 0x12345678 gives 34.12.6,
    // that is bits 23-16, then 31-24, then the low four bits of the second byte.
    std::snprintf(text, 64, "%.02X.%02X.%.01X", (version >> 16) & 0xFF, version >> 24, (version >> 8) & 0xF);
    return KOP_SUCCESS;
}

uint32_t _KopSornReadETrackId(KOP_ADAPTER_HANDLE handle, uint32_t* etrack_id) {
    KopDebugPrint(kSornNvmLog, "Entering %s\n", "_KopSornReadETrackId");
    if (etrack_id == nullptr) return KOP_INVALID_PARAMETER;
    const uint32_t status = KopReadFlash32(handle, KOP_SORN_ETRACK_AT, etrack_id);
    // The output is replaced by a fixed value on a failed read. A stored ID could have the same
    // value, so callers should go by the status.
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kSornNvmLog, "%s: Error reading ETrackId: 0x%08x\n", "_KopSornReadETrackId", status);
        *etrack_id = 0xDEADBEAF;
    }
    return status;
}

// A flash write only clears bits: a field that was not erased keeps some of the old value, so the
// word is read back and a difference is a failed write.
uint32_t _KopSornWriteETrackId(KOP_ADAPTER_HANDLE handle, uint32_t etrack_id) {
    KopDebugPrint(kSornNvmLog, "Entering %s\n", "_KopSornWriteETrackId");
    uint32_t status = KopWriteFlash32(handle, KOP_SORN_ETRACK_AT, etrack_id);
    uint32_t stored = 0;
    // Each step runs only if the one before succeeded, so the first error is the one returned. If
    // the field held 0xFFFF0000 and 0x12345678 is written, only the common bits remain: 0x12340000
    // is read back and the write counts as failed.
    if (status == KOP_SUCCESS) status = KopReadFlash32(handle, KOP_SORN_ETRACK_AT, &stored);
    if (status == KOP_SUCCESS && stored != etrack_id) status = KOP_FLASH_WRITE_FAILED;
    if (status != KOP_SUCCESS)
        KopDebugPrint(kSornNvmLog, "%s: Error writing ETrackId: 0x%08x\n", "_KopSornWriteETrackId", status);
    return status;
}

// Returns the same fixed address that the ETrack read and write use; no flash access is involved.
uint32_t _KopSornGetOriginalETrackIdOffset(uint32_t* offset) {
    if (offset == nullptr) return KOP_INVALID_PARAMETER;
    *offset = KOP_SORN_ETRACK_AT;
    return KOP_SUCCESS;
}
