// The chipset-LAN MAC group: MAC types 19 to 30.
#include "mell_mokv.h"

#include "kopdeviceids.h"
#include "mell_api.h"
#include "mell_link.h"
#include "mell_mac.h"
#include "mell_mokv_nvm.h"
#include "mell_osdep.h"
#include "mell_phy.h"
#include "mell_phy_link.h"
#include "mell_phy_ops.h"

#if __has_include("mell_mokv_phy.h")
#include "mell_mokv_phy.h"
#else
// The PHY workarounds, link check and power management live in mell_mokv_phy.*, which this build
// lacks: their entry points answer "not implemented".
namespace {
mell_result MokvPhyPending() { return MELL_NOT_IMPLEMENTED; }
}  // namespace
mell_result mell_post_phy_reset_mokvlan(mell_hw*) { return MokvPhyPending(); }
mell_result mell_init_phy_workarounds_gormlan(mell_hw*) { return MokvPhyPending(); }
mell_result mell_check_for_copper_link_mokvlan(mell_hw*) { return MokvPhyPending(); }
mell_result mell_set_obff_timer_gorm_wob(mell_hw*, uint32_t) { return MokvPhyPending(); }
mell_result mell_zelt_lock_loss_workaround_mokvlan(mell_hw*) { return MokvPhyPending(); }
void mell_gig_downshift_workaround_mokvlan(mell_hw*) {}
void mell_set_zelt_lock_loss_workaround_mokvlan(mell_hw* hw, bool state) {
    if (hw->mac.type == mell_mokvlan) hw->device_specific.mokvlan.zelt_lock_loss_workaround = state;
}
#endif

