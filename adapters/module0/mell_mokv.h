// The chipset-LAN MAC group (MAC types 19 to 30, twelve generations of the MAC inside the platform
// chipset with an external PHY behind the Zeltan interconnect): the installer and parameter
// set-ups, the software flag shared with firmware and hardware (EXTCNF_CTRL bit 5), the reset-block
// check, reset and initialisation, link set-up, low-power link-up, LEDs, receive addresses, the
// multicast table mirrored into the PHY's wake-up page and the statistics. The NVM in the platform
// flash is in mell_mokv_nvm.*, the PHY workarounds, link check and power management in
// mell_mokv_phy.*.
#pragma once

#include <cstdint>

#include "mell_type.h"

// MAC registers of the group.
constexpr uint32_t MELL_MOKV_CTRL = 0x00000;
constexpr uint32_t MELL_MOKV_STATUS = 0x00008;
constexpr uint32_t MELL_MOKV_EEC = 0x00010;
constexpr uint32_t MELL_MOKV_CTRL_EXT = 0x00018;
constexpr uint32_t MELL_MOKV_FEXTNVM3 = 0x0003C;
constexpr uint32_t MELL_MOKV_OBFF_CONTROL = 0x000F0;
constexpr uint32_t MELL_MOKV_EXTCNF_CTRL = 0x00F00;
constexpr uint32_t MELL_MOKV_EXTCNF_SIZE = 0x00F08;
constexpr uint32_t MELL_MOKV_PHY_CTRL = 0x00F10;
constexpr uint32_t MELL_MOKV_FWSM = 0x05B54;
constexpr uint32_t MELL_MOKV_SHRA_LOW = 0x05430;  // shared receive address n at + 8n (n >= 1, type 23)

constexpr uint32_t MELL_MOKV_CTRL_LANPHYPC_OVERRIDE = 0x00010000;
constexpr uint32_t MELL_MOKV_CTRL_LANPHYPC_VALUE = 0x00020000;
constexpr uint32_t MELL_MOKV_CTRL_RESET = 0x04000000;
constexpr uint32_t MELL_MOKV_CTRL_PHY_RESET = 0x80000000;
constexpr uint32_t MELL_MOKV_STATUS_LAN_INIT_DONE = 0x00000200;
constexpr uint32_t MELL_MOKV_STATUS_PHY_RESET_ASSERTED = 0x00000400;
constexpr uint32_t MELL_MOKV_CTRL_EXT_LANPHYPC_DONE = 0x00000004;
constexpr uint32_t MELL_MOKV_CTRL_EXT_FORCE_SMBUS = 0x00000800;
constexpr uint32_t MELL_MOKV_EXTCNF_SWFLAG = 0x00000020;
constexpr uint32_t MELL_MOKV_EXTCNF_GATE_PHY_CFG = 0x00000080;
constexpr uint32_t MELL_MOKV_FWSM_RESET_ALLOWED = 0x00000040;
constexpr uint32_t MELL_MOKV_FWSM_WLOCK_MASK = 0x00000380;  // receive-address write lock, bits 7-9
constexpr uint32_t MELL_MOKV_FWSM_WLOCK_SHIFT = 7;
constexpr uint32_t MELL_MOKV_FWSM_FW_VALID = 0x00008000;

// The PHY's wake-up page: the multicast table mirror at registers 128 and up, receive addresses at 16.
constexpr uint16_t MELL_MOKV_WAKEUP_MTA_REG = 128;
constexpr uint16_t MELL_MOKV_WAKEUP_RAR_REG = 16;

// The device ID (bit 0 ignored) of the FPGA evaluation board: the device-ID row with the
// KOP_TAMB_ROLE_FPGA_BOARD role.
bool mell_is_fpga_board_mokvlan(uint16_t device_id);

mell_result mell_init_mac_params_mokvlan(mell_hw* hw);
mell_result mell_init_phy_params_mokvlan(mell_hw* hw);
mell_result mell_init_phy_params_gormlan(mell_hw* hw);

// The software flag: -3 when it stays busy for 100 ms (nothing written) or does not read back set
// within 1,000 ms (cleared again).
mell_result mell_acquire_swflag_mokvlan(mell_hw* hw);
void mell_release_swflag_mokvlan(mell_hw* hw);
// 12 (reset blocked) at once with phy reset_disable, or when FWSM bit 6 stays clear over 31 reads.
mell_result mell_check_reset_block_mokvlan(mell_hw* hw);
mell_result mell_get_cfg_done_mokvlan(mell_hw* hw);
void mell_lan_init_done_mokvlan(mell_hw* hw);
mell_result mell_phy_hw_reset_mokvlan(mell_hw* hw);
// Sets (gate) or clears EXTCNF_CTRL bit 7 on type 23; other types are left alone.
void mell_gate_hw_phy_config_mokvlan(mell_hw* hw, bool gate);

mell_result mell_reset_hw_mokvlan(mell_hw* hw);
mell_result mell_init_hw_mokvlan(mell_hw* hw);
void mell_initialize_hw_bits_mokvlan(mell_hw* hw);
mell_result mell_get_bus_info_mokvlan(mell_hw* hw);
mell_result mell_setup_link_mokvlan(mell_hw* hw);
mell_result mell_setup_copper_link_mokvlan(mell_hw* hw);
mell_result mell_setup_copper_link_gorm_wob(mell_hw* hw);
mell_result mell_get_link_up_info_mokvlan(mell_hw* hw, uint16_t* speed, uint16_t* duplex);

mell_result mell_set_d0_lplu_state_mokvlan(mell_hw* hw, bool active);
mell_result mell_set_d3_lplu_state_mokvlan(mell_hw* hw, bool active);
mell_result mell_set_lplu_state_gormlan(mell_hw* hw, bool active);
void mell_power_down_phy_copper_mokvlan(mell_hw* hw);

bool mell_check_mng_mode_mokvlan(mell_hw* hw);
bool mell_check_mng_mode_gormlan(mell_hw* hw);
void mell_clear_hw_cntrs_mokvlan(mell_hw* hw);

mell_result mell_cleanup_led_mokvlan(mell_hw* hw);
mell_result mell_led_on_mokvlan(mell_hw* hw);
mell_result mell_led_off_mokvlan(mell_hw* hw);
mell_result mell_id_led_init_gormlan(mell_hw* hw);
mell_result mell_setup_led_gormlan(mell_hw* hw);
mell_result mell_cleanup_led_gormlan(mell_hw* hw);
mell_result mell_led_on_gormlan(mell_hw* hw);
mell_result mell_led_off_gormlan(mell_hw* hw);

// Receive addresses: entry 0 always in 0x5400/0x5404; shared entries under the software flag,
// verified by reading back (-3 when refused, locked or not taken).
mell_result mell_rar_set_gormblan(mell_hw* hw, uint8_t* address, uint32_t index);
mell_result mell_rar_set_gorm_wob(mell_hw* hw, uint8_t* address, uint32_t index);
// The generic update, then the table mirrored into the PHY's wake-up page 800.
void mell_update_mc_addr_list_gormblan(mell_hw* hw, uint8_t* addresses, uint32_t count);
void mell_copy_rx_addrs_to_phy_mokvlan(mell_hw* hw);
uint32_t mell_calc_rx_da_crc(const uint8_t address[6]);
