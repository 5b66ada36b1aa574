// The chipset-LAN group's work around its external PHY and the Zeltan interconnect: leaving SMBus
// mode before the first PHY access, gating the automatic PHY configuration around resets, the
// post-reset sequences per generation, the extended configuration loaded from the NVM into the PHY,
// K1, Energy Efficient Ethernet, latency tolerance and OBFF, the jumbo-frame and lock-loss
// workarounds, the sleep and wake settings, and the group's link check that runs most of them when
// link comes up.
#pragma once

#include <cstdint>

#include "mell_type.h"

// ---- of the MAC group (mell_mokv.*), used here ----

void mell_gate_hw_phy_config_mokvlan(mell_hw* hw, bool gate);
void mell_copy_rx_addrs_to_phy_mokvlan(mell_hw* hw);
uint32_t mell_calc_rx_da_crc(const uint8_t address[6]);

// ---- EMI ----

mell_result __mell_access_emi_reg_locked(mell_hw* hw, uint16_t address, uint16_t* data, bool read);
mell_result mell_read_emi_reg_locked(mell_hw* hw, uint16_t addr, uint16_t* data);
mell_result mell_write_emi_reg_locked(mell_hw* hw, uint16_t addr, uint16_t data);
// The twelve-register tuning set (the caller holds the software flag); write errors are skipped.
void mell_write_emi_tuning_gormlan(mell_hw* hw);

// ---- first use, gating and resets ----

mell_result mell_init_phy_workarounds_gormlan(mell_hw* hw);
bool mell_phy_reachable_gormlan(mell_hw* hw);  // the PHY flag held
mell_result mell_set_mdio_slow_mode_rulo(mell_hw* hw);
void mell_toggle_lanphypc_gorm_wob(mell_hw* hw);
mell_result mell_post_phy_reset_mokvlan(mell_hw* hw);
mell_result mell_rulo_phy_workarounds_mokvlan(mell_hw* hw);
mell_result mell_xuv_phy_workarounds_mokvlan(mell_hw* hw);
mell_result mell_rulo_phy_tuning_workaround_mokvlan(mell_hw* hw);
mell_result mell_rulo_phy_powerdown_workaround_mokvlan(mell_hw* hw);
void mell_rux3_phy_powerdown_workaround_mokvlan(mell_hw* hw);

// ---- configuration from the NVM ----

mell_result mell_sw_lcd_config_mokvlan(mell_hw* hw);
mell_result mell_write_smbus_addr(mell_hw* hw);  // the PHY flag held
mell_result mell_oem_bits_config_mokvlan(mell_hw* hw, bool d0_state);

// ---- K1, EEE, latency tolerance and OBFF ----

mell_result mell_configure_k1_mokvlan(mell_hw* hw, bool k1_enable);  // the PHY flag held
mell_result mell_k1_gig_workaround_rulo(mell_hw* hw, bool link);
mell_result mell_k1_pll_workaround_gorm_wob(mell_hw* hw, bool link);
mell_result mell_k1_workaround_xuv(mell_hw* hw);
mell_result mell_set_eee_gormlan(mell_hw* hw);
mell_result mell_platform_pm_gorm_wob(mell_hw* hw, bool link);
uint64_t mell_ltr_to_ns(uint16_t value);
mell_result mell_set_obff_timer_gorm_wob(mell_hw* hw, uint32_t itr);

// ---- link check and workarounds ----

mell_result mell_check_for_copper_link_mokvlan(mell_hw* hw);
mell_result mell_xuv_jumbo_workaround_mokvlan(mell_hw* hw, bool enable);
void mell_set_zelt_lock_loss_workaround_mokvlan(mell_hw* hw, bool state);
bool mell_get_zelt_lock_loss_workaround_mokvlan(mell_hw* hw);
mell_result mell_zelt_lock_loss_workaround_mokvlan(mell_hw* hw);
void mell_gig_downshift_workaround_mokvlan(mell_hw* hw);

// ---- sleep and wake ----

void mell_suspend_workarounds_mokvlan(mell_hw* hw);
mell_result mell_resume_workarounds_gormlan(mell_hw* hw);
