// 100G shared code: the recipe commands, the switch-rule commands, the lookup element a filter
// becomes, and the VSI-list and prune-list rules.
#include <cstring>

#include "halv_common.h"
#include "halv_controlq.h"
#include "halv_osdep.h"
#include "halv_switch.h"

namespace {

constexpr uint16_t kSwRuleOpcAddRecipe = 0x0290;
constexpr uint16_t kSwRuleOpcMapRecipeToProfile = 0x0291;
constexpr uint16_t kSwRuleOpcGetRecipe = 0x0292;
constexpr uint16_t kSwRuleOpcGetRecipeToProfile = 0x0293;
constexpr uint16_t kSwRuleOpcAllocRes = 0x0208;

// Firmware return code of an element that does not exist.
constexpr uint32_t kSwRuleRcNoEntry = 2;

// The 16-byte header every filter rule starts from: destination and source 02:00:00:00:00:00,
// TPID 0x8100, VLAN 0.
constexpr uint8_t kSwRuleDummyEthHdr[HALV_DUMMY_ETH_HDR_LEN] = {0x02, 0, 0, 0, 0, 0, 0x02, 0,
                                                                0,    0, 0, 0, 0x81, 0, 0, 0};

// Action-word bits of a lookup rule.
constexpr uint32_t kSwRuleActLbEnable = 0x4;
constexpr uint32_t kSwRuleActLanEnable = 0x8;
// Ten ID bits at positions 4 to 13: ID 0x25 becomes 0x250 in the action word.
constexpr uint32_t kSwRuleActVsiIdMask = 0x3FF0;
// Eleven bits, 4 to 14. Bit 14 is also kSwRuleActVsiList, so that bit has a different meaning in
// queue actions than in VSI ones.
constexpr uint32_t kSwRuleActQIndexMask = 0x7FF0;
constexpr uint32_t kSwRuleActVsiList = 0x4000;
constexpr uint32_t kSwRuleActValidBit = 0x20000;
constexpr uint32_t kSwRuleActQueue = 0x1;
constexpr uint32_t kSwRuleActDrop = 0x60000;
constexpr uint32_t kSwRuleActPrune = 0x18002;
constexpr uint16_t kSwRuleVlanTpid = 0x8100;
// One past the highest 12-bit VLAN ID, so it doubles as the mark for a rule without a VLAN.
constexpr uint16_t kSwRuleMaxVlanId = 4096;

// Element offsets of a lookup rule.
constexpr uint32_t kSwRuleOffType = 0;
constexpr uint32_t kSwRuleOffRecipe = 4;
constexpr uint32_t kSwRuleOffSource = 6;
constexpr uint32_t kSwRuleOffAction = 8;
constexpr uint32_t kSwRuleOffIndex = 12;
constexpr uint32_t kSwRuleOffHdrLen = 14;
// The packet header follows the fixed part, so a buffer for an add or update needs 16 bytes plus
// HALV_DUMMY_ETH_HDR_LEN.
constexpr uint32_t kSwRuleOffHdr = 16;

// Stores the low byte first on any host: 0x0290 is written as 90 02.
void SwRulePut16(uint8_t* p, uint16_t value) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}
void SwRulePut32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}
// Packet header fields go high byte first: 0x8100 is written as 81 00.
void SwRulePutBe16(uint8_t* p, uint16_t value) {
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}
// Gives the value in host order; callers choose the byte order when they store it in the rule.
uint16_t SwRuleData16(const halv_fltr_info* f_info, uint32_t offset) {
    uint16_t value = 0;
    std::memcpy(&value, f_info->l_data + offset, sizeof(value));
    return value;
}

