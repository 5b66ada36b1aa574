// Module 8's control queue: the admin send and receive rings in DMA memory, reached through the
// copy hooks, with the firmware's registers.
#include "halvx_controlq.h"

#include <cstring>

#include "halvx_ids.h"
#include "halvx_osdep.h"
#include "kopaqrecord.h"
#include "kop.h"

namespace {

// Carries commands to the firmware and events back over two descriptor rings, each with one DMA
// buffer per entry. Bring-up allocates the rings, programs their registers and proves the link
// with a version query; shutdown tells the firmware first and then frees the rings. A send is
// synchronous: it fills a slot, moves the tail and polls the head until the firmware has consumed
// it. A receive takes one event and hands its slot back. In both rings a nonzero count marks the
// ring as live, and next_to_use and next_to_clean track the slots.
constexpr const char* kHalvxCqFile = "adapters/module8/halvx_controlq";
constexpr uint32_t kHalvxDescBytes = sizeof(halvx_aq_desc);
constexpr uint32_t kHalvxVersionTries = 10;
constexpr uint32_t kHalvxVersionRetryMs = 100;
constexpr uint32_t kHalvxDriverTextMax = 32;
constexpr uint8_t kHalvxAsciiMax = 0x7F;

// Stores register offsets and masks in the ring structures, so the code that programs, shuts down
// and polls a ring need not know which of the two it has. It must run before any other register
// access through them.
void HalvxSetRegisters(halvx_ctrlq_info* cq) {
    cq->sq.head = HALVX_ATQH;
    cq->sq.tail = HALVX_ATQT;
    cq->sq.len = HALVX_ATQLEN;
    cq->sq.bah = HALVX_ATQBAH;
    cq->sq.bal = HALVX_ATQBAL;
    cq->sq.head_mask = HALVX_ATQ_HEAD_MASK;
    cq->sq.len_ena_mask = HALVX_CQ_LEN_ENABLE;
    cq->sq.len_mask = HALVX_ATQ_LEN_MASK;
    cq->rq.head = HALVX_ARQH;
    cq->rq.tail = HALVX_ARQT;
    cq->rq.len = HALVX_ARQLEN;
    cq->rq.bah = HALVX_ARQBAH;
    cq->rq.bal = HALVX_ARQBAL;
    cq->rq.head_mask = HALVX_ARQ_HEAD_MASK;
    cq->rq.len_ena_mask = HALVX_CQ_LEN_ENABLE;
    cq->rq.len_mask = HALVX_ARQ_LEN_MASK;
}

uint8_t* HalvxSlot(const halvx_ctrlq_ring& ring, uint32_t slot) {
    // The slot is not range-checked here; callers keep it below the ring's entry count.
    return static_cast<uint8_t*>(ring.desc_buf.va) + slot * kHalvxDescBytes;
}
void HalvxWriteSlot(const halvx_ctrlq_ring& ring, uint32_t slot, const halvx_aq_desc& desc) {
    halvx_memcpy(HalvxSlot(ring, slot), &desc, kHalvxDescBytes, HALVX_NONDMA_TO_DMA);
}
void HalvxReadSlot(const halvx_ctrlq_ring& ring, uint32_t slot, halvx_aq_desc* desc) {
    std::memset(desc, 0, sizeof(*desc));
    halvx_memcpy(desc, HalvxSlot(ring, slot), kHalvxDescBytes, HALVX_DMA_TO_NONDMA);
}
// Splits the address in two halves: 0x123456000 becomes high 0x1 and low 0x23456000. The
// parameters are read, changed and written back, so param0 and param1 survive.
void HalvxSetAddress(halvx_aq_desc* desc, uint64_t physical) {
    auto generic = KopGetAqParams<halvx_aqc_generic>(desc);
    generic.addr_high = static_cast<uint32_t>(physical >> 32);
    generic.addr_low = static_cast<uint32_t>(physical);
    KopSetAqParams(desc, generic);
}

// Frees a ring's buffers, details and descriptors.
void HalvxFreeRing(halvx_hw* hw, halvx_ctrlq_ring* ring, uint16_t entries) {
    // The array is null when its own allocation failed, and then there are no buffers to walk.
    if (ring->r_bufs != nullptr)
        for (uint16_t i = 0; i < entries; ++i) halvx_free_dma_mem(hw, &ring->r_bufs[i]);
    KopFreeMemory(ring->r_bufs, kHalvxCqFile, __LINE__);
    KopFreeMemory(ring->details, kHalvxCqFile, __LINE__);
    // Cleared so that nothing keeps pointing at the released arrays and a later cleanup skips the
    // buffer loop.
    ring->r_bufs = nullptr;
    ring->details = nullptr;
    halvx_free_dma_mem(hw, &ring->desc_buf);
}

// The ring's descriptors and one DMA buffer per entry (and the details array when asked).
int32_t HalvxAllocRing(halvx_hw* hw, halvx_ctrlq_ring* ring, uint16_t entries, uint16_t buf_size, bool details) {
    const uint32_t bytes = uint32_t{entries} * kHalvxDescBytes;
    // Nothing else has been allocated yet, so this failure needs no cleanup; the later ones go
    // through HalvxFreeRing.
    if (halvx_allocate_dma_mem(hw, &ring->desc_buf, bytes) == nullptr) return HALVX_ERR_NO_MEMORY;
    halvx_memset(ring->desc_buf.va, 0, bytes, HALVX_DMA_MEM);
    ring->r_bufs = static_cast<halvx_dma_mem*>(KopAllocateMemory(entries * sizeof(halvx_dma_mem), kHalvxCqFile, __LINE__));
    if (ring->r_bufs == nullptr) {
        HalvxFreeRing(hw, ring, entries);
        return HALVX_ERR_NO_MEMORY;
    }
    // Zeroed before any buffer is allocated, because cleanup after a partial failure walks all
    // entries, including those not reached.
    std::memset(static_cast<void*>(ring->r_bufs), 0, entries * sizeof(halvx_dma_mem));
    if (details) {
        ring->details = static_cast<halvx_sq_cd*>(KopAllocateMemory(entries * sizeof(halvx_sq_cd), kHalvxCqFile, __LINE__));
        if (ring->details == nullptr) {
            HalvxFreeRing(hw, ring, entries);
            return HALVX_ERR_NO_MEMORY;
        }
        std::memset(static_cast<void*>(ring->details), 0, entries * sizeof(halvx_sq_cd));
    }
    for (uint16_t i = 0; i < entries; ++i) {
        if (halvx_allocate_dma_mem(hw, &ring->r_bufs[i], buf_size) == nullptr) {
            HalvxFreeRing(hw, ring, entries);
            return HALVX_ERR_NO_MEMORY;
        }
    }
    return HALVX_SUCCESS;
}

// Programs a ring's registers; the base low read back must match.
int32_t HalvxProgramRing(halvx_hw* hw, const halvx_ctrlq_ring& ring, uint16_t entries) {
    halvx_wr32(hw, ring.head, 0);
    halvx_wr32(hw, ring.tail, 0);
    // The length goes in without the enable bit first, so the ring is not switched on until its
    // base address is complete.
    halvx_wr32(hw, ring.len, entries);
    halvx_wr32(hw, ring.bal, static_cast<uint32_t>(ring.desc_buf.pa));
    halvx_wr32(hw, ring.bah, static_cast<uint32_t>(ring.desc_buf.pa >> 32));
    // Enabling comes last: from here on the firmware may use the ring, so its head, tail and base
    // must already be right.
    halvx_wr32(hw, ring.len, entries | ring.len_ena_mask);
    return halvx_rd32(hw, ring.bal) == static_cast<uint32_t>(ring.desc_buf.pa) ? HALVX_SUCCESS : HALVX_ERR_AQ_ERROR;
}

// A receive entry handed to the firmware: its buffer and size.
void HalvxArmReceive(const halvx_ctrlq_ring& ring, uint32_t slot, uint16_t buf_size) {
    // The descriptor is built from zero each time, so nothing of an earlier event is left in a
    // recycled slot.
    halvx_aq_desc desc{};
    desc.flags = HALVX_AQ_FLAG_BUF;
    if (buf_size > HALVX_AQ_LARGE_BUF) desc.flags |= HALVX_AQ_FLAG_LB;
    desc.datalen = buf_size;
    HalvxSetAddress(&desc, ring.r_bufs[slot].pa);
    HalvxWriteSlot(ring, slot, desc);
}

int32_t HalvxInitSendQueue(halvx_hw* hw) {
    halvx_ctrlq_info& cq = hw->cq;
    // A live ring is refused rather than allocated over, which would lose its memory.
    if (cq.sq.count != 0) return HALVX_ERR_NOT_READY;
    int32_t status = HalvxAllocRing(hw, &cq.sq, cq.num_sq_entries, cq.sq_buf_size, true);
    if (status != HALVX_SUCCESS) return status;
    cq.sq.next_to_use = cq.sq.next_to_clean = 0;
    status = HalvxProgramRing(hw, cq.sq, cq.num_sq_entries);
    if (status != HALVX_SUCCESS) {
        HalvxFreeRing(hw, &cq.sq, cq.num_sq_entries);
        return status;
    }
    // Set only when everything has worked, so a failed start leaves the count at 0 and can be
    // tried again.
    cq.sq.count = cq.num_sq_entries;
    return HALVX_SUCCESS;
}

int32_t HalvxInitReceiveQueue(halvx_hw* hw) {
    halvx_ctrlq_info& cq = hw->cq;
    if (cq.rq.count != 0) return HALVX_ERR_NOT_READY;
    int32_t status = HalvxAllocRing(hw, &cq.rq, cq.num_rq_entries, cq.rq_buf_size, false);
    if (status != HALVX_SUCCESS) return status;
    // Every slot gets its buffer address before the ring is enabled, so the firmware cannot find
    // an empty descriptor.
    for (uint16_t i = 0; i < cq.num_rq_entries; ++i) HalvxArmReceive(cq.rq, i, cq.rq_buf_size);
    cq.rq.next_to_use = cq.rq.next_to_clean = 0;
    status = HalvxProgramRing(hw, cq.rq, cq.num_rq_entries);
    // The tail hands the slots to the firmware but stops one short of a full lap: with 64 entries
    // it is 63, since a tail equal to the head would look like an empty ring.
    if (status == HALVX_SUCCESS) halvx_wr32(hw, cq.rq.tail, cq.num_rq_entries - 1u);
    if (status != HALVX_SUCCESS) {
        HalvxFreeRing(hw, &cq.rq, cq.num_rq_entries);
        return status;
    }
    cq.rq.count = cq.num_rq_entries;
    return HALVX_SUCCESS;
}

int32_t HalvxShutdownRing(halvx_hw* hw, halvx_ctrlq_ring* ring) {
    if (ring->count == 0) return HALVX_ERR_NOT_READY;
    // With a reset pending the registers are left alone and only the memory is released. Otherwise
    // the ring is switched off before its memory goes away.
    if (hw->reset_pending == 0) {
        halvx_wr32(hw, ring->head, 0);
        halvx_wr32(hw, ring->tail, 0);
        halvx_wr32(hw, ring->len, 0);
        halvx_wr32(hw, ring->bal, 0);
        halvx_wr32(hw, ring->bah, 0);
    }
    // Saved because the count is cleared first, to mark the ring dead, while the free still needs
    // the number of buffers.
    const uint16_t entries = ring->count;
    ring->count = 0;
    HalvxFreeRing(hw, ring, entries);
    return HALVX_SUCCESS;
}

// Clears the send descriptors the firmware has consumed: the free entries left.
uint16_t HalvxCleanSendQueue(halvx_hw* hw) {
    halvx_ctrlq_ring& sq = hw->cq.sq;
    const uint32_t head = halvx_rd32(hw, sq.head) & sq.head_mask;
    // The range check matters: a head at or beyond the count would never equal next_to_clean, and
    // the loop would not end.
    while (sq.next_to_clean != head && head < sq.count) {
        halvx_debug(hw, 0, "ntc %d head %d.\n", sq.next_to_clean, head);
        HalvxWriteSlot(sq, sq.next_to_clean, halvx_aq_desc{});
        sq.details[sq.next_to_clean] = halvx_sq_cd{};
        sq.next_to_clean = static_cast<uint16_t>((sq.next_to_clean + 1) % sq.count);
    }
    // One slot always stays empty, so that a full ring differs from an empty one. With 32 entries,
    // clean 5 and use 10 give 32 + 5 - 10 - 1 = 26; clean 10 and use 5 give 10 - 5 - 1 = 4; equal
    // indices give 31.
    return static_cast<uint16_t>((sq.next_to_clean > sq.next_to_use ? 0 : sq.count) + sq.next_to_clean -
                                 sq.next_to_use - 1);
}

}  // namespace

