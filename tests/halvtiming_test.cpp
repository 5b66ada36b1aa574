// PTP timers of the 100G shared code on both timer models, and the per-port clock start and vernier
// calibration, driven against the emulated adapter's MAC time-sync registers and PHY timers.
#include <gtest/gtest.h>

#include "../adapters/module7/halv_controlq.h"
#include "../adapters/module7/halv_timing.h"
#include "support/halvadapter.h"

namespace halvtiming_test {

namespace {

// Drives the shared timer code through its public calls and then reads the emulated registers
// behind it, so a test checks what the hardware would hold and not just a return status. Start
// opens an adapter and selects the PHY model. MAC registers are read through the model, PHY
// registers through the sideband, and port registers go through halv_port_reg_addr to find their
// destination and address. HalvPortClockTest builds on this fixture for calibration, while
// HalvCguHelperTest opens its own adapter for the clock unit helpers. A test that needs a second
// adapter calls CloseHalv before starting again.
class HalvTimingTest : public HalvAdapterTest {
protected:
    // Opens with the admin ring running; model 1 (MAC type 2) or model 2 with ports 0 and 8 in use,
    // beside the record bit 20 that bring-up always adds (no PHY port).
    void Start(uint32_t model) {
        ASSERT_NO_FATAL_FAILURE(OpenHalv({.Functions = std::string(kHalvFunction) + "\n", .Csr = false}));
        ASSERT_EQ(halv_init_ctrlq(&Hw(), HALV_CTL_Q_ADMIN), HALV_SUCCESS);
        Hw().debug_mask = 0;
        // The MAC type has to be set before halv_ptp_init_phy_model, which derives phy_model from
        // it: type 2 gives model 1 and type 1 gives model 2.
        Hw().mac_type = model == 1 ? 2 : 1;
        ASSERT_EQ(halv_ptp_init_phy_model(&Hw()), HALV_SUCCESS);
        ASSERT_EQ(Hw().phy_model, model);
        Hw().ena_lports = (1u << 0) | (1u << 8) | (1u << 20);
    }
    emu::EmuHalvSideband& Sb() { return Adapter().Sideband; }
    emu::EmuHalvPtpState& Ptp() { return Adapter().Ptp; }
    uint32_t Mac(uint32_t offset) { return Model().Peek(offset); }
    // Port p's register r as the model holds it.
    uint32_t PortReg(uint8_t port, uint32_t reg) {
        // The check is an EXPECT because gtest's ASSERT macros return without a value and so
        // compile only in void functions. If the lookup fails, the test is marked failed and the
        // Peek goes on with whatever dest and addr hold.
        uint8_t dest = 0;
        uint32_t addr = 0;
        EXPECT_EQ(halv_port_reg_addr(port, reg, &dest, &addr), HALV_SUCCESS);
        return Sb().Peek(dest, addr);
    }
    // A failed ASSERT here leaves only this helper; the calling test carries on unless it wraps
    // the call in ASSERT_NO_FATAL_FAILURE.
    void SetPortReg(uint8_t port, uint32_t reg, uint32_t value) {
        uint8_t dest = 0;
        uint32_t addr = 0;
        ASSERT_EQ(halv_port_reg_addr(port, reg, &dest, &addr), HALV_SUCCESS);
        Sb().Poke(dest, addr, value);
    }
    // Joins two full 32-bit halves, the low one at reg and the high one at reg + 4. The widening
    // comes before the shift, so no high bits are lost. Registers that split a 40-bit value into 8
    // and 32 bits can't be read this way.
    uint64_t PortPair(uint8_t port, uint32_t reg) { return uint64_t{PortReg(port, reg + 4)} << 32 | PortReg(port, reg); }
};

TEST_F(HalvTimingTest, PortAndQuadRegistersLieWhereTheModelKeepsThem) {
    ASSERT_NO_FATAL_FAILURE(Start(2));
    // Ports 4 and 8 get different values for the same register, so a write that landed on the
    // wrong port would show in the raw addresses: port 4 lies behind destination 2 and port 8
    // behind destination 3.
    ASSERT_EQ(halv_write_port_phy_reg(&Hw(), 4, HALV_P_REG_TIMETUS_L, 0x11), HALV_SUCCESS);
    ASSERT_EQ(halv_write_port_phy_reg(&Hw(), 8, HALV_P_REG_TIMETUS_L, 0x22), HALV_SUCCESS);
    EXPECT_EQ(Sb().Peek(2, 0x106410), 0x11u);
    EXPECT_EQ(Sb().Peek(3, 0x80410), 0x22u);
    uint32_t value = 0;
    ASSERT_EQ(halv_read_port_phy_reg(&Hw(), 4, HALV_P_REG_TIMETUS_L, &value), HALV_SUCCESS);
    EXPECT_EQ(value, 0x11u);
    // Port 20 and quad 5 are the first numbers out of range, as port 19 is the last port and four
    // ports share a quad. Bit 20 in ena_lports therefore names no port that can be written.
    EXPECT_EQ(halv_write_port_phy_reg(&Hw(), 20, HALV_P_REG_TIMETUS_L, 1), HALV_ERR_PARAM);
    EXPECT_EQ(halv_write_quad_reg(&Hw(), 5, HALV_Q_REG_CTRL, 1), HALV_ERR_PARAM);
    // Quad 3 of a multi-port function without a switch per port: destination 3, odd quad block.
    Hw().is_multi_port = 1;
    ASSERT_EQ(halv_write_quad_reg(&Hw(), 3, HALV_Q_REG_CTRL, 0x33), HALV_SUCCESS);
    // The address is 0x94000 for the quad block, 0x80000 for the odd quad and 0x618 for the
    // register, 0x114618 in all.
    EXPECT_EQ(Sb().Peek(3, 0x94000 + 0x80000 + 0x618), 0x33u);
    uint64_t wide = 0;
    // No destination is failing yet, so the parameter error comes from the register number 0x444
    // itself and not from the sideband.
    EXPECT_EQ(halv_read_port_phy_reg64(&Hw(), 0, 0x444, &wide), HALV_ERR_PARAM);
    // Port 0 lies behind destination 2, so its read must now report the refused request to the
    // caller.
    Sb().FailingDestinations = {2};
    EXPECT_NE(halv_read_port_phy_reg(&Hw(), 0, HALV_P_REG_TIMETUS_L, &value), HALV_SUCCESS);
}

TEST_F(HalvTimingTest, StartTimeLoadsShadowRegistersOnBothModels) {
    for (uint32_t model : {1u, 2u}) {
        SCOPED_TRACE(model);
        ASSERT_NO_FATAL_FAILURE(Start(model));
        ASSERT_EQ(halv_ptp_init_time(&Hw(), 0x100000123ull, true), HALV_SUCCESS);
        // The MAC takes the time as two words: 0x100000123 splits into 0x123 low and 0x1 high,
        // with the sub-nanosecond register set to 0.
        EXPECT_EQ(Mac(HALV_GLTSYN_SHTIME_L(0)), 0x123u);
        EXPECT_EQ(Mac(HALV_GLTSYN_SHTIME_H(0)), 0x1u);
        EXPECT_EQ(Mac(HALV_GLTSYN_SHTIME_0(0)), 0u);
        if (model == 1) {
            EXPECT_EQ(Sb().Peek(2, HALV_ZARIN_SHTIME_L(0)), 0x23u);
            EXPECT_EQ(Sb().Peek(2, HALV_ZARIN_CMD) & 0xFF, 1u);
        } else {
            for (uint8_t port : {0, 8}) {
                EXPECT_EQ(PortPair(port, HALV_P_REG_TX_TIMER_INC_PRE_L), 0x23ull << 32);
                EXPECT_EQ(PortPair(port, HALV_P_REG_RX_TIMER_INC_PRE_L), 0x23ull << 32);
                EXPECT_EQ(PortReg(port, HALV_P_REG_TX_TMR_CMD) & 0xF, 1u);
            }
        }
        // Executed once, then the command register is cleared.
        ASSERT_EQ(Ptp().MacCommands.size(), 1u);
        // Command 1 with timer 0 as the source gives 0x01; for timer 1, bit 8 would be set as
        // well.
        EXPECT_EQ(Ptp().MacCommands[0], 0x01u);
        EXPECT_EQ(Mac(HALV_GLTSYN_CMD), 0u);
        // The emulated clock keeps nanoseconds in its upper 32 bits and the fraction below, so the
        // low word 0x123 appears shifted by 32.
        EXPECT_EQ(Ptp().Clocks[0].Time, 0x123ull << 32);
        // Each model needs a fresh adapter, or the second pass would find the first one's command
        // log and registers.
        CloseHalv();
    }
}

TEST_F(HalvTimingTest, IncrementValueReachesPortsAndMac) {
    ASSERT_NO_FATAL_FAILURE(Start(2));
    // The flag has to be set before the write, since it decides which timer's registers and
    // command bits are used.
    Hw().func_caps.ts_func_flags = 0x08;  // timer 1
    ASSERT_EQ(halv_ptp_write_incval(&Hw(), 0x123456789Aull, true), HALV_SUCCESS);
    // A port keeps the increment as 8 low bits and 32 upper bits: 0x123456789A becomes 0x9A and
    // 0x12345678.
    EXPECT_EQ(PortReg(0, HALV_P_REG_TIMETUS_L), 0x9Au);
    EXPECT_EQ(PortReg(0, HALV_P_REG_TIMETUS_U), 0x12345678u);
    EXPECT_EQ(PortReg(8, HALV_P_REG_TIMETUS_U), 0x12345678u);
    EXPECT_EQ(PortReg(0, HALV_P_REG_TX_TMR_CMD) & 0xF, 2u | 8u);  // bit 3 names timer 1
    // In the MAC command the timer is named by bit 8, not bit 3 as in the port command, so the
    // same request reads 0x102 here and 0xA there.
    EXPECT_EQ(Ptp().MacCommands.back(), 0x102u);
    EXPECT_EQ(halv_read_incval(&Hw()), 0x123456789Aull);
    uint64_t port_incval = 0;
    ASSERT_EQ(halv_get_port_incval(&Hw(), 8, &port_incval), HALV_SUCCESS);
    // The port read has to undo the split: 0x12345678 shifted left by 8, with 0x9A below it.
    EXPECT_EQ(port_incval, 0x123456789Aull);
}

TEST_F(HalvTimingTest, UnknownTimerCommandWritesNothingToTheMac) {
    for (uint32_t model : {1u, 2u}) {
        SCOPED_TRACE(model);
        ASSERT_NO_FATAL_FAILURE(Start(model));
        // The marker 0xABCD shows both kinds of stray access: a command written to the register
        // would replace it, and the clearing that follows an execution would turn it to 0.
        Model().Poke(HALV_GLTSYN_CMD, 0xABCD);
        EXPECT_EQ(halv_ptp_tmr_cmd(&Hw(), 6, true), HALV_ERR_PARAM);
        EXPECT_EQ(Mac(HALV_GLTSYN_CMD), 0xABCDu);
        EXPECT_EQ(Ptp().Executions, 0u);
        CloseHalv();
    }
}

TEST_F(HalvTimingTest, AdjustmentsMoveTheClocksTogether) {
    ASSERT_NO_FATAL_FAILURE(Start(2));
    ASSERT_EQ(halv_ptp_init_time(&Hw(), 0x1000, true), HALV_SUCCESS);
    ASSERT_EQ(halv_ptp_adj_clock(&Hw(), -0x10, true), HALV_SUCCESS);
    EXPECT_EQ(Ptp().Clocks[0].Time, (0x1000ull - 0x10) << 32);
    // The adjustment is signed and sits in the upper word, so -0x10 is written as
    // 0xFFFFFFF000000000.
    EXPECT_EQ(PortPair(0, HALV_P_REG_TX_TIMER_INC_PRE_L), static_cast<uint64_t>(-0x10ll << 32));
    // The target time is split between the two sides: the ports get its low word 5 in the upper
    // half of their register pair, while the MAC also gets the high word 7.
    ASSERT_EQ(halv_ptp_adj_clock_at_time(&Hw(), 0x700000005ull, 0x20), HALV_SUCCESS);
    EXPECT_EQ(PortPair(8, HALV_P_REG_TX_TIMER_CNT_ADJ_L), 0x5ull << 32);
    EXPECT_EQ(Mac(HALV_GLTSYN_SHTIME_H(0)), 0x7u);
    EXPECT_EQ(Ptp().MacCommands.back(), 0x0Cu);
    // The two adjustments add up: 0x1000 - 0x10 + 0x20 = 0x1010. The emulated clock takes the
    // timed one without waiting for the target time.
    EXPECT_EQ(Ptp().Clocks[0].Time, (0x1000ull + 0x10) << 32);
}

TEST_F(HalvTimingTest, SemaphoreIsGivenBackAndTimesOut) {
    ASSERT_NO_FATAL_FAILURE(Start(1));
    // The function number picks the semaphore register, so it has to match the HALV_PFTSYN_SEM(0)
    // read below.
    Hw().pf_id = 0;
    ASSERT_EQ(halv_ptp_write_incval_locked(&Hw(), 0x100, true), HALV_SUCCESS);
    EXPECT_EQ(Ptp().SemaphoreTakes, 1u);
    EXPECT_EQ(Ptp().SemaphoreFrees, 1u);
    EXPECT_EQ(Mac(HALV_PFTSYN_SEM(0)), 0u);

    Ptp().SemaphoreHeldElsewhere = true;
    const uint64_t before = Now();
    EXPECT_EQ(halv_ptp_write_incval_locked(&Hw(), 0x100, true), HALV_ERR_NOT_READY);
    // Fifteen tries have fourteen gaps, so at least 14 * 5 ms = 70 ms must pass on the virtual
    // clock.
    EXPECT_GE(Now() - before, 14u * 5'000'000u);  // 15 tries, 5 ms apart, in virtual time
    // The one execution is that of the first call; without the semaphore no command may reach the
    // timer.
    EXPECT_EQ(Ptp().Executions, 1u);
}

TEST_F(HalvTimingTest, TimestampsOfBothModels) {
    ASSERT_NO_FATAL_FAILURE(Start(1));
    // The low word is stored with bit 0 clear, so the direct read (...EE) and the low-latency read
    // (...EF) give different results and show which path was taken.
    Sb().Poke(2, HALV_ZARIN_TS_L(0, 3), 0x89ABCDEE);
    Sb().Poke(2, HALV_ZARIN_TS_L(0, 3) + 4, 0x12);
    uint64_t ts = 0;
    ASSERT_EQ(halv_read_phy_tstamp(&Hw(), 0, 3, &ts), HALV_SUCCESS);
    EXPECT_EQ(ts, 0x1289ABCDEEull);
    // Low-latency read: the low word comes back with bit 0 set.
    Hw().dev_caps.ts_dev_flags = 0x20;
    ASSERT_EQ(halv_read_phy_tstamp(&Hw(), 0, 3, &ts), HALV_SUCCESS);
    EXPECT_EQ(ts, 0x1289ABCDEFull);
    Ptp().LowLatencyStuck = true;
    EXPECT_EQ(halv_read_phy_tstamp(&Hw(), 0, 3, &ts), HALV_ERR_NOT_READY);
    // Clearing writes both words 0 (without the low-latency path).
    Hw().dev_caps.ts_dev_flags = 0;
    ASSERT_EQ(halv_clear_phy_tstamp(&Hw(), 0, 3), HALV_SUCCESS);
    EXPECT_EQ(Sb().Peek(2, HALV_ZARIN_TS_L(0, 3)), 0u);
    CloseHalv();

    ASSERT_NO_FATAL_FAILURE(Start(2));
    // Model 2 uses only the low 8 bits of the low register: 0x1FF gives 0xFF, and the high word
    // 0x123456 goes above it, making 0x123456FF. Bit 8 must not leak into the result.
    Sb().Poke(2, 0x94000 + HALV_Q_REG_TS_L(2), 0x1FF);
    Sb().Poke(2, 0x94000 + HALV_Q_REG_TS_H(2), 0x123456);
    ASSERT_EQ(halv_read_phy_tstamp(&Hw(), 0, 2, &ts), HALV_SUCCESS);
    EXPECT_EQ(ts, 0x123456FFull);
}

TEST_F(HalvTimingTest, EnableAndOffsetReadyAndQuads) {
    ASSERT_NO_FATAL_FAILURE(Start(2));
    // Bit 0 is set beforehand, and enabling ends with 0x7, which is that bit together with bits 1
    // and 2.
    Model().Poke(HALV_ZOREL_TSYN_ENA, 0x1);
    ASSERT_EQ(halv_ptp_enable_phy_timers(&Hw()), HALV_SUCCESS);
    EXPECT_EQ(Mac(HALV_GLTSYN_ENA(0)), 1u);
    EXPECT_EQ(Mac(HALV_ZOREL_TSYN_ENA), 0x7u);
    EXPECT_EQ(PortReg(0, HALV_P_REG_WL), 0x111EDu);  // every port in use, and no other
    EXPECT_EQ(PortReg(8, HALV_P_REG_WL), 0x111EDu);
    EXPECT_EQ(PortReg(1, HALV_P_REG_WL), 0u);
    // Port 19 isn't in ena_lports, which shows that the clearing covers ports out of use too.
    SetPortReg(19, HALV_P_REG_TX_OR, 1);
    ASSERT_EQ(halv_ptp_clear_offset_ready(&Hw()), HALV_SUCCESS);
    EXPECT_EQ(PortReg(19, HALV_P_REG_TX_OR), 0u);
    // A refused request (ports 16-19) ends the clearing with the request's own status.
    Sb().FailingDestinations = {4};
    EXPECT_EQ(halv_ptp_clear_offset_ready(&Hw()), HALV_ERR_AQ_ERROR);
    Sb().FailingDestinations = {};
    Sb().Poke(2, 0x94000 + HALV_Q_REG_TX_MEM_GBL_CFG, 0xFFFF);
    ASSERT_EQ(halv_set_quad_tx_mem_field(&Hw(), 0, true, 0x05), HALV_SUCCESS);
    // The field lies in bits 9 to 14 and the enable flag in bit 15. From 0xFFFF the field is
    // cleared to leave 0x81FF, then 5 << 9 = 0xA00 is added, giving 0x8BFF.
    EXPECT_EQ(Sb().Peek(2, 0x94000 + HALV_Q_REG_TX_MEM_GBL_CFG), 0x81FFu | (5u << 9));
    ASSERT_EQ(halv_set_quad_tx_mem_field(&Hw(), 0, false, 0), HALV_SUCCESS);
    // Disabling clears just bit 15. The field still holds 5 although 0 was passed, so the value
    // argument has no effect here.
    EXPECT_EQ(Sb().Peek(2, 0x94000 + HALV_Q_REG_TX_MEM_GBL_CFG), 0x01FFu | (5u << 9));
    CloseHalv();

    ASSERT_NO_FATAL_FAILURE(Start(1));
    ASSERT_EQ(halv_ptp_enable_phy_timers(&Hw()), HALV_SUCCESS);
    EXPECT_EQ(Sb().Peek(2, HALV_ZARIN_ENA(0)), 1u);
    // The model is overwritten after a working start, so the refusal can only come from the
    // unknown model number.
    Hw().phy_model = 3;
    EXPECT_EQ(halv_ptp_adj_clock(&Hw(), 1, true), HALV_ERR_NOT_SUPPORTED);
}

// ---- per-port clock start and vernier calibration ----

constexpr uint64_t kTimingNominalIncval = 5215899563ull;  // clk_freq 0's nominal value

// Adds the state a port needs before its clock can be started or calibrated: the nominal increment
// in the MAC, from which the port's rates are worked out, four delays with different values so
// that a swapped one would change the offset, and both offset status registers marked valid.
class HalvPortClockTest : public HalvTimingTest {
protected:
    void StartPort() {
        ASSERT_NO_FATAL_FAILURE(Start(2));
        Hw().func_caps.clk_freq = 0;
        Model().Poke(HALV_GLTSYN_INCVAL_L(0), static_cast<uint32_t>(kTimingNominalIncval));
        Model().Poke(HALV_GLTSYN_INCVAL_H(0), static_cast<uint32_t>(kTimingNominalIncval >> 32));
        SetPortReg(0, HALV_P_REG_TX_DELAY_L, 100);
        SetPortReg(0, HALV_P_REG_TX_DELAY_HI_L, 200);
        SetPortReg(0, HALV_P_REG_RX_DELAY_L, 300);
        SetPortReg(0, HALV_P_REG_RX_DELAY_HI_L, 400);
        SetPortReg(0, HALV_P_REG_TX_OV_STATUS, 1);
        SetPortReg(0, HALV_P_REG_RX_OV_STATUS, 1);
    }
};

TEST_F(HalvPortClockTest, StartSetsRatesAndStepsThePortToThePhc) {
    ASSERT_NO_FATAL_FAILURE(StartPort());
    // 0x12 is binary 10 010, that is mode 2 with code 2.
    SetPortReg(0, HALV_P_REG_LINK_SPEED, 0x12);  // 25G-RS: speed index 3
    SetPortReg(0, HALV_P_REG_PS, 0x2);
    // The port starts behind the clock, 0x1000 against 0x5000, so that the step to be written is a
    // known 0x4000.
    Ptp().Ports[0] = {0x1000, 0x1000};
    Ptp().Clocks[0].Time = 0x5000;
    ASSERT_EQ(halv_start_port_clock(&Hw(), 0), HALV_SUCCESS);

    for (uint32_t reg : {0x428u, 0x420u, 0x438u, 0x430u}) EXPECT_EQ(PortReg(0, reg) | PortReg(0, reg + 4), 0u) << reg;
    EXPECT_EQ(PortReg(0, 0x498), 0xA1u);
    EXPECT_EQ(PortReg(0, 0x49C), 0x634C063u);
    // 0x4A8 holds the low 8 bits and 0x4AC the 32 bits above them, hence the shift by 8 in place
    // of PortPair.
    EXPECT_EQ(PortReg(0, 0x4A8) | uint64_t{PortReg(0, 0x4AC)} << 8, 0xA3D70A3DBull);
    EXPECT_EQ(PortPair(0, HALV_P_REG_UIX66_10G_40G_L), 0x666666669ull);
    EXPECT_EQ(PortPair(0, HALV_P_REG_UIX66_25G_100G_L), 0x28F5C28F6ull);
    // The increment 0x136E44FAB is split into 0xAB here and 0x136E44F in the upper register.
    EXPECT_EQ(PortReg(0, HALV_P_REG_TIMETUS_L), kTimingNominalIncval & 0xFF);
    EXPECT_EQ(PortReg(0, HALV_P_REG_TIMETUS_U), static_cast<uint32_t>(kTimingNominalIncval >> 8));
    // Quad memory for a speed below 4; the clock control left with bits 0, 2 and 3 set.
    EXPECT_EQ(Sb().Peek(2, 0x94000 + HALV_Q_REG_TX_MEM_GBL_CFG) & 1, 1u);
    // Bit 1 was set before the start and has to survive it, so the result is 0xF.
    EXPECT_EQ(PortReg(0, HALV_P_REG_PS), 0x2u | 0xD);
    // The adjustment written was PHC - PHY, and the port now reads the PHC's time.
    EXPECT_EQ(PortPair(0, HALV_P_REG_TX_TIMER_INC_PRE_L), 0x4000u);
    EXPECT_EQ(Ptp().Ports[0].Tx, 0x5000u);
    EXPECT_EQ(Ptp().Ports[0].Rx, 0x5000u);
    EXPECT_EQ(PortPair(0, HALV_P_REG_TX_CAPTURE_L), 0x5000u);
    EXPECT_EQ(Mac(HALV_PFTSYN_SEM(0)), 0u);
}

TEST_F(HalvPortClockTest, SemaphoreIsFreedWhenTheSyncFails) {
    ASSERT_NO_FATAL_FAILURE(StartPort());
    ASSERT_EQ(halv_start_port_clock(&Hw(), 0), HALV_SUCCESS);
    // A full start is run first to learn how many requests it takes. The second adapter is set up
    // the same way, so the count marks the same point there, and the test needs no fixed number
    // that a change to the start sequence would make stale.
    const uint32_t requests = Sb().RequestCount;
    CloseHalv();
    ASSERT_NO_FATAL_FAILURE(StartPort());
    Sb().FailAfter = requests - 2;  // within the last read of the times
    EXPECT_NE(halv_start_port_clock(&Hw(), 0), HALV_SUCCESS);
    // The failure has to come after the semaphore was taken, or the equal counts of takes and
    // frees would prove nothing.
    EXPECT_EQ(Ptp().SemaphoreTakes, 1u);
    EXPECT_EQ(Ptp().SemaphoreFrees, 1u);
    EXPECT_EQ(Mac(HALV_PFTSYN_SEM(0)), 0u);
    CloseHalv();

    ASSERT_NO_FATAL_FAILURE(StartPort());
    Ptp().SemaphoreHeldElsewhere = true;
    EXPECT_EQ(halv_start_port_clock(&Hw(), 0), HALV_ERR_NOT_READY);
    // A semaphore that was never obtained must not be given back, since that would release the
    // other holder's.
    EXPECT_EQ(Ptp().SemaphoreFrees, 0u);
}

TEST_F(HalvPortClockTest, VernierOffsetsMatchHandComputedValues) {
    struct Case {
        uint32_t serdes;  // 0x4FC: mode in bits 4-3, code in bits 2-0
        uint32_t alignment;
        uint32_t cycles;  // written to both cycle-count registers
        uint64_t tx, rx;
    };
    // Speed 0 needs its own case for alignment 4, because (4 + 6) mod 10 would give 0, while 7
    // gives 3. The two rows with alignment 65 differ only in mode: mode 1 lowers the Rx offset by
    // 0x64D9364DB, the adjustment for 65 steps, and mode 0 applies none. Tx doesn't depend on
    // alignment, so rows with the same serdes code and mode share their Tx value.
    const Case cases[] = {
        {0x00, 4, 0, 0xFB66666730, 0xA5B851ECF4},    // speed 0, alignment 4: direct adjustment
        {0x00, 7, 0, 0xFB66666730, 0xAB51EB8690},    // speed 0: (7 + 6) mod 10
        {0x01, 65, 0, 0x456147AE94, 0x3E1EB85330},   // speed 1, alignment 65, mode 0: none
        {0x09, 65, 0, 0x456147AE94, 0x37D124EE55},   // the same in mode 1
        {0x02, 10, 0, 0x1BC7AE14EA, 0x1885A9BD91},
        {0x12, 5, 2, 0x2747AE14EE, 0x12C32CFE8D3},   // 25G-RS: alignment + 40, cycle count 2
        {0x12, 20, 0, 0x2747AE14EE, 0x1282031A7A7},
        {0x03, 3, 0, 0x38A8F5C30A, 0x2A262AD530},    // speed 4: Rx high delay pair added
        {0x0C, 0, 0, 0x1BC7AE14EA, 0x1CAE147DA8},    // speed 5, alignment 0: none
        {0x14, 30, 1, 0x14F3333403, 0x93F484D23F},   // 50G-RS with the cycle bit, Tx high delay pair
        {0x15, 12, 0, 0x1033333401, 0x4FC4582321},
    };
    ASSERT_NO_FATAL_FAILURE(StartPort());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serdes);
        SCOPED_TRACE(c.alignment);
        // Calibration returns at once for a port whose ready register is set, so without this each
        // case after the first would compare against the offsets of the one before.
        ASSERT_EQ(halv_ptp_clear_offset_ready(&Hw()), HALV_SUCCESS);
        SetPortReg(0, HALV_P_REG_LINK_SPEED, c.serdes);
        SetPortReg(0, HALV_P_REG_PMD_ALIGNMENT, c.alignment);
        SetPortReg(0, HALV_P_REG_RX_25G_CYCLE, c.cycles);
        SetPortReg(0, HALV_P_REG_RX_50G_CYCLE, c.cycles);
        ASSERT_EQ(halv_calibrate_tx_vernier(&Hw(), 0), HALV_SUCCESS);
        ASSERT_EQ(halv_calibrate_rx_vernier(&Hw(), 0), HALV_SUCCESS);
        EXPECT_EQ(PortPair(0, HALV_P_REG_TOTAL_TX_OFFSET_L), c.tx);
        EXPECT_EQ(PortPair(0, HALV_P_REG_TOTAL_RX_OFFSET_L), c.rx);
        EXPECT_EQ(PortReg(0, HALV_P_REG_TX_OR), 1u);
        EXPECT_EQ(PortReg(0, HALV_P_REG_RX_OR), 1u);
    }
}

