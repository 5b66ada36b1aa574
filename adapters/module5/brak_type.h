// The 40G shared code's records: status numbers, MAC types, the admin-queue descriptor, the ring
// and memory records of the admin queue, and the hardware record of one PCI function.
#pragma once

#include <cstddef>
#include <cstdint>

#include "koptypes.h"

// ---- status numbers: 0 or a small negative number ----

constexpr int32_t BRAK_SUCCESS = 0;
constexpr int32_t BRAK_ERR_NVM = -1;
constexpr int32_t BRAK_ERR_NVM_CHECKSUM = -2;
constexpr int32_t BRAK_ERR_CONFIG = -4;
constexpr int32_t BRAK_ERR_UNKNOWN_PHY = -7;  // the firmware answered the PHY-abilities query with code 5
constexpr int32_t BRAK_ERR_PARAM = -5;
constexpr int32_t BRAK_ERR_INVALID_MAC_ADDR = -10;  // no text of its own
constexpr int32_t BRAK_ERR_DEVICE_NOT_SUPPORTED = -11;
constexpr int32_t BRAK_ERR_RESET_FAILED = -15;
constexpr int32_t BRAK_ERR_NO_MEMORY = -18;
constexpr int32_t BRAK_ERR_BAD_PTR = -19;
constexpr int32_t BRAK_ERR_INVALID_SIZE = -26;
constexpr int32_t BRAK_ERR_NOT_READY_QUEUE = -32;  // the queue is not up; it has no text of its own
constexpr int32_t BRAK_ERR_TIMEOUT = -37;
constexpr int32_t BRAK_ERR_ADMIN_QUEUE_ERROR = -53;
constexpr int32_t BRAK_ERR_ADMIN_QUEUE_TIMEOUT = -54;
constexpr int32_t BRAK_ERR_BUF_TOO_SHORT = -55;
constexpr int32_t BRAK_ERR_ADMIN_QUEUE_FULL = -56;
constexpr int32_t BRAK_ERR_ADMIN_QUEUE_NO_WORK = -57;
constexpr int32_t BRAK_ERR_NVM_BLANK_MODE = -59;
constexpr int32_t BRAK_NOT_IMPLEMENTED = -60;
constexpr int32_t BRAK_ERR_NOT_READY = -63;
constexpr int32_t BRAK_NOT_SUPPORTED = -64;
constexpr int32_t BRAK_ERR_FIRMWARE_API_VERSION = -65;
constexpr int32_t BRAK_ERR_ADMIN_QUEUE_CRITICAL_ERROR = -66;
constexpr int32_t BRAK_ERR_ACCESS_REFUSED = -67;  // a resource request refused (return code 10); no text
// LAN host memory cache (brak_lan_hmc.cpp).
constexpr int32_t BRAK_ERR_INVALID_SD_INDEX = -45;
constexpr int32_t BRAK_ERR_INVALID_PAGE_DESC_INDEX = -46;
constexpr int32_t BRAK_ERR_INVALID_SD_TYPE = -47;
constexpr int32_t BRAK_ERR_INVALID_HMC_OBJ_INDEX = -49;
constexpr int32_t BRAK_ERR_INVALID_HMC_OBJ_COUNT = -50;

// ---- MAC types of the shared code ----

constexpr uint32_t BRAK_MAC_UNKNOWN = 0;
constexpr uint32_t BRAK_MAC_FIRST_PF = 1;   // first-generation physical function
constexpr uint32_t BRAK_MAC_FIRST_VF = 2;   // its virtual function
constexpr uint32_t BRAK_MAC_SECOND_PF = 3;  // second-generation physical function
constexpr uint32_t BRAK_MAC_SECOND_VF = 4;  // its virtual function
constexpr uint32_t BRAK_MAC_GENERIC = 5;    // a device ID outside the family's table

// ---- firmware return codes (low 8 bits of the return value) ----

constexpr uint16_t BRAK_AQ_RC_OK = 0;
constexpr uint16_t BRAK_AQ_RC_EPERM = 1;    // the word is read-only
constexpr uint16_t BRAK_AQ_RC_EIO = 5;      // the request failed
constexpr uint16_t BRAK_AQ_RC_EAGAIN = 8;   // retry
constexpr uint16_t BRAK_AQ_RC_EACCES = 10;  // access refused (firmware lockdown)
constexpr uint16_t BRAK_AQ_RC_EBUSY = 12;
constexpr uint16_t BRAK_AQ_RC_ENOSPC = 16;

