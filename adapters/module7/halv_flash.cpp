// 100G flash and NVM-update state: the flash programming mode, the SPI-controller flash path,
// flash ownership, the module map of the device and of image files, the reset level an update
// requires and the waits for NVM completion events and adapter resets.
#include "halv_flash.h"

#include <cstring>

#include "halv_common.h"
#include "halv_controlq.h"
#include "halv_eeprom.h"
#include "halv_i.h"
#include "halv_i_phy.h"
#include "halv_nvm.h"
#include "halv_osdep.h"
#include "kop.h"

namespace {

constexpr uint32_t kLogFlash = KOP_DEBUG_FLASH;

// ---- registers ----

constexpr uint32_t kFlashStatus = 0xB6100;
// Bit 6 of this register decides between normal and blank flash in _KopHalvReadDebugFlashInfo:
// clear means blank. That answer feeds _KopHalvGetFlashProgrammingMode and through it the
// ownership calls and the size search.
constexpr uint32_t kFlashAccess = 0xB6108;
constexpr uint32_t kFlashAccessValid = 0x40;
constexpr uint32_t kFlashExposed = 0x9DE74;
constexpr uint32_t kFlashExposedBit = 0x8;
// Distance in bytes from the start of the register window to the flash window, 16 MiB. It is added
// only when the exposed bit is set; otherwise the physical address is stored as 0.
constexpr uint64_t kFlashWindowOffset = 0x1000000;
constexpr uint16_t kFlashIdentity = 0xFAFA;
constexpr uint32_t kFlashMacTypeLan = 0;
constexpr uint32_t kResetStatus = 0xB8188;
constexpr uint32_t kResetBusy = 0x3;

constexpr uint32_t kSpiControl = 0xB7020;
constexpr uint32_t kSpiResult = 0xB7024;
constexpr uint32_t kSpiOperation = 0xB70F4;
constexpr uint32_t kSpiOffset = 0xB70F8;
constexpr uint32_t kSpiLength = 0xB70FC;
constexpr uint32_t kSpiWriteData = 0xB7100;
constexpr uint32_t kSpiReadData = 0xB7300;
// The start values below set this same bit 31 in the control register, so one poll of it serves
// both before a command and after its start. kSpiFailed has the same value but is tested in the
// result register.
constexpr uint32_t kSpiBusy = 0x80000000;
constexpr uint32_t kSpiFailed = 0x80000000;
constexpr uint32_t kSpiSizeMismatch = 0x40000000;
constexpr uint32_t kSpiOpRead = 0x11000;
constexpr uint32_t kSpiOpWrite = 0x21000;
constexpr uint32_t kSpiOpErase = 0x41000;
constexpr uint32_t kSpiReadStart = 0x80000003;
// The mask keeps the start bits and the length field that sits above them. A read of 4 bytes gives
// 4 * 64 = 0x100 and a control value of 0x80000103; 64 bytes give 0x80001003.
constexpr uint32_t kSpiReadStartMask = 0x80003F03;
constexpr uint32_t kSpiWriteStart = 0xC0000003;
constexpr uint32_t kSpiEraseLength = 16;
// The largest transfer of one SPI command, and also the alignment block that a transfer must not
// cross. Sector and image writes step by this size, so their pieces start on its boundaries.
constexpr uint32_t kSpiWindow = 64;
constexpr uint32_t kSpiTrials = 4;
constexpr uint32_t kSpiBudgetUs = 500000;
constexpr uint32_t kSpiDefaultPauseUs = 10000;

// ---- shadow RAM and modules ----

constexpr uint16_t kControlValidMask = 0xC0;
constexpr uint16_t kControlValid = 0x40;
constexpr uint16_t kPointerInSectors = 0x8000;
constexpr uint32_t kModuleSizeUnit = 4096;
// Upper end of the size search in _KopHalvDiscoverFlashSize. A larger flash would be reported as
// 16 MiB, because the halving steps starting at half of this value cannot add up to more.
constexpr uint32_t kFlashWholeSize = 0x1000000;

// One flash module that exists in two banks. PointerWord and SizeWord are word indexes in the
// shadow RAM; BankSelect is the bit of the control word (word 0) that, when set, moves the active
// copy one module size past the pointer. PointerWord also serves as the module type in firmware
// reads and in update events.
struct ModuleRow {
    uint32_t Module;
    uint8_t PointerWord;
    uint8_t SizeWord;
    uint16_t BankSelect;
    const char* Name;
};
// The shadow RAM has no row: its place comes from the valid-bank test and its size is fixed, so
// each user of this table has to deal with it before looking up a row.
constexpr ModuleRow kModules[] = {
    {HALV_FLASH_MODULE_OROM, 0x44, 0x45, 0x08, " (OROM)"},
    {HALV_FLASH_MODULE_NETLIST, 0x46, 0x47, 0x10, " (NETLIST)"},
    {HALV_FLASH_MODULE_NVM, 0x42, 0x43, 0x20, " (NVM)"},
};

// Returns null for a module without a row. Functions that dereference the result directly have
// first passed _KopHalvIsFlashModuleSupported and branched off the shadow RAM.
const ModuleRow* FindModule(uint32_t module) {
    for (const auto& row : kModules)
        if (row.Module == module) return &row;
    return nullptr;
}

// A pointer word counts 4-KiB units when bit 15 is set and 16-bit words otherwise. So 0x8010
// becomes 0x10 * 4096 = 0x10000 bytes, while 0x1000 becomes 0x2000 bytes.
uint32_t PointerToOffset(uint16_t word) {
    return (word & kPointerInSectors) != 0 ? uint32_t{word & 0x7FFFu} * kModuleSizeUnit : uint32_t{word} * 2;
}

bool BankValid(uint16_t control) { return (control & kControlValidMask) == kControlValid; }

// Exactly one valid bank gives its offset.
uint32_t PickBank(bool bank0, bool bank1, uint32_t* offset) {
    // Equal flags cover two cases, no valid bank and two valid banks, and in both there is no
    // ground for a choice. The caller's offset then stays as it was.
    if (bank0 == bank1) {
        KopDebugPrint(kLogFlash, "ERROR: both banks marked %s\n", bank0 ? "valid" : "not valid");
        return KOP_FLASH_INDEX_BAD_OUT_RANGE;
    }
    *offset = bank0 ? 0 : HALV_SR_BANK_SIZE;
    return KOP_SUCCESS;
}

// A little-endian image word; false when it lies outside the image.
bool ImageWord(const uint8_t* image, uint32_t length, uint64_t byte_offset, uint16_t* value) {
    // The offset is 64 bits wide so that a bank offset plus a word offset cannot wrap before the
    // comparison. For an image of 100 bytes, offset 98 is the last one accepted.
    if (byte_offset + 2 > length) return false;
    *value = static_cast<uint16_t>(image[byte_offset] | image[byte_offset + 1] << 8);
    return true;
}

// ---- NVM-update waits ----

constexpr uint16_t kOpcodeNvmUpdate = 0x0703;
constexpr uint16_t kOpcodeWriteActivate = 0x0707;
constexpr uint32_t kNvmBankPointerModule = HALV_FLASH_MODULE_NVM;
// The budget counts cost units, not exact time. With 200 units per empty poll it lasts 750,000
// empty polls, and each of those delays 50 + 100 microseconds, so a silent queue is given up after
// about 112 seconds of delays.
constexpr uint32_t kWaitBudget = 150000000;
// Events that keep arriving past the budget are taken up to this count, so that a firmware that
// never stops posting unrelated events cannot hold the wait forever.
constexpr uint32_t kWaitHardLimit = 2 * kWaitBudget;
constexpr uint32_t kWaitEmptyCost = 200;
// Also charged for a failed poll, since the waits tell only Empty apart. At 100 units, the hard
// limit of 300,000,000 is reached after 3,000,000 polls that brought events or errors.
constexpr uint32_t kWaitEventCost = 100;
constexpr uint32_t kEventBufferSize = 4096;

// 61 polls of 500 ms allow about 30.5 seconds for a reset to finish. The settle delay of 10
// seconds comes on top, also after a timeout.
constexpr uint32_t kResetPolls = 61;
constexpr uint32_t kResetPollMs = 500;
constexpr uint32_t kResetSettleMs = 10000;

// The position counts from the start of the whole descriptor, while params begins at
// HALV_AQ_PARAM0, hence the subtraction. Positions below HALV_AQ_PARAM0 must not be passed. The
// two bytes are joined low byte first, whatever the host order.
uint16_t DescU16(const halv_aq_desc* desc, uint32_t byte) {
    const uint8_t* p = desc->params + (byte - HALV_AQ_PARAM0);
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint8_t DescU8(const halv_aq_desc* desc, uint32_t byte) { return desc->params[byte - HALV_AQ_PARAM0]; }

// Byte positions in the NVM-update descriptor. The flash offset has 24 bits, split into a 16-bit
// low part at 16 and one high byte at 18, which is why the completion wait masks the expected
// offset with 0xFFFFFF.
constexpr uint32_t kDescOffsetLow = 16;
constexpr uint32_t kDescOffsetHigh = 18;
constexpr uint32_t kDescFlags = 19;
constexpr uint32_t kDescModuleType = 20;
constexpr uint32_t kDescLength = 22;

// One poll of the admin receive queue in the completion waits.
enum class Poll { Empty, Failed, Event };

// Holds the state of one completion wait. The buffer belongs to the wait function, which allocates
// it before the first poll and frees it at its end; the struct has no destructor that would do it.
struct EventPoller {
    halv_hw* Hw;
    uint8_t* Buffer;
    halv_ctl_q_event Event{};
    uint16_t Pending = 0;

    // The event is rebuilt before each poll so that the full buffer size is offered again and
    // nothing from the previous event can be matched. Pending starts at 0 too, because the waits
    // read it after the poll to decide whether they may go on past their budget.
    Poll Next() {
        halv_usec_delay(50);
        Event = halv_ctl_q_event{};
        Event.buf = Buffer;
        Event.buf_size = kEventBufferSize;
        Pending = 0;
        const int32_t status = halv_rq_receive_event(Hw, &Hw->cq[HALV_CQ_ADMIN], &Event, &Pending);
        // An empty queue is the normal case while the firmware is still working, so it is reported
        // apart from errors and gets a longer delay.
        if (status == HALV_ERR_AQ_NO_WORK) {
            halv_usec_delay(100);
            return Poll::Empty;
        }
        // A receive error does not end a wait. The callers charge it to the budget and poll again.
        if (status != HALV_SUCCESS) {
            KopDebugPrint(kLogFlash, "ERROR: SC error %d on CQ (CQ retval: 0x%X) \n", status,
                          Hw->cq[HALV_CQ_ADMIN].last_fw_status);
            return Poll::Failed;
        }
        return Poll::Event;
    }
};

// Only writes the log line. The result the caller returns comes from its own status, which starts
// as a failure and stays one unless a matching event arrives.
void LogUnconfirmed(uint16_t opcode) {
    KopDebugPrint(kLogFlash, "ERROR: Failed to confirm CQ NVM cmd 0x%X - %s\n", opcode,
                  KopGetStatusText(KOP_ADMIN_QUEUE_COMMAND_FAILED));
}

}  // namespace

// ---- NVM-update state ----

uint32_t _KopHalvCheckResetLevel(KOP_ADAPTER_HANDLE handle, const halv_aq_desc* desc) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (desc == nullptr) return KOP_INVALID_PARAMETER;
    if (desc->opcode == kOpcodeWriteActivate) {
        if (state->Hw.dev_caps.common_cap.reset_restrict_support == 0) {
            KopDebugPrint(kLogFlash, "Post update reset restriction is not supported\n");
            return KOP_SUCCESS;
        }
        // A power-on reset demanded by the update outranks what write-activate answers. Clearing
        // EmprEnabled makes _KopHalvActivateNewFirmware refuse the EMP reset, which would not be
        // enough here.
        if (state->RequiredResetLevel == HALV_RESET_LEVEL_POR) {
            KopDebugPrint(kLogFlash,
                          "Required reset type from AQ 0x0703 is POR: 0x0707 response ignored, EMPR disabled\n");
            state->EmprEnabled = 0;
            return KOP_SUCCESS;
        }
        // Bit 0 of the flags byte tells whether the firmware accepts an EMP reset now.
        // _KopHalvActivateNewFirmware relies on it when the device reports reset restriction.
        state->EmprEnabled = (DescU8(desc, kDescFlags) & 0x1) != 0;
        if (state->EmprEnabled != 0) {
            KopDebugPrint(kLogFlash, "Based on 0x0707 response EMPR is enabled\n");
        } else {
            KopDebugPrint(kLogFlash, "Based on 0x0707 response EMPR is disabled\n");
            // The update had settled for an EMP reset, but the firmware now rules it out, so the
            // requirement moves up to the next stronger level. Levels POR and PERST already ask
            // for more and stay as they are.
            if (state->EmprAllowed != 0 && state->RequiredResetLevel == HALV_RESET_LEVEL_EMPR) {
                state->RequiredResetLevel = HALV_RESET_LEVEL_PERST;
            }
        }
        return KOP_SUCCESS;
    }
    if (desc->opcode != kOpcodeNvmUpdate) return KOP_SUCCESS;
    uint8_t pointer = 0;
    const uint32_t status = KopGetFlashModulePointer(handle, kNvmBankPointerModule, &pointer);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLogFlash, "Error! Cannot get flash module pointer offset\n");
        return status;
    }
    // Only pieces of the main NVM module decide the reset level. Completions for the OROM or
    // netlist module are accepted without touching the stored level.
    if (DescU16(desc, kDescModuleType) != pointer) return KOP_SUCCESS;
    // The low two bits carry the level: 0 for POR, 1 for PERST, 2 for EMPR. The value 3 has no
    // meaning here and fails the update, with the stored level left unchanged.
    switch (DescU8(desc, kDescFlags) & 0x3) {
        case 0:
            state->RequiredResetLevel = HALV_RESET_LEVEL_POR;
            KopDebugPrint(kLogFlash, "Required reset type from AQ 0x0703: POR\n");
            break;
        case 1:
            state->RequiredResetLevel = HALV_RESET_LEVEL_PERST;
            KopDebugPrint(kLogFlash, "Required reset type from AQ 0x0703: PERST\n");
            break;
        case 2:
            // If EMP resets are not allowed on this adapter, an update that could do with one is
            // recorded as needing PERST, so _KopHalvGetRequiredResetLevel does not report a reset
            // that cannot be used.
            if (state->EmprAllowed != 0) {
                state->RequiredResetLevel = HALV_RESET_LEVEL_EMPR;
                KopDebugPrint(kLogFlash, "Required reset type from AQ 0x0703: EMPR\n");
            } else {
                state->RequiredResetLevel = HALV_RESET_LEVEL_PERST;
                KopDebugPrint(kLogFlash, "Required reset type from AQ 0x0703: PERST\n");
            }
            break;
        default:
            KopDebugPrint(kLogFlash, "Obtained invalid reset level from AQ 0x0703\n");
            return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    return KOP_SUCCESS;
}

