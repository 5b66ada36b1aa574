// 100G shared code: the recipes of advanced rules. A rule's lookups become a list of packet words
// (protocol ID, offset, mask); a recipe that compares exactly those words is searched among the
// recipes (read from the firmware the first time), else created: one recipe for up to four words,
// otherwise a chain of sub-recipes whose results a root recipe compares. The recipe-profile maps
// kept here are shared by every 100G adapter of the process.
#include <cstddef>
#include <cstring>

#include "halv_common.h"
#include "halv_flex_pipe.h"
#include "halv_flexpak.h"
#include "halv_osdep.h"
#include "halv_switch.h"
#include "halv_vlan_mode.h"

// Bit r of halv_prof_to_recipe_map[p] says that profile p runs recipe r, and
// halv_recipe_to_prof_map holds the inverse, with profile p at bit p % 64 of word p / 64. Profile
// 70 running recipe 12 is bit 12 of the first map's entry 70 and bit 6 of
// halv_recipe_to_prof_map[12][1]. Code that adds an association must set it in both.
uint64_t halv_prof_to_recipe_map[HALV_MAX_NUM_PROFILES];
uint64_t halv_recipe_to_prof_map[HALV_MAX_NUM_RECIPES][HALV_MAX_NUM_PROFILES / 64];

namespace {

constexpr uint32_t kAdvRcpBufSize = 4096;
// Result indexes run from 0 to 47. A sub-recipe leaves its result at one of them, where the root
// reads it like a packet word.
constexpr uint32_t kAdvRcpNumResIdx = 48;
// Four sub-recipes plus the root. The root has four positions for results, so a fifth sub-recipe
// would have no place in it; the longest chain therefore compares 16 words.
constexpr uint8_t kAdvRcpMaxChainRecipes = 5;
// Marks an unused lookup position. Being 128, it falls outside the indexes 1 to 127 that
// AdvRcpRead takes for words.
constexpr uint8_t kAdvRcpNoWord = 0x80;
constexpr uint8_t kAdvRcpNoChain = 0xFF;
// Protocol ID of the words that hold packet flags instead of header bytes; the two offsets below
// select the flag word.
constexpr uint8_t kAdvRcpFlagProt = 0xFF;
constexpr uint16_t kAdvRcpDirFlagOff = 40;
constexpr uint16_t kAdvRcpTunFlagOff = 42;
constexpr uint16_t kAdvRcpCtrlNoSearch = 0x04;  // byte 38: the recipe is never matched by a search

// Element offsets of a firmware recipe.
constexpr uint32_t kAdvRcpElRid = 0;
constexpr uint32_t kAdvRcpElBitmap = 4;
constexpr uint32_t kAdvRcpElRoot = 16;
// Five index bytes, at 17 to 21. Position 0 is written as index 0 with mask 0x00FF in each new
// element, so the rule's own words start at byte 18, hence the "+ 1 + k" in the code below.
constexpr uint32_t kAdvRcpElLkupIdx = 17;
// Five 16-bit masks, low byte first, at 22 to 31, parallel to the index bytes. Word k has its mask
// at 24 + 2 * k, hence the "+ 2 + 2 * k" below.
constexpr uint32_t kAdvRcpElMask = 22;
constexpr uint32_t kAdvRcpElResIdx = 32;
constexpr uint32_t kAdvRcpElPriority = 37;
constexpr uint32_t kAdvRcpElControl = 38;
constexpr uint8_t kAdvRcpRootFlag = 0x80;
constexpr uint8_t kAdvRcpResValid = 0x80;

// The protocol ID of each lookup type and the offsets of the words it can match.
struct AdvRcpProt {
    uint8_t ProtId;
    uint8_t Count;
    // Packet offset of each 16-bit word, indexed by the word's position in the lookup's mask
    // array. Only the first Count entries have a meaning; the rest are zero fill.
    uint8_t Offsets[HALV_MAX_CHAIN_WORDS];
};
// Indexed directly by the lookup type, so the rows must stay in the order of the type values. In a
// row with offsets {8, 10, 12, 14}, a mask in word 1 of the lookup selects packet offset 10.
constexpr AdvRcpProt kAdvRcpProts[HALV_PROTOCOL_LAST] = {
    {0x01, 7, {0, 2, 4, 6, 8, 10, 12}},
    {0x04, 7, {0, 2, 4, 6, 8, 10, 12}},
    {0x09, 1, {0}},
    {0x0A, 1, {0}},
    {0x11, 1, {2}},
    {0x20, 10, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18}},
    {0x21, 10, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18}},
    {0x28, 20, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 32, 34, 36, 38}},
    {0x29, 20, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 32, 34, 36, 38}},
    {0x31, 2, {0, 2}},
    {0x34, 2, {0, 2}},
    {0x35, 2, {0, 2}},
    {0x60, 2, {0, 2}},
    {0x34, 4, {8, 10, 12, 14}},
    {0x34, 4, {8, 10, 12, 14}},
    {0x34, 4, {8, 10, 12, 14}},
    {0x40, 4, {0, 2, 4, 6}},
    {0x34, 8, {8, 10, 12, 14, 16, 18, 20, 22}},
    {0x35, 4, {8, 10, 12, 14}},
    {0x67, 4, {0, 2, 4, 6}},
    {0x68, 6, {0, 2, 4, 6, 8, 10}},
};