void halvx_debug_cq_desc(halvx_hw* hw, const halvx_aq_desc* desc) {
    const auto generic = KopGetAqParams<halvx_aqc_generic>(desc);
    halvx_debug(hw, 0, "CQ CMD: opcode 0x%04X, flags 0x%04X, datalen 0x%04X, retval 0x%04X\n", desc->opcode,
                desc->flags, desc->datalen, desc->retval);
    halvx_debug(hw, 0, "\tcookie (h,l) 0x%08X 0x%08X\n", desc->cookie_high, desc->cookie_low);
    halvx_debug(hw, 0, "\tparam (0,1)  0x%08X 0x%08X\n", generic.param0, generic.param1);
    halvx_debug(hw, 0, "\taddr (h,l)   0x%08X 0x%08X\n", generic.addr_high, generic.addr_low);
}

void halvx_fill_dflt_direct_cmd_desc(halvx_aq_desc* desc, uint16_t opcode) {
    std::memset(desc, 0, sizeof(*desc));
    desc->opcode = opcode;
    desc->flags = HALVX_AQ_FLAG_SI;
}

// Reads the enable bit back from the device, so it also notices a ring that was switched off
// without the driver's count changing.
bool halvx_check_sq_alive(halvx_hw* hw) { return (halvx_rd32(hw, hw->cq.sq.len) & hw->cq.sq.len_ena_mask) != 0; }

