// Link set-up of the nerit generation, multispeed fiber and GearSlip (dravo_nerit_link.h).
#include "dravo_nerit_link.h"

#include "dravo_api.h"
#include "dravo_common.h"
#include "dravo_common_fc.h"
#include "dravo_common_led.h"
#include "dravo_common_swfw.h"
#include "dravo_common_units.h"
#include "dravo_osdep.h"
#include "dravo_phy.h"

namespace dravo_nerit_link_detail {

// Fills an adapter's link slots and carries out the link set-up behind them. The capabilities
// limit which speeds may be asked for, and a strategy turns the rest into a link mode in AUTOC.
// The multispeed and GearSlip strategies repeat a simpler set-up and poll the link after each try.
// AUTOC is shared with the firmware's link state machine, so prot_autoc_write_nerit may hold the
// SWFW semaphore around the write and the pipeline reset. State is passed on in hw:
// gearslip_active masks KR, autoneg_advertised records what was offered, and restart_autoneg lets
// the laser flap run.
constexpr uint32_t kAutonegPolls = 45;
// 45 polls of 100 ms wait up to about 4.5 s for auto-negotiation before it is given up.
constexpr uint32_t kAutonegPollMs = 100;
constexpr uint32_t kLinkSettleMs = 50;
constexpr uint32_t kPipelinePolls = 10;
// Ten polls of 4 ms limit the wait for a restarted pipeline to about 40 ms.
constexpr uint32_t kPipelinePollMs = 4;
constexpr uint32_t kRateSelectSettleMs = 40;
constexpr uint32_t kLinkCheckMs = 100;
constexpr uint32_t kMultispeedTenGigChecks = 5;
// At 100 ms a check, three attempts of 5 checks poll for up to 1.5 s, and the downgraded attempt
// of 6 checks for up to 0.6 s more.
constexpr uint32_t kGearslipAttempts = 3;
constexpr uint32_t kGearslipChecks = 5;
constexpr uint32_t kGearslipDowngradeChecks = 6;
constexpr uint32_t kLaserOffUs = 100;
constexpr uint32_t kLaserOnMs = 100;

// EEPROM words of the LESM test.
constexpr uint32_t kFirmwarePointerWord = 0x0F;
// Both offsets count words from the target of a pointer: 2 from the firmware pointer's target, 1
// from the LESM pointer's target.
constexpr uint32_t kLesmPointerOffset = 2;
constexpr uint32_t kLesmParameterOffset = 1;
constexpr uint16_t kLesmEnabled = 0x8000;
// EEPROM word 1: bit 1 lets the link stop on D3.
constexpr uint32_t kControlWord = 1;
constexpr uint16_t kStopLinkOnD3 = 0x2;

// Soft rate select: the module's diagnostic page, bytes of RS0 and RS1 and their bit.
constexpr uint32_t kModuleDiagAddress = 0xA2;
constexpr uint32_t kRateSelect0Byte = 110;
constexpr uint32_t kRateSelect1Byte = 118;
constexpr uint8_t kRateSelectBit = 0x8;

// The PHY type of the SFP+ link without its own PHY: 1 Gb/s is auto-negotiated on it.
constexpr uint32_t kPhyTypeSfpUnknown = 23;
// Pluggable module types that run at 1 Gb/s only.
constexpr uint32_t kSfp1gFirst = 9, kSfp1gLast = 14;

// Brings bits 15:13 down to 0 to 7, so that the result compares directly with the DRAVO_LMS_
// constants: an AUTOC of 0x6000 gives 3, DRAVO_LMS_10G_SERIAL.
uint32_t LinkMode(uint32_t autoc) { return (autoc & DRAVO_AUTOC_LMS_MASK) >> DRAVO_AUTOC_LMS_SHIFT; }

// In these three modes the KR, KX and KX4 bits select what is offered, and a set-up asked to wait
// polls for auto-negotiation. DRAVO_LMS_1G_AN is not among them, so no such wait happens for it.
bool IsBackplaneAutoneg(uint32_t mode) {
    return mode == DRAVO_LMS_KX4_KX_KR || mode == DRAVO_LMS_KX4_KX_KR_1G_AN || mode == DRAVO_LMS_KX4_KX_KR_SGMII;
}

// Both values mean that the EEPROM has no such block; following one would take unrelated words for
// parameters.
bool PointerAbsent(uint16_t pointer) { return pointer == 0 || pointer == 0xFFFF; }

// Polls LINKS for auto-negotiation complete; on a timeout logs, waits and answers -14.
int32_t WaitForAutoneg(const char* function, dravo_hw* hw) {
    // LINKS is read before the first delay, so a negotiation that is already complete returns at
    // once.
    for (uint32_t i = 0; i < kAutonegPolls; ++i) {
        if (dravo_rd32(hw, DRAVO_LINKS) & DRAVO_LINKS_KX_AN_COMP) return DRAVO_SUCCESS;
        dravo_msec_delay(kAutonegPollMs);
    }
    dravo_debug(function, "Autoneg did not complete.\n");
    dravo_msec_delay(kLinkSettleMs);
    return DRAVO_ERR_AUTONEG_NOT_COMPLETE;
}

// Switches the module's rate to one speed as the media type wants it.
void SelectRate(const char* function, dravo_hw* hw, uint32_t speed) {
    // Nothing is reported back: for QSFP no switch is made, an unexpected media type is just
    // logged, and the caller goes on with the set-up in both cases.
    switch (hw->phy.media_type) {
    case DRAVO_MEDIA_FIBER:
    case DRAVO_MEDIA_FIBER_FIXED:
        dravo_set_rate_select_speed(hw, speed);
        break;
    case DRAVO_MEDIA_FIBER_QSFP:
        break;
    default:
        dravo_debug(function, "Unexpected media type.\n");
        break;
    }
}

// Reads and replaces the rate-select bit of one byte of the module's diagnostic page.
bool SetModuleRateBit(const char* function, dravo_hw* hw, uint32_t byte, uint8_t value, const char* name) {
    uint8_t data = 0;
    if (dravo_read_i2c_byte(hw, byte, kModuleDiagAddress, &data) != DRAVO_SUCCESS) {
        dravo_debug(function, "Failed to read Rx Rate Select %s\n", name);
        return false;
    }
    // The other seven bits of the byte are kept: 0x41 becomes 0x49 with value 0x8 and stays 0x41
    // with value 0. The value is ORed in unmasked, so it must be 0 or kRateSelectBit.
    data = static_cast<uint8_t>((data & ~kRateSelectBit) | value);
    if (dravo_write_i2c_byte(hw, byte, kModuleDiagAddress, data) != DRAVO_SUCCESS) {
        dravo_debug(function, "Failed to write Rx Rate Select %s\n", name);
        return false;
    }
    return true;
}

// Up to `checks` link checks without waiting, `kLinkCheckMs` apart; a failure of a check is returned.
int32_t CheckLinkRepeatedly(dravo_hw* hw, uint32_t checks, uint32_t* speed, bool* link_up) {
    *link_up = false;
    // The delay comes before the check, so even a single check gives the link 100 ms. Running out
    // of checks still answers success; the caller has to look at link_up.
    for (uint32_t i = 0; i < checks; ++i) {
        dravo_msec_delay(kLinkCheckMs);
        const int32_t status = dravo_check_link(hw, speed, link_up, false);
        if (status != DRAVO_SUCCESS) return status;
        if (*link_up) break;
    }
    return DRAVO_SUCCESS;
}

}  // namespace dravo_nerit_link_detail

