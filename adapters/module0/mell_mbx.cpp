// The gigabit PF/VF mailbox's generic API.
#include "mell_mbx.h"

#include "mell_api.h"
#include "mell_osdep.h"

namespace {

using CheckSlot = mell_result (*)(mell_hw*, uint16_t);

// Checks up to `timeout` times, `usec_delay` apart; running out disables later posted operations.
mell_result Poll(mell_hw* hw, CheckSlot check, uint16_t mbx_id) {
    mell_mbx_info& mbx = hw->mbx;
    if (mbx.timeout == 0) return MELL_ERR_MBX;
    if (check == nullptr || check(hw, mbx_id) == MELL_SUCCESS) return MELL_SUCCESS;
    for (uint32_t count = 1; count < mbx.timeout; ++count) {
        mell_usec_delay(mbx.usec_delay);
        if (check(hw, mbx_id) == MELL_SUCCESS) return MELL_SUCCESS;
    }
    mbx.timeout = 0;
    return MELL_ERR_MBX;
}

mell_result Check(mell_hw* hw, CheckSlot check, uint16_t mbx_id) {
    return check == nullptr ? MELL_ERR_MBX : check(hw, mbx_id);
}

}  // namespace

void mell_init_mbx_ops_generic(mell_hw* hw) {
    mell_mbx_operations& mbx = hw->mbx.ops;
    mbx.init_mbx_params = mell_null_ops_generic;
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
    if (size > hw->mbx.size) size = hw->mbx.size;
    return hw->mbx.ops.read(hw, message, size, mbx_id);
}

mell_result mell_write_mbx(mell_hw* hw, uint32_t* message, uint16_t size, uint16_t mbx_id) {
    MELL_DEBUGFUNC();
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
    if (hw->mbx.ops.read == nullptr) return MELL_ERR_MBX;
    mell_result result = Poll(hw, hw->mbx.ops.check_for_msg, mbx_id);
    if (result != MELL_SUCCESS) return result;
    return hw->mbx.ops.read(hw, message, size, mbx_id);
}

mell_result mell_write_posted_mbx(mell_hw* hw, uint32_t* message, uint16_t size, uint16_t mbx_id) {
    MELL_DEBUGFUNC();
    if (hw->mbx.ops.write == nullptr || hw->mbx.timeout == 0) return MELL_ERR_MBX;
    mell_result result = hw->mbx.ops.write(hw, message, size, mbx_id);
    if (result != MELL_SUCCESS) return result;
    return Poll(hw, hw->mbx.ops.check_for_ack, mbx_id);
}
