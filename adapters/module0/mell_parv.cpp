// The parv MAC group: MAC types 9 to 12 with the integrated rux PHY.
#include "mell_parv.h"

#include <cstddef>

#include "mell_api.h"
#include "mell_link.h"
#include "mell_mac.h"
#include "mell_nvm.h"
#include "mell_osdep.h"
#include "mell_phy.h"
#include "mell_phy_link.h"
#include "mell_phy_ops.h"
#include "mell_tula.h"

namespace {

// MAC registers of the group.
constexpr uint32_t kParvCtrlPhyReset = 0x80000000;
constexpr uint32_t kParvCtrlReset = 0x04000000;
constexpr uint32_t kParvCtrlSetLinkUp = 0x0040;
constexpr uint32_t kParvCtrlForceSpeedDuplex = 0x1800;
constexpr uint32_t kParvEecdLarge = 0x0400;
constexpr uint32_t kParvEecdSpi = 0x2000;
constexpr uint32_t kParvIcr = 0x000C0;
constexpr uint32_t kParvTctl = 0x00400;
constexpr uint32_t kParvTctlEnable = 0x0002;
constexpr uint32_t kParvTctlStopped = 0x00000008;
// Clears bits 8-11 and 24-26 and keeps all others. kParvLedValue then sets bits 8, 9 and 24-26, so
// bits 10 and 11 end up clear.
constexpr uint32_t kParvLedMask = 0xF8FFF0FF;
constexpr uint32_t kParvLedValue = 0x07000300;
constexpr uint32_t kParvPba = 0x01000;
constexpr uint32_t kParvFifoHead = 0x03410;
constexpr uint32_t kParvFifoTail = 0x03418;
constexpr uint32_t kParvFifoSavedHead = 0x03420;
constexpr uint32_t kParvFifoSavedTail = 0x03428;
constexpr uint32_t kParvTdh = 0x03810;
constexpr uint32_t kParvTdt = 0x03818;
constexpr uint32_t kParvTxdctl = 0x03828;
// Clears bits 16-21 and bit 24. kParvTxdctlSet puts back bits 16 and 24, so the six-bit field ends
// up as 1 whatever it held before.
constexpr uint32_t kParvTxdctlClear = 0x013F0000;
constexpr uint32_t kParvTxdctlSet = 0x01010000;
constexpr uint32_t kParvMancKeepPhyPowered = 0x0001;
constexpr uint32_t kParvMancClearedByReset = 0x2000;

// NVM.
constexpr uint16_t kParvNvmSizeWord = 0x12;
// The size code is bits 10-12 of the size word.
constexpr uint16_t kParvNvmSizeShift = 10;
constexpr uint16_t kParvNvmSizeMask = 0x7;

// rux PHY registers.
constexpr uint32_t kParvPhyControl = 0;
constexpr uint32_t kParvPhyPartnerAbility = 5;
constexpr uint32_t kParvPhyAnExpansion = 6;
constexpr uint32_t kParvPhy1000Status = 10;
constexpr uint32_t kParvPhyPortConfig = 16;
constexpr uint32_t kParvPhyGmiiFifo = 20;
constexpr uint32_t kParvPhySaved = 0x2F5B;
constexpr uint32_t kParvPhyFfe = 0x1F35;
constexpr uint32_t kParvPhyTtl = 0x1F33;
constexpr uint32_t kParvPhyFuseStatus = 0x20D0;
constexpr uint32_t kParvPhySpareFuse = 0x20D1;
constexpr uint32_t kParvPhyFuseControl = 0x20DC;
constexpr uint32_t kParvPhyFuseBypass = 0x20DE;
// The cable length comes from these four registers; the four in kParvDspRegs are the ones adjusted
// according to that length.
constexpr uint32_t kParvAgcRegs[] = {0x1172, 0x1272, 0x1472, 0x1872};
constexpr uint32_t kParvDspRegs[] = {0x1171, 0x1271, 0x1471, 0x1871};

constexpr uint16_t kParvPhyControlQuiet = 0x0140;    // the PHY held while its analogue settings change
constexpr uint16_t kParvPhyControlRestart = 0x3300;  // autonegotiation on and restarted
constexpr uint16_t kParvPhySavedQuiet = 0x0003;
constexpr uint16_t kParvGearSlip = 0x0080;
constexpr uint16_t kParvFlexibleSpeed = 0x0010;
constexpr uint16_t kParvLedDisable = 0x0020;
constexpr uint16_t kParvDspMask = 0xC000;
constexpr uint16_t kParvDspDefault = 0x8000;
constexpr uint16_t kParvFfeShort = 0x0069;
constexpr uint16_t kParvFfeDefault = 0x002A;
constexpr uint16_t kParvIdleErrorMask = 0x00FF;
constexpr uint16_t kParvSpareFuseEnabled = 0x0100;
constexpr uint16_t kParvAnExpansionPartnerAn = 0x0001;
constexpr uint16_t kParvAnExpansionTtl = 0x0010;
constexpr uint16_t kParv10FullPartner = 0x0040;
constexpr uint16_t kParv100FullPartner = 0x0100;

constexpr uint16_t kParvLongCable = 50;  // metres
constexpr uint32_t kParvIdleErrorTrigger = 6;
// Passes of about 1 ms each: a link without idle errors is watched for some 20 ms, one that shows
// an error for up to 100 ms.
constexpr uint32_t kParvIdlePasses = 20;
constexpr uint32_t kParvIdlePassesWithErrors = 100;
constexpr uint16_t kParvTtlPassLimit = 10;

// The script's early-stepping rows (types 9 and 11): register, value.
constexpr uint16_t kParvScriptEarly[][2] = {
    {0x1F95, 0x0001}, {0x1F71, 0xBD21}, {0x1F79, 0x0018}, {0x1F30, 0x1600}, {0x1F31, 0x0014},
    {0x1F32, 0x161C}, {0x1F94, 0x0003}, {0x1F96, 0x003F}, {0x2010, 0x0008},
};
constexpr uint16_t kParvScriptLate[][2] = {{0x1F73, 0x0099}};

// Chooses the early path throughout: the nine-row script, the PHY reset before the MAC reset, the
// rewritten LED control, no DSP adjustment, and the link-down workaround.
bool ParvEarly(const mell_hw* hw) { return hw->mac.type == mell_parv || hw->mac.type == mell_fesk; }
bool ParvLate(const mell_hw* hw) { return hw->mac.type == mell_parv_b || hw->mac.type == mell_fesk_b; }
mell_device_parv& ParvDevice(mell_hw* hw) { return hw->device_specific.parv; }


// Read, modify, write, so LED bits outside the mask survive.
void ParvSetLedControl(mell_hw* hw) {
    mell_write_reg(hw, MELL_LEDCTL, (mell_read_reg(hw, MELL_LEDCTL) & kParvLedMask) | kParvLedValue);
}

// The fuse correction of MAC type 11 when the spare fuses are not in use.
void ParvFuseCorrection(mell_hw* hw) {
    // A set enable bit in the spare fuse register means no correction is needed, and nothing is
    // written.
    uint16_t spare = 0;
    static_cast<void>(mell_phy_slot_read(hw, kParvPhySpareFuse, &spare));
    if ((spare & kParvSpareFuseEnabled) != 0) return;
    uint16_t value = 0;
    static_cast<void>(mell_phy_slot_read(hw, kParvPhyFuseStatus, &value));
    uint16_t coarse = value & 0x0070;
    uint16_t fine = value & 0x0F80;
    // The correction depends on the coarse field. Above 0x40, coarse drops by 0x10 and fine by
    // 0x80; at exactly 0x40 only fine drops, by 0x500; below that both stay. A status of 0x0F50
    // has coarse 0x50 and fine 0x0F00, which become 0x40 and 0x0E80, so 0x0EC0 is written.
    if (coarse > 0x40) {
        coarse = static_cast<uint16_t>(coarse - 0x10);
        fine = static_cast<uint16_t>(fine - 0x80);
    } else if (coarse == 0x40) {
        fine = static_cast<uint16_t>(fine - 0x500);
    }
    // The masks keep a borrow from the fine subtraction out of the top four bits, which are copied
    // unchanged from the status.
    const auto control = static_cast<uint16_t>((value & 0xF000) | (fine & 0x0F80) | (coarse & 0x0070));
    static_cast<void>(mell_phy_slot_write(hw, kParvPhyFuseControl, control));
    static_cast<void>(mell_phy_slot_write(hw, kParvPhyFuseBypass, 0x0002));
}

// Holds the PHY quiet (0x2F5B = 3, control 0x0140), runs `change`, restarts it and restores
// 0x2F5B. Every register error is returned at once.
template <typename Change>
mell_result ParvQuietChange(mell_hw* hw, Change change) {
    uint16_t saved = 0;
    mell_result ret = mell_phy_slot_read(hw, kParvPhySaved, &saved);
    if (ret == MELL_SUCCESS) ret = mell_phy_slot_write(hw, kParvPhySaved, kParvPhySavedQuiet);
    if (ret != MELL_SUCCESS) return ret;
    mell_msec_delay(20);
    ret = mell_phy_slot_write(hw, kParvPhyControl, kParvPhyControlQuiet);
    // `change` runs at most once, with the PHY already held, and must return a mell_result. The
    // restart follows only if it succeeded.
    if (ret == MELL_SUCCESS) ret = change();
    if (ret == MELL_SUCCESS) ret = mell_phy_slot_write(hw, kParvPhyControl, kParvPhyControlRestart);
    if (ret != MELL_SUCCESS) return ret;
    mell_msec_delay(20);
    // The saved value goes back last, 20 ms after the restart.
    return mell_phy_slot_write(hw, kParvPhySaved, saved);
}

// Makes two separate adjustments, both at 1000 Mb/s only. A long cable clears the top two bits of
// the DSP registers and moves dsp_config from 1 to 2; a short one with idle errors changes the FFE
// setting and moves ffe_config from 0 to 1. ParvDspLinkDown uses these two states to know what it
// has to undo.
mell_result ParvDspLinkUp(mell_hw* hw) {
    mell_device_parv& dev = ParvDevice(hw);
    uint16_t speed = 0;
    uint16_t duplex = 0;
    mell_result ret = hw->mac.ops.get_link_up_info != nullptr ? hw->mac.ops.get_link_up_info(hw, &speed, &duplex)
                                                              : MELL_ERR_CONFIG;
    if (ret != MELL_SUCCESS) {
        mell_debug(__func__, "Error getting link speed and duplex\n");
        return ret;
    }
    if (speed != 1000) return MELL_SUCCESS;
    // Has to run before the tests below, because it fills in phy.min_cable_length.
    ret = hw->phy.ops.get_cable_length != nullptr ? hw->phy.ops.get_cable_length(hw) : MELL_ERR_PHY;
    if (ret != MELL_SUCCESS) return ret;

    // dsp_config 0 turns this adjustment off and 2 means it is already done. The lower bound
    // reaches 50 m from table index 56 on, where the entry is 60 m and 10 m is taken off.
    if (dev.dsp_config == 1 && hw->phy.min_cable_length >= kParvLongCable) {
        for (const uint32_t reg : kParvDspRegs) {
            ret = mell_phy_slot_modify(hw, reg, kParvDspMask, 0);
            if (ret != MELL_SUCCESS) return ret;
        }
        // The state moves on only after all four registers were changed; after an error it stays
        // 1, so a later link-up tries again.
        dev.dsp_config = 2;
    }
    if (dev.ffe_config != 0 || hw->phy.min_cable_length >= kParvLongCable) return MELL_SUCCESS;

    // A short link: count idle errors; enough of them switch the FFE setting.
    uint16_t status = 0;
    ret = mell_phy_slot_read(hw, kParvPhy1000Status, &status);  // clears the count
    if (ret != MELL_SUCCESS) return ret;
    uint32_t errors = 0;
    uint32_t limit = kParvIdlePasses;
    for (uint32_t pass = 0; pass < limit; ++pass) {
        mell_usec_delay(1000);
        ret = mell_phy_slot_read(hw, kParvPhy1000Status, &status);
        if (ret != MELL_SUCCESS) return ret;
        // Each read clears the counter in the low byte, so the readings can simply be added up.
        errors += status & kParvIdleErrorMask;
        // The first error extends the watch from 20 to 100 passes. Two errors in pass 5, for
        // example, raise the limit, and four more before the hundredth pass reach the trigger of
        // 6.
        if (errors != 0) limit = kParvIdlePassesWithErrors;
        if (errors >= kParvIdleErrorTrigger) {
            // Set before the write, so the next link-down restores the default even if this write
            // reports an error.
            dev.ffe_config = 1;
            return mell_phy_slot_write(hw, kParvPhyFfe, kParvFfeShort);
        }
    }
    return MELL_SUCCESS;
}

// Undoes what ParvDspLinkUp did. Each state is reset only after its registers were restored, so a
// failed restore is tried again on the next call; with nothing to undo, the PHY is not touched.
mell_result ParvDspLinkDown(mell_hw* hw) {
    mell_device_parv& dev = ParvDevice(hw);
    if (dev.dsp_config == 2) {
        const mell_result ret = ParvQuietChange(hw, [hw] {
            for (const uint32_t reg : kParvDspRegs) {
                const mell_result step = mell_phy_slot_modify(hw, reg, kParvDspMask, kParvDspDefault);
                if (step != MELL_SUCCESS) return step;
            }
            return MELL_SUCCESS;
        });
        if (ret != MELL_SUCCESS) return ret;
        dev.dsp_config = 1;
    }
    if (dev.ffe_config == 1) {
        const mell_result ret = ParvQuietChange(hw, [hw] { return mell_phy_slot_write(hw, kParvPhyFfe, kParvFfeDefault); });
        if (ret != MELL_SUCCESS) return ret;
        dev.ffe_config = 0;
    }
    return MELL_SUCCESS;
}

// The table from its index ranges: the last index of each range and its length in metres.
constexpr std::array<uint16_t, 128> ParvCableTable() {
    constexpr uint16_t kRanges[][2] = {{16, 5},  {23, 10}, {28, 20}, {35, 25}, {39, 30},  {48, 40},  {55, 50},
                                       {64, 60}, {70, 70}, {76, 80}, {85, 90}, {99, 100}, {117, 110}, {127, 120}};
    std::array<uint16_t, 128> table{};
    // The index runs on from one range to the next, so indexes 17 to 23 get 10 m. The rows must
    // stay in ascending order and end at 127: a smaller last index would leave zeros, a larger one
    // would write past the array.
    std::size_t index = 0;
    for (const auto& range : kRanges) {
        while (index <= range[0]) table[index++] = range[1];
    }
    return table;
}

}  // namespace

