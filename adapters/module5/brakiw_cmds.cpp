// The 40G RDMA engine's miscellaneous control-QP commands (host memory cache function, address
// tables, push pages, a VF's PBLE backing pages) and the request backlog that performs queued
// commands by command code when the control-QP ring has room.
#include "brakiw_hmc.h"
#include "brakiw_mr.h"
#include "brakiw_qp.h"
#include "brakiw_type.h"
#include "kop.h"

namespace {

// Keeps the low width bits and drops the rest without an error, so range checks are up to the
// callers. Width must be below 64 for the shift to be defined.
uint64_t IwCmdBits(uint64_t value, unsigned width) { return value & ((uint64_t{1} << width) - 1); }

// Reduces any nonzero value to one bit at the given position, which keeps a flag such as 2 from
// setting the wrong header bit.
uint64_t IwCmdFlag(uint8_t flag, unsigned bit) { return uint64_t{flag ? 1u : 0u} << bit; }

// A MAC address as the WQEs carry it: byte 0 in bits 40-47 down to byte 5 in bits 0-7.
uint64_t IwCmdMac(const uint8_t mac[6]) {
    uint64_t value = 0;
    // Each step moves the earlier bytes up by eight bits, so 02:00:00:00:00:01 becomes
    // 0x020000000001 whatever the byte order of the host.
    for (int i = 0; i < 6; ++i) value = value << 8 | mac[i];
    return value;
}

// Writes the header last and posts when asked.
int32_t IwCmdFinish(brakiw_sc_cqp* cqp, uint64_t* wqe, uint8_t opcode, uint64_t fields, const char* label, bool post) {
    // The return value is a constant success, which lets commands without a wait end in a single
    // return statement. It means the WQE was written, not that the command was carried out.
    brakiw_cqp_finish_wqe(cqp, wqe, brakiw_cqp_header(cqp, opcode) | fields, label, post);
    return BRAKIW_SUCCESS;
}

// The commands that may wait: after the WQE, the tail register's error bit fails them; without
// post nothing more happens; with post they ring the doorbell and wait on the tail register
// (`tail_tries`) or on the CCQ for their own opcode, or not at all.
enum class IwCmdWait { None, Tail, Completion };

int32_t IwCmdPostAndWait(brakiw_sc_cqp* cqp, bool post, IwCmdWait wait, uint32_t tail_tries, uint8_t opcode) {
    // The tail is sampled before the doorbell so that IwCmdWait::Tail has a starting point that
    // cannot yet include this command.
    const uint32_t tail = brakiw_cqp_read_tail(cqp);
    // The error is reported even when nothing is to be posted. The WQE has already been written
    // into the ring at this point, and the doorbell is not rung.
    if (tail & BRAKIW_CQP_TAIL_ERROR) return BRAKIW_ERR_CQP_COMPL;
    if (!post) return BRAKIW_SUCCESS;
    brakiw_sc_cqp_post_sq(cqp);
    switch (wait) {
    case IwCmdWait::Tail:
        // Waits for the tail to move on from the value sampled above. tail_tries limits this wait
        // and has no effect on the other two modes.
        return brakiw_cqp_wait_tail_advance(cqp, tail, tail_tries);
    case IwCmdWait::Completion:
        return brakiw_sc_poll_for_cqp_op_done(cqp, opcode, nullptr);
    case IwCmdWait::None:
        // The command has been posted but its outcome is still open; it has to be picked up later,
        // for instance by one of the done functions below.
        break;
    }
    return BRAKIW_SUCCESS;
}

// Translates the caller's numeric wait type. A value other than the two polling constants means no
// wait at all, so an unknown type posts the command and returns without an error.
IwCmdWait IwCmdFpmWait(uint8_t wait_type) {
    return wait_type == BRAKIW_CQP_WAIT_POLL_REGS  ? IwCmdWait::Tail
           : wait_type == BRAKIW_CQP_WAIT_POLL_CQ ? IwCmdWait::Completion
                                                   : IwCmdWait::None;
}

}  // namespace

static int32_t brakiw_sc_manage_push_page(brakiw_sc_cqp* cqp, brakiw_cqp_manage_push_page_info* info,
                                          uint64_t scratch, bool post_sq) {
    // Checked before a WQE is taken, so a bad index does not use up a ring slot.
    if (info->push_idx > BRAKIW_MAX_PUSH_PAGE_INDEX) return BRAKIW_ERR_INVALID_PUSH_PAGE;
    uint64_t* wqe = brakiw_sc_cqp_get_next_send_wqe(cqp, scratch);
    if (wqe == nullptr) return BRAKIW_ERR_RING_FULL;
    brakiw_set_wqe_qword(wqe, 2, info->qs_handle);
    // One opcode serves both directions, and bit 62 selects freeing. Freeing page 5 sends 5 | 1 <<
    // 62, allocating sends the index without that bit.
    return IwCmdFinish(cqp, wqe, BRAKIW_CQP_OP_MANAGE_PUSH_PAGES,
                       IwCmdBits(info->push_idx, 10) | IwCmdFlag(info->free_page, 62), "MANAGE_PUSH_PAGES WQE",
                       post_sq);
}

