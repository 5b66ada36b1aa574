// The 40G RDMA engine's privileged QP and CQ operations: init, the control-QP commands and the
// special send-queue WQEs (brakiw_qp.h).
#include "brakiw_qp.h"

#include "brakiw_mr.h"
#include "kop.h"

namespace {

// Keeps the low `width` bits, so an oversized value is cut instead of spilling into the next
// header field: 5 in a 2-bit field becomes 1. `width` must stay below 64, since shifting a 64-bit
// value by 64 is undefined.
uint64_t IwQpBits(uint64_t value, unsigned width) { return value & ((uint64_t{1} << width) - 1); }

// Any non-zero flag counts as exactly one bit, so a flag byte of 2 meant for bit 42 cannot end up
// in bit 43.
uint64_t IwQpFlag(uint8_t flag, unsigned bit) { return uint64_t{flag ? 1u : 0u} << bit; }

// With a virtual map, an index must name one of the device's PBLE objects.
int32_t IwQpCheckPble(brakiw_sc_dev* dev, uint64_t index) {
    if (dev->hmc_info == nullptr || dev->hmc_info->hmc_obj == nullptr) return BRAKIW_ERR_BAD_PTR;
    // The count itself is already out of range: with 512 PBLEs the valid indices are 0 to 511, and
    // with none every index is refused.
    return index < dev->hmc_info->hmc_obj[BRAKIW_HMC_IW_PBLE].cnt ? BRAKIW_SUCCESS : BRAKIW_ERR_INDEX_RANGE;
}

// A doorbell register of the device's function; none without a register window.
volatile uint32_t* IwQpDoorbell(const brakiw_sc_dev* dev, uint32_t pf_reg, uint32_t vf_reg) {
    // A missing `hw` and a zero base both end as a null register pointer, so no small bogus
    // address is built from the offset alone.
    const uint64_t base = dev->hw != nullptr ? dev->hw->hw_addr : 0;
    if (base == 0) return nullptr;
    return reinterpret_cast<volatile uint32_t*>(static_cast<uintptr_t>(base + (dev->is_pf ? pf_reg : vf_reg)));
}

// Every QP command names the QP in header bits 0-17.
uint64_t IwQpId(const brakiw_sc_qp* qp) { return IwQpBits(qp->qp_uk.qp_id, 18); }

// The CQ fields every CQ command's header carries.
uint64_t IwCqHeaderFlags(const brakiw_sc_cq* cq) {
    // The CEQ number goes into bits 24-30 only while it is marked valid, and bit 49 tells the two
    // cases apart. The fields are read from the CQ object itself, so a command that changes them
    // has to store the new values first. Bits 43 and 46 stay clear here for the callers to fill.
    return IwQpBits(cq->cq_uk.cq_id, 17) | (cq->ceq_id_valid ? IwQpBits(cq->ceq_id, 7) << 24 : 0) |
           IwQpBits(cq->pbl_chunk_size, 2) << 44 | IwQpFlag(cq->virtual_map, 47) | IwQpFlag(cq->ceqe_mask, 48) |
           IwQpFlag(cq->ceq_id_valid, 49) | IwQpFlag(cq->tph_en, 60) | IwQpFlag(cq->cq_uk.avoid_mem_cflct, 61);
}

// Writes a 32-byte WQE into slot 0 of the QP's send queue, the header last.
int32_t IwQpSpecialWqe(brakiw_sc_qp* qp, uint64_t q0, uint64_t q1, uint64_t header) {
    // The WQE goes to the base of the queue whatever the ring's position, overwriting what slot 0
    // held. The ring is not advanced and no doorbell is rung here.
    uint8_t* wqe = qp->qp_uk.sq_base;
    brakiw_set_wqe_qword(wqe, 0, q0);
    brakiw_set_wqe_qword(wqe, 1, q1);
    // Cleared explicitly, because the slot may still hold a qword of an earlier WQE.
    brakiw_set_wqe_qword(wqe, 2, 0);
    // Bit 63 takes the queue's current polarity. With polarity 1, kIwQpLsmmHeader goes out as
    // 0x8C00000300000000; with 0 it goes out unchanged.
    brakiw_set_wqe_qword(wqe, BRAKIW_WQE_HEADER, header | IwQpFlag(qp->qp_uk.swqe_polarity, 63));
    return BRAKIW_SUCCESS;
}

// The fixed headers leave bit 63 clear, which lets IwQpSpecialWqe OR the polarity in.
constexpr uint64_t kIwQpLsmmHeader = 0x0C00000300000000;
constexpr uint64_t kIwQpRttReadHeader = 0x100001234;
// Placed in the upper half of qword 1, the same half in which brakiw_sc_send_lsmm puts its stag.
constexpr uint64_t kIwQpRttReadStag = uint64_t{0xABCD} << 32;

}  // namespace

