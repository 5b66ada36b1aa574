// Copper link set-up through the PHY. PHY registers go through the phy read_reg / write_reg slots;
// "commit" is the phy sw_reset slot.
#include "mell_phy_link.h"

#include "mell_api.h"
#include "mell_link.h"
#include "mell_mac.h"
#include "mell_osdep.h"
#include "mell_phy_ops.h"

namespace {

// Standard PHY registers and bits.
constexpr uint32_t kPhyLinkControl = 0;
constexpr uint32_t kPhyLinkStatus = 1;
constexpr uint32_t kPhyLinkAdvertisement = 4;
constexpr uint32_t kPhyLinkGigControl = 9;
// The upper half is MMD device 7, the auto-negotiation device, and the lower half its register
// 0x0020. The offset is far beyond the 0 to 31 of plain PHY registers, so it needs a read_reg slot
// that understands MMD offsets; the code uses it only when the PHY identifier is kPhyLinkWytId.
constexpr uint32_t kPhyLinkMmdAdvertisement2500 = 0x70020;

constexpr uint16_t kPhyLinkCtrlAutonegRestart = 0x1200;  // enable and restart
constexpr uint16_t kPhyLinkCtrlAutonegEnable = 0x1000;
constexpr uint16_t kPhyLinkCtrlFullDuplex = 0x0100;
constexpr uint16_t kPhyLinkCtrlSpeed100 = 0x2000;
// The speed selection of the standard control register is split over bits 13 and 6. Both have to
// be cleared before a speed is forced: a bit 6 left over next to bit 13 would no longer select 100
// Mb/s.
constexpr uint16_t kPhyLinkCtrlSpeedBits = 0x2040;
constexpr uint16_t kPhyLinkStatusLink = 0x0004;
constexpr uint16_t kPhyLinkStatusAnComplete = 0x0020;

constexpr uint16_t kPhyLinkAdv10Half = 0x0020;
constexpr uint16_t kPhyLinkAdv10Full = 0x0040;
constexpr uint16_t kPhyLinkAdv100Half = 0x0080;
constexpr uint16_t kPhyLinkAdv100Full = 0x0100;
constexpr uint16_t kPhyLinkAdvSpeedBits = 0x01E0;
constexpr uint16_t kPhyLinkAdvPause = 0x0400;
constexpr uint16_t kPhyLinkAdvAsymPause = 0x0800;
constexpr uint16_t kPhyLinkGig1000Full = 0x0200;
constexpr uint16_t kPhyLinkGigSpeedBits = 0x0300;
constexpr uint16_t kPhyLinkGigMaster = 0x0800;
constexpr uint16_t kPhyLinkGigManualMs = 0x1000;
constexpr uint16_t kPhyLinkMmd2500Full = 0x0080;
constexpr uint32_t kPhyLinkWytId = 0x67C9DC00;

// MAC control bits of the forcing.
constexpr uint32_t kPhyLinkMacForceClear = 0x1B21;
constexpr uint32_t kPhyLinkMacForceHalf = 0x1800;
// The half-duplex value plus bit 0, which is the full-duplex bit; both values lie within
// kPhyLinkMacForceClear, so no earlier choice survives.
constexpr uint32_t kPhyLinkMacForceFull = 0x1801;
constexpr uint32_t kPhyLinkMacSpeed100 = 0x0100;
constexpr uint32_t kPhyLinkMacSpeedBits = 0x0300;

// M88 family registers.
constexpr uint32_t kPhyLinkM88Pscr = 16;
constexpr uint32_t kPhyLinkM88ExtPscr = 20;
constexpr uint32_t kPhyLinkDebugAddress = 29;
constexpr uint32_t kPhyLinkDebugData = 30;
constexpr uint16_t kPhyLinkPscrAssertCrs = 0x0800;
constexpr uint16_t kPhyLinkPscrMdixBits = 0x0060;
constexpr uint16_t kPhyLinkPscrMdix = 0x0020;
constexpr uint16_t kPhyLinkPscrMdixAuto1000 = 0x0040;
constexpr uint16_t kPhyLinkPscrPolarityReversalOff = 0x0002;
constexpr uint16_t kPhyLinkPscrDownshiftBits = 0x7800;
// Lies within the 0x7800 field and includes 0x0800, the same bit that kPhyLinkPscrAssertCrs names
// for the other M88 set-up.
constexpr uint16_t kPhyLinkPscrDownshiftSet = 0x5800;
constexpr uint16_t kPhyLinkEpscrTxClock = 0x0070;
constexpr uint32_t kPhyLinkVuzIdB1 = 0x01410CB1;
constexpr uint32_t kPhyLinkM88IdCc0 = 0x01410CC0;
constexpr uint32_t kPhyLinkM88IdC90 = 0x01410C90;
constexpr uint32_t kPhyLinkM88IdEa0 = 0x01410EA0;

// rux, pov and merro registers.
constexpr uint32_t kPhyLinkRuxPortControl = 18;
constexpr uint32_t kPhyLinkPovControl = 28;
constexpr uint32_t kPhyLinkMerroControl22 = 22;
constexpr uint16_t kPhyLinkRuxGearSlip = 0x0080;

constexpr uint32_t kPhyLinkPolls = 10;
constexpr uint32_t kPhyLinkPollUs = 10;
constexpr uint32_t kPhyLinkAutonegPasses = 45;
constexpr uint32_t kPhyLinkAutonegPassMs = 100;
constexpr uint32_t kPhyLinkForcedPasses = 20;
constexpr uint32_t kPhyLinkForcedPassUs = 100000;

// The M88 parts before the later generation, which the forcing treats apart.
bool PhyLinkIsOlderM88(const mell_hw* hw) { return hw->phy.type == mell_phy_m88 && !mell_phy_id_is_later_m88(hw->phy.id); }

mell_result PhyLinkRead(mell_hw* hw, uint32_t offset, uint16_t* data) { return mell_read_phy_reg(hw, offset, data); }
mell_result PhyLinkWrite(mell_hw* hw, uint32_t offset, uint16_t data) { return mell_write_phy_reg(hw, offset, data); }

// Reads a register, clears and sets bits, writes it back.
mell_result PhyLinkModify(mell_hw* hw, uint32_t offset, uint16_t clear, uint16_t set) {
    // The clear mask is applied before the set mask, so a bit named in both ends up set. With
    // clear 0x0E00 and set 0x0870, a register holding 0x0C68 becomes 0x0068 and then 0x0878. A
    // failed read returns before anything is written.
    uint16_t data = 0;
    const mell_result ret = PhyLinkRead(hw, offset, &data);
    if (ret != MELL_SUCCESS) return ret;
    return PhyLinkWrite(hw, offset, static_cast<uint16_t>((data & ~clear) | set));
}

mell_result PhyLinkCommit(mell_hw* hw, const char* function) {
    const mell_result ret = mell_phy_sw_reset(hw);
    if (ret != MELL_SUCCESS) mell_debug(function, "Error committing the PHY changes\n");
    return ret;
}

// The MDI/MDI-X bits (`mdix_auto_1000`: those of mode 3) and the polarity-correction bit of the M88
// specific control word.
uint16_t PhyLinkM88Mdix(const mell_hw* hw, uint16_t pscr, uint16_t mdix_auto_1000) {
    // Both bits are cleared first, so the result does not depend on the mode the register held.
    // Mode 1 leaves 0, mode 2 gives 0x0020, mode 3 the caller's value, and any other mode, 0
    // included, sets both bits (0x0060).
    pscr &= static_cast<uint16_t>(~kPhyLinkPscrMdixBits);
    switch (hw->phy.mdix) {
        case 1: break;
        case 2: pscr |= kPhyLinkPscrMdix; break;
        case 3: pscr |= mdix_auto_1000; break;
        default: pscr |= kPhyLinkPscrMdixBits; break;
    }
    pscr &= static_cast<uint16_t>(~kPhyLinkPscrPolarityReversalOff);
    if (hw->phy.disable_polarity_correction != 0) pscr |= kPhyLinkPscrPolarityReversalOff;
    return pscr;
}

// Some M88 parts take the control word first without carrier-sense assertion, committed.
mell_result PhyLinkM88CommitWithoutCrs(mell_hw* hw, uint16_t pscr, const char* function) {
    // The bit is dropped only from the value written here; the caller's own word is unchanged and
    // goes to the same register in a later write.
    const mell_result ret = PhyLinkWrite(hw, kPhyLinkM88Pscr, static_cast<uint16_t>(pscr & ~kPhyLinkPscrAssertCrs));
    return ret != MELL_SUCCESS ? ret : PhyLinkCommit(hw, function);
}

// Two polls for a forced link of up to 20 passes of 100 ms each; the message between them when
// the first found none, and the family's step in its place (the older M88's DSP reset).
mell_result PhyLinkWaitForced(mell_hw* hw, const char* function, mell_result (*no_link_step)(mell_hw*)) {
    // Each poll can last about 20 x 100 ms = 2 s, so a port without a link partner holds the
    // caller for roughly 4 s. The second poll runs even when the first found the link, and then
    // returns at once if the link is still up.
    bool link = false;
    mell_result ret = mell_phy_has_link_generic(hw, kPhyLinkForcedPasses, kPhyLinkForcedPassUs, &link);
    if (ret != MELL_SUCCESS) return ret;
    if (!link) {
        if (no_link_step != nullptr) {
            ret = no_link_step(hw);
            if (ret != MELL_SUCCESS) return ret;
        } else {
            mell_debug(function, "Link taking longer than expected.\n");
        }
    }
    // Only the result of the register access is returned. A link that is still down after both
    // polls counts as success here.
    return mell_phy_has_link_generic(hw, kPhyLinkForcedPasses, kPhyLinkForcedPassUs, &link);
}

// Has the signature of the no_link_step parameter of PhyLinkWaitForced. The DSP reset runs only if
// the write to the debug address register succeeded.
mell_result PhyLinkM88DspReset(mell_hw* hw) {
    const mell_result ret = PhyLinkWrite(hw, kPhyLinkDebugAddress, 0x001D);
    if (ret != MELL_SUCCESS) return ret;
    return mell_phy_reset_dsp_generic(hw);
}

// The rux, pov and merro forcing: PHY control forced, the family's control register cleared of
// its MDI bits (none for merro), then the wait.
mell_result PhyLinkForceFamily(mell_hw* hw, uint32_t family_reg, uint16_t family_clear, const char* function,
                               const char* family_label, const char* wait_message) {
    uint16_t phy_ctrl = 0;
    mell_result ret = PhyLinkRead(hw, kPhyLinkControl, &phy_ctrl);
    if (ret != MELL_SUCCESS) return ret;
    // This call changes more than phy_ctrl: it also writes the MAC control register and turns flow
    // control off. The MAC is therefore already forced when the PHY control word is written, and
    // stays so if that write fails.
    mell_phy_force_speed_duplex_setup(hw, &phy_ctrl);
    ret = PhyLinkWrite(hw, kPhyLinkControl, phy_ctrl);
    if (ret != MELL_SUCCESS) return ret;
    // The label doubles as the switch for this step. merro passes null together with register 0,
    // which is the PHY control register itself, so the skip also keeps the control word just
    // written from being touched again.
    if (family_label != nullptr) {
        uint16_t data = 0;
        ret = PhyLinkRead(hw, family_reg, &data);
        if (ret != MELL_SUCCESS) return ret;
        data &= static_cast<uint16_t>(~family_clear);
        ret = PhyLinkWrite(hw, family_reg, data);
        if (ret != MELL_SUCCESS) return ret;
        mell_debug(function, "%s: %X\n", family_label, static_cast<unsigned>(data));
    }
    mell_usec_delay(1);
    if (hw->phy.autoneg_wait_to_complete == 0) return MELL_SUCCESS;
    mell_debug(function, "%s", wait_message);
    return PhyLinkWaitForced(hw, function, nullptr);
}

}  // namespace

