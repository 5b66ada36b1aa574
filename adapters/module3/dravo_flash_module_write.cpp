// Adapter module 3: Tovik and Sarvo-family module updates, module-by-module and combo-image writes,
// the debug-mode image write and verify, and the PHY image reload.
//
// Tovik stages a new module in the free provisioning area and exchanges the pointer words; the Sarvo
// family stages it there under the image-update bit of SW_FW_SYNC and lets the firmware authenticate
// it (the firmware exchanges the pointers).
#include "dravo_flash_module.h"

#include <cstring>
#include <vector>

#include "dravo_eeprom_image.h"
#include "dravo_i.h"
#include "dravo_i_sarvo_fw.h"
#include "dravo_osdep.h"
#include "dravo_sarvo.h"
#include "dravo_swfw_tovik.h"
#include "kop.h"
#include "kopgeneric.h"
#include "kopmemory.h"

// The helpers of this file (a named namespace: unity builds join the module's files).
namespace fmw {

constexpr uint32_t kDbg = KOP_DEBUG_FLASH;
constexpr uint32_t kDbgEepromPart = KOP_DEBUG_EEPROM | KOP_DEBUG_FLASH;
constexpr uint32_t kModuleShadowRam = 0, kModuleOptionRom = 7, kModulePhy = 9, kModuleFirmware = 21;
constexpr uint32_t kModuleFpa = 30;
// The range scanned by WriteProtected. It leaves out module 0, which the combo writers send
// separately through the EEPROM path, and module 30, the free area itself. Raising kLastListed
// also grows the list array there, because the array is sized by it.
constexpr uint32_t kFirstListed = 1, kLastListed = 27;
// Bit 15 of a pointer word marks a pointer counted in 4 KB units; the low 15 bits are the count.
constexpr uint16_t kPointerIn4K = 0x8000;
constexpr uint16_t kPointerCorrupted = 0xFFFF;
constexpr uint32_t kKB = 1024;
constexpr uint32_t kTovikFirmwareWord = 15;
// The combo write must carry these two words over from the device, see KeepFreeArea.
constexpr uint32_t kSarvoFpaPointerWord = 64, kSarvoFpaSizeWord = 65;
constexpr uint32_t kSarvoPhyVersionWord = 25;
// Offset of the high byte; the low byte follows at 0x5FF, so a module needs at least 0x600 bytes
// to carry a version.
constexpr uint32_t kPhyVersionInModule = 0x5FE;  // big-endian
constexpr uint32_t kImageUpdateInProgress = 1u << 9;  // SW_FW_SYNC
constexpr uint32_t kGrcPhyReload = 1u << 6;
constexpr uint32_t kPhyDevice = 30;
constexpr uint32_t kPhyReloadClear = 0xC474, kPhyReloadSet = 0xC442;
constexpr uint32_t kPhyReloadWaitMs = 1000;
constexpr uint32_t kWordSarvoChecksum = 63;
constexpr uint32_t kSkipValidation = 0x20;  // combo-image write flag

// Declared ahead because the tables below store its address, while its body needs helpers that
// come later.
uint32_t TovikWriteShared(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t flags,
                          KOP_PROGRESS_CALLBACK progress);
uint32_t SarvoWriteShared(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t flags,
                          KOP_PROGRESS_CALLBACK progress);

// What separates the two generations for the shared code: the flag picks checks and error codes,
// the names go into log lines, and the two pointers lead to the matching writers.
struct Generation {
    bool Tovik;
    const char* UpdateName;
    const char* ProtectedName;
    const char* SharedName;
    uint32_t (*WriteModule)(KOP_ADAPTER_HANDLE, uint32_t, uint8_t*, uint32_t*);
    uint32_t (*WriteShared)(KOP_ADAPTER_HANDLE, uint8_t*, uint32_t, uint32_t, KOP_PROGRESS_CALLBACK);
};
const Generation kTovik{true, "_KopTovikUpdateFlashModule", "_KopTovikWriteProtectedFlashImageEx",
                        "_KopTovikWriteSharedFlashImageEx", _KopTovikWriteFlashModule, TovikWriteShared};
const Generation kSarvo{false, "_KopSarvoUpdateFlashModule", "_KopSarvoWriteProtectedFlashImageEx",
                        "_KopSarvoWriteSharedFlashImageEx", _KopSarvoWriteFlashModule, SarvoWriteShared};

// With bit 15 set the low bits are scaled: 0x8012 gives 0x12 * 4096 = 0x12000. Without it the word
// comes back unchanged. The corrupted value 0xFFFF must be filtered out first, since it would
// decode to 0x7FFF000.
uint32_t DecodePointer(uint16_t word) {
    return (word & kPointerIn4K) != 0 ? uint32_t{word & 0x7FFFu} * 4 * kKB : word;
}

// The offsets differ between devices, so a register is named by its map index and looked up in the
// table held in the adapter's state.
uint32_t Register(KOP_ADAPTER_HANDLE handle, dravo_reg_map_index entry) {
    return _KopDravoGetFamilyState(handle)->hw.reg_map[entry];
}

// A copy of the image's valid shadow-RAM bank, owned here.
struct BankCopy {
    // Freed by the destructor. Pass the struct by reference: an implicit copy would share this
    // pointer and free it twice.
    uint16_t* Words = nullptr;
    // Counted in 16-bit words, not bytes: a bank of 4096 bytes gives 2048.
    uint32_t Count = 0;
    ~BankCopy() { KOP_FREE(Words); }
    // Call it once per object, since Words is replaced without freeing an earlier buffer. On
    // failure Count stays 0.
    uint32_t From(const uint8_t* bank, uint32_t bytes) {
        Words = static_cast<uint16_t*>(KOP_ALLOCATE(bytes));
        if (Words == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
        std::memcpy(Words, bank, bytes);
        Count = bytes / 2;
        return KOP_SUCCESS;
    }
};

// ---- updates ----

uint32_t Update(KOP_ADAPTER_HANDLE handle, const Generation& g, uint32_t module, uint32_t offset, uint8_t* data,
                uint32_t length) {
    // The generations report the same mistake differently: Tovik has its own code for a bad
    // handle, while Sarvo folds it into KOP_INVALID_PARAMETER. Callers may depend on either, so
    // keep the split.
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) {
        if (!g.Tovik) KopDebugPrint(kDbg, "ERROR: Invalid parameters.\n");
        return g.Tovik ? KOP_ADAPTER_HANDLE_INVALID : KOP_INVALID_PARAMETER;
    }
    // Tovik too refuses a missing buffer: a partial update would copy from it.
    if (data == nullptr || length == 0) {
        if (!g.Tovik) KopDebugPrint(kDbg, "ERROR: Invalid parameters.\n");
        return KOP_INVALID_PARAMETER;
    }
    if (!KopIsFlashModuleSupported(handle, module)) {
        return g.Tovik ? KOP_MODULE_DOES_NOT_SUPPORT_DEVICE : KOP_INVALID_PARAMETER;
    }
    uint32_t size = 0;
    // A size of 0 is refused here for Sarvo. For Tovik it falls through to the range test below,
    // where every offset is >= 0, and ends as KOP_FLASH_IMAGE_BAD.
    if (KopGetFlashModuleSize(handle, module, &size) != KOP_SUCCESS || (!g.Tovik && size == 0)) {
        KopDebugPrint(kDbg, "Error reading module size.\n");
        return KOP_FLASH_DOES_NOT_EXIST;
    }
    if (!g.Tovik) {
        // Starts at 0, so if the query stores nothing the non-zero module size fails the next
        // comparison and the update is refused.
        uint32_t flash_size = 0;
        KopGetFlashSize(handle, &flash_size);
        if (size > flash_size) {
            KopDebugPrint(kDbg, "ERROR: Module size 0x%X exceeds flash size 0x%X\n", size, flash_size);
            return KOP_FLASH_IMAGE_BAD;
        }
    }
    // The sum is taken in 64 bits because it could wrap in 32: offset 0x1000 with length
    // 0xFFFFF000 would come to 0 and pass. A range that ends exactly at the module size is
    // allowed.
    if (offset >= size || uint64_t{offset} + length > size) {
        KopDebugPrint(kDbg, "Error: Requested Offset+BufferSize overlaps module size.\n");
        return KOP_FLASH_IMAGE_BAD;
    }
    uint32_t status = KOP_SUCCESS;
    // From offset 0 the data goes to the writer with its own length, even when it is shorter than
    // the module; nothing is read back or merged.
    if (offset == 0) {
        status = g.WriteModule(handle, module, data, &length);
    } else {
        // A partial update rewrites the whole module with the new bytes merged in.
        auto* merged = static_cast<uint8_t*>(KOP_ALLOCATE(size));
        if (merged == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
        std::memset(merged, 0xFF, size);
        // The old contents must be complete before merging. If they cannot be read the flash is
        // left untouched, as nothing has been written yet.
        if (KopReadFlashModule(handle, module, 0, merged, size) != KOP_SUCCESS) {
            KOP_FREE(merged);
            KopDebugPrint(kDbg, "Error reading module %d.\n", static_cast<int>(module));
            return KOP_FLASH_READ_FAILED;
        }
        // The range test above keeps this inside the buffer. With size 0x1000, offset 0x200 and
        // length 0x10, bytes 0x200 to 0x20F are replaced and all 0x1000 bytes are written.
        std::memcpy(merged + offset, data, length);
        uint32_t whole = size;
        status = g.WriteModule(handle, module, merged, &whole);
        KOP_FREE(merged);
    }
    // The writer's own status is folded into one code here; the detailed one appears in the log
    // line of the exported writer.
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kDbg, "Error writing module %d.\n", static_cast<int>(module));
        return KOP_FLASH_WRITE_FAILED;
    }
    return KOP_SUCCESS;
}

