// The 100G module's image validation and minimum security revisions: the signature header of each
// signed module (option ROM, netlist, NVM bank) is compared with the module in flash, and its
// security revision with the floor the device accepts (anti-rollback); the floors kept in the
// preserved-fields area are raised on request (opt-in).
#include "halv_flash_validate.h"

#include <cstring>

#include "halv_common.h"
#include "halv_eeprom.h"
#include "halv_flash.h"
#include "halv_i.h"
#include "halv_nvm.h"
#include "halv_osdep.h"
#include "kop.h"

namespace {

// Decides whether a firmware image may replace what is in flash, and raises the revision floors
// that such decisions use. A combined image is split into its signed modules; each goes through an
// optional security-revision check and then a comparison of selected header fields with the flash.
// The revision check gathers the floor, the recovery state and the check-disabled capability
// before one of two decision functions gives the verdict. Both checks hold the flash ownership and
// the tools queue. Offsets computed on an image are reused on the flash, so their sizes must be
// equal.
constexpr uint32_t kHalvValidateLog = KOP_DEBUG_FLASH;
constexpr uint32_t kHalvValidateAssignedDeviceId = 0xB611C;
constexpr uint32_t kHalvValidateLastModule = 27;
// The security revision of an option ROM or netlist image lies this far before its end.
constexpr uint32_t kHalvValidateRevisionFromEnd = HALV_CSS_HEADER_SIZE - HALV_CSS_SECURITY_REVISION;
// Word 0 holds the valid bits, words 1 and 2 the NVM bank's minimum and words 3 and 4 the option
// ROM's, low word first.
constexpr uint16_t kHalvValidateMinSrevWords = 5;         // record 0x130
// Word 0 holds the valid bit, words 1 and 2 the netlist's minimum, low word first.
constexpr uint16_t kHalvValidateNetlistMinSrevWords = 3;  // record 0x146
// The NVM and netlist bits have the same value but belong to different records, so they must not
// be mixed.
constexpr uint16_t kHalvValidateNvmValid = 0x1, kHalvValidateOromValid = 0x2, kHalvValidateNetlistValid = 0x1;
constexpr uint8_t kHalvValidateRecordWriteFlags = 0x40;
constexpr uint32_t kHalvValidateRecordWriteOffset = 2;  // past the record's length word
// Word addresses in the EEPROM. The values found there count flash sectors, not bytes.
constexpr uint32_t kHalvValidateOromSizeWord = 0x45, kHalvValidateNetlistSizeWord = 0x47;
constexpr uint64_t kHalvValidateSelectable =
    HALV_MINSREV_SELECT_NVM | HALV_MINSREV_SELECT_OROM | HALV_MINSREV_SELECT_NETLIST;

// Reads the lowest byte first, at any alignment: 78 56 34 12 gives 0x12345678. Widening before the
// shift keeps a high top byte from being shifted into a sign bit.
uint32_t HalvValidateLe32(const uint8_t* bytes) {
    return bytes[0] | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

// Low word first: the words 0x0005 and 0x0001 give 0x00010005.
uint32_t HalvValidateWords32(const uint16_t* words) { return words[0] | uint32_t{words[1]} << 16; }

bool HalvValidateAllZero(const uint8_t* bytes, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

// Names the modules that can carry a signature header. For a netlist this does not mean it is
// signed; its header has to be examined for that.
bool HalvValidateIsSignedModule(uint32_t module) {
    return module == HALV_FLASH_MODULE_OROM || module == HALV_FLASH_MODULE_NETLIST || module == HALV_FLASH_MODULE_NVM;
}

// Takes the flash ownership for writing unless the family state holds it; `taken` says whether
// this call took it (and must give it back).
uint32_t HalvValidateTakeOwnership(KOP_ADAPTER_HANDLE handle, KopHalvFamilyState* state, bool* taken) {
    *taken = false;
    // If ownership is already held, `taken` stays false, and the give-back at the end of the
    // caller leaves it in place.
    if (state->FlashOwnershipHeld != 0) return KOP_SUCCESS;
    const uint32_t status = _KopHalvAcquireFlashOwnership(handle, 1);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kHalvValidateLog, "ERROR: Failed to acquire flash ownership\n");
        return status;
    }
    *taken = true;
    return KOP_SUCCESS;
}

void HalvValidateGiveOwnership(KOP_ADAPTER_HANDLE handle, bool taken) {
    if (!taken) return;
    KopDebugPrint(kHalvValidateLog, "Releasing FLASH ownership\n");
    _KopHalvReleaseFlashOwnership(handle);
}

void HalvValidateGiveToolsQ(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(kHalvValidateLog, "Releasing Tools Q\n");
    _KopHalvReleaseToolsAq(handle);
}

// A security revision (4 bytes) of the module in flash.
uint32_t HalvValidateFlashRevision(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t offset, uint32_t* revision) {
    // `*revision` is written only after a successful read, so on failure the caller's value stays
    // as it was.
    uint8_t bytes[4] = {};
    const uint32_t status = _KopHalvReadFlashModule(handle, module, offset, bytes, sizeof(bytes));
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kHalvValidateLog, "ERROR 0x%X: Could not read module %d Security Revision\n", status, module);
        return status;
    }
    *revision = HalvValidateLe32(bytes);
    return KOP_SUCCESS;
}

// Logs the firmware's manageability error records after a refused downgrade.
void HalvValidateLogDowngradeCodes(KopHalvFamilyState* state) {
    // For the log alone: a failed query ends quietly and does not replace the refusal the caller
    // is about to return. A record of 0x00050203 is printed as flags 3, command 2 and response 5.
    uint64_t first = 0, last = 0;
    if (halv_aq_get_mgblty_error_code_resp(&state->Hw, 0, &first, &last) != HALV_SUCCESS) return;
    KopDebugPrint(kHalvValidateLog, "Downgrade not permitted. Reponse from AQ 0xFF12:\n");
    // Each record: byte 0 flags, byte 1 command, bytes 2-3 the response code.
    KopDebugPrint(kHalvValidateLog, "First Error Code - Flags: %d, Command Code: %d, Response code: %d\n",
                  static_cast<int>(first & 0xFF), static_cast<int>((first >> 8) & 0xFF),
                  static_cast<int>((first >> 16) & 0xFFFF));
    KopDebugPrint(kHalvValidateLog, "Last Error Code - Flags: %d, Command Code: %d, Response code: %d\n",
                  static_cast<int>(last & 0xFF), static_cast<int>((last >> 8) & 0xFF),
                  static_cast<int>((last >> 16) & 0xFFFF));
}

