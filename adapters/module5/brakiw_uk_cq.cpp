// User-level CQ operations: arming, polling one completion (with the flush of a QP's queue after
// an error completion), returning entries to the hardware and cleaning a QP's entries; the CQ's
// set-up and the user-level device table.
#include "brakiw_user.h"
#include "kop.h"

namespace {

// Completions are consumed from a ring the device fills, where an entry is new when its bit 63
// equals the CQ's polarity, which flips at each wrap of the head. A poll decodes the entry at the
// head, follows its context pointer to the QP or SRQ record, recovers the work-request id and
// moves that queue's tail, which frees room for new posts. After an error, one entry stays at the
// head and is reported repeatedly until the queue is drained. Polls made without post leave
// entries to be returned through brakiw_cq_post_entries.
constexpr uint32_t kCqArmWordOffset = 32;  // shadow-area byte offset of the arm word

// Only the spacing changes: the poll reads the first 32 bytes of an entry in both layouts.
uint32_t BrakiwCqEntryBytes(const brakiw_cq_uk* cq) { return cq->avoid_mem_cflct ? 64 : 32; }

uint8_t* BrakiwCqEntry(const brakiw_cq_uk* cq, uint32_t index) {
    return cq->cq_base + uint64_t{index} * BrakiwCqEntryBytes(cq);
}

// Guards the ring arithmetic as well as the pointers, since a size of 0 would divide by zero.
bool BrakiwCqUsable(const brakiw_cq_uk* cq) {
    return cq != nullptr && cq->tag == BRAKIW_TAG_CQ && cq->cq_base != nullptr && cq->cq_ring.size != 0;
}

// width must be below 64, or the shift that builds the mask is undefined.
uint64_t BrakiwBits(uint64_t value, uint32_t shift, uint32_t width) {
    return (value >> shift) & ((uint64_t{1} << width) - 1);
}

void BrakiwCqWriteHead(brakiw_cq_uk* cq) {
    if (cq->shadow_area != nullptr) brakiw_set_qword(reinterpret_cast<uint8_t*>(cq->shadow_area), cq->cq_ring.head);
}

// An SRQ completion: the context is the SRQ WQE, whose qword 1 names its SRQ record.
int32_t BrakiwPollSrq(uint64_t context, uint64_t q2, uint64_t q3, brakiw_cq_poll_info* info) {
    auto* wqe = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(context));
    if (wqe == nullptr) return BRAKIW_ERR_UNKNOWN_CONTEXT;
    auto* srq = reinterpret_cast<brakiw_srq_uk*>(static_cast<uintptr_t>(brakiw_get_qword(wqe + 8)));
    // These tests come before the pointer subtraction and the division, which need a WQE at or
    // above the base and a nonzero size.
    if (srq == nullptr || srq->tag != BRAKIW_TAG_SRQ || srq->srq_wqe_size == 0 || wqe < srq->srq_base) {
        return BRAKIW_ERR_UNKNOWN_CONTEXT;
    }
    // A WQE 320 bytes past the base with 64-byte WQEs is index 5.
    const uint64_t index = static_cast<uint64_t>(wqe - srq->srq_base) / srq->srq_wqe_size;
    if (index >= srq->srq_ring.size) return BRAKIW_ERR_UNKNOWN_CONTEXT;
    info->qp_handle = srq;
    info->wr_id = srq->srq_wrid_array[index];
    srq->srq_wrid_array[index] = 0;
    info->op_type = BRAKIWQP_OP_RECEIVE;
    if (BrakiwBits(q3, 53, 1)) info->inv_stag = static_cast<uint32_t>(q2);
    // Moves by one per completion whichever WQE finished, so the tail counts freed entries and
    // does not name the slot just completed.
    srq->srq_ring.tail = (srq->srq_ring.tail + 1) % srq->srq_ring.size;
    return BRAKIW_SUCCESS;
}

}  // namespace

const brakiw_cq_uk_ops iw_cq_uk_ops = {
    brakiw_cq_request_notification,
    brakiw_cq_poll_completion,
    brakiw_cq_post_entries,
    brakiw_clean_cq,
};