// Hands out the level as last stored in the family state, without asking the firmware. It is
// meaningful after the completions of an update have passed through _KopHalvCheckResetLevel.
uint32_t _KopHalvGetRequiredResetLevel(KOP_ADAPTER_HANDLE handle, uint32_t* level) {
    const KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr || level == nullptr) return KOP_INVALID_PARAMETER;
    *level = state->RequiredResetLevel;
    return KOP_SUCCESS;
}

uint32_t _KopHalvIsResetRestrictionSupported(KOP_ADAPTER_HANDLE handle, uint8_t* supported) {
    const KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr || supported == nullptr) return KOP_INVALID_PARAMETER;
    *supported = state->Hw.dev_caps.common_cap.reset_restrict_support;
    return KOP_SUCCESS;
}

uint32_t _KopHalvIsNvmUnifiedUpdateSupported(KOP_ADAPTER_HANDLE handle, uint8_t* supported) {
    const KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr || supported == nullptr) return KOP_INVALID_PARAMETER;
    *supported = state->Hw.dev_caps.common_cap.nvm_unified_update;
    return KOP_SUCCESS;
}

// Asks the firmware afresh for the capabilities and reports which modules have an update waiting.
// The bits are ORed into *pending, so the caller has to set it to 0 first, as
// _KopHalvCheckAndPerformRollback does. If the query fails, *pending keeps its value.
uint32_t _KopHalvIsPendingUpdate(KOP_ADAPTER_HANDLE handle, uint32_t* pending) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (pending == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t status = _KopHalvAcquireToolsAq(handle);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLogFlash, "ERROR: Could not acquire Tools Q \n");
        return status;
    }
    halv_hw_common_caps& caps = state->Hw.dev_caps.common_cap;
    // The three flags are cleared before the query so that a leftover from an earlier query cannot
    // be taken for a pending update if this answer does not mention it.
    caps.update_pending_nvm = 0;
    caps.update_pending_orom = 0;
    caps.update_pending_netlist = 0;
    if (halv_get_caps(&state->Hw) != HALV_SUCCESS) {
        KopDebugPrint(kLogFlash, "Can't get device capabilities \n");
        status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
    } else {
        if (caps.update_pending_netlist != 0) *pending |= HALV_PENDING_NETLIST;
        if (caps.update_pending_orom != 0) *pending |= HALV_PENDING_OROM;
        if (caps.update_pending_nvm != 0) *pending |= HALV_PENDING_NVM;
    }
    _KopHalvReleaseToolsAq(handle);
    KopDebugPrint(kLogFlash, "Releasing Tools Q\n");
    return status;
}

// Activates a written firmware by an EMP reset: checks that such a reset is permitted, takes the
// tools queue and then the flash, starts the reset and waits for its end. The queue and the
// ownership taken here are given back in reverse order on the later paths, also when the reset
// fails.
uint32_t _KopHalvActivateNewFirmware(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) {
        KopDebugPrint(kLogFlash, "Invalid adapter handle!\n");
        return KOP_ADAPTER_HANDLE_INVALID;
    }
    halv_hw* hw = &state->Hw;
    // EmprEnabled is consulted only if the device reports reset restriction. Without that
    // capability _KopHalvCheckResetLevel does not set the flag from a write-activate response, so
    // testing it would refuse resets for no reason.
    if (hw->dev_caps.common_cap.reset_restrict_support != 0 && state->EmprEnabled == 0) {
        KopDebugPrint(kLogFlash, "Cannot perform EMPR as it's not available\n");
        return KOP_EMPR_CANNOT_PERFORMED_BASED_INFORMATION;
    }
    uint32_t status = _KopHalvAcquireToolsAq(handle);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLogFlash, "ERROR: Could not acquire Tools Q \n");
        return status;
    }
    // Remembers whether the ownership was taken in this call. One that the caller already held
    // must survive it, since the held flag is not a counter and a release here would end the
    // caller's ownership.
    bool taken = false;
    if (state->FlashOwnershipHeld == 0) {
        status = _KopHalvAcquireFlashOwnership(handle, 1);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kLogFlash, "ERROR: Failed to acquire flash ownership\n");
            _KopHalvReleaseToolsAq(handle);
            return status;
        }
        taken = true;
    }
    // In recovery mode the reset is not even requested; the caller gets a status of its own, which
    // tells this apart from a reset that failed.
    if (_KopHalvIsInRecoveryMode(handle)) {
        KopDebugPrint(kLogFlash, "%s\n", KopGetStatusText(KOP_NEW_FW_NOT_ACTIVATED_RECOVERY_MODE));
        status = KOP_NEW_FW_NOT_ACTIVATED_RECOVERY_MODE;
    } else if (halv_aq_nvm_update_empr(hw) != HALV_SUCCESS) {
        KopDebugPrint(kLogFlash, "ERROR: EMP reset failed\n");
        status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
    } else {
        status = _KopHalvWaitForResetCompletion(handle);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kLogFlash, "ERROR: EMP reset was not finished\n");
        } else {
            // The permission is used up by the reset. On a device with reset restriction another
            // activation needs a new write-activate response that sets it again.
            state->EmprEnabled = 0;
        }
    }
    if (taken) {
        KopDebugPrint(kLogFlash, "Releasing FLASH ownership\n");
        _KopHalvReleaseFlashOwnership(handle);
    }
    _KopHalvReleaseToolsAq(handle);
    KopDebugPrint(kLogFlash, "Releasing Tools Q\n");
    return status;
}

// Reverts an update that is written but not yet active, so that a new one can go in. The pending
// state is queried even if the caller did not ask for the rollback check, so a failing query is
// returned in that case too. In recovery mode the whole step is skipped as a success.
uint32_t _KopHalvCheckAndPerformRollback(KOP_ADAPTER_HANDLE handle, uint32_t flags) {
    if (_KopHalvGetFamilyState(handle) == nullptr) return KOP_INVALID_PARAMETER;
    if (_KopHalvIsInRecoveryMode(handle)) {
        KopDebugPrint(kLogFlash, "Recovery mode detected, skiping checks for rollback.\n");
        return KOP_SUCCESS;
    }
    uint32_t pending = 0;
    const uint32_t status = _KopHalvIsPendingUpdate(handle, &pending);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLogFlash, "Pending Update function is failed with error 0x%x\n", status);
        return status;
    }
    // A revert needs both the caller's flag and at least one pending module. In every other case
    // there is nothing to undo and the update may go on.
    if ((flags & HALV_UPDATE_FLAG_ROLLBACK_CHECK) == 0 || pending == 0) return KOP_SUCCESS;
    KopDebugPrint(kLogFlash, "Revert is required to update a new image\n");
    const uint32_t activated = _KopHalvWriteActivate(handle, HALV_UPDATE_FLAG_REVERT);
    if (activated != KOP_SUCCESS) {
        KopDebugPrint(kLogFlash, "Write activate function failed with error 0x%x\n", activated);
    }
    return activated;
}

// Waits on the admin receive queue for an event with the given opcode and drops events with other
// opcodes that arrive meanwhile. The caller must have sent the command before, and the wait blocks
// until the event or the budget ends it.
uint32_t _KopHalvWaitForEventCompletion(KOP_ADAPTER_HANDLE handle, uint16_t opcode) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    halv_hw* hw = &state->Hw;
    // With the tools queue in CSR no event is awaited, and the wait reports success at once
    // without allocating a buffer.
    if (hw->tools_q_in_csr != 0) {
        KopDebugPrint(kLogFlash, "Tools Q is in CSR, there's no need to wait for completion.\n");
        return KOP_SUCCESS;
    }
    EventPoller poller{hw, static_cast<uint8_t*>(halv_malloc(hw, kEventBufferSize))};
    if (poller.Buffer == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    uint32_t status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
    uint32_t counter = 0;
    for (;;) {
        const Poll poll = poller.Next();
        if (poll == Poll::Event && poller.Event.desc.opcode == opcode) {
            KopDebugPrint(kLogFlash, "Operation completed.\n");
            status = KOP_SUCCESS;
            break;
        }
        counter += poll == Poll::Empty ? kWaitEmptyCost : kWaitEventCost;
        // Past the budget the loop continues only while the last poll reported more events
        // pending, since the awaited one may be among them. The hard limit ends it even then.
        if ((counter >= kWaitBudget && poller.Pending == 0) || counter >= kWaitHardLimit) {
            LogUnconfirmed(opcode);
            break;
        }
    }
    halv_free(hw, poller.Buffer);
    return status;
}

// Waits for the completion of one NVM-update command. For a piece before the last any event is
// enough; the last piece needs the event that repeats its module type, offset and length, and only
// that one reaches _KopHalvCheckResetLevel, so the reset level is taken from the end of a module's
// transfer.
uint32_t _KopHalvWaitForNvmUpdateCompletion(KOP_ADAPTER_HANDLE handle, uint8_t module_type, uint32_t offset,
                                            uint16_t length, bool last_piece) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    halv_hw* hw = &state->Hw;
    if (hw->tools_q_in_csr != 0) return KOP_SUCCESS;
    EventPoller poller{hw, static_cast<uint8_t*>(halv_malloc(hw, kEventBufferSize))};
    if (poller.Buffer == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    uint32_t status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
    uint32_t counter = 0;
    for (;;) {
        const Poll poll = poller.Next();
        if (poll == Poll::Event) {
            const halv_aq_desc* event = &poller.Event.desc;
            if (!last_piece) {
                // Any event ends the wait for a piece before the last.
                status = KOP_SUCCESS;
                break;
            }
            // Rebuilds the 24-bit offset from its two fields: a low part of 0x3456 and a high byte
            // of 0x12 give 0x123456.
            const uint32_t event_offset =
                DescU16(event, kDescOffsetLow) | uint32_t{DescU8(event, kDescOffsetHigh)} << 16;
            const bool match = event->opcode == kOpcodeNvmUpdate && DescU16(event, kDescModuleType) == module_type &&
                               DescU16(event, kDescLength) == length && event_offset == (offset & 0xFFFFFF);
            if (match) {
                // The matching event carries the firmware's verdict. If it is not 0, the wait ends
                // with the failure status set before the loop, and the reset level stays
                // untouched.
                if (event->retval != 0) {
                    LogUnconfirmed(kOpcodeNvmUpdate);
                } else {
                    // The completion may be good and still leave the wait failed, for instance
                    // when the reset-level bits hold 3. The result of this check becomes the
                    // result of the wait.
                    status = _KopHalvCheckResetLevel(handle, event);
                    if (status != KOP_SUCCESS) {
                        KopDebugPrint(kLogFlash, "Cannot check required reset level\n");
                        LogUnconfirmed(kOpcodeNvmUpdate);
                    }
                }
                break;
            }
            // Another command's event does not confirm the last piece: keep waiting for it.
        }
        counter += poll == Poll::Empty ? kWaitEmptyCost : kWaitEventCost;
        if ((counter >= kWaitBudget && poller.Pending == 0) || counter >= kWaitHardLimit) {
            LogUnconfirmed(kOpcodeNvmUpdate);
            break;
        }
    }
    halv_free(hw, poller.Buffer);
    return status;
}