using namespace dravo_nerit_link_detail;

// The choice rests on the media type, the multispeed flag, gearslip_mode and the firmware state at
// the time of the call. If one of them changes later, the slots keep the old choice until this
// runs again.
void dravo_init_mac_link_ops_nerit(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    dravo_mac_ops& mac = hw->mac.ops;

    // The laser slots are set to null in every other case, so that a second call after a change of
    // media leaves no earlier laser operation behind.
    if (hw->phy.media_type == DRAVO_MEDIA_FIBER && !dravo_manageability_enabled(hw)) {
        mac.disable_tx_laser = dravo_disable_tx_laser_multispeed_fiber;
        mac.enable_tx_laser = dravo_enable_tx_laser_multispeed_fiber;
        mac.flap_tx_laser = dravo_flap_tx_laser_multispeed_fiber;
    } else {
        mac.disable_tx_laser = nullptr;
        mac.enable_tx_laser = nullptr;
        mac.flap_tx_laser = nullptr;
    }

    // Two slots work together here: setup_link gets the strategy that walks through the speeds,
    // setup_mac_link the set-up for one speed at a time. The rate select goes over I2C for fixed
    // fiber and over the ESDP pins otherwise.
    if (hw->phy.multispeed_fiber) {
        mac.setup_mac_link = dravo_setup_mac_link_nerit;
        mac.setup_link = dravo_setup_mac_link_multispeed_fiber;
        mac.set_rate_select_speed = hw->phy.media_type == DRAVO_MEDIA_FIBER_FIXED ? dravo_set_soft_rate_select_speed
                                                                                  : dravo_set_hard_rate_select_speed;
    } else if (hw->phy.media_type == DRAVO_MEDIA_BACKPLANE && hw->phy.gearslip_mode < 2 &&
               !dravo_verify_lesm_fw_enabled_nerit(hw)) {
        // GearSlip serves gearslip_mode 0 and 1. It gives way when the firmware runs its own link
        // state machine, which would otherwise be driving the same link.
        mac.setup_link = dravo_setup_mac_link_gearslip;
    } else {
        mac.setup_link = dravo_setup_mac_link_nerit;
    }
}