// Used by the exported update functions and by WriteProtected, so a module that fails during a
// whole-image write is logged in the same way as a single update.
uint32_t UpdateLogged(KOP_ADAPTER_HANDLE handle, const Generation& g, uint32_t module, uint32_t offset,
                      uint8_t* data, uint32_t length) {
    DRAVO_DEBUGFUNC();
    const uint32_t status = Update(handle, g, module, offset, data, length);
    if (status != KOP_SUCCESS) KopDebugPrint(kDbg, "Error: %s returned %x\n", g.UpdateName, status);
    return status;
}

// ---- module writes ----

// Exchanges the values of two shadow-RAM words (the same word: nothing to do).
uint32_t SwapWords(KOP_ADAPTER_HANDLE handle, uint32_t a, uint32_t b) {
    // The PHY module of Tovik takes this exit: it is rewritten in place, so both of its word
    // numbers are the same.
    if (a == b) return KOP_SUCCESS;
    uint16_t value_a = 0, value_b = 0;
    // Both values are read before either is written, so a failed read changes nothing. Here a and
    // b are word numbers, while the values are the pointers stored in them.
    if (KopReadEeprom16(handle, a, &value_a) != KOP_SUCCESS || KopReadEeprom16(handle, b, &value_b) != KOP_SUCCESS) {
        return KOP_FAILED_READ_EEPROM_EEPROM_IMAGE;
    }
    if (KopWriteEeprom16(handle, a, value_b) != KOP_SUCCESS || KopWriteEeprom16(handle, b, value_a) != KOP_SUCCESS) {
        return KOP_EEPROM_WRITE_FAILURE;
    }
    return KOP_SUCCESS;
}

