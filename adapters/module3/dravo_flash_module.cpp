// Adapter module 3: Tovik and Sarvo-family flash modules on the device and in combo images.
#include "dravo_flash_module.h"

#include <cstring>

#include "dravo_flash_hif.h"
#include "dravo_i.h"
#include "dravo_osdep.h"
#include "kop.h"

namespace {

// Finds a flash module by its number, on the device or in a combo image, and reads its bytes. A
// module number leads to a pointer word in the shadow RAM, the word decodes to a flash offset, and
// the size is fixed or comes from the free-area size word. The two Layout constants steer the
// shared helpers, and most exported Tovik and Sarvo functions only pass theirs on. The helpers ask
// for support, sizes and offsets through the general Kop calls, so those must work for the handle
// first. Nothing is kept between calls; results go out through pointers and count only when the
// status is KOP_SUCCESS.
constexpr uint32_t kDbg = KOP_DEBUG_FLASH;
constexpr uint32_t kModuleShadowRam = 0, kModuleOptionRom = 7, kModulePhy = 9, kModule12 = 12;
constexpr uint32_t kModuleFirmware = 21, kModule22 = 22, kModuleFpa = 30, kLastModule = 30;
constexpr uint32_t kKB = 1024;
constexpr uint32_t kSector = 4 * kKB;
// Bit 15 of a pointer word selects the unit: set means the low 15 bits count 4 KB sectors, clear
// means the word is already the offset.
constexpr uint16_t kPointerIn4K = 0x8000;
constexpr uint16_t kPointerCorrupted = 0xFFFF;
// Set when the second shadow-RAM bank is the active one.
constexpr uint32_t kEecActiveBank = 1u << 25;
constexpr uint32_t kOptionRomWord = 5;
constexpr uint32_t kFpaSizeWord = 65;
// Byte and bit within a shadow-RAM bank that mark a Sarvo-family image as having no option ROM.
constexpr uint32_t kNoOptionRomByte = 33;
constexpr uint8_t kNoOptionRomBit = 0x08;
// The top two bits of a bank's first byte must be 01, so 0x40 to 0x7F pass, while an erased 0xFF
// or a zero byte fails.
constexpr uint8_t kBankValidMask = 0xC0, kBankValid = 0x40;
// Marks a module without a pointer word; it cannot clash with a real index, the highest being 77.
constexpr uint8_t kNoPointer = 0xFF;

// What sets a generation's modules apart.
struct Layout {
    // Chooses the pointer table, whether a zero pointer is corrupt on the device, the read path
    // and how strict the check at the flash end is.
    bool Tovik;
    // Size of one shadow-RAM bank and also the offset of the second bank, which follows the first
    // directly.
    uint32_t BankBytes;
    const char* LookupName;  // for the combo-image lookup's failure line
    const char* ReadName;    // for the read's failure line
};
constexpr Layout kTovikLayout{true, 4 * kKB, "_KopTovikGetModuleFromComboImage", "_KopTovikReadFlashModule"};
constexpr Layout kSarvoLayout{false, 16 * kKB, "_KopSarvoGetModuleFromComboImage", "_KopSarvoReadFlashModule"};

bool IsEm(KOP_ADAPTER_HANDLE handle) {
    return handle->MacType == KOP_DRAVO_FAMILY_SARVOEM_X || handle->MacType == KOP_DRAVO_FAMILY_SARVOEM_A;
}

// Gives a 16-bit word index, not a byte offset; code that looks into an image has to double it.
// The shadow RAM has no pointer word, so callers that accept module 0 must handle it before coming
// here.
uint8_t TovikPointerWord(uint32_t module) {
    switch (module) {
    case kModuleOptionRom: return 5;
    case kModulePhy: return 4;
    case kModuleFirmware: return 15;
    case kModuleFpa: return 62;
    default: return kNoPointer;
    }
}

uint8_t SarvoPointerWord(uint32_t module) {
    switch (module) {
    case kModuleOptionRom: return 5;
    case kModulePhy: return 4;
    case kModule12: return 77;
    case kModuleFirmware: return 58;
    // Both modules share word 64. What tells them apart is the caller: the device offset lookup
    // refuses module 22, and the image lookup takes its word from another place.
    case kModule22:
    case kModuleFpa: return 64;
    default: return kNoPointer;
    }
}

// 0x8012 has bit 15 set and gives 0x12 * 0x1000 = 0x12000; 0x0800 stays 0x800. The corrupted
// marker 0xFFFF would decode to 0x7FFF000, so callers must reject it first.
uint32_t DecodePointer(uint16_t word) {
    return (word & kPointerIn4K) != 0 ? uint32_t{word & 0x7FFFu} * kSector : word;
}

// Puts two bytes together low byte first, so it works at odd addresses and on a host of either
// byte order.
uint16_t Little16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }

