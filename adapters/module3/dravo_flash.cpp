// The 10G module's flash: identification, sizing and mapping at open, the flash queries, the
// bit-banged interface's hooks, Tovik's register-set erase, flash ownership, and the routines each
// generation puts into the flash slots once the flash is known.
#include "dravo_flash.h"

#include <cstring>

#include "dravo_api.h"
#include "dravo_common_swfw.h"
#include "dravo_eeprom.h"
#include "dravo_flash_hif.h"
#include "dravo_flash_module.h"
#include "dravo_i.h"
#include "dravo_i_ruvik_nvm.h"
#include "dravo_ruvik_bitbang.h"
#include "dravo_ruvik_flash.h"
#include "dravo_ruvik_spi.h"
#include "dravo_ruvik_validate.h"
#include "dravo_i_sarvo_fw.h"
#include "dravo_osdep.h"
#include "dravo_ruvik_update.h"
#include "dravo_type.h"
#include "kopflash.h"
#include "kopflashdisp.h"
#include "kopstrings.h"

namespace {

// Identifies the flash chip, works out how much of it can be used, and fills the adapter's
// function slots with routines that fit the generation and its programming mode. Results are kept
// in handle->FlashInformation, which the queries read after running the mapping step themselves.
// Before Ruvik, mapping first opens a small window to identify the chip and then one of the chip's
// size, capped by what the NVM announces; Ruvik probes for the size with reads instead. Flash
// ownership is taken before the pins are driven or sectors erased and given back afterwards, so
// the acquire and release calls must stay paired.
constexpr uint32_t kFlashLog = KOP_DEBUG_FLASH | KOP_DEBUG_INITIALIZATION;
constexpr uint32_t kEraseLog = KOP_DEBUG_FLASH | KOP_DEBUG_DIAGNOSTIC_FAILURES;
constexpr uint32_t k64K = 0x10000, k128K = 0x20000, k256K = 0x40000, k1M = 0x100000;
constexpr uint32_t kFirstWindowBytes = 0x5555;
constexpr uint32_t kSectorBytes = 0x1000;
constexpr uint32_t kSectors = 512;
constexpr uint32_t kErasePolls = 100000;
constexpr uint32_t kGrantPolls = 10000;
constexpr uint32_t kOwnershipAttempts = 10;
constexpr uint32_t kOwnershipRetryMs = 800;
constexpr uint32_t kRegionPauseMs = 5;
constexpr uint32_t kVerifyStartOffset = 8192;
constexpr uint32_t kEepromSemaphore = 0x1;
// The EEPROM word that carries the flash size: bits 10:8 the exponent, bit 13 the whole size usable.
constexpr uint32_t kFlashSizeWordBase = 0x06, kFlashSizeWordStep = 7;
constexpr uint32_t kSizeExponentShift = 8, kSizeExponentMask = 0x7, kOlderWholeBit = 0x2000;
// The flash-exposure registers: nerit and Tovik, the Sarvo family and Ruvik.
constexpr uint32_t kFlashBarOlder = 0x110F4, kFlashBarNewer = 0x11048;
// In this register the size exponent is in bits 8:6 and bit 2 says that the whole size is usable.
constexpr uint32_t kNewerSizeShift = 6, kNewerWholeBit = 0x4;
constexpr uint32_t kEecPresent = 0x100;       // EEC bit 8
// A two-bit field: 10 enables writes and 01 disables them. The register-set erase clears both bits
// while it runs.
constexpr uint32_t kEecWriteField = 0x30, kEecWritesEnabled = 0x20, kEecWritesDisabled = 0x10;
// Ruvik's window: the largest announced size it maps whole.
constexpr uint32_t kRuvikLargestWindow = 0xF00000;
// Halving from 0x800000 down to 0x1000 makes 12 probes, which can reach address 0xFFF000 and so
// report at most 16 MB.
constexpr uint32_t kRuvikProbeFirst = 0x800000, kRuvikProbeLast = 0x1000;
constexpr uint32_t kRuvikBlankFlashSize = 0x1000;
constexpr uint32_t kRuvikModeDirect = 1;  // the flash reached directly, the firmware valid

// The Sarvo family's flash information command (host-interface command 0x37) and its reply.
constexpr uint8_t kSarvoFlashInfoCommand = 0x37;
constexpr uint8_t kSarvoFlashInfoChecksum = 0xFF;
constexpr uint32_t kSarvoFlashInfoTimeoutMs = 500;
constexpr uint8_t kSarvoFlashIdValid = 0x80;
#pragma pack(push, 1)
// One layout serves both directions. The request fills in only the command and checksum bytes, and
// the reply comes back in the same 12 bytes.
struct DravoSarvoFlashInfo {
    uint8_t command;
    uint8_t length[2];
    uint8_t checksum;
    uint8_t size_be[4];  // reply: flash size, most significant byte first
    uint8_t id_flags;    // reply: bit 7 the id is valid
    uint8_t id_be[2];    // reply: flash id, most significant byte first
    uint8_t reserved;
};
#pragma pack(pop)
// The size must stay a multiple of 4, since the command travels as an array of 32-bit words.
static_assert(sizeof(DravoSarvoFlashInfo) == 12);
static_assert(offsetof(DravoSarvoFlashInfo, size_be) == 4 && offsetof(DravoSarvoFlashInfo, id_be) == 9);

bool FlashIsOlder(KOP_MAC_TYPE code) { return code == KOP_DRAVO_FAMILY_OLVAN || code == KOP_DRAVO_FAMILY_NERIT; }
// A range test: it depends on the enumeration keeping the family's codes together between these
// two.
bool FlashIsSarvoFamily(KOP_MAC_TYPE code) { return code >= KOP_DRAVO_FAMILY_SARVO && code <= KOP_DRAVO_FAMILY_SARVOEM_A; }

// The same register sits at different offsets in different generations, so it is looked up in the
// map chosen for this device. The result is 0 when there is no state or no map.
uint32_t FlashRegisterOf(KOP_ADAPTER_HANDLE handle, dravo_reg_map_index index) {
    const KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    return state != nullptr && state->hw.reg_map != nullptr ? state->hw.reg_map[index] : 0;
}

uint32_t FlashReadRegister(KOP_ADAPTER_HANDLE handle, uint32_t offset) {
    // The read's status is dropped; starting from 0 keeps the result defined if the call stores
    // nothing.
    uint32_t value = 0;
    KopReadMacRegister32(handle, offset, &value);
    return value;
}

uint32_t FlashReadFla(KOP_ADAPTER_HANDLE handle) { return FlashReadRegister(handle, FlashRegisterOf(handle, DRAVO_REG_FLA)); }
void FlashWriteFla(KOP_ADAPTER_HANDLE handle, uint32_t value) {
    KopWriteMacRegister32(handle, FlashRegisterOf(handle, DRAVO_REG_FLA), value);
}

uint16_t FlashReadEepromWord(KOP_ADAPTER_HANDLE handle, uint32_t word) {
    uint16_t value = 0;
    KopReadEeprom16(handle, word, &value);
    return value;
}

// The EEPROM word that carries the flash size: word 6's value plus 7.
uint16_t FlashSizeWordOf(KOP_ADAPTER_HANDLE handle) {
    return FlashReadEepromWord(handle, FlashReadEepromWord(handle, kFlashSizeWordBase) + kFlashSizeWordStep);
}

// Exponent 0 gives 64 KB, 3 gives 512 KB and the largest, 7, gives 8 MB.
uint32_t FlashSizeFromExponent(uint32_t value, uint32_t shift) { return k64K << ((value >> shift) & kSizeExponentMask); }

// The size the NVM announces (the limit of the chip's size the map uses).
uint32_t FlashAnnouncedSize(KOP_ADAPTER_HANDLE handle) {
    const KOP_MAC_TYPE code = handle->MacType;
    if (code == KOP_DRAVO_FAMILY_OLVAN) {
        // The size word means nothing in an EEPROM whose checksum fails, so the smallest size is
        // assumed.
        if (!_KopDravoIsEepromChecksumValid(handle)) return k64K;
        return FlashSizeFromExponent(FlashSizeWordOf(handle), kSizeExponentShift);
    }
    if (code == KOP_DRAVO_FAMILY_NERIT || code == KOP_DRAVO_FAMILY_TOVIK) {
        const uint32_t value = FlashReadRegister(handle, kFlashBarOlder);
        const uint32_t f = FlashSizeFromExponent(value, kSizeExponentShift);
        // When the size is not wholly usable, 128 KB is taken off: exponent 3 gives 512 KB - 128
        // KB = 384 KB. Sizes up to 128 KB are left alone, because the subtraction would give zero
        // or wrap.
        return (value & kOlderWholeBit) != 0 || f <= k128K ? f : f - k128K;
    }
    const uint32_t value = FlashReadRegister(handle, kFlashBarNewer);
    const uint32_t f = FlashSizeFromExponent(value, kNewerSizeShift);
    // The newer generations give up 256 KB instead: exponent 4 is 1 MB and leaves 768 KB.
    return (value & kNewerWholeBit) != 0 ? f : f - k256K;
}

void FlashLogId(const KOP_FLASH_INFORMATION& info) {
    KopDebugPrint(kFlashLog, "Flash ID: 0x%04X Size: 0x%08X.\n", info.FlashId, info.FlashSize);
}

// Ruvik: the size by probing through the firmware, else the window the register exposes.
uint32_t FlashMapRuvik(KOP_ADAPTER_HANDLE handle, KopDravoFamilyState* state) {
    KOP_FLASH_INFORMATION& info = handle->FlashInformation;
    // No chip is identified on this path; a fixed ID stands for flash that is handled through the
    // firmware.
    info.FlashId = KOP_DRAVO_FLASH_ID_FIRMWARE;
    info.ChipId = KOP_DRAVO_FLASH_ID_FIRMWARE;
    _KopRuvikSetFlashFunctions(handle);
    uint32_t status = _KopRuvikDiscoverFlashSize(handle, &info.SerialFlashSize);
    // With a state present, discovery fails only when flash ownership cannot be had. That failure
    // is what leads to the window below; a probed size of 0 still counts as success here.
    if (status == KOP_SUCCESS) {
        info.FlashSize = info.SerialFlashSize;
        KopDebugPrint(kFlashLog, "Flash was not mapped as there is no such necessity.\n");
        FlashLogId(info);
        return KOP_SUCCESS;
    }
    if (info.FlashWindowPhysical != 0 && state->flash_bar_allowed) {
        KopDebugPrint(kFlashLog, "Trying to map flash exposed in BAR.\n");
        const uint32_t value = FlashReadRegister(handle, kFlashBarNewer);
        const uint32_t n = (value >> kNewerSizeShift) & kSizeExponentMask;
        // Exponent 5 is the smallest accepted. At 4 the size is 1 MB, and taking off the 1 MB used
        // below would leave nothing.
        if (n < 5) {
            info.FlashSize = 0;
            info.SerialFlashSize = 0;
            KopDebugPrint(kFlashLog, "ERROR: Invalid size of the flash exposed in BAR.\n");
            status = KOP_FLASH_DOES_NOT_EXIST;
        } else {
            const bool whole = (value & kNewerWholeBit) != 0;
            // Exponent 6 gives 4 MB when the whole flash is exposed and 3 MB otherwise. Exponent 7
            // gives 7 MB when not whole, but 15 MB instead of the computed 8 MB when whole.
            const uint32_t window = whole && n == 7 ? kRuvikLargestWindow : whole ? k64K << n : (k64K << n) - k1M;
            KopDebugPrint(kFlashLog, "Size of the flash exposed in BAR: 0x%08X\n", window);
            info.FlashSize = window;
            info.SerialFlashSize = window;
            void* mapped = nullptr;
            status = KopMmapAddress(&mapped, info.FlashWindowPhysical, window);
            if (status != KOP_SUCCESS) {
                KopDebugPrint(kFlashLog, "ERROR: Flash mapping failed.\n");
            } else {
                info.FlashWindow = mapped;
                KopDebugPrint(kFlashLog, "Flash was mapped.\n");
                // Called a second time because FlashWindow is set now, which switches the read
                // slots to the mapped memory.
                _KopRuvikSetFlashFunctions(handle);
                FlashLogId(info);
                return KOP_SUCCESS;
            }
        }
    }
    // Reached with the discovery's status when no window may be used, otherwise with the reason
    // the window failed.
    KopDebugPrint(kFlashLog, "ERROR: Flash could not be accessed.\n");
    return status;
}

uint32_t FlashChipNameStatus(uint16_t id) {
    // The name itself is not needed; only whether the table knows the ID.
    const char* name = nullptr;
    return _KopGetFlashChipNameById(id, &name);
}

}  // namespace

