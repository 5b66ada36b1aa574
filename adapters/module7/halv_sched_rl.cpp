// 100G shared code: scheduler rate limits, weights and priorities. Limits name rate-limit profiles
// that the firmware keeps per layer and that elements with the same kind and bandwidth share; the
// settings asked for are remembered with their records and replayed after the tree is rebuilt.
#include <cstddef>
#include <cstring>

#include "halv_sched.h"
#include "halv_sched_i.h"

namespace {

// Burst sizes are accepted in bytes from 64 to 0x1FFC00. The top value is 2047 units of 1024, as
// kRlBurst64Max is 2047 units of 64, so a count fits below the 0x800 flag in either unit.
constexpr uint32_t kRlBurstMin = 64;
constexpr uint32_t kRlBurstMax = 0x1FFC00;
constexpr uint32_t kRlBurst64Max = 0x1FFC0;  // the largest size kept in 64-byte units
constexpr uint16_t kRlBurst1KFlag = 0x800;
// Stands for no usable layer. It is larger than any real layer index, so a plain test against the
// layer count rejects it too.
constexpr uint8_t kRlNoLayer = 0xFF;
// When a record's flags have none of these bits set there is nothing to replay, and RlReplayNode
// and halv_sched_replay_agg_limits leave the node alone.
constexpr uint32_t kRlSettingFlags = 0x3F;

// Profiles of that kind a layer holds (the layer properties of the resources query).
uint16_t RlLayerProfiles(const halv_hw* hw, uint32_t layer, uint8_t rl_type) {
    // Without the layer properties every layer counts as holding no profiles, which makes
    // halv_sched_set_rate_limit refuse each limit instead of guessing a layer.
    if (hw->layer_info == nullptr || layer >= hw->sched_layers) return 0;
    const halv_aqc_layer_props& props = hw->layer_info[layer];
    return rl_type == HALV_MIN_BW   ? props.max_cir_rl_profiles
           : rl_type == HALV_MAX_BW ? props.max_eir_rl_profiles
                                    : props.max_srl_profiles;
}

// The layer whose shared profiles serve a node on layer: its own, the one below, or the one above.
uint8_t RlSharedLayer(const halv_hw* hw, uint32_t layer) {
    const uint32_t n = hw->sched_layers;
    if (layer >= n) return kRlNoLayer;
    // The order decides which layer wins when several hold shared profiles: a node on layer 4
    // takes 4 first, then 5, then 3. RlSharedNode handles the same three positions, so a change
    // here has to be matched there.
    if (RlLayerProfiles(hw, layer, HALV_SHARED_BW) != 0) return static_cast<uint8_t>(layer);
    if (layer + 1 < n && RlLayerProfiles(hw, layer + 1, HALV_SHARED_BW) != 0) return static_cast<uint8_t>(layer + 1);
    if (layer > 0 && RlLayerProfiles(hw, layer - 1, HALV_SHARED_BW) != 0) return static_cast<uint8_t>(layer - 1);
    return kRlNoLayer;
}

// Picks the section bit that tells the firmware which limit of the element is meant. Any kind that
// is neither minimum nor maximum is taken as shared, so callers check the kind first;
// RlProfileField makes the same choice and must stay in step.
uint8_t RlValidBit(uint8_t rl_type) {
    return rl_type == HALV_MIN_BW   ? HALV_AQC_ELEM_VALID_CIR
           : rl_type == HALV_MAX_BW ? HALV_AQC_ELEM_VALID_EIR
                                    : HALV_AQC_ELEM_VALID_SHARED;
}

// Points into the caller's data, so the same call serves for reading the old profile ID and for
// writing the new one.
uint16_t* RlProfileField(halv_aqc_txsched_elem* data, uint8_t rl_type) {
    return rl_type == HALV_MIN_BW   ? &data->cir_bw_profile_id
           : rl_type == HALV_MAX_BW ? &data->eir_bw_profile_id
                                    : &data->srl_id;
}

// Sends the node's element with data (0x0403); a TC element goes without its CIR section. On
// success the node takes data (keeping its type and flags).
int32_t RlConfigureNode(halv_hw* hw, halv_sched_node* node, const halv_aqc_txsched_elem& data) {
    // The command gets its own copy with parent, type and flags cleared, so the node's record is
    // untouched until the firmware has accepted the change.
    halv_aqc_txsched_elem_data elem = node->info;
    elem.parent_teid = 0;
    elem.data = data;
    elem.data.elem_type = 0;
    elem.data.flags = 0;
    if (node->info.data.elem_type == HALV_AQC_ELEM_TYPE_TC) {
        // Only the copy being sent loses the CIR bit; data, and so the node's record after
        // success, keeps the bit and values it was given.
        elem.data.valid_sections = static_cast<uint8_t>(elem.data.valid_sections & ~HALV_AQC_ELEM_VALID_CIR);
    }
    uint16_t configured = 0;
    const int32_t status = halv_aq_cfg_sched_elems(hw, 1, &elem, sizeof(elem), &configured, nullptr);
    // One element was sent, so a success status with any count but 1 is a failure as well. Both
    // end in HALV_ERR_CFG, and the command's own status is not passed on.
    if (status != HALV_SUCCESS || configured != 1) {
        halv_debug(hw, HALV_DBG_SCHED, "Config sched elem error\n");
        return HALV_ERR_CFG;
    }
    // Type and flags are saved before the whole struct is overwritten, since data comes from the
    // caller and is not trusted to carry them. RlConfigureNode itself relies on the type to
    // recognise a TC element.
    const uint8_t type = node->info.data.elem_type, flags = node->info.data.flags;
    node->info.data = data;
    node->info.data.elem_type = type;
    node->info.data.flags = flags;
    return HALV_SUCCESS;
}

// The profile of that kind on a layer's list with the ID (by_id) or the bandwidth, or null.
halv_rl_profile* RlFindProfile(halv_hw* hw, uint8_t layer, uint8_t rl_type, bool by_id, uint32_t value) {
    halv_list_entry* head = &hw->rl_prof_list[layer];
    if (halv_sched_list_empty(head)) return nullptr;
    for (halv_list_entry* link = head->next; link != head; link = link->next) {
        auto* profile = halv_sched_entry_of<halv_rl_profile>(link, offsetof(halv_rl_profile, list_entry));
        // Kinds count from 1 while the low two flag bits count from 0, as RlAddProfile stores
        // them. Comparing the kind first keeps a minimum and a maximum limit of equal bandwidth in
        // separate profiles.
        if ((profile->profile.flags & 0x3) != rl_type - 1) continue;
        if (by_id ? profile->profile.profile_id == value : profile->bw == value) return profile;
    }
    return nullptr;
}

// Drops one use; the last one removes the profile in the firmware.
int32_t RlDropUse(halv_hw* hw, halv_rl_profile* profile) {
    // A count of 2 becomes 1 and the profile stays. A count of 1 becomes 0 and goes on to removal,
    // and a count already at 0 goes there without being decremented, so it cannot wrap.
    if (profile->prof_id_ref != 0 && --profile->prof_id_ref != 0) return HALV_SUCCESS;
    uint16_t removed = 0;
    // If the firmware refuses, the record stays on its list with a count of 0, and the next
    // halv_sched_purge_rl_profiles tries again. Freeing it here would lose the ID of a profile the
    // firmware still holds.
    if (halv_aq_remove_rl_profiles(hw, 1, &profile->profile, sizeof(profile->profile), &removed, nullptr) !=
            HALV_SUCCESS ||
        removed != 1) {
        halv_debug(hw, HALV_DBG_SCHED, "Remove rl profile failed\n");
        return HALV_ERR_CFG;
    }
    halv_list_del(&profile->list_entry);
    halv_free(hw, profile);
    return HALV_SUCCESS;
}

// Creates a profile of bw Kbps on a layer (0x0410); null when the bandwidth cannot be encoded or the
// firmware refuses it.
halv_rl_profile* RlAddProfile(halv_hw* hw, uint8_t layer, uint8_t rl_type, uint32_t bw) {
    if (bw < HALV_SCHED_MIN_BW || bw > HALV_SCHED_MAX_BW) return nullptr;
    // 64-bit arithmetic: the byte rate x 10,000 and the frequency x 10,000 pass 32 bits.
    const uint64_t freq = hw->psm_clk_freq;
    // Kbps x 125 is bytes per second, and the further factor of 10,000 keeps four decimal places
    // through the integer divisions below.
    const uint64_t rate = uint64_t{bw} * 1250000;
    bool found = false;
    uint16_t multiplier = 0, encode = 0;
    // Looks for the smallest i whose rounded multiplier reaches 129. With a frequency of
    // 400,000,000 and 1,000,000 Kbps, rate is 1.25e12; i = 0 gives mv 100,000, and each step
    // doubles it until i = 4 gives 1,600,000. That yields multiplier 160 and encode 4. A frequency
    // of 0 finds nothing and the function returns null.
    for (uint32_t i = 0; i < 64 && !found; ++i) {
        const uint64_t ts_rate = i + 5 < 64 ? freq >> (i + 5) : 0;  // a shift past the width leaves 0
        if (ts_rate == 0) continue;
        const uint64_t mv = rate / ts_rate;
        // Adding 5000 rounds to the nearest whole at a scale of 10,000, and 1,290,000 is 129 at
        // that scale. The test and the division below use the same rounding, so an accepted
        // multiplier is at least 129.
        if (mv + 5000 >= 1290000) {
            multiplier = static_cast<uint16_t>((mv + 5000) / 10000);
            encode = static_cast<uint16_t>(i);
            found = true;
        }
    }
    if (!found) return nullptr;
    const uint64_t divisor = uint64_t{bw} * 125;
    // The wake-up value is the number of clock ticks per byte, frequency divided by bytes per
    // second. It is kept in one of two 16-bit forms depending on its size.
    const uint64_t wakeup_int = freq / divisor;
    uint16_t wakeup = 0;
    // Below 64 the whole part fits in 6 bits above a 9-bit fraction, leaving bit 15 clear. With
    // 400,000,000 ticks and 125,000,000 bytes per second the ratio is 3.2: whole part 3, fraction
    // 2000 of 10,000, f2 = 102, so the result is 3 x 512 + 102 = 1638.
    if (wakeup_int < 64) {
        const uint64_t fraction = freq * 10000 / divisor - wakeup_int * 10000;
        const uint64_t f2 = ((fraction > 5000 ? fraction + 1 : fraction) * 512) / 10000;
        wakeup = static_cast<uint16_t>(wakeup_int << 9 | (f2 & 0x1FF));
    } else {
        // Bit 15 marks the form with whole ticks only, where the fraction is dropped: 6400 becomes
        // 0x9900.
        wakeup = static_cast<uint16_t>(wakeup_int | 0x8000);
    }
    auto* profile = static_cast<halv_rl_profile*>(halv_malloc(hw, sizeof(halv_rl_profile)));
    if (profile == nullptr) return nullptr;
    // Levels in the command count from 1, layers here from 0.
    profile->profile.level = static_cast<uint8_t>(layer + 1);
    profile->profile.flags = static_cast<uint8_t>(rl_type - 1);
    // The burst size is copied at creation, so a later halv_cfg_rl_burst_size affects only
    // profiles made after it; nodes that share an existing profile keep the earlier burst.
    profile->profile.max_burst_size = hw->max_burst_size;
    profile->profile.rl_multiply = multiplier;
    profile->profile.wake_up_calc = wakeup;
    profile->profile.rl_encode = encode;
    uint16_t added = 0;
    // The struct itself is the command buffer. profile_id is not filled in here, yet
    // halv_sched_set_rate_limit reads it from this struct afterwards, so the struct has to outlive
    // the command.
    if (halv_aq_add_rl_profiles(hw, 1, &profile->profile, sizeof(profile->profile), &added, nullptr) != HALV_SUCCESS ||
        added != 1) {
        halv_free(hw, profile);
        return nullptr;
    }
    // The profile starts with no users. The caller counts a use only after a node has been
    // configured with it, so one whose node was refused stays at 0 and is picked up by the next
    // purge.
    profile->prof_id_ref = 0;
    profile->bw = bw;
    // List heads may still be zeroed at this point, and adding to such a head would follow null
    // links. It is set up with the first profile of the layer.
    if (hw->rl_prof_list[layer].next == nullptr) halv_list_init_head(&hw->rl_prof_list[layer]);
    halv_list_add_tail(&profile->list_entry, &hw->rl_prof_list[layer]);
    return profile;
}

// Remembering what was asked for.
void RlSaveLimit(halv_bw_settings* s, uint8_t rl_type, uint32_t bw) {
    const uint32_t flag = rl_type == HALV_MIN_BW   ? HALV_BW_TYPE_CIR
                          : rl_type == HALV_MAX_BW ? HALV_BW_TYPE_EIR
                                                   : HALV_BW_TYPE_SHARED;
    uint32_t* field = rl_type == HALV_MIN_BW ? &s->cir_bw : rl_type == HALV_MAX_BW ? &s->eir_bw : &s->shared_bw;
    // Going back to the default clears the flag and the value, so a later replay skips this limit
    // and leaves the rebuilt node with whatever it was created with.
    if (bw == HALV_SCHED_DFLT_BW) {
        s->flags &= ~flag;
        *field = 0;
    } else {
        s->flags |= flag;
        *field = bw;
    }
}

// A weight of 0 is stored but loses its flag, so replay does not send it. Kinds other than minimum
// land in the EIR weight; callers get here only after halv_sched_set_weight succeeded, and that
// refuses anything but minimum and maximum.
void RlSaveWeight(halv_bw_settings* s, uint8_t rl_type, uint16_t weight) {
    const uint32_t flag = rl_type == HALV_MIN_BW ? HALV_BW_TYPE_CIR_WT : HALV_BW_TYPE_EIR_WT;
    if (rl_type == HALV_MIN_BW) {
        s->cir_weight = weight;
    } else {
        s->eir_weight = weight;
    }
    if (weight != 0) {
        s->flags |= flag;
    } else {
        s->flags &= ~flag;
    }
}

// Priority 0 counts as nothing to restore: the flag is cleared and RlReplayNode sends no priority
// for the node.
void RlSavePriority(halv_bw_settings* s, uint8_t priority) {
    s->priority = priority;
    if (priority != 0) {
        s->flags |= HALV_BW_TYPE_PRIO;
    } else {
        s->flags &= ~HALV_BW_TYPE_PRIO;
    }
}

// Shared limits set the non-default values only.
void RlSaveSharedLimits(halv_bw_settings* s, uint32_t min_bw, uint32_t max_bw, uint32_t shared_bw) {
    if (min_bw != HALV_SCHED_DFLT_BW) RlSaveLimit(s, HALV_MIN_BW, min_bw);
    if (max_bw != HALV_SCHED_DFLT_BW) RlSaveLimit(s, HALV_MAX_BW, max_bw);
    if (shared_bw != HALV_SCHED_DFLT_BW) RlSaveLimit(s, HALV_SHARED_BW, shared_bw);
}

// Whether a node on layer may carry the shared limits of shared layer y, and the node to set.
halv_sched_node* RlSharedNode(halv_sched_node* node, uint8_t y, bool* acceptable) {
    const uint8_t layer = node->tx_sched_layer;
    *acceptable = true;
    // A limit may move one layer down or up only across a single parent-child link, because then
    // both nodes carry the same traffic. For a node on layer 3 and y = 4, one child is used in its
    // place; with two children the limit would cover just part of the traffic, so the node is not
    // acceptable.
    if (layer == y) return node;
    if (y == layer + 1 && node->num_children == 1) return node->children[0];
    if (layer == y + 1 && node->parent != nullptr && node->parent->num_children == 1) return node->parent;
    *acceptable = false;
    return nullptr;
}

// Applies minimum, maximum and shared in that order to one node and stops at the first failure;
// limits already set stay in place. A null node, which RlSharedNode returns when the shape of the
// tree does not fit, gives HALV_ERR_CFG.
int32_t RlSetSharedLimits(halv_port_info* pi, halv_sched_node* node, uint32_t min_bw, uint32_t max_bw,
                          uint32_t shared_bw) {
    if (node == nullptr) return HALV_ERR_CFG;
    int32_t status = halv_sched_set_rate_limit(pi, node, HALV_MIN_BW, min_bw);
    if (status == HALV_SUCCESS) status = halv_sched_set_rate_limit(pi, node, HALV_MAX_BW, max_bw);
    if (status == HALV_SUCCESS) status = halv_sched_set_rate_limit(pi, node, HALV_SHARED_BW, shared_bw);
    return status;
}

// Checks that every TC's node of the aggregator (or of the VSI) can take shared limits on one
// layer; the layer is computed from the first node.
int32_t RlCheckSharedLayer(halv_hw* hw, halv_sched_node* const nodes[HALV_MAX_TRAFFIC_CLASS], uint8_t* y) {
    *y = kRlNoLayer;
    // All nodes are checked before the callers change any, so a tree that does not fit is refused
    // with nothing set. With no node in any TC the result is success and y stays kRlNoLayer;
    // callers skip null nodes, so they then finish without sending a command.
    for (uint32_t tc = 0; tc < HALV_MAX_TRAFFIC_CLASS; ++tc) {
        if (nodes[tc] == nullptr) continue;
        // The first node found fixes the layer and the rest are measured against it. If the first
        // gives layer 4, a later node on layer 6 fails because it is neither on 4 nor next to it.
        if (*y == kRlNoLayer) {
            *y = RlSharedLayer(hw, nodes[tc]->tx_sched_layer);
            if (*y == kRlNoLayer || *y >= hw->sched_layers) return HALV_ERR_PARAM;
        }
        bool acceptable = false;
        RlSharedNode(nodes[tc], *y, &acceptable);
        if (!acceptable) return HALV_ERR_CFG;
    }
    return HALV_SUCCESS;
}

// The port record the hardware-wide operations work through.
halv_port_info* RlHwPort(halv_hw* hw) {
    if (hw == nullptr || hw->port_info == nullptr) return nullptr;
    // With several ports, the entry whose back pointer names this hw is the one to use. The result
    // is null when hw is null or no entry matches, so the replay functions test only the port for
    // null.
    const uint32_t ports = hw->is_multi_port != 0 ? HALV_MAX_PORTS : 1;
    for (uint32_t i = 0; i < ports; ++i) {
        if (hw->port_info[i].hw == hw) return &hw->port_info[i];
    }
    return nullptr;
}

// The aggregator's nodes per TC (null where it has none).
void RlAggNodes(halv_port_info* pi, uint32_t agg_id, halv_sched_node* nodes[HALV_MAX_TRAFFIC_CLASS]) {
    // Each slot is written, so the array does not need clearing first. The caller holds sched_lock
    // while it uses the nodes.
    for (uint8_t tc = 0; tc < HALV_MAX_TRAFFIC_CLASS; ++tc) {
        nodes[tc] = halv_sched_get_agg_node(pi, halv_sched_get_tc_node(pi, tc), agg_id);
    }
}

// Common body of the aggregator's shared-limit calls. tc_only is one TC, or negative for all of
// them. Lookup, check and change run under one hold of sched_lock so that the nodes checked are
// the nodes set.
int32_t RlAggSharedLimits(halv_port_info* pi, uint32_t agg_id, int tc_only, uint32_t min_bw, uint32_t max_bw,
                          uint32_t shared_bw) {
    if (pi == nullptr || pi->hw == nullptr) return HALV_ERR_PARAM;
    halv_hw* hw = pi->hw;
    halv_acquire_lock(&pi->sched_lock);
    halv_agg_record* agg = halv_sched_find_agg(hw, agg_id);
    halv_sched_node* nodes[HALV_MAX_TRAFFIC_CLASS] = {};
    // Starts as an error, so an unknown aggregator skips the loop below and falls through to the
    // unlock with HALV_ERR_PARAM.
    int32_t status = HALV_ERR_PARAM;
    uint8_t y = kRlNoLayer;
    if (agg != nullptr) {
        RlAggNodes(pi, agg_id, nodes);
        if (tc_only >= 0) {
            for (int tc = 0; tc < static_cast<int>(HALV_MAX_TRAFFIC_CLASS); ++tc) {
                // Dropping the other TCs before the check means their position in the tree can
                // neither choose the shared layer nor cause a refusal.
                if (tc != tc_only) nodes[tc] = nullptr;
            }
        }
        status = RlCheckSharedLayer(hw, nodes, &y);
    }
    for (uint8_t tc = 0; status == HALV_SUCCESS && tc < HALV_MAX_TRAFFIC_CLASS; ++tc) {
        if (nodes[tc] == nullptr) continue;
        bool acceptable = false;
        status = RlSetSharedLimits(pi, RlSharedNode(nodes[tc], y, &acceptable), min_bw, max_bw, shared_bw);
        // The limits may have gone to the parent or the only child, but they are remembered under
        // the aggregator's TC. They are saved only for TCs in the record's bitmap; a failure in a
        // later TC leaves the earlier ones set and saved.
        if (status == HALV_SUCCESS && (agg->tc_bitmap & (1u << tc)) != 0) {
            RlSaveSharedLimits(&agg->bw_t_info[tc], min_bw, max_bw, shared_bw);
        }
    }
    halv_release_lock(&pi->sched_lock);
    return status;
}

// Sets a limit on an aggregator's node of a TC and remembers it in the record.
int32_t RlAggLimit(halv_port_info* pi, uint32_t agg_id, uint8_t tc, uint8_t rl_type, uint32_t bw) {
    if (pi == nullptr || pi->hw == nullptr || tc >= HALV_MAX_TRAFFIC_CLASS) return HALV_ERR_PARAM;
    // halv_sched_set_rate_limit_by_kind takes and releases sched_lock itself, so the lock is
    // acquired here only after it returns. The record is therefore looked up afresh below.
    int32_t status = halv_sched_set_rate_limit_by_kind(pi, agg_id, HALV_AGG_TYPE_AGG, tc, rl_type, bw);
    if (status != HALV_SUCCESS) return status;
    halv_acquire_lock(&pi->sched_lock);
    halv_agg_record* agg = halv_sched_find_agg(pi->hw, agg_id);
    // By now the node already has the limit. HALV_ERR_PARAM from here means that it could not be
    // remembered, not that it was not applied.
    if (agg == nullptr || (agg->tc_bitmap & (1u << tc)) == 0) {
        status = HALV_ERR_PARAM;
    } else {
        RlSaveLimit(&agg->bw_t_info[tc], rl_type, bw);
    }
    halv_release_lock(&pi->sched_lock);
    return status;
}

// Sends each remembered setting as its own command, stopping at the first failure. Every setter
// starts from the node's current data, so the settings build on one another. It uses the inner
// setters, which do not touch the saved record, so the same record can be replayed again. A null
// node is an error even when there is nothing to replay.
int32_t RlReplayNode(halv_port_info* pi, halv_sched_node* node, const halv_bw_settings* s) {
    if (node == nullptr || pi == nullptr || pi->hw == nullptr) return HALV_ERR_PARAM;
    if ((s->flags & kRlSettingFlags) == 0) return HALV_SUCCESS;
    int32_t status = HALV_SUCCESS;
    if ((s->flags & HALV_BW_TYPE_PRIO) != 0) status = halv_sched_set_priority(pi, node, s->priority);
    if (status == HALV_SUCCESS && (s->flags & HALV_BW_TYPE_CIR) != 0) {
        status = halv_sched_set_rate_limit(pi, node, HALV_MIN_BW, s->cir_bw);
    }
    if (status == HALV_SUCCESS && (s->flags & HALV_BW_TYPE_CIR_WT) != 0) {
        status = halv_sched_set_weight(pi->hw, node, HALV_MIN_BW, s->cir_weight);
    }
    if (status == HALV_SUCCESS && (s->flags & HALV_BW_TYPE_EIR) != 0) {
        status = halv_sched_set_rate_limit(pi, node, HALV_MAX_BW, s->eir_bw);
    }
    if (status == HALV_SUCCESS && (s->flags & HALV_BW_TYPE_EIR_WT) != 0) {
        status = halv_sched_set_weight(pi->hw, node, HALV_MAX_BW, s->eir_weight);
    }
    if (status == HALV_SUCCESS && (s->flags & HALV_BW_TYPE_SHARED) != 0) {
        status = halv_sched_set_rate_limit(pi, node, HALV_SHARED_BW, s->shared_bw);
    }
    return status;
}

// The TCs of a bitmap that have a TC node.
uint32_t RlTcsWithNode(halv_port_info* pi, uint32_t bitmap) {
    uint32_t out = 0;
    for (uint8_t tc = 0; tc < HALV_MAX_TRAFFIC_CLASS; ++tc) {
        // A TC asked for but absent from the current tree is dropped silently: a bitmap of 0x07
        // with nodes for TC 0 and 1 only gives 0x03.
        if ((bitmap & (1u << tc)) != 0 && halv_sched_get_tc_node(pi, tc) != nullptr) out |= 1u << tc;
    }
    return out;
}

}  // namespace

