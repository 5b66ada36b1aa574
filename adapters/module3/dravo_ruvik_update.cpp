// The newest 10G generation's NVM update through its firmware: module rewrites page by page, the
// shared image write, write-activate bookkeeping of the reset level, the EMP reset and its wait, and
// around them the pending-update query, the revert, the update preparation and the NVM verification.
#include "dravo_ruvik_update.h"

#include <cstring>

#include "dravo_i.h"
#include "dravo_i_ruvik.h"
#include "dravo_i_ruvik_nvm.h"
#include "dravo_osdep.h"
#include "dravo_ruvik_aci.h"
#include "dravo_ruvik_caps.h"
#include "dravo_ruvik_flash.h"
#include "dravo_ruvik_nvm.h"
#include "kop.h"
#include "kopgeneric.h"
#include "kopregistry.h"

namespace {

constexpr uint32_t kEntry = KOP_DEBUG_SDK_FUNCTION;
constexpr uint32_t kLog = KOP_DEBUG_FLASH;

// The highest module number the update lists.
constexpr uint32_t kLastListedModule = 27;

// A failed module rewrite answers this plus the module number's low byte.
constexpr uint32_t kModuleUpdateFailedBase = 0xC86A2F00;

// Update pages: 4 KB each; a page is tried at most this many times, the NVM resource taken again
// between tries.
constexpr uint32_t kPageBytes = 4096;
constexpr uint32_t kPageAttempts = 4;
constexpr uint32_t kPageRetryDelayUs = 50;

// The firmware-activation reset of ResetAdapterEx.
constexpr uint32_t kResetTypeActivateFirmware = 9;

// The wait for the firmware after an EMP reset.
constexpr uint32_t kResetRounds = 61;
// With 61 rounds, the polling lasts at most 30.5 seconds. A wait that fails adds the settle time
// and so blocks its caller for about 40.5 seconds.
constexpr uint32_t kResetRoundMs = 500;
constexpr uint32_t kResetSettleMs = 10000;
constexpr uint32_t kCommandInterfaceEnabled = 0x1;

// Byte 19 of a completed NVM update: the reset level the update needs; of a write-activate answer:
// an EMP reset may activate the banks.
constexpr uint8_t kResetLevelMask = 0x3;
constexpr uint8_t kActivateEmprAllowed = 0x1;

// Image sizes the update preparation accepts when it checks the image.
constexpr uint32_t kImageMin = 0x7FF000;
// Both bounds are inclusive: 0x7FF000 is 8 MiB less one 4 KB page, and 0x1000000 is 16 MiB.
constexpr uint32_t kImageMax = 0x1000000;
constexpr uint32_t kValidateAll = 0xFFFFFFFF;
// All bits but bit 6 (0x40) are set, so this differs from kValidateAll only in the option ROM's
// check.
constexpr uint32_t kValidateNoOrom = 0xFFFFFFBF;

// Transfer flags of the component-table command.
constexpr uint8_t kTableFirst = 1, kTableMiddle = 2, kTableLast = 4, kTableSingle = 5;

// The range is tested first, so support is asked only for modules 1 to 27. This is what keeps the
// lists built from it inside their 27 entries.
bool ListedModule(KOP_ADAPTER_HANDLE handle, uint32_t module) {
    return module >= 1 && module <= kLastListedModule && KopIsFlashModuleSupported(handle, module);
}

// The supported modules 1 to 27, in increasing order; their count.
uint32_t ListModules(KOP_ADAPTER_HANDLE handle, uint32_t (&modules)[kLastListedModule]) {
    // Entries are packed from index 0, and those past the count keep what the caller put there, so
    // callers must loop to the count and not to the array's size.
    uint32_t count = 0;
    for (uint32_t module = 1; module <= kLastListedModule; ++module)
        if (ListedModule(handle, module)) modules[count++] = module;
    return count;
}

// The labels carry their own leading space, so a module without one leaves no gap in the log line.
const char* ModuleLabel(uint32_t module) {
    switch (module) {
        case KOP_RUVIK_MODULE_OROM: return " (OROM)";
        case KOP_RUVIK_MODULE_NETLIST: return " (NETLIST)";
        case KOP_RUVIK_MODULE_NVM: return " (NVM)";
        default: return "";
    }
}

// The option ROM takes part in an update unless the flags leave it out or the firmware is in
// recovery mode.
bool OromInUpdate(KOP_ADAPTER_HANDLE handle, uint32_t flags) {
    // The shared image write needs the recovery test here; PassPackage looks at the flag alone,
    // because the update preparation returns before calling it in recovery mode.
    return (flags & KOP_RUVIK_UPDATE_SKIP_OROM) == 0 && !_KopRuvikIsFirmwareInRecoveryMode(handle);
}

// The value belongs to the latest admin command, so it must be read before another command is
// sent. SendPages reads it right after the failed page.
uint32_t LastReturnCode(const KopDravoFamilyState* state) {
    return static_cast<uint32_t>(state->hw.ruvik.aci_last_status);
}

// The pages of one module write; the NVM resource (held by the caller) is given back and taken again
// between tries of a busy page.
uint32_t SendPages(KOP_ADAPTER_HANDLE handle, KopDravoFamilyState* state, uint16_t type_id, uint8_t* data,
                   uint32_t length) {
    uint32_t failures = 0;
    // The loop header has no increment: the offset moves on only after a page succeeds, so a
    // failed page is sent again from the same place. A length of 0 sends nothing and counts as
    // success.
    for (uint32_t offset = 0; offset < length;) {
        const uint32_t page = offset / kPageBytes;
        KopDebugPrint(kLog, "Updating page %d...", static_cast<int>(page));
        // For a length of 10,000 the pages start at 0, 4,096 and 8,192 and carry 4,096, 4,096 and
        // 1,808 bytes. Only the third reaches the length and is sent with the last flag. A page
        // never exceeds 4,096 bytes, so the 16-bit cast below loses nothing.
        const uint32_t bytes = length - offset < kPageBytes ? length - offset : kPageBytes;
        const bool last = offset + bytes >= length;
        if (dravo_aci_update_nvm(&state->hw, type_id, offset, static_cast<uint16_t>(bytes), data + offset, last, 0) ==
            DRAVO_SUCCESS) {
            // The count is per page: four failures in a row end the write, while busy answers
            // spread over different pages do not add up.
            failures = 0;
            offset += bytes;
            continue;
        }
        KopDebugPrint(kLog, "ERROR: dravo_aci_update_nvm page %d failed", static_cast<int>(page));
        // The increment stands first so that each failure counts. Three busy answers lead to a new
        // try and the fourth gives up; any return code other than busy ends the write at once.
        if (++failures >= kPageAttempts || LastReturnCode(state) != DRAVO_ACI_RC_EBUSY)
            return KOP_ADMIN_QUEUE_COMMAND_FAILED;
        KopDebugPrint(kLog, "Reacquire NVM semaphore");
        KopReleaseFlashOwnership(handle);
        // The pause lies between giving the resource back and asking for it again, so another
        // holder has a chance to finish what kept the firmware busy.
        KopDelayMicroseconds(kPageRetryDelayUs);
        const uint32_t status = KopAcquireFlashOwnership(handle, 1);
        if (status != KOP_SUCCESS) return status;
    }
    KopDebugPrint(kLog, "Flash module update complete.");
    return KOP_SUCCESS;
}

// Decides whether a write-activate command is sent at all; both the single-module write and the
// shared image write ask it.
bool AnyActivation(uint32_t flags) {
    return (flags & (KOP_RUVIK_UPDATE_ACTIVATE_NVM | KOP_RUVIK_UPDATE_ACTIVATE_OROM |
                     KOP_RUVIK_UPDATE_ACTIVATE_NETLIST)) != 0;
}

// Serves activation as well as the revert, which is the same call with KOP_RUVIK_UPDATE_REVERT as
// its flags.
uint32_t WriteActivateLogged(KOP_ADAPTER_HANDLE handle, uint32_t flags) {
    const uint32_t status = _KopRuvikWriteActivate(handle, flags);
    if (status != KOP_SUCCESS) KopDebugPrint(kLog, "Write activate function failed with error 0x%x", status);
    return status;
}

// Module rewrite after the checks: the module's old contents around the data when the offset is not
// 0, then the revert check, the erase and the write.
uint32_t RewriteModule(KOP_ADAPTER_HANDLE handle, KopDravoFamilyState* state, uint32_t module, uint32_t offset,
                       uint8_t* data, uint32_t length, uint32_t flags) {
    uint32_t size = 0;
    uint32_t status = KopGetFlashModuleSize(handle, module, &size);
    if (status != KOP_SUCCESS || size == 0) {
        KopDebugPrint(kLog, "Error reading module size.");
        return KOP_FLASH_DOES_NOT_EXIST;
    }
    // The size is compared with the flash before it is used as an allocation and read length
    // below.
    if (size > handle->FlashInformation.FlashSize) {
        KopDebugPrint(kLog, "ERROR: Module size 0x%X exceeds flash size 0x%X", size, handle->FlashInformation.FlashSize);
        return KOP_FLASH_IMAGE_BAD;
    }
    // The offset is tested first so that size - offset cannot wrap, and the length is compared
    // with that rest because offset + length could overflow. With size 0x1000 and offset 0xF00 the
    // rest is 0x100, so a length of 0x200 is refused.
    if (offset >= size || length > size - offset) {
        KopDebugPrint(kLog, "ERROR: Requested Offset + BufferSize overlaps module size 0x%X", size);
        return KOP_FLASH_IMAGE_BAD;
    }
    // Only the NVM module's pages make _KopRuvikCheckResetLevel record a level, so only its
    // rewrite discards the old one. Rewriting another module keeps the level an earlier NVM write
    // left.
    if (module == KOP_RUVIK_MODULE_NVM) state->required_reset_level = KOP_RUVIK_RESET_NONE;

    uint8_t* copy = nullptr;
    // The erase works on the whole module, so a write into its middle must carry the old contents
    // along. At offset 0 nothing is read back, and only the caller's bytes are written.
    if (offset != 0) {
        copy = static_cast<uint8_t*>(KOP_ALLOCATE(size));
        if (copy == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
        std::memset(copy, 0xFF, size);
        status = KopReadFlashModule(handle, module, 0, copy, size);
        if (status != KOP_SUCCESS) {
            KOP_FREE(copy);
            return status;
        }
        // From here the whole module is written. With size 0x2000, offset 0x100 and length 0x10,
        // only bytes 0x100 to 0x10F are new, yet all 0x2000 go to the flash.
        std::memcpy(copy + offset, data, length);
        data = copy;
        length = size;
    }
    // Each step runs only if the one before succeeded: a failed pending-update query or revert
    // leaves the module unerased, and a failed erase stops the write.
    status = _KopRuvikCheckAndPerformRollback(handle, flags);
    if (status == KOP_SUCCESS) status = _KopRuvikEraseFlashModuleFpa(handle, module);
    if (status == KOP_SUCCESS) status = _KopRuvikWriteFlashModule(handle, module, data, &length, flags);
    // Only the merge buffer is freed, on success and failure alike. The data pointer may be the
    // caller's own memory, which stays with the caller.
    KOP_FREE(copy);
    return status;
}

}  // namespace

// ---- update and activation ----

uint32_t _KopRuvikWriteSharedFlashImageEx(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t flags,
                                          KOP_PROGRESS_CALLBACK progress) {
    KopDebugPrint(kEntry, "Entering %s", __func__);
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t modules[kLastListedModule] = {};
    const uint32_t count = ListModules(handle, modules);
    // Cleared for the whole run, so the level read afterwards comes from this image's NVM module
    // and not from an earlier update.
    state->required_reset_level = KOP_RUVIK_RESET_NONE;
    if (count == 0) return KOP_INVALID_PARAMETER;

    const bool orom = OromInUpdate(handle, flags);
    const bool netlist = (flags & KOP_RUVIK_UPDATE_SKIP_NETLIST) == 0;
    uint32_t written = 0;
    // Collects activation bits only for modules really written, so a module that was left out is
    // not activated by this step.
    uint32_t activate = 0;
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t module = modules[k];
        // A skipped module does not count as written and makes no progress call, though it keeps
        // its place in the percentage below.
        if ((module == KOP_RUVIK_MODULE_OROM && !orom) || (module == KOP_RUVIK_MODULE_NETLIST && !netlist)) continue;
        KopDebugPrint(kLog, "Updating module 0x%X%s.", module, ModuleLabel(module));
        uint8_t* data = nullptr;
        uint32_t size = 0;
        uint32_t status = KopGetModuleFromComboImage(handle, module, image, length, &data, &size);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kLog, "ERROR 0x%X: Cannot get module %d from image", status, static_cast<int>(module));
            return status;
        }
        // The caller's own flags are passed, without the bits collected in activate. If they
        // already hold an activation bit, _KopRuvikWriteFlashModule sends a write-activate after
        // each module, besides the one after the loop.
        status = _KopRuvikUpdateFlashModuleEx(handle, module, 0, data, size, flags);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kLog, "ERROR 0x%X: Failed updating module %d", status, static_cast<int>(module));
            // The first failure ends the run before the common write-activate and the reset;
            // modules written before it are not restored.
            return status;
        }
        ++written;
        if (module == KOP_RUVIK_MODULE_OROM) activate |= KOP_RUVIK_UPDATE_ACTIVATE_OROM;
        if (module == KOP_RUVIK_MODULE_NETLIST) activate |= KOP_RUVIK_UPDATE_ACTIVATE_NETLIST;
        if (module == KOP_RUVIK_MODULE_NVM) activate |= KOP_RUVIK_UPDATE_ACTIVATE_NVM;
        // Progress follows the position in the module list: with 5 modules, finishing the second
        // gives 100 * 2 / 5 = 40.
        if (progress != nullptr) progress(static_cast<uint8_t>(100 * (k + 1) / count));
    }
    // Reached when every supported module was left out by the flags or by recovery mode.
    if (written == 0) return KOP_INVALID_PARAMETER;

    flags |= activate;
    // The three activation bits stand for the option ROM, the netlist and the NVM module. If only
    // other modules were written and the caller asked for no activation, there is nothing to
    // activate and no reset follows.
    if (!AnyActivation(flags)) return KOP_SUCCESS;
    uint32_t status = WriteActivateLogged(handle, flags);
    if (status != KOP_SUCCESS) return status;
    // The banks are marked for activation but the reset is left to the caller, who can ask
    // _KopRuvikGetRequiredResetLevel which kind is needed.
    if ((flags & KOP_RUVIK_UPDATE_NO_RESET) != 0) return KOP_SUCCESS;
    status = KopResetAdapterEx(handle, kResetTypeActivateFirmware);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLog, "Activate new firmware cmd failed with error 0x%x", status);
        return status;
    }
    return KOP_SUCCESS;
}

