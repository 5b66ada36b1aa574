// 40G update validation: every signed module of a new image is checked against the module in flash
// (module ID, size, device ID, signing key) and its security revision against a floor (the module's
// revision in flash or the minimal security revision kept in the shadow RAM); raising the minimal
// security revisions; the opt-in and security-check queries.
#include <cstring>

#include "brak_adminq.h"
#include "brak_common.h"
#include "brak_flash.h"
#include "brak_i.h"
#include "brak_i_ops.h"
#include "kop.h"

namespace {

constexpr uint32_t kBrakValidateLog = KOP_DEBUG_FLASH;
constexpr uint32_t kBrakValidateLogEeprom = KOP_DEBUG_EEPROM;
constexpr uint32_t kBrakValidateLogFail = KOP_DEBUG_FLASH | KOP_DEBUG_DIAGNOSTIC_FAILURES;
constexpr uint32_t kBrakValidateLogQuery = KOP_DEBUG_FLASH | KOP_DEBUG_DIAGNOSTIC_FAILURES;

// Flags of the module validation.
constexpr uint32_t kBrakValidateRevision = 0x01;
// Makes _KopBrakValidateImageForUpdate compare the size words of modules 30 and 31.
// _KopBrakValidateModuleForUpdate ignores this bit, while the five other flags take effect only
// there.
constexpr uint32_t kBrakValidateStaging = 0x02;
constexpr uint32_t kBrakValidateModuleId = 0x04;
constexpr uint32_t kBrakValidateSize = 0x08;
constexpr uint32_t kBrakValidateDeviceId = 0x10;
constexpr uint32_t kBrakValidateKey = 0x20;

// The 660-byte module header: at the start of the EMP image, at the end of every other module.
constexpr uint32_t kBrakValidateHeaderBytes = 660;
// This offset and the header offsets below count in bytes from the start of the 660-byte header,
// not from the start of the module. The caller adds the header's own position first, so the same
// constants serve both placements of the header.
constexpr uint32_t kBrakValidateHeaderSize = 24;
constexpr uint32_t kBrakValidateHeaderRevision = 40;
constexpr uint32_t kBrakValidateHeaderModuleId = 60;
constexpr uint32_t kBrakValidateHeaderKey = 128;
// The longest field compared, and therefore also the size of the stack buffer in
// BrakValidateCompare. A longer field needs a larger value here. The key covers header bytes 128
// to 387, well before the device ID at 644.
constexpr uint32_t kBrakValidateKeyBytes = 260;
constexpr uint32_t kBrakValidateHeaderDeviceId = 644;

constexpr uint32_t kBrakValidateEmpImage = 21;
constexpr uint32_t kBrakValidateLastModule = 21;
// These two modules lie outside the 0 to 21 loop over signed modules, so their size word is the
// only thing checked for them.
constexpr uint32_t kBrakValidateStagingFirst = 30, kBrakValidateStagingLast = 31;

// Firmware API versions ((major << 16) | minor): the opt-in from above the first on the first
// generation and from the second on the second; the second generation's modules 16-19 use their
// minimal revision from the third.
constexpr uint32_t kBrakValidateOptInFirstGen = 0x10009;
// Minor versions are compared as numbers in the low half: 0x1000B is 1.11 and 0x10009 is 1.9, so
// 1.10 (0x1000A) ranks between them.
constexpr uint32_t kBrakValidateOptInSecondGen = 0x1000B;
constexpr uint32_t kBrakValidateFloorSecondGen = 0x1000C;

// Modules whose minimal security revision is raised together, by MAC type.
constexpr uint64_t kBrakValidateFirstGenSet = 0x200086;
// Bit n stands for module n. 0x200086 has bits 1, 2, 7 and 21 set; 0x2F0180 has bits 7, 8, 16 to
// 19 and 21. Each module named here has a row in the table below for its MAC type, so a raised
// revision can also be read back.
constexpr uint64_t kBrakValidateSecondGenSet = 0x2F0180;

// Tells where a module's minimal revision is kept: Word is the shadow RAM word with the low half,
// and the following word has the high half.
struct BrakValidateRevisionWords {
    uint32_t Module;
    uint16_t Word;
    KOP_MAC_TYPE MacType;  // 0: any
};
// The search takes the first row that fits both module and MAC type. Modules 2 and 8 share word
// 0x62; row 2 applies to the first generation only, while row 8 has no MAC restriction and relies
// on the module support check that follows the search. Rows are two words apart because each value
// takes two words.
constexpr BrakValidateRevisionWords kBrakValidateRevisionWords[] = {
    {1, 0x60, KOP_BRAK_MAC_FIRST_PF},   {2, 0x62, KOP_BRAK_MAC_FIRST_PF},   {8, 0x62, 0},
    {7, 0x64, 0},                       {21, 0x66, 0},                      {16, 0x68, KOP_BRAK_MAC_SECOND_PF},
    {17, 0x6A, KOP_BRAK_MAC_SECOND_PF}, {18, 0x6C, KOP_BRAK_MAC_SECOND_PF}, {19, 0x6E, KOP_BRAK_MAC_SECOND_PF},
};

// Assembles the value byte by byte, so it depends neither on the host's byte order nor on the
// alignment of the image buffer. The casts come before the shifts because a byte promoted to int
// could overflow when shifted by 24.
uint32_t BrakValidateLe32(const uint8_t* bytes) {
    return bytes[0] | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

// Puts the major version above the minor, so one integer comparison orders versions correctly:
// 1.12 becomes 0x1000C, and any 2.x is greater than any 1.x.
uint32_t BrakValidateApiVersion(const KopBrakFamilyState* state) {
    return uint32_t{state->Hw.aq.api_maj_ver} << 16 | state->Hw.aq.api_min_ver;
}

// Reads a field of the module in flash; logs the read line with the module on failure.
uint32_t BrakValidateReadField(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t offset, uint8_t* buffer,
                               uint32_t length, const char* failure_line) {
    const uint32_t status = KopReadFlashModule(handle, module, offset, buffer, length);
    // failure_line is used as a format string, so it must take the status first (%X) and the
    // module second (%d). The same holds for the mismatch line in BrakValidateCompare.
    if (status != KOP_SUCCESS) KopDebugPrint(kBrakValidateLog, failure_line, status, static_cast<int>(module));
    return status;
}

// Compares a field of the image's header with the module in flash: 0 equal, 0xC86A2010 different
// (logged with the mismatch line), or the read's status.
uint32_t BrakValidateCompare(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t offset, const uint8_t* image_field,
                             uint32_t length, const char* read_line, const char* mismatch_line) {
    // length must not exceed this buffer. The same offset is used for flash and image, which works
    // because _KopBrakValidateModuleForUpdate has already required both modules to have equal
    // size.
    uint8_t device[kBrakValidateKeyBytes] = {};
    const uint32_t status = BrakValidateReadField(handle, module, offset, device, length, read_line);
    if (status != KOP_SUCCESS) return status;
    if (std::memcmp(device, image_field, length) != 0) {
        KopDebugPrint(kBrakValidateLog, mismatch_line, KOP_FLASH_IMAGE_BAD, static_cast<int>(module));
        return KOP_FLASH_IMAGE_BAD;
    }
    return KOP_SUCCESS;
}

void BrakValidateLogError(const char* function, uint32_t status) {
    const char* text = KopGetStatusText(status);
    // A null pointer passed for %s is undefined behaviour, so a status without text is printed as
    // an empty string.
    KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "%s return error: %s \n", function, text != nullptr ? text : "");
}

}  // namespace

