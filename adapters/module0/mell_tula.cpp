// The tula MAC group: MAC types 4 to 8 with an M88 PHY on copper ports and fibre or internal-SerDes
// variants.
#include "mell_tula.h"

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

// MAC registers of the group.
constexpr uint32_t kTulaCtrlDuplicate = 0x0004;  // CTRL's duplicate, the reset road of types 6 and 8
constexpr uint32_t kTulaCtrlReset = 0x04000000;
constexpr uint32_t kTulaCtrlSetLinkUp = 0x0040;
constexpr uint32_t kTulaCtrlForceSpeedDuplex = 0x1800;
constexpr uint32_t kTulaIcr = 0x000C0;
constexpr uint32_t kTulaTctl = 0x00400;
constexpr uint32_t kTulaTctlStopped = 0x00000008;
constexpr uint32_t kTulaVlanEthertype = 0x00038;
constexpr uint32_t kTulaTxdctl = 0x03828;
// Covers bits 16 to 21 and bit 24. kTulaTxdctlSet puts bits 16 and 24 back, so bits 17 to 21 end
// up zero.
constexpr uint32_t kTulaTxdctlClear = 0x013F0000;
constexpr uint32_t kTulaTxdctlSet = 0x01010000;
constexpr uint32_t kTulaMancKeepPhyPowered = 0x0001;
constexpr uint32_t kTulaMancClearedByReset = 0x2000;
constexpr uint32_t kTulaCtrlExtSet = 0x00020000;

// NVM words.
constexpr uint16_t kTulaNvmAmplitude = 6;
constexpr uint16_t kTulaNvmPhyClass = 7;
constexpr uint16_t kTulaNvmAbsent = 0xFFFF;
constexpr uint16_t kTulaPhyClassA = 0x8000;
constexpr uint16_t kTulaAmplitudeMask = 0x000F;

// M88 registers.
constexpr uint32_t kTulaPhySpecificControl = 16;
constexpr uint16_t kTulaPhySpecificBit = 0x0008;
constexpr uint32_t kTulaPhyAmplitude = 26;
constexpr uint32_t kTulaPhyPageSelect = 29;
constexpr uint32_t kTulaPhyPageData = 30;
constexpr uint16_t kTulaPhyClassAPage = 0x000B;
constexpr uint16_t kTulaPhyClassAValue = 0x8104;
constexpr uint16_t kTulaVcoPageFirst = 5;
constexpr uint16_t kTulaVcoPageSecond = 4;
constexpr uint16_t kTulaVcoClear = 0x0100;
constexpr uint16_t kTulaVcoSet = 0x0800;

// The statistics registers the group reads away beyond the base set.
constexpr uint32_t kTulaCounters[] = {0x405C, 0x4060, 0x4064, 0x4068, 0x406C, 0x4070, 0x40D8,
                                      0x40DC, 0x40E0, 0x40E4, 0x40E8, 0x40EC, 0x4004, 0x400C,
                                      0x4034, 0x403C, 0x40F8, 0x40FC, 0x40B4, 0x40B8, 0x40BC};

// Looks the device ID up in the shared ID table. An ID without a row, or whose row belongs to
// another module, yields 0, which callers read as "no special role".
uint32_t TulaRoles(uint16_t device_id) {
    const KOP_DEVICE_ID_ROW* row = KopFindDeviceIdRow(KOP_MAKER_VENDOR_ID, device_id);
    return row == nullptr || row->Module != 0 ? 0 : row->TambRoles;
}

// The role bits are tested in order, so fibre wins if a row carries both media bits. With neither
// bit, including for an unknown device ID, the port counts as copper.
uint32_t TulaMedia(uint16_t device_id) {
    const uint32_t roles = TulaRoles(device_id);
    if ((roles & KOP_TAMB_ROLE_MEDIA_FIBER) != 0) return mell_media_type_fiber;
    if ((roles & KOP_TAMB_ROLE_MEDIA_SERDES) != 0) return mell_media_type_internal_serdes;
    return mell_media_type_copper;
}

// The later steppings (types 6 and 8).
bool TulaLateStepping(const mell_hw* hw) { return hw->mac.type == mell_gantu || hw->mac.type == mell_yorl_b; }

