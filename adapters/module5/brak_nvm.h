// The 40G shared code's NVM layer: the NVM record read at initialisation, ownership of the
// firmware's NVM resource, shadow-RAM reads by the control register or by admin command, shadow-RAM
// writes by admin command, and the shadow-RAM software checksum.
#pragma once

#include <cstdint>

#include "brak_common.h"
#include "brak_type.h"

// Registers.
constexpr uint32_t BRAK_GLNVM_GENS = 0xB6100;   // bits 7:5: shadow-RAM size code
constexpr uint32_t BRAK_GLNVM_FLA = 0xB6108;    // bit 6: flash locked (normal programming mode)
constexpr uint32_t BRAK_GLNVM_SRCTL = 0xB6110;  // shadow-RAM control
constexpr uint32_t BRAK_GLNVM_SRDATA = 0xB6114;  // shadow-RAM data
constexpr uint32_t BRAK_GLVFGEN_TIMER = 0x881BC;  // free-running timer, microseconds

// Shadow-RAM words this layer interprets.
constexpr uint16_t BRAK_SR_VPD_PTR = 0x2F;
constexpr uint16_t BRAK_SR_PCIE_ALT_AUTO_LOAD_PTR = 0x3E;
constexpr uint16_t BRAK_SR_SW_CHECKSUM_WORD = 0x3F;
constexpr uint16_t BRAK_SR_SECTOR_SIZE_IN_WORDS = 0x800;
constexpr uint16_t BRAK_SR_AREA_WORDS = 512;  // the VPD and auto-load areas the checksum skips
constexpr uint16_t BRAK_SR_SW_CHECKSUM_BASE = 0xBABA;

int32_t brak_init_nvm(brak_hw* hw);
// Access: BRAK_RESOURCE_READ or BRAK_RESOURCE_WRITE.
int32_t brak_acquire_nvm(brak_hw* hw, uint16_t access);
void brak_release_nvm(brak_hw* hw);

int32_t brak_read_nvm_word_srctl(brak_hw* hw, uint16_t offset, uint16_t* data);
int32_t brak_read_nvm_aq(brak_hw* hw, uint8_t module_pointer, uint32_t offset, uint16_t words, void* data,
                         bool last_command);
int32_t brak_read_nvm_word_aq(brak_hw* hw, uint16_t offset, uint16_t* data);
int32_t brak_read_sr_word(brak_hw* hw, uint16_t offset, uint16_t* data);
int32_t brak_read_sr_word_shared(brak_hw* hw, uint16_t offset, uint16_t* data);

int32_t brak_read_sr_buffer(brak_hw* hw, uint16_t offset, uint16_t* words, uint16_t* data);
int32_t brak_read_sr_buffer_locked(brak_hw* hw, uint16_t offset, uint16_t* words, uint16_t* data);
int32_t brak_read_nvm_buffer_srctl(brak_hw* hw, uint16_t offset, uint16_t* words, uint16_t* data);
int32_t brak_read_nvm_buffer_aq(brak_hw* hw, uint16_t offset, uint16_t* words, uint16_t* data);
int32_t brak_read_sr_module_data(brak_hw* hw, uint8_t pointer_word, uint16_t module_offset, uint16_t data_offset,
                                 uint16_t* words, uint16_t* data);

int32_t brak_write_nvm_aq(brak_hw* hw, uint8_t module_pointer, uint32_t offset, uint16_t words, void* data,
                          bool last_command);
int32_t __brak_write_nvm_word(brak_hw* hw, uint32_t offset, void* data);
int32_t __brak_write_nvm_buffer(brak_hw* hw, uint8_t module_pointer, uint32_t offset, uint16_t words, void* data);

int32_t brak_calc_nvm_checksum(brak_hw* hw, uint16_t* checksum);
int32_t brak_update_nvm_checksum(brak_hw* hw);
int32_t brak_validate_nvm_checksum(brak_hw* hw, uint16_t* checksum);
