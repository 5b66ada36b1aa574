// 100G shared code: data-centre bridging. The firmware's LLDP agent and its MIBs, the CEE DCBX
// answer, parsing an LLDP MIB into a DCB configuration and building LLDP TLVs from one, the DCBX
// status register, the port's ETS query with the update of the traffic-class nodes, and the PFC
// mode commands. LLDP data comes from the link partner: the parser reads every TLV, sub-TLV and
// entry only inside the length that holds it and inside the 1,500-byte MIB buffer.
#pragma once

#include <cstdint>

#include "halv_common.h"
#include "halv_osdep.h"
#include "halv_type.h"

constexpr uint32_t HALV_LLDPDU_SIZE = 1500;
constexpr uint32_t HALV_CEE_DCBX_ANSWER_SIZE = 32;
constexpr uint32_t HALV_PORT_ETS_ANSWER_SIZE = 64;

// MIB types of 0x0A00 and bridge types.
constexpr uint8_t HALV_AQ_LLDP_MIB_LOCAL = 0;
constexpr uint8_t HALV_AQ_LLDP_MIB_REMOTE = 1;
constexpr uint8_t HALV_AQ_LLDP_BRID_TYPE_NEAREST_BRID = 0;
// MIB type of 0x0A08 for a CEE non-willing local MIB.
constexpr uint8_t HALV_AQ_LLDP_MIB_LOCAL_NON_WILLING = 2;

// DCBX status (register 0x83020 bits 2:0) and the port's flag of results not in use.
constexpr uint32_t HALV_DCBX_STATUS_REG = 0x00083020;
constexpr uint8_t HALV_DCBX_STATUS_DIS = 7;
constexpr uint8_t HALV_DCBX_STATUS_MASK = 0x7;
constexpr uint8_t HALV_DCBX_NOT_IN_USE = 0x8;

// Firmware return code: no such element.
constexpr uint32_t HALV_AQ_RC_ENOENT = 2;

// Admin commands.
int32_t halv_aq_get_lldp_mib(halv_hw* hw, uint8_t bridge_type, uint8_t mib_type, void* buf, uint16_t buf_size,
                             uint16_t* local_len, uint16_t* remote_len, halv_send_details* cd);
int32_t halv_aq_cfg_lldp_mib_change(halv_hw* hw, bool ena_update, halv_send_details* cd);
int32_t halv_aq_add_delete_lldp_tlv(halv_hw* hw, uint8_t bridge_type, bool add_lldp_tlv, void* buf, uint16_t buf_size,
                                    uint16_t tlv_len, uint16_t* mib_len, halv_send_details* cd);
int32_t halv_aq_update_lldp_tlv(halv_hw* hw, uint8_t bridge_type, void* buf, uint16_t buf_size, uint16_t old_len,
                                uint16_t offset, uint16_t new_len, uint16_t* mib_len, halv_send_details* cd);
int32_t halv_aq_stop_lldp(halv_hw* hw, bool shutdown_lldp_agent, bool persist, halv_send_details* cd);
int32_t halv_aq_start_lldp(halv_hw* hw, bool persist, halv_send_details* cd);
int32_t halv_aq_get_cee_dcb_cfg(halv_hw* hw, uint8_t* buf, halv_send_details* cd);
int32_t halv_aq_set_lldp_mib(halv_hw* hw, uint8_t mib_type, void* buf, uint16_t buf_size, halv_send_details* cd);
int32_t halv_aq_lldp_0a09(halv_hw* hw, bool flag, uint8_t* result, halv_send_details* cd);
int32_t halv_aq_lldp_0a0a(halv_hw* hw, uint16_t number, bool add);
int32_t halv_aq_lldp_0a0b(halv_hw* hw);
int32_t halv_aq_dcb_0301(halv_hw* hw, uint8_t value, bool flag, uint8_t* out, halv_send_details* cd);
int32_t halv_aq_query_pfc_mode(halv_hw* hw, uint8_t* mode, halv_send_details* cd);
int32_t halv_aq_set_pfc_mode(halv_hw* hw, uint8_t mode, halv_send_details* cd);
int32_t halv_aq_dcb_0306(halv_hw* hw, bool flag, halv_send_details* cd);
// The ETS answer of the port's root node into buf (64 bytes at least).
int32_t halv_aq_query_port_ets(halv_port_info* port, uint8_t* buf, uint16_t buf_size, halv_send_details* cd);

uint8_t halv_get_dcbx_status(halv_hw* hw);
// Parses the LLDPDU of a 1,500-byte MIB buffer into the record.
int32_t halv_lldp_to_dcb_cfg(const uint8_t* lldpmib, halv_dcbx_cfg* dcbcfg);
int32_t halv_aq_get_dcb_cfg(halv_hw* hw, uint8_t mib_type, uint8_t bridge_type, halv_dcbx_cfg* dcbcfg);
// Applies a 32-byte CEE answer to the port's local record; the number of applications filled in.
uint32_t halv_cee_to_dcb_cfg(const uint8_t* cee_cfg, halv_port_info* port);
int32_t halv_get_ieee_or_cee_dcb_cfg(halv_port_info* port, uint8_t dcbx_mode);
int32_t halv_get_dcb_cfg(halv_port_info* port);
int32_t halv_init_dcb(halv_hw* hw, bool enable_mib_change);
int32_t halv_cfg_lldp_mib_change(halv_hw* hw, bool ena_mib);
// An LLDP MIB change event (0x0A01's events): its MIB byte at descriptor byte 16, the MIB in its buffer.
void halv_dcb_process_lldp_event(halv_port_info* port, const halv_ctl_q_event* event);
// Builds the record's TLVs into a 1,500-byte buffer (zeroed first).
void halv_dcb_cfg_to_lldp(uint8_t* lldpmib, uint16_t* miblen, const halv_dcbx_cfg* dcbcfg);
int32_t halv_set_dcb_cfg(halv_port_info* port);
int32_t halv_update_port_tc_tree_cfg(halv_port_info* port, const uint8_t* buf);
int32_t halv_query_port_ets(halv_port_info* port, uint8_t* buf, uint16_t buf_size, halv_send_details* cd);
