// The dromi MAC family: MAC types 13 (dromi), 14 (pelvo), 15 (nuvet), 16 (kesso) and 17 (corla).
#include "mell_dromi.h"

#include <vector>

#include "kopdeviceids.h"
#include "mell_api.h"
#include "mell_link.h"
#include "mell_mac.h"
#include "mell_manage.h"
#include "mell_nvm.h"
#include "mell_osdep.h"
#include "mell_phy.h"
#include "mell_phy_link.h"
#include "mell_phy_ops.h"

namespace {

constexpr uint32_t kDromiCtrlFullDuplex = 0x00000001;
constexpr uint32_t kDromiCtrlForceSpeedDuplex = 0x00001800;
constexpr uint32_t kDromiCtrlReset = 0x04000000;
constexpr uint32_t kDromiCtrlBit29 = 0x20000000;
constexpr uint32_t kDromiEecd = 0x00010;
constexpr uint32_t kDromiEecdRequestGrant = 0x000000C0;
constexpr uint32_t kDromiEecdAddr16 = 0x00000400;
constexpr uint32_t kDromiEecdSizeShift = 11;
constexpr uint32_t kDromiEecdSizeMask = 0x00007800;
constexpr uint32_t kDromiEecdSizeLargest = 0x00004000;
constexpr uint32_t kDromiEecdFlash = 0x00018000;
constexpr uint32_t kDromiEecdFlashUpdate = 0x00080000;
constexpr uint32_t kDromiEecdAutoUpdate = 0x00100000;
constexpr uint32_t kDromiCtrlExtDmaClockGating = 0x00080000;
constexpr uint32_t kDromiCtrlExtBit22 = 0x00400000;
constexpr uint32_t kDromiCtrlExtBit23 = 0x00800000;
constexpr uint32_t kDromiSerdesControl = 0x00024;
constexpr uint32_t kDromiSerdesLoopbackOff = 0x400;
constexpr uint32_t kDromiIcr = 0x000C0;
constexpr uint32_t kDromiTctlEnable = 0x00000002;
constexpr uint32_t kDromiTctlMultipleRequests = 0x10000000;
constexpr uint32_t kDromiPhyOemBits = 0x00F10;
constexpr uint32_t kDromiOemD0Lplu = 0x2;
constexpr uint32_t kDromiOemD3Lplu = 0x4;
constexpr uint32_t kDromiMngEepromControl = 0x01010;
constexpr uint32_t kDromiCfgDone = 0x00040000;
constexpr uint32_t kDromiFlashOpcode = 0x0103C;
constexpr uint32_t kDromiFlashOpcodeNeedsReset = 0xDB;
constexpr uint32_t kDromiPacketBufferEcc = 0x01100;
constexpr uint32_t kDromiTxdctl0 = 0x03828;
constexpr uint32_t kDromiTxdctl1 = 0x03928;
constexpr uint32_t kDromiTxdctlBit22 = 0x00400000;
constexpr uint32_t kDromiTxdctlKeep = 0xFE80FFFF;
constexpr uint32_t kDromiTxdctlSet = 0x01410000;
constexpr uint32_t kDromiTarc0 = 0x03840;
constexpr uint32_t kDromiTarc1 = 0x03940;
constexpr uint32_t kDromiPcieControl2 = 0x05B64;
constexpr uint32_t kDromiGcrBit22 = 0x00400000;
constexpr uint32_t kDromiGcrBit27 = 0x08000000;
constexpr uint32_t kDromiSwsm2 = 0x05B58;
constexpr uint32_t kDromiSwsm2FirstPortLock = 0x2;
constexpr uint32_t kDromiVlanFilterRegisters = 128;

constexpr uint32_t kDromiCounters[] = {0x405C, 0x4060, 0x4064, 0x4068, 0x406C, 0x4070, 0x40D8, 0x40DC,
                                       0x40E0, 0x40E4, 0x40E8, 0x40EC, 0x4004, 0x400C, 0x4034, 0x403C,
                                       0x40F8, 0x40FC, 0x40B4, 0x40B8, 0x40BC, 0x4100, 0x4124, 0x4104,
                                       0x4108, 0x410C, 0x4110, 0x4118, 0x411C, 0x4120};

constexpr uint16_t kDromiNvmInitControl3 = 0x19;
constexpr uint16_t kDromiNvmInitControl3Set = 0x1000;
constexpr uint16_t kDromiNvmWord1B = 0x1B;
constexpr uint16_t kDromiNvmWord1BKessoClear = 0x0040;
constexpr uint16_t kDromiNvmWord1BClear = 0x03C0;
constexpr uint16_t kDromiNvmWord4A = 0x4A;
constexpr uint16_t kDromiNvmWord4AClear = 0x0020;
constexpr uint16_t kDromiNvmCompatibility = 0x10;
constexpr uint16_t kDromiNvmFutureInit = 0x23;
constexpr uint16_t kDromiNvmMngWord = 0x0F;
constexpr uint16_t kDromiNvmMngBits = 0x6000;
constexpr uint16_t kDromiNvmLedWord = 0x04;
constexpr uint16_t kDromiLedSingleBad = 0xF746;
constexpr uint16_t kDromiLedSingleDefault = 0x1811;

constexpr uint32_t kDromiCommitPolls = 2000;
constexpr uint32_t kDromiPhyRegLplu = 0x19;
constexpr uint32_t kDromiPhyRegGearSlip = 0x10;
constexpr uint16_t kDromiLpluBit = 0x2;
constexpr uint16_t kDromiGearSlipBit = 0x80;

bool DromiTwoPort(const mell_hw* hw) { return hw->mac.type == mell_dromi || hw->mac.type == mell_pelvo; }
bool DromiKessoClass(const mell_hw* hw) { return hw->mac.type == mell_kesso || hw->mac.type == mell_corla; }
bool DromiSinglePort(const mell_hw* hw) { return !DromiTwoPort(hw); }

uint32_t DromiRoles(uint16_t device_id) {
    const KOP_DEVICE_ID_ROW* row = KopFindDeviceIdRow(KOP_MAKER_VENDOR_ID, device_id);
    return row == nullptr || row->Module != 0 ? 0 : row->TambRoles;
}

void DromiModify(mell_hw* hw, uint32_t reg, uint32_t clear, uint32_t set) {
    mell_write_reg(hw, reg, (mell_read_reg(hw, reg) & ~clear) | set);
}

mell_result DromiReadNvmWord(mell_hw* hw, uint16_t offset, uint16_t* word) {
    if (hw->nvm.ops.read == nullptr) return MELL_ERR_NVM;
    return hw->nvm.ops.read(hw, offset, 1, word);
}

// The word of `data` that holds NVM word `word`, or null when the range does not cover it.
uint16_t* DromiWordIn(uint16_t offset, uint16_t words, uint16_t* data, uint16_t word) {
    if (word < offset || word - offset >= words) return nullptr;
    return &data[word - offset];
}

// Waits for EECD's flash-update bit to clear: 2,000 checks, each after 1 ms.
mell_result DromiWaitFlashUpdate(mell_hw* hw) {
    for (uint32_t i = 0; i < kDromiCommitPolls; ++i) {
        mell_msec_delay(1);
        if ((mell_read_reg(hw, kDromiEecd) & kDromiEecdFlashUpdate) == 0) return MELL_SUCCESS;
    }
    return MELL_ERR_NVM;
}

void DromiSerdesLog(const char* line) { mell_debug("mell_check_for_serdes_link_dromi", "%s\n", line); }

// Autonegotiation restarted: the stored transmit configuration word back, forced link-up off.
void DromiSerdesRestart(mell_hw* hw, uint32_t ctrl) {
    mell_write_reg(hw, MELL_TXCW, hw->mac.tx_config_word);
    mell_write_reg(hw, MELL_CTRL, ctrl & ~MELL_CTRL_SLU);
    hw->mac.serdes_has_link = 0;
    hw->mac.serdes_link_state = MELL_SERDES_LINK_AN_PROG;
}

}  // namespace