// The first steppings (types 4 and 5).
bool TulaEarly(const mell_hw* hw) { return hw->mac.type == mell_tula || hw->mac.type == mell_tula_rev3; }

// Reads one word through the installed NVM operation. A table not yet filled gives MELL_ERR_NVM
// instead of a call through a null pointer; other results pass through unchanged.
mell_result TulaReadNvmWord(mell_hw* hw, uint16_t offset, uint16_t* word) {
    if (hw->nvm.ops.read == nullptr) return MELL_ERR_NVM;
    return hw->nvm.ops.read(hw, offset, 1, word);
}


}  // namespace

// Installs just the three parameter set-ups. The remaining operations stay as they were until
// those set-ups run and fill their own tables.
void mell_init_function_pointers_tula(mell_hw* hw) {
    MELL_DEBUGFUNC();
    hw->mac.ops.init_mac_params = mell_init_mac_params_tula;
    hw->nvm.ops.init_nvm_params = mell_init_nvm_params_tula;
    hw->phy.ops.init_phy_params = mell_init_phy_params_tula;
}

// ---- parameter set-up ----

mell_result mell_init_mac_params_tula(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // The media comes from the device ID, not from probing the port. It is kept in the PHY record
    // because mell_setup_fiber_serdes_link_tula reads it again later, so this set-up has to run
    // before link set-up.
    const uint32_t media = TulaMedia(hw->device_id);
    hw->phy.media_type = media;
    // Bounds the loop in mell_init_hw_tula that zeroes the multicast table, and matches the length
    // of mta_shadow in the hardware record.
    hw->mac.mta_register_count = 128;
    hw->mac.rar_entry_count = 15;
    mell_mac_operations& mac = hw->mac.ops;
    mac.get_bus_info = mell_get_bus_info_pci_generic;
    mac.set_lan_id = mell_set_lan_id_multi_port_pci;
    mac.reset_hw = mell_reset_hw_tula;
    mac.init_hw = mell_init_hw_tula;
    mac.setup_link = mell_setup_link_generic;
    const bool copper = media == mell_media_type_copper;
    mac.setup_media_link = copper ? mell_setup_copper_link_tula : mell_setup_fiber_serdes_link_tula;
    switch (media) {
        case mell_media_type_copper:
            mac.check_for_link = mell_check_for_copper_link_generic;
            break;
        case mell_media_type_fiber:
            mac.check_for_link = mell_check_for_fiber_link_generic;
            break;
        // TulaMedia returns one of three values, so this branch is internal SerDes. It shares link
        // set-up and speed reporting with fibre but has its own link check.
        default:
            mac.check_for_link = mell_check_for_serdes_link_generic;
            break;
    }
    mac.get_link_up_info =
        copper ? mell_get_speed_and_duplex_copper_generic : mell_get_speed_and_duplex_fiber_serdes_generic;
    mac.read_mac_addr = mell_read_mac_addr_tula;
    mac.clear_hw_cntrs = mell_clear_hw_cntrs_tula;
    mac.update_mc_addr_list = mell_update_mc_addr_list_generic;
    mac.write_vfta = mell_write_vfta_generic;
    mac.clear_vfta = mell_clear_vfta_generic;
    mac.id_led_init = mell_id_led_init_generic;
    mac.setup_led = mell_setup_led_generic;
    mac.cleanup_led = mell_cleanup_led_generic;
    mac.led_off = mell_led_off_generic;
    mac.led_on = mell_led_on_generic;
    return MELL_SUCCESS;
}

mell_result mell_init_nvm_params_tula(mell_hw* hw) {
    MELL_DEBUGFUNC();
    const uint32_t eecd = mell_read_reg(hw, MELL_EECD);
    hw->nvm.type = mell_nvm_eeprom_microwire;
    hw->nvm.delay_usec = 50;
    hw->nvm.opcode_bits = 3;
    // One size bit in EECD decides both values below, and they must agree: 8 address bits reach
    // 2^8 = 256 words, 6 bits reach 2^6 = 64.
    const bool large = (eecd & MELL_EECD_SIZE_LARGE) != 0;
    hw->nvm.address_bits = large ? 8 : 6;
    hw->nvm.word_size = large ? 256 : 64;
    mell_nvm_operations& nvm = hw->nvm.ops;
    nvm.acquire = mell_acquire_nvm_generic;
    nvm.read = mell_read_nvm_microwire;
    nvm.release = mell_release_nvm_generic;
    nvm.write = mell_write_nvm_microwire;
    nvm.update_checksum = mell_update_nvm_checksum_generic;
    nvm.valid_led_default = mell_valid_led_default_generic;
    nvm.validate_checksum = mell_validate_nvm_checksum_generic;
    return MELL_SUCCESS;
}

