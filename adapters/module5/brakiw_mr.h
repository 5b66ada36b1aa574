// The 40G RDMA engine's memory registration: the protection-domain record's init, the control-QP
// commands that allocate, register, query and free steering tags (STags) and memory windows, and
// the fast-register work request a QP posts on its own send queue.
#pragma once

#include <cstdint>

#include "brakiw_qp.h"

// Access rights that make a registration remotely reachable (header bit 53).
constexpr uint16_t BRAKIW_ACCESS_REMOTE_READ = 0x4, BRAKIW_ACCESS_REMOTE_WRITE = 0x8;
// Address type of a registration whose qword 0 is a virtual address.
constexpr uint32_t BRAKIW_ADDR_TYPE_VA_BASED = 1;
// Opcode of the fast-register WQE in the send queue's opcode space.
constexpr uint8_t BRAKIWQP_OP_FAST_REGISTER = 0x09;

struct brakiw_allocate_stag_info {
    uint64_t total_len;     // 46 bits
    uint32_t chunk_size;    // 2 bits
    uint32_t stag_idx;      // 24 bits
    uint32_t page_size;     // lowest bit
    uint16_t pd_id;         // 15 bits
    uint16_t access_rights; // 5 bits
    uint8_t remote_access;
    uint8_t use_hmc_fcn_index;
    uint8_t hmc_fcn_index;  // 6 bits
    uint8_t use_pf_rid;
};

struct brakiw_reg_ns_stag_info {
    uint64_t reg_addr_pa;
    uint64_t fbo;  // first-byte offset
    uint64_t va;
    uint64_t total_len;
    uint32_t page_size;
    uint32_t chunk_size;
    uint32_t first_pm_pbl_index;
    uint32_t addr_type;  // BRAKIW_ADDR_TYPE_VA_BASED or 0
    uint32_t stag_idx;
    uint16_t access_rights;
    uint16_t pd_id;
    uint8_t stag_key;
    uint8_t use_hmc_fcn_index;
    uint8_t hmc_fcn_index;
    uint8_t use_pf_rid;
};

struct brakiw_register_shared_stag {
    uint64_t va;
    uint32_t addr_type;
    uint32_t new_stag_idx;
    uint32_t parent_stag_idx;  // 24 bits
    uint16_t access_rights;
    uint16_t pd_id;
    uint8_t new_stag_key;
};

struct brakiw_dealloc_stag_info {
    uint32_t stag_idx;
    uint16_t pd_id;
    uint8_t mr;  // the STag names a memory region (header bit 43)
};

struct brakiw_fast_reg_stag_info {
    uint64_t wr_id;
    uint64_t reg_addr_pa;
    uint64_t fbo;
    uint64_t va;
    uint64_t total_len;
    uint32_t page_size;   // 2 bits
    uint32_t chunk_size;  // 2 bits
    uint32_t first_pm_pbl_index;
    uint32_t addr_type;
    uint32_t stag_idx;
    uint16_t access_rights;  // 5 bits
    uint8_t stag_key;
    uint8_t read_fence;   // header bit 61
    uint8_t local_fence;  // header bit 60
    uint8_t signaled;
};

struct brakiw_pd_ops {
    int32_t (*pd_init)(brakiw_sc_dev* dev, brakiw_sc_pd* pd, uint32_t pd_id);
};

struct brakiw_mr_ops {
    int32_t (*alloc_stag)(brakiw_sc_dev* dev, brakiw_allocate_stag_info* info, uint64_t scratch, bool post_sq);
    int32_t (*mr_reg_non_shared)(brakiw_sc_dev* dev, brakiw_reg_ns_stag_info* info, uint64_t scratch, bool post_sq);
    int32_t (*mr_reg_shared)(brakiw_sc_dev* dev, brakiw_register_shared_stag* info, uint64_t scratch, bool post_sq);
    int32_t (*dealloc_stag)(brakiw_sc_dev* dev, brakiw_dealloc_stag_info* info, uint64_t scratch, bool post_sq);
    int32_t (*query_stag)(brakiw_sc_dev* dev, uint64_t scratch, uint32_t stag_index, bool post_sq);
    int32_t (*mw_alloc)(brakiw_sc_dev* dev, uint64_t scratch, uint32_t mw_stag_index, uint16_t pd_id, bool post_sq);
};

extern const brakiw_pd_ops iw_pd_ops;
extern const brakiw_mr_ops iw_mr_ops;

int32_t iwarp_pd_init(brakiw_sc_dev* dev, brakiw_sc_pd* pd, uint32_t pd_id);
int32_t brakiw_sc_alloc_stag(brakiw_sc_dev* dev, brakiw_allocate_stag_info* info, uint64_t scratch, bool post_sq);
int32_t brakiw_sc_mr_reg_non_shared(brakiw_sc_dev* dev, brakiw_reg_ns_stag_info* info, uint64_t scratch,
                                    bool post_sq);
int32_t brakiw_sc_mr_reg_shared(brakiw_sc_dev* dev, brakiw_register_shared_stag* info, uint64_t scratch,
                                bool post_sq);
int32_t brakiw_sc_dealloc_stag(brakiw_sc_dev* dev, brakiw_dealloc_stag_info* info, uint64_t scratch, bool post_sq);
int32_t brakiw_sc_query_stag(brakiw_sc_dev* dev, uint64_t scratch, uint32_t stag_index, bool post_sq);
int32_t brakiw_sc_mw_alloc(brakiw_sc_dev* dev, uint64_t scratch, uint32_t mw_stag_index, uint16_t pd_id,
                           bool post_sq);
// Slot 10 of iw_priv_qp_ops; `info` is a brakiw_fast_reg_stag_info.
int32_t brakiw_sc_mr_fast_register(brakiw_sc_qp* qp, void* info, bool post_sq);