void mell_init_function_pointers_dromi(mell_hw* hw) {
    MELL_DEBUGFUNC();
    hw->mac.ops.init_mac_params = mell_init_mac_params_dromi;
    hw->nvm.ops.init_nvm_params = mell_init_nvm_params_dromi;
    hw->phy.ops.init_phy_params = mell_init_phy_params_dromi;
}

// ---- parameter set-up ----

mell_result mell_init_mac_params_dromi(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_mac_operations& mac = hw->mac.ops;
    const uint32_t roles = DromiRoles(hw->device_id);
    if ((roles & (KOP_TAMB_ROLE_MEDIA_FIBER | KOP_TAMB_ROLE_MEDIA_SERDES)) != 0) {
        const bool fibre = (roles & KOP_TAMB_ROLE_MEDIA_FIBER) != 0;
        hw->phy.media_type = fibre ? mell_media_type_fiber : mell_media_type_internal_serdes;
        mac.check_for_link = fibre ? mell_check_for_fiber_link_generic : mell_check_for_serdes_link_dromi;
        mac.setup_media_link = mell_setup_fiber_serdes_link_dromi;
        mac.get_link_up_info = mell_get_speed_and_duplex_fiber_serdes_generic;
    } else {
        hw->phy.media_type = mell_media_type_copper;
        mac.check_for_link = mell_check_for_copper_link_generic;
        mac.get_link_up_info = mell_get_speed_and_duplex_copper_generic;
        mac.setup_media_link = mell_setup_copper_link_dromi;
        if ((roles & KOP_TAMB_ROLE_FPGA_BOARD) != 0) hw->mac.fpga_board = 1;
    }
    hw->mac.mta_register_count = 128;
    hw->mac.rar_entry_count = 15;
    hw->mac.mng_firmware_present = 1;
    hw->mac.adaptive_ifs = 1;
    mac.reset_hw = mell_reset_hw_dromi;
    mac.init_hw = mell_init_hw_dromi;
    mac.setup_link = mell_setup_link_dromi;
    mac.update_mc_addr_list = mell_update_mc_addr_list_generic;
    mac.write_vfta = mell_write_vfta_generic;
    mac.clear_vfta = mell_clear_vfta_dromi;
    mac.read_mac_addr = mell_read_mac_addr_dromi;
    mac.id_led_init = mell_id_led_init_generic;
    mac.setup_led = mell_setup_led_generic;
    mac.cleanup_led = mell_cleanup_led_generic;
    mac.led_off = mell_led_off_generic;
    mac.clear_hw_cntrs = mell_clear_hw_cntrs_dromi;
    if (DromiKessoClass(hw)) {
        mac.set_lan_id = mell_set_lan_id_single_port;
        mac.check_mng_mode = mell_check_mng_mode_kesso;
        mac.led_on = mell_led_on_kesso;
    } else {
        if (hw->mac.type == mell_nuvet) mac.set_lan_id = mell_set_lan_id_single_port;
        mac.check_mng_mode = mell_check_mng_mode_generic;
        mac.led_on = mell_led_on_generic;
        mac.blink_led = mell_blink_led_generic;
    }
    if (hw->mac.type == mell_dromi || hw->mac.type == mell_pelvo || hw->mac.type == mell_nuvet) {
        hw->mac.has_fwsm = 1;
    }
    if (hw->mac.type == mell_nuvet) {
        hw->mac.arc_subsystem_valid = (mell_read_reg(hw, MELL_FWSM) & MELL_FWSM_MODE_MASK) != 0 ? 1 : 0;
    }
    // The SMBI bit is cleared once per card: on the two-port parts the port that finds the
    // first-port lock already set leaves it alone.
    bool clear_smbi = true;
    if (DromiTwoPort(hw)) {
        const uint32_t swsm2 = mell_read_reg(hw, kDromiSwsm2);
        if ((swsm2 & kDromiSwsm2FirstPortLock) != 0) {
            clear_smbi = false;
        } else {
            mell_write_reg(hw, kDromiSwsm2, swsm2 | kDromiSwsm2FirstPortLock);
        }
    }
    if (clear_smbi) {
        const uint32_t swsm = mell_read_reg(hw, MELL_SWSM);
        if ((swsm & MELL_SWSM_SMBI) != 0) mell_debug(__func__, "Please update your Dromi Kindler\n");
        mell_write_reg(hw, MELL_SWSM, swsm & ~MELL_SWSM_SMBI);
    }
    hw->device_specific.dromi.smbi_timeout_count = 0;
    return MELL_SUCCESS;
}

