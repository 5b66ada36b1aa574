// The embedded Sarvo variants: the initialisers on top of Sarvo's and the operations that follow the
// board design the device ID names.
#include "dravo_sarvoem.h"

#include "../../src/kopdeviceids.h"
#include "dravo_api.h"
#include "dravo_common.h"
#include "dravo_common_fc.h"
#include "dravo_common_sfp.h"
#include "dravo_common_swfw.h"
#include "dravo_common_units.h"
#include "dravo_common_i2c.h"
#include "dravo_nerit.h"
#include "dravo_nerit_link.h"
#include "dravo_osdep.h"
#include "dravo_phy.h"
#include "dravo_sarvo.h"
#include "dravo_swfw_tovik.h"
#include "dravo_tovik.h"
#include "dravo_tovik_nvm.h"

namespace {

// Stored in hw->bus.type by dravo_init_ops_SarvoEM. It goes with dravo_get_bus_info_Sarvoem, which
// reports speed and width as 0 instead of reading them from a bus.
constexpr uint32_t kEmBusTypeInternal = 4;
constexpr uint32_t kEmPhysicalLayer2500BaseKx = 0x10000;
constexpr uint32_t kEmPhysicalLayer10BaseT = 0x8000;
constexpr uint32_t kEmPhyExtAbility = 0xB;  // PMA extended abilities, device 1
constexpr uint16_t kEmExtAbility10GBaseT = 0x4;
constexpr uint16_t kEmExtAbility1000BaseT = 0x20;
constexpr uint32_t kEmPhyStartAlarm = 0xCC02;     // device 1: bits 0-1 the PHY needs starting
constexpr uint32_t kEmPhyStartControl = 0xC479;   // device 30: bit 15 holds the PHY
constexpr uint16_t kEmPhyStartHold = 0x8000;
constexpr uint32_t kEmMacRarEntries = 128;
// Waited after each reset pass in EmResetMac, including a pass whose polling timed out, before the
// double-reset flag is looked at.
constexpr uint32_t kEmResetSettleMs = 50;
// The speeds for which the firmware-driven 1G copper designs both support and advertise EEE, so
// the two fields start out equal.
constexpr uint32_t kEmMixedEeeSpeeds = DRAVO_LINK_SPEED_1GB_FULL | DRAVO_LINK_SPEED_100_FULL;
// Both PHY bits and both I2C bits, whichever port the driver runs on. Fibre designs assign this
// whole mask, while the copper designs that need a semaphore bit OR in just their own port's PHY
// bit.
constexpr uint32_t kEmFullSemaphoreMask = DRAVO_SWFW_PHY0 | DRAVO_SWFW_PHY1 | DRAVO_SWFW_I2C0 | DRAVO_SWFW_I2C1;

// The designs whose PHY type is dravo_phy_fw. Their link, power, flow-control and EEE slots differ
// from the other copper designs, so the initialisers and the link set-up all branch on this test.
bool EmIsOneGigFirmwareKind(const dravo_hw* hw) {
    return hw->device_id == KOP_DRAVO_DEVICE_A_1G_T || hw->device_id == KOP_DRAVO_DEVICE_A_1G_T_L;
}

bool EmIsSgmiiKind(const dravo_hw* hw) {
    return hw->device_id == KOP_DRAVO_DEVICE_A_SGMII || hw->device_id == KOP_DRAVO_DEVICE_A_SGMII_L;
}

// Depends on bus.lan_id, so EmSetLanId has to run first; otherwise port 1 would take port 0's bit.
// Any non-zero LAN ID counts as port 1.
uint32_t EmPortPhyBit(const dravo_hw* hw) { return hw->bus.lan_id != 0 ? DRAVO_SWFW_PHY1 : DRAVO_SWFW_PHY0; }

// The value NW_MNG_IF_SEL is expected to hold on the design; 0: any value.
uint32_t EmExpectedMngIfSel(uint16_t device_id) {
    switch (device_id) {
    case KOP_DRAVO_DEVICE_A_KR:
    case KOP_DRAVO_DEVICE_A_KR_L:
        return 0x500;
    case KOP_DRAVO_DEVICE_A_SFP_N:
        return 0x20000001;
    case KOP_DRAVO_DEVICE_A_SFP:
        return 0x290020FB;
    default:
        return 0;
    }
}

// Register 0x4240 bit 16 before PHY access: cleared, set, or left by design.
void EmSetPhyAccessBit(dravo_hw* hw) {
    switch (hw->device_id) {
    case KOP_DRAVO_DEVICE_X_10G_T:
    case KOP_DRAVO_DEVICE_A_SGMII:
    case KOP_DRAVO_DEVICE_A_SGMII_L:
    case KOP_DRAVO_DEVICE_A_10G_T:
    case KOP_DRAVO_DEVICE_A_QSFP:
    case KOP_DRAVO_DEVICE_A_SFP:
        dravo_wr32(hw, DRAVO_SARVOEM_PHY_ACCESS, dravo_rd32(hw, DRAVO_SARVOEM_PHY_ACCESS) & ~DRAVO_SARVOEM_PHY_ACCESS_BIT);
        break;
    case KOP_DRAVO_DEVICE_A_1G_T:
    case KOP_DRAVO_DEVICE_A_1G_T_L:
        dravo_wr32(hw, DRAVO_SARVOEM_PHY_ACCESS, dravo_rd32(hw, DRAVO_SARVOEM_PHY_ACCESS) | DRAVO_SARVOEM_PHY_ACCESS_BIT);
        break;
    // Designs not listed, such as the KR ones, keep the bit as they find it, and the register is
    // not even read.
    default:
        break;
    }
}

void EmSetLanId(dravo_hw* hw) {
    if (hw->mac.ops.set_lan_id != nullptr) hw->mac.ops.set_lan_id(hw);
}

// Asks through the slot, so a replaced get_media_type is respected. With an empty slot the answer
// is unknown, and callers then skip their fibre, copper and backplane branches.
uint32_t EmMediaType(dravo_hw* hw) {
    return hw->mac.ops.get_media_type != nullptr ? hw->mac.ops.get_media_type(hw) : DRAVO_MEDIA_UNKNOWN;
}

// The MAC reset's CTRL step, repeated while a second reset is asked for.
int32_t EmResetMac(dravo_hw* hw, uint32_t swfw_mask) {
    int32_t status = DRAVO_SUCCESS;
    // Each pass chooses the reset bit, takes the semaphore, writes CTRL, polls and waits. A pass
    // that finds the double-reset flag set clears it and goes round again, so a flag raised once
    // gives exactly two resets. The status returned is that of the last pass alone.
    for (;;) {
        uint32_t reset_bit = DRAVO_CTRL_LNK_RST;
        // A link that is up is spared the link reset: only DRAVO_CTRL_RST is written. With the
        // link down, no check_link slot or force_full_reset set, DRAVO_CTRL_LNK_RST is used. The
        // choice is made afresh on each pass, since the first reset may have changed the link
        // state.
        if (!hw->force_full_reset && hw->mac.ops.check_link != nullptr) {
            uint32_t speed = 0;
            bool link_up = false;
            static_cast<void>(hw->mac.ops.check_link(hw, &speed, &link_up, false));
            if (link_up) reset_bit = DRAVO_CTRL_RST;
        }
        status = dravo_acquire_swfw_semaphore(hw, swfw_mask);
        // Whatever code the semaphore call gave, the caller sees DRAVO_ERR_SWFW_SYNC, which
        // dravo_reset_hw_Sarvoem uses to tell "CTRL not written in this pass" from "reset written
        // but not completed".
        if (status != DRAVO_SUCCESS) {
            dravo_debug(__func__, "semaphore failed with %d\n", static_cast<int>(status));
            return DRAVO_ERR_SWFW_SYNC;
        }
        // The semaphore covers just this read-modify-write. The flush comes before the release so
        // that the write has reached the device while the semaphore is still held.
        dravo_wr32(hw, DRAVO_CTRL, dravo_rd32(hw, DRAVO_CTRL) | reset_bit);
        dravo_flush(hw);
        dravo_release_swfw_semaphore(hw, swfw_mask);

        status = DRAVO_SUCCESS;
        // A timeout is recorded but does not leave the loop, so the settle delay and the
        // double-reset check still take place.
        if (!dravo_poll_reset_done(hw)) {
            status = DRAVO_ERR_RESET_FAILED;
            dravo_debug(__func__, "Reset polling failed to complete.\n");
        }
        dravo_msec_delay(kEmResetSettleMs);
        if ((hw->mac.flags & DRAVO_FLAGS_DOUBLE_RESET_REQUIRED) == 0) return status;
        hw->mac.flags &= static_cast<uint8_t>(~DRAVO_FLAGS_DOUBLE_RESET_REQUIRED);
    }
}

}  // namespace