// The security-revision decision of an option ROM or NVM bank image.
uint32_t HalvValidateDecideBanked(uint32_t module, uint32_t image_value, uint32_t device_value, bool recovery,
                                  bool check_disabled) {
    // An equal revision passes, so the same version can be installed again.
    if (image_value >= device_value) return KOP_SUCCESS;
    // Tested before the disabled check, so in recovery mode a lower revision is refused even when
    // the check is switched off. With revision 4 against 5 the result is a refusal in recovery,
    // success with the check disabled, and a refusal otherwise.
    if (recovery) {
        KopDebugPrint(kHalvValidateLog, "Image Security Revision - %d is lower than Security Revision on device - %d\n",
                      image_value, device_value);
        return KOP_LOWER_SECURITY_REVISION_IMAGE;
    }
    if (check_disabled) {
        KopDebugPrint(kHalvValidateLog, "ERROR 0x%X: Module %d has Security Revision lower than on device\n", 0,
                      module);
        return KOP_SUCCESS;
    }
    KopDebugPrint(kHalvValidateLog, "ERROR 0x%X: Module %d has Security Revision lower than on device\n",
                  KOP_LOWER_SECURITY_REVISION_IMAGE, module);
    return KOP_LOWER_SECURITY_REVISION_IMAGE;
}

// What the netlist decision needs beyond the image.
struct HalvValidateNetlistFacts {
    // The valid bit of the netlist record. It stays false when the record could not be read or
    // opt-in is not supported, and the decision then treats the device as not opted in.
    bool OptedIn;
    bool Unreadable;  // recovery mode and no minimum-revision record
    bool CheckDisabled;
    uint32_t Minimum;      // the record's netlist minimum
    uint32_t DeviceValue;  // the flash netlist's revision
};

// The security-revision decision of a netlist image.
uint32_t HalvValidateDecideNetlist(KOP_ADAPTER_HANDLE handle, const uint8_t* image, uint32_t length,
                                   uint32_t image_value, const HalvValidateNetlistFacts& facts) {
    // Settles first whether the image is signed, since its revision counts only then. An unsigned
    // image is judged by the device's state alone; a signed one reaches the number comparison only
    // if the device is opted in and the check is enabled.
    uint8_t image_signed = 0;
    uint32_t status = _KopHalvIsNetlistSigned(handle, image, length, &image_signed);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kHalvValidateLog, "ERROR: Failed to verify whether Netlist is signed\n");
        return status;
    }
    if (image_signed == 0) {
        // Without the record nobody can tell whether the device opted in, so the netlist in flash
        // is the guide: an unsigned image may replace an unsigned one but not a signed one.
        if (facts.Unreadable) {
            uint8_t flash_signed = 0;
            status = _KopHalvIsNetlistSigned(handle, nullptr, 0, &flash_signed);
            if (status != KOP_SUCCESS) {
                KopDebugPrint(kHalvValidateLog, "ERROR: Failed to verify whether current Netlist is signed\n");
                return status;
            }
            if (flash_signed == 0) return KOP_SUCCESS;
            KopDebugPrint(kHalvValidateLog,
                          "ERROR: Recovery mode, PFA cannot be parsed, trying to program unsigned netlist while "
                          "current one is signed\n");
            return KOP_CANNOT_PERFORM_UPDATE_USING_UNSIGNED;
        }
        // Once the device is opted in, an unsigned netlist is refused whatever the disabled-check
        // setting says, because that setting is looked at only for signed images.
        if (!facts.OptedIn) return KOP_SUCCESS;
        KopDebugPrint(kHalvValidateLog, "ERROR: Reject update, opted but unsigned\n");
        return KOP_CANNOT_PERFORM_UPDATE_USING_UNSIGNED;
    }
    // A signed image is accepted here without a revision comparison, as there is no minimum to
    // compare with.
    if (facts.Unreadable) return KOP_SUCCESS;
    if (!facts.OptedIn) {
        KopDebugPrint(kHalvValidateLog, "Accept updated. Normal mode, signed Netlist, not opted in\n");
        return KOP_SUCCESS;
    }
    if (facts.CheckDisabled) {
        KopDebugPrint(kHalvValidateLog, "Accept updated. Both modes, signed Netlist, security version check disabled\n");
        return KOP_SUCCESS;
    }
    uint8_t flash_signed = 0;
    status = _KopHalvIsNetlistSigned(handle, nullptr, 0, &flash_signed);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kHalvValidateLog, "ERROR: Failed to verify whether current Netlist is signed\n");
        return status;
    }
    // Used as it is only if the netlist in flash is signed; otherwise the factory minimum takes
    // its place, and if that cannot be read the comparison is dropped and the image accepted.
    uint32_t device_value = facts.DeviceValue;
    if (flash_signed == 0) {
        // An unsigned netlist in flash says nothing: the floor is the one the device was shipped with.
        if (_KopHalvGetFactoryNetlistMinSecRev(handle, &device_value) != KOP_SUCCESS) {
            KopDebugPrint(kHalvValidateLog, "Failed to get min srev from factory settings, SREV is skipped\n");
            return KOP_SUCCESS;
        }
    }
    // The lower of the two values is the bound. With a minimum of 5 and a device value of 3 the
    // bound is 3: an image with revision 3 is accepted and one with 2 is refused.
    const uint32_t bound = facts.Minimum < device_value ? facts.Minimum : device_value;
    if (image_value >= bound) return KOP_SUCCESS;
    KopDebugPrint(kHalvValidateLog, "ERROR 0x%X: Module %d has Security Revision lower than one on device\n",
                  KOP_LOWER_SECURITY_REVISION_IMAGE, HALV_FLASH_MODULE_NETLIST);
    return KOP_LOWER_SECURITY_REVISION_IMAGE;
}

// One header field of an image against the same bytes of the module in flash.
struct HalvValidateField {
    uint32_t Flag;
    uint32_t Offset;  // within the header
    // In bytes. It must not exceed HALV_CSS_SIGNING_KEY_SIZE, because the flash bytes are read
    // into a buffer of that size.
    uint32_t Width;
    // Printed without arguments, while the two formats below take a status and then the module
    // number. New entries must keep those argument lists.
    const char* Beyond;
    const char* ReadFailed;
    const char* Mismatch;
};

