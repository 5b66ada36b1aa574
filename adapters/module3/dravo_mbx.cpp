// The PF/VF mailbox: dispatch, parameter set-up and the PF and VF implementations.
#include "dravo_mbx.h"

#include "dravo_osdep.h"

namespace {

using MbxCheck = int32_t (*)(dravo_hw*, uint16_t);

// Only these generations have the PF side of the mailbox.
bool MbxPfCapable(const dravo_hw* hw) {
    // The PF set-ups that ask this leave the records untouched on other generations, so the slots
    // there keep whatever they held.
    switch (hw->mac.type) {
        case dravo_mac_nerit:
        case dravo_mac_Tovik:
        case dravo_mac_Sarvo:
        case dravo_mac_SarvoEM_x:
        case dravo_mac_SarvoEM_a:
        case dravo_mac_Ruvik:
            return true;
        default:
            return false;
    }
}

// The record of a VF number; null past the 64 records, whose registers would reach other VFs' or
// unrelated registers.
dravo_mbx_ops* MbxOps(dravo_hw* hw, uint16_t mbx_id) {
    return mbx_id < DRAVO_MAX_VF_MAILBOXES ? &hw->mbx.ops[mbx_id] : nullptr;
}

// Calls one of a record's slots that take only the VF number; -4 when it is empty.
int32_t MbxCallSlot(dravo_hw* hw, uint16_t mbx_id, MbxCheck dravo_mbx_ops::*slot) {
    // The slot arrives as a pointer to member, so the three checks and the clear share one pair of
    // tests. The VF number is tested first: 64 gives DRAVO_ERR_PARAM whatever the slots hold.
    dravo_mbx_ops* ops = MbxOps(hw, mbx_id);
    if (ops == nullptr) return DRAVO_ERR_PARAM;
    return ops->*slot != nullptr ? (ops->*slot)(hw, mbx_id) : DRAVO_ERR_CONFIG;
}

// Reads of more words than the buffer holds are clipped to the buffer.
uint16_t MbxClipRead(dravo_hw* hw, const char* function, uint16_t size) {
    // With size_words at 16, a request for 20 words becomes 16, and the caller's words 16 to 19
    // stay unwritten. The caller gets no sign of this beyond the debug message.
    if (size <= hw->mbx.size_words) return size;
    dravo_debug(function, "Invalid mailbox message size %u, changing to %u\n", static_cast<unsigned>(size),
                static_cast<unsigned>(hw->mbx.size_words));
    return hw->mbx.size_words;
}

// Checks until the check answers 0: at most poll_count checks, poll_delay_us apart.
int32_t MbxPoll(dravo_hw* hw, MbxCheck check, uint16_t mbx_id, const char* function, const char* what) {
    if (hw->mbx.poll_count == 0 || check == nullptr) return DRAVO_ERR_CONFIG;
    // The count drops after a failed check, and the last failure returns without a delay:
    // poll_count 3 means three checks and two delays. The defaults of 2000 checks, 500
    // microseconds apart, give up after about one second.
    uint32_t countdown = hw->mbx.poll_count;
    // The check can have side effects: the ack checks consume the indication they find, so a later
    // poll needs a new ack to succeed.
    while (check(hw, mbx_id) != DRAVO_SUCCESS) {
        if (--countdown == 0) {
            dravo_debug(function, "Polling for VF%u mailbox %s timedout\n", static_cast<unsigned>(mbx_id), what);
            return DRAVO_ERR_NOT_READY;
        }
        dravo_usec_delay(hw->mbx.poll_delay_us);
    }
    return DRAVO_SUCCESS;
}

// The counters belong to the mailbox as a whole and not to a record, so this zeroes the counts of
// all VFs together.
void MbxClearCounters(dravo_hw* hw) {
    hw->mbx.msgs_sent = 0;
    hw->mbx.msgs_received = 0;
    hw->mbx.acks = 0;
    hw->mbx.requests = 0;
    hw->mbx.resets = 0;
}

// The delay, size and poll count are shared by all records too. vf_indications is not reset here,
// so bits already kept survive a new set-up.
void MbxDefaults(dravo_hw* hw) {
    hw->mbx.poll_delay_us = DRAVO_VF_MBX_INIT_DELAY;
    hw->mbx.size_words = DRAVO_VFMAILBOX_SIZE;
    hw->mbx.poll_count = DRAVO_VF_MBX_INIT_TIMEOUT;
    MbxClearCounters(hw);
}

// The legacy and current PF records share these slots and differ only in release, read and write.
void MbxPfChecks(dravo_mbx_ops& ops) {
    ops.check_for_msg = dravo_check_for_msg_pf;
    ops.check_for_ack = dravo_check_for_ack_pf;
    ops.check_for_rst = dravo_check_for_rst_pf;
    ops.clear = dravo_clear_mbx_pf;
}

void MbxPfLegacy(dravo_mbx_ops& ops) {
    ops.release = dravo_release_mbx_lock_dummy;
    ops.read = dravo_read_mbx_pf_legacy;
    ops.write = dravo_write_mbx_pf_legacy;
    MbxPfChecks(ops);
}

void MbxVfChecks(dravo_mbx_ops& ops) {
    ops.check_for_msg = dravo_check_for_msg_vf;
    ops.check_for_ack = dravo_check_for_ack_vf;
    ops.check_for_rst = dravo_check_for_rst_vf;
    // With this slot empty, dravo_clear_mbx answers DRAVO_ERR_CONFIG on the VF side.
    ops.clear = nullptr;
}

// ---- VF side: the control register's indications are kept until consumed ----

uint32_t MbxVfRead(dravo_hw* hw) {
    // All VF-side reads of the control register go through here, so an indication that shows up
    // while another bit is being looked for is not lost.
    const uint32_t value = dravo_rd32(hw, DRAVO_VFMAILBOX) | hw->mbx.vf_indications;
    // The mask 0xB0 covers PFSTS, PFACK and RSTD. If one read shows 0x30 and the ack check
    // consumes 0x20, 0x10 stays kept for the message check. RSTI (0x40) is outside the mask and
    // counts only in the read that shows it.
    hw->mbx.vf_indications |= value & DRAVO_VFMAILBOX_R2C_BITS;
    return value;
}

bool MbxVfConsume(dravo_hw* hw, uint32_t mask, uint32_t& counter) {
    // One match is enough when the mask has several bits: the counter rises by one, and all bits
    // of the mask are dropped from the kept set.
    if ((MbxVfRead(hw) & mask) == 0) return false;
    ++counter;
    hw->mbx.vf_indications &= ~mask;
    return true;
}

int32_t MbxVfObtainLock(dravo_hw* hw) {
    if (hw->mbx.poll_count == 0) return DRAVO_ERR_CONFIG;
    for (uint32_t attempt = 0; attempt < hw->mbx.poll_count; ++attempt) {
        // The lock is requested by setting VFU on top of the current value and is held only if the
        // bit reads back as set, hence the second read.
        dravo_wr32(hw, DRAVO_VFMAILBOX, MbxVfRead(hw) | DRAVO_VFMAILBOX_VFU);
        if ((MbxVfRead(hw) & DRAVO_VFMAILBOX_VFU) != 0) return DRAVO_SUCCESS;
        // Unlike MbxPoll, this also waits after the last attempt, so the defaults take about one
        // second before the failure is reported.
        dravo_usec_delay(hw->mbx.poll_delay_us);
    }
    dravo_debug("dravo_obtain_mbx_lock_vf", "Failed to obtain mailbox lock\n");
    return DRAVO_ERR_NOT_READY;
}

// ---- PF side: the interrupt-cause bits of VF n ----

bool MbxPfCauseSet(dravo_hw* hw, uint32_t bit, uint16_t mbx_id) {
    return (dravo_rd32(hw, DRAVO_MBVFICR(mbx_id)) & bit) != 0;
}

void MbxPfConsume(dravo_hw* hw, uint32_t bit, uint16_t mbx_id, uint32_t& counter) {
    // The counter moves only if the cause was really set, while the write below is done either
    // way. Callers can therefore use this to discard a cause without testing for it first.
    if (MbxPfCauseSet(hw, bit, mbx_id)) ++counter;
    // Sixteen VFs share one cause register, so only this VF's bit is written and the others'
    // causes are not touched.
    dravo_wr32(hw, DRAVO_MBVFICR(mbx_id), bit);
}

// Each cause register holds requests in its low half and acks in its high half. VF 20 uses
// register 0x714, with request bit 4 (0x10) and ack bit 20 (0x100000).
uint32_t MbxPfRequestBit(uint16_t mbx_id) { return 1u << (mbx_id % 16); }
uint32_t MbxPfAckBit(uint16_t mbx_id) { return 1u << (16 + mbx_id % 16); }

int32_t MbxPfObtainLock(dravo_hw* hw, uint16_t mbx_id) {
    if (hw->mbx.poll_count == 0) return DRAVO_ERR_CONFIG;
    for (uint32_t attempt = 0; attempt < hw->mbx.poll_count; ++attempt) {
        dravo_wr32(hw, DRAVO_PFMAILBOX(mbx_id), dravo_rd32(hw, DRAVO_PFMAILBOX(mbx_id)) | DRAVO_PFMAILBOX_PFU);
        // As on the VF side, the lock counts as held only once PFU reads back as set.
        if ((dravo_rd32(hw, DRAVO_PFMAILBOX(mbx_id)) & DRAVO_PFMAILBOX_PFU) != 0) return DRAVO_SUCCESS;
        dravo_usec_delay(hw->mbx.poll_delay_us);
    }
    dravo_debug("dravo_obtain_mbx_lock_pf", "Failed to obtain mailbox lock\n");
    return DRAVO_ERR_NOT_READY;
}

void MbxPfCopyOut(dravo_hw* hw, const uint32_t* msg, uint16_t size, uint16_t mbx_id) {
    // Buffers lie 64 bytes apart, room for exactly 16 words: word 3 of VF 20 is at 0x13000 + 0x500
    // + 0xC = 0x1350C. A larger size would run into the next VF's buffer, so the size must be
    // limited before this point.
    for (uint16_t w = 0; w < size; ++w) dravo_wr32(hw, DRAVO_PFMBMEM(mbx_id) + 4u * w, msg[w]);
}

void MbxPfCopyIn(dravo_hw* hw, uint32_t* msg, uint16_t size, uint16_t mbx_id) {
    for (uint16_t w = 0; w < size; ++w) msg[w] = dravo_rd32(hw, DRAVO_PFMBMEM(mbx_id) + 4u * w);
}

// The acknowledgement a current write waits for. A message the other side never took is reported
// as a time-out, not as delivered.
int32_t MbxAwaitAck(dravo_hw* hw, uint16_t mbx_id, const char* function) {
    // The record is indexed directly, so mbx_id must already be below 64; the dispatch functions
    // check this before calling an implementation.
    const dravo_mbx_ops& ops = hw->mbx.ops[mbx_id];
    // Without a poll count or an ack check there is nothing to wait with, and the write counts as
    // successful. Calls through dravo_write_mbx never get here in that state, since it refuses
    // them.
    if (hw->mbx.poll_count == 0 || ops.check_for_ack == nullptr) return DRAVO_SUCCESS;
    return MbxPoll(hw, ops.check_for_ack, mbx_id, function, "ack");
}

int32_t MbxRelease(dravo_hw* hw, uint16_t mbx_id) {
    const dravo_mbx_ops& ops = hw->mbx.ops[mbx_id];
    return ops.release != nullptr ? ops.release(hw, mbx_id) : DRAVO_SUCCESS;
}

}  // namespace

