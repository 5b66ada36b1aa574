// The 40G RDMA engine's PBLE pool (brakiw_pble.h).
#include "brakiw_pble.h"

#include <algorithm>

#include "brakiw_vchnl.h"
#include "kop.h"

namespace {

constexpr uint32_t kPbleCat = BRAKIW_DEBUG_CATEGORY;
constexpr uint64_t kPblePage = BRAKIW_HMC_PAGED_BP_SIZE;
// Chunks per backing page: 16 of 256 bytes fill a 4 KB page; 8192 of 256 bytes or 512 of 4 KB fill
// a 2 MB direct page.
constexpr uint32_t kPble256PerPage = 16, kPble256PerDirect = 8192, kPble4kPerDirect = 512;

bool PbleDevOk(const brakiw_sc_dev* dev) { return dev != nullptr && dev->tag == BRAKIW_TAG_DEVICE; }

// The type record of a set-up pool, or null.
brakiw_pble_type_info* PbleType(brakiw_sc_dev* dev, uint32_t chunk_type) {
    // The pool's tag is set by brakiw_sc_pf_hmc_init_pble, so until that has run the lookups here
    // answer null and their callers fail with a bad pointer.
    brakiw_hmc_pble_info* pool = dev != nullptr ? dev->pble_info : nullptr;
    if (pool == nullptr || pool->tag != BRAKIW_TAG_PBLE_POOL || chunk_type >= BRAKIW_PBLE_USED_TYPES) return nullptr;
    return &pool->type[chunk_type];
}

// A chunk array with room for every chunk of its type.
bool PbleChunksOk(const brakiw_pble_type_info* t) {
    // The array is supplied from outside and its capacity is not raised here. Passing this check
    // is what allows the code below to index chunk[] with anything under max_chunk_cnt.
    return t->chunk != nullptr && t->chunk_capacity >= t->max_chunk_cnt;
}

// The device's own function uses its own HMC record, any other id that of a VF, which may be null.
// dev itself is dereferenced unchecked, so callers must have ruled out null.
brakiw_hmc_info* PbleHmcInfo(brakiw_sc_dev* dev, uint8_t hmc_fn_id) {
    return hmc_fn_id == dev->hmc_fn_id ? dev->hmc_info : brakiw_find_vf_hmc_info(dev, hmc_fn_id);
}

// Checks of the three look-ups: 0, or 1 for a bad type (-10) and 2 for an index out of range (-34).
int PbleLookup(brakiw_sc_dev* dev, uint32_t chunk_type, uint32_t chunk_index, brakiw_pble_chunk*& chunk) {
    // chunk is written only when the answer is 0; callers must test the result before they use it.
    brakiw_pble_type_info* t = PbleType(dev, chunk_type);
    if (t == nullptr || !PbleChunksOk(t)) return 1;
    if (chunk_index >= t->max_chunk_cnt) return 2;
    chunk = &t->chunk[chunk_index];
    return 0;
}

int32_t PbleLookupStatus(int check) {
    return check == 0 ? BRAKIW_SUCCESS : check == 1 ? BRAKIW_ERR_BAD_PTR : BRAKIW_ERR_INDEX_RANGE;
}

void PbleLogType(brakiw_sc_dev* dev, const char* fn, int i, const brakiw_pble_type_info& t) {
    brakiw_debug_print(dev, kPbleCat,
                       "[%s,%04d] i=%d first_fpm_idx[x%04X] max_chunk_cnt[x%04X] next_avail[x%04X]"
                       "last_added_chunk[x%04X] chunk_size[x%04X]\n",
                       fn, 147, i, t.first_fpm_idx, t.max_chunk_cnt, t.next_avail, t.last_added_chunk, t.chunk_size);
}

// Forgets every chunk of the pool (after its pages are gone).
void PbleForgetChunks(brakiw_hmc_pble_info* pool) {
    // Resetting last_added_chunk makes the next backing start again at chunk 0. The cursors are
    // reset even for a type without a usable array; the array itself is cleared only where its
    // capacity covers it. No page is freed here.
    for (uint32_t i = 0; i < BRAKIW_PBLE_USED_TYPES; ++i) {
        brakiw_pble_type_info& t = pool->type[i];
        t.last_added_chunk = BRAKIW_PBLE_NONE_ADDED;
        t.next_avail = 0;
        if (PbleChunksOk(&t))
            for (uint32_t c = 0; c < t.max_chunk_cnt; ++c) t.chunk[c] = {};
    }
}

// The SDs of the PBLE object within the SD table: [first, end).
void PbleSdRange(const brakiw_hmc_info* info, uint64_t& first, uint64_t& end) {
    const brakiw_hmc_obj_info& obj = info->hmc_obj[BRAKIW_HMC_IW_PBLE];
    first = end = 0;
    // An object without PBLEs gives the empty range [0, 0), and avoids computing a last byte that
    // lies before the base.
    if (obj.cnt == 0) return;
    first = obj.base >> BRAKIW_HMC_SD_SHIFT;
    // Working from the last byte, not the one after it, keeps an object that ends exactly on an SD
    // boundary out of the next SD. Example with 2 MB SDs: base 0x300000 and 0x200000 bytes end at
    // 0x4FFFFF, so the range is SDs 1 and 2, first = 1 and end = 3. Clamping to sd_cnt keeps the
    // callers' loops inside the table.
    const uint64_t last = obj.base + uint64_t{obj.cnt} * BRAKIW_PBLE_SIZE - 1;
    end = std::min<uint64_t>(last / BRAKIW_HMC_DIRECT_BP_SIZE + 1, info->sd_table.sd_cnt);
}

// Being in the VF range does not prove that the VF exists: the callers still have to test what
// PbleHmcInfo finds.
bool PbleFnIdUsable(const brakiw_sc_dev* dev, uint8_t hmc_fn_id) {
    return hmc_fn_id == dev->hmc_fn_id ||
           (hmc_fn_id >= BRAKIW_FIRST_VF_HMC_FCN_ID && hmc_fn_id <= BRAKIW_LAST_VF_HMC_FCN_ID);
}

// Gives back an SD entry set up by the failing call, with its page table, PD pages or backing
// page, and forgets it.
void PbleDropNewSd(brakiw_sc_dev* dev, brakiw_hmc_info* info, brakiw_hmc_sd_entry* sd) {
    // Must be called only for an entry that this same call chain set up and that is already
    // counted in use_cnt, since the count is lowered at the end.
    if (sd->entry_type == BRAKIW_SD_TYPE_PAGED) {
        if (auto* pds = static_cast<brakiw_hmc_pd_entry*>(sd->pd_entries.va); pds != nullptr) {
            // The pages go first, because their addresses are held in the array that is freed
            // after the loop. Pages marked rsrc_pg belong to someone else and are left alone.
            for (uint32_t j = 0; j < BRAKIW_HMC_PD_PER_SD; ++j)
                if (pds[j].valid && !pds[j].rsrc_pg) brakiw_free_dma_mem(dev->hw, &pds[j].page);
            brakiw_free_virt_mem(dev->hw, &sd->pd_entries);
        }
        brakiw_free_dma_mem(dev->hw, &sd->pd_page_table);
    } else {
        brakiw_free_dma_mem(dev->hw, &sd->bp_page);
    }
    *sd = {};
    --info->sd_table.use_cnt;
}

}  // namespace

