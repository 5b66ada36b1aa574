// Adapter module 3: the newest 10G generation's flash modules on the adapter and in combo images.
#include "dravo_ruvik_flash.h"

#include <cstring>

#include "dravo_i.h"
#include "dravo_i_ruvik_nvm.h"
#include "dravo_osdep.h"
#include "dravo_ruvik_aci.h"
#include "dravo_ruvik_nvm.h"
#include "kop.h"

namespace {

// Finds and reads the flash modules of one adapter generation, either live through firmware
// commands or inside an image held in memory. Both sides work from one table: a module's row names
// the shadow-RAM words holding its pointer and size, and the control-word bit that picks its
// active bank. Reads on the adapter first claim the tools interface, then flash ownership, and
// give ownership back for a while when the firmware is busy. Image lookups first choose the valid
// shadow-RAM bank, then read the same words from it with bounds checks. Shadow RAM itself has no
// row, so each path handles it before looking one up.
constexpr uint32_t kRvModLog = KOP_DEBUG_FLASH;

constexpr uint32_t kRvControlWord = 0x00;
// Flag in bit 15 of a pointer word: set, the low 15 bits count module units; clear, the word
// counts 16-bit words.
constexpr uint16_t kRvPointerInUnits = 0x8000;

// A busy chunk is read again after giving the NVM resource back for a while, this many times.
constexpr uint32_t kRvChunkRetries = 3;
constexpr uint32_t kRvChunkRetryDelayMs = 50;
// The whole-flash read reports its progress at page offsets that are multiples of this.
constexpr uint32_t kRvProgressStep = 10000;

// Both word fields are word indexes. The EEPROM calls take them as they stand, while the image
// functions double them into byte offsets from the valid bank: pointer word 0x44 lies 0x88 bytes
// into it.
struct RvModuleRow {
    uint32_t Module;
    uint8_t PointerWord;  // also the module type ID of the firmware's NVM commands
    uint8_t SizeWord;
    uint16_t SecondBankBit;  // of the control word: the second bank is the active one
    const char* Label;
};
constexpr RvModuleRow kRvModules[] = {
    {KOP_RUVIK_MODULE_OROM, 0x44, 0x45, 0x08, " (OROM)"},
    {KOP_RUVIK_MODULE_NETLIST, 0x46, 0x47, 0x10, " (NETLIST)"},
    {KOP_RUVIK_MODULE_NVM, 0x42, 0x43, 0x20, " (NVM)"},
};

// Returns a row of the static table, so the pointer stays valid for good. Shadow RAM yields null
// like an unknown module, so callers must deal with it first or treat null as a refusal.
const RvModuleRow* FindRvModule(uint32_t module) {
    for (const RvModuleRow& row : kRvModules) {
        if (row.Module == module) return &row;
    }
    return nullptr;
}

// Turns a pointer word into a byte offset. 0x0100 has bit 15 clear and gives 0x200; 0x8003 has it
// set and gives three module units.
uint32_t RvPointerToOffset(uint16_t word) {
    return (word & kRvPointerInUnits) != 0 ? uint32_t{word & 0x7FFFu} * KOP_RUVIK_MODULE_UNIT : uint32_t{word} * 2;
}

// A little-endian word of the image; false when it does not lie wholly inside the image.
bool RvImageWord(const uint8_t* image, uint32_t length, uint64_t byte_offset, uint16_t* value) {
    // The 64-bit offset keeps the addition from wrapping. With a length of 100, offset 98 is the
    // last one accepted, as 98 + 2 equals the length; 99 is refused.
    if (byte_offset + 2 > length) return false;
    *value = static_cast<uint16_t>(image[byte_offset] | image[byte_offset + 1] << 8);
    return true;
}

// A shadow-RAM bank of the image is valid when its first byte lies inside the image and has bits 7:6
// = 01.
bool RvImageBankValid(const uint8_t* image, uint32_t length, uint32_t bank) {
    // The length test must come first: it keeps a short image from being read past its end, and a
    // bank beyond the image simply counts as not valid.
    return bank < length && _KopRuvikIsBankMarkedValid(image[bank]);
}

}  // namespace

