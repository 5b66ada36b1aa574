// The newest generation's NVM layout: the shadow RAM's and the flash's size, blank mode, where the two
// banks of the NVM image, the option ROM and the netlist lie and which of each is active, reads of a
// module in either bank through the firmware, and the versions each bank holds. The results are kept
// in the record's flash part (dravo_flash_info).
#pragma once

#include <cstdint>

#include "dravo_type.h"

// Module IDs of dravo_read_flash_module: the shadow-RAM words that hold each module's first-bank
// pointer; the word after each holds the bank size in 4 KB units.
constexpr uint16_t DRAVO_SR_1ST_NVM_BANK_PTR = 0x42;
constexpr uint16_t DRAVO_SR_1ST_OROM_BANK_PTR = 0x44;
constexpr uint16_t DRAVO_SR_1ST_NETLIST_BANK_PTR = 0x46;

// Shadow-RAM words: the control word (bits 7:6 = 01 mark the valid bank; bits 5, 3, 4: the second bank
// of the NVM image, option ROM, netlist is active), the NVM version (major bits 15:12, minor bits 7:0)
// and the ETrack id.
constexpr uint16_t DRAVO_SR_NVM_CTRL_WORD = 0x00;
constexpr uint16_t DRAVO_SR_NVM_CTRL_VALID_MASK = 0xC0;
constexpr uint16_t DRAVO_SR_NVM_CTRL_VALID = 0x40;
constexpr uint16_t DRAVO_SR_CTRL_WORD_NVM_BANK = 0x20;
constexpr uint16_t DRAVO_SR_CTRL_WORD_OROM_BANK = 0x08;
constexpr uint16_t DRAVO_SR_CTRL_WORD_NETLIST_BANK = 0x10;
constexpr uint16_t DRAVO_SR_NVM_DEV_STARTER_VER = 0x18;
constexpr uint16_t DRAVO_SR_NVM_EETRACK_LO = 0x2D;
constexpr uint16_t DRAVO_SR_NVM_EETRACK_HI = 0x2E;

// A bank pointer with bit 15 set counts 4 KB units in bits 14:0, else 16-bit words.
constexpr uint16_t DRAVO_SR_BANK_PTR_IN_4KB = 0x8000;
constexpr uint16_t DRAVO_SR_BANK_PTR_MASK = 0x7FFF;
constexpr uint32_t DRAVO_SR_4KB = 4096;

// Register 0xB6100 bits 7:5: the shadow RAM holds 512 << n words.
constexpr uint32_t DRAVO_GLNVM_GENS = 0xB6100;
constexpr uint32_t DRAVO_GLNVM_GENS_SR_SIZE_SHIFT = 5;
constexpr uint32_t DRAVO_GLNVM_GENS_SR_SIZE_MASK = 0x7;
constexpr uint32_t DRAVO_SR_WORDS_BASE = 512;

// The flash is probed below 16 MiB; a read past its end answers return code 14.
constexpr uint32_t DRAVO_FLASH_PROBE_LIMIT = 0x1000000;
constexpr int32_t DRAVO_ACI_RC_EINVAL = 14;

// Bank selectors and active banks.
constexpr uint32_t DRAVO_ACTIVE_FLASH_BANK = 0;
constexpr uint32_t DRAVO_INACTIVE_FLASH_BANK = 1;
constexpr uint32_t DRAVO_1ST_FLASH_BANK = 1;
constexpr uint32_t DRAVO_2ND_FLASH_BANK = 2;

// The option ROM's version record: found at a 512-byte boundary of its bank; its 74 bytes sum to 0
// modulo 256. The combo version: major bits 31:24, build bits 23:8, patch bits 7:0.
struct [[gnu::packed]] dravo_orom_civd_info {
    char signature[4];  // "$CIV"
    uint8_t checksum;
    uint32_t combo_ver;
    uint8_t combo_name_len;
    char combo_name[64];
};
static_assert(sizeof(dravo_orom_civd_info) == 74);
constexpr uint32_t DRAVO_OROM_CIV_BOUNDARY = 512;

// The NVM image's header: its length L in dwords (low word first); the image's copy of the shadow RAM
// starts at word 2L + 8 rounded up to 32. The security revision lies at byte 40 of the header (and of
// the option ROM's header, the last 2L + 8 words of its bank).
struct [[gnu::packed]] dravo_nvm_hdr_len {
    uint16_t low;
    uint16_t high;
};
static_assert(sizeof(dravo_nvm_hdr_len) == 4);
constexpr uint32_t DRAVO_NVM_HDR_LEN_OFFSET = 4;
constexpr uint32_t DRAVO_NVM_HDR_SREV_OFFSET = 40;
constexpr uint32_t DRAVO_NVM_SR_COPY_ALIGN_WORDS = 32;

