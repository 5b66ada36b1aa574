// The Brindo family (MAC types 31 to 35): MAC, PHY and link operations. The NVM, semaphore, thermal
// and I2C half is in mell_brindo_nvm.cpp.
#include "mell_brindo.h"

#include <array>
#include <cstddef>

#include "kopdeviceids.h"
#include "mell_api.h"
#include "mell_link.h"
#include "mell_mac.h"
#include "mell_manage.h"
#include "mell_mbx.h"
#include "mell_nvm.h"
#include "mell_osdep.h"
#include "mell_phy.h"
#include "mell_phy_link.h"
#include "mell_phy_ops.h"

namespace {

constexpr uint32_t kBrindoCtrlSlu = 0x40;
constexpr uint32_t kBrindoCtrlFrcSpdDpx = 0x1800;
constexpr uint32_t kBrindoCtrlSwdpio = 0xC0000;
// Contains both force bits of kBrindoCtrlFrcSpdDpx (0x1800), which mell_setup_copper_link_brindo
// clears again for a copper port.
constexpr uint32_t kBrindoCtrlForced1000Full = 0x1A01;
constexpr uint32_t kBrindoCtrlReset = 0x04000000;
constexpr uint32_t kBrindoStatusDevRstSet = 0x100000;
constexpr uint32_t kBrindoStatus2p5Mask = 0x3000;
constexpr uint32_t kBrindoStatus2p5Sku = 0x1000;
constexpr uint32_t kBrindoEecdPresent = 0x100;
constexpr uint32_t kBrindoEecd = 0x00010;
constexpr uint32_t kBrindoSerdesControl = 0x00024;
constexpr uint32_t kBrindoSerdesLoopbackOff = 0x400;
constexpr uint32_t kBrindoIcr = 0x000C0;
constexpr uint32_t kBrindoTctlStopped = 0x8;
constexpr uint32_t kBrindoTctlExt = 0x00404;
constexpr uint32_t kBrindoCollisionShift = 10;
// The field covers bits 10 to 19, so the mask is 0xFFC00 and the distance 63 lands in it as
// 0xFC00.
constexpr uint32_t kBrindoCollisionMask = 0x3FF << 10;
constexpr uint32_t kBrindoCollisionDistance = 63;
constexpr uint32_t kBrindoPhpm = 0x00E14;
constexpr uint32_t kBrindoPhpmGearSlip = 0x1;
constexpr uint32_t kBrindoPhpmD0Lplu = 0x2;
constexpr uint32_t kBrindoPhpmD3Lplu = 0x4;
constexpr uint32_t kBrindoPhpmGoLinkDisconnect = 0x20;
constexpr uint32_t kBrindoEeeControl = 0x00E30;
constexpr uint32_t kBrindoEeeLpiBits = 0x70000;
constexpr uint32_t kBrindoEeeSetup = 0x00E34;
constexpr uint32_t kBrindoEeeLpiClockStop = 0x800000;
constexpr uint32_t kBrindoIpcnfg = 0x00E38;
constexpr uint32_t kBrindoIpcnfgEee100 = 0x4;
constexpr uint32_t kBrindoIpcnfgEee1000 = 0x8;
constexpr uint32_t kBrindoPcsCfgEnable = 0x8;
constexpr uint32_t kBrindoPcsLstatLink = 0x1;
constexpr uint32_t kBrindoPcsLstat100 = 0x2;
constexpr uint32_t kBrindoPcsLstat1000 = 0x4;
constexpr uint32_t kBrindoPcsLstatFull = 0x8;
constexpr uint32_t kBrindoPcsLctlAnTimeout = 0x40000;
constexpr uint32_t kBrindoPcsLctlForced1000Full = 0xC;
// The clear and set masks go in pairs: the bits of the clear mask are removed first and the set
// mask is then ORed in, so bits outside the two masks keep their register value.
constexpr uint32_t kBrindoPcsLctlAnClear = 0x300B1;
constexpr uint32_t kBrindoPcsLctlAnSet = 0x30000;
constexpr uint32_t kBrindoPcsLctlForcedClear = 0x100B1;
constexpr uint32_t kBrindoPcsLctlForcedSet = 0x90;
constexpr uint32_t kBrindoPcsAnadvPause = 0x80;
constexpr uint32_t kBrindoPcsAnadvAsm = 0x100;
constexpr uint32_t kBrindoGcr = 0x05B00;
constexpr uint32_t kBrindoGcrTimeoutMask = 0xF000;
constexpr uint32_t kBrindoGcrCapVer2 = 0x40000;
constexpr uint32_t kBrindoGcrTimeout10ms = 0x1000;
constexpr uint32_t kBrindoGcrResend = 0x10000;
constexpr uint32_t kBrindoFwsmMode = 0xE;
constexpr uint32_t kBrindoEemngctl = 0x01010;
// The bit for bus function 0; the other functions use the next bits up.
constexpr uint32_t kBrindoCfgDonePort0 = 0x40000;
constexpr uint32_t kBrindoCfgDonePolls = 100;
constexpr uint32_t kBrindoPoolTxSwitchZaltu = 0x03500;
constexpr uint32_t kBrindoPoolTxSwitchPondo = 0x05ACC;
constexpr uint32_t kBrindoPoolLoopback = 0x80000000;
constexpr uint32_t kBrindoVmolr = 0x0581C;
constexpr uint32_t kBrindoReplication = 0x40000000;
constexpr uint32_t kBrindoSgmiiPcsStat = 0x04228;

constexpr uint16_t kBrindoNvmInitCtrl3 = 0x03;
constexpr uint16_t kBrindoNvmForceLink = 0x4000;
constexpr uint16_t kBrindoNvmMdicnfg = 0x24;
constexpr uint16_t kBrindoNvmMdicnfgExtMdio = 0x4;
constexpr uint16_t kBrindoNvmMdicnfgComMdio = 0x8;

constexpr uint8_t kBrindoSfpIdentifier = 0x00;
constexpr uint8_t kBrindoSfpCompliance = 0x06;
constexpr uint8_t kBrindoSfpTypeSff = 0x02;
constexpr uint8_t kBrindoSfp1000Base = 0x03;
constexpr uint8_t kBrindoSfp1000BaseT = 0x08;
constexpr uint8_t kBrindoSfp100BaseFx = 0x20;

constexpr uint32_t kBrindoPhyIdM88Int = 0x01410C00;
constexpr uint32_t kBrindoPhyIdM88Swap = 0x01410C90;
constexpr uint32_t kBrindoPhyIdM88Dc0 = 0x01410DC0;
constexpr uint32_t kBrindoPhyIdM88E1512 = 0x01410DD0;
constexpr uint32_t kBrindoPhyIdM88Df0 = 0x01410DF0;
constexpr uint32_t kBrindoPhyIdM88E1543 = 0x01410EA0;
constexpr uint32_t kBrindoPhyIdM88Cc0 = 0x01410CC0;
constexpr uint32_t kBrindoPhyIdM88Cd0 = 0x01410CD0;
constexpr uint32_t kBrindoPhyIdMerroA = 0x015403A0;
constexpr uint32_t kBrindoPhyIdMerroB = 0x015403B0;
constexpr uint32_t kBrindoPhyIdRuxA = 0x02A80390;
constexpr uint32_t kBrindoPhyIdRuxB = 0x02A80391;
// Equals the upper 16 bits of the M88 PHY IDs above, such as 0x0141 in 0x01410DD0. The I2C scan
// reads just this half to recognise the vendor.
constexpr uint16_t kBrindoM88VendorId = 0x0141;

constexpr uint32_t kBrindoPhyPage = 22;
constexpr uint32_t kBrindoPhyStatus = 1;
constexpr uint32_t kBrindoPhyStatusLink = 0x4;
constexpr uint32_t kBrindoPhySgmiiReset = 27;
constexpr uint16_t kBrindoPhySgmiiResetValue = 0x8084;
// The first offset that the I2C road refuses, so 0 to 255 are valid.
constexpr uint32_t kBrindoPhyMaxI2cOffset = 256;
constexpr uint32_t kBrindoPhyEmiAddress = 0x10;
constexpr uint32_t kBrindoPhyEmiData = 0x11;

// The identity table's KOP_TAMB_ROLE_* bits of the adapter's device ID (FPGA platforms, the SGMII
// board whose reset skips the flush).
bool BrindoDeviceHasRole(const mell_hw* hw, uint32_t roles) {
    // A device ID without a row has no roles. When several role bits are passed, one match is
    // enough.
    const KOP_DEVICE_ID_ROW* row = KopFindDeviceIdRow(KOP_MAKER_VENDOR_ID, hw->device_id);
    return row != nullptr && row->Module == 0 && (row->TambRoles & roles) != 0;
}

bool BrindoIsCopper(const mell_hw* hw) { return hw->phy.media_type == mell_media_type_copper; }
// True for ports that use the PCS block. An SGMII port counts even when its media type is copper.
bool BrindoSerdesOrSgmii(const mell_hw* hw) {
    return hw->phy.media_type == mell_media_type_internal_serdes || hw->device_specific.brindo.sgmii_in_use != 0;
}

// Selects a PHY page and hands the result back through ret. The page stays selected for later
// accesses, so the caller must know which page is current.
void BrindoSetPage(mell_hw* hw, uint16_t page, mell_result* ret) {
    *ret = mell_phy_slot_write(hw, kBrindoPhyPage, page);
}

}  // namespace

// ---- installer and parameters ----

void mell_init_function_pointers_brindo(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // Only the four initialisation slots are set here. The first of them fills the remaining MAC
    // operations, which may depend on the media type read from the device.
    hw->mac.ops.init_mac_params = mell_init_mac_params_brindo;
    hw->nvm.ops.init_nvm_params = mell_init_nvm_params_brindo;
    hw->phy.ops.init_phy_params = mell_init_phy_params_brindo;
    hw->mbx.ops.init_mbx_params = mell_init_mbx_params_pf;
}