// The first source that applies decides: the FPGA device, then a 1 Gb/s module, then the link
// mode. The multispeed flag widens the result of the link mode alone.
int32_t dravo_get_link_capabilities_nerit(dravo_hw* hw, uint32_t* speed, bool* autoneg) {
    DRAVO_DEBUGFUNC();
    if (hw->mac.fpga_device) {
        *speed = DRAVO_LINK_SPEED_1GB_FULL;
        *autoneg = false;
        return DRAVO_SUCCESS;
    }
    if (hw->phy.sfp_type >= kSfp1gFirst && hw->phy.sfp_type <= kSfp1gLast) {
        *speed = DRAVO_LINK_SPEED_1GB_FULL;
        *autoneg = true;
        return DRAVO_SUCCESS;
    }

    // The saved AUTOC is preferred because set-up clears support bits in the live register: after
    // a set-up for 1 Gb/s alone, the live value would no longer show KR or KX4.
    const uint32_t autoc = hw->mac.saved_autoc_valid ? hw->mac.saved_autoc : dravo_rd32(hw, DRAVO_AUTOC);
    const bool ten_gig = (autoc & (DRAVO_AUTOC_KX4_SUPP | DRAVO_AUTOC_KR_SUPP)) != 0;
    const bool one_gig = (autoc & DRAVO_AUTOC_KX_SUPP) != 0;
    uint32_t speeds = DRAVO_LINK_SPEED_UNKNOWN;
    bool an = false;
    // The eight cases cover every value of the three-bit mode. The speeds stay empty only in modes
    // 4 and 6 when none of the KR, KX and KX4 bits is set.
    switch (LinkMode(autoc)) {
    case DRAVO_LMS_1G_LINK_NO_AN:
        speeds = DRAVO_LINK_SPEED_1GB_FULL;
        break;
    case DRAVO_LMS_10G_LINK_NO_AN:
    case DRAVO_LMS_10G_SERIAL:
        speeds = DRAVO_LINK_SPEED_10GB_FULL;
        break;
    case DRAVO_LMS_1G_AN:
        speeds = DRAVO_LINK_SPEED_1GB_FULL;
        an = true;
        break;
    case DRAVO_LMS_KX4_KX_KR:
    case DRAVO_LMS_KX4_KX_KR_1G_AN:
        speeds = (ten_gig ? DRAVO_LINK_SPEED_10GB_FULL : 0) | (one_gig ? DRAVO_LINK_SPEED_1GB_FULL : 0);
        an = true;
        break;
    case DRAVO_LMS_1G_100M:
        speeds = DRAVO_LINK_SPEED_1GB_FULL | DRAVO_LINK_SPEED_100_FULL;
        break;
    case DRAVO_LMS_KX4_KX_KR_SGMII:
        speeds = DRAVO_LINK_SPEED_100_FULL | (ten_gig ? DRAVO_LINK_SPEED_10GB_FULL : 0) |
                 (one_gig ? DRAVO_LINK_SPEED_1GB_FULL : 0);
        an = true;
        break;
    }

    // The module can be switched between both rates, so both are added whatever the link mode
    // says: DRAVO_LMS_10G_SERIAL alone gives 10 Gb/s, with this flag 10 and 1 Gb/s.
    if (hw->phy.multispeed_fiber) {
        speeds |= DRAVO_LINK_SPEED_10GB_FULL | DRAVO_LINK_SPEED_1GB_FULL;
        an = hw->phy.media_type != DRAVO_MEDIA_FIBER_QSFP;
    }
    *speed = speeds;
    *autoneg = an;
    return DRAVO_SUCCESS;
}

