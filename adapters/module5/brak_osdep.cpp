// The 40G shared code's hooks into the access layer, and the firmware command roads: the base
// driver's request channel when the access layer runs driverless, else a ring this process
// programs (the PF register set, or the tools register set it shares with the base driver and
// other programs and takes for the length of each operation).
#include "brak_osdep.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "brak_adminq.h"
#include "brak_common.h"
#include "brak_flash.h"
#include "brak_i.h"

namespace {

// Shared-code log text is cut to 499 characters plus the terminator.
constexpr uint32_t kLogTextSize = 500;
// Each pass starts with the 500 ms wait, so a command that stays critical is given up after at
// least 2 seconds.
constexpr uint32_t kCriticalRetryPasses = 4;
constexpr uint32_t kCriticalRetryDelayMs = 500;
// The first transfer counts as a try, so a driver that stays busy sees 4000 transfers with 3999
// waits of 5 ms between them, close to 20 seconds, before the busy status goes back to the caller.
constexpr uint32_t kBaseDriverBusyTries = 4000;
constexpr uint32_t kBaseDriverBusyDelayMs = 5;
constexpr uint32_t kBaseDriverIdleTimeoutMs = 4000;
constexpr uint32_t kBaseDriverIdleIntervalUs = 20000;
// Used for the commands sent with long_wait, NVM erase and NVM update on the routed path; other
// commands go straight from the send to reading the write-back.
constexpr uint32_t kBaseDriverLongTimeoutMs = 180000;
constexpr uint32_t kBaseDriverLongIntervalUs = 100000;
constexpr uint32_t kReceiveBufferSize = 4096;
// Applies when the caller of the event wait passes a limit of zero, which means draining what is
// already queued rather than waiting for something to arrive.
constexpr uint32_t kEventDefaultLimitMs = 10;
constexpr uint32_t kEventEmptyDelayMs = 100;
constexpr uint32_t kEventNextDelayMs = 2;
constexpr uint32_t kAdminQueueType = 1;
// InitFlags is compared with this as a number, not tested as a bit mask: a value below it refuses
// to start the queue.
constexpr uint32_t kInitFlagsQueueThreshold = 0x10000000;

KopBrakFamilyState* StateOf(brak_hw* hw) { return _KopBrakState(hw->back); }

// Gives null when the handle has no family state; the entry points turn that into
// KOP_ADAPTER_HANDLE_INVALID before touching the hardware.
brak_hw* HwOf(KOP_ADAPTER_HANDLE handle) {
    KopBrakFamilyState* state = _KopBrakState(handle);
    return state == nullptr ? nullptr : &state->Hw;
}

// The base driver is the road: driverless, with its connection open.
bool BaseDriverRoad(KOP_ADAPTER_HANDLE handle) { return KopIsDriverlessMode() && handle->BaseDriverSocket >= 0; }

// Do the tools send base registers hold this process's ring?
bool ToolsRingIsOurs(brak_hw* hw) {
    // The high register supplies bits 63:32, so a high half of 0x1 and a low half of 0x2000
    // compare as 0x100002000. Giving the queue back leaves the base registers as they are, so a
    // match proves ownership only together with an ATQLEN that reads as in use; callers check
    // both.
    const uint64_t base = uint64_t{brak_rd32(hw, BRAK_TOOLS_ATQBAH)} << 32 | brak_rd32(hw, BRAK_TOOLS_ATQBAL);
    return base == hw->aq.asq.desc_buf.pa;
}

// Gives the tools queue back to the hardware: both rings disabled, indexes cleared.
void ClearToolsRegisters(brak_hw* hw) {
    // Each ring's length register, which carries the enable bit, is zeroed before its tail and
    // head, so the indexes change on a ring that is already off. A zero ATQLEN is also what the
    // acquire and initialisation checks read as a free queue.
    brak_wr32(hw, BRAK_TOOLS_ARQLEN, 0);
    brak_wr32(hw, BRAK_TOOLS_ARQT, 0);
    brak_wr32(hw, BRAK_TOOLS_ARQH, 0);
    brak_wr32(hw, BRAK_TOOLS_ATQLEN, 0);
    brak_wr32(hw, BRAK_TOOLS_ATQT, 0);
    brak_wr32(hw, BRAK_TOOLS_ATQH, 0);
}

uint64_t NowMilliseconds() {
    // Whole milliseconds, rounded down; the test for zero keeps a clock without a known rate from
    // causing a division by zero.
    const uint64_t per_ms = KopGetTimeStampsPerMillisecond();
    return per_ms == 0 ? 0 : KopGetTimeStamp() / per_ms;
}

// One base-driver transfer, sent again every 5 ms while the driver answers busy.
template <class Transfer> uint32_t RetryWhileBusy(Transfer transfer) {
    // Any status other than busy ends the loop at once, failure included, so callers must still
    // check the result; it can also be busy when the tries run out.
    uint32_t status = transfer();
    for (uint32_t tries = 1; status == KOP_FLASH_BUSY && tries < kBaseDriverBusyTries; ++tries) {
        KopDelayMilliseconds(kBaseDriverBusyDelayMs);
        status = transfer();
    }
    return status;
}

// The critical-error retry of the tools road: a fresh queue, a version probe, the NVM ownership
// restored, the command again.
int32_t RetryAfterCriticalError(brak_hw* hw, brak_aq_desc* desc, void* buff, uint16_t buff_size,
                                brak_aq_send_options* options) {
    KOP_ADAPTER_HANDLE handle = hw->back;
    KopBrakFamilyState* state = StateOf(hw);
    // Kept aside because desc is handed to the send again on each pass, while the choices below
    // depend on which command was asked for.
    const uint16_t opcode = desc->opcode;
    for (uint32_t pass = 0; pass < kCriticalRetryPasses; ++pass) {
        brak_msec_delay(kCriticalRetryDelayMs);
        // The wait for a firmware reset in progress joins with the firmware-routed register access.
        if (state->QueueRunning != 0) {
            // Setting the count to 1 makes the release below reach zero and really clear the
            // registers, so the acquire programs the ring afresh. The outer count is then put back
            // so that the holders' own releases still balance: 2 becomes 1, then 0, then 1 after
            // the acquire, and finally 2 again.
            const int32_t nesting = state->ToolsNesting;
            state->ToolsNesting = 1;
            _KopBrakReleaseToolsAq(handle);
            // When the failed command is itself the one that sets the PF context, the acquire must
            // not send another of the same ahead of the retry.
            const uint32_t taken = _KopBrakAcquireToolsAq(handle, opcode != brak_aqc_opc_set_pf_context);
            state->ToolsNesting = nesting;
            if (taken != KOP_SUCCESS) return BRAK_ERR_ADMIN_QUEUE_CRITICAL_ERROR;
        } else {
            // QueueRunning is set only after initialisation succeeds, so commands sent during
            // bring-up come here. There is no nesting to unwind; the ring is reprogrammed unless
            // the registers now hold another program's ring.
            if (brak_rd32(hw, BRAK_TOOLS_ATQLEN) >= BRAK_AQ_LEN_IN_USE && !ToolsRingIsOurs(hw)) {
                return BRAK_ERR_ADMIN_QUEUE_CRITICAL_ERROR;
            }
            brak_aq_resume(hw);
        }

        // The probe goes straight to the send function and not through brak_route_aq_command, so a
        // critical error here moves on to the next pass instead of starting a nested retry. Any
        // other failure ends the recovery with that status.
        brak_aq_desc probe{};
        brak_fill_dflt_direct_cmd_desc(&probe, brak_aqc_opc_get_version);
        int32_t status = brak_asq_send_command(hw, &probe, nullptr, 0, nullptr);
        if (status == BRAK_ERR_ADMIN_QUEUE_CRITICAL_ERROR) continue;
        if (status != BRAK_SUCCESS) return status;

        // A resource request takes ownership itself, so what was held is dropped and not taken
        // again. For other commands the ownership held before is released and requested anew; the
        // write flag is read before the release so that the same kind is asked for.
        if (opcode == brak_aqc_opc_request_resource) {
            KopReleaseFlashOwnership(handle);
        } else if (handle->FlashInformation.ReadOwnershipHeld != 0 ||
                   handle->FlashInformation.WriteOwnershipHeld != 0) {
            const uint8_t write = handle->FlashInformation.WriteOwnershipHeld;
            KopReleaseFlashOwnership(handle);
            KopAcquireFlashOwnership(handle, write);
        }

        status = brak_asq_send_command(hw, desc, buff, buff_size, options);
        // An ordinary firmware error is a real answer to the command and goes back to the caller;
        // only a further critical error uses another pass.
        if (status != BRAK_ERR_ADMIN_QUEUE_CRITICAL_ERROR) return status;
    }
    return BRAK_ERR_ADMIN_QUEUE_CRITICAL_ERROR;
}

}  // namespace

