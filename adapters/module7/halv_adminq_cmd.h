// 100G shared code: the parameter areas (descriptor bytes 16-31) and data buffers of the admin
// commands on the utility's road, as packed records. A record is copied into or out of a
// descriptor whole (KopSetAqParams / KopGetAqParams); the code that builds a command
// names its fields and never counts bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "halv_type.h"
#include "kopaqrecord.h"

// The commands' opcodes.
constexpr uint16_t halv_aqc_opc_list_func_caps = 0x000A;
constexpr uint16_t halv_aqc_opc_list_dev_caps = 0x000B;
constexpr uint16_t halv_aqc_opc_get_port_options = 0x06EA;
constexpr uint16_t halv_aqc_opc_set_port_option = 0x06EB;

#pragma pack(push, 1)

// Any command: the parameter area as four words.
struct halv_aqc_generic {
    uint32_t param0;
    uint32_t param1;
    uint32_t addr_high;
    uint32_t addr_low;
};
static_assert(sizeof(halv_aqc_generic) == 16);
static_assert(offsetof(halv_aqc_generic, param0) == 0 && offsetof(halv_aqc_generic, param1) == 4);
static_assert(offsetof(halv_aqc_generic, addr_high) == 8 && offsetof(halv_aqc_generic, addr_low) == 12);

// 0x0001 get version (answer).
struct halv_aqc_get_ver {
    uint32_t rom_ver;
    uint32_t fw_build;
    uint8_t fw_branch;
    uint8_t fw_major;
    uint8_t fw_minor;
    uint8_t fw_patch;
    uint8_t api_branch;
    uint8_t api_major;
    uint8_t api_minor;
    uint8_t api_patch;
};
static_assert(sizeof(halv_aqc_get_ver) == 16);
static_assert(offsetof(halv_aqc_get_ver, rom_ver) == 0 && offsetof(halv_aqc_get_ver, fw_build) == 4);
static_assert(offsetof(halv_aqc_get_ver, fw_branch) == 8 && offsetof(halv_aqc_get_ver, fw_major) == 9);
static_assert(offsetof(halv_aqc_get_ver, fw_minor) == 10 && offsetof(halv_aqc_get_ver, fw_patch) == 11);
static_assert(offsetof(halv_aqc_get_ver, api_branch) == 12 && offsetof(halv_aqc_get_ver, api_major) == 13);
static_assert(offsetof(halv_aqc_get_ver, api_minor) == 14 && offsetof(halv_aqc_get_ver, api_patch) == 15);

// 0x0003 queue shutdown.
struct halv_aqc_q_shutdown {
    uint8_t driver_unloading;  // 1 when the driver unloads
    uint8_t reserved[15];
};
static_assert(sizeof(halv_aqc_q_shutdown) == 16 && offsetof(halv_aqc_q_shutdown, driver_unloading) == 0);

// 0x0004 set PF context: binds the queue's commands to a PF.
struct halv_aqc_set_pf_context {
    uint8_t pf_id;
    uint8_t reserved[15];
};
static_assert(sizeof(halv_aqc_set_pf_context) == 16 && offsetof(halv_aqc_set_pf_context, pf_id) == 0);

// 0x000A list function capabilities, 0x000B list device capabilities: the answer's element count.
struct halv_aqc_list_caps {
    uint8_t cmd_flags;
    uint8_t pf_index;
    uint8_t reserved[2];
    uint32_t count;
    uint32_t addr_high;
    uint32_t addr_low;
};
static_assert(sizeof(halv_aqc_list_caps) == 16);
static_assert(offsetof(halv_aqc_list_caps, cmd_flags) == 0 && offsetof(halv_aqc_list_caps, pf_index) == 1);
static_assert(offsetof(halv_aqc_list_caps, count) == 4 && offsetof(halv_aqc_list_caps, addr_high) == 8);
static_assert(offsetof(halv_aqc_list_caps, addr_low) == 12);

