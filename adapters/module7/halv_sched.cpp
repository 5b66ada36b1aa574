// 100G shared code: the transmit scheduler tree mirror, its bring-up from the default topology and
// the scheduler resources, TC nodes and port map, the placement of VSIs and queues, and its
// tear-down; the scheduler admin-command wrappers.
#include "halv_sched.h"

#include <cstddef>
#include <cstring>

#include "halv_controlq.h"
#include "halv_osdep.h"
#include "halv_sched_i.h"
#include "halv_switch.h"

namespace {

// The PSM clock frequencies (Hz) selected by register 0xB826C bits 5:4.
constexpr uint32_t kSchedPsmClockHz[4] = {367647059, 416666667, 446428571, 390625000};

// Traffic-class register defaults.
constexpr struct {
    uint32_t Reg;
    uint32_t Value;
} kSchedTcRegisterDefaults[] = {
    {0x458000, 0x1F011F02},
    {0x458800, 0x0F010F02},
    {0x459000, 0x04280420},
    {0x459800, 0x04290421},
};

// A new mirror node on layer layer, with room for that layer's most children; null without memory.
halv_sched_node* SchedNewNode(halv_hw* hw, uint8_t layer) {
    // in_use and the layer are the two fields set below, so num_children, parent, sibling and the
    // element data count on starting out as zero. The child array is sized once, for the most
    // children the layer may have, and is not grown later; halv_sched_add_node checks that bound
    // before it appends.
    auto* node = static_cast<halv_sched_node*>(halv_malloc(hw, sizeof(halv_sched_node)));
    if (node == nullptr) return nullptr;
    const uint16_t room = halv_sched_max_children(hw, layer);
    // A layer with no child capacity gets a node whose children pointer stays null, which
    // halv_sched_add_node reads as a parent that takes no nodes and halv_free_sched_node as
    // nothing to free.
    if (room != 0) {
        node->children = static_cast<halv_sched_node**>(halv_calloc(hw, room, sizeof(halv_sched_node*)));
        if (node->children == nullptr) {
            halv_free(hw, node);
            return nullptr;
        }
    }
    node->in_use = 1;
    node->tx_sched_layer = layer;
    return node;
}

// The defaults of a new scheduling or TC element under parent.
void SchedFillNewElem(halv_aqc_txsched_elem_data* elem, uint32_t parent_teid, uint8_t type) {
    // node_teid stays zero here. The add command puts the new TEID into the same buffer, and the
    // callers read it back from there after the send.
    std::memset(elem, 0, sizeof(*elem));
    elem->parent_teid = parent_teid;
    elem->data.elem_type = type;
    // The valid bits name the CIR and EIR sections because both weights are filled in below; each
    // new element starts with the same weight of 4 in either section.
    elem->data.valid_sections = HALV_AQC_ELEM_VALID_GENERIC | HALV_AQC_ELEM_VALID_CIR | HALV_AQC_ELEM_VALID_EIR;
    elem->data.cir_bw_weight = 4;
    elem->data.eir_bw_weight = 4;
}

// Appends node at the tail of the sibling chain of its traffic class and layer.
void SchedLinkSibling(halv_port_info* pi, halv_sched_node* node) {
    // The chain is picked by tc_num and layer, so the caller sets tc_num, and clears sibling,
    // before linking; the walk below ends at the first null sibling. A node outside the table is
    // left unlinked without an error. Appending at the tail matters: SchedUpdateVsiChildren relies
    // on new nodes following the older ones.
    if (node->tc_num >= HALV_MAX_TRAFFIC_CLASS || node->tx_sched_layer >= HALV_TXSCHED_MAX_LAYERS) return;
    halv_sched_node** link = &pi->sib_head[node->tc_num][node->tx_sched_layer];
    while (*link != nullptr) link = &(*link)->sibling;
    *link = node;
}

// One pass of halv_sched_add_layer_nodes: count nodes under parent.
int32_t SchedAddLayerPass(halv_port_info* pi, halv_sched_node* tc_node, halv_sched_node* parent, uint8_t layer,
                          uint16_t count, uint32_t* first_teid, uint16_t* added) {
    halv_hw* hw = pi->hw;
    // A null parent is an expected way to end: halv_sched_add_layer_nodes steps to
    // parent->sibling, and when the chain runs out the next pass stops here.
    if (parent == nullptr || layer < hw->sw_entry_point_layer) return HALV_ERR_PARAM;
    // The request is refused whole before anything is sent. HALV_ERR_MAX_LIMIT tells
    // halv_sched_add_layer_nodes to try a smaller count or the next sibling; directly under the TC
    // node there is no such alternative, so HALV_ERR_CFG ends the attempt. With room for 8 and 6
    // children present, a count of 2 passes and a count of 3 does not.
    if (uint32_t{parent->num_children} + count > halv_sched_max_children(hw, parent->tx_sched_layer)) {
        return parent == tc_node ? HALV_ERR_CFG : HALV_ERR_MAX_LIMIT;
    }
    // One header followed directly by the elements: with an 8-byte header and 24-byte elements,
    // three nodes take 8 + 3 * 24 = 80 bytes.
    const uint32_t size = sizeof(halv_aqc_txsched_topo_grp_info_hdr) + count * sizeof(halv_aqc_txsched_elem_data);
    auto* buf = static_cast<uint8_t*>(halv_malloc(hw, size));
    if (buf == nullptr) return HALV_ERR_NO_MEMORY;
    auto* hdr = reinterpret_cast<halv_aqc_txsched_topo_grp_info_hdr*>(buf);
    auto* elems = reinterpret_cast<halv_aqc_txsched_elem_data*>(buf + sizeof(*hdr));
    hdr->parent_teid = parent->info.node_teid;
    hdr->num_elems = count;
    for (uint16_t i = 0; i < count; ++i) {
        SchedFillNewElem(&elems[i], parent->info.node_teid, HALV_AQC_ELEM_TYPE_SE_GENERIC);
    }
    uint16_t groups = 0;
    // The count of 1 is the number of groups, not of nodes: the new nodes share one parent and so
    // travel as one group. On return each element in buf carries the TEID that the mirror step
    // below needs.
    int32_t status = halv_aq_add_sched_elems(hw, 1, buf, static_cast<uint16_t>(size), &groups, nullptr);
    if (status != HALV_SUCCESS || groups != 1) {
        halv_debug(hw, HALV_DBG_SCHED, "add node failed FW Error %d\n", halv_sched_last_fw_status(hw));
        halv_free(hw, buf);
        return HALV_ERR_CFG;
    }
    for (uint16_t i = 0; i < count; ++i) {
        // The firmware has the nodes already; this enters them in the mirror one at a time, in the
        // order of the buffer, which is also the order in which they join the sibling chain.
        status = halv_sched_add_node(pi, layer, &elems[i]);
        if (status != HALV_SUCCESS) {
            halv_debug(hw, HALV_DBG_SCHED, "add nodes in SW DB failed status =%d\n", status);
            halv_free(hw, buf);
            return status;
        }
        halv_sched_node* node = halv_sched_find_node_by_teid(parent, elems[i].node_teid);
        if (node == nullptr) {
            halv_debug(hw, HALV_DBG_SCHED, "Node is missing for teid =%d\n", elems[i].node_teid);
            break;
        }
        node->sibling = nullptr;
        // The TC number is inherited from the TC node, and has to be in place before
        // SchedLinkSibling, which picks the chain by it.
        node->tc_num = tc_node->tc_num;
        SchedLinkSibling(pi, node);
        // The first TEID is reported once. On later passes the caller hands in a null pointer, so
        // the value from the first successful pass stands.
        if (i == 0 && first_teid != nullptr) *first_teid = elems[i].node_teid;
    }
    *added = static_cast<uint16_t>(*added + count);
    halv_free(hw, buf);
    return HALV_SUCCESS;
}

// The first new node of a layer (by TEID below the TC node), or the parent's first child when the
// layer needed none; null when there is neither.
halv_sched_node* SchedNextParent(halv_sched_node* tc_node, halv_sched_node* parent, uint16_t added,
                                 uint32_t first_teid) {
    // The search starts at the TC node and not at parent, because halv_sched_add_layer_nodes may
    // have placed the new node under one of parent's siblings.
    if (added != 0) return halv_sched_find_node_by_teid(tc_node, first_teid);
    return parent != nullptr && parent->num_children != 0 ? parent->children[0] : nullptr;
}

// Adds the nodes a missing VSI needs in the TC, from the entry-point layer down to the VSI layer.
int32_t SchedAddVsiNodes(halv_port_info* pi, uint16_t vsi_handle, halv_sched_node* tc_node) {
    halv_hw* hw = pi->hw;
    const uint8_t vsil = halv_sched_vsi_layer(hw);
    const uint8_t entry = hw->sw_entry_point_layer;
    if (vsil >= HALV_TXSCHED_MAX_LAYERS || vsil < entry) return HALV_ERR_CFG;
    // Works in two sweeps. The first goes up from the VSI layer and marks layers that need a new
    // node, stopping at the first layer that has one with room; the second goes down from the
    // entry point and adds the marked nodes. For example, with entry layer 4 and VSI layer 6, if
    // layer 5 is full and layer 4 has room, needed is 0, 1, 1 for layers 4, 5 and 6.
    uint16_t needed[HALV_TXSCHED_MAX_LAYERS] = {};
    needed[vsil] = 1;
    for (int32_t layer = vsil - 1; layer >= entry; --layer) {
        // A TC node without children has no chain below it to reuse, so each layer from the entry
        // point to the VSI layer gets one node.
        if (tc_node->num_children == 0) {
            needed[layer] = 1;
            continue;
        }
        bool room = false;
        // One node with a free child slot on this layer is enough: the new node of the layer below
        // can hang there, and the layers above need nothing.
        for (halv_sched_node* node = pi->sib_head[tc_node->tc_num][layer]; node != nullptr; node = node->sibling) {
            if (node->num_children < halv_sched_max_children(hw, static_cast<uint32_t>(layer))) {
                room = true;
                break;
            }
        }
        // Stopping here leaves needed at zero for this layer and those above it, which the
        // downward sweep reads as reuse of what exists.
        if (room) break;
        needed[layer] = 1;
    }
    halv_sched_node* parent = tc_node;
    for (uint8_t layer = entry; layer <= vsil; ++layer) {
        uint32_t first_teid = 0;
        uint16_t added = 0;
        if (needed[layer] != 0) {
            const int32_t status =
                halv_sched_add_layer_nodes(pi, tc_node, parent, layer, needed[layer], &first_teid, &added);
            if (status != HALV_SUCCESS || added != needed[layer]) return HALV_ERR_CFG;
        }
        // On a reused layer this steps to parent's first child, which may itself be full. That is
        // no obstacle, since halv_sched_add_layer_nodes goes on along the siblings until it finds
        // a slot.
        parent = SchedNextParent(tc_node, parent, added, first_teid);
        if (parent == nullptr) return HALV_ERR_CFG;
        // The handle is what halv_sched_get_vsi_node searches for, so the new node can be found as
        // this VSI's from here on. Nodes of the layers above carry no handle, as several VSIs can
        // share them.
        if (layer == vsil) parent->vsi_handle = vsi_handle;
    }
    return HALV_SUCCESS;
}

// Grows the VSI's queue contexts and queue-group nodes in the TC to room for maxqs queues.
int32_t SchedUpdateVsiChildren(halv_port_info* pi, uint16_t vsi_handle, uint8_t tc, uint16_t maxqs, uint8_t owner) {
    halv_hw* hw = pi->hw;
    halv_vsi_ctx* vsi_ctx = halv_get_vsi_ctx(hw, vsi_handle);
    halv_sched_node* tc_node = halv_sched_get_tc_node(pi, tc);
    if (vsi_ctx == nullptr || tc_node == nullptr) return HALV_ERR_CFG;
    halv_sched_node* vsi_node = halv_sched_get_vsi_node(pi, tc_node, vsi_handle);
    if (vsi_node == nullptr) return HALV_ERR_CFG;
    // Room grows and does not shrink: a request for no more queues than before changes nothing.
    // max_lanq is raised at the very end, so a call that fails half-way is not taken as done by
    // the next one.
    if (vsi_ctx->max_lanq[tc] >= maxqs) return HALV_SUCCESS;

    // The context array may already be large enough although max_lanq is smaller, since
    // halv_rm_vsi_lan_cfg resets max_lanq but keeps the array; it is then used again.
    if (vsi_ctx->lan_q_ctx[tc] == nullptr || vsi_ctx->num_lan_q_entries[tc] < maxqs) {
        auto* q_ctx = static_cast<halv_q_ctx*>(halv_calloc(hw, maxqs, sizeof(halv_q_ctx)));
        if (q_ctx == nullptr) return HALV_ERR_NO_MEMORY;
        if (vsi_ctx->lan_q_ctx[tc] != nullptr) {
            // The old contexts are carried over before the old array is freed. The copy fits
            // because this path is taken with an old array only when it has fewer than maxqs
            // entries. Pointers handed out earlier by halv_get_lan_q_ctx point into the freed
            // array and must be fetched again.
            std::memcpy(q_ctx, vsi_ctx->lan_q_ctx[tc], vsi_ctx->num_lan_q_entries[tc] * sizeof(halv_q_ctx));
            halv_free(hw, vsi_ctx->lan_q_ctx[tc]);
        }
        vsi_ctx->lan_q_ctx[tc] = q_ctx;
        vsi_ctx->num_lan_q_entries[tc] = maxqs;
    }

    const uint8_t vsil = halv_sched_vsi_layer(hw);
    const uint8_t qgl = halv_sched_qgrp_layer(hw);
    uint16_t needed[HALV_TXSCHED_MAX_LAYERS] = {};
    // Node counts are worked out from the queues upward, rounding up at each layer. With 20 queues
    // and room for 8 children on both layers, the queue-group layer needs (20 + 7) / 8 = 3 nodes
    // and the layer above it (3 + 7) / 8 = 1.
    uint32_t num = maxqs;
    for (int32_t layer = qgl; layer > vsil; --layer) {
        const uint16_t room = halv_sched_max_children(hw, static_cast<uint32_t>(layer));
        // Zero room means the layer's capacity is not known or it takes no children; it also has
        // to be ruled out before the division below.
        if (room == 0) return HALV_ERR_CFG;
        num = (num + room - 1) / room;
        if (num == 0) num = 1;
        needed[layer] = static_cast<uint16_t>(num);
    }
    halv_sched_node* parent = vsi_node;
    // Runs from the layer under the VSI node down to the queue groups, so that parents exist
    // before their children. When the queue-group layer is not below the VSI layer the loop has
    // nothing to do, and the VSI node itself takes the queues.
    for (uint32_t layer = vsil + 1u; layer <= qgl && layer < HALV_TXSCHED_MAX_LAYERS; ++layer) {
        uint32_t first_teid = 0;
        uint16_t added = 0;
        if (needed[layer] != 0) {
            const int32_t status = halv_sched_add_layer_nodes(pi, tc_node, parent, static_cast<uint8_t>(layer),
                                                              needed[layer], &first_teid, &added);
            if (status != HALV_SUCCESS || added != needed[layer]) return HALV_ERR_CFG;
        }
        parent = SchedNextParent(tc_node, parent, added, first_teid);
        if (parent == nullptr) return HALV_ERR_CFG;
        if (added != 0) {
            // parent is the first node just added, and new nodes join the tail of the sibling
            // chain, so walking from it to the end marks the new nodes and leaves those of other
            // VSIs before it untouched. halv_sched_get_free_qparent and halv_rm_vsi_lan_cfg choose
            // by this owner.
            for (halv_sched_node* node = parent; node != nullptr; node = node->sibling) node->owner = owner;
        }
    }
    vsi_ctx->max_lanq[tc] = maxqs;
    return HALV_SUCCESS;
}

}  // namespace

