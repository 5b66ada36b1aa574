// 100G shared code: replaying the switch rules after the firmware lost them, freeing the replay and
// rule lists, and dumping the rule lists to the log. Every rule the switch code added has a
// management entry in its recipe's rule list; replay adds a copy of each entry's filter again
// through the filter and advanced-rule code, which files new entries.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "halv_common.h"
#include "halv_osdep.h"
#include "halv_switch.h"

namespace {

// Recipe numbers and lookup types share one numbering here: the loops compare a recipe index with
// this value, and the dump code indexes recp_list by lookup type.
constexpr uint32_t kReplayVlanRecipe = HALV_SW_LKUP_VLAN;
constexpr uint16_t kReplayFwdVsiMask = 0x3FF;  // bits 0-9 of a forwarding ID: VSI number or list ID
// Printed for a VLAN entry that carries no TPID of its own.
constexpr uint16_t kReplayDefaultTpid = 0x8100;
constexpr uint32_t kReplaySuffixSize = 128;

// The link is the list_entry member inside the entry, so stepping back by its offset gives the
// entry itself. This holds only for links of real entries; passing the list head would yield a
// pointer to something that is not an entry.
halv_fltr_mgmt_list_entry* ReplayMgmtOf(halv_list_entry* link) {
    return reinterpret_cast<halv_fltr_mgmt_list_entry*>(reinterpret_cast<uint8_t*>(link) -
                                                        offsetof(halv_fltr_mgmt_list_entry, list_entry));
}
halv_adv_fltr_mgmt_list_entry* ReplayAdvMgmtOf(halv_list_entry* link) {
    return reinterpret_cast<halv_adv_fltr_mgmt_list_entry*>(reinterpret_cast<uint8_t*>(link) -
                                                            offsetof(halv_adv_fltr_mgmt_list_entry, list_entry));
}

// A list head never set up (a zeroed record) counts as empty.
bool ReplayListEmpty(const halv_list_entry* head) { return head->next == nullptr || halv_list_empty(head); }

// One bit per VSI handle in 64-bit words: handle 70 is bit 6 of word 1. A handle at or past
// HALV_MAX_VSI reads as absent instead of indexing past the map.
bool ReplayMapHas(const halv_vsi_list_map_info* map, uint16_t handle) {
    return handle < HALV_MAX_VSI && (map->vsi_map[handle / 64] >> (handle % 64) & 1) != 0;
}
// There is no range check here, so call it only for a handle that ReplayMapHas has just accepted.
void ReplayMapClear(halv_vsi_list_map_info* map, uint16_t handle) {
    map->vsi_map[handle / 64] &= ~(uint64_t{1} << (handle % 64));
}

// Returns the two bytes in host byte order. The copy through memcpy allows offsets that are not
// aligned for a 16-bit read.
uint16_t ReplayData16(const halv_fltr_info* f, uint32_t offset) {
    uint16_t value = 0;
    std::memcpy(&value, f->l_data + offset, sizeof(value));
    return value;
}

// A copy of an entry's filter, ready to be added.
void ReplayCopy(const halv_fltr_mgmt_list_entry* m, halv_fltr_list_entry* e) {
    // Only the filter is carried over; the rest of the new entry is zero, so no list links or
    // status of the old entry leak into the add.
    std::memset(e, 0, sizeof(*e));
    e->fltr_info = m->fltr_info;
}

int32_t ReplayAdd(halv_hw* hw, halv_sw_recipe* recp, uint32_t recp_id, uint8_t lport, halv_fltr_list_entry* e) {
    // VLAN rules have an add routine of their own, which takes no logical port.
    if (recp_id == kReplayVlanRecipe) return halv_add_vlan_internal(hw, recp, e);
    return halv_add_rule_internal(hw, recp, lport, e);
}

// Frees every entry of a rule or replay list (advanced entries with their lookup arrays).
void ReplayFreeList(halv_hw* hw, halv_list_entry* head, bool advanced) {
    // A zeroed head must be caught here, because the loop relies on halv_list_empty alone.
    if (ReplayListEmpty(head)) return;
    while (!halv_list_empty(head)) {
        // Taking the first link each round and unlinking it before the free means the walk never
        // reads a freed entry.
        halv_list_entry* link = head->next;
        halv_list_del(link);
        if (advanced) {
            halv_adv_fltr_mgmt_list_entry* entry = ReplayAdvMgmtOf(link);
            // The lookup array goes first, as its pointer is stored in the entry freed next.
            halv_free(hw, entry->lkups);
            halv_free(hw, entry);
        } else {
            halv_free(hw, ReplayMgmtOf(link));
        }
    }
}

// Re-adds the rules of one entry of the rule list; the first failing add is returned.
int32_t ReplayAllEntry(halv_hw* hw, halv_sw_recipe* recp, uint32_t recp_id, uint8_t lport,
                       halv_fltr_mgmt_list_entry* m) {
    halv_fltr_list_entry e;
    ReplayCopy(m, &e);
    // A rule held by at most one VSI goes back in with its stored action and handle. VLAN rules
    // skip this shortcut even for one VSI, as their members are taken from the VSI map.
    if (recp_id != kReplayVlanRecipe && m->vsi_count <= 1) return halv_add_rule_internal(hw, recp, lport, &e);
    halv_vsi_list_map_info* map = m->vsi_list_info;
    // Without a map there are no members to re-add, and that counts as success.
    if (map == nullptr) return HALV_SUCCESS;
    for (uint16_t handle = 0; handle < HALV_MAX_VSI; ++handle) {
        if (!ReplayMapHas(map, handle)) continue;
        // The VSIs after one that has gone are not replayed for this rule.
        if (!halv_is_vsi_valid(hw, handle)) break;
        // The bit goes before the add, so the map no longer lists this VSI while the add code
        // runs.
        ReplayMapClear(map, handle);
        // A fresh copy per VSI keeps whatever the previous round wrote into the filter out of this
        // one.
        ReplayCopy(m, &e);
        e.fltr_info.vsi_handle = handle;
        // Only the low ten bits are replaced: a stored 0xC05 with hardware VSI number 0x12 becomes
        // 0xC12.
        e.fltr_info.fwd_id = static_cast<uint16_t>((e.fltr_info.fwd_id & ~kReplayFwdVsiMask) |
                                                   (halv_get_hw_vsi_num(hw, handle) & kReplayFwdVsiMask));
        // The entry may have forwarded to a VSI list; each member is added as a plain forward to
        // itself.
        e.fltr_info.fltr_act = HALV_FWD_TO_VSI;
        const int32_t status = ReplayAdd(hw, recp, recp_id, lport, &e);
        if (status != HALV_SUCCESS) return status;
    }
    return HALV_SUCCESS;
}

// The address line of a rule with its address and suffix.
void ReplayDumpAddress(halv_hw* hw, const halv_fltr_mgmt_list_entry* m, const uint8_t* mac, const char* suffix) {
    // The address comes in separately from the rule because its place in l_data depends on the
    // lookup type, which the caller knows.
    const halv_fltr_info& f = m->fltr_info;
    halv_info(hw,
              "\tmac: %02x:%02x:%02x:%02x:%02x:%02x, vsi_count = %d, fw_act_flag = %d, lb_en = %d, lan_en = %d, "
              "filt_act = %d, filt_rule_id = %d %s\n",
              mac[0], mac[1], mac[2], mac[3], mac[4], mac[5], m->vsi_count, f.flag, f.lb_en, f.lan_en, f.fltr_act,
              f.fltr_rule_id, suffix);
}

}  // namespace

