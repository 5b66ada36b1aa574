// The chipset-LAN group's PHY workarounds, link check and power management. Sequences of several
// PHY or EMI accesses hold the PHY flag (the phy acquire and release slots) and use the locked
// register slots; the plain slots and the plain interconnect functions take the flag per access.
#include "mell_mokv_phy.h"

#include "kopdeviceids.h"
#include "mell_api.h"
#include "mell_link.h"
#include "mell_osdep.h"
#include "mell_phy.h"
#include "mell_phy_link.h"
#include "mell_phy_ops.h"

namespace {

// ---- MAC registers ----

constexpr uint32_t kMokvWaCtrl = 0x00000;
constexpr uint32_t kMokvWaStrap = 0x0000C;
constexpr uint32_t kMokvWaFextnvm6 = 0x00010;  // feature register 6
constexpr uint32_t kMokvWaCtrlExt = 0x00018;
constexpr uint32_t kMokvWaFextnvm4 = 0x00024;  // feature register 4
constexpr uint32_t kMokvWaFextnvm = 0x00028;   // feature register
constexpr uint32_t kMokvWaFextnvm3 = 0x0003C;  // feature register 3
constexpr uint32_t kMokvWaObffCtrl = 0x000F0;
constexpr uint32_t kMokvWaObffThreshold = 0x000F4;
constexpr uint32_t kMokvWaLtr = 0x000F8;
constexpr uint32_t kMokvWaRctl = 0x00100;
constexpr uint32_t kMokvWaTipg = 0x00410;
constexpr uint32_t kMokvWaLedctl = 0x00E00;
constexpr uint32_t kMokvWaExtcnfSize = 0x00F08;
constexpr uint32_t kMokvWaPhyCtrl = 0x00F10;
constexpr uint32_t kMokvWaAnalogConfig = 0x00F18;
constexpr uint32_t kMokvWaPba = 0x01000;
constexpr uint32_t kMokvWaFwsm = 0x05B54;
constexpr uint32_t kMokvWaDmaClock = 0x05F04;
constexpr uint32_t kMokvWaRxDaCrc = 0x05F50;  // one dword per receive-address entry

constexpr uint32_t kMokvWaFwsmFwValid = 0x8000;
constexpr uint32_t kMokvWaCtrlExtForceSmbus = 0x800;
constexpr uint32_t kMokvWaCtrlExtLpcd = 0x4;  // LANPHYPC done
constexpr uint32_t kMokvWaExtcnfLcdWriteEnable = 0x1;
constexpr uint32_t kMokvWaExtcnfOemWriteEnable = 0x8;
constexpr uint32_t kMokvWaExtcnfGatePhyCfg = 0x80;
constexpr uint32_t kMokvWaFextnvmSwConfig = 0x1;        // two first-generation devices
constexpr uint32_t kMokvWaFextnvmSwConfigOthers = 0x08000000;

// ---- PHY registers of the rulo family: page << 5 | register (registers above 31 carry their high
// bits from bit 21, as the rulo slots take them) ----

constexpr uint32_t MokvWaReg(uint32_t page, uint32_t reg) { return (page << 5) | (reg & 0x1F) | ((reg & ~0x1Fu) << 16); }

// Worked through the macro: page 768 shifted left by 5 is 0x6000 and register 25 is 0x19, so this
// constant is 0x6019.
constexpr uint32_t kMokvWaOemBits = MokvWaReg(768, 25);
constexpr uint32_t kMokvWaSmbusAddr = MokvWaReg(768, 26);
constexpr uint32_t kMokvWaLedConfig = MokvWaReg(768, 30);
constexpr uint32_t kMokvWaZeltModeCtrl = MokvWaReg(769, 16);
constexpr uint32_t kMokvWaPortGenCfg = MokvWaReg(769, 17);
constexpr uint32_t kMokvWaRxPathCtrl = MokvWaReg(769, 20);
constexpr uint32_t kMokvWaSmbusCtrl = MokvWaReg(769, 23);
constexpr uint32_t kMokvWaPreambleCtrl = MokvWaReg(769, 25);
constexpr uint32_t kMokvWaSleepCtrl = MokvWaReg(769, 28);
constexpr uint32_t kMokvWaZeltFifoCtrl = MokvWaReg(770, 16);
constexpr uint32_t kMokvWaPmCtrl = MokvWaReg(770, 17);
constexpr uint32_t kMokvWaInbandCtrl = MokvWaReg(770, 18);
constexpr uint32_t kMokvWaZeltDiag = MokvWaReg(770, 19);
constexpr uint32_t kMokvWaLpiGpioCtrl = MokvWaReg(772, 18);
constexpr uint32_t kMokvWaLpiCtrl = MokvWaReg(772, 20);
constexpr uint32_t kMokvWaMemoryPower = MokvWaReg(772, 26);
constexpr uint32_t kMokvWaPllClockGate = MokvWaReg(772, 28);
constexpr uint32_t kMokvWaClockConfig = MokvWaReg(772, 29);
constexpr uint32_t kMokvWaVregCtrl = MokvWaReg(776, 18);
constexpr uint32_t kMokvWaTxPtrGap = MokvWaReg(776, 20);
constexpr uint32_t kMokvWaTxFifoCtrl = MokvWaReg(776, 23);
// The one register here above 31. 70 splits into a low part of 6 and a high part of 0x40; the page
// gives 0x6400, the low part makes it 0x6406, and the high part moved up by 16 gives 0x406406.
constexpr uint32_t kMokvWaProxyCtrl = MokvWaReg(800, 70);

// EMI window: the address through PHY register 16, the data through 17.
constexpr uint32_t kMokvWaEmiAddr = 16;
// The same two register numbers are used in two ways: with the flag held by the EMI helpers, and
// through the plain slots for the merro pairs. In both cases the address has to be written before
// the data.
constexpr uint32_t kMokvWaEmiData = 17;

// Interconnect registers.
constexpr uint32_t kMokvWaZeltRegCtrl = 1;
constexpr uint32_t kMokvWaZeltRegDiag = 3;
constexpr uint32_t kMokvWaZeltRegTimeouts = 4;
constexpr uint32_t kMokvWaZeltRegK1Config = 7;
constexpr uint32_t kMokvWaZeltRegInband = 9;
constexpr uint32_t kMokvWaZeltRegHalfDuplex = 16;
constexpr uint16_t kMokvWaZeltK1Enable = 0x2;
constexpr uint16_t kMokvWaZeltDiagNelpbk = 0x1000;


constexpr uint32_t kMokvWaCtrlOverride = 0x10000;   // LANPHYPC override
constexpr uint32_t kMokvWaCtrlValue = 0x20000;      // LANPHYPC value
constexpr uint32_t kMokvWaCtrlPhyReset = 0x80000000;
constexpr uint32_t kMokvWaCtrlSpeedMask = 0x300;
constexpr uint32_t kMokvWaCtrlForceSpeed = 0x800;
constexpr uint32_t kMokvWaCtrlExtSpeedBypass = 0x8000;
constexpr uint32_t kMokvWaStatusFullDuplex = 0x1;
constexpr uint32_t kMokvWaStatusSpeed100 = 0x40;
constexpr uint32_t kMokvWaStatusSpeed1000 = 0x80;
constexpr uint32_t kMokvWaRctlStripCrc = 0x04000000;
constexpr uint32_t kMokvWaCounterMask = 0x0C000000;
constexpr uint32_t kMokvWaCounter50ms = 0x08000000;
constexpr uint32_t kMokvWaPhyCtrlGbeDisable = 0x40;
constexpr uint32_t kMokvWaPhyCtrlNoD0GbeDisable = 0x8;
constexpr uint32_t kMokvWaPhyCtrlD0Lplu = 0x2;
constexpr uint32_t kMokvWaPhyCtrlNoD0Lplu = 0x4;
constexpr uint16_t kMokvWaOemLplu = 0x4;
constexpr uint16_t kMokvWaOemGbeDisable = 0x40;
constexpr uint16_t kMokvWaOemRestartAn = 0x400;
constexpr uint16_t kMokvWaId = 0xFFFF;  // a register that reads all ones: nobody answered

// The two address tables and the value table are read in parallel by index, and the loop that
// walks them counts to a literal 12, so an entry added to one must be added to all three and to
// the loop.
constexpr uint16_t kMokvWaTuningAddrsB[12] = {0x2C09, 0x2C0F, 0x2C15, 0x2C2F, 0x2C31, 0x2C33,
                                               0x2C35, 0x2C37, 0x2C39, 0x2C3B, 0x2C3D, 0x2C69};
constexpr uint16_t kMokvWaTuningAddrs[12] = {0xAA08, 0xAA0E, 0xAA14, 0xAA2E, 0xAA30, 0xAA32,
                                              0xAA34, 0xAA36, 0xAA38, 0xAA3A, 0xAA3C, 0xAA68};
constexpr uint16_t kMokvWaTuningValues[12] = {1, 1, 1, 1, 7, 1, 7, 1, 7, 1, 7, 0};

// The merro PHY's interconnect pairs of chip revision 2 (address register 16, data register 17).
constexpr uint16_t kMokvWaMerroPairs[10][2] = {{0x8823, 0x0018}, {0x8824, 0x0016}, {0x8825, 0x001A},
                                                {0x888C, 0x0007}, {0x888D, 0x0007}, {0x888E, 0x0007},
                                                {0x8827, 0x0001}, {0x8835, 0x0001}, {0x8834, 0x0001},
                                                {0x8833, 0x0002}};

uint32_t MokvWaType(const mell_hw* hw) { return hw->mac.type; }
// Inclusive range test on the MAC type. Like the other comparisons of types in this code, it
// depends on the enumeration being ordered by generation.
bool MokvWaGen6(const mell_hw* hw) { return hw->mac.type >= mell_gorm_wob && hw->mac.type <= mell_gorm_pirl; }

// Read from the register at each call and not cached. The answer decides whether the driver does
// steps that are left alone while firmware is running, such as clearing forced SMBus mode.
bool MokvWaFwValid(mell_hw* hw) { return (mell_read_reg(hw, kMokvWaFwsm) & kMokvWaFwsmFwValid) != 0; }

// A device gets a role when its table row exists, belongs to module 0 and has at least one of the
// asked bits. An unknown device id gives false, so workarounds tied to a role are skipped for it.
bool MokvWaHasRole(const mell_hw* hw, uint32_t role) {
    const KOP_DEVICE_ID_ROW* row = KopFindDeviceIdRow(KOP_MAKER_VENDOR_ID, hw->device_id);
    return row != nullptr && row->Module == 0 && (row->TambRoles & role) != 0;
}

// Any result other than success counts as blocked, so an error from the check also holds resets
// back.
bool MokvWaResetBlocked(mell_hw* hw) { return mell_check_reset_block(hw) != MELL_SUCCESS; }

mell_result MokvWaReadLocked(mell_hw* hw, uint32_t offset, uint16_t* data) {
    // Drivers for some PHYs may leave the slot empty. That is reported as a PHY error and the
    // caller's data stays untouched.
    if (hw->phy.ops.read_reg_locked == nullptr) return MELL_ERR_PHY;
    return hw->phy.ops.read_reg_locked(hw, offset, data);
}

mell_result MokvWaWriteLocked(mell_hw* hw, uint32_t offset, uint16_t data) {
    if (hw->phy.ops.write_reg_locked == nullptr) return MELL_ERR_PHY;
    return hw->phy.ops.write_reg_locked(hw, offset, data);
}

// Read, clear and set bits, write back, with the flag held; the first error ends it.
mell_result MokvWaModifyLocked(mell_hw* hw, uint32_t offset, uint16_t clear, uint16_t set) {
    uint16_t value = 0;
    mell_result ret = MokvWaReadLocked(hw, offset, &value);
    if (ret != MELL_SUCCESS) return ret;
    // Bits are cleared before they are set, so a field can be replaced by passing its whole mask
    // as clear and the new value as set: clear 0x7FF with set 250 leaves the upper five bits alone
    // and puts 250 in the field. The cast brings the promoted int back to 16 bits.
    return MokvWaWriteLocked(hw, offset, static_cast<uint16_t>((value & ~clear) | set));
}

// Read (its error not checked), clear and set bits, write back through the plain slots.
mell_result MokvWaModifyUnchecked(mell_hw* hw, uint32_t offset, uint16_t clear, uint16_t set) {
    uint16_t value = 0;
    static_cast<void>(mell_read_phy_reg(hw, offset, &value));
    // The result is that of the write alone, which lets a chain of these calls stop at the first
    // failed write.
    return mell_write_phy_reg(hw, offset, static_cast<uint16_t>((value & ~clear) | set));
}

// Interconnect twin of the helper above. The read and the write each take the flag for themselves,
// so this must be called without the flag held.
mell_result MokvWaZeltModifyUnchecked(mell_hw* hw, uint32_t offset, uint16_t clear, uint16_t set) {
    uint16_t value = 0;
    static_cast<void>(mell_read_zelt_reg_generic(hw, offset, &value));
    return mell_write_zelt_reg_generic(hw, offset, static_cast<uint16_t>((value & ~clear) | set));
}

// MAC registers need no PHY flag. Where a bit is in both masks it ends up set, because the
// clearing comes first.
void MokvWaRegModify(mell_hw* hw, uint32_t offset, uint32_t clear, uint32_t set) {
    mell_write_reg(hw, offset, (mell_read_reg(hw, offset) & ~clear) | set);
}

}  // namespace