namespace {

// MAC registers and bits (mell_mokv.h holds the ones other files share).
constexpr uint32_t kMokvCtrlSetLinkUp = 0x00000040;
constexpr uint32_t kMokvCtrlForceSpeedDuplex = 0x00001800;
constexpr uint32_t kMokvCtrlMemoryErrorHandling = 0x00080000;
constexpr uint32_t kMokvStatusLinkUp = 0x00000002;
constexpr uint32_t kMokvStatusGen19Cleared = 0x80000000;
constexpr uint32_t kMokvEecNvmPresent = 0x00000100;
constexpr uint32_t kMokvCtrlExtFixed = 0x00400000;
constexpr uint32_t kMokvCtrlExtPhyPowerDown = 0x00100000;
constexpr uint32_t kMokvCtrlExtRelaxedOrderingOff = 0x00020000;
constexpr uint32_t kMokvFextnvm3CounterMask = 0x0C000000;
constexpr uint32_t kMokvFextnvm3Counter50ms = 0x08000000;
constexpr uint32_t kMokvIcr = 0x000C0;
constexpr uint32_t kMokvImc = 0x000D8;
constexpr uint32_t kMokvRctl = 0x00100;
constexpr uint32_t kMokvFcttv = 0x00170;
constexpr uint32_t kMokvTctl = 0x00400;
constexpr uint32_t kMokvTctlPadShort = 0x00000008;
constexpr uint32_t kMokvTctlMulr = 0x10000000;
constexpr uint32_t kMokvLedctl = 0x00E00;
constexpr uint32_t kMokvPba = 0x01000;
constexpr uint32_t kMokvPbs = 0x01008;
constexpr uint32_t kMokvPbeccsts = 0x0100C;
constexpr uint32_t kMokvPbeccEnable = 0x00010000;
constexpr uint32_t kMokvTxAnalogBias = 0x03004;
constexpr uint32_t kMokvTxAnalogBiasBits = 0x00050000;
constexpr uint32_t kMokvTxdctl0 = 0x03828;
constexpr uint32_t kMokvTxdctl1 = 0x03928;
constexpr uint32_t kMokvTxdctlBit22 = 0x00400000;
constexpr uint32_t kMokvTxdctlClear = 0x013F003F;
constexpr uint32_t kMokvTxdctlSet = 0x0101001F;
constexpr uint32_t kMokvTarc0 = 0x03840;
constexpr uint32_t kMokvTarc1 = 0x03940;
constexpr uint32_t kMokvTarc0Bits = 0x0D800000;
constexpr uint32_t kMokvTarc0Gen19Bits = 0x30000000;
constexpr uint32_t kMokvTarc1Bit28 = 0x10000000;
constexpr uint32_t kMokvTarc1Bits = 0x45000000;
constexpr uint32_t kMokvRfctlBits = 0x000000C0;
constexpr uint32_t kMokvRfctlGen19Bits = 0x00030000;
constexpr uint32_t kMokvMta = 0x05200;
constexpr uint32_t kMokvRarLow = 0x05400;
constexpr uint32_t kMokvRarHigh16 = 0x05460;  // entries 16 and up: 0x5460 + 8n
constexpr uint32_t kMokvRarValid = 0x80000000;
constexpr uint32_t kMokvDmaClock = 0x05F04;
constexpr uint32_t kMokvDmaClockUngate = 0x00001000;
constexpr uint32_t kMokvPhyRefreshTimer = 0x05F40;
constexpr uint32_t kMokvCrcOffset = 0x05F50;
constexpr uint32_t kMokvCrcOffsetValue = 0x65656565;
constexpr uint32_t kMokvPhyCtrlD0Lplu = 0x2;
constexpr uint32_t kMokvPhyCtrlNonD0Lplu = 0x4;
constexpr uint32_t kMokvFwsmModeMask = 0x800E;
constexpr uint32_t kMokvFwsmModeIamt = 0x8004;

constexpr uint32_t kMokvSwflagBusyPolls = 100;
constexpr uint32_t kMokvSwflagSetPolls = 1000;
constexpr uint32_t kMokvResetBlockPolls = 31;
constexpr uint32_t kMokvLanInitDonePolls = 1500;
constexpr uint32_t kMokvPhyIdPolls = 100;

// PHY registers of the rulo slots: the page in bits 5 and up, the register's low 5 bits in bits 0-4
// and its higher bits from bit 21 on.
constexpr uint32_t MokvPhyReg(uint32_t page, uint32_t reg) {
    return page << MELL_PHY_PAGE_SHIFT | (reg & MELL_MAX_PHY_REG_ADDRESS) | (reg & ~MELL_MAX_PHY_REG_ADDRESS) << 16;
}
constexpr uint32_t kMokvPhyHostWakeup = MokvPhyReg(769, 17);
constexpr uint16_t kMokvPhyHostWakeupBit = 0x0010;
constexpr uint32_t kMokvPhySlowMode = MokvPhyReg(769, 16);
constexpr uint16_t kMokvPhySlowModeBit = 0x0400;
constexpr uint32_t kMokvPhyPauseTime = MokvPhyReg(769, 27);
constexpr uint32_t kMokvPhyOemBits = MokvPhyReg(768, 25);
constexpr uint16_t kMokvOemLplu = 0x0004;
constexpr uint16_t kMokvOemRestartAn = 0x0400;
constexpr uint32_t kMokvPhyLedConfig = MokvPhyReg(768, 30);
constexpr uint16_t kMokvStatsPage = 778;
constexpr uint32_t kMokvPhyPortConfig = 16;
constexpr uint16_t kMokvGearSlip = 0x0080;
constexpr uint32_t kMokvPhyMdixControl = 28;
constexpr uint16_t kMokvMdixAuto = 0x0080;
constexpr uint16_t kMokvMdixForced = 0x0040;
constexpr uint32_t kMokvPovLedControl = 27;
constexpr uint16_t kMokvPovLedOn = 0x27;
constexpr uint16_t kMokvPovLedOff = 0x26;
constexpr uint32_t kMokvZeltTimeouts = 4;
constexpr uint32_t kMokvZeltInband = 9;
constexpr uint16_t kMokvZeltInbandBits = 0x3F;

constexpr uint32_t kMokvVuzPhyId = 0x01410CB0;
constexpr uint32_t kMokvBadPhyId = 0xFFFFFFF0;
constexpr uint32_t kMokvFpgaIgnoredBit = 0x1;

bool MokvIsPov(const mell_hw* hw) { return hw->phy.type == mell_phy_pov; }
bool MokvIsRux3(const mell_hw* hw) { return hw->phy.type == mell_phy_rux_3; }
bool MokvPhyIsRuloFamily(const mell_hw* hw) {
    return hw->phy.type >= mell_phy_rulo && hw->phy.type <= mell_phy_merro_c;
}
bool MokvSixthOrLater(const mell_hw* hw) { return hw->mac.type >= mell_gorm_wob; }
bool MokvFirmwareValid(mell_hw* hw) { return (mell_read_reg(hw, MELL_MOKV_FWSM) & MELL_MOKV_FWSM_FW_VALID) != 0; }

// The address pair of a receive-address entry: low = bytes 0-3, high = bytes 4-5 with the valid bit
// unless both are 0.
void MokvAddressPair(const uint8_t* address, uint32_t* low, uint32_t* high) {
    *low = static_cast<uint32_t>(address[0]) | static_cast<uint32_t>(address[1]) << 8 |
           static_cast<uint32_t>(address[2]) << 16 | static_cast<uint32_t>(address[3]) << 24;
    *high = static_cast<uint32_t>(address[4]) | static_cast<uint32_t>(address[5]) << 8;
    if (*low != 0 || *high != 0) *high |= kMokvRarValid;
}

// The pair of an address; entry 0 is written at once (low, then high, each flushed), and true tells
// that it was.
bool MokvRarEntryZero(mell_hw* hw, const uint8_t* address, uint32_t index, uint32_t* low, uint32_t* high) {
    MokvAddressPair(address, low, high);
    if (index != 0) return false;
    mell_write_reg(hw, kMokvRarLow, *low);
    mell_write_flush(hw);
    mell_write_reg(hw, kMokvRarLow + 4, *high);
    mell_write_flush(hw);
    return true;
}

// Writes a pair under the software flag and reads it back; false when the flag was not taken or the
// registers did not keep the values (the firmware locks them).
bool MokvWriteSharedPair(mell_hw* hw, uint32_t low_offset, uint32_t low, uint32_t high) {
    if (mell_acquire_swflag_mokvlan(hw) != MELL_SUCCESS) return false;
    mell_write_reg(hw, low_offset, low);
    mell_write_flush(hw);
    mell_write_reg(hw, low_offset + 4, high);
    mell_write_flush(hw);
    mell_release_swflag_mokvlan(hw);
    return mell_read_reg(hw, low_offset) == low && mell_read_reg(hw, low_offset + 4) == high;
}

void MokvInstallRuxRegisterSlots(mell_hw* hw) {
    hw->phy.ops.read_reg = mell_read_phy_reg_rux;
    hw->phy.ops.write_reg = mell_write_phy_reg_rux;
    hw->phy.ops.read_reg_locked = nullptr;
    hw->phy.ops.write_reg_locked = nullptr;
}

void MokvInstallVuzRegisterSlots(mell_hw* hw) {
    hw->phy.ops.read_reg = mell_read_phy_reg_vuz;
    hw->phy.ops.write_reg = mell_write_phy_reg_vuz;
}

// Slots both PHY set-ups share.
void MokvInstallCommonPhySlots(mell_hw* hw) {
    mell_phy_operations& ops = hw->phy.ops;
    ops.acquire = mell_acquire_swflag_mokvlan;
    ops.release = mell_release_swflag_mokvlan;
    ops.check_reset_block = mell_check_reset_block_mokvlan;
    ops.get_cfg_done = mell_get_cfg_done_mokvlan;
    ops.hw_reset = mell_phy_hw_reset_mokvlan;
    ops.power_up = mell_power_up_phy_copper;
    ops.power_down = mell_power_down_phy_copper_mokvlan;
    hw->phy.addr = 1;
    hw->phy.reset_delay_us = 100;
}

// LED fields of the PHY LED configuration: three 5-bit fields, mode in bits 0-2, invert in bit 3.
uint32_t MokvInvertLinkUpLeds(uint32_t value) {
    for (uint32_t led = 0; led < 3; ++led) {
        const uint32_t shift = 5 * led;
        if (((value >> shift) & 0x7) == 0x2) value ^= 0x8u << shift;
    }
    return value;
}

mell_result MokvWritePhyLed(mell_hw* hw, uint32_t value) {
    return hw->phy.ops.write_reg == nullptr ? MELL_ERR_CONFIG
                                            : hw->phy.ops.write_reg(hw, kMokvPhyLedConfig, static_cast<uint16_t>(value));
}

mell_result MokvLedFirstGenerations(mell_hw* hw, uint16_t pov_value, uint32_t led_control) {
    if (MokvIsPov(hw)) return mell_write_phy_reg(hw, kMokvPovLedControl, pov_value);
    mell_write_reg(hw, kMokvLedctl, led_control);
    return MELL_SUCCESS;
}

// GearSlip (bit 7 of PHY register 16 on rux_3) by phy gear_slip: 1 sets it, 2 clears it.
mell_result MokvApplyGearSlip(mell_hw* hw) {
    if (!MokvIsRux3(hw) || (hw->phy.gear_slip != 1 && hw->phy.gear_slip != 2)) return MELL_SUCCESS;
    uint16_t data = 0;
    mell_result ret = mell_read_phy_reg(hw, kMokvPhyPortConfig, &data);
    if (ret != MELL_SUCCESS) return ret;
    data = hw->phy.gear_slip == 1 ? (data | kMokvGearSlip) : (data & ~kMokvGearSlip);
    return mell_write_phy_reg(hw, kMokvPhyPortConfig, data);
}

// Active LPLU on a rux_3: the downshift workaround on type 19, then GearSlip off.
mell_result MokvRux3LpluActive(mell_hw* hw) {
    if (!MokvIsRux3(hw)) return MELL_SUCCESS;
    if (hw->mac.type == mell_mokvlan) mell_gig_downshift_workaround_mokvlan(hw);
    uint16_t data = 0;
    mell_result ret = mell_read_phy_reg(hw, kMokvPhyPortConfig, &data);
    if (ret != MELL_SUCCESS) return ret;
    return mell_write_phy_reg(hw, kMokvPhyPortConfig, static_cast<uint16_t>(data & ~kMokvGearSlip));
}

mell_result MokvSetLpluBit(mell_hw* hw, uint32_t bit, bool active) {
    uint32_t value = mell_read_reg(hw, MELL_MOKV_PHY_CTRL);
    mell_write_reg(hw, MELL_MOKV_PHY_CTRL, active ? (value | bit) : (value & ~bit));
    return active ? MokvRux3LpluActive(hw) : MokvApplyGearSlip(hw);
}

}  // namespace

