// The Frusk group: MAC, PHY and NVM set-up, semaphores, EEE and the shadow RAM's flash commit.
#include "mell_frusk.h"

#include "mell_api.h"
#include "mell_brindo.h"
#include "mell_link.h"
#include "mell_mac.h"
#include "mell_nvm.h"
#include "mell_osdep.h"
#include "mell_phy.h"
#include "mell_phy_link.h"
#include "mell_phy_ops.h"
#include "mell_yelk.h"

namespace {

// Drives the controller through the three operation tables in mell_hw: the installer puts in
// generic defaults and three init hooks, and those hooks then fill the MAC, PHY and NVM slots with
// the functions below. The MAC hook has to run before the PHY hook, because it sets the media type
// the PHY hook tests. Locking goes through common helpers that receive this group's semaphore
// getter. A checksum update has two stages: the shadow RAM gets its new checksum first, then
// mell_update_flash_frusk carries the shadow RAM to flash.
constexpr uint32_t kFruskEecd = 0x00010;
constexpr uint32_t kFruskSemaphoreTries = 2000;
constexpr uint32_t kFruskCtrlLinkUp = 0x40;
constexpr uint32_t kFruskCtrlForce = 0x1800;
constexpr uint32_t kFruskCtrlReset = 0x4000000;
constexpr uint32_t kFruskPhpm = 0x0E14;
constexpr uint32_t kFruskPhpmGoLinkDisconnect = 0x20;
// The D0 and D3 masks share no bit with each other or with the 0x20 above (0x840 is 0x800 and
// 0x40; 0x1208 is 0x1000, 0x200 and 0x8), so changing one leaves the others alone.
constexpr uint32_t kFruskPhpmD0Lplu = 0x840;
constexpr uint32_t kFruskPhpmD3Lplu = 0x1208;
constexpr uint32_t kFruskEeer = 0x0E30;
constexpr uint32_t kFruskEeerLpi = 0x70000;
constexpr uint32_t kFruskEeeSu = 0x0E34;
constexpr uint32_t kFruskEeeSuClockStop = 0x800000;
constexpr uint32_t kFruskIpcnfg = 0x0E38;
constexpr uint32_t kFruskIpcnfg100 = 0x4;
constexpr uint32_t kFruskIpcnfg1g = 0x8;
constexpr uint32_t kFruskIpcnfg2p5g = 0x10;
constexpr uint32_t kFruskTctl = 0x0400;
constexpr uint32_t kFruskTctlPsp = 0x8;
constexpr uint32_t kFruskIcr = 0x00C0;
constexpr uint32_t kFruskFwsm = 0x5B54;
constexpr uint32_t kFruskSizeShift = 11;
constexpr uint32_t kFruskSizeMask = 0xF;
constexpr uint32_t kFruskEecdAddrBits = 0x400;
constexpr uint16_t kFruskMaxWords = 32768;
// The wait reads the done bit once up front and at most 999 times more, 5 us apart, so it gives up
// after roughly 5 ms.
constexpr uint32_t kFruskFlswPolls = 999;
constexpr uint32_t kFruskFlswDelayUs = 5;
constexpr uint32_t kFruskProgramDelayUs = 1000;
// Being above zero, this code is caught by a comparison with MELL_SUCCESS but not by a test for
// negative values.
constexpr mell_result kFruskPhyIdMismatch = 2;  // positive

// Reads the register, changes just the given bits and writes it back, so the other fields survive.
// The read and the write are separate accesses, so two callers must not change one register at the
// same time.
void FruskSetBits(mell_hw* hw, uint32_t reg, uint32_t bits, bool set) {
    const uint32_t value = mell_read_reg(hw, reg);
    mell_write_reg(hw, reg, set ? value | bits : value & ~bits);
}

}  // namespace

// ---- semaphores ----

mell_result mell_get_hw_semaphore_frusk(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // The helper gets the address of semaphore_clear_allowed, which mell_init_mac_params_frusk has
    // to set to 1 beforehand.
    return mell_get_hw_semaphore_tries(hw, kFruskSemaphoreTries, &hw->device_specific.frusk.semaphore_clear_allowed,
                                       true, __func__);
}

