/*
 * Locates, identifies, sizes, reads and erases an adapter's flash, choosing registers and methods
 * by the numeric MacType. The physical address is stored first; identification then maps a small
 * window, works out the chip id and size, and maps again at the usable size where the part keeps a
 * window. Results live in the handle's FlashInformation, which the queries, erases and image
 * routines read afterwards. Many of them start identification themselves and rely on it returning
 * early once it has been done. The family state carries flags between steps, such as a pin grant
 * that never came or an identification still in progress.
 */
#include "tamb_flash.h"

#include <cstring>

#include "kop.h"
#include "kopdebug.h"
#include "kopdeviceids.h"
#include "kopflash.h"
#include "kopstrings.h"
#include "mell_api.h"
#include "mell_osdep.h"
#include "tamb_eeprom.h"
#include "tamb_flash_modules.h"
#include "tamb_i.h"

namespace {

constexpr const char* kFlashFile = "adapters/module0/tamb_flash";

// Registers.
constexpr uint32_t kFlashCtrl = 0x0;
constexpr uint32_t kFlashEecd = 0x10;
constexpr uint32_t kFlashCtrlExt = 0x18;
constexpr uint32_t kFlashFla = 0x1C;
constexpr uint32_t kFlashFlaNewest = 0x1201C;
constexpr uint32_t kFlashFlop = 0x103C;
constexpr uint32_t kFlashIdNewest = 0x12068;
constexpr uint32_t kFlashConfig66 = 0x5BBC;
constexpr uint32_t kFlashConfig67 = 0x5BFC;

// EECD.
constexpr uint32_t kEecdWriteField = 0x30;
// Both values belong to the two-bit field 0x30, so a change must clear the field before setting
// one of them. The erases use a third setting, with both bits clear.
constexpr uint32_t kEecdWriteEnable = 0x20;
constexpr uint32_t kEecdWriteDisable = 0x10;
constexpr uint32_t kEecdNvmValid = 1u << 8;
constexpr uint32_t kEecdNotProtected = 1u << 9;
constexpr uint32_t kEecdCommit = 1u << 19;
constexpr uint32_t kEecdTrialBit = 1u << 20;

// FLA.
constexpr uint32_t kFlaRequest = 0x10;
constexpr uint32_t kFlaGrant = 0x20;
constexpr uint32_t kFlaBusy = 1u << 30;
constexpr uint32_t kFlaErase = 1u << 31;
// With 100 microseconds between polls, the wait for a grant ends after about one second.
constexpr uint32_t kFlaGrantPolls = 10000;
constexpr uint32_t kFlaGrantPollUs = 100;
// The erase loop sleeps 1 ms per poll, so this bounds it at 100 seconds or a little more.
constexpr uint32_t kFlaErasePolls = 100000;

// Identification.
// The window of the identification: up to the unlock address 0x5555 itself.
constexpr uint32_t kIdWindowBytes = 0x5556;
constexpr uint32_t kChipsetRegisterBytes = 0xA0;
constexpr uint32_t kChipsetRegistersInWindow = 0xE000;
constexpr uint16_t kChipsetFlashId = 0xA086;
constexpr uint16_t kNoFlashId = 0xFFFF;
constexpr uint16_t kProtectedFlashId = 0xFAFA;
constexpr uint32_t kSharedProtectedSize = 0x80000;
constexpr uint32_t kTrialFlashSize = 0x100000;
constexpr uint32_t kTrialBufferBytes = 4096;
constexpr uint32_t kVarnothKeptBytes = 0x2000;
constexpr uint32_t kIoFlashBase = 0x80000;

// The order matters: the family state is looked up only for a handle that passed the first check.
// Code after a successful check dereferences that state without testing it again.
bool FlashValid(KOP_ADAPTER_HANDLE handle) {
    return _KopIsAdapterHandleValid(handle, kFlashFile, __LINE__) && _KopTambGetFamilyState(handle) != nullptr;
}

uint64_t FlashMacId(KOP_ADAPTER_HANDLE handle) { return handle->MacType; }

// A failed read gives 0, so to the caller it looks like a register with no bits set.
uint32_t FlashRead(KOP_ADAPTER_HANDLE handle, uint32_t offset) {
    uint32_t value = 0;
    if (KopReadMacRegister32(handle, offset, &value) != KOP_SUCCESS) return 0;
    return value;
}

void FlashWrite(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value) {
    static_cast<void>(KopWriteMacRegister32(handle, offset, value));
}

// Read-modify-write: the mask bits are cleared, then the new bits are set. A mask of 0 only sets
// bits, and bits of 0 only clears them. EECD 0x130 with mask 0x30 and bits 0x20 becomes 0x120.
void FlashSetField(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t mask, uint32_t bits) {
    FlashWrite(handle, offset, (FlashRead(handle, offset) & ~mask) | bits);
}

// The family state is dereferenced unchecked, so FlashValid must have passed before this is
// called.
bool FlashNvmIsFlash(KOP_ADAPTER_HANDLE handle) {
    const uint64_t id = FlashMacId(handle);
    return (id == 30 || id == 31) && _KopTambGetFamilyState(handle)->hw.nvm.type == mell_nvm_flash_hw;
}

// Marks the flash as absent: sizes 0 and ids 0xFFFF. The stored physical address and the window
// are left alone.
void FlashClear(KOP_FLASH_INFORMATION& flash) {
    flash.FlashSize = 0;
    flash.SerialFlashSize = 0;
    flash.FlashId = kNoFlashId;
    flash.ChipId = kNoFlashId;
}

// A failed mapping leaves the window null, so later code can test the pointer alone. The same byte
// count has to be given to FlashUnmap.
uint32_t FlashMap(KOP_FLASH_INFORMATION& flash, uint32_t bytes) {
    void* window = nullptr;
    const uint32_t status = KopMmapAddress(&window, flash.FlashWindowPhysical, bytes);
    flash.FlashWindow = status == KOP_SUCCESS ? window : nullptr;
    return status;
}

// Does nothing without a window, and nulls the pointer afterwards so that a second call cannot
// unmap twice.
void FlashUnmap(KOP_FLASH_INFORMATION& flash, uint32_t bytes) {
    if (flash.FlashWindow != nullptr) static_cast<void>(KopUnmapAddress(flash.FlashWindow, flash.FlashWindowPhysical, bytes));
    flash.FlashWindow = nullptr;
}

// The size the flash configuration register (0x5BBC or 0x5BFC) gives: 0x10000 << bits 10:8, less
// 0x20000 from 256 KB on unless bit 13 keeps the whole.
uint32_t FlashConfiguredSize(uint32_t config) {
    // Config 0x0300 gives 0x80000 less 0x20000, so 0x60000; 0x2300 has bit 13 set and keeps
    // 0x80000. A size of 0x20000 or less is never reduced.
    const uint32_t size = 0x10000u << ((config >> 8) & 7);
    if (size >= 0x40000 && (config & (1u << 13)) == 0) return size - 0x20000;
    return size;
}

// Finds the chip row of an id and applies it with the size given.
void FlashApplyRow(KOP_ADAPTER_HANDLE handle, uint16_t id, uint32_t size) {
    const KOP_FLASH_CHIP* row = nullptr;
    _KopFindFlashChip(&id, &row);
    _KopApplyFlashChipInformation(handle, row, size);
}

// The chip row a FLOP sector-erase opcode names, applied with 512 KB; false for another opcode.
bool FlashApplyRowFromFlop(KOP_ADAPTER_HANDLE handle) {
    // Bits 15:8 of FLOP hold the sector-erase opcode, the place where
    // _KopTambSetFlashOpcodesInRegisterSet puts it. FLOP 0x5D7C7 yields 0xD7 and so id 0x9D00.
    const uint8_t sector = static_cast<uint8_t>(FlashRead(handle, kFlashFlop) >> 8);
    uint16_t id = 0;
    if (sector == 0xD7) id = 0x9D00;
    if (sector == 0xDB) id = 0x2000;
    if (sector == 0x20) id = 0xBF00;
    if (id == 0) return false;
    FlashApplyRow(handle, id, kSharedProtectedSize);
    return true;
}

// Runs a device-core bit-banged erase and answers a timeout when the pins were not granted on the way.
template <typename Erase>
uint32_t FlashGrantedErase(KOP_ADAPTER_HANDLE handle, Erase erase) {
    if (!FlashValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    // Cleared first so that only a grant missed during this erase counts.
    // _KopTambSerialFlashEnableBitInterface returns nothing and reports a missing grant through
    // this flag.
    state->flash_grant_missing = 0;
    const uint32_t status = erase();
    // The flag outranks the erase's own status, because bit-banging pins that were not granted can
    // still end with a success code.
    if (state->flash_grant_missing != 0) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Flash pins were not granted, the erase did not reach the flash\n");
        return KOP_TIMEOUT_ERROR;
    }
    return status;
}

// The serial pins' idle lines: chip deselected, data out low, clock low.
void FlashIdleLines(KOP_ADAPTER_HANDLE handle) {
    // The chip is deselected before data and clock move, so it does not take those edges for
    // command bits.
    _KopSerialFlashSetChipSelect(handle, 1);
    _KopSerialFlashSetDataOut(handle, 0);
    _KopSerialFlashLowerClock(handle);
}

// A fixed NVM image for the trial detection: the station address, the identity words, the
// configuration words and the pointer words; the rest stays 0xFFFF (word 0x23 among them).
constexpr uint16_t kTrialImage[80] = {
    0x4E7A, 0x0000, 0x0100, 0x0000, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,  // 0x00
    0xFFFF, 0xFFFF, 0x4280, 0x0001, 0x7A4E, 0x7A4E, 0xFFFF, 0x0400,  // 0x08
    0xFFFF, 0x2000, 0x7E14, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,  // 0x10
    0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,  // 0x18
    0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,  // 0x20
    0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,  // 0x28
    0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,  // 0x30
    0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,  // 0x38
    0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,  // 0x40
    0xFFFF, 0xFFFF, 0x2000, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,  // 0x48
};

}  // namespace