// ---- profiles and the element fields ----

int32_t halv_cfg_rl_burst_size(halv_hw* hw, uint32_t bytes) {
    if (hw == nullptr || bytes < kRlBurstMin || bytes > kRlBurstMax) return HALV_ERR_PARAM;
    uint32_t value = 0;
    // 1500 bytes round to 1472, stored as 23. 200,000 bytes pass the limit for 64-byte units,
    // round to 195 x 1024 and are stored as 195 | 0x800 = 0x8C3.
    const uint32_t rounded64 = (bytes + 32) / 64 * 64;  // nearest multiple of 64, halves up
    if (rounded64 <= kRlBurst64Max) {
        value = rounded64 / 64;
    } else {
        uint32_t rounded1k = (bytes + 512) / 1024 * 1024;
        if (rounded1k > kRlBurstMax) rounded1k = kRlBurstMax;
        value = rounded1k / 1024 | kRlBurst1KFlag;
    }
    // Nothing is sent to the firmware here; the value waits until RlAddProfile copies it into a
    // new profile.
    hw->max_burst_size = static_cast<uint16_t>(value);
    return HALV_SUCCESS;
}

// Walks every possible layer, not only those in use. A profile the firmware will not remove stays
// listed with a count of 0 and is tried again on the next call.
void halv_sched_purge_rl_profiles(halv_hw* hw) {
    for (uint32_t layer = 0; layer < HALV_TXSCHED_MAX_LAYERS; ++layer) {
        halv_list_entry* head = &hw->rl_prof_list[layer];
        if (halv_sched_list_empty(head)) continue;
        halv_list_entry* link = head->next;
        while (link != head) {
            // The next link is read first because the record holding the current one may be freed
            // below.
            halv_list_entry* next = link->next;
            auto* profile = halv_sched_entry_of<halv_rl_profile>(link, offsetof(halv_rl_profile, list_entry));
            uint16_t removed = 0;
            if (profile->prof_id_ref == 0 &&
                halv_aq_remove_rl_profiles(hw, 1, &profile->profile, sizeof(profile->profile), &removed, nullptr) ==
                    HALV_SUCCESS &&
                removed == 1) {
                halv_list_del(link);
                halv_free(hw, profile);
                halv_debug(hw, HALV_DBG_SCHED, "Removed rl profile\n");
            }
            link = next;
        }
    }
}

