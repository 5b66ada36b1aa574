// The 40G RDMA engine's memory registration (brakiw_mr.h): protection domains, the control-QP
// STag and memory-window commands, and the fast-register WQE.
#include "brakiw_mr.h"

#include "kop.h"

namespace {

// Excess bits are dropped silently, so an oversized value cannot spill into the neighbouring field
// of a qword: 0x1234567 at width 24 becomes 0x234567. The width must stay below 64, where the
// shift would be undefined.
uint64_t IwMrBits(uint64_t value, unsigned width) { return value & ((uint64_t{1} << width) - 1); }

// Nonzero of any kind counts as set, so a masked value can be passed as it is: 0x8 at bit 53 gives
// 1 << 53, not 8 << 53.
uint64_t IwMrFlag(uint64_t flag, unsigned bit) { return uint64_t{flag ? 1u : 0u} << bit; }

constexpr uint64_t kIwMrRegion = uint64_t{1} << 43;  // the STag names a memory region

// Total length and PD id, as qword 1 of the STag commands carries them.
uint64_t IwMrLengthAndPd(uint64_t total_len, uint16_t pd_id) {
    // The length takes bits 0-45 and the PD id bits 48-62: length 0x1000 in PD 3 gives
    // 0x0003000000001000.
    return IwMrBits(total_len, 46) | IwMrBits(pd_id, 15) << 48;
}

// Access-rights bits of a registration: the rights and, for remote rights, bit 53.
uint64_t IwMrRights(uint16_t access_rights) {
    // Rights sit in bits 48-52. BRAKIW_ACCESS_REMOTE_WRITE (0x8) alone gives 0x0008000000000000
    // plus bit 53, so 0x0028000000000000; purely local rights leave bit 53 clear.
    return IwMrBits(access_rights, 5) << 48 |
           IwMrFlag(access_rights & (BRAKIW_ACCESS_REMOTE_READ | BRAKIW_ACCESS_REMOTE_WRITE), 53);
}

// The device's control QP, or null for a device without one.
brakiw_sc_cqp* IwMrCqp(brakiw_sc_dev* dev) {
    // A wrong tag counts as a null device. The commands below turn either into BRAKIW_ERR_BAD_PTR
    // before they claim a queue slot.
    return dev != nullptr && dev->tag == BRAKIW_TAG_DEVICE ? dev->cqp : nullptr;
}

}  // namespace

// ---- protection domain ----

int32_t iwarp_pd_init(brakiw_sc_dev* dev, brakiw_sc_pd* pd, uint32_t pd_id) {
    // Nothing goes to the hardware and no pointer is checked, so pd must be valid. The STag
    // commands carry 15 bits of a PD id, so an id above 0x7FFF would not reach them whole.
    pd->tag = BRAKIW_TAG_PD;
    pd->dev = dev;
    pd->pd_id = pd_id;
    return BRAKIW_SUCCESS;
}

const brakiw_pd_ops iw_pd_ops = {iwarp_pd_init};

// ---- control-QP commands ----

int32_t brakiw_sc_alloc_stag(brakiw_sc_dev* dev, brakiw_allocate_stag_info* info, uint64_t scratch, bool post_sq) {
    brakiw_sc_cqp* cqp = IwMrCqp(dev);
    if (cqp == nullptr || info == nullptr) return BRAKIW_ERR_BAD_PTR;
    // The argument checks come before the slot is claimed; from here on the path runs straight to
    // brakiw_cqp_finish_wqe, so no claimed slot is left half filled. The commands below keep the
    // same order.
    uint64_t* wqe = brakiw_sc_cqp_get_next_send_wqe(cqp, scratch);
    if (wqe == nullptr) return BRAKIW_ERR_RING_FULL;
    brakiw_set_wqe_qword(wqe, 1, IwMrLengthAndPd(info->total_len, info->pd_id));
    // An STag is a 24-bit index above an 8-bit key. No key is given at allocation, so the low byte
    // stays zero: index 0x123 becomes 0x12300.
    brakiw_set_wqe_qword(wqe, 2, IwMrBits(info->stag_idx, 24) << 8);
    brakiw_set_wqe_qword(wqe, 5, IwMrBits(info->hmc_fcn_index, 6));
    // Bit 53 comes from the caller's remote_access field here, not from the rights as IwMrRights
    // does it, so the caller must keep the two in agreement.
    const uint64_t header = brakiw_cqp_header(cqp, BRAKIW_CQP_OP_ALLOC_STAG) | kIwMrRegion |
                            IwMrBits(info->chunk_size, 2) << 44 | IwMrBits(info->page_size, 1) << 46 |
                            IwMrBits(info->access_rights, 5) << 48 | IwMrFlag(info->remote_access, 53) |
                            IwMrFlag(info->use_hmc_fcn_index, 60) | IwMrFlag(info->use_pf_rid, 61);
    brakiw_cqp_finish_wqe(cqp, wqe, header, "ALLOC_STAG WQE", post_sq);
    return BRAKIW_SUCCESS;
}