// Fills the MAC table and the per-type limits. It needs mac.type and mapped registers, and it must
// run before the PHY initialisation, which relies on the media type found here.
mell_result mell_init_mac_params_brindo(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_init_mac_ops_generic(hw);
    // Must come before setup_media_link is chosen below, because that choice asks for the media
    // type. The result is dropped: on a failed probe the detection has already set a fallback
    // type.
    static_cast<void>(mell_detect_media_type_brindo(hw));
    mell_mac_info& mac = hw->mac;
    const uint32_t type = mac.type;
    mac.mta_register_count = 128;
    mac.uta_register_count = type == mell_brindo ? 0 : 128;
    // Gives 16 entries for mell_brindo, 24 for mell_zaltu and mell_hespa, 16 from mell_yelk
    // upward, and 32 for the types left over, mell_pondo and mell_ploda.
    mac.rar_entry_count = type == mell_brindo ? 16 : (type == mell_zaltu || type == mell_hespa) ? 24 : (type >= mell_yelk ? 16 : 32);
    if (type >= mell_pondo) hw->device_specific.brindo.eee_disabled = 0;
    if (type >= mell_yelk) hw->device_specific.brindo.semaphore_clear_allowed = 1;
    mac.has_fwsm = 1;
    mac.mng_firmware_present = 1;
    // The firmware counts as active when one of the mode bits in 0xE is set; a mode of 0 means
    // that it is not running.
    mac.arc_subsystem_valid = (mell_read_reg(hw, MELL_FWSM) & kBrindoFwsmMode) != 0 ? 1 : 0;

    mell_mac_operations& ops = mac.ops;
    // The first two types use the older reset, which also sets the PCIe timeout and may run the
    // analog script. From mell_hespa on, the reset restores the MDIO set-up from the NVM instead.
    ops.reset_hw = type <= mell_zaltu ? mell_reset_hw_brindo : mell_reset_hw_hespa;
    ops.init_hw = mell_init_hw_brindo;
    ops.setup_link = mell_setup_link_generic;
    ops.setup_media_link = BrindoIsCopper(hw) ? mell_setup_copper_link_brindo : mell_setup_serdes_link_brindo;
    ops.shutdown_serdes_link = mell_shutdown_serdes_link_brindo;
    ops.power_up_serdes_link = mell_power_up_serdes_link_brindo;
    ops.check_for_link = mell_check_for_link_brindo;
    ops.read_mac_addr = mell_read_mac_addr_brindo;
    ops.config_collision_dist = mell_config_collision_dist_brindo;
    ops.clear_hw_cntrs = mell_clear_hw_cntrs_brindo;
    ops.get_link_up_info = mell_get_link_up_info_brindo;
    ops.update_mc_addr_list = mell_update_mc_addr_list_generic;
    ops.id_led_init = mell_id_led_init_generic;
    ops.blink_led = mell_blink_led_generic;
    ops.setup_led = mell_setup_led_generic;
    ops.cleanup_led = mell_cleanup_led_generic;
    ops.led_on = mell_led_on_generic;
    ops.led_off = mell_led_off_generic;
    // These two types repeat their VLAN filter writes, so both the write and the clear slot must
    // switch together.
    const bool pondo_vfta = type == mell_pondo || type == mell_ploda;
    ops.write_vfta = pondo_vfta ? mell_write_vfta_pondo : mell_write_vfta_generic;
    ops.clear_vfta = pondo_vfta ? mell_clear_vfta_pondo : mell_clear_vfta_generic;
    // Older types keep the validator that the generic filler installed.
    if (type >= mell_hespa) ops.validate_mdi_setting = mell_validate_mdi_setting_crossover_generic;
    ops.acquire_swfw_sync = mell_acquire_swfw_sync_brindo;
    ops.release_swfw_sync = mell_release_swfw_sync_brindo;
    ops.get_thermal_sensor_data = mell_get_thermal_sensor_data_generic;
    ops.init_thermal_sensor_thresh = mell_init_thermal_sensor_thresh_generic;

    if (BrindoDeviceHasRole(hw, KOP_TAMB_ROLE_FPGA_BOARD)) mac.fpga_board = 1;
    // Called without a null test because the generic filler at the top has set this slot and
    // nothing here replaces it.
    ops.set_lan_id(hw);
    return MELL_SUCCESS;
}

// ---- media ----

mell_result mell_detect_media_type_brindo(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_device_brindo& dev = hw->device_specific.brindo;
    // Both flags are reset first, since the early returns below set only what applies to them.
    dev.sgmii_in_use = 0;
    dev.sfp_module_present = 0;
    uint32_t ctrl_ext = mell_read_reg(hw, MELL_CTRL_EXT);
    const uint32_t mode = ctrl_ext & MELL_CTRL_EXT_LINK_MODE_MASK;
    if (mode == 0) {
        hw->phy.media_type = mell_media_type_copper;
        return MELL_SUCCESS;
    }
    if (mode == MELL_CTRL_EXT_LINK_MODE_KX) {
        hw->phy.media_type = mell_media_type_internal_serdes;
        return MELL_SUCCESS;
    }
    // SGMII with an external MDIO bus means a PHY that can be reached directly, so the SFP probe
    // is not needed.
    if (mode == MELL_CTRL_EXT_LINK_MODE_SGMII && mell_sgmii_uses_mdio_brindo(hw)) {
        hw->phy.media_type = mell_media_type_copper;
        dev.sgmii_in_use = 1;
        return MELL_SUCCESS;
    }
    // What remains is SGMII without MDIO or the SERDES mode, where the plugged module decides.
    const mell_result ret = mell_set_sfp_media_type_brindo(hw);
    // When the module cannot be read or recognised, the strapped mode decides: SGMII becomes
    // copper over SGMII, and the other mode becomes internal SERDES. The result is then success
    // for an unrecognised module and the error code for a failed read.
    if (ret != MELL_SUCCESS || hw->phy.media_type == mell_media_type_unknown) {
        hw->phy.media_type = mell_media_type_internal_serdes;
        if (mode == MELL_CTRL_EXT_LINK_MODE_SGMII) {
            hw->phy.media_type = mell_media_type_copper;
            dev.sgmii_in_use = 1;
        }
        return ret;
    }
    // The link mode is rewritten to fit the module. A 1000BASE-T module (compliance 0x08) is
    // copper and gets SGMII, and a module with 0x01 gets SERDES. With the 100BASE-FX bit set the
    // strapped mode is left alone.
    if ((dev.sfp_eth_compliance & kBrindoSfp100BaseFx) == 0) {
        ctrl_ext &= ~MELL_CTRL_EXT_LINK_MODE_MASK;
        ctrl_ext |= hw->phy.media_type == mell_media_type_copper ? MELL_CTRL_EXT_LINK_MODE_SGMII
                                                                  : MELL_CTRL_EXT_LINK_MODE_SERDES;
        mell_write_reg(hw, MELL_CTRL_EXT, ctrl_ext);
    }
    return MELL_SUCCESS;
}

mell_result mell_set_sfp_media_type_brindo(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_device_brindo& dev = hw->device_specific.brindo;
    // The saved value already has the SDP3 bit cleared, so the final write restores the old I2C
    // setting but leaves SDP3 low.
    const uint32_t saved = mell_read_reg(hw, MELL_CTRL_EXT) & ~MELL_CTRL_EXT_SDP3_DATA;
    mell_write_reg(hw, MELL_CTRL_EXT, saved | MELL_CTRL_EXT_I2C_ENA);
    // Pushes the write out to the device before the first I2C access depends on it.
    mell_write_flush(hw);
    uint8_t identifier = 0;
    mell_result ret = MELL_SUCCESS;
    // A module may not answer at once, so the identifier is read up to three times, with 100 ms
    // after each failed try.
    for (int attempt = 0; attempt < 3; ++attempt) {
        ret = mell_read_sfp_data_byte(hw, kBrindoSfpIdentifier, &identifier);
        if (ret == MELL_SUCCESS) break;
        mell_msec_delay(100);
    }
    // The compliance byte is read once, and only if the identifier was readable. If either read
    // fails, the media type is not touched and the caller applies its fallback.
    if (ret == MELL_SUCCESS) ret = mell_read_sfp_data_byte(hw, kBrindoSfpCompliance, &dev.sfp_eth_compliance);
    if (ret == MELL_SUCCESS) {
        // Masking bit 0 accepts the identifiers 0x02 and 0x03 with one test; other values give the
        // unknown type.
        if ((identifier & 0xFE) == kBrindoSfpTypeSff) {
            dev.sfp_module_present = 1;
            // The tests are ordered: gigabit optics first, then 100BASE-FX, then 1000BASE-T. The
            // first match wins when a module reports more than one.
            if ((dev.sfp_eth_compliance & kBrindoSfp1000Base) != 0) {
                hw->phy.media_type = mell_media_type_internal_serdes;
            } else if ((dev.sfp_eth_compliance & kBrindoSfp100BaseFx) != 0) {
                dev.sgmii_in_use = 1;
                hw->phy.media_type = mell_media_type_internal_serdes;
            } else if ((dev.sfp_eth_compliance & kBrindoSfp1000BaseT) != 0) {
                dev.sgmii_in_use = 1;
                hw->phy.media_type = mell_media_type_copper;
            } else {
                hw->phy.media_type = mell_media_type_unknown;
                mell_debug(__func__, "PHY module has not been recognized\n");
            }
        } else {
            hw->phy.media_type = mell_media_type_unknown;
        }
    }
    // Reached on success and on failure, so the I2C setting is put back in both cases.
    mell_write_reg(hw, MELL_CTRL_EXT, saved);
    return ret;
}

bool mell_sgmii_active_brindo(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // Only the Brindo family and the Yelk group keep the Brindo region.
    if (hw->mac.type < mell_brindo || hw->mac.type > mell_tebb) return false;
    return hw->device_specific.brindo.sgmii_in_use != 0;
}