// ---- initialisers ----

int32_t dravo_init_ops_SarvoEM(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    const int32_t status = dravo_init_ops_Sarvo(hw);
    hw->mac.thermal_sensor_enabled = false;

    dravo_mac_ops& mac = hw->mac.ops;
    // From here to the thermal slots, operations inherited from Sarvo are withdrawn. Callers must
    // therefore test these slots for null before using them on an embedded device.
    mac.get_san_mac_addr = nullptr;
    mac.set_san_mac_addr = nullptr;
    mac.get_wwn_prefix = nullptr;
    mac.get_fcoe_boot_status = nullptr;
    mac.disable_sec_rx_path = nullptr;
    mac.enable_sec_rx_path = nullptr;
    mac.prot_autoc_read = nullptr;
    mac.prot_autoc_write = nullptr;
    mac.bypass_rw = nullptr;
    mac.bypass_valid_rd = nullptr;
    mac.bypass_set = nullptr;
    mac.bypass_rd_eep = nullptr;
    mac.get_thermal_sensor_data = nullptr;
    mac.init_thermal_sensor_thresh = nullptr;
    hw->bus.type = kEmBusTypeInternal;

    mac.get_bus_info = dravo_get_bus_info_Sarvoem;
    mac.get_media_type = dravo_get_media_type_Sarvoem;
    mac.setup_sfp = dravo_setup_sfp_modules_Sarvoem;
    mac.get_link_capabilities = dravo_get_link_capabilities_Sarvoem;
    mac.reset_hw = dravo_reset_hw_Sarvoem;
    mac.get_supported_physical_layer = dravo_get_supported_physical_layer_Sarvoem;
    // Calls the function directly and not through a helper, as only the device ID is needed. On
    // the SGMII designs the call also sets phy.type, which nothing in dravo_identify_phy_sarvoem
    // does for them.
    const bool copper = dravo_get_media_type_Sarvoem(hw) == DRAVO_MEDIA_COPPER;
    mac.setup_fc = copper ? dravo_setup_fc_generic : dravo_setup_fc_Sarvoem;

    dravo_phy_ops& phy = hw->phy.ops;
    phy.init = dravo_init_phy_ops_Sarvoem;
    if (EmIsOneGigFirmwareKind(hw)) {
        // Overrides the copper choice made just above. The _a initialiser later gives these
        // designs an SGMII flow-control set-up, so it must run after this function.
        mac.setup_fc = nullptr;
        phy.identify = dravo_identify_phy_fw;
        phy.set_phy_power = nullptr;
        phy.get_firmware_version = nullptr;
    } else if (hw->device_id == KOP_DRAVO_DEVICE_X_1G_T) {
        mac.setup_fc = nullptr;
        phy.identify = dravo_identify_phy_sarvoem;
        phy.set_phy_power = nullptr;
    } else {
        phy.identify = dravo_identify_phy_sarvoem;
    }
    // Together with the branches above, this leaves Sarvo's set_phy_power only on the 10G copper
    // designs; backplane, fibre and unknown media lose it.
    if (!copper) phy.set_phy_power = nullptr;

    // The flag is only ever raised here, not cleared. Once set,
    // dravo_get_link_capabilities_Sarvoem answers 1G without autonegotiation before it looks at
    // anything else.
    if (dravo_device_has_role(hw, KOP_DRAVO_ROLE_FPGA)) hw->mac.fpga_device = true;

    hw->eeprom.ops.init_params = dravo_init_eeprom_params_Tovik;
    return status;
}

