// 100G shared code: scheduler aggregators. An aggregator has one node per traffic class on the
// aggregator layer; the VSIs attached to it are moved below that node (0x0408), and back under
// aggregator 0's node when they leave it.
#include <cstddef>
#include <cstring>

#include "halv_sched.h"
#include "halv_sched_i.h"

namespace {

// The VSI entry of a handle in an aggregator's list, or null.
halv_agg_vsi_entry* SchedAggFindVsi(halv_agg_record* agg, uint16_t vsi_handle) {
    if (halv_sched_list_empty(&agg->agg_vsi_list)) return nullptr;
    // The list is circular: the walk ends when it is back at the head embedded in the record,
    // which is not itself an entry.
    for (halv_list_entry* link = agg->agg_vsi_list.next; link != &agg->agg_vsi_list; link = link->next) {
        auto* entry = halv_sched_entry_of<halv_agg_vsi_entry>(link, offsetof(halv_agg_vsi_entry, list_entry));
        if (entry->vsi_handle == vsi_handle) return entry;
    }
    return nullptr;
}

// Adds the aggregator's node in a TC (with the nodes above it that the layers need).
int32_t SchedAggAddNode(halv_port_info* pi, uint32_t agg_id, uint8_t tc) {
    if (pi == nullptr || pi->hw == nullptr || pi->root == nullptr) return HALV_ERR_CFG;
    halv_hw* hw = pi->hw;
    halv_sched_node* tc_node = halv_sched_get_tc_node(pi, tc);
    if (tc_node == nullptr) return HALV_ERR_CFG;
    // A node that already exists counts as success, so asking twice for the same aggregator and TC
    // adds nothing.
    if (halv_sched_get_agg_node(pi, tc_node, agg_id) != nullptr) return HALV_SUCCESS;
    const uint8_t entry = hw->sw_entry_point_layer;
    const uint8_t aggl = halv_sched_agg_layer(hw);
    if (aggl >= HALV_TXSCHED_MAX_LAYERS) return HALV_ERR_CFG;
    // One slot per layer holds how many nodes must be added there. The aggregator layer needs one,
    // and a layer above it needs one only when every node of this TC on it is full or it has none.
    // With an entry layer of 3 and an aggregator layer of 5, a free slot on layer 3 and a full
    // layer 4 give 0, 1, 1 for layers 3, 4, 5.
    uint16_t needed[HALV_TXSCHED_MAX_LAYERS] = {};
    needed[aggl] = 1;
    for (uint32_t layer = entry; layer < aggl; ++layer) {
        bool room = false;
        for (halv_sched_node* node = pi->sib_head[tc_node->tc_num][layer]; node != nullptr; node = node->sibling) {
            if (node->num_children < halv_sched_max_children(hw, layer)) {
                room = true;
                break;
            }
        }
        if (!room) needed[layer] = 1;
    }
    // The walk goes down from the TC node one layer at a time, either adding a node or stepping to
    // the first child. That child may itself be full, which is acceptable because
    // halv_sched_add_layer_nodes spills into the siblings of a full parent.
    halv_sched_node* parent = tc_node;
    for (uint32_t layer = entry; layer <= aggl; ++layer) {
        uint32_t first_teid = 0;
        uint16_t added = 0;
        if (needed[layer] != 0) {
            const int32_t status = halv_sched_add_layer_nodes(pi, tc_node, parent, static_cast<uint8_t>(layer),
                                                              needed[layer], &first_teid, &added);
            if (status != HALV_SUCCESS || added != needed[layer]) return HALV_ERR_CFG;
            // Only the TEID comes back from the add. The search starts at the TC node rather than
            // at parent, because a spilled node hangs below one of parent's siblings.
            parent = halv_sched_find_node_by_teid(tc_node, first_teid);
            // This stamp is what halv_sched_get_agg_node matches on; without it the new node could
            // not be found under its aggregator.
            if (parent != nullptr && layer == aggl) parent->agg_id = agg_id;
        } else {
            parent = parent->num_children != 0 ? parent->children[0] : nullptr;
        }
        if (parent == nullptr) return HALV_ERR_CFG;
    }
    return HALV_SUCCESS;
}

// Moves the node within the mirror from its parent to parent.
void SchedAggRelink(halv_sched_node* node, halv_sched_node* parent) {
    halv_sched_node* old = node->parent;
    for (uint8_t i = 0; i < old->num_children; ++i) {
        if (old->children[i] != node) continue;
        // Later children shift down one place so that the array stays dense and in order: removing
        // b from a, b, c leaves a, c, null with a count of 2. Other code walks indices 0 to
        // num_children - 1 without testing for holes.
        for (uint8_t j = i; j + 1 < old->num_children; ++j) old->children[j] = old->children[j + 1];
        old->children[--old->num_children] = nullptr;
        break;
    }
    // There is no bounds check here, so the caller must have made sure that parent has a free
    // slot. The sibling chain needs no change, since the node stays on the same layer and in the
    // same TC.
    parent->children[parent->num_children++] = node;
    node->parent = parent;
    node->info.parent_teid = parent->info.node_teid;
}

}  // namespace