// For a module that goes to the free area, the data is completely written before a pointer moves.
// A failed flash write therefore leaves the pointers on the old module.
uint32_t TovikWriteModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* data, uint32_t length) {
    if (data == nullptr || length == 0 || !KopIsFlashModuleSupported(handle, module)) return KOP_INVALID_PARAMETER;
    // The option ROM and the PHY firmware are rewritten in place; the others go to the free area.
    const bool in_place = module == kModuleOptionRom || module == kModulePhy;
    // Offset and size below belong to the destination, so the length is tested against the free
    // area and not against the module's present size. A length equal to the area size fits.
    const uint32_t area = in_place ? module : kModuleFpa;
    uint32_t area_offset = 0, area_size = 0;
    if (KopGetFlashModuleOffset(handle, area, &area_offset) != KOP_SUCCESS) return KOP_RESOURCE_UNAVAILABLE;
    if (KopGetFlashModuleSize(handle, area, &area_size) != KOP_SUCCESS) return KOP_FLASH_IMAGE_BAD;
    if (area_size < length) {
        KopDebugPrint(kDbg, "Module too big for provisioning area.\n");
        return KOP_FLASH_DEVICE_TOO_SMALL_IMAGE;
    }
    KopDebugPrint(kDbg, "Writing new image to free area\n");
    if (KopWriteFlashRegion(handle, data, length, area_offset, nullptr) != KOP_SUCCESS) return KOP_FLASH_WRITE_FAILED;
    // The option ROM was rewritten in place, so its pointer already leads to the new data and no
    // shadow-RAM word has to change.
    if (module == kModuleShadowRam || module == kModuleOptionRom) return KOP_SUCCESS;

    // The new module goes into service and the old one becomes the free area.
    uint8_t module_word = 0, area_word = 0;
    // These calls give the number of the shadow-RAM word that holds a pointer, not the pointer
    // itself; SwapWords reads and exchanges the contents.
    KopGetFlashModulePointer(handle, module, &module_word);
    // For the PHY the same module is asked for twice, which turns the exchange into a no-op while
    // the CRC and checksum step still runs.
    KopGetFlashModulePointer(handle, module == kModulePhy ? kModulePhy : kModuleFpa, &area_word);
    const uint32_t status = SwapWords(handle, module_word, area_word);
    if (status != KOP_SUCCESS) return status;
    // Has to follow the exchange, since the pointer words are part of the shadow RAM whose
    // checksum is renewed here.
    if (KopUpdateManageabilityCrcsAndChecksum(handle) != KOP_SUCCESS) return KOP_FAILED_CALCULATE_MANAGEABILITY_CRC;
    // The reload's status is not passed on: the new image is already in the flash at this point.
    if (module == kModulePhy) KopReloadPhyImage(handle);
    return KOP_SUCCESS;
}

// The Sarvo family's free area: where word 64 points, as large as the module-30 size says.
uint32_t SarvoFreeArea(KOP_ADAPTER_HANDLE handle, uint32_t* offset, uint32_t* size) {
    uint16_t word = 0;
    if (KopReadEeprom16(handle, kSarvoFpaPointerWord, &word) != KOP_SUCCESS) return KOP_RESOURCE_UNAVAILABLE;
    // Tested before decoding, because 0xFFFF also has bit 15 set and would pass for an ordinary 4
    // KB pointer.
    if (word == kPointerCorrupted) {
        KopDebugPrint(kDbg, "Shadow RAM pointer corrupted!\n");
        return KOP_RESOURCE_UNAVAILABLE;
    }
    *offset = DecodePointer(word);
    if (KopGetFlashModuleSize(handle, kModuleFpa, size) != KOP_SUCCESS) return KOP_FLASH_DOES_NOT_EXIST;
    return KOP_SUCCESS;
}