// ---- QP ----

int32_t brakiw_sc_qp_init(brakiw_sc_qp* qp, brakiw_qp_init_info* info) {
    // The device is reached through the PD, so the PD's tag is checked before its `dev` pointer is
    // used.
    if (qp == nullptr || info == nullptr || info->pd == nullptr || info->pd->tag != BRAKIW_TAG_PD ||
        info->pd->dev == nullptr) {
        return BRAKIW_ERR_BAD_PTR;
    }
    brakiw_sc_dev* dev = info->pd->dev;
    qp->dev = dev;
    qp->pd = info->pd;
    qp->caller_ptr = info->caller_ptr;
    qp->caller_value = info->caller_value;
    qp->sq_pa = info->sq_pa;
    qp->rq_pa = info->rq_pa;
    qp->hw_host_ctx_pa = info->host_ctx_pa;
    qp->q18_pa = info->q18_pa;
    qp->q5_pa = info->q5_pa;
    qp->virtual_map = info->virtual_map;

    // Stored in the caller's init info before the call below, which receives the register through
    // that structure. It may be null.
    info->qp_uk_init_info.wqe_alloc_reg = IwQpDoorbell(dev, BRAKIW_PF_QP_DB, BRAKIW_VF_QP_DB);
    // Has to come before the size encoding further down, which reads the ring size, RQ size and
    // fragment count from `qp_uk`. A failure from here on leaves the QP partly written, so the
    // returned status decides whether it is usable.
    int32_t status = dev->dev_uk.ops.iwarp_qp_uk_init(&qp->qp_uk, &info->qp_uk_init_info);
    if (status != BRAKIW_SUCCESS) return status;
    // With a virtual map `sq_pa` and `rq_pa` hold PBLE indices instead of addresses, so both must
    // lie inside the PBLE object.
    if (qp->virtual_map) {
        status = IwQpCheckPble(dev, qp->sq_pa);
        if (status == BRAKIW_SUCCESS) status = IwQpCheckPble(dev, qp->rq_pa);
        if (status != BRAKIW_SUCCESS) return status;
    }
    qp->marker = BRAKIW_QP_MARKER;
    // Zero is replaced by 1. The QP commands pack this value into two bits, so values above 3
    // would lose their upper bits there.
    qp->pbl_chunk_size = info->pbl_chunk_size != 0 ? info->pbl_chunk_size : 1;

    qp->hw_sq_size = brakiw_encode_wq_size(qp->qp_uk.sq_ring.size, false);
    brakiw_debug_print(dev, BRAKIW_DEBUG_CATEGORY, "%s: hw_sq_size[%04d] sq_ring.size[%04d]\n", "brakiw_sc_qp_init",
                       qp->hw_sq_size, qp->qp_uk.sq_ring.size);
    uint32_t wqe_size = 0;
    status = brakiw_fragcnt_to_wqesize_rq(qp->qp_uk.max_rq_frag_cnt, &wqe_size);
    if (status != BRAKIW_SUCCESS) return status;
    // The RQ size is turned into 32-byte units before encoding: 128 entries of 64 bytes give 128 *
    // 64 / 32 = 256. The SQ ring size above is encoded without such a conversion.
    qp->hw_rq_size = brakiw_encode_wq_size(qp->qp_uk.rq_size * wqe_size / 32, false);
    brakiw_debug_print(dev, BRAKIW_DEBUG_CATEGORY, "%s: hw_rq_size[%04d] qp_uk.rq_size[%04d] wqe_size[%04d]\n",
                       "brakiw_sc_qp_init", qp->hw_rq_size, qp->qp_uk.rq_size, wqe_size);

    qp->ctx_value[0] = info->ctx_value[0];
    qp->ctx_value[1] = info->ctx_value[1];
    for (int i = 0; i < 4; ++i) qp->flags[i] = info->flags[i];
    // Copied at init time, so a later change of the device's value does not reach this QP.
    qp->qs_handle = dev->qs_handle;
    qp->exception_lan_queue = dev->exception_lan_queue;
    return BRAKIW_SUCCESS;
}