// Indexed by the averaged AGC value that mell_get_cable_length_rux_parv works out.
const std::array<uint16_t, 128> mell_rux_cable_length_table = ParvCableTable();

// Installs only the three parameter set-ups. They fill in the other slots when they run, so they
// must be called before any other operation of the group is used.
void mell_init_function_pointers_parv(mell_hw* hw) {
    MELL_DEBUGFUNC();
    hw->mac.ops.init_mac_params = mell_init_mac_params_parv;
    hw->nvm.ops.init_nvm_params = mell_init_nvm_params_parv;
    hw->phy.ops.init_phy_params = mell_init_phy_params_parv;
}

// ---- parameter set-up ----

mell_result mell_init_mac_params_parv(mell_hw* hw) {
    MELL_DEBUGFUNC();
    hw->phy.media_type = mell_media_type_copper;
    // 128 registers of 32 bits make a hash table of 4096 bits; mell_init_hw_parv uses the count to
    // zero them.
    hw->mac.mta_register_count = 128;
    hw->mac.rar_entry_count = 15;
    hw->mac.mng_firmware_present = 1;
    mell_mac_operations& mac = hw->mac.ops;
    mac.get_bus_info = mell_get_bus_info_pci_generic;
    mac.set_lan_id = mell_set_lan_id_single_port;
    mac.reset_hw = mell_reset_hw_parv;
    mac.init_hw = mell_init_hw_parv;
    mac.setup_link = mell_setup_link_generic;
    mac.setup_media_link = mell_setup_copper_link_parv;
    mac.check_for_link = mell_check_for_link_parv;
    mac.get_link_up_info = mell_get_link_up_info_parv;
    mac.update_mc_addr_list = mell_update_mc_addr_list_generic;
    mac.write_vfta = mell_write_vfta_generic;
    mac.clear_vfta = mell_clear_vfta_generic;
    mac.id_led_init = mell_id_led_init_generic;
    mac.setup_led = mell_setup_led_parv;
    mac.cleanup_led = mell_cleanup_led_parv;
    mac.led_off = mell_led_off_generic;
    mac.led_on = mell_led_on_generic;
    mac.clear_hw_cntrs = mell_clear_hw_cntrs_parv;
    return MELL_SUCCESS;
}

