// Adapter module 3: the firmware services of Tovik and the Sarvo family (dravo_i_sarvo_fw.h).
#include "dravo_i_sarvo_fw.h"

#include <cstring>

#include "dravo_api.h"
#include "dravo_common_swfw.h"
#include "dravo_i.h"
#include "kop.h"

namespace {

// Reads firmware state and versions, sends host-interface commands to the firmware, and checks a
// combo image against the running NVM before an update. Most commands travel as small packed
// records through SendRecord, which overwrites the record with the reply, so status bytes are read
// from the same struct that was sent. Image validation walks the signed modules and compares
// header fields with the device, taking the security revision from EEPROM or flash depending on
// what the firmware answers to the opt-in query. The first failing check ends validation with its
// status.
constexpr uint32_t kFwFlash = KOP_DEBUG_FLASH;
constexpr uint32_t kFwFlashFailure = KOP_DEBUG_FLASH | KOP_DEBUG_DIAGNOSTIC_FAILURES;
constexpr uint32_t kFwNoFlash = KOP_DEBUG_FLASH | KOP_DEBUG_BUS_SCAN;
constexpr uint32_t kFwRecovery = KOP_DEBUG_FLASH | KOP_DEBUG_INITIALIZATION;
constexpr uint32_t kFwEntry = KOP_DEBUG_SDK_FUNCTION;
constexpr uint32_t kFwRevision = KOP_DEBUG_EEPROM;

constexpr uint32_t kFwTextBytes = 64;
// Bits of the firmware status register: bit 15 reports valid firmware and bit 5 recovery mode.
constexpr uint32_t kFwsmValid = 0x8000;
constexpr uint32_t kFwsmRecovery = 0x20;
constexpr uint32_t kRecoveryModeNvm = 4;
constexpr uint32_t kBlankFlashMode = 2;
constexpr uint16_t kPointerCorrupted = 0xFFFF;
constexpr uint16_t kPointerIn4K = 0x8000;
constexpr uint32_t kSector = 4096;

constexpr uint32_t kTovikFirmwarePointer = 0x0F;
constexpr uint32_t kTovikVersionLength = 8;  // the length word L; the block starts at 2L + 10
constexpr uint32_t kSarvoFirmwarePointer = 58;
constexpr uint32_t kSarvoVersionWord = 656;

constexpr uint8_t kHifChecksumField = 0xFF;
constexpr uint8_t kHifStatusSuccess = 1;
constexpr uint32_t kHifTimeout = 500;
constexpr uint32_t kHifLongTimeout = 5000;
// With a 1 ms delay after each unsuccessful poll, 200 polls wait at least 200 ms for the update
// counter to move.
constexpr uint32_t kApplyPolls = 200;
constexpr uint32_t kApplySettleMs = 1000;

constexpr uint64_t kRevisionModules = 0x200280;  // modules 7, 9 and 21

constexpr uint32_t kModuleShadowRam = 0, kModuleOptionRom = 7, kModulePhy = 9, kModule12 = 12;
constexpr uint32_t kModuleFirmware = 21, kModule22 = 22, kModuleFpa = 30;
// Validation walks modules 1 to 27, so the shadow RAM (0) and the FPA (30) lie outside the
// signed-module loop.
constexpr uint32_t kLastSignedModule = 27;

#pragma pack(push, 1)
// A command without data and its 4-byte reply (0x34 carries the module code in Data[0]).
struct HifShortBlock {
    uint8_t Command;
    uint8_t LengthHigh;
    uint8_t LengthLow;  // the reply's status
    uint8_t Checksum;   // sent 0xFF
    uint8_t Data[4];
};
static_assert(sizeof(HifShortBlock) == 8);
// Here the length moves to byte 1 and the reply's status stays in byte 2, the same position as
// LengthLow in the short block. The size must remain a multiple of 4, because SendRecord copies
// whole 32-bit words.
struct HifRevisionBlock {
    uint8_t Command;
    uint8_t Length;  // the firmware reads this command's length from byte 1
    uint8_t Status;  // the reply's status
    uint8_t Checksum;
    uint8_t Data[8];
};
static_assert(sizeof(HifRevisionBlock) == 12);
#pragma pack(pop)

// Dereferences the family state without a check, so the handle must already be known to have one.
dravo_hw* Hw(KOP_ADAPTER_HANDLE handle) { return &_KopDravoGetFamilyState(handle)->hw; }

// Sends a record through the shared code and reads the reply back into it.
template <typename Block>
int32_t SendRecord(KOP_ADAPTER_HANDLE handle, Block& block, uint32_t timeout, bool reply) {
    uint32_t words[sizeof(Block) / 4];
    std::memcpy(words, &block, sizeof block);
    const int32_t status = dravo_host_interface_command(Hw(handle), words, sizeof words, timeout, reply);
    std::memcpy(&block, words, sizeof block);
    return status;
}

// Starts a request with zero length and zero data; a command that carries data sets LengthLow and
// Data afterwards.
HifShortBlock ShortBlock(uint8_t command) { return {command, 0, 0, kHifChecksumField, {0, 0, 0, 0}}; }

uint32_t ReadFwsm(KOP_ADAPTER_HANDLE handle, uint32_t* value) {
    return KopReadMacRegister32(handle, Hw(handle)->reg_map[DRAVO_REG_FWSM], value);
}

// The flash byte offset a module pointer word names (bit 15: in 4 KB units).
uint32_t PointerOffset(uint16_t word) {
    return (word & kPointerIn4K) != 0 ? uint32_t{word & 0x7FFFu} * kSector : word;
}

// Assembles the value byte by byte, so the source needs no alignment and the result does not
// depend on the host's byte order.
uint32_t Little32(const uint8_t* at) {
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

// ---- validation ----

uint32_t CheckFpaSize(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length) {
    uint8_t* bank = nullptr;
    uint32_t bank_size = 0;
    const uint32_t bank_status = KopGetModuleFromComboImage(handle, kModuleShadowRam, image, length, &bank, &bank_size);
    if (bank_status != KOP_SUCCESS) {
        KopDebugPrint(kFwFlash, "ERROR 0x%X: Cannot get module %d from image\n", bank_status, kModuleShadowRam);
    }
    uint8_t pointer = 0;
    const uint32_t pointer_status = KopGetFlashModulePointer(handle, kModuleFpa, &pointer);
    if (pointer_status != KOP_SUCCESS) {
        KopDebugPrint(kFwFlash, "ERROR 0x%X: Cannot get FPA module %d pointer offset\n", pointer_status, kModuleFpa);
    }
    uint16_t device_size = 0;
    // The size word directly follows the module's pointer location. The index counts 16-bit words,
    // so the image side doubles it: index 65 means bytes 130 and 131, and the bank must hold at
    // least 132 bytes.
    const uint32_t size_index = uint32_t{pointer} + 1;
    uint32_t size_status = pointer_status;
    if (pointer_status == KOP_SUCCESS) {
        size_status = KopReadEeprom16(handle, size_index, &device_size);
        if (size_status != KOP_SUCCESS) {
            KopDebugPrint(kFwFlash, "ERROR 0x%X: Cannot get FPA module %d size\n", size_status, kModuleFpa);
        }
    }
    // Only words that were all found are compared: a failed look-up ends the check with its status.
    if (bank_status != KOP_SUCCESS) return bank_status;
    if (size_status != KOP_SUCCESS) return size_status;
    // A missing bank or one too short for the size word is reported as a mismatch, and the
    // short-circuit below keeps the bytes from being read in that case.
    const bool inside = bank != nullptr && uint64_t{size_index} * 2 + 2 <= bank_size;
    if (!inside || (bank[2 * size_index] | bank[2 * size_index + 1] << 8) != device_size) {
        KopDebugPrint(kFwFlash, "ERROR 0x%X: FPA Module %d size mismatch\n", KOP_FLASH_IMAGE_BAD, kModuleFpa);
        return KOP_FLASH_IMAGE_BAD;
    }
    return KOP_SUCCESS;
}

// Compares `bytes` bytes of the running module at `at` with the image's.
uint32_t CompareField(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t at, const uint8_t* image_field,
                      uint32_t bytes, const char* read_error, const char* mismatch) {
    // Sized for the key, the largest field compared (260 bytes); a longer field would need a
    // larger buffer.
    uint8_t running[sizeof(KopDravoSignedModuleHeader::Key)];
    const uint32_t status = KopReadFlashModule(handle, module, at, running, bytes);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kFwFlash, read_error, status, module);
        return status;
    }
    if (std::memcmp(running, image_field, bytes) != 0) {
        KopDebugPrint(kFwFlash, mismatch, KOP_FLASH_IMAGE_BAD, module);
        return KOP_FLASH_IMAGE_BAD;
    }
    return KOP_SUCCESS;
}