int32_t dravo_init_ops_SarvoEM_x(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    const int32_t status = dravo_init_ops_SarvoEM(hw);
    dravo_mac_ops& mac = hw->mac.ops;
    // Sideband-bus access and semaphore slots are set after the common initialiser, so they win
    // over whatever Sarvo put there. The _a family uses the same sideband functions but its own
    // semaphore pair.
    mac.read_vbus_sb_reg = dravo_read_vbus_sb_reg_sarvo;
    mac.write_vbus_sb_reg = dravo_write_vbus_sb_reg_sarvo;
    mac.acquire_swfw_sync = dravo_acquire_swfw_sync_Sarvoem;
    mac.release_swfw_sync = dravo_release_swfw_sync_Sarvoem;

    // The link operations run over combined I2C transfers addressed to DRAVO_RETIMER_ADDR. The
    // unlocked variants are separate slots, for a caller that already holds the semaphore.
    dravo_link_ops& link = hw->link.ops;
    link.read_link = dravo_read_i2c_combined_generic;
    link.read_link_unlocked = dravo_read_i2c_combined_generic_unlocked;
    link.write_link = dravo_write_i2c_combined_generic;
    link.write_link_unlocked = dravo_write_i2c_combined_generic_unlocked;
    hw->link.addr = DRAVO_RETIMER_ADDR;

    // The second KR design's EEE set-up belongs to the Sarvo MAC features, not built here: its slot
    // keeps what Sarvo's initialiser left.
    if (hw->device_id == KOP_DRAVO_DEVICE_X_1G_T) {
        mac.setup_fc = nullptr;
        mac.setup_eee = nullptr;
        mac.init_led_link_act = nullptr;
    }
    return status;
}

int32_t dravo_init_ops_SarvoEM_a(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    const int32_t status = dravo_init_ops_SarvoEM(hw);
    dravo_mac_ops& mac = hw->mac.ops;
    mac.read_vbus_sb_reg = dravo_read_vbus_sb_reg_sarvo;
    mac.write_vbus_sb_reg = dravo_write_vbus_sb_reg_sarvo;
    mac.acquire_swfw_sync = dravo_acquire_swfw_sync_Sarvoa;
    mac.release_swfw_sync = dravo_release_swfw_sync_Sarvoa;

    const uint32_t media = dravo_get_media_type_Sarvoem(hw);
    // Backplane here includes the SGMII designs, because the media function reports them as such.
    // The 10G copper design matches neither branch and keeps dravo_setup_fc_generic from the
    // common initialiser.
    if (media == DRAVO_MEDIA_BACKPLANE) {
        mac.fc_autoneg = dravo_fc_autoneg_backplane_sarvoem_a;
        mac.setup_fc = dravo_setup_fc_backplane_sarvoem_a;
    } else if (media == DRAVO_MEDIA_FIBER) {
        // Fibre gets a flow-control autonegotiation function but no set-up step, so the slot
        // filled by the common initialiser is emptied again.
        mac.setup_fc = nullptr;
        mac.fc_autoneg = dravo_fc_autoneg_fiber_sarvoem_a;
    }
    // These designs are copper, so neither media branch touched them. This block refills the
    // setup_fc slot that the common initialiser had cleared for them.
    if (EmIsOneGigFirmwareKind(hw)) {
        mac.fc_autoneg = dravo_fc_autoneg_sgmii_sarvoem_a;
        mac.setup_fc = dravo_setup_fc_sgmii_sarvoem_a;
        mac.setup_eee = dravo_setup_eee_fw;
        hw->phy.eee_speeds_supported = kEmMixedEeeSpeeds;
        hw->phy.eee_speeds_advertised = kEmMixedEeeSpeeds;
    }
    return status;
}

// ---- operations by design ----

