// The gigabit PF/VF mailbox's generic API.
#include "mell_mbx.h"

#include "mell_api.h"
#include "mell_osdep.h"

namespace {

using CheckSlot = mell_result (*)(mell_hw*, uint16_t);

// Checks up to `timeout` times, `usec_delay` apart; running out disables later posted operations.
mell_result Poll(mell_hw* hw, CheckSlot check, uint16_t mbx_id) {
    // With `timeout` 0 this fails at once and does not call the check. MbxSetSide leaves `timeout`
    // at 0, so polls and posted operations fail until something sets it to a nonzero value.
    mell_mbx_info& mbx = hw->mbx;
    if (mbx.timeout == 0) return MELL_ERR_MBX;
    // An empty check slot counts as success here, unlike in Check below. The first check runs
    // before any delay, so an indication that is already waiting costs no time.
    if (check == nullptr || check(hw, mbx_id) == MELL_SUCCESS) return MELL_SUCCESS;
    // Counting starts at 1 because the check above was the first. With `timeout` 3 and
    // `usec_delay` 500 that makes three checks and two delays, about 1000 microseconds, before
    // giving up.
    for (uint32_t count = 1; count < mbx.timeout; ++count) {
        mell_usec_delay(mbx.usec_delay);
        if (check(hw, mbx_id) == MELL_SUCCESS) return MELL_SUCCESS;
    }
    // Clearing `timeout` makes the next poll or posted write fail immediately instead of waiting
    // the full time again for a peer that does not answer. It stays off until `timeout` is set
    // again.
    mbx.timeout = 0;
    return MELL_ERR_MBX;
}

// A single check without waiting. A missing slot is an error here, because there is no later read
// or write that could report it.
mell_result Check(mell_hw* hw, CheckSlot check, uint16_t mbx_id) {
    return check == nullptr ? MELL_ERR_MBX : check(hw, mbx_id);
}

using TransactSlot = mell_result (*)(mell_hw*, uint32_t*, uint16_t, uint16_t);

// One side's parameters: a 16-word mailbox, posted operations off, counters cleared, its slots.
void MbxSetSide(mell_hw* hw, uint32_t usec_delay, TransactSlot read, TransactSlot write, CheckSlot msg, CheckSlot ack,
                CheckSlot rst) {
    mell_mbx_info& mbx = hw->mbx;
    mbx.usec_delay = usec_delay;
    // This is the limit the read and write paths compare against: reads are clipped to it and
    // writes beyond it are refused.
    mbx.size = MELL_VFMAILBOX_SIZE;
    mbx.timeout = 0;
    mbx.msgs_tx = mbx.msgs_rx = mbx.acks = mbx.reqs = mbx.rsts = 0;
    mbx.ops.read = read;
    mbx.ops.write = write;
    // Both sides share the generic posted operations. These come back through `ops.read`,
    // `ops.write` and the check slots set here, so the table must be filled as a whole.
    mbx.ops.read_posted = mell_read_posted_mbx;
    mbx.ops.write_posted = mell_write_posted_mbx;
    mbx.ops.check_for_msg = msg;
    mbx.ops.check_for_ack = ack;
    mbx.ops.check_for_rst = rst;
}

}  // namespace

void mell_init_mbx_ops_generic(mell_hw* hw) {
    mell_mbx_operations& mbx = hw->mbx.ops;
    mbx.init_mbx_params = mell_null_ops_generic;
    // Until a side's parameters are installed, reads and writes report success and leave the
    // message buffer untouched, so a caller cannot tell from the result that nothing was
    // transferred.
    mbx.read = mell_null_mbx_transact;
    mbx.write = mell_null_mbx_transact;
    mbx.read_posted = mell_read_posted_mbx;
    mbx.write_posted = mell_write_posted_mbx;
    mbx.check_for_msg = mell_null_mbx_check_for_flag;
    mbx.check_for_ack = mell_null_mbx_check_for_flag;
    mbx.check_for_rst = mell_null_mbx_check_for_flag;
}

mell_result mell_null_mbx_transact(mell_hw* /*hw*/, uint32_t* /*message*/, uint16_t /*size*/, uint16_t /*mbx_id*/) {
    MELL_DEBUGFUNC();
    return MELL_SUCCESS;
}