// ---- registers and delays ----

uint32_t brak_rd32(brak_hw* hw, uint32_t reg) {
    // The status of the access is dropped, so a read that stores nothing yields 0.
    uint32_t value = 0;
    KopReadMacRegister32(hw->back, reg, &value);
    return value;
}

void brak_wr32(brak_hw* hw, uint32_t reg, uint32_t value) { KopWriteMacRegister32(hw->back, reg, value); }

void brak_msec_delay(uint32_t milliseconds) { KopDelayMilliseconds(milliseconds); }

void brak_usec_delay(uint32_t microseconds) { KopDelayMicroseconds(microseconds); }

// ---- memory ----

int32_t brak_allocate_dma_mem(brak_hw* hw, brak_dma_block* block, uint32_t /*kind*/, uint64_t size,
                              uint32_t alignment) {
    // The allocator takes a 32-bit size; without the upper check a request of 0x100000010 bytes
    // would be cut to 16. The block is filled in only after the allocation succeeds.
    if (size == 0 || size > UINT32_MAX || block == nullptr || hw == nullptr || hw->back == nullptr) {
        return BRAK_ERR_PARAM;
    }
    uint64_t physical = 0;
    void* address =
        KopAllocateDeviceDmaMemory(hw->back, static_cast<uint32_t>(size), alignment, &physical, __FILE__, __LINE__);
    if (address == nullptr) return BRAK_ERR_NO_MEMORY;
    block->va = address;
    block->pa = physical;
    block->size = static_cast<uint32_t>(size);
    return BRAK_SUCCESS;
}

