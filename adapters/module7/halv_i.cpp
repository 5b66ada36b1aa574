// The 100G adapter module: tools-queue ownership, the admin and control queue API, the module
// entry points and adapter lifetime (open, release, start, stop, resets) and the function table.
#include "halv_i.h"

#include <cstring>

#include "halv_common.h"
#include "halv_controlq.h"
#include "halv_eeprom.h"
#include "halv_flash.h"
#include "halv_bit_bang.h"
#include "halv_flash_update.h"
#include "halv_flash_validate.h"
#include "halv_i_fwlog.h"
#include "halv_i_link.h"
#include "halv_i_phy.h"
#include "halv_dcb.h"
#include "halv_txrx.h"
#include "halv_osdep.h"
#include "halv_sched.h"
#include "kop.h"
#include "kopfillrows.h"
#include "kopfwreturn.h"

namespace {

// Log categories of the module: function entry, errors, tools queue and register mailbox.
constexpr uint32_t kLogEntry = KOP_DEBUG_SDK_FUNCTION;
constexpr uint32_t kLogError = KOP_DEBUG_FLASH;
constexpr uint32_t kLogToolsQ = KOP_DEBUG_DIAGNOSTIC_FAILURES;

// Tools-queue registers.
constexpr uint32_t kToolsSendBaseLow = 0x80040;
constexpr uint32_t kToolsSendBaseHigh = 0x80140;
// The other queue registers are reached from this one. The receive length register is 0x80240 +
// 0x80 = 0x802C0; the send tail and head are 0x80440 and 0x80340, the receive tail and head
// 0x804C0 and 0x803C0.
constexpr uint32_t kToolsSendLen = 0x80240;
constexpr uint32_t kToolsReceiveOffset = 0x80;  // the receive queue's registers above the send queue's
constexpr uint32_t kToolsTailOffset = 0x200;    // tail and head above the length register
constexpr uint32_t kToolsHeadOffset = 0x100;
// Compared with >= and not used as a mask: a length register of 0x10000000 or more has at least
// one of its top four bits set. So 0x00000020 counts as unconfigured and 0x80000020 as configured.
constexpr uint32_t kToolsConfigured = 0x10000000;  // any of bits 28-31
constexpr uint32_t kQueueEnable = 0x80000000;
// Length registers of the plain admin queue, separate from the tools queue's. Sending outside
// tools mode looks at the first for the enable bit, and a failed admin-queue initialization clears
// both.
constexpr uint32_t kAdminSendLen = 0x80200;
constexpr uint32_t kAdminRecvLen = 0x80280;

constexpr uint32_t kAdminInitTries = 10;
// Waited after each critical firmware error, so ten failing tries spend 10 x 100 ms = 1 second in
// delays.
constexpr uint32_t kAdminRetryDelayMs = 100;
constexpr uint32_t kHalvIEventBufferSize = 4096;
constexpr uint32_t kRecoveryCodeNone = 0;
// Codes 0 and 5 both count as normal operation; InRecovery treats every other code as recovery.
constexpr uint32_t kRecoveryCodeNotRecovery = 5;

// The API's control-queue types: the shared-code kind that brings one up, its record and its
// running flag.
struct ControlQType {
    // Passed to halv_init_ctrlq. Shutting a queue down takes the kind from the queue's record
    // instead.
    uint32_t Kind;
    uint32_t Record;
    // Index into ControlQRunning. Types with the same index are seen as running or stopped
    // together.
    uint32_t Flag;
};
// The position of a row is its API type minus one, so rows cannot be reordered or removed without
// renumbering the API. Types 1 and 3 share the admin record and flag 0: once one of them is up,
// initializing the other reports that the queue is already running. Type 4 has flag 2, which the
// open sets directly.
constexpr ControlQType kControlQTypes[] = {
    {HALV_CTL_Q_ADMIN, HALV_CQ_ADMIN, 0},        {HALV_CTL_Q_KIND2, HALV_CQ_KIND2, 1},
    {HALV_CTL_Q_ADMIN_DIRECT, HALV_CQ_ADMIN, 0}, {HALV_CTL_Q_SB_ALT, HALV_CQ_SB, 2},
    {HALV_CTL_Q_KIND6, HALV_CQ_KIND6, 3},        {HALV_CTL_Q_KIND7, HALV_CQ_KIND7, 4},
    {HALV_CTL_Q_KIND8, HALV_CQ_KIND8, 5},        {HALV_CTL_Q_KIND9, HALV_CQ_KIND9, 6},
};

// API types start at 1, so type 0 is refused before the subtraction could wrap. Type 4 gives row
// 3; type 9 gives null. The result has to be tested before Record or Flag is used.
const ControlQType* FindType(uint32_t type) {
    if (type < 1 || type > sizeof(kControlQTypes) / sizeof(kControlQTypes[0])) return nullptr;
    return &kControlQTypes[type - 1];
}

struct StatusText {
    int32_t Status;
    const char* Text;
};
// Searched from the top by _KopHalvStatusToString, where the first matching row wins. A status
// without a row still gets a fallback text, so a new shared-code status does not have to be added
// here to be printable.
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

// A recovery mode that cannot be read does not count as recovery.
bool InRecovery(KOP_ADAPTER_HANDLE handle) {
    uint32_t mode = kRecoveryCodeNone;
    if (_KopHalvGetFirmwareRecoveryMode(handle, &mode) != KOP_SUCCESS) return false;
    // Mode 1 gives true, modes 0 and 5 give false.
    return mode != kRecoveryCodeNone && mode != kRecoveryCodeNotRecovery;
}

// Asks this module's mode reader directly, without going through the function table. In the two
// blank modes the tools-queue code takes no ownership steps; the firmware and debug modes return
// false and go through the normal path.
bool IsBlankFlashMode(KOP_ADAPTER_HANDLE handle) {
    const uint32_t mode = _KopHalvGetFlashProgrammingMode(handle);
    return mode == HALV_FLASH_MODE_BLANK || mode == HALV_FLASH_MODE_GLOBAL_BLANK;
}

// The 64-bit ring address is split over two registers: low 0x1000 and high 0x2 give 0x200001000.
// Comparing it with the physical address of this adapter's send ring shows whose ring the tools
// queue currently runs on.
uint64_t ToolsSendBase(halv_hw* hw) {
    return uint64_t{halv_rd32(hw, kToolsSendBaseLow)} | uint64_t{halv_rd32(hw, kToolsSendBaseHigh)} << 32;
}

// Binds the freshly taken tools queue to this PF; on failure the reference is given back.
uint32_t BindToPf(KOP_ADAPTER_HANDLE handle, KopHalvFamilyState* state) {
    // The caller has already counted its reference, so the release on failure undoes that count
    // and, when it was the only one, frees the queue. Senders do not release after a failed
    // acquire, so without this step the queue would stay taken.
    if (halv_aq_set_pf_context(&state->Hw, state->Hw.pf_id, nullptr) != HALV_SUCCESS) {
        _KopHalvReleaseToolsAq(handle);
        KopDebugPrint(kLogToolsQ, "ERROR: Failed to set PF context for TOOLS AQ for halv device\n");
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    return KOP_SUCCESS;
}

// Disables the tools rings: receive queue first, then send queue; length, tail and head each.
void DisableToolsQueue(halv_hw* hw) {
    // The length register carries the enable bit, so it is written before tail and head: the queue
    // is switched off before its positions are reset.
    for (uint32_t length : {kToolsSendLen + kToolsReceiveOffset, kToolsSendLen}) {
        halv_wr32(hw, length, 0);
        halv_wr32(hw, length + kToolsTailOffset, 0);
        halv_wr32(hw, length + kToolsHeadOffset, 0);
    }
}

// Takes the register-mailbox form of the tools queue. The first take checks that the mechanism is
// enabled and not busy, claims it and binds it to this PF; further takes only renew the claim and
// add a reference. The busy check does not wait, so a caller that wants to try again has to call
// again.
uint32_t AcquireCsr(KOP_ADAPTER_HANDLE handle, KopHalvFamilyState* state) {
    halv_hw* hw = &state->Hw;
    if (state->ToolsQueueReferences > 0) {
        // The claim is tied to a time, so a nested take has to renew it before counting on it.
        // When the renewal fails the count is left as it was, and the caller must not release.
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
    // Any result other than Done is treated as busy. The claim time is stored in the family state,
    // where _KopHalvRefreshToolsQClaim finds it for the next renewal.
    if (_KopTakeToolsClaim(handle, &state->ToolsQueueClaimTime) != KopToolsClaim::Done) {
        KopDebugPrint(kLogToolsQ, "CSR mechanism is busy\n");
        return KOP_RESOURCE_UNAVAILABLE;
    }
    // Counted before the bind, because BindToPf gives the queue back through
    // _KopHalvReleaseToolsAq, which writes the free marker only when the count is exactly 1.
    ++state->ToolsQueueReferences;
    return BindToPf(handle, state);
}

// Takes the ring form of the tools queue. Ownership is read from the device: a length below
// kToolsConfigured means the queue is free, a configured queue with this adapter's ring address is
// its own, and one with a different address belongs to another program and is left untouched.
uint32_t AcquireDma(KOP_ADAPTER_HANDLE handle, KopHalvFamilyState* state) {
    halv_hw* hw = &state->Hw;
    halv_ctl_q_info* admin = &hw->cq[HALV_CQ_ADMIN];
    if (state->ControlQRunning[0] == 0) {
        // The rings have to exist before their address can be compared or programmed, so the first
        // use brings the admin queue up, with the receive depth for both rings. A failure to
        // initialize the tools admin queue is reported as the resource being unavailable.
        const uint32_t status = KopInitializeAdminQ(handle, admin->recv_entries);
        if (status == KOP_TOOLS_ADMIN_QUEUE_INITIALIZATION_FAILED) return KOP_RESOURCE_UNAVAILABLE;
        if (status != KOP_SUCCESS) return status;
    }
    const uint32_t len = halv_rd32(hw, kToolsSendLen);
    if (len >= kToolsConfigured) {
        // With its own address and the enable bit set, the queue is live and only gains a
        // reference; resetting its indexes now would lose its position in the rings. If the
        // address matches but the queue is not enabled, control falls through and the registers
        // are programmed again.
        if (ToolsSendBase(hw) != admin->send.descriptors.pa) return KOP_RESOURCE_UNAVAILABLE;
        if ((len & kQueueEnable) != 0) {
            ++state->ToolsQueueReferences;
            return KOP_SUCCESS;
        }
    }
    // The last release zeroes the head and tail registers, so the software's post and reclaim
    // positions have to restart at zero as well, before the registers are configured.
    admin->send.next_post = 0;
    admin->send.next_reclaim = 0;
    halv_cfg_sq_regs(hw, admin);
    admin->recv.next_post = 0;
    admin->recv.next_reclaim = 0;
    halv_cfg_rq_regs(hw, admin);
    // As on the mailbox route, the reference has to be counted before BindToPf, whose failure path
    // takes one away again.
    ++state->ToolsQueueReferences;
    return BindToPf(handle, state);
}

// Said on every take and release of the tools queue, a few thousand times a run: with the category
// off, not even the call.
void LogToolsEntry(const char* function, const KopHalvFamilyState* state) {
    if (!KopIsDebugPrintEnabled(kLogEntry)) return;
    KopDebugPrint(kLogEntry, "Entering %s %s\n", function, state->ControlQRunning[0] != 0 ? "(AQ)" : "(NO AQ)");
}

// Sends one command on a control-queue record and maps the shared-code status.
uint32_t SendAndMap(halv_hw* hw, bool through_csr, halv_ctl_q_info* cq, void* descriptor, void* buffer,
                    uint32_t buffer_size, uint8_t details) {
    // The caller's descriptor is in wire layout. The shared code works on this decoded copy, and
    // the caller sees its changes only through the encoding step after the send.
    halv_aq_desc desc{};
    halv_desc_from_wire(&desc, static_cast<const uint8_t*>(descriptor));
    halv_send_details cd{};
    // details matters only as zero or nonzero. When nonzero, the command is marked postponed and
    // as a reply, and its cookie is joined from two halves: high 0x1 and low 0x2 give
    // 0x0000000100000002. When zero, a null pointer is passed instead of cd.
    if (details != 0) {
        cd.postpone = 1;
        cd.is_reply = 1;
        cd.cookie = uint64_t{desc.cookie_high} << 32 | desc.cookie_low;
    }
    // The shared code takes 16-bit sizes: larger buffers are refused there as too large.
    const uint16_t size = buffer_size > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(buffer_size);
    // The mailbox route takes no queue record, so cq is used only when the command goes straight
    // to a ring.
    const int32_t status = through_csr ? halv_aq_send_cmd(hw, &desc, buffer, size, details != 0 ? &cd : nullptr)
                                       : halv_sq_send_cmd(hw, cq, &desc, buffer, size, details != 0 ? &cd : nullptr);
    // Written back on every outcome, not only on success, so the caller can also read the
    // descriptor of a command that the firmware refused.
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
    // Success has already returned, so this sees failures only: an admin-queue error and a timeout
    // keep their own status, and anything else becomes KOP_SEND_ADMIN_QUEUE_COMMAND_FAILED.
    return _KopHalvMapSharedStatus(status);
}

// Takes the next event of a record into the caller's descriptor and buffer.
uint32_t ReceiveAndMap(halv_hw* hw, halv_ctl_q_info* cq, void* descriptor, void* buffer, uint32_t buffer_size,
                       uint32_t* pending) {
    // The event is received into a buffer of full event size owned by this function, because the
    // caller's buffer may be null or smaller. It is freed before the status is mapped, so both
    // returns below leave nothing allocated.
    auto* event_buffer = static_cast<uint8_t*>(halv_malloc(hw, kHalvIEventBufferSize));
    if (event_buffer == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    halv_ctl_q_event event{};
    event.buf = event_buffer;
    event.buf_size = kHalvIEventBufferSize;
    uint16_t waiting = 0;
    const int32_t status = halv_rq_receive_event(hw, cq, &event, &waiting);
    halv_desc_to_wire(&event.desc, static_cast<uint8_t*>(descriptor));
    if (buffer != nullptr && buffer_size != 0) {
        std::memcpy(buffer, event_buffer, buffer_size < kHalvIEventBufferSize ? buffer_size : kHalvIEventBufferSize);
    }
    // The number of events still waiting is optional for the caller and is written whatever the
    // receive returned; it starts at 0.
    if (pending != nullptr) *pending = waiting;
    halv_free(hw, event_buffer);
    // An empty queue is a normal answer when polling, so it has its own status. Every other
    // failure is folded into KOP_ADMIN_QUEUE_COMMAND_FAILED.
    if (status == HALV_ERR_AQ_NO_WORK) return KOP_NO_RECEIVE_PENDING;
    return status == HALV_SUCCESS ? KOP_SUCCESS : KOP_ADMIN_QUEUE_COMMAND_FAILED;
}

}  // namespace

// Gives null for a null handle, and also for a handle whose family state has not been built yet or
// has already been freed, since FreeAdapterState clears the pointer. This is why the functions
// below test the state and not just the handle.
KopHalvFamilyState* _KopHalvGetFamilyState(KOP_ADAPTER_HANDLE handle) {
    return handle == nullptr ? nullptr : static_cast<KopHalvFamilyState*>(handle->FamilyState);
}

// ---- tools queue ----

uint32_t _KopHalvAcquireToolsAq(KOP_ADAPTER_HANDLE handle) {
    // A successful take has to be paired with _KopHalvReleaseToolsAq, and a failed one must not
    // be: the failing paths leave the count as they found it. Takes may nest, which happens when
    // the start runs inside the transmit and receive setup.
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
    // Outside tools mode the regular admin queue is used and there is nothing to own. Nothing is
    // counted, and the release returns just as early, so pairs stay balanced.
    if (hw->tools_mode == 0) return KOP_SUCCESS;
    // During recovery only PF 0 may use the queue. The other functions get a status of their own
    // so that the caller can tell this from a busy queue.
    if (recovery && hw->pf_id != 0) return KOP_INITIALIZED_ADAPTER_RECOVERY_MODE_PF;
    const uint32_t status = hw->tools_q_in_csr != 0 ? AcquireCsr(handle, state) : AcquireDma(handle, state);
    if (KopIsDebugPrintEnabled(kLogToolsQ)) KopDebugPrint(kLogToolsQ, "Exiting %s with status 0x%X\n", __func__, status);
    return status;
}

// Gives back one reference. The device is touched only with the last one, so an inner user can
// release without taking the queue from an outer user: with three references, two releases only
// count down and the third frees the mailbox or disables the rings.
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
        // The mailbox is freed while the count is still 1. If the mechanism is disabled or busy,
        // the function returns before the decrement, so the reference is kept and the release can
        // be repeated.
        if (state->ToolsQueueReferences == 1) {
            if ((halv_rd32(hw, HALV_CSR_CONTROL) & HALV_CSR_ENABLED) == 0) {
                KopDebugPrint(kLogToolsQ, "CSR mechanism is not enabled \n");
                return KOP_RESOURCE_UNAVAILABLE;
            }
            if ((halv_rd32(hw, HALV_CSR_HICR) & HALV_HICR_BUSY) != 0) return KOP_RESOURCE_UNAVAILABLE;
            halv_wr32(hw, HALV_CSR_DESC, KOP_TOOLS_Q_FREE);
        }
        // Stops at 0, so a release without a matching take does not make the count negative.
        if (state->ToolsQueueReferences > 0) --state->ToolsQueueReferences;
        return KOP_SUCCESS;
    }
    halv_ctl_q_info* admin = &hw->cq[HALV_CQ_ADMIN];
    if (state->ControlQRunning[0] == 0) return KOP_RESOURCE_UNAVAILABLE;
    const uint32_t len = halv_rd32(hw, admin->send.reg_len);
    // The rings are switched off only while the registers still hold this adapter's ring address.
    // A queue that is unconfigured, or that another program has configured, is left alone and the
    // count does not change.
    if (len < kToolsConfigured || ToolsSendBase(hw) != admin->send.descriptors.pa) return KOP_RESOURCE_UNAVAILABLE;
    // A surplus release takes the count from 0 to -1, which also passes this test: the rings are
    // disabled and the count is set back to 0.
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

// Renews the mailbox claim with the time kept in the family state. A claim overwritten by another
// user and one that ran out differ only in the log; the caller sees KOP_RESOURCE_UNAVAILABLE for
// both. Any other result counts as renewed.
uint32_t _KopHalvRefreshToolsQClaim(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    switch (_KopRenewToolsClaim(handle, &state->ToolsQueueClaimTime)) {
    case KopToolsClaim::Overwritten:
        KopDebugPrint(kLogToolsQ, "Cannot update CSR mechanism (timestamp overwrite).\n");
        return KOP_RESOURCE_UNAVAILABLE;
    case KopToolsClaim::TimedOut:
        KopDebugPrint(kLogToolsQ, "Cannot update CSR mechanism (Tools AQ time-out).\n");
        return KOP_RESOURCE_UNAVAILABLE;
    default:
        return KOP_SUCCESS;
    }
}

// ---- admin queue ----

uint32_t _KopHalvInitializeAdminQ(KOP_ADAPTER_HANDLE handle, uint32_t entries) {
    // Brings the queue up in rounds: initialize the rings, then ask the firmware for its version
    // as a sign of life. The running flags are set only after that answer, so other functions
    // never see a queue as running while its firmware is silent.
    KopDebugPrint(kLogEntry, "Entering %s\n", __func__);
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    halv_hw* hw = &state->Hw;
    if (state->ControlQRunning[0] != 0) {
        KopDebugPrint(kLogError, "ERROR: Failed to initialize AQ - AQ is already running\n");
        return KOP_ADMIN_QUEUE_ALREADY_INITIALIZED;
    }
    // The flag is used as a threshold, not as a bit test: stored flags of 0x10000000 pass, and so
    // does any larger value, even with that bit clear.
    if (handle->InitFlags < KOP_INIT_FIRMWARE_COMMANDS) {
        KopDebugPrint(kLogError, "ERROR: Failed to initialize AQ - adapter is in ZERO init or Driver Less mode\n");
        return KOP_ADMIN_QUEUE_INITIALIZATION_FAILED;
    }
    halv_ctl_q_info* admin = &hw->cq[HALV_CQ_ADMIN];
    // Both rings get the same depth, stored before halv_init_ctrlq is called. The value is
    // narrowed to 16 bits, so entries has to be at most 65535.
    admin->send_entries = static_cast<uint16_t>(entries);
    admin->recv_entries = static_cast<uint16_t>(entries);
    int32_t status = HALV_SUCCESS;
    for (uint32_t attempt = 1; attempt <= kAdminInitTries; ++attempt) {
        status = halv_init_ctrlq(hw, HALV_CTL_Q_ADMIN);
        // A failure to set up the rings is not retried. The length registers are cleared so that
        // the queue is left disabled, and the loop ends with the shared-code status for the final
        // message.
        if (status != HALV_SUCCESS) {
            halv_wr32(hw, kAdminSendLen, 0);
            halv_wr32(hw, kAdminRecvLen, 0);
            KopDebugPrint(kLogError, "ERROR: Failed to initialize Admin Queue (HW status: 0x%x)\n",
                          static_cast<uint32_t>(status));
            break;
        }
        KopDebugPrint(kLogEntry, "Checking Adming Queue alive\n");
        // The rings can be set up without a working firmware behind them, so a real command has to
        // come back before the queue is declared usable.
        status = halv_aq_get_fw_ver(hw, nullptr);
        if (status == HALV_SUCCESS) {
            KopDebugPrint(kLogEntry, "Admin Queue initialized successfully\n");
            state->ControlQRunning[0] = 1;
            state->FirmwareInterfaceUp = 1;
            return KOP_SUCCESS;
        }
        // A queue whose firmware does not answer is not left up.
        halv_shutdown_ctrlq(hw, HALV_CTL_Q_ADMIN);
        // Only a critical firmware error earns another round; any other error ends the loop. The
        // queue was shut down just above, so the next round initializes it from the start.
        if (status != HALV_ERR_AQ_FW_CRITICAL) break;
        halv_msec_delay(kAdminRetryDelayMs);
        KopDebugPrint(kLogError, "FW critical error while checking Admin Queue. Retry %d...\n", attempt);
    }
    KopDebugPrint(kLogError, "ERROR: Failed to initialize Admin Queue (HW status: 0x%x)\n",
                  static_cast<uint32_t>(status));
    return KOP_ADMIN_QUEUE_INITIALIZATION_FAILED;
}

// Does nothing, and still reports success, when the admin queue is not running or when commands go
// through the register mailbox. Ring memory that remains in the mailbox case is freed by
// FreeAdapterState.
uint32_t _KopHalvShutdownAdminQ(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (state->ControlQRunning[0] != 0 && state->Hw.tools_q_in_csr == 0) {
        halv_shutdown_all_ctrlq(&state->Hw, true);
        state->ControlQRunning[0] = 0;
    }
    return KOP_SUCCESS;
}

// Sends one descriptor in wire layout on the admin queue and, in tools mode, holds the tools queue
// for just that command. Once the queue is taken, every path runs down to the release at the end,
// so an early return must not be added in between.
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
        // Each route has its own sign of readiness: the mailbox its enable bit in the control
        // register, the ring queue bit 31 of the tools length register.
        ready = hw->tools_q_in_csr != 0 ? (halv_rd32(hw, HALV_CSR_CONTROL) & HALV_CSR_ENABLED) != 0
                                        : (halv_rd32(hw, kToolsSendLen) & kQueueEnable) != 0;
    } else {
        ready = (halv_rd32(hw, kAdminSendLen) & kQueueEnable) != 0;
        working = KOP_FEATURE_NOT_ENABLED_HW;
    }
    uint32_t result = working;
    // A bad descriptor sets the result and does not return, because the tools queue may already be
    // held and has to be given back below.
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

// Receiving works on the rings only: with the tools queue in registers the call is refused with
// the same status as a null descriptor or one of the wrong size.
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
    // An unknown type is reported only after the test of the init flags, so an adapter opened
    // without firmware commands gets that failure first, whatever type was asked for.
    if (selected == nullptr) {
        KopDebugPrint(kLogError, "ERROR: Invalid Control Queue selected! \n");
        return KOP_ADMIN_QUEUE_INITIALIZATION_FAILED;
    }
    halv_hw* hw = &state->Hw;
    halv_ctl_q_info* cq = &hw->cq[selected->Record];
    // The depths go into the record before halv_init_ctrlq runs, and they stay there: the extended
    // reset reads send_entries back to restart the queue with the same size. Values above 65535 do
    // not fit.
    cq->send_entries = static_cast<uint16_t>(entries);
    cq->recv_entries = static_cast<uint16_t>(entries);
    const int32_t status = halv_init_ctrlq(hw, selected->Kind);
    // The registers come from the record, since the function serves several queues. Clearing both
    // lengths leaves the queue disabled. An API version mismatch keeps its own status, so the
    // caller can tell firmware that does not match from a queue that failed to start.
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

// An unknown type and a queue that is not running give the same failure status. The kind is taken
// from the record and not from kControlQTypes, so types 1 and 3 pass the same kind for the admin
// record they share.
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

// Needs both views of the queue to agree: the software flag has to be set and the length register
// has to show the enable bits of the record's own mask. The command goes straight to the ring; the
// tools queue is not taken here.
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
    // Without the running flag there may be no rings behind the record, so the receive stops
    // before it touches them.
    if (state->ControlQRunning[selected->Flag] == 0) return KOP_CONTROL_QUEUE_NOT_INITIALIZED;
    return ReceiveAndMap(&state->Hw, &state->Hw.cq[selected->Record], descriptor, buffer, buffer_size, pending);
}

