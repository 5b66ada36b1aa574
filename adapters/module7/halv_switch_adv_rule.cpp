// 100G shared code: advanced rules. The firmware gets an advanced rule as a lookup element whose
// header is a whole dummy packet with the rule's words written into it; the rule lives in the
// rule list of its root recipe. A second VSI on the same rule turns it into a rule that forwards
// to a VSI list, and removing VSIs turns it back.
#include <cstddef>
#include <cstring>

#include "halv_common.h"
#include "halv_flex_pipe.h"
#include "halv_flexpak.h"
#include "halv_osdep.h"
#include "halv_switch.h"
#include "halv_vlan_mode.h"

namespace {

constexpr uint16_t kAdvRuleOpcAllocRes = 0x0208;
constexpr uint16_t kAdvRuleOpcFreeRes = 0x0209;

// Action-word bits of a lookup rule.
constexpr uint32_t kAdvRuleActFlags = 0xC;  // loopback and LAN enable
// Bits 4 to 13, so a hardware VSI number from 0 to 1023 fits after its shift by 4.
constexpr uint32_t kAdvRuleActVsiIdMask = 0x3FF0;
// Bits 4 to 14, one bit wider than the VSI field. It holds the queue number, or the queue given
// for a queue group.
constexpr uint32_t kAdvRuleActQIndexMask = 0x7FF0;
constexpr uint32_t kAdvRuleActValidBit = 0x20000;
constexpr uint32_t kAdvRuleActQueue = 0x1;
// Bits 17 and 18 together, so a drop action already includes kAdvRuleActValidBit.
constexpr uint32_t kAdvRuleActDrop = 0x60000;

// Element offsets of a lookup rule.
constexpr uint32_t kAdvRuleOffType = 0;
constexpr uint32_t kAdvRuleOffRecipe = 4;
constexpr uint32_t kAdvRuleOffSource = 6;
constexpr uint32_t kAdvRuleOffAction = 8;
constexpr uint32_t kAdvRuleOffIndex = 12;

// Tested against sw_act_flag. When it is set, the source of the rule becomes the VSI's hardware
// number.
constexpr uint16_t kAdvRuleTxFlag = 0x2;

// Steps back from an embedded list link to the structure that holds it. The offset must be that of
// the same link member in T, or the result points into unrelated memory.
template <typename T>
T* AdvRuleEntryOf(halv_list_entry* link, size_t offset) {
    return reinterpret_cast<T*>(reinterpret_cast<uint8_t*>(link) - offset);
}
halv_adv_fltr_mgmt_list_entry* AdvRuleOf(halv_list_entry* link) {
    return AdvRuleEntryOf<halv_adv_fltr_mgmt_list_entry>(link, offsetof(halv_adv_fltr_mgmt_list_entry, list_entry));
}
// A head whose next pointer is still null counts as empty too, so a list that was never
// initialised is not walked.
bool AdvRuleListEmpty(const halv_list_entry* head) { return head->next == nullptr || halv_list_empty(head); }

// Element fields are little-endian whatever the host order: 0x0208 is stored as 08 02.
void AdvRulePut16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
// Low byte first, like the 16-bit form: 0x2005C becomes 5C 00 02 00.
void AdvRulePut32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Network byte order, for fields inside the dummy packet and not for the element header: 0x12B5
// becomes 12 B5.
void AdvRulePutBe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// One bit per VSI handle in 64-bit words: handle 70 is bit 6 of word 1. A handle outside the range
// reads as absent, so the array is not indexed past its end.
bool AdvRuleMapHas(const halv_vsi_list_map_info* map, uint16_t handle) {
    return handle < HALV_MAX_VSI && (map->vsi_map[handle / 64] >> (handle % 64) & 1) != 0;
}
void AdvRuleMapSet(halv_vsi_list_map_info* map, uint16_t handle) {
    if (handle < HALV_MAX_VSI) map->vsi_map[handle / 64] |= uint64_t{1} << (handle % 64);
}
void AdvRuleMapClear(halv_vsi_list_map_info* map, uint16_t handle) {
    if (handle < HALV_MAX_VSI) map->vsi_map[handle / 64] &= ~(uint64_t{1} << (handle % 64));
}
// The lowest handle in the map, HALV_MAX_VSI when none.
uint16_t AdvRuleMapFirst(const halv_vsi_list_map_info* map) {
    for (uint16_t h = 0; h < HALV_MAX_VSI; ++h)
        if (AdvRuleMapHas(map, h)) return h;
    return HALV_MAX_VSI;
}

// Allocates or frees one VSI list (resource type 0x03).
int32_t AdvRuleVsiListRes(halv_hw* hw, uint16_t opcode, uint16_t* list_id) {
    // The buffer carries the resource type at byte 0, the count at byte 2 and the list id at byte
    // 4. The id is an input when freeing and an output when allocating.
    auto* buf = static_cast<uint8_t*>(halv_malloc(hw, sizeof(halv_res_buf)));
    if (buf == nullptr) return HALV_ERR_NO_MEMORY;
    AdvRulePut16(buf, HALV_AQC_RES_TYPE_VSI_LIST_REP);
    AdvRulePut16(buf + 2, 1);
    if (opcode == kAdvRuleOpcFreeRes) AdvRulePut16(buf + 4, *list_id);
    const int32_t status = halv_aq_alloc_free_res(hw, 1, buf, sizeof(halv_res_buf), opcode, nullptr);
    // The caller's id changes only when an allocation succeeds. The reply is little-endian: bytes
    // 34 12 give 0x1234.
    if (status == HALV_SUCCESS && opcode == kAdvRuleOpcAllocRes) *list_id = static_cast<uint16_t>(buf[4] | buf[5] << 8);
    halv_free(hw, buf);
    return status;
}

// Rewrites the rule (0x02A1) to forward to a VSI list (action 1) or to one VSI (action 0).
int32_t AdvRuleRewrite(halv_hw* hw, uint32_t act, uint16_t flag, uint16_t rule_id, uint16_t fwd_id,
                       uint16_t vsi_handle) {
    halv_fltr_info f{};
    f.lkup_type = HALV_SW_LKUP_ADV_LIST;
    f.fltr_act = act;
    f.flag = flag;
    f.fltr_rule_id = rule_id;
    f.fwd_id = fwd_id;
    f.vsi_handle = vsi_handle;
    auto* s_rule = static_cast<uint8_t*>(halv_malloc(hw, HALV_SW_RULE_RX_TX_ETH_HDR_SIZE));
    if (s_rule == nullptr) return HALV_ERR_NO_MEMORY;
    halv_fill_sw_rule(hw, &f, s_rule, halv_aqc_opc_update_sw_rules);
    // Written after the fill, so that the element names the existing rule whatever the fill left
    // in this field.
    AdvRulePut16(s_rule + kAdvRuleOffIndex, rule_id);
    const int32_t status = halv_aq_sw_rules(hw, s_rule, HALV_SW_RULE_RX_TX_ETH_HDR_SIZE, 1,
                                            halv_aqc_opc_update_sw_rules, nullptr);
    halv_free(hw, s_rule);
    return status;
}

// Compares what a rule matches, not what it does: the action and the VSI are left out on purpose
// of the test, so a second VSI with equal lookups finds the existing rule and can join it. The
// lookups are compared as raw bytes in array order, so the same elements in another order make a
// different rule.
bool AdvRuleSame(const halv_adv_fltr_mgmt_list_entry* m, const halv_adv_lkup_elem* lkups, uint16_t lkups_cnt,
                 const halv_adv_rule_info* rinfo) {
    return m->lkups_cnt == lkups_cnt && m->lkups != nullptr &&
           std::memcmp(m->lkups, lkups, static_cast<size_t>(lkups_cnt) * sizeof(halv_adv_lkup_elem)) == 0 &&
           m->rule_info.sw_act_flag == rinfo->sw_act_flag && m->rule_info.tun_type == rinfo->tun_type &&
           m->rule_info.vlan_type == rinfo->vlan_type;
}

// Whether the rule forwards to the VSI (through its list, or directly).
bool AdvRuleForwardsTo(const halv_adv_fltr_mgmt_list_entry* m, uint16_t handle) {
    // In list form the bitmap decides, since sw_act_vsi_handle then still names just the VSI that
    // the rule began with. In every other form that handle is compared, queue and drop rules
    // included.
    if (m->rule_info.sw_act_fltr_act == HALV_FWD_TO_VSI_LIST)
        return m->vsi_list_info != nullptr && AdvRuleMapHas(m->vsi_list_info, handle);
    return m->rule_info.sw_act_vsi_handle == handle;
}

// The entry must already be off its rule list, because its link is freed along with it. The copied
// lookups go first, as the pointer to them is inside the entry.
void AdvRuleFreeEntry(halv_hw* hw, halv_adv_fltr_mgmt_list_entry* m) {
    halv_free(hw, m->lkups);
    halv_free(hw, m);
}

// The position of the highest set bit, 0 for 0.
uint32_t AdvRuleHighestBit(uint32_t value) {
    uint32_t position = 0;
    while (value > 1) {
        value >>= 1;
        ++position;
    }
    return position;
}

}  // namespace

