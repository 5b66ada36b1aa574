// The Ruvik generation's operation initialiser: the Sarvo set with the slots this generation answers
// through the firmware (dravo_ruvik_ops.cpp).
#include "dravo_ruvik.h"

#include "../../src/kopdeviceids.h"
#include "dravo_common.h"
#include "dravo_osdep.h"
#include "dravo_sarvo.h"

// Fills the hardware's operation tables by running the Sarvo initialiser and then overwriting the
// slots that differ on this generation. The order matters: run last, the Sarvo call could replace
// the functions set here. Slots not named below keep what the Sarvo step left in them. The SAN
// address and WWN prefix slots end up null, so a caller has to test them before calling through
// them.
int32_t dravo_init_ops_Ruvik(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    const int32_t status = dravo_init_ops_Sarvo(hw);
    if (dravo_device_has_role(hw, KOP_DRAVO_ROLE_FPGA)) hw->mac.fpga_device = true;

    dravo_mac_ops& mac = hw->mac.ops;
    mac.get_media_type = dravo_get_media_type_Ruvik;
    mac.get_supported_physical_layer = dravo_get_supported_physical_layer_Ruvik;
    mac.get_san_mac_addr = nullptr;
    mac.set_san_mac_addr = nullptr;
    mac.get_wwn_prefix = nullptr;
    mac.setup_link = dravo_setup_link_Ruvik;
    mac.check_link = dravo_check_link_Ruvik;
    mac.get_link_capabilities = dravo_get_link_capabilities_Ruvik;
    mac.setup_fc = dravo_setup_fc_Ruvik;
    mac.fc_autoneg = dravo_fc_autoneg_Ruvik;
    mac.disable_rx = dravo_disable_rx_Ruvik;
    mac.setup_eee = dravo_setup_eee_Ruvik;

    dravo_phy_ops& phy = hw->phy.ops;
    phy.init = dravo_init_phy_ops_Ruvik;
    phy.identify = dravo_identify_phy_Ruvik;

    dravo_eeprom_ops& eeprom = hw->eeprom.ops;
    eeprom.init_params = dravo_init_eeprom_params_Ruvik;
    eeprom.read = dravo_read_ee_aci_Ruvik;
    eeprom.read_buffer = dravo_read_ee_aci_buffer_Ruvik;
    eeprom.write = dravo_write_ee_aci_Ruvik;
    eeprom.write_buffer = dravo_write_ee_aci_buffer_Ruvik;
    eeprom.validate_checksum = dravo_validate_eeprom_checksum_Ruvik;
    eeprom.update_checksum = dravo_update_eeprom_checksum_Ruvik;
    eeprom.calc_checksum = dravo_calc_eeprom_checksum_Ruvik;
    // This is the Sarvo step's result; the overrides above are installed even when that step
    // failed.
    return status;
}