// ---- dispatch ----

int32_t dravo_read_mbx(dravo_hw* hw, uint32_t* msg, uint16_t size, uint16_t mbx_id) {
    DRAVO_DEBUGFUNC();
    dravo_mbx_ops* ops = MbxOps(hw, mbx_id);
    if (ops == nullptr) return DRAVO_ERR_PARAM;
    // The implementations copy as many words as they are told, so the size is limited here; msg
    // must have room for the resulting number of words.
    size = MbxClipRead(hw, __func__, size);
    if (ops->read == nullptr) return DRAVO_ERR_CONFIG;
    return ops->read(hw, msg, size, mbx_id);
}

int32_t dravo_write_mbx(dravo_hw* hw, uint32_t* msg, uint16_t size, uint16_t mbx_id) {
    DRAVO_DEBUGFUNC();
    dravo_mbx_ops* ops = MbxOps(hw, mbx_id);
    if (ops == nullptr) return DRAVO_ERR_PARAM;
    // All three slots and the poll count are required even for the legacy writes, which do not
    // wait for an ack. This is why legacy records carry a release function that does nothing.
    if (ops->write == nullptr || ops->check_for_ack == nullptr || ops->release == nullptr || hw->mbx.poll_count == 0)
        return DRAVO_ERR_CONFIG;
    // A write that is too long is refused and not clipped as reads are, so the other side never
    // gets a truncated message.
    if (size > hw->mbx.size_words) {
        dravo_debug(__func__, "Invalid mailbox message size %u\n", static_cast<unsigned>(size));
        return DRAVO_ERR_PARAM;
    }
    return ops->write(hw, msg, size, mbx_id);
}

