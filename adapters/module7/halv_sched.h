// 100G shared code: the transmit scheduler. The firmware keeps a tree of scheduler elements per
// port; the shared code keeps a mirror of it (halv_sched_node) built from the port's default
// topology, with the layer properties, rate-limit profiles and aggregators in the hardware record.
#pragma once

#include <cstdint>

#include "halv_type.h"

struct halv_q_ctx;  // a LAN transmit queue context (halv_switch.h)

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

// Scheduler admin commands.
constexpr uint16_t halv_aqc_opc_get_dflt_topo = 0x0400;
constexpr uint16_t halv_aqc_opc_add_sched_elems = 0x0401;
constexpr uint16_t halv_aqc_opc_cfg_sched_elems = 0x0403;
constexpr uint16_t halv_aqc_opc_query_sched_elems = 0x0404;
constexpr uint16_t halv_aqc_opc_move_sched_elems = 0x0408;
constexpr uint16_t halv_aqc_opc_suspend_sched_elems = 0x0409;
constexpr uint16_t halv_aqc_opc_resume_sched_elems = 0x040A;
constexpr uint16_t halv_aqc_opc_delete_sched_elems = 0x040F;
constexpr uint16_t halv_aqc_opc_add_rl_profiles = 0x0410;
constexpr uint16_t halv_aqc_opc_query_sched_res = 0x0412;
constexpr uint16_t halv_aqc_opc_tc_node_port_map = 0x0414;
constexpr uint16_t halv_aqc_opc_remove_rl_profiles = 0x0415;

// The PSM clock selection register (bits 5:4).
constexpr uint32_t HALV_GLCGU_PSM_CLK_REG = 0x000B826C;
// The scheduler-resources answer: a 32-byte header and room for 9 layer records.
constexpr uint16_t HALV_SCHED_RES_BUF_SIZE = 320;
// Entries of the TC node port map buffer.
constexpr uint32_t HALV_TC_PORT_MAP_ENTRIES = 4;

// Limit kinds and node kinds of the rate-limit operations.
constexpr uint8_t HALV_MIN_BW = 1;     // CIR
constexpr uint8_t HALV_MAX_BW = 2;     // EIR
constexpr uint8_t HALV_SHARED_BW = 3;  // shared
constexpr uint8_t HALV_AGG_TYPE_AGG = 2;
constexpr uint8_t HALV_AGG_TYPE_VSI = 3;
constexpr uint8_t HALV_AGG_TYPE_Q = 5;
constexpr uint8_t HALV_AGG_TYPE_QG = 4;
// Bandwidths are in Kbps; this value means default (no limit).
constexpr uint32_t HALV_SCHED_DFLT_BW = 0xFFFFFFFF;
constexpr uint32_t HALV_SCHED_MIN_BW = 500;
constexpr uint32_t HALV_SCHED_MAX_BW = 100000000;
// Default profile IDs: none for CIR and EIR (0), none for the shared limit (0xFFFF).
constexpr uint16_t HALV_SCHED_DFLT_RL_PROF_ID = 0;
constexpr uint16_t HALV_SCHED_NO_SHARED_RL_PROF_ID = 0xFFFF;
// Flags of halv_bw_settings.
constexpr uint32_t HALV_BW_TYPE_PRIO = 0x01;
constexpr uint32_t HALV_BW_TYPE_CIR = 0x02;
constexpr uint32_t HALV_BW_TYPE_CIR_WT = 0x04;
constexpr uint32_t HALV_BW_TYPE_EIR = 0x08;
constexpr uint32_t HALV_BW_TYPE_EIR_WT = 0x10;
constexpr uint32_t HALV_BW_TYPE_SHARED = 0x20;
// Owner of the nodes LAN queues use.
constexpr uint8_t HALV_SCHED_NODE_OWNER_LAN = 0;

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
// Each sends the caller's buffer; where an out count is given and the command succeeded, it receives
// descriptor bytes 18-19 (the branch count, byte 17, for 0x0400).

// 0x0400: the port's default topology into buf; the number of branches into num_branches.
int32_t halv_aq_get_dflt_topo(halv_hw* hw, uint8_t lport, halv_aqc_get_topo_elem* buf, uint16_t buf_size,
                              uint8_t* num_branches, halv_send_details* cd);
// 0x0401: adds num_grps element groups.
int32_t halv_aq_add_sched_elems(halv_hw* hw, uint16_t num_grps, void* buf, uint16_t buf_size, uint16_t* grps_added,
                                halv_send_details* cd);
// 0x0403: configures count elements.
int32_t halv_aq_cfg_sched_elems(halv_hw* hw, uint16_t count, halv_aqc_txsched_elem_data* buf, uint16_t buf_size,
                                uint16_t* elems_cfgd, halv_send_details* cd);
