// 100G shared code: NVM access through the firmware (flat NVM, shadow RAM, feature configuration,
// checksum, write-activate), the preserved-fields area, and the NVM layout discovery with the
// banks and version records of the banked modules.
#pragma once

#include <cstdint>

#include "halv_common.h"
#include "halv_type.h"

// NVM admin commands.
constexpr uint16_t halv_aqc_opc_nvm_read = 0x0701;
constexpr uint16_t halv_aqc_opc_nvm_erase = 0x0702;
constexpr uint16_t halv_aqc_opc_nvm_cfg_read = 0x0704;
constexpr uint16_t halv_aqc_opc_nvm_cfg_write = 0x0705;
constexpr uint16_t halv_aqc_opc_nvm_checksum = 0x0706;
constexpr uint16_t halv_aqc_opc_nvm_save_factory_settings = 0x0708;
constexpr uint16_t halv_aqc_opc_nvm_update_empr = 0x0709;
constexpr uint16_t halv_aqc_opc_nvm_pkg_data = 0x070A;
constexpr uint16_t halv_aqc_opc_nvm_pass_component_tbl = 0x070B;

// Command-flag bits of the NVM read and update commands (descriptor byte 19).
constexpr uint8_t HALV_AQC_NVM_LAST_CMD = 0x01;
constexpr uint8_t HALV_AQC_NVM_FLASH_ONLY = 0x80;
// Checksum command flags (byte 16) and the verify answer of a valid checksum.
constexpr uint8_t HALV_AQC_NVM_CHECKSUM_VERIFY = 0x01;
constexpr uint8_t HALV_AQC_NVM_CHECKSUM_RECALC = 0x02;
constexpr uint16_t HALV_AQC_NVM_CHECKSUM_CORRECT = 0xBABA;
// Feature-configuration read flag: all records.
constexpr uint8_t HALV_AQC_NVM_CFG_READ_ALL = 0x01;

// Lock timeouts (ms) of the NVM resource (HALV_NVM_RES_ID).
constexpr uint32_t HALV_NVM_TIMEOUT = 180000;
constexpr uint32_t HALV_NVM_TIMEOUT_DEFAULT_DEVICE = 360000;

// Shadow-RAM words.
constexpr uint32_t HALV_SR_NVM_CTRL_WORD = 0x00;
constexpr uint32_t HALV_SR_NVM_DEV_STARTER_VER = 0x18;
constexpr uint32_t HALV_SR_NVM_EETRACK_LO = 0x2D;
constexpr uint32_t HALV_SR_NVM_EETRACK_HI = 0x2E;
constexpr uint32_t HALV_SR_VPD_PTR = 0x2F;
constexpr uint32_t HALV_SR_PCIE_ALT_AUTO_LOAD_PTR = 0x3E;
constexpr uint32_t HALV_SR_SW_CHECKSUM_WORD = 0x3F;
constexpr uint32_t HALV_SR_PFA_PTR = 0x40;
constexpr uint32_t HALV_SR_SECTOR_SIZE_IN_WORDS = 2048;
constexpr uint32_t HALV_SR_SKIPPED_AREA_WORDS = 512;
constexpr uint16_t HALV_SR_SW_CHECKSUM_BASE = 0xBABA;
constexpr uint16_t HALV_SR_PBA_BLOCK_PTR = 0x16;

// Banked modules, named by their pointer words.
constexpr uint16_t HALV_SR_1ST_NVM_BANK_PTR = 0x42;
constexpr uint16_t HALV_SR_1ST_OROM_BANK_PTR = 0x44;
constexpr uint16_t HALV_SR_NETLIST_BANK_PTR = 0x46;
constexpr uint16_t HALV_NVM_MINSREV_MOD_ID = 0x0130;
constexpr uint32_t HALV_ACTIVE_FLASH_BANK = 0;
constexpr uint32_t HALV_INACTIVE_FLASH_BANK = 1;
constexpr uint32_t HALV_1ST_FLASH_BANK = 1;
constexpr uint32_t HALV_2ND_FLASH_BANK = 2;

