// Generic link and flow control of the gigabit shared code.
#include "mell_link.h"

#include <array>

#include "mell_api.h"
#include "mell_mac.h"
#include "mell_osdep.h"
#include "mell_phy_link.h"
#include "mell_phy_ops.h"

namespace {

// Brings a link up and keeps the MAC's pause settings in step with what both ends agreed.
// mell_setup_link_generic settles the requested mode, copies it to fc.current_mode, runs the
// group's media set-up and programs the pause registers. Later link checks call
// mell_config_fc_after_link_up_generic, which can replace current_mode with the negotiated result
// and force it into CTRL. On optical media, autoneg_failed and tx_config_word carry state between
// calls: a first miss sets the flag, a second forces the link, and the saved word lets negotiation
// resume.
constexpr uint16_t kLinkNvmFlowControlWord = 0x000F;
constexpr uint16_t kLinkNvmPortStride = 0x0040;     // MAC type 34: per-function copies of the word
constexpr uint16_t kLinkNvmFlowControlMask = 0x3000;
constexpr uint16_t kLinkNvmFlowControlTx = 0x2000;

// The IEEE 802.3x pause frame: its type and multicast address.
constexpr uint32_t kLinkPauseType = 0x8808;
// The six address bytes go in lowest first: the low register holds the first four (01, 80, C2,
// 00), with 0x01 in its bottom byte, and the high register the last two (00, 01).
constexpr uint32_t kLinkPauseAddressHigh = 0x0100;
constexpr uint32_t kLinkPauseAddressLow = 0x00C28001;

// Transmit configuration word by flow-control mode.
constexpr std::array<uint32_t, 4> kLinkTxConfigWord = {0x80000020, 0x800001A0, 0x80000120, 0x800001A0};

// Copper advertisement and partner ability (PHY registers 4 and 5).
constexpr uint16_t kLinkPhyPause = 0x0400;
constexpr uint16_t kLinkPhyAsymPause = 0x0800;
constexpr uint16_t kLinkPhyStatusAnComplete = 0x0020;
constexpr uint32_t kLinkPhyStatus = 1;
constexpr uint32_t kLinkPhyAdvertisement = 4;
constexpr uint32_t kLinkPhyPartnerAbility = 5;

// PCS advertisement and partner ability.
constexpr uint32_t kLinkPcsPause = 0x0080;
constexpr uint32_t kLinkPcsAsymPause = 0x0100;

// A ten-bit field starting at bit 12; the value 63 (0x3F) replaces it as a whole.
constexpr uint32_t kLinkTctlCollisionDistanceMask = 0x003FF000;
constexpr uint32_t kLinkTctlCollisionDistance = 0x3F << 12;

// The messages of the flow-control resolution name the function that resolves.
constexpr const char* kLinkFcFunction = "mell_config_fc_after_link_up_generic";

constexpr uint32_t kLinkPollTries = 50;
constexpr uint32_t kLinkPollDelayMs = 10;
constexpr uint32_t kLinkSerdesSettleUs = 10;

// The mode both ends' pause bits give, with the message that names it. `pause` and `asym` are the
// two ability bits as the advertisement and the partner's word carry them. The copper path takes
// both asymmetric cases; the PCS path is the same table.
uint32_t LinkResolveFc(mell_hw* hw, uint32_t own, uint32_t partner, uint32_t pause, uint32_t asym) {
    // With the copper bits 0x0400 and 0x0800, own 0x0C00 against partner 0x0800 gives receive
    // pause only, own 0x0800 against partner 0x0C00 gives transmit pause only, and own 0x0400
    // against partner 0x0800 gives none.
    const uint32_t both = pause | asym;
    uint32_t mode = mell_fc_none;
    if ((own & pause) != 0 && (partner & pause) != 0) {
        // When both ends offer symmetric pause, the requested mode decides whether this end may
        // also send pause frames; any request other than full gives receive only.
        mode = hw->fc.requested_mode == mell_fc_full ? mell_fc_full : mell_fc_rx_pause;
    } else if ((own & both) == both && (partner & both) == asym) {
        mode = mell_fc_rx_pause;
    } else if ((own & both) == asym && (partner & both) == both) {
        mode = mell_fc_tx_pause;
    }
    return mode;
}

void LinkLogFcMode(uint32_t mode) {
    switch (mode) {
        case mell_fc_full: mell_debug(kLinkFcFunction, "Flow Control = FULL.\n"); break;
        case mell_fc_rx_pause:
            mell_debug(kLinkFcFunction, "Flow Control = Rx PAUSE frames only.\n");
            break;
        case mell_fc_tx_pause:
            mell_debug(kLinkFcFunction, "Flow Control = Tx PAUSE frames only.\n");
            break;
        default: mell_debug(kLinkFcFunction, "Flow Control = NONE.\n"); break;
    }
}

// A failure is logged under the resolver's name and still goes back to the caller.
mell_result LinkForceMacFc(mell_hw* hw) {
    const mell_result ret = mell_force_mac_fc_generic(hw);
    if (ret != MELL_SUCCESS) mell_debug(kLinkFcFunction, "Error forcing flow control settings\n");
    return ret;
}

// Resolves pause from PHY registers 4 and 5 and forces the result into the MAC. Until negotiation
// is complete it returns success and leaves current_mode as it was.
mell_result LinkFcAfterCopperAutoneg(mell_hw* hw) {
    uint16_t status = 0;
    mell_result ret = mell_read_phy_reg(hw, kLinkPhyStatus, &status);
    // The status register is read twice and only the second value is used: IEEE 802.3 defines
    // latching bits in it, and the first read releases what they had held.
    if (ret == MELL_SUCCESS) ret = mell_read_phy_reg(hw, kLinkPhyStatus, &status);
    if (ret != MELL_SUCCESS) return ret;
    if ((status & kLinkPhyStatusAnComplete) == 0) {
        mell_debug(kLinkFcFunction, "Copper PHY and Auto Neg has not completed.\n");
        return MELL_SUCCESS;
    }
    uint16_t own = 0;
    uint16_t partner = 0;
    ret = mell_read_phy_reg(hw, kLinkPhyAdvertisement, &own);
    if (ret == MELL_SUCCESS) ret = mell_read_phy_reg(hw, kLinkPhyPartnerAbility, &partner);
    if (ret != MELL_SUCCESS) return ret;
    hw->fc.current_mode = LinkResolveFc(hw, own, partner, kLinkPhyPause, kLinkPhyAsymPause);
    LinkLogFcMode(hw->fc.current_mode);

    uint16_t speed = 0;
    uint16_t duplex = 0;
    ret = mell_get_link_up_info(hw, &speed, &duplex);
    if (ret != MELL_SUCCESS) {
        mell_debug(kLinkFcFunction, "Error getting link speed and duplex\n");
        return ret;
    }
    // Pause frames need a full-duplex link, so half duplex discards the mode resolved above, and
    // this has to happen before the mode is forced into the MAC.
    if (duplex == MELL_HALF_DUPLEX) hw->fc.current_mode = mell_fc_none;
    return LinkForceMacFc(hw);
}

// The serdes counterpart of the copper path, with both ability words taken from PCS registers and
// no duplex check. Here too, unfinished negotiation is a success that leaves current_mode alone.
mell_result LinkFcAfterPcsAutoneg(mell_hw* hw) {
    if ((mell_read_reg(hw, MELL_PCS_LSTAT) & MELL_PCS_LSTAT_AN_COMPLETE) == 0) {
        mell_debug(kLinkFcFunction, "PCS Auto Neg has not completed.\n");
        return MELL_SUCCESS;
    }
    const uint32_t own = mell_read_reg(hw, MELL_PCS_ANADV);
    const uint32_t partner = mell_read_reg(hw, MELL_PCS_LPAB);
    hw->fc.current_mode = LinkResolveFc(hw, own, partner, kLinkPcsPause, kLinkPcsAsymPause);
    LinkLogFcMode(hw->fc.current_mode);
    mell_write_reg(hw, MELL_PCS_LCTL, mell_read_reg(hw, MELL_PCS_LCTL) | MELL_PCS_LCTL_FORCE_FC);
    return LinkForceMacFc(hw);
}

// The partner sends no configuration: autonegotiation off, link forced up at full duplex, flow
// control as configured.
mell_result LinkForceWithoutConfig(mell_hw* hw, uint32_t ctrl, const char* function) {
    mell_debug(function, "NOT Rx'ing /C/, disable AutoNeg and force link.\n");
    // Only the register loses the negotiation bit; mac.tx_config_word stays whole, so
    // LinkResumeAutoneg can restore it later.
    mell_write_reg(hw, MELL_TXCW, hw->mac.tx_config_word & ~MELL_TXCW_ANE);
    mell_write_reg(hw, MELL_CTRL, ctrl | MELL_CTRL_FD | MELL_CTRL_SLU);
    // Both callers arrive with autoneg_failed set, which on fiber and internal serdes makes this
    // call force the configured mode.
    const mell_result ret = mell_config_fc_after_link_up_generic(hw);
    if (ret != MELL_SUCCESS) mell_debug(function, "Error configuring flow control\n");
    return ret;
}

// The partner's configuration came back: autonegotiation on again, the forced link released.
void LinkResumeAutoneg(mell_hw* hw, uint32_t ctrl, const char* function) {
    mell_debug(function, "Rx'ing /C/, enable AutoNeg and stop forcing link.\n");
    mell_write_reg(hw, MELL_TXCW, hw->mac.tx_config_word);
    // Only the link-up bit is taken out of the value the caller read on entry; the other CTRL bits
    // go back as they were.
    mell_write_reg(hw, MELL_CTRL, ctrl & ~MELL_CTRL_SLU);
    hw->mac.serdes_has_link = 1;
}

}  // namespace