int32_t dravo_poll_mbx(dravo_hw* hw, uint32_t* msg, uint16_t size, uint16_t mbx_id) {
    DRAVO_DEBUGFUNC();
    dravo_mbx_ops* ops = MbxOps(hw, mbx_id);
    if (ops == nullptr) return DRAVO_ERR_PARAM;
    // An empty slot or a zero poll count is reported before the wait starts, so a missing read
    // function does not cost a full time-out or leave a message waiting.
    if (ops->read == nullptr || ops->check_for_msg == nullptr || hw->mbx.poll_count == 0) return DRAVO_ERR_CONFIG;
    size = MbxClipRead(hw, __func__, size);
    const int32_t status = dravo_poll_for_msg(hw, mbx_id);
    if (status != DRAVO_SUCCESS) return status;
    return ops->read(hw, msg, size, mbx_id);
}

int32_t dravo_poll_for_msg(dravo_hw* hw, uint16_t mbx_id) {
    DRAVO_DEBUGFUNC();
    dravo_mbx_ops* ops = MbxOps(hw, mbx_id);
    if (ops == nullptr) return DRAVO_ERR_PARAM;
    return MbxPoll(hw, ops->check_for_msg, mbx_id, __func__, "message");
}

int32_t dravo_poll_for_ack(dravo_hw* hw, uint16_t mbx_id) {
    DRAVO_DEBUGFUNC();
    dravo_mbx_ops* ops = MbxOps(hw, mbx_id);
    if (ops == nullptr) return DRAVO_ERR_PARAM;
    // The current writes wait for their ack and consume it themselves; after a legacy write, which
    // returns at once, this call is how the ack is awaited.
    return MbxPoll(hw, ops->check_for_ack, mbx_id, __func__, "ack");
}