// The netlist module, read as 16-bit words: word 0 its ID, word 2 its length in words, word 3 the node
// count N; the identification block follows the node list at byte 4 x (N & 0x3FF) + 12.
constexpr uint16_t DRAVO_NETLIST_LINK_TOPO_MOD_ID = 0x011B;
constexpr uint32_t DRAVO_NETLIST_ID_WORD = 0, DRAVO_NETLIST_LEN_WORD = 2, DRAVO_NETLIST_NODE_COUNT_WORD = 3;
constexpr uint16_t DRAVO_NETLIST_MIN_LEN = 48;
constexpr uint16_t DRAVO_NETLIST_NODE_COUNT_MASK = 0x3FF;
struct [[gnu::packed]] dravo_netlist_id_blk {
    uint32_t rsvd0;
    uint32_t major;
    uint32_t minor;
    uint32_t type;
    uint32_t rev;
    uint8_t rsvd1[28];
    uint32_t hash;
    uint8_t rsvd2[42];
    uint16_t cust_ver;
};
static_assert(sizeof(dravo_netlist_id_blk) == 96);

// ---- what the banks hold, parsed from bytes already read; every offset stays within the bank ----

// A bank pointer word in bytes.
uint32_t dravo_bank_ptr_bytes(uint16_t word);
// The byte offset of word `word` of the NVM image's shadow-RAM copy for the header length L (dwords);
// -5 when those two bytes do not lie within a bank of bank_size bytes.
int32_t dravo_nvm_sr_copy_offset(uint32_t header_len, uint32_t word, uint32_t bank_size, uint32_t* byte_offset);
// The byte offset of the option ROM's security revision (4 bytes) in a bank of bank_size bytes: -4 when
// the bank is shorter than the header (2L + 8 words), -5 when the revision would leave the bank.
int32_t dravo_orom_srev_offset(uint32_t header_len, uint32_t bank_size, uint32_t* byte_offset);
// Whether 74 bytes read at a 512-byte boundary are a version record ("$CIV"); its versions, -50 when
// its bytes do not sum to 0 (the record is then left alone).
bool dravo_is_orom_civd(const dravo_orom_civd_info* civd);
int32_t dravo_parse_orom_civd(const dravo_orom_civd_info* civd, dravo_orom_info* orom);
// The identification block's byte offset in the netlist for its node-count word, and its fields.
uint32_t dravo_netlist_id_blk_offset(uint16_t node_count);
void dravo_parse_netlist_id_blk(const dravo_netlist_id_blk* block, dravo_netlist_info* netlist);

// ---- discovery and reads through the firmware ----

// The whole discovery: shadow-RAM size, blank mode, flash size, active banks and the three versions of
// the active banks into the record.
int32_t dravo_init_nvm(dravo_hw* hw);
// Its steps: the flash size by probing reads (under the NVM resource); the active banks, pointers and
// sizes from the shadow RAM's control and pointer words.
int32_t dravo_discover_flash_size(dravo_hw* hw);
int32_t dravo_determine_active_flash_banks(dravo_hw* hw);
// The option ROM's version record in a bank, and its security revision.
int32_t dravo_get_orom_civd_data(dravo_hw* hw, uint32_t bank, dravo_orom_civd_info* civd);
int32_t dravo_get_orom_srev(dravo_hw* hw, uint32_t bank, uint32_t* srev);
// Bytes of a module (a bank-pointer word above) in the active (0) or inactive (1) bank, within that bank.
int32_t dravo_read_flash_module(dravo_hw* hw, uint32_t bank, uint16_t module, uint32_t offset, uint8_t* data,
                                uint32_t length);
// A word of the NVM image's own copy of the shadow RAM in that bank.
int32_t dravo_read_nvm_sr_copy(dravo_hw* hw, uint32_t bank, uint32_t offset, uint16_t* data);
int32_t dravo_get_nvm_ver_info(dravo_hw* hw, uint32_t bank, dravo_nvm_info* nvm);
int32_t dravo_get_orom_ver_info(dravo_hw* hw, uint32_t bank, dravo_orom_info* orom);
int32_t dravo_get_netlist_info(dravo_hw* hw, uint32_t bank, dravo_netlist_info* netlist);
// The three above for the inactive bank.
int32_t dravo_get_inactive_nvm_ver(dravo_hw* hw, dravo_nvm_info* nvm);
int32_t dravo_get_inactive_orom_ver(dravo_hw* hw, dravo_orom_info* orom);
int32_t dravo_get_inactive_netlist_ver(dravo_hw* hw, dravo_netlist_info* netlist);