// The port whose VEB flag decides a transmit rule's LAN enable.
uint32_t SwRulePortIndex(halv_hw* hw, const halv_fltr_info* f_info) {
    if (hw->per_port_switch == 0) return 0;
    // A logical port outside the port records has no flag of its own: port 0's is used.
    if (f_info->src_id == HALV_SRC_ID_LPORT) return f_info->src < HALV_MAX_PORTS ? f_info->src : 0;
    const halv_vsi_ctx* vsi = halv_get_vsi_ctx(hw, f_info->vsi_handle);
    if (vsi == nullptr || hw->port_info == nullptr) return 0;
    // port_info is read past its first record only on a multi-port device.
    const uint32_t records = hw->is_multi_port != 0 ? HALV_MAX_PORTS : 1;
    for (uint32_t i = 0; i < records; ++i) {
        if ((hw->ena_lports >> i & 1) != 0 && hw->port_info[i].sw_id == vsi->info[2]) return i;
    }
    // No enabled port matched the VSI's switch, so port 0's flag decides.
    return 0;
}

// Whether a transmit rule of this lookup type reaches the LAN on a port in VEB mode.
bool SwRuleLanOnVeb(const halv_fltr_info* f_info) {
    switch (f_info->lkup_type) {
        case HALV_SW_LKUP_ETHERTYPE:
        case HALV_SW_LKUP_PROMISC:
        case HALV_SW_LKUP_VLAN:
        case HALV_SW_LKUP_DFLT:
        case HALV_SW_LKUP_ETHERTYPE_MAC:
        case HALV_SW_LKUP_PROMISC_VLAN:
            return true;
        case HALV_SW_LKUP_MAC:
        case HALV_SW_LKUP_MAC_VLAN:
            // The lowest bit of the first address byte marks a group address: 01:00:5e:00:00:01
            // and broadcast pass, 02:00:00:00:00:01 does not.
            return (f_info->l_data[0] & 0x01) != 0;  // a multicast destination
        default:
            return false;
    }
}

// The position of the highest set bit, 0 for 0.
uint32_t SwRuleHighestBit(uint32_t value) {
    // Counts the shifts needed to reach 1: 8 gives 3, and 5 gives 2.
    uint32_t position = 0;
    while (value > 1) {
        value >>= 1;
        ++position;
    }
    return position;
}

}  // namespace

// ---- recipes ----

int32_t halv_aq_add_recipe(halv_hw* hw, const void* s_recipe_list, uint16_t num_recipes, halv_send_details* cd) {
    halv_debug(hw, 0x1, "%s\n", "halv_aq_add_recipe");
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, kSwRuleOpcAddRecipe);
    // The flag marks a buffer that the firmware reads. The get commands leave it off.
    desc.flags |= HALV_AQ_FLAG_RD;
    SwRulePut16(desc.params, num_recipes);
    return halv_aq_send_cmd(hw, &desc, const_cast<void*>(s_recipe_list),
                            static_cast<uint16_t>(num_recipes * HALV_RECIPE_ELEM_SIZE), cd);
}

int32_t halv_aq_get_recipe(halv_hw* hw, void* buf, uint16_t* num_recipes, uint16_t recipe_root,
                           halv_send_details* cd) {
    halv_debug(hw, 0x1, "%s\n", "halv_aq_get_recipe");
    // The caller must pass the full element count and provide a buffer of that size. The count is
    // overwritten below with the descriptor's value, even when the command fails, so set it again
    // before another call.
    if (*num_recipes != HALV_MAX_NUM_RECIPE_ELEMS) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, kSwRuleOpcGetRecipe);
    SwRulePut16(desc.params + 2, recipe_root);
    const int32_t status =
        halv_aq_send_cmd(hw, &desc, buf, static_cast<uint16_t>(*num_recipes * HALV_RECIPE_ELEM_SIZE), cd);
    *num_recipes = static_cast<uint16_t>(desc.params[0] | desc.params[1] << 8);
    return status;
}

int32_t halv_aq_map_recipe_to_profile(halv_hw* hw, uint32_t profile_id, const uint8_t r_bitmap[8],
                                      halv_send_details* cd) {
    halv_debug(hw, 0x1, "%s\n", "halv_aq_map_recipe_to_profile");
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, kSwRuleOpcMapRecipeToProfile);
    SwRulePut16(desc.params, static_cast<uint16_t>(profile_id));
    // The eight bitmap bytes travel in the descriptor itself, so no buffer is sent.
    std::memcpy(desc.params + 8, r_bitmap, 8);
    return halv_aq_send_cmd(hw, &desc, nullptr, 0, cd);
}

