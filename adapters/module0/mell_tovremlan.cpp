// The tovremlan MAC group: MAC type 18 with the vorp PHY behind the Zeltan interconnect.
#include "mell_tovremlan.h"

#include <vector>

#include "kopdeviceids.h"
#include "mell_api.h"
#include "mell_dromi.h"
#include "mell_link.h"
#include "mell_mac.h"
#include "mell_manage.h"
#include "mell_nvm.h"
#include "mell_osdep.h"
#include "mell_phy.h"
#include "mell_phy_link.h"
#include "mell_phy_ops.h"

namespace {

constexpr uint32_t kTovremCtrlReset = 0x04000000;
constexpr uint32_t kTovremCtrlForceSpeedDuplex = 0x1800;
constexpr uint32_t kTovremEecd = 0x00010;
constexpr uint32_t kTovremEecdAddr16 = 0x0400;
constexpr uint32_t kTovremIcr = 0x000C0;
constexpr uint32_t kTovremTctlStopped = 0x00000008;
constexpr uint32_t kTovremTctlExt = 0x00404;
constexpr uint32_t kTovremTipg = 0x00410;
// The inter-packet gap sits in the low ten bits of the register. TovremModify replaces just that
// field, so the higher bits survive a change of gap.
constexpr uint32_t kTovremTipgMask = 0x3FF;
constexpr uint32_t kTovremMngEepromControl = 0x01010;
constexpr uint32_t kTovremTxdctl0 = 0x03828;
constexpr uint32_t kTovremTxdctl1 = 0x03928;
constexpr uint32_t kTovremTarc0 = 0x03840;
constexpr uint32_t kTovremTarc1 = 0x03940;
constexpr uint32_t kTovremFlexFilterLength1 = 0x05F04;
constexpr uint32_t kTovremCtrlExtClear = 0x00C00000;

// Each busy attempt sleeps 5 ms, so 50 attempts give a holder about 250 ms to let go before the
// acquire fails.
constexpr uint32_t kTovremSwfwAttempts = 50;
constexpr uint32_t kTovremSwfwReleaseAttempts = 1000;

// Interconnect registers.
constexpr uint32_t kTovremZeltControl = 0x00;
constexpr uint32_t kTovremZeltReg2 = 0x02;
constexpr uint32_t kTovremZeltReg4 = 0x84;  // the low five bits reach register 4
constexpr uint32_t kTovremZeltFarEndLoopback = 0x09;
constexpr uint32_t kTovremZeltReg9Wide = 0x89;  // the low five bits reach register 9
constexpr uint32_t kTovremZeltModeControl = 0x10;
constexpr uint32_t kTovremZeltOperatingMode = 0x1F;
constexpr uint16_t kTovremZeltFarEndLoopbackOff = 0x0200;
constexpr uint16_t kTovremZeltModeMask = 0x000C;
constexpr uint16_t kTovremZeltModeNoWorkaround = 0x0004;

// vorp registers: page << 5 | register.
constexpr uint32_t kTovremVorpPageSelect = 22;
constexpr uint32_t kTovremVorpPageSelectHigh = 29;
// Registers 30 and 31 of a page are reached through select register 29; lower ones go through 22.
constexpr uint32_t kTovremVorpFirstHighRegister = 30;
constexpr uint32_t kTovremVorpPageMask = 0x7FF;
constexpr uint32_t kTovremVorpWorkaroundWaitUs = 200;
constexpr uint32_t kTovremVorpControl = 0;
constexpr uint32_t kTovremVorpSpecificControl = 16;
constexpr uint32_t kTovremVorpReg26 = 26;
constexpr uint32_t kTovremVorpReg85 = 85;
// 186 is 5 << 5 | 26, so page 5 register 26.
constexpr uint32_t kTovremVorpDspDistance = 186;
constexpr uint32_t kTovremVorpInterconnectMode = 6192;  // page 193 register 16
constexpr uint32_t kTovremVorpPowerManagement = 6196;   // page 193 register 20
constexpr uint32_t kTovremVorpInbandControl = 6226;     // page 194 register 18

// Two overlapping columns share one array: entry i is the minimum for range i and entry i + 5 its
// maximum. Range 1 runs from entry 1 (60) to entry 6 (115), and range 5 from entry 5 (60) to entry
// 10 (255). Adding or removing an entry means changing the offset of 5 and the index check in
// mell_get_cable_length_tovremlan.
constexpr uint16_t kTovremVorpCableLengths[] = {0, 60, 115, 150, 150, 60, 115, 150, 180, 180, 255};

constexpr uint32_t kTovremConfigDonePort0 = 0x00040000;
constexpr uint32_t kTovremConfigDonePort1 = 0x00080000;

// Each port locks its own PHY resource, so accesses on function 0 do not wait for those on
// function 1.
uint16_t TovremPhyMask(const mell_hw* hw) { return hw->bus.func != 0 ? MELL_SWFW_PHY1 : MELL_SWFW_PHY0; }

// Clearing comes before setting, so a bit present in both masks ends up set. No lock is taken
// here; a caller that shares the register must arrange its own.
void TovremModify(mell_hw* hw, uint32_t reg, uint32_t clear, uint32_t set) {
    mell_write_reg(hw, reg, (mell_read_reg(hw, reg) & ~clear) | set);
}

// Sets bits and cannot clear them. The read and the write each take and release the CSR resource
// themselves, so a caller must not hold it already: the acquire would find the bit set and time
// out.
mell_result TovremZeltModify(mell_hw* hw, uint32_t offset, uint16_t set) {
    uint16_t value = 0;
    mell_result ret = mell_read_zelt_reg_tovremlan(hw, offset, &value);
    if (ret != MELL_SUCCESS) return ret;
    return mell_write_zelt_reg_tovremlan(hw, offset, value | set);
}

// Far-end loopback off (interconnect register 9 gets 0x0200); a failure is only logged.
void TovremFarEndLoopbackOff(mell_hw* hw, const char* caller) {
    if (TovremZeltModify(hw, kTovremZeltFarEndLoopback, kTovremZeltFarEndLoopbackOff) != MELL_SUCCESS) {
        mell_debug(caller, "Error disabling far-end loopback\n");
    }
}

// The vorp's register 6192 read twice per pass, up to five passes, until both reads agree.
mell_result TovremStableInterconnectMode(mell_hw* hw, uint16_t* value) {
    uint16_t first = 0;
    uint16_t second = 0;
    // If no pass gives two equal reads, the last value read is still handed back with
    // MELL_SUCCESS; only a failed read is reported as an error.
    for (uint32_t i = 0; i < 5; ++i) {
        mell_result ret = mell_phy_slot_read(hw, kTovremVorpInterconnectMode, &first);
        if (ret != MELL_SUCCESS) return ret;
        ret = mell_phy_slot_read(hw, kTovremVorpInterconnectMode, &second);
        if (ret != MELL_SUCCESS) return ret;
        if (first == second) break;
    }
    *value = second;
    return MELL_SUCCESS;
}

// Common path for paged reads and writes. The PHY resource is held from the page select to the
// data access, because another user changing the page in between would redirect the access. Offset
// 6192 splits into register 16 and page 193, so 193 is written to register 22 before register 16
// is touched. On a write, *data is the value to send and is not changed.
mell_result TovremVorpAccess(mell_hw* hw, uint32_t offset, uint16_t* data, bool read) {
    mell_result ret = mell_acquire_phy_tovremlan(hw);
    if (ret != MELL_SUCCESS) return ret;
    const uint32_t reg = offset & MELL_MAX_PHY_REG_ADDRESS;
    const uint32_t select = reg < kTovremVorpFirstHighRegister ? kTovremVorpPageSelect : kTovremVorpPageSelectHigh;
    const uint16_t page = static_cast<uint16_t>((offset >> MELL_PHY_PAGE_SHIFT) & kTovremVorpPageMask);
    ret = mell_write_phy_reg_mdic(hw, select, page);
    if (ret == MELL_SUCCESS) {
        // The flag is set and cleared in mell_init_hw_tovremlan. While it is set, the page select
        // is read back after a pause and the data access goes ahead only if it shows the requested
        // page; otherwise a read or write could land on the wrong page.
        if (hw->device_specific.tovremlan.mdic_workaround != 0) {
            mell_usec_delay(kTovremVorpWorkaroundWaitUs);
            uint16_t shown = page;
            // The read's own status is dropped; the comparison below decides whether to go on.
            static_cast<void>(mell_read_phy_reg_mdic(hw, select, &shown));
            if (shown != page) {
                ret = MELL_ERR_PHY;
            } else {
                mell_usec_delay(kTovremVorpWorkaroundWaitUs);
                ret = read ? mell_read_phy_reg_mdic(hw, reg, data) : mell_write_phy_reg_mdic(hw, reg, *data);
                mell_usec_delay(kTovremVorpWorkaroundWaitUs);
            }
        } else {
            ret = read ? mell_read_phy_reg_mdic(hw, reg, data) : mell_write_phy_reg_mdic(hw, reg, *data);
        }
    }
    // Reached on success and on failure alike, so once the resource is acquired it is given back
    // on each path.
    mell_release_phy_tovremlan(hw);
    return ret;
}

}  // namespace