// Looks the record up by ID in the hardware-wide list and returns null when there is none. The
// emptiness test has to come before the walk, because the list head is set up only when the first
// aggregator is configured.
halv_agg_record* halv_sched_find_agg(halv_hw* hw, uint32_t agg_id) {
    if (hw == nullptr || halv_sched_list_empty(&hw->agg_list)) return nullptr;
    for (halv_list_entry* link = hw->agg_list.next; link != &hw->agg_list; link = link->next) {
        auto* agg = halv_sched_entry_of<halv_agg_record>(link, offsetof(halv_agg_record, list_entry));
        if (agg->agg_id == agg_id) return agg;
    }
    return nullptr;
}

// Searches the whole sibling chain of the aggregator layer for the TC; tc_node supplies only the
// TC number. A null result means that the aggregator has no node in this TC, or that an argument
// or the layer is out of range.
halv_sched_node* halv_sched_get_agg_node(halv_port_info* pi, halv_sched_node* tc_node, uint32_t agg_id) {
    if (pi == nullptr || pi->hw == nullptr || tc_node == nullptr || tc_node->tc_num >= HALV_MAX_TRAFFIC_CLASS) {
        return nullptr;
    }
    const uint8_t aggl = halv_sched_agg_layer(pi->hw);
    if (aggl >= HALV_TXSCHED_MAX_LAYERS) return nullptr;
    for (halv_sched_node* node = pi->sib_head[tc_node->tc_num][aggl]; node != nullptr; node = node->sibling) {
        if (node->agg_id == agg_id) return node;
    }
    return nullptr;
}

// Treats tc_bitmap as the complete set of TCs wanted, not as an addition. A record holding 0x03
// that is asked for 0x05 keeps TC 0, loses TC 1 and gains TC 2. The first failure ends the loop;
// TCs already handled keep their new state, and tc_bitmap shows which ones have a node. The caller
// holds the scheduler lock.
int32_t halv_sched_agg_configure(halv_port_info* pi, uint32_t agg_id, uint32_t agg_type, uint32_t tc_bitmap) {
    if (pi == nullptr || pi->hw == nullptr) return HALV_ERR_PARAM;
    halv_hw* hw = pi->hw;
    halv_agg_record* agg = halv_sched_find_agg(hw, agg_id);
    if (agg == nullptr) {
        agg = static_cast<halv_agg_record*>(halv_malloc(hw, sizeof(halv_agg_record)));
        if (agg == nullptr) return HALV_ERR_NO_MEMORY;
        // The type is stored only when the record is created; configuring an existing aggregator
        // with another type leaves the old one. The bitmaps are not written here, so the code
        // below depends on halv_malloc returning zeroed memory.
        agg->agg_id = agg_id;
        agg->agg_type = agg_type;
        halv_list_init_head(&agg->agg_vsi_list);
        // A null next pointer marks a head that was never set up. It must point to itself before
        // the first insertion, and must not be reset later, as that would drop the records already
        // linked.
        if (hw->agg_list.next == nullptr) halv_list_init_head(&hw->agg_list);
        halv_list_add_tail(&agg->list_entry, &hw->agg_list);
    }
    for (uint8_t tc = 0; tc < HALV_MAX_TRAFFIC_CLASS; ++tc) {
        const uint32_t bit = 1u << tc;
        int32_t status = HALV_SUCCESS;
        if ((tc_bitmap & bit) != 0) {
            if ((agg->tc_bitmap & bit) != 0) continue;
            status = SchedAggAddNode(pi, agg_id, tc);
            if (status == HALV_SUCCESS) agg->tc_bitmap |= bit;
        } else {
            // For a TC the aggregator does not hold this returns success at once. Passing false
            // keeps VSI entries whose last TC goes away, so the VSI stays listed under this
            // aggregator.
            status = halv_sched_agg_remove_tc(pi, agg, tc, false);
        }
        if (status != HALV_SUCCESS) return status;
    }
    return HALV_SUCCESS;
}

