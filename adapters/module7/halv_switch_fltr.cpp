// 100G shared code: filter rules. Each filter becomes one lookup rule of the recipe of its lookup
// type, with one management entry in that recipe's rule list. A second VSI on the same rule turns
// it into a VSI-list rule; VSIs leaving shrink the list and turn the rule back. On top of that: the
// filter lists (MAC, VLAN, MAC and VLAN, ethertype), the default VSI, the promiscuous filters and
// the removal of all filters of a VSI.
#include <cstddef>
#include <cstring>

#include "halv_common.h"
#include "halv_osdep.h"
#include "halv_switch.h"
#include "halv_vlan_mode.h"

namespace {

constexpr uint16_t kFltrOpcAllocRes = 0x0208;
// Both commands carry the same buffer and go through FltrResource; only the allocation reads a
// resource number back out of it.
constexpr uint16_t kFltrOpcFreeRes = 0x0209;
// One past the highest handle, so no valid VSI can be mistaken for it; FltrMapFirst returns it for
// an empty map.
constexpr uint16_t kFltrNoVsi = HALV_MAX_VSI;
// 0xFFF, the largest value that fits the 12 bits of a VLAN ID; halv_add_vlan_internal refuses
// anything above it.
constexpr uint16_t kFltrMaxVlanId = 4095;
// Upper limit of rule elements in one bulk command of halv_add_mac_rule; longer batches are split.
constexpr uint16_t kFltrRulesPerCommand = 128;
// Either bit in a promiscuous mask selects the recipe HALV_SW_LKUP_PROMISC_VLAN instead of
// HALV_SW_LKUP_PROMISC and makes the VLAN ID part of the match.
constexpr uint8_t kFltrVlanBits = HALV_PROMISC_VLAN_RX | HALV_PROMISC_VLAN_TX;

// The VSI-list resource type of each lookup type 0-11.
constexpr uint16_t kFltrListResType[HALV_SW_LKUP_LAST + 1] = {3, 3, 3, 3, 4, 3, 3, 3, 3, 3, 4, 3};

// Steps back from the embedded link to the entry that holds it. The result is only meaningful for
// links of a recipe rule list with ordinary entries, never for the list head itself; lists of
// advanced recipes hold another entry type, see halv_find_vsi_list_entry.
halv_fltr_mgmt_list_entry* FltrMgmtOf(halv_list_entry* link) {
    return reinterpret_cast<halv_fltr_mgmt_list_entry*>(reinterpret_cast<uint8_t*>(link) -
                                                        offsetof(halv_fltr_mgmt_list_entry, list_entry));
}
// The same step for the caller-side filter lists and for the copies made by FltrCollect, whose
// entry type differs from that of the recipe rule lists.
halv_fltr_list_entry* FltrEntryOf(halv_list_entry* link) {
    return reinterpret_cast<halv_fltr_list_entry*>(reinterpret_cast<uint8_t*>(link) -
                                                   offsetof(halv_fltr_list_entry, list_entry));
}

// A list head never set up (a zeroed record) counts as empty.
bool FltrListEmpty(const halv_list_entry* head) { return head->next == nullptr || halv_list_empty(head); }

// The first eight bytes of the lookup data as one number, used only for equality, so byte order
// does not matter. All eight bytes count for every lookup type: bytes that a type does not use
// must hold the same value when a rule is added and when it is looked up again, or the rule is not
// found.
uint64_t FltrKey(const halv_fltr_info* f) {
    uint64_t key = 0;
    std::memcpy(&key, f->l_data, sizeof(key));
    return key;
}
// Reads through memcpy because the offset need not be aligned. The value comes out in host byte
// order, just as _halv_set_vsi_promisc stores the VLAN ID at offset 6.
uint16_t FltrData16(const halv_fltr_info* f, uint32_t offset) {
    uint16_t value = 0;
    std::memcpy(&value, f->l_data + offset, sizeof(value));
    return value;
}

// The map is an array of 64-bit words: handle 70 is bit 6 of word 1. The range check comes first,
// so an out-of-range handle counts as absent and never indexes past the array.
bool FltrMapHas(const halv_vsi_list_map_info* map, uint16_t handle) {
    return handle < HALV_MAX_VSI && (map->vsi_map[handle / 64] >> (handle % 64) & 1) != 0;
}
// An out-of-range handle is ignored without notice, so callers validate handles beforehand.
// Setting a bit twice is harmless, but the separate vsi_count of a rule must then not be raised
// again.
void FltrMapSet(halv_vsi_list_map_info* map, uint16_t handle) {
    if (handle < HALV_MAX_VSI) map->vsi_map[handle / 64] |= uint64_t{1} << (handle % 64);
}
void FltrMapClear(halv_vsi_list_map_info* map, uint16_t handle) {
    if (handle < HALV_MAX_VSI) map->vsi_map[handle / 64] &= ~(uint64_t{1} << (handle % 64));
}
// The lowest handle of the map, or 768 when it holds none.
uint16_t FltrMapFirst(const halv_vsi_list_map_info* map) {
    // A linear scan is enough, as the callers use it on maps that should hold a single VSI, where
    // the lowest handle is the only one.
    for (uint16_t handle = 0; handle < HALV_MAX_VSI; ++handle)
        if (FltrMapHas(map, handle)) return handle;
    return kFltrNoVsi;
}

// The rule of a recipe with the filter's lookup data and direction.
halv_fltr_mgmt_list_entry* FltrFindRule(halv_sw_recipe* recp, const halv_fltr_info* f) {
    // The caller holds the recipe's filt_rule_lock, and must keep it for as long as it uses the
    // returned entry, because a removal frees entries under that lock.
    if (FltrListEmpty(&recp->filt_rules)) return nullptr;
    const uint64_t key = FltrKey(f);
    for (halv_list_entry* link = recp->filt_rules.next; link != &recp->filt_rules; link = link->next) {
        halv_fltr_mgmt_list_entry* m = FltrMgmtOf(link);
        // Direction is part of a rule's identity: the same address may have one receive and one
        // transmit rule. The VSI is not compared, which is how a second VSI finds the rule it has
        // to join.
        if (FltrKey(&m->fltr_info) == key && m->fltr_info.flag == f->flag) return m;
    }
    return nullptr;
}

// Whether a rule forwards to the VSI: its own handle, or the handle in its VSI list.
bool FltrForwardsTo(const halv_fltr_mgmt_list_entry* m, uint16_t handle) {
    // Forwarding to a single VSI compares software handles, not the hardware number in fwd_id. For
    // a list rule the handle in fltr_info is just one of the members, so the map decides instead.
    // Rules with another action, such as forwarding to a queue, give false.
    if (m->fltr_info.fltr_act == HALV_FWD_TO_VSI) return m->fltr_info.vsi_handle == handle;
    if (m->fltr_info.fltr_act == HALV_FWD_TO_VSI_LIST)
        return m->vsi_list_info != nullptr && FltrMapHas(m->vsi_list_info, handle);
    return false;
}

// The promiscuous mask bits a rule stands for.
uint8_t FltrPromiscBits(const halv_fltr_info* f) {
    const bool tx = f->flag == HALV_FLTR_TX;
    uint8_t mask = 0;
    // Reverses the addresses written by _halv_set_vsi_promisc. Broadcast has to be tested first,
    // because 0xFF also has the group bit set; after that 0x02 has bit 0 clear and reads as
    // unicast, and 0x03 has it set and reads as multicast.
    if (f->l_data[0] == 0xFF && f->l_data[1] == 0xFF) {
        mask = tx ? HALV_PROMISC_BCAST_TX : HALV_PROMISC_BCAST_RX;
    } else if ((f->l_data[0] & 0x01) == 0) {
        mask = tx ? HALV_PROMISC_UCAST_TX : HALV_PROMISC_UCAST_RX;
    } else {
        mask = tx ? HALV_PROMISC_MCAST_TX : HALV_PROMISC_MCAST_RX;
    }
    // The VLAN ID sits right behind the six address bytes. A rule with VLAN ID 0 reports no VLAN
    // bit, the same as a rule without a VLAN.
    if (FltrData16(f, 6) != 0) mask |= tx ? HALV_PROMISC_VLAN_TX : HALV_PROMISC_VLAN_RX;
    return mask;
}

// One resource of a type through the allocate (0x0208) or free (0x0209) command.
int32_t FltrResource(halv_hw* hw, uint16_t opcode, uint16_t type, uint16_t* number) {
    // Little-endian 16-bit fields: type, count 1, resource number. Freeing list 0x0125 of type 3
    // starts with the bytes 03 00 01 00 25 01; an allocation sends 0 as the number. The
    // initializer leaves the remaining bytes zero.
    uint8_t buf[sizeof(halv_res_buf)] = {static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8), 1, 0,
                                         static_cast<uint8_t>(*number), static_cast<uint8_t>(*number >> 8)};
    const int32_t status = halv_aq_alloc_free_res(hw, 1, buf, sizeof(buf), opcode, nullptr);
    // The answer arrives in the same buffer. The number is taken over only after a successful
    // allocation, so a failure or a free leaves the caller's value alone.
    if (status == HALV_SUCCESS && opcode == kFltrOpcAllocRes) *number = static_cast<uint16_t>(buf[4] | buf[5] << 8);
    return status;
}

// A VSI list (or prune list) of the lookup type's resource type.
int32_t FltrAllocList(halv_hw* hw, uint32_t lkup_type, uint16_t* list_id) {
    // The range check must come before the table is indexed. Types 6 and 7 are refused although
    // the table has an entry for them.
    if (lkup_type > HALV_SW_LKUP_LAST || lkup_type == 6 || lkup_type == 7) return HALV_ERR_PARAM;
    *list_id = 0;
    return FltrResource(hw, kFltrOpcAllocRes, kFltrListResType[lkup_type], list_id);
}
int32_t FltrFreeList(halv_hw* hw, uint32_t lkup_type, uint16_t list_id) {
    // Must be called with the lookup type the list was allocated for, because the resource type
    // sent with the free comes from that type and not from the list ID.
    if (lkup_type > HALV_SW_LKUP_LAST || lkup_type == 6 || lkup_type == 7) return HALV_ERR_PARAM;
    return FltrResource(hw, kFltrOpcFreeRes, kFltrListResType[lkup_type], &list_id);
}