// ---- the admin-queue descriptor ----

constexpr uint16_t BRAK_AQ_FLAG_ERR = 0x0004;
constexpr uint16_t BRAK_AQ_FLAG_LB = 0x0200;   // the attached buffer is larger than 512 bytes
constexpr uint16_t BRAK_AQ_FLAG_RD = 0x0400;   // the firmware reads the buffer
constexpr uint16_t BRAK_AQ_FLAG_BUF = 0x1000;  // a buffer is attached
constexpr uint16_t BRAK_AQ_FLAG_SI = 0x2000;   // the default flag word of every command

// Buffers above this many bytes carry the LB flag.
constexpr uint32_t BRAK_AQ_LARGE_BUF = 512;

constexpr uint16_t brak_aqc_opc_get_version = 0x0001;
constexpr uint16_t brak_aqc_opc_queue_shutdown = 0x0003;
constexpr uint16_t brak_aqc_opc_set_pf_context = 0x0004;
constexpr uint16_t brak_aqc_opc_request_resource = 0x0008;
constexpr uint16_t brak_aqc_opc_release_resource = 0x0009;
constexpr uint16_t brak_aqc_opc_list_func_capabilities = 0x000A;
constexpr uint16_t brak_aqc_opc_list_dev_capabilities = 0x000B;
constexpr uint16_t brak_aqc_opc_clear_pxe_mode = 0x0110;
constexpr uint16_t brak_aqc_opc_nvm_read = 0x0701;
constexpr uint16_t brak_aqc_opc_nvm_erase = 0x0702;
constexpr uint16_t brak_aqc_opc_nvm_update = 0x0703;
constexpr uint16_t brak_aqc_opc_nvm_config_read = 0x0704;
constexpr uint16_t brak_aqc_opc_nvm_config_write = 0x0705;
constexpr uint16_t brak_aqc_opc_nvm_update_in_process = 0x0706;
constexpr uint16_t brak_aqc_opc_min_security_revision = 0x0707;
constexpr uint16_t brak_aqc_opc_oem_post_update = 0x0720;

// 32 bytes. The header words are kept in host order; the parameter area (descriptor bytes 16-31)
// holds the command's own fields in the device's little-endian byte order. The record crosses to
// the device only through brak_desc_to_wire / brak_desc_from_wire.
#pragma pack(push, 1)
struct brak_aq_desc {
    uint16_t flags;
    uint16_t opcode;
    uint16_t datalen;
    uint16_t retval;
    uint32_t cookie_high;
    uint32_t cookie_low;
    uint8_t params[16];  // param0, param1, addr_high, addr_low as little-endian words
};
#pragma pack(pop)
static_assert(sizeof(brak_aq_desc) == 32);
static_assert(offsetof(brak_aq_desc, params) == 16);

constexpr uint32_t BRAK_AQ_DESC_SIZE = sizeof(brak_aq_desc);

// Descriptor byte offsets of the parameter words.
constexpr uint32_t BRAK_AQ_PARAM0 = 16;
constexpr uint32_t BRAK_AQ_PARAM1 = 20;
constexpr uint32_t BRAK_AQ_ADDR_HIGH = 24;
constexpr uint32_t BRAK_AQ_ADDR_LOW = 28;