// The order is the order of checking, and the first field that fails ends the comparison, so later
// mismatches are not reported.
constexpr HalvValidateField kHalvValidateFields[] = {
    {HALV_VALIDATE_MODULE_ID, HALV_CSS_MODULE_ID, 4, "ERROR: Searching for LAD ModuleID beyond the buffer size\n",
     "ERROR 0x%X: Could not read LAD ModuleID for module %d\n", "ERROR 0x%X: LAD ModuleID for module %d do not match\n"},
    {HALV_VALIDATE_MODULE_SIZE, HALV_CSS_MODULE_SIZE, 4, "ERROR: Searching for Module Size beyond the buffer size\n",
     "ERROR 0x%X: Could not read Module Size for module %d\n", "ERROR 0x%X: Module Size for module %d do not match\n"},
    {HALV_VALIDATE_DEVICE_ID, HALV_CSS_DEVICE_ID, 2, "ERROR: Searching for Device ID beyond the buffer size\n",
     "ERROR 0x%X: Could not read DeviceID for module %d\n", "ERROR 0x%X: Device ID for module %d do not match\n"},
    {HALV_VALIDATE_SIGNING_KEY, HALV_CSS_SIGNING_KEY, HALV_CSS_SIGNING_KEY_SIZE,
     "ERROR: Searching for Signing Key beyond the buffer size\n", "ERROR 0x%X: Could not read module %d RSA Private Key\n",
     "ERROR 0x%X: RSA Private Key for module %d do not match\n"},
};

// Checks the fields chosen by `flags`. With none chosen the result is success, even for a module
// too short for a header.
uint32_t HalvValidateCompareFields(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t flags, const uint8_t* image,
                                   uint32_t length) {
    // The header opens the NVM bank and closes the other modules; a module shorter than a header has
    // none of its fields.
    const bool at_start = module == HALV_FLASH_MODULE_NVM;
    const bool fits = at_start || length >= HALV_CSS_HEADER_SIZE;
    // When no header fits, the subtraction would wrap, so the base is 0 and `fits` makes each
    // requested field fail below.
    const uint32_t base = at_start || !fits ? 0 : length - HALV_CSS_HEADER_SIZE;
    for (const HalvValidateField& field : kHalvValidateFields) {
        if ((flags & field.Flag) == 0) continue;
        // The sum is made in 64 bits so that it cannot wrap past the length test. For the NVM bank
        // this is the only length test, because `fits` is true there.
        if (!fits || uint64_t{base} + field.Offset + field.Width > length) {
            KopDebugPrint(kHalvValidateLog, "%s", field.Beyond);
            return KOP_FLASH_IMAGE_BAD;
        }
        uint8_t device[HALV_CSS_SIGNING_KEY_SIZE] = {};
        // Uses the image's offset on the flash module. That points at the same field only because
        // the caller has already required equal sizes.
        const uint32_t status = _KopHalvReadFlashModule(handle, module, base + field.Offset, device, field.Width);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kHalvValidateLog, field.ReadFailed, status, module);
            return status;
        }
        if (std::memcmp(device, image + base + field.Offset, field.Width) != 0) {
            KopDebugPrint(kHalvValidateLog, field.Mismatch, KOP_FLASH_IMAGE_BAD, module);
            return KOP_FLASH_IMAGE_BAD;
        }
    }
    return KOP_SUCCESS;
}

// Reads a minimum-revision record's words (offset, length check, words) for the update.
uint32_t HalvValidateReadRecord(KOP_ADAPTER_HANDLE handle, uint16_t type, uint16_t shortest, uint32_t* offset,
                                uint16_t* words, uint16_t** record) {
    // Returns the record in a new buffer that the caller must free, also when the final read fails
    // after the allocation.
    uint32_t status = KopGetTlvOffset(handle, type, nullptr, 0, offset);
    if (status == KOP_SUCCESS) status = KopGetTlvSize(handle, type, nullptr, 0, words);
    if (status != KOP_SUCCESS) return status;
    // `shortest` is the largest length still refused. Callers pass the expected count less one:
    // with 4, a record of 4 words is refused and one of 5 accepted. A longer record is accepted
    // and read in full.
    if (*words <= shortest) {
        KopDebugPrint(kHalvValidateLog, "ERROR: Incorrect TlvSize for ID 0x%X\n", type);
        return KOP_MINSECREV_WONT_UPDATED_ANY_MODULE;
    }
    *record = static_cast<uint16_t*>(KOP_ALLOCATE(uint32_t{*words} * sizeof(uint16_t)));
    if (*record == nullptr) {
        KopDebugPrint(kHalvValidateLog, "ERROR: Could not allocate memory for TLV ID 0x%X \n", type);
        return KOP_RESOURCE_ALLOCATION_FAILED;
    }
    return KopReadEepromBuffer16(handle, *offset, *words, *record);
}

// Writes a record's words back with the NVM update command, then the checksum.
uint32_t HalvValidateWriteRecord(KOP_ADAPTER_HANDLE handle, KopHalvFamilyState* state, uint16_t type,
                                 uint16_t* record, uint16_t words) {
    // The record type stands where a flash module's pointer stands in a module write, and the
    // offset and the length are in bytes: 5 words are sent as 10 bytes from offset 2, which leaves
    // the record's length word alone.
    const int32_t shared =
        halv_aq_update_nvm(&state->Hw, type, kHalvValidateRecordWriteOffset, static_cast<uint16_t>(words * 2u), record,
                           false, kHalvValidateRecordWriteFlags, nullptr);
    if (shared != HALV_SUCCESS) {
        KopDebugPrint(kHalvValidateLog, "Admin Queue command failed: %s (%s)\n", _KopHalvStatusToString(shared),
                      _KopHalvLastFwReturnToString(handle));
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    // The record's words count in the checksum, so it is renewed after each successful write. A
    // failure here is returned although the record has already been sent.
    const uint32_t status = KopUpdateEepromChecksum(handle);
    if (status != KOP_SUCCESS) KopDebugPrint(kHalvValidateLog, "ERROR: Failed to update checksum \n");
    return status;
}

// The current revision of the option ROM or the netlist in flash, from its size word.
uint32_t HalvValidateTailRevision(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t size_word, uint32_t* revision) {
    // Finds the header from the end of the module: the size word times the sector size gives the
    // bytes, and the revision lies a fixed distance before that end.
    uint16_t units = 0;
    uint32_t status = KopReadEeprom16(handle, size_word, &units);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kHalvValidateLog, "ERROR 0x%X: Could not read module %d size\n", status, module);
        return status;
    }
    const uint32_t size = uint32_t{units} * HALV_FLASH_SECTOR_SIZE;
    // A size of zero or one smaller than that distance would make the subtraction below wrap to a
    // huge offset.
    if (size < kHalvValidateRevisionFromEnd) {
        KopDebugPrint(kHalvValidateLog, "ERROR 0x%X: Could not read module %d size\n", KOP_FLASH_IMAGE_BAD, module);
        return KOP_FLASH_IMAGE_BAD;
    }
    return HalvValidateFlashRevision(handle, module, size - kHalvValidateRevisionFromEnd, revision);
}

}  // namespace

