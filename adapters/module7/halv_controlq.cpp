// 100G control queues: send and receive rings of 32-byte descriptors in device-visible memory.
// Completion is the hardware head register reaching the host's tail; events are taken from the
// receive ring and its slots handed back at once.
#include "halv_controlq.h"

#include <cstring>

#include "halv_common.h"
#include "halv_osdep.h"

namespace {

// Counts the repeats after the first attempt: halv_init_all_ctrlq tries up to 11 times, with a
// pause of 100 ms between attempts, so the pauses add up to 1 second at most.
constexpr uint32_t kCriticalRetries = 10;
constexpr uint32_t kHalvCqCriticalRetryDelayMs = 100;
constexpr uint32_t kDefaultDeviceSendPauseMs = 10;
constexpr uint32_t kDefaultDevicePollDelayMs = 100;
constexpr uint32_t kHalvCqPollDelayUs = 10;
constexpr uint32_t kStopRingsDelayMs = 2;
constexpr uint8_t kExpectedApiMajor = 1;
constexpr uint8_t kExpectedApiMinor = 5;

// Register offsets of one ring: head, tail, length, base high, base low.
struct RingRegisters {
    // The register tables below fill these fields by position, so changing the order here silently
    // swaps registers in every table.
    uint32_t Head, Tail, Len, BaseHigh, BaseLow;
};
struct QueueRegisters {
    RingRegisters Send, Recv;
};

constexpr QueueRegisters kAdminRegisters = {{0x80300, 0x80400, 0x80200, 0x80100, 0x80000},
                                            {0x80380, 0x80480, 0x80280, 0x80180, 0x80080}};
// Each offset lies 0x40 above its counterpart in kAdminRegisters, for example send head 0x80340
// against 0x80300. The two sets do not overlap, so a tools-mode process programs its own rings.
constexpr QueueRegisters kToolsRegisters = {{0x80340, 0x80440, 0x80240, 0x80140, 0x80040},
                                            {0x803C0, 0x804C0, 0x802C0, 0x801C0, 0x800C0}};
constexpr QueueRegisters kKind2Registers = {{0x22E280, 0x22E300, 0x22E200, 0x22E180, 0x22E100},
                                            {0x22E500, 0x22E580, 0x22E480, 0x22E400, 0x22E380}};
constexpr QueueRegisters kSidebandRegisters = {{0x22FD80, 0x22FE00, 0x22FD00, 0x22FC80, 0x22FC00},
                                               {0x230000, 0x230080, 0x22FF80, 0x22FF00, 0x22FE80}};
// Same layout as kToolsRegisters, shifted by 4 bytes; kKind7Registers is shifted by 8.
constexpr QueueRegisters kKind6Registers = {{0x80344, 0x80444, 0x80244, 0x80144, 0x80044},
                                            {0x803C4, 0x804C4, 0x802C4, 0x801C4, 0x800C4}};
constexpr QueueRegisters kKind7Registers = {{0x80348, 0x80448, 0x80248, 0x80148, 0x80048},
                                            {0x803C8, 0x804C8, 0x802C8, 0x801C8, 0x800C8}};
// Here and in kKind9Registers the registers of a ring sit 4 bytes apart, running base low, base
// high, length, head, tail, whereas the tables above space them by 0x80 or more.
constexpr QueueRegisters kKind8Registers = {{0x2300CC, 0x2300D0, 0x2300C8, 0x2300C4, 0x2300C0},
                                            {0x2300E0, 0x2300E4, 0x2300DC, 0x2300D8, 0x2300D4}};
constexpr QueueRegisters kKind9Registers = {{0x22E644, 0x22E648, 0x22E640, 0x22E63C, 0x22E638},
                                            {0x22E658, 0x22E65C, 0x22E654, 0x22E650, 0x22E64C}};

// Until this has run, reg_len is expected to be zero; HasCriticalError and halv_send_ring_enabled
// take a zero reg_len as a ring without registers and do not read the device.
void SetRing(halv_ctl_q_ring* ring, const RingRegisters& registers) {
    ring->reg_head = registers.Head;
    ring->reg_tail = registers.Tail;
    ring->reg_len = registers.Len;
    ring->reg_base_high = registers.BaseHigh;
    ring->reg_base_low = registers.BaseLow;
    ring->len_count_mask = HALV_CQ_LEN_MASK;
    ring->len_enable_mask = HALV_CQ_ENABLE_MASK;
    ring->len_critical_mask = HALV_CQ_CRITICAL_MASK;
    ring->head_index_mask = HALV_CQ_HEAD_MASK;
}

void SetQueue(halv_ctl_q_info* cq, const QueueRegisters& registers) {
    SetRing(&cq->send, registers.Send);
    SetRing(&cq->recv, registers.Recv);
}

// The slot is not range checked. Callers pass indexes that have already been wrapped to the ring's
// entry count.
uint8_t* SlotDescriptor(const halv_ctl_q_ring* ring, uint32_t slot) {
    return static_cast<uint8_t*>(ring->descriptors.va) + slot * HALV_AQ_DESC_SIZE;
}

// The descriptor is first encoded into a local byte image and then copied in one go, so the
// device's layout is known to halv_desc_to_wire and halv_desc_from_wire alone and the ring memory
// is never edited field by field.
void WriteSlot(const halv_ctl_q_ring* ring, uint32_t slot, const halv_aq_desc* desc) {
    uint8_t wire[HALV_AQ_DESC_SIZE];
    halv_desc_to_wire(desc, wire);
    halv_memcpy(SlotDescriptor(ring, slot), wire, sizeof(wire), HALV_NONDMA_TO_DMA);
}

void ReadSlot(const halv_ctl_q_ring* ring, uint32_t slot, halv_aq_desc* desc) {
    uint8_t wire[HALV_AQ_DESC_SIZE] = {};
    halv_memcpy(wire, SlotDescriptor(ring, slot), sizeof(wire), HALV_DMA_TO_NONDMA);
    halv_desc_from_wire(desc, wire);
}

// The receive slot's descriptor as it is handed to the firmware.
void ArmReceiveSlot(const halv_ctl_q_info* cq, uint32_t slot) {
    const halv_dma_mem& buffer = cq->recv.buffers[slot];
    halv_aq_desc desc{};
    desc.flags = HALV_AQ_FLAG_BUF;
    // The large-buffer flag depends on the configured size, and a buffer of exactly
    // HALV_AQ_LARGE_BUF bytes does not get it. halv_sq_send_cmd applies the same boundary to
    // outgoing buffers.
    if (cq->recv_buf_size > HALV_AQ_LARGE_BUF) desc.flags |= HALV_AQ_FLAG_LB;
    desc.datalen = static_cast<uint16_t>(buffer.size);
    // The 64-bit bus address travels as two 32-bit parameters: 0x123456000 becomes high 0x1 and
    // low 0x23456000.
    halv_desc_set_param(&desc, HALV_AQ_ADDR_HIGH, static_cast<uint32_t>(buffer.pa >> 32));
    halv_desc_set_param(&desc, HALV_AQ_ADDR_LOW, static_cast<uint32_t>(buffer.pa));
    WriteSlot(&cq->recv, slot, &desc);
}

// Count is the number of leading slots that may own a device buffer, which lets AllocateRing undo
// a partial allocation. The pointers are cleared afterwards so that the ring keeps no stale
// reference to freed memory.
void FreeBuffers(halv_hw* hw, halv_ctl_q_ring* ring, uint32_t count) {
    if (ring->buffers != nullptr) {
        for (uint32_t i = count; i > 0; --i) {
            if (ring->buffers[i - 1].pa != 0) halv_dma_free(hw, &ring->buffers[i - 1]);
        }
    }
    halv_free(hw, ring->buffers);
    ring->buffers = nullptr;
    halv_free(hw, ring->details);
    ring->details = nullptr;
}

// Descriptor area, details (send ring only) and one device buffer per slot; -11 with nothing
// left allocated when any of them fails.
int32_t AllocateRing(halv_hw* hw, halv_ctl_q_ring* ring, uint16_t entries, uint16_t buf_size, bool with_details) {
    if (halv_dma_alloc(hw, &ring->descriptors, uint64_t{entries} * HALV_AQ_DESC_SIZE) == nullptr) {
        return HALV_ERR_NO_MEMORY;
    }
    if (with_details) {
        ring->details = static_cast<halv_send_details*>(halv_calloc(hw, entries, sizeof(halv_send_details)));
        if (ring->details == nullptr) {
            halv_dma_free(hw, &ring->descriptors);
            return HALV_ERR_NO_MEMORY;
        }
    }
    ring->buffers = static_cast<halv_dma_mem*>(halv_calloc(hw, entries, sizeof(halv_dma_mem)));
    if (ring->buffers == nullptr) {
        // With a count of 0 no device buffer is touched; this call is here to free the details
        // array allocated above.
        FreeBuffers(hw, ring, 0);
        halv_dma_free(hw, &ring->descriptors);
        return HALV_ERR_NO_MEMORY;
    }
    for (uint32_t i = 0; i < entries; ++i) {
        if (halv_dma_alloc(hw, &ring->buffers[i], buf_size) == nullptr) {
            // Slot i has just failed, so the slots to give back are 0 to i - 1. If slot 3 fails, i
            // is 3 and slots 2, 1 and 0 are freed in that order.
            FreeBuffers(hw, ring, i);
            halv_dma_free(hw, &ring->descriptors);
            return HALV_ERR_NO_MEMORY;
        }
    }
    return HALV_SUCCESS;
}

void ReleaseRing(halv_hw* hw, halv_ctl_q_ring* ring, uint32_t count) {
    FreeBuffers(hw, ring, count);
    halv_dma_free(hw, &ring->descriptors);
}

// Programs a ring's registers and reads the base back.
int32_t ProgramRing(halv_hw* hw, const halv_ctl_q_ring* ring, uint16_t entries) {
    // Head and tail are zeroed to match next_post and next_reclaim, which the init functions have
    // set to 0. If the two sides started apart, the first head comparison would report work or
    // completions that do not exist.
    halv_wr32(hw, ring->reg_head, 0);
    halv_wr32(hw, ring->reg_tail, 0);
    halv_wr32(hw, ring->reg_len, entries | ring->len_enable_mask);
    halv_wr32(hw, ring->reg_base_low, static_cast<uint32_t>(ring->descriptors.pa));
    halv_wr32(hw, ring->reg_base_high, static_cast<uint32_t>(ring->descriptors.pa >> 32));
    // Reading back a different value means the device did not take the write. Just the low half is
    // compared; on a mismatch halv_init_sq and halv_init_rq release the ring memory again.
    if (halv_rd32(hw, ring->reg_base_low) != static_cast<uint32_t>(ring->descriptors.pa)) return HALV_ERR_AQ_ERROR;
    return HALV_SUCCESS;
}

bool HasCriticalError(halv_hw* hw, const halv_ctl_q_ring* ring) {
    return ring->reg_len != 0 && (halv_rd32(hw, ring->reg_len) & ring->len_critical_mask) != 0;
}

}  // namespace