// ---- open: the bit interface, identification and mapping ----

void _KopDravoSetSerialFlashInterface(KOP_ADAPTER_HANDLE handle) {
    KOP_FLASH_INFORMATION& info = handle->FlashInformation;
    const uint32_t fla = FlashRegisterOf(handle, DRAVO_REG_FLA);
    // Clock, chip select and both data lines are bits of the same FLA register, so control and
    // data name one offset.
    info.FlashControlRegister = fla;
    info.FlashDataRegister = fla;
    info.ClockMask = DRAVO_FLA_CLOCK;
    info.ChipSelectMask = DRAVO_FLA_CHIP_SELECT;
    info.DataOutMask = DRAVO_FLA_DATA_OUT;
    info.DataInMask = DRAVO_FLA_DATA_IN;
    info.DataInShift = DRAVO_FLA_DATA_IN_SHIFT;
    // The hooks bracket bit-banged access: the first obtains ownership and the pins, the second
    // returns them.
    info.BeforeFlash = _KopDravoSerialFlashEnableBitInterface;
    info.AfterFlash = _KopDravoSerialFlashDisableBitInterface;
    info.RegisterInterfaceControl = 0;
    info.RegisterInterfaceData = 0;
    info.RegisterInterfaceCount = 0;
}

// Takes read ownership and asks FLA for the pins. A grant that never shows is not an error here: the
// pins are driven anyway and the chip's answers tell.
void _KopDravoSerialFlashEnableBitInterface(KOP_ADAPTER_HANDLE handle) {
    const uint32_t owned = KopAcquireFlashOwnership(handle, 0);
    // KOP_NOT_IMPLEMENTED means that there is no ownership to take, so the pins are still
    // requested. After any other failure they are left alone.
    if (owned != KOP_SUCCESS && owned != KOP_NOT_IMPLEMENTED) return;
    FlashWriteFla(handle, FlashReadFla(handle) | DRAVO_FLA_REQUEST);
    // Waits up to 10000 * 100 microseconds, about one second. The delay comes before the test, so
    // even an immediate grant costs one pause.
    for (uint32_t i = 0; i < kGrantPolls; ++i) {
        const uint32_t fla = FlashReadFla(handle);
        KopDelayMicroseconds(100);
        if ((fla & DRAVO_FLA_GRANT) != 0) break;
    }
    // Puts the lines into a defined starting state before the first command is clocked out.
    _KopSerialFlashSetChipSelect(handle, 1);
    _KopSerialFlashSetDataOut(handle, 0);
    _KopSerialFlashLowerClock(handle);
}