// Answers from the type number alone: types 1 and 5 are reported for any adapter with a family
// state. _KopHalvInitializeControlQ does not consult this and accepts every type in
// kControlQTypes.
bool _KopHalvIsControlQSupported(KOP_ADAPTER_HANDLE handle, uint32_t type) {
    return _KopHalvGetFamilyState(handle) != nullptr && (type == 1 || type == 5);
}

// A missing state or an unknown type counts as not running. Types 1 and 3 give the same answer
// because they share a flag.
bool _KopHalvIsControlQRunning(KOP_ADAPTER_HANDLE handle, uint32_t type) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    const ControlQType* selected = FindType(type);
    return state != nullptr && selected != nullptr && state->ControlQRunning[selected->Flag] != 0;
}

// The pointer leads into the family state, so it belongs to the adapter and ends with
// FreeAdapterState; the caller must not free it. Whether the queue is running is not checked.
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
    // Like the texts in the table, this is static storage, so the caller may keep the pointer and
    // never frees it.
    return "Unknown Status returned";
}

const char* _KopHalvFwReturnToString(uint32_t code) {
    return KopFirmwareReturnText(code, "Unknown HALV AQ error");
}

// Reads the last firmware status kept in the admin record. Without a family state it looks up the
// code 0xFFFFFFFF, so the caller gets a text in that case too and can print the result directly.
const char* _KopHalvLastFwReturnToString(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return _KopHalvFwReturnToString(0xFFFFFFFF);
    return _KopHalvFwReturnToString(state->Hw.cq[HALV_CQ_ADMIN].last_fw_status);
}

// The mapping loses detail on purpose of the API: three shared-code results keep a status of their
// own, and the rest share one. Code that needs the exact reason has to log the shared-code status
// before calling this, as SendAndMap does.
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

// ---- module entry and adapter lifetime ----