// Walks the rule list of one recipe and returns the first entry that AdvRuleSame accepts. Null
// means either bad arguments or no match. It takes no lock itself, and the result points at the
// live list entry, so it is good only until that entry is removed.
halv_adv_fltr_mgmt_list_entry* halv_find_adv_rule_entry(halv_hw* hw, const halv_adv_lkup_elem* lkups,
                                                        uint16_t lkups_cnt, uint16_t recp_id,
                                                        const halv_adv_rule_info* rinfo) {
    if (hw == nullptr || hw->switch_info == nullptr || hw->switch_info->recp_list == nullptr || lkups == nullptr ||
        rinfo == nullptr || recp_id >= HALV_MAX_NUM_RECIPES)
        return nullptr;
    halv_sw_recipe* recp = &hw->switch_info->recp_list[recp_id];
    // A rule list of filters holds no advanced rule.
    if (recp->adv_rule == 0 || AdvRuleListEmpty(&recp->filt_rules)) return nullptr;
    for (halv_list_entry* link = recp->filt_rules.next; link != &recp->filt_rules; link = link->next) {
        halv_adv_fltr_mgmt_list_entry* m = AdvRuleOf(link);
        if (AdvRuleSame(m, lkups, lkups_cnt, rinfo)) return m;
    }
    return nullptr;
}

