/*
 * Locates, sizes, reads, writes and erases the parts of a flash chip (shadow RAM, option ROM,
 * firmware, free area and a secured module) for two families, Yelk and Frusk. Most places and
 * sizes derive from pointer and size words in the shadow RAM, or from the same words inside an
 * image buffer, and the two sources have parallel helpers. Helpers in the anonymous namespace hold
 * the shared logic, and a FlashModGroup supplies the family's support test and offset rule. Reads
 * size the module, place it, check it against the flash size and only then take ownership. Writes
 * first pass a test against the running firmware's range, and an unknown range counts as
 * protected.
 */
#include "tamb_flash_modules.h"

#include <algorithm>
#include <cstring>

#include "kop.h"
#include "kopdebug.h"
#include "kopflash.h"
#include "kopflashdisp.h"
#include "kopstatus.h"
#include "tamb_i.h"

namespace {

constexpr const char* kFlashModFile = "adapters/module0/tamb_flash";

// Registers.
constexpr uint32_t kFlashModEecd = 0x10;
constexpr uint32_t kFlashModFla = 0x1C;
constexpr uint32_t kFlashModFwsm = 0x5B54;
constexpr uint32_t kFlashModEraseHold = 0x12044;
constexpr uint32_t kFlashModEecdPresent = 1u << 19;
constexpr uint32_t kFlashModFlaProtected = 1u << 6;
constexpr uint32_t kFlashModFirmwareValid = 1u << 15;
constexpr uint32_t kFlashModEraseHoldBit = 1u << 19;
// Opcode word for the whole-chip erase, issued by _KopYelkEraseFlashImage with a zero second
// argument.
constexpr uint32_t kFlashModChipErase = 0x03000000;

// Shadow-RAM words.
constexpr uint16_t kFlashModWordFirmware = 0x10;
constexpr uint16_t kFlashModWordFreeArea = 0x40;
constexpr uint16_t kFlashModWordFreeAreaSize = 0x41;
constexpr uint16_t kFlashModWordOptionRom = 0x4A;
// Word 0x7F0 lies at byte 0xFE0, still inside one 0x1000-byte bank, but the index does not fit in
// a byte. That is why the Frusk pointer query hands out a uint16_t while the Yelk one manages with
// a uint8_t.
constexpr uint16_t kFlashModWordSecuredAlt = 0x7F0;
// All ones is what erased flash reads as, so this value means that the word was never programmed.
constexpr uint16_t kFlashModCorrupted = 0xFFFF;

// Layout.
constexpr uint32_t kFlashModBankBytes = 0x1000;
constexpr uint32_t kFlashModOptionRomStart = 0x2000;
// Equals two banks of 0x1000 bytes, so a checked write can reach neither shadow-RAM bank.
constexpr uint32_t kFlashModProtectedBelow = 0x2000;
constexpr uint32_t kFlashModSmallFlash = 0x100000;
constexpr uint32_t kFlashModUnit = 4096;
constexpr uint32_t kFlashModFruskOrigin = 0x20000;
// The two origins differ by 0x80000, which is exactly kFlashModFruskRomSize, and so do the two
// module sizes below. A change to the ROM size has to be carried through all of these constants.
constexpr uint32_t kFlashModFruskOriginWithRom = 0xA0000;
constexpr uint32_t kFlashModFruskRomSize = 0x80000;
constexpr uint32_t kFlashModFruskSize = 0x7B000;
constexpr uint32_t kFlashModFruskSizeWithRom = 0xFB000;
// The same byte as kFlashModImageBank0Valid, one bank (0x1000) further on.
constexpr uint32_t kFlashModImageBank1Valid = 0x1025;
constexpr uint32_t kFlashModImageBank0Valid = 0x25;
constexpr uint32_t kFlashModImageMinimum = 0x2000;
// Decodes to 2 * 4096 = 0x2000, the option ROM's own start. An image whose firmware pointer holds
// this value leaves no room for an option ROM in front of the firmware.
constexpr uint16_t kFlashModRomImageMarker = 0x8002;

// Ownership.
constexpr uint32_t kFlashModAcquireTries = 10;
// The pause follows each failed try, the last one included, so a semaphore that stays taken costs
// about 10 * 800 ms = 8 seconds before the timeout is reported.
constexpr uint32_t kFlashModAcquirePauseMs = 800;

// Bit n set means that module id n is supported: here ids 0, 21 and 30. The Yelk option ROM is not
// decided by this mask but by the flash size.
constexpr uint64_t kFlashModYelkMask = 0x40200001ull;
// The Yelk ids plus id 37, hence the 64-bit constant and the 64-bit shift.
constexpr uint64_t kFlashModFruskMask = 0x2040200001ull;

// One status for null outputs, modules outside the family's set and ranges that do not fit, so
// callers cannot tell these cases apart by the value.
constexpr uint32_t kFlashModNotSupported = 1;

// The handle is validated before its family state is looked up. Both must hold because the
// ownership functions dereference that state without a further test.
bool FlashModValid(KOP_ADAPTER_HANDLE handle) {
    return _KopIsAdapterHandleValid(handle, kFlashModFile, __LINE__) && _KopTambGetFamilyState(handle) != nullptr;
}

// A failed read looks like a register with all bits clear. Callers rely on what that means for
// their bit: a failed EECD read reports no flash, and a failed FWSM read reports invalid firmware.
uint32_t FlashModRead(KOP_ADAPTER_HANDLE handle, uint32_t offset) {
    uint32_t value = 0;
    if (KopReadMacRegister32(handle, offset, &value) != KOP_SUCCESS) return 0;
    return value;
}

// Both 0 and 0xFFFF count as unset. FlashModReadPointer is laxer and refuses only 0xFFFF.
bool FlashModEmpty(uint16_t word) { return word == 0 || word == kFlashModCorrupted; }

// The image's little-endian word at byte `at`; false when the image does not hold both bytes.
bool FlashModImageWord(const uint8_t* image, uint32_t length, uint32_t at, uint16_t* word) {
    // The test for a length below 2 must come first, as length - 2 would otherwise wrap to a huge
    // bound. With length 0x96 the last accepted position is 0x94.
    if (image == nullptr || length < 2 || at > length - 2) return false;
    *word = static_cast<uint16_t>(image[at] | image[at + 1] << 8);
    return true;
}

// The shadow-RAM option-ROM word: ok and whether it is empty; a read failure logs and says corrupted.
uint32_t FlashModOptionRomEmpty(KOP_ADAPTER_HANDLE handle, bool* empty) {
    uint16_t word = 0;
    // On failure *empty is left untouched, so callers must look at the status before using the
    // flag.
    if (KopReadEeprom16(handle, kFlashModWordOptionRom, &word) != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Could not read correct OROM pointer!\n");
        return KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED;
    }
    *empty = FlashModEmpty(word);
    return KOP_SUCCESS;
}

// A pointer word of the shadow RAM decoded; 0xFFFF logs and answers corrupted.
uint32_t FlashModReadPointer(KOP_ADAPTER_HANDLE handle, uint16_t index, uint32_t* offset) {
    uint16_t word = 0;
    const uint32_t status = KopReadEeprom16(handle, index, &word);
    // The read's own status is passed on here, whereas FlashModReadValidPointer turns a failed
    // read into the corrupted status.
    if (status != KOP_SUCCESS) return status;
    // A zero word passes this test and decodes to offset 0.
    if (word == kFlashModCorrupted) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Shadow RAM FPA pointer corrupted!\n");
        return KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED;
    }
    *offset = _KopTambDecodeFlashPointer(word);
    return KOP_SUCCESS;
}