// ---- replay ----

int32_t halv_replay_all_fltr(halv_hw* hw) {
    // This replay works on switch 0 and the logical port of port record 0, whatever
    // per_port_switch says.
    if (hw == nullptr || hw->switch_info == nullptr || hw->switch_info[0].recp_list == nullptr ||
        hw->port_info == nullptr)
        return HALV_ERR_PARAM;
    halv_sw_recipe* recps = hw->switch_info[0].recp_list;
    const uint8_t lport = hw->port_info[0].lport;
    for (uint32_t i = 0; i < HALV_MAX_NUM_RECIPES; ++i) {
        halv_sw_recipe* recp = &recps[i];
        // Advanced rules are replayed per VSI only (their entries are not filters).
        if (recp->adv_rule != 0 || ReplayListEmpty(&recp->filt_rules)) continue;
        halv_list_entry temp;
        halv_list_init_head(&temp);
        // The old entries move to a local head first. The adds file new entries in filt_rules, and
        // if the loop walked that same list it would mix old entries with new ones.
        halv_list_replace_init(&recp->filt_rules, &temp);
        int32_t status = HALV_SUCCESS;
        // The status test in the loop condition stops the walk at the first failing entry, before
        // the next one is tried.
        for (halv_list_entry* link = temp.next; link != &temp && status == HALV_SUCCESS; link = link->next)
            status = ReplayAllEntry(hw, recp, i, lport, ReplayMgmtOf(link));
        // The old entries go, replayed or not.
        ReplayFreeList(hw, &temp, false);
        // After a failure the recipes further on keep their old lists untouched, while earlier
        // ones have already been through the replay.
        if (status != HALV_SUCCESS) return status;
    }
    return HALV_SUCCESS;
}