// ---- on the adapter ----

bool _KopRuvikIsFlashModuleSupported(KOP_ADAPTER_HANDLE, uint32_t module) {
    return module == KOP_RUVIK_MODULE_SHADOW_RAM || FindRvModule(module) != nullptr;
}

// Shadow RAM has a fixed size; the others store theirs as a count of module units. A failed EEPROM
// read sets the output to 0, while the parameter errors leave it untouched.
uint32_t _KopRuvikGetFlashModuleSize(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t* size) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (size == nullptr) return KOP_INVALID_PARAMETER;
    if (module == KOP_RUVIK_MODULE_SHADOW_RAM) {
        *size = KOP_RUVIK_SR_BANK_BYTES;
        return KOP_SUCCESS;
    }
    const RvModuleRow* row = FindRvModule(module);
    if (row == nullptr) return KOP_INVALID_PARAMETER;
    uint16_t word = 0;
    const uint32_t status = KopReadEeprom16(handle, row->SizeWord, &word);
    *size = status == KOP_SUCCESS ? uint32_t{word} * KOP_RUVIK_MODULE_UNIT : 0;
    return status;
}

uint32_t _KopRuvikGetFlashModulePointerOffset(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* pointer_word) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    const RvModuleRow* row = FindRvModule(module);
    // Shadow RAM is refused here, having no pointer word. A caller that accepts it must branch off
    // before asking.
    if (row == nullptr || pointer_word == nullptr) return KOP_INVALID_PARAMETER;
    *pointer_word = row->PointerWord;
    return KOP_SUCCESS;
}

// Gives the byte offset of the module's active bank. The second bank directly follows the first,
// so its start is the pointer plus one module size. For the NVM module, pointer 0x8002 with
// control bit 0x20 set gives two units plus the size; with the bit clear, just two units.
uint32_t _KopRuvikGetFlashModuleOffset(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t* offset) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    // Passing this test, with shadow RAM returned early below, is what guarantees a table row for
    // the unchecked dereference at the end.
    if (offset == nullptr || !_KopRuvikIsFlashModuleSupported(handle, module)) return KOP_INVALID_PARAMETER;
    if (module == KOP_RUVIK_MODULE_SHADOW_RAM) {
        const uint32_t status = _KopRuvikGetShadowRamValidBankOffset(handle, offset);
        if (status != KOP_SUCCESS) KopDebugPrint(kRvModLog, "ERROR: Failed to get Shadow Ram offset.");
        return status;
    }
    uint8_t pointer_word = 0;
    uint32_t status = KopGetFlashModulePointer(handle, module, &pointer_word);
    uint16_t pointer = 0;
    if (status == KOP_SUCCESS) status = KopReadEeprom16(handle, pointer_word, &pointer);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kRvModLog, "ERROR: Failed to read module (%d) pointer", static_cast<int>(module));
        return status;
    }
    uint16_t control = 0;
    status = KopReadEeprom16(handle, kRvControlWord, &control);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kRvModLog, "ERROR: Failed to read NVM Control Word.");
        return status;
    }
    uint32_t size = 0;
    // The size is read even when the first bank is active, so a size that cannot be read fails the
    // lookup in both cases.
    status = _KopRuvikGetFlashModuleSize(handle, module, &size);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kRvModLog, "ERROR: Failed to read Module size.");
        return status;
    }
    *offset = RvPointerToOffset(pointer) + ((control & FindRvModule(module)->SecondBankBit) != 0 ? size : 0);
    return KOP_SUCCESS;
}