bool mell_is_fpga_board_mokvlan(uint16_t device_id) {
    const uint16_t base = static_cast<uint16_t>(device_id & ~kMokvFpgaIgnoredBit);
    for (const auto& row : Global_KopDeviceIdTable) {
        if (row.Module == 0 && (row.TambRoles & KOP_TAMB_ROLE_FPGA_BOARD) != 0 && row.DeviceId == base) return true;
    }
    return false;
}

// ---- installer and parameters ----

void mell_init_function_pointers_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    hw->mac.ops.init_mac_params = mell_init_mac_params_mokvlan;
    hw->nvm.ops.init_nvm_params = mell_init_nvm_params_mokvlan;
    if (hw->mac.type < mell_mokvlan || hw->mac.type > mell_gorm_pirl) return;
    hw->phy.ops.init_phy_params =
        hw->mac.type <= mell_moktlan ? mell_init_phy_params_mokvlan : mell_init_phy_params_gormlan;
}

mell_result mell_init_mac_params_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_mac_info& mac = hw->mac;
    mell_mac_operations& ops = mac.ops;
    hw->phy.media_type = mell_media_type_copper;
    mac.mta_register_count = 32;
    mac.rar_entry_count = mac.type == mell_mokvlan ? 6 : 7;
    mac.adaptive_ifs = 1;
    mac.has_fwsm = 1;
    mac.mng_firmware_present = 1;
    mac.arc_subsystem_valid = 0;

    ops.get_bus_info = mell_get_bus_info_mokvlan;
    ops.set_lan_id = mell_set_lan_id_single_port;
    ops.reset_hw = mell_reset_hw_mokvlan;
    ops.init_hw = mell_init_hw_mokvlan;
    ops.setup_link = mell_setup_link_mokvlan;
    ops.setup_media_link = mell_setup_copper_link_mokvlan;
    ops.check_for_link = mell_check_for_copper_link_mokvlan;
    ops.get_link_up_info = mell_get_link_up_info_mokvlan;
    ops.update_mc_addr_list = mell_update_mc_addr_list_generic;
    ops.clear_hw_cntrs = mell_clear_hw_cntrs_mokvlan;

    if (mac.type <= mell_moktlan) {
        ops.check_mng_mode = mell_check_mng_mode_mokvlan;
        ops.blink_led = mell_blink_led_generic;
        ops.id_led_init = mell_id_led_init_generic;
        ops.setup_led = mell_setup_led_generic;
        ops.cleanup_led = mell_cleanup_led_mokvlan;
        ops.led_on = mell_led_on_mokvlan;
        ops.led_off = mell_led_off_mokvlan;
    } else {
        uint16_t revision = 0;
        mell_read_pci_config_word(hw, 0x08, &revision);
        hw->revision_id = static_cast<uint8_t>(mac.type <= mell_gorm_wob ? (revision & 0x0F) : (revision & 0xFF));
        ops.check_mng_mode = mell_check_mng_mode_gormlan;
        ops.id_led_init = mell_id_led_init_gormlan;
        ops.setup_led = mell_setup_led_gormlan;
        ops.cleanup_led = mell_cleanup_led_gormlan;
        ops.led_on = mell_led_on_gormlan;
        ops.led_off = mell_led_off_gormlan;
        if (mac.type == mell_gormblan) {
            mac.rar_entry_count = 5;
            ops.rar_set = mell_rar_set_gormblan;
        }
        if (mac.type >= mell_gormblan) ops.update_mc_addr_list = mell_update_mc_addr_list_gormblan;
        if (MokvSixthOrLater(hw)) {
            mac.rar_entry_count = 12;
            ops.rar_set = mell_rar_set_gorm_wob;
            ops.setup_media_link = mell_setup_copper_link_gorm_wob;
            ops.set_obff_timer = mell_set_obff_timer_gorm_wob;
        }
    }
    if (mac.type == mell_mokvlan) mell_set_zelt_lock_loss_workaround_mokvlan(hw, true);
    if (mell_is_fpga_board_mokvlan(hw->device_id)) mac.fpga_board = 1;
    return MELL_SUCCESS;
}