// Two pairs of kinds are aliases: ADMIN and ADMIN_DIRECT share one record, as do SB and SB_ALT.
// Bringing up one of a pair therefore occupies the rings of the other, and a second init fails
// with HALV_ERR_NOT_READY. An unknown kind yields null.
halv_ctl_q_info* halv_ctl_q_record(halv_hw* hw, uint32_t kind) {
    switch (kind) {
        case HALV_CTL_Q_ADMIN:
        case HALV_CTL_Q_ADMIN_DIRECT:
            return &hw->cq[HALV_CQ_ADMIN];
        case HALV_CTL_Q_KIND2:
            return &hw->cq[HALV_CQ_KIND2];
        case HALV_CTL_Q_SB:
        case HALV_CTL_Q_SB_ALT:
            return &hw->cq[HALV_CQ_SB];
        case HALV_CTL_Q_KIND6:
            return &hw->cq[HALV_CQ_KIND6];
        case HALV_CTL_Q_KIND7:
            return &hw->cq[HALV_CQ_KIND7];
        case HALV_CTL_Q_KIND8:
            return &hw->cq[HALV_CQ_KIND8];
        case HALV_CTL_Q_KIND9:
            return &hw->cq[HALV_CQ_KIND9];
        default:
            return nullptr;
    }
}

