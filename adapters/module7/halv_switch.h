// 100G shared code: the switch records, the VSI contexts of the hardware record and the recipe
// records with their rule bookkeeping.
#pragma once

#include <cstdint>

#include "halv_sched.h"
#include "halv_type.h"

// ---- VSI contexts ----

constexpr uint32_t HALV_VSI_INFO_SIZE = 128;

// A LAN transmit queue of a VSI; handle 0xFFFF marks an unused entry.
struct halv_q_ctx {
    uint16_t q_handle;
    uint32_t q_teid;
    halv_bw_settings bw_t_info;
};

// A VSI context: one per VSI handle in hw->vsi_ctx, owned by that table together with its LAN
// queue-context arrays.
struct halv_vsi_ctx {
    uint16_t vsi_num;            // the hardware VSI number (0-1023)
    uint16_t vsis_allocd;        // firmware word 1 of the last VSI command (not interpreted)
    uint16_t vsis_unallocated;   // firmware word 2 of the last VSI command (not interpreted)
    uint16_t flags;              // sent unchanged in the add command
    uint8_t info[HALV_VSI_INFO_SIZE];  // the firmware's VSI properties record
    // Transmit scheduler: per traffic class the VSI node, the aggregator node, the most LAN queues
    // and the bandwidth settings.
    halv_sched_node* vsi_node[HALV_MAX_TRAFFIC_CLASS];
    halv_sched_node* ag_node[HALV_MAX_TRAFFIC_CLASS];
    uint16_t max_lanq[HALV_MAX_TRAFFIC_CLASS];
    halv_bw_settings bw_t_info[HALV_MAX_TRAFFIC_CLASS];
    uint8_t alloc_from_pool;  // not 0: the add command leaves the VSI number to the firmware
    uint16_t num_lan_q_entries[HALV_MAX_TRAFFIC_CLASS];
    halv_q_ctx* lan_q_ctx[HALV_MAX_TRAFFIC_CLASS];  // arrays of num_lan_q_entries entries
};

// Frees the context of the handle with its LAN queue-context arrays and empties the entry; nothing
// for a handle of 768 or above, an empty entry or a null hw.
void halv_clear_vsi_ctx(halv_hw* hw, uint16_t vsi_handle);
// The same for handles 0-767.
void halv_clear_all_vsi_ctx(halv_hw* hw);

// ---- filters and rule bookkeeping ----

constexpr uint32_t HALV_MAX_NUM_RECIPES = 64;
constexpr uint32_t HALV_MAX_CHAIN_WORDS = 20;
constexpr uint32_t HALV_NUM_WORDS_RECIPE = 4;
constexpr uint32_t HALV_MAX_NUM_PROFILES = 256;

// A VSI list in use (in the switch record's VSI-list map).
struct halv_vsi_list_map_info {
    halv_list_entry list_entry;
    uint64_t vsi_map[HALV_MAX_VSI / 64];  // bit = VSI handle
    uint16_t vsi_list_id;
    uint16_t ref_cnt;  // rules using the list
};

// A filter as callers and the rule lists hold it.
struct halv_fltr_info {
    uint32_t lkup_type;
    uint32_t fltr_act;
    uint16_t fltr_rule_id;
    uint16_t flag;  // 1 receive, 2 transmit
    uint16_t src;   // logical port or hardware VSI number
    uint32_t src_id;  // 1 VSI, 3 logical port
    uint8_t l_data[8];  // lookup data, laid out by the lookup type
    uint16_t fwd_id;    // hardware VSI number, VSI-list ID or queue
    uint16_t vsi_handle;
    uint8_t qgrp_size;
    uint8_t lb_en;
    uint8_t lan_en;
};

// The element of a caller's filter list.
struct halv_fltr_list_entry {
    halv_list_entry list_entry;
    int32_t status;
    halv_fltr_info fltr_info;
};

// One rule in a recipe's rule list or replay list.
struct halv_fltr_mgmt_list_entry {
    halv_vsi_list_map_info* vsi_list_info;  // or null
    uint16_t vsi_count;
    uint16_t lg_act_idx;  // 0xFFFF none
    uint16_t sw_marker_id;  // 0xFFFF none
    halv_list_entry list_entry;
    halv_fltr_info fltr_info;
    uint8_t counter_index;  // 0xFF none
};

// One lookup of an advanced rule (88 bytes).
struct halv_adv_lkup_elem {
    uint32_t type;
    uint8_t spare[4];
    uint16_t h_raw[HALV_MAX_CHAIN_WORDS];  // header values, network byte order
    uint16_t m_raw[HALV_MAX_CHAIN_WORDS];  // masks
};
static_assert(sizeof(halv_adv_lkup_elem) == 88);

