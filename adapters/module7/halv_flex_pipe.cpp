// 100G shared code: the flexible-pipeline tables of the five pipeline blocks.
#include "halv_flex_pipe.h"

#include <cstddef>

#include "halv_osdep.h"

namespace {

// Fixed sizes of one block.
struct BlockSizes {
    uint16_t xlt1;
    uint16_t xlt2;
    uint16_t prof_tcam;
    uint16_t prof_id;
    // Selects how halv_tcam_write_entry packs the VSI group into the key; it handles 0, 2, 4 and
    // 8.
    uint8_t cdid_bits;
    uint16_t prof_redir;
    uint16_t es;
    // Words in one extraction sequence, so the table holds es times fvw words.
    uint16_t fvw;
    uint8_t overwrite;
    uint8_t reverse;
};

// Rows are indexed by block number and follow the field order of BlockSizes. In each row prof_id,
// prof_redir and es are equal, because redirection and extraction sequences are both indexed by
// profile ID; change them together. The RSS block (3) is the one row with overwrite set, and
// blocks 2 and 3 have reverse set.
constexpr BlockSizes kBlockSizes[HALV_BLK_COUNT] = {
    {HALV_XLT1_CNT, HALV_XLT2_CNT, 512, 256, 0, 256, 256, 48, 0, 0},
    {HALV_XLT1_CNT, HALV_XLT2_CNT, 512, 128, 0, 128, 128, 32, 0, 0},
    {HALV_XLT1_CNT, HALV_XLT2_CNT, 512, 128, 0, 128, 128, 24, 0, 1},
    {HALV_XLT1_CNT, HALV_XLT2_CNT, 512, 128, 0, 128, 128, 24, 1, 1},
    {HALV_XLT1_CNT, HALV_XLT2_CNT, 64, 32, 0, 32, 32, 24, 0, 0},
};

// Package section types: a base per block plus one offset per table.
constexpr uint32_t kSectionBase[HALV_BLK_COUNT] = {10, 20, 30, 40, 80};
// Added to the block's base to give the section type: block 3 has base 40, so its XLT1 is 42, XLT2
// 43, TCAM 44, redirection 45 and extraction sequences 46.
constexpr uint32_t kSidXlt1 = 2;
constexpr uint32_t kSidXlt2 = 3;
constexpr uint32_t kSidProfTcam = 4;
constexpr uint32_t kSidProfRedir = 5;
constexpr uint32_t kSidEs = 6;

// Frees every entry of a list whose link sits at offset in its record; the head is left empty.
// A head never set up (a zeroed record) holds nothing.
void FreeListEntries(halv_hw* hw, halv_list_entry* head, size_t offset) {
    if (head->next == nullptr) return;
    while (!halv_list_empty(head)) {
        // The link is taken off the list before its record is freed, since it lies inside that
        // record. Subtracting offset turns the link's address into the start of the allocation,
        // which is what halv_free needs. The records freed here have the link as first member, so
        // offset is 0 today, but passing offsetof keeps this right if a field is put in front.
        halv_list_entry* link = head->next;
        halv_list_del(link);
        halv_free(hw, reinterpret_cast<uint8_t*>(link) - offset);
    }
}

// Skipping null lets FreeBlockTables run on a block whose allocation stopped halfway.
void FreeTable(halv_hw* hw, void* table) {
    if (table != nullptr) halv_free(hw, table);
}

// Allocates the tables of one block, recording each count first; false when an allocation fails
// (the caller frees what was made).
bool AllocateBlockTables(halv_hw* hw, uint32_t index) {
    // Each pointer goes straight into the block record as it is made, so after a failure
    // FreeBlockTables finds the tables already allocated and sees null for the rest. This relies
    // on the record starting out zeroed.
    const BlockSizes& size = kBlockSizes[index];
    const uint32_t base = kSectionBase[index];
    halv_blk_info* blk = &hw->blk[index];

    halv_xlt1* xlt1 = &blk->xlt1;
    xlt1->sid = base + kSidXlt1;
    xlt1->count = size.xlt1;
    xlt1->ptypes = static_cast<halv_ptg_ptype*>(halv_calloc(hw, xlt1->count, sizeof(halv_ptg_ptype)));
    if (xlt1->ptypes == nullptr) return false;
    xlt1->ptg_tbl = static_cast<halv_ptg_entry*>(halv_calloc(hw, HALV_MAX_PTGS, sizeof(halv_ptg_entry)));
    if (xlt1->ptg_tbl == nullptr) return false;
    xlt1->t = static_cast<uint8_t*>(halv_calloc(hw, xlt1->count, sizeof(uint8_t)));
    if (xlt1->t == nullptr) return false;

    halv_xlt2* xlt2 = &blk->xlt2;
    xlt2->sid = base + kSidXlt2;
    xlt2->count = size.xlt2;
    xlt2->vsis = static_cast<halv_vsig_vsi*>(halv_calloc(hw, xlt2->count, sizeof(halv_vsig_vsi)));
    if (xlt2->vsis == nullptr) return false;
    xlt2->vsig_tbl = static_cast<halv_vsig_entry*>(halv_calloc(hw, HALV_MAX_VSIGS, sizeof(halv_vsig_entry)));
    if (xlt2->vsig_tbl == nullptr) return false;
    // A zeroed head is not yet an empty list, so each group's profile list must be set up before
    // anything is added to it.
    for (uint32_t i = 0; i < HALV_MAX_VSIGS; ++i) halv_list_init_head(&xlt2->vsig_tbl[i].prop_lst);
    xlt2->t = static_cast<uint16_t*>(halv_calloc(hw, xlt2->count, sizeof(uint16_t)));
    if (xlt2->t == nullptr) return false;

    halv_prof_id* prof = &blk->prof;
    prof->sid = base + kSidProfTcam;
    prof->count = size.prof_tcam;
    prof->max_prof_id = size.prof_id;
    prof->cdid_bits = size.cdid_bits;
    prof->t = static_cast<halv_prof_tcam_entry*>(halv_calloc(hw, prof->count, sizeof(halv_prof_tcam_entry)));
    if (prof->t == nullptr) return false;

    halv_prof_redir* redir = &blk->prof_redir;
    redir->sid = base + kSidProfRedir;
    redir->count = size.prof_redir;
    redir->t = static_cast<uint8_t*>(halv_calloc(hw, redir->count, sizeof(uint8_t)));
    if (redir->t == nullptr) return false;

    halv_es* es = &blk->es;
    es->sid = base + kSidEs;
    es->count = size.es;
    es->fvw = size.fvw;
    // One flat array, sequence after sequence: block 0 needs 256 x 48 = 12,288 words of 4 bytes,
    // or 49,152 bytes.
    es->t = static_cast<halv_fv_word*>(halv_calloc(hw, uint32_t{es->count} * es->fvw, sizeof(halv_fv_word)));
    if (es->t == nullptr) return false;
    es->ref_count = static_cast<uint16_t*>(halv_calloc(hw, es->count, sizeof(uint16_t)));
    if (es->ref_count == nullptr) return false;
    es->written = static_cast<uint8_t*>(halv_calloc(hw, es->count, sizeof(uint8_t)));
    return es->written != nullptr;
}

// The pointers are not reset to null, so the block record must not be used afterwards;
// halv_free_hw_tbls frees the record array right after this.
void FreeBlockTables(halv_hw* hw, halv_blk_info* blk) {
    FreeTable(hw, blk->xlt1.ptypes);
    FreeTable(hw, blk->xlt1.ptg_tbl);
    FreeTable(hw, blk->xlt1.t);
    FreeTable(hw, blk->xlt2.vsis);
    FreeTable(hw, blk->xlt2.vsig_tbl);
    FreeTable(hw, blk->xlt2.t);
    FreeTable(hw, blk->prof.t);
    FreeTable(hw, blk->prof_redir.t);
    FreeTable(hw, blk->es.t);
    FreeTable(hw, blk->es.ref_count);
    FreeTable(hw, blk->es.written);
}

}  // namespace