// Clears leftovers in the whole descriptor, so a caller must set its parameters after this call.
// The buffer flags are not set here; halv_sq_send_cmd adds them when it is given a buffer.
void halv_fill_dflt_direct_cmd_desc(halv_aq_desc* desc, uint16_t opcode) {
    std::memset(desc, 0, sizeof(*desc));
    desc->opcode = opcode;
    desc->flags = HALV_AQ_FLAG_SI;
}

void halv_adminq_init_regs(halv_hw* hw) {
    SetQueue(&hw->cq[HALV_CQ_ADMIN], hw->tools_mode != 0 ? kToolsRegisters : kAdminRegisters);
}

void halv_sb_init_regs(halv_hw* hw) { SetQueue(&hw->cq[HALV_CQ_SB], kSidebandRegisters); }

// ADMIN_DIRECT selects kAdminRegisters whatever tools_mode says, unlike halv_adminq_init_regs.
// Kinds without a case, including ADMIN, SB and KIND2, are ignored here because halv_init_ctrlq
// sets them up by other means.
void halv_ctl_q_init_regs(halv_hw* hw, uint32_t kind) {
    switch (kind) {
        case HALV_CTL_Q_ADMIN_DIRECT:
            SetQueue(&hw->cq[HALV_CQ_ADMIN], kAdminRegisters);
            break;
        case HALV_CTL_Q_SB_ALT:
            SetQueue(&hw->cq[HALV_CQ_SB], kSidebandRegisters);
            break;
        case HALV_CTL_Q_KIND6:
            SetQueue(&hw->cq[HALV_CQ_KIND6], kKind6Registers);
            break;
        case HALV_CTL_Q_KIND7:
            SetQueue(&hw->cq[HALV_CQ_KIND7], kKind7Registers);
            break;
        case HALV_CTL_Q_KIND8:
            SetQueue(&hw->cq[HALV_CQ_KIND8], kKind8Registers);
            break;
        case HALV_CTL_Q_KIND9:
            SetQueue(&hw->cq[HALV_CQ_KIND9], kKind9Registers);
            break;
        default:
            break;
    }
}

int32_t halv_cfg_sq_regs(halv_hw* hw, halv_ctl_q_info* cq) { return ProgramRing(hw, &cq->send, cq->send_entries); }

int32_t halv_cfg_rq_regs(halv_hw* hw, halv_ctl_q_info* cq) {
    const int32_t status = ProgramRing(hw, &cq->recv, cq->recv_entries);
    if (status != HALV_SUCCESS) return status;
    // Hands the slots to the device while keeping one back, so that a full ring does not look like
    // an empty one, where head equals tail. With 16 entries the tail is 15 and the device may fill
    // slots 0 to 14 before the host returns any.
    halv_wr32(hw, cq->recv.reg_tail, static_cast<uint32_t>(cq->recv_entries) - 1);
    return HALV_SUCCESS;
}

// A nonzero count marks a live ring, so a second init is refused instead of leaking the first
// allocation. Count is set as the last step, after the registers have been accepted; on any
// failure it stays 0 and the memory is released. The function takes no lock itself.
int32_t halv_init_sq(halv_hw* hw, halv_ctl_q_info* cq) {
    halv_ctl_q_ring* ring = &cq->send;
    if (ring->count != 0) return HALV_ERR_NOT_READY;
    if (cq->send_entries == 0 || cq->send_buf_size == 0) return HALV_ERR_CFG;
    ring->next_post = 0;
    ring->next_reclaim = 0;
    int32_t status = AllocateRing(hw, ring, cq->send_entries, cq->send_buf_size, true);
    if (status != HALV_SUCCESS) return status;
    status = halv_cfg_sq_regs(hw, cq);
    if (status != HALV_SUCCESS) {
        ReleaseRing(hw, ring, cq->send_entries);
        return status;
    }
    ring->count = cq->send_entries;
    return HALV_SUCCESS;
}