// Little-endian fields of the parameter area, addressed by descriptor byte offset (16-31).
inline uint32_t brak_desc_param(const brak_aq_desc* desc, uint32_t offset) {
    const uint8_t* p = desc->params + (offset - BRAK_AQ_PARAM0);
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void brak_desc_set_param(brak_aq_desc* desc, uint32_t offset, uint32_t value) {
    uint8_t* p = desc->params + (offset - BRAK_AQ_PARAM0);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}
inline uint16_t brak_desc_param16(const brak_aq_desc* desc, uint32_t offset) {
    const uint8_t* p = desc->params + (offset - BRAK_AQ_PARAM0);
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// The descriptor's 32 bytes as the device reads and writes them.
inline void brak_desc_to_wire(const brak_aq_desc* desc, uint8_t* wire) {
    auto put16 = [&](uint32_t at, uint16_t v) {
        wire[at] = static_cast<uint8_t>(v);
        wire[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    auto put32 = [&](uint32_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) wire[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put16(0, desc->flags);
    put16(2, desc->opcode);
    put16(4, desc->datalen);
    put16(6, desc->retval);
    put32(8, desc->cookie_high);
    put32(12, desc->cookie_low);
    for (int i = 0; i < 16; ++i) wire[16 + i] = desc->params[i];
}
inline void brak_desc_from_wire(brak_aq_desc* desc, const uint8_t* wire) {
    auto get16 = [&](uint32_t at) { return static_cast<uint16_t>(wire[at] | wire[at + 1] << 8); };
    auto get32 = [&](uint32_t at) {
        return uint32_t{wire[at]} | uint32_t{wire[at + 1]} << 8 | uint32_t{wire[at + 2]} << 16 |
               uint32_t{wire[at + 3]} << 24;
    };
    desc->flags = get16(0);
    desc->opcode = get16(2);
    desc->datalen = get16(4);
    desc->retval = get16(6);
    desc->cookie_high = get32(8);
    desc->cookie_low = get32(12);
    for (int i = 0; i < 16; ++i) desc->params[i] = wire[16 + i];
}

// ---- memory blocks ----

// Device-visible memory; free while va is null.
struct brak_dma_block {
    void* va;
    uint64_t pa;
    uint32_t size;
};

// Plain memory.
struct brak_mem_block {
    void* va;
    uint32_t size;
};

// Kinds and directions of the memory hooks.
constexpr uint32_t BRAK_NONDMA_MEM = 0;
constexpr uint32_t BRAK_DMA_MEM = 1;
constexpr uint32_t BRAK_NONDMA_TO_NONDMA = 0;
constexpr uint32_t BRAK_NONDMA_TO_DMA = 1;
constexpr uint32_t BRAK_DMA_TO_DMA = 2;
constexpr uint32_t BRAK_DMA_TO_NONDMA = 3;

// The shared code's lock hooks do nothing: the system is single-threaded.
struct brak_lock {
    uint8_t unused;
};

// ---- admin-queue records ----

struct brak_hw;

// What travels with one send; one record per send slot.
struct brak_aq_send_options {
    void (*callback)(brak_hw* hw, brak_aq_desc* desc);  // called when the slot is retired; null for none
    uint64_t cookie;                                    // non-zero: replaces the descriptor's cookie
    uint16_t flags_ena;                                 // flags to set
    uint16_t flags_dis;                                 // flags to clear
    uint8_t async;                                      // do not wait for completion
    uint8_t postpone;                                   // place the descriptor without ringing the doorbell
    brak_aq_desc* wb_desc;                              // where the written-back descriptor is copied; null for none
};

// A received event.
struct brak_aq_event {
    brak_aq_desc desc;
    uint16_t msg_len;  // bytes copied to msg_buf
    uint16_t buf_len;  // capacity of msg_buf
    uint8_t* msg_buf;
};

// One ring of the admin queue (send or receive).
struct brak_aq_ring {
    brak_mem_block dma_head;  // the buffer-record array: one brak_dma_block per slot
    brak_dma_block desc_buf;  // count x 32 bytes, 4,096-byte aligned
    brak_mem_block cmd_buf;   // send ring only: one brak_aq_send_options per slot
    brak_dma_block* r_buf;    // dma_head as an array
    uint16_t count;           // 0: the queue is down
    uint16_t next_to_use;
    uint16_t next_to_clean;
    uint32_t head;  // register offsets
    uint32_t tail;
    uint32_t len;
    uint32_t bah;
    uint32_t bal;
};

struct brak_aq_state {
    brak_aq_ring arq;          // receive
    brak_aq_ring asq;          // send
    uint32_t asq_cmd_timeout;  // microseconds
    uint16_t num_arq_entries;
    uint16_t num_asq_entries;
    uint16_t arq_buf_size;
    uint16_t asq_buf_size;
    uint16_t fw_maj_ver;
    uint16_t fw_min_ver;
    uint32_t fw_build;
    uint16_t api_maj_ver;
    uint16_t api_min_ver;
    brak_lock asq_spinlock;
    brak_lock arq_spinlock;
    uint32_t asq_last_status;  // the firmware's raw return code of the last send
    uint32_t arq_last_status;  // the return value of the last event taken
};

// Capability flags derived from the MAC type and the firmware API version.
constexpr uint64_t BRAK_HW_FLAG_AQ_SRCTL_ACCESS_ENABLE = 0x01;
constexpr uint64_t BRAK_HW_FLAG_802_1AD_CAPABLE = 0x02;
constexpr uint64_t BRAK_HW_FLAG_AQ_PHY_ACCESS_CAPABLE = 0x04;
constexpr uint64_t BRAK_HW_FLAG_FW_LLDP_STOPPABLE = 0x10;
constexpr uint64_t BRAK_HW_FLAG_FW_LLDP_PERSISTENT = 0x20;
constexpr uint64_t BRAK_HW_FLAG_AQ_PHY_ACCESS_EXTENDED = 0x40;
constexpr uint64_t BRAK_HW_FLAG_DROP_MODE = 0x80;

// Capabilities the firmware lists for the function (0x000A) or the device (0x000B).
constexpr uint32_t BRAK_CAP_PINS = 30;

struct brak_hw_capabilities {
    uint32_t switch_mode;
    uint32_t management_mode;
    uint32_t mng_protocols_over_mctp;
    uint32_t npar_enable;
    uint32_t os2bmc;
    uint32_t valid_functions;  // bitmap
    uint8_t sr_iov;
    uint8_t zonq;
    uint8_t evb_802_1_qbg;
    uint8_t evb_802_1_qbh;
    uint8_t dcb;
    uint8_t fcoe;
    uint8_t iscsi;
    uint8_t flex10_enable;
    uint8_t flex10_capable;
    uint32_t flex10_mode;
    uint32_t flex10_status;
    uint8_t sec_check_disabled;
    uint8_t nvm_mgmt_flag;
    uint8_t fw_lockdown_support;
    uint8_t fw_lockdown_status;
    uint8_t cem;
    uint8_t ieee_1588;
    uint8_t iwarp;
    uint8_t fd;  // packet steering
    uint32_t fd_filters_guaranteed;
    uint32_t fd_filters_best_effort;
    uint8_t rss;
    uint32_t rss_table_size;
    uint32_t rss_table_entry_width;
    uint8_t led[BRAK_CAP_PINS];  // 1: pin n is an LED pin
    uint8_t sdp[BRAK_CAP_PINS];
    uint32_t num_vfs;
    uint32_t vf_base_id;
    uint32_t num_vsis;
    uint32_t num_rx_qp;
    uint32_t num_tx_qp;
    uint32_t base_queue;  // first absolute queue of the function
    uint32_t num_msix_vectors;
    uint32_t num_msix_vectors_vf;
    uint32_t mdio_port_num;
    uint32_t mdio_port_mode;
    uint8_t rx_buf_chain_len;
    uint32_t enabled_tcmap;
    uint32_t maxtc;
    uint64_t wr_csr_prot;
    uint8_t dis_unused_ports;
    uint8_t proxy_flag0;
    uint32_t proxy_flag1;
    uint8_t proxy_flag2;
};

// Bus information, from the PCI Express link status word.
struct brak_bus_info {
    uint32_t speed;  // MT/s: 2500, 5000, 8000; 0 unknown
    uint32_t width;  // lanes: 1, 2, 4, 8; 0 unknown
    uint32_t type;
};

// The NVM record: ownership of the firmware's NVM resource and the shadow RAM's shape.
struct brak_nvm_info {
    uint64_t hw_semaphore_timeout;  // timer 0x881BC value (us) until which ownership lasts; 0 after a failure
    uint32_t timeout;               // milliseconds an acquisition may wait for ownership
    uint16_t sr_size;               // shadow-RAM size in words
    uint8_t blank_nvm_mode;         // the flash is not locked: ownership operations do nothing
};

// The link information the link query keeps (24 bytes).
struct brak_link_status {
    uint32_t phy_type;
    uint32_t link_speed;  // firmware speed bit
    uint8_t link_info;    // bit 0 link up, bit 6 media available
    uint8_t an_info;      // bit 5 transmit pause, bit 6 receive pause
    uint8_t req_fec_info;
    uint8_t fec_info;
    uint8_t ext_info;
    uint8_t loopback;
    uint8_t lse_enable;
    uint8_t reserved1;
    uint16_t max_frame_size;
    uint8_t crc_enable;
    uint8_t pacing;
    uint8_t reserved2;
    uint8_t module_type[3];
};
static_assert(sizeof(brak_link_status) == 24);

// ---- the LAN host memory cache (brak_lan_hmc.cpp) ----

// One object type of the cache: its base in the PF's cache space, maximum, count and object size.
struct brak_hmc_obj_info {
    uint64_t base;
    uint32_t max_cnt;
    uint32_t cnt;
    uint64_t size;
};

// A 4 KiB backing page of a page descriptor, or the backing page of a direct segment.
struct brak_hmc_bp {
    uint32_t entry_type;
    brak_dma_block addr;
    uint32_t sd_pd_index;
    uint32_t ref_cnt;
};

struct brak_hmc_pd_entry {
    brak_hmc_bp bp;
    uint32_t sd_index;
    uint8_t rsrc_pg;  // the caller supplied the page
    uint8_t valid;
};

struct brak_hmc_pd_table {
    brak_dma_block pd_page_addr;  // 512 page descriptors
    brak_hmc_pd_entry* pd_entry;
    brak_mem_block pd_entry_virt_mem;
    uint32_t ref_cnt;  // valid page descriptors
};

// One 2 MiB segment: paged (a page-descriptor page) or direct (one backing page).
struct brak_hmc_sd_entry {
    uint32_t entry_type;  // BRAK_SD_TYPE_*
    uint8_t valid;
    brak_hmc_pd_table pd_table;  // paged
    uint32_t unused;
    brak_hmc_bp bp;  // direct
};

struct brak_hmc_info {
    uint32_t signature;
    uint8_t hmc_fn_id;
    uint16_t first_sd_index;
    brak_hmc_obj_info* hmc_obj;
    brak_mem_block hmc_obj_virt_mem;
    brak_mem_block sd_table_virt_mem;
    uint32_t sd_cnt;
    uint32_t sd_ref_cnt;  // entries that hold a page
    brak_hmc_sd_entry* sd_entry;
};

// ---- the hardware record of one PCI function ----

struct brak_hw {
    uint8_t* hw_addr;         // the mapped register window (null in PCI-configuration mode)
    KOP_ADAPTER_HANDLE back;  // every register access goes through it
    uint8_t get_link_info;    // the link query asks the firmware while set
    uint32_t mac_type;        // BRAK_MAC_*
    uint8_t is_fpga;          // pre-production FPGA platform
    uint16_t bus_func;        // PCI function number
    uint16_t bus_device;      // PCI device number
    brak_nvm_info nvm;
    uint16_t nvm_version;  // shadow-RAM word 0x18
    uint32_t eetrack;      // words 0x2E:0x2D
    uint32_t oem_ver;      // words p+0x83:p+0x84 of pointer word 0x17
    uint16_t device_id;
    uint16_t vendor_id;
    uint16_t subsystem_device_id;
    uint16_t subsystem_vendor_id;
    uint8_t revision_id;
    uint8_t port;  // LAN port 0-3
    uint8_t adapter_stopped;
    brak_hw_capabilities func_caps;
    brak_hw_capabilities dev_caps;
    uint16_t num_wol_proxy_filters;
    uint16_t wol_proxy_vsi_seid;
    uint16_t num_ports;
    uint16_t partition_id;
    uint16_t num_partitions;
    brak_bus_info bus;
    uint8_t pf_id;
    brak_aq_state aq;
    uint8_t tools_mode;           // the rings are the tools register set
    uint8_t skip_api_check;       // do not refuse a newer firmware API major version
    uint8_t nvm_release_on_done;  // NVM-update bookkeeping
    uint32_t nvmupd_state;
    brak_dma_block nvm_buff;  // NVM-update buffer, held between update steps
    uint64_t flags;           // BRAK_HW_FLAG_*
    uint32_t debug_mask;
    brak_aq_desc nvm_wb_desc;  // the written-back descriptor of the last NVM read or update command
    uint16_t switch_tag;  // the tag words the switch configuration sends with 802.1ad support
    uint16_t first_tag;
    uint16_t second_tag;
    // Link (brak_common_link.cpp): the link information and its copy from before the last query, the
    // media type, the PHY-type bitmap, and the requested and current flow-control modes (0 none, 1
    // receive pause, 2 transmit pause, 3 both).
    brak_link_status link_info;
    brak_link_status link_info_old;
    uint32_t media_type;
    uint64_t phy_types;
    uint32_t fc_requested_mode;
    uint32_t fc_current_mode;
    // The LAN host memory cache (brak_lan_hmc.cpp).
    brak_hmc_info hmc;
    // Link, switch and NVM-update fields of later parts of the shared code join here.
};

// Does the firmware speak admin-command API major.minor or later?
inline bool brak_api_at_least(const brak_hw* hw, uint16_t major, uint16_t minor) {
    return hw->aq.api_maj_ver > major || (hw->aq.api_maj_ver == major && hw->aq.api_min_ver >= minor);
}
