// The 40G RDMA engine's device record, its control queue pair (control QP), the control completion
// queue (CCQ), the completion event queues (CEQs) and the asynchronous event queue (AEQ): their
// records, init information, hardware layouts, registers, opcodes and operation tables.
#pragma once

#include <cstdint>

#include "brak_type.h"
#include "brakiw_osdep.h"
#include "brakiw_stats.h"
#include "brakiw_user.h"

struct brakiw_sc_dev;
struct brakiw_sc_cqp;
struct brakiw_sc_cq;
struct brakiw_sc_ceq;
struct brakiw_sc_aeq;

// Records of the operation tables and objects other parts of the engine define; the device only
// keeps pointers to them.
struct brakiw_pd_ops;
struct brakiw_priv_qp_ops;
struct brakiw_priv_cq_ops;
struct brakiw_mr_ops;
struct brakiw_hmc_ops;
struct brakiw_hmc_sd_entry;
struct brakiw_hmc_pble_info;
struct brakiw_vfdev;
struct brakiw_virtchnl_req;

// ---- registers (byte offsets in the register window; PF / VF) ----

constexpr uint32_t BRAKIW_PF_CQP_DB = 0x8000, BRAKIW_VF_CQP_DB = 0xBC00;
constexpr uint32_t BRAKIW_PF_CQP_TAIL = 0x8080, BRAKIW_VF_CQP_TAIL = 0xA000;
constexpr uint32_t BRAKIW_PF_CQP_ERRCODES = 0x8880, BRAKIW_VF_CQP_ERRCODES = 0x9C00;
constexpr uint32_t BRAKIW_PF_CQP_ADDR_HIGH = 0x8200, BRAKIW_VF_CQP_ADDR_HIGH = 0x9800;
constexpr uint32_t BRAKIW_PF_CQP_ADDR_LOW = 0x8180, BRAKIW_VF_CQP_ADDR_LOW = 0xAC00;
constexpr uint32_t BRAKIW_PF_CQP_STATUS = 0x8100, BRAKIW_VF_CQP_STATUS = 0xB800;
constexpr uint32_t BRAKIW_PF_CQ_ARM = 0x131080, BRAKIW_VF_CQ_ARM = 0xB400;
constexpr uint32_t BRAKIW_PF_CQ_ACK = 0x131100, BRAKIW_VF_CQ_ACK = 0xB000;
constexpr uint32_t BRAKIW_PF_AEQ_ALLOC = 0x131180, BRAKIW_VF_AEQ_ALLOC = 0xA400;
constexpr uint32_t BRAKIW_PCI_BAR_CONTROL = 0xBE484;  // bits 4-5: PE doorbell size (1 or 2)

constexpr uint64_t BRAKIW_PF_DB_OFFSET = 0x3F0000, BRAKIW_VF_DB_OFFSET = 0x10000;
constexpr uint32_t BRAKIW_CQP_TAIL_INDEX = 0x7FF;         // tail register bits 0-10
constexpr uint32_t BRAKIW_CQP_TAIL_ERROR = 0x80000000u;   // tail register bit 31

// ---- waits ----

constexpr uint32_t BRAKIW_POLL_TRIES = 100001;  // tries of every poll, 10 microseconds apart
constexpr uint32_t BRAKIW_POLL_DELAY_US = 10;
constexpr uint32_t BRAKIW_TAIL_TRIES_SHORT = 1000;       // CCQ destroy, shared HMC pages
constexpr uint32_t BRAKIW_TAIL_TRIES = 100000;           // SD updates, FPM query and commit
constexpr uint32_t BRAKIW_TAIL_TRIES_LONG = 1000000;     // resource profile

// ---- control-QP opcodes ----

