// The 40G RDMA engine's control completion queue (CCQ), completion event queues (CEQs) and
// asynchronous event queue (AEQ): their init operations, the control-QP commands that create and
// destroy them, and the readers of their entries.
#include "brakiw_hmc.h"
#include "brakiw_type.h"
#include "kop.h"

namespace {

// A CEQ entry is a single 64-bit word, so brakiw_process_ceq can use the ring tail directly as a
// qword index. An AEQ entry is two qwords, a context and a status word, so
// brakiw_aeq_get_next_entry multiplies its tail by 16 to get a byte offset.
constexpr uint32_t kIwCeqEntryBytes = 8, kIwAeqEntryBytes = 16;
// CCQ entries are spaced by one of these two sizes, chosen by avoid_mem_cflct. The fields read sit
// in the first 32 bytes either way, so the larger size changes the spacing and not the layout.
constexpr uint32_t kIwCqeBytes = 32, kIwCqeBytesLarge = 64;

// Takes width bits of value starting at lsb and returns them right-aligned, so IwCeqBits(0x30005,
// 16, 2) gives 3. Width must stay below 64, because a shift by 64 is undefined. When a WQE is
// built the same call works as a mask, and bits beyond the field are dropped silently.
uint64_t IwCeqBits(uint64_t value, unsigned lsb, unsigned width) {
    return (value >> lsb) & ((uint64_t{1} << width) - 1);
}

// Any nonzero flag becomes exactly one bit, so a caller's value of 2 or 0xFF cannot spill into
// neighbouring header fields.
uint64_t IwCeqFlag(uint8_t flag, unsigned bit) { return uint64_t{flag ? 1u : 0u} << bit; }

// With a virtual map, the first PBL index must name one of the device's PBLE objects.
int32_t IwCeqCheckPbl(brakiw_sc_dev* dev, uint8_t virtual_map, uint32_t first_pm_pbl_idx) {
    // Without a virtual map the create commands send a physical address and leave the index out,
    // so neither the index nor the HMC tables need to be valid.
    if (!virtual_map) return BRAKIW_SUCCESS;
    if (dev->hmc_info == nullptr || dev->hmc_info->hmc_obj == nullptr) return BRAKIW_ERR_BAD_PTR;
    // The count is an exclusive bound: with cnt at 100, index 99 passes and 100 is rejected. Only
    // the first index is checked here, not how far the list runs from it.
    return first_pm_pbl_idx < dev->hmc_info->hmc_obj[BRAKIW_HMC_IW_PBLE].cnt ? BRAKIW_SUCCESS
                                                                              : BRAKIW_ERR_INDEX_RANGE;
}

// A device record and its control QP as far as the readers trust a pointer read back from memory.
bool IwCeqDeviceTrusted(const brakiw_sc_dev* dev) {
    // The order matters, as each test guards the next dereference: the device tag is compared
    // before dev->cqp is followed, and the QP tag before sq_base is read.
    return dev != nullptr && dev->tag == BRAKIW_TAG_DEVICE && dev->cqp != nullptr &&
           dev->cqp->tag == BRAKIW_TAG_QP && dev->cqp->sq_base != nullptr;
}

// Header bits that create and destroy must encode alike so that both commands describe the same
// CQ. The CEQ number goes into bits 24-30 and counts only together with bit 49: a valid ceq_id of
// 3 gives 3 << 24 plus bit 49, while an invalid one leaves both fields zero.
uint64_t IwCcqHeaderFlags(const brakiw_sc_cq* ccq) {
    return IwCeqBits(ccq->cq_uk.cq_id, 0, 17) | (ccq->ceq_id_valid ? IwCeqBits(ccq->ceq_id, 0, 7) << 24 : 0) |
           IwCeqFlag(ccq->ceqe_mask, 48) | IwCeqFlag(ccq->ceq_id_valid, 49) | IwCeqFlag(ccq->tph_en, 60) |
           IwCeqFlag(ccq->cq_uk.avoid_mem_cflct, 61);
}

}  // namespace

// ---- CCQ ----

