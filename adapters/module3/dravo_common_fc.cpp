// IEEE 802.3x pause of the 10G MACs. The requested mode is advertised on the port's medium (the 1G
// PCS for fibre, the auto-negotiation control for backplane, the PHY's advertisement for copper); after
// auto-negotiation both sides' words decide the current mode; enabling programs that mode, the
// per-class receive thresholds and the pause timers.
#include "dravo_common_fc.h"

#include "dravo_api.h"
#include "dravo_common.h"
#include "dravo_common_led.h"
#include "dravo_common_units.h"
#include "dravo_osdep.h"
#include "dravo_phy.h"
#include "kopdeviceids.h"

namespace {

// The protected auto-negotiation control access has no call of its own; an empty slot answers as one.
bool IsFiberMedia(uint32_t media) {
    return media == DRAVO_MEDIA_FIBER || media == DRAVO_MEDIA_FIBER_FIXED || media == DRAVO_MEDIA_FIBER_QSFP;
}

// `word` with the symmetric and asymmetric pause bits set as `mode` advertises them.
uint32_t AdvertisePause(uint32_t word, uint32_t mode, uint32_t sym, uint32_t asym) {
    // Receive-only pause has no bit pair of its own, so it is advertised just like full;
    // dravo_negotiate_fc later tells the two apart by the requested mode. Only the two pause bits
    // change, the rest of `word` is kept.
    switch (mode) {
    case DRAVO_FC_NONE:
        return word & ~(sym | asym);
    case DRAVO_FC_TX_PAUSE:
        return (word | asym) & ~sym;
    default:  // receive pause and full
        return word | sym | asym;
    }
}

}  // namespace

// Puts the requested pause mode into the word the port's medium advertises and writes it back. It
// does not settle the current mode; that is left to dravo_fc_autoneg.
int32_t dravo_setup_fc_generic(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    dravo_fc_info& fc = hw->fc;
    // Receive pause would be advertised with the same bits as full, which promises more than was
    // asked for, so strict mode refuses it.
    if (fc.strict_ieee && fc.requested_mode == DRAVO_FC_RX_PAUSE) {
        dravo_debug(__func__, "dravo_fc_rx_pause not valid in strict IEEE mode\n\n");
        return DRAVO_ERR_INVALID_LINK_SETTINGS;
    }
    // The replacement is stored, so the negotiation and its fallback also see full as the
    // requested mode.
    if (fc.requested_mode == DRAVO_FC_DEFAULT) fc.requested_mode = DRAVO_FC_FULL;

    const uint32_t media = hw->phy.media_type;
    // Words that do not belong to the medium stay 0. The pause bits are worked into the three
    // words alike below, and the checks before the writes decide which of them reach the hardware.
    uint32_t pcs = 0;
    uint32_t autoc = 0;
    uint16_t copper = 0;
    bool locked = false;
    if (IsFiberMedia(media)) {
        pcs = dravo_rd32(hw, DRAVO_PCS1GANA);
    } else if (media == DRAVO_MEDIA_COPPER) {
        static_cast<void>(dravo_read_phy_reg(hw, DRAVO_MDIO_AUTO_NEG_ADVT, DRAVO_MDIO_AUTO_NEG_DEV_TYPE, &copper));
    } else if (media == DRAVO_MEDIA_BACKPLANE) {
        // `locked` is filled in here and has to be passed on to the matching
        // dravo_prot_autoc_write.
        const int32_t status = dravo_prot_autoc_read(hw, &locked, &autoc);
        if (status != DRAVO_SUCCESS) return status;
        pcs = dravo_rd32(hw, DRAVO_PCS1GANA);
    }

    const uint32_t mode = fc.requested_mode;
    // AdvertisePause takes whatever is neither none nor transmit as receive or full, so a value
    // beyond full has to be turned away before it is called.
    if (mode > DRAVO_FC_FULL) {
        dravo_debug(__func__, "Flow control param set incorrectly\n\n");
        return DRAVO_ERR_CONFIG;
    }
    pcs = AdvertisePause(pcs, mode, DRAVO_PCS1GANA_SYM_PAUSE, DRAVO_PCS1GANA_ASM_PAUSE);
    autoc = AdvertisePause(autoc, mode, DRAVO_AUTOC_SYM_PAUSE, DRAVO_AUTOC_ASM_PAUSE);
    copper = static_cast<uint16_t>(AdvertisePause(copper, mode, DRAVO_TAF_SYM_PAUSE, DRAVO_TAF_ASM_PAUSE));

    // Only the older generations advertise through the 1G PCS.
    uint32_t link_control = 0;
    // A range test on the enumerators, so it depends on their order in the MAC type list.
    if (hw->mac.type >= dravo_mac_olvan && hw->mac.type <= dravo_mac_nerit_vf) {
        dravo_wr32(hw, DRAVO_PCS1GANA, pcs);
        link_control = dravo_rd32(hw, DRAVO_PCS1GLCTL);
        // Strict mode switches the 1G auto-negotiation timeout off; otherwise the bit stays as it
        // was read.
        if (fc.strict_ieee) link_control &= ~DRAVO_PCS1GLCTL_AN_1G_TIMEOUT_EN;
        dravo_wr32(hw, DRAVO_PCS1GLCTL, link_control);
        dravo_debug(__func__, "Set up FC; PCS1GLCTL = 0x%08X\n", link_control);
    }

    if (media == DRAVO_MEDIA_BACKPLANE) {
        // The restart bit makes the port negotiate again, since the partner would not see the new
        // pause bits otherwise.
        const int32_t status = dravo_prot_autoc_write(hw, autoc | DRAVO_AUTOC_AN_RESTART, locked);
        if (status != DRAVO_SUCCESS) return status;
    } else if (media == DRAVO_MEDIA_COPPER && dravo_device_supports_autoneg_fc(hw)) {
        static_cast<void>(
            dravo_write_phy_reg(hw, DRAVO_MDIO_AUTO_NEG_ADVT, DRAVO_MDIO_AUTO_NEG_DEV_TYPE, copper));
    }
    // Stays 0 in this message for MAC types that skipped the PCS block above.
    dravo_debug(__func__, "Set up FC; PCS1GLCTL = 0x%08X\n", link_control);
    return DRAVO_SUCCESS;
}