int32_t halv_init_hw_tbls(halv_hw* hw) {
    if (hw == nullptr) return HALV_ERR_PARAM;
    halv_init_lock(&hw->rss_locks);
    halv_list_init_head(&hw->rss_list_head);
    if (hw->blk == nullptr) {
        hw->blk = static_cast<halv_blk_info*>(halv_calloc(hw, HALV_BLK_COUNT, sizeof(halv_blk_info)));
        if (hw->blk == nullptr) return HALV_ERR_NO_MEMORY;
    }
    for (uint32_t i = 0; i < HALV_BLK_COUNT; ++i) {
        halv_blk_info* blk = &hw->blk[i];
        if (blk->is_list_init != 0) continue;  // allocated by an earlier call
        halv_init_lock(&hw->fl_profs_locks[i]);
        halv_list_init_head(&hw->fl_profs[i]);
        halv_init_lock(&blk->es.prof_map_lock);
        halv_list_init_head(&blk->es.prof_map);
        // Set before the tables are allocated, because halv_free_hw_tbls uses this flag to decide
        // whether a block's locks and lists exist. If the allocation below fails, this block's are
        // torn down as well, while later blocks, still at 0, are skipped.
        blk->is_list_init = 1;
        blk->overwrite = kBlockSizes[i].overwrite;
        blk->es.reverse = kBlockSizes[i].reverse;
        if (!AllocateBlockTables(hw, i)) {
            // Releases all blocks, including those set up by an earlier call, and the block array
            // itself.
            halv_free_hw_tbls(hw);
            return HALV_ERR_NO_MEMORY;
        }
    }
    return HALV_SUCCESS;
}

