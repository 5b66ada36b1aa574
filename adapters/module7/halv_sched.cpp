// 100G shared code: the transmit scheduler tree mirror, its bring-up from the default topology,
// its tear-down, the aggregator records and the rate-limiter burst size.
#include "halv_sched.h"

#include <cstddef>
#include <cstring>

#include "halv_controlq.h"
#include "halv_osdep.h"

namespace {

constexpr uint64_t kDbgSched = 0x4000;

constexpr uint32_t kBurstMin = 64;
constexpr uint32_t kBurstMax = 0x1FFC00;
constexpr uint32_t kBurst64Max = 0x1FFC0;  // the largest size kept in 64-byte units
constexpr uint16_t kBurst1KFlag = 0x800;

uint16_t ParamU16(const halv_aq_desc* desc, uint32_t offset) {
    const uint8_t* p = desc->params + (offset - HALV_AQ_PARAM0);
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

void SetParamU16(halv_aq_desc* desc, uint32_t offset, uint16_t value) {
    uint8_t* p = desc->params + (offset - HALV_AQ_PARAM0);
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}

uint32_t LastFwStatus(const halv_hw* hw) { return hw->cq[HALV_CQ_ADMIN].last_fw_status; }

template <typename T>
T* EntryOf(halv_list_entry* link, size_t offset) {
    return reinterpret_cast<T*>(reinterpret_cast<uint8_t*>(link) - offset);
}

// A list head never set up (a zeroed record) counts as empty.
bool ListEmpty(const halv_list_entry* head) { return head->next == nullptr || halv_list_empty(head); }

// Queries one element by TEID (command 0x0404 for one element).
int32_t QueryElem(halv_hw* hw, uint32_t teid, halv_aqc_txsched_elem_data* elem) {
    std::memset(elem, 0, sizeof(*elem));
    elem->node_teid = teid;
    uint16_t returned = 0;
    const int32_t status = halv_aq_query_sched_elems(hw, 1, elem, sizeof(*elem), &returned, nullptr);
    if (status != HALV_SUCCESS || returned != 1) halv_debug(hw, kDbgSched, "query element failed\n");
    return status;
}

// A new mirror node on layer layer, with room for that layer's most children; null without memory.
halv_sched_node* NewNode(halv_hw* hw, uint8_t layer) {
    auto* node = static_cast<halv_sched_node*>(halv_malloc(hw, sizeof(halv_sched_node)));
    if (node == nullptr) return nullptr;
    const uint16_t room = hw->max_children[layer];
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

// Removes one rate-limit profile in the firmware (command 0x0415, one profile).
int32_t RemoveRlProfile(halv_hw* hw, halv_aqc_rl_profile_elem* profile, uint16_t* removed) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, halv_aqc_opc_remove_rl_profiles);
    desc.flags |= HALV_AQ_FLAG_RD;
    SetParamU16(&desc, HALV_AQ_PARAM0, 1);
    const int32_t status = halv_aq_send_cmd(hw, &desc, profile, sizeof(*profile), nullptr);
    if (status == HALV_SUCCESS) *removed = ParamU16(&desc, HALV_AQ_PARAM0 + 2);
    return status;
}

}  // namespace

// ---- admin commands ----

int32_t halv_aq_get_dflt_topo(halv_hw* hw, uint8_t lport, halv_aqc_get_topo_elem* buf, uint16_t buf_size,
                              uint8_t* num_branches, halv_send_details* cd) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, halv_aqc_opc_get_dflt_topo);
    desc.params[0] = lport;
    const int32_t status = halv_aq_send_cmd(hw, &desc, buf, buf_size, cd);
    if (status == HALV_SUCCESS && num_branches != nullptr) *num_branches = desc.params[1];
    return status;
}