// Checks the arguments, then holds the tools claim across the whole rewrite, from reading the old
// contents to the last page. The pending-update query and the module write take claims of their
// own inside it.
uint32_t _KopRuvikUpdateFlashModuleEx(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t offset, uint8_t* data,
                                      uint32_t length, uint32_t flags) {
    KopDebugPrint(kEntry, "Entering %s", __func__);
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    uint32_t status = KOP_SUCCESS;
    if (data == nullptr || state == nullptr || length == 0) {
        KopDebugPrint(kLog, "ERROR: Invalid parameters.");
        status = KOP_INVALID_PARAMETER;
    } else if (module == KOP_RUVIK_MODULE_SHADOW_RAM || !KopIsFlashModuleSupported(handle, module)) {
        KopDebugPrint(kLog, "Flash module unsupported or module == SHADOW RAM");
        status = KOP_INVALID_PARAMETER;
    } else {
        KopRuvikToolsClaim tools(handle);
        status = tools.Take();
        if (status == KOP_SUCCESS) status = RewriteModule(handle, state, module, offset, data, length, flags);
    }
    if (status == KOP_SUCCESS) return KOP_SUCCESS;
    KopDebugPrint(kLog, "ERROR: NVM Module (0x%X) update failed (0x%X).", module, status);
    // Every failure, a bad parameter or handle included, is folded into this one code, and the
    // real status appears only in the log. Module 27 (0x1B) gives 0xC86A2F1B.
    return kModuleUpdateFailedBase + (module & 0xFF);
}