int32_t halv_aq_get_recipe_to_profile(halv_hw* hw, uint32_t profile_id, uint8_t r_bitmap[8], halv_send_details* cd) {
    halv_debug(hw, 0x1, "%s\n", "halv_aq_get_recipe_to_profile");
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, kSwRuleOpcGetRecipeToProfile);
    SwRulePut16(desc.params, static_cast<uint16_t>(profile_id));
    const int32_t status = halv_aq_send_cmd(hw, &desc, nullptr, 0, cd);
    // On failure the caller's bitmap keeps its earlier contents.
    if (status == HALV_SUCCESS) std::memcpy(r_bitmap, desc.params + 8, 8);
    return status;
}

int32_t halv_alloc_recipe(halv_hw* hw, uint16_t* rid) {
    uint8_t buf[sizeof(halv_res_buf)] = {};
    // The request holds the resource type at byte 0 and a count of one at byte 2; the allocated
    // recipe ID is read back from byte 4. On failure rid is left unchanged.
    SwRulePut16(buf, HALV_AQC_RES_TYPE_RECIPE | HALV_AQC_RES_TYPE_FLAG_SHARED);
    SwRulePut16(buf + 2, 1);
    const int32_t status = halv_aq_alloc_free_res(hw, 1, buf, sizeof(buf), kSwRuleOpcAllocRes, nullptr);
    if (status == HALV_SUCCESS) *rid = static_cast<uint16_t>(buf[4] | buf[5] << 8);
    return status;
}

// ---- switch rules ----

int32_t halv_aq_sw_rules(halv_hw* hw, void* rule_list, uint16_t rule_list_sz, uint16_t num_rules, uint16_t opc,
                         halv_send_details* cd) {
    halv_debug(hw, 0x1, "%s\n", "halv_aq_sw_rules");
    if (opc != halv_aqc_opc_add_sw_rules && opc != halv_aqc_opc_update_sw_rules &&
        opc != halv_aqc_opc_remove_sw_rules) {
        return HALV_ERR_PARAM;
    }
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, opc);
    desc.flags |= HALV_AQ_FLAG_RD;
    SwRulePut16(desc.params, num_rules);
    const int32_t status = halv_aq_send_cmd(hw, &desc, rule_list, rule_list_sz, cd);
    // Only an update or a remove can report a missing element this way, which lets callers tell a
    // rule that is already gone from other failures. A failed add returns the send status as it
    // is.
    if (status != HALV_SUCCESS && opc != halv_aqc_opc_add_sw_rules &&
        hw->cq[HALV_CQ_ADMIN].last_fw_status == kSwRuleRcNoEntry) {
        return HALV_ERR_DOES_NOT_EXIST;
    }
    return status;
}

