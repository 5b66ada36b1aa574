// The tovremlan MAC group (MAC type 18): a dual-port controller whose vorp PHY sits behind the Zeltan
// MAC-PHY interconnect. The PHYs, the NVM and the interconnect registers are shared with the
// manageability firmware through the resource bits of SW_FW_SYNC.
#pragma once

#include <cstdint>

#include "mell_brindo.h"
#include "mell_type.h"

constexpr uint32_t MELL_VORP_PHY_ID = 0x01410CA0;
// SW_FW_SYNC resources (software bit = mask, firmware bit = mask << 16) beyond the NVM (0x1) and
// port 0's PHY (0x2) of mell_brindo.h.
constexpr uint16_t MELL_SWFW_PHY1 = 0x4;
constexpr uint16_t MELL_SWFW_CSR = 0x8;

mell_result mell_init_mac_params_tovremlan(mell_hw* hw);
mell_result mell_init_nvm_params_tovremlan(mell_hw* hw);
mell_result mell_init_phy_params_tovremlan(mell_hw* hw);

// ---- resources ----
// 50 attempts 5 ms apart; -13 when the hardware semaphore or the resource cannot be had.
mell_result mell_acquire_swfw_sync_tovremlan(mell_hw* hw, uint16_t mask);
// Clears the resource bits once the hardware semaphore is held (a bounded number of attempts).
void mell_release_swfw_sync_tovremlan(mell_hw* hw, uint16_t mask);
mell_result mell_acquire_phy_tovremlan(mell_hw* hw);
void mell_release_phy_tovremlan(mell_hw* hw);
mell_result mell_acquire_nvm_tovremlan(mell_hw* hw);
void mell_release_nvm_tovremlan(mell_hw* hw);
mell_result mell_acquire_mac_csr_tovremlan(mell_hw* hw);
void mell_release_mac_csr_tovremlan(mell_hw* hw);

// ---- registers ----
// Interconnect registers under the CSR resource; only the low five bits of the offset count.
mell_result mell_read_zelt_reg_tovremlan(mell_hw* hw, uint32_t offset, uint16_t* data);
mell_result mell_write_zelt_reg_tovremlan(mell_hw* hw, uint32_t offset, uint16_t data);
// vorp registers by page << 5 | register; with mdic_workaround the page select is read back first.
mell_result mell_read_phy_reg_vorp_tovremlan(mell_hw* hw, uint32_t offset, uint16_t* data);
mell_result mell_write_phy_reg_vorp_tovremlan(mell_hw* hw, uint32_t offset, uint16_t data);

// ---- PHY ----
mell_result mell_get_cfg_done_tovremlan(mell_hw* hw);
void mell_power_down_phy_copper_tovremlan(mell_hw* hw);
mell_result mell_phy_force_speed_duplex_tovremlan(mell_hw* hw);
mell_result mell_get_cable_length_tovremlan(mell_hw* hw);
mell_result mell_cfg_on_link_up_tovremlan(mell_hw* hw);
mell_result mell_cfg_zelt_1000_tovremlan(mell_hw* hw);
mell_result mell_cfg_zelt_10_100_tovremlan(mell_hw* hw, uint16_t duplex);
mell_result mell_get_link_up_info_tovremlan(mell_hw* hw, uint16_t* speed, uint16_t* duplex);

// ---- NVM ----
// Forces bit 12 of word 0x19 and clears bits 9:6 of word 0x1B in `data`, the words from `offset`.
void mell_validate_nvm_bits_tovremlan(uint16_t offset, uint16_t words, uint16_t* data);
// Writes a copy of the caller's words with those bits forced; the caller's words stay.
mell_result mell_write_nvm_tovremlan(mell_hw* hw, uint16_t offset, uint16_t words, uint16_t* data);

// ---- MAC ----
mell_result mell_read_mac_addr_tovremlan(mell_hw* hw);
mell_result mell_reset_hw_tovremlan(mell_hw* hw);
mell_result mell_init_hw_tovremlan(mell_hw* hw);
void mell_initialize_hw_bits_tovremlan(mell_hw* hw);
void mell_clear_hw_cntrs_tovremlan(mell_hw* hw);
mell_result mell_setup_copper_link_tovremlan(mell_hw* hw);
mell_result mell_copper_link_setup_vorp_tovremlan(mell_hw* hw);