mell_result mell_init_nvm_params_parv(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // EECD tells which EEPROM is fitted: one bit separates SPI from Microwire, another the large
    // part from the small one.
    const uint32_t eecd = mell_read_reg(hw, MELL_EECD);
    const bool large = (eecd & kParvEecdLarge) != 0;
    mell_nvm_operations& nvm = hw->nvm.ops;
    nvm.acquire = mell_acquire_nvm_generic;
    nvm.release = mell_release_nvm_generic;
    nvm.update_checksum = mell_update_nvm_checksum_generic;
    nvm.valid_led_default = mell_valid_led_default_generic;
    nvm.validate_checksum = mell_validate_nvm_checksum_generic;
    if ((eecd & kParvEecdSpi) == 0) {
        hw->nvm.type = mell_nvm_eeprom_microwire;
        hw->nvm.delay_usec = 50;
        hw->nvm.opcode_bits = 3;
        // Address bits and size belong together: 6 bits reach 64 words, 8 bits reach 256.
        hw->nvm.address_bits = large ? 8 : 6;
        hw->nvm.word_size = large ? 256 : 64;
        nvm.read = mell_read_nvm_microwire;
        nvm.write = mell_write_nvm_microwire;
        return MELL_SUCCESS;
    }
    hw->nvm.type = mell_nvm_eeprom_spi;
    hw->nvm.opcode_bits = 8;
    hw->nvm.address_bits = large ? 16 : 8;
    hw->nvm.page_size = large ? 32 : 8;
    nvm.read = mell_read_nvm_spi;
    nvm.write = mell_write_nvm_spi;
    hw->nvm.delay_usec = 1;
    // Comes last because the size of an SPI part is read from the part itself, and that read needs
    // the settings made above.
    return mell_read_nvm_size_parv(hw);
}