static int32_t brakiw_ccq_init(brakiw_sc_cq* ccq, brakiw_ccq_init_info* info) {
    // Every check runs before the first write to ccq, so a rejected init leaves both the record
    // and the device untouched.
    if (ccq == nullptr || info == nullptr || info->dev == nullptr) return BRAKIW_ERR_BAD_PTR;
    if (info->num_elem < 1 || info->num_elem > BRAKIW_CCQ_MAX_ENTRIES) return BRAKIW_ERR_INVALID_SIZE;
    if (info->ceq_id > BRAKIW_CCQ_MAX_CEQ_ID) return BRAKIW_ERR_INVALID_CEQ_ID;
    const int32_t status = IwCeqCheckPbl(info->dev, info->virtual_map, info->first_pm_pbl_idx);
    if (status != BRAKIW_SUCCESS) return status;
    ccq->cq_pa = info->cq_pa;
    ccq->cq_uk.cq_base = static_cast<uint8_t*>(info->cq_base);
    ccq->shadow_area_pa = info->shadow_area_pa;
    ccq->cq_uk.shadow_area = static_cast<uint64_t*>(info->shadow_area);
    ccq->dev = info->dev;
    ccq->pbl_list = info->pbl_list;
    ccq->cq_uk.cq_size = info->num_elem;
    ccq->ceq_id = info->ceq_id;
    ccq->shadow_read_threshold = info->shadow_read_threshold;
    ccq->ceqe_mask = info->ceqe_mask;
    ccq->ceq_id_valid = info->ceq_id_valid;
    ccq->tph_en = info->tph_en;
    ccq->tph_val = info->tph_val;
    ccq->cq_uk.avoid_mem_cflct = info->avoid_mem_cflct;
    ccq->virtual_map = info->virtual_map;
    ccq->pbl_chunk_size = info->pbl_chunk_size;
    ccq->first_pm_pbl_idx = info->first_pm_pbl_idx;
    ccq->cq_uk.tag = BRAKIW_TAG_CQ;
    ccq->cq_uk.cq_id = 0;
    ccq->cq_type = BRAKIW_CQ_TYPE_CCQ;
    // An entry is new when its bit 63 equals polarity. On the first pass that means 1, so the ring
    // memory must start with that bit clear or stale contents would be read as completions.
    ccq->cq_uk.polarity = 1;
    ccq->cq_uk.cq_ring.head = 0;
    ccq->cq_uk.cq_ring.tail = 0;
    ccq->cq_uk.cq_ring.size = info->num_elem;
    ccq->cq_uk.cqe_alloc_reg = nullptr;
    // The device learns of the CCQ last, once all fields are filled in. It keeps a plain pointer,
    // so the record must outlive its use through dev->ccq.
    ccq->dev->ccq = ccq;
    return BRAKIW_SUCCESS;
}

// Second half of a create whose WQE was posted separately. It waits for the completion of the
// create opcode and passes nullptr because the completion's details are not wanted.
static int32_t brakiw_ccq_create_done(brakiw_sc_cq* ccq) {
    return brakiw_sc_poll_for_cqp_op_done(ccq->dev->cqp, BRAKIW_CQP_OP_CREATE_CQ, nullptr);
}

// Builds the CREATE_CQ command and, with post_sq, posts it and waits until it has completed. With
// post_sq false the WQE is only prepared in the ring, and the caller has to ring the doorbell and
// call brakiw_ccq_create_done itself.
static int32_t brakiw_ccq_create(brakiw_sc_cq* ccq, uint64_t scratch, bool check_overflow, bool post_sq) {
    brakiw_sc_cqp* cqp = ccq->dev->cqp;
    uint64_t* wqe = brakiw_sc_cqp_get_next_send_wqe(cqp, scratch);
    if (wqe == nullptr) return BRAKIW_ERR_RING_FULL;
    brakiw_set_wqe_qword(wqe, 0, ccq->cq_uk.cq_size);
    // The hardware is given the record's address shifted right by one. Bit 0 is lost, so the
    // record must lie at an even address; brakiw_process_ceq shifts left again to get the pointer
    // back from an event entry.
    brakiw_set_wqe_qword(wqe, 1, reinterpret_cast<uintptr_t>(ccq) >> 1);
    brakiw_set_wqe_qword(wqe, 2, IwCeqBits(ccq->shadow_read_threshold, 0, 18));
    // Exactly one description of the ring memory is sent: the physical address here for a
    // contiguous ring, or the first PBL index in qword 6 for a mapped one. Header bit 47 tells
    // which applies.
    brakiw_set_wqe_qword(wqe, 4, ccq->virtual_map ? 0 : ccq->cq_pa);
    brakiw_set_wqe_qword(wqe, 5, ccq->shadow_area_pa);
    brakiw_set_wqe_qword(wqe, 6, ccq->virtual_map ? ccq->first_pm_pbl_idx : 0);
    brakiw_set_wqe_qword(wqe, 7, ccq->tph_val);
    const uint64_t header = brakiw_cqp_header(cqp, BRAKIW_CQP_OP_CREATE_CQ) | IwCcqHeaderFlags(ccq) |
                            IwCeqBits(ccq->pbl_chunk_size, 0, 2) << 44 | IwCeqFlag(check_overflow, 46) |
                            IwCeqFlag(ccq->virtual_map, 47);
    brakiw_cqp_finish_wqe(cqp, wqe, header, "CCQ_CREATE WQE", post_sq);
    if (post_sq) {
        const int32_t status = brakiw_ccq_create_done(ccq);
        if (status != BRAKIW_SUCCESS) return status;
    }
    // From here on segment descriptors are programmed through control-QP commands. A posted create
    // that failed has already returned, so the earlier method stays in place then;
    // brakiw_ceq_destroy_done switches back.
    cqp->process_cqp_sds = brakiw_cqp_sds_cmd;
    return BRAKIW_SUCCESS;
}