// Runs either auto-negotiation or the family's forcing slot, where an empty slot counts as
// success, and then takes one short look at the link. Collision distance and flow control are set
// up only once a link is seen, because both depend on what the link settled on.
mell_result mell_setup_copper_link_generic(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_result ret = MELL_SUCCESS;
    if (hw->mac.autoneg != 0) {
        ret = mell_copper_link_autoneg(hw);
        if (ret != MELL_SUCCESS) return ret;
    } else {
        mell_debug(__func__, "Forcing Speed and Duplex\n");
        ret = hw->phy.ops.force_speed_duplex == nullptr ? MELL_SUCCESS : hw->phy.ops.force_speed_duplex(hw);
        if (ret != MELL_SUCCESS) {
            mell_debug(__func__, "Error Forcing Speed and Duplex\n");
            return ret;
        }
    }
    bool link = false;
    // Ten passes of 10 us make a snapshot rather than a wait. Waiting for the link happens
    // earlier, and only if autoneg_wait_to_complete is set.
    ret = mell_phy_has_link_generic(hw, kPhyLinkPolls, kPhyLinkPollUs, &link);
    if (ret != MELL_SUCCESS) return ret;
    // No link is not an error: the caller gets success with flow control still unconfigured. After
    // auto-negotiation, link_check_pending has been left set to mark that the link still has to be
    // checked.
    if (!link) {
        mell_debug(__func__, "Unable to establish link!!!\n");
        return MELL_SUCCESS;
    }
    mell_debug(__func__, "Valid link established!!!\n");
    mell_config_collision_dist(hw);
    return mell_config_fc_after_link_up_generic(hw);
}

