// The 100G adapter module: tools-queue ownership and the admin and control queue API.
#include "halv_i.h"

#include <cstring>

#include "halv_common.h"
#include "halv_controlq.h"
#include "halv_flash.h"
#include "halv_osdep.h"
#include "kop.h"

namespace {

// Log categories of the module: function entry, errors, tools queue and register mailbox.
constexpr uint32_t kLogEntry = KOP_DEBUG_SDK_FUNCTION;
constexpr uint32_t kLogError = KOP_DEBUG_FLASH;
constexpr uint32_t kLogToolsQ = KOP_DEBUG_DIAGNOSTIC_FAILURES;

// Tools-queue registers.
constexpr uint32_t kToolsSendBaseLow = 0x80040;
constexpr uint32_t kToolsSendBaseHigh = 0x80140;
constexpr uint32_t kToolsSendLen = 0x80240;
constexpr uint32_t kToolsConfigured = 0x10000000;  // any of bits 28-31
constexpr uint32_t kQueueEnable = 0x80000000;
constexpr uint32_t kAdminSendLen = 0x80200;
constexpr uint32_t kAdminRecvLen = 0x80280;
constexpr uint32_t kClaimTimeRegister = HALV_CSR_DESC + 4 * HALV_CSR_CLAIM_WORD;

// A claim younger than this (with the 5-second allowance) belongs to a living owner; a holder
// stops renewing its own claim once it is this old.
constexpr uint32_t kClaimAllowance = 5;
constexpr uint32_t kClaimAliveSeconds = 210;
constexpr uint32_t kClaimRenewLimit = 201;

constexpr uint32_t kAdminInitTries = 10;
constexpr uint32_t kAdminRetryDelayMs = 100;
constexpr uint32_t kEventBufferSize = 4096;
constexpr uint32_t kRecoveryCodeNone = 0;
constexpr uint32_t kRecoveryCodeNotRecovery = 5;

// The API's control-queue types: the shared-code kind that brings one up, its record and its
// running flag.
struct ControlQType {
    uint32_t Kind;
    uint32_t Record;
    uint32_t Flag;
};
constexpr ControlQType kControlQTypes[] = {
    {HALV_CTL_Q_ADMIN, HALV_CQ_ADMIN, 0},        {HALV_CTL_Q_KIND2, HALV_CQ_KIND2, 1},
    {HALV_CTL_Q_ADMIN_DIRECT, HALV_CQ_ADMIN, 0}, {HALV_CTL_Q_SB_ALT, HALV_CQ_SB, 2},
    {HALV_CTL_Q_KIND6, HALV_CQ_KIND6, 3},        {HALV_CTL_Q_KIND7, HALV_CQ_KIND7, 4},
    {HALV_CTL_Q_KIND8, HALV_CQ_KIND8, 5},        {HALV_CTL_Q_KIND9, HALV_CQ_KIND9, 6},
};

const ControlQType* FindType(uint32_t type) {
    if (type < 1 || type > sizeof(kControlQTypes) / sizeof(kControlQTypes[0])) return nullptr;
    return &kControlQTypes[type - 1];
}

struct StatusText {
    int32_t Status;
    const char* Text;
};
constexpr StatusText kSharedStatusTexts[] = {
    {HALV_SUCCESS, "Success"},
    {HALV_ERR_PARAM, "Invalid Parameter"},
    {HALV_ERR_NOT_IMPL, "Not implemented"},
    {HALV_ERR_NOT_READY, "Not ready"},
    {HALV_ERR_NOT_SUPPORTED, "Not supported"},
    {HALV_ERR_BAD_PTR, "Bad pointer"},
    {HALV_ERR_INVAL_SIZE, "Invalid size"},
    {HALV_ERR_TIMEOUT, "Timeout"},
    {HALV_ERR_DEVICE_NOT_SUPPORTED, "Device not supported"},
    {HALV_ERR_RESET_FAILED, "Reset failed"},
    {HALV_ERR_FW_API_VER, "Wrong FW API ver"},
    {HALV_ERR_NO_MEMORY, "No memory"},
    {HALV_ERR_CFG, "Wrong configuration"},
    {HALV_ERR_OUT_OF_RANGE, "Out of range"},
    {HALV_ERR_ALREADY_EXISTS, "Already exists"},
    {HALV_ERR_DOES_NOT_EXIST, "Does not exist"},
    {HALV_ERR_IN_USE, "In use"},
    {HALV_ERR_MAX_LIMIT, "Max limit"},
    {HALV_ERR_RESET_ONGOING, "Reset ongoing"},
    {HALV_ERR_HW_TABLE, "HW Table error"},
    {HALV_ERR_NVM, "NVM Error"},
    {HALV_ERR_NVM_CHECKSUM, "NVM Checksum error"},
    {HALV_ERR_BUF_TOO_SHORT, "Buffer is too short"},
    {HALV_ERR_NVM_BLANK_MODE, "NVM Blank mode"},
    {HALV_ERR_AQ_ERROR, "Admin Queue error"},
    {HALV_ERR_AQ_TIMEOUT, "Admin Queue timeout"},
    {HALV_ERR_AQ_FULL, "Admin Queue is full"},
    {HALV_ERR_AQ_NO_WORK, "Admin Queue no work"},
    {HALV_ERR_AQ_EMPTY, "Admin Queue is empty"},
};

constexpr const char* kFwReturnTexts[] = {
    "Success",
    "Operation not permitted",
    "No such element",
    "Bad opcode",
    "Operation Interrupted",
    "I/O error",
    "No such resource",
    "Arg too long",
    "Try again",
    "Out of memory",
    "Permission Denied",
    "Bad Address",
    "Device or resource busy",
    "object already exists",
    "Invalid argument",
    "Not a typewriter",
    "No space left or allocation failure",
    "Function not implemented",
    "Parameter out of range",
    "Cmd flushed due to prev cmd error",
    "Descriptor contains a bad pointer",
    "Op not allowed in current dev mode",
    "File too big",
    "SB-VBUS completion unsuccessful",
    "Missing security manifest",
    "Bad RSA signature",
    "SVN number prohibits this package",
    "Manifest hash mismatch",
    "Buffer hash mismatches manifest",
    "BMC Update in progress",
};

uint32_t Now() { return static_cast<uint32_t>(_KopOsSpecGetWallClockSeconds()); }

// A recovery mode that cannot be read does not count as recovery.
bool InRecovery(KOP_ADAPTER_HANDLE handle) {
    uint32_t mode = kRecoveryCodeNone;
    if (_KopHalvGetFirmwareRecoveryMode(handle, &mode) != KOP_SUCCESS) return false;
    return mode != kRecoveryCodeNone && mode != kRecoveryCodeNotRecovery;
}

bool IsBlankFlashMode(KOP_ADAPTER_HANDLE handle) {
    const uint32_t mode = _KopHalvGetFlashProgrammingMode(handle);
    return mode == HALV_FLASH_MODE_BLANK || mode == HALV_FLASH_MODE_GLOBAL_BLANK;
}

bool MailboxIsFree(uint32_t word0) {
    const uint32_t owner = word0 >> 16;
    return owner == 0x0000 || owner == 0xFFFF;
}

uint64_t ToolsSendBase(halv_hw* hw) {
    return uint64_t{halv_rd32(hw, kToolsSendBaseLow)} | uint64_t{halv_rd32(hw, kToolsSendBaseHigh)} << 32;
}

// Binds the freshly taken tools queue to this PF; on failure the reference is given back.
uint32_t BindToPf(KOP_ADAPTER_HANDLE handle, KopHalvFamilyState* state) {
    if (halv_aq_set_pf_context(&state->Hw, state->Hw.pf_id, nullptr) != HALV_SUCCESS) {
        _KopHalvReleaseToolsAq(handle);
        KopDebugPrint(kLogToolsQ, "ERROR: Failed to set PF context for TOOLS AQ for halv device\n");
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    return KOP_SUCCESS;
}

uint32_t AcquireCsr(KOP_ADAPTER_HANDLE handle, KopHalvFamilyState* state) {
    halv_hw* hw = &state->Hw;
    if (state->ToolsQueueReferences > 0) {
        const uint32_t status = _KopHalvRefreshToolsQClaim(handle);
        if (status != KOP_SUCCESS) return status;
        ++state->ToolsQueueReferences;
        return KOP_SUCCESS;
    }
    if ((halv_rd32(hw, HALV_CSR_CONTROL) & HALV_CSR_ENABLED) == 0) {
        KopDebugPrint(kLogToolsQ, "CSR mechanism is not enabled \n");
        return KOP_RESOURCE_UNAVAILABLE;
    }
    if ((halv_rd32(hw, HALV_CSR_HICR) & HALV_HICR_BUSY) != 0) return KOP_RESOURCE_UNAVAILABLE;
    const uint32_t now = Now();
    if (!MailboxIsFree(halv_rd32(hw, HALV_CSR_DESC))) {
        const uint32_t claim = halv_rd32(hw, kClaimTimeRegister);
        if (claim == 0 || static_cast<uint32_t>(now + kClaimAllowance - claim) <= kClaimAliveSeconds) {
            KopDebugPrint(kLogToolsQ, "CSR mechanism is busy\n");
            return KOP_RESOURCE_UNAVAILABLE;
        }
    }
    halv_wr32(hw, HALV_CSR_DESC, KOP_HALV_TOOLS_Q_OWNER_MARKER);
    halv_wr32(hw, kClaimTimeRegister, now);
    state->ToolsQueueClaimTime = now;
    ++state->ToolsQueueReferences;
    return BindToPf(handle, state);
}

uint32_t AcquireDma(KOP_ADAPTER_HANDLE handle, KopHalvFamilyState* state) {
    halv_hw* hw = &state->Hw;
    halv_ctl_q_info* admin = &hw->cq[HALV_CQ_ADMIN];
    if (state->ControlQRunning[0] == 0) {
        const uint32_t status = KopInitializeAdminQ(handle, admin->recv_entries);
        if (status == KOP_TOOLS_ADMIN_QUEUE_INITIALIZATION_FAILED) return KOP_RESOURCE_UNAVAILABLE;
        if (status != KOP_SUCCESS) return status;
    }
    const uint32_t len = halv_rd32(hw, kToolsSendLen);
    if (len >= kToolsConfigured) {
        if (ToolsSendBase(hw) != admin->send.descriptors.pa) return KOP_RESOURCE_UNAVAILABLE;
        if ((len & kQueueEnable) != 0) {
            ++state->ToolsQueueReferences;
            return KOP_SUCCESS;
        }
    }
    admin->send.next_post = 0;
    admin->send.next_reclaim = 0;
    halv_cfg_sq_regs(hw, admin);
    admin->recv.next_post = 0;
    admin->recv.next_reclaim = 0;
    halv_cfg_rq_regs(hw, admin);
    ++state->ToolsQueueReferences;
    return BindToPf(handle, state);
}

void LogToolsEntry(const char* function, const KopHalvFamilyState* state) {
    KopDebugPrint(kLogEntry, "Entering %s %s\n", function, state->ControlQRunning[0] != 0 ? "(AQ)" : "(NO AQ)");
}

// Sends one command on a control-queue record and maps the shared-code status.
uint32_t SendAndMap(halv_hw* hw, bool through_csr, halv_ctl_q_info* cq, void* descriptor, void* buffer,
                    uint32_t buffer_size, uint8_t details) {
    halv_aq_desc desc{};
    halv_desc_from_wire(&desc, static_cast<const uint8_t*>(descriptor));
    halv_send_details cd{};
    if (details != 0) {
        cd.postpone = 1;
        cd.is_reply = 1;
        cd.cookie = uint64_t{desc.cookie_high} << 32 | desc.cookie_low;
    }
    // The shared code takes 16-bit sizes: larger buffers are refused there as too large.
    const uint16_t size = buffer_size > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(buffer_size);
    const int32_t status = through_csr ? halv_aq_send_cmd(hw, &desc, buffer, size, details != 0 ? &cd : nullptr)
                                       : halv_sq_send_cmd(hw, cq, &desc, buffer, size, details != 0 ? &cd : nullptr);
    halv_desc_to_wire(&desc, static_cast<uint8_t*>(descriptor));
    switch (status) {
        case HALV_SUCCESS:
            return KOP_SUCCESS;
        case HALV_ERR_AQ_ERROR:
            KopDebugPrint(kLogError, "ERROR: Admin Queue command failed (AQ retval: 0x%X)\n", desc.retval);
            break;
        case HALV_ERR_AQ_TIMEOUT:
            KopDebugPrint(kLogError, "ERROR: Send Admin Queue timeout\n");
            break;
        default:
            KopDebugPrint(kLogError, "ERROR: Send Admin Queue command failed (HW error 0x%X)\n",
                          static_cast<uint32_t>(status));
            break;
    }
    return _KopHalvMapSharedStatus(status);
}

// Takes the next event of a record into the caller's descriptor and buffer.
uint32_t ReceiveAndMap(halv_hw* hw, halv_ctl_q_info* cq, void* descriptor, void* buffer, uint32_t buffer_size,
                       uint32_t* pending) {
    auto* event_buffer = static_cast<uint8_t*>(halv_malloc(hw, kEventBufferSize));
    if (event_buffer == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    halv_ctl_q_event event{};
    event.buf = event_buffer;
    event.buf_size = kEventBufferSize;
    uint16_t waiting = 0;
    const int32_t status = halv_rq_receive_event(hw, cq, &event, &waiting);
    halv_desc_to_wire(&event.desc, static_cast<uint8_t*>(descriptor));
    if (buffer != nullptr && buffer_size != 0) {
        std::memcpy(buffer, event_buffer, buffer_size < kEventBufferSize ? buffer_size : kEventBufferSize);
    }
    if (pending != nullptr) *pending = waiting;
    halv_free(hw, event_buffer);
    if (status == HALV_ERR_AQ_NO_WORK) return KOP_NO_RECEIVE_PENDING;
    return status == HALV_SUCCESS ? KOP_SUCCESS : KOP_ADMIN_QUEUE_COMMAND_FAILED;
}

}  // namespace

KopHalvFamilyState* _KopHalvGetFamilyState(KOP_ADAPTER_HANDLE handle) {
    return handle == nullptr ? nullptr : static_cast<KopHalvFamilyState*>(handle->FamilyState);
}

// ---- tools queue ----

uint32_t _KopHalvAcquireToolsAq(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    halv_hw* hw = &state->Hw;
    const bool recovery = InRecovery(handle);
    LogToolsEntry(__func__, state);
    if (IsBlankFlashMode(handle)) {
        KopDebugPrint(kLogToolsQ, "Blank flash mode detected - ToolsAq ownership is not required\n");
        if (hw->tools_mode != 0) ++state->ToolsQueueReferences;
        return KOP_SUCCESS;
    }
    if (hw->tools_mode == 0) return KOP_SUCCESS;
    if (recovery && hw->pf_id != 0) return KOP_INITIALIZED_ADAPTER_RECOVERY_MODE_PF;
    const uint32_t status = hw->tools_q_in_csr != 0 ? AcquireCsr(handle, state) : AcquireDma(handle, state);
    KopDebugPrint(kLogToolsQ, "Exiting %s with status 0x%X\n", __func__, status);
    return status;
}

uint32_t _KopHalvReleaseToolsAq(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    halv_hw* hw = &state->Hw;
    LogToolsEntry(__func__, state);
    if (IsBlankFlashMode(handle)) {
        KopDebugPrint(kLogToolsQ, "Blank flash mode detected - ToolsAq ownership is not required\n");
        return KOP_SUCCESS;
    }
    if (hw->tools_mode == 0) return KOP_SUCCESS;
    if (hw->tools_q_in_csr != 0) {
        if (state->ToolsQueueReferences == 1) {
            if ((halv_rd32(hw, HALV_CSR_CONTROL) & HALV_CSR_ENABLED) == 0) {
                KopDebugPrint(kLogToolsQ, "CSR mechanism is not enabled \n");
                return KOP_RESOURCE_UNAVAILABLE;
            }
            if ((halv_rd32(hw, HALV_CSR_HICR) & HALV_HICR_BUSY) != 0) return KOP_RESOURCE_UNAVAILABLE;
            halv_wr32(hw, HALV_CSR_DESC, KOP_HALV_TOOLS_Q_FREE);
        }
        if (state->ToolsQueueReferences > 0) --state->ToolsQueueReferences;
        return KOP_SUCCESS;
    }
    halv_ctl_q_info* admin = &hw->cq[HALV_CQ_ADMIN];
    if (state->ControlQRunning[0] == 0) return KOP_RESOURCE_UNAVAILABLE;
    const uint32_t len = halv_rd32(hw, admin->send.reg_len);
    if (len < kToolsConfigured || ToolsSendBase(hw) != admin->send.descriptors.pa) return KOP_RESOURCE_UNAVAILABLE;
    if (--state->ToolsQueueReferences <= 0) {
        state->ToolsQueueReferences = 0;
        halv_wr32(hw, admin->recv.reg_len, 0);
        halv_wr32(hw, admin->recv.reg_tail, 0);
        halv_wr32(hw, admin->recv.reg_head, 0);
        halv_wr32(hw, admin->send.reg_len, 0);
        halv_wr32(hw, admin->send.reg_tail, 0);
        halv_wr32(hw, admin->send.reg_head, 0);
    }
    return KOP_SUCCESS;
}

uint32_t _KopHalvRefreshToolsQClaim(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    halv_hw* hw = &state->Hw;
    const uint32_t now = Now();
    const uint32_t claim = halv_rd32(hw, kClaimTimeRegister);
    if (claim != 0) {
        if (claim != state->ToolsQueueClaimTime) {
            KopDebugPrint(kLogToolsQ, "Cannot update CSR mechanism (timestamp overwrite).\n");
            return KOP_RESOURCE_UNAVAILABLE;
        }
        if (static_cast<uint32_t>(now - claim) >= kClaimRenewLimit) {
            KopDebugPrint(kLogToolsQ, "Cannot update CSR mechanism (Tools AQ time-out).\n");
            return KOP_RESOURCE_UNAVAILABLE;
        }
    }
    halv_wr32(hw, kClaimTimeRegister, now);
    state->ToolsQueueClaimTime = now;
    return KOP_SUCCESS;
}

// ---- admin queue ----

uint32_t _KopHalvInitializeAdminQ(KOP_ADAPTER_HANDLE handle, uint32_t entries) {
    KopDebugPrint(kLogEntry, "Entering %s\n", __func__);
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    halv_hw* hw = &state->Hw;
    if (state->ControlQRunning[0] != 0) {
        KopDebugPrint(kLogError, "ERROR: Failed to initialize AQ - AQ is already running\n");
        return KOP_ADMIN_QUEUE_ALREADY_INITIALIZED;
    }
    if (handle->InitFlags < KOP_INIT_FIRMWARE_COMMANDS) {
        KopDebugPrint(kLogError, "ERROR: Failed to initialize AQ - adapter is in ZERO init or Driver Less mode\n");
        return KOP_ADMIN_QUEUE_INITIALIZATION_FAILED;
    }
    halv_ctl_q_info* admin = &hw->cq[HALV_CQ_ADMIN];
    admin->send_entries = static_cast<uint16_t>(entries);
    admin->recv_entries = static_cast<uint16_t>(entries);
    int32_t status = HALV_SUCCESS;
    for (uint32_t attempt = 1; attempt <= kAdminInitTries; ++attempt) {
        status = halv_init_ctrlq(hw, HALV_CTL_Q_ADMIN);
        if (status != HALV_SUCCESS) {
            halv_wr32(hw, kAdminSendLen, 0);
            halv_wr32(hw, kAdminRecvLen, 0);
            KopDebugPrint(kLogError, "ERROR: Failed to initialize Admin Queue (HW status: 0x%x)\n",
                          static_cast<uint32_t>(status));
            break;
        }
        KopDebugPrint(kLogEntry, "Checking Adming Queue alive\n");
        status = halv_aq_get_fw_ver(hw, nullptr);
        if (status == HALV_SUCCESS) {
            KopDebugPrint(kLogEntry, "Admin Queue initialized successfully\n");
            state->ControlQRunning[0] = 1;
            state->FirmwareInterfaceUp = 1;
            return KOP_SUCCESS;
        }
        // A queue whose firmware does not answer is not left up.
        halv_shutdown_ctrlq(hw, HALV_CTL_Q_ADMIN);
        if (status != HALV_ERR_AQ_FW_CRITICAL) break;
        halv_msec_delay(kAdminRetryDelayMs);
        KopDebugPrint(kLogError, "FW critical error while checking Admin Queue. Retry %d...\n", attempt);
    }
    KopDebugPrint(kLogError, "ERROR: Failed to initialize Admin Queue (HW status: 0x%x)\n",
                  static_cast<uint32_t>(status));
    return KOP_ADMIN_QUEUE_INITIALIZATION_FAILED;
}

uint32_t _KopHalvShutdownAdminQ(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (state->ControlQRunning[0] != 0 && state->Hw.tools_q_in_csr == 0) {
        halv_shutdown_all_ctrlq(&state->Hw, true);
        state->ControlQRunning[0] = 0;
    }
    return KOP_SUCCESS;
}

uint32_t _KopHalvSendAdminQCmd(KOP_ADAPTER_HANDLE handle, void* descriptor, uint32_t descriptor_size, void* buffer,
                               uint32_t buffer_size, uint8_t details) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    halv_hw* hw = &state->Hw;
    const bool tools = hw->tools_mode != 0;
    uint32_t working = KOP_SUCCESS;
    bool ready = false;
    if (tools) {
        const uint32_t status = _KopHalvAcquireToolsAq(handle);
        if (status != KOP_SUCCESS) return status;
        ready = hw->tools_q_in_csr != 0 ? (halv_rd32(hw, HALV_CSR_CONTROL) & HALV_CSR_ENABLED) != 0
                                        : (halv_rd32(hw, kToolsSendLen) & kQueueEnable) != 0;
    } else {
        ready = (halv_rd32(hw, kAdminSendLen) & kQueueEnable) != 0;
        working = KOP_FEATURE_NOT_ENABLED_HW;
    }
    uint32_t result = working;
    if (descriptor == nullptr || descriptor_size != HALV_AQ_DESC_SIZE) {
        result = KOP_INVALID_PARAMETER;
    } else if (state->ControlQRunning[0] != 0 && ready) {
        result =
            SendAndMap(hw, hw->tools_q_in_csr != 0, &hw->cq[HALV_CQ_ADMIN], descriptor, buffer, buffer_size, details);
    }
    if (tools) _KopHalvReleaseToolsAq(handle);
    return result;
}

uint32_t _KopHalvClearSendAdminQ(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    halv_clean_sq(&state->Hw, &state->Hw.cq[HALV_CQ_ADMIN]);
    return KOP_SUCCESS;
}

uint32_t _KopHalvReceiveAdminQCmd(KOP_ADAPTER_HANDLE handle, void* descriptor, uint32_t descriptor_size, void* buffer,
                                  uint32_t buffer_size, uint32_t* pending) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (descriptor == nullptr || descriptor_size != HALV_AQ_DESC_SIZE || state->Hw.tools_q_in_csr != 0) {
        return KOP_INVALID_PARAMETER;
    }
    return ReceiveAndMap(&state->Hw, &state->Hw.cq[HALV_CQ_ADMIN], descriptor, buffer, buffer_size, pending);
}