// Empties the aggregator's node in one TC by moving its VSIs to aggregator 0, then frees the node.
// The order matters, because freeing takes the whole subtree with it. If a move fails, VSIs
// already moved have lost their TC bit, so a repeated call carries on with the rest.
int32_t halv_sched_agg_remove_tc(halv_port_info* pi, halv_agg_record* agg_info, uint8_t tc, bool rm_vsi_info) {
    if (agg_info == nullptr || tc >= HALV_MAX_TRAFFIC_CLASS) return HALV_ERR_PARAM;
    const uint32_t bit = 1u << tc;
    if ((agg_info->tc_bitmap & bit) == 0) return HALV_SUCCESS;
    if (!halv_sched_list_empty(&agg_info->agg_vsi_list)) {
        halv_list_entry* link = agg_info->agg_vsi_list.next;
        while (link != &agg_info->agg_vsi_list) {
            // The successor is read first because the entry may be freed below.
            halv_list_entry* next = link->next;
            auto* entry = halv_sched_entry_of<halv_agg_vsi_entry>(link, offsetof(halv_agg_vsi_entry, list_entry));
            if ((entry->tc_bitmap & bit) != 0) {
                const int32_t status = halv_sched_move_vsi_node(pi, entry->vsi_handle, 0, tc);
                if (status != HALV_SUCCESS) return status;
                entry->tc_bitmap &= ~bit;
                if (rm_vsi_info && entry->tc_bitmap == 0) {
                    halv_list_del(link);
                    halv_free(pi->hw, entry);
                }
            }
            link = next;
        }
    }
    if (pi == nullptr || pi->root == nullptr) return HALV_ERR_CFG;
    halv_sched_node* tc_node = halv_sched_get_tc_node(pi, tc);
    if (tc_node == nullptr) return HALV_ERR_CFG;
    if (pi->hw == nullptr) return HALV_ERR_DOES_NOT_EXIST;
    halv_sched_node* agg_node = halv_sched_get_agg_node(pi, tc_node, agg_info->agg_id);
    if (agg_node == nullptr) return HALV_ERR_DOES_NOT_EXIST;
    // The entries only record what was attached through this code, so the tree itself is checked
    // as well before anything is freed.
    if (halv_sched_agg_has_vsis(pi, agg_node)) return HALV_ERR_IN_USE;
    // The nodes above it that hold nothing else go with it, up to the entry-point layer.
    halv_sched_node* node = agg_node;
    while (node->tx_sched_layer > pi->hw->sw_entry_point_layer) {
        halv_sched_node* parent = node->parent;
        if (parent == nullptr) return HALV_ERR_CFG;
        // A parent with another child must stay, so the climb stops below it. With the entry layer
        // at 3 and the aggregator at 5, a layer 4 parent with one child is taken, and a layer 3
        // parent with two children ends the loop; the layer 4 node is then freed together with the
        // aggregator node.
        if (parent->num_children > 1) break;
        node = parent;
    }
    halv_free_sched_node(pi, node);
    // The bit is cleared last, so every earlier error return leaves the TC marked as held.
    agg_info->tc_bitmap &= ~bit;
    return HALV_SUCCESS;
}

