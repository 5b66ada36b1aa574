// 100G shared code: large actions on MAC rules (a software marker, or a counter, besides the
// forwarding) and the pruning rule of a logical port with the VSIs of its prune list.
#include <cstddef>
#include <cstring>

#include "halv_common.h"
#include "halv_osdep.h"
#include "halv_switch.h"

namespace {

// The two commands go through the same path in LgResource, and only the opcode tells an allocation
// from a release.
constexpr uint16_t kLgOpcAllocRes = 0x0208;
constexpr uint16_t kLgOpcFreeRes = 0x0209;
constexpr uint16_t kLgInvalidIndex = 0xFFFF;
// This value in a rule's sw_marker_id means that no marker is attached, which is why
// halv_add_mac_with_sw_marker refuses it as a marker to set.
constexpr uint16_t kLgNoMarker = 0xFFFF;
// The matching "none" value for a rule's counter_index, which is eight bits wide here, unlike the
// marker.
constexpr uint8_t kLgNoCounter = 0xFF;

// Large-action words.
constexpr uint32_t kLgActForward = 0x10000;
// Added to the forward word when the ID names a VSI list. It sits just above the ten ID bits,
// which end at 0x1FF8 after the shift by 3, so the two cannot collide.
constexpr uint32_t kLgActVsiList = 0x2000;
constexpr uint32_t kLgActMarkerSecond = 0xD;
constexpr uint32_t kLgActMarkerThird = 0x380005;
constexpr uint32_t kLgActCounter = 7;
constexpr uint32_t kLgActPointer = 2;  // a lookup rule's action pointing at a large action
// Keeps a 13-bit large-action index after its shift by 4, and leaves the low four bits free for
// kLgActPointer.
constexpr uint32_t kLgActPointerMask = 0x1FFF0;
constexpr uint32_t kLgPruneAction = 0xC00A;

// The large-action element's header, and the buffers of the two kinds.
constexpr uint32_t kLgElemHdr = 8;
constexpr uint32_t kLgMarkerActs = 3;
constexpr uint32_t kLgCounterActs = 2;
constexpr uint32_t kLgListElemHdr = 8;

// Writes byte by byte, low byte first, so the command buffers come out little-endian on any host
// and the target needs no alignment.
void LgPut16(uint8_t* p, uint16_t value) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}
void LgPut32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// One resource of a type through the allocate or free command.
int32_t LgResource(halv_hw* hw, uint16_t opcode, uint16_t type, uint16_t* number) {
    uint8_t buf[sizeof(halv_res_buf)] = {};
    // The buffer holds the type at offset 0, a count of one at 2 and the resource number at 4. For
    // a release the number names what to give back; an allocation overwrites the same field with
    // its answer.
    LgPut16(buf, type);
    LgPut16(buf + 2, 1);
    LgPut16(buf + 4, *number);
    const int32_t status = halv_aq_alloc_free_res(hw, 1, buf, sizeof(buf), opcode, nullptr);
    // The number changes only after a successful allocation; on a failure or a release the
    // caller's value stays as it was.
    if (status == HALV_SUCCESS && opcode == kLgOpcAllocRes) *number = static_cast<uint16_t>(buf[4] | buf[5] << 8);
    return status;
}

// The first word of both large actions: forward to the rule's VSI, or to its VSI list. A rule that
// a second VSI is joining forwards to its new list before its VSI count has grown, so the action
// counts as well as the count.
uint32_t LgForwardWord(const halv_fltr_mgmt_list_entry* m) {
    // Ten ID bits go in from bit 3. ID 5 gives 0x10000 + 0x28 = 0x10028 for a single VSI, and
    // 0x12028 when it is a list.
    uint32_t word = kLgActForward + ((static_cast<uint32_t>(m->fltr_info.fwd_id) & 0x3FF) << 3);
    if (m->vsi_count > 1 || m->fltr_info.fltr_act == HALV_FWD_TO_VSI_LIST) word += kLgActVsiList;
    return word;
}