// A new VSI-list map entry {list ID, reference count 1, the handles} in the first switch record's
// map, or null without memory.
halv_vsi_list_map_info* FltrCreateMap(halv_hw* hw, const uint16_t* handles, uint16_t count, uint16_t list_id) {
    // The handle bits are only ORed in and nothing here clears the bitmap first, so this depends
    // on halv_malloc returning zeroed memory.
    auto* map = static_cast<halv_vsi_list_map_info*>(halv_malloc(hw, sizeof(halv_vsi_list_map_info)));
    if (map == nullptr) return nullptr;
    map->vsi_list_id = list_id;
    // The count is the number of rules that use the list, not the number of VSIs in it. VLAN rules
    // raise it when they share a list.
    map->ref_cnt = 1;
    for (uint16_t i = 0; i < count; ++i) FltrMapSet(map, handles[i]);
    // Maps of all ports hang on the first record, whichever record the rule's recipe belongs to.
    // The head is set up on first use, since a zeroed head has no valid links to append to.
    halv_list_entry* head = &hw->switch_info[0].vsi_list_map_head;
    if (head->next == nullptr) halv_list_init_head(head);
    halv_list_add_tail(&map->list_entry, head);
    return map;
}

// Rewrites the lookup rule of a filter (its rule ID) through 0x02A1.
int32_t FltrUpdateRule(halv_hw* hw, halv_fltr_info* f) {
    // The filter must already carry the ID of an existing rule. The element is built from scratch,
    // so the whole rule is replaced and not just the changed field. The caller holds the recipe
    // lock and updates its own record only after success.
    auto* s_rule = static_cast<uint8_t*>(halv_malloc(hw, HALV_SW_RULE_RX_TX_ETH_HDR_SIZE));
    if (s_rule == nullptr) return HALV_ERR_NO_MEMORY;
    halv_fill_sw_rule(hw, f, s_rule, halv_aqc_opc_update_sw_rules);
    // Bytes 12 and 13 hold the rule ID, low byte first, the same place where FltrCreateRule reads
    // the ID given to a new rule. They are written after the fill so that the element names the
    // rule to be changed.
    s_rule[12] = static_cast<uint8_t>(f->fltr_rule_id);
    s_rule[13] = static_cast<uint8_t>(f->fltr_rule_id >> 8);
    const int32_t status =
        halv_aq_sw_rules(hw, s_rule, HALV_SW_RULE_RX_TX_ETH_HDR_SIZE, 1, halv_aqc_opc_update_sw_rules, nullptr);
    halv_free(hw, s_rule);
    return status;
}

// Builds the software record of a rule with one VSI and leaves linking it into a recipe to the
// caller. No list is assigned here: vsi_list_info is expected to be null from the zeroed
// allocation, which FltrJoinRule takes as the sign that a list still has to be made.
halv_fltr_mgmt_list_entry* FltrNewMgmt(halv_hw* hw, const halv_fltr_info* f) {
    auto* m = static_cast<halv_fltr_mgmt_list_entry*>(halv_malloc(hw, sizeof(halv_fltr_mgmt_list_entry)));
    if (m == nullptr) return nullptr;
    m->fltr_info = *f;
    m->vsi_count = 1;
    // All-ones values mean that no large action, marker or counter belongs to the rule.
    // FltrJoinRule tests the marker against 0xFFFF before it adds a marker action.
    m->lg_act_idx = 0xFFFF;
    m->sw_marker_id = 0xFFFF;
    m->counter_index = 0xFF;
    return m;
}

// A new rule for the filter: sent through 0x02A0, then entered in the recipe's rule list.
int32_t FltrCreateRule(halv_hw* hw, halv_sw_recipe* recp, halv_fltr_list_entry* f_entry) {
    auto* s_rule = static_cast<uint8_t*>(halv_malloc(hw, HALV_SW_RULE_RX_TX_ETH_HDR_SIZE));
    if (s_rule == nullptr) return HALV_ERR_NO_MEMORY;
    // Both allocations are made before the command goes out, so running out of memory cannot leave
    // a hardware rule without a management entry.
    halv_fltr_mgmt_list_entry* m = FltrNewMgmt(hw, &f_entry->fltr_info);
    if (m == nullptr) {
        halv_free(hw, s_rule);
        return HALV_ERR_NO_MEMORY;
    }
    halv_fill_sw_rule(hw, &m->fltr_info, s_rule, halv_aqc_opc_add_sw_rules);
    // halv_fill_sw_rule works on the entry's copy of the filter and may change these two flags
    // there, so they are copied back for the caller to see.
    f_entry->fltr_info.lb_en = m->fltr_info.lb_en;
    f_entry->fltr_info.lan_en = m->fltr_info.lan_en;
    const int32_t status =
        halv_aq_sw_rules(hw, s_rule, HALV_SW_RULE_RX_TX_ETH_HDR_SIZE, 1, halv_aqc_opc_add_sw_rules, nullptr);
    if (status == HALV_SUCCESS) {
        // The hardware assigns the rule ID and returns it in the element. Both the caller's filter
        // and the entry need it, because later updates address the rule by this ID.
        const auto index = static_cast<uint16_t>(s_rule[12] | s_rule[13] << 8);
        f_entry->fltr_info.fltr_rule_id = index;
        m->fltr_info.fltr_rule_id = index;
        halv_list_add_tail(&m->list_entry, &recp->filt_rules);
    } else {
        halv_free(hw, m);
    }
    halv_free(hw, s_rule);
    return status;
}

// A second VSI joins an existing rule: the rule becomes (or stays) a VSI-list rule.
int32_t FltrJoinRule(halv_hw* hw, halv_fltr_mgmt_list_entry* m, halv_fltr_info* cur, halv_fltr_info* add) {
    // Runs under the recipe lock, with cur pointing into m and the forwarding ID of add already
    // set to the hardware VSI number. Example: rule 40 forwards to handle 3 and handle 7 joins.
    // List 12 is created with 3 and 7, rule 40 is rewritten to forward to list 12, and vsi_count
    // goes from 1 to 2. A third VSI is then only added to list 12.
    const bool cur_queue = cur->fltr_act == HALV_FWD_TO_Q || cur->fltr_act == HALV_FWD_TO_QGRP;
    const bool add_queue = add->fltr_act == HALV_FWD_TO_Q || add->fltr_act == HALV_FWD_TO_QGRP;
    const bool cur_vsi = cur->fltr_act == HALV_FWD_TO_VSI || cur->fltr_act == HALV_FWD_TO_VSI_LIST;
    // A VSI list can only hold VSIs, so a rule that forwards to a queue or queue group cannot be
    // shared, and such a filter cannot join a rule that forwards to VSIs.
    if (cur_queue || (cur_vsi && add_queue)) return HALV_ERR_NOT_IMPL;

    int32_t status = HALV_SUCCESS;
    if (m->vsi_count < 2 && m->vsi_list_info == nullptr) {
        // Adding the same VSI again to a single-VSI rule is reported as existing, while the list
        // branch below answers a repeated VSI with success.
        if (cur->fltr_act == HALV_FWD_TO_VSI && cur->fwd_id == add->fwd_id) return HALV_ERR_ALREADY_EXISTS;
        const uint16_t handles[2] = {cur->vsi_handle, add->vsi_handle};
        uint16_t list_id = 0;
        status = FltrAllocList(hw, add->lkup_type, &list_id);
        if (status != HALV_SUCCESS) return status;
        // The list is filled before the rule is pointed at it, so the rule never forwards to a
        // list that lacks the VSI it already served. The add opcode creates the list contents;
        // later members use the update opcode.
        status = halv_update_vsi_list_rule(hw, handles, 2, list_id, false, halv_aqc_opc_add_sw_rules, add->lkup_type);
        if (status != HALV_SUCCESS) return status;
        // A separate copy is sent, so the rule's own record still describes the old forwarding if
        // the command fails. The existing rule ID has to be carried over, since the new filter has
        // none of its own yet.
        halv_fltr_info rewrite = *add;
        rewrite.fltr_act = HALV_FWD_TO_VSI_LIST;
        rewrite.fwd_id = list_id;
        rewrite.fltr_rule_id = cur->fltr_rule_id;
        status = FltrUpdateRule(hw, &rewrite);
        if (status != HALV_SUCCESS) return status;
        // From here on the hardware rule uses the list, and the record follows. cur->vsi_handle
        // keeps the first VSI, so code that asks who a list rule serves must read the map.
        cur->fltr_act = HALV_FWD_TO_VSI_LIST;
        cur->fwd_id = list_id;
        m->vsi_list_info = FltrCreateMap(hw, handles, 2, list_id);
        if (m->vsi_list_info == nullptr) return HALV_ERR_NO_MEMORY;
        // The marker action was set up for the former forwarding target, so it is added again now
        // that the rule forwards to a list.
        if (m->sw_marker_id != 0xFFFF) status = halv_add_marker_act(hw, m, m->sw_marker_id, m->lg_act_idx);
    } else {
        if (m->vsi_list_info == nullptr) return HALV_ERR_CFG;
        // Returning here also keeps vsi_count unchanged; it must stay equal to the number of
        // handles in the map, because removal uses it to decide when a list has shrunk far enough.
        if (FltrMapHas(m->vsi_list_info, add->vsi_handle)) return HALV_SUCCESS;
        status = halv_update_vsi_list_rule(hw, &add->vsi_handle, 1, cur->fwd_id, false, halv_aqc_opc_update_sw_rules,
                                           add->lkup_type);
        if (status == HALV_SUCCESS) FltrMapSet(m->vsi_list_info, add->vsi_handle);
    }
    if (status == HALV_SUCCESS) ++m->vsi_count;
    return status;
}