uint32_t dravo_get_media_type_Sarvoem(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    switch (hw->device_id) {
    case KOP_DRAVO_DEVICE_A_SGMII:
    case KOP_DRAVO_DEVICE_A_SGMII_L:
        hw->phy.type = dravo_phy_sgmii;
        return DRAVO_MEDIA_BACKPLANE;
    case KOP_DRAVO_DEVICE_X_KR:
    case KOP_DRAVO_DEVICE_X_KR2:
    case KOP_DRAVO_DEVICE_X_KX4:
    case KOP_DRAVO_DEVICE_X_XFI:
    case KOP_DRAVO_DEVICE_A_KR:
    case KOP_DRAVO_DEVICE_A_KR_L:
        return DRAVO_MEDIA_BACKPLANE;
    case KOP_DRAVO_DEVICE_X_SFP:
    case KOP_DRAVO_DEVICE_A_SFP:
    case KOP_DRAVO_DEVICE_A_SFP_N:
    case KOP_DRAVO_DEVICE_A_QSFP:
    case KOP_DRAVO_DEVICE_A_QSFP_N:
        return DRAVO_MEDIA_FIBER;
    case KOP_DRAVO_DEVICE_X_10G_T:
    case KOP_DRAVO_DEVICE_X_1G_T:
    case KOP_DRAVO_DEVICE_A_10G_T:
    case KOP_DRAVO_DEVICE_A_1G_T:
    case KOP_DRAVO_DEVICE_A_1G_T_L:
        return DRAVO_MEDIA_COPPER;
    default:
        return DRAVO_MEDIA_UNKNOWN;
    }
}

int32_t dravo_get_bus_info_Sarvoem(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    hw->bus.speed = 0;
    hw->bus.width = 0;
    // The LAN ID is still needed although no bus figures are reported, since EmPortPhyBit and
    // dravo_setup_mux_ctl choose by port.
    EmSetLanId(hw);
    return DRAVO_SUCCESS;
}

// The tests run from the most specific to the most general: FPGA, firmware PHY, fibre, then PHY
// type. It reads phy.type, phy.media_type and phy.mng_if_select as stored, so identification has
// to come first or the answer falls to the default of 10G and 1G with autonegotiation.
int32_t dravo_get_link_capabilities_Sarvoem(dravo_hw* hw, uint32_t* speed, bool* autoneg) {
    DRAVO_DEBUGFUNC();
    constexpr uint32_t k10And1 = DRAVO_LINK_SPEED_10GB_FULL | DRAVO_LINK_SPEED_1GB_FULL;
    if (hw->mac.fpga_device) {
        *speed = DRAVO_LINK_SPEED_1GB_FULL;
        *autoneg = false;
        return DRAVO_SUCCESS;
    }
    if (hw->phy.type == dravo_phy_fw) {
        *speed = hw->phy.speeds_supported;
        *autoneg = true;
        return DRAVO_SUCCESS;
    }
    if (hw->phy.media_type == DRAVO_MEDIA_FIBER) {
        *autoneg = false;
        const uint32_t sfp = hw->phy.sfp_type;
        // A range test that relies on the 1G module types being consecutive in the enum. A 1G
        // module is reported as 1G only, even when multispeed_fiber is set.
        if (sfp >= dravo_sfp_1g_sx_0 && sfp <= dravo_sfp_1g_lx_1) {
            *speed = DRAVO_LINK_SPEED_1GB_FULL;
        } else if (!hw->phy.multispeed_fiber) {
            *speed = DRAVO_LINK_SPEED_10GB_FULL;
        } else {
            *speed = k10And1;
        }
        return DRAVO_SUCCESS;
    }
    *autoneg = true;
    switch (hw->phy.type) {
    case dravo_phy_kr:
        if (hw->mac.type == dravo_mac_SarvoEM_a) {
            // The 2.5G bit outranks the device ID: a KR_L design with the bit set reports 2.5G,
            // without it 1G, and the other KR design without it reports 10G and 1G.
            // dravo_get_supported_physical_layer_Sarvoem tests in the same order, so the two
            // answers agree.
            if ((hw->phy.mng_if_select & DRAVO_NW_MNG_IF_SEL_BP_2_5G) != 0) {
                *speed = DRAVO_LINK_SPEED_2_5GB_FULL;
            } else if (hw->device_id == KOP_DRAVO_DEVICE_A_KR_L) {
                *speed = DRAVO_LINK_SPEED_1GB_FULL;
            } else {
                *speed = k10And1;
            }
        } else {
            *speed = k10And1;
        }
        break;
    case dravo_phy_kx4:
        *speed = k10And1 | DRAVO_LINK_SPEED_2_5GB_FULL;
        break;
    case dravo_phy_xfi:
        *speed = k10And1;
        *autoneg = false;
        break;
    case dravo_phy_ext_1g_t:
    case dravo_phy_sgmii:
        *speed = DRAVO_LINK_SPEED_1GB_FULL;
        break;
    default:
        *speed = k10And1;
        break;
    }
    return DRAVO_SUCCESS;
}

