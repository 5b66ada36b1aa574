// The chipset-LAN MAC group: MAC types 19 to 30.
#include "mell_mokv.h"

#include "kopdeviceids.h"
#include "mell_api.h"
#include "mell_link.h"
#include "mell_mac.h"
#include "mell_mokv_nvm.h"
#include "mell_mokv_phy.h"
#include "mell_osdep.h"
#include "mell_phy.h"
#include "mell_phy_link.h"
#include "mell_phy_ops.h"

namespace {

// MAC registers and bits (mell_mokv.h holds the ones other files share).
constexpr uint32_t kMokvMacCtrlSetLinkUp = 0x00000040;
constexpr uint32_t kMokvMacCtrlForceSpeedDuplex = 0x00001800;
constexpr uint32_t kMokvMacCtrlMemoryErrorHandling = 0x00080000;
constexpr uint32_t kMokvMacStatusLinkUp = 0x00000002;
constexpr uint32_t kMokvMacStatusGen19Cleared = 0x80000000;
constexpr uint32_t kMokvMacEecNvmPresent = 0x00000100;
constexpr uint32_t kMokvMacCtrlExtFixed = 0x00400000;
constexpr uint32_t kMokvMacCtrlExtPhyPowerDown = 0x00100000;
constexpr uint32_t kMokvMacCtrlExtRelaxedOrderingOff = 0x00020000;
// A two-bit field at bits 26-27. It is cleared with this mask before the value 2 (0x08000000) goes
// in, so no old bit remains.
constexpr uint32_t kMokvMacFextnvm3CounterMask = 0x0C000000;
constexpr uint32_t kMokvMacFextnvm3Counter50ms = 0x08000000;
constexpr uint32_t kMokvMacIcr = 0x000C0;
constexpr uint32_t kMokvMacImc = 0x000D8;
constexpr uint32_t kMokvMacRctl = 0x00100;
constexpr uint32_t kMokvMacFcttv = 0x00170;
constexpr uint32_t kMokvMacTctl = 0x00400;
constexpr uint32_t kMokvMacTctlPadShort = 0x00000008;
constexpr uint32_t kMokvMacTctlMulr = 0x10000000;
constexpr uint32_t kMokvMacLedctl = 0x00E00;
constexpr uint32_t kMokvMacPba = 0x01000;
constexpr uint32_t kMokvMacPbs = 0x01008;
constexpr uint32_t kMokvMacPbeccsts = 0x0100C;
constexpr uint32_t kMokvMacPbeccEnable = 0x00010000;
constexpr uint32_t kMokvMacTxAnalogBias = 0x03004;
constexpr uint32_t kMokvMacTxAnalogBiasBits = 0x00050000;
constexpr uint32_t kMokvMacTxdctl0 = 0x03828;
constexpr uint32_t kMokvMacTxdctl1 = 0x03928;
constexpr uint32_t kMokvMacTxdctlBit22 = 0x00400000;
// Cleared before kMokvMacTxdctlSet is applied. Bit 22 is outside this mask, so the bit that
// mell_initialize_hw_bits_mokvlan sets survives the later update in mell_init_hw_mokvlan.
constexpr uint32_t kMokvMacTxdctlClear = 0x013F003F;
constexpr uint32_t kMokvMacTxdctlSet = 0x0101001F;
constexpr uint32_t kMokvMacTarc0 = 0x03840;
constexpr uint32_t kMokvMacTarc1 = 0x03940;
constexpr uint32_t kMokvMacTarc0Bits = 0x0D800000;
constexpr uint32_t kMokvMacTarc0Gen19Bits = 0x30000000;
constexpr uint32_t kMokvMacTarc1Bit28 = 0x10000000;
constexpr uint32_t kMokvMacTarc1Bits = 0x45000000;
constexpr uint32_t kMokvMacRfctlBits = 0x000000C0;
constexpr uint32_t kMokvMacRfctlGen19Bits = 0x00030000;
constexpr uint32_t kMokvMacMta = 0x05200;
constexpr uint32_t kMokvMacRarLow = 0x05400;
// The base already allows for n starting at 16: entry 16 is at 0x5460 + 128 = 0x54E0, whereas
// entry 15 of the lower block is at 0x5400 + 120 = 0x5478.
constexpr uint32_t kMokvMacRarHigh16 = 0x05460;  // entries 16 and up: 0x5460 + 8n
constexpr uint32_t kMokvMacRarValid = 0x80000000;
constexpr uint32_t kMokvMacDmaClock = 0x05F04;
constexpr uint32_t kMokvMacDmaClockUngate = 0x00001000;
constexpr uint32_t kMokvMacPhyRefreshTimer = 0x05F40;
constexpr uint32_t kMokvMacCrcOffset = 0x05F50;
constexpr uint32_t kMokvMacCrcOffsetValue = 0x65656565;
constexpr uint32_t kMokvMacPhyCtrlD0Lplu = 0x2;
constexpr uint32_t kMokvMacPhyCtrlNonD0Lplu = 0x4;
// Bit 15 together with the three mode bits 1-3. The wanted value 0x8004 is bit 15 set and mode 2.
constexpr uint32_t kMokvMacFwsmModeMask = 0x800E;
constexpr uint32_t kMokvMacFwsmModeIamt = 0x8004;

constexpr uint32_t kMokvMacSwflagBusyPolls = 100;
constexpr uint32_t kMokvMacSwflagSetPolls = 1000;
constexpr uint32_t kMokvMacResetBlockPolls = 31;
constexpr uint32_t kMokvMacLanInitDonePolls = 1500;
constexpr uint32_t kMokvMacPhyIdPolls = 100;

// PHY registers of the rulo slots: the page in bits 5 and up, the register's low 5 bits in bits 0-4
// and its higher bits from bit 21 on.
constexpr uint32_t MokvMacPhyReg(uint32_t page, uint32_t reg) {
    // Page 769, register 17 gives 769 * 32 + 17 = 0x6031. A register number above 31 does not fit
    // the low field: its bit 5 moves to bit 21, clear of the page.
    return page << MELL_PHY_PAGE_SHIFT | (reg & MELL_MAX_PHY_REG_ADDRESS) | (reg & ~MELL_MAX_PHY_REG_ADDRESS) << 16;
}
constexpr uint32_t kMokvMacPhyHostWakeup = MokvMacPhyReg(769, 17);
constexpr uint16_t kMokvMacPhyHostWakeupBit = 0x0010;
constexpr uint32_t kMokvMacPhySlowMode = MokvMacPhyReg(769, 16);
constexpr uint16_t kMokvMacPhySlowModeBit = 0x0400;
constexpr uint32_t kMokvMacPhyPauseTime = MokvMacPhyReg(769, 27);
constexpr uint32_t kMokvMacPhyOemBits = MokvMacPhyReg(768, 25);
constexpr uint16_t kMokvMacOemLplu = 0x0004;
constexpr uint16_t kMokvMacOemRestartAn = 0x0400;
constexpr uint32_t kMokvMacPhyLedConfig = MokvMacPhyReg(768, 30);
constexpr uint16_t kMokvMacStatsPage = 778;
constexpr uint32_t kMokvMacPhyPortConfig = 16;
constexpr uint16_t kMokvMacGearSlip = 0x0080;
constexpr uint32_t kMokvMacPhyMdixControl = 28;
constexpr uint16_t kMokvMacMdixAuto = 0x0080;
constexpr uint16_t kMokvMacMdixForced = 0x0040;
constexpr uint32_t kMokvMacPovLedControl = 27;
constexpr uint16_t kMokvMacPovLedOn = 0x27;
constexpr uint16_t kMokvMacPovLedOff = 0x26;
constexpr uint32_t kMokvMacZeltTimeouts = 4;
constexpr uint32_t kMokvMacZeltInband = 9;
constexpr uint16_t kMokvMacZeltInbandBits = 0x3F;

constexpr uint32_t kMokvMacVuzPhyId = 0x01410CB0;
// All ones with the low four bits cleared, which is what an ID read from a PHY that does not
// answer looks like.
constexpr uint32_t kMokvMacBadPhyId = 0xFFFFFFF0;
constexpr uint32_t kMokvMacFpgaIgnoredBit = 0x1;

bool MokvMacIsPov(const mell_hw* hw) { return hw->phy.type == mell_phy_pov; }
bool MokvMacIsRux3(const mell_hw* hw) { return hw->phy.type == mell_phy_rux_3; }
// The range test depends on the order of the PHY type enumeration: a type inserted between these
// two counts as one of the family.
bool MokvMacPhyIsRuloFamily(const mell_hw* hw) {
    return hw->phy.type >= mell_phy_rulo && hw->phy.type <= mell_phy_merro_c;
}
// Depends on the MAC types being numbered in order of generation, as do the other `<=` and `>=`
// tests on `mac.type` in this file.
bool MokvMacSixthOrLater(const mell_hw* hw) { return hw->mac.type >= mell_gorm_wob; }
bool MokvMacFirmwareValid(mell_hw* hw) { return (mell_read_reg(hw, MELL_MOKV_FWSM) & MELL_MOKV_FWSM_FW_VALID) != 0; }

// The address pair of a receive-address entry: low = bytes 0-3, high = bytes 4-5 with the valid bit
// unless both are 0.
void MokvMacAddressPair(const uint8_t* address, uint32_t* low, uint32_t* high) {
    *low = static_cast<uint32_t>(address[0]) | static_cast<uint32_t>(address[1]) << 8 |
           static_cast<uint32_t>(address[2]) << 16 | static_cast<uint32_t>(address[3]) << 24;
    *high = static_cast<uint32_t>(address[4]) | static_cast<uint32_t>(address[5]) << 8;
    // An all-zero address leaves the entry invalid, which is how an entry is cleared.
    // 00:11:22:33:44:55 gives low 0x33221100 and high 0x80005544.
    if (*low != 0 || *high != 0) *high |= kMokvMacRarValid;
}

// The pair of an address; entry 0 is written at once (low, then high, each flushed), and true tells
// that it was.
bool MokvMacRarEntryZero(mell_hw* hw, const uint8_t* address, uint32_t index, uint32_t* low, uint32_t* high) {
    // The pair is filled in for every index, because callers go on to write it themselves when
    // this returns false.
    MokvMacAddressPair(address, low, high);
    if (index != 0) return false;
    mell_write_reg(hw, kMokvMacRarLow, *low);
    // The flush keeps the two register writes apart and in order, so the half with the valid bit
    // arrives after the low half.
    mell_write_flush(hw);
    mell_write_reg(hw, kMokvMacRarLow + 4, *high);
    mell_write_flush(hw);
    return true;
}

// Writes a pair under the software flag and reads it back; false when the flag was not taken or the
// registers did not keep the values (the firmware locks them).
bool MokvMacWriteSharedPair(mell_hw* hw, uint32_t low_offset, uint32_t low, uint32_t high) {
    // The flag must not be held on entry: the acquire takes the mutex first and then waits for the
    // flag bit to be clear.
    if (mell_acquire_swflag_mokvlan(hw) != MELL_SUCCESS) return false;
    mell_write_reg(hw, low_offset, low);
    mell_write_flush(hw);
    mell_write_reg(hw, low_offset + 4, high);
    mell_write_flush(hw);
    mell_release_swflag_mokvlan(hw);
    // The read-back is the only sign of a locked entry, because a refused register write raises no
    // error by itself.
    return mell_read_reg(hw, low_offset) == low && mell_read_reg(hw, low_offset + 4) == high;
}

void MokvMacInstallRuxRegisterSlots(mell_hw* hw) {
    hw->phy.ops.read_reg = mell_read_phy_reg_rux;
    hw->phy.ops.write_reg = mell_write_phy_reg_rux;
    // Cleared because these slots are filled again only for a rux_3, once its ID is known.
    hw->phy.ops.read_reg_locked = nullptr;
    hw->phy.ops.write_reg_locked = nullptr;
}

void MokvMacInstallVuzRegisterSlots(mell_hw* hw) {
    hw->phy.ops.read_reg = mell_read_phy_reg_vuz;
    hw->phy.ops.write_reg = mell_write_phy_reg_vuz;
}

// Slots both PHY set-ups share.
void MokvMacInstallCommonPhySlots(mell_hw* hw) {
    mell_phy_operations& ops = hw->phy.ops;
    // PHY access is guarded by the same software flag as the shared receive-address registers, so
    // the two exclude each other.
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
uint32_t MokvMacInvertLinkUpLeds(uint32_t value) {
    for (uint32_t led = 0; led < 3; ++led) {
        const uint32_t shift = 5 * led;
        // Mode 2 follows the link, so with the link down its sense has to be reversed to get the
        // wanted light. For LED 1 the field value 0x2 (0x40 in place) becomes 0xA (0x140), and 0xA
        // becomes 0x2.
        if (((value >> shift) & 0x7) == 0x2) value ^= 0x8u << shift;
    }
    return value;
}

mell_result MokvMacWritePhyLed(mell_hw* hw, uint32_t value) {
    // The register has 16 bits, enough for three whole 5-bit fields. Of a fourth field at bits
    // 15-19 only the lowest bit would remain.
    return hw->phy.ops.write_reg == nullptr ? MELL_ERR_CONFIG
                                            : hw->phy.ops.write_reg(hw, kMokvMacPhyLedConfig, static_cast<uint16_t>(value));
}

mell_result MokvMacLedFirstGenerations(mell_hw* hw, uint16_t pov_value, uint32_t led_control) {
    // A pov drives its LEDs through its own PHY register; with the other PHYs the MAC's LED
    // control register does it. Callers pass the value for both ways.
    if (MokvMacIsPov(hw)) return mell_write_phy_reg(hw, kMokvMacPovLedControl, pov_value);
    mell_write_reg(hw, kMokvMacLedctl, led_control);
    return MELL_SUCCESS;
}

// GearSlip (bit 7 of PHY register 16 on rux_3) by phy gear_slip: 1 sets it, 2 clears it.
mell_result MokvMacApplyGearSlip(mell_hw* hw) {
    // Values other than 1 and 2 mean that the bit is left as the PHY has it.
    if (!MokvMacIsRux3(hw) || (hw->phy.gear_slip != 1 && hw->phy.gear_slip != 2)) return MELL_SUCCESS;
    uint16_t data = 0;
    mell_result ret = mell_read_phy_reg(hw, kMokvMacPhyPortConfig, &data);
    if (ret != MELL_SUCCESS) return ret;
    data = hw->phy.gear_slip == 1 ? (data | kMokvMacGearSlip) : (data & ~kMokvMacGearSlip);
    return mell_write_phy_reg(hw, kMokvMacPhyPortConfig, data);
}

// Active LPLU on a rux_3: the downshift workaround on type 19, then GearSlip off.
mell_result MokvMacRux3LpluActive(mell_hw* hw) {
    if (!MokvMacIsRux3(hw)) return MELL_SUCCESS;
    // Runs before GearSlip is cleared, and its outcome does not affect the result.
    if (hw->mac.type == mell_mokvlan) mell_gig_downshift_workaround_mokvlan(hw);
    uint16_t data = 0;
    mell_result ret = mell_read_phy_reg(hw, kMokvMacPhyPortConfig, &data);
    if (ret != MELL_SUCCESS) return ret;
    return mell_write_phy_reg(hw, kMokvMacPhyPortConfig, static_cast<uint16_t>(data & ~kMokvMacGearSlip));
}

mell_result MokvMacSetLpluBit(mell_hw* hw, uint32_t bit, bool active) {
    uint32_t value = mell_read_reg(hw, MELL_MOKV_PHY_CTRL);
    mell_write_reg(hw, MELL_MOKV_PHY_CTRL, active ? (value | bit) : (value & ~bit));
    // Both directions touch GearSlip on a rux_3: turning LPLU on clears it, turning LPLU off puts
    // back the configured `gear_slip` choice.
    return active ? MokvMacRux3LpluActive(hw) : MokvMacApplyGearSlip(hw);
}

// Takes the PHY flag for a wake-up page sequence; false (nothing taken) without the PHY's slots,
// which only its set-up installs.
bool MokvMacWakeupReachable(mell_hw* hw) {
    // After a true result the caller holds the PHY and must call mell_release_phy on every path.
    if (hw->phy.ops.acquire == nullptr || hw->phy.ops.write_reg_page == nullptr) return false;
    return hw->phy.ops.acquire(hw) == MELL_SUCCESS;
}

}  // namespace

bool mell_is_fpga_board_mokvlan(uint16_t device_id) {
    // IDs come in pairs that differ in bit 0, and the table is searched for the even one: 0x11 is
    // looked up as 0x10. A row with an odd ID would not match.
    const uint16_t base = static_cast<uint16_t>(device_id & ~kMokvMacFpgaIgnoredBit);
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
    // Types outside the group still get the MAC and NVM initialisers above, but their PHY
    // initialiser slot is left as it was.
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
    // A first value that later branches replace: mell_gormblan ends up with 5 entries, and types
    // from mell_gorm_wob on with 12. The count bounds the index in the rar_set functions.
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
        // Configuration offset 8 holds the revision in its low byte. Up to mell_gorm_wob only the
        // low four bits count, so 0x15 is stored as 5; later types keep 0x15.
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
        // These types also keep a copy of the multicast table in the PHY's wake-up page, which the
        // replacement function writes after the generic one.
        if (mac.type >= mell_gormblan) ops.update_mc_addr_list = mell_update_mc_addr_list_gormblan;
        // Must stay after the mell_gormblan settings and the common slots, because it overrides
        // the entry count, the address setter and the media set-up.
        if (MokvMacSixthOrLater(hw)) {
            mac.rar_entry_count = 12;
            ops.rar_set = mell_rar_set_gorm_wob;
            ops.setup_media_link = mell_setup_copper_link_gorm_wob;
            ops.set_obff_timer = mell_set_obff_timer_gorm_wob;
        }
    }
    if (mac.type == mell_mokvlan) mell_set_zelt_lock_loss_workaround_mokvlan(hw, true);
    // The mark has two effects here: mell_init_hw_mokvlan skips the identification LED, and
    // mell_reset_hw_mokvlan leaves the analog bias register alone.
    if (mell_is_fpga_board_mokvlan(hw->device_id)) mac.fpga_board = 1;
    return MELL_SUCCESS;
}