// Sends already prepared data without erasing, so the module must have been erased before, as
// RewriteModule does. The length is only read through its pointer and is not changed.
uint32_t _KopRuvikWriteFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* data, uint32_t* length,
                                   uint32_t flags) {
    KopDebugPrint(kEntry, "Entering %s", __func__);
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KopRuvikToolsClaim tools(handle);
    uint32_t status = tools.Take();
    if (status != KOP_SUCCESS) return status;
    // Nothing to write; the module rewrite has checked its data and module before.
    if (length == nullptr || data == nullptr || !KopIsFlashModuleSupported(handle, module)) return KOP_SUCCESS;

    uint32_t size = 0;
    status = KopGetFlashModuleSize(handle, module, &size);
    uint8_t pointer_word = 0;
    // The pointer word becomes the type id of every page command. The shadow RAM has no lookup
    // here and is sent with type id 0.
    if (status == KOP_SUCCESS && module != KOP_RUVIK_MODULE_SHADOW_RAM) {
        status = KopGetFlashModulePointer(handle, module, &pointer_word);
    }
    KopRuvikOwnershipUnlessHeld ownership(handle);
    if (status == KOP_SUCCESS) status = ownership.Take(1);
    // The version itself is not used here; a query that fails ends the write before the first page
    // is sent.
    if (status == KOP_SUCCESS && dravo_aci_get_fw_ver(&state->hw) != DRAVO_SUCCESS) {
        KopDebugPrint(kLog, "ERROR: Could not get FW version");
        status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    if (status == KOP_SUCCESS) {
        // Must be set before the first page: _KopRuvikCheckResetLevel reads it when it judges a
        // completed NVM update, to choose between an EMP reset and PERST.
        state->empr_requested = (flags & KOP_RUVIK_UPDATE_EMPR_AFTER) != 0;
        // The module rewrite has checked the length against the module size.
        status = SendPages(handle, state, pointer_word, data, *length);
    }
    // Activation follows only when all pages went through, and while the NVM resource is still
    // held.
    if (status == KOP_SUCCESS && AnyActivation(flags)) status = WriteActivateLogged(handle, flags);
    // Released in the reverse order of taking, on the failing paths too.
    ownership.Release();
    tools.Release();
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLog, "ERROR: NVM module %d write failed 0x%X", static_cast<int>(module), status);
    }
    return status;
}