uint32_t dravo_get_supported_physical_layer_Sarvoem(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    // Identification is repeated so that phy.type and mng_if_select are current before the switch
    // below. Its status is dropped; after a failure the answer follows from whatever type is
    // stored.
    if (hw->phy.ops.identify != nullptr) static_cast<void>(hw->phy.ops.identify(hw));
    if (EmMediaType(hw) == DRAVO_MEDIA_FIBER) return dravo_get_supported_phy_sfp_layer_generic(hw);

    constexpr uint32_t kKrAndKx = DRAVO_PHYSICAL_LAYER_10GBASE_KR | DRAVO_PHYSICAL_LAYER_1000BASE_KX;
    switch (hw->phy.type) {
    case dravo_phy_kr:
        if (hw->mac.type == dravo_mac_SarvoEM_a) {
            if ((hw->phy.mng_if_select & DRAVO_NW_MNG_IF_SEL_BP_2_5G) != 0) return kEmPhysicalLayer2500BaseKx;
            if (hw->device_id == KOP_DRAVO_DEVICE_A_KR_L) return DRAVO_PHYSICAL_LAYER_1000BASE_KX;
        }
        return kKrAndKx;
    case dravo_phy_xfi:
        return kKrAndKx;
    case dravo_phy_kx4:
        return DRAVO_PHYSICAL_LAYER_10GBASE_KX4 | DRAVO_PHYSICAL_LAYER_1000BASE_KX;
    case dravo_phy_ext_t: {
        // Starts at 0 so that without a read_reg slot no layer is claimed. An ability word of 0x24
        // yields 10GBASE-T and 1000BASE-T, and 0x20 yields 1000BASE-T alone.
        uint16_t ability = 0;
        if (hw->phy.ops.read_reg != nullptr)
            static_cast<void>(hw->phy.ops.read_reg(hw, kEmPhyExtAbility, DRAVO_MDIO_PMA_PMD_DEV_TYPE, &ability));
        uint32_t layers = DRAVO_PHYSICAL_LAYER_UNKNOWN;
        if ((ability & kEmExtAbility10GBaseT) != 0) layers |= DRAVO_PHYSICAL_LAYER_10GBASE_T;
        if ((ability & kEmExtAbility1000BaseT) != 0) layers |= DRAVO_PHYSICAL_LAYER_1000BASE_T;
        return layers;
    }
    case dravo_phy_ext_1g_t:
        return DRAVO_PHYSICAL_LAYER_1000BASE_T;
    case dravo_phy_sgmii:
        return DRAVO_PHYSICAL_LAYER_1000BASE_KX;
    case dravo_phy_fw: {
        // Translates the speeds in speeds_supported one by one: 1G and 100M together give
        // 1000BASE-T and 100BASE-TX. Speeds other than the three tested add nothing.
        uint32_t layers = DRAVO_PHYSICAL_LAYER_UNKNOWN;
        if ((hw->phy.speeds_supported & DRAVO_LINK_SPEED_1GB_FULL) != 0) layers |= DRAVO_PHYSICAL_LAYER_1000BASE_T;
        if ((hw->phy.speeds_supported & DRAVO_LINK_SPEED_100_FULL) != 0) layers |= DRAVO_PHYSICAL_LAYER_100BASE_TX;
        if ((hw->phy.speeds_supported & DRAVO_LINK_SPEED_10_FULL) != 0) layers |= kEmPhysicalLayer10BaseT;
        return layers;
    }
    default:
        return DRAVO_PHYSICAL_LAYER_UNKNOWN;
    }
}

