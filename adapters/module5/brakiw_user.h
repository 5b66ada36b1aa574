// The 40G RDMA engine's user-level queues: the QP record with its send queue (SQ) and receive
// queue (RQ) rings of work queue elements (WQEs) in device-visible memory, the CQ record with its
// ring of completion entries, the SRQ record the CQ poll reads, their operation tables, and the
// user-level device table through which the privileged QP and CQ set-up reach the two inits.
//
// Every qword of a WQE or completion entry is little-endian and is stored with one copy into
// device-visible memory (KopUtoKMemcpy) and read with KopKtoUMemcpy; a WQE's header (qword 3)
// is written last, its bit 63 the queue's current polarity.
#pragma once

#include <cstdint>

#include "brakiw_status.h"

// ---- WQE layout ----

constexpr uint32_t BRAKIW_SQ_SLOT_BYTES = 32;   // SQ slots; a WQE takes 1 to 4
constexpr uint32_t BRAKIW_SQ_LINE_BYTES = 128;  // a WQE never crosses a 128-byte line
constexpr uint32_t BRAKIW_MAX_FRAG_COUNT = 7;
constexpr uint32_t BRAKIW_MAX_INLINE_DATA = 112;
constexpr uint64_t BRAKIW_MAX_TOTAL_LENGTH = 0x7FC00000;
constexpr uint32_t BRAKIW_MAX_SQ_RING_SLOTS = 16384;
constexpr uint32_t BRAKIW_MAX_CQ_ENTRIES = 0xFFFFF;

// SQ opcodes (header bits 32-37).
constexpr uint8_t BRAKIWQP_OP_RDMA_WRITE = 0x00;
constexpr uint8_t BRAKIWQP_OP_RDMA_READ = 0x01;
constexpr uint8_t BRAKIWQP_OP_BIND_MW = 0x08;
constexpr uint8_t BRAKIWQP_OP_LOCAL_INVALIDATE = 0x0A;
constexpr uint8_t BRAKIWQP_OP_RDMA_READ_LOC_INV = 0x0B;
constexpr uint8_t BRAKIWQP_OP_NOP = 0x0C;
// Operation type of receive completions.
constexpr uint8_t BRAKIWQP_OP_RECEIVE = 7;

// Header (qword 3) fields of a WQE.
constexpr uint32_t BRAKIWQPSQ_OPCODE_SHIFT = 32;      // 6 bits
constexpr uint32_t BRAKIWQPSQ_ADDFRAGCNT_SHIFT = 38;  // 3 bits: fragment count - 1
constexpr uint32_t BRAKIWQPSQ_BIND_READ_SHIFT = 50;
constexpr uint32_t BRAKIWQPSQ_BIND_WRITE_SHIFT = 51;
constexpr uint32_t BRAKIWQPSQ_BIND_VA_SHIFT = 53;    // address type 1
constexpr uint32_t BRAKIWQPSQ_INLINELEN_SHIFT = 48;  // 7 bits
constexpr uint32_t BRAKIWQPSQ_PUSHWQE_SHIFT = 56;
constexpr uint32_t BRAKIWQPSQ_INLINEDATA_SHIFT = 57;
constexpr uint32_t BRAKIWQPSQ_READFENCE_SHIFT = 60;
constexpr uint32_t BRAKIWQPSQ_LOCALFENCE_SHIFT = 61;
constexpr uint32_t BRAKIWQPSQ_SIGCOMPL_SHIFT = 62;
constexpr uint32_t BRAKIWQPSQ_VALID_SHIFT = 63;

// Completion entry qword 3 fields.
constexpr uint32_t BRAKIWCQ_WQEIDX_SHIFT = 32;  // 14 bits
constexpr uint64_t BRAKIWCQ_WQEIDX_MASK = 0x3FFF;

// ---- rings ----

struct brakiw_ring {
    uint32_t head;
    uint32_t tail;
    uint32_t size;
};

// ---- work requests ----

// One fragment (16 bytes in a WQE: address, then length and STag).
struct brakiw_sge {
    uint64_t tag_off;
    uint32_t len;
    uint32_t stag;
};

struct brakiw_rdma_write_info {
    brakiw_sge* lo_sg_list;
    uint8_t num_lo_sges;
    uint64_t rem_addr;
    uint32_t rem_stag;
};

