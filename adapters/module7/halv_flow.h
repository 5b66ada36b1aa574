// 100G shared code: flow profiles and RSS configuration. An RSS hash configuration of a VSI becomes
// a flow profile of pipeline block 3 (one or two packet segments, each with its headers and the
// fields to extract); the configurations of every VSI are remembered for removal and replay.
#pragma once

#include <cstdint>

#include "halv_flex_pipe.h"
#include "halv_type.h"

// Header bits of a flow segment.
constexpr uint32_t HALV_FLOW_SEG_HDR_ETH = 0x00000001;
constexpr uint32_t HALV_FLOW_SEG_HDR_VLAN = 0x00000002;
constexpr uint32_t HALV_FLOW_SEG_HDR_IPV4 = 0x00000004;
constexpr uint32_t HALV_FLOW_SEG_HDR_IPV6 = 0x00000008;
constexpr uint32_t HALV_FLOW_SEG_HDR_ARP = 0x00000010;
constexpr uint32_t HALV_FLOW_SEG_HDR_ICMP = 0x00000020;
constexpr uint32_t HALV_FLOW_SEG_HDR_TCP = 0x00000040;
constexpr uint32_t HALV_FLOW_SEG_HDR_UDP = 0x00000080;
constexpr uint32_t HALV_FLOW_SEG_HDR_SCTP = 0x00000100;
constexpr uint32_t HALV_FLOW_SEG_HDR_GRE = 0x00000200;
constexpr uint32_t HALV_FLOW_SEG_HDR_IPV_OTHER = 0x40000000;  // outer-IP marker
constexpr uint32_t HALV_FLOW_SEG_HDR_IPV_ANY = 0x80000000;    // IP with any payload

// Field indices (bits of a hash-field bitmap).
enum halv_flow_field : uint32_t {
    HALV_FLOW_FIELD_IDX_ETH_DA = 0,
    HALV_FLOW_FIELD_IDX_ETH_SA = 1,
    HALV_FLOW_FIELD_IDX_S_VLAN = 2,
    HALV_FLOW_FIELD_IDX_C_VLAN = 3,
    HALV_FLOW_FIELD_IDX_ETH_TYPE = 4,
    HALV_FLOW_FIELD_IDX_IPV4_DSCP = 5,
    HALV_FLOW_FIELD_IDX_IPV6_DSCP = 6,
    HALV_FLOW_FIELD_IDX_IPV4_TTL = 7,
    HALV_FLOW_FIELD_IDX_IPV4_PROT = 8,
    HALV_FLOW_FIELD_IDX_IPV6_TTL = 9,
    HALV_FLOW_FIELD_IDX_IPV6_PROT = 10,
    HALV_FLOW_FIELD_IDX_IPV4_SA = 11,
    HALV_FLOW_FIELD_IDX_IPV4_DA = 12,
    HALV_FLOW_FIELD_IDX_IPV6_SA = 13,
    HALV_FLOW_FIELD_IDX_IPV6_DA = 14,
    HALV_FLOW_FIELD_IDX_TCP_SRC_PORT = 15,
    HALV_FLOW_FIELD_IDX_TCP_DST_PORT = 16,
    HALV_FLOW_FIELD_IDX_UDP_SRC_PORT = 17,
    HALV_FLOW_FIELD_IDX_UDP_DST_PORT = 18,
    HALV_FLOW_FIELD_IDX_SCTP_SRC_PORT = 19,
    HALV_FLOW_FIELD_IDX_SCTP_DST_PORT = 20,
    HALV_FLOW_FIELD_IDX_TCP_FLAGS = 21,
    HALV_FLOW_FIELD_IDX_ARP_SIP = 22,
    HALV_FLOW_FIELD_IDX_ARP_DIP = 23,
    HALV_FLOW_FIELD_IDX_ARP_SHA = 24,
    HALV_FLOW_FIELD_IDX_ARP_DHA = 25,
    HALV_FLOW_FIELD_IDX_ARP_OP = 26,
    HALV_FLOW_FIELD_IDX_ICMP_TYPE = 27,
    HALV_FLOW_FIELD_IDX_ICMP_CODE = 28,
    HALV_FLOW_FIELD_IDX_GRE_KEYID = 29,
    HALV_FLOW_FIELD_IDX_MAX = 30,
};

// Header types of an RSS configuration: outer headers, inner headers, inner under outer IPv4 or
// IPv6 (with or without GRE), and both outer and inner.
constexpr uint32_t HALV_RSS_OUTER_HEADERS = 0;
constexpr uint32_t HALV_RSS_INNER_HEADERS = 1;
constexpr uint32_t HALV_RSS_INNER_HEADERS_W_OUTER_IPV4 = 2;
constexpr uint32_t HALV_RSS_INNER_HEADERS_W_OUTER_IPV6 = 3;
constexpr uint32_t HALV_RSS_INNER_HEADERS_W_OUTER_IPV4_GRE = 4;
constexpr uint32_t HALV_RSS_INNER_HEADERS_W_OUTER_IPV6_GRE = 5;
constexpr uint32_t HALV_RSS_ANY_HEADERS = 6;