// ---- flow control ----

mell_result mell_set_default_fc_generic(mell_hw* hw) {
    MELL_DEBUGFUNC();
    uint16_t offset = kLinkNvmFlowControlWord;
    if (hw->mac.type == mell_pondo && hw->bus.func != 0) {
        // Function 1 reads word 0x0F + 0x40 + 0x40 = 0x8F and function 2 reads 0xCF; function 0
        // and the other MAC types use 0x0F.
        offset = static_cast<uint16_t>(kLinkNvmFlowControlWord + kLinkNvmPortStride + kLinkNvmPortStride * hw->bus.func);
    }
    uint16_t word = 0;
    const mell_result ret = mell_read_nvm(hw, offset, 1, &word);
    if (ret != MELL_SUCCESS) {
        // The request gets a definite value even on a read error, so a later
        // mell_setup_link_generic no longer finds the default and does not repeat the read.
        hw->fc.requested_mode = mell_fc_full;
        return ret;
    }
    const uint16_t bits = word & kLinkNvmFlowControlMask;
    if (bits == 0) {
        hw->fc.requested_mode = mell_fc_none;
    } else if (bits == kLinkNvmFlowControlTx) {
        hw->fc.requested_mode = mell_fc_tx_pause;
    } else {
        // Reached for the two remaining values of the field, 0x1000 and 0x3000.
        hw->fc.requested_mode = mell_fc_full;
    }
    return MELL_SUCCESS;
}