// Resolves the switch record and logical port of a list operation: the first ones, or the port's.
int32_t FltrResolve(halv_hw* hw, bool on_port, uint8_t lport, halv_switch_info** sw, uint8_t* port) {
    // The outputs are usable only when this returns success. Callers may pass the same variable as
    // input port and output port, because the input is taken by value.
    if (hw == nullptr || hw->switch_info == nullptr || hw->port_info == nullptr) return HALV_ERR_PARAM;
    if (!on_port) {
        *sw = &hw->switch_info[0];
        *port = hw->port_info[0].lport;
    } else {
        const uint8_t index = halv_lport_to_port_index(hw, lport);
        if (index == HALV_INVALID_PORT_INDEX) return HALV_ERR_PARAM;
        *sw = hw->per_port_switch != 0 ? &hw->switch_info[index] : &hw->switch_info[0];
        *port = lport;
    }
    // The record may exist before its recipes do; checking here lets the callers index recp_list
    // without a test of their own.
    return (*sw)->recp_list != nullptr ? HALV_SUCCESS : HALV_ERR_PARAM;
}

// Copies (handle, forwarding ID = the hardware VSI number) of the rules of a recipe that forward to
// the VSI, and with match set only those it accepts, appended to a list of halv_fltr_list_entry.
int32_t FltrCollect(halv_hw* hw, halv_sw_recipe* recp, uint16_t handle, halv_list_entry* out,
                    bool (*match)(const halv_fltr_info*, uint8_t, uint16_t), uint8_t mask, uint16_t vid) {
    // The caller passes an initialized list head and frees the copies with FltrFreeCollected in
    // every case, because a failed allocation leaves the copies made so far in the list.
    int32_t status = HALV_SUCCESS;
    // Taken here, so the caller must not hold it. Working on copies is what makes removal
    // possible: halv_remove_rule_internal takes the same lock and frees entries, which would break
    // a walk over the recipe list itself.
    halv_acquire_lock(&recp->filt_rule_lock);
    if (!FltrListEmpty(&recp->filt_rules)) {
        for (halv_list_entry* link = recp->filt_rules.next; link != &recp->filt_rules; link = link->next) {
            halv_fltr_mgmt_list_entry* m = FltrMgmtOf(link);
            if (!FltrForwardsTo(m, handle)) continue;
            if (match != nullptr && !match(&m->fltr_info, mask, vid)) continue;
            auto* copy = static_cast<halv_fltr_list_entry*>(halv_malloc(hw, sizeof(halv_fltr_list_entry)));
            if (copy == nullptr) {
                status = HALV_ERR_NO_MEMORY;
                break;
            }
            copy->fltr_info = m->fltr_info;
            // A list rule's record names only one of its VSIs. The copy has to name the VSI that
            // was asked for, since removal clears exactly this handle from the list.
            copy->fltr_info.vsi_handle = handle;
            copy->fltr_info.fwd_id = halv_get_hw_vsi_num(hw, handle);
            halv_list_add_tail(&copy->list_entry, out);
        }
    }
    halv_release_lock(&recp->filt_rule_lock);
    return status;
}

// Starts again from the head each time, so no pointer into a freed entry is ever followed. An
// empty list is fine, but the head must have been initialized.
void FltrFreeCollected(halv_hw* hw, halv_list_entry* head) {
    while (!halv_list_empty(head)) {
        halv_list_entry* link = head->next;
        halv_list_del(link);
        halv_free(hw, FltrEntryOf(link));
    }
}

// Removes each collected copy from a recipe; the first failure ends the walk.
int32_t FltrRemoveEach(halv_hw* hw, halv_sw_recipe* recp, halv_list_entry* head) {
    // The lock is taken and released once per rule inside the called function. Removal changes the
    // recipe list and not this list of copies, so stepping through the links stays valid. Rules
    // removed before a failure stay removed.
    for (halv_list_entry* link = head->next; link != head; link = link->next) {
        const int32_t status = halv_remove_rule_internal(hw, recp, FltrEntryOf(link));
        if (status != HALV_SUCCESS) return status;
    }
    return HALV_SUCCESS;
}

// ---- promiscuous filters ----

bool FltrPromiscMatch(const halv_fltr_info* f, uint8_t mask, uint16_t vid) {
    // The VLAN ID is compared only when the mask asks for VLAN filters; otherwise vid is ignored.
    if ((mask & kFltrVlanBits) != 0 && FltrData16(f, 6) != vid) return false;
    // Every bit of the rule must be in the mask. A unicast receive rule on VLAN 5 has the bits
    // UCAST_RX and VLAN_RX: it matches a mask with both and vid 5, but not UCAST_RX with VLAN_TX,
    // because VLAN_RX would be left over. Extra mask bits do no harm.
    return (FltrPromiscBits(f) & ~mask) == 0;
}

// Rebuilds the mask from the rules instead of keeping it per VSI, so it reflects what is installed
// in the chosen recipe. No rules give mask 0 with success. The caller has to pass a resolved
// switch record.
int32_t _halv_get_vsi_promisc(halv_hw* hw, uint16_t vsi_handle, uint8_t* promisc_mask, uint16_t* vid,
                              halv_switch_info* sw, uint32_t lkup) {
    if (!halv_is_vsi_valid(hw, vsi_handle) || promisc_mask == nullptr || vid == nullptr) return HALV_ERR_PARAM;
    if (lkup != HALV_SW_LKUP_PROMISC && lkup != HALV_SW_LKUP_PROMISC_VLAN) return HALV_ERR_PARAM;
    *promisc_mask = 0;
    *vid = 0;
    halv_sw_recipe* recp = &sw->recp_list[lkup];
    halv_acquire_lock(&recp->filt_rule_lock);
    if (!FltrListEmpty(&recp->filt_rules)) {
        for (halv_list_entry* link = recp->filt_rules.next; link != &recp->filt_rules; link = link->next) {
            halv_fltr_mgmt_list_entry* m = FltrMgmtOf(link);
            // The masks of several rules are merged, so a VSI with one unicast receive and one
            // multicast transmit rule reports both bits. The result does not tell which VLAN a bit
            // came from.
            if (FltrForwardsTo(m, vsi_handle)) *promisc_mask |= FltrPromiscBits(&m->fltr_info);
        }
    }
    halv_release_lock(&recp->filt_rule_lock);
    return HALV_SUCCESS;
}

// Turns the mask into one rule per pass. The four bits UCAST_RX, UCAST_TX, VLAN_RX and VLAN_TX
// give two rules: the first pass takes UCAST_RX with VLAN_RX, the second UCAST_TX with VLAN_TX. A
// failure returns at once and leaves the rules of earlier passes installed; an empty mask succeeds
// without a rule.
int32_t _halv_set_vsi_promisc(halv_hw* hw, uint16_t vsi_handle, uint8_t promisc_mask, uint16_t vid, uint8_t lport,
                              halv_switch_info* sw) {
    halv_debug(hw, 0x1, "%s\n", "_halv_set_vsi_promisc");
    if (!halv_is_vsi_valid(hw, vsi_handle)) return HALV_ERR_PARAM;
    const uint16_t hw_vsi = halv_get_hw_vsi_num(hw, vsi_handle);
    // Decided once from the full mask. The loop clears bits as it goes, but all rules of one call
    // must land in the same recipe and carry the VLAN ID.
    const bool vlan = (promisc_mask & kFltrVlanBits) != 0;
    const uint32_t lkup = vlan ? HALV_SW_LKUP_PROMISC_VLAN : HALV_SW_LKUP_PROMISC;
    halv_sw_recipe* recp = &sw->recp_list[lkup];
    uint8_t mac[6] = {};
    // Class bits in the order they are taken, with the destination and direction they give.
    static constexpr struct {
        uint8_t Bit;
        // The values are chosen so that FltrPromiscBits can read the class back from the address
        // alone; changing one means changing that function too.
        uint8_t First;  // first byte of the destination (the rest 0, or all 0xFF for broadcast)
        bool Tx;
    } kClasses[] = {
        {HALV_PROMISC_UCAST_RX, 0x02, false}, {HALV_PROMISC_UCAST_TX, 0x02, true},
        {HALV_PROMISC_MCAST_RX, 0x03, false}, {HALV_PROMISC_MCAST_TX, 0x03, true},
        {HALV_PROMISC_BCAST_RX, 0xFF, false}, {HALV_PROMISC_BCAST_TX, 0xFF, true},
    };
    while (promisc_mask != 0) {
        bool tx = false;
        // Takes at most one class bit per pass. If only a VLAN bit is left, no class matches and
        // mac keeps the address of the pass before, so the remaining direction gets a rule for the
        // same class.
        for (const auto& c : kClasses) {
            if ((promisc_mask & c.Bit) == 0) continue;
            promisc_mask = static_cast<uint8_t>(promisc_mask & ~c.Bit);
            tx = c.Tx;
            std::memset(mac, c.First == 0xFF ? 0xFF : 0, sizeof(mac));
            mac[0] = c.First;
            break;
        }
        // One VLAN bit is used up per pass, receive before transmit. The transmit bit also forces
        // the transmit direction, so a pass that has no class bit left still builds its rule for
        // the right side.
        if ((promisc_mask & HALV_PROMISC_VLAN_RX) != 0) {
            promisc_mask = static_cast<uint8_t>(promisc_mask & ~HALV_PROMISC_VLAN_RX);
        } else if ((promisc_mask & HALV_PROMISC_VLAN_TX) != 0) {
            promisc_mask = static_cast<uint8_t>(promisc_mask & ~HALV_PROMISC_VLAN_TX);
            tx = true;
        }
        halv_fltr_list_entry entry{};
        halv_fltr_info* f = &entry.fltr_info;
        f->lkup_type = lkup;
        f->fltr_act = HALV_FWD_TO_VSI;
        f->flag = tx ? HALV_FLTR_TX : HALV_FLTR_RX;
        // The source has to fit the direction: a transmit rule matches on the sending VSI, a
        // receive rule on the logical port.
        f->src = tx ? hw_vsi : lport;
        f->src_id = tx ? HALV_SRC_ID_VSI : HALV_SRC_ID_LPORT;
        f->vsi_handle = vsi_handle;
        f->fwd_id = hw_vsi;
        std::memcpy(f->l_data, mac, sizeof(mac));
        // Offset 6 is where FltrPromiscBits and FltrPromiscMatch look for the VLAN ID. Without a
        // VLAN bit it stays zero from the initializer.
        if (vlan) std::memcpy(f->l_data + 6, &vid, sizeof(vid));
        const int32_t status = halv_add_rule_internal(hw, recp, lport, &entry);
        if (status != HALV_SUCCESS) return status;
    }
    return HALV_SUCCESS;
}