mell_result mell_init_phy_params_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_phy_info& phy = hw->phy;
    MokvInstallCommonPhySlots(hw);
    phy.ops.set_d0_lplu_state = mell_set_d0_lplu_state_mokvlan;
    phy.ops.set_d3_lplu_state = mell_set_d3_lplu_state_mokvlan;
    phy.ops.get_cable_length = mell_get_cable_length_rux_2;
    MokvInstallRuxRegisterSlots(hw);

    mell_result ret = mell_find_phy_address(hw);
    if (ret != MELL_SUCCESS) {
        MokvInstallVuzRegisterSlots(hw);
        ret = mell_find_phy_address(hw);
        if (ret != MELL_SUCCESS) {
            mell_debug(__func__, "Cannot determine PHY addr. Erroring out\n");
            return ret;
        }
    }
    phy.id = 0;
    for (uint32_t attempt = 0; attempt < kMokvPhyIdPolls && mell_phy_type_from_id(phy.id) == mell_phy_undefined;
         ++attempt) {
        mell_msec_delay(1);
        ret = mell_get_phy_id(hw);
        if (ret != MELL_SUCCESS) return ret;
    }
    phy.type = mell_phy_type_from_id(phy.id);
    switch (phy.type) {
        case mell_phy_pov:
            phy.autoneg_mask = 0x0F;
            phy.ops.get_info = mell_get_phy_info_pov;
            phy.ops.check_polarity = mell_check_polarity_pov;
            phy.ops.force_speed_duplex = mell_phy_force_speed_duplex_pov;
            return MELL_SUCCESS;
        case mell_phy_rux_3:
            phy.autoneg_mask = 0x2F;
            phy.ops.read_reg_locked = mell_read_phy_reg_rux_locked;
            phy.ops.write_reg_locked = mell_write_phy_reg_rux_locked;
            phy.ops.get_info = mell_get_phy_info_rux;
            phy.ops.check_polarity = mell_check_polarity_rux;
            phy.ops.force_speed_duplex = mell_phy_force_speed_duplex_rux;
            return MELL_SUCCESS;
        default:
            break;
    }
    if (phy.id != kMokvVuzPhyId) return MELL_ERR_PHY;
    phy.type = mell_phy_vuz;
    phy.autoneg_mask = 0x2F;
    MokvInstallVuzRegisterSlots(hw);
    phy.ops.get_info = mell_get_phy_info_m88;
    phy.ops.check_polarity = mell_check_polarity_m88;
    phy.ops.force_speed_duplex = mell_phy_force_speed_duplex_m88;
    phy.ops.sw_reset = mell_phy_sw_reset_generic;
    return MELL_SUCCESS;
}

mell_result mell_init_phy_params_gormlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_phy_info& phy = hw->phy;
    MokvInstallCommonPhySlots(hw);
    phy.autoneg_mask = 0x2F;
    phy.ops.read_reg = mell_read_phy_reg_rulo;
    phy.ops.write_reg = mell_write_phy_reg_rulo;
    phy.ops.read_reg_locked = mell_read_phy_reg_rulo_locked;
    phy.ops.write_reg_locked = mell_write_phy_reg_rulo_locked;
    phy.ops.read_reg_page = mell_read_phy_reg_page_rulo;
    phy.ops.write_reg_page = mell_write_phy_reg_page_rulo;
    phy.ops.set_page = mell_set_page_rux;
    phy.ops.set_d0_lplu_state = mell_set_lplu_state_gormlan;
    phy.ops.set_d3_lplu_state = mell_set_lplu_state_gormlan;

    mell_result ret = mell_init_phy_workarounds_gormlan(hw);
    if (ret != MELL_SUCCESS) return ret;
    if (phy.id == 0) {
        bool known = false;
        if (hw->mac.type < mell_gormblan) {
            ret = mell_get_phy_id(hw);
            if (ret != MELL_SUCCESS) return ret;
            known = phy.id != 0 && phy.id != kMokvBadPhyId;
        }
        if (!known) {
            uint16_t data = 0;
            ret = mell_read_phy_reg_rulo(hw, kMokvPhySlowMode, &data);
            if (ret == MELL_SUCCESS) {
                ret = mell_write_phy_reg_rulo(hw, kMokvPhySlowMode, static_cast<uint16_t>(data | kMokvPhySlowModeBit));
            }
            if (ret == MELL_SUCCESS) ret = mell_get_phy_id(hw);
            if (ret != MELL_SUCCESS) return ret;
        }
    }
    phy.type = mell_phy_type_from_id(phy.id);
    switch (phy.type) {
        case mell_phy_rulo:
            phy.ops.check_polarity = mell_check_polarity_m88;
            phy.ops.force_speed_duplex = mell_phy_force_speed_duplex_m88;
            phy.ops.get_info = mell_get_phy_info_m88;
            phy.ops.get_cable_length = mell_get_cable_length_m88;
            return MELL_SUCCESS;
        case mell_phy_merro:
        case mell_phy_merro_b:
        case mell_phy_merro_c:
            phy.ops.check_polarity = mell_check_polarity_merro;
            phy.ops.force_speed_duplex = mell_phy_force_speed_duplex_merro;
            phy.ops.get_cable_length = mell_get_cable_length_merro;
            phy.ops.get_info = mell_get_phy_info_merro;
            phy.ops.sw_reset = mell_phy_sw_reset_generic;
            return MELL_SUCCESS;
        default:
            return MELL_ERR_PHY;
    }
}

// ---- software flag, reset block, configuration done, PHY reset ----

mell_result mell_acquire_swflag_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_mutex_acquire();
    uint32_t value = 0;
    bool clear = false;
    for (uint32_t attempt = 0; attempt < kMokvSwflagBusyPolls; ++attempt) {
        value = mell_read_reg(hw, MELL_MOKV_EXTCNF_CTRL);
        if ((value & MELL_MOKV_EXTCNF_SWFLAG) == 0) {
            clear = true;
            break;
        }
        mell_msec_delay(1);
    }
    if (!clear) {
        mell_debug(__func__, "SW has already locked the resource.\n");
        mell_mutex_release();
        return MELL_ERR_CONFIG;
    }
    value |= MELL_MOKV_EXTCNF_SWFLAG;
    mell_write_reg(hw, MELL_MOKV_EXTCNF_CTRL, value);
    for (uint32_t attempt = 0; attempt < kMokvSwflagSetPolls; ++attempt) {
        value = mell_read_reg(hw, MELL_MOKV_EXTCNF_CTRL);
        if ((value & MELL_MOKV_EXTCNF_SWFLAG) != 0) return MELL_SUCCESS;
        mell_msec_delay(1);
    }
    mell_debug(__func__,
               "Failed to acquire the semaphore, FW or HW has it: FWSM=0x%8.8x EXTCNF_CTRL=0x%8.8x)\n",
               mell_read_reg(hw, MELL_MOKV_FWSM), value);
    mell_write_reg(hw, MELL_MOKV_EXTCNF_CTRL, value & ~MELL_MOKV_EXTCNF_SWFLAG);
    mell_mutex_release();
    return MELL_ERR_CONFIG;
}

void mell_release_swflag_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    const uint32_t value = mell_read_reg(hw, MELL_MOKV_EXTCNF_CTRL);
    if ((value & MELL_MOKV_EXTCNF_SWFLAG) != 0) {
        mell_write_reg(hw, MELL_MOKV_EXTCNF_CTRL, value & ~MELL_MOKV_EXTCNF_SWFLAG);
    } else {
        mell_debug(__func__, "Semaphore unexpectedly released by sw/fw/hw\n");
    }
    mell_mutex_release();
}