// The head has reached next_to_use once the firmware has consumed every posted command.
bool halvx_sq_done(halvx_hw* hw) { return halvx_rd32(hw, hw->cq.sq.head) == hw->cq.sq.next_to_use; }

int32_t halvx_init_ctrlq(halvx_hw* hw, uint32_t qtype) {
    if (qtype != HALVX_CTRLQ_ADMIN) return HALVX_ERR_PARAM;
    halvx_ctrlq_info& cq = hw->cq;
    HalvxSetRegisters(&cq);
    cq.qtype = qtype;
    // The caller chooses the entry counts and buffer sizes beforehand; a zero would make an empty
    // ring or an empty buffer.
    if (cq.num_rq_entries == 0 || cq.num_sq_entries == 0 || cq.rq_buf_size == 0 || cq.sq_buf_size == 0)
        return HALVX_ERR_CFG;
    halvx_init_lock(nullptr);
    cq.sq_cmd_timeout = HALVX_ASQ_CMD_TIMEOUT;
    int32_t status = HalvxInitSendQueue(hw);
    if (status != HALVX_SUCCESS) {
        halvx_destroy_lock(nullptr);
        return status;
    }
    status = HalvxInitReceiveQueue(hw);
    if (status == HALVX_SUCCESS) {
        for (uint32_t attempt = 1;; ++attempt) {
            status = halvx_aq_get_version(hw);
            // Only a timeout is retried, up to 10 times with 100 ms after each; any other error
            // ends the attempt at once.
            if (status != HALVX_ERR_AQ_TIMEOUT) break;
            halvx_msec_delay(kHalvxVersionRetryMs);
            if (attempt == kHalvxVersionTries) break;
        }
        if (status == HALVX_SUCCESS) return HALVX_SUCCESS;
        // Reached when the version query failed with both rings up. A failed receive start has
        // already freed its own ring, so that case goes straight to the send ring.
        HalvxShutdownRing(hw, &cq.rq);
    }
    HalvxShutdownRing(hw, &cq.sq);
    halvx_destroy_lock(nullptr);
    return status;
}