// Refuses an image whose security revision is below the device's. With opt-in support the
// reference is the minimum revision kept in EEPROM, otherwise it is the revision in the running
// module's own header.
uint32_t CheckRevision(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t at, const uint8_t* header) {
    uint32_t running = 0;
    uint32_t status = KOP_SUCCESS;
    if (KopIsOptInSupported(handle)) {
        status = _KopSarvoGetMinimalSecurityRevision(handle, module, &running);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kFwFlash, "ERROR 0x%X: Could not read module %d Minimal Security Revision\n", status, module);
            return status;
        }
    } else {
        uint8_t bytes[4];
        status = KopReadFlashModule(handle, module, at + offsetof(KopDravoSignedModuleHeader, SecurityRevision), bytes,
                                    sizeof bytes);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kFwFlash, "ERROR 0x%X: Could not read module %d Security Revision\n", status, module);
            return status;
        }
        running = Little32(bytes);
    }
    const uint8_t behavior = _KopSarvoGetUpdateBehavior(handle);
    const uint32_t revision = Little32(header + offsetof(KopDravoSignedModuleHeader, SecurityRevision));
    // An equal revision passes. With a running revision of 5, an image at 4 is refused unless the
    // firmware reports behaviour 3. A failed behaviour query yields 1, so it also refuses the
    // lower revision.
    if (behavior != KOP_DRAVO_UPDATE_BEHAVIOR_ALLOW_LOWER && revision < running) {
        KopDebugPrint(kFwFlash, "ERROR 0x%X: Module %d has Security Revision lower than one in running NVM\n",
                      KOP_LOWER_SECURITY_REVISION_IMAGE, module);
        return KOP_LOWER_SECURITY_REVISION_IMAGE;
    }
    return KOP_SUCCESS;
}

