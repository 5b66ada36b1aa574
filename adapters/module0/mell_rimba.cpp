// The rimba MAC group: MAC type 2 (rimba) and 3 (sevo). Type 2 has no MDI control register: its PHY
// is reached by clocking clause 22 management frames out on CTRL's software-definable pins.
#include "mell_rimba.h"

#include "kopdeviceids.h"
#include "mell_api.h"
#include "mell_link.h"
#include "mell_mac.h"
#include "mell_nvm.h"
#include "mell_osdep.h"
#include "mell_phy.h"
#include "mell_phy_link.h"
#include "mell_phy_ops.h"

namespace {

// CTRL bits.
constexpr uint32_t kRimbaCtrlFullDuplex = 0x00000001;
constexpr uint32_t kRimbaCtrlLinkReset = 0x00000008;
constexpr uint32_t kRimbaCtrlSetLinkUp = 0x00000040;
constexpr uint32_t kRimbaCtrlInvertLos = 0x00000080;
constexpr uint32_t kRimbaCtrlSpeed100 = 0x00000100;
constexpr uint32_t kRimbaCtrlSpeed1000 = 0x00000200;
constexpr uint32_t kRimbaCtrlForceSpeed = 0x00000800;
constexpr uint32_t kRimbaCtrlForceDuplex = 0x00001000;
constexpr uint32_t kRimbaCtrlNoSignal = 0x00080000;  // software pin 1: set while no light arrives
constexpr uint32_t kRimbaCtrlMdio = 0x00100000;
constexpr uint32_t kRimbaCtrlMdc = 0x00200000;
// While this bit is clear the pin is an input, and the MDIO bit in CTRL then reads back what the
// PHY drives; RimbaShiftInMdi relies on this.
constexpr uint32_t kRimbaCtrlMdioDir = 0x01000000;  // set: the MAC drives MDIO
constexpr uint32_t kRimbaCtrlMdcDir = 0x02000000;
constexpr uint32_t kRimbaCtrlReset = 0x04000000;

// CTRL_EXT: software pin 4 is the PHY's reset line (low holds the PHY in reset).
constexpr uint32_t kRimbaCtrlExtPin4 = 0x00000010;
constexpr uint32_t kRimbaCtrlExtPin4Dir = 0x00000100;
constexpr uint32_t kRimbaCtrlExtPinDirs = 0x00000F00;

// Other registers.
constexpr uint32_t kRimbaIcr = 0x000C0;
constexpr uint32_t kRimbaIcs = 0x000C8;
constexpr uint32_t kRimbaIms = 0x000D0;
constexpr uint32_t kRimbaVlanEthertype = 0x00038;
constexpr uint32_t kRimbaRctlSbp = 0x00000004;
constexpr uint32_t kRimbaTctlStopped = 0x00000008;
constexpr uint32_t kRimbaIcrLinkChange = 0x00000004;
constexpr uint32_t kRimbaImsDefault = 0x0000009D;

// NVM word whose bits 7:4 give the software pin directions.
constexpr uint16_t kRimbaNvmPinDirections = 0x0F;

// TBI flags.
constexpr uint32_t kRimbaTbiCompat = 0x1;
// Kept in step with RCTL's store-bad-packets bit by RimbaSetRxStoreBadPackets. The statistics fix
// looks at this flag and not at RCTL.
constexpr uint32_t kRimbaTbiSbp = 0x2;

// Bit-banged management frames.
constexpr uint32_t kRimbaPinSettleUs = 10;
constexpr uint32_t kRimbaMaxPhyRegister = 31;
constexpr uint32_t kRimbaPreamble = 0xFFFFFFFF;
// Laid out for a 14-bit shift: start in bits 13:12, operation in 11:10, PHY address in 9:5,
// register in 4:0. The turnaround is not part of it, because the PHY drives the line from there
// on.
constexpr uint32_t kRimbaReadCommand = 0x1800;       // start 01, read 10
// Laid out for a full 32-bit shift: start in bits 31:30, operation in 29:28, PHY address in 27:23,
// register in 22:18, turnaround in 17:16, data in 15:0.
constexpr uint32_t kRimbaWriteCommand = 0x50020000;  // start 01, write 01, turnaround 10

// M88 registers.
constexpr uint32_t kRimbaPhyStatus = 1;
constexpr uint16_t kRimbaPhyStatusLink = 0x0004;
constexpr uint32_t kRimbaPhySpecificStatus = 17;
constexpr uint16_t kRimbaPssrFullDuplex = 0x2000;
// Neither speed bit set means 10 Mb/s, so that speed has no constant of its own.
constexpr uint16_t kRimbaPssrSpeedMask = 0xC000;
constexpr uint16_t kRimbaPssrSpeed1000 = 0x8000;
constexpr uint16_t kRimbaPssrSpeed100 = 0x4000;
constexpr uint32_t kRimbaPhyPageSelect = 29;
constexpr uint32_t kRimbaPhyPageData = 30;
constexpr uint16_t kRimbaPolarityPage = 0x0019;

// The statistics registers the group reads away beyond the base set.
constexpr uint32_t kRimbaCounters[] = {0x405C, 0x4060, 0x4064, 0x4068, 0x406C, 0x4070, 0x40D8, 0x40DC, 0x40E0,
                                       0x40E4, 0x40E8, 0x40EC, 0x4004, 0x400C, 0x4034, 0x403C, 0x40F8, 0x40FC};

constexpr char kRimbaOnly[] = "TBI compatibility workaround for Rimba only.\n";

bool RimbaType2(const mell_hw* hw) { return hw->mac.type == mell_rimba; }

// An identifier without a row, or with a row of another module, counts as not fibre, and
// mell_init_mac_params_rimba then takes the device for copper.
bool RimbaFibre(uint16_t device_id) {
    const KOP_DEVICE_ID_ROW* row = KopFindDeviceIdRow(KOP_MAKER_VENDOR_ID, device_id);
    return row != nullptr && row->Module == 0 && (row->TambRoles & KOP_TAMB_ROLE_MEDIA_FIBER) != 0;
}

// Meaningful only once mell_init_mac_params_rimba has stored the media type.
bool RimbaCopper(const mell_hw* hw) { return hw->phy.media_type == mell_media_type_copper; }


// ---- the management pins ----

void RimbaWriteCtrl(mell_hw* hw, uint32_t ctrl) {
    mell_write_reg(hw, MELL_CTRL, ctrl);
    mell_write_flush(hw);
    mell_usec_delay(kRimbaPinSettleUs);
}

// The caller's copy of CTRL is updated along with the register, so that the next pin change starts
// from the present state of both lines.
void RimbaRaiseMdc(mell_hw* hw, uint32_t* ctrl) {
    *ctrl |= kRimbaCtrlMdc;
    RimbaWriteCtrl(hw, *ctrl);
}

void RimbaLowerMdc(mell_hw* hw, uint32_t* ctrl) {
    *ctrl &= ~kRimbaCtrlMdc;
    RimbaWriteCtrl(hw, *ctrl);
}

// Clocks out the low `count` bits of `value`, the highest first, with both lines driven.
void RimbaShiftOutMdi(mell_hw* hw, uint32_t value, uint32_t count) {
    uint32_t ctrl = mell_read_reg(hw, MELL_CTRL) | kRimbaCtrlMdioDir | kRimbaCtrlMdcDir;
    // The test reads bit and then lowers it, so a count of 14 visits bits 13 down to 0 and a count
    // of 0 sends nothing.
    for (uint32_t bit = count; bit-- > 0;) {
        if ((value >> bit & 1) != 0) {
            ctrl |= kRimbaCtrlMdio;
        } else {
            ctrl &= ~kRimbaCtrlMdio;
        }
        RimbaWriteCtrl(hw, ctrl);
        RimbaRaiseMdc(hw, &ctrl);
        RimbaLowerMdc(hw, &ctrl);
    }
}

// Releases MDIO, clocks the turnaround, then reads 16 bits (the highest first) and clocks once more.
uint16_t RimbaShiftInMdi(mell_hw* hw) {
    // MDIO must be let go before the turnaround clock, or the MAC and the PHY would both drive the
    // line.
    uint32_t ctrl = mell_read_reg(hw, MELL_CTRL) & ~(kRimbaCtrlMdioDir | kRimbaCtrlMdio);
    mell_write_reg(hw, MELL_CTRL, ctrl);
    mell_write_flush(hw);
    RimbaRaiseMdc(hw, &ctrl);
    RimbaLowerMdc(hw, &ctrl);
    uint16_t data = 0;
    for (uint32_t i = 0; i < 16; ++i) {
        RimbaRaiseMdc(hw, &ctrl);
        // CTRL is sampled while MDC is high. The fresh value also replaces the local copy, so the
        // following lower writes back what was just read with only MDC changed.
        ctrl = mell_read_reg(hw, MELL_CTRL);
        data = static_cast<uint16_t>(data << 1 | ((ctrl & kRimbaCtrlMdio) != 0 ? 1 : 0));
        RimbaLowerMdc(hw, &ctrl);
    }
    // One more clock ends the frame and leaves the bus idle with MDC low.
    RimbaRaiseMdc(hw, &ctrl);
    RimbaLowerMdc(hw, &ctrl);
    return data;
}

// The register field is five bits wide. Offset 32 would spill into the lowest bit of the PHY
// address, both in the read frame (bit 5) and in the write frame (32 << 18 is bit 23), and so
// reach another PHY.
bool RimbaRegisterInRange(uint32_t offset, const char* function) {
    if (offset <= kRimbaMaxPhyRegister) return true;
    mell_debug(function, "PHY Address %d is out of range\n", static_cast<int>(offset));
    return false;
}

// Store bad packets (the TBI partner's frames with an extra byte) on or off, in the flags and RCTL.
void RimbaSetRxStoreBadPackets(mell_hw* hw, bool on) {
    mell_set_tbi_sbp_rimba(hw, on);
    const uint32_t rctl = mell_read_reg(hw, MELL_RCTL);
    mell_write_reg(hw, MELL_RCTL, on ? (rctl | kRimbaRctlSbp) : (rctl & ~kRimbaRctlSbp));
}

}  // namespace

