// Adapter module 8: the open, release, register access, resets, admin-queue slots and filler.
#include "halvx_i.h"

#include <cstring>

#include "halvx_common.h"
#include "halvx_controlq.h"
#include "halvx_ids.h"
#include "halvx_osdep.h"
#include "kopdeviceids.h"
#include "kopmemory.h"
#include "koppci.h"

namespace {

// This tag goes to KopAllocateMemory and KopFreeMemory together with the line number.
constexpr const char* kHalvxFile = "adapters/module8/halvx_i";
constexpr uint32_t kHalvxDebugOpen = KOP_DEBUG_INITIALIZATION;
constexpr uint32_t kHalvxDebugRange = 0xA00202;
// A read that returns this pattern counts as a failed access, so a register that really holds
// 0xDEADBEEF cannot be read through _KopHalvxReadMacRegister32.
constexpr uint32_t kHalvxDeadBeef = 0xDEADBEEF;
// The send and receive slots accept a descriptor of exactly this size, and then copy a whole
// halvx_aq_desc from or to the caller's memory.
constexpr uint32_t kHalvxSlotDescriptorBytes = 32;
// Size of the temporary buffer for one received event, and so the most event data a caller can get
// from one call.
constexpr uint32_t kHalvxEventBytes = 4096;
constexpr uint32_t kHalvxPfMask = 0x7;

// These slots are filled whatever the init flags are, so a handle opened with zero flags can still
// reach registers, be reset and be released.
const KopFillRow kHalvxAlwaysRows[] = {
    KOP_FILL(InitAdapterFunctions, _KopHalvxInitAdapterFunctions),
    KOP_FILL(InitializeAdapter, _KopHalvxInitializeAdapter),
    KOP_FILL(StartAdapter, _KopHalvxStartAdapter),
    KOP_FILL(ReleaseAdapter, _KopHalvxReleaseAdapter),
    KOP_FILL(GetAdapterFamily, _KopHalvxGetAdapterFamily),
    KOP_FILL(GetRegisterSetAddress, _KopHalvxGetRegisterSetAddress),
    KOP_FILL(ReadMacRegister32, _KopHalvxReadMacRegister32),
    KOP_FILL(WriteMacRegister32, _KopHalvxWriteMacRegister32),
    KOP_FILL(ResetAdapter, _KopHalvxResetAdapter),
    KOP_FILL(StopAdapter, _KopHalvxStopAdapter),
    KOP_FILL(ResetAdapterEx, _KopHalvxResetAdapterEx),
    KOP_FILL(GetFlashProgrammingMode, _KopHalvxGetFlashProgrammingMode),
};

const KopFillRow kHalvxAdminRows[] = {
    KOP_FILL(InitializeAdminQ, _KopHalvxInitializeAdminQ),
    KOP_FILL(ShutdownAdminQ, _KopHalvxShutdownAdminQ),
    KOP_FILL(SendAdminQCmd, _KopHalvxSendAdminQCmd),
    KOP_FILL(ReceiveAdminQCmd, _KopHalvxReceiveAdminQCmd),
};

// The EEPROM slots are served from the shadow RAM, so size, word access, checksum and image calls
// all go to the shadow RAM functions.
const KopFillRow kHalvxEepromRows[] = {
    KOP_FILL(GetEepromSize, _KopHalvxGetShadowRamSize),
    KOP_FILL(GetEepromVersion, _KopHalvxGetEepromVersion),
    KOP_FILL(IsShadowRamWordAPointer, _KopHalvxIsShadowRamWordAPointer),
    KOP_FILL(ReadETrackId, _KopHalvxReadETrackId),
    KOP_FILL(WriteETrackId, _KopHalvxWriteETrackId),
    KOP_FILL(ReadPartNumberString, _KopHalvxReadPartNumberString),
    KOP_FILL(WriteEeprom16, _KopHalvxWriteShadowRam16),
    KOP_FILL(ReadEeprom16, _KopHalvxReadShadowRam16),
    KOP_FILL(ReadEepromBuffer16, _KopHalvxReadShadowRamBuffer16),
    KOP_FILL(ValidateEepromChecksum, _KopHalvxVerifyShadowRamSwChecksum),
    KOP_FILL(UpdateEepromChecksum, _KopHalvxUpdateShadowRamSwChecksum),
    KOP_FILL(CalculateEepromChecksum, _KopHalvxCalculateShadowRamSwChecksum),
    KOP_FILL(WriteEepromImage, _KopHalvxWriteShadowRamImage),
    KOP_FILL(WriteSharedEepromImage, _KopHalvxWriteSharedShadowRamImage),
};

// Each group pairs a condition on the facts from _KopHalvxFillFacts with its rows. The empty
// condition of the first group holds for every set of facts.
const KopFillGroup kHalvxFillGroups[] = {
    {"always", {}, kHalvxAlwaysRows},
    {"admin queue", KopFillIf(KOP_HALVX_FACT_ADMIN), kHalvxAdminRows},
    {"shadow RAM", KopFillIf(KOP_HALVX_FACT_EEPROM), kHalvxEepromRows},
};

// A zero RegisterWindow means nothing is mapped. Clearing it after the unmap makes a second call
// do nothing and makes later register reads and writes return KOP_FEATURE_NOT_ENABLED_HW instead
// of touching the old mapping.
void HalvxUnmapWindow(KOP_ADAPTER_HANDLE handle) {
    if (handle->RegisterWindow == 0) return;
    KopUnmapAddress(reinterpret_cast<void*>(handle->RegisterWindow), handle->RegisterWindowPhysical,
                    KOP_HALVX_REGISTER_WINDOW_SIZE);
    handle->RegisterWindow = 0;
}

void HalvxFreeState(KOP_ADAPTER_HANDLE handle) {
    KopFreeMemory(handle->FamilyState, kHalvxFile, __LINE__);
    // The handle outlives the state on a failed open, so the pointer is cleared to keep it from
    // naming freed memory.
    handle->FamilyState = nullptr;
}

// A failed open gives back the family state and the window: the device core frees the handle
// without the family's release.
uint32_t HalvxOpenFail(KOP_ADAPTER_HANDLE handle, const char* text, uint32_t status) {
    KopDebugPrint(kHalvxDebugOpen, "%s", text);
    // Either step may find little to do: an open that fails on the MAC check has not yet mapped a
    // window, while a later failure has both a window and a state to give back.
    HalvxUnmapWindow(handle);
    HalvxFreeState(handle);
    return status;
}

// Passes the status through unchanged, so a return statement can log the exit and hand back the
// result in one expression.
uint32_t HalvxExit(uint32_t status) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION | kHalvxDebugOpen, "Exiting %s with status 0x%08X\n",
                  "_KopHalvxInitializeAdapter", status);
    return status;
}