// ---- admin commands ----

int32_t halv_aq_get_dflt_topo(halv_hw* hw, uint8_t lport, halv_aqc_get_topo_elem* buf, uint16_t buf_size,
                              uint8_t* num_branches, halv_send_details* cd) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, halv_aqc_opc_get_dflt_topo);
    desc.params[0] = lport;
    const int32_t status = halv_aq_send_cmd(hw, &desc, buf, buf_size, cd);
    // The descriptor serves both ways: params[0] carries the port in and params[1] the branch
    // count back. On failure num_branches is not written, so a caller that looks at it then sees
    // its own starting value.
    if (status == HALV_SUCCESS && num_branches != nullptr) *num_branches = desc.params[1];
    return status;
}

// num_grps counts groups, each a header naming the parent followed by its elements, so three TC
// nodes under one root go out as 1. The callers compare grps_added with that number as well as
// checking the status.
int32_t halv_aq_add_sched_elems(halv_hw* hw, uint16_t num_grps, void* buf, uint16_t buf_size, uint16_t* grps_added,
                                halv_send_details* cd) {
    return halv_sched_send(hw, halv_aqc_opc_add_sched_elems, num_grps, true, buf, buf_size, grps_added, cd);
}

int32_t halv_aq_cfg_sched_elems(halv_hw* hw, uint16_t count, halv_aqc_txsched_elem_data* buf, uint16_t buf_size,
                                uint16_t* elems_cfgd, halv_send_details* cd) {
    return halv_sched_send(hw, halv_aqc_opc_cfg_sched_elems, count, true, buf, buf_size, elems_cfgd, cd);
}