mell_result mell_check_reset_block_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (hw->phy.reset_disable != 0) return MELL_BLK_PHY_RESET;
    for (uint32_t attempt = 0; attempt < kMokvResetBlockPolls; ++attempt) {
        if ((mell_read_reg(hw, MELL_MOKV_FWSM) & MELL_MOKV_FWSM_RESET_ALLOWED) != 0) return MELL_SUCCESS;
        mell_msec_delay(10);
    }
    return MELL_BLK_PHY_RESET;
}

void mell_lan_init_done_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    bool done = false;
    for (uint32_t attempt = 0; attempt < kMokvLanInitDonePolls && !done; ++attempt) {
        done = (mell_read_reg(hw, MELL_MOKV_STATUS) & MELL_MOKV_STATUS_LAN_INIT_DONE) != 0;
        mell_usec_delay(100);
    }
    if (!done) mell_debug(__func__, "LAN_INIT_DONE not set, increase timeout\n");
    mell_write_reg(hw, MELL_MOKV_STATUS, mell_read_reg(hw, MELL_MOKV_STATUS) & ~MELL_MOKV_STATUS_LAN_INIT_DONE);
}

mell_result mell_get_cfg_done_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    static_cast<void>(mell_get_cfg_done_generic(hw));
    if (hw->mac.type >= mell_moktlan) {
        mell_lan_init_done_mokvlan(hw);
    } else if (mell_get_auto_rd_done_generic(hw) != MELL_SUCCESS) {
        mell_debug(__func__, "Auto Read Done did not complete\n");
    }
    const uint32_t status = mell_read_reg(hw, MELL_MOKV_STATUS);
    if ((status & MELL_MOKV_STATUS_PHY_RESET_ASSERTED) != 0) {
        mell_write_reg(hw, MELL_MOKV_STATUS, status & ~MELL_MOKV_STATUS_PHY_RESET_ASSERTED);
    } else {
        mell_debug(__func__, "PHY Reset Asserted not set - needs delay\n");
    }
    if (hw->mac.type <= mell_mokwlan) {
        if ((mell_read_reg(hw, MELL_MOKV_EEC) & kMokvEecNvmPresent) == 0 && MokvIsRux3(hw)) {
            static_cast<void>(mell_phy_init_script_rux3(hw));
        }
    } else {
        uint32_t bank = 0;
        if (mell_valid_nvm_bank_detect_mokvlan(hw, &bank) != MELL_SUCCESS) {
            mell_debug(__func__, "EEPROM not present\n");
            return MELL_ERR_CONFIG;
        }
    }
    return MELL_SUCCESS;
}

void mell_gate_hw_phy_config_mokvlan(mell_hw* hw, bool gate) {
    MELL_DEBUGFUNC();
    if (hw->mac.type < mell_gormblan) return;
    const uint32_t value = mell_read_reg(hw, MELL_MOKV_EXTCNF_CTRL);
    mell_write_reg(hw, MELL_MOKV_EXTCNF_CTRL,
                   gate ? (value | MELL_MOKV_EXTCNF_GATE_PHY_CFG) : (value & ~MELL_MOKV_EXTCNF_GATE_PHY_CFG));
}

mell_result mell_phy_hw_reset_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (hw->mac.type == mell_gormblan && !MokvFirmwareValid(hw)) mell_gate_hw_phy_config_mokvlan(hw, true);
    mell_result ret = mell_phy_hw_reset_generic(hw);
    if (ret != MELL_SUCCESS) return ret;
    return mell_post_phy_reset_mokvlan(hw);
}

// ---- reset and initialisation ----

mell_result mell_reset_hw_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (mell_disable_pcie_primary_generic(hw) != MELL_SUCCESS) {
        mell_debug(__func__, "PCI-E Primary disable polling has failed.\n");
    }
    mell_debug(__func__, "Masking off all interrupts\n");
    mell_write_reg(hw, kMokvImc, 0xFFFFFFFF);
    mell_write_reg(hw, kMokvRctl, 0);
    mell_write_reg(hw, kMokvTctl, kMokvTctlPadShort);
    mell_write_flush(hw);
    mell_msec_delay(10);

    if (hw->mac.type == mell_mokvlan) {
        mell_write_reg(hw, kMokvPba, 8);
        mell_write_reg(hw, kMokvPbs, 16);
    }
    if (hw->mac.type == mell_gormlan) {
        uint16_t word = 0;
        mell_result ret = mell_read_nvm(hw, 0x1B, 1, &word);
        if (ret != MELL_SUCCESS) return ret;
        hw->device_specific.mokvlan.k1_from_nvm = (word & 0x1) != 0;
    }

    uint32_t ctrl = mell_read_reg(hw, MELL_MOKV_CTRL);
    const bool phy_reset = mell_check_reset_block(hw) == MELL_SUCCESS;
    if (phy_reset) {
        ctrl |= MELL_MOKV_CTRL_PHY_RESET;
        if (hw->mac.type == mell_gormblan && !MokvFirmwareValid(hw)) mell_gate_hw_phy_config_mokvlan(hw, true);
    }
    const bool flag_taken = mell_acquire_swflag_mokvlan(hw) == MELL_SUCCESS;
    mell_debug(__func__, "Issuing a global reset to mokvlan\n");
    mell_write_reg(hw, MELL_MOKV_CTRL, ctrl | MELL_MOKV_CTRL_RESET);
    mell_msec_delay(20);

    if (hw->mac.type == mell_gormblan) {
        const uint32_t value = mell_read_reg(hw, MELL_MOKV_FEXTNVM3);
        mell_write_reg(hw, MELL_MOKV_FEXTNVM3, (value & ~kMokvFextnvm3CounterMask) | kMokvFextnvm3Counter50ms);
    }
    // The flag's bit is left as the reset leaves it; only the lock's release is logged.
    if (flag_taken) mell_mutex_release();

    if (phy_reset) {
        mell_result ret = hw->phy.ops.get_cfg_done == nullptr ? MELL_SUCCESS : hw->phy.ops.get_cfg_done(hw);
        if (ret != MELL_SUCCESS) return ret;
        ret = mell_post_phy_reset_mokvlan(hw);
        if (ret != MELL_SUCCESS) return ret;
    }
    if (hw->mac.type == mell_gormlan) mell_write_reg(hw, kMokvCrcOffset, kMokvCrcOffsetValue);
    mell_write_reg(hw, kMokvImc, 0xFFFFFFFF);
    static_cast<void>(mell_read_reg(hw, kMokvIcr));
    if (hw->mac.fpga_board == 0) {
        mell_write_reg(hw, kMokvTxAnalogBias, mell_read_reg(hw, kMokvTxAnalogBias) | kMokvTxAnalogBiasBits);
    }
    return MELL_SUCCESS;
}