bool HalvxIsModuleDevice(uint16_t device_id) { return device_id == KopDeviceIdsOfModule<8>()[0].DeviceId; }

}  // namespace

std::span<const KopFillGroup> _KopHalvxFillGroups() { return kHalvxFillGroups; }

// Turns init flags into the facts that select fill groups. Zero flags give no facts, so only the
// "always" group applies; a flag from KOP_HALVX_ADMIN_FLAGS adds the admin queue rows, and
// KOP_INIT_EEPROM adds the shadow RAM rows.
uint64_t _KopHalvxFillFacts(uint32_t init_flags) {
    uint64_t facts = 0;
    if ((init_flags & KOP_HALVX_ADMIN_FLAGS) != 0) facts |= KOP_HALVX_FACT_ADMIN;
    if ((init_flags & KOP_INIT_EEPROM) != 0) facts |= KOP_HALVX_FACT_EEPROM;
    return facts;
}

uint32_t _KopHalvxInitAdapterFunctions(KOP_ADAPTER_HANDLE handle, uint32_t init_flags) {
    if (handle == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // The table is cleared before the groups are applied; the other way round would wipe the slots
    // just filled.
    _KopClearAdapterFunctions(handle);
    KopApplyFillGroups(handle, kHalvxFillGroups, _KopHalvxFillFacts(init_flags));
    return KOP_SUCCESS;
}

// Opens the adapter in a fixed order: allocate the family state, identify the MAC, map BAR 0, fill
// the function table, then start the hardware. Once the state hangs on the handle, failures go
// through HalvxOpenFail so that nothing stays allocated or mapped.
uint32_t _KopHalvxInitializeAdapter(KOP_DEVICE_LOCATION location, KOP_DEVICE* device, KOP_ADAPTER_HANDLE* handle_out,
                                    uint32_t init_flags) {
    // The PF number is taken from bits 13 to 15 of the packed location: 0x6000 >> 13 gives 3.
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION | kHalvxDebugOpen, "Entering %s: PF%d\n", "_KopHalvxInitializeAdapter",
                  (location.Packed >> 13) & 0x7);
    // Refused before the handle is looked up or anything is allocated, so there is nothing to
    // undo. This return also skips the "Exiting" log line.
    if ((init_flags & KOP_HALVX_IO_MODES) != 0) return KOP_INVALID_PARAMETER;
    KopDebugPrint(kHalvxDebugOpen, "PLOTAR support defined!\n");
    KOP_ADAPTER_HANDLE handle = handle_out == nullptr ? nullptr : KopGetAdapterStructure(*handle_out);
    if (handle == nullptr) {
        KopDebugPrint(kHalvxDebugOpen, "Invalid adapter handle\n");
        return HalvxExit(KOP_ADAPTER_HANDLE_INVALID);
    }
    if (device == nullptr) return HalvxExit(KOP_INVALID_PARAMETER);
    auto* state = static_cast<KopHalvxFamilyState*>(KopAllocateMemory(sizeof(KopHalvxFamilyState), kHalvxFile, __LINE__));
    if (state == nullptr) {
        KopDebugPrint(kHalvxDebugOpen, "Failed to allocate adapter interface\n");
        return HalvxExit(KOP_RESOURCE_ALLOCATION_FAILED);
    }
    // The allocation is raw memory, so it is zeroed before use; a nonzero AdminQueueRunning left
    // in it would make a release shut down a queue that never ran.
    std::memset(static_cast<void*>(state), 0, sizeof(*state));
    // The state is attached at once because HalvxOpenFail finds it through the handle when it
    // frees it.
    handle->FamilyState = state;
    if ((init_flags & KOP_INIT_ENABLE_BUS_MASTER) != 0) KopUpdatePciCommandRegister(&handle->Location, 0);

    halvx_hw* hw = &state->Hw;
    hw->vendor_id = handle->Ids.VendorId;
    hw->device_id = handle->Ids.DeviceId;
    hw->subsystem_vendor_id = handle->Ids.SubsystemVendorId;
    hw->subsystem_device_id = handle->Ids.SubsystemId;
    hw->revision_id = handle->Ids.RevisionId;
    {
        // The MAC type is worked out on a scratch copy that holds only the five IDs, so this check
        // needs no register window and leaves the real hw without a MAC type. The real one is set
        // further down.
        halvx_hw identity{};
        identity.vendor_id = hw->vendor_id;
        identity.device_id = hw->device_id;
        identity.subsystem_vendor_id = hw->subsystem_vendor_id;
        identity.subsystem_device_id = hw->subsystem_device_id;
        identity.revision_id = hw->revision_id;
        const bool known = halvx_set_mac_type(&identity) == HALVX_SUCCESS && identity.mac_type == HALVX_MAC_TYPE_DEVICE;
        // Zero stands for an unknown device and ends the open just below.
        handle->MacType = known ? KopDeviceIdsOfModule<8>()[0].MacType : 0;
    }
    if (handle->MacType == 0) return HalvxExit(HalvxOpenFail(handle, "Mac not supported\n", KOP_ADAPTER_INITIALIZATION_FAILED));

    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s.\n", "_KopHalvxGetMemoryAddress");
    handle->RegisterWindowPhysical = KopGetBarAddress(device, 0, KOP_BAR_KIND_MEMORY);
    // A window that is already mapped is kept. If the BAR address is 0 or the mapping fails,
    // RegisterWindow stays 0 and the check after the log line ends the open.
    if (handle->RegisterWindowPhysical != 0 && handle->RegisterWindow == 0) {
        void* mapped = nullptr;
        if (KopMmapAddress(&mapped, handle->RegisterWindowPhysical, KOP_HALVX_REGISTER_WINDOW_SIZE) == KOP_SUCCESS)
            handle->RegisterWindow = reinterpret_cast<uint64_t>(mapped);
    }
    KopDebugPrint(kHalvxDebugOpen, "PhysicalAddress=%llx (0x%llx), VirtualAddress=0x%p\n",
                  static_cast<unsigned long long>(handle->RegisterWindowPhysical),
                  static_cast<unsigned long long>(handle->RegisterWindowPhysical),
                  reinterpret_cast<void*>(handle->RegisterWindow));
    if (handle->RegisterWindow == 0)
        return HalvxExit(HalvxOpenFail(handle, "ERROR: No PCIe resources assigned\n", KOP_ADAPTER_INITIALIZATION_FAILED));

    _KopHalvxInitAdapterFunctions(handle, init_flags);
    // Links the hardware struct back to the handle that owns it, before the hardware code is first
    // called with the real hw.
    hw->back = handle;
    // Ring sizes must be in place before halvx_init_hw runs, since it is given nothing but hw.
    hw->cq.num_rq_entries = KOP_HALVX_QUEUE_ENTRIES;
    hw->cq.num_sq_entries = KOP_HALVX_QUEUE_ENTRIES;
    hw->cq.rq_buf_size = KOP_HALVX_QUEUE_BUFFER;
    hw->cq.sq_buf_size = KOP_HALVX_QUEUE_BUFFER;
    state->AdminQueueRunning = 0;
    state->DeviceFlag = 0;

    // With any flag set, the full hardware bring-up runs. With zero flags, only the MAC type and
    // PF number are found, and AdminQueueRunning stays 0, so a release skips the queue shutdown.
    if (init_flags != 0) {
        if (halvx_init_hw(hw) != HALVX_SUCCESS)
            return HalvxExit(HalvxOpenFail(handle, "Device not supported by SharedCode.\n", KOP_ADAPTER_INITIALIZATION_FAILED));
        state->DeviceFlag = HalvxIsModuleDevice(hw->device_id) ? 1 : 0;
        // From here the queue counts as running, so _KopHalvxInitializeAdminQ answers "already
        // initialized" until a shutdown clears the flag.
        state->AdminQueueRunning = 1;
        return HalvxExit(KOP_SUCCESS);
    }
    if (halvx_set_mac_type(hw) != HALVX_SUCCESS)
        return HalvxExit(HalvxOpenFail(handle, "ERROR: Set MAC Type failed.\n", KOP_ADAPTER_INITIALIZATION_FAILED));
    // Only the low three bits are kept: a register value of 0x0A gives PF 2. The read needs the
    // window mapped above.
    hw->pf_id = static_cast<uint8_t>(_KopReadMacRegister32Value(handle, HALVX_PF_FUNC_RID) & kHalvxPfMask);
    return HalvxExit(KOP_SUCCESS);
}