int32_t halv_aq_query_sched_elems(halv_hw* hw, uint16_t count, halv_aqc_txsched_elem_data* buf, uint16_t buf_size,
                                  uint16_t* returned, halv_send_details* cd) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, halv_aqc_opc_query_sched_elems);
    desc.flags |= HALV_AQ_FLAG_RD;
    SetParamU16(&desc, HALV_AQ_PARAM0, count);
    const int32_t status = halv_aq_send_cmd(hw, &desc, buf, buf_size, cd);
    if (status == HALV_SUCCESS && returned != nullptr) *returned = ParamU16(&desc, HALV_AQ_PARAM0 + 2);
    return status;
}

// ---- the tree ----

halv_sched_node* halv_sched_find_node_by_teid(halv_sched_node* start, uint32_t teid) {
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

int32_t halv_sched_add_node(halv_port_info* pi, uint8_t layer, const halv_aqc_txsched_elem_data* info) {
    if (pi == nullptr || pi->hw == nullptr || info == nullptr || layer >= HALV_TXSCHED_MAX_LAYERS) {
        return HALV_ERR_PARAM;
    }
    halv_hw* hw = pi->hw;
    halv_sched_node* parent = halv_sched_find_node_by_teid(pi->root, info->parent_teid);
    if (parent == nullptr) {
        halv_debug(hw, kDbgSched, "Parent Node not found for parent_teid=0x%x\n", info->parent_teid);
        return HALV_ERR_PARAM;
    }
    // The parent's child array holds its layer's most children; a parent without room (layer
    // properties not read, or a full node) takes no more.
    if (parent->children == nullptr || parent->num_children >= hw->max_children[parent->tx_sched_layer]) {
        return HALV_ERR_CFG;
    }
    halv_aqc_txsched_elem_data elem;
    const int32_t status = QueryElem(hw, info->node_teid, &elem);
    if (status != HALV_SUCCESS) return status;
    halv_sched_node* node = NewNode(hw, layer);
    if (node == nullptr) return HALV_ERR_NO_MEMORY;
    node->parent = parent;
    parent->children[parent->num_children++] = node;
    node->info = elem;
    return HALV_SUCCESS;
}

int32_t halv_sched_remove_elem(halv_hw* hw, halv_sched_node* parent, uint32_t teid) {
    if (hw == nullptr || parent == nullptr) return HALV_ERR_PARAM;
#pragma pack(push, 1)
    struct {
        halv_aqc_txsched_topo_grp_info_hdr hdr;
        uint32_t teid;
    } buf{};
#pragma pack(pop)
    static_assert(sizeof(buf) == 12);
    buf.hdr.parent_teid = parent->info.node_teid;
    buf.hdr.num_elems = 1;
    buf.teid = teid;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, halv_aqc_opc_delete_sched_elems);
    desc.flags |= HALV_AQ_FLAG_RD;
    SetParamU16(&desc, HALV_AQ_PARAM0, 1);
    const int32_t status = halv_aq_send_cmd(hw, &desc, &buf, sizeof(buf), nullptr);
    if (status != HALV_SUCCESS || ParamU16(&desc, HALV_AQ_PARAM0 + 2) != 1) {
        halv_debug(hw, kDbgSched, "remove node failed FW error %d\n", LastFwStatus(hw));
    }
    return status;
}

void halv_free_sched_node(halv_port_info* pi, halv_sched_node* node) {
    if (pi == nullptr || node == nullptr) return;
    halv_hw* hw = pi->hw;
    while (node->num_children != 0) halv_free_sched_node(pi, node->children[0]);

    const uint8_t type = node->info.data.elem_type;
    if (hw != nullptr && node->tx_sched_layer >= hw->sw_entry_point_layer && type != HALV_AQC_ELEM_TYPE_ROOT_PORT &&
        type != HALV_AQC_ELEM_TYPE_TC && type != HALV_AQC_ELEM_TYPE_LEAF && node->parent != nullptr) {
        halv_sched_remove_elem(hw, node->parent, node->info.node_teid);
    }

    halv_sched_node* parent = node->parent;
    if (parent != nullptr) {
        for (uint8_t i = 0; i < parent->num_children; ++i) {
            if (parent->children[i] != node) continue;
            for (uint8_t j = i; j + 1 < parent->num_children; ++j) parent->children[j] = parent->children[j + 1];
            parent->children[--parent->num_children] = nullptr;
            break;
        }
        if (node->tc_num < HALV_MAX_TRAFFIC_CLASS && node->tx_sched_layer < HALV_TXSCHED_MAX_LAYERS) {
            halv_sched_node** link = &pi->sib_head[node->tc_num][node->tx_sched_layer];
            while (*link != nullptr && *link != node) link = &(*link)->sibling;
            if (*link == node) *link = node->sibling;
        }
    }
    if (node->children != nullptr) halv_free(hw, node->children);
    halv_free(hw, node);
}