int32_t halv_init_rq(halv_hw* hw, halv_ctl_q_info* cq) {
    halv_ctl_q_ring* ring = &cq->recv;
    if (ring->count != 0) return HALV_ERR_NOT_READY;
    if (cq->recv_entries == 0 || cq->recv_buf_size == 0) return HALV_ERR_CFG;
    ring->next_post = 0;
    ring->next_reclaim = 0;
    int32_t status = AllocateRing(hw, ring, cq->recv_entries, cq->recv_buf_size, false);
    if (status != HALV_SUCCESS) return status;
    // The slots must hold valid buffer addresses before halv_cfg_rq_regs enables the ring and
    // moves the tail, since from then on the device may write into them.
    for (uint32_t slot = 0; slot < cq->recv_entries; ++slot) ArmReceiveSlot(cq, slot);
    status = halv_cfg_rq_regs(hw, cq);
    if (status != HALV_SUCCESS) {
        ReleaseRing(hw, ring, cq->recv_entries);
        return status;
    }
    ring->count = cq->recv_entries;
    return HALV_SUCCESS;
}

// The caller must have filled in entry counts and buffer sizes for both directions; a zero in any
// of them gives HALV_ERR_CFG before anything is allocated. An unknown kind is rejected by the
// switch, which is why the record pointer is used below without a null check. Both switches must
// know the same kinds.
int32_t halv_init_ctrlq(halv_hw* hw, uint32_t kind) {
    switch (kind) {
        case HALV_CTL_Q_ADMIN:
            halv_adminq_init_regs(hw);
            break;
        case HALV_CTL_Q_KIND2:
            SetQueue(&hw->cq[HALV_CQ_KIND2], kKind2Registers);
            break;
        case HALV_CTL_Q_SB:
            halv_sb_init_regs(hw);
            break;
        case HALV_CTL_Q_ADMIN_DIRECT:
        case HALV_CTL_Q_SB_ALT:
        case HALV_CTL_Q_KIND6:
        case HALV_CTL_Q_KIND7:
        case HALV_CTL_Q_KIND8:
        case HALV_CTL_Q_KIND9:
            halv_ctl_q_init_regs(hw, kind);
            break;
        default:
            return HALV_ERR_PARAM;
    }
    halv_ctl_q_info* cq = halv_ctl_q_record(hw, kind);
    cq->kind = kind;
    if (cq->recv_entries == 0 || cq->send_entries == 0 || cq->recv_buf_size == 0 || cq->send_buf_size == 0) {
        return HALV_ERR_CFG;
    }
    // Set again on each init, so a limit changed by a caller does not survive a restart of the
    // queue.
    cq->poll_limit = HALV_CQ_POLL_LIMIT;
    int32_t status = halv_init_sq(hw, cq);
    if (status != HALV_SUCCESS) return status;
    status = halv_init_rq(hw, cq);
    // Either both rings are up or neither is. The status returned is that of the receive ring, not
    // of this cleanup.
    if (status != HALV_SUCCESS) halv_shutdown_sq(hw, cq);
    return status;
}

int32_t halv_init_all_ctrlq(halv_hw* hw) {
    halv_ctl_q_info* admin = &hw->cq[HALV_CQ_ADMIN];
    for (uint32_t retry = 0;; ++retry) {
        int32_t status = halv_init_ctrlq(hw, HALV_CTL_Q_ADMIN);
        if (status != HALV_SUCCESS) return status;
        // The version query doubles as the test that the queue works: it is the first command sent
        // after the rings are programmed.
        status = halv_aq_get_fw_ver(hw, nullptr);
        if (status == HALV_SUCCESS) {
            if (halv_has_sideband_queue(hw)) return halv_init_ctrlq(hw, HALV_CTL_Q_SB);
            return HALV_SUCCESS;
        }
        // Both rings must be down before another attempt, because halv_init_sq and halv_init_rq
        // refuse a ring whose count is not zero.
        halv_shutdown_rq(hw, admin);
        halv_shutdown_sq(hw, admin);
        // A critical firmware error is the one failure worth repeating here; a timeout or any
        // other status goes straight back to the caller with the admin rings already released.
        if (status != HALV_ERR_AQ_FW_CRITICAL) return status;
        if (retry == kCriticalRetries) return status;
        halv_debug(hw, 0, "Retry Admin Queue init due to FW critical error\n");
        halv_shutdown_ctrlq(hw, HALV_CTL_Q_ADMIN);
        halv_msec_delay(kHalvCqCriticalRetryDelayMs);
    }
}

// Locks come first because the failure paths of halv_init_all_ctrlq take them when they shut rings
// down. For KIND2 the locks alone are prepared; its rings are not started by this call.
int32_t halv_setup_all_ctrlq(halv_hw* hw) {
    halv_ctrlq_locks_init(&hw->cq[HALV_CQ_ADMIN]);
    if (halv_has_sideband_queue(hw)) halv_ctrlq_locks_init(&hw->cq[HALV_CQ_SB]);
    halv_ctrlq_locks_init(&hw->cq[HALV_CQ_KIND2]);
    return halv_init_all_ctrlq(hw);
}

