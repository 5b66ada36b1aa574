// The nerit generation's operation set and its MAC operations.
#include "dravo_nerit.h"

#include "dravo_api.h"
#include "dravo_common.h"
#include "dravo_common_bypass.h"
#include "dravo_common_devinfo.h"
#include "dravo_common_eeprom.h"
#include "dravo_common_fc.h"
#include "dravo_common_filters.h"
#include "dravo_common_i2c.h"
#include "dravo_common_protect.h"
#include "dravo_common_sfp.h"
#include "dravo_common_swfw.h"
#include "dravo_common_units.h"
#include "dravo_nerit_link.h"
#include "dravo_mbx.h"
#include "dravo_osdep.h"
#include "dravo_phy.h"
#include "dravo_tovik.h"
#include "kopdeviceids.h"

namespace {

// Fills the operation table of a nerit adapter and implements the MAC, PHY, I2C and EEPROM
// operations that differ from the generic ones. dravo_init_ops_nerit installs the generic set
// first and then overrides it; the PHY entries are refined later, when dravo_reset_hw_nerit calls
// the PHY initialiser and the PHY or module is known. State is shared through dravo_hw: the PHY
// and SFP types steer which operations are installed, and the link settings saved by the first
// reset are restored by later ones and reused by the SFP set-up. The reset must therefore run
// before the SFP set-up can rely on saved settings.
constexpr uint32_t kNeritSanRarIndex = 127;
constexpr uint32_t kNeritEepromWordSpace = 0x10000;  // EEPROM word offsets are 16 bits
constexpr uint32_t kNeritCompletionTimeoutBits = 0x5;  // bits 0 and 2 of device control 2 (revision 0)

// The link-mode field of AUTOC.
constexpr uint32_t NeritLinkMode(uint32_t autoc) { return (autoc & DRAVO_AUTOC_LMS_MASK) >> DRAVO_AUTOC_LMS_SHIFT; }

// These types decide the media and the physical layers ahead of the device table and the link-mode
// field.
bool NeritCopperPhy(uint32_t type) {
    return type == dravo_phy_tn || type == dravo_phy_copper_t || type == dravo_phy_cu_unknown;
}

// The shared I2C bus of the QSFP port: request it and wait for the grant.
int32_t NeritRequestSharedBus(dravo_hw* hw, const char* caller) {
    dravo_wr32(hw, DRAVO_ESDP, dravo_rd32(hw, DRAVO_ESDP) | DRAVO_ESDP_SHARED_I2C_REQ);
    dravo_flush(hw);
    // 200 polls 5 ms apart wait about one second. On a timeout the request bit is still set;
    // withdrawing it is left to NeritOnSharedBus.
    for (uint32_t i = 0; i < DRAVO_SHARED_I2C_POLLS; ++i) {
        if ((dravo_rd32(hw, DRAVO_ESDP) & DRAVO_ESDP_SHARED_I2C_GNT) != 0) return DRAVO_SUCCESS;
        dravo_msec_delay(DRAVO_SHARED_I2C_POLL_MS);
    }
    dravo_debug(caller, "Driver can't access resource, acquiring I2C bus timeout.\n");
    return DRAVO_ERR_I2C;
}

void NeritReleaseSharedBus(dravo_hw* hw) {
    dravo_wr32(hw, DRAVO_ESDP, dravo_rd32(hw, DRAVO_ESDP) & ~DRAVO_ESDP_SHARED_I2C_REQ);
    dravo_flush(hw);
}

// One access of the QSFP port's I2C bus: while the shared bus is granted when the port shares it.
template <typename Access>
int32_t NeritOnSharedBus(dravo_hw* hw, const char* caller, Access access) {
    if (hw->phy.shared_i2c_bus) {
        const int32_t status = NeritRequestSharedBus(hw, caller);
        if (status != DRAVO_SUCCESS) {
            // The request is withdrawn even though it was not granted; otherwise it would stay
            // raised after the failed access.
            NeritReleaseSharedBus(hw);
            return status;
        }
    }
    // The access result is held until the bus has been released, so a failed transfer gives the
    // bus back as well.
    const int32_t status = access();
    if (hw->phy.shared_i2c_bus) NeritReleaseSharedBus(hw);
    return status;
}

bool NeritSectionAbsent(uint16_t pointer) { return pointer == 0 || pointer == 0xFFFF; }

}  // namespace