// Only the three initialisers are hooked up here; they fill in the rest of the tables. The MAC one
// has to run before the PHY one, which reads the media type it stores.
void mell_init_function_pointers_rimba(mell_hw* hw) {
    MELL_DEBUGFUNC();
    hw->mac.ops.init_mac_params = mell_init_mac_params_rimba;
    hw->nvm.ops.init_nvm_params = mell_init_nvm_params_rimba;
    hw->phy.ops.init_phy_params = mell_init_phy_params_rimba;
}

// ---- parameter set-up ----

mell_result mell_init_mac_params_rimba(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // The media type is settled first because the link handlers below are chosen by it.
    hw->phy.media_type = RimbaFibre(hw->device_id) ? mell_media_type_fiber : mell_media_type_copper;
    const bool copper = RimbaCopper(hw);
    hw->mac.mta_register_count = 128;
    hw->mac.rar_entry_count = 15;
    mell_mac_operations& mac = hw->mac.ops;
    mac.get_bus_info = mell_get_bus_info_pci_generic;
    mac.set_lan_id = mell_set_lan_id_multi_port_pci;
    mac.reset_hw = mell_reset_hw_rimba;
    mac.init_hw = mell_init_hw_rimba;
    mac.setup_link = mell_setup_link_rimba;
    mac.setup_media_link = copper ? mell_setup_copper_link_rimba : mell_setup_fiber_link_rimba;
    mac.check_for_link = copper ? mell_check_for_copper_link_rimba : mell_check_for_fiber_link_rimba;
    mac.get_link_up_info =
        copper ? mell_get_speed_and_duplex_copper_generic : mell_get_speed_and_duplex_fiber_serdes_generic;
    mac.update_mc_addr_list = mell_update_mc_addr_list_generic;
    mac.clear_vfta = mell_clear_vfta_generic;
    mac.write_vfta = mell_write_vfta_rimba;
    mac.led_on = mell_led_on_rimba;
    mac.led_off = mell_led_off_rimba;
    mac.clear_hw_cntrs = mell_clear_hw_cntrs_rimba;
    // Type 2 copper keeps the compatibility flag it already has. On type 2 fibre the call clears
    // it; on type 3 it merely logs, as the setter ignores other types.
    if (!(RimbaType2(hw) && copper)) mell_set_tbi_compatibility_rimba(hw, false);
    return MELL_SUCCESS;
}

