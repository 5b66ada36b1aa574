// The 40G RDMA engine's HMC backing pages: the SD and PD tables of a function, the backing of a
// range of objects of one kind and its release, and how SD values reach the hardware through the
// control QP (brakiw_hmc.h).
#include <algorithm>

#include "brak_osdep.h"
#include "brakiw_hmc.h"
#include "kop.h"

namespace {

constexpr uint32_t kHmcPmCat = BRAKIW_DEBUG_CATEGORY;
constexpr uint32_t kHmcPmSdQwords = 2;  // one SD buffer entry: command word, value

void HmcPmWr32(brakiw_hw* hw, uint32_t reg, uint32_t value) { KopWriteMacRegister32(hw->back, reg, value); }

// Create and delete call this before touching a function's tables. `sd_indexes` is required along
// with `sd_entry` because both use it as the working list of the SDs they add or drop.
bool HmcPmTableReady(const brakiw_hmc_info* info) {
    return info != nullptr && info->tag == BRAKIW_TAG_HMC_INFO && info->hmc_obj != nullptr &&
           info->sd_table.sd_entry != nullptr && info->sd_table.sd_indexes != nullptr;
}

brakiw_hmc_pd_entry* HmcPmPdEntries(brakiw_hmc_sd_entry* sd) {
    return static_cast<brakiw_hmc_pd_entry*>(sd->pd_entries.va);
}

// The value programmed for an SD: its page (set) or the cleared value of its type.
uint64_t HmcPmSdValue(uint64_t pa, uint32_t type, bool setsd) {
    // The address and the flag bits share one qword, so `pa` must have its low 12 bits clear. A
    // page table at 0x12345000 is set as 0x12345801 and a direct page at 0x40000000 as 0x40000803;
    // their cleared values are 0x800 and 0x802, with neither address nor valid bit.
    const uint64_t direct = type == BRAKIW_SD_TYPE_DIRECT ? BRAKIW_HMC_SD_DIRECT : 0;
    if (!setsd) return BRAKIW_HMC_SD_BP_COUNT | direct;
    return pa | BRAKIW_HMC_SD_BP_COUNT | BRAKIW_HMC_SD_VALID | direct;
}

// Goes through the hook in the control QP, so callers need not know whether the update is waited
// for on the tail register or handled in another way.
int32_t HmcPmProgram(brakiw_sc_dev* dev, brakiw_update_sds_info* sds) {
    if (dev->cqp == nullptr || dev->cqp->process_cqp_sds == nullptr) return BRAKIW_ERR_BAD_PTR;
    return dev->cqp->process_cqp_sds(dev, sds);
}

// Makes the hardware drop what it holds for one PD. PD 1027 lies in SD 2 as entry 3, which gives
// 0x00030002; a PF writes 0x00038002 to its one register, while VF function 16 writes the plain
// value to 0xC82C0 + 64 = 0xC8300.
void HmcPmInvalidatePd(brakiw_hw* hw, uint8_t hmc_fn_id, bool pf, uint32_t sd_idx, uint32_t pd_index) {
    const uint32_t value = sd_idx | (pd_index % BRAKIW_HMC_PD_PER_SD) << 16;
    if (pf)
        HmcPmWr32(hw, BRAKIW_PFHMC_PDINV, value | BRAKIW_PFHMC_PDINV_PF);
    else
        HmcPmWr32(hw, BRAKIW_VFHMC_PDINV_BASE + 4 * uint32_t{hmc_fn_id}, value);
}

// Frees an SD's pages (page table and PD array, or the direct page) and clears its record.
int32_t HmcPmFreeSdPages(brakiw_hw* hw, brakiw_hmc_sd_entry* sd) {
    int32_t status = BRAKIW_SUCCESS;
    // The pages of single PDs are not freed here, and their records vanish with the array. Callers
    // therefore come here with a paged SD only once its `valid_pd_cnt` is 0.
    if (sd->pd_entries.va != nullptr) brakiw_free_virt_mem(hw, &sd->pd_entries);
    if (sd->pd_page_table.va != nullptr) status = brakiw_free_dma_mem(hw, &sd->pd_page_table);
    if (sd->bp_page.va != nullptr) status = brakiw_free_dma_mem(hw, &sd->bp_page);
    *sd = {};
    return status;
}

// Byte range [first, last] of `count` objects of `obj` from `start`; false when it does not fit in
// 64 bits or is empty.
bool HmcPmByteRange(const brakiw_hmc_obj_info& obj, uint32_t start, uint32_t count, uint64_t& first,
                    uint64_t& last) {
    if (count == 0 || obj.size == 0) return false;
    const uint64_t end_index = uint64_t{start} + count;
    // The limit is tested by division so that no product is formed before it is known to fit;
    // `end_index` cannot be 0 because `count` is not. With base 0x200000, size 512, start 8 and
    // count 8 the range is 0x201000 to 0x201FFF.
    if (obj.size > (UINT64_MAX - obj.base) / end_index) return false;
    first = obj.base + start * obj.size;
    last = obj.base + end_index * obj.size - 1;
    return true;
}

// Undoes the SDs a create took, from `from` down to `to`: a direct SD drops the reference taken, an
// SD this create set up (one of the `listed` first indexes) is freed once it has no valid PD.
void HmcPmReleaseSds(brakiw_hw* hw, brakiw_hmc_info* info, uint32_t from, uint32_t to, uint32_t listed) {
    brakiw_hmc_sd_table& table = info->sd_table;
    // The decrement in the condition makes the loop visit `from` first and `to` last, and lets it
    // end properly when `to` is 0, where a plain `j >= to` on an unsigned index would never fail.
    for (uint32_t j = from + 1; j-- > to;) {
        brakiw_hmc_sd_entry* sd = &table.sd_entry[j];
        const bool added_here = std::find(table.sd_indexes, table.sd_indexes + listed, j) != table.sd_indexes + listed;
        if (sd->entry_type == BRAKIW_SD_TYPE_DIRECT) {
            // Create takes one reference on every direct SD it passes, new or old, so one is
            // dropped whether or not the SD is listed. A paged SD has no such count, hence the
            // search in the list to tell new from old.
            if (sd->bp_ref_cnt > 0) --sd->bp_ref_cnt;
            if (sd->bp_ref_cnt != 0) continue;
        } else if (!added_here || sd->valid_pd_cnt != 0) {
            continue;
        }
        // Create programs its new SDs only after its whole loop has succeeded, so memory alone has
        // to be given back here and no clearing update is sent.
        --table.use_cnt;
        HmcPmFreeSdPages(hw, sd);
    }
}

}  // namespace