// Runs the staging comparison first, if requested, then walks the signed modules in ascending
// order. It stops at the first failure and returns that status, so later modules are not examined.
// Nothing is written to flash here.
uint32_t _KopBrakValidateImageForUpdate(KOP_ADAPTER_HANDLE handle, uint32_t flags, uint8_t* image, uint32_t size) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    if (_KopBrakState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (image == nullptr) return KOP_INVALID_PARAMETER;
    if ((flags & kBrakValidateStaging) != 0) {
        uint8_t* bank = nullptr;
        uint32_t bank_size = 0;
        // Module 0 of the image serves as the bank in which the size words are looked up, at the
        // same word offsets as in the device's EEPROM.
        uint32_t status = KopGetModuleFromComboImage(handle, 0, image, size, &bank, &bank_size);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBrakValidateLog, "ERROR 0x%X: Cannot get module %d from image\n", status, 0);
            return status;
        }
        for (uint32_t module = kBrakValidateStagingFirst; module <= kBrakValidateStagingLast; ++module) {
            // A module the device does not support is skipped and does not count as a mismatch.
            if (!_KopBrakIsFlashModuleSupported(handle, module)) continue;
            uint8_t pointer = 0;
            status = _KopBrakGetFlashModulePointerOffset(handle, module, &pointer);
            if (status != KOP_SUCCESS) {
                KopDebugPrint(kBrakValidateLog, "ERROR 0x%X: Cannot get FPA module %d pointer offset\n", status,
                              static_cast<int>(module));
                return status;
            }
            // The size word directly follows the pointer word. Widening before the addition keeps
            // a pointer of 255 from wrapping to 0.
            const uint32_t size_word = uint32_t{pointer} + 1;
            uint16_t device = 0;
            status = KopReadEeprom16(handle, size_word, &device);
            if (status != KOP_SUCCESS) {
                KopDebugPrint(kBrakValidateLog, "ERROR 0x%X: Cannot get FPA module %d size\n", status,
                              static_cast<int>(module));
                return status;
            }
            // A size word outside the image's bank cannot match.
            const bool inside = uint64_t{size_word} * 2 + 2 <= bank_size;
            // Word offsets are doubled to get byte offsets. With pointer 0x40 the size word is
            // 0x41, read from bytes 0x82 (low) and 0x83 (high), so the bank must be at least 0x84
            // bytes long. The bounds result is tested before either byte is touched.
            const uint16_t in_image =
                inside ? static_cast<uint16_t>(bank[size_word * 2] | bank[size_word * 2 + 1] << 8) : 0;
            // The bounds result has to be tested again: the 0 used for an out-of-range word would
            // otherwise equal a device size word of 0 and pass as a match.
            if (!inside || in_image != device) {
                KopDebugPrint(kBrakValidateLog, "ERROR 0x%X: FPA Module %d size mismatch\n", KOP_FLASH_IMAGE_BAD,
                              static_cast<int>(module));
                return KOP_FLASH_IMAGE_BAD;
            }
        }
    }
    for (uint32_t module = 0; module <= kBrakValidateLastModule; ++module) {
        // Unsigned modules are passed over without being looked up in the image, so their absence
        // does not fail the validation. A signed module that cannot be extracted does.
        if (!_KopBrakIsFlashModuleSigned(handle, module)) continue;
        uint8_t* data = nullptr;
        uint32_t data_size = 0;
        uint32_t status = KopGetModuleFromComboImage(handle, module, image, size, &data, &data_size);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBrakValidateLog, "ERROR 0x%X: Cannot get module %d from image\n", status,
                          static_cast<int>(module));
            return status;
        }
        status = KopValidateModuleForUpdate(handle, module, flags, data, data_size);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBrakValidateLog, "ERROR 0x%X: Module %x cannot be updated\n", status, module);
            return status;
        }
    }
    return KOP_SUCCESS;
}