// Tells whether a VSI node hangs below node. Children of the layer just above the VSI layer are
// VSI nodes, so their count answers there; higher up the search recurses, because intermediate
// nodes without VSIs do not count.
bool halv_sched_agg_has_vsis(halv_port_info* pi, halv_sched_node* node) {
    if (pi == nullptr || pi->hw == nullptr || node == nullptr) return false;
    const uint8_t above_vsi = static_cast<uint8_t>(halv_sched_vsi_layer(pi->hw) - 1);
    if (node->tx_sched_layer >= above_vsi) return node->num_children != 0;
    for (uint8_t i = 0; i < node->num_children; ++i) {
        if (halv_sched_agg_has_vsis(pi, node->children[i])) return true;
    }
    return false;
}

// Depth-first search for a node just above the VSI layer that can take one more child. As a side
// effect it sets num_nodes to 0 for each higher layer where it meets a node with room, so after a
// null result the array tells the caller which layers need a new node. num_nodes must have
// HALV_TXSCHED_MAX_LAYERS entries.
halv_sched_node* halv_sched_find_vsi_parent_room(halv_hw* hw, halv_sched_node* node, uint16_t* num_nodes) {
    if (hw == nullptr || node == nullptr) return nullptr;
    const uint32_t above_vsi = halv_sched_vsi_layer(hw) - 1u;
    const uint32_t layer = node->tx_sched_layer;
    const bool room = node->num_children < halv_sched_max_children(hw, layer);
    if (layer == above_vsi) return room ? node : nullptr;
    if (layer > above_vsi) return nullptr;
    if (room && layer < HALV_TXSCHED_MAX_LAYERS) num_nodes[layer] = 0;
    for (uint8_t i = 0; i < node->num_children; ++i) {
        halv_sched_node* found = halv_sched_find_vsi_parent_room(hw, node->children[i], num_nodes);
        if (found != nullptr) return found;
    }
    return nullptr;
}

// Moves the VSI's node in one TC below the aggregator's node, first in the firmware and then in
// the mirror. Both nodes must already exist. Intermediate nodes are added only when no existing
// one under the aggregator has room.
int32_t halv_sched_move_vsi_node(halv_port_info* pi, uint16_t vsi_handle, uint32_t agg_id, uint8_t tc) {
    if (pi == nullptr || pi->root == nullptr) return HALV_ERR_CFG;
    halv_sched_node* tc_node = halv_sched_get_tc_node(pi, tc);
    if (tc_node == nullptr) return HALV_ERR_CFG;
    halv_hw* hw = pi->hw;
    if (hw == nullptr) return HALV_ERR_DOES_NOT_EXIST;
    halv_sched_node* agg_node = halv_sched_get_agg_node(pi, tc_node, agg_id);
    halv_sched_node* vsi_node = halv_sched_get_vsi_node(pi, tc_node, vsi_handle);
    if (agg_node == nullptr || vsi_node == nullptr) return HALV_ERR_DOES_NOT_EXIST;
    if (halv_sched_is_in_subtree(agg_node, vsi_node)) return HALV_SUCCESS;

    const uint32_t aggl = halv_sched_agg_layer(hw);
    const uint32_t vsil = halv_sched_vsi_layer(hw);
    if (vsil >= HALV_TXSCHED_MAX_LAYERS) return HALV_ERR_CFG;
    uint16_t needed[HALV_TXSCHED_MAX_LAYERS] = {};
    // Every layer strictly between aggregator and VSI starts as needed, and the search clears
    // those with room. With the aggregator on layer 4 and VSIs on layer 7, a layer 5 node with
    // room above a full layer 6 node leaves 0 for layer 5 and 1 for layer 6, so only layer 6 gets
    // a new node.
    for (uint32_t layer = aggl + 1; layer < vsil; ++layer) needed[layer] = 1;
    halv_sched_node* parent = nullptr;
    for (uint8_t i = 0; i < agg_node->num_children && parent == nullptr; ++i) {
        parent = halv_sched_find_vsi_parent_room(hw, agg_node->children[i], needed);
    }
    if (parent == nullptr) {
        // When the VSI layer directly follows the aggregator layer, the loop below does not run
        // and the VSI goes straight under the aggregator node.
        parent = agg_node;
        for (uint32_t layer = aggl + 1; layer < vsil; ++layer) {
            uint32_t first_teid = 0;
            uint16_t added = 0;
            if (needed[layer] != 0) {
                const int32_t status = halv_sched_add_layer_nodes(pi, tc_node, parent, static_cast<uint8_t>(layer),
                                                                  needed[layer], &first_teid, &added);
                if (status != HALV_SUCCESS || added != needed[layer]) return HALV_ERR_CFG;
                parent = halv_sched_find_node_by_teid(tc_node, first_teid);
            } else {
                parent = parent->num_children != 0 ? parent->children[0] : nullptr;
            }
            if (parent == nullptr) return HALV_ERR_CFG;
        }
    }
    // SchedAggRelink appends without a check, so a full parent has to be refused here, before the
    // firmware is told to move anything.
    if (parent->num_children >= halv_sched_max_children(hw, parent->tx_sched_layer)) return HALV_ERR_AQ_FULL;
    vsi_node = halv_sched_find_node_by_teid(pi->root, vsi_node->info.node_teid);
    if (vsi_node == nullptr || vsi_node->parent == nullptr) return HALV_ERR_PARAM;
#pragma pack(push, 1)
    // The command's buffer for one group: the source and destination parents, the element count,
    // and then the TEID of the single element moved. It is packed so that the layout is exactly 16
    // bytes.
    struct {
        uint32_t src_parent_teid;
        uint32_t dest_parent_teid;
        uint16_t num_elems;
        uint16_t reserved;
        uint32_t teid;
    } buf{};
#pragma pack(pop)
    static_assert(sizeof(buf) == 16);
    buf.src_parent_teid = vsi_node->parent->info.node_teid;
    buf.dest_parent_teid = parent->info.node_teid;
    buf.num_elems = 1;
    buf.teid = vsi_node->info.node_teid;
    uint16_t moved = 0;
    if (halv_aq_move_sched_elems(hw, 1, &buf, sizeof(buf), &moved, nullptr) != HALV_SUCCESS) return HALV_ERR_CFG;
    // The mirror follows only after the command has succeeded, so a refused move leaves the VSI
    // under its old parent in both places.
    SchedAggRelink(vsi_node, parent);
    return HALV_SUCCESS;
}

