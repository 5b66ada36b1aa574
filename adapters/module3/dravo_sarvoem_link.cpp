// The embedded Sarvo variants' internal PHY, reached over the sideband bus: KR auto-negotiation, KX4,
// the forced iXFI and SFI links, SGMII, the SFP set-ups (through the retimer on SarvoEM_x, through the
// internal or an external PHY on SarvoEM_a) and the variants' flow control. The internal PHY's
// registers of LAN port 1 lie 0x4000 above those of port 0.
#include "../../src/kopdeviceids.h"
#include "dravo_api.h"
#include "dravo_common_fc.h"
#include "dravo_common_sfp.h"
#include "dravo_osdep.h"
#include "dravo_phy.h"
#include "dravo_sarvoem.h"

namespace {

// Both speeds that KX4 auto-negotiation can offer; dravo_setup_kx4_sarvoem tests against it to
// tell a 2.5 Gb/s-only request from the rest.
constexpr uint32_t kEmPortSpeeds10And1 = DRAVO_LINK_SPEED_10GB_FULL | DRAVO_LINK_SPEED_1GB_FULL;
constexpr uint32_t kEmKx4ForcedSpeed = 0x700;  // bits 8-10
constexpr uint32_t kEmKx4Forced = 0x40000000;  // bit 30
constexpr uint32_t kEmKx4Cap1G = 0x10000;
constexpr uint32_t kEmKx4Cap10G = 0x20000;
constexpr uint32_t kEmKx4AnEnable = 0x20000000;
constexpr uint32_t kEmKx4AnRestart = 0x80000000;
constexpr uint32_t kEmRxTrainFlag = 0x10;      // 0x4B00 bit 4
constexpr uint32_t kEmRxTrainForce = 0x4;      // 0x4B00 bit 2
// Bits 6, 15 and 16, cleared in both transmit equaliser state registers by the iXFI set-up.
constexpr uint32_t kEmTxEqClear = 0x18040;
constexpr uint32_t kEmTxCoeffSet = 0x8000000E;
constexpr uint32_t kEmClockForce = 0xA00;
constexpr uint32_t kEmTestForce = 0x30000;

// Takes the port 0 address and moves it to the calling port's copy: DRAVO_KRM_LINK_CTRL is 0x420C
// on port 0 and 0x420C + 0x4000 = 0x820C on port 1. Pass in unshifted register constants, or the
// stride is added twice.
uint32_t EmKrmAddress(const dravo_hw* hw, uint32_t reg) { return reg + DRAVO_KRM_PORT_STRIDE * hw->bus.lan_id; }

int32_t EmKrmRead(dravo_hw* hw, uint32_t reg, uint32_t* value) {
    return dravo_read_vbus_sb_reg(hw, EmKrmAddress(hw, reg), DRAVO_SB_TARGET_KRM, value);
}

int32_t EmKrmWrite(dravo_hw* hw, uint32_t reg, uint32_t value) {
    return dravo_write_vbus_sb_reg(hw, EmKrmAddress(hw, reg), DRAVO_SB_TARGET_KRM, value);
}

// Reads a register of the internal PHY, clears `clear`, sets `set` and writes it back.
int32_t EmKrmUpdate(dravo_hw* hw, uint32_t reg, uint32_t clear, uint32_t set) {
    uint32_t value = 0;
    const int32_t status = EmKrmRead(hw, reg, &value);
    // A failed read ends here, so a value that was never read is not written back.
    if (status != DRAVO_SUCCESS) return status;
    // Clearing comes before setting, so a bit given in both masks ends up set. Callers rely on
    // this to replace a field: they clear its whole mask and set the new value.
    return EmKrmWrite(hw, reg, (value & ~clear) | set);
}

// Replaces just the mode field, bits 25 to 30. The module kind in bits 20 and 21 and the restart
// bit 31 keep the values read. The new mode is followed by a restart in each caller here.
int32_t EmSetPmdMode(dravo_hw* hw, uint32_t mode) {
    return EmKrmUpdate(hw, DRAVO_KRM_PMD_CTRL, DRAVO_KRM_PMD_MODE_MASK, mode);
}

// Whether the module in the cage is supported, and whether it is a linear (passive) one.
int32_t EmSfpModuleKind(const dravo_hw* hw, bool* linear) {
    // The passive types are settled first. The two range checks below rest on the numeric order of
    // the module type enumerators, so a type inserted between a range's ends would be accepted as
    // supported and non-linear. Other types are refused, with linear left false.
    const uint32_t sfp = hw->phy.sfp_type;
    if (sfp == dravo_sfp_da_passive_0 || sfp == dravo_sfp_da_passive_1) {
        *linear = true;
        return DRAVO_SUCCESS;
    }
    *linear = false;
    if ((sfp >= dravo_sfp_sr_lr_0 && sfp <= dravo_sfp_da_active_1) ||
        (sfp >= dravo_sfp_1g_sx_0 && sfp <= dravo_sfp_1g_lx_1))
        return DRAVO_SUCCESS;
    return DRAVO_ERR_SFP_NOT_SUPPORTED;
}

// The common way out when the pause mode cannot be negotiated: the requested mode becomes the
// current one, and autoneg_done tells readers of hw->fc that it was not agreed with the partner.
void EmFcFallBack(dravo_hw* hw) {
    hw->fc.autoneg_done = false;
    hw->fc.current_mode = hw->fc.requested_mode;
}

// Whether flow-control auto-negotiation may go on: it is not disabled and the link is up. Logs why
// not under the caller's name.
bool EmFcAutonegMayRun(dravo_hw* hw, const char* caller) {
    if (hw->fc.disable_fc_autoneg) {
        dravo_debug(caller, "Flow control autoneg is disabled\n");
        return false;
    }
    uint32_t speed = 0;
    bool link_up = false;
    // The call's status is dropped and link_up decides alone. It starts as false, so a MAC with no
    // check_link operation counts as having its link down. The last argument asks for no waiting.
    if (hw->mac.ops.check_link != nullptr) static_cast<void>(hw->mac.ops.check_link(hw, &speed, &link_up, false));
    if (!link_up) {
        dravo_debug(caller, "The link is down\n");
        return false;
    }
    return true;
}

// Returns true when the request must be refused: receive-only pause under strict IEEE rules. The
// pause bits of the base page cannot express receive-only, since it is advertised with the same
// two bits as full pause.
bool EmStrictRxPause(dravo_hw* hw, const char* caller) {
    if (!hw->fc.strict_ieee || hw->fc.requested_mode != DRAVO_FC_RX_PAUSE) return false;
    dravo_debug(caller, "dravo_fc_rx_pause not valid in strict IEEE mode\n\n");
    return true;
}

}  // namespace