// A non-empty pointer word decoded, or the message and corrupted.
uint32_t FlashModReadValidPointer(KOP_ADAPTER_HANDLE handle, uint16_t index, const char* message,
                                  uint32_t* offset) {
    uint16_t word = 0;
    // A failed read and an unset word end in the same message and status, so the caller's text has
    // to fit both.
    if (KopReadEeprom16(handle, index, &word) != KOP_SUCCESS || FlashModEmpty(word)) {
        KopDebugPrint(KOP_DEBUG_FLASH, "%s", message);
        return KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED;
    }
    *offset = _KopTambDecodeFlashPointer(word);
    return KOP_SUCCESS;
}

// The free-area size word in bytes; empty logs and answers corrupted.
uint32_t FlashModReadAreaSize(KOP_ADAPTER_HANDLE handle, uint32_t* size) {
    uint16_t word = 0;
    const uint32_t status = KopReadEeprom16(handle, kFlashModWordFreeAreaSize, &word);
    if (status != KOP_SUCCESS) return status;
    if (FlashModEmpty(word)) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Shadow RAM FPA size corrupted!\n");
        return KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED;
    }
    *size = static_cast<uint32_t>(word) * kFlashModUnit;
    return KOP_SUCCESS;
}

// The flash size above 1 MB (the option ROM's condition): status, or region empty.
uint32_t FlashModLargeFlash(KOP_ADAPTER_HANDLE handle) {
    // The limit is exclusive: a flash of exactly 0x100000 bytes counts as small and answers region
    // empty. A failed size query keeps its own status, so the two outcomes stay distinct.
    uint32_t size = 0;
    const uint32_t status = KopGetFlashSize(handle, &size);
    if (status != KOP_SUCCESS) return status;
    return size > kFlashModSmallFlash ? KOP_SUCCESS : KOP_FLASH_REGION_EMPTY;
}

// The Frusk pointer-word rule with the 0x4A fallback to 0x7F0 on MAC id 72.
uint32_t FlashModFruskPointer(KOP_ADAPTER_HANDLE handle, uint32_t module, uint16_t* word) {
    // Being supported does not imply having a pointer word. The shadow RAM, for one, falls to the
    // default below, since its place comes from a register bit.
    if (word == nullptr || !_KopFruskIsFlashModuleSupported(handle, module)) return kFlashModNotSupported;
    switch (module) {
        case KOP_TAMB_MODULE_FIRMWARE: *word = kFlashModWordFirmware; break;
        case KOP_TAMB_MODULE_FREE_AREA: *word = kFlashModWordFreeArea; break;
        case KOP_TAMB_MODULE_SECURED: *word = kFlashModWordOptionRom; break;
        default: return kFlashModNotSupported;
    }
    // Only MAC id 72 has the alternative word. The test looks at the chosen index, so it concerns
    // the secured module alone, and a failed read of 0x4A ends the lookup with *word already
    // written. Callers should use the word only on success.
    if (handle->MacType == 72 && *word == kFlashModWordOptionRom) {
        bool empty = false;
        const uint32_t status = FlashModOptionRomEmpty(handle, &empty);
        if (status != KOP_SUCCESS) return status;
        if (empty) *word = kFlashModWordSecuredAlt;
    }
    return KOP_SUCCESS;
}

// The Frusk option-ROM rule over the shadow RAM: the module size with or without an option ROM.
uint32_t FlashModFruskRomRule(KOP_ADAPTER_HANDLE handle, uint32_t* size) {
    // An unset word 0x4A means no option ROM and gives 0x7B000 bytes; any other value gives
    // 0xFB000, which is 0x80000 more.
    bool empty = false;
    const uint32_t status = FlashModOptionRomEmpty(handle, &empty);
    if (status != KOP_SUCCESS) return status;
    *size = empty ? kFlashModFruskSize : kFlashModFruskSizeWithRom;
    return KOP_SUCCESS;
}

// The same rule over an image's option-ROM word (bytes 0x94-0x95).
uint32_t FlashModFruskImageRomRule(const uint8_t* image, uint32_t length, uint32_t* size) {
    uint16_t word = 0;
    // The image must hold at least 0x96 bytes, because word 0x4A occupies bytes 0x94 and 0x95.
    if (!FlashModImageWord(image, length, 2u * kFlashModWordOptionRom, &word)) return KOP_FLASH_IMAGE_BAD;
    *size = FlashModEmpty(word) ? kFlashModFruskSize : kFlashModFruskSizeWithRom;
    return KOP_SUCCESS;
}

// An image pointer word at byte `at`: too short, empty (logged with the module) or decoded.
uint32_t FlashModImagePointer(uint32_t module, const uint8_t* image, uint32_t length, uint32_t at,
                              uint32_t* offset) {
    uint16_t word = 0;
    if (!FlashModImageWord(image, length, at, &word)) return KOP_FLASH_IMAGE_BAD;
    // Empty here means that the image lacks this module, which is reported as region empty.
    // FlashModImageValidPointer treats the same word as corruption, because its callers need the
    // pointer to compute a size.
    if (FlashModEmpty(word)) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Pointer for module %d is empty\n", module);
        return KOP_FLASH_REGION_EMPTY;
    }
    *offset = _KopTambDecodeFlashPointer(word);
    return KOP_SUCCESS;
}