mell_result mell_copper_link_autoneg(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // The stored request itself is narrowed to what the mask allows. If nothing remains, whether
    // it was empty or named only unsupported modes, the whole mask is advertised instead, so
    // negotiation does not start with an empty offer.
    hw->phy.autoneg_advertised &= hw->phy.autoneg_mask;
    if (hw->phy.autoneg_advertised == 0) hw->phy.autoneg_advertised = hw->phy.autoneg_mask;

    mell_debug(__func__, "Reconfiguring auto-neg advertisement params\n");
    mell_result ret = mell_phy_setup_autoneg(hw);
    if (ret != MELL_SUCCESS) {
        mell_debug(__func__, "Error Setting up Auto-Negotiation\n");
        return ret;
    }
    mell_debug(__func__, "Restarting Auto-Neg\n");
    // The restart comes after the advertisement registers are written, since the PHY sends its
    // partner what they hold when negotiation begins.
    ret = PhyLinkModify(hw, kPhyLinkControl, 0, kPhyLinkCtrlAutonegRestart);
    if (ret != MELL_SUCCESS) return ret;

    if (hw->phy.autoneg_wait_to_complete != 0) {
        ret = mell_wait_autoneg(hw);
        if (ret != MELL_SUCCESS) {
            mell_debug(__func__, "Error while waiting for autoneg to complete\n");
            return ret;
        }
    }
    hw->mac.link_check_pending = 1;
    return MELL_SUCCESS;
}