// ---- where the flash is ----

uint32_t _KopTambStoreFlashAddress(KOP_ADAPTER_HANDLE handle, const KOP_DEVICE* device) {
    // Records where the flash can be mapped, without mapping it. An address of 0 means that there
    // is no window, and the status returned at the end follows from it.
    if (!FlashValid(handle) || device == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KOP_FLASH_INFORMATION& flash = handle->FlashInformation;
    const uint64_t id = FlashMacId(handle);
    uint64_t address = 0;
    uint32_t config = 0;
    bool by_config = false;
    if (id >= 70) {
        const uint32_t value = FlashRead(handle, kFlashIdNewest);
        // A reading of this form, all ones included, is taken as no flash, and the address is
        // cleared with it.
        if (value >= 0xFFFFFF00 || (value & 0xFF) == 0xFF) {
            flash.FlashId = kNoFlashId;
            flash.FlashWindowPhysical = 0;
            return KOP_FLASH_DOES_NOT_EXIST;
        }
        // The maker sits in bits 15:8. For maker 0xBF the low id byte comes from bits 31:24,
        // otherwise from bits 23:16: 0x8E25BF00 gives 0xBF8E, and 0x00179D00 gives 0x9D17.
        const uint32_t maker = (value >> 8) & 0xFF;
        flash.FlashId = maker == 0xBF ? static_cast<uint16_t>(0xBF00 | (value >> 24))
                                      : static_cast<uint16_t>(maker << 8 | ((value >> 16) & 0xFF));
        config = FlashRead(handle, kFlashConfig67);
        by_config = true;
    } else if (id == 31 || id == 63 || id == 64 || id == 65) {
        // BAR 1 counts as the flash window only when BAR 2 is present too; otherwise the address
        // stays 0 and no flash is reported.
        if (KopGetBarAddress(device, 2, KOP_BAR_KIND_MEMORY) != 0) address = KopGetBarAddress(device, 1, KOP_BAR_KIND_MEMORY);
    } else if (id == 66) {
        config = FlashRead(handle, kFlashConfig66);
        by_config = true;
    } else if (id >= 67) {
        config = FlashRead(handle, kFlashConfig67);
        by_config = true;
    } else if (id >= 57 && id <= 62) {
        // The chipset flash controller of these ids sits inside the register window.
        address = KopGetBarAddress(device, 0, KOP_BAR_KIND_MEMORY);
        // The offset is added only to a real BAR address. Otherwise a missing BAR would turn into
        // 0xE000 and pass the non-zero test at the end.
        if (address != 0) address += kChipsetRegistersInWindow;
    } else {
        address = KopGetBarAddress(device, 1, KOP_BAR_KIND_MEMORY);
    }
    // The mask covers size bits 10:8 and bit 13, the bits FlashConfiguredSize reads. When all of
    // them are clear no window is offered; otherwise the flash starts 0x20000 into BAR 0.
    if (by_config && (config & 0x2700) != 0) address = KopGetBarAddress(device, 0, KOP_BAR_KIND_MEMORY) + 0x20000;
    flash.FlashWindowPhysical = address;
    return address != 0 ? KOP_SUCCESS : KOP_FLASH_DOES_NOT_EXIST;
}

// ---- identification ----

uint32_t _KopTambMapAndIdFlash(KOP_ADAPTER_HANDLE handle) {
    // Early returns handle parts without flash, parts already identified and the chipset
    // controller. The rest goes through four steps: map the identification window, find id and
    // size, cap the size by the configured limit, then map again at that size.
    if (!FlashValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    const uint64_t id_mac = FlashMacId(handle);
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_INITIALIZATION, "Entering KopTambMapAndIdFlash, MacType: %lx\n",
                  static_cast<unsigned long>(id_mac));
    constexpr uint32_t kLog = KOP_DEBUG_FLASH | KOP_DEBUG_INITIALIZATION;
    KOP_FLASH_INFORMATION& flash = handle->FlashInformation;
    mell_hw* hw = &_KopTambGetFamilyState(handle)->hw;

    // The chipset LAN keeps its NVM in the platform flash: an open for the EEPROM needs it too.
    const bool nvm_in_chipset_flash = KopTambIsChipsetLan(id_mac) && (handle->InitFlags & KOP_TAMB_INIT_EEPROM) != 0;
    // MacType 69 and adapters not opened for flash get the absent marking. The chipset LAN is let
    // through when opened for EEPROM alone.
    if (id_mac == 69 || ((handle->InitFlags & KOP_TAMB_INIT_FLASH) == 0 && !nvm_in_chipset_flash)) {
        FlashClear(flash);
        return KOP_FLASH_DOES_NOT_EXIST;
    }
    const bool newest = id_mac == 70 || id_mac == 72;
    // MacTypes 70 and 72 keep no window after identification, so a non-zero size has to serve as
    // their sign that it was done.
    if (newest && KopGetFlashProgrammingMode(handle) != 2 && flash.FlashSize != 0) return KOP_SUCCESS;
    // An existing window means identification is done or under way. This also stops recursion when
    // a flash access made during identification calls back into this function.
    if (flash.FlashWindow != nullptr) return KOP_SUCCESS;
    if (id_mac == 70 && KopGetFlashProgrammingMode(handle) == 2) {
        FlashClear(flash);
        return KOP_SUCCESS;
    }
    // Here the NVM is not a flash, which counts as success with size 0. The id becomes 0 rather
    // than 0xFFFF, and _KopTambGetFlashAddress treats that 0 as no flash.
    if ((id_mac == 30 || id_mac == 31) && hw->nvm.type != mell_nvm_flash_hw) {
        flash.FlashId = 0;
        flash.FlashSize = 0;
        flash.SerialFlashSize = 0;
        return KOP_SUCCESS;
    }

    const uint64_t address = flash.FlashWindowPhysical;
    KopDebugPrint(kLog, "Flash Address: %08X'%08X\n", static_cast<uint32_t>(address >> 32),
                  static_cast<uint32_t>(address));
    if (KopTambIsChipsetLan(id_mac) && hw->mac.fpga_board == 0) {
        if (address == 0) return KOP_FLASH_DOES_NOT_EXIST;
        KopDebugPrint(kLog, "Mapping MOKV Flash Controller\n");
        // What gets mapped here is the controller's register block of 0xA0 bytes, not flash
        // contents. FlashWindow therefore points at registers for these parts, and the mapping is
        // kept.
        const uint32_t status = FlashMap(flash, kChipsetRegisterBytes);
        if (status != KOP_SUCCESS) return status;
        // This aliases the mapped window, so the window must stay mapped for as long as the
        // hardware structure is used for flash access.
        hw->flash_base = static_cast<uint8_t*>(flash.FlashWindow);
        KopDebugPrint(kLog, "MOKV Flash Controller Registers Mapped to: %p", flash.FlashWindow);
        KopDebugPrint(kLog, "Reading flash size from MOKV flash controller register 0\n");
        const uint32_t region = mell_osdep_read_reg32(hw, hw->flash_base, 0);
        // Bits 12:0 are the first 4 KB block and bits 28:16 the last one, both included, hence the
        // extra 4096. Region 0x01FF0003 gives (0x1FF - 3) * 4096 + 4096 = 0x1FD000.
        const uint32_t size = (((region >> 16) & 0x1FFF) - (region & 0x1FFF)) * 4096 + 4096;
        KopDebugPrint(kLog, "Flash Size = 0x%08x\n", size);
        flash.SerialFlashSize = size;
        flash.FlashSize = size;
        flash.FlashId = kChipsetFlashId;
        flash.ChipId = kNoFlashId;
        return KOP_SUCCESS;
    }

    if (address != 0) {
        static_cast<void>(FlashMap(flash, kIdWindowBytes));
        // Until the real size is known, the window's own length stands as the flash size for the
        // accesses identification makes.
        flash.FlashSize = kIdWindowBytes;
    } else if (!newest) {
        return KOP_FLASH_DOES_NOT_EXIST;
    }

    uint32_t size = 0;
    uint16_t id = 0;
    // This status steers the fallbacks below but is not returned. Whether a flash was found is
    // decided further down by the size being non-zero.
    uint32_t r = KOP_SUCCESS;
    // MacTypes below 11 are identified with parallel commands through the window. MacType 7 is the
    // exception among them and goes the serial way, with its own pin layout in
    // _KopTambInitSerialFlashInterface.
    if (id_mac < 11 && id_mac != 7) {
        // The parallel id commands go through the flash slots: fill them for the window just mapped
        // (the table was filled while there was none).
        _KopTambInitAdapterFunctions(handle, handle->InitFlags);
        r = _KopGetFlashIdAndSize(handle, &size, &id);
        flash.ChipSize = size;
    } else {
        if (newest && KopGetFlashProgrammingMode(handle) == 0) {
            static_cast<void>(_KopTambGetProtectedFlashIdAndSize(handle, &size, &id));
            r = KOP_SUCCESS;
        } else {
            r = _KopSerialIdentifyFlash(handle);
        }
        // Id and size are taken from the flash information whichever branch ran, which also
        // replaces what the protected query returned.
        size = flash.SerialFlashSize;
        id = flash.FlashId;
        // MacType 40 gets a second chance through the window when serial identification fails.
        if (id_mac == 40 && r != KOP_SUCCESS) r = _KopGetFlashIdAndSize(handle, &size, &id);
        if (r == KOP_SUCCESS && id_mac >= 63) _KopTambSetFlashOpcodesInRegisterSet(handle);

        if (FlashNvmIsFlash(handle)) {
            // With the NVM in flash there are three cases: the chip identified itself, it did not
            // but EECD bit 9 is set, or it did not and that bit is clear.
            const uint32_t eecd = FlashRead(handle, kFlashEecd);
            if (r == KOP_SUCCESS) {
                // FLOP is loaded from the identified chip's opcodes only when the NVM is not
                // valid. With a valid NVM its contents are left as they are.
                if (!_KopTambIsEepromValid(handle)) _KopTambSetFlashOpcodesInRegisterSet(handle);
            } else if ((eecd & kEecdNotProtected) != 0) {
                flash.Unprotect = 1;
                _KopSerialFlashUnprotect(handle);
                // A valid NVM lets id and size be taken from the EECD and FLOP registers. Only
                // without one is the trial run, since the trial writes to the flash.
                if (_KopTambIsEepromValid(handle)) {
                    r = _KopTambGetConfiguredPilsaFlashIdAndSize(handle, &size, &id);
                } else {
                    // The trial's flash bytes go through the window just mapped, whose writes EECD's
                    // write control enables (the table was filled while there was none).
                    _KopTambInitAdapterFunctions(handle, handle->InitFlags);
                    r = _KopTambGetPilsaFlashIdAndSize(handle, &size, &id);
                }
            } else {
                // The vendor id stands in for a chip id that cannot be read, together with an
                // assumed 512 KB. _KopTambPilsaEraseFlashImage refuses to erase when it finds this
                // id.
                id = KOP_MAKER_VENDOR_ID;
                size = kSharedProtectedSize;
                flash.FlashSize = 0;
                flash.Identified = 0;
                KopDebugPrint(kLog, "Shared and protected flash. Reading configuration data from register set\n");
                static_cast<void>(FlashApplyRowFromFlop(handle));
                uint32_t words = 0;
                static_cast<void>(KopGetEepromSize(handle, &words));
                KopDebugPrint(kLog, "Validating and correcting EEPROM checksum\n");
                static_cast<void>(mell_validate_nvm_checksum(hw));
            }
        }
    }
    flash.ChipSize = size;
    if (flash.FlashWindow != nullptr) {
        KopDebugPrint(kLog, "Flash ID: %04X Size: %08X\n", id, size);
        // The identification window has to go before the final mapping, which uses another length.
        // Its unmap must give the length it was mapped with.
        FlashUnmap(flash, kIdWindowBytes);
    }

    // The usable size has three sources: no limit for 30 and 31, the EEPROM setting below 66, and
    // the configuration register from 66 on.
    uint32_t limit = 0;
    if (id_mac == 30 || id_mac == 31) {
        limit = size;
    } else if (id_mac < 66) {
        limit = _KopTambGetEepromFlashSize(handle);
    } else {
        limit = FlashConfiguredSize(FlashRead(handle, id_mac == 66 ? kFlashConfig66 : kFlashConfig67));
    }
    // This keeps the physical size, while FlashSize later gets the capped one. A 0x100000 chip
    // with a limit of 0x80000 ends with SerialFlashSize 0x100000 and FlashSize 0x80000.
    flash.SerialFlashSize = size;
    if (size > limit) {
        KopDebugPrint(kLog, "Physical flash size is larger than EEPROM setting - setting flash size to %d\n", limit);
        size = limit;
    }
    // Size 0 is how a failed identification arrives here. The address is cleared as well, so later
    // calls on parts that need one stop at the address test.
    if (size == 0) {
        flash.SerialFlashSize = 0;
        flash.FlashId = 0;
        flash.FlashWindowPhysical = 0;
        flash.FlashWindow = nullptr;
        flash.FlashSize = 0;
        KopDebugPrint(KOP_DEBUG_OS, "_KopTambMapAndIdFlash: Cannot detect flash size (it is 0!)\n");
        return KOP_FLASH_DOES_NOT_EXIST;
    }
    // The mapping status is dropped; a failure shows as a null window, which users of the window
    // test for.
    if (flash.FlashWindowPhysical != 0) static_cast<void>(FlashMap(flash, size));
    // Written last because applying a chip row or a failed attempt may have left a different id in
    // the structure.
    flash.FlashId = id;
    flash.FlashSize = size;
    if (newest) {
        // These parts reach their flash through FLSW only: no window, the whole chip.
        if (id_mac == 70) _KopYelkInitFlashFunctions(handle);
        if (id_mac == 72) _KopFruskInitFlashFunctions(handle);
        FlashUnmap(flash, size);
        flash.FlashSize = flash.SerialFlashSize;
    }
    // One byte is read and dropped so that a caller's first read is not the first one after
    // mapping. Its status is only logged.
    if (id_mac == 66 && flash.FlashWindow != nullptr) {
        uint8_t value = 0;
        const uint32_t status = KopReadFlash8(handle, 0, &value);
        KopDebugPrint(kLog, "Workaround for first FLASH read: value 0x%02X (0x%08x)\n", value, status);
    }
    return KOP_SUCCESS;
}

// Applies the chip row with id 0xFAFA, for a flash whose own id is not used. The id reported comes
// from the flash information after the row has been applied.
uint32_t _KopTambGetProtectedFlashIdAndSize(KOP_ADAPTER_HANDLE handle, uint32_t* size, uint16_t* id) {
    if (!FlashValid(handle) || size == nullptr || id == nullptr) return KOP_INVALID_PARAMETER;
    KOP_FLASH_INFORMATION& flash = handle->FlashInformation;
    uint16_t current = flash.FlashId;
    const KOP_FLASH_CHIP* row = nullptr;
    static_cast<void>(_KopFindFlashChip(&current, &row));
    uint16_t wanted = kProtectedFlashId;
    const bool found = _KopFindFlashChip(&wanted, &row);
    uint32_t bytes = row->Size;
    // A row size of 0 means the row leaves the size open, so it is taken from FLA bits 19:17. FLA
    // 0x00060000 gives 3 there, hence 0x10000 << 3 = 0x80000.
    if (found && row->Size == 0) {
        flash.FlashId = kProtectedFlashId;
        bytes = 0x10000u << ((FlashRead(handle, kFlashFla) >> 17) & 7);
    }
    _KopApplyFlashChipInformation(handle, row, bytes);
    *size = bytes;
    *id = flash.FlashId;
    return KOP_SUCCESS;
}

// Rebuilds id and size from registers alone, without any command to the chip. EECD bits 14:11 give
// the size as 128 << n, so n = 12 yields 0x80000.
uint32_t _KopTambGetConfiguredPilsaFlashIdAndSize(KOP_ADAPTER_HANDLE handle, uint32_t* size, uint16_t* id) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_INITIALIZATION,
                  "Entering _KopTambGetConfiguredPilsaFlashIdAndSize - reading and setting flash ID and size from the "
                  "NVM\n");
    if (!FlashValid(handle) || size == nullptr || id == nullptr) return KOP_INVALID_PARAMETER;
    *size = 128u << ((FlashRead(handle, kFlashEecd) >> 11) & 0xF);
    // The low byte of FLOP is the chip-erase opcode, and it identifies the chip: 0xC7 gives
    // 0x9D86, for example. An opcode outside the four gives id 0.
    const uint8_t chip_erase = static_cast<uint8_t>(FlashRead(handle, kFlashFlop));
    *id = chip_erase == 0x00 ? 0x2086 : chip_erase == 0xC7 ? 0x9D86 : chip_erase == 0x62 ? 0x1F86
                                      : chip_erase == 0x60 ? 0xBF86 : 0;
    const KOP_FLASH_CHIP* row = nullptr;
    static_cast<void>(_KopFindFlashChip(id, &row));
    _KopApplyFlashChipInformation(handle, row, *size);
    return KOP_SUCCESS;
}

