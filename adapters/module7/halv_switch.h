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