// Core setter for one limit on one node. It finds or creates the profile for the bandwidth, points
// the element at it, and only then gives up the profile used before. It neither locks nor
// remembers the setting; the public setters hold sched_lock around it and save the value after
// success.
int32_t halv_sched_set_rate_limit(halv_port_info* pi, halv_sched_node* node, uint8_t rl_type, uint32_t bw) {
    if (pi == nullptr || pi->hw == nullptr || node == nullptr) return HALV_ERR_PARAM;
    halv_hw* hw = pi->hw;
    const uint32_t n = hw->sched_layers;
    if (n == 0) return HALV_ERR_PARAM;
    // Clears out profiles no node uses, such as one left behind by a refused configuration, before
    // a new one may be needed. It has to come before the lookup below, since it frees records.
    halv_sched_purge_rl_profiles(hw);
    const uint32_t layer = node->tx_sched_layer;
    if (layer >= n) return HALV_ERR_PARAM;
    uint32_t prof_layer = kRlNoLayer;
    if (rl_type == HALV_SHARED_BW) {
        prof_layer = RlSharedLayer(hw, layer);
    } else if (rl_type == HALV_MIN_BW || rl_type == HALV_MAX_BW) {
        // Minimum and maximum limits need profiles on the node's own layer; only shared limits may
        // borrow a neighbouring layer's. If there are none, prof_layer keeps its marker value and
        // the check below refuses the call.
        if (RlLayerProfiles(hw, layer, rl_type) != 0) prof_layer = layer;
    } else {
        return HALV_ERR_PARAM;
    }
    if (prof_layer >= n) return HALV_ERR_PARAM;
    const uint8_t p = static_cast<uint8_t>(prof_layer);
    const uint8_t bit = RlValidBit(rl_type);
    halv_aqc_txsched_elem data = node->info.data;
    // 0xFFFF means that the section was not valid before, so the ID in the field means nothing and
    // there is no earlier profile to release.
    const uint16_t old_id = (data.valid_sections & bit) != 0 ? *RlProfileField(&data, rl_type) : 0xFFFF;

    // Back to the default: the element is pointed at a fixed ID, so no profile is created or
    // counted, and only the earlier one, if any, loses a use.
    if (bw == HALV_SCHED_DFLT_BW) {
        data.valid_sections |= bit;
        *RlProfileField(&data, rl_type) =
            rl_type == HALV_SHARED_BW ? HALV_SCHED_NO_SHARED_RL_PROF_ID : HALV_SCHED_DFLT_RL_PROF_ID;
        const int32_t status = RlConfigureNode(hw, node, data);
        if (status != HALV_SUCCESS) return status;
        // The lookup returns null for an ID with no record on this layer's list, and then there is
        // nothing to drop.
        if (old_id != 0 && old_id != 0xFFFF) {
            halv_rl_profile* old = RlFindProfile(hw, p, rl_type, true, old_id);
            if (old != nullptr) return RlDropUse(hw, old);
        }
        return HALV_SUCCESS;
    }

    // Sharing happens here: if two nodes using the same profile layer both ask for a maximum of
    // 50,000 Kbps, the second finds the first one's profile and its count goes to 2.
    halv_rl_profile* profile = RlFindProfile(hw, p, rl_type, false, bw);
    if (profile == nullptr) {
        profile = RlAddProfile(hw, p, rl_type, bw);
        if (profile == nullptr) return HALV_ERR_PARAM;
    }
    const uint16_t new_id = profile->profile.profile_id;
    data.valid_sections |= bit;
    *RlProfileField(&data, rl_type) = new_id;
    const int32_t status = RlConfigureNode(hw, node, data);
    // On failure the node keeps its old profile and the new one is not counted. If it was just
    // created its count is still 0, so the next purge takes it away.
    if (status != HALV_SUCCESS) return status;
    ++profile->prof_id_ref;
    // The earlier profile is dropped only after the element points at the new one; the other way
    // round, the firmware would be asked to remove a profile the node still names. For minimum and
    // maximum limits an old ID of 0 is left alone.
    if (old_id != new_id && old_id != 0xFFFF && (old_id != 0 || rl_type == HALV_SHARED_BW)) {
        halv_rl_profile* old = RlFindProfile(hw, p, rl_type, true, old_id);
        if (old != nullptr) return RlDropUse(hw, old);
    }
    return HALV_SUCCESS;
}

