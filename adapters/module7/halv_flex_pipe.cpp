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
    uint8_t cdid_bits;
    uint16_t prof_redir;
    uint16_t es;
    uint16_t fvw;
    uint8_t overwrite;
    uint8_t reverse;
};

constexpr BlockSizes kBlockSizes[HALV_BLK_COUNT] = {
    {HALV_XLT1_CNT, HALV_XLT2_CNT, 512, 256, 0, 256, 256, 48, 0, 0},
    {HALV_XLT1_CNT, HALV_XLT2_CNT, 512, 128, 0, 128, 128, 32, 0, 0},
    {HALV_XLT1_CNT, HALV_XLT2_CNT, 512, 128, 0, 128, 128, 24, 0, 1},
    {HALV_XLT1_CNT, HALV_XLT2_CNT, 512, 128, 0, 128, 128, 24, 1, 1},
    {HALV_XLT1_CNT, HALV_XLT2_CNT, 64, 32, 0, 32, 32, 24, 0, 0},
};

// Package section types: a base per block plus one offset per table.
constexpr uint32_t kSectionBase[HALV_BLK_COUNT] = {10, 20, 30, 40, 80};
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
        halv_list_entry* link = head->next;
        halv_list_del(link);
        halv_free(hw, reinterpret_cast<uint8_t*>(link) - offset);
    }
}

void FreeTable(halv_hw* hw, void* table) {
    if (table != nullptr) halv_free(hw, table);
}

// Allocates the tables of one block, recording each count first; false when an allocation fails
// (the caller frees what was made).
bool AllocateBlockTables(halv_hw* hw, uint32_t index) {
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
    es->t = static_cast<halv_fv_word*>(halv_calloc(hw, uint32_t{es->count} * es->fvw, sizeof(halv_fv_word)));
    if (es->t == nullptr) return false;
    es->ref_count = static_cast<uint16_t*>(halv_calloc(hw, es->count, sizeof(uint16_t)));
    if (es->ref_count == nullptr) return false;
    es->written = static_cast<uint8_t*>(halv_calloc(hw, es->count, sizeof(uint8_t)));
    return es->written != nullptr;
}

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
        blk->is_list_init = 1;
        blk->overwrite = kBlockSizes[i].overwrite;
        blk->es.reverse = kBlockSizes[i].reverse;
        if (!AllocateBlockTables(hw, i)) {
            halv_free_hw_tbls(hw);
            return HALV_ERR_NO_MEMORY;
        }
    }
    return HALV_SUCCESS;
}

int32_t halv_vsig_free(halv_hw* hw, uint32_t blk, uint16_t vsig) {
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
        halv_vsig_vsi* next = vsi->next_vsi;
        vsi->changed = 1;
        vsi->next_vsi = nullptr;
        vsi = next;
    }
    group->first_vsi = nullptr;
    FreeListEntries(hw, &group->prop_lst, offsetof(halv_vsig_prof, list));
    halv_list_init_head(&group->prop_lst);
    return HALV_SUCCESS;
}

void halv_free_hw_tbls(halv_hw* hw) {
    if (hw == nullptr) return;
    if (hw->blk != nullptr) {
        for (uint32_t i = 0; i < HALV_BLK_COUNT; ++i) {
            halv_blk_info* blk = &hw->blk[i];
            if (blk->is_list_init == 0) continue;
            halv_acquire_lock(&blk->es.prof_map_lock);
            FreeListEntries(hw, &blk->es.prof_map, offsetof(halv_prof_map, list));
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
                    if (blk->xlt2.vsig_tbl[vsig].in_use != 0) halv_vsig_free(hw, i, vsig);
                }
            }
            FreeBlockTables(hw, blk);
        }
        halv_free(hw, hw->blk);
        hw->blk = nullptr;
    }
    FreeListEntries(hw, &hw->rss_list_head, offsetof(halv_rss_cfg, l_entry));
    halv_destroy_lock(&hw->rss_locks);
    for (uint32_t i = 0; i < HALV_BLK_COUNT; ++i) hw->fl_profs[i] = halv_list_entry{};
    hw->rss_list_head = halv_list_entry{};
}