// The family state and the window go here as well: nothing else frees them.
uint32_t _KopHalvxReleaseAdapter(KOP_ADAPTER_HANDLE handle) {
    KopHalvxFamilyState* state = _KopHalvxGetFamilyState(handle);
    if (state != nullptr && state->AdminQueueRunning != 0) {
        KopDebugPrint(KOP_DEBUG_RELEASE, "Shutting down AQ\n");
        // The shutdown works on the Hw inside the family state, so it has to come before the state
        // is freed, and before the window to the device's registers is unmapped.
        KopShutdownAdminQ(handle);
    }
    HalvxUnmapWindow(handle);
    HalvxFreeState(handle);
    return KOP_SUCCESS;
}

uint32_t _KopHalvxStartAdapter(KOP_ADAPTER_HANDLE /*handle*/) { return KOP_NOT_IMPLEMENTED; }
// Success here matters to _KopHalvxResetAdapterEx, which gives up when its stop step returns
// anything else.
uint32_t _KopHalvxStopAdapter(KOP_ADAPTER_HANDLE /*handle*/) { return KOP_SUCCESS; }
uint32_t _KopHalvxGetAdapterFamily(KOP_ADAPTER_HANDLE /*handle*/) { return KOP_HALVX_FAMILY; }

// The physical address is optional. The returned pointer is null when no window is mapped.
void* _KopHalvxGetRegisterSetAddress(KOP_ADAPTER_HANDLE handle, uint64_t* physical_address) {
    if (physical_address != nullptr) *physical_address = handle->RegisterWindowPhysical;
    return reinterpret_cast<void*>(handle->RegisterWindow);
}