// Takes the resources named in mask, using this group's semaphore getter. A success must be paired
// with a release of the same mask, or the resource stays taken.
mell_result mell_acquire_swfw_sync_frusk(mell_hw* hw, uint16_t mask) {
    MELL_DEBUGFUNC();
    return mell_acquire_swfw_sync_with(hw, mask, mell_get_hw_semaphore_frusk, __func__);
}

// Uses the same semaphore getter as the acquire. It returns nothing, so a caller cannot learn from
// it whether the release went through.
void mell_release_swfw_sync_frusk(mell_hw* hw, uint16_t mask) {
    MELL_DEBUGFUNC();
    mell_release_swfw_sync_with(hw, mask, mell_get_hw_semaphore_frusk, 1, false, __func__);
}

// NVM ownership is the MELL_SWFW_NVM bit of the sync lock rather than a separate lock;
// mell_release_nvm_frusk gives back that same bit.
mell_result mell_acquire_nvm_frusk(mell_hw* hw) {
    MELL_DEBUGFUNC();
    return mell_acquire_swfw_sync_frusk(hw, MELL_SWFW_NVM);
}

void mell_release_nvm_frusk(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_release_swfw_sync_frusk(hw, MELL_SWFW_NVM);
}

// ---- MAC ----

mell_result mell_init_mac_params_frusk(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // The generic defaults go in first; below the assignments, this call could replace the group's
    // own functions.
    mell_init_mac_ops_generic(hw);
    // Must be set before mell_init_phy_params_frusk runs: for another media type that function
    // stops after the I2C slots and reports mell_phy_none.
    hw->phy.media_type = mell_media_type_copper;
    hw->mac.mta_register_count = 128;
    hw->mac.rar_entry_count = 16;
    hw->mac.mng_firmware_present = 1;
    hw->device_specific.frusk.semaphore_clear_allowed = 1;
    mell_mac_operations& mac = hw->mac.ops;
    mac.set_eee = mell_set_eee_frusk;
    mac.init_hw = mell_init_hw_frusk;
    mac.reset_hw = mell_reset_hw_frusk;
    mac.check_for_link = mell_check_for_copper_link_generic;
    mac.get_link_up_info = mell_get_speed_and_duplex_copper_generic;
    mac.get_thermal_sensor_data = mell_get_thermal_sensor_data_generic;
    mac.init_thermal_sensor_thresh = mell_init_thermal_sensor_thresh_generic;
    mac.acquire_swfw_sync = mell_acquire_swfw_sync_frusk;
    mac.release_swfw_sync = mell_release_swfw_sync_frusk;
    // mell_setup_link_generic calls the setup_media_link slot and fails with MELL_ERR_CONFIG when
    // it is empty, so these two entries belong together.
    mac.setup_media_link = mell_setup_copper_link_frusk;
    mac.setup_link = mell_setup_link_generic;
    mac.update_mc_addr_list = mell_update_mc_addr_list_generic;
    mac.write_vfta = mell_write_vfta_generic;
    return MELL_SUCCESS;
}

// Clears both force bits of CTRL, sets link-up and drops the go-link-disconnect bit before the
// generic copper set-up runs, so that it starts with no forced mode and no disconnect request left
// over.
mell_result mell_setup_copper_link_frusk(mell_hw* hw) {
    MELL_DEBUGFUNC();
    const uint32_t ctrl = mell_read_reg(hw, MELL_CTRL);
    mell_write_reg(hw, MELL_CTRL, (ctrl & ~kFruskCtrlForce) | kFruskCtrlLinkUp);
    FruskSetBits(hw, kFruskPhpm, kFruskPhpmGoLinkDisconnect, false);
    return mell_setup_copper_link_generic(hw);
}

