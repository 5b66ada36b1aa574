// PHY register access of the gigabit shared code.
#include "mell_phy.h"

#include "mell_api.h"
#include "mell_osdep.h"

namespace {

constexpr uint32_t kMdic = 0x00020;  // the MDI control register
// Waited before each look at MDIC or I2CCMD. Multiplied by the poll limit it sets the timeout: 200
// polls of I2CCMD at 50 us give up after about 10 ms.
constexpr uint32_t kPollDelayUs = 50;
constexpr uint32_t kSlowPhyType = 10;          // the first merro PHY needs time after each command
constexpr uint8_t kSlowPhyLastRevision = 2;
constexpr uint32_t kSlowPhyWaitMs = 10;
constexpr uint32_t kSlowMacType = 23;          // this MAC needs a pause after each transaction
constexpr uint32_t kSlowMacWaitUs = 100;
constexpr uint32_t kI2cFirstPhyAddr = 1;
constexpr uint32_t kI2cLastPhyAddr = 7;
constexpr uint32_t kZeltWaitUs = 2;
constexpr uint32_t kMphyBusyWaitUs = 20;
constexpr uint32_t kPhyIdWaitUs = 20;
// A second try covers a PHY that answers the first identifier read with all zeros or all ones.
constexpr uint32_t kPhyIdAttempts = 2;
constexpr uint32_t kPhyIdReg1 = 2;
constexpr uint32_t kPhyIdReg2 = 3;
constexpr uint32_t kPhyRevisionMask = 0x000F;
// The low four bits of the second identifier word are the revision and are kept out of phy.id, so
// one identifier matches every stepping of a PHY.
constexpr uint32_t kPhyIdMask = 0xFFF0;
constexpr uint32_t kRuxPageBoundary = 15;     // registers above this one need a page write first
constexpr uint32_t kVuzDirectOffsets = 16;
// 0x6000 is page 768, register 0 in the offset encoding (768 << 5), so the comparison picks out
// pages 768 and up without splitting the offset.
constexpr uint32_t kVuzHighOffsets = 0x6000;
constexpr uint32_t kVuzAddrHigh = 1;
constexpr uint32_t kVuzAddrLow = 2;
constexpr uint32_t kRuloTypeDebug29 = 9;      // the rulo PHY with its debug window at 29/30
constexpr uint32_t kRuloDebugAddr29 = 29;
constexpr uint32_t kRuloDebugData30 = 30;
constexpr uint32_t kRuloDebugAddr16 = 16;
constexpr uint32_t kRuloDebugData17 = 17;
// Six bits, one more than a register number, so bit 0 of the page survives as bit 5. Page 1
// register 5 (0x25) and page 3 register 5 (0x65) both become 0x25.
constexpr uint32_t kRuloDebugOffsetMask = 0x3F;
constexpr uint32_t kRuloPowerDownBit = 0x0800;
constexpr uint32_t kRuloPreWriteReg = 3;
constexpr uint16_t kRuloPreWriteValue = 0x7EFF;
constexpr uint32_t kMacTypeGigWarning = 22;
// A clear bit counts as "gig enabled" in mell_access_phy_wakeup_reg_vuz and leads to a log message
// there, nothing more.
constexpr uint32_t kPhyCtrlGigDisable = 0x40;
constexpr uint16_t kWakeupEnableMask = 0x0030;
constexpr uint16_t kWakeupEnable = 0x0004;

// Exchanges the two bytes of the low word and drops everything above it, so a whole I2CCMD value
// can be passed in: 0xABCD1234 gives 0x3412.
uint16_t Swap16(uint32_t value) { return static_cast<uint16_t>(((value & 0xFF) << 8) | ((value >> 8) & 0xFF)); }

// Page and register of the vuz and rulo offset encoding: the page in bits 5-20, the register in
// bits 0-4 with bits 21 and up supplying its higher bits.
uint32_t PageOf(uint32_t offset) { return (offset >> MELL_PHY_PAGE_SHIFT) & 0xFFFF; }
// Offset 0x00200003 shows the split: the low bits give 3, bit 21 comes down to bit 5 and adds 32,
// so the register is 35. PageOf masks that same bit away and answers page 0.
uint32_t RegOf(uint32_t offset) { return (offset & MELL_MAX_PHY_REG_ADDRESS) | ((offset >> 16) & ~MELL_MAX_PHY_REG_ADDRESS); }

// The PHY semaphore through the phy slots. The M88, rux and interconnect functions do nothing when
// the acquire slot is empty; the other families need it and refuse without one.
mell_result AcquirePhy(mell_hw* hw) {
    if (hw->phy.ops.acquire == nullptr) return MELL_ERR_CONFIG;
    return hw->phy.ops.acquire(hw);
}

// An empty release slot is tolerated, so a MAC group may fill acquire alone.
void ReleasePhy(mell_hw* hw) {
    if (hw->phy.ops.release != nullptr) hw->phy.ops.release(hw);
}

// One in/out pointer serves both directions, which lets each family keep a single routine for
// reads and writes. On a write *data is only read; on a read it is filled only if the transaction
// succeeds.
mell_result MdicAccess(mell_hw* hw, uint32_t offset, uint16_t* data, bool read) {
    return read ? mell_read_phy_reg_mdic(hw, offset, data) : mell_write_phy_reg_mdic(hw, offset, *data);
}

// One MDI transaction: the command goes out in a single register write, then the same register is
// polled until the hardware marks it ready. The target is whatever hw->phy.addr holds at that
// moment, so paged families set it beforehand. No semaphore is taken here; the caller must already
// hold it.
mell_result Mdic(const char* function, mell_hw* hw, uint32_t offset, uint16_t* data, bool read) {
    mell_debug_entering(function);
    // The offset is not masked here. One wider than the register field would run into neighbouring
    // bits of the command, which is why callers such as M88 and Rux reduce it to a bare register
    // number first.
    uint32_t mdic = (offset << MELL_MDIC_REG_SHIFT) | (hw->phy.addr << MELL_MDIC_PHY_SHIFT);
    mdic |= read ? MELL_MDIC_OP_READ : (MELL_MDIC_OP_WRITE | *data);
    mell_write_reg(hw, kMdic, mdic);
    // Applies to revisions 0 to 2 of that PHY type. The wait comes before the first poll, so the
    // ready bit is not looked at until the 10 ms have passed.
    if (hw->phy.type == kSlowPhyType && hw->revision_id <= kSlowPhyLastRevision) mell_msec_delay(kSlowPhyWaitMs);
    bool ready = false;
    for (uint32_t i = 0; i < MELL_MDIC_POLLS && !ready; ++i) {
        mell_usec_delay(kPollDelayUs);
        mdic = mell_read_reg(hw, kMdic);
        ready = (mdic & MELL_MDIC_READY) != 0;
    }
    if (!ready) {
        mell_debug(function, read ? "MDI Read did not complete\n" : "MDI Write did not complete\n");
        return MELL_ERR_PHY;
    }
    // The error bit is looked at only once the ready bit is set, since before that the transaction
    // has not finished.
    if (mdic & MELL_MDIC_ERROR) {
        mell_debug(function, "MDI Error\n");
        return MELL_ERR_PHY;
    }
    // The register number comes back in the finished command. If it differs from the one
    // requested, the data belongs to another register and must not reach the caller.
    const uint32_t returned = (mdic & MELL_MDIC_REG_MASK) >> MELL_MDIC_REG_SHIFT;
    if (returned != offset) {
        mell_debug(function, read ? "MDI Read offset error - requested %u, returned %u\n"
                                  : "MDI Write offset error - requested %u, returned %u\n",
                   offset, returned);
        return MELL_ERR_PHY;
    }
    // Reached only after the ready, error and register checks, so a failed read leaves the
    // caller's variable as it was.
    if (read) *data = static_cast<uint16_t>(mdic & MELL_MDIC_DATA_MASK);
    if (hw->mac.type == kSlowMacType) mell_usec_delay(kSlowMacWaitUs);
    return MELL_SUCCESS;
}

// Polls I2CCMD until it is ready, at most 200 reads; the last value read goes out.
bool I2cReady(mell_hw* hw, uint32_t* value) {
    for (uint32_t i = 0; i < MELL_I2CCMD_POLLS; ++i) {
        mell_usec_delay(kPollDelayUs);
        *value = mell_read_reg(hw, MELL_I2CCMD);
        if (*value & MELL_I2CCMD_READY) return true;
    }
    return false;
}

// Ready is judged before the error bit: after a timeout the value is just the last poll and says
// nothing about the outcome. Both cases answer MELL_ERR_PHY and differ only in the log.
mell_result I2cResult(const char* function, bool ready, uint32_t value, bool read) {
    if (!ready) {
        mell_debug(function, read ? "I2CCMD Read did not complete\n" : "I2CCMD Write did not complete\n");
        return MELL_ERR_PHY;
    }
    if (value & MELL_I2CCMD_ERROR) {
        mell_debug(function, "I2CCMD Error bit set\n");
        return MELL_ERR_PHY;
    }
    return MELL_SUCCESS;
}

// Reads or writes the interconnect register through a single control register that carries
// address, direction and data. With `locked` the caller already holds the PHY semaphore, and it is
// neither taken nor released here. There is no ready bit to poll, so completion rests on the fixed
// wait.
mell_result Zelt(mell_hw* hw, uint32_t offset, uint16_t* data, bool read, bool locked) {
    if (!locked) {
        // With an empty acquire slot this is a success without any hardware access, so a read
        // leaves *data unchanged. Callers that use the value should initialise it.
        if (hw->phy.ops.acquire == nullptr) return MELL_SUCCESS;
        const int32_t ret = hw->phy.ops.acquire(hw);
        if (ret != MELL_SUCCESS) return ret;
    }
    if (read) {
        mell_write_reg(hw, MELL_ZELT_CTRL, ((offset << MELL_ZELT_ADDR_SHIFT) & MELL_ZELT_ADDR_MASK) | MELL_ZELT_READ_ENABLE);
        // The flush pushes the command out to the device before the wait begins; otherwise the 2
        // us could run out while the write is still on its way.
        mell_write_flush(hw);
        mell_usec_delay(kZeltWaitUs);
        *data = static_cast<uint16_t>(mell_read_reg(hw, MELL_ZELT_CTRL));
    } else {
        mell_write_reg(hw, MELL_ZELT_CTRL, ((offset << MELL_ZELT_ADDR_SHIFT) & MELL_ZELT_ADDR_MASK) | *data);
        mell_write_flush(hw);
        mell_usec_delay(kZeltWaitUs);
    }
    if (!locked) ReleasePhy(hw);
    return MELL_SUCCESS;
}

// Takes the semaphore around one transaction and uses only the low register bits, so any page bits
// in the offset are ignored. The result is kept until after the release, so a failed access gives
// the semaphore back too.
mell_result M88(mell_hw* hw, uint32_t offset, uint16_t* data, bool read) {
    if (hw->phy.ops.acquire == nullptr) return MELL_SUCCESS;
    const int32_t ret = hw->phy.ops.acquire(hw);
    if (ret != MELL_SUCCESS) return ret;
    const int32_t result = MdicAccess(hw, offset & MELL_MAX_PHY_REG_ADDRESS, data, read);
    ReleasePhy(hw);
    return result;
}

// Registers 0 to 15 are reached directly; higher offsets need the page select first. The page
// write and the access must happen under one hold of the semaphore, or another user could change
// the page in between. The `locked` form relies on the caller for that.
mell_result Rux(mell_hw* hw, uint32_t offset, uint16_t* data, bool read, bool locked) {
    if (!locked) {
        if (hw->phy.ops.acquire == nullptr) return MELL_SUCCESS;
        const int32_t ret = hw->phy.ops.acquire(hw);
        if (ret != MELL_SUCCESS) return ret;
    }
    mell_result ret = MELL_SUCCESS;
    // The whole offset goes into the page register, low register bits included. Offset 0x2F5B
    // writes 0x2F5B there and then accesses register 0x1B. If this write fails the access is
    // skipped, but the release below still runs.
    if (offset > kRuxPageBoundary) ret = mell_write_phy_reg_mdic(hw, MELL_PHY_REG_PAGE_31, static_cast<uint16_t>(offset));
    if (ret == MELL_SUCCESS) ret = MdicAccess(hw, offset & MELL_MAX_PHY_REG_ADDRESS, data, read);
    if (!locked) ReleasePhy(hw);
    return ret;
}

// The vuz access once the semaphore is held; `vuz2` keeps address 1 and the page in register 22.
mell_result VuzLocked(mell_hw* hw, uint32_t offset, uint16_t* data, bool read, bool vuz2) {
    const uint32_t page = offset >> MELL_PHY_PAGE_SHIFT;
    // Wakeup registers sit behind an address and data pair instead of the page select. Passing
    // false for page_set lets that routine open and close the window itself; it takes no
    // semaphore, which fits the one held here.
    if (page == MELL_WAKEUP_PAGE) return mell_access_phy_wakeup_reg_vuz(hw, offset, data, read, false);
    if (vuz2) {
        hw->phy.addr = kVuzAddrHigh;
    } else {
        // Pages 768 and up and registers 25 and 31 of page 0 answer at address 1, everything else
        // at address 2. The choice is stored in hw->phy.addr and stays there after the call.
        const bool high = offset >= kVuzHighOffsets || offset == 25 || offset == 31;
        hw->phy.addr = high ? kVuzAddrHigh : kVuzAddrLow;
    }
    if (offset >= kVuzDirectOffsets) {
        mell_result ret;
        // The two addresses have different page registers and formats. At address 1 register 31
        // takes the page shifted into place: offset 0x6011 (page 768, register 17) writes 0x6000.
        // Otherwise register 22 takes the plain number: offset 0x51 (page 2, register 17) writes
        // 2.
        if (!vuz2 && hw->phy.addr == kVuzAddrHigh) {
            ret = mell_write_phy_reg_mdic(hw, MELL_PHY_REG_PAGE_31, static_cast<uint16_t>(page << MELL_PHY_PAGE_SHIFT));
        } else {
            ret = mell_write_phy_reg_mdic(hw, MELL_PHY_REG_PAGE_22, static_cast<uint16_t>(page));
        }
        if (ret != MELL_SUCCESS) return ret;
    }
    return MdicAccess(hw, offset & MELL_MAX_PHY_REG_ADDRESS, data, read);
}

// Holds the semaphore over all of VuzLocked, because the choice of address, the page write and the
// access belong together. VuzLocked has early returns, and keeping the release out here covers
// each of them.
mell_result Vuz(mell_hw* hw, uint32_t offset, uint16_t* data, bool read, bool vuz2) {
    mell_result ret = AcquirePhy(hw);
    if (ret != MELL_SUCCESS) return ret;
    ret = VuzLocked(hw, offset, data, read, vuz2);
    ReleasePhy(hw);
    return ret;
}

// Selects the port-control page 769 at address 1.
mell_result SelectPortControlPage(mell_hw* hw, const char* function) {
    // Register 31 wants the page in its shifted form: 769 << 5 is 0x6020.
    constexpr uint16_t kValue = MELL_PORT_CONTROL_PAGE << MELL_PHY_PAGE_SHIFT;
    mell_debug(function, "Setting page %d (0x%x)\n", MELL_PORT_CONTROL_PAGE, kValue);
    // The page select is written at address 1, and that address stays in hw->phy.addr for the
    // accesses to the page that follow.
    hw->phy.addr = 1;
    const int32_t ret = mell_write_phy_reg_mdic(hw, MELL_PHY_REG_PAGE_31, kValue);
    if (ret != MELL_SUCCESS) mell_debug(function, "Could not set Port Control page\n");
    return ret;
}

// Sorts an access by page. The wakeup page goes through its address and data window, pages between
// 0 and MELL_HIGH_PAGES through the debug registers, and page 0 and the high pages through a
// direct transaction with a page select when needed. With `page_set` the caller has already
// selected the page, so no select is written. After the semaphore is taken there is no early
// return, so the release at the end is reached on errors too.
mell_result Rulo(mell_hw* hw, uint32_t offset, uint16_t* data, bool read, bool locked, bool page_set) {
    const char* function = read ? "__mell_read_phy_reg_rulo" : "__mell_write_phy_reg_rulo";
    mell_debug_entering(function);
    uint32_t page = PageOf(offset);
    const uint32_t reg = RegOf(offset);
    const uint32_t addr = mell_rulo_phy_addr_from_page(page);
    hw->phy.addr = addr;
    if (!locked) {
        const int32_t ret = AcquirePhy(hw);
        if (ret != MELL_SUCCESS) return ret;
    }
    mell_result ret = MELL_SUCCESS;
    if (page == MELL_WAKEUP_PAGE) {
        ret = mell_access_phy_wakeup_reg_vuz(hw, offset, data, read, page_set);
    } else if (page > 0 && page < MELL_HIGH_PAGES) {
        ret = mell_access_phy_debug_regs_rulo(hw, offset, data, read);
    } else {
        // A rulo PHY of the first revision drops a power-down written to register 0 unless its
        // debug register 3 is set first.
        if (!read && hw->phy.type == kRuloTypeDebug29 && hw->phy.revision >= 1 && hw->phy.addr == kVuzAddrLow &&
            (reg & MELL_MAX_PHY_REG_ADDRESS) == 0 && (*data & kRuloPowerDownBit) != 0) {
            // Register 0 is at stake only at address 2 and only when bit 11 is being set. The
            // debug write goes first, and if it fails the power-down is not written either.
            uint16_t value = kRuloPreWriteValue;
            ret = mell_access_phy_debug_regs_rulo(hw, kRuloPreWriteReg, &value, false);
            hw->phy.addr = addr;
        }
        if (ret == MELL_SUCCESS && !page_set) {
            // The first high page is selected as page 0, while the PHY address was already chosen
            // from the original number and stays 1.
            if (page == MELL_HIGH_PAGES) page = 0;
            if (reg > kRuxPageBoundary) {
                mell_debug(function, "Setting page %u (0x%x)\n", page, page << MELL_PHY_PAGE_SHIFT);
                // The page register is written at address 1 even when the target register is at
                // address 2, so the address is switched for this one write and put back before the
                // access.
                hw->phy.addr = 1;
                ret = mell_write_phy_reg_mdic(hw, MELL_PHY_REG_PAGE_31, static_cast<uint16_t>(page << MELL_PHY_PAGE_SHIFT));
                hw->phy.addr = addr;
            }
        }
        if (ret == MELL_SUCCESS) {
            if (!read) mell_debug(function, "writing PHY page %u reg %u value 0x%04x\n", page, reg, *data);
            ret = MdicAccess(hw, reg & MELL_MAX_PHY_REG_ADDRESS, data, read);
            if (read && ret == MELL_SUCCESS) mell_debug(function, "read PHY page %u reg %u value 0x%04x\n", page, reg, *data);
        }
    }
    if (!locked) ReleasePhy(hw);
    return ret;
}

// The offset holds the page in its upper 16 bits and the register in its lower 16: 0x00020011 is
// page 2, register 0x11. The page is written on every access, page 0 included, so nothing depends
// on what an earlier access selected.
mell_result Pemq(mell_hw* hw, uint32_t offset, uint16_t* data, bool read) {
    mell_result ret = AcquirePhy(hw);
    if (ret != MELL_SUCCESS) return ret;
    ret = mell_write_phy_reg_mdic(hw, MELL_PHY_REG_PAGE_22, static_cast<uint16_t>(offset >> 16));
    if (ret == MELL_SUCCESS) ret = MdicAccess(hw, offset & 0xFFFF, data, read);
    ReleasePhy(hw);
    return ret;
}

// Bits 16 to 23 of the offset name an MMD device. Device 0 means an ordinary PHY register and is
// accessed under the semaphore; any other device is handed to __mell_access_xmdio_reg, and no
// semaphore is taken here for it.
mell_result Wyt(mell_hw* hw, uint32_t offset, uint16_t* data, bool read) {
    const uint8_t device = static_cast<uint8_t>(offset >> 16);
    const uint16_t reg = static_cast<uint16_t>(offset);
    if (device != 0) return __mell_access_xmdio_reg(hw, reg, device, data, read);
    mell_result ret = AcquirePhy(hw);
    if (ret != MELL_SUCCESS) return ret;
    ret = MdicAccess(hw, reg, data, read);
    ReleasePhy(hw);
    return ret;
}

// Works through an address/control register and a separate data register, and checks that the
// window is idle before each step that depends on it. If access was disabled on entry it is
// enabled for this transaction and disabled again at the end; if it was already enabled it stays
// so. No semaphore is taken here.
mell_result Mphy(mell_hw* hw, uint16_t address, uint32_t* data, bool read, bool line_override) {
    if (!mell_is_mphy_ready(hw)) return MELL_ERR_PHY;
    uint32_t ctrl = mell_read_reg(hw, MELL_MPHY_ADDR_CTRL);
    const bool locked = (ctrl & MELL_MPHY_DISABLE_ACCESS) != 0;
    if (locked) {
        if (!mell_is_mphy_ready(hw)) return MELL_ERR_PHY;
        ctrl |= MELL_MPHY_ENABLE_ACCESS;
        mell_write_reg(hw, MELL_MPHY_ADDR_CTRL, ctrl);
    }
    if (!mell_is_mphy_ready(hw)) return MELL_ERR_PHY;
    // Clears the previous address from the low 16 bits so the new one can be ORed in; the upper
    // control bits read earlier are kept.
    ctrl &= 0xFFFF0000;
    // The override is set for writes that ask for it and cleared explicitly in all other cases, so
    // a setting left by an earlier write does not carry over.
    if (!read && line_override) {
        ctrl |= MELL_MPHY_FUNCTION_OVERRIDE;
    } else {
        ctrl &= ~MELL_MPHY_FUNCTION_OVERRIDE;
    }
    // Writing the address starts the access, so the idle check that follows must pass before the
    // data register is used.
    mell_write_reg(hw, MELL_MPHY_ADDR_CTRL, ctrl | address);
    if (!mell_is_mphy_ready(hw)) return MELL_ERR_PHY;
    if (read) {
        *data = mell_read_reg(hw, MELL_MPHY_DATA);
    } else {
        mell_write_reg(hw, MELL_MPHY_DATA, *data);
    }
    if (locked) {
        if (!mell_is_mphy_ready(hw)) return MELL_ERR_PHY;
        mell_write_reg(hw, MELL_MPHY_ADDR_CTRL, MELL_MPHY_DISABLE_ACCESS);
    }
    return MELL_SUCCESS;
}

}  // namespace