// ---- SD programming ----

int32_t brakiw_build_update_sds_wqe(brakiw_sc_cqp* cqp, brakiw_update_sds_info* info, uint64_t scratch) {
    // The count is checked before a WQE is taken, so a bad request uses no ring slot. The upper
    // limit also keeps the entries that spill over within the eight of the SD buffer.
    if (info->cnt == 0 || info->cnt > BRAKIW_MAX_SD_ENTRIES) return BRAKIW_ERR_PARAM;
    uint64_t* wqe = brakiw_sc_cqp_get_next_send_wqe(cqp, scratch);
    if (wqe == nullptr) return BRAKIW_ERR_RING_FULL;
    const uint32_t cnt = info->cnt;
    brakiw_set_wqe_qword(wqe, 0, info->entry[0].cmd);
    brakiw_set_wqe_qword(wqe, 1, info->entry[0].data);
    // Entry 1 lands in qwords 4 and 5 and entry 2 in qwords 6 and 7, since qword 2 is needed for
    // the function id and the buffer address. Only these two carry the valid bit in their command
    // word; entry 0 goes without it.
    for (uint32_t i = 1; i < cnt && i < 3; ++i) {
        brakiw_set_wqe_qword(wqe, 2 + 2 * i, BRAKIW_WQE_VALID | info->entry[i].cmd);
        brakiw_set_wqe_qword(wqe, 3 + 2 * i, info->entry[i].data);
    }
    uint64_t qword2 = info->hmc_fn_id & 0x3Fu;
    // Entries from the fourth on go to the control QP's single SD buffer, filled from its start
    // each time. A request that uses it must have been consumed before another one with more than
    // three entries is built.
    if (cnt > 3) {
        for (uint32_t i = 3; i < cnt; ++i) {
            brakiw_set_wqe_qword(cqp->sdbuf.va, kHmcPmSdQwords * (i - 3), info->entry[i].cmd);
            brakiw_set_wqe_qword(cqp->sdbuf.va, kHmcPmSdQwords * (i - 3) + 1, info->entry[i].data);
        }
        // The address is merged over the 6-bit function id, so the buffer's low 6 address bits
        // must be 0.
        qword2 |= cqp->sdbuf.pa;
    }
    brakiw_set_wqe_qword(wqe, 2, qword2);
    // The header counts only the entries in the buffer: 3 or fewer give 0, 5 give 2 and the
    // maximum of 11 gives 8.
    const uint64_t header = brakiw_cqp_header(cqp, BRAKIW_CQP_OP_UPDATE_PE_SDS) | (cnt > 3 ? cnt - 3 : 0);
    brakiw_cqp_finish_wqe(cqp, wqe, header, "UPDATE_PE_SDS WQE", false);
    return BRAKIW_SUCCESS;
}