mell_result mell_null_mbx_check_for_flag(mell_hw* /*hw*/, uint16_t /*mbx_id*/) {
    MELL_DEBUGFUNC();
    return MELL_SUCCESS;
}

mell_result mell_read_mbx(mell_hw* hw, uint32_t* message, uint16_t size, uint16_t mbx_id) {
    MELL_DEBUGFUNC();
    if (hw->mbx.ops.read == nullptr) return MELL_ERR_MBX;
    // A read that is too long is shortened, since the caller still gets the whole mailbox: asking
    // for 20 words of a 16-word mailbox reads 16 and leaves the last 4 words of the buffer as they
    // were.
    if (size > hw->mbx.size) size = hw->mbx.size;
    return hw->mbx.ops.read(hw, message, size, mbx_id);
}

mell_result mell_write_mbx(mell_hw* hw, uint32_t* message, uint16_t size, uint16_t mbx_id) {
    MELL_DEBUGFUNC();
    // A write is refused rather than clipped, as a shortened message would reach the other side
    // incomplete. The size is tested before the slot, so an oversized write fails even when the
    // slot is empty.
    if (size > hw->mbx.size) return MELL_ERR_MBX;
    if (hw->mbx.ops.write == nullptr) return MELL_SUCCESS;
    return hw->mbx.ops.write(hw, message, size, mbx_id);
}

mell_result mell_check_for_msg(mell_hw* hw, uint16_t mbx_id) {
    MELL_DEBUGFUNC();
    return Check(hw, hw->mbx.ops.check_for_msg, mbx_id);
}

mell_result mell_check_for_ack(mell_hw* hw, uint16_t mbx_id) {
    MELL_DEBUGFUNC();
    return Check(hw, hw->mbx.ops.check_for_ack, mbx_id);
}

mell_result mell_check_for_rst(mell_hw* hw, uint16_t mbx_id) {
    MELL_DEBUGFUNC();
    return Check(hw, hw->mbx.ops.check_for_rst, mbx_id);
}

mell_result mell_poll_for_msg(mell_hw* hw, uint16_t mbx_id) {
    MELL_DEBUGFUNC();
    return Poll(hw, hw->mbx.ops.check_for_msg, mbx_id);
}

mell_result mell_poll_for_ack(mell_hw* hw, uint16_t mbx_id) {
    MELL_DEBUGFUNC();
    return Poll(hw, hw->mbx.ops.check_for_ack, mbx_id);
}

mell_result mell_read_posted_mbx(mell_hw* hw, uint32_t* message, uint16_t size, uint16_t mbx_id) {
    MELL_DEBUGFUNC();
    // Tested before polling, because a successful check consumes the message indication and the
    // message could then not be read.
    if (hw->mbx.ops.read == nullptr) return MELL_ERR_MBX;
    mell_result result = Poll(hw, hw->mbx.ops.check_for_msg, mbx_id);
    if (result != MELL_SUCCESS) return result;
    return hw->mbx.ops.read(hw, message, size, mbx_id);
}

mell_result mell_write_posted_mbx(mell_hw* hw, uint32_t* message, uint16_t size, uint16_t mbx_id) {
    MELL_DEBUGFUNC();
    // Both conditions are tested before the write, so no message goes out when its acknowledgement
    // could not be awaited.
    if (hw->mbx.ops.write == nullptr || hw->mbx.timeout == 0) return MELL_ERR_MBX;
    mell_result result = hw->mbx.ops.write(hw, message, size, mbx_id);
    if (result != MELL_SUCCESS) return result;
    // An error from this poll means only that no acknowledgement came in time. The message has
    // already been handed over, so sending it again can deliver it twice.
    return Poll(hw, hw->mbx.ops.check_for_ack, mbx_id);
}

// ---- the PF side ----