// Tests one guess at the erase opcodes. The caller has written 0 to two marker bytes; committing
// the shadow RAM with these opcodes makes the hardware erase a sector. A marker that then reads
// 0xFF was erased, which proves that the opcodes fit the chip.
uint32_t _KopTambFillAndCommitShadowRam(KOP_ADAPTER_HANDLE handle, uint8_t chip_erase_opcode,
                                        uint8_t sector_erase_opcode, uint32_t sector_size, uint8_t flag) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_INITIALIZATION,
                  "Entering _KopTambFillAndCommitShadowRam - Filling and committing shadow RAM with test image\n");
    if (!FlashValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    // The trial for 0x9D86 (0xC7, 0xD7, 4096, flag 1) writes 0xC7 + 0xD700 + 0x10000 + 0x40000 =
    // 0x5D7C7.
    FlashWrite(handle, kFlashFlop,
               chip_erase_opcode | static_cast<uint32_t>(sector_erase_opcode) << 8 |
                   static_cast<uint32_t>(sector_size == 4096) << 16 | static_cast<uint32_t>(flag) << 18);
    // Words 0x11, 0x12 and 0x4A carry the same opcodes, so the committed image agrees with FLOP.
    // For that trial 0x11 becomes 0xD700 and 0x4A becomes 0xC720.
    static_cast<void>(KopWriteEeprom16(handle, 0x11, static_cast<uint16_t>(sector_erase_opcode << 8)));
    static_cast<void>(KopWriteEeprom16(handle, 0x12, sector_size == 4096 ? 0x7E14 : 0x7E10));
    static_cast<void>(KopWriteEeprom16(handle, 0x4A, static_cast<uint16_t>((chip_erase_opcode << 8) + (flag << 5))));
    // Starts the copy from shadow RAM to flash. The fixed delay that follows gives it time to
    // finish before the markers are read.
    FlashSetField(handle, kFlashEecd, 0, kEecdCommit);
    KopDelayMilliseconds(200);
    // Both start at 0, the marker value, and not at 0xFF, which would count as success.
    uint8_t first = 0;
    uint8_t second = 0;
    static_cast<void>(KopReadFlash8(handle, 0x46, &first));
    static_cast<void>(KopReadFlash8(handle, 0x1046, &second));
    // Byte 0x46 is word 0x23 of the image, which the image leaves at 0xFFFF; 0x1046 is the same
    // place in the next 4 KB. One erased marker is enough.
    return first == 0xFF || second == 0xFF ? KOP_SUCCESS : KOP_FLASH_ID_UNKNOWN;
}