uint32_t _KopRuvikWaitForResetCompletion(KOP_ADAPTER_HANDLE handle) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // The enable bit is polled in the register set of the command interface in use, so the choice
    // must match the one the commands go through.
    const uint32_t enable = state->hw.use_tools_aci ? DRAVO_ACI_TOOLS_ENABLE : DRAVO_ACI_HICR;
    for (uint32_t round = 0; round < kResetRounds; ++round) {
        // The delay comes before the read, because right after the reset command the register may
        // still show the interface enabled from before.
        KopDelayMilliseconds(kResetRoundMs);
        if ((_KopReadMacRegister32Value(handle, enable) & kCommandInterfaceEnabled) != 0) {
            KopDebugPrint(KOP_DEBUG_RESET, "Reset completed");
            KopDelayMilliseconds(kResetSettleMs);
            return KOP_SUCCESS;
        }
    }
    KopDelayMilliseconds(kResetSettleMs);
    KopDebugPrint(KOP_DEBUG_RESET, "Adapter reset failed");
    return KOP_ADAPTER_RESET_FAILED;
}

// Restarts the firmware with an EMP reset so that the written banks take effect. Where resets are
// restricted, the write-activate answer must have been judged first, since
// _KopRuvikCheckResetLevel sets the permission tested here.
uint32_t _KopRuvikActivateNewFirmware(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(kEntry, "Entering %s", __func__);
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) {
        KopDebugPrint(kLog, "Invalid adapter handle!");
        return KOP_ADAPTER_HANDLE_INVALID;
    }
    // Adapters that do not report the restriction skip this test, because empr_available is not
    // updated from the answer for them.
    if (state->hw.dev_caps.common_cap.reset_restrict_support != 0 && !state->empr_available) {
        KopDebugPrint(kLog, "Cannot perform EMPR as it's not available");
        return KOP_EMPR_CANNOT_PERFORMED_BASED_INFORMATION;
    }
    KopRuvikToolsClaim tools(handle);
    uint32_t status = tools.Take();
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLog, "ERROR: Could not acquire Tools ACI");
        return status;
    }
    KopRuvikOwnershipUnlessHeld ownership(handle);
    status = ownership.Take(1);
    // Checked with the resource held and just before the reset command, so in recovery mode no
    // reset is sent and the caller gets a status of its own.
    if (status == KOP_SUCCESS && _KopRuvikIsFirmwareInRecoveryMode(handle)) {
        KopDebugPrint(kLog, "%s", KopGetStatusText(KOP_NEW_FW_NOT_ACTIVATED_RECOVERY_MODE));
        status = KOP_NEW_FW_NOT_ACTIVATED_RECOVERY_MODE;
    } else if (status == KOP_SUCCESS) {
        if (dravo_aci_nvm_update_empr(&state->hw) != DRAVO_SUCCESS) {
            KopDebugPrint(kLog, "ERROR: EMP reset failed");
            status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
        } else {
            status = _KopRuvikWaitForResetCompletion(handle);
            if (status != KOP_SUCCESS) {
                KopDebugPrint(kLog, "ERROR: EMP reset was not finished");
            } else {
                // The permission serves one reset. Where resets are restricted, a second call is
                // refused until a new write-activate answer grants it again. A wait that timed out
                // leaves the permission in place.
                state->empr_available = false;
            }
        }
    }
    ownership.Release();
    tools.Release();
    KopDebugPrint(kLog, "Releasing Tools ACI");
    return status;
}