void _KopDravoSerialFlashDisableBitInterface(KOP_ADAPTER_HANDLE handle) {
    // Undoes the enable in reverse order: the pins are given up while ownership is still held.
    FlashWriteFla(handle, FlashReadFla(handle) & ~DRAVO_FLA_REQUEST);
    KopReleaseFlashOwnership(handle);
}

uint32_t _KopSarvoIdentifyFlash(KOP_ADAPTER_HANDLE handle) {
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    DravoSarvoFlashInfo command{};
    command.command = kSarvoFlashInfoCommand;
    command.checksum = kSarvoFlashInfoChecksum;
    uint32_t buffer[sizeof(command) / 4] = {};
    std::memcpy(buffer, &command, sizeof(command));
    DravoSarvoFlashInfo reply{};
    // If the command fails, the reply stays zero. That reads as size 0 and an ID not marked valid,
    // so the firmware ID is used and the function still returns success.
    if (state != nullptr &&
        dravo_host_interface_command(&state->hw, buffer, sizeof(buffer), kSarvoFlashInfoTimeoutMs, true) == DRAVO_SUCCESS) {
        std::memcpy(&reply, buffer, sizeof(reply));
    }
    // The size arrives most significant byte first: the bytes 00 40 00 00 mean 0x00400000, or 4
    // MB.
    const uint32_t size = static_cast<uint32_t>(reply.size_be[0]) << 24 | static_cast<uint32_t>(reply.size_be[1]) << 16 |
                          static_cast<uint32_t>(reply.size_be[2]) << 8 | reply.size_be[3];
    const bool valid = (reply.id_flags & kSarvoFlashIdValid) != 0;
    uint16_t id = valid ? static_cast<uint16_t>(reply.id_be[0] << 8 | reply.id_be[1]) : KOP_DRAVO_FLASH_ID_FIRMWARE;
    // The lookup takes the ID by address and may change it, so the reported ID is kept aside and
    // put back after the chip's data has been applied.
    const uint16_t named = id;
    const KOP_FLASH_CHIP* row = nullptr;
    _KopFindFlashChip(&id, &row);
    _KopApplyFlashChipInformation(handle, row, size);
    handle->FlashInformation.FlashId = named;
    handle->FlashInformation.ChipId = named;
    return KOP_SUCCESS;
}