// buf is both question and answer: the caller fills in node_teid, and the element data comes back
// in the same place.
int32_t halv_aq_query_sched_elems(halv_hw* hw, uint16_t count, halv_aqc_txsched_elem_data* buf, uint16_t buf_size,
                                  uint16_t* returned, halv_send_details* cd) {
    return halv_sched_send(hw, halv_aqc_opc_query_sched_elems, count, true, buf, buf_size, returned, cd);
}

int32_t halv_aq_move_sched_elems(halv_hw* hw, uint16_t num_grps, void* buf, uint16_t buf_size, uint16_t* grps_moved,
                                 halv_send_details* cd) {
    return halv_sched_send(hw, halv_aqc_opc_move_sched_elems, num_grps, true, buf, buf_size, grps_moved, cd);
}

// Unlike the add and remove commands, this one and the resume take a bare array of TEIDs, with no
// parent header, and count the elements.
int32_t halv_aq_suspend_sched_elems(halv_hw* hw, uint16_t count, uint32_t* buf, uint16_t buf_size, uint16_t* elems_ret,
                                    halv_send_details* cd) {
    return halv_sched_send(hw, halv_aqc_opc_suspend_sched_elems, count, true, buf, buf_size, elems_ret, cd);
}

int32_t halv_aq_resume_sched_elems(halv_hw* hw, uint16_t count, uint32_t* buf, uint16_t buf_size, uint16_t* elems_ret,
                                   halv_send_details* cd) {
    return halv_sched_send(hw, halv_aqc_opc_resume_sched_elems, count, true, buf, buf_size, elems_ret, cd);
}

int32_t halv_aq_remove_sched_elems(halv_hw* hw, uint16_t num_grps, void* buf, uint16_t buf_size, uint16_t* grps_del,
                                   halv_send_details* cd) {
    return halv_sched_send(hw, halv_aqc_opc_delete_sched_elems, num_grps, true, buf, buf_size, grps_del, cd);
}

int32_t halv_aq_add_rl_profiles(halv_hw* hw, uint16_t count, halv_aqc_rl_profile_elem* buf, uint16_t buf_size,
                                uint16_t* profiles_added, halv_send_details* cd) {
    return halv_sched_send(hw, halv_aqc_opc_add_rl_profiles, count, true, buf, buf_size, profiles_added, cd);
}

int32_t halv_aq_remove_rl_profiles(halv_hw* hw, uint16_t count, halv_aqc_rl_profile_elem* buf, uint16_t buf_size,
                                   uint16_t* profiles_removed, halv_send_details* cd) {
    return halv_sched_send(hw, halv_aqc_opc_remove_rl_profiles, count, true, buf, buf_size, profiles_removed, cd);
}

int32_t halv_aq_query_sched_res(halv_hw* hw, void* buf, uint16_t buf_size, halv_send_details* cd) {
    return halv_sched_send(hw, halv_aqc_opc_query_sched_res, 0, false, buf, buf_size, nullptr, cd);
}

int32_t halv_aq_tc_node_port_map(halv_hw* hw, uint16_t count, void* buf, uint16_t buf_size, halv_send_details* cd) {
    return halv_sched_send(hw, halv_aqc_opc_tc_node_port_map, count, true, buf, buf_size, nullptr, cd);
}

// The buffer is cleared first so that the TEID is the one field the query carries.
int32_t halv_sched_query_elem(halv_hw* hw, uint32_t node_teid, halv_aqc_txsched_elem_data* buf) {
    std::memset(buf, 0, sizeof(*buf));
    buf->node_teid = node_teid;
    uint16_t returned = 0;
    const int32_t status = halv_aq_query_sched_elems(hw, 1, buf, sizeof(*buf), &returned, nullptr);
    if (status != HALV_SUCCESS || returned != 1) halv_debug(hw, HALV_DBG_SCHED, "query element failed\n");
    return status;
}

// ---- the tree ----

halv_sched_node* halv_sched_find_node_by_teid(halv_sched_node* start, uint32_t teid) {
    // Checks the start node, then its direct children, then goes deeper, so a TEID just below
    // start is found without walking a neighbour's subtree. It takes no lock, which lets code that
    // already holds sched_lock call it.
    if (start == nullptr) return nullptr;
    if (start->info.node_teid == teid) return start;
    if (start->num_children == 0 || start->children == nullptr || start->tx_sched_layer >= HALV_TXSCHED_MAX_LAYERS ||
        start->info.data.elem_type == HALV_AQC_ELEM_TYPE_LEAF) {
        return nullptr;
    }
    for (uint8_t i = 0; i < start->num_children; ++i) {
        if (start->children[i]->info.node_teid == teid) return start->children[i];
    }
    for (uint8_t i = 0; i < start->num_children; ++i) {
        halv_sched_node* found = halv_sched_find_node_by_teid(start->children[i], teid);
        if (found != nullptr) return found;
    }
    return nullptr;
}

// For callers that do not hold sched_lock, since it takes the lock itself. The lock covers the
// search and not the later use of the returned node, which another path can free once the lock is
// released.
halv_sched_node* halv_sched_find_node(halv_port_info* pi, uint32_t teid) {
    if (pi == nullptr) return nullptr;
    halv_acquire_lock(&pi->sched_lock);
    halv_sched_node* node = halv_sched_find_node_by_teid(pi->root, teid);
    halv_release_lock(&pi->sched_lock);
    if (node == nullptr) halv_debug(pi->hw, HALV_DBG_SCHED, "Node not found for teid=0x%x\n", teid);
    return node;
}

// TC nodes are looked for among the root's direct children and matched by tc_num, not by position.
// Null is a normal answer for a traffic class that the port has no node for.
halv_sched_node* halv_sched_get_tc_node(halv_port_info* pi, uint8_t tc) {
    if (pi == nullptr || pi->root == nullptr) return nullptr;
    for (uint8_t i = 0; i < pi->root->num_children; ++i) {
        if (pi->root->children[i]->tc_num == tc) return pi->root->children[i];
    }
    return nullptr;
}