mell_result mell_init_nvm_params_rimba(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_set_nvm_microwire_64(hw);
    hw->nvm.ops.valid_led_default = mell_valid_led_default_generic;
    return MELL_SUCCESS;
}

// Sets up the PHY table, resets the PHY so that its identifier can be read reliably, and accepts
// only the one identifier that belongs to the MAC type. Fibre devices have no PHY to manage and
// leave early with type none.
mell_result mell_init_phy_params_rimba(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (!RimbaCopper(hw)) {
        hw->phy.type = mell_phy_none;
        return MELL_SUCCESS;
    }
    hw->phy.addr = 1;
    hw->phy.autoneg_mask = 0x2F;
    hw->phy.reset_delay_us = 10000;
    hw->phy.type = mell_phy_m88;
    mell_phy_operations& phy = hw->phy.ops;
    phy.check_polarity = mell_check_polarity_m88;
    phy.force_speed_duplex = mell_phy_force_speed_duplex_rimba;
    phy.get_cable_length = mell_get_cable_length_m88;
    phy.get_info = mell_get_phy_info_m88;
    phy.get_cfg_done = mell_get_cfg_done_generic;
    phy.sw_reset = mell_phy_sw_reset_generic;
    phy.power_up = mell_power_up_phy_copper;
    phy.power_down = mell_power_down_phy_copper;
    const bool type2 = RimbaType2(hw);
    // Type 3 goes through the ordinary M88 register access, while type 2 needs the bit-banged one
    // and its own reset by software pin 4.
    phy.read_reg = type2 ? mell_read_phy_reg_rimba : mell_read_phy_reg_m88;
    phy.write_reg = type2 ? mell_write_phy_reg_rimba : mell_write_phy_reg_m88;
    phy.hw_reset = type2 ? mell_phy_hw_reset_rimba : mell_phy_hw_reset_generic;

    // The reset is left out only on type 2 and only if mell_disable_init_phy_rimba asked for it
    // beforehand. It uses the hw_reset slot, so the table has to be filled before this point.
    if (!(type2 && mell_init_phy_disabled_rimba(hw))) {
        const mell_result ret = mell_phy_hw_reset(hw);
        if (ret != MELL_SUCCESS) {
            mell_debug(__func__, "Resetting PHY during init failed.\n");
            return ret;
        }
        mell_msec_delay(20);
    }
    const mell_result ret = mell_get_phy_id(hw);
    if (ret != MELL_SUCCESS) return ret;
    // A PHY that answers with another identifier is refused with MELL_ERR_PHY, even if it belongs
    // to the same family.
    const uint32_t wanted = type2 ? MELL_RIMBA_PHY_ID : MELL_SEVO_PHY_ID;
    return hw->phy.id == wanted ? MELL_SUCCESS : MELL_ERR_PHY;
}

// ---- PHY access of type 2 ----