namespace {

constexpr uint32_t kLogInit = KOP_DEBUG_SDK_FUNCTION;
constexpr const char* kAllocationFile = "adapters/module7/halv_i";

constexpr uint32_t kPfNumberRegister = 0x9E880;
// Keeps the low three bits, so the function number is 0 to 7. The same mask serves the register
// value and the function bits of the device location.
constexpr uint32_t kPfNumberMask = 0x7;
constexpr uint32_t kDebugFlashRegister = 0x75750;
constexpr uint32_t kIntegratedRevisionRegister = 0x9E9AC;
constexpr uint32_t kControlQEntries = 32;
constexpr uint16_t kControlQBufferSize = 4096;
constexpr uint32_t kFlagsConfigSpace = 0x2;
constexpr uint32_t kFlagsIoPorts = 0x4;
constexpr uint32_t kFlagNoPackage = 0x00100000;
// The two kinds of access go together: the open widens a request for either one to both, and
// without the firmware-commands flag they select tools mode.
constexpr uint32_t kNvmAccessFlags = KOP_INIT_EEPROM | KOP_INIT_FLASH;
// Control-queue running flags: the admin queue's, and the one of API type 4.
constexpr uint32_t kAdminQueueFlag = 0;
// The running flag and the API type are different numbers. API type 4 has flag 2 in
// kControlQTypes; indexing ControlQRunning with 4 would read the flag of API type 6.
constexpr uint32_t kControlQType4Flag = 2;
constexpr uint32_t kControlQType4 = 4;
// Reset types of the extended reset.
constexpr uint32_t kResetTypeEmp = 4;
constexpr uint32_t kResetTypeGlobal = 5;
constexpr uint32_t kResetTypeCore = 6;
constexpr uint32_t kResetTypePf = 7;
// Has no reset request of its own. ResetRequestOfType gives kResetRequestNone for it, and the
// extended reset activates new firmware in place of calling halv_reset.
constexpr uint32_t kResetTypeActivate = 9;
constexpr uint32_t kResetRequestNone = 0;

// Firmware versions that need the old-firmware handling, by family.
constexpr uint8_t kOldFirmwareMajor = 1;
constexpr uint8_t kOldIntegratedMinor = 16;
constexpr uint8_t kOldSiovMinor = 15;
constexpr uint8_t kOldSiovPatchLimit = 1;

// The shared-code MAC types this module accepts, and the family code of each.
uint64_t FamilyOfMacType(uint32_t mac_type) {
    switch (mac_type) {
        // Types 1 and 4 share one family code, so the code cannot be turned back into the MAC
        // type. A result of 0 means that the device is not accepted.
        case 1:
        case 4:
            return KOP_HALV_FAMILY_INTEGRATED;
        case 2:
            return KOP_HALV_FAMILY_SIOV;
        case 3:
            return KOP_HALV_FAMILY_TYPE3;
        default:
            return 0;
    }
}

// Words in the PCI configuration header are little-endian: the bytes 0x34, 0x12 give 0x1234.
uint16_t HeaderWord(const uint8_t* header, uint32_t offset) {
    return static_cast<uint16_t>(header[offset] | header[offset + 1] << 8);
}

// The shared code's MAC type of an identity, through a temporary hardware record; 0 (not
// accepted) when the record cannot be allocated or the shared code refuses the identity.
uint32_t MacTypeOfIds(uint16_t vendor, uint16_t device, uint16_t subvendor, uint16_t subdevice, uint8_t revision) {
    // halv_set_mac_type works on a complete hardware record, so one is built just for the question
    // and freed before the return. No adapter is attached to it; only the identity fields are
    // filled in.
    auto* hw = static_cast<halv_hw*>(KopAllocateMemory(sizeof(halv_hw), kAllocationFile, __LINE__));
    if (hw == nullptr) return 0;
    hw->vendor_id = vendor;
    hw->device_id = device;
    hw->subsystem_vendor_id = subvendor;
    hw->subsystem_device_id = subdevice;
    hw->revision_id = revision;
    const uint32_t mac_type = halv_set_mac_type(hw) == HALV_SUCCESS ? hw->mac_type : 0;
    KopFreeMemory(hw, kAllocationFile, __LINE__);
    return mac_type;
}

// Offsets 0 and 2 hold the vendor and device IDs, 8 the revision, 44 and 46 the subsystem IDs, as
// in a standard PCI header. The caller has to supply at least 48 bytes; a null header gives 0.
uint64_t FamilyOfHeader(const uint8_t* header) {
    if (header == nullptr) return 0;
    return FamilyOfMacType(MacTypeOfIds(HeaderWord(header, 0), HeaderWord(header, 2), HeaderWord(header, 44),
                                        HeaderWord(header, 46), header[8]));
}

// A base driver is bound to the device, and its interface is open for register transactions.
bool BaseDriverBound(KOP_ADAPTER_HANDLE handle) {
    return handle->OsDeviceContext != nullptr && handle->OsDeviceContext->InterfaceName[0] != '\0';
}
// Stricter than BaseDriverBound, which only needs an interface name: here the adapter has to be
// attached through the base driver and the socket has to be open. A socket value of 0 counts as
// not open.
bool BaseDriverInterfaceOpen(KOP_ADAPTER_HANDLE handle) {
    return handle->OsAttachMode == KOP_OS_ATTACH_BASE_DRIVER && handle->BaseDriverSocket > 0;
}

// Registers through the base driver: forced, or allowed with a bound driver while driverless.
bool UseBaseDriverRegisters(KOP_ADAPTER_HANDLE handle, uint32_t flags) {
    // Forcing wins without looking at the driver at all. The open checks separately that the
    // interface is really open and fails if it is not.
    if ((flags & KOP_INIT_FORCE_BASE_DRIVER) != 0) return true;
    return (flags & KOP_INIT_BASE_DRIVER_ACCESS) != 0 && BaseDriverBound(handle) && KopIsDriverlessMode();
}

// Frees everything the open built: the shared code's records (also in tools mode, where the
// adapter's own driver keeps the device's queues), the module's own admin rings, the register and
// flash windows and the family state.
// The transmit and receive state: what a failed start left of the queues' resources, the
// completion queue (not in tools mode) and the two queue arrays.
void FreeQueueRecords(KOP_ADAPTER_HANDLE handle, KopHalvFamilyState* state) {
    // The resources hanging off the queue arrays are freed before the arrays, since the arrays
    // lead to them. The pointers are cleared at the end, so a second run skips these steps.
    if (state->TxControl != nullptr) _KopHalvFreeTransmitResources(handle);
    if (state->RxControl != nullptr) _KopHalvFreeReceiveResources(handle);
    if (state->Hw.tools_mode == 0) {
        // A failure here is only logged: the caller is taking the adapter down and has to go on
        // freeing the rest.
        const uint32_t status = _KopHalvReleaseCompletionQueue(handle);
        if (status != KOP_SUCCESS)
            KopDebugPrint(kLogError, "Error during release of completion queue: %s\n", KopStatusTextOrUnknown(status));
    }
    if (state->TxControl != nullptr) KopFreeMemory(state->TxControl, kAllocationFile, __LINE__);
    if (state->RxControl != nullptr) KopFreeMemory(state->RxControl, kAllocationFile, __LINE__);
    state->TxControl = nullptr;
    state->RxControl = nullptr;
}

// Serves the normal release and the failed open, so the steps check whether their part was ever
// built. The order matters: queues and the admin queue are shut down while the registers can still
// be reached, the windows are unmapped next, and the state goes last because hw lives inside it.
// Neither state nor hw may be used afterwards.
void FreeAdapterState(KOP_ADAPTER_HANDLE handle, KopHalvFamilyState* state) {
    halv_hw* hw = &state->Hw;
    FreeQueueRecords(handle, state);
    halv_free_hw_records(hw);
    if (state->ControlQRunning[kAdminQueueFlag] != 0) {
        KopDebugPrint(kLogInit, "Shutting down AQ\n");
        KopShutdownAdminQ(handle);
    }
    // The shared code's shutdown leaves the rings alone in recovery mode, and frees the sideband
    // record only on families that bring it up themselves, while the extended reset restarts
    // control queue 4 on that record on every family: the module frees whatever ring memory is
    // left (in tools mode without touching the queue's registers).
    for (halv_ctl_q_info& cq : hw->cq) {
        // The count is tested for each ring separately, so a record with only one ring left has
        // just that one freed.
        if (cq.send.count != 0) halv_shutdown_sq(hw, &cq);
        if (cq.recv.count != 0) halv_shutdown_rq(hw, &cq);
    }
    KOP_FLASH_INFORMATION& flash = handle->FlashInformation;
    KopDebugPrint(kLogInit, "Unmapping register set\n");
    // FlashMappable is 1 only when the open chose direct access to the register window. With
    // registers through the base driver it stays 0 and no window is unmapped.
    if (state->FlashMappable != 0 && handle->RegisterWindow != 0) {
        KopUnmapAddress(reinterpret_cast<void*>(handle->RegisterWindow), handle->RegisterWindowPhysical,
                        KOP_HALV_REGISTER_WINDOW_SIZE);
    }
    handle->RegisterWindow = 0;
    KopDebugPrint(kLogInit, "Unmapping flash BAR\n");
    if (flash.FlashWindow != nullptr) {
        KopUnmapAddress(flash.FlashWindow, flash.FlashWindowPhysical, flash.FlashSize);
        flash.FlashWindow = nullptr;
    }
    KopDebugPrint(kLogInit, "Freeing Adapter Interface\n");
    // The handle loses its pointer before the memory is freed, so _KopHalvGetFamilyState answers
    // null from here on and cannot return freed memory.
    handle->FamilyState = nullptr;
    KopFreeMemory(state, kAllocationFile, __LINE__);
}

// A failed open after the family state exists: everything is given back before the status.
// (FreeQueueRecords is defined above FreeAdapterState.)
uint32_t FailOpen(KOP_ADAPTER_HANDLE handle, KopHalvFamilyState* state, uint32_t status) {
    FreeAdapterState(handle, state);
    return status;
}

// Fills what the shared code needs before halv_init_hw: the adapter, its identity, its bus
// position and the queue sizes. pf here is the function number of the bus location; hw->pf_id is
// filled separately.
void PrepareHardwareRecord(KOP_ADAPTER_HANDLE handle, KopHalvFamilyState* state, uint32_t pf) {
    halv_hw* hw = &state->Hw;
    hw->adapter = handle;
    hw->vendor_id = handle->Ids.VendorId;
    hw->device_id = handle->Ids.DeviceId;
    hw->subsystem_vendor_id = handle->Ids.SubsystemVendorId;
    hw->subsystem_device_id = handle->Ids.SubsystemId;
    hw->revision_id = handle->Ids.RevisionId;
    // Bits 8 to 12 of the packed location are the device number, and bits 13 to 15 the function. A
    // location of 0x4300 is device 3, function 2.
    hw->bus_device = static_cast<uint16_t>((handle->Location.Packed >> 8) & 0x1F);
    hw->bus_func = static_cast<uint8_t>(pf);
    hw->debug_mask = ~uint64_t{0};
    for (halv_ctl_q_info& cq : hw->cq) {
        // Every queue starts with the same defaults. The initialize functions may replace the
        // entry counts later but leave the buffer sizes as set here.
        cq.send_entries = kControlQEntries;
        cq.recv_entries = kControlQEntries;
        cq.send_buf_size = kControlQBufferSize;
        cq.recv_buf_size = kControlQBufferSize;
    }
    // The open raises this flag afterwards for the cases that must not reset the device, so this
    // function has to run before those tests or it would undo them.
    hw->skip_reset = 0;
}

// Looks for the external PHY of one node part number; true when found.
bool DiscoverExternalPhy(KOP_ADAPTER_HANDLE handle, uint8_t part_number, bool* go_on) {
    constexpr uint8_t kPhyNodeType = 0x20;
    const uint32_t status = _KopHalvDiscoverPhyHandle(handle, part_number, kPhyNodeType, KOP_HALV_TOPO_PHY_HANDLE);
    if (status == KOP_SUCCESS) {
        KopDebugPrint(kLogInit, "PHY Handle discovered for Node Type Number %x.\n", part_number);
        handle->ExternalPhyType = part_number;
        return true;
    }
    // A topology that simply has no such part leaves go_on true, and the caller tries the next
    // part number. Any other error clears it and ends the search.
    if (status != KOP_COULD_NOT_DETERMINE_LINK_TOPOLOGY) {
        KopDebugPrint(kLogError, "Error during looking for a link topology for Node Part Number %x.\n", part_number);
        *go_on = false;
    }
    return false;
}

// Looks for one of two external PHY parts and records the result in ExternalPhyType, where 0
// stands for neither. With the no-package flag the search is skipped and the field is left as it
// was.
void FindExternalPhy(KOP_ADAPTER_HANDLE handle, KopHalvFamilyState* state, uint32_t flags) {
    KopDebugPrint(kLogInit,
                  _KopHalvIsPhyIdNvmSupported(handle) ? "Id Eeprom supported!\n" : "Id Eeprom not supported!\n");
    if (state->Hw.no_pkg_flag != 0) return;
    handle->ExternalPhyType = 0;
    bool go_on = true;
    // The second part is tried only if the first was not found and the search did not fail, so at
    // most one part is recorded.
    if (!DiscoverExternalPhy(handle, KOP_HALV_PHY_PART_DOX, &go_on) && go_on) {
        DiscoverExternalPhy(handle, KOP_HALV_PHY_PART_AQUANTIA, &go_on);
    }
    // The function table depends on the part found, so it has to be filled again now; otherwise
    // the slots for the external PHY would still reflect the time before the search.
    _KopHalvInitAdapterFunctions(handle, flags);
    if (handle->ExternalPhyType == KOP_HALV_PHY_PART_DOX) {
        KopDebugPrint(kLogInit, "Node Part Number %x - Hobbet detected\n", KOP_HALV_PHY_PART_DOX);
    } else if (handle->ExternalPhyType == KOP_HALV_PHY_PART_AQUANTIA) {
        KopDebugPrint(kLogInit, "Node Part Number %x - Sintrel detected\n", KOP_HALV_PHY_PART_AQUANTIA);
    } else if (!go_on) {
        KopDebugPrint(kLogError, "Error during discovering PHY NVM handle \n");
    }
}

}  // namespace

// The family state hangs off the handle and is cast to this module's type without a check.
// Comparing the ReleaseAdapter slot makes sure that this module filled the table, so the state of
// a different adapter family is not read through the wrong type.
KopHalvFamilyState* _KopHalvGetOpenedFamilyState(KOP_ADAPTER_HANDLE handle) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return nullptr;
    if (handle->Functions.ReleaseAdapter != _KopHalvReleaseAdapter) return nullptr;
    return _KopHalvGetFamilyState(handle);
}