// An image's non-empty pointer word decoded: too short, or the message and corrupted.
uint32_t FlashModImageValidPointer(const uint8_t* image, uint32_t length, uint32_t at, const char* message,
                                   uint32_t* offset) {
    uint16_t word = 0;
    if (!FlashModImageWord(image, length, at, &word)) return KOP_FLASH_IMAGE_BAD;
    if (FlashModEmpty(word)) {
        KopDebugPrint(KOP_DEBUG_FLASH, "%s", message);
        return KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED;
    }
    *offset = _KopTambDecodeFlashPointer(word);
    return KOP_SUCCESS;
}

// The image's free-area size word (bytes 0x82-0x83) must be set.
uint32_t FlashModImageAreaSize(const uint8_t* image, uint32_t length, uint32_t* size) {
    uint16_t word = 0;
    // Word 0x41 counts 4 KB units, so a value of 0x7B stands for 0x7B000 bytes. The largest
    // accepted word, 0xFFFE, still fits in 32 bits after the multiplication.
    if (!FlashModImageWord(image, length, 2u * kFlashModWordFreeAreaSize, &word)) return KOP_FLASH_IMAGE_BAD;
    if (FlashModEmpty(word)) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Shadow RAM FPA size offset corrupted!\n");
        return KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED;
    }
    *size = static_cast<uint32_t>(word) * kFlashModUnit;
    return KOP_SUCCESS;
}

constexpr const char* kFlashModFwPointerText = "Could not read correct FW pointer!\n";
constexpr const char* kFlashModAreaPointerText = "Could not read correct Free Area pointer!\n";

using FlashModSupported = bool (*)(KOP_ADAPTER_HANDLE, uint32_t);
using FlashModOffsetRule = uint32_t (*)(KOP_ADAPTER_HANDLE, uint32_t, uint32_t*);

// What differs between the families when a module is read or cut out of an image. Sizes are not in
// here: they come from shared calls that take only the handle, so the group passed along has to
// match the family the handle belongs to.
struct FlashModGroup {
    const char* Name;  // in the error texts
    FlashModSupported Supported;
    FlashModOffsetRule Offset;
    // Selects the branches of FlashModComboOffset, where the families use different sources for an
    // offset.
    bool Frusk;
};

constexpr FlashModGroup kFlashModYelk{"_KopYelk", _KopYelkIsFlashModuleSupported, _KopYelkGetFlashModuleOffset, false};
constexpr FlashModGroup kFlashModFrusk{"_KopFrusk", _KopFruskIsFlashModuleSupported, _KopFruskGetFlashModuleOffset,
                                       true};

// Where the module starts inside a combo image (step 3 of the lookup).
// `kept` tells that the offset stands even with a failure status (the status is then the answer).
uint32_t FlashModComboOffset(KOP_ADAPTER_HANDLE handle, const FlashModGroup& group, uint32_t module,
                             const uint8_t* image, uint32_t length, uint32_t* offset, bool* kept) {
    uint32_t status = KOP_SUCCESS;
    *kept = false;
    // The shadow RAM has no pointer word, so the image's two banks are inspected instead. The
    // minimum of 0x2000 bytes covers both banks, and with them the validity byte at 0x1025.
    if (module == KOP_TAMB_MODULE_SHADOW_RAM) {
        if (length <= kFlashModImageMinimum - 1) {
            KopDebugPrint(KOP_DEBUG_FLASH, "Given image is too small!\n");
            return KOP_FLASH_IMAGE_BAD;
        }
        // A bank is valid when the top two bits of its validity byte are 01: 0x4A >> 6 is 1, while
        // an erased 0xFF gives 3. Bank 0 wins when both banks are valid.
        if ((image[kFlashModImageBank0Valid] >> 6) == 1) {
            *offset = 0;
        } else if ((image[kFlashModImageBank1Valid] >> 6) == 1) {
            *offset = kFlashModBankBytes;
        } else {
            KopDebugPrint(KOP_DEBUG_FLASH, "No valid Shadow RAM bank found in image!\n");
            return KOP_FLASH_IMAGE_BAD;
        }
        return KOP_SUCCESS;
    }
    bool marker_rule = false;
    // The Yelk option ROM has a fixed start and no pointer word, so only the size of the flash in
    // the adapter decides whether it can exist.
    if (!group.Frusk && module == KOP_TAMB_MODULE_OPTION_ROM) {
        status = FlashModLargeFlash(handle);
        if (status != KOP_SUCCESS) return status;
        *offset = kFlashModOptionRomStart;
        marker_rule = true;
    } else if (group.Frusk && module == KOP_TAMB_MODULE_FIRMWARE) {
        // This offset comes from the adapter's own shadow RAM, not from the image. The status is
        // not tested here because the marker rule below may still replace it.
        status = _KopFruskGetFlashModuleOffset(handle, module, offset);
        marker_rule = true;
        *kept = true;
    } else if (group.Frusk) {
        status = _KopFruskGetModuleOffsetFromBuffer(handle, module, image, length, offset);
        if (status != KOP_SUCCESS) return status;
    } else {
        status = _KopYelkGetModuleOffsetFromBuffer(handle, module, image, length, offset);
        if (status != KOP_SUCCESS) return status;
    }
    // Word 0x10 of the image sits at bytes 0x20 and 0x21. When it holds the marker, region empty
    // replaces whatever status was reached, but the offset stays usable through *kept. An image
    // too short to hold the word skips the rule.
    uint16_t marker = 0;
    if (marker_rule && FlashModImageWord(image, length, 2u * kFlashModWordFirmware, &marker) &&
        marker == kFlashModRomImageMarker)
        status = KOP_FLASH_REGION_EMPTY;
    if (marker_rule) *kept = true;
    return status;
}