// Order matters: the generic initialisers run first and the assignments below replace some of
// their entries. The status of the generic MAC initialiser is returned at the end, but the table
// is filled in whatever it says.
int32_t dravo_init_ops_nerit(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    static_cast<void>(dravo_init_phy_ops_generic(hw));
    const int32_t status = dravo_init_ops_generic(hw);

    if (dravo_device_has_role(hw, KOP_DRAVO_ROLE_FPGA)) hw->mac.fpga_device = true;

    dravo_phy_ops& phy = hw->phy.ops;
    phy.identify = dravo_identify_phy_nerit;
    // Stored here and not called; it runs from dravo_reset_hw_nerit, where it may replace further
    // entries.
    phy.init = dravo_init_phy_ops_nerit;

    dravo_mac_ops& mac = hw->mac.ops;
    mac.reset_hw = dravo_reset_hw_nerit;
    mac.enable_relaxed_ordering = dravo_enable_relaxed_ordering_gen2;
    mac.get_media_type = dravo_get_media_type_nerit;
    mac.get_supported_physical_layer = dravo_get_supported_physical_layer_nerit;
    mac.enable_sec_rx_path = dravo_enable_sec_rx_path_generic;
    mac.disable_sec_rx_path = dravo_disable_sec_rx_path_generic;
    mac.enable_rx_dma = dravo_enable_rx_dma_nerit;
    mac.read_analog_reg8 = dravo_read_analog_reg8_nerit;
    mac.write_analog_reg8 = dravo_write_analog_reg8_nerit;
    // Revision 0 has a start routine of its own, which does the steps itself and does not go
    // through dravo_start_hw_nerit.
    mac.start_hw = hw->revision_id != 0 ? dravo_start_hw_nerit : dravo_start_hw_rev_0_nerit;
    mac.get_san_mac_addr = dravo_get_san_mac_addr_generic;
    mac.set_san_mac_addr = dravo_set_san_mac_addr_generic;
    mac.get_device_caps = dravo_get_device_caps_generic;
    mac.get_wwn_prefix = dravo_get_wwn_prefix_generic;
    mac.get_fcoe_boot_status = dravo_get_fcoe_boot_status_generic;
    mac.set_zonq = dravo_set_zonq_generic;
    mac.set_zonq_san_mac = dravo_set_zonq_san_mac_generic;
    mac.clear_zonq = dravo_clear_zonq_generic;
    mac.insert_mac_addr = dravo_insert_mac_addr_generic;
    mac.set_vfta = dravo_set_vfta_generic;
    mac.set_vlvf = dravo_set_vlvf_generic;
    mac.clear_vfta = dravo_clear_vfta_generic;
    mac.init_uta_tables = dravo_init_uta_tables_generic;
    mac.set_vlan_anti_spoofing = dravo_set_vlan_anti_spoofing;
    mac.set_mac_anti_spoofing = dravo_set_mac_anti_spoofing;
    mac.setup_sfp = dravo_setup_sfp_modules_nerit;
    mac.check_link = dravo_check_mac_link_generic;
    mac.setup_rxpba = dravo_set_rxpba_generic;
    mac.prot_autoc_read = prot_autoc_read_nerit;
    mac.prot_autoc_write = prot_autoc_write_nerit;
    mac.get_link_capabilities = dravo_get_link_capabilities_nerit;
    // A first choice of link operations. The same call is repeated after PHY identification and
    // again in the SFP set-up, when more is known about the port.
    dravo_init_mac_link_ops_nerit(hw);
    mac.set_fw_drv_ver = dravo_set_fw_drv_ver_generic;
    mac.get_thermal_sensor_data = dravo_get_thermal_sensor_data_generic;
    mac.init_thermal_sensor_thresh = dravo_init_thermal_sensor_thresh_generic;
    mac.bypass_rw = dravo_bypass_rw_generic;
    mac.bypass_valid_rd = dravo_bypass_valid_rd_generic;
    mac.bypass_set = dravo_bypass_set_generic;
    mac.bypass_rd_eep = dravo_bypass_rd_eep_generic;
    mac.get_rtrup2tc = dravo_dcb_get_rtrup2tc_generic;

    dravo_eeprom_ops& eeprom = hw->eeprom.ops;
    eeprom.read = dravo_read_eeprom_nerit;
    eeprom.read_buffer = dravo_read_eeprom_buffer_nerit;
    eeprom.get_protected_blocks = dravo_get_protected_blocks_nerit;

    hw->mac.mta_reg_count = DRAVO_NERIT_MC_TBL_SIZE;
    hw->mac.vft_size = DRAVO_NERIT_VFT_TBL_SIZE;
    hw->mac.num_rar_entries = DRAVO_NERIT_RAR_ENTRIES;
    hw->mac.next_free_rar = 1;
    hw->mac.rx_pb_size = DRAVO_NERIT_RX_PB_SIZE;
    hw->mac.max_tx_queues = DRAVO_NERIT_MAX_TX_QUEUES;
    hw->mac.max_rx_queues = DRAVO_NERIT_MAX_RX_QUEUES;
    hw->mac.max_msix_vectors = dravo_get_pcie_msix_count_generic(hw);
    hw->mac.fw_mode_bits_set = (dravo_rd32(hw, hw->reg_map[DRAVO_REG_FWSM]) & DRAVO_FWSM_MODE_MASK) != 0;

    for (dravo_mbx_ops& ops : hw->mbx.ops) ops.init_params = dravo_init_mbx_params_pf;
    return status;
}