// Weight and profile ID of a direction share one section, so starting from the node's current data
// sends the existing limit along with the new weight. Shared bandwidth has no weight and is
// refused. As with the other inner setters, the caller saves the value.
int32_t halv_sched_set_weight(halv_hw* hw, halv_sched_node* node, uint8_t rl_type, uint16_t weight) {
    if (hw == nullptr || node == nullptr) return HALV_ERR_PARAM;
    halv_aqc_txsched_elem data = node->info.data;
    if (rl_type == HALV_MIN_BW) {
        data.cir_bw_weight = weight;
        data.valid_sections |= HALV_AQC_ELEM_VALID_CIR;
    } else if (rl_type == HALV_MAX_BW) {
        data.eir_bw_weight = weight;
        data.valid_sections |= HALV_AQC_ELEM_VALID_EIR;
    } else {
        return HALV_ERR_PARAM;
    }
    return RlConfigureNode(hw, node, data);
}

int32_t halv_sched_set_priority(halv_port_info* pi, halv_sched_node* node, uint8_t priority) {
    if (pi == nullptr || pi->hw == nullptr || node == nullptr) return HALV_ERR_PARAM;
    halv_aqc_txsched_elem data = node->info.data;
    // Priority sits in bits 1-3 and the mask 0xF1 keeps the other bits. Priority 5 becomes 0x0A;
    // only the low three bits of the argument reach the element.
    data.generic = static_cast<uint8_t>((data.generic & 0xF1) | ((priority * 2) & 0x0E));
    data.valid_sections |= HALV_AQC_ELEM_VALID_GENERIC;
    return RlConfigureNode(pi->hw, node, data);
}