// Makes the PHY take up a changed set-up, so the functions here that alter the link control or the
// PMD mode call it last. It sets the restart bit in link control and, on SarvoEM_a alone, in the
// PMD control register as well. Both are read-modify-write steps, so they keep the fields the
// caller has just written.
int32_t dravo_restart_an_internal_phy_sarvoem(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    uint32_t value = 0;
    int32_t status = EmKrmRead(hw, DRAVO_KRM_LINK_CTRL, &value);
    if (status != DRAVO_SUCCESS) {
        dravo_debug(__func__, "Auto-negotiation did not complete\n");
        return status;
    }
    status = EmKrmWrite(hw, DRAVO_KRM_LINK_CTRL, value | DRAVO_KRM_LINK_AN_RESTART);
    // Other variants finish here with the write's status; a failed write on SarvoEM_a also stops
    // before the PMD restart.
    if (status != DRAVO_SUCCESS || hw->mac.type != dravo_mac_SarvoEM_a) return status;
    status = EmKrmRead(hw, DRAVO_KRM_PMD_CTRL, &value);
    if (status != DRAVO_SUCCESS) {
        dravo_debug(__func__, "Auto-negotiation did not complete\n");
        return status;
    }
    return EmKrmWrite(hw, DRAVO_KRM_PMD_CTRL, value | DRAVO_KRM_PMD_RESTART);
}