// Must run after identification, which supplies the erase opcodes. The chip erase opcode goes into
// bits 15:8 and the sector opcode into bits 7:0, so 0xC7 and 0x20 make 0xC720. The older
// generations take the large-sector opcode, the others the small one.
uint32_t _KopDravoSetFlopRegister(KOP_ADAPTER_HANDLE handle) {
    const KOP_FLASH_INFORMATION& info = handle->FlashInformation;
    const uint8_t sector = FlashIsOlder(handle->MacType) ? info.LargeSectorEraseOpcode : info.SmallSectorEraseOpcode;
    const uint32_t value = static_cast<uint32_t>(info.ChipEraseOpcode) << 8 | sector;
    // The register is written only when its content differs, so repeated calls cause no further
    // writes.
    if (FlashReadRegister(handle, DRAVO_FLOP) != value) {
        KopWriteMacRegister32(handle, DRAVO_FLOP, value);
        KopDebugPrint(KOP_DEBUG_FLASH, "Wrote %X to FLOP register\n", value);
    }
    return KOP_SUCCESS;
}

uint32_t _KopDravoMapAndIdFlash(KOP_ADAPTER_HANDLE handle) {
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KOP_FLASH_INFORMATION& info = handle->FlashInformation;
    const KOP_MAC_TYPE code = handle->MacType;
    // When the caller did not ask for flash at initialization, the fields are set to a definite
    // "none" so that later queries do not read leftovers.
    if ((handle->InitFlags & KOP_INIT_FLASH) == 0) {
        info.FlashSize = 0;
        info.SerialFlashSize = 0;
        info.FlashId = KOP_DRAVO_FLASH_ID_NONE;
        info.ChipId = KOP_DRAVO_FLASH_ID_NONE;
        info.WindowState = 0;
        return KOP_FLASH_DOES_NOT_EXIST;
    }
    if (info.FlashWindow != nullptr) return KOP_SUCCESS;
    const bool sarvo = FlashIsSarvoFamily(code);
    const bool sarvo_or_later = sarvo || code == KOP_DRAVO_FAMILY_RUVIK;
    const uint32_t mode = sarvo_or_later ? KopGetFlashProgrammingMode(handle) : KOP_SARVO_FLASH_MODE_NORMAL;
    // These generations may keep no window, so a nonzero FlashSize marks the work as done. In
    // blank mode the identification is repeated on each call.
    if (sarvo_or_later && mode != KOP_SARVO_FLASH_MODE_BLANK && info.FlashSize != 0) return KOP_SUCCESS;
    if (code == KOP_DRAVO_FAMILY_RUVIK) return FlashMapRuvik(handle, state);

    const uint64_t physical = info.FlashWindowPhysical;
    KopDebugPrint(kFlashLog, "Flash Address: %08X'%08X\n", static_cast<uint32_t>(physical >> 32),
                  static_cast<uint32_t>(physical));
    if (physical == 0) return KOP_FLASH_DOES_NOT_EXIST;

    // A first small window for the identification.
    void* window = nullptr;
    uint32_t status = KopMmapAddress(&window, physical, kFirstWindowBytes);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kFlashLog, "ERROR: Flash mapping failed.\n");
        return status;
    }
    // The small window is stored before identification and removed after it, so FlashWindow does
    // not point at unmapped memory.
    info.FlashWindow = window;
    info.FlashSize = kFirstWindowBytes;
    // With firmware running normally, the Sarvo family asks it for the chip. SarvoEM_a takes that
    // path in any mode; the rest talk to the chip serially.
    if ((sarvo && mode == KOP_SARVO_FLASH_MODE_NORMAL) || code == KOP_DRAVO_FAMILY_SARVOEM_A) {
        _KopSarvoIdentifyFlash(handle);
    } else {
        _KopSerialIdentifyFlash(handle);
    }
    KopDebugPrint(kFlashLog, "Flash ID: %04X Size: %08X\n", info.FlashId, info.SerialFlashSize);
    _KopDravoSetFlopRegister(handle);
    KopUnmapAddress(window, physical, kFirstWindowBytes);
    info.FlashWindow = nullptr;

    const uint32_t limit = FlashAnnouncedSize(handle);
    uint32_t size = info.SerialFlashSize;
    // An 8 MB chip with 4 MB announced is mapped as 4 MB. SerialFlashSize keeps the chip's own
    // size.
    if (size > limit) {
        KopDebugPrint(kFlashLog, "Physical flash size is larger than EEPROM setting - setting flash size to %d\n",
                      static_cast<int>(limit));
        size = limit;
    }
    const bool stays_mapped = !sarvo || mode == KOP_SARVO_FLASH_MODE_WINDOW;
    window = nullptr;
    // A size of 0 is not passed to the mapping call; it counts as no flash.
    status = size != 0 ? KopMmapAddress(&window, physical, size) : KOP_FLASH_DOES_NOT_EXIST;
    info.FlashWindow = status == KOP_SUCCESS ? window : nullptr;
    info.FlashSize = size;
    info.WindowState = 0;
    // A window that stays in use must be there: its failure is the map's.
    if (stays_mapped) {
        if (status != KOP_SUCCESS) KopDebugPrint(kFlashLog, "ERROR: Flash mapping failed.\n");
        return status;
    }
    // Only Sarvo modes that do not work through a window get here. For them the mapping is dropped
    // again and its failure does not matter.
    _KopSarvoSetFlashFunctions(handle);
    if (info.FlashWindow != nullptr) KopUnmapAddress(info.FlashWindow, physical, size);
    info.FlashWindow = nullptr;
    // Without a window the announced limit does not apply, so the chip's full size is reported.
    // When nonzero, it also lets the next call return early outside blank mode.
    info.FlashSize = info.SerialFlashSize;
    return KOP_SUCCESS;
}

