// 100G shared code: the switch records, the VSI contexts of the hardware record and the recipe
// records with their rule bookkeeping.
#include "halv_switch.h"

#include <cstddef>

#include "halv_osdep.h"

namespace {

// Steps back from a list link embedded in a record to the record itself. The offset must be that
// of the link within T: it is zero for an advanced entry, but not for a plain one, whose link
// follows other fields.
template <typename T>
T* EntryOf(halv_list_entry* link, size_t offset) {
    return reinterpret_cast<T*>(reinterpret_cast<uint8_t*>(link) - offset);
}

// A list head never set up (a zeroed record) counts as empty.
bool ListEmpty(const halv_list_entry* head) { return head->next == nullptr || halv_list_empty(head); }

}  // namespace

// ---- VSI contexts ----

void halv_clear_vsi_ctx(halv_hw* hw, uint16_t vsi_handle) {
    if (hw == nullptr || vsi_handle >= HALV_MAX_VSI) return;
    halv_vsi_ctx* vsi = hw->vsi_ctx[vsi_handle];
    if (vsi == nullptr) return;
    // The queue arrays go first, since the context about to be freed holds the pointers to them.
    for (uint32_t tc = 0; tc < HALV_MAX_TRAFFIC_CLASS; ++tc) {
        if (vsi->lan_q_ctx[tc] != nullptr) {
            halv_free(hw, vsi->lan_q_ctx[tc]);
            vsi->lan_q_ctx[tc] = nullptr;
        }
    }
    halv_free(hw, vsi);
    // With the slot null, clearing the same handle again returns early.
    hw->vsi_ctx[vsi_handle] = nullptr;
}

void halv_clear_all_vsi_ctx(halv_hw* hw) {
    for (uint32_t handle = 0; handle < HALV_MAX_VSI; ++handle) halv_clear_vsi_ctx(hw, static_cast<uint16_t>(handle));
}

// ---- recipes ----

int32_t halv_init_def_sw_recp(halv_hw* hw, halv_sw_recipe** recp_list) {
    if (recp_list == nullptr) return HALV_ERR_PARAM;
    // Zeroed memory leaves adv_rule at 0, so a new recipe's rule lists count as holding plain
    // entries.
    auto* recps = static_cast<halv_sw_recipe*>(halv_calloc(hw, HALV_MAX_NUM_RECIPES, sizeof(halv_sw_recipe)));
    if (recps == nullptr) return HALV_ERR_NO_MEMORY;
    for (uint32_t i = 0; i < HALV_MAX_NUM_RECIPES; ++i) {
        halv_sw_recipe* recp = &recps[i];
        recp->root_rid = static_cast<uint8_t>(i);
        halv_list_init_head(&recp->fv_list);
        halv_list_init_head(&recp->rg_list);
        halv_list_init_head(&recp->filt_rules);
        halv_list_init_head(&recp->filt_replay_rules);
        halv_init_lock(&recp->filt_rule_lock);
    }
    *recp_list = recps;
    return HALV_SUCCESS;
}

// ---- replay bookkeeping ----

void halv_rm_sw_replay_rule_info(halv_switch_info* sw) {
    if (sw == nullptr || sw->recp_list == nullptr) return;
    for (uint32_t i = 0; i < HALV_MAX_NUM_RECIPES; ++i) {
        halv_sw_recipe* recp = &sw->recp_list[i];
        halv_list_entry* head = &recp->filt_replay_rules;
        if (ListEmpty(head)) continue;
        while (!halv_list_empty(head)) {
            halv_list_entry* link = head->next;
            // Unlinked before it is freed, because the link lies inside the entry; head->next then
            // gives the following entry.
            halv_list_del(link);
            // The flag picks the record type, and with it the offset back from the link, so it
            // must match what was queued. In both cases vsi_list_info is left alone, as its target
            // belongs to the switch record's VSI-list map.
            if (recp->adv_rule != 0) {
                auto* entry =
                    EntryOf<halv_adv_fltr_mgmt_list_entry>(link, offsetof(halv_adv_fltr_mgmt_list_entry, list_entry));
                halv_free(nullptr, entry->lkups);
                halv_free(nullptr, entry);
            } else {
                halv_free(nullptr,
                          EntryOf<halv_fltr_mgmt_list_entry>(link, offsetof(halv_fltr_mgmt_list_entry, list_entry)));
            }
        }
    }
}