// Tells whether an SGMII PHY is reached over MDIO (true) or I2C (false). The answer comes from a
// register bit, so on mell_hespa it can change once mell_reset_mdicnfg_hespa has applied the NVM
// settings.
bool mell_sgmii_uses_mdio_brindo(mell_hw* hw) {
    MELL_DEBUGFUNC();
    uint32_t reg = 0;
    // The external-MDIO bit sits in MDIC on the first two types and in MDICNFG from mell_hespa to
    // mell_tebb.
    if (hw->mac.type == mell_brindo || hw->mac.type == mell_zaltu) {
        reg = MELL_MDIC;
    } else if (hw->mac.type >= mell_hespa && hw->mac.type <= mell_tebb) {
        reg = MELL_MDICNFG;
    } else {
        return false;
    }
    return (mell_read_reg(hw, reg) & MELL_MDIO_EXTERNAL) != 0;
}

// ---- PHY parameters ----

namespace {

// One supported PHY: its exact ID, the type to record and the functions to install. A null
// function means that the slot already in place is kept.
struct BrindoPhyRow {
    uint32_t id;
    mell_phy_type type;
    mell_result (*check_polarity)(mell_hw*);
    mell_result (*get_info)(mell_hw*);
    mell_result (*get_cable_length)(mell_hw*);
    mell_result (*force_speed_duplex)(mell_hw*);
    mell_result (*set_d0_lplu_state)(mell_hw*, bool);
    mell_result (*set_d3_lplu_state)(mell_hw*, bool);
};

// The ID must match in full, which is why close variants such as 0x02A80390 and 0x02A80391 have
// rows of their own. To support another PHY, add a row here and, for M88 types, check the ID list
// in mell_setup_copper_link_brindo.
constexpr BrindoPhyRow kBrindoPhyRows[] = {
    {kBrindoPhyIdM88Int, mell_phy_m88_int, mell_check_polarity_m88, mell_get_phy_info_m88,
     mell_get_cable_length_m88_gen2, mell_phy_force_speed_duplex_m88, mell_set_d0_lplu_state_hespa,
     mell_set_d3_lplu_state_hespa},
    {kBrindoPhyIdM88Swap, mell_phy_m88, mell_check_polarity_m88, mell_get_phy_info_m88,
     mell_get_cable_length_m88_gen2, mell_phy_force_speed_duplex_m88, nullptr, nullptr},
    {kBrindoPhyIdM88Dc0, mell_phy_m88, mell_check_polarity_m88, mell_get_phy_info_m88,
     mell_get_cable_length_m88_gen2, mell_phy_force_speed_duplex_m88, nullptr, nullptr},
    {kBrindoPhyIdM88E1512, mell_phy_m88, mell_check_polarity_m88, mell_get_phy_info_m88,
     mell_get_cable_length_m88_gen2, mell_phy_force_speed_duplex_m88, nullptr, nullptr},
    {kBrindoPhyIdM88Df0, mell_phy_m88, mell_check_polarity_m88, mell_get_phy_info_m88,
     mell_get_cable_length_m88_gen2, mell_phy_force_speed_duplex_m88, nullptr, nullptr},
    {kBrindoPhyIdM88E1543, mell_phy_m88, mell_check_polarity_m88, mell_get_phy_info_m88,
     mell_get_cable_length_m88_gen2, mell_phy_force_speed_duplex_m88, nullptr, nullptr},
    {kBrindoPhyIdM88Cc0, mell_phy_m88, mell_check_polarity_m88, mell_get_phy_info_m88, mell_get_cable_length_m88,
     mell_phy_force_speed_duplex_m88, nullptr, nullptr},
    {kBrindoPhyIdM88Cd0, mell_phy_m88, mell_check_polarity_m88, mell_get_phy_info_m88, nullptr, nullptr, nullptr,
     nullptr},
    {kBrindoPhyIdMerroA, mell_phy_merro_d, mell_check_polarity_merro, mell_get_phy_info_merro,
     mell_get_cable_length_merro, mell_phy_force_speed_duplex_merro, mell_set_d0_lplu_state_hespa,
     mell_set_d3_lplu_state_hespa},
    {kBrindoPhyIdMerroB, mell_phy_merro_d, mell_check_polarity_merro, mell_get_phy_info_merro,
     mell_get_cable_length_merro, mell_phy_force_speed_duplex_merro, mell_set_d0_lplu_state_hespa,
     mell_set_d3_lplu_state_hespa},
    {kBrindoPhyIdRuxA, mell_phy_rux_3, mell_check_polarity_rux, mell_get_phy_info_rux, mell_get_cable_length_rux_2,
     mell_phy_force_speed_duplex_rux, mell_set_d0_lplu_state_brindo, mell_set_d3_lplu_state_generic},
    {kBrindoPhyIdRuxB, mell_phy_rux_3, mell_check_polarity_rux, mell_get_phy_info_rux, mell_get_cable_length_rux_2,
     mell_phy_force_speed_duplex_rux, mell_set_d0_lplu_state_brindo, mell_set_d3_lplu_state_generic},
};

// A slot the row names replaces the one in place; an empty cell leaves it unchanged.
template <typename Slot>
void BrindoSetIf(Slot& slot, Slot value) {
    // Without this test an empty cell would erase a working default.
    if (value != nullptr) slot = value;
}

}  // namespace

// Sets up the PHY table in dependency order: bus and lock slots, register access, PHY ID, then the
// functions for that ID. It needs the media type from mell_detect_media_type_brindo.
mell_result mell_init_phy_params_brindo(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_phy_info& phy = hw->phy;
    phy.ops.read_i2c_byte = mell_read_i2c_byte_generic;
    phy.ops.write_i2c_byte = mell_write_i2c_byte_generic;
    // A port without a copper PHY keeps the generic defaults for its other slots, and the missing
    // PHY is not an error.
    if (!BrindoIsCopper(hw)) {
        phy.type = mell_phy_none;
        return MELL_SUCCESS;
    }
    phy.autoneg_mask = 0x2F;
    phy.reset_delay_us = 100;
    phy.ops.power_down = mell_power_down_phy_copper_base;
    phy.ops.power_up = mell_power_up_phy_copper;
    phy.ops.acquire = mell_acquire_phy_base;
    phy.ops.release = mell_release_phy_base;
    phy.ops.sw_reset = mell_phy_sw_reset_generic;
    phy.ops.check_reset_block = mell_check_reset_block_generic;
    phy.ops.get_cfg_done = mell_get_cfg_done_brindo;

    const bool sgmii = hw->device_specific.brindo.sgmii_in_use != 0;
    uint32_t ctrl_ext = mell_read_reg(hw, MELL_CTRL_EXT);
    // An SGMII port needs the I2C pins and a reset that works by register writes; a built-in PHY
    // uses the generic hardware reset and gives the pins back.
    if (sgmii) {
        phy.ops.hw_reset = mell_phy_hw_reset_sgmii_brindo;
        ctrl_ext |= MELL_CTRL_EXT_I2C_ENA;
    } else {
        phy.ops.hw_reset = mell_phy_hw_reset_generic;
        ctrl_ext &= ~MELL_CTRL_EXT_I2C_ENA;
    }
    mell_write_reg(hw, MELL_CTRL_EXT, ctrl_ext);
    // Must run before the access functions are chosen: on mell_hespa it can set the external-MDIO
    // bit that mell_sgmii_uses_mdio_brindo reads next. A failure is not fatal and leaves the
    // register unchanged.
    static_cast<void>(mell_reset_mdicnfg_hespa(hw));

    const uint32_t type = hw->mac.type;
    // Chooses the road to the PHY registers. I2C for SGMII without MDIO is tested first because it
    // applies whatever the MAC type is; the remaining cases depend on the type alone.
    if (sgmii && !mell_sgmii_uses_mdio_brindo(hw)) {
        phy.ops.read_reg = mell_read_phy_reg_sgmii_brindo;
        phy.ops.write_reg = mell_write_phy_reg_sgmii_brindo;
    } else if (type >= mell_hespa && type <= mell_ploda) {
        phy.ops.read_reg = mell_read_phy_reg_hespa;
        phy.ops.write_reg = mell_write_phy_reg_hespa;
    } else if (type == mell_yelk || type == mell_tebb) {
        phy.ops.read_reg = mell_read_phy_reg_pemq;
        phy.ops.write_reg = mell_write_phy_reg_pemq;
    } else {
        phy.ops.read_reg = mell_read_phy_reg_rux;
        phy.ops.write_reg = mell_write_phy_reg_rux;
    }

    mell_result ret = MELL_SUCCESS;
    // On an FPGA board the locks become null operations, and the PHY is searched for instead of
    // being taken at its usual address.
    if (hw->mac.fpga_board != 0) {
        phy.ops.acquire = mell_null_ops_generic;
        phy.ops.release = mell_null_phy_generic;
        static_cast<void>(mell_find_phy_address(hw));
        ret = MELL_SUCCESS;
    } else {
        ret = mell_get_phy_id_brindo(hw);
    }

    // The result of the ID read is held in ret while the table is searched. It is returned at the
    // end, unless one of the PHYs handled separately below returns its own result first.
    const BrindoPhyRow* row = nullptr;
    for (const BrindoPhyRow& r : kBrindoPhyRows)
        if (r.id == phy.id) row = &r;
    // An ID that is not in the table is an error, and phy.type and the ID-specific slots are not
    // changed.
    if (row == nullptr) return MELL_ERR_PHY;
    phy.type = row->type;
    // A row overrides the generic defaults slot by slot, so a PHY with empty cells still has
    // whatever the generic filler supplied.
    BrindoSetIf(phy.ops.check_polarity, row->check_polarity);
    BrindoSetIf(phy.ops.get_info, row->get_info);
    BrindoSetIf(phy.ops.get_cable_length, row->get_cable_length);
    BrindoSetIf(phy.ops.force_speed_duplex, row->force_speed_duplex);
    BrindoSetIf(phy.ops.set_d0_lplu_state, row->set_d0_lplu_state);
    BrindoSetIf(phy.ops.set_d3_lplu_state, row->set_d3_lplu_state);

    // These PHYs need a register script before use. It goes last because it works through the
    // access and reset slots set above.
    if (phy.id == kBrindoPhyIdM88E1543) return mell_initialize_M88E1543_phy(hw);
    if (phy.id == kBrindoPhyIdM88E1512) return mell_initialize_M88E1512_phy(hw);
    if (phy.id == kBrindoPhyIdM88Swap) {
        // A PHY strapped for automatic media selection gets the media-swap link check.
        mell_result page = MELL_SUCCESS;
        // Register 16 is read on page 2, so the page must be selected first.
        BrindoSetPage(hw, 2, &page);
        if (page != MELL_SUCCESS) return page;
        uint16_t mode = 0;
        page = mell_phy_slot_read(hw, 16, &mode);
        if (page != MELL_SUCCESS) return page;
        // Bits 8 and 9 hold the mode, and the value 1 selects the media-swap check. For example
        // 0x0100 gives 1 and installs it, while 0x0300 gives 3 and keeps
        // mell_check_for_link_brindo.
        if (((mode >> 8) & 0x3) == 0x1) hw->mac.ops.check_for_link = mell_check_for_link_media_swap;
        return MELL_SUCCESS;
    }
    return ret;
}