int32_t brakiw_cq_uk_init(brakiw_cq_uk* cq, brakiw_cq_uk_init_info* info) {
    if (info->cq_size < 1 || info->cq_size > BRAKIW_MAX_CQ_ENTRIES) return BRAKIW_ERR_INVALID_SIZE;
    cq->tag = BRAKIW_TAG_CQ;
    cq->cq_base = info->cq_base;
    cq->cqe_alloc_reg = info->cqe_alloc_reg;
    cq->shadow_area = info->shadow_area;
    cq->cq_id = info->cq_id;
    cq->cq_size = info->cq_size;
    cq->cq_ring = {0, 0, info->cq_size};
    // The first lap expects bit 63 set, so the entry memory must start with that bit clear, or a
    // poll would take old contents for a completion.
    cq->polarity = 1;
    cq->avoid_mem_cflct = info->avoid_mem_cflct;
    cq->ops = iw_cq_uk_ops;
    return BRAKIW_SUCCESS;
}

int32_t brakiw_device_uk_init(brakiw_dev_uk* dev) {
    dev->tag = BRAKIW_TAG_DEVICE;
    dev->ops.iwarp_cq_uk_init = brakiw_cq_uk_init;
    dev->ops.iwarp_qp_uk_init = brakiw_qp_uk_init;
    return BRAKIW_SUCCESS;
}

int32_t brakiw_cq_request_notification(brakiw_cq_uk* cq, uint32_t notify_type) {
    if (!BrakiwCqUsable(cq) || cq->shadow_area == nullptr) return BRAKIW_ERR_BAD_PTR;
    uint8_t* arm = reinterpret_cast<uint8_t*>(cq->shadow_area) + kCqArmWordOffset;
    const uint64_t word = brakiw_get_qword(arm);
    // A two-bit counter that changes on every arm and wraps from 3 to 0.
    const uint64_t sequence = (BrakiwBits(word, 16, 2) + 1) & 3;
    // Keeps bits 0-13, sets bit 14 for BRAKIW_CQ_COMPL_EVENT and clears it for any other type, and
    // sets bit 15. The word is stored before the register write below, so it is in place when the
    // device is notified.
    const uint64_t armed = BrakiwBits(word, 0, 14) | uint64_t{notify_type == BRAKIW_CQ_COMPL_EVENT ? 1u : 0u} << 14 |
                           uint64_t{1} << 15 | sequence << 16;
    brakiw_set_qword(arm, armed);
    KopWriteRegister32(cq->cqe_alloc_reg, cq->cq_id);
    return BRAKIW_SUCCESS;
}