// Steps back from an embedded list link to the structure that holds it. The offset must be the
// offsetof of that link in T, since nothing here checks it.
template <typename T>
T* AdvRcpEntryOf(halv_list_entry* link, size_t offset) {
    return reinterpret_cast<T*>(reinterpret_cast<uint8_t*>(link) - offset);
}

// Firmware fields are read and written byte by byte, low byte first, so neither the host's byte
// order nor alignment matters: bytes 34 12 give 0x1234.
uint16_t AdvRcpGet16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint64_t AdvRcpGet64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}
void AdvRcpPut16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void AdvRcpPut64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Converts a mask between the order of the lookups and that of a recipe element: 0x0FFF becomes
// 0xFF0F, and a second swap restores it.
uint16_t AdvRcpSwap16(uint16_t v) { return static_cast<uint16_t>(v << 8 | v >> 8); }

// The profile classes a tunnel type may use.
uint32_t AdvRcpProfClass(uint32_t tun_type) {
    switch (tun_type) {
        case HALV_NON_TUN:
            return HALV_PROF_NON_TUN;
        case HALV_SW_TUN_VXLAN_GPE:
        case HALV_SW_TUN_GENEVE:
        case HALV_SW_TUN_GENEVE_VLAN:
        case HALV_SW_TUN_VXLAN:
        case HALV_SW_TUN_VXLAN_VLAN:
        case HALV_SW_TUN_UDP:
            return HALV_PROF_TUN_UDP;
        case HALV_SW_TUN_NVGRE:
            return HALV_PROF_TUN_GRE;
        case HALV_SW_TUN_GTP:
            return HALV_PROF_TUN_GTPU;
        case HALV_SW_TUN_GTP_NO_PAY:
            return HALV_PROF_TUN_GTPU_NO_PAY;
        case HALV_SW_TUN_AND_NON_TUN:
            return HALV_PROF_TUN_UDP | HALV_PROF_TUN_GRE | HALV_PROF_TUN_GTPU | HALV_PROF_TUN_GTPU_NO_PAY;
        default:
            // Types not named above are not narrowed: all eight low class bits are set.
            return 0xFF;
    }
}

// Word and mask sit at the same index of two parallel arrays, so both are written before the count
// moves on. A full list is refused and left unchanged.
int32_t AdvRcpAppendWord(halv_prot_lkup_ext* ext, uint8_t prot, uint16_t off, uint16_t mask) {
    if (ext->n_val_words >= HALV_MAX_CHAIN_WORDS) return HALV_ERR_MAX_LIMIT;
    ext->fv_words[ext->n_val_words].prot_id = prot;
    ext->fv_words[ext->n_val_words].off = off;
    ext->field_mask[ext->n_val_words] = mask;
    ++ext->n_val_words;
    return HALV_SUCCESS;
}

template <typename T>
void AdvRcpFreeList(halv_list_entry* head, size_t offset) {
    // A null next pointer means the head was never initialised, as in a record not yet filled, and
    // there is nothing to walk.
    if (head->next == nullptr) return;
    while (!halv_list_empty(head)) {
        halv_list_entry* link = head->next;
        // The link lies inside the entry being freed, so it has to leave the list first; the loop
        // then reads the new first entry from the head.
        halv_list_del(link);
        halv_free(nullptr, AdvRcpEntryOf<T>(link, offset));
    }
}

// The lowest profile associated with a recipe in the process-wide map, 0 when none.
uint16_t AdvRcpLowestProfile(uint8_t rid) {
    for (uint32_t p = 0; p < HALV_MAX_NUM_PROFILES; ++p)
        if ((halv_recipe_to_prof_map[rid][p / 64] >> (p % 64) & 1) != 0) return static_cast<uint16_t>(p);
    return 0;
}

// Reads the recipe-profile bitmaps of the profiles in use from the firmware into the maps.
void AdvRcpRefreshMaps(halv_hw* hw, const halv_switch_info* sw) {
    for (uint32_t p = 0; p <= sw->max_used_prof_index && p < HALV_MAX_NUM_PROFILES; ++p) {
        // Cleared before the query, so a profile whose read fails counts as running no recipe
        // rather than keeping an old bitmap.
        halv_prof_to_recipe_map[p] = 0;
        uint8_t bitmap[8] = {};
        if (halv_aq_get_recipe_to_profile(hw, p, bitmap, nullptr) != HALV_SUCCESS) continue;
        halv_prof_to_recipe_map[p] = AdvRcpGet64(bitmap);
        for (uint32_t r = 0; r < HALV_MAX_NUM_RECIPES; ++r)
            if ((halv_prof_to_recipe_map[p] >> r & 1) != 0)
                halv_recipe_to_prof_map[r][p / 64] |= uint64_t{1} << (p % 64);
    }
}

