// The 40G RDMA engine's host memory cache (HMC): the function private memory (FPM) of a PCI
// function, with a base and a count per object kind, learnt from and committed to the firmware
// through the control QP; the segment-descriptor (SD) and page-descriptor (PD) records of its
// backing pages; the VF device records a PF keeps; and the HMC operation table.
#pragma once

#include <cstdint>

#include "brakiw_type.h"

// HMC function ids: 0-15 are PFs (only the device's own may be used), 16-46 VFs.
constexpr uint8_t BRAKIW_MAX_PF_HMC_FCN_ID = 15;
constexpr uint8_t BRAKIW_FIRST_VF_HMC_FCN_ID = 16;
constexpr uint8_t BRAKIW_LAST_VF_HMC_FCN_ID = 46;
// The PF's set-up of a VF's HMC takes one id more.
constexpr uint8_t BRAKIW_LAST_VF_SETUP_HMC_FCN_ID = 47;

// Object kinds with a role of their own; the others are known by index only.
constexpr uint32_t BRAKIW_HMC_IW_QP = 0, BRAKIW_HMC_IW_CQ = 1, BRAKIW_HMC_IW_HTE = 3;

// FPM query and commit buffers: 16 little-endian qwords.
constexpr uint32_t BRAKIW_FPM_BUF_SIZE = 128;
constexpr uint32_t BRAKIW_FPM_BASE_UNIT = 512;  // bases of the commit answer count 512-byte units
constexpr uint32_t BRAKIW_HMC_SD_SHIFT = 21;    // one SD backs 2 MB

// SD types.
constexpr uint32_t BRAKIW_SD_TYPE_PAGED = 1, BRAKIW_SD_TYPE_DIRECT = 2;
constexpr uint32_t BRAKIW_HMC_PD_PER_SD = 512;

struct brakiw_hmc_pd_entry {
    uint32_t type;
    uint32_t pd_index;
    brakiw_dma_mem page;
    uint32_t sd_index;
    uint32_t ref_cnt;
    uint8_t rsrc_pg;  // the page was given by the caller and is not freed here
    uint8_t valid;
};

struct brakiw_hmc_sd_entry {
    uint32_t entry_type;  // BRAKIW_SD_TYPE_*
    uint8_t valid;
    // Paged: the page table and the PD entry array (BRAKIW_HMC_PD_PER_SD entries).
    brakiw_dma_mem pd_page_table;
    brakiw_virt_mem pd_entries;
    uint32_t valid_pd_cnt;
    // Direct: the backing page, its SD index and references.
    brakiw_dma_mem bp_page;
    uint32_t bp_sd_index;
    uint32_t bp_ref_cnt;
};

// A VF served by the PF: its HMC, its FPM query buffer and its statistics.
struct brakiw_vfdev {
    brakiw_sc_dev* pf_dev;
    brakiw_hmc_info hmc_info;
    brakiw_hmc_obj_info hmc_obj[BRAKIW_HMC_IW_MAX];
    brakiw_fpm_buffer fpm_query_buf;
    uint32_t vf_id;
    uint8_t iw_vf_busy;  // a virtual-channel request in progress
    uint16_t pmf_index;  // HMC function id
    uint16_t vf_idx;     // index in the device's VF table
    brakiw_dev_pestat pestat;
};

// Create and delete information of a range of objects of one kind.
struct brakiw_hmc_create_obj_info {
    brakiw_hmc_info* hmc_info;
    uint64_t unused[2];
    uint32_t rsrc_type;
    uint32_t start_idx;
    uint32_t count;
    uint32_t add_sd_cnt;  // out
    uint32_t entry_type;  // BRAKIW_SD_TYPE_*
    uint8_t is_pf;
};

struct brakiw_hmc_del_obj_info {
    brakiw_hmc_info* hmc_info;
    uint64_t unused[2];
    uint32_t rsrc_type;
    uint32_t start_idx;
    uint32_t count;
    uint32_t del_sd_cnt;  // out
    uint32_t entry_type;
    uint8_t is_pf;
};

// ---- backing pages ----

constexpr uint64_t BRAKIW_HMC_DIRECT_BP_SIZE = 0x200000;  // a direct SD's page
constexpr uint32_t BRAKIW_HMC_PAGED_BP_SIZE = 4096;       // a page table and a PD's page
constexpr uint32_t BRAKIW_HMC_PD_TYPE = 1;
// SD programming: value bits (valid, direct, 512 pages) and the command word's bits.
constexpr uint64_t BRAKIW_HMC_SD_VALID = 0x1, BRAKIW_HMC_SD_DIRECT = 0x2, BRAKIW_HMC_SD_BP_COUNT = 0x800;
constexpr uint32_t BRAKIW_HMC_SD_CMD = 0x80008000u;
constexpr uint32_t BRAKIW_MAX_SD_ENTRIES = 11;  // entries of one SD update (3 in the WQE, 8 in the SD buffer)
// PD invalidation: the PF's register (with 0x8000) and the VF registers by HMC function id.
constexpr uint32_t BRAKIW_PFHMC_PDINV = 0xC0300, BRAKIW_PFHMC_PDINV_PF = 0x8000;
constexpr uint32_t BRAKIW_VFHMC_PDINV_BASE = 0xC82C0;

struct brakiw_update_sd_entry {
    uint32_t cmd;
    uint64_t data;
};