int32_t brak_free_dma_mem(brak_hw* hw, brak_dma_block* block) {
    if (block == nullptr || hw == nullptr || hw->back == nullptr) return BRAK_ERR_PARAM;
    KopFreeDeviceDmaMemory(hw->back, block->va, __FILE__, __LINE__);
    // Clearing the fields keeps the block from carrying an address that has been given back.
    block->va = nullptr;
    block->pa = 0;
    block->size = 0;
    return BRAK_SUCCESS;
}

int32_t brak_allocate_virt_mem(brak_hw* hw, brak_mem_block* block, uint32_t size) {
    if (size == 0 || block == nullptr || hw == nullptr || hw->back == nullptr) return BRAK_ERR_PARAM;
    // On failure va is left null and size keeps its earlier value, so va is the field that tells
    // whether the block holds memory.
    block->va = KOP_ALLOCATE(size);
    if (block->va == nullptr) return BRAK_ERR_NO_MEMORY;
    block->size = size;
    return BRAK_SUCCESS;
}

int32_t brak_free_virt_mem(brak_hw* hw, brak_mem_block* block) {
    if (block == nullptr || hw == nullptr || hw->back == nullptr) return BRAK_ERR_PARAM;
    KOP_FREE(block->va);
    block->va = nullptr;
    block->size = 0;
    return BRAK_SUCCESS;
}

void brak_memcpy(void* destination, const void* source, uint64_t length, uint32_t direction) {
    // The direction picks the copy routine, because DMA memory and ordinary memory are reached
    // through different ones. A null pointer or an unknown direction copies nothing and reports
    // nothing.
    if (destination == nullptr || source == nullptr) return;
    switch (direction) {
        case BRAK_NONDMA_TO_NONDMA:
            KopMemoryCopy(destination, source, length);
            break;
        case BRAK_NONDMA_TO_DMA:
            KopUtoKMemcpy(destination, source, length);
            break;
        case BRAK_DMA_TO_DMA:
            KopKtoKMemcpy(destination, source, length);
            break;
        case BRAK_DMA_TO_NONDMA:
            KopKtoUMemcpy(destination, source, length);
            break;
        default:
            break;
    }
}

void brak_memset(void* buffer, uint8_t value, uint64_t length, uint32_t kind) {
    if (buffer == nullptr) return;
    // An unknown kind leaves the buffer untouched, without an error.
    if (kind == BRAK_NONDMA_MEM) {
        std::memset(buffer, value, length);
    } else if (kind == BRAK_DMA_MEM) {
        KopKMemset(buffer, value, length);
    }
}

// ---- locks ----

void brak_init_lock(brak_lock* /*lock*/) {}
// The lock hooks are empty in this layer, so they give no mutual exclusion; keeping two threads
// off the same queue is up to the callers.
void brak_acquire_lock(brak_lock* /*lock*/) {}
void brak_release_lock(brak_lock* /*lock*/) {}
void brak_destroy_lock(brak_lock* /*lock*/) {}

// ---- log lines ----

void brak_debug_print(brak_hw* /*hw*/, uint32_t /*mask*/, const char* format, ...) {
    if (!KopIsDebugPrintEnabled(KOP_DEBUG_SHARED_CODE)) return;
    char text[kLogTextSize] = {};
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    // The formatted text goes through "%s" so that a percent sign in it is not taken as a second
    // format.
    KopDebugPrint(KOP_DEBUG_SHARED_CODE, "%s", text);
}

// ---- firmware command roads ----

uint32_t _KopBrakSendStatusToKopStatus(int32_t status, uint16_t retval) {
    // The firmware's retval is only printed and does not affect the mapping. Codes without a case
    // of their own, such as BRAK_ERR_INVALID_SIZE for an oversized buffer, become
    // KOP_SEND_ADMIN_QUEUE_COMMAND_FAILED.
    switch (status) {
        case BRAK_SUCCESS:
            return KOP_SUCCESS;
        case BRAK_ERR_ADMIN_QUEUE_TIMEOUT:
            KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "ERROR: Send Admin Queue timeout\n");
            return KOP_ADMIN_QUEUE_COMMAND_TIMEOUT;
        case BRAK_ERR_ADMIN_QUEUE_CRITICAL_ERROR:
            KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "ERROR: Admin Queue critical error (AQ retval: 0x%X)\n",
                          retval);
            return KOP_ADMIN_QUEUE_CRITICAL_ERROR;
        case BRAK_ERR_ADMIN_QUEUE_ERROR:
            KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "ERROR: Admin Queue command failed (AQ retval: 0x%X)\n",
                          retval);
            return KOP_ADMIN_QUEUE_COMMAND_FAILED;
        default:
            KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "ERROR: Send Admin Queue command failed (HW error 0x%X)\n",
                          static_cast<uint32_t>(status));
            return KOP_SEND_ADMIN_QUEUE_COMMAND_FAILED;
    }
}