// What an advanced rule does and how it is sent.
struct halv_adv_rule_info {
    uint32_t tun_type;
    uint16_t sw_act_src;
    uint16_t sw_act_flag;  // bit 1 transmit
    uint32_t sw_act_fltr_act;
    uint16_t sw_act_fwd_id;
    uint16_t sw_act_vsi_handle;
    uint8_t sw_act_qgrp_size;
    uint32_t priority;  // the priority in the low byte
    uint8_t rx;
    uint8_t add_dir_lkup;
    uint16_t rule_id;  // the firmware's rule index once added
    uint16_t reserved;
    uint16_t vlan_type;
    uint32_t act_flags;  // bits 2 and 3: loopback and LAN enable
    uint8_t act_flags_valid;
};

// One advanced rule in the rule list or replay list of a recipe whose adv_rule flag is set; it
// owns its lookup array.
struct halv_adv_fltr_mgmt_list_entry {
    halv_list_entry list_entry;
    halv_adv_lkup_elem* lkups;  // lkups_cnt entries, freed with the entry
    halv_adv_rule_info rule_info;
    uint16_t lkups_cnt;
    halv_vsi_list_map_info* vsi_list_info;  // or null
    uint16_t vsi_count;
};

// ---- recipes ----

#pragma pack(push, 1)
// One packet word a recipe compares.
struct halv_fv_word_ext {
    uint8_t prot_id;
    uint16_t off;
    uint8_t nn;  // spare
};
#pragma pack(pop)
static_assert(sizeof(halv_fv_word_ext) == 4);

// The words of the rule lookups that created or matched a recipe.
struct halv_prot_lkup_ext {
    uint8_t n_val_words;
    uint16_t field_mask[HALV_MAX_CHAIN_WORDS];
    halv_fv_word_ext fv_words[HALV_MAX_CHAIN_WORDS];
    uint32_t done;  // words already placed
};

// One firmware recipe of a chain (in a recipe's group list).
struct halv_recipe_group {
    halv_list_entry l_entry;
    uint16_t rid;
    uint8_t chain_idx;  // result index written by this recipe, 0xFF for the root
    uint16_t fv_idx[HALV_NUM_WORDS_RECIPE];
    uint16_t fv_mask[HALV_NUM_WORDS_RECIPE];  // byte-swapped
    uint8_t n_val_pairs;
    halv_fv_word_ext pairs[HALV_NUM_WORDS_RECIPE];
    uint16_t mask[HALV_NUM_WORDS_RECIPE];
};

// One recipe record; a switch record holds 64 (index = recipe ID, and for the default recipes the
// lookup type), allocated as one zeroed array by halv_init_def_sw_recp.
//
// Tear-down of a switch record walks, per recipe: filt_rules (halv_fltr_mgmt_list_entry, or with
// adv_rule set halv_adv_fltr_mgmt_list_entry owning its lkups array), filt_rule_lock, rg_list
// (halv_recipe_group) and root_buf (or null); filt_replay_rules (the same entry kinds as
// filt_rules) goes through halv_rm_sw_replay_rule_info.
struct halv_sw_recipe {
    uint8_t is_root;
    uint8_t root_rid;  // the root of this recipe's chain; a default recipe: its own ID
    uint8_t recp_created;
    uint8_t n_ext_words;
    halv_fv_word_ext ext_words[HALV_MAX_CHAIN_WORDS];
    uint16_t word_masks[HALV_MAX_CHAIN_WORDS];
    uint8_t big_recp;
    uint8_t chain_idx;  // 0xFF none
    uint8_t n_grp_count;
    uint64_t r_bitmap;  // recipes of the chain
    uint8_t adv_rule;   // the rule lists hold advanced entries
    halv_list_entry filt_rules;
    halv_list_entry filt_replay_rules;
    halv_lock filt_rule_lock;
    halv_list_entry fv_list;  // during recipe creation only
    uint64_t res_idxs;        // 48 result-index bits
    uint8_t priority;
    halv_list_entry rg_list;  // halv_recipe_group
    void* root_buf;           // group count x 64 bytes, or null
    halv_prot_lkup_ext lkup_exts;
};

// Creates the 64 recipe records of a switch record: record N gets root recipe ID N and empty rule,
// replay, profile and group lists and its lock. 0, or -11 (nothing allocated).
int32_t halv_init_def_sw_recp(halv_hw* hw, halv_sw_recipe** recp_list);

// ---- switch records ----

// A switch: one in the hardware record, or one per port with per-port switch records.
struct halv_switch_info {
    halv_list_entry vsi_list_map_head;  // halv_vsi_list_map_info
    halv_sw_recipe* recp_list;          // 64 records
    uint16_t prof_res_bm_init;
    uint16_t max_used_prof_index;
    uint64_t prof_res_bm[HALV_MAX_NUM_PROFILES];  // per profile, field-vector words free for results
};

// Frees the stored replay rules of the switch record's 64 recipes (advanced entries with their
// lookup arrays). A null record, or one without recipes, is ignored.
void halv_rm_sw_replay_rule_info(halv_switch_info* sw);