namespace {

// After a failed 0x0701: when the firmware was busy and the chunk has been tried again at most
// kRvChunkRetries times, gives the NVM resource back, waits and takes read ownership again (Again: read
// the chunk again; Lost: taking it failed with *status, and this program holds none). Otherwise Stop
// with 0xC86A0A02, logging `stop_line`.
enum class RvRetry { Again, Stop, Lost };
// Call it directly after the failed read, since it judges by the last firmware status kept in the
// state. On Again *status is success, so an earlier failure does not linger in the caller's
// result. On Stop the ownership is still held and remains the caller's to release.
RvRetry RvRetryBusyRead(KOP_ADAPTER_HANDLE handle, const KopDravoFamilyState* state, uint32_t* retries,
                        const char* stop_line, uint32_t* status) {
    // An error other than busy stops at once, without using up a retry.
    if (*retries > kRvChunkRetries || state->hw.ruvik.aci_last_status != DRAVO_ACI_RC_EBUSY) {
        KopDebugPrint(kRvModLog, "%s", stop_line);
        *status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
        return RvRetry::Stop;
    }
    ++*retries;
    KopDebugPrint(kRvModLog, "Reacquire NVM semaphore");
    KopReleaseFlashOwnership(handle);
    // The wait falls between release and reacquire, so that another agent can use the resource
    // meanwhile.
    KopDelayMilliseconds(kRvChunkRetryDelayMs);
    *status = KopAcquireFlashOwnership(handle, 0);
    return *status == KOP_SUCCESS ? RvRetry::Again : RvRetry::Lost;
}

// Reads a module's bytes through the firmware in chunks that never cross a 4 KB boundary, under read
// ownership (taken here unless held). A busy chunk is read again with a fresh ownership.
uint32_t ReadRvModuleChunks(KOP_ADAPTER_HANDLE handle, KopDravoFamilyState* state, uint16_t type_id, uint32_t offset,
                          uint8_t* buffer, uint32_t length) {
    // Records that this call took the ownership itself. A caller's own ownership is thus still
    // held after a normal return, even if a retry released and retook it in between.
    bool taken = false;
    uint32_t status = KOP_SUCCESS;
    uint32_t done = 0;
    uint32_t retries = 0;
    // A zero length skips the loop: no ownership is taken and the result is success.
    while (done < length) {
        if (!state->flash_ownership_taken) {
            if (KopAcquireFlashOwnership(handle, 0) != KOP_SUCCESS) {
                KopDebugPrint(kRvModLog, "ERROR: Failed to acquire flash ownership");
                status = KOP_RESOURCE_UNAVAILABLE;
                break;
            }
            taken = true;
        }
        const uint32_t at = offset + done;
        // Bytes left before the next sector boundary. With 4 KB sectors, offset 0x1F00 and length
        // 0x300, the first chunk is 0x100 bytes; the second starts at 0x2000 and takes the
        // remaining 0x200. No chunk exceeds a sector, so the 16-bit length below can hold it.
        const uint32_t room = DRAVO_SR_SECTOR_SIZE_IN_BYTES - at % DRAVO_SR_SECTOR_SIZE_IN_BYTES;
        const uint32_t chunk = room < length - done ? room : length - done;
        // Set just for the chunk that completes the request.
        const bool last = done + chunk == length;
        if (dravo_aci_read_nvm(&state->hw, type_id, at, static_cast<uint16_t>(chunk), buffer + done, last, true) ==
            DRAVO_SUCCESS) {
            done += chunk;
            // Starting again from zero makes the retry limit count per chunk, not per module.
            retries = 0;
            continue;
        }
        KopDebugPrint(kRvModLog, "ERROR: Read module failed");
        const RvRetry next = RvRetryBusyRead(handle, state, &retries, "ERROR: Admin command 0x0701 failed", &status);
        // The done count has not moved, so the next round reads the same chunk again.
        if (next == RvRetry::Again) continue;
        // Ownership is already gone here; clearing the flag keeps the code below from releasing it
        // a second time.
        if (next == RvRetry::Lost) taken = false;
        break;
    }
    if (taken && state->flash_ownership_taken) {
        KopDebugPrint(kRvModLog, "Releasing FLASH ownership");
        KopReleaseFlashOwnership(handle);
    }
    return status;
}

}  // namespace