// Stops the adapter, prepares the PHY, resets the device, then restores the link settings and the
// address table. A failed stop returns before any of that.
int32_t dravo_reset_hw_nerit(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    int32_t status = dravo_stop_adapter(hw);
    if (status != DRAVO_SUCCESS) return status;
    dravo_flush_tx_pending(hw);

    status = hw->phy.ops.init != nullptr ? hw->phy.ops.init(hw) : DRAVO_NOT_IMPLEMENTED;
    // The request for SFP set-up is one-shot: the flag is cleared whether or not the set-up
    // succeeded.
    if (hw->phy.sfp_setup_needed) {
        status = hw->mac.ops.setup_sfp != nullptr ? hw->mac.ops.setup_sfp(hw) : DRAVO_NOT_IMPLEMENTED;
        hw->phy.sfp_setup_needed = false;
    }
    // The null test is needed because the PHY initialiser and the SFP set-up both remove the reset
    // operation once an SFP type is known.
    if (!hw->phy.reset_disable && hw->phy.ops.reset != nullptr) static_cast<void>(hw->phy.ops.reset(hw));

    // Sampled before the reset, since the link mode in use may have to be carried over to the
    // saved settings further down.
    const uint32_t current_autoc = dravo_rd32(hw, DRAVO_AUTOC);

    for (;;) {
        // A reset while the link is up keeps the link: the device reset; else the link reset.
        uint32_t reset_bit = DRAVO_CTRL_LNK_RST;
        // A forced full reset skips the link query and so keeps the link reset bit.
        if (!hw->force_full_reset) {
            uint32_t speed = 0;
            bool link_up = false;
            static_cast<void>(dravo_check_link(hw, &speed, &link_up, 0));
            if (link_up) reset_bit = DRAVO_CTRL_RST;
        }
        dravo_wr32(hw, DRAVO_CTRL, dravo_rd32(hw, DRAVO_CTRL) | reset_bit);
        dravo_flush(hw);

        if (!dravo_poll_reset_done(hw)) {
            status = DRAVO_ERR_RESET_FAILED;
            dravo_debug(__func__, "Reset polling failed to complete.\n");
        }
        dravo_msec_delay(DRAVO_NERIT_RESET_WAIT_MS);

        // A primary disable that did not complete asks for a second reset.
        if ((hw->mac.flags & DRAVO_FLAGS_DOUBLE_RESET_REQUIRED) == 0) break;
        // Cleared before the second pass, so that one request leads to one extra reset and the
        // loop can end.
        hw->mac.flags &= static_cast<uint8_t>(~DRAVO_FLAGS_DOUBLE_RESET_REQUIRED);
    }

    const uint32_t autoc = dravo_rd32(hw, DRAVO_AUTOC);
    uint32_t autoc2 = dravo_rd32(hw, DRAVO_AUTOC2);
    // Done before the first-time save below, so the saved copy has bits 30:28 clear too.
    if ((autoc2 & DRAVO_AUTOC2_AFTER_RESET_CLEAR) != 0) {
        autoc2 &= ~DRAVO_AUTOC2_AFTER_RESET_CLEAR;
        dravo_wr32(hw, DRAVO_AUTOC2, autoc2);
        dravo_flush(hw);
    }

    // The first reset records the register values found after it as the reference; later resets
    // compare with them and put them back.
    if (!hw->mac.saved_autoc_valid) {
        hw->mac.saved_autoc = autoc;
        hw->mac.saved_autoc2 = autoc2;
        hw->mac.saved_autoc_valid = true;
    } else {
        // A link kept for manageability or wake-up keeps the link mode it runs in.
        if ((hw->phy.multispeed_fiber && dravo_manageability_enabled(hw)) || hw->wol_enabled) {
            // Just the three mode bits come from the running link. A saved value in mode 3 and a
            // current one in mode 1 give mode 1 with the rest of the saved value unchanged.
            hw->mac.saved_autoc =
                (hw->mac.saved_autoc & ~DRAVO_AUTOC_LMS_MASK) | (current_autoc & DRAVO_AUTOC_LMS_MASK);
        }
        // The register is written only when it differs. The write goes through the protected path,
        // and its failure ends the reset before the addresses are set up.
        if (autoc != hw->mac.saved_autoc) {
            status = dravo_prot_autoc_write(hw, hw->mac.saved_autoc, false);
            if (status != DRAVO_SUCCESS) return status;
        }
        // Only the upper half is compared and restored; the lower half stays as the hardware has
        // it. Saved 0x00030000 and current 0x00011234 give 0x00031234.
        if ((autoc2 & DRAVO_AUTOC2_UPPER_MASK) != (hw->mac.saved_autoc2 & DRAVO_AUTOC2_UPPER_MASK)) {
            autoc2 = (hw->mac.saved_autoc2 & DRAVO_AUTOC2_UPPER_MASK) | (autoc2 & ~DRAVO_AUTOC2_UPPER_MASK);
            dravo_wr32(hw, DRAVO_AUTOC2, autoc2);
        }
    }

    static_cast<void>(dravo_get_mac_addr(hw, hw->mac.perm_addr));
    // An earlier reset may have lowered this to 127 for the SAN address, so the full count is put
    // back before the receive addresses are initialised.
    hw->mac.num_rar_entries = DRAVO_NERIT_RAR_ENTRIES;
    static_cast<void>(dravo_init_rx_addrs(hw));

    // A valid SAN address gets the last receive-address entry for itself.
    static_cast<void>(dravo_get_san_mac_addr(hw, hw->mac.san_addr));
    if (dravo_validate_mac_addr(hw->mac.san_addr) == DRAVO_SUCCESS) {
        hw->mac.san_rar_index = static_cast<uint8_t>(kNeritSanRarIndex);
        static_cast<void>(dravo_set_rar(hw, kNeritSanRarIndex, hw->mac.san_addr, 0, 1));
        static_cast<void>(dravo_clear_zonq(hw, kNeritSanRarIndex, DRAVO_CLEAR_ZONQ_ALL));
        // Entries 0 to 126 remain for general use. Entry 127 drops out of the count, so code that
        // respects the count cannot overwrite the SAN address.
        hw->mac.num_rar_entries = kNeritSanRarIndex;
    }

    static_cast<void>(dravo_get_wwn_prefix(hw, &hw->mac.wwnn_prefix, &hw->mac.wwpn_prefix));
    return status;
}

