// The gigabit PF/VF mailbox: the generic API over the mbx table, its posted operations and polls,
// and the table's filler with its null operations.
#pragma once

#include <cstdint>

#include "mell_type.h"

void mell_init_mbx_ops_generic(mell_hw* hw);
mell_result mell_null_mbx_transact(mell_hw* hw, uint32_t* message, uint16_t size, uint16_t mbx_id);
mell_result mell_null_mbx_check_for_flag(mell_hw* hw, uint16_t mbx_id);

// -15 when the read slot is empty; otherwise the size is clipped to the mailbox size.
mell_result mell_read_mbx(mell_hw* hw, uint32_t* message, uint16_t size, uint16_t mbx_id);
// -15 when the size exceeds the mailbox, before anything is touched; 0 when the write slot is empty.
mell_result mell_write_mbx(mell_hw* hw, uint32_t* message, uint16_t size, uint16_t mbx_id);
mell_result mell_check_for_msg(mell_hw* hw, uint16_t mbx_id);
mell_result mell_check_for_ack(mell_hw* hw, uint16_t mbx_id);
mell_result mell_check_for_rst(mell_hw* hw, uint16_t mbx_id);
mell_result mell_poll_for_msg(mell_hw* hw, uint16_t mbx_id);
mell_result mell_poll_for_ack(mell_hw* hw, uint16_t mbx_id);
mell_result mell_read_posted_mbx(mell_hw* hw, uint32_t* message, uint16_t size, uint16_t mbx_id);
mell_result mell_write_posted_mbx(mell_hw* hw, uint32_t* message, uint16_t size, uint16_t mbx_id);

// ---- the PF side (MAC types 32, 34 and 35); the mailbox id is the VF number ----

mell_result mell_init_mbx_params_pf(mell_hw* hw);
mell_result mell_read_mbx_pf(mell_hw* hw, uint32_t* message, uint16_t size, uint16_t vf);
mell_result mell_write_mbx_pf(mell_hw* hw, uint32_t* message, uint16_t size, uint16_t vf);
mell_result mell_check_for_msg_pf(mell_hw* hw, uint16_t vf);
mell_result mell_check_for_ack_pf(mell_hw* hw, uint16_t vf);
mell_result mell_check_for_rst_pf(mell_hw* hw, uint16_t vf);
mell_result mell_obtain_mbx_lock_pf(mell_hw* hw, uint16_t vf);
// 0 when the VF message cause register has a bit of the mask (those bits are then cleared), else -15.
mell_result mell_test_pf_mailbox_bits(mell_hw* hw, uint32_t mask);

// ---- the VF side (MAC types 39 and 40); the mailbox id is ignored ----

mell_result mell_init_mbx_params_vf(mell_hw* hw);
mell_result mell_read_mbx_vf(mell_hw* hw, uint32_t* message, uint16_t size, uint16_t mbx_id);
mell_result mell_write_mbx_vf(mell_hw* hw, uint32_t* message, uint16_t size, uint16_t mbx_id);
mell_result mell_check_for_msg_vf(mell_hw* hw, uint16_t mbx_id);
mell_result mell_check_for_ack_vf(mell_hw* hw, uint16_t mbx_id);
mell_result mell_check_for_rst_vf(mell_hw* hw, uint16_t mbx_id);
mell_result mell_obtain_mbx_lock_vf(mell_hw* hw);
// The VF mailbox control register with the sticky bits kept from earlier reads; the register's
// message, acknowledge and reset-done bits are added to the kept ones.
uint32_t mell_read_vf_mailbox_register(mell_hw* hw);
// 0 when a bit of the mask is set in the register or kept from an earlier read, else -15; the mask's
// bits are consumed either way.
mell_result mell_test_vf_mailbox_bits(mell_hw* hw, uint32_t mask);
