// The 40G RDMA engine's privileged queue pair (QP) and completion queue (CQ) halves: their records
// and init information, the control-QP commands that create, modify, flush, destroy and upload
// QPs and create, modify and destroy CQs, and the special WQEs written into a QP's own send queue.
#pragma once

#include <cstdint>

#include "brakiw_type.h"

// Protection-domain record: the QP takes its device from it.
struct brakiw_sc_pd {
    uint32_t tag;  // BRAKIW_TAG_PD
    brakiw_sc_dev* dev;
    uint32_t pd_id;
};

// Doorbell registers of user-level queues (byte offsets in the register window; PF / VF).
constexpr uint32_t BRAKIW_PF_QP_DB = 0x138C00, BRAKIW_VF_QP_DB = 0xC000;

constexpr uint32_t BRAKIW_MAX_QP_ID = 0x3FFFF;
constexpr uint32_t BRAKIW_MAX_CQ_ID = 0x1FFFF;
constexpr uint32_t BRAKIW_QP_MARKER = 0xFFFFFFFFu;  // set by QP init
constexpr uint8_t BRAKIW_QP_STATE_TERMINATE = 5;   // the modify's next state that carries terminate actions

// ---- QP ----

// A QP record: the user-level part, then the privileged fields.
struct brakiw_sc_qp {
    brakiw_qp_uk qp_uk;
    brakiw_sc_dev* dev;
    brakiw_sc_pd* pd;
    uint64_t sq_pa;        // a PBLE index with virtual map
    uint64_t rq_pa;        // likewise
    uint64_t hw_host_ctx_pa;
    uint64_t q5_pa;        // qword 5 of every QP command
    uint64_t q18_pa;       // qword 18 of the host context
    void* caller_ptr;      // kept for the caller, not read
    uint32_t caller_value;
    uint32_t marker;       // BRAKIW_QP_MARKER after init
    uint16_t qs_handle;
    uint16_t exception_lan_queue;
    uint8_t ctx_value[2];  // host context qword 22 bits 0-7 and 8-15
    uint8_t pbl_chunk_size;
    uint8_t hw_sq_size;
    uint8_t hw_rq_size;
    uint8_t flags[4];      // host context qword 0 bits 31, 30, 28, 29
    uint8_t virtual_map;
    uint8_t sq_flush;
    uint8_t rq_flush;
};

struct brakiw_qp_init_info {
    brakiw_qp_uk_init_info qp_uk_init_info;
    brakiw_sc_pd* pd;
    void* caller_ptr;
    uint32_t caller_value;
    uint64_t sq_pa;
    uint64_t rq_pa;
    uint64_t host_ctx_pa;
    uint64_t q18_pa;
    uint64_t q5_pa;
    uint8_t ctx_value[2];
    uint8_t pbl_chunk_size;  // 0 means 1
    uint8_t flags[4];
    uint8_t virtual_map;
};

struct brakiw_create_qp_info {
    uint8_t next_iwarp_state;  // 3 bits
    uint8_t flags[5];          // header bits 42, 43, 47, 53, 59
};

struct brakiw_modify_qp_info {
    uint64_t unused[2];
    uint16_t new_mss;  // 14 bits
    uint8_t next_iwarp_state;
    uint8_t termlen;   // 4 bits
    // Header bits 42, 43, 47, 53, 59, 58, 55; two terminate actions; 44, 52, 46.
    uint8_t flags[12];
};

struct brakiw_qp_flush_info {
    uint16_t sq_minor_code;
    uint16_t sq_major_code;
    uint16_t rq_minor_code;
    uint16_t rq_major_code;
    uint16_t ae_code;
    uint8_t ae_source;  // 4 bits
    uint8_t sq;
    uint8_t rq;
    uint8_t userflushcode;
    uint8_t generate_ae;
};