// Builds and posts without waiting itself, unlike `brakiw_update_sds_noccq`; `scratch` is handed
// on with the WQE for the caller's own use.
int32_t brakiw_post_update_sds(brakiw_sc_dev* dev, brakiw_update_sds_info* info, uint64_t scratch) {
    const int32_t status = brakiw_build_update_sds_wqe(dev->cqp, info, scratch);
    if (status != BRAKIW_SUCCESS) return status;
    return brakiw_sc_cqp_post_sq(dev->cqp);
}

int32_t brakiw_update_sds_noccq(brakiw_sc_dev* dev, brakiw_update_sds_info* info) {
    brakiw_sc_cqp* cqp = dev->cqp;
    const int32_t status = brakiw_build_update_sds_wqe(cqp, info, 0);
    if (status != BRAKIW_SUCCESS) return status;
    // The tail is read before posting because it is the mark the wait compares with. Read
    // afterwards, it could already include this request, and the wait would then look for an
    // advance that does not come.
    const uint32_t tail = brakiw_cqp_read_tail(cqp);
    if (tail & BRAKIW_CQP_TAIL_ERROR) return BRAKIW_ERR_CQP_COMPL;
    brakiw_sc_cqp_post_sq(cqp);
    return brakiw_cqp_wait_tail_advance(cqp, tail, BRAKIW_TAIL_TRIES);
}

// Works on the hardware alone: the SD table is neither consulted nor changed, so the caller has to
// keep its records in step. When clearing, `pa` is ignored.
int32_t brakiw_program_one_sd(brakiw_sc_dev* dev, uint8_t hmc_fn_id, uint64_t pa, uint32_t sd_idx, uint32_t type,
                              bool setsd) {
    brakiw_update_sds_info sds{};
    sds.cnt = 1;
    sds.hmc_fn_id = hmc_fn_id;
    sds.entry[0].cmd = sd_idx | BRAKIW_HMC_SD_CMD;
    sds.entry[0].data = HmcPmSdValue(pa, type, setsd);
    return HmcPmProgram(dev, &sds);
}

int32_t brakiw_hmc_sd_grp(brakiw_sc_dev* dev, brakiw_hmc_info* info, uint32_t sd_index, uint32_t sd_cnt, bool setsd) {
    // An empty range, or one whose end would pass 32 bits, is answered with success and nothing is
    // sent; this also keeps the loop bound below from wrapping.
    if (sd_cnt == 0 || sd_index > UINT32_MAX - sd_cnt) return BRAKIW_SUCCESS;
    brakiw_hmc_sd_table& table = info->sd_table;
    brakiw_update_sds_info sds{};
    sds.hmc_fn_id = info->hmc_fn_id;
    int32_t status = BRAKIW_SUCCESS;
    for (uint32_t i = sd_index; i < sd_index + sd_cnt; ++i) {
        // Entries beyond the table, or never set up, are missing.
        if (table.sd_entry == nullptr || i >= table.sd_cnt) continue;
        const brakiw_hmc_sd_entry& sd = table.sd_entry[i];
        if (sd.entry_type != BRAKIW_SD_TYPE_PAGED && sd.entry_type != BRAKIW_SD_TYPE_DIRECT) continue;
        // Setting picks the valid entries, clearing those already marked invalid whose record
        // still exists. A caller may thus pass a span with unrelated SDs in it: clearing skips
        // those still valid, and setting sends the valid ones their present value again.
        if ((sd.valid != 0) != setsd) continue;
        const uint64_t pa = sd.entry_type == BRAKIW_SD_TYPE_PAGED ? sd.pd_page_table.pa : sd.bp_page.pa;
        sds.entry[sds.cnt].cmd = i | BRAKIW_HMC_SD_CMD;
        sds.entry[sds.cnt].data = HmcPmSdValue(pa, sd.entry_type, setsd);
        // A full batch goes out at once and the rest after the loop, so 25 matching SDs make
        // updates of 11, 11 and 3. The first failure ends the call, and batches sent before it
        // stay in effect.
        if (++sds.cnt == BRAKIW_MAX_SD_ENTRIES) {
            status = HmcPmProgram(dev, &sds);
            if (status != BRAKIW_SUCCESS) {
                brakiw_debug_print(dev, kHmcPmCat, "brakiw_hmc_sd_grp: sd_programming failed\n");
                return status;
            }
            sds.cnt = 0;
        }
    }
    if (sds.cnt != 0) status = HmcPmProgram(dev, &sds);
    return status;
}