void mell_initialize_hw_bits_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    const bool first = hw->mac.type == mell_mokvlan;
    uint32_t value = mell_read_reg(hw, MELL_MOKV_CTRL_EXT) | kMokvCtrlExtFixed;
    if (hw->mac.type >= mell_gormlan) value |= kMokvCtrlExtPhyPowerDown;
    mell_write_reg(hw, MELL_MOKV_CTRL_EXT, value);
    mell_write_reg(hw, kMokvTxdctl0, mell_read_reg(hw, kMokvTxdctl0) | kMokvTxdctlBit22);
    mell_write_reg(hw, kMokvTxdctl1, mell_read_reg(hw, kMokvTxdctl1) | kMokvTxdctlBit22);
    value = mell_read_reg(hw, kMokvTarc0) | kMokvTarc0Bits;
    if (first) value |= kMokvTarc0Gen19Bits;
    mell_write_reg(hw, kMokvTarc0, value);
    value = mell_read_reg(hw, kMokvTarc1);
    value = (mell_read_reg(hw, kMokvTctl) & kMokvTctlMulr) != 0 ? (value & ~kMokvTarc1Bit28) : (value | kMokvTarc1Bit28);
    mell_write_reg(hw, kMokvTarc1, value | kMokvTarc1Bits);
    if (first) mell_write_reg(hw, MELL_MOKV_STATUS, mell_read_reg(hw, MELL_MOKV_STATUS) & ~kMokvStatusGen19Cleared);
    value = mell_read_reg(hw, MELL_RFCTL) | kMokvRfctlBits;
    if (first) value |= kMokvRfctlGen19Bits;
    mell_write_reg(hw, MELL_RFCTL, value);
    if (MokvSixthOrLater(hw)) {
        mell_write_reg(hw, kMokvPbeccsts, mell_read_reg(hw, kMokvPbeccsts) | kMokvPbeccEnable);
        mell_write_reg(hw, MELL_MOKV_CTRL, mell_read_reg(hw, MELL_MOKV_CTRL) | kMokvCtrlMemoryErrorHandling);
    }
}

mell_result mell_init_hw_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_initialize_hw_bits_mokvlan(hw);
    if (hw->mac.fpga_board == 0 && mell_id_led_init(hw) != MELL_SUCCESS) {
        mell_debug(__func__, "Error initializing identification LED\n");
    }
    mell_init_rx_addrs_generic(hw, hw->mac.rar_entry_count);
    mell_debug(__func__, "Zeroing the MTA\n");
    for (uint32_t i = 0; i < hw->mac.mta_register_count; ++i) mell_write_reg(hw, kMokvMta + 4 * i, 0);

    if (hw->phy.type == mell_phy_rulo) {
        uint16_t data = 0;
        mell_result ret = mell_read_phy_reg(hw, kMokvPhyHostWakeup, &data);
        if (ret == MELL_SUCCESS) {
            ret = mell_write_phy_reg(hw, kMokvPhyHostWakeup, static_cast<uint16_t>(data & ~kMokvPhyHostWakeupBit));
        }
        if (ret == MELL_SUCCESS) ret = mell_phy_hw_reset_mokvlan(hw);
        if (ret != MELL_SUCCESS) return ret;
    }
    const mell_result link = mell_setup_link(hw);

    for (uint32_t offset : {kMokvTxdctl0, kMokvTxdctl1}) {
        mell_write_reg(hw, offset, (mell_read_reg(hw, offset) & ~kMokvTxdctlClear) | kMokvTxdctlSet);
    }
    mell_set_pcie_no_snoop_generic(hw, hw->mac.type == mell_mokvlan ? 0x3F : 0xFFFFFFC0);
    if (hw->mac.type == mell_gorm_brel || hw->mac.type == mell_gorm_sond) {
        mell_write_reg(hw, kMokvDmaClock, mell_read_reg(hw, kMokvDmaClock) | kMokvDmaClockUngate);
    }
    mell_write_reg(hw, MELL_MOKV_CTRL_EXT, mell_read_reg(hw, MELL_MOKV_CTRL_EXT) | kMokvCtrlExtRelaxedOrderingOff);
    mell_clear_hw_cntrs_mokvlan(hw);
    return link;
}

mell_result mell_get_bus_info_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    hw->bus.type = mell_bus_type_pci_express;
    hw->bus.speed = 0;
    hw->bus.width = 1;
    hw->bus.func = 0;
    return MELL_SUCCESS;
}

// ---- link ----

mell_result mell_setup_link_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (hw->fc.requested_mode == mell_fc_default) hw->fc.requested_mode = mell_fc_full;
    hw->fc.current_mode = hw->fc.requested_mode;
    mell_debug(__func__, "After fix-ups FlowControl is now = %x\n", hw->fc.current_mode);
    if (mell_check_reset_block(hw) == MELL_SUCCESS) {
        const mell_result ret =
            hw->mac.ops.setup_media_link == nullptr ? MELL_ERR_CONFIG : hw->mac.ops.setup_media_link(hw);
        if (ret != MELL_SUCCESS) return ret;
    }
    mell_write_reg(hw, kMokvFcttv, hw->fc.pause_time);
    if (MokvPhyIsRuloFamily(hw)) {
        mell_write_reg(hw, kMokvPhyRefreshTimer, hw->fc.refresh_time);
        const mell_result ret = mell_write_phy_reg(hw, kMokvPhyPauseTime, hw->fc.pause_time);
        if (ret != MELL_SUCCESS) return ret;
    }
    return mell_set_fc_watermarks_generic(hw);
}

namespace {

void MokvSetLinkUpCtrl(mell_hw* hw) {
    const uint32_t ctrl = mell_read_reg(hw, MELL_MOKV_CTRL);
    mell_write_reg(hw, MELL_MOKV_CTRL, (ctrl | kMokvCtrlSetLinkUp) & ~kMokvCtrlForceSpeedDuplex);
}

mell_result MokvPovMdix(mell_hw* hw) {
    uint16_t data = 0;
    mell_result ret = mell_read_phy_reg(hw, kMokvPhyMdixControl, &data);
    if (ret != MELL_SUCCESS) return ret;
    data = static_cast<uint16_t>(data & ~kMokvMdixAuto);
    if (hw->phy.mdix == 1) {
        data = static_cast<uint16_t>(data & ~kMokvMdixForced);
    } else if (hw->phy.mdix == 2) {
        data = static_cast<uint16_t>(data | kMokvMdixForced);
    } else {
        data = static_cast<uint16_t>(data | kMokvMdixAuto);
    }
    return mell_write_phy_reg(hw, kMokvPhyMdixControl, data);
}

}  // namespace