struct brakiw_upload_context_info {
    uint64_t buf_pa;
    uint8_t second_flag;  // header bit 62
    uint8_t first_flag;   // header bit 61
    uint32_t qp_id;
    uint8_t qp_type;  // 4 bits
};

// ---- CQ (the record is brakiw_sc_cq) ----

struct brakiw_cq_init_info {
    brakiw_sc_dev* dev;
    uint64_t cq_base_pa;
    uint64_t shadow_area_pa;
    uint32_t ceq_id;
    uint32_t shadow_read_threshold;  // qword 2 of the create WQE
    uint8_t virtual_map;
    uint8_t ceqe_mask;  // header bit 48
    uint8_t pbl_chunk_size;
    uint32_t first_pm_pbl_idx;
    uint8_t ceq_id_valid;
    uint8_t tph_en;   // header bit 60
    uint8_t tph_val;  // qword 7
    uint8_t cq_type;  // 0 means 1
    brakiw_cq_uk_init_info cq_uk_init_info;
};

struct brakiw_modify_cq_info {
    uint64_t cq_pa;
    uint64_t unused;
    void* pbl_list;
    uint32_t ceq_id;
    uint32_t cq_size;
    uint32_t shadow_read_threshold;
    uint8_t virtual_map;
    uint8_t pbl_chunk_size;
    uint8_t check_overflow;
    uint8_t cq_resize;
    uint8_t ceq_change;
    uint8_t check_overflow_change;
    uint32_t first_pm_pbl_idx;
    uint8_t ceq_id_check;
};

// ---- QP host context (248 bytes, 31 qwords) ----

constexpr uint32_t BRAKIW_QP_CTX_SIZE = 248;

struct brakiw_tcp_offload_info {
    uint8_t ipv4;
    uint8_t no_nagle;
    uint8_t insert_vlan_tag;
    uint8_t time_stamp;
    uint8_t cwnd_inc_limit;  // 2 bits
    uint8_t drop_ooo_seg;
    uint8_t dup_ack_thresh;
    uint8_t ttl;
    uint8_t src_mac_addr_idx;  // 7 bits
    uint8_t avoid_stretch_ack;
    uint8_t tos;
    uint16_t src_port;
    uint16_t dst_port;
    uint32_t dest_ip_addr[4];
    uint32_t snd_mss;  // 14 bits
    uint16_t vlan_tag;
    uint16_t arp_idx;     // 12 bits
    uint32_t flow_label;  // 20 bits
    uint8_t wscale;
    uint8_t tcp_state;   // 4 bits
    uint8_t snd_wscale;  // 4 bits
    uint8_t rcv_wscale;  // 4 bits
    uint32_t time_stamp_recent;
    uint32_t time_stamp_age;
    uint32_t snd_nxt;
    uint32_t snd_wnd;
    uint32_t rcv_nxt;
    uint32_t rcv_wnd;
    uint32_t snd_max;
    uint32_t snd_una;
    uint32_t srtt;
    uint32_t rtt_var;
    uint32_t ss_thresh;
    uint32_t cwnd;
    uint32_t snd_wl1;
    uint32_t snd_wl2;
    uint32_t max_snd_window;
    uint8_t rexmit_thresh;  // 6 bits
    uint32_t local_ipaddr[4];
    uint8_t ignore_tcp_opt;
    uint8_t ignore_tcp_uns_opt;
};

struct brakiw_iwarp_offload_info {
    uint16_t rcv_mark_offset;  // 9 bits
    uint16_t snd_mark_offset;  // 9 bits
    uint16_t pd_id;            // 15 bits
    uint8_t ddp_ver;           // 2 bits
    uint8_t rdmap_ver;         // 2 bits
    uint8_t ord_size;          // 7 bits
    uint8_t ird_size;          // 2 bits
    uint8_t wr_rdresp_en;
    uint8_t rd_enable;
    uint8_t snd_mark_en;
    uint8_t rcv_mark_en;
    uint8_t bind_en;
    uint8_t fast_reg_en;
    uint8_t priv_mode_en;
    uint8_t unused;
    uint8_t iwarp_mode;  // lowest bit
    uint8_t align_hdrs;
    uint8_t rcv_no_mpa_crc;
    uint8_t last_byte_sent;
};