// Bit 62 again distinguishes freeing from assigning the function. The call does not wait;
// brakiw_sc_manage_hmc_pm_func_table_done does.
static int32_t brakiw_sc_manage_hmc_pm_func_table(brakiw_sc_cqp* cqp, uint64_t scratch, uint8_t vf_index,
                                                  bool free_pm_fcn, bool post_sq) {
    if (vf_index > BRAKIW_MAX_PM_VF_INDEX) return BRAKIW_ERR_INVALID_PM_VF_INDEX;
    uint64_t* wqe = brakiw_sc_cqp_get_next_send_wqe(cqp, scratch);
    if (wqe == nullptr) return BRAKIW_ERR_RING_FULL;
    return IwCmdFinish(cqp, wqe, BRAKIW_CQP_OP_MANAGE_HMC_PM_FUNC_TABLE,
                       IwCmdBits(vf_index, 7) | IwCmdFlag(free_pm_fcn, 62), "MANAGE_HMC_PM_FUNC_TABLE WQE", post_sq);
}

// With post_sq this call blocks until the command is done, watching either the tail register or
// the CCQ. poll_registers is the choice for a caller that has no working CCQ yet.
static int32_t brakiw_sc_set_hmc_resource_profile(brakiw_sc_cqp* cqp, uint64_t scratch, uint8_t profile_type,
                                                  uint8_t vf_count, bool post_sq, bool poll_registers) {
    uint64_t* wqe = brakiw_sc_cqp_get_next_send_wqe(cqp, scratch);
    if (wqe == nullptr) return BRAKIW_ERR_RING_FULL;
    // The profile sits in bits 0-2 and the VF count in bits 32-37, so profile 2 with 8 VFs gives
    // 0x800000002.
    brakiw_set_wqe_qword(wqe, 2, IwCmdBits(profile_type, 3) | IwCmdBits(vf_count, 6) << 32);
    // Posting is left to IwCmdPostAndWait, which needs to read the tail before the doorbell rings.
    IwCmdFinish(cqp, wqe, BRAKIW_CQP_OP_SET_HMC_RESOURCE_PROFILE, 0, "SET_HMC_RESOURCE_PROFILE WQE", false);
    return IwCmdPostAndWait(cqp, post_sq, poll_registers ? IwCmdWait::Tail : IwCmdWait::Completion,
                            BRAKIW_TAIL_TRIES_LONG, BRAKIW_CQP_OP_SET_HMC_RESOURCE_PROFILE);
}

// Common body of the commit and query commands, which differ in opcode and label alone. The device
// gets the buffer's physical address, so with a wait type that does not block, the buffer must
// stay mapped and unchanged until the completion has been seen.
static int32_t IwCmdFpm(brakiw_sc_cqp* cqp, uint64_t scratch, uint8_t hmc_fn_id, brakiw_fpm_buffer* buf,
                        bool post_sq, uint8_t wait_type, uint8_t opcode, const char* label) {
    uint64_t* wqe = brakiw_sc_cqp_get_next_send_wqe(cqp, scratch);
    if (wqe == nullptr) return BRAKIW_ERR_RING_FULL;
    brakiw_set_wqe_qword(wqe, 2, hmc_fn_id);
    brakiw_set_wqe_qword(wqe, 4, buf->pa);
    // Built but not posted, for the same reason as in the resource profile command: the tail
    // sample comes first.
    IwCmdFinish(cqp, wqe, opcode, 0, label, false);
    return IwCmdPostAndWait(cqp, post_sq, IwCmdFpmWait(wait_type), BRAKIW_TAIL_TRIES, opcode);
}

// With a wait type that does not block, brakiw_sc_commit_fpm_values_done completes the pair.
static int32_t brakiw_sc_commit_fpm_values(brakiw_sc_cqp* cqp, uint64_t scratch, uint8_t hmc_fn_id,
                                           brakiw_fpm_buffer* commit_buf, bool post_sq, uint8_t wait_type) {
    return IwCmdFpm(cqp, scratch, hmc_fn_id, commit_buf, post_sq, wait_type, BRAKIW_CQP_OP_COMMIT_FPM_VALUES,
                    "COMMIT_FPM_VALUES WQE");
}

// The contents of query_buf may be read after the command has completed, not merely after this
// call returns; brakiw_sc_query_fpm_values_done waits for that when the wait type did not.
static int32_t brakiw_sc_query_fpm_values(brakiw_sc_cqp* cqp, uint64_t scratch, uint8_t hmc_fn_id,
                                          brakiw_fpm_buffer* query_buf, bool post_sq, uint8_t wait_type) {
    return IwCmdFpm(cqp, scratch, hmc_fn_id, query_buf, post_sq, wait_type, BRAKIW_CQP_OP_QUERY_FPM_VALUES,
                    "QUERY_FPM WQE");
}