// ---- switch configuration ----

// Kinds of a switch element (bits 14-15 of its first word).
constexpr uint8_t HALV_SW_ELEM_PHYS_PORT = 0;
constexpr uint8_t HALV_SW_ELEM_VIRT_PORT = 1;
constexpr uint8_t HALV_SW_ELEM_VSI = 2;
constexpr uint8_t HALV_SW_ELEM_SRV_PORT = 3;

// One element of the switch-configuration answer (6 bytes, little-endian).
#pragma pack(push, 1)
struct halv_switch_element {
    uint16_t vsi_port_num;  // bits 0-9 the number, bits 14-15 the kind
    uint16_t swid;
    uint16_t pf_vf_num;  // bits 0-14 the PF or VF number, bit 15 set for a VF
};
#pragma pack(pop)
static_assert(sizeof(halv_switch_element) == 6);

// The buffer the configuration is read into, page by page.
constexpr uint16_t HALV_SW_CFG_MAX_BUF_LEN = 2048;
constexpr uint16_t HALV_DFLT_VSI_INVAL = 255;

// Reads the switch configuration the firmware reports: port records, port bitmap and count, and
// the default VSI number. -12 when no default VSI was reported.
int32_t halv_get_initial_sw_cfg(halv_hw* hw);
// One page of the configuration: req_desc is the continuation element in and the next one out (0
// after the last page), num_elems the elements of this page.
int32_t halv_aq_get_sw_cfg(halv_hw* hw, void* buf, uint16_t buf_size, uint16_t* req_desc, uint16_t* num_elems,
                           halv_send_details* cd);
// Logs every element of the configuration.
int32_t halv_dump_sw_cfg(halv_hw* hw);
// Fills a port record from a physical, virtual or service port element.
void halv_init_port_info(halv_hw* hw, halv_port_info* pi, uint16_t vsi_port_num, uint8_t type, uint16_t swid,
                         uint16_t pf_vf_num, bool is_vf);

// ---- VSI commands and the VSI table ----

int32_t halv_aq_add_vsi(halv_hw* hw, halv_vsi_ctx* vsi_ctx, halv_send_details* cd);
int32_t halv_aq_update_vsi(halv_hw* hw, halv_vsi_ctx* vsi_ctx, halv_send_details* cd);
int32_t halv_aq_get_vsi_params(halv_hw* hw, halv_vsi_ctx* vsi_ctx, halv_send_details* cd);
int32_t halv_aq_free_vsi(halv_hw* hw, halv_vsi_ctx* vsi_ctx, bool keep_vsi_alloc, halv_send_details* cd);
// The same commands with the VSI table kept: the context of a handle enters the table on add and
// leaves it on free (kept when the firmware refuses).
int32_t halv_add_vsi(halv_hw* hw, uint16_t vsi_handle, halv_vsi_ctx* vsi_ctx, halv_send_details* cd);
int32_t halv_update_vsi(halv_hw* hw, uint16_t vsi_handle, halv_vsi_ctx* vsi_ctx, halv_send_details* cd);
int32_t halv_free_vsi(halv_hw* hw, uint16_t vsi_handle, halv_vsi_ctx* vsi_ctx, bool keep_vsi_alloc,
                      halv_send_details* cd);
bool halv_is_vsi_valid(halv_hw* hw, uint16_t vsi_handle);
// The hardware VSI number of a valid handle (callers check with halv_is_vsi_valid first).
uint16_t halv_get_hw_vsi_num(halv_hw* hw, uint16_t vsi_handle);
// The context of a handle, or null.
halv_vsi_ctx* halv_get_vsi_ctx(halv_hw* hw, uint16_t vsi_handle);

// ---- switch resources ----

// Resource types of the allocate and free commands.
constexpr uint16_t HALV_AQC_RES_TYPE_VEB_COUNTER = 0x00;
constexpr uint16_t HALV_AQC_RES_TYPE_COUNTER = 0x01;
constexpr uint16_t HALV_AQC_RES_TYPE_VSI_LIST_REP = 0x03;
constexpr uint16_t HALV_AQC_RES_TYPE_VSI_LIST_PRUNE = 0x04;
constexpr uint16_t HALV_AQC_RES_TYPE_RECIPE = 0x05;
constexpr uint16_t HALV_AQC_RES_TYPE_SWID = 0x07;
constexpr uint16_t HALV_AQC_RES_TYPE_WIDE_TABLE_2 = 0x0B;
constexpr uint16_t HALV_AQC_RES_TYPE_WIDE_TABLE_4 = 0x0C;
constexpr uint16_t HALV_AQC_RES_TYPE_GLOBAL_RSS_HASH = 0x20;
constexpr uint16_t HALV_AQC_RES_TYPE_FLAG_SHARED = 0x80;