// Offers the given speeds through KR auto-negotiation. Both capability bits are cleared first, so
// a speed offered earlier does not linger. With 10 and 1 Gb/s, bits 16, 18 and 29 are set
// (0x20050000); with 10 Gb/s alone, 0x20040000. A mask with neither speed leaves auto-negotiation
// enabled with no KR or KX capability.
int32_t dravo_setup_kr_speed_sarvoem(dravo_hw* hw, uint32_t speed) {
    DRAVO_DEBUGFUNC();
    uint32_t value = 0;
    int32_t status = EmKrmRead(hw, DRAVO_KRM_LINK_CTRL, &value);
    if (status != DRAVO_SUCCESS) return status;
    value &= ~(DRAVO_KRM_LINK_CAP_KX | DRAVO_KRM_LINK_CAP_KR | DRAVO_KRM_LINK_AN_ENABLE);
    if ((speed & DRAVO_LINK_SPEED_10GB_FULL) != 0) value |= DRAVO_KRM_LINK_CAP_KR;
    if ((speed & DRAVO_LINK_SPEED_1GB_FULL) != 0) value |= DRAVO_KRM_LINK_CAP_KX;
    value |= DRAVO_KRM_LINK_AN_ENABLE;
    status = EmKrmWrite(hw, DRAVO_KRM_LINK_CTRL, value);
    if (status != DRAVO_SUCCESS) return status;
    // SarvoEM_a also needs its PMD put in KR mode, because the SFI and SGMII set-ups leave another
    // mode in the same field. This precedes the restart that applies it.
    if (hw->mac.type == dravo_mac_SarvoEM_a) {
        status = EmSetPmdMode(hw, DRAVO_KRM_PMD_MODE_KR);
        if (status != DRAVO_SUCCESS) return status;
    }
    return dravo_restart_an_internal_phy_sarvoem(hw);
}

int32_t dravo_setup_kr_sarvoem(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    // Success here can mean that nothing was done: the PHY stays as it is when 2.5 Gb/s is among
    // the advertised speeds or while a reset is blocked.
    if ((hw->phy.autoneg_advertised & DRAVO_LINK_SPEED_2_5GB_FULL) != 0 || dravo_check_reset_blocked(hw))
        return DRAVO_SUCCESS;
    return dravo_setup_kr_speed_sarvoem(hw, hw->phy.autoneg_advertised);
}

// Works on a single register of the KX4 target, addressed without the per-port offset that the KRM
// registers get. The word is built in full and written once, and the restart bit travels in that
// same write, so no separate restart call follows.
int32_t dravo_setup_kx4_sarvoem(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    uint32_t value = 0;
    int32_t status = dravo_read_vbus_sb_reg(hw, DRAVO_KX4_LINK_CNTL, DRAVO_SB_TARGET_KX4, &value);
    if (status != DRAVO_SUCCESS) return status;
    const uint32_t advertised = hw->phy.autoneg_advertised;
    // The link is forced only when 2.5 Gb/s is advertised without 10 or 1 Gb/s. With 2.5 and 1
    // Gb/s together the other branch runs and offers 1 Gb/s alone, as negotiation here has no bit
    // for 2.5 Gb/s.
    if ((advertised & DRAVO_LINK_SPEED_2_5GB_FULL) != 0 && (advertised & kEmPortSpeeds10And1) == 0) {
        value &= ~(kEmKx4ForcedSpeed | kEmKx4AnEnable | kEmKx4Forced);
        value |= kEmKx4ForcedSpeed | kEmKx4Forced;
    } else {
        value &= ~(kEmKx4Cap1G | kEmKx4Cap10G | kEmKx4AnEnable | kEmKx4Forced | kEmKx4AnRestart);
        if ((advertised & DRAVO_LINK_SPEED_10GB_FULL) != 0) value |= kEmKx4Cap10G;
        if ((advertised & DRAVO_LINK_SPEED_1GB_FULL) != 0) value |= kEmKx4Cap1G;
        value |= kEmKx4AnEnable | kEmKx4AnRestart;
    }
    status = dravo_write_vbus_sb_reg(hw, DRAVO_KX4_LINK_CNTL, DRAVO_SB_TARGET_KX4, value);
    return status;
}

// The receive training and transmit equaliser part of the iXFI set-up. It stops at the first
// failure, leaving earlier registers changed, and it does not restart the link;
// dravo_setup_ixfi_sarvoem does that afterwards.
int32_t dravo_setup_ixfi_sarvoem_x(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    int32_t status = EmKrmUpdate(hw, DRAVO_KRM_RX_TRN_CTRL, 0, kEmRxTrainFlag);
    if (status != DRAVO_SUCCESS) return status;
    status = EmKrmUpdate(hw, DRAVO_KRM_TX_EQ_STATE_0, kEmTxEqClear, 0);
    if (status != DRAVO_SUCCESS) return status;
    status = EmKrmUpdate(hw, DRAVO_KRM_TX_EQ_STATE_1, kEmTxEqClear, 0);
    if (status != DRAVO_SUCCESS) return status;
    return EmKrmUpdate(hw, DRAVO_KRM_TX_COEFF_CTRL, 0, kEmTxCoeffSet);
}