// Mirrors an element that the firmware already has: it finds the parent by TEID, reads the element
// back and appends a node. It neither takes sched_lock nor sets tc_num nor links the sibling
// chain; that is left to the callers.
int32_t halv_sched_add_node(halv_port_info* pi, uint8_t layer, const halv_aqc_txsched_elem_data* info) {
    if (pi == nullptr || pi->hw == nullptr || info == nullptr || layer >= HALV_TXSCHED_MAX_LAYERS) {
        return HALV_ERR_PARAM;
    }
    halv_hw* hw = pi->hw;
    halv_sched_node* parent = halv_sched_find_node_by_teid(pi->root, info->parent_teid);
    if (parent == nullptr) {
        halv_debug(hw, HALV_DBG_SCHED, "Parent Node not found for parent_teid=0x%x\n", info->parent_teid);
        return HALV_ERR_PARAM;
    }
    // The parent's child array holds its layer's most children; a parent without room (layer
    // properties not read, or a full node) takes no more.
    if (parent->children == nullptr || parent->num_children >= halv_sched_max_children(hw, parent->tx_sched_layer)) {
        return HALV_ERR_CFG;
    }
    halv_aqc_txsched_elem_data elem;
    // The mirror stores what the firmware reports and not what was asked for, which is what
    // halv_sched_verify_subtree compares with later. Asking before the node is allocated means a
    // failed query leaves nothing to undo.
    const int32_t status = halv_sched_query_elem(hw, info->node_teid, &elem);
    if (status != HALV_SUCCESS) return status;
    halv_sched_node* node = SchedNewNode(hw, layer);
    if (node == nullptr) return HALV_ERR_NO_MEMORY;
    node->parent = parent;
    parent->children[parent->num_children++] = node;
    node->info = elem;
    return HALV_SUCCESS;
}

int32_t halv_sched_remove_elem(halv_hw* hw, halv_sched_node* parent, uint32_t teid) {
    // Deletes the element in the firmware and leaves the mirror alone; halv_free_sched_node does
    // the mirror side.
    if (hw == nullptr || parent == nullptr) return HALV_ERR_PARAM;
#pragma pack(push, 1)
    struct {
        halv_aqc_txsched_topo_grp_info_hdr hdr;
        uint32_t teid;
    } buf{};
#pragma pack(pop)
    static_assert(sizeof(buf) == 12);
    // The group holds one bare TEID after the 8-byte header, 12 bytes in total, and not a full
    // element as in the add command.
    buf.hdr.parent_teid = parent->info.node_teid;
    buf.hdr.num_elems = 1;
    buf.teid = teid;
    uint16_t groups = 0;
    const int32_t status = halv_aq_remove_sched_elems(hw, 1, &buf, sizeof(buf), &groups, nullptr);
    if (status != HALV_SUCCESS || groups != 1) {
        halv_debug(hw, HALV_DBG_SCHED, "remove node failed FW error %d\n", halv_sched_last_fw_status(hw));
    }
    return status;
}

// Frees the node's whole subtree, children first. Each recursive call takes its node out of the
// parent's array and closes the gap, so children[0] is the next one until none is left. Freeing
// the root leaves pi->root pointing at released memory, so the caller sets it to null.
void halv_free_sched_node(halv_port_info* pi, halv_sched_node* node) {
    if (pi == nullptr || node == nullptr) return;
    halv_hw* hw = pi->hw;
    while (node->num_children != 0) halv_free_sched_node(pi, node->children[0]);

    const uint8_t type = node->info.data.elem_type;
    // The firmware is told for nodes from the entry-point layer down. Root, TC and leaf elements
    // are passed over, so code that wants such an element gone from the firmware calls
    // halv_sched_remove_elem itself. The result is not looked at: the mirror node goes either way.
    if (hw != nullptr && node->tx_sched_layer >= hw->sw_entry_point_layer && type != HALV_AQC_ELEM_TYPE_ROOT_PORT &&
        type != HALV_AQC_ELEM_TYPE_TC && type != HALV_AQC_ELEM_TYPE_LEAF && node->parent != nullptr) {
        halv_sched_remove_elem(hw, node->parent, node->info.node_teid);
    }

    halv_sched_node* parent = node->parent;
    if (parent != nullptr) {
        for (uint8_t i = 0; i < parent->num_children; ++i) {
            if (parent->children[i] != node) continue;
            // Closes the gap and keeps the order of the others: removing B from A, B, C leaves A,
            // C and a null. SchedNextParent and the port map depend on the positions.
            for (uint8_t j = i; j + 1 < parent->num_children; ++j) parent->children[j] = parent->children[j + 1];
            parent->children[--parent->num_children] = nullptr;
            break;
        }
        if (node->tc_num < HALV_MAX_TRAFFIC_CLASS && node->tx_sched_layer < HALV_TXSCHED_MAX_LAYERS) {
            // Walking by the address of the link makes the chain's head no special case. A node
            // that was not linked, such as a TC node, is not found, and the chain stays as it is.
            halv_sched_node** link = &pi->sib_head[node->tc_num][node->tx_sched_layer];
            while (*link != nullptr && *link != node) link = &(*link)->sibling;
            if (*link == node) *link = node->sibling;
        }
    }
    if (node->children != nullptr) halv_free(hw, node->children);
    halv_free(hw, node);
}

int32_t halv_sched_create_root(halv_port_info* pi, const halv_aqc_txsched_elem_data* info) {
    if (pi == nullptr || pi->hw == nullptr || info == nullptr) return HALV_ERR_PARAM;
    // A second root would orphan the tree of the first.
    if (pi->root != nullptr) return HALV_ERR_ALREADY_EXISTS;
    halv_sched_node* root = SchedNewNode(pi->hw, 0);
    if (root == nullptr) return HALV_ERR_NO_MEMORY;
    root->info = *info;
    pi->root = root;
    return HALV_SUCCESS;
}