// ---- EMI ----

mell_result __mell_access_emi_reg_locked(mell_hw* hw, uint16_t address, uint16_t* data, bool read) {
    MELL_DEBUGFUNC();
    // Two steps, address and then data, which belong together: an access by someone else in
    // between could move the window to another address. The caller therefore has to hold the flag
    // across the call. If the address write fails, the data register is not touched.
    mell_result ret = MokvWaWriteLocked(hw, kMokvWaEmiAddr, address);
    if (ret != MELL_SUCCESS) return ret;
    return read ? MokvWaReadLocked(hw, kMokvWaEmiData, data) : MokvWaWriteLocked(hw, kMokvWaEmiData, *data);
}

mell_result mell_read_emi_reg_locked(mell_hw* hw, uint16_t addr, uint16_t* data) {
    MELL_DEBUGFUNC();
    return __mell_access_emi_reg_locked(hw, addr, data, true);
}

// The data is passed on by the address of the local parameter, because the shared helper takes a
// pointer for both directions.
mell_result mell_write_emi_reg_locked(mell_hw* hw, uint16_t addr, uint16_t data) {
    MELL_DEBUGFUNC();
    return __mell_access_emi_reg_locked(hw, addr, &data, false);
}

void mell_write_emi_tuning_gormlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // PHY types ordered before merro_b have no tuning table and are left alone. The caller must
    // hold the flag.
    if (hw->phy.type < mell_phy_merro_b) return;
    const uint16_t* addrs = hw->phy.type == mell_phy_merro_b ? kMokvWaTuningAddrsB : kMokvWaTuningAddrs;
    // Each entry is tried even if an earlier one failed, and no error reaches the caller. Entry 4,
    // for example, writes 7 to 0x2C31 on merro_b and to 0xAA30 on the later types.
    for (int i = 0; i < 12; ++i) static_cast<void>(mell_write_emi_reg_locked(hw, addrs[i], kMokvWaTuningValues[i]));
}

// ---- first use, gating and resets ----

bool mell_phy_reachable_gormlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // Must be entered with the flag held, and the caller releases it afterwards whatever the
    // answer. On the older types the flag is given up and taken again on the way, so nothing read
    // before the call should be relied on after it.
    uint16_t value = 0;
    uint32_t id = 0;
    mell_result ret = MELL_SUCCESS;
    // Registers 2 and 3 are the standard PHY identifier pair. A failed read or all ones in either
    // one uses up an attempt, and there are two attempts.
    for (int attempt = 0; attempt < 2; ++attempt) {
        ret = MokvWaReadLocked(hw, 2, &value);
        if (ret != MELL_SUCCESS || value == kMokvWaId) continue;
        id = static_cast<uint32_t>(value) << 16;
        ret = MokvWaReadLocked(hw, 3, &value);
        if (ret != MELL_SUCCESS || value == kMokvWaId) {
            // Drops the half already read, so that an identifier made of the upper word alone is
            // not compared or stored below.
            id = 0;
            continue;
        }
        // The low four bits are the revision and stay out of the identifier: words 0x1234 and
        // 0xABCD give the identifier 0x1234ABC0 and the revision 0xD.
        id |= value & 0xFFF0;
        break;
    }
    bool matched = false;
    // Once an identifier is known, another one does not count as reachable. With none known yet,
    // the first one that answers is adopted.
    if (hw->phy.id != 0) {
        matched = hw->phy.id == id;
    } else if (id != 0) {
        hw->phy.id = id;
        // A nonzero id means the loop ended through its break, so value still holds register 3 and
        // its low bits are the revision.
        hw->phy.revision = value & 0xF;
        matched = true;
    }
    if (!matched) {
        // From the sixth generation on there is no second way to ask: a PHY that did not identify
        // itself (all ones, or another identifier) is not reachable.
        if (hw->mac.type >= mell_gorm_wob) return false;
        // The slow-mode helper goes through the plain slots, which take the flag themselves, so it
        // has to be free here.
        mell_release_phy(hw);
        ret = mell_set_mdio_slow_mode_rulo(hw);
        if (ret == MELL_SUCCESS) ret = mell_get_phy_id(hw);
        // Taken back before the result is judged, because the caller's release follows on both
        // outcomes.
        static_cast<void>(mell_acquire_phy(hw));
        if (ret != MELL_SUCCESS) return false;
    }
    // The PHY answers and no firmware is using it, so forced SMBus mode is ended on both sides,
    // first in the PHY and then in the MAC.
    if (MokvWaGen6(hw) && !MokvWaFwValid(hw)) {
        static_cast<void>(MokvWaModifyLocked(hw, kMokvWaSmbusCtrl, 0x1, 0));
        MokvWaRegModify(hw, kMokvWaCtrlExt, kMokvWaCtrlExtForceSmbus, 0);
    }
    return true;
}

mell_result mell_set_mdio_slow_mode_rulo(mell_hw* hw) {
    MELL_DEBUGFUNC();
    uint16_t value = 0;
    // Plain slots, so the flag must not be held. If the read fails nothing is written, and the
    // other mode bits keep their values.
    mell_result ret = mell_read_phy_reg(hw, kMokvWaZeltModeCtrl, &value);
    if (ret != MELL_SUCCESS) return ret;
    return mell_write_phy_reg(hw, kMokvWaZeltModeCtrl, value | 0x400);
}