// Checks one module against its counterpart in flash. The size checks always run; each further
// check runs only if its flag is set, and the first failure ends the call. With no flags, a module
// of the right size passes.
uint32_t _KopBrakValidateModuleForUpdate(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t flags, uint8_t* data,
                                         uint32_t size) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (size == 0 || data == nullptr || !_KopBrakIsFlashModuleSupported(handle, module)) return KOP_INVALID_PARAMETER;
    uint32_t module_size = 0;
    uint32_t status = _KopBrakGetFlashModuleSize(handle, module, &module_size);
    if (status != KOP_SUCCESS) return status;
    // Equal size is required before any field is read, because the header position is calculated
    // from the image's size and then used as the offset into the flash module too.
    if (size != module_size) {
        KopDebugPrint(kBrakValidateLog, "ERROR 0x%X: Module %d has unexpected size %u instead of %u\n",
                      KOP_FLASH_IMAGE_BAD, static_cast<int>(module), size, module_size);
        return KOP_FLASH_IMAGE_BAD;
    }
    // A module too small to hold its header is not a signed module of this device.
    if (size < kBrakValidateHeaderBytes) return KOP_FLASH_IMAGE_BAD;
    // The subtraction cannot wrap, since smaller sizes were rejected above. For a module of 4096
    // bytes the header starts at 3436 and its revision field at 3476; for module 21 the revision
    // field is at 40.
    const uint32_t header = module == kBrakValidateEmpImage ? 0 : size - kBrakValidateHeaderBytes;
    const uint8_t* fields = data + header;

    if ((flags & kBrakValidateModuleId) != 0) {
        status = BrakValidateCompare(handle, module, header + kBrakValidateHeaderModuleId,
                                     fields + kBrakValidateHeaderModuleId, 4,
                                     "ERROR 0x%X: Could not read LAD ModuleID for module %d\n",
                                     "ERROR 0x%X: LAD ModuleID for module %d do not match\n");
        if (status != KOP_SUCCESS) return status;
    }
    if ((flags & kBrakValidateSize) != 0) {
        status = BrakValidateCompare(handle, module, header + kBrakValidateHeaderSize, fields + kBrakValidateHeaderSize,
                                     4, "ERROR 0x%X: Could not read Module Size for module %d\n",
                                     "ERROR 0x%X: Module Size for module %d do not match\n");
        if (status != KOP_SUCCESS) return status;
    }
    if ((flags & kBrakValidateRevision) != 0) {
        // True for every module outside 16 to 19, whatever the MAC type or version. Modules 16 to
        // 19 need the second generation with API 1.12 or later. With 1.11 on that generation,
        // module 7 takes its floor from the shadow RAM, but module 17 still takes it from the
        // revision in flash.
        const bool late_modules = module < 16 || module > 19 ||
                                  (handle->MacType == KOP_BRAK_MAC_SECOND_PF &&
                                   BrakValidateApiVersion(state) >= kBrakValidateFloorSecondGen);
        uint32_t floor = 0;
        if (_KopBrakIsOptInSupported(handle) && late_modules) {
            // A module without a matching table row makes this call fail, and the validation fails
            // with it; there is no fallback to the revision in flash.
            status = _KopBrakGetMinimalSecurityRevision(handle, module, &floor);
            if (status != KOP_SUCCESS) {
                KopDebugPrint(kBrakValidateLog, "ERROR 0x%X: Could not read module %d Minimal Security Revision\n",
                              status, static_cast<int>(module));
                return status;
            }
        } else {
            uint8_t device[4] = {};
            status = BrakValidateReadField(handle, module, header + kBrakValidateHeaderRevision, device, 4,
                                           "ERROR 0x%X: Could not read module %d Security Revision\n");
            if (status != KOP_SUCCESS) return status;
            floor = BrakValidateLe32(device);
        }
        // Capabilities are discovered again before sec_check_disabled is read, so the decision
        // below does not rest on what an earlier call left in dev_caps. If discovery fails, the
        // module is rejected.
        status = _KopBrakDiscoverCapabilities(handle, true);
        if (status != KOP_SUCCESS) return status;
        const bool check_off = state->Hw.dev_caps.sec_check_disabled != 0;
        const uint32_t revision = BrakValidateLe32(fields + kBrakValidateHeaderRevision);
        // Both values are unsigned and equality passes, so the same revision can be installed
        // again. With a floor of 4, revision 4 is accepted and revision 3 returns
        // KOP_LOWER_SECURITY_REVISION_IMAGE, unless the firmware reports the check as disabled;
        // then the lower value is only logged and the remaining checks go on.
        if (revision < floor) {
            if (!check_off) {
                KopDebugPrint(kBrakValidateLog,
                              "ERROR 0x%X: Module %d has Security Revision lower than one in running NVM\n",
                              KOP_LOWER_SECURITY_REVISION_IMAGE, static_cast<int>(module));
                return KOP_LOWER_SECURITY_REVISION_IMAGE;
            }
            KopDebugPrint(kBrakValidateLog, "NvmImageFieleValue<NvmValue\n, %d, %d", static_cast<int>(revision),
                          static_cast<int>(floor));
        }
        KopDebugPrint(kBrakValidateLog, check_off ? "FW disables sec_rev check\n" : "FW enables sec_rev check\n");
    }
    if ((flags & kBrakValidateDeviceId) != 0) {
        // Only two bytes are compared, because the device ID is a 16-bit field, unlike the 4-byte
        // module ID and size.
        status = BrakValidateCompare(handle, module, header + kBrakValidateHeaderDeviceId,
                                     fields + kBrakValidateHeaderDeviceId, 2,
                                     "ERROR 0x%X: Could not read DeviceID for module %d\n",
                                     "ERROR 0x%X: Device ID for module %d do not match\n");
        if (status != KOP_SUCCESS) return status;
    }
    if ((flags & kBrakValidateKey) != 0) {
        status = BrakValidateCompare(handle, module, header + kBrakValidateHeaderKey, fields + kBrakValidateHeaderKey,
                                     kBrakValidateKeyBytes, "ERROR 0x%X: Could not read module %d RSA Private Key\n",
                                     "ERROR 0x%X: RSA Private Key for module %d do not match\n");
        if (status != KOP_SUCCESS) return status;
    }
    return KOP_SUCCESS;
}