mell_result mell_init_phy_params_tula(mell_hw* hw) {
    MELL_DEBUGFUNC();
    hw->phy.addr = 1;
    // 0x2F is 0x20 + 0x08 + 0x04 + 0x02 + 0x01: 10 and 100 Mb/s in both duplex modes and 1000
    // full. 1000 half (0x10) is left out.
    hw->phy.autoneg_mask = 0x2F;
    hw->phy.reset_delay_us = 10000;
    hw->phy.type = mell_phy_m88;
    mell_phy_operations& phy = hw->phy.ops;
    phy.check_polarity = mell_check_polarity_m88;
    phy.force_speed_duplex = mell_phy_force_speed_duplex_m88;
    phy.sw_reset = mell_phy_sw_reset_generic;
    phy.get_cable_length = mell_get_cable_length_m88;
    phy.get_cfg_done = mell_get_cfg_done_generic;
    phy.read_reg = mell_read_phy_reg_m88;
    phy.write_reg = mell_write_phy_reg_m88;
    phy.hw_reset = mell_phy_hw_reset_generic;
    phy.get_info = mell_get_phy_info_m88;
    phy.power_up = mell_power_up_phy_copper;
    phy.power_down = mell_power_down_phy_copper_tula;
    // Runs after the address and the register operations are in place, and before the comparison
    // below, which needs phy.id.
    const mell_result ret = mell_get_phy_id(hw);
    if (ret != MELL_SUCCESS) return ret;
    const bool tula = hw->mac.type >= mell_tula && hw->mac.type <= mell_yorl_b;
    // Both the MAC type and the PHY ID must match. On a mismatch the operation table stays filled,
    // so callers have to heed the result rather than test the pointers.
    return tula && hw->phy.id == MELL_TULA_PHY_ID ? MELL_SUCCESS : MELL_ERR_PHY;
}

void mell_power_down_phy_copper_tula(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // Bit 0 of MANC vetoes the power-down, leaving the PHY running without reporting anything to
    // the caller.
    if ((mell_read_reg(hw, MELL_MANC) & kTulaMancKeepPhyPowered) == 0) mell_power_down_phy_copper(hw);
}

// ---- reset and initialisation ----

mell_result mell_reset_hw_tula(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_debug(__func__, "Masking off all interrupts\n");
    mell_write_reg(hw, MELL_IMC, 0xFFFFFFFF);
    mell_write_reg(hw, MELL_RCTL, 0);
    mell_write_reg(hw, kTulaTctl, kTulaTctlStopped);
    // Register writes can be posted on the bus. The flush pushes them out so that the 10 ms wait
    // starts after the units have been told to stop.
    mell_write_flush(hw);
    mell_msec_delay(10);

    // Read before the reset so that the reset bit is added to the current control bits instead of
    // replacing them.
    const uint32_t ctrl = mell_read_reg(hw, MELL_CTRL);
    mell_debug(__func__, "Issuing a global reset to Tula/Gantu/Yorl MAC\n");
    if (TulaLateStepping(hw)) {
        mell_write_reg(hw, kTulaCtrlDuplicate, ctrl | kTulaCtrlReset);
    } else {
        mell_io_write32(hw->adapter, MELL_CTRL, ctrl | kTulaCtrlReset);
    }
    // Gives the reset time to finish before the next register access; the MANC update below must
    // start from the value left after it.
    mell_msec_delay(5);
    mell_write_reg(hw, MELL_MANC, mell_read_reg(hw, MELL_MANC) & ~kTulaMancClearedByReset);

    // Masks interrupts a second time, since the reset may have undone the first masking. The ICR
    // read that follows is for its side effect on pending causes, so its unused value does not
    // make it removable.
    mell_write_reg(hw, MELL_IMC, 0xFFFFFFFF);
    static_cast<void>(mell_read_reg(hw, kTulaIcr));
    return MELL_SUCCESS;
}