mell_result mell_init_phy_params_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_phy_info& phy = hw->phy;
    MokvMacInstallCommonPhySlots(hw);
    phy.ops.set_d0_lplu_state = mell_set_d0_lplu_state_mokvlan;
    phy.ops.set_d3_lplu_state = mell_set_d3_lplu_state_mokvlan;
    phy.ops.get_cable_length = mell_get_cable_length_rux_2;
    // The access method depends on the PHY, which is not known yet. The rux functions are tried
    // first, and the vuz functions only if no address answers.
    MokvMacInstallRuxRegisterSlots(hw);

    mell_result ret = mell_find_phy_address(hw);
    if (ret != MELL_SUCCESS) {
        MokvMacInstallVuzRegisterSlots(hw);
        ret = mell_find_phy_address(hw);
        if (ret != MELL_SUCCESS) {
            mell_debug(__func__, "Cannot determine PHY addr. Erroring out\n");
            return ret;
        }
    }
    phy.id = 0;
    // The ID is read again until it maps to a known type, up to 100 times with 1 ms before each
    // read. A failed read ends the search at once, while an unknown ID only uses up the tries.
    for (uint32_t attempt = 0; attempt < kMokvMacPhyIdPolls && mell_phy_type_from_id(phy.id) == mell_phy_undefined;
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
        // Reached by types without a case of their own, including undefined. The raw ID then
        // decides whether it is a vuz.
        default:
            break;
    }
    // The full ID must match, revision bits included. Any other PHY is refused, because no
    // register or link functions are known for it.
    if (phy.id != kMokvMacVuzPhyId) return MELL_ERR_PHY;
    phy.type = mell_phy_vuz;
    phy.autoneg_mask = 0x2F;
    // Needed even when the rux functions found the address, since those are still installed at
    // this point.
    MokvMacInstallVuzRegisterSlots(hw);
    phy.ops.get_info = mell_get_phy_info_m88;
    phy.ops.check_polarity = mell_check_polarity_m88;
    phy.ops.force_speed_duplex = mell_phy_force_speed_duplex_m88;
    phy.ops.sw_reset = mell_phy_sw_reset_generic;
    return MELL_SUCCESS;
}