mell_result mell_read_nvm_size_parv(mell_hw* hw) {
    // A first read of the size word with the smallest part's settings.
    hw->nvm.word_size = 64;
    uint16_t word = 0;
    // Calls the SPI read directly and not through the slot. Word 0x12 lies within the provisional
    // 64 words.
    const mell_result ret = mell_read_nvm_spi(hw, kParvNvmSizeWord, 1, &word);
    if (ret != MELL_SUCCESS) return ret;
    const uint16_t size = (word >> kParvNvmSizeShift) & kParvNvmSizeMask;
    // Code 0 keeps the 64 words set above; any other code gives 2 to the power of code + 7. A size
    // word of 0x0800 has code 2 and gives 512 words; the largest code, 7, gives 16384, which still
    // fits in 16 bits.
    if (size != 0) hw->nvm.word_size = static_cast<uint16_t>(1u << (size + 7));
    return MELL_SUCCESS;
}

mell_result mell_init_phy_params_parv(mell_hw* hw) {
    MELL_DEBUGFUNC();
    hw->phy.addr = 1;
    hw->phy.autoneg_mask = 0x2F;
    hw->phy.reset_delay_us = 10000;
    hw->phy.type = mell_phy_rux;
    mell_phy_operations& phy = hw->phy.ops;
    phy.check_polarity = mell_check_polarity_rux;
    phy.get_cfg_done = mell_get_cfg_done_generic;
    phy.force_speed_duplex = mell_phy_force_speed_duplex_rux;
    phy.get_info = mell_get_phy_info_rux;
    phy.read_reg = mell_read_phy_reg_rux;
    phy.write_reg = mell_write_phy_reg_rux;
    phy.power_up = mell_power_up_phy_copper;
    phy.get_cable_length = mell_get_cable_length_rux_parv;
    phy.hw_reset = mell_phy_hw_reset_parv;
    phy.set_d3_lplu_state = mell_set_d3_lplu_state_parv;
    phy.power_down = mell_power_down_phy_copper_parv;
    // The identifier is read only after the address and the register slots are in place. A PHY
    // that answers with a different identifier is refused with MELL_ERR_PHY, although the slots
    // stay filled in.
    const mell_result ret = mell_get_phy_id(hw);
    if (ret != MELL_SUCCESS) return ret;
    return hw->phy.id == MELL_PARV_PHY_ID ? MELL_SUCCESS : MELL_ERR_PHY;
}

// ---- PHY script and resets ----

mell_result mell_phy_init_script_parv(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // The flag is set through mell_init_script_state_parv. While it is 0 the call succeeds without
    // touching the PHY, and the fuse correction is skipped as well.
    if (ParvDevice(hw).init_script_enabled == 0) return MELL_SUCCESS;
    mell_msec_delay(20);
    uint16_t saved = 0;
    // This result is what the function returns in the end; errors of the later writes are dropped,
    // so success does not prove that the script arrived.
    const mell_result ret = mell_phy_slot_read(hw, kParvPhySaved, &saved);
    static_cast<void>(mell_phy_slot_write(hw, kParvPhySaved, kParvPhySavedQuiet));
    mell_msec_delay(20);
    static_cast<void>(mell_phy_slot_write(hw, kParvPhyControl, kParvPhyControlQuiet));
    mell_msec_delay(5);
    if (ParvEarly(hw)) {
        for (const auto& row : kParvScriptEarly) static_cast<void>(mell_phy_slot_write(hw, row[0], row[1]));
    } else if (ParvLate(hw)) {
        for (const auto& row : kParvScriptLate) static_cast<void>(mell_phy_slot_write(hw, row[0], row[1]));
    }
    // The PHY is restarted first and gets its saved value back 20 ms later, the same order as in
    // ParvQuietChange.
    static_cast<void>(mell_phy_slot_write(hw, kParvPhyControl, kParvPhyControlRestart));
    mell_msec_delay(20);
    static_cast<void>(mell_phy_slot_write(hw, kParvPhySaved, saved));
    // Only MAC type 11 needs this, and only after the PHY is running normally again.
    if (hw->mac.type == mell_fesk) ParvFuseCorrection(hw);
    return ret;
}