// Writes one large action followed by the rule's lookup element pointing at it (0x02A1, two
// elements).
int32_t LgWriteAction(halv_hw* hw, halv_fltr_mgmt_list_entry* m, uint16_t lg_act_idx, const uint32_t* acts,
                      uint32_t num_acts) {
    // The lookup element starts right after the last action word: three marker words give 8 + 12 =
    // 20 bytes, two counter words give 16.
    const uint32_t lg_size = kLgElemHdr + 4 * num_acts;
    const uint32_t size = lg_size + HALV_SW_RULE_RX_TX_ETH_HDR_SIZE;
    auto* buf = static_cast<uint8_t*>(halv_malloc(hw, size));
    if (buf == nullptr) return HALV_ERR_NO_MEMORY;
    LgPut16(buf, HALV_AQC_SW_RULES_T_LG_ACT);
    LgPut16(buf + 4, lg_act_idx);
    LgPut16(buf + 6, static_cast<uint16_t>(num_acts));
    for (uint32_t i = 0; i < num_acts; ++i) LgPut32(buf + kLgElemHdr + 4 * i, acts[i]);
    uint8_t* rule = buf + lg_size;
    // The fill has to come before the two writes below, because they replace the action and the
    // rule ID inside the element it builds. The existing rule ID makes the update hit the rule
    // already in hardware.
    halv_fill_sw_rule(hw, &m->fltr_info, rule, halv_aqc_opc_update_sw_rules);
    // Index 0x12 becomes 0x120, and with the pointer type 0x122. The rule then no longer forwards
    // by itself, so the large action's first word must carry the forwarding.
    LgPut32(rule + 8, ((static_cast<uint32_t>(lg_act_idx) << 4) & kLgActPointerMask) | kLgActPointer);
    LgPut16(rule + 12, m->fltr_info.fltr_rule_id);
    const int32_t status =
        halv_aq_sw_rules(hw, buf, static_cast<uint16_t>(size), 2, halv_aqc_opc_update_sw_rules, nullptr);
    halv_free(hw, buf);
    return status;
}

// The MAC rule of recipe 1 with the filter's lookup data and direction.
halv_fltr_mgmt_list_entry* LgFindMacRule(halv_sw_recipe* recp, const halv_fltr_info* f) {
    // The walk takes no lock itself. The returned pointer refers to the live list entry, so a
    // caller that uses or changes it must hold filt_rule_lock.
    halv_list_entry* head = &recp->filt_rules;
    // A null link means the list head was never initialised, which counts as no rules. An
    // initialised empty list points back to itself and ends the loop at once.
    if (head->next == nullptr) return nullptr;
    for (halv_list_entry* link = head->next; link != head; link = link->next) {
        // The links are embedded in the rule entries, so the entry's address is the link's address
        // less the member's offset.
        auto* m = reinterpret_cast<halv_fltr_mgmt_list_entry*>(reinterpret_cast<uint8_t*>(link) -
                                                               offsetof(halv_fltr_mgmt_list_entry, list_entry));
        if (std::memcmp(m->fltr_info.l_data, f->l_data, sizeof(f->l_data)) == 0 && m->fltr_info.flag == f->flag)
            return m;
    }
    return nullptr;
}

// Checks a MAC forward-to-VSI filter and points its forwarding ID at the VSI.
bool LgMacFilterOk(halv_hw* hw, halv_fltr_info* f) {
    if (f->fltr_act != HALV_FWD_TO_VSI || f->lkup_type != HALV_SW_LKUP_MAC || !halv_is_vsi_valid(hw, f->vsi_handle))
        return false;
    // Changes the caller's filter: the low ten bits are replaced and the upper bits kept. With
    // fwd_id 0x0C05 and hardware VSI number 0x12 the result is 0x0C12.
    f->fwd_id = static_cast<uint16_t>((f->fwd_id & ~0x3FFu) | halv_get_hw_vsi_num(hw, f->vsi_handle));
    return true;
}