// Adds one more VSI to an existing rule. A rule that already has a list just gets a new member; a
// rule for a single VSI is first converted to list form. halv_add_adv_rule passes the entry's own
// rule_info as cur_fltr, so the changes made to it here are changes to the tracked rule.
int32_t halv_adv_add_update_vsi_list(halv_hw* hw, halv_adv_fltr_mgmt_list_entry* m_entry,
                                     halv_adv_rule_info* cur_fltr, const halv_adv_rule_info* new_fltr) {
    if (hw == nullptr || m_entry == nullptr || cur_fltr == nullptr || new_fltr == nullptr) return HALV_ERR_PARAM;
    const uint32_t cur_act = cur_fltr->sw_act_fltr_act, new_act = new_fltr->sw_act_fltr_act;
    // A rule that sends to a queue or a queue group, or that drops, has no VSI list to grow, so a
    // second add with the same lookups ends here.
    if (cur_act == HALV_FWD_TO_Q || cur_act == HALV_FWD_TO_QGRP || cur_act == HALV_DROP_PACKET)
        return HALV_ERR_NOT_IMPL;
    if ((cur_act == HALV_FWD_TO_VSI || cur_act == HALV_FWD_TO_VSI_LIST) &&
        (new_act == HALV_FWD_TO_Q || new_act == HALV_FWD_TO_QGRP))
        return HALV_ERR_NOT_IMPL;

    int32_t status = HALV_SUCCESS;
    const uint16_t new_handle = new_fltr->sw_act_vsi_handle;
    if (m_entry->vsi_count > 1 || m_entry->vsi_list_info != nullptr) {
        if (m_entry->vsi_list_info == nullptr) return HALV_ERR_CFG;
        // A VSI already in the list is refused before the firmware is called, which keeps
        // vsi_count equal to the number of members.
        if (AdvRuleMapHas(m_entry->vsi_list_info, new_handle)) return HALV_ERR_ALREADY_EXISTS;
        // The false argument adds the handle; the removal path passes true to the same call. The
        // bitmap is changed only after the firmware has accepted the update.
        status = halv_update_vsi_list_rule(hw, &new_handle, 1, cur_fltr->sw_act_fwd_id, false,
                                           halv_aqc_opc_update_sw_rules, HALV_SW_LKUP_ADV_LIST);
        if (status != HALV_SUCCESS) return status;
        AdvRuleMapSet(m_entry->vsi_list_info, new_handle);
    } else {
        // For VSI rules both ids are hardware VSI numbers, filled in by halv_add_adv_rule, so
        // equal ids mean the same VSI is being added twice.
        if (cur_fltr->sw_act_fwd_id == new_fltr->sw_act_fwd_id) return HALV_ERR_ALREADY_EXISTS;
        uint16_t list_id = 0;
        status = AdvRuleVsiListRes(hw, kAdvRuleOpcAllocRes, &list_id);
        if (status != HALV_SUCCESS) return status;
        // The VSI already served goes into the new list with the new one. The list is filled
        // before the rule is pointed at it, so the first VSI is a member from the moment the rule
        // switches over.
        const uint16_t handles[2] = {cur_fltr->sw_act_vsi_handle, new_handle};
        status = halv_update_vsi_list_rule(hw, handles, 2, list_id, false, halv_aqc_opc_add_sw_rules,
                                           HALV_SW_LKUP_ADV_LIST);
        if (status != HALV_SUCCESS) return status;
        // The rule keeps its id and only its action changes, so a rule id handed out earlier still
        // finds it.
        status = AdvRuleRewrite(hw, HALV_FWD_TO_VSI_LIST, cur_fltr->sw_act_flag, cur_fltr->rule_id, list_id,
                                cur_fltr->sw_act_vsi_handle);
        if (status != HALV_SUCCESS) return status;
        // From here sw_act_fwd_id holds a list id instead of a VSI number. Both fields change
        // together, and only once the firmware has taken the rewrite, because later calls read the
        // id according to the action.
        cur_fltr->sw_act_fltr_act = HALV_FWD_TO_VSI_LIST;
        cur_fltr->sw_act_fwd_id = list_id;
        // The driver's own record of who is in the list. Bits are set into it with OR, so this
        // needs halv_malloc to return zeroed memory.
        auto* map = static_cast<halv_vsi_list_map_info*>(halv_malloc(hw, sizeof(halv_vsi_list_map_info)));
        if (map != nullptr) {
            map->vsi_list_id = list_id;
            map->ref_cnt = 1;
            AdvRuleMapSet(map, handles[0]);
            AdvRuleMapSet(map, handles[1]);
            halv_list_add_tail(&map->list_entry, &hw->switch_info[0].vsi_list_map_head);
        }
        m_entry->vsi_list_info = map;
    }
    // Reached only after a successful add: a rule for one VSI goes from 1 to 2 at conversion, then
    // to 3 with the next member.
    ++m_entry->vsi_count;
    return HALV_SUCCESS;
}