// Registers read by the layout discovery.
constexpr uint32_t HALV_GLNVM_GENS = 0xB6100;  // bits 7:5: shadow RAM of 512 << value words
constexpr uint32_t HALV_GLNVM_FLA = 0xB6108;   // bit 6: the NVM is not blank
constexpr uint32_t HALV_GLNVM_FLA_LOCKED = 0x40;

// The minimum security revisions (flash module 0x0130) as a caller sees them.
constexpr uint8_t HALV_MINSREV_NVM_VALID = 0x01;
constexpr uint8_t HALV_MINSREV_OROM_VALID = 0x02;
struct halv_minsrev_info {
    uint32_t nvm;
    uint32_t orom;
    uint8_t valid;  // HALV_MINSREV_*_VALID
};

// An NVM-access request: a register read or write on behalf of a tool.
constexpr uint32_t HALV_NVM_CMD_READ = 11;
constexpr uint32_t HALV_NVM_CMD_WRITE = 12;
struct halv_nvm_access_cmd {
    uint32_t command;
    uint32_t config;  // bits 7:0 module, 11:8 flags, 15:12 zero, 31:16 device ID
    uint32_t offset;
    uint32_t data_size;
};

// ---- NVM commands ----

int32_t halv_aq_read_nvm(halv_hw* hw, uint16_t module_typeid, uint32_t offset, uint16_t length, void* data,
                         bool last_command, bool read_shadow_ram, halv_send_details* cd);
int32_t halv_aq_update_nvm(halv_hw* hw, uint16_t module_typeid, uint32_t offset, uint16_t length, void* data,
                           bool last_command, uint8_t command_flags, halv_send_details* cd);
int32_t halv_aq_erase_nvm(halv_hw* hw, uint16_t module_typeid, halv_send_details* cd);
int32_t halv_aq_read_nvm_cfg(halv_hw* hw, uint8_t cmd_flags, uint16_t field_id, void* data, uint16_t buf_size,
                             uint16_t* elem_count, halv_send_details* cd);
int32_t halv_aq_write_nvm_cfg(halv_hw* hw, uint8_t cmd_flags, void* data, uint16_t buf_size, uint16_t elem_count,
                              halv_send_details* cd);
int32_t halv_nvm_validate_checksum(halv_hw* hw);
int32_t halv_nvm_recalculate_checksum(halv_hw* hw);
int32_t halv_nvm_write_activate(halv_hw* hw, uint16_t cmd_flags, uint8_t* response_flags);
int32_t halv_nvm_save_factory_settings(halv_hw* hw);
int32_t halv_aq_nvm_update_empr(halv_hw* hw);
int32_t halv_nvm_set_pkg_data(halv_hw* hw, bool del_pkg_data_flag, uint8_t* data, uint16_t length,
                              halv_send_details* cd);
int32_t halv_nvm_pass_component_tbl(halv_hw* hw, uint8_t* data, uint16_t length, uint8_t transfer_flag,
                                    uint8_t* comp_response, uint8_t* comp_response_code, halv_send_details* cd);

// ---- the NVM resource ----

int32_t halv_acquire_nvm(halv_hw* hw, uint16_t access);  // HALV_RES_READ or HALV_RES_WRITE
void halv_release_nvm(halv_hw* hw);

// ---- flat NVM and shadow RAM ----