// Derives a new AUTOC from the live one and writes it only if it differs. Speeds outside the
// capabilities are dropped, and an empty remainder is an error. A mode that has no switch to the
// wanted speed answers success and leaves the link as it is.
int32_t dravo_setup_mac_link_nerit(dravo_hw* hw, uint32_t speed, bool wait) {
    DRAVO_DEBUGFUNC();
    const uint32_t autoc = dravo_rd32(hw, DRAVO_AUTOC);
    const uint32_t autoc2 = dravo_rd32(hw, DRAVO_AUTOC2);

    uint32_t supported = 0;
    bool autoneg = false;
    const int32_t caps = dravo_get_link_capabilities(hw, &supported, &autoneg);
    if (caps != DRAVO_SUCCESS) return caps;
    speed &= supported;
    if (speed == DRAVO_LINK_SPEED_UNKNOWN) return DRAVO_ERR_LINK_SETUP;

    // Support bits are put back from the saved value. With the live value as the source, KR and
    // KX4 could not return once a set-up for 1 Gb/s had cleared them.
    const uint32_t reference = hw->mac.saved_autoc_valid ? hw->mac.saved_autoc : autoc;
    const uint32_t old_mode = LinkMode(autoc);
    uint32_t next = autoc;

    if (IsBackplaneAutoneg(old_mode)) {
        next &= ~(DRAVO_AUTOC_KX4_SUPP | DRAVO_AUTOC_KX_SUPP | DRAVO_AUTOC_KR_SUPP);
        if (speed & DRAVO_LINK_SPEED_10GB_FULL) {
            next |= reference & DRAVO_AUTOC_KX4_SUPP;
            // The GearSlip downgrade takes effect here: with gearslip_active set, KR stays cleared
            // while KX4 and KX can still be offered.
            if ((reference & DRAVO_AUTOC_KR_SUPP) && !hw->phy.gearslip_active) next |= DRAVO_AUTOC_KR_SUPP;
        }
        if (speed & DRAVO_LINK_SPEED_1GB_FULL) next |= DRAVO_AUTOC_KX_SUPP;
    } else {
        // Outside the backplane modes there are two moves, both on the SFI interface: from 10 Gb/s
        // serial to a 1 Gb/s mode and back. The speed must then be exactly the target, so a mask
        // of both speeds changes nothing. With parallel_detect set, the mode is always kept.
        const bool sfi = (autoc2 & DRAVO_AUTOC2_10G_SERIAL_PMA_PMD_MASK) == DRAVO_AUTOC2_10G_SFI;
        const bool parallel_detect = (autoc & DRAVO_AUTOC_1G_PMA_PMD) != 0;
        next &= ~DRAVO_AUTOC_LMS_MASK;
        if (parallel_detect || old_mode == DRAVO_LMS_10G_LINK_NO_AN || old_mode == DRAVO_LMS_10G_SERIAL ||
            old_mode == DRAVO_LMS_1G_100M) {
            // Only a fixed 10 Gb/s serial link asked for 1 Gb/s moves to a 1 Gb/s mode.
            if (old_mode != DRAVO_LMS_10G_SERIAL || !sfi || parallel_detect || speed != DRAVO_LINK_SPEED_1GB_FULL)
                return DRAVO_SUCCESS;
            // With neither condition met, mode 3 becomes mode 0, which leaves bits 15:13 clear;
            // with one of them met it becomes mode 2, 0x4000 in AUTOC.
            const bool an = autoneg || hw->phy.type == kPhyTypeSfpUnknown;
            next |= (an ? DRAVO_LMS_1G_AN : DRAVO_LMS_1G_LINK_NO_AN) << DRAVO_AUTOC_LMS_SHIFT;
        } else {
            if (!sfi || speed != DRAVO_LINK_SPEED_10GB_FULL) return DRAVO_SUCCESS;
            next |= DRAVO_LMS_10G_SERIAL << DRAVO_AUTOC_LMS_SHIFT;
        }
    }

    // An unchanged value is not written, because a write through prot_autoc_write_nerit also
    // restarts auto-negotiation and would disturb a running link.
    if (next == autoc) return DRAVO_SUCCESS;
    // The false says that no semaphore is held from an earlier protected read, so the write has to
    // take and release it itself where it is needed.
    const int32_t written = dravo_prot_autoc_write(hw, next, false);
    if (written != DRAVO_SUCCESS) return written;

    // The old mode is good enough for this test: the backplane branch changes support bits and
    // leaves the link mode alone.
    if (wait && IsBackplaneAutoneg(old_mode)) {
        const int32_t status = WaitForAutoneg(__func__, hw);
        if (status != DRAVO_SUCCESS) return status;
    }
    dravo_msec_delay(kLinkSettleMs);
    return DRAVO_SUCCESS;
}

