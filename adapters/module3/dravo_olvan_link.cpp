// The olvan generation's link, flow control and module I2C (dravo_olvan_link.h).
#include "dravo_olvan_link.h"

#include "dravo_api.h"
#include "dravo_common.h"
#include "dravo_common_fc.h"
#include "dravo_common_filters.h"
#include "dravo_common_led.h"
#include "dravo_common_units.h"
#include "dravo_osdep.h"
#include "dravo_phy.h"
#include "kopdeviceids.h"

namespace {

// The waits in this file are a poll count times an interval: 45 x 100 ms gives auto-negotiation
// 4.5 s, 50 x 100 ms gives the copper PHY 5 s, and 100 x 10 ms gives the I2C bridge 1 s.
constexpr uint32_t kOlvanLinkPollMs = 100;
constexpr uint32_t kOlvanAutonegPolls = 45;
constexpr uint32_t kOlvanRestartSettleMs = 50;
constexpr uint32_t kOlvanCopperLinkPolls = 50;
constexpr uint32_t kOlvanI2cPolls = 100;
constexpr uint32_t kOlvanI2cPollMs = 10;
constexpr uint32_t kOlvanPhyPort1Mask = 0x4, kOlvanPhyPort0Mask = 0x2;
constexpr uint32_t kOlvanStatusLan1 = 0x4;  // device status bit 2: LAN port 1
// Copper PHY auto-negotiation status (device 7 register 1): complete and link up.
constexpr uint32_t kOlvanAnStatus = 0x1;
constexpr uint16_t kOlvanAnStatusComplete = 0x20, kOlvanAnStatusLink = 0x4;

uint32_t OlvanLinkMode(uint32_t autoc) {
    // The mask is 0xE000, so an AUTOC value ending in 0x8000 gives mode 4 and one ending in 0xC000
    // gives mode 6.
    return (autoc & DRAVO_AUTOC_LMS_MASK_OLVAN) >> DRAVO_AUTOC_LMS_SHIFT_OLVAN;
}

// Modes 4 and 6: KX/KX4 auto-negotiation, with the advertisement bits in AUTOC.
bool OlvanKx4Autoneg(uint32_t autoc) {
    const uint32_t mode = OlvanLinkMode(autoc);
    return mode == DRAVO_AUTOC_LMS_KX4_AN_OLVAN || mode == DRAVO_AUTOC_LMS_KX4_AN_1G_AN_OLVAN;
}

// The nl PHY reports the link up when its latched status has bit 0 and its fault register has not.
// The status register is latched: the first of the reads clears what it held.
bool OlvanNlLinkUp(dravo_hw* hw, bool clear_latched) {
    uint16_t status = 0;
    uint16_t fault = 0;
    // The value of this read is overwritten by the next one, so a link drop that was latched
    // earlier does not count against the current state. Polling loops pass false after the first
    // call, because each poll already clears the latch for the one after it.
    if (clear_latched) dravo_read_phy_reg(hw, DRAVO_NL_LINK_STATUS, DRAVO_MDIO_PMA_PMD_DEV_TYPE, &status);
    dravo_read_phy_reg(hw, DRAVO_NL_LINK_STATUS, DRAVO_MDIO_PMA_PMD_DEV_TYPE, &status);
    dravo_read_phy_reg(hw, DRAVO_NL_LINK_FAULT, DRAVO_MDIO_PMA_PMD_DEV_TYPE, &fault);
    // Both conditions are needed: status bit 0 set together with fault bit 0 still counts as down.
    return (status & 1) != 0 && (fault & 1) == 0;
}

// The copper PHY's auto-negotiation is complete with the link up: polled up to 50 times.
bool OlvanCopperLinkReady(dravo_hw* hw) {
    for (uint32_t i = 0; i < kOlvanCopperLinkPolls; ++i) {
        // Declared inside the loop so that bits from an earlier poll cannot complete a later one.
        uint16_t status = 0;
        dravo_read_phy_reg(hw, kOlvanAnStatus, DRAVO_MDIO_AUTO_NEG_DEV_TYPE, &status);
        // Both bits must be set in the same read: 0x24 passes, while 0x20 alone (complete, but no
        // link) keeps polling.
        if ((status & kOlvanAnStatusComplete) != 0 && (status & kOlvanAnStatusLink) != 0) return true;
        dravo_msec_delay(kOlvanLinkPollMs);
    }
    // The log line carries this fixed name whichever of the two callers ran the poll.
    dravo_debug("dravo_validate_link_ready", "Link was indicated but link is down\n");
    return false;
}

}  // namespace