mell_result mell_init_nvm_params_dromi(mell_hw* hw) {
    MELL_DEBUGFUNC();
    const uint32_t eecd = mell_read_reg(hw, kDromiEecd);
    mell_nvm_info& nvm = hw->nvm;
    nvm.opcode_bits = 8;
    nvm.delay_usec = 1;
    const bool wide = (eecd & kDromiEecdAddr16) != 0;
    nvm.page_size = wide ? 32 : 8;
    nvm.address_bits = wide ? 16 : 8;
    if (DromiSinglePort(hw) && (eecd & kDromiEecdFlash) == kDromiEecdFlash) {
        nvm.type = mell_nvm_flash_hw;
        nvm.word_size = 2048;
        mell_write_reg(hw, kDromiEecd, eecd & ~kDromiEecdAutoUpdate);
    } else {
        nvm.type = mell_nvm_eeprom_spi;
        const uint32_t code = (eecd & kDromiEecdSizeMask) >> kDromiEecdSizeShift;
        nvm.word_size = static_cast<uint16_t>((eecd & kDromiEecdSizeLargest) != 0 ? 1u << 14 : 1u << (code + 6));
    }
    if (DromiKessoClass(hw)) {
        nvm.ops.acquire = mell_get_hw_semaphore_kesso;
        nvm.ops.release = mell_put_hw_semaphore_kesso;
    } else {
        nvm.ops.acquire = mell_acquire_nvm_dromi;
        nvm.ops.release = mell_release_nvm_dromi;
    }
    nvm.ops.read = mell_read_nvm_eerd;
    nvm.ops.write = mell_write_nvm_dromi;
    nvm.ops.update_checksum = mell_update_nvm_checksum_dromi;
    nvm.ops.validate_checksum = mell_validate_nvm_checksum_dromi;
    nvm.ops.valid_led_default = mell_valid_led_default_dromi;
    return MELL_SUCCESS;
}

mell_result mell_init_phy_params_dromi(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_phy_info& phy = hw->phy;
    if (phy.media_type != mell_media_type_copper) {
        phy.type = mell_phy_none;
        return MELL_SUCCESS;
    }
    phy.addr = 1;
    phy.autoneg_mask = 0x2F;
    phy.reset_delay_us = 100;
    mell_phy_operations& ops = phy.ops;
    ops.check_reset_block = mell_check_reset_block_generic;
    ops.hw_reset = mell_phy_hw_reset_generic;
    ops.set_d3_lplu_state = mell_set_d3_lplu_state_generic;
    ops.set_d0_lplu_state = mell_set_d0_lplu_state_dromi;
    ops.power_down = mell_power_down_phy_copper_dromi;
    ops.power_up = mell_power_up_phy_copper;
    if (DromiTwoPort(hw)) {
        phy.type = mell_phy_rux_2;
        ops.read_reg = mell_read_phy_reg_rux;
        ops.write_reg = mell_write_phy_reg_rux;
        ops.acquire = mell_get_hw_semaphore_dromi;
        ops.release = mell_put_hw_semaphore_dromi;
        ops.check_polarity = mell_check_polarity_rux;
        ops.get_info = mell_get_phy_info_rux;
        ops.force_speed_duplex = mell_phy_force_speed_duplex_rux;
        ops.get_cable_length = mell_get_cable_length_rux_2;
        ops.get_cfg_done = mell_get_cfg_done_dromi;
    } else {
        const bool kesso = DromiKessoClass(hw);
        if (kesso) mell_mutex_init();
        const bool m88 = !kesso || hw->mac.fpga_board != 0;
        phy.type = m88 ? mell_phy_m88 : mell_phy_vuz;
        ops.read_reg = m88 ? mell_read_phy_reg_m88 : mell_read_phy_reg_vuz2;
        ops.write_reg = m88 ? mell_write_phy_reg_m88 : mell_write_phy_reg_vuz2;
        ops.acquire = kesso ? mell_get_hw_semaphore_kesso : mell_get_hw_semaphore_dromi;
        ops.release = kesso ? mell_put_hw_semaphore_kesso : mell_put_hw_semaphore_dromi;
        ops.check_polarity = mell_check_polarity_m88;
        ops.get_info = mell_get_phy_info_m88;
        ops.force_speed_duplex = mell_phy_force_speed_duplex_m88;
        ops.get_cable_length = mell_get_cable_length_m88;
        ops.sw_reset = mell_phy_sw_reset_generic;
        ops.get_cfg_done = mell_get_cfg_done_generic;
        if (kesso) {
            ops.set_d0_lplu_state = mell_set_d0_lplu_state_kesso;
            ops.set_d3_lplu_state = mell_set_d3_lplu_state_kesso;
        }
    }
    mell_result ret = mell_get_phy_id_dromi(hw);
    if (ret != MELL_SUCCESS) {
        mell_debug(__func__, "Error getting PHY ID\n");
        return ret;
    }
    const uint32_t id = phy.id;
    bool known = false;
    if (DromiTwoPort(hw)) {
        known = id == MELL_DROMI_PHY_ID;
    } else if (hw->mac.type == mell_nuvet) {
        known = id == MELL_NUVET_PHY_ID;
    } else {
        known = id == MELL_KESSO_PHY_ID || id == MELL_KESSO_PHY_ID_B;
    }
    if (!known) {
        mell_debug(__func__, "PHY ID unknown: type = 0x%08x\n", id);
        return MELL_ERR_PHY;
    }
    return MELL_SUCCESS;
}