// Finds the rules by what they stand for instead of rebuilding their addresses, so one call may
// remove several classes at once. If no rule matches, nothing is removed and the result is
// success.
int32_t _halv_clear_vsi_promisc(halv_hw* hw, uint16_t vsi_handle, uint8_t promisc_mask, uint16_t vid,
                                halv_switch_info* sw) {
    if (!halv_is_vsi_valid(hw, vsi_handle)) return HALV_ERR_PARAM;
    const uint32_t lkup = (promisc_mask & kFltrVlanBits) != 0 ? HALV_SW_LKUP_PROMISC_VLAN : HALV_SW_LKUP_PROMISC;
    halv_sw_recipe* recp = &sw->recp_list[lkup];
    halv_list_entry copies;
    halv_list_init_head(&copies);
    int32_t status = FltrCollect(hw, recp, vsi_handle, &copies, FltrPromiscMatch, promisc_mask, vid);
    if (status == HALV_SUCCESS) status = FltrRemoveEach(hw, recp, &copies);
    FltrFreeCollected(hw, &copies);
    return status;
}

// Applies the mask once for every VLAN the VSI already has a VLAN rule for, so the VLAN filters
// must be in place before this call. The VLAN ID only has an effect when the mask contains a VLAN
// bit. An error other than an existing rule ends the walk, and the VLANs already handled stay
// changed.
int32_t _halv_set_vlan_vsi_promisc(halv_hw* hw, uint16_t vsi_handle, uint8_t promisc_mask, bool rm_vlan_promisc,
                                   uint8_t lport, halv_switch_info* sw) {
    if (!halv_is_vsi_valid(hw, vsi_handle)) return HALV_ERR_PARAM;
    halv_list_entry copies;
    halv_list_init_head(&copies);
    // The VLAN recipe is read into copies first; its lock is free again by the time the
    // promiscuous rules are changed under the lock of their own recipe.
    int32_t status = FltrCollect(hw, &sw->recp_list[HALV_SW_LKUP_VLAN], vsi_handle, &copies, nullptr, 0, 0);
    if (status == HALV_SUCCESS) {
        for (halv_list_entry* link = copies.next; link != &copies; link = link->next) {
            const halv_fltr_info* f = &FltrEntryOf(link)->fltr_info;
            // While halv_is_dvm_ena holds, VLAN rules whose second 16-bit word is zero are passed
            // over. The VLAN ID itself is the first word.
            if (halv_is_dvm_ena(hw) && FltrData16(f, 2) == 0) continue;
            const uint16_t vlan_id = FltrData16(f, 0);
            status = rm_vlan_promisc ? _halv_clear_vsi_promisc(hw, vsi_handle, promisc_mask, vlan_id, sw)
                                     : _halv_set_vsi_promisc(hw, vsi_handle, promisc_mask, vlan_id, lport, sw);
            // An existing filter is not treated as a failure, so calling this again after new
            // VLANs were added fills in the missing ones.
            if (status != HALV_SUCCESS && status != HALV_ERR_ALREADY_EXISTS) break;
        }
    }
    FltrFreeCollected(hw, &copies);
    return status;
}

// ---- removing all filters of a VSI ----

bool FltrIsEthType(const halv_fltr_info* f, uint8_t, uint16_t) {
    return f->lkup_type == HALV_SW_LKUP_ETHERTYPE || f->lkup_type == HALV_SW_LKUP_ETHERTYPE_MAC;
}

// Returns nothing: an invalid VSI or a failed step ends the work for this lookup type only. The
// copies are freed on each path after the collection, including a collection that failed halfway.
void FltrRemoveVsiLkup(halv_hw* hw, uint16_t vsi_handle, uint32_t lkup, halv_switch_info* sw) {
    if (!halv_is_vsi_valid(hw, vsi_handle)) return;
    halv_switch_info* first = &hw->switch_info[0];
    halv_list_entry copies;
    halv_list_init_head(&copies);
    if (FltrCollect(hw, &sw->recp_list[lkup], vsi_handle, &copies, nullptr, 0, 0) == HALV_SUCCESS) {
        switch (lkup) {
            case HALV_SW_LKUP_MAC:
                halv_remove_mac_rule(hw, &copies, &sw->recp_list[HALV_SW_LKUP_MAC]);
                break;
            case HALV_SW_LKUP_MAC_VLAN:
                FltrRemoveEach(hw, &first->recp_list[HALV_SW_LKUP_MAC_VLAN], &copies);
                break;
            case HALV_SW_LKUP_ETHERTYPE:
            case HALV_SW_LKUP_ETHERTYPE_MAC:
                for (halv_list_entry* link = copies.next; link != &copies; link = link->next) {
                    halv_fltr_list_entry* e = FltrEntryOf(link);
                    if (!FltrIsEthType(&e->fltr_info, 0, 0)) break;
                    if (halv_remove_rule_internal(hw, &first->recp_list[e->fltr_info.lkup_type], e) != HALV_SUCCESS)
                        break;
                }
                break;
            case HALV_SW_LKUP_PROMISC:
            case HALV_SW_LKUP_PROMISC_VLAN:
                if (hw->is_multi_port == 0 || hw->per_port_switch != 0)
                    FltrRemoveEach(hw, &first->recp_list[lkup], &copies);
                break;
            case HALV_SW_LKUP_VLAN:
                FltrRemoveEach(hw, &sw->recp_list[HALV_SW_LKUP_VLAN], &copies);
                break;
            case HALV_SW_LKUP_DFLT:
                // Default-VSI rules are not taken away here; they are removed through
                // halv_cfg_dflt_vsi with set false.
                halv_debug(hw, 0x2000, "Remove filters for this lookup type hasn't been implemented yet\n");
                break;
            case HALV_SW_LKUP_LPORT_PRUNE:
                halv_debug(hw, 0x2000, "Unsupported way of lport filter removal\n");
                break;
            default:
                halv_debug(hw, 0x2000, "Unsupported lookup type\n");
                break;
        }
    }
    FltrFreeCollected(hw, &copies);
}

// Goes through the lookup types one after the other, and a failure in one does not keep the others
// from being cleared. Default-VSI rules are not in the order list and stay installed.
void halv_remove_vsi_fltr_rule(halv_hw* hw, uint16_t vsi_handle, halv_switch_info* sw) {
    halv_debug(hw, 0x1, "%s\n", "halv_remove_vsi_fltr_rule");
    static constexpr uint32_t kOrder[] = {HALV_SW_LKUP_MAC,  HALV_SW_LKUP_MAC_VLAN, HALV_SW_LKUP_PROMISC,
                                          HALV_SW_LKUP_VLAN, HALV_SW_LKUP_ETHERTYPE, HALV_SW_LKUP_ETHERTYPE_MAC,
                                          HALV_SW_LKUP_PROMISC_VLAN};
    for (const uint32_t lkup : kOrder) FltrRemoveVsiLkup(hw, vsi_handle, lkup, sw);
}

// ---- the list operations ----

enum class FltrListOp { AddVlan, RemoveVlan, AddMacVlan, RemoveMacVlan, AddEthMac, RemoveEthMac };

// Shared walk of the VLAN, MAC with VLAN and ethertype lists. It stops at the first entry that
// fails: entries before it stay applied and carry their own status, entries after it are
// untouched. An empty list succeeds, provided the switch record can be resolved.
int32_t FltrEachEntry(halv_hw* hw, halv_list_entry* list, bool on_port, uint8_t lport_in, FltrListOp op) {
    if (hw == nullptr || list == nullptr) return HALV_ERR_PARAM;
    halv_switch_info* sw = nullptr;
    uint8_t lport = 0;
    int32_t status = FltrResolve(hw, on_port, lport_in, &sw, &lport);
    if (status != HALV_SUCCESS) return status;
    for (halv_list_entry* link = list->next; link != list; link = link->next) {
        halv_fltr_list_entry* e = FltrEntryOf(link);
        halv_fltr_info* f = &e->fltr_info;
        bool right_type = false;
        switch (op) {
            case FltrListOp::AddVlan:
            case FltrListOp::RemoveVlan:
                right_type = f->lkup_type == HALV_SW_LKUP_VLAN;
                break;
            case FltrListOp::AddMacVlan:
            case FltrListOp::RemoveMacVlan:
                right_type = f->lkup_type == HALV_SW_LKUP_MAC_VLAN;
                break;
            default:
                right_type = f->lkup_type == HALV_SW_LKUP_ETHERTYPE || f->lkup_type == HALV_SW_LKUP_ETHERTYPE_MAC;
                break;
        }
        // Checked before recp_list is indexed, so a foreign lookup type can neither reach the
        // wrong recipe nor index past the recipes.
        if (!right_type) return e->status = HALV_ERR_PARAM;
        halv_sw_recipe* recp = &sw->recp_list[f->lkup_type];
        switch (op) {
            case FltrListOp::AddVlan:
                // These rules are always transmit rules, whatever the caller set. Removal does not
                // set the flag, so an entry passed for removal must already say transmit, or
                // FltrFindRule will not match it.
                f->flag = HALV_FLTR_TX;
                status = halv_add_vlan_internal(hw, recp, e);
                break;
            case FltrListOp::AddMacVlan:
                f->flag = HALV_FLTR_TX;
                status = halv_add_rule_internal(hw, recp, lport, e);
                break;
            case FltrListOp::AddEthMac:
                // Ethertype rules may serve either direction, so the caller's flag is kept and
                // decides which source halv_add_rule_internal fills in.
                status = halv_add_rule_internal(hw, recp, lport, e);
                break;
            default:
                status = halv_remove_rule_internal(hw, recp, e);
                break;
        }
        e->status = status;
        if (status != HALV_SUCCESS) return status;
    }
    return HALV_SUCCESS;
}