struct brakiw_rdma_read_info {
    uint64_t lo_addr;    // qword 0
    uint64_t lo_second;  // qword 1
    uint64_t rem_addr;
    uint32_t rem_stag;
};

struct brakiw_post_send {
    brakiw_sge* sg_list;
    uint8_t num_sges;
};

struct brakiw_inline_rdma_write_info {
    const void* data;
    uint32_t len;
    uint64_t rem_addr;
    uint32_t rem_stag;
};

struct brakiw_post_inline_send {
    const void* data;
    uint32_t len;
};

struct brakiw_inv_local_stag {
    uint32_t target_stag;
};

struct brakiw_bind_window {
    uint32_t mw_stag;
    uint32_t parent_stag;
    uint64_t bind_addr;
    uint64_t bind_len;
    uint8_t enable_reads;
    uint8_t enable_writes;
    uint32_t addressing_type;  // 1: the bind address is a virtual address
};

struct brakiw_post_sq_info {
    uint64_t wr_id;
    uint8_t op_type;  // send and inline send: the opcode (6 bits)
    uint8_t signaled;
    uint8_t read_fence;   // header bit 60
    uint8_t local_fence;  // header bit 61
    union {
        brakiw_rdma_write_info rdma_write;
        brakiw_rdma_read_info rdma_read;
        brakiw_post_send send;
        brakiw_inline_rdma_write_info inline_rdma_write;
        brakiw_post_inline_send inline_send;
        brakiw_inv_local_stag inv_local_stag;
        brakiw_bind_window bind_window;
    } op;
};

struct brakiw_post_rq_info {
    uint64_t wr_id;
    brakiw_sge* sg_list;
    uint8_t num_sges;
};

// ---- QP ----

struct brakiw_qp_uk;

// The QP operation table, in slot order.
struct brakiw_qp_uk_ops {
    void (*iw_qp_ring_doorbell)(brakiw_qp_uk* qp);
    void (*iw_qp_ring_push_db)(brakiw_qp_uk* qp, uint32_t wqe_index);
    int32_t (*iw_rdma_write)(brakiw_qp_uk* qp, brakiw_post_sq_info* info, bool post);
    int32_t (*iw_rdma_read)(brakiw_qp_uk* qp, brakiw_post_sq_info* info, bool local_inv, bool post);
    int32_t (*iw_send)(brakiw_qp_uk* qp, brakiw_post_sq_info* info, uint32_t stag_to_inv, bool post);
    int32_t (*iw_inline_rdma_write)(brakiw_qp_uk* qp, brakiw_post_sq_info* info, bool post);
    int32_t (*iw_inline_send)(brakiw_qp_uk* qp, brakiw_post_sq_info* info, uint32_t stag_to_inv, bool post);
    int32_t (*iw_stag_local_invalidate)(brakiw_qp_uk* qp, brakiw_post_sq_info* info, bool post);
    int32_t (*iw_mw_bind)(brakiw_qp_uk* qp, brakiw_post_sq_info* info, bool post);
    int32_t (*iw_post_receive)(brakiw_qp_uk* qp, brakiw_post_rq_info* info);
    int32_t (*iw_post_nop)(brakiw_qp_uk* qp, uint64_t wr_id, bool signaled, bool post);
};

extern const brakiw_qp_uk_ops iw_qp_uk_ops;

struct brakiw_qp_uk {
    uint32_t tag;                      // BRAKIW_TAG_QP
    uint8_t* sq_base;                  // 32-byte slots, device-visible
    uint8_t* rq_base;                  // rq_wqe_size_multiplier qwords per slot, device-visible
    volatile uint32_t* wqe_alloc_reg;  // doorbell register
    uint64_t* sq_wrtrk_array;          // work-request id of each SQ slot
    uint64_t* rq_wrid_array;           // work-request id of each RQ slot
    uint64_t* shadow_area;             // device-visible; qword 0 bits 0-13: the hardware's SQ position
    volatile uint32_t* push_db;        // push doorbell register; null without push
    uint8_t* push_wqe;                 // push page; null without push
    brakiw_ring sq_ring;
    brakiw_ring rq_ring;
    brakiw_ring initial_ring;  // head: the SQ head at the previous doorbell
    uint32_t qp_id;
    uint32_t sq_size;
    uint32_t rq_size;
    brakiw_qp_uk_ops ops;
    uint8_t rq_absent;  // set by the caller before init: the QP has no RQ
    uint8_t swqe_polarity;
    uint8_t rwqe_polarity;
    uint8_t rq_wqe_size;             // size code 0-2
    uint8_t rq_wqe_size_multiplier;  // RQ WQE size in qwords: 4, 8 or 16
    uint8_t max_sq_frag_cnt;
    uint8_t max_rq_frag_cnt;
    uint32_t nop_counter;  // header bits 0-31 of the padding NOPs, counted per QP
};