// Builds the advertisement words from autoneg_advertised and the flow control mode, without
// restarting negotiation. The registers are read first so that bits outside the speed and pause
// fields survive, and nothing is written until every value is settled.
mell_result mell_phy_setup_autoneg(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_phy_info& phy = hw->phy;
    phy.autoneg_advertised &= phy.autoneg_mask;
    const bool gig = (phy.autoneg_mask & MELL_ADVERTISE_1000_FULL) != 0;
    // The mask alone is not enough: the 2500 Mb/s register is touched only on the PHY with this
    // identifier.
    const bool multigig = (phy.autoneg_mask & MELL_ADVERTISE_2500_FULL) != 0 && phy.id == kPhyLinkWytId;

    uint16_t adv = 0;
    uint16_t gig_ctrl = 0;
    uint16_t mmd = 0;
    mell_result ret = PhyLinkRead(hw, kPhyLinkAdvertisement, &adv);
    if (ret == MELL_SUCCESS && gig) ret = PhyLinkRead(hw, kPhyLinkGigControl, &gig_ctrl);
    if (ret == MELL_SUCCESS && multigig) ret = PhyLinkRead(hw, kPhyLinkMmdAdvertisement2500, &mmd);
    if (ret != MELL_SUCCESS) return ret;

    // Old speed offers are removed before the wanted ones are added. A register holding 0x01E1
    // becomes 0x0001; with 100 Mb/s full duplex wanted and full flow control it ends as 0x0001 |
    // 0x0100 | 0x0C00 = 0x0D01.
    adv &= static_cast<uint16_t>(~kPhyLinkAdvSpeedBits);
    gig_ctrl &= static_cast<uint16_t>(~kPhyLinkGigSpeedBits);
    mell_debug(__func__, "autoneg_advertised %x\n", static_cast<unsigned>(phy.autoneg_advertised));

    const uint16_t wanted = phy.autoneg_advertised;
    if ((wanted & MELL_ADVERTISE_10_HALF) != 0) {
        mell_debug(__func__, "Advertise 10mb Half duplex\n");
        adv |= kPhyLinkAdv10Half;
    }
    if ((wanted & MELL_ADVERTISE_10_FULL) != 0) {
        mell_debug(__func__, "Advertise 10mb Full duplex\n");
        adv |= kPhyLinkAdv10Full;
    }
    if ((wanted & MELL_ADVERTISE_100_HALF) != 0) {
        mell_debug(__func__, "Advertise 100mb Half duplex\n");
        adv |= kPhyLinkAdv100Half;
    }
    if ((wanted & MELL_ADVERTISE_100_FULL) != 0) {
        mell_debug(__func__, "Advertise 100mb Full duplex\n");
        adv |= kPhyLinkAdv100Full;
    }
    // Half duplex at 1000 Mb/s is only logged. Its bit was cleared with kPhyLinkGigSpeedBits above
    // and is not set again, so the request does not reach the wire.
    if ((wanted & MELL_ADVERTISE_1000_HALF) != 0) mell_debug(__func__, "Advertise 1000mb Half duplex request denied!\n");
    if ((wanted & MELL_ADVERTISE_1000_FULL) != 0) {
        mell_debug(__func__, "Advertise 1000mb Full duplex\n");
        gig_ctrl |= kPhyLinkGig1000Full;
    }
    if ((wanted & MELL_ADVERTISE_2500_HALF) != 0) mell_debug(__func__, "Advertise 2500mb Half duplex request denied!\n");
    if ((wanted & MELL_ADVERTISE_2500_FULL) != 0) {
        mell_debug(__func__, "Advertise 2500mb Full duplex\n");
        mmd |= kPhyLinkMmd2500Full;
    } else {
        mmd &= static_cast<uint16_t>(~kPhyLinkMmd2500Full);
    }

    // The two pause bits have no code for receive-only, so rx_pause offers the same as full and
    // the exact mode has to be resolved after link-up. An unknown mode returns MELL_ERR_CONFIG
    // here, before any register has been written.
    switch (hw->fc.current_mode) {
        case mell_fc_none: adv &= static_cast<uint16_t>(~(kPhyLinkAdvPause | kPhyLinkAdvAsymPause)); break;
        case mell_fc_rx_pause:
        case mell_fc_full: adv |= kPhyLinkAdvPause | kPhyLinkAdvAsymPause; break;
        case mell_fc_tx_pause:
            adv |= kPhyLinkAdvAsymPause;
            adv &= static_cast<uint16_t>(~kPhyLinkAdvPause);
            break;
        default: mell_debug(__func__, "Flow control param set incorrectly\n"); return MELL_ERR_CONFIG;
    }

    ret = PhyLinkWrite(hw, kPhyLinkAdvertisement, adv);
    if (ret != MELL_SUCCESS) return ret;
    mell_debug(__func__, "Auto-Neg Advertising %x\n", static_cast<unsigned>(adv));
    if (gig) ret = PhyLinkWrite(hw, kPhyLinkGigControl, gig_ctrl);
    if (multigig) ret = PhyLinkWrite(hw, kPhyLinkMmdAdvertisement2500, mmd);
    return ret;
}