// Finds a module inside a combo image and returns a pointer into the caller's buffer. Nothing is
// copied, so the result lives only as long as the image and writes through it change the image.
uint32_t FlashModFromCombo(KOP_ADAPTER_HANDLE handle, const FlashModGroup& group, uint32_t module, uint8_t* image,
                           uint32_t length, uint8_t** module_data, uint32_t* module_size) {
    if (image == nullptr || module_data == nullptr || module_size == nullptr) return kFlashModNotSupported;
    if (!group.Supported(handle, module)) return kFlashModNotSupported;
    *module_data = nullptr;
    uint32_t size = 0;
    // The size is settled before the offset, and a failure here returns with *module_data null and
    // *module_size as the caller left it.
    uint32_t status = KopGetFlashModuleSizeFromBuffer(handle, module, image, length, &size);
    if (status != KOP_SUCCESS) return status;
    uint32_t offset = 0;
    bool kept = false;
    status = FlashModComboOffset(handle, group, module, image, length, &offset, &kept);
    // A kept offset goes on through the bounds check and fills both outputs, yet the failure
    // status is still returned. Non-null module data is therefore no proof of success.
    if (status != KOP_SUCCESS && !kept) return status;
    // The sum is taken in 64 bits so that a large offset cannot wrap past the check. A module
    // ending exactly at the image's end is accepted: offset 0x80000 with size 0xFB000 needs at
    // least 0x17B000 bytes.
    if (static_cast<uint64_t>(offset) + size > length) {
        *module_size = 0;
        KopDebugPrint(KOP_DEBUG_FLASH,
                      "Corrupted image detected!\nModuleOffset + ModuleSize exceeds buffer size\n");
        return KOP_FLASH_IMAGE_BAD;
    }
    *module_data = image + offset;
    *module_size = size;
    return status;
}

// Reads part of a module, with offset counted from the module's start. The buffer must have room
// for the full requested length even when fewer bytes are read, because all of it is filled first.
uint32_t FlashModReadModule(KOP_ADAPTER_HANDLE handle, const FlashModGroup& group, uint32_t module, uint32_t offset,
                            uint8_t* buffer, uint32_t length) {
    if (!group.Supported(handle, module) || buffer == nullptr) return kFlashModNotSupported;
    uint32_t module_size = 0;
    uint32_t status = KopGetFlashModuleSize(handle, module, &module_size);
    if (status != KOP_SUCCESS) return status;
    // This test also keeps module_size - offset below from wrapping.
    if (offset >= module_size) return kFlashModNotSupported;
    // Filling before the length is reduced leaves 0xFF in the part past the module's end. A
    // 0x10-byte read at 0xFF8 of a 0x1000-byte module returns 8 real bytes followed by 8 bytes of
    // 0xFF, and still reports success.
    std::memset(buffer, 0xFF, length);
    if (module_size - offset < length) {
        length = module_size - offset;
        KopDebugPrint(KOP_DEBUG_FLASH,
                      "Warning: Requested Offset+BufferSize overlaps module size.\nRead size reduced to %d\n",
                      length);
    }
    uint32_t module_offset = 0;
    status = group.Offset(handle, module, &module_offset);
    if (status != KOP_SUCCESS) return status;
    KopDebugPrint(KOP_DEBUG_FLASH, "Requested to read Module=%d of size=0x%X from offset=0x%X\n", module,
                  module_size, module_offset);
    uint32_t flash_size = 0;
    if (KopGetFlashSize(handle, &flash_size) != KOP_SUCCESS ||
        static_cast<uint64_t>(module_offset) + offset + length >= flash_size) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Error: Requested read region overlaps flash size!\n");
        return kFlashModNotSupported;
    }
    // Every check that can refuse the request runs before this point, so the early returns have
    // nothing to release. From here on, each exit must release the ownership.
    status = KopAcquireFlashOwnership(handle, 0);
    if (status != KOP_SUCCESS) return status;
    const uint32_t start = module_offset + offset;
    for (uint32_t done = 0; done < length;) {
        uint32_t r = KOP_SUCCESS;
        // Whole dwords are read while at least four bytes remain, then single bytes: a length of 7
        // takes one dword and three byte reads. This way nothing is stored beyond the reduced
        // length.
        if (length - done >= 4) {
            uint32_t value = 0;
            r = KopReadFlash32(handle, start + done, &value);
            // Unpacks the lowest byte first, so the buffer keeps the flash's byte order whatever
            // the host's is.
            for (uint32_t b = 0; b < 4; ++b) buffer[done + b] = static_cast<uint8_t>(value >> (8 * b));
            done += 4;
        } else {
            r = KopReadFlash8(handle, start + done, &buffer[done]);
            ++done;
        }
        // The detailed read status is replaced by one common failure code. The buffer may already
        // be partly overwritten.
        if (r != KOP_SUCCESS) {
            KopReleaseFlashOwnership(handle);
            return KOP_FLASH_READ_FAILED;
        }
    }
    KopReleaseFlashOwnership(handle);
    return KOP_SUCCESS;
}

// The running firmware's range [start, end] in the flash.
uint32_t FlashModProtectedRange(KOP_ADAPTER_HANDLE handle, bool frusk, uint32_t* start, uint32_t* size) {
    // The outputs are a start and a byte count; the caller works out the inclusive end. Each
    // failure becomes the protected status, so a range that cannot be determined blocks the write.
    if (frusk) {
        if (_KopFruskGetFlashModuleOffset(handle, KOP_TAMB_MODULE_FIRMWARE, start) != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_FLASH, "Error reading FLASH module offset");
            return KOP_FLASH_REGION_PROTECTED;
        }
        if (_KopFruskGetFlashModuleSize(handle, KOP_TAMB_MODULE_FIRMWARE, size) != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_FLASH, "Error reading FLASH module size");
            return KOP_FLASH_REGION_PROTECTED;
        }
        return KOP_SUCCESS;
    }
    // The Yelk range is built directly from words 0x10 and 0x41, whereas the Frusk range goes
    // through that family's offset and size functions.
    if (!_KopYelkIsFlashModuleSupported(handle, KOP_TAMB_MODULE_FIRMWARE) ||
        FlashModReadPointer(handle, kFlashModWordFirmware, start) != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Error reading FLASH module offset");
        return KOP_FLASH_REGION_PROTECTED;
    }
    if (FlashModReadAreaSize(handle, size) != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Error reading FLASH module size");
        return KOP_FLASH_REGION_PROTECTED;
    }
    return KOP_SUCCESS;
}