TEST_F(HalvPortClockTest, CalibrationRefusals) {
    ASSERT_NO_FATAL_FAILURE(StartPort());
    // Calibrated: one read, nothing written.
    SetPortReg(0, HALV_P_REG_TX_OR, 1);
    SetPortReg(0, HALV_P_REG_TOTAL_TX_OFFSET_L, 0x77);
    // The count is taken after the setup, so the difference covers the calibration call alone.
    const uint32_t before = Sb().RequestCount;
    EXPECT_EQ(halv_calibrate_tx_vernier(&Hw(), 0), HALV_SUCCESS);
    EXPECT_EQ(Sb().RequestCount - before, 1u);
    EXPECT_EQ(PortReg(0, HALV_P_REG_TOTAL_TX_OFFSET_L), 0x77u);
    // Offset not valid yet.
    SetPortReg(0, HALV_P_REG_RX_OV_STATUS, 0);
    EXPECT_EQ(halv_calibrate_rx_vernier(&Hw(), 0), HALV_ERR_NOT_READY);
    // Serdes codes outside the table: mode 2 with code 3, and code 5 in another mode.
    SetPortReg(0, HALV_P_REG_RX_OV_STATUS, 1);
    // The offset status is valid again, so the call gets past that check and reaches the serdes
    // code. 0x13 is binary 10 011 and 0x05 is 00 101.
    for (uint32_t serdes : {0x13u, 0x05u}) {
        SetPortReg(0, HALV_P_REG_LINK_SPEED, serdes);
        EXPECT_EQ(halv_calibrate_rx_vernier(&Hw(), 0), HALV_ERR_OUT_OF_RANGE) << serdes;
    }
    // The link speed register still holds 0x05 from the loop's last pass, which is what makes the
    // start fail.
    EXPECT_EQ(halv_start_port_clock(&Hw(), 0), HALV_ERR_OUT_OF_RANGE);
    EXPECT_EQ(halv_calibrate_tx_vernier(&Hw(), 20), HALV_ERR_PARAM);
    EXPECT_EQ(halv_stop_port_clock(&Hw(), 20, false), HALV_ERR_PARAM);
}

