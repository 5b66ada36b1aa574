// Tovik's EEPROM: a shadow RAM reached through EERD/EEWR under the EEPROM semaphore bit, its checksum,
// and the commit of the shadow RAM to flash.
#pragma once

#include <cstdint>

#include "dravo_type.h"

// EEC bits of the flash commit.
constexpr uint32_t DRAVO_EEC_FLUP = 0x00800000;   // start flash update
constexpr uint32_t DRAVO_EEC_SEC1VAL = 0x02000000;  // second flash sector valid
constexpr uint32_t DRAVO_EEC_FLUDONE = 0x04000000;  // flash update done
constexpr uint32_t DRAVO_FLUDONE_POLLS = 20000;

int32_t dravo_init_eeprom_params_Tovik(dravo_hw* hw);
int32_t dravo_read_eerd_Tovik(dravo_hw* hw, uint16_t offset, uint16_t* data);
int32_t dravo_read_eerd_buffer_Tovik(dravo_hw* hw, uint16_t offset, uint16_t words, uint16_t* data);
int32_t dravo_write_eewr_Tovik(dravo_hw* hw, uint16_t offset, uint16_t data);
int32_t dravo_write_eewr_buffer_Tovik(dravo_hw* hw, uint16_t offset, uint16_t words, uint16_t* data);
int32_t dravo_calc_eeprom_checksum_Tovik(dravo_hw* hw);
int32_t dravo_validate_eeprom_checksum_Tovik(dravo_hw* hw, uint16_t* checksum_val);
int32_t dravo_update_eeprom_checksum_Tovik(dravo_hw* hw);
int32_t dravo_update_flash_Tovik(dravo_hw* hw);
int32_t dravo_poll_flash_update_done_Tovik(dravo_hw* hw);
