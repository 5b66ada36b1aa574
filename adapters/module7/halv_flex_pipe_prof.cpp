// 100G shared code: pipeline profiles and VSI groups. Profiles are added to and removed from VSIs;
// the VSIs sharing one list of profiles share one VSI group, and each (profile, packet-type group,
// VSI group) has a profile-ID TCAM entry. Every operation collects its changes in a list and sends
// them to the firmware as one update package.
#include <cstddef>

#include "halv_common.h"
#include "halv_flex_pipe.h"
#include "halv_osdep.h"

namespace {

// Placeholder index for profile entries that exist only in a comparison list and own no TCAM
// entry; halv_add_prof_id_flow sets it together with in_use 0.
constexpr uint16_t kProfInvalidTcam = 0xFFFF;
// Bounds both the groups halv_add_prof stores in a map and each later loop over a profile's tcam
// array, so a larger count cannot run past 32 slots.
constexpr uint32_t kProfMaxPtgs = 32;
constexpr uint32_t kProfKeyBytes = 5;

// TCAM masks: a live entry matches group and VSI group; a released one can never match.
constexpr uint8_t kProfValid[kProfKeyBytes] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr uint8_t kProfLiveDontCare[kProfKeyBytes] = {0xFF, 0xFF, 0x00, 0x00, 0x00};
constexpr uint8_t kProfLiveNeverMatch[kProfKeyBytes] = {0x00, 0x00, 0x00, 0x00, 0x00};
constexpr uint8_t kProfFreeDontCare[kProfKeyBytes] = {0xFE, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr uint8_t kProfFreeNeverMatch[kProfKeyBytes] = {0x01, 0x00, 0x00, 0x00, 0x00};

// The firmware resource types of a block's profile IDs and TCAM entries; false for blocks without.
bool ProfResourceTypes(uint32_t blk, uint16_t* prof_type, uint16_t* tcam_type) {
    switch (blk) {
        case 0:
            *prof_type = 72;
            *tcam_type = 73;
            return true;
        case 3:
            *prof_type = 96;
            *tcam_type = 97;
            return true;
        case 4:
            *prof_type = 104;
            *tcam_type = 105;
            return true;
        default:
            return false;
    }
}

// The block record when its tables exist, else null.
halv_blk_info* ProfBlock(halv_hw* hw, uint32_t blk) {
    if (hw == nullptr || hw->blk == nullptr || blk >= HALV_BLK_COUNT) return nullptr;
    halv_blk_info* info = &hw->blk[blk];
    if (info->is_list_init == 0 || info->xlt2.vsig_tbl == nullptr || info->es.t == nullptr) return nullptr;
    return info;
}

// Steps back from the embedded link to the record around it. The link must be a real element: a
// list head has no record around it, which is why loops compare with the head before converting.
halv_prof_map* ProfMapOf(halv_list_entry* link) {
    return reinterpret_cast<halv_prof_map*>(reinterpret_cast<uint8_t*>(link) - offsetof(halv_prof_map, list));
}

halv_vsig_prof* ProfVsigOf(halv_list_entry* link) {
    return reinterpret_cast<halv_vsig_prof*>(reinterpret_cast<uint8_t*>(link) - offsetof(halv_vsig_prof, list));
}

halv_chs_chg* ProfChangeOf(halv_list_entry* link) {
    return reinterpret_cast<halv_chs_chg*>(reinterpret_cast<uint8_t*>(link) - offsetof(halv_chs_chg, list_entry));
}

// Empties the list from the front, so each link is unhooked before its record is freed. The head
// stays a valid empty list. Operations call this after the update whether it succeeded or not,
// because the records belong to the operation.
void ProfFreeChanges(halv_hw* hw, halv_list_entry* chg) {
    while (!halv_list_empty(chg)) {
        halv_list_entry* link = chg->next;
        halv_list_del(link);
        halv_free(hw, ProfChangeOf(link));
    }
}

// Frees memory only. TCAM entries named by the freed records are not released here, which is what
// lets the copies made by halv_get_profs_vsig be discarded while the group keeps its live entries.
void ProfFreeProfList(halv_hw* hw, halv_list_entry* lst) {
    while (!halv_list_empty(lst)) {
        halv_list_entry* link = lst->next;
        halv_list_del(link);
        halv_free(hw, ProfVsigOf(link));
    }
}

uint32_t ProfListCount(const halv_list_entry* lst) {
    uint32_t count = 0;
    for (const halv_list_entry* link = lst->next; link != lst; link = link->next) ++count;
    return count;
}

// Drops the function bits of the group value and keeps the index. Null means the index is outside
// the table; a group that is not in use is still returned, so callers that care must test in_use
// themselves.
halv_vsig_entry* ProfGroup(halv_blk_info* info, uint16_t vsig) {
    const uint16_t index = vsig & HALV_VSIG_IDX_M;
    return index < HALV_MAX_VSIGS ? &info->xlt2.vsig_tbl[index] : nullptr;
}

// The group's profile entry of a cookie, or null.
halv_vsig_prof* ProfFindInList(halv_list_entry* lst, uint64_t hdl) {
    for (halv_list_entry* link = lst->next; link != lst; link = link->next) {
        if (ProfVsigOf(link)->profile_cookie == hdl) return ProfVsigOf(link);
    }
    return nullptr;
}

bool ProfGroupHas(halv_blk_info* info, uint16_t vsig, uint64_t hdl) {
    halv_vsig_entry* group = ProfGroup(info, vsig);
    return group != nullptr && ProfFindInList(&group->prop_lst, hdl) != nullptr;
}

// True when vsi is the only VSI of its group.
bool ProfOnlyVsi(halv_blk_info* info, uint16_t vsig, uint16_t vsi) {
    halv_vsig_entry* group = ProfGroup(info, vsig);
    return group != nullptr && group->first_vsi == &info->xlt2.vsis[vsi] && group->first_vsi->next_vsi == nullptr;
}

// The function number sits above bit 12 and the index below it. For example pf_id 2 and index 5
// give 0x4000 | 5 = 0x4005; ProfGroup masks it back to the index.
uint16_t ProfGroupValue(halv_hw* hw, uint16_t index) {
    return static_cast<uint16_t>(hw->pf_id << 13 | index);
}

// Takes the first free VSI group: its value, or -19 when every index from 1 to 767 is in use.
int32_t ProfVsigAlloc(halv_hw* hw, halv_blk_info* info, uint16_t* vsig) {
    // Index 0 is never handed out, matching halv_rem_prof, which also starts its walk at 1.
    for (uint16_t index = 1; index < HALV_MAX_VSIGS; ++index) {
        halv_vsig_entry* group = &info->xlt2.vsig_tbl[index];
        if (group->in_use != 0) continue;
        group->in_use = 1;
        // Clears whatever profile records an earlier use left behind, so the new owner starts with
        // an empty list.
        ProfFreeProfList(hw, &group->prop_lst);
        halv_list_init_head(&group->prop_lst);
        *vsig = ProfGroupValue(hw, index);
        return HALV_SUCCESS;
    }
    return HALV_ERR_HW_TABLE;
}

// The first group in use whose profile list has the cookies of lst in the same order (lst not
// empty); true with its value.
bool ProfFindDupVsig(halv_hw* hw, halv_blk_info* info, halv_list_entry* lst, uint16_t* vsig) {
    const uint32_t wanted = ProfListCount(lst);
    // An empty list would equal any group in use without profiles, so it is refused before the
    // search.
    if (wanted == 0) return false;
    for (uint16_t index = 0; index < HALV_MAX_VSIGS; ++index) {
        halv_vsig_entry* group = &info->xlt2.vsig_tbl[index];
        if (group->in_use == 0 || ProfListCount(&group->prop_lst) != wanted) continue;
        bool equal = true;
        // Both lists have the same length by now, so testing only a for its end also keeps b from
        // reaching its head.
        for (halv_list_entry *a = group->prop_lst.next, *b = lst->next; a != &group->prop_lst && equal;
             a = a->next, b = b->next) {
            equal = ProfVsigOf(a)->profile_cookie == ProfVsigOf(b)->profile_cookie;
        }
        if (equal) {
            *vsig = ProfGroupValue(hw, index);
            return true;
        }
    }
    return false;
}

int32_t ProfAppendChange(halv_hw* hw, halv_list_entry* chg, const halv_chs_chg& value) {
    auto* record = static_cast<halv_chs_chg*>(halv_malloc(hw, sizeof(halv_chs_chg)));
    if (record == nullptr) return HALV_ERR_NO_MEMORY;
    *record = value;
    // The assignment above also copied the link of the caller's value; it is cleared so that the
    // record joins chg with links of its own.
    record->list_entry = halv_list_entry{};
    halv_list_add_tail(&record->list_entry, chg);
    return HALV_SUCCESS;
}

// Moves a VSI into a group and records the move (type 5).
int32_t ProfMoveVsi(halv_hw* hw, uint32_t blk, uint16_t vsi, uint16_t vsig, halv_list_entry* chg) {
    // The old group must be read before the move, since afterwards the VSI is found in the new one
    // and the change record could no longer name where it came from.
    uint16_t orig = 0;
    int32_t status = halv_vsig_find_vsi(hw, blk, vsi, &orig);
    if (status != HALV_SUCCESS) return status;
    halv_chs_chg change{};
    change.type = HALV_VSI_MOVE;
    change.vsi = vsi;
    change.vsig = vsig;
    change.orig_vsig = orig;
    // Allocated before the move, so running out of memory leaves the VSI where it was instead of
    // moved without a record for the firmware.
    auto* record = static_cast<halv_chs_chg*>(halv_malloc(hw, sizeof(halv_chs_chg)));
    if (record == nullptr) return HALV_ERR_NO_MEMORY;
    status = halv_vsig_add_mv_vsi(hw, blk, vsi, vsig);
    if (status != HALV_SUCCESS) {
        halv_free(hw, record);
        return status;
    }
    *record = change;
    halv_list_add_tail(&record->list_entry, chg);
    return HALV_SUCCESS;
}

// Releases one TCAM record in use: written with the release masks, index given back, its pending
// add changes dropped.
int32_t ProfTcamRelease(halv_hw* hw, uint32_t blk, halv_tcam_inf* tcam, halv_list_entry* chg) {
    // The VSI group is passed as 0 because the release branch writes zeros for profile, group and
    // VSI group and does not read it. Any failure is reported as HALV_ERR_HW_TABLE.
    return halv_prof_tcam_ena_dis(hw, blk, false, 0, tcam, chg) == HALV_SUCCESS ? HALV_SUCCESS : HALV_ERR_HW_TABLE;
}

// A new group holding the VSI and the profiles of lst in order, priorities adjusted.
int32_t ProfCreateVsigFromList(halv_hw* hw, uint32_t blk, halv_blk_info* info, uint16_t vsi, halv_list_entry* lst,
                               uint16_t* new_vsig, halv_list_entry* chg) {
    uint16_t vsig = 0;
    int32_t status = ProfVsigAlloc(hw, info, &vsig);
    if (status != HALV_SUCCESS) return status;
    status = ProfMoveVsi(hw, blk, vsi, vsig, chg);
    for (halv_list_entry* link = lst->next; link != lst && status == HALV_SUCCESS; link = link->next) {
        status = halv_add_prof_id_vsig(hw, blk, vsig, ProfVsigOf(link)->profile_cookie, true, chg);
    }
    // Each profile was added with all its groups live, so overlaps between profiles are resolved
    // here, once the whole list is in place.
    if (status == HALV_SUCCESS) status = halv_adj_prof_priorities(hw, blk, vsig, chg);
    if (status == HALV_SUCCESS) *new_vsig = vsig;
    return status;
}

}  // namespace

// Takes no lock itself: callers in this file hold prof_map_lock around it. The result points into
// the list, so it stays valid only until halv_rem_prof frees that record.
halv_prof_map* halv_search_prof_map(halv_hw* hw, uint32_t blk, uint64_t id) {
    halv_blk_info* info = ProfBlock(hw, blk);
    if (info == nullptr) return nullptr;
    for (halv_list_entry* link = info->es.prof_map.next; link != &info->es.prof_map; link = link->next) {
        if (ProfMapOf(link)->profile_cookie == id) return ProfMapOf(link);
    }
    return nullptr;
}

// Stores the pointer as it is, and halv_rem_prof frees the map without touching it, so the memory
// behind context stays with the caller.
int32_t halv_set_prof_context(halv_hw* hw, uint32_t blk, uint64_t id, void* context) {
    halv_blk_info* info = ProfBlock(hw, blk);
    if (info == nullptr) return HALV_ERR_PARAM;
    halv_acquire_lock(&info->es.prof_map_lock);
    halv_prof_map* map = halv_search_prof_map(hw, blk, id);
    if (map != nullptr) map->context = context;
    halv_release_lock(&info->es.prof_map_lock);
    return map != nullptr ? HALV_SUCCESS : HALV_ERR_DOES_NOT_EXIST;
}

// *context is written only when the cookie is found; on any error it keeps its former value.
int32_t halv_get_prof_context(halv_hw* hw, uint32_t blk, uint64_t id, void** context) {
    halv_blk_info* info = ProfBlock(hw, blk);
    if (info == nullptr || context == nullptr) return HALV_ERR_PARAM;
    halv_acquire_lock(&info->es.prof_map_lock);
    halv_prof_map* map = halv_search_prof_map(hw, blk, id);
    if (map != nullptr) *context = map->context;
    halv_release_lock(&info->es.prof_map_lock);
    return map != nullptr ? HALV_SUCCESS : HALV_ERR_DOES_NOT_EXIST;
}

// Registers a cookie with its sequence and packet-type groups in software only. The hardware
// learns of it when halv_add_prof_id_flow first attaches it to a VSI. ptypes is a bitmap with one
// bit per packet type; es may be null, which gives a new ID with a zeroed sequence.
int32_t halv_add_prof(halv_hw* hw, uint32_t blk, uint64_t id, const uint8_t* ptypes, const halv_fv_word* es) {
    halv_blk_info* info = ProfBlock(hw, blk);
    if (info == nullptr || ptypes == nullptr) return HALV_ERR_PARAM;
    halv_es* seq = &info->es;
    const uint64_t seq_bytes = uint64_t{seq->fvw} * sizeof(halv_fv_word);
    halv_acquire_lock(&seq->prof_map_lock);

    // Equal words share a profile ID.
    bool found = false;
    uint16_t prof_id = 0;
    if (es != nullptr) {
        for (uint16_t i = 0; i < seq->count && !found; ++i) {
            // Each ID owns fvw consecutive words of the table, so with fvw 48 the sequence of ID 3
            // starts at word 144.
            const auto* words = reinterpret_cast<const uint8_t*>(&seq->t[uint32_t{i} * seq->fvw]);
            const auto* given = reinterpret_cast<const uint8_t*>(es);
            found = true;
            // Compared byte by byte over the full row, ending at the first difference; the lowest
            // matching ID wins because the outer loop stops once found is set.
            for (uint64_t b = 0; b < seq_bytes && found; ++b) found = words[b] == given[b];
            if (found) prof_id = i;
        }
    }
    if (!found) {
        uint16_t prof_type = 0, tcam_type = 0;
        if (!ProfResourceTypes(blk, &prof_type, &tcam_type)) {
            halv_release_lock(&seq->prof_map_lock);
            return HALV_ERR_PARAM;
        }
        int32_t status = halv_alloc_hw_res(hw, prof_type, 1, false, &prof_id);
        if (status != HALV_SUCCESS) {
            halv_release_lock(&seq->prof_map_lock);
            return status;
        }
        // The ID indexes the block's sequence table: one outside it is given back, not used.
        if (prof_id >= seq->count) {
            halv_debug(hw, 2, "Profile ID %u out of range\n", prof_id);
            halv_free_hw_res(hw, prof_type, 1, &prof_id);
            halv_release_lock(&seq->prof_map_lock);
            return HALV_ERR_OUT_OF_RANGE;
        }
        halv_fv_word* words = &seq->t[uint32_t{prof_id} * seq->fvw];
        if (es != nullptr) {
            halv_memcpy(words, es, seq_bytes, HALV_NONDMA_TO_NONDMA);
        } else {
            halv_memset(words, 0, seq_bytes, HALV_NONDMA_MEM);
            // A zero flag makes the first flow that uses this ID queue the sequence for the
            // hardware.
            seq->written[prof_id] = 0;
        }
    }
    // One reference per map that uses the ID, whether the ID was shared or just allocated.
    // halv_rem_prof takes it back and releases the ID at zero.
    seq->ref_count[prof_id]++;

    auto* map = static_cast<halv_prof_map*>(halv_malloc(hw, sizeof(halv_prof_map)));
    if (map == nullptr) {
        halv_release_lock(&seq->prof_map_lock);
        return HALV_ERR_NO_MEMORY;
    }
    map->profile_cookie = id;
    map->prof_id = static_cast<uint8_t>(prof_id);
    map->ptg_cnt = 0;
    map->context = nullptr;

    // The groups of the packet types, each once, in packet-type order, at most 32.
    uint8_t seen[HALV_MAX_PTGS / 8] = {};
    for (uint16_t ptype = 0; ptype < info->xlt1.count && ptype < HALV_XLT1_CNT && map->ptg_cnt < kProfMaxPtgs;
         ++ptype) {
        // Packet type 10 is bit 2 of byte 1 in the caller's bitmap; a clear bit means the profile
        // does not cover it.
        if ((ptypes[ptype / 8] >> (ptype % 8) & 1) == 0) continue;
        const uint8_t ptg = info->xlt1.ptypes[ptype].ptg;
        if ((seen[ptg / 8] >> (ptg % 8) & 1) != 0) continue;
        seen[ptg / 8] = static_cast<uint8_t>(seen[ptg / 8] | 1u << (ptg % 8));
        map->ptg[map->ptg_cnt++] = ptg;
    }
    halv_list_add_tail(&map->list, &seq->prof_map);
    halv_release_lock(&seq->prof_map_lock);
    return HALV_SUCCESS;
}

// Detaches the profile from the groups that hold it, updates the hardware once for all of them,
// and only then drops the map and its ID reference. If any step fails, the map stays registered
// and the ID keeps its reference.
int32_t halv_rem_prof(halv_hw* hw, uint32_t blk, uint64_t id) {
    halv_blk_info* info = ProfBlock(hw, blk);
    if (info == nullptr) return HALV_ERR_PARAM;
    halv_es* seq = &info->es;
    // Held until the end, so the map found below cannot be freed by another removal while the
    // groups are being changed.
    halv_acquire_lock(&seq->prof_map_lock);
    halv_prof_map* map = halv_search_prof_map(hw, blk, id);
    if (map == nullptr) {
        halv_release_lock(&seq->prof_map_lock);
        return HALV_ERR_DOES_NOT_EXIST;
    }

    halv_list_entry chg;
    halv_list_init_head(&chg);
    int32_t status = HALV_SUCCESS;
    for (uint16_t index = 1; index < HALV_MAX_VSIGS && status == HALV_SUCCESS; ++index) {
        halv_vsig_entry* group = &info->xlt2.vsig_tbl[index];
        if (group->in_use == 0) continue;
        if (ProfFindInList(&group->prop_lst, id) != nullptr) {
            // If this was the group's last profile, the call removes the whole group and returns
            // its VSIs to the default one.
            status = halv_rem_prof_id_vsig(hw, blk, ProfGroupValue(hw, index), id, &chg);
        } else {
            // Reached for any group in use that lacks this profile, which is ordinary and leaves
            // status unchanged.
            halv_debug(hw, 2, "Characteristic list for VSI group %d not found.\n", index);
        }
    }
    // The update comes before the ID is given back, so an ID whose removal did not go through is
    // not offered for reuse.
    if (status == HALV_SUCCESS) status = halv_upd_prof_hw(hw, blk, &chg);
    ProfFreeChanges(hw, &chg);

    if (status == HALV_SUCCESS) {
        const uint8_t prof_id = map->prof_id;
        // The zero test comes before the decrement so the counter cannot wrap. With two cookies
        // sharing ID 7 the count is 2: the first removal leaves 1 and keeps the words, the second
        // reaches 0 and clears them.
        if (prof_id < seq->count && seq->ref_count[prof_id] != 0 && --seq->ref_count[prof_id] == 0) {
            // halv_add_prof compares rows without looking at their reference counts, so old words
            // left here could match and lead it to an ID already given back.
            halv_memset(&seq->t[uint32_t{prof_id} * seq->fvw], 0, uint64_t{seq->fvw} * sizeof(halv_fv_word),
                        HALV_NONDMA_MEM);
            seq->written[prof_id] = 0;
            uint16_t prof_type = 0, tcam_type = 0;
            if (ProfResourceTypes(blk, &prof_type, &tcam_type)) {
                // The resource call takes a pointer to a 16-bit element, while the map keeps the
                // ID in 8 bits.
                const uint16_t element = prof_id;
                halv_free_hw_res(hw, prof_type, 1, &element);
            }
        }
        halv_list_del(&map->list);
        halv_free(hw, map);
    }
    halv_release_lock(&seq->prof_map_lock);
    return status;
}

// Appends copies of the group's profiles to lst, which must be an initialised list. The caller
// owns the copies and frees them. They carry the TCAM indexes of the originals, so they serve for
// comparing and as a template, not for releasing entries.
int32_t halv_get_profs_vsig(halv_hw* hw, uint32_t blk, uint16_t vsig, halv_list_entry* lst) {
    halv_blk_info* info = ProfBlock(hw, blk);
    halv_vsig_entry* group = info != nullptr ? ProfGroup(info, vsig) : nullptr;
    if (group == nullptr || lst == nullptr) return HALV_ERR_PARAM;
    for (halv_list_entry* link = group->prop_lst.next; link != &group->prop_lst; link = link->next) {
        auto* copy = static_cast<halv_vsig_prof*>(halv_memdup(hw, ProfVsigOf(link), sizeof(halv_vsig_prof),
                                                               HALV_NONDMA_TO_NONDMA));
        if (copy == nullptr) {
            // Empties the whole of lst, including anything the caller had put there before.
            ProfFreeProfList(hw, lst);
            return HALV_ERR_NO_MEMORY;
        }
        // The duplicate carries the original's links into the group's list; they are cleared
        // before it joins lst.
        copy->list = halv_list_entry{};
        halv_list_add_tail(&copy->list, lst);
    }
    return HALV_SUCCESS;
}

// Turns one TCAM record on or off and keeps it in step: in_use says whether tcam_idx is owned.
// Enabling takes prof_id and ptg from the record, so these must be filled in; disabling ignores
// vsig.
int32_t halv_prof_tcam_ena_dis(halv_hw* hw, uint32_t blk, bool enable, uint16_t vsig, halv_tcam_inf* tcam,
                               halv_list_entry* chg) {
    uint16_t prof_type = 0, tcam_type = 0;
    if (ProfBlock(hw, blk) == nullptr || tcam == nullptr || chg == nullptr) return HALV_ERR_PARAM;
    const bool has_types = ProfResourceTypes(blk, &prof_type, &tcam_type);

    if (!enable) {
        // The entry is overwritten before its index is given back; the other way round, the index
        // could have a new owner while the old match was still in place.
        int32_t status = halv_tcam_write_entry(hw, blk, tcam->tcam_idx, 0, 0, 0, kProfValid, kProfFreeDontCare,
                                               kProfFreeNeverMatch);
        if (status != HALV_SUCCESS) return status;
        if (!has_types) return HALV_ERR_PARAM;
        status = halv_free_hw_res(hw, tcam_type, 1, &tcam->tcam_idx);
        if (status != HALV_SUCCESS) return status;
        // The entry's pending adds are dropped: it is not written live any more.
        halv_list_entry* link = chg->next;
        while (link != chg) {
            // Taken before the record may be freed, since link lives inside it.
            halv_list_entry* next = link->next;
            halv_chs_chg* change = ProfChangeOf(link);
            if (change->type == HALV_TCAM_ADD && change->tcam_idx == tcam->tcam_idx) {
                halv_list_del(link);
                halv_free(hw, change);
            }
            link = next;
        }
        // Cleared last because the loop above still compares pending changes with this index. The
        // 0 marks nothing by itself; in_use is what tells that no entry is held.
        tcam->tcam_idx = 0;
        tcam->in_use = 0;
        return HALV_SUCCESS;
    }

    if (!has_types) return HALV_ERR_PARAM;
    int32_t status = halv_alloc_hw_res(hw, tcam_type, 1, true, &tcam->tcam_idx);
    if (status != HALV_SUCCESS) return status;
    auto* change = static_cast<halv_chs_chg*>(halv_malloc(hw, sizeof(halv_chs_chg)));
    if (change == nullptr) return HALV_ERR_NO_MEMORY;
    status = halv_tcam_write_entry(hw, blk, tcam->tcam_idx, tcam->prof_id, tcam->ptg, vsig, kProfValid,
                                   kProfLiveDontCare, kProfLiveNeverMatch);
    if (status != HALV_SUCCESS) {
        halv_free(hw, change);
        return status;
    }
    tcam->in_use = 1;
    change->type = HALV_TCAM_ADD;
    change->add_tcam_idx = 1;
    change->prof_id = tcam->prof_id;
    change->ptg = tcam->ptg;
    change->vsig = 0;
    change->tcam_idx = tcam->tcam_idx;
    halv_list_add_tail(&change->list_entry, chg);
    return HALV_SUCCESS;
}

// Makes the earliest profile in the list win each packet-type group. With A covering 4 and 9 and B
// covering 9 and 12, A keeps 4 and 9, and B keeps only 12. If A is removed later, the next run
// finds B's 9 unseen and not in use, and enables it.
int32_t halv_adj_prof_priorities(halv_hw* hw, uint32_t blk, uint16_t vsig, halv_list_entry* chg) {
    halv_blk_info* info = ProfBlock(hw, blk);
    halv_vsig_entry* group = info != nullptr ? ProfGroup(info, vsig) : nullptr;
    if (group == nullptr) return HALV_ERR_PARAM;
    uint8_t seen[HALV_MAX_PTGS / 8] = {};
    for (halv_list_entry* link = group->prop_lst.next; link != &group->prop_lst; link = link->next) {
        halv_vsig_prof* prof = ProfVsigOf(link);
        for (uint32_t i = 0; i < prof->tcam_count && i < kProfMaxPtgs; ++i) {
            halv_tcam_inf* tcam = &prof->tcam[i];
            const bool was_seen = (seen[tcam->ptg / 8] >> (tcam->ptg % 8) & 1) != 0;
            int32_t status = HALV_SUCCESS;
            // Only records in the wrong state are touched: a covered group that is still live is
            // switched off, an uncovered one that is off is switched on. A second run on an
            // unchanged list therefore does nothing.
            if (was_seen && tcam->in_use != 0) {
                status = halv_prof_tcam_ena_dis(hw, blk, false, vsig, tcam, chg);
            } else if (!was_seen && tcam->in_use == 0) {
                status = halv_prof_tcam_ena_dis(hw, blk, true, vsig, tcam, chg);
            }
            if (status != HALV_SUCCESS) return status;
            // Marked whatever the record's state was, so the profiles further down the list see
            // the group as taken.
            seen[tcam->ptg / 8] = static_cast<uint8_t>(seen[tcam->ptg / 8] | 1u << (tcam->ptg % 8));
        }
    }
    return HALV_SUCCESS;
}

// Adds a profile with a live TCAM entry for each of its packet-type groups, even those an earlier
// profile already covers. Where the group holds other profiles, halv_adj_prof_priorities must
// follow to release the overlaps. It takes prof_map_lock itself; callers here have released it by
// then.
int32_t halv_add_prof_id_vsig(halv_hw* hw, uint32_t blk, uint16_t vsig, uint64_t hdl, bool rev,
                              halv_list_entry* chg) {
    (void)rev;  // the entry goes to the tail either way
    halv_blk_info* info = ProfBlock(hw, blk);
    halv_vsig_entry* group = info != nullptr ? ProfGroup(info, vsig) : nullptr;
    if (group == nullptr || chg == nullptr) return HALV_ERR_PARAM;
    if (ProfFindInList(&group->prop_lst, hdl) != nullptr) return HALV_ERR_ALREADY_EXISTS;
    halv_debug(hw, 2, "Characteristic list for VSI group %d not found.\n", vsig & HALV_VSIG_IDX_M);

    auto* entry = static_cast<halv_vsig_prof*>(halv_malloc(hw, sizeof(halv_vsig_prof)));
    if (entry == nullptr) return HALV_ERR_NO_MEMORY;
    halv_acquire_lock(&info->es.prof_map_lock);
    halv_prof_map* map = halv_search_prof_map(hw, blk, hdl);
    int32_t status = map != nullptr ? HALV_SUCCESS : HALV_ERR_DOES_NOT_EXIST;
    uint16_t prof_type = 0, tcam_type = 0;
    if (status == HALV_SUCCESS && !ProfResourceTypes(blk, &prof_type, &tcam_type)) status = HALV_ERR_PARAM;
    if (status == HALV_SUCCESS) {
        entry->profile_cookie = hdl;
        entry->prof_id = map->prof_id;
        entry->tcam_count = map->ptg_cnt;
        for (uint32_t i = 0; i < map->ptg_cnt && i < kProfMaxPtgs && status == HALV_SUCCESS; ++i) {
            // Allocated before the TCAM index, so a failed allocation does not leave this round
            // holding an index without a record.
            auto* change = static_cast<halv_chs_chg*>(halv_malloc(hw, sizeof(halv_chs_chg)));
            if (change == nullptr) {
                status = HALV_ERR_NO_MEMORY;
                break;
            }
            uint16_t tcam_idx = 0;
            status = halv_alloc_hw_res(hw, tcam_type, 1, true, &tcam_idx);
            if (status == HALV_SUCCESS) {
                entry->tcam[i] = {tcam_idx, map->ptg[i], map->prof_id, 1};
                change->type = HALV_TCAM_ADD;
                change->add_tcam_idx = 1;
                change->prof_id = map->prof_id;
                change->ptg = map->ptg[i];
                change->vsig = vsig;
                change->tcam_idx = tcam_idx;
                status = halv_tcam_write_entry(hw, blk, tcam_idx, map->prof_id, map->ptg[i], vsig, kProfValid,
                                               kProfLiveDontCare, kProfLiveNeverMatch);
            }
            if (status != HALV_SUCCESS) {
                halv_free(hw, change);
                break;
            }
            // The record joins chg only after the write succeeded, so the failing path above can
            // free it without unhooking it.
            halv_list_add_tail(&change->list_entry, chg);
        }
    }
    halv_release_lock(&info->es.prof_map_lock);
    if (status != HALV_SUCCESS) {
        halv_free(hw, entry);
        return status;
    }
    // The group sees the profile only once all its entries are written. Being at the tail, it
    // yields to older profiles for shared packet-type groups.
    halv_list_add_tail(&entry->list, &group->prop_lst);
    return HALV_SUCCESS;
}

// Takes a group apart in a fixed order: TCAM entries and profiles, then one change per member VSI,
// then the group itself. A group whose last VSI has already moved away gives no VSI changes, only
// the TCAM releases.
int32_t halv_rem_vsig(halv_hw* hw, uint32_t blk, uint16_t vsig, halv_list_entry* chg) {
    halv_blk_info* info = ProfBlock(hw, blk);
    halv_vsig_entry* group = info != nullptr ? ProfGroup(info, vsig) : nullptr;
    if (group == nullptr || chg == nullptr) return HALV_ERR_PARAM;
    while (!halv_list_empty(&group->prop_lst)) {
        halv_vsig_prof* prof = ProfVsigOf(group->prop_lst.next);
        for (uint32_t i = 0; i < prof->tcam_count && i < kProfMaxPtgs; ++i) {
            // Skips groups won by an earlier profile, which own no index. It also skips entries
            // released before a failure, since each release clears in_use.
            if (prof->tcam[i].in_use == 0) continue;
            const int32_t status = ProfTcamRelease(hw, blk, &prof->tcam[i], chg);
            if (status != HALV_SUCCESS) return status;
        }
        halv_list_del(&prof->list);
        halv_free(hw, prof);
    }
    // Walked before halv_vsig_free, because the members are read from the group that is being
    // given up.
    for (halv_vsig_vsi* vsi = group->first_vsi; vsi != nullptr; vsi = vsi->next_vsi) {
        halv_chs_chg change{};
        change.type = HALV_VSIG_REM;
        // Members are elements of the VSI table, so the pointer difference is the VSI number: the
        // element at vsis + 12 is VSI 12.
        change.vsi = static_cast<uint16_t>(vsi - info->xlt2.vsis);
        change.vsig = HALV_DEFAULT_VSIG;
        change.orig_vsig = vsig;
        const int32_t status = ProfAppendChange(hw, chg, change);
        if (status != HALV_SUCCESS) return status;
    }
    // The VSIs go to the default group, as the removal tells the firmware; the group's release
    // alone would leave them naming a group no longer in use.
    const int32_t status = halv_vsig_free(hw, blk, vsig);
    if (status == HALV_SUCCESS) {
        for (halv_list_entry* link = chg->next; link != chg; link = link->next) {
            const halv_chs_chg* change = ProfChangeOf(link);
            // chg can also hold removals of other groups, as when halv_rem_prof collects several,
            // so only the records of this group count here.
            if (change->type != HALV_VSIG_REM || change->orig_vsig != vsig || change->vsi >= HALV_MAX_VSI) continue;
            halv_vsig_vsi* member = &info->xlt2.vsis[change->vsi];
            if ((member->vsig & HALV_VSIG_IDX_M) == (vsig & HALV_VSIG_IDX_M)) member->vsig = HALV_DEFAULT_VSIG;
        }
    }
    return status;
}

// Releases the profile's live entries and unlinks it. Entries of later profiles that it had been
// covering are not enabled here; halv_rem_prof_id_flow runs halv_adj_prof_priorities for that.
int32_t halv_rem_prof_id_vsig(halv_hw* hw, uint32_t blk, uint16_t vsig, uint64_t hdl, halv_list_entry* chg) {
    halv_blk_info* info = ProfBlock(hw, blk);
    halv_vsig_entry* group = info != nullptr ? ProfGroup(info, vsig) : nullptr;
    if (group == nullptr || chg == nullptr) return HALV_ERR_PARAM;
    halv_vsig_prof* prof = ProfFindInList(&group->prop_lst, hdl);
    if (prof == nullptr) return HALV_ERR_DOES_NOT_EXIST;
    // A group is not kept without profiles, so removing the last one removes the group with its
    // VSIs.
    if (ProfListCount(&group->prop_lst) == 1) return halv_rem_vsig(hw, blk, vsig, chg);
    for (uint32_t i = 0; i < prof->tcam_count && i < kProfMaxPtgs; ++i) {
        if (prof->tcam[i].in_use == 0) continue;
        const int32_t status = ProfTcamRelease(hw, blk, &prof->tcam[i], chg);
        if (status != HALV_SUCCESS) return status;
    }
    halv_list_del(&prof->list);
    halv_free(hw, prof);
    return HALV_SUCCESS;
}

// Attaches a profile to one VSI without altering what other VSIs see. It works out the wanted
// profile list, then joins a group that already has it, extends the VSI's own group if nobody
// shares it, or builds a new one. The hardware gets the result in a single update.
int32_t halv_add_prof_id_flow(halv_hw* hw, uint32_t blk, uint16_t vsi, uint64_t hdl) {
    halv_blk_info* info = ProfBlock(hw, blk);
    if (info == nullptr) return HALV_ERR_PARAM;
    if (vsi >= HALV_MAX_VSI) return HALV_ERR_PARAM;
    halv_list_entry chg;
    halv_list_init_head(&chg);
    halv_list_entry union_lst;
    halv_list_init_head(&union_lst);

    // A sequence not yet in the hardware goes with this update.
    halv_acquire_lock(&info->es.prof_map_lock);
    halv_prof_map* map = halv_search_prof_map(hw, blk, hdl);
    int32_t status = map != nullptr ? HALV_SUCCESS : HALV_ERR_DOES_NOT_EXIST;
    // The flag belongs to the ID, not the cookie: if another cookie with the same sequence already
    // sent it, nothing is queued here.
    if (status == HALV_SUCCESS && info->es.written[map->prof_id] == 0) {
        halv_chs_chg change{};
        change.type = HALV_PTG_ES_ADD;
        change.add_prof = 1;
        change.prof_id = map->prof_id;
        change.ptg = map->ptg_cnt != 0 ? map->ptg[0] : 0;
        status = ProfAppendChange(hw, &chg, change);
        if (status == HALV_SUCCESS) info->es.written[map->prof_id] = 1;
    }
    halv_release_lock(&info->es.prof_map_lock);

    uint16_t vsig = 0;
    if (status == HALV_SUCCESS) status = halv_vsig_find_vsi(hw, blk, vsi, &vsig);
    if (status == HALV_SUCCESS && vsig != HALV_DEFAULT_VSIG) {
        if (ProfGroupHas(info, vsig, hdl)) status = HALV_ERR_ALREADY_EXISTS;
        // Must be read before any move, because it decides what happens to the old group after the
        // VSI has left it.
        const bool only = ProfOnlyVsi(info, vsig, vsi);
        if (status == HALV_SUCCESS) status = halv_get_profs_vsig(hw, blk, vsig, &union_lst);
        if (status == HALV_SUCCESS) {
            auto* entry = static_cast<halv_vsig_prof*>(halv_malloc(hw, sizeof(halv_vsig_prof)));
            if (entry == nullptr) {
                status = HALV_ERR_NO_MEMORY;
            } else {
                entry->profile_cookie = hdl;
                entry->prof_id = map->prof_id;
                entry->tcam_count = map->ptg_cnt;
                for (uint32_t i = 0; i < map->ptg_cnt && i < kProfMaxPtgs; ++i) {
                    // These entries only describe the profile for comparison; real indexes are
                    // allocated later by halv_add_prof_id_vsig if the profile ends up in a group.
                    entry->tcam[i] = {kProfInvalidTcam, map->ptg[i], map->prof_id, 0};
                }
                // Appended at the tail because that is where halv_add_prof_id_vsig puts a new
                // profile; in another position the order would not match groups built that way.
                halv_list_add_tail(&entry->list, &union_lst);
            }
        }
        uint16_t found = 0;
        if (status != HALV_SUCCESS) {
            // nothing more
        } else if (ProfFindDupVsig(hw, info, &union_lst, &found)) {
            status = ProfMoveVsi(hw, blk, vsi, found, &chg);
            // With its only VSI gone the old group would keep TCAM entries for nobody, so it is
            // removed in the same update.
            if (status == HALV_SUCCESS && only) status = halv_rem_vsig(hw, blk, vsig, &chg);
        } else if (only) {
            status = halv_add_prof_id_vsig(hw, blk, vsig, hdl, false, &chg);
            // The add made all groups of the new profile live; those an older profile covers are
            // released here and their pending add records dropped.
            if (status == HALV_SUCCESS) status = halv_adj_prof_priorities(hw, blk, vsig, &chg);
        } else {
            uint16_t new_vsig = 0;
            // Other VSIs share the old group, so it stays as it is and only this VSI leaves for a
            // group with the longer list.
            status = ProfCreateVsigFromList(hw, blk, info, vsi, &union_lst, &new_vsig, &chg);
        }
    } else if (status == HALV_SUCCESS) {
        // A list of one on the stack is enough for the search, which reads only the cookie. It is
        // unlinked afterwards and must not go through ProfFreeProfList, which would free it.
        halv_vsig_prof single{};
        halv_list_entry one;
        halv_list_init_head(&one);
        single.profile_cookie = hdl;
        halv_list_add_tail(&single.list, &one);
        uint16_t found = 0;
        const bool dup = ProfFindDupVsig(hw, info, &one, &found);
        halv_list_del(&single.list);
        if (dup) {
            status = ProfMoveVsi(hw, blk, vsi, found, &chg);
        } else {
            uint16_t new_vsig = 0;
            status = ProfVsigAlloc(hw, info, &new_vsig);
            if (status == HALV_SUCCESS) status = ProfMoveVsi(hw, blk, vsi, new_vsig, &chg);
            // No priority pass follows: the group holds one profile, and its map lists each
            // packet-type group once, so nothing can overlap.
            if (status == HALV_SUCCESS) status = halv_add_prof_id_vsig(hw, blk, new_vsig, hdl, false, &chg);
            if (status == HALV_SUCCESS) {
                halv_chs_chg change{};
                change.type = HALV_VSIG_ADD;
                change.vsi = vsi;
                change.vsig = new_vsig;
                change.orig_vsig = HALV_DEFAULT_VSIG;
                status = ProfAppendChange(hw, &chg, change);
            }
        }
    }
    if (status == HALV_SUCCESS) status = halv_upd_prof_hw(hw, blk, &chg);
    ProfFreeChanges(hw, &chg);
    ProfFreeProfList(hw, &union_lst);
    return status;
}

// Each VSI is a separate update. The first failure ends the loop, and the VSIs handled before it
// keep the profile. A count of 0 succeeds without doing anything.
int32_t halv_add_flow(halv_hw* hw, uint32_t blk, const uint16_t* lst, uint8_t count, uint64_t id) {
    for (uint8_t i = 0; i < count; ++i) {
        const int32_t status = halv_add_prof_id_flow(hw, blk, lst[i], id);
        if (status != HALV_SUCCESS) return status;
    }
    return HALV_SUCCESS;
}

// Detaches a profile from one VSI. A VSI alone in its group has the group changed in place; one
// that shares it is moved to a group with the shorter list, so the others keep theirs. A VSI in
// the default group has no profile to remove.
int32_t halv_rem_prof_id_flow(halv_hw* hw, uint32_t blk, uint16_t vsi, uint64_t hdl) {
    halv_blk_info* info = ProfBlock(hw, blk);
    if (info == nullptr) return HALV_ERR_PARAM;
    if (vsi >= HALV_MAX_VSI) return HALV_ERR_DOES_NOT_EXIST;
    uint16_t vsig = 0;
    int32_t status = halv_vsig_find_vsi(hw, blk, vsi, &vsig);
    if (status != HALV_SUCCESS) return status;
    if (vsig == HALV_DEFAULT_VSIG) return HALV_ERR_DOES_NOT_EXIST;
    halv_vsig_entry* group = ProfGroup(info, vsig);
    if (group == nullptr || group->in_use == 0) return HALV_ERR_DOES_NOT_EXIST;

    halv_list_entry chg;
    halv_list_init_head(&chg);
    halv_list_entry copy;
    halv_list_init_head(&copy);
    if (ProfOnlyVsi(info, vsig, vsi)) {
        const bool single = ProfListCount(&group->prop_lst) == 1 && ProfFindInList(&group->prop_lst, hdl) != nullptr;
        // Kept apart from the branch below so that the priority pass does not run on a group that
        // has just been given up. A single profile with another cookie goes below and returns
        // HALV_ERR_DOES_NOT_EXIST.
        if (single) {
            status = halv_rem_vsig(hw, blk, vsig, &chg);
        } else {
            status = halv_rem_prof_id_vsig(hw, blk, vsig, hdl, &chg);
            // Packet-type groups the removed profile had won pass to the next profile in the list
            // that covers them.
            if (status == HALV_SUCCESS) status = halv_adj_prof_priorities(hw, blk, vsig, &chg);
        }
    } else {
        status = halv_get_profs_vsig(hw, blk, vsig, &copy);
        halv_vsig_prof* drop = status == HALV_SUCCESS ? ProfFindInList(&copy, hdl) : nullptr;
        if (status == HALV_SUCCESS && drop == nullptr) status = HALV_ERR_DOES_NOT_EXIST;
        if (status == HALV_SUCCESS) {
            // This drops the copy only; the group's own record and its TCAM entries stay for the
            // other VSIs.
            halv_list_del(&drop->list);
            halv_free(hw, drop);
            uint16_t found = 0;
            // Tested first because ProfFindDupVsig refuses an empty list, and the last branch
            // would then create a group without profiles.
            if (halv_list_empty(&copy)) {
                status = ProfMoveVsi(hw, blk, vsi, HALV_DEFAULT_VSIG, &chg);
            } else if (ProfFindDupVsig(hw, info, &copy, &found)) {
                status = ProfMoveVsi(hw, blk, vsi, found, &chg);
            } else {
                uint16_t new_vsig = 0;
                status = ProfCreateVsigFromList(hw, blk, info, vsi, &copy, &new_vsig, &chg);
            }
        }
    }
    if (status == HALV_SUCCESS) status = halv_upd_prof_hw(hw, blk, &chg);
    ProfFreeChanges(hw, &chg);
    ProfFreeProfList(hw, &copy);
    return status;
}

// Like halv_add_flow, this stops at the first failure, and the VSIs before it stay without the
// profile. A VSI that does not have the profile counts as a failure and ends the loop too.
int32_t halv_rem_flow(halv_hw* hw, uint32_t blk, const uint16_t* lst, uint8_t count, uint64_t id) {
    for (uint8_t i = 0; i < count; ++i) {
        const int32_t status = halv_rem_prof_id_flow(hw, blk, lst[i], id);
        if (status != HALV_SUCCESS) return status;
    }
    return HALV_SUCCESS;
}

// Moves a VSI straight into a given group, taking on whatever profiles that group has; no list is
// compared or built. The default group is refused by index, whatever the function bits say.
int32_t halv_add_vsi_flow(halv_hw* hw, uint32_t blk, uint16_t vsi, uint16_t vsig) {
    if ((vsig & HALV_VSIG_IDX_M) == HALV_DEFAULT_VSIG) return HALV_ERR_PARAM;
    if (ProfBlock(hw, blk) == nullptr) return HALV_ERR_PARAM;
    // Allocated ahead of the move, so that once the VSI has changed group nothing can stop the
    // change from being recorded and sent.
    auto* change = static_cast<halv_chs_chg*>(halv_malloc(hw, sizeof(halv_chs_chg)));
    if (change == nullptr) return HALV_ERR_NO_MEMORY;
    if (vsi >= HALV_MAX_VSI) {
        halv_free(hw, change);
        return HALV_ERR_PARAM;
    }
    // Read before the move for the same reason as in ProfMoveVsi: the record needs the group the
    // VSI came from.
    uint16_t orig = 0;
    int32_t status = halv_vsig_find_vsi(hw, blk, vsi, &orig);
    if (status == HALV_SUCCESS) status = halv_vsig_add_mv_vsi(hw, blk, vsi, vsig);
    if (status != HALV_SUCCESS) {
        halv_free(hw, change);
        return status;
    }
    halv_list_entry chg;
    halv_list_init_head(&chg);
    change->type = HALV_VSI_MOVE;
    change->vsi = vsi;
    change->vsig = vsig;
    change->orig_vsig = orig;
    halv_list_add_tail(&change->list_entry, &chg);
    status = halv_upd_prof_hw(hw, blk, &chg);
    ProfFreeChanges(hw, &chg);
    return status;
}
