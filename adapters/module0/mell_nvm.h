// The gigabit shared code's generic NVM table: its filler and null operations.
#pragma once

#include <cstdint>

#include "mell_type.h"

constexpr uint32_t MELL_CTRL_EXT = 0x00018;
constexpr uint32_t MELL_CTRL_EXT_EE_RST = 0x2000;  // reloads the NVM

void mell_init_nvm_ops_generic(mell_hw* hw);
mell_result mell_null_read_nvm(mell_hw* hw, uint16_t offset, uint16_t words, uint16_t* data);
mell_result mell_null_write_nvm(mell_hw* hw, uint16_t offset, uint16_t words, uint16_t* data);
mell_result mell_null_led_default(mell_hw* hw, uint16_t* data);
void mell_null_nvm_generic(mell_hw* hw);
// Waits 10 us, then asks the hardware to reload the NVM (CTRL_EXT bit 13) and flushes.
void mell_reload_nvm_generic(mell_hw* hw);