uint32_t _KopHalvxGetFlashProgrammingMode(KOP_ADAPTER_HANDLE handle) {
    KopHalvxFamilyState* state = _KopHalvxGetFamilyState(handle);
    if (state == nullptr) return 0;
    // A blank NVM overrides the stored mode, whatever that mode is.
    return state->Hw.blank_nvm_mode != 0 ? KOP_HALVX_BLANK_PROGRAMMING_MODE : state->ProgrammingMode;
}

// A dword must lie wholly inside the 8 MB window.
uint32_t _KopHalvxReadMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value) {
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    // The sum is done in 64 bits so that it cannot wrap: in 32 bits, offset 0xFFFFFFFC + 4 would
    // be 0 and pass. With an 8 MB window the last accepted offset is 0x7FFFFC; 0x7FFFFD is
    // refused.
    if (uint64_t{offset} + 4 > KOP_HALVX_REGISTER_WINDOW_SIZE) {
        KopDebugPrintFileLine(kHalvxDebugRange, __FILE__, __LINE__,
                              "Cannot access register 0x%08X - Offset is out of the range\n", offset);
        return KOP_INVALID_MAC_REGISTER;
    }
    if (handle->RegisterWindow == 0) return KOP_FEATURE_NOT_ENABLED_HW;
    *value = KopReadRegister32(reinterpret_cast<uint8_t*>(handle->RegisterWindow) + offset);
    // The caller's value has already been overwritten at this point, so on this error it holds
    // 0xDEADBEEF; the status tells the two cases apart.
    if (*value == kHalvxDeadBeef) {
        KopDebugPrintFileLine(kHalvxDebugRange, __FILE__, __LINE__,
                              "Cannot access register 0x%08X - (Register returned 0xDEADBEEF value)\n", offset);
        return KOP_INVALID_MAC_REGISTER;
    }
    return KOP_SUCCESS;
}