static int32_t brakiw_sc_qp_create(brakiw_sc_qp* qp, brakiw_create_qp_info* info, uint64_t scratch, bool post_sq) {
    // Id 0 is refused as well. The test comes before a control-QP slot is taken, so a bad id uses
    // up no ring entry.
    if (qp->qp_uk.qp_id < 1 || qp->qp_uk.qp_id > BRAKIW_MAX_QP_ID) return BRAKIW_ERR_INVALID_QP_ID;
    brakiw_sc_cqp* cqp = qp->dev->cqp;
    uint64_t* wqe = brakiw_sc_cqp_get_next_send_wqe(cqp, scratch);
    if (wqe == nullptr) return BRAKIW_ERR_RING_FULL;
    brakiw_set_wqe_qword(wqe, 2, qp->hw_host_ctx_pa);
    brakiw_set_wqe_qword(wqe, 5, qp->q5_pa);
    // The chunk size lands in bits 48-49 and the next state in bits 60-62, below bit 63. Chunk
    // size 1 with state 2 contributes 0x2001000000000000.
    const uint64_t header = brakiw_cqp_header(cqp, BRAKIW_CQP_OP_CREATE_QP) | IwQpId(qp) |
                            IwQpFlag(info->flags[0], 42) | IwQpFlag(info->flags[1], 43) |
                            IwQpFlag(info->flags[2], 47) | IwQpFlag(info->flags[3], 53) |
                            IwQpFlag(info->flags[4], 59) | IwQpFlag(qp->virtual_map, 45) |
                            IwQpBits(qp->pbl_chunk_size, 2) << 48 | IwQpBits(info->next_iwarp_state, 3) << 60;
    brakiw_cqp_finish_wqe(cqp, wqe, header, "QP_CREATE WQE", post_sq);
    return BRAKIW_SUCCESS;
}

static int32_t brakiw_sc_qp_modify(brakiw_sc_qp* qp, brakiw_modify_qp_info* info, uint64_t scratch, bool post_sq) {
    brakiw_sc_cqp* cqp = qp->dev->cqp;
    uint64_t* wqe = brakiw_sc_cqp_get_next_send_wqe(cqp, scratch);
    if (wqe == nullptr) return BRAKIW_ERR_RING_FULL;
    uint64_t term_actions = 0;
    // The terminate bits are sent just for a move to the terminate state; for other states flags 7
    // and 8 are ignored. Flag 8 adds 1 and flag 7 adds 2, so both together give 3 in header bits
    // 56-57.
    if (info->next_iwarp_state == BRAKIW_QP_STATE_TERMINATE) {
        term_actions = (info->flags[8] ? 1u : 0u) + (info->flags[7] ? 2u : 0u);
    }
    // Written whatever the flags say. An MSS of 1460 (0x5B4) with a `termlen` of 3 gives
    // 0x000305B400000000.
    brakiw_set_wqe_qword(wqe, 1, IwQpBits(info->new_mss, 14) << 32 | IwQpBits(info->termlen, 4) << 48);
    brakiw_set_wqe_qword(wqe, 2, qp->hw_host_ctx_pa);
    brakiw_set_wqe_qword(wqe, 5, qp->q5_pa);
    const uint8_t* f = info->flags;
    // The flag numbers do not follow the bit order, and flags 7 and 8 are absent because they
    // arrive through `term_actions`. Renumbering the array would silently change which bits are
    // sent. The map type and chunk size come from the QP as init stored them.
    const uint64_t header = brakiw_cqp_header(cqp, BRAKIW_CQP_OP_MODIFY_QP) | IwQpId(qp) | IwQpFlag(f[0], 42) |
                            IwQpFlag(f[1], 43) | IwQpFlag(f[2], 47) | IwQpFlag(f[3], 53) | IwQpFlag(f[4], 59) |
                            IwQpFlag(f[5], 58) | IwQpFlag(f[6], 55) | term_actions << 56 | IwQpFlag(f[9], 44) |
                            IwQpFlag(f[10], 52) | IwQpFlag(f[11], 46) | IwQpFlag(qp->virtual_map, 45) |
                            IwQpBits(qp->pbl_chunk_size, 2) << 48 | IwQpBits(info->next_iwarp_state, 3) << 60;
    brakiw_cqp_finish_wqe(cqp, wqe, header, "QP_MODIFY WQE", post_sq);
    return BRAKIW_SUCCESS;
}