// The order is stop, PHY set-up, start of an external PHY, SFP set-up, PHY reset, MAC reset, then
// restoring addresses and pin settings. Errors are treated differently by step: a failed stop,
// external PHY start, over-temperature or semaphore ends the reset at once, whereas a failed PHY
// initialisation is only logged and a MAC reset timeout is reported after the restoring steps.
int32_t dravo_reset_hw_Sarvoem(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    // The semaphore bits the reset takes are those the PHY held before its set-up runs again.
    const uint32_t swfw_mask = hw->phy.phy_semaphore_mask;
    int32_t status = dravo_stop_adapter(hw);
    if (status != DRAVO_SUCCESS) {
        dravo_debug(__func__, "Failed to stop adapter, STATUS = %d\n", static_cast<int>(status));
        return status;
    }
    dravo_flush_tx_pending(hw);
    EmSetPhyAccessBit(hw);

    // Must precede the steps below: it identifies the PHY and fills the read_reg, write_reg and
    // reset slots they test.
    if (hw->phy.ops.init != nullptr) {
        status = hw->phy.ops.init(hw);
        if (status != DRAVO_SUCCESS)
            dravo_debug(__func__, "Failed to initialize PHY ops, STATUS = %d\n", static_cast<int>(status));
    }

    if (hw->phy.type == dravo_phy_ext_t && hw->phy.ops.read_reg != nullptr && hw->phy.ops.write_reg != nullptr) {
        uint16_t alarm = 0;
        status = hw->phy.ops.read_reg(hw, kEmPhyStartAlarm, DRAVO_MDIO_PMA_PMD_DEV_TYPE, &alarm);
        // Either of the two low alarm bits means the PHY is being held. It is released by clearing
        // bit 15 and keeping the rest, so a control word of 0x8001 is written back as 0x0001. With
        // both alarm bits clear the control register is left alone.
        if (status == DRAVO_SUCCESS && (alarm & 0x3) != 0) {
            uint16_t control = 0;
            status = hw->phy.ops.read_reg(hw, kEmPhyStartControl, DRAVO_MDIO_VENDOR_SPECIFIC_1_DEV_TYPE, &control);
            if (status == DRAVO_SUCCESS) {
                status = hw->phy.ops.write_reg(hw, kEmPhyStartControl, DRAVO_MDIO_VENDOR_SPECIFIC_1_DEV_TYPE,
                                               static_cast<uint16_t>(control & ~kEmPhyStartHold));
            }
        }
        if (status != DRAVO_SUCCESS) {
            dravo_debug(__func__, "Failed to start the external PHY, STATUS = %d\n", static_cast<int>(status));
            return status;
        }
    }

    // Comes before the PHY reset because dravo_setup_sfp_modules_Sarvoem empties phy.ops.reset for
    // a supported module, and the test below then skips the reset. The request flag is dropped
    // whatever the set-up returns.
    if (hw->phy.sfp_setup_needed) {
        if (hw->mac.ops.setup_sfp != nullptr) static_cast<void>(hw->mac.ops.setup_sfp(hw));
        hw->phy.sfp_setup_needed = false;
    }

    if (!hw->phy.reset_disable && hw->phy.ops.reset != nullptr) {
        // Over-temperature is the one PHY reset result that stops the sequence; with any other
        // code the MAC reset still goes ahead.
        if (hw->phy.ops.reset(hw) == DRAVO_ERR_OVERTEMP) return DRAVO_ERR_OVERTEMP;
    }

    const int32_t reset_status = EmResetMac(hw, swfw_mask);
    if (reset_status == DRAVO_ERR_SWFW_SYNC) return reset_status;

    // Done even after a reset timeout. The permanent address is fetched and the entry count set
    // before the receive addresses are initialised again.
    static_cast<void>(dravo_get_mac_addr(hw, hw->mac.perm_addr));
    hw->mac.num_rar_entries = kEmMacRarEntries;
    static_cast<void>(dravo_init_rx_addrs(hw));

    // Repeats after the MAC reset what was set before it: the PHY access bit from the top of this
    // function and, for the X_SFP design, the mux pins that the PHY initialisation had set.
    EmSetPhyAccessBit(hw);
    if (hw->device_id == KOP_DRAVO_DEVICE_X_SFP) dravo_setup_mux_ctl(hw);

    if (reset_status != DRAVO_SUCCESS) {
        dravo_debug(__func__, "Reset HW failed, STATUS = %d\n", static_cast<int>(reset_status));
        return reset_status;
    }
    return DRAVO_SUCCESS;
}

int32_t dravo_read_mng_if_sel_sarvoem(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    const uint32_t value = dravo_rd32(hw, DRAVO_NW_MNG_IF_SEL);
    hw->phy.mng_if_select = value;
    // The PHY address is taken from the register only on the _a family and only while the
    // MDIO-active bit is set; otherwise phy.addr keeps its earlier value.
    if (hw->mac.type == dravo_mac_SarvoEM_a && (value & DRAVO_NW_MNG_IF_SEL_MDIO_ACT) != 0)
        hw->phy.addr = (value & DRAVO_NW_MNG_IF_SEL_MDIO_PHY_ADD) >> DRAVO_NW_MNG_IF_SEL_MDIO_PHY_ADD_SHIFT;
    const uint32_t expected = EmExpectedMngIfSel(hw->device_id);
    // A mismatch changes only the log text. A KR design of the _a family reading 0x501 instead of
    // 0x500 is logged as invalid, but the value is stored and used all the same.
    if (expected != 0 && value != expected) {
        dravo_debug(__func__, "Invalid NW_MNG_IF_SEL: 0x%08X for device: 0x%04X\n", value,
                    static_cast<unsigned>(hw->device_id));
    } else {
        dravo_debug(__func__, "NW_MNG_IF_SEL value: 0x%08X for device: 0x%04X\n", value,
                    static_cast<unsigned>(hw->device_id));
    }
    return DRAVO_SUCCESS;
}

// Works on the current ESDP value and chooses by port, so bus.lan_id must be set. Starting from
// 0x30302, port 1 ends with 0x200 and port 0 with 0x20202; bits outside the masks are kept on
// both.
void dravo_setup_mux_ctl(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    uint32_t esdp = dravo_rd32(hw, DRAVO_ESDP);
    if (hw->bus.lan_id != 0) {
        esdp &= ~(0x2u | 0x100u | 0x200u | 0x10000u | 0x20000u);
        esdp |= 0x200u;
    }
    esdp &= ~(0x100u | 0x10000u);
    dravo_wr32(hw, DRAVO_ESDP, esdp);
    dravo_flush(hw);
}