// ---- SD and PD tables ----

int32_t brakiw_add_sd_table_entry(brakiw_hw* hw, brakiw_hmc_info* info, uint32_t sd_index, uint32_t type,
                                  uint64_t direct_mode_sz) {
    // Sets up the record and its memory but leaves `valid` at 0; create raises it when the PDs are
    // in place. `type` matters only for a new entry: one already set up keeps its own type, so
    // callers must look at `entry_type` afterwards.
    brakiw_hmc_sd_table& table = info->sd_table;
    if (table.sd_entry == nullptr || sd_index >= table.sd_cnt) return BRAKIW_ERR_INVALID_SD_INDEX;
    if (type != BRAKIW_SD_TYPE_PAGED && type != BRAKIW_SD_TYPE_DIRECT) return BRAKIW_ERR_INVALID_SD_TYPE;
    brakiw_hmc_sd_entry* sd = &table.sd_entry[sd_index];
    // An entry not valid yet but already set up by an earlier, unfinished call keeps its pages.
    const bool set_up = sd->entry_type != 0;
    if (!sd->valid && !set_up) {
        const bool paged = type == BRAKIW_SD_TYPE_PAGED;
        brakiw_dma_mem mem{};
        const uint64_t bytes = paged ? BRAKIW_HMC_PAGED_BP_SIZE : direct_mode_sz;
        int32_t status = brakiw_allocate_dma_mem(hw, &mem, bytes, BRAKIW_HMC_PAGED_BP_SIZE);
        if (status != BRAKIW_SUCCESS) return status;
        if (paged) {
            // The type and `use_cnt` are changed only after both allocations succeed, so a failure
            // leaves the entry counted as not set up.
            status = brakiw_allocate_virt_mem(hw, &sd->pd_entries, BRAKIW_HMC_PD_PER_SD * sizeof(brakiw_hmc_pd_entry));
            if (status != BRAKIW_SUCCESS) {
                brakiw_free_dma_mem(hw, &mem);
                return status;
            }
            sd->pd_page_table = mem;
        } else {
            sd->bp_page = mem;
            sd->bp_sd_index = sd_index;
        }
        sd->entry_type = type;
        ++table.use_cnt;
    }
    // The reference stands for one create call covering this SD, not for one object. Two creates
    // that touch the same 2 MB leave 2, and it takes two deletes to release the page.
    if (sd->entry_type == BRAKIW_SD_TYPE_DIRECT) ++sd->bp_ref_cnt;
    return BRAKIW_SUCCESS;
}