bool FlashModIsProtected(KOP_ADAPTER_HANDLE handle, bool frusk, uint32_t offset, uint32_t length) {
    // Decided before any shadow-RAM read, so the banks stay protected even when the firmware's
    // range is unreadable.
    if (offset < kFlashModProtectedBelow) return true;
    uint32_t start = 0;
    uint32_t size = 0;
    // Fails closed: without a known firmware range, each write counts as protected.
    if (FlashModProtectedRange(handle, frusk, &start, &size) != KOP_SUCCESS) return true;
    // Both ends are inclusive and held in 64 bits, so large offsets do not wrap. With size 0 the
    // subtraction yields a meaningless end, which is why the overlap test below checks the size
    // first.
    const uint64_t end = static_cast<uint64_t>(start) + size - 1;
    // A zero length is treated as touching the single byte at offset.
    const uint64_t last = static_cast<uint64_t>(offset) + (length == 0 ? 0 : length - 1);
    KopDebugPrint(KOP_DEBUG_FLASH, "Protected module Start 0x%x, End 0x%x\n", start, static_cast<uint32_t>(end));
    KopDebugPrint(KOP_DEBUG_FLASH, "Tried to write from 0x%x to 0x%x\n", offset, static_cast<uint32_t>(last));
    // Two inclusive ranges overlap when each begins no later than the other ends. With firmware at
    // 0x80000 to 0x80FFF, a write of 0x200 bytes at 0x7FF00 ends at 0x800FF and is refused, while
    // 0x100 bytes end at 0x7FFFF and pass.
    if (size != 0 && offset <= end && last >= start) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Tried to write to protected region!\n");
        return true;
    }
    return false;
}

uint32_t FlashModCheckedWrite(KOP_ADAPTER_HANDLE handle, bool frusk, uint8_t* data, uint32_t length, uint32_t offset,
                              KOP_PROGRESS_CALLBACK progress) {
    if (!FlashModValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    // The whole range is tested once up front, so a request that only partly overlaps the firmware
    // is refused before a single byte is written.
    if (FlashModIsProtected(handle, frusk, offset, length)) {
        KopDebugPrint(KOP_DEBUG_FLASH, "ERROR: Trying to write to protected region\n");
        return KOP_FLASH_REGION_PROTECTED;
    }
    return _KopFlswWriteFlashRegion(handle, data, length, offset, progress);
}

}  // namespace

// Bit 15 selects the unit: when set, the low 15 bits count 4 KB sectors, otherwise the word is
// used as the offset itself. So 0x8080 gives 0x80 * 4096 = 0x80000, and 0x1234 stays 0x1234. Unset
// words must be filtered out before the call, as 0xFFFF would decode to 0x7FFF000.
uint32_t _KopTambDecodeFlashPointer(uint16_t word) {
    return (word & 0x8000) != 0 ? static_cast<uint32_t>(word & 0x7FFF) * kFlashModUnit : word;
}

// The order of the tests sets the priority: a missing flash hides protection, and protection hides
// the firmware's state.
uint32_t _KopYelkGetFlashProgrammingMode(KOP_ADAPTER_HANDLE handle) {
    if ((FlashModRead(handle, kFlashModEecd) & kFlashModEecdPresent) == 0) return KOP_TAMB_FLASH_MODE_NO_FLASH;
    if ((FlashModRead(handle, kFlashModFla) & kFlashModFlaProtected) != 0) return KOP_TAMB_FLASH_MODE_PROTECTED;
    // The firmware status: FWSM bit 15 says the firmware is valid.
    const bool valid = (FlashModRead(handle, kFlashModFwsm) & kFlashModFirmwareValid) != 0;
    return valid ? KOP_TAMB_FLASH_MODE_FIRMWARE_VALID : KOP_TAMB_FLASH_MODE_FIRMWARE_CORRUPTED;
}

