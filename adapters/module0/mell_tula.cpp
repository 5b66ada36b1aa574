// The tula MAC group's installer and parameter set-ups. Slots whose functions belong to code not
// part of this build (link set-up, serial EEPROM access, the M88 PHY functions) stay as the generic
// filler left them or empty.
#include "mell_tula.h"

#include "kopdeviceids.h"
#include "mell_api.h"
#include "mell_osdep.h"

namespace {

uint32_t TulaMedia(uint16_t device_id) {
    const KOP_DEVICE_ID_ROW* row = KopFindDeviceIdRow(KOP_MAKER_VENDOR_ID, device_id);
    const uint32_t roles = row == nullptr || row->Module != 0 ? 0 : row->TambRoles;
    if ((roles & KOP_TAMB_ROLE_MEDIA_FIBER) != 0) return mell_media_type_fiber;
    if ((roles & KOP_TAMB_ROLE_MEDIA_SERDES) != 0) return mell_media_type_internal_serdes;
    return mell_media_type_copper;
}

}  // namespace

void mell_init_function_pointers_tula(mell_hw* hw) {
    MELL_DEBUGFUNC();
    hw->mac.ops.init_mac_params = mell_init_mac_params_tula;
    hw->nvm.ops.init_nvm_params = mell_init_nvm_params_tula;
    hw->phy.ops.init_phy_params = mell_init_phy_params_tula;
}

mell_result mell_init_mac_params_tula(mell_hw* hw) {
    MELL_DEBUGFUNC();
    hw->phy.media_type = TulaMedia(hw->device_id);
    hw->mac.mta_register_count = 128;
    hw->mac.rar_entry_count = 15;
    return MELL_SUCCESS;
}

mell_result mell_init_nvm_params_tula(mell_hw* hw) {
    MELL_DEBUGFUNC();
    const uint32_t eecd = mell_read_reg(hw, MELL_EECD);
    hw->nvm.type = mell_nvm_eeprom_microwire;
    hw->nvm.delay_usec = 50;
    hw->nvm.opcode_bits = 3;
    const bool large = (eecd & MELL_EECD_SIZE_LARGE) != 0;
    hw->nvm.address_bits = large ? 8 : 6;
    hw->nvm.word_size = large ? 256 : 64;
    return MELL_SUCCESS;
}

// Without the PHY identifier read of the PHY access code the identifier stays 0, which is not the
// tula PHY: the set-up answers -2.
mell_result mell_init_phy_params_tula(mell_hw* hw) {
    MELL_DEBUGFUNC();
    hw->phy.addr = 1;
    hw->phy.autoneg_mask = 0x2F;
    hw->phy.reset_delay_us = 10000;
    hw->phy.type = mell_phy_m88;
    const bool tula = hw->mac.type >= mell_tula && hw->mac.type <= mell_yorl_b;
    return tula && hw->phy.id == MELL_TULA_PHY_ID ? MELL_SUCCESS : MELL_ERR_PHY;
}
