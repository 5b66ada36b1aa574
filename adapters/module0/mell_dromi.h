// The dromi MAC family (MAC types 13 to 17: dromi and pelvo, two-port parts with a rux PHY and an SPI
// EEPROM shared under the software semaphore; nuvet, kesso and corla, single-port parts whose PHY
// and NVM are owned through EXTCNF_CTRL and whose NVM may be a flash behind a shadow RAM):
// parameter set-ups, semaphores, the serdes link state machine, resets, NVM writes and checksum
// commit, and low-power link-up.
#pragma once

#include <cstdint>

#include "mell_type.h"

constexpr uint32_t MELL_DROMI_PHY_ID = 0x02A80380;
constexpr uint32_t MELL_NUVET_PHY_ID = 0x01410CC0;
constexpr uint32_t MELL_KESSO_PHY_ID = 0x01410CB1;
constexpr uint32_t MELL_KESSO_PHY_ID_B = 0x01410CD0;

// Serdes link states of mac.serdes_link_state.
constexpr uint32_t MELL_SERDES_LINK_DOWN = 0;
constexpr uint32_t MELL_SERDES_LINK_AN_PROG = 1;
constexpr uint32_t MELL_SERDES_LINK_AN_UP = 2;
constexpr uint32_t MELL_SERDES_LINK_FORCED_UP = 3;

mell_result mell_init_mac_params_dromi(mell_hw* hw);
mell_result mell_init_nvm_params_dromi(mell_hw* hw);
mell_result mell_init_phy_params_dromi(mell_hw* hw);
mell_result mell_get_phy_id_dromi(mell_hw* hw);

// ---- semaphores ----
mell_result mell_get_hw_semaphore_dromi(mell_hw* hw);
void mell_put_hw_semaphore_dromi(mell_hw* hw);
mell_result mell_get_hw_semaphore_nuvet(mell_hw* hw);
void mell_put_hw_semaphore_nuvet(mell_hw* hw);
mell_result mell_get_hw_semaphore_kesso(mell_hw* hw);
void mell_put_hw_semaphore_kesso(mell_hw* hw);
mell_result mell_acquire_nvm_dromi(mell_hw* hw);
void mell_release_nvm_dromi(mell_hw* hw);

// ---- link ----
mell_result mell_check_for_serdes_link_dromi(mell_hw* hw);
mell_result mell_setup_fiber_serdes_link_dromi(mell_hw* hw);
mell_result mell_setup_copper_link_dromi(mell_hw* hw);
mell_result mell_setup_link_dromi(mell_hw* hw);

// ---- reset, init, filters, counters, LEDs ----
mell_result mell_reset_hw_dromi(mell_hw* hw);
mell_result mell_init_hw_dromi(mell_hw* hw);
void mell_initialize_hw_bits_dromi(mell_hw* hw);
// The part of the hardware initialisation the dromi family and the tovremlan group share: the
// identification LED (a failure only logged), the VLAN filter, `rar_count` receive addresses and the
// multicast table zeroed; the log lines under the caller's name.
void mell_init_filters_dromi(mell_hw* hw, const char* caller, uint16_t rar_count);
void mell_clear_vfta_dromi(mell_hw* hw);
mell_result mell_read_mac_addr_dromi(mell_hw* hw);
void mell_clear_hw_cntrs_dromi(mell_hw* hw);
mell_result mell_led_on_kesso(mell_hw* hw);
bool mell_check_mng_mode_kesso(mell_hw* hw);
// True when the PHY looks hung (receive error counter and register 10 all ones).
bool mell_check_phy_kesso(mell_hw* hw);
bool mell_get_laa_state_dromi(mell_hw* hw);
void mell_set_laa_state_dromi(mell_hw* hw, bool state);

// ---- PHY power ----
mell_result mell_set_d0_lplu_state_dromi(mell_hw* hw, bool active);
mell_result mell_set_d0_lplu_state_kesso(mell_hw* hw, bool active);
mell_result mell_set_d3_lplu_state_kesso(mell_hw* hw, bool active);
void mell_power_down_phy_copper_dromi(mell_hw* hw);
mell_result mell_get_cfg_done_dromi(mell_hw* hw);

// ---- NVM ----
// Forces the protected bits of words 0x19, 0x1B and (flash NVM) 0x4A in `data`, the words from
// NVM word `offset`.
void mell_validate_nvm_bits_dromi(mell_hw* hw, uint16_t offset, uint16_t words, uint16_t* data);
// Writes a copy of the caller's words with the protected bits forced; the caller's words stay.
mell_result mell_write_nvm_dromi(mell_hw* hw, uint16_t offset, uint16_t words, uint16_t* data);
mell_result mell_write_nvm_eewr_dromi(mell_hw* hw, uint16_t offset, uint16_t words, uint16_t* data);
mell_result mell_update_nvm_checksum_dromi(mell_hw* hw);
mell_result mell_validate_nvm_checksum_dromi(mell_hw* hw);
mell_result mell_fix_nvm_checksum_dromi(mell_hw* hw);
mell_result mell_valid_led_default_dromi(mell_hw* hw, uint16_t* data);