mell_result mell_phy_hw_reset_parv(mell_hw* hw) {
    MELL_DEBUGFUNC();
    const mell_result ret = mell_phy_hw_reset_generic(hw);
    if (ret != MELL_SUCCESS) return ret;
    // A PHY reset loses the script's settings, so they are written again here. A failing script
    // does not change the result of the reset.
    static_cast<void>(mell_phy_init_script_parv(hw));
    if (ParvEarly(hw)) ParvSetLedControl(hw);
    return ret;
}

mell_result mell_reset_hw_parv(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_debug(__func__, "Masking off all interrupts\n");
    // Interrupts are masked and both units stopped before the reset, and the flush with the 10 ms
    // wait lets running transfers finish.
    mell_write_reg(hw, MELL_IMC, 0xFFFFFFFF);
    mell_write_reg(hw, MELL_RCTL, 0);
    mell_write_reg(hw, kParvTctl, kParvTctlStopped);
    mell_write_flush(hw);
    // The software's idea of the transmit FIFO position has to start again together with the
    // hardware.
    ParvDevice(hw).tx_fifo_head = 0;
    mell_msec_delay(10);

    // Read once, before any reset bit is set. The MAC reset is written from this copy, so on the
    // early types the same write takes the PHY reset bit away again.
    const uint32_t ctrl = mell_read_reg(hw, MELL_CTRL);
    if (ParvEarly(hw)) {
        // The PHY must be in reset before the MAC reset on the early steppings.
        mell_write_reg(hw, MELL_CTRL, ctrl | kParvCtrlPhyReset);
        mell_write_flush(hw);
        mell_msec_delay(5);
    }
    mell_debug(__func__, "Issuing a global reset to Parv/Fesk MAC\n");
    // Types 9 and 10 are reset through the I/O window, types 11 and 12 through the mapped
    // register. The I/O call takes the adapter handle and not hw.
    if (hw->mac.type == mell_parv || hw->mac.type == mell_parv_b) {
        mell_io_write32(hw->adapter, MELL_CTRL, ctrl | kParvCtrlReset);
    } else {
        mell_write_reg(hw, MELL_CTRL, ctrl | kParvCtrlReset);
    }
    // The device needs this time before its registers are used again.
    mell_msec_delay(20);
    mell_write_reg(hw, MELL_MANC, mell_read_reg(hw, MELL_MANC) & ~kParvMancClearedByReset);

    if (ParvEarly(hw)) {
        // The PHY was reset along with the MAC, so its script and the LED control have to be
        // written again.
        static_cast<void>(mell_phy_init_script_parv(hw));
        ParvSetLedControl(hw);
    }
    mell_debug(__func__, "Masking off all interrupts\n");
    // The reset undoes the first masking, so interrupts are masked again. The ICR value read next
    // is thrown away; the read is there for its effect on pending causes.
    mell_write_reg(hw, MELL_IMC, 0xFFFFFFFF);
    static_cast<void>(mell_read_reg(hw, kParvIcr));
    return MELL_SUCCESS;
}

mell_result mell_init_hw_parv(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_device_parv& dev = ParvDevice(hw);
    // An LED failure is only logged, since the device works without it.
    if (mell_id_led_init(hw) != MELL_SUCCESS) mell_debug(__func__, "Error initializing identification LED\n");
    // Keeps the PHY register that mell_cleanup_led_parv writes back later. This is the one error
    // that ends the initialisation early.
    mell_result ret = mell_phy_slot_read(hw, kParvPhyGmiiFifo, &dev.phy_reg20_default);
    if (ret != MELL_SUCCESS) return ret;

    const uint32_t pba = mell_read_reg(hw, kParvPba);
    // The low half of the register is the receive share in KB, the high half the transmit share.
    // The start is kept in units of 8 bytes and the size in bytes. 0x00100030 gives a start of
    // 0x30 << 7 = 0x1800, which is 48 KB in such units, and a size of 0x10 << 10 = 16384 bytes.
    dev.tx_fifo_start = (pba & 0xFFFF) << 7;
    dev.tx_fifo_size = (pba >> 16) << 10;

    mell_debug(__func__, "Initializing the IEEE VLAN\n");
    mell_clear_vfta(hw);
    mell_init_rx_addrs_generic(hw, hw->mac.rar_entry_count);

    mell_debug(__func__, "Zeroing the MTA\n");
    for (uint32_t i = 0; i < hw->mac.mta_register_count; ++i) {
        mell_write_reg(hw, MELL_MTA + 4 * i, 0);
        mell_write_flush(hw);
    }
    // A failing link set-up does not stop the rest; its result is the answer.
    ret = mell_setup_link(hw);
    const uint32_t txdctl = mell_read_reg(hw, kParvTxdctl);
    mell_write_reg(hw, kParvTxdctl, (txdctl & ~kParvTxdctlClear) | kParvTxdctlSet);
    // Cleared after the link set-up, so that counts from bringing the link up do not remain.
    mell_clear_hw_cntrs_parv(hw);
    return ret;
}

// ---- link ----