// The buffer of one allocate or free request (6 bytes, little-endian).
#pragma pack(push, 1)
struct halv_res_buf {
    uint16_t res_type;  // bits 0-6 the type, bit 7 shared
    uint16_t num_elems;
    uint16_t elem;
};
#pragma pack(pop)
static_assert(sizeof(halv_res_buf) == 6);

int32_t halv_alloc_rss_global_lut(halv_hw* hw, bool shared_res, uint16_t* global_lut_id);
int32_t halv_free_rss_global_lut(halv_hw* hw, uint16_t global_lut_id);
// A switch resource (type 7) and, with ena_stats, a dedicated VEB counter.
int32_t halv_alloc_sw(halv_hw* hw, bool ena_stats, bool shared_res, uint16_t* sw_id, uint16_t* counter_id);
int32_t halv_free_sw(halv_hw* hw, uint16_t sw_id, uint16_t counter_id);
int32_t halv_alloc_res_cntr(halv_hw* hw, uint16_t* counter_id);
int32_t halv_free_res_cntr(halv_hw* hw, uint16_t counter_id);

// The resource-allocation answer needs at least this many bytes.
constexpr uint16_t HALV_AQ_GET_RES_ALLOC_BUF_LEN = 1280;
int32_t halv_aq_get_res_alloc(halv_hw* hw, uint16_t* num_entries, void* buf, uint16_t buf_size,
                              halv_send_details* cd);
int32_t halv_aq_get_res_descs(halv_hw* hw, uint16_t num_entries, void* buf, uint16_t buf_size, uint16_t res_type,
                              bool res_shared, uint16_t* desc_id, halv_send_details* cd);

// ---- VSI group rules and switch thresholds ----

// One VSI of a VSI group rule.
struct halv_vsi_group_entry {
    uint16_t vsi_num;  // the low 11 bits are used
    uint8_t flag;
};

// A rule ID of 0xFFFF asks for a new rule; the firmware's ID comes back in it.
int32_t halv_aq_add_update_vsi_group_rule(halv_hw* hw, uint8_t rule_type, uint16_t target, uint16_t num_entries,
                                          const halv_vsi_group_entry* entries, halv_send_details* cd,
                                          uint16_t* rule_id);
int32_t halv_aq_delete_vsi_group_rule(halv_hw* hw, uint16_t rule_id, bool keep_alloc, halv_send_details* cd);
int32_t halv_aq_set_sw_thresholds(halv_hw* hw, uint32_t value_a, uint32_t value_b, uint32_t value_c);
int32_t halv_aq_get_sw_thresholds(halv_hw* hw, uint32_t* value_a, uint32_t* value_b, uint32_t* value_c);

// ---- recipes and switch rules ----

// Lookup types of a filter (the index of the recipe that serves it).
constexpr uint32_t HALV_SW_LKUP_ETHERTYPE = 0;
constexpr uint32_t HALV_SW_LKUP_MAC = 1;
constexpr uint32_t HALV_SW_LKUP_MAC_VLAN = 2;
constexpr uint32_t HALV_SW_LKUP_PROMISC = 3;
constexpr uint32_t HALV_SW_LKUP_VLAN = 4;
constexpr uint32_t HALV_SW_LKUP_DFLT = 5;
constexpr uint32_t HALV_SW_LKUP_ETHERTYPE_MAC = 8;
constexpr uint32_t HALV_SW_LKUP_PROMISC_VLAN = 9;
constexpr uint32_t HALV_SW_LKUP_LAST = 11;

// Filter actions.
constexpr uint32_t HALV_FWD_TO_VSI = 0;
constexpr uint32_t HALV_FWD_TO_VSI_LIST = 1;
constexpr uint32_t HALV_FWD_TO_Q = 2;
constexpr uint32_t HALV_FWD_TO_QGRP = 3;
constexpr uint32_t HALV_DROP_PACKET = 4;

// Filter directions (halv_fltr_info::flag) and source kinds (src_id).
constexpr uint16_t HALV_FLTR_RX = 1;
constexpr uint16_t HALV_FLTR_TX = 2;
constexpr uint32_t HALV_SRC_ID_VSI = 1;
constexpr uint32_t HALV_SRC_ID_LPORT = 3;

// Switch-rule commands and the element types of their buffers.
constexpr uint16_t halv_aqc_opc_add_sw_rules = 0x02A0;
constexpr uint16_t halv_aqc_opc_update_sw_rules = 0x02A1;
constexpr uint16_t halv_aqc_opc_remove_sw_rules = 0x02A2;
constexpr uint16_t HALV_AQC_SW_RULES_T_LKUP_RX = 0;
constexpr uint16_t HALV_AQC_SW_RULES_T_LKUP_TX = 1;
constexpr uint16_t HALV_AQC_SW_RULES_T_LG_ACT = 2;
constexpr uint16_t HALV_AQC_SW_RULES_T_VSI_LIST_SET = 3;
constexpr uint16_t HALV_AQC_SW_RULES_T_VSI_LIST_CLEAR = 4;
constexpr uint16_t HALV_AQC_SW_RULES_T_PRUNE_LIST_SET = 5;
constexpr uint16_t HALV_AQC_SW_RULES_T_PRUNE_LIST_CLEAR = 6;

