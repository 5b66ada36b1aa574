// User-level QP operations: SQ and RQ slots, the WQE of each operation, the doorbell and the push
// doorbell, and the QP's set-up.
#include <cstring>

#include "brakiw_user.h"
#include "kop.h"

namespace {

// Posting a work request means writing a WQE directly into ring memory and then notifying the
// device. The usual SQ path checks the request, sizes the WQE, takes slots through
// brakiw_get_next_sq_wqe, stores the work-request id under the first slot's index and writes the
// header last, since its valid bit hands the WQE over. That bit carries the queue's polarity,
// which flips each time slot 0 is taken, so leftovers of the previous lap do not look new. Heads
// advance here and tails advance in the CQ poll. brakiw_qp_uk_init must come first; no lock is
// taken, so callers serialize posts themselves.
constexpr uint64_t Bit(uint32_t shift, uint64_t value) { return value << shift; }

// Adding size before subtracting tail keeps the unsigned result right after a wrap: size 8, head
// 2, tail 6 gives 4. head == tail means empty, which is why one slot stays unused. size must not
// be 0.
uint32_t BrakiwRingUsed(const brakiw_ring& ring) { return (ring.size + ring.head - ring.tail) % ring.size; }

// Free slots: a ring holds at most size - 1.
uint32_t BrakiwRingFree(const brakiw_ring& ring) { return ring.size - 1 - BrakiwRingUsed(ring); }

// Makes no room check; the caller must have compared count with BrakiwRingFree first.
void BrakiwRingMove(brakiw_ring& ring, uint32_t count) { ring.head = (ring.head + count) % ring.size; }

// The common header bits of an SQ WQE.
uint64_t BrakiwSqHeader(const brakiw_qp_uk* qp, const brakiw_post_sq_info* info, uint8_t opcode) {
    // Bits 0-31 stay clear so that callers can OR in an STag. The polarity is read at the time of
    // the call, so a header built before its slot is taken can carry the wrong valid bit.
    return Bit(BRAKIWQPSQ_OPCODE_SHIFT, opcode & 0x3Fu) | Bit(BRAKIWQPSQ_READFENCE_SHIFT, info->read_fence ? 1 : 0) |
           Bit(BRAKIWQPSQ_LOCALFENCE_SHIFT, info->local_fence ? 1 : 0) |
           Bit(BRAKIWQPSQ_SIGCOMPL_SHIFT, info->signaled ? 1 : 0) | Bit(BRAKIWQPSQ_VALID_SHIFT, qp->swqe_polarity);
}

// 0 and 1 fragments both encode as 0, and both take a single slot.
uint64_t BrakiwAddFragCount(uint32_t frag_cnt) {
    return Bit(BRAKIWQPSQ_ADDFRAGCNT_SHIFT, frag_cnt > 1 ? frag_cnt - 1 : 0);
}

// Fragment 0 in qwords 0-1, further fragments from qword 4 on.
void BrakiwSetFragments(uint8_t* wqe, const brakiw_sge* sges, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        // The gap leaves qwords 2 and 3 for the remote address and the header: fragment 1 lands at
        // byte 32, fragment 2 at 48, and fragment 6 at 112, ending exactly at the 128-byte line.
        uint8_t* at = wqe + (i == 0 ? 0 : 16 + 16 * i);
        brakiw_set_qword(at, sges[i].tag_off);
        brakiw_set_qword(at + 8, uint64_t{sges[i].len} | uint64_t{sges[i].stag} << 32);
    }
}

int32_t BrakiwCheckSqFragments(const brakiw_qp_uk* qp, uint32_t count) {
    // Posts run this before taking a slot, so a refused request leaves the ring and the polarity
    // unchanged.
    if (count > qp->max_sq_frag_cnt || count > BRAKIW_MAX_FRAG_COUNT) return BRAKIW_ERR_INVALID_FRAG_COUNT;
    return BRAKIW_SUCCESS;
}