int32_t dravo_check_for_msg(dravo_hw* hw, uint16_t mbx_id) {
    DRAVO_DEBUGFUNC();
    return MbxCallSlot(hw, mbx_id, &dravo_mbx_ops::check_for_msg);
}

int32_t dravo_check_for_ack(dravo_hw* hw, uint16_t mbx_id) {
    DRAVO_DEBUGFUNC();
    return MbxCallSlot(hw, mbx_id, &dravo_mbx_ops::check_for_ack);
}

int32_t dravo_check_for_rst(dravo_hw* hw, uint16_t mbx_id) {
    DRAVO_DEBUGFUNC();
    return MbxCallSlot(hw, mbx_id, &dravo_mbx_ops::check_for_rst);
}

int32_t dravo_clear_mbx(dravo_hw* hw, uint16_t mbx_id) {
    DRAVO_DEBUGFUNC();
    return MbxCallSlot(hw, mbx_id, &dravo_mbx_ops::clear);
}

// ---- parameter set-up ----

int32_t dravo_init_mbx_params_pf(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    // A generation without the PF side is not an error: the call succeeds and the slots stay as
    // they were.
    if (!MbxPfCapable(hw)) return DRAVO_SUCCESS;
    MbxDefaults(hw);
    for (dravo_mbx_ops& ops : hw->mbx.ops) MbxPfLegacy(ops);
    return DRAVO_SUCCESS;
}