// Link state is judged in up to three stages: the nl PHY, then the MAC's LINKS register, then the
// copper PHY on devices with the confirm role. The return value is success on each path, so
// callers must look at link_up.
int32_t dravo_check_mac_link_olvan(dravo_hw* hw, uint32_t* speed, bool* link_up, bool link_up_wait_to_complete) {
    DRAVO_DEBUGFUNC();
    if (hw->phy.type == dravo_phy_nl) {
        bool up = OlvanNlLinkUp(hw, true);
        if (link_up_wait_to_complete) {
            // max_link_up_time counts polls of 100 ms, not milliseconds. The PHY wait and the
            // LINKS wait below each have the full count, so an nl port can wait twice that long.
            for (uint32_t i = 0; i < hw->mac.max_link_up_time && !up; ++i) {
                *link_up = false;
                dravo_msec_delay(kOlvanLinkPollMs);
                up = OlvanNlLinkUp(hw, false);
            }
        }
        if (!up) {
            *link_up = false;
            // The speed is not written on this path; it has a meaning only when link_up is true.
            return DRAVO_SUCCESS;
        }
        *link_up = true;
    }
    uint32_t links = dravo_rd32(hw, DRAVO_LINKS);
    if (link_up_wait_to_complete) {
        for (uint32_t i = 0; i < hw->mac.max_link_up_time; ++i) {
            if ((links & DRAVO_LINKS_UP) != 0) {
                *link_up = true;
                break;
            }
            *link_up = false;
            dravo_msec_delay(kOlvanLinkPollMs);
            // The last value read here also gives the speed below, so link state and speed come
            // from the same snapshot.
            links = dravo_rd32(hw, DRAVO_LINKS);
        }
    } else {
        *link_up = (links & DRAVO_LINKS_UP) != 0;
    }
    *speed = (links & DRAVO_LINKS_SPEED_10G_OLVAN) != 0 ? DRAVO_LINK_SPEED_10GB_FULL : DRAVO_LINK_SPEED_1GB_FULL;
    // The PHY is asked only after the MAC reports a link. This poll can take 5 s even when the
    // caller asked not to wait.
    if (*link_up && dravo_device_has_role(hw, KOP_DRAVO_ROLE_LINK_CONFIRM_PHY) && !OlvanCopperLinkReady(hw))
        *link_up = false;
    return DRAVO_SUCCESS;
}

int32_t dravo_validate_link_ready(dravo_hw* hw) {
    // Devices without the role pass at once, with no PHY access.
    if (!dravo_device_has_role(hw, KOP_DRAVO_ROLE_LINK_CONFIRM_PHY)) return DRAVO_SUCCESS;
    return OlvanCopperLinkReady(hw) ? DRAVO_SUCCESS : DRAVO_ERR_LINK_SETUP;
}