// Quiets the device, resets the MAC and waits for its automatic NVM read. A failed PCIe disable or
// an unfinished auto-read is only logged; the return value comes from the alternate MAC address
// check alone.
mell_result mell_reset_hw_frusk(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (mell_disable_pcie_primary_generic(hw) != MELL_SUCCESS) {
        mell_debug(__func__, "PCI-E Primary disable polling has failed.\n");
    }
    mell_debug(__func__, "Masking off all interrupts\n");
    // Interrupts, receive and transmit are stopped before the reset, and the flush and the 10 ms
    // wait give work under way time to end.
    mell_write_reg(hw, MELL_IMC, 0xFFFFFFFF);
    mell_write_reg(hw, MELL_RCTL, 0);
    mell_write_reg(hw, kFruskTctl, kFruskTctlPsp);
    mell_write_flush(hw);
    mell_msec_delay(10);
    mell_debug(__func__, "Issuing a global reset to MAC\n");
    // The reset bit is ORed into the current CTRL value, so the other control settings are written
    // back unchanged.
    mell_write_reg(hw, MELL_CTRL, mell_read_reg(hw, MELL_CTRL) | kFruskCtrlReset);
    if (mell_get_auto_rd_done_generic(hw) != MELL_SUCCESS) mell_debug(__func__, "Auto Read Done did not complete\n");
    // Interrupts are masked a second time because the reset acts on the whole MAC. The cause
    // register is then read for the side effect alone; its value is dropped.
    mell_write_reg(hw, MELL_IMC, 0xFFFFFFFF);
    (void)mell_read_reg(hw, kFruskIcr);
    return mell_check_alt_mac_addr_generic(hw);
}

mell_result mell_get_cfg_done_frusk(mell_hw* hw) {
    MELL_DEBUGFUNC();
    return mell_get_cfg_done_yelk(hw);
}

// Installs get_cfg_done before mell_init_hw_base, so that the hook is in place for anything the
// base initialisation runs.
mell_result mell_init_hw_frusk(mell_hw* hw) {
    MELL_DEBUGFUNC();
    hw->phy.ops.get_cfg_done = mell_get_cfg_done_frusk;
    return mell_init_hw_base(hw);
}

// Chooses which speeds advertise EEE. The arguments run from the fastest speed to the slowest, and
// three plain bools are easy to swap at a call. Other MAC types and non-copper media are left
// untouched and count as success.
mell_result mell_set_eee_frusk(mell_hw* hw, bool adv2p5g, bool adv1g, bool adv100m) {
    MELL_DEBUGFUNC();
    if (hw->mac.type != mell_frusk || hw->phy.media_type != mell_media_type_copper) return MELL_SUCCESS;
    uint32_t ipcnfg = mell_read_reg(hw, kFruskIpcnfg);
    uint32_t eeer = mell_read_reg(hw, kFruskEeer);
    // The eee_disabled setting overrides the arguments: all three speed bits and the LPI bits are
    // cleared, whatever the caller asked for.
    if (hw->device_specific.frusk.eee_disabled != 0) {
        ipcnfg &= ~(kFruskIpcnfg100 | kFruskIpcnfg1g | kFruskIpcnfg2p5g);
        eeer &= ~kFruskEeerLpi;
    } else {
        // The LPI bits go on even if all three arguments are false. Each speed bit is set or
        // cleared explicitly, so an old setting cannot linger: from 0x1C with only adv2p5g true,
        // the three steps leave 0x10.
        eeer |= kFruskEeerLpi;
        ipcnfg = adv100m ? ipcnfg | kFruskIpcnfg100 : ipcnfg & ~kFruskIpcnfg100;
        ipcnfg = adv1g ? ipcnfg | kFruskIpcnfg1g : ipcnfg & ~kFruskIpcnfg1g;
        ipcnfg = adv2p5g ? ipcnfg | kFruskIpcnfg2p5g : ipcnfg & ~kFruskIpcnfg2p5g;
        // The clock stop bit is only reported; neither the values written below nor the result
        // depend on it.
        if ((mell_read_reg(hw, kFruskEeeSu) & kFruskEeeSuClockStop) != 0) {
            mell_debug(__func__, "LPI Clock Stop Bit should not be set!\n");
        }
    }
    // Both registers are read back after the writes and the values dropped, which pushes the
    // posted writes out to the device before returning.
    mell_write_reg(hw, kFruskIpcnfg, ipcnfg);
    mell_write_reg(hw, kFruskEeer, eeer);
    (void)mell_read_reg(hw, kFruskIpcnfg);
    (void)mell_read_reg(hw, kFruskEeer);
    return MELL_SUCCESS;
}

// ---- PHY ----

mell_result mell_set_d0_lplu_state_frusk(mell_hw* hw, bool active) {
    MELL_DEBUGFUNC();
    FruskSetBits(hw, kFruskPhpm, kFruskPhpmD0Lplu, active);
    return MELL_SUCCESS;
}