// Compares the selected header fields of one image module with the running module, stopping at the
// first failure. Size and position are settled first, since the later steps read the header
// without further bounds checks.
uint32_t CheckSignedModule(KOP_ADAPTER_HANDLE handle, uint32_t checks, uint32_t module, const uint8_t* data,
                           uint32_t size) {
    const uint32_t header_size = sizeof(KopDravoSignedModuleHeader);
    uint32_t at = 0;
    if (module == kModuleOptionRom) {
        if (size < KOP_DRAVO_OPTION_ROM_HEADER_FROM_END) return KOP_FLASH_IMAGE_BAD;
        // For a 1000-byte option ROM the header starts at 1000 - 660 = 340 and ends at 986. This
        // offset comes from the image's size and is used for reading the running module as well.
        at = size - KOP_DRAVO_OPTION_ROM_HEADER_FROM_END;
    }
    // The header is read from the image only where the image's module holds it.
    if (uint64_t{at} + header_size > size) {
        KopDebugPrint(kFwFlash, "ERROR 0x%X: Module %d is too short for its header\n", KOP_FLASH_IMAGE_BAD, module);
        return KOP_FLASH_IMAGE_BAD;
    }
    const uint8_t* header = data + at;
    struct Field {
        uint32_t Check;
        uint32_t Offset;
        uint32_t Bytes;
        const char* ReadError;
        const char* Mismatch;
    };
    // The fields are split into two tables because the security revision needs more than a byte
    // comparison and runs between them. The order decides which status is returned when several
    // fields differ: module ID, module size, security revision, device ID, key.
    const Field before_revision[] = {
        {KOP_DRAVO_CHECK_MODULE_ID, offsetof(KopDravoSignedModuleHeader, ModuleId), 4,
         "ERROR 0x%X: Could not read LAD ModuleID for module %d\n", "ERROR 0x%X: LAD ModuleID for module %d do not match\n"},
        {KOP_DRAVO_CHECK_MODULE_SIZE, offsetof(KopDravoSignedModuleHeader, ModuleSize), 4,
         "ERROR 0x%X: Could not read Module Size for module %d\n", "ERROR 0x%X: Module Size for module %d do not match\n"},
    };
    const Field after_revision[] = {
        {KOP_DRAVO_CHECK_DEVICE_ID, offsetof(KopDravoSignedModuleHeader, DeviceId), 2,
         "ERROR 0x%X: Could not read DeviceID for module %d\n", "ERROR 0x%X: Device ID for module %d do not match\n"},
        {KOP_DRAVO_CHECK_KEY, offsetof(KopDravoSignedModuleHeader, Key), sizeof(KopDravoSignedModuleHeader::Key),
         "ERROR 0x%X: Could not read module %d RSA Private Key\n",
         "ERROR 0x%X: RSA Private Key for module %d do not match\n"},
    };
    auto compare = [&](const Field& f) {
        // A field whose check bit is clear counts as matching and causes no flash read.
        if ((checks & f.Check) == 0) return KOP_SUCCESS;
        return CompareField(handle, module, at + f.Offset, header + f.Offset, f.Bytes, f.ReadError, f.Mismatch);
    };
    for (const Field& f : before_revision) {
        if (const uint32_t status = compare(f); status != KOP_SUCCESS) return status;
    }
    if ((checks & KOP_DRAVO_CHECK_SECURITY_REVISION) != 0) {
        if (const uint32_t status = CheckRevision(handle, module, at, header); status != KOP_SUCCESS) return status;
    }
    for (const Field& f : after_revision) {
        if (const uint32_t status = compare(f); status != KOP_SUCCESS) return status;
    }
    return KOP_SUCCESS;
}

}  // namespace