void mell_toggle_lanphypc_gorm_wob(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // The counter field is set before the line is touched, so that it is already in force when the
    // PHY's power is cycled.
    MokvWaRegModify(hw, kMokvWaFextnvm3, kMokvWaCounterMask, kMokvWaCounter50ms);
    uint32_t ctrl = mell_read_reg(hw, kMokvWaCtrl);
    // With the override on and the value bit off, software drives the line low. The same ctrl
    // value is used again below to take the override away.
    ctrl = (ctrl | kMokvWaCtrlOverride) & ~kMokvWaCtrlValue;
    mell_write_reg(hw, kMokvWaCtrl, ctrl);
    mell_write_flush(hw);
    // The flush before this delay makes the write reach the device first, so the line really is
    // low for the full millisecond.
    mell_usec_delay(1000);
    mell_write_reg(hw, kMokvWaCtrl, ctrl & ~kMokvWaCtrlOverride);
    mell_write_flush(hw);
    // Types before mell_gorm_wob are given a fixed 50 ms to come back, with no done bit polled.
    if (hw->mac.type < mell_gorm_wob) {
        mell_msec_delay(50);
        return;
    }
    // Up to 21 polls of 5 ms, about 105 ms at most, ending early once the done bit shows. Running
    // out is not reported here; the caller finds out by asking the PHY for its identifier again.
    for (int poll = 0; poll < 21; ++poll) {
        mell_msec_delay(5);
        if ((mell_read_reg(hw, kMokvWaCtrlExt) & kMokvWaCtrlExtLpcd) != 0) break;
    }
    mell_msec_delay(30);
}

mell_result mell_init_phy_workarounds_gormlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    const uint32_t type = MokvWaType(hw);
    // Sampled once at the start, so the decisions below agree with each other even if the firmware
    // state changes during the flow.
    const bool fw_valid = MokvWaFwValid(hw);
    // Gated before the PHY is touched, so that the hardware's own configuration does not run into
    // the steps below. For mell_gormblan without firmware it is opened again at the end.
    mell_gate_hw_phy_config_mokvlan(hw, true);

    mell_result ret = mell_acquire_phy(hw);
    if (ret != MELL_SUCCESS) {
        mell_debug(__func__, "Failed to initialize PHY flow\n");
    } else {
        // reached says that no toggle of the power line is needed. mell_gormlan does not set it
        // and is decided by the firmware state in the test further down.
        bool reached = false;
        if (type >= mell_gorm_wob) {
            reached = mell_phy_reachable_gormlan(hw);
            if (!reached) {
                // A PHY that does not answer may have been left in SMBus mode. The MAC is forced
                // into the same mode before the toggle, so that both sides leave it together.
                MokvWaRegModify(hw, kMokvWaCtrlExt, 0, kMokvWaCtrlExtForceSmbus);
                mell_msec_delay(50);
            }
        } else if (type == mell_gormblan) {
            reached = mell_phy_reachable_gormlan(hw);
        } else if (type != mell_gormlan) {
            reached = true;  // the first generations need none of it
        }
        // mell_gormlan with valid firmware is spared the toggle; without firmware it is toggled
        // unasked. The other types come here only after failing to answer.
        if (!reached && !(type == mell_gormlan && fw_valid)) {
            if (MokvWaResetBlocked(hw)) {
                mell_debug(__func__, "Required LANPHYPC toggle blocked by ME\n");
                ret = MELL_ERR_PHY;
            } else {
                mell_toggle_lanphypc_gorm_wob(hw);
                // A second chance for the newer types. If the PHY is still silent after the
                // toggle, the MAC's forced SMBus mode is dropped and the PHY is asked once more;
                // failing that too makes the flow an error.
                if (type >= mell_gorm_wob && !mell_phy_reachable_gormlan(hw)) {
                    MokvWaRegModify(hw, kMokvWaCtrlExt, kMokvWaCtrlExtForceSmbus, 0);
                    if (!mell_phy_reachable_gormlan(hw)) ret = MELL_ERR_PHY;
                }
            }
        }
        // Done even if the PHY was found unreachable. Bit 12 is written back cleared only if it
        // was found set, and errors are ignored.
        if (type >= mell_gorm_wob && !fw_valid) {
            mell_msec_delay(1);
            uint16_t lpi = 0;
            if (MokvWaReadLocked(hw, kMokvWaLpiCtrl, &lpi) == MELL_SUCCESS && (lpi & 0x1000) != 0) {
                static_cast<void>(MokvWaWriteLocked(hw, kMokvWaLpiCtrl, lpi & ~0x1000));
            }
        }
        mell_release_phy(hw);
        // A blocked reset at this point is not an error: the reset is skipped and the flow still
        // reports success.
        if (ret == MELL_SUCCESS && !MokvWaResetBlocked(hw)) {
            ret = mell_phy_hw_reset_generic(hw);
            // Asked again after the reset, so a block that is in force by then becomes the answer
            // of the whole flow.
            if (ret == MELL_SUCCESS) ret = mell_check_reset_block(hw);
        }
    }
    // This runs on failure as well, including when the flag could not be taken, so that an error
    // does not leave the configuration gated.
    if (type == mell_gormblan && !fw_valid) {
        mell_msec_delay(10);
        mell_gate_hw_phy_config_mokvlan(hw, false);
    }
    return ret;
}

mell_result mell_post_phy_reset_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // Blocked means no reset could have been made, so there is nothing to set up again and success
    // is returned.
    if (MokvWaResetBlocked(hw)) return MELL_SUCCESS;
    mell_msec_delay(10);
    mell_result ret = MELL_SUCCESS;
    // The workarounds come before the NVM configuration below, so NVM entries for the same
    // registers have the last word. The first error ends the sequence.
    if (hw->mac.type == mell_gormlan) ret = mell_rulo_phy_workarounds_mokvlan(hw);
    if (hw->mac.type == mell_gormblan) ret = mell_xuv_phy_workarounds_mokvlan(hw);
    if (ret != MELL_SUCCESS) return ret;
    if (MokvWaHasRole(hw, KOP_TAMB_ROLE_PHY_TUNING)) {
        ret = mell_rulo_phy_tuning_workaround_mokvlan(hw);
        if (ret != MELL_SUCCESS) return ret;
    }
    if (hw->mac.type >= mell_gormlan) {
        uint16_t value = 0;
        ret = mell_read_phy_reg(hw, kMokvWaPortGenCfg, &value);
        // Clears bit 4 and leaves the rest of the register as it was.
        if (ret == MELL_SUCCESS) ret = mell_write_phy_reg(hw, kMokvWaPortGenCfg, value & ~0x10);
        if (ret != MELL_SUCCESS) return ret;
    }
    ret = mell_sw_lcd_config_mokvlan(hw);
    if (ret != MELL_SUCCESS) return ret;
    // The device is awake here, so the D0 meaning of the MAC's power bits is copied to the PHY.
    ret = mell_oem_bits_config_mokvlan(hw, true);
    // The remaining steps are for mell_gormblan; for the others the result of the OEM bits is the
    // answer.
    if (ret != MELL_SUCCESS || hw->mac.type != mell_gormblan) return ret;
    // Counterpart of the gating in mell_init_phy_workarounds_gormlan. With valid firmware the gate
    // is not touched here.
    if (!MokvWaFwValid(hw)) {
        mell_msec_delay(10);
        mell_gate_hw_phy_config_mokvlan(hw, false);
    }
    ret = mell_acquire_phy(hw);
    if (ret != MELL_SUCCESS) return ret;
    ret = mell_write_emi_reg_locked(hw, 0x4805, 0x1387);
    mell_release_phy(hw);
    return ret;
}

mell_result mell_rulo_phy_tuning_workaround_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // Four plain writes, each made only if the one before succeeded. The bare numbers follow the
    // same page and register form: 105 is page 3 register 9, and 94 is page 2 register 30.
    mell_result ret = mell_write_phy_reg(hw, kMokvWaPreambleCtrl, 0x4431);
    if (ret == MELL_SUCCESS) ret = mell_write_phy_reg(hw, kMokvWaZeltFifoCtrl, 0xA204);
    if (ret == MELL_SUCCESS) ret = mell_write_phy_reg(hw, 105, 0x66C0);
    if (ret == MELL_SUCCESS) ret = mell_write_phy_reg(hw, 94, 0xFFFF);
    return ret;
}

mell_result mell_rulo_phy_workarounds_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (hw->mac.type != mell_gormlan) return MELL_SUCCESS;
    const bool merro = hw->phy.type == mell_phy_merro;
    const bool rulo = hw->phy.type == mell_phy_rulo;
    const uint32_t chip = hw->revision_id;
    const uint32_t phy_rev = hw->phy.revision;
    // Needs chip revision 2 together with PHY revision 2 or 3. It guards both the interconnect
    // pairs and the double OEM write further down.
    const bool merro_rev2 = chip == 2 && merro && (phy_rev == 2 || phy_rev == 3);
    mell_result ret = MELL_SUCCESS;
    if (merro) {
        // Slow mode comes first, so that the merro accesses that follow already run in it.
        ret = mell_set_mdio_slow_mode_rulo(hw);
        if (ret != MELL_SUCCESS) return ret;
    }
    if (merro_rev2) {
        for (const auto& pair : kMokvWaMerroPairs) {
            // Address and then data for each pair. Errors are dropped, so a failing pair does not
            // keep the later ones from being written.
            static_cast<void>(mell_write_phy_reg(hw, 16, pair[0]));
            static_cast<void>(mell_write_phy_reg(hw, 17, pair[1]));
        }
    }
    // merro revision 2 on chip revision 2 gets both the pairs above and these writes, while merro
    // revision 3 gets the pairs alone.
    if ((merro && (phy_rev == 1 || phy_rev == 2)) || (rulo && phy_rev == 1)) {
        ret = mell_write_phy_reg(hw, kMokvWaPreambleCtrl, 0x4431);
        if (ret == MELL_SUCCESS) ret = mell_write_phy_reg(hw, kMokvWaZeltFifoCtrl, 0xA204);
        if (ret != MELL_SUCCESS) return ret;
    }
    if (rulo) {
        if (chip <= 2) {
            ret = mell_write_phy_reg(hw, 105, 0x66C0);
            if (ret == MELL_SUCCESS) ret = mell_write_phy_reg(hw, 94, 0xFFFF);
            if (ret != MELL_SUCCESS) return ret;
        }
        if (phy_rev < 2) {
            // The software reset comes before the write to register 0, as the reset would
            // otherwise undo it.
            static_cast<void>(mell_phy_sw_reset_generic(hw));
            static_cast<void>(mell_write_phy_reg(hw, 0, 0x3140));
        }
    }
    if (merro_rev2) {
        // 0x0400 is the restart bit with the gigabit-disable and LPLU bits at zero. It is written
        // twice, and the second write depends on the first succeeding.
        ret = mell_write_phy_reg(hw, kMokvWaOemBits, 0x0400);
        if (ret == MELL_SUCCESS) ret = mell_write_phy_reg(hw, kMokvWaOemBits, 0x0400);
        if (ret != MELL_SUCCESS) return ret;
    }
    ret = mell_acquire_phy(hw);
    if (ret != MELL_SUCCESS) return ret;
    // The page is selected through the raw MDIC access at address 1, with the flag held around it.
    // hw->phy.addr keeps the value 1 for later accesses.
    hw->phy.addr = 1;
    ret = mell_write_phy_reg_mdic(hw, MELL_PHY_REG_PAGE_31, 0);
    mell_release_phy(hw);
    if (ret != MELL_SUCCESS) return ret;

    // This takes the flag itself, which is why the function holds it in two separate stretches
    // around the call. It is told there is a link, whatever the actual state.
    ret = mell_k1_gig_workaround_rulo(hw, true);
    if (ret != MELL_SUCCESS) return ret;

    ret = mell_acquire_phy(hw);
    if (ret != MELL_SUCCESS) return ret;
    uint16_t value = 0;
    ret = MokvWaReadLocked(hw, kMokvWaPortGenCfg, &value);
    // Keeps the low byte and clears the upper one.
    if (ret == MELL_SUCCESS) ret = MokvWaWriteLocked(hw, kMokvWaPortGenCfg, value & 0xFF);
    if (ret == MELL_SUCCESS) ret = mell_write_emi_reg_locked(hw, 0x0887, 0x0034);
    mell_release_phy(hw);
    return ret;
}