// Chooses between the register mailbox and the rings for tools commands. Registers through an open
// base driver settle it at once; otherwise a nonzero device revision is needed, and revision 0
// selects the rings. RegistersThroughBaseDriver is set while the function table is filled, so that
// has to happen first. As a side effect the revision used is stored in the hardware record.
bool _KopHalvIsToolsQInCsrs(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return false;
    halv_hw* hw = &state->Hw;
    if (BaseDriverInterfaceOpen(handle) && state->RegistersThroughBaseDriver != 0) {
        KopDebugPrint(kLogToolsQ, "Base driver is used - ToolsQ in CSRs supported.\n");
        return true;
    }
    // The platform and simulator id lists of the decision have no ids in this build's identity
    // table, so those two steps never match.
    if (handle->IntegratedDevice != 0 && hw->is_multi_port != 0 && hw->per_port_switch == 0) {
        uint32_t revision = 0;
        if (KopReadMacRegister32(handle, kIntegratedRevisionRegister, &revision) != KOP_SUCCESS || revision == 0) {
            return false;
        }
        hw->revision_id = static_cast<uint8_t>(revision);
    } else {
        if (handle->Ids.RevisionId == 0) return false;
        hw->revision_id = handle->Ids.RevisionId;
    }
    KopDebugPrint(kLogToolsQ, "Revision ID is more or equal to 1, Tools Queue in CSR \n");
    return true;
}

uint32_t _KopHalvGetAdapterFamily(KOP_ADAPTER_HANDLE /*handle*/) { return 7; }

// Shares its lookup with _KopHalvGetFamilyFromPciIds, so the two agree on every header. A null
// header, an unknown identity and a failed allocation all give false.
bool _KopHalvIsDeviceSupported(const uint8_t* header) { return FamilyOfHeader(header) != 0; }

KOP_MAC_TYPE _KopHalvGetFamilyFromPciIds(const uint8_t* header) {
    return static_cast<KOP_MAC_TYPE>(FamilyOfHeader(header));
}

// MacType is written even when the identity is refused, so after a false result it holds 0 and not
// an earlier family.
bool _KopHalvSetFamilyCode(KOP_ADAPTER_HANDLE handle) {
    const KOP_DEVICE_IDS& ids = handle->Ids;
    handle->MacType = FamilyOfMacType(
        MacTypeOfIds(ids.VendorId, ids.DeviceId, ids.SubsystemVendorId, ids.SubsystemId, ids.RevisionId));
    return handle->MacType != 0;
}

// Returns 0 when there is no family state, which is also a real function number; a caller that
// needs the difference has to check the state itself.
uint32_t _KopHalvGetPfId(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    return state == nullptr ? 0 : state->Hw.pf_id;
}

// virtual_base is read as well as written: a nonzero value is kept and nothing is mapped again. If
// the BAR address is 0 or the mapping fails it stays 0, which the open treats as missing PCIe
// resources.
void _KopHalvGetMemoryAddress(KOP_DEVICE* device, uint64_t* virtual_base, uint64_t* physical_base) {
    KopDebugPrint(kLogInit, "Entering %s.\n", __func__);
    const uint64_t physical = KopGetBarAddress(device, 0, KOP_BAR_KIND_MEMORY);
    *physical_base = physical;
    if (physical != 0 && *virtual_base == 0) {
        void* mapped = nullptr;
        if (KopMmapAddress(&mapped, physical, KOP_HALV_REGISTER_WINDOW_SIZE) == KOP_SUCCESS) {
            *virtual_base = reinterpret_cast<uint64_t>(mapped);
        }
    }
    KopDebugPrint(
        kLogInit, "PhysicalAddress=%llx (0x%llx), VirtualAddress=0x%p\n", static_cast<unsigned long long>(physical),
        static_cast<unsigned long long>(KOP_HALV_REGISTER_WINDOW_SIZE), reinterpret_cast<void*>(*virtual_base));
}

// Works out OldFirmware afresh from the firmware version in the hardware record, so it is only
// meaningful once halv_init_hw has filled those fields. Any major version other than 1 counts as
// current.
void _KopHalvSetInternalFlags(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return;
    const halv_hw* hw = &state->Hw;
    state->OldFirmware = 0;
    KopDebugPrint(kLogInit, "%s: MacType %lX FW %d.%d.%d\n", __func__, static_cast<unsigned long>(handle->MacType),
                  hw->fw_maj_ver, hw->fw_min_ver, hw->fw_patch);
    if (hw->fw_maj_ver != kOldFirmwareMajor) return;
    // Both limits are included. On the integrated family 1.16 counts as old with any patch number
    // and 1.17 does not; on the SIOV family 1.14 and 1.15.1 are old, while 1.15.2 is not.
    if (handle->MacType == KOP_HALV_FAMILY_INTEGRATED && hw->fw_min_ver <= kOldIntegratedMinor) {
        state->OldFirmware = 1;
    } else if (handle->MacType == KOP_HALV_FAMILY_SIOV &&
               (hw->fw_min_ver < kOldSiovMinor ||
                (hw->fw_min_ver == kOldSiovMinor && hw->fw_patch <= kOldSiovPatchLimit))) {
        state->OldFirmware = 1;
    }
}

uint32_t _KopHalvInitOffloadCapabilities(KOP_ADAPTER_HANDLE handle) {
    handle->OffloadCapabilities = KOP_HALV_OFFLOAD_CAPABILITIES;
    return KOP_SUCCESS;
}

// Opens the adapter: attach a family state, choose the register access, fill the function table,
// bring up the shared code, then do the optional flash, PHY and queue work. handle_out is also an
// input and must already point to a valid handle. Once the state is attached, failures leave
// through FailOpen, which frees everything built so far; a new failure path has to do the same.
uint32_t _KopHalvInitializeAdapter(KOP_DEVICE_LOCATION location, KOP_DEVICE* device, KOP_ADAPTER_HANDLE* handle_out,
                                   uint32_t init_flags) {
    const uint32_t pf = (location.Packed >> 13) & kPfNumberMask;
    KopDebugPrint(kLogInit, "Entering %s: PF%d\n", __func__, pf);
    // Refused before anything is allocated, so a plain return is enough here.
    if ((init_flags & (kFlagsConfigSpace | kFlagsIoPorts)) != 0) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = handle_out == nullptr ? nullptr : *handle_out;
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) {
        KopDebugPrint(kLogError, "Invalid adapter handle\n");
        return KOP_ADAPTER_HANDLE_INVALID;
    }
    auto* state =
        static_cast<KopHalvFamilyState*>(KopAllocateMemory(sizeof(KopHalvFamilyState), kAllocationFile, __LINE__));
    if (state == nullptr) {
        KopDebugPrint(kLogError, "Failed to allocate adapter interface\n");
        return KOP_RESOURCE_ALLOCATION_FAILED;
    }
    handle->FamilyState = state;
    halv_hw* hw = &state->Hw;
    // Register reads go through the hardware record's handle from the first one on.
    hw->adapter = handle;

    if ((init_flags & KOP_INIT_ENABLE_BUS_MASTER) != 0) KopUpdatePciCommandRegister(&handle->Location, 0);
    uint32_t flags = init_flags;
    // Asking for only one of EEPROM and flash stores both. The widened value is what the function
    // table and later calls see, since they read InitFlags and not the caller's argument.
    if ((flags & kNvmAccessFlags) != 0) flags |= kNvmAccessFlags;
    handle->InitFlags = flags;

    if (!_KopHalvSetFamilyCode(handle)) {
        KopDebugPrint(kLogError, "Mac not supported\n");
        return FailOpen(handle, state, KOP_ADAPTER_INITIALIZATION_FAILED);
    }
    if (handle->MacType == KOP_HALV_FAMILY_INTEGRATED) handle->IntegratedDevice = 1;

    state->FlashMappable = 0;
    // Direct access needs a mapped register window, and the open fails without one. Access through
    // the base driver maps nothing, and FlashMappable then stays 0.
    if (!UseBaseDriverRegisters(handle, flags)) {
        state->FlashMappable = 1;
        _KopHalvGetMemoryAddress(device, &handle->RegisterWindow, &handle->RegisterWindowPhysical);
        if (handle->RegisterWindow == 0) {
            KopDebugPrint(kLogError, "ERROR: No PCIe resources assigned\n");
            return FailOpen(handle, state, KOP_ADAPTER_INITIALIZATION_FAILED);
        }
    }
    if ((flags & KOP_INIT_FORCE_BASE_DRIVER) != 0 && !BaseDriverInterfaceOpen(handle)) {
        KopDebugPrint(kLogError, "ERROR: Base driver mode was forced when base driver is not loaded.\n");
        return FailOpen(handle, state, KOP_CONNECTION_DRIVER_FAILED);
    }
    handle->OffloadCapabilities = KOP_HALV_OFFLOAD_CAPABILITIES;
    // First of several fills: the calls below go through the table, so it has to hold something
    // now. It is filled again after the PHY search and once more near the end, when facts that
    // were still open here are known.
    _KopHalvInitAdapterFunctions(handle, flags);

    if (_KopHalvReadDebugFlashInfo(handle) != KOP_SUCCESS) {
        KopDebugPrint(kLogError, "ERROR: Failed to read NVM information.");
        return FailOpen(handle, state, KOP_ADAPTER_INITIALIZATION_FAILED);
    }

    PrepareHardwareRecord(handle, state, pf);
    // Without a package the device is not reset, and the steps that depend on it are skipped
    // later: the external PHY search, the transmit and receive setup, and the work of the start.
    if ((flags & kFlagNoPackage) != 0) {
        hw->no_pkg_flag = 1;
        hw->skip_reset = 1;
    }
    // A full initialization needs both a request for traffic and a flash that is not blank. Any
    // other open leaves the device without a reset, so attaching to read information does not
    // interrupt it.
    if ((flags & KOP_INIT_TXRX) != 0 && state->BlankFlash == 0) {
        hw->full_init = 1;
    } else {
        hw->full_init = 0;
        hw->skip_reset = 1;
    }
    // Flash or EEPROM access without firmware commands uses the tools queue and leaves the
    // adapter's regular queues alone. The choice between registers and rings has to be made before
    // halv_init_hw, because the test for a free tools queue below depends on it.
    if ((flags & kNvmAccessFlags) != 0 && (flags & KOP_INIT_FIRMWARE_COMMANDS) == 0) {
        KopDebugPrint(kLogInit, "Switch to Tools AQ for EEPROM/NVM access\n");
        hw->tools_mode = 1;
        hw->skip_reset = 1;
        hw->tools_q_in_csr = _KopHalvIsToolsQInCsrs(handle) ? 1 : 0;
    }
    const bool recovery = InRecovery(handle);
    if (recovery) hw->recovery_mode = 1;

    uint32_t status = KOP_SUCCESS;
    // With no flags, or with a blank flash, there is no firmware bring-up. Only the MAC type is
    // set, and the function number is read directly from a register.
    if (flags != 0 && state->BlankFlash == 0) {
        const bool tools_rings = hw->tools_mode != 0 && hw->tools_q_in_csr == 0;
        // Sampled before halv_init_hw: afterwards a configured register no longer tells whether
        // this open or another program configured it. It applies to the ring form only.
        const bool tools_queue_was_free = tools_rings && halv_rd32(hw, kToolsSendLen) < kToolsConfigured;
        const int32_t shared = halv_init_hw(hw);
        if (shared != HALV_SUCCESS) {
            KopDebugPrint(kLogError, "SharedStatus: %d\n", shared);
            status = KOP_ADAPTER_INITIALIZATION_FAILED;
            // A failed bring-up frees the rings it gave the tools queue but leaves the queue's
            // registers alone (they may be another program's); a queue that was free before it
            // is this open's, and is disabled before the rings' memory is reused.
            if (tools_queue_was_free && halv_rd32(hw, kToolsSendLen) >= kToolsConfigured) DisableToolsQueue(hw);
        } else {
            // halv_init_hw does not go through the initialize functions that normally set these
            // flags, so the open records the queues as running itself. FreeAdapterState and the
            // extended reset rely on them.
            state->ControlQRunning[kAdminQueueFlag] = 1;
            state->ControlQRunning[kControlQType4Flag] = 1;
            state->FirmwareInterfaceUp = 1;
            // The tools queue is released after this check on both outcomes, so it is not held
            // once the open has finished talking to the firmware; later commands take it again for
            // themselves.
            const uint32_t api = _KopHalvCheckFwApiSupport(handle);
            if (api != KOP_SUCCESS) {
                KopDebugPrint(kLogError, "Cannot check FW API version: %d\n", api);
                _KopHalvReleaseToolsAq(handle);
                return FailOpen(handle, state, KOP_ADAPTER_INITIALIZATION_FAILED);
            }
            _KopHalvReleaseToolsAq(handle);
        }
    } else if (halv_set_mac_type(hw) != HALV_SUCCESS) {
        KopDebugPrint(kLogError, "ERROR: Set MAC Type failed.\n");
        return FailOpen(handle, state, KOP_ADAPTER_INITIALIZATION_FAILED);
    } else {
        // halv_init_hw was not run on this path, so the function number has to be set here; later
        // checks depend on it.
        hw->pf_id = static_cast<uint8_t>(halv_rd32(hw, kPfNumberRegister) & kPfNumberMask);
    }

    // In recovery mode only PF 0 can be opened, and only without transmit and receive. This stands
    // ahead of the general status check, so the caller learns about the recovery mode even if the
    // bring-up failed as well.
    if (recovery) {
        if ((flags & KOP_INIT_TXRX) != 0 && hw->pf_id == 0) {
            KopDebugPrint(kLogError, "Device is in recovery mode.\n");
            return FailOpen(handle, state, KOP_ADAPTER_RECOVERY_MODE);
        }
        if (hw->pf_id != 0) {
            KopDebugPrint(kLogError, "Device is in recovery mode and PF context is not equal to zero.\n");
            return FailOpen(handle, state, KOP_INITIALIZED_ADAPTER_RECOVERY_MODE_PF);
        }
    }
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLogError, "Device not supported by SharedCode.\n");
        return FailOpen(handle, state, status);
    }

    state->StoredFlashMode = static_cast<uint8_t>(halv_rd32(hw, kDebugFlashRegister) & 1);
    if ((flags & KOP_INIT_FLASH) != 0) {
        // The flash window is a convenience: the open goes on without it.
        _KopHalvStoreFlashAddress(handle);
        _KopHalvMapAndIdFlash(handle);
    }
    // The search is tried only while the admin queue is running, which an open without flags or
    // with a blank flash never reaches.
    if (state->ControlQRunning[kAdminQueueFlag] != 0) FindExternalPhy(handle, state, flags);
    _KopHalvSetInternalFlags(handle);
    // The flash window may have been mapped since the earlier fills. If so, this fill moves the
    // flash byte reads to the window, unless registers go through the base driver, whose group is
    // stored later and replaces them.
    _KopHalvInitAdapterFunctions(handle, flags);

    // full_init already stands for a traffic request on a flash that is not blank, so only the
    // package flag is left to test.
    if (hw->no_pkg_flag == 0 && hw->full_init != 0) {
        status = _KopHalvInitializeAdapterTxRx(handle);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kLogError, "ERROR: Failed to initialized Tx/Rx structures.\n");
            return FailOpen(handle, state, status);
        }
        KopDebugPrint(kLogInit, "SWT: Initialized Tx/Rx structures.\n");
    }
    return KOP_SUCCESS;
}