int32_t brakiw_sc_mr_reg_non_shared(brakiw_sc_dev* dev, brakiw_reg_ns_stag_info* info, uint64_t scratch,
                                    bool post_sq) {
    brakiw_sc_cqp* cqp = IwMrCqp(dev);
    if (cqp == nullptr || info == nullptr) return BRAKIW_ERR_BAD_PTR;
    // A nonzero chunk size means the region is described by a PBL: qword 6 then carries its first
    // index and qword 4 is zero. With chunk size 0 the region is one physical address in qword 4
    // and the index is ignored, hence unchecked.
    const bool paged = info->chunk_size != 0;
    if (paged) {
        // The first PBL index must name one of the device's PBLE objects.
        if (dev->hmc_info == nullptr || dev->hmc_info->hmc_obj == nullptr) return BRAKIW_ERR_BAD_PTR;
        // Indexes count from zero: with 1024 PBLEs, 1023 passes and 1024 is refused.
        if (info->first_pm_pbl_index >= dev->hmc_info->hmc_obj[BRAKIW_HMC_IW_PBLE].cnt)
            return BRAKIW_ERR_INDEX_RANGE;
    }
    uint64_t* wqe = brakiw_sc_cqp_get_next_send_wqe(cqp, scratch);
    if (wqe == nullptr) return BRAKIW_ERR_RING_FULL;
    // This one flag picks both the content of qword 0 (virtual address or first-byte offset) and
    // header bit 59, so the two cannot disagree.
    const bool va_based = info->addr_type == BRAKIW_ADDR_TYPE_VA_BASED;
    brakiw_set_wqe_qword(wqe, 0, va_based ? info->va : info->fbo);
    brakiw_set_wqe_qword(wqe, 1, IwMrLengthAndPd(info->total_len, info->pd_id));
    // Index 0x12 with key 0x34 makes the STag 0x1234.
    brakiw_set_wqe_qword(wqe, 2, uint64_t{info->stag_key} | IwMrBits(info->stag_idx, 24) << 8);
    brakiw_set_wqe_qword(wqe, 4, paged ? 0 : info->reg_addr_pa);
    brakiw_set_wqe_qword(wqe, 5, IwMrBits(info->hmc_fcn_index, 6));
    brakiw_set_wqe_qword(wqe, 6, paged ? info->first_pm_pbl_index : 0);
    brakiw_set_wqe_qword(wqe, 7, 0);
    const uint64_t header = brakiw_cqp_header(cqp, BRAKIW_CQP_OP_REG_MR) | kIwMrRegion |
                            IwMrBits(info->chunk_size, 2) << 44 | IwMrBits(info->page_size, 1) << 46 |
                            IwMrRights(info->access_rights) | IwMrFlag(va_based, 59) |
                            IwMrFlag(info->use_hmc_fcn_index, 60) | IwMrFlag(info->use_pf_rid, 61);
    brakiw_cqp_finish_wqe(cqp, wqe, header, "MR_REG_NS WQE", post_sq);
    return BRAKIW_SUCCESS;
}

