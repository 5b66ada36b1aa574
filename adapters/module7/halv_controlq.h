// 100G control queues: descriptor rings in device-visible memory, posting one command and waiting
// for it, taking one event, bring-up and shutdown, and the descriptor trace.
#pragma once

#include <cstdint>

#include "halv_type.h"

// Masks every queue's registers use.
constexpr uint32_t HALV_CQ_LEN_MASK = 0x3FF;
// Bit 31 lies clear of the ten length bits (0-9), so a length and this flag fit in one 32-bit
// value: a length of 64 with the flag set is 0x80000040.
constexpr uint32_t HALV_CQ_ENABLE_MASK = 0x80000000;
// Bit 30 overlaps neither the enable bit nor the length bits, so it can be tested on its own in a
// value that carries all three.
constexpr uint32_t HALV_CQ_CRITICAL_MASK = 0x40000000;
// Ten bits again: a masked head is 0 to 1023, and 0x400 masks to 0.
constexpr uint32_t HALV_CQ_HEAD_MASK = 0x3FF;
constexpr uint32_t HALV_CQ_POLL_LIMIT = 100000;

void halv_fill_dflt_direct_cmd_desc(halv_aq_desc* desc, uint16_t opcode);

// Takes a kind, where the send and receive ring functions below take the queue record itself.
// halv_ctl_q_record turns a kind into its record and gives null outside 1-9, so check its result
// before passing it on.
int32_t halv_init_ctrlq(halv_hw* hw, uint32_t kind);
int32_t halv_init_all_ctrlq(halv_hw* hw);
int32_t halv_setup_all_ctrlq(halv_hw* hw);
int32_t halv_init_check_adminq(halv_hw* hw);
int32_t halv_init_sq(halv_hw* hw, halv_ctl_q_info* cq);
int32_t halv_init_rq(halv_hw* hw, halv_ctl_q_info* cq);
int32_t halv_cfg_sq_regs(halv_hw* hw, halv_ctl_q_info* cq);
int32_t halv_cfg_rq_regs(halv_hw* hw, halv_ctl_q_info* cq);
void halv_adminq_init_regs(halv_hw* hw);
void halv_sb_init_regs(halv_hw* hw);
void halv_ctl_q_init_regs(halv_hw* hw, uint32_t kind);

int32_t halv_sq_send_cmd(halv_hw* hw, halv_ctl_q_info* cq, halv_aq_desc* desc, void* buf, uint16_t buf_size,
                         halv_send_details* cd);
uint16_t halv_clean_sq(halv_hw* hw, halv_ctl_q_info* cq);
bool halv_send_ring_idle(halv_hw* hw, halv_ctl_q_info* cq);
bool halv_send_ring_enabled(halv_hw* hw, halv_ctl_q_info* cq);
int32_t halv_rq_receive_event(halv_hw* hw, halv_ctl_q_info* cq, halv_ctl_q_event* event, uint16_t* pending);

int32_t halv_shutdown_sq(halv_hw* hw, halv_ctl_q_info* cq);
int32_t halv_shutdown_rq(halv_hw* hw, halv_ctl_q_info* cq);
// Returns nothing, unlike the two ring shutdowns above, so a caller cannot learn of a failure from
// this call.
void halv_shutdown_ctrlq(halv_hw* hw, uint32_t kind);
void halv_shutdown_all_ctrlq(halv_hw* hw, bool unloading);
void halv_teardown_all_ctrlq(halv_hw* hw);
void halv_ctrlq_locks_init(halv_ctl_q_info* cq);
void halv_ctrlq_locks_destroy(halv_ctl_q_info* cq);
void halv_stop_ctrlq_rings(halv_hw* hw, halv_ctl_q_info* cq);

bool halv_warn_fw_api_mismatch(halv_hw* hw);
void halv_trace_desc(halv_hw* hw, const halv_aq_desc* desc, const void* buf, uint32_t buf_len);

// The control-queue record a kind uses (null for kinds outside 1-9).
halv_ctl_q_info* halv_ctl_q_record(halv_hw* hw, uint32_t kind);