int32_t dravo_init_mbx_params_vf(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    MbxDefaults(hw);
    // A VF has only its own mailbox, so record 0 alone is filled. The VF implementations ignore
    // the VF number.
    dravo_mbx_ops& ops = hw->mbx.ops[0];
    ops.release = dravo_release_mbx_lock_dummy;
    ops.read = dravo_read_mbx_vf_legacy;
    ops.write = dravo_write_mbx_vf_legacy;
    MbxVfChecks(ops);
    return DRAVO_SUCCESS;
}

void dravo_upgrade_mbx_params_vf(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    MbxDefaults(hw);
    dravo_mbx_ops& ops = hw->mbx.ops[0];
    // The current functions leave VFU set after their control writes, so they need a release that
    // really clears it.
    ops.release = dravo_release_mbx_lock_vf;
    ops.read = dravo_read_mbx_vf;
    ops.write = dravo_write_mbx_vf;
    MbxVfChecks(ops);
}

void dravo_init_mbx_params_pf_id(dravo_hw* hw, uint16_t mbx_id) {
    DRAVO_DEBUGFUNC();
    dravo_mbx_ops* ops = MbxOps(hw, mbx_id);
    // Only this record goes back to the legacy functions; the shared settings and counters stay. A
    // number past the records is ignored, as there is no status to return.
    if (ops != nullptr) MbxPfLegacy(*ops);
}

void dravo_upgrade_mbx_params_pf(dravo_hw* hw, uint16_t mbx_id) {
    DRAVO_DEBUGFUNC();
    dravo_mbx_ops* ops = MbxOps(hw, mbx_id);
    if (!MbxPfCapable(hw) || ops == nullptr) return;
    // Only one VF's slots change, but these settings and the counters cleared below are shared, so
    // the counts of the other VFs start again from zero too.
    hw->mbx.poll_count = DRAVO_VF_MBX_INIT_TIMEOUT;
    hw->mbx.poll_delay_us = DRAVO_VF_MBX_INIT_DELAY;
    hw->mbx.size_words = DRAVO_VFMAILBOX_SIZE;
    ops->release = dravo_release_mbx_lock_pf;
    ops->read = dravo_read_mbx_pf;
    ops->write = dravo_write_mbx_pf;
    MbxPfChecks(*ops);
    MbxClearCounters(hw);
}

// ---- locks ----

int32_t dravo_release_mbx_lock_dummy(dravo_hw* /*hw*/, uint16_t /*mbx_id*/) {
    // The legacy functions end with a control write that leaves the lock bit out of its value, so
    // nothing is left to release.
    DRAVO_DEBUGFUNC();
    return DRAVO_SUCCESS;
}

int32_t dravo_release_mbx_lock_vf(dravo_hw* hw, uint16_t /*mbx_id*/) {
    DRAVO_DEBUGFUNC();
    // Reading through MbxVfRead keeps any indication that arrives at this moment; only VFU is
    // taken out of the value written back.
    dravo_wr32(hw, DRAVO_VFMAILBOX, MbxVfRead(hw) & ~DRAVO_VFMAILBOX_VFU);
    return DRAVO_SUCCESS;
}

int32_t dravo_release_mbx_lock_pf(dravo_hw* hw, uint16_t mbx_id) {
    DRAVO_DEBUGFUNC();
    dravo_wr32(hw, DRAVO_PFMAILBOX(mbx_id), dravo_rd32(hw, DRAVO_PFMAILBOX(mbx_id)) & ~DRAVO_PFMAILBOX_PFU);
    return DRAVO_SUCCESS;
}

// ---- checks ----