mell_result mell_xuv_phy_workarounds_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (hw->mac.type != mell_gormblan) return MELL_SUCCESS;
    // Goes through the plain slots, so it has to come before the flag is taken for the two EMI
    // writes.
    mell_result ret = mell_set_mdio_slow_mode_rulo(hw);
    if (ret != MELL_SUCCESS) return ret;
    ret = mell_acquire_phy(hw);
    if (ret != MELL_SUCCESS) return ret;
    ret = mell_write_emi_reg_locked(hw, 0x084F, 0x0034);
    if (ret == MELL_SUCCESS) ret = mell_write_emi_reg_locked(hw, 0x2411, 0x0005);
    mell_release_phy(hw);
    return ret;
}

mell_result mell_rulo_phy_powerdown_workaround_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (hw->phy.type != mell_phy_merro || hw->revision_id >= 3) return MELL_SUCCESS;
    // 0x0444 combines restart (0x400), gigabit disable (0x40) and LPLU (0x4). It is written whole,
    // so the other bits of the register become zero. Chip revisions from 3 on do not need it.
    return mell_write_phy_reg(hw, kMokvWaOemBits, 0x0444);
}

void mell_rux3_phy_powerdown_workaround_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (hw->phy.type != mell_phy_rux_3) return;
    // Two rounds at most. A PHY reset separates them if the mode did not stick, and the second
    // round ends the loop whether or not it did.
    for (int round = 0; round < 2; ++round) {
        MokvWaRegModify(hw, kMokvWaPhyCtrl, 0, kMokvWaPhyCtrlGbeDisable | kMokvWaPhyCtrlNoD0GbeDisable);
        if (hw->mac.type == mell_mokvlan) mell_gig_downshift_workaround_mokvlan(hw);
        uint16_t value = 0;
        static_cast<void>(mell_read_phy_reg(hw, kMokvWaVregCtrl, &value));
        // Replaces the two-bit field at bits 8 and 9 by 2. The register is read back afterwards,
        // because the write alone does not show that the PHY took the value.
        value = static_cast<uint16_t>((value & ~0x300) | 0x200);
        static_cast<void>(mell_write_phy_reg(hw, kMokvWaVregCtrl, value));
        static_cast<void>(mell_read_phy_reg(hw, kMokvWaVregCtrl, &value));
        if ((value & 0x300) == 0x200 || round == 1) break;
        MokvWaRegModify(hw, kMokvWaCtrl, 0, kMokvWaCtrlPhyReset);
    }
}

// ---- configuration from the NVM ----

mell_result mell_write_smbus_addr(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // The flag must be held by the caller, since the PHY register is read and written through the
    // locked slots.
    const uint32_t strap = mell_read_reg(hw, kMokvWaStrap);
    uint16_t value = 0;
    mell_result ret = MokvWaReadLocked(hw, kMokvWaSmbusAddr, &value);
    if (ret != MELL_SUCCESS) return ret;
    // The kept bits leave 0 to 7 and 9 cleared, so an old address does not mix with the new one.
    value &= 0xFD00;  // bits 8 and 10-15
    // The address comes from strap bits 17 to 23. A strap of 0x00880000 gives 0x44, and with the
    // two bits set below the low part of the value is 0x2C4.
    value |= static_cast<uint16_t>((strap >> 17) & 0x7F);
    value |= 0x80 | 0x200;
    if (hw->phy.type == mell_phy_merro_c) {
        const uint32_t frequency = (strap >> 12) & 0x3;
        // The strap counts from 1 while the PHY field counts from 0 and is split over bits 8 and
        // 12: 1 clears both, 2 sets bit 8, 3 sets bit 12. For 0 both bits stay as they were read,
        // and the address is still written.
        if (frequency == 0) {
            mell_debug(__func__, "Unsupported SMB frequency in PHY\n");
        } else {
            value &= ~0x1100;
            value |= static_cast<uint16_t>(((frequency - 1) & 1) << 8);
            value |= static_cast<uint16_t>((((frequency - 1) >> 1) & 1) << 12);
        }
    }
    return MokvWaWriteLocked(hw, kMokvWaSmbusAddr, value);
}

mell_result mell_sw_lcd_config_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    const uint32_t type = hw->mac.type;
    // Of the first generation only mell_mokvlan with the rux_3 PHY qualifies. Other devices
    // succeed without any access.
    const bool applies = (type == mell_mokvlan && hw->phy.type == mell_phy_rux_3) ||
                         (type >= mell_gormlan && type <= mell_gorm_pirl);
    if (!applies) return MELL_SUCCESS;
    const uint32_t mask = MokvWaHasRole(hw, KOP_TAMB_ROLE_SW_CONFIG_BIT0) ? kMokvWaFextnvmSwConfig
                                                                         : kMokvWaFextnvmSwConfigOthers;
    mell_result ret = mell_acquire_phy(hw);
    if (ret != MELL_SUCCESS) return ret;
    // The loop runs once; it gives every early exit the same path to the release below. A break
    // without an error in ret means there was nothing to do.
    do {
        if ((mell_read_reg(hw, kMokvWaFextnvm) & mask) == 0) break;
        const uint32_t extcnf = mell_read_reg(hw, MELL_EXTCNF_CTRL);
        // On the types before mell_gormblan this bit means that the hardware writes the PHY
        // configuration itself, so software keeps out.
        if (type < mell_gormblan && (extcnf & kMokvWaExtcnfLcdWriteEnable) != 0) break;
        // The number of entries, each two NVM words long. Zero ends the work before the SMBus
        // address and the LED setting as well.
        const uint32_t count = (mell_read_reg(hw, kMokvWaExtcnfSize) >> 16) & 0xFF;
        if (count == 0) break;
        // mell_gormblan and later get these two writes unconditionally, and mell_gormlan only
        // while the hardware's OEM write is off.
        if (type >= mell_gormblan || (type == mell_gormlan && (extcnf & kMokvWaExtcnfOemWriteEnable) == 0)) {
            ret = mell_write_smbus_addr(hw);
            if (ret != MELL_SUCCESS) break;
            ret = mell_write_phy_reg_rulo_locked(hw, kMokvWaLedConfig,
                                                 static_cast<uint16_t>(mell_read_reg(hw, kMokvWaLedctl)));
            if (ret != MELL_SUCCESS) break;
        }
        // The pointer in bits 16 to 27 counts dwords and the NVM is read in words, hence the
        // doubling. With extcnf 0x00400000 the base is 0x80, and entry 3 has its data at 0x86 and
        // its register at 0x87.
        const uint32_t base = ((extcnf >> 16) & 0xFFF) << 1;
        uint32_t page = 0;
        for (uint32_t i = 0; i < count; ++i) {
            uint16_t data = 0, reg = 0;
            // The slot is tested before the first read of each entry, which also covers the second
            // read below.
            ret = hw->nvm.ops.read == nullptr ? MELL_ERR_NVM
                                              : hw->nvm.ops.read(hw, static_cast<uint16_t>(base + 2 * i), 1, &data);
            if (ret != MELL_SUCCESS) break;
            ret = hw->nvm.ops.read(hw, static_cast<uint16_t>(base + 2 * i + 1), 1, &reg);
            if (ret != MELL_SUCCESS) break;
            if (reg == MELL_PHY_REG_PAGE_31) {
                // An entry naming the page register is not written to the PHY. Its data is
                // remembered and applied to the entries after it, so their order in the NVM
                // matters.
                page = data;
                continue;
            }
            // The page is combined without a shift, so the NVM must hold it already placed above
            // the register bits. Entries before any page entry go to page 0.
            ret = MokvWaWriteLocked(hw, (reg & MELL_MAX_PHY_REG_ADDRESS) | page, data);
            if (ret != MELL_SUCCESS) break;
        }
    } while (false);
    mell_release_phy(hw);
    return ret;
}

