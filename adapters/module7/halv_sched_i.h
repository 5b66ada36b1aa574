// What the transmit scheduler's files (halv_sched*.cpp) share: layer roles, list walking and the
// sending of one scheduler command.
#pragma once

#include <cstddef>
#include <cstdint>

#include "halv_controlq.h"
#include "halv_osdep.h"
#include "halv_sched.h"
#include "halv_switch.h"

constexpr uint64_t HALV_DBG_SCHED = 0x4000;

// The record that holds a list link at offset.
template <typename T>
T* halv_sched_entry_of(halv_list_entry* link, size_t offset) {
    return reinterpret_cast<T*>(reinterpret_cast<uint8_t*>(link) - offset);
}

// A list head never set up (a zeroed record) counts as empty.
inline bool halv_sched_list_empty(const halv_list_entry* head) {
    return head->next == nullptr || halv_list_empty(head);
}

// Sends one scheduler command: count in descriptor bytes 16-17, RD when asked; on success the
// firmware's count (bytes 18-19) into returned when given.
inline int32_t halv_sched_send(halv_hw* hw, uint16_t opcode, uint16_t count, bool rd, void* buf, uint16_t size,
                               uint16_t* returned, halv_send_details* cd) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, opcode);
    if (rd) desc.flags |= HALV_AQ_FLAG_RD;
    desc.params[0] = static_cast<uint8_t>(count);
    desc.params[1] = static_cast<uint8_t>(count >> 8);
    const int32_t status = halv_aq_send_cmd(hw, &desc, buf, size, cd);
    if (status == HALV_SUCCESS && returned != nullptr) {
        *returned = static_cast<uint16_t>(desc.params[2] | desc.params[3] << 8);
    }
    return status;
}

inline uint32_t halv_sched_last_fw_status(const halv_hw* hw) { return hw->cq[HALV_CQ_ADMIN].last_fw_status; }

// Layer roles: the VSI layer, the aggregator layer, the parents of queues and the queues.
inline uint8_t halv_sched_vsi_layer(const halv_hw* hw) {
    if (hw->sched_layers == 9) return 5;
    if (hw->sched_layers == 5) return 3;
    return hw->sw_entry_point_layer;
}
inline uint8_t halv_sched_agg_layer(const halv_hw* hw) { return hw->sched_layers == 9 ? 3 : hw->sw_entry_point_layer; }
inline uint8_t halv_sched_qgrp_layer(const halv_hw* hw) { return static_cast<uint8_t>(hw->sched_layers - 2); }

// The most children of a node of that layer (0 past the layers).
inline uint16_t halv_sched_max_children(const halv_hw* hw, uint32_t layer) {
    return layer < HALV_TXSCHED_MAX_LAYERS ? hw->max_children[layer] : 0;
}

// The aggregator record of an ID, or null.
halv_agg_record* halv_sched_find_agg(halv_hw* hw, uint32_t agg_id);
// The aggregator's node in a TC: the node of the TC's sibling chain on the aggregator layer with
// that aggregator ID, or null.
halv_sched_node* halv_sched_get_agg_node(halv_port_info* pi, halv_sched_node* tc_node, uint32_t agg_id);
// Removes every unused rate-limit profile of every layer in the firmware (0x0415); those removed
// are released ("Removed rl profile").
void halv_sched_purge_rl_profiles(halv_hw* hw);