mell_result mell_wait_autoneg(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (hw->phy.ops.read_reg == nullptr) return MELL_SUCCESS;
    // At most 45 passes of 100 ms, about 4.5 s. Running out of passes still returns success, so
    // callers cannot take the result as proof that negotiation completed; only a failed register
    // read is reported.
    for (uint32_t pass = 0; pass < kPhyLinkAutonegPasses; ++pass) {
        uint16_t status = 0;
        mell_result ret = PhyLinkRead(hw, kPhyLinkStatus, &status);
        if (ret == MELL_SUCCESS) ret = PhyLinkRead(hw, kPhyLinkStatus, &status);
        if (ret != MELL_SUCCESS) return ret;
        if ((status & kPhyLinkStatusAnComplete) != 0) return MELL_SUCCESS;
        mell_msec_delay(kPhyLinkAutonegPassMs);
    }
    return MELL_SUCCESS;
}

// Polls the status register until the link bit is set or the passes run out; zero iterations give
// false. The result has to be checked before success is used, and success should be initialised by
// the caller, because it is left untouched when there is no read_reg slot.
mell_result mell_phy_has_link_generic(mell_hw* hw, uint32_t iterations, uint32_t usec_interval, bool* success) {
    MELL_DEBUGFUNC();
    if (hw->phy.ops.read_reg == nullptr) return MELL_SUCCESS;
    const auto wait = [usec_interval] {
        // Long intervals go to the millisecond delay, and the division drops the remainder: 100000
        // us becomes 100 ms, 1500 us becomes 1 ms.
        if (usec_interval >= 1000) {
            mell_msec_delay(usec_interval / 1000);
        } else {
            mell_usec_delay(usec_interval);
        }
    };
    for (uint32_t i = 0; i < iterations; ++i) {
        // The link bit latches low: the first read clears a stale loss, the second tells the state.
        uint16_t status = 0;
        // A failure of the first read is tolerated and only costs one interval, which gives the
        // PHY time to answer. The second read decides: if it fails too, polling ends with its
        // error.
        if (PhyLinkRead(hw, kPhyLinkStatus, &status) != MELL_SUCCESS) wait();
        const mell_result ret = PhyLinkRead(hw, kPhyLinkStatus, &status);
        if (ret != MELL_SUCCESS) {
            *success = true;
            return ret;
        }
        if ((status & kPhyLinkStatusLink) != 0) {
            *success = true;
            return MELL_SUCCESS;
        }
        wait();
    }
    *success = false;
    return MELL_SUCCESS;
}

// Records the master/slave setting found in the register in saved_ms_type, then applies ms_type: 1
// forces master, 2 forces slave, 3 returns to automatic, and other values write the word back
// unchanged. A register of 0x1A00 is saved as 1, and with ms_type 3 becomes 0x0A00.
mell_result mell_apply_master_slave_mode(mell_hw* hw) {
    MELL_DEBUGFUNC();
    uint16_t data = 0;
    const mell_result ret = PhyLinkRead(hw, kPhyLinkGigControl, &data);
    if (ret != MELL_SUCCESS) return ret;
    // The master bit has meaning only while manual mode is on, so it is looked at only in the
    // other branch. The saved value reflects the register at each call, so a repeated call records
    // what the previous one wrote.
    if ((data & kPhyLinkGigManualMs) == 0) {
        hw->phy.saved_ms_type = 3;
    } else {
        hw->phy.saved_ms_type = (data & kPhyLinkGigMaster) != 0 ? 1 : 2;
    }
    switch (hw->phy.ms_type) {
        case 1: data |= kPhyLinkGigManualMs | kPhyLinkGigMaster; break;
        case 2:
            data |= kPhyLinkGigManualMs;
            data &= static_cast<uint16_t>(~kPhyLinkGigMaster);
            break;
        case 3: data &= static_cast<uint16_t>(~kPhyLinkGigManualMs); break;
        default: break;
    }
    return PhyLinkWrite(hw, kPhyLinkGigControl, data);
}