int32_t brakiw_add_pd_table_entry(brakiw_hw* hw, brakiw_hmc_info* info, uint32_t pd_index, brakiw_dma_mem* rsrc_pg) {
    brakiw_hmc_sd_table& table = info->sd_table;
    // `pd_index` counts 4 KB pages across the whole function. PD 1027 belongs to SD 2 as entry 3,
    // and its page-table qword is at byte 24.
    const uint32_t sd_idx = pd_index / BRAKIW_HMC_PD_PER_SD;
    if (table.sd_entry == nullptr || sd_idx >= table.sd_cnt) return BRAKIW_ERR_INVALID_PD_INDEX;
    brakiw_hmc_sd_entry* sd = &table.sd_entry[sd_idx];
    // A direct SD has no PDs, so there is nothing to add and that counts as success; removing a PD
    // from such an SD is an error instead.
    if (sd->entry_type != BRAKIW_SD_TYPE_PAGED) return BRAKIW_SUCCESS;
    // The PD array goes with the SD's last PD; a later PD of the same SD gets a new one.
    if (sd->pd_entries.va == nullptr) {
        const int32_t status =
            brakiw_allocate_virt_mem(hw, &sd->pd_entries, BRAKIW_HMC_PD_PER_SD * sizeof(brakiw_hmc_pd_entry));
        if (status != BRAKIW_SUCCESS) return status;
    }
    const uint32_t rel = pd_index % BRAKIW_HMC_PD_PER_SD;
    brakiw_hmc_pd_entry* pd = &HmcPmPdEntries(sd)[rel];
    if (!pd->valid) {
        brakiw_dma_mem page{};
        // A page from the caller is recorded and flagged, so that removal later forgets it without
        // freeing it.
        if (rsrc_pg != nullptr) {
            page = *rsrc_pg;
        } else {
            const int32_t status =
                brakiw_allocate_dma_mem(hw, &page, BRAKIW_HMC_PAGED_BP_SIZE, BRAKIW_HMC_PAGED_BP_SIZE);
            if (status != BRAKIW_SUCCESS) return status;
        }
        pd->rsrc_pg = rsrc_pg != nullptr ? 1 : 0;
        pd->page = page;
        pd->type = BRAKIW_HMC_PD_TYPE;
        pd->pd_index = pd_index;
        pd->sd_index = sd_idx;
        // The page-table entry goes in through the kernel-memory copy.
        brakiw_set_qword(static_cast<uint8_t*>(sd->pd_page_table.va) + 8 * rel, page.pa | 1);
        pd->valid = 1;
        ++sd->valid_pd_cnt;
        // The invalidation follows the page-table write, so that a hardware lookup after it finds
        // the new entry.
        HmcPmInvalidatePd(hw, info->hmc_fn_id, info->hmc_fn_id <= BRAKIW_MAX_PF_HMC_FCN_ID, sd_idx, pd_index);
    }
    // Counts each add that reaches this page. With 512-byte objects eight share a page, so
    // creating objects 0-3 and then 4-7 allocates once and leaves a count of 2.
    ++pd->ref_cnt;
    return BRAKIW_SUCCESS;
}

int32_t brakiw_remove_pd_table_entry(brakiw_hw* hw, brakiw_hmc_info* info, uint32_t pd_index, bool is_pf) {
    brakiw_hmc_sd_table& table = info->sd_table;
    const uint32_t sd_idx = pd_index / BRAKIW_HMC_PD_PER_SD;
    if (table.sd_entry == nullptr || sd_idx >= table.sd_cnt) return BRAKIW_ERR_INVALID_PD_INDEX;
    brakiw_hmc_sd_entry* sd = &table.sd_entry[sd_idx];
    if (sd->entry_type != BRAKIW_SD_TYPE_PAGED) return BRAKIW_ERR_INVALID_SD_TYPE;
    // A PD that is not there has no reference to drop.
    if (sd->pd_entries.va == nullptr) return BRAKIW_ERR_INVALID_PD_INDEX;
    const uint32_t rel = pd_index % BRAKIW_HMC_PD_PER_SD;
    brakiw_hmc_pd_entry* pd = &HmcPmPdEntries(sd)[rel];
    if (!pd->valid || pd->ref_cnt == 0) return BRAKIW_ERR_INVALID_PD_INDEX;
    // Up to the last reference only the count changes; other objects still live in the page.
    if (--pd->ref_cnt != 0) return BRAKIW_SUCCESS;
    pd->valid = 0;
    --sd->valid_pd_cnt;
    // The order matters: the page-table entry is zeroed, then the hardware told to drop its copy,
    // and only then is the page freed, so the hardware is not left with a path to freed memory.
    brak_memset(static_cast<uint8_t*>(sd->pd_page_table.va) + 8 * rel, 0, 8, BRAK_DMA_MEM);
    // Here the caller says which register to use, whereas adding derives it from the function id,
    // so `is_pf` must agree with `hmc_fn_id`.
    HmcPmInvalidatePd(hw, info->hmc_fn_id, is_pf, sd_idx, pd_index);
    if (!pd->rsrc_pg) {
        const int32_t status = brakiw_free_dma_mem(hw, &pd->page);
        if (status != BRAKIW_SUCCESS) return status;
    }
    pd->page = {};
    // Only the record array goes; the page table stays with the SD, which may still be programmed
    // with its address. This is why a paged SD can have no array.
    if (sd->valid_pd_cnt == 0) brakiw_free_virt_mem(hw, &sd->pd_entries);
    return BRAKIW_SUCCESS;
}

// ---- objects ----