// The extended start and the autonegotiation flag follow only a successful generic start; the
// result of the extended start is not reported.
int32_t dravo_start_hw_nerit(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    const int32_t status = dravo_start_hw_generic(hw);
    if (status != DRAVO_SUCCESS) return status;
    static_cast<void>(dravo_start_hw_extended(hw));
    hw->mac.restart_autoneg = true;
    return status;
}

// Performs the start sequence in place and reports success always, as the results of the
// individual steps are dropped.
int32_t dravo_start_hw_rev_0_nerit(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    hw->phy.media_type = dravo_get_media_type(hw);
    static_cast<void>(dravo_identify_phy(hw));
    static_cast<void>(dravo_init_rx_addrs(hw));
    static_cast<void>(dravo_clear_vfta(hw));
    static_cast<void>(dravo_clear_hw_cntrs(hw));

    dravo_wr32(hw, DRAVO_CTRL_EXT, dravo_rd32(hw, DRAVO_CTRL_EXT) | DRAVO_CTRL_EXT_NS_DIS);
    dravo_flush(hw);
    dravo_wr32(hw, DRAVO_DTXTCPFLGL, 0);
    dravo_flush(hw);

    // The select register picks the queue that the next write applies to, so the two writes must
    // stay paired and in this order.
    for (uint32_t q = 0; q < hw->mac.max_tx_queues; ++q) {
        dravo_wr32(hw, DRAVO_RTTDQSEL, q);
        dravo_wr32(hw, DRAVO_RTTBCNRC, 0);
    }
    dravo_flush(hw);

    // The bits are added to what is there: 0x0010 becomes 0x0015, and bits already set survive.
    const uint16_t control2 = dravo_read_pci_cfg_word(hw, DRAVO_PCI_DEVICE_CONTROL2);
    dravo_write_pci_cfg_word(hw, DRAVO_PCI_DEVICE_CONTROL2,
                             static_cast<uint16_t>(control2 | kNeritCompletionTimeoutBits));
    hw->adapter_stopped = false;
    return DRAVO_SUCCESS;
}