// Writes AUTOC twice, each time with the restart bit: first with the top bit of the link mode
// inverted, then with the mode as it was. Mode 3, for example, is mode 7 while the poll runs. No
// semaphore is taken here, so with LESM enabled the caller must hold DRAVO_SWFW_MAC, as both
// callers in this code do.
int32_t dravo_reset_pipeline_nerit(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    const uint32_t autoc2 = dravo_rd32(hw, DRAVO_AUTOC2);
    // These bits are cleared and flushed first, so that the change has reached the device before
    // the restart is written to AUTOC.
    if (autoc2 & DRAVO_AUTOC2_AFTER_RESET_CLEAR) {
        dravo_wr32(hw, DRAVO_AUTOC2, autoc2 & ~DRAVO_AUTOC2_AFTER_RESET_CLEAR);
        dravo_flush(hw);
    }

    const uint32_t autoc = dravo_rd32(hw, DRAVO_AUTOC);
    dravo_wr32(hw, DRAVO_AUTOC, (autoc | DRAVO_AUTOC_AN_RESTART) ^ DRAVO_AUTOC_LMS_INVERT);

    int32_t status = DRAVO_ERR_RESET_FAILED;
    for (uint32_t i = 0; i < kPipelinePolls; ++i) {
        dravo_msec_delay(kPipelinePollMs);
        // A state other than 0 shows that negotiation has started again; it does not say that a
        // link is up. After a timeout the original mode is still written back below.
        if (dravo_rd32(hw, DRAVO_ANLP1) & DRAVO_ANLP1_AN_STATE_MASK) {
            status = DRAVO_SUCCESS;
            break;
        }
    }
    if (status != DRAVO_SUCCESS) dravo_debug(__func__, "auto negotiation not completed\n");

    // The link mode as it was, with the restart.
    dravo_wr32(hw, DRAVO_AUTOC, autoc | DRAVO_AUTOC_AN_RESTART);
    dravo_flush(hw);
    return status;
}

// Plain register access: locked is always false, so a write that follows has nothing to release.
int32_t prot_autoc_read_generic(dravo_hw* hw, bool* locked, uint32_t* autoc) {
    *locked = false;
    *autoc = dravo_rd32(hw, DRAVO_AUTOC);
    return DRAVO_SUCCESS;
}

// Unlike prot_autoc_write_nerit this does not reset the pipeline, and it ignores both the lock
// flag and a firmware veto.
int32_t prot_autoc_write_generic(dravo_hw* hw, uint32_t autoc, bool /*locked*/) {
    dravo_wr32(hw, DRAVO_AUTOC, autoc);
    return DRAVO_SUCCESS;
}

// When *locked comes back true, the semaphore is still held, and the caller must pass the flag on
// to prot_autoc_write_nerit, which releases it. When the semaphore cannot be taken, nothing is
// held and *autoc is not set.
int32_t prot_autoc_read_nerit(dravo_hw* hw, bool* locked, uint32_t* autoc) {
    *locked = false;
    if (dravo_verify_lesm_fw_enabled_nerit(hw)) {
        if (dravo_acquire_swfw_semaphore(hw, DRAVO_SWFW_MAC) != DRAVO_SUCCESS) return DRAVO_ERR_SWFW_SYNC;
        *locked = true;
    }
    *autoc = dravo_rd32(hw, DRAVO_AUTOC);
    return DRAVO_SUCCESS;
}

// Takes over a semaphore held by the caller and releases it on the way out, even if the firmware's
// veto prevented the write. The caller must not release it again.
int32_t prot_autoc_write_nerit(dravo_hw* hw, uint32_t autoc, bool locked) {
    int32_t status = DRAVO_SUCCESS;
    // A firmware that vetoes resets keeps the link as it is: nothing is written.
    if (!dravo_check_reset_blocked(hw)) {
        if (!locked && dravo_verify_lesm_fw_enabled_nerit(hw)) {
            if (dravo_acquire_swfw_semaphore(hw, DRAVO_SWFW_MAC) != DRAVO_SUCCESS) return DRAVO_ERR_SWFW_SYNC;
            locked = true;
        }
        dravo_wr32(hw, DRAVO_AUTOC, autoc);
        // The reset stays inside the semaphore because it writes AUTOC itself; its timeout becomes
        // the result of the write.
        status = dravo_reset_pipeline_nerit(hw);
    }
    if (locked) dravo_release_swfw_semaphore(hw, DRAVO_SWFW_MAC);
    return status;
}