int32_t brakiw_sc_create_hmc_obj(brakiw_sc_dev* dev, brakiw_hmc_create_obj_info* info) {
    // Works in three steps: turn the object range into SD and PD ranges, set up each SD with its
    // PDs in memory, then program the new SDs in one call. Hardware sees nothing of them until the
    // memory side is complete.
    static const char* const kFn = "brakiw_sc_create_hmc_obj";
    brakiw_hmc_info* hmc = info->hmc_info;
    if (!HmcPmTableReady(hmc)) return BRAKIW_ERR_BAD_PTR;
    if (info->rsrc_type >= BRAKIW_HMC_IW_MAX) return BRAKIW_ERR_PARAM;
    const brakiw_hmc_obj_info& obj = hmc->hmc_obj[info->rsrc_type];
    info->add_sd_cnt = 0;
    if (info->start_idx >= obj.cnt) return BRAKIW_ERR_INVALID_OBJ_INDEX;
    // The sum is made in 64 bits so that a large `count` cannot wrap past the test.
    if (uint64_t{info->start_idx} + info->count > obj.cnt) {
        brakiw_debug_print(dev, kHmcPmCat, "%s: error type %u, start = %u, req cnt %u, cnt = %u\n", kFn,
                           info->rsrc_type, info->start_idx, info->count, obj.cnt);
        return BRAKIW_ERR_INVALID_OBJ_COUNT;
    }
    // A VF asks its PF through the virtual channel, which is not built yet.
    if (!dev->is_pf) return BRAKIW_ERR_OPCODE;
    if (info->entry_type != BRAKIW_SD_TYPE_PAGED && info->entry_type != BRAKIW_SD_TYPE_DIRECT)
        return BRAKIW_ERR_INVALID_SD_TYPE;

    uint64_t first = 0, last = 0;
    if (!HmcPmByteRange(obj, info->start_idx, info->count, first, last)) {
        if (info->count == 0) return BRAKIW_SUCCESS;  // nothing to back
        return BRAKIW_ERR_INVALID_SD_INDEX;
    }
    brakiw_hmc_sd_table& table = hmc->sd_table;
    // Both ranges are half open and rounded outwards. Bytes 0x3FF000 to 0x4007FF give SDs 1 to 2
    // (`sd_end` 3) and PDs 1023 to 1024 (`pd_end` 1025).
    const uint64_t sd_first = first >> BRAKIW_HMC_SD_SHIFT, sd_end = last / BRAKIW_HMC_DIRECT_BP_SIZE + 1;
    if (sd_first >= table.sd_cnt || sd_end > table.sd_cnt) return BRAKIW_ERR_INVALID_SD_INDEX;
    const uint64_t pd_first = first >> 12, pd_end = last / BRAKIW_HMC_PAGED_BP_SIZE + 1;
    const bool own = hmc == dev->hmc_info;
    // PDs are added only for the device's own function and not for PBLEs; in the other cases a
    // paged SD gets its page table and record array but no pages from this call.
    const bool with_pds = own && info->rsrc_type != BRAKIW_HMC_IW_PBLE;
    const uint32_t sd_lo = static_cast<uint32_t>(sd_first);
    // Cuts the PD range to the part inside SD `j`: for PDs 1023 to 1024, SD 1 yields [1023, 1024)
    // and SD 2 yields [1024, 1025).
    auto pd_span = [&](uint32_t j, uint64_t& lo, uint64_t& hi) {
        lo = std::max<uint64_t>(pd_first, uint64_t{j} * BRAKIW_HMC_PD_PER_SD);
        hi = std::min<uint64_t>(pd_end, uint64_t{j + 1} * BRAKIW_HMC_PD_PER_SD);
    };
    uint32_t listed = 0;
    // A failure leaves nothing behind: the PDs this create added, down from `pd_stop` in SD `j`,
    // and the SDs it took are given back.
    auto undo = [&](uint32_t j, uint64_t pd_stop) {
        // PDs go before SDs because a paged SD is freed only when it has no valid PD left. A page
        // shared with an earlier create just loses the reference added here.
        for (uint32_t m = j + 1; m-- > sd_lo;) {
            if (!with_pds || table.sd_entry[m].entry_type != BRAKIW_SD_TYPE_PAGED) continue;
            uint64_t lo = 0, hi = 0;
            pd_span(m, lo, hi);
            // In the SD where the failure occurred, the PD at `pd_stop` was not added and must not
            // lose a reference; UINT64_MAX means that the SD's whole span was done.
            if (m == j) hi = std::min(hi, pd_stop);
            for (uint64_t k = hi; k-- > lo;)
                brakiw_remove_pd_table_entry(dev->hw, hmc, static_cast<uint32_t>(k), info->is_pf != 0);
        }
        HmcPmReleaseSds(dev->hw, hmc, j, sd_lo, listed);
    };

    for (uint32_t j = sd_lo; j < sd_end; ++j) {
        brakiw_hmc_sd_entry* sd = &table.sd_entry[j];
        const bool was_valid = sd->valid != 0;
        int32_t status = brakiw_add_sd_table_entry(dev->hw, hmc, j, info->entry_type, BRAKIW_HMC_DIRECT_BP_SIZE);
        if (status != BRAKIW_SUCCESS) {
            // The failed SD took nothing, so undoing starts at the one before it, if there is one.
            if (j > sd_lo) undo(j - 1, UINT64_MAX);
            return status;
        }
        // Listed before its PDs are added, so that an undo in the middle of this SD recognises it
        // as new. The list belongs to the function and is shared with delete, so creates and
        // deletes on one function must not overlap.
        if (!was_valid) table.sd_indexes[listed++] = static_cast<uint16_t>(j);
        if (with_pds && sd->entry_type == BRAKIW_SD_TYPE_PAGED) {
            uint64_t lo = 0, hi = 0;
            pd_span(j, lo, hi);
            for (uint64_t k = lo; k < hi; ++k) {
                status = brakiw_add_pd_table_entry(dev->hw, hmc, static_cast<uint32_t>(k), nullptr);
                if (status == BRAKIW_SUCCESS) continue;
                // Objects left without backing are a failure, not a success.
                undo(j, k);
                return status;
            }
        }
        // Raised only once all its PDs are in, since `valid` is what makes `brakiw_hmc_sd_grp`
        // program the SD.
        if (!was_valid) sd->valid = 1;
    }
    info->add_sd_cnt = listed;
    // With no new SD the objects fell into SDs that were already valid, and there is nothing to
    // program.
    if (listed == 0) return BRAKIW_SUCCESS;
    return brakiw_hmc_sd_grp(dev, hmc, table.sd_indexes[0], table.sd_indexes[listed - 1] - table.sd_indexes[0] + 1u,
                             true);
}