// 0x0404: queries count elements named by their TEIDs in buf; the number returned into returned.
int32_t halv_aq_query_sched_elems(halv_hw* hw, uint16_t count, halv_aqc_txsched_elem_data* buf, uint16_t buf_size,
                                  uint16_t* returned, halv_send_details* cd);
// 0x0408: moves num_grps groups of elements.
int32_t halv_aq_move_sched_elems(halv_hw* hw, uint16_t num_grps, void* buf, uint16_t buf_size, uint16_t* grps_moved,
                                 halv_send_details* cd);
// 0x0409 / 0x040A: suspends or resumes count elements (buf: their TEIDs).
int32_t halv_aq_suspend_sched_elems(halv_hw* hw, uint16_t count, uint32_t* buf, uint16_t buf_size, uint16_t* elems_ret,
                                    halv_send_details* cd);
int32_t halv_aq_resume_sched_elems(halv_hw* hw, uint16_t count, uint32_t* buf, uint16_t buf_size, uint16_t* elems_ret,
                                   halv_send_details* cd);
// 0x040F: removes num_grps groups of elements.
int32_t halv_aq_remove_sched_elems(halv_hw* hw, uint16_t num_grps, void* buf, uint16_t buf_size, uint16_t* grps_del,
                                   halv_send_details* cd);
// 0x0410 / 0x0415: adds or removes count rate-limit profiles.
int32_t halv_aq_add_rl_profiles(halv_hw* hw, uint16_t count, halv_aqc_rl_profile_elem* buf, uint16_t buf_size,
                                uint16_t* profiles_added, halv_send_details* cd);
int32_t halv_aq_remove_rl_profiles(halv_hw* hw, uint16_t count, halv_aqc_rl_profile_elem* buf, uint16_t buf_size,
                                   uint16_t* profiles_removed, halv_send_details* cd);
// 0x0412: the scheduler's resources and layer properties into buf.
int32_t halv_aq_query_sched_res(halv_hw* hw, void* buf, uint16_t buf_size, halv_send_details* cd);
// 0x0414: maps count TC nodes to port-map indices.
int32_t halv_aq_tc_node_port_map(halv_hw* hw, uint16_t count, void* buf, uint16_t buf_size, halv_send_details* cd);

// One element by TEID (0x0404 for one element); "query element failed" is logged when the command
// fails or does not return one element. The send status.
int32_t halv_sched_query_elem(halv_hw* hw, uint32_t node_teid, halv_aqc_txsched_elem_data* buf);

// ---- the tree ----

// Builds the port's tree from its default topology; 0 at once when the hardware record is not
// opened for transmit and receive (full_init clear). -1 for no port or an unexpected topology,
// -11 without memory; on failure the port has no tree.
int32_t halv_sched_init_port(halv_port_info* pi);
// Reads the layer count and layer properties once (0x0412); -11 without memory.
int32_t halv_sched_query_res_alloc(halv_hw* hw);
// Sets psm_clk_freq from register 0xB826C bits 5:4.
void halv_sched_get_psm_clk_freq(halv_hw* hw);
// Adds TC elements 1-3 under the port's root. -1 without port or root, -12 when the firmware refuses.
int32_t halv_sched_add_tc_nodes(halv_port_info* pi);
// Maps the root's children (at most 4) to indices lport x 4 + i (0x0414).
int32_t halv_sched_set_tc_node_port_map(halv_port_info* pi);
// Gives port B's first count TC nodes the indices of port A's.
int32_t halv_sched_copy_tc_node_port_map(halv_port_info* pi_a, halv_port_info* pi_b, uint8_t count);
// The root-creation step of the port bring-up on its own.
int32_t halv_sched_create_root(halv_port_info* pi, const halv_aqc_txsched_elem_data* info);
// The node with that TEID in the subtree of start (depth first), or null.
halv_sched_node* halv_sched_find_node_by_teid(halv_sched_node* start, uint32_t teid);
// The same from the port's root, logging "Node not found" when there is none.
halv_sched_node* halv_sched_find_node(halv_port_info* pi, uint32_t teid);
// The root's child of that traffic class, or null.
halv_sched_node* halv_sched_get_tc_node(halv_port_info* pi, uint8_t tc);
// Adds the element under its parent (found by the element's parent TEID) on layer layer, storing
// the element as the firmware reports it. The sibling chain and traffic class are the caller's.
int32_t halv_sched_add_node(halv_port_info* pi, uint8_t layer, const halv_aqc_txsched_elem_data* info);
// Removes element teid (a child of parent) in the firmware.
int32_t halv_sched_remove_elem(halv_hw* hw, halv_sched_node* parent, uint32_t teid);
// Frees the node and its subtree, removing their elements in the firmware where needed.
void halv_free_sched_node(halv_port_info* pi, halv_sched_node* node);
// Adds num_nodes scheduling elements on layer under parent, spilling into the parent's siblings
// when it is full; the first TEID added and the number added are reported.
int32_t halv_sched_add_layer_nodes(halv_port_info* pi, halv_sched_node* tc_node, halv_sched_node* parent, uint8_t layer,
                                   uint16_t num_nodes, uint32_t* first_node_teid, uint16_t* num_nodes_added);