// Finds the module's row, then joins two shadow RAM words into one 32-bit value. Every failure,
// including a null argument, gives the same status, and *value is written only after both reads
// succeed, so a caller's variable keeps its old content on failure.
uint32_t _KopBrakGetMinimalSecurityRevision(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t* value) {
    constexpr const char* kRollback = "ERROR: Failed to get minimal rollback version \n";
    if (_KopBrakState(handle) == nullptr || value == nullptr) return KOP_FAILED_READ_EEPROM_EEPROM_IMAGE;
    const BrakValidateRevisionWords* row = nullptr;
    for (const BrakValidateRevisionWords& candidate : kBrakValidateRevisionWords) {
        if (candidate.Module == module && (candidate.MacType == 0 || candidate.MacType == handle->MacType)) {
            row = &candidate;
            break;
        }
    }
    // A row alone is not enough: those without a MAC restriction match on any adapter, so the
    // device must also support the module.
    if (row == nullptr || !_KopBrakIsFlashModuleSupported(handle, module)) {
        // The NVM bank and the RO update module have no minimal revision; others are the wrong module.
        if (module != 14 && module != 39) {
            KopDebugPrint(kBrakValidateLogEeprom, "ERROR: Failed to get minimal valid revision, wrong module.\n");
        }
        KopDebugPrint(kBrakValidateLogEeprom, kRollback);
        return KOP_FAILED_READ_EEPROM_EEPROM_IMAGE;
    }
    uint16_t low = 0, high = 0;
    // The low word comes first. For module 21 these are words 0x66 and 0x67; contents of 0x0005
    // and 0x0001 give 0x00010005.
    if (KopReadEeprom16(handle, row->Word, &low) != KOP_SUCCESS ||
        KopReadEeprom16(handle, row->Word + 1u, &high) != KOP_SUCCESS) {
        KopDebugPrint(kBrakValidateLogEeprom, kRollback);
        return KOP_FAILED_READ_EEPROM_EEPROM_IMAGE;
    }
    *value = low | uint32_t{high} << 16;
    return KOP_SUCCESS;
}