// With an image it looks at the image's last header; with a null image and zero length it looks at
// the netlist in flash. An unsigned netlist is a normal answer: the result is success with
// `*is_signed` 0, so callers must test both.
uint32_t _KopHalvIsNetlistSigned(KOP_ADAPTER_HANDLE handle, const uint8_t* image, uint32_t length,
                                 uint8_t* is_signed) {
    // The pointer and the length must be given together or left out together; one without the
    // other is refused.
    if (is_signed == nullptr || (image == nullptr) != (length == 0)) {
        KopDebugPrint(kHalvValidateLog, "ERROR: Invalid parameters\n");
        return KOP_INVALID_PARAMETER;
    }
    *is_signed = 0;
    if (_KopHalvGetFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint8_t* read_header = nullptr;
    const uint8_t* header = nullptr;
    uint32_t status = KOP_SUCCESS;
    if (image != nullptr) {
        // Too short to hold a header means unsigned, not an error.
        if (length < HALV_CSS_HEADER_SIZE) {
            KopDebugPrint(kHalvValidateLog, "ERROR 0x%X: Buffer does not seem to contain CSS\n", 0);
            return KOP_SUCCESS;
        }
        header = image + length - HALV_CSS_HEADER_SIZE;
    } else {
        read_header = static_cast<uint8_t*>(KOP_ALLOCATE(HALV_CSS_HEADER_SIZE));
        if (read_header == nullptr) {
            KopDebugPrint(kHalvValidateLog, "ERROR: Could not allocate memory for CssHeader\n");
            return KOP_RESOURCE_ALLOCATION_FAILED;
        }
        uint32_t size = 0;
        status = _KopHalvGetFlashModuleSize(handle, HALV_FLASH_MODULE_NETLIST, &size);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kHalvValidateLog, "ERROR: Could get flash module Netlist size\n");
        } else if (size < HALV_CSS_HEADER_SIZE) {
            KopDebugPrint(kHalvValidateLog, "ERROR 0x%X: Netlist module does not seem to contain CSS\n", 0);
            // This path returns before the shared cleanup, so it frees the header buffer itself.
            KOP_FREE(read_header);
            return KOP_SUCCESS;
        } else {
            status = _KopHalvReadFlashModule(handle, HALV_FLASH_MODULE_NETLIST, size - HALV_CSS_HEADER_SIZE,
                                             read_header, HALV_CSS_HEADER_SIZE);
            if (status != KOP_SUCCESS)
                KopDebugPrint(kHalvValidateLog, "ERROR 0x%X: Could not read CSS header from netlist module\n", status);
        }
        // Set even after a failed read; the status tests below keep those bytes from being
        // examined.
        header = read_header;
    }
    uint32_t assigned = 0;
    // The header must name this very device, so the register is needed for the answer. Its failure
    // has a status of its own, which lets the combined-image check log it differently from a
    // refused module.
    if (status == KOP_SUCCESS && KopReadMacRegister32(handle, kHalvValidateAssignedDeviceId, &assigned) != KOP_SUCCESS) {
        KopDebugPrint(kHalvValidateLog, "ERROR 0x%X: Could not read assigned Device ID\n",
                      KOP_CANNOT_CHECK_WHETHER_NETLIST_SIGNED);
        status = KOP_CANNOT_CHECK_WHETHER_NETLIST_SIGNED;
    }
    if (status == KOP_SUCCESS) {
        const uint16_t header_device = static_cast<uint16_t>(header[HALV_CSS_DEVICE_ID] | header[HALV_CSS_DEVICE_ID + 1] << 8);
        // All of these must hold for a signed netlist: matching device ID, the netlist's module
        // ID, a signing key that is not all zeros and a hash that is not all zeros. The first that
        // fails leaves the answer at 0. Presence is tested here; no signature is computed.
        if (header_device != (assigned & 0xFFFF)) {
            KopDebugPrint(kHalvValidateLog, "NVM Blank Device ID is different than Assigned Device ID\n");
        } else if (HalvValidateLe32(header + HALV_CSS_MODULE_ID) != HALV_CSS_NETLIST_MODULE_ID) {
            KopDebugPrint(kHalvValidateLog, "lad_module_id is different than 8\n");
        } else if (HalvValidateAllZero(header + HALV_CSS_SIGNING_KEY, HALV_CSS_SIGNING_KEY_SIZE)) {
            KopDebugPrint(kHalvValidateLog, "RSA Key is zero\n");
        } else if (HalvValidateAllZero(header + HALV_CSS_HASH, HALV_CSS_HASH_SIZE)) {
            KopDebugPrint(kHalvValidateLog, "Hash is zero\n");
        } else {
            KopDebugPrint(kHalvValidateLog, "Netlist module is signed\n");
            *is_signed = 1;
        }
    }
    if (read_header != nullptr) KOP_FREE(read_header);
    return status;
}

bool _KopHalvIsFlashModuleSigned(KOP_ADAPTER_HANDLE handle, uint32_t module) {
    if (!_KopHalvIsFlashModuleSupported(handle, module)) return false;
    // The option ROM and the NVM bank count as signed by their kind, without reading a header. For
    // the netlist the flash is examined, and a failed examination answers false.
    if (module == HALV_FLASH_MODULE_OROM || module == HALV_FLASH_MODULE_NVM) return true;
    if (module != HALV_FLASH_MODULE_NETLIST) return false;
    uint8_t is_signed = 0;
    return _KopHalvIsNetlistSigned(handle, nullptr, 0, &is_signed) == KOP_SUCCESS && is_signed != 0;
}

