// The 100G shared code's records: status numbers, the admin-command descriptor, control-queue
// records, device-visible blocks, lists and the hardware record of one PCI function.
#pragma once

#include <cstddef>
#include <cstdint>

#include "koptypes.h"

// ---- status numbers: 0 or a small negative number ----

constexpr int32_t HALV_SUCCESS = 0;
constexpr int32_t HALV_ERR_PARAM = -1;
constexpr int32_t HALV_ERR_NOT_IMPL = -2;
constexpr int32_t HALV_ERR_NOT_READY = -3;
constexpr int32_t HALV_ERR_NOT_SUPPORTED = -4;
constexpr int32_t HALV_ERR_BAD_PTR = -5;
constexpr int32_t HALV_ERR_INVAL_SIZE = -6;
constexpr int32_t HALV_ERR_TIMEOUT = -7;
constexpr int32_t HALV_ERR_DEVICE_NOT_SUPPORTED = -8;
constexpr int32_t HALV_ERR_RESET_FAILED = -9;
constexpr int32_t HALV_ERR_FW_API_VER = -10;
constexpr int32_t HALV_ERR_NO_MEMORY = -11;
constexpr int32_t HALV_ERR_CFG = -12;
constexpr int32_t HALV_ERR_OUT_OF_RANGE = -13;
constexpr int32_t HALV_ERR_ALREADY_EXISTS = -14;
constexpr int32_t HALV_ERR_DOES_NOT_EXIST = -15;
constexpr int32_t HALV_ERR_IN_USE = -16;
constexpr int32_t HALV_ERR_MAX_LIMIT = -17;
constexpr int32_t HALV_ERR_RESET_ONGOING = -18;
constexpr int32_t HALV_ERR_HW_TABLE = -19;
constexpr int32_t HALV_ERR_NVM = -50;
constexpr int32_t HALV_ERR_NVM_CHECKSUM = -51;
constexpr int32_t HALV_ERR_BUF_TOO_SHORT = -52;
constexpr int32_t HALV_ERR_NVM_BLANK_MODE = -53;
constexpr int32_t HALV_ERR_AQ_ERROR = -100;
constexpr int32_t HALV_ERR_AQ_TIMEOUT = -101;
constexpr int32_t HALV_ERR_AQ_FULL = -102;
constexpr int32_t HALV_ERR_AQ_NO_WORK = -103;
constexpr int32_t HALV_ERR_AQ_EMPTY = -104;
constexpr int32_t HALV_ERR_AQ_FW_CRITICAL = -105;
constexpr int32_t HALV_ERR_CSR_MAILBOX = -120;

// ---- firmware return codes the shared code acts on ----

constexpr uint16_t HALV_AQ_RC_EPERM = 1;
constexpr uint16_t HALV_AQ_RC_EBADOPCODE = 3;
constexpr uint16_t HALV_AQ_RC_EBUSY = 12;
constexpr uint16_t HALV_AQ_RC_EINVAL = 14;
constexpr uint16_t HALV_AQ_RC_ENOSYS = 17;

// ---- the admin-command descriptor ----

constexpr uint16_t HALV_AQ_FLAG_DD = 0x0001;
constexpr uint16_t HALV_AQ_FLAG_CMP = 0x0002;
constexpr uint16_t HALV_AQ_FLAG_ERR = 0x0004;
constexpr uint16_t HALV_AQ_FLAG_LB = 0x0200;
constexpr uint16_t HALV_AQ_FLAG_RD = 0x0400;
constexpr uint16_t HALV_AQ_FLAG_BUF = 0x1000;
constexpr uint16_t HALV_AQ_FLAG_SI = 0x2000;

// Buffers above this many bytes carry the LB flag.
constexpr uint32_t HALV_AQ_LARGE_BUF = 512;

constexpr uint16_t halv_aqc_opc_get_ver = 0x0001;
constexpr uint16_t halv_aqc_opc_q_shutdown = 0x0003;
constexpr uint16_t halv_aqc_opc_set_pf_context = 0x0004;
constexpr uint16_t halv_aqc_opc_nvm_update = 0x0703;
constexpr uint16_t halv_aqc_opc_nvm_write_activate = 0x0707;

