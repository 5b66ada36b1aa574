// 100G shared code: the transmit scheduler. The firmware keeps a tree of scheduler elements per
// port; the shared code keeps a mirror of it (halv_sched_node) built from the port's default
// topology, with the layer properties, rate-limit profiles and aggregators in the hardware record.
#pragma once

#include <cstdint>

#include "halv_type.h"

// Element types.
constexpr uint8_t HALV_AQC_ELEM_TYPE_ROOT_PORT = 1;
constexpr uint8_t HALV_AQC_ELEM_TYPE_TC = 2;
constexpr uint8_t HALV_AQC_ELEM_TYPE_SE_GENERIC = 3;
constexpr uint8_t HALV_AQC_ELEM_TYPE_ENTRY_POINT = 4;
constexpr uint8_t HALV_AQC_ELEM_TYPE_LEAF = 5;

// Valid-section bits of an element.
constexpr uint8_t HALV_AQC_ELEM_VALID_GENERIC = 0x01;
constexpr uint8_t HALV_AQC_ELEM_VALID_CIR = 0x02;
constexpr uint8_t HALV_AQC_ELEM_VALID_EIR = 0x04;
constexpr uint8_t HALV_AQC_ELEM_VALID_SHARED = 0x08;

// Scheduler admin commands used here.
constexpr uint16_t halv_aqc_opc_get_dflt_topo = 0x0400;
constexpr uint16_t halv_aqc_opc_query_sched_elems = 0x0404;
constexpr uint16_t halv_aqc_opc_delete_sched_elems = 0x040F;
constexpr uint16_t halv_aqc_opc_remove_rl_profiles = 0x0415;

// Answer buffer of the default-topology command.
constexpr uint16_t HALV_DFLT_TOPO_BUF_SIZE = 4096;
// Most branches of a default topology.
constexpr uint8_t HALV_TXSCHED_MAX_BRANCHES = 8;

// The rate-limiter burst default that bring-up configures (bytes).
constexpr uint32_t HALV_SCHED_DFLT_BURST_SIZE = 15 * 1024;

#pragma pack(push, 1)
// The element data of a scheduler element (16 bytes).
struct halv_aqc_txsched_elem {
    uint8_t elem_type;
    uint8_t valid_sections;
    uint8_t generic;  // bits 1-3 the sibling priority
    uint8_t flags;
    uint16_t cir_bw_profile_id;
    uint16_t cir_bw_weight;
    uint16_t eir_bw_profile_id;
    uint16_t eir_bw_weight;
    uint16_t srl_id;
    uint16_t reserved;
};
static_assert(sizeof(halv_aqc_txsched_elem) == 16);

// A scheduler element as the scheduler commands carry it (24 bytes, little-endian).
struct halv_aqc_txsched_elem_data {
    uint32_t parent_teid;
    uint32_t node_teid;
    halv_aqc_txsched_elem data;
};
static_assert(sizeof(halv_aqc_txsched_elem_data) == 24);

// The header of an element group (8 bytes).
struct halv_aqc_txsched_topo_grp_info_hdr {
    uint32_t parent_teid;
    uint16_t num_elems;
    uint16_t reserved2;
};
static_assert(sizeof(halv_aqc_txsched_topo_grp_info_hdr) == 8);

// One branch of the default topology (224 bytes): the root first, one element per layer.
struct halv_aqc_get_topo_elem {
    halv_aqc_txsched_topo_grp_info_hdr hdr;
    halv_aqc_txsched_elem_data generic[HALV_TXSCHED_MAX_LAYERS];
};
static_assert(sizeof(halv_aqc_get_topo_elem) == 224);

// A layer's properties as the scheduler-resources query reports them (32 bytes); the bytes not
// named are kept as received.
struct halv_aqc_layer_props {
    uint8_t bytes_0_9[10];
    uint16_t max_sibl_grp_sz;
    uint16_t max_cir_rl_profiles;
    uint16_t max_eir_rl_profiles;
    uint16_t max_srl_profiles;
    uint8_t bytes_18_31[14];
};
static_assert(sizeof(halv_aqc_layer_props) == 32);

// A rate-limit profile element (12 bytes).
struct halv_aqc_rl_profile_elem {
    uint8_t level;  // the profile's layer + 1
    uint8_t flags;  // bits 0-1 the kind: 0 CIR, 1 EIR, 2 shared
    uint16_t profile_id;
    uint16_t max_burst_size;
    uint16_t rl_multiply;
    uint16_t wake_up_calc;
    uint16_t rl_encode;
};
static_assert(sizeof(halv_aqc_rl_profile_elem) == 12);
#pragma pack(pop)

