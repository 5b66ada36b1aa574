// The gigabit shared code's generic NVM table.
#include "mell_nvm.h"

#include "mell_api.h"
#include "mell_osdep.h"

// The protected-block slots keep no default here: their generic functions are not part of this
// build, so their wrappers answer -3.
void mell_init_nvm_ops_generic(mell_hw* hw) {
    mell_nvm_operations& nvm = hw->nvm.ops;
    nvm = {};
    nvm.init_nvm_params = mell_null_ops_generic;
    nvm.acquire = mell_null_ops_generic;
    nvm.read = mell_null_read_nvm;
    nvm.release = mell_null_nvm_generic;
    nvm.reload = mell_reload_nvm_generic;
    nvm.update_checksum = mell_null_ops_generic;
    nvm.valid_led_default = mell_null_led_default;
    nvm.validate_checksum = mell_null_ops_generic;
    nvm.write = mell_null_write_nvm;
}

mell_result mell_null_read_nvm(mell_hw* /*hw*/, uint16_t /*offset*/, uint16_t /*words*/, uint16_t* /*data*/) {
    MELL_DEBUGFUNC();
    return MELL_SUCCESS;
}

mell_result mell_null_write_nvm(mell_hw* /*hw*/, uint16_t /*offset*/, uint16_t /*words*/, uint16_t* /*data*/) {
    MELL_DEBUGFUNC();
    return MELL_SUCCESS;
}

mell_result mell_null_led_default(mell_hw* /*hw*/, uint16_t* /*data*/) {
    MELL_DEBUGFUNC();
    return MELL_SUCCESS;
}

void mell_null_nvm_generic(mell_hw* /*hw*/) { MELL_DEBUGFUNC(); }

void mell_reload_nvm_generic(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_usec_delay(10);
    mell_write_reg(hw, MELL_CTRL_EXT, mell_read_reg(hw, MELL_CTRL_EXT) | MELL_CTRL_EXT_EE_RST);
    mell_write_flush(hw);
}
