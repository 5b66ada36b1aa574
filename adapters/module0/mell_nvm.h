// The gigabit shared code's generic NVM access: the EEPROM ownership handshake, bit-banged SPI and
// Microwire EEPROMs on EECD's pins, the EEPROM read register, the checksum word, the PBA number,
// the NVM image version and the protected blocks an image update keeps; the generic NVM table's
// filler and null operations.
#pragma once

#include <cstdint>

#include "mell_type.h"

constexpr uint32_t MELL_CTRL_EXT = 0x00018;
constexpr uint32_t MELL_CTRL_EXT_EE_RST = 0x2000;  // reloads the NVM

// EECD (0x0010): the serial EEPROM's pins and the access handshake.
constexpr uint32_t MELL_EECD_SK = 0x0001;   // serial clock
constexpr uint32_t MELL_EECD_CS = 0x0002;   // chip select
constexpr uint32_t MELL_EECD_DI = 0x0004;   // data into the EEPROM
constexpr uint32_t MELL_EECD_DO = 0x0008;   // data out of the EEPROM
constexpr uint32_t MELL_EECD_REQ = 0x0040;  // access request
constexpr uint32_t MELL_EECD_GNT = 0x0080;  // access grant
constexpr uint32_t MELL_EERD = 0x00014;
constexpr uint32_t MELL_EEWR = 0x0102C;
constexpr uint32_t MELL_NVM_RW_START = 0x1;
constexpr uint32_t MELL_NVM_RW_DONE = 0x2;
constexpr uint32_t MELL_NVM_RW_ADDR_SHIFT = 2;
constexpr uint32_t MELL_NVM_RW_DATA_SHIFT = 16;

// NVM words.
constexpr uint16_t MELL_NVM_PBA_WORD8 = 0x0008;
constexpr uint16_t MELL_NVM_PBA_WORD9 = 0x0009;
constexpr uint16_t MELL_NVM_PBA_PTR_GUARD = 0xFAFA;  // word 8: word 9 points to a PBA block
constexpr uint16_t MELL_NVM_CHECKSUM_REG = 0x003F;
constexpr uint16_t MELL_NVM_SUM = 0xBABA;
constexpr uint16_t MELL_NVM_ETRACK_LOW = 0x0042;
constexpr uint16_t MELL_NVM_ETRACK_HIGH = 0x0043;
constexpr uint16_t MELL_NVM_VERSION = 0x0005;
constexpr uint16_t MELL_NVM_OROM_POINTER = 0x003D;
constexpr uint16_t MELL_PROTECTED_SIGNATURE = 0x4C56;  // first word of a valid kind-0x1000 block
constexpr uint32_t MELL_PROTECTED_KIND_SIGNED = 0x1000;
constexpr uint32_t MELL_PROTECTED_KIND_HALF = 0x80;

// ---- the filler and its null operations ----

void mell_init_nvm_ops_generic(mell_hw* hw);
mell_result mell_null_read_nvm(mell_hw* hw, uint16_t offset, uint16_t words, uint16_t* data);
mell_result mell_null_write_nvm(mell_hw* hw, uint16_t offset, uint16_t words, uint16_t* data);
mell_result mell_null_led_default(mell_hw* hw, uint16_t* data);
void mell_null_nvm_generic(mell_hw* hw);
// Waits 10 us, then asks the hardware to reload the NVM (CTRL_EXT bit 13) and flushes.
void mell_reload_nvm_generic(mell_hw* hw);

// ---- ownership and the serial pins ----