mell_result mell_oem_bits_config_mokvlan(mell_hw* hw, bool d0_state) {
    MELL_DEBUGFUNC();
    if (hw->mac.type < mell_gormlan) return MELL_SUCCESS;
    mell_result ret = mell_acquire_phy(hw);
    if (ret != MELL_SUCCESS) return ret;
    do {
        // With this bit set on mell_gormlan the hardware handles the OEM bits, and software leaves
        // them alone.
        if (hw->mac.type == mell_gormlan &&
            (mell_read_reg(hw, MELL_EXTCNF_CTRL) & kMokvWaExtcnfOemWriteEnable) != 0) {
            break;
        }
        if ((mell_read_reg(hw, kMokvWaFextnvm) & kMokvWaFextnvmSwConfigOthers) == 0) break;
        const uint32_t mac_reg = mell_read_reg(hw, kMokvWaPhyCtrl);
        uint16_t oem = 0;
        ret = MokvWaReadLocked(hw, kMokvWaOemBits, &oem);
        if (ret != MELL_SUCCESS) break;
        // Both bits are rebuilt from the MAC register, so one left over from the previous power
        // state does not survive.
        oem &= ~(kMokvWaOemGbeDisable | kMokvWaOemLplu);
        bool restart = true;
        if (d0_state) {
            if ((mac_reg & kMokvWaPhyCtrlGbeDisable) != 0) oem |= kMokvWaOemGbeDisable;
            if ((mac_reg & kMokvWaPhyCtrlD0Lplu) != 0) oem |= kMokvWaOemLplu;
        } else {
            // Outside D0 the general bits count as well as the non-D0 ones. With 0x0C in the MAC
            // register (both non-D0 bits), D0 leaves the two PHY bits clear, while sleep sets both
            // and gives 0x44.
            if ((mac_reg & (kMokvWaPhyCtrlGbeDisable | kMokvWaPhyCtrlNoD0GbeDisable)) != 0) oem |= kMokvWaOemGbeDisable;
            if ((mac_reg & (kMokvWaPhyCtrlD0Lplu | kMokvWaPhyCtrlNoD0Lplu)) != 0) oem |= kMokvWaOemLplu;
            // mell_gormlan is not restarted on the way to sleep; the suspend path follows this
            // call with a full PHY reset for it.
            restart = hw->mac.type != mell_gormlan;
        }
        // Restarting drops the link, so it is left out while resets are blocked. The other bits
        // are written all the same.
        if (restart && !MokvWaResetBlocked(hw)) oem |= kMokvWaOemRestartAn;
        ret = MokvWaWriteLocked(hw, kMokvWaOemBits, oem);
    } while (false);
    mell_release_phy(hw);
    return ret;
}

// ---- K1 ----

mell_result mell_configure_k1_mokvlan(mell_hw* hw, bool k1_enable) {
    MELL_DEBUGFUNC();
    uint16_t k1 = 0;
    // Uses the locked interconnect functions, so the caller must hold the flag. An error in the
    // read or the write returns before the MAC registers are disturbed.
    mell_result ret = mell_read_zelt_reg_locked(hw, kMokvWaZeltRegK1Config, &k1);
    if (ret != MELL_SUCCESS) return ret;
    k1 = k1_enable ? (k1 | kMokvWaZeltK1Enable) : (k1 & ~kMokvWaZeltK1Enable);
    ret = mell_write_zelt_reg_locked(hw, kMokvWaZeltRegK1Config, k1);
    if (ret != MELL_SUCCESS) return ret;
    mell_usec_delay(20);
    // Both registers are saved before either is changed, so the restore below brings back exactly
    // what was there.
    const uint32_t ctrl_ext = mell_read_reg(hw, kMokvWaCtrlExt);
    const uint32_t ctrl = mell_read_reg(hw, kMokvWaCtrl);
    // The speed is forced for a moment with its bits at zero and the bypass on, then both
    // registers are put back. The flushes make each state reach the device before its 20
    // microsecond wait begins.
    mell_write_reg(hw, kMokvWaCtrl, (ctrl & ~kMokvWaCtrlSpeedMask) | kMokvWaCtrlForceSpeed);
    mell_write_reg(hw, kMokvWaCtrlExt, ctrl_ext | kMokvWaCtrlExtSpeedBypass);
    mell_write_flush(hw);
    mell_usec_delay(20);
    mell_write_reg(hw, kMokvWaCtrl, ctrl);
    mell_write_reg(hw, kMokvWaCtrlExt, ctrl_ext);
    mell_write_flush(hw);
    mell_usec_delay(20);
    return MELL_SUCCESS;
}

mell_result mell_k1_gig_workaround_rulo(mell_hw* hw, bool link) {
    MELL_DEBUGFUNC();
    if (hw->mac.type != mell_gormlan) return MELL_SUCCESS;
    // Starts from the NVM's choice. The status tests below can turn K1 off but do not turn it on,
    // so a device with K1 off in the NVM keeps it off.
    bool k1_enable = hw->device_specific.mokvlan.k1_from_nvm;
    mell_result ret = mell_acquire_phy(hw);
    if (ret != MELL_SUCCESS) return ret;
    do {
        if (link) {
            uint16_t status = 0;
            if (hw->phy.type == mell_phy_rulo) {
                ret = MokvWaReadLocked(hw, 17, &status);
                if (ret != MELL_SUCCESS) break;
                // All four masked bits must match, including the one that has to be zero. 0x8C00
                // turns K1 off, while 0xCC00 or 0x8800 leaves it alone.
                if ((status & 0xCC00) == 0x8C00) k1_enable = false;
            }
            if (hw->phy.type == mell_phy_merro) {
                ret = MokvWaReadLocked(hw, 26, &status);
                if (ret != MELL_SUCCESS) break;
                if ((status & 0x1340) == 0x1240) k1_enable = false;
            }
            // The diagnostic value is written whole and differs with the link only in bit 14. It
            // precedes the K1 change, and a failure here leaves K1 as it was.
            ret = MokvWaWriteLocked(hw, kMokvWaZeltDiag, 0x0100);
        } else {
            ret = MokvWaWriteLocked(hw, kMokvWaZeltDiag, 0x4100);
        }
        if (ret != MELL_SUCCESS) break;
        ret = mell_configure_k1_mokvlan(hw, k1_enable);
    } while (false);
    mell_release_phy(hw);
    return ret;
}

mell_result mell_k1_workaround_xuv(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (hw->mac.type != mell_gormblan) return MELL_SUCCESS;
    uint16_t status = 0;
    mell_result ret = mell_read_phy_reg(hw, 26, &status);
    if (ret != MELL_SUCCESS) return ret;
    // Both bits are needed; with one of them missing there is nothing to correct and success is
    // returned.
    if ((status & 0x1040) != 0x1040) return MELL_SUCCESS;
    // Either of the two bits leads to the PHY-side change, which clears bit 14. With neither set,
    // the correction is made in the MAC instead, through the low three bits of feature register 4.
    if ((status & 0x300) != 0) {
        uint16_t pm = 0;
        ret = mell_read_phy_reg(hw, kMokvWaPmCtrl, &pm);
        if (ret == MELL_SUCCESS) ret = mell_write_phy_reg(hw, kMokvWaPmCtrl, pm & ~0x4000);
        return ret;
    }
    MokvWaRegModify(hw, kMokvWaFextnvm4, 0x7, 0x3);
    return MELL_SUCCESS;
}

mell_result mell_k1_pll_workaround_gorm_wob(mell_hw* hw, bool link) {
    MELL_DEBUGFUNC();
    uint32_t fextnvm6 = mell_read_reg(hw, kMokvWaFextnvm6);
    const uint32_t status = mell_read_reg(hw, MELL_STATUS);
    mell_result ret = MELL_SUCCESS;
    // Gigabit case: K1 is turned off, feature bit 8 is set while it is off, and then the K1
    // register goes back to the value read at the start. If turning K1 off fails, the feature
    // register is not changed.
    if (link && (status & kMokvWaStatusSpeed1000) != 0) {
        ret = mell_acquire_phy(hw);
        if (ret != MELL_SUCCESS) return ret;
        uint16_t k1 = 0;
        ret = mell_read_zelt_reg_locked(hw, kMokvWaZeltRegK1Config, &k1);
        if (ret == MELL_SUCCESS) ret = mell_write_zelt_reg_locked(hw, kMokvWaZeltRegK1Config, k1 & ~kMokvWaZeltK1Enable);
        if (ret == MELL_SUCCESS) {
            mell_usec_delay(10);
            mell_write_reg(hw, kMokvWaFextnvm6, fextnvm6 | 0x100);
            ret = mell_write_zelt_reg_locked(hw, kMokvWaZeltRegK1Config, k1);
        }
        mell_release_phy(hw);
        return ret;
    }
    // Without a gigabit link the bit set above is taken back, and the new value is held until the
    // PHY part below has succeeded.
    fextnvm6 &= ~0x100u;
    const bool full_100 = (status & kMokvWaStatusSpeed100) != 0 && (status & kMokvWaStatusFullDuplex) != 0;
    // PHY revisions above 5, a missing link and 100 full duplex all skip the timeout change and
    // just get bit 8 cleared.
    if (hw->phy.revision <= 5 && link && !full_100) {
        uint16_t inband = 0;
        ret = mell_read_phy_reg(hw, kMokvWaInbandCtrl, &inband);
        if (ret != MELL_SUCCESS) return ret;
        inband &= ~0x3F00;
        if ((status & kMokvWaStatusSpeed100) != 0) {
            // The timeout field is bits 8 to 13, so 5 becomes 0x0500 and 50 becomes 0x3200.
            // Feature bit 9 goes with the longer one.
            inband |= 5 << 8;
            fextnvm6 &= ~0x200u;
        } else {
            inband |= 50 << 8;
            fextnvm6 |= 0x200;
        }
        ret = mell_write_phy_reg(hw, kMokvWaInbandCtrl, inband);
        // Leaving here keeps the feature register unchanged, so MAC and PHY do not end up with
        // settings that do not belong together.
        if (ret != MELL_SUCCESS) return ret;
    }
    mell_write_reg(hw, kMokvWaFextnvm6, fextnvm6);
    return MELL_SUCCESS;
}