mell_result mell_get_phy_id_dromi(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (DromiTwoPort(hw)) {
        hw->phy.id = MELL_DROMI_PHY_ID;
        return MELL_SUCCESS;
    }
    if (hw->mac.type == mell_nuvet) return mell_get_phy_id(hw);
    if (!DromiKessoClass(hw)) return MELL_ERR_PHY;
    uint16_t word = 0;
    mell_result ret = mell_phy_slot_read(hw, 2, &word);
    if (ret != MELL_SUCCESS) return ret;
    hw->phy.id = static_cast<uint32_t>(word) << 16;
    mell_usec_delay(20);
    ret = mell_phy_slot_read(hw, 3, &word);
    if (ret != MELL_SUCCESS) return ret;
    hw->phy.id |= word;
    hw->phy.revision = word & 0xF;
    return MELL_SUCCESS;
}

// ---- semaphores ----

// SMBI first (a time-out only logs and counts: the software/firmware bit still keeps the firmware
// out), then the software/firmware bit.
mell_result mell_get_hw_semaphore_dromi(mell_hw* hw) {
    MELL_DEBUGFUNC();
    const uint32_t tries = static_cast<uint32_t>(hw->nvm.word_size) + 1;
    uint32_t& timeouts = hw->device_specific.dromi.smbi_timeout_count;
    const uint32_t smbi_tries = timeouts > 2 ? 1 : tries;
    uint32_t i = 0;
    for (; i < smbi_tries; ++i) {
        if ((mell_read_reg(hw, MELL_SWSM) & MELL_SWSM_SMBI) == 0) break;
        mell_usec_delay(50);
    }
    if (i == smbi_tries) {
        mell_debug(__func__, "Driver can't access device - SMBI bit is set.\n");
        ++timeouts;
    }
    for (i = 0; i < tries; ++i) {
        mell_write_reg(hw, MELL_SWSM, mell_read_reg(hw, MELL_SWSM) | MELL_SWSM_SWESMBI);
        if ((mell_read_reg(hw, MELL_SWSM) & MELL_SWSM_SWESMBI) != 0) return MELL_SUCCESS;
        mell_usec_delay(50);
    }
    mell_put_hw_semaphore_dromi(hw);
    mell_debug(__func__, "Driver can't access the NVM\n");
    return MELL_ERR_NVM;
}

void mell_put_hw_semaphore_dromi(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_write_reg(hw, MELL_SWSM, mell_read_reg(hw, MELL_SWSM) & ~(MELL_SWSM_SMBI | MELL_SWSM_SWESMBI));
}

mell_result mell_get_hw_semaphore_nuvet(mell_hw* hw) {
    MELL_DEBUGFUNC();
    for (uint32_t i = 0; i < 10; ++i) {
        mell_write_reg(hw, MELL_EXTCNF_CTRL, mell_read_reg(hw, MELL_EXTCNF_CTRL) | MELL_EXTCNF_CTRL_SWFLAG);
        if ((mell_read_reg(hw, MELL_EXTCNF_CTRL) & MELL_EXTCNF_CTRL_SWFLAG) != 0) return MELL_SUCCESS;
        mell_msec_delay(2);
    }
    mell_put_hw_semaphore_nuvet(hw);
    mell_debug(__func__, "Driver can't access the PHY\n");
    return MELL_ERR_PHY;
}

void mell_put_hw_semaphore_nuvet(mell_hw* hw) {
    MELL_DEBUGFUNC();
    DromiModify(hw, MELL_EXTCNF_CTRL, MELL_EXTCNF_CTRL_SWFLAG, 0);
}

mell_result mell_get_hw_semaphore_kesso(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_mutex_acquire();
    const mell_result ret = mell_get_hw_semaphore_nuvet(hw);
    if (ret != MELL_SUCCESS) mell_mutex_release();
    return ret;
}

void mell_put_hw_semaphore_kesso(mell_hw* hw) {
    MELL_DEBUGFUNC();
    DromiModify(hw, MELL_EXTCNF_CTRL, MELL_EXTCNF_CTRL_SWFLAG, 0);
    mell_mutex_release();
}

mell_result mell_acquire_nvm_dromi(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_result ret = mell_get_hw_semaphore_dromi(hw);
    if (ret != MELL_SUCCESS || hw->mac.type == mell_nuvet) return ret;
    ret = mell_acquire_nvm_generic(hw);
    if (ret != MELL_SUCCESS) mell_put_hw_semaphore_dromi(hw);
    return ret;
}

void mell_release_nvm_dromi(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_release_nvm_generic(hw);
    mell_put_hw_semaphore_dromi(hw);
}

// ---- link ----