int32_t dravo_get_link_capabilities_olvan(dravo_hw* hw, uint32_t* speed, bool* autoneg) {
    DRAVO_DEBUGFUNC();
    // The saved value is preferred because dravo_setup_mac_link_olvan narrows the advertisement
    // bits in the register without updating the saved copy. Reading the register then would report
    // the last request instead of the full ability.
    const uint32_t autoc = hw->mac.saved_autoc_valid ? hw->mac.saved_autoc : dravo_rd32(hw, DRAVO_AUTOC);
    switch (OlvanLinkMode(autoc)) {
    case DRAVO_AUTOC_LMS_1G_LINK_NO_AN_OLVAN:
        *speed = DRAVO_LINK_SPEED_1GB_FULL;
        *autoneg = false;
        return DRAVO_SUCCESS;
    case DRAVO_AUTOC_LMS_10G_LINK_NO_AN_OLVAN:
        *speed = DRAVO_LINK_SPEED_10GB_FULL;
        *autoneg = false;
        return DRAVO_SUCCESS;
    case DRAVO_AUTOC_LMS_1G_AN_OLVAN:
        *speed = DRAVO_LINK_SPEED_1GB_FULL;
        *autoneg = true;
        return DRAVO_SUCCESS;
    case DRAVO_AUTOC_LMS_KX4_AN_OLVAN:
    case DRAVO_AUTOC_LMS_KX4_AN_1G_AN_OLVAN:
        *speed = 0;
        // In these modes the speeds come from the advertisement bits: 0x4000C000 is mode 6 with
        // only the KX bit, which gives 1 Gb/s, and 0xC000C000 gives both speeds.
        if ((autoc & DRAVO_AUTOC_KX_SUPP_OLVAN) != 0) *speed |= DRAVO_LINK_SPEED_1GB_FULL;
        if ((autoc & DRAVO_AUTOC_KX4_SUPP_OLVAN) != 0) *speed |= DRAVO_LINK_SPEED_10GB_FULL;
        *autoneg = true;
        return DRAVO_SUCCESS;
    // Modes 3, 5 and 7 end here, with speed and autoneg left unwritten.
    default:
        return DRAVO_ERR_LINK_SETUP;
    }
}

int32_t dravo_start_mac_link_olvan(dravo_hw* hw, bool autoneg_wait_to_complete) {
    DRAVO_DEBUGFUNC();
    // The restart bit is added to the current register value, so the link mode and the
    // advertisement bits stay as set-up left them.
    const uint32_t autoc = dravo_rd32(hw, DRAVO_AUTOC) | DRAVO_AUTOC_AN_RESTART;
    dravo_wr32(hw, DRAVO_AUTOC, autoc);
    // Only modes 4 and 6 are waited for; in the others the restart is followed by the settle delay
    // alone.
    if (autoneg_wait_to_complete && OlvanKx4Autoneg(autoc)) {
        bool complete = false;
        for (uint32_t i = 0; i < kOlvanAutonegPolls; ++i) {
            if ((dravo_rd32(hw, DRAVO_LINKS) & DRAVO_LINKS_KX_AN_COMP) != 0) {
                complete = true;
                break;
            }
            dravo_msec_delay(kOlvanLinkPollMs);
        }
        if (!complete) {
            dravo_debug(__func__, "Autonegotiation did not complete.\n");
            // The settle delay is taken on failure too, so the caller does not touch the link
            // within 50 ms of the restart either way.
            dravo_msec_delay(kOlvanRestartSettleMs);
            return DRAVO_ERR_AUTONEG_NOT_COMPLETE;
        }
    }
    dravo_msec_delay(kOlvanRestartSettleMs);
    return DRAVO_SUCCESS;
}