int32_t dravo_check_for_msg_vf(dravo_hw* hw, uint16_t /*mbx_id*/) {
    DRAVO_DEBUGFUNC();
    // This only looks. PFSTS stays kept, so dravo_read_mbx_vf, which tests it again, still finds
    // the message after a successful poll.
    return (MbxVfRead(hw) & DRAVO_VFMAILBOX_PFSTS) != 0 ? DRAVO_SUCCESS : DRAVO_ERR_MBX;
}

int32_t dravo_check_for_ack_vf(dravo_hw* hw, uint16_t /*mbx_id*/) {
    DRAVO_DEBUGFUNC();
    return MbxVfConsume(hw, DRAVO_VFMAILBOX_PFACK, hw->mbx.acks) ? DRAVO_SUCCESS : DRAVO_ERR_MBX;
}

int32_t dravo_check_for_rst_vf(dravo_hw* hw, uint16_t /*mbx_id*/) {
    DRAVO_DEBUGFUNC();
    // Either reset bit reports a reset; with both set it is still counted once, and both are
    // consumed.
    const uint32_t mask = DRAVO_VFMAILBOX_RSTI | DRAVO_VFMAILBOX_RSTD;
    return MbxVfConsume(hw, mask, hw->mbx.resets) ? DRAVO_SUCCESS : DRAVO_ERR_MBX;
}

int32_t dravo_check_for_msg_pf(dravo_hw* hw, uint16_t mbx_id) {
    DRAVO_DEBUGFUNC();
    // The request bit is left set on purpose for dravo_read_mbx_pf, which tests it again and then
    // consumes it.
    return MbxPfCauseSet(hw, MbxPfRequestBit(mbx_id), mbx_id) ? DRAVO_SUCCESS : DRAVO_ERR_MBX;
}

int32_t dravo_check_for_ack_pf(dravo_hw* hw, uint16_t mbx_id) {
    DRAVO_DEBUGFUNC();
    const uint32_t bit = MbxPfAckBit(mbx_id);
    // Tested here first because MbxPfConsume does not tell its caller whether the bit was set.
    if (!MbxPfCauseSet(hw, bit, mbx_id)) return DRAVO_ERR_MBX;
    MbxPfConsume(hw, bit, mbx_id, hw->mbx.acks);
    return DRAVO_SUCCESS;
}

int32_t dravo_check_for_rst_pf(dravo_hw* hw, uint16_t mbx_id) {
    DRAVO_DEBUGFUNC();
    uint32_t events = 0;
    // On a generation not listed, events stays 0 and the answer is that no reset happened.
    switch (hw->mac.type) {
        case dravo_mac_nerit: events = dravo_rd32(hw, DRAVO_VFLRE_NERIT(mbx_id)); break;
        case dravo_mac_Tovik:
        case dravo_mac_Sarvo:
        case dravo_mac_SarvoEM_x:
        case dravo_mac_SarvoEM_a:
        case dravo_mac_Ruvik: events = dravo_rd32(hw, DRAVO_VFLRE(mbx_id)); break;
        default: break;
    }
    // Each event register serves 32 VFs: VF 40 is bit 8 of the second one, 0x704.
    const uint32_t bit = 1u << (mbx_id % 32);
    if ((events & bit) == 0) return DRAVO_ERR_MBX;
    // The event is cleared once reported, so one reset is counted once. On nerit this register
    // differs from the one read above.
    dravo_wr32(hw, DRAVO_VFLRE(mbx_id), bit);
    ++hw->mbx.resets;
    return DRAVO_SUCCESS;
}

// ---- writes ----

int32_t dravo_write_mbx_vf_legacy(dravo_hw* hw, uint32_t* msg, uint16_t size, uint16_t /*mbx_id*/) {
    DRAVO_DEBUGFUNC();
    const int32_t status = MbxVfObtainLock(hw);
    if (status != DRAVO_SUCCESS) return status;
    // Old indications are discarded before sending. A PFACK left from an earlier message would
    // otherwise be taken for the ack of this one.
    MbxVfConsume(hw, DRAVO_VFMAILBOX_PFSTS, hw->mbx.requests);
    MbxVfConsume(hw, DRAVO_VFMAILBOX_PFACK, hw->mbx.acks);
    for (uint16_t w = 0; w < size; ++w) dravo_wr32(hw, DRAVO_VFMBMEM + 4u * w, msg[w]);
    ++hw->mbx.msgs_sent;
    // The request goes out only after the whole message is in the buffer. The bare value leaves
    // VFU out, which gives up the lock in the same write.
    dravo_wr32(hw, DRAVO_VFMAILBOX, DRAVO_VFMAILBOX_REQ);
    return DRAVO_SUCCESS;
}