uint32_t _KopYelkAcquireFlashOwnership(KOP_ADAPTER_HANDLE handle, uint8_t write) {
    // Only writers take the semaphore; a read request succeeds at once without touching the
    // hardware.
    if (write == 0) return KOP_SUCCESS;
    if (!FlashModValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    mell_hw* hw = &_KopTambGetFamilyState(handle)->hw;
    if (hw->nvm.ops.acquire == nullptr) return KOP_NOT_IMPLEMENTED;
    for (uint32_t attempt = 0; attempt < kFlashModAcquireTries; ++attempt) {
        // The acquire operation follows the convention that 0 means success. Each success has to
        // be paired with _KopYelkReleaseFlashOwnership.
        if (hw->nvm.ops.acquire(hw) == 0) return KOP_SUCCESS;
        KopDelayMilliseconds(kFlashModAcquirePauseMs);
    }
    KopDebugPrint(KOP_DEBUG_FLASH, "Error: Unable to acquire SW semaphore\n");
    return KOP_TIMEOUT_ERROR;
}

uint32_t _KopYelkReleaseFlashOwnership(KOP_ADAPTER_HANDLE handle) {
    if (!FlashModValid(handle)) return KOP_SUCCESS;
    mell_hw* hw = &_KopTambGetFamilyState(handle)->hw;
    if (hw->nvm.ops.release != nullptr) hw->nvm.ops.release(hw);
    return KOP_SUCCESS;
}

bool _KopYelkIsFlashModuleSupported(KOP_ADAPTER_HANDLE handle, uint32_t module) {
    // The range test comes first, so ids above the free area's never reach the shift.
    bool supported = module <= KOP_TAMB_MODULE_FREE_AREA && ((kFlashModYelkMask >> module) & 1) != 0;
    // For the option ROM the flash size overrides the mask's answer, and a failed size query
    // counts as unsupported. This makes the result depend on the adapter and not only on the
    // module id.
    if (module == KOP_TAMB_MODULE_OPTION_ROM) {
        uint32_t size = 0;
        supported = KopGetFlashSize(handle, &size) == KOP_SUCCESS && size > kFlashModSmallFlash;
    }
    if (!supported) KopDebugPrint(KOP_DEBUG_FLASH, "Flash module not supported: %d\n", module);
    return supported;
}

bool _KopFruskIsFlashModuleSupported(KOP_ADAPTER_HANDLE /*handle*/, uint32_t module) {
    // Purely a mask test: it needs no handle and logs nothing, unlike the Yelk version.
    return module <= KOP_TAMB_MODULE_SECURED && ((kFlashModFruskMask >> module) & 1) != 0;
}

bool _KopYelkIsFlashModuleSigned(KOP_ADAPTER_HANDLE handle, uint32_t module) {
    return module == KOP_TAMB_MODULE_FIRMWARE && _KopYelkIsFlashModuleSupported(handle, module);
}

// Answers the index of the shadow-RAM word that holds the module's pointer, not the pointer
// itself. Only firmware and free area have one, so other supported modules are refused here too.
uint32_t _KopYelkGetFlashModulePointer(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* word) {
    if (word == nullptr || !_KopYelkIsFlashModuleSupported(handle, module)) return kFlashModNotSupported;
    if (module == KOP_TAMB_MODULE_FREE_AREA) {
        *word = kFlashModWordFreeArea;
    } else if (module == KOP_TAMB_MODULE_FIRMWARE) {
        *word = kFlashModWordFirmware;
    } else {
        return kFlashModNotSupported;
    }
    return KOP_SUCCESS;
}

uint32_t _KopFruskGetFlashModulePointer(KOP_ADAPTER_HANDLE handle, uint32_t module, uint16_t* word) {
    // The local index keeps the caller's word unchanged when the lookup fails, since the helper
    // may write its output before failing. A null word is accepted and simply yields the status.
    uint16_t index = 0;
    const uint32_t status = FlashModFruskPointer(handle, module, &index);
    if (status == KOP_SUCCESS && word != nullptr) *word = index;
    return status;
}

uint32_t _KopYelkGetFlashModuleOffset(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t* offset) {
    if (offset == nullptr || !_KopYelkIsFlashModuleSupported(handle, module)) return kFlashModNotSupported;
    switch (module) {
        // Moves EECD bit 25 down to bit 12, giving the active bank's offset without a branch:
        // 0x1000 when the bit is set and 0 when it is clear.
        case KOP_TAMB_MODULE_SHADOW_RAM: *offset = (FlashModRead(handle, kFlashModEecd) >> 13) & kFlashModBankBytes; return KOP_SUCCESS;
        case KOP_TAMB_MODULE_OPTION_ROM: {
            const uint32_t status = FlashModLargeFlash(handle);
            if (status == KOP_SUCCESS) *offset = kFlashModOptionRomStart;
            return status;
        }
        case KOP_TAMB_MODULE_FIRMWARE: return FlashModReadPointer(handle, kFlashModWordFirmware, offset);
        case KOP_TAMB_MODULE_FREE_AREA: return FlashModReadPointer(handle, kFlashModWordFreeArea, offset);
        default: return kFlashModNotSupported;
    }
}

uint32_t _KopFruskGetFlashModuleOffset(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t* offset) {
    if (offset == nullptr || !_KopFruskIsFlashModuleSupported(handle, module)) return kFlashModNotSupported;
    if (module == KOP_TAMB_MODULE_SHADOW_RAM) {
        *offset = (FlashModRead(handle, kFlashModEecd) >> 13) & kFlashModBankBytes;
        return KOP_SUCCESS;
    }
    uint32_t status = KOP_SUCCESS;
    if (module == KOP_TAMB_MODULE_FIRMWARE) {
        // The Frusk firmware offset exists only on a flash larger than 1 MB; smaller ones answer
        // region empty before any pointer is read.
        status = FlashModLargeFlash(handle);
        if (status != KOP_SUCCESS) return status;
        uint32_t pointer = 0;
        status = FlashModReadPointer(handle, kFlashModWordFirmware, &pointer);
        if (status != KOP_SUCCESS) return status;
        bool no_rom = false;
        status = FlashModOptionRomEmpty(handle, &no_rom);
        if (status != KOP_SUCCESS) return status;
        // The stored pointer is a position past the module's origin, and the origin depends on
        // whether an option ROM is present. Word 0x80A8 decodes to 0xA8000, which gives 0x8000
        // with a ROM and 0x88000 without one.
        const uint32_t origin = no_rom ? kFlashModFruskOrigin : kFlashModFruskOriginWithRom;
        // A pointer below the origin has no place in the flash.
        if (pointer < origin) return KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED;
        *offset = pointer - origin;
        return KOP_SUCCESS;
    }
    uint16_t index = 0;
    // Free area and secured module take their pointer word directly, without subtracting an
    // origin.
    status = FlashModFruskPointer(handle, module, &index);
    if (status != KOP_SUCCESS) return status;
    return FlashModReadPointer(handle, index, offset);
}

uint32_t _KopYelkGetFlashModuleSize(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t* size) {
    if (size == nullptr) return kFlashModNotSupported;
    switch (module) {
        case KOP_TAMB_MODULE_SHADOW_RAM: *size = kFlashModBankBytes; return KOP_SUCCESS;
        case KOP_TAMB_MODULE_OPTION_ROM: {
            uint32_t firmware = 0;
            uint32_t area = 0;
            if (!_KopYelkIsFlashModuleSupported(handle, KOP_TAMB_MODULE_FIRMWARE) ||
                FlashModReadValidPointer(handle, kFlashModWordFirmware, kFlashModFwPointerText, &firmware) !=
                    KOP_SUCCESS)
                return KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED;
            if (!_KopYelkIsFlashModuleSupported(handle, KOP_TAMB_MODULE_FREE_AREA) ||
                FlashModReadValidPointer(handle, kFlashModWordFreeArea, kFlashModAreaPointerText, &area) !=
                    KOP_SUCCESS)
                return KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED;
            // The option ROM fills the space from 0x2000 up to whichever module comes first. With
            // firmware at 0x80000 and the free area at 0x100000, its size is 0x80000 - 0x2000 =
            // 0x7E000. An end below the start is refused because the unsigned subtraction would
            // wrap.
            const uint32_t end = std::min(firmware, area);
            // Both modules lie above the option ROM's start on a sound flash.
            if (end < kFlashModOptionRomStart) return KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED;
            *size = end - kFlashModOptionRomStart;
            return KOP_SUCCESS;
        }
        // Both modules share size word 0x41.
        case KOP_TAMB_MODULE_FIRMWARE:
        case KOP_TAMB_MODULE_FREE_AREA: return FlashModReadAreaSize(handle, size);
        default: return kFlashModNotSupported;
    }
}

uint32_t _KopFruskGetFlashModuleSize(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t* size) {
    if (size == nullptr || module > KOP_TAMB_MODULE_SECURED) return kFlashModNotSupported;
    switch (module) {
        case KOP_TAMB_MODULE_SHADOW_RAM: *size = kFlashModBankBytes; return KOP_SUCCESS;
        case KOP_TAMB_MODULE_OPTION_ROM: {
            bool empty = false;
            const uint32_t status = FlashModOptionRomEmpty(handle, &empty);
            // An absent option ROM is a success with size 0, not an error.
            if (status == KOP_SUCCESS) *size = empty ? 0 : kFlashModFruskRomSize;
            return status;
        }
        case KOP_TAMB_MODULE_FIRMWARE: {
            // The pointers are read only to prove that both words are set; their values do not
            // enter the size, which follows from the option-ROM rule alone.
            uint32_t pointer = 0;
            if (!_KopFruskIsFlashModuleSupported(handle, KOP_TAMB_MODULE_FIRMWARE) ||
                FlashModReadValidPointer(handle, kFlashModWordFirmware, kFlashModFwPointerText, &pointer) !=
                    KOP_SUCCESS)
                return KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED;
            if (!_KopFruskIsFlashModuleSupported(handle, KOP_TAMB_MODULE_FREE_AREA)) {
                KopDebugPrint(KOP_DEBUG_FLASH, "%s", kFlashModFwPointerText);
                return KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED;
            }
            if (FlashModReadValidPointer(handle, kFlashModWordFreeArea, kFlashModAreaPointerText, &pointer) !=
                KOP_SUCCESS)
                return KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED;
            return FlashModFruskRomRule(handle, size);
        }
        case KOP_TAMB_MODULE_FREE_AREA:
        case KOP_TAMB_MODULE_SECURED: {
            // Size word 0x41 has to be readable and set, but the answer is again the option-ROM
            // rule's fixed size.
            uint32_t area = 0;
            const uint32_t status = FlashModReadAreaSize(handle, &area);
            if (status != KOP_SUCCESS) return status;
            return FlashModFruskRomRule(handle, size);
        }
        default: return kFlashModNotSupported;
    }
}

uint32_t _KopYelkGetModuleOffsetFromBuffer(KOP_ADAPTER_HANDLE /*handle*/, uint32_t module, const uint8_t* image,
                                           uint32_t length, uint32_t* offset) {
    if (offset == nullptr || image == nullptr) return kFlashModNotSupported;
    // Shadow RAM and option ROM have no pointer word in an image; FlashModComboOffset places them
    // itself.
    if (module != KOP_TAMB_MODULE_FIRMWARE && module != KOP_TAMB_MODULE_FREE_AREA) return kFlashModNotSupported;
    const uint16_t index = module == KOP_TAMB_MODULE_FIRMWARE ? kFlashModWordFirmware : kFlashModWordFreeArea;
    return FlashModImagePointer(module, image, length, 2u * index, offset);
}

uint32_t _KopFruskGetModuleOffsetFromBuffer(KOP_ADAPTER_HANDLE handle, uint32_t module, const uint8_t* image,
                                            uint32_t length, uint32_t* offset) {
    if (offset == nullptr || image == nullptr) return kFlashModNotSupported;
    uint16_t index = 0;
    // On MAC id 72 the choice between words 0x4A and 0x7F0 follows the adapter's shadow RAM, while
    // the pointer is then read from the image. With 0x7F0 the image must hold at least 0xFE2
    // bytes.
    const uint32_t status = FlashModFruskPointer(handle, module, &index);
    if (status != KOP_SUCCESS) return status;
    return FlashModImagePointer(module, image, length, 2u * index, offset);
}

// Image counterpart of _KopYelkGetFlashModuleSize. A buffer too short for a needed word gives the
// bad-image status, and an unset word gives the corrupted one.
uint32_t _KopYelkGetFlashModuleSizeFromBuffer(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* image,
                                              uint32_t length, uint32_t* size) {
    if (size == nullptr || module > KOP_TAMB_MODULE_FREE_AREA) return kFlashModNotSupported;
    switch (module) {
        case KOP_TAMB_MODULE_SHADOW_RAM: *size = kFlashModBankBytes; return KOP_SUCCESS;
        case KOP_TAMB_MODULE_OPTION_ROM: {
            uint32_t firmware = 0;
            uint32_t area = 0;
            if (!_KopYelkIsFlashModuleSupported(handle, KOP_TAMB_MODULE_FIRMWARE)) {
                KopDebugPrint(KOP_DEBUG_FLASH, "%s", kFlashModFwPointerText);
                return KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED;
            }
            uint32_t status = FlashModImageValidPointer(image, length, 2u * kFlashModWordFirmware,
                                                        kFlashModFwPointerText, &firmware);
            if (status != KOP_SUCCESS) return status;
            if (!_KopYelkIsFlashModuleSupported(handle, KOP_TAMB_MODULE_FREE_AREA)) {
                KopDebugPrint(KOP_DEBUG_FLASH, "%s", kFlashModAreaPointerText);
                return KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED;
            }
            status = FlashModImageValidPointer(image, length, 2u * kFlashModWordFreeArea, kFlashModAreaPointerText,
                                               &area);
            if (status != KOP_SUCCESS) return status;
            const uint32_t end = std::min(firmware, area);
            // Guards the subtraction as in the shadow-RAM version, but blames the image.
            if (end < kFlashModOptionRomStart) return KOP_FLASH_IMAGE_BAD;
            *size = end - kFlashModOptionRomStart;
            return KOP_SUCCESS;
        }
        case KOP_TAMB_MODULE_FIRMWARE:
        case KOP_TAMB_MODULE_FREE_AREA: return FlashModImageAreaSize(image, length, size);
        default: return kFlashModNotSupported;
    }
}

uint32_t _KopFruskGetFlashModuleSizeFromBuffer(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* image,
                                               uint32_t length, uint32_t* size) {
    if (size == nullptr || module > KOP_TAMB_MODULE_SECURED) return kFlashModNotSupported;
    switch (module) {
        case KOP_TAMB_MODULE_SHADOW_RAM: *size = kFlashModBankBytes; return KOP_SUCCESS;
        case KOP_TAMB_MODULE_OPTION_ROM: {
            uint16_t word = 0;
            if (!FlashModImageWord(image, length, 2u * kFlashModWordOptionRom, &word)) return KOP_FLASH_IMAGE_BAD;
            *size = FlashModEmpty(word) ? 0 : kFlashModFruskRomSize;
            return KOP_SUCCESS;
        }
        case KOP_TAMB_MODULE_FIRMWARE: {
            // The firmware pointer only has to be present. The size is then worked out by the
            // secured module's case, which this one falls into.
            uint32_t firmware = 0;
            if (!_KopFruskIsFlashModuleSupported(handle, KOP_TAMB_MODULE_FIRMWARE)) {
                KopDebugPrint(KOP_DEBUG_FLASH, "%s", kFlashModFwPointerText);
                return KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED;
            }
            const uint32_t status = FlashModImageValidPointer(image, length, 2u * kFlashModWordFirmware,
                                                              kFlashModFwPointerText, &firmware);
            if (status != KOP_SUCCESS) return status;
            [[fallthrough]];
        }
        case KOP_TAMB_MODULE_SECURED:
            if (!_KopFruskIsFlashModuleSupported(handle, KOP_TAMB_MODULE_FREE_AREA)) {
                KopDebugPrint(KOP_DEBUG_FLASH, "%s", kFlashModFwPointerText);
                return KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED;
            }
            return FlashModFruskImageRomRule(image, length, size);
        // Differs from the firmware and secured cases in that the image's size word 0x41 must be
        // set as well.
        case KOP_TAMB_MODULE_FREE_AREA: {
            uint32_t area = 0;
            const uint32_t status = FlashModImageAreaSize(image, length, &area);
            if (status != KOP_SUCCESS) return status;
            return FlashModFruskImageRomRule(image, length, size);
        }
        default: return kFlashModNotSupported;
    }
}

uint32_t _KopYelkGetModuleFromComboImage(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* image,
                                         uint32_t length, uint8_t** module_data, uint32_t* module_size) {
    const uint32_t status = FlashModFromCombo(handle, kFlashModYelk, module, image, length, module_data, module_size);
    if (status != KOP_SUCCESS)
        KopDebugPrint(KOP_DEBUG_FLASH, "Error: _KopYelkGetModuleFromComboImage returned %x\n", status);
    return status;
}

uint32_t _KopFruskGetModuleFromComboImage(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* image,
                                          uint32_t length, uint8_t** module_data, uint32_t* module_size) {
    const uint32_t status = FlashModFromCombo(handle, kFlashModFrusk, module, image, length, module_data, module_size);
    if (status != KOP_SUCCESS)
        KopDebugPrint(KOP_DEBUG_FLASH, "Error: _KopFruskGetModuleFromComboImage returned %x\n", status);
    return status;
}

uint32_t _KopYelkReadFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t offset, uint8_t* buffer,
                                 uint32_t length) {
    const uint32_t status = FlashModReadModule(handle, kFlashModYelk, module, offset, buffer, length);
    if (status != KOP_SUCCESS) KopDebugPrint(KOP_DEBUG_FLASH, "Error: _KopYelkReadFlashModule returned %x\n", status);
    return status;
}