mell_result mell_set_d3_lplu_state_frusk(mell_hw* hw, bool active) {
    MELL_DEBUGFUNC();
    FruskSetBits(hw, kFruskPhpm, kFruskPhpmD3Lplu, active);
    return MELL_SUCCESS;
}

// Resets the PHY and then identifies it. Only a matching ID sets the PHY type and installs the
// low-power hooks.
mell_result mell_init_phy_params_frusk(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_phy_operations& phy = hw->phy.ops;
    phy.read_i2c_byte = mell_read_i2c_byte_generic;
    phy.write_i2c_byte = mell_write_i2c_byte_generic;
    if (hw->phy.media_type != mell_media_type_copper) {
        hw->phy.type = mell_phy_none;
        return MELL_SUCCESS;
    }
    hw->phy.autoneg_mask = 0xAF;
    hw->phy.reset_delay_us = 100;
    phy.power_down = mell_power_down_phy_copper_base;
    phy.power_up = mell_power_up_phy_copper;
    phy.acquire = mell_acquire_phy_base;
    phy.release = mell_release_phy_base;
    phy.sw_reset = mell_phy_sw_reset_generic;
    phy.check_reset_block = mell_check_reset_block_generic;
    phy.hw_reset = mell_phy_hw_reset_generic;
    // CTRL_EXT is saved before the PHY reset and written back after it, so a change made by the
    // reset does not last.
    const uint32_t ctrl_ext = mell_read_reg(hw, MELL_CTRL_EXT);
    mell_result ret = phy.hw_reset(hw);
    if (ret != MELL_SUCCESS) return ret;
    mell_write_reg(hw, MELL_CTRL_EXT, ctrl_ext);
    // The register accessors have to be in place before the PHY ID is read.
    phy.read_reg = mell_read_phy_reg_wyt;
    phy.write_reg = mell_write_phy_reg_wyt;
    ret = mell_get_phy_id(hw);
    // The low ten bits take no part in the comparison: 0x67C9DC05, for example, becomes 0x67C9DC00
    // and matches. The masked value is also what stays in hw->phy.id.
    hw->phy.id &= ~0x3FFu;
    mell_debug(__func__, "PHY ID value = 0x%08x\n", hw->phy.id);
    if (hw->phy.id == MELL_FRUSK_PHY_ID) {
        hw->phy.type = mell_phy_wyt;
        phy.set_d0_lplu_state = mell_set_d0_lplu_state_frusk;
        phy.set_d3_lplu_state = mell_set_d3_lplu_state_frusk;
        return ret;
    }
    // Every other ID ends here, and the mismatch code replaces whatever the ID read returned.
    mell_msec_delay(100);
    mell_debug(__func__, "Failed to read PHY ID\n");
    return kFruskPhyIdMismatch;
}

// ---- NVM ----

mell_result mell_init_nvm_params_frusk(mell_hw* hw) {
    MELL_DEBUGFUNC();
    const uint32_t eecd = mell_read_reg(hw, kFruskEecd);
    // The four-bit size field plus 6 is the power of two of the word count: a field of 5 gives
    // 2^11 = 2048 words. A field above 9 would give 2^16 or more, which the 16-bit word_size
    // cannot hold, so the power stops at 15.
    uint32_t power = ((eecd >> kFruskSizeShift) & kFruskSizeMask) + 6;
    if (power > 15) power = 15;
    hw->nvm.word_size = static_cast<uint16_t>(1u << power);
    hw->nvm.opcode_bits = 8;
    hw->nvm.delay_usec = 1;
    const bool wide = (eecd & kFruskEecdAddrBits) != 0;
    hw->nvm.page_size = wide ? 32 : 8;
    hw->nvm.address_bits = wide ? 16 : 8;
    // The largest size overrides the page size just chosen from the address width, so this line
    // has to come after it.
    if (hw->nvm.word_size == kFruskMaxWords) hw->nvm.page_size = 128;
    mell_nvm_operations& nvm = hw->nvm.ops;
    nvm.acquire = mell_acquire_nvm_frusk;
    nvm.release = mell_release_nvm_frusk;
    nvm.valid_led_default = mell_valid_led_default_frusk;
    // Without flash, writes and checksum work go to null functions, while the read slot keeps
    // whatever was installed before this call.
    if (mell_get_flash_presence_frusk(hw)) {
        hw->nvm.type = mell_nvm_flash_hw;
        nvm.read = mell_read_nvm_srrd_frusk;
        nvm.write = mell_write_nvm_srwr_frusk;
        nvm.validate_checksum = mell_validate_nvm_checksum_frusk;
        nvm.update_checksum = mell_update_nvm_checksum_frusk;
    } else {
        hw->nvm.type = mell_nvm_none;
        nvm.write = mell_null_write_nvm;
        nvm.validate_checksum = mell_null_ops_generic;
        nvm.update_checksum = mell_null_ops_generic;
    }
    return MELL_SUCCESS;
}