mell_result mell_read_phy_reg_rimba(mell_hw* hw, uint32_t offset, uint16_t* data) {
    MELL_DEBUGFUNC();
    if (!RimbaRegisterInRange(offset, __func__)) return MELL_ERR_PARAM;
    RimbaShiftOutMdi(hw, kRimbaPreamble, 32);
    RimbaShiftOutMdi(hw, kRimbaReadCommand | hw->phy.addr << 5 | offset, 14);
    *data = RimbaShiftInMdi(hw);
    return MELL_SUCCESS;
}

// The whole frame fits one 32-bit shift. Writing 0x0019 to register 29 at address 1 gives
// 0x50020000 | 0x00740000 | 0x00800000 | 0x19 = 0x50F60019. The PHY sends no acknowledgement, so
// success means only that the frame was clocked out.
mell_result mell_write_phy_reg_rimba(mell_hw* hw, uint32_t offset, uint16_t data) {
    MELL_DEBUGFUNC();
    if (!RimbaRegisterInRange(offset, __func__)) return MELL_ERR_PARAM;
    RimbaShiftOutMdi(hw, kRimbaPreamble, 32);
    RimbaShiftOutMdi(hw, kRimbaWriteCommand | offset << 18 | hw->phy.addr << 23 | data, 32);
    return MELL_SUCCESS;
}

// Pulls the PHY's reset line low for 10 ms, raises it again and waits 150 us before the
// configuration-done step. Each write is flushed so that the delays are counted from the real pin
// change.
mell_result mell_phy_hw_reset_rimba(mell_hw* hw) {
    MELL_DEBUGFUNC();
    uint32_t ctrl_ext = mell_read_reg(hw, MELL_CTRL_EXT);
    ctrl_ext = (ctrl_ext | kRimbaCtrlExtPin4Dir) & ~kRimbaCtrlExtPin4;
    mell_write_reg(hw, MELL_CTRL_EXT, ctrl_ext);
    mell_write_flush(hw);
    mell_msec_delay(10);
    mell_write_reg(hw, MELL_CTRL_EXT, ctrl_ext | kRimbaCtrlExtPin4Dir | kRimbaCtrlExtPin4);
    mell_write_flush(hw);
    mell_usec_delay(150);
    if (hw->phy.ops.get_cfg_done == nullptr) return MELL_SUCCESS;
    return hw->phy.ops.get_cfg_done(hw);
}

// ---- reset and initialisation ----

mell_result mell_reset_hw_rimba(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_debug(__func__, "Masking off all interrupts\n");
    mell_write_reg(hw, MELL_IMC, 0xFFFFFFFF);
    mell_write_reg(hw, MELL_RCTL, 0);
    mell_write_reg(hw, MELL_TCTL, kRimbaTctlStopped);
    mell_write_flush(hw);
    // RCTL has just been zeroed, so the flag is cleared to match. The copper link check turns both
    // on again once the link is back at 1000 Mb/s.
    mell_set_tbi_sbp_rimba(hw, false);
    mell_msec_delay(10);

    const uint32_t ctrl = mell_read_reg(hw, MELL_CTRL);
    mell_debug(__func__, "Issuing a global reset to Rimba/Sevo MAC\n");
    // Type 3 does not complete a memory-mapped write while it resets: the reset goes by the I/O window.
    if (RimbaType2(hw)) {
        mell_write_reg(hw, MELL_CTRL, ctrl | kRimbaCtrlReset);
    } else {
        mell_io_write32(hw->adapter, MELL_CTRL, ctrl | kRimbaCtrlReset);
    }
    // The registers take their defaults from the NVM again after a reset, so the reload has to be
    // over before the driver relies on them.
    mell_reload_nvm(hw);
    mell_msec_delay(2);
    // The mask is applied a second time after the reset, and the read of the cause register
    // discards whatever is still pending.
    mell_write_reg(hw, MELL_IMC, 0xFFFFFFFF);
    static_cast<void>(mell_read_reg(hw, kRimbaIcr));
    return MELL_SUCCESS;
}

// Puts the receive filters into a known state before the link is brought up: VLAN filter, receive
// addresses and multicast table are cleared or rewritten.
mell_result mell_init_hw_rimba(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_write_reg(hw, kRimbaVlanEthertype, 0);
    mell_clear_vfta(hw);
    mell_init_rx_addrs_generic(hw, hw->mac.rar_entry_count);
    mell_debug(__func__, "Zeroing the MTA\n");
    for (uint32_t i = 0; i < hw->mac.mta_register_count; ++i) {
        mell_write_reg(hw, MELL_MTA + 4 * i, 0);
        mell_write_flush(hw);
    }
    mell_pcix_mmrbc_workaround_generic(hw);
    const mell_result ret = mell_setup_link(hw);
    // The counters are cleared after the link attempt, and even if it failed, so events during
    // set-up do not show in the statistics; the link result is returned afterwards.
    mell_clear_hw_cntrs_rimba(hw);
    return ret;
}

// ---- link set-up ----