uint32_t _KopHalvIsSecurityCheckDisabled(KOP_ADAPTER_HANDLE handle, uint8_t* disabled) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (disabled == nullptr) return KOP_INVALID_PARAMETER;
    KopDebugPrint(kHalvValidateLog, "Releasing FLASH ownership\n");
    // The ownership is given up for the capability query and taken again after it. Call this with
    // the ownership held; on success it is held again, but flash state read before the call was
    // read under the earlier ownership.
    _KopHalvReleaseFlashOwnership(handle);
    // In recovery mode the refresh is skipped, and the answer comes from the capability fields as
    // they already stand.
    if (!_KopHalvIsInRecoveryMode(handle) && _KopHalvRefreshCapabilities(handle) != KOP_SUCCESS) {
        KopDebugPrint(kHalvValidateLog, "Cannot discover device capabilities\n");
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    const uint32_t status = _KopHalvAcquireFlashOwnership(handle, 1);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kHalvValidateLog, "ERROR: Failed to acquire flash ownership\n");
        return status;
    }
    *disabled = state->Hw.dev_caps.common_cap.sec_rev_disabled != 0 ? 1 : 0;
    KopDebugPrint(kHalvValidateLog, *disabled != 0 ? "Security check disabled\n" : "Security check enabled\n");
    return KOP_SUCCESS;
}

bool _KopHalvIsOptInSupported(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return false;
    // This answer needs no version, so it is given before the firmware is asked.
    if (state->Hw.is_multi_port != 0) {
        KopDebugPrint(kHalvValidateLog, "Feature available for MLS\n");
        return true;
    }
    char* text = static_cast<char*>(KOP_ALLOCATE(KOP_HALV_FW_VERSION_TEXT_SIZE));
    if (text == nullptr) {
        KopDebugPrint(kHalvValidateLog, "Could not allocate memory for the buffer.\n");
        return false;
    }
    // The text is thrown away. What counts is that the query succeeded before the version numbers
    // in `Hw` are used.
    const uint32_t status = _KopHalvGetFirmwareVersion(handle, text);
    KOP_FREE(text);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kHalvValidateLog, "Could not get FW version.\n");
        return false;
    }
    const uint8_t major = state->Hw.fw_maj_ver, minor = state->Hw.fw_min_ver;
    // Supported from 2.1 on: 2.0 is not, 2.1 and 3.0 are.
    const bool supported = major > 2 || (major == 2 && minor != 0);
    KopDebugPrint(kHalvValidateLog, "%s return %s \n", "_KopHalvIsOptInSupported", supported ? "TRUE" : "FALSE");
    return supported;
}

// Call it twice: without a buffer it stores the record's word count in `*size`, and with a buffer
// and that count it fills the words.
uint32_t _KopHalvGetTlvMinSecRev(KOP_ADAPTER_HANDLE handle, uint32_t module, uint16_t* size, uint16_t* buffer) {
    if (!_KopHalvIsFlashModuleSupported(handle, module) || size == nullptr || (buffer != nullptr && *size == 0))
        return KOP_INVALID_PARAMETER;
    const bool netlist = module == HALV_FLASH_MODULE_NETLIST;
    // The option ROM and the NVM bank share one record, so for either of them the caller receives
    // both minimums and must pick its own words.
    const uint16_t type = netlist ? HALV_PFA_NETLIST_MINSREV_RECORD : HALV_PFA_MINSREV_RECORD;
    const uint16_t expected = netlist ? kHalvValidateNetlistMinSrevWords : kHalvValidateMinSrevWords;
    uint16_t words = 0;
    uint32_t status = KopGetTlvSize(handle, type, nullptr, 0, &words);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kHalvValidateLog, "ERROR 0x%X: Could not read TLV size for ID 0x%X\n", status, type);
        return status;
    }
    // The length must match exactly, because callers index fixed words of the record.
    if (words != expected) {
        KopDebugPrint(kHalvValidateLog, "ERROR: Incorrect TlvSize for ID 0x%X\n", type);
        return KOP_PARSING_TLV_HAS_FAILED;
    }
    if (buffer == nullptr) {
        *size = words;
        return KOP_SUCCESS;
    }
    // Checked against the record's present length, so the read below cannot run past a buffer of
    // `*size` words.
    if (*size != words) {
        KopDebugPrint(kHalvValidateLog, "ERROR 0x%X: Given size is different than size of TLV field\n",
                      KOP_PARSING_TLV_HAS_FAILED);
        return KOP_PARSING_TLV_HAS_FAILED;
    }
    uint32_t offset = 0;
    status = KopGetTlvOffset(handle, type, nullptr, 0, &offset);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kHalvValidateLog, "ERROR 0x%X: Could not read TLV offset for ID 0x%X \n", status, type);
        return status;
    }
    status = KopReadEepromBuffer16(handle, offset, words, buffer);
    if (status != KOP_SUCCESS)
        KopDebugPrint(kHalvValidateLog, "ERROR 0x%X: Could not read TLV value for ID 0x%X \n", status, type);
    return status;
}