// ---- control queues ----

uint32_t _KopHalvInitializeControlQ(KOP_ADAPTER_HANDLE handle, uint32_t type, uint32_t entries) {
    KopDebugPrint(kLogEntry, "Entering %s\n", __func__);
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    const ControlQType* selected = FindType(type);
    if (selected != nullptr && state->ControlQRunning[selected->Flag] != 0) {
        KopDebugPrint(kLogError, "ERROR: Failed to initialize ControlQ - Queue is already running\n");
        return KOP_ADMIN_QUEUE_ALREADY_INITIALIZED;
    }
    if (handle->InitFlags < KOP_INIT_FIRMWARE_COMMANDS) {
        KopDebugPrint(kLogError,
                      "ERROR: Failed to initialize ControlQ - adapter is in ZERO init or Driver Less mode\n");
        return KOP_ADMIN_QUEUE_INITIALIZATION_FAILED;
    }
    if (selected == nullptr) {
        KopDebugPrint(kLogError, "ERROR: Invalid Control Queue selected! \n");
        return KOP_ADMIN_QUEUE_INITIALIZATION_FAILED;
    }
    halv_hw* hw = &state->Hw;
    halv_ctl_q_info* cq = &hw->cq[selected->Record];
    cq->send_entries = static_cast<uint16_t>(entries);
    cq->recv_entries = static_cast<uint16_t>(entries);
    const int32_t status = halv_init_ctrlq(hw, selected->Kind);
    if (status != HALV_SUCCESS) {
        halv_wr32(hw, cq->send.reg_len, 0);
        halv_wr32(hw, cq->recv.reg_len, 0);
        KopDebugPrint(kLogError, "ERROR: Failed to initialize Control Queue (HW status: %s (%s))\n",
                      _KopHalvStatusToString(status), _KopHalvLastFwReturnToString(handle));
        return status == HALV_ERR_FW_API_VER ? KOP_ADMIN_QUEUE_API_VERSION_NOT_SUPPORTED
                                             : KOP_ADMIN_QUEUE_INITIALIZATION_FAILED;
    }
    KopDebugPrint(kLogEntry, "Admin Queue %d initialized successfully\n", type);
    state->FirmwareInterfaceUp = 1;
    state->ControlQRunning[selected->Flag] = 1;
    return KOP_SUCCESS;
}