// Checks the lookups, obtains a recipe for them, then either joins an existing rule with equal
// lookups or builds a new element, sends it and tracks it. The caller's rinfo is changed on the
// way: sw_act_fwd_id and sw_act_src may be overwritten. The optional result in added is filled
// only on success.
int32_t halv_add_adv_rule(halv_hw* hw, const halv_adv_lkup_elem* lkups, uint16_t lkups_cnt,
                          halv_adv_rule_info* rinfo, halv_rule_query_data* added) {
    if (hw == nullptr || rinfo == nullptr || hw->switch_info == nullptr || hw->switch_info->recp_list == nullptr)
        return HALV_ERR_PARAM;
    halv_switch_info* sw = hw->switch_info;
    // Done once per switch_info, on the first call, and before the lookups are checked, so even a
    // call refused for its lookups leaves the bitmap initialised.
    if (sw->prof_res_bm_init == 0) {
        sw->prof_res_bm_init = 1;
        halv_init_prof_result_bitmap(hw);
    }
    if (lkups == nullptr || lkups_cnt == 0) return HALV_ERR_PARAM;
    // Counts the non-zero m_raw words over all lookups: one lookup with 3 and another with 2 give
    // 5. Zero is refused because nothing would be matched, and more than HALV_MAX_CHAIN_WORDS
    // because the chain has no room.
    uint32_t words = 0;
    for (uint16_t i = 0; i < lkups_cnt; ++i)
        for (uint32_t j = 0; j < HALV_MAX_CHAIN_WORDS; ++j)
            if (lkups[i].m_raw[j] != 0) ++words;
    if (words == 0) return HALV_ERR_PARAM;
    if (words > HALV_MAX_CHAIN_WORDS) return HALV_ERR_MAX_LIMIT;

    const uint8_t* pkt = nullptr;
    uint16_t pkt_len = 0;
    const halv_dummy_pkt_offsets* offsets = nullptr;
    // Chooses the template packet for these lookups and this tunnel type. Its offsets table says
    // where each protocol header starts and ends with HALV_PROTOCOL_LAST, which the searches
    // further down rely on to stop.
    halv_find_dummy_packet(lkups, lkups_cnt, rinfo->tun_type, &pkt, &pkt_len, &offsets);

    const uint32_t act = rinfo->sw_act_fltr_act;
    // A VSI list cannot be requested directly. That form arises only when another VSI joins an
    // existing rule.
    if (act > HALV_DROP_PACKET || act == HALV_FWD_TO_VSI_LIST) return HALV_ERR_CFG;
    const uint16_t handle = rinfo->sw_act_vsi_handle;
    if (!halv_is_vsi_valid(hw, handle)) return HALV_ERR_PARAM;
    const uint16_t vsi_num = halv_get_hw_vsi_num(hw, handle);
    // The hardware number is stored, not the handle, because both the duplicate test in
    // halv_adv_add_update_vsi_list and the rule itself work with it.
    if (act == HALV_FWD_TO_VSI) rinfo->sw_act_fwd_id = vsi_num;
    if ((rinfo->sw_act_flag & kAdvRuleTxFlag) != 0) rinfo->sw_act_src = vsi_num;

    uint16_t rid = 0;
    // The recipe must come first: its id selects the rule list to search and is also written into
    // the element.
    int32_t status = halv_add_adv_recipe(hw, lkups, lkups_cnt, rinfo, &rid);
    if (status != HALV_SUCCESS) return status;
    halv_sw_recipe* recp = &sw->recp_list[rid];
    // A recipe that serves filters cannot take advanced rules into its rule list.
    if (recp->adv_rule == 0 && !AdvRuleListEmpty(&recp->filt_rules)) return HALV_ERR_CFG;

    halv_acquire_lock(&recp->filt_rule_lock);
    halv_adv_fltr_mgmt_list_entry* m = halv_find_adv_rule_entry(hw, lkups, lkups_cnt, rid, rinfo);
    halv_release_lock(&recp->filt_rule_lock);
    if (m != nullptr) {
        // An equal rule exists, so no new element is sent. Only its set of VSIs grows, and the
        // caller gets the id of the shared rule.
        status = halv_adv_add_update_vsi_list(hw, m, &m->rule_info, rinfo);
        if (status == HALV_SUCCESS && added != nullptr) {
            added->rid = rid;
            added->rule_id = m->rule_info.rule_id;
            added->vsi_handle = handle;
        }
        return status;
    }

    // The element is the fixed header followed directly by the whole dummy packet.
    const uint32_t rule_sz = HALV_SW_RULE_RX_TX_HDR_SIZE + pkt_len;
    auto* s_rule = static_cast<uint8_t*>(halv_malloc(hw, rule_sz));
    if (s_rule == nullptr) return HALV_ERR_NO_MEMORY;
    // Without valid flags from the caller both flag bits are set; with them, only those two bits
    // are taken over.
    uint32_t act_word = rinfo->act_flags_valid != 0 ? (rinfo->act_flags & kAdvRuleActFlags) : kAdvRuleActFlags;
    switch (act) {
        case HALV_FWD_TO_VSI:
            // The parts occupy separate bits, so adding them equals OR. VSI number 5 with both
            // flags gives 0x50 + 0x20000 + 0xC = 0x2005C.
            act_word += ((static_cast<uint32_t>(vsi_num) << 4) & kAdvRuleActVsiIdMask) + kAdvRuleActValidBit;
            break;
        case HALV_FWD_TO_Q:
            // Queue 3 with both flags gives 0x30 | 0x1 | 0xC = 0x3D.
            act_word |= ((static_cast<uint32_t>(rinfo->sw_act_fwd_id) << 4) & kAdvRuleActQIndexMask) | kAdvRuleActQueue;
            break;
        case HALV_FWD_TO_QGRP:
            // The group size is stored as its logarithm in the three bits from 15 up: 8 queues
            // give 3, which adds 0x18000. A size that is not a power of two is rounded down, so 6
            // is encoded like 4.
            act_word |= ((static_cast<uint32_t>(rinfo->sw_act_fwd_id) << 4) & kAdvRuleActQIndexMask) |
                        kAdvRuleActQueue | (AdvRuleHighestBit(rinfo->sw_act_qgrp_size) & 7) << 15;
            break;
        default:
            act_word |= kAdvRuleActDrop;
            break;
    }
    // A receive rule is bound to the logical port of the first port, or to 0 when there is no port
    // info. A transmit rule uses sw_act_src, which was set above to the VSI number if the transmit
    // flag is on.
    if (rinfo->rx != 0) {
        AdvRulePut16(s_rule + kAdvRuleOffType, HALV_AQC_SW_RULES_T_LKUP_RX);
        AdvRulePut16(s_rule + kAdvRuleOffSource, hw->port_info != nullptr ? hw->port_info[0].lport : 0);
    } else {
        AdvRulePut16(s_rule + kAdvRuleOffType, HALV_AQC_SW_RULES_T_LKUP_TX);
        AdvRulePut16(s_rule + kAdvRuleOffSource, rinfo->sw_act_src);
    }
    AdvRulePut16(s_rule + kAdvRuleOffRecipe, rid);
    AdvRulePut32(s_rule + kAdvRuleOffAction, act_word);

    // The loop runs once. It gives every failing step a common way out, so that the element buffer
    // is freed in one place.
    do {
        // Has to run before the port and VLAN type are patched in, since it is the step that puts
        // the packet into the element.
        status = halv_fill_adv_dummy_packet(lkups, lkups_cnt, s_rule, pkt, pkt_len, offsets);
        if (status != HALV_SUCCESS) break;
        uint8_t* hdr = s_rule + HALV_SW_RULE_RX_TX_HDR_SIZE;

        // The UDP tunnel types carry the open tunnel port as the outer UDP destination port.
        uint32_t tnl = HALV_TNL_ANY;
        switch (rinfo->tun_type) {
            case HALV_SW_TUN_VXLAN_GPE:
            case HALV_SW_TUN_VXLAN:
            case HALV_SW_TUN_VXLAN_VLAN:
            case HALV_SW_TUN_UDP:
                tnl = HALV_TNL_VXLAN;
                break;
            case HALV_SW_TUN_GENEVE:
            case HALV_SW_TUN_GENEVE_VLAN:
                tnl = HALV_TNL_GENEVE;
                break;
            default:
                break;
        }
        if (tnl != HALV_TNL_ANY) {
            uint16_t port = 0;
            // The port depends on what is open at this moment. With none open the rule cannot be
            // expressed, and nothing is sent to the firmware.
            if (!halv_get_open_tunnel_port(hw, tnl, &port)) {
                status = HALV_ERR_CFG;
                break;
            }
            const halv_dummy_pkt_offsets* at = offsets;
            while (at->type != HALV_PROTOCOL_LAST && at->type != HALV_UDP_OF) ++at;
            if (at->type == HALV_PROTOCOL_LAST) {
                status = HALV_ERR_CFG;
                break;
            }
            // The UDP destination port follows the 2-byte source port, hence the 2. Port 4789 is
            // 0x12B5 and is stored as 12 B5.
            AdvRulePutBe16(hdr + at->offset + 2, port);
        }
        // The requested VLAN type replaces the first two bytes at the outer VLAN position. A dummy
        // packet without such a header is refused, as there is no place to write it.
        if (rinfo->vlan_type != 0 && halv_is_dvm_ena(hw)) {
            const halv_dummy_pkt_offsets* at = offsets;
            while (at->type != HALV_PROTOCOL_LAST && at->type != HALV_VLAN_OFOS) ++at;
            if (at->type == HALV_PROTOCOL_LAST) {
                status = HALV_ERR_CFG;
                break;
            }
            AdvRulePutBe16(hdr + at->offset, rinfo->vlan_type);
        }

        status = halv_aq_sw_rules(hw, s_rule, static_cast<uint16_t>(rule_sz), 1, halv_aqc_opc_add_sw_rules, nullptr);
        if (status != HALV_SUCCESS) break;

        // From here on the firmware holds the rule: without its entry it is not tracked.
        auto* entry =
            static_cast<halv_adv_fltr_mgmt_list_entry*>(halv_malloc(hw, sizeof(halv_adv_fltr_mgmt_list_entry)));
        if (entry == nullptr) {
            status = HALV_ERR_NO_MEMORY;
            break;
        }
        // The entry keeps its own copy, so the caller's array may go away after the call. Later
        // searches and removals compare against this copy.
        entry->lkups = static_cast<halv_adv_lkup_elem*>(
            halv_memdup(hw, lkups, static_cast<uint64_t>(lkups_cnt) * sizeof(halv_adv_lkup_elem), 0));
        if (entry->lkups == nullptr) {
            halv_free(hw, entry);
            status = HALV_ERR_NO_MEMORY;
            break;
        }
        entry->lkups_cnt = lkups_cnt;
        // Copied after sw_act_fwd_id and sw_act_src were filled in, so the entry holds the
        // resolved values.
        entry->rule_info = *rinfo;
        // The index is read back from the element after the add command. Rewrites and the removal
        // use it to name the rule.
        entry->rule_info.rule_id = static_cast<uint16_t>(s_rule[kAdvRuleOffIndex] | s_rule[kAdvRuleOffIndex + 1] << 8);
        // Counts VSIs only. Rules for queues, queue groups and drops stay at 0.
        entry->vsi_count = act == HALV_FWD_TO_VSI ? 1 : 0;
        // The flag and the new link change under one lock. The flag marks the list as holding
        // advanced rules; halv_find_adv_rule_entry does not search a list without it.
        halv_acquire_lock(&recp->filt_rule_lock);
        recp->adv_rule = 1;
        halv_list_add_tail(&entry->list_entry, &recp->filt_rules);
        halv_release_lock(&recp->filt_rule_lock);
        if (added != nullptr) {
            // These three values are what halv_rem_adv_rule_by_id needs to take this VSI off the
            // rule again.
            added->rid = rid;
            added->rule_id = entry->rule_info.rule_id;
            added->vsi_handle = handle;
        }
    } while (false);
    halv_free(hw, s_rule);
    return status;
}