// Success is judged by the control QP's tail register and not by a completion entry, because the
// queue that would carry the entry is the one being destroyed.
static int32_t brakiw_ccq_destroy(brakiw_sc_cq* ccq, uint64_t scratch, bool post_sq) {
    brakiw_sc_cqp* cqp = ccq->dev->cqp;
    uint64_t* wqe = brakiw_sc_cqp_get_next_send_wqe(cqp, scratch);
    if (wqe == nullptr) return BRAKIW_ERR_RING_FULL;
    brakiw_set_wqe_qword(wqe, 0, ccq->cq_uk.cq_size);
    brakiw_set_wqe_qword(wqe, 1, reinterpret_cast<uintptr_t>(ccq) >> 1);
    brakiw_set_wqe_qword(wqe, 5, ccq->shadow_area_pa);
    const uint64_t header = brakiw_cqp_header(cqp, BRAKIW_CQP_OP_DESTROY_CQ) | IwCcqHeaderFlags(ccq);
    // Posting is held back here even if the caller asked for it, since the tail has to be sampled
    // before the doorbell.
    brakiw_cqp_finish_wqe(cqp, wqe, header, "CCQ_DESTROY WQE", false);
    // This is the baseline for the wait below. Read after the doorbell, it might already include
    // this command, and the wait would then look for an advance that never comes.
    const uint32_t tail = brakiw_cqp_read_tail(cqp);
    if (tail & BRAKIW_CQP_TAIL_ERROR) return BRAKIW_ERR_CQP_COMPL;
    if (!post_sq) return BRAKIW_SUCCESS;
    brakiw_sc_cqp_post_sq(cqp);
    return brakiw_cqp_wait_tail_advance(cqp, tail, BRAKIW_TAIL_TRIES_SHORT);
}