uint32_t _KopRuvikDiscoverFlashSize(KOP_ADAPTER_HANDLE handle, uint32_t* size) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    if (state == nullptr || size == nullptr) return KOP_INVALID_PARAMETER;
    const uint32_t mode = KopGetFlashProgrammingMode(handle);
    // This mode gets a fixed estimate and no probe reads, so ownership is not needed.
    if (mode == KOP_RUVIK_FLASH_MODE_GLOBAL_BLANK) {
        *size = kRuvikBlankFlashSize;
        KopDebugPrint(KOP_DEBUG_FLASH, "Estimated flash size: 0x%X\n", *size);
        return KOP_SUCCESS;
    }
    // Ownership already held by a caller is neither taken again nor released here; only what this
    // call took is given back.
    const bool take = !state->flash_ownership_taken;
    if (take) {
        const uint32_t owned = KopAcquireFlashOwnership(handle, 1);
        if (owned != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_FLASH, "ERROR: Failed to acquire flash ownership\n");
            KopDebugPrint(KOP_DEBUG_FLASH, "Estimated flash size: 0x%X\n", *size);
            return owned;
        }
    }
    uint32_t c = 0;
    bool last_ok = true;
    // A binary search for the last readable 4 KB step: a good read moves up by the next step, a
    // failed one moves down. On a 4 MB flash 0x800000 and 0x400000 fail, 0x200000 and 0x300000
    // succeed, and the search ends at 0x3FF000.
    for (uint32_t e = kRuvikProbeFirst; e >= kRuvikProbeLast; e /= 2) {
        c = last_ok ? c + e : c - e;
        uint32_t value = 0;
        // In blank mode the probe uses the SPI routine, otherwise the regular read routine.
        const uint32_t probe = mode == KOP_RUVIK_FLASH_MODE_BLANK ? _KopRuvikSpiReadFlash32(handle, c, &value)
                                                                   : _KopRuvikReadFlash32(handle, c, &value);
        last_ok = probe == KOP_SUCCESS;
        KopDebugPrint(KOP_DEBUG_FLASH, "%s (0x%X) 0x%X/0x%X\n", __func__, c, e / 2, probe);
    }
    // If the last read worked, its 4 KB step is added: 0x3FF000 becomes 0x400000. If it failed,
    // that address is itself the size. Ending with a failure at 0x1000 means that no probe
    // succeeded, which is reported as 0.
    if (last_ok) {
        *size = c + kRuvikProbeLast;
    } else {
        *size = c == kRuvikProbeLast ? 0 : c;
    }
    if (take) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Releasing FLASH ownership\n");
        KopReleaseFlashOwnership(handle);
    }
    KopDebugPrint(KOP_DEBUG_FLASH, "Estimated flash size: 0x%X\n", *size);
    return KOP_SUCCESS;
}

// ---- per-generation routines ----

void _KopSarvoSetFlashFunctions(KOP_ADAPTER_HANDLE handle) {
    // Fills the slots for access through the firmware first; the mode test further down then
    // replaces some of them, so its assignments must come later.
    KOP_ADAPTER_FUNCTIONS& f = handle->Functions;
    f.ReadFlash32 = _KopDravoHostIfReadFlash32;
    f.ReadFlash16 = _KopDravoHostIfReadFlash16;
    f.ReadFlash8 = _KopDravoHostIfReadFlash8;
    f.WriteFlash8 = _KopDravoHostIfWriteFlash8;
    f.WriteFlash16 = _KopDravoHostIfWriteFlash16;
    f.WriteFlash32 = _KopDravoHostIfWriteFlash32;
    f.EnableFlashWrites = _KopFlswFlashWriteEnable;
    f.DisableFlashWrites = _KopFlswFlashWriteDisable;
    f.GetFlashModuleSizeFromBuffer = _KopSarvoGetFlashModuleSizeFromBuffer;
    f.EraseFlashRegion = _KopDravoHostIfEraseFlashRegion;
    f.ReadFlashImage = _KopSarvoReadFlashImage;
    f.WriteFlashRegion = _KopDravoHostIfWriteFlashRegion;
    const bool em = handle->MacType == KOP_DRAVO_FAMILY_SARVOEM_X || handle->MacType == KOP_DRAVO_FAMILY_SARVOEM_A;
    f.IsFlashModuleSupported = em ? _KopBexilIsFlashModuleSupported : _KopSarvoIsFlashModuleSupported;
    f.GetFlashModuleSize = _KopSarvoGetFlashModuleSize;
    f.GetFlashModulePointer = _KopSarvoGetFlashModulePointer;
    f.GetFlashModuleOffset = _KopSarvoGetFlashModuleOffset;
    f.IsFlashModuleSigned = _KopDravoIsFlashModuleSigned;
    f.VerifyFlash = _KopVerifyFlash;
    const uint32_t mode = KopGetFlashProgrammingMode(handle);
    // Outside normal mode the byte access, verify and whole-image routines switch to the mapped
    // window or the serial pins. SarvoEM_a is excluded and keeps the firmware routines in any
    // mode.
    if (mode != KOP_SARVO_FLASH_MODE_NORMAL && handle->MacType != KOP_DRAVO_FAMILY_SARVOEM_A) {
        const bool window = mode == KOP_SARVO_FLASH_MODE_WINDOW;
        f.WriteFlash8 = window ? KopMemWriteFlash8 : KopSerialWriteFlash8;
        f.ReadFlash8 = window ? KopMemReadFlash8 : KopSerialReadFlash8;
        f.VerifyFlash = _KopSarvoDebugVerifyFlash;
        f.EraseFlashImage = _KopSerialEraseFlashImage;
        f.WriteFlashImage = _KopSarvoDebugWriteFlashImage;
    } else {
        f.WriteFlashImage = _KopSarvoWriteProtectedFlashImage;
    }
    f.WriteSharedFlashImageEx = _KopSarvoWriteSharedFlashImageEx;
    f.ValidateImageForUpdate = _KopSarvoValidateImageForUpdate;
    f.ReadFlashModule = _KopSarvoReadFlashModule;
    f.UpdateFlashModule = _KopSarvoUpdateFlashModule;
}