// A lookup element: 16 bytes, then the header (16 bytes for filter rules).
constexpr uint16_t HALV_SW_RULE_RX_TX_HDR_SIZE = 16;
constexpr uint16_t HALV_SW_RULE_RX_TX_ETH_HDR_SIZE = 32;
constexpr uint16_t HALV_DUMMY_ETH_HDR_LEN = 16;

// A firmware recipe element is 64 bytes; a recipe read answers up to 64 of them.
constexpr uint16_t HALV_RECIPE_ELEM_SIZE = 64;
constexpr uint16_t HALV_MAX_NUM_RECIPE_ELEMS = 64;

int32_t halv_aq_add_recipe(halv_hw* hw, const void* s_recipe_list, uint16_t num_recipes, halv_send_details* cd);
// num_recipes must be 64 and buf hold 64 elements; it becomes the count the firmware answered.
int32_t halv_aq_get_recipe(halv_hw* hw, void* buf, uint16_t* num_recipes, uint16_t recipe_root,
                           halv_send_details* cd);
int32_t halv_aq_map_recipe_to_profile(halv_hw* hw, uint32_t profile_id, const uint8_t r_bitmap[8],
                                      halv_send_details* cd);
int32_t halv_aq_get_recipe_to_profile(halv_hw* hw, uint32_t profile_id, uint8_t r_bitmap[8], halv_send_details* cd);
int32_t halv_alloc_recipe(halv_hw* hw, uint16_t* rid);

// Sends num_rules switch-rule elements (0x02A0-0x02A2); an update or removal the firmware answers
// with return code 2 gives -15.
int32_t halv_aq_sw_rules(halv_hw* hw, void* rule_list, uint16_t rule_list_sz, uint16_t num_rules, uint16_t opc,
                         halv_send_details* cd);
// Builds the lookup element of a filter into s_rule (32 bytes) for opc.
void halv_fill_sw_rule(halv_hw* hw, halv_fltr_info* f_info, uint8_t* s_rule, uint16_t opc);
// Sets (or, with remove, clears) the VSIs of a VSI list or prune list.
int32_t halv_update_vsi_list_rule(halv_hw* hw, const uint16_t* vsi_handle_arr, uint16_t num_vsi,
                                  uint16_t vsi_list_id, bool remove, uint16_t opc, uint32_t lkup_type);

// ---- filter rules, default VSI and promiscuous filters ----

// Lookup type of a port's pruning rule.
constexpr uint32_t HALV_SW_LKUP_LPORT_PRUNE = 10;

// Promiscuous mask bits.
constexpr uint8_t HALV_PROMISC_UCAST_RX = 0x01;
constexpr uint8_t HALV_PROMISC_UCAST_TX = 0x02;
constexpr uint8_t HALV_PROMISC_MCAST_RX = 0x04;
constexpr uint8_t HALV_PROMISC_MCAST_TX = 0x08;
constexpr uint8_t HALV_PROMISC_BCAST_RX = 0x10;
constexpr uint8_t HALV_PROMISC_BCAST_TX = 0x20;
constexpr uint8_t HALV_PROMISC_VLAN_RX = 0x40;
constexpr uint8_t HALV_PROMISC_VLAN_TX = 0x80;

// Filter lists (halv_fltr_list_entry): each entry's status receives its own result; the first
// failing entry ends the call with that result. The plain variants use the first switch record
// and the first port record's logical port; the _on_port variants the port's switch record (with
// per-port switch records) and the given logical port (-1 when no valid port has it).
int32_t halv_add_mac(halv_hw* hw, halv_list_entry* m_list);
int32_t halv_add_mac_on_port(halv_hw* hw, halv_list_entry* m_list, uint8_t lport);
int32_t halv_remove_mac(halv_hw* hw, halv_list_entry* m_list);
int32_t halv_remove_mac_on_port(halv_hw* hw, halv_list_entry* m_list, uint8_t lport);
int32_t halv_add_vlan(halv_hw* hw, halv_list_entry* v_list);
int32_t halv_add_vlan_on_port(halv_hw* hw, halv_list_entry* v_list, uint8_t lport);
int32_t halv_remove_vlan(halv_hw* hw, halv_list_entry* v_list);
int32_t halv_remove_vlan_on_port(halv_hw* hw, halv_list_entry* v_list, uint8_t lport);
int32_t halv_add_mac_vlan(halv_hw* hw, halv_list_entry* mv_list);
int32_t halv_add_mac_vlan_on_port(halv_hw* hw, halv_list_entry* mv_list, uint8_t lport);
int32_t halv_remove_mac_vlan(halv_hw* hw, halv_list_entry* mv_list);
int32_t halv_remove_mac_vlan_on_port(halv_hw* hw, halv_list_entry* mv_list, uint8_t lport);
int32_t halv_add_eth_mac(halv_hw* hw, halv_list_entry* em_list);
int32_t halv_add_eth_mac_on_port(halv_hw* hw, halv_list_entry* em_list, uint8_t lport);
int32_t halv_remove_eth_mac(halv_hw* hw, halv_list_entry* em_list);
int32_t halv_remove_eth_mac_on_port(halv_hw* hw, halv_list_entry* em_list, uint8_t lport);