int32_t halv_vsig_free(halv_hw* hw, uint32_t blk, uint16_t vsig) {
    // Drops the PF bits, so a full group value and a bare index are both accepted: 0x2005 and 5
    // each name group 5.
    const uint16_t index = vsig & HALV_VSIG_IDX_M;
    if (hw == nullptr || hw->blk == nullptr || blk >= HALV_BLK_COUNT || index >= HALV_MAX_VSIGS) return HALV_ERR_PARAM;
    halv_xlt2* xlt2 = &hw->blk[blk].xlt2;
    if (xlt2->vsig_tbl == nullptr) return HALV_ERR_PARAM;
    halv_vsig_entry* group = &xlt2->vsig_tbl[index];
    if (group->in_use == 0) return HALV_ERR_DOES_NOT_EXIST;
    group->in_use = 0;
    // The VSIs keep their group value; they are only marked changed and unlinked.
    halv_vsig_vsi* vsi = group->first_vsi;
    while (vsi != nullptr) {
        // The next link is read first because the entry's own link is cleared below.
        halv_vsig_vsi* next = vsi->next_vsi;
        vsi->changed = 1;
        vsi->next_vsi = nullptr;
        vsi = next;
    }
    group->first_vsi = nullptr;
    // The profile entries belong to the group and are freed with it. The head is then set up again
    // so that the next user of this index starts with an empty list.
    FreeListEntries(hw, &group->prop_lst, offsetof(halv_vsig_prof, list));
    halv_list_init_head(&group->prop_lst);
    return HALV_SUCCESS;
}