// Takes a 32-byte slot, records the work-request id and writes qwords 0-2 and then the header.
int32_t BrakiwPostSmall(brakiw_qp_uk* qp, uint64_t wr_id, uint64_t q0, uint64_t q1, uint64_t q2, uint64_t header,
                        bool post) {
    uint32_t index = 0;
    // Callers build the header before this call, and taking slot 0 flips swqe_polarity, so the
    // valid bit they passed can be one lap old. That is why it is masked out and set again below.
    uint8_t* wqe = brakiw_get_next_sq_wqe(qp, &index, BRAKIW_SQ_SLOT_BYTES);
    if (wqe == nullptr) return BRAKIW_ERR_QP_FULL;
    qp->sq_wrtrk_array[index] = wr_id;
    brakiw_set_qword(wqe, q0);
    brakiw_set_qword(wqe + 8, q1);
    brakiw_set_qword(wqe + 16, q2);
    // The valid bit is the polarity the slot was taken under.
    brakiw_set_qword(wqe + 24,
                     (header & ~Bit(BRAKIWQPSQ_VALID_SHIFT, 1)) | Bit(BRAKIWQPSQ_VALID_SHIFT, qp->swqe_polarity));
    if (post) brakiw_qp_ring_doorbell(qp);
    return BRAKIW_SUCCESS;
}

// Inline operations: data bytes 0-15 at offset 0, byte 16 onward from offset 32.
int32_t BrakiwPostInline(brakiw_qp_uk* qp, const brakiw_post_sq_info* info, uint8_t opcode, uint32_t low_bits,
                         const void* data, uint32_t len, const uint64_t* rem_addr, bool post) {
    uint32_t wqe_size = 0;
    const int32_t status = brakiw_inline_data_size_to_wqesize(len, &wqe_size);
    if (status != BRAKIW_SUCCESS) return status;
    uint32_t index = 0;
    uint8_t* wqe = brakiw_get_next_sq_wqe(qp, &index, wqe_size);
    if (wqe == nullptr) return BRAKIW_ERR_QP_FULL;
    qp->sq_wrtrk_array[index] = info->wr_id;
    // Qword 2 is written for RDMA writes; inline sends pass null.
    if (rem_addr != nullptr) brakiw_set_qword(wqe + 16, *rem_addr);
    const auto* bytes = static_cast<const uint8_t*>(data);
    const uint32_t first = len < 16 ? len : 16;
    if (first != 0) KopUtoKMemcpy(wqe, bytes, first);
    if (len > 16) KopUtoKMemcpy(wqe + 32, bytes + 16, len - 16);
    const bool push = qp->push_db != nullptr && qp->push_wqe != nullptr;
    // Built after the slot is taken, so the polarity is current. low_bits is the STag, and a
    // length of up to 112 fits the 7-bit field.
    const uint64_t header = BrakiwSqHeader(qp, info, opcode) | low_bits | Bit(BRAKIWQPSQ_INLINELEN_SHIFT, len & 0x7F) |
                            Bit(BRAKIWQPSQ_PUSHWQE_SHIFT, push ? 1 : 0) | Bit(BRAKIWQPSQ_INLINEDATA_SHIFT, 1);
    brakiw_set_qword(wqe + 24, header);
    if (push) {
        // The whole WQE goes to the push page as well: 32 bytes, or the data with its 16 bytes
        // of remote address and header.
        uint8_t copy[BRAKIW_SQ_LINE_BYTES] = {};
        // At most 112 + 16 = 128 bytes, the size of the copy buffer. Up to 16 data bytes still
        // need the full 32, because the header sits at bytes 24-31.
        const uint32_t length = len <= 16 ? 32 : len + 16;
        KopKtoUMemcpy(copy, wqe, length);
        // The WQE keeps its position within a 128-byte line: index 6 goes to byte 192 % 128 = 64
        // of the push page.
        KopUtoKMemcpy(qp->push_wqe + (index * BRAKIW_SQ_SLOT_BYTES) % BRAKIW_SQ_LINE_BYTES, copy, length);
        // A pushed WQE gets its doorbell here whatever post says, and initial_ring.head keeps its
        // old value.
        brakiw_qp_ring_push_db(qp, index);
    } else if (post) {
        brakiw_qp_ring_doorbell(qp);
    }
    return BRAKIW_SUCCESS;
}

}  // namespace

// ---- qwords of device-visible memory ----

uint64_t brakiw_get_qword(const uint8_t* address) {
    uint8_t bytes[8];
    KopKtoUMemcpy(bytes, address, sizeof(bytes));
    uint64_t value = 0;
    // Assembling from byte 7 down to byte 0 gives the little-endian value on a host of either byte
    // order.
    for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
    return value;
}

