// The Brindo family's SGMII queries.
#include "mell_brindo.h"

#include "mell_osdep.h"

// Only the Brindo family and the Yelk group keep the Brindo region; on other types the region
// holds another group's record, so the answer is false there.
bool mell_sgmii_active_brindo(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (hw->mac.type < mell_brindo || hw->mac.type > mell_tebb) return false;
    return hw->device_specific.brindo.sgmii_in_use != 0;
}

bool mell_sgmii_uses_mdio_brindo(mell_hw* hw) {
    MELL_DEBUGFUNC();
    uint32_t reg = 0;
    if (hw->mac.type == mell_brindo || hw->mac.type == mell_zaltu) {
        reg = MELL_MDIC;
    } else if (hw->mac.type >= mell_hespa && hw->mac.type <= mell_tebb) {
        reg = MELL_MDICNFG;
    } else {
        return false;
    }
    return (mell_read_reg(hw, reg) & MELL_MDIO_EXTERNAL) != 0;
}