mell_result mell_check_for_serdes_link_dromi(mell_hw* hw) {
    MELL_DEBUGFUNC();
    const uint32_t ctrl = mell_read_reg(hw, MELL_CTRL);
    const uint32_t status = mell_read_reg(hw, MELL_STATUS);
    // The sync and invalid bits are sticky: the first read clears them, the second tells.
    static_cast<void>(mell_read_reg(hw, MELL_RXCW));
    mell_usec_delay(10);
    uint32_t rxcw = mell_read_reg(hw, MELL_RXCW);
    const bool sync = (rxcw & MELL_RXCW_SYNCH) != 0;
    const bool invalid = (rxcw & MELL_RXCW_IV) != 0;
    const bool config = (rxcw & MELL_RXCW_C) != 0;
    const bool link_up = (status & MELL_STATUS_LU) != 0;
    mell_mac_info& mac = hw->mac;
    if (sync && !invalid) {
        switch (mac.serdes_link_state) {
            case MELL_SERDES_LINK_AN_PROG:
                if (config) {
                    if (link_up) {
                        mac.serdes_has_link = 1;
                        mac.serdes_link_state = MELL_SERDES_LINK_AN_UP;
                        DromiSerdesLog("AN_PROG   -> AN_UP");
                    } else {
                        mac.serdes_link_state = MELL_SERDES_LINK_DOWN;
                        DromiSerdesLog("AN_PROG   -> DOWN");
                    }
                } else {
                    // The partner does not negotiate: force the link up.
                    mell_write_reg(hw, MELL_TXCW, mac.tx_config_word & ~MELL_TXCW_ANE);
                    mell_write_reg(hw, MELL_CTRL, ctrl | MELL_CTRL_SLU | kDromiCtrlFullDuplex);
                    const mell_result ret = mell_config_fc_after_link_up_generic(hw);
                    if (ret != MELL_SUCCESS) {
                        mell_debug(__func__, "Error config flow control\n");
                        return ret;
                    }
                    mac.serdes_has_link = 1;
                    mac.serdes_link_state = MELL_SERDES_LINK_FORCED_UP;
                    DromiSerdesLog("AN_PROG   -> FORCED_UP");
                }
                break;
            case MELL_SERDES_LINK_FORCED_UP:
                if (config) {
                    DromiSerdesRestart(hw, ctrl);
                    DromiSerdesLog("FORCED_UP -> AN_PROG");
                } else {
                    mac.serdes_has_link = 1;
                }
                break;
            case MELL_SERDES_LINK_AN_UP:
                if (link_up) {
                    mac.serdes_has_link = 1;
                } else {
                    mac.serdes_has_link = 0;
                    mac.serdes_link_state = MELL_SERDES_LINK_AN_PROG;
                    DromiSerdesLog("AN_UP     -> AN_PROG");
                }
                break;
            default:
                DromiSerdesRestart(hw, ctrl);
                DromiSerdesLog("DOWN      -> AN_PROG");
                break;
        }
        return MELL_SUCCESS;
    }
    if (!sync) {
        mac.serdes_has_link = 0;
        mac.serdes_link_state = MELL_SERDES_LINK_DOWN;
        DromiSerdesLog("ANYSTATE  -> DOWN");
        return MELL_SUCCESS;
    }
    // Synchronised with invalid symbols: five more samples decide.
    for (uint32_t i = 0; i < 5; ++i) {
        mell_usec_delay(10);
        rxcw = mell_read_reg(hw, MELL_RXCW);
        const bool good = (rxcw & MELL_RXCW_SYNCH) != 0 && (rxcw & MELL_RXCW_C) != 0;
        if ((rxcw & MELL_RXCW_IV) != 0 && !good) {
            mac.serdes_has_link = 0;
            mac.serdes_link_state = MELL_SERDES_LINK_DOWN;
            DromiSerdesLog("ANYSTATE  -> DOWN");
            return MELL_SUCCESS;
        }
    }
    mell_write_reg(hw, MELL_TXCW, mell_read_reg(hw, MELL_TXCW) | MELL_TXCW_ANE);
    mac.serdes_has_link = 0;
    mac.serdes_link_state = MELL_SERDES_LINK_AN_PROG;
    DromiSerdesLog("ANYSTATE  -> AN_PROG");
    return MELL_SUCCESS;
}

mell_result mell_setup_fiber_serdes_link_dromi(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (DromiTwoPort(hw)) mell_write_reg(hw, kDromiSerdesControl, kDromiSerdesLoopbackOff);
    return mell_setup_fiber_serdes_link_generic(hw);
}

mell_result mell_setup_copper_link_dromi(mell_hw* hw) {
    MELL_DEBUGFUNC();
    DromiModify(hw, MELL_CTRL, kDromiCtrlForceSpeedDuplex, MELL_CTRL_SLU);
    mell_result ret = MELL_ERR_PHY;
    switch (hw->phy.type) {
        case mell_phy_m88:
        case mell_phy_vuz:
            ret = mell_copper_link_setup_m88(hw);
            break;
        case mell_phy_rux_2:
            ret = mell_copper_link_setup_rux(hw);
            break;
        default:
            break;
    }
    if (ret != MELL_SUCCESS) return ret;
    return mell_setup_copper_link_generic(hw);
}

mell_result mell_setup_link_dromi(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (DromiSinglePort(hw) && hw->fc.requested_mode == mell_fc_default) hw->fc.requested_mode = mell_fc_full;
    return mell_setup_link_generic(hw);
}

// ---- reset and init ----