// Consumes one completion: it checks the valid bit, finds the control QP and the WQE the entry
// belongs to, copies the result into info, then moves the CCQ ring and the control QP's tail.
// BRAKIW_ERR_QUEUE_EMPTY means there is nothing new, and info is then left unwritten.
int32_t brakiw_ccq_get_completion(brakiw_sc_cq* ccq, brakiw_ccq_cqe_info* info) {
    if (ccq == nullptr || info == nullptr) return BRAKIW_ERR_BAD_PTR;
    const uint32_t stride = ccq->cq_uk.avoid_mem_cflct ? kIwCqeBytesLarge : kIwCqeBytes;
    // The tail is widened to 64 bits before the multiplication. Tail 3 lies at byte 96 with small
    // entries and at byte 192 with large ones.
    const uint8_t* entry = ccq->cq_uk.cq_base + uint64_t{ccq->cq_uk.cq_ring.tail} * stride;
    const uint64_t header = brakiw_get_wqe_qword(entry, 3);
    // The valid bit is compared with the current pass, not with 1: after one wrap polarity is 0,
    // and entries left from the first pass, still carrying 1, read as empty.
    if (IwCeqBits(header, 63, 1) != ccq->cq_uk.polarity) return BRAKIW_ERR_QUEUE_EMPTY;

    // The completion names its control QP by address in qword 1. The tags and pointers are checked
    // before that record's ring and scratch array are used.
    auto* cqp = reinterpret_cast<brakiw_sc_cqp*>(static_cast<uintptr_t>(brakiw_get_wqe_qword(entry, 1)));
    if (cqp == nullptr || cqp->tag != BRAKIW_TAG_QP || cqp->sq_base == nullptr || cqp->dev == nullptr ||
        cqp->dev->tag != BRAKIW_TAG_DEVICE)
        return BRAKIW_ERR_BAD_PTR;
    // The index comes from the hardware: one outside the ring names no WQE.
    const uint32_t index = static_cast<uint32_t>(IwCeqBits(header, 32, 14));
    if (index >= cqp->size) return BRAKIW_ERR_BAD_PTR;

    info->error = static_cast<uint8_t>(IwCeqBits(header, 55, 1));
    info->min_err_code = static_cast<uint16_t>(IwCeqBits(header, 0, 16));
    // The major code is reported as 0 unless the error bit is set, so callers should test
    // info->error before reading meaning into the codes.
    info->maj_err_code = info->error ? static_cast<uint16_t>(IwCeqBits(header, 16, 16)) : 0;
    info->scratch = cqp->scratch_array[index];
    info->op_ret_val = static_cast<uint32_t>(brakiw_get_wqe_qword(entry, 2));
    // The completion does not carry the opcode, so it is read from the header of the original WQE.
    // This must happen before cqp->tail moves below, as that frees a slot for a new command.
    const uint64_t wqe_header = brakiw_get_wqe_qword(cqp->sq_base + uint64_t{index} * BRAKIW_CQP_WQE_SIZE, 3);
    info->op_code = static_cast<uint8_t>(IwCeqBits(wqe_header, BRAKIW_WQE_OPCODE_SHIFT, 6));
    info->cqp = cqp;

    int32_t status = BRAKIW_SUCCESS;
    // The head moves unless the ring already counts as full, meaning size - 1 entries in use. With
    // size 8, head 2 and tail 3, (8 + 2 - 3) % 8 + 1 is 8, so the head stays. The entry is
    // consumed and info is complete even when BRAKIW_ERR_RING_FULL is returned.
    if ((ccq->cq_uk.cq_ring.size + ccq->cq_uk.cq_ring.head - ccq->cq_uk.cq_ring.tail) % ccq->cq_uk.cq_ring.size + 1 == ccq->cq_uk.cq_ring.size) status = BRAKIW_ERR_RING_FULL;
    else ccq->cq_uk.cq_ring.head = (ccq->cq_uk.cq_ring.head + 1) % ccq->cq_uk.cq_ring.size;
    // The pass ends with the ring's last entry: the next pass carries the other valid bit.
    ccq->cq_uk.cq_ring.tail = (ccq->cq_uk.cq_ring.tail + 1) % ccq->cq_uk.cq_ring.size;
    if (ccq->cq_uk.cq_ring.tail == 0) ccq->cq_uk.polarity ^= 1;
    // The new head is published in the shadow area after the entry's fields have been copied out,
    // since its slot may be written again once the head is visible.
    brakiw_set_wqe_qword(ccq->cq_uk.shadow_area, 0, ccq->cq_uk.cq_ring.head);
    // One completion releases one slot in the control QP's send ring, which is what makes room for
    // further commands.
    cqp->tail = (cqp->tail + 1) % cqp->size;
    return status;
}

// Requests the next event from the CCQ. The shadow word is rebuilt from its low 16 bits, a two-bit
// sequence number raised by one, and bit 14. For a word of 0x30005 the sequence wraps from 3 to 0
// and 0x4005 is stored.
void brakiw_ccq_arm(brakiw_sc_cq* ccq) {
    uint64_t* shadow = ccq->cq_uk.shadow_area;
    const uint64_t word = brakiw_get_wqe_qword(shadow, BRAKIW_CCQ_SHADOW_ARM);
    const uint64_t sequence = (IwCeqBits(word, 16, 2) + 1) & 0x3;
    brakiw_set_wqe_qword(shadow, BRAKIW_CCQ_SHADOW_ARM, (word & 0xFFFF) | sequence << 16 | uint64_t{1} << 14);
    // The register write comes after the shadow update because it triggers the arming; the other
    // way round, the old sequence number could be picked up.
    brakiw_wr32(ccq->dev, brakiw_cqp_reg(ccq->dev, BRAKIW_PF_CQ_ARM, BRAKIW_VF_CQ_ARM), ccq->cq_uk.cq_id);
}