void brakiw_set_qword(uint8_t* address, uint64_t value) {
    uint8_t bytes[8];
    // Lowest byte first, the mirror of brakiw_get_qword: 0x0102 is stored as 02 01 followed by six
    // zero bytes.
    for (uint8_t& byte : bytes) {
        byte = static_cast<uint8_t>(value);
        value >>= 8;
    }
    KopUtoKMemcpy(address, bytes, sizeof(bytes));
}

uint32_t brakiw_wqe_slots(uint64_t header) {
    // Inline WQEs are sized by their data length, the others by their fragment count.
    if ((header >> BRAKIWQPSQ_INLINEDATA_SHIFT) & 1) {
        // The size helper leaves this untouched when it rejects a length above 112, so such a
        // header counts as four slots.
        uint32_t size = BRAKIW_SQ_LINE_BYTES;
        brakiw_inline_data_size_to_wqesize((header >> BRAKIWQPSQ_INLINELEN_SHIFT) & 0x7F, &size);
        return size / BRAKIW_SQ_SLOT_BYTES;
    }
    // Indexed by fragment count - 1, and must agree with brakiw_fragcnt_to_wqesize_sq, because the
    // CQ poll moves the SQ tail by this result. Four fragments are stored as 3, giving 3 slots,
    // the 96 bytes taken at posting.
    static constexpr uint8_t kSlots[8] = {1, 2, 2, 3, 3, 4, 4, 4};
    return kSlots[(header >> BRAKIWQPSQ_ADDFRAGCNT_SHIFT) & 7];
}

// ---- sizes ----

int32_t brakiw_fragcnt_to_wqesize_sq(uint32_t frag_cnt, uint32_t* wqe_size) {
    // Fragments take 16 bytes each and qwords 2-3 another 16, rounded up to whole slots: 4
    // fragments need 80 bytes and get 96.
    if (frag_cnt > BRAKIW_MAX_FRAG_COUNT) return BRAKIW_ERR_INVALID_FRAG_COUNT;
    *wqe_size = frag_cnt <= 1 ? 32 : frag_cnt <= 3 ? 64 : frag_cnt <= 5 ? 96 : 128;
    return BRAKIW_SUCCESS;
}

// Has no 96-byte step, unlike the SQ: RQ slots have one fixed size of 4, 8 or 16 qwords, so 4
// fragments already need 128 bytes.
int32_t brakiw_fragcnt_to_wqesize_rq(uint32_t frag_cnt, uint32_t* wqe_size) {
    if (frag_cnt > BRAKIW_MAX_FRAG_COUNT) return BRAKIW_ERR_INVALID_FRAG_COUNT;
    *wqe_size = frag_cnt <= 1 ? 32 : frag_cnt <= 3 ? 64 : 128;
    return BRAKIW_SUCCESS;
}

int32_t brakiw_inline_data_size_to_wqesize(uint32_t data_size, uint32_t* wqe_size) {
    // Each limit is the WQE size less the 16 bytes of qwords 2-3: 64 leaves 48, 96 leaves 80 and
    // 128 leaves 112.
    if (data_size > BRAKIW_MAX_INLINE_DATA) return BRAKIW_ERR_INLINE_TOO_LONG;
    *wqe_size = data_size <= 16 ? 32 : data_size <= 48 ? 64 : data_size <= 80 ? 96 : 128;
    return BRAKIW_SUCCESS;
}

// ---- slots ----