// One element of a capabilities list buffer.
struct halv_aqc_list_caps_elem {
    uint16_t cap;
    uint8_t major_ver;
    uint8_t minor_ver;
    uint32_t number;
    uint32_t logical_id;
    uint32_t phys_id;
    uint64_t rsvd1;
    uint64_t rsvd2;
};
static_assert(sizeof(halv_aqc_list_caps_elem) == 32);
static_assert(offsetof(halv_aqc_list_caps_elem, cap) == 0 && offsetof(halv_aqc_list_caps_elem, major_ver) == 2);
static_assert(offsetof(halv_aqc_list_caps_elem, minor_ver) == 3 && offsetof(halv_aqc_list_caps_elem, number) == 4);
static_assert(offsetof(halv_aqc_list_caps_elem, logical_id) == 8 && offsetof(halv_aqc_list_caps_elem, phys_id) == 12);
static_assert(offsetof(halv_aqc_list_caps_elem, rsvd1) == 16 && offsetof(halv_aqc_list_caps_elem, rsvd2) == 24);

// 0x06EA get port options: the query, and the answer's count and active/pending choices.
struct halv_aqc_get_port_options {
    uint8_t lport_num;
    uint8_t lport_num_valid;
    uint8_t port_options_count;  // bits 3:0
    uint8_t innermost_phy_index;
    uint8_t port_options;          // active option: bits 3:0 index, bit 6 forced, bit 7 valid
    uint8_t pending_port_option;   // pending option: bits 3:0 index, bit 7 valid
    uint8_t reserved[2];
    uint32_t addr_high;
    uint32_t addr_low;
};
static_assert(sizeof(halv_aqc_get_port_options) == 16);
static_assert(offsetof(halv_aqc_get_port_options, lport_num) == 0 &&
              offsetof(halv_aqc_get_port_options, lport_num_valid) == 1);
static_assert(offsetof(halv_aqc_get_port_options, port_options_count) == 2 &&
              offsetof(halv_aqc_get_port_options, innermost_phy_index) == 3);
static_assert(offsetof(halv_aqc_get_port_options, port_options) == 4 &&
              offsetof(halv_aqc_get_port_options, pending_port_option) == 5);
static_assert(offsetof(halv_aqc_get_port_options, addr_high) == 8 &&
              offsetof(halv_aqc_get_port_options, addr_low) == 12);

constexpr uint8_t HALV_AQC_PORT_OPT_COUNT_M = 0x0F;
constexpr uint8_t HALV_AQC_PORT_OPT_ACTIVE_M = 0x0F;
constexpr uint8_t HALV_AQC_PORT_OPT_FORCED = 0x40;
constexpr uint8_t HALV_AQC_PORT_OPT_VALID = 0x80;
constexpr uint8_t HALV_AQC_PENDING_PORT_OPT_IDX_M = 0x0F;
constexpr uint8_t HALV_AQC_PENDING_PORT_OPT_VALID = 0x80;

// One port option of the 0x06EA buffer.
struct halv_aqc_get_port_options_elem {
    uint8_t pmd;             // bits 3:0 PMD count, bit 4 the option is invalid
    uint8_t max_lane_speed;  // bits 3:0 the queried port's maximum lane speed code
    uint8_t reserved[6];
};
static_assert(sizeof(halv_aqc_get_port_options_elem) == 8);
static_assert(offsetof(halv_aqc_get_port_options_elem, pmd) == 0 &&
              offsetof(halv_aqc_get_port_options_elem, max_lane_speed) == 1);

constexpr uint8_t HALV_AQC_PORT_OPT_PMD_COUNT_M = 0x0F;
constexpr uint8_t HALV_AQC_PORT_OPT_MAX_LANE_M = 0x0F;

// 0x06EB set port option.
struct halv_aqc_set_port_option {
    uint8_t lport_num;
    uint8_t lport_num_valid;
    uint8_t selected_port_option;
    uint8_t reserved[13];
};
static_assert(sizeof(halv_aqc_set_port_option) == 16);
static_assert(offsetof(halv_aqc_set_port_option, lport_num) == 0 &&
              offsetof(halv_aqc_set_port_option, lport_num_valid) == 1 &&
              offsetof(halv_aqc_set_port_option, selected_port_option) == 2);

