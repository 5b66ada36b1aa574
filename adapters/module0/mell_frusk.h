// The Frusk group (MAC type 38): a 2.5 Gb/s copper controller with an internal wyt PHY, its own
// semaphores, shadow RAM, and two ways to commit the shadow RAM to flash: through the firmware, or
// by erasing and programming the sector through the FLSW interface.
#pragma once

#include <cstdint>

#include "mell_type.h"

// Declares the controller's entry points together with the registers and bits its flash commit
// uses. A caller starts at mell_init_function_pointers_frusk, which installs the three init hooks;
// these in turn place many of the other functions in the operation tables of mell_hw. The FLSW
// constants form one sequence: a burst count, an opcode joined with a byte address, then the data,
// with the done bit polled before each command and the accepted bit checked after it.
constexpr uint32_t MELL_FRUSK_PHY_ID = 0x67C9DC00;
constexpr uint32_t MELL_FLSWCTL = 0x12048;
constexpr uint32_t MELL_FLSWDATA = 0x1204C;
constexpr uint32_t MELL_FLSWCNT = 0x12050;
// An opcode is ORed with a byte address into MELL_FLSWCTL, so an address has to stay below
// 0x1000000.
constexpr uint32_t MELL_FLSW_OP_WRITE = 0x1000000;
constexpr uint32_t MELL_FLSW_OP_ERASE = 0x2000000;
constexpr uint32_t MELL_FLSW_ACCEPTED = 0x10000000;
constexpr uint32_t MELL_FLSW_DONE = 0x40000000;
constexpr uint32_t MELL_FLSW_MAX_BURST = 4095;
constexpr uint32_t MELL_FLASH_SECURITY = 0x12114;
constexpr uint32_t MELL_FLASH_SECURITY_BLOCKED = 0x4;
constexpr uint32_t MELL_EECD_SEC1VAL = 0x2000000;  // flash sector 1 valid
constexpr uint32_t MELL_FWSM_FW_VALID = 0x8000;
// 2048 words of two bytes make 4096 bytes, the same as MELL_FRUSK_SECTOR1, so sector 1 begins
// directly after sector 0. If one constant changes, the other has to follow.
constexpr uint32_t MELL_FRUSK_SECTOR_WORDS = 2048;
constexpr uint32_t MELL_FRUSK_SECTOR1 = 0x1000;

void mell_init_function_pointers_frusk(mell_hw* hw);
mell_result mell_init_mac_params_frusk(mell_hw* hw);
mell_result mell_init_phy_params_frusk(mell_hw* hw);
mell_result mell_init_nvm_params_frusk(mell_hw* hw);

mell_result mell_get_hw_semaphore_frusk(mell_hw* hw);
mell_result mell_acquire_swfw_sync_frusk(mell_hw* hw, uint16_t mask);
void mell_release_swfw_sync_frusk(mell_hw* hw, uint16_t mask);
mell_result mell_acquire_nvm_frusk(mell_hw* hw);
void mell_release_nvm_frusk(mell_hw* hw);

mell_result mell_set_d0_lplu_state_frusk(mell_hw* hw, bool active);
mell_result mell_set_d3_lplu_state_frusk(mell_hw* hw, bool active);
mell_result mell_setup_copper_link_frusk(mell_hw* hw);
mell_result mell_reset_hw_frusk(mell_hw* hw);
mell_result mell_init_hw_frusk(mell_hw* hw);
mell_result mell_get_cfg_done_frusk(mell_hw* hw);
mell_result mell_set_eee_frusk(mell_hw* hw, bool adv2p5g, bool adv1g, bool adv100m);

mell_result mell_read_nvm_srrd_frusk(mell_hw* hw, uint16_t offset, uint16_t words, uint16_t* data);
mell_result mell_write_nvm_srwr_frusk(mell_hw* hw, uint16_t offset, uint16_t words, uint16_t* data);
mell_result mell_validate_nvm_checksum_frusk(mell_hw* hw);
mell_result mell_update_nvm_checksum_frusk(mell_hw* hw);
mell_result mell_valid_led_default_frusk(mell_hw* hw, uint16_t* data);
mell_result mell_update_flash_frusk(mell_hw* hw);
bool mell_get_flash_presence_frusk(mell_hw* hw);
mell_result mell_set_flsw_flash_burst_counter_frusk(mell_hw* hw, uint32_t count);
mell_result mell_write_erase_flash_command_frusk(mell_hw* hw, uint32_t opcode, uint32_t address);
mell_result mell_pool_flash_update_done_frusk(mell_hw* hw);