// The active bank is whichever the EEC register names, so the shadow RAM's offset can change
// between calls. When the register read fails, the offset is left as it was.
uint32_t ActiveBank(KOP_ADAPTER_HANDLE handle, const Layout& layout, uint32_t* offset) {
    uint32_t eec = 0;
    const uint32_t status =
        KopReadMacRegister32(handle, _KopDravoGetFamilyState(handle)->hw.reg_map[DRAVO_REG_EEC], &eec);
    if (status != KOP_SUCCESS) return status;
    *offset = (eec & kEecActiveBank) != 0 ? layout.BankBytes : 0;
    return KOP_SUCCESS;
}

uint32_t ModuleOffset(KOP_ADAPTER_HANDLE handle, const Layout& layout, uint32_t module, uint32_t* offset) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (offset == nullptr) return KOP_INVALID_PARAMETER;
    if (module == kModuleShadowRam) return ActiveBank(handle, layout, offset);
    const uint8_t pointer = layout.Tovik ? TovikPointerWord(module) : SarvoPointerWord(module);
    // Module 22 has a pointer word in the table but no offset on the device; it can only be
    // located inside an image.
    if (pointer == kNoPointer || (!layout.Tovik && module == kModule22)) return KOP_INVALID_PARAMETER;
    uint16_t word = 0;
    const uint32_t status = KopReadEeprom16(handle, pointer, &word);
    // The word is judged before the read's status: a failed read leaves it 0, which Tovik calls
    // corrupted as well.
    if (word == kPointerCorrupted || (layout.Tovik && word == 0)) {
        KopDebugPrint(kDbg, "Shadow RAM pointer corrupted!\n");
        return KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED;
    }
    if (status != KOP_SUCCESS) return status;
    *offset = DecodePointer(word);
    return KOP_SUCCESS;
}

// The Sarvo family's free-area size: word 65 in 4 KB units.
uint32_t SarvoFpaSize(KOP_ADAPTER_HANDLE handle, uint32_t* size) {
    uint16_t word = 0;
    const uint32_t status = KopReadEeprom16(handle, kFpaSizeWord, &word);
    if (status != KOP_SUCCESS) return status;
    // Both blank values are refused, as either would turn into a nonsense size. A word of 0x20
    // gives 0x20 * 0x1000 = 0x20000 bytes, and the largest accepted word still fits 32 bits.
    if (word == 0 || word == 0xFFFF) {
        KopDebugPrint(kDbg, "Shadow RAM FPA size corrupted!\n");
        return KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED;
    }
    *size = uint32_t{word} * kSector;
    return KOP_SUCCESS;
}

// Tovik's option ROM: 512 KB, cut to what is left of `limit` after `offset`.
uint32_t CutOptionRom(uint32_t offset, uint32_t limit) {
    uint32_t size = 512 * kKB;
    // With offset 0xC0000 and limit 0x100000 the full 0x80000 would end at 0x140000, so the size
    // drops to 0x40000. The sum is taken in 64 bits so that it cannot wrap, and an offset at or
    // past the limit gives 0 instead of underflowing.
    if (uint64_t{offset} + size > limit) {
        size = offset < limit ? limit - offset : 0;
        KopDebugPrint(kDbg, "Warning! OROM size decreased to 0x%x", size);
    }
    return size;
}

// The first valid shadow-RAM bank of an image of at least two banks, or null.
const uint8_t* ValidBank(const Layout& layout, const uint8_t* image) {
    // Bank 0 wins when both are valid. There is no length check here, so the caller must have made
    // sure that the image holds two banks.
    for (uint32_t bank = 0; bank < 2; ++bank) {
        const uint8_t* at = image + bank * layout.BankBytes;
        if ((at[0] & kBankValidMask) == kBankValid) return at;
    }
    return nullptr;
}

