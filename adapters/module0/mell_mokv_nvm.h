// The chipset-LAN NVM (MAC types 19 to 30): two banks of 2,048 words in the platform's SPI flash,
// reached through the chipset's flash controller in its hardware-sequenced mode. Reads come from
// the valid bank (word 0x13 bits 15:14 = 10b); writes go to a shadow in memory; the checksum update
// erases the other bank, copies the image with the changes there, marks it valid and invalidates
// the old one. Types 19-24 have the controller in a window of their own and move 16 bits at a time;
// types 25-30 have it at register offset 0xE000, reach status and control as one 32-bit register
// and move the NVM 32 bits at a time.
#pragma once

#include <cstdint>

#include "mell_type.h"

// Flash controller registers, offsets in the controller's window.
constexpr uint32_t MELL_FLASH_REGION = 0x00;  // bits 12:0 first 4 KB sector, bits 28:16 last
constexpr uint32_t MELL_FLASH_STATUS = 0x04;
constexpr uint32_t MELL_FLASH_CONTROL = 0x06;
constexpr uint32_t MELL_FLASH_ADDRESS = 0x08;
constexpr uint32_t MELL_FLASH_DATA0 = 0x10;
constexpr uint32_t MELL_FLASH_REGISTERS_KEX = 0xE000;  // the controller inside the register window
constexpr uint32_t MELL_STRAP = 0x0000C;               // bits 5:1 the bank size in 1,024-word steps, less 1

constexpr uint16_t MELL_FLASH_STATUS_DONE = 0x0001;
constexpr uint16_t MELL_FLASH_STATUS_ERROR = 0x0002;
constexpr uint16_t MELL_FLASH_STATUS_ACCESS_ERROR = 0x0004;
constexpr uint16_t MELL_FLASH_STATUS_IN_PROGRESS = 0x0020;
constexpr uint16_t MELL_FLASH_STATUS_DESCRIPTOR_VALID = 0x4000;
constexpr uint16_t MELL_FLASH_CONTROL_GO = 0x0001;
constexpr uint16_t MELL_FLASH_CYCLE_READ = 0x0;
constexpr uint16_t MELL_FLASH_CYCLE_WRITE = 0x2;
constexpr uint16_t MELL_FLASH_CYCLE_ERASE = 0x3;

constexpr uint32_t MELL_FLASH_CYCLE_POLLS = 10'000'000;
constexpr uint32_t MELL_FLASH_SECTOR_BYTES = 4096;
constexpr uint16_t MELL_NVM_BANK_SIGNATURE_WORD = 0x13;  // bits 15:14 = 10b in the valid bank

// ---- set-up and the installed operations ----

// nvm type 6, the bank geometry, a clean shadow and the slots; -3 when the controller window of
// types 19-24 is not mapped.
mell_result mell_init_nvm_params_mokvlan(mell_hw* hw);
mell_result mell_acquire_nvm_mokvlan(mell_hw* hw);
void mell_release_nvm_mokvlan(mell_hw* hw);
mell_result mell_read_nvm_mokvlan(mell_hw* hw, uint16_t offset, uint16_t words, uint16_t* data);
mell_result mell_read_nvm_kex(mell_hw* hw, uint16_t offset, uint16_t words, uint16_t* data);
mell_result mell_write_nvm_mokvlan(mell_hw* hw, uint16_t offset, uint16_t words, uint16_t* data);
mell_result mell_update_nvm_checksum_mokvlan(mell_hw* hw);
mell_result mell_update_nvm_checksum_kex(mell_hw* hw);
mell_result mell_validate_nvm_checksum_mokvlan(mell_hw* hw);
mell_result mell_valid_led_default_mokvlan(mell_hw* hw, uint16_t* data);

// ---- flash bytes, words and banks (0 or -1) ----

mell_result mell_read_flash_byte_mokvlan(mell_hw* hw, uint32_t offset, uint8_t* data);
mell_result mell_read_flash_word_mokvlan(mell_hw* hw, uint32_t offset, uint16_t* data);
mell_result mell_read_flash_dword_mokvlan(mell_hw* hw, uint32_t offset, uint32_t* data);
mell_result mell_write_flash_byte_mokvlan(mell_hw* hw, uint32_t offset, uint8_t data);
mell_result mell_write_flash_word_mokvlan(mell_hw* hw, uint32_t offset, uint16_t data);
// Erases bank 0 or 1. When a sector still fails after the call's ten failures the answer is -1:
// the bank is not erased.
mell_result mell_erase_flash_bank_mokvlan(mell_hw* hw, uint32_t bank);
mell_result mell_valid_nvm_bank_detect_mokvlan(mell_hw* hw, uint32_t* bank);

// ---- one cycle ----

mell_result mell_read_flash_data_mokvlan(mell_hw* hw, uint32_t offset, uint8_t size, uint16_t* data);
mell_result mell_read_flash_data32_mokvlan(mell_hw* hw, uint32_t offset, uint32_t* data);
mell_result mell_write_flash_data_mokvlan(mell_hw* hw, uint32_t offset, uint8_t size, uint16_t data);
mell_result mell_write_flash_data32_mokvlan(mell_hw* hw, uint32_t offset, uint32_t data);
mell_result mell_retry_write_flash_byte_mokvlan(mell_hw* hw, uint32_t offset, uint8_t byte);
mell_result mell_retry_write_flash_dword_mokvlan(mell_hw* hw, uint32_t offset, uint32_t dword);
mell_result mell_flash_cycle_init_mokvlan(mell_hw* hw);
mell_result mell_flash_cycle_mokvlan(mell_hw* hw, uint32_t timeout);