// Answers from the stored state without a command to the firmware, so it is meaningful only after
// an update. Unlike its neighbours, it reports a bad handle as an invalid parameter.
uint32_t _KopRuvikGetRequiredResetLevel(KOP_ADAPTER_HANDLE handle, uint32_t* level) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr || level == nullptr) return KOP_INVALID_PARAMETER;
    *level = state->required_reset_level;
    return KOP_SUCCESS;
}

// Turns two firmware answers into the reset state, in this order: the NVM update (0x0703) sets the
// required level, then write-activate (0x0707) decides whether an EMP reset is available and may
// lower the level. Say byte 19 of the first is 2 and an EMP reset was requested: the level becomes
// EMPR. If bit 0 of the second answer's byte 19 is clear, it drops to PERST. Other opcodes change
// nothing.
uint32_t _KopRuvikCheckResetLevel(KOP_ADAPTER_HANDLE handle, const dravo_aci_desc* desc) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (desc == nullptr) return KOP_INVALID_PARAMETER;
    // The parameters start at byte 16 of the descriptor, so index 3 is byte 19.
    const uint8_t byte19 = desc->params[3];
    if (desc->opcode == DRAVO_ACI_OPC_NVM_UPDATE) {
        uint8_t nvm_pointer = 0;
        const uint32_t status = KopGetFlashModulePointer(handle, KOP_RUVIK_MODULE_NVM, &nvm_pointer);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kLog, "Error! Cannot get flash module pointer offset");
            return status;
        }
        // Bytes 20 and 21 hold the type id, low byte first: 0x42 and 0x00 give 0x0042. It is
        // compared with the NVM module's pointer word, the same value the write used as its type
        // id, so pages of other modules leave the level alone.
        const uint16_t type_id = static_cast<uint16_t>(desc->params[4] | desc->params[5] << 8);
        if (type_id != nvm_pointer) return KOP_SUCCESS;
        switch (byte19 & kResetLevelMask) {
            case 0:
                state->required_reset_level = KOP_RUVIK_RESET_POR;
                KopDebugPrint(kLog, "Required reset type from Admin Command 0x0703: POR");
                break;
            case 2:
                // Level 2 permits an EMP reset, but it is recorded only if the caller asked for
                // one; otherwise it falls through to PERST like level 1.
                if (state->empr_requested) {
                    state->required_reset_level = KOP_RUVIK_RESET_EMPR;
                    KopDebugPrint(kLog, "Required reset type from Admin Command 0x0703: EMPR");
                    break;
                }
                [[fallthrough]];
            case 1:
                state->required_reset_level = KOP_RUVIK_RESET_PERST;
                KopDebugPrint(kLog, "Required reset type from Admin Command 0x0703: PERST");
                break;
            default:
                KopDebugPrint(kLog, "Obtained invalid reset level from Admin Command 0x0703");
                // Only the value 3 gets here, and the level recorded before stays.
                return KOP_ADMIN_QUEUE_COMMAND_FAILED;
        }
        return KOP_SUCCESS;
    }
    if (desc->opcode != DRAVO_ACI_OPC_NVM_WRITE_ACTIVATE) return KOP_SUCCESS;
    if (state->hw.dev_caps.common_cap.reset_restrict_support == 0) {
        KopDebugPrint(kLog, "Post update reset restriction is not supported");
        return KOP_SUCCESS;
    }
    // A needed power-on reset outweighs the activation answer: an EMP reset would not be enough,
    // so it is made unavailable whatever bit 0 says.
    if (state->required_reset_level == KOP_RUVIK_RESET_POR) {
        KopDebugPrint(kLog, "Required reset type from Admin Command 0x0703 is POR: 0x0707 response ignored, EMPR disabled");
        state->empr_available = false;
        return KOP_SUCCESS;
    }
    state->empr_available = (byte19 & kActivateEmprAllowed) != 0;
    if (state->empr_available) {
        KopDebugPrint(kLog, "Based on 0x0707 response EMPR is enabled");
        return KOP_SUCCESS;
    }
    KopDebugPrint(kLog, "Based on 0x0707 response EMPR is disabled");
    // Only a level of EMPR is replaced; PERST and no reset do not depend on the refused
    // permission.
    if (state->empr_requested && state->required_reset_level == KOP_RUVIK_RESET_EMPR)
        state->required_reset_level = KOP_RUVIK_RESET_PERST;
    return KOP_SUCCESS;
}