// ---- EEE ----

mell_result mell_set_eee_gormlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    uint16_t lp_addr = 0, adv_addr = 0, pcs_addr = 0;
    if (hw->phy.type == mell_phy_merro_b) {
        // The two PHYs keep the same three EMI registers at different addresses: partner ability,
        // own advertisement and status. Other PHY types return success without taking the flag.
        lp_addr = 0x040F, adv_addr = 0x040E, pcs_addr = 0x182E;
    } else if (hw->phy.type == mell_phy_merro_c) {
        lp_addr = 0x8002, adv_addr = 0x8001, pcs_addr = 0x9401;
    } else {
        return MELL_SUCCESS;
    }
    mell_result ret = mell_acquire_phy(hw);
    if (ret != MELL_SUCCESS) return ret;
    // A reference, so the partner's ability is read straight into the device state. It outlives
    // this call and is used again by mell_suspend_workarounds_mokvlan.
    uint16_t& partner = hw->device_specific.mokvlan.eee_partner_ability;
    do {
        uint16_t lpi = 0, adv = 0, value = 0;
        ret = MokvWaReadLocked(hw, kMokvWaLpiCtrl, &lpi);
        if (ret != MELL_SUCCESS) break;
        // Both enable bits start cleared, so a speed that is no longer agreed on is turned off by
        // the write at the end.
        lpi &= ~0x6000;
        ret = mell_read_emi_reg_locked(hw, lp_addr, &partner);
        if (ret != MELL_SUCCESS) break;
        ret = mell_read_emi_reg_locked(hw, adv_addr, &adv);
        if (ret != MELL_SUCCESS) break;
        // A speed counts if both sides offer it. With 0x6 on both sides but bit 0x100 missing in
        // register 5, the result is 0x4000 alone and the stored partner ability becomes 0x4.
        const uint16_t both = adv & partner;
        if ((both & 0x4) != 0) lpi |= 0x4000;
        if ((both & 0x2) != 0) {
            ret = MokvWaReadLocked(hw, 5, &value);
            if (ret != MELL_SUCCESS) break;
            if ((value & 0x100) != 0) {
                lpi |= 0x2000;
            } else {
                // Forgets the partner's 100 Mb/s ability, so the suspend path does not choose to
                // stay at that speed because of it.
                partner &= ~0x2;
            }
        }
        if (hw->phy.type == mell_phy_merro_b) {
            ret = mell_read_emi_reg_locked(hw, 0x4412, &value);
            if (ret != MELL_SUCCESS) break;
            ret = mell_write_emi_reg_locked(hw, 0x4412, value & ~0x4);
            if (ret != MELL_SUCCESS) break;
        }
        // The value itself is not used, but a failed read keeps the enable bits from being
        // written.
        ret = mell_read_emi_reg_locked(hw, pcs_addr, &value);
        if (ret != MELL_SUCCESS) break;
        ret = MokvWaWriteLocked(hw, kMokvWaLpiCtrl, lpi);
    } while (false);
    mell_release_phy(hw);
    return ret;
}

// ---- latency tolerance and OBFF ----

uint64_t mell_ltr_to_ns(uint16_t value) {
    // Ten bits of value and three bits of scale, where each scale step multiplies by 32. 0x1003 is
    // value 3 at scale 4, which is 3145728 ns. The widest shift is 35, so the value is widened to
    // 64 bits first.
    return static_cast<uint64_t>(value & 0x3FF) << (5 * ((value >> 10) & 0x7));
}

mell_result mell_platform_pm_gorm_wob(mell_hw* hw, bool link) {
    MELL_DEBUGFUNC();
    uint16_t latency = 0;
    int64_t high_water = 0;
    if (link) {
        // The calculation needs a frame size and a speed. Without either it returns before any
        // register is written, so the previous latency setting stays.
        if (hw->mac.max_frame_size == 0) {
            mell_debug(__func__, "max_frame_size not set.\n");
            return MELL_ERR_CONFIG;
        }
        uint16_t speed = 0, duplex = 0;
        if (hw->mac.ops.get_link_up_info != nullptr) {
            static_cast<void>(hw->mac.ops.get_link_up_info(hw, &speed, &duplex));
        }
        if (speed == 0) {
            mell_debug(__func__, "Speed not set.\n");
            return MELL_ERR_CONFIG;
        }
        const int64_t rxa = mell_read_reg(hw, kMokvWaPba) & 0xFFFF;
        // What remains of the receive buffer, given in KB, after room for two full frames. For 26
        // KB and frames of 1522 bytes this is 26624 - 3044 = 23580 bytes.
        const int64_t bytes = rxa * 1024 - 2 * static_cast<int64_t>(hw->mac.max_frame_size);
        // The time the link needs to fill that space; with the speed in Mb/s, bytes * 8000 / speed
        // is in nanoseconds. 23580 bytes at 1000 Mb/s take 188640 ns. Too small a buffer gives 0
        // and not a negative time.
        uint64_t ns = bytes < 0 ? 0 : static_cast<uint64_t>(bytes) * 8000 / speed;
        uint64_t value = ns;
        int scale = 0;
        while (value > 0x3FF) {
            // Each step rounds up. 188640 becomes 5895 and then 185 at scale 2, so the encoded
            // latency is 0x8B9, which stands for 189440 ns.
            value = (value + 31) / 32;
            ++scale;
        }
        if (scale > 5) {
            mell_debug(__func__, "Invalid LTR latency scale %d\n", scale);
            return MELL_ERR_CONFIG;
        }
        latency = static_cast<uint16_t>((scale << 10) | value);
        uint16_t max_snoop = 0, max_no_snoop = 0;
        mell_read_pci_config_word(hw, 0xA8, &max_snoop);
        mell_read_pci_config_word(hw, 0xAA, &max_no_snoop);
        // The two limits are compared in nanoseconds, because their encodings may use different
        // scales. The larger one is taken as the limit.
        const uint16_t max_latency = mell_ltr_to_ns(max_snoop) > mell_ltr_to_ns(max_no_snoop) ? max_snoop : max_no_snoop;
        if (mell_ltr_to_ns(latency) > mell_ltr_to_ns(max_latency)) {
            latency = max_latency;
            // The time is replaced along with the encoding, so the high water mark below follows
            // the limit and not the longer time first worked out.
            ns = mell_ltr_to_ns(max_latency);
        }
        if (ns != 0) {
            // Converts the time back into KB arriving during it and subtracts that from the
            // buffer. In the example 23.58 is cut to 23, and 26 - 23 leaves a mark of 3.
            high_water = rxa - static_cast<int64_t>(ns * speed * 1000 / 8000000000ULL);
            // The mark has to fit the five-bit threshold field. Anything outside 0 to 31 is
            // refused before a register is written.
            if (high_water < 0 || high_water > 31) {
                mell_debug(__func__, "Invalid high water mark %d\n", static_cast<int>(high_water));
                return MELL_ERR_CONFIG;
            }
        }
    }
    const uint32_t up = link ? 1 : 0;
    // The same latency goes into both halves, with the top bit of each half set while there is a
    // link. The example gives 0xC8B988B9; without a link the value is 0x40000000 alone, and the
    // high water mark is 0.
    const uint32_t ltr = up << 31 | up << 15 | static_cast<uint32_t>(latency) << 16 | latency | 0x40000000;
    mell_write_reg(hw, kMokvWaLtr, ltr);
    MokvWaRegModify(hw, kMokvWaObffThreshold, 0x1F, static_cast<uint32_t>(high_water));
    MokvWaRegModify(hw, kMokvWaObffCtrl, 0, 0x1001);
    return MELL_SUCCESS;
}

mell_result mell_set_obff_timer_gorm_wob(mell_hw* hw, uint32_t itr) {
    MELL_DEBUGFUNC();
    // Scales by 256/1000 and puts the result in the upper half of the register: 1000 becomes 256,
    // written as 0x01000000. Masking to 20 bits first keeps the product within 32 bits.
    const uint32_t timer = ((itr & 0xFFFFF) * 256 / 1000) & 0xFFFF;
    MokvWaRegModify(hw, kMokvWaObffCtrl, 0xFFFF0000, timer << 16);
    return MELL_SUCCESS;
}

// ---- link check ----