// ---- raw transactions ----

mell_result mell_read_phy_reg_mdic(mell_hw* hw, uint32_t offset, uint16_t* data) {
    return Mdic(__func__, hw, offset, data, true);
}

mell_result mell_write_phy_reg_mdic(mell_hw* hw, uint32_t offset, uint16_t data) {
    return Mdic(__func__, hw, offset, &data, false);
}

mell_result mell_read_phy_reg_i2c(mell_hw* hw, uint32_t offset, uint16_t* data) {
    MELL_DEBUGFUNC();
    // The register number, PHY address and opcode go out in one write. The answer carries its
    // bytes in the opposite order, hence Swap16 on success; on failure *data is left alone.
    mell_write_reg(hw, MELL_I2CCMD,
              (offset << MELL_I2CCMD_REG_SHIFT) | (hw->phy.addr << MELL_I2CCMD_PHY_SHIFT) | MELL_I2CCMD_OPCODE_READ);
    uint32_t value = 0;
    const bool ready = I2cReady(hw, &value);
    const int32_t ret = I2cResult(__func__, ready, value, true);
    if (ret == MELL_SUCCESS) *data = Swap16(value);
    return ret;
}

mell_result mell_write_phy_reg_i2c(mell_hw* hw, uint32_t offset, uint16_t data) {
    MELL_DEBUGFUNC();
    // Addresses 1 to 7 are accepted. The test comes before the command is written, so a bad
    // address causes no bus traffic.
    if (hw->phy.addr < kI2cFirstPhyAddr || hw->phy.addr > kI2cLastPhyAddr) {
        mell_debug(__func__, "PHY I2C Address %u is out of range.\n", hw->phy.addr);
        return MELL_ERR_CONFIG;
    }
    mell_write_reg(hw, MELL_I2CCMD, (offset << MELL_I2CCMD_REG_SHIFT) | (hw->phy.addr << MELL_I2CCMD_PHY_SHIFT) | Swap16(data));
    uint32_t value = 0;
    const bool ready = I2cReady(hw, &value);
    return I2cResult(__func__, ready, value, false);
}