// Besides returning the media type, this can set hw->phy.multispeed_fiber, which the reset reads
// when it decides whether to keep the running link mode. A caller that skips this call may leave
// that flag stale.
uint32_t dravo_get_media_type_nerit(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    if (NeritCopperPhy(hw->phy.type)) return DRAVO_MEDIA_COPPER;

    // The device table of the generation: one media type per device.
    struct MediaRow {
        uint32_t role;
        uint32_t media;
    };
    // Rows are tried from the top and the first matching role wins, so their order would matter
    // for a device with two media roles.
    static constexpr MediaRow kRows[] = {
        {KOP_DRAVO_ROLE_MEDIA_BACKPLANE, DRAVO_MEDIA_BACKPLANE},
        {KOP_DRAVO_ROLE_MEDIA_FIBER, DRAVO_MEDIA_FIBER},
        {KOP_DRAVO_ROLE_MEDIA_COPPER, DRAVO_MEDIA_COPPER},
        {KOP_DRAVO_ROLE_MEDIA_QSFP, DRAVO_MEDIA_FIBER_QSFP},
        {KOP_DRAVO_ROLE_MEDIA_MULTISPEED_FIBER, DRAVO_MEDIA_FIBER_FIXED},
        {KOP_DRAVO_ROLE_MEDIA_CX4, DRAVO_MEDIA_CX4},
    };
    for (const MediaRow& row : kRows) {
        if (!dravo_device_has_role(hw, row.role)) continue;
        if (row.media == DRAVO_MEDIA_FIBER_FIXED) hw->phy.multispeed_fiber = true;
        return row.media;
    }
    return DRAVO_MEDIA_UNKNOWN;
}

uint32_t dravo_get_supported_physical_layer_nerit(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    static_cast<void>(dravo_identify_phy(hw));

    if (NeritCopperPhy(hw->phy.type)) {
        // Starts at zero because the read status is ignored: if the read leaves it untouched, the
        // layers are worked out from no abilities.
        uint16_t ability = 0;
        static_cast<void>(dravo_read_phy_reg(hw, DRAVO_MDIO_PHY_EXT_ABILITY, DRAVO_MDIO_PMA_PMD_DEV_TYPE, &ability));
        return dravo_copper_physical_layers(ability);
    }

    const uint32_t autoc = dravo_rd32(hw, DRAVO_AUTOC);
    // The field is bits 15:13, so an AUTOC of 0x6000 selects case 3.
    switch (NeritLinkMode(autoc)) {
    // Bit 9 tells the 1G backplane layers from an SFP port, whose layers depend on the module and
    // are looked up there.
    case 0:
    case 2:
        if (autoc & DRAVO_AUTOC_1G_PMA_PMD) return DRAVO_PHYSICAL_LAYER_1000BASE_KX | DRAVO_PHYSICAL_LAYER_1000BASE_BX;
        return dravo_get_supported_phy_sfp_layer_generic(hw);
    case 1:
        // Bits 8:7 pick the 10G layer. Three of the four patterns are assigned; 0x180 falls to the
        // default.
        switch (autoc & DRAVO_AUTOC_10G_PMA_PMD_MASK) {
        case DRAVO_AUTOC_10G_XAUI:
            return DRAVO_PHYSICAL_LAYER_10GBASE_XAUI;
        case DRAVO_AUTOC_10G_CX4:
            return DRAVO_PHYSICAL_LAYER_10GBASE_CX4;
        case DRAVO_AUTOC_10G_KX4:
            return DRAVO_PHYSICAL_LAYER_10GBASE_KX4;
        default:
            return DRAVO_PHYSICAL_LAYER_UNKNOWN;
        }
    case 3:
        // Nonzero bits 17:16 of AUTOC2 mean an SFP port, zero means KR backplane.
        if ((dravo_rd32(hw, DRAVO_AUTOC2) & DRAVO_AUTOC2_10G_SERIAL_PMA_PMD_MASK) != 0) return dravo_get_supported_phy_sfp_layer_generic(hw);
        return DRAVO_PHYSICAL_LAYER_10GBASE_KR;
    case 4:
    case 6: {
        // In these modes several layers can be offered together, so the bits accumulate: with bits
        // 30, 31 and 16 set, 0x200, 0x80 and 0x800 are all added.
        uint32_t layers = DRAVO_PHYSICAL_LAYER_UNKNOWN;
        if (autoc & DRAVO_AUTOC_KX_SUPP) layers |= DRAVO_PHYSICAL_LAYER_1000BASE_KX;
        if (autoc & DRAVO_AUTOC_KX4_SUPP) layers |= DRAVO_PHYSICAL_LAYER_10GBASE_KX4;
        if (autoc & DRAVO_AUTOC_KR_SUPP) layers |= DRAVO_PHYSICAL_LAYER_10GBASE_KR;
        return layers;
    }
    default:
        return DRAVO_PHYSICAL_LAYER_UNKNOWN;
    }
}