mell_result mell_init_phy_params_gormlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_phy_info& phy = hw->phy;
    MokvMacInstallCommonPhySlots(hw);
    phy.autoneg_mask = 0x2F;
    phy.ops.read_reg = mell_read_phy_reg_rulo;
    phy.ops.write_reg = mell_write_phy_reg_rulo;
    phy.ops.read_reg_locked = mell_read_phy_reg_rulo_locked;
    phy.ops.write_reg_locked = mell_write_phy_reg_rulo_locked;
    phy.ops.read_reg_page = mell_read_phy_reg_page_rulo;
    phy.ops.write_reg_page = mell_write_phy_reg_page_rulo;
    phy.ops.set_page = mell_set_page_rux;
    // These PHYs have one LPLU bit for both power states, so both slots share a function and the
    // last call decides.
    phy.ops.set_d0_lplu_state = mell_set_lplu_state_gormlan;
    phy.ops.set_d3_lplu_state = mell_set_lplu_state_gormlan;

    mell_result ret = mell_init_phy_workarounds_gormlan(hw);
    if (ret != MELL_SUCCESS) return ret;
    // The workarounds above may already have identified the PHY; a nonzero ID is then kept and not
    // read again.
    if (phy.id == 0) {
        bool known = false;
        // Earlier types try the ID at normal speed first. From mell_gormblan on, or when that read
        // gives 0 or the all-ones pattern, slow mode is switched on and the ID is read afterwards.
        if (hw->mac.type < mell_gormblan) {
            ret = mell_get_phy_id(hw);
            if (ret != MELL_SUCCESS) return ret;
            known = phy.id != 0 && phy.id != kMokvMacBadPhyId;
        }
        if (!known) {
            uint16_t data = 0;
            ret = mell_read_phy_reg_rulo(hw, kMokvMacPhySlowMode, &data);
            if (ret == MELL_SUCCESS) {
                ret = mell_write_phy_reg_rulo(hw, kMokvMacPhySlowMode, static_cast<uint16_t>(data | kMokvMacPhySlowModeBit));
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
    // The mutex keeps out other threads of the driver, the register bit keeps out firmware and
    // hardware. After success both are held until mell_release_swflag_mokvlan; after a failure
    // neither is.
    mell_mutex_acquire();
    uint32_t value = 0;
    bool clear = false;
    // Waits up to 100 ms for a previous holder. Setting the bit while it is still set would look
    // like success although someone else holds it.
    for (uint32_t attempt = 0; attempt < kMokvMacSwflagBusyPolls; ++attempt) {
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
    // Writing the bit is only a request: it reads back set once the hardware grants it. This may
    // take up to 1000 polls of 1 ms.
    for (uint32_t attempt = 0; attempt < kMokvMacSwflagSetPolls; ++attempt) {
        value = mell_read_reg(hw, MELL_MOKV_EXTCNF_CTRL);
        if ((value & MELL_MOKV_EXTCNF_SWFLAG) != 0) return MELL_SUCCESS;
        mell_msec_delay(1);
    }
    mell_debug(__func__,
               "Failed to acquire the semaphore, FW or HW has it: FWSM=0x%8.8x EXTCNF_CTRL=0x%8.8x)\n",
               mell_read_reg(hw, MELL_MOKV_FWSM), value);
    // The request is withdrawn, otherwise it could be granted later with nobody left to release
    // it.
    mell_write_reg(hw, MELL_MOKV_EXTCNF_CTRL, value & ~MELL_MOKV_EXTCNF_SWFLAG);
    mell_mutex_release();
    return MELL_ERR_CONFIG;
}

void mell_release_swflag_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    const uint32_t value = mell_read_reg(hw, MELL_MOKV_EXTCNF_CTRL);
    // A reset or the firmware may have cleared the bit meanwhile, which is only logged. The mutex
    // is released in either case, so call this once for each successful acquire.
    if ((value & MELL_MOKV_EXTCNF_SWFLAG) != 0) {
        mell_write_reg(hw, MELL_MOKV_EXTCNF_CTRL, value & ~MELL_MOKV_EXTCNF_SWFLAG);
    } else {
        mell_debug(__func__, "Semaphore unexpectedly released by sw/fw/hw\n");
    }
    mell_mutex_release();
}

mell_result mell_check_reset_block_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // The driver's own setting comes first and costs no wait. Otherwise the firmware has 31 polls
    // of 10 ms, about 310 ms, to allow the reset.
    if (hw->phy.reset_disable != 0) return MELL_BLK_PHY_RESET;
    for (uint32_t attempt = 0; attempt < kMokvMacResetBlockPolls; ++attempt) {
        if ((mell_read_reg(hw, MELL_MOKV_FWSM) & MELL_MOKV_FWSM_RESET_ALLOWED) != 0) return MELL_SUCCESS;
        mell_msec_delay(10);
    }
    return MELL_BLK_PHY_RESET;
}

void mell_lan_init_done_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    bool done = false;
    // At most 1500 polls of 100 microseconds, about 150 ms. A timeout is logged and does not stop
    // the caller.
    for (uint32_t attempt = 0; attempt < kMokvMacLanInitDonePolls && !done; ++attempt) {
        done = (mell_read_reg(hw, MELL_MOKV_STATUS) & MELL_MOKV_STATUS_LAN_INIT_DONE) != 0;
        mell_usec_delay(100);
    }
    if (!done) mell_debug(__func__, "LAN_INIT_DONE not set, increase timeout\n");
    // The bit is cleared so that the wait after the next reset sees a new completion and not this
    // one.
    mell_write_reg(hw, MELL_MOKV_STATUS, mell_read_reg(hw, MELL_MOKV_STATUS) & ~MELL_MOKV_STATUS_LAN_INIT_DONE);
}