// Other MAC types, and a handle without family state, get false, which makes the revision check
// use the revision in flash as its floor.
bool _KopBrakIsOptInSupported(KOP_ADAPTER_HANDLE handle) {
    const KopBrakFamilyState* state = _KopBrakState(handle);
    bool supported = false;
    if (state != nullptr && handle->MacType == KOP_BRAK_MAC_FIRST_PF) {
        // The comparison is strict here, so 1.9 itself is not enough and support starts at 1.10.
        // The second generation's limit below is inclusive and starts at 1.11.
        supported = BrakValidateApiVersion(state) > kBrakValidateOptInFirstGen;
    } else if (state != nullptr && handle->MacType == KOP_BRAK_MAC_SECOND_PF) {
        supported = BrakValidateApiVersion(state) >= kBrakValidateOptInSecondGen;
    }
    KopDebugPrint(kBrakValidateLogQuery, "%s return %s \n", "_KopBrakIsOptInSupported", supported ? "TRUE" : "FALSE");
    return supported;
}

// Raises the minimal revisions for the family's whole set or not at all. The mask must equal that
// set exactly; it is used only for this check and is not passed on to the firmware command.
uint32_t _KopBrakUpdateMinimalSecurityRevision(KOP_ADAPTER_HANDLE handle, uint64_t module_mask) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint64_t family_set = 0;
    if (handle->MacType == KOP_BRAK_MAC_FIRST_PF) family_set = kBrakValidateFirstGenSet;
    if (handle->MacType == KOP_BRAK_MAC_SECOND_PF) family_set = kBrakValidateSecondGenSet;
    uint32_t status = KOP_SUCCESS;
    if (family_set == 0) {
        status = KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE;
    } else if ((module_mask & ~family_set) != 0) {
        KopDebugPrint(kBrakValidateLog, "Modules passed to function as an argument are not supported \n");
        status = KOP_INVALID_PARAMETER;
    } else if (module_mask != family_set) {
        KopDebugPrint(kBrakValidateLog,
                      "No all supported Modules are selected. Single module update not implemented.\n");
        status = KOP_NOT_IMPLEMENTED;
    } else {
        // Ownership is held across both the command and the checksum update, and is released once
        // on either outcome. If it could not be acquired, the release is skipped.
        status = KopAcquireFlashOwnership(handle, 1);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBrakValidateLog, "ERROR: Failed to acquire flash ownership\n");
        } else {
            const int32_t sent = brak_aq_update_min_security_revision(&state->Hw, 0, 0, 0, nullptr);
            if (sent != BRAK_SUCCESS) {
                KopDebugPrintFileLine(kBrakValidateLogFail, __FILE__, __LINE__,
                                      "Admin Queue command failed: %s (0x%x)\n", brak_status_to_string(sent),
                                      state->Hw.aq.asq_last_status);
                status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
            } else {
                // Runs only after the command succeeded. A failure here is returned even though
                // the command itself has already been accepted.
                status = KopUpdateEepromChecksum(handle);
                if (status != KOP_SUCCESS) KopDebugPrint(kBrakValidateLog, "ERROR: Failed to update checksum \n");
            }
            KopReleaseFlashOwnership(handle);
        }
    }
    if (status != KOP_SUCCESS) BrakValidateLogError(__func__, status);
    return status;
}