constexpr uint8_t BRAKIW_CQP_OP_CREATE_QP = 0x00, BRAKIW_CQP_OP_MODIFY_QP = 0x01, BRAKIW_CQP_OP_DESTROY_QP = 0x02,
                  BRAKIW_CQP_OP_CREATE_CQ = 0x03, BRAKIW_CQP_OP_MODIFY_CQ = 0x04, BRAKIW_CQP_OP_DESTROY_CQ = 0x05,
                  BRAKIW_CQP_OP_ALLOC_STAG = 0x09, BRAKIW_CQP_OP_REG_MR = 0x0A, BRAKIW_CQP_OP_QUERY_STAG = 0x0B,
                  BRAKIW_CQP_OP_REG_SMR = 0x0C, BRAKIW_CQP_OP_DEALLOC_STAG = 0x0D,
                  BRAKIW_CQP_OP_MANAGE_LOC_MAC_IP_TABLE = 0x0E, BRAKIW_CQP_OP_MANAGE_ARP = 0x0F,
                  BRAKIW_CQP_OP_MANAGE_VF_PBLE_BP = 0x10, BRAKIW_CQP_OP_MANAGE_PUSH_PAGES = 0x11,
                  BRAKIW_CQP_OP_UPLOAD_CONTEXT = 0x13, BRAKIW_CQP_OP_ALLOCATE_LOC_MAC_IP_TABLE_ENTRY = 0x14,
                  BRAKIW_CQP_OP_MANAGE_HMC_PM_FUNC_TABLE = 0x15, BRAKIW_CQP_OP_CREATE_CEQ = 0x16,
                  BRAKIW_CQP_OP_DESTROY_CEQ = 0x18, BRAKIW_CQP_OP_CREATE_AEQ = 0x19, BRAKIW_CQP_OP_DESTROY_AEQ = 0x1B,
                  BRAKIW_CQP_OP_UPDATE_PE_SDS = 0x1F, BRAKIW_CQP_OP_QUERY_FPM_VALUES = 0x20,
                  BRAKIW_CQP_OP_COMMIT_FPM_VALUES = 0x21, BRAKIW_CQP_OP_FLUSH_WQES = 0x22,
                  BRAKIW_CQP_OP_MANAGE_APBVT = 0x23, BRAKIW_CQP_OP_NOP = 0x24, BRAKIW_CQP_OP_MANAGE_QUAD_HASH_TABLE = 0x25,
                  BRAKIW_CQP_OP_SUSPEND_QP = 0x29, BRAKIW_CQP_OP_RESUME_QP = 0x2A,
                  BRAKIW_CQP_OP_SHMC_PAGES_ALLOCATED = 0x2B, BRAKIW_CQP_OP_SET_HMC_RESOURCE_PROFILE = 0x2D;

// ---- hardware layouts ----

constexpr uint32_t BRAKIW_CQP_WQE_SIZE = 64;      // eight little-endian qwords, header = qword 3
constexpr uint32_t BRAKIW_CQP_CTX_SIZE = 64;
constexpr uint32_t BRAKIW_CQP_SD_BUF_SIZE = 128;  // the control QP's SD buffer, 256-byte aligned
constexpr uint32_t BRAKIW_CQP_SD_BUF_ALIGN = 256;
constexpr uint32_t BRAKIW_WQE_HEADER = 3;         // qword index of the header
constexpr uint32_t BRAKIW_CQP_MIN_SIZE = 4, BRAKIW_CQP_MAX_SIZE = 2048;
constexpr uint32_t BRAKIW_CCQ_MAX_ENTRIES = 0xFFFFF;
constexpr uint32_t BRAKIW_CEQ_MAX_ENTRIES = 131071;
constexpr uint32_t BRAKIW_AEQ_MAX_ENTRIES = 0x7FFFF;
constexpr uint32_t BRAKIW_CEQ_MAX_ID = 255;       // CEQ ids 0-255; a CCQ takes up to 256
constexpr uint32_t BRAKIW_CCQ_MAX_CEQ_ID = 256;
constexpr uint32_t BRAKIW_MAX_CEQS = 256;
constexpr uint32_t BRAKIW_MAX_PE_VFS = 32;
constexpr uint32_t BRAKIW_AEQ_MAX_RETURN = 255;
constexpr uint32_t BRAKIW_CQ_TYPE_CCQ = 4;
constexpr uint32_t BRAKIW_CCQ_SHADOW_ARM = 4;     // qword of the CCQ shadow area holding the arm word

constexpr uint64_t BRAKIW_WQE_VALID = uint64_t{1} << 63;
constexpr uint32_t BRAKIW_WQE_OPCODE_SHIFT = 32;
constexpr uint64_t BRAKIW_WQE_OPCODE_MASK = uint64_t{0x3F} << 32;

// The 15 object kinds of the host memory cache; the PBLEs are kind 14.
constexpr uint32_t BRAKIW_HMC_IW_MAX = 15;
constexpr uint32_t BRAKIW_HMC_IW_PBLE = 14;

// ---- host memory cache (the parts the queues look at) ----

struct brakiw_hmc_obj_info {
    uint64_t base;
    uint32_t max_cnt;
    uint32_t cnt;
    uint64_t size;
};

struct brakiw_hmc_sd_table {
    uint32_t sd_cnt;
    uint32_t use_cnt;  // valid SD entries
    brakiw_hmc_sd_entry* sd_entry;
    uint16_t* sd_indexes;
    brakiw_virt_mem sd_entry_mem;  // the block sd_entry lives in
};

struct brakiw_hmc_info {
    uint32_t tag;  // BRAKIW_TAG_HMC_INFO
    uint8_t hmc_fn_id;
    uint16_t first_sd_index;
    brakiw_hmc_obj_info* hmc_obj;  // BRAKIW_HMC_IW_MAX entries
    brakiw_hmc_sd_table sd_table;
};