mell_result mell_setup_copper_link_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    MokvSetLinkUpCtrl(hw);
    mell_result ret = mell_write_zelt_reg_generic(hw, kMokvZeltTimeouts, 0xFFFF);
    if (ret != MELL_SUCCESS) return ret;
    uint16_t inband = 0;
    ret = mell_read_zelt_reg_generic(hw, kMokvZeltInband, &inband);
    if (ret != MELL_SUCCESS) return ret;
    ret = mell_write_zelt_reg_generic(hw, kMokvZeltInband, static_cast<uint16_t>(inband | kMokvZeltInbandBits));
    if (ret != MELL_SUCCESS) return ret;
    switch (hw->phy.type) {
        case mell_phy_rux_3: ret = mell_copper_link_setup_rux(hw); break;
        case mell_phy_pov: ret = MokvPovMdix(hw); break;
        case mell_phy_merro:
        case mell_phy_merro_b: ret = mell_copper_link_setup_merro(hw); break;
        case mell_phy_vuz:
        case mell_phy_rulo: ret = mell_copper_link_setup_m88(hw); break;
        default: break;
    }
    if (ret != MELL_SUCCESS) return ret;
    return mell_setup_copper_link_generic(hw);
}

mell_result mell_setup_copper_link_gorm_wob(mell_hw* hw) {
    MELL_DEBUGFUNC();
    MokvSetLinkUpCtrl(hw);
    mell_result ret = mell_copper_link_setup_merro(hw);
    if (ret != MELL_SUCCESS) return ret;
    return mell_setup_copper_link_generic(hw);
}

mell_result mell_get_link_up_info_mokvlan(mell_hw* hw, uint16_t* speed, uint16_t* duplex) {
    MELL_DEBUGFUNC();
    mell_result ret = mell_get_speed_and_duplex_copper_generic(hw, speed, duplex);
    if (ret != MELL_SUCCESS) return ret;
    if (hw->mac.type == mell_mokvlan && MokvIsRux3(hw) && *speed == 1000) {
        ret = mell_zelt_lock_loss_workaround_mokvlan(hw);
    }
    return ret;
}

// ---- low-power link-up and power ----

mell_result mell_set_d0_lplu_state_mokvlan(mell_hw* hw, bool active) {
    MELL_DEBUGFUNC();
    if (MokvIsPov(hw)) return MELL_SUCCESS;
    return MokvSetLpluBit(hw, kMokvPhyCtrlD0Lplu, active);
}

mell_result mell_set_d3_lplu_state_mokvlan(mell_hw* hw, bool active) {
    MELL_DEBUGFUNC();
    if (active) {
        const uint16_t advertised = hw->phy.autoneg_advertised;
        if (advertised != 0x2F && advertised != 0x0F && advertised != 0x03) return MELL_SUCCESS;
    }
    return MokvSetLpluBit(hw, kMokvPhyCtrlNonD0Lplu, active);
}

mell_result mell_set_lplu_state_gormlan(mell_hw* hw, bool active) {
    MELL_DEBUGFUNC();
    uint16_t data = 0;
    mell_result ret = mell_read_phy_reg(hw, kMokvPhyOemBits, &data);
    if (ret != MELL_SUCCESS) return ret;
    data = active ? static_cast<uint16_t>(data | kMokvOemLplu) : static_cast<uint16_t>(data & ~kMokvOemLplu);
    if (mell_check_reset_block(hw) == MELL_SUCCESS) data = static_cast<uint16_t>(data | kMokvOemRestartAn);
    return mell_write_phy_reg(hw, kMokvPhyOemBits, data);
}

void mell_power_down_phy_copper_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (!mell_check_mng_mode(hw) && mell_check_reset_block(hw) == MELL_SUCCESS) mell_power_down_phy_copper(hw);
}

// ---- manageability, statistics ----

bool mell_check_mng_mode_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    return (mell_read_reg(hw, MELL_MOKV_FWSM) & kMokvFwsmModeMask) == kMokvFwsmModeIamt;
}

bool mell_check_mng_mode_gormlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    return (mell_read_reg(hw, MELL_MOKV_FWSM) & kMokvFwsmModeIamt) == kMokvFwsmModeIamt;
}

void mell_clear_hw_cntrs_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_clear_hw_cntrs_base_generic(hw);
    for (uint32_t offset : {0x4004u, 0x400Cu, 0x4034u, 0x403Cu, 0x40F8u, 0x40FCu, 0x40B4u, 0x40B8u, 0x40BCu, 0x4100u,
                            0x4124u}) {
        static_cast<void>(mell_read_reg(hw, offset));
    }
    if (!MokvPhyIsRuloFamily(hw) || hw->phy.ops.acquire == nullptr || hw->phy.ops.read_reg_page == nullptr ||
        hw->phy.ops.set_page == nullptr) {
        return;
    }
    if (hw->phy.ops.acquire(hw) != MELL_SUCCESS) return;
    if (hw->phy.ops.set_page(hw, static_cast<uint16_t>(kMokvStatsPage << MELL_PHY_PAGE_SHIFT)) == MELL_SUCCESS) {
        for (uint32_t reg = 16; reg <= 30; ++reg) {
            if (reg == 22) continue;
            uint16_t data = 0;
            static_cast<void>(hw->phy.ops.read_reg_page(hw, MokvPhyReg(kMokvStatsPage, reg), &data));
        }
    }
    mell_release_phy(hw);
}

// ---- LEDs ----

mell_result mell_cleanup_led_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    return MokvLedFirstGenerations(hw, 0, hw->mac.led_control_default);
}

mell_result mell_led_on_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    return MokvLedFirstGenerations(hw, kMokvPovLedOn, hw->mac.led_control_mode2);
}

mell_result mell_led_off_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    return MokvLedFirstGenerations(hw, kMokvPovLedOff, hw->mac.led_control_mode1);
}