// Moves the VSI to the aggregator in each TC of tc_bitmap and leaves its other TCs alone. The
// aggregator must have been configured first, with a node in each of those TCs. The caller holds
// the scheduler lock.
int32_t halv_sched_agg_attach_vsi(halv_port_info* pi, uint32_t agg_id, uint16_t vsi_handle, uint32_t tc_bitmap) {
    if (pi == nullptr || pi->hw == nullptr) return HALV_ERR_PARAM;
    halv_hw* hw = pi->hw;
    if (!halv_is_vsi_valid(hw, vsi_handle)) return HALV_ERR_PARAM;
    halv_agg_record* agg = halv_sched_find_agg(hw, agg_id);
    if (agg == nullptr) return HALV_ERR_PARAM;
    halv_agg_vsi_entry* old_entry = nullptr;
    for (halv_list_entry* link = hw->agg_list.next; link != &hw->agg_list; link = link->next) {
        auto* rec = halv_sched_entry_of<halv_agg_record>(link, offsetof(halv_agg_record, list_entry));
        halv_agg_vsi_entry* entry = SchedAggFindVsi(rec, vsi_handle);
        if (entry == nullptr) continue;
        // old_entry stays null when the first record that lists the VSI is the target itself, as
        // there is then no other entry to update.
        if (rec != agg) old_entry = entry;
        break;
    }
    halv_agg_vsi_entry* target = SchedAggFindVsi(agg, vsi_handle);
    if (target == nullptr) {
        target = static_cast<halv_agg_vsi_entry*>(halv_malloc(hw, sizeof(halv_agg_vsi_entry)));
        if (target == nullptr) return HALV_ERR_PARAM;
        target->vsi_handle = vsi_handle;
        halv_list_add_tail(&target->list_entry, &agg->agg_vsi_list);
    }
    int32_t status = HALV_SUCCESS;
    for (uint8_t tc = 0; tc < HALV_MAX_TRAFFIC_CLASS; ++tc) {
        const uint32_t bit = 1u << tc;
        if ((tc_bitmap & bit) == 0) continue;
        status = halv_sched_move_vsi_node(pi, vsi_handle, agg_id, tc);
        if (status != HALV_SUCCESS) break;
        // Both bitmaps change only after the move has succeeded, so they keep matching the tree if
        // a later TC fails.
        target->tc_bitmap |= bit;
        if (old_entry != nullptr) old_entry->tc_bitmap &= ~bit;
    }
    // An old entry with 0x03 is left with 0x02 after an attach for 0x01 and stays; after an attach
    // for 0x03 it reaches 0 and is freed. This also runs after a failed move, since earlier TCs
    // may have emptied it.
    if (old_entry != nullptr && old_entry->tc_bitmap == 0) {
        halv_list_del(&old_entry->list_entry);
        halv_free(hw, old_entry);
    }
    return status;
}