int32_t halv_sched_init_port(halv_port_info* pi) {
    if (pi == nullptr || pi->hw == nullptr) return HALV_ERR_PARAM;
    halv_hw* hw = pi->hw;
    // Without full initialisation the port gets no tree and the call still succeeds, so success
    // alone does not mean that pi->root is set.
    if (hw->full_init == 0) return HALV_SUCCESS;
    // A port that has a tree keeps it (a second one would orphan the first).
    if (pi->root != nullptr) return HALV_ERR_ALREADY_EXISTS;

    auto* buf = static_cast<halv_aqc_get_topo_elem*>(halv_malloc(hw, HALV_DFLT_TOPO_BUF_SIZE));
    if (buf == nullptr) return HALV_ERR_NO_MEMORY;
    uint8_t num_branches = 0;
    int32_t status = halv_aq_get_dflt_topo(hw, pi->lport, buf, HALV_DFLT_TOPO_BUF_SIZE, &num_branches, nullptr);
    if (status == HALV_SUCCESS && (num_branches < 1 || num_branches > HALV_TXSCHED_MAX_BRANCHES)) {
        halv_debug(hw, HALV_DBG_SCHED, "num_branches unexpected %d\n", num_branches);
        status = HALV_ERR_PARAM;
    }
    // Every branch holds at most one element per layer: a later branch claiming more is refused too.
    for (uint8_t i = 0; status == HALV_SUCCESS && i < num_branches; ++i) {
        const uint16_t num_elems = buf[i].hdr.num_elems;
        if ((i == 0 && num_elems < 1) || num_elems > HALV_TXSCHED_MAX_LAYERS) {
            halv_debug(hw, HALV_DBG_SCHED, "num_elems unexpected %d\n", num_elems);
            status = HALV_ERR_PARAM;
        }
    }

    if (status == HALV_SUCCESS) {
        const uint16_t num_elems = buf[0].hdr.num_elems;
        // Remembers the last element of the first branch, or the one above it when the last is a
        // leaf. With 9 elements ending in a leaf this is generic[7] and not generic[8].
        pi->last_node_teid = buf[0].generic[num_elems - 1].node_teid;
        if (num_elems > 2 && buf[0].generic[num_elems - 1].data.elem_type == HALV_AQC_ELEM_TYPE_LEAF) {
            pi->last_node_teid = buf[0].generic[num_elems - 2].node_teid;
        }
        status = halv_sched_create_root(pi, &buf[0].generic[0]);
    }

    for (uint8_t i = 0; status == HALV_SUCCESS && i < num_branches; ++i) {
        // Element 0 is the root, created just above, so the branches are entered from index 1, and
        // the index is used as the layer. Going from top to bottom matters, because
        // halv_sched_add_node looks up the parent in the mirror and fails when it is not there
        // yet.
        for (uint16_t j = 1; status == HALV_SUCCESS && j < buf[i].hdr.num_elems; ++j) {
            if (buf[0].generic[j].data.elem_type == HALV_AQC_ELEM_TYPE_ENTRY_POINT) {
                // From here on this layer separates what the driver may change from the fixed part
                // above it: SchedAddLayerPass refuses layers above it, and halv_free_sched_node
                // sends no deletes for them.
                hw->sw_entry_point_layer = static_cast<uint8_t>(j);
            }
            status = halv_sched_add_node(pi, static_cast<uint8_t>(j), &buf[i].generic[j]);
        }
    }

    if (status == HALV_SUCCESS) {
        // The firmware's default leaf is not one of ours: remove it.
        halv_sched_node* node = pi->root;
        while (node->num_children != 0) node = node->children[0];
        // Two steps are needed for a leaf, because halv_free_sched_node drops it from the mirror
        // without a firmware delete. The node is released after the firmware has accepted the
        // removal; otherwise it stays.
        if (node->info.data.elem_type == HALV_AQC_ELEM_TYPE_LEAF &&
            halv_sched_remove_elem(hw, node->parent, node->info.node_teid) == HALV_SUCCESS) {
            halv_free_sched_node(pi, node);
        }
        // Neither is the default chain from the entry point down.
        node = pi->root;
        // Goes down the first-child chain to the first node at or below the entry point that is
        // neither root nor TC. Freeing it takes its subtree along and sends the deletes to the
        // firmware. The loop must end there, as node is then released memory.
        while (node != nullptr) {
            const uint8_t type = node->info.data.elem_type;
            if (node->tx_sched_layer >= hw->sw_entry_point_layer && type != HALV_AQC_ELEM_TYPE_ROOT_PORT &&
                type != HALV_AQC_ELEM_TYPE_TC) {
                halv_free_sched_node(pi, node);
                break;
            }
            node = node->num_children != 0 ? node->children[0] : nullptr;
        }
        // halv_sched_clear_port does nothing until this flag is 1, which keeps it from taking a
        // lock that was not set up. The steps above run without the lock for the same reason: it
        // is initialised here, at the end of a successful bring-up.
        pi->sched_ready = 1;
        halv_init_lock(&pi->sched_lock);
        // Lists another port's tree already uses keep their profiles.
        for (uint32_t layer = 0; layer < HALV_TXSCHED_MAX_LAYERS; ++layer) {
            if (halv_sched_list_empty(&hw->rl_prof_list[layer])) halv_list_init_head(&hw->rl_prof_list[layer]);
        }
    } else if (pi->root != nullptr) {
        // A failure part of the way through takes down whatever was built and clears the root, so
        // that a later attempt is not turned away with HALV_ERR_ALREADY_EXISTS.
        halv_free_sched_node(pi, pi->root);
        pi->root = nullptr;
    }
    halv_free(hw, buf);
    return status;
}

int32_t halv_sched_query_res_alloc(halv_hw* hw) {
    if (hw == nullptr) return HALV_ERR_PARAM;
    // layer_info doubles as the mark that the resources were read. halv_sched_cleanup_all sets it
    // back to null, after which the next call asks the firmware again.
    if (hw->layer_info != nullptr) return HALV_SUCCESS;
    auto* buf = static_cast<uint8_t*>(halv_malloc(hw, HALV_SCHED_RES_BUF_SIZE));
    if (buf == nullptr) return HALV_ERR_NO_MEMORY;
    int32_t status = halv_aq_query_sched_res(hw, buf, HALV_SCHED_RES_BUF_SIZE, nullptr);
    const uint8_t layers = buf[2];
    // The answer holds at most 9 layer records.
    if (status == HALV_SUCCESS && layers > HALV_TXSCHED_MAX_LAYERS) status = HALV_ERR_PARAM;
    if (status == HALV_SUCCESS) {
        // The layer records start 32 bytes into the answer, after the part that holds the layer
        // count and the three bytes kept below.
        const auto* props = reinterpret_cast<const halv_aqc_layer_props*>(buf + 32);
        hw->layer_info =
            static_cast<halv_aqc_layer_props*>(halv_calloc(hw, layers != 0 ? layers : 1, sizeof(halv_aqc_layer_props)));
        if (hw->layer_info == nullptr) {
            status = HALV_ERR_NO_MEMORY;
        } else {
            std::memcpy(hw->layer_info, props, layers * sizeof(halv_aqc_layer_props));
            hw->sched_res_bytes[0] = buf[0];
            hw->sched_res_bytes[1] = buf[4];
            hw->sched_res_bytes[2] = buf[6];
            hw->sched_layers = layers;
            for (uint32_t i = 0; i < HALV_TXSCHED_MAX_LAYERS; ++i) {
                // The most children a node on layer i can have is the sibling-group size of the
                // layer below it, hence props[i + 1]. With 9 layers, entry 0 comes from record 1
                // and entry 7 from record 8, while entry 8 is zero because nothing lies below the
                // last layer.
                hw->max_children[i] = i + 1u < layers ? props[i + 1].max_sibl_grp_sz : 0;
            }
        }
    }
    halv_free(hw, buf);
    return status;
}

void halv_sched_get_psm_clk_freq(halv_hw* hw) {
    // The mask keeps the index within the four table entries. A register value of 0x20 gives (0x20
    // >> 4) & 3 = 2, which selects 446428571 Hz.
    const uint32_t select = (halv_rd32(hw, HALV_GLCGU_PSM_CLK_REG) >> 4) & 0x3;
    hw->psm_clk_freq = kSchedPsmClockHz[select];
}

// Adds three TC nodes under the root in one group, then mirrors them on layer 1. The port's tree
// has to exist already, since both the group header and the mirror step need the root's TEID.
int32_t halv_sched_add_tc_nodes(halv_port_info* pi) {
    if (pi == nullptr || pi->hw == nullptr || pi->root == nullptr) return HALV_ERR_PARAM;
    halv_hw* hw = pi->hw;
    halv_acquire_lock(&pi->sched_lock);
#pragma pack(push, 1)
    struct {
        halv_aqc_txsched_topo_grp_info_hdr hdr;
        halv_aqc_txsched_elem_data elems[3];
    } buf{};
#pragma pack(pop)
    static_assert(sizeof(buf) == 80);
    buf.hdr.parent_teid = pi->root->info.node_teid;
    buf.hdr.num_elems = 3;
    for (auto& elem : buf.elems) SchedFillNewElem(&elem, pi->root->info.node_teid, HALV_AQC_ELEM_TYPE_TC);
    uint16_t groups = 0;
    int32_t status = halv_aq_add_sched_elems(hw, 1, &buf, sizeof(buf), &groups, nullptr);
    if (status != HALV_SUCCESS || groups != 1) {
        halv_debug(hw, HALV_DBG_SCHED, "add node failed FW Error %d\n", halv_sched_last_fw_status(hw));
        halv_release_lock(&pi->sched_lock);
        return HALV_ERR_CFG;
    }
    status = HALV_SUCCESS;
    for (uint8_t k = 0; k < 3; ++k) {
        status = halv_sched_add_node(pi, 1, &buf.elems[k]);
        if (status != HALV_SUCCESS) {
            halv_debug(hw, HALV_DBG_SCHED, "add nodes in SW DB failed status =%d\n", status);
            break;
        }
        halv_sched_node* node = halv_sched_find_node_by_teid(pi->root, buf.elems[k].node_teid);
        if (node == nullptr) {
            halv_debug(hw, HALV_DBG_SCHED, "Node is missing for teid =%d\n", buf.elems[k].node_teid);
            break;
        }
        node->sibling = nullptr;
        // The new nodes take the numbers 1 to 3, leaving 0 to the TC node of the default topology.
        // halv_sched_get_tc_node finds them by these numbers.
        node->tc_num = static_cast<uint8_t>(k + 1);
    }
    halv_release_lock(&pi->sched_lock);
    return status;
}