// The firmware's limits of the device's own function.
struct brakiw_hmc_fpm_misc {
    uint32_t tag;  // BRAKIW_TAG_HMC_INFO once configured
    uint32_t max_ceqs;
    uint32_t max_sds;
    uint32_t xf_block_size;
    uint32_t q1_block_size;
    uint32_t ht_multiplier;
    uint32_t timer_bucket;
};

// ---- control QP ----

// The completion of one control-QP WQE.
struct brakiw_ccq_cqe_info {
    brakiw_sc_cqp* cqp;
    uint64_t scratch;
    uint32_t op_ret_val;
    uint16_t maj_err_code;
    uint16_t min_err_code;
    uint8_t op_code;
    uint8_t error;
};

// The segment-descriptor programming hook of the control QP.
struct brakiw_update_sds_info;
using brakiw_sds_hook = int32_t (*)(brakiw_sc_dev* dev, brakiw_update_sds_info* info);

struct brakiw_cqp_init_info {
    uint64_t host_ctx_pa;
    uint64_t sq_pa;
    brakiw_sc_dev* dev;
    void* sq;  // the ring: sq_size WQEs of 64 bytes in device-visible memory
    void* host_ctx;
    uint64_t* scratch_array;  // one word per ring slot
    uint32_t sq_size;
    uint8_t struct_ver;
    uint8_t en_datacenter_tcp;  // stored, not used
    uint8_t hmc_profile;        // 3 bits
    uint8_t enabled_vf_count;   // 6 bits
};

struct brakiw_sc_cqp {
    uint32_t tag;  // BRAKIW_TAG_QP
    uint64_t sq_pa;
    uint64_t host_ctx_pa;
    brakiw_sc_dev* dev;
    brakiw_dma_mem sdbuf;
    uint32_t head;
    uint32_t tail;
    uint32_t size;
    uint8_t* sq_base;
    void* host_ctx;
    uint64_t* scratch_array;
    uint8_t hw_sq_size;
    uint8_t polarity;
    uint8_t struct_ver;
    uint8_t en_datacenter_tcp;
    uint8_t hmc_profile;
    uint8_t enabled_vf_count;
    brakiw_sds_hook process_cqp_sds;  // null: no segment-descriptor programming is available
};

// ---- completion queues (the CCQ) ----

struct brakiw_ccq_init_info {
    uint64_t cq_pa;
    uint64_t shadow_area_pa;
    brakiw_sc_dev* dev;
    void* cq_base;
    void* shadow_area;
    void* pbl_list;
    uint32_t num_elem;
    uint32_t ceq_id;
    uint32_t shadow_read_threshold;  // qword 2 of the create WQE, 18 bits
    uint8_t ceqe_mask;               // header bit 48
    uint8_t ceq_id_valid;
    uint8_t tph_en;                  // header bit 60
    uint8_t tph_val;                 // qword 7
    uint8_t avoid_mem_cflct;         // 64-byte entries
    uint8_t virtual_map;
    uint8_t pbl_chunk_size;
    uint32_t first_pm_pbl_idx;
};

// A CQ record: the user-level part the completion readers use, then the privileged fields.
struct brakiw_sc_cq {
    brakiw_cq_uk cq_uk;  // for the CCQ: no arm doorbell, CQ id 0
    uint64_t cq_pa;
    uint64_t shadow_area_pa;
    brakiw_sc_dev* dev;
    void* pbl_list;
    uint32_t ceq_id;
    uint32_t shadow_read_threshold;
    uint8_t ceqe_mask;
    uint8_t virtual_map;
    uint8_t pbl_chunk_size;
    uint8_t cq_type;
    uint8_t ceq_id_valid;
    uint8_t tph_en;
    uint8_t tph_val;
    uint32_t first_pm_pbl_idx;
    uint8_t check_overflow;  // set by CQ modify
};

// ---- event queues ----

struct brakiw_ceq_init_info {
    void* ceqe_base;
    brakiw_sc_dev* dev;
    uint64_t ceqe_pa;
    void* pbl_list;
    uint32_t elem_cnt;
    uint32_t ceq_id;
    uint8_t virtual_map;
    uint8_t pbl_chunk_size;
    uint8_t tph_en;
    uint8_t tph_val;
    uint32_t first_pm_pbl_idx;
};

struct brakiw_sc_ceq {
    uint32_t tag;  // BRAKIW_TAG_CEQ
    void* ceqe_base;  // 8-byte entries
    brakiw_sc_dev* dev;
    uint64_t ceqe_pa;
    void* pbl_list;
    uint32_t ceq_id;
    uint32_t elem_cnt;
    uint32_t head;
    uint32_t tail;
    uint32_t size;
    uint8_t virtual_map;
    uint8_t pbl_chunk_size;
    uint8_t tph_en;
    uint8_t tph_val;
    uint32_t first_pm_pbl_idx;
    uint8_t polarity;
};