// Splits the PBLE object into a run of 4K chunks followed by a run of 256-byte chunks and marks
// the pool as set up. No memory is backed here: brakiw_sc_pf_hmc_alloc_pble does that on demand,
// or brakiw_vf_hmc_add_bp with a page from its caller. It must run before the other pool calls,
// and again only once the pool's pages are gone, as it forgets every chunk.
int32_t brakiw_sc_pf_hmc_init_pble(brakiw_sc_dev* dev) {
    static const char* const kFn = "brakiw_sc_pf_hmc_init_pble";
    if (!PbleDevOk(dev) || dev->pble_info == nullptr) {
        brakiw_debug_print(dev, kPbleCat, "%s: brakiw_sc_pf_hmc_init_pble: bad dev ptr\n", kFn);
        return BRAKIW_ERR_BAD_PTR;
    }
    brakiw_hmc_info* info = dev->hmc_info;
    if (info == nullptr || info->tag != BRAKIW_TAG_HMC_INFO || info->hmc_obj == nullptr) {
        brakiw_debug_print(dev, kPbleCat, "%s: brakiw_sc_pf_hmc_init_pble: bad hmc_info->signature\n", kFn);
        return BRAKIW_ERR_BAD_PTR;
    }
    const brakiw_hmc_obj_info& obj = info->hmc_obj[BRAKIW_HMC_IW_PBLE];
    const uint32_t n = obj.cnt;
    // Half of the PBLEs go to each type. With 512 PBLEs in a 4K chunk and 32 in a 256-byte one, n
    // = 4096 gives k = 4 chunks (c = 2048 PBLEs) and d = 64 chunks (another 2048).
    uint32_t k = n >> 10;
    uint64_t c = uint64_t{k} * BRAKIW_PBLE_CHUNK_SIZE_4K;
    const uint32_t d = n >> 6;
    // Holds only when n is a multiple of 1024: n = 1088 gives 512 + 32 * 17 = 1056 and is refused,
    // before the pool is changed.
    if (n != c + uint64_t{BRAKIW_PBLE_CHUNK_SIZE_256} * d) {
        brakiw_debug_print(dev, kPbleCat, "%s: brakiw_sc_pf_hmc_init_pble: wrong chunk cnt calculation\n", kFn);
        return BRAKIW_ERR_INVALID_SIZE;
    }
    brakiw_debug_print(dev, kPbleCat,
                       "[%s,%04d] base[%llxh] total_pble_cnt[x%04X] chunk_cnt_4k[x%04X] chunk_cnt_256[x%04X] \n", kFn,
                       110, static_cast<unsigned long long>(obj.base), n, k, d);
    brakiw_hmc_pble_info* pool = dev->pble_info;
    pool->tag = BRAKIW_TAG_PBLE_POOL;
    uint32_t f = 0;
    const uint32_t e = static_cast<uint32_t>(obj.base % kPblePage);
    // An unaligned base: the PBLEs before the next page cannot make a 4K chunk.
    if (e > 0 && k > 0) {
        // One 4K chunk is given up so that the rest can start on a page boundary. Example: a base
        // 0x800 into its page skips f = (4096 - 2048) / 8 = 256 PBLEs, and the 256-byte chunks
        // then begin 512 PBLEs earlier relative to f, so both runs still fit in the object.
        --k;
        f = (static_cast<uint32_t>(kPblePage) - e) / BRAKIW_PBLE_SIZE;
        c -= BRAKIW_PBLE_CHUNK_SIZE_4K;
        brakiw_debug_print(dev, kPbleCat, "[%s,%04d] initial_fpm_idx[%04d] chunk_cnt_4k[%04d] \n", kFn, 120, f, k);
    }
    // The whole record is replaced, so the externally supplied array and its capacity have to be
    // copied over from the old one.
    pool->type[BRAKIW_PBLE_CHUNK_4K] = {f, k, 0, BRAKIW_PBLE_NONE_ADDED, BRAKIW_PBLE_CHUNK_SIZE_4K,
                                        pool->type[BRAKIW_PBLE_CHUNK_4K].chunk,
                                        pool->type[BRAKIW_PBLE_CHUNK_4K].chunk_capacity};
    // The small chunks start right behind the 4K ones: with n = 4096 and an aligned base, at PBLE
    // index 0 + 2048.
    pool->type[BRAKIW_PBLE_CHUNK_256] = {f + static_cast<uint32_t>(c), d, 0, BRAKIW_PBLE_NONE_ADDED,
                                         BRAKIW_PBLE_CHUNK_SIZE_256, pool->type[BRAKIW_PBLE_CHUNK_256].chunk,
                                         pool->type[BRAKIW_PBLE_CHUNK_256].chunk_capacity};
    // Has to follow the two assignments, since it clears as many chunks as the new max_chunk_cnt
    // says.
    PbleForgetChunks(pool);
    for (uint32_t i = 0; i < BRAKIW_PBLE_TYPES; ++i) PbleLogType(dev, kFn, static_cast<int>(i), pool->type[i]);
    return BRAKIW_SUCCESS;
}