int32_t halvx_shutdown_ctrlq(halvx_hw* hw, uint32_t qtype) {
    if (qtype != HALVX_CTRLQ_ADMIN) return HALVX_ERR_PARAM;
    // The firmware is told while the send ring still works. On a disabled ring the command could
    // only run into its timeout, so it is skipped.
    if (hw->cq.sq.count != 0 && halvx_check_sq_alive(hw)) halvx_aq_queue_shutdown(hw, true);
    // The results are ignored: a ring that was never up reports HALVX_ERR_NOT_READY, which does
    // not make the shutdown fail.
    HalvxShutdownRing(hw, &hw->cq.sq);
    HalvxShutdownRing(hw, &hw->cq.rq);
    halvx_destroy_lock(nullptr);
    return HALVX_SUCCESS;
}

int32_t halvx_send_ctrlq_cmd(halvx_hw* hw, halvx_ctrlq_info* cq, halvx_aq_desc* desc, void* buf, uint16_t buf_size,
                             halvx_sq_cd* cd) {
    // Held until the command completes or times out, so one command is in flight at a time. The
    // do-while block lets every failure break out to the single release at the end.
    halvx_acquire_lock(nullptr);
    cq->sq_last_status = 0;
    int32_t status = HALVX_SUCCESS;
    halvx_ctrlq_ring& sq = cq->sq;
    do {
        if (sq.count == 0) {
            halvx_debug(hw, 0, "Control Send queue not initialized.\n");
            status = HALVX_ERR_AQ_EMPTY;
            break;
        }
        // Pointer and size must agree: both given, or null with 0.
        if ((buf != nullptr && buf_size == 0) || (buf == nullptr && buf_size != 0)) {
            status = HALVX_ERR_PARAM;
            break;
        }
        if (buf != nullptr) {
            if (buf_size > cq->sq_buf_size) {
                halvx_debug(hw, 0, "Invalid buffer size for Control Send queue: %d.\n", buf_size);
                status = HALVX_ERR_INVALID_SIZE;
                break;
            }
            // These flags are set in the caller's descriptor, so they remain there even when the
            // command is not sent.
            desc->flags |= HALVX_AQ_FLAG_BUF;
            if (buf_size > HALVX_AQ_LARGE_BUF) desc->flags |= HALVX_AQ_FLAG_LB;
        }
        const uint32_t head = halvx_rd32(hw, sq.head);
        if (head >= sq.count) {
            halvx_debug(hw, 0, "head overrun at %d in the Control Send Queue ring\n", head);
            status = HALVX_ERR_AQ_EMPTY;
            break;
        }
        // Stored under the slot this command will take, for the write-back copy at the end.
        sq.details[sq.next_to_use] = cd != nullptr ? *cd : halvx_sq_cd{};
        // Consumed slots are reclaimed here, at the start of the next send, not when their command
        // completes.
        if (HalvxCleanSendQueue(hw) == 0) {
            halvx_debug(hw, 0, "Error: Control Send Queue is full.\n");
            status = HALVX_ERR_AQ_FULL;
            break;
        }
        // Works on a copy, so the physical address goes into the ring and the caller's descriptor
        // keeps its own parameters until the reply arrives.
        halvx_aq_desc ring_desc = *desc;
        const uint16_t slot = sq.next_to_use;
        if (buf != nullptr) {
            halvx_memcpy(sq.r_bufs[slot].va, buf, buf_size, HALVX_NONDMA_TO_DMA);
            ring_desc.datalen = buf_size;
            HalvxSetAddress(&ring_desc, sq.r_bufs[slot].pa);
        }
        HalvxWriteSlot(sq, slot, ring_desc);
        halvx_debug(hw, 0, "ATQ: Control Send queue desc and buffer:\n");
        halvx_debug_cq_desc(hw, &ring_desc);
        sq.next_to_use = static_cast<uint16_t>((sq.next_to_use + 1) % sq.count);
        // Moving the tail hands the slot to the firmware, so the buffer and descriptor must be
        // written before this.
        halvx_wr32(hw, sq.tail, sq.next_to_use);
        bool done = false;
        for (uint32_t poll = 0; poll < cq->sq_cmd_timeout; ++poll) {
            // With a single command in flight, the head reaching next_to_use means that this
            // command has been consumed.
            if (halvx_rd32(hw, sq.head) == sq.next_to_use) {
                done = true;
                break;
            }
            halvx_msec_delay(1);
        }
        if (!done) {
            halvx_debug(hw, 0, "Control Send Queue Writeback timeout.\n");
            // The slot is not taken back: next_to_use has already moved on, and a later clean
            // reclaims the slot once the head passes it. The caller's descriptor holds no reply.
            status = HALVX_ERR_AQ_TIMEOUT;
            break;
        }
        // Overwrites the caller's descriptor with the reply, which is where callers such as
        // halvx_aq_get_version find the returned parameters.
        HalvxReadSlot(sq, slot, desc);
        if (buf != nullptr) halvx_memcpy(buf, sq.r_bufs[slot].va, buf_size, HALVX_DMA_TO_NONDMA);
        // A firmware error still delivers the descriptor and buffer. Its code is kept in
        // sq_last_status, while the caller gets the general HALVX_ERR_AQ_ERROR.
        if (desc->retval != 0) {
            halvx_debug(hw, 0, "Control Send Queue command completed with error 0x%x\n", desc->retval);
            cq->sq_last_status = desc->retval;
            status = HALVX_ERR_AQ_ERROR;
        }
        halvx_debug(hw, 0, "ATQ: desc and buffer writeback:\n");
        halvx_debug_cq_desc(hw, desc);
        if (sq.details[slot].wb_desc != nullptr) *sq.details[slot].wb_desc = *desc;
    } while (false);
    halvx_release_lock(nullptr);
    return status;
}

