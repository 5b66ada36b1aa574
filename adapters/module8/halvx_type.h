// Module 8's shared code: the hardware record, the control queue's records, the admin-command
// descriptor and the shared-code results.
#pragma once

#include <cstddef>
#include <cstdint>

// Shared-code results.
constexpr int32_t HALVX_SUCCESS = 0;
constexpr int32_t HALVX_ERR_PARAM = -1;
constexpr int32_t HALVX_ERR_NOT_READY = -3;
constexpr int32_t HALVX_ERR_INVALID_SIZE = -6;
constexpr int32_t HALVX_ERR_DEVICE_NOT_SUPPORTED = -8;
constexpr int32_t HALVX_ERR_RESET_FAILED = -9;
constexpr int32_t HALVX_ERR_FW_API_VERSION = -10;
constexpr int32_t HALVX_ERR_NO_MEMORY = -11;
constexpr int32_t HALVX_ERR_CFG = -12;
constexpr int32_t HALVX_ERR_RESET_TYPE = -13;
constexpr int32_t HALVX_ERR_NVM_CHECKSUM = -51;
constexpr int32_t HALVX_ERR_NVM_BLANK_MODE = -53;
constexpr int32_t HALVX_ERR_AQ_ERROR = -100;
constexpr int32_t HALVX_ERR_AQ_TIMEOUT = -101;
constexpr int32_t HALVX_ERR_AQ_FULL = -102;
constexpr int32_t HALVX_ERR_AQ_NO_WORK = -103;
constexpr int32_t HALVX_ERR_AQ_EMPTY = -104;

constexpr uint32_t HALVX_MAC_TYPE_DEVICE = 1;

// The firmware's return values the shared code looks at.
constexpr uint16_t HALVX_AQ_RC_EPERM = 1;   // a read-only shadow-RAM word
constexpr uint16_t HALVX_AQ_RC_EBUSY = 12;  // resource held elsewhere, with a time
constexpr uint16_t HALVX_AQ_RC_ENOWORK = 13;

// Descriptor flags.
constexpr uint16_t HALVX_AQ_FLAG_DD = 0x0001;
constexpr uint16_t HALVX_AQ_FLAG_CMP = 0x0002;
constexpr uint16_t HALVX_AQ_FLAG_ERR = 0x0004;
constexpr uint16_t HALVX_AQ_FLAG_LB = 0x0200;   // buffer larger than 512 bytes
constexpr uint16_t HALVX_AQ_FLAG_RD = 0x0400;   // the firmware reads the buffer
constexpr uint16_t HALVX_AQ_FLAG_BUF = 0x1000;  // buffer attached
constexpr uint16_t HALVX_AQ_FLAG_SI = 0x2000;   // set in every new command
constexpr uint32_t HALVX_AQ_LARGE_BUF = 512;

// The 32-byte admin-command descriptor; `params` are bytes 16-31, the buffer address in the last
// eight of them.
#pragma pack(push, 1)
struct halvx_aq_desc {
    uint16_t flags;
    uint16_t opcode;
    uint16_t datalen;
    uint16_t retval;
    uint32_t cookie_high;
    uint32_t cookie_low;
    uint8_t params[16];
};
// The generic view of the parameters: two words and the buffer address.
struct halvx_aqc_generic {
    uint32_t param0;
    uint32_t param1;
    uint32_t addr_high;
    uint32_t addr_low;
};
#pragma pack(pop)
static_assert(sizeof(halvx_aq_desc) == 32 && offsetof(halvx_aq_desc, params) == 16);
static_assert(sizeof(halvx_aqc_generic) == 16);

// A DMA block: process address, physical address, size.
struct halvx_dma_mem {
    void* va;
    uint64_t pa;
    uint32_t size;
};

// The completed descriptor's copy a sender asks for (command details).
struct halvx_sq_cd {
    halvx_aq_desc* wb_desc;
};

// One ring of the control queue.
struct halvx_ctrlq_ring {
    halvx_dma_mem desc_buf;  // count descriptors of 32 bytes
    halvx_dma_mem* r_bufs;   // one DMA buffer per entry
    halvx_sq_cd* details;    // send queue: per-entry command details
    uint16_t count;          // entries while running, 0 when down
    uint16_t next_to_use;
    uint16_t next_to_clean;
    uint32_t head, tail, len, bah, bal;
    uint32_t head_mask;
    uint32_t len_ena_mask;
    uint32_t len_mask;
};