// The trial writes the test image over the NVM's first 2,048 words; those words are read first,
// written back and committed after the trials, so a size query does not leave the NVM replaced.
uint32_t _KopTambGetPilsaFlashIdAndSize(KOP_ADAPTER_HANDLE handle, uint32_t* size, uint16_t* id) {
    // Finds the chip by trying erase opcodes until one works. The steps must keep their order:
    // save the words, plant the markers, load the test image, run the trials, put the words back.
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_INITIALIZATION,
                  "Entering _KopTambGetPilsaFlashIdAndSize - using protected flash trial and error mechanism to "
                  "detect the flash\n");
    if (!FlashValid(handle) || size == nullptr || id == nullptr) return KOP_INVALID_PARAMETER;
    constexpr uint32_t kWords = kTrialBufferBytes / 2;
    *size = kTrialFlashSize;
    auto* buffer = static_cast<uint16_t*>(KopAllocateMemory(kTrialBufferBytes, kFlashFile, __LINE__));
    auto* saved = static_cast<uint16_t*>(KopAllocateMemory(kTrialBufferBytes, kFlashFile, __LINE__));
    if (buffer == nullptr || saved == nullptr) {
        KopFreeMemory(buffer, kFlashFile, __LINE__);
        KopFreeMemory(saved, kFlashFile, __LINE__);
        return KOP_RESOURCE_UNAVAILABLE;
    }
    // Everything is blank except the 80 words copied over the start, so the remaining words are
    // 0xFFFF.
    std::memset(buffer, 0xFF, kTrialBufferBytes);
    std::memcpy(buffer, kTrialImage, sizeof(kTrialImage));
    for (uint32_t i = 0; i < kWords; ++i) {
        // A word that cannot be read is noted as blank, and 0xFFFF is what will be written back
        // for it.
        if (KopReadEeprom16(handle, i, &saved[i]) != KOP_SUCCESS) saved[i] = 0xFFFF;
    }

    FlashSetField(handle, kFlashEecd, kEecdTrialBit, 0);
    // Window writes are enabled only around the two marker bytes. Programming flash can only turn
    // ones into zeros, so a marker of 0 goes back to 0xFF only through an erase.
    FlashSetField(handle, kFlashEecd, kEecdWriteField, kEecdWriteEnable);
    static_cast<void>(KopWriteFlash8(handle, 0x46, 0));
    KopDelayMilliseconds(100);
    static_cast<void>(KopWriteFlash8(handle, 0x1046, 0));
    FlashSetField(handle, kFlashEecd, kEecdWriteField, kEecdWriteDisable);
    KopDelayMilliseconds(100);
    // This fills the NVM words with the test image; nothing reaches the flash until a trial sets
    // the commit bit.
    for (uint32_t i = 0; i < kWords; ++i) static_cast<void>(KopWriteEeprom16(handle, i, buffer[i]));

    struct Trial {
        uint16_t Id;
        uint8_t ChipErase, SectorErase;
        uint32_t SectorSize;
        uint8_t Flag;
    };
    // Tried in order, and the first that works ends the search. The last field goes to FLOP bit 18
    // and is 0 only for maker 0xBF, the same rule _KopTambSetFlashOpcodesInRegisterSet applies.
    static constexpr Trial kTrials[] = {{0xBF86, 0x60, 0x20, 4096, 0}, {0x9D86, 0xC7, 0xD7, 4096, 1},
                                        {0x2086, 0x00, 0xDB, 256, 1}};
    uint32_t status = KOP_FLASH_ID_UNKNOWN;
    for (const Trial& trial : kTrials) {
        status = _KopTambFillAndCommitShadowRam(handle, trial.ChipErase, trial.SectorErase, trial.SectorSize, trial.Flag);
        if (status == KOP_SUCCESS) {
            *id = trial.Id;
            // The trial proves the opcodes and not the capacity, so 1 MB is assumed.
            FlashApplyRow(handle, trial.Id, kTrialFlashSize);
            break;
        }
    }
    // Size 0 makes identification end with no flash, even though the call itself is not checked
    // there.
    if (status != KOP_SUCCESS) {
        handle->FlashInformation.FlashId = kNoFlashId;
        *id = kNoFlashId;
        *size = 0;
    }
    // Done after failed trials too, because the test image sits in the NVM words whatever the
    // outcome.
    for (uint32_t i = 0; i < kWords; ++i) static_cast<void>(KopWriteEeprom16(handle, i, saved[i]));
    if (status == KOP_SUCCESS) {
        // A trial committed the test image to the flash: commit the words put back over it.
        FlashSetField(handle, kFlashEecd, 0, kEecdCommit);
        KopDelayMilliseconds(200);
    }
    KopFreeMemory(buffer, kFlashFile, __LINE__);
    KopFreeMemory(saved, kFlashFile, __LINE__);
    return status;
}

