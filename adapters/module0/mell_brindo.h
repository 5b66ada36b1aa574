// The Brindo family (MAC types 31 to 35): its MAC, PHY and link operations, the NVM parameters and
// lock, the per-section NVM checksums and protected blocks, the software/firmware resource
// semaphore, the thermal sensor and the bit-banged I2C engine.
#pragma once

#include "mell_type.h"

constexpr uint32_t MELL_MDIC = 0x00020;
constexpr uint32_t MELL_MDICNFG = 0x00E04;
constexpr uint32_t MELL_MDIO_EXTERNAL = 0x80000000;  // bit 31 of MDIC (types 31, 32) or MDICNFG (33 to 37)
constexpr uint32_t MELL_MDICNFG_COM_MDIO = 0x40000000;
// Each resource has two bits, one in the low half claimed by software and one in the high half
// claimed by firmware; mask 0x2 is paired with 0x20000.
constexpr uint32_t MELL_SW_FW_SYNC = 0x05B5C;
constexpr uint16_t MELL_SWFW_NVM = 0x1;
constexpr uint16_t MELL_SWFW_PHY0 = 0x2;
constexpr uint32_t MELL_I2CPARAMS = 0x0102C;
// mell_set_i2c_bb sets this bit; the transfer functions do not set it themselves.
constexpr uint32_t MELL_CTRL_EXT_I2C_ENA = 0x02000000;
constexpr uint32_t MELL_CTRL_EXT_SDP3_DATA = 0x00000080;
// The link mode is a two-bit field, so compare the masked value with the modes below. Testing a
// single bit is not enough, because SERDES (0x00C00000) contains the bits of both KX and SGMII.
constexpr uint32_t MELL_CTRL_EXT_LINK_MODE_MASK = 0x00C00000;
constexpr uint32_t MELL_CTRL_EXT_LINK_MODE_KX = 0x00400000;
constexpr uint32_t MELL_CTRL_EXT_LINK_MODE_SGMII = 0x00800000;
constexpr uint32_t MELL_CTRL_EXT_LINK_MODE_SERDES = 0x00C00000;
constexpr uint32_t MELL_PCS_CFG0 = 0x04200;
constexpr uint32_t MELL_THERMAL_TEMP = 0x08100;
constexpr uint32_t MELL_THERMAL_LOW = 0x08104;
constexpr uint32_t MELL_THERMAL_HIGH = 0x0810C;
// Bit 0 of the address byte carries the direction, and this is the write form. A read transfer ORs
// in 1 and sends 0xF9 after the repeated start.
constexpr uint8_t MELL_EMC_ADDRESS = 0xF8;

// ---- MAC, PHY and link ----

void mell_init_function_pointers_brindo(mell_hw* hw);
mell_result mell_init_mac_params_brindo(mell_hw* hw);
mell_result mell_init_phy_params_brindo(mell_hw* hw);
mell_result mell_detect_media_type_brindo(mell_hw* hw);
mell_result mell_set_sfp_media_type_brindo(mell_hw* hw);
mell_result mell_get_phy_id_brindo(mell_hw* hw);
mell_result mell_reset_mdicnfg_hespa(mell_hw* hw);

// The port's PHY is an external PHY behind SGMII.
bool mell_sgmii_active_brindo(mell_hw* hw);
// The SGMII PHY is reached over MDIO rather than I2C.
bool mell_sgmii_uses_mdio_brindo(mell_hw* hw);
mell_result mell_phy_hw_reset_sgmii_brindo(mell_hw* hw);
mell_result mell_read_phy_reg_sgmii_brindo(mell_hw* hw, uint32_t offset, uint16_t* data);
mell_result mell_write_phy_reg_sgmii_brindo(mell_hw* hw, uint32_t offset, uint16_t data);
mell_result mell_read_phy_reg_hespa(mell_hw* hw, uint32_t offset, uint16_t* data);
mell_result mell_write_phy_reg_hespa(mell_hw* hw, uint32_t offset, uint16_t data);
mell_result mell_initialize_M88E1512_phy(mell_hw* hw);
mell_result mell_initialize_M88E1543_phy(mell_hw* hw);
mell_result mell_get_cfg_done_brindo(mell_hw* hw);

mell_result mell_reset_hw_brindo(mell_hw* hw);
mell_result mell_reset_hw_hespa(mell_hw* hw);
mell_result mell_init_hw_brindo(mell_hw* hw);
mell_result mell_setup_copper_link_brindo(mell_hw* hw);
mell_result mell_setup_serdes_link_brindo(mell_hw* hw);
void mell_power_up_serdes_link_brindo(mell_hw* hw);
void mell_shutdown_serdes_link_brindo(mell_hw* hw);
mell_result mell_get_pcs_speed_and_duplex_brindo(mell_hw* hw, uint16_t* speed, uint16_t* duplex);
mell_result mell_check_for_link_brindo(mell_hw* hw);
mell_result mell_get_link_up_info_brindo(mell_hw* hw, uint16_t* speed, uint16_t* duplex);
mell_result mell_check_for_link_media_swap(mell_hw* hw);

mell_result mell_set_d0_lplu_state_brindo(mell_hw* hw, bool active);
mell_result mell_set_d0_lplu_state_hespa(mell_hw* hw, bool active);
mell_result mell_set_d3_lplu_state_hespa(mell_hw* hw, bool active);
mell_result mell_set_eee_pondo(mell_hw* hw, bool adv1g, bool adv100m);
mell_result mell_set_eee_ploda(mell_hw* hw, bool adv1g, bool adv100m);
mell_result mell_get_eee_status_ploda(mell_hw* hw, bool* lpi);