int32_t dravo_setup_mac_link_olvan(dravo_hw* hw, uint32_t speed, bool autoneg_wait_to_complete) {
    const uint32_t autoc = dravo_rd32(hw, DRAVO_AUTOC);
    DRAVO_DEBUGFUNC();
    uint32_t capabilities = 0;
    bool autoneg = false;
    dravo_get_link_capabilities(hw, &capabilities, &autoneg);
    // Speeds the port cannot do are dropped from the request: 10 Gb/s and 1 Gb/s asked of a 1 Gb/s
    // port leaves 1 Gb/s. If nothing is left, the call fails before any register is written.
    speed &= capabilities;
    if (speed == 0) return DRAVO_ERR_LINK_SETUP;
    if (OlvanKx4Autoneg(autoc)) {
        // Both bits are cleared first so that a speed no longer wanted is withdrawn: 0xC000C000
        // with a request for 1 Gb/s becomes 0x4000C000. In the other modes the mode itself fixes
        // the speed and AUTOC needs no change here.
        uint32_t updated = autoc & ~(DRAVO_AUTOC_KX4_SUPP_OLVAN | DRAVO_AUTOC_KX_SUPP_OLVAN);
        if ((speed & DRAVO_LINK_SPEED_10GB_FULL) != 0) updated |= DRAVO_AUTOC_KX4_SUPP_OLVAN;
        if ((speed & DRAVO_LINK_SPEED_1GB_FULL) != 0) updated |= DRAVO_AUTOC_KX_SUPP_OLVAN;
        if (updated != autoc) dravo_wr32(hw, DRAVO_AUTOC, updated);
    }
    // The start reads AUTOC again, so the advertisement has to be written before this call.
    return dravo_start_mac_link_olvan(hw, autoneg_wait_to_complete);
}

int32_t dravo_setup_copper_link_olvan(dravo_hw* hw, uint32_t speed, bool autoneg_wait_to_complete) {
    DRAVO_DEBUGFUNC();
    const int32_t status = dravo_setup_phy_link_speed(hw, speed, autoneg_wait_to_complete ? 1 : 0);
    // The MAC restart follows the PHY set-up whatever its outcome; the caller is given the PHY's
    // status, not the MAC's.
    dravo_start_mac_link_olvan(hw, autoneg_wait_to_complete);
    return status;
}

int32_t dravo_fc_enable_olvan(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    dravo_fc_info& fc = hw->fc;
    // Invalid settings are refused before the link is asked or a register changed.
    const int32_t settings = dravo_fc_check_settings(hw, __func__);
    if (settings != DRAVO_SUCCESS) return settings;

    // A 1 Gb/s link sends no pause frames of its own request: receive pause is dropped.
    uint32_t speed = 0;
    bool link_up = false;
    dravo_check_link(hw, &speed, &link_up, 0);
    if (link_up && speed == DRAVO_LINK_SPEED_1GB_FULL) {
        // The request is changed in the record itself, and this must happen before the negotiation
        // below.
        if (fc.requested_mode == DRAVO_FC_FULL) fc.requested_mode = DRAVO_FC_TX_PAUSE;
        else if (fc.requested_mode == DRAVO_FC_RX_PAUSE) fc.requested_mode = DRAVO_FC_NONE;
    }

    dravo_fc_autoneg(hw);

    // The old pause bits are cleared in local copies, so a bit of the previous mode cannot
    // survive. The registers are written only once the mode is accepted; a bad mode leaves both as
    // they were.
    uint32_t fctrl = dravo_rd32(hw, DRAVO_FCTRL) & ~(DRAVO_FCTRL_RFCE_OLVAN | DRAVO_FCTRL_RPFCE_OLVAN);
    uint32_t fccfg = dravo_rd32(hw, DRAVO_FCCFG) & ~DRAVO_FCCFG_TFCE_FIELD;
    if (!dravo_fc_mode_bits(fc.current_mode, DRAVO_FCTRL_RFCE_OLVAN, &fctrl, &fccfg)) {
        dravo_debug(__func__, "Flow control param set incorrectly\n");
        return DRAVO_ERR_CONFIG;
    }
    dravo_wr32(hw, DRAVO_FCTRL, fctrl | DRAVO_FCTRL_DPF_OLVAN);
    dravo_wr32(hw, DRAVO_FCCFG, fccfg);

    for (uint32_t i = 0; i < DRAVO_MAX_TRAFFIC_CLASS; ++i) {
        // The result is ignored, so the zeros are what gets written if no thresholds are given for
        // a class. Class 3 lands 3 x 8 = 24 bytes past each base.
        uint32_t low = 0;
        uint32_t high = 0;
        static_cast<void>(dravo_fc_water_thresholds(hw, i, &low, &high));
        dravo_wr32(hw, DRAVO_FCRTL_BASE + DRAVO_FCRT_STRIDE_OLVAN * i, low);
        dravo_wr32(hw, DRAVO_FCRTH_BASE + DRAVO_FCRT_STRIDE_OLVAN * i, high);
    }

    dravo_fc_write_pause_timers(hw);
    return DRAVO_SUCCESS;
}