int32_t dravo_write_mbx_vf(dravo_hw* hw, uint32_t* msg, uint16_t size, uint16_t mbx_id) {
    DRAVO_DEBUGFUNC();
    int32_t status = MbxVfObtainLock(hw);
    if (status != DRAVO_SUCCESS) {
        MbxRelease(hw, mbx_id);
        return status;
    }
    MbxVfConsume(hw, DRAVO_VFMAILBOX_PFSTS, hw->mbx.requests);
    MbxVfConsume(hw, DRAVO_VFMAILBOX_PFACK, hw->mbx.acks);
    for (uint16_t w = 0; w < size; ++w) dravo_wr32(hw, DRAVO_VFMBMEM + 4u * w, msg[w]);
    ++hw->mbx.msgs_sent;
    // The other control bits, VFU among them, are written back along with the request, so the lock
    // is kept until the ack has come or timed out.
    dravo_wr32(hw, DRAVO_VFMAILBOX, MbxVfRead(hw) | DRAVO_VFMAILBOX_REQ);
    status = MbxAwaitAck(hw, mbx_id, __func__);
    // The lock is released whatever the wait gave, and the wait's status is what the caller gets.
    // The message has been counted as sent even after a time-out.
    MbxRelease(hw, mbx_id);
    return status;
}

int32_t dravo_write_mbx_pf_legacy(dravo_hw* hw, uint32_t* msg, uint16_t size, uint16_t mbx_id) {
    DRAVO_DEBUGFUNC();
    const int32_t status = MbxPfObtainLock(hw, mbx_id);
    if (status != DRAVO_SUCCESS) return status;
    MbxPfConsume(hw, MbxPfRequestBit(mbx_id), mbx_id, hw->mbx.requests);
    MbxPfConsume(hw, MbxPfAckBit(mbx_id), mbx_id, hw->mbx.acks);
    MbxPfCopyOut(hw, msg, size, mbx_id);
    // STS goes out last, when the buffer is complete; as PFU is not in the value, the same write
    // also drops the lock.
    dravo_wr32(hw, DRAVO_PFMAILBOX(mbx_id), DRAVO_PFMAILBOX_STS);
    ++hw->mbx.msgs_sent;
    return DRAVO_SUCCESS;
}

int32_t dravo_write_mbx_pf(dravo_hw* hw, uint32_t* msg, uint16_t size, uint16_t mbx_id) {
    DRAVO_DEBUGFUNC();
    int32_t status = MbxPfObtainLock(hw, mbx_id);
    if (status != DRAVO_SUCCESS) {
        MbxRelease(hw, mbx_id);
        return status;
    }
    // A request or ack still pending for this VF is cleared first, so that MbxAwaitAck can only
    // succeed on an ack that arrives after this point.
    MbxPfConsume(hw, MbxPfRequestBit(mbx_id), mbx_id, hw->mbx.requests);
    MbxPfConsume(hw, MbxPfAckBit(mbx_id), mbx_id, hw->mbx.acks);
    MbxPfCopyOut(hw, msg, size, mbx_id);
    // Read, then written back with STS added, so PFU stays set while the ack is awaited.
    dravo_wr32(hw, DRAVO_PFMAILBOX(mbx_id), dravo_rd32(hw, DRAVO_PFMAILBOX(mbx_id)) | DRAVO_PFMAILBOX_STS);
    status = MbxAwaitAck(hw, mbx_id, __func__);
    ++hw->mbx.msgs_sent;
    MbxRelease(hw, mbx_id);
    return status;
}

// ---- reads ----