int32_t halv_sched_init_port(halv_port_info* pi) {
    if (pi == nullptr || pi->hw == nullptr) return HALV_ERR_PARAM;
    halv_hw* hw = pi->hw;
    if (hw->full_init == 0) return HALV_SUCCESS;

    auto* buf = static_cast<halv_aqc_get_topo_elem*>(halv_malloc(hw, HALV_DFLT_TOPO_BUF_SIZE));
    if (buf == nullptr) return HALV_ERR_NO_MEMORY;
    uint8_t num_branches = 0;
    int32_t status = halv_aq_get_dflt_topo(hw, pi->lport, buf, HALV_DFLT_TOPO_BUF_SIZE, &num_branches, nullptr);
    if (status == HALV_SUCCESS && (num_branches < 1 || num_branches > HALV_TXSCHED_MAX_BRANCHES)) {
        halv_debug(hw, kDbgSched, "num_branches unexpected %d\n", num_branches);
        status = HALV_ERR_PARAM;
    }
    // Every branch holds at most one element per layer.
    for (uint8_t i = 0; status == HALV_SUCCESS && i < num_branches; ++i) {
        const uint16_t num_elems = buf[i].hdr.num_elems;
        if ((i == 0 && num_elems < 1) || num_elems > HALV_TXSCHED_MAX_LAYERS) {
            halv_debug(hw, kDbgSched, "num_elems unexpected %d\n", num_elems);
            status = HALV_ERR_PARAM;
        }
    }

    if (status == HALV_SUCCESS) {
        const uint16_t num_elems = buf[0].hdr.num_elems;
        pi->last_node_teid = buf[0].generic[num_elems - 1].node_teid;
        if (num_elems > 2 && buf[0].generic[num_elems - 1].data.elem_type == HALV_AQC_ELEM_TYPE_LEAF) {
            pi->last_node_teid = buf[0].generic[num_elems - 2].node_teid;
        }
        pi->root = NewNode(hw, 0);
        if (pi->root == nullptr) {
            status = HALV_ERR_NO_MEMORY;
        } else {
            pi->root->info = buf[0].generic[0];
        }
    }

    for (uint8_t i = 0; status == HALV_SUCCESS && i < num_branches; ++i) {
        for (uint16_t j = 1; status == HALV_SUCCESS && j < buf[i].hdr.num_elems; ++j) {
            if (buf[0].generic[j].data.elem_type == HALV_AQC_ELEM_TYPE_ENTRY_POINT) {
                hw->sw_entry_point_layer = static_cast<uint8_t>(j);
            }
            status = halv_sched_add_node(pi, static_cast<uint8_t>(j), &buf[i].generic[j]);
        }
    }

    if (status == HALV_SUCCESS) {
        // The firmware's default leaf is not one of ours: remove it.
        halv_sched_node* node = pi->root;
        while (node->num_children != 0) node = node->children[0];
        if (node->info.data.elem_type == HALV_AQC_ELEM_TYPE_LEAF &&
            halv_sched_remove_elem(hw, node->parent, node->info.node_teid) == HALV_SUCCESS) {
            halv_free_sched_node(pi, node);
        }
        // Neither is the default chain from the entry point down.
        node = pi->root;
        while (node != nullptr) {
            const uint8_t type = node->info.data.elem_type;
            if (node->tx_sched_layer >= hw->sw_entry_point_layer && type != HALV_AQC_ELEM_TYPE_ROOT_PORT &&
                type != HALV_AQC_ELEM_TYPE_TC) {
                halv_free_sched_node(pi, node);
                break;
            }
            node = node->num_children != 0 ? node->children[0] : nullptr;
        }
        pi->sched_ready = 1;
        halv_init_lock(&pi->sched_lock);
        for (uint32_t layer = 0; layer < HALV_TXSCHED_MAX_LAYERS; ++layer) {
            halv_list_init_head(&hw->rl_prof_list[layer]);
        }
    } else if (pi->root != nullptr) {
        halv_free_sched_node(pi, pi->root);
        pi->root = nullptr;
    }
    halv_free(hw, buf);
    return status;
}