// Driverless mode sends through the base driver and ignores options; otherwise the command goes on
// this process's ring. The critical-error retry applies to the tools register set and needs the
// family state, which holds the nesting count and the running flag.
int32_t brak_route_aq_command(brak_hw* hw, brak_aq_desc* desc, void* buff, uint16_t buff_size,
                              brak_aq_send_options* options) {
    if (KopIsDriverlessMode()) {
        // These two commands get the long wait, and their result is then read as an event and not
        // as a write-back.
        const bool long_wait = desc->opcode == brak_aqc_opc_nvm_erase || desc->opcode == brak_aqc_opc_nvm_update;
        // The call rewrites the length with the size of the answer, so it gets a local copy.
        uint16_t length = buff_size;
        const uint32_t status = _KopBrakBaseDriverExecuteAqCommand(hw->back, desc, buff, &length, long_wait);
        // A write-back without data answers success whatever the firmware's code; a refusal is an
        // error here as on the rings.
        return status == KOP_SUCCESS && (desc->retval & 0xFF) == BRAK_AQ_RC_OK ? BRAK_SUCCESS
                                                                               : BRAK_ERR_ADMIN_QUEUE_ERROR;
    }
    const int32_t status = brak_asq_send_command(hw, desc, buff, buff_size, options);
    if (hw->tools_mode == 0 || status != BRAK_ERR_ADMIN_QUEUE_CRITICAL_ERROR || StateOf(hw) == nullptr) return status;
    return RetryAfterCriticalError(hw, desc, buff, buff_size, options);
}

// Takes the tools register set for one operation, starting the queue first if it is not running.
// Calls may nest: the first programs the registers, inner ones find the ring already enabled and
// only raise the count. Each success on the tools ring must be matched by a
// _KopBrakReleaseToolsAq.
uint32_t _KopBrakAcquireToolsAq(KOP_ADAPTER_HANDLE handle, bool set_pf_context) {
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    brak_hw* hw = &state->Hw;
    if (BaseDriverRoad(handle) || hw->tools_mode == 0) {
        if (hw->tools_mode != 0) ++state->ToolsNesting;
        return KOP_SUCCESS;
    }
    if (state->QueueRunning == 0) {
        const uint32_t status = KopInitializeAdminQ(handle, hw->aq.num_arq_entries);
        // Initialisation reports this when the tools queue is in use, so the caller sees the same
        // status as when another program's ring is found below.
        if (status == KOP_TOOLS_ADMIN_QUEUE_INITIALIZATION_FAILED) return KOP_RESOURCE_UNAVAILABLE;
        if (status != KOP_SUCCESS) return status;
    }
    bool take = true;
    const uint32_t length = brak_rd32(hw, BRAK_TOOLS_ATQLEN);
    if (length >= BRAK_AQ_LEN_IN_USE) {
        if (!ToolsRingIsOurs(hw)) return KOP_RESOURCE_UNAVAILABLE;  // another program owns the queue
        // The ring is this process's own. If it is still enabled, this is a nested call and
        // nothing is reprogrammed; if the enable bit has gone, the ring has to be resumed.
        take = (length & BRAK_AQ_LEN_ENABLE) == 0;
    }
    if (take) {
        brak_aq_resume(hw);
        // Replaces the low four bits and keeps the rest: a register value of 0x35 with pf_id 2
        // becomes 0x32.
        brak_wr32(hw, BRAK_PF_SELECT, (brak_rd32(hw, BRAK_PF_SELECT) & ~0xFu) | (hw->pf_id & 0xFu));
        // A failure here is logged and the queue still counts as taken, so the caller's command
        // goes ahead.
        if (set_pf_context && brak_aq_set_pf_context(hw, hw->pf_id, nullptr) != BRAK_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "ERROR: Failed to set PF context for TOOLS AQ\n");
        }
    }
    ++state->ToolsNesting;
    return KOP_SUCCESS;
}

uint32_t _KopBrakReleaseToolsAq(KOP_ADAPTER_HANDLE handle) {
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    brak_hw* hw = &state->Hw;
    if (BaseDriverRoad(handle)) return KOP_SUCCESS;
    if (state->QueueRunning == 0 || hw->tools_mode == 0) return KOP_RESOURCE_UNAVAILABLE;
    // The registers are free or hold another program's ring, so they must not be cleared; the
    // count stays unchanged too.
    if (brak_rd32(hw, BRAK_TOOLS_ATQLEN) < BRAK_AQ_LEN_IN_USE || !ToolsRingIsOurs(hw)) {
        return KOP_RESOURCE_UNAVAILABLE;
    }
    // An inner release lowers the count, say from 2 to 1, and leaves the ring programmed for the
    // outer holder. The registers are cleared when the count reaches zero.
    if (--state->ToolsNesting > 0) return KOP_SUCCESS;
    state->ToolsNesting = 0;
    ClearToolsRegisters(hw);
    return KOP_SUCCESS;
}