// Carries just the function number, of which six bits are sent. Like the resource profile command
// it blocks once posted, but with the shorter limit when it watches the tail.
static int32_t brakiw_sc_static_hmc_pages_allocated(brakiw_sc_cqp* cqp, uint64_t scratch, uint8_t hmc_fn_id,
                                                    bool post_sq, bool poll_registers) {
    uint64_t* wqe = brakiw_sc_cqp_get_next_send_wqe(cqp, scratch);
    if (wqe == nullptr) return BRAKIW_ERR_RING_FULL;
    brakiw_set_wqe_qword(wqe, 2, IwCmdBits(hmc_fn_id, 6));
    IwCmdFinish(cqp, wqe, BRAKIW_CQP_OP_SHMC_PAGES_ALLOCATED, 0, "SHMC_PAGES_ALLOCATED WQE", false);
    return IwCmdPostAndWait(cqp, post_sq, poll_registers ? IwCmdWait::Tail : IwCmdWait::Completion,
                            BRAKIW_TAIL_TRIES_SHORT, BRAKIW_CQP_OP_SHMC_PAGES_ALLOCATED);
}

static int32_t brakiw_sc_add_arp_cache_entry(brakiw_sc_cqp* cqp, brakiw_add_arp_cache_entry_info* info,
                                             uint64_t scratch, bool post_sq) {
    // The index goes into the header unmasked, so this check is also what keeps it out of the
    // neighbouring bits.
    if (info->arp_index > BRAKIW_MAX_ARP_INDEX) return BRAKIW_ERR_INVALID_ARP_INDEX;
    uint64_t* wqe = brakiw_sc_cqp_get_next_send_wqe(cqp, scratch);
    if (wqe == nullptr) return BRAKIW_ERR_RING_FULL;
    brakiw_set_wqe_qword(wqe, 1, info->reach_max);
    brakiw_set_wqe_qword(wqe, 2, IwCmdMac(info->mac_addr));
    // Add, delete and query share the MANAGE_ARP opcode and are told apart by header bits. For
    // index 7, add sends 7 | 1 << 42, delete sends plain 7 and query sends 7 | 1 << 44. Bit 43
    // marks an added entry as permanent.
    return IwCmdFinish(cqp, wqe, BRAKIW_CQP_OP_MANAGE_ARP,
                       uint64_t{info->arp_index} | uint64_t{1} << 42 | IwCmdFlag(info->permanent, 43),
                       "ARP_CACHE_ENTRY WQE", post_sq);
}

static int32_t brakiw_sc_del_arp_cache_entry(brakiw_sc_cqp* cqp, uint64_t scratch, uint16_t arp_index, bool post_sq) {
    if (arp_index > BRAKIW_MAX_ARP_INDEX) return BRAKIW_ERR_INVALID_ARP_INDEX;
    uint64_t* wqe = brakiw_sc_cqp_get_next_send_wqe(cqp, scratch);
    if (wqe == nullptr) return BRAKIW_ERR_RING_FULL;
    // Neither bit 42 nor bit 44 is set, and their absence is what makes this a delete.
    return IwCmdFinish(cqp, wqe, BRAKIW_CQP_OP_MANAGE_ARP, arp_index, "ARP_CACHE_DEL_ENTRY WQE", post_sq);
}

static int32_t brakiw_sc_query_arp_cache_entry(brakiw_sc_cqp* cqp, uint64_t scratch, uint16_t arp_index,
                                               bool post_sq) {
    if (arp_index > BRAKIW_MAX_ARP_INDEX) return BRAKIW_ERR_INVALID_ARP_INDEX;
    uint64_t* wqe = brakiw_sc_cqp_get_next_send_wqe(cqp, scratch);
    if (wqe == nullptr) return BRAKIW_ERR_RING_FULL;
    // The reply comes with the command's completion and is not available when this function
    // returns.
    return IwCmdFinish(cqp, wqe, BRAKIW_CQP_OP_MANAGE_ARP, uint64_t{arp_index} | uint64_t{1} << 44,
                       "QUERY_ARP_CACHE_ENTRY WQE", post_sq);
}

// Adds or removes one port. The sense of bit 62 is the reverse of the push page command: here a
// set bit means add, and a clear one removes the port.
static int32_t brakiw_sc_manage_apbvt_entry(brakiw_sc_cqp* cqp, brakiw_apbvt_info* info, uint64_t scratch,
                                            bool post_sq) {
    uint64_t* wqe = brakiw_sc_cqp_get_next_send_wqe(cqp, scratch);
    if (wqe == nullptr) return BRAKIW_ERR_RING_FULL;
    brakiw_set_wqe_qword(wqe, 2, info->port);
    return IwCmdFinish(cqp, wqe, BRAKIW_CQP_OP_MANAGE_APBVT, IwCmdFlag(info->add, 62), "MANAGE_APBVT WQE", post_sq);
}