namespace {

constexpr uint32_t kMbxPfMemory = 0x00800;
// 64 bytes hold the 16 words of one VF's buffer, so the buffers lie back to back without a gap.
constexpr uint32_t kMbxPfMemoryStride = 64;
constexpr uint32_t kMbxPfControl = 0x00C00;
constexpr uint32_t kMbxPfIcr = 0x00C80;
constexpr uint32_t kMbxPfReset = 0x00C88;
constexpr uint32_t kMbxPfStatus = 0x01;
constexpr uint32_t kMbxPfAck = 0x02;
constexpr uint32_t kMbxPfOwns = 0x08;
// The cause register holds message bits from bit 0 and acknowledge bits from bit 16, one per VF.
// For VF 3 they are bits 3 and 19.
constexpr uint32_t kMbxPfAckShift = 16;
constexpr uint32_t kMbxPfLockTries = 11;
constexpr uint32_t kMbxPfLockDelayUs = 1000;

uint32_t MbxPfControl(uint16_t vf) { return kMbxPfControl + 4 * uint32_t{vf}; }
// Word 3 of VF 2 is at 0x800 + 2 * 64 + 3 * 4 = 0x88C.
uint32_t MbxPfWord(uint16_t vf, uint32_t i) { return kMbxPfMemory + kMbxPfMemoryStride * uint32_t{vf} + 4 * i; }

}  // namespace

mell_result mell_test_pf_mailbox_bits(mell_hw* hw, uint32_t mask) {
    if ((mell_read_reg(hw, kMbxPfIcr) & mask) == 0) return MELL_ERR_MBX;
    // Writing a 1 clears that cause bit. Only the mask is written back, not the value read, so the
    // indications of other VFs stay pending.
    mell_write_reg(hw, kMbxPfIcr, mask);
    return MELL_SUCCESS;
}

mell_result mell_check_for_msg_pf(mell_hw* hw, uint16_t vf) {
    MELL_DEBUGFUNC();
    // Success consumes the indication: a second call fails until the VF raises a new one. The
    // posted read therefore has to read the buffer after one successful check.
    if (mell_test_pf_mailbox_bits(hw, 1u << vf) != MELL_SUCCESS) return MELL_ERR_MBX;
    ++hw->mbx.reqs;
    return MELL_SUCCESS;
}

mell_result mell_check_for_ack_pf(mell_hw* hw, uint16_t vf) {
    MELL_DEBUGFUNC();
    if (mell_test_pf_mailbox_bits(hw, 1u << (kMbxPfAckShift + vf)) != MELL_SUCCESS) return MELL_ERR_MBX;
    ++hw->mbx.acks;
    return MELL_SUCCESS;
}

mell_result mell_check_for_rst_pf(mell_hw* hw, uint16_t vf) {
    const uint32_t events = mell_read_reg(hw, kMbxPfReset);
    MELL_DEBUGFUNC();
    if ((events & (1u << vf)) == 0) return MELL_ERR_MBX;
    // Resets have their own register with one bit per VF, and only this VF's bit is cleared.
    mell_write_reg(hw, kMbxPfReset, 1u << vf);
    ++hw->mbx.rsts;
    return MELL_SUCCESS;
}

mell_result mell_obtain_mbx_lock_pf(mell_hw* hw, uint16_t vf) {
    MELL_DEBUGFUNC();
    for (uint32_t i = 0; i < kMbxPfLockTries; ++i) {
        // Ownership is requested by writing the bit and granted only if it reads back set. Each of
        // the 11 tries that fails is followed by 1 ms, so a buffer held by the VF costs about 11
        // ms before the error.
        mell_write_reg(hw, MbxPfControl(vf), kMbxPfOwns);
        if ((mell_read_reg(hw, MbxPfControl(vf)) & kMbxPfOwns) != 0) return MELL_SUCCESS;
        mell_usec_delay(kMbxPfLockDelayUs);
    }
    return MELL_ERR_MBX;
}