// ---- tear-down ----

void halv_sched_clear_port(halv_port_info* pi) {
    if (pi == nullptr || pi->sched_ready != 1) return;
    halv_hw* hw = pi->hw;
    pi->sched_ready = 0;
    halv_acquire_lock(&pi->sched_lock);
    // Ports of the further kind (port flags bit 2) keep their profiles only on devices of the
    // second multi-port identity, which this hardware record does not carry: every port drops them.
    if (hw != nullptr) {
        for (uint32_t layer = 0; layer < HALV_TXSCHED_MAX_LAYERS; ++layer) {
            halv_list_entry* head = &hw->rl_prof_list[layer];
            if (ListEmpty(head)) continue;
            while (!halv_list_empty(head)) {
                halv_list_entry* link = head->next;
                auto* profile = EntryOf<halv_rl_profile>(link, offsetof(halv_rl_profile, list_entry));
                profile->prof_id_ref = 0;
                uint16_t removed = 0;
                if (RemoveRlProfile(hw, &profile->profile, &removed) != HALV_SUCCESS || removed != 1) {
                    halv_debug(hw, kDbgSched, "Remove rl profile failed\n");
                }
                halv_list_del(link);
                halv_free(hw, profile);
            }
        }
    }
    if (pi->root != nullptr) {
        halv_free_sched_node(pi, pi->root);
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
        const uint32_t ports = hw->is_multi_port != 0 ? HALV_MAX_PORTS : 1;
        for (uint32_t i = 0; i < ports; ++i) halv_sched_clear_port(&hw->port_info[i]);
    }
    hw->sched_layers = 0;
    std::memset(hw->sched_res_bytes, 0, sizeof(hw->sched_res_bytes));
}

void halv_sched_clear_agg(halv_hw* hw) {
    if (hw == nullptr || ListEmpty(&hw->agg_list)) return;
    while (!halv_list_empty(&hw->agg_list)) {
        halv_list_entry* link = hw->agg_list.next;
        auto* agg = EntryOf<halv_agg_record>(link, offsetof(halv_agg_record, list_entry));
        if (!ListEmpty(&agg->agg_vsi_list)) {
            while (!halv_list_empty(&agg->agg_vsi_list)) {
                halv_list_entry* vsi_link = agg->agg_vsi_list.next;
                halv_list_del(vsi_link);
                halv_free(hw, EntryOf<halv_agg_vsi_entry>(vsi_link, offsetof(halv_agg_vsi_entry, list_entry)));
            }
        }
        halv_list_del(link);
        halv_free(hw, agg);
    }
}

// ---- rate limits ----

int32_t halv_cfg_rl_burst_size(halv_hw* hw, uint32_t bytes) {
    if (hw == nullptr || bytes < kBurstMin || bytes > kBurstMax) return HALV_ERR_PARAM;
    uint32_t value = 0;
    const uint32_t rounded64 = (bytes + 32) / 64 * 64;  // nearest multiple of 64, halves up
    if (rounded64 <= kBurst64Max) {
        value = rounded64 / 64;
    } else {
        uint32_t rounded1k = (bytes + 512) / 1024 * 1024;
        if (rounded1k > kBurstMax) rounded1k = kBurstMax;
        value = rounded1k / 1024 | kBurst1KFlag;
    }
    hw->max_burst_size = static_cast<uint16_t>(value);
    return HALV_SUCCESS;
}