// Can run more than once for a device: before the size is probed and again after a window has been
// mapped. The choice depends only on the programming mode and on whether FlashWindow is set.
void _KopRuvikSetFlashFunctions(KOP_ADAPTER_HANDLE handle) {
    KOP_ADAPTER_FUNCTIONS& f = handle->Functions;
    const uint32_t mode = KopGetFlashProgrammingMode(handle);
    const bool spi = mode == kRuvikModeDirect || mode == KOP_RUVIK_FLASH_MODE_BLANK;
    // A mapped window takes precedence over the mode for reads. Erasing and writing are chosen by
    // mode alone.
    if (handle->FlashInformation.FlashWindow != nullptr) {
        f.ReadFlash32 = KopMemReadFlash32;
        f.ReadFlash16 = KopMemReadFlash16;
        f.ReadFlash8 = KopMemReadFlash8;
    } else if (spi) {
        f.ReadFlash32 = _KopRuvikSpiReadFlash32;
        f.ReadFlash16 = _KopRuvikSpiReadFlash16;
        f.ReadFlash8 = _KopRuvikSpiReadFlash8;
    } else {
        f.ReadFlash32 = _KopRuvikReadFlash32;
        f.ReadFlash16 = _KopRuvikReadFlash16;
        f.ReadFlash8 = _KopRuvikReadFlash8;
    }
    if (spi) {
        f.GetFlashSize = _KopRuvikSpiGetFlashSize;
        f.EraseFlashImage = _KopRuvikSpiEraseFlashImage;
        f.WriteFlashImage = _KopRuvikSpiWriteFlashImage;
        f.WriteFlashImageEx = _KopRuvikSpiWriteFlashImageEx;
    } else if (mode == KOP_RUVIK_FLASH_MODE_GLOBAL_BLANK) {
        f.EraseFlashImage = _KopRuvikBitBangEraseFlashImage;
        f.WriteFlashImage = _KopRuvikBitBangWriteFlashImage;
        f.VerifyFlash = _KopRuvikBitBangVerifyFlash;
    }
    // These two are cleared explicitly, so region routines set earlier do not remain in the slots.
    f.EraseFlashRegion = nullptr;
    f.WriteFlashRegion = nullptr;
    if (mode == KOP_RUVIK_FLASH_MODE_NORMAL || mode == kRuvikModeDirect) {
        f.WriteSharedFlashImageEx = _KopRuvikWriteSharedFlashImageEx;
    } else if (mode == KOP_RUVIK_FLASH_MODE_BLANK) {
        f.WriteSharedFlashImageEx = _KopRuvikSpiWriteFlashImageEx;
    } else if (mode == KOP_RUVIK_FLASH_MODE_GLOBAL_BLANK) {
        f.WriteSharedFlashImageEx = _KopRuvikBitBangWriteSharedFlashImageEx;
    } else {
        // A mode not listed gets no shared write routine, rather than one left from an earlier
        // call.
        f.WriteSharedFlashImageEx = nullptr;
    }
    f.ReadFlashImage = mode == KOP_RUVIK_FLASH_MODE_GLOBAL_BLANK ? _KopRuvikBitBangReadFlashImage
                                                                 : _KopRuvikReadFlashImageByPages;
    f.WriteActivate = _KopRuvikWriteActivate;
    f.ActivateNewFirmware = _KopRuvikActivateNewFirmware;
    f.ValidateImageForUpdate = _KopRuvikValidateImageForUpdate;
    f.ValidateModuleForUpdate = _KopRuvikValidateModuleForUpdate;
    f.IsFlashModuleSigned = _KopRuvikIsFlashModuleSigned;
    f.IsFlashModuleSupported = _KopRuvikIsFlashModuleSupported;
    f.GetFlashModuleSizeFromBuffer = _KopRuvikGetFlashModuleSizeFromBuffer;
    // The module routines are installed only in the two modes listed here. In the others these
    // slots keep what they held before.
    if (mode == KOP_RUVIK_FLASH_MODE_NORMAL || mode == kRuvikModeDirect) {
        f.GetFlashModuleSize = _KopRuvikGetFlashModuleSize;
        f.GetFlashModulePointer = _KopRuvikGetFlashModulePointerOffset;
        f.GetFlashModuleOffset = _KopRuvikGetFlashModuleOffset;
        f.ReadFlashModule = _KopRuvikReadFlashModule;
        f.UpdateFlashModuleEx = _KopRuvikUpdateFlashModuleEx;
    }
}

// ---- queries ----

uint32_t _KopDravoGetFlashAddress(KOP_ADAPTER_HANDLE handle, void** window, uint64_t* physical_address) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (window == nullptr) return KOP_INVALID_PARAMETER;
    // The mapping's status is not used; the fields tested next decide. Where the window was
    // dropped after identification, the answer is that there is no flash address.
    _KopDravoMapAndIdFlash(handle);
    const KOP_FLASH_INFORMATION& info = handle->FlashInformation;
    if (info.FlashId == 0 || info.FlashWindowPhysical == 0 || info.FlashWindow == nullptr) {
        return KOP_FLASH_DOES_NOT_EXIST;
    }
    *window = info.FlashWindow;
    if (physical_address != nullptr) *physical_address = info.FlashWindowPhysical;
    return KOP_SUCCESS;
}