void halv_fill_sw_rule(halv_hw* hw, halv_fltr_info* f_info, uint8_t* s_rule, uint16_t opc) {
    // A remove needs just the rule ID. Type, recipe and source are not written, so they stay as
    // the caller's buffer had them.
    if (opc == halv_aqc_opc_remove_sw_rules) {
        SwRulePut32(s_rule + kSwRuleOffAction, 0);
        SwRulePut16(s_rule + kSwRuleOffIndex, f_info->fltr_rule_id);
        SwRulePut16(s_rule + kSwRuleOffHdrLen, 0);
        return;
    }
    uint8_t* hdr = s_rule + kSwRuleOffHdr;
    std::memcpy(hdr, kSwRuleDummyEthHdr, sizeof(kSwRuleDummyEthHdr));
    // These two flags are results stored back in the filter, so values from an earlier use must
    // not survive.
    f_info->lb_en = 0;
    f_info->lan_en = 0;

    const uint32_t lkup = f_info->lkup_type;
    // The comparison relies on the order of the action enumerators, as does the early return
    // below; a new action has to be placed with both in mind.
    if (f_info->flag == HALV_FLTR_TX && f_info->fltr_act <= HALV_FWD_TO_QGRP) {
        if (lkup != HALV_SW_LKUP_VLAN) f_info->lb_en = 1;
        // With the port's flag at zero, every transmit rule that gets here is sent to the LAN too.
        // Otherwise the lookup type decides: a unicast MAC rule gets loopback only, a multicast
        // one gets both.
        if (hw->port_ready[SwRulePortIndex(hw, f_info)] == 0 || SwRuleLanOnVeb(f_info)) f_info->lan_en = 1;
    }
    // For such actions the buffer has received only the dummy header; type, recipe, source and
    // action remain unwritten.
    if (f_info->fltr_act > HALV_DROP_PACKET) return;

    uint32_t act = 0;
    switch (f_info->fltr_act) {
        case HALV_FWD_TO_VSI:
            // Forwarding a MAC rule to VSI 0x25 gives 0x250, then 0x20250 with the valid bit, and
            // 0x2025C once loopback and LAN are both enabled.
            act = (static_cast<uint32_t>(f_info->fwd_id) << 4) & kSwRuleActVsiIdMask;
            if (lkup != HALV_SW_LKUP_VLAN) act |= kSwRuleActValidBit;
            break;
        case HALV_FWD_TO_VSI_LIST:
            act = ((static_cast<uint32_t>(f_info->fwd_id) << 4) & kSwRuleActVsiIdMask) | kSwRuleActVsiList;
            if (lkup != HALV_SW_LKUP_VLAN) act |= kSwRuleActValidBit;
            break;
        case HALV_FWD_TO_Q:
            act = ((static_cast<uint32_t>(f_info->fwd_id) << 4) & kSwRuleActQIndexMask) | kSwRuleActQueue;
            break;
        case HALV_FWD_TO_QGRP:
            // The group size is stored as a power of two in bits 15 to 17: queue 0x10 with a group
            // of 8 gives 0x100 | 0x1 | 0x18000 = 0x18101.
            act = ((static_cast<uint32_t>(f_info->fwd_id) << 4) & kSwRuleActQIndexMask) | kSwRuleActQueue |
                  (SwRuleHighestBit(f_info->qgrp_size) & 7) << 15;
            break;
        default:
            act = kSwRuleActDrop;
            break;
    }
    if (f_info->lb_en != 0) act |= kSwRuleActLbEnable;
    if (f_info->lan_en != 0) act |= kSwRuleActLanEnable;

    const uint8_t* mac = nullptr;
    uint16_t vlan_id = kSwRuleMaxVlanId;  // none
    uint16_t vlan_tpid = kSwRuleVlanTpid;
    switch (lkup) {
        case HALV_SW_LKUP_ETHERTYPE:
            SwRulePutBe16(hdr + 12, SwRuleData16(f_info, 0));
            break;
        case HALV_SW_LKUP_MAC:
        case HALV_SW_LKUP_PROMISC:
            mac = f_info->l_data;
            break;
        case HALV_SW_LKUP_MAC_VLAN:
        case HALV_SW_LKUP_PROMISC_VLAN:
            mac = f_info->l_data;
            vlan_id = SwRuleData16(f_info, 6);
            break;
        case HALV_SW_LKUP_VLAN:
            vlan_id = SwRuleData16(f_info, 0);
            if (f_info->l_data[4] != 0) vlan_tpid = SwRuleData16(f_info, 2);
            // A receive VLAN rule for VSI 0x25 ends as 0x250 | 0x18002 = 0x18252. Since the action
            // still changes here, it is written to the rule only after this switch.
            if (f_info->fltr_act == HALV_FWD_TO_VSI || f_info->fltr_act == HALV_FWD_TO_VSI_LIST) act |= kSwRuleActPrune;
            break;
        case HALV_SW_LKUP_ETHERTYPE_MAC:
            // Bytes 12 and 13 are also the TPID's place. The ethertype survives because vlan_id
            // stays at its "none" value for this type.
            SwRulePutBe16(hdr + 12, SwRuleData16(f_info, 0));
            mac = f_info->l_data + 2;
            break;
        default:
            break;
    }
    // Only the destination is replaced; the source address stays that of the dummy header.
    if (mac != nullptr) std::memcpy(hdr, mac, 6);

    SwRulePut16(s_rule + kSwRuleOffType,
                f_info->flag == HALV_FLTR_TX ? HALV_AQC_SW_RULES_T_LKUP_TX : HALV_AQC_SW_RULES_T_LKUP_RX);
    SwRulePut16(s_rule + kSwRuleOffRecipe, static_cast<uint16_t>(lkup));
    SwRulePut16(s_rule + kSwRuleOffSource, f_info->src);
    SwRulePut32(s_rule + kSwRuleOffAction, act);
    // VLAN 100 with the default TPID makes header bytes 12 to 15 read 81 00 00 64. Values of 4096
    // and above leave the header as it is.
    if (vlan_id < kSwRuleMaxVlanId) {
        SwRulePutBe16(hdr + 14, vlan_id);
        SwRulePutBe16(hdr + 12, vlan_tpid);
    }
    // An update leaves the length field to whatever the caller's buffer holds.
    if (opc != halv_aqc_opc_update_sw_rules) SwRulePut16(s_rule + kSwRuleOffHdrLen, HALV_DUMMY_ETH_HDR_LEN);
}