// ---- status, version, recovery mode ----

uint32_t _KopSarvoGetFirmwareStatus(KOP_ADAPTER_HANDLE handle, uint32_t* status) {
    if (_KopDravoGetValidFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (status == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t fwsm = 0;
    const uint32_t read = ReadFwsm(handle, &fwsm);
    if (read != KOP_SUCCESS) {
        KopDebugPrint(kFwFlash, "Reading the firmware status register failed: 0x%X\n", read);
        return read;
    }
    if ((fwsm & kFwsmValid) != 0) {
        KopDebugPrint(kFwFlash, "Firmware is valid.\n");
        *status = 0;
    } else {
        KopDebugPrint(kFwFlash, "Firmware is corrupted!.\n");
        *status = 1;
    }
    return KOP_SUCCESS;
}

// Follows the EEPROM pointer to the firmware, reads a length word there, skips the block it
// describes and decodes three consecutive words. The text buffer must hold 64 bytes and is written
// only after all reads have succeeded.
uint32_t _KopDravoGetFirmwareVersion(KOP_ADAPTER_HANDLE handle, char* text) {
    if (_KopDravoGetValidFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (text == nullptr) return KOP_INVALID_PARAMETER;
    uint16_t pointer = 0;
    uint32_t status = KopReadEeprom16(handle, kTovikFirmwarePointer, &pointer);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kFwFlash, "Error reading eeprom");
        return status;
    }
    // Bit 15 is masked off and the rest is taken as 4 KB units whether or not the bit was set,
    // unlike in PointerOffset.
    const uint32_t base = uint32_t{pointer & 0x7FFFu} * kSector;
    uint16_t length = 0, d1 = 0, d2 = 0, revision = 0;
    status = KopReadFlash16(handle, base + kTovikVersionLength, &length);
    // Pointer 0x8002 gives base 0x2000; a length word of 4 puts the block at 0x2000 + 8 + 10 =
    // 0x2012. If the length read failed, this value goes unused because each later read depends on
    // the status.
    const uint32_t block = base + 2 * uint32_t{length} + 10;
    if (status == KOP_SUCCESS) status = KopReadFlash16(handle, block, &d1);
    if (status == KOP_SUCCESS) status = KopReadFlash16(handle, block + 2, &d2);
    if (status == KOP_SUCCESS) status = KopReadFlash16(handle, block + 4, &revision);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kFwFlash, "Error reading flash");
        return status;
    }
    // Each byte is printed in decimal: words 0x0C19, 0x0014 and 0x0203 give "DATE:12-25-20
    // REV:2.3".
    KopPrintStringFormatted(text, kFwTextBytes, "DATE:%d-%d-%d REV:%d.%d", d1 >> 8, d1 & 0xFF, d2 & 0xFF,
                            revision >> 8, revision & 0xFF);
    return KOP_SUCCESS;
}