// Finds the PHY's address, stores it in phy.addr and reads the ID there. The address comes from
// one of three sources: fixed, from a register, or from a scan over I2C.
mell_result mell_get_phy_id_brindo(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_phy_info& phy = hw->phy;
    // This type does one extra ID read with the address as it stands. Its result is ignored; the
    // reads below decide.
    if (hw->mac.type == mell_ploda) static_cast<void>(mell_get_phy_id(hw));
    // Without SGMII the PHY is the built-in one, which answers at address 1.
    if (hw->device_specific.brindo.sgmii_in_use == 0) {
        phy.addr = 1;
        return mell_get_phy_id(hw);
    }
    if (mell_sgmii_uses_mdio_brindo(hw)) {
        const uint32_t reg = hw->mac.type <= mell_zaltu ? MELL_MDIC : MELL_MDICNFG;
        const uint32_t value = mell_read_reg(hw, reg);
        // The address is the five-bit field at bit 21. A register value of 0x00600000 gives
        // address 3.
        phy.addr = (value >> 21) & 0x1F;
        return mell_get_phy_id(hw);
    }
    // SGMII over I2C: power the PHY on and look for the M88 vendor at addresses 1 to 7.
    const uint32_t saved = mell_read_reg(hw, MELL_CTRL_EXT);
    mell_write_reg(hw, MELL_CTRL_EXT, saved & ~MELL_CTRL_EXT_SDP3_DATA);
    mell_write_flush(hw);
    // The PHY needs time after power-on before it answers on the bus.
    mell_msec_delay(300);
    mell_result ret = MELL_ERR_PHY;
    // phy.addr is itself the loop counter, so the address under test is already stored when the
    // loop breaks on a match.
    for (phy.addr = 1; phy.addr < 8; ++phy.addr) {
        uint16_t vendor = 0;
        mell_result read = MELL_SUCCESS;
        // The lock is taken and released for one address at a time, and release runs only after a
        // successful acquire, even if the read itself failed.
        read = phy.ops.acquire != nullptr ? phy.ops.acquire(hw) : MELL_SUCCESS;
        if (read == MELL_SUCCESS) {
            read = mell_read_phy_reg_i2c(hw, 2, &vendor);
            if (phy.ops.release != nullptr) phy.ops.release(hw);
        }
        // An address without an answer is normal during the scan, so it is logged and skipped.
        if (read != MELL_SUCCESS) {
            mell_debug(__func__, "PHY address %u was unreadable\n", phy.addr);
            continue;
        }
        mell_debug(__func__, "Vendor ID 0x%08X read at address %u\n", vendor, phy.addr);
        if (vendor == kBrindoM88VendorId) {
            ret = MELL_SUCCESS;
            break;
        }
    }
    // Without a match the loop leaves phy.addr at 8, which is outside the scanned range, so it is
    // set back to 0.
    if (ret != MELL_SUCCESS) {
        phy.addr = 0;
    } else {
        // The scan has seen just the vendor half; this reads the full ID at the address found.
        ret = mell_get_phy_id(hw);
    }
    // Puts back the old SDP3 state whether or not a PHY was found.
    mell_write_reg(hw, MELL_CTRL_EXT, saved);
    return ret;
}

// Copies the MDIO wiring of this port from the NVM into MDICNFG. Only mell_hespa with SGMII needs
// it; other devices return success at once.
mell_result mell_reset_mdicnfg_hespa(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (hw->mac.type != mell_hespa || hw->device_specific.brindo.sgmii_in_use == 0) return MELL_SUCCESS;
    // Function 0 uses word 0x24 and the others an offset of 0x40 * (func + 1): function 1 reads
    // 0x24 + 0x80 = 0xA4 and function 2 reads 0xE4.
    const uint16_t word =
        hw->bus.func == 0 ? kBrindoNvmMdicnfg : static_cast<uint16_t>(kBrindoNvmMdicnfg + 0x40 * (hw->bus.func + 1));
    uint16_t value = 0;
    const mell_result ret = hw->nvm.ops.read != nullptr ? hw->nvm.ops.read(hw, word, 1, &value) : MELL_ERR_NVM;
    if (ret != MELL_SUCCESS) {
        mell_debug(__func__, "NVM Read Error\n");
        return ret;
    }
    uint32_t mdicnfg = mell_read_reg(hw, MELL_MDICNFG);
    // The NVM can turn these bits on but not off: a clear NVM bit leaves the register bit as it
    // was.
    if ((value & kBrindoNvmMdicnfgExtMdio) != 0) mdicnfg |= MELL_MDIO_EXTERNAL;
    if ((value & kBrindoNvmMdicnfgComMdio) != 0) mdicnfg |= MELL_MDICNFG_COM_MDIO;
    mell_write_reg(hw, MELL_MDICNFG, mdicnfg);
    return MELL_SUCCESS;
}

// ---- the external M88 scripts ----

namespace {

// One step of a PHY script. The steps run in order, and a write to register 22 changes the page
// for those that follow.
struct BrindoPhyWrite {
    uint8_t reg;
    uint16_t value;
};

// The order of the entries is part of the sequence. The last one selects page 0 again, which later
// PHY code expects.
constexpr BrindoPhyWrite kBrindoM88E1512Script[] = {
    {22, 0x00FF}, {17, 0x214B}, {16, 0x2144}, {17, 0x0C28}, {16, 0x2146}, {17, 0xB233}, {16, 0x214D},
    {17, 0xCC0C}, {16, 0x2159}, {22, 0x00FB}, {7, 0x000D},  {22, 0x0012}, {20, 0x8001}, {22, 0x0000},
};
// Like the script above, but with some other values and an additional write on page 1 before the
// return to page 0.
constexpr BrindoPhyWrite kBrindoM88E1543Script[] = {
    {22, 0x00FF}, {17, 0x214B}, {16, 0x2144}, {17, 0x0C28}, {16, 0x2146}, {17, 0xB233},
    {16, 0x214D}, {17, 0xDC0C}, {16, 0x2159}, {22, 0x00FB}, {7, 0xC00D},  {22, 0x0012},
    {20, 0x8001}, {22, 0x0001}, {0, 0x9140},  {22, 0x0000},
};

// Plays a script and then commits it with a software reset. It stops at the first failed write, so
// the later steps and the reset are skipped.
template <size_t N>
mell_result BrindoRunScript(mell_hw* hw, const char* caller, const BrindoPhyWrite (&script)[N]) {
    for (const BrindoPhyWrite& step : script) {
        const mell_result ret = mell_phy_slot_write(hw, step.reg, step.value);
        if (ret != MELL_SUCCESS) return ret;
    }
    // The new settings take effect with this reset, so a missing slot is an error here and not a
    // step to skip.
    const mell_result ret = hw->phy.ops.sw_reset != nullptr ? hw->phy.ops.sw_reset(hw) : MELL_ERR_PHY;
    if (ret != MELL_SUCCESS) {
        mell_debug(caller, "Error committing the PHY changes\n");
        return ret;
    }
    // Gives the PHY a full second to come back before its registers are used again.
    mell_msec_delay(1000);
    return MELL_SUCCESS;
}

}  // namespace

mell_result mell_initialize_M88E1512_phy(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // For another PHY this does nothing and reports success, so the script cannot reach the wrong
    // part.
    if (hw->phy.id != kBrindoPhyIdM88E1512) return MELL_SUCCESS;
    return BrindoRunScript(hw, __func__, kBrindoM88E1512Script);
}

mell_result mell_initialize_M88E1543_phy(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (hw->phy.id != kBrindoPhyIdM88E1543) return MELL_SUCCESS;
    return BrindoRunScript(hw, __func__, kBrindoM88E1543Script);
}

// ---- PHY register access ----

namespace {

using BrindoPhyRead = mell_result (*)(mell_hw*, uint32_t, uint16_t*);
using BrindoPhyWriteFn = mell_result (*)(mell_hw*, uint32_t, uint16_t);

// Runs one raw register read under the PHY lock. The wrapper owns the lock for the whole access,
// so the function passed in must not take it again.
mell_result BrindoLockedRead(mell_hw* hw, uint32_t offset, uint16_t* data, BrindoPhyRead read) {
    // Without an acquire slot the access is refused, because the register road would be used
    // without its lock.
    if (hw->phy.ops.acquire == nullptr) return MELL_ERR_PHY;
    mell_result ret = hw->phy.ops.acquire(hw);
    if (ret != MELL_SUCCESS) return ret;
    ret = read(hw, offset, data);
    // The lock is given back whether the read worked or not, and the read's result is returned.
    if (hw->phy.ops.release != nullptr) hw->phy.ops.release(hw);
    return ret;
}

// The write counterpart of BrindoLockedRead, with the same lock rules.
mell_result BrindoLockedWrite(mell_hw* hw, uint32_t offset, uint16_t data, BrindoPhyWriteFn write) {
    if (hw->phy.ops.acquire == nullptr) return MELL_ERR_PHY;
    mell_result ret = hw->phy.ops.acquire(hw);
    if (ret != MELL_SUCCESS) return ret;
    ret = write(hw, offset, data);
    if (hw->phy.ops.release != nullptr) hw->phy.ops.release(hw);
    return ret;
}

}  // namespace