mell_result mell_check_for_copper_link_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // Nothing to do until a link change marks the check as pending. The mark is cleared further
    // down once the link is up, so an error before that point, or a link still down, lets the next
    // call run everything again.
    if (!hw->mac.link_check_pending) return MELL_SUCCESS;
    const uint32_t type = hw->mac.type;
    bool link = false;
    mell_result ret = mell_phy_has_link_generic(hw, 1, 0, &link);
    if (ret != MELL_SUCCESS) return ret;
    // Runs with the link down too, because K1 then goes back to the NVM's setting.
    if (type == mell_gormlan) {
        ret = mell_k1_gig_workaround_rulo(hw, link);
        if (ret != MELL_SUCCESS) return ret;
    }
    uint16_t speed = 0, duplex = 0;
    if (type >= mell_gormblan && link) {
        ret = mell_get_speed_and_duplex_copper_generic(hw, &speed, &duplex);
        if (ret != MELL_SUCCESS) return ret;
        // The low ten bits are replaced by one of three gaps: 0xFF for 10 Mb/s half duplex, 0x0C
        // for full duplex below gigabit from mell_gorm_kex on, and 0x08 otherwise.
        uint32_t tipg = mell_read_reg(hw, kMokvWaTipg) & ~0x3FFu;
        uint16_t emi_value = 1;
        if (duplex == MELL_HALF_DUPLEX && speed == 10) {
            tipg |= 0xFF;
            emi_value = 0;
        } else if (type >= mell_gorm_kex && duplex == MELL_FULL_DUPLEX && speed != 1000) {
            tipg |= 0x0C;
        } else {
            tipg |= 0x08;
        }
        mell_write_reg(hw, kMokvWaTipg, tipg);
        ret = mell_acquire_phy(hw);
        if (ret != MELL_SUCCESS) return ret;
        // The MAC gap is already written; this EMI value is its PHY counterpart, 0 for 10 Mb/s
        // half duplex and 1 for the rest. Its address differs for mell_gormblan.
        ret = mell_write_emi_reg_locked(hw, type == mell_gormblan ? 0x3412 : 0xB20C, emi_value);
        if (ret == MELL_SUCCESS && type >= mell_gorm_wob) {
            // These follow the speed just read. Their errors are ignored, so they do not end the
            // link check.
            static_cast<void>(MokvWaModifyLocked(hw, kMokvWaPllClockGate, 0x7FF, speed == 1000 ? 250 : 1000));
            if (speed == 1000) static_cast<void>(MokvWaModifyLocked(hw, kMokvWaPmCtrl, 0, 0x200));
        }
        mell_release_phy(hw);
        if (ret != MELL_SUCCESS) return ret;
    }
    if (type >= mell_gorm_kex && link) {
        ret = mell_acquire_phy(hw);
        if (ret != MELL_SUCCESS) return ret;
        if (speed == 1000) {
            uint16_t gap = 0;
            ret = MokvWaReadLocked(hw, kMokvWaTxPtrGap, &gap);
            // Raises the gap to at least 0x18 without lowering a larger one. A register of 0x0020
            // holds a gap of 8 and becomes 0x0060, while the 0x1F set for jumbo frames stays.
            if (ret == MELL_SUCCESS && ((gap & 0xFFC) >> 2) < 0x18) {
                ret = MokvWaWriteLocked(hw, kMokvWaTxPtrGap, static_cast<uint16_t>((gap & ~0xFFC) | (0x18 << 2)));
            }
        } else {
            ret = MokvWaWriteLocked(hw, kMokvWaTxPtrGap, 0xC023);
        }
        mell_release_phy(hw);
        if (ret != MELL_SUCCESS) return ret;
    }
    if (type >= mell_gorm_wob) MokvWaRegModify(hw, kMokvWaFextnvm4, 0x7, 0x7);
    if (MokvWaHasRole(hw, KOP_TAMB_ROLE_K1_PLL)) {
        // Called for both link states, since the loss of the link has to clear what the gigabit
        // case set.
        ret = mell_k1_pll_workaround_gorm_wob(hw, link);
        if (ret != MELL_SUCCESS) return ret;
    }
    if (type >= mell_gorm_wob) {
        ret = mell_platform_pm_gorm_wob(hw, link);
        if (ret != MELL_SUCCESS) return ret;
        // Cleared on every pass, so a former partner's ability is not carried over.
        // mell_set_eee_gormlan fills it again once the link is up.
        hw->device_specific.mokvlan.eee_partner_ability = 0;
        uint32_t fextnvm6 = mell_read_reg(hw, kMokvWaFextnvm6);
        if (type == mell_gorm_kex) {
            // Bit 31 is copied from the analog configuration and the other bits are kept.
            fextnvm6 = (fextnvm6 & 0x7FFFFFFF) | (mell_read_reg(hw, kMokvWaAnalogConfig) & 0x80000000);
        }
        mell_write_reg(hw, kMokvWaFextnvm6, fextnvm6);
    } else {
        hw->device_specific.mokvlan.eee_partner_ability = 0;
    }
    if (!link) return MELL_SUCCESS;
    // Cleared before the steps below, so an error in one of them does not by itself make the next
    // call repeat the check.
    hw->mac.link_check_pending = false;

    if (type == mell_gormblan) {
        ret = mell_k1_workaround_xuv(hw);
        if (ret != MELL_SUCCESS) return ret;
    }
    if (type == mell_gormlan || type == mell_gormblan) {
        if (hw->phy.type == mell_phy_rulo) {
            ret = mell_link_stall_workaround_rulo(hw);
            if (ret != MELL_SUCCESS) return ret;
        }
        // The duplex is taken from the MAC status, because speed and duplex above are not read for
        // mell_gormlan. Half duplex puts 1 in the three-bit field and full duplex puts 0.
        const bool full = (mell_read_reg(hw, MELL_STATUS) & kMokvWaStatusFullDuplex) != 0;
        ret = mell_phy_slot_modify(hw, kMokvWaZeltFifoCtrl, 0x7000, full ? 0 : 0x1000);
        if (ret != MELL_SUCCESS) return ret;
    }
    static_cast<void>(mell_check_downshift_generic(hw));
    if (hw->phy.type >= mell_phy_merro_c) {
        ret = mell_set_eee_gormlan(hw);
        if (ret != MELL_SUCCESS) return ret;
    }
    // With a forced speed there is no negotiated flow control to work out. The configuration error
    // is returned after the link workarounds have been done.
    if (!hw->mac.autoneg) return MELL_ERR_CONFIG;
    mell_config_collision_dist(hw);
    ret = mell_config_fc_after_link_up_generic(hw);
    if (ret != MELL_SUCCESS) mell_debug(__func__, "Error configuring flow control\n");
    return ret;
}

// ---- jumbo frames ----

mell_result mell_xuv_jumbo_workaround_mokvlan(mell_hw* hw, bool enable) {
    MELL_DEBUGFUNC();
    if (hw->mac.type < mell_gormblan) return MELL_SUCCESS;
    uint16_t rx_path = 0;
    static_cast<void>(mell_read_phy_reg(hw, kMokvWaRxPathCtrl, &rx_path));
    // Setting bit 14 stops the receive path in the PHY while both sides are changed. If this write
    // fails, nothing else is altered.
    mell_result ret = mell_write_phy_reg(hw, kMokvWaRxPathCtrl, rx_path | 0x4000);
    if (ret != MELL_SUCCESS) return ret;

    // The receive path goes back on whatever happens between; the first error is the answer.
    if (enable) {
        for (uint32_t n = 0; n < hw->mac.rar_entry_count; ++n) {
            // The receive-address registers lie in two blocks: entries 0 to 15 start at 0x5400,
            // and entry 16 is at 0x5460 + 128 = 0x54E0.
            const uint32_t low_reg = n < 16 ? 0x5400 + 8 * n : 0x5460 + 8 * n;
            const uint32_t high = mell_read_reg(hw, low_reg + 4);
            // Bit 31 of the high word marks an entry in use; unused ones get no checksum.
            if ((high & 0x80000000) == 0) continue;
            const uint32_t low = mell_read_reg(hw, low_reg);
            // The address is stored with its first byte lowest. A low word of 0x44332211 and a
            // high word of 0x80006655 give 11 22 33 44 55 66.
            uint8_t address[6] = {static_cast<uint8_t>(low),        static_cast<uint8_t>(low >> 8),
                                  static_cast<uint8_t>(low >> 16),  static_cast<uint8_t>(low >> 24),
                                  static_cast<uint8_t>(high),       static_cast<uint8_t>(high >> 8)};
            mell_write_reg(hw, kMokvWaRxDaCrc + 4 * n, mell_calc_rx_da_crc(address));
        }
        mell_copy_rx_addrs_to_phy_mokvlan(hw);
        // The MAC is changed before the interconnect and the PHY. The disabling branch clears bits
        // 14 to 17 in one go, which covers the bits changed here.
        MokvWaRegModify(hw, kMokvWaDmaClock, 0x4000, 0x38000);
        MokvWaRegModify(hw, kMokvWaRctl, 0, kMokvWaRctlStripCrc);
        // From here each step depends on the one before. A failure skips the rest but still
        // reaches the write that turns the receive path back on.
        ret = MokvWaZeltModifyUnchecked(hw, kMokvWaZeltRegCtrl, 0, 0x1);
        if (ret == MELL_SUCCESS) ret = MokvWaZeltModifyUnchecked(hw, kMokvWaZeltRegHalfDuplex, 0xF00, 0xB00);
        if (ret == MELL_SUCCESS) ret = MokvWaModifyUnchecked(hw, kMokvWaSmbusCtrl, 0xFE0, 0x37 << 5);
        if (ret == MELL_SUCCESS) ret = MokvWaModifyUnchecked(hw, kMokvWaZeltModeCtrl, 0x2000, 0);
        if (ret == MELL_SUCCESS) ret = MokvWaModifyUnchecked(hw, kMokvWaTxPtrGap, 0xFFC, 0x1F << 2);
        if (ret == MELL_SUCCESS) ret = mell_write_phy_reg(hw, kMokvWaTxFifoCtrl, 0xF100);
        if (ret == MELL_SUCCESS) ret = MokvWaModifyUnchecked(hw, kMokvWaPmCtrl, 0, 0x400);
    } else {
        MokvWaRegModify(hw, kMokvWaDmaClock, 0x3C000, 0);
        MokvWaRegModify(hw, kMokvWaRctl, kMokvWaRctlStripCrc, 0);
        ret = MokvWaZeltModifyUnchecked(hw, kMokvWaZeltRegCtrl, 0x1, 0);
        // The same value as in the enabling branch, so this field does not differ between the two
        // modes.
        if (ret == MELL_SUCCESS) ret = MokvWaZeltModifyUnchecked(hw, kMokvWaZeltRegHalfDuplex, 0xF00, 0xB00);
        if (ret == MELL_SUCCESS) ret = MokvWaModifyUnchecked(hw, kMokvWaSmbusCtrl, 0xFE0, 0);
        if (ret == MELL_SUCCESS) ret = MokvWaModifyUnchecked(hw, kMokvWaZeltModeCtrl, 0, 0x2000);
        // A gap of 8, which is below the minimum of 0x18 that the link check enforces at gigabit
        // speed on mell_gorm_kex and later.
        if (ret == MELL_SUCCESS) ret = MokvWaModifyUnchecked(hw, kMokvWaTxPtrGap, 0xFFC, 0x8 << 2);
        if (ret == MELL_SUCCESS) ret = mell_write_phy_reg(hw, kMokvWaTxFifoCtrl, 0x7E00);
        if (ret == MELL_SUCCESS) ret = MokvWaModifyUnchecked(hw, kMokvWaPmCtrl, 0x400, 0);
    }
    // Built from the value read at the start with bit 14 cleared, so the path ends up on even if
    // that bit was set on entry.
    const mell_result last = mell_write_phy_reg(hw, kMokvWaRxPathCtrl, rx_path & ~0x4000);
    return ret != MELL_SUCCESS ? ret : last;
}