mell_result mell_setup_copper_link_parv(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_device_parv& dev = ParvDevice(hw);
    const uint32_t ctrl = mell_read_reg(hw, MELL_CTRL);
    // Speed and duplex are no longer forced in the MAC, and the link is set up.
    mell_write_reg(hw, MELL_CTRL, (ctrl & ~kParvCtrlForceSpeedDuplex) | kParvCtrlSetLinkUp);
    hw->phy.reset_disable = 0;
    if (ParvEarly(hw)) {
        // 0 keeps ParvDspLinkUp from changing the DSP registers on the early types, while the 1
        // below arms it on the others. Both this and the MDI choice are made before the PHY set-up
        // that follows.
        dev.dsp_config = 0;
        hw->phy.mdix = 1;  // forced MDI
    } else {
        dev.dsp_config = 1;
    }
    const mell_result ret = mell_copper_link_setup_rux(hw);
    if (ret != MELL_SUCCESS) return ret;
    // With autonegotiation a new link is measured afresh, so the FFE state goes back to the one in
    // which idle errors are counted.
    if (hw->mac.autoneg != 0 && dev.ffe_config == 1) dev.ffe_config = 0;
    ParvSetLedControl(hw);
    return mell_setup_copper_link_generic(hw);
}

mell_result mell_check_for_link_parv(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // Nothing is read from the PHY unless a check is pending. The flag is cleared only once a link
    // is found, so without a link every call comes back here and takes the link-down path.
    if (hw->mac.link_check_pending == 0) return MELL_SUCCESS;
    bool link = false;
    mell_result ret = mell_phy_has_link_generic(hw, 1, 0, &link);
    if (ret != MELL_SUCCESS) return ret;
    if (!link) return mell_config_dsp_after_link_change_parv(hw, false);

    hw->mac.link_check_pending = 0;
    static_cast<void>(mell_check_downshift_generic(hw));
    // With forced speed the caller gets MELL_ERR_CONFIG although the link is up. The pending flag
    // is already cleared, so the next call returns success at once.
    if (hw->mac.autoneg == 0) return MELL_ERR_CONFIG;
    // The result is dropped on purpose: a failed DSP adjustment must not keep the collision
    // distance and flow control from being configured.
    static_cast<void>(mell_config_dsp_after_link_change_parv(hw, true));
    mell_config_collision_dist(hw);
    ret = mell_config_fc_after_link_up_generic(hw);
    if (ret != MELL_SUCCESS) mell_debug(__func__, "Error configuring flow control\n");
    return ret;
}

mell_result mell_config_dsp_after_link_change_parv(mell_hw* hw, bool link_up) {
    MELL_DEBUGFUNC();
    return link_up ? ParvDspLinkUp(hw) : ParvDspLinkDown(hw);
}

mell_result mell_get_cable_length_rux_parv(mell_hw* hw) {
    MELL_DEBUGFUNC();
    uint32_t sum = 0;
    uint32_t low = UINT32_MAX;
    for (const uint32_t reg : kParvAgcRegs) {
        uint16_t value = 0;
        const mell_result ret = mell_phy_slot_read(hw, reg, &value);
        if (ret != MELL_SUCCESS) return ret;
        // These bounds keep each AGC value between 1 and 126 after the shift, so the average
        // cannot leave the 128-entry table.
        if (value < 128 || value > 16255) return MELL_ERR_PHY;
        const uint32_t agc = value >> 7;
        sum += agc;
        if (agc < low) low = agc;
    }
    // From a sum of 200 all four values are averaged; below that the lowest one is left out.
    // Values 40, 40, 42 and 30 add up to 152, so the index is (152 - 30) / 3 = 40 and the table
    // gives 40 m, with bounds of 30 m and 50 m.
    const uint32_t index = sum >= 200 ? sum / 4 : (sum - low) / 3;
    const uint16_t metres = mell_rux_cable_length_table[index];
    // Below index 24 the table holds 5 or 10 m, so the lower bound is set to 0 and cannot wrap in
    // the unsigned type. Index 20 gives 10 m, bounds of 0 and 20 m, and a length of 10 m.
    hw->phy.min_cable_length = index >= 24 ? static_cast<uint16_t>(metres - 10) : 0;
    hw->phy.max_cable_length = static_cast<uint16_t>(metres + 10);
    hw->phy.cable_length = static_cast<uint16_t>((hw->phy.min_cable_length + hw->phy.max_cable_length) / 2);
    return MELL_SUCCESS;
}

mell_result mell_set_d3_lplu_state_parv(mell_hw* hw, bool active) {
    MELL_DEBUGFUNC();
    // Only types 10 and 12 are handled here; the others use the generic routine.
    if (!ParvLate(hw)) return mell_set_d3_lplu_state_generic(hw, active);
    uint16_t data = 0;
    mell_result ret = mell_phy_slot_read(hw, kParvPhyGmiiFifo, &data);
    if (ret != MELL_SUCCESS) return ret;
    if (active) {
        const uint16_t advertised = hw->phy.autoneg_advertised;
        // For any other advertised set the low-power mode is left as it is, and the call still
        // reports success.
        if (advertised != 0x03 && advertised != 0x0F && advertised != 0x2F) return MELL_SUCCESS;
        ret = mell_phy_slot_write(hw, kParvPhyGmiiFifo, static_cast<uint16_t>(data | kParvFlexibleSpeed));
        if (ret != MELL_SUCCESS) return ret;
        // Gear slip is turned off while the low-power mode is on; leaving the mode puts it back
        // according to phy.gear_slip.
        return mell_phy_slot_modify(hw, kParvPhyPortConfig, kParvGearSlip, 0);
    }
    ret = mell_phy_slot_write(hw, kParvPhyGmiiFifo, static_cast<uint16_t>(data & ~kParvFlexibleSpeed));
    if (ret != MELL_SUCCESS) return ret;
    // 1 sets the bit and 2 clears it; any other value leaves the PHY's setting alone.
    if (hw->phy.gear_slip == 1) return mell_phy_slot_modify(hw, kParvPhyPortConfig, 0, kParvGearSlip);
    if (hw->phy.gear_slip == 2) return mell_phy_slot_modify(hw, kParvPhyPortConfig, kParvGearSlip, 0);
    return MELL_SUCCESS;
}

