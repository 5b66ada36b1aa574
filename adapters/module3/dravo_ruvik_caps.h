// The newest generation's firmware versions, firmware resource locks (the NVM among them) and the
// device and function capabilities the firmware reports.
#pragma once

#include <cstdint>

#include "dravo_type.h"

// Firmware resources and how they are taken.
constexpr uint16_t DRAVO_NVM_RES_ID = 1;
constexpr uint16_t DRAVO_RES_READ = 1;
constexpr uint16_t DRAVO_RES_WRITE = 2;

// One capability element as the firmware returns it (32 bytes, little-endian).
struct dravo_aci_caps_elem {
    uint16_t cap;
    uint8_t major_ver;
    uint8_t minor_ver;
    uint32_t number;
    uint32_t logical_id;
    uint32_t phys_id;
    uint8_t rsvd[16];
};
static_assert(sizeof(dravo_aci_caps_elem) == 32);

// Capabilities are returned into a buffer of this size, so at most this many elements.
constexpr uint16_t DRAVO_ACI_CAPS_BUFFER = 4096;
constexpr uint32_t DRAVO_ACI_CAPS_MAX_ELEMS = DRAVO_ACI_CAPS_BUFFER / sizeof(dravo_aci_caps_elem);

// The record 0x0002 takes: four version bytes, then a text.
constexpr uint32_t DRAVO_ACI_VERSION_TEXT = 32;
struct dravo_version_string_info {
    uint8_t major;
    uint8_t minor;
    uint8_t build;
    uint8_t subbuild;
    uint8_t driver_string[DRAVO_ACI_VERSION_TEXT];
};

int32_t dravo_aci_get_fw_ver(dravo_hw* hw);
int32_t dravo_aci_send_version_string(dravo_hw* hw, const dravo_version_string_info* dv);

// *timeout: how long the resource may be held, or how long another agent may still hold it.
int32_t dravo_aci_req_res(dravo_hw* hw, uint16_t res, uint16_t access, uint32_t timeout, uint32_t* returned);
int32_t dravo_acquire_res(dravo_hw* hw, uint16_t res, uint16_t access, uint32_t timeout);
int32_t dravo_aci_release_res(dravo_hw* hw, uint16_t res);
void dravo_release_res(dravo_hw* hw, uint16_t res);

bool dravo_parse_common_caps(dravo_hw_common_caps* caps, const dravo_aci_caps_elem* elem, const char* prefix);
// Parses count elements of a returned buffer into the device record (cleared first); a count the
// buffer cannot hold is refused with -100 and leaves the record alone.
int32_t dravo_parse_dev_caps(dravo_hw_dev_caps* dev_p, const uint8_t* buf, uint32_t buf_size, uint32_t count);
// The same for the function record; valid_functions is the device's bitmap.
int32_t dravo_parse_func_caps(dravo_hw_func_caps* func_p, uint32_t valid_functions, const uint8_t* buf,
                              uint32_t buf_size, uint32_t count);
int32_t dravo_discover_dev_caps(dravo_hw* hw, dravo_hw_dev_caps* dev_caps);
int32_t dravo_discover_caps(dravo_hw* hw);