// Polls until the device reports no reset in progress. Each round delays first, so the status is
// not read immediately after the reset was requested.
uint32_t _KopHalvWaitForResetCompletion(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    halv_hw* hw = &state->Hw;
    uint32_t status = KOP_ADAPTER_RESET_FAILED;
    for (uint32_t poll = 0; poll < kResetPolls; ++poll) {
        halv_msec_delay(kResetPollMs);
        bool busy = (halv_rd32(hw, kResetStatus) & kResetBusy) != 0;
        // If the tools queue lives in CSR, the reset counts as finished only once that interface
        // is enabled again. Otherwise the next queue command could be sent before anything can
        // take it.
        if (hw->tools_q_in_csr != 0 && (halv_rd32(hw, HALV_CSR_CONTROL) & HALV_CSR_ENABLED) == 0) busy = true;
        if (!busy) {
            KopDebugPrint(kLogFlash, "Reset completed \n");
            status = KOP_SUCCESS;
            break;
        }
    }
    // This delay follows both outcomes. In the worst case the call blocks for about 40 seconds
    // before it returns the failure.
    halv_msec_delay(kResetSettleMs);
    return status;
}

// ---- flash discovery and access modes ----

uint32_t _KopHalvGetFlashProgrammingMode(KOP_ADAPTER_HANDLE handle) {
    const KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return HALV_FLASH_MODE_FIRMWARE;
    if (state->BlankFlash != 0) {
        return state->GlobalBlankFlash != 0 ? HALV_FLASH_MODE_GLOBAL_BLANK : HALV_FLASH_MODE_BLANK;
    }
    return state->StoredFlashMode;
}

// Reads the flash status registers into the family state. It has to run before calls that depend
// on the programming mode, because BlankFlash and GlobalBlankFlash are set here and decide whether
// the ownership calls and the size search go through the firmware or the SPI controller.
uint32_t _KopHalvReadDebugFlashInfo(KOP_ADAPTER_HANDLE handle) {
    if (handle == nullptr) {
        KopDebugPrint(kLogFlash, "Adapter handle is not valid!\n");
        return KOP_ADAPTER_HANDLE_INVALID;
    }
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) {
        KopDebugPrint(kLogFlash, "HALV INTERFACE is NULL!\n");
        return KOP_ADAPTER_HANDLE_INVALID;
    }
    halv_hw* hw = &state->Hw;
    const uint32_t flash_status = halv_rd32(hw, kFlashStatus);
    state->NvmPresent = (flash_status & 0x1) != 0;
    // Bits 7 to 5 hold the size as a power of two in KiB: a field of 6 gives 1024 << 6 = 65536
    // bytes.
    state->ShadowRamSizeBytes = 1024u << ((flash_status >> 5) & 0x7);
    state->Bank1Valid = (flash_status & 0x100) != 0;
    state->AltStructureEnabled = (flash_status & 0x800000) != 0;
    state->ShadowRamReady = (flash_status & 0x2000000) != 0;
    auto yes = [](uint8_t flag) { return flag != 0 ? "YES" : "NO"; };
    KopDebugPrint(kLogFlash, "NVM Present                  : %s\n", yes(state->NvmPresent));
    KopDebugPrint(kLogFlash, "Shadow RAM Size              : %d Bytes\n", state->ShadowRamSizeBytes);
    KopDebugPrint(kLogFlash, "Bank 1 Valid                 : %s\n", yes(state->Bank1Valid));
    KopDebugPrint(kLogFlash, "ALT Structure Enabled        : %s\n", yes(state->AltStructureEnabled));
    KopDebugPrint(kLogFlash, "Shadow RAM Ready             : %s\n", yes(state->ShadowRamReady));
    state->BlankFlash = (halv_rd32(hw, kFlashAccess) & kFlashAccessValid) == 0;
    KopDebugPrint(kLogFlash, "Blank Flash Detected         : %s\n", yes(state->BlankFlash));
    // Cleared first, because the probe below runs only for a blank flash and an old value would
    // otherwise remain.
    state->GlobalBlankFlash = 0;
    if (state->BlankFlash != 0) {
        uint32_t dword = 0;
        // A blank flash that still answers one SPI read at offset 0 is merely blank. If even that
        // read fails, it is global blank, and the size search then does not probe it at all.
        state->GlobalBlankFlash = _KopHalvSpiReadDwords(handle, 0, &dword, 4) != KOP_SUCCESS;
        KopDebugPrint(kLogFlash, "Global Blank Flash Detected  : %s\n", yes(state->GlobalBlankFlash));
    }
    return KOP_SUCCESS;
}

namespace {

// A firmware NVM read of the flash (module 0) under the tools queue and a read ownership.
uint32_t AqReadFlash(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* data, uint16_t length) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // The tools queue is taken before the flash ownership and released after it.
    // _KopHalvAcquireFlashOwnership takes and releases the queue itself while it is held here, so
    // the two queue calls have to be able to nest.
    uint32_t status = _KopHalvAcquireToolsAq(handle);
    if (status != KOP_SUCCESS) return status;
    bool taken = false;
    if (state->FlashOwnershipHeld == 0) {
        status = _KopHalvAcquireFlashOwnership(handle, 0);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kLogFlash, "ERROR: Failed to acquire flash ownership\n");
            _KopHalvReleaseToolsAq(handle);
            return status;
        }
        taken = true;
    }
    // The two flags mark the command as the last of its transfer and leave the shadow-RAM option
    // off. One call makes one command, so the length must fit into what a single command can
    // carry; the callers here ask for 1, 2 or 4 bytes.
    status = halv_aq_read_nvm(&state->Hw, 0, offset, length, data, true, false, nullptr) == HALV_SUCCESS
                 ? KOP_SUCCESS
                 : KOP_FLASH_READ_FAILED;
    if (taken) {
        KopDebugPrint(kLogFlash, "Releasing FLASH ownership\n");
        _KopHalvReleaseFlashOwnership(handle);
    }
    _KopHalvReleaseToolsAq(handle);
    return status;
}

}  // namespace

uint32_t _KopHalvReadFlash8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* value) {
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    return AqReadFlash(handle, offset, value, 1);
}

// The bytes are read into a local array and joined low byte first, so the result does not depend
// on the host order and *value changes only on success.
uint32_t _KopHalvReadFlash16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t* value) {
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    uint8_t bytes[2] = {};
    const uint32_t status = AqReadFlash(handle, offset, bytes, sizeof(bytes));
    if (status == KOP_SUCCESS) *value = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
    return status;
}

uint32_t _KopHalvReadFlash32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value) {
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    uint8_t bytes[4] = {};
    const uint32_t status = AqReadFlash(handle, offset, bytes, sizeof(bytes));
    if (status == KOP_SUCCESS) {
        *value = uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
    }
    return status;
}

uint32_t _KopHalvSpiReadFlash32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value) {
    if (value == nullptr || (offset & 3) != 0) return KOP_INVALID_PARAMETER;
    return _KopHalvSpiReadDwords(handle, offset, value, 4);
}

// The controller delivers whole dwords, so the dword around the offset is read and the wanted half
// shifted down. For offset 6 that is the dword at 4 and a shift of 16 bits. An odd offset is
// refused.
uint32_t _KopHalvSpiReadFlash16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t* value) {
    if (value == nullptr || (offset & 1) != 0) return KOP_INVALID_PARAMETER;
    uint32_t dword = 0;
    const uint32_t status = _KopHalvSpiReadDwords(handle, offset & ~3u, &dword, 4);
    if (status == KOP_SUCCESS) *value = static_cast<uint16_t>(dword >> (8 * (offset & 2)));
    return status;
}

// Same approach for one byte: offset 7 reads the dword at 4 and shifts it by 24 bits. No alignment
// is required, as a byte cannot straddle two dwords.
uint32_t _KopHalvSpiReadFlash8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* value) {
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t dword = 0;
    const uint32_t status = _KopHalvSpiReadDwords(handle, offset & ~3u, &dword, 4);
    if (status == KOP_SUCCESS) *value = static_cast<uint8_t>(dword >> (8 * (offset & 3)));
    return status;
}

// Finds the end of the flash by a binary search for the last sector that can be read. It treats a
// failed read as lying beyond the end, so a read that fails for another reason makes the result
// too small. The search holds one ownership from start to end, taken here unless the caller has
// it.
uint32_t _KopHalvDiscoverFlashSize(KOP_ADAPTER_HANDLE handle, uint32_t* size) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr || size == nullptr) return KOP_INVALID_PARAMETER;
    const uint32_t mode = _KopHalvGetFlashProgrammingMode(handle);
    if (mode == HALV_FLASH_MODE_GLOBAL_BLANK) {
        *size = HALV_FLASH_SECTOR_SIZE;
        return KOP_SUCCESS;
    }
    bool taken = false;
    if (state->FlashOwnershipHeld == 0) {
        // Without ownership the search is skipped and *size stays as it was, still with a success
        // status. The callers therefore put the size they already know into the variable before
        // the call.
        if (_KopHalvAcquireFlashOwnership(handle, 1) != KOP_SUCCESS) {
            KopDebugPrint(kLogFlash, "ERROR: Failed to acquire flash ownership\n");
            return KOP_SUCCESS;
        }
        taken = true;
    }
    uint32_t probe = 0;
    uint32_t step = kFlashWholeSize / 2;
    bool readable = true;
    // For a flash of 8 MiB the probe at 0x800000 fails and 0x400000 succeeds. The steps then add
    // up through 0x600000 to 0x7FF000, the last sector, and one sector more gives 0x800000.
    while (step >= HALV_FLASH_SECTOR_SIZE) {
        probe = readable ? probe + step : probe - step;
        uint32_t dword = 0;
        // A blank flash is probed through the SPI controller, otherwise the firmware does the
        // read. Both return an error status for an offset they cannot read, and the search needs
        // no more than that.
        const uint32_t status = mode == HALV_FLASH_MODE_BLANK ? _KopHalvSpiReadDwords(handle, probe, &dword, 4)
                                                              : _KopHalvReadFlash32(handle, probe, &dword);
        readable = status == KOP_SUCCESS;
        KopDebugPrint(kLogFlash, "%s (0x%X) 0x%X/0x%X\n", __func__, probe, step / 2, status);
        step /= 2;
    }
    // If the last probe was readable it is the last sector, so the size ends one sector later. If
    // not, the probe itself is the first unreadable sector and thus the size. A final probe of
    // exactly one sector means that each probe failed, which is reported as 0.
    if (readable) {
        *size = probe + HALV_FLASH_SECTOR_SIZE;
    } else {
        *size = probe == HALV_FLASH_SECTOR_SIZE ? 0 : probe;
    }
    if (taken) {
        KopDebugPrint(kLogFlash, "Releasing FLASH ownership\n");
        _KopHalvReleaseFlashOwnership(handle);
    }
    KopDebugPrint(kLogFlash, "Estimated flash size: 0x%X\n", *size);
    return KOP_SUCCESS;
}