int32_t halv_sched_set_tc_node_port_map(halv_port_info* pi) {
    if (pi == nullptr || pi->hw == nullptr || pi->root == nullptr) return HALV_ERR_PARAM;
    halv_acquire_lock(&pi->sched_lock);
    halv_sched_node* root = pi->root;
    // The map holds 4 entries: a root with more children cannot be mapped whole, and its fifth
    // index would be the next port's first.
    if (root->num_children > HALV_TC_PORT_MAP_ENTRIES) {
        halv_release_lock(&pi->sched_lock);
        return HALV_ERR_PARAM;
    }
#pragma pack(push, 1)
    struct Entry {
        uint32_t teid;
        uint8_t index;
        uint8_t reserved[3];
    } map[HALV_TC_PORT_MAP_ENTRIES]{};
#pragma pack(pop)
    static_assert(sizeof(map) == 32);
    for (uint8_t i = 0; i < root->num_children; ++i) {
        halv_sched_node* tc = root->children[i];
        map[i].teid = tc->info.node_teid;
        // Each port owns four consecutive indices: for lport 2 the children get 8, 9, 10 and 11.
        map[i].index = static_cast<uint8_t>(pi->lport * 4 + i);
        // Kept in the mirror because halv_sched_copy_tc_node_port_map reads it from there to give
        // another port the same indices.
        tc->tc_port_map_idx = map[i].index;
    }
    // The count covers the filled entries, while the buffer goes out at its full 32 bytes with the
    // unused entries zero.
    const int32_t status = halv_aq_tc_node_port_map(pi->hw, root->num_children, map, sizeof(map), nullptr);
    halv_release_lock(&pi->sched_lock);
    return status;
}

// Gives the first count TC nodes of pi_b the indices recorded for the nodes at the same positions
// under pi_a. halv_sched_set_tc_node_port_map has to have run for pi_a first, as that is what
// records them.
int32_t halv_sched_copy_tc_node_port_map(halv_port_info* pi_a, halv_port_info* pi_b, uint8_t count) {
    if (pi_a == nullptr || pi_b == nullptr || pi_b->hw == nullptr) return HALV_ERR_PARAM;
    halv_acquire_lock(&pi_a->sched_lock);
    halv_acquire_lock(&pi_b->sched_lock);
    int32_t status = HALV_ERR_PARAM;
    // Tested with both locks held, since the roots and their child counts can change until then.
    // HALV_ERR_PARAM is set beforehand and stays the result when a condition fails.
    if (count >= 1 && count <= HALV_TC_PORT_MAP_ENTRIES && pi_a->root != nullptr && pi_b->root != nullptr &&
        pi_a->root->num_children >= count && pi_b->root->num_children >= count) {
#pragma pack(push, 1)
        struct Entry {
            uint32_t teid;
            uint8_t index;
            uint8_t reserved[3];
        } map[HALV_TC_PORT_MAP_ENTRIES]{};
#pragma pack(pop)
        for (uint8_t i = 0; i < count; ++i) {
            map[i].teid = pi_b->root->children[i]->info.node_teid;
            // The TEID is pi_b's own and the index is pi_a's, so the two ports' TC nodes at this
            // position end up with one index.
            map[i].index = pi_a->root->children[i]->tc_port_map_idx;
            pi_b->root->children[i]->tc_port_map_idx = map[i].index;
        }
        status = halv_aq_tc_node_port_map(pi_b->hw, count, map, sizeof(map), nullptr);
    }
    halv_release_lock(&pi_b->sched_lock);
    halv_release_lock(&pi_a->sched_lock);
    return status;
}

int32_t halv_sched_add_layer_nodes(halv_port_info* pi, halv_sched_node* tc_node, halv_sched_node* parent, uint8_t layer,
                                   uint16_t num_nodes, uint32_t* first_node_teid, uint16_t* num_nodes_added) {
    *num_nodes_added = 0;
    if (num_nodes == 0) return HALV_SUCCESS;
    if (pi == nullptr || pi->hw == nullptr || tc_node == nullptr) return HALV_ERR_PARAM;
    halv_hw* hw = pi->hw;
    uint32_t* first_teid = first_node_teid;
    uint16_t count = num_nodes;
    // Fills the current parent, then moves along its siblings. For 5 nodes with room for 8 and 6
    // children present, the first pass is refused with HALV_ERR_MAX_LIMIT, count becomes 8 - 6 = 2
    // and the second pass adds those; the parent is then full, so the third pass adds the
    // remaining 3 under the sibling.
    while (*num_nodes_added < num_nodes) {
        const uint16_t before = *num_nodes_added;
        const int32_t status = SchedAddLayerPass(pi, tc_node, parent, layer, count, first_teid, num_nodes_added);
        if (*num_nodes_added > num_nodes) {
            halv_debug(hw, HALV_DBG_SCHED, "added extra nodes %d %d\n", num_nodes, *num_nodes_added);
            return HALV_ERR_CFG;
        }
        if (status == HALV_SUCCESS && *num_nodes_added == num_nodes) return HALV_SUCCESS;
        // A full parent is the one failure that the loop works around. Other errors go straight
        // back, and nodes added by earlier passes stay, with num_nodes_added telling how many.
        if (status != HALV_SUCCESS && status != HALV_ERR_MAX_LIMIT) return status;
        // The first TEID reported stays the first node added.
        if (*num_nodes_added != before) first_teid = nullptr;
        if (parent->num_children < halv_sched_max_children(hw, parent->tx_sched_layer)) {
            count = static_cast<uint16_t>(halv_sched_max_children(hw, parent->tx_sched_layer) - parent->num_children);
        } else {
            // The sibling may be null at the end of the chain; the next pass then returns
            // HALV_ERR_PARAM, which ends the loop.
            parent = parent->sibling;
            count = static_cast<uint16_t>(num_nodes - *num_nodes_added);
        }
    }
    return HALV_SUCCESS;
}

// Tells whether node lies strictly below base; base itself does not count.
bool halv_sched_is_in_subtree(halv_sched_node* base, halv_sched_node* node) {
    if (base == nullptr || node == nullptr) return false;
    for (uint8_t i = 0; i < base->num_children; ++i) {
        halv_sched_node* child = base->children[i];
        if (child == node) return true;
        // A node nearer to the root than the child cannot be beneath it, and the base's children
        // share a layer, so the search can stop. For instance, a node on layer 5 is not sought
        // under children on layer 6.
        if (node->tx_sched_layer < child->tx_sched_layer) return false;
        if (halv_sched_is_in_subtree(child, node)) return true;
    }
    return false;
}

halv_sched_node* halv_sched_get_vsi_node(halv_port_info* pi, halv_sched_node* tc_node, uint16_t vsi_handle) {
    if (pi == nullptr || pi->hw == nullptr || tc_node == nullptr) return nullptr;
    const uint8_t vsil = halv_sched_vsi_layer(pi->hw);
    if (tc_node->tc_num >= HALV_MAX_TRAFFIC_CLASS || vsil >= HALV_TXSCHED_MAX_LAYERS) return nullptr;
    // Searches the TC's sibling chain on the VSI layer, so a VSI node is found whichever parent it
    // hangs under, provided it was linked and given its handle.
    for (halv_sched_node* node = pi->sib_head[tc_node->tc_num][vsil]; node != nullptr; node = node->sibling) {
        if (node->vsi_handle == vsi_handle) return node;
    }
    return nullptr;
}