// Packs the wire descriptor and its data into one buffer, waits for the driver to finish earlier
// work, sends, and reads the answer back into the same buffer. On return desc holds the answered
// descriptor and *length the size of its data; a null length means no data.
uint32_t _KopBrakBaseDriverExecuteAqCommand(KOP_ADAPTER_HANDLE handle, brak_aq_desc* desc, void* buffer,
                                            uint16_t* length, bool long_wait) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    const uint16_t data_length = length == nullptr ? 0 : *length;
    if (data_length != 0 && buffer == nullptr) return KOP_INVALID_PARAMETER;

    desc->datalen = data_length;
    const uint32_t request_size = BRAK_AQ_DESC_SIZE + data_length;
    auto* request = static_cast<uint8_t*>(KOP_ALLOCATE(request_size));
    if (request == nullptr) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES,
                      "Error - Can't allocate memory for AQ descriptor buffer for communication with Base Driver.\n");
        return KOP_RESOURCE_ALLOCATION_FAILED;
    }
    brak_desc_to_wire(desc, request);
    if (data_length != 0) std::memcpy(request + BRAK_AQ_DESC_SIZE, buffer, data_length);

    uint32_t status = _KopBrakBaseDriverWaitForStatus(handle, kBaseDriverIdleTimeoutMs, kBaseDriverIdleIntervalUs);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "Error - previous operation was not completed.\n");
        KOP_FREE(request);
        return status;
    }

    const uint16_t opcode = desc->opcode;
    KopDebugPrint(KOP_DEBUG_FLASH, "Send AQ command 0x%04X via Base Driver, data length: 0x%d.\n", opcode, data_length);
    KopDebugPrint(KOP_DEBUG_FLASH, "        params  [0,1]    0x%08X  0x%08X\n", brak_desc_param(desc, BRAK_AQ_PARAM0),
                  brak_desc_param(desc, BRAK_AQ_PARAM1));
    KopDebugPrint(KOP_DEBUG_FLASH, "        address [l,h]    0x%08X  0x%08X\n", brak_desc_param(desc, BRAK_AQ_ADDR_LOW),
                  brak_desc_param(desc, BRAK_AQ_ADDR_HIGH));
    // The driver's request carries the opcode for a long command and 0 for the others;
    // _KopBrakBaseDriverGetDescriptor uses the same scheme to choose between an event and a
    // write-back.
    const uint32_t selector = long_wait ? opcode : 0;
    const uint32_t send_status =
        RetryWhileBusy([&] { return _KopOsSpecBaseDriverExecuteAqCommand(handle, selector, request, request_size); });

    uint32_t mode = BRAK_BASE_DRIVER_WRITEBACK;
    // A failed send does not return here: the write-back is still fetched so that desc can carry
    // what the driver recorded, and the send's own status is returned at the end.
    if (send_status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "Error - Can't execute AQ command via Base Driver.\n");
    } else if (long_wait) {
        status = _KopBrakBaseDriverWaitForStatus(handle, kBaseDriverLongTimeoutMs, kBaseDriverLongIntervalUs);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "Error - previous operation was not completed.\n");
            KOP_FREE(request);
            return status;
        }
        mode = BRAK_BASE_DRIVER_EVENT;
    }

    uint32_t size = request_size;
    const uint32_t fetch_status = _KopBrakBaseDriverGetDescriptor(handle, opcode, mode, request, &size);
    // The fetch leaves size at or above the descriptor size on each of its paths, so the
    // subtraction cannot wrap. After KOP_NOT_ENOUGH_SPACE this tells the caller how much data the
    // answer holds.
    if (length != nullptr) *length = static_cast<uint16_t>(size - BRAK_AQ_DESC_SIZE);
    brak_desc_from_wire(desc, request);
    if (fetch_status == KOP_SUCCESS && size > BRAK_AQ_DESC_SIZE && buffer != nullptr) {
        // Bounded by the length passed in, since that is how much room the caller's buffer is
        // known to have.
        std::memcpy(buffer, request + BRAK_AQ_DESC_SIZE, std::min<uint32_t>(size - BRAK_AQ_DESC_SIZE, data_length));
    }
    KOP_FREE(request);
    return send_status != KOP_SUCCESS ? send_status : fetch_status;
}