// Bandwidth settings remembered for replay. Bits of flags: 0 priority, 1 CIR limit, 2 CIR weight,
// 3 EIR limit, 4 EIR weight, 5 shared limit. Bandwidths in Kbps.
struct halv_bw_settings {
    uint32_t flags;
    uint8_t priority;
    uint32_t cir_bw;
    uint16_t cir_weight;
    uint32_t eir_bw;
    uint16_t eir_weight;
    uint32_t shared_bw;
};

// One element of a port's scheduler tree mirror.
struct halv_sched_node {
    halv_sched_node* parent;
    halv_sched_node* sibling;    // next node of the same layer and traffic class
    halv_sched_node** children;  // room for the layer's most children, or null when it has none
    halv_aqc_txsched_elem_data info;
    uint32_t agg_id;
    uint16_t vsi_handle;
    uint8_t in_use;
    uint8_t tx_sched_layer;  // 0 for the root
    uint8_t num_children;
    uint8_t tc_num;
    uint8_t owner;  // 0 for LAN queues
    uint8_t tc_port_map_idx;
};

// A rate-limit profile of a layer (in the hardware record's list for that layer).
struct halv_rl_profile {
    halv_aqc_rl_profile_elem profile;
    halv_list_entry list_entry;
    uint32_t bw;           // Kbps
    uint16_t prof_id_ref;  // elements that name the profile
};

// A VSI of an aggregator (in the aggregator record's VSI list).
struct halv_agg_vsi_entry {
    halv_list_entry list_entry;
    uint32_t tc_bitmap;
    uint16_t vsi_handle;
    uint32_t replay_tc_bitmap;
};

// An aggregator (in the hardware record's agg_list).
struct halv_agg_record {
    halv_list_entry agg_vsi_list;  // halv_agg_vsi_entry
    halv_list_entry list_entry;
    uint32_t tc_bitmap;
    uint32_t agg_id;
    uint32_t agg_type;
    halv_bw_settings bw_t_info[HALV_MAX_TRAFFIC_CLASS];
    uint32_t replay_tc_bitmap;
};

// ---- admin commands ----

// 0x0400: the port's default topology into buf; the number of branches into num_branches.
int32_t halv_aq_get_dflt_topo(halv_hw* hw, uint8_t lport, halv_aqc_get_topo_elem* buf, uint16_t buf_size,
                              uint8_t* num_branches, halv_send_details* cd);
// 0x0404: queries count elements named by their TEIDs in buf; the number returned into returned.
int32_t halv_aq_query_sched_elems(halv_hw* hw, uint16_t count, halv_aqc_txsched_elem_data* buf, uint16_t buf_size,
                                  uint16_t* returned, halv_send_details* cd);

// ---- the tree ----

// Builds the port's tree from its default topology; 0 at once when the hardware record is not
// opened for transmit and receive (full_init clear). -1 for no port or an unexpected topology,
// -11 without memory; on failure the port has no tree.
int32_t halv_sched_init_port(halv_port_info* pi);
// The node with that TEID in the subtree of start (depth first), or null.
halv_sched_node* halv_sched_find_node_by_teid(halv_sched_node* start, uint32_t teid);
// Adds the element under its parent (found by the element's parent TEID) on layer layer, storing
// the element as the firmware reports it. The sibling chain and traffic class are the caller's.
int32_t halv_sched_add_node(halv_port_info* pi, uint8_t layer, const halv_aqc_txsched_elem_data* info);
// Removes element teid (a child of parent) in the firmware.
int32_t halv_sched_remove_elem(halv_hw* hw, halv_sched_node* parent, uint32_t teid);
// Frees the node and its subtree, removing their elements in the firmware where needed.
void halv_free_sched_node(halv_port_info* pi, halv_sched_node* node);

// ---- tear-down ----

// Frees the port's tree and its layers' rate-limit profiles; nothing unless the tree is built.
void halv_sched_clear_port(halv_port_info* pi);
// Frees the layer properties and the tree of every port. A null hw is ignored.
void halv_sched_cleanup_all(halv_hw* hw);
// Frees every aggregator record and its VSI entries. A null hw is ignored.
void halv_sched_clear_agg(halv_hw* hw);

// ---- rate limits ----

// Stores the rate-limiter burst size in max_burst_size: below 131,008 bytes in 64-byte units,
// else in 1,024-byte units with bit 0x800. -1 for fewer than 64 or more than 0x1FFC00 bytes.
int32_t halv_cfg_rl_burst_size(halv_hw* hw, uint32_t bytes);