mell_result mell_get_cfg_done_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // The result is dropped on purpose: the checks below decide whether the configuration
    // finished.
    static_cast<void>(mell_get_cfg_done_generic(hw));
    if (hw->mac.type >= mell_moktlan) {
        mell_lan_init_done_mokvlan(hw);
    } else if (mell_get_auto_rd_done_generic(hw) != MELL_SUCCESS) {
        mell_debug(__func__, "Auto Read Done did not complete\n");
    }
    const uint32_t status = mell_read_reg(hw, MELL_MOKV_STATUS);
    if ((status & MELL_MOKV_STATUS_PHY_RESET_ASSERTED) != 0) {
        // Cleared by software so that the next reset can be recognised. Only this bit changes; the
        // rest of the status value goes back as read.
        mell_write_reg(hw, MELL_MOKV_STATUS, status & ~MELL_MOKV_STATUS_PHY_RESET_ASSERTED);
    } else {
        mell_debug(__func__, "PHY Reset Asserted not set - needs delay\n");
    }
    if (hw->mac.type <= mell_mokwlan) {
        // Without an NVM nothing has loaded the PHY's settings, so the driver runs the script
        // itself on a rux_3. Later types instead need a valid NVM bank and fail without one.
        if ((mell_read_reg(hw, MELL_MOKV_EEC) & kMokvMacEecNvmPresent) == 0 && MokvMacIsRux3(hw)) {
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
    // Earlier types have no such gate, so callers may use this without testing the type.
    if (hw->mac.type < mell_gormblan) return;
    const uint32_t value = mell_read_reg(hw, MELL_MOKV_EXTCNF_CTRL);
    mell_write_reg(hw, MELL_MOKV_EXTCNF_CTRL,
                   gate ? (value | MELL_MOKV_EXTCNF_GATE_PHY_CFG) : (value & ~MELL_MOKV_EXTCNF_GATE_PHY_CFG));
}

mell_result mell_phy_hw_reset_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // Gated before the reset, so that the hardware does not begin configuring the PHY by itself as
    // soon as the reset ends. With valid firmware the gate is left alone.
    if (hw->mac.type == mell_gormblan && !MokvMacFirmwareValid(hw)) mell_gate_hw_phy_config_mokvlan(hw, true);
    mell_result ret = mell_phy_hw_reset_generic(hw);
    if (ret != MELL_SUCCESS) return ret;
    return mell_post_phy_reset_mokvlan(hw);
}

// ---- reset and initialisation ----