mell_result mell_read_sfp_data_byte(mell_hw* hw, uint16_t offset, uint8_t* data) {
    MELL_DEBUGFUNC();
    if (offset >= MELL_I2CCMD_SFP_BYTES) {
        mell_debug(__func__, "I2CCMD command address exceeds upper limit\n");
        return MELL_ERR_PHY;
    }
    // The PHY address is not part of this command: the byte offset alone selects the data. The
    // byte arrives in the low eight bits, so no swap is needed.
    mell_write_reg(hw, MELL_I2CCMD, (static_cast<uint32_t>(offset) << MELL_I2CCMD_REG_SHIFT) | MELL_I2CCMD_OPCODE_READ);
    uint32_t value = 0;
    const bool ready = I2cReady(hw, &value);
    const int32_t ret = I2cResult(__func__, ready, value, true);
    if (ret == MELL_SUCCESS) *data = static_cast<uint8_t>(value);
    return ret;
}

// Replaces one byte by reading its word and writing the word back. Both transactions run in the
// one polling loop below and share its limit, so a slow read leaves fewer polls for the write.
mell_result mell_write_sfp_data_byte(mell_hw* hw, uint16_t offset, uint8_t data) {
    MELL_DEBUGFUNC();
    if (offset >= MELL_I2CCMD_SFP_BYTES) {
        mell_debug(__func__, "I2CCMD command address exceeds upper limit\n");
        return MELL_ERR_PHY;
    }
    const uint32_t address = static_cast<uint32_t>(offset) << MELL_I2CCMD_REG_SHIFT;
    // The module takes whole words: read the word, then write it back with the new byte.
    mell_write_reg(hw, MELL_I2CCMD, address | MELL_I2CCMD_OPCODE_READ);
    uint32_t value = 0;
    bool done = false;
    for (uint32_t i = 0; i < MELL_I2CCMD_POLLS && !done; ++i) {
        mell_usec_delay(kPollDelayUs);
        value = mell_read_reg(hw, MELL_I2CCMD);
        if ((value & MELL_I2CCMD_READY) == 0) continue;
        // A ready value that still carries the read opcode is the end of the read, so the write is
        // started from it: the upper byte is kept and the low byte replaced, 0xAB12 with data 0x34
        // becoming 0xAB34. A ready value without the opcode is the end of that write and finishes
        // the loop.
        if (value & MELL_I2CCMD_OPCODE_READ) {
            mell_write_reg(hw, MELL_I2CCMD, address | data | (value & 0xFF00));
        } else {
            done = true;
        }
    }
    return I2cResult(__func__, done, value, false);
}