// Settles the flow-control mode, sets up the media and only then writes the pause registers; an
// error on the way returns before those writes.
mell_result mell_setup_link_generic(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // A blocked PHY reset is not an error: link and flow control are left as they are and success
    // is returned. An empty slot counts as not blocked.
    if (hw->phy.ops.check_reset_block != nullptr && hw->phy.ops.check_reset_block(hw) != MELL_SUCCESS) {
        return MELL_SUCCESS;
    }
    // Only an unset request is filled in; a mode chosen by the caller is kept. Frusk takes full
    // without reading the NVM.
    if (hw->fc.requested_mode == mell_fc_default) {
        if (hw->mac.type == mell_frusk) {
            hw->fc.requested_mode = mell_fc_full;
        } else {
            const mell_result ret = mell_set_default_fc_generic(hw);
            if (ret != MELL_SUCCESS) return ret;
        }
    }
    // Has to come before the media set-up, since mell_commit_fc_settings_generic builds its word
    // from current_mode. requested_mode stays as it is, because LinkResolveFc consults it again
    // after negotiation.
    hw->fc.current_mode = hw->fc.requested_mode;
    mell_debug(__func__, "After fix-ups FlowControl is now = %x\n", static_cast<unsigned>(hw->fc.current_mode));

    // An empty slot means the group has no media set-up: not something to report as done.
    if (hw->mac.ops.setup_media_link == nullptr) return MELL_ERR_CONFIG;
    const mell_result ret = hw->mac.ops.setup_media_link(hw);
    if (ret != MELL_SUCCESS) return ret;

    mell_debug(__func__, "Initializing the Flow Control address, type and timer regs\n");
    mell_write_reg(hw, MELL_FCT, kLinkPauseType);
    mell_write_reg(hw, MELL_FCAH, kLinkPauseAddressHigh);
    mell_write_reg(hw, MELL_FCAL, kLinkPauseAddressLow);
    mell_write_reg(hw, MELL_FCTTV, hw->fc.pause_time);
    return mell_set_fc_watermarks_generic(hw);
}

