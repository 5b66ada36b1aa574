// The gigabit shared code's API layer: the MAC type of a device ID, the set-up of the operation
// tables by layers (generic defaults, the group's installer, the group's initialisation), the
// initialisation wrappers and one wrapper per operation slot.
#pragma once

#include <cstdint>

#include "mell_type.h"

// ---- MAC type and set-up ----

// Sets mac.type from device_id: 0, or -5 for an unknown ID (the type is kept).
mell_result mell_set_mac_type(mell_hw* hw);
// Sets the MAC type, fills the tables and, with init_device, runs the four initialisations.
mell_result mell_setup_init_funcs(mell_hw* hw, bool init_device);

// Each of these four needs the tables filled by mell_setup_init_funcs. They return the slot's
// result, or -3 when the slot is empty.
mell_result mell_init_mac_params(mell_hw* hw);
// Also sets the default NVM write delay of 10 ms before the family's own code runs.
mell_result mell_init_nvm_params(mell_hw* hw);
// For the Brindo family, call this after the MAC initialisation, which finds the media type that
// decides whether there is a PHY to set up.
mell_result mell_init_phy_params(mell_hw* hw);
mell_result mell_init_mbx_params(mell_hw* hw);

// ---- the generic MAC filler and its null operations ----

void mell_init_mac_ops_generic(mell_hw* hw);
// The null operations fill slots that a family may leave alone. They do not touch the device, and
// those with a mell_result return success.
mell_result mell_null_ops_generic(mell_hw* hw);
void mell_null_mac_generic(mell_hw* hw);
// Does not write speed or duplex.
mell_result mell_null_link_info(mell_hw* hw, uint16_t* speed, uint16_t* duplex);
bool mell_null_mng_mode(mell_hw* hw);
void mell_null_update_mc(mell_hw* hw, uint8_t* addresses, uint32_t count);
void mell_null_write_vfta(mell_hw* hw, uint32_t index, uint32_t value);
mell_result mell_null_rar_set(mell_hw* hw, uint8_t* address, uint32_t index);
mell_result mell_null_mac_addr(mell_hw* hw);
mell_result mell_null_set_obff_timer(mell_hw* hw, uint32_t timer);

// ---- group installers (slot 0 of each table) ----

void mell_init_function_pointers_oket(mell_hw* hw);
// An installer expects mac.type to be set and the generic defaults to be in place, and it
// overrides some of them. mell_setup_init_funcs keeps that order.
void mell_init_function_pointers_rimba(mell_hw* hw);
void mell_init_function_pointers_tula(mell_hw* hw);
void mell_init_function_pointers_parv(mell_hw* hw);
void mell_init_function_pointers_dromi(mell_hw* hw);
void mell_init_function_pointers_tovremlan(mell_hw* hw);
void mell_init_function_pointers_mokvlan(mell_hw* hw);
// Installs just the four initialisation slots; the operations follow when those slots run.
void mell_init_function_pointers_brindo(mell_hw* hw);
void mell_init_function_pointers_yelk(mell_hw* hw);
void mell_init_function_pointers_frusk(mell_hw* hw);
void mell_init_function_pointers_vf(mell_hw* hw);

// ---- wrappers: the slot's result, or the empty-slot answer of each ----

mell_result mell_check_for_link(mell_hw* hw);
// An empty slot gives MELL_ERR_CONFIG for this wrapper and its neighbours down to
// mell_write_protected_blocks, apart from mell_write_nvm.
mell_result mell_reset_hw(mell_hw* hw);
mell_result mell_init_hw(mell_hw* hw);
mell_result mell_setup_link(mell_hw* hw);
mell_result mell_get_link_up_info(mell_hw* hw, uint16_t* speed, uint16_t* duplex);
mell_result mell_set_eee(mell_hw* hw, bool first, bool second, bool third);
mell_result mell_validate_nvm_checksum(mell_hw* hw);
mell_result mell_update_nvm_checksum(mell_hw* hw);
mell_result mell_read_nvm(mell_hw* hw, uint16_t offset, uint16_t words, uint16_t* data);
// An empty slot gives MELL_SUCCESS, with nothing written.
mell_result mell_write_nvm(mell_hw* hw, uint16_t offset, uint16_t words, uint16_t* data);
mell_result mell_get_protected_block_size(mell_hw* hw, mell_protected_block* block, uint16_t* image,
                                          uint32_t image_words);