// Chooses the chip row from the sector-erase opcode in FLOP, with a size of 512 KB, and sends
// nothing to the chip.
uint32_t _KopTambGetFlashIdFromRegisterSet(KOP_ADAPTER_HANDLE handle) {
    if (!FlashValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    return FlashApplyRowFromFlop(handle) ? KOP_SUCCESS : KOP_FLASH_ID_UNKNOWN;
}

// Tells the hardware which erase opcodes the chip understands, using the row applied earlier, so a
// chip must be identified first. An invalid handle is answered with success.
uint32_t _KopTambSetFlashOpcodesInRegisterSet(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(KOP_DEBUG_FLASH | KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_INITIALIZATION,
                  "Entering _KopTambSetFlashOpcodesInRegisterSet - programming FLOP register\n");
    if (!FlashValid(handle)) return KOP_SUCCESS;
    const KOP_FLASH_INFORMATION& flash = handle->FlashInformation;
    const uint64_t id = FlashMacId(handle);
    uint32_t value = 0;
    if (id >= 63 || id == 30 || id == 31) {
        value = flash.ChipEraseOpcode | static_cast<uint32_t>(flash.SmallSectorEraseOpcode) << 8;
        if (id == 30 || id == 31) {
            // Only 30 and 31 have these two bits: bit 16 for 4 KB sectors and bit 18 for makers
            // other than 0xBF.
            value |= static_cast<uint32_t>(flash.SmallSectorSize == 4096) << 16;
            value |= static_cast<uint32_t>((flash.ChipId >> 8) != 0xBF) << 18;
        }
        FlashWrite(handle, kFlashFlop, value);
    }
    KopDebugPrint(KOP_DEBUG_FLASH | KOP_DEBUG_INITIALIZATION, "Wrote 0x%08X to FLOP offset 0x%08X register\n", value,
                  kFlashFlop);
    return KOP_SUCCESS;
}

// With the NVM in flash the hardware's valid bit in EECD decides. Otherwise the checksum is
// computed and compared with word 0x3F, and a failed read counts as not valid.
bool _KopTambIsEepromValid(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_INITIALIZATION, "Entering _KopTambIsEepromValid\n");
    if (!FlashValid(handle)) return false;
    if (FlashNvmIsFlash(handle)) return (FlashRead(handle, kFlashEecd) & kEecdNvmValid) != 0;
    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Validating EEPROM checksum\n");
    uint16_t checksum = 0;
    uint16_t stored = 0;
    if (_KopTambCalculateEepromChecksum(handle, &checksum) != KOP_SUCCESS) return false;
    if (KopReadEeprom16(handle, 0x3F, &stored) != KOP_SUCCESS) return false;
    return checksum == stored;
}

bool _KopTambIsNvmInFlash(KOP_ADAPTER_HANDLE handle) { return FlashValid(handle) && FlashNvmIsFlash(handle); }