// Adds the filter's MAC rule (on the first switch record and port) when it is missing; *added tells
// whether this call created it.
int32_t LgAddMacRule(halv_hw* hw, halv_fltr_list_entry* entry, halv_list_entry* head, bool* added) {
    halv_sw_recipe* recp = &hw->switch_info[0].recp_list[HALV_SW_LKUP_MAC];
    // The search uses a copy, so setting the flag does not alter the caller's entry.
    halv_fltr_info probe = entry->fltr_info;
    probe.flag = HALV_FLTR_TX;  // the flag the MAC rule is added with
    // Has to be looked up before the add, since afterwards a new rule and an old one look the
    // same.
    const bool existed = LgFindMacRule(recp, &probe) != nullptr;
    halv_list_init_head(head);
    // The list links the caller's own entry, so entry and head must both outlive any later removal
    // through this list.
    halv_list_add_tail(&entry->list_entry, head);
    const int32_t status = halv_add_mac_rule(hw, head, &hw->switch_info[0], hw->port_info[0].lport);
    *added = !existed && status == HALV_SUCCESS;
    // An existing rule is good enough to carry a marker or counter, so it counts as success, but
    // with *added false the caller will not remove it on a later failure.
    return status == HALV_ERR_ALREADY_EXISTS ? HALV_SUCCESS : status;
}

}  // namespace

// ---- large actions ----

int32_t halv_add_marker_act(halv_hw* hw, halv_fltr_mgmt_list_entry* m_ent, uint16_t sw_marker, uint16_t lg_act_idx) {
    // The rule is taken as it stands: the caller supplies the entry and the large-action index,
    // and halv_add_mac_with_sw_marker calls this with the rule lock held.
    if (m_ent->fltr_info.lkup_type != HALV_SW_LKUP_MAC) return HALV_ERR_PARAM;
    // The marker occupies bits 3 to 18, below the constant's upper bits. Marker 0x1234 gives
    // 0x91A0 + 0x380005 = 0x3891A5.
    const uint32_t acts[kLgMarkerActs] = {LgForwardWord(m_ent), kLgActMarkerSecond,
                                          (static_cast<uint32_t>(sw_marker) << 3) + kLgActMarkerThird};
    const int32_t status = LgWriteAction(hw, m_ent, lg_act_idx, acts, kLgMarkerActs);
    // The entry records the marker only once the hardware has accepted it, so a failed write does
    // not make a later call report that it already exists.
    if (status == HALV_SUCCESS) {
        m_ent->lg_act_idx = lg_act_idx;
        m_ent->sw_marker_id = sw_marker;
    }
    return status;
}

int32_t halv_add_mac_with_sw_marker(halv_hw* hw, halv_fltr_info* f_info, uint16_t sw_marker) {
    if (hw == nullptr || f_info == nullptr || hw->switch_info == nullptr || hw->port_info == nullptr)
        return HALV_ERR_PARAM;
    // The marker is tested first, so a refused marker leaves the caller's filter untouched.
    if (sw_marker == kLgNoMarker || !LgMacFilterOk(hw, f_info)) return HALV_ERR_PARAM;
    halv_fltr_list_entry entry{};
    entry.fltr_info = *f_info;
    halv_list_entry head;
    bool added = false;
    int32_t status = LgAddMacRule(hw, &entry, &head, &added);
    if (status != HALV_SUCCESS) return status;

    halv_sw_recipe* recp = &hw->switch_info[0].recp_list[HALV_SW_LKUP_MAC];
    halv_acquire_lock(&recp->filt_rule_lock);
    // The rule is looked up again under the lock, because the add returned no pointer and the rule
    // could have gone in between.
    halv_fltr_mgmt_list_entry* m = LgFindMacRule(recp, &entry.fltr_info);
    if (m == nullptr) {
        // This order decides the error: a rule with a counter is refused whatever the marker,
        // since an entry keeps a single lg_act_idx for either kind. Only then is an identical
        // marker reported as already existing.
        status = HALV_ERR_BAD_PTR;
    } else if (m->counter_index != kLgNoCounter) {
        status = HALV_ERR_PARAM;
    } else if (m->sw_marker_id == sw_marker) {
        status = HALV_ERR_ALREADY_EXISTS;
    } else {
        uint16_t lg_act_idx = 0;
        status = LgResource(hw, kLgOpcAllocRes, HALV_AQC_RES_TYPE_WIDE_TABLE_4, &lg_act_idx);
        // The firmware gave no usable entry: nothing can be attached.
        if (status == HALV_SUCCESS && lg_act_idx == kLgInvalidIndex) status = HALV_ERR_HW_TABLE;
        if (status == HALV_SUCCESS) status = halv_add_marker_act(hw, m, sw_marker, lg_act_idx);
    }
    halv_release_lock(&recp->filt_rule_lock);
    // Runs after the lock is released and only for a rule this call created; a rule that was there
    // before keeps its forwarding.
    if (status != HALV_SUCCESS && added) halv_remove_mac_rule(hw, &head, recp);
    return status;
}