mell_result mell_setup_link_rimba(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (RimbaType2(hw)) {
        uint16_t word = 0;
        if (mell_read_nvm(hw, kRimbaNvmPinDirections, 1, &word) != MELL_SUCCESS) {
            mell_debug(__func__, "NVM Read Error\n");
            return MELL_ERR_NVM;
        }
        // Bits 7:4 of the word land in bits 11:8: 0x1230 << 4 is 0x12300, and the mask leaves
        // 0x300. This is a plain write, so the other CTRL_EXT bits become 0. It comes before the
        // link set-up because the PHY reset there uses one of these pins.
        mell_write_reg(hw, MELL_CTRL_EXT, (static_cast<uint32_t>(word) << 4) & kRimbaCtrlExtPinDirs);
    }
    return mell_setup_link_generic(hw);
}

mell_result mell_setup_copper_link_rimba(mell_hw* hw) {
    MELL_DEBUGFUNC();
    uint32_t ctrl = mell_read_reg(hw, MELL_CTRL);
    const bool type2 = RimbaType2(hw);
    if (type2) {
        // The MAC takes speed and duplex as forced; they are set from the PHY once link is up.
        mell_write_reg(hw, MELL_CTRL, ctrl | kRimbaCtrlSetLinkUp | kRimbaCtrlForceSpeed | kRimbaCtrlForceDuplex);
        const mell_result ret = mell_phy_hw_reset(hw);
        if (ret != MELL_SUCCESS) return ret;
        hw->phy.reset_disable = 0;
    } else {
        // Type 3 runs with forcing off, so force bits left over from earlier have to be cleared.
        ctrl = (ctrl | kRimbaCtrlSetLinkUp) & ~(kRimbaCtrlForceSpeed | kRimbaCtrlForceDuplex);
        mell_write_reg(hw, MELL_CTRL, ctrl);
    }

    mell_result ret = mell_copper_link_setup_m88(hw);
    if (ret != MELL_SUCCESS) return ret;
    if (hw->mac.autoneg != 0) {
        ret = mell_copper_link_autoneg(hw);
        if (ret != MELL_SUCCESS) return ret;
    } else {
        mell_debug(__func__, "Forcing Speed and Duplex\n");
        ret = mell_phy_force_speed_duplex_rimba(hw);
        if (ret != MELL_SUCCESS) {
            mell_debug(__func__, "Error Forcing Speed and Duplex\n");
            return ret;
        }
    }

    // A missing link is no error, since the cable may be unplugged; the MAC settings that depend
    // on the link are then left to mell_check_for_copper_link_rimba.
    bool link = false;
    ret = mell_phy_has_link_generic(hw, 10, 10, &link);
    if (ret != MELL_SUCCESS) return ret;
    if (!link) {
        mell_debug(__func__, "Unable to establish link!!!\n");
        return MELL_SUCCESS;
    }
    mell_debug(__func__, "Valid link established!!!\n");
    if (type2) {
        ret = mell_config_mac_to_phy_rimba(hw);
        if (ret != MELL_SUCCESS) return ret;
    } else {
        mell_config_collision_dist(hw);
    }
    return mell_config_fc_after_link_up_generic(hw);
}

// Copies the PHY's resolved speed and duplex into CTRL, as type 2 cannot take them over by itself.
// A status of 0xA000 sets the full-duplex and 1000 bits; 10 Mb/s leaves both speed bits clear.
// Call it only with the link up, when the status bits are settled.
mell_result mell_config_mac_to_phy_rimba(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (hw->phy.ops.read_reg == nullptr) return MELL_SUCCESS;
    uint32_t ctrl = mell_read_reg(hw, MELL_CTRL);
    uint16_t pssr = 0;
    const mell_result ret = mell_phy_slot_read(hw, kRimbaPhySpecificStatus, &pssr);
    if (ret != MELL_SUCCESS) return ret;
    ctrl &= ~(kRimbaCtrlFullDuplex | kRimbaCtrlInvertLos | kRimbaCtrlSpeed100 | kRimbaCtrlSpeed1000);
    ctrl |= kRimbaCtrlForceSpeed | kRimbaCtrlForceDuplex;
    if ((pssr & kRimbaPssrFullDuplex) != 0) ctrl |= kRimbaCtrlFullDuplex;
    mell_config_collision_dist(hw);
    if ((pssr & kRimbaPssrSpeedMask) == kRimbaPssrSpeed1000) {
        ctrl |= kRimbaCtrlSpeed1000;
    } else if ((pssr & kRimbaPssrSpeedMask) == kRimbaPssrSpeed100) {
        ctrl |= kRimbaCtrlSpeed100;
    }
    mell_write_reg(hw, MELL_CTRL, ctrl);
    return MELL_SUCCESS;
}

mell_result mell_phy_force_speed_duplex_rimba(mell_hw* hw) {
    MELL_DEBUGFUNC();
    const mell_result ret = mell_phy_force_speed_duplex_m88(hw);
    if (ret != MELL_SUCCESS) return ret;
    // The polarity fix is for a forced 10 Mb/s only. It drops the link and takes more than a
    // second, so other modes skip it.
    if (hw->mac.autoneg == 0 && (hw->mac.forced_speed_duplex & (MELL_ADVERTISE_10_HALF | MELL_ADVERTISE_10_FULL)) != 0)
        return mell_polarity_reversal_fix_rimba(hw);
    return MELL_SUCCESS;
}