// Teardown runs in two passes: first the locked lists of each block, then its VSI groups and
// tables. The caller must make sure nothing else uses the tables, since the locks are destroyed
// and the records freed here.
void halv_free_hw_tbls(halv_hw* hw) {
    if (hw == nullptr) return;
    if (hw->blk != nullptr) {
        for (uint32_t i = 0; i < HALV_BLK_COUNT; ++i) {
            halv_blk_info* blk = &hw->blk[i];
            if (blk->is_list_init == 0) continue;
            halv_acquire_lock(&blk->es.prof_map_lock);
            FreeListEntries(hw, &blk->es.prof_map, offsetof(halv_prof_map, list));
            // The lock has to be released before it is destroyed on the next line.
            halv_release_lock(&blk->es.prof_map_lock);
            halv_destroy_lock(&blk->es.prof_map_lock);
            halv_acquire_lock(&hw->fl_profs_locks[i]);
            FreeListEntries(hw, &hw->fl_profs[i], offsetof(halv_flow_prof, l_entry));
            halv_release_lock(&hw->fl_profs_locks[i]);
            halv_destroy_lock(&hw->fl_profs_locks[i]);
            blk->is_list_init = 0;
        }
        for (uint32_t i = 0; i < HALV_BLK_COUNT; ++i) {
            halv_blk_info* blk = &hw->blk[i];
            if (blk->xlt2.vsig_tbl != nullptr) {
                for (uint16_t vsig = 1; vsig < HALV_MAX_VSIGS; ++vsig) {
                    // Groups must go before FreeBlockTables: halv_vsig_free reaches the profile
                    // entries through vsig_tbl and hw->blk, and both are about to disappear. The
                    // loop starts at 1, leaving out the default group.
                    if (blk->xlt2.vsig_tbl[vsig].in_use != 0) halv_vsig_free(hw, i, vsig);
                }
            }
            FreeBlockTables(hw, blk);
        }
        halv_free(hw, hw->blk);
        hw->blk = nullptr;
    }
    // Done outside the block check, so stored RSS configurations are freed even when no block
    // records exist.
    FreeListEntries(hw, &hw->rss_list_head, offsetof(halv_rss_cfg, l_entry));
    halv_destroy_lock(&hw->rss_locks);
    // Zeroed heads are what FreeListEntries takes as never set up, so no stale links remain in hw.
    for (uint32_t i = 0; i < HALV_BLK_COUNT; ++i) hw->fl_profs[i] = halv_list_entry{};
    hw->rss_list_head = halv_list_entry{};
}

namespace {

// The block record of blk when its tables exist, else null.
halv_blk_info* PipeBlock(halv_hw* hw, uint32_t blk) {
    if (hw == nullptr || hw->blk == nullptr || blk >= HALV_BLK_COUNT) return nullptr;
    halv_blk_info* info = &hw->blk[blk];
    // Four pointers stand for the whole set. AllocateBlockTables works in a fixed order and es.t
    // comes after all XLT1, XLT2, TCAM and redirection tables, so its presence implies those. The
    // later es.ref_count and es.written are not covered by this test.
    const bool allocated = info->xlt1.ptypes != nullptr && info->xlt2.vsis != nullptr && info->prof.t != nullptr &&
                           info->es.t != nullptr;
    if (!allocated) return nullptr;
    return info;
}

void PipeZeroTable(void* table, uint64_t bytes) {
    if (table != nullptr) halv_memset(table, 0, bytes, HALV_NONDMA_MEM);
}

// Takes a packet type out of its group's list (it keeps no group).
void PipePtgRemovePtype(halv_xlt1* xlt1, uint16_t ptype) {
    halv_ptg_ptype* entry = &xlt1->ptypes[ptype];
    const uint8_t ptg = entry->ptg;
    if (ptg != 0) {
        // Walks the links rather than the entries, so removing the first packet type and removing
        // one further down are the same assignment. If the entry is not found, the list stays as
        // it is and only the entry's own fields are cleared.
        halv_ptg_ptype** link = &xlt1->ptg_tbl[ptg].first_ptype;
        while (*link != nullptr && *link != entry) link = &(*link)->next_ptype;
        if (*link == entry) *link = entry->next_ptype;
    }
    entry->ptg = 0;
    entry->next_ptype = nullptr;
}

// Puts a packet type at the head of group ptg's list, out of its former group first.
void PipePtgAddPtype(halv_xlt1* xlt1, uint16_t ptype, uint8_t ptg) {
    halv_ptg_ptype* entry = &xlt1->ptypes[ptype];
    // Already a member: returning here keeps its place in the list. Group 0 has no list, so asking
    // for it only removes the packet type from its former group.
    if (entry->ptg == ptg && ptg != 0) return;
    PipePtgRemovePtype(xlt1, ptype);
    if (ptg == 0) return;
    entry->ptg = ptg;
    entry->next_ptype = xlt1->ptg_tbl[ptg].first_ptype;
    xlt1->ptg_tbl[ptg].first_ptype = entry;
}

// Rebuilds the packet-type groups of a block from its XLT1 shadow.
void PipeRebuildPtgs(halv_blk_info* info) {
    halv_xlt1* xlt1 = &info->xlt1;
    for (uint16_t ptype = 0; ptype < xlt1->count; ++ptype) {
        // The group is a byte, so it cannot exceed 255 and always fits the 256-entry group table.
        // Since members are added at the head, packet types 3 and 7 of one group end up listed as
        // 7, then 3.
        const uint8_t ptg = xlt1->t[ptype];
        if (ptg == 0) continue;
        xlt1->ptg_tbl[ptg].in_use = 1;
        PipePtgAddPtype(xlt1, ptype, ptg);
    }
}

// Rebuilds the VSI groups of a block from its XLT2 shadow. A shadow value whose group index lies
// outside the group table is left alone: the move would refuse it, and the table has no such group
// to mark.
void PipeRebuildVsigs(halv_hw* hw, uint32_t blk) {
    halv_xlt2* xlt2 = &hw->blk[blk].xlt2;
    for (uint16_t vsi = 0; vsi < xlt2->count && vsi < HALV_MAX_VSI; ++vsi) {
        const uint16_t vsig = xlt2->t[vsi];
        if (vsig == 0) continue;
        // The shadow value carries the PF number above the index: 0x2003 is group 3 with PF bits
        // 1. The index picks the table entry, while the full value is what the VSI stores.
        const uint16_t index = vsig & HALV_VSIG_IDX_M;
        if (index >= HALV_MAX_VSIGS) continue;
        halv_vsig_entry* group = &xlt2->vsig_tbl[index];
        // Runs for the first VSI found in a group, dropping any leftover profile entries. The
        // group must be marked in use before the move below, which refuses a nonzero index that is
        // not in use.
        if (group->in_use == 0) {
            FreeListEntries(hw, &group->prop_lst, offsetof(halv_vsig_prof, list));
            halv_list_init_head(&group->prop_lst);
            group->in_use = 1;
        }
        halv_vsig_add_mv_vsi(hw, blk, vsi, vsig);
        // The move marks the VSI as changed, but its value was just read from the shadow, so there
        // is nothing to send. Left set, the mark would make halv_write_changed_xlt2 send it
        // anyway.
        xlt2->vsis[vsi].changed = 0;
    }
}

}  // namespace