halv_sched_node* halv_sched_get_free_qparent(halv_port_info* pi, uint16_t vsi_handle, uint8_t tc, uint8_t owner) {
    if (pi == nullptr || pi->hw == nullptr || tc >= HALV_MAX_TRAFFIC_CLASS) return nullptr;
    halv_hw* hw = pi->hw;
    const uint8_t qgl = halv_sched_qgrp_layer(hw);
    if (qgl >= HALV_TXSCHED_MAX_LAYERS) return nullptr;
    const uint16_t room = halv_sched_max_children(hw, qgl);
    halv_vsi_ctx* vsi_ctx = halv_get_vsi_ctx(hw, vsi_handle);
    if (vsi_ctx == nullptr) return nullptr;
    halv_sched_node* vsi_node = vsi_ctx->vsi_node[tc];
    if (vsi_node == nullptr) return nullptr;
    // When queue groups and VSIs share a layer there is no group node between them, and queues
    // hang directly on the VSI node.
    if (qgl == halv_sched_vsi_layer(hw)) return vsi_node;
    halv_sched_node* best = nullptr;
    for (halv_sched_node* node = pi->sib_head[vsi_node->tc_num][qgl]; node != nullptr; node = node->sibling) {
        // The chain holds the queue groups of every VSI in this TC, hence the subtree test. Groups
        // of another owner or without a free slot are passed over too.
        if (!halv_sched_is_in_subtree(vsi_node, node) || node->owner != owner || node->num_children >= room) continue;
        // An empty group cannot be bettered, so it is taken at once. Otherwise the least filled
        // wins, and on a tie the earlier one: with 3, 1 and 1 children the second group is chosen.
        // When all are full the result is null.
        if (node->num_children == 0) return node;
        if (best == nullptr || node->num_children < best->num_children) best = node;
    }
    return best;
}

int32_t halv_sched_suspend_resume_elem(halv_hw* hw, uint32_t node_teid, bool suspend) {
    uint32_t buf = node_teid;
    uint16_t returned = 0;
    const int32_t status = suspend ? halv_aq_suspend_sched_elems(hw, 1, &buf, sizeof(buf), &returned, nullptr)
                                   : halv_aq_resume_sched_elems(hw, 1, &buf, sizeof(buf), &returned, nullptr);
    if (status != HALV_SUCCESS || returned != 1) halv_debug(hw, HALV_DBG_SCHED, "suspend/resume failed\n");
    return status;
}

// Enabling builds what is missing and resumes a suspended VSI; disabling suspends the VSI node and
// keeps its subtree. No lock is taken here, unlike in halv_rm_vsi_lan_cfg, so the caller has to
// hold sched_lock while the tree changes.
int32_t halv_sched_cfg_vsi(halv_port_info* pi, uint16_t vsi_handle, uint8_t tc, uint16_t maxqs, uint8_t owner,
                           bool enable) {
    if (pi == nullptr || pi->hw == nullptr) return HALV_ERR_PARAM;
    halv_hw* hw = pi->hw;
    halv_debug(hw, HALV_DBG_SCHED, "add/config VSI %d\n", vsi_handle);
    if (pi->root == nullptr || tc >= HALV_MAX_TRAFFIC_CLASS) return HALV_ERR_PARAM;
    halv_sched_node* tc_node = halv_sched_get_tc_node(pi, tc);
    halv_vsi_ctx* vsi_ctx = halv_get_vsi_ctx(hw, vsi_handle);
    if (tc_node == nullptr || vsi_ctx == nullptr) return HALV_ERR_PARAM;
    halv_sched_node* vsi_node = halv_sched_get_vsi_node(pi, tc_node, vsi_handle);

    if (!enable) {
        // A VSI that has no node or is already suspended counts as disabled, so repeating the call
        // does no harm and sends nothing.
        if (vsi_node == nullptr || vsi_node->in_use == 0) return HALV_SUCCESS;
        const int32_t status = halv_sched_suspend_resume_elem(hw, vsi_node->info.node_teid, true);
        // in_use follows the firmware: it changes only when the command succeeds, so a failed
        // suspend is sent again on the next call.
        if (status == HALV_SUCCESS) vsi_node->in_use = 0;
        return status;
    }

    if (vsi_node == nullptr) {
        const int32_t status = SchedAddVsiNodes(pi, vsi_handle, tc_node);
        if (status != HALV_SUCCESS) return status;
        vsi_node = halv_sched_get_vsi_node(pi, tc_node, vsi_handle);
        if (vsi_node == nullptr) return HALV_ERR_CFG;
        // halv_sched_get_free_qparent starts from this pointer and does not search the tree, so it
        // must be set when the node is made and cleared when the node goes.
        vsi_ctx->vsi_node[tc] = vsi_node;
        vsi_node->in_use = 1;
        // The new node has no queue groups yet. A queue count left over from before would make
        // SchedUpdateVsiChildren return early and leave it without them.
        vsi_ctx->max_lanq[tc] = 0;
    }

    int32_t status = SchedUpdateVsiChildren(pi, vsi_handle, tc, maxqs, owner);
    if (status != HALV_SUCCESS) return status;
    // Resuming comes last, after the queue groups are in place. A node created just above has
    // in_use set and skips this.
    if (vsi_node->in_use == 0) {
        status = halv_sched_suspend_resume_elem(hw, vsi_node->info.node_teid, false);
        if (status == HALV_SUCCESS) vsi_node->in_use = 1;
    }
    return status;
}

// The node itself counts, so the answer for a leaf is true.
bool halv_sched_has_leaf(halv_sched_node* node) {
    if (node == nullptr) return false;
    if (node->info.data.elem_type == HALV_AQC_ELEM_TYPE_LEAF) return true;
    for (uint8_t i = 0; i < node->num_children; ++i) {
        if (halv_sched_has_leaf(node->children[i])) return true;
    }
    return false;
}

int32_t halv_rm_vsi_lan_cfg(halv_port_info* pi, uint16_t vsi_handle) {
    if (pi == nullptr || pi->hw == nullptr) return HALV_ERR_PARAM;
    halv_hw* hw = pi->hw;
    halv_debug(hw, HALV_DBG_SCHED, "removing VSI %d\n", vsi_handle);
    if (!halv_is_vsi_valid(hw, vsi_handle)) return HALV_ERR_PARAM;
    halv_acquire_lock(&pi->sched_lock);
    halv_vsi_ctx* vsi_ctx = halv_get_vsi_ctx(hw, vsi_handle);
    if (vsi_ctx == nullptr) {
        halv_release_lock(&pi->sched_lock);
        return HALV_ERR_PARAM;
    }
    for (uint8_t tc = 0; tc < HALV_MAX_TRAFFIC_CLASS; ++tc) {
        halv_sched_node* tc_node = halv_sched_get_tc_node(pi, tc);
        if (tc_node == nullptr) continue;
        halv_sched_node* vsi_node = halv_sched_get_vsi_node(pi, tc_node, vsi_handle);
        if (vsi_node == nullptr) continue;
        // A leaf below the VSI node means that a queue is still attached, so the removal is
        // refused for this TC before any of its nodes is touched.
        if (halv_sched_has_leaf(vsi_node)) {
            halv_debug(hw, HALV_DBG_SCHED, "VSI has leaf nodes in TC %d\n", tc);
            halv_release_lock(&pi->sched_lock);
            return HALV_ERR_IN_USE;
        }
        uint8_t i = 0;
        while (i < vsi_node->num_children) {
            if (vsi_node->children[i]->owner == HALV_SCHED_NODE_OWNER_LAN) {
                halv_free_sched_node(pi, vsi_node->children[i]);
                // Freeing a child shifts the later ones down by one, so the scan starts over;
                // moving on to i + 1 would skip the child that slid into this slot.
                i = 0;
            } else {
                ++i;
            }
        }
        // Children of other owners keep the VSI node alive; it goes once its last child is gone.
        if (vsi_node->num_children == 0) {
            halv_free_sched_node(pi, vsi_node);
            vsi_ctx->vsi_node[tc] = nullptr;
            // The VSI's first aggregator entry goes with its node.
            if (!halv_sched_list_empty(&hw->agg_list)) {
                bool removed = false;
                for (halv_list_entry* link = hw->agg_list.next; !removed && link != &hw->agg_list; link = link->next) {
                    auto* agg = halv_sched_entry_of<halv_agg_record>(link, offsetof(halv_agg_record, list_entry));
                    if (halv_sched_list_empty(&agg->agg_vsi_list)) continue;
                    for (halv_list_entry* v = agg->agg_vsi_list.next; v != &agg->agg_vsi_list; v = v->next) {
                        auto* entry =
                            halv_sched_entry_of<halv_agg_vsi_entry>(v, offsetof(halv_agg_vsi_entry, list_entry));
                        if (entry->vsi_handle != vsi_handle) continue;
                        halv_list_del(v);
                        halv_free(hw, entry);
                        removed = true;
                        // Leaving the loop at once is required, because v lies inside the entry
                        // just freed and its next pointer can no longer be read. The removed flag
                        // then ends the outer walk.
                        break;
                    }
                }
            }
        }
        // Reset even when the VSI node stays for another owner, so that the next
        // halv_sched_cfg_vsi builds the LAN queue groups anew. The queue context array is kept and
        // used again.
        vsi_ctx->max_lanq[tc] = 0;
    }
    halv_release_lock(&pi->sched_lock);
    return HALV_SUCCESS;
}