mell_result mell_get_protected_blocks(mell_hw* hw, mell_protected_block* blocks, uint16_t* count, uint32_t kind_mask,
                                      uint16_t* image, uint32_t image_words);
mell_result mell_read_protected_blocks(mell_hw* hw, mell_protected_block* blocks, uint16_t count, uint16_t* image,
                                       uint32_t image_words);
mell_result mell_write_protected_blocks(mell_hw* hw, mell_protected_block* blocks, uint16_t count, uint16_t* image,
                                        uint32_t image_words);
// From here down, the wrappers with a mell_result that go through a slot treat an empty one as
// success, except mell_read_mac_addr.
mell_result mell_get_bus_info(mell_hw* hw);
mell_result mell_setup_led(mell_hw* hw);
mell_result mell_cleanup_led(mell_hw* hw);
mell_result mell_blink_led(mell_hw* hw);
mell_result mell_id_led_init(mell_hw* hw);
mell_result mell_led_on(mell_hw* hw);
mell_result mell_led_off(mell_hw* hw);
mell_result mell_validate_mdi_setting(mell_hw* hw);
mell_result mell_get_thermal_sensor_data(mell_hw* hw);
mell_result mell_init_thermal_sensor_thresh(mell_hw* hw);
// False when the slot is empty.
bool mell_check_mng_mode(mell_hw* hw);
mell_result mell_rar_set(mell_hw* hw, uint8_t* address, uint32_t index);
mell_result mell_set_obff_timer(mell_hw* hw, uint32_t timer);
mell_result mell_check_polarity(mell_hw* hw);
mell_result mell_check_reset_block(mell_hw* hw);
mell_result mell_acquire_phy(mell_hw* hw);
mell_result mell_cfg_on_link_up(mell_hw* hw);
mell_result mell_get_cable_length(mell_hw* hw);
mell_result mell_get_phy_info(mell_hw* hw);
mell_result mell_phy_hw_reset(mell_hw* hw);
mell_result mell_phy_sw_reset(mell_hw* hw);
// Initialise data before the call: an empty slot reports success without writing it.
mell_result mell_read_phy_reg(mell_hw* hw, uint32_t offset, uint16_t* data);
mell_result mell_write_phy_reg(mell_hw* hw, uint32_t offset, uint16_t data);
mell_result mell_set_d0_lplu_state(mell_hw* hw, bool active);
mell_result mell_set_d3_lplu_state(mell_hw* hw, bool active);
// The void wrappers do nothing when their slot is empty and give no sign of it.
void mell_clear_vfta(mell_hw* hw);
void mell_clear_hw_cntrs(mell_hw* hw);
void mell_config_collision_dist(mell_hw* hw);
void mell_shutdown_serdes_link(mell_hw* hw);
void mell_power_up_serdes_link(mell_hw* hw);
void mell_write_vfta(mell_hw* hw, uint32_t index, uint32_t value);
void mell_update_mc_addr_list(mell_hw* hw, uint8_t* addresses, uint32_t count);
void mell_get_mac_addr(mell_hw* hw, uint8_t* address);
void mell_release_phy(mell_hw* hw);
void mell_power_down_phy(mell_hw* hw);
void mell_reload_nvm(mell_hw* hw);
// The three PBA functions call the generic code directly, without a slot.
mell_result mell_read_pba_string(mell_hw* hw, uint8_t* pba_num, uint32_t pba_num_size);
mell_result mell_read_pba_length(mell_hw* hw, uint32_t* pba_num_size);
mell_result mell_read_pba_num(mell_hw* hw, uint32_t* pba_num);
// Uses the generic reader when the slot is empty.
mell_result mell_read_mac_addr(mell_hw* hw);
// Powers the PHY up and then runs the link set-up slot, whose result is discarded.
void mell_power_up_phy(mell_hw* hw);
// Calls the generic function directly (no slot).
mell_result mell_force_mac_fc(mell_hw* hw);