// The secure receive path is switched off around the change and back on afterwards, also when the
// receiver is being disabled. Only the RXEN bit of enable is looked at.
int32_t dravo_enable_rx_dma_nerit(dravo_hw* hw, uint32_t enable) {
    DRAVO_DEBUGFUNC();
    static_cast<void>(dravo_disable_sec_rx_path(hw));
    if (enable & DRAVO_RXCTRL_RXEN)
        dravo_enable_rx(hw);
    else
        dravo_disable_rx(hw);
    static_cast<void>(dravo_enable_sec_rx_path(hw));
    return DRAVO_SUCCESS;
}

int32_t dravo_read_analog_reg8_nerit(dravo_hw* hw, uint32_t reg, uint8_t* value) {
    DRAVO_DEBUGFUNC();
    // The command bit marks a read request and the register number sits from bit 8 up: register
    // 0x24 writes 0x12400. The flush and the delay must come before the read back, which takes its
    // value from the low eight bits.
    dravo_wr32(hw, DRAVO_CORECTL, DRAVO_CORECTL_WRITE_CMD | (reg << 8));
    dravo_flush(hw);
    dravo_usec_delay(DRAVO_ANALOG_WAIT_US);
    *value = static_cast<uint8_t>(dravo_rd32(hw, DRAVO_CORECTL));
    return DRAVO_SUCCESS;
}

// A plain write leaves out the command bit that the read uses: register 0x24 with value 0x01
// writes 0x2401. The delay gives the analog core time before the next access.
int32_t dravo_write_analog_reg8_nerit(dravo_hw* hw, uint32_t reg, uint8_t value) {
    DRAVO_DEBUGFUNC();
    dravo_wr32(hw, DRAVO_CORECTL, (reg << 8) | value);
    dravo_flush(hw);
    dravo_usec_delay(DRAVO_ANALOG_WAIT_US);
    return DRAVO_SUCCESS;
}

int32_t dravo_init_phy_ops_nerit(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    dravo_phy_ops& phy = hw->phy.ops;
    dravo_mac_ops& mac = hw->mac.ops;

    // The bus flag, the pins and the I2C operations are set before identification, which may need
    // to read the module over that bus.
    if (dravo_device_has_role(hw, KOP_DRAVO_ROLE_MEDIA_QSFP)) {
        hw->phy.shared_i2c_bus = true;
        // The mask clears bits 0, 8, 9, 16 and 17, then bit 8 is set, so the port starts with its
        // bus request withdrawn.
        dravo_wr32(hw, DRAVO_ESDP, (dravo_rd32(hw, DRAVO_ESDP) & DRAVO_ESDP_SHARED_I2C_KEEP) | DRAVO_ESDP_SHARED_I2C_REQ_DIR);
        dravo_flush(hw);
        phy.read_i2c_byte = dravo_read_i2c_byte_nerit;
        phy.write_i2c_byte = dravo_write_i2c_byte_nerit;
    }

    const int32_t status = dravo_identify_phy(hw);
    dravo_init_mac_link_ops_nerit(hw);
    // A known SFP module means there is no PHY to reset; the reset path tests this pointer for
    // null.
    if (hw->phy.sfp_type != DRAVO_SFP_TYPE_UNKNOWN) phy.reset = nullptr;

    // Must follow the link-operation set-up above, which would otherwise be free to replace these
    // copper entries.
    if (dravo_get_media_type(hw) == DRAVO_MEDIA_COPPER) {
        mac.setup_link = dravo_setup_copper_link_nerit;
        mac.get_link_capabilities = dravo_get_copper_link_capabilities_generic;
    }

    if (hw->phy.type == dravo_phy_copper_t) {
        phy.get_firmware_version = dravo_get_phy_firmware_version_generic;
    } else if (hw->phy.type == dravo_phy_tn) {
        phy.setup_link = dravo_setup_phy_link_tnx;
        phy.check_link = dravo_check_phy_link_tnx;
        phy.get_firmware_version = dravo_get_phy_firmware_version_tnx;
    }
    return status;
}