// Forces one speed with auto-negotiation off, on SarvoEM_x only. The speed is compared for
// equality, so a mask holding both 10 and 1 Gb/s is refused like an unknown one. The MAC type and
// speed are checked before the first write, so a refused call changes no register.
int32_t dravo_setup_ixfi_sarvoem(dravo_hw* hw, uint32_t speed) {
    DRAVO_DEBUGFUNC();
    if (hw->mac.type != dravo_mac_SarvoEM_x) return DRAVO_ERR_LINK_SETUP;
    uint32_t value = 0;
    int32_t status = EmKrmRead(hw, DRAVO_KRM_LINK_CTRL, &value);
    if (status != DRAVO_SUCCESS) return status;
    value &= ~(DRAVO_KRM_LINK_FORCE_SPEED_MASK | DRAVO_KRM_LINK_AN_ENABLE);
    if (speed == DRAVO_LINK_SPEED_10GB_FULL) {
        value |= DRAVO_KRM_LINK_FORCE_10G;
    } else if (speed == DRAVO_LINK_SPEED_1GB_FULL) {
        value |= DRAVO_KRM_LINK_FORCE_1G;
    } else {
        return DRAVO_ERR_LINK_SETUP;
    }
    status = EmKrmWrite(hw, DRAVO_KRM_LINK_CTRL, value);
    if (status != DRAVO_SUCCESS) return status;
    status = dravo_setup_ixfi_sarvoem_x(hw);
    if (status != DRAVO_SUCCESS) return status;
    return dravo_restart_an_internal_phy_sarvoem(hw);
}

// Picks the PMD mode before touching the hardware, so an unsupported speed, or a mask with more
// than one speed, returns an error and leaves the running link alone. The restart then applies the
// mode.
int32_t dravo_setup_sfi_sarvoa(dravo_hw* hw, uint32_t speed) {
    DRAVO_DEBUGFUNC();
    uint32_t mode = 0;
    if (speed == DRAVO_LINK_SPEED_10GB_FULL) {
        mode = DRAVO_KRM_PMD_MODE_SFI;
    } else if (speed == DRAVO_LINK_SPEED_1GB_FULL) {
        mode = DRAVO_KRM_PMD_MODE_1G;
    } else {
        return DRAVO_ERR_LINK_SETUP;
    }
    const int32_t status = EmSetPmdMode(hw, mode);
    if (status != DRAVO_SUCCESS) return status;
    return dravo_restart_an_internal_phy_sarvoem(hw);
}

// Sets the internal side to SGMII at a forced 1 Gb/s, then passes the requested speed to
// dravo_setup_phy_link_speed. The PHY set-up comes last, so it is reached only once every internal
// step has succeeded.
int32_t dravo_setup_sgmii(dravo_hw* hw, uint32_t speed, bool wait) {
    DRAVO_DEBUGFUNC();
    // The mode bits appear in both masks, which leaves them set. Across the cleared fields the
    // result is 0x200 | 0x3000 = 0x3200, with bit 29 off so that the forced speed is not
    // negotiated.
    int32_t status = EmKrmUpdate(hw, DRAVO_KRM_LINK_CTRL,
                               DRAVO_KRM_LINK_FORCE_SPEED_MASK | DRAVO_KRM_LINK_SGMII_MODE | DRAVO_KRM_LINK_AN_ENABLE,
                               DRAVO_KRM_LINK_FORCE_1G | DRAVO_KRM_LINK_SGMII_MODE);
    if (status != DRAVO_SUCCESS) return status;
    status = EmKrmUpdate(hw, DRAVO_KRM_SGMII_CTRL, 0, DRAVO_KRM_SGMII_CTRL_BITS);
    if (status != DRAVO_SUCCESS) return status;
    status = EmSetPmdMode(hw, DRAVO_KRM_PMD_MODE_SGMII);
    if (status != DRAVO_SUCCESS) return status;
    status = dravo_restart_an_internal_phy_sarvoem(hw);
    if (status != DRAVO_SUCCESS) return status;
    return dravo_setup_phy_link_speed(hw, speed, wait ? 1 : 0);
}