uint8_t* brakiw_get_next_sq_wqe(brakiw_qp_uk* qp, uint32_t* wqe_index, uint32_t wqe_size) {
    brakiw_ring& ring = qp->sq_ring;
    if (ring.size == 0 || qp->sq_base == nullptr) return nullptr;
    const uint32_t slots = wqe_size / BRAKIW_SQ_SLOT_BYTES;
    // Lines are counted by address, so the base's own offset within a line is included. With an
    // aligned base, head 3 and a 64-byte WQE, offset is 96; 96 + 64 passes 128, so one slot is
    // padded and the WQE starts at slot 4.
    const uint32_t base_bits = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(qp->sq_base) % BRAKIW_SQ_LINE_BYTES);
    const uint32_t offset = (ring.head * BRAKIW_SQ_SLOT_BYTES + base_bits) % BRAKIW_SQ_LINE_BYTES;
    const uint32_t padding =
        offset + wqe_size > BRAKIW_SQ_LINE_BYTES ? (BRAKIW_SQ_LINE_BYTES - offset) / BRAKIW_SQ_SLOT_BYTES : 0;
    // Nothing is taken, written or flipped unless the padding and the WQE both fit.
    if (padding + slots > BrakiwRingFree(ring)) return nullptr;

    for (uint32_t i = 0; i < padding; ++i) {
        const uint32_t nop = ring.head;
        if (nop == 0) qp->swqe_polarity ^= 1;
        uint8_t* slot = qp->sq_base + nop * BRAKIW_SQ_SLOT_BYTES;
        if (nop != 0) {
            // Before this NOP becomes valid, the slot after it is marked as not posted, so the
            // device stops there instead of reading old contents as a WQE. If that slot is slot 0,
            // it belongs to the next lap, where the current polarity is the one that means not
            // posted.
            const uint32_t following = (nop + 1) % ring.size;
            const uint8_t valid = following == 0 ? qp->swqe_polarity : qp->swqe_polarity ^ 1;
            brakiw_set_qword(qp->sq_base + following * BRAKIW_SQ_SLOT_BYTES + 24, Bit(BRAKIWQPSQ_VALID_SHIFT, valid));
        }
        brakiw_set_qword(slot, 0);
        brakiw_set_qword(slot + 8, 0);
        brakiw_set_qword(slot + 16, 0);
        // A NOP with no fragment count is one slot long, so a walk by brakiw_wqe_slots steps over
        // padding one slot at a time. No work-request id is recorded for it.
        brakiw_set_qword(slot + 24, Bit(BRAKIWQPSQ_VALID_SHIFT, qp->swqe_polarity) |
                                        Bit(BRAKIWQPSQ_OPCODE_SHIFT, BRAKIWQP_OP_NOP) | qp->nop_counter);
        ++qp->nop_counter;
        BrakiwRingMove(ring, 1);
    }

    const uint32_t index = ring.head;
    // Slot 0 starts a new lap. The flip has to come before the caller builds the header and before
    // the next slot is marked below.
    if (index == 0) qp->swqe_polarity ^= 1;
    BrakiwRingMove(ring, slots);
    // Marks the slot after this WQE as not posted, since old fragment or inline bytes there could
    // pass for a valid header. A head at a multiple of 4 is skipped, which also covers the wrap to
    // slot 0.
    if (ring.head % 4 != 0) {
        brakiw_set_qword(qp->sq_base + ring.head * BRAKIW_SQ_SLOT_BYTES + 24,
                         Bit(BRAKIWQPSQ_VALID_SHIFT, qp->swqe_polarity ^ 1));
    }
    *wqe_index = index;
    return qp->sq_base + index * BRAKIW_SQ_SLOT_BYTES;
}

uint8_t* brakiw_get_next_rq_wqe(brakiw_qp_uk* qp, uint32_t* wqe_index) {
    brakiw_ring& ring = qp->rq_ring;
    if (ring.size == 0 || qp->rq_base == nullptr || BrakiwRingFree(ring) == 0) return nullptr;
    const uint32_t index = ring.head;
    BrakiwRingMove(ring, 1);
    // The polarity starts at 0 and the head at slot 0, so the very first receive flips it to 1 and
    // the first lap is posted with valid bit 1.
    if (index == 0) qp->rwqe_polarity ^= 1;
    *wqe_index = index;
    return qp->rq_base + index * qp->rq_wqe_size_multiplier * 8u;
}

// ---- doorbells ----

void brakiw_qp_ring_doorbell(brakiw_qp_uk* qp) {
    const uint32_t hw_head =
        static_cast<uint32_t>(brakiw_get_qword(reinterpret_cast<uint8_t*>(qp->shadow_area)) & 0x3FFF);
    const uint32_t head = qp->sq_ring.head;
    const uint32_t last = qp->initial_ring.head;
    if (hw_head != head) {
        // Rings if the hardware has reached the head of the previous doorbell but not the new one;
        // while it is still short of that point, no write is made. With last 4 and head 8,
        // position 5 rings and 2 does not. The first branch handles a wrap: with last 60 and head
        // 4, positions 62 and 2 ring and 30 does not.
        const bool posted = last >= head ? (hw_head < head || hw_head >= last) : (hw_head < head && hw_head >= last);
        if (posted) KopWriteRegister32(qp->wqe_alloc_reg, qp->qp_id);
    }
    // Updated even when the register was not written, so the next call compares against this head.
    qp->initial_ring.head = head;
}