// Tries the generic PHY probe first and the SFP module second. A copper port has no module to fall
// back on, so its probe error is returned as it is.
int32_t dravo_identify_phy_nerit(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    int32_t status = dravo_identify_phy_generic(hw);
    if (status != DRAVO_SUCCESS) {
        if (dravo_get_media_type(hw) == DRAVO_MEDIA_COPPER) return status;
        status = dravo_identify_module_generic(hw);
    }
    if (hw->phy.type == dravo_phy_sfp_unsupported) return DRAVO_ERR_SFP_NOT_SUPPORTED;
    // Finding nothing recognisable is not an error: the type becomes none and a module probe
    // failure is dropped. An unsupported module is caught before this and does fail.
    if (hw->phy.type == dravo_phy_unknown) {
        hw->phy.type = dravo_phy_none;
        return DRAVO_SUCCESS;
    }
    return status;
}

// Holds the shared bus for this one byte only, so a sequence of reads requests and releases it
// again for each byte. A bus timeout returns before data is touched.
int32_t dravo_read_i2c_byte_nerit(dravo_hw* hw, uint8_t offset, uint8_t device_address, uint8_t* data) {
    DRAVO_DEBUGFUNC();
    return NeritOnSharedBus(hw, __func__,
                            [&] { return dravo_read_i2c_byte_generic(hw, offset, device_address, data); });
}

int32_t dravo_write_i2c_byte_nerit(dravo_hw* hw, uint8_t offset, uint8_t device_address, uint8_t data) {
    DRAVO_DEBUGFUNC();
    return NeritOnSharedBus(hw, __func__,
                            [&] { return dravo_write_i2c_byte_generic(hw, offset, device_address, data); });
}

// The PHY is configured before the MAC link is started. The MAC start runs even if the PHY step
// failed, and just the PHY status is returned.
int32_t dravo_setup_copper_link_nerit(dravo_hw* hw, uint32_t speed, bool autoneg_wait_to_complete) {
    DRAVO_DEBUGFUNC();
    const int32_t status = dravo_setup_phy_link_speed(hw, speed, autoneg_wait_to_complete ? 1 : 0);
    static_cast<void>(dravo_start_mac_link_nerit(hw, autoneg_wait_to_complete));
    return status;
}

// Replays the module's initialisation words from the EEPROM into the analog core, then restarts
// the link. It does nothing until an SFP type is known.
int32_t dravo_setup_sfp_modules_nerit(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    if (hw->phy.sfp_type == DRAVO_SFP_TYPE_UNKNOWN) return DRAVO_SUCCESS;

    dravo_init_mac_link_ops_nerit(hw);
    hw->phy.ops.reset = nullptr;

    uint16_t list_offset = 0;
    uint16_t data_offset = 0;
    int32_t status = dravo_get_sfp_init_sequence_offsets(hw, &list_offset, &data_offset);
    // A module without an initialisation sequence needs no set-up, so this is success; other
    // lookup errors are passed on.
    if (status == DRAVO_ERR_SFP_NO_INIT_SEQ_PRESENT) return DRAVO_SUCCESS;
    if (status != DRAVO_SUCCESS) return status;

    // The MAC semaphore is held for the whole script, so both ways out of the loop have to release
    // it.
    if (dravo_acquire_swfw_semaphore(hw, DRAVO_SWFW_MAC) != DRAVO_SUCCESS) return DRAVO_ERR_SWFW_SYNC;

    // The module's script: analog core words up to the end marker.
    for (uint32_t offset = uint32_t{data_offset} + 1;; ++offset) {
        uint16_t word = 0;
        // The offset is kept in 32 bits so that a script without an end marker stops at 0x10000
        // instead of wrapping to word 0. A data_offset of 0xFFFF fails on the first pass.
        if (offset >= kNeritEepromWordSpace || dravo_read_eeprom(hw, offset, &word) != DRAVO_SUCCESS) {
            dravo_release_swfw_semaphore(hw, DRAVO_SWFW_MAC);
            dravo_msec_delay(hw->eeprom.semaphore_delay);
            dravo_debug(__func__, "eeprom read at offset %d failed\n", static_cast<int>(offset));
            return DRAVO_ERR_PHY;
        }
        // The marker ends the script and is not itself written to the analog core.
        if (word == 0xFFFF) break;
        dravo_wr32(hw, DRAVO_CORECTL, word);
        dravo_flush(hw);
    }
    dravo_release_swfw_semaphore(hw, DRAVO_SWFW_MAC);
    dravo_msec_delay(hw->eeprom.semaphore_delay);

    // The mode bits are added to the saved value for this write alone; saved_autoc keeps its own
    // mode, so a later reset still restores the original.
    status = dravo_prot_autoc_write(hw, hw->mac.saved_autoc | DRAVO_AUTOC_LMS_KX4_KX_KR, false);
    if (status != DRAVO_SUCCESS) {
        dravo_debug(__func__, "sfp module setup not complete\n");
        return DRAVO_ERR_SFP_SETUP_NOT_COMPLETE;
    }
    return DRAVO_SUCCESS;
}