mell_result mell_set_fc_watermarks_generic(mell_hw* hw) {
    MELL_DEBUGFUNC();
    uint32_t low = 0;
    uint32_t high = 0;
    // The water marks matter only when this end sends pause frames; otherwise both registers are
    // written as zero. The mode is tested as a bit mask, not for equality.
    if ((hw->fc.current_mode & mell_fc_tx_pause) != 0) {
        low = hw->fc.low_water;
        if (hw->fc.send_xon != 0) low |= MELL_FCRTL_XONE;
        high = hw->fc.high_water;
    }
    mell_write_reg(hw, MELL_FCRTL, low);
    mell_write_reg(hw, MELL_FCRTH, high);
    return MELL_SUCCESS;
}

// Turns current_mode into the transmit configuration word and keeps a copy in mac.tx_config_word,
// from which the forced and resumed links are built. An invalid mode changes neither the register
// nor the copy.
mell_result mell_commit_fc_settings_generic(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (hw->fc.current_mode >= kLinkTxConfigWord.size()) {
        mell_debug(__func__, "Flow control param set incorrectly\n");
        return MELL_ERR_CONFIG;
    }
    // The mode is the index, hence the range check above. Entries 1 and 3 are equal, so the word
    // alone does not tell the partner which of these two modes is set.
    const uint32_t txcw = kLinkTxConfigWord[hw->fc.current_mode];
    mell_write_reg(hw, MELL_TXCW, txcw);
    hw->mac.tx_config_word = txcw;
    return MELL_SUCCESS;
}

mell_result mell_force_mac_fc_generic(mell_hw* hw) {
    MELL_DEBUGFUNC();
    uint32_t ctrl = mell_read_reg(hw, MELL_CTRL);
    mell_debug(__func__, "hw->fc.current_mode = %u\n", static_cast<unsigned>(hw->fc.current_mode));
    // Both enable bits are cleared first, so a direction enabled earlier does not survive a change
    // of mode. An unknown mode returns before CTRL is written.
    ctrl &= ~(MELL_CTRL_RFCE | MELL_CTRL_TFCE);
    switch (hw->fc.current_mode) {
        case mell_fc_none: break;
        case mell_fc_rx_pause: ctrl |= MELL_CTRL_RFCE; break;
        case mell_fc_tx_pause: ctrl |= MELL_CTRL_TFCE; break;
        case mell_fc_full: ctrl |= MELL_CTRL_RFCE | MELL_CTRL_TFCE; break;
        default: mell_debug(__func__, "Flow control param set incorrectly\n"); return MELL_ERR_CONFIG;
    }
    mell_write_reg(hw, MELL_CTRL, ctrl);
    return MELL_SUCCESS;
}

