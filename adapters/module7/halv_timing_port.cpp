// Per-port clock start and vernier calibration of the per-port PHY timers (timer model 2).
#include <initializer_list>

#include "halv_osdep.h"
#include "halv_timing.h"

// Starts, stops and calibrates one port's PHY timer. A start stops the clock, programs rates
// computed from the increment value and the PLL frequency, pulses control bits in HALV_P_REG_PS
// and steps the port time to the PHC under a hardware semaphore. The Tx and Rx calibrations follow
// once the PHY reports a valid measurement: each adds fixed and measured delays, writes the total
// offset, then sets its ready register. A stop clears both ready registers, so calibration runs
// afresh after a restart. The link speed code, 0 to 7, selects the vernier row throughout.
const halv_zorel_time_ref halv_zorel_time_ref_tbl[6] = {
    {823437500, 5215899563ull, 11}, {783360000, 5482750327ull, 12}, {796875000, 5389762881ull, 12},
    {816000000, 5263440314ull, 12}, {830078125, 5174172366ull, 11}, {783360000, 5482750327ull, 12},
};

// One row per speed code. Columns 0 to 7 are the divisors of the eight rate pairs, with 0 for a
// pair the speed does not use. Columns 8 and 10 scale the fixed Tx and Rx delays. Column 9 divides
// the PMD adjustment without a zero test, so it must stay nonzero in each row.
const uint32_t halv_zorel_vernier_tbl[8][11] = {
    {31250000, 31250000, 125000000, 125000000, 0, 0, 0, 0, 25140, 10000000, 17372},
    {257812500, 257812500, 156250000, 156250000, 0, 0, 0, 0, 6938, 82500000, 6212},
    {644531250, 644531250, 390625000, 390625000, 0, 0, 0, 0, 2778, 206250000, 2491},
    {0, 0, 0, 0, 161132812, 161132812, 97656250, 97656250, 3928, 206250000, 29535},
    {257812500, 257812500, 156250000, 156250000, 0, 156250000, 0, 156250000, 5666, 82500000, 4244},
    {644531250, 644531250, 390625000, 390625000, 0, 195312500, 0, 195312500, 2778, 206250000, 2868},
    {0, 644531250, 0, 644531250, 322265625, 322265625, 644531250, 644531250, 2095, 206250000, 14524},
    {0, 644531250, 0, 644531250, 644531250, 644531250, 644531250, 644531250, 1620, 206250000, 7775},
};