// Applies to plain fiber ports; other media pass unchecked. It follows two pointers to the version
// word: with 0x0200 in word 0x0F, the patch pointer is at 0x0204, and if that holds 0x0300 the
// version is at 0x0307. Any missing or unreadable link reports a version error.
int32_t dravo_verify_fw_version_nerit(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    if (dravo_get_media_type(hw) != DRAVO_MEDIA_FIBER) return DRAVO_SUCCESS;

    auto read = [hw](uint32_t offset, uint16_t* word) {
        // Callers add offsets in 32 bits, so a pointer of 0xFFFE plus 4 arrives as 0x10002 and is
        // refused here instead of wrapping to a low word.
        if (offset >= kNeritEepromWordSpace || dravo_read_eeprom(hw, offset, word) != DRAVO_SUCCESS) {
            dravo_debug("dravo_verify_fw_version_nerit", "eeprom read at offset %d failed\n",
                        static_cast<int>(offset));
            return false;
        }
        return true;
    };
    uint16_t pointer = 0;
    if (!read(DRAVO_FW_PTR, &pointer)) return DRAVO_ERR_EEPROM_VERSION;
    if (NeritSectionAbsent(pointer)) return DRAVO_ERR_EEPROM_VERSION;
    uint16_t patch = 0;
    if (!read(uint32_t{pointer} + DRAVO_FW_PATCH_PTR_OFFSET, &patch)) return DRAVO_ERR_EEPROM_VERSION;
    if (NeritSectionAbsent(patch)) return DRAVO_ERR_EEPROM_VERSION;
    uint16_t version = 0;
    if (!read(uint32_t{patch} + DRAVO_FW_PATCH_VERSION_OFFSET, &version)) return DRAVO_ERR_EEPROM_VERSION;
    // Version 6 passes and 5 fails.
    if (version < DRAVO_FW_MIN_PATCH_VERSION) return DRAVO_ERR_EEPROM_VERSION;
    return DRAVO_SUCCESS;
}

int32_t dravo_read_eeprom_nerit(dravo_hw* hw, uint16_t offset, uint16_t* data) {
    DRAVO_DEBUGFUNC();
    // Must run first, because the path is chosen by the EEPROM type that it establishes.
    static_cast<void>(dravo_init_eeprom_params(hw));
    // Word 0x3FFF is the last one read through EERD; 0x4000 takes the bit-bang path.
    if (hw->eeprom.type == DRAVO_EEPROM_SPI && offset < DRAVO_NERIT_EERD_WORDS)
        return dravo_read_eerd_generic(hw, offset, data);
    return dravo_read_eeprom_bit_bang_generic(hw, offset, data);
}

int32_t dravo_read_eeprom_buffer_nerit(dravo_hw* hw, uint16_t offset, uint16_t words, uint16_t* data) {
    DRAVO_DEBUGFUNC();
    static_cast<void>(dravo_init_eeprom_params(hw));
    // The whole range has to fit, as a read is not split between the paths: offset 0x3FFE with 2
    // words uses EERD, with 3 words all of it is bit-banged. The sum is 32 bits wide and cannot
    // wrap.
    if (hw->eeprom.type == DRAVO_EEPROM_SPI && uint32_t{offset} + words <= DRAVO_NERIT_EERD_WORDS)
        return dravo_read_eerd_buffer_generic(hw, offset, words, data);
    return dravo_read_eeprom_buffer_bit_bang_generic(hw, offset, words, data);
}