uint32_t _KopHalvGetFactoryNetlistMinSecRev(KOP_ADAPTER_HANDLE handle, uint32_t* revision) {
    if (revision == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t offset = 0;
    uint32_t status = _KopHalvGetFactoryTlvOffset(handle, HALV_PFA_NETLIST_MINSREV_RECORD, &offset);
    if (status != KOP_SUCCESS) return status;
    uint16_t words = 0;
    // The offset leads to the first data word, and the length word lies just before it.
    status = KopReadEeprom16(handle, offset - 1, &words);
    if (status != KOP_SUCCESS) return status;
    if (words != kHalvValidateNetlistMinSrevWords) {
        KopDebugPrint(kHalvValidateLog, "ERROR: Incorrect TlvSize for ID 0x%X\n", HALV_PFA_NETLIST_MINSREV_RECORD);
        return KOP_EEPROM_IMAGE_BAD;
    }
    uint16_t record[kHalvValidateNetlistMinSrevWords] = {};
    status = KopReadEepromBuffer16(handle, offset, kHalvValidateNetlistMinSrevWords, record);
    // The minimum is in words 1 and 2, behind the word with the valid bit. `*revision` changes
    // only on success, so the caller's value survives a failed read.
    if (status == KOP_SUCCESS) *revision = HalvValidateWords32(record + 1);
    return status;
}

// Collects the facts in order and lets the first failure in `status` switch off the later steps,
// so that the queue, the ownership and the record buffer are released at one place. The two
// decision functions then work on values already read.
uint32_t _KopHalvCheckSecurityRevision(KOP_ADAPTER_HANDLE handle, uint32_t module, const uint8_t* image,
                                       uint32_t length) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    const bool banked = module == HALV_FLASH_MODULE_OROM || module == HALV_FLASH_MODULE_NVM;
    // The netlist is let through without the signed test, since an unsigned one has its own rules
    // in the decision. The other two must be supported by the device.
    if (length == 0 || image == nullptr ||
        !(module == HALV_FLASH_MODULE_NETLIST || (banked && _KopHalvIsFlashModuleSigned(handle, module))))
        return KOP_INVALID_PARAMETER;
    bool owned = false;
    uint32_t status = HalvValidateTakeOwnership(handle, state, &owned);
    if (status != KOP_SUCCESS) return status;
    status = _KopHalvAcquireToolsAq(handle);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kHalvValidateLog, "ERROR: Could not acquire Tools Q\n");
        HalvValidateGiveOwnership(handle, owned);
        return status;
    }
    uint16_t* record = nullptr;
    uint32_t module_size = 0;
    status = _KopHalvGetFlashModuleSize(handle, module, &module_size);
    // Equal sizes are required because the revision's offset, computed from the image's length, is
    // also used to read the module in flash.
    if (status == KOP_SUCCESS && length != module_size) {
        KopDebugPrint(kHalvValidateLog, "Incorrect buffer size\n");
        status = KOP_FLASH_IMAGE_BAD;
    }
    const bool opt_in = status == KOP_SUCCESS && _KopHalvIsOptInSupported(handle);
    // The option ROM and the NVM bank cannot be judged without opt-in support. A netlist goes on
    // and is treated as not opted in.
    if (status == KOP_SUCCESS && banked && !opt_in) {
        KopDebugPrint(kHalvValidateLog, "OPT-IN is not supported\n");
        status = KOP_NVM_IMAGE_MODULE_UPDATE_FAILED;
    }
    bool record_read = false;
    if (status == KOP_SUCCESS) {
        uint16_t words = 0;
        uint32_t record_status = _KopHalvGetTlvMinSecRev(handle, module, &words, nullptr);
        if (record_status == KOP_SUCCESS) {
            record = static_cast<uint16_t*>(KOP_ALLOCATE(uint32_t{words} * sizeof(uint16_t)));
            if (record == nullptr) {
                KopDebugPrint(kHalvValidateLog, "ERROR: Could not allocate memory for MinSecRev TLV\n");
                status = KOP_RESOURCE_ALLOCATION_FAILED;
            } else {
                record_status = _KopHalvGetTlvMinSecRev(handle, module, &words, record);
            }
        }
        record_read = status == KOP_SUCCESS && record_status == KOP_SUCCESS;
        // The banked modules need the record to choose their floor. For the netlist a missing
        // record is only noted in `record_read` and weighed later together with the recovery
        // state.
        if (status == KOP_SUCCESS && !record_read && banked) {
            KopDebugPrint(kHalvValidateLog, "ERROR: Could not get min sec rev from PFA\n");
            status = KOP_NVM_IMAGE_MODULE_UPDATE_FAILED;
        }
    }
    // The revision lies in the header: at its start for the NVM bank, near the end otherwise.
    uint32_t revision_offset = HALV_CSS_SECURITY_REVISION;
    if (status == KOP_SUCCESS && module != HALV_FLASH_MODULE_NVM) {
        // A module too short for the field gets an offset equal to its length, which the test
        // below is sure to refuse, so nothing wraps here.
        revision_offset = length >= kHalvValidateRevisionFromEnd ? length - kHalvValidateRevisionFromEnd : length;
    }
    if (status == KOP_SUCCESS && uint64_t{revision_offset} + 4 > length) {
        KopDebugPrint(kHalvValidateLog, "ERROR: Searching for Security Revision beyond the buffer size\n");
        status = KOP_FLASH_IMAGE_BAD;
    }
    uint32_t device_value = 0;
    HalvValidateNetlistFacts netlist{};
    if (status == KOP_SUCCESS && banked) {
        const bool orom = module == HALV_FLASH_MODULE_OROM;
        const uint16_t valid_bit = orom ? kHalvValidateOromValid : kHalvValidateNvmValid;
        // A valid bit makes the stored minimum the floor; without it the floor is the revision of
        // the module now in flash. With a valid minimum of 3 and revision 5 in flash, an image
        // with revision 4 is accepted.
        if ((record[0] & valid_bit) != 0) {
            device_value = HalvValidateWords32(record + (orom ? 3 : 1));
            KopDebugPrint(kHalvValidateLog, "Image Security Revision will be compared with MinSecRev as it's valid\n");
        } else {
            status = HalvValidateFlashRevision(handle, module, revision_offset, &device_value);
            if (status == KOP_SUCCESS)
                KopDebugPrint(kHalvValidateLog,
                              "Image Security Revision will be compared with Security Revision from CSS header\n");
        }
    } else if (status == KOP_SUCCESS && opt_in && record_read) {
        // Filled only when opt-in is supported and the record was read; otherwise the facts keep
        // their zero values.
        netlist.OptedIn = (record[0] & kHalvValidateNetlistValid) != 0;
        netlist.Minimum = HalvValidateWords32(record + 1);
        status = HalvValidateFlashRevision(handle, module, revision_offset, &netlist.DeviceValue);
    }
    bool recovery = false;
    uint8_t check_disabled = 0;
    if (status == KOP_SUCCESS) {
        recovery = _KopHalvIsInRecoveryMode(handle);
        // Placed after the flash reads because it gives up the ownership for a moment. The
        // comparison below uses the caller's image and values already read, though the netlist
        // decision may still read the flash.
        status = _KopHalvIsSecurityCheckDisabled(handle, &check_disabled);
        // The query leaves the ownership held again: still ours to give back when we took it.
        if (status != KOP_SUCCESS) KopDebugPrint(kHalvValidateLog, "ERROR: Cannot determine security check enablement\n");
    }
    if (status == KOP_SUCCESS) {
        const uint32_t image_value = HalvValidateLe32(image + revision_offset);
        if (banked) {
            status = HalvValidateDecideBanked(module, image_value, device_value, recovery, check_disabled != 0);
        } else {
            // Outside recovery mode a missing record does not set this; the device then simply
            // counts as not opted in.
            netlist.Unreadable = recovery && !record_read;
            netlist.CheckDisabled = check_disabled != 0;
            status = HalvValidateDecideNetlist(handle, image, length, image_value, netlist);
        }
        if (status == KOP_LOWER_SECURITY_REVISION_IMAGE) HalvValidateLogDowngradeCodes(state);
    }
    // Released in the reverse order of taking.
    HalvValidateGiveToolsQ(handle);
    HalvValidateGiveOwnership(handle, owned);
    if (record != nullptr) KOP_FREE(record);
    return status;
}