namespace {

constexpr uint64_t kPortClockLogError = 0x80000;
constexpr uint64_t kPortClockUixDivisor = 390625000;
// With 5 ms after each failed try, 15 tries give up on the semaphore after about 75 ms.
constexpr uint32_t kPortClockSemaphoreTries = 15;
constexpr uint32_t kPortClockSemaphoreDelayMs = 5;

// A clk_freq of 6 or more falls back to row 0. In all six rows the first two numbers multiply to
// about 4.295e18, or 10^9 * 2^32, so an increment near the tabled one times the frequency stays
// under the 1.845e19 a uint64_t holds. The formulas below rely on that headroom.
uint64_t PortClockPll(halv_hw* hw) {
    const uint32_t index = hw->func_caps.clk_freq < 6 ? hw->func_caps.clk_freq : 0;
    return halv_zorel_time_ref_tbl[index].pll_freq;
}

// A port command has to be written before this triggers it. The read pushes the posted write out
// to the device before the next step.
void PortClockSync(halv_hw* hw) {
    halv_wr32(hw, HALV_GLTSYN_CMD_SYNC, 3);
    (void)halv_rd32(hw, HALV_GLGEN_FLUSH);
}

void PortClockMacCmdClear(halv_hw* hw) {
    halv_wr32(hw, HALV_GLTSYN_CMD, 0);
    (void)halv_rd32(hw, HALV_GLGEN_FLUSH);
}

int32_t PortClockWrite(halv_hw* hw, uint8_t port, uint32_t reg, uint32_t value) {
    return halv_write_port_phy_reg(hw, port, reg, value);
}

// A clock-rate pair: bits 7-0 in the first register, bits 39-8 in the second.
int32_t PortClockWriteRate(halv_hw* hw, uint8_t port, uint32_t reg, uint64_t value) {
    // For example 10^9 * 2^32 / 31250000 is 2^37: the low register gets 0 and the next one 2^29.
    // The cast drops bits 40 and up.
    int32_t status = PortClockWrite(hw, port, reg, static_cast<uint32_t>(value & 0xFF));
    if (status == HALV_SUCCESS) status = PortClockWrite(hw, port, reg + 4, static_cast<uint32_t>(value >> 8));
    return status;
}

// Steps 9-11 of the clock start, with the semaphore held.
int32_t PortClockSyncToPhc(halv_hw* hw, uint8_t port, uint64_t* phy_time, uint64_t* phc_time) {
    int32_t status = halv_read_phy_and_phc_time(hw, port, phy_time, phc_time);
    if (status != HALV_SUCCESS) return status;
    // The subtraction is modulo 2^64, so a PHY that is ahead gives the two's complement of a
    // backward step: PHC 1000 and PHY 1400 give -400.
    status = halv_write_port_time_adj(hw, port, *phc_time - *phy_time, true);
    if (status != HALV_SUCCESS) return status;
    status = halv_write_port_tmr_cmd(hw, port, HALV_PTP_ADJ_TIME, true);
    if (status != HALV_SUCCESS) return status;
    PortClockSync(hw);
    PortClockMacCmdClear(hw);
    // The second read replaces both times with the ones after the step, which the start then logs.
    return halv_read_phy_and_phc_time(hw, port, phy_time, phc_time);
}

}  // namespace

// Bits 4-3 of the register give the mode and bits 2-0 a code that is read differently in mode 2:
// 0x14 has mode 2 and code 4, so speed 6, while code 4 in another mode is speed 5. Results stay
// within 0 to 7, which keeps the vernier row index in range. Either output pointer may be null,
// and neither is written on failure.
int32_t halv_get_port_link_speed(halv_hw* hw, uint8_t port, uint8_t* speed, uint8_t* mode) {
    uint32_t value = 0;
    const int32_t status = halv_read_port_phy_reg(hw, port, HALV_P_REG_LINK_SPEED, &value);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kPortClockLogError, "Failed to read serdes info\n");
        return status;
    }
    const uint8_t m = static_cast<uint8_t>((value >> 3) & 3);
    const uint8_t n = static_cast<uint8_t>(value & 7);
    uint8_t s = 0;
    if (m != 2) {
        static constexpr uint8_t kSpeeds[5] = {0, 1, 2, 4, 5};
        if (n > 4) return HALV_ERR_OUT_OF_RANGE;
        s = kSpeeds[n];
    } else if (n == 2) {
        s = 3;
    } else if (n == 4) {
        s = 6;
    } else if (n == 5) {
        s = 7;
    } else {
        return HALV_ERR_OUT_OF_RANGE;
    }
    if (speed != nullptr) *speed = s;
    if (mode != nullptr) *mode = m;
    return HALV_SUCCESS;
}