// Reads recipe rid (with its chain) from the firmware into the records. False when the read or
// the bookkeeping fails: the ID is then skipped by the search.
bool AdvRcpRead(halv_hw* hw, halv_switch_info* sw, uint8_t rid, bool* maps_read) {
    auto* buf = static_cast<uint8_t*>(halv_malloc(hw, kAdvRcpBufSize));
    if (buf == nullptr) return false;
    // Goes in as the number of elements the buffer can take and comes back as the number the
    // firmware returned.
    uint16_t num = HALV_MAX_NUM_RECIPE_ELEMS;
    if (halv_aq_get_recipe(hw, buf, &num, rid, nullptr) != HALV_SUCCESS) {
        halv_free(hw, buf);
        return false;
    }
    // The maps are needed below to find a profile for each recipe. The caller's flag limits this
    // costly pass over the profiles to one per search, made after the first recipe read that
    // succeeds.
    if (!*maps_read) {
        *maps_read = true;
        AdvRcpRefreshMaps(hw, sw);
    }
    // The answer's count never reaches past the 64 elements of the buffer.
    if (num > HALV_MAX_NUM_RECIPE_ELEMS) num = HALV_MAX_NUM_RECIPE_ELEMS;

    halv_sw_recipe* recps = sw->recp_list;
    halv_sw_recipe* recp = &recps[rid];
    // The groups of an earlier read are dropped first. A record that did not end up as created is
    // read again by the next search, and its groups would otherwise pile up.
    AdvRcpFreeList<halv_recipe_group>(&recp->rg_list, offsetof(halv_recipe_group, l_entry));
    halv_list_init_head(&recp->rg_list);
    halv_prot_lkup_ext words{};
    // Collects the result indexes of the whole chain; the element loop stores only an element's
    // own index in its record.
    uint64_t collected = 0;
    for (uint16_t e = 0; e < num; ++e) {
        const uint8_t* el = buf + e * HALV_RECIPE_ELEM_SIZE;
        // An element naming a recipe outside the 64 records is not taken.
        const uint8_t el_rid = el[kAdvRcpElRid];
        if (el_rid >= HALV_MAX_NUM_RECIPES) continue;
        auto* grp = static_cast<halv_recipe_group*>(halv_malloc(hw, sizeof(halv_recipe_group)));
        if (grp == nullptr) {
            halv_free(hw, buf);
            return false;
        }
        halv_list_add_tail(&grp->l_entry, &recp->rg_list);
        grp->rid = el_rid;
        const uint8_t res = el[kAdvRcpElResIdx];
        // The index counts when bit 7 is set and the low six bits are below 48: 0x85 gives index
        // 5, while 0xB0 would be index 48 and is treated as no result.
        const bool res_valid = (res & kAdvRcpResValid) != 0 && (res & 0x3F) < kAdvRcpNumResIdx;
        grp->chain_idx = res_valid ? static_cast<uint8_t>(res & 0x3F) : kAdvRcpNoChain;
        if (res_valid) collected |= uint64_t{1} << (res & 0x3F);
        // Lookup indexes are positions in a profile's field vector, so turning them back into
        // protocol and offset needs a profile that runs the recipe.
        const uint16_t prof = AdvRcpLowestProfile(el_rid);
        for (uint32_t k = 0; k < HALV_NUM_WORDS_RECIPE; ++k) {
            const uint8_t idx = el[kAdvRcpElLkupIdx + 1 + k];
            const uint16_t mask = AdvRcpGet16(el + kAdvRcpElMask + 2 + 2 * k);
            grp->fv_idx[k] = idx;
            grp->fv_mask[k] = mask;
            // Index 0 and kAdvRcpNoWord name no packet word, and an index set in prof_res_bm
            // carries another recipe's result. Skipping these leaves the chain's real packet words
            // in the list, with nothing added for the root's links to its sub-recipes.
            if (idx < 1 || idx > 127 || (sw->prof_res_bm[prof] >> idx & 1) != 0) continue;
            uint8_t prot = 0;
            uint16_t off = 0;
            if (halv_find_prot_off(hw, 0, static_cast<uint8_t>(prof), idx, &prot, &off) != HALV_SUCCESS) continue;
            // The element holds the mask byte-swapped, the lookup words as the lookups give it.
            if (AdvRcpAppendWord(&words, prot, off, AdvRcpSwap16(mask)) == HALV_SUCCESS) {
                // The group takes a word only if the common list did, so the two never disagree
                // when the list is full.
                grp->pairs[grp->n_val_pairs].prot_id = prot;
                grp->pairs[grp->n_val_pairs].off = off;
                grp->mask[grp->n_val_pairs] = AdvRcpSwap16(mask);
                ++grp->n_val_pairs;
            }
        }
        // Each element also updates the record of the recipe it names, which may be a sub-recipe
        // and not rid. The groups and the collected words are kept in the record of rid.
        halv_sw_recipe* own = &recps[el_rid];
        own->is_root = (el[kAdvRcpElRoot] & kAdvRcpRootFlag) != 0 ? 1 : 0;
        own->priority = el[kAdvRcpElPriority];
        own->res_idxs = res_valid ? uint64_t{1} << (res & 0x3F) : 0;
        own->chain_idx = grp->chain_idx;
        if (own->is_root != 0) {
            own->r_bitmap = AdvRcpGet64(el + kAdvRcpElBitmap);
            own->root_rid = el[kAdvRcpElRoot] & 0x7F;
        }
    }
    recp->lkup_exts = words;
    recp->big_recp = num > 1 ? 1 : 0;
    recp->n_grp_count = static_cast<uint8_t>(num);
    halv_free(hw, recp->root_buf);
    // Keeps a copy of the elements, because halv_find_recp later tests the control byte of the
    // first one.
    recp->root_buf = num != 0 ? halv_memdup(hw, buf, static_cast<uint64_t>(num) * HALV_RECIPE_ELEM_SIZE, 0) : nullptr;
    if (recp->root_buf != nullptr) {
        // Replaces the single index stored by the element loop with those of the whole chain. An
        // answer without elements, or a failed copy, leaves the record not created although the
        // function returns true.
        recp->res_idxs = collected;
        recp->recp_created = 1;
    }
    halv_free(hw, buf);
    return true;
}