// Empties the blocks without releasing them: locks, counts, section types and is_list_init
// survive, so the tables can be filled again without another halv_init_hw_tbls. The RSS list is
// not touched.
void halv_clear_hw_tbls(halv_hw* hw) {
    if (hw == nullptr || hw->blk == nullptr) return;
    for (uint32_t i = 0; i < HALV_BLK_COUNT; ++i) {
        halv_blk_info* blk = &hw->blk[i];
        if (blk->is_list_init == 0) continue;
        halv_acquire_lock(&blk->es.prof_map_lock);
        FreeListEntries(hw, &blk->es.prof_map, offsetof(halv_prof_map, list));
        // The head stays in use after this call, so it is set up again while the lock is still
        // held.
        halv_list_init_head(&blk->es.prof_map);
        halv_release_lock(&blk->es.prof_map_lock);
        halv_acquire_lock(&hw->fl_profs_locks[i]);
        FreeListEntries(hw, &hw->fl_profs[i], offsetof(halv_flow_prof, l_entry));
        halv_list_init_head(&hw->fl_profs[i]);
        halv_release_lock(&hw->fl_profs_locks[i]);
    }
    for (uint32_t i = 0; i < HALV_BLK_COUNT; ++i) {
        halv_blk_info* blk = &hw->blk[i];
        if (blk->xlt2.vsig_tbl != nullptr) {
            for (uint16_t vsig = 1; vsig < HALV_MAX_VSIGS; ++vsig) {
                // Must come before the zeroing below, which would wipe the list heads and lose the
                // profile entries still linked to them.
                if (blk->xlt2.vsig_tbl[vsig].in_use != 0) halv_vsig_free(hw, i, vsig);
            }
        }
        PipeZeroTable(blk->xlt1.ptypes, uint64_t{blk->xlt1.count} * sizeof(halv_ptg_ptype));
        PipeZeroTable(blk->xlt1.ptg_tbl, uint64_t{HALV_MAX_PTGS} * sizeof(halv_ptg_entry));
        PipeZeroTable(blk->xlt1.t, blk->xlt1.count);
        PipeZeroTable(blk->xlt2.vsis, uint64_t{blk->xlt2.count} * sizeof(halv_vsig_vsi));
        if (blk->xlt2.vsig_tbl != nullptr) {
            PipeZeroTable(blk->xlt2.vsig_tbl, uint64_t{HALV_MAX_VSIGS} * sizeof(halv_vsig_entry));
            // Zeroing also wiped the list heads, so each is made a valid empty list again.
            for (uint32_t g = 0; g < HALV_MAX_VSIGS; ++g) halv_list_init_head(&blk->xlt2.vsig_tbl[g].prop_lst);
        }
        PipeZeroTable(blk->xlt2.t, uint64_t{blk->xlt2.count} * sizeof(uint16_t));
        PipeZeroTable(blk->prof.t, uint64_t{blk->prof.count} * sizeof(halv_prof_tcam_entry));
        PipeZeroTable(blk->prof_redir.t, blk->prof_redir.count);
        PipeZeroTable(blk->es.t, uint64_t{blk->es.count} * blk->es.fvw * sizeof(halv_fv_word));
        PipeZeroTable(blk->es.ref_count, uint64_t{blk->es.count} * sizeof(uint16_t));
        PipeZeroTable(blk->es.written, blk->es.count);
    }
}