// Clears the two ready registers first, since a nonzero one makes the calibration return at once
// with the old offset.
int32_t halv_stop_port_clock(halv_hw* hw, uint8_t port, bool soft_reset) {
    if (port >= HALV_ZOREL_PORTS) return HALV_ERR_PARAM;
    int32_t status = PortClockWrite(hw, port, HALV_P_REG_TX_OR, 0);
    if (status == HALV_SUCCESS) status = PortClockWrite(hw, port, HALV_P_REG_RX_OR, 0);
    uint32_t p = 0;
    if (status == HALV_SUCCESS) status = halv_read_port_phy_reg(hw, port, HALV_P_REG_PS, &p);
    if (status == HALV_SUCCESS) status = PortClockWrite(hw, port, HALV_P_REG_PS, p & ~1u);
    // Both writes derive from the same first read: bit 0 drops first, then bits 0 and 2 together.
    // A soft reset adds bit 11 and leaves it set.
    if (status == HALV_SUCCESS) status = PortClockWrite(hw, port, HALV_P_REG_PS, p & ~5u);
    if (status == HALV_SUCCESS && soft_reset) status = PortClockWrite(hw, port, HALV_P_REG_PS, (p & ~5u) | 0x800);
    if (status != HALV_SUCCESS) return status;
    halv_debug(hw, kPortClockLogError, "Disabled clock on PHY port %u\n", port);
    return HALV_SUCCESS;
}

// The register belongs to a quad of four ports (port 5 is in quad 1), so only bit 0 is changed and
// the rest is written back. Failures are logged but not returned, and the start goes on.
void halv_set_tx_mem_cfg_by_speed(halv_hw* hw, uint8_t port) {
    uint8_t speed = 0;
    int32_t status = halv_get_port_link_speed(hw, port, &speed, nullptr);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kPortClockLogError, "Failed to get PHY link speed, status %d\n", status);
        return;
    }
    const uint8_t quad = static_cast<uint8_t>(port >> 2);
    uint32_t value = 0;
    status = halv_read_quad_reg(hw, quad, HALV_Q_REG_TX_MEM_GBL_CFG, &value);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kPortClockLogError, "Failed to read TX_MEM_GLB_CFG, status %d\n", status);
        return;
    }
    value = speed < 4 ? value | 1u : value & ~1u;
    status = halv_write_quad_reg(hw, quad, HALV_Q_REG_TX_MEM_GBL_CFG, value);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kPortClockLogError, "Failed to write back TX_MEM_GBL_CFG, status %d\n", status);
    }
}