TEST_F(HalvPortClockTest, StopWithSoftReset) {
    ASSERT_NO_FATAL_FAILURE(StartPort());
    SetPortReg(0, HALV_P_REG_PS, 0xF);
    SetPortReg(0, HALV_P_REG_RX_OR, 1);
    ASSERT_EQ(halv_stop_port_clock(&Hw(), 0, true), HALV_SUCCESS);
    // From 0xF, bits 0 and 2 are cleared and bit 11 is set for the soft reset, leaving 0x80A.
    EXPECT_EQ(PortReg(0, HALV_P_REG_PS), 0x80Au);
    // The ready flag must go as well, or a later calibration would take the old offset as done and
    // return early.
    EXPECT_EQ(PortReg(0, HALV_P_REG_RX_OR), 0u);
}

}  // namespace

// ---- clock hardware helpers ----

namespace {

// Opens an adapter by device ID for the clock unit helpers. Those depend on the ID, so it goes
// both into the function line and into DeviceId, and the two have to agree. Start knows two IDs:
// anything but 0x1009 is written to the line as 100A.
class HalvCguHelperTest : public HalvAdapterTest {
protected:
    void Start(uint16_t device) {
        const std::string line = "function 0:3:0.0 vendor=0x7A4E device=0x" + std::string(device == 0x1009 ? "1009" : "100A") +
                                 " subvendor=0x7A4E subdevice=0x0010 revision=1 model=halv "
                                 "bar0=mem64p:0xF0000000:0x2000000 caps=pm,msi,msix,pcie driver=halv unit=0\n";
        ASSERT_NO_FATAL_FAILURE(OpenHalv({.Functions = line, .Csr = false, .DeviceId = device}));
        ASSERT_EQ(halv_init_ctrlq(&Hw(), HALV_CTL_Q_ADMIN), HALV_SUCCESS);
        Hw().debug_mask = 0;
        Hw().mac_type = 2;
    }
};

TEST_F(HalvCguHelperTest, ExpanderHandleIsLookedUpOnceAndPinsGiveTheState) {
    ASSERT_NO_FATAL_FAILURE(Start(0x1009));
    uint16_t handle = 0;
    ASSERT_EQ(halv_get_gpio_expander_handle(&Hw(), &handle), HALV_SUCCESS);
    EXPECT_EQ(handle, Adapter().Cgu.ExpanderHandle);
    EXPECT_EQ(halv_get_gpio_expander_handle(&Hw(), &handle), HALV_SUCCESS);
    // Two lookups but one 0x06E1 command: the second call is answered from the handle kept by the
    // first.
    EXPECT_EQ(Commands(0x06E1), 1u);
    // The levels go to pins 11 to 15. Only pin 11 is low and only bit 3 comes back set, so a low
    // pin reads as 1 in the state.
    const uint8_t levels[5] = {0, 1, 1, 1, 1};
    for (int k = 0; k < 5; ++k) Adapter().Cgu.Pins[11 + k] = levels[k];
    uint8_t state = 0;
    ASSERT_EQ(halv_get_sma_config(&Hw(), &state), HALV_SUCCESS);
    EXPECT_EQ(state, 0x08);
    EXPECT_EQ(halv_get_gpio_expander_handle(&Hw(), nullptr), HALV_ERR_PARAM);
}

TEST_F(HalvCguHelperTest, NetlistProbesAndNames) {
    ASSERT_NO_FATAL_FAILURE(Start(0x100A));
    EXPECT_STREQ(halv_cgu_pin_name(&Hw(), 2), "invalid");  // no CGU part stored yet
    // Detection stores the part number that the pin names depend on, which is why the same kind of
    // lookup gave "invalid" just before.
    ASSERT_TRUE(halv_detect_cgu_part(&Hw()));
    EXPECT_EQ(Hw().cgu_part_number, 0x25);
    EXPECT_STREQ(halv_cgu_pin_name(&Hw(), 7), "INT_PPS_OUT");
    EXPECT_STREQ(halv_cgu_pin_name(&Hw(), 8), "invalid");
    EXPECT_STREQ(halv_cgu_input_pin_name(6), "SMA1");
    EXPECT_STREQ(halv_cgu_input_pin_name(10), "invalid");
    EXPECT_STREQ(halv_dpll_state_name(3), "locked_ho_acq");
    EXPECT_STREQ(halv_dpll_state_name(5), "unknown");
    EXPECT_TRUE(halv_is_gps_in_netlist(&Hw()));
    EXPECT_TRUE(halv_is_gpio_ctrl_in_netlist(&Hw()));
    EXPECT_FALSE(halv_has_clock_part_node(&Hw()));
    // Preset to true, so the false expected below must have been written by the call.
    bool second = true;
    ASSERT_EQ(halv_is_second_phy_handle(&Hw(), &second), HALV_SUCCESS);  // not the first model: false
    EXPECT_FALSE(second);
    Hw().mac_type = 1;
    EXPECT_EQ(halv_is_second_phy_handle(&Hw(), &second), HALV_ERR_DEVICE_NOT_SUPPORTED);
    CloseHalv();

    ASSERT_NO_FATAL_FAILURE(Start(0x1009));
    // Handle 3 is the second PHY and 2 the first; 5 is neither and must be refused, not taken for
    // one of them.
    for (uint16_t handle : {3, 2, 5}) {
        Adapter().Cgu.PhyHandle = handle;
        const int32_t status = halv_is_second_phy_handle(&Hw(), &second);
        if (handle == 5) {
            EXPECT_EQ(status, HALV_ERR_OUT_OF_RANGE);
        } else {
            ASSERT_EQ(status, HALV_SUCCESS);
            EXPECT_EQ(second, handle == 3);
        }
    }
}

TEST_F(HalvCguHelperTest, DpllStateAndErrorEvent) {
    ASSERT_NO_FATAL_FAILURE(Start(0x1009));
    struct Case {
        uint8_t state;
        uint32_t previous, expected;
    };
    // With the lock bit clear, the result depends on the previous state: a DPLL that had acquired
    // holdover, or was in it, goes to holdover, while one that was merely locked falls back to
    // free run.
    const Case cases[] = {
        {0x05, 0, HALV_CGU_STATE_LOCKED_HO_ACQ}, {0x01, 0, HALV_CGU_STATE_LOCKED},
        {0x00, HALV_CGU_STATE_LOCKED_HO_ACQ, HALV_CGU_STATE_HOLDOVER}, {0x00, HALV_CGU_STATE_HOLDOVER, HALV_CGU_STATE_HOLDOVER},
        {0x00, HALV_CGU_STATE_LOCKED, HALV_CGU_STATE_FREERUN},
    };
    for (const Case& c : cases) {
        // The reference byte 0x23 has bit 5 set on top of 3, and the caller must get just the 3.
        Adapter().Cgu.Dplls[1] = {c.state, 0x23, 0};
        uint8_t reference = 0;
        EXPECT_EQ(halv_get_dpll_state(&Hw(), 1, &reference, nullptr, c.previous), c.expected) << int{c.state};
        EXPECT_EQ(reference, 0x03);
    }
    // Index 1 is accepted above and 2 is refused; null outputs are passed since no result is
    // wanted.
    EXPECT_EQ(halv_get_dpll_state(&Hw(), 2, nullptr, nullptr, 0), HALV_CGU_STATE_INVALID);

    halv_aq_desc event{};
    event.params[0] = 3;
    // Starts with all bits set, so the 0 read afterwards has to come from the handler's own
    // command.
    Adapter().Cgu.ErrorReporting = 0xFF;
    halv_handle_cgu_err_event(&Hw(), &event);
    EXPECT_EQ(Adapter().Cgu.ErrorReporting, 0);  // both enabled: both parameter bits clear
}

}  // namespace

}  // namespace halvtiming_test