int32_t halv_agg_configure(halv_port_info* pi, uint32_t agg_id, uint32_t agg_type, uint8_t tc_bitmap) {
    if (pi == nullptr || pi->hw == nullptr) return HALV_ERR_PARAM;
    halv_acquire_lock(&pi->sched_lock);
    int32_t status = halv_sched_agg_configure(pi, agg_id, agg_type, tc_bitmap);
    if (status == HALV_SUCCESS) {
        halv_agg_record* agg = halv_sched_find_agg(pi->hw, agg_id);
        if (agg == nullptr) {
            status = HALV_ERR_PARAM;
        } else {
            // The requested set is recorded only once every TC has succeeded; after a failure the
            // previous value stays.
            agg->replay_tc_bitmap = tc_bitmap;
        }
    }
    halv_release_lock(&pi->sched_lock);
    return status;
}

int32_t halv_agg_attach_vsi(halv_port_info* pi, uint32_t agg_id, uint16_t vsi_handle, uint8_t tc_bitmap) {
    if (pi == nullptr || pi->hw == nullptr) return HALV_ERR_PARAM;
    halv_acquire_lock(&pi->sched_lock);
    int32_t status = halv_sched_agg_attach_vsi(pi, agg_id, vsi_handle, tc_bitmap);
    if (status == HALV_SUCCESS) {
        halv_agg_record* agg = halv_sched_find_agg(pi->hw, agg_id);
        halv_agg_vsi_entry* entry = agg != nullptr ? SchedAggFindVsi(agg, vsi_handle) : nullptr;
        if (entry == nullptr) {
            status = HALV_ERR_PARAM;
        } else {
            // This replaces the earlier value with the current request, whereas tc_bitmap gathers
            // bits over successive calls.
            entry->replay_tc_bitmap = tc_bitmap;
        }
    }
    halv_release_lock(&pi->sched_lock);
    return status;
}

// Takes the aggregator out of each TC and then frees its record. The first failure stops the loop
// and keeps the record, with tc_bitmap showing the TCs still held, so the call can be repeated.
int32_t halv_agg_remove(halv_port_info* pi, uint32_t agg_id) {
    if (pi == nullptr || pi->hw == nullptr) return HALV_ERR_PARAM;
    halv_hw* hw = pi->hw;
    halv_acquire_lock(&pi->sched_lock);
    halv_agg_record* agg = halv_sched_find_agg(hw, agg_id);
    int32_t status = agg == nullptr ? HALV_ERR_DOES_NOT_EXIST : HALV_SUCCESS;
    for (uint8_t tc = 0; status == HALV_SUCCESS && tc < HALV_MAX_TRAFFIC_CLASS; ++tc) {
        status = halv_sched_agg_remove_tc(pi, agg, tc, true);
    }
    // The status is tested first because agg is null when the lookup failed.
    if (status == HALV_SUCCESS && (agg->tc_bitmap & 0xFF) != 0) status = HALV_ERR_IN_USE;
    if (status == HALV_SUCCESS) {
        // Entries that never held a TC go with the record.
        while (!halv_sched_list_empty(&agg->agg_vsi_list)) {
            halv_list_entry* link = agg->agg_vsi_list.next;
            halv_list_del(link);
            halv_free(hw, halv_sched_entry_of<halv_agg_vsi_entry>(link, offsetof(halv_agg_vsi_entry, list_entry)));
        }
        halv_list_del(&agg->list_entry);
        halv_free(hw, agg);
        halv_sched_purge_rl_profiles(hw);
    }
    halv_release_lock(&pi->sched_lock);
    return status;
}