// Hands back a pointer into the caller's image, not a copy, so it lives only as long as that
// buffer. Where a region is empty or exceeds the image, the size is set to 0 and the data pointer
// is left untouched.
uint32_t FromComboImage(KOP_ADAPTER_HANDLE handle, const Layout& layout, uint32_t module, uint8_t* image,
                        uint32_t image_size, uint8_t** module_data, uint32_t* module_size) {
    if (image == nullptr || module_data == nullptr || module_size == nullptr ||
        !KopIsFlashModuleSupported(handle, module)) {
        return KOP_INVALID_PARAMETER;
    }
    uint32_t size = 0;
    // The size is asked for before the image is known to hold two banks, so the size function has
    // to guard its own reads against a short image.
    uint32_t status = KopGetFlashModuleSizeFromBuffer(handle, module, image, image_size, &size);
    if (status != KOP_SUCCESS) return status;
    if (image_size < 2 * layout.BankBytes) {
        KopDebugPrint(kDbg, "Given image is too small!\n");
        return KOP_FLASH_IMAGE_BAD;
    }
    const uint8_t* bank = ValidBank(layout, image);
    if (bank == nullptr) {
        KopDebugPrint(kDbg, "No valid Shadow RAM bank found in image!\n");
        return KOP_FLASH_IMAGE_BAD;
    }
    // The shadow RAM is the valid bank itself and needs no pointer. The address is rebuilt from
    // image because bank points to const.
    if (module == kModuleShadowRam) {
        *module_data = image + (bank == image ? 0 : layout.BankBytes);
        *module_size = layout.BankBytes;
        return KOP_SUCCESS;
    }
    // The flag overrules the pointer word, which is therefore not looked at when the bit is set.
    if (!layout.Tovik && module == kModuleOptionRom && (bank[kNoOptionRomByte] & kNoOptionRomBit) != 0) {
        *module_size = 0;
        return KOP_FLASH_REGION_EMPTY;
    }
    const uint8_t pointer = layout.Tovik ? TovikPointerWord(module) : SarvoPointerWord(module);
    // Module 22's pointer is taken from the start of the image even when the second bank is the
    // valid one; the other modules use the valid bank.
    const uint8_t* words = !layout.Tovik && module == kModule22 ? image : bank;
    const uint16_t word = Little16(words + 2u * pointer);
    const auto empty = [&]() {
        *module_size = 0;
        KopDebugPrint(kDbg, "Pointer for module %d is empty\n", static_cast<int>(module));
        return KOP_FLASH_REGION_EMPTY;
    };
    // Here 0 means empty for both layouts, whereas the device lookup reports a bad pointer as
    // corruption.
    if (word == 0 || word == kPointerCorrupted) return empty();
    const uint32_t offset = DecodePointer(word);
    // A module may end exactly at the end of the image. The 64-bit sum keeps a large offset from
    // wrapping past the check.
    if (uint64_t{offset} + size > image_size) {
        *module_size = 0;
        KopDebugPrint(kDbg, "Corrupted image detected!\nModuleOffset + ModuleSize exceeds buffer size\n");
        return KOP_FLASH_IMAGE_BAD;
    }
    // A first byte of 0xFF is taken as blank flash. The size test must stay in front: with size 0
    // the offset may equal image_size, and image[offset] would then lie outside the buffer.
    if (!layout.Tovik && module == kModule22 && (size == 0 || image[offset] == 0xFF)) return empty();
    *module_data = image + offset;
    *module_size = size;
    return KOP_SUCCESS;
}

uint32_t LookupLogged(KOP_ADAPTER_HANDLE handle, const Layout& layout, uint32_t module, uint8_t* image,
                      uint32_t image_size, uint8_t** module_data, uint32_t* module_size) {
    const uint32_t status = FromComboImage(handle, layout, module, image, image_size, module_data, module_size);
    // An empty region is logged as an error too, since it has its own non-success status.
    if (status != KOP_SUCCESS) KopDebugPrint(kDbg, "Error: %s returned %x\n", layout.LookupName, status);
    return status;
}

