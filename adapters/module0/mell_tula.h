// The tula MAC group (MAC types 4 to 8: tula, gantu and yorl; 6 and 8 are the later steppings):
// parameter set-ups, MAC reset, hardware initialisation, copper and fibre/SerDes link set-up,
// station address and counters.
#pragma once

#include "mell_type.h"

constexpr uint32_t MELL_EECD = 0x00010;
constexpr uint32_t MELL_EECD_SIZE_LARGE = 0x0200;  // 256-word Microwire part
constexpr uint32_t MELL_TULA_PHY_ID = 0x01410C20;

mell_result mell_init_mac_params_tula(mell_hw* hw);
mell_result mell_init_nvm_params_tula(mell_hw* hw);
mell_result mell_init_phy_params_tula(mell_hw* hw);

// Interrupts masked, units stopped, then the global reset: through register 0x4 on MAC types 6
// and 8, through the I/O window on the others.
mell_result mell_reset_hw_tula(mell_hw* hw);
// Receive addresses, multicast and VLAN tables, the PCI-X read byte count (types 4 and 5), link
// set-up, transmit descriptor control, counters. Answers the link set-up's result.
mell_result mell_init_hw_tula(mell_hw* hw);
mell_result mell_setup_copper_link_tula(mell_hw* hw);
mell_result mell_setup_fiber_serdes_link_tula(mell_hw* hw);
// The station address from NVM words 0-2; port 1 of a dual-port part flips bit 0 of the last byte.
mell_result mell_read_mac_addr_tula(mell_hw* hw);
void mell_clear_hw_cntrs_tula(mell_hw* hw);
// Powers the copper PHY down unless manageability keeps it powered.
void mell_power_down_phy_copper_tula(mell_hw* hw);

// MAC type 6: NVM word 7 with bit 15 set (and not 0xFFFF) selects the class-A PHY mode.
mell_result mell_set_phy_mode_tula(mell_hw* hw);
// The SerDes amplitude from NVM word 6 (0xFFFF: none) into PHY register 26.
mell_result mell_adjust_serdes_amplitude_tula(mell_hw* hw);
mell_result mell_set_vco_speed_tula(mell_hw* hw);