mell_result mell_init_hw_tula(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // A failed LED set-up is logged and otherwise ignored, because the port can work without it.
    if (mell_id_led_init(hw) != MELL_SUCCESS) mell_debug(__func__, "Error initializing identification LED\n");

    mell_debug(__func__, "Initializing the IEEE VLAN\n");
    if (TulaEarly(hw)) mell_write_reg(hw, kTulaVlanEthertype, 0);
    mell_clear_vfta(hw);
    mell_init_rx_addrs_generic(hw, hw->mac.rar_entry_count);

    mell_debug(__func__, "Zeroing the MTA\n");
    // Registers are 4 bytes apart, so with a count of 128 the last write goes to MELL_MTA + 508. A
    // count of 0 would skip the table, so the MAC parameters must be set first.
    for (uint32_t i = 0; i < hw->mac.mta_register_count; ++i) {
        mell_write_reg(hw, MELL_MTA + 4 * i, 0);
        mell_write_flush(hw);
    }
    if (TulaEarly(hw)) mell_pcix_mmrbc_workaround_generic(hw);

    // A failing link set-up does not stop the rest; its result is the answer.
    const mell_result ret = mell_setup_link(hw);

    const uint32_t txdctl = mell_read_reg(hw, kTulaTxdctl);
    // Other bits survive: 0x00050008 loses its masked bits to become 0x00000008, then is written
    // as 0x01010008.
    mell_write_reg(hw, kTulaTxdctl, (txdctl & ~kTulaTxdctlClear) | kTulaTxdctlSet);
    // Comes after link set-up so that events counted during it do not remain in the statistics.
    mell_clear_hw_cntrs_tula(hw);
    if ((TulaRoles(hw->device_id) & KOP_TAMB_ROLE_CTRL_EXT_0x20000) != 0) {
        mell_write_reg(hw, MELL_CTRL_EXT, mell_read_reg(hw, MELL_CTRL_EXT) | kTulaCtrlExtSet);
    }
    return ret;
}

// ---- link set-up ----

mell_result mell_set_phy_mode_tula(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (hw->mac.type != mell_gantu) return MELL_SUCCESS;
    uint16_t word = 0;
    // The word is fetched for MAC type 6 alone; an NVM failure there ends copper link set-up,
    // since the caller passes it on.
    const mell_result ret = TulaReadNvmWord(hw, kTulaNvmPhyClass, &word);
    if (ret != MELL_SUCCESS) return ret;
    // 0xFFFF also has bit 15 set, so the class test by itself would accept an absent word. 0x8000
    // goes on to the writes; 0x0007 and 0xFFFF return success with the PHY untouched.
    if ((word & kTulaPhyClassA) == 0 || word == kTulaNvmAbsent) return MELL_SUCCESS;
    // The page must be selected before the data write, because register 30 acts on the page chosen
    // through register 29.
    if (mell_phy_slot_write(hw, kTulaPhyPageSelect, kTulaPhyClassAPage) != MELL_SUCCESS) return MELL_ERR_PHY;
    if (mell_phy_slot_write(hw, kTulaPhyPageData, kTulaPhyClassAValue) != MELL_SUCCESS) return MELL_ERR_PHY;
    // Reached once both writes have succeeded, so a failed mode change leaves the flag as it was.
    hw->phy.reset_disable = 0;
    return MELL_SUCCESS;
}

mell_result mell_adjust_serdes_amplitude_tula(mell_hw* hw) {
    MELL_DEBUGFUNC();
    uint16_t word = 0;
    const mell_result ret = TulaReadNvmWord(hw, kTulaNvmAmplitude, &word);
    if (ret != MELL_SUCCESS) return ret;
    // Without this test an absent word would be masked to 0xF and written as if it were a real
    // setting.
    if (word == kTulaNvmAbsent) return MELL_SUCCESS;
    // Keeps the low four bits, so 0x1234 writes 4. The whole register is replaced, not merged with
    // its old value.
    return mell_phy_slot_write(hw, kTulaPhyAmplitude, static_cast<uint16_t>(word & kTulaAmplitudeMask));
}

