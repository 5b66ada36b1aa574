// The oket MAC group (MAC type 1): the oldest gigabit MAC, a fibre port without a PHY, a 64-word
// Microwire EEPROM and the older register layout the register hooks translate. Parameter set-ups,
// bus information, MAC reset, hardware initialisation, link set-up, station address, LEDs and
// counters. Revision 2 turns memory-write-invalidate off around the reset and the receive-address
// set-up.
#pragma once

#include "mell_type.h"

constexpr uint8_t MELL_OKET_MWI_REVISION = 2;  // the PCI revision that needs the MWI steps

mell_result mell_init_mac_params_oket(mell_hw* hw);
mell_result mell_init_nvm_params_oket(mell_hw* hw);
// No PHY: the type only. Always 0.
mell_result mell_init_phy_params_oket(mell_hw* hw);

// PCI, speed and width unknown. Always 0.
mell_result mell_get_bus_info_oket(mell_hw* hw);
// Interrupts masked, units stopped, the global reset and the NVM reload. Always 0.
mell_result mell_reset_hw_oket(mell_hw* hw);
// VLAN, receive addresses, multicast table, link set-up, counters; the link set-up's result.
mell_result mell_init_hw_oket(mell_hw* hw);
// Default flow control without transmit pause, the media's link, the pause frame registers and
// the receive thresholds.
mell_result mell_setup_link_oket(mell_hw* hw);
// The station address from NVM words 0-2.
mell_result mell_read_mac_addr_oket(mell_hw* hw);
// Receive address entry n; an all-zero address is left invalid. Always 0.
mell_result mell_rar_set_oket(mell_hw* hw, uint8_t* address, uint32_t index);
// The LED hangs on software pin 0: driven high is on, driven low is off. Always 0.
mell_result mell_led_on_oket(mell_hw* hw);
mell_result mell_led_off_oket(mell_hw* hw);
void mell_clear_hw_cntrs_oket(mell_hw* hw);