// Runs the security-revision check if `flags` ask for it, then compares the header fields they
// select. The revision check comes first, so a refused downgrade is reported before a header
// mismatch.
uint32_t _KopHalvValidateModuleForUpdate(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t flags, uint8_t* image,
                                         uint32_t length) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (length == 0 || image == nullptr || !_KopHalvIsFlashModuleSupported(handle, module)) return KOP_INVALID_PARAMETER;
    // A caller that held the flash ownership loses it here and must not count on still having it
    // after the call.
    if (state->FlashOwnershipHeld != 0) _KopHalvReleaseFlashOwnership(handle);
    const bool netlist = module == HALV_FLASH_MODULE_NETLIST;
    if (_KopHalvIsInRecoveryMode(handle)) {
        if (netlist) {
            KopDebugPrint(kHalvValidateLog, "Skip security checks for Netlist as FW is in recovery mode.\n");
            // In recovery mode a netlist passes here before its size, revision or header fields
            // are looked at.
            return KOP_SUCCESS;
        }
    } else {
        // The netlist authentication capability is read just below, so it must be current. This is
        // done before the ownership and the queue are taken, so a failure has nothing to release.
        const uint32_t status = _KopHalvRefreshCapabilities(handle);
        if (status != KOP_SUCCESS) return status;
        if (netlist && state->Hw.dev_caps.common_cap.netlist_auth == 0) {
            KopDebugPrint(kHalvValidateLog,
                          "Skip security checks for Netlist as Netlist authentication is not supported\n");
            return KOP_SUCCESS;
        }
    }
    bool owned = false;
    uint32_t status = HalvValidateTakeOwnership(handle, state, &owned);
    if (status != KOP_SUCCESS) return status;
    status = _KopHalvAcquireToolsAq(handle);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kHalvValidateLog, "ERROR: Could not acquire Tools Q \n");
        HalvValidateGiveOwnership(handle, owned);
        return status;
    }
    uint32_t module_size = 0;
    status = _KopHalvGetFlashModuleSize(handle, module, &module_size);
    if (status == KOP_SUCCESS && length != module_size) {
        KopDebugPrint(kHalvValidateLog, "Incorrect buffer size\n");
        status = KOP_FLASH_IMAGE_BAD;
    }
    if (status == KOP_SUCCESS && (flags & HALV_VALIDATE_SECURITY_REVISION) != 0) {
        // This call takes the tools queue again while it is held here, so each acquisition needs
        // its own release.
        status = _KopHalvCheckSecurityRevision(handle, module, image, length);
        if (status != KOP_SUCCESS) KopDebugPrint(kHalvValidateLog, "ERROR 0x%X: Security check failed\n", status);
    }
    bool compare = status == KOP_SUCCESS;
    if (compare && netlist) {
        // Only two signed netlists have headers worth comparing.
        uint8_t image_signed = 0, flash_signed = 0;
        status = _KopHalvIsNetlistSigned(handle, image, length, &image_signed);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kHalvValidateLog, "ERROR: Failed to verify whether Netlist from image is signed\n");
        } else {
            status = _KopHalvIsNetlistSigned(handle, nullptr, 0, &flash_signed);
            if (status != KOP_SUCCESS)
                KopDebugPrint(kHalvValidateLog,
                              "ERROR: Failed to verify whether current Netlist on the device is signed\n");
        }
        // If either netlist is unsigned the field comparison is left out, and `status` stays
        // success.
        compare = status == KOP_SUCCESS && image_signed != 0 && flash_signed != 0;
    }
    // Runs whether or not the revision check was requested, but only after the size check has
    // passed.
    if (compare) status = HalvValidateCompareFields(handle, module, flags, image, length);
    HalvValidateGiveToolsQ(handle);
    HalvValidateGiveOwnership(handle, owned);
    return status;
}

// Walks the signed modules in ascending order and stops at the first failure, so later modules are
// not examined after that.
uint32_t _KopHalvValidateImageForUpdate(KOP_ADAPTER_HANDLE handle, uint32_t flags, uint8_t* image, uint32_t length) {
    if (_KopHalvGetFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (image == nullptr || length == 0) return KOP_INVALID_PARAMETER;
    for (uint32_t module = 0; module <= kHalvValidateLastModule; ++module) {
        if (!HalvValidateIsSignedModule(module) || !_KopHalvIsFlashModuleSupported(handle, module)) continue;
        uint8_t* data = nullptr;
        uint32_t size = 0;
        // The module is extracted before the option-ROM flag is looked at, so an option ROM that
        // cannot be found in the image fails the check even when its validation was not requested.
        uint32_t status = _KopHalvGetModuleFromComboImage(handle, module, image, length, &data, &size);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kHalvValidateLog, "ERROR 0x%X: Cannot get module %d from image\n", status, module);
            return status;
        }
        if (module == HALV_FLASH_MODULE_OROM && (flags & HALV_VALIDATE_OROM) == 0) continue;
        status = _KopHalvValidateModuleForUpdate(handle, module, flags, data, size);
        if (status == KOP_SUCCESS) continue;
        // This affects the log alone: every failure is returned unchanged.
        if (status != KOP_CANNOT_CHECK_WHETHER_NETLIST_SIGNED) {
            KopDebugPrint(kHalvValidateLog, "ERROR 0x%X: Module %x cannot be updated\n", status, module);
        } else if (module == HALV_FLASH_MODULE_NETLIST) {
            KopDebugPrint(kHalvValidateLog, "Cannot determine whether Netlist is signed\n");
        }
        return status;
    }
    return KOP_SUCCESS;
}