// Changes one bit on each of two PHY pages: bit 8 is cleared on page 5, then bit 11 is set on page
// 4. Each step runs only if the one before succeeded, and the first error is returned.
mell_result mell_set_vco_speed_tula(mell_hw* hw) {
    MELL_DEBUGFUNC();
    uint16_t saved = 0;
    // The current page is remembered so that the last step can put it back for later users of the
    // paged registers.
    mell_result ret = mell_phy_slot_read(hw, kTulaPhyPageSelect, &saved);
    if (ret != MELL_SUCCESS) return ret;
    ret = mell_phy_slot_write(hw, kTulaPhyPageSelect, kTulaVcoPageFirst);
    if (ret == MELL_SUCCESS) ret = mell_phy_slot_modify(hw, kTulaPhyPageData, kTulaVcoClear, 0);
    if (ret == MELL_SUCCESS) ret = mell_phy_slot_write(hw, kTulaPhyPageSelect, kTulaVcoPageSecond);
    if (ret == MELL_SUCCESS) ret = mell_phy_slot_modify(hw, kTulaPhyPageData, 0, kTulaVcoSet);
    if (ret == MELL_SUCCESS) ret = mell_phy_slot_write(hw, kTulaPhyPageSelect, saved);
    return ret;
}

mell_result mell_setup_copper_link_tula(mell_hw* hw) {
    MELL_DEBUGFUNC();
    const uint32_t ctrl = mell_read_reg(hw, MELL_CTRL);
    // Stops forcing speed and duplex while setting link-up; for example, 0x1801 becomes 0x0041.
    // The write stays in force even if a later PHY step fails.
    mell_write_reg(hw, MELL_CTRL, (ctrl & ~kTulaCtrlForceSpeedDuplex) | kTulaCtrlSetLinkUp);
    // Precedes the M88 set-up because it may clear phy.reset_disable and change the PHY's mode.
    mell_result ret = mell_set_phy_mode_tula(hw);
    if (ret != MELL_SUCCESS) return ret;
    if (TulaLateStepping(hw)) {
        ret = mell_phy_slot_modify(hw, kTulaPhySpecificControl, 0, kTulaPhySpecificBit);
        if (ret != MELL_SUCCESS) return ret;
    }
    ret = mell_copper_link_setup_m88(hw);
    if (ret != MELL_SUCCESS) return ret;
    return mell_setup_copper_link_generic(hw);
}

mell_result mell_setup_fiber_serdes_link_tula(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // Types 6 and 8 tune the PHY first: amplitude for internal SerDes only, VCO for fibre as well.
    // A failure there skips the generic set-up; the other types go straight to it.
    if (TulaLateStepping(hw)) {
        mell_result ret = MELL_SUCCESS;
        if (hw->phy.media_type == mell_media_type_internal_serdes) ret = mell_adjust_serdes_amplitude_tula(hw);
        if (ret == MELL_SUCCESS) ret = mell_set_vco_speed_tula(hw);
        if (ret != MELL_SUCCESS) return ret;
    }
    return mell_setup_fiber_serdes_link_generic(hw);
}

// ---- station address and counters ----

mell_result mell_read_mac_addr_tula(mell_hw* hw) {
    MELL_DEBUGFUNC();
    const mell_result ret = mell_read_nvm_station_address(hw, __func__);
    if (ret != MELL_SUCCESS) return ret;
    // Port 1 of a dual-port part answers to the address one bit away from the NVM's.
    if (hw->bus.func == 1) hw->mac.permanent_addr[5] ^= 0x01;
    // Copied after the flip so both addresses agree. If the NVM read fails, the address in use is
    // not touched.
    for (uint32_t i = 0; i < sizeof(hw->mac.addr); ++i) hw->mac.addr[i] = hw->mac.permanent_addr[i];
    return MELL_SUCCESS;
}

void mell_clear_hw_cntrs_tula(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_clear_hw_cntrs_base_generic(hw);
    // Reading is what clears these counters, so the values are dropped on purpose. Anyone who
    // needs the totals must collect them before this call.
    for (const uint32_t reg : kTulaCounters) static_cast<void>(mell_read_reg(hw, reg));
}