int32_t dravo_read_mbx_vf_legacy(dravo_hw* hw, uint32_t* msg, uint16_t size, uint16_t /*mbx_id*/) {
    DRAVO_DEBUGFUNC();
    // The legacy read takes the lock but does not test for a message, so callers check or poll
    // first; otherwise it copies whatever the buffer holds.
    const int32_t status = MbxVfObtainLock(hw);
    if (status != DRAVO_SUCCESS) return status;
    for (uint16_t w = 0; w < size; ++w) msg[w] = dravo_rd32(hw, DRAVO_VFMBMEM + 4u * w);
    // The ack is written only after the copy, since it tells the PF that the message has been
    // read. It also drops VFU.
    dravo_wr32(hw, DRAVO_VFMAILBOX, DRAVO_VFMAILBOX_ACK);
    ++hw->mbx.msgs_received;
    return DRAVO_SUCCESS;
}

int32_t dravo_read_mbx_vf(dravo_hw* hw, uint32_t* msg, uint16_t size, uint16_t /*mbx_id*/) {
    DRAVO_DEBUGFUNC();
    // The current read takes no lock and relies on PFSTS instead. Without it, msg is left
    // unchanged and no ack is sent.
    if ((MbxVfRead(hw) & DRAVO_VFMAILBOX_PFSTS) == 0) return DRAVO_ERR_MBX_NOMSG;
    MbxVfConsume(hw, DRAVO_VFMAILBOX_PFSTS, hw->mbx.requests);
    for (uint16_t w = 0; w < size; ++w) msg[w] = dravo_rd32(hw, DRAVO_VFMBMEM + 4u * w);
    dravo_wr32(hw, DRAVO_VFMAILBOX, MbxVfRead(hw) | DRAVO_VFMAILBOX_ACK);
    ++hw->mbx.msgs_received;
    return DRAVO_SUCCESS;
}

int32_t dravo_read_mbx_pf_legacy(dravo_hw* hw, uint32_t* msg, uint16_t size, uint16_t mbx_id) {
    DRAVO_DEBUGFUNC();
    const int32_t status = MbxPfObtainLock(hw, mbx_id);
    if (status != DRAVO_SUCCESS) return status;
    MbxPfCopyIn(hw, msg, size, mbx_id);
    // Both effects are in this one write: the VF is told its message was read, and the lock bit is
    // dropped.
    dravo_wr32(hw, DRAVO_PFMAILBOX(mbx_id), DRAVO_PFMAILBOX_ACK);
    ++hw->mbx.msgs_received;
    return DRAVO_SUCCESS;
}

int32_t dravo_read_mbx_pf(dravo_hw* hw, uint32_t* msg, uint16_t size, uint16_t mbx_id) {
    DRAVO_DEBUGFUNC();
    const uint32_t bit = MbxPfRequestBit(mbx_id);
    if (!MbxPfCauseSet(hw, bit, mbx_id)) return DRAVO_ERR_MBX_NOMSG;
    // The request is consumed before the copy and the ack follows it, so a request the VF raises
    // after seeing the ack is not cleared by this read.
    MbxPfConsume(hw, bit, mbx_id, hw->mbx.requests);
    MbxPfCopyIn(hw, msg, size, mbx_id);
    dravo_wr32(hw, DRAVO_PFMAILBOX(mbx_id), dravo_rd32(hw, DRAVO_PFMAILBOX(mbx_id)) | DRAVO_PFMAILBOX_ACK);
    ++hw->mbx.msgs_received;
    return DRAVO_SUCCESS;
}

int32_t dravo_clear_mbx_pf(dravo_hw* hw, uint16_t mbx_id) {
    DRAVO_DEBUGFUNC();
    // The number is tested here as well as in dravo_clear_mbx, so a direct call cannot write past
    // the 64 buffers.
    if (mbx_id >= DRAVO_MAX_VF_MAILBOXES) return DRAVO_ERR_PARAM;
    // Only the message words are zeroed; the control register and the cause bits keep their state,
    // and no lock is taken.
    for (uint16_t w = 0; w < hw->mbx.size_words; ++w) dravo_wr32(hw, DRAVO_PFMBMEM(mbx_id) + 4u * w, 0);
    return DRAVO_SUCCESS;
}