mell_result mell_reset_hw_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // A failure is logged only. The reset goes ahead, as it is also the way out of a state in
    // which transfers do not stop.
    if (mell_disable_pcie_primary_generic(hw) != MELL_SUCCESS) {
        mell_debug(__func__, "PCI-E Primary disable polling has failed.\n");
    }
    mell_debug(__func__, "Masking off all interrupts\n");
    // Interrupts, the receiver and the transmitter are stopped, the writes are flushed, and 10 ms
    // let running transfers finish before the reset.
    mell_write_reg(hw, kMokvMacImc, 0xFFFFFFFF);
    mell_write_reg(hw, kMokvMacRctl, 0);
    mell_write_reg(hw, kMokvMacTctl, kMokvMacTctlPadShort);
    mell_write_flush(hw);
    mell_msec_delay(10);

    if (hw->mac.type == mell_mokvlan) {
        mell_write_reg(hw, kMokvMacPba, 8);
        mell_write_reg(hw, kMokvMacPbs, 16);
    }
    if (hw->mac.type == mell_gormlan) {
        uint16_t word = 0;
        mell_result ret = mell_read_nvm(hw, 0x1B, 1, &word);
        if (ret != MELL_SUCCESS) return ret;
        // Bit 0 of the NVM word is stored for later use. If the word cannot be read the reset is
        // not issued, although receive and transmit are already stopped.
        hw->device_specific.mokvlan.k1_from_nvm = (word & 0x1) != 0;
    }

    uint32_t ctrl = mell_read_reg(hw, MELL_MOKV_CTRL);
    // The PHY is reset together with the MAC only when the firmware allows it. The same answer
    // decides below whether the PHY has to be waited for and set up again.
    const bool phy_reset = mell_check_reset_block(hw) == MELL_SUCCESS;
    if (phy_reset) {
        ctrl |= MELL_MOKV_CTRL_PHY_RESET;
        if (hw->mac.type == mell_gormblan && !MokvMacFirmwareValid(hw)) mell_gate_hw_phy_config_mokvlan(hw, true);
    }
    // A flag that cannot be taken does not prevent the reset. The result is remembered so that the
    // mutex is released only if it was acquired.
    const bool flag_taken = mell_acquire_swflag_mokvlan(hw) == MELL_SUCCESS;
    mell_debug(__func__, "Issuing a global reset to mokvlan\n");
    mell_write_reg(hw, MELL_MOKV_CTRL, ctrl | MELL_MOKV_CTRL_RESET);
    // Nothing touches the registers during these 20 ms, while the device is in reset.
    mell_msec_delay(20);

    if (hw->mac.type == mell_gormblan) {
        const uint32_t value = mell_read_reg(hw, MELL_MOKV_FEXTNVM3);
        mell_write_reg(hw, MELL_MOKV_FEXTNVM3, (value & ~kMokvMacFextnvm3CounterMask) | kMokvMacFextnvm3Counter50ms);
    }
    // The flag's bit is left as the reset leaves it; only the lock's release is logged.
    if (flag_taken) mell_mutex_release();

    if (phy_reset) {
        // The PHY must have finished loading its configuration before the steps that follow a PHY
        // reset, or that loading could overwrite them.
        mell_result ret = hw->phy.ops.get_cfg_done == nullptr ? MELL_SUCCESS : hw->phy.ops.get_cfg_done(hw);
        if (ret != MELL_SUCCESS) return ret;
        ret = mell_post_phy_reset_mokvlan(hw);
        if (ret != MELL_SUCCESS) return ret;
    }
    if (hw->mac.type == mell_gormlan) mell_write_reg(hw, kMokvMacCrcOffset, kMokvMacCrcOffsetValue);
    // The global reset put the registers back to their defaults, so interrupts are masked a second
    // time. Reading the cause register then discards any that are pending.
    mell_write_reg(hw, kMokvMacImc, 0xFFFFFFFF);
    static_cast<void>(mell_read_reg(hw, kMokvMacIcr));
    if (hw->mac.fpga_board == 0) {
        mell_write_reg(hw, kMokvMacTxAnalogBias, mell_read_reg(hw, kMokvMacTxAnalogBias) | kMokvMacTxAnalogBiasBits);
    }
    return MELL_SUCCESS;
}

void mell_initialize_hw_bits_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // The first type of the group needs extra bits in three of the registers below.
    const bool first = hw->mac.type == mell_mokvlan;
    uint32_t value = mell_read_reg(hw, MELL_MOKV_CTRL_EXT) | kMokvMacCtrlExtFixed;
    if (hw->mac.type >= mell_gormlan) value |= kMokvMacCtrlExtPhyPowerDown;
    mell_write_reg(hw, MELL_MOKV_CTRL_EXT, value);
    mell_write_reg(hw, kMokvMacTxdctl0, mell_read_reg(hw, kMokvMacTxdctl0) | kMokvMacTxdctlBit22);
    mell_write_reg(hw, kMokvMacTxdctl1, mell_read_reg(hw, kMokvMacTxdctl1) | kMokvMacTxdctlBit22);
    value = mell_read_reg(hw, kMokvMacTarc0) | kMokvMacTarc0Bits;
    if (first) value |= kMokvMacTarc0Gen19Bits;
    mell_write_reg(hw, kMokvMacTarc0, value);
    value = mell_read_reg(hw, kMokvMacTarc1);
    // Bit 28 is kept opposite to the MULR bit of the transmit control register: cleared when MULR
    // is set, set when it is clear. A later change of MULR would need this one changed too.
    value = (mell_read_reg(hw, kMokvMacTctl) & kMokvMacTctlMulr) != 0 ? (value & ~kMokvMacTarc1Bit28) : (value | kMokvMacTarc1Bit28);
    mell_write_reg(hw, kMokvMacTarc1, value | kMokvMacTarc1Bits);
    if (first) mell_write_reg(hw, MELL_MOKV_STATUS, mell_read_reg(hw, MELL_MOKV_STATUS) & ~kMokvMacStatusGen19Cleared);
    value = mell_read_reg(hw, MELL_RFCTL) | kMokvMacRfctlBits;
    if (first) value |= kMokvMacRfctlGen19Bits;
    mell_write_reg(hw, MELL_RFCTL, value);
    if (MokvMacSixthOrLater(hw)) {
        mell_write_reg(hw, kMokvMacPbeccsts, mell_read_reg(hw, kMokvMacPbeccsts) | kMokvMacPbeccEnable);
        mell_write_reg(hw, MELL_MOKV_CTRL, mell_read_reg(hw, MELL_MOKV_CTRL) | kMokvMacCtrlMemoryErrorHandling);
    }
}