// Reads the module's bytes at `at` in the flash: Tovik through the window, the Sarvo family through
// the firmware's chunked reads and then byte by byte.
uint32_t ReadModuleBytes(KOP_ADAPTER_HANDLE handle, const Layout& layout, uint32_t at, uint8_t* buffer,
                         uint32_t length) {
    if (layout.Tovik) return KopMemReadFlashData(handle, at, length, buffer, nullptr);
    // Splits off the part that is a multiple of four: 1027 bytes become 1024 in chunked reads and
    // 3 single ones. Below 4 bytes the chunked read is skipped.
    const uint32_t dwords = length & ~3u;
    if (dwords != 0) {
        const uint32_t status = _KopDravoHostIfReadFlashData(handle, at, dwords, buffer, nullptr, 100);
        if (status != KOP_SUCCESS) return status;
    }
    for (uint32_t k = dwords; k < length; ++k) {
        uint32_t value = 0;
        // Each leftover byte costs one 32-bit read starting at its own address, of which only the
        // low byte is kept, so nothing is written past the end of the buffer.
        const uint32_t status = _KopDravoHostIfReadFlash32(handle, at + k, &value);
        if (status != KOP_SUCCESS) return status;
        buffer[k] = static_cast<uint8_t>(value);
    }
    return KOP_SUCCESS;
}

// The option ROM counts when word 5 names one.
bool SarvoHasOptionRom(KOP_ADAPTER_HANDLE handle) {
    uint16_t word = 0;
    // A failed read counts as no option ROM, so the caller sees an unsupported module and not the
    // read error.
    if (KopReadEeprom16(handle, kOptionRomWord, &word) != KOP_SUCCESS) return false;
    if (word == kPointerCorrupted) {
        KopDebugPrint(kDbg, "Shadow RAM pointer corrupted!\n");
        return false;
    }
    return true;
}

uint32_t ReadModule(KOP_ADAPTER_HANDLE handle, const Layout& layout, uint32_t module, uint32_t offset,
                    uint8_t* buffer, uint32_t length) {
    if (buffer == nullptr || !KopIsFlashModuleSupported(handle, module)) return KOP_INVALID_PARAMETER;
    uint32_t size = 0;
    // Refusing an offset at or past the module's end also rules out modules of size 0 and keeps
    // size - offset below from underflowing.
    if (KopGetFlashModuleSize(handle, module, &size) != KOP_SUCCESS || offset >= size) return KOP_INVALID_PARAMETER;
    // Fills the whole requested length before it is cut, so bytes past the module's end look like
    // erased flash. The buffer is also overwritten when a later step fails.
    std::memset(buffer, 0xFF, length);
    // For a module of 0x1000 bytes, offset 0xF00 and length 0x200 reach 0x1100, so only 0x100
    // bytes are read. The call still succeeds; just the debug line tells of the cut.
    if (uint64_t{offset} + length > size) {
        length = size - offset;
        KopDebugPrint(kDbg, "Warning: Requested Offset+BufferSize overlaps module size.\nRead size reduced to %d\n",
                      static_cast<int>(length));
    }
    uint32_t base = 0;
    uint32_t status = KopGetFlashModuleOffset(handle, module, &base);
    if (status != KOP_SUCCESS) return status;
    KopDebugPrint(kDbg, "Requested to read Module=%d of size=0x%X from offset=0x%X\n", static_cast<int>(module),
                  length, offset);
    uint32_t flash_size = 0;
    const uint64_t end = uint64_t{base} + offset + length;
    // end is exclusive. Tovik may read up to the last byte of the flash, while the Sarvo family is
    // refused a range that ends exactly there. An unknown flash size refuses the read.
    if (KopGetFlashSize(handle, &flash_size) != KOP_SUCCESS || flash_size == 0 || end > flash_size ||
        (!layout.Tovik && end == flash_size)) {
        KopDebugPrint(kDbg, "Error: Requested read region overlaps flash size!\n");
        return KOP_INVALID_PARAMETER;
    }
    return ReadModuleBytes(handle, layout, base + offset, buffer, length);
}

uint32_t ReadLogged(KOP_ADAPTER_HANDLE handle, const Layout& layout, uint32_t module, uint32_t offset,
                    uint8_t* buffer, uint32_t length) {
    DRAVO_DEBUGFUNC();
    const uint32_t status = ReadModule(handle, layout, module, offset, buffer, length);
    if (status != KOP_SUCCESS) KopDebugPrint(kDbg, "Error: %s returned %x\n", layout.ReadName, status);
    return status;
}

}  // namespace