// Unlike dravo_setup_sgmii, this keeps the SGMII mode bits but forces no speed, clears the two
// SGMII control bits instead of setting them, and selects the PMD mode meant for the
// firmware-managed PHY.
int32_t dravo_setup_sgmii_fw(dravo_hw* hw, uint32_t speed, bool wait) {
    DRAVO_DEBUGFUNC();
    uint32_t link = 0;
    int32_t status = EmKrmRead(hw, DRAVO_KRM_LINK_CTRL, &link);
    if (status != DRAVO_SUCCESS) return status;
    link &= ~(DRAVO_KRM_LINK_FORCE_SPEED_MASK | DRAVO_KRM_LINK_SGMII_MODE | DRAVO_KRM_LINK_AN_ENABLE);
    link |= DRAVO_KRM_LINK_SGMII_MODE;
    status = EmKrmWrite(hw, DRAVO_KRM_LINK_CTRL, link);
    if (status != DRAVO_SUCCESS) return status;
    status = EmKrmUpdate(hw, DRAVO_KRM_SGMII_CTRL, DRAVO_KRM_SGMII_CTRL_BITS, 0);
    if (status != DRAVO_SUCCESS) return status;
    // Writes the saved word again without a new read, so link control goes back to exactly the
    // value of the first write once the SGMII control bits are clear.
    status = EmKrmWrite(hw, DRAVO_KRM_LINK_CTRL, link);
    if (status != DRAVO_SUCCESS) return status;
    status = EmSetPmdMode(hw, DRAVO_KRM_PMD_MODE_SGMII_FW);
    if (status != DRAVO_SUCCESS) return status;
    // The restart's result is dropped on purpose of the cast: the PHY speed is set even if the
    // restart failed, and the caller sees only that last step's status.
    static_cast<void>(dravo_restart_an_internal_phy_sarvoem(hw));
    return dravo_setup_phy_link_speed(hw, speed, wait ? 1 : 0);
}

// Two designs share this entry. KOP_DRAVO_DEVICE_A_SFP_N drives the cage from the internal PHY, so
// the module kind and speed go into its PMD control register. Other device IDs run KR to an
// external PHY and set that PHY's mode over MDIO. An empty cage is a success with no register
// touched, whereas an unsupported module is an error.
int32_t dravo_setup_mac_link_sfp_sarvoa(dravo_hw* hw, uint32_t speed, bool /*wait*/) {
    DRAVO_DEBUGFUNC();
    if (hw->phy.sfp_type == dravo_sfp_not_present) return DRAVO_SUCCESS;
    bool linear = false;
    int32_t status = EmSfpModuleKind(hw, &linear);
    if (status != DRAVO_SUCCESS) return status;

    if (hw->device_id == KOP_DRAVO_DEVICE_A_SFP_N) {
        // The module field is 0 for a passive cable and 1 (0x100000) for everything else that is
        // supported. It is written first, and the speed step below reads the register afresh so
        // that it carries the new kind along.
        status = EmKrmUpdate(hw, DRAVO_KRM_PMD_CTRL, DRAVO_KRM_PMD_MODULE_MASK,
                           linear ? 0 : DRAVO_KRM_PMD_MODULE_NON_LINEAR);
        if (status != DRAVO_SUCCESS) return status;
        uint32_t pmd = 0;
        status = EmKrmRead(hw, DRAVO_KRM_PMD_CTRL, &pmd);
        if (status != DRAVO_SUCCESS) return status;
        pmd &= ~DRAVO_KRM_PMD_MODE_MASK;
        if (speed == DRAVO_LINK_SPEED_10GB_FULL) {
            pmd |= DRAVO_KRM_PMD_MODE_SFI;
        } else if (speed == DRAVO_LINK_SPEED_1GB_FULL) {
            pmd |= DRAVO_KRM_PMD_MODE_1G;
        } else {
            return DRAVO_ERR_LINK_SETUP;
        }
        // The write's status is dropped; the returned status is that of the restart, which reads
        // this register again and adds the restart bit to the mode stored here.
        static_cast<void>(EmKrmWrite(hw, DRAVO_KRM_PMD_CTRL, pmd));
        return dravo_restart_an_internal_phy_sarvoem(hw);
    }

    // The external PHY: the internal link runs KR towards it; its slice's mode follows the module.
    static_cast<void>(dravo_setup_kr_speed_sarvoem(hw, speed));
    // Both values mean that no usable MDIO address was found. The check has to precede the first
    // external PHY access, though the KR set-up above has already run by then.
    if (hw->phy.addr == 0 || hw->phy.addr == 0xFFFF) {
        dravo_debug(__func__, "Invalid NW_MNG_IF_SEL.MDIO_PHY_ADD value\n");
        return DRAVO_ERR_PHY_ADDR_INVALID;
    }
    uint16_t part = 0;
    status = dravo_read_phy_reg(hw, DRAVO_EXT_PHY_PART_ID, 0, &part);
    if (status != DRAVO_SUCCESS) return status;
    uint32_t slice = hw->bus.lan_id;
    // A four-port part serves two device instances, with two slices for each. For instance 1, port
    // 1 the slice is 1 + 2 * 1 = 3 and the mode register is 0x12B0 + 0x3000 = 0x42B0. Other parts
    // use the port number alone.
    if (part == DRAVO_EXT_PHY_PART_FOUR_PORT) slice += 2u * hw->bus.instance_id;
    const uint32_t reg = DRAVO_EXT_PHY_MODE + DRAVO_EXT_PHY_SLICE_STRIDE * slice;
    uint16_t mode = 0;
    status = dravo_read_phy_reg(hw, reg, 0, &mode);
    if (status != DRAVO_SUCCESS) return status;
    // The mask 0xD clears bits 0, 2 and 3 and keeps bit 1 and the upper bits. An old value of
    // 0x000B with a passive cable becomes 0x0002 | 5 = 0x0007.
    mode = static_cast<uint16_t>((mode & ~DRAVO_EXT_PHY_MODE_MASK) | (linear ? DRAVO_MODE_DIRECT_ATTACH : DRAVO_MODE_OPTICAL));
    status = dravo_write_phy_reg(hw, reg, 0, mode);
    if (status != DRAVO_SUCCESS) return status;
    // Reads the register once more after the write. Its status is the function's result; the value
    // is not compared with what was written.
    return dravo_read_phy_reg(hw, reg, 0, &mode);
}