uint32_t _KopHalvShutdownControlQ(KOP_ADAPTER_HANDLE handle, uint32_t type) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    const ControlQType* selected = FindType(type);
    if (selected == nullptr || state->ControlQRunning[selected->Flag] == 0) {
        return KOP_ADMIN_QUEUE_INITIALIZATION_FAILED;
    }
    halv_shutdown_ctrlq(&state->Hw, state->Hw.cq[selected->Record].kind);
    state->ControlQRunning[selected->Flag] = 0;
    return KOP_SUCCESS;
}

uint32_t _KopHalvSendControlQCmd(KOP_ADAPTER_HANDLE handle, uint32_t type, void* descriptor, uint32_t descriptor_size,
                                 void* buffer, uint32_t buffer_size, uint8_t details) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    const ControlQType* selected = FindType(type);
    if (selected == nullptr) return KOP_FEATURE_NOT_ENABLED_HW;
    halv_hw* hw = &state->Hw;
    halv_ctl_q_info* cq = &hw->cq[selected->Record];
    const uint32_t len = halv_rd32(hw, cq->send.reg_len);
    if (descriptor == nullptr || descriptor_size != HALV_AQ_DESC_SIZE) return KOP_INVALID_PARAMETER;
    if (state->ControlQRunning[selected->Flag] == 0 || (len & cq->send.len_enable_mask) == 0) {
        return KOP_CONTROL_QUEUE_NOT_INITIALIZED;
    }
    return SendAndMap(hw, false, cq, descriptor, buffer, buffer_size, details);
}