// Backs the next unbacked chunks of a type with memory. It works out where the next chunk lies in
// the HMC space, finds or creates the SD and page covering that place, programs a new SD into the
// hardware, and finally records address and index for as many chunks as the page holds. dev must
// not be null.
int32_t brakiw_pf_hmc_add_bp_for_pble(brakiw_sc_dev* dev, uint8_t hmc_fn_id, uint32_t chunk_type) {
    static const char* const kFn = "brakiw_pf_hmc_add_bp_for_pble";
    brakiw_hmc_info* info = PbleHmcInfo(dev, hmc_fn_id);
    if (info == nullptr || info->hmc_obj == nullptr || info->sd_table.sd_entry == nullptr) {
        brakiw_debug_print(dev, kPbleCat, "%s: brakiw_pf_hmc_add_bp_for_pble: bad hmc_info\n", kFn);
        return BRAKIW_ERR_BAD_PTR;
    }
    brakiw_pble_type_info* t = PbleType(dev, chunk_type);
    if (t == nullptr || !PbleChunksOk(t)) return BRAKIW_ERR_BAD_PTR;
    // Chunks are backed strictly in index order, so the backed ones form an unbroken run from 0 to
    // last_added_chunk. Both allocation paths rely on that.
    const uint64_t next =
        t->last_added_chunk == BRAKIW_PBLE_NONE_ADDED ? 0 : uint64_t{t->last_added_chunk} + 1;
    if (next >= t->max_chunk_cnt) return BRAKIW_ERR_NO_PBLE_CHUNK;  // every chunk is backed

    const uint64_t base = info->hmc_obj[BRAKIW_HMC_IW_PBLE].base;
    // From chunk number to place: for 256-byte chunks starting at PBLE 2048, with base 0, chunk 16
    // is PBLE 16 * 32 + 2048 = 2560, byte offset 0x5000, hence SD 0 and page 5 in it.
    const uint64_t b = next * t->chunk_size + t->first_fpm_idx;
    const uint64_t offset = b * BRAKIW_PBLE_SIZE + base;
    const uint64_t sd_idx64 = offset >> BRAKIW_HMC_SD_SHIFT;
    const uint32_t pd_in_sd = static_cast<uint32_t>((offset >> 12) % BRAKIW_HMC_PD_PER_SD);
    if (sd_idx64 >= info->sd_table.sd_cnt) return BRAKIW_ERR_INVALID_SD_INDEX;
    const uint32_t sd_idx = static_cast<uint32_t>(sd_idx64);
    brakiw_hmc_sd_entry* sd = &info->sd_table.sd_entry[sd_idx];
    // Two separate facts. An entry can be set up yet not valid, when an earlier call created it
    // but its programming failed; such an entry is kept on failure here, while one created by this
    // call is dropped.
    const bool sd_was_valid = sd->valid != 0;
    const bool sd_was_set_up = sd->entry_type != 0;
    bool vf_pd_added = false;

    if (!sd_was_valid) {
        brakiw_debug_print(dev, kPbleCat, "[%s,%04d] \n", kFn, 242);
        // This starting value makes the paged attempt run when the direct one is not tried at all.
        int32_t status = BRAKIW_ERR_PARAM;
        // One 2 MB page is tried only on a PF and when the chunk lies in the SD's first page. In
        // every other case, or when that allocation fails, the SD is built from 4 KB pages.
        if (dev->is_pf && pd_in_sd == 0)
            status = brakiw_add_sd_table_entry(dev->hw, info, sd_idx, BRAKIW_SD_TYPE_DIRECT, BRAKIW_HMC_DIRECT_BP_SIZE);
        if (status != BRAKIW_SUCCESS)
            status = brakiw_add_sd_table_entry(dev->hw, info, sd_idx, BRAKIW_SD_TYPE_PAGED, BRAKIW_HMC_DIRECT_BP_SIZE);
        if (status != BRAKIW_SUCCESS) {
            brakiw_debug_print(dev, kPbleCat, "%s: pf_hmc_add_bp_for_pble: error\n", kFn);
            return status;
        }
    }
    uint8_t* start = nullptr;
    uint64_t sd_pa = 0;
    uint64_t count = 0;
    // The entry decides, not the type just asked for, because an SD that existed before may be of
    // either kind.
    if (sd->entry_type == BRAKIW_SD_TYPE_PAGED) {
        const uint32_t pd_idx = sd_idx * BRAKIW_HMC_PD_PER_SD + pd_in_sd;
        brakiw_hmc_pd_entry* pds = static_cast<brakiw_hmc_pd_entry*>(sd->pd_entries.va);
        // A page that is already valid is reused; the new chunks then start at their own offset
        // inside it.
        if (pds == nullptr || !pds[pd_in_sd].valid) {
            const int32_t status = brakiw_add_pd_table_entry(dev->hw, info, pd_idx, nullptr);
            if (status != BRAKIW_SUCCESS) {
                // An SD set up here only for this page goes again.
                if (!sd_was_set_up && sd->valid_pd_cnt == 0) PbleDropNewSd(dev, info, sd);
                return status;
            }
            vf_pd_added = !dev->is_pf;
            pds = static_cast<brakiw_hmc_pd_entry*>(sd->pd_entries.va);
        }
        const uint64_t in_page = offset % kPblePage;
        start = static_cast<uint8_t*>(pds[pd_in_sd].page.va) + in_page;
        sd_pa = sd->pd_page_table.pa;
        // A 4K chunk takes the whole page. Small chunks take what is left of it: starting at 0x300
        // in the page leaves 16 - 3 = 13.
        count = chunk_type == BRAKIW_PBLE_CHUNK_4K ? 1 : kPble256PerPage - (in_page >> 8);
    } else {
        const uint64_t l = offset % BRAKIW_HMC_DIRECT_BP_SIZE;
        start = static_cast<uint8_t*>(sd->bp_page.va) + l;
        // The hardware gets the address of the page itself for a direct SD, but that of the page
        // table for a paged one.
        sd_pa = sd->bp_page.pa;
        // At offset 0x4000 in the 2 MB page there is room for 512 - 4 = 508 large chunks or 8192 -
        // 64 = 8128 small ones.
        count = chunk_type == BRAKIW_PBLE_CHUNK_4K ? kPble4kPerDirect - (l >> 12) : kPble256PerDirect - (l >> 8);
    }
    // An SD is programmed once, when it first becomes valid; more pages added to a paged SD later
    // do not repeat the command. A VF marks its entry valid without issuing one.
    if (!sd_was_valid) {
        sd->valid = 1;
        if (dev->is_pf) {
            const int32_t status = brakiw_program_one_sd(dev, info->hmc_fn_id, sd_pa, sd_idx, sd->entry_type, true);
            if (status != BRAKIW_SUCCESS) {
                brakiw_debug_print(dev, kPbleCat, "%s: CQP FAILURE\n", kFn);
                // The hardware does not know the SD: it must not stay valid, or the next
                // allocation would use it unprogrammed. One set up here goes with its pages.
                if (sd_was_set_up) sd->valid = 0;
                else PbleDropNewSd(dev, info, sd);
                return status;
            }
        }
    }
    // No more chunks than the type has left.
    if (next + count > t->max_chunk_cnt) {
        // The page may reach past the end of the type: with 20 chunks in all, 16 backed and room
        // for 16 more, 4 are recorded.
        const uint64_t remaining = t->max_chunk_cnt - next;
        if (chunk_type == BRAKIW_PBLE_CHUNK_4K && remaining != count && remaining != t->max_chunk_cnt)
            return BRAKIW_ERR_BP_NOT_VALID;
        count = remaining;
        brakiw_debug_print(dev, kPbleCat, "[%s,%04d] cnt_to_allocate[x%04x]\n", kFn, 333,
                           static_cast<uint32_t>(count));
    } else {
        brakiw_debug_print(dev, kPbleCat, "[%s,%04d] cnt_to_allocate[x%04x]\n", kFn, 338,
                           static_cast<uint32_t>(count));
    }
    // A VF asks its PF, through the virtual channel, to add the PBLEs of the chunks it backs here:
    // the range starts at the first of them.
    if (!dev->is_pf) {
        // The PF counts in PBLEs, not chunks: 16 small chunks from chunk 16, with the type
        // starting at 2048, become 512 PBLEs from 2560. The request precedes the recording below,
        // so if it fails the chunks stay unbacked.
        const uint32_t pbles = static_cast<uint32_t>(count * t->chunk_size);
        const uint32_t first = static_cast<uint32_t>(t->chunk_size * next + t->first_fpm_idx);
        const int32_t status = brakiw_vchnl_vf_add_hmc_objs(dev, BRAKIW_HMC_IW_PBLE, first, pbles);
        if (status != BRAKIW_SUCCESS) {
            brakiw_debug_print(dev, kPbleCat, "Add PBLEs (%u starting at 0x%08X) failed (%d)\n", pbles, first, status);
            return status;
        }
    }
    // i counts from 1, so chunk next + i - 1 sits i - 1 chunk sizes behind start. Neighbouring
    // chunks are thus contiguous both in memory and in PBLE index.
    for (uint64_t i = 1; i <= count; ++i) {
        brakiw_pble_chunk& chunk = t->chunk[next + i - 1];
        chunk.va = reinterpret_cast<uintptr_t>(start) + (i - 1) * t->chunk_size * BRAKIW_PBLE_SIZE;
        chunk.fpm_idx = static_cast<uint32_t>(t->chunk_size * (next + i - 1) + t->first_fpm_idx);
        chunk.backed = 1;
        chunk.allocated = 0;
    }
    // count is at least 1 here, because next was tested against max_chunk_cnt and a page has room
    // for at least the chunk that led to it; the subtraction cannot wrap.
    t->last_added_chunk = static_cast<uint32_t>(next + count - 1);
    if (vf_pd_added && brakiw_vf_pble_page_notice(dev, sd_idx) != BRAKIW_SUCCESS) {
        brakiw_debug_print(dev, kPbleCat, "%s: pf_hmc_add_bp_for_pble for VF: error\n", kFn);
        return BRAKIW_ERR_CQP_COMPL;
    }
    return BRAKIW_SUCCESS;
}

