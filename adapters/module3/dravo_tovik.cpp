// The Tovik generation's operation set and its MAC operations.
#include "dravo_tovik.h"

#include <cstring>

#include "dravo_api.h"
#include "dravo_common.h"
#include "dravo_common_bypass.h"
#include "dravo_common_devinfo.h"
#include "dravo_common_filters.h"
#include "dravo_common_led.h"
#include "dravo_common_protect.h"
#include "dravo_common_swfw.h"
#include "dravo_common_units.h"
#include "dravo_mbx.h"
#include "dravo_osdep.h"
#include "dravo_phy.h"
#include "kopdeviceids.h"
#include "dravo_swfw_tovik.h"
#include "dravo_tovik_nvm.h"

namespace {

// The LED field of an index in LEDCTL (one byte per LED).
constexpr uint32_t TovikLedShift(uint32_t index) { return 8 * index; }
// Four fields of eight bits fill the 32-bit LEDCTL. An index of 4 would shift by 32, which is
// undefined, so the LED methods reject it first.
constexpr uint32_t kTovikLeds = 4;

// One PHY register through the PHY's read_reg slot.
int32_t TovikReadPhy(dravo_hw* hw, uint32_t reg, uint32_t device_type, uint16_t* value) {
    // An empty slot leaves `value` untouched, so callers that ignore the status must preset it.
    if (hw->phy.ops.read_reg == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->phy.ops.read_reg(hw, reg, device_type, value);
}

// The thermal sensor answers only on the first LAN function of Tovik and later.
bool TovikThermalFunction(dravo_hw* hw) {
    // The MAC type is tested first, so older MACs return false without a register read. The
    // comparison relies on the order of the type constants.
    return hw->mac.type >= dravo_mac_Tovik && (dravo_rd32(hw, DRAVO_STATUS) & DRAVO_STATUS_LAN_ID_1) == 0;
}

}  // namespace

// Waits for the device to clear the reset bits, with 1 us before each read, at most
// DRAVO_RESET_POLLS times. False means that a bit was still set at the last read.
bool dravo_poll_reset_done(dravo_hw* hw) {
    uint32_t ctrl = 0;
    for (uint32_t i = 0; i < DRAVO_RESET_POLLS; ++i) {
        dravo_usec_delay(1);
        ctrl = dravo_rd32(hw, DRAVO_CTRL);
        if ((ctrl & DRAVO_CTRL_RST_MASK) == 0) break;
    }
    return (ctrl & DRAVO_CTRL_RST_MASK) == 0;
}

// Translates PHY ability bits one by one, so several layers can be reported together. An ability
// of 0 yields DRAVO_PHYSICAL_LAYER_UNKNOWN.
uint32_t dravo_copper_physical_layers(uint16_t ability) {
    uint32_t layers = DRAVO_PHYSICAL_LAYER_UNKNOWN;
    if (ability & DRAVO_MDIO_PHY_10GBASET_ABILITY) layers |= DRAVO_PHYSICAL_LAYER_10GBASE_T;
    if (ability & DRAVO_MDIO_PHY_1000BASET_ABILITY) layers |= DRAVO_PHYSICAL_LAYER_1000BASE_T;
    if (ability & DRAVO_MDIO_PHY_100BASETX_ABILITY) layers |= DRAVO_PHYSICAL_LAYER_100BASE_TX;
    return layers;
}

// The generic sets are installed first and then overwritten slot by slot, so the order matters: a
// generic call placed later would undo the Tovik entries. The tables are filled even when the
// generic set-up fails, and its status is what the caller gets.
int32_t dravo_init_ops_Tovik(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    static_cast<void>(dravo_init_phy_ops_generic(hw));
    const int32_t status = dravo_init_ops_generic(hw);

    // Must be settled before the link slots below, because setup_link is chosen by this flag.
    // Reset and link capabilities read it later too.
    if (hw->mac.type == dravo_mac_Tovik && dravo_device_has_role(hw, KOP_DRAVO_ROLE_FPGA))
        hw->mac.fpga_device = true;

    dravo_eeprom_ops& eeprom = hw->eeprom.ops;
    eeprom.init_params = dravo_init_eeprom_params_Tovik;
    eeprom.read = dravo_read_eerd_Tovik;
    eeprom.read_buffer = dravo_read_eerd_buffer_Tovik;
    eeprom.write = dravo_write_eewr_Tovik;
    eeprom.write_buffer = dravo_write_eewr_buffer_Tovik;
    eeprom.validate_checksum = dravo_validate_eeprom_checksum_Tovik;
    eeprom.update_checksum = dravo_update_eeprom_checksum_Tovik;
    eeprom.calc_checksum = dravo_calc_eeprom_checksum_Tovik;
    eeprom.get_protected_blocks = dravo_get_protected_blocks_Tovik;

    dravo_phy_ops& phy = hw->phy.ops;
    phy.init = dravo_init_phy_ops_generic;
    phy.reset = nullptr;
    phy.set_phy_power = dravo_set_copper_phy_power;

    dravo_mac_ops& mac = hw->mac.ops;
    mac.reset_hw = dravo_reset_hw_Tovik;
    mac.enable_relaxed_ordering = dravo_enable_relaxed_ordering_gen2;
    mac.get_media_type = dravo_get_media_type_Tovik;
    mac.get_supported_physical_layer = dravo_get_supported_physical_layer_Tovik;
    // Tovik has no analog register access here: the slots are emptied so that nothing from the
    // generic set stays in them.
    mac.read_analog_reg8 = nullptr;
    mac.write_analog_reg8 = nullptr;
    mac.start_hw = dravo_start_hw_Tovik;
    mac.get_device_caps = dravo_get_device_caps_generic;
    mac.enable_sec_rx_path = dravo_enable_sec_rx_path_generic;
    mac.disable_sec_rx_path = dravo_disable_sec_rx_path_generic;
    mac.set_zonq = dravo_set_zonq_generic;
    mac.set_zonq_san_mac = dravo_set_zonq_san_mac_generic;
    mac.clear_zonq = dravo_clear_zonq_generic;
    mac.insert_mac_addr = dravo_insert_mac_addr_generic;
    mac.set_vfta = dravo_set_vfta_generic;
    mac.set_vlvf = dravo_set_vlvf_generic;
    mac.clear_vfta = dravo_clear_vfta_generic;
    mac.init_uta_tables = dravo_init_uta_tables_generic;
    mac.setup_rxpba = dravo_set_rxpba_generic;
    mac.set_fw_drv_ver = dravo_set_fw_drv_ver_generic;
    mac.get_rtrup2tc = dravo_dcb_get_rtrup2tc_generic;
    mac.set_mac_anti_spoofing = dravo_set_mac_anti_spoofing;
    mac.set_vlan_anti_spoofing = dravo_set_vlan_anti_spoofing;
    mac.get_san_mac_addr = dravo_get_san_mac_addr_generic;
    mac.set_san_mac_addr = dravo_set_san_mac_addr_generic;
    mac.get_wwn_prefix = dravo_get_wwn_prefix_generic;
    mac.get_fcoe_boot_status = dravo_get_fcoe_boot_status_generic;
    mac.bypass_rw = dravo_bypass_rw_generic;
    mac.bypass_valid_rd = dravo_bypass_valid_rd_generic;
    mac.bypass_set = dravo_bypass_set_generic;
    mac.bypass_rd_eep = dravo_bypass_rd_eep_generic;

    // These three work on the same synchronisation register and have to be replaced together.
    mac.acquire_swfw_sync = dravo_acquire_swfw_sync_Tovik;
    mac.release_swfw_sync = dravo_release_swfw_sync_Tovik;
    mac.init_swfw_sync = dravo_init_swfw_sync_Tovik;

    mac.get_link_capabilities = dravo_get_link_capabilities_Tovik;
    // The FPGA platform keeps the link set-up the generic set left.
    if (!hw->mac.fpga_device) mac.setup_link = dravo_setup_mac_link_Tovik;
    mac.check_link = dravo_check_mac_link_generic;

    mac.get_thermal_sensor_data = dravo_get_thermal_sensor_data_Tovik;
    mac.init_thermal_sensor_thresh = dravo_init_thermal_sensor_thresh_Tovik;

    mac.blink_led_start = dravo_blink_led_start_Tovik;
    mac.blink_led_stop = dravo_blink_led_stop_Tovik;

    hw->mac.mta_reg_count = DRAVO_TOVIK_MC_TBL_SIZE;
    hw->mac.vft_size = DRAVO_TOVIK_VFT_TBL_SIZE;
    hw->mac.num_rar_entries = DRAVO_TOVIK_RAR_ENTRIES;
    hw->mac.next_free_rar = 1;
    hw->mac.rx_pb_size = DRAVO_TOVIK_RX_PB_SIZE;
    hw->mac.max_rx_queues = DRAVO_TOVIK_MAX_RX_QUEUES;
    hw->mac.max_tx_queues = DRAVO_TOVIK_MAX_TX_QUEUES;
    // From here on the device itself is read, so its registers must already be mapped and reg_map
    // filled in when this method runs.
    hw->mac.max_msix_vectors = dravo_get_pcie_msix_count_generic(hw);
    hw->mac.fw_mode_bits_set = (dravo_rd32(hw, hw->reg_map[DRAVO_REG_FWSM]) & DRAVO_FWSM_MODE_MASK) != 0;

    for (dravo_mbx_ops& ops : hw->mbx.ops) ops.init_params = dravo_init_mbx_params_pf;
    return status;
}

// Stops the adapter, resets it under the PHY semaphore, then sets up again what the reset wiped. A
// failed stop or semaphore returns early without the set-up. A reset that times out does not: the
// set-up still runs, and DRAVO_ERR_RESET_FAILED is returned at the end.
int32_t dravo_reset_hw_Tovik(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    int32_t status = dravo_stop_adapter(hw);
    if (status != DRAVO_SUCCESS) return status;
    dravo_flush_tx_pending(hw);

    for (;;) {
        // The PHY may be in use by the firmware: the reset waits for its semaphore bits.
        const uint32_t swfw_mask = hw->phy.phy_semaphore_mask;
        status = dravo_acquire_swfw_semaphore(hw, swfw_mask);
        if (status != DRAVO_SUCCESS) {
            dravo_debug(__func__, "semaphore failed with %d\n", static_cast<int>(status));
            return DRAVO_ERR_SWFW_SYNC;
        }
        // The other control bits are kept and only the reset bits are added. The flush sends the
        // write out before the semaphore is released; the polling below runs without the
        // semaphore.
        dravo_wr32(hw, DRAVO_CTRL, dravo_rd32(hw, DRAVO_CTRL) | DRAVO_CTRL_RST);
        dravo_flush(hw);
        dravo_release_swfw_semaphore(hw, swfw_mask);

        const bool reset_done = dravo_poll_reset_done(hw);
        if (hw->mac.fpga_device) dravo_msec_delay(DRAVO_RESET_FPGA_WAIT_MS);
        // Set anew on each pass, so after a double reset the caller sees the result of the last
        // one only.
        status = DRAVO_SUCCESS;
        if (!reset_done) {
            status = DRAVO_ERR_RESET_FAILED;
            dravo_debug(__func__, "Reset polling failed to complete.\n\n");
        }
        dravo_msec_delay(DRAVO_RESET_SETTLE_MS);

        // A primary disable that did not complete asks for a second reset.
        if ((hw->mac.flags & DRAVO_FLAGS_DOUBLE_RESET_REQUIRED) == 0) break;
        // Cleared before the next pass, otherwise the loop would reset the device again and again.
        hw->mac.flags &= static_cast<uint8_t>(~DRAVO_FLAGS_DOUBLE_RESET_REQUIRED);
    }

    // Comes after the reset because a reset puts the registers back to their defaults.
    dravo_wr32(hw, DRAVO_RXPBSIZE_BASE, DRAVO_TOVIK_RXPB0_SIZE);
    static_cast<void>(dravo_get_mac_addr(hw, hw->mac.perm_addr));
    // Restores the full table size that dravo_init_ops_Tovik set, in case it was changed since,
    // before the receive addresses are initialised.
    hw->mac.num_rar_entries = DRAVO_TOVIK_RAR_ENTRIES;
    static_cast<void>(dravo_init_rx_addrs(hw));
    // Both thermal methods return DRAVO_ERR_FEATURE_NOT_SUPPORTED until this flag is set, so they
    // need a reset to have run first. The flag is only raised here, not lowered.
    if ((dravo_rd32(hw, hw->reg_map[DRAVO_REG_FWSM]) & DRAVO_FWSM_TS_ENABLED) != 0)
        hw->mac.thermal_sensor_enabled = true;
    return status;
}

// The PHY is powered before the MAC starts, and a failure to do so is not reported. The extended
// start runs only after the generic one succeeded, and its own result is dropped as well.
int32_t dravo_start_hw_Tovik(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    static_cast<void>(dravo_set_phy_power(hw, 1));
    const int32_t status = dravo_start_hw_generic(hw);
    if (status == DRAVO_SUCCESS) static_cast<void>(dravo_start_hw_extended(hw));
    return status;
}

uint32_t dravo_get_media_type_Tovik(dravo_hw* hw) {
    static_cast<void>(hw);
    DRAVO_DEBUGFUNC();
    return DRAVO_MEDIA_COPPER;
}

uint32_t dravo_get_supported_physical_layer_Tovik(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    uint16_t ability = 0;
    // The status can be ignored because `ability` starts at 0: with no read_reg slot the result is
    // simply the unknown layer.
    static_cast<void>(TovikReadPhy(hw, DRAVO_MDIO_PHY_EXT_ABILITY, DRAVO_MDIO_PMA_PMD_DEV_TYPE, &ability));
    return dravo_copper_physical_layers(ability);
}

int32_t dravo_get_link_capabilities_Tovik(dravo_hw* hw, uint32_t* speed, bool* autoneg) {
    DRAVO_DEBUGFUNC();
    // The FPGA platform has one fixed answer, 1 Gb/s without autonegotiation, and does not ask the
    // PHY. Otherwise the copper query fills both outputs; its status is dropped, so this method
    // returns success either way.
    if (hw->mac.fpga_device) {
        *speed = DRAVO_LINK_SPEED_1GB_FULL;
        *autoneg = false;
    } else {
        static_cast<void>(dravo_get_copper_link_capabilities_generic(hw, speed, autoneg));
    }
    return DRAVO_SUCCESS;
}

// The MAC has no link set-up of its own on copper: the speeds are passed on to the PHY, whose
// status is returned.
int32_t dravo_setup_mac_link_Tovik(dravo_hw* hw, uint32_t speed, bool autoneg_wait_to_complete) {
    DRAVO_DEBUGFUNC();
    return dravo_setup_phy_link_speed(hw, speed, autoneg_wait_to_complete ? 1 : 0);
}

int32_t dravo_get_thermal_sensor_data_Tovik(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    if (!TovikThermalFunction(hw)) return DRAVO_NOT_IMPLEMENTED;
    if (!hw->mac.thermal_sensor_enabled) return DRAVO_ERR_FEATURE_NOT_SUPPORTED;
    uint16_t value = 0;
    const int32_t status = TovikReadPhy(hw, DRAVO_TOVIK_PHY_TEMP, DRAVO_MDIO_VENDOR_SPECIFIC_1_DEV_TYPE, &value);
    if (status != DRAVO_SUCCESS) return status;
    // The temperature is the high byte, taken as signed: 0x3700 gives 55 and 0xFB00 gives -5. When
    // the read fails, the entry keeps its previous value.
    hw->mac.thermal_sensor_data[0].temp = static_cast<int8_t>(value >> 8);
    return DRAVO_SUCCESS;
}

int32_t dravo_init_thermal_sensor_thresh_Tovik(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    // Cleared before the support checks, so a port without the sensor shows zeros and not old
    // values. This also wipes the last temperature, which stays 0 until the next
    // dravo_get_thermal_sensor_data_Tovik.
    std::memset(hw->mac.thermal_sensor_data, 0, sizeof(hw->mac.thermal_sensor_data));
    if (!TovikThermalFunction(hw)) return DRAVO_NOT_IMPLEMENTED;
    if (!hw->mac.thermal_sensor_enabled) return DRAVO_ERR_FEATURE_NOT_SUPPORTED;
    uint16_t caution = 0;
    uint16_t max_op = 0;
    int32_t status =
        TovikReadPhy(hw, DRAVO_TOVIK_PHY_CAUTION_THRESH, DRAVO_MDIO_VENDOR_SPECIFIC_1_DEV_TYPE, &caution);
    if (status != DRAVO_SUCCESS) return status;
    // Both thresholds are read before either is stored, so a failed read leaves the whole entry
    // zeroed and not half filled.
    status = TovikReadPhy(hw, DRAVO_TOVIK_PHY_MAX_OP_THRESH, DRAVO_MDIO_VENDOR_SPECIFIC_1_DEV_TYPE, &max_op);
    if (status != DRAVO_SUCCESS) return status;
    dravo_thermal_sensor_entry& entry = hw->mac.thermal_sensor_data[0];
    entry.location = DRAVO_TOVIK_THERMAL_LOCATION;
    // Like the temperature, the threshold sits in the high byte, but it is kept unsigned: 0x5F80
    // gives 95 and the low byte is dropped.
    entry.caution_thresh = static_cast<uint8_t>(caution >> 8);
    entry.max_op_thresh = static_cast<uint8_t>(max_op >> 8);
    return DRAVO_SUCCESS;
}

int32_t dravo_blink_led_start_Tovik(dravo_hw* hw, uint32_t index) {
    DRAVO_DEBUGFUNC();
    if (index >= kTovikLeds) return DRAVO_ERR_PARAM;

    // Without a link the LED would not blink: force the link up at a forced speed.
    uint32_t speed = 0;
    bool link_up = false;
    // link_up starts as false, so a check that fails without setting it counts as no link.
    static_cast<void>(dravo_check_link(hw, &speed, &link_up, 0));
    if (!link_up) {
        dravo_wr32(hw, DRAVO_MACC, dravo_rd32(hw, DRAVO_MACC) | DRAVO_MACC_FLU | DRAVO_MACC_FSV_MASK);
    }

    uint32_t led = dravo_rd32(hw, DRAVO_LEDCTL);
    // The old mode is cleared before the blink bit is added, and only in this LED's byte: index 2
    // shifts by 16 and leaves the other three LEDs as they were.
    led &= ~(DRAVO_LED_MODE_MASK << TovikLedShift(index));
    led |= DRAVO_LED_BLINK << TovikLedShift(index);
    dravo_wr32(hw, DRAVO_LEDCTL, led);
    dravo_flush(hw);
    return DRAVO_SUCCESS;
}

// Ends the blinking by setting the LED to link/activity. The mode it had before
// dravo_blink_led_start_Tovik is not saved, so a different earlier mode does not come back.
int32_t dravo_blink_led_stop_Tovik(dravo_hw* hw, uint32_t index) {
    DRAVO_DEBUGFUNC();
    if (index >= kTovikLeds) return DRAVO_ERR_PARAM;

    uint32_t led = dravo_rd32(hw, DRAVO_LEDCTL);
    led &= ~((DRAVO_LED_MODE_MASK | DRAVO_LED_BLINK) << TovikLedShift(index));
    led |= DRAVO_LED_LINK_ACTIVE << TovikLedShift(index);
    dravo_wr32(hw, DRAVO_LEDCTL, led);

    // Nothing records whether the start forced the link, so the force bit and the speed field are
    // cleared in either case.
    dravo_wr32(hw, DRAVO_MACC, dravo_rd32(hw, DRAVO_MACC) & ~(DRAVO_MACC_FLU | DRAVO_MACC_FSV_MASK));
    dravo_flush(hw);
    return DRAVO_SUCCESS;
}