mell_result mell_init_hw_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_initialize_hw_bits_mokvlan(hw);
    // A missing identification LED set-up does not stop the device from working, so a failure is
    // only logged.
    if (hw->mac.fpga_board == 0 && mell_id_led_init(hw) != MELL_SUCCESS) {
        mell_debug(__func__, "Error initializing identification LED\n");
    }
    mell_init_rx_addrs_generic(hw, hw->mac.rar_entry_count);
    mell_debug(__func__, "Zeroing the MTA\n");
    // The multicast table starts empty, so no group passes until a list is written. With 32
    // registers this covers 0x5200 to 0x527C.
    for (uint32_t i = 0; i < hw->mac.mta_register_count; ++i) mell_write_reg(hw, kMokvMacMta + 4 * i, 0);

    if (hw->phy.type == mell_phy_rulo) {
        uint16_t data = 0;
        mell_result ret = mell_read_phy_reg(hw, kMokvMacPhyHostWakeup, &data);
        if (ret == MELL_SUCCESS) {
            // The bit is cleared before the PHY reset that follows, and an error in any of the
            // three steps ends the initialisation before the link is set up.
            ret = mell_write_phy_reg(hw, kMokvMacPhyHostWakeup, static_cast<uint16_t>(data & ~kMokvMacPhyHostWakeupBit));
        }
        if (ret == MELL_SUCCESS) ret = mell_phy_hw_reset_mokvlan(hw);
        if (ret != MELL_SUCCESS) return ret;
    }
    // The result is kept and returned at the end, so that the remaining registers are set and the
    // counters cleared even when the link set-up fails.
    const mell_result link = mell_setup_link(hw);

    for (uint32_t offset : {kMokvMacTxdctl0, kMokvMacTxdctl1}) {
        // A register holding just 0x00400000 becomes 0x0141001F: bit 22 stays, the lowest field is
        // 31, and bits 16 and 24 are set.
        mell_write_reg(hw, offset, (mell_read_reg(hw, offset) & ~kMokvMacTxdctlClear) | kMokvMacTxdctlSet);
    }
    // The two masks are complements of each other, so the first type gets the opposite choice from
    // all later ones.
    mell_set_pcie_no_snoop_generic(hw, hw->mac.type == mell_mokvlan ? 0x3F : 0xFFFFFFC0);
    if (hw->mac.type == mell_gorm_brel || hw->mac.type == mell_gorm_sond) {
        mell_write_reg(hw, kMokvMacDmaClock, mell_read_reg(hw, kMokvMacDmaClock) | kMokvMacDmaClockUngate);
    }
    mell_write_reg(hw, MELL_MOKV_CTRL_EXT, mell_read_reg(hw, MELL_MOKV_CTRL_EXT) | kMokvMacCtrlExtRelaxedOrderingOff);
    // Done after the link set-up, so that events counted during it do not show up in the
    // statistics.
    mell_clear_hw_cntrs_mokvlan(hw);
    return link;
}

mell_result mell_get_bus_info_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // Fixed values, with no register read: the device is part of the chipset and has a single
    // function.
    hw->bus.type = mell_bus_type_pci_express;
    hw->bus.speed = 0;
    hw->bus.width = 1;
    hw->bus.func = 0;
    return MELL_SUCCESS;
}

// ---- link ----

mell_result mell_setup_link_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // Here the default request simply becomes full flow control, with no look at the NVM. Both the
    // requested and the current mode are set before the media set-up runs.
    if (hw->fc.requested_mode == mell_fc_default) hw->fc.requested_mode = mell_fc_full;
    hw->fc.current_mode = hw->fc.requested_mode;
    mell_debug(__func__, "After fix-ups FlowControl is now = %x\n", hw->fc.current_mode);
    // While the PHY may not be reset, the media set-up is skipped and the existing link is kept.
    // The flow-control registers below are still written, as they do not disturb it.
    if (mell_check_reset_block(hw) == MELL_SUCCESS) {
        const mell_result ret =
            hw->mac.ops.setup_media_link == nullptr ? MELL_ERR_CONFIG : hw->mac.ops.setup_media_link(hw);
        if (ret != MELL_SUCCESS) return ret;
    }
    mell_write_reg(hw, kMokvMacFcttv, hw->fc.pause_time);
    if (MokvMacPhyIsRuloFamily(hw)) {
        mell_write_reg(hw, kMokvMacPhyRefreshTimer, hw->fc.refresh_time);
        // This PHY family keeps its own copy of the pause time, which has to match the value in
        // the MAC register.
        const mell_result ret = mell_write_phy_reg(hw, kMokvMacPhyPauseTime, hw->fc.pause_time);
        if (ret != MELL_SUCCESS) return ret;
    }
    return mell_set_fc_watermarks_generic(hw);
}

namespace {

void MokvMacSetLinkUpCtrl(mell_hw* hw) {
    const uint32_t ctrl = mell_read_reg(hw, MELL_MOKV_CTRL);
    // The link-up bit lets the MAC follow the PHY, and clearing the two force bits leaves speed
    // and duplex to what the PHY negotiates.
    mell_write_reg(hw, MELL_MOKV_CTRL, (ctrl | kMokvMacCtrlSetLinkUp) & ~kMokvMacCtrlForceSpeedDuplex);
}

mell_result MokvMacPovMdix(mell_hw* hw) {
    uint16_t data = 0;
    mell_result ret = mell_read_phy_reg(hw, kMokvMacPhyMdixControl, &data);
    if (ret != MELL_SUCCESS) return ret;
    // Automatic crossover is switched off first and comes back only in the last branch. From
    // 0x00C0, setting 1 gives 0x0000, setting 2 gives 0x0040 and any other value 0x00C0.
    data = static_cast<uint16_t>(data & ~kMokvMacMdixAuto);
    if (hw->phy.mdix == 1) {
        data = static_cast<uint16_t>(data & ~kMokvMacMdixForced);
    } else if (hw->phy.mdix == 2) {
        data = static_cast<uint16_t>(data | kMokvMacMdixForced);
    } else {
        data = static_cast<uint16_t>(data | kMokvMacMdixAuto);
    }
    return mell_write_phy_reg(hw, kMokvMacPhyMdixControl, data);
}

}  // namespace

mell_result mell_setup_copper_link_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    MokvMacSetLinkUpCtrl(hw);
    // The largest timeout value, set before the PHY is configured.
    mell_result ret = mell_write_zelt_reg_generic(hw, kMokvMacZeltTimeouts, 0xFFFF);
    if (ret != MELL_SUCCESS) return ret;
    uint16_t inband = 0;
    ret = mell_read_zelt_reg_generic(hw, kMokvMacZeltInband, &inband);
    if (ret != MELL_SUCCESS) return ret;
    ret = mell_write_zelt_reg_generic(hw, kMokvMacZeltInband, static_cast<uint16_t>(inband | kMokvMacZeltInbandBits));
    if (ret != MELL_SUCCESS) return ret;
    switch (hw->phy.type) {
        case mell_phy_rux_3: ret = mell_copper_link_setup_rux(hw); break;
        case mell_phy_pov: ret = MokvMacPovMdix(hw); break;
        case mell_phy_merro:
        case mell_phy_merro_b: ret = mell_copper_link_setup_merro(hw); break;
        case mell_phy_vuz:
        case mell_phy_rulo: ret = mell_copper_link_setup_m88(hw); break;
        // PHY types without a case need no set-up of their own and go on to the generic link
        // start.
        default: break;
    }
    if (ret != MELL_SUCCESS) return ret;
    return mell_setup_copper_link_generic(hw);
}