// Finds the rule by its lookups and takes one VSI off it. In list form the rule survives while two
// or more VSIs remain, turns back into a plain VSI rule at one, and is removed when none remain. A
// rule in another form is removed whole.
int32_t halv_rem_adv_rule(halv_hw* hw, const halv_adv_lkup_elem* lkups, uint16_t lkups_cnt,
                          halv_adv_rule_info* rinfo) {
    if (hw == nullptr || lkups == nullptr || rinfo == nullptr || hw->switch_info == nullptr ||
        hw->switch_info->recp_list == nullptr)
        return HALV_ERR_PARAM;
    // The recipe is found again from its content: the words of the lookups first, then the words
    // derived from rinfo. The tunnel type and flags must therefore be the same as when the rule
    // was added.
    halv_prot_lkup_ext words{};
    int32_t status = halv_adv_lkup_words(lkups, lkups_cnt, &words);
    if (status != HALV_SUCCESS) return status;
    status = halv_adv_add_flag_words(hw, rinfo, &words);
    if (status != HALV_SUCCESS) return status;
    const uint16_t rid = halv_find_recp(hw, &words);
    if (rid >= HALV_MAX_NUM_RECIPES) return HALV_ERR_PARAM;
    halv_sw_recipe* recp = &hw->switch_info->recp_list[rid];
    halv_adv_fltr_mgmt_list_entry* m = halv_find_adv_rule_entry(hw, lkups, lkups_cnt, rid, rinfo);
    // A rule that is not there counts as already removed.
    if (m == nullptr) return HALV_SUCCESS;

    // Stays true for rules without a VSI list, which skip the block below.
    bool remove_rule = true;
    if (m->rule_info.sw_act_fltr_act == HALV_FWD_TO_VSI_LIST) {
        halv_acquire_lock(&recp->filt_rule_lock);
        const uint16_t handle = rinfo->sw_act_vsi_handle;
        do {
            if (m->vsi_count == 0) {
                status = HALV_ERR_PARAM;
                break;
            }
            // The handle must be a member. Otherwise vsi_count would drop for a VSI that was never
            // counted.
            if (m->vsi_list_info == nullptr || !AdvRuleMapHas(m->vsi_list_info, handle)) {
                status = HALV_ERR_DOES_NOT_EXIST;
                break;
            }
            const uint16_t list_id = m->rule_info.sw_act_fwd_id;
            status = halv_update_vsi_list_rule(hw, &handle, 1, list_id, true, halv_aqc_opc_update_sw_rules,
                                               HALV_SW_LKUP_ADV_LIST);
            if (status != HALV_SUCCESS) break;
            // Count and bitmap follow the firmware, so a failed update leaves both as they were.
            --m->vsi_count;
            AdvRuleMapClear(m->vsi_list_info, handle);
            if (m->vsi_count != 1) {
                // With two or more VSIs left the rule stays; with none it goes.
                remove_rule = m->vsi_count == 0;
                break;
            }
            // One VSI is left, and the bitmap is the only record of which. With handles 3 and 7 in
            // the list and 3 removed, this yields 7.
            const uint16_t rem = AdvRuleMapFirst(m->vsi_list_info);
            if (rem >= HALV_MAX_VSI || !halv_is_vsi_valid(hw, rem)) {
                status = HALV_ERR_OUT_OF_RANGE;
                break;
            }
            // The last member is taken out of the list too, since the list itself is about to be
            // freed.
            status = halv_update_vsi_list_rule(hw, &rem, 1, list_id, true, halv_aqc_opc_update_sw_rules,
                                               HALV_SW_LKUP_ADV_LIST);
            if (status != HALV_SUCCESS) break;
            const uint16_t rem_num = halv_get_hw_vsi_num(hw, rem);
            // The rule must stop using the list before the list id is released below, or it would
            // forward to a list that no longer exists.
            status = AdvRuleRewrite(hw, HALV_FWD_TO_VSI, m->rule_info.sw_act_flag, m->rule_info.rule_id, rem_num, rem);
            if (status != HALV_SUCCESS) {
                halv_debug(hw, 0x2000, "Failed to update pkt fwd rule to FWD_TO_VSI on HW VSI %d, error %d\n", rem_num,
                           status);
                break;
            }
            // Puts the entry back into the state of a rule added for this one VSI, with a hardware
            // number in sw_act_fwd_id, so another VSI can later start a new list from it.
            m->rule_info.sw_act_fltr_act = HALV_FWD_TO_VSI;
            m->rule_info.sw_act_fwd_id = rem_num;
            m->rule_info.sw_act_vsi_handle = rem;
            halv_vsi_list_map_info* map = m->vsi_list_info;
            if (map->ref_cnt > 0) --map->ref_cnt;
            uint16_t free_id = list_id;
            status = AdvRuleVsiListRes(hw, kAdvRuleOpcFreeRes, &free_id);
            if (status != HALV_SUCCESS) {
                halv_debug(hw, 0x2000, "Failed to remove VSI list %d, error %d\n", list_id, status);
                break;
            }
            // The record is unlinked and freed only after the firmware has released the id, and
            // the pointer is cleared because its presence marks a rule as having a list.
            halv_list_del(&map->list_entry);
            halv_free(hw, map);
            m->vsi_list_info = nullptr;
            remove_rule = false;
        } while (false);
        halv_release_lock(&recp->filt_rule_lock);
        // Leaves on an error, or when VSIs remain. Only a list rule that lost all its VSIs goes on
        // to full removal.
        if (status != HALV_SUCCESS || !remove_rule) return status;
    }

    // The whole rule goes: a removal element with its rule index.
    uint8_t s_rule[HALV_SW_RULE_RX_TX_HDR_SIZE] = {};
    // Only the header is sent, without a dummy packet, because the rule index is enough to
    // identify the rule.
    AdvRulePut16(s_rule + kAdvRuleOffIndex, m->rule_info.rule_id);
    status = halv_aq_sw_rules(hw, s_rule, sizeof(s_rule), 1, halv_aqc_opc_remove_sw_rules, nullptr);
    // If the firmware no longer knows the rule, the entry is dropped as well, but the caller still
    // receives HALV_ERR_DOES_NOT_EXIST.
    if (status == HALV_SUCCESS || status == HALV_ERR_DOES_NOT_EXIST) {
        halv_acquire_lock(&recp->filt_rule_lock);
        // Unlink first, then free. The lkups argument may be this entry's own array, as it is when
        // called from the two functions below, so neither may be read after the free.
        halv_list_del(&m->list_entry);
        AdvRuleFreeEntry(hw, m);
        // With the last rule gone the recipe is no longer marked as advanced.
        // halv_rem_adv_rule_for_vsi also reads this flag to end its walk.
        if (halv_list_empty(&recp->filt_rules)) recp->adv_rule = 0;
        halv_release_lock(&recp->filt_rule_lock);
    }
    return status;
}

