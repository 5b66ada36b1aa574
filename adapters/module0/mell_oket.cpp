// The oket MAC group: MAC type 1, a fibre-only MAC without a PHY. Every register access goes through
// the hooks, which move the registers this MAC keeps elsewhere.
#include "mell_oket.h"

#include "mell_api.h"
#include "mell_link.h"
#include "mell_mac.h"
#include "mell_nvm.h"
#include "mell_osdep.h"

namespace {

constexpr uint32_t kOketCtrlReset = 0x04000000;
constexpr uint32_t kOketIcr = 0x000C0;
constexpr uint32_t kOketVlanEthertype = 0x00038;
constexpr uint32_t kOketTctlPadShortPackets = 0x00000008;
constexpr uint32_t kOketRctlReceiverReset = 0x00000001;

// The pause frame: its destination 01-80-C2-00-00-01 and the MAC control EtherType.
constexpr uint32_t kOketPauseAddressLow = 0x00C28001;
constexpr uint32_t kOketPauseAddressHigh = 0x0100;
constexpr uint32_t kOketPauseType = 0x8808;

constexpr uint32_t kOketPciCommand = 4;
constexpr uint16_t kOketCommandWriteInvalidate = 0x10;

// The receive and transmit size counters, read away after the base set.
constexpr uint32_t kOketSizeCounters[] = {0x405C, 0x4060, 0x4064, 0x4068, 0x406C, 0x4070,
                                          0x40D8, 0x40DC, 0x40E0, 0x40E4, 0x40E8, 0x40EC};

bool OketNeedsMwiSteps(const mell_hw* hw) { return hw->revision_id == MELL_OKET_MWI_REVISION; }

// MWI back on, when it was on before the reset or set-up turned it off.
void OketRestoreMwi(mell_hw* hw) {
    if ((hw->bus.pci_cmd_word & kOketCommandWriteInvalidate) != 0) mell_enable_pci_write_invalidate(hw);
}

}  // namespace

void mell_init_function_pointers_oket(mell_hw* hw) {
    MELL_DEBUGFUNC();
    hw->mac.ops.init_mac_params = mell_init_mac_params_oket;
    hw->nvm.ops.init_nvm_params = mell_init_nvm_params_oket;
    hw->phy.ops.init_phy_params = mell_init_phy_params_oket;
}

// ---- parameter set-up ----

mell_result mell_init_mac_params_oket(mell_hw* hw) {
    MELL_DEBUGFUNC();
    hw->phy.media_type = mell_media_type_fiber;
    hw->mac.mta_register_count = 128;
    hw->mac.rar_entry_count = 15;
    // The MWI hooks write this word back with only bit 4 changed: it must be the function's command
    // word, or turning MWI off would also turn off memory decoding and bus mastering.
    mell_read_pci_config_word(hw, kOketPciCommand, &hw->bus.pci_cmd_word);
    mell_mac_operations& mac = hw->mac.ops;
    mac.get_bus_info = mell_get_bus_info_oket;
    mac.set_lan_id = mell_set_lan_id_multi_port_pci;
    mac.reset_hw = mell_reset_hw_oket;
    mac.init_hw = mell_init_hw_oket;
    mac.setup_link = mell_setup_link_oket;
    mac.setup_media_link = mell_setup_fiber_serdes_link_generic;
    mac.check_for_link = mell_check_for_fiber_link_generic;
    mac.get_link_up_info = mell_get_speed_and_duplex_fiber_serdes_generic;
    mac.update_mc_addr_list = mell_update_mc_addr_list_generic;
    mac.write_vfta = mell_write_vfta_generic;
    mac.clear_vfta = mell_clear_vfta_generic;
    mac.read_mac_addr = mell_read_mac_addr_oket;
    mac.rar_set = mell_rar_set_oket;
    mac.led_on = mell_led_on_oket;
    mac.led_off = mell_led_off_oket;
    mac.clear_hw_cntrs = mell_clear_hw_cntrs_oket;
    return MELL_SUCCESS;
}

mell_result mell_init_nvm_params_oket(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_set_nvm_microwire_64(hw);
    hw->nvm.ops.release = mell_stop_nvm;
    return MELL_SUCCESS;
}

mell_result mell_init_phy_params_oket(mell_hw* hw) {
    MELL_DEBUGFUNC();
    hw->phy.type = mell_phy_none;
    return MELL_SUCCESS;
}

mell_result mell_get_bus_info_oket(mell_hw* hw) {
    MELL_DEBUGFUNC();
    hw->bus.type = mell_bus_type_pci;
    hw->bus.speed = 0;
    hw->bus.width = 0;
    return MELL_SUCCESS;
}

// ---- reset and initialisation ----