// Prepares the M88 control words and then commits them with a soft reset. With reset_disable set
// it returns before touching a register, since the new settings could not be committed without
// that reset.
mell_result mell_copper_link_setup_m88(mell_hw* hw) {
    MELL_DEBUGFUNC();
    const mell_phy_info& phy = hw->phy;
    if (phy.reset_disable != 0) return MELL_SUCCESS;

    uint16_t pscr = 0;
    mell_result ret = PhyLinkRead(hw, kPhyLinkM88Pscr, &pscr);
    if (ret != MELL_SUCCESS) return ret;
    // vuz gets this bit only further down, because one of its parts must first be committed with
    // the bit clear.
    if (phy.type != mell_phy_vuz) pscr |= kPhyLinkPscrAssertCrs;
    pscr = PhyLinkM88Mdix(hw, pscr, kPhyLinkPscrMdixAuto1000);

    if (phy.type == mell_phy_vuz) {
        if (phy.id == kPhyLinkVuzIdB1) {
            ret = PhyLinkM88CommitWithoutCrs(hw, pscr, __func__);
            if (ret != MELL_SUCCESS) return ret;
        }
        pscr |= kPhyLinkPscrAssertCrs;
    }
    ret = PhyLinkWrite(hw, kPhyLinkM88Pscr, pscr);
    if (ret != MELL_SUCCESS) return ret;

    if (phy.type == mell_phy_m88 && phy.revision <= 3) {
        // Revision 2 of this one identifier uses a different field layout: bits 0x0E00 are cleared
        // and 0x0800 set, where the other early revisions clear 0x0F00 and set 0x0100. Both also
        // set the transmit clock bits 0x0070.
        const bool cc0_rev2 = phy.revision == 2 && phy.id == kPhyLinkM88IdCc0;
        ret = cc0_rev2 ? PhyLinkModify(hw, kPhyLinkM88ExtPscr, 0x0E00, kPhyLinkEpscrTxClock | 0x0800)
                       : PhyLinkModify(hw, kPhyLinkM88ExtPscr, 0x0F00, kPhyLinkEpscrTxClock | 0x0100);
        if (ret != MELL_SUCCESS) return ret;
    }
    if (phy.type == mell_phy_vuz && phy.id == kPhyLinkVuzIdB1) {
        // Register 29 selects and register 30 takes the value, so this order matters. The pair is
        // written before the commit that follows.
        ret = PhyLinkWrite(hw, kPhyLinkDebugAddress, 3);
        if (ret == MELL_SUCCESS) ret = PhyLinkWrite(hw, kPhyLinkDebugData, 0);
        if (ret != MELL_SUCCESS) return ret;
    }
    ret = PhyLinkCommit(hw, __func__);
    if (ret != MELL_SUCCESS) return ret;

    if (phy.type == mell_phy_rulo) {
        ret = PhyLinkModify(hw, kPhyLinkM88ExtPscr, 0x003C, 0x0020);
        if (ret != MELL_SUCCESS) return ret;
    }
    return MELL_SUCCESS;
}

mell_result mell_copper_link_setup_m88_gen2(mell_hw* hw) {
    MELL_DEBUGFUNC();
    const mell_phy_info& phy = hw->phy;
    if (phy.reset_disable != 0) return MELL_SUCCESS;

    uint16_t pscr = 0;
    mell_result ret = PhyLinkRead(hw, kPhyLinkM88Pscr, &pscr);
    if (ret != MELL_SUCCESS) return ret;
    pscr = PhyLinkM88Mdix(hw, pscr, phy.id == kPhyLinkM88IdC90 ? kPhyLinkPscrMdixBits : kPhyLinkPscrMdixAuto1000);

    // On this part the helper writes and commits the word with 0x0800 clear, and that bit belongs
    // to the downshift field set just below. A word of 0x0060 thus goes out first as 0x0060 and
    // then as 0x5860, each followed by a commit.
    if (phy.id == kPhyLinkM88IdEa0) {
        ret = PhyLinkM88CommitWithoutCrs(hw, pscr, __func__);
        if (ret != MELL_SUCCESS) return ret;
    }
    pscr = static_cast<uint16_t>((pscr & ~kPhyLinkPscrDownshiftBits) | kPhyLinkPscrDownshiftSet);
    ret = PhyLinkWrite(hw, kPhyLinkM88Pscr, pscr);
    if (ret != MELL_SUCCESS) return ret;
    ret = PhyLinkCommit(hw, __func__);
    if (ret != MELL_SUCCESS) return ret;
    // Comes after the commit, so the master/slave bits are read and written on the PHY as the soft
    // reset left it.
    return mell_apply_master_slave_mode(hw);
}