// Removes a VSI from a rule named by recipe id and rule id, as reported in added by
// halv_add_adv_rule. It only locates the entry and leaves the work to halv_rem_adv_rule.
int32_t halv_rem_adv_rule_by_id(halv_hw* hw, const halv_rule_query_data* remove_entry) {
    if (hw == nullptr || remove_entry == nullptr || hw->switch_info == nullptr ||
        hw->switch_info->recp_list == nullptr || remove_entry->rid >= HALV_MAX_NUM_RECIPES)
        return HALV_ERR_PARAM;
    halv_sw_recipe* recp = &hw->switch_info->recp_list[remove_entry->rid];
    if (recp->recp_created == 0) return HALV_ERR_PARAM;
    if (AdvRuleListEmpty(&recp->filt_rules) || recp->adv_rule == 0) return HALV_ERR_DOES_NOT_EXIST;
    for (halv_list_entry* link = recp->filt_rules.next; link != &recp->filt_rules; link = link->next) {
        halv_adv_fltr_mgmt_list_entry* m = AdvRuleOf(link);
        if (m->rule_info.rule_id != remove_entry->rule_id) continue;
        // A copy is needed: the handle is replaced by the VSI to remove, and writing that into the
        // entry would alter the tracked rule.
        halv_adv_rule_info rinfo = m->rule_info;
        rinfo.sw_act_vsi_handle = remove_entry->vsi_handle;
        // Returns at once, because the entry and its link may have been freed by the call.
        return halv_rem_adv_rule(hw, m->lkups, m->lkups_cnt, &rinfo);
    }
    return HALV_ERR_DOES_NOT_EXIST;
}