// ---- which modules ----

bool _KopTovikIsFlashModuleSupported(KOP_ADAPTER_HANDLE, uint32_t module) {
    // The answer depends on the module number alone; the device is not asked.
    return module == kModuleShadowRam || module == kModuleOptionRom || module == kModulePhy ||
           module == kModuleFirmware || module == kModuleFpa;
}

bool _KopSarvoIsFlashModuleSupported(KOP_ADAPTER_HANDLE handle, uint32_t module) {
    // Only the option ROM needs a look at the device, so this answer can differ between two
    // adapters of the same type.
    if (module == kModuleOptionRom) return SarvoHasOptionRom(handle);
    return module == kModuleShadowRam || module == kModulePhy || module == kModule12 || module == kModuleFirmware ||
           module == kModuleFpa;
}

bool _KopBexilIsFlashModuleSupported(KOP_ADAPTER_HANDLE handle, uint32_t module) {
    if (module == kModuleOptionRom) return SarvoHasOptionRom(handle);
    // Differs from the Sarvo list by having module 22 and lacking the PHY module and module 12.
    return module == kModuleShadowRam || module == kModuleFirmware || module == kModule22 || module == kModuleFpa;
}

bool _KopDravoIsFlashModuleSigned(KOP_ADAPTER_HANDLE handle, uint32_t module) {
    // An unsupported module is simply reported as unsigned, with no error to tell the two apart.
    if (module > kLastModule || !KopIsFlashModuleSupported(handle, module)) return false;
    const bool tovik = handle->MacType == KOP_DRAVO_FAMILY_TOVIK;
    const bool sarvo_family = handle->MacType == KOP_DRAVO_FAMILY_SARVO || IsEm(handle);
    // The option ROM is signed on Sarvo and both EM types, the PHY module on Sarvo alone, and the
    // firmware on everything but Tovik.
    return (module == kModuleOptionRom && sarvo_family) ||
           (module == kModulePhy && handle->MacType == KOP_DRAVO_FAMILY_SARVO) || (module == kModuleFirmware && !tovik);
}

// ---- pointer words, offsets and sizes on the device ----

uint32_t _KopTovikGetFlashModulePointer(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* pointer_word) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    const uint8_t word = TovikPointerWord(module);
    // The shadow RAM ends here as well: it is a supported module but has no pointer word to
    // report.
    if (pointer_word == nullptr || word == kNoPointer) return KOP_INVALID_PARAMETER;
    *pointer_word = word;
    return KOP_SUCCESS;
}

uint32_t _KopSarvoGetFlashModulePointer(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* pointer_word) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    const uint8_t word = SarvoPointerWord(module);
    if (pointer_word == nullptr || word == kNoPointer) return KOP_INVALID_PARAMETER;
    *pointer_word = word;
    return KOP_SUCCESS;
}

uint32_t _KopTovikGetFlashModuleOffset(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t* offset) {
    return ModuleOffset(handle, kTovikLayout, module, offset);
}

uint32_t _KopSarvoGetFlashModuleOffset(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t* offset) {
    return ModuleOffset(handle, kSarvoLayout, module, offset);
}

uint32_t _KopTovikGetFlashModuleSize(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t* size) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (size == nullptr) return KOP_INVALID_PARAMETER;
    switch (module) {
    case kModuleShadowRam: *size = kTovikLayout.BankBytes; return KOP_SUCCESS;
    case kModulePhy:
    case kModuleFirmware:
    case kModuleFpa: *size = 256 * kKB; return KOP_SUCCESS;
    case kModuleOptionRom: {
        uint32_t offset = 0;
        // If the lookup fails, offset stays 0 and a size is still stored, so the caller must check
        // the status before using it.
        const uint32_t status = ModuleOffset(handle, kTovikLayout, module, &offset);
        uint32_t flash_size = 0;
        // An unreadable flash size counts as 0, which cuts the option ROM to 0 bytes; ReadModule
        // then rejects any offset into it.
        if (KopGetFlashSize(handle, &flash_size) != KOP_SUCCESS) flash_size = 0;
        *size = CutOptionRom(offset, flash_size);
        return status;
    }
    default: return KOP_INVALID_PARAMETER;
    }
}

