// Link set-up of the nerit generation: link-mode programming through AUTOC (protected against the
// manageability firmware's link state machine), the MAC pipeline reset, the link capabilities, and
// the three set-up strategies chosen per adapter: plain, multispeed fiber (10 Gb/s, falling back to
// 1 Gb/s with the module's rate select switched and the laser flapped) and GearSlip on backplanes.
// The multispeed-fiber, laser and rate-select operations are generic: other generations install
// them too.
#pragma once

#include <cstdint>

#include "dravo_nerit.h"
#include "dravo_type.h"

// AUTOC (0x042A0, dravo_common_fc.h): the link mode (bits 15:13) and the KR, KX and KX4 bits are
// named in dravo_nerit.h; bit 12 restarts auto-negotiation (dravo_common_led.h).
constexpr uint32_t DRAVO_AUTOC_LMS_INVERT = 0x8000;  // top bit of the link mode: flipped to restart the pipeline
// Link modes.
constexpr uint32_t DRAVO_LMS_1G_LINK_NO_AN = 0;
constexpr uint32_t DRAVO_LMS_10G_LINK_NO_AN = 1;
constexpr uint32_t DRAVO_LMS_1G_AN = 2;
constexpr uint32_t DRAVO_LMS_10G_SERIAL = 3;
constexpr uint32_t DRAVO_LMS_KX4_KX_KR = 4;
constexpr uint32_t DRAVO_LMS_1G_100M = 5;
constexpr uint32_t DRAVO_LMS_KX4_KX_KR_1G_AN = 6;
constexpr uint32_t DRAVO_LMS_KX4_KX_KR_SGMII = 7;
// AUTOC2 (dravo_nerit.h): bits 17:16 10 Gb/s serial interface (0x20000 SFI), bits 30:28 link
// disabled; bits 30 and 28 together stop the link on D3.
constexpr uint32_t DRAVO_AUTOC2_10G_SFI = 0x20000;
constexpr uint32_t DRAVO_AUTOC2_LINK_DISABLE_ON_D3 = 0x50000000;
// Partner ability (0x042B0, dravo_common_fc.h): bits 19:16 the auto-negotiation state.
constexpr uint32_t DRAVO_ANLP1_AN_STATE_MASK = 0x000F0000;
// ESDP: bit 3 transmit laser disable; bits 5 and 13 rate select data and direction.
constexpr uint32_t DRAVO_ESDP_TX_LASER_DISABLE = 0x8;
constexpr uint32_t DRAVO_ESDP_RATE_SELECT_DATA = 0x20;
constexpr uint32_t DRAVO_ESDP_RATE_SELECT_DIR = 0x2000;

// Fills the link slots by media, multispeed fiber and GearSlip.
void dravo_init_mac_link_ops_nerit(dravo_hw* hw);

int32_t dravo_setup_mac_link_nerit(dravo_hw* hw, uint32_t speed, bool wait);
int32_t dravo_setup_mac_link_multispeed_fiber(dravo_hw* hw, uint32_t speed, bool wait);
int32_t dravo_setup_mac_link_gearslip(dravo_hw* hw, uint32_t speed, bool wait);
int32_t dravo_get_link_capabilities_nerit(dravo_hw* hw, uint32_t* speed, bool* autoneg);

// AUTOC under the firmware's link state machine: the semaphore 0x8 is taken while LESM is enabled.
int32_t prot_autoc_read_nerit(dravo_hw* hw, bool* locked, uint32_t* autoc);
int32_t prot_autoc_write_nerit(dravo_hw* hw, uint32_t autoc, bool locked);
int32_t prot_autoc_read_generic(dravo_hw* hw, bool* locked, uint32_t* autoc);
int32_t prot_autoc_write_generic(dravo_hw* hw, uint32_t autoc, bool locked);

// Restarts the MAC link pipeline: 0, or -15 when the partner ability never shows auto-negotiation.
int32_t dravo_reset_pipeline_nerit(dravo_hw* hw);
int32_t dravo_start_mac_link_nerit(dravo_hw* hw, bool wait);
void dravo_stop_mac_link_on_d3_nerit(dravo_hw* hw);
// Whether the manageability firmware runs its own link state machine (EEPROM firmware pointers).
bool dravo_verify_lesm_fw_enabled_nerit(dravo_hw* hw);

void dravo_disable_tx_laser_multispeed_fiber(dravo_hw* hw);
void dravo_enable_tx_laser_multispeed_fiber(dravo_hw* hw);
void dravo_flap_tx_laser_multispeed_fiber(dravo_hw* hw);
void dravo_set_hard_rate_select_speed(dravo_hw* hw, uint32_t speed);
void dravo_set_soft_rate_select_speed(dravo_hw* hw, uint32_t speed);