uint32_t _KopDravoGetFlashSize(KOP_ADAPTER_HANDLE handle, uint32_t* size) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (size == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t status = KOP_SUCCESS;
    // The size is trusted only once the chip was named: a chip id the table does not name keeps the
    // query open, so every later call identifies the flash again and refuses again rather than
    // answering a size that was never confirmed.
    if (!state->flash_size_queried) {
        status = _KopDravoMapAndIdFlash(handle);
        if (status == KOP_SUCCESS) {
            status = FlashChipNameStatus(handle->FlashInformation.FlashId);
            // Set only after both steps succeed, so later calls skip the mapping and answer from
            // the stored size.
            if (status == KOP_SUCCESS) state->flash_size_queried = true;
        }
    }
    *size = handle->FlashInformation.FlashSize;
    // The size is stored even when the status is an error, so callers must check the status before
    // using it.
    return status;
}

uint32_t _KopDravoGetFlashChipId(KOP_ADAPTER_HANDLE handle, uint16_t* id) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (id == nullptr) return KOP_INVALID_PARAMETER;
    _KopDravoMapAndIdFlash(handle);
    *id = handle->FlashInformation.FlashId;
    // The ID is handed out even if the table does not know it; the status tells the two cases
    // apart.
    return FlashChipNameStatus(*id);
}

uint32_t _KopDravoGetFlashInfoStructure(KOP_ADAPTER_HANDLE handle, KOP_FLASH_INFORMATION* info) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (info == nullptr) return KOP_INVALID_PARAMETER;
    // Refreshes the stored information first, so the copy also reflects a flash that had not been
    // identified yet.
    _KopDravoMapAndIdFlash(handle);
    *info = handle->FlashInformation;
    return FlashChipNameStatus(info->FlashId);
}

// Applies the same reductions as FlashAnnouncedSize, but takes the exponent from the EEPROM
// instead of the exposure register.
uint32_t _KopIDravoGetEepromFlashSize(KOP_ADAPTER_HANDLE handle) {
    const KOP_MAC_TYPE code = handle->MacType;
    if (FlashIsOlder(code)) {
        if (!_KopDravoIsEepromChecksumValid(handle)) return k64K;
        const uint16_t w = FlashSizeWordOf(handle);
        const uint32_t f = FlashSizeFromExponent(w, kSizeExponentShift);
        if (code == KOP_DRAVO_FAMILY_OLVAN) return f;
        return (w & kOlderWholeBit) != 0 || f <= k128K ? f : f - k128K;
    }
    // From Tovik on the exponent comes from bits 10:8 of word 0, while the whole-size bit is
    // elsewhere: in the size word for Tovik, in the register for the newer ones. Exponent 5
    // without that bit on a newer device gives 2 MB - 256 KB = 1792 KB.
    const uint32_t f = FlashSizeFromExponent(FlashReadEepromWord(handle, 0), kSizeExponentShift);
    if (code == KOP_DRAVO_FAMILY_TOVIK) {
        return f <= k128K || (FlashSizeWordOf(handle) & kOlderWholeBit) != 0 ? f : f - k128K;
    }
    return (FlashReadRegister(handle, kFlashBarNewer) & kNewerWholeBit) != 0 ? f : f - k256K;
}

// The order of the tests matters: a missing EEPROM decides first, then firmware ownership of the
// flash, and only then is the firmware asked for its state.
uint32_t _KopSarvoGetFlashProgrammingMode(KOP_ADAPTER_HANDLE handle) {
    if ((FlashReadRegister(handle, FlashRegisterOf(handle, DRAVO_REG_EEC)) & kEecPresent) == 0) return KOP_SARVO_FLASH_MODE_BLANK;
    if ((FlashReadFla(handle) & DRAVO_FLA_FIRMWARE_OWNED) != 0) return KOP_SARVO_FLASH_MODE_NORMAL;
    // Starts as corrupted, and a failed query counts the same way: both lead to window mode.
    // Bit-bang mode needs an answer that says the firmware is intact.
    uint32_t corrupted = 1;
    const bool asked = _KopSarvoGetFirmwareStatus(handle, &corrupted) == KOP_SUCCESS;
    return asked && corrupted == 0 ? KOP_SARVO_FLASH_MODE_BIT_BANG : KOP_SARVO_FLASH_MODE_WINDOW;
}

// ---- register services ----

uint32_t _KopDravoEnableFlashWrites(KOP_ADAPTER_HANDLE handle) {
    const uint32_t eec = FlashRegisterOf(handle, DRAVO_REG_EEC);
    // The whole two-bit field is cleared before the new value goes in; otherwise a previous 01
    // would combine with 10 to 11.
    KopWriteMacRegister32(handle, eec, (FlashReadRegister(handle, eec) & ~kEecWriteField) | kEecWritesEnabled);
    return KOP_SUCCESS;
}

uint32_t _KopDravoDisableFlashWrites(KOP_ADAPTER_HANDLE handle) {
    const uint32_t eec = FlashRegisterOf(handle, DRAVO_REG_EEC);
    KopWriteMacRegister32(handle, eec, (FlashReadRegister(handle, eec) & ~kEecWriteField) | kEecWritesDisabled);
    return KOP_SUCCESS;
}