struct brakiw_aeq_init_info {
    uint64_t aeq_elem_pa;
    brakiw_sc_dev* dev;
    void* aeqe_base;  // 16-byte entries
    void* pbl_list;
    uint32_t elem_cnt;
    uint8_t virtual_map;
    uint8_t pbl_chunk_size;
    uint32_t first_pm_pbl_idx;
};

struct brakiw_sc_aeq {
    uint32_t tag;  // BRAKIW_TAG_AEQ
    uint64_t aeq_elem_pa;
    brakiw_sc_dev* dev;
    void* aeqe_base;
    void* pbl_list;
    uint32_t elem_cnt;
    uint32_t head;
    uint32_t tail;
    uint32_t size;
    uint8_t virtual_map;
    uint8_t pbl_chunk_size;
    uint32_t first_pm_pbl_idx;
    uint8_t polarity;
};

// One asynchronous event.
struct brakiw_aeqe_info {
    uint64_t compl_ctx;
    uint32_t qp_cq_id;
    uint16_t ae_id;
    uint16_t wqe_idx;
    uint8_t tcp_state;   // 4 bits
    uint8_t iwarp_state; // 3 bits
    uint8_t qp;
    uint8_t cq;
    uint8_t sq;
    uint8_t in_rdrsp_wr;
    uint8_t out_rdrsp;
    uint8_t ae_src_code;  // the 2-bit code
    uint8_t aeqe_overflow;  // bit 33
};

// ---- operation tables ----

struct brakiw_cqp_ops {
    int32_t (*cqp_init)(brakiw_sc_cqp* cqp, brakiw_cqp_init_info* info);
    int32_t (*cqp_create)(brakiw_sc_cqp* cqp, bool disable_pfpdus, uint16_t* maj_err, uint16_t* min_err);
    int32_t (*cqp_post_sq)(brakiw_sc_cqp* cqp);
    uint64_t* (*cqp_get_next_send_wqe)(brakiw_sc_cqp* cqp, uint64_t scratch);
    int32_t (*cqp_destroy)(brakiw_sc_cqp* cqp);
    int32_t (*poll_for_cqp_op_done)(brakiw_sc_cqp* cqp, uint8_t opcode, brakiw_ccq_cqe_info* info);
};

struct brakiw_ccq_ops {
    int32_t (*ccq_init)(brakiw_sc_cq* ccq, brakiw_ccq_init_info* info);
    int32_t (*ccq_create)(brakiw_sc_cq* ccq, uint64_t scratch, bool check_overflow, bool post_sq);
    int32_t (*ccq_destroy)(brakiw_sc_cq* ccq, uint64_t scratch, bool post_sq);
    int32_t (*ccq_create_done)(brakiw_sc_cq* ccq);
    int32_t (*ccq_get_cqe_info)(brakiw_sc_cq* ccq, brakiw_ccq_cqe_info* info);
    void (*ccq_arm)(brakiw_sc_cq* ccq);
};

struct brakiw_ceq_ops {
    int32_t (*ceq_init)(brakiw_sc_ceq* ceq, brakiw_ceq_init_info* info);
    int32_t (*ceq_create)(brakiw_sc_ceq* ceq, uint64_t scratch, bool post_sq);
    int32_t (*ceq_create_done)(brakiw_sc_ceq* ceq);
    int32_t (*ceq_destroy_done)(brakiw_sc_ceq* ceq);
    int32_t (*ceq_create_wait)(brakiw_sc_ceq* ceq, uint64_t scratch);
    int32_t (*ceq_destroy)(brakiw_sc_ceq* ceq, uint64_t scratch, bool post_sq);
    void* (*process_ceq)(brakiw_sc_dev* dev, brakiw_sc_ceq* ceq);
};

struct brakiw_aeq_ops {
    int32_t (*aeq_init)(brakiw_sc_aeq* aeq, brakiw_aeq_init_info* info);
    int32_t (*aeq_create)(brakiw_sc_aeq* aeq, uint64_t scratch, bool post_sq);
    int32_t (*aeq_destroy)(brakiw_sc_aeq* aeq, uint64_t scratch, bool post_sq);
    int32_t (*get_next_aeqe)(brakiw_sc_aeq* aeq, brakiw_aeqe_info* info);
    int32_t (*repost_aeq_entries)(brakiw_sc_dev* dev, uint32_t count);
    int32_t (*aeq_create_done)(brakiw_sc_aeq* aeq);
    int32_t (*aeq_destroy_done)(brakiw_sc_aeq* aeq);
};

extern const brakiw_cqp_ops iw_cqp_ops;
extern const brakiw_ccq_ops iw_ccq_ops;
extern const brakiw_ceq_ops iw_ceq_ops;
extern const brakiw_aeq_ops iw_aeq_ops;

struct brakiw_list_head {
    brakiw_list_head* next;
    brakiw_list_head* prev;
};