// Sets up the retimer and the internal PHY for the module in the cage. The interface selection
// chooses between KR and forced iXFI towards the retimer. An empty cage returns success at once,
// and an unsupported module is refused before any I2C traffic.
int32_t dravo_setup_mac_link_sfp_sarvoem(dravo_hw* hw, uint32_t speed, bool /*wait*/) {
    DRAVO_DEBUGFUNC();
    if (hw->phy.sfp_type == dravo_sfp_not_present) return DRAVO_SUCCESS;
    bool linear = false;
    const int32_t status = EmSfpModuleKind(hw, &linear);
    if (status != DRAVO_SUCCESS) return status;
    const uint16_t mode = linear ? DRAVO_MODE_DIRECT_ATTACH : DRAVO_MODE_OPTICAL;
    // Selects this port's half of the shared retimer: for port 1, the host mode register 0x1AB0
    // becomes 0x2AB0.
    const uint16_t port = static_cast<uint16_t>(DRAVO_RETIMER_PORT_STRIDE * hw->bus.lan_id);

    if ((hw->phy.mng_if_select & DRAVO_NW_MNG_IF_SEL_INT_PHY_KR) != 0) {
        // The KR status is dropped, so the result reports only whether the line-side mode reached
        // the retimer.
        static_cast<void>(dravo_setup_kr_speed_sarvoem(hw, speed));
        return dravo_write_i2c_combined(hw, hw->link.addr, DRAVO_RETIMER_LINE_MODE + port, mode);
    }
    // The speed register takes 0 for 10 Gb/s and 0x8000 for any request without the 10 Gb/s bit.
    const uint16_t speed_value = (speed & DRAVO_LINK_SPEED_10GB_FULL) != 0 ? 0 : DRAVO_RETIMER_SPEED_1G;
    // The line side gets fixed values, 10 Gb/s and optical, while the host side follows the
    // requested speed and the module. None of the four I2C results is checked, so a retimer that
    // does not answer still lets the iXFI set-up run and decide the status.
    static_cast<void>(dravo_write_i2c_combined(hw, hw->link.addr, DRAVO_RETIMER_LINE_SPEED + port, 0));
    static_cast<void>(dravo_write_i2c_combined(hw, hw->link.addr, DRAVO_RETIMER_LINE_MODE + port, DRAVO_MODE_OPTICAL));
    static_cast<void>(dravo_write_i2c_combined(hw, hw->link.addr, DRAVO_RETIMER_HOST_SPEED + port, speed_value));
    static_cast<void>(dravo_write_i2c_combined(hw, hw->link.addr, DRAVO_RETIMER_HOST_MODE + port, mode));
    return dravo_setup_ixfi_sarvoem(hw, speed);
}