int32_t halv_init_check_adminq(halv_hw* hw) {
    const int32_t status = halv_aq_get_fw_ver(hw, nullptr);
    if (status != HALV_SUCCESS) {
        halv_shutdown_rq(hw, &hw->cq[HALV_CQ_ADMIN]);
        halv_shutdown_sq(hw, &hw->cq[HALV_CQ_ADMIN]);
    }
    return status;
}

// Posts one command and waits for it with send_lock held throughout, so commands on a queue run
// strictly one after another. That is what makes the test of head against next_post identify this
// command's completion. On success desc and buf are overwritten with the device's answer, so a
// caller that wants to repeat a command needs its own copy of both. The wait can be long, hence
// callers must be able to sleep or spin.
int32_t halv_sq_send_cmd(halv_hw* hw, halv_ctl_q_info* cq, halv_aq_desc* desc, void* buf, uint16_t buf_size,
                         halv_send_details* cd) {
    if (hw->reset_ongoing != 0) return HALV_ERR_RESET_ONGOING;
    halv_acquire_lock(&cq->send_lock);
    int32_t status = HALV_SUCCESS;
    halv_ctl_q_ring* ring = &cq->send;
    do {
        // Checked a second time because a reset may have begun while this caller was waiting for
        // the lock.
        if (hw->reset_ongoing != 0) {
            status = HALV_ERR_RESET_ONGOING;
            break;
        }
        cq->last_fw_status = 0;
        if (ring->count == 0) {
            halv_debug(hw, 0, "Control Send queue not initialized.\n");
            status = HALV_ERR_AQ_EMPTY;
            break;
        }
        if (buf != nullptr) {
            if (buf_size == 0) {
                status = HALV_ERR_PARAM;
                break;
            }
            if (buf_size > cq->send_buf_size) {
                halv_debug(hw, 0, "Invalid buffer size for Control Send queue: %d.\n", buf_size);
                status = HALV_ERR_INVAL_SIZE;
                break;
            }
            // The flags go into the caller's descriptor, so they remain set there even if the
            // command fails before it is posted.
            desc->flags |= HALV_AQ_FLAG_BUF;
            if (buf_size > HALV_AQ_LARGE_BUF) desc->flags |= HALV_AQ_FLAG_LB;
        }
        const uint32_t head = halv_rd32(hw, ring->reg_head);
        // Valid heads run from 0 to entries - 1. A register that reads as all ones also ends up
        // here, before any slot is written.
        if (head >= cq->send_entries) {
            halv_debug(hw, 0, "head overrun at %d in the Control Send Queue ring\n", head);
            status = HALV_ERR_AQ_FULL;
            break;
        }
        // The slot is fixed before reclaiming, which moves next_reclaim but never next_post. While
        // head stays among the posted slots, halv_clean_sq stops before this slot and the details
        // stored here survive the call.
        const uint16_t slot = ring->next_post;
        halv_send_details* details = &ring->details[slot];
        if (cd != nullptr) {
            *details = *cd;
        } else {
            std::memset(details, 0, sizeof(*details));
        }
        // Reclaims finished slots first and refuses the command if that leaves none free. One slot
        // always counts as taken, so head equal to next_post can only mean that the ring is
        // drained.
        if (halv_clean_sq(hw, cq) == 0) {
            halv_debug(hw, 0, "Error: Control Send Queue is full.\n");
            status = HALV_ERR_AQ_FULL;
            break;
        }

        // A copy receives the slot's buffer address and length, which keeps the bus address out of
        // the caller's descriptor if the command times out.
        halv_aq_desc posted = *desc;
        const halv_dma_mem* slot_buffer = &ring->buffers[slot];
        if (buf != nullptr) {
            halv_memcpy(slot_buffer->va, buf, buf_size, HALV_NONDMA_TO_DMA);
            posted.datalen = buf_size;
            halv_desc_set_param(&posted, HALV_AQ_ADDR_HIGH, static_cast<uint32_t>(slot_buffer->pa >> 32));
            halv_desc_set_param(&posted, HALV_AQ_ADDR_LOW, static_cast<uint32_t>(slot_buffer->pa));
        }
        WriteSlot(ring, slot, &posted);
        halv_debug(hw, 0, "ATQ: Control Send queue desc and buffer:\n");
        halv_trace_desc(hw, &posted, buf, buf_size);

        if (hw->is_default_device != 0) halv_msec_delay(kDefaultDeviceSendPauseMs);
        // The descriptor and data must be in place before the tail write below, which is what
        // hands the slot to the device. The index wraps at the end: with 64 entries, slot 63 is
        // followed by 0.
        ring->next_post = static_cast<uint16_t>(slot + 1 == ring->count ? 0 : slot + 1);
        halv_wr32(hw, ring->reg_tail, ring->next_post);

        bool complete = false;
        // The budget is a number of polls, not a time: each costs 10 microseconds normally but 100
        // ms on the default device, so the same poll_limit lasts 10,000 times longer there.
        for (uint32_t poll = 0; poll < cq->poll_limit; ++poll) {
            if (halv_rd32(hw, ring->reg_head) == ring->next_post) {
                complete = true;
                break;
            }
            if (hw->is_default_device != 0) {
                halv_msec_delay(kDefaultDevicePollDelayMs);
            } else {
                halv_usec_delay(kHalvCqPollDelayUs);
            }
        }

        if (complete) {
            halv_aq_desc answer{};
            ReadSlot(ring, slot, &answer);
            *desc = answer;
            if (buf != nullptr) {
                // The length comes from the device and is checked against the caller's buffer
                // before copying. An oversized answer leaves buf untouched and fails the command
                // even when retval is 0.
                if (answer.datalen > buf_size) {
                    halv_debug(hw, 0, "Return len %d > than buf len %d\n", answer.datalen, buf_size);
                    status = HALV_ERR_AQ_ERROR;
                } else {
                    halv_memcpy(buf, slot_buffer->va, answer.datalen, HALV_DMA_TO_NONDMA);
                }
            }
            // The low byte of retval decides failure and is kept in last_fw_status. A retval of
            // 0x0102 gives 0x02 and HALV_ERR_AQ_ERROR, while 0x0100 is logged but still counts as
            // success.
            const uint32_t low = answer.retval & 0xFF;
            if (answer.retval != 0) {
                halv_debug(hw, 0, "Control Send Queue command 0x%04X completed with error 0x%X\n", answer.opcode,
                           answer.retval);
                if (low != 0 && status == HALV_SUCCESS) status = HALV_ERR_AQ_ERROR;
            }
            cq->last_fw_status = low;
        }
        halv_debug(hw, 0, "ATQ: desc and buffer writeback:\n");
        halv_trace_desc(hw, desc, buf, buf_size);
        // Done after a timeout too, in which case the caller receives whatever the slot holds at
        // that moment.
        if (details->writeback != nullptr) ReadSlot(ring, slot, details->writeback);

        if (!complete) {
            // Separates a firmware failure from a slow answer by looking at the length registers
            // of both rings. The distinction matters to halv_init_all_ctrlq, which retries on the
            // critical status but not on a timeout. In both cases the tail has already moved, so
            // the slot stays in use until head passes it.
            if (HasCriticalError(hw, &cq->recv) || HasCriticalError(hw, &cq->send)) {
                halv_debug(hw, 0, "Critical FW error.\n");
                status = HALV_ERR_AQ_FW_CRITICAL;
            } else {
                halv_debug(hw, 0, "Control Send Queue Writeback timeout.\n");
                status = HALV_ERR_AQ_TIMEOUT;
            }
        }
    } while (false);
    halv_release_lock(&cq->send_lock);
    return status;
}