int32_t halvx_receive_ctrlq_event(halvx_hw* hw, halvx_ctrlq_info* cq, halvx_rq_event_info* event,
                                  uint16_t* pending) {
    // Cleared first, so a call that finds no event leaves a zero descriptor instead of the
    // previous one.
    std::memset(&event->desc, 0, sizeof(event->desc));
    halvx_acquire_lock(nullptr);
    int32_t status = HALVX_SUCCESS;
    halvx_ctrlq_ring& rq = cq->rq;
    do {
        if (rq.count == 0) {
            halvx_debug(hw, 0, "Control Receive queue not initialized.\n");
            status = HALVX_ERR_AQ_EMPTY;
            break;
        }
        const uint32_t head = halvx_rd32(hw, rq.head) & rq.head_mask;
        if (head >= rq.count) {
            halvx_debug(hw, 0, "head overrun at %d in the Control Receive Queue ring\n", head);
            status = HALVX_ERR_AQ_EMPTY;
            break;
        }
        // The head has not moved past the next slot to read, so nothing is waiting. This return,
        // like the earlier failures, leaves pending unwritten.
        if (rq.next_to_clean == head) {
            status = HALVX_ERR_AQ_NO_WORK;
            break;
        }
        const uint16_t ntc = rq.next_to_clean;
        halvx_aq_desc desc{};
        HalvxReadSlot(rq, ntc, &desc);
        // An event flagged as an error is still copied out and its slot recycled, or it would
        // block the ring; only the status differs.
        if ((desc.flags & HALVX_AQ_FLAG_ERR) != 0) {
            cq->rq_last_status = desc.retval;
            halvx_debug(hw, 0, "Control Receive Queue Event received with error 0x%x\n", desc.retval);
            status = HALVX_ERR_AQ_ERROR;
        }
        event->desc = desc;
        // The device's data length is bounded by both the event buffer and the entry's own buffer.
        uint16_t length = desc.datalen < event->buf_len ? desc.datalen : event->buf_len;
        // For example, a reported length of 6000 with an event buffer of 8192 and entry buffers of
        // 4096 is cut to 4096.
        if (length > cq->rq_buf_size) length = cq->rq_buf_size;
        // The length is reported even when msg_buf is null and nothing is copied; buf_len stays
        // the capacity for the next call.
        event->msg_len = length;
        if (event->msg_buf != nullptr && length != 0)
            halvx_memcpy(event->msg_buf, rq.r_bufs[ntc].va, length, HALVX_DMA_TO_NONDMA);
        halvx_debug(hw, 0, "ARQ: desc and buffer:\n");
        halvx_debug_cq_desc(hw, &desc);
        // Re-arming comes after the copy, because the firmware may overwrite the buffer once the
        // tail has returned the slot to it.
        HalvxArmReceive(rq, ntc, cq->rq_buf_size);
        halvx_wr32(hw, rq.tail, ntc);
        rq.next_to_clean = static_cast<uint16_t>((ntc + 1) % cq->num_rq_entries);
        if (pending != nullptr) {
            // Counts the events still waiting, across the wrap: with 64 entries, head 2 and
            // next_to_clean 62, it is 2 + 64 - 62 = 4, for slots 62, 63, 0 and 1.
            const uint32_t wrapped = rq.next_to_clean > head ? cq->num_rq_entries : 0;
            *pending = static_cast<uint16_t>(head + wrapped - rq.next_to_clean);
        }
    } while (false);
    halvx_release_lock(nullptr);
    return status;
}