void mell_write_vfta_pondo(mell_hw* hw, uint32_t index, uint32_t value);
void mell_clear_vfta_pondo(mell_hw* hw);
void mell_config_collision_dist_brindo(mell_hw* hw);
mell_result mell_read_mac_addr_brindo(mell_hw* hw);
void mell_clear_hw_cntrs_brindo(mell_hw* hw);
void mell_set_pool_spoof_check_brindo(mell_hw* hw, bool enable, int pf);
void mell_set_pool_loopback_brindo(mell_hw* hw, bool enable);
void mell_set_pool_replication_brindo(mell_hw* hw, bool enable);
uint16_t mell_rx_buffer_size_from_code_hespa(uint32_t code);
mell_result __mell_access_emi_reg(mell_hw* hw, uint16_t address, uint16_t* data, bool read);
mell_result mell_read_emi_reg(mell_hw* hw, uint16_t address, uint16_t* data);

// ---- NVM, semaphore, thermal sensor and I2C ----

mell_result mell_acquire_swfw_sync_brindo(mell_hw* hw, uint16_t mask);
// Pairs with one successful acquire of the same mask. Claims do not nest: a second acquire of a
// bit by its own holder waits until it times out.
void mell_release_swfw_sync_brindo(mell_hw* hw, uint16_t mask);
// Must run before the checksum and LED functions, since they go through the read and write
// operations installed here and answer MELL_ERR_NVM while the pointer they need is null.
mell_result mell_init_nvm_params_brindo(mell_hw* hw);
mell_result mell_acquire_nvm_brindo(mell_hw* hw);
void mell_release_nvm_brindo(mell_hw* hw);
mell_result mell_valid_led_default_brindo(mell_hw* hw, uint16_t* data);
// first is the first word of a 64-word section, whose last word holds the checksum.
mell_result mell_validate_nvm_checksum_with_offset(mell_hw* hw, uint16_t first);
mell_result mell_update_nvm_checksum_with_offset(mell_hw* hw, uint16_t first);
mell_result mell_validate_nvm_checksum_hespa(mell_hw* hw);
mell_result mell_update_nvm_checksum_hespa(mell_hw* hw);
mell_result mell_validate_nvm_checksum_pondo(mell_hw* hw);
mell_result mell_update_nvm_checksum_pondo(mell_hw* hw);
mell_result mell_get_protected_blocks_zaltu(mell_hw* hw, mell_protected_block* blocks, uint16_t* count,
                                            uint32_t kind_mask, uint16_t* image, uint32_t image_words);
mell_result mell_get_protected_blocks_hespa(mell_hw* hw, mell_protected_block* blocks, uint16_t* count,
                                            uint32_t kind_mask, uint16_t* image, uint32_t image_words);
mell_result mell_get_protected_blocks_pondo(mell_hw* hw, mell_protected_block* blocks, uint16_t* count,
                                            uint32_t kind_mask, uint16_t* image, uint32_t image_words);
// The buffer in block must have room for size words. With a null image the words come from the
// device, otherwise from image, which holds image_words words.
mell_result mell_read_protected_block_pondo(mell_hw* hw, mell_protected_block* block, uint16_t* image,
                                            uint32_t image_words);
// With a null image the merged words are written to the device; otherwise they go into image and
// the device is only read.
mell_result mell_write_protected_block_pondo(mell_hw* hw, mell_protected_block* block, uint16_t* image,
                                             uint32_t image_words);

// Refreshes temperatures only; locations and thresholds come from the init function below. Both
// answer MELL_NOT_IMPLEMENTED except on function 0 of a Pondo.
mell_result mell_get_thermal_sensor_data_generic(mell_hw* hw);
mell_result mell_init_thermal_sensor_thresh_generic(mell_hw* hw);

// Both byte transfers claim MELL_SWFW_PHY0 themselves through the MAC operations, so do not call
// them while holding it. dev_addr is the eight-bit address with bit 0 clear.
mell_result mell_read_i2c_byte_generic(mell_hw* hw, uint8_t byte_offset, uint8_t dev_addr, uint8_t* data);
mell_result mell_write_i2c_byte_generic(mell_hw* hw, uint8_t byte_offset, uint8_t dev_addr, uint8_t data);
void mell_set_i2c_bb(mell_hw* hw);
void mell_i2c_start(mell_hw* hw);
void mell_i2c_stop(mell_hw* hw);
mell_result mell_clock_out_i2c_byte(mell_hw* hw, uint8_t data);
void mell_clock_in_i2c_byte(mell_hw* hw, uint8_t* data);
mell_result mell_clock_out_i2c_bit(mell_hw* hw, bool data);
void mell_clock_in_i2c_bit(mell_hw* hw, bool* data);
mell_result mell_get_i2c_ack(mell_hw* hw);
void mell_i2c_bus_clear(mell_hw* hw);
// i2cctl works both ways: the control word to change goes in, and the freshly read register comes
// out, ready for the next clock step.
mell_result mell_set_i2c_data(mell_hw* hw, uint32_t* i2cctl, bool data);
// Decodes a value already read and does not touch the hardware, so refresh i2cctl first.
bool mell_get_i2c_data(uint32_t* i2cctl);
void mell_raise_i2c_clk(mell_hw* hw, uint32_t* i2cctl);
void mell_lower_i2c_clk(mell_hw* hw, uint32_t* i2cctl);