mell_result mell_read_phy_reg_sgmii_brindo(mell_hw* hw, uint32_t offset, uint16_t* data) {
    MELL_DEBUGFUNC();
    // Checked before the lock is taken, so a bad offset causes no bus traffic: 255 passes and 256
    // gives MELL_ERR_PARAM.
    if (offset >= kBrindoPhyMaxI2cOffset) {
        mell_debug(__func__, "PHY Address %u is out of range\n", offset);
        return MELL_ERR_PARAM;
    }
    return BrindoLockedRead(hw, offset, data, mell_read_phy_reg_i2c);
}

mell_result mell_write_phy_reg_sgmii_brindo(mell_hw* hw, uint32_t offset, uint16_t data) {
    MELL_DEBUGFUNC();
    if (offset >= kBrindoPhyMaxI2cOffset) {
        mell_debug(__func__, "PHY Address %d is out of range\n", static_cast<int>(offset));
        return MELL_ERR_PARAM;
    }
    return BrindoLockedWrite(hw, offset, data, mell_write_phy_reg_i2c);
}

mell_result mell_read_phy_reg_hespa(mell_hw* hw, uint32_t offset, uint16_t* data) {
    MELL_DEBUGFUNC();
    // Same locking as the I2C road, with the MDIC register as the transport.
    return BrindoLockedRead(hw, offset, data, mell_read_phy_reg_mdic);
}

mell_result mell_write_phy_reg_hespa(mell_hw* hw, uint32_t offset, uint16_t data) {
    MELL_DEBUGFUNC();
    return BrindoLockedWrite(hw, offset, data, mell_write_phy_reg_mdic);
}

// Resets an external SGMII PHY by register writes, in place of the hardware reset that a built-in
// PHY uses.
mell_result mell_phy_hw_reset_sgmii_brindo(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_debug(__func__, "Soft resetting SGMII attached PHY...\n");
    // Without a write slot there is no way to reach the PHY, and the reset counts as done.
    if (hw->phy.ops.write_reg == nullptr) return MELL_SUCCESS;
    // This write prepares the PHY and takes effect with the software reset that follows, so the
    // two must stay in this order.
    mell_result ret = hw->phy.ops.write_reg(hw, kBrindoPhySgmiiReset, kBrindoPhySgmiiResetValue);
    if (ret != MELL_SUCCESS) return ret;
    ret = hw->phy.ops.sw_reset != nullptr ? hw->phy.ops.sw_reset(hw) : MELL_SUCCESS;
    if (ret != MELL_SUCCESS) return ret;
    // This PHY gets its script again after a reset. The script commits through sw_reset and not
    // hw_reset, so it does not come back into this function.
    if (hw->phy.id == kBrindoPhyIdM88E1512) return mell_initialize_M88E1512_phy(hw);
    return MELL_SUCCESS;
}

mell_result mell_get_cfg_done_brindo(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // One done bit per port: function 0 waits for 0x40000 and function 1 for 0x80000. The & 3
    // keeps the shift between 0 and 3.
    const uint32_t mask = kBrindoCfgDonePort0 << (hw->bus.func & 3);
    uint32_t polls = 0;
    // Waits up to about 100 ms, with 1 ms between polls.
    for (; polls < kBrindoCfgDonePolls; ++polls) {
        if ((mell_read_reg(hw, kBrindoEemngctl) & mask) != 0) break;
        mell_msec_delay(1);
    }
    // A timeout is only logged and the function still returns success, so a device whose firmware
    // does not set the bit can still come up.
    if (polls == kBrindoCfgDonePolls) mell_debug(__func__, "MNG configuration cycle has not completed.\n");
    // Without an EEPROM nothing has loaded the PHY's settings, so the driver runs the script
    // itself for this PHY type.
    if ((mell_read_reg(hw, kBrindoEecd) & kBrindoEecdPresent) == 0 && hw->phy.type == mell_phy_rux_3)
        static_cast<void>(mell_phy_init_script_rux3(hw));
    return MELL_SUCCESS;
}

// ---- reset and init ----

namespace {

void BrindoDefaultPcieTimeout(mell_hw* hw) {
    uint32_t gcr = mell_read_reg(hw, kBrindoGcr);
    // The 10 ms default is set only if the timeout field is zero and the capability bit is clear;
    // a timeout that was already configured is kept.
    if ((gcr & (kBrindoGcrTimeoutMask | kBrindoGcrCapVer2)) == 0) gcr |= kBrindoGcrTimeout10ms;
    // Completion-timeout resend is turned off in both cases.
    gcr &= ~kBrindoGcrResend;
    mell_write_reg(hw, kBrindoGcr, gcr);
}

// Stops the device before a reset: interrupts masked, receive off, transmit stopped. The flush
// pushes the writes out, and the 10 ms wait lets work in progress finish.
void BrindoQuiesce(mell_hw* hw, const char* caller) {
    mell_debug(caller, "Masking off all interrupts\n");
    mell_write_reg(hw, MELL_IMC, 0xFFFFFFFF);
    mell_write_reg(hw, MELL_RCTL, 0);
    mell_write_reg(hw, MELL_TCTL, kBrindoTctlStopped);
    mell_write_flush(hw);
    mell_msec_delay(10);
}

// One write to an analog block: the control register that leads to it, the offset inside it and
// the value.
struct BrindoAnalogWrite {
    uint32_t reg;
    uint8_t offset;
    uint8_t value;
};

constexpr BrindoAnalogWrite kBrindoResetScript[] = {
    {0x24, 0x00, 0x0C},   {0x24, 0x01, 0x78},   {0x24, 0x1B, 0x23},   {0x24, 0x23, 0x15},   {0x5B48, 0x14, 0x00},
    {0x5B48, 0x10, 0x00}, {0x5B44, 0x00, 0xEC}, {0x5B44, 0x61, 0xDF}, {0x5B44, 0x34, 0x05}, {0x5B44, 0x2F, 0x81},
    {0x5B4C, 0x02, 0x47}, {0x5B4C, 0x14, 0x00}, {0x5B4C, 0x10, 0x00},
};

void BrindoResetInitScript(mell_hw* hw) {
    // The script fits this one MAC type; the caller has already checked that no EEPROM is present.
    if (hw->mac.type != mell_brindo) return;
    mell_debug(__func__, "Running reset init script for Brindo\n");
    for (const BrindoAnalogWrite& w : kBrindoResetScript)
        static_cast<void>(mell_write_8bit_ctrl_reg_generic(hw, w.reg, w.offset, w.value));
}

}  // namespace

// The order is fixed: stop bus mastering, quiesce, reset, wait for the NVM reload, then mask
// interrupts again. Problems on the way are logged, and the result is that of the
// alternate-address check at the end.
mell_result mell_reset_hw_brindo(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // A failure here does not stop the reset, which may be what frees a stuck device.
    if (mell_disable_pcie_primary_generic(hw) != MELL_SUCCESS)
        mell_debug(__func__, "PCI-E Primary disable polling has failed.\n");
    BrindoDefaultPcieTimeout(hw);
    BrindoQuiesce(hw, __func__);
    mell_debug(__func__, "Issuing a global reset to MAC\n");
    mell_write_reg(hw, MELL_CTRL, mell_read_reg(hw, MELL_CTRL) | kBrindoCtrlReset);
    if (mell_get_auto_rd_done_generic(hw) != MELL_SUCCESS) mell_debug(__func__, "Auto Read Done did not complete\n");
    // With no EEPROM there was no automatic load after the reset, so the analog defaults must come
    // from the script.
    if ((mell_read_reg(hw, kBrindoEecd) & kBrindoEecdPresent) == 0) BrindoResetInitScript(hw);
    // Interrupts are masked a second time because the reset may have undone the first mask.
    // Reading the cause register then clears events that are still pending.
    mell_write_reg(hw, MELL_IMC, 0xFFFFFFFF);
    static_cast<void>(mell_read_reg(hw, kBrindoIcr));
    return mell_check_alt_mac_addr_generic(hw);
}

mell_result mell_reset_hw_hespa(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // Taken before the device is stopped; the reset write below uses this value with the reset bit
    // added.
    const uint32_t ctrl = mell_read_reg(hw, MELL_CTRL);
    if (mell_disable_pcie_primary_generic(hw) != MELL_SUCCESS)
        mell_debug(__func__, "PCI-E Primary disable polling has failed.\n");
    BrindoQuiesce(hw, __func__);
    mell_write_reg(hw, MELL_CTRL, ctrl | kBrindoCtrlReset);
    // Boards with this role must not be read right after the reset bit is set. They depend on the
    // 5 ms delay below alone.
    if (!BrindoDeviceHasRole(hw, KOP_TAMB_ROLE_SGMII_NO_FLUSH)) mell_write_flush(hw);
    mell_msec_delay(5);
    if (mell_get_auto_rd_done_generic(hw) != MELL_SUCCESS) mell_debug(__func__, "Auto Read Done did not complete\n");
    mell_write_reg(hw, MELL_STATUS, mell_read_reg(hw, MELL_STATUS) | kBrindoStatusDevRstSet);
    mell_write_reg(hw, MELL_IMC, 0xFFFFFFFF);
    static_cast<void>(mell_read_reg(hw, kBrindoIcr));
    // Applies the NVM's MDIO settings again after the reset, so that an external PHY stays
    // reachable. A failure is logged and does not change the result.
    if (mell_reset_mdicnfg_hespa(hw) != MELL_SUCCESS)
        mell_debug(__func__, "Could not reset MDICNFG based on EEPROM\n");
    return mell_check_alt_mac_addr_generic(hw);
}