// Sets or clears SW_FW_SYNC's image-update bit under the register semaphore (a bare read of the
// register would take that semaphore and keep it). Answers whether the bit was set before.
bool SarvoUpdateBit(KOP_ADAPTER_HANDLE handle, bool set) {
    dravo_hw* hw = &_KopDravoGetFamilyState(handle)->hw;
    // The semaphore covers the read and the write together, so that another holder cannot change
    // the register between them.
    const bool taken = dravo_get_swfw_sync_semaphore(hw) == DRAVO_SUCCESS;
    const uint32_t sync = Register(handle, DRAVO_REG_SW_FW_SYNC);
    uint32_t value = 0;
    KopReadMacRegister32(handle, sync, &value);
    const bool was_set = (value & kImageUpdateInProgress) != 0;
    // Another tool's bit is left alone.
    if (set != was_set) {
        // Only bit 9 changes: 0x0004 becomes 0x0204 when setting, and 0x0204 goes back to 0x0004
        // when clearing. The other bits are written back as they were read.
        KopWriteMacRegister32(handle, sync, set ? value | kImageUpdateInProgress : value & ~kImageUpdateInProgress);
    }
    // Released only if this call obtained it; otherwise the release could drop a semaphore that
    // someone else holds.
    if (taken) dravo_release_swfw_sync_semaphore(hw);
    return was_set;
}

// Writes the module into the free area while SW_FW_SYNC's image-update bit says so to other tools.
uint32_t SarvoStage(KOP_ADAPTER_HANDLE handle, uint8_t* data, uint32_t length, uint32_t area_offset) {
    // A bit that was already set belongs to another update, so this path returns without clearing
    // it.
    if (SarvoUpdateBit(handle, true)) {
        KopDebugPrint(kDbg, "Another image update in progress, wait until it's finished and retry\n");
        return KOP_DIFFERENT_INSTANCE_IMAGE_UPDATE_PROGRESS;
    }
    // The result is held until the bit has been cleared, so a failed write gives the bit up as
    // well. An early return between the two calls would leave other tools waiting.
    const uint32_t written = KopWriteFlashRegion(handle, data, length, area_offset, nullptr);
    SarvoUpdateBit(handle, false);
    return written == KOP_SUCCESS ? KOP_SUCCESS : KOP_FLASH_WRITE_FAILED;
}

// The bytes a staging is about to overwrite, when they are a module in service: a module whose
// pointer word is the free area's own (module 22 of the embedded variants) is staged over itself, and
// a refused authentication must find it as it was. Empty when nothing needs keeping; false when the
// flash could not be read.
bool SarvoKeepStagedOver(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t area_offset, uint32_t length,
                         std::vector<uint8_t>* kept) {
    uint8_t word = 0;
    // A pointer lookup that fails also counts as nothing to keep. The free area itself is left out
    // first, as its contents are meant to be overwritten.
    if (module == kModuleFpa || KopGetFlashModulePointer(handle, module, &word) != KOP_SUCCESS ||
        word != kSarvoFpaPointerWord) {
        return true;
    }
    // Rounded up to whole 32-bit reads: a length of 0x1001 gives a buffer of 0x1004 bytes, filled
    // by the loop in steps of 4.
    kept->assign((length + 3) & ~3u, 0);
    for (uint32_t at = 0; at < kept->size(); at += 4) {
        uint32_t value = 0;
        if (KopReadFlash32(handle, area_offset + at, &value) != KOP_SUCCESS) return false;
        std::memcpy(kept->data() + at, &value, sizeof value);
    }
    // Drops the padding again, so the buffer holds exactly the bytes the staging replaces. The
    // caller restores the same length from it.
    kept->resize(length);
    return true;
}