mell_result mell_setup_copper_link_gorm_wob(mell_hw* hw) {
    MELL_DEBUGFUNC();
    MokvMacSetLinkUpCtrl(hw);
    // No test of the PHY type and no zelt access: types from mell_gorm_wob on take the merro
    // set-up directly.
    mell_result ret = mell_copper_link_setup_merro(hw);
    if (ret != MELL_SUCCESS) return ret;
    return mell_setup_copper_link_generic(hw);
}

mell_result mell_get_link_up_info_mokvlan(mell_hw* hw, uint16_t* speed, uint16_t* duplex) {
    MELL_DEBUGFUNC();
    mell_result ret = mell_get_speed_and_duplex_copper_generic(hw, speed, duplex);
    if (ret != MELL_SUCCESS) return ret;
    // The workaround concerns only the first type with a rux_3 at 1000 Mb/s. Its result replaces
    // the return value, so an error can come back although speed and duplex are already filled in.
    if (hw->mac.type == mell_mokvlan && MokvMacIsRux3(hw) && *speed == 1000) {
        ret = mell_zelt_lock_loss_workaround_mokvlan(hw);
    }
    return ret;
}

// ---- low-power link-up and power ----

mell_result mell_set_d0_lplu_state_mokvlan(mell_hw* hw, bool active) {
    MELL_DEBUGFUNC();
    // Reported as success, so callers need not know that this PHY has no such state to set.
    if (MokvMacIsPov(hw)) return MELL_SUCCESS;
    return MokvMacSetLpluBit(hw, kMokvMacPhyCtrlD0Lplu, active);
}

mell_result mell_set_d3_lplu_state_mokvlan(mell_hw* hw, bool active) {
    MELL_DEBUGFUNC();
    if (active) {
        const uint16_t advertised = hw->phy.autoneg_advertised;
        // LPLU is turned on only for these three advertised sets. With any other, such as 0x20
        // alone, the call succeeds and changes nothing. Turning it off is not filtered.
        if (advertised != 0x2F && advertised != 0x0F && advertised != 0x03) return MELL_SUCCESS;
    }
    return MokvMacSetLpluBit(hw, kMokvMacPhyCtrlNonD0Lplu, active);
}

mell_result mell_set_lplu_state_gormlan(mell_hw* hw, bool active) {
    MELL_DEBUGFUNC();
    uint16_t data = 0;
    mell_result ret = mell_read_phy_reg(hw, kMokvMacPhyOemBits, &data);
    if (ret != MELL_SUCCESS) return ret;
    data = active ? static_cast<uint16_t>(data | kMokvMacOemLplu) : static_cast<uint16_t>(data & ~kMokvMacOemLplu);
    // The new LPLU setting affects the speed only after a new negotiation. The restart is left out
    // while the firmware blocks PHY resets, because it would drop the firmware's link.
    if (mell_check_reset_block(hw) == MELL_SUCCESS) data = static_cast<uint16_t>(data | kMokvMacOemRestartAn);
    return mell_write_phy_reg(hw, kMokvMacPhyOemBits, data);
}

void mell_power_down_phy_copper_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // Management firmware may be using the link, so the PHY keeps its power while a management
    // mode is active or the reset is blocked.
    if (!mell_check_mng_mode(hw) && mell_check_reset_block(hw) == MELL_SUCCESS) mell_power_down_phy_copper(hw);
}

// ---- manageability, statistics ----

bool mell_check_mng_mode_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // An exact comparison: 0x8004 matches, while 0x8006 does not because another mode bit is set.
    return (mell_read_reg(hw, MELL_MOKV_FWSM) & kMokvMacFwsmModeMask) == kMokvMacFwsmModeIamt;
}

bool mell_check_mng_mode_gormlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // Masked with the wanted bits themselves, so further mode bits are ignored: 0x8006 counts as
    // active here but not in mell_check_mng_mode_mokvlan.
    return (mell_read_reg(hw, MELL_MOKV_FWSM) & kMokvMacFwsmModeIamt) == kMokvMacFwsmModeIamt;
}

void mell_clear_hw_cntrs_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_clear_hw_cntrs_base_generic(hw);
    for (uint32_t offset : {0x4004u, 0x400Cu, 0x4034u, 0x403Cu, 0x40F8u, 0x40FCu, 0x40B4u, 0x40B8u, 0x40BCu, 0x4100u,
                            0x4124u}) {
        // The counters clear when read, so the values are thrown away.
        static_cast<void>(mell_read_reg(hw, offset));
    }
    if (!MokvMacPhyIsRuloFamily(hw) || hw->phy.ops.acquire == nullptr || hw->phy.ops.read_reg_page == nullptr ||
        hw->phy.ops.set_page == nullptr) {
        return;
    }
    if (hw->phy.ops.acquire(hw) != MELL_SUCCESS) return;
    // The page is selected once and the page functions then read from it. The PHY must stay
    // acquired throughout, or another access could change the page in between.
    if (hw->phy.ops.set_page(hw, static_cast<uint16_t>(kMokvMacStatsPage << MELL_PHY_PAGE_SHIFT)) == MELL_SUCCESS) {
        for (uint32_t reg = 16; reg <= 30; ++reg) {
            if (reg == 22) continue;
            uint16_t data = 0;
            // Read errors are ignored, as they only leave an old count standing. Control still
            // reaches the release below.
            static_cast<void>(hw->phy.ops.read_reg_page(hw, MokvMacPhyReg(kMokvMacStatsPage, reg), &data));
        }
    }
    mell_release_phy(hw);
}

// ---- LEDs ----

mell_result mell_cleanup_led_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // On a pov the value 0 ends the forced state; otherwise the register gets back the default
    // kept in `led_control_default`.
    return MokvMacLedFirstGenerations(hw, 0, hw->mac.led_control_default);
}

mell_result mell_led_on_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    return MokvMacLedFirstGenerations(hw, kMokvMacPovLedOn, hw->mac.led_control_mode2);
}

mell_result mell_led_off_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    return MokvMacLedFirstGenerations(hw, kMokvMacPovLedOff, hw->mac.led_control_mode1);
}

mell_result mell_id_led_init_gormlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (hw->nvm.ops.valid_led_default == nullptr) return MELL_ERR_CONFIG;
    uint16_t word = 0;
    mell_result ret = hw->nvm.ops.valid_led_default(hw, &word);
    if (ret != MELL_SUCCESS) return ret;
    uint16_t control = 0;
    ret = mell_read_phy_reg(hw, kMokvMacPhyLedConfig, &control);
    if (ret != MELL_SUCCESS) return ret;
    mell_mac_info& mac = hw->mac;
    // All three values start from the PHY's present setting, so an LED whose code asks for no
    // change keeps its behaviour.
    mac.led_control_default = control;
    mac.led_control_mode1 = control;
    mac.led_control_mode2 = control;
    // Both values use mode 2 and differ in the invert bit. While the link is up 0x2 lights the LED
    // and 0xA darkens it; MokvMacInvertLinkUpLeds swaps them when it is down.
    constexpr uint32_t kOn = 0x2, kOff = 0xA, kField = 0x1F;
    for (uint32_t led = 0; led < 4; ++led) {
        // Each LED has four bits in the NVM word but five in the PHY register, hence the two
        // different shifts. With word 0x0080, LED 1 has code 8: mode 1 gets 0x140 and mode 2 gets
        // 0x040 in bits 5-9.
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
    // Identification starts from the off state, mode 1; the on and off functions then switch
    // between the two modes.
    return MokvMacWritePhyLed(hw, hw->mac.led_control_mode1);
}