// Returns at the first failing step and leaves the port partly programmed; the next start begins
// with a stop again. That stop also rejects a port out of range before any port register is
// touched.
int32_t halv_start_port_clock(halv_hw* hw, uint8_t port) {
    // 1. No MAC command pending; the port clock stopped; the quad's memory set for the speed.
    PortClockMacCmdClear(hw);
    int32_t status = halv_stop_port_clock(hw, port, false);
    if (status != HALV_SUCCESS) return status;
    halv_set_tx_mem_cfg_by_speed(hw, port);

    // 2. The unit-interval rates from the PHC increment and the PLL frequency.
    const uint64_t pll = PortClockPll(hw);
    const uint64_t g = halv_read_incval(hw) * pll;
    // Dividing by 256 before multiplying by 640 keeps the product near 1.07e19; 4.295e18 * 640
    // would overflow. The result is about 27487790694.
    status = halv_write_port_phy_reg64(hw, port, HALV_P_REG_UIX66_10G_40G_L, (g / 256 * 640) / kPortClockUixDivisor);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kPortClockLogError, "Failed to write UIX66_10G_40G, status %d\n", status);
        return status;
    }
    // Masking the low 8 bits equals g / 256 * 256, the same rounding as in the rate above; the
    // result is about 10995116277.
    status = halv_write_port_phy_reg64(hw, port, HALV_P_REG_UIX66_25G_100G_L, (g & ~uint64_t{0xFF}) / kPortClockUixDivisor);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kPortClockLogError, "Failed to write UIX66_25G_100G, status %d\n", status);
        return status;
    }

    // 3. The eight clock-rate pairs of the link speed.
    uint8_t speed = 0;
    status = halv_get_port_link_speed(hw, port, &speed, nullptr);
    if (status != HALV_SUCCESS) return status;
    const uint64_t v = halv_read_incval(hw) * pll;
    const uint32_t* row = halv_zorel_vernier_tbl[speed];
    // The three flags match the zero entries of the vernier table: speed 3 uses only columns 4 to
    // 7, speeds 0 to 2 only columns 0 to 3. Keep flags and table in step when adding a speed.
    const bool low_pairs = speed <= 2 || speed == 4 || speed == 5;
    const bool c4c6 = speed == 3 || speed == 6 || speed == 7;
    const bool c5c7 = speed >= 3;
    auto rate = [&](uint32_t column, bool used) -> uint64_t { return used && row[column] != 0 ? v / row[column] : 0; };
    const struct {
        uint32_t reg;
        uint64_t value;
    } rates[8] = {
        {0x428, rate(0, low_pairs)}, {0x420, rate(1, speed != 3)}, {0x438, rate(2, low_pairs)},
        {0x430, rate(3, speed != 3)}, {0x498, rate(4, c4c6)},       {0x490, rate(5, c5c7)},
        {0x4A8, rate(6, c4c6)},      {0x4A0, rate(7, c5c7)},
    };
    // Unused pairs are written as 0 too, so no rate of an earlier speed stays behind.
    for (const auto& r : rates) {
        status = PortClockWriteRate(hw, port, r.reg, r.value);
        if (status != HALV_SUCCESS) return status;
    }

    // 4. The port's increment value from the MAC's.
    const uint8_t t = halv_ptp_tmr_index(hw);
    const uint32_t inc_low = halv_rd32(hw, HALV_GLTSYN_INCVAL_L(t));
    const uint32_t inc_high = halv_rd32(hw, HALV_GLTSYN_INCVAL_H(t));
    status = PortClockWrite(hw, port, HALV_P_REG_TIMETUS_L, inc_low & 0xFF);
    // Same split as the rate pairs, 8 bits and then 32: high 0x1 and low 0x23456789 become 0x89
    // and 0x01234567.
    if (status == HALV_SUCCESS) status = PortClockWrite(hw, port, HALV_P_REG_TIMETUS_U, inc_high << 24 | inc_low >> 8);
    if (status != HALV_SUCCESS) return status;

    // 5. Load it.
    status = halv_write_port_tmr_cmd(hw, port, HALV_PTP_INIT_INCVAL, true);
    if (status != HALV_SUCCESS) return status;
    PortClockSync(hw);

    // 6. Start the clock.
    uint32_t p = 0;
    status = halv_read_port_phy_reg(hw, port, HALV_P_REG_PS, &p);
    if (status != HALV_SUCCESS) return status;
    uint32_t last = p | 0x800;
    // Pulses bit 11 around the rise of bit 0. From p = 0 the writes are 0x800, 0x801 and 0x001,
    // and step 8 goes on from the last one with 0x005 and 0x00D.
    for (uint32_t value : {p | 0x800, p | 0x801, (p & ~0x801u) | 1}) {
        status = PortClockWrite(hw, port, HALV_P_REG_PS, value);
        if (status != HALV_SUCCESS) return status;
        last = value;
    }

    // 7. Load the increment value again.
    status = halv_write_port_tmr_cmd(hw, port, HALV_PTP_INIT_INCVAL, true);
    if (status != HALV_SUCCESS) return status;
    PortClockSync(hw);

    // 8.
    status = PortClockWrite(hw, port, HALV_P_REG_PS, last | 4);
    if (status == HALV_SUCCESS) status = PortClockWrite(hw, port, HALV_P_REG_PS, last | 0xC);
    if (status != HALV_SUCCESS) return status;
    PortClockSync(hw);

    // 9-11. Step the port timers to the PHC under the semaphore.
    bool locked = false;
    for (uint32_t attempt = 0; attempt < kPortClockSemaphoreTries && !locked; ++attempt) {
        // Reading bit 0 as clear counts as having taken the semaphore, so from here each path must
        // reach halv_ptp_unlock.
        locked = (halv_rd32(hw, HALV_PFTSYN_SEM(hw->pf_id)) & 1) == 0;
        if (!locked) halv_msec_delay(kPortClockSemaphoreDelayMs);
    }
    if (!locked) {
        halv_debug(hw, kPortClockLogError, "Failed to acquire PTP semaphore\n");
        return HALV_ERR_NOT_READY;
    }
    uint64_t phy_time = 0, phc_time = 0;
    status = PortClockSyncToPhc(hw, port, &phy_time, &phc_time);
    // Released before the status is tested, so a failed sync does not keep the semaphore.
    halv_ptp_unlock(hw);
    if (status != HALV_SUCCESS) return status;
    halv_info(hw, "Port %u PHY time synced to PHC: 0x%016llX, 0x%016llX\n", port,
              static_cast<unsigned long long>(phy_time), static_cast<unsigned long long>(phc_time));
    halv_info(hw, "Enabled clock on PHY port %u\n", port);
    return HALV_SUCCESS;
}