void brakiw_qp_ring_push_db(brakiw_qp_uk* qp, uint32_t wqe_index) {
    KopWriteRegister32(qp->push_db, (wqe_index / 4) << 20 | qp->qp_id);
}

// ---- operations ----

int32_t brakiw_rdma_write(brakiw_qp_uk* qp, brakiw_post_sq_info* info, bool post) {
    const brakiw_rdma_write_info& op = info->op.rdma_write;
    int32_t status = BrakiwCheckSqFragments(qp, op.num_lo_sges);
    if (status != BRAKIW_SUCCESS) return status;
    if (op.rem_stag == 0) return BRAKIW_ERR_REMOTE_STAG_ZERO;
    // Summed in 64 bits, so seven 32-bit lengths cannot wrap and slip under the limit.
    uint64_t total = 0;
    for (uint32_t i = 0; i < op.num_lo_sges; ++i) total += op.lo_sg_list[i].len;
    if (total > BRAKIW_MAX_TOTAL_LENGTH) return BRAKIW_ERR_TOTAL_LENGTH;
    uint32_t wqe_size = 0;
    status = brakiw_fragcnt_to_wqesize_sq(op.num_lo_sges, &wqe_size);
    if (status != BRAKIW_SUCCESS) return status;
    uint32_t index = 0;
    uint8_t* wqe = brakiw_get_next_sq_wqe(qp, &index, wqe_size);
    if (wqe == nullptr) return BRAKIW_ERR_QP_FULL;
    qp->sq_wrtrk_array[index] = info->wr_id;
    brakiw_set_qword(wqe + 16, op.rem_addr);
    BrakiwSetFragments(wqe, op.lo_sg_list, op.num_lo_sges);
    // Written after the fragments and the remote address, because its valid bit exposes the whole
    // WQE to the device.
    brakiw_set_qword(
        wqe + 24, BrakiwSqHeader(qp, info, BRAKIWQP_OP_RDMA_WRITE) | op.rem_stag | BrakiwAddFragCount(op.num_lo_sges));
    if (post) brakiw_qp_ring_doorbell(qp);
    return BRAKIW_SUCCESS;
}

int32_t brakiw_rdma_read(brakiw_qp_uk* qp, brakiw_post_sq_info* info, bool local_inv, bool post) {
    const brakiw_rdma_read_info& op = info->op.rdma_read;
    const uint8_t opcode = local_inv ? BRAKIWQP_OP_RDMA_READ_LOC_INV : BRAKIWQP_OP_RDMA_READ;
    // The local qwords are stored as given, and the remote STag fills header bits 0-31.
    return BrakiwPostSmall(qp, info->wr_id, op.lo_addr, op.lo_second, op.rem_addr,
                           BrakiwSqHeader(qp, info, opcode) | op.rem_stag, post);
}

int32_t brakiw_send(brakiw_qp_uk* qp, brakiw_post_sq_info* info, uint32_t stag_to_inv, bool post) {
    const brakiw_post_send& op = info->op.send;
    int32_t status = BrakiwCheckSqFragments(qp, op.num_sges);
    if (status != BRAKIW_SUCCESS) return status;
    uint32_t wqe_size = 0;
    status = brakiw_fragcnt_to_wqesize_sq(op.num_sges, &wqe_size);
    if (status != BRAKIW_SUCCESS) return status;
    uint32_t index = 0;
    uint8_t* wqe = brakiw_get_next_sq_wqe(qp, &index, wqe_size);
    if (wqe == nullptr) return BRAKIW_ERR_QP_FULL;
    qp->sq_wrtrk_array[index] = info->wr_id;
    brakiw_set_qword(wqe + 16, 0);
    BrakiwSetFragments(wqe, op.sg_list, op.num_sges);
    // The opcode comes from the request, cut to 6 bits by BrakiwSqHeader; stag_to_inv takes the
    // low half of the header.
    brakiw_set_qword(wqe + 24, BrakiwSqHeader(qp, info, info->op_type) | stag_to_inv | BrakiwAddFragCount(op.num_sges));
    if (post) brakiw_qp_ring_doorbell(qp);
    return BRAKIW_SUCCESS;
}