// Installs the three set-up hooks only. The other operation slots are filled when these hooks run,
// so they must run before the rest of the group is used through the slots.
void mell_init_function_pointers_tovremlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    hw->mac.ops.init_mac_params = mell_init_mac_params_tovremlan;
    hw->nvm.ops.init_nvm_params = mell_init_nvm_params_tovremlan;
    hw->phy.ops.init_phy_params = mell_init_phy_params_tovremlan;
}

// ---- parameter set-up ----

mell_result mell_init_mac_params_tovremlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    const KOP_DEVICE_ID_ROW* row = KopFindDeviceIdRow(KOP_MAKER_VENDOR_ID, hw->device_id);
    // SerDes needs a matching row in module 0 that carries the SerDes role. A device without a row
    // is treated as copper.
    const bool serdes = row != nullptr && row->Module == 0 && (row->TambRoles & KOP_TAMB_ROLE_MEDIA_SERDES) != 0;
    // mell_init_phy_params_tovremlan reads this media type to decide whether there is a PHY to set
    // up, so the MAC parameters have to be initialised first.
    hw->phy.media_type = serdes ? mell_media_type_internal_serdes : mell_media_type_copper;
    mell_mac_operations& mac = hw->mac.ops;
    mac.check_for_link = serdes ? mell_check_for_serdes_link_generic : mell_check_for_copper_link_generic;
    mac.setup_media_link = serdes ? mell_setup_fiber_serdes_link_generic : mell_setup_copper_link_tovremlan;
    hw->mac.mta_register_count = 128;
    hw->mac.rar_entry_count = 15;
    hw->mac.mng_firmware_present = 1;
    hw->mac.has_fwsm = 1;
    // A nonzero mode field in FWSM is taken to mean that the management subsystem is running.
    hw->mac.arc_subsystem_valid = (mell_read_reg(hw, MELL_FWSM) & MELL_FWSM_MODE_MASK) != 0 ? 1 : 0;
    hw->mac.adaptive_ifs = 0;
    mac.reset_hw = mell_reset_hw_tovremlan;
    mac.init_hw = mell_init_hw_tovremlan;
    mac.read_mac_addr = mell_read_mac_addr_tovremlan;
    mac.clear_hw_cntrs = mell_clear_hw_cntrs_tovremlan;
    mac.get_link_up_info = mell_get_link_up_info_tovremlan;
    mac.setup_link = mell_setup_link_generic;
    mac.check_mng_mode = mell_check_mng_mode_generic;
    mac.update_mc_addr_list = mell_update_mc_addr_list_generic;
    mac.write_vfta = mell_write_vfta_generic;
    mac.clear_vfta = mell_clear_vfta_generic;
    mac.blink_led = mell_blink_led_generic;
    mac.id_led_init = mell_id_led_init_generic;
    mac.setup_led = mell_setup_led_generic;
    mac.cleanup_led = mell_cleanup_led_generic;
    mac.led_off = mell_led_off_generic;
    mac.led_on = mell_led_on_generic;
    // The slot is not filled in here, so it has to be installed beforehand to have an effect; left
    // null, the step is skipped.
    if (mac.set_lan_id != nullptr) mac.set_lan_id(hw);
    return MELL_SUCCESS;
}