// A nonzero ready register means the work is done and gives success. HALV_ERR_NOT_READY means the
// measurement is not valid yet; nothing has been written, so the call can be repeated.
int32_t halv_calibrate_tx_vernier(halv_hw* hw, uint8_t port) {
    uint32_t ready = 0;
    int32_t status = port >= HALV_ZOREL_PORTS ? HALV_ERR_PARAM : halv_read_port_phy_reg(hw, port, HALV_P_REG_TX_OR, &ready);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kPortClockLogError, "Failed to read TX_OR for port %u, status %d\n", port, status);
        return status;
    }
    if (ready != 0) return HALV_SUCCESS;
    uint32_t valid = 0;
    status = halv_read_port_phy_reg(hw, port, HALV_P_REG_TX_OV_STATUS, &valid);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kPortClockLogError, "Failed to read TX_OV_STATUS for port %u, status %d\n", port, status);
        return status;
    }
    if ((valid & 1) == 0) return HALV_ERR_NOT_READY;
    uint8_t speed = 0;
    status = halv_get_port_link_speed(hw, port, &speed, nullptr);
    if (status != HALV_SUCCESS) return status;
    // Dividing by 10000 first keeps the product in 64 bits. At speed 0, 25140 yields about 251.4 *
    // 2^32, so the column counts hundredths in units of 2^32.
    uint64_t offset = ((halv_read_incval(hw) * PortClockPll(hw)) / 10000 * halv_zorel_vernier_tbl[speed][8]) / 10000000;
    uint64_t delay = 0;
    status = halv_read_port_phy_reg64(hw, port, speed <= 5 ? HALV_P_REG_TX_DELAY_L : HALV_P_REG_TX_DELAY_HI_L, &delay);
    if (status != HALV_SUCCESS) return status;
    offset += delay;
    status = halv_write_port_phy_reg64(hw, port, HALV_P_REG_TOTAL_TX_OFFSET_L, offset);
    // The ready register comes last, so it never announces an offset that was not written.
    if (status == HALV_SUCCESS) status = PortClockWrite(hw, port, HALV_P_REG_TX_OR, 1);
    if (status != HALV_SUCCESS) return status;
    halv_info(hw, "Port=%d Tx vernier offset calibration complete\n", port);
    return HALV_SUCCESS;
}

