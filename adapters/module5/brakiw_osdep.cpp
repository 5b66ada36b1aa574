/*
 * Carries the RDMA engine's memory requests to the 40G family's services and its debug lines to
 * the kernel print. Each memory call finds the family's hardware record through the adapter handle
 * in brakiw_hw, works on a temporary family block, and copies the result into the engine's own
 * record on success. Status codes are translated on the way, so callers see BRAKIW values. The
 * remaining hooks answer success at once without touching their arguments.
 */
#include "brakiw_osdep.h"

#include <cstdarg>
#include <cstdio>

#include "brak_i.h"
#include "brak_osdep.h"

namespace {

// The 40G hardware record the family's memory services take: the family state of the adapter.
brak_hw* BrakiwFamilyHw(brakiw_hw* hw) {
    // A null record and an adapter without family state both end as null, which is handed on to
    // the family service rather than refused here.
    if (hw == nullptr) return nullptr;
    KopBrakFamilyState* state = _KopBrakState(hw->back);
    return state == nullptr ? nullptr : &state->Hw;
}

// Keeps "no memory" apart from other failures, which all fold into BRAKIW_ERR_PARAM.
int32_t BrakiwAllocationStatus(int32_t status) {
    if (status == BRAK_SUCCESS) return BRAKIW_SUCCESS;
    return status == BRAK_ERR_NO_MEMORY ? BRAKIW_ERR_NO_MEMORY : BRAKIW_ERR_PARAM;
}

}  // namespace

// ---- memory ----

int32_t brakiw_allocate_dma_mem(brakiw_hw* hw, brakiw_dma_mem* mem, uint64_t size, uint32_t alignment) {
    if (mem == nullptr) return BRAKIW_ERR_PARAM;
    // The service fills this local block, so a failed allocation leaves the caller's record as it
    // was.
    brak_dma_block block{};
    const int32_t status =
        BrakiwAllocationStatus(brak_allocate_dma_mem(BrakiwFamilyHw(hw), &block, BRAK_DMA_MEM, size, alignment));
    if (status != BRAKIW_SUCCESS) return status;
    mem->va = block.va;
    mem->pa = block.pa;
    mem->size = block.size;
    return BRAKIW_SUCCESS;
}

int32_t brakiw_free_dma_mem(brakiw_hw* hw, brakiw_dma_mem* mem) {
    if (mem == nullptr) return BRAKIW_ERR_PARAM;
    brak_dma_block block{mem->va, mem->pa, mem->size};
    // On failure the record is kept, so it still names its memory; after success it is cleared, so
    // it no longer holds a stale address.
    if (brak_free_dma_mem(BrakiwFamilyHw(hw), &block) != BRAK_SUCCESS) return BRAKIW_ERR_PARAM;
    *mem = {};
    return BRAKIW_SUCCESS;
}

int32_t brakiw_allocate_virt_mem(brakiw_hw* hw, brakiw_virt_mem* mem, uint32_t size) {
    if (mem == nullptr) return BRAKIW_ERR_PARAM;
    brak_mem_block block{};
    const int32_t status = BrakiwAllocationStatus(brak_allocate_virt_mem(BrakiwFamilyHw(hw), &block, size));
    if (status != BRAKIW_SUCCESS) return status;
    mem->va = block.va;
    mem->size = block.size;
    return BRAKIW_SUCCESS;
}

int32_t brakiw_free_virt_mem(brakiw_hw* hw, brakiw_virt_mem* mem) {
    if (mem == nullptr) return BRAKIW_ERR_PARAM;
    brak_mem_block block{mem->va, mem->size};
    if (brak_free_virt_mem(BrakiwFamilyHw(hw), &block) != BRAK_SUCCESS) return BRAKIW_ERR_PARAM;
    *mem = {};
    return BRAKIW_SUCCESS;
}

// ---- debug lines ----

void brakiw_debug_print(brakiw_sc_dev* /*dev*/, uint32_t /*category*/, const char* format, ...) {
    // Tested before formatting, so a disabled category costs no string work.
    if (!KopIsDebugPrintEnabled(BRAKIW_DEBUG_CATEGORY)) return;
    char text[BRAKIW_DEBUG_BUFFER] = {};
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    // The finished text is passed as an argument, not as the format, so a percent sign in it is
    // not interpreted again.
    KopDebugPrint(BRAKIW_DEBUG_CATEGORY, "%s", text);
}

void brakiw_debug_buf(brakiw_sc_dev* /*dev*/, uint32_t /*category*/, const char* /*label*/, const void* /*buffer*/,
                      uint32_t /*length*/) {}

// ---- hooks that do nothing here ----

int32_t brakiw_cqp_sds_cmd(brakiw_sc_dev* /*dev*/, brakiw_update_sds_info* /*info*/) { return BRAKIW_SUCCESS; }
// Success lets the callers carry on as if the VF step had been done.
int32_t brakiw_vf_query_fpm(brakiw_sc_dev* /*dev*/, uint8_t /*hmc_fn_id*/) { return BRAKIW_SUCCESS; }
int32_t brakiw_vf_query_fpm_done(brakiw_sc_dev* /*dev*/, uint8_t /*hmc_fn_id*/) { return BRAKIW_SUCCESS; }
int32_t brakiw_vf_alloc_fpm_bufs(brakiw_sc_dev* /*dev*/, uint32_t /*vf_index*/) { return BRAKIW_SUCCESS; }
int32_t brakiw_vf_pble_page_notice(brakiw_sc_dev* /*dev*/, uint32_t /*sd_index*/) { return BRAKIW_SUCCESS; }
int32_t brakiw_vchnl_wait_response(brakiw_sc_dev* /*dev*/) { return BRAKIW_SUCCESS; }
void brakiw_pf_queue_vf_work(brakiw_sc_dev* /*dev*/, void* /*request*/, uint32_t /*slot*/) {}
int32_t brakiw_pf_cqp_vf_hmc_fcn(brakiw_sc_dev* /*dev*/, void* /*request*/) { return BRAKIW_SUCCESS; }