// One SD update for the control QP's SD programming hook.
struct brakiw_update_sds_info {
    uint32_t cnt;  // 1 - BRAKIW_MAX_SD_ENTRIES
    uint8_t hmc_fn_id;
    brakiw_update_sd_entry entry[BRAKIW_MAX_SD_ENTRIES];
};

struct brakiw_hmc_ops {
    int32_t (*init_iw_hmc)(brakiw_sc_dev* dev, uint8_t hmc_fn_id);
    int32_t (*parse_fpm_query_buf)(const void* buf, brakiw_hmc_info* info, brakiw_hmc_fpm_misc* misc);
    int32_t (*configure_iw_fpm)(brakiw_sc_dev* dev, uint8_t hmc_fn_id);
    int32_t (*parse_fpm_commit_buf)(const void* buf, brakiw_hmc_obj_info* obj);
    int32_t (*pf_hmc_init_pble)(brakiw_sc_dev* dev);
    int32_t (*pf_hmc_allocate_pble)(brakiw_sc_dev* dev, uint32_t chunk_type, uint32_t* chunk_index);
    int32_t (*pfvf_hmc_free_pble)(brakiw_sc_dev* dev, uint32_t chunk_type, uint32_t chunk_index);
    int32_t (*pf_hmc_del_pble_objects)(brakiw_sc_dev* dev, uint8_t hmc_fn_id);
    int32_t (*pf_hmc_pble_get_va)(brakiw_sc_dev* dev, uint32_t chunk_type, uint32_t chunk_index, void** va);
    int32_t (*pf_hmc_pble_get_first_fpm_idx)(brakiw_sc_dev* dev, uint32_t chunk_type, uint32_t chunk_index,
                                             uint32_t* fpm_index);
    int32_t (*create_hmc_object)(brakiw_sc_dev* dev, brakiw_hmc_create_obj_info* info);
    int32_t (*delete_hmc_object)(brakiw_sc_dev* dev, brakiw_hmc_del_obj_info* info);
    void* empty[2];
};

extern const brakiw_hmc_ops iw_hmc_ops;

int32_t brakiw_sc_init_iw_hmc(brakiw_sc_dev* dev, uint8_t hmc_fn_id);
int32_t brakiw_parse_fpm_query_buf(const void* buf, brakiw_hmc_info* info, brakiw_hmc_fpm_misc* misc);
int32_t brakiw_commit_fpm_buffer(brakiw_sc_dev* dev, uint8_t hmc_fn_id);
int32_t brakiw_parse_fpm_commit_buf(const void* buf, brakiw_hmc_obj_info* obj);

// Learns the limits of the device's own function, chooses the object counts for `qp_count` QPs
// within its SDs, commits them and sizes the SD table.
int32_t brakiw_config_fpm_values(brakiw_sc_dev* dev, uint32_t qp_count);
// The PF's set-up of a VF's HMC: `counts` (BRAKIW_HMC_IW_MAX entries) or, without, the maxima.
int32_t brakiw_pf_init_vfhmc(brakiw_sc_dev* dev, uint8_t vf_hmc_fn_id, const uint32_t* counts);

brakiw_vfdev* brakiw_find_vf_device(brakiw_sc_dev* dev, uint8_t hmc_fn_id);
brakiw_hmc_info* brakiw_find_vf_hmc_info(brakiw_sc_dev* dev, uint8_t hmc_fn_id);

// ---- backing pages (brakiw_hmc_pm.cpp) ----

int32_t brakiw_sc_create_hmc_obj(brakiw_sc_dev* dev, brakiw_hmc_create_obj_info* info);
int32_t brakiw_sc_del_hmc_obj(brakiw_sc_dev* dev, brakiw_hmc_del_obj_info* info);
// Programs (`setsd`) or clears in hardware the SDs of [sd_index, sd_index + sd_cnt) that are valid
// (or, clearing, no longer valid), in batches of up to BRAKIW_MAX_SD_ENTRIES.
int32_t brakiw_hmc_sd_grp(brakiw_sc_dev* dev, brakiw_hmc_info* info, uint32_t sd_index, uint32_t sd_cnt, bool setsd);
int32_t brakiw_program_one_sd(brakiw_sc_dev* dev, uint8_t hmc_fn_id, uint64_t pa, uint32_t sd_idx, uint32_t type,
                              bool setsd);
int32_t brakiw_add_sd_table_entry(brakiw_hw* hw, brakiw_hmc_info* info, uint32_t sd_index, uint32_t type,
                                  uint64_t direct_mode_sz);
int32_t brakiw_add_pd_table_entry(brakiw_hw* hw, brakiw_hmc_info* info, uint32_t pd_index, brakiw_dma_mem* rsrc_pg);
int32_t brakiw_remove_pd_table_entry(brakiw_hw* hw, brakiw_hmc_info* info, uint32_t pd_index, bool is_pf);
int32_t brakiw_finish_del_sd_reg(brakiw_sc_dev* dev, brakiw_hmc_del_obj_info* info);

// SD programming hooks of the control QP: before a CCQ exists (through the control QP, waiting on
// its tail register), the WQE builder and the posted request.
int32_t brakiw_update_sds_noccq(brakiw_sc_dev* dev, brakiw_update_sds_info* info);
int32_t brakiw_build_update_sds_wqe(brakiw_sc_cqp* cqp, brakiw_update_sds_info* info, uint64_t scratch);
int32_t brakiw_post_update_sds(brakiw_sc_dev* dev, brakiw_update_sds_info* info, uint64_t scratch);
