// The 40G RDMA engine's pool of physical buffer list entries (PBLEs): 8-byte entries in the PBLE
// object (kind 14) of the host memory cache, handed out in chunks of 32 PBLEs (256 bytes, type 0)
// or 512 PBLEs (4 KB, type 1), with backing pages added as chunks are first taken.
#pragma once

#include <cstdint>

#include "brakiw_hmc.h"

constexpr uint32_t BRAKIW_PBLE_CHUNK_256 = 0, BRAKIW_PBLE_CHUNK_4K = 1;
constexpr uint32_t BRAKIW_PBLE_TYPES = 3;       // the third type is not used
constexpr uint32_t BRAKIW_PBLE_USED_TYPES = 2;
constexpr uint32_t BRAKIW_PBLE_CHUNK_SIZE_256 = 32, BRAKIW_PBLE_CHUNK_SIZE_4K = 512;  // in PBLEs
constexpr uint32_t BRAKIW_PBLE_NONE_ADDED = 0xFFFFFFFFu;
constexpr uint32_t BRAKIW_PBLE_SIZE = 8;

struct brakiw_pble_chunk {
    uint64_t va;       // the chunk's first PBLE
    uint32_t fpm_idx;  // index of its first PBLE in the PBLE object
    uint8_t allocated;
    uint8_t backed;
};

struct brakiw_pble_type_info {
    uint32_t first_fpm_idx;
    uint32_t max_chunk_cnt;
    uint32_t next_avail;  // the VF allocation's cyclic search position
    uint32_t last_added_chunk;  // BRAKIW_PBLE_NONE_ADDED when none
    uint32_t chunk_size;        // in PBLEs
    // The chunk array, given by the owner of the pool with room for `chunk_capacity` chunks.
    brakiw_pble_chunk* chunk;
    uint32_t chunk_capacity;
};

// The device's pool (brakiw_sc_dev::pble_info).
struct brakiw_hmc_pble_info {
    uint32_t tag;  // BRAKIW_TAG_PBLE_POOL once set up
    brakiw_pble_type_info type[BRAKIW_PBLE_TYPES];
};

// iw_hmc_ops slots 4-9.
int32_t brakiw_sc_pf_hmc_init_pble(brakiw_sc_dev* dev);
int32_t brakiw_sc_pf_hmc_alloc_pble(brakiw_sc_dev* dev, uint32_t chunk_type, uint32_t* chunk_index);
int32_t brakiw_sc_pfvf_hmc_free_pble(brakiw_sc_dev* dev, uint32_t chunk_type, uint32_t chunk_index);
int32_t brakiw_sc_pf_hmc_del_pble_objects(brakiw_sc_dev* dev, uint8_t hmc_fn_id);
int32_t brakiw_sc_pf_hmc_pble_get_va(brakiw_sc_dev* dev, uint32_t chunk_type, uint32_t chunk_index, void** va);
int32_t brakiw_sc_pf_hmc_pble_get_first_fpm_idx(brakiw_sc_dev* dev, uint32_t chunk_type, uint32_t chunk_index,
                                                uint32_t* fpm_index);

// Backs the next chunks of `chunk_type` with a page of the PBLE object of HMC function `hmc_fn_id`.
int32_t brakiw_pf_hmc_add_bp_for_pble(brakiw_sc_dev* dev, uint8_t hmc_fn_id, uint32_t chunk_type);

// A VF's allocation of a backed chunk from its pool, searching cyclically from the last position.
int32_t brakiw_vf_hmc_alloc_pble(brakiw_sc_dev* dev, uint32_t chunk_type, uint32_t* fpm_index, uint64_t* va,
                                 uint32_t* chunk_index);
// A VF's own backing of its next chunks with a page it was given (`sd_type` direct or paged);
// answers the SD index (direct) or the PD index (paged) it went to.
int32_t brakiw_vf_hmc_add_bp(brakiw_sc_dev* dev, brakiw_dma_mem* bp, uint32_t sd_type, uint32_t chunk_type,
                             uint32_t* pd_sd_idx);
// The PF's side of a VF's PBLE pages: a page at `pa` as the direct page of SD `index`, or as PD
// `index`; and the release of all of them.
int32_t brakiw_pf_configure_vf_bp_for_pbles(brakiw_sc_dev* dev, uint8_t hmc_fn_id, uint32_t sd_type, uint32_t index,
                                            uint64_t pa);
int32_t brakiw_pf_unconfigure_vf_pble_bp(brakiw_sc_dev* dev, uint8_t hmc_fn_id);
// A VF device frees the pages of its PBLE object.
int32_t brakiw_vf_free_pbl_chunk_bp(brakiw_sc_dev* dev);