// Second half of a delete: expects `del_sd_cnt` and the front of `sd_indexes` as delete left them,
// with each listed SD marked invalid but its record intact.
int32_t brakiw_finish_del_sd_reg(brakiw_sc_dev* dev, brakiw_hmc_del_obj_info* info) {
    static const char* const kFn = "brakiw_finish_del_sd_reg";
    brakiw_hmc_info* hmc = info->hmc_info;
    brakiw_hmc_sd_table& table = hmc->sd_table;
    const uint32_t listed = info->del_sd_cnt;
    int32_t status = BRAKIW_SUCCESS;
    if (listed == 0) return status;
    if (dev->is_pf) {
        // The clearing update precedes the freeing below, because the pages are what the hardware
        // has been pointed at. Indexes between the first and last listed may be SDs still in use,
        // which the call skips.
        status = brakiw_hmc_sd_grp(dev, hmc, table.sd_indexes[0],
                                   table.sd_indexes[listed - 1] - table.sd_indexes[0] + 1u, false);
        if (status != BRAKIW_SUCCESS) brakiw_debug_print(dev, kHmcPmCat, "%s: error cqp sd sd_grp\n", kFn);
    }
    // A failed free does not stop the loop; the remaining SDs are still released and the latest
    // error is returned.
    for (uint32_t i = 0; i < listed; ++i) {
        const int32_t freed = HmcPmFreeSdPages(dev->hw, &table.sd_entry[table.sd_indexes[i]]);
        if (freed != BRAKIW_SUCCESS) {
            brakiw_debug_print(dev, kHmcPmCat, "%s: error cqp sd mem\n", kFn);
            status = freed;
        }
    }
    return status;
}