// ---- preparation, pending update, verification ----

uint32_t _KopRuvikIsPendingUpdate(KOP_ADAPTER_HANDLE handle, uint32_t* pending) {
    KopDebugPrint(kEntry, "Entering %s", __func__);
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (pending == nullptr) return KOP_INVALID_PARAMETER;
    KopRuvikToolsClaim tools(handle);
    uint32_t status = tools.Take();
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLog, "ERROR: Could not acquire Tools ACI");
        return status;
    }
    dravo_hw_common_caps& caps = state->hw.dev_caps.common_cap;
    // Cleared before the capabilities are read again, so a bit seen below comes from this
    // discovery and not from an earlier one.
    caps.update_pending_nvm = 0;
    caps.update_pending_orom = 0;
    caps.update_pending_netlist = 0;
    if (dravo_discover_caps(&state->hw) != DRAVO_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Can't get device capabilities ");
        status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
    } else {
        // The bits are added to what the output already holds, so the caller must start it at 0,
        // as the rollback check does. A failed discovery leaves it untouched.
        if (caps.update_pending_nvm != 0) *pending |= KOP_RUVIK_PENDING_NVM;
        if (caps.update_pending_orom != 0) *pending |= KOP_RUVIK_PENDING_OROM;
        if (caps.update_pending_netlist != 0) *pending |= KOP_RUVIK_PENDING_NETLIST;
    }
    tools.Release();
    KopDebugPrint(kLog, "Releasing Tools ACI");
    return status;
}