// Queues the destroy command and returns without looking at its result, so success means a WQE was
// built, not that the hardware has let go of the QP. The QP object is left unchanged.
int32_t iwarp_qp_destroy(brakiw_sc_qp* qp, uint64_t scratch, bool first_flag, bool second_flag, bool post_sq) {
    brakiw_sc_cqp* cqp = qp->dev->cqp;
    uint64_t* wqe = brakiw_sc_cqp_get_next_send_wqe(cqp, scratch);
    if (wqe == nullptr) return BRAKIW_ERR_RING_FULL;
    brakiw_set_wqe_qword(wqe, 2, qp->hw_host_ctx_pa);
    brakiw_set_wqe_qword(wqe, 5, qp->q5_pa);
    // The two flags sit in reverse order: `first_flag` is bit 55 and `second_flag` bit 54.
    const uint64_t header = brakiw_cqp_header(cqp, BRAKIW_CQP_OP_DESTROY_QP) | IwQpId(qp) |
                            IwQpBits(qp->pbl_chunk_size, 2) << 48 | IwQpFlag(second_flag, 54) |
                            IwQpFlag(first_flag, 55);
    brakiw_cqp_finish_wqe(cqp, wqe, header, "QP_DESTROY WQE", post_sq);
    return BRAKIW_SUCCESS;
}

static int32_t brakiw_sc_qp_flush_wqes(brakiw_sc_qp* qp, brakiw_qp_flush_info* info, uint64_t scratch,
                                       bool post_sq) {
    // `sq_flush` and `rq_flush` remember what was already flushed, so a repeated request is
    // dropped for each queue separately.
    const bool flush_sq = info->sq && !qp->sq_flush;
    const bool flush_rq = info->rq && !qp->rq_flush;
    // Nothing left to flush counts as success and takes no control-QP slot.
    if (!flush_sq && !flush_rq) return BRAKIW_SUCCESS;
    brakiw_sc_cqp* cqp = qp->dev->cqp;
    uint64_t* wqe = brakiw_sc_cqp_get_next_send_wqe(cqp, scratch);
    // A flush that found no slot has not happened: a later one must still send it.
    if (wqe == nullptr) return BRAKIW_ERR_RING_FULL;
    if (flush_sq) qp->sq_flush = 1;
    if (flush_rq) qp->rq_flush = 1;
    uint64_t codes = 0;
    // Codes are filled in just for the queues flushed by this command. If both are requested but
    // the SQ was flushed earlier, the upper 32 bits stay zero and the RQ codes alone are sent.
    if (info->userflushcode) {
        if (flush_rq) codes |= uint64_t{info->rq_minor_code} | uint64_t{info->rq_major_code} << 16;
        if (flush_sq) codes |= uint64_t{info->sq_minor_code} << 32 | uint64_t{info->sq_major_code} << 48;
    }
    brakiw_set_wqe_qword(wqe, 1,
                         info->generate_ae ? uint64_t{info->ae_code} | IwQpBits(info->ae_source, 4) << 16 : 0);
    brakiw_set_wqe_qword(wqe, 2, codes);
    // Bits 61 and 62 follow the filtered decisions, not the caller's request, so they agree with
    // the codes above.
    const uint64_t header = brakiw_cqp_header(cqp, BRAKIW_CQP_OP_FLUSH_WQES) | IwQpId(qp) |
                            IwQpFlag(info->generate_ae, 59) | IwQpFlag(info->userflushcode, 60) |
                            IwQpFlag(flush_sq, 61) | IwQpFlag(flush_rq, 62);
    brakiw_cqp_finish_wqe(cqp, wqe, header, "QP_FLUSH WQE", post_sq);
    return BRAKIW_SUCCESS;
}