// Starts with a hardware reset and a 100 ms pause, so everything set below is applied to a freshly
// reset PHY. The low-power link-up states are switched off only for the rux type itself; other
// types that use this routine skip that part.
mell_result mell_copper_link_setup_rux(mell_hw* hw) {
    MELL_DEBUGFUNC();
    const mell_phy_info& phy = hw->phy;
    if (phy.reset_disable != 0) return MELL_SUCCESS;

    mell_result ret = mell_phy_hw_reset(hw);
    if (ret != MELL_SUCCESS) {
        mell_debug(__func__, "Error resetting the PHY.\n");
        return ret;
    }
    mell_msec_delay(100);

    if (phy.type == mell_phy_rux) {
        ret = mell_set_d3_lplu_state(hw, false);
        if (ret != MELL_SUCCESS) {
            mell_debug(__func__, "Error Disabling LPLU D3\n");
            return ret;
        }
        if (hw->phy.ops.set_d0_lplu_state != nullptr) {
            ret = hw->phy.ops.set_d0_lplu_state(hw, false);
            if (ret != MELL_SUCCESS) {
                mell_debug(__func__, "Error Disabling LPLU D0\n");
                return ret;
            }
        }
    }

    uint16_t port = 0;
    ret = PhyLinkRead(hw, kPhyLinkRuxPortControl, &port);
    if (ret != MELL_SUCCESS) return ret;
    // Bit 0x1000 selects automatic crossover and is cleared first, so that mode 2 ends with 0x2000
    // alone. The default case sets it again and leaves 0x2000 as read.
    port &= static_cast<uint16_t>(~0x1000);
    switch (phy.mdix) {
        case 1: port &= static_cast<uint16_t>(~0x3000); break;
        case 2: port |= 0x2000; break;
        default: port |= 0x1000; break;
    }
    ret = PhyLinkWrite(hw, kPhyLinkRuxPortControl, port);
    if (ret != MELL_SUCCESS) return ret;

    if (hw->mac.autoneg == 0) return MELL_SUCCESS;
    // This applies only when 1000 Mb/s full duplex is the sole offered mode. Manual master/slave
    // is cleared before the call below, which therefore finds automatic mode and saves 3, and may
    // then force a role again if ms_type asks for one.
    if (phy.autoneg_advertised == MELL_ADVERTISE_1000_FULL) {
        ret = PhyLinkModify(hw, kPhyLinkM88Pscr, kPhyLinkRuxGearSlip, 0);
        if (ret == MELL_SUCCESS) ret = PhyLinkModify(hw, kPhyLinkGigControl, kPhyLinkGigManualMs, 0);
        if (ret != MELL_SUCCESS) return ret;
    }
    return mell_apply_master_slave_mode(hw);
}

mell_result mell_copper_link_setup_merro(mell_hw* hw) {
    MELL_DEBUGFUNC();
    const mell_phy_info& phy = hw->phy;
    if (phy.reset_disable != 0) return MELL_SUCCESS;

    mell_result ret = MELL_SUCCESS;
    if (phy.type == mell_phy_merro_d) {
        ret = mell_phy_hw_reset(hw);
        if (ret != MELL_SUCCESS) {
            mell_debug(__func__, "Error resetting the PHY.\n");
            return ret;
        }
    }
    // For these two types bit 15 is left as read; the others have it set, so the set mask is
    // 0x0C00 or 0x8C00.
    const bool keeps_bit15 = phy.type == mell_phy_merro_b || phy.type == mell_phy_merro_c;
    ret = PhyLinkModify(hw, kPhyLinkMerroControl22, 0, static_cast<uint16_t>((keeps_bit15 ? 0 : 0x8000) | 0x0C00));
    if (ret != MELL_SUCCESS) return ret;

    // The two-bit field 0x0600 is always rewritten: 0 for mode 1, 0x0200 for mode 2 and 0x0400 for
    // every other mode.
    uint16_t mdi_set = 0x0400;
    if (phy.mdix == 1) mdi_set = 0;
    if (phy.mdix == 2) mdi_set = 0x0200;
    ret = PhyLinkModify(hw, kPhyLinkRuxPortControl, 0x0600, mdi_set);
    if (ret != MELL_SUCCESS) return ret;
    return mell_apply_master_slave_mode(hw);
}