// One filter on a recipe record: added (a new rule, or the VSI joins the existing rule's VSI
// list), VLAN-added (recipe 4, prune lists), or removed.
int32_t halv_add_rule_internal(halv_hw* hw, halv_sw_recipe* recp, uint8_t lport, halv_fltr_list_entry* f_entry);
int32_t halv_add_vlan_internal(halv_hw* hw, halv_sw_recipe* recp, halv_fltr_list_entry* f_entry);
int32_t halv_remove_rule_internal(halv_hw* hw, halv_sw_recipe* recp, halv_fltr_list_entry* f_entry);
// The MAC filters of a list on recipe 1 of a switch record; new unicast rules go out in batches.
int32_t halv_add_mac_rule(halv_hw* hw, halv_list_entry* m_list, halv_switch_info* sw, uint8_t lport);
int32_t halv_remove_mac_rule(halv_hw* hw, halv_list_entry* m_list, halv_sw_recipe* recp);

// Makes the VSI the port's default VSI for a direction (HALV_FLTR_RX or HALV_FLTR_TX), or removes it.
int32_t halv_cfg_dflt_vsi(halv_port_info* pi, uint16_t vsi_handle, bool set, uint8_t direction);
// True when a rule of recipe 5 forwards to the VSI; *rule_exists (optional) tells whether recipe
// 5 has any rule.
bool halv_is_dflt_vsi_in_use(halv_port_info* pi, uint16_t vsi_handle, bool* rule_exists);

// Promiscuous filters of a VSI: the mask of its type-3 (or, vlan variants, type-9) filters, and
// adding or removing the filters of the mask's bits.
int32_t halv_get_vsi_promisc(halv_hw* hw, uint16_t vsi_handle, uint8_t* promisc_mask, uint16_t* vid);
int32_t halv_get_vsi_promisc_on_port(halv_hw* hw, uint16_t vsi_handle, uint8_t* promisc_mask, uint16_t* vid,
                                     uint8_t lport);
int32_t halv_get_vsi_vlan_promisc(halv_hw* hw, uint16_t vsi_handle, uint8_t* promisc_mask, uint16_t* vid);
int32_t halv_get_vsi_vlan_promisc_on_port(halv_hw* hw, uint16_t vsi_handle, uint8_t* promisc_mask, uint16_t* vid,
                                          uint8_t lport);
int32_t halv_set_vsi_promisc(halv_hw* hw, uint16_t vsi_handle, uint8_t promisc_mask, uint16_t vid);
int32_t halv_set_vsi_promisc_on_port(halv_hw* hw, uint16_t vsi_handle, uint8_t promisc_mask, uint16_t vid,
                                     uint8_t lport);
int32_t halv_clear_vsi_promisc(halv_hw* hw, uint16_t vsi_handle, uint8_t promisc_mask, uint16_t vid);
int32_t halv_clear_vsi_promisc_on_port(halv_hw* hw, uint16_t vsi_handle, uint8_t promisc_mask, uint16_t vid,
                                       uint8_t lport);
// The mask set or cleared for every VLAN the VSI has a VLAN filter for.
int32_t halv_set_vlan_vsi_promisc(halv_hw* hw, uint16_t vsi_handle, uint8_t promisc_mask, bool rm_vlan_promisc);
int32_t halv_set_vlan_vsi_promisc_on_port(halv_hw* hw, uint16_t vsi_handle, uint8_t promisc_mask,
                                          bool rm_vlan_promisc, uint8_t lport);

// Removes the VSI's filters of lookup types 1, 2, 3, 4, 0, 8 and 9.
void halv_remove_vsi_fltr(halv_hw* hw, uint16_t vsi_handle);
void halv_remove_vsi_fltr_on_port(halv_hw* hw, uint16_t vsi_handle, uint8_t lport);
// Rewrites the transmit unicast MAC rules of a port's switch record after its VEB flag changed.
int32_t halv_update_mac_tx_rules(halv_hw* hw, uint8_t port_idx);
// The VSI-list map entry of a rule of the recipe whose list holds the VSI (with its list ID), or null.
halv_vsi_list_map_info* halv_find_vsi_list_entry(halv_sw_recipe* recp, uint16_t vsi_handle, uint16_t* vsi_list_id);