// MAC lists have a walk of their own because new unicast rules are sent in bulk, which the
// entry-by-entry loop of FltrEachEntry cannot do.
int32_t FltrMacList(halv_hw* hw, halv_list_entry* list, bool on_port, uint8_t lport_in, bool add) {
    if (hw == nullptr || list == nullptr) return HALV_ERR_PARAM;
    halv_switch_info* sw = nullptr;
    uint8_t lport = 0;
    const int32_t status = FltrResolve(hw, on_port, lport_in, &sw, &lport);
    if (status != HALV_SUCCESS) return status;
    if (add) return halv_add_mac_rule(hw, list, sw, lport);
    return halv_remove_mac_rule(hw, list, &sw->recp_list[HALV_SW_LKUP_MAC]);
}

// The switch record of a port record: its own with per-port switch records (the port must be
// found), else the first; with must_find the port must be found in either case.
halv_switch_info* FltrPortSwitch(halv_port_info* pi, bool must_find) {
    halv_hw* hw = pi->hw;
    if (hw == nullptr || hw->switch_info == nullptr) return nullptr;
    halv_switch_info* sw = &hw->switch_info[0];
    // With one shared switch record the lookup result is not used as an index; it then only proves
    // that the port exists.
    if (hw->per_port_switch != 0 || must_find) {
        const uint8_t index = halv_lport_to_port_index(hw, pi->lport);
        if (index == HALV_INVALID_PORT_INDEX) return nullptr;
        if (hw->per_port_switch != 0) sw = &hw->switch_info[index];
    }
    return sw->recp_list != nullptr ? sw : nullptr;
}

}  // namespace

// ---- one filter ----

int32_t halv_add_rule_internal(halv_hw* hw, halv_sw_recipe* recp, uint8_t lport, halv_fltr_list_entry* f_entry) {
    // The general add path for everything except VLAN rules and bulk unicast. It takes the recipe
    // lock itself, so it must be called without it, and it fills in the forwarding ID and source
    // of the caller's filter.
    halv_fltr_info* f = &f_entry->fltr_info;
    if (!halv_is_vsi_valid(hw, f->vsi_handle)) return HALV_ERR_PARAM;
    const uint16_t hw_vsi = halv_get_hw_vsi_num(hw, f->vsi_handle);
    // Must happen before the join, because FltrJoinRule compares this number with the existing
    // rule to recognize the same VSI. Other actions keep the ID given by the caller, for example a
    // queue.
    if (f->fltr_act == HALV_FWD_TO_VSI) f->fwd_id = hw_vsi;
    halv_acquire_lock(&recp->filt_rule_lock);
    if (f->flag == HALV_FLTR_RX) {
        f->src = lport;
    } else if (f->flag == HALV_FLTR_TX) {
        f->src = hw_vsi;
    }
    int32_t status = HALV_SUCCESS;
    // The search and the change that follows share one lock hold; otherwise two callers could both
    // miss the rule and create it twice.
    halv_fltr_mgmt_list_entry* m = FltrFindRule(recp, f);
    if (m == nullptr) {
        status = FltrCreateRule(hw, recp, f_entry);
    } else {
        status = FltrJoinRule(hw, m, &m->fltr_info, f);
    }
    halv_release_lock(&recp->filt_rule_lock);
    return status;
}

// VLAN rules forward to a list even for a single VSI, which lets rules share one. A VSI on VLANs
// 10, 20 and 30 needs only one list, whose ref_cnt is then 3. The price is that a shared list must
// not be changed for one rule alone, so the cases below depend on ref_cnt and vsi_count.
int32_t halv_add_vlan_internal(halv_hw* hw, halv_sw_recipe* recp, halv_fltr_list_entry* f_entry) {
    halv_fltr_info* f = &f_entry->fltr_info;
    if (!halv_is_vsi_valid(hw, f->vsi_handle)) return HALV_ERR_PARAM;
    const uint16_t hw_vsi = halv_get_hw_vsi_num(hw, f->vsi_handle);
    f->fwd_id = hw_vsi;
    // The VLAN ID is the first 16-bit word of the lookup data. Only a VSI may be the source,
    // matching the hardware VSI number stored in src right after.
    if (FltrData16(f, 0) > kFltrMaxVlanId || f->src_id != HALV_SRC_ID_VSI) return HALV_ERR_PARAM;
    f->src = hw_vsi;

    int32_t status = HALV_SUCCESS;
    halv_acquire_lock(&recp->filt_rule_lock);
    halv_fltr_mgmt_list_entry* m = FltrFindRule(recp, f);
    if (m == nullptr) {
        // A new VLAN rule forwards to a prune list: one that already holds the VSI, or a new one.
        halv_vsi_list_map_info* map = nullptr;
        uint16_t list_id = 0;
        if (f->fltr_act == HALV_FWD_TO_VSI) {
            // Finds only lists of rules with a single VSI, so a reused list never brings other
            // VSIs into the new VLAN.
            map = halv_find_vsi_list_entry(recp, f->vsi_handle, &list_id);
            if (map == nullptr) {
                status = FltrAllocList(hw, f->lkup_type, &list_id);
                if (status == HALV_SUCCESS)
                    status = halv_update_vsi_list_rule(hw, &f->vsi_handle, 1, list_id, false,
                                                       halv_aqc_opc_add_sw_rules, f->lkup_type);
            }
            if (status == HALV_SUCCESS) {
                f->fltr_act = HALV_FWD_TO_VSI_LIST;
                f->fwd_id = list_id;
            }
        }
        if (status == HALV_SUCCESS) status = FltrCreateRule(hw, recp, f_entry);
        if (status == HALV_SUCCESS) {
            // FltrCreateRule does not return its entry, so it is looked up again. The lock has
            // been held throughout, so no one can have removed it in between.
            m = FltrFindRule(recp, f);
            if (m == nullptr) {
                status = HALV_ERR_DOES_NOT_EXIST;
            } else if (map != nullptr) {
                m->vsi_list_info = map;
                // One more rule now uses the list. Without this, removing either rule would free a
                // list that the other still forwards to.
                ++map->ref_cnt;
            } else {
                m->vsi_list_info = FltrCreateMap(hw, &f->vsi_handle, 1, list_id);
                if (m->vsi_list_info == nullptr) status = HALV_ERR_NO_MEMORY;
            }
        }
    } else if (m->vsi_list_info == nullptr) {
        status = HALV_ERR_CFG;  // a VLAN rule always forwards to a list
    } else if (m->vsi_list_info->ref_cnt == 1) {
        // No other rule uses this list, so the VSI can be added to it in place.
        status = FltrJoinRule(hw, m, &m->fltr_info, f);
    } else if (m->vsi_count >= 2 && m->vsi_list_info->ref_cnt != 0) {
        // Changing a shared list would also change the other rules that use it, and splitting off
        // a list with several VSIs is not supported, so the request is refused.
        halv_debug(hw, 0x2000,
                   "Invalid configuration: Optimization to reuse VSI list with more than one VSI is not being done "
                   "yet\n");
        status = HALV_ERR_CFG;
    } else {
        // The rule shares its list with other rules: it moves to a list of its own with both VSIs.
        halv_vsi_list_map_info* old_map = m->vsi_list_info;
        // A list in shared use holds one VSI, so the lowest handle is the VSI this rule serves
        // now.
        const uint16_t cur_handle = FltrMapFirst(old_map);
        if (cur_handle == f->vsi_handle) {
            status = HALV_ERR_ALREADY_EXISTS;
        } else {
            // Example: VLANs 10 and 20 share list 5 with handle 3, ref_cnt 2. When handle 7 joins
            // VLAN 10, that rule moves to a new list 6 with 3 and 7, while VLAN 20 stays on list
            // 5, whose ref_cnt drops to 1.
            const uint16_t handles[2] = {cur_handle, f->vsi_handle};
            uint16_t list_id = 0;
            status = FltrAllocList(hw, f->lkup_type, &list_id);
            if (status == HALV_SUCCESS)
                status = halv_update_vsi_list_rule(hw, handles, 2, list_id, false, halv_aqc_opc_add_sw_rules,
                                                   f->lkup_type);
            if (status == HALV_SUCCESS) {
                halv_fltr_info rewrite = m->fltr_info;
                rewrite.fltr_act = HALV_FWD_TO_VSI_LIST;
                rewrite.fwd_id = list_id;
                status = FltrUpdateRule(hw, &rewrite);
            }
            if (status == HALV_SUCCESS) {
                // Done only after the hardware rule has moved. The old list is not freed, as the
                // other rules that shared it still forward to it.
                --old_map->ref_cnt;
                m->fltr_info.fltr_act = HALV_FWD_TO_VSI_LIST;
                m->fltr_info.fwd_id = list_id;
                m->vsi_list_info = FltrCreateMap(hw, handles, 2, list_id);
                if (m->vsi_list_info == nullptr) {
                    status = HALV_ERR_NO_MEMORY;
                } else {
                    ++m->vsi_count;
                }
            }
        }
    }
    halv_release_lock(&recp->filt_rule_lock);
    return status;
}