mell_result mell_init_nvm_params_tovremlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    const uint32_t eecd = mell_read_reg(hw, kTovremEecd);
    mell_nvm_info& nvm = hw->nvm;
    nvm.type = mell_nvm_eeprom_spi;
    nvm.opcode_bits = 8;
    nvm.delay_usec = 1;
    // One EECD bit decides both values: 16 address bits with 32-byte pages, or 8 address bits with
    // 8-byte pages.
    const bool wide = (eecd & kTovremEecdAddr16) != 0;
    nvm.page_size = wide ? 32 : 8;
    nvm.address_bits = wide ? 16 : 8;
    // A four-bit field gives the size as a power of two, offset by 6: field 0 means 64 words,
    // field 4 means 1024. The cap at 14 (16384 words) keeps the result within 16 bits; without it,
    // field 10 would give 65536, which becomes 0 in a uint16_t.
    uint32_t shift = ((eecd >> 11) & 0xF) + 6;
    if (shift > 14) shift = 14;
    nvm.word_size = static_cast<uint16_t>(1u << shift);
    nvm.ops.acquire = mell_acquire_nvm_tovremlan;
    nvm.ops.release = mell_release_nvm_tovremlan;
    nvm.ops.write = mell_write_nvm_tovremlan;
    nvm.ops.read = mell_read_nvm_eerd;
    nvm.ops.update_checksum = mell_update_nvm_checksum_generic;
    nvm.ops.valid_led_default = mell_valid_led_default_generic;
    nvm.ops.validate_checksum = mell_validate_nvm_checksum_generic;
    return MELL_SUCCESS;
}