// Re-adds the rules of one VSI from the filt_replay_rules lists. Entries stay on those lists
// afterwards, so the function can be called for one VSI after another;
// halv_rm_all_sw_replay_rule_info is the separate step for dropping them.
int32_t halv_replay_vsi_all_fltr(halv_hw* hw, halv_port_info* pi, uint16_t vsi_handle) {
    if (hw == nullptr || pi == nullptr || hw->switch_info == nullptr || !halv_is_vsi_valid(hw, vsi_handle))
        return HALV_ERR_PARAM;
    halv_switch_info* sw = &hw->switch_info[0];
    // With a switch per port, the rules come from the record of the port that pi names; otherwise
    // record 0 serves all ports.
    if (hw->per_port_switch != 0) {
        const uint8_t index = halv_lport_to_port_index(hw, pi->lport);
        if (index == HALV_INVALID_PORT_INDEX) return HALV_ERR_PARAM;
        sw = &hw->switch_info[index];
    }
    if (sw->recp_list == nullptr) return HALV_ERR_PARAM;
    // The hardware number is looked up now, because the one saved in a rule's source may no longer
    // be the number of this handle.
    const uint16_t vsi_num = halv_get_hw_vsi_num(hw, vsi_handle);
    for (uint32_t i = 0; i < HALV_MAX_NUM_RECIPES; ++i) {
        halv_sw_recipe* recp = &sw->recp_list[i];
        halv_list_entry* head = &recp->filt_replay_rules;
        if (ReplayListEmpty(head)) continue;
        if (recp->adv_rule != 0) {
            for (halv_list_entry* link = head->next; link != head; link = link->next) {
                halv_adv_fltr_mgmt_list_entry* a = ReplayAdvMgmtOf(link);
                if (a->rule_info.sw_act_vsi_handle != vsi_handle) continue;
                // The add gets a copy of the rule information, so the saved entry keeps its own
                // whatever the add writes there. The result in added is not used further.
                halv_adv_rule_info rinfo = a->rule_info;
                halv_rule_query_data added{};
                const int32_t status = halv_add_adv_rule(hw, a->lkups, a->lkups_cnt, &rinfo, &added);
                if (status != HALV_SUCCESS) return status;
            }
            continue;
        }
        for (halv_list_entry* link = head->next; link != head; link = link->next) {
            halv_fltr_mgmt_list_entry* m = ReplayMgmtOf(link);
            halv_fltr_list_entry e;
            ReplayCopy(m, &e);
            // An entry of another single VSI also lands in the else branch: replaying handle 7
            // against an entry of handle 5 is then skipped, because the map is null or lacks bit
            // 7.
            if (i != kReplayVlanRecipe && m->vsi_count <= 1 && m->fltr_info.vsi_handle == vsi_handle) {
                // Only a VSI source is renumbered; a source of another kind, such as a logical
                // port, stays as saved.
                if (e.fltr_info.src_id == HALV_SRC_ID_VSI) e.fltr_info.src = vsi_num;
            } else {
                if (m->vsi_list_info == nullptr || !ReplayMapHas(m->vsi_list_info, vsi_handle)) continue;
                // With the bit gone, a second replay of the same VSI passes over this entry, even
                // when the add below fails.
                ReplayMapClear(m->vsi_list_info, vsi_handle);
                e.fltr_info.vsi_handle = vsi_handle;
                // The saved action may name a VSI list, but the copy stands for this one VSI.
                e.fltr_info.fltr_act = HALV_FWD_TO_VSI;
                if (e.fltr_info.src_id == HALV_SRC_ID_VSI) e.fltr_info.src = vsi_num;
            }
            const int32_t status = ReplayAdd(hw, recp, i, pi->lport, &e);
            // The first failure ends the whole replay, so later entries and recipes are not tried
            // for this VSI.
            if (status != HALV_SUCCESS) return status;
        }
    }
    return HALV_SUCCESS;
}

