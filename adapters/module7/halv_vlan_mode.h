// 100G shared code: the VLAN mode after a package download. When both the loaded package and the
// firmware support double VLAN mode, the port is configured for single VLAN mode explicitly; the
// mode the firmware then reports is cached for the switch code.
#pragma once

#include <cstdint>

#include "halv_type.h"

// Admin commands: set and get the VLAN mode (a 100-byte parameter buffer).
constexpr uint16_t halv_aqc_opc_set_vlan_mode = 0x020C;
constexpr uint16_t halv_aqc_opc_get_vlan_mode = 0x020D;
constexpr uint16_t HALV_VLAN_MODE_PARAMS_SIZE = 100;

// Asks the package (parser metadata section 58, bit 183) and the firmware (0x020D) whether double
// VLAN mode is supported; when both are, sets the port parameters with every option clear and
// sends 0x020C. 0 when either lacks support; otherwise the status of the configuring commands.
int32_t halv_set_vlan_mode(halv_hw* hw);
// Caches the firmware's VLAN mode (0x020D byte 0 bit 0) in dvm_ena; a failed query clears it.
void halv_post_pkg_dwnld_vlan_mode_cfg(halv_hw* hw);
// True while the cached mode is double VLAN.
bool halv_is_dvm_ena(halv_hw* hw);