// At a forced 10 Mb/s the PHY may lock onto reversed polarity: its transmitter is switched off until
// the link has dropped, then stepped back on.
mell_result mell_polarity_reversal_fix_rimba(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (hw->phy.ops.write_reg == nullptr) return MELL_SUCCESS;
    mell_result ret = mell_phy_slot_write(hw, kRimbaPhyPageSelect, kRimbaPolarityPage);
    if (ret == MELL_SUCCESS) ret = mell_phy_slot_write(hw, kRimbaPhyPageData, 0xFFFF);
    // Registers 29 and 30 work as a pair: 29 selects the page that 30 then reaches. Page 0 is put
    // back so that later users of register 30 do not hit the polarity page.
    if (ret == MELL_SUCCESS) ret = mell_phy_slot_write(hw, kRimbaPhyPageSelect, 0);
    if (ret != MELL_SUCCESS) return ret;

    for (uint32_t round = 0; round < 20; ++round) {
        uint16_t status = 0;
        ret = mell_phy_slot_read(hw, kRimbaPhyStatus, &status);
        // The link bit latches low under clause 22: the first read returns a past drop and the
        // second one the present state.
        if (ret == MELL_SUCCESS) ret = mell_phy_slot_read(hw, kRimbaPhyStatus, &status);
        if (ret != MELL_SUCCESS) return ret;
        if ((status & ~kRimbaPhyStatusLink) == 0) break;
        mell_msec_delay(100);
    }
    mell_msec_delay(1000);

    ret = mell_phy_slot_write(hw, kRimbaPhyPageSelect, kRimbaPolarityPage);
    if (ret != MELL_SUCCESS) return ret;
    mell_msec_delay(50);
    // The transmitter comes back in steps, with the value going from 0xFFFF to 0xFFF0, 0xFF00 and
    // 0 and 50 ms between writes.
    ret = mell_phy_slot_write(hw, kRimbaPhyPageData, 0xFFF0);
    if (ret != MELL_SUCCESS) return ret;
    mell_msec_delay(50);
    ret = mell_phy_slot_write(hw, kRimbaPhyPageData, 0xFF00);
    if (ret != MELL_SUCCESS) return ret;
    mell_msec_delay(50);
    ret = mell_phy_slot_write(hw, kRimbaPhyPageData, 0);
    if (ret == MELL_SUCCESS) ret = mell_phy_slot_write(hw, kRimbaPhyPageSelect, 0);
    if (ret != MELL_SUCCESS) return ret;

    bool link = false;
    // The call serves as a wait for the link to return. The link state itself is dropped, and only
    // a failed register access is reported.
    return mell_phy_has_link_generic(hw, 20, 100000, &link);
}

mell_result mell_setup_fiber_link_rimba(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // The cleared link reset is held back in the local copy and written only after the
    // flow-control settings are committed, so that autonegotiation starts with the right
    // advertisement.
    const uint32_t ctrl = mell_read_reg(hw, MELL_CTRL) & ~kRimbaCtrlLinkReset;
    mell_config_collision_dist(hw);
    const mell_result ret = mell_commit_fc_settings_generic(hw);
    if (ret != MELL_SUCCESS) return ret;
    mell_debug(__func__, "Auto-negotiation enabled\n");
    mell_write_reg(hw, MELL_CTRL, ctrl);
    mell_write_flush(hw);
    mell_msec_delay(1);
    // Polling for a link makes sense only with light on the fibre. Without it the set-up still
    // succeeds, and mell_check_for_fiber_link_rimba picks the link up later.
    if ((mell_read_reg(hw, MELL_CTRL) & kRimbaCtrlNoSignal) == 0) return mell_poll_fiber_serdes_link_generic(hw);
    mell_debug(__func__, "No signal detected\n");
    return MELL_SUCCESS;
}

// ---- link checks ----