mell_result mell_reset_hw_dromi(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (mell_disable_pcie_primary_generic(hw) != MELL_SUCCESS) {
        mell_debug(__func__, "PCI-E Primary disable polling has failed.\n");
    }
    mell_debug(__func__, "Masking off all interrupts\n");
    mell_write_reg(hw, MELL_IMC, 0xFFFFFFFF);
    mell_write_reg(hw, MELL_RCTL, 0);
    DromiModify(hw, MELL_TCTL, kDromiTctlEnable, 0);
    mell_write_flush(hw);
    mell_msec_delay(10);
    const bool owned_kind = DromiSinglePort(hw);
    bool owned = false;
    if (DromiKessoClass(hw)) {
        owned = mell_get_hw_semaphore_kesso(hw) == MELL_SUCCESS;
    } else if (hw->mac.type == mell_nuvet) {
        owned = mell_get_hw_semaphore_nuvet(hw) == MELL_SUCCESS;
    }
    mell_debug(__func__, "Issuing a global reset to MAC\n");
    DromiModify(hw, MELL_CTRL, 0, kDromiCtrlReset);
    if (owned_kind && owned) {
        if (DromiKessoClass(hw)) {
            mell_put_hw_semaphore_kesso(hw);
        } else {
            mell_put_hw_semaphore_nuvet(hw);
        }
    }
    if (hw->nvm.type == mell_nvm_flash_hw) {
        mell_usec_delay(10);
        DromiModify(hw, MELL_CTRL_EXT, 0, MELL_CTRL_EXT_EE_RST);
        mell_write_flush(hw);
    }
    const mell_result ret = mell_get_auto_rd_done_generic(hw);
    if (ret != MELL_SUCCESS) return ret;
    if (owned_kind) {
        mell_msec_delay(25);
    } else {
        DromiModify(hw, kDromiEecd, kDromiEecdRequestGrant, 0);
    }
    mell_write_reg(hw, MELL_IMC, 0xFFFFFFFF);
    static_cast<void>(mell_read_reg(hw, kDromiIcr));
    if (hw->mac.type == mell_dromi) {
        const mell_result alt = mell_check_alt_mac_addr_generic(hw);
        if (alt != MELL_SUCCESS) return alt;
        mell_set_laa_state_dromi(hw, true);
    }
    if (hw->phy.media_type == mell_media_type_internal_serdes) hw->mac.serdes_link_state = MELL_SERDES_LINK_DOWN;
    return MELL_SUCCESS;
}

mell_result mell_init_hw_dromi(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_initialize_hw_bits_dromi(hw);
    uint16_t rar_count = hw->mac.rar_entry_count;
    if (mell_get_laa_state_dromi(hw)) --rar_count;
    mell_init_filters_dromi(hw, __func__, rar_count);
    const mell_result result = hw->mac.ops.setup_link != nullptr ? hw->mac.ops.setup_link(hw) : MELL_ERR_CONFIG;
    mell_write_reg(hw, kDromiTxdctl0, (mell_read_reg(hw, kDromiTxdctl0) & kDromiTxdctlKeep) | kDromiTxdctlSet);
    if (hw->mac.type == mell_nuvet) {
        static_cast<void>(mell_enable_tx_pkt_filtering_generic(hw));
        DromiModify(hw, MELL_GCR, 0, kDromiGcrBit27);
    } else if (DromiKessoClass(hw)) {
        DromiModify(hw, MELL_GCR, 0, kDromiGcrBit27);
    } else {
        mell_write_reg(hw, kDromiTxdctl1, (mell_read_reg(hw, kDromiTxdctl1) & kDromiTxdctlKeep) | kDromiTxdctlSet);
    }
    mell_clear_hw_cntrs_dromi(hw);
    return result;
}

void mell_init_filters_dromi(mell_hw* hw, const char* caller, uint16_t rar_count) {
    if (hw->mac.ops.id_led_init != nullptr && hw->mac.ops.id_led_init(hw) != MELL_SUCCESS) {
        mell_debug(caller, "Error initializing identification LED\n");
    }
    mell_debug(caller, "Initializing the IEEE VLAN\n");
    if (hw->mac.ops.clear_vfta != nullptr) hw->mac.ops.clear_vfta(hw);
    mell_init_rx_addrs_generic(hw, rar_count);
    mell_debug(caller, "Zeroing the MTA\n");
    for (uint32_t i = 0; i < hw->mac.mta_register_count; ++i) mell_write_reg(hw, MELL_MTA + 4 * i, 0);
}

void mell_initialize_hw_bits_dromi(mell_hw* hw) {
    MELL_DEBUGFUNC();
    DromiModify(hw, kDromiTxdctl0, 0, kDromiTxdctlBit22);
    DromiModify(hw, kDromiTxdctl1, 0, kDromiTxdctlBit22);
    uint32_t tarc0 = mell_read_reg(hw, kDromiTarc0) & 0x87FFFFFF;
    if (DromiTwoPort(hw)) tarc0 |= 0x07800000;
    if (DromiKessoClass(hw)) tarc0 |= 0x04000000;
    mell_write_reg(hw, kDromiTarc0, tarc0);
    if (DromiTwoPort(hw)) {
        const uint32_t tctl = mell_read_reg(hw, MELL_TCTL);
        const uint32_t tarc1 = mell_read_reg(hw, kDromiTarc1);
        mell_write_reg(hw, kDromiTarc1, ((tarc1 & 0x88BFFFFF) | (tctl & kDromiTctlMultipleRequests)) ^ 0x17400000);
    } else {
        DromiModify(hw, MELL_CTRL, kDromiCtrlBit29, 0);
        DromiModify(hw, MELL_CTRL_EXT, kDromiCtrlExtBit23, kDromiCtrlExtBit22);
    }
    if (hw->mac.type == mell_dromi) DromiModify(hw, kDromiPacketBufferEcc, 0, 0x1);
    if (DromiTwoPort(hw)) DromiModify(hw, MELL_CTRL_EXT, kDromiCtrlExtDmaClockGating, 0);
    if (!DromiKessoClass(hw)) DromiModify(hw, MELL_RFCTL, 0, 0x30000);
    if (DromiKessoClass(hw)) {
        DromiModify(hw, MELL_GCR, 0, kDromiGcrBit22);
        DromiModify(hw, kDromiPcieControl2, 0, 0x1);
    }
}

