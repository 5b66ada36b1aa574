// 100G shared code: common device commands (firmware version, queue shutdown, PF context), the
// MAC-type predicates the queues use and the retry of busy admin commands.
#pragma once

#include <cstdint>

#include "halv_type.h"

int32_t halv_aq_get_fw_ver(halv_hw* hw, halv_send_details* cd);
int32_t halv_aq_q_shutdown(halv_hw* hw, halv_ctl_q_info* cq, bool unloading);
int32_t halv_aq_set_pf_context(halv_hw* hw, uint8_t pf_number, halv_send_details* cd);
bool halv_has_sideband_queue(const halv_hw* hw);

// Sends on the admin queue; a few opcodes that the firmware may answer busy are sent up to three
// times, 10 ms apart, each time with the descriptor and buffer the caller gave.
int32_t halv_sq_send_cmd_retry(halv_hw* hw, halv_aq_desc* desc, void* buf, uint16_t buf_size, halv_send_details* cd);