struct brakiw_qp_uk_init_info {
    uint8_t* sq;
    uint8_t* rq;
    volatile uint32_t* wqe_alloc_reg;
    uint64_t* shadow_area;
    uint64_t* sq_wrtrk_array;
    uint64_t* rq_wrid_array;
    volatile uint32_t* push_db;
    uint8_t* push_wqe;
    uint32_t qp_id;
    uint32_t sq_size;
    uint32_t rq_size;
    uint8_t max_sq_frag_cnt;
    uint8_t max_rq_frag_cnt;
};

// ---- CQ ----

// One completion, as the poll reports it.
struct brakiw_cq_poll_info {
    uint64_t wr_id;
    void* qp_handle;  // the QP record
    uint32_t bytes_xfered;
    uint32_t tcp_seq_num;  // qword 0 bits 32-39
    uint32_t qp_id;
    uint32_t inv_stag;     // immediate or invalidated STag
    uint32_t comp_status;  // 0 success, 1 error
    uint16_t major_err;    // 1 when the major code is nonzero
    uint16_t minor_err;    // the minor code
    uint8_t op_type;
    uint8_t stag_invalid_set;  // immediate valid (bit 53)
    uint8_t flag51;            // entry bit 51
    uint8_t error;             // entry bit 55
    uint8_t is_srq;
    uint8_t flag54;  // entry bit 54
};

struct brakiw_cq_uk;

constexpr uint32_t BRAKIW_CQ_COMPL_EVENT = 0;      // arm for the next completion
constexpr uint32_t BRAKIW_CQ_COMPL_SOLICITED = 1;  // arm for solicited completions only

// The CQ operation table, in slot order.
struct brakiw_cq_uk_ops {
    int32_t (*iw_cq_request_notification)(brakiw_cq_uk* cq, uint32_t notify_type);
    int32_t (*iw_cq_poll_completion)(brakiw_cq_uk* cq, brakiw_cq_poll_info* info, bool post);
    int32_t (*iw_cq_post_entries)(brakiw_cq_uk* cq, uint32_t count);
    int32_t (*iw_cq_clean)(void* qp, brakiw_cq_uk* cq);
};

extern const brakiw_cq_uk_ops iw_cq_uk_ops;

// The user-level part of a CQ record (the privileged fields follow it in the CQ record).
struct brakiw_cq_uk {
    uint32_t tag;                      // BRAKIW_TAG_CQ
    uint8_t* cq_base;                  // entries, device-visible
    volatile uint32_t* cqe_alloc_reg;  // arm doorbell register
    uint64_t* shadow_area;             // device-visible: qword 0 the head, qword 4 the arm word
    uint32_t cq_id;
    uint32_t cq_size;
    brakiw_ring cq_ring;
    uint8_t polarity;
    uint8_t avoid_mem_cflct;  // 64-byte entries
    brakiw_cq_uk_ops ops;
};

struct brakiw_cq_uk_init_info {
    volatile uint32_t* cqe_alloc_reg;
    uint8_t* cq_base;
    uint64_t* shadow_area;
    uint32_t cq_size;
    uint32_t cq_id;
    uint8_t avoid_mem_cflct;
};

// ---- SRQ (read by the CQ poll) ----

struct brakiw_srq_uk {
    uint32_t tag;  // BRAKIW_TAG_SRQ
    uint64_t* srq_wrid_array;
    uint8_t* srq_base;  // device-visible; each WQE holds its SRQ record's address in qword 1
    brakiw_ring srq_ring;
    uint32_t srq_wqe_size;  // bytes
};

// ---- user-level device table ----