mell_result mell_check_for_copper_link_rimba(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // The flag stays set while there is no link, so each further call looks again; once link is
    // found it is cleared and later calls return here without touching the PHY.
    if (hw->mac.link_check_pending == 0) return MELL_SUCCESS;
    bool link = false;
    mell_result ret = mell_phy_has_link_generic(hw, 1, 0, &link);
    if (ret != MELL_SUCCESS) return ret;
    if (!link) return MELL_SUCCESS;
    hw->mac.link_check_pending = 0;
    static_cast<void>(mell_check_downshift_generic(hw));

    if (hw->mac.autoneg == 0) {
        if ((hw->mac.forced_speed_duplex & (MELL_ADVERTISE_10_HALF | MELL_ADVERTISE_10_FULL)) != 0) {
            // The polarity fix drops the link on purpose, which would raise a link-change
            // interrupt and start this check over again. Interrupts are therefore masked around
            // it.
            mell_write_reg(hw, MELL_IMC, 0xFFFFFFFF);
            static_cast<void>(mell_polarity_reversal_fix_rimba(hw));
            // Reading the cause register clears it, so the causes that gathered meanwhile are
            // raised again through ICS, all but the link change, before interrupts are unmasked.
            const uint32_t icr = mell_read_reg(hw, kRimbaIcr);
            mell_write_reg(hw, kRimbaIcs, icr & ~kRimbaIcrLinkChange);
            mell_write_reg(hw, kRimbaIms, kRimbaImsDefault);
        }
        // With forced settings there is no negotiation result from which to configure flow
        // control, so the check ends here even though link is up.
        return MELL_ERR_CONFIG;
    }

    if (RimbaType2(hw)) {
        ret = mell_config_mac_to_phy_rimba(hw);
        if (ret != MELL_SUCCESS) {
            mell_debug(__func__, "Error configuring MAC to PHY settings\n");
            return ret;
        }
    } else {
        mell_config_collision_dist(hw);
    }

    ret = mell_config_fc_after_link_up_generic(hw);
    if (ret != MELL_SUCCESS) mell_debug(__func__, "Error configuring flow control\n");
    if (!mell_tbi_compatibility_enabled_rimba(hw)) return ret;

    uint16_t speed = 0;
    uint16_t duplex = 0;
    const mell_result info = mell_get_link_up_info(hw, &speed, &duplex);
    if (info != MELL_SUCCESS) {
        mell_debug(__func__, "Error getting link speed and duplex\n");
        return info;
    }
    const bool sbp = mell_tbi_sbp_enabled_rimba(hw);
    // The extra byte matters at 1000 Mb/s only. Bad packets are stored from the first check at
    // that speed and dropped again if the link comes back at 10 or 100; when flag and speed
    // already agree, RCTL is left alone.
    if (speed == 1000 && !sbp) {
        RimbaSetRxStoreBadPackets(hw, true);
    } else if (speed != 1000 && sbp) {
        RimbaSetRxStoreBadPackets(hw, false);
    }
    // A flow-control failure stays the answer.
    return ret;
}

// Handles partners that do not autonegotiate. With light but neither link nor /C/ ordered sets,
// the first call only notes the failure and the second forces the link at full duplex. If /C/
// arrives while the link is forced, negotiation is switched back on and forcing ends.
mell_result mell_check_for_fiber_link_rimba(mell_hw* hw) {
    MELL_DEBUGFUNC();
    uint32_t ctrl = mell_read_reg(hw, MELL_CTRL);
    const uint32_t status = mell_read_reg(hw, MELL_STATUS);
    const uint32_t rxcw = mell_read_reg(hw, MELL_RXCW);
    const bool signal = (ctrl & kRimbaCtrlNoSignal) == 0;
    const bool config = (rxcw & MELL_RXCW_C) != 0;

    if (signal && (status & MELL_STATUS_LU) == 0 && !config) {
        // The partner may still be starting its autonegotiation: force only on the next check.
        if (hw->mac.autoneg_failed == 0) {
            hw->mac.autoneg_failed = 1;
            return MELL_SUCCESS;
        }
        mell_debug(__func__, "NOT RXing /C/, disable AutoNeg and force link.\n");
        mell_write_reg(hw, MELL_TXCW, hw->mac.tx_config_word & ~MELL_TXCW_ANE);
        ctrl |= kRimbaCtrlFullDuplex | kRimbaCtrlSetLinkUp;
        mell_write_reg(hw, MELL_CTRL, ctrl);
        const mell_result ret = mell_config_fc_after_link_up_generic(hw);
        if (ret != MELL_SUCCESS) {
            mell_debug(__func__, "Error configuring flow control\n");
            return ret;
        }
    } else if ((ctrl & kRimbaCtrlSetLinkUp) != 0 && config) {
        mell_debug(__func__, "RXing /C/, enable AutoNeg and stop forcing link.\n");
        mell_write_reg(hw, MELL_TXCW, hw->mac.tx_config_word);
        mell_write_reg(hw, MELL_CTRL, ctrl & ~kRimbaCtrlSetLinkUp);
        hw->mac.serdes_has_link = 1;
    }
    return MELL_SUCCESS;
}

// ---- VLAN filter, LEDs, counters ----

// Type 3 loses the even entry below when an odd one is written: it is put back.
void mell_write_vfta_rimba(mell_hw* hw, uint32_t index, uint32_t value) {
    MELL_DEBUGFUNC();
    if (hw->mac.type != mell_sevo || (index & 1) == 0) {
        mell_write_vfta_generic(hw, index, value);
        return;
    }
    // The even entry has to be read before the odd write destroys it. For index 5 that is entry 4,
    // written back afterwards; the flush between the two writes keeps them apart on the bus.
    const uint32_t below = mell_read_reg(hw, MELL_VFTA + 4 * (index - 1));
    mell_write_reg(hw, MELL_VFTA + 4 * index, value);
    mell_write_flush(hw);
    mell_write_reg(hw, MELL_VFTA + 4 * (index - 1), below);
    mell_write_flush(hw);
}

mell_result mell_led_on_rimba(mell_hw* hw) {
    MELL_DEBUGFUNC();
    uint32_t ctrl = mell_read_reg(hw, MELL_CTRL);
    // The LED of type 3 copper is active low, so driving the pin to 0 lights it; elsewhere a 1
    // does. mell_led_off_rimba mirrors this.
    if (hw->mac.type == mell_sevo && RimbaCopper(hw)) {
        ctrl = (ctrl & ~MELL_CTRL_SWDPIN0) | MELL_CTRL_SWDPIO0;
    } else {
        ctrl |= MELL_CTRL_SWDPIN0 | MELL_CTRL_SWDPIO0;
    }
    mell_write_reg(hw, MELL_CTRL, ctrl);
    return MELL_SUCCESS;
}

