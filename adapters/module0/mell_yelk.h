// The Yelk group (MAC types 36 and 37): the Brindo family's MAC and PHY operations with the group's
// own hardware and resource semaphores, hardware init with the PLL retry of flashless parts, and
// the NVM: a shadow RAM committed to external flash, or the integrated memory (iNVM) of 64 dwords.
// The shadow-RAM, checksum and flash-commit helpers here serve the Frusk group too.
#pragma once

#include <cstdint>

#include "mell_brindo.h"
#include "mell_type.h"

constexpr uint32_t MELL_EECD_FLASH_DETECTED = 0x00080000;
constexpr uint32_t MELL_EECD_FLUPD = 0x00800000;       // start a flash update
constexpr uint32_t MELL_EECD_FLUDONE = 0x04000000;     // flash update done
constexpr uint32_t MELL_SRWR = 0x12018;
constexpr uint32_t MELL_AUTOLOAD = 0x12024;
constexpr uint32_t MELL_INVM_DATA = 0x12120;  // + 4 x dword
constexpr uint32_t MELL_INVM_SIZE = 64;         // dwords
constexpr uint32_t MELL_NVM_CHUNK_WORDS = 512;

// ---- installers and parameters ----

void mell_init_function_pointers_yelk(mell_hw* hw);
// The Brindo family's MAC parameters with the group's init_hw and resource semaphore.
mell_result mell_init_mac_params_yelk(mell_hw* hw);
mell_result mell_init_nvm_params_yelk(mell_hw* hw);

// ---- semaphores ----

// The hardware semaphore: `tries` reads for SMBI, one forced clear while *clear_allowed, `tries`
// tries of the software/firmware bit.
mell_result mell_get_hw_semaphore_tries(mell_hw* hw, uint32_t tries, uint8_t* clear_allowed, bool two_lines,
                                        const char* caller);

mell_result mell_get_hw_semaphore_yelk(mell_hw* hw);
mell_result mell_acquire_swfw_sync_yelk(mell_hw* hw, uint16_t mask);
void mell_release_swfw_sync_yelk(mell_hw* hw, uint16_t mask);
mell_result mell_acquire_nvm_yelk(mell_hw* hw);
void mell_release_nvm_yelk(mell_hw* hw);
// The resource-semaphore procedure (200 tries 5 ms apart) on a given hardware semaphore; `caller`
// names the timeout's line.
mell_result mell_acquire_swfw_sync_with(mell_hw* hw, uint16_t mask, mell_result (*get_hw_semaphore)(mell_hw*),
                                        const char* caller);
// Clears the software bits of `mask` in SW_FW_SYNC under the hardware semaphore, trying it at most
// `tries` times. A semaphore never taken is logged; the bits are then cleared all the same when
// `clear_anyway` (so that a resource this program held is not kept for ever), else left alone.
void mell_release_swfw_sync_with(mell_hw* hw, uint16_t mask, mell_result (*get_hw_semaphore)(mell_hw*),
                                 uint32_t tries, bool clear_anyway, const char* caller);

// ---- shadow RAM, checksum and flash commit ----

mell_result mell_read_nvm_srrd_yelk(mell_hw* hw, uint16_t offset, uint16_t words, uint16_t* data);
mell_result mell_write_nvm_srwr_yelk(mell_hw* hw, uint16_t offset, uint16_t words, uint16_t* data);
// Writes words through SRWR with the NVM lock already held.
mell_result mell_write_nvm_srwr(mell_hw* hw, uint16_t offset, uint16_t words, uint16_t* data);
mell_result mell_validate_nvm_checksum_yelk(mell_hw* hw);
mell_result mell_update_nvm_checksum_yelk(mell_hw* hw);
// Words 0 to 62 summed and 0xBABA minus the sum written to word 63 under the NVM lock; the Frusk
// group passes its own read-failure text.
mell_result mell_update_shadow_checksum(mell_hw* hw, const char* caller, const char* read_error);
mell_result mell_update_flash_yelk(mell_hw* hw);
mell_result mell_pool_flash_update_done_yelk(mell_hw* hw);
bool mell_get_flash_presence_yelk(mell_hw* hw);
mell_result mell_valid_led_default_yelk(mell_hw* hw, uint16_t* data);
mell_result mell_get_cfg_done_yelk(mell_hw* hw);
// The flashless write, validate and update: -14, nothing to do on a part without flash.
mell_result mell_write_nvm_flashless(mell_hw* hw, uint16_t offset, uint16_t words, uint16_t* data);
mell_result mell_checksum_flashless(mell_hw* hw);

// ---- iNVM ----

mell_result mell_read_invm_word_yelk(mell_hw* hw, uint8_t address, uint16_t* data);
mell_result mell_read_invm_yelk(mell_hw* hw, uint16_t offset, uint16_t words, uint16_t* data);
mell_result mell_read_invm_version(mell_hw* hw, mell_nvm_version* version);
// The walk over given dwords (at most 64): the word of a word-autoload record at `address`, or -20.
mell_result mell_find_invm_word(const uint32_t* dwords, uint32_t count, uint8_t address, uint16_t* data);
// The version and image type records of the 64 iNVM dwords (the version's -20 when none is found).
mell_result mell_decode_invm_version(const uint32_t (&dwords)[MELL_INVM_SIZE], mell_nvm_version* version);

// ---- hardware init ----

mell_result mell_init_hw_yelk(mell_hw* hw);
mell_result mell_pll_lock_retry_yelk(mell_hw* hw);