// ---- large actions and logical-port pruning ----

// A MAC forward-to-VSI filter with a software marker (three-action large action) or a counter
// (two-action large action); the MAC rule is added first when it does not exist.
int32_t halv_add_mac_with_sw_marker(halv_hw* hw, halv_fltr_info* f_info, uint16_t sw_marker);
int32_t halv_add_mac_with_counter(halv_hw* hw, halv_fltr_info* f_info);
// Writes the marker's large action at lg_act_idx and points the rule of m_ent at it.
int32_t halv_add_marker_act(halv_hw* hw, halv_fltr_mgmt_list_entry* m_ent, uint16_t sw_marker, uint16_t lg_act_idx);
// A port's pruning rule (recipe 10) and the VSIs of its prune list.
int32_t halv_add_lport_prune_rule(halv_hw* hw, halv_port_info* pi);
int32_t halv_remove_lport_prune_rule(halv_hw* hw, halv_port_info* pi);
int32_t halv_add_vsi_to_lport_prune(halv_hw* hw, uint16_t vsi_handle, halv_port_info* pi);
int32_t halv_remove_vsi_from_lport_prune(halv_hw* hw, uint16_t vsi_handle, halv_port_info* pi);

// ---- advanced recipes, advanced rules and dummy packets ----

// Protocol types of an advanced rule's lookups (halv_adv_lkup_elem::type); HALV_PROTOCOL_LAST
// ends a dummy packet's offset list.
constexpr uint32_t HALV_MAC_OFOS = 0;
constexpr uint32_t HALV_MAC_IL = 1;
constexpr uint32_t HALV_ETYPE_OL = 2;
constexpr uint32_t HALV_ETYPE_IL = 3;
constexpr uint32_t HALV_VLAN_OFOS = 4;
constexpr uint32_t HALV_IPV4_OFOS = 5;
constexpr uint32_t HALV_IPV4_IL = 6;
constexpr uint32_t HALV_IPV6_OFOS = 7;
constexpr uint32_t HALV_IPV6_IL = 8;
constexpr uint32_t HALV_TCP_IL = 9;
constexpr uint32_t HALV_UDP_OF = 10;
constexpr uint32_t HALV_UDP_ILOS = 11;
constexpr uint32_t HALV_SCTP_IL = 12;
constexpr uint32_t HALV_VXLAN = 13;
constexpr uint32_t HALV_GENEVE = 14;
constexpr uint32_t HALV_VXLAN_GPE = 15;
constexpr uint32_t HALV_NVGRE = 16;
constexpr uint32_t HALV_GTP = 17;
constexpr uint32_t HALV_GTP_NO_PAY = 18;
constexpr uint32_t HALV_PPPOE = 19;
constexpr uint32_t HALV_L2TPV3 = 20;
constexpr uint32_t HALV_PROTOCOL_LAST = 21;

// Tunnel types of an advanced rule (halv_adv_rule_info::tun_type).
constexpr uint32_t HALV_NON_TUN = 0;
constexpr uint32_t HALV_ALL_TUNNELS_OR_NONE = 1;
constexpr uint32_t HALV_SW_TUN_VXLAN_GPE = 2;
constexpr uint32_t HALV_SW_TUN_GENEVE = 3;
constexpr uint32_t HALV_SW_TUN_GENEVE_VLAN = 4;
constexpr uint32_t HALV_SW_TUN_VXLAN = 5;
constexpr uint32_t HALV_SW_TUN_VXLAN_VLAN = 6;
constexpr uint32_t HALV_SW_TUN_NVGRE = 7;
constexpr uint32_t HALV_SW_TUN_UDP = 8;
constexpr uint32_t HALV_SW_TUN_GTP = 9;
constexpr uint32_t HALV_SW_TUN_GTP_NO_PAY = 10;
constexpr uint32_t HALV_SW_TUN_AND_NON_TUN = 11;

// Lookup type of the VSI lists advanced rules forward to.
constexpr uint32_t HALV_SW_LKUP_ADV_LIST = 11;

// One header of a dummy packet: the protocol type found there and its byte offset.
struct halv_dummy_pkt_offsets {
    uint32_t type;
    uint16_t offset;
};

// Where an advanced rule went: its root recipe, the firmware's rule index and the VSI handle.
struct halv_rule_query_data {
    uint16_t rid;
    uint16_t rule_id;
    uint16_t vsi_handle;
};

// The recipe-profile maps shared by every 100G adapter of the process: per profile the recipes
// associated with it, per recipe its profiles (256 bits).
extern uint64_t halv_prof_to_recipe_map[HALV_MAX_NUM_PROFILES];
extern uint64_t halv_recipe_to_prof_map[HALV_MAX_NUM_RECIPES][HALV_MAX_NUM_PROFILES / 64];