// Follows the same path as the marker variant: add or find the rule, take the lock, attach the
// action, and undo a newly created rule on failure. Here a marker already on the rule is what
// rules the request out.
int32_t halv_add_mac_with_counter(halv_hw* hw, halv_fltr_info* f_info) {
    if (hw == nullptr || f_info == nullptr || hw->switch_info == nullptr || hw->port_info == nullptr)
        return HALV_ERR_PARAM;
    if (!LgMacFilterOk(hw, f_info)) return HALV_ERR_PARAM;
    halv_fltr_list_entry entry{};
    entry.fltr_info = *f_info;
    halv_list_entry head;
    bool added = false;
    int32_t status = LgAddMacRule(hw, &entry, &head, &added);
    if (status != HALV_SUCCESS) return status;

    halv_sw_recipe* recp = &hw->switch_info[0].recp_list[HALV_SW_LKUP_MAC];
    halv_acquire_lock(&recp->filt_rule_lock);
    halv_fltr_mgmt_list_entry* m = LgFindMacRule(recp, &entry.fltr_info);
    uint16_t counter_id = 0;
    uint16_t lg_act_idx = 0;
    if (m == nullptr) {
        status = HALV_ERR_BAD_PTR;
    } else if (m->sw_marker_id != kLgNoMarker) {
        status = HALV_ERR_PARAM;
    } else if (m->counter_index != kLgNoCounter) {
        status = HALV_ERR_ALREADY_EXISTS;
    } else {
        // Two resources are needed, the counter itself and a two-word action entry. Each step runs
        // only if the status is still success, so the first failure is the one returned.
        status = halv_alloc_res_cntr(hw, &counter_id);
        if (status == HALV_SUCCESS)
            status = LgResource(hw, kLgOpcAllocRes, HALV_AQC_RES_TYPE_WIDE_TABLE_2, &lg_act_idx);
        if (status == HALV_SUCCESS && lg_act_idx == kLgInvalidIndex) status = HALV_ERR_HW_TABLE;
        if (status == HALV_SUCCESS && m->fltr_info.lkup_type != HALV_SW_LKUP_MAC) status = HALV_ERR_PARAM;
        if (status == HALV_SUCCESS) {
            // The counter number takes seven bits from bit 3: counter 5 gives 0x28 + 7 = 0x2F.
            const uint32_t acts[kLgCounterActs] = {LgForwardWord(m),
                                                   ((static_cast<uint32_t>(counter_id) & 0x7F) << 3) + kLgActCounter};
            status = LgWriteAction(hw, m, lg_act_idx, acts, kLgCounterActs);
        }
        if (status == HALV_SUCCESS) {
            m->lg_act_idx = lg_act_idx;
            m->counter_index = static_cast<uint8_t>(counter_id);
        }
    }
    halv_release_lock(&recp->filt_rule_lock);
    if (status != HALV_SUCCESS && added) halv_remove_mac_rule(hw, &head, recp);
    return status;
}

