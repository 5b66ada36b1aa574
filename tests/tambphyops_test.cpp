// Generic PHY operations of the gigabit shared code on the emulated gigabit adapter: the PHY types
// by identifier and the address search, resets, power and low-power link-up, and the polarity,
// downshift, cable length and status readings of the PHY families. Waits run on the virtual clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module0/mell_mac.h"
#include "../adapters/module0/mell_manage.h"
#include "../adapters/module0/mell_phy.h"
#include "../adapters/module0/mell_phy_ops.h"
#include "devices/tamb/tamblink.h"
#include "support/loglines.h"
#include "support/tambadapter.h"

namespace tambphyops_test {

// The virtual clock counts in nanoseconds, so a 100 us delay is 100 * kUs = 100,000 ticks.
constexpr uint64_t kUs = 1'000;
constexpr uint64_t kMs = 1'000'000;

using ReadFn = mell_result (*)(mell_hw*, uint32_t, uint16_t*);
using WriteFn = mell_result (*)(mell_hw*, uint32_t, uint16_t);

// Each test opens its own adapter through OpenPhy. A test that loops over cases must call
// CloseTamb before the next OpenPhy, so that registers, counters and driver state do not carry
// over.
class TambPhyOpsTest : public TambAdapterTest {
protected:
    // Opens a port with the line's extra keys; the PHY slots get the generic defaults (a null
    // semaphore) and the family's register functions.
    void OpenPhy(const std::string& keys, ReadFn read = mell_read_phy_reg_m88, WriteFn write = mell_write_phy_reg_m88) {
        // A fatal failure in OpenTamb only leaves that function; the macro makes OpenPhy return
        // too, and callers wrap OpenPhy the same way so that no test goes on without a port.
        ASSERT_NO_FATAL_FAILURE(OpenTamb({.Keys = keys}));
        // The defaults go in before the register functions, since setting them later could replace
        // the read and write slots chosen by the test.
        mell_init_phy_ops_generic(&Hw());
        Hw().phy.ops.read_reg = read;
        Hw().phy.ops.write_reg = write;
        // Register accesses go to this address. The second-generation cable length tests also
        // depend on it, because the length register there is 16 plus the address.
        Hw().phy.addr = 1;
        Hw().phy.media_type = mell_media_type_copper;
    }
    // Looked up through the model on each call, so it follows the port that is open now; a
    // reference kept across CloseTamb would not.
    emu::EmuPagedPhy& Phy() { return *Model().Phy->Phy; }
    // A running count. Tests compare it directly right after OpenPhy, which issues no MDIC command
    // itself, or take a difference when other accesses came first.
    uint32_t MdicCommands() { return Model().Phy->MdicCommands; }
    // A rux register by its whole offset: the page in bits 5 and up, the register in bits 4:0.
    void SetRux(uint32_t offset, uint16_t value) { Phy().Set(offset >> 5, offset & 0x1F, value); }
};

// ---- identification ----

TEST(TambPhyOpsIdTest, TypeFromId) {
    struct Case {
        uint32_t Id;
        mell_phy_type Type;
    };
    // The whole identifier counts, down to its lowest digit: 0x01540053 is known while 0x01540054
    // is not. An id of zero and one of all ones above the low four bits must also come out
    // undefined.
    for (const Case c :
         {Case{0x01410C30, mell_phy_m88}, Case{0x01410EA0, mell_phy_m88}, Case{0x01410C40, mell_phy_undefined},
          Case{0x02A80380, mell_phy_rux_2}, Case{0x01410CA0, mell_phy_vorp}, Case{0x02A80390, mell_phy_rux_3},
          Case{0x001378E0, mell_phy_pov}, Case{0x01410CB1, mell_phy_vuz}, Case{0x004DD3A0, mell_phy_rulo},
          Case{0x01540053, mell_phy_merro}, Case{0x01540054, mell_phy_undefined}, Case{0x01540090, mell_phy_merro_b},
          Case{0x015400A0, mell_phy_merro_c}, Case{0x015403A0, mell_phy_merro_d}, Case{0x01410C00, mell_phy_m88_int},
          Case{0x67C9DC00, mell_phy_wyt}, Case{0, mell_phy_undefined}, Case{0xFFFFFFF0, mell_phy_undefined}}) {
        EXPECT_EQ(mell_phy_type_from_id(c.Id), c.Type) << std::hex << c.Id;
    }
}

TEST_F(TambPhyOpsTest, FindPhyAddress_NoPhyTriesEightAddressesTenTimesEach) {
    ASSERT_NO_FATAL_FAILURE(OpenPhy("phy=none"));
    const uint64_t start = Now();
    // With no PHY at any address the search ends in a type error, not in a register error,
    // although every identifier read came back empty.
    EXPECT_EQ(mell_find_phy_address(&Hw()), MELL_ERR_PHY_TYPE);
    // 80 identifier reads, 1 ms apart; each is two attempts (the id reads all ones) of two MDIC
    // reads of 50 us with 20 us between them.
    EXPECT_EQ(MdicCommands(), 80u * 2 * 2);
    // In numbers: 80 * (1000 + 240) us = 99.2 ms.
    EXPECT_EQ(Now() - start, 80 * (1 * kMs + 2 * (50 + 20 + 50) * kUs));
    // The search puts each candidate into phy.addr and does not restore the old value on failure,
    // so the last address tried stays there.
    EXPECT_EQ(Hw().phy.addr, 7u);
}

TEST_F(TambPhyOpsTest, FindPhyAddress_StopsAtThePhy) {
    ASSERT_NO_FATAL_FAILURE(OpenPhy("phy_addr=5"));
    EXPECT_EQ(mell_find_phy_address(&Hw()), MELL_SUCCESS);
    EXPECT_EQ(Hw().phy.addr, 5u);
    EXPECT_EQ(Hw().phy.id, 0x01410C20u);
    // That is 5 * 40 + 2 = 202: a good identifier needs one attempt of two reads, while an empty
    // address uses up ten tries of two attempts each.
    EXPECT_EQ(MdicCommands(), 5u * 10 * 2 * 2 + 2);  // five empty addresses, then one good read
}

TEST_F(TambPhyOpsTest, Identification_AThousandTriesAreCheap) {
    ASSERT_NO_FATAL_FAILURE(OpenPhy(""));
    for (int i = 0; i < 1000; ++i) {
        // Cleared every round so that a value left from the round before cannot satisfy the type
        // check.
        Hw().phy.id = 0;
        ASSERT_EQ(mell_get_phy_id(&Hw()), MELL_SUCCESS);
        ASSERT_EQ(mell_phy_type_from_id(Hw().phy.id), mell_phy_m88);
    }
    // Two commands for each identification; a retry or an extra page select in the good case would
    // show up here.
    EXPECT_EQ(MdicCommands(), 2000u);
}

// ---- resets ----

TEST_F(TambPhyOpsTest, ResetBlock_ManageabilityBitBlocksTheHardwareReset) {
    ASSERT_NO_FATAL_FAILURE(OpenPhy(""));
    Hw().phy.ops.check_reset_block = mell_check_reset_block_generic;
    Hw().phy.ops.get_cfg_done = mell_get_cfg_done_generic;
    Hw().phy.reset_delay_us = 100;
    // Bit 18 of the manageability register is what makes the check answer that resets are blocked.
    Model().Poke(MELL_MANC, 0x00040000);
    // A marker in the PHY: a real reset would return register 16 to 0, as the next test shows.
    ASSERT_EQ(mell_write_phy_reg_m88(&Hw(), 16, 0x0808), MELL_SUCCESS);
    const uint32_t negotiations = Model().Link->Negotiations;
    EXPECT_EQ(mell_check_reset_block_generic(&Hw()), MELL_BLK_PHY_RESET);
    const uint64_t start = Now();
    // A blocked reset answers success, not an error, so a caller cannot tell from the result alone
    // whether the PHY was reset.
    EXPECT_EQ(mell_phy_hw_reset_generic(&Hw()), MELL_SUCCESS);
    // Nothing done: no wait, the PHY never held in reset.
    EXPECT_EQ(Now(), start);
    EXPECT_EQ(Phy().Get(0, 16), 0x0808);
    EXPECT_EQ(Model().Link->Negotiations, negotiations);
    // Clearing the bit lifts the block at once: the register is read on each check and the answer
    // is not remembered.
    Model().Poke(MELL_MANC, 0);
    EXPECT_EQ(mell_check_reset_block_generic(&Hw()), MELL_SUCCESS);
}

TEST_F(TambPhyOpsTest, HardwareReset_HoldsCtrlBit31ForTheResetDelay) {
    ASSERT_NO_FATAL_FAILURE(OpenPhy(""));
    Hw().phy.ops.check_reset_block = mell_check_reset_block_generic;
    Hw().phy.ops.get_cfg_done = mell_get_cfg_done_generic;
    Hw().phy.reset_delay_us = 100;
    // Other control bits are set beforehand to show that the pulse changes bit 31 alone and puts
    // the rest back.
    Model().Poke(MELL_CTRL, 0x00000041);
    ASSERT_EQ(mell_write_phy_reg_m88(&Hw(), 16, 0x0808), MELL_SUCCESS);
    const uint32_t negotiations = Model().Link->Negotiations;
    const uint64_t start = Now();
    EXPECT_EQ(mell_phy_hw_reset_generic(&Hw()), MELL_SUCCESS);
    // The pulse, 150 us to settle and the 10-ms configuration wait.
    EXPECT_EQ(Now() - start, (100 + 150) * kUs + 10 * kMs);
    EXPECT_EQ(Model().Peek(MELL_CTRL), 0x00000041u);
    // The PHY was held in reset: its registers are back at power-on, and the release renegotiates.
    EXPECT_EQ(Phy().Get(0, 16), 0);
    // Compared with the count taken before the reset, since the link may already have negotiated
    // when the port opened.
    EXPECT_GT(Model().Link->Negotiations, negotiations);
}

TEST_F(TambPhyOpsTest, HardwareReset_Frusk_PollsTheResetDoneBitAndAnswersTheConfigurationResult) {
    struct Case {
        uint32_t Done;  // register 0x0E14
        // In microseconds, and it includes a further 100 us wait besides the reset delay. With the
        // bit never set the whole reset takes 100 + 10,100 + 150 = 10,350 us; with it already set
        // one poll is enough, giving 351 us.
        uint64_t Polling;
    };
    // Bit 8 never set: 10,000 polls of 1 us, not reported.
    for (const Case c : {Case{0, 100 + 10'000}, Case{0x100, 100 + 1}}) {
        ASSERT_NO_FATAL_FAILURE(OpenPhy(""));
        // This MAC type takes the path that polls register 0x0E14.
        Hw().mac.type = 38;
        // The stub fails without waiting. The error must therefore travel through the reset to the
        // caller, and the generic 10 ms configuration wait is missing from the expected time.
        Hw().phy.ops.get_cfg_done = [](mell_hw*) { return MELL_ERR_RESET; };
        Hw().phy.reset_delay_us = 100;
        Model().Poke(0x0E14, c.Done);
        const uint64_t start = Now();
        // The result is the stub's in both cases, so a poll that runs out leaves no trace in the
        // return value.
        EXPECT_EQ(mell_phy_hw_reset_generic(&Hw()), MELL_ERR_RESET);
        EXPECT_EQ(Now() - start, (100 + c.Polling + 150) * kUs) << c.Done;
        CloseTamb();
    }
}

TEST_F(TambPhyOpsTest, HardwareReset_FpgaBoardTunesItsM88) {
    ASSERT_NO_FATAL_FAILURE(OpenPhy("phy_id=0x01410CD0"));
    Hw().mac.fpga_board = 1;
    // The key sets what the emulated PHY answers; phy.id is the driver's own copy, filled in by
    // hand because no identification runs in this test.
    Hw().phy.id = 0x01410CD0;
    EXPECT_EQ(mell_phy_hw_reset_generic(&Hw()), MELL_SUCCESS);
    // The tuning has to be written after the reset is released: the pulse puts the PHY registers
    // back at power-on and would wipe an earlier write.
    EXPECT_EQ(Phy().Get(0, 24), 0x4104);
}

TEST_F(TambPhyOpsTest, SoftwareReset_SetsTheResetBitOverTheControlWord) {
    ASSERT_NO_FATAL_FAILURE(OpenPhy("phy=rux", mell_read_phy_reg_rux, mell_write_phy_reg_rux));
    // The reset must read this word and add bit 15, writing 0x9140; writing the reset bit alone
    // would lose the other settings.
    Phy().Set(0, 0, 0x1140);
    EXPECT_EQ(mell_phy_sw_reset_generic(&Hw()), MELL_SUCCESS);
    EXPECT_EQ(Phy().Resets, 1u);
    EXPECT_EQ(Phy().Get(0, 0), 0x1140);  // the reset bit reads clear, the rest is kept
    // Without a read slot nothing is touched.
    Hw().phy.ops.read_reg = nullptr;
    // A missing read slot counts as nothing to do and gives success; the reset counter below
    // confirms that no write went out.
    EXPECT_EQ(mell_phy_sw_reset_generic(&Hw()), MELL_SUCCESS);
    EXPECT_EQ(Phy().Resets, 1u);
}

TEST_F(TambPhyOpsTest, DspReset_WritesC1Then0ToRegister30) {
    ASSERT_NO_FATAL_FAILURE(OpenPhy("phy=rux", mell_read_phy_reg_rux, mell_write_phy_reg_rux));
    const uint32_t before = MdicCommands();
    EXPECT_EQ(mell_phy_reset_dsp_generic(&Hw()), MELL_SUCCESS);
    EXPECT_EQ(Phy().Get(0, 30), 0);
    // Register 30 ends at 0 either way, so the first of the two writes is visible only in this
    // count.
    EXPECT_EQ(MdicCommands() - before, 4u);  // two page selects and two writes
}

// ---- power and low-power link-up ----

TEST_F(TambPhyOpsTest, Power_DownAndUpFlipBit11AndWait) {
    ASSERT_NO_FATAL_FAILURE(OpenPhy("phy=rux", mell_read_phy_reg_rux, mell_write_phy_reg_rux));
    Phy().Set(0, 0, 0x1140);
    uint64_t start = Now();
    mell_power_down_phy_copper(&Hw());
    // 0x1140 with bit 11 set is 0x1940; the other control bits must survive going down and coming
    // up.
    EXPECT_EQ(Phy().Get(0, 0), 0x1940);
    // A lower bound and not an exact time, because the register accesses add their own time to the
    // wait.
    EXPECT_GE(Now() - start, 1 * kMs);
    start = Now();
    mell_power_up_phy_copper(&Hw());
    EXPECT_EQ(Phy().Get(0, 0), 0x1140);
    EXPECT_GE(Now() - start, 300 * kUs);
    // The upper bound keeps the shorter power-up wait apart from the 1 ms used for power-down.
    EXPECT_LT(Now() - start, 1 * kMs);
}

TEST_F(TambPhyOpsTest, PowerDownBase_NotWhileManageabilityPassesThroughOrBlocksResets) {
    struct Case {
        const char* Name;
        bool Firmware;
        uint32_t Manc;
        bool ResetBlockSlot;
        bool Down;
    };
    for (const Case c : {
             // Power goes off only if the reset-block check exists and allows it, and firmware is
             // not passing traffic through. Without the slot the PHY stays up. Firmware counts as
             // passing through only with the receive bit set too; MELL_MANC_EN_FLEX alone does not
             // keep the PHY powered.
             Case{"plain", false, 0, true, true},
             Case{"no reset-block slot", false, 0, false, false},
             Case{"pass-through", true, MELL_MANC_RCV_TCO_EN | MELL_MANC_EN_FLEX, true, false},
             Case{"firmware without pass-through", true, MELL_MANC_EN_FLEX, true, true},
             Case{"resets blocked", false, 0x00040000, true, false},
         }) {
        ASSERT_NO_FATAL_FAILURE(OpenPhy("phy=rux", mell_read_phy_reg_rux, mell_write_phy_reg_rux));
        Hw().mac.mng_firmware_present = c.Firmware;
        // The null case is set explicitly, so it does not depend on what the default slots hold.
        Hw().phy.ops.check_reset_block = c.ResetBlockSlot ? mell_check_reset_block_generic : nullptr;
        Model().Poke(MELL_MANC, c.Manc);
        Phy().Set(0, 0, 0x1140);
        mell_power_down_phy_copper_base(&Hw());
        // Bit 11 of the control register is the evidence: 0x1940 is powered down, 0x1140 is
        // untouched.
        EXPECT_EQ(Phy().Get(0, 0), c.Down ? 0x1940 : 0x1140) << c.Name;
        CloseTamb();
    }
}

TEST_F(TambPhyOpsTest, D3Lplu_ActiveOnlyForTheLowSpeedSets_InactiveFollowsGearSlip) {
    struct Case {
        // Active sets bit 2 of register 25 and clears bit 7 of register 16, if the advertised
        // speeds allow it. Inactive clears bit 2 and then treats bit 7 by gear_slip: 1 sets it, 2
        // clears it, 0 leaves register 16 alone.
        bool Active;
        uint16_t Advertised;
        uint32_t GearSlip;
        uint16_t Reg25;  // after the call; both start as below
        uint16_t Reg16;
        uint32_t Accesses;  // register accesses
    };
    // Unrelated bits, one in each register, that must survive the read-modify-write.
    constexpr uint16_t k25 = 0x0001, k16 = 0x0100;
    for (const Case c : {
             // Four accesses are a read and a write of both registers. Two mean that only register
             // 25 was updated, and one that the call stopped after its first read.
             Case{true, 0x2F, 0, k25 | 0x0004, k16, 4},
             Case{true, 0x03, 0, k25 | 0x0004, k16, 4},
             Case{true, 0x20, 0, k25, k16 | 0x0080, 1},  // nothing written
             Case{false, 0x2F, 1, k25, k16 | 0x0080, 4},
             Case{false, 0x2F, 2, k25, k16, 4},
             Case{false, 0x2F, 0, k25, k16 | 0x0080, 2},
         }) {
        ASSERT_NO_FATAL_FAILURE(OpenPhy(""));
        // Bit 2 starts opposite to the requested state, so a call that does nothing cannot look
        // like one that worked.
        Phy().Set(0, 25, k25 | (c.Active ? 0 : 0x0004));
        // Bit 7 starts set, so gear 1 and gear 0 end with the same register value; only the access
        // count, 4 against 2, tells a rewrite from no access.
        Phy().Set(0, 16, k16 | 0x0080);
        Hw().phy.autoneg_advertised = c.Advertised;
        Hw().phy.gear_slip = c.GearSlip;
        const uint32_t before = MdicCommands();
        EXPECT_EQ(mell_set_d3_lplu_state_generic(&Hw(), c.Active), MELL_SUCCESS);
        const std::string what =
            (c.Active ? "active " : "inactive ") + std::to_string(c.Advertised) + " gear " + std::to_string(c.GearSlip);
        EXPECT_EQ(Phy().Get(0, 25), c.Reg25) << what;
        EXPECT_EQ(Phy().Get(0, 16), c.Reg16) << what;
        EXPECT_EQ(MdicCommands() - before, c.Accesses) << what;
        CloseTamb();
    }
}

// ---- polarity and downshift ----

struct PhyOpsReading {
    const char* Name;
    uint32_t Type;
    uint32_t Offset;  // the register preset (rux offset encoding)
    uint16_t Value;
    // The pointer also decides which result field the test reads: speed_downgraded for the
    // downshift check, cable_polarity for the others.
    mell_result (*Check)(mell_hw*);
    uint32_t Expected;  // cable_polarity, or speed_downgraded for the downshift check
};

TEST_F(TambPhyOpsTest, PolarityAndDownshift_ByFamily) {
    for (const PhyOpsReading c : {
             // 0xFFFD has every bit set except bit 1, and 0xFFDF every bit except bit 5, so a
             // check that looks at any other bit fails. In 0xC002 the two top bits say 1000, where
             // bit 1 no longer gives the polarity: it comes from another register, still clear
             // here.
             PhyOpsReading{"m88", mell_phy_m88, 17, 0x0002, mell_check_polarity_m88, 1},
             PhyOpsReading{"m88 normal", mell_phy_m88, 17, 0xFFFD, mell_check_polarity_m88, 0},
             PhyOpsReading{"rux 100", mell_phy_rux_2, 17, 0x4002, mell_check_polarity_rux, 1},
             PhyOpsReading{"rux 1000, pair bits elsewhere", mell_phy_rux_2, 17, 0xC002, mell_check_polarity_rux, 0},
             PhyOpsReading{"merro", mell_phy_merro, 26, 0x0400, mell_check_polarity_merro, 1},
             PhyOpsReading{"pov without correction", mell_phy_pov, 17, 0x0020, mell_check_polarity_pov, 1},
             PhyOpsReading{"downshift m88", mell_phy_m88, 17, 0x0020, mell_check_downshift_generic, 1},
             PhyOpsReading{"downshift rulo", mell_phy_rulo, 17, 0xFFDF, mell_check_downshift_generic, 0},
             PhyOpsReading{"downshift rux", mell_phy_rux, 19, 0x8000, mell_check_downshift_generic, 1},
             PhyOpsReading{"downshift rux 3", mell_phy_rux_3, 17, 0x0020, mell_check_downshift_generic, 0},
             PhyOpsReading{"downshift pov has none", mell_phy_pov, 17, 0x0020, mell_check_downshift_generic, 0},
         }) {
        // One emulated PHY serves all families here; the check and phy.type choose how its
        // registers are read.
        ASSERT_NO_FATAL_FAILURE(OpenPhy("phy=rux", mell_read_phy_reg_rux, mell_write_phy_reg_rux));
        Hw().phy.type = c.Type;
        // 7 is neither possible answer, so a check that returns success without storing a result
        // is caught.
        Hw().phy.cable_polarity = 7;
        Hw().phy.speed_downgraded = 7;
        SetRux(c.Offset, c.Value);
        EXPECT_EQ(c.Check(&Hw()), MELL_SUCCESS) << c.Name;
        const bool downshift = c.Check == mell_check_downshift_generic;
        EXPECT_EQ(downshift ? Hw().phy.speed_downgraded : Hw().phy.cable_polarity, c.Expected) << c.Name;
        CloseTamb();
    }
}

TEST_F(TambPhyOpsTest, Polarity_Rux1000FromThePcsStatus_PovWithCorrectionFromRegister16) {
    ASSERT_NO_FATAL_FAILURE(OpenPhy("phy=rux", mell_read_phy_reg_rux, mell_write_phy_reg_rux));
    SetRux(17, 0xC000);
    // Offset 180 is page 5, register 20 (5 * 32 + 20). It is consulted because both speed bits in
    // register 17 are set.
    SetRux(180, 0x0010);
    EXPECT_EQ(mell_check_polarity_rux(&Hw()), MELL_SUCCESS);
    EXPECT_EQ(Hw().phy.cable_polarity, 1u);
    // With correction on, the polarity is in bit 8 of register 16; register 17 is cleared below so
    // that its bit 5, used with correction off, reads normal.
    Hw().phy.polarity_correction = 1;
    SetRux(16, 0x0100);
    SetRux(17, 0);
    EXPECT_EQ(mell_check_polarity_pov(&Hw()), MELL_SUCCESS);
    EXPECT_EQ(Hw().phy.cable_polarity, 1u);
}

// ---- cable length ----

TEST_F(TambPhyOpsTest, CableLengthM88_RangeFromTheIndex_PastTheTableIsAnError) {
    ASSERT_NO_FATAL_FAILURE(OpenPhy("phy=rux", mell_read_phy_reg_rux, mell_write_phy_reg_rux));
    // The index sits in bits 9:7, and 5 is the last one with a range. The length is the truncated
    // middle: (140 + 255) / 2 = 197.
    SetRux(17, 5 << 7);
    EXPECT_EQ(mell_get_cable_length_m88(&Hw()), MELL_SUCCESS);
    EXPECT_EQ(Hw().phy.min_cable_length, 140);
    EXPECT_EQ(Hw().phy.max_cable_length, 255);
    EXPECT_EQ(Hw().phy.cable_length, 197);
    SetRux(17, 6 << 7);
    EXPECT_EQ(mell_get_cable_length_m88(&Hw()), MELL_ERR_PHY);
    EXPECT_EQ(Hw().phy.cable_length, 197);  // left as it was
}

TEST_F(TambPhyOpsTest, CableLengthRux2_AverageOfTheMiddlePairs) {
    struct Case {
        uint16_t Index[4];
        mell_result Result;
        uint16_t Min, Max, Length;
    };
    // Index 8 stands for the value 3, so four of them average 3; the range is 15 either way, but
    // the lower end stops at 0: 0 to 18, middle 9. In the mixed case (121 + 61) / 2 = 91, giving
    // 76 to 106. Indexes 0 and 113 are rejected, while 112 is still valid.
    for (const Case c : {
             Case{{8, 8, 8, 8}, MELL_SUCCESS, 0, 18, 9},
             // Values 121, 3, 124, 61: the smallest (3) and largest (124) are left out.
             Case{{95, 8, 112, 47}, MELL_SUCCESS, 76, 106, 91},
             Case{{8, 0, 8, 8}, MELL_ERR_PHY, 1, 2, 3},
             Case{{8, 8, 8, 113}, MELL_ERR_PHY, 1, 2, 3},
         }) {
        ASSERT_NO_FATAL_FAILURE(OpenPhy("phy=rux", mell_read_phy_reg_rux, mell_write_phy_reg_rux));
        // Distinct presets, which the error cases expect back: one bad pair must leave the three
        // length fields untouched.
        Hw().phy.min_cable_length = 1;
        Hw().phy.max_cable_length = 2;
        Hw().phy.cable_length = 3;
        const uint32_t regs[4] = {0x11B1, 0x12B1, 0x14B1, 0x18B1};
        // The index is in bits 15:9; the nine bits below are all set to show that they are masked
        // away.
        for (int i = 0; i < 4; ++i) SetRux(regs[i], static_cast<uint16_t>(c.Index[i] << 9 | 0x1FF));
        EXPECT_EQ(mell_get_cable_length_rux_2(&Hw()), c.Result) << c.Index[0] << "," << c.Index[3];
        EXPECT_EQ(Hw().phy.min_cable_length, c.Min);
        EXPECT_EQ(Hw().phy.max_cable_length, c.Max);
        EXPECT_EQ(Hw().phy.cable_length, c.Length);
        CloseTamb();
    }
}

TEST_F(TambPhyOpsTest, CableLengthMerro_Bits9To2OfRegister31) {
    ASSERT_NO_FATAL_FAILURE(OpenPhy("phy=wyt", mell_read_phy_reg_wyt, mell_write_phy_reg_wyt));
    // 42 * 4 + 3: the two low bits are set and must be dropped by the shift.
    Phy().Set(0, 31, 42 << 2 | 0x3);
    EXPECT_EQ(mell_get_cable_length_merro(&Hw()), MELL_SUCCESS);
    EXPECT_EQ(Hw().phy.cable_length, 42);
    // A field of all ones means that no length is known. It is an error, and the earlier 42 stays.
    Phy().Set(0, 31, 0xFF << 2);
    EXPECT_EQ(mell_get_cable_length_merro(&Hw()), MELL_ERR_PHY);
    EXPECT_EQ(Hw().phy.cable_length, 42);
}

TEST_F(TambPhyOpsTest, CableLengthM88Gen2_ById) {
    struct Case {
        uint32_t Id;
        uint16_t Length;  // register value of the length
        uint16_t Unit;
        mell_result Result;
        uint16_t Metres;
    };
    // Unit 0 means centimetres, so 5000 becomes 50 m; 0x0400 means metres, so 37 stays 37.
    // 0x67C9DC00 answers success but stores no length, and an identifier without a method is an
    // error; both keep the preset 9.
    for (const Case c :
         {Case{0x01410C00, 5000, 0x0000, MELL_SUCCESS, 50}, Case{0x01410C00, 37, 0x0400, MELL_SUCCESS, 37},
          Case{0x67C9DC00, 37, 0x0400, MELL_SUCCESS, 9}, Case{0x01410C20, 37, 0x0400, MELL_ERR_PHY, 9}}) {
        // The Yelk PHY's road: page in bits 16 and up, written to register 22 with each access.
        ASSERT_NO_FATAL_FAILURE(OpenPhy("phy=pemq", mell_read_phy_reg_pemq, mell_write_phy_reg_pemq));
        Hw().phy.id = c.Id;
        Hw().phy.cable_length = 9;
        // Register 17 on page 7: the 1 is phy.addr as set by OpenPhy.
        Phy().Set(7, 0x10 + 1, c.Length);
        Phy().Set(7, 0x15, c.Unit);
        EXPECT_EQ(mell_get_cable_length_m88_gen2(&Hw()), c.Result) << std::hex << c.Id;
        EXPECT_EQ(Hw().phy.cable_length, c.Metres) << std::hex << c.Id;
        CloseTamb();
    }
}

TEST_F(TambPhyOpsTest, CableLengthM88Gen2_PagedPhysGiveTheirPageBack) {
    struct Case {
        uint32_t Id;
        mell_result Result;
        uint16_t Length;
    };
    // 0x01410C90: the M88 index on page 5, register 26; 0x01410DD0: metres on page 7, register 16 +
    // address with the unit in 21. An index past the table still gives the page back.
    for (const Case c :
         {Case{0x01410C90, MELL_SUCCESS, 95}, Case{0x01410DD0, MELL_SUCCESS, 23}, Case{0x01410C90, MELL_ERR_PHY, 9}}) {
        ASSERT_NO_FATAL_FAILURE(OpenPhy(""));
        Hw().phy.id = c.Id;
        Hw().phy.cable_length = 9;
        // Index 2 gives 95 m and index 6 is past the table. The page 7 registers are filled in
        // each case too, but only 0x01410DD0 reads them.
        Phy().Set(5, 26, c.Result == MELL_SUCCESS ? 2 << 7 : 6 << 7);
        Phy().Set(7, 16 + 1, 23);
        Phy().Set(7, 21, 0x0400);
        // Page 3 is neither of the pages the function visits, so finding it again afterwards
        // proves a restore and not a leftover selection.
        ASSERT_EQ(mell_write_phy_reg_m88(&Hw(), 22, 3), MELL_SUCCESS);
        EXPECT_EQ(mell_get_cable_length_m88_gen2(&Hw()), c.Result) << std::hex << c.Id;
        EXPECT_EQ(Hw().phy.cable_length, c.Length) << std::hex << c.Id;
        uint16_t page = 0;
        // The page is read back through the driver's own access, before the port is closed, and
        // also after the failing case.
        ASSERT_EQ(mell_read_phy_reg_m88(&Hw(), 22, &page), MELL_SUCCESS);
        EXPECT_EQ(page, 3) << std::hex << c.Id;
        CloseTamb();
    }
}

// ---- PHY information ----

TEST_F(TambPhyOpsTest, PhyInfo_NeedsLinkAndOnM88CopperMedia) {
    ASSERT_NO_FATAL_FAILURE(OpenPhy("phy=rux", mell_read_phy_reg_rux, mell_write_phy_reg_rux));
    DebugLogCapture log;
    log.Start(Host->host(), MELL_DEBUG_MESSAGE);
    // The link bit in register 1 has not been set, so each family must refuse before it reports
    // anything.
    for (auto info : {mell_get_phy_info_m88, mell_get_phy_info_rux, mell_get_phy_info_pov, mell_get_phy_info_merro}) {
        EXPECT_EQ(info(&Hw()), MELL_ERR_CONFIG);
    }
    Hw().phy.media_type = mell_media_type_fiber;
    // With the link bit set, the fiber medium is the only reason left for the refusal.
    SetRux(1, MELL_PHY_STATUS_LINK);
    EXPECT_EQ(mell_get_phy_info_m88(&Hw()), MELL_ERR_CONFIG);
    const std::vector<std::string> expected = {
        "mell_get_phy_info_m88: Phy info is only valid if link is up",
        "mell_get_phy_info_rux: Phy info is only valid if link is up",
        "mell_get_phy_info_pov: Phy info is only valid if link is up",
        "mell_get_phy_info_merro: Phy info is only valid if link is up",
        "mell_get_phy_info_m88: Phy info is only valid for copper media",
    };
    // The whole list is compared, so the order matters and an extra message fails the test.
    EXPECT_EQ(log.Lines(Host->host()), expected);
}

TEST_F(TambPhyOpsTest, PhyInfo_GigabitReadsCableAndReceivers_OtherSpeedsLeaveThemUndefined) {
    struct Case {
        const char* Name;
        mell_result (*Info)(mell_hw*);
        uint32_t StatusReg;  // speed and MDI-X
        uint16_t Status;
        uint8_t Mdix;
        bool Gigabit;
    };
    // Both speeds report polarity and MDI-X; only gigabit goes on to the cable length and the
    // receivers. The rux gigabit status leaves bit 1 clear because its polarity comes from
    // register 180.
    for (const Case c : {
             Case{"m88 1000", mell_get_phy_info_m88, 17, 0x8000 | 0x0040 | 0x0002, 1, true},
             Case{"m88 100", mell_get_phy_info_m88, 17, 0x4000 | 0x0002, 0, false},
             Case{"rux 1000", mell_get_phy_info_rux, 17, 0xC000 | 0x0800, 1, true},
             Case{"rux 100", mell_get_phy_info_rux, 17, 0x4000 | 0x0002, 0, false},
             Case{"merro 1000", mell_get_phy_info_merro, 26, 0x0200 | 0x0800 | 0x0400, 1, true},
             Case{"merro 100", mell_get_phy_info_merro, 26, 0x0100 | 0x0400, 0, false},
         }) {
        ASSERT_NO_FATAL_FAILURE(OpenPhy("phy=rux", mell_read_phy_reg_rux, mell_write_phy_reg_rux));
        // The M88 length function fills the slot for every family, so register 17 must carry an
        // M88 index even when merro takes its status from register 26.
        Hw().phy.ops.get_cable_length = mell_get_cable_length_m88;
        SetRux(1, MELL_PHY_STATUS_LINK);
        SetRux(c.StatusReg, c.Status);
        if (c.StatusReg != 17)
            SetRux(17, 2 << 7);  // the M88 length index of the slot
        else
            SetRux(17, static_cast<uint16_t>(c.Status | 2 << 7));
        SetRux(180, 0x0008);
        // Only the local receiver bit is set, so at gigabit remote_rx has to be 0, which differs
        // from the 0xFF of an unknown state.
        SetRux(10, MELL_1000T_STATUS_LOCAL_RX_OK);
        EXPECT_EQ(c.Info(&Hw()), MELL_SUCCESS) << c.Name;
        EXPECT_EQ(Hw().phy.cable_polarity, 1u) << c.Name;
        EXPECT_EQ(Hw().phy.is_mdix, c.Mdix) << c.Name;
        // 255 marks an unknown length, as 0xFF does for the receivers below.
        EXPECT_EQ(Hw().phy.cable_length, c.Gigabit ? 95 : 255) << c.Name;
        EXPECT_EQ(Hw().phy.local_rx, c.Gigabit ? 1u : 0xFFu) << c.Name;
        EXPECT_EQ(Hw().phy.remote_rx, c.Gigabit ? 0u : 0xFFu) << c.Name;
        CloseTamb();
    }
}

TEST_F(TambPhyOpsTest, PhyInfoM88_OnAGigabitLink) {
    ASSERT_NO_FATAL_FAILURE(OpenPhy("wire=loopback"));
    Hw().phy.ops.get_cable_length = mell_get_cable_length_m88;
    Phy().Set(0, 17, 3 << 7 | 0x0040 | 0x0002);  // cable index 3, MDI-X, reversed polarity
    // Link, speed and receiver state are not preset in this test; they come from the emulated
    // negotiation, which needs this virtual second to finish.
    mell_msec_delay(1000);                       // autonegotiation completes
    EXPECT_EQ(mell_get_phy_info_m88(&Hw()), MELL_SUCCESS);
    EXPECT_EQ(Hw().phy.is_mdix, 1);
    EXPECT_EQ(Hw().phy.cable_polarity, 1u);
    // Index 3 covers 110 to 140 m. The range is filled in only on the gigabit path, so it also
    // shows that the speed was recognised.
    EXPECT_EQ(Hw().phy.min_cable_length, 110);
    EXPECT_EQ(Hw().phy.max_cable_length, 140);
    EXPECT_EQ(Hw().phy.local_rx, 1u);
    EXPECT_EQ(Hw().phy.remote_rx, 1u);
}

TEST_F(TambPhyOpsTest, PhyInfoPov_CorrectionFromBit4_LengthNeverKnown) {
    ASSERT_NO_FATAL_FAILURE(OpenPhy("phy=rux", mell_read_phy_reg_rux, mell_write_phy_reg_rux));
    SetRux(1, MELL_PHY_STATUS_LINK);
    // Bit 4 set means that correction is off, hence polarity_correction 0 below, and the polarity
    // is then taken from bit 5 of this same register.
    SetRux(17, 0x0010 | 0x0020);  // correction off: the polarity in bit 5
    // This family reports MDI-X in bit 5 of register 28, not in its status register 17.
    SetRux(28, 0x0020);
    EXPECT_EQ(mell_get_phy_info_pov(&Hw()), MELL_SUCCESS);
    EXPECT_EQ(Hw().phy.polarity_correction, 0);
    EXPECT_EQ(Hw().phy.cable_polarity, 1u);
    EXPECT_EQ(Hw().phy.is_mdix, 1);
    EXPECT_EQ(Hw().phy.cable_length, 255);
    EXPECT_EQ(Hw().phy.local_rx, 0xFFu);
}

TEST_F(TambPhyOpsTest, RegisterFailuresAreReturned) {
    ASSERT_NO_FATAL_FAILURE(OpenPhy("phy=rux mdic_fault=error", mell_read_phy_reg_rux, mell_write_phy_reg_rux));
    Hw().phy.ops.get_cable_length = mell_get_cable_length_m88;
    for (mell_result (*operation)(mell_hw*) :
         {mell_phy_sw_reset_generic, mell_phy_reset_dsp_generic, mell_check_downshift_generic, mell_check_polarity_rux,
          mell_get_cable_length_m88, mell_get_cable_length_rux_2, mell_get_cable_length_merro, mell_get_phy_info_rux,
          mell_link_stall_workaround_rulo}) {
        // The type must lead each operation to a register access: the stall workaround answers
        // success at once for other types, and the downshift check reads nothing for a family
        // without one.
        Hw().phy.type = operation == mell_link_stall_workaround_rulo ? mell_phy_rulo : mell_phy_rux_2;
        EXPECT_EQ(operation(&Hw()), MELL_ERR_PHY);
    }
    // Called apart from the loop because it takes a second argument.
    EXPECT_EQ(mell_set_d3_lplu_state_generic(&Hw(), true), MELL_ERR_PHY);
}

// ---- scripts and workarounds ----

TEST_F(TambPhyOpsTest, Rux3Script_WritesItsLastWordToTheControlRegister) {
    ASSERT_NO_FATAL_FAILURE(OpenPhy("phy=rux", mell_read_phy_reg_rux, mell_write_phy_reg_rux));
    EXPECT_EQ(mell_phy_init_script_rux3(&Hw()), MELL_SUCCESS);
    // Offset 0x2F5B is page 0x17A, register 27, so this shows that the script's paged writes reach
    // their page.
    EXPECT_EQ(Phy().Get(0x2F5B >> 5, 0x2F5B & 0x1F), 0x9018);
    EXPECT_EQ(Phy().Get(0, 0x14), 0x0045);
    // The control register is on page 0, so the script must have returned there from the higher
    // pages before this write.
    EXPECT_EQ(Phy().Get(0, 0), 0x1340);
}

TEST_F(TambPhyOpsTest, RuloLinkStall_PulsesTheFifoOnlyInTheStallState) {
    struct Case {
        uint32_t Type;
        uint16_t Control;
        uint16_t Status;
        bool Pulsed;
    };
    // The pulse needs the rulo type, bit 14 of the control register clear and bit 10 of the status
    // set. Each of the last three cases breaks just one of these: 0x5140 sets bit 14, 0x8800 lacks
    // bit 10, and merro is the wrong type.
    for (const Case c : {Case{mell_phy_rulo, 0x1140, 0x8C00, true}, Case{mell_phy_rulo, 0x5140, 0x8C00, false},
                         Case{mell_phy_rulo, 0x1140, 0x8800, false}, Case{mell_phy_merro, 0x1140, 0x8C00, false}}) {
        ASSERT_NO_FATAL_FAILURE(OpenPhy("phy=rux", mell_read_phy_reg_rux, mell_write_phy_reg_rux));
        Hw().phy.type = c.Type;
        SetRux(0, c.Control);
        SetRux(17, c.Status);
        const uint64_t start = Now();
        EXPECT_EQ(mell_link_stall_workaround_rulo(&Hw()), MELL_SUCCESS);
        // Offset 0x6110 is page 0x308, register 16. 0x0400 is the value left after the pulse, and
        // 0 means that the register was never written.
        EXPECT_EQ(Phy().Get(0x6110 >> 5, 0x6110 & 0x1F), c.Pulsed ? 0x0400 : 0);
        // The time is turned into a yes or no before comparing: a pulse takes at least 200 ms, and
        // a skipped one must stay below that.
        EXPECT_EQ(Now() - start >= 200 * kMs, c.Pulsed);
        CloseTamb();
    }
}

}  // namespace tambphyops_test