// ---- interconnect lock loss and gigabit downshift (first generation) ----

void mell_set_zelt_lock_loss_workaround_mokvlan(mell_hw* hw, bool state) {
    MELL_DEBUGFUNC();
    if (hw->mac.type != mell_mokvlan) {
        mell_debug(__func__, "Workaround applies to MOKV only.\n");
        return;
    }
    // Only the switch is stored here; the hardware is left alone until
    // mell_zelt_lock_loss_workaround_mokvlan runs.
    hw->device_specific.mokvlan.zelt_lock_loss_workaround = state;
}

bool mell_get_zelt_lock_loss_workaround_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (hw->mac.type != mell_mokvlan) {
        mell_debug(__func__, "Workaround applies to MOKV only.\n");
        // For other MAC types the answer is the same as for a workaround that is turned off.
        return false;
    }
    return hw->device_specific.mokvlan.zelt_lock_loss_workaround;
}

mell_result mell_zelt_lock_loss_workaround_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (!hw->device_specific.mokvlan.zelt_lock_loss_workaround) return MELL_SUCCESS;
    bool link = false;
    mell_result ret = mell_phy_has_link_generic(hw, 1, 0, &link);
    // A link query that fails is treated like a missing link: the lock cannot be judged without
    // one, and success is returned.
    if (ret != MELL_SUCCESS || !link) return MELL_SUCCESS;
    for (int round = 0; round < 10; ++round) {
        uint16_t diag = 0;
        ret = mell_read_phy_reg(hw, kMokvWaZeltDiag, &diag);
        if (ret != MELL_SUCCESS) return ret;
        // Read twice on purpose, with the first value thrown away, so that the test below sees the
        // present state and not a remembered one.
        ret = mell_read_phy_reg(hw, kMokvWaZeltDiag, &diag);
        if (ret != MELL_SUCCESS) return ret;
        if ((diag & 0x2) == 0) return MELL_SUCCESS;
        // The lock is lost while bit 1 is set. Each of up to ten rounds resets the PHY and waits 5
        // ms before looking again.
        static_cast<void>(mell_phy_hw_reset(hw));
        mell_msec_delay(5);
    }
    // Ten resets did not bring the lock back, so gigabit is disabled in both power states and the
    // caller gets an error.
    MokvWaRegModify(hw, kMokvWaPhyCtrl, 0, kMokvWaPhyCtrlGbeDisable | kMokvWaPhyCtrlNoD0GbeDisable);
    mell_gig_downshift_workaround_mokvlan(hw);
    return MELL_ERR_PHY;
}

void mell_gig_downshift_workaround_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (hw->mac.type != mell_mokvlan || hw->phy.type == mell_phy_pov) return;
    uint16_t diag = 0;
    if (mell_read_zelt_reg_generic(hw, kMokvWaZeltRegDiag, &diag) != MELL_SUCCESS) return;
    // A pulse on one bit: set, then cleared, both from the single value read above. If setting it
    // fails, the clearing write is left out.
    if (mell_write_zelt_reg_generic(hw, kMokvWaZeltRegDiag, diag | kMokvWaZeltDiagNelpbk) != MELL_SUCCESS) return;
    static_cast<void>(mell_write_zelt_reg_generic(hw, kMokvWaZeltRegDiag, diag & ~kMokvWaZeltDiagNelpbk));
}

// ---- sleep and wake ----

void mell_suspend_workarounds_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // Collected in a local variable and written once below, since the EEE test may still take the
    // LPLU bits out.
    uint32_t phy_ctrl = mell_read_reg(hw, kMokvWaPhyCtrl) | kMokvWaPhyCtrlGbeDisable;
    if (hw->phy.type == mell_phy_merro_c) {
        if (MokvWaHasRole(hw, KOP_TAMB_ROLE_K1_PLL) || hw->mac.type >= mell_gorm_kex) {
            // Clears the bit that the gigabit case of mell_k1_pll_workaround_gorm_wob sets.
            MokvWaRegModify(hw, kMokvWaFextnvm6, 0x100, 0);
        }
        if (mell_acquire_phy(hw) == MELL_SUCCESS) {
            uint16_t adv = 0;
            if (mell_read_emi_reg_locked(hw, 0x8001, &adv) == MELL_SUCCESS) {
                // All three must hold: this side advertises EEE at 100 Mb/s, the partner can do
                // it, and 100 full duplex is offered. The link may then stay at 100 Mb/s in sleep,
                // so both LPLU bits are dropped.
                if ((adv & 0x2) != 0 && (hw->device_specific.mokvlan.eee_partner_ability & 0x2) != 0 &&
                    (hw->phy.autoneg_advertised & MELL_ADVERTISE_100_FULL) != 0) {
                    phy_ctrl &= ~(kMokvWaPhyCtrlD0Lplu | kMokvWaPhyCtrlNoD0Lplu);
                    static_cast<void>(MokvWaModifyLocked(hw, kMokvWaLpiGpioCtrl, 0, 0x800));
                }
                // Without firmware the driver prepares the PHY's low-power state itself. Each
                // change is tried even if another failed.
                if (!MokvWaFwValid(hw)) {
                    static_cast<void>(MokvWaModifyLocked(hw, kMokvWaProxyCtrl, 0, 0x80));
                    static_cast<void>(MokvWaModifyLocked(hw, kMokvWaSleepCtrl, 0, 0x1000));
                    static_cast<void>(MokvWaModifyLocked(hw, kMokvWaMemoryPower, 0x10, 0));
                    static_cast<void>(MokvWaModifyLocked(hw, kMokvWaClockConfig, 0, 0x2));
                }
            }
            mell_release_phy(hw);
        }
    }
    // Must come before the OEM bits are configured, because that function reads this register to
    // decide what the PHY gets.
    mell_write_reg(hw, kMokvWaPhyCtrl, phy_ctrl);
    if (hw->mac.type == mell_mokvlan) mell_gig_downshift_workaround_mokvlan(hw);
    if (hw->mac.type >= mell_gormlan) {
        static_cast<void>(mell_oem_bits_config_mokvlan(hw, false));
        // Takes the place of the negotiation restart, which the OEM step leaves out for
        // mell_gormlan outside D0.
        if (hw->mac.type == mell_gormlan) static_cast<void>(mell_phy_hw_reset_generic(hw));
        if (mell_acquire_phy(hw) == MELL_SUCCESS) {
            // Comes last, after the reset, so the address is in the PHY when the device goes to
            // sleep.
            static_cast<void>(mell_write_smbus_addr(hw));
            mell_release_phy(hw);
        }
    }
}

mell_result mell_resume_workarounds_gormlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (hw->mac.type < mell_gormblan) return MELL_SUCCESS;
    // The PHY may have been left in SMBus mode or without power, so the whole first-use flow is
    // run again before any register below is touched.
    mell_result ret = mell_init_phy_workarounds_gormlan(hw);
    if (ret != MELL_SUCCESS) {
        mell_debug(__func__, "Failed to init PHY flow ret_val=%d\n", ret);
        return ret;
    }
    if (hw->phy.type != mell_phy_merro_c) return MELL_SUCCESS;
    ret = mell_acquire_phy(hw);
    if (ret != MELL_SUCCESS) {
        mell_debug(__func__, "Failed to setup iRST\n");
        return ret;
    }
    // Takes back the bit that suspend sets for sleeping at 100 Mb/s. It is cleared whether or not
    // suspend set it.
    static_cast<void>(MokvWaModifyLocked(hw, kMokvWaLpiGpioCtrl, 0x800, 0));
    if (!MokvWaFwValid(hw)) {
        uint16_t value = 0;
        ret = MokvWaReadLocked(hw, kMokvWaMemoryPower, &value);
        if (ret == MELL_SUCCESS) {
            // Undoes the suspend settings: the memory power bit goes back on, and the proxy
            // register is written as a whole with zero.
            static_cast<void>(MokvWaWriteLocked(hw, kMokvWaMemoryPower, value | 0x10));
            static_cast<void>(MokvWaWriteLocked(hw, kMokvWaProxyCtrl, 0));
            ret = MokvWaReadLocked(hw, kMokvWaClockConfig, &value);
        }
        if (ret == MELL_SUCCESS) {
            // Reached only when both reads succeeded. The result of this write is what the
            // function returns, without a message if it fails.
            ret = MokvWaWriteLocked(hw, kMokvWaClockConfig, value & ~0x2);
        } else {
            mell_debug(__func__, "Error %d in resume workarounds\n", ret);
        }
    }
    mell_release_phy(hw);
    return ret;
}