// The table is filled by position, so the order has to follow the member order of brakiw_ccq_ops.
const brakiw_ccq_ops iw_ccq_ops = {
    brakiw_ccq_init, brakiw_ccq_create, brakiw_ccq_destroy, brakiw_ccq_create_done, brakiw_ccq_get_completion,
    brakiw_ccq_arm,
};

// ---- CEQ ----

static int32_t brakiw_ceq_init(brakiw_sc_ceq* ceq, brakiw_ceq_init_info* info) {
    // As in brakiw_ccq_init, all checks precede the first write, so a failed init changes nothing.
    if (ceq == nullptr || info == nullptr || info->dev == nullptr) return BRAKIW_ERR_BAD_PTR;
    if (info->elem_cnt < 1 || info->elem_cnt > BRAKIW_CEQ_MAX_ENTRIES) return BRAKIW_ERR_INVALID_SIZE;
    // This limit also protects dev->ceq, which is indexed with the same id at the end of the init.
    if (info->ceq_id > BRAKIW_CEQ_MAX_ID) return BRAKIW_ERR_INVALID_CEQ_ID;
    const int32_t status = IwCeqCheckPbl(info->dev, info->virtual_map, info->first_pm_pbl_idx);
    if (status != BRAKIW_SUCCESS) return status;
    ceq->ceqe_base = info->ceqe_base;
    ceq->dev = info->dev;
    ceq->ceqe_pa = info->ceqe_pa;
    ceq->pbl_list = info->pbl_list;
    ceq->ceq_id = info->ceq_id;
    ceq->elem_cnt = info->elem_cnt;
    ceq->virtual_map = info->virtual_map;
    ceq->pbl_chunk_size = info->pbl_chunk_size;
    ceq->tph_en = info->tph_en;
    ceq->tph_val = info->tph_val;
    ceq->first_pm_pbl_idx = info->first_pm_pbl_idx;
    ceq->tag = BRAKIW_TAG_CEQ;
    // The first pass expects bit 63 set, so the entry memory must begin with that bit clear.
    ceq->polarity = 1;
    ceq->head = 0;
    ceq->tail = 0;
    ceq->size = info->elem_cnt;
    ceq->dev->ceq[info->ceq_id] = ceq;
    return BRAKIW_SUCCESS;
}

// Shared by create and destroy so that both name the queue in the same way. CEQ 5 with chunk size
// 1 and a virtual map adds 5 | 1 << 44 | 1 << 47 to the opcode header.
static uint64_t IwCeqHeader(const brakiw_sc_cqp* cqp, const brakiw_sc_ceq* ceq, uint8_t opcode) {
    return brakiw_cqp_header(cqp, opcode) | IwCeqBits(ceq->ceq_id, 0, 8) | IwCeqBits(ceq->pbl_chunk_size, 0, 2) << 44 |
           IwCeqFlag(ceq->virtual_map, 47) | IwCeqFlag(ceq->tph_en, 60);
}

// Returns as soon as the WQE is built and, if asked, posted. Success therefore says nothing about
// whether the hardware accepted the command; brakiw_ceq_create_done or another reader of the CCQ
// learns that.
static int32_t brakiw_ceq_create(brakiw_sc_ceq* ceq, uint64_t scratch, bool post_sq) {
    brakiw_sc_cqp* cqp = ceq->dev->cqp;
    uint64_t* wqe = brakiw_sc_cqp_get_next_send_wqe(cqp, scratch);
    if (wqe == nullptr) return BRAKIW_ERR_RING_FULL;
    brakiw_set_wqe_qword(wqe, 2, ceq->elem_cnt);
    // As for the CCQ, either the physical base or the PBL index is sent, and the unused field is
    // zero.
    brakiw_set_wqe_qword(wqe, 4, ceq->virtual_map ? 0 : ceq->ceqe_pa);
    brakiw_set_wqe_qword(wqe, 6, ceq->virtual_map ? ceq->first_pm_pbl_idx : 0);
    brakiw_set_wqe_qword(wqe, 7, ceq->tph_val);
    brakiw_cqp_finish_wqe(cqp, wqe, IwCeqHeader(cqp, ceq, BRAKIW_CQP_OP_CREATE_CEQ), "CEQ_CREATE WQE", post_sq);
    return BRAKIW_SUCCESS;
}

static int32_t brakiw_ceq_create_done(brakiw_sc_ceq* ceq) {
    return brakiw_sc_poll_for_cqp_op_done(ceq->dev->cqp, BRAKIW_CQP_OP_CREATE_CEQ, nullptr);
}