namespace {

constexpr uint32_t kTxRxQueueAllocation = 0x455280;
constexpr uint32_t kTxRxQueueSetup = 0x480000;
constexpr uint32_t kPfLanTxQalloc = 0x1D2580;
constexpr uint32_t kPfLanRxQalloc = 0x1D2500;
// Bit 31 marks an allocation register as valid. Without it the queue numbers in the register mean
// nothing, and the setup stops.
constexpr uint32_t kQallocValid = 0x80000000;

// The tools queue held across a transmit/receive operation in tools mode (nothing otherwise): its
// commands go through the shared code, which does not claim the queue itself.
class TxRxToolsClaim {
public:
    // The result of the take is remembered so that the destructor does not give back a reference
    // that was never obtained. Outside tools mode the take succeeds without counting, and the
    // release does nothing either.
    explicit TxRxToolsClaim(KOP_ADAPTER_HANDLE handle)
        : Handle_(handle), Held_(_KopHalvAcquireToolsAq(handle) == KOP_SUCCESS) {}
    ~TxRxToolsClaim() {
        if (Held_) _KopHalvReleaseToolsAq(Handle_);
    }
    // A copy would release the same reference a second time, possibly while an outer user still
    // needs the queue.
    TxRxToolsClaim(const TxRxToolsClaim&) = delete;
    TxRxToolsClaim& operator=(const TxRxToolsClaim&) = delete;

private:
    KOP_ADAPTER_HANDLE Handle_;
    bool Held_;
};

// A PF the device gave no queues: transmit and receive are dropped from the handle's flags.
uint32_t NoQueueAllocation(KOP_ADAPTER_HANDLE handle) {
    // With the flag gone, a later start only marks the adapter as started, and the release skips
    // its link reset.
    handle->InitFlags &= ~KOP_INIT_TXRX;
    KopDebugPrint(kLogError, "ERROR: Queues were not allocated for this PF, disable Tx/Rx init\n");
    return KOP_CONFIGURATION_FAILED;
}

}  // namespace

uint32_t _KopHalvInitializeAdapterTxRx(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    halv_hw* hw = &state->Hw;
    // Runs before the flag test, so the maximum packet size is known even for an adapter opened
    // without traffic.
    _KopHalvCalculateMaxPacketSize(handle);
    if ((handle->InitFlags & KOP_INIT_TXRX) == 0) return KOP_SUCCESS;
    const bool type3 = hw->mac_type3_flag != 0;
    // Queue numbers are 12 bits wide on type 3 devices and 11 bits on the others, so the masks
    // allow up to 4095 or 2047.
    const uint32_t index_mask = type3 ? 0xFFF : 0x7FF;
    const uint32_t queues = halv_rd32(hw, kTxRxQueueAllocation);
    if ((queues & kQallocValid) == 0) return NoQueueAllocation(handle);
    const uint32_t first = queues & index_mask;
    // The low half holds the first queue and the high half the last one, both included; the mask
    // also removes the valid bit. With 0x800F0008 the range is 8 to 15, so the loop writes eight
    // registers from 0x480000 to 0x48001C, counted from the PF's first queue. The comparison keeps
    // the unsigned difference from wrapping.
    const uint32_t last = queues >> 16 & index_mask;
    if (first <= last)
        for (uint32_t i = 0; i <= last - first; ++i) halv_wr32(hw, kTxRxQueueSetup + 4 * i, 0x100);
    uint32_t status = _KopHalvSetPxeMode(handle, false);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLogError, "Cannot set PXE mode\n");
        return status;
    }
    // Held until the function returns, so it also covers the adapter start at the end. The start
    // takes a second reference of its own, which nests inside this one.
    TxRxToolsClaim claim(handle);
    const uint32_t tx = halv_rd32(hw, kPfLanTxQalloc);
    const uint32_t rx = halv_rd32(hw, kPfLanRxQalloc);
    if ((tx & kQallocValid) == 0 || (rx & kQallocValid) == 0) return NoQueueAllocation(handle);
    KopDebugPrint(kLogInit, "Read PFLAN_TX_QALLOC 0x%x\n", tx);
    KopDebugPrint(kLogInit, "Read PFLAN_RX_QALLOC 0x%x\n", rx);
    state->FirstTxQueue = tx & 0x3FFF;
    state->FirstRxQueue = rx & index_mask;
    // The hardware record names no single-queue capability: the counts are the PF's allocation.
    const uint32_t tx_last = tx >> 16 & 0x3FFF;
    const uint32_t rx_last = rx >> 16 & index_mask;
    // Both ends are included, so first 0 and last 7 make 8 queues. A last queue below the first
    // gives 0 and not a wrapped count, and the check below refuses it.
    state->TxQueueCount = tx_last >= state->FirstTxQueue ? tx_last - state->FirstTxQueue + 1 : 0;
    state->RxQueueCount = rx_last >= state->FirstRxQueue ? rx_last - state->FirstRxQueue + 1 : 0;
    KopDebugPrint(kLogInit, "Queue Counts: Tx = %d, Rx = %d\n", state->TxQueueCount, state->RxQueueCount);
    state->TxControl = static_cast<KopHalvTxControl*>(
        KopAllocateMemory(state->TxQueueCount * sizeof(KopHalvTxControl), kAllocationFile, __LINE__));
    state->RxControl = static_cast<KopHalvRxControl*>(
        KopAllocateMemory(state->RxQueueCount * sizeof(KopHalvRxControl), kAllocationFile, __LINE__));
    // One test covers failed allocations and empty queue ranges. Nothing is freed here: whatever
    // was allocated is already in the state, and the failed open frees it from there.
    if (state->TxControl == nullptr || state->RxControl == nullptr || state->TxQueueCount == 0 ||
        state->RxQueueCount == 0) {
        KopDebugPrint(kLogError, "ERROR: allocating memory for Tx/Rx control structures\n");
        return KOP_RESOURCE_ALLOCATION_FAILED;
    }
    std::memset(state->TxControl, 0, state->TxQueueCount * sizeof(KopHalvTxControl));
    std::memset(state->RxControl, 0, state->RxQueueCount * sizeof(KopHalvRxControl));
    _KopHalvSetDefaultLinkSettings(handle, &handle->LinkSettings);
    // Failures to stop LLDP and to clear the event mask are logged and do not stop the setup. A
    // missing port record counts as a failed clear, because the null test comes first.
    if (halv_aq_stop_lldp(hw, false, false, nullptr) != HALV_SUCCESS)
        KopDebugPrint(kLogError, "ERROR: disable LLDP agent failed\n");
    if (hw->port_info == nullptr || halv_aq_set_event_mask(hw, hw->port_info->lport, 0, nullptr) != HALV_SUCCESS)
        KopDebugPrint(kLogError, "Cannot clear Link Status Event masks.\n");
    status = KopStartAdapter(handle);
    if (status != KOP_SUCCESS) KopDebugPrint(kLogError, "ERROR: Starting adapter failed\n");
    return status;
}

// Succeeds on a handle without a family state, so a second release does nothing. The stop and the
// link reset need the state and therefore come before it is freed.
uint32_t _KopHalvReleaseAdapter(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_SUCCESS;
    // A failed stop is logged and the release goes on, since the state has to be freed either way.
    if (KopStopAdapter(handle) != KOP_SUCCESS) KopDebugPrint(kLogError, "Stopping adapter failed\n");
    // Runs only when the process is not in driverless mode and the adapter was opened for traffic.
    // The link is set back to autonegotiation without loopback, so a forced speed or a loopback
    // chosen during the session does not outlast it.
    if (!KopIsDriverlessMode() && (handle->InitFlags & KOP_INIT_TXRX) != 0) {
        KOP_LINK_SETTINGS settings{};
        settings.Size = 0;
        settings.AutoNegEnabled = 1;
        settings.AutoNegAdvertisedSpeedDuplex = 0x8000;
        settings.AutoNegAdvertisedFlowControl = 3;
        settings.ForcedSpeedDuplex = 0x8000;
        settings.LoopbackMode = 0;
        settings.FamilyFlag = 1;
        settings.FamilyWord = 5;
        settings.FecMode = 1;
        // The link state that follows is not read back.
        if (KopResetLink(handle, &settings, nullptr) != KOP_SUCCESS) {
            KopDebugPrint(kLogError, "Link reset on release failed \n");
        }
    }
    FreeAdapterState(handle, state);
    return KOP_SUCCESS;
}

// Starts traffic in a fixed order: buffers and descriptors, the default VSI, the rings in
// hardware, the frame size, then promiscuous mode. It returns at once when already started. A
// failed step does not undo the ones before it; FreeQueueRecords frees those resources when the
// state is taken down.
uint32_t _KopHalvStartAdapter(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (state->Started != 0) return KOP_SUCCESS;
    // Without traffic or without a package there is nothing to set up, but the mark is still set
    // so that repeated starts return early.
    if ((handle->InitFlags & KOP_INIT_TXRX) == 0 || state->Hw.no_pkg_flag != 0) {
        state->Started = 1;
        return KOP_SUCCESS;
    }
    halv_hw* hw = &state->Hw;
    TxRxToolsClaim claim(handle);
    uint32_t status = KopAllocateTransmitResources(handle, 0xFFFFFFFF, 0);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLogError, "ERROR: Failed to allocate TX resources 0x%X\n", status);
        return status;
    }
    status = KopAllocateReceiveResources(handle, 0xFFFFFFFF, 0);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLogError, "ERROR: Failed to allocate RX resources 0x%X\n", status);
        return status;
    }
    status = _KopHalvSetupDefaultVsi(handle);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLogError, "ERROR: Could not set default Vsi context.\n");
        return status;
    }
    KopDebugPrint(kLogInit, "Setting up tx/rx resources and programming HW descriptor ring locations\n");
    status = _KopHalvSetupTxRxResources(handle);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLogError, "ERROR: Setup TX and RX resources failed: %s\n", KopStatusTextOrUnknown(status));
        return status;
    }
    const int32_t shared = halv_aq_set_mac_cfg(hw, KOP_HALV_MAX_FRAME, false, nullptr);
    if (shared != HALV_SUCCESS) {
        KopDebugPrint(kLogError, "ERROR: Failed to set mac config (SC %d)\n", shared);
        return KOP_SUCCESS;
    }
    status = KopSetPromiscuousMode(handle, 7);
    // A failure of promiscuous mode depends on the device: type 3 ignores it silently, a default
    // device logs it and carries on, and any other device fails the start.
    if (status != KOP_SUCCESS && hw->mac_type3_flag == 0) {
        KopDebugPrint(kLogError, "ERROR: Setup promiscuous mode failed 0x%X\n", status);
        if (hw->is_default_device == 0) return status;
    }
    state->Started = 1;
    return KOP_SUCCESS;
}

// Undoes the start. All steps run even if an earlier one fails, so as much as possible is given
// back; their failures are logged, and only the VSI cleanup decides the returned status. Started
// is cleared in every case, so the next start does its full work again.
uint32_t _KopHalvStopAdapter(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t status = KOP_SUCCESS;
    if (state->Started != 0 && (handle->InitFlags & KOP_INIT_TXRX) != 0) {
        halv_hw* hw = &state->Hw;
        TxRxToolsClaim claim(handle);
        uint32_t result = KopSetPromiscuousMode(handle, 0);
        if (result != KOP_SUCCESS && hw->mac_type3_flag == 0)
            KopDebugPrint(kLogError, "ERROR: Disable promiscuous mode failed 0x%X\n", result);
        result = KopFreeTransmitResources(handle);
        if (result != KOP_SUCCESS)
            KopDebugPrint(kLogError, "Error during release of transmit resources: %s\n", KopStatusTextOrUnknown(result));
        result = KopFreeReceiveResources(handle);
        if (result != KOP_SUCCESS)
            KopDebugPrint(kLogError, "Error during release of receive resources: %s\n", KopStatusTextOrUnknown(result));
        status = _KopHalvCleanupDefaultVsi(handle);
        if (status != KOP_SUCCESS)
            KopDebugPrint(kLogError, "Error during cleanup VSI state: %s\n", KopStatusTextOrUnknown(status));
        if (state->ControlQRunning[kAdminQueueFlag] != 0 && hw->port_info != nullptr) {
            // The setup cleared the link event mask to 0; the stop sets it to 0x1FFE. This needs a
            // running admin queue and a port record.
            const int32_t shared = halv_aq_set_event_mask(hw, hw->port_info->lport, 0x1FFE, nullptr);
            if (shared != HALV_SUCCESS) KopDebugPrint(kLogError, "Error while setting link event mask %d\n", shared);
        }
    }
    state->Started = 0;
    return status;
}

// Chooses the reset from the flash mode. A blank flash gets a global reset and the global-blank
// mode gets none at all, though success is returned. Otherwise a multi-port device gets a core
// reset and a single-port device resets just its PF.
uint32_t _KopHalvResetAdapter(KOP_ADAPTER_HANDLE handle) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    const uint32_t mode = KopGetFlashProgrammingMode(handle);
    if (mode == HALV_FLASH_MODE_BLANK) return KopResetAdapterEx(handle, kResetTypeGlobal);
    if (mode == HALV_FLASH_MODE_GLOBAL_BLANK) return KOP_SUCCESS;
    return KopResetAdapterEx(handle, state->Hw.is_multi_port != 0 ? kResetTypeCore : kResetTypePf);
}