// ---- root and traffic classes ----

int32_t halv_root_set_rate_limit(halv_port_info* pi, uint8_t rl_type, uint32_t bw) {
    if (pi == nullptr || pi->hw == nullptr) return HALV_ERR_PARAM;
    halv_acquire_lock(&pi->sched_lock);
    // A port without a root is refused inside the call, which rejects a null node, so no separate
    // check is needed before saving.
    int32_t status = halv_sched_set_rate_limit(pi, pi->root, rl_type, bw);
    if (status == HALV_SUCCESS) RlSaveLimit(&pi->root_node_bw_t_info, rl_type, bw);
    halv_release_lock(&pi->sched_lock);
    return status;
}

// The range check on tc comes first because tc indexes the saved settings. A TC without a node is
// rejected by the inner setter, and then nothing is remembered.
int32_t halv_tc_set_rate_limit(halv_port_info* pi, uint8_t tc, uint8_t rl_type, uint32_t bw) {
    if (pi == nullptr || pi->hw == nullptr || tc >= HALV_MAX_TRAFFIC_CLASS) return HALV_ERR_PARAM;
    halv_acquire_lock(&pi->sched_lock);
    int32_t status = halv_sched_set_rate_limit(pi, halv_sched_get_tc_node(pi, tc), rl_type, bw);
    if (status == HALV_SUCCESS) RlSaveLimit(&pi->tc_node_bw_t_info[tc], rl_type, bw);
    halv_release_lock(&pi->sched_lock);
    return status;
}

int32_t halv_tc_clear_rate_limit(halv_port_info* pi, uint8_t tc, uint8_t rl_type) {
    return halv_tc_set_rate_limit(pi, tc, rl_type, HALV_SCHED_DFLT_BW);
}

// The weight is remembered only after the firmware has accepted it, so a replay never brings back
// a refused value.
int32_t halv_tc_set_weight(halv_port_info* pi, uint8_t tc, uint8_t rl_type, uint8_t weight) {
    if (pi == nullptr || pi->hw == nullptr || tc >= HALV_MAX_TRAFFIC_CLASS) return HALV_ERR_PARAM;
    halv_acquire_lock(&pi->sched_lock);
    int32_t status = halv_sched_set_weight(pi->hw, halv_sched_get_tc_node(pi, tc), rl_type, weight);
    if (status == HALV_SUCCESS) RlSaveWeight(&pi->tc_node_bw_t_info[tc], rl_type, weight);
    halv_release_lock(&pi->sched_lock);
    return status;
}

// ---- by node kind, VSIs ----

int32_t halv_sched_set_rate_limit_by_kind(halv_port_info* pi, uint32_t id, uint8_t agg_type, uint8_t tc,
                                          uint8_t rl_type, uint32_t bw) {
    if (pi == nullptr || pi->hw == nullptr || rl_type == 0) return HALV_ERR_PARAM;
    halv_hw* hw = pi->hw;
    halv_acquire_lock(&pi->sched_lock);
    halv_sched_node* node = nullptr;
    // tc must be in range for every kind of node, although the two queue kinds find their node by
    // TEID alone. The limit is not remembered here; that is left to callers, which know which
    // record it belongs to.
    if (tc < HALV_MAX_TRAFFIC_CLASS) {
        switch (agg_type) {
            case HALV_AGG_TYPE_AGG:
                node = halv_sched_get_agg_node(pi, halv_sched_get_tc_node(pi, tc), id);
                break;
            case HALV_AGG_TYPE_VSI:
                // The ID is compared with the limit before it is narrowed to 16 bits; otherwise
                // 65537 would turn into handle 1 and change another VSI.
                if (id < HALV_MAX_VSI && halv_is_vsi_valid(hw, static_cast<uint16_t>(id))) {
                    node = halv_get_vsi_ctx(hw, static_cast<uint16_t>(id))->vsi_node[tc];
                }
                break;
            case HALV_AGG_TYPE_QG:
                // For a queue group the ID is the TEID of one of its members, and the limit goes
                // to that member's parent, so it covers all queues under the same parent.
                node = halv_sched_find_node_by_teid(pi->root, id);
                node = node != nullptr ? node->parent : nullptr;
                break;
            case HALV_AGG_TYPE_Q:
                node = halv_sched_find_node_by_teid(pi->root, id);
                break;
            default:
                break;
        }
    }
    int32_t status = HALV_ERR_PARAM;
    if (node == nullptr) {
        halv_debug(hw, HALV_DBG_SCHED, "Wrong id, agg type, or tc\n");
    } else {
        status = halv_sched_set_rate_limit(pi, node, rl_type, bw);
    }
    halv_release_lock(&pi->sched_lock);
    return status;
}

int32_t halv_vsi_set_rate_limit(halv_port_info* pi, uint16_t vsi_handle, uint8_t tc, uint8_t rl_type, uint32_t bw) {
    const int32_t status = halv_sched_set_rate_limit_by_kind(pi, vsi_handle, HALV_AGG_TYPE_VSI, tc, rl_type, bw);
    // Success shows that the handle was valid and tc in range, which the lookup and index below
    // depend on. The lock is taken again because the call above has already released it.
    if (status != HALV_SUCCESS) return status;
    halv_acquire_lock(&pi->sched_lock);
    RlSaveLimit(&halv_get_vsi_ctx(pi->hw, vsi_handle)->bw_t_info[tc], rl_type, bw);
    halv_release_lock(&pi->sched_lock);
    return HALV_SUCCESS;
}

int32_t halv_vsi_clear_rate_limit(halv_port_info* pi, uint16_t vsi_handle, uint8_t tc, uint8_t rl_type) {
    return halv_vsi_set_rate_limit(pi, vsi_handle, tc, rl_type, HALV_SCHED_DFLT_BW);
}

