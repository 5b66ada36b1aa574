// Generic link and flow control of the gigabit shared code: link set-up with the 802.3x pause
// settings, the copper, fibre and internal-serdes link checks, the flow-control resolution after
// autonegotiation, speed and duplex read-back and the collision distance.
#pragma once

#include <cstdint>

#include "mell_type.h"

// ---- MAC registers and bits of the link code ----

constexpr uint32_t MELL_CTRL_FD = 0x00000001;        // full duplex
constexpr uint32_t MELL_CTRL_LRST = 0x00000008;      // link reset
constexpr uint32_t MELL_CTRL_SLU = 0x00000040;       // set link up
constexpr uint32_t MELL_CTRL_SIGNAL = 0x00080000;    // fibre signal detect input
constexpr uint32_t MELL_CTRL_RFCE = 0x08000000;      // receive flow control enable
constexpr uint32_t MELL_CTRL_TFCE = 0x10000000;      // transmit flow control enable
constexpr uint32_t MELL_STATUS_FD = 0x00000001;
constexpr uint32_t MELL_STATUS_LU = 0x00000002;
constexpr uint32_t MELL_STATUS_SPEED_100 = 0x00000040;
constexpr uint32_t MELL_STATUS_SPEED_1000 = 0x00000080;
constexpr uint32_t MELL_STATUS_SPEED_2500 = 0x00400000;  // MAC type 38 only

constexpr uint32_t MELL_FCAL = 0x00028;
constexpr uint32_t MELL_FCAH = 0x0002C;
constexpr uint32_t MELL_FCT = 0x00030;
constexpr uint32_t MELL_FCTTV = 0x00170;
constexpr uint32_t MELL_TXCW = 0x00178;
constexpr uint32_t MELL_RXCW = 0x00180;
constexpr uint32_t MELL_TCTL = 0x00400;
constexpr uint32_t MELL_FCRTL = 0x02160;
constexpr uint32_t MELL_FCRTH = 0x02168;
constexpr uint32_t MELL_PCS_LCTL = 0x04208;
constexpr uint32_t MELL_PCS_LSTAT = 0x0420C;
constexpr uint32_t MELL_PCS_ANADV = 0x04218;
constexpr uint32_t MELL_PCS_LPAB = 0x0421C;

constexpr uint32_t MELL_TXCW_ANE = 0x80000000;     // autonegotiation enable
constexpr uint32_t MELL_RXCW_IV = 0x08000000;      // invalid code word
constexpr uint32_t MELL_RXCW_C = 0x20000000;       // /C/ ordered sets received
constexpr uint32_t MELL_RXCW_SYNCH = 0x40000000;   // synchronised
constexpr uint32_t MELL_FCRTL_XONE = 0x80000000;   // send XON
constexpr uint32_t MELL_PCS_LSTAT_AN_COMPLETE = 0x00010000;
constexpr uint32_t MELL_PCS_LCTL_FORCE_FC = 0x00000080;

constexpr uint16_t MELL_HALF_DUPLEX = 1;
constexpr uint16_t MELL_FULL_DUPLEX = 2;

// ---- flow control ----

mell_result mell_setup_link_generic(mell_hw* hw);
// requested_mode from NVM word 0x0F bits 13:12 (full when the read fails; the failure is returned).
mell_result mell_set_default_fc_generic(mell_hw* hw);
mell_result mell_set_fc_watermarks_generic(mell_hw* hw);
mell_result mell_commit_fc_settings_generic(mell_hw* hw);
mell_result mell_force_mac_fc_generic(mell_hw* hw);
mell_result mell_config_fc_after_link_up_generic(mell_hw* hw);

// ---- link checks and set-up ----

mell_result mell_check_for_copper_link_generic(mell_hw* hw);
mell_result mell_check_for_fiber_link_generic(mell_hw* hw);
mell_result mell_check_for_serdes_link_generic(mell_hw* hw);
mell_result mell_setup_fiber_serdes_link_generic(mell_hw* hw);
mell_result mell_poll_fiber_serdes_link_generic(mell_hw* hw);

// ---- speed, duplex and collision distance ----

mell_result mell_get_speed_and_duplex_copper_generic(mell_hw* hw, uint16_t* speed, uint16_t* duplex);
// Speed and duplex from STATUS, logged under the caller's name.
void mell_speed_and_duplex_from_status(mell_hw* hw, const char* function, uint16_t* speed, uint16_t* duplex);
mell_result mell_get_speed_and_duplex_fiber_serdes_generic(mell_hw* hw, uint16_t* speed, uint16_t* duplex);
void mell_config_collision_dist_generic(mell_hw* hw);