mell_result mell_config_fc_after_link_up_generic(mell_hw* hw) {
    MELL_DEBUGFUNC();
    const uint32_t media = hw->phy.media_type;
    const bool optical = media == mell_media_type_fiber || media == mell_media_type_internal_serdes;
    // Fiber and serdes are forced only after negotiation has failed, copper only while it has not.
    // With mac.autoneg off, this is the whole job; with it on, the copper setting is replaced
    // below once the partner's abilities are known.
    const bool forced = hw->mac.autoneg_failed != 0 ? optical : media == mell_media_type_copper;
    if (forced) {
        const mell_result ret = LinkForceMacFc(hw);
        if (ret != MELL_SUCCESS) return ret;
    }
    if (hw->mac.autoneg == 0) return MELL_SUCCESS;
    if (media == mell_media_type_copper) return LinkFcAfterCopperAutoneg(hw);
    if (media == mell_media_type_internal_serdes) return LinkFcAfterPcsAutoneg(hw);
    // Plain fiber ends here: it has no ability words to resolve in this function.
    return MELL_SUCCESS;
}

// ---- link checks and set-up ----

mell_result mell_check_for_copper_link_generic(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // This flag keeps repeated calls cheap: nothing is read until it is set again. It is cleared
    // only once a link is seen, so a link that stays down is looked at on each call.
    if (hw->mac.link_check_pending == 0) return MELL_SUCCESS;
    bool link = false;
    mell_result ret = mell_phy_has_link_generic(hw, 1, 0, &link);
    if (ret != MELL_SUCCESS) return ret;
    if (!link) return MELL_SUCCESS;
    hw->mac.link_check_pending = 0;
    // The result is dropped, so a failed downshift check does not stop the link from being
    // configured.
    static_cast<void>(mell_check_downshift_generic(hw));
    // With negotiation off there is nothing to resolve. The error comes back although the link is
    // up, so it must not be taken for a lost link.
    if (hw->mac.autoneg == 0) return MELL_ERR_CONFIG;
    mell_config_collision_dist(hw);
    ret = mell_config_fc_after_link_up_generic(hw);
    if (ret != MELL_SUCCESS) mell_debug(__func__, "Error configuring flow control\n");
    return ret;
}

// Forces the link when there is a signal but neither link nor configuration from the partner, and
// returns to negotiation when configuration arrives while the link is forced.
mell_result mell_check_for_fiber_link_generic(mell_hw* hw) {
    MELL_DEBUGFUNC();
    const uint32_t ctrl = mell_read_reg(hw, MELL_CTRL);
    const uint32_t status = mell_read_reg(hw, MELL_STATUS);
    const uint32_t rxcw = mell_read_reg(hw, MELL_RXCW);
    if ((ctrl & MELL_CTRL_SIGNAL) != 0 && (status & MELL_STATUS_LU) == 0 && (rxcw & MELL_RXCW_C) == 0) {
        // The first miss only sets the flag, which gives negotiation until the next call; a
        // further miss forces the link.
        if (hw->mac.autoneg_failed == 0) {
            hw->mac.autoneg_failed = 1;
            return MELL_SUCCESS;
        }
        return LinkForceWithoutConfig(hw, ctrl, __func__);
    }
    if ((ctrl & MELL_CTRL_SLU) != 0 && (rxcw & MELL_RXCW_C) != 0) LinkResumeAutoneg(hw, ctrl, __func__);
    return MELL_SUCCESS;
}

