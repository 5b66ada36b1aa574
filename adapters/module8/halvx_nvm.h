// Module 8's NVM layer: the NVM resource, the NVM admin commands and the shadow RAM (words,
// buffers, the software checksum in word 0x3F and the part number).
#pragma once

#include <cstdint>

#include "halvx_type.h"

// Shadow RAM words.
constexpr uint32_t HALVX_SR_PBA_FLAGS = 0x15;
constexpr uint32_t HALVX_SR_PBA_BLOCK_PTR = 0x16;
constexpr uint32_t HALVX_SR_BOOT_CONFIG_PTR = 0x17;
constexpr uint32_t HALVX_SR_NVM_DEV_STARTER_VERSION = 0x18;
constexpr uint32_t HALVX_SR_NVM_MAP_VERSION = 0x29;
constexpr uint32_t HALVX_SR_NVM_IMAGE_VERSION = 0x2A;
constexpr uint32_t HALVX_SR_NVM_EETRACK_LO = 0x2D;
constexpr uint32_t HALVX_SR_NVM_EETRACK_HI = 0x2E;
constexpr uint32_t HALVX_SR_VPD_PTR = 0x2F;
constexpr uint32_t HALVX_SR_PCIE_ALT_AUTO_LOAD_PTR = 0x3E;
constexpr uint32_t HALVX_SR_SW_CHECKSUM_WORD = 0x3F;
constexpr uint32_t HALVX_SR_VPD_MODULE_WORDS = 512;
constexpr uint32_t HALVX_SR_PCIE_ALT_MODULE_WORDS = 512;
constexpr uint32_t HALVX_SR_SECTOR_WORDS = 2048;
constexpr uint32_t HALVX_SR_OEM_VERSION_HI = 131;  // from the boot configuration pointer
constexpr uint32_t HALVX_SR_OEM_VERSION_LO = 132;
constexpr uint16_t HALVX_SR_PBA_FLAGS_VALID = 0xFAFA;
constexpr uint16_t HALVX_SR_SW_CHECKSUM_BASE = 0xBABA;

int32_t halvx_acquire_res(halvx_hw* hw, uint16_t resource, uint16_t access);
void halvx_release_res(halvx_hw* hw, uint16_t resource);
int32_t halvx_aq_req_res(halvx_hw* hw, uint16_t resource, uint16_t access, uint32_t sdp, uint32_t* timeout);
int32_t halvx_aq_release_res(halvx_hw* hw, uint16_t resource, uint32_t sdp);
// The NVM resource for reading (skipped in blank NVM mode) and its release.
int32_t halvx_acquire_nvm(halvx_hw* hw, uint16_t access);
void halvx_release_nvm(halvx_hw* hw);

int32_t halvx_aq_read_nvm(halvx_hw* hw, uint8_t module, uint32_t offset, uint16_t length, void* data, bool last);
int32_t halvx_aq_erase_nvm(halvx_hw* hw, uint8_t module);
int32_t halvx_aq_update_nvm(halvx_hw* hw, uint8_t module, uint32_t offset, uint16_t length, void* data, bool last);
int32_t halvx_aq_read_nvm_cfg(halvx_hw* hw, uint8_t flags, uint16_t field_id, void* data, uint16_t size,
                              uint16_t* elements);
int32_t halvx_aq_write_nvm_cfg(halvx_hw* hw, uint8_t flags, void* data, uint16_t size, uint16_t elements);
int32_t halvx_aq_nvm_checksum(halvx_hw* hw, uint16_t* answer);

int32_t halvx_init_nvm(halvx_hw* hw);
int32_t halvx_read_sr_word_aq(halvx_hw* hw, uint32_t word, uint16_t* data);
int32_t halvx_read_sr_word_locked(halvx_hw* hw, uint32_t word, uint16_t* data);
int32_t halvx_read_sr_buf_aq(halvx_hw* hw, uint32_t word, uint16_t* words, uint16_t* data);
int32_t halvx_read_sr_buf(halvx_hw* hw, uint32_t word, uint16_t* words, uint16_t* data);
int32_t __halvx_write_sr_word(halvx_hw* hw, uint32_t word, uint16_t value);
int32_t halvx_calc_sr_checksum(halvx_hw* hw, uint16_t* checksum);
int32_t halvx_update_sr_checksum(halvx_hw* hw);
int32_t halvx_validate_sr_checksum(halvx_hw* hw, uint16_t* checksum);
int32_t halvx_nvm_validate_checksum(halvx_hw* hw);
// The part number: "characters" of the PBA block, two a word, high byte first, 0-terminated.
int32_t halvx_read_pba_string(halvx_hw* hw, uint8_t* text, uint32_t length);
