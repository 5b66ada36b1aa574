// The 40G RDMA engine's device record and its control queue pair: device init, the control QP's
// life cycle, WQE slots, the doorbell, the completion poll and the tail-register wait.
#include <cstring>

#include "brakiw_hmc.h"
#include "brakiw_mr.h"
#include "brakiw_qp.h"
#include "brakiw_type.h"
#include "brakiw_vchnl.h"
#include "kop.h"

namespace {

// This two-bit field sits at bits 4 and 5 of the BAR control register. A value of 0x20 gives (0x20
// >> 4) & 3 = 2, which brakiw_device_init accepts; 0x30 gives 3, which it refuses.
constexpr uint32_t kIwCtrlBarDoorbellShift = 4, kIwCtrlBarDoorbellMask = 0x3;

// Zero needs its own test, because 0 & (0 - 1) is also 0 and would pass as a power of two.
bool IwCtrlIsPowerOfTwo(uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

// Rounds down, and answers 0 for both 0 and 1. The result is exact for the control QP's ring
// because brakiw_sc_cqp_init checks the size first.
uint32_t IwCtrlLog2(uint32_t value) {
    uint32_t bits = 0;
    while (value > 1) {
        value >>= 1;
        ++bits;
    }
    return bits;
}

// Polls the control-QP status register until `up` holds for it.
bool IwCtrlWaitStatus(brakiw_sc_dev* dev, bool up) {
    const uint32_t reg = brakiw_cqp_reg(dev, BRAKIW_PF_CQP_STATUS, BRAKIW_VF_CQP_STATUS);
    for (uint32_t i = 0; i < BRAKIW_POLL_TRIES; ++i) {
        // The delay comes before the read, so even the first look at the status happens one delay
        // after the address registers were written.
        KopDelayMicroseconds(BRAKIW_POLL_DELAY_US);
        if ((brakiw_rd32(dev, reg) != 0) == up) return true;
    }
    return false;
}

void IwCtrlLogHeadTail(brakiw_sc_cqp* cqp) {
    brakiw_debug_print(cqp->dev, BRAKIW_DEBUG_CATEGORY, "%s: HEAD_TAIL[%04d,%04d,%04d]\n", "brakiw_sc_cqp_post_sq",
                       cqp->head, cqp->tail, cqp->size);
}

}  // namespace

// ---- helpers ----

uint32_t brakiw_cqp_reg(const brakiw_sc_dev* dev, uint32_t pf_reg, uint32_t vf_reg) {
    return dev->is_pf ? pf_reg : vf_reg;
}

uint32_t brakiw_rd32(brakiw_sc_dev* dev, uint32_t reg) { return _KopReadMacRegister32Value(dev->hw->back, reg); }

void brakiw_wr32(brakiw_sc_dev* dev, uint32_t reg, uint32_t value) { KopWriteMacRegister32(dev->hw->back, reg, value); }

// The valid bit follows the ring's polarity, which flips when slot 0 is taken. Build the header
// after brakiw_sc_cqp_get_next_send_wqe, or the first WQE of a lap gets the previous lap's bit.
uint64_t brakiw_cqp_header(const brakiw_sc_cqp* cqp, uint8_t opcode) {
    return uint64_t{opcode} << BRAKIW_WQE_OPCODE_SHIFT | (cqp->polarity ? BRAKIW_WQE_VALID : 0);
}

// Fill the other qwords before calling this, as the header carries the valid bit. With `post`
// false the WQE stays in the ring until a later post, whose head value covers it as well.
void brakiw_cqp_finish_wqe(brakiw_sc_cqp* cqp, uint64_t* wqe, uint64_t header, const char* label, bool post) {
    brakiw_set_wqe_qword(wqe, BRAKIW_WQE_HEADER, header);
    brakiw_debug_buf(cqp->dev, BRAKIW_DEBUG_CATEGORY, label, wqe, BRAKIW_CQP_WQE_SIZE);
    if (post) brakiw_sc_cqp_post_sq(cqp);
}

// Returns the raw register, with the index and the error bit together; callers mask out the part
// they need.
uint32_t brakiw_cqp_read_tail(brakiw_sc_cqp* cqp) {
    return brakiw_rd32(cqp->dev, brakiw_cqp_reg(cqp->dev, BRAKIW_PF_CQP_TAIL, BRAKIW_VF_CQP_TAIL));
}

// ---- device ----

int32_t brakiw_device_init(brakiw_sc_dev* dev, brakiw_device_init_info* info) {
    if (dev == nullptr || info == nullptr || info->hw == nullptr) return BRAKIW_ERR_BAD_PTR;
    dev->tag = BRAKIW_TAG_DEVICE;
    brakiw_init_list_head(&dev->cqp_cmd_head);
    brak_init_lock(&dev->cqp_lock);
    brakiw_device_uk_init(&dev->dev_uk);
    dev->debug_mask = info->debug_mask;
    brakiw_init_pestat(&dev->hw_stats);

    dev->hmc_fn_id = info->hmc_fn_id;
    dev->qs_handle = info->qs_handle;
    // Only the low 12 bits are kept, so 0x1234 becomes 0x234.
    dev->exception_lan_queue = info->exception_lan_queue & 0xFFF;
    dev->is_pf = info->is_pf;
    dev->fpm_query_buf = info->fpm_query_buf;
    dev->fpm_query_buf_pa = info->fpm_query_buf_pa;
    dev->fpm_commit_buf = info->fpm_commit_buf;
    dev->fpm_commit_buf_pa = info->fpm_commit_buf_pa;
    // This must be set before the first register read below, since brakiw_rd32 goes through
    // dev->hw->back.
    dev->hw = info->hw;
    dev->hw->hw_addr = info->bar0;

    // Only a PF starts the hardware statistics and checks the doorbell setting; a VF just takes
    // its own doorbell offset in the same BAR.
    if (dev->is_pf) {
        dev->hw_stats.ops.iw_hw_stat_init(&dev->hw_stats, dev->hmc_fn_id, dev->hw, true);
        const uint32_t value = brakiw_rd32(dev, BRAKIW_PCI_BAR_CONTROL);
        const uint32_t size = (value >> kIwCtrlBarDoorbellShift) & kIwCtrlBarDoorbellMask;
        if (size != 1 && size != 2) {
            brakiw_debug_print(dev, BRAKIW_DEBUG_CATEGORY, "%s: PE doorbell is not enabled in CSR val 0x%x\n",
                               "brakiw_device_init", value);
            // The op tables and the channel callbacks are not assigned yet at this point, so the
            // device record is not usable after this error.
            return BRAKIW_ERR_PE_DB_DISABLED;
        }
        dev->db_addr = info->bar0 + BRAKIW_PF_DB_OFFSET;
    } else {
        dev->db_addr = info->bar0 + BRAKIW_VF_DB_OFFSET;
    }

    dev->iw_cqp_ops = &iw_cqp_ops;
    dev->iw_ccq_ops = &iw_ccq_ops;
    dev->iw_ceq_ops = &iw_ceq_ops;
    dev->iw_aeq_ops = &iw_aeq_ops;
    dev->iw_pd_ops = &iw_pd_ops;
    dev->iw_priv_qp_ops = &iw_priv_qp_ops;
    dev->iw_priv_cq_ops = &iw_priv_cq_ops;
    dev->iw_mr_ops = &iw_mr_ops;
    dev->iw_cqp_misc_ops = &iw_cqp_misc_ops;
    dev->iw_hmc_ops = &iw_hmc_ops;
    // The send callback goes in before the VF branch below, which already talks to the PF over the
    // channel.
    dev->vchnl_send = info->vchnl_send;
    dev->vchnl_pending = nullptr;

    int32_t status = BRAKIW_SUCCESS;
    if (dev->is_pf) {
        dev->vchnl_recv = brakiw_vchnl_recv_pf;
    } else {
        // A VF learns its channel version and then its HMC function from the PF.
        dev->vchnl_recv = brakiw_vchnl_recv_vf;
        uint32_t version = 0;
        status = brakiw_vchnl_vf_get_ver(dev, &version);
        brakiw_debug_print(dev, BRAKIW_DEBUG_CATEGORY, "%s: Get Channel version rc = 0x%0x, version is %u\n",
                           "brakiw_device_init", static_cast<uint32_t>(status), version);
        if (status == BRAKIW_SUCCESS) {
            uint16_t hmc_fcn = 0;
            status = brakiw_vchnl_vf_get_hmc_fcn(dev, &hmc_fcn);
            brakiw_debug_print(dev, BRAKIW_DEBUG_CATEGORY, "%s Get HMC function rc = 0x%0x, hmc fcn is %u\n",
                               "brakiw_device_init", static_cast<uint32_t>(status), hmc_fcn);
            // The PF's answer replaces the id copied from `info` above. If either request fails,
            // the id from `info` stays and the error is returned.
            if (status == BRAKIW_SUCCESS) dev->hmc_fn_id = static_cast<uint8_t>(hmc_fcn);
        }
    }
    dev->iw_vf_cqp_ops = &iw_vf_cqp_ops;
    return status;
}

// ---- control QP ----

int32_t brakiw_sc_cqp_init(brakiw_sc_cqp* cqp, brakiw_cqp_init_info* info) {
    if (cqp == nullptr || info == nullptr || info->dev == nullptr) return BRAKIW_ERR_BAD_PTR;
    // Only powers of two can be expressed, because the device gets the ring size as a logarithm.
    if (!IwCtrlIsPowerOfTwo(info->sq_size) || info->sq_size < BRAKIW_CQP_MIN_SIZE ||
        info->sq_size > BRAKIW_CQP_MAX_SIZE)
        return BRAKIW_ERR_INVALID_SIZE;
    // The code is log2 minus one: 16 entries give 4 - 1 = 3, the same value as
    // brakiw_encode_wq_size(16, true).
    cqp->hw_sq_size = static_cast<uint8_t>(IwCtrlLog2(info->sq_size) - 1);
    cqp->size = info->sq_size;
    cqp->sq_pa = info->sq_pa;
    cqp->host_ctx_pa = info->host_ctx_pa;
    cqp->dev = info->dev;
    cqp->sq_base = static_cast<uint8_t*>(info->sq);
    cqp->host_ctx = info->host_ctx;
    cqp->scratch_array = info->scratch_array;
    cqp->struct_ver = info->struct_ver;
    cqp->en_datacenter_tcp = info->en_datacenter_tcp;
    cqp->hmc_profile = info->hmc_profile;
    cqp->enabled_vf_count = info->enabled_vf_count;
    cqp->tag = BRAKIW_TAG_QP;
    // With head at 0, the first WQE taken uses slot 0 and flips the polarity to 1, so the first
    // lap is written with the valid bit set.
    cqp->polarity = 0;
    cqp->head = 0;
    cqp->tail = 0;
    // The HMC set-up reaches the control QP through this pointer and answers BRAKIW_ERR_BAD_PTR
    // while it is null.
    cqp->dev->cqp = cqp;
    brakiw_debug_print(cqp->dev, BRAKIW_DEBUG_CATEGORY,
                       "%s: sq_size[%04d] hw_sq_size[%04d] sq_base[%p] sq_pa[%llxh] cqp[%p] polarity[x%04X]\n",
                       "brakiw_sc_cqp_init", cqp->size, cqp->hw_sq_size, static_cast<void*>(cqp->sq_base),
                       static_cast<unsigned long long>(cqp->sq_pa), static_cast<void*>(cqp), cqp->polarity);
    return BRAKIW_SUCCESS;
}

// Needs a control QP filled by brakiw_sc_cqp_init. It builds the host context, gives the device
// its bus address and waits for a nonzero status. The two error outputs may be null and are
// written only on a timeout.
int32_t brakiw_sc_cqp_create(brakiw_sc_cqp* cqp, bool disable_pfpdus, uint16_t* maj_err, uint16_t* min_err) {
    brakiw_sc_dev* dev = cqp->dev;
    int32_t status = brakiw_allocate_dma_mem(dev->hw, &cqp->sdbuf, BRAKIW_CQP_SD_BUF_SIZE, BRAKIW_CQP_SD_BUF_ALIGN);
    if (status != BRAKIW_SUCCESS) return status;

    uint64_t* ctx = static_cast<uint64_t*>(cqp->host_ctx);
    // Bit 1 disables PFPDUs, the ring size code starts at bit 8 and the structure version at bit
    // 24. With the flag set, size code 3 and version 2, the qword is 0x2000302.
    brakiw_set_wqe_qword(ctx, 0,
                     (disable_pfpdus ? uint64_t{1} << 1 : 0) | uint64_t{cqp->hw_sq_size} << 8 |
                         uint64_t{cqp->struct_ver} << 24);
    brakiw_set_wqe_qword(ctx, 1, cqp->sq_pa);
    // The profile keeps 3 bits and the VF count 6 bits from bit 32 up: profile 1 with 3 VFs gives
    // 0x300000001.
    brakiw_set_wqe_qword(ctx, 2, uint64_t{cqp->hmc_profile & 0x7u} | uint64_t{cqp->enabled_vf_count & 0x3Fu} << 32);
    brakiw_set_wqe_qword(ctx, 3, reinterpret_cast<uintptr_t>(cqp));
    for (uint32_t q = 4; q < BRAKIW_CQP_CTX_SIZE / 8; ++q) brakiw_set_wqe_qword(ctx, q, 0);
    brakiw_debug_buf(dev, BRAKIW_DEBUG_CATEGORY, "CQP_HOST_CTX", ctx, BRAKIW_CQP_CTX_SIZE);

    // The context must be complete before this point, since the device may read it once it has the
    // address.
    brakiw_wr32(dev, brakiw_cqp_reg(dev, BRAKIW_PF_CQP_ADDR_HIGH, BRAKIW_VF_CQP_ADDR_HIGH),
                static_cast<uint32_t>(cqp->host_ctx_pa >> 32));
    brakiw_wr32(dev, brakiw_cqp_reg(dev, BRAKIW_PF_CQP_ADDR_LOW, BRAKIW_VF_CQP_ADDR_LOW),
                static_cast<uint32_t>(cqp->host_ctx_pa));
    if (IwCtrlWaitStatus(dev, true)) {
        // Until a CCQ exists, segment descriptors are programmed through the control QP itself,
        // waiting on its tail register.
        cqp->process_cqp_sds = brakiw_update_sds_noccq;
        return BRAKIW_SUCCESS;
    }
    brakiw_free_dma_mem(dev->hw, &cqp->sdbuf);
    const uint32_t codes = brakiw_rd32(dev, brakiw_cqp_reg(dev, BRAKIW_PF_CQP_ERRCODES, BRAKIW_VF_CQP_ERRCODES));
    // The major code is the upper half and the minor code the lower: 0x00020005 gives 2 and 5.
    if (maj_err != nullptr) *maj_err = static_cast<uint16_t>(codes >> 16);
    if (min_err != nullptr) *min_err = static_cast<uint16_t>(codes);
    return BRAKIW_ERR_TIMEOUT;
}

// One slot always stays unused, so that head equal to tail can only mean empty. With size 8, head
// 2 and tail 3, (8 + 2 - 3) % 8 = 7 slots are in use and the ring is full. Adding the size first
// keeps the unsigned difference from wrapping below zero.
bool brakiw_cqp_ring_is_full(brakiw_sc_cqp* cqp) {
    return (cqp->size + cqp->head - cqp->tail) % cqp->size + 1 == cqp->size;
}

uint64_t* brakiw_sc_cqp_get_next_send_wqe(brakiw_sc_cqp* cqp, uint64_t scratch) {
    if (brakiw_cqp_ring_is_full(cqp)) {
        brakiw_debug_print(cqp->dev, BRAKIW_DEBUG_CATEGORY, "%s: ring is full head %x tail %x size %x\n",
                           "brakiw_sc_cqp_get_next_send_wqe", cqp->head, cqp->tail, cqp->size);
        return nullptr;
    }
    const uint32_t index = cqp->head;
    // The slot is consumed here, not at the doorbell, so a caller that takes a WQE has to complete
    // it.
    cqp->head = (cqp->head + 1) % cqp->size;
    if (index == 0) cqp->polarity ^= 1;
    cqp->scratch_array[index] = scratch;
    uint8_t* wqe = cqp->sq_base + uint64_t{index} * BRAKIW_CQP_WQE_SIZE;
    // Clearing the slot means that qwords the caller leaves alone read as zero and not as
    // leftovers of an earlier lap.
    KopKMemset(wqe, 0, BRAKIW_CQP_WQE_SIZE);
    return reinterpret_cast<uint64_t*>(wqe);
}

// Writes the index after the last slot taken, so one doorbell covers all WQEs taken since the
// previous one. The result says nothing about completion; callers wait for that separately.
int32_t brakiw_sc_cqp_post_sq(brakiw_sc_cqp* cqp) {
    brakiw_wr32(cqp->dev, brakiw_cqp_reg(cqp->dev, BRAKIW_PF_CQP_DB, BRAKIW_VF_CQP_DB), cqp->head);
    IwCtrlLogHeadTail(cqp);
    return BRAKIW_SUCCESS;
}

// Clearing the context address takes the control QP down, and the status register then has to read
// zero. The ring and host context belong to the caller and are not freed here.
int32_t brakiw_sc_cqp_destroy(brakiw_sc_cqp* cqp) {
    brakiw_sc_dev* dev = cqp->dev;
    brakiw_wr32(dev, brakiw_cqp_reg(dev, BRAKIW_PF_CQP_ADDR_HIGH, BRAKIW_VF_CQP_ADDR_HIGH), 0);
    brakiw_wr32(dev, brakiw_cqp_reg(dev, BRAKIW_PF_CQP_ADDR_LOW, BRAKIW_VF_CQP_ADDR_LOW), 0);
    const bool down = IwCtrlWaitStatus(dev, false);
    brakiw_free_dma_mem(dev->hw, &cqp->sdbuf);
    return down ? BRAKIW_SUCCESS : BRAKIW_ERR_TIMEOUT;
}

int32_t brakiw_sc_poll_for_cqp_op_done(brakiw_sc_cqp* cqp, uint8_t opcode, brakiw_ccq_cqe_info* info) {
    brakiw_sc_cq* ccq = cqp->dev->ccq;
    if (ccq == nullptr) return BRAKIW_ERR_BAD_PTR;
    for (uint32_t attempt = 0; attempt < BRAKIW_POLL_TRIES; ++attempt) {
        brakiw_ccq_cqe_info cqe{};
        const int32_t status = brakiw_ccq_get_completion(ccq, &cqe);
        // BRAKIW_ERR_RING_FULL still comes with a usable completion, so it is handled like
        // success; other errors mean wait and try again.
        if (status != BRAKIW_SUCCESS && status != BRAKIW_ERR_RING_FULL) {
            KopDelayMicroseconds(BRAKIW_POLL_DELAY_US);
            continue;
        }
        // A failed completion ends the wait whatever its op code is, and `info` receives its
        // details.
        if (cqe.error) {
            if (info != nullptr) *info = cqe;
            return BRAKIW_ERR_CQP_COMPL;
        }
        if (cqe.op_code != opcode) {
            brakiw_debug_print(cqp->dev, BRAKIW_DEBUG_CATEGORY,
                               "%s: opcode mismatch for my op code 0x%x, returned opcode %x\n",
                               "brakiw_sc_poll_for_cqp_op_done", opcode, cqe.op_code);
            // The completion of another operation is dropped and the next one is read without a
            // delay, though it still uses up one attempt.
            continue;
        }
        if (info != nullptr) *info = cqe;
        return BRAKIW_SUCCESS;
    }
    return BRAKIW_ERR_TIMEOUT;
}

// Completion wait that needs no CCQ. `tail` is the register value read before the WQE was posted,
// and any change of the index counts as progress, a wrap to 0 included.
int32_t brakiw_cqp_wait_tail_advance(brakiw_sc_cqp* cqp, uint32_t tail, uint32_t count) {
    brakiw_sc_dev* dev = cqp->dev;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t value = brakiw_cqp_read_tail(cqp);
        if (value & BRAKIW_CQP_TAIL_ERROR) {
            brakiw_rd32(dev, brakiw_cqp_reg(dev, BRAKIW_PF_CQP_ERRCODES, BRAKIW_VF_CQP_ERRCODES));
            return BRAKIW_ERR_CQP_COMPL;
        }
        if ((value & BRAKIW_CQP_TAIL_INDEX) != (tail & BRAKIW_CQP_TAIL_INDEX)) {
            // The software tail moves by one slot per successful call, so call this once for each
            // WQE.
            cqp->tail = (cqp->tail + 1) % cqp->size;
            return BRAKIW_SUCCESS;
        }
        KopDelayMicroseconds(BRAKIW_POLL_DELAY_US);
    }
    return BRAKIW_ERR_TIMEOUT;
}