// ---- filters, address, counters, LEDs, manageability ----

void mell_clear_vfta_dromi(mell_hw* hw) {
    MELL_DEBUGFUNC();
    const uint16_t vlan = hw->mng_cookie.vlan_id;
    const bool keep = DromiSinglePort(hw) && vlan != 0;
    const uint32_t keep_index = (vlan >> 5) & 0x7F;
    const uint32_t keep_bit = 1u << (vlan & 0x1F);
    for (uint32_t i = 0; i < kDromiVlanFilterRegisters; ++i) {
        mell_write_reg(hw, MELL_VFTA + 4 * i, keep && i == keep_index ? keep_bit : 0);
        mell_write_flush(hw);
    }
}

mell_result mell_read_mac_addr_dromi(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (hw->mac.type == mell_dromi) {
        const mell_result ret = mell_check_alt_mac_addr_generic(hw);
        if (ret != MELL_SUCCESS) return ret;
    }
    return mell_read_mac_addr_generic(hw);
}

void mell_clear_hw_cntrs_dromi(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_clear_hw_cntrs_base_generic(hw);
    for (const uint32_t reg : kDromiCounters) static_cast<void>(mell_read_reg(hw, reg));
}

mell_result mell_led_on_kesso(mell_hw* hw) {
    MELL_DEBUGFUNC();
    uint32_t value = hw->mac.led_control_mode2;
    if ((mell_read_reg(hw, MELL_STATUS) & MELL_STATUS_LU) == 0) {
        for (uint32_t i = 0; i < 4; ++i) {
            if (((hw->mac.led_control_mode2 >> (8 * i)) & 0xFF) == 0x0E) value |= 0x40u << (8 * i);
        }
    }
    mell_write_reg(hw, MELL_LEDCTL, value);
    return MELL_SUCCESS;
}

bool mell_check_mng_mode_kesso(mell_hw* hw) {
    MELL_DEBUGFUNC();
    uint16_t word = 0;
    if (DromiReadNvmWord(hw, kDromiNvmMngWord, &word) != MELL_SUCCESS) return false;
    return (word & kDromiNvmMngBits) != 0;
}

bool mell_check_phy_kesso(mell_hw* hw) {
    MELL_DEBUGFUNC();
    uint16_t value = 0;
    if (mell_phy_slot_read(hw, 21, &value) != MELL_SUCCESS || value != 0xFFFF) return false;
    if (mell_phy_slot_read(hw, 10, &value) != MELL_SUCCESS) return false;
    return (value & 0xFF) == 0xFF;
}

bool mell_get_laa_state_dromi(mell_hw* hw) {
    MELL_DEBUGFUNC();
    return hw->mac.type == mell_dromi && hw->device_specific.dromi.local_address_present != 0;
}

void mell_set_laa_state_dromi(mell_hw* hw, bool state) {
    MELL_DEBUGFUNC();
    if (hw->mac.type != mell_dromi) return;
    hw->device_specific.dromi.local_address_present = state ? 1 : 0;
    if (state) static_cast<void>(mell_rar_set(hw, hw->mac.addr, hw->mac.rar_entry_count - 1u));
}

// ---- PHY power ----

mell_result mell_set_d0_lplu_state_dromi(mell_hw* hw, bool active) {
    MELL_DEBUGFUNC();
    if (hw->phy.ops.read_reg == nullptr) return MELL_SUCCESS;
    uint16_t data = 0;
    mell_result ret = mell_phy_slot_read(hw, kDromiPhyRegLplu, &data);
    if (ret != MELL_SUCCESS) return ret;
    if (active) {
        ret = mell_phy_slot_write(hw, kDromiPhyRegLplu, data | kDromiLpluBit);
        if (ret != MELL_SUCCESS) return ret;
        return mell_phy_slot_modify(hw, kDromiPhyRegGearSlip, kDromiGearSlipBit, 0);
    }
    static_cast<void>(mell_phy_slot_write(hw, kDromiPhyRegLplu, data & ~kDromiLpluBit));
    if (hw->phy.gear_slip == 1) return mell_phy_slot_modify(hw, kDromiPhyRegGearSlip, 0, kDromiGearSlipBit);
    if (hw->phy.gear_slip == 2) return mell_phy_slot_modify(hw, kDromiPhyRegGearSlip, kDromiGearSlipBit, 0);
    return MELL_SUCCESS;
}

mell_result mell_set_d0_lplu_state_kesso(mell_hw* hw, bool active) {
    MELL_DEBUGFUNC();
    DromiModify(hw, kDromiPhyOemBits, active ? 0 : kDromiOemD0Lplu, active ? kDromiOemD0Lplu : 0);
    return MELL_SUCCESS;
}

mell_result mell_set_d3_lplu_state_kesso(mell_hw* hw, bool active) {
    MELL_DEBUGFUNC();
    const uint16_t advertised = hw->phy.autoneg_advertised;
    if (!active) {
        DromiModify(hw, kDromiPhyOemBits, kDromiOemD3Lplu, 0);
    } else if (advertised == 0x2F || advertised == 0x0F || advertised == 0x03) {
        DromiModify(hw, kDromiPhyOemBits, 0, kDromiOemD3Lplu);
    }
    return MELL_SUCCESS;
}

void mell_power_down_phy_copper_dromi(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (hw->phy.ops.check_reset_block == nullptr) return;
    if (hw->mac.ops.check_mng_mode != nullptr && hw->mac.ops.check_mng_mode(hw)) return;
    if (hw->phy.ops.check_reset_block(hw) != MELL_SUCCESS) return;
    mell_power_down_phy_copper(hw);
}