struct halvx_ctrlq_info {
    halvx_ctrlq_ring rq;
    halvx_ctrlq_ring sq;
    uint32_t qtype;           // 1: admin
    uint32_t sq_cmd_timeout;  // polls 1 ms apart
    uint16_t num_rq_entries;
    uint16_t num_sq_entries;
    uint16_t rq_buf_size;
    uint16_t sq_buf_size;
    uint16_t sq_last_status;  // last firmware return value of a send
    uint16_t rq_last_status;  // last receive return value
};

// A received event: the descriptor, the message length, the buffer's length and the buffer.
struct halvx_rq_event_info {
    halvx_aq_desc desc;
    uint16_t msg_len;
    uint16_t buf_len;
    uint8_t* msg_buf;
};

// The shared code's hardware record (the beginning of the module's family state).
struct halvx_hw {
    void* back;  // hook context: the adapter handle
    halvx_ctrlq_info cq;
    uint32_t mac_type;  // 1 for the module's device, else 0
    uint8_t api_branch, api_maj_ver, api_min_ver, api_patch;
    uint8_t fw_maj_ver, fw_min_ver;
    uint32_t fw_build;
    uint8_t reset_pending;  // queue shutdown skips the registers and the shutdown command
    uint16_t device_id;
    uint16_t vendor_id;
    uint16_t subsystem_device_id;
    uint16_t subsystem_vendor_id;
    uint8_t revision_id;
    uint8_t pf_id;  // register 0x9E880 bits 0-2
    uint32_t etrack_id;
    uint32_t oem_ver;
    uint16_t sr_size;  // shadow RAM words; 0 until halvx_init_nvm
    uint16_t dev_starter_version;
    uint8_t blank_nvm_mode;
};

// Control queue registers.
constexpr uint32_t HALVX_ATQH = 0x106000, HALVX_ATQT = 0x14E000, HALVX_ATQLEN = 0x15E000;
constexpr uint32_t HALVX_ATQBAH = 0x156000, HALVX_ATQBAL = 0x146000;
constexpr uint32_t HALVX_ARQH = 0x86000, HALVX_ARQT = 0xC6000, HALVX_ARQLEN = 0x9E000;
constexpr uint32_t HALVX_ARQBAH = 0x96000, HALVX_ARQBAL = 0x8E000;
constexpr uint32_t HALVX_ATQ_HEAD_MASK = 0x3FF, HALVX_ATQ_LEN_MASK = 0x3FF;
constexpr uint32_t HALVX_ARQ_HEAD_MASK = 0xFFFFFFFF, HALVX_ARQ_LEN_MASK = 0xFFFFFFFF;
constexpr uint32_t HALVX_CQ_LEN_ENABLE = 0x80000000;
constexpr uint32_t HALVX_CTRLQ_ADMIN = 1;
constexpr uint32_t HALVX_ASQ_CMD_TIMEOUT = 20000;

// Reset and NVM registers.
constexpr uint32_t HALVX_PFGEN_CTRL = 0x91000;     // bit 0: PF reset
constexpr uint32_t HALVX_GLNVM_ULD = 0xB6008;      // bits 3 and 4: reset done
constexpr uint32_t HALVX_GLGEN_RSTAT = 0xB8188;    // bits 0-1: a global reset in progress
constexpr uint32_t HALVX_GLGEN_RSTCTL = 0xB8180;   // bits 0-5: the reset's delay in 100 ms
constexpr uint32_t HALVX_GLGEN_RTRIG = 0xB8190;    // 1 core, 2 global, 4 EMP
constexpr uint32_t HALVX_GLNVM_GENS = 0xB6100;     // bits 5-7: shadow RAM size 512 << n words
constexpr uint32_t HALVX_GLNVM_FLA = 0xB6108;      // bit 6 clear: blank NVM
constexpr uint32_t HALVX_PF_FUNC_RID = 0x9E880;    // bits 0-2: PF number