// The entries are matched by position, so their order must follow the fields of brakiw_cqp_ops.
const brakiw_cqp_ops iw_cqp_ops = {
    brakiw_sc_cqp_init,   brakiw_sc_cqp_create,  brakiw_sc_cqp_post_sq,
    brakiw_sc_cqp_get_next_send_wqe, brakiw_sc_cqp_destroy, brakiw_sc_poll_for_cqp_op_done,
};

// ---- register preset and size encoding (kept for a full driver) ----

void brakiw_preset_pe_registers(brakiw_sc_dev* dev) {
    struct Preset {
        uint32_t reg;
        uint32_t keep;  // bits kept
        uint32_t set;   // bits then set
    };
    static constexpr Preset kPresets[] = {
        {0x1E4640, ~0u, 0x8},
        {0x1E2400, ~0xFFEu, 0xAu << 1},
        {0x1E4580, ~0u, 0xFFFF},
        {0x1E4600, ~0xFFFFu, 0x7FFF},
        {0xAC580, 0xFFF00000u, 0x800},
        {0xAC480, 0xFFF00000u, 0x800},
        {0xAC830, 0xFFF00000u, 0x800},
        {0xAC6A0, 0xFFF00000u, 0x200},
        {0xAC5A0, 0xFFF00000u, 0x200},
        {0xAC834, 0xFFF00000u, 0x200},
        {0x1C0980, ~0u, 0xFF},
    };
    // Bits outside `keep` are cleared before `set` is merged in. For 0x1E2400, bits 1 to 11 are
    // replaced by 0x14 and the others survive; entries with ~0u only add bits.
    for (const Preset& p : kPresets) brakiw_wr32(dev, p.reg, (brakiw_rd32(dev, p.reg) & p.keep) | p.set);
}

// Gives log2(size) - 2, plus one for a control QP: 16 becomes 2, or 3 with is_cqp. Other sizes
// round down, so 20 encodes like 16, and sizes below 8 give just the starting value.
uint8_t brakiw_encode_wq_size(uint32_t size, bool is_cqp) {
    uint8_t encoded = is_cqp ? 1 : 0;
    size >>= 2;
    while (size > 1) {
        size >>= 1;
        ++encoded;
    }
    return encoded;
}