int32_t halv_sched_remove_extra_tc_nodes(halv_port_info* pi) {
    if (pi == nullptr || pi->hw == nullptr || pi->root == nullptr) return HALV_ERR_PARAM;
    halv_acquire_lock(&pi->sched_lock);
    halv_sched_node* root = pi->root;
    int32_t status = HALV_SUCCESS;
    // Goes from the last child down to index 1, so each removal leaves the positions still to come
    // unchanged. With four children, indices 3, 2 and 1 go and index 0 stays.
    for (uint32_t i = root->num_children; i > 1 && status == HALV_SUCCESS; --i) {
        halv_sched_node* node = root->children[i - 1];
        // Saved now because the node is released before the firmware delete uses its TEID.
        const uint32_t teid = node->info.node_teid;
        halv_free_sched_node(pi, node);
        // The explicit delete is needed because halv_free_sched_node sends none for TC elements.
        // It comes after the free, which has deleted the elements below the TC node first.
        status = halv_sched_remove_elem(pi->hw, root, teid);
    }
    halv_release_lock(&pi->sched_lock);
    return status;
}

// Compares the subtree with the firmware, children before their parent, and stops at the first
// difference. A query that fails counts as a difference. It reports and does not repair: the
// mirror stays as it is.
bool halv_sched_verify_subtree(halv_hw* hw, halv_sched_node* node) {
    if (hw == nullptr || node == nullptr) return false;
    for (uint8_t i = 0; i < node->num_children; ++i) {
        if (!halv_sched_verify_subtree(hw, node->children[i])) return false;
    }
    halv_aqc_txsched_elem_data elem;
    if (halv_sched_query_elem(hw, node->info.node_teid, &elem) != HALV_SUCCESS) return false;
    // The whole element is compared byte by byte, so a change in any of its fields counts, not
    // just a different parent or type.
    if (std::memcmp(&elem, &node->info, sizeof(elem)) == 0) return true;
    halv_debug(hw, HALV_DBG_SCHED, "Node mismatch for teid=0x%x\n", node->info.node_teid);
    return false;
}

// ---- tear-down ----

void halv_sched_clear_port(halv_port_info* pi) {
    if (pi == nullptr || pi->sched_ready != 1) return;
    halv_hw* hw = pi->hw;
    // Clearing the flag turns a second call into a no-op until halv_sched_init_port has run again.
    pi->sched_ready = 0;
    halv_acquire_lock(&pi->sched_lock);
    // Ports of the further kind (port flags bit 2) keep their profiles only on devices of the
    // second multi-port identity, which this hardware record does not carry: every port drops them.
    if (hw != nullptr) {
        for (uint32_t layer = 0; layer < HALV_TXSCHED_MAX_LAYERS; ++layer) {
            halv_list_entry* head = &hw->rl_prof_list[layer];
            if (halv_sched_list_empty(head)) continue;
            while (!halv_list_empty(head)) {
                // The first entry is taken afresh each time, since the previous one has been
                // freed. A failed firmware removal is logged and the entry dropped all the same,
                // so the loop is sure to empty the list.
                halv_list_entry* link = head->next;
                auto* profile = halv_sched_entry_of<halv_rl_profile>(link, offsetof(halv_rl_profile, list_entry));
                profile->prof_id_ref = 0;
                uint16_t removed = 0;
                if (halv_aq_remove_rl_profiles(hw, 1, &profile->profile, sizeof(profile->profile), &removed, nullptr) !=
                        HALV_SUCCESS ||
                    removed != 1) {
                    halv_debug(hw, HALV_DBG_SCHED, "Remove rl profile failed\n");
                }
                halv_list_del(link);
                halv_free(hw, profile);
            }
        }
    }
    if (pi->root != nullptr) {
        halv_free_sched_node(pi, pi->root);
        // With the root null, halv_sched_init_port can build a new tree for the port.
        pi->root = nullptr;
    }
    halv_release_lock(&pi->sched_lock);
}

void halv_sched_cleanup_all(halv_hw* hw) {
    if (hw == nullptr) return;
    if (hw->layer_info != nullptr) {
        halv_free(hw, hw->layer_info);
        hw->layer_info = nullptr;
    }
    if (hw->port_info != nullptr) {
        // A device that is not multi-port has one port record to clear. Ports that were not
        // brought up are passed over by halv_sched_clear_port through their ready flag.
        const uint32_t ports = hw->is_multi_port != 0 ? HALV_MAX_PORTS : 1;
        for (uint32_t i = 0; i < ports; ++i) halv_sched_clear_port(&hw->port_info[i]);
    }
    hw->sched_layers = 0;
    std::memset(hw->sched_res_bytes, 0, sizeof(hw->sched_res_bytes));
}

void halv_sched_clear_agg(halv_hw* hw) {
    if (hw == nullptr || halv_sched_list_empty(&hw->agg_list)) return;
    while (!halv_list_empty(&hw->agg_list)) {
        halv_list_entry* link = hw->agg_list.next;
        auto* agg = halv_sched_entry_of<halv_agg_record>(link, offsetof(halv_agg_record, list_entry));
        // The VSI entries belong to the aggregator record and hang on a list inside it, so they
        // are released first; once the record is freed they could not be reached.
        if (!halv_sched_list_empty(&agg->agg_vsi_list)) {
            while (!halv_list_empty(&agg->agg_vsi_list)) {
                halv_list_entry* vsi_link = agg->agg_vsi_list.next;
                halv_list_del(vsi_link);
                halv_free(hw,
                          halv_sched_entry_of<halv_agg_vsi_entry>(vsi_link, offsetof(halv_agg_vsi_entry, list_entry)));
            }
        }
        // Unlinked before the free, because the link is a field of the record and the neighbours
        // still point at it.
        halv_list_del(link);
        halv_free(hw, agg);
    }
}

// ---- services of the queue and clock code ----

halv_q_ctx* halv_get_lan_q_ctx(halv_hw* hw, uint16_t vsi_handle, uint8_t tc, uint16_t q_handle) {
    halv_vsi_ctx* vsi = halv_get_vsi_ctx(hw, vsi_handle);
    if (vsi == nullptr || tc >= HALV_MAX_TRAFFIC_CLASS) return nullptr;
    // The bound is the size of the allocated array, not max_lanq, so a queue handle stays valid
    // after max_lanq was reset. The returned pointer is good until SchedUpdateVsiChildren replaces
    // the array with a larger one.
    if (q_handle >= vsi->num_lan_q_entries[tc] || vsi->lan_q_ctx[tc] == nullptr) return nullptr;
    return &vsi->lan_q_ctx[tc][q_handle];
}

void halv_set_tc_register_defaults(halv_hw* hw) {
    for (const auto& reg : kSchedTcRegisterDefaults) halv_wr32(hw, reg.Reg, reg.Value);
}