// Raises the stored minimums to the revisions now in flash for the modules selected in the mask.
// The records are edited in memory first; the result is an error if no selected module qualified.
uint32_t _KopHalvUpdateMinimalSecurityRevision(KOP_ADAPTER_HANDLE handle, uint64_t modules) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // One unknown bit refuses the whole request, even if valid bits are set beside it.
    if ((modules & ~kHalvValidateSelectable) != 0) {
        KopDebugPrint(kHalvValidateLog, "Modules passed to function as an argument are not supported \n");
        return KOP_INVALID_PARAMETER;
    }
    if (modules == 0) {
        KopDebugPrint(kHalvValidateLog, "Any of supported modules weren't passed to function as an argument\n");
        return KOP_INVALID_PARAMETER;
    }
    uint32_t status = _KopHalvAcquireToolsAq(handle);
    if (status != KOP_SUCCESS) return status;
    bool owned = false;
    status = HalvValidateTakeOwnership(handle, state, &owned);
    uint16_t* banked = nullptr;
    uint16_t* netlist = nullptr;
    uint16_t banked_words = 0, netlist_words = 0;
    uint32_t offset = 0;
    bool banked_changed = false;
    // The two modules share one record, so it is read once, changed for either or both, and
    // written once near the end.
    if (status == KOP_SUCCESS && (modules & (HALV_MINSREV_SELECT_NVM | HALV_MINSREV_SELECT_OROM)) != 0) {
        status = HalvValidateReadRecord(handle, HALV_PFA_MINSREV_RECORD, kHalvValidateMinSrevWords - 1, &offset,
                                        &banked_words, &banked);
        if (status == KOP_SUCCESS && (modules & HALV_MINSREV_SELECT_NVM) != 0) {
            uint32_t revision = 0;
            status = HalvValidateFlashRevision(handle, HALV_FLASH_MODULE_NVM, HALV_CSS_SECURITY_REVISION, &revision);
            // A floor can rise or stay but not fall: with a floor of 3, revision 5 stores 5 and
            // revision 2 changes nothing. Equality is let through as well, so that the valid bit
            // gets set when the numbers already agree.
            if (status == KOP_SUCCESS && revision >= HalvValidateWords32(banked + 1)) {
                KopDebugPrint(kHalvValidateLog, "MinSecRev will be updated for module %d\n", HALV_FLASH_MODULE_NVM);
                banked[0] |= kHalvValidateNvmValid;
                // Split low word first, as the readers expect: 0x00010005 is stored as 0x0005 and
                // 0x0001.
                banked[1] = static_cast<uint16_t>(revision);
                banked[2] = static_cast<uint16_t>(revision >> 16);
                banked_changed = true;
            }
        }
        if (status == KOP_SUCCESS && (modules & HALV_MINSREV_SELECT_OROM) != 0) {
            uint32_t revision = 0;
            status = HalvValidateTailRevision(handle, HALV_FLASH_MODULE_OROM, kHalvValidateOromSizeWord, &revision);
            // The same rule as for the NVM bank, with the option ROM's own words 3 and 4 and its
            // own valid bit; the NVM words stay as they are.
            if (status == KOP_SUCCESS && revision >= HalvValidateWords32(banked + 3)) {
                KopDebugPrint(kHalvValidateLog, "MinSecRev will be updated for module %d\n", HALV_FLASH_MODULE_OROM);
                banked[0] |= kHalvValidateOromValid;
                banked[3] = static_cast<uint16_t>(revision);
                banked[4] = static_cast<uint16_t>(revision >> 16);
                banked_changed = true;
            }
        }
    }
    bool netlist_changed = false;
    if (status == KOP_SUCCESS && (modules & HALV_MINSREV_SELECT_NETLIST) != 0) {
        status = HalvValidateReadRecord(handle, HALV_PFA_NETLIST_MINSREV_RECORD, kHalvValidateNetlistMinSrevWords - 1,
                                        &offset, &netlist_words, &netlist);
        uint32_t revision = 0;
        if (status == KOP_SUCCESS)
            status = HalvValidateTailRevision(handle, HALV_FLASH_MODULE_NETLIST, kHalvValidateNetlistSizeWord, &revision);
        if (status == KOP_SUCCESS && revision >= HalvValidateWords32(netlist + 1)) {
            KopDebugPrint(kHalvValidateLog, "MinSecRev will be updated for module %d\n", HALV_FLASH_MODULE_NETLIST);
            netlist[0] |= kHalvValidateNetlistValid;
            netlist[1] = static_cast<uint16_t>(revision);
            netlist[2] = static_cast<uint16_t>(revision >> 16);
            netlist_changed = true;
            // The bad status set here also stops the shared record from being written below, so a
            // combined request changes neither record when netlist authentication is missing.
            if (state->Hw.dev_caps.common_cap.netlist_auth == 0) {
                KopDebugPrint(kHalvValidateLog, "Error updating MinSrev: Netlist authentication is not supported\n");
                status = KOP_MINSECREV_WONT_UPDATED_ANY_MODULE;
            } else {
                status = HalvValidateWriteRecord(handle, state, HALV_PFA_NETLIST_MINSREV_RECORD, netlist, netlist_words);
            }
        }
    }
    // Comes after the netlist part, so a failure there leaves the shared record unwritten. The
    // edits to the shared record were in memory only until this point.
    if (status == KOP_SUCCESS && banked_changed)
        status = HalvValidateWriteRecord(handle, state, HALV_PFA_MINSREV_RECORD, banked, banked_words);
    // Reached when every selected revision lies below its stored floor. The caller gets a distinct
    // status, so it can tell this from a failed write.
    if (status == KOP_SUCCESS && !banked_changed && !netlist_changed) {
        KopDebugPrint(kHalvValidateLog, "Sec Rev won't be updated for any module\n");
        status = KOP_MINSECREV_WONT_UPDATED_ANY_MODULE;
    }
    HalvValidateGiveOwnership(handle, owned);
    _KopHalvReleaseToolsAq(handle);
    if (banked != nullptr) KOP_FREE(banked);
    if (netlist != nullptr) KOP_FREE(netlist);
    return status;
}
