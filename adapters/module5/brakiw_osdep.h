// The 40G RDMA engine's hooks into its environment: the hardware record through which it reaches
// the adapter, device-visible and plain memory (through the 40G family's own memory services),
// its debug lines, and the hooks a full driver would use for VF work and waiting, which here do
// nothing. The lock hooks are the 40G family's (brak_osdep.h): they do nothing either.
#pragma once

#include <cstdint>

#include "brakiw_status.h"
#include "kop.h"

// The RDMA device record (brakiw_type.h); the hooks below only pass it along.
struct brakiw_sc_dev;

// The engine's hardware record, supplied by the caller of device init: the register window base
// (device init stores it), the adapter handle every register access and memory hook goes through,
// and the PF's own HMC function id.
struct brakiw_hw {
    uint64_t hw_addr;
    KOP_ADAPTER_HANDLE back;
    uint8_t hmc_fn_id;
};

// Device-visible memory.
struct brakiw_dma_mem {
    void* va;
    uint64_t pa;
    uint32_t size;
};

// Plain (zeroed) host memory.
struct brakiw_virt_mem {
    void* va;
    uint32_t size;
};

// ---- memory: the 40G family's services for the adapter of the hardware record ----
// Allocation failures answer BRAKIW_ERR_NO_MEMORY when no memory was available, else
// BRAKIW_ERR_PARAM; frees answer BRAKIW_ERR_PARAM when the block or the adapter is missing.

int32_t brakiw_allocate_dma_mem(brakiw_hw* hw, brakiw_dma_mem* mem, uint64_t size, uint32_t alignment);
int32_t brakiw_free_dma_mem(brakiw_hw* hw, brakiw_dma_mem* mem);
int32_t brakiw_allocate_virt_mem(brakiw_hw* hw, brakiw_virt_mem* mem, uint32_t size);
int32_t brakiw_free_virt_mem(brakiw_hw* hw, brakiw_virt_mem* mem);

// ---- debug lines ----

// Debug category of the engine's lines; the category a caller names is not used.
constexpr uint32_t BRAKIW_DEBUG_CATEGORY = 0x40;
// Size of the cleared buffer a line is formatted into (at most 499 characters are printed).
constexpr uint32_t BRAKIW_DEBUG_BUFFER = 500;

void brakiw_debug_print(brakiw_sc_dev* dev, uint32_t category, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Buffer dumps print nothing.
void brakiw_debug_buf(brakiw_sc_dev* dev, uint32_t category, const char* label, const void* buffer, uint32_t length);

// ---- hooks of a full driver that do nothing here ----

// The control QP's segment-descriptor programming once the CCQ exists: nothing to post.
struct brakiw_update_sds_info;
int32_t brakiw_cqp_sds_cmd(brakiw_sc_dev* dev, brakiw_update_sds_info* info);
// FPM query for a VF's HMC function, the step after it, and the VF's FPM buffers.
int32_t brakiw_vf_query_fpm(brakiw_sc_dev* dev, uint8_t hmc_fn_id);
int32_t brakiw_vf_query_fpm_done(brakiw_sc_dev* dev, uint8_t hmc_fn_id);
int32_t brakiw_vf_alloc_fpm_bufs(brakiw_sc_dev* dev, uint32_t vf_index);
// A VF added or removed a PBLE page in the SD of this index.
int32_t brakiw_vf_pble_page_notice(brakiw_sc_dev* dev, uint32_t sd_index);
// Waiting for a virtual-channel answer: answers at once.
int32_t brakiw_vchnl_wait_response(brakiw_sc_dev* dev);
// Work the PF does on behalf of a VF: queued work (nothing) and the HMC function command of a new VF.
void brakiw_pf_queue_vf_work(brakiw_sc_dev* dev, void* request, uint32_t slot);
int32_t brakiw_pf_cqp_vf_hmc_fcn(brakiw_sc_dev* dev, void* request);