// Hands out the first free chunk of a type for the device's own function and backs it when needed.
// The scan starts at chunk 0 each time, so freed low chunks are reused before new memory is taken;
// brakiw_vf_hmc_alloc_pble goes round the array instead.
int32_t brakiw_sc_pf_hmc_alloc_pble(brakiw_sc_dev* dev, uint32_t chunk_type, uint32_t* chunk_index) {
    static const char* const kFn = "brakiw_sc_pf_hmc_alloc_pble";
    if (!PbleDevOk(dev)) {
        brakiw_debug_print(dev, kPbleCat, "%s: brakiw_sc_pf_hmc_alloc_pble: bad dev ptr\n", kFn);
        return BRAKIW_ERR_BAD_PTR;
    }
    brakiw_pble_type_info* t = PbleType(dev, chunk_type);
    if (t == nullptr) {
        brakiw_debug_print(dev, kPbleCat, "%s: brakiw_sc_pf_hmc_alloc_pble: bad type_info ptr\n", kFn);
        return BRAKIW_ERR_BAD_PTR;
    }
    if (!PbleChunksOk(t)) {
        brakiw_debug_print(dev, kPbleCat, "%s: brakiw_sc_pf_hmc_alloc_pble: bad chunk_info ptr\n", kFn);
        return BRAKIW_ERR_BAD_PTR;
    }
    uint32_t i = 0;
    while (i < t->max_chunk_cnt && t->chunk[i].allocated) ++i;
    if (i == t->max_chunk_cnt) return BRAKIW_ERR_NO_PBLE_CHUNK;
    // Everything below i is allocated and therefore backed, and backing proceeds in order, so an
    // unbacked chunk i is exactly the one that the call below backs first.
    if (!t->chunk[i].backed) {
        const int32_t status = brakiw_pf_hmc_add_bp_for_pble(dev, dev->hmc_fn_id, chunk_type);
        if (status != BRAKIW_SUCCESS) return status;
        // Confirms that the backing really covered this chunk before it is handed out.
        if (!t->chunk[i].backed) return BRAKIW_ERR_BP_NOT_VALID;
    }
    // The index is optional, but it is what brakiw_sc_pfvf_hmc_free_pble needs later to give the
    // chunk back.
    if (chunk_index != nullptr) *chunk_index = i;
    t->chunk[i].allocated = 1;
    brakiw_debug_print(dev, kPbleCat, "[%s,%04d] next_avail[%04d] \n", kFn, 478, i);
    return BRAKIW_SUCCESS;
}

// Reads the address recorded when the chunk was backed. Neither the backed nor the allocated flag
// is tested: a chunk cleared by PbleForgetChunks and not backed since answers success with a null
// address.
int32_t brakiw_sc_pf_hmc_pble_get_va(brakiw_sc_dev* dev, uint32_t chunk_type, uint32_t chunk_index, void** va) {
    static const char* const kFn = "brakiw_sc_pf_hmc_pble_get_va";
    brakiw_pble_chunk* chunk = nullptr;
    const int check = PbleLookup(dev, chunk_type, chunk_index, chunk);
    if (check == 1) brakiw_debug_print(dev, kPbleCat, "%s: brakiw_sc_pf_hmc_pble_get_va: bad type_info ptr\n", kFn);
    if (check == 2)
        brakiw_debug_print(dev, kPbleCat, "%s: brakiw_sc_pf_hmc_pble_get_va: invalid pble index 0x%x\n", kFn,
                           chunk_index);
    if (check != 0) return PbleLookupStatus(check);
    // A zero check has already proved the device, the pool and the type, so they are used here
    // without another test.
    const brakiw_pble_type_info& t = dev->pble_info->type[chunk_type];
    brakiw_debug_print(dev, kPbleCat, "[%s,%04d]: type_info[%p] chunk_size[%04d] idx[%04d]  max_chunk_cnt[%04d]\n", kFn,
                       0, static_cast<const void*>(&t), t.chunk_size, chunk_index, t.max_chunk_cnt);
    brakiw_debug_print(dev, kPbleCat, "[%s,%04d] va[%llxh] \n", kFn, 0, static_cast<unsigned long long>(chunk->va));
    if (va != nullptr) *va = reinterpret_cast<void*>(static_cast<uintptr_t>(chunk->va));
    return BRAKIW_SUCCESS;
}

int32_t brakiw_sc_pf_hmc_pble_get_first_fpm_idx(brakiw_sc_dev* dev, uint32_t chunk_type, uint32_t chunk_index,
                                                uint32_t* fpm_index) {
    static const char* const kFn = "brakiw_sc_pf_hmc_pble_get_first_fpm_idx";
    brakiw_pble_chunk* chunk = nullptr;
    const int check = PbleLookup(dev, chunk_type, chunk_index, chunk);
    if (check == 1) brakiw_debug_print(dev, kPbleCat, "%s: pble_get_first_fpm_idx: bad type_info ptr\n", kFn);
    if (check == 2)
        brakiw_debug_print(dev, kPbleCat, "%s: pble_get_first_fpm_idx: invalid pble index 0x%x\n", kFn, chunk_index);
    if (check != 0) return PbleLookupStatus(check);
    const brakiw_pble_type_info& t = dev->pble_info->type[chunk_type];
    brakiw_debug_print(dev, kPbleCat,
                       "[%s,%04d]  type_info[%p] indx[x%04x] max_chunk_cnt[x%04x] first_pble_idx[x%04x]\n", kFn, 0,
                       static_cast<const void*>(&t), chunk_index, t.max_chunk_cnt, chunk->fpm_idx);
    // This is the PBLE index within the object, the type's first index plus chunk number times
    // chunk size, and not the chunk number itself.
    if (fpm_index != nullptr) *fpm_index = chunk->fpm_idx;
    return BRAKIW_SUCCESS;
}

// Only the allocated flag is dropped. The memory stays backed and programmed, so the chunk can be
// handed out again without a hardware command; the pages themselves go back in
// brakiw_sc_pf_hmc_del_pble_objects or brakiw_vf_free_pbl_chunk_bp. Freeing a chunk that is
// already free changes nothing.
int32_t brakiw_sc_pfvf_hmc_free_pble(brakiw_sc_dev* dev, uint32_t chunk_type, uint32_t chunk_index) {
    static const char* const kFn = "brakiw_sc_pfvf_hmc_free_pble";
    brakiw_pble_chunk* chunk = nullptr;
    const int check = PbleLookup(dev, chunk_type, chunk_index, chunk);
    if (check == 1) brakiw_debug_print(dev, kPbleCat, "%s: brakiw_sc_pfvf_hmc_free_pble: bad type_info ptr\n", kFn);
    if (check == 2)
        brakiw_debug_print(dev, kPbleCat, "%s: brakiw_sc_pfvf_hmc_free_pble: invalid pble index 0x%x\n", kFn,
                           chunk_index);
    if (check != 0) return PbleLookupStatus(check);
    chunk->allocated = 0;
    return BRAKIW_SUCCESS;
}