// ---- miscellaneous control-QP commands ----

constexpr uint32_t BRAKIW_MAX_PUSH_PAGE_INDEX = 4095;
constexpr uint32_t BRAKIW_MAX_ARP_INDEX = 4095;
constexpr uint32_t BRAKIW_MAX_PM_VF_INDEX = 126;

struct brakiw_cqp_manage_push_page_info {
    uint16_t push_idx;
    uint16_t qs_handle;
    uint8_t free_page;
};

struct brakiw_add_arp_cache_entry_info {
    uint8_t mac_addr[6];
    uint32_t reach_max;
    uint16_t arp_index;
    uint8_t permanent;
};

struct brakiw_apbvt_info {
    uint16_t port;
    uint8_t add;
};

struct brakiw_qhash_table_info {
    uint8_t manage;  // 2 bits
    uint8_t entry_type;  // 3 bits; 1: with source address and port
    uint8_t vlan_valid;
    uint8_t ipv4_valid;
    uint8_t mac_addr[6];
    uint16_t vlan_id;  // 12 bits
    uint32_t qp_num;   // 18 bits
    uint32_t dest_ip[4];
    uint32_t src_ip[4];
    uint16_t dest_port;
    uint16_t src_port;
};

struct brakiw_local_mac_ipaddr_entry_info {
    uint8_t mac_addr[6];
    uint8_t entry_idx;
};

struct brakiw_manage_vf_pble_info {
    uint32_t sd_index;
    uint16_t first_pd_index;
    uint16_t pd_entry_cnt;
    uint8_t inv_pd_ent;
    uint64_t pd_pl_pba;
};

// FPM query and commit buffers (128 bytes each).
struct brakiw_fpm_buffer {
    void* va;
    uint64_t pa;
};

// Wait types of the FPM commands.
constexpr uint8_t BRAKIW_CQP_WAIT_POLL_REGS = 1;
constexpr uint8_t BRAKIW_CQP_WAIT_POLL_CQ = 2;

struct brakiw_cqp_misc_ops {
    int32_t (*manage_push_page)(brakiw_sc_cqp* cqp, brakiw_cqp_manage_push_page_info* info, uint64_t scratch,
                                bool post_sq);
    int32_t (*manage_hmc_pm_func_table)(brakiw_sc_cqp* cqp, uint64_t scratch, uint8_t vf_index, bool free_pm_fcn,
                                        bool post_sq);
    int32_t (*set_hmc_resource_profile)(brakiw_sc_cqp* cqp, uint64_t scratch, uint8_t profile_type,
                                        uint8_t vf_count, bool post_sq, bool poll_registers);
    int32_t (*commit_fpm_values)(brakiw_sc_cqp* cqp, uint64_t scratch, uint8_t hmc_fn_id,
                                 brakiw_fpm_buffer* commit_buf, bool post_sq, uint8_t wait_type);
    int32_t (*query_fpm_values)(brakiw_sc_cqp* cqp, uint64_t scratch, uint8_t hmc_fn_id,
                                brakiw_fpm_buffer* query_buf, bool post_sq, uint8_t wait_type);
    int32_t (*static_hmc_pages_allocated)(brakiw_sc_cqp* cqp, uint64_t scratch, uint8_t hmc_fn_id, bool post_sq,
                                          bool poll_registers);
    int32_t (*add_arp_cache_entry)(brakiw_sc_cqp* cqp, brakiw_add_arp_cache_entry_info* info, uint64_t scratch,
                                   bool post_sq);
    int32_t (*delete_arp_cache_entry)(brakiw_sc_cqp* cqp, uint64_t scratch, uint16_t arp_index, bool post_sq);
    int32_t (*query_arp_cache_entry)(brakiw_sc_cqp* cqp, uint64_t scratch, uint16_t arp_index, bool post_sq);
    int32_t (*manage_apbvt_entry)(brakiw_sc_cqp* cqp, brakiw_apbvt_info* info, uint64_t scratch, bool post_sq);
    int32_t (*manage_qhash_table_entry)(brakiw_sc_cqp* cqp, brakiw_qhash_table_info* info, uint64_t scratch,
                                        bool post_sq);
    int32_t (*alloc_local_mac_ipaddr_entry)(brakiw_sc_cqp* cqp, uint64_t scratch, bool post_sq);
    int32_t (*add_local_mac_ipaddr_entry)(brakiw_sc_cqp* cqp, brakiw_local_mac_ipaddr_entry_info* info,
                                          uint64_t scratch, bool post_sq);
    int32_t (*delete_local_ipaddr_entry)(brakiw_sc_cqp* cqp, uint64_t scratch, uint8_t entry_idx,
                                          uint8_t ignore_ref_count, bool post_sq);
    int32_t (*cqp_nop)(brakiw_sc_cqp* cqp, uint64_t scratch, bool post_sq);
    int32_t (*commit_fpm_values_done)(brakiw_sc_cqp* cqp);
    int32_t (*query_fpm_values_done)(brakiw_sc_cqp* cqp);
    int32_t (*manage_hmc_pm_func_table_done)(brakiw_sc_cqp* cqp);
    int32_t (*suspend_qp)(brakiw_sc_cqp* cqp, void* qp, uint64_t scratch);
    int32_t (*resume_qp)(brakiw_sc_cqp* cqp, void* qp, uint64_t scratch);
};