int32_t brakiw_cq_poll_completion(brakiw_cq_uk* cq, brakiw_cq_poll_info* info, bool post) {
    if (!BrakiwCqUsable(cq) || info == nullptr) return BRAKIW_ERR_BAD_PTR;
    uint8_t* entry = BrakiwCqEntry(cq, cq->cq_ring.head);
    // Qword 3 is read first because it holds the valid bit; the other qwords mean nothing until it
    // matches.
    const uint64_t q3 = brakiw_get_qword(entry + 24);
    if (BrakiwBits(q3, 63, 1) != cq->polarity) return BRAKIW_ERR_QUEUE_EMPTY;

    const uint64_t q0 = brakiw_get_qword(entry);
    const uint64_t context = brakiw_get_qword(entry + 8);
    const uint64_t q2 = brakiw_get_qword(entry + 16);
    *info = {};
    info->error = static_cast<uint8_t>(BrakiwBits(q3, 55, 1));
    info->flag51 = static_cast<uint8_t>(BrakiwBits(q3, 51, 1));
    if (info->error) {
        info->comp_status = 1;
        info->major_err = BrakiwBits(q3, 16, 16) != 0 ? 1 : 0;
        info->minor_err = static_cast<uint16_t>(BrakiwBits(q3, 0, 16));
    }
    info->bytes_xfered = static_cast<uint32_t>(q0);
    info->tcp_seq_num = static_cast<uint32_t>(BrakiwBits(q0, 32, 8));
    info->qp_id = static_cast<uint32_t>(BrakiwBits(q2, 32, 18));
    info->is_srq = static_cast<uint8_t>(BrakiwBits(q3, 52, 1));
    info->flag54 = static_cast<uint8_t>(BrakiwBits(q3, 54, 1));
    info->stag_invalid_set = static_cast<uint8_t>(BrakiwBits(q3, 53, 1));

    int32_t result = BRAKIW_SUCCESS;
    if (info->is_srq) {
        result = BrakiwPollSrq(context, q2, q3, info);
    } else {
        auto* qp = reinterpret_cast<brakiw_qp_uk*>(static_cast<uintptr_t>(context));
        // A context zeroed by brakiw_clean_cq ends up here. The result is an error, but the code
        // still runs on to advance the head, so the entry is consumed and cannot block later ones.
        if (qp == nullptr || qp->tag != BRAKIW_TAG_QP) {
            result = BRAKIW_ERR_UNKNOWN_CONTEXT;
        } else {
            info->qp_handle = qp;
            const uint32_t reported = static_cast<uint32_t>(BrakiwBits(q3, BRAKIWCQ_WQEIDX_SHIFT, 14));
            bool queue_left = false;
            uint32_t queue_tail = 0;
            // Bit 62 tells an SQ completion from an RQ one.
            if (BrakiwBits(q3, 62, 1)) {
                brakiw_ring& sq = qp->sq_ring;
                if (sq.size == 0) {
                    result = BRAKIW_ERR_UNKNOWN_CONTEXT;
                } else if (info->error && sq.tail == sq.head) {
                    // An error with nothing left in the queue: report the entry as it stands.
                    info->op_type = static_cast<uint8_t>(BrakiwBits(q3, 56, 6));
                    if (reported < sq.size) info->wr_id = qp->sq_wrtrk_array[reported];
                } else if (info->error) {
                    // Flushed: report the WQEs from the tail, one per poll, skipping NOPs.
                    uint32_t walked = 0;
                    uint64_t header = 0;
                    do {
                        const uint32_t index = sq.tail;
                        header = brakiw_get_qword(qp->sq_base + index * BRAKIW_SQ_SLOT_BYTES + 24);
                        info->op_type = static_cast<uint8_t>(BrakiwBits(header, 32, 6));
                        info->wr_id = qp->sq_wrtrk_array[index];
                        // Steps by the WQE's real length. With a padding NOP in slot 3 and a
                        // two-slot send in slot 4, one poll moves the tail from 3 to 4 to 6 and
                        // reports the send. The walked count ends the loop even if the headers
                        // never lead exactly to the head.
                        sq.tail = (sq.tail + brakiw_wqe_slots(header)) % sq.size;
                    } while (info->op_type == BRAKIWQP_OP_NOP && sq.tail != sq.head && ++walked < sq.size);
                    queue_left = sq.tail != sq.head;
                    queue_tail = sq.tail;
                } else if (reported >= sq.size) {
                    result = BRAKIW_ERR_UNKNOWN_CONTEXT;
                } else {
                    info->wr_id = qp->sq_wrtrk_array[reported];
                    info->op_type = static_cast<uint8_t>(BrakiwBits(q3, 56, 6));
                    const uint64_t header = brakiw_get_qword(qp->sq_base + reported * BRAKIW_SQ_SLOT_BYTES + 24);
                    // Jumps past the completed WQE from its reported slot, which also frees
                    // earlier WQEs that had no completion of their own: slot 8 with a three-slot
                    // WQE puts the tail at 11.
                    sq.tail = (reported + brakiw_wqe_slots(header)) % sq.size;
                }
            } else {
                brakiw_ring& rq = qp->rq_ring;
                uint32_t index = rq.tail;
                if (!info->error && qp->rq_wqe_size_multiplier != 0) {
                    // The entry counts in 32-byte units while the ring counts whole WQEs: with
                    // 64-byte WQEs (multiplier 8), 6 becomes 24 / 8 = 3. The largest 14-bit value
                    // times 4 is 65532, so the 16-bit cast loses nothing. Errors use the tail
                    // instead, flushing in posting order.
                    index = static_cast<uint16_t>(static_cast<uint16_t>(reported * 4) / qp->rq_wqe_size_multiplier);
                }
                if (rq.size == 0 || index >= rq.size) {
                    result = BRAKIW_ERR_UNKNOWN_CONTEXT;
                } else if (info->error && rq.tail == rq.head) {
                    info->op_type = BRAKIWQP_OP_RECEIVE;  // nothing left to flush
                } else {
                    info->wr_id = qp->rq_wrid_array[index];
                    info->op_type = BRAKIWQP_OP_RECEIVE;
                    if (info->stag_invalid_set) info->inv_stag = static_cast<uint32_t>(q2);
                    rq.tail = (index + 1) % rq.size;
                    queue_left = rq.tail != rq.head;
                    queue_tail = rq.tail;
                }
            }
            if (result == BRAKIW_SUCCESS && info->error && queue_left) {
                // The same entry reports the next flushed WQE at the next poll.
                const uint64_t rewritten = (q3 & ~(BRAKIWCQ_WQEIDX_MASK << BRAKIWCQ_WQEIDX_SHIFT)) |
                                           (uint64_t{queue_tail} & BRAKIWCQ_WQEIDX_MASK) << BRAKIWCQ_WQEIDX_SHIFT;
                // The valid bit is kept and the head does not move, so the next poll finds this
                // entry again. With three sends queued, the first two polls return here and the
                // third empties the queue and consumes the entry.
                brakiw_set_qword(entry + 24, rewritten);
                return BRAKIW_SUCCESS;
            }
        }
    }

    brakiw_ring& ring = cq->cq_ring;
    // Used entries here are those polled but not yet returned. Callers that pass post as false
    // must return some before size - 1 of them build up.
    if ((ring.size + ring.head - ring.tail) % ring.size == ring.size - 1) return BRAKIW_ERR_RING_FULL;
    ring.head = (ring.head + 1) % ring.size;
    // The device's next lap carries the opposite valid bit, so entries already consumed stop
    // matching.
    if (ring.head == 0) cq->polarity ^= 1;
    if (post) {
        ring.tail = (ring.tail + 1) % ring.size;
        BrakiwCqWriteHead(cq);
    }
    return result;
}