// Builds a hash entry that steers traffic for an address and port to a QP. The entry type decides
// whether the remote side is part of the key, and ipv4_valid decides how many address words are
// written.
static int32_t brakiw_sc_manage_qhash_table_entry(brakiw_sc_cqp* cqp, brakiw_qhash_table_info* info,
                                                  uint64_t scratch, bool post_sq) {
    uint64_t* wqe = brakiw_sc_cqp_get_next_send_wqe(cqp, scratch);
    if (wqe == nullptr) return BRAKIW_ERR_RING_FULL;
    // Type 1 entries match on source address and port as well as the destination. For other types
    // the source fields of info are ignored, so the caller need not fill them in.
    const bool with_source = IwCmdBits(info->entry_type, 3) == 1;
    brakiw_set_wqe_qword(wqe, 0, IwCmdMac(info->mac_addr));
    // The destination port is in bits 0-15, the source port in bits 16-31 and the QP number in
    // bits 32-49. For ports 80 and 5000 with QP 3, the word is 80 | 5000 << 16 | 3 << 32, without
    // the middle term when the source is not used.
    brakiw_set_wqe_qword(wqe, 1,
                         uint64_t{info->dest_port} | IwCmdBits(info->qp_num, 18) << 32 |
                             (with_source ? uint64_t{info->src_port} << 16 : 0));
    // The QS handle comes from the device and not from info. The VLAN id is added only when it is
    // valid, in step with header bit 59.
    brakiw_set_wqe_qword(wqe, 2,
                         IwCmdBits(cqp->dev->qs_handle, 10) | (info->vlan_valid ? IwCmdBits(info->vlan_id, 12) << 32 : 0));
    // Joins two 32-bit address words with the first in the upper half: pair(1, 2) is 0x100000002.
    // Widening before the shift is necessary, because shifting a 32-bit value by 32 is undefined.
    const auto pair = [](uint32_t high, uint32_t low) { return uint64_t{high} << 32 | low; };
    if (info->ipv4_valid) {
        // An IPv4 address uses the first array element alone and sits in the low half of the qword
        // that holds the last two words of an IPv6 address.
        brakiw_set_wqe_qword(wqe, 6, info->dest_ip[0]);
    } else {
        // IPv6 words 0 and 1 go into the higher-numbered qword and words 2 and 3 into the lower
        // one, so the order of the qwords is opposite to that of the array.
        brakiw_set_wqe_qword(wqe, 7, pair(info->dest_ip[0], info->dest_ip[1]));
        brakiw_set_wqe_qword(wqe, 6, pair(info->dest_ip[2], info->dest_ip[3]));
    }
    if (with_source) {
        if (info->ipv4_valid) {
            // The source address repeats the destination's layout two qwords lower, in 4 and 5.
            brakiw_set_wqe_qword(wqe, 4, info->src_ip[0]);
        } else {
            brakiw_set_wqe_qword(wqe, 5, pair(info->src_ip[0], info->src_ip[1]));
            brakiw_set_wqe_qword(wqe, 4, pair(info->src_ip[2], info->src_ip[3]));
        }
    }
    // Bits 42-44 hold the entry type, 59 and 60 the VLAN and IPv4 flags, and 61-62 the requested
    // action. These flags must agree with the address words and VLAN field written above, as they
    // tell the hardware how to read them.
    return IwCmdFinish(cqp, wqe, BRAKIW_CQP_OP_MANAGE_QUAD_HASH_TABLE,
                       IwCmdBits(info->entry_type, 3) << 42 | IwCmdFlag(info->vlan_valid, 59) |
                           IwCmdFlag(info->ipv4_valid, 60) | IwCmdBits(info->manage, 2) << 61,
                       "MANAGE_QHASH WQE", post_sq);
}

// Asks the hardware to pick a table entry, so the request has no arguments. The entry is filled in
// separately by brakiw_sc_add_local_mac_ipaddr_entry.
static int32_t brakiw_sc_alloc_local_mac_ipaddr_entry(brakiw_sc_cqp* cqp, uint64_t scratch, bool post_sq) {
    uint64_t* wqe = brakiw_sc_cqp_get_next_send_wqe(cqp, scratch);
    if (wqe == nullptr) return BRAKIW_ERR_RING_FULL;
    return IwCmdFinish(cqp, wqe, BRAKIW_CQP_OP_ALLOCATE_LOC_MAC_IP_TABLE_ENTRY, 0,
                       "ALLOCATE_LOCAL_MAC_IPADDR WQE", post_sq);
}

// Writes an address into an entry that the caller names. Six bits of the index are sent and no
// range check is made, so entry_idx must be below 64.
static int32_t brakiw_sc_add_local_mac_ipaddr_entry(brakiw_sc_cqp* cqp, brakiw_local_mac_ipaddr_entry_info* info,
                                                    uint64_t scratch, bool post_sq) {
    uint64_t* wqe = brakiw_sc_cqp_get_next_send_wqe(cqp, scratch);
    if (wqe == nullptr) return BRAKIW_ERR_RING_FULL;
    brakiw_set_wqe_qword(wqe, 4, IwCmdMac(info->mac_addr));
    return IwCmdFinish(cqp, wqe, BRAKIW_CQP_OP_MANAGE_LOC_MAC_IP_TABLE, IwCmdBits(info->entry_idx, 6),
                       "ADD_LOCAL_MAC_IPADDR WQE", post_sq);
}