mell_result mell_reset_hw_oket(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (OketNeedsMwiSteps(hw)) {
        mell_debug(__func__, "Disabling MWI on Oket rev 2\n");
        mell_disable_pci_write_invalidate(hw);
    }
    mell_debug(__func__, "Masking off all interrupts\n");
    mell_write_reg(hw, MELL_IMC, 0xFFFFFFFF);
    mell_write_reg(hw, MELL_RCTL, 0);
    mell_write_reg(hw, MELL_TCTL, kOketTctlPadShortPackets);
    mell_write_flush(hw);
    mell_msec_delay(10);

    const uint32_t ctrl = mell_read_reg(hw, MELL_CTRL);
    mell_debug(__func__, "Issuing a global reset to Oket/Rimba MAC\n");
    mell_write_reg(hw, MELL_CTRL, ctrl | kOketCtrlReset);
    mell_reload_nvm(hw);
    mell_msec_delay(2);

    mell_write_reg(hw, MELL_IMC, 0xFFFFFFFF);
    static_cast<void>(mell_read_reg(hw, kOketIcr));
    if (OketNeedsMwiSteps(hw)) OketRestoreMwi(hw);
    return MELL_SUCCESS;
}

mell_result mell_init_hw_oket(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_write_reg(hw, kOketVlanEthertype, 0);
    mell_clear_vfta(hw);
    if (OketNeedsMwiSteps(hw)) {
        mell_debug(__func__, "Disabling MWI on Oket rev 2.0\n");
        mell_disable_pci_write_invalidate(hw);
        mell_write_reg(hw, MELL_RCTL, kOketRctlReceiverReset);
        mell_write_flush(hw);
        mell_msec_delay(5);
    }
    mell_init_rx_addrs_generic(hw, hw->mac.rar_entry_count);
    if (OketNeedsMwiSteps(hw)) {
        mell_write_reg(hw, MELL_RCTL, 0);
        mell_write_flush(hw);
        mell_msec_delay(1);
        OketRestoreMwi(hw);
    }
    // The multicast table as an array: its first register moves on this MAC, the rest follow it.
    mell_debug(__func__, "Zeroing the MTA\n");
    const uint32_t mta = mell_translate_register(hw, MELL_MTA);
    for (uint32_t i = 0; i < hw->mac.mta_register_count; ++i) mell_write_reg(hw, mta + 4 * i, 0);

    const mell_result ret = mell_setup_link_oket(hw);
    mell_clear_hw_cntrs_oket(hw);
    return ret;
}

// ---- link set-up ----

mell_result mell_setup_link_oket(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_result ret = mell_set_default_fc_generic(hw);
    if (ret != MELL_SUCCESS) return ret;
    // This MAC sends no pause frames.
    hw->fc.requested_mode &= ~static_cast<uint32_t>(mell_fc_tx_pause);
    hw->fc.current_mode = hw->fc.requested_mode;
    mell_debug(__func__, "After fix-ups FlowControl is now = %x\n", hw->fc.current_mode);

    if (hw->mac.ops.setup_media_link == nullptr) return MELL_ERR_CONFIG;
    ret = hw->mac.ops.setup_media_link(hw);
    if (ret != MELL_SUCCESS) return ret;

    mell_debug(__func__, "Initializing Flow Control address, type and timer regs\n");
    mell_write_reg(hw, MELL_FCAL, kOketPauseAddressLow);
    mell_write_reg(hw, MELL_FCAH, kOketPauseAddressHigh);
    mell_write_reg(hw, MELL_FCT, kOketPauseType);
    mell_write_reg(hw, MELL_FCTTV, hw->fc.pause_time);
    return mell_set_fc_watermarks_generic(hw);
}

// ---- station address, LEDs and counters ----

mell_result mell_read_mac_addr_oket(mell_hw* hw) {
    MELL_DEBUGFUNC();
    const mell_result ret = mell_read_nvm_station_address(hw, __func__);
    if (ret != MELL_SUCCESS) return ret;
    for (uint32_t i = 0; i < sizeof(hw->mac.addr); ++i) hw->mac.addr[i] = hw->mac.permanent_addr[i];
    return MELL_SUCCESS;
}

// Each entry's full offset goes through the translation: entry 0's low register moves, the rest
// stay where the later layout has them. No flush.
mell_result mell_rar_set_oket(mell_hw* hw, uint8_t* address, uint32_t index) {
    MELL_DEBUGFUNC();
    uint32_t low = 0;
    uint32_t high = 0;
    mell_rar_values(address, &low, &high);
    mell_write_reg(hw, MELL_RAL_LOW + 8 * index, low);
    mell_write_reg(hw, MELL_RAL_LOW + 8 * index + 4, high);
    return MELL_SUCCESS;
}

mell_result mell_led_on_oket(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_write_reg(hw, MELL_CTRL, mell_read_reg(hw, MELL_CTRL) | MELL_CTRL_SWDPIN0 | MELL_CTRL_SWDPIO0);
    return MELL_SUCCESS;
}

mell_result mell_led_off_oket(mell_hw* hw) {
    MELL_DEBUGFUNC();
    const uint32_t ctrl = mell_read_reg(hw, MELL_CTRL);
    mell_write_reg(hw, MELL_CTRL, (ctrl & ~MELL_CTRL_SWDPIN0) | MELL_CTRL_SWDPIO0);
    return MELL_SUCCESS;
}

void mell_clear_hw_cntrs_oket(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_clear_hw_cntrs_base_generic(hw);
    for (const uint32_t reg : kOketSizeCounters) static_cast<void>(mell_read_reg(hw, reg));
}