uint32_t SarvoWriteModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* data, uint32_t length) {
    // On an FPGA device a PHY update counts as done without touching anything. The test comes
    // before the argument checks, so even a null buffer gives success here.
    if (module == kModulePhy && _KopDravoGetFamilyState(handle)->hw.mac.fpga_device) return KOP_SUCCESS;
    if (data == nullptr || length == 0 || !KopIsFlashModuleSupported(handle, module)) return KOP_INVALID_PARAMETER;
    uint32_t area_offset = 0, area_size = 0;
    // Looked up anew for each module, because an accepted module changes where the free area lies.
    uint32_t status = SarvoFreeArea(handle, &area_offset, &area_size);
    if (status != KOP_SUCCESS) return status;
    if (area_size < length) {
        KopDebugPrint(kDbg, "Module too big for provisioning area.\n");
        return KOP_FLASH_DEVICE_TOO_SMALL_IMAGE;
    }
    KopDebugPrint(kDbg, "Upgrading NVM module - redirecting writes to 1st free area\n");

    // A new manageability firmware resets the shadow RAM: keep the whole EEPROM to write it back.
    uint16_t* saved = nullptr;
    uint32_t saved_words = 0;
    if (module == kModuleFirmware) {
        status = KopGetEepromSize(handle, &saved_words);
        if (status != KOP_SUCCESS) return status;
        // The extra word keeps the request above zero bytes even if the EEPROM reports no words.
        saved = static_cast<uint16_t*>(KOP_ALLOCATE(size_t{saved_words} * 2 + 2));
        if (saved == nullptr) return KOP_NOT_ENOUGH_SPACE;
        // Must happen before staging, while the device still holds its own settings. A failed read
        // ends the update with the flash unchanged.
        status = KopReadEepromBuffer16(handle, 0, saved_words, saved);
        if (status != KOP_SUCCESS) {
            KOP_FREE(saved);
            return status;
        }
    }
    std::vector<uint8_t> kept;
    // Has to run before the staging below, which overwrites the very bytes it saves.
    if (!SarvoKeepStagedOver(handle, module, area_offset, length, &kept)) {
        KOP_FREE(saved);
        return KOP_FLASH_READ_FAILED;
    }
    KopDebugPrint(kDbg, "Writing new image to free area\n");
    status = SarvoStage(handle, data, length, area_offset);
    if (status == KOP_SUCCESS) {
        // Runs after SarvoStage has cleared the image-update bit again. If staging failed the
        // firmware is not asked at all, so an incomplete module is never offered to it.
        status = _KopSarvoAuthenticateFlashModule(handle, module);
        // Refused: the module that was in service comes back.
        if (status != KOP_SUCCESS && !kept.empty()) SarvoStage(handle, kept.data(), length, area_offset);
    }
    if (status == KOP_SUCCESS && module == kModuleFirmware) {
        KopDebugPrint(kDbg, "Reverting MAC Address and RW words\n");
        // The 1 asks for the MAC addresses to be written too, since the saved copy holds the
        // device's own. If this step fails the function returns its status, although the firmware
        // module has already been accepted.
        status = KopWriteSharedEepromImage(handle, saved, saved_words, 1, 0, nullptr);
    }
    KOP_FREE(saved);
    if (status == KOP_SUCCESS && module == kModulePhy) {
        // Both version bytes must lie inside the module: the test passes from a length of 0x600
        // on. A shorter module skips the version word but is still reloaded.
        if (length > kPhyVersionInModule + 1) {
            // High byte first: 0x12 at 0x5FE and 0x34 at 0x5FF give 0x1234.
            const uint16_t version =
                static_cast<uint16_t>(data[kPhyVersionInModule] << 8 | data[kPhyVersionInModule + 1]);
            KopWriteEeprom16(handle, kSarvoPhyVersionWord, version);
        }
        KopReloadPhyImage(handle);
    }
    return status;
}

// ---- module-by-module image writes ----

uint32_t WriteProtected(KOP_ADAPTER_HANDLE handle, const Generation& g, uint8_t* image, uint32_t length,
                        uint32_t flags, KOP_PROGRESS_CALLBACK progress) {
    // One slot for each module number from 1 to 27, so the list cannot overflow even if all are
    // supported.
    uint32_t listed[kLastListed] = {};
    uint32_t count = 0;
    for (uint32_t m = kFirstListed; m <= kLastListed; ++m) {
        // Packs the supported modules in ascending order, which is also the order in which they
        // are written.
        if (KopIsFlashModuleSupported(handle, m)) listed[count++] = m;
    }
    if (progress != nullptr) progress(0);
    if (count == 0) return g.Tovik ? KOP_INVALID_PARAMETER : KOP_DRAVO_NO_MODULE_TO_UPDATE;

    // Returned for Tovik only, and it reflects the last module handled: an empty module followed
    // by a written one ends in success, while an empty one at the end gives
    // KOP_FLASH_REGION_EMPTY.
    uint32_t result = KOP_SUCCESS;
    bool any = false;  // a module updated or found empty
    for (uint32_t k = 1; k <= count; ++k) {
        const uint32_t m = listed[k - 1];
        // A skipped module neither moves the progress nor sets the flag above.
        if (m == kModuleOptionRom && (flags & KOP_SHARED_IMAGE_SKIP_MODULE_7) != 0) continue;
        uint8_t* data = nullptr;
        uint32_t size = 0;
        const uint32_t found = KopGetModuleFromComboImage(handle, m, image, length, &data, &size);
        if (found == KOP_FLASH_REGION_EMPTY) {
            KopDebugPrint(kDbg, "Warning: Empty module pointer %x\n", m);
            if (g.Tovik) result = KOP_FLASH_REGION_EMPTY;
            any = true;
            continue;
        }
        if (found != KOP_SUCCESS) {
            KopDebugPrint(kDbg, "Error: Problem updating module %x\n", m);
            return g.Tovik ? KOP_FLASH_IMAGE_BAD : KOP_DRAVO_MODULE_UPDATE_FAILED_BASE + m;
        }
        // The first failure ends the loop, and modules written before it stay written. The 0
        // offset makes each one a whole-module write.
        if (UpdateLogged(handle, g, m, 0, data, size) != KOP_SUCCESS) {
            KopDebugPrint(kDbg, "Error: Problem updating module %x\n", m);
            return KOP_DRAVO_MODULE_UPDATE_FAILED_BASE | m;
        }
        // Progress counts modules and not bytes: the second of five reports 40. An empty or
        // skipped last module means 100 is not reported from here.
        if (progress != nullptr) progress(static_cast<uint8_t>(100 * k / count));
        result = KOP_SUCCESS;
        any = true;
    }
    if (g.Tovik) return result;
    // Besides the option ROM skip, each pass through the loop either sets the flag or returns. The
    // error is therefore reached only when module 7 is the sole supported module and was skipped,
    // and it then carries the number 7.
    return any ? KOP_SUCCESS : KOP_DRAVO_MODULE_UPDATE_FAILED_BASE + listed[count - 1];
}