// Opcodes.
constexpr uint16_t halvx_aqc_opc_get_version = 0x0001;
constexpr uint16_t halvx_aqc_opc_driver_version = 0x0002;
constexpr uint16_t halvx_aqc_opc_queue_shutdown = 0x0003;
constexpr uint16_t halvx_aqc_opc_req_res = 0x0008;
constexpr uint16_t halvx_aqc_opc_release_res = 0x0009;
constexpr uint16_t halvx_aqc_opc_nvm_read = 0x0701;
constexpr uint16_t halvx_aqc_opc_nvm_erase = 0x0702;
constexpr uint16_t halvx_aqc_opc_nvm_update = 0x0703;
constexpr uint16_t halvx_aqc_opc_nvm_cfg_read = 0x0704;
constexpr uint16_t halvx_aqc_opc_nvm_cfg_write = 0x0705;
constexpr uint16_t halvx_aqc_opc_nvm_checksum = 0x0706;

// Parameter records of the commands (descriptor bytes 16-31).
#pragma pack(push, 1)
struct halvx_aqc_get_version {
    uint8_t rsvd[4];
    uint32_t fw_build;
    uint8_t rsvd1;
    uint8_t fw_major;
    uint8_t fw_minor;
    uint8_t rsvd2;
    uint8_t api_branch;
    uint8_t api_major;
    uint8_t api_minor;
    uint8_t api_patch;
};
struct halvx_aqc_driver_ver {
    uint8_t major_ver, minor_ver, build_ver, subbuild_ver;
    uint8_t rsvd[4];
    uint32_t addr_high;
    uint32_t addr_low;
};
struct halvx_aqc_queue_shutdown {
    uint8_t driver_unloading;
    uint8_t rsvd[15];
};
struct halvx_aqc_req_res {
    uint16_t res_id;
    uint16_t access_type;
    uint32_t timeout;  // reply: the time the firmware grants
    uint32_t req_timeout;
    uint32_t rsvd;
};
struct halvx_aqc_nvm {
    uint8_t cmd_flags;
    uint8_t module;
    uint16_t length;
    uint32_t offset;
    uint32_t addr_high;
    uint32_t addr_low;
};
struct halvx_aqc_nvm_cfg {
    uint8_t cmd_flags;
    uint8_t rsvd;
    uint16_t count;
    uint16_t id;
    uint8_t rsvd1[2];
    uint32_t addr_high;
    uint32_t addr_low;
};
struct halvx_aqc_nvm_checksum {
    uint8_t flags;
    uint8_t rsvd;
    uint16_t checksum;
    uint8_t rsvd2[12];
};
#pragma pack(pop)
static_assert(sizeof(halvx_aqc_get_version) == 16 && offsetof(halvx_aqc_get_version, fw_build) == 4 &&
              offsetof(halvx_aqc_get_version, fw_major) == 9 && offsetof(halvx_aqc_get_version, api_branch) == 12);
static_assert(sizeof(halvx_aqc_driver_ver) == 16 && sizeof(halvx_aqc_queue_shutdown) == 16);
static_assert(sizeof(halvx_aqc_req_res) == 16 && offsetof(halvx_aqc_req_res, req_timeout) == 8);
static_assert(sizeof(halvx_aqc_nvm) == 16 && offsetof(halvx_aqc_nvm, offset) == 4);
static_assert(sizeof(halvx_aqc_nvm_cfg) == 16 && offsetof(halvx_aqc_nvm_cfg, id) == 4);
static_assert(sizeof(halvx_aqc_nvm_checksum) == 16 && offsetof(halvx_aqc_nvm_checksum, checksum) == 2);

constexpr uint8_t HALVX_AQ_NVM_LAST_CMD = 0x01;
constexpr uint8_t HALVX_AQ_NVM_CHECKSUM_VERIFY = 0x01;
constexpr uint16_t HALVX_AQ_NVM_CHECKSUM_CORRECT = 0xBABA;
constexpr uint32_t HALVX_AQ_NVM_MAX_OFFSET = 0xFFFFFF;
constexpr uint16_t HALVX_NVM_RESOURCE_ID = 1;
constexpr uint16_t HALVX_RESOURCE_READ = 1;
constexpr uint16_t HALVX_RESOURCE_WRITE = 2;