mell_result mell_read_nvm_srrd_frusk(mell_hw* hw, uint16_t offset, uint16_t words, uint16_t* data) {
    MELL_DEBUGFUNC();
    return mell_read_nvm_srrd_yelk(hw, offset, words, data);
}

mell_result mell_write_nvm_srwr_frusk(mell_hw* hw, uint16_t offset, uint16_t words, uint16_t* data) {
    MELL_DEBUGFUNC();
    return mell_write_nvm_srwr_yelk(hw, offset, words, data);
}

mell_result mell_validate_nvm_checksum_frusk(mell_hw* hw) {
    MELL_DEBUGFUNC();
    return mell_validate_nvm_checksum_yelk(hw);
}

// The shadow RAM checksum must be in place before the commit, since the shadow RAM is what goes to
// flash. If that first step fails, its error is returned and no flash commit is started.
mell_result mell_update_nvm_checksum_frusk(mell_hw* hw) {
    MELL_DEBUGFUNC();
    const mell_result ret = mell_update_shadow_checksum(hw, __func__, "NVM Read Error while updating\nchecksum.\n");
    return ret != MELL_SUCCESS ? ret : mell_update_flash_frusk(hw);
}

mell_result mell_valid_led_default_frusk(mell_hw* hw, uint16_t* data) {
    MELL_DEBUGFUNC();
    return mell_valid_led_default_yelk(hw, data);
}

bool mell_get_flash_presence_frusk(mell_hw* hw) {
    MELL_DEBUGFUNC();
    return (mell_read_reg(hw, kFruskEecd) & MELL_EECD_FLASH_DETECTED) != 0;
}

mell_result mell_pool_flash_update_done_frusk(mell_hw* hw) {
    MELL_DEBUGFUNC();
    return mell_pool_flash_update_done_yelk(hw);
}

// Sets the length of the next burst. A count above 4095 is refused before the register is written.
mell_result mell_set_flsw_flash_burst_counter_frusk(mell_hw* hw, uint32_t count) {
    MELL_DEBUGFUNC();
    if (count > MELL_FLSW_MAX_BURST) return MELL_ERR_FLASH_COMMAND;
    mell_write_reg(hw, MELL_FLSWCNT, count);
    return MELL_SUCCESS;
}

// Waits for the interface to be idle, then issues one command. Success means the command was
// accepted, not that it has finished: the wait at the top of the next call covers that.
mell_result mell_write_erase_flash_command_frusk(mell_hw* hw, uint32_t opcode, uint32_t address) {
    MELL_DEBUGFUNC();
    bool done = (mell_read_reg(hw, MELL_FLSWCTL) & MELL_FLSW_DONE) != 0;
    for (uint32_t i = 0; i < kFruskFlswPolls && !done; ++i) {
        mell_usec_delay(kFruskFlswDelayUs);
        done = (mell_read_reg(hw, MELL_FLSWCTL) & MELL_FLSW_DONE) != 0;
    }
    if (!done) {
        mell_debug(__func__, "Flash transaction was not done\n");
        return MELL_ERR_NVM;
    }
    // Opcode and address share one register. The opcodes are bits 24 and 25, and the highest
    // address the commit uses is 0x1000 + 2 * 2047 = 0x1FFE, so the two cannot overlap.
    mell_write_reg(hw, MELL_FLSWCTL, opcode | address);
    // A refused command returns a different error from the timeout above, so callers can tell the
    // two apart.
    if ((mell_read_reg(hw, MELL_FLSWCTL) & MELL_FLSW_ACCEPTED) != 0) return MELL_SUCCESS;
    mell_debug(__func__, "Write flash command failed\n");
    return MELL_ERR_FLASH_COMMAND;
}