uint32_t WriteProtectedLogged(KOP_ADAPTER_HANDLE handle, const Generation& g, uint8_t* image, uint32_t length,
                              uint32_t flags, KOP_PROGRESS_CALLBACK progress) {
    DRAVO_DEBUGFUNC();
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    const uint32_t status = WriteProtected(handle, g, image, length, flags, progress);
    if (status != KOP_SUCCESS) KopDebugPrint(kDbg, "Error: %s returned %x\n", g.ProtectedName, status);
    return status;
}

// ---- combo images ----

uint32_t WriteEepromPart(KOP_ADAPTER_HANDLE handle, BankCopy& bank, uint32_t flags) {
    KopDebugPrint(kDbgEepromPart, "Writing EEPROM portion of shared flash image.\n");
    // With the flag the addresses found in the image are written; without it the EEPROM writer
    // gets 0.
    const uint8_t write_addresses = (flags & KOP_SHARED_IMAGE_KEEP_IMAGE_MACS) != 0 ? 1 : 0;
    return KopWriteSharedEepromImage(handle, bank.Words, bank.Count, write_addresses, 0, nullptr);
}

uint32_t TovikWriteShared(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t flags,
                          KOP_PROGRESS_CALLBACK progress) {
    // Comes before the handle check, so a null handle gives KOP_INVALID_PARAMETER here and not
    // KOP_ADAPTER_HANDLE_INVALID.
    if (handle == nullptr || image == nullptr) {
        KopDebugPrint(kDbg, "Invalid input\n");
        return KOP_INVALID_PARAMETER;
    }
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    uint16_t word = 0;
    const uint32_t read = KopReadEeprom16(handle, kTovikFirmwareWord, &word);
    // The firmware pointer serves as a probe for the whole pointer table; 0 and 0xFFFF are taken
    // as unusable. The word counts only if the read succeeded, and other read errors continue on
    // the normal path.
    const bool corrupted = read == KOP_SUCCESS && (word == 0 || word == kPointerCorrupted);
    if (corrupted) KopDebugPrint(kDbg, "Shadow RAM pointer corrupted!\n");
    if (corrupted || read == KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED) {
        // Without module pointers the image goes to the flash as it stands.
        KopDebugPrint(kDbg, "Pointers corrupted\n");
        const uint32_t status = KopGenericWriteSharedFlashImage(handle, image, length, progress);
        if (status != KOP_SUCCESS) KopDebugPrint(kDbg, "Generic write shared flash failed with %08X\n", status);
        return status;
    }
    // The modules go first and the shadow RAM last. Any status but success ends the write here,
    // including KOP_FLASH_REGION_EMPTY, and the EEPROM part is then not written.
    uint32_t status = _KopTovikWriteProtectedFlashImageEx(handle, image, length, flags, progress);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kDbg, "_KopTovikWriteProtectedFlashImageEx failed - %08X\n", status);
        return status;
    }
    uint8_t* bank_bytes = nullptr;
    uint32_t bank_size = 0;
    status = KopGetModuleFromComboImage(handle, kModuleShadowRam, image, length, &bank_bytes, &bank_size);
    if (status == KOP_FLASH_REGION_EMPTY) {
        KopDebugPrint(kDbg, "Warning: Empty module pointer %x\n", kModuleShadowRam);
        return KOP_FLASH_REGION_EMPTY;
    }
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kDbg, "Error: Problem updating module %x\n", kModuleShadowRam);
        return KOP_FLASH_IMAGE_BAD;
    }
    BankCopy bank;
    // The writer works on a copy, so the caller's image keeps its bytes.
    if (bank.From(bank_bytes, bank_size) != KOP_SUCCESS) return KOP_RESOURCE_ALLOCATION_FAILED;
    if (WriteEepromPart(handle, bank, flags) != KOP_SUCCESS) {
        KopDebugPrint(kDbg, "Error: Problem updating module %x\n", kModuleShadowRam);
        return KOP_EEPROM_WRITE_FAILURE;
    }
    return KOP_SUCCESS;
}