// Whether node lies below base.
bool halv_sched_is_in_subtree(halv_sched_node* base, halv_sched_node* node);
// A queue-group node of the VSI with room for one more queue, or null.
halv_sched_node* halv_sched_get_free_qparent(halv_port_info* pi, uint16_t vsi_handle, uint8_t tc, uint8_t owner);
// The VSI-layer node of the VSI in the TC's sibling chain, or null.
halv_sched_node* halv_sched_get_vsi_node(halv_port_info* pi, halv_sched_node* tc_node, uint16_t vsi_handle);
// Adds, resizes, suspends or resumes the VSI's nodes in one TC (caller holds the scheduler lock).
int32_t halv_sched_cfg_vsi(halv_port_info* pi, uint16_t vsi_handle, uint8_t tc, uint16_t maxqs, uint8_t owner,
                           bool enable);
// Suspends (0x0409) or resumes (0x040A) one element.
int32_t halv_sched_suspend_resume_elem(halv_hw* hw, uint32_t node_teid, bool suspend);
// Removes the VSI's LAN nodes in every TC; -16 while a queue remains.
int32_t halv_rm_vsi_lan_cfg(halv_port_info* pi, uint16_t vsi_handle);
// Whether the node or a node below it is a leaf.
bool halv_sched_has_leaf(halv_sched_node* node);
// Frees the root's children from the last down to the second, removing them in the firmware.
int32_t halv_sched_remove_extra_tc_nodes(halv_port_info* pi);
// Whether the firmware's elements match the subtree.
bool halv_sched_verify_subtree(halv_hw* hw, halv_sched_node* node);

// ---- tear-down ----

// Frees the port's tree and its layers' rate-limit profiles; nothing unless the tree is built.
void halv_sched_clear_port(halv_port_info* pi);
// Frees the layer properties and the tree of every port. A null hw is ignored.
void halv_sched_cleanup_all(halv_hw* hw);
// Frees every aggregator record and its VSI entries. A null hw is ignored.
void halv_sched_clear_agg(halv_hw* hw);

// ---- aggregators ----

int32_t halv_agg_configure(halv_port_info* pi, uint32_t agg_id, uint32_t agg_type, uint8_t tc_bitmap);
int32_t halv_agg_attach_vsi(halv_port_info* pi, uint32_t agg_id, uint16_t vsi_handle, uint8_t tc_bitmap);
int32_t halv_agg_remove(halv_port_info* pi, uint32_t agg_id);
// The same without the lock, and the steps they are made of.
int32_t halv_sched_agg_configure(halv_port_info* pi, uint32_t agg_id, uint32_t agg_type, uint32_t tc_bitmap);
int32_t halv_sched_agg_remove_tc(halv_port_info* pi, halv_agg_record* agg_info, uint8_t tc, bool rm_vsi_info);
int32_t halv_sched_agg_attach_vsi(halv_port_info* pi, uint32_t agg_id, uint16_t vsi_handle, uint32_t tc_bitmap);
int32_t halv_sched_move_vsi_node(halv_port_info* pi, uint16_t vsi_handle, uint32_t agg_id, uint8_t tc);
halv_sched_node* halv_sched_find_vsi_parent_room(halv_hw* hw, halv_sched_node* node, uint16_t* num_nodes);
bool halv_sched_agg_has_vsis(halv_port_info* pi, halv_sched_node* node);

// ---- rate limits, weights and priorities ----

// Stores the rate-limiter burst size in max_burst_size: up to 131,008 bytes in 64-byte units, else
// in 1,024-byte units with bit 0x800. -1 for fewer than 64 or more than 0x1FFC00 bytes.
int32_t halv_cfg_rl_burst_size(halv_hw* hw, uint32_t bytes);
// Sets limit kind rl_type (1 CIR, 2 EIR, 3 shared) of the node to bw Kbps (0xFFFFFFFF: default).
int32_t halv_sched_set_rate_limit(halv_port_info* pi, halv_sched_node* node, uint8_t rl_type, uint32_t bw);
int32_t halv_sched_set_weight(halv_hw* hw, halv_sched_node* node, uint8_t rl_type, uint16_t weight);
int32_t halv_sched_set_priority(halv_port_info* pi, halv_sched_node* node, uint8_t priority);