static int32_t brakiw_sc_del_local_mac_ipaddr_entry(brakiw_sc_cqp* cqp, uint64_t scratch, uint8_t entry_idx,
                                                    uint8_t ignore_ref_count, bool post_sq) {
    uint64_t* wqe = brakiw_sc_cqp_get_next_send_wqe(cqp, scratch);
    if (wqe == nullptr) return BRAKIW_ERR_RING_FULL;
    // Bit 62 turns the shared table opcode into a delete, and bit 61 asks for it regardless of the
    // reference count. Just the lowest bit of ignore_ref_count is used, so pass 0 or 1.
    return IwCmdFinish(cqp, wqe, BRAKIW_CQP_OP_MANAGE_LOC_MAC_IP_TABLE,
                       IwCmdBits(entry_idx, 6) | IwCmdBits(ignore_ref_count, 1) << 61 | uint64_t{1} << 62,
                       "DEL_LOCAL_MAC_IPADDR WQE", post_sq);
}

// Takes a ring slot and produces a completion like any other command, but changes no device state.
static int32_t brakiw_sc_cqp_nop(brakiw_sc_cqp* cqp, uint64_t scratch, bool post_sq) {
    uint64_t* wqe = brakiw_sc_cqp_get_next_send_wqe(cqp, scratch);
    if (wqe == nullptr) return BRAKIW_ERR_RING_FULL;
    return IwCmdFinish(cqp, wqe, BRAKIW_CQP_OP_NOP, 0, "NOP WQE", post_sq);
}

// The done functions wait on the CCQ for one opcode and throw the completion details away. They
// suit commands posted without a wait; after a blocking call the completion has already been dealt
// with.
static int32_t brakiw_sc_commit_fpm_values_done(brakiw_sc_cqp* cqp) {
    return brakiw_sc_poll_for_cqp_op_done(cqp, BRAKIW_CQP_OP_COMMIT_FPM_VALUES, nullptr);
}

static int32_t brakiw_sc_query_fpm_values_done(brakiw_sc_cqp* cqp) {
    return brakiw_sc_poll_for_cqp_op_done(cqp, BRAKIW_CQP_OP_QUERY_FPM_VALUES, nullptr);
}

// Pairs with brakiw_sc_manage_hmc_pm_func_table, which has no blocking mode of its own.
static int32_t brakiw_sc_manage_hmc_pm_func_table_done(brakiw_sc_cqp* cqp) {
    return brakiw_sc_poll_for_cqp_op_done(cqp, BRAKIW_CQP_OP_MANAGE_HMC_PM_FUNC_TABLE, nullptr);
}

// Suspend and resume name the QP in header bits 0-17 and are always posted; resume also gives
// the QP's QS handle back in qword 2.
static int32_t brakiw_sc_suspend_qp(brakiw_sc_cqp* cqp, void* qp_arg, uint64_t scratch) {
    auto* qp = static_cast<brakiw_sc_qp*>(qp_arg);
    // The QP arrives as an untyped pointer and is tested before a WQE is taken, so a null one
    // costs no ring slot.
    if (qp == nullptr) return BRAKIW_ERR_BAD_PTR;
    uint64_t* wqe = brakiw_sc_cqp_get_next_send_wqe(cqp, scratch);
    if (wqe == nullptr) return BRAKIW_ERR_RING_FULL;
    return IwCmdFinish(cqp, wqe, BRAKIW_CQP_OP_SUSPEND_QP, IwCmdBits(qp->qp_uk.qp_id, 18), "SUSPEND_QP WQE", true);
}

static int32_t brakiw_sc_resume_qp(brakiw_sc_cqp* cqp, void* qp_arg, uint64_t scratch) {
    auto* qp = static_cast<brakiw_sc_qp*>(qp_arg);
    if (qp == nullptr) return BRAKIW_ERR_BAD_PTR;
    uint64_t* wqe = brakiw_sc_cqp_get_next_send_wqe(cqp, scratch);
    if (wqe == nullptr) return BRAKIW_ERR_RING_FULL;
    // The handle is read from the QP record at the time of the resume, so a change made while the
    // QP was suspended takes effect here.
    brakiw_set_wqe_qword(wqe, 2, qp->qs_handle);
    return IwCmdFinish(cqp, wqe, BRAKIW_CQP_OP_RESUME_QP, IwCmdBits(qp->qp_uk.qp_id, 18), "RESUME_QP WQE", true);
}