// Needs only one flash word, found through the EEPROM pointer, and splits it into two decimal
// numbers. The 64-byte text buffer is left untouched on failure.
uint32_t _KopSarvoGetFirmwareVersion(KOP_ADAPTER_HANDLE handle, char* text) {
    if (_KopDravoGetValidFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (text == nullptr) return KOP_INVALID_PARAMETER;
    // Tested before the pointer is read, so a device in blank-flash mode gets its own status
    // instead of a read error.
    if (KopGetFlashProgrammingMode(handle) == kBlankFlashMode) {
        KopDebugPrint(kFwNoFlash, "Flash not present");
        return KOP_FLASH_DOES_NOT_EXIST;
    }
    uint16_t pointer = 0;
    uint32_t status = KopReadEeprom16(handle, kSarvoFirmwarePointer, &pointer);
    // 0xFFFF has bit 15 set and would otherwise be turned into an offset of 0x7FFF sectors, so it
    // is rejected before the conversion.
    if (status == KOP_SUCCESS && pointer == kPointerCorrupted) {
        KopDebugPrint(kFwFlashFailure, "Shadow RAM pointer corrupted!\n");
        status = KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED;
    }
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kFwFlashFailure, "Error reading EEPROM");
        return status;
    }
    uint16_t version = 0;
    // Pointer 0x8003 leads to byte 12288 + 656 = 12944; a version word of 0x0205 there prints as
    // "REV:2.5".
    status = KopReadFlash16(handle, PointerOffset(pointer) + kSarvoVersionWord, &version);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kFwFlashFailure, "Error reading FLASH");
        return status;
    }
    KopPrintStringFormatted(text, kFwTextBytes, "REV:%d.%d", version >> 8, version & 0xFF);
    return KOP_SUCCESS;
}

