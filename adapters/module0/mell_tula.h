// The tula MAC group (MAC types 4 to 8): its installer and parameter set-ups.
#pragma once

#include "mell_type.h"

constexpr uint32_t MELL_EECD = 0x00010;
constexpr uint32_t MELL_EECD_SIZE_LARGE = 0x0200;  // 256-word Microwire part
constexpr uint32_t MELL_TULA_PHY_ID = 0x01410C20;

mell_result mell_init_mac_params_tula(mell_hw* hw);
mell_result mell_init_nvm_params_tula(mell_hw* hw);
mell_result mell_init_phy_params_tula(mell_hw* hw);