// Takes one VSI off a rule, and deletes the rule when nobody is left on it. The rule is found by
// lookup data and direction, so the rule ID in the caller's entry is not needed. Takes the recipe
// lock itself.
int32_t halv_remove_rule_internal(halv_hw* hw, halv_sw_recipe* recp, halv_fltr_list_entry* f_entry) {
    halv_fltr_info* f = &f_entry->fltr_info;
    if (!halv_is_vsi_valid(hw, f->vsi_handle)) return HALV_ERR_PARAM;
    f->fwd_id = halv_get_hw_vsi_num(hw, f->vsi_handle);

    int32_t status = HALV_SUCCESS;
    halv_acquire_lock(&recp->filt_rule_lock);
    halv_fltr_mgmt_list_entry* m = FltrFindRule(recp, f);
    // Set by each path that ends the rule as a whole; the paths that only shrink a list leave it
    // false, and the entry stays.
    bool remove_rule = false;
    if (m == nullptr) {
        status = HALV_ERR_DOES_NOT_EXIST;
    } else if (m->fltr_info.fltr_act != HALV_FWD_TO_VSI_LIST) {
        // A rule without a list has a single target, so there is nothing to shrink. Its VSI is not
        // compared here, which is why halv_remove_mac_rule checks the owner first.
        remove_rule = true;
    } else if (m->vsi_list_info == nullptr) {
        status = HALV_ERR_DOES_NOT_EXIST;
    } else if (m->vsi_list_info->ref_cnt > 1) {
        // Other rules use the list too: only this rule goes.
        --m->vsi_list_info->ref_cnt;
        remove_rule = true;
    } else if (m->vsi_count == 0) {
        status = HALV_ERR_PARAM;
    } else if (!FltrMapHas(m->vsi_list_info, f->vsi_handle)) {
        status = HALV_ERR_DOES_NOT_EXIST;
    } else {
        halv_vsi_list_map_info* map = m->vsi_list_info;
        const uint32_t lkup = m->fltr_info.lkup_type;
        const uint16_t list_id = m->fltr_info.fwd_id;
        // The flag is true for taking VSIs out and false for adding them. The map and count follow
        // only after the hardware has accepted the change.
        status = halv_update_vsi_list_rule(hw, &f->vsi_handle, 1, list_id, true, halv_aqc_opc_update_sw_rules, lkup);
        if (status == HALV_SUCCESS) {
            --m->vsi_count;
            FltrMapClear(map, f->vsi_handle);
        }
        // A list rule left with one VSI forwards to that VSI again.
        if (status == HALV_SUCCESS && lkup != HALV_SW_LKUP_VLAN && m->vsi_count == 1) {
            // Example: list 12 holds handles 3 and 7, and 7 leaves. Handle 3 remains; it is taken
            // off the list as well, the rule is rewritten to forward to 3 directly, and list 12 is
            // freed. Removing 3 later finds a rule without a list and deletes it.
            const uint16_t rem = FltrMapFirst(map);
            if (rem >= HALV_MAX_VSI || !halv_is_vsi_valid(hw, rem)) status = HALV_ERR_OUT_OF_RANGE;
            if (status == HALV_SUCCESS)
                status = halv_update_vsi_list_rule(hw, &rem, 1, list_id, true, halv_aqc_opc_update_sw_rules, lkup);
            if (status == HALV_SUCCESS) {
                halv_fltr_info single = m->fltr_info;
                single.fltr_act = HALV_FWD_TO_VSI;
                single.fwd_id = halv_get_hw_vsi_num(hw, rem);
                single.vsi_handle = rem;
                status = FltrUpdateRule(hw, &single);
                if (status != HALV_SUCCESS) {
                    halv_debug(hw, 0x2000, "Failed to update pkt fwd rule to FWD_TO_VSI on HW VSI %d, error %d\n",
                               single.fwd_id, status);
                } else {
                    // The record turns into a single-VSI rule only after the hardware rule was
                    // rewritten. The list ID is needed further down, which is why it was saved in
                    // list_id beforehand.
                    m->fltr_info = single;
                }
            }
        }
        // The point at which a list is no longer needed differs: VLAN rules keep theirs down to
        // the last VSI, because halv_add_vlan_internal treats a VLAN rule without a list as an
        // error. Other rules give it up at one VSI, having just been turned back.
        if (status == HALV_SUCCESS &&
            ((lkup != HALV_SW_LKUP_VLAN && m->vsi_count == 1) || (lkup == HALV_SW_LKUP_VLAN && m->vsi_count == 0))) {
            status = FltrFreeList(hw, lkup, list_id);
            if (status != HALV_SUCCESS) {
                halv_debug(hw, 0x2000, "Failed to remove VSI list %d, error %d\n", list_id, status);
            } else {
                // The map entry goes only after the hardware list was freed. Clearing the pointer
                // matters for a rule that lives on, since FltrJoinRule reads null as the sign to
                // create a new list.
                halv_list_del(&map->list_entry);
                halv_free(hw, map);
                m->vsi_list_info = nullptr;
            }
        }
        // Normally reached by a VLAN rule whose last VSI has left; other list rules stop at a
        // count of 1 and stay in place.
        if (status == HALV_SUCCESS && m->vsi_count == 0) remove_rule = true;
    }
    if (remove_rule) {
        auto* s_rule = static_cast<uint8_t*>(halv_malloc(hw, HALV_SW_RULE_RX_TX_HDR_SIZE));
        if (s_rule == nullptr) {
            status = HALV_ERR_NO_MEMORY;
        } else {
            // Filled from the management entry and not from the caller's filter, because the entry
            // holds the rule ID the hardware knows the rule by.
            halv_fill_sw_rule(hw, &m->fltr_info, s_rule, halv_aqc_opc_remove_sw_rules);
            status = halv_aq_sw_rules(hw, s_rule, HALV_SW_RULE_RX_TX_HDR_SIZE, 1, halv_aqc_opc_remove_sw_rules,
                                      nullptr);
            halv_free(hw, s_rule);
            if (status == HALV_SUCCESS) {
                // Unlinked and freed only after the hardware dropped the rule, so a failed command
                // does not lose track of a rule that is still installed.
                halv_list_del(&m->list_entry);
                halv_free(hw, m);
            }
        }
    }
    halv_release_lock(&recp->filt_rule_lock);
    return status;
}

// ---- MAC filters ----

int32_t halv_add_mac_rule(halv_hw* hw, halv_list_entry* m_list, halv_switch_info* sw, uint8_t lport) {
    halv_sw_recipe* recp = &sw->recp_list[HALV_SW_LKUP_MAC];
    uint32_t entries = 0;
    // Counted first to size the pointer array for the worst case, a list made up of new unicast
    // entries only.
    for (halv_list_entry* link = m_list->next; link != m_list; link = link->next) ++entries;
    if (entries == 0) return HALV_SUCCESS;
    // The new unicast entries, sent together after the others.
    auto* counted = static_cast<halv_fltr_list_entry**>(halv_calloc(hw, entries, sizeof(halv_fltr_list_entry*)));
    if (counted == nullptr) return HALV_ERR_NO_MEMORY;
    uint32_t num_unicast = 0;
    int32_t status = HALV_SUCCESS;
    for (halv_list_entry* link = m_list->next; link != m_list && status == HALV_SUCCESS; link = link->next) {
        halv_fltr_list_entry* e = FltrEntryOf(link);
        halv_fltr_info* f = &e->fltr_info;
        // MAC rules are always entered as transmit rules. The flag has to be set before the
        // duplicate search, which compares it.
        f->flag = HALV_FLTR_TX;
        if (!halv_is_vsi_valid(hw, f->vsi_handle)) {
            e->status = status = HALV_ERR_PARAM;
            break;
        }
        const uint16_t hw_vsi = halv_get_hw_vsi_num(hw, f->vsi_handle);
        if (f->fltr_act == HALV_FWD_TO_VSI) f->fwd_id = hw_vsi;
        if (f->src_id != HALV_SRC_ID_VSI) {
            e->status = status = HALV_ERR_PARAM;
            break;
        }
        f->src = hw_vsi;
        static constexpr uint8_t kZeroMac[6] = {};
        // An all-zero address is not a usable destination and is refused together with entries of
        // another lookup type.
        if (f->lkup_type != HALV_SW_LKUP_MAC || std::memcmp(f->l_data, kZeroMac, sizeof(kZeroMac)) == 0) {
            e->status = status = HALV_ERR_PARAM;
            break;
        }
        // Group addresses, and unicast addresses when umac_shared is set, may serve several VSIs,
        // so they take the path that can join an existing rule. The remaining unicast addresses
        // belong to one VSI each and are gathered for the bulk command.
        if ((f->l_data[0] & 0x01) != 0 || hw->umac_shared != 0) {
            e->status = halv_add_rule_internal(hw, recp, lport, e);
            status = e->status;
            continue;
        }
        // A unicast address that has its rule already (or comes twice in this list) is left out.
        halv_acquire_lock(&recp->filt_rule_lock);
        bool known = FltrFindRule(recp, f) != nullptr;
        // The gathered entries are not in the recipe yet, so FltrFindRule cannot see them and they
        // have to be compared separately.
        for (uint32_t i = 0; i < num_unicast && !known; ++i)
            known = FltrKey(&counted[i]->fltr_info) == FltrKey(f) && counted[i]->fltr_info.flag == f->flag;
        halv_release_lock(&recp->filt_rule_lock);
        if (!known) counted[num_unicast++] = e;
    }
    // After an error none of the gathered unicast entries is sent, but group addresses handled
    // earlier in the walk stay installed.
    if (status != HALV_SUCCESS || num_unicast == 0) {
        halv_free(hw, counted);
        return status;
    }

    halv_acquire_lock(&recp->filt_rule_lock);
    // One buffer holds all elements, also when they go out in several commands. The rule IDs come
    // back in it, so element i must stay in step with counted[i].
    auto* s_rules = static_cast<uint8_t*>(halv_calloc(hw, num_unicast, HALV_SW_RULE_RX_TX_ETH_HDR_SIZE));
    if (s_rules == nullptr) status = HALV_ERR_NO_MEMORY;
    for (uint32_t i = 0; i < num_unicast && status == HALV_SUCCESS; ++i)
        halv_fill_sw_rule(hw, &counted[i]->fltr_info, s_rules + i * HALV_SW_RULE_RX_TX_ETH_HDR_SIZE,
                          halv_aqc_opc_add_sw_rules);
    for (uint32_t sent = 0; sent < num_unicast && status == HALV_SUCCESS;) {
        // With 300 new addresses the loop sends 128, 128 and then 44 elements.
        const uint32_t chunk = num_unicast - sent < kFltrRulesPerCommand ? num_unicast - sent : kFltrRulesPerCommand;
        status = halv_aq_sw_rules(hw, s_rules + sent * HALV_SW_RULE_RX_TX_ETH_HDR_SIZE,
                                  static_cast<uint16_t>(chunk * HALV_SW_RULE_RX_TX_ETH_HDR_SIZE),
                                  static_cast<uint16_t>(chunk), halv_aqc_opc_add_sw_rules, nullptr);
        sent += chunk;
    }
    for (uint32_t i = 0; i < num_unicast && status == HALV_SUCCESS; ++i) {
        halv_fltr_list_entry* e = counted[i];
        const uint8_t* element = s_rules + i * HALV_SW_RULE_RX_TX_ETH_HDR_SIZE;
        // The assigned ID is read from the same bytes 12 and 13 that FltrCreateRule uses for a
        // single rule.
        e->fltr_info.fltr_rule_id = static_cast<uint16_t>(element[12] | element[13] << 8);
        e->fltr_info.fltr_act = HALV_FWD_TO_VSI;
        // Copies the filter with its new rule ID, so the ID must be stored first; the entry then
        // does not depend on the caller's list.
        halv_fltr_mgmt_list_entry* m = FltrNewMgmt(hw, &e->fltr_info);
        if (m == nullptr) {
            status = HALV_ERR_NO_MEMORY;
            break;
        }
        e->status = HALV_SUCCESS;
        halv_list_add_tail(&m->list_entry, &recp->filt_rules);
    }
    halv_release_lock(&recp->filt_rule_lock);
    halv_free(hw, s_rules);
    halv_free(hw, counted);
    return status;
}