uint32_t _KopDravoGetFirmwareRecoveryMode(KOP_ADAPTER_HANDLE handle, uint32_t* mode) {
    if (_KopDravoGetValidFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (mode == nullptr) return KOP_INVALID_PARAMETER;
    *mode = 0;
    uint32_t fwsm = 0;
    // A register that cannot be read leaves the mode at 0, and the call still returns success.
    if (ReadFwsm(handle, &fwsm) == KOP_SUCCESS && (fwsm & kFwsmRecovery) != 0) {
        *mode = kRecoveryModeNvm;
        KopDebugPrint(kFwRecovery, "WARNING: Firmware is in recovery mode NVM");
    }
    return KOP_SUCCESS;
}

// ---- host-interface commands ----

uint32_t _KopSarvoSendHostInterfaceCommand(KOP_ADAPTER_HANDLE handle, uint32_t* buffer, uint32_t length) {
    if (_KopDravoGetValidFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (buffer == nullptr) return KOP_INVALID_PARAMETER;
    const int32_t status = dravo_host_interface_command(Hw(handle), buffer, length, kHifTimeout, false);
    if (status == 0) return KOP_SUCCESS;
    const uint32_t mapped = status == DRAVO_ERR_INVALID_ARGUMENT ? KOP_INVALID_PARAMETER
                                                                 : KOP_HOST_INTERFACE_SEND_COMMAND_FAILED;
    KopDebugPrint(kFwFlash, "Host Interface command sending failure: %s\n", KopGetStatusText(mapped));
    return mapped;
}

// Answers true only when the send succeeds, the reply echoes the command, its status is 1 and bit
// 0 of the first data byte is set. An error therefore looks the same to the caller as missing
// support, and only the log tells them apart.
bool _KopSarvoIsOptInSupported(KOP_ADAPTER_HANDLE handle) {
    if (_KopDravoGetValidFamilyState(handle) == nullptr) return false;
    HifShortBlock block = ShortBlock(KOP_DRAVO_HIF_OPT_IN);
    const int32_t status = SendRecord(handle, block, kHifTimeout, true);
    bool supported = false;
    if (status != 0) {
        KopDebugPrint(kFwFlash, "%s command sending failure: 0x%x \n", __func__, static_cast<uint32_t>(status));
    } else if (block.Command != KOP_DRAVO_HIF_OPT_IN) {
        KopDebugPrint(kFwFlash, "%s FW returned bad command: 0x%x \n", __func__, block.Command);
    } else if (block.LengthLow != kHifStatusSuccess) {
        KopDebugPrint(kFwFlash, "%s FW return status: 0x%x \n", __func__, block.LengthLow);
    } else {
        supported = (block.Data[0] & 0x1) != 0;
    }
    KopDebugPrint(kFwFlash, "%s return %s \n", __func__, supported ? "TRUE" : "FALSE");
    return supported;
}

uint32_t _KopSarvoUpdateMinimalSecurityRevision(KOP_ADAPTER_HANDLE handle, uint64_t module_mask) {
    if (_KopDravoGetValidFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t result = KOP_SUCCESS;
    // Unknown bits are tested first: 0x200281 is an invalid parameter, while a subset such as
    // 0x280, or an empty mask, is not implemented. The firmware command carries no module
    // selection, which is why only the full mask goes through.
    if ((module_mask & ~kRevisionModules) != 0) {
        KopDebugPrint(kFwFlash, "Modules passed to function as an argument are not supported \n");
        result = KOP_INVALID_PARAMETER;
    } else if (module_mask != kRevisionModules) {
        KopDebugPrint(kFwFlash, "No all supported Modules are selected \n");
        result = KOP_NOT_IMPLEMENTED;
    } else {
        HifRevisionBlock block = {KOP_DRAVO_HIF_MIN_SECURITY_REVISION, 8, 0, kHifChecksumField, {}};
        const int32_t status = SendRecord(handle, block, kHifTimeout, true);
        if (status != 0) {
            KopDebugPrint(kFwFlash, "%s command sending failure: 0x%x \n", __func__, static_cast<uint32_t>(status));
            result = KOP_HOST_INTERFACE_SEND_COMMAND_FAILED;
        } else if (block.Command != KOP_DRAVO_HIF_MIN_SECURITY_REVISION) {
            KopDebugPrint(kFwFlash, "%s FW returned bad command: 0x%x \n", __func__, block.Command);
            result = KOP_HOST_INTERFACE_SEND_COMMAND_FAILED;
        } else if (block.Status != kHifStatusSuccess) {
            KopDebugPrint(kFwFlash, "%s FW return status: 0x%x \n", __func__, block.Status);
            result = KOP_HOST_INTERFACE_SEND_COMMAND_FAILED;
        } else if (const int32_t checksum = dravo_update_eeprom_checksum(Hw(handle)); checksum != 0) {
            KopDebugPrint(kFwFlash, "%s Failed to update checksum: 0x%x \n", __func__, static_cast<uint32_t>(checksum));
            result = KOP_EEPROM_WRITE_FAILURE;
        }
    }
    if (result != KOP_SUCCESS) KopDebugPrint(kFwFlash, "%s return error: %s \n", __func__, KopGetStatusText(result));
    return result;
}

// ---- authentication and revisions ----

uint8_t _KopSarvoGetModuleAuthenticationId(uint32_t module) {
    switch (module) {
        case kModuleShadowRam: return 0xFF;
        case kModuleOptionRom: return 0xFE;
        case kModulePhy: return 0x05;
        case kModule12: return 0x06;
        case kModuleFirmware: return 0x01;
        case kModule22: return 0x04;
        default: return 0;
    }
}

// The second query runs only if the command was sent successfully, so a logged status of 0x00 can
// also mean that it was never asked. Either failure yields the unknown behaviour, which does not
// permit lower revisions.
uint8_t _KopSarvoGetUpdateBehavior(KOP_ADAPTER_HANDLE handle) {
    HifShortBlock block = ShortBlock(KOP_DRAVO_HIF_UPDATE_BEHAVIOR);
    uint8_t hi_status = 0;
    if (SendRecord(handle, block, kHifLongTimeout, true) != 0 || dravo_get_hi_status(Hw(handle), &hi_status) != 0) {
        KopDebugPrint(kFwFlash, "Unable to read Update Behavior 0x%02x\n", hi_status);
        return KOP_DRAVO_UPDATE_BEHAVIOR_UNKNOWN;
    }
    return block.Data[0];
}

// Has the firmware authenticate one module while flash ownership is held. For module 21 it then
// starts the new firmware and waits for the update counter to grow; other modules are finished
// after authentication.
uint32_t _KopSarvoAuthenticateFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module) {
    if (_KopDravoGetValidFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t status = KopAcquireFlashOwnership(handle, 1);
    if (status != KOP_SUCCESS) return status;
    HifShortBlock block = ShortBlock(KOP_DRAVO_HIF_AUTHENTICATE);
    // One data byte follows, the module code. In the reply this same byte holds the status.
    block.LengthLow = 1;
    block.Data[0] = _KopSarvoGetModuleAuthenticationId(module);
    const int32_t sent = SendRecord(handle, block, kHifLongTimeout, true);
    // Ownership is returned before the reply is examined, so both the failure path and the apply
    // step run without it.
    KopReleaseFlashOwnership(handle);
    if (sent != 0 || block.LengthLow != kHifStatusSuccess) {
        KopDebugPrint(kFwFlash, "Error authenticating module 0x%02x\n", module);
        return KOP_FLASHIMAGE_AUTHENTICATION_FAILED;
    }
    if (module != kModuleFirmware) return KOP_SUCCESS;

    uint32_t before = 0;
    // The starting count must be taken before the apply command is sent; read later, it might
    // already include the update and the wait would time out.
    KopReadMacRegister32(handle, KOP_DRAVO_FW_UPDATE_COUNTER, &before);
    HifShortBlock apply = ShortBlock(KOP_DRAVO_HIF_APPLY_FIRMWARE);
    uint32_t word = 0;
    std::memcpy(&word, &apply, sizeof word);
    // Only the four header bytes go out, since this command has no data. It is sent with a zero
    // timeout and no reply, so completion is observed through the counter instead.
    if (dravo_host_interface_command(Hw(handle), &word, sizeof word, 0, false) != 0) {
        return KOP_FLASHIMAGE_AUTHENTICATION_FAILED;
    }
    for (uint32_t poll = 0; poll < kApplyPolls; ++poll) {
        uint32_t now = 0;
        KopReadMacRegister32(handle, KOP_DRAVO_FW_UPDATE_COUNTER, &now);
        if (now > before) {
            KopDebugPrint(kFwFlash, "Succesfully applied FW update\n");
            // The firmware gets one more second after the counter has moved before the caller may
            // go on.
            KopDelayMilliseconds(kApplySettleMs);
            return KOP_SUCCESS;
        }
        KopDelayMilliseconds(1);
    }
    return KOP_FIRMWARE_AUTHENTICATION_TIMEOUT;
}

// Reads the 32-bit minimum revision from two consecutive EEPROM words, low word first. *revision
// is written only when both reads succeed.
uint32_t _KopSarvoGetMinimalSecurityRevision(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t* revision) {
    if (revision == nullptr) return KOP_INVALID_PARAMETER;
    if (!KopIsFlashModuleSupported(handle, module) || !KopIsFlashModuleSigned(handle, module)) {
        KopDebugPrint(kFwRevision, "ERROR: Failed to get minimal valid revision, wrong module.\n");
    }
    uint32_t low_word = 0;
    switch (module) {
        case kModulePhy: low_word = 70; break;
        case kModuleOptionRom: low_word = 72; break;
        case kModuleFirmware: low_word = 74; break;
        default: break;
    }
    uint16_t low = 0, high = 0;
    // A low_word of 0 marks a module with no revision words; it ends with the same status as a
    // failed read, without touching the EEPROM.
    if (low_word == 0 || KopReadEeprom16(handle, low_word, &low) != KOP_SUCCESS ||
        KopReadEeprom16(handle, low_word + 1, &high) != KOP_SUCCESS) {
        KopDebugPrint(kFwRevision, "ERROR: Failed to get minimal rollback version \n");
        return KOP_FAILED_READ_EEPROM_EEPROM_IMAGE;
    }
    *revision = uint32_t{high} << 16 | low;
    return KOP_SUCCESS;
}

// ---- validation ----

uint32_t _KopSarvoValidateImageForUpdate(KOP_ADAPTER_HANDLE handle, uint32_t checks, uint8_t* image, uint32_t length) {
    KopDebugPrint(kFwEntry, "Entering %s\n", __func__);
    if (_KopDravoGetValidFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (image == nullptr) return KOP_INVALID_PARAMETER;
    if ((checks & KOP_DRAVO_CHECK_FPA_SIZE) != 0) {
        if (const uint32_t status = CheckFpaSize(handle, image, length); status != KOP_SUCCESS) return status;
    }
    for (uint32_t module = 1; module <= kLastSignedModule; ++module) {
        if (!KopIsFlashModuleSupported(handle, module) || !KopIsFlashModuleSigned(handle, module)) continue;
        uint8_t* data = nullptr;
        uint32_t size = 0;
        const uint32_t status = KopGetModuleFromComboImage(handle, module, image, length, &data, &size);
        // An image need not contain every module; an empty region is skipped, whereas other
        // extraction errors reject the image.
        if (status == KOP_FLASH_REGION_EMPTY) continue;
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kFwFlash, "ERROR 0x%X: Cannot get module %d from image\n", status, module);
            return status;
        }
        // Module 22 must still be extractable from the image, which is why this skip follows the
        // status test, but its header is not compared.
        if (module == kModule22) continue;
        if (const uint32_t checked = CheckSignedModule(handle, checks, module, data, size); checked != KOP_SUCCESS) {
            return checked;
        }
    }
    return KOP_SUCCESS;
}
