// The mailbox between a 10G physical function and its virtual functions: a 16-dword message buffer
// per VF, a control register on each side and the PF's interrupt-cause and reset-event bits. The
// dispatch operations pick the VF number's operation record; the parameter set-ups fill the records
// with the PF or VF implementations.
#pragma once

#include <cstdint>

#include "dravo_type.h"

// Registers of the PF side (n: the VF number, w: the word).
constexpr uint32_t DRAVO_PFMAILBOX(uint32_t n) { return 0x04B00 + 4 * n; }
constexpr uint32_t DRAVO_PFMBMEM(uint32_t n) { return 0x13000 + 64 * n; }
constexpr uint32_t DRAVO_MBVFICR(uint32_t n) { return 0x00710 + 4 * (n / 16); }
constexpr uint32_t DRAVO_VFLRE(uint32_t n) { return 0x00700 + 4 * (n / 32); }
// nerit shows the reset events in two read-only registers, cleared through DRAVO_VFLRE.
constexpr uint32_t DRAVO_VFLRE_NERIT(uint32_t n) { return (n & 0x20) == 0 ? 0x00600 : 0x001C0; }
// Registers of the VF side.
constexpr uint32_t DRAVO_VFMAILBOX = 0x002FC;
constexpr uint32_t DRAVO_VFMBMEM = 0x00200;

// PF control bits.
constexpr uint32_t DRAVO_PFMAILBOX_STS = 0x1;  // message written to the VF
constexpr uint32_t DRAVO_PFMAILBOX_ACK = 0x2;  // the VF's message read
constexpr uint32_t DRAVO_PFMAILBOX_PFU = 0x8;  // the PF holds the buffer
// VF control bits.
constexpr uint32_t DRAVO_VFMAILBOX_REQ = 0x1;
constexpr uint32_t DRAVO_VFMAILBOX_ACK = 0x2;
constexpr uint32_t DRAVO_VFMAILBOX_VFU = 0x4;
constexpr uint32_t DRAVO_VFMAILBOX_PFSTS = 0x10;  // the PF has written a message
constexpr uint32_t DRAVO_VFMAILBOX_PFACK = 0x20;  // the PF has read the VF's message
constexpr uint32_t DRAVO_VFMAILBOX_RSTI = 0x40;
constexpr uint32_t DRAVO_VFMAILBOX_RSTD = 0x80;
constexpr uint32_t DRAVO_VFMAILBOX_R2C_BITS = 0xB0;  // kept until consumed

constexpr uint16_t DRAVO_VFMAILBOX_SIZE = 16;
constexpr uint32_t DRAVO_VF_MBX_INIT_TIMEOUT = 2000;
constexpr uint32_t DRAVO_VF_MBX_INIT_DELAY = 500;

// ---- dispatch: -4 for an empty slot; -5 for a VF number past the 64 records ----

int32_t dravo_read_mbx(dravo_hw* hw, uint32_t* msg, uint16_t size, uint16_t mbx_id);
int32_t dravo_write_mbx(dravo_hw* hw, uint32_t* msg, uint16_t size, uint16_t mbx_id);
int32_t dravo_poll_mbx(dravo_hw* hw, uint32_t* msg, uint16_t size, uint16_t mbx_id);
int32_t dravo_poll_for_msg(dravo_hw* hw, uint16_t mbx_id);
int32_t dravo_poll_for_ack(dravo_hw* hw, uint16_t mbx_id);
int32_t dravo_check_for_msg(dravo_hw* hw, uint16_t mbx_id);
int32_t dravo_check_for_ack(dravo_hw* hw, uint16_t mbx_id);
int32_t dravo_check_for_rst(dravo_hw* hw, uint16_t mbx_id);
int32_t dravo_clear_mbx(dravo_hw* hw, uint16_t mbx_id);

// ---- parameter set-up ----

int32_t dravo_init_mbx_params_pf(dravo_hw* hw);
int32_t dravo_init_mbx_params_vf(dravo_hw* hw);
void dravo_upgrade_mbx_params_vf(dravo_hw* hw);
void dravo_init_mbx_params_pf_id(dravo_hw* hw, uint16_t mbx_id);
void dravo_upgrade_mbx_params_pf(dravo_hw* hw, uint16_t mbx_id);

// ---- implementations ----

int32_t dravo_release_mbx_lock_dummy(dravo_hw* hw, uint16_t mbx_id);
int32_t dravo_release_mbx_lock_vf(dravo_hw* hw, uint16_t mbx_id);
int32_t dravo_release_mbx_lock_pf(dravo_hw* hw, uint16_t mbx_id);
int32_t dravo_check_for_msg_vf(dravo_hw* hw, uint16_t mbx_id);
int32_t dravo_check_for_ack_vf(dravo_hw* hw, uint16_t mbx_id);
int32_t dravo_check_for_rst_vf(dravo_hw* hw, uint16_t mbx_id);
int32_t dravo_check_for_msg_pf(dravo_hw* hw, uint16_t mbx_id);
int32_t dravo_check_for_ack_pf(dravo_hw* hw, uint16_t mbx_id);
int32_t dravo_check_for_rst_pf(dravo_hw* hw, uint16_t mbx_id);
int32_t dravo_write_mbx_vf_legacy(dravo_hw* hw, uint32_t* msg, uint16_t size, uint16_t mbx_id);
int32_t dravo_write_mbx_vf(dravo_hw* hw, uint32_t* msg, uint16_t size, uint16_t mbx_id);
int32_t dravo_write_mbx_pf_legacy(dravo_hw* hw, uint32_t* msg, uint16_t size, uint16_t mbx_id);
int32_t dravo_write_mbx_pf(dravo_hw* hw, uint32_t* msg, uint16_t size, uint16_t mbx_id);
int32_t dravo_read_mbx_vf_legacy(dravo_hw* hw, uint32_t* msg, uint16_t size, uint16_t mbx_id);
int32_t dravo_read_mbx_vf(dravo_hw* hw, uint32_t* msg, uint16_t size, uint16_t mbx_id);
int32_t dravo_read_mbx_pf_legacy(dravo_hw* hw, uint32_t* msg, uint16_t size, uint16_t mbx_id);
int32_t dravo_read_mbx_pf(dravo_hw* hw, uint32_t* msg, uint16_t size, uint16_t mbx_id);
int32_t dravo_clear_mbx_pf(dravo_hw* hw, uint16_t mbx_id);