// Puts the device's free-area pointer and size into the bank about to be written.
uint32_t KeepFreeArea(KOP_ADAPTER_HANDLE handle, BankCopy& bank) {
    // Staging finds its target through word 64 on the device. Writing the image's own value would
    // send the next module to wherever the image expects free space, which on this device may hold
    // a module in service.
    for (const uint32_t word : {kSarvoFpaPointerWord, kSarvoFpaSizeWord}) {
        uint16_t value = 0;
        const uint32_t status = KopReadEeprom16(handle, word, &value);
        if (status != KOP_SUCCESS) return status;
        // A bank too short to contain the word is left alone.
        if (word < bank.Count) bank.Words[word] = value;
    }
    return KOP_SUCCESS;
}

uint32_t SarvoWriteShared(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t flags,
                          KOP_PROGRESS_CALLBACK progress) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t status = KOP_SUCCESS;
    // Validation runs only when the skip flag is clear and the programming mode is 0. It comes
    // before the first write, so a refused image leaves the device as it was.
    if ((flags & kSkipValidation) == 0 && KopGetFlashProgrammingMode(handle) == 0) {
        status = KopValidateImageForUpdate(handle, 0xFFFFFFFF, image, length);
        if (status != KOP_SUCCESS) return status;
    }
    uint8_t* bank_bytes = nullptr;
    uint32_t bank_size = 0;
    // Taken out before anything is written, so an image without a usable bank is refused early. An
    // empty bank is an error here as well.
    status = KopGetModuleFromComboImage(handle, kModuleShadowRam, image, length, &bank_bytes, &bank_size);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kDbg, "Error: Problem updating module %x\n", kModuleShadowRam);
        return status;
    }
    BankCopy bank;
    if (bank.From(bank_bytes, bank_size) != KOP_SUCCESS) return KOP_RESOURCE_ALLOCATION_FAILED;
    // The shadow RAM goes first with the device's free area, and again after the modules have
    // exchanged their pointers with it.
    for (int pass = 0; pass < 2; ++pass) {
        // The first pass writes the shadow RAM alone; the second writes the modules and then the
        // shadow RAM once more. If a module fails, the shadow RAM from the first pass stays in
        // place.
        if (pass == 1) {
            status = _KopSarvoWriteProtectedFlashImageEx(handle, image, length, flags, progress);
            if (status != KOP_SUCCESS) return status;
        }
        // Read again on each pass, because the modules written in between move the free area.
        // Reusing the values of the first pass would undo the firmware's last exchange of word 64.
        status = KeepFreeArea(handle, bank);
        if (status == KOP_SUCCESS) status = WriteEepromPart(handle, bank, flags);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kDbg, "Error: Problem updating module %x\n", kModuleShadowRam);
            return status;
        }
    }
    return KOP_SUCCESS;
}

uint32_t WriteSharedLogged(KOP_ADAPTER_HANDLE handle, const Generation& g, uint8_t* image, uint32_t length,
                           uint32_t flags, KOP_PROGRESS_CALLBACK progress) {
    DRAVO_DEBUGFUNC();
    const uint32_t status = g.WriteShared(handle, image, length, flags, progress);
    if (status != KOP_SUCCESS) KopDebugPrint(kDbg, "Error: %s returned %x\n", g.SharedName, status);
    return status;
}

}  // namespace fmw

uint32_t _KopTovikUpdateFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t offset, uint8_t* data,
                                    uint32_t length) {
    return fmw::UpdateLogged(handle, fmw::kTovik, module, offset, data, length);
}

uint32_t _KopSarvoUpdateFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t offset, uint8_t* data,
                                    uint32_t length) {
    return fmw::UpdateLogged(handle, fmw::kSarvo, module, offset, data, length);
}

// A null length counts as 0 and is refused as an invalid parameter. The length is only read, so
// the caller's value stays as it was.
uint32_t _KopTovikWriteFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* data, uint32_t* length) {
    DRAVO_DEBUGFUNC();
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    const uint32_t status = fmw::TovikWriteModule(handle, module, data, length != nullptr ? *length : 0);
    if (status != KOP_SUCCESS) KopDebugPrint(fmw::kDbg, "Error: _KopTovikWriteFlashModule returned %x\n", status);
    return status;
}

// Shares the length handling of the Tovik entry, but a PHY update on an FPGA device succeeds
// before the buffer and length are looked at.
uint32_t _KopSarvoWriteFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* data, uint32_t* length) {
    DRAVO_DEBUGFUNC();
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    const uint32_t status = fmw::SarvoWriteModule(handle, module, data, length != nullptr ? *length : 0);
    if (status != KOP_SUCCESS) KopDebugPrint(fmw::kDbg, "Error: _KopSarvoWriteFlashModule returned %x\n", status);
    return status;
}

// TovikWriteShared comes through this entry too, so a failure inside a combo write is logged under
// this name first and then under that of the combo write.
uint32_t _KopTovikWriteProtectedFlashImageEx(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                             uint32_t flags, KOP_PROGRESS_CALLBACK progress) {
    return fmw::WriteProtectedLogged(handle, fmw::kTovik, image, length, flags, progress);
}

uint32_t _KopSarvoWriteProtectedFlashImageEx(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                             uint32_t flags, KOP_PROGRESS_CALLBACK progress) {
    return fmw::WriteProtectedLogged(handle, fmw::kSarvo, image, length, flags, progress);
}

