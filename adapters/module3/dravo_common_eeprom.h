// The EEPROM behind the MAC of the older generations and Tovik: word access through the EERD/EEWR
// registers and through the EEPROM's SPI pins (bit-bang), the one-time parameter set-up, the page-size
// detection for burst writes, and the generic checksum (words 0-0x3E plus the pointed sections).
#pragma once

#include <cstdint>

#include "dravo_type.h"

// The stored checksum differs from the calculated one.
constexpr int32_t DRAVO_ERR_EEPROM_CHECKSUM = -2;

// The word read and write registers: command = (word << 2) | start; done in bit 1, data in bits 31:16.
constexpr uint32_t DRAVO_EERD = 0x10014;
constexpr uint32_t DRAVO_EEWR = 0x10018;
constexpr uint32_t DRAVO_EE_RW_START = 0x1;
constexpr uint32_t DRAVO_EE_RW_DONE = 0x2;
constexpr uint32_t DRAVO_EE_RW_ADDR_SHIFT = 2;
constexpr uint32_t DRAVO_EE_RW_DATA_SHIFT = 16;
constexpr uint32_t DRAVO_EERD_POLL = 0;
constexpr uint32_t DRAVO_EEWR_POLL = 1;

// EEPROM control register bits (register-offset table entry 0).
constexpr uint32_t DRAVO_EEC_SK = 0x1;         // SPI clock
constexpr uint32_t DRAVO_EEC_CS = 0x2;         // chip select, 1 = deselected
constexpr uint32_t DRAVO_EEC_DI = 0x4;         // data to the EEPROM
constexpr uint32_t DRAVO_EEC_DO = 0x8;         // data from the EEPROM
constexpr uint32_t DRAVO_EEC_REQ = 0x40;       // access request
constexpr uint32_t DRAVO_EEC_GNT = 0x80;       // access grant
constexpr uint32_t DRAVO_EEC_PRES = 0x100;     // EEPROM present
constexpr uint32_t DRAVO_EEC_ADDR16 = 0x400;   // 16-bit addressing
constexpr uint32_t DRAVO_EEC_SIZE_SHIFT = 11;  // bits 14:11: size code, words = 64 << code
constexpr uint32_t DRAVO_EEC_SIZE_MASK = 0xF;
constexpr uint32_t DRAVO_EEPROM_WORD_SIZE_BASE = 64;

// Checksum layout.
constexpr uint16_t DRAVO_EEPROM_CHECKSUM = 0x3F;
constexpr uint16_t DRAVO_EEPROM_SUM = 0xBABA;
constexpr uint16_t DRAVO_EEPROM_PTR_FIRST = 0x03;
constexpr uint16_t DRAVO_EEPROM_PTR_LAST = 0x0E;
constexpr uint16_t DRAVO_EEPROM_SECTION_ABSENT = 0xFFFF;

// A source of EEPROM words for the checksum walks: the device through the shared code's reads, or an
// image in memory (the fuzz target's view). Returns a shared-code status.
struct dravo_word_source {
    int32_t (*read)(void* context, uint16_t word, uint16_t* value);
    void* context;
};

// The generic checksum over a word source: the 16-bit value, or -1 when a word cannot be read.
int32_t dravo_checksum_walk_generic(const dravo_word_source* source);
// The Tovik checksum over a word source bounded by word_size (pointers 0x3 and 0x6-0xE).
int32_t dravo_checksum_walk_Tovik(const dravo_word_source* source, uint16_t word_size);

int32_t dravo_init_eeprom_params_generic(dravo_hw* hw);
int32_t dravo_read_eerd_generic(dravo_hw* hw, uint16_t offset, uint16_t* data);
int32_t dravo_read_eerd_buffer_generic(dravo_hw* hw, uint16_t offset, uint16_t words, uint16_t* data);
int32_t dravo_write_eewr_generic(dravo_hw* hw, uint16_t offset, uint16_t data);
int32_t dravo_write_eewr_buffer_generic(dravo_hw* hw, uint16_t offset, uint16_t words, uint16_t* data);
int32_t dravo_poll_eerd_eewr_done(dravo_hw* hw, uint32_t which);

int32_t dravo_read_eeprom_bit_bang_generic(dravo_hw* hw, uint16_t offset, uint16_t* data);
int32_t dravo_read_eeprom_buffer_bit_bang_generic(dravo_hw* hw, uint16_t offset, uint16_t words, uint16_t* data);
int32_t dravo_write_eeprom_generic(dravo_hw* hw, uint16_t offset, uint16_t data);
int32_t dravo_write_eeprom_buffer_bit_bang_generic(dravo_hw* hw, uint16_t offset, uint16_t words, uint16_t* data);
int32_t dravo_detect_eeprom_page_size_generic(dravo_hw* hw, uint16_t offset);

int32_t dravo_calc_eeprom_checksum_generic(dravo_hw* hw);
int32_t dravo_validate_eeprom_checksum_generic(dravo_hw* hw, uint16_t* checksum_val);
int32_t dravo_update_eeprom_checksum_generic(dravo_hw* hw);
