// The tula MAC group's installer and parameter set-ups. Slots whose functions belong to code not
// part of this build (reset, link set-up, the M88 PHY functions other than the
// register access) stay as the generic filler left them.
#include "mell_tula.h"

#include "kopdeviceids.h"
#include "mell_api.h"
#include "mell_mac.h"
#include "mell_nvm.h"
#include "mell_osdep.h"
#include "mell_phy.h"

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
    mell_mac_operations& mac = hw->mac.ops;
    mac.get_bus_info = mell_get_bus_info_pci_generic;
    mac.set_lan_id = mell_set_lan_id_multi_port_pci;
    mac.update_mc_addr_list = mell_update_mc_addr_list_generic;
    mac.write_vfta = mell_write_vfta_generic;
    mac.clear_vfta = mell_clear_vfta_generic;
    mac.id_led_init = mell_id_led_init_generic;
    mac.setup_led = mell_setup_led_generic;
    mac.cleanup_led = mell_cleanup_led_generic;
    mac.led_off = mell_led_off_generic;
    mac.led_on = mell_led_on_generic;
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
    hw->nvm.ops.valid_led_default = mell_valid_led_default_generic;
    mell_nvm_operations& nvm = hw->nvm.ops;
    nvm.acquire = mell_acquire_nvm_generic;
    nvm.read = mell_read_nvm_microwire;
    nvm.release = mell_release_nvm_generic;
    nvm.write = mell_write_nvm_microwire;
    nvm.update_checksum = mell_update_nvm_checksum_generic;
    nvm.validate_checksum = mell_validate_nvm_checksum_generic;
    return MELL_SUCCESS;
}

mell_result mell_init_phy_params_tula(mell_hw* hw) {
    MELL_DEBUGFUNC();
    hw->phy.addr = 1;
    hw->phy.autoneg_mask = 0x2F;
    hw->phy.reset_delay_us = 10000;
    hw->phy.type = mell_phy_m88;
    hw->phy.ops.read_reg = mell_read_phy_reg_m88;
    hw->phy.ops.write_reg = mell_write_phy_reg_m88;
    const mell_result ret = mell_get_phy_id(hw);
    if (ret != MELL_SUCCESS) return ret;
    const bool tula = hw->mac.type >= mell_tula && hw->mac.type <= mell_yorl_b;
    return tula && hw->phy.id == MELL_TULA_PHY_ID ? MELL_SUCCESS : MELL_ERR_PHY;
}