int32_t brakiw_sc_mr_reg_shared(brakiw_sc_dev* dev, brakiw_register_shared_stag* info, uint64_t scratch,
                                bool post_sq) {
    brakiw_sc_cqp* cqp = IwMrCqp(dev);
    if (cqp == nullptr || info == nullptr) return BRAKIW_ERR_BAD_PTR;
    uint64_t* wqe = brakiw_sc_cqp_get_next_send_wqe(cqp, scratch);
    if (wqe == nullptr) return BRAKIW_ERR_RING_FULL;
    const bool va_based = info->addr_type == BRAKIW_ADDR_TYPE_VA_BASED;
    // Without VA-based addressing, what goes out is the offset within a 4 KB page: va 0x12345678
    // gives 0x678.
    brakiw_set_wqe_qword(wqe, 0, va_based ? info->va : IwMrBits(info->va, 12));
    // No length is sent: the request has no field for one, and names a parent STag instead.
    brakiw_set_wqe_qword(wqe, 1, IwMrBits(info->pd_id, 15) << 48);
    // The new STag fills bits 0-31 and the parent's index bits 32-55: new index 0x10, key 0x5 and
    // parent 0x20 give 0x0000002000001005.
    brakiw_set_wqe_qword(wqe, 2,
                         uint64_t{info->new_stag_key} | IwMrBits(info->new_stag_idx, 24) << 8 |
                             IwMrBits(info->parent_stag_idx, 24) << 32);
    const uint64_t header = brakiw_cqp_header(cqp, BRAKIW_CQP_OP_REG_SMR) | kIwMrRegion |
                            IwMrRights(info->access_rights) | IwMrFlag(va_based, 59);
    brakiw_cqp_finish_wqe(cqp, wqe, header, "MR_REG_SHARED WQE", post_sq);
    return BRAKIW_SUCCESS;
}

int32_t brakiw_sc_dealloc_stag(brakiw_sc_dev* dev, brakiw_dealloc_stag_info* info, uint64_t scratch, bool post_sq) {
    brakiw_sc_cqp* cqp = IwMrCqp(dev);
    if (cqp == nullptr || info == nullptr) return BRAKIW_ERR_BAD_PTR;
    uint64_t* wqe = brakiw_sc_cqp_get_next_send_wqe(cqp, scratch);
    if (wqe == nullptr) return BRAKIW_ERR_RING_FULL;
    brakiw_set_wqe_qword(wqe, 1, IwMrBits(info->pd_id, 15) << 48);
    brakiw_set_wqe_qword(wqe, 2, IwMrBits(info->stag_idx, 24) << 8);
    // A nonzero info->mr sets the same bit 43 that the region commands set; for a window it must
    // be zero, as brakiw_sc_mw_alloc leaves that bit clear.
    brakiw_cqp_finish_wqe(cqp, wqe, brakiw_cqp_header(cqp, BRAKIW_CQP_OP_DEALLOC_STAG) | IwMrFlag(info->mr, 43),
                          "DEALLOC_STAG WQE", post_sq);
    return BRAKIW_SUCCESS;
}

int32_t brakiw_sc_query_stag(brakiw_sc_dev* dev, uint64_t scratch, uint32_t stag_index, bool post_sq) {
    brakiw_sc_cqp* cqp = IwMrCqp(dev);
    if (cqp == nullptr) return BRAKIW_ERR_BAD_PTR;
    uint64_t* wqe = brakiw_sc_cqp_get_next_send_wqe(cqp, scratch);
    if (wqe == nullptr) return BRAKIW_ERR_RING_FULL;
    // The 32-bit shift pushes out index bits 24-31, which has the effect of the 24-bit mask used
    // elsewhere: 0x01000002 becomes 0x200.
    brakiw_set_wqe_qword(wqe, 2, static_cast<uint32_t>(stag_index << 8));
    brakiw_cqp_finish_wqe(cqp, wqe, brakiw_cqp_header(cqp, BRAKIW_CQP_OP_QUERY_STAG), "QUERY_STAG WQE", post_sq);
    return BRAKIW_SUCCESS;
}

int32_t brakiw_sc_mw_alloc(brakiw_sc_dev* dev, uint64_t scratch, uint32_t mw_stag_index, uint16_t pd_id,
                           bool post_sq) {
    brakiw_sc_cqp* cqp = IwMrCqp(dev);
    if (cqp == nullptr) return BRAKIW_ERR_BAD_PTR;
    uint64_t* wqe = brakiw_sc_cqp_get_next_send_wqe(cqp, scratch);
    if (wqe == nullptr) return BRAKIW_ERR_RING_FULL;
    brakiw_set_wqe_qword(wqe, 1, IwMrBits(pd_id, 15) << 48);
    brakiw_set_wqe_qword(wqe, 2, static_cast<uint32_t>(mw_stag_index << 8));
    // Bit 43 stays clear: a window, not a memory region.
    brakiw_cqp_finish_wqe(cqp, wqe, brakiw_cqp_header(cqp, BRAKIW_CQP_OP_ALLOC_STAG), "MW_ALLOC WQE", post_sq);
    return BRAKIW_SUCCESS;
}