// Takes one VSI off every advanced rule that forwards to it, recipe by recipe. Rules shared with
// other VSIs shrink, and the rest are removed.
int32_t halv_rem_adv_rule_for_vsi(halv_hw* hw, uint16_t vsi_handle) {
    if (hw == nullptr || hw->switch_info == nullptr || hw->switch_info->recp_list == nullptr) return HALV_ERR_PARAM;
    for (uint32_t i = 0; i < HALV_MAX_NUM_RECIPES; ++i) {
        halv_sw_recipe* recp = &hw->switch_info->recp_list[i];
        if (recp->recp_created == 0 || recp->adv_rule == 0 || AdvRuleListEmpty(&recp->filt_rules)) continue;
        halv_list_entry* link = recp->filt_rules.next;
        while (link != &recp->filt_rules) {
            // The entry may go with its removal: the next one is taken first.
            halv_list_entry* next = link->next;
            halv_adv_fltr_mgmt_list_entry* m = AdvRuleOf(link);
            // Rules for other VSIs are passed over, so the handle given to halv_rem_adv_rule
            // belongs to the rule.
            if (AdvRuleForwardsTo(m, vsi_handle)) {
                halv_adv_rule_info rinfo = m->rule_info;
                rinfo.sw_act_vsi_handle = vsi_handle;
                const int32_t status = halv_rem_adv_rule(hw, m->lkups, m->lkups_cnt, &rinfo);
                // The first failure ends the whole pass. Removals made so far stay in effect, and
                // the remaining rules are not visited.
                if (status != HALV_SUCCESS) return status;
                // The last rule of the recipe went: its list head is empty again.
                if (recp->adv_rule == 0) break;
            }
            link = next;
        }
    }
    return HALV_SUCCESS;
}