int32_t halv_update_vsi_list_rule(halv_hw* hw, const uint16_t* vsi_handle_arr, uint16_t num_vsi,
                                  uint16_t vsi_list_id, bool remove, uint16_t opc, uint32_t lkup_type) {
    // An empty list is refused, so each rule built here names at least one VSI.
    if (num_vsi == 0 || lkup_type > HALV_SW_LKUP_LAST) return HALV_ERR_PARAM;
    uint16_t type = 0;
    if (lkup_type == HALV_SW_LKUP_VLAN || lkup_type == 10) {
        // VLAN membership is kept in prune lists, the other accepted lookup types use VSI lists;
        // remove picks the clearing variant of either.
        type = remove ? HALV_AQC_SW_RULES_T_PRUNE_LIST_CLEAR : HALV_AQC_SW_RULES_T_PRUNE_LIST_SET;
    } else if (lkup_type == 6 || lkup_type == 7) {
        return HALV_ERR_PARAM;
    } else {
        type = remove ? HALV_AQC_SW_RULES_T_VSI_LIST_CLEAR : HALV_AQC_SW_RULES_T_VSI_LIST_SET;
    }
    // Eight fixed bytes and two per VSI: three VSIs take 14 bytes, with their numbers at offsets
    // 8, 10 and 12.
    const uint32_t size = 8u + 2u * num_vsi;
    auto* s_rule = static_cast<uint8_t*>(halv_malloc(hw, size));
    if (s_rule == nullptr) return HALV_ERR_NO_MEMORY;
    int32_t status = HALV_SUCCESS;
    for (uint16_t i = 0; i < num_vsi; ++i) {
        // One invalid handle cancels the whole rule, and nothing is sent. Leaving by break instead
        // of return lets the buffer reach the free below.
        if (!halv_is_vsi_valid(hw, vsi_handle_arr[i])) {
            status = HALV_ERR_PARAM;
            break;
        }
        SwRulePut16(s_rule + 8 + 2 * i, halv_get_hw_vsi_num(hw, vsi_handle_arr[i]));
    }
    if (status == HALV_SUCCESS) {
        SwRulePut16(s_rule, type);
        SwRulePut16(s_rule + 4, vsi_list_id);
        SwRulePut16(s_rule + 6, num_vsi);
        // The rule count is 1 however many VSIs it names, as they all sit in a single element.
        status = halv_aq_sw_rules(hw, s_rule, static_cast<uint16_t>(size), 1, opc, nullptr);
    }
    halv_free(hw, s_rule);
    return status;
}