// Takes down the backing of the whole PBLE object of one HMC function, SD by SD: first the
// hardware's view where a command or register write is needed, then the memory, then the table
// entry. For the device's own function the pool's chunks are forgotten at the end, as their
// addresses point into the freed pages.
int32_t brakiw_sc_pf_hmc_del_pble_objects(brakiw_sc_dev* dev, uint8_t hmc_fn_id) {
    static const char* const kFn = "brakiw_sc_pf_hmc_del_pble_objects";
    brakiw_hmc_info* info = dev != nullptr ? PbleHmcInfo(dev, hmc_fn_id) : nullptr;
    if (info == nullptr || info->hmc_obj == nullptr || info->sd_table.sd_entry == nullptr) {
        brakiw_debug_print(dev, kPbleCat,
                           "%s: brakiw_pf_hmc_delete_pble_objects: bad hmc_info or hmc_info->sd_table.sd_entry\n", kFn);
        return BRAKIW_ERR_BAD_PTR;
    }
    const bool own = hmc_fn_id == dev->hmc_fn_id;
    brakiw_hmc_sd_table& table = info->sd_table;
    uint64_t sd_first = 0, sd_end = 0;
    PbleSdRange(info, sd_first, sd_end);
    {
        for (uint64_t j = sd_first; j < sd_end; ++j) {
            brakiw_hmc_sd_entry* sd = &table.sd_entry[j];
            if (!sd->valid) continue;
            if (sd->entry_type == BRAKIW_SD_TYPE_PAGED) {
                brakiw_hmc_pd_entry* pds = static_cast<brakiw_hmc_pd_entry*>(sd->pd_entries.va);
                for (uint32_t k = 0; pds != nullptr && k < BRAKIW_HMC_PD_PER_SD; ++k) {
                    brakiw_hmc_pd_entry* pd = &pds[k];
                    if (!pd->valid) continue;
                    // The cached descriptor is invalidated before the page is freed, so that the
                    // hardware does not go on using it. The SD index takes the low bits and the
                    // page index starts at bit 16: page 5 of SD 2 gives 0x00050002 plus the PF
                    // flag.
                    if (dev->is_pf && own)
                        brakiw_wr32(dev, BRAKIW_PFHMC_PDINV,
                                    static_cast<uint32_t>(j) | k << 16 | BRAKIW_PFHMC_PDINV_PF);
                    brakiw_debug_print(dev, kPbleCat, "%s,%04d] index[%04d] pd_entry[%p] rsrc_pg[%s]\n", kFn, 0, k,
                                       static_cast<void*>(pd), pd->rsrc_pg ? "True" : "False");
                    // Pages marked rsrc_pg were only registered here, not allocated, so their
                    // owner keeps them.
                    if (!pd->rsrc_pg) brakiw_free_dma_mem(dev->hw, &pd->page);
                    *pd = {};
                    // valid_pd_cnt must match the number of valid entries: the scan stops as soon
                    // as it reaches zero, and an uncounted page behind that point would not be
                    // freed.
                    if (--sd->valid_pd_cnt == 0) {
                        brakiw_debug_print(dev, kPbleCat,
                                           "%s,%04d] calling brakiw_free_virt_mem [i=%04d,j=%04d] sd_entry[%p] "
                                           "&pd_entry_virt_mem[%p] \n",
                                           kFn, 0, static_cast<int>(j), static_cast<int>(k), static_cast<void*>(sd),
                                           static_cast<void*>(&sd->pd_entries));
                        break;
                    }
                }
                // Sent once for each SD, not for each page, and its result does not stop the
                // teardown.
                if (!dev->is_pf) brakiw_vf_pble_page_notice(dev, static_cast<uint32_t>(j));
                brakiw_debug_print(dev, kPbleCat,
                                   "%s,%04d] calling brakiw_free_dma_mem &sd_entry->u.bp.addr[%p] "
                                   "sd_entry->u.bp.addr.va[%p] pd_page_addr.va[%p]\n",
                                   kFn, 0, static_cast<void*>(&sd->bp_page), sd->bp_page.va, sd->pd_page_table.va);
            } else {
                // The SD is cleared in the hardware before its page is freed below. If that fails,
                // the entry and its page are left alone, and a repeated call skips the SDs already
                // taken down, since their valid flag is zero.
                const int32_t status = brakiw_program_one_sd(dev, info->hmc_fn_id, 0, static_cast<uint32_t>(j),
                                                             BRAKIW_SD_TYPE_DIRECT, false);
                if (status != BRAKIW_SUCCESS) {
                    brakiw_debug_print(dev, kPbleCat, "%s,%04d] CLEAR SD CQP CMD failed\n", kFn, 0);
                    return status;
                }
            }
            // The page table (with the PD array, even one left without valid PDs) or the page.
            if (sd->pd_entries.va != nullptr) brakiw_free_virt_mem(dev->hw, &sd->pd_entries);
            if (sd->pd_page_table.va != nullptr) brakiw_free_dma_mem(dev->hw, &sd->pd_page_table);
            // Tested by virtual address: a VF's page registered by
            // brakiw_pf_configure_vf_bp_for_pbles has just a physical one and so is not freed
            // here.
            if (sd->bp_page.va != nullptr) brakiw_free_dma_mem(dev->hw, &sd->bp_page);
            *sd = {};
            --table.use_cnt;
        }
    }
    // The chunks' memory is gone: none of them is backed any more.
    if (own && dev->pble_info != nullptr && dev->pble_info->tag == BRAKIW_TAG_PBLE_POOL)
        PbleForgetChunks(dev->pble_info);
    return BRAKIW_SUCCESS;
}