int32_t dravo_read_i2c_phy_olvan(dravo_hw* hw, uint8_t dev_addr, uint8_t byte_offset, uint8_t* data) {
    DRAVO_DEBUGFUNC();
    // Each port has its own semaphore bit; the wrong one would let the two ports' MDIO commands
    // mix.
    const uint32_t mask = (dravo_rd32(hw, DRAVO_STATUS) & kOlvanStatusLan1) != 0 ? kOlvanPhyPort1Mask
                                                                                   : kOlvanPhyPort0Mask;
    if (dravo_acquire_swfw_semaphore(hw, mask) != DRAVO_SUCCESS) return DRAVO_ERR_SWFW_SYNC;
    int32_t status = DRAVO_ERR_PHY;
    // The unguarded MDIO slots are used because the semaphore is already held across the whole
    // command, poll and data sequence. Another PHY type or an empty slot keeps DRAVO_ERR_PHY.
    if (hw->phy.type == dravo_phy_nl && hw->phy.ops.read_reg_mdi != nullptr && hw->phy.ops.write_reg_mdi != nullptr) {
        // The low bit of the device address marks a read: address 0xA0 with offset 0x14 gives the
        // command 0xA114.
        const uint16_t command = static_cast<uint16_t>((dev_addr | 1u) << 8 | byte_offset);
        hw->phy.ops.write_reg_mdi(hw, DRAVO_NL_I2C_COMMAND, DRAVO_MDIO_PMA_PMD_DEV_TYPE, command);
        uint16_t state = DRAVO_NL_I2C_IN_PROGRESS;
        for (uint32_t i = 0; i < kOlvanI2cPolls; ++i) {
            uint16_t value = 0;
            hw->phy.ops.read_reg_mdi(hw, DRAVO_NL_I2C_STATUS, DRAVO_MDIO_PMA_PMD_DEV_TYPE, &value);
            state = value & DRAVO_NL_I2C_STATUS_MASK;
            // Any state but 3 ends the poll, and only 1 is success. States 0 and 2, and a state
            // still 3 after the last poll, take the failure branch.
            if (state != DRAVO_NL_I2C_IN_PROGRESS) break;
            dravo_msec_delay(kOlvanI2cPollMs);
        }
        if (state == DRAVO_NL_I2C_DONE) {
            uint16_t value = 0;
            // The byte sits in the upper half of the register: 0x0300 yields 0x03.
            hw->phy.ops.read_reg_mdi(hw, DRAVO_NL_I2C_DATA, DRAVO_MDIO_PMA_PMD_DEV_TYPE, &value);
            *data = static_cast<uint8_t>(value >> 8);
            status = DRAVO_SUCCESS;
        } else {
            dravo_debug(__func__, "EEPROM read did not pass.\n");
            status = DRAVO_ERR_SFP_NOT_PRESENT;
        }
    }
    dravo_release_swfw_semaphore(hw, mask);
    return status;
}

int32_t dravo_read_i2c_eeprom_olvan(dravo_hw* hw, uint8_t byte_offset, uint8_t* eeprom_data) {
    return dravo_read_i2c_phy_olvan(hw, DRAVO_I2C_EEPROM_DEV_ADDR_OLVAN, byte_offset, eeprom_data);
}

int32_t dravo_read_i2c_sff8472_olvan(dravo_hw* hw, uint8_t byte_offset, uint8_t* sff8472_data) {
    // The second page goes through the same bridge: offset 0x60 is sent as command 0xA360.
    return dravo_read_i2c_phy_olvan(hw, DRAVO_I2C_EEPROM_DEV_ADDR2_OLVAN, byte_offset, sff8472_data);
}