// Resolves both sides' pause bits into the current mode. The masks are passed separately for each
// side because the backplane registers hold the partner's bits under other masks than the local
// ones. On failure the current mode is untouched, and dravo_fc_autoneg sets the fallback.
int32_t dravo_negotiate_fc(dravo_hw* hw, uint32_t local, uint32_t partner, uint32_t local_sym, uint32_t local_asym,
                           uint32_t partner_sym, uint32_t partner_asym) {
    // A word of 0 means that nothing was advertised or read, which is different from advertising
    // no pause, so it is reported as not negotiated instead of as mode none.
    if (local == 0 || partner == 0) {
        dravo_debug(__func__,
                    "Local or link partner's advertised flow control settings are NULL. Local: %x, link partner: "
                    "%x\n\n",
                    local, partner);
        return DRAVO_ERR_FC_NOT_NEGOTIATED;
    }
    const bool lsym = (local & local_sym) != 0, lasym = (local & local_asym) != 0;
    const bool psym = (partner & partner_sym) != 0, pasym = (partner & partner_asym) != 0;
    dravo_fc_info& fc = hw->fc;
    if (lsym && psym) {
        // Both sides offer symmetric pause. If full was not what was asked for, the symmetric bit
        // was advertised on behalf of receive pause, so only receiving is turned on.
        if (fc.requested_mode == DRAVO_FC_FULL) {
            fc.current_mode = DRAVO_FC_FULL;
            dravo_debug(__func__, "Flow Control = FULL.\n");
        } else {
            fc.current_mode = DRAVO_FC_RX_PAUSE;
            dravo_debug(__func__, "Flow Control=RX PAUSE frames only\n");
        }
    } else if (!lsym && lasym && psym && pasym) {
        // The local side offers only to send pause frames, and the partner, with both bits set, is
        // willing to receive them.
        fc.current_mode = DRAVO_FC_TX_PAUSE;
        dravo_debug(__func__, "Flow Control = TX PAUSE frames only.\n");
    } else if (lsym && lasym && !psym && pasym) {
        // The mirror case: the partner offers only to send, and the local side advertised that it
        // can receive.
        fc.current_mode = DRAVO_FC_RX_PAUSE;
        dravo_debug(__func__, "Flow Control = RX PAUSE frames only.\n");
    } else {
        // Any other pairing has no common ground, for example a local asymmetric bit alone against
        // a partner's symmetric bit alone.
        fc.current_mode = DRAVO_FC_NONE;
        dravo_debug(__func__, "Flow Control = NONE.\n");
    }
    return DRAVO_SUCCESS;
}