// Forces 10 Gb/s with auto-negotiation off, then sets the clock, test and receive training bits in
// turn, each only if the step before succeeded. No restart is issued here.
int32_t dravo_force_kr_10g_sarvoem(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    int32_t status = EmKrmUpdate(hw, DRAVO_KRM_LINK_CTRL, DRAVO_KRM_LINK_FORCE_SPEED_MASK | DRAVO_KRM_LINK_AN_ENABLE,
                               DRAVO_KRM_LINK_FORCE_10G);
    if (status != DRAVO_SUCCESS) return status;
    status = EmKrmUpdate(hw, DRAVO_KRM_CLOCK_CTRL, 0, kEmClockForce);
    if (status != DRAVO_SUCCESS) return status;
    status = EmKrmUpdate(hw, DRAVO_KRM_TEST_CTRL, 0, kEmTestForce);
    if (status != DRAVO_SUCCESS) return status;
    return EmKrmUpdate(hw, DRAVO_KRM_RX_TRN_CTRL, 0, kEmRxTrainForce);
}

// ---- flow control ----

int32_t dravo_setup_fc_Sarvoem(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    if (EmStrictRxPause(hw, __func__)) return DRAVO_ERR_INVALID_LINK_SETTINGS;
    uint32_t pause = 0;
    switch (hw->fc.requested_mode) {
    case DRAVO_FC_NONE:
        break;
    case DRAVO_FC_TX_PAUSE:
        // The asymmetric bit alone advertises transmit-only pause.
        pause = DRAVO_KRM_AN_ASM_PAUSE;
        break;
    case DRAVO_FC_DEFAULT:
        // The default is stored back as full, so later readers of requested_mode see a concrete
        // mode.
        hw->fc.requested_mode = DRAVO_FC_FULL;
        pause = DRAVO_KRM_AN_SYM_PAUSE | DRAVO_KRM_AN_ASM_PAUSE;
        break;
    case DRAVO_FC_RX_PAUSE:
    case DRAVO_FC_FULL:
        // Receive-only shares full's advertisement, 0x30000000, because the base page has no code
        // for it.
        pause = DRAVO_KRM_AN_SYM_PAUSE | DRAVO_KRM_AN_ASM_PAUSE;
        break;
    default:
        dravo_debug(__func__, "Flow control param set incorrectly\n\n");
        return DRAVO_ERR_CONFIG;
    }
    int32_t status = DRAVO_SUCCESS;
    switch (hw->device_id) {
    case KOP_DRAVO_DEVICE_X_KR:
    case KOP_DRAVO_DEVICE_A_KR:
    case KOP_DRAVO_DEVICE_A_KR_L: {
        // A failed read returns at once; a failed write still turns flow-control auto-negotiation off.
        uint32_t value = 0;
        status = EmKrmRead(hw, DRAVO_KRM_AN_CNTL, &value);
        if (status != DRAVO_SUCCESS) return status;
        value &= ~(DRAVO_KRM_AN_SYM_PAUSE | DRAVO_KRM_AN_ASM_PAUSE);
        status = EmKrmWrite(hw, DRAVO_KRM_AN_CNTL, value | pause);
        break;
    }
    // This design has no pause bits to write, but it still leaves the switch to turn flow-control
    // auto-negotiation off.
    case KOP_DRAVO_DEVICE_X_XFI:
        break;
    default:
        // Other designs return before disable_fc_autoneg is touched, so their own setting stays.
        return DRAVO_SUCCESS;
    }
    hw->fc.disable_fc_autoneg = true;
    return status;
}