uint32_t _KopSarvoGetFlashModuleSize(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t* size) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (size == nullptr) return KOP_INVALID_PARAMETER;
    switch (module) {
    case kModuleShadowRam: *size = kSarvoLayout.BankBytes; return KOP_SUCCESS;
    case kModule12: *size = 2 * kKB; return KOP_SUCCESS;
    case kModule22: *size = 8 * kKB; return KOP_SUCCESS;
    // These modules share one size, the free-area size held in word 65.
    case kModuleOptionRom:
    case kModulePhy:
    case kModuleFirmware:
    case kModuleFpa: return SarvoFpaSize(handle, size);
    default: return KOP_INVALID_PARAMETER;
    }
}

// ---- combo images ----

uint32_t _KopTovikGetFlashModuleSizeFromBuffer(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* image,
                                               uint32_t image_size, uint32_t* size) {
    // The other Tovik modules have fixed sizes, so the image is neither read nor checked for null.
    if (module != kModuleOptionRom) return _KopTovikGetFlashModuleSize(handle, module, size);
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (image == nullptr || size == nullptr) return KOP_INVALID_PARAMETER;
    // The option ROM's place comes from the device's word 5.
    uint32_t offset = 0;
    // Unlike the size on the device, nothing is stored when this fails, and the limit is the
    // image's length in place of the flash size.
    const uint32_t status = ModuleOffset(handle, kTovikLayout, module, &offset);
    if (status != KOP_SUCCESS) return status;
    *size = CutOptionRom(offset, image_size);
    return KOP_SUCCESS;
}

uint32_t _KopSarvoGetFlashModuleSizeFromBuffer(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* image,
                                               uint32_t image_size, uint32_t* size) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (image == nullptr || size == nullptr) return KOP_INVALID_PARAMETER;
    switch (module) {
    case kModuleShadowRam: *size = kSarvoLayout.BankBytes; return KOP_SUCCESS;
    case kModule22: *size = 8 * kKB; return KOP_SUCCESS;
    case kModuleOptionRom:
    case kModulePhy:
    case kModule12:
    case kModuleFirmware:
    case kModuleFpa: {
        // An image too short to hold word 65 has no size to give.
        if (image_size < 2 * (kFpaSizeWord + 1)) {
            KopDebugPrint(kDbg, "Given image is too small!\n");
            return KOP_FLASH_IMAGE_BAD;
        }
        // Word 65 sits at bytes 130 and 131, counted from the start of the image and not from the
        // valid bank.
        const uint16_t word = Little16(image + 2 * kFpaSizeWord);
        if (word == 0 || word == 0xFFFF) {
            KopDebugPrint(kDbg, "Shadow RAM FPA size offset corrupted!\n");
            return KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED;
        }
        *size = uint32_t{word} * kSector;
        return KOP_SUCCESS;
    }
    default: return KOP_INVALID_PARAMETER;
    }
}

uint32_t _KopTovikGetModuleFromComboImage(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* image,
                                          uint32_t image_size, uint8_t** module_data, uint32_t* module_size) {
    DRAVO_DEBUGFUNC();
    return LookupLogged(handle, kTovikLayout, module, image, image_size, module_data, module_size);
}

uint32_t _KopSarvoGetModuleFromComboImage(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* image,
                                          uint32_t image_size, uint8_t** module_data, uint32_t* module_size) {
    DRAVO_DEBUGFUNC();
    return LookupLogged(handle, kSarvoLayout, module, image, image_size, module_data, module_size);
}

// ---- reads ----

uint32_t _KopTovikReadFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t offset, uint8_t* buffer,
                                  uint32_t length) {
    // offset counts from the start of the module, not of the flash. The buffer must hold the full
    // length even where the module is shorter.
    return ReadLogged(handle, kTovikLayout, module, offset, buffer, length);
}

uint32_t _KopSarvoReadFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t offset, uint8_t* buffer,
                                  uint32_t length) {
    // The bytes come through firmware commands, so this read needs firmware that answers on the
    // host interface.
    return ReadLogged(handle, kSarvoLayout, module, offset, buffer, length);
}