void halv_rm_all_sw_replay_rule_info(halv_hw* hw) {
    if (hw == nullptr || hw->switch_info == nullptr) return;
    if (hw->per_port_switch == 0) {
        halv_rm_sw_replay_rule_info(&hw->switch_info[0]);
        return;
    }
    // Bit n of ena_lports stands for switch record n: a value of 0x5 visits records 0 and 2.
    for (uint32_t index = 0; index < HALV_MAX_PORTS; ++index)
        if ((hw->ena_lports >> index & 1) != 0) halv_rm_sw_replay_rule_info(&hw->switch_info[index]);
}

void halv_clear_sw_rule_lists(halv_hw* hw) {
    if (hw == nullptr || hw->switch_info == nullptr || hw->switch_info[0].recp_list == nullptr) return;
    for (uint32_t i = 0; i < HALV_MAX_NUM_RECIPES; ++i) {
        halv_sw_recipe* recp = &hw->switch_info[0].recp_list[i];
        ReplayFreeList(hw, &recp->filt_rules, recp->adv_rule != 0);
        // The flag must outlast the free above, since it decides which entry type the links are
        // converted to. Cleared afterwards, it lets the empty list take plain filters.
        recp->adv_rule = 0;
    }
}

// ---- dump ----

void halv_dump_sw_rules_mac(halv_hw* hw, halv_lock* rule_lock, halv_list_entry* rule_head, uint32_t lkup_type) {
    // Default rules are printed with an all-zero address, as l_data is not read for them.
    static const uint8_t kZeroMac[6] = {};
    // The lock is held over the whole walk, logging included, so that entries cannot be unlinked
    // by another holder of it midway.
    halv_acquire_lock(rule_lock);
    if (!ReplayListEmpty(rule_head)) {
        for (halv_list_entry* link = rule_head->next; link != rule_head; link = link->next) {
            const halv_fltr_mgmt_list_entry* m = ReplayMgmtOf(link);
            const halv_fltr_info& f = m->fltr_info;
            // Set up anew for each entry, so lookup types without an extra field print an empty
            // suffix.
            char suffix[kReplaySuffixSize] = "";
            const uint8_t* mac = f.l_data;
            if (lkup_type == HALV_SW_LKUP_MAC_VLAN) {
                // For this type the address fills bytes 0 to 5 of l_data and the VLAN ID follows
                // at byte 6.
                std::snprintf(suffix, sizeof(suffix), "vlan_id = %d", ReplayData16(&f, 6));
            } else if (lkup_type == HALV_SW_LKUP_DFLT) {
                mac = kZeroMac;
            } else if (lkup_type == HALV_SW_LKUP_ETHERTYPE_MAC) {
                // Here the order is reversed: the ethertype takes bytes 0 and 1 and the address
                // starts at byte 2.
                mac = f.l_data + 2;
                std::snprintf(suffix, sizeof(suffix), "ethertype = %d", ReplayData16(&f, 0));
            }
            ReplayDumpAddress(hw, m, mac, suffix);
        }
    }
    halv_release_lock(rule_lock);
}