int32_t brakiw_inline_rdma_write(brakiw_qp_uk* qp, brakiw_post_sq_info* info, bool post) {
    const brakiw_inline_rdma_write_info& op = info->op.inline_rdma_write;
    return BrakiwPostInline(qp, info, BRAKIWQP_OP_RDMA_WRITE, op.rem_stag, op.data, op.len, &op.rem_addr, post);
}

int32_t brakiw_inline_send(brakiw_qp_uk* qp, brakiw_post_sq_info* info, uint32_t stag_to_inv, bool post) {
    const brakiw_post_inline_send& op = info->op.inline_send;
    return BrakiwPostInline(qp, info, info->op_type, stag_to_inv, op.data, op.len, nullptr, post);
}

int32_t brakiw_stag_local_invalidate(brakiw_qp_uk* qp, brakiw_post_sq_info* info, bool post) {
    // The STag goes in the upper half of qword 1, where a fragment's STag also sits.
    return BrakiwPostSmall(qp, info->wr_id, 0, uint64_t{info->op.inv_local_stag.target_stag} << 32, 0,
                           BrakiwSqHeader(qp, info, BRAKIWQP_OP_LOCAL_INVALIDATE), post);
}

int32_t brakiw_mw_bind(brakiw_qp_uk* qp, brakiw_post_sq_info* info, bool post) {
    const brakiw_bind_window& op = info->op.bind_window;
    const uint64_t header = BrakiwSqHeader(qp, info, BRAKIWQP_OP_BIND_MW) |
                            Bit(BRAKIWQPSQ_BIND_READ_SHIFT, op.enable_reads ? 1 : 0) |
                            Bit(BRAKIWQPSQ_BIND_WRITE_SHIFT, op.enable_writes ? 1 : 0) |
                            Bit(BRAKIWQPSQ_BIND_VA_SHIFT, op.addressing_type == 1 ? 1 : 0);
    return BrakiwPostSmall(qp, info->wr_id, op.bind_addr, uint64_t{op.mw_stag} | uint64_t{op.parent_stag} << 32,
                           op.bind_len, header, post);
}

int32_t brakiw_qp_nop(brakiw_qp_uk* qp, uint64_t wr_id, bool signaled, bool post) {
    // Sets no valid bit; BrakiwPostSmall adds it once the slot is known. Unlike a padding NOP,
    // this one records a work-request id.
    const uint64_t header =
        Bit(BRAKIWQPSQ_OPCODE_SHIFT, BRAKIWQP_OP_NOP) | Bit(BRAKIWQPSQ_SIGCOMPL_SHIFT, signaled ? 1 : 0);
    return BrakiwPostSmall(qp, wr_id, 0, 0, 0, header, post);
}

int32_t brakiw_post_receive(brakiw_qp_uk* qp, brakiw_post_rq_info* info) {
    // RQ slots were sized for this maximum at init. With a maximum of 3 they are 64 bytes, and a
    // fourth fragment at byte 64 would overwrite the next slot.
    if (info->num_sges > qp->max_rq_frag_cnt) return BRAKIW_ERR_INVALID_FRAG_COUNT;
    uint32_t index = 0;
    uint8_t* wqe = brakiw_get_next_rq_wqe(qp, &index);
    if (wqe == nullptr) return BRAKIW_ERR_QP_FULL;
    qp->rq_wrid_array[index] = info->wr_id;
    brakiw_set_qword(wqe + 16, 0);
    BrakiwSetFragments(wqe, info->sg_list, info->num_sges);
    // The valid bit completes the post; no doorbell is written for receives.
    brakiw_set_qword(wqe + 24, BrakiwAddFragCount(info->num_sges) | Bit(BRAKIWQPSQ_VALID_SHIFT, qp->rwqe_polarity));
    return BRAKIW_SUCCESS;
}

// ---- set-up ----