// Clears the slots between next_reclaim and head and returns how many may still be posted. It
// changes ring state without locking; halv_sq_send_cmd calls it with send_lock held. An
// uninitialised ring returns 0, the same as a full one.
uint16_t halv_clean_sq(halv_hw* hw, halv_ctl_q_info* cq) {
    halv_ctl_q_ring* ring = &cq->send;
    if (ring->count == 0) return 0;
    uint16_t ntc = ring->next_reclaim;
    // A head beyond the ring never meets the reclaim index: one lap at most.
    for (uint32_t step = 0; step < ring->count; ++step) {
        const uint32_t head = halv_rd32(hw, ring->reg_head);
        if (head == ntc) break;
        halv_debug(hw, 0, "ntc %d head %d.\n", ntc, head);
        halv_memset(SlotDescriptor(ring, ntc), 0, HALV_AQ_DESC_SIZE, HALV_DMA_MEM);
        std::memset(&ring->details[ntc], 0, sizeof(ring->details[ntc]));
        ntc = static_cast<uint16_t>(ntc + 1 == ring->count ? 0 : ntc + 1);
    }
    ring->next_reclaim = ntc;
    // The final minus 1 is the slot kept empty. With 64 entries, ntc 5 and next_post 10, five
    // slots are in flight and 64 + 5 - 10 - 1 = 58 are free. With ntc 10 and next_post 5 the free
    // run does not wrap: 10 - 5 - 1 = 4. Equal indexes give 63.
    return static_cast<uint16_t>((ntc > ring->next_post ? 0 : ring->count) + ntc - ring->next_post - 1);
}

bool halv_send_ring_idle(halv_hw* hw, halv_ctl_q_info* cq) {
    return halv_rd32(hw, cq->send.reg_head) == cq->send.next_post;
}

// Asks the device, not the host's count: the ring is enabled if the length register still holds
// the programmed entry count together with the enable bit. A register cleared by
// halv_stop_ctrlq_rings or a shutdown therefore reads as disabled although memory may still be
// allocated.
bool halv_send_ring_enabled(halv_hw* hw, halv_ctl_q_info* cq) {
    const halv_ctl_q_ring* ring = &cq->send;
    if (ring->reg_len == 0 || ring->len_count_mask == 0 || ring->len_enable_mask == 0) return false;
    const uint32_t len = halv_rd32(hw, ring->reg_len);
    return (len & (ring->len_count_mask | ring->len_enable_mask)) == (cq->send_entries | ring->len_enable_mask);
}