mell_result mell_init_phy_params_tovremlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_phy_info& phy = hw->phy;
    // Without copper there is no PHY to drive, so the operation slots are left as they were. This
    // is why several PHY routines test for a null read_reg and answer success.
    if (phy.media_type != mell_media_type_copper) {
        phy.type = mell_phy_none;
        return MELL_SUCCESS;
    }
    phy.addr = 1;
    phy.autoneg_mask = 0x2F;
    phy.reset_delay_us = 100;
    phy.type = mell_phy_vorp;
    mell_phy_operations& ops = phy.ops;
    ops.acquire = mell_acquire_phy_tovremlan;
    ops.release = mell_release_phy_tovremlan;
    ops.read_reg = mell_read_phy_reg_vorp_tovremlan;
    ops.write_reg = mell_write_phy_reg_vorp_tovremlan;
    ops.force_speed_duplex = mell_phy_force_speed_duplex_tovremlan;
    ops.get_cable_length = mell_get_cable_length_tovremlan;
    ops.get_cfg_done = mell_get_cfg_done_tovremlan;
    ops.cfg_on_link_up = mell_cfg_on_link_up_tovremlan;
    ops.power_down = mell_power_down_phy_copper_tovremlan;
    ops.check_reset_block = mell_check_reset_block_generic;
    ops.check_polarity = mell_check_polarity_m88;
    ops.get_info = mell_get_phy_info_m88;
    ops.hw_reset = mell_phy_hw_reset_generic;
    ops.set_d3_lplu_state = mell_set_d3_lplu_state_generic;
    ops.sw_reset = mell_phy_sw_reset_generic;
    ops.power_up = mell_power_up_phy_copper;
    const mell_result ret = mell_get_phy_id(hw);
    // An identifier other than the vorp's gives MELL_ERR_PHY whatever the read returned; with the
    // right identifier the read's own result is passed on.
    return phy.id == MELL_VORP_PHY_ID ? ret : MELL_ERR_PHY;
}

// ---- resources ----

mell_result mell_acquire_swfw_sync_tovremlan(mell_hw* hw, uint16_t mask) {
    MELL_DEBUGFUNC();
    // A resource counts as taken when its bit is set in either half of the register, while this
    // driver claims it in the low half. A mask of 0x0004 tests 0x00040004 and writes 0x0004.
    const uint32_t both = static_cast<uint32_t>(mask) | static_cast<uint32_t>(mask) << 16;
    for (uint32_t i = 0; i < kTovremSwfwAttempts; ++i) {
        // Failing to get the semaphore ends the call at once; only a resource that is in use is
        // retried.
        if (mell_get_hw_semaphore_generic(hw) != MELL_SUCCESS) return MELL_ERR_SWFW_SYNC;
        const uint32_t sync = mell_read_reg(hw, MELL_SW_FW_SYNC);
        if ((sync & both) == 0) {
            // The semaphore covers both the test above and this write, so two claimants cannot
            // both see the bit clear. It is returned straight away: the bit in SW_FW_SYNC is what
            // marks ownership until the release.
            mell_write_reg(hw, MELL_SW_FW_SYNC, sync | mask);
            mell_put_hw_semaphore_generic(hw);
            return MELL_SUCCESS;
        }
        // The semaphore must be given back before sleeping, since the current holder needs it to
        // clear its bit.
        mell_put_hw_semaphore_generic(hw);
        mell_msec_delay(5);
    }
    mell_debug(__func__, "Driver can't access resource, SW_FW_SYNC timeout.\n");
    return MELL_ERR_SWFW_SYNC;
}

// The hardware semaphore is retried a bounded number of times; once held, the resource bits are
// cleared. Running out is logged and leaves the bits (nobody else could change them either).
void mell_release_swfw_sync_tovremlan(mell_hw* hw, uint16_t mask) {
    MELL_DEBUGFUNC();
    for (uint32_t i = 0; i < kTovremSwfwReleaseAttempts; ++i) {
        if (mell_get_hw_semaphore_generic(hw) == MELL_SUCCESS) {
            // The register also holds the claims on other resources, so it is rewritten under the
            // semaphore with just this mask removed.
            mell_write_reg(hw, MELL_SW_FW_SYNC, mell_read_reg(hw, MELL_SW_FW_SYNC) & ~static_cast<uint32_t>(mask));
            mell_put_hw_semaphore_generic(hw);
            return;
        }
    }
    mell_debug(__func__, "Driver can't take the hardware semaphore to release resource 0x%x.\n", mask);
}

// Not reentrant: a second acquire by the same port sees its own bit and waits until it times out.
// Code holding this resource must therefore not call the vorp read and write routines, which take
// it themselves.
mell_result mell_acquire_phy_tovremlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    return mell_acquire_swfw_sync_tovremlan(hw, TovremPhyMask(hw));
}

void mell_release_phy_tovremlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_release_swfw_sync_tovremlan(hw, TovremPhyMask(hw));
}

// Takes two locks, the shared NVM resource and then the EEPROM grant. If the second fails, the
// first is returned here, so a caller releases only after success.
mell_result mell_acquire_nvm_tovremlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_result ret = mell_acquire_swfw_sync_tovremlan(hw, MELL_SWFW_NVM);
    if (ret != MELL_SUCCESS) return ret;
    ret = mell_acquire_nvm_generic(hw);
    if (ret != MELL_SUCCESS) mell_release_swfw_sync_tovremlan(hw, MELL_SWFW_NVM);
    return ret;
}

void mell_release_nvm_tovremlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // Reverse order of the acquire: the EEPROM grant goes back while the NVM resource is still
    // held.
    mell_release_nvm_generic(hw);
    mell_release_swfw_sync_tovremlan(hw, MELL_SWFW_NVM);
}