// Reads in two steps: the descriptor alone first, to learn the data length, then descriptor and
// data together once the buffer is known to be large enough. On entry *size is the capacity of
// request; on success it is the size of the answer.
uint32_t _KopBrakBaseDriverGetDescriptor(KOP_ADAPTER_HANDLE handle, uint16_t opcode, uint32_t mode, uint8_t* request,
                                         uint32_t* size) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    if (request == nullptr || size == nullptr || *size < BRAK_AQ_DESC_SIZE) return KOP_INVALID_PARAMETER;
    const uint32_t selector = mode == BRAK_BASE_DRIVER_EVENT ? opcode : 0;

    uint32_t status = RetryWhileBusy(
        [&] { return _KopOsSpecBaseDriverGetAqDescriptor(handle, selector, request, BRAK_AQ_DESC_SIZE); });
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "Error - Can't read write-back AQ descriptor via Base Driver.\n");
        return status;
    }
    brak_aq_desc desc{};
    brak_desc_from_wire(&desc, request);
    // Keeps the answer to a different command from being taken for this one.
    if (desc.opcode != opcode) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES,
                      "Error - received opcode with descriptor doesn't mach sent AQ command opcode.\n");
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    if (desc.datalen == 0) {
        *size = BRAK_AQ_DESC_SIZE;
        return KOP_SUCCESS;
    }
    const uint32_t needed = BRAK_AQ_DESC_SIZE + desc.datalen;
    // Room for 16 data bytes and an answer of 64 gives KOP_NOT_ENOUGH_SPACE with *size set to the
    // descriptor size plus 64, and the data is not read.
    if (*size < needed) {
        *size = needed;
        return KOP_NOT_ENOUGH_SPACE;
    }
    KopDebugPrint(KOP_DEBUG_FLASH,
                  "Get AQ command 0x%04X writeback or event descriptor via Base Driver, data length: 0x%d.\n", opcode,
                  desc.datalen);
    status = RetryWhileBusy([&] { return _KopOsSpecBaseDriverGetAqDescriptor(handle, selector, request, needed); });
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES,
                      "Error - Can't read write-back AQ descriptor with data via Base Driver.\n");
        return status;
    }
    *size = needed;
    // Decoded again because the second read has overwritten the buffer; the firmware's code is
    // judged from this copy.
    brak_desc_from_wire(&desc, request);
    return desc.retval != 0 ? KOP_ADMIN_QUEUE_COMMAND_FAILED : KOP_SUCCESS;
}

// Takes events off the receive ring until one has the wanted opcode, and copies its wire
// descriptor to output. Events with other opcodes are dropped without being handed on. A zero
// limit keeps going only while more events are pending.
uint32_t _KopBrakWaitForAqEvent(KOP_ADAPTER_HANDLE handle, uint16_t opcode, uint32_t time_limit_ms, void* output,
                                uint32_t output_size) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering function %s\n", __func__);
    brak_hw* hw = HwOf(handle);
    if (hw == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    const uint64_t start = NowMilliseconds();
    const uint64_t limit = time_limit_ms != 0 ? time_limit_ms : kEventDefaultLimitMs;
    uint32_t status = KOP_ADMIN_QUEUE_COMMAND_TIMEOUT;
    for (;;) {
        // A fresh event each turn, so that an opcode from an earlier one cannot match below. It
        // has no message buffer, because only the descriptor is passed on.
        brak_aq_event event{};
        uint16_t pending = 0;
        const int32_t received = brak_arq_receive_event(hw, &event, &pending);
        if (received == BRAK_ERR_ADMIN_QUEUE_NO_WORK) {
            status = KOP_NO_RECEIVE_PENDING;
            // This sleep comes before the limit check, so the wait can overrun. With a limit of
            // 150 ms and an empty ring, the check sees about 100 ms, then about 202 ms, and the
            // call ends with a timeout.
            if (time_limit_ms != 0) KopDelayMilliseconds(kEventEmptyDelayMs);
        } else if (received == BRAK_SUCCESS && event.desc.opcode == opcode) {
            if (output != nullptr) {
                uint8_t wire[BRAK_AQ_DESC_SIZE];
                brak_desc_to_wire(&event.desc, wire);
                std::memcpy(output, wire, std::min<uint32_t>(output_size, BRAK_AQ_DESC_SIZE));
            }
            status = event.desc.retval != 0 ? KOP_ADMIN_QUEUE_COMMAND_FAILED : KOP_SUCCESS;
            break;
        } else if (received != BRAK_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "%s - SC error %d on AQ (0x%X) \n", __func__, received,
                          hw->aq.arq_last_status);
            // A failed receive ends the wait if it concerns the awaited opcode; errors on other
            // events are logged and the wait goes on.
            if (event.desc.opcode == opcode) {
                status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
                break;
            }
        }
        if (NowMilliseconds() - start >= limit) {
            // With a zero limit the status of the last look at the ring is kept, so an empty ring
            // is reported as KOP_NO_RECEIVE_PENDING and not as a timeout.
            if (time_limit_ms != 0) status = KOP_ADMIN_QUEUE_COMMAND_TIMEOUT;
            break;
        }
        // More events are queued, so the next is read without a pause.
        if (pending != 0) continue;
        if (time_limit_ms == 0) break;
        KopDelayMilliseconds(kEventNextDelayMs);
    }
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Function %s returned status 0x%X\n", __func__, status);
    return status;
}

// ---- adapter-level admin-queue entry points ----