mell_result mell_init_hw_brindo(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // A missing slot and a failed call are logged alike; the identification LED is not needed for
    // the device to work.
    if (hw->mac.ops.id_led_init == nullptr || hw->mac.ops.id_led_init(hw) != MELL_SUCCESS)
        mell_debug(__func__, "Error initializing identification LED\n");
    mell_debug(__func__, "Initializing the IEEE VLAN\n");
    if (hw->mac.ops.clear_vfta != nullptr) hw->mac.ops.clear_vfta(hw);
    // The base initialisation supplies the result. The counters are cleared after it, whatever it
    // returned, so counting starts fresh.
    const mell_result ret = mell_init_hw_base(hw);
    mell_clear_hw_cntrs_brindo(hw);
    return ret;
}

// ---- link ----

mell_result mell_setup_copper_link_brindo(mell_hw* hw) {
    MELL_DEBUGFUNC();
    uint32_t ctrl = mell_read_reg(hw, MELL_CTRL);
    // Sets the link up in the MAC and drops the force bits, so speed and duplex are not fixed by
    // the MAC.
    ctrl = (ctrl & ~kBrindoCtrlFrcSpdDpx) | kBrindoCtrlSlu;
    mell_write_reg(hw, MELL_CTRL, ctrl);
    const uint32_t type = hw->mac.type;
    // On these types a link-disconnect bit in the power register would keep the link down, so it
    // is cleared.
    if (type == mell_hespa || type == mell_pondo || type == mell_yelk || type == mell_tebb)
        mell_write_reg(hw, kBrindoPhpm, mell_read_reg(hw, kBrindoPhpm) & ~kBrindoPhpmGoLinkDisconnect);
    // Needed for copper behind SGMII; for a built-in PHY this returns success at once.
    mell_result ret = mell_setup_serdes_link_brindo(hw);
    if (ret != MELL_SUCCESS) return ret;
    // An external PHY is reset only if resets are allowed. The 300 ms wait comes before the reset,
    // so the PHY is powered and ready for it.
    if (hw->device_specific.brindo.sgmii_in_use != 0 && hw->phy.reset_disable == 0) {
        mell_msec_delay(300);
        ret = hw->phy.ops.hw_reset != nullptr ? hw->phy.ops.hw_reset(hw) : MELL_SUCCESS;
        if (ret != MELL_SUCCESS) {
            mell_debug(__func__, "Error resetting the PHY.\n");
            return ret;
        }
    }
    switch (hw->phy.type) {
        case mell_phy_m88:
        case mell_phy_m88_int:
            // The listed IDs need the second-generation set-up; the other two M88 IDs in the PHY
            // table take the default branch.
            switch (hw->phy.id) {
                case kBrindoPhyIdM88Int:
                case kBrindoPhyIdM88Swap:
                case kBrindoPhyIdM88Dc0:
                case kBrindoPhyIdM88E1512:
                case kBrindoPhyIdM88Df0:
                case kBrindoPhyIdM88E1543: ret = mell_copper_link_setup_m88_gen2(hw); break;
                default: ret = mell_copper_link_setup_m88(hw); break;
            }
            break;
        case mell_phy_rux_3: ret = mell_copper_link_setup_rux(hw); break;
        case mell_phy_merro_d: ret = mell_copper_link_setup_merro(hw); break;
        // A type without a set-up function is an error, so the generic link start is not reached.
        default: ret = MELL_ERR_PHY; break;
    }
    if (ret != MELL_SUCCESS) return ret;
    return mell_setup_copper_link_generic(hw);
}

// Programs the PCS either for autonegotiation or for a forced 1000 Mb/s full-duplex link. It is
// used for SERDES ports and, through the copper set-up, for SGMII.
mell_result mell_setup_serdes_link_brindo(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (!BrindoSerdesOrSgmii(hw)) return MELL_SUCCESS;
    mell_write_reg(hw, kBrindoSerdesControl, kBrindoSerdesLoopbackOff);
    // This value is kept for the mode test below; the write that follows changes only SDP3.
    const uint32_t ctrl_ext = mell_read_reg(hw, MELL_CTRL_EXT);
    mell_write_reg(hw, MELL_CTRL_EXT, ctrl_ext & ~MELL_CTRL_EXT_SDP3_DATA);
    uint32_t ctrl = mell_read_reg(hw, MELL_CTRL) | kBrindoCtrlSlu;
    if (hw->mac.type <= mell_zaltu) ctrl |= kBrindoCtrlSwdpio;
    uint32_t lctl = mell_read_reg(hw, MELL_PCS_LCTL);
    bool autoneg = false;
    const uint32_t mode = ctrl_ext & MELL_CTRL_EXT_LINK_MODE_MASK;
    if (mode == MELL_CTRL_EXT_LINK_MODE_SGMII) {
        // With SGMII the PHY reports its speed over the link, so autonegotiation is used whatever
        // mac.autoneg says, and its timeout is turned off.
        autoneg = true;
        lctl &= ~kBrindoPcsLctlAnTimeout;
    } else {
        // 1000BASE-KX is always forced; the types 31 and 32 read their NVM word 3 on that road too.
        autoneg = mode == MELL_CTRL_EXT_LINK_MODE_KX ? false : hw->mac.autoneg != 0;
        if (hw->mac.type <= mell_zaltu) {
            uint16_t word = 0;
            const mell_result ret = hw->nvm.ops.read != nullptr ? hw->nvm.ops.read(hw, kBrindoNvmInitCtrl3, 1, &word)
                                                                : MELL_ERR_NVM;
            if (ret != MELL_SUCCESS) {
                mell_debug(__func__, "NVM Read Error\n");
                return ret;
            }
            // The NVM can force the link and then overrules mac.autoneg.
            if ((word & kBrindoNvmForceLink) != 0) autoneg = false;
        }
        // The MAC speed is fixed at 1000 full even with autonegotiation, which on this road
        // settles just the remaining options such as pause.
        ctrl |= kBrindoCtrlForced1000Full;
        lctl |= kBrindoPcsLctlForced1000Full;
    }
    mell_write_reg(hw, MELL_CTRL, ctrl);
    if (autoneg) {
        // The old negotiation and force bits are removed before the new ones go in, so a change
        // from forced to negotiated link leaves nothing behind.
        lctl = (lctl & ~kBrindoPcsLctlAnClear) | kBrindoPcsLctlAnSet;
        // Both pause bits are cleared and rebuilt from the requested mode: receive or full sets
        // both (0x180), transmit only sets 0x100, and other modes set neither.
        uint32_t adv = mell_read_reg(hw, MELL_PCS_ANADV) & ~(kBrindoPcsAnadvPause | kBrindoPcsAnadvAsm);
        if (hw->fc.requested_mode == mell_fc_rx_pause || hw->fc.requested_mode == mell_fc_full)
            adv |= kBrindoPcsAnadvPause | kBrindoPcsAnadvAsm;
        else if (hw->fc.requested_mode == mell_fc_tx_pause)
            adv |= kBrindoPcsAnadvAsm;
        mell_write_reg(hw, MELL_PCS_ANADV, adv);
        mell_debug(__func__, "Configuring Autoneg:PCS_LCTL=0x%08X\n", lctl);
    } else {
        // For example, a register that held 0 has become 0xC through the forced-speed bits above
        // and ends as 0x9C.
        lctl = (lctl & ~kBrindoPcsLctlForcedClear) | kBrindoPcsLctlForcedSet;
        mell_debug(__func__, "Configuring Forced Link:PCS_LCTL=0x%08X\n", lctl);
    }
    mell_write_reg(hw, MELL_PCS_LCTL, lctl);
    // Without negotiation there is no partner answer to derive flow control from, so it is forced
    // in the MAC. SGMII is left out because its PHY handles the negotiation.
    if (!autoneg && hw->device_specific.brindo.sgmii_in_use == 0) static_cast<void>(mell_force_mac_fc_generic(hw));
    return MELL_SUCCESS;
}

void mell_power_up_serdes_link_brindo(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (!BrindoSerdesOrSgmii(hw)) return;
    // Enables the PCS first and then clears SDP3, the reverse effect of
    // mell_shutdown_serdes_link_brindo. The flush and the 1 ms wait let both settle.
    mell_write_reg(hw, MELL_PCS_CFG0, mell_read_reg(hw, MELL_PCS_CFG0) | kBrindoPcsCfgEnable);
    mell_write_reg(hw, MELL_CTRL_EXT, mell_read_reg(hw, MELL_CTRL_EXT) & ~MELL_CTRL_EXT_SDP3_DATA);
    mell_write_flush(hw);
    mell_msec_delay(1);
}

void mell_shutdown_serdes_link_brindo(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (!BrindoSerdesOrSgmii(hw)) return;
    // If management traffic passes through this port, the link must stay up for the firmware, so
    // nothing is switched off.
    if (mell_enable_mng_pass_thru(hw)) return;
    mell_write_reg(hw, MELL_PCS_CFG0, mell_read_reg(hw, MELL_PCS_CFG0) & ~kBrindoPcsCfgEnable);
    mell_write_reg(hw, MELL_CTRL_EXT, mell_read_reg(hw, MELL_CTRL_EXT) | MELL_CTRL_EXT_SDP3_DATA);
    mell_write_flush(hw);
    mell_msec_delay(1);
}