mell_result mell_led_off_rimba(mell_hw* hw) {
    MELL_DEBUGFUNC();
    uint32_t ctrl = mell_read_reg(hw, MELL_CTRL);
    if (hw->mac.type == mell_sevo && RimbaCopper(hw)) {
        ctrl |= MELL_CTRL_SWDPIN0 | MELL_CTRL_SWDPIO0;
    } else {
        ctrl = (ctrl & ~MELL_CTRL_SWDPIN0) | MELL_CTRL_SWDPIO0;
    }
    mell_write_reg(hw, MELL_CTRL, ctrl);
    return MELL_SUCCESS;
}

void mell_clear_hw_cntrs_rimba(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_clear_hw_cntrs_base_generic(hw);
    // The statistics registers clear on read, so the values are thrown away.
    for (const uint32_t reg : kRimbaCounters) static_cast<void>(mell_read_reg(hw, reg));
}

// ---- TBI compatibility ----

void mell_set_tbi_compatibility_rimba(mell_hw* hw, bool on) {
    MELL_DEBUGFUNC();
    if (!RimbaType2(hw)) {
        mell_debug(__func__, kRimbaOnly);
        return;
    }
    uint32_t& flags = hw->device_specific.rimba.tbi_flags;
    flags = on ? (flags | kRimbaTbiCompat) : (flags & ~kRimbaTbiCompat);
}

bool mell_tbi_compatibility_enabled_rimba(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (!RimbaType2(hw)) {
        mell_debug(__func__, kRimbaOnly);
        return false;
    }
    return (hw->device_specific.rimba.tbi_flags & kRimbaTbiCompat) != 0;
}

void mell_set_tbi_sbp_rimba(mell_hw* hw, bool on) {
    MELL_DEBUGFUNC();
    uint32_t& flags = hw->device_specific.rimba.tbi_flags;
    // The flag can be set only while compatibility is on. In other cases, type 3 included, a
    // request to set it clears it instead.
    if (on && mell_tbi_compatibility_enabled_rimba(hw)) {
        flags |= kRimbaTbiSbp;
    } else {
        flags &= ~kRimbaTbiSbp;
    }
}

bool mell_tbi_sbp_enabled_rimba(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (!RimbaType2(hw)) {
        mell_debug(__func__, kRimbaOnly);
        return false;
    }
    return (hw->device_specific.rimba.tbi_flags & kRimbaTbiSbp) != 0;
}

// Moves one frame that the hardware counted as a CRC error over to the good counters. Call it once
// for each accepted frame, after the hardware counts have been added to stats; frame_len still
// includes the extra byte and must be at least 1.
void mell_tbi_fix_rx_stats_rimba(mell_hw* hw, mell_hw_stats* stats, uint32_t frame_len, const uint8_t* mac_addr,
                                 uint32_t max_frame_size) {
    MELL_DEBUGFUNC();
    if (!mell_tbi_sbp_enabled_rimba(hw)) return;
    const uint32_t length = frame_len - 1;  // the partner's extra byte
    stats->crcerrs--;
    stats->gprc++;
    stats->gorc += length;
    // Broadcast is told by the first two address bytes alone; other addresses with the group bit
    // set count as multicast.
    if (mac_addr[0] == 0xFF && mac_addr[1] == 0xFF) {
        stats->bprc++;
    } else if ((mac_addr[0] & 0x01) != 0) {
        stats->mprc++;
    }
    // With a limit of 1522, a frame seen as 1523 bytes was counted as oversized although it was
    // legal without the extra byte.
    if (length == max_frame_size && stats->roc > 0) stats->roc--;
    // A frame one byte above a size bin's top was counted in the next bin up.
    switch (length) {
        case 64:
            stats->prc64++;
            stats->prc127--;
            break;
        // A frame_len of 128 gives length 127: the hardware put it into the 128-255 bin, so that
        // one goes down and the 65-127 bin goes up. Lengths inside a bin need no correction.
        case 127:
            stats->prc127++;
            stats->prc255--;
            break;
        case 255:
            stats->prc255++;
            stats->prc511--;
            break;
        case 511:
            stats->prc511++;
            stats->prc1023--;
            break;
        case 1023:
            stats->prc1023++;
            stats->prc1522--;
            break;
        // This is the top bin, so there is no higher one to take the frame from.
        case 1522:
            stats->prc1522++;
            break;
        default:
            break;
    }
}

// Takes effect only if called before mell_init_phy_params_rimba. It spares just that one reset;
// the copper link set-up of type 2 resets the PHY regardless.
void mell_disable_init_phy_rimba(mell_hw* hw, bool skip) {
    MELL_DEBUGFUNC();
    if (RimbaType2(hw)) hw->device_specific.rimba.skip_phy_reset_at_init = skip;
}

bool mell_init_phy_disabled_rimba(mell_hw* hw) {
    MELL_DEBUGFUNC();
    return RimbaType2(hw) && hw->device_specific.rimba.skip_phy_reset_at_init;
}
