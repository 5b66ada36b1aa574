// The newest generation's NVM through the firmware: reads, erases and updates of NVM modules, the
// shadow-RAM checksum, bank activation, update package data, and the shadow-RAM word routines built
// on them. Every command goes through dravo_aci_send_cmd.
#pragma once

#include <cstdint>

#include "dravo_type.h"

// Opcodes.
constexpr uint16_t DRAVO_ACI_OPC_NVM_READ = 0x0701;
constexpr uint16_t DRAVO_ACI_OPC_NVM_ERASE = 0x0702;
// 0x0703 and 0x0707: dravo_ruvik_aci.h
constexpr uint16_t DRAVO_ACI_OPC_NVM_CFG_READ = 0x0704;
constexpr uint16_t DRAVO_ACI_OPC_NVM_CFG_WRITE = 0x0705;
constexpr uint16_t DRAVO_ACI_OPC_NVM_CHECKSUM = 0x0706;
constexpr uint16_t DRAVO_ACI_OPC_NVM_SAVE_FACTORY_SETTINGS = 0x0708;
constexpr uint16_t DRAVO_ACI_OPC_NVM_UPDATE_EMPR = 0x0709;
constexpr uint16_t DRAVO_ACI_OPC_NVM_PKG_DATA = 0x070A;
constexpr uint16_t DRAVO_ACI_OPC_NVM_PASS_COMPONENT_TBL = 0x070B;

// Byte 19 of 0x0701-0x0703.
constexpr uint8_t DRAVO_ACI_NVM_LAST_CMD = 0x01;
constexpr uint8_t DRAVO_ACI_NVM_FLASH_ONLY = 0x80;  // reads: the flash itself, not the shadow RAM

// Byte 16 of 0x0706.
constexpr uint8_t DRAVO_ACI_NVM_CHECKSUM_VERIFY = 0x01;
constexpr uint8_t DRAVO_ACI_NVM_CHECKSUM_RECALC = 0x02;
constexpr uint16_t DRAVO_ACI_NVM_CHECKSUM_CORRECT = 0xBABA;

// Offsets are 24-bit; commands never cross a 4,096-byte sector.
constexpr uint32_t DRAVO_ACI_NVM_MAX_OFFSET = 0xFFFFFF;
constexpr uint32_t DRAVO_SR_SECTOR_SIZE_IN_BYTES = 4096;
constexpr uint32_t DRAVO_SR_SECTOR_SIZE_IN_WORDS = 2048;

// Register 0xB6108 bit 6: the NVM holds a valid image (not blank) and is locked by the firmware.
constexpr uint32_t DRAVO_GLNVM_FLA = 0xB6108;
constexpr uint32_t DRAVO_GLNVM_FLA_LOCKED = 0x40;

// How long to wait for the NVM resource (DRAVO_NVM_RES_ID, dravo_ruvik_caps.h).
constexpr uint32_t DRAVO_NVM_TIMEOUT_MS = 360000;

// The NVM resource, taken only when the NVM is not blank; access DRAVO_RES_READ or DRAVO_RES_WRITE.
int32_t dravo_acquire_nvm(dravo_hw* hw, uint16_t access);
void dravo_release_nvm(dravo_hw* hw);

int32_t dravo_aci_read_nvm(dravo_hw* hw, uint16_t module_typeid, uint32_t offset, uint16_t length, void* data,
                           bool last_command, bool read_shadow_ram);
int32_t dravo_aci_erase_nvm(dravo_hw* hw, uint16_t module_typeid);
int32_t dravo_aci_update_nvm(dravo_hw* hw, uint16_t module_typeid, uint32_t offset, uint16_t length, void* data,
                             bool last_command, uint8_t command_flags);
int32_t dravo_aci_read_nvm_cfg(dravo_hw* hw, uint8_t cmd_flags, uint16_t field_id, void* data, uint16_t buf_size,
                               uint16_t* elem_count);
int32_t dravo_aci_write_nvm_cfg(dravo_hw* hw, uint8_t cmd_flags, void* data, uint16_t buf_size, uint16_t elem_count);
int32_t dravo_nvm_validate_checksum(dravo_hw* hw);
int32_t dravo_nvm_recalculate_checksum(dravo_hw* hw);
int32_t dravo_nvm_write_activate(dravo_hw* hw, uint16_t cmd_flags, uint8_t* response_flags);
int32_t dravo_nvm_save_factory_settings(dravo_hw* hw);
int32_t dravo_aci_nvm_update_empr(dravo_hw* hw);
int32_t dravo_nvm_set_pkg_data(dravo_hw* hw, bool del_pkg_data_flag, uint8_t* data, uint16_t length);
int32_t dravo_nvm_pass_component_tbl(dravo_hw* hw, uint8_t* data, uint16_t length, uint8_t transfer_flag,
                                     uint8_t* comp_response, uint8_t* comp_response_code);

// Bytes of the flat NVM (module 0) or of the shadow RAM, split at 4 KB sectors; *length in: bytes
// wanted, out: bytes read (those before a failed chunk included).
int32_t dravo_read_flat_nvm(dravo_hw* hw, uint32_t offset, uint32_t* length, uint8_t* data, bool read_shadow_ram);
int32_t dravo_read_sr_word_aci(dravo_hw* hw, uint16_t offset, uint16_t* data);
// *words in: words wanted, out: words read.
int32_t dravo_read_sr_buf_aci(dravo_hw* hw, uint16_t offset, uint16_t* words, uint16_t* data);
int32_t dravo_write_sr_word_aci(dravo_hw* hw, uint32_t offset, const uint16_t* data);
int32_t dravo_write_sr_buf_aci(dravo_hw* hw, uint32_t offset, uint16_t words, const uint16_t* data);
int32_t dravo_check_sr_access_params(dravo_hw* hw, uint32_t offset, uint16_t words);