// Returns the stored flash size, after measuring it once if the stored mode is the debug mode. The
// measurement may replace both the stored size and the mapped window, so window pointers obtained
// earlier must not be used after the first call in that mode.
uint32_t _KopHalvSpiGetFlashSize(KOP_ADAPTER_HANDLE handle, uint32_t* size) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr || size == nullptr) return KOP_INVALID_PARAMETER;
    KOP_FLASH_INFORMATION& flash = handle->FlashInformation;
    if (state->StoredFlashMode == HALV_FLASH_MODE_DEBUG && state->FlashSizeRediscovered == 0) {
        uint32_t measured = flash.FlashSize;
        if (_KopHalvDiscoverFlashSize(handle, &measured) == KOP_SUCCESS) {
            KopDebugPrint(kLogFlash, "Flash size updated to: 0x%X (debug mode ON).\n", measured);
            state->FlashSizeRediscovered = 1;
            // The old window is unmapped with the size it was mapped with, so this has to happen
            // before the new size is stored. The pointer is cleared because the new mapping below
            // may not take place.
            if (flash.FlashWindow != nullptr) {
                KopUnmapAddress(flash.FlashWindow, flash.FlashWindowPhysical, flash.FlashSize);
                flash.FlashWindow = nullptr;
            }
            flash.FlashSize = measured;
            // Nothing is mapped if the flash is not exposed or the search found no readable
            // sector. The new size stays in force either way, and the window pointer remains null.
            if (flash.FlashWindowPhysical != 0 && measured != 0 &&
                KopMmapAddress(&flash.FlashWindow, flash.FlashWindowPhysical, measured) == KOP_SUCCESS) {
                KopDebugPrint(kLogFlash, "%s: Flash was re-mapped.\n", __func__);
            }
        }
    }
    *size = flash.FlashSize;
    KopDebugPrint(kLogFlash, "Usable flash size: 0x%X\n", *size);
    return KOP_SUCCESS;
}

// Works out the physical address of the flash window but does not map it. It has to run before
// _KopHalvMapAndIdFlash, which reads a physical address of 0 as a flash that is not exposed.
uint32_t _KopHalvStoreFlashAddress(KOP_ADAPTER_HANDLE handle) {
    halv_hw* hw = _KopHalvGetFamilyState(handle) == nullptr ? nullptr : &_KopHalvGetFamilyState(handle)->Hw;
    if (hw == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KOP_FLASH_INFORMATION& flash = handle->FlashInformation;
    if ((halv_rd32(hw, kFlashExposed) & kFlashExposedBit) != 0) {
        flash.FlashWindowPhysical = handle->RegisterWindowPhysical + kFlashWindowOffset;
        KopDebugPrint(kLogFlash, "Flash Physical Address: %08X'%08X\n",
                      static_cast<uint32_t>(flash.FlashWindowPhysical >> 32),
                      static_cast<uint32_t>(flash.FlashWindowPhysical));
    } else {
        flash.FlashWindowPhysical = 0;
        KopDebugPrint(kLogFlash,
                      "Flash Physical Address: 00000000'00000000 - we are in Protected Flash mode and Flash is not "
                      "exposed via BAR0/1.\n");
    }
    return KOP_SUCCESS;
}

// Measures the flash, fills in its identity and maps its window if it is exposed. A window that is
// already mapped ends the call at once, so repeated calls neither measure nor map again.
uint32_t _KopHalvMapAndIdFlash(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KOP_FLASH_INFORMATION& flash = handle->FlashInformation;
    if (flash.FlashWindow != nullptr) return KOP_SUCCESS;
    // The known size is loaded first because the search leaves the variable alone when it cannot
    // get the ownership. Its status is not needed for that reason.
    uint32_t size = flash.FlashSize;
    _KopHalvDiscoverFlashSize(handle, &size);
    flash.FlashSize = size;
    // Both identifiers get one fixed value, not something read from the chip, so they cannot be
    // used to tell flash parts apart.
    flash.FlashId = kFlashIdentity;
    flash.ChipId = kFlashIdentity;
    KopDebugPrint(kLogFlash, "Flash ID: 0x%04X Size: 0x%08X; read using SPI controller.\n", flash.FlashId,
                  flash.FlashSize);
    // A flash that cannot be mapped is no failure: size and identity are set, and reads can still
    // go through the firmware or the SPI controller. _KopHalvGetFlashAddress then reports that
    // there is no window.
    if (flash.FlashWindowPhysical == 0 || state->FlashMappable == 0) {
        KopDebugPrint(kLogFlash, "ERROR: Flash was not mapped.\n");
        return KOP_SUCCESS;
    }
    const uint32_t status = KopMmapAddress(&flash.FlashWindow, flash.FlashWindowPhysical, flash.FlashSize);
    KopDebugPrint(kLogFlash, status == KOP_SUCCESS ? "Flash was mapped.\n" : "ERROR: Flash mapping failed.\n");
    return status;
}

// Gives out the window only if it has both a physical address and a mapping. The physical address
// is optional for the caller; the virtual one is required.
uint32_t _KopHalvGetFlashAddress(KOP_ADAPTER_HANDLE handle, void** address, uint64_t* physical) {
    if (_KopHalvGetFamilyState(handle) == nullptr || address == nullptr) return KOP_INVALID_PARAMETER;
    const KOP_FLASH_INFORMATION& flash = handle->FlashInformation;
    if (flash.FlashWindowPhysical == 0 || flash.FlashWindow == nullptr) return KOP_FLASH_DOES_NOT_EXIST;
    *address = flash.FlashWindow;
    KopDebugPrint(kLogFlash, "Flash address (Virtual): %p\n", flash.FlashWindow);
    if (physical != nullptr) {
        *physical = flash.FlashWindowPhysical;
        KopDebugPrint(kLogFlash, "Flash address (Physical): 0x%llX\n",
                      static_cast<unsigned long long>(flash.FlashWindowPhysical));
    }
    return KOP_SUCCESS;
}

// ---- adapter MAC address ----

uint32_t _KopHalvSetAdapterMacAddressAq(KOP_ADAPTER_HANDLE handle, uint32_t /*index*/, uint8_t* address) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    halv_hw* hw = &state->Hw;
    if (address == nullptr || hw->port_info == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t status = _KopHalvAcquireToolsAq(handle);
    if (status != KOP_SUCCESS) return status;
    // The command carries a:b:c:d:e:f as b, a, f, e, d, c.
    const uint8_t wire[6] = {address[1], address[0], address[5], address[4], address[3], address[2]};
    if (halv_aq_manage_mac_write(hw, wire, hw->port_info->lport, 0, nullptr) != HALV_SUCCESS) {
        status = KOP_HARDWARE_FAILURE;
    }
    _KopHalvReleaseToolsAq(handle);
    return status;
}

uint32_t _KopHalvReadAdapterMacAddressAq(KOP_ADAPTER_HANDLE handle, uint8_t* address) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    halv_hw* hw = &state->Hw;
    if (address == nullptr || hw->port_info == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t status = _KopHalvAcquireToolsAq(handle);
    if (status != KOP_SUCCESS) return status;
    uint8_t response[16] = {};
    if (halv_aq_manage_mac_read(hw, response, sizeof(response), nullptr) != HALV_SUCCESS) {
        status = KOP_HARDWARE_FAILURE;
    } else {
        // The address is taken from the port information after the command has succeeded, not from
        // the response buffer, which here only serves the command as storage.
        std::memcpy(address, hw->port_info->lan_addr, 6);
    }
    _KopHalvReleaseToolsAq(handle);
    return status;
}

uint32_t _KopHalvSetAdapterMacAddress(KOP_ADAPTER_HANDLE handle, uint32_t /*index*/, uint8_t* address) {
    return KopWriteMacAddressToEeprom(handle, kFlashMacTypeLan, address);
}

uint32_t _KopHalvReadAdapterMacAddress(KOP_ADAPTER_HANDLE handle, uint8_t* address) {
    return KopReadMacAddressFromEeprom(handle, kFlashMacTypeLan, address);
}

// ---- flash ownership ----

uint32_t _KopHalvAcquireFlashOwnership(KOP_ADAPTER_HANDLE handle, uint8_t write_access) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) {
        KopDebugPrint(kLogFlash, "Adapter handle is not correct: %p\n", static_cast<void*>(handle));
        return KOP_ADAPTER_HANDLE_INVALID;
    }
    if (state->FlashOwnershipHeld != 0) {
        KopDebugPrint(kLogFlash, "Flash ownership already taken - skipping\n");
        return KOP_SUCCESS;
    }
    const uint32_t mode = _KopHalvGetFlashProgrammingMode(handle);
    // A blank flash has no ownership to take, so the call succeeds but leaves the flag clear. A
    // caller that then believes it took the flash does no harm, since its release stops at the
    // clear flag.
    if (mode == HALV_FLASH_MODE_BLANK || mode == HALV_FLASH_MODE_GLOBAL_BLANK) {
        KopDebugPrint(kLogFlash, "Blank flash mode detected - flash ownership is not required\n");
        return KOP_SUCCESS;
    }
    halv_hw* hw = &state->Hw;
    const uint32_t status = _KopHalvAcquireToolsAq(handle);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLogFlash, "Acquiring Tools Q failed.\n");
        return status;
    }
    uint32_t result = KOP_SUCCESS;
    const int32_t shared = halv_acquire_nvm(hw, write_access != 0 ? HALV_RES_WRITE : HALV_RES_READ);
    if (shared != HALV_SUCCESS) {
        KopDebugPrint(kLogFlash, "halv_acquire_nvm failed - HALV STATUS: '%s', last SQ status: '%s'\n",
                      _KopHalvStatusToString(shared), _KopHalvLastFwReturnToString(handle));
        // A refusal with EPERM is reported as a busy resource, which a caller can treat as
        // temporary. Any other error counts as a failed command.
        result = hw->cq[HALV_CQ_ADMIN].last_fw_status == HALV_AQ_RC_EPERM ? KOP_RESOURCE_BUSY
                                                                           : KOP_ADMIN_QUEUE_COMMAND_FAILED;
    } else {
        KopDebugPrint(kLogFlash, "FLASH ownership succesfully acquired (%s) \n", write_access != 0 ? "Write" : "Read");
        state->FlashOwnershipHeld = 1;
    }
    _KopHalvReleaseToolsAq(handle);
    return result;
}

// Gives the flash back through the tools queue. If the queue cannot be acquired, the flag stays
// set, because the firmware still counts the flash as ours and a later call can try again.
uint32_t _KopHalvReleaseFlashOwnership(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) {
        KopDebugPrint(kLogFlash, "Adapter handle is not correct: %p\n", static_cast<void*>(handle));
        return KOP_ADAPTER_HANDLE_INVALID;
    }
    if (state->FlashOwnershipHeld == 0) {
        KopDebugPrint(kLogFlash, "Flash ownership not taken - skipping\n");
        return KOP_SUCCESS;
    }
    const uint32_t mode = _KopHalvGetFlashProgrammingMode(handle);
    if (mode == HALV_FLASH_MODE_BLANK || mode == HALV_FLASH_MODE_GLOBAL_BLANK) {
        KopDebugPrint(kLogFlash, "Blank flash mode detected - flash ownership is not required\n");
        return KOP_SUCCESS;
    }
    const uint32_t status = _KopHalvAcquireToolsAq(handle);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLogFlash, "Acquiring Tools Q failed.\n");
        return status;
    }
    halv_release_nvm(&state->Hw);
    state->FlashOwnershipHeld = 0;
    KopDebugPrint(kLogFlash, "FLASH ownership released\n");
    _KopHalvReleaseToolsAq(handle);
    return KOP_SUCCESS;
}

// ---- module map ----

bool _KopHalvIsFlashModuleSupported(KOP_ADAPTER_HANDLE /*handle*/, uint32_t module) {
    return module == HALV_FLASH_MODULE_SHADOW_RAM || FindModule(module) != nullptr;
}

// The shadow RAM is supported as a module but has no pointer word, so it is refused here like an
// unknown module.
uint32_t _KopHalvGetFlashModulePointerOffset(KOP_ADAPTER_HANDLE /*handle*/, uint32_t module, uint8_t* pointer_word) {
    const ModuleRow* row = FindModule(module);
    if (row == nullptr || pointer_word == nullptr) return KOP_INVALID_PARAMETER;
    *pointer_word = row->PointerWord;
    return KOP_SUCCESS;
}

