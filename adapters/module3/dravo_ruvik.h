// The Ruvik generation's operation set: the Sarvo set with the operations that on this generation go
// through the firmware (media type, physical layer, link, flow control, receive disable, EEE, the
// PHY operations and the shadow-RAM EEPROM operations).
#pragma once

#include <cstdint>

#include "dravo_type.h"

struct dravo_aci_set_phy_cfg_data;

// The FPGA platform of the generation (the identity row with the FPGA role).
constexpr uint16_t DRAVO_DEV_ID_RUVIK_FPGA = 0x30A5;

// Registers the operations read.
constexpr uint32_t DRAVO_RUVIK_RXCTRL = 0x03000;       // bit 0: receive enabled
constexpr uint32_t DRAVO_RUVIK_LOOPBACK = 0x08220;     // bit 0: the loopback receive disable clears
constexpr uint32_t DRAVO_RUVIK_GLNVM_GENS = 0xB6100;   // bits 5-7: the shadow-RAM size exponent
constexpr uint32_t DRAVO_RUVIK_SR_SIZE_SHIFT = 5;
constexpr uint32_t DRAVO_RUVIK_SR_SIZE_MASK = 0x7;
constexpr uint16_t DRAVO_RUVIK_SR_WORDS_BASE = 512;

// The receive-disable command and the shadow-RAM words the checksum reads.
constexpr uint16_t DRAVO_ACI_OPC_DISABLE_RXEN = 0x000C;
constexpr uint16_t DRAVO_RUVIK_SR_CHECKSUM_WORD = 0x3F;
constexpr uint16_t DRAVO_RUVIK_SR_SKIP_PTR_1 = 0x2F;
constexpr uint16_t DRAVO_RUVIK_SR_SKIP_PTR_2 = 0x3E;
constexpr uint16_t DRAVO_RUVIK_SR_SKIP_WORDS = 512;
constexpr uint16_t DRAVO_RUVIK_CHECKSUM_BASE = 0xBABA;

int32_t dravo_init_ops_Ruvik(dravo_hw* hw);

// MAC operations.
uint32_t dravo_get_media_type_Ruvik(dravo_hw* hw);
uint32_t dravo_get_supported_physical_layer_Ruvik(dravo_hw* hw);
int32_t dravo_setup_link_Ruvik(dravo_hw* hw, uint32_t speed, bool autoneg_wait_to_complete);
int32_t dravo_check_link_Ruvik(dravo_hw* hw, uint32_t* speed, bool* link_up, bool link_up_wait_to_complete);
int32_t dravo_get_link_capabilities_Ruvik(dravo_hw* hw, uint32_t* speed, bool* autoneg);
int32_t dravo_setup_fc_Ruvik(dravo_hw* hw);
int32_t dravo_set_phy_cfg_pause(dravo_hw* hw, dravo_aci_set_phy_cfg_data* cfg, uint32_t fc_mode);
void dravo_fc_autoneg_Ruvik(dravo_hw* hw);
void dravo_disable_rx_Ruvik(dravo_hw* hw);
int32_t dravo_aci_disable_rxen(dravo_hw* hw);
int32_t dravo_setup_eee_Ruvik(dravo_hw* hw, bool enable_eee);

// PHY operations.
int32_t dravo_init_phy_ops_Ruvik(dravo_hw* hw);
int32_t dravo_identify_phy_Ruvik(dravo_hw* hw);
int32_t dravo_identify_module_Ruvik(dravo_hw* hw);
int32_t dravo_reset_phy_Ruvik(dravo_hw* hw);
int32_t dravo_setup_phy_link_Ruvik(dravo_hw* hw);
int32_t dravo_get_phy_firmware_version_Ruvik(dravo_hw* hw, uint16_t* firmware_version);
int32_t dravo_read_i2c_sff8472_Ruvik(dravo_hw* hw, uint8_t byte_offset, uint8_t* sff8472_data);
int32_t dravo_read_i2c_eeprom_Ruvik(dravo_hw* hw, uint8_t byte_offset, uint8_t* eeprom_data);
int32_t dravo_write_i2c_eeprom_Ruvik(dravo_hw* hw, uint8_t byte_offset, uint8_t eeprom_data);
int32_t dravo_check_overtemp_Ruvik(dravo_hw* hw);
int32_t dravo_set_phy_power_Ruvik(dravo_hw* hw, bool on);
int32_t dravo_enter_lplu_Ruvik(dravo_hw* hw);

// EEPROM operations on the shadow RAM.
int32_t dravo_init_eeprom_params_Ruvik(dravo_hw* hw);
int32_t dravo_read_ee_aci_Ruvik(dravo_hw* hw, uint16_t offset, uint16_t* data);
int32_t dravo_read_ee_aci_buffer_Ruvik(dravo_hw* hw, uint16_t offset, uint16_t words, uint16_t* data);
int32_t dravo_write_ee_aci_Ruvik(dravo_hw* hw, uint16_t offset, uint16_t data);
int32_t dravo_write_ee_aci_buffer_Ruvik(dravo_hw* hw, uint16_t offset, uint16_t words, uint16_t* data);
int32_t dravo_calc_eeprom_checksum_Ruvik(dravo_hw* hw);
int32_t dravo_update_eeprom_checksum_Ruvik(dravo_hw* hw);
int32_t dravo_validate_eeprom_checksum_Ruvik(dravo_hw* hw, uint16_t* checksum_val);