// The offset counts from the start of the module, or of the valid bank for shadow RAM. An offset
// at or past the end reads nothing, leaves the buffer as it was and returns success.
uint32_t _KopRuvikReadFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t offset, uint8_t* buffer,
                                  uint32_t length) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (!_KopRuvikIsFlashModuleSupported(handle, module) || buffer == nullptr) {
        KopDebugPrint(kRvModLog, "ERROR: NVM Module read failed (0x%X)", KOP_INVALID_PARAMETER);
        return KOP_INVALID_PARAMETER;
    }
    // From here on each path must reach the release at the end, so failures are carried in status
    // instead of returning early.
    uint32_t status = _KopDravoAcquireToolsAci(handle);
    if (status != KOP_SUCCESS) return status;
    uint32_t size = 0;
    status = KopGetFlashModuleSize(handle, module, &size);
    if (status == KOP_SUCCESS && offset < size) {
        uint16_t type_id = 0;
        // The subtraction cannot wrap because offset is below size. With size 0x1000 and offset
        // 0xF00, a length of 0x100 passes and 0x200 is refused.
        if (size - offset < length) {
            KopDebugPrint(kRvModLog, "ERROR: Requested Offset+BufferSize overlaps module size.");
            status = KOP_INVALID_PARAMETER;
        } else if (module == KOP_RUVIK_MODULE_SHADOW_RAM) {
            // Shadow RAM is read with type ID 0 and an offset in the flash as a whole, hence the
            // added bank start. Other modules pass their own type ID and keep the module-relative
            // offset.
            uint32_t bank = 0;
            status = KopGetFlashModuleOffset(handle, module, &bank);
            offset += bank;
        } else {
            uint8_t pointer_word = 0;
            status = KopGetFlashModulePointer(handle, module, &pointer_word);
            type_id = pointer_word;
        }
        if (status == KOP_SUCCESS) {
            // After a failure partway, the chunks not yet attempted hold 0xFF instead of the
            // caller's old data.
            std::memset(buffer, 0xFF, length);
            status = ReadRvModuleChunks(handle, state, type_id, offset, buffer, length);
        }
    }
    if (status != KOP_SUCCESS) KopDebugPrint(kRvModLog, "ERROR: NVM Module read failed (0x%X)", status);
    _KopDravoReleaseToolsAci(handle);
    return status;
}

