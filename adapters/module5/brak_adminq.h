// The 40G admin queue: descriptor rings in device-visible memory for commands to the firmware
// (send) and its events (receive), their bring-up and shutdown, the firmware version check and
// the capability flags derived from it.
#pragma once

#include <cstdint>

#include "brak_type.h"

// Register bits of the rings.
constexpr uint32_t BRAK_AQ_LEN_ENABLE = 0x80000000;
// Firmware or hardware raises this bit in the send queue's length register, so it is read back
// from there and is separate from the enable bit above it.
constexpr uint32_t BRAK_AQ_LEN_CRITICAL = 0x40000000;  // send length: critical queue error
constexpr uint32_t BRAK_AQ_LEN_IN_USE = 0x10000000;    // at or above: the queue is enabled or flagged
// Ten bits, so a head index read through this mask lies between 0 and 1023; higher bits of the
// register are not part of the index.
constexpr uint32_t BRAK_AQ_RECEIVE_HEAD_MASK = 0x3FF;

// The register sets.
constexpr uint32_t BRAK_PF_ATQBAL = 0x80000;
// Three register sets follow with the same ten roles: base low and high, length, head and tail for
// the send queue (ATQ) and for the receive queue (ARQ). A tools address is the PF address plus
// 0x40, as 0x80000 becomes 0x80040 and 0x80480 becomes 0x804C0.
constexpr uint32_t BRAK_PF_ATQBAH = 0x80100;
constexpr uint32_t BRAK_PF_ATQLEN = 0x80200;
constexpr uint32_t BRAK_PF_ATQH = 0x80300;
constexpr uint32_t BRAK_PF_ATQT = 0x80400;
constexpr uint32_t BRAK_PF_ARQBAL = 0x80080;
constexpr uint32_t BRAK_PF_ARQBAH = 0x80180;
constexpr uint32_t BRAK_PF_ARQLEN = 0x80280;
constexpr uint32_t BRAK_PF_ARQH = 0x80380;
constexpr uint32_t BRAK_PF_ARQT = 0x80480;
constexpr uint32_t BRAK_TOOLS_ATQBAL = 0x80040;
constexpr uint32_t BRAK_TOOLS_ATQBAH = 0x80140;
constexpr uint32_t BRAK_TOOLS_ATQLEN = 0x80240;
constexpr uint32_t BRAK_TOOLS_ATQH = 0x80340;
constexpr uint32_t BRAK_TOOLS_ATQT = 0x80440;
constexpr uint32_t BRAK_TOOLS_ARQBAL = 0x800C0;
constexpr uint32_t BRAK_TOOLS_ARQBAH = 0x801C0;
constexpr uint32_t BRAK_TOOLS_ARQLEN = 0x802C0;
constexpr uint32_t BRAK_TOOLS_ARQH = 0x803C0;
constexpr uint32_t BRAK_TOOLS_ARQT = 0x804C0;
// The virtual-function set has no such regular spacing, so its addresses can't be derived from the
// PF set and each one has to be listed.
constexpr uint32_t BRAK_VF_ATQBAL = 0x7C00;
constexpr uint32_t BRAK_VF_ATQBAH = 0x7800;
constexpr uint32_t BRAK_VF_ATQLEN = 0x6800;
constexpr uint32_t BRAK_VF_ATQH = 0x6400;
constexpr uint32_t BRAK_VF_ATQT = 0x8400;
constexpr uint32_t BRAK_VF_ARQBAL = 0x6C00;
constexpr uint32_t BRAK_VF_ARQBAH = 0x6000;
constexpr uint32_t BRAK_VF_ARQLEN = 0x8000;
constexpr uint32_t BRAK_VF_ARQH = 0x7400;
constexpr uint32_t BRAK_VF_ARQT = 0x7000;

// Command timeouts, microseconds.
constexpr uint32_t BRAK_ASQ_CMD_TIMEOUT = 500000;
// 40 seconds, which is 80 times the ordinary half second.
constexpr uint32_t BRAK_ASQ_CMD_TIMEOUT_LONG = 40000000;

// The first step in building a command: the wrappers call this on a zeroed descriptor and only
// afterwards add buffer flags and parameter bytes.
void brak_fill_dflt_direct_cmd_desc(brak_aq_desc* desc, uint16_t opcode);

int32_t brak_init_adminq(brak_hw* hw);
int32_t brak_shutdown_adminq(brak_hw* hw);

int32_t brak_asq_send_command(brak_hw* hw, brak_aq_desc* desc, void* buff, uint16_t buff_size,
                              brak_aq_send_options* options);
// The variant for callers that want the queue's own result code as well; the MAC-VLAN commands
// reach it when asked for a status.
int32_t brak_asq_send_command_with_status(brak_hw* hw, brak_aq_desc* desc, void* buff, uint16_t buff_size,
                                          brak_aq_send_options* options, uint32_t* aq_status);
int32_t brak_asq_send_command_exec(brak_hw* hw, brak_aq_desc* desc, void* buff, uint16_t buff_size,
                                   brak_aq_send_options* options);
uint16_t brak_asq_clean(brak_hw* hw);
int32_t brak_arq_receive_event(brak_hw* hw, brak_aq_event* event, uint16_t* pending);
void brak_aq_resume(brak_hw* hw);
// Pairs with brak_aq_resume: the partitioning set-up takes the queues down around a core reset and
// resumes them afterwards, even when the wait for the reset times out.
void brak_aq_disable_queues(brak_hw* hw);
void brak_aq_select_registers(brak_hw* hw);

// Ring operations, shared with the virtual-function admin queue.
int32_t brak_aq_alloc_send_ring(brak_hw* hw);
int32_t brak_aq_alloc_receive_ring(brak_hw* hw);
int32_t brak_aq_alloc_send_buffers(brak_hw* hw);
int32_t brak_aq_alloc_receive_buffers(brak_hw* hw);
void brak_aq_free_send_ring(brak_hw* hw);
void brak_aq_free_receive_ring(brak_hw* hw);
void brak_aq_free_send_buffers(brak_hw* hw);
void brak_aq_free_receive_buffers(brak_hw* hw);
int32_t brak_aq_program_send_queue(brak_hw* hw);
int32_t brak_aq_program_receive_queue(brak_hw* hw);
int32_t brak_aq_init_send_queue(brak_hw* hw);
int32_t brak_aq_init_receive_queue(brak_hw* hw);
int32_t brak_aq_shutdown_send_queue(brak_hw* hw);
int32_t brak_aq_shutdown_receive_queue(brak_hw* hw);

void brak_aq_set_capability_flags(brak_hw* hw);
const char* brak_status_to_string(int32_t status);
