// Module 8's control queue: bring-up and shutdown of the admin send and receive rings, sending a
// command and taking an event, and the get-version, driver-version and queue-shutdown commands.
#pragma once

#include <cstdint>

#include "halvx_type.h"

int32_t halvx_init_ctrlq(halvx_hw* hw, uint32_t qtype);
int32_t halvx_shutdown_ctrlq(halvx_hw* hw, uint32_t qtype);
int32_t halvx_send_ctrlq_cmd(halvx_hw* hw, halvx_ctrlq_info* cq, halvx_aq_desc* desc, void* buf, uint16_t buf_size,
                             halvx_sq_cd* cd);
int32_t halvx_receive_ctrlq_event(halvx_hw* hw, halvx_ctrlq_info* cq, halvx_rq_event_info* event,
                                  uint16_t* pending);
int32_t halvx_aq_get_version(halvx_hw* hw);
int32_t halvx_aq_send_driver_version(halvx_hw* hw, uint8_t major, uint8_t minor, uint8_t build, uint8_t subbuild,
                                     const char* text);
int32_t halvx_aq_queue_shutdown(halvx_hw* hw, bool unloading);
// A new command descriptor: flags 0x2000, the opcode, the rest 0.
void halvx_fill_dflt_direct_cmd_desc(halvx_aq_desc* desc, uint16_t opcode);
// Whether the send queue's length register has its enable bit; whether the head reached next-to-use.
bool halvx_check_sq_alive(halvx_hw* hw);
bool halvx_sq_done(halvx_hw* hw);
// Logs a descriptor (the four "CQ CMD" lines).
void halvx_debug_cq_desc(halvx_hw* hw, const halvx_aq_desc* desc);