// Works entry by entry, without a bulk command, and stops at the first failure with the cause in
// that entry's status. The direction flag of each entry must match the rule, and rules added here
// are transmit rules.
int32_t halv_remove_mac_rule(halv_hw* hw, halv_list_entry* m_list, halv_sw_recipe* recp) {
    for (halv_list_entry* link = m_list->next; link != m_list; link = link->next) {
        halv_fltr_list_entry* e = FltrEntryOf(link);
        halv_fltr_info* f = &e->fltr_info;
        if (f->lkup_type != HALV_SW_LKUP_MAC || !halv_is_vsi_valid(hw, f->vsi_handle)) return e->status = HALV_ERR_PARAM;
        f->fwd_id = halv_get_hw_vsi_num(hw, f->vsi_handle);
        if ((f->l_data[0] & 0x01) == 0 && hw->umac_shared == 0) {
            // A unicast rule is removed only by the VSI it forwards to.
            halv_acquire_lock(&recp->filt_rule_lock);
            const halv_fltr_mgmt_list_entry* m = FltrFindRule(recp, f);
            // Without shared unicast addresses such a rule forwards to one VSI, so its forwarding
            // ID can be compared with the hardware VSI number directly.
            const bool mine = m != nullptr && m->fltr_info.fwd_id == f->fwd_id;
            halv_release_lock(&recp->filt_rule_lock);
            if (!mine) return e->status = HALV_ERR_DOES_NOT_EXIST;
        }
        // The lock was released above because this call takes it again.
        e->status = halv_remove_rule_internal(hw, recp, e);
        if (e->status != HALV_SUCCESS) return e->status;
    }
    return HALV_SUCCESS;
}

// ---- filter lists ----

int32_t halv_add_mac(halv_hw* hw, halv_list_entry* m_list) { return FltrMacList(hw, m_list, false, 0, true); }
// The variants ending in _on_port fail with HALV_ERR_PARAM for an unknown logical port, and use
// that port's switch record when records are kept per port. The plain variants work on the first
// record and first port.
int32_t halv_add_mac_on_port(halv_hw* hw, halv_list_entry* m_list, uint8_t lport) {
    return FltrMacList(hw, m_list, true, lport, true);
}
int32_t halv_remove_mac(halv_hw* hw, halv_list_entry* m_list) { return FltrMacList(hw, m_list, false, 0, false); }
int32_t halv_remove_mac_on_port(halv_hw* hw, halv_list_entry* m_list, uint8_t lport) {
    return FltrMacList(hw, m_list, true, lport, false);
}
int32_t halv_add_vlan(halv_hw* hw, halv_list_entry* v_list) {
    return FltrEachEntry(hw, v_list, false, 0, FltrListOp::AddVlan);
}
// The port only selects the switch record here; a VLAN rule itself has the VSI as its source.
int32_t halv_add_vlan_on_port(halv_hw* hw, halv_list_entry* v_list, uint8_t lport) {
    return FltrEachEntry(hw, v_list, true, lport, FltrListOp::AddVlan);
}
int32_t halv_remove_vlan(halv_hw* hw, halv_list_entry* v_list) {
    return FltrEachEntry(hw, v_list, false, 0, FltrListOp::RemoveVlan);
}
int32_t halv_remove_vlan_on_port(halv_hw* hw, halv_list_entry* v_list, uint8_t lport) {
    return FltrEachEntry(hw, v_list, true, lport, FltrListOp::RemoveVlan);
}
int32_t halv_add_mac_vlan(halv_hw* hw, halv_list_entry* mv_list) {
    return FltrEachEntry(hw, mv_list, false, 0, FltrListOp::AddMacVlan);
}
// As these are transmit rules, the port number does not become their source; it matters for
// choosing the recipe.
int32_t halv_add_mac_vlan_on_port(halv_hw* hw, halv_list_entry* mv_list, uint8_t lport) {
    return FltrEachEntry(hw, mv_list, true, lport, FltrListOp::AddMacVlan);
}
int32_t halv_remove_mac_vlan(halv_hw* hw, halv_list_entry* mv_list) {
    return FltrEachEntry(hw, mv_list, false, 0, FltrListOp::RemoveMacVlan);
}
int32_t halv_remove_mac_vlan_on_port(halv_hw* hw, halv_list_entry* mv_list, uint8_t lport) {
    return FltrEachEntry(hw, mv_list, true, lport, FltrListOp::RemoveMacVlan);
}
int32_t halv_add_eth_mac(halv_hw* hw, halv_list_entry* em_list) {
    return FltrEachEntry(hw, em_list, false, 0, FltrListOp::AddEthMac);
}
// For a receive filter the given port also becomes the rule's source.
int32_t halv_add_eth_mac_on_port(halv_hw* hw, halv_list_entry* em_list, uint8_t lport) {
    return FltrEachEntry(hw, em_list, true, lport, FltrListOp::AddEthMac);
}
int32_t halv_remove_eth_mac(halv_hw* hw, halv_list_entry* em_list) {
    return FltrEachEntry(hw, em_list, false, 0, FltrListOp::RemoveEthMac);
}
// The entry needs the same lookup type and direction flag as the one that was added, since both
// take part in finding the rule.
int32_t halv_remove_eth_mac_on_port(halv_hw* hw, halv_list_entry* em_list, uint8_t lport) {
    return FltrEachEntry(hw, em_list, true, lport, FltrListOp::RemoveEthMac);
}

// ---- default VSI ----

int32_t halv_cfg_dflt_vsi(halv_port_info* pi, uint16_t vsi_handle, bool set, uint8_t direction) {
    if (pi == nullptr) return HALV_ERR_PARAM;
    halv_hw* hw = pi->hw;
    halv_switch_info* sw = FltrPortSwitch(pi, false);
    if (sw == nullptr || !halv_is_vsi_valid(hw, vsi_handle)) return HALV_ERR_PARAM;
    const uint16_t hw_vsi = halv_get_hw_vsi_num(hw, vsi_handle);
    // No lookup data is filled in, so the rules entered here are told apart by direction alone. A
    // second default VSI for the same direction therefore joins the existing rule through a VSI
    // list instead of replacing the first.
    halv_fltr_list_entry entry{};
    halv_fltr_info* f = &entry.fltr_info;
    f->lkup_type = HALV_SW_LKUP_DFLT;
    f->fltr_act = HALV_FWD_TO_VSI;
    f->flag = direction;
    f->fwd_id = hw_vsi;
    f->vsi_handle = vsi_handle;
    // Any direction other than receive is given the VSI as its source.
    if (direction == HALV_FLTR_RX) {
        f->src = pi->lport;
        f->src_id = HALV_SRC_ID_LPORT;
    } else {
        f->src = hw_vsi;
        f->src_id = HALV_SRC_ID_VSI;
    }
    halv_sw_recipe* recp = &sw->recp_list[HALV_SW_LKUP_DFLT];
    // Both functions take the recipe lock themselves and change only the local entry, so it may
    // live on the stack.
    return set ? halv_add_rule_internal(hw, recp, pi->lport, &entry) : halv_remove_rule_internal(hw, recp, &entry);
}

// Answers two questions in one pass: whether this VSI is a default VSI, and through rule_exists,
// which may be null, whether any VSI is. If the port or its switch record cannot be found,
// rule_exists is not written.
bool halv_is_dflt_vsi_in_use(halv_port_info* pi, uint16_t vsi_handle, bool* rule_exists) {
    if (pi == nullptr) return false;
    halv_switch_info* sw = FltrPortSwitch(pi, true);
    if (sw == nullptr) return false;
    halv_sw_recipe* recp = &sw->recp_list[HALV_SW_LKUP_DFLT];
    bool in_use = false;
    halv_acquire_lock(&recp->filt_rule_lock);
    const bool any = !FltrListEmpty(&recp->filt_rules);
    if (rule_exists != nullptr) *rule_exists = any;
    if (any) {
        for (halv_list_entry* link = recp->filt_rules.next; link != &recp->filt_rules && !in_use; link = link->next)
            in_use = FltrForwardsTo(FltrMgmtOf(link), vsi_handle);
    }
    halv_release_lock(&recp->filt_rule_lock);
    return in_use;
}