// ---- interconnect register ----

mell_result __mell_read_zelt_reg(mell_hw* hw, uint32_t offset, uint16_t* data, bool locked) {
    MELL_DEBUGFUNC();
    return Zelt(hw, offset, data, true, locked);
}

mell_result __mell_write_zelt_reg(mell_hw* hw, uint32_t offset, uint16_t data, bool locked) {
    MELL_DEBUGFUNC();
    return Zelt(hw, offset, &data, false, locked);
}

mell_result mell_read_zelt_reg_generic(mell_hw* hw, uint32_t offset, uint16_t* data) {
    return __mell_read_zelt_reg(hw, offset, data, false);
}

mell_result mell_write_zelt_reg_generic(mell_hw* hw, uint32_t offset, uint16_t data) {
    return __mell_write_zelt_reg(hw, offset, data, false);
}

mell_result mell_read_zelt_reg_locked(mell_hw* hw, uint32_t offset, uint16_t* data) {
    return __mell_read_zelt_reg(hw, offset, data, true);
}

mell_result mell_write_zelt_reg_locked(mell_hw* hw, uint32_t offset, uint16_t data) {
    return __mell_write_zelt_reg(hw, offset, data, true);
}

// ---- M88 and rux ----

mell_result mell_read_phy_reg_m88(mell_hw* hw, uint32_t offset, uint16_t* data) {
    MELL_DEBUGFUNC();
    return M88(hw, offset, data, true);
}