struct brakiw_vf_cqp_ops {
    int32_t (*manage_vf_pble_bp)(brakiw_sc_cqp* cqp, brakiw_manage_vf_pble_info* info, uint64_t scratch,
                                 bool post_sq);
};

extern const brakiw_cqp_misc_ops iw_cqp_misc_ops;
extern const brakiw_vf_cqp_ops iw_vf_cqp_ops;

// ---- request backlog ----

// Command codes of a queued request.
enum : uint8_t {
    BRAKIW_OP_DELETE_LOCAL_MAC_IPADDR_ENTRY = 1,
    BRAKIW_OP_CEQ_DESTROY = 2,
    BRAKIW_OP_AEQ_DESTROY = 3,
    BRAKIW_OP_DELETE_ARP_CACHE_ENTRY = 4,
    BRAKIW_OP_MANAGE_APBVT_ENTRY = 5,
    BRAKIW_OP_CEQ_CREATE = 6,
    BRAKIW_OP_AEQ_CREATE = 7,
    BRAKIW_OP_ALLOC_LOCAL_MAC_IPADDR_ENTRY = 8,
    BRAKIW_OP_ADD_LOCAL_MAC_IPADDR_ENTRY = 9,
    BRAKIW_OP_MANAGE_QHASH_TABLE_ENTRY = 10,
    BRAKIW_OP_QP_MODIFY = 11,
    BRAKIW_OP_QP_UPLOAD_CONTEXT = 12,
    BRAKIW_OP_CQ_CREATE = 13,
    BRAKIW_OP_CQ_DESTROY = 14,
    BRAKIW_OP_QP_CREATE = 15,
    BRAKIW_OP_QP_DESTROY = 16,
    BRAKIW_OP_ALLOC_STAG = 17,
    BRAKIW_OP_MR_REG_NON_SHARED = 18,
    BRAKIW_OP_DEALLOC_STAG = 19,
    BRAKIW_OP_MW_ALLOC = 20,
    BRAKIW_OP_QP_FLUSH_WQES = 21,
    BRAKIW_OP_ADD_ARP_CACHE_ENTRY = 22,
    BRAKIW_OP_MANAGE_PUSH_PAGE = 23,
    BRAKIW_OP_UPDATE_PE_SDS = 24,
    BRAKIW_OP_MANAGE_HMC_PM_FUNC_TABLE = 25,
    BRAKIW_OP_SUSPEND = 26,
    BRAKIW_OP_RESUME = 27,
    BRAKIW_OP_MANAGE_VF_PBLE_BP = 28,
    BRAKIW_OP_QUERY_FPM_VALUES = 29,
    BRAKIW_OP_COMMIT_FPM_VALUES = 30,
    BRAKIW_OP_SIZE_CQP_STAT_ARRAY = 32,
};