// Reads in pieces that never cross a 4 KB boundary; the length comes back as the bytes read.
int32_t halv_read_flat_nvm(halv_hw* hw, uint32_t offset, uint32_t* length, uint8_t* data, bool read_shadow_ram);
// Shadow-RAM reads without (_aq) and with the NVM resource. Word offsets; words in host order.
int32_t halv_read_sr_word_aq(halv_hw* hw, uint32_t offset, uint16_t* data);
int32_t halv_read_sr_buf_aq(halv_hw* hw, uint32_t offset, uint16_t* words, uint16_t* data);
int32_t halv_read_sr_word(halv_hw* hw, uint32_t offset, uint16_t* data);
int32_t halv_read_sr_buf(halv_hw* hw, uint32_t offset, uint16_t* words, uint16_t* data);
// Shadow-RAM writes: data holds the words in the device's little-endian byte order for
// halv_write_sr_aq, in host order for the two others.
int32_t halv_write_sr_aq(halv_hw* hw, uint32_t offset, uint16_t words, const void* data, bool last_command);
int32_t __halv_write_sr_word(halv_hw* hw, uint32_t offset, const uint16_t* data);
int32_t __halv_write_sr_buf(halv_hw* hw, uint32_t offset, uint16_t words, const uint16_t* data);

// ---- shadow-RAM checksum ----

int32_t halv_calc_sr_checksum(halv_hw* hw, uint16_t* checksum);
int32_t halv_update_sr_checksum(halv_hw* hw);
int32_t halv_validate_sr_checksum(halv_hw* hw, uint16_t* checksum);

// ---- preserved-fields area ----

int32_t halv_get_pfa_module_tlv(halv_hw* hw, uint16_t* module_tlv, uint16_t* module_tlv_len, uint16_t module_type);
int32_t halv_read_pba_string(halv_hw* hw, uint8_t* pba_num, uint32_t pba_num_size);

// ---- layout, banks and versions ----

int32_t halv_init_nvm(halv_hw* hw);
// Finds the flash size by a binary search of one-byte flat reads (up to 16 MiB).
int32_t halv_discover_flash_size(halv_hw* hw);
int32_t halv_read_flash_module(halv_hw* hw, uint32_t bank, uint16_t module, uint32_t offset, uint8_t* data,
                               uint32_t length);
int32_t halv_read_bank_sr_word(halv_hw* hw, uint32_t bank, uint32_t word, uint16_t* data);
int32_t halv_nvm_bank_version(halv_hw* hw, uint32_t bank, halv_nvm_version* nvm);
int32_t halv_nvm_inactive_version(halv_hw* hw, halv_nvm_version* nvm);
int32_t halv_orom_bank_version(halv_hw* hw, uint32_t bank, halv_orom_info* orom);
int32_t halv_orom_inactive_version(halv_hw* hw, halv_orom_info* orom);
int32_t halv_netlist_bank_ident(halv_hw* hw, uint32_t bank, halv_netlist_ident* netlist);
int32_t halv_netlist_active_ident(halv_hw* hw, halv_netlist_ident* netlist);
int32_t halv_netlist_inactive_ident(halv_hw* hw, halv_netlist_ident* netlist);
int32_t halv_get_nvm_minsrevs(halv_hw* hw, halv_minsrev_info* minsrevs);
int32_t halv_update_nvm_minsrevs(halv_hw* hw, const halv_minsrev_info* minsrevs);

// ---- NVM-access requests (register access for tools) ----

int32_t halv_handle_nvm_access(halv_hw* hw, const halv_nvm_access_cmd* cmd, uint8_t* data);
int32_t halv_nvm_access_read(halv_hw* hw, const halv_nvm_access_cmd* cmd, uint8_t* data);
int32_t halv_nvm_access_write(halv_hw* hw, const halv_nvm_access_cmd* cmd, const uint8_t* data);
int32_t halv_nvm_reg_allowed(const halv_nvm_access_cmd* cmd);
int32_t halv_nvm_access_features(const halv_nvm_access_cmd* cmd, uint8_t* data);
uint32_t halv_nvm_access_module(const halv_nvm_access_cmd* cmd);
uint32_t halv_nvm_access_flags(const halv_nvm_access_cmd* cmd);
uint32_t halv_nvm_access_device(const halv_nvm_access_cmd* cmd);