// Order does not matter, but count, protocol, offset and mask must all agree. Words A, B match B,
// A, while the same word under a narrower mask does not match.
bool AdvRcpSameWords(const halv_prot_lkup_ext* have, const halv_prot_lkup_ext* want) {
    if (have->n_val_words != want->n_val_words) return false;
    for (uint32_t i = 0; i < want->n_val_words && i < HALV_MAX_CHAIN_WORDS; ++i) {
        bool found = false;
        for (uint32_t j = 0; j < have->n_val_words && j < HALV_MAX_CHAIN_WORDS && !found; ++j) {
            found = have->fv_words[j].prot_id == want->fv_words[i].prot_id &&
                    have->fv_words[j].off == want->fv_words[i].off && have->field_mask[j] == want->field_mask[i];
        }
        if (!found) return false;
    }
    return true;
}

uint32_t AdvRcpPopcount(uint64_t v) {
    uint32_t n = 0;
    // Each round clears the lowest set bit, so 0x58 takes three rounds.
    for (; v != 0; v &= v - 1) ++n;
    return n;
}

}  // namespace

// Only the masks are read, never the values to match, so rules that differ just in their values
// yield the same words and can share a recipe. With offsets {0, 2, 4, ...}, masks in words 6 and 8
// give the packet offsets 12 and 16. On failure the list may be partly filled.
int32_t halv_adv_lkup_words(const halv_adv_lkup_elem* lkups, uint16_t lkups_cnt, halv_prot_lkup_ext* lkup_exts) {
    std::memset(lkup_exts, 0, sizeof(*lkup_exts));
    for (uint16_t i = 0; i < lkups_cnt; ++i) {
        const halv_adv_lkup_elem& l = lkups[i];
        if (l.type >= HALV_PROTOCOL_LAST) return HALV_ERR_CFG;
        const AdvRcpProt& prot = kAdvRcpProts[l.type];
        uint32_t words = 0;
        for (uint32_t j = 0; j < HALV_MAX_CHAIN_WORDS; ++j) {
            if (l.m_raw[j] == 0) continue;
            // A masked word the lookup's header does not have is refused like a bad lookup.
            if (j >= prot.Count) return HALV_ERR_CFG;
            if (AdvRcpAppendWord(lkup_exts, prot.ProtId, prot.Offsets[j], l.m_raw[j]) != HALV_SUCCESS)
                return HALV_ERR_CFG;
            ++words;
        }
        // A lookup without any mask would match nothing in particular, so it is refused and not
        // silently ignored.
        if (words == 0) return HALV_ERR_CFG;
    }
    return HALV_SUCCESS;
}

// Appends to what halv_adv_lkup_words collected, so it must run after that function, which clears
// the list.
int32_t halv_adv_add_flag_words(halv_hw* hw, const halv_adv_rule_info* rinfo, halv_prot_lkup_ext* lkup_exts) {
    uint16_t off = 0;
    uint16_t mask = 0;
    switch (rinfo->tun_type) {
        case HALV_SW_TUN_VXLAN_GPE:
        case HALV_SW_TUN_GENEVE:
        case HALV_SW_TUN_VXLAN:
        case HALV_SW_TUN_NVGRE:
        case HALV_SW_TUN_UDP:
        case HALV_SW_TUN_GTP:
        case HALV_SW_TUN_GTP_NO_PAY:
        case HALV_SW_TUN_AND_NON_TUN:
            off = kAdvRcpTunFlagOff;
            mask = 0x00FF;
            break;
        case HALV_SW_TUN_GENEVE_VLAN:
        case HALV_SW_TUN_VXLAN_VLAN:
            off = kAdvRcpTunFlagOff;
            mask = 0x007E;
            break;
        case HALV_ALL_TUNNELS_OR_NONE:
            if (rinfo->add_dir_lkup != 0) {
                off = kAdvRcpDirFlagOff;
                mask = 0x0010;
            }
            break;
        default:
            break;
    }
    // The mask doubles as the marker: a tunnel type that needs no flag word leaves it at zero and
    // nothing is appended.
    if (mask != 0 && AdvRcpAppendWord(lkup_exts, kAdvRcpFlagProt, off, mask) != HALV_SUCCESS)
        return HALV_ERR_MAX_LIMIT;
    // This word can join a direction word at the same offset 40. They stay two entries with the
    // masks 0x0010 and 0xD000, each taking a place in a recipe.
    if (rinfo->vlan_type != 0 && halv_is_dvm_ena(hw) &&
        AdvRcpAppendWord(lkup_exts, kAdvRcpFlagProt, kAdvRcpDirFlagOff, 0xD000) != HALV_SUCCESS)
        return HALV_ERR_MAX_LIMIT;
    return HALV_SUCCESS;
}