// Refreshes the LAN ID and mng_if_select, then sets phy.type from the device ID or, for fibre and
// 10G copper, from probing. It may run repeatedly, since the PHY initialisation and the
// physical-layer query both call it through the slot.
int32_t dravo_identify_phy_sarvoem(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    EmSetLanId(hw);
    static_cast<void>(dravo_read_mng_if_sel_sarvoem(hw));
    switch (hw->device_id) {
    case KOP_DRAVO_DEVICE_X_KR:
    case KOP_DRAVO_DEVICE_X_KR2:
    case KOP_DRAVO_DEVICE_A_KR:
    case KOP_DRAVO_DEVICE_A_KR_L:
        hw->phy.type = dravo_phy_kr;
        return DRAVO_SUCCESS;
    case KOP_DRAVO_DEVICE_X_KX4:
        hw->phy.type = dravo_phy_kx4;
        return DRAVO_SUCCESS;
    case KOP_DRAVO_DEVICE_X_XFI:
        hw->phy.type = dravo_phy_xfi;
        return DRAVO_SUCCESS;
    case KOP_DRAVO_DEVICE_X_1G_T:
        hw->phy.type = dravo_phy_ext_1g_t;
        return DRAVO_SUCCESS;
    case KOP_DRAVO_DEVICE_X_SFP:
        // The mux pins are set and the CS4227 is checked before the module is identified; the
        // other SFP designs go straight to the module.
        dravo_setup_mux_ctl(hw);
        dravo_check_cs4227(hw);
        return dravo_identify_sfp_module_Sarvoem(hw);
    case KOP_DRAVO_DEVICE_A_SFP_N:
        return dravo_identify_sfp_module_Sarvoem(hw);
    case KOP_DRAVO_DEVICE_A_SFP: {
        const int32_t status = dravo_identify_sfp_module_Sarvoem(hw);
        // Applies to every failure, including an absent or unsupported module, so no type from an
        // earlier identification is left behind.
        if (status != DRAVO_SUCCESS) hw->phy.type = dravo_phy_sfp_unidentified;
        return status;
    }
    case KOP_DRAVO_DEVICE_X_10G_T:
    case KOP_DRAVO_DEVICE_A_10G_T:
        return dravo_identify_phy_generic(hw);
    case KOP_DRAVO_DEVICE_A_1G_T:
    case KOP_DRAVO_DEVICE_A_1G_T_L:
        hw->phy.type = dravo_phy_fw;
        hw->phy.phy_semaphore_mask |= EmPortPhyBit(hw);
        return DRAVO_SUCCESS;
    // Designs not listed keep the type they have. For SGMII that is the one
    // dravo_get_media_type_Sarvoem stored.
    default:
        return DRAVO_SUCCESS;
    }
}

// Judges the stored sfp_type without touching the module, so identification must have run. linear
// is written only on success, which is why the callers initialise it; passive direct-attach cables
// give true, the other accepted modules false.
int32_t dravo_supported_sfp_modules_Sarvoem(dravo_hw* hw, bool* linear) {
    DRAVO_DEBUGFUNC();
    const uint32_t sfp = hw->phy.sfp_type;
    if (sfp == dravo_sfp_not_present) return DRAVO_ERR_SFP_NOT_PRESENT;
    if (sfp == dravo_sfp_da_passive_0 || sfp == dravo_sfp_da_passive_1) {
        *linear = true;
        return DRAVO_SUCCESS;
    }
    // Both ranges depend on the order of the enum: a new module type placed between these bounds
    // would be accepted as supported and non-linear.
    if ((sfp >= dravo_sfp_sr_lr_0 && sfp <= dravo_sfp_da_active_1) ||
        (sfp >= dravo_sfp_1g_sx_0 && sfp <= dravo_sfp_1g_lx_1)) {
        *linear = false;
        return DRAVO_SUCCESS;
    }
    return DRAVO_ERR_SFP_NOT_SUPPORTED;
}

// The status is success only if the module can be read and its type is supported. The linear
// result is not needed here and is discarded.
int32_t dravo_identify_sfp_module_Sarvoem(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    const int32_t status = dravo_identify_module_generic(hw);
    if (status != DRAVO_SUCCESS) return status;
    bool linear = false;
    return dravo_supported_sfp_modules_Sarvoem(hw, &linear);
}

// Only assigns slots, so it can run again, as it does from the PHY initialisation and from the SFP
// set-up. A design or medium not handled here keeps the slots it already had.
void dravo_init_mac_link_ops_Sarvoem(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    dravo_mac_ops& mac = hw->mac.ops;
    switch (EmMediaType(hw)) {
    case DRAVO_MEDIA_BACKPLANE:
        if (EmIsSgmiiKind(hw)) mac.setup_link = dravo_setup_sgmii;
        break;
    case DRAVO_MEDIA_COPPER:
        // This design leaves its link slots untouched, so the test has to come before the family
        // test, which would otherwise give it the 10G copper functions.
        if (hw->device_id == KOP_DRAVO_DEVICE_X_1G_T) break;
        if (hw->mac.type == dravo_mac_SarvoEM_x) {
            mac.setup_link = dravo_setup_mac_link_t_Sarvoem;
            mac.check_link = dravo_check_link_t_Sarvoem;
        } else if (EmIsOneGigFirmwareKind(hw)) {
            mac.setup_link = dravo_setup_sgmii_fw;
            mac.check_link = dravo_check_mac_link_generic;
        } else {
            // The remaining copper design of the _a family gets the same set-up function as the _x
            // family but keeps its existing check_link.
            mac.setup_link = dravo_setup_mac_link_t_Sarvoem;
        }
        break;
    case DRAVO_MEDIA_FIBER:
        // The laser slots are emptied, then the link set-up is split in two: the multispeed
        // function goes into setup_link and the design's own function into setup_mac_link.
        mac.disable_tx_laser = nullptr;
        mac.enable_tx_laser = nullptr;
        mac.flap_tx_laser = nullptr;
        mac.setup_link = dravo_setup_mac_link_multispeed_fiber;
        mac.set_rate_select_speed = dravo_set_soft_rate_select_speed;
        if (hw->device_id == KOP_DRAVO_DEVICE_A_SFP || hw->device_id == KOP_DRAVO_DEVICE_A_SFP_N) {
            mac.setup_mac_link = dravo_setup_mac_link_sfp_sarvoa;
        } else {
            mac.setup_mac_link = dravo_setup_mac_link_sfp_sarvoem;
        }
        break;
    default:
        break;
    }
}