mell_result mell_write_mbx_pf(mell_hw* hw, uint32_t* message, uint16_t size, uint16_t vf) {
    MELL_DEBUGFUNC();
    // The posted write reaches this slot without the size check of mell_write_mbx: a longer
    // message would run into the next VF's buffer.
    if (size > hw->mbx.size) return MELL_ERR_MBX;
    const mell_result ret = mell_obtain_mbx_lock_pf(hw, vf);
    if (ret != MELL_SUCCESS) return ret;
    // Indications left from before this message would be taken for its answer.
    static_cast<void>(mell_check_for_msg_pf(hw, vf));
    static_cast<void>(mell_check_for_ack_pf(hw, vf));
    for (uint16_t i = 0; i < size; ++i) mell_write_reg(hw, MbxPfWord(vf, i), message[i]);
    // This must follow the last data word, since it tells the VF that the message is complete. The
    // value lacks the ownership bit, so the same write also gives the buffer back.
    mell_write_reg(hw, MbxPfControl(vf), kMbxPfStatus);
    ++hw->mbx.msgs_tx;
    return MELL_SUCCESS;
}

mell_result mell_read_mbx_pf(mell_hw* hw, uint32_t* message, uint16_t size, uint16_t vf) {
    MELL_DEBUGFUNC();
    if (size > hw->mbx.size) size = hw->mbx.size;  // the posted read comes without the clip
    const mell_result ret = mell_obtain_mbx_lock_pf(hw, vf);
    if (ret != MELL_SUCCESS) return ret;
    for (uint16_t i = 0; i < size; ++i) message[i] = mell_read_reg(hw, MbxPfWord(vf, i));
    // Acknowledging also drops ownership, after which the VF may overwrite the buffer. The words
    // must therefore be copied out first.
    mell_write_reg(hw, MbxPfControl(vf), kMbxPfAck);
    ++hw->mbx.msgs_rx;
    return MELL_SUCCESS;
}

mell_result mell_init_mbx_params_pf(mell_hw* hw) {
    const uint32_t type = hw->mac.type;
    // Other MAC types report success and keep whatever table they had, so success here does not
    // prove that a PF mailbox exists.
    if (type != mell_zaltu && type != mell_pondo && type != mell_ploda) return MELL_SUCCESS;
    MbxSetSide(hw, 0, mell_read_mbx_pf, mell_write_mbx_pf, mell_check_for_msg_pf, mell_check_for_ack_pf,
               mell_check_for_rst_pf);
    return MELL_SUCCESS;
}

// ---- the VF side ----

namespace {

constexpr uint32_t kMbxVfMemory = 0x00800;
constexpr uint32_t kMbxVfControl = 0x00C40;
constexpr uint32_t kMbxVfRequest = 0x01;
constexpr uint32_t kMbxVfAck = 0x02;
constexpr uint32_t kMbxVfOwns = 0x04;
constexpr uint32_t kMbxVfPfMessage = 0x10;
constexpr uint32_t kMbxVfPfAck = 0x20;
constexpr uint32_t kMbxVfPfReset = 0xC0;   // reset in progress or done
// 0x40, the other bit of the reset mask 0xC0, is left out, so it is seen only while the register
// itself shows it.
constexpr uint32_t kMbxVfSticky = 0xB0;    // message, acknowledge, reset done: cleared by reading
constexpr uint32_t kMbxVfLockTries = 11;
constexpr uint32_t kMbxVfLockDelayUs = 1000;
constexpr uint32_t kMbxVfDelayUs = 500;

}  // namespace

uint32_t mell_read_vf_mailbox_register(mell_hw* hw) {
    // Reading the register clears its message, acknowledge and reset-done bits, so they are
    // collected here. If one read returns 0x30 and the next 0x00, the second call still reports
    // 0x30.
    uint32_t& saved = hw->device_specific.vf.vf_mailbox_bits;
    const uint32_t value = mell_read_reg(hw, kMbxVfControl) | saved;
    // Only the sticky bits are kept. Keeping the ownership bit 0x04 as well would make a lock that
    // was given up look held forever.
    saved |= value & kMbxVfSticky;
    return value;
}

mell_result mell_test_vf_mailbox_bits(mell_hw* hw, uint32_t mask) {
    const uint32_t value = mell_read_vf_mailbox_register(hw);
    // Only the tested bits are dropped. With 0x30 pending, a test for the message bit 0x10 leaves
    // 0x20 stored, and a later acknowledge check still succeeds.
    hw->device_specific.vf.vf_mailbox_bits &= ~mask;
    return (value & mask) != 0 ? MELL_SUCCESS : MELL_ERR_MBX;
}

