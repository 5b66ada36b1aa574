// IEEE 802.3x pause of the 10G MACs: the requested mode advertised to the link partner, the mode
// resolved from both sides' advertisements after auto-negotiation, and the resolved mode with the
// receive-buffer water marks and pause timers programmed into the MAC.
#pragma once

#include <cstdint>

#include "dravo_type.h"

// Flow-control modes (fc.requested_mode, fc.current_mode). Bit 1 set: this side sends pause frames.
constexpr uint32_t DRAVO_FC_NONE = 0;
constexpr uint32_t DRAVO_FC_RX_PAUSE = 1;
constexpr uint32_t DRAVO_FC_TX_PAUSE = 2;
constexpr uint32_t DRAVO_FC_FULL = 3;
constexpr uint32_t DRAVO_FC_DEFAULT = 6;  // becomes full at set-up
constexpr uint32_t DRAVO_FC_SENDS_PAUSE = 0x2;

// MAC flow control: bit 1 discard pause frames, bit 3 receive pause enable; bits 11:2 the field.
constexpr uint32_t DRAVO_MFLCN = 0x04294;
constexpr uint32_t DRAVO_MFLCN_DPF = 0x2;
constexpr uint32_t DRAVO_MFLCN_RFCE = 0x8;
constexpr uint32_t DRAVO_MFLCN_FIELD = 0xFFC;
// Flow-control configuration: bit 3 transmit pause enable; bits 4:3 the field.
constexpr uint32_t DRAVO_FCCFG = 0x03D00;
constexpr uint32_t DRAVO_FCCFG_TFCE_802_3X = 0x8;
constexpr uint32_t DRAVO_FCCFG_TFCE_FIELD = 0x18;
// Per traffic class (+ 4 i): receive thresholds low and high; pause timers two classes per register.
constexpr uint32_t DRAVO_FCRTL_BASE = 0x03220;
constexpr uint32_t DRAVO_FCRTH_BASE = 0x03260;
constexpr uint32_t DRAVO_FCRT_ENABLE = 0x80000000;
constexpr uint32_t DRAVO_FCTTV_BASE = 0x03200;
constexpr uint32_t DRAVO_FCTTV_COUNT = 4;
constexpr uint32_t DRAVO_FCRTV = 0x032A0;  // pause refresh threshold
constexpr uint32_t DRAVO_FC_BUFFER_MARGIN = 0x6000;

// 1G PCS: link control (bit 18 auto-negotiation timeout enable), link status (bit 16 done, bit 18
// timed out), advertisement and link partner ability (0x80 symmetric, 0x100 asymmetric pause).
constexpr uint32_t DRAVO_PCS1GLCTL = 0x04208;
constexpr uint32_t DRAVO_PCS1GLSTA = 0x0420C;
constexpr uint32_t DRAVO_PCS1GANA = 0x04218;
constexpr uint32_t DRAVO_PCS1GANLP = 0x0421C;
constexpr uint32_t DRAVO_PCS1GLCTL_AN_1G_TIMEOUT_EN = 0x40000;
constexpr uint32_t DRAVO_PCS1GLSTA_AN_COMPLETE = 0x10000;
constexpr uint32_t DRAVO_PCS1GLSTA_AN_TIMED_OUT = 0x40000;
constexpr uint32_t DRAVO_PCS1GANA_SYM_PAUSE = 0x80;
constexpr uint32_t DRAVO_PCS1GANA_ASM_PAUSE = 0x100;
// Backplane: auto-negotiation control (bits 28/29 symmetric/asymmetric pause), the partner's first
// ability word (bits 10/11), link status bit 31 (auto-negotiation complete) and the second link
// status (bit 6: the partner takes part in auto-negotiation).
constexpr uint32_t DRAVO_AUTOC = 0x042A0;
constexpr uint32_t DRAVO_ANLP1 = 0x042B0;
constexpr uint32_t DRAVO_LINKS2 = 0x04324;
constexpr uint32_t DRAVO_AUTOC_SYM_PAUSE = 0x10000000;
constexpr uint32_t DRAVO_AUTOC_ASM_PAUSE = 0x20000000;
constexpr uint32_t DRAVO_ANLP1_SYM_PAUSE = 0x400;
constexpr uint32_t DRAVO_ANLP1_ASM_PAUSE = 0x800;
constexpr uint32_t DRAVO_LINKS_KX_AN_COMP = 0x80000000;
constexpr uint32_t DRAVO_LINKS2_AN_SUPPORTED = 0x40;
// Copper: the PHY's auto-negotiation advertisement and partner registers (MDIO device 7).
constexpr uint32_t DRAVO_MDIO_AUTO_NEG_ADVT = 0x10;
constexpr uint32_t DRAVO_MDIO_AUTO_NEG_LP = 0x13;
constexpr uint32_t DRAVO_TAF_SYM_PAUSE = 0x400;
constexpr uint32_t DRAVO_TAF_ASM_PAUSE = 0x800;

int32_t dravo_setup_fc_generic(dravo_hw* hw);
void dravo_fc_autoneg(dravo_hw* hw);
int32_t dravo_fc_enable_generic(dravo_hw* hw);
// The settings flow control is enabled with: a pause time, and for a mode that sends pause frames a
// low water mark below each high one that is set. DRAVO_ERR_INVALID_LINK_SETTINGS (a bad mark logged
// under the caller's name) otherwise.
int32_t dravo_fc_check_settings(dravo_hw* hw, const char* caller);
// Sets the receive-pause bit in *rx_control and the 802.3x transmit-pause field in *fccfg as the
// current mode asks; false for a mode that is none of the four.
bool dravo_fc_mode_bits(uint32_t mode, uint32_t rx_pause_bit, uint32_t* rx_control, uint32_t* fccfg);
// A traffic class's low and high water thresholds with their enable bits: true when the current mode
// sends pause frames and the class has a high water mark, else false (*low and *high untouched).
bool dravo_fc_water_thresholds(const dravo_hw* hw, uint32_t tc, uint32_t* low, uint32_t* high);
// The pause time in every transmit timer and half of it as the refresh threshold.
void dravo_fc_write_pause_timers(dravo_hw* hw);
// Resolves fc.current_mode from the two advertisement words; 0, or -27 when either word is 0.
int32_t dravo_negotiate_fc(dravo_hw* hw, uint32_t local, uint32_t partner, uint32_t local_sym, uint32_t local_asym,
                           uint32_t partner_sym, uint32_t partner_asym);
int32_t dravo_fc_autoneg_fiber(dravo_hw* hw);
int32_t dravo_fc_autoneg_backplane(dravo_hw* hw);
int32_t dravo_fc_autoneg_copper(dravo_hw* hw);
bool dravo_device_supports_autoneg_fc(dravo_hw* hw);
