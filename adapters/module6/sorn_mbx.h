// The switch mailboxes: the word FIFOs, index arithmetic and CRC they share, the PF-VF mailbox
// (a 16-word memory per VF, CRC-protected headers, connect/data/disconnect/error exchanges) and the
// PF's mailbox to the switch manager (two 512-word rings, version handshake, whole messages only).
#pragma once

#include <cstdint>

#include "sorn_type.h"

// ---- wire records ----

// A PF-VF header word: type in bits 3-0, tail 7-4, head 11-8, reserved 15-12; bits 31-16 the CRC
// (data, disconnect), the receive FIFO size minus 1 (connect) or the error code (error).
struct [[gnu::packed]] sorn_mbx_hdr {
    uint8_t type_tail;
    uint8_t head_rsvd;
    uint16_t value;
};
static_assert(sizeof(sorn_mbx_hdr) == 4, "a PF-VF mailbox header is one word");

// A switch-manager header word: tail in bits 11-0, version 15-12, head 27-16, error 31-28.
struct [[gnu::packed]] sorn_sm_hdr {
    uint16_t tail_version;
    uint16_t head_error;
};
static_assert(sizeof(sorn_sm_hdr) == 4, "a switch-manager header is one word");

constexpr uint32_t SORN_MBX_MSG_DATA = 8;
constexpr uint32_t SORN_MBX_MSG_CONNECT = 12;
constexpr uint32_t SORN_MBX_MSG_DISCONNECT = 13;
constexpr uint32_t SORN_MBX_MSG_ERROR = 14;

sorn_mbx_hdr sorn_mbx_hdr_of(uint32_t word);
uint32_t sorn_mbx_hdr_word(uint32_t type, uint32_t tail, uint32_t head, uint32_t value);
sorn_sm_hdr sorn_sm_hdr_of(uint32_t word);
uint32_t sorn_sm_hdr_word(uint32_t tail, uint32_t version, uint32_t head, uint32_t error);

// Control-register bits.
constexpr uint32_t SORN_MBX_REQ = 0x2;        // our header is there
constexpr uint32_t SORN_MBX_ACK = 0x4;        // we took the peer's header
constexpr uint32_t SORN_MBX_REQ_INTERRUPT = 0x8;  // read: the peer posted a header
constexpr uint32_t SORN_MBX_EVENTS = 0x18;    // written before a header read: clears both events
constexpr uint32_t SORN_MBX_CONNECT = 0x3A;
constexpr uint32_t SORN_MBX_DISCONNECT = 0x42;

// Registers (word indices).
constexpr uint32_t SORN_PFVF_MBX_CTRL = 0x18800;  // + VF index
constexpr uint32_t SORN_PFVF_MBX_MEM = 0x18000;   // + 16 x VF index
constexpr uint32_t SORN_VF_MBX_CTRL = 0x10;
constexpr uint32_t SORN_VF_MBX_MEM = 0x28;
constexpr uint32_t SORN_PFVF_HALF_WORDS = 8;
constexpr uint32_t SORN_SM_MBX_CTRL = 0x18842;
constexpr uint32_t SORN_SM_MBX_MEM = 0x18600;
constexpr uint32_t SORN_SM_HALF_WORDS = 512;
constexpr uint32_t SORN_SM_VERSION = 1;
constexpr uint32_t SORN_SM_ERROR_BITS = 0x10000000;

constexpr uint32_t SORN_MBX_MAX_VFS = 64;
constexpr uint32_t SORN_MBX_TX_RETRIES = 2000;
constexpr uint32_t SORN_MBX_RETRY_DELAY_US = 500;
constexpr uint32_t SORN_MBX_DISCONNECT_BUDGET_US = 500;
constexpr uint32_t SORN_MBX_POLL_DELAY_US = 19;

// ---- FIFOs ----

void sorn_fifo_init(sorn_mbx_fifo* fifo, uint32_t* buffer, uint16_t size);
uint16_t sorn_fifo_used(const sorn_mbx_fifo* fifo);
uint16_t sorn_fifo_unused(const sorn_mbx_fifo* fifo);
bool sorn_fifo_empty(const sorn_mbx_fifo* fifo);
// Words of the message at the head (0 when empty).
uint16_t sorn_fifo_head_len(const sorn_mbx_fifo* fifo);
void sorn_fifo_drop_head(sorn_mbx_fifo* fifo);
void sorn_fifo_drop_all(sorn_mbx_fifo* fifo);
// Queues a whole message: -501 when it could never fit, -509 when there is no room now.
int32_t sorn_fifo_enqueue(sorn_mbx_fifo* fifo, const uint32_t* msg);

// ---- index arithmetic and CRC ----

uint16_t sorn_mbx_index_len(const sorn_mailbox* mbx, uint16_t from, uint16_t to);
uint16_t sorn_mbx_tail_add(const sorn_mailbox* mbx, uint16_t index, uint16_t n);
uint16_t sorn_mbx_tail_sub(const sorn_mailbox* mbx, uint16_t index, uint16_t n);
// Position in a half of the mailbox memory (1 to half_words - 1) of a data index.
uint16_t sorn_mbx_index_position(const sorn_mailbox* mbx, uint16_t index);
uint16_t sorn_mbx_crc(uint16_t seed, const void* data, uint32_t bytes);

// ---- the operations ----

int32_t sorn_mbx_register_handlers(sorn_mailbox* mbx, const sorn_msg_data* handlers);
int32_t sorn_pfvf_mbx_init(sorn_hw* hw, sorn_mailbox* mbx, const sorn_msg_data* handlers, uint8_t vf_index);
int32_t sorn_mbx_connect(sorn_hw* hw, sorn_mailbox* mbx);
void sorn_mbx_disconnect(sorn_hw* hw, sorn_mailbox* mbx);
bool sorn_mbx_rx_ready(sorn_mailbox* mbx);
bool sorn_mbx_tx_ready(sorn_mailbox* mbx, uint16_t words);
bool sorn_mbx_tx_complete(sorn_mailbox* mbx);
int32_t sorn_mbx_enqueue_tx(sorn_hw* hw, sorn_mailbox* mbx, const uint32_t* msg);
int32_t sorn_mbx_process(sorn_hw* hw, sorn_mailbox* mbx);
int32_t sorn_mbx_read(sorn_hw* hw, sorn_mailbox* mbx);
void sorn_mbx_write(sorn_hw* hw, sorn_mailbox* mbx);
int32_t sorn_mbx_validate_msg_hdr(sorn_mailbox* mbx);

int32_t sorn_sm_mbx_init(sorn_hw* hw, sorn_mailbox* mbx, const sorn_msg_data* handlers);
int32_t sorn_sm_mbx_connect(sorn_hw* hw, sorn_mailbox* mbx);
void sorn_sm_mbx_disconnect(sorn_hw* hw, sorn_mailbox* mbx);
int32_t sorn_sm_mbx_process(sorn_hw* hw, sorn_mailbox* mbx);
int32_t sorn_sm_mbx_validate_fifo_hdr(sorn_mailbox* mbx);
int32_t sorn_sm_mbx_receive(sorn_hw* hw, sorn_mailbox* mbx, uint16_t tail);
void sorn_sm_mbx_transmit(sorn_hw* hw, sorn_mailbox* mbx, uint16_t head);
