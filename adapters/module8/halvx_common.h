// Module 8's shared code: hardware bring-up and the resets.
#pragma once

#include <cstdint>

#include "halvx_type.h"

// Reset types of halvx_reset.
constexpr uint32_t HALVX_RESET_PF = 1;
constexpr uint32_t HALVX_RESET_CORE = 2;
constexpr uint32_t HALVX_RESET_GLOBAL = 3;
constexpr uint32_t HALVX_RESET_EMP = 4;

// Classifies the device and brings the admin queue up: 0, -8 or the control queue's result.
int32_t halvx_init_hw(halvx_hw* hw);
int32_t halvx_reset(halvx_hw* hw, uint32_t type);
int32_t halvx_pf_reset(halvx_hw* hw);
int32_t halvx_wait_for_global_reset(halvx_hw* hw);