// Reads the whole flash from offset 0, a sector at a time, under one ownership. On success *size
// is not rewritten, so a larger buffer size stays as the caller passed it.
uint32_t _KopRuvikReadFlashImageByPages(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t* size,
                                        KOP_PROGRESS_CALLBACK progress) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (buffer == nullptr || size == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t flash = 0;
    uint32_t status = KopGetFlashSize(handle, &flash);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kRvModLog, "ERROR: Failed to getting Flash Size");
        return status;
    }
    // A caller can learn the needed size by passing a small one: it is stored before the refusal,
    // and neither claim has been taken yet.
    if (*size < flash) {
        *size = flash;
        return KOP_NOT_ENOUGH_SPACE;
    }
    KopRuvikToolsClaim tools(handle);
    status = tools.Take(kRvModLog, "ERROR: Failed to acquire Tools ACI");
    if (status != KOP_SUCCESS) return status;
    // Declared after the tools claim, so C++ destroys it first on each return path.
    KopRuvikOwnershipUnlessHeld ownership(handle);
    status = ownership.Take(0);
    if (status != KOP_SUCCESS) return status;
    uint32_t retries = 0;
    // The header has no increment: offset moves on only after a successful read, so a retry
    // repeats the same page.
    for (uint32_t offset = 0; offset < flash;) {
        // The buffer takes exactly the flash's bytes, also when they are not a whole number of pages.
        const uint32_t page = flash - offset < DRAVO_SR_SECTOR_SIZE_IN_BYTES ? flash - offset
                                                                             : DRAVO_SR_SECTOR_SIZE_IN_BYTES;
        if (dravo_aci_read_nvm(&state->hw, 0, offset, static_cast<uint16_t>(page), buffer + offset, true, false) !=
            DRAVO_SUCCESS) {
            KopDebugPrint(kRvModLog, "ERROR: Flash read failed");
            const RvRetry next = RvRetryBusyRead(handle, state, &retries, "ERROR: AQ 0x0701 failed", &status);
            if (next == RvRetry::Again) continue;
            // Ownership lost while trying again is not given back at the end.
            if (next == RvRetry::Lost) ownership.Forget();
            return status;
        }
        retries = 0;
        // Offsets advance by whole sectors, so with 4096-byte pages the callback runs at 0,
        // 2560000, 5120000 and so on. For an 8 MiB flash the second call reports 30. The value 100
        // is not reported, as offset stays below the flash size.
        if (progress != nullptr && offset % kRvProgressStep == 0) progress(static_cast<uint8_t>(offset * 100 / flash));
        offset += page;
    }
    return KOP_SUCCESS;
}

// ---- combo images ----

uint32_t _KopRuvikGetShadowRamValidBankOffsetFromImage(KOP_ADAPTER_HANDLE, const uint8_t* image, uint32_t length,
                                                       uint32_t* offset) {
    if (image == nullptr || length == 0 || offset == nullptr) return KOP_INVALID_PARAMETER;
    // Each bank is judged by its own mark and the shared chooser settles the result, including the
    // case of both being marked alike.
    return _KopRuvikChooseValidBank(RvImageBankValid(image, length, KOP_RUVIK_SR_BANK_0),
                                    RvImageBankValid(image, length, KOP_RUVIK_SR_BANK_1),
                                    "ERROR: both banks marked %s", offset);
}

uint32_t _KopRuvikGetFlashModuleSizeFromBuffer(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* image,
                                               uint32_t length, uint32_t* size) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s", __func__);
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s", "_KopRuvikGetShadowRamValidBankOffsetFromImage");
    if (image == nullptr || length == 0 || size == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t bank = 0;
    // This comes before the module is looked at, so an image without a usable bank fails even for
    // shadow RAM, whose size is a constant.
    const uint32_t status = _KopRuvikGetShadowRamValidBankOffsetFromImage(handle, image, length, &bank);
    if (status != KOP_SUCCESS) return status;
    if (module == KOP_RUVIK_MODULE_SHADOW_RAM) {
        *size = KOP_RUVIK_SR_BANK_BYTES;
        return KOP_SUCCESS;
    }
    // A module this generation does not have has no size: refused rather than answered with the
    // caller's output left as it was.
    const RvModuleRow* row = FindRvModule(module);
    if (row == nullptr) return KOP_INVALID_PARAMETER;
    uint16_t word = 0;
    // The size word is looked up inside the valid bank: for the NVM module, word 0x43 is the two
    // bytes at bank + 0x86.
    if (!RvImageWord(image, length, uint64_t{bank} + 2u * row->SizeWord, &word)) return KOP_FLASH_IMAGE_BAD;
    *size = uint32_t{word} * KOP_RUVIK_MODULE_UNIT;
    return KOP_SUCCESS;
}