// Returns the lowest matching recipe ID, or HALV_MAX_NUM_RECIPES when there is none or an argument
// is missing. Besides searching, it fills the records and the profile maps from the firmware, and
// halv_add_adv_recipe relies on that when it looks for free result indexes.
uint16_t halv_find_recp(halv_hw* hw, const halv_prot_lkup_ext* lkup_exts) {
    if (hw == nullptr || hw->switch_info == nullptr || hw->switch_info->recp_list == nullptr || lkup_exts == nullptr)
        return HALV_MAX_NUM_RECIPES;
    halv_switch_info* sw = hw->switch_info;
    bool maps_read = false;
    for (uint32_t i = 0; i < HALV_MAX_NUM_RECIPES; ++i) {
        halv_sw_recipe* recp = &sw->recp_list[i];
        if (recp->recp_created == 0 && !AdvRcpRead(hw, sw, static_cast<uint8_t>(i), &maps_read)) continue;
        // A read can succeed without creating the record, hence the second test. A recipe that is
        // not a root may be one part of a chain and cannot stand for a whole rule.
        if (recp->recp_created == 0 || recp->is_root == 0) continue;
        const auto* root = static_cast<const uint8_t*>(recp->root_buf);
        // Records written by halv_add_adv_recipe are given no root_buf there, so this test
        // concerns recipes read from the firmware.
        if (root != nullptr && (root[kAdvRcpElControl] & kAdvRcpCtrlNoSearch) != 0) continue;
        if (AdvRcpSameWords(&recp->lkup_exts, lkup_exts)) return static_cast<uint16_t>(i);
    }
    return HALV_MAX_NUM_RECIPES;
}