// 0x0701 NVM read, 0x0702 erase, 0x0703 update.
struct halv_aqc_nvm {
    uint16_t offset_low;  // bits 15:0 of the byte offset
    uint8_t offset_high;  // bits 23:16 of the byte offset
    uint8_t cmd_flags;    // HALV_AQC_NVM_LAST_CMD, HALV_AQC_NVM_FLASH_ONLY, the caller's update flags
    uint16_t module_typeid;
    uint16_t length;
    uint32_t addr_high;
    uint32_t addr_low;
};
static_assert(sizeof(halv_aqc_nvm) == 16);
static_assert(offsetof(halv_aqc_nvm, offset_low) == 0 && offsetof(halv_aqc_nvm, offset_high) == 2);
static_assert(offsetof(halv_aqc_nvm, cmd_flags) == 3 && offsetof(halv_aqc_nvm, module_typeid) == 4);
static_assert(offsetof(halv_aqc_nvm, length) == 6 && offsetof(halv_aqc_nvm, addr_high) == 8);
static_assert(offsetof(halv_aqc_nvm, addr_low) == 12);

// 0x0704 NVM feature-configuration read, 0x0705 write.
struct halv_aqc_nvm_cfg {
    uint8_t cmd_flags;
    uint8_t reserved;
    uint16_t count;  // read: the answer's element count; write: the records sent
    uint16_t id;     // read: the field ID asked for
    uint8_t reserved1[2];
    uint32_t addr_high;
    uint32_t addr_low;
};
static_assert(sizeof(halv_aqc_nvm_cfg) == 16);
static_assert(offsetof(halv_aqc_nvm_cfg, cmd_flags) == 0 && offsetof(halv_aqc_nvm_cfg, count) == 2);
static_assert(offsetof(halv_aqc_nvm_cfg, id) == 4 && offsetof(halv_aqc_nvm_cfg, addr_high) == 8);
static_assert(offsetof(halv_aqc_nvm_cfg, addr_low) == 12);

// One record of a feature-configuration buffer.
struct halv_aqc_nvm_cfg_data {
    uint16_t field_id;
    uint16_t reserved;  // written as 0
    uint16_t field_value;
};
static_assert(sizeof(halv_aqc_nvm_cfg_data) == 6);
static_assert(offsetof(halv_aqc_nvm_cfg_data, field_id) == 0 && offsetof(halv_aqc_nvm_cfg_data, reserved) == 2 &&
              offsetof(halv_aqc_nvm_cfg_data, field_value) == 4);

// 0x0706 NVM checksum.
struct halv_aqc_nvm_checksum {
    uint8_t flags;  // HALV_AQC_NVM_CHECKSUM_VERIFY or _RECALC
    uint8_t reserved;
    uint16_t checksum;  // verify answer: HALV_AQC_NVM_CHECKSUM_CORRECT when valid
    uint8_t reserved1[12];
};
static_assert(sizeof(halv_aqc_nvm_checksum) == 16);
static_assert(offsetof(halv_aqc_nvm_checksum, flags) == 0 && offsetof(halv_aqc_nvm_checksum, checksum) == 2);

// 0x0707 NVM write-activate: a 16-bit flags value split over bytes 18 (high) and 19 (low); the
// answer's byte 19 holds the response flags.
struct halv_aqc_nvm_write_activate {
    uint8_t reserved[2];
    uint8_t cmd_flags2;  // high byte of the flags
    uint8_t cmd_flags;   // low byte of the flags; the answer's response flags
    uint8_t reserved1[12];
};
static_assert(sizeof(halv_aqc_nvm_write_activate) == 16);
static_assert(offsetof(halv_aqc_nvm_write_activate, cmd_flags2) == 2 &&
              offsetof(halv_aqc_nvm_write_activate, cmd_flags) == 3);

#pragma pack(pop)