mell_result mell_acquire_mac_csr_tovremlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    return mell_acquire_swfw_sync_tovremlan(hw, MELL_SWFW_CSR);
}

void mell_release_mac_csr_tovremlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_release_swfw_sync_tovremlan(hw, MELL_SWFW_CSR);
}

// ---- registers ----

mell_result mell_read_zelt_reg_tovremlan(mell_hw* hw, uint32_t offset, uint16_t* data) {
    MELL_DEBUGFUNC();
    const mell_result ret = mell_acquire_mac_csr_tovremlan(hw);
    if (ret != MELL_SUCCESS) return ret;
    // The access result is dropped, so MELL_SUCCESS tells the caller that the CSR resource was
    // obtained, not that the register answered.
    static_cast<void>(__mell_read_zelt_reg(hw, offset, data, true));
    mell_release_mac_csr_tovremlan(hw);
    return MELL_SUCCESS;
}

mell_result mell_write_zelt_reg_tovremlan(mell_hw* hw, uint32_t offset, uint16_t data) {
    MELL_DEBUGFUNC();
    const mell_result ret = mell_acquire_mac_csr_tovremlan(hw);
    if (ret != MELL_SUCCESS) return ret;
    static_cast<void>(__mell_write_zelt_reg(hw, offset, data, true));
    mell_release_mac_csr_tovremlan(hw);
    return MELL_SUCCESS;
}

mell_result mell_read_phy_reg_vorp_tovremlan(mell_hw* hw, uint32_t offset, uint16_t* data) {
    MELL_DEBUGFUNC();
    return TovremVorpAccess(hw, offset, data, true);
}

mell_result mell_write_phy_reg_vorp_tovremlan(mell_hw* hw, uint32_t offset, uint16_t data) {
    MELL_DEBUGFUNC();
    return TovremVorpAccess(hw, offset, &data, false);
}

// ---- PHY ----

mell_result mell_get_cfg_done_tovremlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    const uint32_t bit = hw->bus.func == 1 ? kTovremConfigDonePort1 : kTovremConfigDonePort0;
    // Polls once per millisecond, so the configuration cycle gets about 100 ms before
    // MELL_ERR_RESET.
    for (uint32_t i = 0; i < 100; ++i) {
        if ((mell_read_reg(hw, kTovremMngEepromControl) & bit) != 0) return MELL_SUCCESS;
        mell_msec_delay(1);
    }
    mell_debug(__func__, "MNG configuration cycle has not completed.\n");
    return MELL_ERR_RESET;
}

// Keeps the PHY powered when management mode is active or a PHY reset is blocked. A slot that is
// null counts as no objection.
void mell_power_down_phy_copper_tovremlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (hw->mac.ops.check_mng_mode != nullptr && hw->mac.ops.check_mng_mode(hw)) return;
    if (hw->phy.ops.check_reset_block != nullptr && hw->phy.ops.check_reset_block(hw) != MELL_SUCCESS) return;
    mell_power_down_phy_copper(hw);
}

mell_result mell_phy_force_speed_duplex_tovremlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (hw->phy.ops.read_reg == nullptr) return MELL_SUCCESS;
    uint16_t data = 0;
    mell_result ret = mell_phy_slot_read(hw, kTovremVorpSpecificControl, &data);
    if (ret != MELL_SUCCESS) return ret;
    // Clears the MDI/MDI-X field, the same setting that link set-up writes for mdix 1.
    data &= static_cast<uint16_t>(~0x0060);
    ret = mell_phy_slot_write(hw, kTovremVorpSpecificControl, data);
    if (ret != MELL_SUCCESS) return ret;
    mell_debug(__func__, "VORP PSCR: %X\n", data);
    ret = mell_phy_slot_read(hw, kTovremVorpControl, &data);
    if (ret != MELL_SUCCESS) return ret;
    mell_phy_force_speed_duplex_setup(hw, &data);
    // The helper above has put the forced speed and duplex into data. Bit 15 of PHY register 0 is
    // the standard reset bit, so the new settings and the reset go out in one write.
    ret = mell_phy_slot_write(hw, kTovremVorpControl, data | 0x8000);
    if (ret != MELL_SUCCESS) return ret;
    mell_usec_delay(1);
    if (hw->phy.autoneg_wait_to_complete != 0) {
        mell_debug(__func__, "Waiting for forced speed/duplex link on VORP phy.\n");
        bool link = false;
        ret = mell_phy_has_link_generic(hw, 20, 100000, &link);
        if (ret != MELL_SUCCESS) return ret;
        if (!link) {
            // With no link after the first wait, the DSP is reset and the link is awaited once
            // more. The link flag is not looked at after that second wait, so only an access error
            // ends the call early.
            ret = mell_phy_reset_dsp_generic(hw);
            if (ret != MELL_SUCCESS) return ret;
        }
        ret = mell_phy_has_link_generic(hw, 20, 100000, &link);
        if (ret != MELL_SUCCESS) return ret;
    }
    ret = mell_phy_slot_read(hw, kTovremVorpReg85, &data);
    if (ret != MELL_SUCCESS) return ret;
    data &= static_cast<uint16_t>(~0x0017);
    // Replaces the bits 0x0017, chosen by the low two bits of the forced mode. With register value
    // 0x0C57 and either bit set, the result is 0x0C54; with neither set it is 0x0C55. This comes
    // after the PHY reset above, so that the reset cannot undo it.
    data |= (hw->mac.forced_speed_duplex & 0x03) != 0 ? 0x0014 : 0x0015;
    return mell_phy_slot_write(hw, kTovremVorpReg85, data);
}