// The initializers go by position. Functions with the same signature, such as commit and query,
// could be swapped without the compiler noticing, so keep this order in step with
// brakiw_cqp_misc_ops.
const brakiw_cqp_misc_ops iw_cqp_misc_ops = {
    brakiw_sc_manage_push_page,
    brakiw_sc_manage_hmc_pm_func_table,
    brakiw_sc_set_hmc_resource_profile,
    brakiw_sc_commit_fpm_values,
    brakiw_sc_query_fpm_values,
    brakiw_sc_static_hmc_pages_allocated,
    brakiw_sc_add_arp_cache_entry,
    brakiw_sc_del_arp_cache_entry,
    brakiw_sc_query_arp_cache_entry,
    brakiw_sc_manage_apbvt_entry,
    brakiw_sc_manage_qhash_table_entry,
    brakiw_sc_alloc_local_mac_ipaddr_entry,
    brakiw_sc_add_local_mac_ipaddr_entry,
    brakiw_sc_del_local_mac_ipaddr_entry,
    brakiw_sc_cqp_nop,
    brakiw_sc_commit_fpm_values_done,
    brakiw_sc_query_fpm_values_done,
    brakiw_sc_manage_hmc_pm_func_table_done,
    brakiw_sc_suspend_qp,
    brakiw_sc_resume_qp,
};

// Describes a run of page descriptor entries in one segment for a VF's PBLE memory. It fills in
// and posts the WQE itself instead of using IwCmdFinish, and does not wait for the result.
static int32_t brakiw_sc_manage_vf_pble_bp(brakiw_sc_cqp* cqp, brakiw_manage_vf_pble_info* info, uint64_t scratch,
                                           bool post_sq) {
    uint64_t* wqe = brakiw_sc_cqp_get_next_send_wqe(cqp, scratch);
    if (wqe == nullptr) return BRAKIW_ERR_RING_FULL;
    // The entry count takes bits 0-9, the first page descriptor bits 16-24 and the segment bits
    // 32-43. Four entries from descriptor 2 of segment 1 give 4 | 2 << 16 | 1 << 32.
    brakiw_set_wqe_qword(wqe, 2,
                         IwCmdBits(info->pd_entry_cnt, 10) | IwCmdBits(info->first_pd_index, 9) << 16 |
                             IwCmdBits(info->sd_index, 12) << 32);
    brakiw_set_wqe_qword(wqe, BRAKIW_WQE_HEADER,
                         brakiw_cqp_header(cqp, BRAKIW_CQP_OP_MANAGE_VF_PBLE_BP) | IwCmdFlag(info->inv_pd_ent, 62));
    // The low three bits are cleared, so the address is sent aligned to eight bytes: 0x1007
    // becomes 0x1000.
    brakiw_set_wqe_qword(wqe, 4, info->pd_pl_pba & ~uint64_t{7});
    brakiw_debug_buf(cqp->dev, BRAKIW_DEBUG_CATEGORY, "MANAGE VF_PBLE_BP WQE", wqe, BRAKIW_CQP_WQE_SIZE);
    if (post_sq) brakiw_sc_cqp_post_sq(cqp);
    return BRAKIW_SUCCESS;
}

const brakiw_vf_cqp_ops iw_vf_cqp_ops = {brakiw_sc_manage_vf_pble_bp};

// ---- request backlog ----

void brakiw_init_list_head(brakiw_list_head* head) { head->next = head->prev = head; }

// An empty list is a head that points to itself, so a head must go through brakiw_init_list_head
// first; a zeroed head would not count as empty.
bool brakiw_list_empty(const brakiw_list_head* head) { return head->next == head; }

// In a circular list the place before the head is the tail, so this also works on an empty list,
// where head->prev is the head itself. Together with taking from the front it gives first in,
// first out.
void brakiw_list_add_tail(brakiw_list_head* entry, brakiw_list_head* head) {
    entry->prev = head->prev;
    entry->next = head;
    head->prev->next = entry;
    head->prev = entry;
}

void brakiw_list_del(brakiw_list_head* entry) {
    entry->prev->next = entry->next;
    entry->next->prev = entry->prev;
    // The links are cleared to show that the entry is on no list. Removing it a second time would
    // dereference null, so an entry must be deleted once per insertion.
    entry->next = entry->prev = nullptr;
}

// Unlinks and returns the oldest entry, or nullptr for an empty list. It takes no lock, so callers
// sharing the list must hold theirs.
brakiw_list_head* brakiw_list_take_first(brakiw_list_head* head) {
    if (brakiw_list_empty(head)) return nullptr;
    brakiw_list_head* first = head->next;
    brakiw_list_del(first);
    return first;
}

