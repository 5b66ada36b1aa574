// Steerplan, the receive flow-steering engine from nerit on: a hash table in the receive packet
// buffer holding signature filters (bucket hash and signature) or perfect-match filters (the masked
// flow tuple with a software index). Initialisation in either mode, table re-initialisation, the two
// hash functions, the input mask, and adding and removing filters.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dravo_type.h"

// Registers.
constexpr uint32_t DRAVO_STPLCTRL = 0x0EE00;
constexpr uint32_t DRAVO_STPLCMD = 0x0EE2C;
constexpr uint32_t DRAVO_STPLHASH = 0x0EE28;
constexpr uint32_t DRAVO_STPLFREE = 0x0EE38;
constexpr uint32_t DRAVO_STPLSIP4 = 0x0EE18;
constexpr uint32_t DRAVO_STPLDIP4 = 0x0EE1C;
constexpr uint32_t DRAVO_STPLPORT = 0x0EE20;
constexpr uint32_t DRAVO_STPLVLAN = 0x0EE24;
constexpr uint32_t DRAVO_STPLINMAC_LOW = 0x0EE0C;
constexpr uint32_t DRAVO_STPLINMAC_HIGH = 0x0EE10;
constexpr uint32_t DRAVO_STPLTNI = 0x0EE14;
constexpr uint32_t DRAVO_STPLMASK = 0x0EE70;
constexpr uint32_t DRAVO_STPLDIP4MASK = 0x0EE3C;
constexpr uint32_t DRAVO_STPLSIP4MASK = 0x0EE40;
constexpr uint32_t DRAVO_STPLTCPMASK = 0x0EE44;
constexpr uint32_t DRAVO_STPLUDPMASK = 0x0EE48;
constexpr uint32_t DRAVO_STPLIP6MASK = 0x0EE74;
constexpr uint32_t DRAVO_STPLSCTPMASK = 0x0EE78;
constexpr uint32_t DRAVO_STPLLEN = 0x0EE4C;
constexpr uint32_t DRAVO_STPLUSTAT = 0x0EE50;
constexpr uint32_t DRAVO_STPLFSTAT = 0x0EE54;
constexpr uint32_t DRAVO_STPLMATCH = 0x0EE58;
constexpr uint32_t DRAVO_STPLMISS = 0x0EE5C;
constexpr uint32_t DRAVO_STPLHKEY = 0x0EE68;
constexpr uint32_t DRAVO_STPLSKEY = 0x0EE6C;

// Control bits.
constexpr uint32_t DRAVO_STPLCTRL_INIT_DONE = 0x8;
constexpr uint32_t DRAVO_STPLCTRL_DROP_Q_SHIFT = 8;
constexpr uint32_t DRAVO_STPLCTRL_DROP_NO_MATCH = 0x8000;
// Command bits.
constexpr uint32_t DRAVO_STPLCMD_CMD_MASK = 0x3;
constexpr uint32_t DRAVO_STPLCMD_ADD = 0x1;
constexpr uint32_t DRAVO_STPLCMD_REMOVE = 0x2;
constexpr uint32_t DRAVO_STPLCMD_QUERY = 0x3;
constexpr uint32_t DRAVO_STPLCMD_FILTER_VALID = 0x4;
constexpr uint32_t DRAVO_STPLCMD_CLEARHT = 0x100;
constexpr uint32_t DRAVO_STPLCMD_DROP = 0x200;
constexpr uint32_t DRAVO_STPLCMD_TUNNEL = 0x800000;
constexpr uint32_t DRAVO_STPLCMD_FLOW_TYPE_SHIFT = 5;
constexpr uint32_t DRAVO_STPLCMD_QUEUE_SHIFT = 16;
constexpr uint32_t DRAVO_STPLCMD_POOL_SHIFT = 24;
// Add, filter update, last, queue enable.
constexpr uint32_t DRAVO_STPLCMD_ADD_FLOW = 0x8809;
constexpr uint32_t DRAVO_STPLCMD_ADD_DROP = 0x8A09;