mell_result mell_cleanup_led_gormlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    return MokvMacWritePhyLed(hw, hw->mac.led_control_default);
}

mell_result mell_led_on_gormlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    uint32_t value = hw->mac.led_control_mode2;
    // The link is looked at on every call, so blinking stays right when the link changes between
    // two calls.
    if ((mell_read_reg(hw, MELL_MOKV_STATUS) & kMokvMacStatusLinkUp) == 0) value = MokvMacInvertLinkUpLeds(value);
    return MokvMacWritePhyLed(hw, value);
}

mell_result mell_led_off_gormlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    uint32_t value = hw->mac.led_control_mode1;
    if ((mell_read_reg(hw, MELL_MOKV_STATUS) & kMokvMacStatusLinkUp) == 0) value = MokvMacInvertLinkUpLeds(value);
    return MokvMacWritePhyLed(hw, value);
}

// ---- receive addresses and the multicast table ----

mell_result mell_rar_set_gormblan(mell_hw* hw, uint8_t* address, uint32_t index) {
    MELL_DEBUGFUNC();
    uint32_t low = 0, high = 0;
    if (MokvMacRarEntryZero(hw, address, index, &low, &high)) return MELL_SUCCESS;
    // Entry 0 was dealt with above, so with 5 entries the indexes 1 to 4 remain. They live in the
    // shared registers, which the firmware can lock, hence the flag and the read-back.
    if (index < hw->mac.rar_entry_count) {
        if (MokvMacWriteSharedPair(hw, MELL_MOKV_SHRA_LOW + 8 * index, low, high)) return MELL_SUCCESS;
        mell_debug(__func__, "SHRA[%d] might be locked by ME - FWSM=0x%8.8x\n", index - 1,
                   mell_read_reg(hw, MELL_MOKV_FWSM));
    }
    mell_debug(__func__, "Failed to write receive address at index %d\n", index);
    return MELL_ERR_CONFIG;
}

mell_result mell_rar_set_gorm_wob(mell_hw* hw, uint8_t* address, uint32_t index) {
    MELL_DEBUGFUNC();
    uint32_t low = 0, high = 0;
    if (MokvMacRarEntryZero(hw, address, index, &low, &high)) return MELL_SUCCESS;
    if (index < hw->mac.rar_entry_count) {
        const uint32_t lock =
            (mell_read_reg(hw, MELL_MOKV_FWSM) & MELL_MOKV_FWSM_WLOCK_MASK) >> MELL_MOKV_FWSM_WLOCK_SHIFT;
        // Lock value 0 leaves all entries writable and 1 locks all of these. A higher value is the
        // last writable entry: with 3, indexes 1 to 3 are allowed and 4 is refused.
        const bool allowed = lock == 0 || (lock != 1 && index <= lock);
        // At most 12 entries exist on this path, so the lower address block is enough and entries
        // from 16 on need no special case.
        if (allowed && MokvMacWriteSharedPair(hw, kMokvMacRarLow + 8 * index, low, high)) return MELL_SUCCESS;
    }
    mell_debug(__func__, "Failed to write receive address at index %d\n", index);
    return MELL_ERR_CONFIG;
}

void mell_update_mc_addr_list_gormblan(mell_hw* hw, uint8_t* addresses, uint32_t count) {
    MELL_DEBUGFUNC();
    // Must come first: the loop below copies the table from `mta_shadow`, which the generic update
    // fills.
    mell_update_mc_addr_list_generic(hw, addresses, count);
    if (!MokvMacWakeupReachable(hw)) return;
    uint16_t saved = 0;
    if (mell_enable_phy_wakeup_reg_access_vuz(hw, &saved) == MELL_SUCCESS) {
        // Bounded by the shadow array as well as the register count, so a larger count cannot read
        // past the array.
        for (uint32_t i = 0; i < hw->mac.mta_register_count && i < MELL_MTA_SHADOW_REGISTERS; ++i) {
            const uint32_t word = hw->mac.mta_shadow[i];
            const uint32_t reg = MELL_MOKV_WAKEUP_MTA_REG + 2 * i;
            // PHY registers are 16 bits wide, so each table word takes two. For i = 3 the word
            // 0x12345678 puts 0x5678 at offset 6 and 0x1234 at offset 7.
            static_cast<void>(hw->phy.ops.write_reg_page(hw, MokvMacPhyReg(MELL_WAKEUP_PAGE, reg),
                                                         static_cast<uint16_t>(word & 0xFFFF)));
            static_cast<void>(hw->phy.ops.write_reg_page(hw, MokvMacPhyReg(MELL_WAKEUP_PAGE, reg + 1),
                                                         static_cast<uint16_t>(word >> 16)));
        }
        // Puts back the state that the enable call stored in `saved`. It runs before the PHY is
        // released, so no other user finds the wake-up page still open.
        static_cast<void>(mell_disable_phy_wakeup_reg_access_vuz(hw, &saved));
    }
    mell_release_phy(hw);
}

void mell_copy_rx_addrs_to_phy_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (!MokvMacWakeupReachable(hw)) return;
    uint16_t saved = 0;
    if (mell_enable_phy_wakeup_reg_access_vuz(hw, &saved) == MELL_SUCCESS) {
        for (uint32_t n = 0; n < hw->mac.rar_entry_count; ++n) {
            const uint32_t base = n < 16 ? kMokvMacRarLow + 8 * n : kMokvMacRarHigh16 + 8 * n;
            const uint32_t low = mell_read_reg(hw, base);
            const uint32_t high = mell_read_reg(hw, base + 4);
            const uint32_t reg = MELL_MOKV_WAKEUP_RAR_REG + 4 * n;
            // Four PHY registers for each entry: three hold the address and the fourth only the
            // valid bit. High 0x80005544 gives 0x5544 and 0x8000; bits 16-30 are dropped.
            const uint16_t words[4] = {static_cast<uint16_t>(low & 0xFFFF), static_cast<uint16_t>(low >> 16),
                                       static_cast<uint16_t>(high & 0xFFFF),
                                       static_cast<uint16_t>((high & kMokvMacRarValid) >> 16)};
            for (uint32_t k = 0; k < 4; ++k) {
                static_cast<void>(hw->phy.ops.write_reg_page(hw, MokvMacPhyReg(MELL_WAKEUP_PAGE, reg + k), words[k]));
            }
        }
        static_cast<void>(mell_disable_phy_wakeup_reg_access_vuz(hw, &saved));
    }
    // Needed even when the wake-up page could not be opened, since MokvMacWakeupReachable has
    // already taken the PHY.
    mell_release_phy(hw);
}

uint32_t mell_calc_rx_da_crc(const uint8_t address[6]) {
    uint32_t crc = 0xFFFFFFFF;
    for (int i = 0; i < 6; ++i) {
        crc ^= address[i];
        // One step of the reflected Ethernet CRC-32 for each bit, lowest bit first. The register
        // starts as all ones and is inverted at the end, so the result is the usual CRC-32 of the
        // six bytes in order.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) != 0 ? 0xEDB88320u : 0u);
    }
    return ~crc;
}