// Decodes the flash size configured in the EEPROM; identification uses it as a cap for MacTypes
// below 66. Results are powers of two from 64 KB, except for the reduction from 66 on and the 0
// possible from 70 on.
uint32_t _KopTambGetEepromFlashSize(KOP_ADAPTER_HANDLE handle) {
    if (!FlashValid(handle)) return 0;
    // Without a valid EEPROM its words mean nothing, so the smallest size, 64 KB, is given.
    if (!_KopTambIsEepromValid(handle)) return 0x10000;
    const uint64_t id = FlashMacId(handle);
    auto word = [handle](uint32_t index) {
        uint16_t value = 0;
        static_cast<void>(KopReadEeprom16(handle, index, &value));
        return value;
    };
    uint32_t n = 0;
    // These parts have only two size bits, 10:9. Word 0x0F = 0x0600 gives 3 and therefore 0x80000,
    // the largest they can state.
    if (id <= 19) return 0x10000u << ((word(0x0F) >> 9) & 3);
    if (id == 67) {
        n = (word(0x28) >> 1) & 7;
    } else if (id >= 70) {
        n = word(0x11) & 7;
        // From 70 on, codes below 3 stand for no size at all, so the smallest size that can come
        // out is 0x60000.
        if (n < 3) return 0;
    } else {
        n = (word(0x0F) >> 8) & 7;
    }
    const uint32_t size = 0x10000u << n;
    if (id < 66) return size;
    // The same 0x20000 rule as in FlashConfiguredSize, read here from NVM words. For 67, word 0x28
    // = 0x0006 gives 0x80000 less 0x20000, so 0x60000; 0x0007 has bit 0 set and keeps 0x80000.
    const bool keep = id == 66 ? (word(0x0F) & 0x20) != 0 : (word(0x28) & 1) != 0;
    return size >= 0x40000 && !keep ? size - 0x20000 : size;
}

// ---- the bit-banged interface ----

void _KopTambInitSerialFlashInterface(KOP_ADAPTER_HANDLE handle) {
    if (!FlashValid(handle)) return;
    KOP_FLASH_INFORMATION& flash = handle->FlashInformation;
    const uint64_t id = FlashMacId(handle);
    // These hooks take the pins before a bit-banged operation and give them back afterwards. The
    // masks below tell the shared serial code which register bits are the lines.
    flash.BeforeFlash = _KopTambSerialFlashEnableBitInterface;
    flash.AfterFlash = _KopTambSerialFlashDisableBitInterface;
    // MacType 7 splits the lines over two registers: clock and chip select in CTRL_EXT, data in
    // CTRL. The other parts have all four lines in FLA.
    if (id == 7) {
        flash.FlashControlRegister = kFlashCtrlExt;
        flash.ClockMask = 0x40;
        flash.ChipSelectMask = 0x80;
        flash.FlashDataRegister = kFlashCtrl;
        flash.DataOutMask = 0x80000;
        flash.DataInMask = 0x40000;
        // The shift must match the input mask: 0x40000 is bit 18, just as 0x8 in the other layout
        // is bit 3.
        flash.DataInShift = 18;
        return;
    }
    // 70 and 72 have FLA at another offset. The enable and disable routines make the same choice,
    // and all three must agree.
    const uint32_t reg = id == 70 || id == 72 ? kFlashFlaNewest : kFlashFla;
    flash.FlashControlRegister = reg;
    flash.ClockMask = 0x1;
    flash.ChipSelectMask = 0x2;
    flash.FlashDataRegister = reg;
    flash.DataOutMask = 0x4;
    flash.DataInMask = 0x8;
    flash.DataInShift = 3;
}

// Takes the pins for software. MacType 7 only switches register bits; the other parts share the
// flash and must ask for it and wait for a grant.
void _KopTambSerialFlashEnableBitInterface(KOP_ADAPTER_HANDLE handle) {
    if (!FlashValid(handle)) return;
    const uint64_t id = FlashMacId(handle);
    if (id == 7) {
        // The lines are put in their idle state before the control bits change, so that the
        // takeover does not begin with a stray select or clock.
        FlashIdleLines(handle);
        FlashWrite(handle, kFlashCtrl, (FlashRead(handle, kFlashCtrl) & 0xFF3FFFFF) | 0x800000);
        FlashSetField(handle, kFlashCtrlExt, 0, 0xC00);
        FlashSetField(handle, kFlashCtrlExt, 0, 0x10);
        return;
    }
    const uint32_t reg = id == 70 || id == 72 ? kFlashFlaNewest : kFlashFla;
    FlashSetField(handle, reg, 0, kFlaRequest);
    bool granted = false;
    // Stops at the first grant without a further delay.
    for (uint32_t i = 0; i < kFlaGrantPolls && !granted; ++i) {
        granted = (FlashRead(handle, reg) & kFlaGrant) != 0;
        if (!granted) KopDelayMicroseconds(kFlaGrantPollUs);
    }
    // The only trace of a failed request, since this function has no result. FlashGrantedErase
    // reads it once its operation has ended.
    if (!granted) _KopTambGetFamilyState(handle)->flash_grant_missing = 1;
    FlashIdleLines(handle);
}

// Gives the pins back. MacType 7 first returns the lines to idle and then clears the bits the
// enable routine set; the others only drop their request, which lets the flash go.
void _KopTambSerialFlashDisableBitInterface(KOP_ADAPTER_HANDLE handle) {
    if (!FlashValid(handle)) return;
    const uint64_t id = FlashMacId(handle);
    if (id == 7) {
        FlashIdleLines(handle);
        FlashSetField(handle, kFlashCtrlExt, 0x10, 0);
        FlashSetField(handle, kFlashCtrl, 0x800000, 0);
        FlashSetField(handle, kFlashCtrlExt, 0xC00, 0);
        return;
    }
    FlashSetField(handle, id == 70 || id == 72 ? kFlashFlaNewest : kFlashFla, kFlaRequest, 0);
}

// Only 70 and 72 have this register interface. The other parts get offsets of 0, so nothing from
// an earlier setup remains.
void _KopTambInitFlswRegisters(KOP_ADAPTER_HANDLE handle) {
    if (!FlashValid(handle)) return;
    KOP_FLASH_INFORMATION& flash = handle->FlashInformation;
    const bool flsw = FlashMacId(handle) == 70 || FlashMacId(handle) == 72;
    flash.RegisterInterfaceControl = flsw ? 0x12048 : 0;
    flash.RegisterInterfaceData = flsw ? 0x1204C : 0;
    flash.RegisterInterfaceCount = flsw ? 0x12050 : 0;
}

// ---- queries ----