int32_t halv_calibrate_rx_vernier(halv_hw* hw, uint8_t port) {
    uint32_t ready = 0;
    int32_t status = port >= HALV_ZOREL_PORTS ? HALV_ERR_PARAM : halv_read_port_phy_reg(hw, port, HALV_P_REG_RX_OR, &ready);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kPortClockLogError, "Failed to read RX_OR for port %u, status %d\n", port, status);
        return status;
    }
    if (ready != 0) return HALV_SUCCESS;
    uint32_t valid = 0;
    status = halv_read_port_phy_reg(hw, port, HALV_P_REG_RX_OV_STATUS, &valid);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kPortClockLogError, "Failed to read RX_OV_STATUS for port %u, status %d\n", port, status);
        return status;
    }
    if ((valid & 1) == 0) return HALV_ERR_NOT_READY;
    uint8_t speed = 0, mode = 0;
    status = halv_get_port_link_speed(hw, port, &speed, &mode);
    if (status != HALV_SUCCESS) return status;
    const uint64_t pll = PortClockPll(hw);
    uint64_t m = (uint64_t{halv_zorel_vernier_tbl[speed][10]} * ((halv_read_incval(hw) * pll) / 10000)) / 10000000;
    uint64_t delay = 0;
    status = halv_read_port_phy_reg64(hw, port, HALV_P_REG_RX_DELAY_L, &delay);
    if (status != HALV_SUCCESS) return status;
    m += delay;
    // Speeds 4 to 7 have a second measured delay, added on top of the first.
    if (speed >= 4) {
        status = halv_read_port_phy_reg64(hw, port, HALV_P_REG_RX_DELAY_HI_L, &delay);
        if (status != HALV_SUCCESS) return status;
        m += delay;
    }
    uint32_t alignment = 0;
    status = halv_read_port_phy_reg(hw, port, HALV_P_REG_PMD_ALIGNMENT, &alignment);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, kPortClockLogError, "Failed to read PMD alignment, status %d\n", status);
        return status;
    }
    const uint64_t a = alignment & 0xFF;

    // PMD adjustment.
    uint64_t w = 0;
    // Comes to about 8000000 * 2^32, so w is 8000000 * d / c in units of 2^32. At speed 0 with d =
    // 3 that is 2.4.
    const uint64_t b = (halv_read_incval(hw) * pll) / 125;
    const uint64_t c = halv_zorel_vernier_tbl[speed][9];
    uint64_t d = 0;
    bool direct = false;
    if (speed == 1 || speed == 2 || speed == 4 || speed == 5) {
        d = a == 65 && mode != 1 ? 0 : a;
    } else if (speed == 3 || speed == 6 || speed == 7) {
        // Counts up to 16 are moved up by 40, so d is never 0 for these speeds.
        d = a > 16 ? a : a + 40;
    } else if (a == 4) {
        w = (b * 10) / c;
        direct = true;
    } else {
        d = (a + 6) % 10;
    }
    if (!direct && d != 0) {
        w = (b * d) / c;
        if (speed == 6) {
            uint32_t cycles = 0;
            status = halv_read_port_phy_reg(hw, port, HALV_P_REG_RX_50G_CYCLE, &cycles);
            if (status != HALV_SUCCESS) {
                halv_debug(hw, kPortClockLogError, "Failed to read 50G-RS Rx cycle count, status %d\n", status);
                return status;
            }
            if ((cycles & 1) != 0) w += (b * 40) / c;
        } else if (speed == 3) {
            uint32_t cycles = 0;
            status = halv_read_port_phy_reg(hw, port, HALV_P_REG_RX_25G_CYCLE, &cycles);
            if (status != HALV_SUCCESS) {
                halv_debug(hw, kPortClockLogError, "Failed to read 25G-RS Rx cycle count, status %d\n", status);
                return status;
            }
            const uint64_t k = cycles & 3;
            // A count of 1 adds 120 units, 2 adds 80 and 3 adds 40; 0 adds nothing.
            if (k != 0) w += (b * (4 - k) * 8 * 5) / c;
        }
    }
    // Mode 2, which covers speeds 3, 6 and 7, adds the adjustment; the other modes subtract it.
    const uint64_t offset = mode == 2 ? m + w : m - w;
    status = halv_write_port_phy_reg64(hw, port, HALV_P_REG_TOTAL_RX_OFFSET_L, offset);
    if (status == HALV_SUCCESS) status = PortClockWrite(hw, port, HALV_P_REG_RX_OR, 1);
    if (status != HALV_SUCCESS) return status;
    halv_info(hw, "Port=%d Rx vernier offset calibration complete\n", port);
    return HALV_SUCCESS;
}