// Reads the link state from the PCS. Besides the two outputs it updates serdes_has_link, which
// mell_check_for_link_brindo relies on. A link that is down is a valid answer: speed and duplex
// become 0 and the result is success.
mell_result mell_get_pcs_speed_and_duplex_brindo(mell_hw* hw, uint16_t* speed, uint16_t* duplex) {
    MELL_DEBUGFUNC();
    const uint32_t lstat = mell_read_reg(hw, MELL_PCS_LSTAT);
    if ((lstat & kBrindoPcsLstatLink) == 0) {
        hw->mac.serdes_has_link = 0;
        *speed = 0;
        *duplex = 0;
        return MELL_SUCCESS;
    }
    // Duplex is 2 for full and 1 for half. A status of 0xD has the link, 1000 and full bits and
    // gives 1000 and 2; with neither speed bit set the speed is 10.
    hw->mac.serdes_has_link = 1;
    *speed = (lstat & kBrindoPcsLstat1000) != 0 ? 1000 : (lstat & kBrindoPcsLstat100) != 0 ? 100 : 10;
    *duplex = (lstat & kBrindoPcsLstatFull) != 0 ? 2 : 1;
    // The PCS bits do not show 2.5 Gb/s, so on mell_ploda the STATUS register decides and replaces
    // both values. The two-bit field must equal 0x1000 exactly, so 0x3000 does not match.
    if (hw->mac.type == mell_ploda && (mell_read_reg(hw, MELL_STATUS) & kBrindoStatus2p5Mask) == kBrindoStatus2p5Sku) {
        *speed = 2500;
        *duplex = 2;
        mell_debug(__func__, "2500 Mbs, ");
        mell_debug(__func__, "Full Duplex\n");
    }
    return MELL_SUCCESS;
}

mell_result mell_check_for_link_brindo(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (BrindoIsCopper(hw)) return mell_check_for_copper_link_generic(hw);
    uint16_t speed = 0;
    uint16_t duplex = 0;
    // Called for its effect on serdes_has_link; the speed and duplex are not used here.
    static_cast<void>(mell_get_pcs_speed_and_duplex_brindo(hw, &speed, &duplex));
    // While the link is down the check stays pending, so it is made again later.
    hw->mac.link_check_pending = hw->mac.serdes_has_link != 0 ? 0 : 1;
    const mell_result ret = mell_config_fc_after_link_up_generic(hw);
    if (ret != MELL_SUCCESS) mell_debug(__func__, "Error configuring flow control\n");
    return ret;
}

mell_result mell_get_link_up_info_brindo(mell_hw* hw, uint16_t* speed, uint16_t* duplex) {
    MELL_DEBUGFUNC();
    // Copper ports ask the PHY, and the others read the PCS status.
    if (BrindoIsCopper(hw)) return mell_get_speed_and_duplex_copper_generic(hw, speed, duplex);
    return mell_get_pcs_speed_and_duplex_brindo(hw, speed, duplex);
}

// The link check for a PHY that can switch between copper and fibre. It reads the status register
// on both pages, runs the normal check with the page of the active medium selected, and goes back
// to page 0.
mell_result mell_check_for_link_media_swap(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_result ret = mell_phy_slot_write(hw, kBrindoPhyPage, 0);
    if (ret != MELL_SUCCESS) return ret;
    uint16_t copper = 0;
    ret = mell_phy_slot_read(hw, kBrindoPhyStatus, &copper);
    if (ret != MELL_SUCCESS) return ret;
    ret = mell_phy_slot_write(hw, kBrindoPhyPage, 1);
    if (ret != MELL_SUCCESS) return ret;
    uint16_t fibre = 0;
    ret = mell_phy_slot_read(hw, kBrindoPhyStatus, &fibre);
    if (ret != MELL_SUCCESS) return ret;
    // Copper counts only when it has link and fibre has not, so fibre wins when both are up and is
    // also chosen when neither is.
    const bool copper_port = (fibre & kBrindoPhyStatusLink) == 0 && (copper & kBrindoPhyStatusLink) != 0;
    if (copper_port) {
        ret = mell_phy_slot_write(hw, kBrindoPhyPage, 0);
        if (ret != MELL_SUCCESS) return ret;
        static_cast<void>(mell_check_for_link_brindo(hw));
        return MELL_SUCCESS;
    }
    // Page 1 is still selected here, so the check sees the fibre side. The page is set back
    // afterwards for the code that expects page 0.
    static_cast<void>(mell_check_for_link_brindo(hw));
    return mell_phy_slot_write(hw, kBrindoPhyPage, 0);
}

// ---- LPLU and EEE ----

mell_result mell_set_d0_lplu_state_brindo(mell_hw* hw, bool active) {
    MELL_DEBUGFUNC();
    if (hw->phy.ops.read_reg == nullptr) return MELL_SUCCESS;
    constexpr uint32_t kPowerMgmt = 0x19;
    constexpr uint32_t kPortConfig = 0x10;
    constexpr uint16_t kLplu = 0x2;
    constexpr uint16_t kGearSlip = 0x80;
    uint16_t value = 0;
    mell_result ret = hw->phy.ops.read_reg(hw, kPowerMgmt, &value);
    if (ret != MELL_SUCCESS) return ret;
    value = active ? static_cast<uint16_t>(value | kLplu) : static_cast<uint16_t>(value & ~kLplu);
    ret = hw->phy.ops.write_reg(hw, kPowerMgmt, value);
    if (ret != MELL_SUCCESS) return ret;
    // With gear_slip at 0 nothing was requested, so the port register is left as it is.
    if (!active && hw->phy.gear_slip == 0) return ret;
    uint16_t port = 0;
    ret = hw->phy.ops.read_reg(hw, kPortConfig, &port);
    if (ret != MELL_SUCCESS) return ret;
    // Gear slip is turned off while low-power link-up is active, or when gear_slip is 2. The
    // remaining case, a non-zero gear_slip other than 2, turns it on.
    if (active || hw->phy.gear_slip == 2) {
        port = static_cast<uint16_t>(port & ~kGearSlip);
    } else {
        port = static_cast<uint16_t>(port | kGearSlip);
    }
    return hw->phy.ops.write_reg(hw, kPortConfig, port);
}

namespace {

// Applies the user's choice to a PHPM value: 1 sets the bit, 2 clears it, and other values leave
// it alone. It only computes; the caller writes the register.
uint32_t BrindoGearSlip(const mell_hw* hw, uint32_t phpm) {
    if (hw->phy.gear_slip == 1) return phpm | kBrindoPhpmGearSlip;
    if (hw->phy.gear_slip == 2) return phpm & ~kBrindoPhpmGearSlip;
    return phpm;
}

}  // namespace

mell_result mell_set_d0_lplu_state_hespa(mell_hw* hw, bool active) {
    MELL_DEBUGFUNC();
    uint32_t phpm = mell_read_reg(hw, kBrindoPhpm);
    if (active) {
        // Low-power link-up and gear slip exclude each other, so setting one clears the other in
        // the same write.
        phpm = (phpm | kBrindoPhpmD0Lplu) & ~kBrindoPhpmGearSlip;
    } else {
        phpm = BrindoGearSlip(hw, phpm & ~kBrindoPhpmD0Lplu);
    }
    mell_write_reg(hw, kBrindoPhpm, phpm);
    return MELL_SUCCESS;
}

mell_result mell_set_d3_lplu_state_hespa(mell_hw* hw, bool active) {
    MELL_DEBUGFUNC();
    uint32_t phpm = mell_read_reg(hw, kBrindoPhpm);
    if (!active) {
        phpm = BrindoGearSlip(hw, phpm & ~kBrindoPhpmD3Lplu);
    } else {
        const uint16_t adv = hw->phy.autoneg_advertised;
        // The D3 bit is set only for these three advertised speed masks. With another mask an
        // enable request leaves the register value unchanged and still returns success.
        if (adv == 0x2F || adv == 0x0F || adv == 0x03) phpm = (phpm | kBrindoPhpmD3Lplu) & ~kBrindoPhpmGearSlip;
    }
    mell_write_reg(hw, kBrindoPhpm, phpm);
    return MELL_SUCCESS;
}

// Switches Energy Efficient Ethernet in the MAC registers, for copper ports from mell_pondo on.
// Other ports return success without a change.
mell_result mell_set_eee_pondo(mell_hw* hw, bool adv1g, bool adv100m) {
    MELL_DEBUGFUNC();
    if (hw->mac.type < mell_pondo || !BrindoIsCopper(hw)) return MELL_SUCCESS;
    uint32_t ipcnfg = mell_read_reg(hw, kBrindoIpcnfg);
    uint32_t eeer = mell_read_reg(hw, kBrindoEeeControl);
    // The disabled flag outranks both arguments: the advertisement and the low-power idle bits are
    // cleared together.
    if (hw->device_specific.brindo.eee_disabled != 0) {
        ipcnfg &= ~(kBrindoIpcnfgEee1000 | kBrindoIpcnfgEee100);
        eeer &= ~kBrindoEeeLpiBits;
    } else {
        eeer |= kBrindoEeeLpiBits;
        // Each speed follows its own argument. With adv1g true and adv100m false, the bit 0x8 is
        // set and 0x4 is cleared.
        ipcnfg = adv1g ? ipcnfg | kBrindoIpcnfgEee1000 : ipcnfg & ~kBrindoIpcnfgEee1000;
        ipcnfg = adv100m ? ipcnfg | kBrindoIpcnfgEee100 : ipcnfg & ~kBrindoIpcnfgEee100;
        if ((mell_read_reg(hw, kBrindoEeeSetup) & kBrindoEeeLpiClockStop) != 0)
            mell_debug(__func__, "LPI Clock Stop Bit should not be set!\n");
    }
    mell_write_reg(hw, kBrindoIpcnfg, ipcnfg);
    mell_write_reg(hw, kBrindoEeeControl, eeer);
    // The values are not used; reading the registers back makes sure that the writes have reached
    // the device.
    static_cast<void>(mell_read_reg(hw, kBrindoIpcnfg));
    static_cast<void>(mell_read_reg(hw, kBrindoEeeControl));
    return MELL_SUCCESS;
}