// Meant for a 1G fibre link, the only fibre speed at which dravo_fc_autoneg calls it. The complete
// bit alone is not enough, as the timed-out bit also rules the result out.
int32_t dravo_fc_autoneg_fiber(dravo_hw* hw) {
    const uint32_t status = dravo_rd32(hw, DRAVO_PCS1GLSTA);
    if (!(status & DRAVO_PCS1GLSTA_AN_COMPLETE) || (status & DRAVO_PCS1GLSTA_AN_TIMED_OUT)) {
        dravo_debug(__func__, "Auto-Negotiation did not complete or timed out\n");
        return DRAVO_ERR_FC_NOT_NEGOTIATED;
    }
    const uint32_t local = dravo_rd32(hw, DRAVO_PCS1GANA);
    const uint32_t partner = dravo_rd32(hw, DRAVO_PCS1GANLP);
    return dravo_negotiate_fc(hw, local, partner, DRAVO_PCS1GANA_SYM_PAUSE, DRAVO_PCS1GANA_ASM_PAUSE,
                              DRAVO_PCS1GANA_SYM_PAUSE, DRAVO_PCS1GANA_ASM_PAUSE);
}

int32_t dravo_fc_autoneg_backplane(dravo_hw* hw) {
    if (!(dravo_rd32(hw, DRAVO_LINKS) & DRAVO_LINKS_KX_AN_COMP)) {
        dravo_debug(__func__, "Auto-Negotiation did not complete\n");
        return DRAVO_ERR_FC_NOT_NEGOTIATED;
    }
    // This MAC type has a further status bit for the partner; without it the partner's word would
    // say nothing about pause.
    if (hw->mac.type == dravo_mac_nerit && !(dravo_rd32(hw, DRAVO_LINKS2) & DRAVO_LINKS2_AN_SUPPORTED)) {
        dravo_debug(__func__, "Link partner is not AN enabled\n");
        return DRAVO_ERR_FC_NOT_NEGOTIATED;
    }
    const uint32_t local = dravo_rd32(hw, DRAVO_AUTOC);
    // The partner's word comes from another register with its own bit masks, hence the two
    // different mask pairs in the call.
    const uint32_t partner = dravo_rd32(hw, DRAVO_ANLP1);
    return dravo_negotiate_fc(hw, local, partner, DRAVO_AUTOC_SYM_PAUSE, DRAVO_AUTOC_ASM_PAUSE, DRAVO_ANLP1_SYM_PAUSE,
                              DRAVO_ANLP1_ASM_PAUSE);
}

int32_t dravo_fc_autoneg_copper(dravo_hw* hw) {
    // Both start at 0, so if a read leaves its word unset, dravo_negotiate_fc finds a 0 and
    // reports that nothing was negotiated.
    uint16_t local = 0;
    uint16_t partner = 0;
    static_cast<void>(dravo_read_phy_reg(hw, DRAVO_MDIO_AUTO_NEG_ADVT, DRAVO_MDIO_AUTO_NEG_DEV_TYPE, &local));
    static_cast<void>(dravo_read_phy_reg(hw, DRAVO_MDIO_AUTO_NEG_LP, DRAVO_MDIO_AUTO_NEG_DEV_TYPE, &partner));
    return dravo_negotiate_fc(hw, local, partner, DRAVO_TAF_SYM_PAUSE, DRAVO_TAF_ASM_PAUSE, DRAVO_TAF_SYM_PAUSE,
                              DRAVO_TAF_ASM_PAUSE);
}