// Reads the size of a module from the shadow RAM of the device, where it is kept in units of 4
// KiB: a word of 0x10 means 65536 bytes. For the shadow RAM itself the size is one bank, and no
// read is needed.
uint32_t _KopHalvGetFlashModuleSize(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t* size) {
    if (size == nullptr) return KOP_INVALID_PARAMETER;
    if (module == HALV_FLASH_MODULE_SHADOW_RAM) {
        *size = HALV_SR_BANK_SIZE;
        return KOP_SUCCESS;
    }
    const ModuleRow* row = FindModule(module);
    if (row == nullptr) return KOP_INVALID_PARAMETER;
    uint16_t word = 0;
    const uint32_t status = KopReadEeprom16(handle, row->SizeWord, &word);
    if (status != KOP_SUCCESS) return status;
    *size = uint32_t{word} * kModuleSizeUnit;
    return KOP_SUCCESS;
}

// Compares the first word of both shadow-RAM banks in the flash, which lie at 0 and one bank size
// further. Both have to be read even if the first is valid, since two valid banks are an error.
uint32_t _KopHalvGetShadowRamValidBankOffset(KOP_ADAPTER_HANDLE handle, uint32_t* offset) {
    if (offset == nullptr) {
        KopDebugPrint(kLogFlash, "ERROR: Invalid parameter\n");
        return KOP_INVALID_PARAMETER;
    }
    uint16_t bank0 = 0;
    uint16_t bank1 = 0;
    uint32_t status = KopReadFlash16(handle, 0, &bank0);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLogFlash, "ERROR: Flash read failed\n");
        return status;
    }
    status = KopReadFlash16(handle, HALV_SR_BANK_SIZE, &bank1);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLogFlash, "ERROR: flash read failed\n");
        return status;
    }
    return PickBank(BankValid(bank0), BankValid(bank1), offset);
}

// Finds the active copy of a module in the device. The shadow RAM is located by its valid bank;
// the other modules have two copies one behind the other, the pointer names the first, and a bit
// in the control word picks the second.
uint32_t _KopHalvGetFlashModuleOffset(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t* offset) {
    if (offset == nullptr || !_KopHalvIsFlashModuleSupported(handle, module)) return KOP_INVALID_PARAMETER;
    if (module == HALV_FLASH_MODULE_SHADOW_RAM) {
        const uint32_t status = _KopHalvGetShadowRamValidBankOffset(handle, offset);
        if (status != KOP_SUCCESS) KopDebugPrint(kLogFlash, "ERROR: Failed to get Shadow Ram offset.\n");
        return status;
    }
    const ModuleRow* row = FindModule(module);
    uint16_t pointer = 0;
    uint32_t status = KopReadEeprom16(handle, row->PointerWord, &pointer);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLogFlash, "ERROR: Failed to read module (%d) pointer\n", module);
        return status;
    }
    uint16_t control = 0;
    // Word 0 holds the bank bits of all three modules. With a pointer of 0x8100, a size word of
    // 0x10 and the netlist bit 0x10 set, the active netlist lies at 0x100000 + 0x10000 = 0x110000.
    status = KopReadEeprom16(handle, 0, &control);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLogFlash, "ERROR: Failed to read NVM Control Word.\n");
        return status;
    }
    uint32_t size = 0;
    status = _KopHalvGetFlashModuleSize(handle, module, &size);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLogFlash, "ERROR: Failed to read Module size.\n");
        return status;
    }
    *offset = PointerToOffset(pointer) + ((control & row->BankSelect) != 0 ? size : 0);
    return KOP_SUCCESS;
}

// The counterpart of _KopHalvGetShadowRamValidBankOffset for a file in memory. An image too short
// to reach the second bank is still usable if its first bank is valid.
uint32_t _KopHalvGetShadowRamValidBankOffsetFromImage(const uint8_t* image, uint32_t length, uint32_t* offset) {
    if (image == nullptr || length == 0 || offset == nullptr) return KOP_INVALID_PARAMETER;
    uint16_t bank0 = 0;
    uint16_t bank1 = 0;
    // A bank that lies outside the image is not valid.
    const bool valid0 = ImageWord(image, length, 0, &bank0) && BankValid(bank0);
    const bool valid1 = ImageWord(image, length, HALV_SR_BANK_SIZE, &bank1) && BankValid(bank1);
    return PickBank(valid0, valid1, offset);
}

// Reads a module's size from the image's own shadow RAM. An image without exactly one valid bank
// is refused even when the shadow RAM is asked for, although that size is a constant.
uint32_t _KopHalvGetFlashModuleSizeFromBuffer(KOP_ADAPTER_HANDLE /*handle*/, uint32_t module, uint8_t* image,
                                              uint32_t length, uint32_t* size) {
    if (size == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t bank = 0;
    const uint32_t status = _KopHalvGetShadowRamValidBankOffsetFromImage(image, length, &bank);
    if (status != KOP_SUCCESS) return status;
    if (module == HALV_FLASH_MODULE_SHADOW_RAM) {
        *size = HALV_SR_BANK_SIZE;
        return KOP_SUCCESS;
    }
    const ModuleRow* row = FindModule(module);
    // An unknown module returns success with *size unchanged, so callers have to check
    // _KopHalvIsFlashModuleSupported beforehand, as the two functions below do.
    if (row == nullptr) return KOP_SUCCESS;
    uint16_t word = 0;
    // Table entries count words and the image is addressed in bytes, hence the factor of 2. The
    // OROM size at word 0x45 is found 0x8A bytes into the bank.
    if (!ImageWord(image, length, uint64_t{bank} + 2u * row->SizeWord, &word)) return KOP_FLASH_IMAGE_BAD;
    *size = uint32_t{word} * kModuleSizeUnit;
    return KOP_SUCCESS;
}

// Applies the rule of _KopHalvGetFlashModuleOffset to an image: pointer, size and control word
// come from its valid bank. The result is counted from the start of the image, not from that bank,
// and is not compared with the image length here; _KopHalvGetModuleFromComboImage does that.
uint32_t _KopHalvGetFlashModuleOffsetFromImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                               uint32_t module, uint32_t* offset) {
    if (offset == nullptr || !_KopHalvIsFlashModuleSupported(handle, module)) return KOP_INVALID_PARAMETER;
    uint32_t bank = 0;
    if (image == nullptr || length == 0 || _KopHalvGetShadowRamValidBankOffsetFromImage(image, length, &bank) != 0) {
        KopDebugPrint(kLogFlash, "ERROR: Failed to get Shadow Ram offset from image.\n");
        return KOP_INVALID_PARAMETER;
    }
    if (module == HALV_FLASH_MODULE_SHADOW_RAM) {
        *offset = bank;
        return KOP_SUCCESS;
    }
    const ModuleRow* row = FindModule(module);
    uint16_t pointer = 0;
    uint16_t control = 0;
    if (!ImageWord(image, length, uint64_t{bank} + 2u * row->PointerWord, &pointer) ||
        !ImageWord(image, length, bank, &control)) {
        return KOP_FLASH_IMAGE_BAD;
    }
    const uint32_t start = PointerToOffset(pointer);
    KopDebugPrint(kLogFlash, "Module 0x%X%s offset in image: 0x%X\n", module, row->Name, start);
    uint32_t size = 0;
    if (_KopHalvGetFlashModuleSizeFromBuffer(handle, module, image, length, &size) != KOP_SUCCESS) {
        KopDebugPrint(kLogFlash, "ERROR: Failed to read Module size from image.\n");
        return KOP_FLASH_IMAGE_BAD;
    }
    *offset = start + ((control & row->BankSelect) != 0 ? size : 0);
    return KOP_SUCCESS;
}

// Locates one module inside a full image and returns a pointer into the caller's buffer, not a
// copy, so the result lives as long as the image does. Both results are written only after the
// whole module has been shown to lie within the image.
uint32_t _KopHalvGetModuleFromComboImage(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* image, uint32_t length,
                                         uint8_t** module_start, uint32_t* module_size) {
    if (!_KopHalvIsFlashModuleSupported(handle, module) || module_start == nullptr || module_size == nullptr) {
        return KOP_INVALID_PARAMETER;
    }
    uint32_t size = 0;
    if (_KopHalvGetFlashModuleSizeFromBuffer(handle, module, image, length, &size) != KOP_SUCCESS) {
        KopDebugPrint(kLogFlash, "ERROR: Failed to read Module size from image.\n");
        return KOP_FLASH_IMAGE_BAD;
    }
    uint32_t offset = 0;
    if (_KopHalvGetFlashModuleOffsetFromImage(handle, image, length, module, &offset) != KOP_SUCCESS) {
        KopDebugPrint(kLogFlash, "ERROR: Failed to read Module offset from image.\n");
        return KOP_FLASH_IMAGE_BAD;
    }
    if (offset >= length) {
        KopDebugPrint(kLogFlash, "ERROR: Module offset = %x exceeds buf size = %x\n", offset, length);
        return KOP_INVALID_PARAMETER;
    }
    // The sum is formed in 64 bits, since offset and size come from the image and could wrap in 32
    // bits. A module that ends exactly at the end of the image passes.
    if (uint64_t{offset} + size > length) {
        KopDebugPrint(kLogFlash, "ERROR: Module at offset %x with size %x runs past buf size = %x\n", offset, size,
                      length);
        return KOP_FLASH_IMAGE_BAD;
    }
    *module_start = image + offset;
    *module_size = size;
    return KOP_SUCCESS;
}

// ---- flash reads through the firmware ----

namespace {

// Retries count per piece: a success sets the counter back to 0, so each piece gets up to five
// attempts if the firmware keeps answering busy.
constexpr uint32_t kBusyRetries = 4;
constexpr uint32_t kBusyPauseMs = 50;
// Progress is reported when the offset is a multiple of this number, so the step size of the loop
// matters. Dword steps hit it every 10,000 bytes, 64-byte steps every 40,000 and 4-KiB pieces
// every 2,560,000.
constexpr uint32_t kProgressEvery = 10000;

// Reads a range of a module type in pieces that stay within 4-KiB pages, under the read
// ownership (taken here unless held). A busy firmware is retried with a fresh ownership.
struct PieceRead {
    // 0 addresses the flash as a whole, so Start is then an absolute offset. Otherwise it is the
    // pointer word of a module from kModules, such as 0x44 for the OROM, and Start counts within
    // that module.
    uint16_t ModuleType;
    uint32_t Start;  // offset of the first byte in the module
    uint8_t* Buffer;
    uint32_t Length;
    bool EachLast;  // every piece carries the last-command flag (else only the final one)
    bool ShadowRamFlag;
    // Logged for each failed piece, also when a retry follows, so this text in the log does not by
    // itself mean that the read failed.
    const char* PieceError;
    KOP_PROGRESS_CALLBACK Progress;
    // Size that stands for 100 percent. 0 switches the reports off and keeps the division from
    // failing.
    uint32_t ProgressTotal;
};

// The callers must have checked the handle and must hold the tools queue, since neither is tested
// or acquired here. On failure the pieces read so far stay in the buffer.
uint32_t ReadPieces(KOP_ADAPTER_HANDLE handle, const PieceRead& read) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    halv_hw* hw = &state->Hw;
    // Fills the buffer with the value of erased flash, so that after an error the part not read
    // holds a defined pattern and not whatever was there before.
    std::memset(read.Buffer, 0xFF, read.Length);
    bool taken = false;
    if (state->FlashOwnershipHeld == 0) {
        if (_KopHalvAcquireFlashOwnership(handle, 0) != KOP_SUCCESS) {
            KopDebugPrint(kLogFlash, "ERROR: Failed to acquire flash ownership\n");
            return KOP_RESOURCE_UNAVAILABLE;
        }
        taken = true;
    }
    uint32_t status = KOP_SUCCESS;
    uint32_t done = 0;
    uint32_t retries = 0;
    while (done < read.Length) {
        const uint32_t at = read.Start + done;
        // Bytes left up to the next sector boundary. A read of 0x1200 bytes from 0x1F00 goes out
        // as pieces of 0x100, 0x1000 and 0x100 bytes, so none crosses a boundary and a piece
        // length fits in 16 bits.
        const uint32_t room = HALV_FLASH_SECTOR_SIZE - at % HALV_FLASH_SECTOR_SIZE;
        const uint32_t piece = room < read.Length - done ? room : read.Length - done;
        const bool last = read.EachLast || done + piece == read.Length;
        if (halv_aq_read_nvm(hw, read.ModuleType, at, static_cast<uint16_t>(piece), read.Buffer + done, last,
                             read.ShadowRamFlag, nullptr) == HALV_SUCCESS) {
            if (read.Progress != nullptr && at % kProgressEvery == 0 && read.ProgressTotal != 0) {
                read.Progress(static_cast<uint8_t>(uint64_t{at} * 100 / read.ProgressTotal));
            }
            done += piece;
            retries = 0;
            continue;
        }
        KopDebugPrint(kLogFlash, "%s\n", read.PieceError);
        // Only a busy answer is worth a retry; any other firmware error ends the read at once. The
        // position is not moved, so the same piece is asked for again.
        if (hw->cq[HALV_CQ_ADMIN].last_fw_status == HALV_AQ_RC_EBUSY && retries < kBusyRetries) {
            ++retries;
            KopDebugPrint(kLogFlash, "Reacquire NVM semaphore\n");
            _KopHalvReleaseFlashOwnership(handle);
            halv_msec_delay(kBusyPauseMs);
            if (_KopHalvAcquireFlashOwnership(handle, 0) != KOP_SUCCESS) {
                KopDebugPrint(kLogFlash, "ERROR: Failed to acquire flash ownership\n");
                // The ownership was just released and could not be regained, so there is nothing
                // left to give back at the end.
                taken = false;
                status = KOP_RESOURCE_UNAVAILABLE;
                break;
            }
            continue;
        }
        KopDebugPrint(kLogFlash, "ERROR: AQ 0x0701 failed\n");
        status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
        break;
    }
    if (taken) {
        KopDebugPrint(kLogFlash, "Releasing FLASH ownership\n");
        _KopHalvReleaseFlashOwnership(handle);
    }
    return status;
}

}  // namespace