// Collects the words, lists the usable profiles, and returns an existing recipe if one compares
// the same words. Otherwise it builds the elements in memory, sends them to the firmware in one
// command, fills the software records and finally attaches the recipes to the profiles. The output
// ID is written only on success.
int32_t halv_add_adv_recipe(halv_hw* hw, const halv_adv_lkup_elem* lkups, uint16_t lkups_cnt,
                            const halv_adv_rule_info* rinfo, uint16_t* rid) {
    if (hw == nullptr || lkups == nullptr || lkups_cnt == 0 || rinfo == nullptr || rid == nullptr ||
        hw->switch_info == nullptr || hw->switch_info->recp_list == nullptr)
        return HALV_ERR_PARAM;
    halv_switch_info* sw = hw->switch_info;
    halv_sw_recipe* recps = sw->recp_list;

    auto* ext = static_cast<halv_prot_lkup_ext*>(halv_malloc(hw, sizeof(halv_prot_lkup_ext)));
    if (ext == nullptr) return HALV_ERR_NO_MEMORY;
    int32_t status = halv_adv_lkup_words(lkups, lkups_cnt, ext);
    if (status != HALV_SUCCESS) {
        halv_free(hw, ext);
        return status;
    }
    auto* rm = static_cast<halv_sw_recipe*>(halv_malloc(hw, sizeof(halv_sw_recipe)));
    if (rm == nullptr) {
        halv_free(hw, ext);
        return HALV_ERR_NO_MEMORY;
    }
    // Both heads must be valid before the block below, because the cleanup walks them however
    // early it is left.
    halv_list_init_head(&rm->fv_list);
    halv_list_init_head(&rm->rg_list);
    uint8_t* tmpl = nullptr;
    uint8_t* buf = nullptr;
    uint64_t prof_bm[HALV_MAX_NUM_PROFILES / 64] = {};
    uint32_t groups = 0;
    uint64_t free_idx = 0;
    uint16_t root_rid = 0;
    uint64_t chain_bm = 0;

    // Runs once; a break at this level goes straight to the common cleanup with status set.
    do {
        uint64_t class_bm[HALV_MAX_NUM_PROFILES / 64] = {};
        halv_get_sw_fv_bitmap(hw, AdvRcpProfClass(rinfo->tun_type), class_bm);
        // Profiles are chosen by the header words alone. The flag words come afterwards, so they
        // have no part in this choice, though they are grouped and searched for like the others.
        status = halv_get_sw_fv_list(hw, ext, class_bm, &rm->fv_list);
        if (status != HALV_SUCCESS) break;
        status = halv_adv_add_flag_words(hw, rinfo, ext);
        if (status != HALV_SUCCESS) break;

        // Groups of at most four words, in order.
        const uint32_t n = ext->n_val_words;
        // Nine words give groups of 4, 4 and 1. One group becomes a single recipe, more become a
        // chain.
        for (uint32_t w = 0; w < n && status == HALV_SUCCESS; w += HALV_NUM_WORDS_RECIPE) {
            auto* grp = static_cast<halv_recipe_group*>(halv_malloc(hw, sizeof(halv_recipe_group)));
            if (grp == nullptr) {
                status = HALV_ERR_NO_MEMORY;
                break;
            }
            grp->chain_idx = kAdvRcpNoChain;
            for (uint32_t k = 0; k < HALV_NUM_WORDS_RECIPE && w + k < n; ++k) {
                grp->pairs[k] = ext->fv_words[w + k];
                grp->mask[k] = ext->field_mask[w + k];
                // The counter is never set to zero here, so this relies on halv_malloc handing out
                // cleared memory.
                ++grp->n_val_pairs;
            }
            halv_list_add_tail(&grp->l_entry, &rm->rg_list);
            ++groups;
        }
        if (status != HALV_SUCCESS) break;
        rm->n_ext_words = static_cast<uint8_t>(n);
        std::memcpy(rm->ext_words, ext->fv_words, sizeof(rm->ext_words));
        std::memcpy(rm->word_masks, ext->field_mask, sizeof(rm->word_masks));
        rm->n_grp_count = static_cast<uint8_t>(groups);
        rm->priority = static_cast<uint8_t>(rinfo->priority);

        // Each word's index in the first listed profile's field vector.
        const auto* first = AdvRcpEntryOf<halv_sw_fv_list_entry>(rm->fv_list.next,
                                                                  offsetof(halv_sw_fv_list_entry, list_entry));
        for (halv_list_entry* link = rm->rg_list.next; link != &rm->rg_list && status == HALV_SUCCESS;
             link = link->next) {
            auto* grp = AdvRcpEntryOf<halv_recipe_group>(link, offsetof(halv_recipe_group, l_entry));
            for (uint32_t k = 0; k < grp->n_val_pairs; ++k) {
                uint32_t idx = 0;
                // An element holds one index per word. It is taken from this first profile and
                // then used for all the listed ones.
                while (idx < HALV_SW_FV_WORDS && (first->fv_ptr->ew[idx].prot_id != grp->pairs[k].prot_id ||
                                                  first->fv_ptr->ew[idx].off != grp->pairs[k].off))
                    ++idx;
                // The word is not in the field vector, so no index could make a recipe compare it.
                if (idx == HALV_SW_FV_WORDS) {
                    status = HALV_ERR_PARAM;
                    break;
                }
                grp->fv_idx[k] = static_cast<uint16_t>(idx);
                grp->fv_mask[k] = AdvRcpSwap16(grp->mask[k]);
            }
        }
        if (status != HALV_SUCCESS) break;

        for (halv_list_entry* link = rm->fv_list.next; link != &rm->fv_list; link = link->next) {
            const auto* fv = AdvRcpEntryOf<halv_sw_fv_list_entry>(link, offsetof(halv_sw_fv_list_entry, list_entry));
            halv_debug(hw, 0x2000, "profile: %d\n", fv->profile_id);
            prof_bm[fv->profile_id / 64] |= uint64_t{1} << (fv->profile_id % 64);
        }
        // The search must follow the flag words, which are part of the comparison. Its loading of
        // records and maps also has to precede the index calculation below.
        const uint16_t found = halv_find_recp(hw, ext);
        if (found < HALV_MAX_NUM_RECIPES) {
            *rid = found;
            break;
        }

        // Result indexes free in every listed profile and used by none of their recipes.
        uint64_t possible = (uint64_t{1} << kAdvRcpNumResIdx) - 1;
        uint64_t used = 0;
        for (uint32_t p = 0; p < HALV_MAX_NUM_PROFILES; ++p) {
            if ((prof_bm[p / 64] >> (p % 64) & 1) == 0) continue;
            // An index must be available in all the listed profiles, since the chain will be
            // attached to each of them.
            possible &= sw->prof_res_bm[p];
            // Recipes already running in a listed profile would overwrite a shared result index,
            // so theirs are excluded. With 40 to 47 possible and 47 in use, 40 to 46 remain.
            for (uint32_t r = 0; r < HALV_MAX_NUM_RECIPES; ++r)
                if ((halv_prof_to_recipe_map[p] >> r & 1) != 0) used |= recps[r].res_idxs;
        }
        free_idx = possible & ~used;
        const uint32_t slots = AdvRcpPopcount(free_idx);
        halv_debug(hw, 0x2000, "Result idx slots: %d, need %d\n", slots, groups);
        const bool chain = groups > 1;
        uint32_t total = groups;
        if (chain) {
            // One index is needed per sub-recipe and none for the root, whose result no other
            // recipe reads. A single recipe skips these checks.
            if (slots < groups) {
                status = HALV_ERR_MAX_LIMIT;
                break;
            }
            ++total;
            if (total > kAdvRcpMaxChainRecipes) {
                status = HALV_ERR_MAX_LIMIT;
                break;
            }
        }
        rm->n_grp_count = static_cast<uint8_t>(total);

        tmpl = static_cast<uint8_t*>(halv_malloc(hw, kAdvRcpBufSize));
        buf = static_cast<uint8_t*>(halv_malloc(hw, static_cast<uint64_t>(total) * HALV_RECIPE_ELEM_SIZE));
        if (tmpl == nullptr || buf == nullptr) {
            status = HALV_ERR_NO_MEMORY;
            break;
        }
        uint16_t num = HALV_MAX_NUM_RECIPE_ELEMS;
        // Recipe 1 serves as the template: its first element is copied for every new one, and the
        // bytes not rewritten below keep its values. The request uses the full-size buffer because
        // the count passed in allows for that many elements.
        status = halv_aq_get_recipe(hw, tmpl, &num, 1, nullptr);
        if (status != HALV_SUCCESS) break;
        if (num == 0) {
            // No template recipe: nothing to build from.
            status = HALV_ERR_DOES_NOT_EXIST;
            break;
        }

        uint32_t e = 0;
        // The element number advances with the list, so group e is built in element e.
        for (halv_list_entry* link = rm->rg_list.next; link != &rm->rg_list; link = link->next, ++e) {
            auto* grp = AdvRcpEntryOf<halv_recipe_group>(link, offsetof(halv_recipe_group, l_entry));
            uint16_t new_rid = 0;
            status = halv_alloc_recipe(hw, &new_rid);
            if (status != HALV_SUCCESS) break;
            // A recipe ID beyond the 64 records cannot be kept.
            if (new_rid >= HALV_MAX_NUM_RECIPES) {
                status = HALV_ERR_OUT_OF_RANGE;
                break;
            }
            uint8_t* el = buf + e * HALV_RECIPE_ELEM_SIZE;
            std::memcpy(el, tmpl, HALV_RECIPE_ELEM_SIZE);
            el[kAdvRcpElResIdx] = 0;
            el[kAdvRcpElRid] = static_cast<uint8_t>(new_rid);
            // No root flag yet; a lone recipe gets it after this loop.
            el[kAdvRcpElRoot] = 0;
            el[kAdvRcpElLkupIdx] = 0;
            AdvRcpPut16(el + kAdvRcpElMask, 0x00FF);
            for (uint32_t k = 0; k < HALV_NUM_WORDS_RECIPE; ++k) {
                // Clears the template's words first, since a group of fewer than four words does
                // not overwrite every position.
                el[kAdvRcpElLkupIdx + 1 + k] = kAdvRcpNoWord;
                AdvRcpPut16(el + kAdvRcpElMask + 2 + 2 * k, 0);
            }
            for (uint32_t k = 0; k < grp->n_val_pairs; ++k) {
                el[kAdvRcpElLkupIdx + 1 + k] = static_cast<uint8_t>(grp->fv_idx[k]);
                AdvRcpPut16(el + kAdvRcpElMask + 2 + 2 * k, grp->fv_mask[k]);
            }
            if (chain) {
                uint32_t idx = 0;
                while (idx < kAdvRcpNumResIdx && (free_idx >> idx & 1) == 0) ++idx;
                if (idx >= kAdvRcpNumResIdx) {
                    halv_debug(hw, 0x2000, "No chain index available\n");
                    status = HALV_ERR_MAX_LIMIT;
                    break;
                }
                // The index is stored twice: in the group, where the root's element picks it up,
                // and in this element with the valid bit, so 40 is written as 0xA8. Taking it out
                // of free_idx gives the next sub-recipe a different one.
                grp->chain_idx = static_cast<uint8_t>(idx);
                el[kAdvRcpElResIdx] = static_cast<uint8_t>(idx | kAdvRcpResValid);
                free_idx &= ~(uint64_t{1} << idx);
            }
            AdvRcpPut64(el + kAdvRcpElBitmap, uint64_t{1} << new_rid);
            el[kAdvRcpElPriority] = rm->priority;
            grp->rid = new_rid;
            chain_bm |= uint64_t{1} << new_rid;
        }
        if (status != HALV_SUCCESS) break;

        if (!chain) {
            auto* grp = AdvRcpEntryOf<halv_recipe_group>(rm->rg_list.next, offsetof(halv_recipe_group, l_entry));
            root_rid = grp->rid;
            buf[kAdvRcpElRoot] = static_cast<uint8_t>(root_rid | kAdvRcpRootFlag);
        } else {
            status = halv_alloc_recipe(hw, &root_rid);
            if (status != HALV_SUCCESS) break;
            if (root_rid >= HALV_MAX_NUM_RECIPES) {
                status = HALV_ERR_OUT_OF_RANGE;
                break;
            }
            auto* root_grp = static_cast<halv_recipe_group*>(halv_malloc(hw, sizeof(halv_recipe_group)));
            if (root_grp == nullptr) {
                status = HALV_ERR_NO_MEMORY;
                break;
            }
            // The root's element comes last, right after those of the sub-recipes.
            uint8_t* el = buf + groups * HALV_RECIPE_ELEM_SIZE;
            std::memcpy(el, tmpl, HALV_RECIPE_ELEM_SIZE);
            el[kAdvRcpElResIdx] = 0;
            el[kAdvRcpElRid] = static_cast<uint8_t>(root_rid);
            el[kAdvRcpElRoot] = static_cast<uint8_t>(root_rid | kAdvRcpRootFlag);
            el[kAdvRcpElLkupIdx] = 0;
            AdvRcpPut16(el + kAdvRcpElMask, 0x00FF);
            uint32_t k = 0;
            for (halv_list_entry* link = rm->rg_list.next; link != &rm->rg_list; link = link->next, ++k) {
                const auto* grp = AdvRcpEntryOf<halv_recipe_group>(link, offsetof(halv_recipe_group, l_entry));
                // The sub-recipe's result index is used as a lookup index, and the full mask makes
                // the root compare the entire result word.
                el[kAdvRcpElLkupIdx + 1 + k] = grp->chain_idx;
                AdvRcpPut16(el + kAdvRcpElMask + 2 + 2 * k, 0xFFFF);
            }
            // The template's own words would be compared too: the root's other positions hold none.
            for (; k < HALV_NUM_WORDS_RECIPE; ++k) {
                el[kAdvRcpElLkupIdx + 1 + k] = kAdvRcpNoWord;
                AdvRcpPut16(el + kAdvRcpElMask + 2 + 2 * k, 0);
            }
            chain_bm |= uint64_t{1} << root_rid;
            // The root's bitmap names the whole chain, itself included: sub-recipes 10 and 11 with
            // root 12 give 0x1C00.
            AdvRcpPut64(el + kAdvRcpElBitmap, chain_bm);
            el[kAdvRcpElPriority] = rm->priority;
            root_grp->rid = root_rid;
            root_grp->chain_idx = kAdvRcpNoChain;
            // Added only after the loop above, which would otherwise take the root for one of its
            // own inputs. From here the list owns the group and the cleanup frees it.
            halv_list_add_tail(&root_grp->l_entry, &rm->rg_list);
        }
        if (!chain) chain_bm = uint64_t{1} << root_rid;

        status = halv_acquire_change_lock(hw, HALV_RES_WRITE);
        if (status != HALV_SUCCESS) break;
        status = halv_aq_add_recipe(hw, buf, static_cast<uint16_t>(total), nullptr);
        // Released before the status is tested, so a refused command does not leave the lock held.
        halv_release_change_lock(hw);
        if (status != HALV_SUCCESS) break;

        for (halv_list_entry* link = rm->rg_list.next; link != &rm->rg_list; link = link->next) {
            const auto* grp = AdvRcpEntryOf<halv_recipe_group>(link, offsetof(halv_recipe_group, l_entry));
            const uint8_t* el = nullptr;
            for (uint32_t i = 0; i < total && el == nullptr; ++i) {
                // The recipe ID links a group to its element, so this step does not depend on the
                // order of the two.
                if ((buf[i * HALV_RECIPE_ELEM_SIZE + kAdvRcpElRid] & 0x7F) == grp->rid)
                    el = buf + i * HALV_RECIPE_ELEM_SIZE;
            }
            if (el == nullptr) {
                status = HALV_ERR_OUT_OF_RANGE;
                break;
            }
            halv_sw_recipe* r = &recps[grp->rid];
            r->is_root = grp->rid == root_rid ? 1 : 0;
            r->root_rid = static_cast<uint8_t>(grp->rid);
            r->big_recp = chain && r->is_root != 0 ? 1 : 0;
            r->n_ext_words = grp->n_val_pairs;
            for (uint32_t k = 0; k < grp->n_val_pairs; ++k) {
                r->ext_words[k] = grp->pairs[k];
                r->word_masks[k] = grp->mask[k];
            }
            r->r_bitmap = AdvRcpGet64(el + kAdvRcpElBitmap);
            r->priority = el[kAdvRcpElPriority];
            if ((el[kAdvRcpElResIdx] & kAdvRcpResValid) != 0) {
                const uint64_t bit = uint64_t{1} << (el[kAdvRcpElResIdx] & 0x3F);
                r->res_idxs |= bit;
                // The root also records the indexes of its sub-recipes, so its record shows what
                // the chain occupies.
                if (r->is_root == 0) recps[root_rid].res_idxs |= bit;
            }
            r->chain_idx = grp->chain_idx;
            r->n_grp_count = rm->n_grp_count;
            // From now on halv_find_recp uses this record and does not read the recipe from the
            // firmware.
            r->recp_created = 1;
        }
        if (status != HALV_SUCCESS) break;

        for (uint32_t p = 0; p < HALV_MAX_NUM_PROFILES && status == HALV_SUCCESS; ++p) {
            if ((prof_bm[p / 64] >> (p % 64) & 1) == 0) continue;
            uint8_t bitmap[8] = {};
            status = halv_aq_get_recipe_to_profile(hw, p, bitmap, nullptr);
            if (status != HALV_SUCCESS) break;
            // The new recipes are added to the bitmap just read, because the command writes the
            // whole bitmap and would otherwise detach the profile's other recipes.
            const uint64_t map = AdvRcpGet64(bitmap) | chain_bm;
            AdvRcpPut64(bitmap, map);
            status = halv_acquire_change_lock(hw, HALV_RES_WRITE);
            if (status != HALV_SUCCESS) break;
            status = halv_aq_map_recipe_to_profile(hw, p, bitmap, nullptr);
            halv_release_change_lock(hw);
            if (status != HALV_SUCCESS) break;
            // Both maps change only once the firmware has accepted the new bitmap for this
            // profile.
            halv_prof_to_recipe_map[p] = map;
            for (uint32_t r = 0; r < HALV_MAX_NUM_RECIPES; ++r)
                if ((chain_bm >> r & 1) != 0) halv_recipe_to_prof_map[r][p / 64] |= uint64_t{1} << (p % 64);
        }
        if (status != HALV_SUCCESS) break;

        *rid = root_rid;
        // The root keeps the full word list, flag words included. A later request with the same
        // words then finds this recipe instead of creating another.
        recps[root_rid].lkup_exts = *ext;
    } while (false);

    // Reached on success as well: the records hold copies of the words, not pointers into these
    // lists.
    AdvRcpFreeList<halv_recipe_group>(&rm->rg_list, offsetof(halv_recipe_group, l_entry));
    AdvRcpFreeList<halv_sw_fv_list_entry>(&rm->fv_list, offsetof(halv_sw_fv_list_entry, list_entry));
    halv_free(hw, rm);
    halv_free(hw, ext);
    halv_free(hw, tmpl);
    halv_free(hw, buf);
    return status;
}