// Any ptg value fits the 256-entry table, so no range check is needed. Only the group records
// change; the XLT1 shadow keeps its bytes and nothing is sent to the hardware.
void halv_ptg_free(halv_hw* hw, uint32_t blk, uint8_t ptg) {
    halv_blk_info* info = PipeBlock(hw, blk);
    if (info == nullptr) return;
    halv_ptg_entry* group = &info->xlt1.ptg_tbl[ptg];
    group->in_use = 0;
    halv_ptg_ptype* entry = group->first_ptype;
    while (entry != nullptr) {
        halv_ptg_ptype* next = entry->next_ptype;
        entry->ptg = 0;
        entry->next_ptype = nullptr;
        entry = next;
    }
    group->first_ptype = nullptr;
}

// The result is the full stored value including the PF bits, or 0 when the VSI is in no group.
int32_t halv_vsig_find_vsi(halv_hw* hw, uint32_t blk, uint16_t vsi, uint16_t* vsig) {
    halv_blk_info* info = PipeBlock(hw, blk);
    if (info == nullptr || vsig == nullptr || vsi >= HALV_MAX_VSI) return HALV_ERR_PARAM;
    *vsig = info->xlt2.vsis[vsi].vsig;
    return HALV_SUCCESS;
}

// Unlinks the VSI from its old group, then links it at the head of the new one. For example,
// moving VSI 5 from 0x2003 to 0x2004 takes it off group 3's list, puts it first in group 4's,
// stores 0x2004 in its record and in t[5], and marks it changed. Only the shadow is updated.
int32_t halv_vsig_add_mv_vsi(halv_hw* hw, uint32_t blk, uint16_t vsi, uint16_t vsig) {
    halv_blk_info* info = PipeBlock(hw, blk);
    const uint16_t index = vsig & HALV_VSIG_IDX_M;
    if (info == nullptr || vsi >= HALV_MAX_VSI || index >= HALV_MAX_VSIGS) return HALV_ERR_PARAM;
    halv_xlt2* xlt2 = &info->xlt2;
    // The default group is exempt because choosing it means leaving the current group, not joining
    // a list.
    if (index != HALV_DEFAULT_VSIG && xlt2->vsig_tbl[index].in_use == 0) return HALV_ERR_DOES_NOT_EXIST;
    halv_vsig_vsi* entry = &xlt2->vsis[vsi];
    const uint16_t orig = entry->vsig;
    // Compares full values, PF bits included. An unchanged VSI is not marked, so no needless
    // update is sent for it.
    if (orig == vsig) return HALV_SUCCESS;

    if (orig != 0) {
        const uint16_t orig_index = orig & HALV_VSIG_IDX_M;
        if (orig_index >= HALV_MAX_VSIGS) return HALV_ERR_PARAM;
        halv_vsig_entry* group = &xlt2->vsig_tbl[orig_index];
        if (group->in_use == 0) return HALV_ERR_DOES_NOT_EXIST;
        if (orig_index != HALV_DEFAULT_VSIG) {
            if (group->first_vsi == nullptr) return HALV_ERR_CFG;
            // The error returns, here and above, all come before the first write, so a failed move
            // leaves the VSI in its old group.
            halv_vsig_vsi** link = &group->first_vsi;
            while (*link != nullptr && *link != entry) link = &(*link)->next_vsi;
            if (*link == nullptr) return HALV_ERR_DOES_NOT_EXIST;
            *link = entry->next_vsi;
            entry->next_vsi = nullptr;
        }
        entry->vsig = 0;
        entry->changed = 1;
    }
    if (index == HALV_DEFAULT_VSIG) return HALV_SUCCESS;  // the shadow keeps its old value

    entry->vsig = vsig;
    entry->changed = 1;
    // A VSI has a single link, so it can be in one group list at a time; this is why the old
    // membership had to be undone first.
    entry->next_vsi = xlt2->vsig_tbl[index].first_vsi;
    xlt2->vsig_tbl[index].first_vsi = entry;
    xlt2->t[vsi] = vsig;
    return HALV_SUCCESS;
}