// Takes at most one event per call; callers loop while pending is above zero. The caller sets
// event->buf and buf_size beforehand. With nothing waiting the result is HALV_ERR_AQ_NO_WORK, the
// descriptor is zeroed and data_len keeps its old value. If the ring is not initialised, pending
// is not written at all.
int32_t halv_rq_receive_event(halv_hw* hw, halv_ctl_q_info* cq, halv_ctl_q_event* event, uint16_t* pending) {
    std::memset(&event->desc, 0, sizeof(event->desc));
    halv_acquire_lock(&cq->recv_lock);
    halv_ctl_q_ring* ring = &cq->recv;
    if (ring->count == 0) {
        halv_debug(hw, 0, "Control Receive queue not initialized.\n");
        halv_release_lock(&cq->recv_lock);
        return HALV_ERR_AQ_EMPTY;
    }
    int32_t status = HALV_SUCCESS;
    uint16_t ntc = ring->next_reclaim;
    const uint32_t head = halv_rd32(hw, ring->reg_head) & ring->head_index_mask;
    if (head == ntc) {
        status = HALV_ERR_AQ_NO_WORK;
    } else {
        halv_aq_desc desc{};
        ReadSlot(ring, ntc, &desc);
        // An event flagged as an error is still delivered with a success status; the flag and
        // retval reach the caller through event->desc.
        if ((desc.flags & HALV_AQ_FLAG_ERR) != 0) {
            halv_debug(hw, 0, "Control Receive Queue Event 0x%04X received with error 0x%X\n", desc.opcode,
                       desc.retval);
        }
        event->desc = desc;
        // A longer message is cut to the caller's buffer without an error. The full length remains
        // in event->desc.datalen, so comparing it with data_len reveals the truncation.
        event->data_len = desc.datalen < event->buf_size ? desc.datalen : event->buf_size;
        // Never more than the slot's own buffer holds, whatever length the firmware wrote.
        if (event->data_len > ring->buffers[ntc].size) event->data_len = static_cast<uint16_t>(ring->buffers[ntc].size);
        if (event->buf != nullptr && event->data_len > 0) {
            halv_memcpy(event->buf, ring->buffers[ntc].va, event->data_len, HALV_DMA_TO_NONDMA);
        }
        halv_debug(hw, 0, "ARQ: desc and buffer:\n");
        // Only what reached the caller's buffer is dumped: it may be shorter than a ring buffer.
        halv_trace_desc(hw, &desc, event->buf, event->data_len);

        // The device has overwritten the descriptor, so it is rebuilt in full. This must follow
        // the copy above and precede the tail write, after which the device may reuse the buffer.
        ArmReceiveSlot(cq, ntc);
        halv_wr32(hw, ring->reg_tail, ntc);
        ntc = static_cast<uint16_t>(ntc + 1 == cq->recv_entries ? 0 : ntc + 1);
        ring->next_reclaim = ntc;
        ring->next_post = static_cast<uint16_t>(head);
    }
    if (pending != nullptr) {
        // Head is read again to count events that arrived during the copy. If head has wrapped,
        // the ring size is added: with 16 entries, head 2 and ntc 14, that makes 2 - 14 + 16 = 4
        // waiting.
        const uint32_t now = halv_rd32(hw, ring->reg_head) & ring->head_index_mask;
        *pending = static_cast<uint16_t>(now - ntc + (now < ntc ? ring->count : 0));
    }
    halv_release_lock(&cq->recv_lock);
    return status;
}

namespace {

// Stops one ring: its registers are cleared unless another driver owns them (tools mode),
// then its descriptors and buffers are freed.
int32_t ShutdownRing(halv_hw* hw, halv_ctl_q_ring* ring, halv_lock* lock) {
    halv_acquire_lock(lock);
    if (ring->count == 0) {
        halv_release_lock(lock);
        return HALV_ERR_NOT_READY;
    }
    if (hw->tools_mode == 0) {
        // The device must be detached from the ring before ReleaseRing frees the memory it points
        // to.
        halv_wr32(hw, ring->reg_head, 0);
        halv_wr32(hw, ring->reg_tail, 0);
        halv_wr32(hw, ring->reg_len, 0);
        halv_wr32(hw, ring->reg_base_low, 0);
        halv_wr32(hw, ring->reg_base_high, 0);
    }
    const uint32_t count = ring->count;
    // Cleared while the lock is held, so a sender or receiver that was waiting for it finds a
    // count of 0 and returns HALV_ERR_AQ_EMPTY instead of touching freed slots. The old value is
    // saved first because it tells ReleaseRing how many buffers to free.
    ring->count = 0;
    ReleaseRing(hw, ring, count);
    halv_release_lock(lock);
    return HALV_SUCCESS;
}

}  // namespace

int32_t halv_shutdown_sq(halv_hw* hw, halv_ctl_q_info* cq) { return ShutdownRing(hw, &cq->send, &cq->send_lock); }

int32_t halv_shutdown_rq(halv_hw* hw, halv_ctl_q_info* cq) { return ShutdownRing(hw, &cq->recv, &cq->recv_lock); }

void halv_shutdown_ctrlq(halv_hw* hw, uint32_t kind) {
    halv_ctl_q_info* cq = halv_ctl_q_record(hw, kind);
    if (cq == nullptr) return;
    const bool sends_shutdown = kind == HALV_CTL_Q_ADMIN || kind == HALV_CTL_Q_ADMIN_DIRECT ||
                                kind == HALV_CTL_Q_KIND6 || kind == HALV_CTL_Q_KIND7;
    // The notice goes out through the send ring itself, so it has to come before the rings are
    // taken down. If the device no longer has the ring enabled, it is skipped, as the command
    // could not be answered.
    if (sends_shutdown && halv_send_ring_enabled(hw, cq)) halv_aq_q_shutdown(hw, cq, true);
    // With this flag set the function ends here, leaving registers, memory and counts of both
    // rings as they are.
    if (hw->no_pkg_flag != 0) return;
    halv_shutdown_sq(hw, cq);
    halv_shutdown_rq(hw, cq);
}