// Waits for an already posted destroy and, before that, changes how segment descriptors are
// programmed. The change takes effect even if the wait then reports an error.
static int32_t brakiw_ceq_destroy_done(brakiw_sc_ceq* ceq) {
    brakiw_sc_cqp* cqp = ceq->dev->cqp;
    // Back to segment-descriptor programming that waits on the tail register.
    cqp->process_cqp_sds = brakiw_update_sds_noccq;
    return brakiw_sc_poll_for_cqp_op_done(cqp, BRAKIW_CQP_OP_DESTROY_CEQ, nullptr);
}

// Create and wait in one call. The completion arrives on the CCQ, so that queue has to be working
// first.
static int32_t brakiw_ceq_create_wait(brakiw_sc_ceq* ceq, uint64_t scratch) {
    const int32_t status = brakiw_ceq_create(ceq, scratch, true);
    if (status != BRAKIW_SUCCESS) return status;
    return brakiw_ceq_create_done(ceq);
}

// Like the create, this does not wait. The ring memory must stay in place until
// brakiw_ceq_destroy_done or another reader has seen the completion.
static int32_t brakiw_ceq_destroy(brakiw_sc_ceq* ceq, uint64_t scratch, bool post_sq) {
    brakiw_sc_cqp* cqp = ceq->dev->cqp;
    uint64_t* wqe = brakiw_sc_cqp_get_next_send_wqe(cqp, scratch);
    if (wqe == nullptr) return BRAKIW_ERR_RING_FULL;
    brakiw_set_wqe_qword(wqe, 2, ceq->elem_cnt);
    brakiw_set_wqe_qword(wqe, 6, ceq->first_pm_pbl_idx);
    brakiw_cqp_finish_wqe(cqp, wqe, IwCeqHeader(cqp, ceq, BRAKIW_CQP_OP_DESTROY_CEQ), "CEQ_DESTROY WQE", post_sq);
    return BRAKIW_SUCCESS;
}

// Takes at most one event and returns the CQ it names, so a caller repeats the call until it gets
// nullptr. A null result covers missing arguments, no new entry and a CQ record that fails the
// checks.
static void* brakiw_process_ceq(brakiw_sc_dev* dev, brakiw_sc_ceq* ceq) {
    if (dev == nullptr || ceq == nullptr) return nullptr;
    const uint64_t entry = brakiw_get_wqe_qword(ceq->ceqe_base, ceq->tail);
    if (IwCeqBits(entry, 63, 1) != ceq->polarity) return nullptr;
    // The left shift does two jobs: it pushes the valid bit out of bit 63 and undoes the right
    // shift applied to the record's address when the CQ was created.
    auto* cq = reinterpret_cast<brakiw_sc_cq*>(static_cast<uintptr_t>(entry << 1));
    if (cq == nullptr || cq->cq_uk.tag != BRAKIW_TAG_CQ || !IwCeqDeviceTrusted(cq->dev)) return nullptr;
    ceq->tail = (ceq->tail + 1) % ceq->size;
    // Wrapping to slot 0 starts a new pass, whose entries carry the opposite valid bit. Without
    // the flip, old entries would be delivered again.
    if (ceq->tail == 0) ceq->polarity ^= 1;
    // The acknowledgement carries the CQ's id and is written after the checks, so an id from a
    // record that failed them never reaches the register.
    brakiw_wr32(dev, brakiw_cqp_reg(dev, BRAKIW_PF_CQ_ACK, BRAKIW_VF_CQ_ACK), cq->cq_uk.cq_id);
    return cq;
}

// Positional as well; brakiw_exec_cqp_request calls create and destroy through this table because
// the functions are static here.
const brakiw_ceq_ops iw_ceq_ops = {
    brakiw_ceq_init,        brakiw_ceq_create,  brakiw_ceq_create_done, brakiw_ceq_destroy_done,
    brakiw_ceq_create_wait, brakiw_ceq_destroy, brakiw_process_ceq,
};

// ---- AEQ ----