// The initialisers are positional and must follow the member order of brakiw_mr_ops.
const brakiw_mr_ops iw_mr_ops = {
    brakiw_sc_alloc_stag,   brakiw_sc_mr_reg_non_shared, brakiw_sc_mr_reg_shared,
    brakiw_sc_dealloc_stag, brakiw_sc_query_stag,        brakiw_sc_mw_alloc,
};

// ---- fast register (the QP's own send queue) ----

int32_t brakiw_sc_mr_fast_register(brakiw_sc_qp* qp, void* info_arg, bool post_sq) {
    // The argument is untyped to fit the QP operation table, so the cast is unchecked: the caller
    // must pass a brakiw_fast_reg_stag_info.
    auto* info = static_cast<brakiw_fast_reg_stag_info*>(info_arg);
    if (qp == nullptr || info == nullptr) return BRAKIW_ERR_BAD_PTR;
    brakiw_qp_uk& uk = qp->qp_uk;
    uint32_t index = 0;
    // This WQE goes to the QP's own send queue, not the control QP, and takes 32 bytes: three
    // payload qwords and the header. A full queue fails before anything is recorded.
    uint8_t* wqe = brakiw_get_next_sq_wqe(&uk, &index, 32);
    if (wqe == nullptr) return BRAKIW_ERR_QP_FULL;
    // The caller's wr_id is kept under the slot's index, since the WQE itself does not carry it.
    uk.sq_wrtrk_array[index] = info->wr_id;
    brakiw_debug_print(qp->dev, BRAKIW_DEBUG_CATEGORY, "%s: wr_id[%llxh] wqe_idx[%04d] location[%p]\n",
                       "brakiw_sc_mr_fast_register", static_cast<unsigned long long>(info->wr_id), index,
                       static_cast<void*>(&uk.sq_wrtrk_array[index]));

    const bool va_based = info->addr_type == BRAKIW_ADDR_TYPE_VA_BASED;
    const uint64_t pbl = info->first_pm_pbl_index;
    brakiw_set_wqe_qword(wqe, 0, va_based ? info->va : info->fbo);
    // The PBL index is split over two qwords. Clearing the address's low 12 bits makes room for
    // index bits 16-27, and the low 16 bits go to the top of qword 2: index 0x12345 puts 0x1 here
    // and 0x2345 there.
    brakiw_set_wqe_qword(wqe, 1, (info->reg_addr_pa & ~uint64_t{0xFFF}) | IwMrBits(pbl >> 16, 12));
    // The length keeps its 48 bits: the PBL index's low half owns bits 48-63.
    brakiw_set_wqe_qword(wqe, 2, IwMrBits(info->total_len, 48) | IwMrBits(pbl, 16) << 48);
    // The layout differs from the control-QP headers: page size has two bits, and bit 53 carries
    // the address type rather than a remote-access flag, so IwMrRights must not be used here.
    const uint64_t header = uint64_t{info->stag_key} | IwMrBits(info->stag_idx, 24) << 8 |
                            uint64_t{BRAKIWQP_OP_FAST_REGISTER} << BRAKIW_WQE_OPCODE_SHIFT |
                            IwMrBits(info->chunk_size, 2) << 44 | IwMrBits(info->page_size, 2) << 46 |
                            IwMrBits(info->access_rights, 5) << 48 | IwMrBits(info->addr_type, 1) << 53 |
                            IwMrFlag(info->local_fence, 60) | IwMrFlag(info->read_fence, 61) |
                            IwMrFlag(info->signaled, 62) | IwMrFlag(uk.swqe_polarity, 63);
    // The header goes in after the payload because its bit 63 carries the queue's current polarity
    // and so hands the WQE over.
    brakiw_set_wqe_qword(wqe, BRAKIW_WQE_HEADER, header);
    brakiw_debug_buf(qp->dev, BRAKIW_DEBUG_CATEGORY, "FAST_REG WQE", wqe, 32);
    // With post_sq false the WQE stays queued without a doorbell, which lets a caller ring once
    // for several.
    if (post_sq) brakiw_qp_ring_doorbell(&uk);
    return BRAKIW_SUCCESS;
}