// ---- logical-port pruning ----

int32_t halv_add_lport_prune_rule(halv_hw* hw, halv_port_info* pi) {
    if (pi == nullptr) return HALV_ERR_BAD_PTR;
    // A port has at most one prune rule, so a repeated call succeeds without sending anything.
    if (pi->prune_rule_present != 0) return HALV_SUCCESS;
    // Memory is taken before the list, so running out of it leaves no firmware resource to give
    // back.
    auto* s_rule = static_cast<uint8_t*>(halv_malloc(hw, HALV_SW_RULE_RX_TX_ETH_HDR_SIZE));
    if (s_rule == nullptr) return HALV_ERR_NO_MEMORY;
    uint16_t list_id = 0;
    int32_t status = LgResource(hw, kLgOpcAllocRes, HALV_AQC_RES_TYPE_VSI_LIST_PRUNE, &list_id);
    if (status != HALV_SUCCESS) {
        halv_free(hw, s_rule);
        return status;
    }
    LgPut16(s_rule, HALV_AQC_SW_RULES_T_LKUP_RX);
    LgPut16(s_rule + 4, static_cast<uint16_t>(HALV_SW_LKUP_LPORT_PRUNE));
    LgPut16(s_rule + 6, pi->lport);
    // The rule refers to the prune list by its ID from bit 4: list 5 gives 0x50 | 0xC00A = 0xC05A.
    // The mask keeps the action to its low 16 bits.
    LgPut32(s_rule + 8, ((static_cast<uint32_t>(list_id) << 4) | kLgPruneAction) & 0xFFFF);
    LgPut16(s_rule + 14, HALV_DUMMY_ETH_HDR_LEN);
    status = halv_aq_sw_rules(hw, s_rule, HALV_SW_RULE_RX_TX_ETH_HDR_SIZE, 1, halv_aqc_opc_add_sw_rules, nullptr);
    if (status != HALV_SUCCESS) {
        // The list has no rule to serve, so it goes back. The result of the release is ignored so
        // that the caller sees why the add failed.
        LgResource(hw, kLgOpcFreeRes, HALV_AQC_RES_TYPE_VSI_LIST_PRUNE, &list_id);
    } else {
        pi->prune_rule_present = 1;
        // The rule's index is read back from the buffer that was sent, so this must happen before
        // the buffer is freed. Removal needs it later.
        pi->prune_rule_idx = static_cast<uint16_t>(s_rule[12] | s_rule[13] << 8);
        pi->prune_list_id = list_id;
        // A new list starts with no VSIs, and the bitmap has to agree with it.
        std::memset(pi->pruned_vsis, 0, sizeof(pi->pruned_vsis));
    }
    halv_free(hw, s_rule);
    return status;
}

int32_t halv_remove_lport_prune_rule(halv_hw* hw, halv_port_info* pi) {
    if (pi == nullptr) return HALV_ERR_BAD_PTR;
    if (pi->prune_rule_present == 0) return HALV_SUCCESS;
    constexpr uint32_t kBufSize = HALV_SW_RULE_RX_TX_HDR_SIZE + kLgListElemHdr;
    auto* buf = static_cast<uint8_t*>(halv_malloc(hw, kBufSize));
    if (buf == nullptr) return HALV_ERR_NO_MEMORY;
    // The rule, then the list's VSIs, then the list; the first failure is reported.
    LgPut16(buf + 12, pi->prune_rule_idx);
    int32_t status = halv_aq_sw_rules(hw, buf, HALV_SW_RULE_RX_TX_HDR_SIZE, 1, halv_aqc_opc_remove_sw_rules, nullptr);
    // The same buffer serves the next command, so whatever the rule removal left in it is wiped
    // first. The VSI count at offset 6 stays zero in the clear request.
    std::memset(buf, 0, kBufSize);
    LgPut16(buf, HALV_AQC_SW_RULES_T_PRUNE_LIST_CLEAR);
    LgPut16(buf + 4, pi->prune_list_id);
    // Kept in its own variable so that the clear and the release are attempted even when the step
    // before them failed.
    const int32_t clear = halv_aq_sw_rules(hw, buf, kLgListElemHdr, 1, halv_aqc_opc_remove_sw_rules, nullptr);
    if (status == HALV_SUCCESS) status = clear;
    uint16_t list_id = pi->prune_list_id;
    const int32_t freed = LgResource(hw, kLgOpcFreeRes, HALV_AQC_RES_TYPE_VSI_LIST_PRUNE, &list_id);
    if (status == HALV_SUCCESS) status = freed;
    // The port's record is reset whatever the statuses were, so a second removal returns success
    // early and a later add starts from a fresh list.
    pi->prune_rule_present = 0;
    pi->prune_rule_idx = 0;
    pi->prune_list_id = 0;
    std::memset(pi->pruned_vsis, 0, sizeof(pi->pruned_vsis));
    halv_free(hw, buf);
    return status;
}