mell_result mell_get_cable_length_tovremlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (hw->phy.ops.read_reg == nullptr) return MELL_SUCCESS;
    uint16_t data = 0;
    const mell_result ret = mell_phy_slot_read(hw, kTovremVorpDspDistance, &data);
    if (ret != MELL_SUCCESS) return ret;
    const uint16_t index = data & 0x7;
    // Three bits can hold 0 to 7, but the table serves 0 to 5; 6 and 7 would read past its end at
    // index + 5.
    if (index > 5) return MELL_ERR_PHY;
    hw->phy.min_cable_length = kTovremVorpCableLengths[index];
    hw->phy.max_cable_length = kTovremVorpCableLengths[index + 5];
    // The midpoint in whole numbers: index 2 gives 115 and 150, so 132.
    hw->phy.cable_length = static_cast<uint16_t>((hw->phy.min_cable_length + hw->phy.max_cable_length) / 2);
    return MELL_SUCCESS;
}

mell_result mell_cfg_on_link_up_tovremlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (hw->phy.media_type != mell_media_type_copper) return MELL_SUCCESS;
    uint16_t speed = 0;
    uint16_t duplex = 0;
    const mell_result ret = mell_get_speed_and_duplex_copper_generic(hw, &speed, &duplex);
    if (ret != MELL_SUCCESS) return ret;
    // Any speed other than 1000 takes the 10/100 settings. Duplex is passed on there alone,
    // because the gigabit path is fixed at full duplex.
    return speed == 1000 ? mell_cfg_zelt_1000_tovremlan(hw) : mell_cfg_zelt_10_100_tovremlan(hw, duplex);
}

namespace {

// Matches the MAC side to the link speed in three steps: interconnect mode, transmit gap, then the
// PHY's half-duplex bit. A failure stops the sequence and leaves the earlier steps in force.
mell_result TovremCfgZelt(mell_hw* hw, uint16_t mode, uint32_t gap, bool half_duplex) {
    mell_result ret = mell_write_zelt_reg_tovremlan(hw, kTovremZeltModeControl, mode);
    if (ret != MELL_SUCCESS) return ret;
    TovremModify(hw, kTovremTipg, kTovremTipgMask, gap);
    uint16_t value = 0;
    ret = TovremStableInterconnectMode(hw, &value);
    if (ret != MELL_SUCCESS) return ret;
    // Only bit 0x0800 changes, so the value read before must be trustworthy; this is why it comes
    // from the repeated read.
    value = half_duplex ? static_cast<uint16_t>(value | 0x0800) : static_cast<uint16_t>(value & ~0x0800);
    return mell_phy_slot_write(hw, kTovremVorpInterconnectMode, value);
}

}  // namespace

mell_result mell_cfg_zelt_1000_tovremlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // The gap of 8 is the one mell_init_hw_tovremlan also programs, so going back to gigabit
    // undoes the 9 used at 10/100.
    return TovremCfgZelt(hw, 0x0000, 8, false);
}

mell_result mell_cfg_zelt_10_100_tovremlan(mell_hw* hw, uint16_t duplex) {
    MELL_DEBUGFUNC();
    return TovremCfgZelt(hw, 0x0004, 9, duplex == MELL_HALF_DUPLEX);
}

mell_result mell_get_link_up_info_tovremlan(mell_hw* hw, uint16_t* speed, uint16_t* duplex) {
    MELL_DEBUGFUNC();
    if (hw->phy.media_type != mell_media_type_copper) {
        return mell_get_speed_and_duplex_fiber_serdes_generic(hw, speed, duplex);
    }
    const mell_result ret = mell_get_speed_and_duplex_copper_generic(hw, speed, duplex);
    // The link-up hook reads speed and duplex again for itself, and its result is dropped. The
    // caller gets the status of the read above, even if adapting the interconnect failed.
    if (hw->phy.ops.cfg_on_link_up != nullptr) static_cast<void>(hw->phy.ops.cfg_on_link_up(hw));
    return ret;
}

// ---- NVM ----

void mell_validate_nvm_bits_tovremlan(uint16_t offset, uint16_t words, uint16_t* data) {
    MELL_DEBUGFUNC();
    // The exclusive end is kept in 32 bits so that it cannot wrap. A write of 4 words at 0x18 ends
    // at 0x1C and covers both special words: data[1] gets 0x1000 set and data[3] has 0x03C0
    // cleared. With zero words the end equals the offset and neither word is touched.
    const uint32_t end = static_cast<uint32_t>(offset) + words;
    if (offset <= 0x19 && end > 0x19) data[0x19 - offset] |= 0x1000;
    if (offset <= 0x1B && end > 0x1B) data[0x1B - offset] &= static_cast<uint16_t>(~0x03C0);
}