// ---- promiscuous filters ----

int32_t halv_get_vsi_promisc(halv_hw* hw, uint16_t vsi_handle, uint8_t* promisc_mask, uint16_t* vid) {
    halv_switch_info* sw = nullptr;
    uint8_t lport = 0;
    const int32_t status = FltrResolve(hw, false, 0, &sw, &lport);
    if (status != HALV_SUCCESS) return status;
    // Looks only at rules without a VLAN; halv_get_vsi_vlan_promisc reads the other recipe.
    return _halv_get_vsi_promisc(hw, vsi_handle, promisc_mask, vid, sw, HALV_SW_LKUP_PROMISC);
}
int32_t halv_get_vsi_promisc_on_port(halv_hw* hw, uint16_t vsi_handle, uint8_t* promisc_mask, uint16_t* vid,
                                     uint8_t lport) {
    halv_switch_info* sw = nullptr;
    // The port is passed by value and written back unchanged on success, so using the same
    // variable twice is fine.
    const int32_t status = FltrResolve(hw, true, lport, &sw, &lport);
    if (status != HALV_SUCCESS) return status;
    return _halv_get_vsi_promisc(hw, vsi_handle, promisc_mask, vid, sw, HALV_SW_LKUP_PROMISC);
}
int32_t halv_get_vsi_vlan_promisc(halv_hw* hw, uint16_t vsi_handle, uint8_t* promisc_mask, uint16_t* vid) {
    halv_switch_info* sw = nullptr;
    uint8_t lport = 0;
    const int32_t status = FltrResolve(hw, false, 0, &sw, &lport);
    if (status != HALV_SUCCESS) return status;
    return _halv_get_vsi_promisc(hw, vsi_handle, promisc_mask, vid, sw, HALV_SW_LKUP_PROMISC_VLAN);
}
int32_t halv_get_vsi_vlan_promisc_on_port(halv_hw* hw, uint16_t vsi_handle, uint8_t* promisc_mask, uint16_t* vid,
                                          uint8_t lport) {
    halv_switch_info* sw = nullptr;
    const int32_t status = FltrResolve(hw, true, lport, &sw, &lport);
    if (status != HALV_SUCCESS) return status;
    return _halv_get_vsi_promisc(hw, vsi_handle, promisc_mask, vid, sw, HALV_SW_LKUP_PROMISC_VLAN);
}

int32_t halv_set_vsi_promisc(halv_hw* hw, uint16_t vsi_handle, uint8_t promisc_mask, uint16_t vid) {
    halv_switch_info* sw = nullptr;
    uint8_t lport = 0;
    const int32_t status = FltrResolve(hw, false, 0, &sw, &lport);
    if (status != HALV_SUCCESS) return status;
    // The first port's logical number becomes the source of the receive rules built from the mask.
    return _halv_set_vsi_promisc(hw, vsi_handle, promisc_mask, vid, lport, sw);
}
int32_t halv_set_vsi_promisc_on_port(halv_hw* hw, uint16_t vsi_handle, uint8_t promisc_mask, uint16_t vid,
                                     uint8_t lport) {
    halv_switch_info* sw = nullptr;
    const int32_t status = FltrResolve(hw, true, lport, &sw, &lport);
    if (status != HALV_SUCCESS) return status;
    return _halv_set_vsi_promisc(hw, vsi_handle, promisc_mask, vid, lport, sw);
}
int32_t halv_clear_vsi_promisc(halv_hw* hw, uint16_t vsi_handle, uint8_t promisc_mask, uint16_t vid) {
    halv_switch_info* sw = nullptr;
    uint8_t lport = 0;
    const int32_t status = FltrResolve(hw, false, 0, &sw, &lport);
    if (status != HALV_SUCCESS) return status;
    // No port is needed for clearing, because rules are matched by VSI, mask and VLAN ID and not
    // by source.
    return _halv_clear_vsi_promisc(hw, vsi_handle, promisc_mask, vid, sw);
}
int32_t halv_clear_vsi_promisc_on_port(halv_hw* hw, uint16_t vsi_handle, uint8_t promisc_mask, uint16_t vid,
                                       uint8_t lport) {
    halv_switch_info* sw = nullptr;
    const int32_t status = FltrResolve(hw, true, lport, &sw, &lport);
    if (status != HALV_SUCCESS) return status;
    return _halv_clear_vsi_promisc(hw, vsi_handle, promisc_mask, vid, sw);
}
int32_t halv_set_vlan_vsi_promisc(halv_hw* hw, uint16_t vsi_handle, uint8_t promisc_mask, bool rm_vlan_promisc) {
    halv_switch_info* sw = nullptr;
    uint8_t lport = 0;
    const int32_t status = FltrResolve(hw, false, 0, &sw, &lport);
    if (status != HALV_SUCCESS) return status;
    return _halv_set_vlan_vsi_promisc(hw, vsi_handle, promisc_mask, rm_vlan_promisc, lport, sw);
}
int32_t halv_set_vlan_vsi_promisc_on_port(halv_hw* hw, uint16_t vsi_handle, uint8_t promisc_mask,
                                          bool rm_vlan_promisc, uint8_t lport) {
    halv_switch_info* sw = nullptr;
    const int32_t status = FltrResolve(hw, true, lport, &sw, &lport);
    if (status != HALV_SUCCESS) return status;
    // The port matters only when filters are set; with rm_vlan_promisc the rules are matched
    // without it.
    return _halv_set_vlan_vsi_promisc(hw, vsi_handle, promisc_mask, rm_vlan_promisc, lport, sw);
}

// ---- all filters of a VSI, transmit MAC rules, list lookup ----

void halv_remove_vsi_fltr(halv_hw* hw, uint16_t vsi_handle) {
    halv_switch_info* sw = nullptr;
    uint8_t lport = 0;
    // There is no status to return, so an unresolved switch record simply means that nothing is
    // removed.
    if (FltrResolve(hw, false, 0, &sw, &lport) == HALV_SUCCESS) halv_remove_vsi_fltr_rule(hw, vsi_handle, sw);
}
void halv_remove_vsi_fltr_on_port(halv_hw* hw, uint16_t vsi_handle, uint8_t lport) {
    halv_switch_info* sw = nullptr;
    if (FltrResolve(hw, true, lport, &sw, &lport) == HALV_SUCCESS) halv_remove_vsi_fltr_rule(hw, vsi_handle, sw);
}

// Takes a port index and not a logical port number. Sends the existing unicast transmit rules
// again, with contents newly built by halv_fill_sw_rule, so that changed settings reach rules that
// are already installed. Rule IDs and forwarding stay the same.
int32_t halv_update_mac_tx_rules(halv_hw* hw, uint8_t port_idx) {
    if (hw == nullptr || hw->switch_info == nullptr || port_idx >= HALV_MAX_PORTS) return HALV_ERR_PARAM;
    halv_switch_info* sw = hw->per_port_switch != 0 ? &hw->switch_info[port_idx] : &hw->switch_info[0];
    if (sw->recp_list == nullptr) return HALV_ERR_PARAM;
    halv_sw_recipe* recp = &sw->recp_list[HALV_SW_LKUP_MAC];
    int32_t status = HALV_SUCCESS;
    halv_acquire_lock(&recp->filt_rule_lock);
    if (!FltrListEmpty(&recp->filt_rules)) {
        for (halv_list_entry* link = recp->filt_rules.next; link != &recp->filt_rules; link = link->next) {
            halv_fltr_info* f = &FltrMgmtOf(link)->fltr_info;
            // Skips receive rules, group addresses and rules whose action lies beyond forwarding
            // to a VSI, a VSI list, a queue or a queue group.
            if (f->flag != HALV_FLTR_TX || (f->l_data[0] & 0x01) != 0 || f->fltr_act > HALV_FWD_TO_QGRP) continue;
            // Passes the record itself and not a copy, so flags changed by the fill stay in the
            // management entry. The first failure ends the walk and leaves later rules as they
            // were.
            status = FltrUpdateRule(hw, f);
            if (status != HALV_SUCCESS) break;
        }
    }
    halv_release_lock(&recp->filt_rule_lock);
    return status;
}

// Takes no lock: the caller holds the recipe's lock, as halv_add_vlan_internal does. It does not
// raise ref_cnt either, so a caller that attaches another rule to the returned list must do so
// itself. The ID is written only when a list is found.
halv_vsi_list_map_info* halv_find_vsi_list_entry(halv_sw_recipe* recp, uint16_t vsi_handle, uint16_t* vsi_list_id) {
    if (recp == nullptr || FltrListEmpty(&recp->filt_rules)) return nullptr;
    for (halv_list_entry* link = recp->filt_rules.next; link != &recp->filt_rules; link = link->next) {
        halv_vsi_list_map_info* map = nullptr;
        if (recp->adv_rule != 0) {
            // Advanced recipes link a different entry type, so the step back from the link needs
            // that type's own offset. Here a list with several VSIs is accepted too.
            auto* adv = reinterpret_cast<halv_adv_fltr_mgmt_list_entry*>(
                reinterpret_cast<uint8_t*>(link) - offsetof(halv_adv_fltr_mgmt_list_entry, list_entry));
            map = adv->vsi_list_info;
        } else {
            const halv_fltr_mgmt_list_entry* m = FltrMgmtOf(link);
            // Only rules with a single VSI qualify, so the list found holds just the VSI that was
            // asked for and can be shared without adding others.
            if (m->vsi_count == 1) map = m->vsi_list_info;
        }
        if (map != nullptr && FltrMapHas(map, vsi_handle)) {
            if (vsi_list_id != nullptr) *vsi_list_id = map->vsi_list_id;
            return map;
        }
    }
    return nullptr;
}