// Maps a stored request to the function that builds its WQE. The result covers argument checks,
// ring space and posting; for the many commands that do not wait, the hardware's verdict comes
// later through the CCQ.
int32_t brakiw_exec_cqp_request(brakiw_sc_dev* dev, brakiw_cqp_request* request) {
    const uint8_t code = request->cqp_cmd;
    // The code indexes cqp_cmd_stats on the next line, so the range is checked first.
    if (code == 0 || code > BRAKIW_OP_COMMIT_FPM_VALUES) return BRAKIW_ERR_CQP_OPCODE;
    // Counts attempts and not successes: a command that then fails, or a code in range that the
    // switch does not know, is included.
    ++dev->cqp_cmd_stats[code];
    const bool post = request->post_sq != 0;
    // Each case reads the member of in that belongs to its command, so cqp_cmd and the member that
    // was filled in must match; nothing here can detect a mismatch.
    auto& in = request->in;
    switch (code) {
    case BRAKIW_OP_DELETE_LOCAL_MAC_IPADDR_ENTRY:
        return brakiw_sc_del_local_mac_ipaddr_entry(in.del_local_mac_entry.cqp, in.del_local_mac_entry.scratch,
                                                    in.del_local_mac_entry.entry_idx,
                                                    in.del_local_mac_entry.ignore_ref_count, post);
    case BRAKIW_OP_CEQ_DESTROY:
        // The queue functions are static in their own source file and are reached through the
        // operation tables.
        return iw_ceq_ops.ceq_destroy(in.ceq.ceq, in.ceq.scratch, post);
    case BRAKIW_OP_AEQ_DESTROY:
        return iw_aeq_ops.aeq_destroy(in.aeq.aeq, in.aeq.scratch, post);
    case BRAKIW_OP_DELETE_ARP_CACHE_ENTRY:
        return brakiw_sc_del_arp_cache_entry(in.del_arp.cqp, in.del_arp.scratch, in.del_arp.arp_index, post);
    case BRAKIW_OP_MANAGE_APBVT_ENTRY:
        return brakiw_sc_manage_apbvt_entry(in.apbvt.cqp, &in.apbvt.info, in.apbvt.scratch, post);
    case BRAKIW_OP_CEQ_CREATE:
        return iw_ceq_ops.ceq_create(in.ceq.ceq, in.ceq.scratch, post);
    case BRAKIW_OP_AEQ_CREATE:
        return iw_aeq_ops.aeq_create(in.aeq.aeq, in.aeq.scratch, post);
    case BRAKIW_OP_ALLOC_LOCAL_MAC_IPADDR_ENTRY:
        return brakiw_sc_alloc_local_mac_ipaddr_entry(in.alloc_local_mac_entry.cqp, in.alloc_local_mac_entry.scratch,
                                                      post);
    case BRAKIW_OP_ADD_LOCAL_MAC_IPADDR_ENTRY:
        return brakiw_sc_add_local_mac_ipaddr_entry(in.add_local_mac_entry.cqp, &in.add_local_mac_entry.info,
                                                    in.add_local_mac_entry.scratch, post);
    case BRAKIW_OP_MANAGE_QHASH_TABLE_ENTRY:
        return brakiw_sc_manage_qhash_table_entry(in.qhash.cqp, &in.qhash.info, in.qhash.scratch, post);
    case BRAKIW_OP_ADD_ARP_CACHE_ENTRY:
        return brakiw_sc_add_arp_cache_entry(in.add_arp.cqp, &in.add_arp.info, in.add_arp.scratch, post);
    case BRAKIW_OP_MANAGE_PUSH_PAGE:
        return brakiw_sc_manage_push_page(in.push_page.cqp, &in.push_page.info, in.push_page.scratch, post);
    case BRAKIW_OP_MANAGE_HMC_PM_FUNC_TABLE:
        // This command and the next ones up to the FPM pair are posted regardless of
        // request->post_sq.
        return brakiw_sc_manage_hmc_pm_func_table(in.pm_func_table.cqp, in.pm_func_table.scratch,
                                                  in.pm_func_table.vf_index, in.pm_func_table.free_pm_fcn != 0, true);
    case BRAKIW_OP_MANAGE_VF_PBLE_BP:
        return brakiw_sc_manage_vf_pble_bp(in.vf_pble.cqp, &in.vf_pble.info, in.vf_pble.scratch, true);
    case BRAKIW_OP_QUERY_FPM_VALUES:
        // The buffer descriptor is part of the request itself, so the request must remain valid
        // while the command is being built. Wait type 0 is passed on to IwCmdFpmWait.
        return brakiw_sc_query_fpm_values(in.fpm.cqp, in.fpm.scratch, in.fpm.hmc_fn_id, &in.fpm.buf, true, 0);
    case BRAKIW_OP_COMMIT_FPM_VALUES:
        return brakiw_sc_commit_fpm_values(in.fpm.cqp, in.fpm.scratch, in.fpm.hmc_fn_id, &in.fpm.buf, true, 0);
    case BRAKIW_OP_QP_MODIFY:
        return iw_priv_qp_ops.qp_modify(in.qp_modify.qp, in.qp_modify.info, in.qp_modify.scratch, post);
    case BRAKIW_OP_QP_UPLOAD_CONTEXT:
        return iw_priv_qp_ops.qp_upload_context(in.qp_upload.dev, in.qp_upload.info, in.qp_upload.scratch, post);
    case BRAKIW_OP_CQ_CREATE:
        return iw_priv_cq_ops.cq_create(in.cq.cq, in.cq.scratch, in.cq.check_overflow != 0, post);
    case BRAKIW_OP_CQ_DESTROY:
        return iw_priv_cq_ops.cq_destroy(in.cq.cq, in.cq.scratch, post);
    case BRAKIW_OP_QP_CREATE:
        return iw_priv_qp_ops.qp_create(in.qp_create.qp, in.qp_create.info, in.qp_create.scratch, post);
    case BRAKIW_OP_QP_DESTROY:
        // The flags are stored as integers in the request and turned into bool here, so any
        // nonzero value counts as true.
        return iw_priv_qp_ops.qp_destroy(in.qp_destroy.qp, in.qp_destroy.scratch, in.qp_destroy.first_flag != 0,
                                         in.qp_destroy.second_flag != 0, post);
    case BRAKIW_OP_ALLOC_STAG:
        return iw_mr_ops.alloc_stag(in.alloc_stag.dev, in.alloc_stag.info, in.alloc_stag.scratch, post);
    case BRAKIW_OP_MR_REG_NON_SHARED:
        return iw_mr_ops.mr_reg_non_shared(in.mr_reg_non_shared.dev, in.mr_reg_non_shared.info,
                                           in.mr_reg_non_shared.scratch, post);
    case BRAKIW_OP_DEALLOC_STAG:
        return iw_mr_ops.dealloc_stag(in.dealloc_stag.dev, in.dealloc_stag.info, in.dealloc_stag.scratch, post);
    case BRAKIW_OP_MW_ALLOC:
        return iw_mr_ops.mw_alloc(in.mw_alloc.dev, in.mw_alloc.scratch, in.mw_alloc.mw_stag_index, in.mw_alloc.pd_id,
                                  post);
    case BRAKIW_OP_QP_FLUSH_WQES:
        return iw_priv_qp_ops.qp_flush_wqes(in.qp_flush.qp, in.qp_flush.info, in.qp_flush.scratch, post);
    case BRAKIW_OP_SUSPEND:
        // Suspend and resume share one argument set and take no post flag, as both functions post
        // unconditionally.
        return brakiw_sc_suspend_qp(in.suspend_resume.cqp, in.suspend_resume.qp, in.suspend_resume.scratch);
    case BRAKIW_OP_RESUME:
        return brakiw_sc_resume_qp(in.suspend_resume.cqp, in.suspend_resume.qp, in.suspend_resume.scratch);
    case BRAKIW_OP_UPDATE_PE_SDS:
        // Built and posted whatever the post flag says.
        if (in.update_sds.dev == nullptr || in.update_sds.dev->cqp == nullptr || in.update_sds.info == nullptr)
            return BRAKIW_ERR_PARAM;
        // The pointers are checked above because this call has no control QP argument; the command
        // goes to the one that belongs to the given device.
        return brakiw_post_update_sds(in.update_sds.dev, in.update_sds.info, in.update_sds.scratch);
    default:
        return BRAKIW_ERR_CQP_OPCODE;
    }
}