mell_result mell_write_nvm_tovremlan(mell_hw* hw, uint16_t offset, uint16_t words, uint16_t* data) {
    MELL_DEBUGFUNC();
    if (data == nullptr) return MELL_ERR_NVM;
    // Works on a copy because the fix-up changes words in place, and the caller's buffer should
    // stay as it was passed.
    std::vector<uint16_t> copy(data, data + words);
    mell_validate_nvm_bits_tovremlan(offset, words, copy.data());
    return mell_write_nvm_spi(hw, offset, words, copy.data());
}

// ---- MAC ----

mell_result mell_read_mac_addr_tovremlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // The alternate address check has to come first, and its failure prevents the normal address
    // read.
    const mell_result ret = mell_check_alt_mac_addr_generic(hw);
    if (ret != MELL_SUCCESS) return ret;
    return mell_read_mac_addr_generic(hw);
}

// Quiets the device, resets the MAC, then waits for the EEPROM auto-read before going on. A failed
// primary disable is only logged, but failing to get the PHY resource abandons the reset with
// interrupts already masked and receive and transmit already stopped.
mell_result mell_reset_hw_tovremlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (mell_disable_pcie_primary_generic(hw) != MELL_SUCCESS) {
        mell_debug(__func__, "PCI-E Primary disable polling has failed.\n");
    }
    mell_debug(__func__, "Masking off all interrupts\n");
    mell_write_reg(hw, MELL_IMC, 0xFFFFFFFF);
    mell_write_reg(hw, MELL_RCTL, 0);
    mell_write_reg(hw, MELL_TCTL, kTovremTctlStopped);
    // Pushes the stop requests out to the device before the 10 ms pause, which gives traffic under
    // way time to finish.
    mell_write_flush(hw);
    mell_msec_delay(10);
    const uint32_t ctrl = mell_read_reg(hw, MELL_CTRL);
    // Held across the reset write so that the reset does not cut into a PHY access by another
    // holder.
    mell_result ret = mell_acquire_phy_tovremlan(hw);
    if (ret != MELL_SUCCESS) return ret;
    mell_debug(__func__, "Issuing a global reset to MAC\n");
    mell_write_reg(hw, MELL_CTRL, ctrl | kTovremCtrlReset);
    mell_release_phy_tovremlan(hw);
    TovremFarEndLoopbackOff(hw, __func__);
    ret = mell_get_auto_rd_done_generic(hw);
    if (ret != MELL_SUCCESS) return ret;
    mell_write_reg(hw, MELL_IMC, 0xFFFFFFFF);
    // Read for its side effect of clearing pending interrupt causes; the value is not needed.
    static_cast<void>(mell_read_reg(hw, kTovremIcr));
    return mell_check_alt_mac_addr_generic(hw);
}

mell_result mell_init_hw_tovremlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_initialize_hw_bits_tovremlan(hw);
    mell_init_filters_dromi(hw, __func__, hw->mac.rar_entry_count);
    // A missing link hook is a configuration error here, not a step to skip, and the remaining
    // set-up is not attempted.
    mell_result ret = hw->mac.ops.setup_link != nullptr ? hw->mac.ops.setup_link(hw) : MELL_ERR_CONFIG;
    if (ret != MELL_SUCCESS) return ret;
    TovremFarEndLoopbackOff(hw, __func__);
    TovremModify(hw, kTovremTxdctl0, 0x017F0000, 0x01410000);
    TovremModify(hw, kTovremTxdctl1, 0x017F0000, 0x01410000);
    TovremModify(hw, MELL_TCTL, 0, 0x01000000);
    TovremModify(hw, kTovremTctlExt, 0x000FFC00, 0x00010000);
    TovremModify(hw, kTovremTipg, kTovremTipgMask, 8);
    TovremModify(hw, kTovremFlexFilterLength1, 0x00100000, 0);
    // The workaround is assumed necessary until the interconnect says otherwise, so a failed read
    // leaves the slower, checked access in place. With the mask 0x000C, a mode of 0x0004 turns it
    // off, while 0, 0x0008 and 0x000C keep it on.
    hw->device_specific.tovremlan.mdic_workaround = 1;
    uint16_t mode = 0;
    ret = mell_read_zelt_reg_tovremlan(hw, kTovremZeltOperatingMode, &mode);
    if (ret == MELL_SUCCESS && (mode & kTovremZeltModeMask) == kTovremZeltModeNoWorkaround) {
        hw->device_specific.tovremlan.mdic_workaround = 0;
    }
    // Runs even when the mode read failed; that failure is still returned afterwards.
    mell_clear_hw_cntrs_tovremlan(hw);
    return ret;
}