uint32_t _KopHalvxWriteMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value) {
    // Same range rule as the read, with the sum in 64 bits against wrapping, but a refusal is not
    // logged.
    if (uint64_t{offset} + 4 > KOP_HALVX_REGISTER_WINDOW_SIZE) return KOP_INVALID_MAC_REGISTER;
    if (handle->RegisterWindow == 0) return KOP_FEATURE_NOT_ENABLED_HW;
    KopWriteRegister32(reinterpret_cast<uint8_t*>(handle->RegisterWindow) + offset, value);
    return KOP_SUCCESS;
}

// Level 7 becomes reset type 1 in _KopHalvxResetAdapterEx.
uint32_t _KopHalvxResetAdapter(KOP_ADAPTER_HANDLE handle) { return _KopHalvxResetAdapterEx(handle, 7); }

// A level outside 4-7 is refused before anything is stopped or shut down.
uint32_t _KopHalvxResetAdapterEx(KOP_ADAPTER_HANDLE handle, uint32_t level) {
    KopHalvxFamilyState* state = _KopHalvxGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (level < 4 || level > 7) return KOP_NOT_IMPLEMENTED;
    // The queue goes down before the reset and comes up again after it, since
    // _KopHalvxInitializeAdminQ refuses a queue still marked as running. The first step that fails
    // ends the sequence and its status is returned, with the earlier steps left as they are.
    uint32_t status = KopStopAdapter(handle);
    if (status != KOP_SUCCESS) return status;
    status = KopShutdownAdminQ(handle);
    if (status != KOP_SUCCESS) return status;
    // Levels count down while reset types count up: level 7 gives 1, 6 gives 2, 5 gives 3 and 4
    // gives 4.
    const int32_t reset = halvx_reset(&state->Hw, 8 - level);
    if (reset != HALVX_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_RESET, "ERROR: Failed to reset adapter (HW status: %x)\n", static_cast<uint32_t>(reset));
        return KOP_ADAPTER_RESET_FAILED;
    }
    // The receive ring's entry count is reused for both rings, because _KopHalvxInitializeAdminQ
    // sets the two counts from its one argument.
    status = KopInitializeAdminQ(handle, state->Hw.cq.num_rq_entries);
    if (status != KOP_SUCCESS) return status;
    return (handle->InitFlags & KOP_INIT_TXRX) != 0 ? KopStartAdapter(handle) : KOP_SUCCESS;
}

