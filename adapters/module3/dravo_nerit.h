// The nerit generation (10G MAC with backplane, fiber, copper, QSFP and CX4 ports): its operation
// initialiser and its MAC operations: reset with the saved link settings, start (and the revision-0
// start), media type, physical layers, the analog core register, the PHY and SFP-module set-up, the
// shared I2C bus of the QSFP port, and the EEPROM path selection. Its
// link operations (AUTOC protection, multispeed fiber, GearSlip) are in dravo_nerit_link.h.
#pragma once

#include <cstdint>

#include "dravo_type.h"

// Registers.
constexpr uint32_t DRAVO_CORECTL = 0x14F10;    // analog core control: (reg << 8) | value
constexpr uint32_t DRAVO_AUTOC2 = 0x042A8;
constexpr uint32_t DRAVO_DTXTCPFLGL = 0x02F08;  // revision-0 start: cleared
constexpr uint32_t DRAVO_CORECTL_WRITE_CMD = 0x10000;
constexpr uint32_t DRAVO_ANALOG_WAIT_US = 10;

// AUTOC: bits 15:13 the link mode; further bits that name the physical layers.
constexpr uint32_t DRAVO_AUTOC_LMS_SHIFT = 13;
constexpr uint32_t DRAVO_AUTOC_LMS_MASK = 0x7u << DRAVO_AUTOC_LMS_SHIFT;
constexpr uint32_t DRAVO_AUTOC_1G_PMA_PMD = 0x200;        // bit 9
constexpr uint32_t DRAVO_AUTOC_10G_PMA_PMD_MASK = 0x180;  // bits 8:7
constexpr uint32_t DRAVO_AUTOC_10G_XAUI = 0x0;
constexpr uint32_t DRAVO_AUTOC_10G_KX4 = 0x80;
constexpr uint32_t DRAVO_AUTOC_10G_CX4 = 0x100;
constexpr uint32_t DRAVO_AUTOC_KR_SUPP = 0x10000;         // bit 16
constexpr uint32_t DRAVO_AUTOC_KX_SUPP = 0x40000000;      // bit 30
constexpr uint32_t DRAVO_AUTOC_KX4_SUPP = 0x80000000;     // bit 31
constexpr uint32_t DRAVO_AUTOC_LMS_KX4_KX_KR = 0x6000;    // link mode 3 in bits 15:13
// AUTOC2: bits 17:16 the 10G serial PMA/PMD, bits 30:28 cleared after a reset.
constexpr uint32_t DRAVO_AUTOC2_10G_SERIAL_PMA_PMD_MASK = 0x30000;
constexpr uint32_t DRAVO_AUTOC2_AFTER_RESET_CLEAR = 0x70000000;
constexpr uint32_t DRAVO_AUTOC2_UPPER_MASK = 0xFFFF0000;

// ESDP: the shared I2C bus of the QSFP port (request on SDP0, grant on SDP1).
constexpr uint32_t DRAVO_ESDP_SHARED_I2C_REQ = 0x1;
constexpr uint32_t DRAVO_ESDP_SHARED_I2C_GNT = 0x2;
constexpr uint32_t DRAVO_ESDP_SHARED_I2C_REQ_DIR = 0x100;
constexpr uint32_t DRAVO_ESDP_SHARED_I2C_KEEP = 0xFFFCFCFE;
constexpr uint32_t DRAVO_SHARED_I2C_POLLS = 200;  // 5 ms apart
constexpr uint32_t DRAVO_SHARED_I2C_POLL_MS = 5;

// Physical-layer bits of the generation.
constexpr uint32_t DRAVO_PHYSICAL_LAYER_10GBASE_KX4 = 0x80;
constexpr uint32_t DRAVO_PHYSICAL_LAYER_10GBASE_CX4 = 0x100;
constexpr uint32_t DRAVO_PHYSICAL_LAYER_1000BASE_KX = 0x200;
constexpr uint32_t DRAVO_PHYSICAL_LAYER_1000BASE_BX = 0x400;
constexpr uint32_t DRAVO_PHYSICAL_LAYER_10GBASE_KR = 0x800;
constexpr uint32_t DRAVO_PHYSICAL_LAYER_10GBASE_XAUI = 0x1000;

// Sizes of the generation.
constexpr uint32_t DRAVO_NERIT_MC_TBL_SIZE = 128;
constexpr uint32_t DRAVO_NERIT_VFT_TBL_SIZE = 128;
constexpr uint32_t DRAVO_NERIT_RAR_ENTRIES = 128;
constexpr uint32_t DRAVO_NERIT_RX_PB_SIZE = 512;
constexpr uint32_t DRAVO_NERIT_MAX_TX_QUEUES = 128;
constexpr uint32_t DRAVO_NERIT_MAX_RX_QUEUES = 128;
constexpr uint32_t DRAVO_NERIT_RESET_WAIT_MS = 50;
constexpr uint32_t DRAVO_NERIT_EERD_WORDS = 0x4000;  // the EERD path reaches the first 16,384 words

// EEPROM words: the firmware module pointer and its patch block's version.
constexpr uint16_t DRAVO_FW_PTR = 0x0F;
constexpr uint16_t DRAVO_FW_PATCH_PTR_OFFSET = 4;
constexpr uint16_t DRAVO_FW_PATCH_VERSION_OFFSET = 7;
constexpr uint16_t DRAVO_FW_MIN_PATCH_VERSION = 6;

int32_t dravo_init_ops_nerit(dravo_hw* hw);

int32_t dravo_reset_hw_nerit(dravo_hw* hw);
int32_t dravo_start_hw_nerit(dravo_hw* hw);
int32_t dravo_start_hw_rev_0_nerit(dravo_hw* hw);
uint32_t dravo_get_media_type_nerit(dravo_hw* hw);
uint32_t dravo_get_supported_physical_layer_nerit(dravo_hw* hw);
int32_t dravo_enable_rx_dma_nerit(dravo_hw* hw, uint32_t enable);
int32_t dravo_read_analog_reg8_nerit(dravo_hw* hw, uint32_t reg, uint8_t* value);
int32_t dravo_write_analog_reg8_nerit(dravo_hw* hw, uint32_t reg, uint8_t value);
int32_t dravo_init_phy_ops_nerit(dravo_hw* hw);
int32_t dravo_identify_phy_nerit(dravo_hw* hw);
int32_t dravo_read_i2c_byte_nerit(dravo_hw* hw, uint8_t offset, uint8_t device_address, uint8_t* data);
int32_t dravo_write_i2c_byte_nerit(dravo_hw* hw, uint8_t offset, uint8_t device_address, uint8_t data);
int32_t dravo_setup_copper_link_nerit(dravo_hw* hw, uint32_t speed, bool autoneg_wait_to_complete);
int32_t dravo_setup_sfp_modules_nerit(dravo_hw* hw);
int32_t dravo_verify_fw_version_nerit(dravo_hw* hw);

// EEPROM reads: the EERD path for an SPI EEPROM within its first 16,384 words, else the bit-bang path.
int32_t dravo_read_eeprom_nerit(dravo_hw* hw, uint16_t offset, uint16_t* data);
int32_t dravo_read_eeprom_buffer_nerit(dravo_hw* hw, uint16_t offset, uint16_t words, uint16_t* data);