int32_t halv_root_set_rate_limit(halv_port_info* pi, uint8_t rl_type, uint32_t bw);
int32_t halv_tc_set_rate_limit(halv_port_info* pi, uint8_t tc, uint8_t rl_type, uint32_t bw);
int32_t halv_tc_clear_rate_limit(halv_port_info* pi, uint8_t tc, uint8_t rl_type);
int32_t halv_tc_set_weight(halv_port_info* pi, uint8_t tc, uint8_t rl_type, uint8_t weight);
int32_t halv_sched_set_rate_limit_by_kind(halv_port_info* pi, uint32_t id, uint8_t agg_type, uint8_t tc,
                                          uint8_t rl_type, uint32_t bw);
int32_t halv_vsi_set_rate_limit(halv_port_info* pi, uint16_t vsi_handle, uint8_t tc, uint8_t rl_type, uint32_t bw);
int32_t halv_vsi_clear_rate_limit(halv_port_info* pi, uint16_t vsi_handle, uint8_t tc, uint8_t rl_type);
int32_t halv_vsi_set_weight(halv_port_info* pi, uint16_t vsi_handle, uint8_t tc_bitmap, uint8_t rl_type,
                            const uint8_t* bw_alloc);
int32_t halv_vsi_set_shared_limits(halv_port_info* pi, uint16_t vsi_handle, uint32_t min_bw, uint32_t max_bw,
                                   uint32_t shared_bw);
int32_t halv_vsi_clear_shared_limits(halv_port_info* pi, uint16_t vsi_handle);
int32_t halv_vsi_clear_agg_node_limits(halv_port_info* pi, uint16_t vsi_handle);
int32_t halv_agg_set_rate_limit(halv_port_info* pi, uint32_t agg_id, uint8_t tc, uint8_t rl_type, uint32_t bw);
int32_t halv_agg_clear_rate_limit(halv_port_info* pi, uint32_t agg_id, uint8_t tc, uint8_t rl_type);
int32_t halv_agg_set_weight(halv_port_info* pi, uint32_t agg_id, uint8_t tc_bitmap, uint8_t rl_type,
                            const uint8_t* bw_alloc);
int32_t halv_agg_set_shared_limits(halv_port_info* pi, uint32_t agg_id, uint32_t min_bw, uint32_t max_bw,
                                   uint32_t shared_bw);
int32_t halv_agg_clear_shared_limits(halv_port_info* pi, uint32_t agg_id);
int32_t halv_agg_set_tc_shared_limits(halv_port_info* pi, uint32_t agg_id, uint8_t tc, uint32_t min_bw, uint32_t max_bw,
                                      uint32_t shared_bw);
int32_t halv_agg_set_tc_shared_limits_alt(halv_port_info* pi, uint32_t agg_id, uint8_t tc, uint32_t min_bw,
                                          uint32_t max_bw, uint32_t shared_bw);
int32_t halv_agg_clear_tc_shared_limits(halv_port_info* pi, uint32_t agg_id, uint8_t tc);
int32_t halv_agg_set_vsi_priority(halv_port_info* pi, uint32_t agg_id, uint16_t num_vsis, const uint16_t* vsi_handles,
                                  const uint8_t* priorities, uint8_t tc);
int32_t halv_queue_set_rate_limit(halv_port_info* pi, uint16_t vsi_handle, uint8_t tc, uint16_t q_handle,
                                  uint8_t rl_type, uint32_t bw);
int32_t halv_queue_clear_rate_limit(halv_port_info* pi, uint16_t vsi_handle, uint8_t tc, uint16_t q_handle,
                                    uint8_t rl_type);
int32_t halv_queue_set_priority(halv_port_info* pi, uint16_t count, const uint32_t* q_ids, const uint8_t* q_prio);

// ---- replay ----

int32_t halv_sched_replay_node_settings(halv_hw* hw, halv_sched_node* node, const halv_bw_settings* bw_t_info);
int32_t halv_sched_replay_root_node_bw(halv_port_info* pi);
int32_t halv_sched_replay_tc_node_bw(halv_port_info* pi);
int32_t halv_sched_replay_q_bw(halv_port_info* pi, halv_q_ctx* q_ctx);
int32_t halv_sched_replay_vsi_agg(halv_hw* hw, uint16_t vsi_handle);
int32_t halv_sched_replay_agg_limits(halv_hw* hw, halv_agg_record* agg_info);
void halv_sched_replay_agg(halv_hw* hw);
void halv_sched_reset_agg_replay_flags(halv_hw* hw);

// ---- services of the queue and clock code that the scheduler and bring-up use ----

// The LAN transmit queue context of the VSI's queue in the TC, or null (no context, no array, or a
// handle not below the TC's entry count).
halv_q_ctx* halv_get_lan_q_ctx(halv_hw* hw, uint16_t vsi_handle, uint8_t tc, uint16_t q_handle);
// The traffic-class register defaults written after the TC nodes are set up.
void halv_set_tc_register_defaults(halv_hw* hw);
