// 40G shared code: the parameter areas (descriptor bytes 16-31) and data buffers of the admin
// commands on the utility's road, as packed records. A record is copied into or out of a
// descriptor whole (KopSetAqParams / KopGetAqParams); the code that builds a command
// names its fields and never counts bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "brak_type.h"
#include "kopaqrecord.h"

#pragma pack(push, 1)

// 0x0004 set PF context.
struct brak_aqc_set_pf_context {
    uint8_t pf_id;
    uint8_t reserved[15];
};
static_assert(sizeof(brak_aqc_set_pf_context) == 16 && offsetof(brak_aqc_set_pf_context, pf_id) == 0);

// 0x0008 request resource, 0x0009 release resource (resource ID and number only).
struct brak_aqc_request_resource {
    uint16_t resource_id;
    uint16_t access_type;
    uint32_t timeout;  // the answer's time granted, or the time the holder still has
    uint32_t resource_number;
    uint8_t reserved[4];
};
static_assert(sizeof(brak_aqc_request_resource) == 16);
static_assert(offsetof(brak_aqc_request_resource, resource_id) == 0 &&
              offsetof(brak_aqc_request_resource, access_type) == 2);
static_assert(offsetof(brak_aqc_request_resource, timeout) == 4 &&
              offsetof(brak_aqc_request_resource, resource_number) == 8);

// 0x000A list function capabilities, 0x000B list device capabilities: the answer's element count.
struct brak_aqc_list_capabilities {
    uint8_t command_flags;
    uint8_t pf_index;
    uint8_t reserved[2];
    uint32_t count;
    uint32_t addr_high;
    uint32_t addr_low;
};
static_assert(sizeof(brak_aqc_list_capabilities) == 16);
static_assert(offsetof(brak_aqc_list_capabilities, command_flags) == 0 &&
              offsetof(brak_aqc_list_capabilities, pf_index) == 1);
static_assert(offsetof(brak_aqc_list_capabilities, count) == 4 &&
              offsetof(brak_aqc_list_capabilities, addr_high) == 8 &&
              offsetof(brak_aqc_list_capabilities, addr_low) == 12);

// One element of a capability list buffer.
struct brak_aqc_list_capabilities_element_resp {
    uint16_t id;
    uint8_t major_rev;
    uint8_t minor_rev;
    uint32_t number;
    uint32_t logical_id;
    uint32_t phys_id;
    uint8_t reserved[16];
};
static_assert(sizeof(brak_aqc_list_capabilities_element_resp) == 32);
static_assert(offsetof(brak_aqc_list_capabilities_element_resp, id) == 0 &&
              offsetof(brak_aqc_list_capabilities_element_resp, major_rev) == 2 &&
              offsetof(brak_aqc_list_capabilities_element_resp, minor_rev) == 3);
static_assert(offsetof(brak_aqc_list_capabilities_element_resp, number) == 4 &&
              offsetof(brak_aqc_list_capabilities_element_resp, logical_id) == 8 &&
              offsetof(brak_aqc_list_capabilities_element_resp, phys_id) == 12 &&
              offsetof(brak_aqc_list_capabilities_element_resp, reserved) == 16);

// 0x0701 NVM read, 0x0702 erase, 0x0703 update (and its rearrange form, flags only).
struct brak_aqc_nvm_update {
    uint8_t command_flags;
    uint8_t module_pointer;
    uint16_t length;
    uint32_t offset;  // 24 bits
    uint32_t addr_high;
    uint32_t addr_low;
};
static_assert(sizeof(brak_aqc_nvm_update) == 16);
static_assert(offsetof(brak_aqc_nvm_update, command_flags) == 0 && offsetof(brak_aqc_nvm_update, module_pointer) == 1);
static_assert(offsetof(brak_aqc_nvm_update, length) == 2 && offsetof(brak_aqc_nvm_update, offset) == 4);
static_assert(offsetof(brak_aqc_nvm_update, addr_high) == 8 && offsetof(brak_aqc_nvm_update, addr_low) == 12);

// 0x0704 NVM configuration read.
struct brak_aqc_nvm_config_read {
    uint16_t cmd_flags;
    uint16_t element_count;   // the answer's
    uint16_t element_id;      // low half
    uint16_t element_id_msw;  // high half, sent with the immediate-field flag only
    uint32_t address_high;
    uint32_t address_low;
};
static_assert(sizeof(brak_aqc_nvm_config_read) == 16);
static_assert(offsetof(brak_aqc_nvm_config_read, cmd_flags) == 0 &&
              offsetof(brak_aqc_nvm_config_read, element_count) == 2);
static_assert(offsetof(brak_aqc_nvm_config_read, element_id) == 4 &&
              offsetof(brak_aqc_nvm_config_read, element_id_msw) == 6);
static_assert(offsetof(brak_aqc_nvm_config_read, address_high) == 8 &&
              offsetof(brak_aqc_nvm_config_read, address_low) == 12);

// 0x0705 NVM configuration write.
struct brak_aqc_nvm_config_write {
    uint16_t cmd_flags;
    uint16_t element_count;
    uint8_t reserved[4];
    uint32_t address_high;
    uint32_t address_low;
};
static_assert(sizeof(brak_aqc_nvm_config_write) == 16);
static_assert(offsetof(brak_aqc_nvm_config_write, cmd_flags) == 0 &&
              offsetof(brak_aqc_nvm_config_write, element_count) == 2);
static_assert(offsetof(brak_aqc_nvm_config_write, address_high) == 8 &&
              offsetof(brak_aqc_nvm_config_write, address_low) == 12);

// 0x0706 NVM update in process: the value sent (1 start, 0 end), or the progress answered.
struct brak_aqc_nvm_update_in_process {
    uint8_t value;
    uint8_t reserved[15];
};
static_assert(sizeof(brak_aqc_nvm_update_in_process) == 16 && offsetof(brak_aqc_nvm_update_in_process, value) == 0);

#pragma pack(pop)