static int32_t brakiw_aeq_init(brakiw_sc_aeq* aeq, brakiw_aeq_init_info* info) {
    // The same scheme as the other two queues, with checks first and the device pointer last.
    // There is no id to check, as the device holds a single AEQ pointer that a later init
    // replaces.
    if (aeq == nullptr || info == nullptr || info->dev == nullptr) return BRAKIW_ERR_BAD_PTR;
    if (info->elem_cnt < 1 || info->elem_cnt > BRAKIW_AEQ_MAX_ENTRIES) return BRAKIW_ERR_INVALID_SIZE;
    const int32_t status = IwCeqCheckPbl(info->dev, info->virtual_map, info->first_pm_pbl_idx);
    if (status != BRAKIW_SUCCESS) return status;
    aeq->aeq_elem_pa = info->aeq_elem_pa;
    aeq->dev = info->dev;
    aeq->aeqe_base = info->aeqe_base;
    aeq->pbl_list = info->pbl_list;
    aeq->elem_cnt = info->elem_cnt;
    aeq->virtual_map = info->virtual_map;
    aeq->pbl_chunk_size = info->pbl_chunk_size;
    aeq->first_pm_pbl_idx = info->first_pm_pbl_idx;
    aeq->tag = BRAKIW_TAG_AEQ;
    // The reader expects bit 63 set on the first pass, so the entries must start with it clear.
    aeq->polarity = 1;
    aeq->head = 0;
    aeq->tail = 0;
    aeq->size = info->elem_cnt;
    aeq->dev->aeq = aeq;
    return BRAKIW_SUCCESS;
}

// An AEQ needs no number in its header; just the chunk size in bits 44-45 and the map flag in bit
// 47 accompany the opcode.
static uint64_t IwAeqHeader(const brakiw_sc_cqp* cqp, const brakiw_sc_aeq* aeq, uint8_t opcode) {
    return brakiw_cqp_header(cqp, opcode) | IwCeqBits(aeq->pbl_chunk_size, 0, 2) << 44 |
           IwCeqFlag(aeq->virtual_map, 47);
}

// Posts without waiting; brakiw_aeq_create_done collects the result.
static int32_t brakiw_aeq_create(brakiw_sc_aeq* aeq, uint64_t scratch, bool post_sq) {
    brakiw_sc_cqp* cqp = aeq->dev->cqp;
    uint64_t* wqe = brakiw_sc_cqp_get_next_send_wqe(cqp, scratch);
    if (wqe == nullptr) return BRAKIW_ERR_RING_FULL;
    brakiw_set_wqe_qword(wqe, 2, aeq->elem_cnt);
    brakiw_set_wqe_qword(wqe, 4, aeq->virtual_map ? 0 : aeq->aeq_elem_pa);
    brakiw_set_wqe_qword(wqe, 6, aeq->virtual_map ? aeq->first_pm_pbl_idx : 0);
    brakiw_cqp_finish_wqe(cqp, wqe, IwAeqHeader(cqp, aeq, BRAKIW_CQP_OP_CREATE_AEQ), "AEQ_CREATE WQE", post_sq);
    return BRAKIW_SUCCESS;
}

// Posts without waiting, so the ring memory must not be released before brakiw_aeq_destroy_done
// reports completion.
static int32_t brakiw_aeq_destroy(brakiw_sc_aeq* aeq, uint64_t scratch, bool post_sq) {
    brakiw_sc_cqp* cqp = aeq->dev->cqp;
    uint64_t* wqe = brakiw_sc_cqp_get_next_send_wqe(cqp, scratch);
    if (wqe == nullptr) return BRAKIW_ERR_RING_FULL;
    brakiw_set_wqe_qword(wqe, 2, aeq->elem_cnt);
    brakiw_set_wqe_qword(wqe, 6, aeq->first_pm_pbl_idx);
    brakiw_cqp_finish_wqe(cqp, wqe, IwAeqHeader(cqp, aeq, BRAKIW_CQP_OP_DESTROY_AEQ), "AEQ_DESTROY WQE", post_sq);
    return BRAKIW_SUCCESS;
}