int32_t halv_vsi_set_weight(halv_port_info* pi, uint16_t vsi_handle, uint8_t tc_bitmap, uint8_t rl_type,
                            const uint8_t* bw_alloc) {
    if (pi == nullptr || pi->hw == nullptr || bw_alloc == nullptr) return HALV_ERR_PARAM;
    if (!halv_is_vsi_valid(pi->hw, vsi_handle)) return HALV_ERR_PARAM;
    halv_acquire_lock(&pi->sched_lock);
    halv_vsi_ctx* vsi_ctx = halv_get_vsi_ctx(pi->hw, vsi_handle);
    int32_t status = HALV_SUCCESS;
    for (uint8_t tc = 0; status == HALV_SUCCESS && tc < HALV_MAX_TRAFFIC_CLASS; ++tc) {
        // bw_alloc is indexed by TC, not packed: for a bitmap of 0x05 the entries 0 and 2 are
        // read. TCs without a TC node or without a VSI node are passed over without an error.
        if ((tc_bitmap & (1u << tc)) == 0 || halv_sched_get_tc_node(pi, tc) == nullptr) continue;
        if (vsi_ctx->vsi_node[tc] == nullptr) continue;
        status = halv_sched_set_weight(pi->hw, vsi_ctx->vsi_node[tc], rl_type, bw_alloc[tc]);
        if (status == HALV_SUCCESS) RlSaveWeight(&vsi_ctx->bw_t_info[tc], rl_type, bw_alloc[tc]);
    }
    halv_release_lock(&pi->sched_lock);
    return status;
}

// Collects the VSI's node in each TC, has RlCheckSharedLayer approve them all, and only then sets
// limits. If a command fails part way, the TCs already done keep their limits and saved values.
int32_t halv_vsi_set_shared_limits(halv_port_info* pi, uint16_t vsi_handle, uint32_t min_bw, uint32_t max_bw,
                                   uint32_t shared_bw) {
    if (pi == nullptr || pi->hw == nullptr || !halv_is_vsi_valid(pi->hw, vsi_handle)) return HALV_ERR_PARAM;
    halv_hw* hw = pi->hw;
    halv_acquire_lock(&pi->sched_lock);
    halv_vsi_ctx* vsi_ctx = halv_get_vsi_ctx(hw, vsi_handle);
    halv_sched_node* nodes[HALV_MAX_TRAFFIC_CLASS] = {};
    for (uint8_t tc = 0; tc < HALV_MAX_TRAFFIC_CLASS; ++tc) {
        nodes[tc] = halv_sched_get_vsi_node(pi, halv_sched_get_tc_node(pi, tc), vsi_handle);
    }
    uint8_t y = kRlNoLayer;
    int32_t status = RlCheckSharedLayer(hw, nodes, &y);
    for (uint8_t tc = 0; status == HALV_SUCCESS && tc < HALV_MAX_TRAFFIC_CLASS; ++tc) {
        if (nodes[tc] == nullptr) continue;
        bool acceptable = false;
        status = RlSetSharedLimits(pi, RlSharedNode(nodes[tc], y, &acceptable), min_bw, max_bw, shared_bw);
        if (status == HALV_SUCCESS) RlSaveSharedLimits(&vsi_ctx->bw_t_info[tc], min_bw, max_bw, shared_bw);
    }
    halv_release_lock(&pi->sched_lock);
    return status;
}

int32_t halv_vsi_clear_shared_limits(halv_port_info* pi, uint16_t vsi_handle) {
    return halv_vsi_set_shared_limits(pi, vsi_handle, HALV_SCHED_DFLT_BW, HALV_SCHED_DFLT_BW, HALV_SCHED_DFLT_BW);
}

// Works on the aggregator nodes recorded in the VSI's context, so it affects everything under
// those nodes, not just this VSI. It changes the nodes only, not any saved settings, and stops at
// the first failure.
int32_t halv_vsi_clear_agg_node_limits(halv_port_info* pi, uint16_t vsi_handle) {
    if (pi == nullptr || pi->hw == nullptr) return HALV_ERR_PARAM;
    halv_vsi_ctx* vsi_ctx = halv_get_vsi_ctx(pi->hw, vsi_handle);
    if (vsi_ctx == nullptr) return HALV_ERR_PARAM;
    for (uint8_t tc = 0; tc < HALV_MAX_TRAFFIC_CLASS; ++tc) {
        if (vsi_ctx->ag_node[tc] == nullptr) continue;
        const int32_t status =
            RlSetSharedLimits(pi, vsi_ctx->ag_node[tc], HALV_SCHED_DFLT_BW, HALV_SCHED_DFLT_BW, HALV_SCHED_DFLT_BW);
        if (status != HALV_SUCCESS) return status;
    }
    return HALV_SUCCESS;
}

// ---- aggregators ----

int32_t halv_agg_set_rate_limit(halv_port_info* pi, uint32_t agg_id, uint8_t tc, uint8_t rl_type, uint32_t bw) {
    return RlAggLimit(pi, agg_id, tc, rl_type, bw);
}

int32_t halv_agg_clear_rate_limit(halv_port_info* pi, uint32_t agg_id, uint8_t tc, uint8_t rl_type) {
    return RlAggLimit(pi, agg_id, tc, rl_type, HALV_SCHED_DFLT_BW);
}

int32_t halv_agg_set_weight(halv_port_info* pi, uint32_t agg_id, uint8_t tc_bitmap, uint8_t rl_type,
                            const uint8_t* bw_alloc) {
    if (pi == nullptr || pi->hw == nullptr || bw_alloc == nullptr) return HALV_ERR_PARAM;
    halv_acquire_lock(&pi->sched_lock);
    halv_agg_record* agg = halv_sched_find_agg(pi->hw, agg_id);
    int32_t status = agg == nullptr ? HALV_ERR_PARAM : HALV_SUCCESS;
    for (uint8_t tc = 0; status == HALV_SUCCESS && tc < HALV_MAX_TRAFFIC_CLASS; ++tc) {
        if ((tc_bitmap & (1u << tc)) == 0) continue;
        halv_sched_node* tc_node = halv_sched_get_tc_node(pi, tc);
        if (tc_node == nullptr) continue;
        halv_sched_node* node = halv_sched_get_agg_node(pi, tc_node, agg_id);
        // Stricter than the VSI variant: once the TC exists, a missing aggregator node or a TC
        // absent from the record's bitmap is an error. TCs handled earlier in the loop keep their
        // new weights.
        if (node == nullptr || (agg->tc_bitmap & (1u << tc)) == 0) {
            status = HALV_ERR_PARAM;
            break;
        }
        status = halv_sched_set_weight(pi->hw, node, rl_type, bw_alloc[tc]);
        if (status == HALV_SUCCESS) RlSaveWeight(&agg->bw_t_info[tc], rl_type, bw_alloc[tc]);
    }
    halv_release_lock(&pi->sched_lock);
    return status;
}

int32_t halv_agg_set_shared_limits(halv_port_info* pi, uint32_t agg_id, uint32_t min_bw, uint32_t max_bw,
                                   uint32_t shared_bw) {
    return RlAggSharedLimits(pi, agg_id, -1, min_bw, max_bw, shared_bw);
}

int32_t halv_agg_clear_shared_limits(halv_port_info* pi, uint32_t agg_id) {
    return RlAggSharedLimits(pi, agg_id, -1, HALV_SCHED_DFLT_BW, HALV_SCHED_DFLT_BW, HALV_SCHED_DFLT_BW);
}

int32_t halv_agg_set_tc_shared_limits(halv_port_info* pi, uint32_t agg_id, uint8_t tc, uint32_t min_bw, uint32_t max_bw,
                                      uint32_t shared_bw) {
    // Without this check an out-of-range tc would match no slot, every node would be dropped, and
    // the call would report success with nothing set.
    if (tc >= HALV_MAX_TRAFFIC_CLASS) return HALV_ERR_PARAM;
    return RlAggSharedLimits(pi, agg_id, tc, min_bw, max_bw, shared_bw);
}

int32_t halv_agg_set_tc_shared_limits_alt(halv_port_info* pi, uint32_t agg_id, uint8_t tc, uint32_t min_bw,
                                          uint32_t max_bw, uint32_t shared_bw) {
    return halv_agg_set_tc_shared_limits(pi, agg_id, tc, min_bw, max_bw, shared_bw);
}

int32_t halv_agg_clear_tc_shared_limits(halv_port_info* pi, uint32_t agg_id, uint8_t tc) {
    return halv_agg_set_tc_shared_limits(pi, agg_id, tc, HALV_SCHED_DFLT_BW, HALV_SCHED_DFLT_BW, HALV_SCHED_DFLT_BW);
}