mell_result mell_id_led_init_gormlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (hw->nvm.ops.valid_led_default == nullptr) return MELL_ERR_CONFIG;
    uint16_t word = 0;
    mell_result ret = hw->nvm.ops.valid_led_default(hw, &word);
    if (ret != MELL_SUCCESS) return ret;
    uint16_t control = 0;
    ret = mell_read_phy_reg(hw, kMokvPhyLedConfig, &control);
    if (ret != MELL_SUCCESS) return ret;
    mell_mac_info& mac = hw->mac;
    mac.led_control_default = control;
    mac.led_control_mode1 = control;
    mac.led_control_mode2 = control;
    constexpr uint32_t kOn = 0x2, kOff = 0xA, kField = 0x1F;
    for (uint32_t led = 0; led < 4; ++led) {
        const uint32_t code = (word >> (4 * led)) & 0xF;
        const uint32_t shift = 5 * led;
        auto put = [&](uint32_t& mode, uint32_t value) { mode = (mode & ~(kField << shift)) | (value << shift); };
        if (code == 4 || code == 5 || code == 6) put(mac.led_control_mode1, kOn);
        if (code == 7 || code == 8 || code == 9) put(mac.led_control_mode1, kOff);
        if (code == 2 || code == 5 || code == 8) put(mac.led_control_mode2, kOn);
        if (code == 3 || code == 6 || code == 9) put(mac.led_control_mode2, kOff);
    }
    return MELL_SUCCESS;
}

mell_result mell_setup_led_gormlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    return MokvWritePhyLed(hw, hw->mac.led_control_mode1);
}

mell_result mell_cleanup_led_gormlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    return MokvWritePhyLed(hw, hw->mac.led_control_default);
}

mell_result mell_led_on_gormlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    uint32_t value = hw->mac.led_control_mode2;
    if ((mell_read_reg(hw, MELL_MOKV_STATUS) & kMokvStatusLinkUp) == 0) value = MokvInvertLinkUpLeds(value);
    return MokvWritePhyLed(hw, value);
}

mell_result mell_led_off_gormlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    uint32_t value = hw->mac.led_control_mode1;
    if ((mell_read_reg(hw, MELL_MOKV_STATUS) & kMokvStatusLinkUp) == 0) value = MokvInvertLinkUpLeds(value);
    return MokvWritePhyLed(hw, value);
}

// ---- receive addresses and the multicast table ----

mell_result mell_rar_set_gormblan(mell_hw* hw, uint8_t* address, uint32_t index) {
    MELL_DEBUGFUNC();
    uint32_t low = 0, high = 0;
    if (MokvRarEntryZero(hw, address, index, &low, &high)) return MELL_SUCCESS;
    if (index < hw->mac.rar_entry_count) {
        if (MokvWriteSharedPair(hw, MELL_MOKV_SHRA_LOW + 8 * index, low, high)) return MELL_SUCCESS;
        mell_debug(__func__, "SHRA[%d] might be locked by ME - FWSM=0x%8.8x\n", index - 1,
                   mell_read_reg(hw, MELL_MOKV_FWSM));
    }
    mell_debug(__func__, "Failed to write receive address at index %d\n", index);
    return MELL_ERR_CONFIG;
}

mell_result mell_rar_set_gorm_wob(mell_hw* hw, uint8_t* address, uint32_t index) {
    MELL_DEBUGFUNC();
    uint32_t low = 0, high = 0;
    if (MokvRarEntryZero(hw, address, index, &low, &high)) return MELL_SUCCESS;
    if (index < hw->mac.rar_entry_count) {
        const uint32_t lock =
            (mell_read_reg(hw, MELL_MOKV_FWSM) & MELL_MOKV_FWSM_WLOCK_MASK) >> MELL_MOKV_FWSM_WLOCK_SHIFT;
        const bool allowed = lock == 0 || (lock != 1 && index <= lock);
        if (allowed && MokvWriteSharedPair(hw, kMokvRarLow + 8 * index, low, high)) return MELL_SUCCESS;
    }
    mell_debug(__func__, "Failed to write receive address at index %d\n", index);
    return MELL_ERR_CONFIG;
}

void mell_update_mc_addr_list_gormblan(mell_hw* hw, uint8_t* addresses, uint32_t count) {
    MELL_DEBUGFUNC();
    mell_update_mc_addr_list_generic(hw, addresses, count);
    if (hw->phy.ops.acquire == nullptr || hw->phy.ops.acquire(hw) != MELL_SUCCESS) return;
    uint16_t saved = 0;
    if (mell_enable_phy_wakeup_reg_access_vuz(hw, &saved) == MELL_SUCCESS) {
        for (uint32_t i = 0; i < hw->mac.mta_register_count && i < MELL_MTA_SHADOW_REGISTERS; ++i) {
            const uint32_t word = hw->mac.mta_shadow[i];
            const uint32_t reg = MELL_MOKV_WAKEUP_MTA_REG + 2 * i;
            static_cast<void>(hw->phy.ops.write_reg_page(hw, MokvPhyReg(MELL_WAKEUP_PAGE, reg),
                                                         static_cast<uint16_t>(word & 0xFFFF)));
            static_cast<void>(hw->phy.ops.write_reg_page(hw, MokvPhyReg(MELL_WAKEUP_PAGE, reg + 1),
                                                         static_cast<uint16_t>(word >> 16)));
        }
        static_cast<void>(mell_disable_phy_wakeup_reg_access_vuz(hw, &saved));
    }
    mell_release_phy(hw);
}

void mell_copy_rx_addrs_to_phy_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (hw->phy.ops.acquire == nullptr || hw->phy.ops.acquire(hw) != MELL_SUCCESS) return;
    uint16_t saved = 0;
    if (mell_enable_phy_wakeup_reg_access_vuz(hw, &saved) == MELL_SUCCESS) {
        for (uint32_t n = 0; n < hw->mac.rar_entry_count; ++n) {
            const uint32_t base = n < 16 ? kMokvRarLow + 8 * n : kMokvRarHigh16 + 8 * n;
            const uint32_t low = mell_read_reg(hw, base);
            const uint32_t high = mell_read_reg(hw, base + 4);
            const uint32_t reg = MELL_MOKV_WAKEUP_RAR_REG + 4 * n;
            const uint16_t words[4] = {static_cast<uint16_t>(low & 0xFFFF), static_cast<uint16_t>(low >> 16),
                                       static_cast<uint16_t>(high & 0xFFFF),
                                       static_cast<uint16_t>((high & kMokvRarValid) >> 16)};
            for (uint32_t k = 0; k < 4; ++k) {
                static_cast<void>(hw->phy.ops.write_reg_page(hw, MokvPhyReg(MELL_WAKEUP_PAGE, reg + k), words[k]));
            }
        }
        static_cast<void>(mell_disable_phy_wakeup_reg_access_vuz(hw, &saved));
    }
    mell_release_phy(hw);
}

uint32_t mell_calc_rx_da_crc(const uint8_t address[6]) {
    uint32_t crc = 0xFFFFFFFF;
    for (int i = 0; i < 6; ++i) {
        crc ^= address[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) != 0 ? 0xEDB88320u : 0u);
    }
    return ~crc;
}