int32_t halv_tcam_write_entry(halv_hw* hw, uint32_t blk, uint16_t idx, uint8_t prof_id, uint8_t ptg, uint16_t vsig,
                              const uint8_t* vl_msk, const uint8_t* dc_msk, const uint8_t* nm_msk) {
    halv_blk_info* info = PipeBlock(hw, blk);
    if (info == nullptr || idx >= info->prof.count) return HALV_ERR_PARAM;
    constexpr uint32_t kKeyBytes = 5;

    uint16_t cdid_vsig = vsig;
    // Each width keeps part of the group value and may set a marker bit. With vsig 0x2003, width 0
    // leaves 0x2003, width 2 gives 0x6003, width 4 gives 0x1003 and width 8 gives 0x0003. The rows
    // of kBlockSizes all use width 0. An unknown width is logged and the value used unchanged.
    switch (info->prof.cdid_bits) {
        case 0:
            break;
        case 2:
            cdid_vsig = static_cast<uint16_t>((vsig & 0x3FFF) | 0x4000);
            break;
        case 4:
            cdid_vsig = static_cast<uint16_t>((vsig & 0x0FFF) | 0x1000);
            break;
        case 8:
            cdid_vsig = vsig & 0x00FF;
            break;
        default:
            halv_debug(hw, 0x10000, "Error in profile config\n");
            break;
    }
    // Bytes 0 and 1 are zero, byte 2 is the packet-type group and bytes 3 and 4 are the VSI group,
    // low byte first. Group 7 with vsig 0x2003 gives 00 00 07 03 20.
    const uint8_t value[kKeyBytes] = {0, 0, ptg, static_cast<uint8_t>(cdid_vsig),
                                      static_cast<uint8_t>(cdid_vsig >> 8)};

    if (nm_msk != nullptr) {
        uint32_t bits = 0;
        // The count runs over all five bytes, so at most one never-match bit is allowed in the
        // whole key, not one per byte.
        for (uint32_t i = 0; i < kKeyBytes; ++i) bits += halv_hweight8(nm_msk[i]);
        if (bits > 1) return HALV_ERR_CFG;
    }

    halv_prof_tcam_entry* entry = &info->prof.t[idx];
    uint8_t key[kKeyBytes];
    uint8_t inverse[kKeyBytes];
    for (uint32_t i = 0; i < kKeyBytes; ++i) {
        // Without masks every bit is written and compared exactly: no don't-care bits and no
        // never-match bits.
        const uint8_t valid = vl_msk != nullptr ? vl_msk[i] : 0xFF;
        const uint8_t dont_care = dc_msk != nullptr ? dc_msk[i] : 0;
        const uint8_t never_match = nm_msk != nullptr ? nm_msk[i] : 0;
        if ((dont_care & never_match) != 0) return HALV_ERR_CFG;
        // Built in local copies that start from the present entry. Bits outside the valid mask are
        // thus carried over, and an error in a later byte returns with the entry unchanged.
        key[i] = entry->key[i];
        inverse[i] = entry->key[kKeyBytes + i];
        for (uint32_t bit = 0; bit < 8; ++bit) {
            const uint8_t mask = static_cast<uint8_t>(1u << bit);
            if ((valid & mask) == 0) continue;  // keeps the entry's previous bits
            bool key_bit = false;
            bool inverse_bit = false;
            // Each key bit is stored as a pair, key and inverse: 1/1 is don't care, 0/0 never
            // matches, 0/1 matches a one and 1/0 matches a zero. A fully valid byte 0x07 becomes
            // key 0xF8 and inverse 0x07. The overlap test above makes the order of the first two
            // branches irrelevant.
            if ((dont_care & mask) != 0) {
                key_bit = inverse_bit = true;
            } else if ((never_match & mask) != 0) {
                key_bit = inverse_bit = false;
            } else if ((value[i] & mask) != 0) {
                inverse_bit = true;  // match 1
            } else {
                key_bit = true;  // match 0
            }
            key[i] = static_cast<uint8_t>(key_bit ? key[i] | mask : key[i] & ~mask);
            inverse[i] = static_cast<uint8_t>(inverse_bit ? inverse[i] | mask : inverse[i] & ~mask);
        }
    }
    for (uint32_t i = 0; i < kKeyBytes; ++i) {
        entry->key[i] = key[i];
        entry->key[kKeyBytes + i] = inverse[i];
    }
    entry->addr = idx;
    entry->prof_id = prof_id;
    return HALV_SUCCESS;
}