namespace {

// Extended-register addresses for EEE: register 60 of device 7 holds the advertisement, and
// register 1 of device 3 holds the status.
constexpr uint16_t kBrindoMmdEeeAdv = 60;
constexpr uint8_t kBrindoMmdAn = 7;
constexpr uint16_t kBrindoMmdPcsStatus = 1;
constexpr uint8_t kBrindoMmdPcs = 3;

bool BrindoPlodaEeePhy(const mell_hw* hw) {
    // On these external PHYs the PHY itself is programmed for EEE, in place of the MAC registers
    // used by mell_set_eee_pondo.
    return BrindoIsCopper(hw) && (hw->phy.id == kBrindoPhyIdM88E1543 || hw->phy.id == kBrindoPhyIdM88E1512);
}

}  // namespace

mell_result mell_set_eee_ploda(mell_hw* hw, bool adv1g, bool adv100m) {
    MELL_DEBUGFUNC();
    if (!BrindoPlodaEeePhy(hw)) return MELL_SUCCESS;
    uint16_t adv = 0;
    mell_result ret = MELL_SUCCESS;
    // Turning EEE off needs only the advertisement: 0x6 covers both speed bits, 0x2 for 100 Mb/s
    // and 0x4 for 1000 Mb/s.
    if (hw->device_specific.brindo.eee_disabled != 0) {
        ret = mell_read_xmdio_reg(hw, kBrindoMmdEeeAdv, kBrindoMmdAn, &adv);
        if (ret != MELL_SUCCESS) return ret;
        adv = static_cast<uint16_t>(adv & ~0x6);
        return mell_write_xmdio_reg(hw, kBrindoMmdEeeAdv, kBrindoMmdAn, adv);
    }
    ret = mell_phy_slot_write(hw, kBrindoPhyPage, 18);
    if (ret != MELL_SUCCESS) return ret;
    uint16_t general = 0;
    ret = mell_phy_slot_read(hw, 0, &general);
    if (ret != MELL_SUCCESS) return ret;
    // Sets bit 0 of register 0 on page 18 and keeps the other bits, and then selects page 0 again
    // before the advertisement is touched.
    ret = mell_phy_slot_write(hw, 0, static_cast<uint16_t>(general | 0x1));
    if (ret != MELL_SUCCESS) return ret;
    ret = mell_phy_slot_write(hw, kBrindoPhyPage, 0);
    if (ret != MELL_SUCCESS) return ret;
    ret = mell_read_xmdio_reg(hw, kBrindoMmdEeeAdv, kBrindoMmdAn, &adv);
    if (ret != MELL_SUCCESS) return ret;
    // Read, change and write back, so the other advertisement bits survive. Starting from 0 with
    // both arguments true, the value written is 0x6.
    adv = adv100m ? static_cast<uint16_t>(adv | 0x2) : static_cast<uint16_t>(adv & ~0x2);
    adv = adv1g ? static_cast<uint16_t>(adv | 0x4) : static_cast<uint16_t>(adv & ~0x4);
    return mell_write_xmdio_reg(hw, kBrindoMmdEeeAdv, kBrindoMmdAn, adv);
}

// Reports whether low-power idle shows in the PHY's status. lpi is written only after a successful
// read on a supported PHY, so the caller should initialise it: another PHY gives success and
// leaves it unchanged.
mell_result mell_get_eee_status_ploda(mell_hw* hw, bool* lpi) {
    MELL_DEBUGFUNC();
    if (!BrindoPlodaEeePhy(hw)) return MELL_SUCCESS;
    uint16_t status = 0;
    const mell_result ret = mell_read_xmdio_reg(hw, kBrindoMmdPcsStatus, kBrindoMmdPcs, &status);
    if (ret != MELL_SUCCESS) return ret;
    *lpi = (status & 0xC00) != 0;
    return MELL_SUCCESS;
}

// ---- VLAN filter, collision distance, counters, address ----

void mell_write_vfta_pondo(mell_hw* hw, uint32_t index, uint32_t value) {
    MELL_DEBUGFUNC();
    // The write is repeated: one write alone may be lost on these parts.
    for (int i = 0; i < 10; ++i) mell_write_reg(hw, MELL_VFTA + 4 * index, value);
    // One flush after the ten writes is enough to push them out.
    mell_write_flush(hw);
}

void mell_clear_vfta_pondo(mell_hw* hw) {
    MELL_DEBUGFUNC();
    for (uint32_t index = 0; index < MELL_VFTA_ENTRIES; ++index) {
        // The same repeated write as in mell_write_vfta_pondo, with a flush after each entry.
        // Entries are four bytes apart.
        for (int i = 0; i < 10; ++i) mell_write_reg(hw, MELL_VFTA + 4 * index, 0);
        mell_write_flush(hw);
    }
}

void mell_config_collision_dist_brindo(mell_hw* hw) {
    MELL_DEBUGFUNC();
    uint32_t tctl_ext = mell_read_reg(hw, kBrindoTctlExt);
    // The old field is cleared before the new distance goes in; without that, old bits would mix
    // with the new value.
    tctl_ext = (tctl_ext & ~kBrindoCollisionMask) | (kBrindoCollisionDistance << kBrindoCollisionShift);
    mell_write_reg(hw, kBrindoTctlExt, tctl_ext);
    mell_write_flush(hw);
}

mell_result mell_read_mac_addr_brindo(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // The alternate address is handled first, so that it is in place when the generic reader
    // fetches the address. A failure stops the read.
    const mell_result ret = mell_check_alt_mac_addr_generic(hw);
    if (ret != MELL_SUCCESS) return ret;
    return mell_read_mac_addr_generic(hw);
}

void mell_clear_hw_cntrs_brindo(mell_hw* hw) {
    MELL_DEBUGFUNC();
    static constexpr uint32_t kCounters[] = {
        0x405C, 0x4060, 0x4064, 0x4068, 0x406C, 0x4070, 0x40D8, 0x40DC, 0x40E0, 0x40E4, 0x40E8, 0x40EC,
        0x4004, 0x400C, 0x4034, 0x403C, 0x40F8, 0x40FC, 0x40B4, 0x40B8, 0x40BC, 0x4100, 0x4124, 0x4104,
        0x4108, 0x410C, 0x4110, 0x4118, 0x411C, 0x4120, 0x402C, 0x4128, 0x412C, 0x4130, 0x4134, 0x4138,
    };
    mell_clear_hw_cntrs_base_generic(hw);
    // These counters are cleared by reading them, so the values are thrown away on purpose.
    for (uint32_t reg : kCounters) static_cast<void>(mell_read_reg(hw, reg));
    // This status register matters only for ports that use the PCS.
    if (BrindoSerdesOrSgmii(hw)) static_cast<void>(mell_read_reg(hw, kBrindoSgmiiPcsStat));
}

// ---- pool operations and lookups ----

namespace {

// The transmit-switch register differs between types. 0 means that the type has none, and the pool
// functions then do nothing.
uint32_t BrindoPoolSwitchRegister(const mell_hw* hw) {
    if (hw->mac.type == mell_zaltu) return kBrindoPoolTxSwitchZaltu;
    if (hw->mac.type == mell_pondo || hw->mac.type == mell_ploda) return kBrindoPoolTxSwitchPondo;
    return 0;
}

}  // namespace

void mell_set_pool_spoof_check_brindo(mell_hw* hw, bool enable, int pf) {
    MELL_DEBUGFUNC();
    const uint32_t reg = BrindoPoolSwitchRegister(hw);
    if (reg == 0) return;
    uint32_t value = mell_read_reg(hw, reg);
    if (enable) {
        // The lower 16 bits are all set first, so the XOR that follows can only clear the two bits
        // chosen by pf. The upper half, with the loopback bit, is kept.
        value |= 0xFFFF;
        value ^= (1u << pf) | (1u << (pf + 7));
    } else {
        value &= ~0xFFFFu;
    }
    mell_write_reg(hw, reg, value);
}

void mell_set_pool_loopback_brindo(mell_hw* hw, bool enable) {
    MELL_DEBUGFUNC();
    const uint32_t reg = BrindoPoolSwitchRegister(hw);
    if (reg == 0) return;
    const uint32_t value = mell_read_reg(hw, reg);
    // Changes the top bit alone, so the spoof-check bits in the same register are not disturbed.
    mell_write_reg(hw, reg, enable ? value | kBrindoPoolLoopback : value & ~kBrindoPoolLoopback);
}

void mell_set_pool_replication_brindo(mell_hw* hw, bool enable) {
    MELL_DEBUGFUNC();
    // Unlike the two functions above, this uses the same register for every type and makes no type
    // check.
    const uint32_t value = mell_read_reg(hw, kBrindoVmolr);
    mell_write_reg(hw, kBrindoVmolr, enable ? value | kBrindoReplication : value & ~kBrindoReplication);
}

// Turns a register code into a buffer size by table. The sizes are not in ascending order: code 0
// gives 36, code 3 gives 1 and code 10 gives 140. A code of 11 or more gives 0, so the caller must
// treat 0 as invalid.
uint16_t mell_rx_buffer_size_from_code_hespa(uint32_t code) {
    static constexpr uint16_t mell_hespa_rxpbs_table[] = {36, 72, 144, 1, 2, 4, 8, 16, 35, 70, 140};
    return code < sizeof(mell_hespa_rxpbs_table) / sizeof(mell_hespa_rxpbs_table[0]) ? mell_hespa_rxpbs_table[code] : 0;
}

mell_result __mell_access_emi_reg(mell_hw* hw, uint16_t address, uint16_t* data, bool read) {
    MELL_DEBUGFUNC();
    // An access takes two steps: the address goes into one register, and the data then moves
    // through the other. If the first step fails the second is skipped, since it would hit
    // whatever address was set before.
    const mell_result ret = mell_phy_slot_write(hw, kBrindoPhyEmiAddress, address);
    if (ret != MELL_SUCCESS) return ret;
    // data is the destination for a read and the source for a write, so it must point to a valid
    // word in both cases.
    return read ? mell_phy_slot_read(hw, kBrindoPhyEmiData, data) : mell_phy_slot_write(hw, kBrindoPhyEmiData, *data);
}

mell_result mell_read_emi_reg(mell_hw* hw, uint16_t address, uint16_t* data) {
    return __mell_access_emi_reg(hw, address, data, true);
}