mell_result mell_get_cfg_done_dromi(mell_hw* hw) {
    MELL_DEBUGFUNC();
    for (uint32_t i = 0; i < 100; ++i) {
        if ((mell_read_reg(hw, kDromiMngEepromControl) & kDromiCfgDone) != 0) return MELL_SUCCESS;
        mell_msec_delay(1);
    }
    mell_debug(__func__, "MNG configuration cycle has not completed.\n");
    return MELL_ERR_RESET;
}

// ---- NVM ----

void mell_validate_nvm_bits_dromi(mell_hw* hw, uint16_t offset, uint16_t words, uint16_t* data) {
    MELL_DEBUGFUNC();
    if (uint16_t* word = DromiWordIn(offset, words, data, kDromiNvmInitControl3); word != nullptr) {
        *word |= kDromiNvmInitControl3Set;
    }
    if (uint16_t* word = DromiWordIn(offset, words, data, kDromiNvmWord1B); word != nullptr) {
        *word &= static_cast<uint16_t>(~(hw->mac.type == mell_kesso ? kDromiNvmWord1BKessoClear : kDromiNvmWord1BClear));
    }
    if (DromiSinglePort(hw) && hw->nvm.type == mell_nvm_flash_hw) {
        if (uint16_t* word = DromiWordIn(offset, words, data, kDromiNvmWord4A); word != nullptr) {
            *word &= static_cast<uint16_t>(~kDromiNvmWord4AClear);
        }
    }
}

mell_result mell_write_nvm_dromi(mell_hw* hw, uint16_t offset, uint16_t words, uint16_t* data) {
    MELL_DEBUGFUNC();
    if (data == nullptr) return MELL_ERR_NVM;
    std::vector<uint16_t> copy(data, data + words);
    mell_validate_nvm_bits_dromi(hw, offset, words, copy.data());
    if (hw->mac.type == mell_nuvet || DromiKessoClass(hw)) {
        return mell_write_nvm_eewr_dromi(hw, offset, words, copy.data());
    }
    if (DromiTwoPort(hw)) return mell_write_nvm_spi(hw, offset, words, copy.data());
    return MELL_ERR_NVM;
}

mell_result mell_write_nvm_eewr_dromi(mell_hw* hw, uint16_t offset, uint16_t words, uint16_t* data) {
    MELL_DEBUGFUNC();
    if (offset >= hw->nvm.word_size || words == 0 || words > hw->nvm.word_size - offset) {
        mell_debug(__func__, "nvm parameter(s) out of bounds\n");
        return MELL_ERR_NVM;
    }
    for (uint32_t i = 0; i < words; ++i) {
        mell_result ret = mell_poll_eerd_eewr_done(hw, 1);
        if (ret != MELL_SUCCESS) return ret;
        mell_write_reg(hw, MELL_EEWR,
                       (offset + i) << MELL_NVM_RW_ADDR_SHIFT | static_cast<uint32_t>(data[i]) << MELL_NVM_RW_DATA_SHIFT |
                           MELL_NVM_RW_START);
        ret = mell_poll_eerd_eewr_done(hw, 1);
        if (ret != MELL_SUCCESS) return ret;
    }
    return MELL_SUCCESS;
}

mell_result mell_update_nvm_checksum_dromi(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_result ret = mell_update_nvm_checksum_generic(hw);
    if (ret != MELL_SUCCESS) return ret;
    if (hw->nvm.type != mell_nvm_flash_hw) return MELL_SUCCESS;
    if (DromiWaitFlashUpdate(hw) != MELL_SUCCESS) return MELL_ERR_NVM;
    // A flash whose write opcode needs it gets a firmware reset before the commit.
    if (((mell_read_reg(hw, kDromiFlashOpcode) >> 8) & 0xFF) == kDromiFlashOpcodeNeedsReset) {
        mell_write_reg(hw, MELL_HICR, MELL_HICR_FW_RESET_ENABLE);
        mell_write_flush(hw);
        mell_write_reg(hw, MELL_HICR, MELL_HICR_FW_RESET);
    }
    mell_write_reg(hw, kDromiEecd, mell_read_reg(hw, kDromiEecd) | kDromiEecdFlashUpdate);
    ret = DromiWaitFlashUpdate(hw);
    return ret;
}

mell_result mell_fix_nvm_checksum_dromi(mell_hw* hw) {
    MELL_DEBUGFUNC();
    uint16_t word = 0;
    if (DromiReadNvmWord(hw, kDromiNvmCompatibility, &word) != MELL_SUCCESS || (word & 0x10) != 0) {
        return MELL_SUCCESS;
    }
    mell_result ret = DromiReadNvmWord(hw, kDromiNvmFutureInit, &word);
    if (ret != MELL_SUCCESS || (word & 0x8000) != 0) return ret;
    word |= 0x8000;
    ret = hw->nvm.ops.write(hw, kDromiNvmFutureInit, 1, &word);
    if (ret != MELL_SUCCESS) return ret;
    return hw->nvm.ops.update_checksum(hw);
}

mell_result mell_validate_nvm_checksum_dromi(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (hw->nvm.type == mell_nvm_flash_hw) static_cast<void>(mell_fix_nvm_checksum_dromi(hw));
    return mell_validate_nvm_checksum_generic(hw);
}

mell_result mell_valid_led_default_dromi(mell_hw* hw, uint16_t* data) {
    MELL_DEBUGFUNC();
    if (DromiReadNvmWord(hw, kDromiNvmLedWord, data) != MELL_SUCCESS) *data = 0xFFFF;
    if (DromiSinglePort(hw)) {
        if (*data == kDromiLedSingleBad) *data = kDromiLedSingleDefault;
    } else if (*data == 0 || *data == 0xFFFF) {
        *data = MELL_LED_DEFAULT;
    }
    return MELL_SUCCESS;
}