// Sets the priority of several VSIs below one aggregator in one TC, with vsi_handles and
// priorities read in parallel. The list is handled in order without undoing, so entries before a
// failure keep their new priority and saved value.
int32_t halv_agg_set_vsi_priority(halv_port_info* pi, uint32_t agg_id, uint16_t num_vsis, const uint16_t* vsi_handles,
                                  const uint8_t* priorities, uint8_t tc) {
    if (pi == nullptr || pi->hw == nullptr || vsi_handles == nullptr || priorities == nullptr ||
        tc >= HALV_MAX_TRAFFIC_CLASS) {
        return HALV_ERR_PARAM;
    }
    halv_hw* hw = pi->hw;
    halv_acquire_lock(&pi->sched_lock);
    halv_agg_record* agg = halv_sched_find_agg(hw, agg_id);
    halv_sched_node* tc_node = halv_sched_get_tc_node(pi, tc);
    halv_sched_node* agg_node = agg != nullptr ? halv_sched_get_agg_node(pi, tc_node, agg_id) : nullptr;
    int32_t status = HALV_ERR_PARAM;
    // The aggregator's node cannot have more direct children than its layer allows, so a longer
    // list is refused before anything is sent. An empty list is refused too.
    if (agg_node != nullptr && num_vsis >= 1 && num_vsis <= halv_sched_max_children(hw, agg_node->tx_sched_layer)) {
        status = HALV_SUCCESS;
        for (uint16_t i = 0; i < num_vsis; ++i) {
            const uint16_t handle = vsi_handles[i];
            bool listed = false;
            if (halv_is_vsi_valid(hw, handle)) {
                // Membership is taken from the aggregator's own list of VSIs. A handle that is
                // invalid, not listed or without a node in this TC ends the whole call with an
                // error.
                for (halv_list_entry* link = agg->agg_vsi_list.next; link != &agg->agg_vsi_list; link = link->next) {
                    auto* e = halv_sched_entry_of<halv_agg_vsi_entry>(link, offsetof(halv_agg_vsi_entry, list_entry));
                    if (e->vsi_handle == handle) listed = true;
                }
            }
            halv_sched_node* vsi_node = listed ? halv_sched_get_vsi_node(pi, tc_node, handle) : nullptr;
            if (vsi_node == nullptr) {
                status = HALV_ERR_PARAM;
                break;
            }
            if (!halv_sched_is_in_subtree(agg_node, vsi_node)) {
                status = HALV_ERR_PARAM;  // skipped; an error only when it is the last
                continue;
            }
            status = halv_sched_set_priority(pi, vsi_node, priorities[i]);
            if (status != HALV_SUCCESS) break;
            RlSavePriority(&halv_get_vsi_ctx(hw, handle)->bw_t_info[tc], priorities[i]);
        }
    }
    halv_release_lock(&pi->sched_lock);
    return status;
}

// ---- queues ----

int32_t halv_queue_set_rate_limit(halv_port_info* pi, uint16_t vsi_handle, uint8_t tc, uint16_t q_handle,
                                  uint8_t rl_type, uint32_t bw) {
    if (pi == nullptr || pi->hw == nullptr || !halv_is_vsi_valid(pi->hw, vsi_handle)) return HALV_ERR_PARAM;
    halv_hw* hw = pi->hw;
    halv_acquire_lock(&pi->sched_lock);
    halv_q_ctx* q_ctx = halv_get_lan_q_ctx(hw, vsi_handle, tc, q_handle);
    halv_sched_node* node = q_ctx != nullptr ? halv_sched_find_node_by_teid(pi->root, q_ctx->q_teid) : nullptr;
    int32_t status = HALV_SUCCESS;
    // A missing queue context also arrives here as a null node, which is why q_ctx can be used
    // without a check once status is still success at the end.
    if (node == nullptr) {
        halv_debug(hw, HALV_DBG_SCHED, "Wrong q_teid\n");
        status = HALV_ERR_PARAM;
    } else if (node->info.data.elem_type != HALV_AQC_ELEM_TYPE_LEAF) {
        status = HALV_ERR_PARAM;
    } else if (rl_type == HALV_SHARED_BW) {
        const uint8_t y = RlSharedLayer(hw, node->tx_sched_layer);
        if (y == kRlNoLayer) {
            // The shared limit is set on the queue's own element, with its profile taken from
            // layer y. If y is the layer above, the queue must be its parent's only child: a queue
            // on layer 8 with y = 7 and a sibling gets HALV_ERR_CFG.
            status = HALV_ERR_PARAM;
        } else if (!(node->tx_sched_layer == y ||
                     (node->tx_sched_layer == y + 1 && node->parent != nullptr && node->parent->num_children == 1))) {
            status = HALV_ERR_CFG;
        }
    }
    if (status == HALV_SUCCESS) status = halv_sched_set_rate_limit(pi, node, rl_type, bw);
    // Saved in the queue's context, from where halv_sched_replay_q_bw sends it again.
    if (status == HALV_SUCCESS) RlSaveLimit(&q_ctx->bw_t_info, rl_type, bw);
    halv_release_lock(&pi->sched_lock);
    return status;
}

int32_t halv_queue_clear_rate_limit(halv_port_info* pi, uint16_t vsi_handle, uint8_t tc, uint16_t q_handle,
                                    uint8_t rl_type) {
    return halv_queue_set_rate_limit(pi, vsi_handle, tc, q_handle, rl_type, HALV_SCHED_DFLT_BW);
}

// Takes queue TEIDs rather than handles, and accepts leaf elements only. It stops at the first bad
// ID or failed command, with earlier queues already changed, and does not write the priority into
// a queue's saved settings.
int32_t halv_queue_set_priority(halv_port_info* pi, uint16_t count, const uint32_t* q_ids, const uint8_t* q_prio) {
    if (pi == nullptr || pi->hw == nullptr || q_ids == nullptr || q_prio == nullptr || count == 0) {
        return HALV_ERR_PARAM;
    }
    halv_acquire_lock(&pi->sched_lock);
    int32_t status = HALV_SUCCESS;
    for (uint16_t i = 0; i < count && status == HALV_SUCCESS; ++i) {
        halv_sched_node* node = halv_sched_find_node_by_teid(pi->root, q_ids[i]);
        if (node == nullptr || node->info.data.elem_type != HALV_AQC_ELEM_TYPE_LEAF) {
            status = HALV_ERR_PARAM;
        } else {
            status = halv_sched_set_priority(pi, node, q_prio[i]);
        }
    }
    halv_release_lock(&pi->sched_lock);
    return status;
}

// ---- replay ----

int32_t halv_sched_replay_node_settings(halv_hw* hw, halv_sched_node* node, const halv_bw_settings* bw_t_info) {
    if (node == nullptr || bw_t_info == nullptr) return HALV_ERR_PARAM;
    // RlHwPort may find no port; RlReplayNode checks for that and returns HALV_ERR_PARAM.
    return RlReplayNode(RlHwPort(hw), node, bw_t_info);
}

int32_t halv_sched_replay_root_node_bw(halv_port_info* pi) {
    if (pi == nullptr || pi->hw == nullptr) return HALV_ERR_PARAM;
    halv_acquire_lock(&pi->sched_lock);
    const int32_t status = RlReplayNode(pi, pi->root, &pi->root_node_bw_t_info);
    halv_release_lock(&pi->sched_lock);
    return status;
}

int32_t halv_sched_replay_tc_node_bw(halv_port_info* pi) {
    if (pi == nullptr || pi->hw == nullptr) return HALV_ERR_PARAM;
    halv_acquire_lock(&pi->sched_lock);
    int32_t status = HALV_SUCCESS;
    for (uint8_t tc = 0; tc < HALV_MAX_TRAFFIC_CLASS && status == HALV_SUCCESS; ++tc) {
        halv_sched_node* tc_node = halv_sched_get_tc_node(pi, tc);
        // TCs that are missing from the current tree are skipped, and their saved limits stay for
        // a later replay. A failed command ends the loop.
        if (tc_node != nullptr) status = RlReplayNode(pi, tc_node, &pi->tc_node_bw_t_info[tc]);
    }
    halv_release_lock(&pi->sched_lock);
    return status;
}