void mell_initialize_hw_bits_tovremlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    TovremModify(hw, kTovremTxdctl0, 0, 0x00400000);
    TovremModify(hw, kTovremTxdctl1, 0, 0x00400000);
    const bool copper = hw->phy.media_type == mell_media_type_copper;
    // Bits 27 to 30 are cleared for both media, and bit 20 as well when the port is not copper.
    TovremModify(hw, kTovremTarc0, copper ? 0x78000000 : 0x78100000, 0);
    // Bit 28 of TARC1 is kept the opposite of bit 28 of TCTL, so a change to that TCTL bit calls
    // for this step again.
    if ((mell_read_reg(hw, MELL_TCTL) & 0x10000000) != 0) {
        TovremModify(hw, kTovremTarc1, 0x10000000, 0);
    } else {
        TovremModify(hw, kTovremTarc1, 0, 0x10000000);
    }
    TovremModify(hw, MELL_RFCTL, 0, 0x00030000);
}

void mell_clear_hw_cntrs_tovremlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // The same statistics registers as the dromi family.
    mell_clear_hw_cntrs_dromi(hw);
}

mell_result mell_setup_copper_link_tovremlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    TovremModify(hw, MELL_CTRL, kTovremCtrlForceSpeedDuplex, MELL_CTRL_SLU);
    // The interconnect is set up before the PHY; an error in any of these three writes returns
    // before the PHY is configured.
    mell_result ret = mell_write_zelt_reg_tovremlan(hw, kTovremZeltReg4, 0xFFFF);
    if (ret == MELL_SUCCESS) ret = TovremZeltModify(hw, kTovremZeltReg9Wide, 0x003F);
    if (ret == MELL_SUCCESS) ret = TovremZeltModify(hw, kTovremZeltReg2, 0x0010);
    if (ret != MELL_SUCCESS) return ret;
    ret = mell_copper_link_setup_vorp_tovremlan(hw);
    if (ret != MELL_SUCCESS) return ret;
    return mell_setup_copper_link_generic(hw);
}

mell_result mell_copper_link_setup_vorp_tovremlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_result ret = MELL_SUCCESS;
    // With resets disabled, the crossover, polarity and register 85 settings are skipped along
    // with the soft reset that follows them. The interconnect and power settings below are applied
    // either way.
    if (hw->phy.reset_disable == 0) {
        ret = mell_phy_slot_modify(hw, kTovremVorpReg85, 0, 0x0017);
        if (ret != MELL_SUCCESS) return ret;
        uint16_t data = 0;
        ret = mell_phy_slot_read(hw, kTovremVorpSpecificControl, &data);
        if (ret != MELL_SUCCESS) return ret;
        data &= static_cast<uint16_t>(~0x0060);
        // mdix 1 leaves the field at 0, 2 selects 0x0020, and any other value, 0 included, selects
        // 0x0060. For example, 0x0068 with mdix 2 becomes 0x0008 and then 0x0028.
        if (hw->phy.mdix == 2) {
            data |= 0x0020;
        } else if (hw->phy.mdix != 1) {
            data |= 0x0060;
        }
        data &= static_cast<uint16_t>(~0x0002);
        if (hw->phy.disable_polarity_correction != 0) data |= 0x0002;
        ret = mell_phy_slot_write(hw, kTovremVorpSpecificControl, data);
        if (ret != MELL_SUCCESS) return ret;
        ret = hw->phy.ops.sw_reset != nullptr ? hw->phy.ops.sw_reset(hw) : MELL_SUCCESS;
        if (ret != MELL_SUCCESS) {
            mell_debug(__func__, "Error Resetting the PHY\n");
            return ret;
        }
    }
    ret = mell_write_zelt_reg_tovremlan(hw, kTovremZeltControl, 0x0808);
    if (ret == MELL_SUCCESS) ret = TovremZeltModify(hw, kTovremZeltOperatingMode, 0x2000);
    if (ret == MELL_SUCCESS) ret = mell_phy_slot_modify(hw, kTovremVorpReg26, 0x2000, 0);
    if (ret != MELL_SUCCESS) return ret;
    TovremModify(hw, MELL_CTRL_EXT, kTovremCtrlExtClear, 0);
    uint16_t power = 0;
    ret = mell_phy_slot_read(hw, kTovremVorpPowerManagement, &power);
    if (ret != MELL_SUCCESS) return ret;
    // In management mode the power and interconnect mode registers are left as they are. A null
    // check_mng_mode counts as no management, so both are then written.
    if (hw->mac.ops.check_mng_mode == nullptr || !hw->mac.ops.check_mng_mode(hw)) {
        ret = mell_phy_slot_write(hw, kTovremVorpPowerManagement, power | 0x0001);
        if (ret == MELL_SUCCESS) ret = mell_phy_slot_modify(hw, kTovremVorpInterconnectMode, 0x0800, 0);
        if (ret != MELL_SUCCESS) return ret;
    }
    return mell_phy_slot_modify(hw, kTovremVorpInbandControl, 0, 0x0010);
}