// Requests the EEPROM and waits for the grant (999 polls 5 us apart): 0, or -1 with the request
// given back.
mell_result mell_acquire_nvm_generic(mell_hw* hw);
void mell_release_nvm_generic(mell_hw* hw);
void mell_eec_clock_high(mell_hw* hw, uint32_t* eecd);
void mell_eec_clock_low(mell_hw* hw, uint32_t* eecd);
// Sends the low `count` bits of data, most significant first.
void mell_shift_out_eec_bits(mell_hw* hw, uint16_t data, uint16_t count);
// Receives `count` bits; the first is the most significant.
uint16_t mell_shift_in_eec_bits(mell_hw* hw, uint16_t count);
void mell_standby_nvm(mell_hw* hw);
void mell_stop_nvm(mell_hw* hw);
// SPI: waits for the part's status to show ready (5,000 tries); Microwire: selects the part.
mell_result mell_ready_nvm_eeprom(mell_hw* hw);
// Polls the done bit of EERD (which 0) or EEWR (otherwise): 100,000 polls 5 us apart.
mell_result mell_poll_eerd_eewr_done(mell_hw* hw, int which);

// ---- words ----

mell_result mell_read_nvm_spi(mell_hw* hw, uint16_t offset, uint16_t words, uint16_t* data);
mell_result mell_read_nvm_microwire(mell_hw* hw, uint16_t offset, uint16_t words, uint16_t* data);
mell_result mell_read_nvm_eerd(mell_hw* hw, uint16_t offset, uint16_t words, uint16_t* data);
mell_result mell_write_nvm_spi(mell_hw* hw, uint16_t offset, uint16_t words, uint16_t* data);
mell_result mell_write_nvm_microwire(mell_hw* hw, uint16_t offset, uint16_t words, uint16_t* data);
// The 64-word Microwire part of the oldest MACs: its parameters (6 address bits, 3 opcode bits,
// 50 us) and the Microwire read, write and checksum slots.
void mell_set_nvm_microwire_64(mell_hw* hw);

// ---- checksum ----

mell_result mell_validate_nvm_checksum_generic(mell_hw* hw);
mell_result mell_update_nvm_checksum_generic(mell_hw* hw);

// ---- PBA ----

mell_result mell_read_pba_string_generic(mell_hw* hw, uint8_t* pba_num, uint32_t pba_num_size);
mell_result mell_read_pba_length_generic(mell_hw* hw, uint32_t* pba_num_size);
mell_result mell_read_pba_num_generic(mell_hw* hw, uint32_t* pba_num);
// With an image (its words), the reads and writes go to it instead of the NVM.
mell_result mell_get_pba_block_size(mell_hw* hw, uint16_t* image, uint32_t image_words, uint16_t* pba_block_size);
mell_result mell_read_pba_block(mell_hw* hw, uint16_t* image, uint32_t image_words, uint16_t block_buffer_size,
                                mell_pba_record* pba);
mell_result mell_write_pba_block(mell_hw* hw, uint16_t* image, uint32_t image_words, mell_pba_record* pba);

// ---- version ----

void mell_read_nvm_version_info(mell_hw* hw, mell_nvm_version* version);

// ---- protected blocks (an optional image of image_words words; without it the NVM) ----

mell_result mell_get_protected_block_size_generic(mell_hw* hw, mell_protected_block* block, uint16_t* image,
                                                  uint32_t image_words);
mell_result mell_read_protected_blocks_generic(mell_hw* hw, mell_protected_block* blocks, uint16_t count,
                                               uint16_t* image, uint32_t image_words);
mell_result mell_write_protected_blocks_generic(mell_hw* hw, mell_protected_block* blocks, uint16_t count,
                                                uint16_t* image, uint32_t image_words);
mell_result mell_read_protected_block_generic(mell_hw* hw, mell_protected_block* block, uint16_t* image,
                                              uint32_t image_words);
mell_result mell_write_protected_block_generic(mell_hw* hw, mell_protected_block* block, uint16_t* image,
                                               uint32_t image_words);
// The entries of a table whose kind matches the mask (signed blocks only when their signature is
// there); without an output array the count found is stored in *count.
mell_result mell_get_protected_blocks_from_table(mell_hw* hw, mell_protected_block* table, uint16_t table_count,
                                                 mell_protected_block* blocks, uint16_t* count, uint32_t kind_mask,
                                                 uint16_t* image, uint32_t image_words);
mell_result mell_validate_protected_block(mell_hw* hw, mell_protected_block* block, uint16_t* image,
                                          uint32_t image_words, bool* valid);