// The heading is logged before recp is tested, so a missing recipe still leaves a heading with no
// rules under it.
void halv_dump_sw_rules_lkup(halv_hw* hw, uint32_t lkup_type, halv_sw_recipe* recp) {
    const int type = static_cast<int>(lkup_type);
    switch (lkup_type) {
        case HALV_SW_LKUP_ETHERTYPE:
            halv_info(hw, "\tDump Ethertype hash list of lookup type %d\n", type);
            break;
        case HALV_SW_LKUP_MAC:
            halv_info(hw, "\tDump MAC hash list of lookup type %d\n", type);
            break;
        case HALV_SW_LKUP_MAC_VLAN:
            halv_info(hw, "\tDump MAC VLAN hash list of lookup type %d\n", type);
            break;
        case HALV_SW_LKUP_PROMISC:
            halv_info(hw, "\tDump Promisc/Promisc VLAN mode hash list of lookup type %d\n", type);
            halv_info(hw,
                      "\tNote: Ignore VLAN in case of Promisc only lookup type & ignore MAC in case of Promisc VLAN "
                      "lookup type\n");
            break;
        case HALV_SW_LKUP_VLAN:
            halv_info(hw, "\tDump VLAN hash list of lookup type %d\n", type);
            break;
        case HALV_SW_LKUP_DFLT:
            halv_info(hw, "\tDump Default VSI's VLAN mode hash list of lookup type %d\n", type);
            break;
        case HALV_SW_LKUP_ETHERTYPE_MAC:
            halv_info(hw, "\tDump Ethertype MAC hash list of lookup type %d\n", type);
            break;
        case HALV_SW_LKUP_LPORT_PRUNE:
            halv_info(hw, "\tDump of lport pruning rules not supported\n");
            // Returns before any list is touched, as does the default case.
            return;
        default:
            halv_info(hw, "\tDump for this lookup type hasn't been implemented yet\n");
            return;
    }
    if (recp == nullptr) return;
    // The address dump takes filt_rule_lock itself, so this hand-over has to happen before the
    // lock is acquired below.
    if (lkup_type != HALV_SW_LKUP_ETHERTYPE && lkup_type != HALV_SW_LKUP_VLAN) {
        halv_dump_sw_rules_mac(hw, &recp->filt_rule_lock, &recp->filt_rules, lkup_type);
        return;
    }
    halv_acquire_lock(&recp->filt_rule_lock);
    halv_list_entry* head = &recp->filt_rules;
    if (!ReplayListEmpty(head)) {
        for (halv_list_entry* link = head->next; link != head; link = link->next) {
            const halv_fltr_mgmt_list_entry* m = ReplayMgmtOf(link);
            const halv_fltr_info& f = m->fltr_info;
            if (lkup_type == HALV_SW_LKUP_ETHERTYPE) {
                halv_info(hw,
                          "\tethertype = %d, vsi_count = %d, fw_act_flag = %d, lb_en = %d, lan_en = %d, "
                          "filt_act = %d, filt_rule_id = %d\n",
                          ReplayData16(&f, 0), m->vsi_count, f.flag, f.lb_en, f.lan_en, f.fltr_act, f.fltr_rule_id);
            } else {
                // A nonzero byte 4 marks the TPID at byte 2 as present, the same test
                // halv_fill_sw_rule makes when it builds the rule.
                const uint16_t tpid = f.l_data[4] != 0 ? ReplayData16(&f, 2) : kReplayDefaultTpid;
                // The vsi_list_id shown is the low ten bits of the forwarding ID whatever the
                // action is, so for a rule that forwards to one VSI it is that VSI's number.
                halv_info(hw,
                          "\tvlan_id = %d, vlan_tpid = 0x%04x, vsi_count = %d, vsi_list_id = %d, fw_act_flag = %d, "
                          "filt_act = %d, lb_en = %d, lan_en = %d, filt_rule_id = %d\n",
                          ReplayData16(&f, 0), tpid, m->vsi_count, f.fwd_id & kReplayFwdVsiMask, f.flag, f.fltr_act,
                          f.lb_en, f.lan_en, f.fltr_rule_id);
            }
        }
    }
    halv_release_lock(&recp->filt_rule_lock);
}

void halv_dump_sw_rules(halv_hw* hw, uint32_t lkup_type) {
    if (hw == nullptr || hw->switch_info == nullptr) return;
    // Yields null for a missing recipe list or a type beyond the recipes, which
    // halv_dump_sw_rules_lkup accepts.
    auto recipe_of = [lkup_type](halv_switch_info* sw) -> halv_sw_recipe* {
        return sw->recp_list != nullptr && lkup_type < HALV_MAX_NUM_RECIPES ? &sw->recp_list[lkup_type] : nullptr;
    };
    if (hw->per_port_switch == 0) {
        halv_dump_sw_rules_lkup(hw, lkup_type, recipe_of(&hw->switch_info[0]));
        return;
    }
    if (hw->port_info == nullptr) return;
    for (uint32_t index = 0; index < HALV_MAX_PORTS; ++index) {
        if ((hw->ena_lports >> index & 1) == 0) continue;
        // The heading shows the logical port number from the port record, which need not equal the
        // index.
        halv_info(hw, "Dump switch rules for port %d\n", hw->port_info[index].lport);
        halv_dump_sw_rules_lkup(hw, lkup_type, recipe_of(&hw->switch_info[index]));
    }
}