namespace {

// The API's reset types and the shared code's requests are numbered separately, so they must not
// be passed on without this step. The activation type and unknown types give kResetRequestNone.
uint32_t ResetRequestOfType(uint32_t type) {
    switch (type) {
        case kResetTypeEmp:
            return HALV_RESET_EMPR;
        case kResetTypeGlobal:
            return HALV_RESET_GLOBR;
        case kResetTypeCore:
            return HALV_RESET_CORER;
        case kResetTypePf:
            return HALV_RESET_PFR;
        default:
            return kResetRequestNone;
    }
}

// Only HALV_ERR_RESET_FAILED is reported as a failed reset; every other error is taken as a
// request the shared code would not accept.
uint32_t MapResetStatus(int32_t status) {
    if (status == HALV_SUCCESS) return KOP_SUCCESS;
    return status == HALV_ERR_RESET_FAILED ? KOP_ADAPTER_RESET_FAILED : KOP_INVALID_PARAMETER;
}

}  // namespace

uint32_t _KopHalvResetAdapterEx(KOP_ADAPTER_HANDLE handle, uint32_t reset_type) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    halv_hw* hw = &state->Hw;
    // The PF-reset refusal of a device in switch mode has no device to apply to in this build: no
    // identity row names a switch-mode device.
    const uint32_t request = ResetRequestOfType(reset_type);
    // An adapter opened without flags never brought up its queues, so the device is reset directly
    // with nothing to stop or restart.
    if (handle->InitFlags == 0) return MapResetStatus(halv_reset(hw, request));
    // Comes before the queues are shut down, because stopping still sends admin commands, such as
    // the one for the event mask.
    KopStopAdapter(handle);
    if (reset_type == kResetTypeActivate) {
        if (state->ControlQRunning[kAdminQueueFlag] == 0) {
            KopDebugPrint(kLogError, "Admin Q is not enabled \n");
            return KOP_SUCCESS;
        }
        const uint32_t status = _KopHalvActivateNewFirmware(handle);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kLogError, "EMP Reset was not successfull - new FW was not activated.\n");
            return status;
        }
        if (hw->tools_q_in_csr != 0) return KOP_SUCCESS;
    }
    // The queues are taken down only outside driverless mode. The two markers remember which ones
    // were really running, so that afterwards exactly those are started again, the admin queue
    // first.
    const bool driverless = KopIsDriverlessMode();
    bool admin_down = false;
    bool type4_down = false;
    if (!driverless) {
        if (state->ControlQRunning[kAdminQueueFlag] != 0) {
            const uint32_t status = KopShutdownControlQ(handle, HALV_CTL_Q_ADMIN);
            if (status != KOP_SUCCESS) return status;
            admin_down = true;
        }
        if (state->ControlQRunning[kControlQType4Flag] != 0) {
            const uint32_t status = KopShutdownControlQ(handle, kControlQType4);
            if (status != KOP_SUCCESS) return status;
            type4_down = true;
        }
    }
    // Activating new firmware has already reset the device's firmware, so a second reset is not
    // requested for that type.
    if (reset_type != kResetTypeActivate) {
        const uint32_t status = MapResetStatus(halv_reset(hw, request));
        if (status != KOP_SUCCESS) return status;
    }
    if (admin_down) {
        // The depth is read back from the record, so the queue returns with the size it had before
        // the reset.
        const uint32_t status = KopInitializeAdminQ(handle, hw->cq[HALV_CQ_ADMIN].send_entries);
        if (status != KOP_SUCCESS) return status;
    }
    if (type4_down) {
        const uint32_t status = KopInitializeControlQ(handle, kControlQType4, hw->cq[HALV_CQ_SB].send_entries);
        if (status != KOP_SUCCESS) return status;
    }
    if ((handle->InitFlags & KOP_INIT_TXRX) == 0) return KOP_SUCCESS;
    // The firmware came back from its reset with a default tree: the ports' records are built again
    // from it (the old records go first, or the rebuild would find the port already set up).
    if (reset_type == kResetTypeActivate && hw->port_info != nullptr) {
        // A multi-port device keeps HALV_MAX_PORTS records in one array, other devices a single
        // one. Ports without a tree were never set up and are skipped.
        const uint32_t ports = hw->is_multi_port != 0 ? HALV_MAX_PORTS : 1;
        for (uint32_t i = 0; i < ports; ++i) {
            halv_port_info* port = &hw->port_info[i];
            if (port->root == nullptr) continue;
            halv_sched_clear_port(port);
            if (halv_sched_init_port(port) != HALV_SUCCESS) {
                KopDebugPrint(kLogError, "Re-initializing port scheduler failed\n");
                return KOP_ADAPTER_RESET_FAILED;
            }
        }
    }
    // The device starts again with empty rings after the reset, so the queue selection and the
    // transmit buffers go back to their beginnings before the start.
    state->CurrentTxQueue = 0;
    state->CurrentRxQueue = 0;
    _KopResetTransmitBuffers(handle);
    const uint32_t status = KopStartAdapter(handle);
    // Runs even if the start failed, so queue 0 is selected either way; the status returned is
    // that of the start.
    KopSetCurrentTxQueue(handle, 0);
    KopSetCurrentRxQueue(handle, 0);
    return status;
}

// ---- adapter function table ----
//
// The fill is ordered groups of rows under facts about the adapter: a later group overwrites what
// an earlier one stored. Slots that no group writes keep what they held (empty after the handle
// was built), so the device core answers "Not Implemented" for them.