// Advertises the pause bits and restarts the link so that the partner receives them. An unknown
// mode returns after the read but before the write, which leaves the register unchanged.
int32_t dravo_setup_fc_backplane_sarvoem_a(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    if (EmStrictRxPause(hw, __func__)) return DRAVO_ERR_INVALID_LINK_SETTINGS;
    if (hw->fc.requested_mode == DRAVO_FC_DEFAULT) hw->fc.requested_mode = DRAVO_FC_FULL;
    uint32_t value = 0;
    int32_t status = EmKrmRead(hw, DRAVO_KRM_AN_CNTL, &value);
    if (status != DRAVO_SUCCESS) {
        dravo_debug(__func__, "Auto-Negotiation did not complete\n");
        return status;
    }
    value &= ~(DRAVO_KRM_AN_SYM_PAUSE | DRAVO_KRM_AN_ASM_PAUSE);
    switch (hw->fc.requested_mode) {
    case DRAVO_FC_NONE:
        break;
    case DRAVO_FC_TX_PAUSE:
        value |= DRAVO_KRM_AN_ASM_PAUSE;
        break;
    case DRAVO_FC_RX_PAUSE:
    case DRAVO_FC_FULL:
        value |= DRAVO_KRM_AN_SYM_PAUSE | DRAVO_KRM_AN_ASM_PAUSE;
        break;
    default:
        dravo_debug(__func__, "Flow control param set incorrectly\n\n");
        return DRAVO_ERR_CONFIG;
    }
    // The write's result is dropped, so the status returned is that of the restart.
    static_cast<void>(EmKrmWrite(hw, DRAVO_KRM_AN_CNTL, value));
    return dravo_restart_an_internal_phy_sarvoem(hw);
}

void dravo_fc_autoneg_backplane_sarvoem_a(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    if (!EmFcAutonegMayRun(hw, __func__)) return EmFcFallBack(hw);
    uint32_t link_status = 0, local = 0, partner = 0;
    // The order matters: the || chain stops at the first failure, so the two pause words are read
    // only after negotiation is reported complete, when the partner's page is meaningful.
    if (EmKrmRead(hw, DRAVO_KRM_LINK_S1, &link_status) != DRAVO_SUCCESS ||
        (link_status & DRAVO_KRM_LINK_S1_AN_COMPLETE) == 0 || EmKrmRead(hw, DRAVO_KRM_AN_CNTL, &local) != DRAVO_SUCCESS ||
        EmKrmRead(hw, DRAVO_KRM_LP_BASE_PAGE, &partner) != DRAVO_SUCCESS) {
        dravo_debug(__func__, "Auto-Negotiation did not complete\n");
        return EmFcFallBack(hw);
    }
    // Each side has its own masks because the same meaning sits at different bits: 28 and 29 in
    // the local word, 10 and 11 in the partner's page.
    if (dravo_negotiate_fc(hw, local, partner, DRAVO_KRM_AN_SYM_PAUSE, DRAVO_KRM_AN_ASM_PAUSE, DRAVO_KRM_LP_SYM_PAUSE,
                           DRAVO_KRM_LP_ASM_PAUSE) == DRAVO_SUCCESS) {
        hw->fc.autoneg_done = true;
        return;
    }
    EmFcFallBack(hw);
}

// Nothing is negotiated for fiber here: the requested mode is used as it stands, whatever the link
// state.
void dravo_fc_autoneg_fiber_sarvoem_a(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    EmFcFallBack(hw);
}

void dravo_fc_autoneg_sgmii_sarvoem_a(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    if (!EmFcAutonegMayRun(hw, __func__)) return EmFcFallBack(hw);
    // The firmware's link information carries both sides' pause bits in its first word.
    uint32_t info[DRAVO_FW_PHY_DATA_WORDS] = {};
    if (dravo_fw_phy_activity(hw, DRAVO_FW_PHY_ACT_GET_LINK_INFO, &info) != DRAVO_SUCCESS ||
        (info[0] & DRAVO_FW_PHY_INFO_AN_DONE) == 0) {
        dravo_debug(__func__, "Auto-Negotiation did not complete\n");
        return EmFcFallBack(hw);
    }
    // One word serves as both local and partner value; only the masks tell them apart, with local
    // bits 21 and 20 and partner bits 29 and 28.
    if (dravo_negotiate_fc(hw, info[0], info[0], DRAVO_FW_PHY_INFO_LOCAL_SYM, DRAVO_FW_PHY_INFO_LOCAL_ASM,
                           DRAVO_FW_PHY_INFO_LP_SYM, DRAVO_FW_PHY_INFO_LP_ASM) == DRAVO_SUCCESS) {
        hw->fc.autoneg_done = true;
        return;
    }
    EmFcFallBack(hw);
}

// Writes no pause register itself: it settles the default to full first, then leaves the rest to
// dravo_setup_fw_link and returns its status.
int32_t dravo_setup_fc_sgmii_sarvoem_a(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    if (hw->fc.requested_mode == DRAVO_FC_DEFAULT) hw->fc.requested_mode = DRAVO_FC_FULL;
    return dravo_setup_fw_link(hw);
}