// The hash keys written at every enable and used by both software hashes.
constexpr uint32_t DRAVO_STPL_BUCKET_KEY = 0x5A1C37E9;
constexpr uint32_t DRAVO_STPL_SIGNATURE_KEY = 0x2C6B91D4;

// Flow types (bits 1:0 the L4 type, bit 2 IPv6, bit 4 tunnelled).
constexpr uint8_t DRAVO_STPL_FLOW_L4_MASK = 0x3;
constexpr uint8_t DRAVO_STPL_FLOW_IPV6 = 0x4;
constexpr uint8_t DRAVO_STPL_FLOW_TUNNEL = 0x10;

constexpr uint8_t DRAVO_STPL_DROP_QUEUE = 127;

// The 56-byte filter input (and mask) record. Multi-byte fields are in network order but for the
// bucket hash, which the perfect hash fills as a number.
union dravo_stpl_input {
    struct {
        uint8_t vm_pool;
        uint8_t flow_type;
        uint16_t vlan_id;
        uint32_t dst_ip[4];
        uint32_t src_ip[4];
        uint8_t inner_mac[6];
        uint16_t tunnel_type;
        uint32_t tni_vni;
        uint16_t src_port;
        uint16_t dst_port;
        uint16_t flex_bytes;
        uint16_t bkt_hash;
    } formatted;
    uint32_t dword_stream[14];
};
static_assert(sizeof(dravo_stpl_input) == 56);
static_assert(offsetof(dravo_stpl_input, formatted.dst_ip) == 4 && offsetof(dravo_stpl_input, formatted.src_ip) == 20 &&
              offsetof(dravo_stpl_input, formatted.inner_mac) == 36 &&
              offsetof(dravo_stpl_input, formatted.tunnel_type) == 42 &&
              offsetof(dravo_stpl_input, formatted.tni_vni) == 44 &&
              offsetof(dravo_stpl_input, formatted.src_port) == 48 &&
              offsetof(dravo_stpl_input, formatted.flex_bytes) == 52 &&
              offsetof(dravo_stpl_input, formatted.bkt_hash) == 54);

int32_t dravo_init_stpl_signature_nerit(dravo_hw* hw, uint32_t buffer_allocation);
int32_t dravo_init_stpl_perfect_nerit(dravo_hw* hw, uint32_t buffer_allocation, uint32_t cloud);
void dravo_stpl_enable_nerit(dravo_hw* hw, uint32_t control);
int32_t dravo_reinit_stpl_tables_nerit(dravo_hw* hw);
void dravo_set_stpl_drop_queue_nerit(dravo_hw* hw, uint8_t queue);
// Signature in bits 30:16, bucket hash in bits 14:0.
uint32_t dravo_stpl_compute_sig_hash_nerit(uint32_t input, uint32_t common);
void dravo_stpl_add_signature_filter_nerit(dravo_hw* hw, uint32_t input, uint32_t common, uint8_t queue);
// Masks the input in place and stores its 13-bit bucket hash in it.
void dravo_stpl_compute_perfect_hash_nerit(dravo_stpl_input* input, const dravo_stpl_input* mask);
int32_t dravo_stpl_set_input_mask_nerit(dravo_hw* hw, const dravo_stpl_input* mask, bool cloud);
int32_t dravo_stpl_write_perfect_filter_nerit(dravo_hw* hw, const dravo_stpl_input* input, uint16_t soft_id,
                                              uint8_t queue, bool cloud);
int32_t dravo_stpl_erase_perfect_filter_nerit(dravo_hw* hw, const dravo_stpl_input* input, uint16_t soft_id);
int32_t dravo_stpl_add_perfect_filter_nerit(dravo_hw* hw, dravo_stpl_input* input, dravo_stpl_input* mask,
                                            uint16_t soft_id, uint8_t queue, bool cloud);
uint32_t dravo_stpl_port_mask_nerit(const dravo_stpl_input* mask);
int32_t dravo_stpl_cmd_complete_nerit(dravo_hw* hw, uint32_t* command);