int32_t halvx_aq_get_version(halvx_hw* hw) {
    halvx_aq_desc desc;
    halvx_fill_dflt_direct_cmd_desc(&desc, halvx_aqc_opc_get_version);
    const int32_t status = halvx_send_ctrlq_cmd(hw, &hw->cq, &desc, nullptr, 0, nullptr);
    // On failure the version fields in hw keep their earlier values.
    if (status != HALVX_SUCCESS) return status;
    const auto version = KopGetAqParams<halvx_aqc_get_version>(&desc);
    hw->fw_build = version.fw_build;
    hw->fw_maj_ver = version.fw_major;
    hw->fw_min_ver = version.fw_minor;
    hw->api_branch = version.api_branch;
    hw->api_maj_ver = version.api_major;
    hw->api_min_ver = version.api_minor;
    hw->api_patch = version.api_patch;
    return HALVX_SUCCESS;
}

int32_t halvx_aq_send_driver_version(halvx_hw* hw, uint8_t major, uint8_t minor, uint8_t build, uint8_t subbuild,
                                     const char* text) {
    if (text == nullptr) return HALVX_ERR_PARAM;
    halvx_aq_desc desc;
    halvx_fill_dflt_direct_cmd_desc(&desc, halvx_aqc_opc_driver_version);
    desc.flags |= HALVX_AQ_FLAG_RD;
    halvx_aqc_driver_ver params{};
    params.major_ver = major;
    params.minor_ver = minor;
    params.build_ver = build;
    params.subbuild_ver = subbuild;
    KopSetAqParams(&desc, params);
    uint16_t length = 0;
    // Stops at 32 bytes, at the terminator or at the first byte above 0x7F, so a text of "v1"
    // followed by a UTF-8 accented letter is sent as 2 bytes.
    while (length < kHalvxDriverTextMax && text[length] != 0 && static_cast<uint8_t>(text[length]) <= kHalvxAsciiMax)
        ++length;
    char copy[kHalvxDriverTextMax];
    // The copy carries no terminator; the length passed with the command marks its end.
    std::memcpy(copy, text, length);
    // An empty text must go as a null buffer, since halvx_send_ctrlq_cmd rejects a buffer of size
    // 0.
    return halvx_send_ctrlq_cmd(hw, &hw->cq, &desc, length == 0 ? nullptr : copy, length, nullptr);
}

int32_t halvx_aq_queue_shutdown(halvx_hw* hw, bool unloading) {
    // During a reset the command is not sent, and skipping it counts as success, so a shutdown can
    // carry on.
    if (hw->reset_pending != 0) return HALVX_SUCCESS;
    halvx_aq_desc desc;
    halvx_fill_dflt_direct_cmd_desc(&desc, halvx_aqc_opc_queue_shutdown);
    halvx_aqc_queue_shutdown params{};
    params.driver_unloading = unloading ? 1 : 0;
    KopSetAqParams(&desc, params);
    return halvx_send_ctrlq_cmd(hw, &hw->cq, &desc, nullptr, 0, nullptr);
}