uint32_t _KopBrakInitializeAdminQ(KOP_ADAPTER_HANDLE handle, uint32_t entries) {
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    brak_hw* hw = &state->Hw;
    if (state->QueueRunning != 0) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "ERROR: Failed to initialize AQ - AQ is already running\n");
        return KOP_ADMIN_QUEUE_ALREADY_INITIALIZED;
    }
    if (handle->InitFlags < kInitFlagsQueueThreshold || KopIsDriverlessMode()) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION,
                      "ERROR: Failed to initialize AQ - adapter is in ZERO init or Driver Less mode\n");
        return KOP_ADMIN_QUEUE_INITIALIZATION_FAILED;
    }
    if (hw->tools_mode != 0) {
        // The tools register set is shared, so a queue in use must be left alone; nothing has been
        // written to the hardware at this point.
        if (brak_rd32(hw, BRAK_TOOLS_ATQLEN) >= BRAK_AQ_LEN_IN_USE) {
            KopDebugPrint(KOP_DEBUG_INITIALIZATION, "ERROR: Failed to initialize Tools AQ - AQ is in use\n");
            return KOP_TOOLS_ADMIN_QUEUE_INITIALIZATION_FAILED;
        }
        brak_wr32(hw, BRAK_PF_SELECT, hw->pf_id);
    }
    // The ring sizes are 16-bit; a larger count cannot be programmed.
    const auto count = static_cast<uint16_t>(std::min<uint32_t>(entries, UINT16_MAX));
    // Both rings get the same count; a request for 100000 entries becomes 65535.
    hw->aq.num_asq_entries = count;
    hw->aq.num_arq_entries = count;
    const int32_t status = brak_init_adminq(hw);
    if (status != BRAK_SUCCESS) {
        brak_wr32(hw, BRAK_TOOLS_ATQLEN, 0);
        brak_wr32(hw, BRAK_TOOLS_ARQLEN, 0);
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "ERROR: Failed to initialize Admin Queue (HW status: 0x%x)\n",
                      static_cast<uint32_t>(status));
        return status == BRAK_ERR_FIRMWARE_API_VERSION ? KOP_ADMIN_QUEUE_API_VERSION_NOT_SUPPORTED
                                                       : KOP_ADMIN_QUEUE_INITIALIZATION_FAILED;
    }
    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Admin Queue initialized successfully\n");
    state->QueueRunning = 1;
    // Shutdown clears QueueRunning but not this flag, so it still tells that a queue was once
    // started.
    state->QueueBroughtUp = 1;
    if (hw->tools_mode != 0) {
        // The registers are handed back straight after bring-up, so other programs can use the
        // tools queue between operations. The rings stay allocated, and _KopBrakAcquireToolsAq
        // puts them back into the registers when needed.
        state->ToolsNesting = 0;
        ClearToolsRegisters(hw);
    }
    return KOP_SUCCESS;
}

uint32_t _KopBrakShutdownAdminQ(KOP_ADAPTER_HANDLE handle) {
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (state->ToolsNesting > 0) {
        // Forces the next release to be the last one, however deep the nesting: a count of 3
        // becomes 1, then 0, and the registers are cleared before the queue is torn down.
        state->ToolsNesting = 1;
        _KopBrakReleaseToolsAq(handle);
    }
    // Shutting down a queue that is not running succeeds, so the call can be repeated. If the
    // shutdown below fails, QueueRunning stays set and a later call tries again.
    if (state->QueueRunning == 0) return KOP_SUCCESS;
    if (brak_shutdown_adminq(&state->Hw) != BRAK_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_RELEASE, "Failed to stop Admin Queue\n");
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    state->QueueRunning = 0;
    return KOP_SUCCESS;
}

// Sends one raw wire descriptor and overwrites it with the answer. In tools mode the queue is
// taken before the arguments are checked, so the paths after that share the single release at the
// end.
uint32_t _KopBrakSendAdminQCmd(KOP_ADAPTER_HANDLE handle, void* descriptor, uint32_t descriptor_size, void* buffer,
                               uint32_t buffer_size, uint8_t postpone) {
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    brak_hw* hw = &state->Hw;
    const bool tools = hw->tools_mode != 0;
    uint32_t length = 0;
    if (tools) {
        const uint32_t taken = _KopBrakAcquireToolsAq(handle, true);
        if (taken != KOP_SUCCESS) return taken;
        // Must be read after the acquire: between operations the tools length register is zero,
        // which would look like a disabled queue.
        length = brak_rd32(hw, BRAK_TOOLS_ATQLEN);
    } else {
        length = brak_rd32(hw, BRAK_PF_ATQLEN);
    }

    uint32_t status = KOP_SUCCESS;
    // The buffer and its size must be given together or both left out.
    if (descriptor == nullptr || descriptor_size != BRAK_AQ_DESC_SIZE || (buffer != nullptr) != (buffer_size != 0)) {
        status = KOP_INVALID_PARAMETER;
    } else if (state->QueueRunning == 0 || (length & BRAK_AQ_LEN_ENABLE) == 0) {
        status = KOP_FEATURE_NOT_ENABLED_HW;
    } else {
        brak_aq_desc desc{};
        brak_desc_from_wire(&desc, static_cast<const uint8_t*>(descriptor));
        brak_aq_send_options options{};
        if (postpone != 0) {
            options.async = 1;
            options.postpone = 1;
            // Joins the two halves of the descriptor's cookie: high 1 and low 2 give 0x100000002.
            options.cookie = uint64_t{desc.cookie_high} << 32 | desc.cookie_low;
        }
        // A length the 16-bit descriptor cannot carry is refused as the send path refuses an
        // oversized buffer.
        const int32_t sent = buffer_size > UINT16_MAX
                                 ? BRAK_ERR_INVALID_SIZE
                                 : brak_route_aq_command(hw, &desc, buffer, static_cast<uint16_t>(buffer_size),
                                                         postpone != 0 ? &options : nullptr);
        // Written back on failure too, so the caller can read the firmware's return code from the
        // descriptor.
        brak_desc_to_wire(&desc, static_cast<uint8_t*>(descriptor));
        status = _KopBrakSendStatusToKopStatus(sent, desc.retval);
    }
    if (tools) _KopBrakReleaseToolsAq(handle);
    return status;
}