static int32_t brakiw_sc_qp_upload_context(brakiw_sc_dev* dev, brakiw_upload_context_info* info, uint64_t scratch,
                                           bool post_sq) {
    brakiw_sc_cqp* cqp = dev->cqp;
    uint64_t* wqe = brakiw_sc_cqp_get_next_send_wqe(cqp, scratch);
    if (wqe == nullptr) return BRAKIW_ERR_RING_FULL;
    brakiw_set_wqe_qword(wqe, 2, info->buf_pa);
    // Names the QP by number, so no QP object is needed. The id is cut to 18 bits without a range
    // check.
    const uint64_t header = brakiw_cqp_header(cqp, BRAKIW_CQP_OP_UPLOAD_CONTEXT) | IwQpBits(info->qp_id, 18) |
                            IwQpBits(info->qp_type, 4) << 48 | IwQpFlag(info->first_flag, 61) |
                            IwQpFlag(info->second_flag, 62);
    brakiw_cqp_finish_wqe(cqp, wqe, header, "QP_UPLOAD_CTX WQE", post_sq);
    return BRAKIW_SUCCESS;
}

static int32_t brakiw_sc_send_lsmm(brakiw_sc_qp* qp, uint64_t buf_pa, uint32_t size, uint32_t stag) {
    // Size and stag share qword 1: a size of 0x40 with stag 0x100 gives 0x0000010000000040.
    return IwQpSpecialWqe(qp, buf_pa, uint64_t{size} | uint64_t{stag} << 32, kIwQpLsmmHeader);
}

static int32_t brakiw_sc_send_lsmm_nostag(brakiw_sc_qp* qp, uint64_t buf_pa, uint32_t size) {
    // The 32-bit size widens with a zero upper half, so this WQE equals that of
    // brakiw_sc_send_lsmm with stag 0.
    return IwQpSpecialWqe(qp, buf_pa, size, kIwQpLsmmHeader);
}

static int32_t brakiw_sc_send_rtt(brakiw_sc_qp* qp, bool read) {
    // The non-read form is an all-zero WQE apart from the polarity bit that IwQpSpecialWqe adds.
    return read ? IwQpSpecialWqe(qp, 0, kIwQpRttReadStag, kIwQpRttReadHeader) : IwQpSpecialWqe(qp, 0, 0, 0);
}

// Filled by position, so the order must match the members of brakiw_priv_qp_ops. The static
// functions above are reached through this table.
const brakiw_priv_qp_ops iw_priv_qp_ops = {
    brakiw_sc_qp_init,
    brakiw_sc_qp_create,
    brakiw_sc_qp_modify,
    iwarp_qp_destroy,
    brakiw_sc_qp_flush_wqes,
    brakiw_sc_qp_upload_context,
    brakiw_sc_qp_setctx,
    brakiw_sc_send_lsmm,
    brakiw_sc_send_lsmm_nostag,
    brakiw_sc_send_rtt,
    brakiw_sc_mr_fast_register,
};

// ---- CQ ----

int32_t iwarp_cq_init(brakiw_sc_cq* cq, brakiw_cq_init_info* info) {
    if (cq == nullptr || info == nullptr || info->dev == nullptr) return BRAKIW_ERR_BAD_PTR;
    brakiw_sc_dev* dev = info->dev;
    // Checked before the CQ is touched, so a bad index leaves the object as it was.
    if (info->virtual_map) {
        const int32_t status = IwQpCheckPble(dev, info->first_pm_pbl_idx);
        if (status != BRAKIW_SUCCESS) return status;
    }
    // Handed over through the caller's init info, so it must be set before the init call that
    // follows.
    info->cq_uk_init_info.cqe_alloc_reg = IwQpDoorbell(dev, BRAKIW_PF_CQ_ARM, BRAKIW_VF_CQ_ARM);
    const int32_t status = dev->dev_uk.ops.iwarp_cq_uk_init(&cq->cq_uk, &info->cq_uk_init_info);
    if (status != BRAKIW_SUCCESS) return status;
    cq->dev = dev;
    cq->cq_pa = info->cq_base_pa;
    cq->shadow_area_pa = info->shadow_area_pa;
    cq->ceq_id = info->ceq_id;
    cq->shadow_read_threshold = info->shadow_read_threshold;
    cq->virtual_map = info->virtual_map;
    cq->ceqe_mask = info->ceqe_mask;
    cq->pbl_chunk_size = info->pbl_chunk_size;
    cq->first_pm_pbl_idx = info->first_pm_pbl_idx;
    cq->ceq_id_valid = info->ceq_id_valid;
    cq->tph_en = info->tph_en;
    cq->tph_val = info->tph_val;
    // An unset type of 0 becomes 1.
    cq->cq_type = info->cq_type != 0 ? info->cq_type : 1;
    cq->pbl_list = nullptr;
    return BRAKIW_SUCCESS;
}