uint32_t _KopDravoRegisterSetEraseFlashSector(KOP_ADAPTER_HANDLE handle, uint32_t sector) {
    uint32_t value = FlashReadFla(handle);
    // The whole-device value is tested before the range check, which would otherwise apply to it
    // as a sector number.
    if (sector == DRAVO_FLA_ERASE_DEVICE_SECTOR) {
        value |= DRAVO_FLA_DEVICE_ERASE;
    } else if (sector >= kSectors) {
        return KOP_INVALID_PARAMETER;
    } else {
        // Only the bits in the keep mask survive, so an earlier sector number does not mix with
        // the new one. The valid numbers 0 to 511 of 4 KB each cover 2 MB.
        value = (value & DRAVO_FLA_SECTOR_KEEP) | sector << DRAVO_FLA_SECTOR_SHIFT | DRAVO_FLA_SECTOR_ERASE;
    }
    const uint32_t eec = FlashRegisterOf(handle, DRAVO_REG_EEC);
    // The write field has to be cleared before the FLA write that starts the erase. The saved
    // value is restored on success and on timeout alike.
    const uint32_t saved = FlashReadRegister(handle, eec);
    KopWriteMacRegister32(handle, eec, saved & ~kEecWriteField);
    FlashWriteFla(handle, value);
    uint32_t status = KOP_FLASH_WRITE_FAILED;
    // At 1 ms per poll this waits at least 100 seconds before giving up, which also covers a
    // whole-device erase.
    for (uint32_t i = 0; i < kErasePolls; ++i) {
        if ((FlashReadFla(handle) & DRAVO_FLA_BUSY) == 0) {
            status = KOP_SUCCESS;
            break;
        }
        KopDelayMilliseconds(1);
    }
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH,
                      "FLA bit indicates flash is busy and is not clearing. Erase did not succeed.\n");
    }
    KopWriteMacRegister32(handle, eec, saved);
    return status;
}

uint32_t _KopDravoRegisterSetEraseFlashRegion(KOP_ADAPTER_HANDLE handle, uint32_t start, uint32_t length) {
    // The start must lie on a 4 KB boundary, but the length is rounded up: 0x1001 bytes erase two
    // whole sectors, including data behind the requested end. A length of 0 erases nothing.
    if (start % kSectorBytes != 0) return KOP_INVALID_PARAMETER;
    uint32_t status = KopAcquireFlashOwnership(handle, 1);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kEraseLog, "Unable to acquire access!\n");
        return status;
    }
    const uint32_t first = start / kSectorBytes;
    const uint32_t count = length / kSectorBytes + (length % kSectorBytes != 0 ? 1 : 0);
    for (uint32_t sector = first; sector < first + count; ++sector) {
        status = _KopDravoRegisterSetEraseFlashSector(handle, sector);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kEraseLog, "Unable to erase sector %x!\n", sector);
            // Leaves the loop with ownership still held, so the release after it runs for this
            // failure too.
            break;
        }
        // Ownership is given up briefly after each sector whose number is a nonzero multiple of 4,
        // so other users get a turn during a long erase. Erasing sectors 3 to 5 pauses once, after
        // sector 4.
        if (sector != 0 && sector % 4 == 0) {
            KopReleaseFlashOwnership(handle);
            KopDelayMilliseconds(kRegionPauseMs);
            status = KopAcquireFlashOwnership(handle, 1);
            if (status != KOP_SUCCESS) {
                KopDebugPrint(kEraseLog, "Lost flash access!\n");
                // Ownership is not held any more: nothing to give back.
                return status;
            }
        }
    }
    KopReleaseFlashOwnership(handle);
    return status;
}

// Ownership is held for the entire erase, without the pauses of the region routine.
uint32_t _KopDravoRegisterSetEraseFlashImage(KOP_ADAPTER_HANDLE handle) {
    const uint32_t owned = KopAcquireFlashOwnership(handle, 1);
    if (owned != KOP_SUCCESS) return owned;
    const uint32_t status = _KopDravoRegisterSetEraseFlashSector(handle, DRAVO_FLA_ERASE_DEVICE_SECTOR);
    KopReleaseFlashOwnership(handle);
    return status;
}

// This generation has nothing to arbitrate here. Returning success lets shared code make its
// acquire and release calls unchanged.
uint32_t _KopNeritAcquireFlashOwnership(KOP_ADAPTER_HANDLE /*handle*/, uint8_t /*write*/) { return KOP_SUCCESS; }
uint32_t _KopNeritReleaseFlashOwnership(KOP_ADAPTER_HANDLE /*handle*/) { return KOP_SUCCESS; }

// Reading and writing take the same semaphore, so the write flag makes no difference.
uint32_t _KopTovikAcquireFlashOwnership(KOP_ADAPTER_HANDLE handle, uint8_t /*write*/) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    for (uint32_t attempt = 0; attempt < kOwnershipAttempts; ++attempt) {
        // The semaphore is requested only when the flash is idle, so it is not held while waiting
        // for an erase to finish.
        if ((FlashReadFla(handle) & DRAVO_FLA_BUSY) == 0 &&
            dravo_acquire_swfw_semaphore(&state->hw, kEepromSemaphore) == DRAVO_SUCCESS) {
            return KOP_SUCCESS;
        }
        // Ten attempts at 800 ms make about 8 seconds of waiting before the timeout, in addition
        // to the time the semaphore calls take.
        KopDelayMilliseconds(kOwnershipRetryMs);
    }
    KopDebugPrint(KOP_DEBUG_FLASH, "Error: Unable to acquire SW semaphore\n");
    return KOP_TIMEOUT_ERROR;
}

// Call it only after a successful acquire: it releases the semaphore without checking who holds
// it.
uint32_t _KopTovikReleaseFlashOwnership(KOP_ADAPTER_HANDLE handle) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    dravo_release_swfw_semaphore(&state->hw, kEepromSemaphore);
    return KOP_SUCCESS;
}

// Adds to the caller's offset instead of replacing it, so the value must be initialized: 0 becomes
// 8192 and 0x1000 becomes 0x3000.
uint32_t _KopTovikGetFlashVerifyStartOffset(KOP_ADAPTER_HANDLE /*handle*/, uint8_t* /*image*/, uint32_t /*length*/,
                                            uint32_t* start_offset) {
    if (start_offset == nullptr) return KOP_INVALID_PARAMETER;
    *start_offset += kVerifyStartOffset;
    return KOP_SUCCESS;
}