uint32_t _KopFruskReadFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t offset, uint8_t* buffer,
                                  uint32_t length) {
    const uint32_t status = FlashModReadModule(handle, kFlashModFrusk, module, offset, buffer, length);
    if (status != KOP_SUCCESS) KopDebugPrint(KOP_DEBUG_FLASH, "Error: _KopFruskReadFlashModule returned %x\n", status);
    return status;
}

bool _KopYelkIsWriteToProtectedRegion(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t length) {
    return FlashModIsProtected(handle, false, offset, length);
}

bool _KopFruskIsWriteToProtectedRegion(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t length) {
    return FlashModIsProtected(handle, true, offset, length);
}

uint32_t _KopYelkWriteFlashRegionWithProtectionCheck(KOP_ADAPTER_HANDLE handle, uint8_t* data, uint32_t length,
                                                     uint32_t offset, KOP_PROGRESS_CALLBACK progress) {
    return FlashModCheckedWrite(handle, false, data, length, offset, progress);
}

uint32_t _KopFruskWriteFlashRegionWithProtectionCheck(KOP_ADAPTER_HANDLE handle, uint8_t* data, uint32_t length,
                                                      uint32_t offset, KOP_PROGRESS_CALLBACK progress) {
    return FlashModCheckedWrite(handle, true, data, length, offset, progress);
}