// Runs the request at once if possible and otherwise queues it. Success can therefore mean merely
// queued, with later errors reported by brakiw_drain_cqp_backlog. A queued request is linked in
// place and not copied, so it must stay alive until it has been drained.
int32_t brakiw_submit_cqp_request(brakiw_sc_dev* dev, brakiw_cqp_request* request) {
    // The lock spans both the test for room and the execution, so another submitter cannot take
    // the last free slot in between.
    brak_acquire_lock(&dev->cqp_lock);
    int32_t status = BRAKIW_SUCCESS;
    // Room in the ring is not enough: while older requests are waiting, a new one has to queue
    // behind them, or it could overtake a command it depends on.
    if (!brakiw_cqp_ring_is_full(dev->cqp) && brakiw_list_empty(&dev->cqp_cmd_head))
        status = brakiw_exec_cqp_request(dev, request);
    else
        brakiw_list_add_tail(&request->list, &dev->cqp_cmd_head);
    brak_release_lock(&dev->cqp_lock);
    return status;
}

// Performs waiting requests in their order of arrival until the list is empty, the ring is full or
// one fails. It is worth calling after completions have been consumed, since that is what frees
// ring slots.
int32_t brakiw_drain_cqp_backlog(brakiw_sc_dev* dev) {
    brak_acquire_lock(&dev->cqp_lock);
    int32_t status = BRAKIW_SUCCESS;
    // The ring is tested again before each request, because every command that was built may have
    // used the last slot. The test comes before the removal, so a request that finds no room stays
    // at the front.
    while (!brakiw_list_empty(&dev->cqp_cmd_head) && !brakiw_cqp_ring_is_full(dev->cqp)) {
        brakiw_list_head* first = brakiw_list_take_first(&dev->cqp_cmd_head);
        // The cast from list node to request holds only while list is the first member of
        // brakiw_cqp_request.
        status = brakiw_exec_cqp_request(dev, reinterpret_cast<brakiw_cqp_request*>(first));
        // The failed request has already left the list and is not put back, while those behind it
        // stay queued for the next call. The status does not say which request failed.
        if (status != BRAKIW_SUCCESS) break;
    }
    brak_release_lock(&dev->cqp_lock);
    return status;
}