mell_result mell_write_phy_reg_m88(mell_hw* hw, uint32_t offset, uint16_t data) {
    MELL_DEBUGFUNC();
    return M88(hw, offset, &data, false);
}

// `page` is expected already shifted, as the register takes it: page 769 is passed as 0x6020, and
// only the log shifts it back. The caller must hold the semaphore, and hw->phy.addr is 1
// afterwards.
mell_result mell_set_page_rux(mell_hw* hw, uint16_t page) {
    MELL_DEBUGFUNC();
    mell_debug(__func__, "Setting page %d (0x%x)\n", page >> MELL_PHY_PAGE_SHIFT, page);
    hw->phy.addr = 1;
    return mell_write_phy_reg_mdic(hw, MELL_PHY_REG_PAGE_31, page);
}

mell_result __mell_read_phy_reg_rux(mell_hw* hw, uint32_t offset, uint16_t* data, bool locked) {
    MELL_DEBUGFUNC();
    return Rux(hw, offset, data, true, locked);
}

mell_result __mell_write_phy_reg_rux(mell_hw* hw, uint32_t offset, uint16_t data, bool locked) {
    MELL_DEBUGFUNC();
    return Rux(hw, offset, &data, false, locked);
}

mell_result mell_read_phy_reg_rux(mell_hw* hw, uint32_t offset, uint16_t* data) {
    return __mell_read_phy_reg_rux(hw, offset, data, false);
}