// Hands out a chunk on the VF's side, searching round from the one after the last taken. Unlike
// brakiw_sc_pf_hmc_alloc_pble it never backs memory itself: the caller must supply pages through
// brakiw_vf_hmc_add_bp. Each of the three results is optional.
int32_t brakiw_vf_hmc_alloc_pble(brakiw_sc_dev* dev, uint32_t chunk_type, uint32_t* fpm_index, uint64_t* va,
                                 uint32_t* chunk_index) {
    static const char* const kFn = "brakiw_vf_hmc_alloc_pble";
    if (!PbleDevOk(dev)) {
        brakiw_debug_print(dev, kPbleCat, "%s: brakiw_vf_hmc_alloc_pble: bad dev ptr\n", kFn);
        return BRAKIW_ERR_BAD_PTR;
    }
    brakiw_pble_type_info* t = PbleType(dev, chunk_type);
    if (t == nullptr || !PbleChunksOk(t)) {
        brakiw_debug_print(dev, kPbleCat, "%s: brakiw_vf_hmc_alloc_pble: bad type_info ptr\n", kFn);
        return BRAKIW_ERR_BAD_PTR;
    }
    // An empty type has to be refused first, because the modulo below would divide by zero.
    if (t->max_chunk_cnt == 0) return BRAKIW_ERR_NO_PBLE_CHUNK;
    const uint32_t start = t->next_avail % t->max_chunk_cnt;
    uint32_t i = start;
    // The search wraps: with 4 chunks, next_avail 3 and chunk 3 taken, it goes on at 0. Coming
    // back to the start means that all are allocated.
    while (t->chunk[i].allocated) {
        i = (i + 1) % t->max_chunk_cnt;
        if (i == start) return BRAKIW_ERR_NO_PBLE_CHUNK;
    }
    brakiw_pble_chunk& chunk = t->chunk[i];
    // The chunk stays free and next_avail stays put, so a caller can add a page and try again.
    if (!chunk.backed) {
        brakiw_debug_print(dev, kPbleCat, "%s: brakiw_vf_hmc_alloc_pble: backing page no valid\n", kFn);
        return BRAKIW_ERR_BP_NOT_VALID;
    }
    chunk.allocated = 1;
    if (fpm_index != nullptr) *fpm_index = chunk.fpm_idx;
    if (va != nullptr) *va = chunk.va;
    if (chunk_index != nullptr) *chunk_index = i;
    t->next_avail = (i + 1) % t->max_chunk_cnt;
    return BRAKIW_SUCCESS;
}

// Enters a page supplied by the caller into the VF's own tables and records the chunks it backs;
// no hardware command is issued. The result in pd_sd_idx is an SD index for a direct page and a
// page index over the whole table for a paged one, the same two meanings that index has in
// brakiw_pf_configure_vf_bp_for_pbles.
int32_t brakiw_vf_hmc_add_bp(brakiw_sc_dev* dev, brakiw_dma_mem* bp, uint32_t sd_type, uint32_t chunk_type,
                             uint32_t* pd_sd_idx) {
    static const char* const kFn = "brakiw_vf_hmc_add_bp";
    if (pd_sd_idx == nullptr) {
        brakiw_debug_print(dev, kPbleCat, "%s: brakiw_vf_hmc_add_bp: invalid pd_sd_idx 0x%p\n", kFn,
                           static_cast<void*>(pd_sd_idx));
        return BRAKIW_ERR_BAD_PTR;
    }
    if (bp == nullptr || bp->va == nullptr) {
        brakiw_debug_print(dev, kPbleCat, "%s: brakiw_vf_hmc_add_bp: bad bp ptr\n", kFn);
        return BRAKIW_ERR_BAD_PTR;
    }
    brakiw_hmc_info* info = dev != nullptr ? dev->hmc_info : nullptr;
    brakiw_pble_type_info* t = PbleType(dev, chunk_type);
    if (info == nullptr || info->hmc_obj == nullptr || info->sd_table.sd_entry == nullptr || t == nullptr ||
        !PbleChunksOk(t))
        return BRAKIW_ERR_BAD_PTR;
    if (sd_type != BRAKIW_SD_TYPE_PAGED && sd_type != BRAKIW_SD_TYPE_DIRECT) return BRAKIW_ERR_INVALID_SD_TYPE;
    // The same order and placement as in brakiw_pf_hmc_add_bp_for_pble: the page offered backs the
    // chunk after the last one backed, and the caller does not choose which.
    const uint64_t next = t->last_added_chunk == BRAKIW_PBLE_NONE_ADDED ? 0 : uint64_t{t->last_added_chunk} + 1;
    if (next >= t->max_chunk_cnt) return BRAKIW_ERR_NO_PBLE_CHUNK;
    const uint64_t offset =
        (next * t->chunk_size + t->first_fpm_idx) * BRAKIW_PBLE_SIZE + info->hmc_obj[BRAKIW_HMC_IW_PBLE].base;
    if ((offset >> BRAKIW_HMC_SD_SHIFT) >= info->sd_table.sd_cnt) return BRAKIW_ERR_INVALID_SD_INDEX;
    const uint32_t sd_idx = static_cast<uint32_t>(offset >> BRAKIW_HMC_SD_SHIFT);
    const uint32_t pd_in_sd = static_cast<uint32_t>((offset >> 12) % BRAKIW_HMC_PD_PER_SD);
    brakiw_hmc_sd_entry* sd = &info->sd_table.sd_entry[sd_idx];

    const bool direct = sd_type == BRAKIW_SD_TYPE_DIRECT;
    // The chunk's place within the page: offset 0x205300 is 0x5300 into a 2 MB page but 0x300 into
    // a 4 KB one.
    const uint64_t in_page = offset % (direct ? BRAKIW_HMC_DIRECT_BP_SIZE : kPblePage);
    // Direct pages of less than 2 MB, or paged ones of less than a page, cannot hold what is asked.
    if (bp->size < (direct ? BRAKIW_HMC_DIRECT_BP_SIZE : kPblePage)) return BRAKIW_ERR_PARAM;
    uint64_t count = 0;
    if (direct) {
        // A direct page covers the whole SD, so it cannot join one already in use.
        if (sd->valid) {
            brakiw_debug_print(dev, kPbleCat, "%s: brakiw_vf_hmc_add_bp: invalid pble idx sd\n", kFn);
            return BRAKIW_ERR_INDEX_RANGE;
        }
        brakiw_debug_print(dev, kPbleCat, "[%s,%04d] bp[%p] \n", kFn, 0, bp->va);
        count = chunk_type == BRAKIW_PBLE_CHUNK_4K ? kPble4kPerDirect - (in_page >> 12)
                                                   : kPble256PerDirect - (in_page >> 8);
    } else {
        // Once an SD has a direct page, 4 KB pages cannot be mixed into it.
        if (sd->entry_type == BRAKIW_SD_TYPE_DIRECT) return BRAKIW_ERR_INVALID_SD_TYPE;
        const brakiw_hmc_pd_entry* pds = static_cast<brakiw_hmc_pd_entry*>(sd->pd_entries.va);
        if (pds != nullptr && pds[pd_in_sd].valid) {
            brakiw_debug_print(dev, kPbleCat, "%s: brakiw_vf_hmc_add_bp: invalid pble idx pd\n", kFn);
            return BRAKIW_ERR_INDEX_RANGE;
        }
        count = chunk_type == BRAKIW_PBLE_CHUNK_4K ? 1 : kPble256PerPage - (in_page >> 8);
    }
    if (next + count > t->max_chunk_cnt) {
        // Large chunks are refused when the page has room for more than the type has left, while
        // small ones are cut to the remainder: 16 offered with 4 left records 4. Up to here no
        // table has been changed.
        if (chunk_type == BRAKIW_PBLE_CHUNK_4K) return BRAKIW_ERR_BP_NOT_VALID;
        count = t->max_chunk_cnt - next;
    }
    if (direct) {
        // The descriptor is copied with its virtual address, so the page now belongs to the table
        // and is freed by brakiw_vf_free_pbl_chunk_bp. The caller must not free it too.
        sd->bp_page = *bp;
        sd->bp_sd_index = sd_idx;
        sd->bp_ref_cnt = 1;
        sd->entry_type = BRAKIW_SD_TYPE_DIRECT;
        *pd_sd_idx = sd_idx;
    } else {
        // One array serves all pages of the SD, so it is allocated with the first. It arrives
        // zeroed, which makes every entry start out invalid.
        if (sd->pd_entries.va == nullptr) {
            const int32_t status =
                brakiw_allocate_virt_mem(dev->hw, &sd->pd_entries, BRAKIW_HMC_PD_PER_SD * sizeof(brakiw_hmc_pd_entry));
            if (status != BRAKIW_SUCCESS) return status;
        }
        brakiw_hmc_pd_entry& pd = static_cast<brakiw_hmc_pd_entry*>(sd->pd_entries.va)[pd_in_sd];
        pd = {};
        pd.type = BRAKIW_HMC_PD_TYPE;
        // Pages are numbered across the whole table: with 512 to an SD, page 5 of SD 2 is 2 * 512
        // + 5 = 1029.
        pd.pd_index = sd_idx * BRAKIW_HMC_PD_PER_SD + pd_in_sd;
        pd.page = *bp;
        pd.sd_index = sd_idx;
        pd.ref_cnt = 1;
        pd.valid = 1;
        ++sd->valid_pd_cnt;
        sd->entry_type = BRAKIW_SD_TYPE_PAGED;
        *pd_sd_idx = pd.pd_index;
    }
    // use_cnt counts SDs, not pages, so a second page in the same SD must not raise it.
    if (!sd->valid) ++info->sd_table.use_cnt;
    sd->valid = 1;
    // Chunks are spaced by their size from the chunk's place in the page, as the PF's backing does.
    const uint64_t start = reinterpret_cast<uintptr_t>(bp->va) + in_page;
    for (uint64_t i = 0; i < count; ++i) {
        brakiw_pble_chunk& chunk = t->chunk[next + i];
        chunk.va = start + i * t->chunk_size * BRAKIW_PBLE_SIZE;
        chunk.fpm_idx = static_cast<uint32_t>(t->chunk_size * (next + i) + t->first_fpm_idx);
        chunk.backed = 1;
        chunk.allocated = 0;
    }
    t->last_added_chunk = static_cast<uint32_t>(next + count - 1);
    return BRAKIW_SUCCESS;
}