// count must not exceed the entries polled without post and not yet returned; otherwise the tail
// passes the head and the used count in the poll comes out wrong. The shadow area receives the
// head, not the tail.
int32_t brakiw_cq_post_entries(brakiw_cq_uk* cq, uint32_t count) {
    if (!BrakiwCqUsable(cq)) return BRAKIW_ERR_BAD_PTR;
    cq->cq_ring.tail = (cq->cq_ring.tail + count) % cq->cq_ring.size;
    BrakiwCqWriteHead(cq);
    return BRAKIW_SUCCESS;
}

// Call this while the QP record still exists, because a later poll would follow the context
// pointer into it. Entries stay in the ring, and the next polls report them as an unknown context.
int32_t brakiw_clean_cq(void* qp, brakiw_cq_uk* cq) {
    if (!BrakiwCqUsable(cq)) return BRAKIW_ERR_BAD_PTR;
    uint32_t index = cq->cq_ring.head;
    // Local copies of index and polarity let the walk look ahead, across a wrap too, without
    // consuming anything.
    uint8_t polarity = cq->polarity;
    for (uint32_t seen = 0; seen < cq->cq_ring.size; ++seen) {
        uint8_t* entry = BrakiwCqEntry(cq, index);
        if (BrakiwBits(brakiw_get_qword(entry + 24), 63, 1) != polarity) break;
        if (brakiw_get_qword(entry + 8) == reinterpret_cast<uintptr_t>(qp)) brakiw_set_qword(entry + 8, 0);
        index = (index + 1) % cq->cq_ring.size;
        if (index == 0) polarity ^= 1;
    }
    return BRAKIW_SUCCESS;
}
