// The 10G receive filters: receive-address entries (RAR) and their pool membership, the multicast
// table array (MTA) with its four hash types, the unicast table array (UTA), the VLAN filter table
// (VFTA) with its 64-slot pool filter (VLVF), and the anti-spoofing bits.
#pragma once

#include <cstdint>

#include "dravo_type.h"

// Register offsets of the receive filters.
constexpr uint32_t DRAVO_FCTRL = 0x05080;
constexpr uint32_t DRAVO_FCTRL_UPE = 0x200;  // unicast promiscuous
constexpr uint32_t DRAVO_MCSTCTRL = 0x05090;
constexpr uint32_t DRAVO_MCSTCTRL_MFE = 0x4;  // multicast filter enable
constexpr uint32_t DRAVO_VT_CTL = 0x051B0;
constexpr uint32_t DRAVO_VT_CTL_VT_ENABLE = 0x1;
constexpr uint32_t DRAVO_RAH_AV = 0x80000000;  // address valid
constexpr uint32_t DRAVO_VLVF_VIEN = 0x80000000;  // slot in use
constexpr uint32_t DRAVO_UTA_COUNT = 128;
constexpr uint32_t DRAVO_VLVF_ENTRIES = 64;
constexpr uint32_t DRAVO_CLEAR_ZONQ_ALL = 0xFFFFFFFF;  // every pool of an entry

constexpr uint32_t DRAVO_RAL(uint32_t i) { return i < 16 ? 0x05400 + 8 * i : 0x0A200 + 8 * i; }
constexpr uint32_t DRAVO_RAH(uint32_t i) { return i < 16 ? 0x05404 + 8 * i : 0x0A204 + 8 * i; }
constexpr uint32_t DRAVO_MPSAR_LO(uint32_t i) { return 0x0A600 + 8 * i; }
constexpr uint32_t DRAVO_MPSAR_HI(uint32_t i) { return 0x0A604 + 8 * i; }
constexpr uint32_t DRAVO_MTA(uint32_t j) { return 0x05200 + 4 * j; }
constexpr uint32_t DRAVO_UTA(uint32_t j) { return 0x0F400 + 4 * j; }
constexpr uint32_t DRAVO_VFTA(uint32_t j) { return 0x0A000 + 4 * j; }
constexpr uint32_t DRAVO_VLVF(uint32_t s) { return 0x0F100 + 4 * s; }
constexpr uint32_t DRAVO_VLVFB(uint32_t s, uint32_t half) { return 0x0F200 + 8 * s + 4 * half; }
constexpr uint32_t DRAVO_SPOOF(uint32_t vf) { return 0x08200 + 4 * (vf / 8); }

int32_t dravo_set_rar_generic(dravo_hw* hw, uint32_t index, uint8_t* addr, uint32_t pool, uint32_t enable);
int32_t dravo_clear_rar_generic(dravo_hw* hw, uint32_t index);
int32_t dravo_init_rx_addrs_generic(dravo_hw* hw);
int32_t dravo_update_uc_addr_list_generic(dravo_hw* hw, uint8_t* list, uint32_t count, dravo_mc_addr_itr next);
void dravo_add_uc_addr(dravo_hw* hw, uint8_t* addr, uint32_t pool);
int32_t dravo_update_mc_addr_list_generic(dravo_hw* hw, uint8_t* list, uint32_t count, dravo_mc_addr_itr next,
                                          bool clear);
void dravo_set_mta(dravo_hw* hw, uint8_t* addr);
int32_t dravo_mta_vector(dravo_hw* hw, uint8_t* addr);
int32_t dravo_enable_mc_generic(dravo_hw* hw);
int32_t dravo_disable_mc_generic(dravo_hw* hw);
int32_t dravo_validate_mac_addr(uint8_t* addr);
int32_t dravo_insert_mac_addr_generic(dravo_hw* hw, uint8_t* addr, uint32_t pool);
int32_t dravo_set_zonq_generic(dravo_hw* hw, uint32_t rar, uint32_t pool);
int32_t dravo_clear_zonq_generic(dravo_hw* hw, uint32_t rar, uint32_t pool);
int32_t dravo_set_zonq_san_mac_generic(dravo_hw* hw, uint32_t pool);
int32_t dravo_init_uta_tables_generic(dravo_hw* hw);
int32_t dravo_set_vfta_generic(dravo_hw* hw, uint32_t vlan, uint32_t pool, bool on, bool bypass);
int32_t dravo_set_vlvf_generic(dravo_hw* hw, uint32_t vlan, uint32_t pool, bool on, uint32_t* vfta_delta,
                               uint32_t vfta, bool bypass);
int32_t dravo_find_vlvf_slot(dravo_hw* hw, uint32_t vlan, bool bypass);
int32_t dravo_clear_vfta_generic(dravo_hw* hw);
void dravo_set_mac_anti_spoofing(dravo_hw* hw, bool enable, int32_t vf);
void dravo_set_vlan_anti_spoofing(dravo_hw* hw, bool enable, int32_t vf);