mell_result mell_write_phy_reg_rux(mell_hw* hw, uint32_t offset, uint16_t data) {
    return __mell_write_phy_reg_rux(hw, offset, data, false);
}

mell_result mell_read_phy_reg_rux_locked(mell_hw* hw, uint32_t offset, uint16_t* data) {
    return __mell_read_phy_reg_rux(hw, offset, data, true);
}

mell_result mell_write_phy_reg_rux_locked(mell_hw* hw, uint32_t offset, uint16_t data) {
    return __mell_write_phy_reg_rux(hw, offset, data, true);
}

// ---- vuz ----

uint32_t mell_vuz_phy_addr_from_page(uint32_t page, uint32_t reg) {
    // The same choice as in VuzLocked, from a page and register already split. Here register 31
    // selects address 1 on every page, while VuzLocked compares the whole offset and so matches it
    // on page 0 only.
    return (page >= MELL_HIGH_PAGES || (page == 0 && reg == 25) || reg == 31) ? kVuzAddrHigh : kVuzAddrLow;
}

mell_result mell_read_phy_reg_vuz(mell_hw* hw, uint32_t offset, uint16_t* data) {
    MELL_DEBUGFUNC();
    return Vuz(hw, offset, data, true, false);
}

mell_result mell_write_phy_reg_vuz(mell_hw* hw, uint32_t offset, uint16_t data) {
    MELL_DEBUGFUNC();
    return Vuz(hw, offset, &data, false, false);
}

mell_result mell_read_phy_reg_vuz2(mell_hw* hw, uint32_t offset, uint16_t* data) {
    MELL_DEBUGFUNC();
    return Vuz(hw, offset, data, true, true);
}

mell_result mell_write_phy_reg_vuz2(mell_hw* hw, uint32_t offset, uint16_t data) {
    MELL_DEBUGFUNC();
    return Vuz(hw, offset, &data, false, true);
}

// Opens the wakeup window: selects the port-control page, saves its enable register in *phy_reg,
// switches the access on and then selects the wakeup page. The caller holds the semaphore
// throughout and later passes the same saved value to mell_disable_phy_wakeup_reg_access_vuz.
mell_result mell_enable_phy_wakeup_reg_access_vuz(mell_hw* hw, uint16_t* phy_reg) {
    MELL_DEBUGFUNC();
    if (phy_reg == nullptr) return MELL_ERR_PARAM;
    mell_result ret = SelectPortControlPage(hw, __func__);
    if (ret != MELL_SUCCESS) return ret;
    ret = mell_read_phy_reg_mdic(hw, MELL_PHY_REG_WAKEUP_ADDR, phy_reg);
    if (ret != MELL_SUCCESS) {
        mell_debug(__func__, "Could not read PHY register %d.%u\n", MELL_PORT_CONTROL_PAGE, MELL_PHY_REG_WAKEUP_ADDR);
        return ret;
    }
    // Clears bits 4 and 5 and sets bit 2, leaving the rest as found: 0x0031 becomes 0x0005. The
    // original stays untouched in *phy_reg for the restore.
    const uint16_t enable = static_cast<uint16_t>((*phy_reg & ~kWakeupEnableMask) | kWakeupEnable);
    ret = mell_write_phy_reg_mdic(hw, MELL_PHY_REG_WAKEUP_ADDR, enable);
    if (ret != MELL_SUCCESS) {
        mell_debug(__func__, "Could not write PHY register %d.%u\n", MELL_PORT_CONTROL_PAGE, MELL_PHY_REG_WAKEUP_ADDR);
        return ret;
    }
    constexpr uint16_t kWakeupValue = MELL_WAKEUP_PAGE << MELL_PHY_PAGE_SHIFT;
    mell_debug(__func__, "Setting page %d (0x%x)\n", MELL_WAKEUP_PAGE, kWakeupValue);
    hw->phy.addr = 1;
    return mell_write_phy_reg_mdic(hw, MELL_PHY_REG_PAGE_31, kWakeupValue);
}

// Closes the window by writing the saved value back. The port-control page has to be selected
// again first, because the enable routine left the wakeup page selected.
mell_result mell_disable_phy_wakeup_reg_access_vuz(mell_hw* hw, uint16_t* phy_reg) {
    MELL_DEBUGFUNC();
    if (phy_reg == nullptr) return MELL_ERR_PARAM;
    mell_result ret = SelectPortControlPage(hw, __func__);
    if (ret != MELL_SUCCESS) return ret;
    ret = mell_write_phy_reg_mdic(hw, MELL_PHY_REG_WAKEUP_ADDR, *phy_reg);
    if (ret != MELL_SUCCESS) {
        mell_debug(__func__, "Could not restore PHY register %d.%u\n", MELL_PORT_CONTROL_PAGE, MELL_PHY_REG_WAKEUP_ADDR);
    }
    return ret;
}