int32_t iwarp_cq_create(brakiw_sc_cq* cq, uint64_t scratch, bool check_overflow, bool post_sq) {
    // Unlike a QP id, CQ id 0 is accepted.
    if (cq->cq_uk.cq_id > BRAKIW_MAX_CQ_ID) return BRAKIW_ERR_INVALID_CQ_ID;
    // Tested even when `ceq_id_valid` is clear, so an unused CEQ number must still be in range.
    if (cq->ceq_id > BRAKIW_CCQ_MAX_CEQ_ID) return BRAKIW_ERR_INVALID_CEQ_ID;
    brakiw_sc_cqp* cqp = cq->dev->cqp;
    uint64_t* wqe = brakiw_sc_cqp_get_next_send_wqe(cqp, scratch);
    if (wqe == nullptr) return BRAKIW_ERR_RING_FULL;
    brakiw_set_wqe_qword(wqe, 0, cq->cq_uk.cq_size);
    // The CQ's own address travels shifted right by one: 0x1000 is sent as 0x800, leaving the top
    // bit clear. Shifting left restores it because an aligned object has a zero low bit. The
    // object must therefore not move while the hardware holds this value.
    brakiw_set_wqe_qword(wqe, 1, reinterpret_cast<uintptr_t>(cq) >> 1);
    brakiw_set_wqe_qword(wqe, 2, IwQpBits(cq->shadow_read_threshold, 18));
    // The queue is described either by its address here or by its first PBLE index in qword 6; the
    // one not in use is sent as 0.
    brakiw_set_wqe_qword(wqe, 4, cq->virtual_map ? 0 : cq->cq_pa);
    brakiw_set_wqe_qword(wqe, 5, cq->shadow_area_pa);
    brakiw_set_wqe_qword(wqe, 6, cq->virtual_map ? cq->first_pm_pbl_idx : 0);
    brakiw_set_wqe_qword(wqe, 7, cq->tph_val);
    const uint64_t header =
        brakiw_cqp_header(cqp, BRAKIW_CQP_OP_CREATE_CQ) | IwCqHeaderFlags(cq) | IwQpFlag(check_overflow, 46);
    brakiw_cqp_finish_wqe(cqp, wqe, header, "CQ_CREATE WQE", post_sq);
    return BRAKIW_SUCCESS;
}

int32_t iwarp_cq_destroy(brakiw_sc_cq* cq, uint64_t scratch, bool post_sq) {
    brakiw_sc_cqp* cqp = cq->dev->cqp;
    uint64_t* wqe = brakiw_sc_cqp_get_next_send_wqe(cqp, scratch);
    if (wqe == nullptr) return BRAKIW_ERR_RING_FULL;
    // Size, object address, shadow area and PBLE index are filled as in iwarp_cq_create, while the
    // queue address and the read threshold are not set.
    brakiw_set_wqe_qword(wqe, 0, cq->cq_uk.cq_size);
    brakiw_set_wqe_qword(wqe, 1, reinterpret_cast<uintptr_t>(cq) >> 1);
    brakiw_set_wqe_qword(wqe, 5, cq->shadow_area_pa);
    brakiw_set_wqe_qword(wqe, 6, cq->virtual_map ? cq->first_pm_pbl_idx : 0);
    brakiw_cqp_finish_wqe(cqp, wqe, brakiw_cqp_header(cqp, BRAKIW_CQP_OP_DESTROY_CQ) | IwCqHeaderFlags(cq),
                          "CQ_DESTROY WQE", post_sq);
    return BRAKIW_SUCCESS;
}