uint32_t _KopHalvClearSendControlQ(KOP_ADAPTER_HANDLE handle, uint32_t type) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    const ControlQType* selected = FindType(type);
    if (selected == nullptr) return KOP_INVALID_PARAMETER;
    halv_clean_sq(&state->Hw, &state->Hw.cq[selected->Record]);
    return KOP_SUCCESS;
}

uint32_t _KopHalvReceiveControlQCmd(KOP_ADAPTER_HANDLE handle, uint32_t type, void* descriptor,
                                    uint32_t descriptor_size, void* buffer, uint32_t buffer_size, uint32_t* pending) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (state->Hw.tools_q_in_csr != 0) return KOP_INVALID_PARAMETER;
    const ControlQType* selected = FindType(type);
    if (selected == nullptr) return KOP_SUCCESS;
    if (descriptor == nullptr || descriptor_size != HALV_AQ_DESC_SIZE) return KOP_INVALID_PARAMETER;
    if (state->ControlQRunning[selected->Flag] == 0) return KOP_CONTROL_QUEUE_NOT_INITIALIZED;
    return ReceiveAndMap(&state->Hw, &state->Hw.cq[selected->Record], descriptor, buffer, buffer_size, pending);
}

bool _KopHalvIsControlQSupported(KOP_ADAPTER_HANDLE handle, uint32_t type) {
    return _KopHalvGetFamilyState(handle) != nullptr && (type == 1 || type == 5);
}