// Answers by medium: fibre depends on the link as well as the device, copper devices have to be
// listed as capable, and backplane devices count as capable unless listed otherwise.
bool dravo_device_supports_autoneg_fc(dravo_hw* hw) {
    const uint32_t media = hw->phy.media_type;
    if (IsFiberMedia(media)) {
        if (dravo_device_has_role(hw, KOP_DRAVO_ROLE_NO_FIBER_FC_AUTONEG)) return false;
        uint32_t speed = 0;
        bool link_up = false;
        static_cast<void>(dravo_check_link(hw, &speed, &link_up, 0));
        // Only a link that is up at a speed other than 1G rules fibre out; with the link down the
        // speed is not settled yet, so the answer is yes.
        return !link_up || speed == DRAVO_LINK_SPEED_1GB_FULL;
    }
    if (media == DRAVO_MEDIA_COPPER) return dravo_device_has_role(hw, KOP_DRAVO_ROLE_COPPER_FC_AUTONEG);
    if (media == DRAVO_MEDIA_BACKPLANE) return !dravo_device_has_role(hw, KOP_DRAVO_ROLE_NO_BACKPLANE_FC_AUTONEG);
    return false;
}

// Tries to negotiate over the medium in use and always leaves a current mode behind: the
// negotiated one, or the requested one when negotiation is off, impossible or failed.
void dravo_fc_autoneg(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    dravo_fc_info& fc = hw->fc;
    // Starts as not negotiated, so the paths below that make no attempt (disabled, link down,
    // fibre not at 1G, another medium) end in the fallback without further code.
    int32_t status = DRAVO_ERR_FC_NOT_NEGOTIATED;
    if (fc.disable_fc_autoneg) {
        dravo_debug(__func__, "Flow control autoneg is disabled\n");
    } else {
        uint32_t speed = 0;
        bool link_up = false;
        static_cast<void>(dravo_check_link(hw, &speed, &link_up, 0));
        if (!link_up) {
            dravo_debug(__func__, "The link is down\n");
        } else {
            const uint32_t media = hw->phy.media_type;
            if (IsFiberMedia(media)) {
                if (speed == DRAVO_LINK_SPEED_1GB_FULL) status = dravo_fc_autoneg_fiber(hw);
            } else if (media == DRAVO_MEDIA_BACKPLANE) {
                status = dravo_fc_autoneg_backplane(hw);
            } else if (media == DRAVO_MEDIA_COPPER) {
                if (dravo_device_supports_autoneg_fc(hw)) status = dravo_fc_autoneg_copper(hw);
            }
        }
    }
    // The current mode was already set by dravo_negotiate_fc, so only the flag is left to record.
    if (status == DRAVO_SUCCESS) {
        fc.autoneg_done = true;
        return;
    }
    fc.autoneg_done = false;
    // Without an agreement the port simply uses what was asked for, whatever the partner does.
    fc.current_mode = fc.requested_mode;
}

// Checks the pause time in any mode, but the water marks only if the current mode sends pause
// frames, as they have no use otherwise.
int32_t dravo_fc_check_settings(dravo_hw* hw, const char* caller) {
    const dravo_fc_info& fc = hw->fc;
    if (fc.pause_time == 0) return DRAVO_ERR_INVALID_LINK_SETTINGS;
    if ((fc.current_mode & DRAVO_FC_SENDS_PAUSE) == 0) return DRAVO_SUCCESS;
    for (uint32_t i = 0; i < DRAVO_MAX_TRAFFIC_CLASS; ++i) {
        // A high mark of 0 means the class sends no pause, so its low mark does not matter.
        if (fc.high_water[i] == 0) continue;
        // The low mark must lie strictly between 0 and the high mark, so that pausing and resuming
        // happen at different fill levels: high 0x80 with low 0x80 is refused, with low 0x40
        // accepted.
        if (fc.low_water[i] == 0 || fc.low_water[i] >= fc.high_water[i]) {
            dravo_debug(caller, "Invalid water mark configuration\n");
            return DRAVO_ERR_INVALID_LINK_SETTINGS;
        }
    }
    return DRAVO_SUCCESS;
}

// Only sets bits, so the caller must have cleared the old pause fields in both words first. An
// unknown mode returns false and leaves both as they were.
bool dravo_fc_mode_bits(uint32_t mode, uint32_t rx_pause_bit, uint32_t* rx_control, uint32_t* fccfg) {
    switch (mode) {
    case DRAVO_FC_NONE:
        return true;
    case DRAVO_FC_RX_PAUSE:
        *rx_control |= rx_pause_bit;
        return true;
    case DRAVO_FC_TX_PAUSE:
        *fccfg |= DRAVO_FCCFG_TFCE_802_3X;
        return true;
    case DRAVO_FC_FULL:
        *rx_control |= rx_pause_bit;
        *fccfg |= DRAVO_FCCFG_TFCE_802_3X;
        return true;
    default:
        return false;
    }
}