uint32_t _KopTambGetFlashAddress(KOP_ADAPTER_HANDLE handle, void** window, uint64_t* physical_address) {
    if (!FlashValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (window == nullptr) return KOP_INVALID_PARAMETER;
    // The status is dropped because the fields checked next say more. 70 and 72 end without a
    // window and therefore report no flash here, while the chipset LAN hands out its controller
    // registers.
    static_cast<void>(_KopTambMapAndIdFlash(handle));
    const KOP_FLASH_INFORMATION& flash = handle->FlashInformation;
    if (flash.FlashId == 0 || flash.FlashWindowPhysical == 0 || flash.FlashWindow == nullptr)
        return KOP_FLASH_DOES_NOT_EXIST;
    *window = flash.FlashWindow;
    if (physical_address != nullptr) *physical_address = flash.FlashWindowPhysical;
    return KOP_SUCCESS;
}

uint32_t _KopTambGetFlashSize(KOP_ADAPTER_HANDLE handle, uint32_t* size) {
    if (!FlashValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (size == nullptr) return KOP_INVALID_PARAMETER;
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    uint32_t status = KOP_SUCCESS;
    // The identification's own window accesses ask the size: they get the window's, and only the
    // identification's end decides whether the flash was identified.
    if (state->flash_identified == 0 && state->flash_identifying == 0) {
        // Set around the call so that a size query made from inside identification returns the
        // current FlashSize and does not start it again.
        state->flash_identifying = 1;
        status = _KopTambMapAndIdFlash(handle);
        state->flash_identifying = 0;
        if (status == KOP_SUCCESS) {
            // An unknown chip name gives an error status on this call only: the flash still counts
            // as identified, and later calls return success. A failed identification leaves the
            // flag clear and is tried again next time.
            status = _KopGetFlashChipNameById(handle->FlashInformation.FlashId, nullptr);
            state->flash_identified = 1;
        }
    }
    *size = handle->FlashInformation.FlashSize;
    return status;
}

uint32_t _KopTambGetFlashChipId(KOP_ADAPTER_HANDLE handle, uint16_t* flash_id) {
    if (!FlashValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (flash_id == nullptr) return KOP_INVALID_PARAMETER;
    static_cast<void>(_KopTambMapAndIdFlash(handle));
    *flash_id = handle->FlashInformation.FlashId;
    // The result says whether the id is a known chip; the status of identification itself is not
    // passed on.
    return _KopGetFlashChipNameById(*flash_id, nullptr);
}

uint32_t _KopTambGetFlashInfoStructure(KOP_ADAPTER_HANDLE handle, KOP_FLASH_INFORMATION* info) {
    if (!FlashValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (info == nullptr) return KOP_INVALID_PARAMETER;
    static_cast<void>(_KopTambMapAndIdFlash(handle));
    // This is a snapshot. The window pointer in it is the handle's own and is good only while the
    // handle keeps that mapping.
    std::memcpy(static_cast<void*>(info), &handle->FlashInformation, sizeof(*info));
    return _KopGetFlashChipNameById(info->FlashId, nullptr);
}

// ---- write control and erases ----

uint32_t _KopTambEnableFlashWrites(KOP_ADAPTER_HANDLE handle) {
    if (!FlashValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    // Clearing the field in the same write keeps the enable and disable bits from being set
    // together.
    FlashSetField(handle, kFlashEecd, kEecdWriteField, kEecdWriteEnable);
    return KOP_SUCCESS;
}

uint32_t _KopTambDisableFlashWrites(KOP_ADAPTER_HANDLE handle) {
    if (!FlashValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    FlashSetField(handle, kFlashEecd, kEecdWriteField, kEecdWriteDisable);
    return KOP_SUCCESS;
}

// Lets the hardware erase the flash, with no serial commands from software. It needs FLOP to hold
// an opcode the chip knows.
uint32_t _KopTambRegisterSetEraseFlashImage(KOP_ADAPTER_HANDLE handle) {
    if (!FlashValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    const uint32_t saved = FlashRead(handle, kFlashEecd);
    // The write field goes to 0 before the erase bit is set, and the saved value returns it to its
    // earlier state later.
    FlashWrite(handle, kFlashEecd, saved & ~kEecdWriteField);
    FlashWrite(handle, kFlashFla, kFlaErase);
    bool busy = true;
    for (uint32_t i = 0; i < kFlaErasePolls && busy; ++i) {
        busy = (FlashRead(handle, kFlashFla) & kFlaBusy) != 0;
        KopDelayMilliseconds(1);
    }
    // Restored before the result is examined, so a timeout also leaves the write control as it was
    // found.
    FlashWrite(handle, kFlashEecd, saved);
    if (busy) {
        KopDebugPrint(KOP_DEBUG_FLASH, "FLA bit indicates flash is busy and is not clearing. Erase did not succeed.\n");
        return KOP_FLASH_WRITE_FAILED;
    }
    return KOP_SUCCESS;
}

uint32_t _KopTambPilsaEraseFlashImage(KOP_ADAPTER_HANDLE handle) {
    if (!FlashValid(handle)) return KOP_INVALID_PARAMETER;
    static_cast<void>(_KopTambMapAndIdFlash(handle));
    const uint16_t id = handle->FlashInformation.FlashId;
    if (id == KOP_MAKER_VENDOR_ID || (FlashRead(handle, kFlashEecd) & kEecdNotProtected) == 0)
        return KOP_FLASH_WRITE_FAILED;
    if (id == 0x9D86 || id == 0x1F86 || id == 0xBF86) {
        FlashSetField(handle, kFlashEecd, kEecdWriteField, 0);
        FlashSetField(handle, kFlashFla, 0, kFlaErase);
        // A fixed wait of three seconds, where the register-set erase polls the busy bit.
        KopDelayMilliseconds(3000);
        FlashSetField(handle, kFlashEecd, kEecdWriteField, kEecdWriteDisable);
        return KOP_SUCCESS;
    }
    return _KopTambSerialEraseFlashImage(handle);
}

// Erases everything after the first 8 KB, which must survive. On a 0x100000 chip that is 0xFE000
// bytes from offset 0x2000.
uint32_t _KopTambVarnothEraseFlashImage(KOP_ADAPTER_HANDLE handle) {
    KOP_FLASH_INFORMATION info{};
    const uint32_t status = KopGetFlashInfoStructure(handle, &info);
    if (status != KOP_SUCCESS && status != KOP_FLASH_DOES_NOT_EXIST) return status;
    // Without this test the subtraction below would give 0 or wrap around to a huge length.
    if (info.SerialFlashSize <= kVarnothKeptBytes) return KOP_FLASH_DOES_NOT_EXIST;
    // The size passed on is the physical one, so the erase is not held to the configured limit.
    return FlashGrantedErase(handle, [&] {
        return _KopSerialEraseFlashSectors(handle, kVarnothKeptBytes, info.SerialFlashSize - kVarnothKeptBytes);
    });
}

uint32_t _KopTambSerialEraseFlashImage(KOP_ADAPTER_HANDLE handle) {
    // The erase is passed as a lambda so that it runs only after the handle check and after the
    // grant flag has been cleared.
    return FlashGrantedErase(handle, [&] { return _KopSerialEraseFlashImage(handle); });
}

uint32_t _KopTambSerialEraseFlashRegion(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t length) {
    return FlashGrantedErase(handle, [&] { return _KopSerialEraseFlashRegion(handle, offset, length); });
}

// ---- the I/O BAR window ----

namespace {

// The data port of an access: a dword at lane 0, a word at lane (offset & 1), a byte at lane
// (offset & 3).
template <typename T>
uint32_t FlashIoPort(KOP_ADAPTER_HANDLE handle, uint32_t offset) {
    // The address register is at IoBase and the data register 4 bytes above it. A byte at flash
    // offset 0x1003 uses lane 3, so port IoBase + 7.
    const uint32_t lanes = sizeof(T) == 4 ? 0 : sizeof(T) == 2 ? 1 : 3;
    return handle->IoBase + (4u | (offset & lanes));
}

// Identifies (status not used) and points the I/O window's address register at the flash byte.
template <typename T>
uint32_t FlashIoRead(KOP_ADAPTER_HANDLE handle, uint32_t offset, T* value) {
    if (!FlashValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    static_cast<void>(_KopTambMapAndIdFlash(handle));
    // Two steps that belong together: the address register selects the flash byte, then the data
    // port moves it. Another access through this window in between would redirect the transfer.
    // Offset 0x1003 is written as 0x81003.
    KopWritePort32(handle->IoBase, offset + kIoFlashBase);
    const uint32_t port = FlashIoPort<T>(handle, offset);
    if constexpr (sizeof(T) == 4) *value = KopReadPort32(port);
    if constexpr (sizeof(T) == 2) *value = KopReadPort16(port);
    if constexpr (sizeof(T) == 1) *value = KopReadPort8(port);
    return KOP_SUCCESS;
}

template <typename T>
uint32_t FlashIoWrite(KOP_ADAPTER_HANDLE handle, uint32_t offset, T value) {
    if (!FlashValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    static_cast<void>(_KopTambMapAndIdFlash(handle));
    // The same address-then-data order as in the read. Success means that the ports were written;
    // the flash contents are not read back.
    KopWritePort32(handle->IoBase, offset + kIoFlashBase);
    const uint32_t port = FlashIoPort<T>(handle, offset);
    if constexpr (sizeof(T) == 4) KopWritePort32(port, value);
    if constexpr (sizeof(T) == 2) KopWritePort16(port, value);
    if constexpr (sizeof(T) == 1) KopWritePort8(port, value);
    return KOP_SUCCESS;
}

}  // namespace

uint32_t _KopTambReadFlashIo32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value) {
    // The width follows from the type of the value pointer, here 32 bits.
    return FlashIoRead(handle, offset, value);
}
uint32_t _KopTambReadFlashIo16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t* value) {
    return FlashIoRead(handle, offset, value);
}
uint32_t _KopTambReadFlashIo8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* value) {
    return FlashIoRead(handle, offset, value);
}
uint32_t _KopTambWriteFlashIo32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value) {
    return FlashIoWrite(handle, offset, value);
}
uint32_t _KopTambWriteFlashIo16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t value) {
    return FlashIoWrite(handle, offset, value);
}
uint32_t _KopTambWriteFlashIo8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t value) {
    return FlashIoWrite(handle, offset, value);
}

// ---- images ----

uint32_t _KopPondoReadFlashImageMemoryMappedIo(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t* length,
                                               KOP_PROGRESS_CALLBACK progress) {
    // Copies the flash from offset 0, in dwords as far as they go and then in bytes. A window is
    // mapped only if none exists and is removed again at the end.
    KopDebugPrint(KOP_DEBUG_FLASH, "Entering _KopPondoReadFlashImageMemoryMappedIo\n");
    if (!FlashValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (buffer == nullptr || length == nullptr || *length == 0) return KOP_INVALID_PARAMETER;
    uint32_t flash_size = 0;
    static_cast<void>(KopGetFlashSize(handle, &flash_size));
    // A request beyond the flash is refused, but the length is set to the flash size so that the
    // caller can ask again with it.
    if (*length > flash_size) {
        *length = flash_size;
        return KOP_INVALID_PARAMETER;
    }
    KOP_FLASH_INFORMATION& flash = handle->FlashInformation;
    const uint32_t total = *length;
    bool mapped_here = false;
    if (flash.FlashWindow == nullptr) {
        const uint32_t status = FlashMap(flash, total);
        if (status != KOP_SUCCESS) return status;
        mapped_here = true;
    }
    uint32_t failure = KOP_SUCCESS;
    uint32_t offset = 0;
    // For a total of 10 this is 8: two dwords, then two single bytes, so the last dword never runs
    // past the buffer.
    const uint32_t dwords_end = total & ~3u;
    while (offset < total && failure == KOP_SUCCESS) {
        uint32_t status = KOP_SUCCESS;
        if (offset < dwords_end) {
            uint32_t value = 0;
            status = KopMemReadFlash32(handle, offset, &value);
            // Copying by bytes means the caller's buffer needs no dword alignment.
            if (status == KOP_SUCCESS) std::memcpy(buffer + offset, &value, 4);
        } else {
            status = KopMemReadFlash8(handle, offset, buffer + offset);
        }
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_FLASH, "Fail when reading Flash address 0x%x\n", offset);
            failure = status;
            break;
        }
        offset += offset < dwords_end ? 4 : 1;
        // Each 4 KB boundary short of the end; the end itself reports 100 once, below.
        if (progress != nullptr && offset < total && (offset & 0xFFF) == 0)
            progress(static_cast<uint8_t>(100ull * offset / total));
    }
    if (failure == KOP_SUCCESS && progress != nullptr) progress(100);
    uint32_t unmap = KOP_SUCCESS;
    if (mapped_here) {
        // Unmapped directly because the status is wanted here, and FlashUnmap drops it. A read
        // error still takes precedence in the result.
        unmap = KopUnmapAddress(flash.FlashWindow, flash.FlashWindowPhysical, total);
        flash.FlashWindow = nullptr;
    }
    return failure != KOP_SUCCESS ? failure : unmap;
}

// The first 8 KB are read back and written again in front of the image; a read that fails stops
// the write before anything is erased (an erase would lose those 8 KB).
uint32_t _KopTambVarnothWriteFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                        KOP_PROGRESS_CALLBACK progress) {
    if (image == nullptr) return KOP_FLASH_IMAGE_BAD;
    if (!FlashValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    // Added in 64 bits, so a length near the 32-bit limit cannot wrap and slip under the size
    // test. The later casts are exact because the total has passed that test.
    const uint64_t total = static_cast<uint64_t>(length) + kVarnothKeptBytes;
    // The size comes from an earlier identification; this routine does not start one.
    if (total > handle->FlashInformation.SerialFlashSize) return KOP_FLASH_IMAGE_BAD;
    auto* buffer = static_cast<uint8_t*>(KopAllocateMemory(static_cast<uint32_t>(total), kFlashFile, __LINE__));
    if (buffer == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    for (uint32_t i = 0; i < kVarnothKeptBytes; ++i) {
        const uint32_t status = KopReadFlash8(handle, i, &buffer[i]);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_FLASH, "Fail when reading Flash address 0x%x\n", i);
            KopFreeMemory(buffer, kFlashFile, __LINE__);
            return status;
        }
    }
    // Image byte 0 therefore lands at flash offset 0x2000, behind the kept bytes.
    std::memcpy(buffer + kVarnothKeptBytes, image, length);
    const uint32_t status = KopGenericWriteFlashImage(handle, buffer, static_cast<uint32_t>(total), progress);
    KopFreeMemory(buffer, kFlashFile, __LINE__);
    return status;
}

// Makes the first 64 words of the image add up to 0xBABA modulo 0x10000 by setting the last of
// them. The image must hold at least 128 bytes, as no length is passed.
uint32_t _KopTambUpdateChecksumInImage(uint8_t* image) {
    if (image == nullptr) return KOP_INVALID_PARAMETER;
    constexpr uint32_t kWords = 0x3F;
    auto* words = static_cast<uint16_t*>(KopAllocateMemory(kWords * 2, kFlashFile, __LINE__));
    if (words == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    uint16_t sum = 0;
    for (uint32_t i = 0; i < kWords; ++i) {
        // Words are stored low byte first, and the checksum is written back in the same order at
        // bytes 0x7E and 0x7F.
        words[i] = static_cast<uint16_t>(image[2 * i] | image[2 * i + 1] << 8);
        sum = static_cast<uint16_t>(sum + words[i]);
    }
    // The cast wraps the difference to 16 bits: a sum of 0xC000 gives 0xFABA, and the two add up
    // to 0xBABA again.
    const auto checksum = static_cast<uint16_t>(0xBABA - sum);
    image[2 * kWords] = static_cast<uint8_t>(checksum);
    image[2 * kWords + 1] = static_cast<uint8_t>(checksum >> 8);
    KopFreeMemory(words, kFlashFile, __LINE__);
    return KOP_SUCCESS;
}

// For MacType 31 the comparison starts 0x2000 later, past the 8 KB kept at the front of the flash.
// The offset is added to what the caller passed, not set, and other parts leave it unchanged.
uint32_t _KopTambGetFlashVerifyStartOffset(KOP_ADAPTER_HANDLE handle, uint8_t* /*image*/, uint32_t /*length*/,
                                           uint32_t* start_offset) {
    if (start_offset != nullptr && KopGetMacType(handle) == 31) *start_offset += kVarnothKeptBytes;
    return KOP_SUCCESS;
}
