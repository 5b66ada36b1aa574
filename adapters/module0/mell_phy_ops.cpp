// The gigabit shared code's generic PHY table. Every slot gets a null operation that touches
// nothing: a null read leaves its output as the caller set it.
#include "mell_phy_ops.h"

#include "mell_api.h"
#include "mell_osdep.h"

void mell_init_phy_ops_generic(mell_hw* hw) {
    mell_phy_operations& phy = hw->phy.ops;
    phy.init_phy_params = mell_null_ops_generic;
    phy.acquire = mell_null_ops_generic;
    phy.cfg_on_link_up = mell_null_ops_generic;
    phy.check_polarity = mell_null_ops_generic;
    phy.check_reset_block = mell_null_ops_generic;
    phy.sw_reset = mell_null_ops_generic;
    phy.force_speed_duplex = mell_null_ops_generic;
    phy.get_cfg_done = mell_null_ops_generic;
    phy.get_cable_length = mell_null_ops_generic;
    phy.get_info = mell_null_ops_generic;
    phy.set_page = mell_null_set_page;
    phy.read_reg = mell_null_read_reg;
    phy.read_reg_locked = mell_null_read_reg;
    phy.read_reg_page = mell_null_read_reg;
    phy.release = mell_null_phy_generic;
    phy.hw_reset = mell_null_ops_generic;
    phy.set_d0_lplu_state = mell_null_lplu_state;
    phy.set_d3_lplu_state = mell_null_lplu_state;
    phy.write_reg = mell_null_write_reg;
    phy.write_reg_locked = mell_null_write_reg;
    phy.write_reg_page = mell_null_write_reg;
    phy.power_up = mell_null_phy_generic;
    phy.power_down = mell_null_phy_generic;
    phy.read_i2c_byte = mell_read_i2c_byte_null;
    phy.write_i2c_byte = mell_write_i2c_byte_null;
}

mell_result mell_null_set_page(mell_hw* /*hw*/, uint16_t /*page*/) {
    MELL_DEBUGFUNC();
    return MELL_SUCCESS;
}

mell_result mell_null_read_reg(mell_hw* /*hw*/, uint32_t /*offset*/, uint16_t* /*data*/) {
    MELL_DEBUGFUNC();
    return MELL_SUCCESS;
}

mell_result mell_null_write_reg(mell_hw* /*hw*/, uint32_t /*offset*/, uint16_t /*data*/) {
    MELL_DEBUGFUNC();
    return MELL_SUCCESS;
}

mell_result mell_null_lplu_state(mell_hw* /*hw*/, bool /*active*/) {
    MELL_DEBUGFUNC();
    return MELL_SUCCESS;
}

mell_result mell_read_i2c_byte_null(mell_hw* /*hw*/, uint8_t /*byte_offset*/, uint8_t /*dev_addr*/,
                                    uint8_t* /*data*/) {
    MELL_DEBUGFUNC();
    return MELL_SUCCESS;
}

mell_result mell_write_i2c_byte_null(mell_hw* /*hw*/, uint8_t /*byte_offset*/, uint8_t /*dev_addr*/,
                                     uint8_t /*data*/) {
    MELL_DEBUGFUNC();
    return MELL_SUCCESS;
}

void mell_null_phy_generic(mell_hw* /*hw*/) { MELL_DEBUGFUNC(); }