// 32 bytes. The header words are kept in host order; the parameter area (descriptor bytes
// 16-31) holds the command's own fields in the device's little-endian byte order. The record
// crosses to the device only through halv_desc_to_wire / halv_desc_from_wire.
#pragma pack(push, 1)
struct halv_aq_desc {
    uint16_t flags;
    uint16_t opcode;
    uint16_t datalen;
    uint16_t retval;
    uint32_t cookie_high;
    uint32_t cookie_low;
    uint8_t params[16];  // param0, param1, addr_high, addr_low as little-endian words
};
#pragma pack(pop)
static_assert(sizeof(halv_aq_desc) == 32);
static_assert(offsetof(halv_aq_desc, params) == 16);

constexpr uint32_t HALV_AQ_DESC_SIZE = sizeof(halv_aq_desc);
constexpr uint32_t HALV_AQ_DESC_WORDS = HALV_AQ_DESC_SIZE / 4;

// Descriptor byte offsets of the parameter words.
constexpr uint32_t HALV_AQ_PARAM0 = 16;
constexpr uint32_t HALV_AQ_PARAM1 = 20;
constexpr uint32_t HALV_AQ_ADDR_HIGH = 24;
constexpr uint32_t HALV_AQ_ADDR_LOW = 28;

// Little-endian words of the parameter area (byte offset 16-28 in the descriptor).
inline uint32_t halv_desc_param(const halv_aq_desc* desc, uint32_t offset) {
    const uint8_t* p = desc->params + (offset - HALV_AQ_PARAM0);
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void halv_desc_set_param(halv_aq_desc* desc, uint32_t offset, uint32_t value) {
    uint8_t* p = desc->params + (offset - HALV_AQ_PARAM0);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The descriptor as the device sees it: eight 32-bit words, word i holding bytes 4i-4i+3.
inline uint32_t halv_desc_word(const halv_aq_desc* desc, uint32_t index) {
    switch (index) {
        case 0:
            return uint32_t{desc->flags} | uint32_t{desc->opcode} << 16;
        case 1:
            return uint32_t{desc->datalen} | uint32_t{desc->retval} << 16;
        case 2:
            return desc->cookie_high;
        case 3:
            return desc->cookie_low;
        default:
            return halv_desc_param(desc, index * 4);
    }
}
inline void halv_desc_set_word(halv_aq_desc* desc, uint32_t index, uint32_t value) {
    switch (index) {
        case 0:
            desc->flags = static_cast<uint16_t>(value);
            desc->opcode = static_cast<uint16_t>(value >> 16);
            break;
        case 1:
            desc->datalen = static_cast<uint16_t>(value);
            desc->retval = static_cast<uint16_t>(value >> 16);
            break;
        case 2:
            desc->cookie_high = value;
            break;
        case 3:
            desc->cookie_low = value;
            break;
        default:
            halv_desc_set_param(desc, index * 4, value);
            break;
    }
}
// The 32 device bytes of a descriptor, and back.
inline void halv_desc_to_wire(const halv_aq_desc* desc, uint8_t* wire) {
    for (uint32_t i = 0; i < HALV_AQ_DESC_WORDS; ++i) {
        const uint32_t word = halv_desc_word(desc, i);
        for (uint32_t b = 0; b < 4; ++b) wire[4 * i + b] = static_cast<uint8_t>(word >> (8 * b));
    }
}
inline void halv_desc_from_wire(halv_aq_desc* desc, const uint8_t* wire) {
    for (uint32_t i = 0; i < HALV_AQ_DESC_WORDS; ++i) {
        const uint8_t* p = wire + 4 * i;
        halv_desc_set_word(desc, i, uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
    }
}

// ---- shared-code memory and lists ----

// One block of device-visible memory.
struct halv_dma_mem {
    void* va;
    uint64_t pa;
    uint64_t size;
};

// Copy directions of halv_memcpy and halv_memdup, fill directions of halv_memset.
enum halv_memcpy_type : uint32_t {
    HALV_NONDMA_TO_NONDMA = 0,
    HALV_NONDMA_TO_DMA = 1,
    HALV_DMA_TO_DMA = 2,
    HALV_DMA_TO_NONDMA = 3,
};
enum halv_memset_type : uint32_t {
    HALV_NONDMA_MEM = 0,
    HALV_DMA_MEM = 1,
};

// A circular list node; a head is a node of its own.
struct halv_list_entry {
    halv_list_entry* next;
    halv_list_entry* prev;
};

// The shared code's locks exist in form only: the lock hooks do nothing.
struct halv_lock {
    void* handle;
};

// ---- control queues ----

struct halv_send_details {
    uint64_t cookie;  // the descriptor's cookie words, high word first
    uint8_t postpone;
    uint8_t is_reply;
    halv_aq_desc* writeback;  // receives the ring descriptor's write-back copy, or null
};

struct halv_ctl_q_ring {
    halv_dma_mem* buffers;  // count device-visible buffers, one per slot
    halv_dma_mem descriptors;
    halv_send_details* details;  // send ring only
    uint16_t count;              // 0: the ring is down
    uint16_t next_post;
    uint16_t next_reclaim;
    uint32_t reg_head;
    uint32_t reg_tail;
    uint32_t reg_len;
    uint32_t reg_base_high;
    uint32_t reg_base_low;
    uint32_t len_count_mask;
    uint32_t len_enable_mask;
    uint32_t len_critical_mask;
    uint32_t head_index_mask;
};

struct halv_ctl_q_info {
    uint32_t kind;
    halv_ctl_q_ring recv;
    halv_ctl_q_ring send;
    uint32_t poll_limit;
    uint16_t recv_entries;
    uint16_t send_entries;
    uint16_t recv_buf_size;
    uint16_t send_buf_size;
    uint32_t last_fw_status;
    halv_lock send_lock;
    halv_lock recv_lock;
};

struct halv_ctl_q_event {
    halv_aq_desc desc;
    uint16_t data_len;
    uint16_t buf_size;
    uint8_t* buf;
};

// Control-queue kinds.
constexpr uint32_t HALV_CTL_Q_ADMIN = 1;
constexpr uint32_t HALV_CTL_Q_KIND2 = 2;
constexpr uint32_t HALV_CTL_Q_SB = 3;
constexpr uint32_t HALV_CTL_Q_ADMIN_DIRECT = 4;
constexpr uint32_t HALV_CTL_Q_SB_ALT = 5;
constexpr uint32_t HALV_CTL_Q_KIND6 = 6;
constexpr uint32_t HALV_CTL_Q_KIND7 = 7;
constexpr uint32_t HALV_CTL_Q_KIND8 = 8;
constexpr uint32_t HALV_CTL_Q_KIND9 = 9;

// The hardware record's seven control-queue records, in order.
constexpr uint32_t HALV_CTL_Q_RECORDS = 7;
constexpr uint32_t HALV_CQ_ADMIN = 0;
constexpr uint32_t HALV_CQ_SB = 1;
constexpr uint32_t HALV_CQ_KIND2 = 2;
constexpr uint32_t HALV_CQ_KIND6 = 3;
constexpr uint32_t HALV_CQ_KIND7 = 4;
constexpr uint32_t HALV_CQ_KIND8 = 5;
constexpr uint32_t HALV_CQ_KIND9 = 6;

// ---- package versions ----

// A package, segment or metadata version (4 bytes), printed "%d.%d.%d.%d".
struct halv_pkg_ver {
    uint8_t major;
    uint8_t minor;
    uint8_t update;
    uint8_t draft;
};
static_assert(sizeof(halv_pkg_ver) == 4);
// Package names kept in the hardware record (28 bytes filled), and the bytes of a segment ID kept.
constexpr uint32_t HALV_PKG_NAME_SIZE = 32;
constexpr uint32_t HALV_PKG_SEG_ID_COPY = 28;

// ---- the hardware record ----

constexpr uint32_t HALV_MAX_PORTS = 21;
constexpr uint32_t HALV_MAX_VSI = 768;

struct halv_hw;
struct halv_sched_node;
struct halv_switch_info;
struct halv_vsi_ctx;
struct halv_seg;              // the package's device segment (halv_flexpak)
struct halv_blk_info;         // a flexible-pipeline block record (halv_flex_pipe.h)
struct halv_aqc_layer_props;  // a scheduler layer's properties (halv_sched.h)

// Transmit scheduler limits shared by the port and hardware records.
constexpr uint32_t HALV_MAX_TRAFFIC_CLASS = 8;
constexpr uint32_t HALV_TXSCHED_MAX_LAYERS = 9;
// Flexible-pipeline blocks.
constexpr uint32_t HALV_BLK_COUNT = 5;

// Bandwidth settings of a scheduler node remembered for replay. Bits of flags: 0 priority, 1 CIR
// limit, 2 CIR weight, 3 EIR limit, 4 EIR weight, 5 shared limit. Bandwidths in Kbps.
struct halv_bw_settings {
    uint32_t flags;
    uint8_t priority;
    uint32_t cir_bw;
    uint16_t cir_weight;
    uint32_t eir_bw;
    uint16_t eir_weight;
    uint32_t shared_bw;
};

// ---- link and PHY ----

// A port's link information as the last link-status answer gave it.
struct halv_link_status {
    uint64_t phy_type_low;
    uint64_t phy_type_high;
    uint8_t topo_status;
    uint16_t max_frame;
    uint16_t link_speed;
    uint8_t link_cfg_err;
    uint8_t lse_ena;
    uint8_t link_info;  // bit 0 link up, bit 6 media available
    uint8_t an_info;    // bits 5 and 6 the pause bits
    uint8_t ext_info;
    uint8_t fec_info;
    uint8_t pacing;
    uint8_t module_type[3];
};

// The PHY configuration sent with the set-PHY-configuration command (24 device bytes).
#pragma pack(push, 1)
struct halv_aqc_set_phy_cfg_data {
    uint64_t phy_type_low;
    uint64_t phy_type_high;
    uint8_t caps;
    uint8_t low_power_ctrl_an;
    uint16_t eee_cap;
    uint16_t eeer_value;
    uint8_t link_fec_opt;
    uint8_t module_compliance_enforcement;
};
#pragma pack(pop)
static_assert(sizeof(halv_aqc_set_phy_cfg_data) == 24);

// DCB configuration (halv_dcb): ETS tables, PFC, applications and the DCBX version.
constexpr uint32_t HALV_DCBX_MAX_APPS = 64;
constexpr uint32_t HALV_DSCP_NUM_VAL = 64;
struct halv_dcb_ets_cfg {
    uint8_t willing;
    uint8_t cbs;  // credit-based shaper
    uint8_t maxtcs;
    uint8_t prio_table[HALV_MAX_TRAFFIC_CLASS];
    uint8_t tcbw_table[HALV_MAX_TRAFFIC_CLASS];
    uint8_t tsa_table[HALV_MAX_TRAFFIC_CLASS];  // 0 strict priority, 2 ETS
};
struct halv_dcb_app_priority_table {
    uint16_t prot_id;
    uint8_t priority;
    uint8_t selector;
};
struct halv_dcbx_cfg {
    uint32_t app_count;
    uint32_t cee_tlv_status;
    halv_dcb_ets_cfg ets_cfg;
    halv_dcb_ets_cfg ets_rec;
    uint8_t pfc_willing;
    uint8_t pfc_mbc;
    uint8_t pfc_cap;
    uint8_t pfc_ena;
    uint8_t dscp_mode;
    halv_dcb_app_priority_table app_table[HALV_DCBX_MAX_APPS];
    uint8_t dscp_to_up[HALV_DSCP_NUM_VAL];
    uint8_t dcbx_version;  // 1 CEE, 2 IEEE
    uint8_t app_non_willing;
};

// One logical port. The link, PHY-configuration and DCB records join it with the code that
// fills them.
struct halv_port_info {
    halv_sched_node* root;
    halv_hw* hw;
    uint32_t last_node_teid;
    uint16_t sw_id;
    uint16_t pf_vf_num;
    uint8_t port_state;
    uint8_t lport;
    uint32_t fc_mode;
    uint32_t req_fc_mode;
    uint8_t lan_addr[6];
    uint8_t perm_addr[6];
    halv_link_status link_info;
    halv_link_status link_info_old;
    uint64_t phy_types_media[2];
    uint32_t media_type;
    uint8_t get_link_info;
    uint32_t last_fc_mode;
    halv_aqc_set_phy_cfg_data phy_cfg;
    halv_lock sched_lock;
    uint8_t dcbx_status;
    // DCB (halv_dcb): the local, desired and remote configurations.
    halv_dcbx_cfg local_dcbx_cfg;
    halv_dcbx_cfg desired_dcbx_cfg;
    halv_dcbx_cfg remote_dcbx_cfg;
    uint8_t port_flags;
    uint8_t phys_port;
    // Transmit scheduler (halv_sched): 1 while the port's tree is built; the heads of the sibling
    // chains, one per traffic class and layer.
    uint8_t sched_ready;
    halv_sched_node* sib_head[HALV_MAX_TRAFFIC_CLASS][HALV_TXSCHED_MAX_LAYERS];
    // The bandwidth settings of the root and of each traffic-class node, remembered for replay.
    halv_bw_settings root_node_bw_t_info;
    halv_bw_settings tc_node_bw_t_info[HALV_MAX_TRAFFIC_CLASS];
    // Logical-port pruning (halv_switch): the port's pruning rule, its prune list and the VSI
    // handles in that list; all zero while the port has no pruning rule.
    uint8_t prune_rule_present;
    uint16_t prune_rule_idx;
    uint16_t prune_list_id;
    uint64_t pruned_vsis[HALV_MAX_VSI / 64];
};

// ---- NVM layout and versions ----

struct halv_orom_info {
    uint8_t major;
    uint8_t patch;
    uint16_t build;
    uint32_t security_rev;
};

struct halv_nvm_version {
    uint32_t eetrack;
    uint32_t security_rev;
    uint8_t major;
    uint8_t minor;
};

// Values of the netlist module's identification block, named after their byte offset in it.
struct halv_netlist_ident {
    uint32_t ident_4;
    uint32_t ident_8;
    uint32_t ident_12;
    uint32_t ident_16;
    uint32_t ident_48;
    uint16_t ident_94;
};

// Where the two banks of each banked module lie (bytes) and which bank is active (1 or 2).
struct halv_bank_info {
    uint32_t nvm_offset;
    uint32_t nvm_area_size;
    uint32_t orom_offset;
    uint32_t orom_area_size;
    uint32_t netlist_offset;
    uint32_t netlist_area_size;
    uint32_t nvm_active;
    uint32_t orom_active;
    uint32_t netlist_active;
};

struct halv_nvm_info {
    halv_orom_info orom_version;
    halv_nvm_version nvm_version;
    halv_netlist_ident netlist_ident;
    halv_bank_info bank_layout;
    uint16_t shadow_words;  // shadow-RAM size in words
    uint32_t flash_bytes;
    uint8_t blank_mode;  // no NVM resource is requested while set
};

// ---- firmware log ----

constexpr uint32_t HALV_FWLOG_MODULES = 32;

// One log module's setting, as the firmware log commands carry it (4 bytes).
#pragma pack(push, 1)
struct halv_fwlog_module_entry {
    uint16_t module_id;  // 0-31
    uint8_t log_level;   // 0-4
    uint8_t reserved;
};
#pragma pack(pop)
static_assert(sizeof(halv_fwlog_module_entry) == 4);

// Bits of halv_fwlog_cfg::options.
constexpr uint16_t HALV_FWLOG_OPTION_ARQ_ENA = 0x1;
constexpr uint16_t HALV_FWLOG_OPTION_UART_ENA = 0x2;
constexpr uint16_t HALV_FWLOG_OPTION_REGISTER_ON_INIT = 0x4;
constexpr uint16_t HALV_FWLOG_OPTION_IS_REGISTERED = 0x8;

struct halv_fwlog_cfg {
    halv_fwlog_module_entry module_entries[HALV_FWLOG_MODULES];
    uint16_t options;
    uint16_t log_resolution;  // 1-128
};

// ---- device and function capabilities ----

// What the device and function capability lists share.
struct halv_hw_common_caps {
    uint64_t wr_csr_prot;
    uint32_t switching_mode;
    uint32_t mgmt_mode;
    uint32_t mgmt_protocols_mctp;
    uint32_t os2bmc;
    uint32_t valid_functions;
    uint32_t active_tc_bitmap;
    uint32_t maxtc;
    uint32_t rss_table_size;
    uint32_t rss_table_entry_width;
    uint32_t num_rxq;
    uint32_t rxq_first_id;
    uint32_t num_txq;
    uint32_t txq_first_id;
    uint32_t num_msix_vectors;
    uint32_t msix_vector_first_id;
    uint32_t max_mtu;
    uint32_t num_wol_proxy_fltr;
    uint32_t wol_proxy_vsi_seid;
    uint32_t led_pin_num;
    uint32_t sdp_pin_num;
    uint8_t led[12];
    uint8_t sdp[8];
    uint8_t evb_802_1_qbg;
    uint8_t evb_802_1_qbh;
    uint8_t dcb;
    uint8_t iscsi;
    uint8_t ieee_1588;
    uint8_t mgmt_cem;
    uint8_t apm_wol_support;
    uint8_t wol_flag_b1;
    uint8_t wol_flag_b2;
    uint8_t inline_ipsec;
    uint16_t nvm_word_address[3];
    uint16_t nvm_value[3];
    uint32_t orom_ver;
    uint32_t base_release_ver_major;
    uint32_t base_release_ver_type;
    uint32_t base_release_ver_iana;
    uint8_t update_pending_nvm;
    uint8_t update_pending_orom;
    uint8_t update_pending_netlist;
    uint8_t fw_lockdown_support;
    uint8_t fw_lockdown_status;
    uint8_t sec_rev_disabled;
    uint8_t update_disabled;
    uint8_t nvm_unified_update;
    uint8_t netlist_auth;
    uint8_t pcie_reset_avoidance;
    uint8_t reset_restrict_support;
    uint32_t ext_topo_dev_img_ver_high[4];
    uint32_t ext_topo_dev_img_ver_low[4];
    uint8_t ext_topo_dev_img_part_num[4];
    uint8_t ext_topo_dev_img_load_en[4];
    uint8_t ext_topo_dev_img_prog_en[4];
    uint8_t cap85_ena;
    uint8_t orom_recovery_update;
};

struct halv_hw_dev_caps {
    halv_hw_common_caps common_cap;
    uint32_t num_vsi_allocd_to_host;
    uint32_t tmr_own_map;
    uint8_t tmr0_owner;
    uint8_t tmr1_owner;
    uint8_t ts_dev_flags;  // bit 0 tmr0_owned, 1 tmr1_owned, 2 enabled, 3 tmr0_ena, 4 tmr1_ena, 5 ts_ll_read
    uint32_t num_funcs;
    uint8_t num_lports;
    uint32_t ena_lports;
    uint8_t lport_groups;
    uint32_t nac_topo;  // bit 0 is_primary, bit 1 is_dual
    uint8_t nac_topo_id;
};

struct halv_hw_func_caps {
    halv_hw_common_caps common_cap;
    uint32_t guar_num_vsi;
    uint32_t clk_freq;
    // bit 0 clk_src, 1 tmr_index_assoc, 2 enabled, 3 tmr_index_owned, 4 src_tmr_owned, 5 tmr_ena
    uint8_t ts_func_flags;
};

// ---- tunnel ports ----

struct halv_boost_tcam_entry;  // an 88-byte boost TCAM entry of the package (halv_flexpak)

constexpr uint32_t HALV_TUNNEL_MAX_ENTRIES = 16;

// A boost TCAM entry that the package reserves for one UDP tunnel port of this PF.
struct halv_tnl_entry {
    uint32_t type;  // 0 VXLAN, 1 GENEVE
    uint16_t boost_addr;
    uint16_t port;  // the UDP port written, 0 when none
    uint16_t ref;   // opens of the port not yet closed
    halv_boost_tcam_entry* boost_entry;  // inside the kept package copy
    uint8_t valid;                       // the boost entry was found
    uint8_t in_use;                      // a port is written
    uint8_t marked;                      // chosen by the running close
};

struct halv_tnl_table {
    halv_tnl_entry tbl[HALV_TUNNEL_MAX_ENTRIES];
    uint16_t count;
};

// One PCI function as the shared code sees it. The NVM, capability and firmware-log records
// join it with the code that fills them.
struct halv_hw {
    KOP_ADAPTER_HANDLE adapter;
    uint64_t debug_mask;
    halv_port_info* port_info;
    uint32_t psm_clk_freq;
    uint32_t mac_type;
    uint16_t fw_vsi_num;
    uint16_t device_id;
    uint16_t vendor_id;
    uint16_t subsystem_device_id;
    uint16_t subsystem_vendor_id;
    uint8_t revision_id;
    uint8_t pf_id;
    uint32_t phy_model;
    uint16_t max_burst_size;
    uint8_t sched_layers;
    uint8_t sw_entry_point_layer;
    halv_list_entry agg_list;
    halv_vsi_ctx* vsi_ctx[HALV_MAX_VSI];
    uint8_t port_ready[HALV_MAX_PORTS];
    uint8_t reset_ongoing;
    uint16_t bus_device;
    uint8_t bus_func;
    halv_nvm_info nvm;
    halv_switch_info* switch_info;
    halv_ctl_q_info cq[HALV_CTL_Q_RECORDS];  // admin, sideband, kinds 2, 6, 7, 8, 9
    uint8_t tools_q_in_csr;
    uint8_t full_init;
    uint8_t mac_type3_flag;
    uint8_t phy_fw_ver[8];
    uint8_t api_branch;
    uint8_t api_maj_ver;
    uint8_t api_min_ver;
    uint8_t api_patch;
    uint8_t fw_branch;
    uint8_t fw_maj_ver;
    uint8_t fw_min_ver;
    uint8_t fw_patch;
    uint32_t fw_build;
    uint8_t itr_gran;
    uint8_t intrl_gran;
    uint8_t sw_cfg_flag;
    uint8_t num_ports;
    uint8_t num_lports;
    uint32_t ena_lports;
    uint8_t lport_groups;
    uint32_t link_info_off;
    halv_lock hw_lock;
    uint8_t is_default_device;
    uint8_t tools_mode;
    uint8_t module_flag_20;
    uint8_t is_multi_port;
    uint8_t recovery_mode;
    uint8_t per_port_switch;
    uint8_t no_pkg_flag;
    uint8_t skip_reset;
    uint8_t dvm_ena;
    uint8_t umac_shared;  // unicast MAC filters may be shared by VSIs like multicast ones
    halv_hw_dev_caps dev_caps;
    halv_hw_func_caps func_caps;
    halv_fwlog_cfg fwlog_cfg;
    uint8_t fwlog_supported;
    // Package (halv_flexpak): the kept copy of a loaded package, its size, and the device
    // segment inside it; all empty while no package is loaded.
    uint8_t* pkg_copy;
    uint32_t pkg_size;
    halv_seg* seg;
    // Package fields: the active package of the firmware's list (version, name, track ID, in-NVM
    // flag); the segment ID and signature type searched for this MAC type; whether the image has
    // signing segments; the image's metadata version and name; the device segment's format version
    // and ID.
    halv_pkg_ver active_pkg_ver;
    uint8_t active_pkg_name[HALV_PKG_NAME_SIZE];
    uint32_t active_track_id;
    uint8_t active_pkg_in_nvm;
    uint32_t pkg_seg_id;
    uint32_t pkg_sign_type;
    uint8_t pkg_has_signing_seg;
    halv_pkg_ver pkg_ver;
    uint8_t pkg_name[HALV_PKG_NAME_SIZE];
    halv_pkg_ver seg_fmt_ver;
    uint8_t seg_id[HALV_PKG_SEG_ID_COPY];
    // Flexible pipeline (halv_flex_pipe): the five block records (an array made by
    // halv_init_hw_tbls), per block the flow-profile lock and list, and the RSS lock and list.
    halv_blk_info* blk;
    halv_lock fl_profs_locks[HALV_BLK_COUNT];
    halv_list_entry fl_profs[HALV_BLK_COUNT];
    halv_lock rss_locks;
    halv_list_entry rss_list_head;
    // Tunnel ports (halv_flex_pipe): the package's boost TCAM entries reserved for this PF's UDP
    // tunnel ports; rebuilt at every package load. hw_lock serves as the tunnel lock.
    halv_tnl_table tnl;
    // Transmit scheduler (halv_sched): the bytes reported with the layer count (answer bytes 0, 4
    // and 6 of the resources query), the most children of a node per layer, the copy of the layer
    // properties (sched_layers records) and one rate-limit profile list per layer.
    uint8_t sched_res_bytes[3];
    uint16_t max_children[HALV_TXSCHED_MAX_LAYERS];
    halv_aqc_layer_props* layer_info;
    halv_list_entry rl_prof_list[HALV_TXSCHED_MAX_LAYERS];
    // Clock hardware (halv_timing_cgu): the GPIO expander's node handle once found (0: not yet), and
    // the CGU part number found in the netlist (0x24 or 0x25, 0 none).
    uint16_t io_expander_handle;
    uint8_t cgu_part_number;
};

// Debug-mask bits that enable the descriptor trace.
constexpr uint64_t HALV_DBG_AQ_DESC = 0x2000000;
constexpr uint64_t HALV_DBG_AQ_DESC_BUF = 0x4000000;
