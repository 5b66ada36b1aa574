// The Sarvo generation: its operation initialiser (on top of Tovik's; the embedded variants build on
// it) and its EEPROM, which the driver reaches only through host-interface commands to the firmware:
// shadow-RAM word reads and writes, the checksum with its fixed-size sections, and the commit of the
// shadow RAM to flash.
#pragma once

#include <cstdint>

#include "dravo_type.h"

// The FPGA platform of the generation: the identity row with the FPGA role (its initialiser finds it
// by that role; tests name the device by this).
constexpr uint16_t DRAVO_DEV_ID_SARVO_FPGA = 0x3063;

// The Sarvo family's EEPROM control register (the generation's table keeps it at entry 0 as well).
constexpr uint32_t DRAVO_SARVO_EEC = 0x10010;

// Host-interface commands of the shadow RAM.
constexpr uint8_t DRAVO_HI_CMD_SHADOW_RAM_WRITE = 0x33;
constexpr uint8_t DRAVO_HI_CMD_SHADOW_RAM_COMMIT = 0x36;
constexpr uint8_t DRAVO_HI_CMD_NO_CHECKSUM = 0xFF;  // checksum byte of commands that carry none
constexpr uint32_t DRAVO_HI_SHADOW_RAM_CMD_BYTES = 16;
constexpr uint32_t DRAVO_HI_SHADOW_RAM_COMMIT_BYTES = 4;
constexpr uint32_t DRAVO_HI_SHADOW_RAM_READ_DATA = 0x1580C;  // the read's words, two per register
constexpr uint32_t DRAVO_HI_SHADOW_RAM_READ_MAX_WORDS = 512;

// Semaphore bits: reads hold the EEPROM and the host interface, writes the EEPROM (the command send
// takes the host interface itself).
constexpr uint32_t DRAVO_SARVO_READ_SWFW_MASK = 0x401;
constexpr uint32_t DRAVO_SARVO_WRITE_SWFW_MASK = 0x1;

// The checksum's layout: words 0x0-0x41 summed (not the checksum word 0x3F), section pointers
// 0x2, 0x3 and 0x6-0xE; the sections at 0x6, 0x7 and 0x8 have fixed sizes, the others a length word.
constexpr uint16_t DRAVO_SARVO_CHECKSUM_WORDS = 0x42;
constexpr uint16_t DRAVO_SARVO_CHECKSUM_WORD = 0x3F;
constexpr uint16_t DRAVO_SARVO_CHECKSUM_BASE = 0xBABA;
constexpr uint32_t DRAVO_SARVO_SECTION_CHUNK_WORDS = 256;

int32_t dravo_init_ops_Sarvo(dravo_hw* hw);

int32_t dravo_init_eeprom_params_Sarvo(dravo_hw* hw);
int32_t dravo_read_ee_hostif_Sarvo(dravo_hw* hw, uint16_t offset, uint16_t* data);
int32_t dravo_read_ee_hostif_buffer_Sarvo(dravo_hw* hw, uint16_t offset, uint16_t words, uint16_t* data);
int32_t dravo_write_ee_hostif_Sarvo(dravo_hw* hw, uint16_t offset, uint16_t data);
int32_t dravo_write_ee_hostif_data_Sarvo(dravo_hw* hw, uint16_t offset, uint16_t data);
int32_t dravo_write_ee_hostif_buffer_Sarvo(dravo_hw* hw, uint16_t offset, uint16_t words, uint16_t* data);
// The checksum of the EEPROM (no buffer) or of an image of at least 0x42 words; or a negative status.
int32_t dravo_calc_checksum_Sarvo(dravo_hw* hw, const uint16_t* buffer, uint32_t buffer_size);
int32_t dravo_calc_eeprom_checksum_Sarvo(dravo_hw* hw);
// Adds one section to *checksum: size 0 means the section starts with its length word.
int32_t dravo_checksum_ptr_sarvo(dravo_hw* hw, uint16_t ptr, uint16_t size, uint16_t* checksum,
                                 const uint16_t* buffer, uint32_t buffer_size);
int32_t dravo_validate_eeprom_checksum_Sarvo(dravo_hw* hw, uint16_t* checksum_val);
int32_t dravo_update_eeprom_checksum_Sarvo(dravo_hw* hw);
int32_t dravo_update_flash_Sarvo(dravo_hw* hw);