// The PF's half of backing a VF's PBLEs: it enters a page known only by physical address into the
// function's tables and lets the hardware find it. For a direct page index is the SD, for a paged
// one the page number over all SDs. dev must not be null.
int32_t brakiw_pf_configure_vf_bp_for_pbles(brakiw_sc_dev* dev, uint8_t hmc_fn_id, uint32_t sd_type, uint32_t index,
                                            uint64_t pa) {
    static const char* const kFn = "brakiw_pf_configure_vf_bp_for_pbles";
    if (!PbleFnIdUsable(dev, hmc_fn_id)) {
        brakiw_debug_print(dev, kPbleCat, "%s: brakiw_pf_configure_vf_bp_for_pbles: invalid hmc_fn_id 0x%x\n", kFn,
                           hmc_fn_id);
        return BRAKIW_ERR_INVALID_HMC_FCN_ID;
    }
    brakiw_hmc_info* info = PbleHmcInfo(dev, hmc_fn_id);
    if (info == nullptr || info->sd_table.sd_entry == nullptr) {
        brakiw_debug_print(dev, kPbleCat, "%s: brakiw_pf_configure_vf_bp_for_pbles: invalid hmc_info\n", kFn);
        return BRAKIW_ERR_INVALID_HMC_FCN_ID;
    }
    brakiw_hmc_sd_table& table = info->sd_table;
    if (sd_type == BRAKIW_SD_TYPE_DIRECT) {
        // An SD in use is refused rather than overwritten, which would lose track of its present
        // page.
        if (index >= table.sd_cnt || table.sd_entry[index].valid) {
            brakiw_debug_print(dev, kPbleCat, "%s: brakiw_pf_configure_vf_bp_for_pbles: invalid sd index \n", kFn);
            return BRAKIW_ERR_INVALID_SD_INDEX;
        }
        brakiw_hmc_sd_entry* sd = &table.sd_entry[index];
        *sd = {};
        sd->entry_type = BRAKIW_SD_TYPE_DIRECT;
        sd->bp_page.pa = pa;  // the VF's page: only its address is known here
        sd->bp_sd_index = index;
        sd->valid = 1;
        const int32_t status = brakiw_program_one_sd(dev, info->hmc_fn_id, pa, index, BRAKIW_SD_TYPE_DIRECT, true);
        if (status != BRAKIW_SUCCESS) {
            brakiw_debug_print(dev, kPbleCat, "%s: CQP FAILURE\n", kFn);
            return status;
        }
        ++table.use_cnt;
        return BRAKIW_SUCCESS;
    }
    // Index 1029, with 512 pages to an SD, is page 5 of SD 2.
    const uint32_t sd_idx = index / BRAKIW_HMC_PD_PER_SD;
    if (sd_idx >= table.sd_cnt) return BRAKIW_ERR_INVALID_SD_INDEX;
    brakiw_hmc_sd_entry* sd = &table.sd_entry[sd_idx];
    if (sd->valid && sd->entry_type != BRAKIW_SD_TYPE_PAGED) return BRAKIW_ERR_INVALID_SD_TYPE;
    const uint32_t rel = index % BRAKIW_HMC_PD_PER_SD;
    const brakiw_hmc_pd_entry* pds = static_cast<brakiw_hmc_pd_entry*>(sd->pd_entries.va);
    // A page slot that is taken must be released before it can name another page.
    if (sd->valid && pds != nullptr && pds[rel].valid) return BRAKIW_ERR_INVALID_PD_INDEX;
    if (!sd->valid) {
        *sd = {};
        // The page table needs a page of its own, aligned to its size: 512 entries of 8 bytes fill
        // 4096 bytes exactly.
        int32_t status = brakiw_allocate_dma_mem(dev->hw, &sd->pd_page_table, kPblePage, kPblePage);
        if (status == BRAKIW_SUCCESS)
            status = brakiw_allocate_virt_mem(dev->hw, &sd->pd_entries,
                                              BRAKIW_HMC_PD_PER_SD * sizeof(brakiw_hmc_pd_entry));
        if (status != BRAKIW_SUCCESS) {
            // The table may have been allocated before the array failed; it is given back so that
            // the entry can be cleared without losing memory.
            if (sd->pd_page_table.va != nullptr) brakiw_free_dma_mem(dev->hw, &sd->pd_page_table);
            *sd = {};
            return status;
        }
        sd->entry_type = BRAKIW_SD_TYPE_PAGED;
        sd->valid = 1;
        ++table.use_cnt;
        // The SD names its page table, which names the VF's pages.
        status = brakiw_program_one_sd(dev, info->hmc_fn_id, sd->pd_page_table.pa, sd_idx, BRAKIW_SD_TYPE_PAGED, true);
        if (status != BRAKIW_SUCCESS) {
            brakiw_debug_print(dev, kPbleCat, "%s: CQP FAILURE\n", kFn);
            return status;
        }
    } else if (sd->pd_entries.va == nullptr) {
        // Covers a valid paged SD that has no descriptor array yet; its page table and programming
        // are left as they are.
        const int32_t status =
            brakiw_allocate_virt_mem(dev->hw, &sd->pd_entries, BRAKIW_HMC_PD_PER_SD * sizeof(brakiw_hmc_pd_entry));
        if (status != BRAKIW_SUCCESS) return status;
    }
    brakiw_hmc_pd_entry& pd = static_cast<brakiw_hmc_pd_entry*>(sd->pd_entries.va)[rel];
    pd = {};
    pd.type = BRAKIW_HMC_PD_TYPE;
    pd.pd_index = index;
    pd.page.pa = pa;
    pd.sd_index = sd_idx;
    // This flag keeps the teardown and rollback loops from freeing a page that the PF never
    // allocated.
    pd.rsrc_pg = 1;  // the VF's page
    pd.ref_cnt = 1;
    pd.valid = 1;
    ++sd->valid_pd_cnt;
    // The hardware reads this table, not the array above. Entries are 8 bytes: page 5 is at byte
    // 40, and pa 0x12345000 is stored as 0x12345001. Bit 0 is used as a flag, so pa has to be page
    // aligned.
    brakiw_set_qword(static_cast<uint8_t*>(sd->pd_page_table.va) + 8 * rel, pa | 1);
    return BRAKIW_SUCCESS;
}