mell_result mell_update_flash_frusk(mell_hw* hw) {
    MELL_DEBUGFUNC();
    const uint32_t security = mell_read_reg(hw, MELL_FLASH_SECURITY);
    const uint32_t fwsm = mell_read_reg(hw, kFruskFwsm);
    // Valid firmware takes precedence: it does the commit on request, and the security bit is
    // looked at only when the driver would have to program the flash itself.
    if ((fwsm & MELL_FWSM_FW_VALID) != 0) {
        // An update already running has to finish before a new one is requested; the second wait
        // below then covers this request.
        if (mell_pool_flash_update_done_frusk(hw) != MELL_SUCCESS) {
            mell_debug(__func__, "Flash update time out\n");
            return MELL_ERR_NVM;
        }
        mell_write_reg(hw, kFruskEecd, mell_read_reg(hw, kFruskEecd) | MELL_EECD_FLUPD);
        if (mell_pool_flash_update_done_frusk(hw) != MELL_SUCCESS) {
            mell_debug(__func__, "Flash update time out\n");
            return MELL_ERR_NVM;
        }
        mell_debug(__func__, "Flash update complete\n");
        return MELL_SUCCESS;
    }
    // Neither the firmware nor the driver may commit: nothing reaches the flash, and the caller is
    // told so.
    if ((security & MELL_FLASH_SECURITY_BLOCKED) != 0) return MELL_ERR_NOT_SUPPORTED;
    // The driver programs the valid sector itself: erase it, then one word (two bytes) per burst
    // from shadow word i to bytes base + 2i. The base is a byte address and the shadow RAM holds
    // one sector: doubling the base, or reading shadow word base + i, would program flash outside
    // the erased sector from words past the shadow RAM.
    const uint32_t base = (mell_read_reg(hw, kFruskEecd) & MELL_EECD_SEC1VAL) != 0 ? MELL_FRUSK_SECTOR1 : 0;
    mell_result ret = mell_write_erase_flash_command_frusk(hw, MELL_FLSW_OP_ERASE, base);
    if (ret != MELL_SUCCESS) {
        mell_debug(__func__, "Sector erase failed\n");
        return ret;
    }
    // The last write goes to base + 4094. With at least 1 ms per word, a full commit takes more
    // than two seconds. The sector is already erased here, so an error return leaves at most the
    // words up to i programmed.
    for (uint32_t i = 0; i < MELL_FRUSK_SECTOR_WORDS; ++i) {
        (void)mell_set_flsw_flash_burst_counter_frusk(hw, 2);
        ret = mell_write_erase_flash_command_frusk(hw, MELL_FLSW_OP_WRITE, base + 2 * i);
        if (ret != MELL_SUCCESS) return ret;
        uint16_t word = 0;
        ret = mell_read_nvm_eerd(hw, static_cast<uint16_t>(i), 1, &word);
        if (ret != MELL_SUCCESS) {
            mell_debug(__func__, "Failed to read from EEPROM\n");
            return ret;
        }
        mell_write_reg(hw, MELL_FLSWDATA, word);
        ret = mell_poll_eerd_eewr_done(hw, 0);
        if (ret != MELL_SUCCESS) return ret;
        mell_usec_delay(kFruskProgramDelayUs);
    }
    return MELL_SUCCESS;
}

// ---- installer ----

void mell_init_function_pointers_frusk(mell_hw* hw) {
    // The defaults for all three tables come first; in the reverse order they could overwrite the
    // hooks. The hooks fill the remaining slots when they are called, MAC before PHY.
    MELL_DEBUGFUNC();
    mell_init_mac_ops_generic(hw);
    mell_init_phy_ops_generic(hw);
    mell_init_nvm_ops_generic(hw);
    hw->mac.ops.init_mac_params = mell_init_mac_params_frusk;
    hw->nvm.ops.init_nvm_params = mell_init_nvm_params_frusk;
    hw->phy.ops.init_phy_params = mell_init_phy_params_frusk;
}