uint32_t _KopYelkEraseFlashImage(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_FLASH, "Entering _KopYelkEraseFlashmage\n");
    if (!FlashModValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    // Invalid firmware skips the first attempt and goes straight to the retry path, without
    // waiting for the flash to become ready.
    bool retry = (FlashModRead(handle, kFlashModFwsm) & kFlashModFirmwareValid) == 0;
    bool fall_back = false;
    if (!retry) {
        // Three outcomes leave this attempt: a flash that is not ready or a refused opcode goes
        // directly to the serial erase, while an erase that was accepted but timed out is tried
        // once more below.
        if (_KopFlswWaitForReady(handle, nullptr) != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_FLASH, "Flash not ready!\n");
            fall_back = true;
        } else if (_KopFlswIssueOpcode(handle, kFlashModChipErase, 0) != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_FLASH, "Command not valid!\n");
            fall_back = true;
        } else if (_KopFlswWaitForReady(handle, nullptr) == KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_FLASH, "Flash erased successfully.\n");
            return KOP_SUCCESS;
        } else {
            KopDebugPrint(KOP_DEBUG_FLASH, "Flash erase timed out Retrying.\n");
            retry = true;
        }
    } else {
        KopDebugPrint(KOP_DEBUG_FLASH, "Firmware is corrupted!.\n");
    }
    if (retry && !fall_back) {
        uint32_t hold = FlashModRead(handle, kFlashModEraseHold);
        // Clears only bit 19 and writes the other bits back as read. The write's result is ignored
        // on purpose of going on: the erase opcode that follows reports its own failure.
        static_cast<void>(KopWriteMacRegister32(handle, kFlashModEraseHold, hold & ~kFlashModEraseHoldBit));
        if (_KopFlswIssueOpcode(handle, kFlashModChipErase, 0) != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_FLASH, "Command not valid!\n");
        } else if (_KopFlswWaitForReady(handle, nullptr) == KOP_SUCCESS) {
            return KOP_SUCCESS;
        } else {
            KopDebugPrint(KOP_DEBUG_FLASH, "Flash erase timed out.\n");
        }
    }
    KopDebugPrint(KOP_DEBUG_FLASH, "Erase operation failed using FLSW! Trying to erase using Bit-banging\n");
    // Last resort for each failed path, and its status becomes the function's answer.
    return _KopSerialEraseFlashImage(handle);
}

void _KopYelkInitFlashFunctions(KOP_ADAPTER_HANDLE handle) {
    if (handle == nullptr) return;
    // The functions are installed from tables, filtered by facts gathered for this handle. Frusk
    // passes through here as well, so the same groups serve both families.
    KopApplyFillGroups(handle, _KopTambFlashModuleFillGroups(), _KopTambFlashModuleFacts(handle));
}

// Kept as a separate entry point for the Frusk family, although the work is the same and a null
// handle is ignored in the same way.
void _KopFruskInitFlashFunctions(KOP_ADAPTER_HANDLE handle) { _KopYelkInitFlashFunctions(handle); }