// Restarts the link in the mode AUTOC already holds, without choosing a new one. A semaphore that
// cannot be taken ends the call before any register is written.
int32_t dravo_start_mac_link_nerit(dravo_hw* hw, bool wait) {
    DRAVO_DEBUGFUNC();
    bool locked = false;
    if (dravo_verify_lesm_fw_enabled_nerit(hw)) {
        if (dravo_acquire_swfw_semaphore(hw, DRAVO_SWFW_MAC) != DRAVO_SUCCESS) return DRAVO_ERR_SWFW_SYNC;
        locked = true;
    }
    // A pipeline that does not restart is logged there; the link wait below tells the rest.
    dravo_reset_pipeline_nerit(hw);
    // Released before the wait for auto-negotiation, so that the firmware is not kept out for the
    // seconds this can take.
    if (locked) dravo_release_swfw_semaphore(hw, DRAVO_SWFW_MAC);

    if (wait && IsBackplaneAutoneg(LinkMode(dravo_rd32(hw, DRAVO_AUTOC)))) {
        const int32_t status = WaitForAutoneg(__func__, hw);
        if (status != DRAVO_SUCCESS) return status;
    }
    dravo_msec_delay(kLinkSettleMs);
    return DRAVO_SUCCESS;
}

void dravo_stop_mac_link_on_d3_nerit(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    uint16_t word = 0;
    // Without the word the link is left running: stopping it is the exception.
    if (dravo_read_eeprom(hw, kControlWord, &word) != DRAVO_SUCCESS) return;
    // Manageability and wake-up both need a link while the device sleeps, so either of them
    // outweighs the EEPROM bit.
    if (!dravo_manageability_present(hw) && !hw->wol_enabled && (word & kStopLinkOnD3)) {
        dravo_wr32(hw, DRAVO_AUTOC2, dravo_rd32(hw, DRAVO_AUTOC2) | DRAVO_AUTOC2_LINK_DISABLE_ON_D3);
    }
}

// Follows two pointers: if word 0x0F holds 0x100, the LESM pointer is read from word 0x102; if
// that holds 0x200, bit 15 of word 0x201 decides. A failed read or an absent pointer answers
// false, and the AUTOC accesses then do without the semaphore.
bool dravo_verify_lesm_fw_enabled_nerit(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    uint16_t firmware = 0;
    if (dravo_read_eeprom(hw, kFirmwarePointerWord, &firmware) != DRAVO_SUCCESS || PointerAbsent(firmware))
        return false;
    uint16_t lesm = 0;
    if (dravo_read_eeprom(hw, firmware + kLesmPointerOffset, &lesm) != DRAVO_SUCCESS || PointerAbsent(lesm))
        return false;
    uint16_t parameter = 0;
    if (dravo_read_eeprom(hw, lesm + kLesmParameterOffset, &parameter) != DRAVO_SUCCESS) return false;
    return (parameter & kLesmEnabled) != 0;
}

// ---- lasers and rate select ----

void dravo_disable_tx_laser_multispeed_fiber(dravo_hw* hw) {
    // While the firmware blocks resets the laser stays on, since switching it off would drop the
    // link.
    if (dravo_check_reset_blocked(hw)) return;
    dravo_wr32(hw, DRAVO_ESDP, dravo_rd32(hw, DRAVO_ESDP) | DRAVO_ESDP_TX_LASER_DISABLE);
    dravo_flush(hw);
    dravo_usec_delay(kLaserOffUs);
}

// There is no veto check here: enabling cannot take a link down. The wait is far longer than after
// switching off, 100 ms against 100 us.
void dravo_enable_tx_laser_multispeed_fiber(dravo_hw* hw) {
    dravo_wr32(hw, DRAVO_ESDP, dravo_rd32(hw, DRAVO_ESDP) & ~DRAVO_ESDP_TX_LASER_DISABLE);
    dravo_flush(hw);
    dravo_msec_delay(kLaserOnMs);
}

