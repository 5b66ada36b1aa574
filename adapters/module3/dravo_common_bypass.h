// The bypass controller of the nerit and Tovik bypass adapters, reached over a bit-banged serial line
// on the software-definable pins: a 32-bit command goes out most significant bit first while a 32-bit
// answer comes back; on top of it a verified register update and a byte read of the controller's
// EEPROM.
#pragma once

#include <cstdint>

#include "dravo_type.h"

// Command word: bits 31:30 the register (0 status and control, 2 the controller's EEPROM; 1 and 3
// others), bit 29 write enable; for the EEPROM, bits 15:8 the address and bits 7:0 the data.
constexpr uint32_t DRAVO_BYPASS_CMD_MASK = 0xC0000000;
constexpr uint32_t DRAVO_BYPASS_CMD_SHIFT = 30;
constexpr uint32_t DRAVO_BYPASS_WRITE = 0x20000000;
constexpr uint32_t DRAVO_BYPASS_CTL0 = 0x00000000;
constexpr uint32_t DRAVO_BYPASS_CTL1 = 0x40000000;
constexpr uint32_t DRAVO_BYPASS_EEPROM = 0x80000000;
constexpr uint32_t DRAVO_BYPASS_ADDR_SHIFT = 8;
constexpr uint32_t DRAVO_BYPASS_ADDR_MASK = 0xFF;
// A status answer: bit 2 or 3 tells it is current; these bits must match what was written.
constexpr uint32_t DRAVO_BYPASS_STATUS_VALID = 0xC;
constexpr uint32_t DRAVO_BYPASS_STATUS_COMPARE = 0x73FF0;
constexpr uint32_t DRAVO_BYPASS_CTL1_COMPARE = 0x03FFFFFF;

int32_t dravo_bypass_rw_generic(dravo_hw* hw, uint32_t command, uint32_t* answer);
bool dravo_bypass_valid_rd_generic(uint32_t command, uint32_t answer);
int32_t dravo_bypass_set_generic(dravo_hw* hw, uint32_t command, uint32_t field_mask, uint32_t value);
int32_t dravo_bypass_rd_eep_generic(dravo_hw* hw, uint32_t address, uint8_t* value);
