// Helpers the halv_common_<concern>.cpp files share among themselves; not for
// the rest of the family.
#pragma once

#include "halv_type.h"

// port_flags bit of a port the device uses internally (no external link).
constexpr uint8_t HALV_PORT_FLAG_INTERNAL = 0x02;

// True when the firmware's API version is above 1.7.2.
inline bool halv_api_above_1_7_2(const halv_hw *hw) {
    if (hw->api_maj_ver != 1) return hw->api_maj_ver > 1;
    if (hw->api_min_ver != 7) return hw->api_min_ver > 7;
    return hw->api_patch > 2;
}