void mell_power_down_phy_copper_parv(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // While this management bit is set the PHY stays powered, and the caller is not told that the
    // power-down was skipped.
    if ((mell_read_reg(hw, MELL_MANC) & kParvMancKeepPhyPowered) == 0) mell_power_down_phy_copper(hw);
}

mell_result mell_get_link_up_info_parv(mell_hw* hw, uint16_t* speed, uint16_t* duplex) {
    MELL_DEBUGFUNC();
    mell_result ret = mell_get_speed_and_duplex_copper_generic(hw, speed, duplex);
    // Without a downshift the generic answer stands, and the extra PHY reads are saved.
    if (ret != MELL_SUCCESS || hw->phy.speed_downgraded == 0) return ret;
    // After a downshift the partner may offer only half duplex at the speed in use.
    uint16_t expansion = 0;
    ret = mell_phy_slot_read(hw, kParvPhyAnExpansion, &expansion);
    if (ret != MELL_SUCCESS) return ret;
    // A partner that does not autonegotiate cannot have agreed on full duplex.
    if ((expansion & kParvAnExpansionPartnerAn) == 0) {
        *duplex = MELL_HALF_DUPLEX;
        return MELL_SUCCESS;
    }
    uint16_t partner = 0;
    ret = mell_phy_slot_read(hw, kParvPhyPartnerAbility, &partner);
    if (ret != MELL_SUCCESS) return ret;
    // Only 10 and 100 Mb/s are corrected. At 100 with a partner ability of 0x0081, bit 0x0100 is
    // missing, so the answer becomes half duplex; at 1000 the generic result is kept.
    if ((*speed == 10 && (partner & kParv10FullPartner) == 0) ||
        (*speed == 100 && (partner & kParv100FullPartner) == 0)) {
        *duplex = MELL_HALF_DUPLEX;
    }
    return MELL_SUCCESS;
}

// ---- LEDs and counters ----

mell_result mell_setup_led_parv(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_device_parv& dev = ParvDevice(hw);
    // The register is saved before its LED disable bit is cleared. Pair each set-up with a
    // clean-up: a second set-up in between would save the value already changed.
    mell_result ret = mell_phy_slot_read(hw, kParvPhyGmiiFifo, &dev.phy_reg20_default);
    if (ret != MELL_SUCCESS) return ret;
    ret = mell_phy_slot_write(hw, kParvPhyGmiiFifo, static_cast<uint16_t>(dev.phy_reg20_default & ~kParvLedDisable));
    if (ret != MELL_SUCCESS) return ret;
    mell_write_reg(hw, MELL_LEDCTL, hw->mac.led_control_mode1);
    return MELL_SUCCESS;
}

mell_result mell_cleanup_led_parv(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // Writes back the value saved by mell_setup_led_parv or mell_init_hw_parv, so one of them must
    // have run first.
    const mell_result ret = mell_phy_slot_write(hw, kParvPhyGmiiFifo, ParvDevice(hw).phy_reg20_default);
    if (ret != MELL_SUCCESS) return ret;
    mell_write_reg(hw, MELL_LEDCTL, hw->mac.led_control_default);
    return MELL_SUCCESS;
}

void mell_clear_hw_cntrs_parv(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_clear_hw_cntrs_tula(hw);  // the same statistics registers
}

// ---- state of the rux adjustments ----

void mell_init_script_state_parv(mell_hw* hw, bool enabled) {
    MELL_DEBUGFUNC();
    // Depends on phy.type, so the parameter set-up of the PHY has to come before this call.
    if (hw->phy.type != mell_phy_rux) {
        mell_debug(__func__, "Initialization script not necessary.\n");
        return;
    }
    ParvDevice(hw).init_script_enabled = enabled ? 1 : 0;
}

namespace {

// The DSP and FFE state is kept for the rux PHY only.
bool ParvRuxOnly(mell_hw* hw, const char* function) {
    // Guards the four accessors below. For another PHY the getters leave the output untouched and
    // the setters change nothing, with just a log line as a sign.
    if (hw->phy.type == mell_phy_rux) return true;
    mell_debug(function, "Supported only on RUX (Rev 1) PHY.\n");
    return false;
}

}  // namespace

void mell_get_ffe_config_parv(mell_hw* hw, uint32_t* value) {
    MELL_DEBUGFUNC();
    if (ParvRuxOnly(hw, __func__)) *value = ParvDevice(hw).ffe_config;
}

void mell_get_dsp_config_parv(mell_hw* hw, uint32_t* value) {
    MELL_DEBUGFUNC();
    if (ParvRuxOnly(hw, __func__)) *value = ParvDevice(hw).dsp_config;
}

// Changes only the remembered state, not the PHY. The next link change acts on it: 1 makes
// link-down restore the FFE default, 0 lets link-up count idle errors.
void mell_set_ffe_config_parv(mell_hw* hw, uint32_t value) {
    MELL_DEBUGFUNC();
    if (ParvRuxOnly(hw, __func__)) ParvDevice(hw).ffe_config = value;
}

void mell_set_dsp_config_parv(mell_hw* hw, uint32_t value) {
    MELL_DEBUGFUNC();
    if (ParvRuxOnly(hw, __func__)) ParvDevice(hw).dsp_config = value;
}