uint32_t _KopBrakClearSendAdminQ(KOP_ADAPTER_HANDLE handle) {
    brak_hw* hw = HwOf(handle);
    if (hw == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    const uint32_t taken = _KopBrakAcquireToolsAq(handle, true);
    if (taken != KOP_SUCCESS) return taken;
    // Needs the ring in the registers, hence the acquire and release around it; its result is not
    // passed on.
    brak_asq_clean(hw);
    _KopBrakReleaseToolsAq(handle);
    return taken;
}

uint32_t _KopBrakReceiveAdminQCmd(KOP_ADAPTER_HANDLE handle, void* descriptor, uint32_t descriptor_size, void* buffer,
                                  uint32_t buffer_size, uint32_t* pending) {
    brak_hw* hw = HwOf(handle);
    if (hw == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (descriptor == nullptr || descriptor_size != BRAK_AQ_DESC_SIZE) return KOP_INVALID_PARAMETER;
    // Allocated before the queue is taken, so running out of memory leaves nothing to release.
    auto* receive = static_cast<uint8_t*>(KOP_ALLOCATE(kReceiveBufferSize));
    if (receive == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    const uint32_t taken = _KopBrakAcquireToolsAq(handle, true);
    if (taken != KOP_SUCCESS) {
        KOP_FREE(receive);
        return taken;
    }
    brak_aq_event event{};
    event.buf_len = kReceiveBufferSize;
    event.msg_buf = receive;
    uint16_t waiting = 0;
    const int32_t received = brak_arq_receive_event(hw, &event, &waiting);
    // The descriptor is written whatever the receive returned, so the caller must go by the status
    // and not by the descriptor's contents.
    brak_desc_to_wire(&event.desc, static_cast<uint8_t*>(descriptor));
    if (buffer != nullptr && buffer_size != 0) {
        std::memcpy(buffer, receive, std::min<uint32_t>(buffer_size, kReceiveBufferSize));
    }
    if (pending != nullptr) *pending = waiting;
    _KopBrakReleaseToolsAq(handle);
    KOP_FREE(receive);
    // An empty ring is an ordinary outcome and gets its own status, apart from a failed receive.
    if (received == BRAK_ERR_ADMIN_QUEUE_NO_WORK) return KOP_NO_RECEIVE_PENDING;
    return received != BRAK_SUCCESS ? KOP_ADMIN_QUEUE_COMMAND_FAILED : KOP_SUCCESS;
}

// ---- control-queue forms: type 1 is the admin queue ----

uint32_t _KopBrakInitializeControlQ(KOP_ADAPTER_HANDLE handle, uint32_t type, uint32_t entries) {
    // The control-queue forms accept type 1 and pass the call on unchanged; another type is
    // refused before the handle is looked at.
    return type == kAdminQueueType ? _KopBrakInitializeAdminQ(handle, entries) : KOP_INVALID_PARAMETER;
}

uint32_t _KopBrakShutdownControlQ(KOP_ADAPTER_HANDLE handle, uint32_t type) {
    return type == kAdminQueueType ? _KopBrakShutdownAdminQ(handle) : KOP_INVALID_PARAMETER;
}

uint32_t _KopBrakSendControlQCmd(KOP_ADAPTER_HANDLE handle, uint32_t type, void* descriptor, uint32_t descriptor_size,
                                 void* buffer, uint32_t buffer_size, uint8_t postpone) {
    return type == kAdminQueueType
               ? _KopBrakSendAdminQCmd(handle, descriptor, descriptor_size, buffer, buffer_size, postpone)
               : KOP_INVALID_PARAMETER;
}

uint32_t _KopBrakClearSendControlQ(KOP_ADAPTER_HANDLE handle, uint32_t type) {
    return type == kAdminQueueType ? _KopBrakClearSendAdminQ(handle) : KOP_INVALID_PARAMETER;
}

uint32_t _KopBrakReceiveControlQCmd(KOP_ADAPTER_HANDLE handle, uint32_t type, void* descriptor,
                                    uint32_t descriptor_size, void* buffer, uint32_t buffer_size, uint32_t* pending) {
    return type == kAdminQueueType
               ? _KopBrakReceiveAdminQCmd(handle, descriptor, descriptor_size, buffer, buffer_size, pending)
               : KOP_INVALID_PARAMETER;
}

bool _KopBrakIsControlQSupported(KOP_ADAPTER_HANDLE /*handle*/, uint32_t type) { return type == kAdminQueueType; }