// The words a rule's lookups compare (no flag words): -12 for a type above 20, a lookup without a
// word or more than 20 words.
int32_t halv_adv_lkup_words(const halv_adv_lkup_elem* lkups, uint16_t lkups_cnt, halv_prot_lkup_ext* lkup_exts);
// Appends the tunnel flag word and the VLAN-type word of the rule: -17 when one does not fit.
int32_t halv_adv_add_flag_words(halv_hw* hw, const halv_adv_rule_info* rinfo, halv_prot_lkup_ext* lkup_exts);
// The ID of a created root recipe (read from the firmware when not yet created) that compares
// exactly the given words, or 64.
uint16_t halv_find_recp(halv_hw* hw, const halv_prot_lkup_ext* lkup_exts);
// Finds or creates the recipe (or chain) that compares the rule's words; rid receives its root.
int32_t halv_add_adv_recipe(halv_hw* hw, const halv_adv_lkup_elem* lkups, uint16_t lkups_cnt,
                            const halv_adv_rule_info* rinfo, uint16_t* rid);

// Template of an advanced rule's packet: always one, chosen by the tunnel type and the lookups.
void halv_find_dummy_packet(const halv_adv_lkup_elem* lkups, uint16_t lkups_cnt, uint32_t tun_type,
                            const uint8_t** pkt, uint16_t* pkt_len, const halv_dummy_pkt_offsets** offsets);
// Copies the template behind the element's first 16 bytes and writes the lookups' words into it:
// -1 for a lookup type above 20 or one the template does not hold.
int32_t halv_fill_adv_dummy_packet(const halv_adv_lkup_elem* lkups, uint16_t lkups_cnt, uint8_t* s_rule,
                                   const uint8_t* pkt, uint16_t pkt_len, const halv_dummy_pkt_offsets* offsets);

// Adds an advanced rule (or joins the VSI to the same rule); added, when given, receives where.
int32_t halv_add_adv_rule(halv_hw* hw, const halv_adv_lkup_elem* lkups, uint16_t lkups_cnt,
                          halv_adv_rule_info* rinfo, halv_rule_query_data* added);
// Removes the rule's VSI (the whole rule when no VSI is left); 0 for a rule that does not exist.
int32_t halv_rem_adv_rule(halv_hw* hw, const halv_adv_lkup_elem* lkups, uint16_t lkups_cnt,
                          halv_adv_rule_info* rinfo);
int32_t halv_rem_adv_rule_by_id(halv_hw* hw, const halv_rule_query_data* remove_entry);
// Removes the VSI from every advanced rule; the first failure is returned.
int32_t halv_rem_adv_rule_for_vsi(halv_hw* hw, uint16_t vsi_handle);
// The entry of the same rule (lookups, flag, tunnel type, VLAN type) in the recipe, or null.
halv_adv_fltr_mgmt_list_entry* halv_find_adv_rule_entry(halv_hw* hw, const halv_adv_lkup_elem* lkups,
                                                        uint16_t lkups_cnt, uint16_t recp_id,
                                                        const halv_adv_rule_info* rinfo);
// Joins the VSI of new_fltr to the rule of m_entry (cur_fltr its rule information).
int32_t halv_adv_add_update_vsi_list(halv_hw* hw, halv_adv_fltr_mgmt_list_entry* m_entry,
                                     halv_adv_rule_info* cur_fltr, const halv_adv_rule_info* new_fltr);

// ---- rule replay and dump ----

// Re-adds every rule of the first switch record's rule lists (advanced recipes excepted) for the
// first port; the old entries are freed, the new adds file new ones. The first failing add ends it
// (its recipe's remaining entries are freed untracked; later recipes keep their lists).
int32_t halv_replay_all_fltr(halv_hw* hw);
// Re-adds the rules of the replay lists that forward to the VSI (a valid handle), on the port's
// switch record and logical port; the replay lists stay. -1 when the port has no record.
int32_t halv_replay_vsi_all_fltr(halv_hw* hw, halv_port_info* pi, uint16_t vsi_handle);
// halv_rm_sw_replay_rule_info on every switch record in use.
void halv_rm_all_sw_replay_rule_info(halv_hw* hw);
// Frees the rule lists of the first switch record (nothing is sent to the firmware).
void halv_clear_sw_rule_lists(halv_hw* hw);
// Logs the rules of a lookup type: of the first switch record, or of each port's.
void halv_dump_sw_rules(halv_hw* hw, uint32_t lkup_type);
void halv_dump_sw_rules_lkup(halv_hw* hw, uint32_t lkup_type, halv_sw_recipe* recp);
void halv_dump_sw_rules_mac(halv_hw* hw, halv_lock* rule_lock, halv_list_entry* rule_head, uint32_t lkup_type);