// Reads any range of the flash by absolute offset. The tools queue is held over the size query and
// the whole read, and the range is checked in 64 bits before the buffer is touched.
uint32_t _KopHalvReadFlashBuffer(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* buffer, uint32_t length) {
    if (handle == nullptr || buffer == nullptr || length == 0) {
        KopDebugPrint(kLogFlash, "Improper parameters detected\n");
        return KOP_INVALID_PARAMETER;
    }
    if (_KopHalvGetFamilyState(handle) == nullptr) {
        KopDebugPrint(kLogFlash, "HW pointer is equal NULL\n");
        return KOP_INVALID_PARAMETER;
    }
    uint32_t status = _KopHalvAcquireToolsAq(handle);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLogFlash, "Request for Tools AQ failed\n");
        return status;
    }
    uint32_t flash_size = 0;
    status = KopGetFlashSize(handle, &flash_size);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLogFlash, "Attempt to read Flash size failed\n");
    } else if (uint64_t{offset} + length > flash_size) {
        KopDebugPrint(kLogFlash, "Flash too small\n");
        status = KOP_INVALID_PARAMETER;
    } else {
        status = ReadPieces(handle, {0, offset, buffer, length, false, true, "ERROR: Read Buffer failed", nullptr, 0});
        if (status != KOP_SUCCESS) KopDebugPrint(kLogFlash, "ERROR: NVM Buffer read failed (0x%X)\n", status);
    }
    _KopHalvReleaseToolsAq(handle);
    return status;
}

// Reads a range inside one module, with the offset counted from the module's start. The size is
// taken from the device first, and a range that runs past the end is refused as a whole and not
// shortened.
uint32_t _KopHalvReadFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t offset, uint8_t* buffer,
                                 uint32_t length) {
    if (_KopHalvGetFamilyState(handle) == nullptr || buffer == nullptr) return KOP_INVALID_PARAMETER;
    if (!_KopHalvIsFlashModuleSupported(handle, module)) return KOP_INVALID_PARAMETER;
    uint32_t status = _KopHalvAcquireToolsAq(handle);
    if (status != KOP_SUCCESS) return status;
    uint32_t size = 0;
    status = _KopHalvGetFlashModuleSize(handle, module, &size);
    // An offset at or past the end of the module, or a length of 0, ends in success with nothing
    // read and the buffer unchanged. The caller has to compare with the module size if it needs to
    // notice this.
    if (status == KOP_SUCCESS && offset < size && length != 0) {
        if (uint64_t{offset} + length > size) {
            KopDebugPrint(kLogFlash, "ERROR: Requested Offset+BufferSize overlaps module size.\n");
            status = KOP_INVALID_PARAMETER;
        } else {
            PieceRead read{0, offset, buffer, length, false, true, "ERROR: Read module failed", nullptr, 0};
            // The shadow RAM is read as part of the whole flash, so its valid bank has to be found
            // and added to the offset. The other modules are addressed by their pointer word as
            // module type, and the offset stays relative.
            if (module == HALV_FLASH_MODULE_SHADOW_RAM) {
                uint32_t bank = 0;
                status = _KopHalvGetShadowRamValidBankOffset(handle, &bank);
                read.Start = bank + offset;
            } else {
                read.ModuleType = FindModule(module)->PointerWord;
            }
            if (status == KOP_SUCCESS) status = ReadPieces(handle, read);
            if (status != KOP_SUCCESS) KopDebugPrint(kLogFlash, "ERROR: NVM Module read failed (0x%X)\n", status);
        }
    }
    _KopHalvReleaseToolsAq(handle);
    return status;
}

// Reads the whole flash through the firmware in pieces of up to 4 KiB. If the caller's buffer is
// too small, the needed size is put into *size and no read is started, so a first call with a size
// of 0 can be used to ask for it.
uint32_t _KopHalvReadFlashImageByPages(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t* size,
                                       KOP_PROGRESS_CALLBACK progress) {
    if (_KopHalvGetFamilyState(handle) == nullptr || buffer == nullptr || size == nullptr) {
        return KOP_INVALID_PARAMETER;
    }
    uint32_t flash_size = 0;
    uint32_t status = KopGetFlashSize(handle, &flash_size);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLogFlash, "ERROR: Failed to getting Flash Size\n");
        return status;
    }
    if (*size < flash_size) {
        *size = flash_size;
        return KOP_NOT_ENOUGH_SPACE;
    }
    status = _KopHalvAcquireToolsAq(handle);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLogFlash, "ERROR: Failed to acquire Tools Queue\n");
        return status;
    }
    // Here each piece is marked as the last of its transfer and the shadow-RAM flag is off, unlike
    // the range and module reads above. The flash size is also passed as the base for the
    // percentage.
    status = ReadPieces(handle, {0, 0, buffer, flash_size, true, false, "ERROR: Read module failed", progress,
                                 flash_size});
    _KopHalvReleaseToolsAq(handle);
    return status;
}

// Reads the whole flash dword by dword through KopReadFlash32. A null buffer is accepted as a
// question for the size and answered with KOP_NOT_ENOUGH_SPACE. It takes neither the tools queue
// nor the ownership itself.
uint32_t _KopHalvReadFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t* size,
                               KOP_PROGRESS_CALLBACK progress) {
    if (_KopHalvGetFamilyState(handle) == nullptr || size == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t flash_size = 0;
    const uint32_t size_status = KopGetFlashSize(handle, &flash_size);
    if (buffer == nullptr || size_status != KOP_SUCCESS || *size < flash_size) {
        *size = flash_size;
        return KOP_NOT_ENOUGH_SPACE;
    }
    // Only whole dwords are read: should the size not be a multiple of 4, the last one to three
    // bytes of the buffer stay as they were.
    for (uint32_t at = 0; at + 4 <= flash_size; at += 4) {
        uint32_t dword = 0;
        const uint32_t status = KopReadFlash32(handle, at, &dword);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kLogFlash, "ERROR: Read flash failed (0x%X)\n", status);
            return status;
        }
        // Stores the low byte first, so that the buffer matches the byte order of the flash on any
        // host.
        for (uint32_t i = 0; i < 4; ++i) buffer[at + i] = static_cast<uint8_t>(dword >> (8 * i));
        if (progress != nullptr && at % kProgressEvery == 0) {
            progress(static_cast<uint8_t>(uint64_t{at} * 100 / flash_size));
        }
    }
    return KOP_SUCCESS;
}