// Mirrors create: one reference is dropped on each PD in the range and on each direct SD, then SDs
// with nothing left are retired. Ranges should be deleted as they were created: objects 0-7 made
// in one call may share a page with one reference, which deleting 0-3 alone would release.
int32_t brakiw_sc_del_hmc_obj(brakiw_sc_dev* dev, brakiw_hmc_del_obj_info* info) {
    static const char* const kFn = "brakiw_sc_del_hmc_obj";
    brakiw_hmc_info* hmc = info->hmc_info;
    if (!HmcPmTableReady(hmc)) return BRAKIW_ERR_BAD_PTR;
    if (info->rsrc_type >= BRAKIW_HMC_IW_MAX) return BRAKIW_ERR_PARAM;
    const brakiw_hmc_obj_info& obj = hmc->hmc_obj[info->rsrc_type];
    info->del_sd_cnt = 0;
    if (info->start_idx >= obj.cnt) {
        brakiw_debug_print(dev, kHmcPmCat, "%s: error start_idx[%04d]  >= [type %04d].cnt[%04d]\n", kFn,
                           info->start_idx, info->rsrc_type, obj.cnt);
        return BRAKIW_ERR_INVALID_OBJ_INDEX;
    }
    if (uint64_t{info->start_idx} + info->count > obj.cnt) {
        brakiw_debug_print(dev, kHmcPmCat, "%s: error start_idx[%04d] + count %04d  >= [type %04d].cnt[%04d]\n",
                           kFn, info->start_idx, info->count, info->rsrc_type, obj.cnt);
        return BRAKIW_ERR_INVALID_OBJ_COUNT;
    }
    // A VF asks its PF through the virtual channel, which is not built yet; its PBLE pages are
    // its own to release.
    if (!dev->is_pf && info->rsrc_type != BRAKIW_HMC_IW_PBLE) return BRAKIW_ERR_OPCODE;

    uint64_t first = 0, last = 0;
    if (!HmcPmByteRange(obj, info->start_idx, info->count, first, last)) {
        if (info->count == 0) return BRAKIW_SUCCESS;
        brakiw_debug_print(dev, kHmcPmCat, "%s: error invalid sd_idx\n", kFn);
        return BRAKIW_ERR_INVALID_SD_INDEX;
    }
    brakiw_hmc_sd_table& table = hmc->sd_table;
    const uint64_t pd_first = first >> 12, pd_end = last / BRAKIW_HMC_PAGED_BP_SIZE + 1;
    for (uint64_t k = pd_first; k < pd_end; ++k) {
        const uint64_t sd_idx = k / BRAKIW_HMC_PD_PER_SD;
        if (sd_idx >= table.sd_cnt) break;
        brakiw_hmc_sd_entry* sd = &table.sd_entry[sd_idx];
        if (sd->entry_type != BRAKIW_SD_TYPE_PAGED || sd->pd_entries.va == nullptr) continue;
        // PDs that were not added are passed over, as removing one would return an error and end
        // the delete early.
        if (!HmcPmPdEntries(sd)[k % BRAKIW_HMC_PD_PER_SD].valid) continue;
        const int32_t status = brakiw_remove_pd_table_entry(dev->hw, hmc, static_cast<uint32_t>(k), info->is_pf != 0);
        if (status != BRAKIW_SUCCESS) {
            brakiw_debug_print(dev, kHmcPmCat, "%s: error\n", kFn);
            return status;
        }
    }
    const uint64_t sd_first = first >> BRAKIW_HMC_SD_SHIFT, sd_end = last / BRAKIW_HMC_DIRECT_BP_SIZE + 1;
    if (sd_first >= table.sd_cnt || sd_end > table.sd_cnt) {
        brakiw_debug_print(dev, kHmcPmCat, "%s: error invalid sd_idx\n", kFn);
        return BRAKIW_ERR_INVALID_SD_INDEX;
    }
    uint32_t listed = 0;
    for (uint32_t j = static_cast<uint32_t>(sd_first); j < sd_end; ++j) {
        brakiw_hmc_sd_entry* sd = &table.sd_entry[j];
        if (!sd->valid) continue;
        if (sd->entry_type == BRAKIW_SD_TYPE_PAGED) {
            if (sd->valid_pd_cnt != 0) continue;
        } else {
            if (sd->bp_ref_cnt > 0) --sd->bp_ref_cnt;
            if (sd->bp_ref_cnt != 0) continue;
        }
        // Only `valid` is cleared here; type and addresses must survive until
        // `brakiw_finish_del_sd_reg`, which needs them to build the clearing update and to free
        // the pages.
        sd->valid = 0;
        --table.use_cnt;
        table.sd_indexes[listed++] = static_cast<uint16_t>(j);
    }
    info->del_sd_cnt = listed;
    return brakiw_finish_del_sd_reg(dev, info);
}
