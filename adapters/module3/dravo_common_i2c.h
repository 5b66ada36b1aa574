// The I2C bus master of the 10G MACs: software drives the two lines of the module cage (and of the
// port expander and retimer of one embedded design) through one MAC register whose offset and bits
// come from the generation's register map. Byte reads and writes with their retries and bus
// recovery, module EEPROM reads and writes, and the combined protocol (16-bit register, 16-bit data
// and a checksum byte) of the retimer.
//
// The locked forms take the port's PHY semaphore bits (phy.phy_semaphore_mask) around a transfer;
// the unlocked forms are for callers that already hold them. Results: 0, DRAVO_ERR_SWFW_SYNC when
// the semaphore was not taken (no bus activity), DRAVO_ERR_I2C when the bus failed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dravo_type.h"

// 8-bit addresses of the module EEPROM pages: identification, diagnostics.
constexpr uint8_t DRAVO_I2C_EEPROM_DEV_ADDR = 0xA0;
constexpr uint8_t DRAVO_I2C_EEPROM_DEV_ADDR2 = 0xA2;

int32_t dravo_read_i2c_byte_generic(dravo_hw* hw, uint8_t byte_offset, uint8_t dev_addr, uint8_t* data);
int32_t dravo_read_i2c_byte_generic_unlocked(dravo_hw* hw, uint8_t byte_offset, uint8_t dev_addr, uint8_t* data);
int32_t dravo_write_i2c_byte_generic(dravo_hw* hw, uint8_t byte_offset, uint8_t dev_addr, uint8_t data);
int32_t dravo_write_i2c_byte_generic_unlocked(dravo_hw* hw, uint8_t byte_offset, uint8_t dev_addr, uint8_t data);

// The module EEPROM through the PHY slots read_i2c_byte / write_i2c_byte.
int32_t dravo_read_i2c_eeprom_generic(dravo_hw* hw, uint8_t byte_offset, uint8_t* eeprom_data);
int32_t dravo_write_i2c_eeprom_generic(dravo_hw* hw, uint8_t byte_offset, uint8_t eeprom_data);
int32_t dravo_read_i2c_sff8472_generic(dravo_hw* hw, uint8_t byte_offset, uint8_t* sff8472_data);

// Combined protocol: a read makes up to four attempts, a write up to two.
int32_t dravo_read_i2c_combined_generic(dravo_hw* hw, uint8_t addr, uint16_t reg, uint16_t* val);
int32_t dravo_read_i2c_combined_generic_unlocked(dravo_hw* hw, uint8_t addr, uint16_t reg, uint16_t* val);
int32_t dravo_write_i2c_combined_generic(dravo_hw* hw, uint8_t addr, uint16_t reg, uint16_t val);
int32_t dravo_write_i2c_combined_generic_unlocked(dravo_hw* hw, uint8_t addr, uint16_t reg, uint16_t val);

// Bus recovery: nine clock pulses with the data line released between two starts, then a stop.
void dravo_i2c_bus_clear(dravo_hw* hw);