static int32_t brakiw_sc_cq_modify(brakiw_sc_cq* cq, brakiw_modify_cq_info* info, uint64_t scratch, bool post_sq) {
    // The CEQ number is tested on request alone, so a caller that sets `ceq_change` should set
    // `ceq_id_check` too if it wants the range enforced.
    if (info->ceq_id_check && info->ceq_id > BRAKIW_CCQ_MAX_CEQ_ID) return BRAKIW_ERR_INVALID_CEQ_ID;
    if (info->cq_resize && info->virtual_map) {
        const int32_t status = IwQpCheckPble(cq->dev, info->first_pm_pbl_idx);
        if (status != BRAKIW_SUCCESS) return status;
    }
    brakiw_sc_cqp* cqp = cq->dev->cqp;
    uint64_t* wqe = brakiw_sc_cqp_get_next_send_wqe(cqp, scratch);
    if (wqe == nullptr) return BRAKIW_ERR_RING_FULL;
    // The CQ is changed only once a slot is in hand, so a full ring leaves its description intact.
    // `pbl_list` and `cq_pa` are taken from the request even without a resize, so the caller has
    // to pass the current values when they stay the same.
    cq->pbl_list = info->pbl_list;
    cq->cq_pa = info->cq_pa;
    cq->first_pm_pbl_idx = info->first_pm_pbl_idx;

    const uint32_t cq_size = info->cq_resize ? info->cq_size : cq->cq_uk.cq_size;
    // Without a CEQ change the present number is kept, or 0 if it was not valid. A change always
    // makes the new number valid.
    uint8_t ceq_id_valid = cq->ceq_id_valid;
    uint32_t ceq_id = ceq_id_valid ? cq->ceq_id : 0;
    if (info->ceq_change) {
        ceq_id = info->ceq_id;
        ceq_id_valid = 1;
    }
    const uint8_t virtual_map = info->cq_resize ? info->virtual_map : cq->virtual_map;
    uint8_t pbl_chunk_size = 0;
    uint32_t first_pm_pbl_idx = 0;
    // A physically mapped CQ gets zero for both PBLE fields. For a virtual one the chunk size
    // changes with a resize, but the first index comes from the request in either case.
    if (virtual_map) {
        pbl_chunk_size = info->cq_resize ? info->pbl_chunk_size : cq->pbl_chunk_size;
        first_pm_pbl_idx = info->first_pm_pbl_idx;
    }
    const uint8_t check_overflow = info->check_overflow_change ? info->check_overflow : cq->check_overflow;
    // Must precede the header, since IwCqHeaderFlags reads the CQ. A change to CEQ 5 on a CQ that
    // had none stores 5 and 1 here, which then yields 5 in bits 24-30 and bit 49 set. The CQ thus
    // shows the new settings as soon as the command is built, before its outcome is known.
    cq->cq_uk.cq_size = cq_size;
    cq->ceq_id = ceq_id;
    cq->ceq_id_valid = ceq_id_valid;
    cq->virtual_map = virtual_map;
    cq->pbl_chunk_size = pbl_chunk_size;
    cq->first_pm_pbl_idx = first_pm_pbl_idx;
    cq->check_overflow = check_overflow;

    brakiw_set_wqe_qword(wqe, 0, cq_size);
    brakiw_set_wqe_qword(wqe, 1, reinterpret_cast<uintptr_t>(cq) >> 1);
    // The threshold is taken from the request and not saved in the CQ, so it has to be supplied
    // with each modify.
    brakiw_set_wqe_qword(wqe, 2, IwQpBits(info->shadow_read_threshold, 18));
    brakiw_set_wqe_qword(wqe, 4, virtual_map ? 0 : cq->cq_pa);
    brakiw_set_wqe_qword(wqe, 5, cq->shadow_area_pa);
    brakiw_set_wqe_qword(wqe, 6, first_pm_pbl_idx);
    brakiw_set_wqe_qword(wqe, 7, cq->tph_val);
    const uint64_t header = brakiw_cqp_header(cqp, BRAKIW_CQP_OP_MODIFY_CQ) | IwCqHeaderFlags(cq) |
                            IwQpFlag(info->cq_resize, 43) | IwQpFlag(check_overflow, 46);
    brakiw_cqp_finish_wqe(cqp, wqe, header, "CQ_MODIFY WQE", post_sq);
    return BRAKIW_SUCCESS;
}

// Filled by position: init, create, destroy, modify must stay in the member order of
// brakiw_priv_cq_ops.
const brakiw_priv_cq_ops iw_priv_cq_ops = {iwarp_cq_init, iwarp_cq_create, iwarp_cq_destroy, brakiw_sc_cq_modify};