struct brakiw_qp_host_ctx_info {
    uint64_t qp_compl_ctx;
    brakiw_tcp_offload_info* tcp_info;
    brakiw_iwarp_offload_info* iwarp_info;
    uint32_t send_cq_num;  // 17 bits
    uint32_t rcv_cq_num;   // 17 bits
    uint16_t err_rq_idx;   // 10 bits
    uint8_t err_rq_idx_valid;
    uint8_t tcp_info_valid;
    uint8_t iwarp_info_valid;
};

// ---- operation tables ----

struct brakiw_priv_qp_ops {
    int32_t (*qp_init)(brakiw_sc_qp* qp, brakiw_qp_init_info* info);
    int32_t (*qp_create)(brakiw_sc_qp* qp, brakiw_create_qp_info* info, uint64_t scratch, bool post_sq);
    int32_t (*qp_modify)(brakiw_sc_qp* qp, brakiw_modify_qp_info* info, uint64_t scratch, bool post_sq);
    int32_t (*qp_destroy)(brakiw_sc_qp* qp, uint64_t scratch, bool first_flag, bool second_flag, bool post_sq);
    int32_t (*qp_flush_wqes)(brakiw_sc_qp* qp, brakiw_qp_flush_info* info, uint64_t scratch, bool post_sq);
    int32_t (*qp_upload_context)(brakiw_sc_dev* dev, brakiw_upload_context_info* info, uint64_t scratch,
                                 bool post_sq);
    int32_t (*qp_setctx)(brakiw_sc_qp* qp, uint64_t* qp_ctx, brakiw_qp_host_ctx_info* info);
    int32_t (*qp_send_lsmm)(brakiw_sc_qp* qp, uint64_t buf_pa, uint32_t size, uint32_t stag);
    int32_t (*qp_send_lsmm_nostag)(brakiw_sc_qp* qp, uint64_t buf_pa, uint32_t size);
    int32_t (*qp_send_rtt)(brakiw_sc_qp* qp, bool read);
    int32_t (*mr_fast_register)(brakiw_sc_qp* qp, void* info, bool post_sq);
};

struct brakiw_priv_cq_ops {
    int32_t (*cq_init)(brakiw_sc_cq* cq, brakiw_cq_init_info* info);
    int32_t (*cq_create)(brakiw_sc_cq* cq, uint64_t scratch, bool check_overflow, bool post_sq);
    int32_t (*cq_destroy)(brakiw_sc_cq* cq, uint64_t scratch, bool post_sq);
    int32_t (*cq_modify)(brakiw_sc_cq* cq, brakiw_modify_cq_info* info, uint64_t scratch, bool post_sq);
};

int32_t brakiw_sc_qp_init(brakiw_sc_qp* qp, brakiw_qp_init_info* info);
int32_t brakiw_sc_qp_setctx(brakiw_sc_qp* qp, uint64_t* qp_ctx, brakiw_qp_host_ctx_info* info);
int32_t iwarp_qp_destroy(brakiw_sc_qp* qp, uint64_t scratch, bool first_flag, bool second_flag, bool post_sq);
int32_t iwarp_cq_init(brakiw_sc_cq* cq, brakiw_cq_init_info* info);
int32_t iwarp_cq_create(brakiw_sc_cq* cq, uint64_t scratch, bool check_overflow, bool post_sq);
int32_t iwarp_cq_destroy(brakiw_sc_cq* cq, uint64_t scratch, bool post_sq);

extern const brakiw_priv_qp_ops iw_priv_qp_ops;
extern const brakiw_priv_cq_ops iw_priv_cq_ops;