namespace halv_fill {

// Facts the fill works out about the adapter.
enum HalvFillFact : uint64_t {
    kFirmwareCommands = 1u << 0,     // stored init flags 0x10000000 or above
    kEeprom = 1u << 1,               // stored init flag KOP_INIT_EEPROM
    kFlash = 1u << 2,                // stored init flag KOP_INIT_FLASH
    kTxRx = 1u << 3,                 // stored init flag KOP_INIT_TXRX
    kSpiMode = 1u << 4,              // flash programming mode 4
    kSpiPath = 1u << 5,              // mode 1 or 4
    kFirmwarePath = 1u << 6,         // mode 0 or 1
    kGlobalBlank = 1u << 7,          // mode 5
    kFlashWindow = 1u << 8,          // the flash window is mapped
    kAltRam = 1u << 9,               // stored flags, and not driverless or the tools queue in CSR
    kBaseDriverRegisters = 1u << 10, // registers through the base driver
    kDoxPhy = 1u << 11,              // external PHY part '1'
    kAquantiaPhy = 1u << 12,         // external PHY part '2'
};

// Always: lifetime, registers, firmware state, packages, firmware debug dump and log, clock
// hardware, image validation and minimum security revisions. Stored before the flash programming
// mode is read, because that read goes through the table.
const KopFillRow kAlwaysRows[] = {
    KOP_FILL(InitAdapterFunctions, _KopHalvInitAdapterFunctions),
    KOP_FILL(InitializeAdapter, _KopHalvInitializeAdapter),
    KOP_FILL(ReleaseAdapter, _KopHalvReleaseAdapter),
    KOP_FILL(StartAdapter, _KopHalvStartAdapter),
    KOP_FILL(StopAdapter, _KopHalvStopAdapter),
    KOP_FILL(ResetAdapter, _KopHalvResetAdapter),
    KOP_FILL(ResetAdapterEx, _KopHalvResetAdapterEx),
    KOP_FILL(GetAdapterFamily, _KopHalvGetAdapterFamily),
    KOP_FILL(GetRegisterSetAddress, _KopHalvGetRegisterSetAddress),
    KOP_FILL(ReadMacRegister32, _KopHalvReadMacRegister32),
    KOP_FILL(WriteMacRegister32, _KopHalvWriteMacRegister32),
    KOP_FILL(ReadMsixMemory32, _KopGenericReadMsixMemory32),
    KOP_FILL(WriteMsixMemory32, _KopGenericWriteMsixMemory32),
    KOP_FILL(SetInterrupts, _KopHalvSetInterrupts),
    KOP_FILL(GetFirmwareStatus, _KopHalvGetFirmwareStatus),
    KOP_FILL(BlinkAdapterLed, _KopHalvBlinkAdapterLed),
    KOP_FILL(BlinkAdapterLeds, _KopHalvBlinkAdapterLed),
    KOP_FILL(GetFirmwareRecoveryMode, _KopHalvGetFirmwareRecoveryMode),
    KOP_FILL(GetFirmwareVersion, _KopHalvGetFirmwareVersion),
    KOP_FILL(FindPfaSubmoduleOffsetInBuffer, _KopHalvFindPfaSubmoduleOffsetInBuffer),
    KOP_FILL(GetTlvOffset, _KopHalvGetTlvOffset),
    KOP_FILL(GetTlvSize, _KopHalvGetTlvSize),
    KOP_FILL(GetTlvsFromPfa, _KopHalvGetTlvsFromPfa),
    KOP_FILL(GetPfa, _KopHalvGetPfa),
    KOP_FILL(FindPfaSubmoduleInBuffer, _KopHalvFindPfaSubmoduleInBuffer),
    KOP_FILL(WriteActivate, _KopHalvWriteActivate),
    KOP_FILL(SetWakeUpFilters, _KopHalvSetWakeUpFilters),
    KOP_FILL(ClearWakeUpStatus, _KopHalvClearWakeUpStatus),
    KOP_FILL(GetWakeUpStatus, _KopHalvGetWakeUpStatus),
    KOP_FILL(GetFwLockdownSupport, _KopHalvGetFwLockdownSupport),
    KOP_FILL(GetFwLockdownStatus, _KopHalvGetFwLockdownStatus),
    KOP_FILL(GetMsiCapabilities, _KopGenericGetMsiCapabilities),
    KOP_FILL(IsFpgaDevice, _KopHalvIsFpgaDevice),
    KOP_FILL(ReadSerialNumber, _KopHalvReadSerialNumber),
    KOP_FILL(GetFlashProgrammingMode, _KopHalvGetFlashProgrammingMode),
    KOP_FILL(GetFlashImageType, _KopHalvGetFlashImageType),
    KOP_FILL(ActivateNewFirmware, _KopHalvActivateNewFirmware),
    KOP_FILL(IsPendingUpdate, _KopHalvIsPendingUpdate),
    KOP_FILL(IsEomDone, _KopHalvIsEomDone),
    KOP_FILL(PrepareUpdate, _KopHalvPrepareUpdate),
    KOP_FILL(GetRequiredResetLevel, _KopHalvGetRequiredResetLevel),
    KOP_FILL(IsResetRestrictionSupported, _KopHalvIsResetRestrictionSupported),
    KOP_FILL(IsNvmUnifiedUpdateSupported, _KopHalvIsNvmUnifiedUpdateSupported),
    KOP_FILL(IsTxTopoSchedEnabled, _KopHalvIsTxTopoSchedEnabled),
    KOP_FILL(WriteFlexpakPackage, _KopHalvWriteFlexpakPackage),
    KOP_FILL(ReadFlexpakPackageSelected, _KopHalvReadFlexpakPackageSelected),
    KOP_FILL(GetFlexpakPackageInfo, _KopHalvGetFlexpakPackageInfo),
    KOP_FILL(GetFlexpakPackageInfoFromBuffer, _KopHalvGetFlexpakPackageInfoFromBuffer),
    KOP_FILL(TestFlexpakPackage, _KopHalvTestFlexpakPackage),
    KOP_FILL(IsFwDebugDumpClusterAvailable, _KopHalvIsFwDebugDumpClusterAvailable),
    KOP_FILL(InitializeFwDebugDump, _KopHalvInitializeFwDebugDump),
    KOP_FILL(AcquireFwDebugDump, _KopHalvAcquireFwDebugDump),
    KOP_FILL(GetDebugDumpClusterId, _KopHalvGetDebugDumpClusterId),
    KOP_FILL(SetFwLogConfiguration, _KopHalvSetFwLogConfiguration),
    KOP_FILL(GetFwLogConfiguration, _KopHalvGetFwLogConfiguration),
    KOP_FILL(StartFwLogAcquisition, _KopHalvStartFwLogAcquisition),
    KOP_FILL(AcquireFwLogs, _KopHalvAcquireFwLogs),
    KOP_FILL(StopFwLogAcquisition, _KopHalvStopFwLogAcquisition),
    KOP_FILL(ResetFwLog, _KopHalvResetFwLog),
    KOP_FILL(IsCguConfigSupported, _KopHalvIsCguConfigSupported),
    KOP_FILL(GetSmaConfiguration, _KopHalvGetSmaConfiguration),
    KOP_FILL(SetSmaConfiguration, _KopHalvSetSmaConfiguration),
    KOP_FILL(GetPhyRecoveredClockOutput, _KopHalvGetPhyRecoveredClockOutput),
    KOP_FILL(SetPhyRecoveredClockOutput, _KopHalvSetPhyRecoveredClockOutput),
    KOP_FILL(GetCguAbilities, _KopHalvGetCguAbilities),
    KOP_FILL(GetCguInfo, _KopHalvGetCguInfo),
    KOP_FILL(GetCguInputConfig, _KopHalvGetCguInputConfig),
    KOP_FILL(SetCguInputConfig, _KopHalvSetCguInputConfig),
    KOP_FILL(GetCguOutputConfig, _KopHalvGetCguOutputConfig),
    KOP_FILL(SetCguOutputConfig, _KopHalvSetCguOutputConfig),
    KOP_FILL(SetCguOutputConfigEx, _KopHalvSetCguOutputConfigEx),
    KOP_FILL(GetCguReferencePriority, _KopHalvGetCguReferencePriority),
    KOP_FILL(SetCguReferencePriority, _KopHalvSetCguReferencePriority),
    KOP_FILL(GetCguInputName, _KopHalvGetCguInputName),
    KOP_FILL(GetCguDpllStatus, _KopHalvGetCguDpllStatus),
    KOP_FILL(IsGpsPresent, _KopHalvIsGpsPresent),
    KOP_FILL(GpsGetInfo, _KopHalvGpsGetInfo),
    KOP_FILL(GpsReadData, _KopHalvGpsReadData),
    KOP_FILL(GpsGetRfBlockState, _KopHalvGpsGetRfBlockState),
    KOP_FILL(GpsSendConfig, _KopHalvGpsSendConfig),
    KOP_FILL(ValidateImageForUpdate, _KopHalvValidateImageForUpdate),
    KOP_FILL(ValidateModuleForUpdate, _KopHalvValidateModuleForUpdate),
    KOP_FILL(IsOptInSupported, _KopHalvIsOptInSupported),
    KOP_FILL(UpdateMinimalSecurityRevision, _KopHalvUpdateMinimalSecurityRevision),
    KOP_FILL(IsSecurityCheckDisabled, _KopHalvIsSecurityCheckDisabled),
};

// Firmware interface with the shadow RAM: the MAC address through the shadow RAM...
const KopFillRow kFirmwareMacAddressRows[] = {
    KOP_FILL(SetMacAddress, _KopHalvSetAdapterMacAddress),
    KOP_FILL(ReadAdapterMacAddress, _KopHalvReadAdapterMacAddress),
};

// ...which the firmware's own pair replaces except in SPI mode; the admin and control queues.
const KopFillRow kFirmwareInterfaceRows[] = {
    KOP_FILL_IF(KopFillUnless(kSpiMode), SetMacAddress, _KopHalvSetAdapterMacAddressAq),
    KOP_FILL_IF(KopFillUnless(kSpiMode), ReadAdapterMacAddress, _KopHalvReadAdapterMacAddressAq),
    KOP_FILL(InitializeAdminQ, _KopHalvInitializeAdminQ),
    KOP_FILL(ShutdownAdminQ, _KopHalvShutdownAdminQ),
    KOP_FILL(SendAdminQCmd, _KopHalvSendAdminQCmd),
    KOP_FILL(ClearSendAdminQ, _KopHalvClearSendAdminQ),
    KOP_FILL(ReceiveAdminQCmd, _KopHalvReceiveAdminQCmd),
    KOP_FILL(ReadNvmFeatureConfig, _KopHalvReadNvmFeatureConfig),
    KOP_FILL(WriteNvmImmediateFields, _KopHalvWriteNvmImmediateFields),
    KOP_FILL(WriteNvmFeatureConfig, _KopHalvWriteNvmFeatureConfig),
    KOP_FILL(ReadNvmImmediateFields, _KopHalvReadNvmImmediateFields),
    KOP_FILL(SaveFactorySettings, _KopHalvSaveFactorySettings),
    KOP_FILL(CheckFwApiSupport, _KopHalvCheckFwApiSupport),
    KOP_FILL(InitializeControlQ, _KopHalvInitializeControlQ),
    KOP_FILL(ShutdownControlQ, _KopHalvShutdownControlQ),
    KOP_FILL(SendControlQCmd, _KopHalvSendControlQCmd),
    KOP_FILL(ClearSendControlQ, _KopHalvClearSendControlQ),
    KOP_FILL(ReceiveControlQCmd, _KopHalvReceiveControlQCmd),
    KOP_FILL(IsControlQSupported, _KopHalvIsControlQSupported),
};

// Shadow RAM; on a blank flash (SPI mode) the MAC-address rewrite and the checksum update go
// through the SPI controller.
const KopFillRow kShadowRamRows[] = {
    KOP_FILL(GetEepromSize, _KopHalvGetShadowRamSize),
    KOP_FILL(GetEepromVersion, _KopHalvGetEepromVersion),
    KOP_FILL(GetEepromVersionEx, _KopHalvGetEepromVersionEx),
    KOP_FILL(IsShadowRamWordAPointer, _KopHalvIsShadowRamWordAPointer),
    KOP_FILL(ReadETrackId, _KopHalvReadETrackId),
    KOP_FILL(WriteETrackId, _KopHalvWriteETrackId),
    KOP_FILL(ReadPartNumberString, _KopHalvReadPartNumberString),
    KOP_FILL(WriteEeprom16, _KopHalvWriteShadowRam16),
    KOP_FILL(ReadEeprom16, _KopHalvReadShadowRam16),
    KOP_FILL(ReadEepromBuffer16, _KopHalvReadShadowRamBuffer16),
    KOP_FILL(ValidateEepromChecksum, _KopHalvVerifyShadowRamSwChecksum),
    KOP_FILL(CalculateEepromChecksum, _KopHalvCalculateShadowRamSwChecksum),
    KOP_FILL(WriteEepromImage, _KopHalvWriteShadowRamImage),
    KOP_FILL(WriteSharedEepromImage, _KopHalvWriteSharedShadowRamImage),
    KOP_FILL(ReadMacAddressFromEeprom, _KopHalvReadMacAddressFromEeprom),
    KOP_FILL(ReadMacAddressByIndex, _KopHalvReadMacAddressByIndex),
    KOP_FILL(WriteMacAddressToEeprom, _KopHalvWriteMacAddressToEeprom),
    KOP_FILL(GetNetlistVersion, _KopHalvGetNetlistVersion),
    KOP_FILL_IF(KopFillIf(kSpiMode), WriteMacAddressByIndex, _KopHalvSpiWriteMacAddressByIndex),
    KOP_FILL_IF(KopFillIf(kSpiMode), UpdateEepromChecksum, _KopHalvSpiUpdateChecksum),
    KOP_FILL_IF(KopFillIf(kSpiMode), WriteSharedFlashImageEx, _KopHalvSpiWriteFlashImageEx),
    KOP_FILL_IF(KopFillUnless(kSpiMode), WriteMacAddressByIndex, _KopHalvWriteMacAddressByIndex),
    KOP_FILL_IF(KopFillUnless(kSpiMode), UpdateEepromChecksum, _KopHalvUpdateShadowRamSwChecksum),
};

// Flash. The global-blank mode reads, verifies, erases and writes by bit-banging; the byte reads
// go through the mapped window, else the SPI controller on its path, else the firmware.
const KopFillRow kFlashRows[] = {
    KOP_FILL(AcquireFlashOwnership, _KopHalvAcquireFlashOwnership),
    KOP_FILL(ReleaseFlashOwnership, _KopHalvReleaseFlashOwnership),
    KOP_FILL_IF(KopFillUnless(kGlobalBlank), ReadFlashImage, _KopHalvReadFlashImageByPages),
    KOP_FILL_IF(KopFillUnless(kGlobalBlank), VerifyFlash, _KopVerifyFlash),
    KOP_FILL_IF(KopFillIf(kGlobalBlank), ReadFlashImage, _KopHalvBitBangReadFlashImage),
    KOP_FILL_IF(KopFillIf(kGlobalBlank), VerifyFlash, _KopHalvBitBangVerifyFlash),
    KOP_FILL_IF(KopFillIf(kGlobalBlank), EraseFlashImage, _KopHalvBitBangEraseFlashImage),
    KOP_FILL_IF(KopFillIf(kGlobalBlank), WriteFlashImage, _KopHalvBitBangWriteFlashImage),
    KOP_FILL_IF(KopFillIf(kGlobalBlank), WriteSharedFlashImageEx, _KopHalvBitBangWriteSharedFlashImageEx),
    KOP_FILL(IsFlashModuleSupported, _KopHalvIsFlashModuleSupported),
    KOP_FILL(IsFlashModuleSigned, _KopHalvIsFlashModuleSigned),
    KOP_FILL(GetFlashModuleSizeFromBuffer, _KopHalvGetFlashModuleSizeFromBuffer),
    KOP_FILL(GetModuleFromComboImage, _KopHalvGetModuleFromComboImage),
    KOP_FILL_IF(KopFillIf(kFlashWindow), ReadFlash8, KopMemReadFlash8),
    KOP_FILL_IF(KopFillIf(kFlashWindow), ReadFlash16, KopMemReadFlash16),
    KOP_FILL_IF(KopFillIf(kFlashWindow), ReadFlash32, KopMemReadFlash32),
    KOP_FILL_IF(KopFillIf(kSpiPath, kFlashWindow), ReadFlash8, _KopHalvSpiReadFlash8),
    KOP_FILL_IF(KopFillIf(kSpiPath, kFlashWindow), ReadFlash16, _KopHalvSpiReadFlash16),
    KOP_FILL_IF(KopFillIf(kSpiPath, kFlashWindow), ReadFlash32, _KopHalvSpiReadFlash32),
    KOP_FILL_IF(KopFillUnless(kFlashWindow | kSpiPath), ReadFlash8, _KopHalvReadFlash8),
    KOP_FILL_IF(KopFillUnless(kFlashWindow | kSpiPath), ReadFlash16, _KopHalvReadFlash16),
    KOP_FILL_IF(KopFillUnless(kFlashWindow | kSpiPath), ReadFlash32, _KopHalvReadFlash32),
};

// Flash through the SPI controller (debug and SPI modes).
const KopFillRow kFlashSpiPathRows[] = {
    KOP_FILL(GetFlashSize, _KopHalvSpiGetFlashSize),
    KOP_FILL(EraseFlashImage, _KopHalvSpiEraseFlashImage),
    KOP_FILL(WriteFlashImage, _KopHalvSpiWriteFlashImage),
    KOP_FILL(WriteFlashImageEx, _KopHalvSpiWriteFlashImageEx),
};

// Flash modules through the firmware (firmware and debug modes).
const KopFillRow kFlashFirmwarePathRows[] = {
    KOP_FILL(GetFlashModuleSize, _KopHalvGetFlashModuleSize),
    KOP_FILL(GetFlashModulePointer, _KopHalvGetFlashModulePointerOffset),
    KOP_FILL(GetFlashModuleOffset, _KopHalvGetFlashModuleOffset),
    KOP_FILL(ReadFlashModule, _KopHalvReadFlashModule),
    KOP_FILL(ReadFlashBuffer, _KopHalvReadFlashBuffer),
    KOP_FILL(VerifyNvm, _KopHalvVerifyNvm),
    KOP_FILL(VerifyNvmModule, _KopGenericVerifyNvmModule),
    KOP_FILL(UpdateFlashModule, _KopHalvUpdateFlashModule),
    KOP_FILL(UpdateFlashModuleEx, _KopHalvUpdateFlashModuleEx),
    KOP_FILL(WriteSharedFlashImageEx, _KopHalvWriteSharedFlashImageEx),
};

// Alternate RAM.
const KopFillRow kAltRamRows[] = {
    KOP_FILL(ReadAltRam32, _KopHalvReadAltRam32),
    KOP_FILL(WriteAltRam32, _KopHalvWriteAltRam32),
    KOP_FILL(GetAltRamSize, _KopHalvGetAltRamSize),
};

// Registers through the base driver; the flash byte reads then go through the firmware.
const KopFillRow kBaseDriverRegistersRows[] = {
    KOP_FILL(ReadMacRegister32, _KopBaseDriverReadRegister32),
    KOP_FILL(WriteMacRegister32, _KopBaseDriverWriteRegister32),
    KOP_FILL_IF(KopFillIf(kFlash), ReadFlash8, _KopHalvReadFlash8),
    KOP_FILL_IF(KopFillIf(kFlash), ReadFlash16, _KopHalvReadFlash16),
    KOP_FILL_IF(KopFillIf(kFlash), ReadFlash32, _KopHalvReadFlash32),
};

// Transmit and receive, with their link slots.
const KopFillRow kTransmitReceiveRows[] = {
    KOP_FILL(AllocateTransmitResources, _KopHalvAllocateTransmitResources),
    KOP_FILL(AllocateReceiveResources, _KopHalvAllocateReceiveResources),
    KOP_FILL(FreeTransmitResources, _KopHalvFreeTransmitResources),
    KOP_FILL(FreeReceiveResources, _KopHalvFreeReceiveResources),
    KOP_FILL(FreeReceiveResourcesPerQueue, _KopHalvFreeReceiveResourcesPerQueue),
    KOP_FILL(GetTxResourceAllocationAmount, _KopHalvGetTxResourceAllocationAmount),
    KOP_FILL(GetRxResourceAllocationAmount, _KopHalvGetRxResourceAllocationAmount),
    KOP_FILL(GetTxControlStructure, _KopHalvGetTxControlStructure),
    KOP_FILL(GetRxControlStructure, _KopHalvGetRxControlStructure),
    KOP_FILL(GetTxControlStructureForQueue, _KopHalvGetTxControlStructureForQueue),
    KOP_FILL(GetRxControlStructureForQueue, _KopHalvGetRxControlStructureForQueue),
    KOP_FILL(SetRxDescriptorType, _KopHalvSetRxDescriptorType),
    KOP_FILL(GetRxDescriptorType, _KopHalvGetRxDescriptorType),
    KOP_FILL(GetTxQueueCount, _KopHalvGetTxQueueCount),
    KOP_FILL(GetRxQueueCount, _KopHalvGetRxQueueCount),
    KOP_FILL(GetCurrentTxQueue, _KopHalvGetCurrentTxQueue),
    KOP_FILL(GetCurrentRxQueue, _KopHalvGetCurrentRxQueue),
    KOP_FILL(SetCurrentTxQueue, _KopHalvSetCurrentTxQueue),
    KOP_FILL(SetCurrentRxQueue, _KopHalvSetCurrentRxQueue),
    KOP_FILL(DisableRxQueue, _KopHalvDisableRxQueue),
    KOP_FILL(IsQueueEnabled, _KopHalvIsQueueEnabled),
    KOP_FILL(GetSupportedResourceMethods, _KopHalvGetSupportedResourceMethods),
    KOP_FILL(SetResourceCalculationMethod, _KopHalvSetResourceCalculationMethod),
    KOP_FILL(GetTransmitResourceCountOnQueue, _KopGetTransmitResourceCountOnQueue),
    KOP_FILL(GetReceiveResourceCountOnQueue, _KopHalvGetReceiveResourceCountOnQueue),
    KOP_FILL(GetTransmitDescriptorCountOnQueue, _KopHalvGetTransmitDescriptorCountOnQueueWb),
    KOP_FILL(SetTransmitUnit, _KopHalvSetTransmitUnit),
    KOP_FILL(SetReceiveUnit, _KopHalvSetReceiveUnit),
    KOP_FILL(TransmitPackets, _KopHalvTransmitPackets),
    KOP_FILL(LoadPackets, _KopHalvLoadPackets),
    KOP_FILL(TransmitDataOnQueue, _KopHalvTransmitDataOnQueue),
    KOP_FILL(TransmitDescriptorOnQueue, _KopHalvTransmitDescriptorOnQueue),
    KOP_FILL(TransmitDataOnQueueAndConfirm, _KopHalvTransmitDataOnQueueAndConfirm),
    KOP_FILL(TransmitDataAndDescriptorOnQueue, _KopHalvTransmitDataAndDescriptorOnQueue),
    KOP_FILL(TransmitDataAndDescOnQueueAndConfirm, _KopHalvTransmitDataAndDescOnQueueAndConfirm),
    KOP_FILL(ReceiveDataOnQueue, _KopHalvReceiveDataOnQueue),
    KOP_FILL(ReceiveDataAndDescriptorOnQueue, _KopHalvReceiveDataAndDescriptorOnQueue),
    KOP_FILL(CalculateMaxPacketSize, _KopHalvCalculateMaxPacketSize),
    KOP_FILL(GetAdapterStatistics, _KopHalvGetAdapterStatistics),
    KOP_FILL(UpdateTxRxStatistics, _KopHalvUpdateTxRxStatistics),
    KOP_FILL(ClearAdapterStatistics, _KopHalvClearAdapterStatistics),
    KOP_FILL(SetPromiscuousMode, _KopHalvSetPromiscuousMode),
    KOP_FILL(GetLinkMode, _KopHalvGetLinkMode),
    KOP_FILL(GetMediaType, _KopHalvGetMediaType),
    KOP_FILL(GetSfpType, _KopHalvGetSfpType),
    KOP_FILL(GetLinkCapabilities, _KopHalvGetLinkCapabilities),
    KOP_FILL(HasLinkChanged, _KopHalvHasLinkChanged),
};

// Always: link, FEC and PHY.
const KopFillRow kLinkAndPhyRows[] = {
    KOP_FILL(ResetLink, _KopHalvResetLink),
    KOP_FILL(GetLinkState, _KopHalvGetLinkState),
    KOP_FILL(GetLinkSettings, _KopHalvGetLinkSettings),
    KOP_FILL(GetFecCapabilities, _KopHalvGetFecCapabilities),
    KOP_FILL(GetFecMode, _KopHalvGetFecMode),
    KOP_FILL(SetFecMode, _KopHalvSetFecMode),
    KOP_FILL(ReadPhyRegister16, _KopHalvReadPhyRegister16),
    KOP_FILL(WritePhyRegister16, _KopHalvWritePhyRegister16),
    KOP_FILL(ReadPhyRegister16Ex, _KopHalvReadPhyRegister16Ex),
    KOP_FILL(WritePhyRegister16Ex, _KopHalvWritePhyRegister16Ex),
    KOP_FILL(ReadI2CByte, _KopHalvReadI2CByte),
    KOP_FILL(WriteI2CByte, _KopHalvWriteI2CByte),
    KOP_FILL(ReadI2CEeprom8, _KopHalvReadI2CEeprom8),
    KOP_FILL(WriteI2CEeprom8, _KopHalvWriteI2CEeprom8),
    KOP_FILL(AcquirePhyInterface, _KopHalvAcquirePhyInterface),
    KOP_FILL(ReleasePhyInterface, _KopHalvReleasePhyInterface),
    KOP_FILL(AcquirePhyFlashOwnership, _KopHalvAcquirePhyFlashOwnership),
    KOP_FILL(ReleasePhyFlashOwnership, _KopHalvReleasePhyFlashOwnership),
    KOP_FILL(WritePhyIdNvmImage, _KopHalvWritePhyIdNvmImage),
    KOP_FILL(ReadPhyIdNvmImage, _KopHalvReadPhyIdNvmImage),
    KOP_FILL(IsPhyIdNvmSupported, _KopHalvIsPhyIdNvmSupported),
    KOP_FILL(GetPhyId, _KopHalvGetPhyId),
    KOP_FILL(GetPhyType, _KopHalvGetPhyType),
    KOP_FILL(IsPhyProgrammable, _KopHalvIsPhyProgrammable),
    KOP_FILL(IsPhyFwUpdateSupported, _KopHalvIsPhyFwUpdateSupported),
    KOP_FILL(WritePhyIdNvm8, _KopHalvWritePhyIdNvm8),
    KOP_FILL(ReadPhyIdNvm8, _KopHalvReadPhyIdNvm8),
};

// External PHY by the part found at open.
const KopFillRow kExternalPhyRows[] = {
    KOP_FILL_IF(KopFillIf(kDoxPhy), ResetPhy, _KopHalvDoxResetPhy),
    KOP_FILL_IF(KopFillIf(kDoxPhy), ReleasePhyFlashOwnership, _KopHalvDoxReleaseEepromAccess),
    KOP_FILL_IF(KopFillIf(kDoxPhy), AcquirePhyFlashOwnership, _KopHalvDoxPrepareEepromAccess),
    KOP_FILL_IF(KopFillIf(kDoxPhy), ReadPhyEeprom8, _KopDoxReadPhyEeprom8),
    KOP_FILL_IF(KopFillIf(kDoxPhy), WritePhyEeprom8, _KopDoxWritePhyEeprom8),
    KOP_FILL_IF(KopFillIf(kDoxPhy), DetectPhyEeprom, _KopDoxDetectPhyEeprom),
    KOP_FILL_IF(KopFillIf(kDoxPhy), ErasePhyEeprom, _KopDoxErasePhyEeprom),
    KOP_FILL_IF(KopFillIf(kDoxPhy), GetPhyFirmwareVersionEx, _KopHalvDoxGetFirmwareVersionEx),
    KOP_FILL_IF(KopFillIf(kDoxPhy), GetPhyFirmwareVersionExString, _KopHalvDoxGetFirmwareVersionExString),
    KOP_FILL_IF(KopFillIf(kDoxPhy), ReadPhyEepromImage, _KopDoxReadPhyEepromImage),
    KOP_FILL_IF(KopFillIf(kDoxPhy), WritePhyEepromImage, _KopDoxWritePhyEepromImage),
    KOP_FILL_IF(KopFillIf(kAquantiaPhy), WritePhyFlashImage, _KopAquantiaWritePhyFlashImage),
    KOP_FILL_IF(KopFillIf(kAquantiaPhy), ReadPhyFlashImage, _KopAquantiaReadPhyFlashImage),
    KOP_FILL_IF(KopFillIf(kAquantiaPhy), DetectPhyFlash, _KopHalvDiscoverPhyNvmHandle),
    KOP_FILL_IF(KopFillIf(kAquantiaPhy), ErasePhyFlash, _KopAquantiaErasePhyFlash),
    KOP_FILL_IF(KopFillIf(kAquantiaPhy), WritePhyFlash8, _KopAquantiaWritePhyFlash8),
    KOP_FILL_IF(KopFillIf(kAquantiaPhy), WritePhyFlash16, _KopWritePhyFlash16),
    KOP_FILL_IF(KopFillIf(kAquantiaPhy), WritePhyFlash32, _KopWritePhyFlash32),
    KOP_FILL_IF(KopFillIf(kAquantiaPhy), ReadPhyFlash8, _KopAquantiaReadPhyFlash8),
    KOP_FILL_IF(KopFillIf(kAquantiaPhy), ReadPhyFlash16, _KopReadPhyFlash16),
    KOP_FILL_IF(KopFillIf(kAquantiaPhy), ReadPhyFlash32, _KopReadPhyFlash32),
    KOP_FILL_IF(KopFillIf(kAquantiaPhy), GetPhyFirmwareVersion, _KopAquantiaGetExternalPhyFirmwareVersion),
};

// Always: topology device, PHY firmware versions, side-band registers, offloads.
const KopFillRow kAlwaysLastRows[] = {
    KOP_FILL(ProgramTopologyDeviceNvm, _KopHalvProgramTopologyDeviceNvm),
    KOP_FILL(ReadTopologyDeviceNvm, _KopHalvReadTopologyDeviceNvm),
    KOP_FILL(ReadDataFromTopologyDevice, _KopHalvReadDataFromTopologyDevice),
    KOP_FILL(GetPhyFwVersion, _KopHalvGetPhyFwVersion),
    KOP_FILL(GetPhyFwVersionFromNvmBank, _KopHalvGetPhyFwVersionFromNvmBank),
    KOP_FILL(ReadSBVbusRegister32, _KopHalvReadSBVbusRegister32),
    KOP_FILL(WriteSBVbusRegister32, _KopHalvWriteSBVbusRegister32),
    KOP_FILL(InitializeOffloadCapabilities, _KopHalvInitOffloadCapabilities),
    KOP_FILL(SetOffloadMode, _KopHalvSetOffloadMode),
    KOP_FILL(UpdatePacketContextInfo, _KopHalvUpdatePacketContextInfo),
};

// The groups in fill order; the first is stored before the flash programming mode is read.
const KopFillGroup kHalvFillGroups[] = {
    {"always", {}, kAlwaysRows},
    {"firmware interface: shadow-RAM MAC address", KopFillIf(kFirmwareCommands | kEeprom), kFirmwareMacAddressRows},
    {"firmware interface", KopFillIf(kFirmwareCommands), kFirmwareInterfaceRows},
    {"shadow RAM", KopFillIf(kEeprom), kShadowRamRows},
    {"flash", KopFillIf(kFlash), kFlashRows},
    {"flash: SPI controller", KopFillIf(kFlash | kSpiPath), kFlashSpiPathRows},
    {"flash: firmware modules", KopFillIf(kFlash | kFirmwarePath), kFlashFirmwarePathRows},
    {"alternate RAM", KopFillIf(kAltRam), kAltRamRows},
    {"registers through the base driver", KopFillIf(kBaseDriverRegisters), kBaseDriverRegistersRows},
    {"transmit and receive", KopFillIf(kTxRx), kTransmitReceiveRows},
    {"link and PHY", {}, kLinkAndPhyRows},
    {"external PHY", {}, kExternalPhyRows},
    {"always, last", {}, kAlwaysLastRows},
};

// Turns the adapter's condition into the bits that the groups and rows are filtered by. Most of it
// comes from the stored flags, but the base-driver bit uses the flags passed in. The flash mode is
// read through the function table, so the first group has to be in place before this is called.
uint64_t HalvFillFacts(KOP_ADAPTER_HANDLE handle, const KopHalvFamilyState* state, uint32_t init_flags) {
    const uint32_t stored = handle->InitFlags;
    const uint32_t mode = KopGetFlashProgrammingMode(handle);
    uint64_t facts = 0;
    // A threshold like the one in _KopHalvInitializeAdminQ, so the table offers the admin-queue
    // functions for the same stored flags that let the queue be initialized.
    if (stored >= KOP_INIT_FIRMWARE_COMMANDS) facts |= kFirmwareCommands;
    if ((stored & KOP_INIT_EEPROM) != 0) facts |= kEeprom;
    if ((stored & KOP_INIT_FLASH) != 0) facts |= kFlash;
    if ((stored & KOP_INIT_TXRX) != 0) facts |= kTxRx;
    if (mode == HALV_FLASH_MODE_BLANK) facts |= kSpiMode;
    // The modes overlap here. Debug mode sets both the SPI and the firmware path, firmware mode
    // only the firmware path, and blank mode the SPI path together with kSpiMode. The global-blank
    // mode sets neither path, which leaves flash access to the bit-banging rows.
    if (mode == HALV_FLASH_MODE_DEBUG || mode == HALV_FLASH_MODE_BLANK) facts |= kSpiPath;
    if (mode == HALV_FLASH_MODE_FIRMWARE || mode == HALV_FLASH_MODE_DEBUG) facts |= kFirmwarePath;
    if (mode == HALV_FLASH_MODE_GLOBAL_BLANK) facts |= kGlobalBlank;
    if (handle->FlashInformation.FlashWindow != nullptr) facts |= kFlashWindow;
    // A driverless adapter gets the alternate RAM only with the tools queue in registers; outside
    // driverless mode any nonzero stored flags are enough. With stored flags of 0 it is never
    // offered.
    if (stored != 0 && (!KopIsDriverlessMode() || state->Hw.tools_q_in_csr != 0)) facts |= kAltRam;
    if (UseBaseDriverRegisters(handle, init_flags)) facts |= kBaseDriverRegisters;
    // ExternalPhyType holds a single part number, so at most one of these two bits is set and the
    // two sets of PHY rows never compete.
    if (handle->ExternalPhyType == KOP_HALV_PHY_PART_DOX) facts |= kDoxPhy;
    if (handle->ExternalPhyType == KOP_HALV_PHY_PART_AQUANTIA) facts |= kAquantiaPhy;
    return facts;
}

}  // namespace halv_fill