// ---- transmit FIFO of MAC type 11 ----

mell_result mell_fifo_workaround_fesk(mell_hw* hw, uint32_t length) {
    MELL_DEBUGFUNC();
    if (hw->mac.type != mell_fesk) return MELL_SUCCESS;
    mell_device_parv& dev = ParvDevice(hw);
    // Adds a 16-byte header and rounds up to 16 bytes, the space a packet takes in the FIFO: a
    // length of 1000 becomes 1024, one of 1514 becomes 1536.
    const uint32_t size = (length + 31) & 0xFFF0;
    // Short packets pass, and so do those that run past the end of the FIFO by less than 0x3E0
    // bytes. With a FIFO of 16384 bytes and a 1536-byte packet the limit is 17376: a head of 15824
    // passes, a head of 15840 needs the pointers moved back.
    if (size <= 1008 || size + dev.tx_fifo_head < dev.tx_fifo_size + 0x3E0) return MELL_SUCCESS;

    // The pointers may be moved only when nothing is queued, which shows in all three tail and
    // head pairs being equal. Otherwise the caller must hold the packet back and ask again later.
    const bool idle = mell_read_reg(hw, kParvTdt) == mell_read_reg(hw, kParvTdh) &&
                      mell_read_reg(hw, kParvFifoTail) == mell_read_reg(hw, kParvFifoHead) &&
                      mell_read_reg(hw, kParvFifoSavedTail) == mell_read_reg(hw, kParvFifoSavedHead);
    if (!idle) return MELL_ERR_FIFO_WORKAROUND;

    const uint32_t tctl = mell_read_reg(hw, kParvTctl);
    // The transmitter is off while its FIFO pointers move to the start. Writing back the saved
    // value restores the earlier state, so a transmitter that was off stays off.
    mell_write_reg(hw, kParvTctl, tctl & ~kParvTctlEnable);
    mell_write_reg(hw, kParvFifoTail, dev.tx_fifo_start);
    mell_write_reg(hw, kParvFifoHead, dev.tx_fifo_start);
    mell_write_reg(hw, kParvFifoSavedTail, dev.tx_fifo_start);
    mell_write_reg(hw, kParvFifoSavedHead, dev.tx_fifo_start);
    mell_write_reg(hw, kParvTctl, tctl);
    mell_write_flush(hw);
    dev.tx_fifo_head = 0;
    return MELL_SUCCESS;
}

void mell_update_tx_fifo_head_fesk(mell_hw* hw, uint32_t length) {
    MELL_DEBUGFUNC();
    if (hw->mac.type != mell_fesk) return;
    mell_device_parv& dev = ParvDevice(hw);
    // To be called for each packet sent, with the same length that was given to
    // mell_fifo_workaround_fesk, or the tracked position drifts from the hardware. With a FIFO of
    // 16384 bytes, a head of 16000 and a length of 1514 give 17536, which wraps to 1152.
    dev.tx_fifo_head += (length + 31) & ~0xFu;
    if (dev.tx_fifo_head > dev.tx_fifo_size) dev.tx_fifo_head -= dev.tx_fifo_size;
}

// ---- link-down workaround ----

void mell_set_ttl_workaround_state_parv(mell_hw* hw, bool enabled) {
    MELL_DEBUGFUNC();
    // On types 10 and 12 the request is ignored, and the query below answers false for them.
    if (ParvEarly(hw)) ParvDevice(hw).ttl_workaround_enabled = enabled ? 1 : 0;
}

bool mell_ttl_workaround_enabled_parv(mell_hw* hw) {
    MELL_DEBUGFUNC();
    return ParvEarly(hw) && ParvDevice(hw).ttl_workaround_enabled != 0;
}

// Meant to be called repeatedly while the link is down. ttl_workaround_count carries the progress
// between calls: 0 means not running, 1 to 10 number the passes, and 11 ends the run.
mell_result mell_rux_ttl_workaround_fesk(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (!mell_ttl_workaround_enabled_parv(hw)) return MELL_SUCCESS;
    mell_device_parv& dev = ParvDevice(hw);
    bool link = false;
    mell_result ret = mell_phy_has_link_generic(hw, 1, 0, &link);
    if (ret != MELL_SUCCESS) return ret;
    if (link) {
        // When the link returns, the PHY register is written only if a run was under way.
        if (dev.ttl_workaround_count == 0) return MELL_SUCCESS;
        dev.ttl_workaround_count = 0;
        return mell_phy_slot_write(hw, kParvPhyTtl, 0);
    }
    if (dev.ttl_workaround_count == 0) {
        uint16_t expansion = 0;
        ret = mell_phy_slot_read(hw, kParvPhyAnExpansion, &expansion);
        if (ret != MELL_SUCCESS) return ret;
        // A run starts only when the PHY reports this condition; without it the count stays 0 and
        // nothing is written.
        if ((expansion & kParvAnExpansionTtl) == 0) return MELL_SUCCESS;
        dev.ttl_workaround_count = 1;
    }
    // After ten passes the register is left at 0 and the count cleared, so a later call can start
    // a new run if the condition is reported again.
    if (dev.ttl_workaround_count > kParvTtlPassLimit) {
        dev.ttl_workaround_count = 0;
        return mell_phy_slot_write(hw, kParvPhyTtl, 0);
    }
    // Odd passes write 2 and even ones 0: pass 1 turns the setting on, pass 2 off, and so on up to
    // pass 10, which writes 0.
    const uint16_t value = (dev.ttl_workaround_count % 2) != 0 ? 2 : 0;
    ++dev.ttl_workaround_count;
    return mell_phy_slot_write(hw, kParvPhyTtl, value);
}
