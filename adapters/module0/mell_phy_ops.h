// The gigabit shared code's generic PHY table: its filler and null operations.
#pragma once

#include <cstdint>

#include "mell_type.h"

void mell_init_phy_ops_generic(mell_hw* hw);
mell_result mell_null_set_page(mell_hw* hw, uint16_t page);
mell_result mell_null_read_reg(mell_hw* hw, uint32_t offset, uint16_t* data);
mell_result mell_null_write_reg(mell_hw* hw, uint32_t offset, uint16_t data);
mell_result mell_null_lplu_state(mell_hw* hw, bool active);
mell_result mell_read_i2c_byte_null(mell_hw* hw, uint8_t byte_offset, uint8_t dev_addr, uint8_t* data);
mell_result mell_write_i2c_byte_null(mell_hw* hw, uint8_t byte_offset, uint8_t dev_addr, uint8_t data);
void mell_null_phy_generic(mell_hw* hw);