// Unlike the fiber check, this one does not ask for a signal, and it keeps serdes_has_link
// current. ctrl and status are the values from entry, while rxcw is read again after a short wait
// before sync is judged.
mell_result mell_check_for_serdes_link_generic(mell_hw* hw) {
    MELL_DEBUGFUNC();
    const uint32_t ctrl = mell_read_reg(hw, MELL_CTRL);
    const uint32_t status = mell_read_reg(hw, MELL_STATUS);
    uint32_t rxcw = mell_read_reg(hw, MELL_RXCW);
    if ((status & MELL_STATUS_LU) == 0 && (rxcw & MELL_RXCW_C) == 0) {
        if (hw->mac.autoneg_failed == 0) {
            hw->mac.autoneg_failed = 1;
            return MELL_SUCCESS;
        }
        // Forcing clears the negotiation bit in TXCW, so the last block is skipped and
        // serdes_has_link is left for the next call to judge.
        const mell_result ret = LinkForceWithoutConfig(hw, ctrl, __func__);
        if (ret != MELL_SUCCESS) return ret;
    } else if ((ctrl & MELL_CTRL_SLU) != 0 && (rxcw & MELL_RXCW_C) != 0) {
        LinkResumeAutoneg(hw, ctrl, __func__);
    } else if ((mell_read_reg(hw, MELL_TXCW) & MELL_TXCW_ANE) == 0) {
        // Negotiation is off here, so the link is a forced one and the receiver's state decides.
        // In sync but with invalid codewords, neither branch below runs and serdes_has_link keeps
        // its value.
        mell_usec_delay(kLinkSerdesSettleUs);
        rxcw = mell_read_reg(hw, MELL_RXCW);
        if ((rxcw & MELL_RXCW_SYNCH) == 0) {
            hw->mac.serdes_has_link = 0;
            mell_debug(__func__, "SERDES: Link down - force failed.\n");
        } else if ((rxcw & MELL_RXCW_IV) == 0) {
            hw->mac.serdes_has_link = 1;
            mell_debug(__func__, "SERDES: Link up - forced.\n");
        }
    }
    // TXCW is read again because the branches above may have turned negotiation off or on. After a
    // resume, this block can overrule the serdes_has_link that LinkResumeAutoneg has just set.
    if ((mell_read_reg(hw, MELL_TXCW) & MELL_TXCW_ANE) != 0) {
        if ((status & MELL_STATUS_LU) != 0) {
            mell_usec_delay(kLinkSerdesSettleUs);
            rxcw = mell_read_reg(hw, MELL_RXCW);
            if ((rxcw & MELL_RXCW_SYNCH) == 0) {
                hw->mac.serdes_has_link = 0;
                mell_debug(__func__, "SERDES: Link down - no sync.\n");
            } else if ((rxcw & MELL_RXCW_IV) != 0) {
                hw->mac.serdes_has_link = 0;
                mell_debug(__func__, "SERDES: Link down - invalid codewords detected in autoneg.\n");
            } else {
                hw->mac.serdes_has_link = 1;
                mell_debug(__func__, "SERDES: Link up - autoneg completed successfully.\n");
            }
        } else {
            hw->mac.serdes_has_link = 0;
            mell_debug(__func__, "SERDES: Link down - autoneg failed\n");
        }
    }
    return MELL_SUCCESS;
}

// The configuration word goes to TXCW before link reset is released, so negotiation starts with
// the right pause bits. An invalid flow-control mode returns with the link reset bit untouched.
mell_result mell_setup_fiber_serdes_link_generic(mell_hw* hw) {
    MELL_DEBUGFUNC();
    uint32_t ctrl = mell_read_reg(hw, MELL_CTRL);
    mell_config_collision_dist(hw);
    const mell_result ret = mell_commit_fc_settings_generic(hw);
    if (ret != MELL_SUCCESS) return ret;

    mell_debug(__func__, "Auto-negotiation enabled\n");
    ctrl &= ~MELL_CTRL_LRST;
    mell_write_reg(hw, MELL_CTRL, ctrl);
    mell_write_flush(hw);
    mell_msec_delay(1);

    // Internal serdes skips the signal test. On other media a missing signal returns success at
    // once, which saves the half-second poll.
    if (hw->phy.media_type != mell_media_type_internal_serdes &&
        (mell_read_reg(hw, MELL_CTRL) & MELL_CTRL_SIGNAL) == 0) {
        mell_debug(__func__, "No signal detected\n");
        return MELL_SUCCESS;
    }
    return mell_poll_fiber_serdes_link_generic(hw);
}