// In recovery mode nothing is stopped. Otherwise the admin queue goes first; the sideband rings
// are taken down directly, without a shutdown command.
void halv_shutdown_all_ctrlq(halv_hw* hw, bool /*unloading*/) {
    if (hw->recovery_mode != 0) return;
    halv_shutdown_ctrlq(hw, HALV_CTL_Q_ADMIN);
    if (halv_has_sideband_queue(hw) && hw->no_pkg_flag == 0) {
        halv_shutdown_sq(hw, &hw->cq[HALV_CQ_SB]);
        halv_shutdown_rq(hw, &hw->cq[HALV_CQ_SB]);
    }
}

// The locks go last because shutting a ring down takes them. No other thread may be using these
// queues by now.
void halv_teardown_all_ctrlq(halv_hw* hw) {
    halv_shutdown_all_ctrlq(hw, true);
    halv_ctrlq_locks_destroy(&hw->cq[HALV_CQ_ADMIN]);
    if (halv_has_sideband_queue(hw)) halv_ctrlq_locks_destroy(&hw->cq[HALV_CQ_SB]);
    halv_ctrlq_locks_destroy(&hw->cq[HALV_CQ_KIND2]);
}

void halv_ctrlq_locks_init(halv_ctl_q_info* cq) {
    halv_init_lock(&cq->send_lock);
    halv_init_lock(&cq->recv_lock);
}

void halv_ctrlq_locks_destroy(halv_ctl_q_info* cq) {
    halv_destroy_lock(&cq->send_lock);
    halv_destroy_lock(&cq->recv_lock);
}

// Disables both rings on the device and gives it 2 ms to settle. Memory, indexes and counts stay,
// so a later shutdown still has to release them.
void halv_stop_ctrlq_rings(halv_hw* hw, halv_ctl_q_info* cq) {
    halv_wr32(hw, cq->send.reg_len, 0);
    halv_wr32(hw, cq->recv.reg_len, 0);
    halv_msec_delay(kStopRingsDelayMs);
}

// The return value says whether the driver may go on, not whether the versions match; false comes
// back for major 2 and above alone. Against the expected 1.5, versions 1.3 to 1.7 pass silently,
// 1.8 and up warn of a newer image, and 1.2 and below, including major 0, warn of an older one.
bool halv_warn_fw_api_mismatch(halv_hw* hw) {
    const uint8_t major = hw->api_maj_ver;
    const uint8_t minor = hw->api_min_ver;
    if (major >= 2) {
        halv_warn(hw,
                  "The driver for the device stopped because the NVM image is newer than expected. You must install "
                  "the most recent version of the network driver.\n");
        return false;
    }
    if (major == kExpectedApiMajor && minor >= kExpectedApiMinor + 3) {
        halv_warn(hw,
                  "The driver for the device detected a newer version (%u.%u) of the NVM image than expected "
                  "(%u.%u). Please install the most recent version of the network driver.\n",
                  major, minor, kExpectedApiMajor, kExpectedApiMinor);
    } else if (major == 0 || (major == kExpectedApiMajor && minor <= kExpectedApiMinor - 3)) {
        halv_warn(hw,
                  "The driver for the device detected an older version (%u.%u) of the NVM image than expected "
                  "(%u.%u). Please update the NVM image.\n",
                  major, minor, kExpectedApiMajor, kExpectedApiMinor);
    }
    return true;
}

void halv_trace_desc(halv_hw* hw, const halv_aq_desc* desc, const void* buf, uint32_t buf_len) {
    if (desc == nullptr || (hw->debug_mask & (HALV_DBG_AQ_DESC | HALV_DBG_AQ_DESC_BUF)) == 0 || !halv_log_enabled())
        return;
    halv_debug(hw, 0, "CQ CMD: opcode 0x%04X, flags 0x%04X, datalen 0x%04X, retval 0x%04X\n", desc->opcode, desc->flags,
               desc->datalen, desc->retval);
    halv_debug(hw, 0, "\tcookie (h,l) 0x%08X 0x%08X\n", desc->cookie_high, desc->cookie_low);
    halv_debug(hw, 0, "\tparam (0,1)  0x%08X 0x%08X\n", halv_desc_param(desc, HALV_AQ_PARAM0),
               halv_desc_param(desc, HALV_AQ_PARAM1));
    halv_debug(hw, 0, "\taddr (h,l)   0x%08X 0x%08X\n", halv_desc_param(desc, HALV_AQ_ADDR_HIGH),
               halv_desc_param(desc, HALV_AQ_ADDR_LOW));
    // The payload is dumped when one of these flags is set and datalen is not 0. The length
    // printed is the smaller of datalen and buf_len, since datalen may come from the device and
    // exceed what the caller's buffer holds.
    if (buf != nullptr && (desc->flags & (HALV_AQ_FLAG_DD | HALV_AQ_FLAG_CMP | HALV_AQ_FLAG_RD)) != 0 &&
        desc->datalen != 0) {
        halv_debug(hw, 0, "Buffer:\n");
        halv_trace_bytes(hw, 0, 16, 1, buf, desc->datalen < buf_len ? desc->datalen : buf_len);
    }
}