// One queued command: its object, parameters and scratch word.
struct brakiw_cqp_request {
    brakiw_list_head list;
    uint8_t cqp_cmd;
    uint8_t post_sq;
    union {
        struct {
            brakiw_sc_cqp* cqp;
            uint64_t scratch;
            uint8_t entry_idx;
            uint8_t ignore_ref_count;
        } del_local_mac_entry;
        struct {
            brakiw_sc_cqp* cqp;
            uint64_t scratch;
        } alloc_local_mac_entry;
        struct {
            brakiw_sc_cqp* cqp;
            brakiw_local_mac_ipaddr_entry_info info;
            uint64_t scratch;
        } add_local_mac_entry;
        struct {
            brakiw_sc_ceq* ceq;
            uint64_t scratch;
        } ceq;
        struct {
            brakiw_sc_aeq* aeq;
            uint64_t scratch;
        } aeq;
        struct {
            brakiw_sc_cqp* cqp;
            uint64_t scratch;
            uint16_t arp_index;
        } del_arp;
        struct {
            brakiw_sc_cqp* cqp;
            brakiw_add_arp_cache_entry_info info;
            uint64_t scratch;
        } add_arp;
        struct {
            brakiw_sc_cqp* cqp;
            brakiw_apbvt_info info;
            uint64_t scratch;
        } apbvt;
        struct {
            brakiw_sc_cqp* cqp;
            brakiw_qhash_table_info info;
            uint64_t scratch;
        } qhash;
        struct {
            brakiw_sc_cqp* cqp;
            brakiw_cqp_manage_push_page_info info;
            uint64_t scratch;
        } push_page;
        struct {
            brakiw_sc_cqp* cqp;
            uint8_t vf_index;
            uint8_t free_pm_fcn;
            uint64_t scratch;
        } pm_func_table;
        struct {
            brakiw_sc_cqp* cqp;
            brakiw_manage_vf_pble_info info;
            uint64_t scratch;
        } vf_pble;
        struct {
            brakiw_sc_cqp* cqp;
            uint8_t hmc_fn_id;
            brakiw_fpm_buffer buf;
            uint64_t scratch;
        } fpm;
        // QP, CQ and memory-registration commands (brakiw_qp.h, brakiw_mr.h). The information
        // records they name stay the caller's, like the request itself, until it is performed.
        struct {
            struct brakiw_sc_qp* qp;
            struct brakiw_create_qp_info* info;
            uint64_t scratch;
        } qp_create;
        struct {
            struct brakiw_sc_qp* qp;
            struct brakiw_modify_qp_info* info;
            uint64_t scratch;
        } qp_modify;
        struct {
            struct brakiw_sc_qp* qp;
            uint64_t scratch;
            uint8_t first_flag;
            uint8_t second_flag;
        } qp_destroy;
        struct {
            struct brakiw_sc_qp* qp;
            struct brakiw_qp_flush_info* info;
            uint64_t scratch;
        } qp_flush;
        struct {
            brakiw_sc_dev* dev;
            struct brakiw_upload_context_info* info;
            uint64_t scratch;
        } qp_upload;
        struct {
            brakiw_sc_cq* cq;
            uint64_t scratch;
            uint8_t check_overflow;
        } cq;
        struct {
            brakiw_sc_dev* dev;
            struct brakiw_allocate_stag_info* info;
            uint64_t scratch;
        } alloc_stag;
        struct {
            brakiw_sc_dev* dev;
            struct brakiw_reg_ns_stag_info* info;
            uint64_t scratch;
        } mr_reg_non_shared;
        struct {
            brakiw_sc_dev* dev;
            struct brakiw_dealloc_stag_info* info;
            uint64_t scratch;
        } dealloc_stag;
        struct {
            brakiw_sc_dev* dev;
            uint64_t scratch;
            uint32_t mw_stag_index;
            uint16_t pd_id;
        } mw_alloc;
        struct {
            brakiw_sc_cqp* cqp;
            struct brakiw_sc_qp* qp;
            uint64_t scratch;
        } suspend_resume;
        struct {
            brakiw_sc_dev* dev;
            struct brakiw_update_sds_info* info;  // the caller's until performed
            uint64_t scratch;
        } update_sds;
    } in;
};

void brakiw_init_list_head(brakiw_list_head* head);
bool brakiw_list_empty(const brakiw_list_head* head);
void brakiw_list_add_tail(brakiw_list_head* entry, brakiw_list_head* head);
brakiw_list_head* brakiw_list_take_first(brakiw_list_head* head);  // null when empty
void brakiw_list_del(brakiw_list_head* entry);

int32_t brakiw_submit_cqp_request(brakiw_sc_dev* dev, brakiw_cqp_request* request);
int32_t brakiw_drain_cqp_backlog(brakiw_sc_dev* dev);
int32_t brakiw_exec_cqp_request(brakiw_sc_dev* dev, brakiw_cqp_request* request);

// ---- device ----

// The virtual-channel hooks: the caller's send callback and the receive handler of the function.
using brakiw_vchnl_send = int32_t (*)(brakiw_sc_dev* dev, uint32_t vf_id, uint8_t* msg, uint16_t len);
using brakiw_vchnl_recv = int32_t (*)(brakiw_sc_dev* dev, uint32_t vf_id, uint8_t* msg, uint16_t len);

struct brakiw_device_init_info {
    void* fpm_query_buf;
    uint64_t fpm_query_buf_pa;
    void* fpm_commit_buf;
    uint64_t fpm_commit_buf_pa;
    brakiw_hw* hw;
    uint64_t bar0;  // register window base address
    brakiw_vchnl_send vchnl_send;
    uint16_t qs_handle;
    uint16_t exception_lan_queue;
    uint8_t hmc_fn_id;
    uint8_t is_pf;
    uint32_t debug_mask;
};