// Waits up to 50 * 10 ms = 500 ms for link-up and then falls back to the link check, so success
// can also mean that the link was forced.
mell_result mell_poll_fiber_serdes_link_generic(mell_hw* hw) {
    MELL_DEBUGFUNC();
    for (uint32_t i = 0; i < kLinkPollTries; ++i) {
        mell_msec_delay(kLinkPollDelayMs);
        if ((mell_read_reg(hw, MELL_STATUS) & MELL_STATUS_LU) != 0) {
            hw->mac.autoneg_failed = 0;
            mell_debug(__func__, "Valid Link Found\n");
            return MELL_SUCCESS;
        }
    }
    mell_debug(__func__, "Never got a valid link from auto-neg!!!\n");
    // With the flag already set, the fiber and serdes checks above force the link on this call
    // instead of just recording a first miss. It returns to 0 if the check succeeds and stays 1 on
    // an error.
    hw->mac.autoneg_failed = 1;
    const mell_result ret = mell_check_for_link(hw);
    if (ret != MELL_SUCCESS) {
        mell_debug(__func__, "Error while checking for link\n");
        return ret;
    }
    hw->mac.autoneg_failed = 0;
    return MELL_SUCCESS;
}

// ---- speed, duplex and collision distance ----

mell_result mell_get_speed_and_duplex_copper_generic(mell_hw* hw, uint16_t* speed, uint16_t* duplex) {
    MELL_DEBUGFUNC();
    mell_speed_and_duplex_from_status(hw, __func__, speed, duplex);
    return MELL_SUCCESS;
}

// With neither the 1000 nor the 100 bit set the speed is reported as 10, so the answer means
// something only while the link is up. The log lines carry the caller's name from `function`.
void mell_speed_and_duplex_from_status(mell_hw* hw, const char* function, uint16_t* speed, uint16_t* duplex) {
    const uint32_t status = mell_read_reg(hw, MELL_STATUS);
    if ((status & MELL_STATUS_SPEED_1000) != 0) {
        // A 2.5 Gb/s link is recognised by both speed bits together: the 2500 bit is looked at
        // only once the 1000 bit is set, and only on Frusk.
        if (hw->mac.type == mell_frusk && (status & MELL_STATUS_SPEED_2500) != 0) {
            *speed = 2500;
            mell_debug(function, "2500 Mbs, ");
        } else {
            *speed = 1000;
            mell_debug(function, "1000 Mbs, ");
        }
    } else if ((status & MELL_STATUS_SPEED_100) != 0) {
        *speed = 100;
        mell_debug(function, "100 Mbs, ");
    } else {
        *speed = 10;
        mell_debug(function, "10 Mbs, ");
    }
    if ((status & MELL_STATUS_FD) != 0) {
        *duplex = MELL_FULL_DUPLEX;
        mell_debug(function, "Full Duplex\n");
    } else {
        *duplex = MELL_HALF_DUPLEX;
        mell_debug(function, "Half Duplex\n");
    }
}

// The answer is fixed and no register is read, so it says nothing about whether the link is up.
mell_result mell_get_speed_and_duplex_fiber_serdes_generic(mell_hw* /*hw*/, uint16_t* speed, uint16_t* duplex) {
    MELL_DEBUGFUNC();
    *speed = 1000;
    *duplex = MELL_FULL_DUPLEX;
    return MELL_SUCCESS;
}

void mell_config_collision_dist_generic(mell_hw* hw) {
    MELL_DEBUGFUNC();
    uint32_t tctl = mell_read_reg(hw, MELL_TCTL);
    // Clearing the whole field first keeps old distance bits from mixing with the new value; the
    // rest of TCTL is written back unchanged.
    tctl = (tctl & ~kLinkTctlCollisionDistanceMask) | kLinkTctlCollisionDistance;
    mell_write_reg(hw, MELL_TCTL, tctl);
    mell_write_flush(hw);
}