// Gives up flash ownership, refreshes the capabilities, then takes ownership again. After a
// successful acquire the function returns with ownership held, so releasing it is left to the
// caller; if discovery or the acquire fails, it returns without ownership. *disabled is written
// only after the acquire succeeds.
uint32_t _KopBrakIsSecurityCheckDisabled(KOP_ADAPTER_HANDLE handle, uint8_t* disabled) {
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (disabled == nullptr) {
        KopDebugPrint(kBrakValidateLog, "Invalid parameter\n");
        return KOP_INVALID_PARAMETER;
    }
    KopReleaseFlashOwnership(handle);
    KopDebugPrint(kBrakValidateLog, "Releasing FLASH ownership\n");
    // In recovery mode discovery is skipped, and the answer comes from whatever dev_caps already
    // holds.
    if (!_KopBrakIsInRecoveryMode(handle)) {
        const uint32_t status = _KopBrakDiscoverCapabilities(handle, true);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBrakValidateLog, "Cannot discover device capabilities\n");
            return status;
        }
    }
    const uint32_t status = KopAcquireFlashOwnership(handle, 1);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakValidateLog, "ERROR: Failed to acquire flash ownership\n");
        return status;
    }
    *disabled = state->Hw.dev_caps.sec_check_disabled != 0 ? 1 : 0;
    KopDebugPrint(kBrakValidateLog, *disabled != 0 ? "Security check disabled\n" : "Security check enabled\n");
    return *disabled;
}