// Reaches a wakeup register in two steps: its number goes into the address register, then its
// value passes through the data register. Without `page_set` the window is opened before and
// closed after. With it the caller has opened the window and closes it after its last access,
// which saves the page switches between accesses.
mell_result mell_access_phy_wakeup_reg_vuz(mell_hw* hw, uint32_t offset, uint16_t* data, bool read, bool page_set) {
    MELL_DEBUGFUNC();
    const uint32_t page = PageOf(offset);
    const uint32_t reg = RegOf(offset);
    if (hw->mac.type == kMacTypeGigWarning && (mell_read_reg(hw, MELL_PHY_CTRL) & kPhyCtrlGigDisable) == 0) {
        mell_debug(__func__, "Attempting to access page %u while gig enabled.\n", page);
    }
    uint16_t saved = 0;
    mell_result ret = MELL_SUCCESS;
    if (!page_set) {
        ret = mell_enable_phy_wakeup_reg_access_vuz(hw, &saved);
        if (ret != MELL_SUCCESS) {
            mell_debug(__func__, "Could not enable PHY wakeup reg access\n");
            return ret;
        }
    }
    ret = mell_write_phy_reg_mdic(hw, MELL_PHY_REG_WAKEUP_ADDR, static_cast<uint16_t>(reg));
    if (ret != MELL_SUCCESS) {
        mell_debug(__func__, "Could not write address opcode to page %u\n", page);
        return ret;
    }
    ret = MdicAccess(hw, MELL_PHY_REG_WAKEUP_DATA, data, read);
    if (ret != MELL_SUCCESS) {
        mell_debug(__func__, "Could not access PHY reg %u.%u\n", page, reg);
        return ret;
    }
    mell_debug(__func__, read ? "Read PHY page %u reg %u value 0x%04x\n" : "Wrote PHY page %u reg %u value 0x%04x\n",
               page, reg, *data);
    if (!page_set) ret = mell_disable_phy_wakeup_reg_access_vuz(hw, &saved);
    return ret;
}

// ---- rulo ----

uint32_t mell_rulo_phy_addr_from_page(uint32_t page) { return page >= MELL_HIGH_PAGES ? 1 : 2; }

// Goes through a pair of registers, one for the debug offset and one for the data; PHY type 9 has
// them at 29 and 30, other types at 16 and 17. It sets hw->phy.addr to 2 and leaves it so. The two
// transactions must not be interleaved with others, so the caller must hold the semaphore.
mell_result mell_access_phy_debug_regs_rulo(mell_hw* hw, uint32_t offset, uint16_t* data, bool read) {
    MELL_DEBUGFUNC();
    hw->phy.addr = 2;
    const bool debug29 = hw->phy.type == kRuloTypeDebug29;
    const uint32_t addr_reg = debug29 ? kRuloDebugAddr29 : kRuloDebugAddr16;
    const uint32_t data_reg = debug29 ? kRuloDebugData30 : kRuloDebugData17;
    mell_result ret = mell_write_phy_reg_mdic(hw, addr_reg, static_cast<uint16_t>(offset & kRuloDebugOffsetMask));
    if (ret != MELL_SUCCESS) {
        mell_debug(__func__, "Could not write the Address Offset port register\n");
        return ret;
    }
    ret = MdicAccess(hw, data_reg, data, read);
    if (ret != MELL_SUCCESS) mell_debug(__func__, "Could not access the Data port register\n");
    return ret;
}

mell_result __mell_read_phy_reg_rulo(mell_hw* hw, uint32_t offset, uint16_t* data, bool locked, bool page_set) {
    return Rulo(hw, offset, data, true, locked, page_set);
}

mell_result __mell_write_phy_reg_rulo(mell_hw* hw, uint32_t offset, uint16_t data, bool locked, bool page_set) {
    return Rulo(hw, offset, &data, false, locked, page_set);
}

mell_result mell_read_phy_reg_rulo(mell_hw* hw, uint32_t offset, uint16_t* data) {
    return __mell_read_phy_reg_rulo(hw, offset, data, false, false);
}

mell_result mell_write_phy_reg_rulo(mell_hw* hw, uint32_t offset, uint16_t data) {
    return __mell_write_phy_reg_rulo(hw, offset, data, false, false);
}

mell_result mell_read_phy_reg_rulo_locked(mell_hw* hw, uint32_t offset, uint16_t* data) {
    return __mell_read_phy_reg_rulo(hw, offset, data, true, false);
}

mell_result mell_write_phy_reg_rulo_locked(mell_hw* hw, uint32_t offset, uint16_t data) {
    return __mell_write_phy_reg_rulo(hw, offset, data, true, false);
}

// For runs of accesses to one page: the caller takes the semaphore and selects the page once, so
// both flags are true and neither step is repeated here.
mell_result mell_read_phy_reg_page_rulo(mell_hw* hw, uint32_t offset, uint16_t* data) {
    return __mell_read_phy_reg_rulo(hw, offset, data, true, true);
}

mell_result mell_write_phy_reg_page_rulo(mell_hw* hw, uint32_t offset, uint16_t data) {
    return __mell_write_phy_reg_rulo(hw, offset, data, true, true);
}

// ---- pemq, wyt and MMD registers ----

mell_result mell_read_phy_reg_pemq(mell_hw* hw, uint32_t offset, uint16_t* data) {
    MELL_DEBUGFUNC();
    return Pemq(hw, offset, data, true);
}

mell_result mell_write_phy_reg_pemq(mell_hw* hw, uint32_t offset, uint16_t data) {
    MELL_DEBUGFUNC();
    return Pemq(hw, offset, &data, false);
}

mell_result mell_read_phy_reg_wyt(mell_hw* hw, uint32_t offset, uint16_t* data) {
    MELL_DEBUGFUNC();
    return Wyt(hw, offset, data, true);
}

