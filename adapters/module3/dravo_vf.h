// The virtual functions' operation set: a VF asks its PF for addresses, filters and its reset through
// the mailbox, and reaches its own few registers through the PF's register space
// (dravo_translate_vf_reg).
#pragma once

#include <cstdint>

#include "dravo_type.h"

// Message types of the VF mailbox (word 0 bits 15:0; an argument in bits 23:16).
constexpr uint32_t DRAVO_VF_RESET = 0x01;
constexpr uint32_t DRAVO_VF_SET_MAC_ADDR = 0x02;
constexpr uint32_t DRAVO_VF_SET_MULTICAST = 0x03;
constexpr uint32_t DRAVO_VF_SET_VLAN = 0x04;
constexpr uint32_t DRAVO_VF_SET_MACVLAN = 0x06;
// Flag bits of a reply.
constexpr uint32_t DRAVO_VT_MSGTYPE_ACK = 0x80000000u;
constexpr uint32_t DRAVO_VT_MSGTYPE_NACK = 0x40000000u;
constexpr uint32_t DRAVO_VT_MSGTYPE_CTS = 0x20000000u;
constexpr uint32_t DRAVO_VT_MSGINFO_SHIFT = 16;
// At most this many multicast hashes fit one message.
constexpr uint32_t DRAVO_VF_MAX_MC_ADDRS = 30;
// The VF reset waits this many 5 us checks for the reset indication to clear.
constexpr uint32_t DRAVO_VF_INIT_TIMEOUT = 200;

int32_t dravo_init_ops_vf(dravo_hw* hw);

int32_t dravo_init_hw_vf(dravo_hw* hw);
int32_t dravo_reset_hw_vf(dravo_hw* hw);
int32_t dravo_start_hw_vf(dravo_hw* hw);
int32_t dravo_get_mac_addr_vf(dravo_hw* hw, uint8_t* addr);
int32_t dravo_stop_adapter_vf(dravo_hw* hw);
int32_t dravo_setup_mac_link_vf(dravo_hw* hw, uint32_t speed, bool wait);
int32_t dravo_check_mac_link_vf(dravo_hw* hw, uint32_t* speed, bool* link_up, bool wait);
int32_t dravo_set_rar_vf(dravo_hw* hw, uint32_t index, uint8_t* addr, uint32_t pool, uint32_t enable);
int32_t dravovf_set_uc_addr_vf(dravo_hw* hw, uint32_t index, uint8_t* addr);
int32_t dravo_update_mc_addr_list_vf(dravo_hw* hw, uint8_t* list, uint32_t count, dravo_mc_addr_itr next, bool clear);
int32_t dravo_set_vfta_vf(dravo_hw* hw, uint32_t vlan, uint32_t pool, bool on, bool bypass);

// The PF register that reaches the same hardware as VF `vf`'s register `reg`; unlisted offsets are
// returned unchanged.
uint32_t dravo_translate_vf_reg(uint32_t reg, uint32_t vf);