// Compares the supported modules of the image with the device and stops at the first difference,
// whose number goes to *failed_module. On success that variable is not written, so it says nothing
// without the status.
uint32_t _KopHalvVerifyNvm(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t* failed_module,
                           uint32_t* detail, KOP_PROGRESS_CALLBACK progress) {
    if (_KopHalvGetFamilyState(handle) == nullptr || failed_module == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t status = _KopHalvAcquireToolsAq(handle);
    if (status != KOP_SUCCESS) return status;
    constexpr uint32_t kLastModule = 27;
    uint32_t count = 0;
    // Counts the supported modules beforehand so that the progress can be given as a share: with
    // four of them the reports are 25, 50, 75 and 100. The division below is reached only for a
    // supported module, so the count is not 0 there.
    for (uint32_t module = 1; module <= kLastModule; ++module) count += _KopHalvIsFlashModuleSupported(handle, module);
    uint32_t index = 0;
    for (uint32_t module = 1; module <= kLastModule; ++module) {
        if (!_KopHalvIsFlashModuleSupported(handle, module)) continue;
        status = _KopGenericVerifyNvmModule(handle, image, length, module, detail, nullptr);
        if (status != KOP_SUCCESS) {
            *failed_module = module;
            KopDebugPrint(kLogFlash, "ERROR: module %d verification failed 0x%X\n", module, status);
            break;
        }
        ++index;
        if (progress != nullptr) progress(static_cast<uint8_t>(index * 100 / count));
    }
    _KopHalvReleaseToolsAq(handle);
    return status;
}

// Sorts an image by its first 20 bytes: 16 bytes of header and a marker stored low byte first, so
// 5A A5 F0 0F in the image. Shorter images are refused because these bytes are read without
// further checks.
uint32_t _KopHalvGetFlashImageType(KOP_ADAPTER_HANDLE /*handle*/, uint8_t* image, uint32_t length, uint32_t* type) {
    static constexpr uint8_t kGuid[16] = {0xF0, 0x18, 0x87, 0x8C, 0xCB, 0x7D, 0x49, 0x43,
                                          0x98, 0x00, 0xA0, 0x2F, 0x05, 0x9A, 0xCA, 0x02};
    static constexpr uint8_t kZeros[16] = {};
    constexpr uint32_t kMarker = 0x0FF0A55A;
    if (image == nullptr || length < 20 || type == nullptr) return KOP_INVALID_PARAMETER;
    const uint32_t marker =
        uint32_t{image[16]} | uint32_t{image[17]} << 8 | uint32_t{image[18]} << 16 | uint32_t{image[19]} << 24;
    // The order of the tests decides. Zeros count only together with the marker, and a header that
    // matches kGuid wins over a marker behind it. Zeros without the marker end up as a plain
    // image.
    if (std::memcmp(image, kZeros, 16) == 0 && marker == kMarker) {
        *type = HALV_IMAGE_TYPE_ZERO_HEADER;
    } else if (std::memcmp(image, kGuid, 16) == 0) {
        *type = HALV_IMAGE_TYPE_GUID;
    } else if (marker == kMarker) {
        *type = HALV_IMAGE_TYPE_MARKER;
    } else {
        *type = HALV_IMAGE_TYPE_PLAIN;
    }
    return KOP_SUCCESS;
}

// ---- SPI-controller flash access ----

namespace {

halv_hw* HalvFlashHwOf(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    return state == nullptr ? nullptr : &state->Hw;
}

// The register is read before the first delay, so an idle controller costs no waiting. The budget
// adds up the requested pauses only: 500,000 with a pause of 50 allows 10,000 pauses, and the real
// time is somewhat longer.
bool SpiIdle(halv_hw* hw, uint32_t budget_us, uint32_t pause_us) {
    uint32_t waited = 0;
    while ((halv_rd32(hw, kSpiControl) & kSpiBusy) != 0) {
        if (waited >= budget_us) return false;
        halv_usec_delay(pause_us);
        waited += pause_us;
    }
    return true;
}

// Lengths of 4 to 64 bytes in dwords, inside one 64-byte window.
bool SpiRangeOk(uint32_t offset, uint32_t length) {
    // The first and last byte may differ only in the low six bits of their offsets, otherwise they
    // lie in different windows. 8 bytes at 0x3C end at 0x43, and 0x3C ^ 0x43 = 0x7F is refused; 64
    // bytes at 0x40 end at 0x7F and pass.
    return length != 0 && length % 4 == 0 && length <= kSpiWindow && (offset ^ (offset + length - 1)) < kSpiWindow;
}

}  // namespace

// Returns 0 for idle and 1 for still busy, not one of the usual status codes, except for a bad
// handle. A budget or pause of 0 selects the default, so a pause of 0 cannot cause an endless
// loop.
uint32_t _KopHalvSpiWaitIdle(KOP_ADAPTER_HANDLE handle, uint32_t budget_us, uint32_t pause_us) {
    halv_hw* hw = HalvFlashHwOf(handle);
    if (hw == nullptr) return KOP_INVALID_PARAMETER;
    return SpiIdle(hw, budget_us == 0 ? kSpiBudgetUs : budget_us, pause_us == 0 ? kSpiDefaultPauseUs : pause_us) ? 0
                                                                                                                  : 1;
}

// Basic SPI read on which the small reads, the blank test and the bank test rest. The controller
// must be idle before its registers are loaded, and the start goes last because it launches what
// the other three describe. A reported error is tried again up to four times, while a controller
// that stays busy ends the call.
uint32_t _KopHalvSpiReadDwords(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* buffer, uint32_t length) {
    halv_hw* hw = HalvFlashHwOf(handle);
    if (hw == nullptr || buffer == nullptr || !SpiRangeOk(offset, length)) return KOP_INVALID_PARAMETER;
    uint32_t status = KOP_FLASH_READ_FAILED;
    for (uint32_t trial = 1; trial <= kSpiTrials; ++trial) {
        if (!SpiIdle(hw, kSpiBudgetUs, 50)) {
            KopDebugPrint(kLogFlash, "ERROR: Flash is busy. Read did not succeed.\n");
            return KOP_RESOURCE_UNAVAILABLE;
        }
        halv_wr32(hw, kSpiOperation, kSpiOpRead);
        halv_wr32(hw, kSpiOffset, offset);
        halv_wr32(hw, kSpiLength, length);
        halv_wr32(hw, kSpiControl, (length * 64 | kSpiReadStart) & kSpiReadStartMask);
        if (!SpiIdle(hw, kSpiBudgetUs, 100)) {
            KopDebugPrint(kLogFlash, "ERROR: Flash is busy. Read flash dword failed (Offset: 0x%X).\n", offset);
            return KOP_FLASH_READ_FAILED;
        }
        // The result flags are meaningful only after the controller is idle again. Either of them
        // makes the trial fail, and both may be logged for one read.
        const uint32_t result = halv_rd32(hw, kSpiResult);
        status = KOP_SUCCESS;
        if ((result & kSpiSizeMismatch) != 0) {
            KopDebugPrint(kLogFlash,
                          "ERROR: Read flash dword failed, expected data size mismatch (Offset: 0x%X).\n", offset);
            status = KOP_FLASH_READ_FAILED;
        }
        if ((result & kSpiFailed) != 0) {
            KopDebugPrint(kLogFlash, "ERROR: Read flash dword failed (Offset: 0x%X).\n", offset);
            status = KOP_FLASH_READ_FAILED;
        }
        if (trial == kSpiTrials) KopDebugPrint(kLogFlash, "Maximum read trials achieved\n");
        if (status == KOP_SUCCESS) break;
    }
    if (status != KOP_SUCCESS) return status;
    // Data is fetched only after a trial without error flags, so the caller's buffer keeps its
    // content if the read fails.
    for (uint32_t i = 0; i < length / 4; ++i) buffer[i] = halv_rd32(hw, kSpiReadData);
    return KOP_SUCCESS;
}

// Programs up to 64 bytes within one window. The sector has to be erased beforehand, because
// programming flash can only clear bits. The data is loaded before the start command, and the
// whole sequence with the data is repeated for a retry.
uint32_t _KopHalvSpiWriteDwords(KOP_ADAPTER_HANDLE handle, uint32_t offset, const uint32_t* data, uint32_t length) {
    halv_hw* hw = HalvFlashHwOf(handle);
    if (hw == nullptr || data == nullptr || !SpiRangeOk(offset, length)) return KOP_INVALID_PARAMETER;
    uint32_t status = KOP_FLASH_WRITE_FAILED;
    for (uint32_t trial = 1; trial <= kSpiTrials; ++trial) {
        KopDebugPrint(kLogFlash, "Write flash: offset 0x%X, size %dB.\n", offset, length);
        if (!SpiIdle(hw, kSpiBudgetUs, 100)) {
            KopDebugPrint(kLogFlash, "ERROR: Write flash not started - flash is busy.\n");
            return KOP_RESOURCE_UNAVAILABLE;
        }
        halv_wr32(hw, kSpiOperation, kSpiOpWrite);
        halv_wr32(hw, kSpiOffset, offset);
        halv_wr32(hw, kSpiLength, length);
        for (uint32_t i = 0; i < length / 4; ++i) halv_wr32(hw, kSpiWriteData, data[i]);
        halv_wr32(hw, kSpiControl, kSpiWriteStart);
        if (!SpiIdle(hw, kSpiBudgetUs, 50)) {
            KopDebugPrint(kLogFlash, "ERROR: Write flash failed - flash is busy. Index = %u\n", trial);
            return KOP_FLASH_WRITE_FAILED;
        }
        const uint32_t result = halv_rd32(hw, kSpiResult);
        // Unlike a read, a write with a size mismatch is not tried again; only the SPI error flag
        // leads to another trial.
        if ((result & kSpiSizeMismatch) != 0) {
            KopDebugPrint(kLogFlash, "ERROR: Write flash failed - expected data size mismatch. Index = %u\n", trial);
            return KOP_FLASH_WRITE_FAILED;
        }
        status = KOP_SUCCESS;
        if ((result & kSpiFailed) != 0) {
            KopDebugPrint(kLogFlash, "ERROR: Write flash failed - error on SPI. Index = %u\n", trial);
            status = KOP_FLASH_WRITE_FAILED;
        }
        if (trial == kSpiTrials) KopDebugPrint(kLogFlash, "Maximum write trials achieved\n");
        if (status == KOP_SUCCESS) break;
    }
    return status;
}

uint32_t _KopHalvSpiEraseSector(KOP_ADAPTER_HANDLE handle, uint32_t sector) {
    halv_hw* hw = HalvFlashHwOf(handle);
    if (hw == nullptr) return KOP_INVALID_PARAMETER;
    // Computed in 64 bits so that a huge sector number cannot wrap around to a low offset and
    // erase the wrong sector. The comparison with the flash size below then also guarantees that
    // the value fits the 32-bit register.
    const uint64_t offset = uint64_t{sector} * HALV_FLASH_SECTOR_SIZE;
    uint32_t status = KOP_FLASH_COULD_NOT_ERASED;
    for (uint32_t trial = 1; trial <= kSpiTrials; ++trial) {
        uint32_t flash_size = 0;
        // The first call in debug mode may measure the flash and remap its window, so an erase can
        // have that side effect. If the call fails, the size stays 0 and the erase is refused as
        // out of range.
        _KopHalvSpiGetFlashSize(handle, &flash_size);
        if (offset >= flash_size) {
            KopDebugPrint(kLogFlash, "ERROR: Offset out of flash size.\n");
            return KOP_INVALID_PARAMETER;
        }
        if (!SpiIdle(hw, kSpiBudgetUs, 50)) {
            KopDebugPrint(kLogFlash, "ERROR: Flash is busy. Erase did not succeed.\n");
            return KOP_FLASH_COULD_NOT_ERASED;
        }
        halv_wr32(hw, kSpiOperation, kSpiOpErase);
        halv_wr32(hw, kSpiOffset, static_cast<uint32_t>(offset));
        halv_wr32(hw, kSpiLength, kSpiEraseLength);
        halv_wr32(hw, kSpiControl, kSpiWriteStart);
        if (!SpiIdle(hw, kSpiBudgetUs, 50)) {
            KopDebugPrint(kLogFlash, "ERROR: Flash is busy. Erase failed in the middle of operation (Offset: 0x%X).\n",
                          static_cast<uint32_t>(offset));
            return KOP_FLASH_COULD_NOT_ERASED;
        }
        status = KOP_SUCCESS;
        if ((halv_rd32(hw, kSpiResult) & kSpiFailed) != 0) {
            KopDebugPrint(kLogFlash, "ERROR: Erase flash sector failed, try one more time (Offset: 0x%X).\n",
                          static_cast<uint32_t>(offset));
            status = KOP_FLASH_COULD_NOT_ERASED;
        }
        if (trial == kSpiTrials) KopDebugPrint(kLogFlash, "Maximum erase trials achieved\n");
        if (status == KOP_SUCCESS) break;
    }
    return status;
}

// Reads one sector into a buffer that must have room for all of it; *size gives the room on entry
// and the bytes read on success. The reads go byte by byte through KopReadFlash8, so the route
// follows whatever that call uses.
uint32_t _KopHalvSpiReadFlashSector(KOP_ADAPTER_HANDLE handle, uint32_t sector, uint8_t* buffer, uint32_t* size) {
    if (buffer == nullptr || size == nullptr) {
        KopDebugPrint(kLogFlash, "ERROR: Invalid argument\n");
        return KOP_INVALID_PARAMETER;
    }
    if (*size < HALV_FLASH_SECTOR_SIZE) {
        KopDebugPrint(kLogFlash, "ERROR: buf too small\n");
        return KOP_FLASH_READ_FAILED;
    }
    const uint64_t base = uint64_t{sector} * HALV_FLASH_SECTOR_SIZE;
    // The last byte of the sector must be reachable with a 32-bit offset, since the loop narrows
    // the sum to that width.
    if (base + HALV_FLASH_SECTOR_SIZE > 0x100000000ull) return KOP_INVALID_PARAMETER;
    for (uint32_t i = 0; i < HALV_FLASH_SECTOR_SIZE; ++i) {
        const uint32_t status = KopReadFlash8(handle, static_cast<uint32_t>(base + i), &buffer[i]);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kLogFlash, "ERROR: flash read failed\n");
            return status;
        }
    }
    *size = HALV_FLASH_SECTOR_SIZE;
    return KOP_SUCCESS;
}

// Replaces one sector: erases it and programs it in 64 pieces of 64 bytes. Bytes of the buffer
// beyond one sector are ignored. A failure after the erase leaves the sector erased or partly
// written, as the old content is not kept.
uint32_t _KopHalvSpiWriteFlashSector(KOP_ADAPTER_HANDLE handle, uint32_t sector, const uint8_t* buffer,
                                     uint32_t length) {
    if (buffer == nullptr || length < HALV_FLASH_SECTOR_SIZE) {
        KopDebugPrint(kLogFlash, "ERROR: InvalidParameter\n");
        return KOP_INVALID_PARAMETER;
    }
    const uint64_t base = uint64_t{sector} * HALV_FLASH_SECTOR_SIZE;
    // This call also checks that the sector lies within the flash, so the writes below can narrow
    // their offsets to 32 bits.
    uint32_t status = _KopHalvSpiEraseSector(handle, sector);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLogFlash, "ERROR: failed to erase sector: 0x%X\n", static_cast<uint32_t>(base));
        return status;
    }
    for (uint32_t at = 0; at < HALV_FLASH_SECTOR_SIZE; at += kSpiWindow) {
        uint32_t words[kSpiWindow / 4];
        for (uint32_t i = 0; i < kSpiWindow / 4; ++i) {
            const uint8_t* p = buffer + at + 4 * i;
            words[i] = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
        }
        status = _KopHalvSpiWriteDwords(handle, static_cast<uint32_t>(base + at), words, kSpiWindow);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kLogFlash, "ERROR: failed to write sector: 0x%X, byte: 0x%X\n", static_cast<uint32_t>(base),
                          at);
            return status;
        }
    }
    return KOP_SUCCESS;
}

// Does the same as _KopHalvGetShadowRamValidBankOffset with direct controller reads, so it does
// not depend on the firmware.
uint32_t _KopHalvSpiGetShadowRamValidBankOffset(KOP_ADAPTER_HANDLE handle, uint32_t* offset) {
    if (offset == nullptr) {
        KopDebugPrint(kLogFlash, "ERROR: Invalid parameter\n");
        return KOP_INVALID_PARAMETER;
    }
    uint32_t bank0 = 0;
    uint32_t bank1 = 0;
    uint32_t status = _KopHalvSpiReadDwords(handle, 0, &bank0, 4);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLogFlash, "ERROR: Flash read failed\n");
        return status;
    }
    status = _KopHalvSpiReadDwords(handle, HALV_SR_BANK_SIZE, &bank1, 4);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLogFlash, "ERROR: flash read failed\n");
        return status;
    }
    // The low byte is enough, because the two validity bits are bits 7 and 6 of the control word.
    return PickBank(BankValid(static_cast<uint16_t>(bank0 & 0xFF)), BankValid(static_cast<uint16_t>(bank1 & 0xFF)),
                    offset);
}