// Forces the MAC by writing its control register, but only edits the PHY control word in memory;
// the caller has to write that word back. Flow control is set to none because without negotiation
// there is no partner offer to resolve it from.
void mell_phy_force_speed_duplex_setup(mell_hw* hw, uint16_t* phy_ctrl) {
    MELL_DEBUGFUNC();
    hw->fc.current_mode = mell_fc_none;
    uint32_t ctrl = mell_read_reg(hw, MELL_CTRL) & ~kPhyLinkMacForceClear;
    const uint8_t forced = hw->mac.forced_speed_duplex;
    // One half-duplex bit is enough to choose half duplex, and one 100 Mb/s bit to choose that
    // speed. A request with neither, even 0, ends as 10 Mb/s full duplex. For 100 Mb/s full, a PHY
    // word of 0x1140 becomes 0x2100.
    if ((forced & (MELL_ADVERTISE_10_HALF | MELL_ADVERTISE_100_HALF)) != 0) {
        ctrl |= kPhyLinkMacForceHalf;
        *phy_ctrl &= static_cast<uint16_t>(~(kPhyLinkCtrlAutonegEnable | kPhyLinkCtrlFullDuplex));
        mell_debug(__func__, "Half Duplex\n");
    } else {
        ctrl |= kPhyLinkMacForceFull;
        *phy_ctrl &= static_cast<uint16_t>(~kPhyLinkCtrlAutonegEnable);
        *phy_ctrl |= kPhyLinkCtrlFullDuplex;
        mell_debug(__func__, "Full Duplex\n");
    }
    if ((forced & (MELL_ADVERTISE_100_HALF | MELL_ADVERTISE_100_FULL)) != 0) {
        ctrl |= kPhyLinkMacSpeed100;
        *phy_ctrl &= static_cast<uint16_t>(~kPhyLinkCtrlSpeedBits);
        *phy_ctrl |= kPhyLinkCtrlSpeed100;
        mell_debug(__func__, "Forcing 100mb\n");
    } else {
        ctrl &= ~kPhyLinkMacSpeedBits;
        *phy_ctrl &= static_cast<uint16_t>(~kPhyLinkCtrlSpeedBits);
        mell_debug(__func__, "Forcing 10mb\n");
    }
    mell_config_collision_dist(hw);
    mell_write_reg(hw, MELL_CTRL, ctrl);
}

mell_result mell_phy_force_speed_duplex_m88(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_result ret = MELL_SUCCESS;
    // The crossover bits are cleared for forced operation, which fixes the mode that
    // PhyLinkM88Mdix calls 1, whatever phy.mdix says. The m88_int type skips this step.
    if (hw->phy.type != mell_phy_m88_int) {
        uint16_t pscr = 0;
        ret = PhyLinkRead(hw, kPhyLinkM88Pscr, &pscr);
        if (ret != MELL_SUCCESS) return ret;
        pscr &= static_cast<uint16_t>(~kPhyLinkPscrMdixBits);
        ret = PhyLinkWrite(hw, kPhyLinkM88Pscr, pscr);
        if (ret != MELL_SUCCESS) return ret;
        mell_debug(__func__, "M88E1000 PSCR: %X\n", static_cast<unsigned>(pscr));
    }
    uint16_t phy_ctrl = 0;
    ret = PhyLinkRead(hw, kPhyLinkControl, &phy_ctrl);
    if (ret != MELL_SUCCESS) return ret;
    mell_phy_force_speed_duplex_setup(hw, &phy_ctrl);
    ret = PhyLinkWrite(hw, kPhyLinkControl, phy_ctrl);
    if (ret != MELL_SUCCESS) return ret;
    // The soft reset makes the forced settings take effect, so it has to follow the writes to both
    // the control and the M88 specific register.
    ret = mell_phy_sw_reset(hw);
    if (ret != MELL_SUCCESS) return ret;

    if (hw->phy.autoneg_wait_to_complete != 0) {
        mell_debug(__func__, "Waiting for forced speed/duplex link on M88 phy.\n");
        ret = PhyLinkWaitForced(hw, __func__, PhyLinkIsOlderM88(hw) ? PhyLinkM88DspReset : nullptr);
        if (ret != MELL_SUCCESS) return ret;
    }
    // These bits are set after the soft reset and any wait for the link, so the reset cannot undo
    // them. A failure in the wait returns earlier and leaves them unset.
    if (PhyLinkIsOlderM88(hw)) {
        ret = PhyLinkModify(hw, kPhyLinkM88ExtPscr, 0, kPhyLinkEpscrTxClock);
        if (ret == MELL_SUCCESS) ret = PhyLinkModify(hw, kPhyLinkM88Pscr, 0, kPhyLinkPscrAssertCrs);
    }
    return ret;
}

// Clears both crossover bits, 0x3000, the same pair that mell_copper_link_setup_rux sets from
// phy.mdix, so forcing overrides an earlier automatic choice.
mell_result mell_phy_force_speed_duplex_rux(mell_hw* hw) {
    MELL_DEBUGFUNC();
    return PhyLinkForceFamily(hw, kPhyLinkRuxPortControl, 0x3000, __func__, "RUX PSCR",
                              "Waiting for forced speed/duplex link on RUX phy.\n");
}

mell_result mell_phy_force_speed_duplex_pov(mell_hw* hw) {
    MELL_DEBUGFUNC();
    return PhyLinkForceFamily(hw, kPhyLinkPovControl, 0x00C0, __func__, "POV PMC",
                              "Waiting for forced speed/duplex link on POV phy.\n");
}

// With a null label the register and mask arguments are ignored, so only the PHY control word and
// the MAC are forced.
mell_result mell_phy_force_speed_duplex_merro(mell_hw* hw) {
    MELL_DEBUGFUNC();
    return PhyLinkForceFamily(hw, 0, 0, __func__, nullptr, "Waiting for forced speed/duplex link on Merro phy\n");
}