int32_t halv_find_prot_off(halv_hw* hw, uint32_t blk, uint8_t prof, uint16_t fv_idx, uint8_t* prot, uint16_t* off) {
    halv_blk_info* info = PipeBlock(hw, blk);
    if (info == nullptr || prot == nullptr || off == nullptr) return HALV_ERR_PARAM;
    if (prof >= info->es.count || fv_idx >= info->es.fvw) return HALV_ERR_PARAM;
    // Sequences lie one after another, fvw words each: in block 0, word 5 of profile 2 is at 2 x
    // 48 + 5 = 101.
    const halv_fv_word& word = info->es.t[uint32_t{prof} * info->es.fvw + fv_idx];
    *prot = word.prot_id;
    *off = word.off;
    return HALV_SUCCESS;
}

// The shadow tables are loaded first and the software groups derived from them afterwards, so the
// order of the loops matters: rebuilding before the fill would group by the old contents.
void halv_fill_blk_tbls(halv_hw* hw) {
    if (hw == nullptr || hw->blk == nullptr) return;
    for (uint32_t i = 0; i < HALV_BLK_COUNT; ++i) {
        const halv_blk_info* info = &hw->blk[i];
        halv_fill_tbl(hw, i, info->xlt1.sid);
        halv_fill_tbl(hw, i, info->xlt2.sid);
        halv_fill_tbl(hw, i, info->prof.sid);
        halv_fill_tbl(hw, i, info->prof_redir.sid);
        halv_fill_tbl(hw, i, info->es.sid);
    }
    for (uint32_t i = 0; i < HALV_BLK_COUNT; ++i) {
        // A block without tables has no groups to rebuild and is passed over.
        halv_blk_info* info = PipeBlock(hw, i);
        if (info != nullptr) PipeRebuildPtgs(info);
    }
    for (uint32_t i = 0; i < HALV_BLK_COUNT; ++i) {
        if (PipeBlock(hw, i) != nullptr) PipeRebuildVsigs(hw, i);
    }
}