// Flow directions and the search conditions of halv_flow_find_prof_conds.
constexpr uint32_t HALV_FLOW_RX = 2;
constexpr uint32_t HALV_FLOW_FIND_PROF_CHK_FLDS = 0x1;
constexpr uint32_t HALV_FLOW_FIND_PROF_CHK_VSI = 0x2;
constexpr uint32_t HALV_FLOW_FIND_PROF_NOT_CHK_DIR = 0x4;

constexpr uint32_t HALV_FLOW_FLD_TYPE_REG = 0;
constexpr uint32_t HALV_FLOW_FLD_TYPE_SIZE = 2;
constexpr uint16_t HALV_FLOW_FLD_OFF_INVAL = 0xFFFF;

// An RSS hash configuration.
struct halv_rss_hash_cfg {
    uint32_t addl_hdrs;  // header bits added to the last segment
    uint64_t hash_flds;  // field indices hashed
    uint32_t hdr_type;   // HALV_RSS_* header type
    uint8_t symm;        // symmetric hash (refused)
};

// Adds or removes a configuration for a VSI handle: -1 for no configuration, an invalid handle, a
// header type above 6 or no hash fields. Header type 6 works on the outer and the inner headers.
int32_t halv_add_rss_cfg(halv_hw* hw, uint16_t vsi_handle, const halv_rss_hash_cfg* cfg);
int32_t halv_rem_rss_cfg(halv_hw* hw, uint16_t vsi_handle, const halv_rss_hash_cfg* cfg);
// The same for one header type 0 to 5, with the RSS lock held.
int32_t halv_add_rss_cfg_sync(halv_hw* hw, uint16_t vsi_handle, const halv_rss_hash_cfg* cfg);
int32_t halv_rem_rss_cfg_sync(halv_hw* hw, uint16_t vsi_handle, const halv_rss_hash_cfg* cfg);
// Turns the hash-enable bitmap of the virtual-function channel into configurations.
int32_t halv_add_avf_rss_cfg(halv_hw* hw, uint16_t vsi_handle, uint64_t hashed_flds);
// Adds every stored configuration of the VSI again; -1 for an invalid handle.
int32_t halv_replay_rss_cfg(halv_hw* hw, uint16_t vsi_handle);
// The hash fields of the VSI's first stored configuration with these header bits, 0 when none.
uint64_t halv_get_rss_cfg(halv_hw* hw, uint16_t vsi_handle, uint32_t hdrs);
// Takes the VSI out of every block-3 flow profile.
int32_t halv_rem_vsi_rss_cfg(halv_hw* hw, uint16_t vsi_handle);
// Drops the VSI from every stored configuration.
void halv_rem_vsi_rss_list(halv_hw* hw, uint16_t vsi_handle);

// The ID of the profile with these segments, or all ones.
uint64_t halv_flow_find_prof(halv_hw* hw, uint32_t blk, uint32_t dir, const halv_flow_seg_info* segs,
                             uint8_t segs_cnt);
halv_flow_prof* halv_flow_find_prof_conds(halv_hw* hw, uint32_t blk, uint32_t dir, const halv_flow_seg_info* segs,
                                          uint8_t segs_cnt, uint16_t vsi_handle, uint32_t conds);
// The hardware profile ID of a flow profile: 0, or -15 when the ID is not in the block's map.
int32_t halv_flow_get_hw_prof(halv_hw* hw, uint32_t blk, uint64_t prof_id, uint8_t* hw_prof_id);
// Puts a VSI handle into an existing VSI group of a block.
int32_t halv_flow_assoc_vsig_vsi(halv_hw* hw, uint32_t blk, uint16_t vsi_handle, uint16_t vsig);
void halv_flow_set_fld(halv_flow_seg_info* seg, uint32_t fld, uint16_t val_loc, uint16_t mask_loc,
                       uint16_t last_loc);
// Builds the segments of a configuration: 0, -1 (last segment headers outside IPv4, IPv6, TCP,
// UDP, SCTP) or -12 (two L3 or two L4 headers).
int32_t halv_flow_set_rss_seg_info(halv_flow_seg_info* segs, uint8_t segs_cnt, const halv_rss_hash_cfg* cfg);
int32_t halv_add_rss_list(halv_hw* hw, uint16_t vsi_handle, halv_flow_prof* prof);
void halv_rem_rss_list(halv_hw* hw, uint16_t vsi_handle, halv_flow_prof* prof);