// Interrupting the light makes the link partner lose the signal and start over with the link.
void dravo_flap_tx_laser_multispeed_fiber(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    if (dravo_check_reset_blocked(hw)) return;
    // The flag works as a one-time request, cleared after the flap. A second flap in the same
    // multispeed set-up does nothing unless the flag has been set again.
    if (!hw->mac.restart_autoneg) return;
    dravo_disable_tx_laser_multispeed_fiber(hw);
    dravo_enable_tx_laser_multispeed_fiber(hw);
    hw->mac.restart_autoneg = false;
}

// Takes exactly one speed, not a mask; anything else is logged and ESDP stays unwritten. The
// direction bit is set for both speeds, and the data bit is 1 for 10 Gb/s and 0 for 1 Gb/s.
void dravo_set_hard_rate_select_speed(dravo_hw* hw, uint32_t speed) {
    uint32_t esdp = dravo_rd32(hw, DRAVO_ESDP);
    switch (speed) {
    case DRAVO_LINK_SPEED_10GB_FULL:
        esdp |= DRAVO_ESDP_RATE_SELECT_DIR | DRAVO_ESDP_RATE_SELECT_DATA;
        break;
    case DRAVO_LINK_SPEED_1GB_FULL:
        esdp &= ~(DRAVO_ESDP_RATE_SELECT_DIR | DRAVO_ESDP_RATE_SELECT_DATA);
        esdp |= DRAVO_ESDP_RATE_SELECT_DIR;
        break;
    default:
        dravo_debug(__func__, "Invalid fixed module speed\n");
        return;
    }
    dravo_wr32(hw, DRAVO_ESDP, esdp);
    dravo_flush(hw);
}

// Does over I2C what the hard variant does with pins: the same bit is set in two module bytes for
// 10 Gb/s and cleared for 1 Gb/s.
void dravo_set_soft_rate_select_speed(dravo_hw* hw, uint32_t speed) {
    uint8_t value = 0;
    switch (speed) {
    case DRAVO_LINK_SPEED_10GB_FULL:
        value = kRateSelectBit;
        break;
    case DRAVO_LINK_SPEED_1GB_FULL:
        value = 0;
        break;
    default:
        dravo_debug(__func__, "Invalid fixed module speed\n");
        return;
    }
    // RS1 is not touched when RS0 fails. If RS1 fails, RS0 has already been switched; the caller
    // learns of neither, as there is no status to return.
    if (!SetModuleRateBit(__func__, hw, kRateSelect0Byte, value, "RS0")) return;
    SetModuleRateBit(__func__, hw, kRateSelect1Byte, value, "RS1");
}

// ---- set-up strategies ----

int32_t dravo_setup_mac_link_multispeed_fiber(dravo_hw* hw, uint32_t speed, bool wait) {
    DRAVO_DEBUGFUNC();
    uint32_t supported = 0;
    bool autoneg = false;
    const int32_t caps = dravo_get_link_capabilities(hw, &supported, &autoneg);
    if (caps != DRAVO_SUCCESS) return caps;
    // An empty mask is not an error here: both speed branches are passed over, nothing is
    // advertised and success is answered.
    speed &= supported;

    uint32_t link_speed = DRAVO_LINK_SPEED_UNKNOWN;
    bool link_up = false;
    bool tried_ten_gig = false;

    // The faster speed goes first. The module is switched and given 40 ms to settle before the MAC
    // is set up for that rate, and the link is checked after the laser flap.
    if (speed & DRAVO_LINK_SPEED_10GB_FULL) {
        tried_ten_gig = true;
        SelectRate(__func__, hw, DRAVO_LINK_SPEED_10GB_FULL);
        dravo_msec_delay(kRateSelectSettleMs);
        int32_t status = dravo_setup_mac_link(hw, DRAVO_LINK_SPEED_10GB_FULL, wait);
        if (status != DRAVO_SUCCESS) return status;
        dravo_flap_tx_laser(hw);
        status = CheckLinkRepeatedly(hw, kMultispeedTenGigChecks, &link_speed, &link_up);
        if (status != DRAVO_SUCCESS) return status;
        if (link_up) {
            // 1 Gb/s is recorded as well if it was asked for, although it was never tried: a
            // request for both that links at 10 Gb/s still advertises both.
            hw->phy.autoneg_advertised =
                DRAVO_LINK_SPEED_10GB_FULL | (speed & DRAVO_LINK_SPEED_1GB_FULL);
            return DRAVO_SUCCESS;
        }
    }

    // A request for 10 Gb/s alone ends here with success even without a link. This also stops the
    // recursion below after one level, since the repeat asks for 10 Gb/s alone.
    if (!(speed & DRAVO_LINK_SPEED_1GB_FULL)) {
        hw->phy.autoneg_advertised = speed & DRAVO_LINK_SPEED_10GB_FULL;
        return DRAVO_SUCCESS;
    }

    SelectRate(__func__, hw, DRAVO_LINK_SPEED_1GB_FULL);
    dravo_msec_delay(kRateSelectSettleMs);
    int32_t status = dravo_setup_mac_link(hw, DRAVO_LINK_SPEED_1GB_FULL, wait);
    if (status != DRAVO_SUCCESS) return status;
    dravo_flap_tx_laser(hw);
    status = CheckLinkRepeatedly(hw, 1, &link_speed, &link_up);
    if (status != DRAVO_SUCCESS) return status;

    status = DRAVO_SUCCESS;
    // Neither speed came up: 10 Gb/s once more, so the module ends at the faster rate.
    if (tried_ten_gig && !link_up) status = dravo_setup_mac_link_multispeed_fiber(hw, DRAVO_LINK_SPEED_10GB_FULL, wait);
    // Must come after the repeat, because the inner call stores 10 Gb/s alone in the same field.
    hw->phy.autoneg_advertised =
        tried_ten_gig ? DRAVO_LINK_SPEED_10GB_FULL | DRAVO_LINK_SPEED_1GB_FULL : DRAVO_LINK_SPEED_1GB_FULL;
    return status;
}