struct brakiw_sc_dev {
    uint32_t tag;  // BRAKIW_TAG_DEVICE, set by device init
    brakiw_list_head cqp_cmd_head;  // the request backlog
    brak_lock cqp_lock;
    brakiw_dev_uk dev_uk;
    brakiw_dev_pestat hw_stats;
    void* fpm_query_buf;
    uint64_t fpm_query_buf_pa;
    void* fpm_commit_buf;
    uint64_t fpm_commit_buf_pa;
    brakiw_hw* hw;
    uint64_t db_addr;  // doorbell base address
    brakiw_hmc_info* hmc_info;
    brakiw_hmc_pble_info* pble_info;
    brakiw_vfdev* vf_dev[BRAKIW_MAX_PE_VFS];
    brakiw_sc_cqp* cqp;
    brakiw_sc_cq* ccq;
    brakiw_sc_aeq* aeq;
    brakiw_sc_ceq* ceq[BRAKIW_MAX_CEQS];
    const brakiw_cqp_ops* iw_cqp_ops;
    const brakiw_ccq_ops* iw_ccq_ops;
    const brakiw_ceq_ops* iw_ceq_ops;
    const brakiw_aeq_ops* iw_aeq_ops;
    const brakiw_pd_ops* iw_pd_ops;
    const brakiw_priv_qp_ops* iw_priv_qp_ops;
    const brakiw_priv_cq_ops* iw_priv_cq_ops;
    const brakiw_mr_ops* iw_mr_ops;
    const brakiw_cqp_misc_ops* iw_cqp_misc_ops;
    const brakiw_hmc_ops* iw_hmc_ops;
    const brakiw_vf_cqp_ops* iw_vf_cqp_ops;
    brakiw_hmc_fpm_misc hmc_fpm_misc;
    brakiw_vchnl_send vchnl_send;
    brakiw_vchnl_recv vchnl_recv;
    brakiw_virtchnl_req* vchnl_pending;  // a VF's request waiting for its answer
    uint32_t debug_mask;
    uint16_t qs_handle;
    uint16_t exception_lan_queue;
    uint8_t hmc_fn_id;
    uint8_t is_pf;
    uint64_t cqp_cmd_stats[BRAKIW_OP_SIZE_CQP_STAT_ARRAY];  // control-QP requests performed, by command code
};

// ---- entry points ----

int32_t brakiw_device_init(brakiw_sc_dev* dev, brakiw_device_init_info* info);

int32_t brakiw_sc_cqp_init(brakiw_sc_cqp* cqp, brakiw_cqp_init_info* info);
int32_t brakiw_sc_cqp_create(brakiw_sc_cqp* cqp, bool disable_pfpdus, uint16_t* maj_err, uint16_t* min_err);
int32_t brakiw_sc_cqp_post_sq(brakiw_sc_cqp* cqp);
uint64_t* brakiw_sc_cqp_get_next_send_wqe(brakiw_sc_cqp* cqp, uint64_t scratch);
int32_t brakiw_sc_cqp_destroy(brakiw_sc_cqp* cqp);
int32_t brakiw_sc_poll_for_cqp_op_done(brakiw_sc_cqp* cqp, uint8_t opcode, brakiw_ccq_cqe_info* info);
int32_t brakiw_cqp_wait_tail_advance(brakiw_sc_cqp* cqp, uint32_t tail, uint32_t count);
bool brakiw_cqp_ring_is_full(brakiw_sc_cqp* cqp);
// Present for a full driver; nothing here calls them.
void brakiw_preset_pe_registers(brakiw_sc_dev* dev);
uint8_t brakiw_encode_wq_size(uint32_t size, bool is_cqp);

int32_t brakiw_ccq_get_completion(brakiw_sc_cq* ccq, brakiw_ccq_cqe_info* info);
void brakiw_ccq_arm(brakiw_sc_cq* ccq);

// ---- helpers the command builders share ----

// Register offsets of the function of the device (PF or VF).
uint32_t brakiw_cqp_reg(const brakiw_sc_dev* dev, uint32_t pf_reg, uint32_t vf_reg);
uint32_t brakiw_rd32(brakiw_sc_dev* dev, uint32_t reg);
void brakiw_wr32(brakiw_sc_dev* dev, uint32_t reg, uint32_t value);
// Stores qword `index` of a WQE (or any descriptor) in device-visible memory, and reads it.
inline void brakiw_set_wqe_qword(void* base, uint32_t index, uint64_t value) {
    brakiw_set_qword(static_cast<uint8_t*>(base) + 8 * uint64_t{index}, value);
}
inline uint64_t brakiw_get_wqe_qword(const void* base, uint32_t index) {
    return brakiw_get_qword(static_cast<const uint8_t*>(base) + 8 * uint64_t{index});
}
// Writes the header qword last and, when `post`, rings the doorbell; the label goes to the dump hook.
void brakiw_cqp_finish_wqe(brakiw_sc_cqp* cqp, uint64_t* wqe, uint64_t header, const char* label, bool post);
// The header's opcode and valid bits for the control QP's current polarity.
uint64_t brakiw_cqp_header(const brakiw_sc_cqp* cqp, uint8_t opcode);
// Tail register of the control QP: the value before a post, and its error bit.
uint32_t brakiw_cqp_read_tail(brakiw_sc_cqp* cqp);