bool _KopHalvIsControlQRunning(KOP_ADAPTER_HANDLE handle, uint32_t type) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    const ControlQType* selected = FindType(type);
    return state != nullptr && selected != nullptr && state->ControlQRunning[selected->Flag] != 0;
}

halv_ctl_q_info* _KopHalvGetControlQRecord(KOP_ADAPTER_HANDLE handle, uint32_t type) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    const ControlQType* selected = FindType(type);
    if (state == nullptr || selected == nullptr) return nullptr;
    return &state->Hw.cq[selected->Record];
}

// ---- status texts and mapping ----

const char* _KopHalvStatusToString(int32_t status) {
    for (const auto& entry : kSharedStatusTexts) {
        if (entry.Status == status) return entry.Text;
    }
    return "Unknown Status returned";
}

const char* _KopHalvFwReturnToString(uint32_t code) {
    if (code >= sizeof(kFwReturnTexts) / sizeof(kFwReturnTexts[0])) return "Unknown HALV AQ error";
    return kFwReturnTexts[code];
}

const char* _KopHalvLastFwReturnToString(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return _KopHalvFwReturnToString(0xFFFFFFFF);
    return _KopHalvFwReturnToString(state->Hw.cq[HALV_CQ_ADMIN].last_fw_status);
}

uint32_t _KopHalvMapSharedStatus(int32_t status) {
    switch (status) {
        case HALV_SUCCESS:
            return KOP_SUCCESS;
        case HALV_ERR_AQ_ERROR:
            return KOP_ADMIN_QUEUE_COMMAND_FAILED;
        case HALV_ERR_AQ_TIMEOUT:
            return KOP_ADMIN_QUEUE_COMMAND_TIMEOUT;
        default:
            return KOP_SEND_ADMIN_QUEUE_COMMAND_FAILED;
    }
}