// Decodes one asynchronous event into info and advances the ring. It does not tell the hardware
// that the slot is free; brakiw_repost_aeq_entries does that for a number of entries at once.
static int32_t brakiw_aeq_get_next_entry(brakiw_sc_aeq* aeq, brakiw_aeqe_info* info) {
    if (aeq == nullptr || info == nullptr) return BRAKIW_ERR_BAD_PTR;
    const uint8_t* entry = static_cast<const uint8_t*>(aeq->aeqe_base) + uint64_t{aeq->tail} * kIwAeqEntryBytes;
    const uint64_t context = brakiw_get_wqe_qword(entry, 0);
    const uint64_t word = brakiw_get_wqe_qword(entry, 1);
    // Checked before anything is stored, so info keeps its old contents when the queue is empty.
    if (IwCeqBits(word, 63, 1) != aeq->polarity) return BRAKIW_ERR_QUEUE_EMPTY;

    info->qp_cq_id = static_cast<uint32_t>(IwCeqBits(word, 0, 18));
    info->ae_id = static_cast<uint16_t>(IwCeqBits(word, 34, 16));
    info->tcp_state = static_cast<uint8_t>(IwCeqBits(word, 57, 4));
    info->iwarp_state = static_cast<uint8_t>(IwCeqBits(word, 54, 3));
    info->ae_src_code = static_cast<uint8_t>(IwCeqBits(word, 61, 2));
    info->aeqe_overflow = static_cast<uint8_t>(IwCeqBits(word, 33, 1));
    const uint16_t wqe_idx = static_cast<uint16_t>(IwCeqBits(word, 18, 14));
    // The switch below sets just the flags that apply, so all of them are cleared first in case
    // the caller reuses info.
    info->qp = info->cq = info->sq = 0;
    info->in_rdrsp_wr = info->out_rdrsp = 0;
    // The four-bit source code decides how the context is read. Odd codes concern a QP, codes
    // whose low two bits are 10 concern a CQ, and 0, 4, 8 and 12 fall to the default.
    switch (IwCeqBits(word, 50, 4)) {
    case 1:
    case 3:
    case 5:
    case 7:
        info->qp = 1;
        // Codes 5 and 7 belong to the send queue, while 1 and 3 leave sq at 0. For code 5 the
        // result is qp = 1 and sq = 1, with the WQE index from bits 18-31.
        info->sq = (IwCeqBits(word, 50, 4) >= 5) ? 1 : 0;
        info->wqe_idx = wqe_idx;
        info->compl_ctx = context;
        break;
    case 2:
    case 6:
    case 10:
    case 14:
        // A CQ event: the context is the CQ record, kept shifted right by one; no WQE index.
        info->cq = 1;
        info->compl_ctx = context << 1;
        break;
    case 9:
    case 11:
        // These codes point to no particular WQE, so the index is zeroed and in_rdrsp_wr tells the
        // caller what kind of event it is.
        info->qp = 1;
        info->wqe_idx = 0;
        info->compl_ctx = context;
        info->in_rdrsp_wr = 1;
        break;
    case 13:
    case 15:
        info->qp = 1;
        info->wqe_idx = 0;
        info->compl_ctx = context;
        info->out_rdrsp = 1;
        break;
    default:
        // An unknown source has no usable context, but the entry is still consumed and its ae_id
        // reported, so it cannot hold up the events behind it.
        info->wqe_idx = 0;
        info->compl_ctx = 0;
        break;
    }
    aeq->tail = (aeq->tail + 1) % aeq->size;
    if (aeq->tail == 0) aeq->polarity ^= 1;
    return BRAKIW_SUCCESS;
}

// Hands count processed entries back to the hardware with one register write. A count above the
// limit is refused before the write, so a caller with more entries has to split them over several
// calls.
static int32_t brakiw_repost_aeq_entries(brakiw_sc_dev* dev, uint32_t count) {
    if (count > BRAKIW_AEQ_MAX_RETURN) return BRAKIW_ERR_INVALID_SIZE;
    brakiw_wr32(dev, brakiw_cqp_reg(dev, BRAKIW_PF_AEQ_ALLOC, BRAKIW_VF_AEQ_ALLOC), count);
    return BRAKIW_SUCCESS;
}

// Needed after brakiw_aeq_create, which returns before the hardware has acted.
static int32_t brakiw_aeq_create_done(brakiw_sc_aeq* aeq) {
    return brakiw_sc_poll_for_cqp_op_done(aeq->dev->cqp, BRAKIW_CQP_OP_CREATE_AEQ, nullptr);
}

static int32_t brakiw_aeq_destroy_done(brakiw_sc_aeq* aeq) {
    return brakiw_sc_poll_for_cqp_op_done(aeq->dev->cqp, BRAKIW_CQP_OP_DESTROY_AEQ, nullptr);
}

// Filled by position, with the two waiting functions last; a change of order in brakiw_aeq_ops
// must be repeated here.
const brakiw_aeq_ops iw_aeq_ops = {
    brakiw_aeq_init,           brakiw_aeq_create,      brakiw_aeq_destroy,      brakiw_aeq_get_next_entry,
    brakiw_repost_aeq_entries, brakiw_aeq_create_done, brakiw_aeq_destroy_done,
};