// Erases the flash sector by sector from the start and stops at the first failure, with the
// sectors before it already erased. The ownership is held throughout, and one taken here is
// released on failure too.
uint32_t _KopHalvSpiEraseFlashImage(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    bool taken = false;
    if (state->FlashOwnershipHeld == 0) {
        const uint32_t status = _KopHalvAcquireFlashOwnership(handle, 1);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kLogFlash, "ERROR: Failed to acquire flash ownership\n");
            return status;
        }
        taken = true;
    }
    uint32_t flash_size = 0;
    uint32_t status = KopGetFlashSize(handle, &flash_size);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLogFlash, "ERROR: Get flash size failed.\n");
    } else {
        KopDebugPrint(kLogFlash, "Flash erase started.\n");
        for (uint32_t sector = 0; sector < flash_size / HALV_FLASH_SECTOR_SIZE; ++sector) {
            status = _KopHalvSpiEraseSector(handle, sector);
            if (status != KOP_SUCCESS) break;
        }
        KopDebugPrint(kLogFlash, "Flash erase done.\n");
    }
    if (taken) {
        KopDebugPrint(kLogFlash, "Releasing FLASH ownership\n");
        _KopHalvReleaseFlashOwnership(handle);
    }
    return status;
}

namespace {

// The shadow-RAM module of a flash image as host-order words, and back.
struct SpiImageShadowRam {
    // Points into the caller's image and is not owned, so the image has to outlive this object.
    // Words is an allocation of its own, which the destructor frees.
    uint8_t* Bytes = nullptr;
    uint16_t* Words = nullptr;
    uint32_t Count = 0;

    // Copies the valid bank out of the image as host-order words. Call it once per object, since a
    // second call would lose the first allocation. After a failure Words may still be null.
    uint32_t Load(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, const char* failure) {
        uint32_t offset = 0;
        const uint32_t status =
            _KopHalvGetFlashModuleOffsetFromImage(handle, image, length, HALV_FLASH_MODULE_SHADOW_RAM, &offset);
        if (status != KOP_SUCCESS || offset >= length) {
            KopDebugPrint(kLogFlash, "%s", failure);
            return status != KOP_SUCCESS ? status : KOP_FLASH_IMAGE_BAD;
        }
        Bytes = image + offset;
        // An image that ends inside the bank gives fewer words: with 1000 bytes left, Count is
        // 500. Functions that take the words get this count as their limit.
        Count = (length - offset < HALV_SR_BANK_SIZE ? length - offset : HALV_SR_BANK_SIZE) / 2;
        Words = static_cast<uint16_t*>(KopAllocateMemory(sizeof(uint16_t) * (Count == 0 ? 1 : Count), __FILE__,
                                                         __LINE__));
        if (Words == nullptr) return KOP_NOT_ENOUGH_SPACE;
        for (uint32_t i = 0; i < Count; ++i) Words[i] = static_cast<uint16_t>(Bytes[2 * i] | Bytes[2 * i + 1] << 8);
        return KOP_SUCCESS;
    }
    // Changes to Words reach the image only through this call. It writes back exactly the words
    // that Load took, so bytes outside them stay as they are.
    void Store() {
        for (uint32_t i = 0; i < Count; ++i) {
            Bytes[2 * i] = static_cast<uint8_t>(Words[i]);
            Bytes[2 * i + 1] = static_cast<uint8_t>(Words[i] >> 8);
        }
    }
    ~SpiImageShadowRam() { KopFreeMemory(Words, __FILE__, __LINE__); }
};

constexpr uint16_t kSpiPfaChecksumRecord = 0x3F;
constexpr uint16_t kSpiPfaChecksumBase = 0xBABA;

// Sets the PFA's checksum record of an image: 0xBABA minus the sum of the PFA's other words.
uint32_t SpiUpdateChecksumInBuffer(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length) {
    SpiImageShadowRam sr;
    uint32_t status = sr.Load(handle, image, length, "ERROR: Failed to get active ShadowRam\n");
    if (status != KOP_SUCCESS) return status;
    uint16_t size = 0;
    // The call without a buffer yields only the size of the area in words, which the allocation
    // needs; the second call below copies the content.
    status = _KopHalvGetPfa(handle, sr.Words, sr.Count, &size, nullptr);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLogFlash, "ERROR: Failed to get PFA size\n");
        return status;
    }
    auto* pfa = static_cast<uint16_t*>(KopAllocateMemory(sizeof(uint16_t) * size, __FILE__, __LINE__));
    if (pfa == nullptr) return KOP_NOT_ENOUGH_SPACE;
    status = _KopHalvGetPfa(handle, sr.Words, sr.Count, &size, pfa);
    if (status != KOP_SUCCESS) KopDebugPrint(kLogFlash, "ERROR: Failed to read PFA module\n");
    // The area's start word is needed because pfa is indexed from 0, whereas the offset of the
    // checksum record counts from the start of the shadow RAM. An image too short to hold the
    // pointer is treated like one with no pointer set.
    const uint16_t pointer = sr.Count > HALV_SR_PFA_PTR ? sr.Words[HALV_SR_PFA_PTR] : 0;
    if (status == KOP_SUCCESS && (pointer == 0 || pointer == 0x7FFF || pointer == 0xFFFF)) {
        KopDebugPrint(kLogFlash, "ERROR: PFA pointer is not set\n");
        status = KOP_EEPROM_IMAGE_BAD;
    }
    uint32_t checksum_word = 0;
    if (status == KOP_SUCCESS) {
        status = _KopHalvGetTlvOffset(handle, kSpiPfaChecksumRecord, sr.Words, sr.Count, &checksum_word);
        if (status != KOP_SUCCESS) KopDebugPrint(kLogFlash, "ERROR: Failed to get Checksum offset\n");
    }
    if (status == KOP_SUCCESS) {
        uint16_t sum = 0;
        for (uint32_t i = 0; i < size; ++i) {
            // The record must not count itself, or its old value would change the result. With the
            // area at word 0x100 and the record's data at 0x150, index 0x50 is left out.
            if (pointer + i != checksum_word) sum = static_cast<uint16_t>(sum + pfa[i]);
        }
        // Makes all words of the area add up to 0xBABA modulo 0x10000. If the others sum to
        // 0x1234, the record becomes 0xA886; a sum of 0xC000 wraps and gives 0xFABA.
        const auto checksum = static_cast<uint16_t>(kSpiPfaChecksumBase - sum);
        sr.Words[checksum_word] = checksum;
        sr.Store();
        KopDebugPrint(kLogFlash, "Calculated checksum 0x%X \n", checksum);
    }
    // The steps above are chained by status and do not return early, so that this one release
    // serves failures as well.
    KopFreeMemory(pfa, __FILE__, __LINE__);
    return status;
}

// Carries the adapter's MAC addresses into the image's shadow-RAM module and fixes its checksum.
uint32_t SpiPreserveImageMacs(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length) {
    {
        // The inner block ends this copy before the checksum step loads its own from the image.
        // The new addresses must therefore be stored first; otherwise the checksum would be
        // computed over the old ones.
        SpiImageShadowRam sr;
        uint32_t status = sr.Load(handle, image, length, "ERROR: Problem getting SR module pointer\n");
        if (status != KOP_SUCCESS) return status;
        status = _KopHalvWriteMacAddressToImage(handle, sr.Words, sr.Count);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kLogFlash, "ERROR: Can not update image to write\n");
            return status;
        }
        sr.Store();
    }
    // Has to follow the MAC update, because the addresses are kept in records of the area that the
    // checksum covers.
    const uint32_t status = SpiUpdateChecksumInBuffer(handle, image, length);
    if (status != KOP_SUCCESS) KopDebugPrint(kLogFlash, "ERROR: Can not update checksum in image\n");
    return status;
}

}  // namespace

// Writes a full image through the SPI controller: takes the flash, carries the device's MAC
// addresses into the image, erases, then programs. The flags can skip the MAC step or the erase.
// Each step runs only if the ones before succeeded, and the cleanup at the end is common to all
// outcomes. The caller's image buffer may be changed.
uint32_t _KopHalvSpiWriteFlashImageEx(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t flags,
                                      KOP_PROGRESS_CALLBACK progress) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // The image goes out in whole 64-byte pieces.
    if (image == nullptr || length == 0 || length % kSpiWindow != 0) return KOP_INVALID_PARAMETER;
    bool taken = false;
    if (state->FlashOwnershipHeld == 0) {
        const uint32_t status = _KopHalvAcquireFlashOwnership(handle, 1);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kLogFlash, "ERROR: Failed to acquire flash ownership\n");
            return status;
        }
        taken = true;
    }
    bool phy_taken = false;
    uint32_t firmware = 1;
    uint32_t status = KopGetFirmwareStatus(handle, &firmware);
    // A firmware value of 0 calls for the PHY command first, and its undoing at the end depends on
    // phy_taken, which is set only if the command succeeded. A failure of either call stops the
    // update before the flash is changed.
    if (status == KOP_SUCCESS && firmware == 0) {
        status = _KopHalvSendPhyCommand(handle, 1, 1);
        phy_taken = status == KOP_SUCCESS;
    }
    if (status != KOP_SUCCESS) KopDebugPrint(kLogFlash, "ERROR: Cannot read FW status\n");

    if (status == KOP_SUCCESS && (flags & HALV_SPI_WRITE_KEEP_IMAGE_MACS) == 0) {
        bool holds_image = false;
        // Ten bytes that all read 0xFF are taken for an erased flash, which holds no addresses to
        // keep. One other byte is enough to count as an image; nothing more is checked about it.
        for (uint32_t at = 0; at < 10 && status == KOP_SUCCESS; ++at) {
            uint8_t byte = 0xFF;
            status = KopReadFlash8(handle, at, &byte);
            holds_image = holds_image || byte != 0xFF;
        }
        if (status == KOP_SUCCESS && holds_image) {
            KopDebugPrint(kLogFlash, "Valid image found in flash - preserve MAC addresses\n");
            // Must come before the erase, because the addresses are read from the device. If it
            // fails, nothing is erased and the flash keeps its old image.
            status = SpiPreserveImageMacs(handle, image, length);
        }
    }
    // The flag is the caller's word that the flash is already erased. Setting it on a flash with
    // content would break the write, since programming cannot turn 0 bits back to 1 and pieces of
    // 0xFF are skipped below.
    if (status == KOP_SUCCESS && (flags & HALV_SPI_WRITE_ERASED) == 0) {
        status = KopEraseFlashImage(handle);
        if (status != KOP_SUCCESS) KopDebugPrint(kLogFlash, "ERROR: Flash erase failed\n");
    }
    if (status == KOP_SUCCESS) {
        KopDebugPrint(kLogFlash, "Flash write started.\n");
        for (uint32_t at = 0; at < length; at += kSpiWindow) {
            if (progress != nullptr && at % kProgressEvery == 0) {
                progress(static_cast<uint8_t>(uint64_t{at} * 100 / length));
            }
            uint32_t words[kSpiWindow / 4];
            bool erased = true;
            for (uint32_t i = 0; i < kSpiWindow / 4; ++i) {
                const uint8_t* p = image + at + 4 * i;
                words[i] = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
                erased = erased && words[i] == 0xFFFFFFFF;
            }
            // An erased flash already reads as 0xFF here, so writing the piece would change
            // nothing. This saves time for images with large empty areas, and the progress report
            // above comes before the skip.
            if (erased) continue;
            status = _KopHalvSpiWriteDwords(handle, at, words, kSpiWindow);
            if (status != KOP_SUCCESS) {
                KopDebugPrint(kLogFlash, "ERROR: Flash write failed on offset 0x%X (Status: 0x%X).\n", at, status);
                break;
            }
        }
        if (status == KOP_SUCCESS) {
            KopDebugPrint(kLogFlash, "Flash write done.\n");
            // The loop reports only offsets below the length and therefore stays under 100, so the
            // final value is sent separately and only after a complete write.
            if (progress != nullptr) progress(100);
        }
    }
    if (taken) {
        KopDebugPrint(kLogFlash, "Releasing FLASH ownership\n");
        _KopHalvReleaseFlashOwnership(handle);
    }
    if (phy_taken) _KopHalvSendPhyCommand(handle, 0, 0);
    return status;
}

// With no flags set, the MAC addresses of a flash that is not empty are carried over and the flash
// is erased before the write.
uint32_t _KopHalvSpiWriteFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                    KOP_PROGRESS_CALLBACK progress) {
    return _KopHalvSpiWriteFlashImageEx(handle, image, length, 0, progress);
}
