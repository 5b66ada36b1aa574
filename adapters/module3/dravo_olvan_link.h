// The olvan generation's link, flow control and module I2C: the MAC's link check and set-up through
// AUTOC and LINKS (with the nl PHY's link status on fibre ports), the link capabilities, the
// auto-negotiation restart, the pause thresholds and timers per traffic class, and the module EEPROM
// reads through the nl PHY's I2C bridge.
#pragma once

#include <cstdint>

#include "dravo_type.h"

// nl PHY registers (MDIO device 1): link status (bit 0 link up, latched: the first read clears the
// latched value), link fault (bit 0), and the I2C bridge: command (bits 15:8 the device address with
// the read bit, bits 7:0 the byte offset), status (bits 1:0: 3 in progress, 1 done), data (the byte
// in bits 15:8).
constexpr uint32_t DRAVO_NL_LINK_STATUS = 0xC79F;
constexpr uint32_t DRAVO_NL_LINK_FAULT = 0xC00C;
constexpr uint32_t DRAVO_NL_I2C_COMMAND = 0xC30A;
constexpr uint32_t DRAVO_NL_I2C_STATUS = 0xC30C;
constexpr uint32_t DRAVO_NL_I2C_DATA = 0xC30B;
constexpr uint16_t DRAVO_NL_I2C_STATUS_MASK = 0x3;
constexpr uint16_t DRAVO_NL_I2C_IN_PROGRESS = 0x3;
constexpr uint16_t DRAVO_NL_I2C_DONE = 0x1;

// The module EEPROM's pages on the I2C bus.
constexpr uint8_t DRAVO_I2C_EEPROM_DEV_ADDR_OLVAN = 0xA0;
constexpr uint8_t DRAVO_I2C_EEPROM_DEV_ADDR2_OLVAN = 0xA2;

// olvan's AUTOC link modes (bits 15:13) and advertisement bits, and its LINKS bits.
constexpr uint32_t DRAVO_AUTOC_LMS_SHIFT_OLVAN = 13;
constexpr uint32_t DRAVO_AUTOC_LMS_MASK_OLVAN = 0x7u << DRAVO_AUTOC_LMS_SHIFT_OLVAN;
constexpr uint32_t DRAVO_AUTOC_LMS_1G_LINK_NO_AN_OLVAN = 0;
constexpr uint32_t DRAVO_AUTOC_LMS_10G_LINK_NO_AN_OLVAN = 1;
constexpr uint32_t DRAVO_AUTOC_LMS_1G_AN_OLVAN = 2;
constexpr uint32_t DRAVO_AUTOC_LMS_KX4_AN_OLVAN = 4;
constexpr uint32_t DRAVO_AUTOC_LMS_KX4_AN_1G_AN_OLVAN = 6;
constexpr uint32_t DRAVO_AUTOC_KX_SUPP_OLVAN = 0x40000000;   // advertise 1 Gb/s
constexpr uint32_t DRAVO_AUTOC_KX4_SUPP_OLVAN = 0x80000000;  // advertise 10 Gb/s
constexpr uint32_t DRAVO_LINKS_SPEED_10G_OLVAN = 0x20000000;

// olvan's flow-control registers: the filter control's pause bits, and the per-class thresholds 8
// bytes apart.
constexpr uint32_t DRAVO_FCTRL_DPF_OLVAN = 0x2000;   // discard pause frames
constexpr uint32_t DRAVO_FCTRL_RPFCE_OLVAN = 0x4000; // priority flow control
constexpr uint32_t DRAVO_FCTRL_RFCE_OLVAN = 0x8000;  // receive flow control
constexpr uint32_t DRAVO_FCRT_STRIDE_OLVAN = 8;

int32_t dravo_check_mac_link_olvan(dravo_hw* hw, uint32_t* speed, bool* link_up, bool link_up_wait_to_complete);
int32_t dravo_setup_mac_link_olvan(dravo_hw* hw, uint32_t speed, bool autoneg_wait_to_complete);
int32_t dravo_setup_copper_link_olvan(dravo_hw* hw, uint32_t speed, bool autoneg_wait_to_complete);
int32_t dravo_get_link_capabilities_olvan(dravo_hw* hw, uint32_t* speed, bool* autoneg);
int32_t dravo_start_mac_link_olvan(dravo_hw* hw, bool autoneg_wait_to_complete);
int32_t dravo_validate_link_ready(dravo_hw* hw);
int32_t dravo_fc_enable_olvan(dravo_hw* hw);
int32_t dravo_read_i2c_phy_olvan(dravo_hw* hw, uint8_t dev_addr, uint8_t byte_offset, uint8_t* data);
int32_t dravo_read_i2c_eeprom_olvan(dravo_hw* hw, uint8_t byte_offset, uint8_t* eeprom_data);
int32_t dravo_read_i2c_sff8472_olvan(dravo_hw* hw, uint8_t byte_offset, uint8_t* sff8472_data);