namespace {

bool LgPruned(const halv_port_info* pi, uint16_t handle) {
    // Bits are indexed by VSI handle, 64 to a word: handle 70 is bit 6 of word 1. The handle must
    // already be validated, as no bounds check happens here.
    return (pi->pruned_vsis[handle / 64] >> (handle % 64) & 1) != 0;
}

// Sets or clears one VSI of the port's prune list (0x02A1).
int32_t LgPruneVsi(halv_hw* hw, uint16_t vsi_handle, halv_port_info* pi, bool add) {
    if (pi == nullptr) return HALV_ERR_BAD_PTR;
    if (pi->prune_rule_present == 0) return HALV_ERR_CFG;
    if (!halv_is_vsi_valid(hw, vsi_handle)) return HALV_ERR_PARAM;
    // The bitmap mirrors the hardware list, so adding a VSI that is present or removing one that
    // is absent succeeds without a command.
    if (LgPruned(pi, vsi_handle) == add) return HALV_SUCCESS;
    constexpr uint32_t kSize = kLgListElemHdr + 2;
    auto* s_rule = static_cast<uint8_t*>(halv_malloc(hw, kSize));
    if (s_rule == nullptr) return HALV_ERR_NO_MEMORY;
    LgPut16(s_rule, add ? HALV_AQC_SW_RULES_T_PRUNE_LIST_SET : HALV_AQC_SW_RULES_T_PRUNE_LIST_CLEAR);
    LgPut16(s_rule + 4, pi->prune_list_id);
    LgPut16(s_rule + 6, 1);
    // The firmware is given the hardware VSI number, while the bitmap goes by the driver's handle;
    // the two must not be mixed up.
    LgPut16(s_rule + 8, halv_get_hw_vsi_num(hw, vsi_handle));
    const int32_t status = halv_aq_sw_rules(hw, s_rule, kSize, 1, halv_aqc_opc_update_sw_rules, nullptr);
    halv_free(hw, s_rule);
    // The bitmap follows the hardware only on success, so after a failure the same request is sent
    // again instead of being skipped as done.
    if (status == HALV_SUCCESS) {
        const uint64_t bit = uint64_t{1} << (vsi_handle % 64);
        if (add) {
            pi->pruned_vsis[vsi_handle / 64] |= bit;
        } else {
            pi->pruned_vsis[vsi_handle / 64] &= ~bit;
        }
    }
    return status;
}

}  // namespace

// Needs halv_add_lport_prune_rule to have succeeded on the port first; without a prune rule the
// result is HALV_ERR_CFG.
int32_t halv_add_vsi_to_lport_prune(halv_hw* hw, uint16_t vsi_handle, halv_port_info* pi) {
    return LgPruneVsi(hw, vsi_handle, pi, true);
}

// Takes out one VSI and leaves the rule and its list in place, even when the list becomes empty.
int32_t halv_remove_vsi_from_lport_prune(halv_hw* hw, uint16_t vsi_handle, halv_port_info* pi) {
    return LgPruneVsi(hw, vsi_handle, pi, false);
}