// ---- admin queue slots ----

uint32_t _KopHalvxInitializeAdminQ(KOP_ADAPTER_HANDLE handle, uint32_t entries) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", "_KopHalvxInitializeAdminQ");
    KopHalvxFamilyState* state = _KopHalvxGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t status = KOP_SUCCESS;
    // Bringing up a running queue is an error, not a no-op; the rings and the running flag are
    // left untouched.
    if (state->AdminQueueRunning != 0) {
        KopDebugPrint(kHalvxDebugOpen, "ERROR: Failed to initialize AQ - AQ is already running\n");
        status = KOP_ADMIN_QUEUE_ALREADY_INITIALIZED;
    } else if (handle->InitFlags <= 0x0FFFFFFF) {
        // At least one of the top four flag bits must be set to get past this test: 0x0FFFFFFF is
        // refused, 0x10000000 goes on.
        KopDebugPrint(kHalvxDebugOpen, "ERROR: Failed to initialize AQ - adapter is in ZERO init or Driver Less mode\n");
        status = KOP_ADMIN_QUEUE_INITIALIZATION_FAILED;
    } else {
        // The send ring's head register has 10 bits: more entries than that cannot be tracked.
        const uint16_t count = entries > HALVX_ATQ_HEAD_MASK ? 0 : static_cast<uint16_t>(entries);
        state->Hw.cq.num_rq_entries = count;
        state->Hw.cq.num_sq_entries = count;
        const int32_t up = halvx_init_ctrlq(&state->Hw, HALVX_CTRLQ_ADMIN);
        if (up != HALVX_SUCCESS) {
            // The length registers also carry the enable bit, so writing 0 leaves neither ring
            // enabled after a failed start.
            halvx_wr32(&state->Hw, HALVX_ATQLEN, 0);
            halvx_wr32(&state->Hw, HALVX_ARQLEN, 0);
            KopDebugPrint(kHalvxDebugOpen, "ERROR: Failed to initialize Admin Queue (HW status: 0x%x)\n",
                          static_cast<uint32_t>(up));
            // An API version mismatch keeps its own status so that a caller can tell it from other
            // start failures.
            status = up == HALVX_ERR_FW_API_VERSION ? KOP_ADMIN_QUEUE_API_VERSION_NOT_SUPPORTED
                                                    : KOP_ADMIN_QUEUE_INITIALIZATION_FAILED;
        } else {
            KopDebugPrint(kHalvxDebugOpen, "Admin Queue initialized successfully\n");
            // Set only after a successful start, as _KopHalvxSendAdminQCmd relies on it to refuse
            // commands while the queue is down.
            state->AdminQueueRunning = 1;
        }
    }
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Exiting %s with status 0x%08X\n", "_KopHalvxInitializeAdminQ", status);
    return status;
}

uint32_t _KopHalvxShutdownAdminQ(KOP_ADAPTER_HANDLE handle) {
    KopHalvxFamilyState* state = _KopHalvxGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // Shutting down a stopped queue is a plain success, so reset and release can both ask for it
    // without tracking who did it first.
    if (state->AdminQueueRunning != 0) {
        halvx_shutdown_ctrlq(&state->Hw, HALVX_CTRLQ_ADMIN);
        state->AdminQueueRunning = 0;
    }
    return KOP_SUCCESS;
}