int32_t dravo_setup_sfp_modules_Sarvoem(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    bool linear = false;
    const int32_t status = dravo_supported_sfp_modules_Sarvoem(hw, &linear);
    // An absent or unsupported module leaves all slots as they were, including the PHY reset.
    if (status != DRAVO_SUCCESS) return status;
    dravo_init_mac_link_ops_Sarvoem(hw);
    hw->phy.ops.reset = nullptr;
    return DRAVO_SUCCESS;
}

// Works in two rounds around the identify call: first the slots and semaphore bits that depend on
// the device ID, which identification may need, then those that depend on the phy.type it finds.
// Keep that order when adding a design.
int32_t dravo_init_phy_ops_Sarvoem(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    dravo_phy_ops& phy = hw->phy.ops;
    EmSetLanId(hw);
    static_cast<void>(dravo_read_mng_if_sel_sarvoem(hw));

    if (EmMediaType(hw) == DRAVO_MEDIA_FIBER) {
        hw->phy.phy_semaphore_mask = kEmFullSemaphoreMask;
        dravo_setup_mux_ctl(hw);
        phy.identify_sfp = dravo_identify_sfp_module_Sarvoem;
    }
    switch (hw->device_id) {
    case KOP_DRAVO_DEVICE_X_SFP:
        hw->phy.phy_semaphore_mask = kEmFullSemaphoreMask;
        break;
    case KOP_DRAVO_DEVICE_X_1G_T:
        phy.read_reg_mdi = dravo_read_phy_reg_mdi_22;
        phy.write_reg_mdi = dravo_write_phy_reg_mdi_22;
        break;
    case KOP_DRAVO_DEVICE_A_10G_T:
    case KOP_DRAVO_DEVICE_A_SFP:
        // Installed before identify runs, because the 10G copper design is identified by the
        // generic probing function. For the SFP design the OR below adds nothing, as the fibre
        // branch has already set all four bits.
        phy.read_reg = dravo_read_phy_reg_sarvoa;
        phy.write_reg = dravo_write_phy_reg_sarvoa;
        hw->phy.phy_semaphore_mask |= EmPortPhyBit(hw);
        break;
    case KOP_DRAVO_DEVICE_A_1G_T:
    case KOP_DRAVO_DEVICE_A_1G_T_L:
        phy.read_reg_mdi = dravo_read_phy_reg_mdi_22;
        phy.write_reg_mdi = dravo_write_phy_reg_mdi_22;
        phy.read_reg = dravo_read_phy_reg_sarvoa;
        phy.write_reg = dravo_write_phy_reg_sarvoa;
        phy.check_overtemp = dravo_check_overtemp_fw;
        hw->phy.phy_semaphore_mask |= EmPortPhyBit(hw);
        break;
    default:
        break;
    }

    // The result is held until the end, so the slots are filled even when identification fails,
    // for example with no module plugged in. Without an identify slot the function returns
    // DRAVO_NOT_IMPLEMENTED, again after filling them.
    const int32_t status = phy.identify != nullptr ? phy.identify(hw) : DRAVO_NOT_IMPLEMENTED;
    dravo_init_mac_link_ops_Sarvoem(hw);
    // A known module type means there is no PHY to reset. It has to stand before the switch, whose
    // external and firmware PHY cases install a reset of their own.
    if (hw->phy.sfp_type != dravo_sfp_unknown) phy.reset = nullptr;

    switch (hw->phy.type) {
    case dravo_phy_kr:
    case dravo_phy_kx4:
    case dravo_phy_xfi:
        // XFI shares the register access of the KR and KX4 types but has no link set-up function,
        // so its slot is explicitly emptied.
        phy.setup_link = hw->phy.type == dravo_phy_kr    ? dravo_setup_kr_sarvoem
                         : hw->phy.type == dravo_phy_kx4 ? dravo_setup_kx4_sarvoem
                                                         : nullptr;
        phy.read_reg = dravo_read_phy_reg_sarvoem;
        phy.write_reg = dravo_write_phy_reg_sarvoem;
        break;
    case dravo_phy_ext_t:
        phy.setup_internal_link = dravo_setup_internal_phy_t_sarvoem;
        // The low-power entry is offered only on the _x family and only if all masked bits of the
        // control register read 0; otherwise the slot is left as it was.
        if (hw->mac.type == dravo_mac_SarvoEM_x &&
            (dravo_rd32(hw, DRAVO_SARVOEM_LPLU_CTRL) & DRAVO_SARVOEM_LPLU_CTRL_MASK) == 0)
            phy.enter_lplu = dravo_enter_lplu_t_sarvoem;
        phy.handle_lasi = dravo_handle_lasi_ext_t_sarvoem;
        phy.reset = dravo_reset_phy_t_Sarvoem;
        break;
    case dravo_phy_ext_1g_t:
        phy.setup_link = nullptr;
        phy.reset = nullptr;
        break;
    case dravo_phy_sgmii:
        phy.setup_link = nullptr;
        break;
    case dravo_phy_fw:
        phy.setup_link = dravo_setup_fw_link;
        phy.reset = dravo_reset_phy_fw;
        break;
    default:
        break;
    }
    return status;
}