uint32_t _KopRuvikCheckAndPerformRollback(KOP_ADAPTER_HANDLE handle, uint32_t flags) {
    KopDebugPrint(kEntry, "Entering %s", __func__);
    if (_KopDravoGetValidFamilyState(handle) == nullptr) return KOP_INVALID_PARAMETER;
    if (_KopRuvikIsFirmwareInRecoveryMode(handle)) {
        KopDebugPrint(kLog, "Recovery mode detected, skiping checks for rollback.");
        return KOP_SUCCESS;
    }
    uint32_t pending = 0;
    // The query runs whether or not a revert was asked for, so its failure stops an update even
    // without the revert flag.
    const uint32_t status = _KopRuvikIsPendingUpdate(handle, &pending);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLog, "Pending Update function is failed with error 0x%x", status);
        return status;
    }
    // A pending update without the revert flag is no error: the new image is then written without
    // reverting the pending one.
    if ((flags & KOP_RUVIK_UPDATE_REVERT_PENDING) == 0 || pending == 0) return KOP_SUCCESS;
    KopDebugPrint(kLog, "Revert is required to update a new image");
    return WriteActivateLogged(handle, KOP_RUVIK_UPDATE_REVERT);
}

namespace {

// Steps 5 to 7 of the preparation: the package record's checks, the package data and the component
// tables of the modules in the update.
uint32_t PassPackage(KopDravoFamilyState* state, void* record, uint32_t record_size, uint32_t flags) {
    // All checks come before the first command, so a bad record or table is refused without the
    // firmware having received part of the package.
    if (record == nullptr || record_size < KOP_RUVIK_UPDATE_PACKAGE_MIN) {
        KopDebugPrint(kLog, "Buffer is NULL.");
        return KOP_INVALID_PARAMETER;
    }
    auto* package = static_cast<KopRuvikUpdatePackage*>(record);
    if (package->package_data == nullptr) {
        KopDebugPrint(kLog, "Buffer PackageData is NULL.");
        return KOP_INVALID_PARAMETER;
    }
    // Entries in order: option ROM, netlist, NVM module; which of them the update writes.
    const bool in_update[3] = {(flags & KOP_RUVIK_UPDATE_SKIP_OROM) == 0,
                               (flags & KOP_RUVIK_UPDATE_SKIP_NETLIST) == 0, true};
    uint32_t present = 0;
    uint32_t passing = 0;
    for (int i = 0; i < 3; ++i) {
        const KopRuvikUpdateComponent& c = package->components[i];
        if (c.present == 0) continue;
        // A table marked present must be usable even when the flags leave its module out of the
        // update.
        if (c.table == nullptr || c.table_length == 0) {
            KopDebugPrint(kLog, "Buffer is NULL or empty for 0x070B module: %d.", i);
            return KOP_INVALID_PARAMETER;
        }
        ++present;
        if (in_update[i]) ++passing;
    }
    if (present == 0) {
        KopDebugPrint(kLog, "No modules for update, while there should be.");
        return KOP_INVALID_PARAMETER;
    }
    // The package data goes before the tables. If the flags leave out every present table, it is
    // the only thing sent and the result is success.
    if (dravo_nvm_set_pkg_data(&state->hw, false, package->package_data, package->package_data_length) !=
        DRAVO_SUCCESS) {
        KopDebugPrint(kLog, "Command 0x070A failed!");
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    // The transfer flags follow the tables actually passed, so that a lone one is sent as single and
    // the last one carries the end flag even when a present table is left out of the update.
    uint32_t remaining = passing;
    for (int i = 0; i < 3 && remaining > 0; ++i) {
        KopRuvikUpdateComponent& c = package->components[i];
        if (c.present == 0 || !in_update[i]) continue;
        // Three tables go out as 1, 2, 4. With the netlist left out, two are passed: remaining
        // starts at 2, equal to passing, so the option ROM is sent as first (1), then remaining is
        // 1 and the NVM module as last (4). A lone table is sent as 5, first and last together.
        const uint8_t transfer = passing == 1             ? kTableSingle
                                 : remaining == passing ? kTableFirst
                                 : remaining == 1       ? kTableLast
                                                        : kTableMiddle;
        // The two response bytes land in the caller's record at the table's own index, so entries
        // of tables not passed keep their old contents.
        if (dravo_nvm_pass_component_tbl(&state->hw, c.table, c.table_length, transfer, &package->responses[i][0],
                                         &package->responses[i][1]) != DRAVO_SUCCESS) {
            KopDebugPrint(kLog, "Command 0x070B failed!");
            return KOP_ADMIN_QUEUE_COMMAND_FAILED;
        }
        --remaining;
    }
    return KOP_SUCCESS;
}

}  // namespace

// Runs before any module is written: image checks, then the revert of a pending update, then the
// package for firmware that supports the unified flow. Leaving early with success means the
// remaining steps do not apply.
uint32_t _KopRuvikPrepareUpdate(KOP_ADAPTER_HANDLE handle, void* package, uint32_t package_size, uint8_t* image,
                                uint32_t image_size, uint8_t check_image, uint32_t flags) {
    KopDebugPrint(kEntry, "Entering %s.", __func__);
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    const uint32_t mode = KopGetFlashProgrammingMode(handle);
    // Without firmware serving the NVM there is no pending update to query and nobody to take the
    // package, so neither image nor package is looked at.
    if (mode == KOP_RUVIK_FLASH_MODE_BLANK || mode == KOP_RUVIK_FLASH_MODE_GLOBAL_BLANK) {
        KopDebugPrint(kLog, "Blank mode detected - skipping preupdate image checks.");
        return KOP_SUCCESS;
    }
    uint32_t status = KOP_SUCCESS;
    if (check_image != 0) {
        // The size is checked even when the flags turn the content validation off.
        if (image_size < kImageMin || image_size > kImageMax) {
            KopDebugPrint(kLog, "Incorrect image size.");
            return KOP_FLASH_IMAGE_BAD;
        }
        if ((flags & KOP_RUVIK_UPDATE_NO_VALIDATION) == 0) {
            const uint32_t validation = (flags & KOP_RUVIK_UPDATE_SKIP_OROM) != 0 ? kValidateNoOrom : kValidateAll;
            status = KopValidateImageForUpdate(handle, validation, image, image_size);
            // An undecided netlist signature is only logged. The status is overwritten by the
            // rollback check below, so this code does not reach the caller.
            if (status == KOP_CANNOT_CHECK_WHETHER_NETLIST_SIGNED) {
                KopDebugPrint(kLog, "Cannot determine whether Netlist is signed");
            } else if (status != KOP_SUCCESS) {
                KopDebugPrint(kLog, "Image check has failed.");
                return status;
            }
        }
    }
    status = _KopRuvikCheckAndPerformRollback(handle, flags);
    if (status != KOP_SUCCESS) return status;
    KopRuvikOwnershipUnlessHeld ownership(handle);
    status = ownership.Take(1);
    if (status != KOP_SUCCESS) return status;
    if ((flags & KOP_RUVIK_UPDATE_UNIFIED_FLOW) == 0) {
        KopDebugPrint(kLog, "Flags indicated that uniform flow (pDCR153) should not be called.");
        return KOP_SUCCESS;
    }
    // Outside recovery mode the rollback check above has just refreshed the capabilities. In
    // recovery mode it skips that discovery, so the mode is tested before the capability is relied
    // on.
    if (_KopRuvikIsFirmwareInRecoveryMode(handle) || state->hw.dev_caps.common_cap.nvm_unified_update != 1) {
        KopDebugPrint(kLog, "Device caps indicated that uniform flow (pDCR153) should not be called.");
        return KOP_SUCCESS;
    }
    return PassPackage(state, package, package_size, flags);
}

// Compares every supported module from 1 to 27 with the image and stops at the first failure. It
// takes no update flags, so an option ROM or netlist that a write left out is compared as well.
uint32_t _KopRuvikVerifyNvm(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t* failed_module,
                            uint32_t* mismatch_offset, KOP_PROGRESS_CALLBACK progress) {
    KopDebugPrint(kEntry, "Entering %s", __func__);
    if (_KopDravoGetValidFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // The failing module is stored on a mismatch: an output to store it in is needed.
    if (failed_module == nullptr) return KOP_INVALID_PARAMETER;
    KopRuvikToolsClaim tools(handle);
    uint32_t status = tools.Take();
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLog, "ERROR: Could not acquire Tools ACI");
        return status;
    }
    uint32_t modules[kLastListedModule] = {};
    const uint32_t count = ListModules(handle, modules);
    for (uint32_t k = 0; k < count; ++k) {
        // No callback is handed down, so the caller sees one progress scale for the whole run and
        // not one that restarts with each module.
        status = _KopGenericVerifyNvmModule(handle, image, length, modules[k], mismatch_offset, nullptr);
        if (status != KOP_SUCCESS) {
            *failed_module = modules[k];
            KopDebugPrint(kLog, "ERROR: module %d verification failed 0x%X", static_cast<int>(modules[k]), status);
            return status;
        }
        // With 4 modules the calls report 25, 50, 75 and 100.
        if (progress != nullptr) progress(static_cast<uint8_t>((k * 100 + 100) / count));
    }
    return KOP_SUCCESS;
}