// Passes no flags, so the option ROM is not skipped.
uint32_t _KopSarvoWriteProtectedFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                           KOP_PROGRESS_CALLBACK progress) {
    return _KopSarvoWriteProtectedFlashImageEx(handle, image, length, 0, progress);
}

uint32_t _KopTovikWriteSharedFlashImageEx(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t flags,
                                          KOP_PROGRESS_CALLBACK progress) {
    return fmw::WriteSharedLogged(handle, fmw::kTovik, image, length, flags, progress);
}

uint32_t _KopSarvoWriteSharedFlashImageEx(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t flags,
                                          KOP_PROGRESS_CALLBACK progress) {
    return fmw::WriteSharedLogged(handle, fmw::kSarvo, image, length, flags, progress);
}

// ---- debug-mode image write and verify ----

uint32_t _KopSarvoPrepareDebugImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length) {
    uint8_t* bank_bytes = nullptr;
    uint32_t bank_size = 0;
    uint32_t status =
        KopGetModuleFromComboImage(handle, fmw::kModuleShadowRam, image, length, &bank_bytes, &bank_size);
    if (status != KOP_SUCCESS) return status;
    // The edits are made on a copy and reach the image only after the checksum has been computed.
    fmw::BankCopy bank;
    if (bank.From(bank_bytes, bank_size) != KOP_SUCCESS) return KOP_RESOURCE_ALLOCATION_FAILED;
    // Must come before the checksum, which has to cover the addresses that will really be in the
    // flash.
    _KopDravoKeepMacAddressesInImage(handle, bank.Words, bank.Count);
    // Kept signed until it has been tested: a negative value is an error code, and cutting it to
    // 16 bits would make it look like a valid checksum.
    const int32_t checksum = dravo_calc_checksum_Sarvo(&_KopDravoGetFamilyState(handle)->hw, bank.Words, bank.Count);
    // A checksum that cannot be taken leaves the image as it came.
    if (checksum < 0) return KOP_EEPROM_IMAGE_BAD;
    // The checksum is stored in word 63, so the bank must hold at least 64 words.
    bank.Words[fmw::kWordSarvoChecksum] = static_cast<uint16_t>(checksum);
    // Writes the edited bank back into the caller's image. Both debug functions below change the
    // buffer they are given.
    std::memcpy(bank_bytes, bank.Words, bank_size);
    return KOP_SUCCESS;
}

uint32_t _KopSarvoDebugWriteFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                       KOP_PROGRESS_CALLBACK progress) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    const uint32_t status = _KopSarvoPrepareDebugImage(handle, image, length);
    if (status != KOP_SUCCESS) return status;
    // Writes the prepared image as one piece, without going module by module or through the free
    // area.
    return KopGenericWriteFlashImage(handle, image, length, progress);
}

uint32_t _KopSarvoDebugVerifyFlash(KOP_ADAPTER_HANDLE handle, uint32_t skip, uint8_t* image, uint32_t length,
                                   uint32_t* mismatch_offset, KOP_PROGRESS_CALLBACK progress) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    // The same preparation as for the write: the flash holds the device's addresses and a matching
    // checksum, so an untouched image would differ at those words.
    const uint32_t status = _KopSarvoPrepareDebugImage(handle, image, length);
    if (status != KOP_SUCCESS) return status;
    return _KopVerifyFlash(handle, skip, image, length, mismatch_offset, progress);
}

// ---- PHY image reload ----

uint32_t _KopTovikReloadPhyImage(KOP_ADAPTER_HANDLE handle) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    const uint32_t grc = fmw::Register(handle, DRAVO_REG_GRC);
    uint32_t value = 0;
    KopReadMacRegister32(handle, grc, &value);
    // Pulses bit 6: it is set and then cleared from the same reading, so 0x100 goes out as 0x140
    // and then as 0x100. The other bits keep their values.
    KopWriteMacRegister32(handle, grc, value | fmw::kGrcPhyReload);
    KopWriteMacRegister32(handle, grc, value & ~fmw::kGrcPhyReload);
    uint16_t word = 0;
    KopReadPhyRegister16Ex(handle, fmw::kPhyDevice, fmw::kPhyReloadClear, &word);
    // Only bit 0 is cleared; the remaining bits are written back as read. This register comes
    // before the one in which bit 0 is set.
    KopWritePhyRegister16Ex(handle, fmw::kPhyDevice, fmw::kPhyReloadClear, static_cast<uint16_t>(word & ~1u));
    // Reset so that a read that stores nothing cannot carry the first register's value into the
    // second.
    word = 0;
    KopReadPhyRegister16Ex(handle, fmw::kPhyDevice, fmw::kPhyReloadSet, &word);
    KopWritePhyRegister16Ex(handle, fmw::kPhyDevice, fmw::kPhyReloadSet, static_cast<uint16_t>(word | 1u));
    // Blocks the caller for a full second to give the PHY time to load the image. The function
    // then returns success without checking the register accesses above.
    KopDelayMilliseconds(fmw::kPhyReloadWaitMs);
    return KOP_SUCCESS;
}