struct brakiw_device_uk_ops {
    int32_t (*iwarp_cq_uk_init)(brakiw_cq_uk* cq, brakiw_cq_uk_init_info* info);
    int32_t (*iwarp_qp_uk_init)(brakiw_qp_uk* qp, brakiw_qp_uk_init_info* info);
};

struct brakiw_dev_uk {
    uint32_t tag;  // BRAKIW_TAG_DEVICE
    brakiw_device_uk_ops ops;
};

// ---- operations ----

// QP operations.
void brakiw_qp_ring_doorbell(brakiw_qp_uk* qp);
void brakiw_qp_ring_push_db(brakiw_qp_uk* qp, uint32_t wqe_index);
int32_t brakiw_rdma_write(brakiw_qp_uk* qp, brakiw_post_sq_info* info, bool post);
int32_t brakiw_rdma_read(brakiw_qp_uk* qp, brakiw_post_sq_info* info, bool local_inv, bool post);
int32_t brakiw_send(brakiw_qp_uk* qp, brakiw_post_sq_info* info, uint32_t stag_to_inv, bool post);
int32_t brakiw_inline_rdma_write(brakiw_qp_uk* qp, brakiw_post_sq_info* info, bool post);
int32_t brakiw_inline_send(brakiw_qp_uk* qp, brakiw_post_sq_info* info, uint32_t stag_to_inv, bool post);
int32_t brakiw_stag_local_invalidate(brakiw_qp_uk* qp, brakiw_post_sq_info* info, bool post);
int32_t brakiw_mw_bind(brakiw_qp_uk* qp, brakiw_post_sq_info* info, bool post);
int32_t brakiw_post_receive(brakiw_qp_uk* qp, brakiw_post_rq_info* info);
int32_t brakiw_qp_nop(brakiw_qp_uk* qp, uint64_t wr_id, bool signaled, bool post);

// Slots: the SQ slot of a WQE of size bytes (32, 64, 96 or 128; padding NOPs fill the rest of a
// 128-byte line it would cross) and the next RQ slot; null when the ring has no room (nothing
// taken then).
uint8_t* brakiw_get_next_sq_wqe(brakiw_qp_uk* qp, uint32_t* wqe_index, uint32_t wqe_size);
uint8_t* brakiw_get_next_rq_wqe(brakiw_qp_uk* qp, uint32_t* wqe_index);

// WQE sizes in bytes by fragment count and inline length.
int32_t brakiw_fragcnt_to_wqesize_sq(uint32_t frag_cnt, uint32_t* wqe_size);
int32_t brakiw_fragcnt_to_wqesize_rq(uint32_t frag_cnt, uint32_t* wqe_size);
int32_t brakiw_inline_data_size_to_wqesize(uint32_t data_size, uint32_t* wqe_size);

// Set-up.
int32_t brakiw_qp_uk_init(brakiw_qp_uk* qp, brakiw_qp_uk_init_info* info);
int32_t brakiw_cq_uk_init(brakiw_cq_uk* cq, brakiw_cq_uk_init_info* info);
int32_t brakiw_device_uk_init(brakiw_dev_uk* dev);
// A queue of size entries whose WQEs carry up to frag_cnt fragments: size a power of two of at
// least 4, size << shift at most 16384 slots; shift 0, 1 or 2 by fragment count.
int32_t brakiw_sq_size_check(uint32_t sq_size, uint8_t frag_cnt, uint8_t* shift);

// CQ operations.
int32_t brakiw_cq_request_notification(brakiw_cq_uk* cq, uint32_t notify_type);
int32_t brakiw_cq_poll_completion(brakiw_cq_uk* cq, brakiw_cq_poll_info* info, bool post);
inline int32_t iw_cq_poll_completion(brakiw_cq_uk* cq, brakiw_cq_poll_info* info, bool post) {
    return brakiw_cq_poll_completion(cq, info, post);
}
int32_t brakiw_cq_post_entries(brakiw_cq_uk* cq, uint32_t count);
int32_t brakiw_clean_cq(void* qp, brakiw_cq_uk* cq);

// Shared by the QP and CQ code: qword access to device-visible memory, and the number of 32-byte
// slots a WQE takes, read from its header.
uint64_t brakiw_get_qword(const uint8_t* address);
void brakiw_set_qword(uint8_t* address, uint64_t value);
uint32_t brakiw_wqe_slots(uint64_t header);