int32_t halv_sched_replay_q_bw(halv_port_info* pi, halv_q_ctx* q_ctx) {
    if (pi == nullptr || q_ctx == nullptr) return HALV_ERR_PARAM;
    // The node is looked up by TEID each time because nodes may have been replaced when the tree
    // was rebuilt; q_teid must already be the current one.
    halv_sched_node* node = halv_sched_find_node_by_teid(pi->root, q_ctx->q_teid);
    if (node == nullptr) return HALV_ERR_PARAM;
    return RlReplayNode(pi, node, &q_ctx->bw_t_info);
}

// Takes no lock because its callers in this group, halv_sched_replay_agg and
// halv_sched_replay_vsi_agg, already hold sched_lock.
int32_t halv_sched_replay_agg_limits(halv_hw* hw, halv_agg_record* agg_info) {
    halv_port_info* pi = RlHwPort(hw);
    if (pi == nullptr || agg_info == nullptr) return HALV_ERR_PARAM;
    for (uint8_t tc = 0; tc < HALV_MAX_TRAFFIC_CLASS; ++tc) {
        // TCs with nothing saved are passed over before the node lookup, so an aggregator needs
        // nodes only in the TCs that have settings to restore.
        if ((agg_info->bw_t_info[tc].flags & kRlSettingFlags) == 0) continue;
        halv_sched_node* tc_node = halv_sched_get_tc_node(pi, tc);
        halv_sched_node* agg_node = halv_sched_get_agg_node(pi, tc_node, agg_info->agg_id);
        if (agg_node == nullptr) return HALV_ERR_PARAM;
        const int32_t status = RlReplayNode(pi, agg_node, &agg_info->bw_t_info[tc]);
        if (status != HALV_SUCCESS) return status;
    }
    return HALV_SUCCESS;
}

// Rebuilds aggregators from their replay bitmaps and then restores their limits. A failure is
// logged and the walk goes on, so one bad aggregator does not hold back the others, and the caller
// gets no result.
void halv_sched_replay_agg(halv_hw* hw) {
    halv_port_info* pi = RlHwPort(hw);
    if (pi == nullptr || halv_sched_list_empty(&hw->agg_list)) return;
    halv_acquire_lock(&pi->sched_lock);
    for (halv_list_entry* link = hw->agg_list.next; link != &hw->agg_list; link = link->next) {
        auto* agg = halv_sched_entry_of<halv_agg_record>(link, offsetof(halv_agg_record, list_entry));
        // Equal bitmaps mean that the aggregator is already in place.
        // halv_sched_reset_agg_replay_flags clears tc_bitmap, so running it first makes each
        // record with a non-empty replay bitmap differ here and be rebuilt.
        if (agg->replay_tc_bitmap == agg->tc_bitmap) continue;
        const uint32_t tcs = RlTcsWithNode(pi, agg->replay_tc_bitmap);
        if (halv_sched_agg_configure(pi, agg->agg_id, HALV_AGG_TYPE_AGG, tcs) != HALV_SUCCESS) {
            halv_info(hw, "Replay agg id[%d] failed\n", agg->agg_id);
        } else if (halv_sched_replay_agg_limits(hw, agg) != HALV_SUCCESS) {
            halv_info(hw, "Replay agg bw [id=%d] failed\n", agg->agg_id);
        }
    }
    halv_release_lock(&pi->sched_lock);
}

// Forgets which TCs are set up, for the aggregators and for the VSIs listed under them, but leaves
// both replay bitmaps alone, since those say what has to be restored.
void halv_sched_reset_agg_replay_flags(halv_hw* hw) {
    halv_port_info* pi = RlHwPort(hw);
    if (pi == nullptr || halv_sched_list_empty(&hw->agg_list)) return;
    halv_acquire_lock(&pi->sched_lock);
    for (halv_list_entry* link = hw->agg_list.next; link != &hw->agg_list; link = link->next) {
        auto* agg = halv_sched_entry_of<halv_agg_record>(link, offsetof(halv_agg_record, list_entry));
        agg->tc_bitmap = 0;
        if (halv_sched_list_empty(&agg->agg_vsi_list)) continue;
        for (halv_list_entry* v = agg->agg_vsi_list.next; v != &agg->agg_vsi_list; v = v->next) {
            halv_sched_entry_of<halv_agg_vsi_entry>(v, offsetof(halv_agg_vsi_entry, list_entry))->tc_bitmap = 0;
        }
    }
    halv_release_lock(&pi->sched_lock);
}

int32_t halv_sched_replay_vsi_agg(halv_hw* hw, uint16_t vsi_handle) {
    halv_port_info* pi = RlHwPort(hw);
    if (pi == nullptr || !halv_is_vsi_valid(hw, vsi_handle)) return HALV_ERR_PARAM;
    // Having no aggregators, or none that lists this VSI, is not an error: there is simply nothing
    // to restore.
    if (halv_sched_list_empty(&hw->agg_list)) return HALV_SUCCESS;
    halv_acquire_lock(&pi->sched_lock);
    halv_agg_record* agg = nullptr;
    halv_agg_vsi_entry* entry = nullptr;
    // Once entry is set the outer loop ends before agg is assigned again, so agg is still the
    // owner of the entry when it is used below.
    for (halv_list_entry* link = hw->agg_list.next; link != &hw->agg_list && entry == nullptr; link = link->next) {
        agg = halv_sched_entry_of<halv_agg_record>(link, offsetof(halv_agg_record, list_entry));
        if (halv_sched_list_empty(&agg->agg_vsi_list)) continue;
        for (halv_list_entry* v = agg->agg_vsi_list.next; v != &agg->agg_vsi_list; v = v->next) {
            auto* e = halv_sched_entry_of<halv_agg_vsi_entry>(v, offsetof(halv_agg_vsi_entry, list_entry));
            if (e->vsi_handle == vsi_handle) {
                entry = e;
                break;
            }
        }
    }
    int32_t status = HALV_SUCCESS;
    if (entry != nullptr) {
        // The order matters: the aggregator's nodes must exist before their limits can be set and
        // before the VSI is attached below them, and the VSI's own settings come last, on the
        // nodes it has after the attach. Each step runs only if the one before succeeded.
        status = halv_sched_agg_configure(pi, agg->agg_id, HALV_AGG_TYPE_AGG, RlTcsWithNode(pi, agg->replay_tc_bitmap));
        if (status == HALV_SUCCESS) status = halv_sched_replay_agg_limits(hw, agg);
        if (status == HALV_SUCCESS) {
            status = halv_sched_agg_attach_vsi(pi, agg->agg_id, vsi_handle, RlTcsWithNode(pi, entry->replay_tc_bitmap));
        }
        halv_vsi_ctx* vsi_ctx = halv_get_vsi_ctx(hw, vsi_handle);
        for (uint8_t tc = 0; status == HALV_SUCCESS && tc < HALV_MAX_TRAFFIC_CLASS; ++tc) {
            // Uses the entry's tc_bitmap as it stands after the attach, not the replay bitmap, so
            // TCs that are not in place are not replayed.
            if ((entry->tc_bitmap & (1u << tc)) == 0) continue;
            if (vsi_ctx == nullptr) {
                status = HALV_ERR_PARAM;
                break;
            }
            // If the VSI has no node in a TC the bitmap claims, RlReplayNode returns
            // HALV_ERR_PARAM even when nothing was saved for it, and that ends the loop.
            status = RlReplayNode(pi, halv_sched_get_vsi_node(pi, halv_sched_get_tc_node(pi, tc), vsi_handle),
                                  &vsi_ctx->bw_t_info[tc]);
        }
    }
    halv_release_lock(&pi->sched_lock);
    return status;
}