// Makes three attempts with all modes, then one without KR, and finally offers KR again. Success
// does not mean that a link is up; only a failing set-up or link check gives an error.
int32_t dravo_setup_mac_link_gearslip(dravo_hw* hw, uint32_t speed, bool wait) {
    DRAVO_DEBUGFUNC();
    // Read before the first attempt, because each set-up may rewrite the support bits that decide
    // about the downgrade further down.
    const uint32_t autoc = dravo_rd32(hw, DRAVO_AUTOC);
    hw->phy.autoneg_advertised =
        speed & (DRAVO_LINK_SPEED_10GB_FULL | DRAVO_LINK_SPEED_1GB_FULL | DRAVO_LINK_SPEED_100_FULL);
    // An earlier call that linked without KR leaves the flag set, so it is cleared for the first
    // attempts to offer KR again.
    hw->phy.gearslip_active = false;

    uint32_t link_speed = DRAVO_LINK_SPEED_UNKNOWN;
    bool link_up = false;
    auto linked = [&]() {
        if (link_speed == DRAVO_LINK_SPEED_1GB_FULL)
            dravo_debug("dravo_setup_mac_link_gearslip",
                        "Gearslip has downgraded the link speed from the maximum advertised\n");
        return DRAVO_SUCCESS;
    };

    for (uint32_t attempt = 0; attempt < kGearslipAttempts; ++attempt) {
        int32_t status = dravo_setup_mac_link_nerit(hw, speed, wait);
        if (status != DRAVO_SUCCESS) return status;
        status = CheckLinkRepeatedly(hw, kGearslipChecks, &link_speed, &link_up);
        if (status != DRAVO_SUCCESS) return status;
        if (link_up) return linked();
    }

    // A downgrade needs KR to drop and KX or KX4 to fall back on; without both, the call ends here
    // with no link.
    const bool kr = (autoc & DRAVO_AUTOC_KR_SUPP) != 0;
    const bool kx = (autoc & (DRAVO_AUTOC_KX_SUPP | DRAVO_AUTOC_KX4_SUPP)) != 0;
    if (!kr || !kx) return DRAVO_SUCCESS;

    // Drop KR, the fastest mode, and try once more.
    hw->phy.gearslip_active = true;
    int32_t status = dravo_setup_mac_link_nerit(hw, speed, wait);
    if (status != DRAVO_SUCCESS) return status;
    status = CheckLinkRepeatedly(hw, kGearslipDowngradeChecks, &link_speed, &link_up);
    if (status != DRAVO_SUCCESS) return status;
    if (link_up) return linked();

    // Cleared before the last set-up, which reads the flag, so that KR is offered again and a
    // partner that appears later is not held to the slower modes.
    hw->phy.gearslip_active = false;
    return dravo_setup_mac_link_nerit(hw, speed, wait);
}