mell_result mell_write_phy_reg_wyt(mell_hw* hw, uint32_t offset, uint16_t data) {
    MELL_DEBUGFUNC();
    return Wyt(hw, offset, &data, false);
}

// The MMD sequence in five steps: select the device, write the register address, switch to data
// mode without increment, transfer the value, and clear the control register. The order matters,
// because the data register takes an address or a value depending on the control write before it.
// The first failure skips all remaining steps.
mell_result __mell_access_xmdio_reg(mell_hw* hw, uint16_t address, uint8_t dev_addr, uint16_t* data, bool read) {
    MELL_DEBUGFUNC();
    mell_result ret = mell_write_phy_reg(hw, MELL_PHY_REG_MMD_CTRL, dev_addr);
    if (ret == MELL_SUCCESS) ret = mell_write_phy_reg(hw, MELL_PHY_REG_MMD_DATA, address);
    if (ret == MELL_SUCCESS) ret = mell_write_phy_reg(hw, MELL_PHY_REG_MMD_CTRL, MELL_MMD_DATA_NO_INCREMENT | dev_addr);
    if (ret == MELL_SUCCESS) {
        ret = read ? mell_read_phy_reg(hw, MELL_PHY_REG_MMD_DATA, data) : mell_write_phy_reg(hw, MELL_PHY_REG_MMD_DATA, *data);
    }
    if (ret == MELL_SUCCESS) ret = mell_write_phy_reg(hw, MELL_PHY_REG_MMD_CTRL, 0);
    return ret;
}

mell_result mell_read_xmdio_reg(mell_hw* hw, uint16_t addr, uint8_t dev_addr, uint16_t* data) {
    MELL_DEBUGFUNC();
    return __mell_access_xmdio_reg(hw, addr, dev_addr, data, true);
}

mell_result mell_write_xmdio_reg(mell_hw* hw, uint16_t addr, uint8_t dev_addr, uint16_t data) {
    MELL_DEBUGFUNC();
    return __mell_access_xmdio_reg(hw, addr, dev_addr, &data, false);
}

// ---- mPHY window ----

bool mell_is_mphy_ready(mell_hw* hw) {
    // Looks at the busy bit twice, 20 us apart. A busy window costs a second wait before it is
    // reported, about 40 us in total.
    if ((mell_read_reg(hw, MELL_MPHY_ADDR_CTRL) & MELL_MPHY_BUSY) == 0) return true;
    mell_usec_delay(kMphyBusyWaitUs);
    if ((mell_read_reg(hw, MELL_MPHY_ADDR_CTRL) & MELL_MPHY_BUSY) == 0) return true;
    mell_usec_delay(kMphyBusyWaitUs);
    mell_debug(__func__, "ERROR READING mPHY control register, phy is busy.\n");
    return false;
}

mell_result mell_read_phy_reg_mphy(mell_hw* hw, uint16_t address, uint32_t* data) {
    MELL_DEBUGFUNC();
    return Mphy(hw, address, data, true, false);
}

mell_result mell_write_phy_reg_mphy(mell_hw* hw, uint16_t address, uint32_t data, bool line_override) {
    MELL_DEBUGFUNC();
    return Mphy(hw, address, &data, false, line_override);
}

// ---- identifier ----

mell_result mell_get_phy_id(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // Without a read slot this succeeds and leaves phy.id and phy.revision as they were.
    if (hw->phy.ops.read_reg == nullptr) return MELL_SUCCESS;
    for (uint32_t attempt = 0; attempt < kPhyIdAttempts; ++attempt) {
        // A null read leaves its output alone: the words start at 0.
        uint16_t high = 0;
        uint16_t low = 0;
        mell_result ret = hw->phy.ops.read_reg(hw, kPhyIdReg1, &high);
        if (ret != MELL_SUCCESS) return ret;
        hw->phy.id = static_cast<uint32_t>(high) << 16;
        // A short pause separates the two identifier reads.
        mell_usec_delay(kPhyIdWaitUs);
        ret = hw->phy.ops.read_reg(hw, kPhyIdReg2, &low);
        if (ret != MELL_SUCCESS) return ret;
        // Words 0x02A8 and 0x0381 give the identifier 0x02A80380 and revision 1.
        hw->phy.id |= low & kPhyIdMask;
        hw->phy.revision = low & kPhyRevisionMask;
        // All zeros, or all ones with the revision bits masked off, means nothing usable answered.
        // After the second attempt such a value stays in phy.id and the result is still success,
        // so callers must check the identifier itself.
        if (hw->phy.id != 0 && hw->phy.id != 0xFFFFFFF0) break;
    }
    return MELL_SUCCESS;
}

// ---- the PHY slots of a MAC group ----

mell_result mell_phy_slot_read(mell_hw* hw, uint32_t offset, uint16_t* data) {
    // Unlike mell_get_phy_id, an empty slot is an error here, so a caller cannot mistake an unread
    // value for a register's content.
    if (hw->phy.ops.read_reg == nullptr) return MELL_ERR_PHY;
    return hw->phy.ops.read_reg(hw, offset, data);
}

mell_result mell_phy_slot_write(mell_hw* hw, uint32_t offset, uint16_t data) {
    if (hw->phy.ops.write_reg == nullptr) return MELL_ERR_PHY;
    return hw->phy.ops.write_reg(hw, offset, data);
}

// Clears first and sets second, so a bit in both masks ends up set: 0x00FF with clear 0x00F0 and
// set 0x0010 gives 0x001F. A failed read stops before the write, so a register is not overwritten
// with bits built from a value that was not read.
mell_result mell_phy_slot_modify(mell_hw* hw, uint32_t offset, uint16_t clear, uint16_t set) {
    uint16_t data = 0;
    const mell_result ret = mell_phy_slot_read(hw, offset, &data);
    if (ret != MELL_SUCCESS) return ret;
    return mell_phy_slot_write(hw, offset, static_cast<uint16_t>((data & ~clear) | set));
}