// Undoes brakiw_pf_configure_vf_bp_for_pbles for the whole PBLE object of one function. What the
// PF allocated, the page tables and descriptor arrays, is freed; the pages they name are not. dev
// must not be null.
int32_t brakiw_pf_unconfigure_vf_pble_bp(brakiw_sc_dev* dev, uint8_t hmc_fn_id) {
    static const char* const kFn = "brakiw_pf_unconfigure_vf_pble_bp";
    if (!PbleFnIdUsable(dev, hmc_fn_id)) {
        brakiw_debug_print(dev, kPbleCat, "%s: brakiw_pf_unconfigure_vf_pble_bp: invalid hmc_fn_id 0x%x\n", kFn,
                           hmc_fn_id);
        return BRAKIW_ERR_INVALID_HMC_FCN_ID;
    }
    brakiw_hmc_info* info = PbleHmcInfo(dev, hmc_fn_id);
    if (info == nullptr || info->hmc_obj == nullptr) {
        brakiw_debug_print(dev, kPbleCat, "%s: brakiw_pf_unconfigure_vf_pble_bp: bad hmc_info ptr = NULL\n", kFn);
        return BRAKIW_ERR_BAD_PTR;
    }
    if (info->sd_table.sd_entry == nullptr) {
        brakiw_debug_print(dev, kPbleCat, "%s: brakiw_pf_unconfigure_vf_pble_bp: bad sd_entry ptr = NULL\n", kFn);
        return BRAKIW_ERR_BAD_PTR;
    }
    uint64_t first = 0, end = 0;
    PbleSdRange(info, first, end);
    for (uint64_t j = first; j < end; ++j) {
        brakiw_hmc_sd_entry* sd = &info->sd_table.sd_entry[j];
        if (!sd->valid) continue;
        if (sd->entry_type == BRAKIW_SD_TYPE_PAGED) {
            const brakiw_hmc_pd_entry* pds = static_cast<brakiw_hmc_pd_entry*>(sd->pd_entries.va);
            // is_pf stands in the loop condition, so a VF skips the register writes entirely. They
            // have to come before the array is freed, which is where the valid flags are read
            // from.
            for (uint32_t k = 0; dev->is_pf && pds != nullptr && k < BRAKIW_HMC_PD_PER_SD; ++k)
                if (pds[k].valid)
                    brakiw_wr32(dev, BRAKIW_PFHMC_PDINV, static_cast<uint32_t>(j) | k << 16 | BRAKIW_PFHMC_PDINV_PF);
            if (sd->pd_entries.va != nullptr) brakiw_free_virt_mem(dev->hw, &sd->pd_entries);
            if (sd->pd_page_table.va != nullptr) brakiw_free_dma_mem(dev->hw, &sd->pd_page_table);
        } else {
            // A direct SD is cleared by command and has nothing to free. On failure this entry and
            // the later ones stay recorded, and a second call resumes there, as the entries
            // already cleared are no longer valid.
            const int32_t status =
                brakiw_program_one_sd(dev, info->hmc_fn_id, 0, static_cast<uint32_t>(j), BRAKIW_SD_TYPE_DIRECT, false);
            if (status != BRAKIW_SUCCESS) {
                brakiw_debug_print(dev, kPbleCat, "%s: CQP FAILURE\n", kFn);
                return status;
            }
        }
        // The VF's pages stay the VF's; the SD no longer names them.
        *sd = {};
        --info->sd_table.use_cnt;
    }
    return BRAKIW_SUCCESS;
}

// Releases the pages behind the VF's own PBLEs, those entered by brakiw_vf_hmc_add_bp included,
// together with the tables that describe them. It works purely on host memory and sends nothing to
// the hardware or the PF, so use of the PBLEs must have ended before.
int32_t brakiw_vf_free_pbl_chunk_bp(brakiw_sc_dev* dev) {
    static const char* const kFn = "brakiw_vf_free_pbl_chunk_bp";
    brakiw_hmc_info* info = dev != nullptr ? dev->hmc_info : nullptr;
    if (info == nullptr || info->hmc_obj == nullptr) {
        brakiw_debug_print(dev, kPbleCat, "%s: brakiw_vf_free_pbl_chunk_bp: bad hmc_info ptr = NULL\n", kFn);
        return BRAKIW_ERR_BAD_PTR;
    }
    if (info->sd_table.sd_entry == nullptr) {
        brakiw_debug_print(dev, kPbleCat, "%s: brakiw_vf_free_pbl_chunk_bp: bad sd_entry ptr = NULL\n", kFn);
        return BRAKIW_ERR_BAD_PTR;
    }
    uint64_t first = 0, end = 0;
    PbleSdRange(info, first, end);
    for (uint64_t j = first; j < end; ++j) {
        brakiw_hmc_sd_entry* sd = &info->sd_table.sd_entry[j];
        if (!sd->valid) continue;
        // The pages are freed before the array, which holds the only record of their addresses.
        // Entries that are invalid, marked rsrc_pg or without a virtual address are passed over.
        if (brakiw_hmc_pd_entry* pds = static_cast<brakiw_hmc_pd_entry*>(sd->pd_entries.va); pds != nullptr) {
            for (uint32_t k = 0; k < BRAKIW_HMC_PD_PER_SD; ++k)
                if (pds[k].valid && !pds[k].rsrc_pg && pds[k].page.va != nullptr)
                    brakiw_free_dma_mem(dev->hw, &pds[k].page);
            brakiw_free_virt_mem(dev->hw, &sd->pd_entries);
        }
        if (sd->pd_page_table.va != nullptr) brakiw_free_dma_mem(dev->hw, &sd->pd_page_table);
        // Direct SDs have this page and no array, paged ones the reverse, so testing each address
        // serves both kinds without looking at the type.
        if (sd->bp_page.va != nullptr) brakiw_free_dma_mem(dev->hw, &sd->bp_page);
        *sd = {};
        --info->sd_table.use_cnt;
    }
    // The chunk records still hold addresses in the freed pages, so they are cleared. Afterwards
    // backing starts again from chunk 0 without a new brakiw_sc_pf_hmc_init_pble, as the split
    // into types is kept.
    if (dev->pble_info != nullptr && dev->pble_info->tag == BRAKIW_TAG_PBLE_POOL) PbleForgetChunks(dev->pble_info);
    return BRAKIW_SUCCESS;
}