mell_result mell_check_for_msg_vf(mell_hw* hw, uint16_t /*mbx_id*/) {
    MELL_DEBUGFUNC();
    if (mell_test_vf_mailbox_bits(hw, kMbxVfPfMessage) != MELL_SUCCESS) return MELL_ERR_MBX;
    ++hw->mbx.reqs;
    return MELL_SUCCESS;
}

mell_result mell_check_for_ack_vf(mell_hw* hw, uint16_t /*mbx_id*/) {
    MELL_DEBUGFUNC();
    if (mell_test_vf_mailbox_bits(hw, kMbxVfPfAck) != MELL_SUCCESS) return MELL_ERR_MBX;
    ++hw->mbx.acks;
    return MELL_SUCCESS;
}

mell_result mell_check_for_rst_vf(mell_hw* hw, uint16_t /*mbx_id*/) {
    MELL_DEBUGFUNC();
    if (mell_test_vf_mailbox_bits(hw, kMbxVfPfReset) != MELL_SUCCESS) return MELL_ERR_MBX;
    ++hw->mbx.rsts;
    return MELL_SUCCESS;
}

mell_result mell_obtain_mbx_lock_vf(mell_hw* hw) {
    MELL_DEBUGFUNC();
    for (uint32_t i = 0; i < kMbxVfLockTries; ++i) {
        mell_write_reg(hw, kMbxVfControl, kMbxVfOwns);
        // Read through the collecting function, because a plain register read would lose a message
        // or acknowledgement that arrives while waiting for the lock.
        if ((mell_read_vf_mailbox_register(hw) & kMbxVfOwns) != 0) return MELL_SUCCESS;
        mell_usec_delay(kMbxVfLockDelayUs);
    }
    return MELL_ERR_MBX;
}

mell_result mell_write_mbx_vf(mell_hw* hw, uint32_t* message, uint16_t size, uint16_t mbx_id) {
    MELL_DEBUGFUNC();
    // As on the PF side: the posted write comes without the size check, and the words past the
    // buffer are other registers of the VF.
    if (size > hw->mbx.size) return MELL_ERR_MBX;
    const mell_result ret = mell_obtain_mbx_lock_vf(hw);
    if (ret != MELL_SUCCESS) return ret;
    // Indications left from before this message would be taken for its answer.
    static_cast<void>(mell_check_for_msg_vf(hw, mbx_id));
    static_cast<void>(mell_check_for_ack_vf(hw, mbx_id));
    for (uint16_t i = 0; i < size; ++i) mell_write_reg(hw, kMbxVfMemory + 4 * uint32_t{i}, message[i]);
    ++hw->mbx.msgs_tx;
    // The request goes last, when all words are in the buffer. It is written without the ownership
    // bit, which releases the buffer to the PF.
    mell_write_reg(hw, kMbxVfControl, kMbxVfRequest);
    return MELL_SUCCESS;
}

mell_result mell_read_mbx_vf(mell_hw* hw, uint32_t* message, uint16_t size, uint16_t /*mbx_id*/) {
    MELL_DEBUGFUNC();
    if (size > hw->mbx.size) size = hw->mbx.size;  // the posted read comes without the clip
    const mell_result ret = mell_obtain_mbx_lock_vf(hw);
    if (ret != MELL_SUCCESS) return ret;
    for (uint16_t i = 0; i < size; ++i) message[i] = mell_read_reg(hw, kMbxVfMemory + 4 * uint32_t{i});
    // Written after the copy, since it both acknowledges the message and lets the PF reuse the
    // buffer.
    mell_write_reg(hw, kMbxVfControl, kMbxVfAck);
    ++hw->mbx.msgs_rx;
    return MELL_SUCCESS;
}

mell_result mell_init_mbx_params_vf(mell_hw* hw) {
    // The VF side waits 500 microseconds between polls where the PF side waits 0. Polling still
    // needs a nonzero `timeout` set afterwards.
    MbxSetSide(hw, kMbxVfDelayUs, mell_read_mbx_vf, mell_write_mbx_vf, mell_check_for_msg_vf, mell_check_for_ack_vf,
               mell_check_for_rst_vf);
    return MELL_SUCCESS;
}