// Returns false, with `low` and `high` untouched, when this class sends no pause; the caller then
// supplies its own values.
bool dravo_fc_water_thresholds(const dravo_hw* hw, uint32_t tc, uint32_t* low, uint32_t* high) {
    const dravo_fc_info& fc = hw->fc;
    // The marks are shifted by 10 bits, from units of 1024 to bytes, and joined with the enable
    // bit: a mark of 0x60 becomes 0x18000 plus that bit.
    if ((fc.current_mode & DRAVO_FC_SENDS_PAUSE) == 0 || fc.high_water[tc] == 0) return false;
    *low = fc.low_water[tc] << 10 | DRAVO_FCRT_ENABLE;
    *high = fc.high_water[tc] << 10 | DRAVO_FCRT_ENABLE;
    return true;
}

void dravo_fc_write_pause_timers(dravo_hw* hw) {
    // Multiplying by 0x10001 copies a 16-bit time into both halves of the register, as one
    // register serves two classes: 0x0680 becomes 0x06800680.
    const uint32_t timer = hw->fc.pause_time * 0x10001u;
    for (uint32_t i = 0; i < DRAVO_FCTTV_COUNT; ++i) dravo_wr32(hw, DRAVO_FCTTV_BASE + 4 * i, timer);
    // The refresh value is half the pause time, so a pause is renewed before the previous one runs
    // out at the partner.
    dravo_wr32(hw, DRAVO_FCRTV, hw->fc.pause_time / 2u);
}

// Applies flow control in a fixed order: check the settings, settle the current mode, then program
// the mode, the thresholds and the timers from it.
int32_t dravo_fc_enable_generic(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    dravo_fc_info& fc = hw->fc;
    const int32_t settings = dravo_fc_check_settings(hw, __func__);
    if (settings != DRAVO_SUCCESS) return settings;


    // Has to run before the registers are written, since it may change the current mode they are
    // derived from. With an empty slot the mode stays as it is.
    if (hw->mac.ops.fc_autoneg != nullptr) hw->mac.ops.fc_autoneg(hw);

    // The old pause fields are masked out so that bits of an earlier mode do not survive a change
    // to a lesser one.
    uint32_t mflcn = dravo_rd32(hw, DRAVO_MFLCN) & ~DRAVO_MFLCN_FIELD;
    uint32_t fccfg = dravo_rd32(hw, DRAVO_FCCFG) & ~DRAVO_FCCFG_TFCE_FIELD;
    // Both words are still only local copies here, so an invalid mode returns without having
    // changed either register.
    if (!dravo_fc_mode_bits(fc.current_mode, DRAVO_MFLCN_RFCE, &mflcn, &fccfg)) {
        dravo_debug(__func__, "Flow control param set incorrectly\n\n");
        return DRAVO_ERR_CONFIG;
    }
    dravo_wr32(hw, DRAVO_MFLCN, mflcn | DRAVO_MFLCN_DPF);
    dravo_wr32(hw, DRAVO_FCCFG, fccfg);

    for (uint32_t i = 0; i < DRAVO_MAX_TRAFFIC_CLASS; ++i) {
        uint32_t low = 0;
        uint32_t high = 0;
        // A class that sends no pause gets a low threshold of 0, without the enable bit, and a
        // high one set a margin below the size of its receive buffer.
        if (!dravo_fc_water_thresholds(hw, i, &low, &high))
            high = dravo_rd32(hw, DRAVO_RXPBSIZE_BASE + 4 * i) - DRAVO_FC_BUFFER_MARGIN;
        dravo_wr32(hw, DRAVO_FCRTL_BASE + 4 * i, low);
        dravo_wr32(hw, DRAVO_FCRTH_BASE + 4 * i, high);
    }

    // Written in any valid mode, even when no pause frames are sent.
    dravo_fc_write_pause_timers(hw);
    return DRAVO_SUCCESS;
}