uint32_t _KopHalvxSendAdminQCmd(KOP_ADAPTER_HANDLE handle, void* descriptor, uint32_t descriptor_size, void* buffer,
                                uint32_t buffer_size, uint8_t /*postpone*/) {
    // The exact size is required because the copies below move sizeof(desc) bytes from and to the
    // caller's descriptor without looking at descriptor_size again.
    if (descriptor_size != kHalvxSlotDescriptorBytes) return KOP_INVALID_PARAMETER;
    KopHalvxFamilyState* state = _KopHalvxGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    halvx_hw* hw = &state->Hw;
    // Both views must agree: the flag says the driver started the queue, and the register check
    // says the device still has the send ring enabled, which a reset behind the driver's back
    // could have changed.
    if (state->AdminQueueRunning == 0 || !halvx_check_sq_alive(hw)) return KOP_FEATURE_NOT_ENABLED_HW;
    halvx_aq_desc desc;
    std::memcpy(&desc, descriptor, sizeof(desc));
    halvx_sq_cd details{};
    // A size beyond the descriptor's 16-bit field is refused as too large, not cut.
    const int32_t status = buffer_size > 0xFFFF ? HALVX_ERR_INVALID_SIZE
                                                : halvx_send_ctrlq_cmd(hw, &hw->cq, &desc, buffer,
                                                                       static_cast<uint16_t>(buffer_size), &details);
    // The descriptor is copied back on failure too, so the caller can read the firmware's return
    // value from it. For a size that was refused, nothing was sent and the caller gets its own
    // bytes back.
    std::memcpy(descriptor, &desc, sizeof(desc));
    if (status == HALVX_SUCCESS) return KOP_SUCCESS;
    // The device answered but rejected the command, so retval is worth logging; the timeout below
    // has its own status, and other errors share the last one.
    if (status == HALVX_ERR_AQ_ERROR) {
        KopDebugPrint(kHalvxDebugOpen, "ERROR: Admin Queue command failed (AQ retval: 0x%X)\n", desc.retval);
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    if (status == HALVX_ERR_AQ_TIMEOUT) {
        KopDebugPrint(kHalvxDebugOpen, "ERROR: Send Admin Queue timeout\n");
        return KOP_ADMIN_QUEUE_COMMAND_TIMEOUT;
    }
    KopDebugPrint(kHalvxDebugOpen, "ERROR: Send Admin Queue command failed (HW error 0x%X)\n",
                  static_cast<uint32_t>(status));
    return KOP_SEND_ADMIN_QUEUE_COMMAND_FAILED;
}

// Takes one event through a private buffer and then copies out the descriptor, the data and the
// count still waiting. These outputs are written whatever the result, so the status must be
// checked before they are used.
uint32_t _KopHalvxReceiveAdminQCmd(KOP_ADAPTER_HANDLE handle, void* descriptor, uint32_t descriptor_size, void* buffer,
                                   uint32_t buffer_size, uint32_t* pending) {
    if (descriptor_size != kHalvxSlotDescriptorBytes) return KOP_INVALID_PARAMETER;
    KopHalvxFamilyState* state = _KopHalvxGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    auto* data = static_cast<uint8_t*>(KopAllocateMemory(kHalvxEventBytes, kHalvxFile, __LINE__));
    if (data == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    // Zeroed because the copy to the caller goes by buffer size, not message length; bytes the
    // event did not fill then read as 0 instead of old heap content.
    std::memset(data, 0, kHalvxEventBytes);
    halvx_rq_event_info event{};
    event.buf_len = kHalvxEventBytes;
    event.msg_buf = data;
    uint16_t left = 0;
    const int32_t result = halvx_receive_ctrlq_event(&state->Hw, &state->Hw.cq, &event, &left);
    std::memcpy(descriptor, &event.desc, sizeof(event.desc));
    // Copies the smaller of the two sizes: a 512-byte caller buffer gets 512 bytes, an 8192-byte
    // one gets 4096 and its rest is left as it was. The caller gets no sign here that data was
    // cut.
    if (buffer != nullptr) std::memcpy(buffer, data, buffer_size < kHalvxEventBytes ? buffer_size : kHalvxEventBytes);
    if (pending != nullptr) *pending = left;
    KopFreeMemory(data, kHalvxFile, __LINE__);
    // An empty queue is an ordinary outcome when polling, so it has its own status, apart from
    // real failures.
    if (result == HALVX_ERR_AQ_NO_WORK) return KOP_NO_RECEIVE_PENDING;
    return result == HALVX_SUCCESS ? KOP_SUCCESS : KOP_ADMIN_QUEUE_COMMAND_FAILED;
}