// The image counterpart of the adapter lookup, with the same rule for the second bank. The result
// counts from the start of the image and is not compared with its length here; a caller that
// follows it must do that.
uint32_t _KopRuvikGetFlashModuleOffsetFromImage(KOP_ADAPTER_HANDLE handle, const uint8_t* image, uint32_t length,
                                                uint32_t module, uint32_t* offset) {
    if (offset == nullptr || !_KopRuvikIsFlashModuleSupported(handle, module)) return KOP_INVALID_PARAMETER;
    if (image == nullptr || length == 0) {
        KopDebugPrint(kRvModLog, "ERROR: Failed to get Shadow Ram offset from image.");
        return KOP_INVALID_PARAMETER;
    }
    uint32_t bank = 0;
    uint32_t status = _KopRuvikGetShadowRamValidBankOffsetFromImage(handle, image, length, &bank);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kRvModLog, "ERROR: Failed to get Shadow Ram offset from image.");
        return status;
    }
    if (module == KOP_RUVIK_MODULE_SHADOW_RAM) {
        *offset = bank;
        return KOP_SUCCESS;
    }
    // Cannot be null: the support test passed and shadow RAM has already returned.
    const RvModuleRow* row = FindRvModule(module);
    uint16_t pointer = 0;
    uint16_t control = 0;
    if (!RvImageWord(image, length, uint64_t{bank} + 2u * row->PointerWord, &pointer) ||
        !RvImageWord(image, length, uint64_t{bank} + 2u * kRvControlWord, &control)) {
        return KOP_FLASH_IMAGE_BAD;
    }
    // The pointer counts from the start of the image, not of the shadow-RAM bank, so bank is not
    // added.
    const uint32_t start = RvPointerToOffset(pointer);
    KopDebugPrint(kRvModLog, "Module 0x%X%s offset in image: 0x%X", module, row->Label, start);
    uint32_t size = 0;
    // The cast only satisfies the parameter type; the callee reads the image without writing to
    // it.
    status = _KopRuvikGetFlashModuleSizeFromBuffer(handle, module, const_cast<uint8_t*>(image), length, &size);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kRvModLog, "ERROR: Failed to read Module size from image.");
        return status;
    }
    *offset = start + ((control & row->SecondBankBit) != 0 ? size : 0);
    return KOP_SUCCESS;
}

// Hands back a pointer into the caller's image, not a copy, so it is valid only as long as that
// buffer. Both outputs are written after all checks have passed and stay untouched on failure.
uint32_t _KopRuvikGetModuleFromComboImage(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* image,
                                          uint32_t length, uint8_t** module_data, uint32_t* module_size) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (!_KopRuvikIsFlashModuleSupported(handle, module) || module_data == nullptr || module_size == nullptr) {
        return KOP_INVALID_PARAMETER;
    }
    uint32_t size = 0;
    // Any failure of the two lookups becomes a bad-image result, a null or empty image included.
    if (_KopRuvikGetFlashModuleSizeFromBuffer(handle, module, image, length, &size) != KOP_SUCCESS) {
        KopDebugPrint(kRvModLog, "ERROR: Failed to read Module size from image.");
        return KOP_FLASH_IMAGE_BAD;
    }
    uint32_t offset = 0;
    if (_KopRuvikGetFlashModuleOffsetFromImage(handle, image, length, module, &offset) != KOP_SUCCESS) {
        KopDebugPrint(kRvModLog, "ERROR: Failed to read Module offset from image.");
        return KOP_FLASH_IMAGE_BAD;
    }
    // An offset equal to the length passes here, but then the next check lets through only a
    // module of size 0.
    if (offset > length) {
        KopDebugPrint(kRvModLog, "ERROR: Module offset = %x exceeds buf size = %x", offset, length);
        return KOP_INVALID_PARAMETER;
    }
    // Callers read the whole module from the pointer: it must end inside the image.
    if (uint64_t{offset} + size > length) {
        KopDebugPrint(kRvModLog, "ERROR: Module at offset %x with size %x runs past buf size = %x", offset, size,
                      length);
        return KOP_FLASH_IMAGE_BAD;
    }
    *module_data = image + offset;
    *module_size = size;
    return KOP_SUCCESS;
}