const brakiw_qp_uk_ops iw_qp_uk_ops = {
    brakiw_qp_ring_doorbell,
    brakiw_qp_ring_push_db,
    brakiw_rdma_write,
    brakiw_rdma_read,
    brakiw_send,
    brakiw_inline_rdma_write,
    brakiw_inline_send,
    brakiw_stag_local_invalidate,
    brakiw_mw_bind,
    brakiw_post_receive,
    brakiw_qp_nop,
};

int32_t brakiw_sq_size_check(uint32_t sq_size, uint8_t frag_cnt, uint8_t* shift) {
    // log2 of the slots reserved per WQE, rounded up to a power of two: 4 or 5 fragments need 3
    // slots but reserve 4.
    const uint8_t s = frag_cnt <= 1 ? 0 : frag_cnt <= 3 ? 1 : 2;
    // The shift is done in 64 bits so that a large size cannot wrap below the limit. 4096 entries
    // with shift 2 give exactly 16384 slots and pass; 8192 fail.
    if (sq_size < 4 || (sq_size & (sq_size - 1)) != 0 || (uint64_t{sq_size} << s) > BRAKIW_MAX_SQ_RING_SLOTS) {
        return BRAKIW_ERR_INVALID_SIZE;
    }
    *shift = s;
    return BRAKIW_SUCCESS;
}

int32_t brakiw_qp_uk_init(brakiw_qp_uk* qp, brakiw_qp_uk_init_info* info) {
    if (info->max_sq_frag_cnt > BRAKIW_MAX_FRAG_COUNT || info->max_rq_frag_cnt > BRAKIW_MAX_FRAG_COUNT) {
        return BRAKIW_ERR_INVALID_FRAG_COUNT;
    }
    uint8_t sq_shift = 0;
    uint8_t rq_shift = 0;
    int32_t status = brakiw_sq_size_check(info->sq_size, info->max_sq_frag_cnt, &sq_shift);
    if (status != BRAKIW_SUCCESS) return status;
    // rq_absent is an input read from the record itself, so it must be set before this call.
    if (!qp->rq_absent) {
        status = brakiw_sq_size_check(info->rq_size, info->max_rq_frag_cnt, &rq_shift);
        if (status != BRAKIW_SUCCESS) return status;
    }

    // Past this point nothing can fail; on the error returns above, the record is left untouched.
    qp->tag = BRAKIW_TAG_QP;
    qp->sq_base = info->sq;
    qp->rq_base = info->rq;
    qp->wqe_alloc_reg = info->wqe_alloc_reg;
    qp->sq_wrtrk_array = info->sq_wrtrk_array;
    qp->rq_wrid_array = info->rq_wrid_array;
    qp->shadow_area = info->shadow_area;
    qp->push_db = info->push_db;
    qp->push_wqe = info->push_wqe;
    qp->qp_id = info->qp_id;
    qp->sq_size = info->sq_size;
    qp->max_sq_frag_cnt = info->max_sq_frag_cnt;
    qp->max_rq_frag_cnt = info->max_rq_frag_cnt;
    // Slot 0 is kept for the privileged QP set-up's own WQEs.
    qp->sq_ring = {1, 1, info->sq_size << sq_shift};
    qp->initial_ring = {0, 0, qp->sq_ring.size};
    // Puts the previous-doorbell head at 1, equal to the SQ head, so slot 0 does not count as
    // newly posted.
    BrakiwRingMove(qp->initial_ring, 1);
    // The SQ starts at slot 1 without passing slot 0, so its first-lap polarity is set directly;
    // the first wrap turns it to 0.
    qp->swqe_polarity = 1;
    qp->rwqe_polarity = 0;
    if (qp->rq_absent) {
        qp->rq_size = 0;
        qp->rq_ring = {};
        qp->rq_wqe_size = 0;
        qp->rq_wqe_size_multiplier = 0;
    } else {
        qp->rq_size = info->rq_size;
        // Counted in whole WQEs, while the SQ ring counts 32-byte slots. sq_wrtrk_array therefore
        // needs sq_size << sq_shift elements and rq_wrid_array needs rq_size.
        qp->rq_ring = {0, 0, info->rq_size};
        qp->rq_wqe_size = rq_shift;
        qp->rq_wqe_size_multiplier = static_cast<uint8_t>(4u << rq_shift);
    }
    qp->nop_counter = 0;
    qp->ops = iw_qp_uk_ops;
    return BRAKIW_SUCCESS;
}