// A view of the static table, so it stays valid for the whole run and nothing has to be freed.
std::span<const KopFillGroup> _KopHalvFillGroups() { return halv_fill::kHalvFillGroups; }

// Fills the table in two passes, because the facts for the second depend on calls that already go
// through the table. It may be run repeatedly and is, whenever the open learns something new. A
// family state has to exist.
uint32_t _KopHalvInitAdapterFunctions(KOP_ADAPTER_HANDLE handle, uint32_t init_flags) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    using namespace halv_fill;
    const std::span<const KopFillGroup> groups = kHalvFillGroups;
    // Applied with no facts at all, which works because the rows of this group carry no
    // conditions.
    KopApplyFillGroups(handle, groups.first(1), 0);
    const uint64_t facts = HalvFillFacts(handle, state, init_flags);
    // This function sets the mark and does not clear it again, so it survives later fills.
    // _KopHalvIsToolsQInCsrs reads it to choose the mailbox.
    if ((facts & kBaseDriverRegisters) != 0) state->RegistersThroughBaseDriver = 1;
    // The number follows the PHY part, 1 or 2; with neither part the field keeps its earlier
    // value.
    if ((facts & kDoxPhy) != 0) handle->ExternalPhyNvmType = 1;
    if ((facts & kAquantiaPhy) != 0) handle->ExternalPhyNvmType = 2;
    // Order decides between rows for the same slot. ReadMacRegister32, for example, first gets the
    // direct version from the opening group and is replaced here when registers go through the
    // base driver.
    KopApplyFillGroups(handle, groups.subspan(1), facts);
    return KOP_SUCCESS;
}
