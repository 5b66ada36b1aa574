// Loopback modes of the gigabit ports on the emulated adapter: turning loopback off, an invalid
// mode, MAC loopback, and the PHY loopback scripts of the M88, Rux and Rimba PHYs checked through
// the model's registers. Every wait runs on the virtual clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "../adapters/module0/mell_api.h"
#include "../adapters/module0/tamb_i_loopback.h"
#include "kop.h"
#include "support/tambadapter.h"

namespace tambloopback_test {

constexpr uint32_t kCtrl = 0x0;
constexpr uint32_t kRctl = 0x100;

class TambLoopbackTest : public TambModuleTest {
protected:
    void Open(const char* device = "0x0A04", const std::string& keys = "") {
        std::string function = kTambFunction;
        function.replace(function.find("0x0A04"), 6, device);
        ASSERT_EQ(OpenModule({.Keys = keys, .InitFlags = KOP_TAMB_INIT_UNLOAD_DRIVER, .Function = function}),
                  KOP_SUCCESS);
        ASSERT_EQ(mell_setup_init_funcs(&State()->hw, true), MELL_SUCCESS);
    }
    uint16_t PhyReg(uint32_t reg) {
        uint16_t value = 0;
        EXPECT_EQ(mell_read_phy_reg(&State()->hw, reg, &value), MELL_SUCCESS);
        return value;
    }
    bool SetMode(uint32_t mode, uint32_t speed = 0x20) {
        Settings = {};
        Settings.Size = 36;
        Settings.LoopbackMode = mode;
        Settings.ForcedSpeedDuplex = speed;
        return _KopTambSetLoopbackMode(Handle, &Settings);
    }
    KOP_LINK_SETTINGS Settings{};
};

TEST_F(TambLoopbackTest, ModeZeroTurnsEveryLoopbackOff) {
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_TRUE(SetMode(KOP_TAMB_LOOPBACK_PHY));
    Model().Poke(kRctl, Model().Peek(kRctl) | 0xC0);
    ASSERT_NE(PhyReg(0) & 0x4000, 0);
    EXPECT_TRUE(SetMode(KOP_TAMB_LOOPBACK_NONE));
    EXPECT_EQ(Model().Peek(kRctl) & 0xC0, 0u);
    EXPECT_EQ(PhyReg(0) & 0x4000, 0);
    EXPECT_EQ(State()->loopback_mode, 0u);
}

TEST_F(TambLoopbackTest, ModeAboveFiveIsRefusedAndClearsTheMode) {
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_TRUE(SetMode(KOP_TAMB_LOOPBACK_MAC));
    ASSERT_EQ(State()->loopback_mode, 1u);
    EXPECT_FALSE(SetMode(6));
    EXPECT_EQ(State()->loopback_mode, 0u);
    EXPECT_EQ(Settings.LoopbackMode, 0u);
}

TEST_F(TambLoopbackTest, MacLoopbackForcesGigabitFullDuplexAndSetsTheReceiveBit) {
    ASSERT_NO_FATAL_FAILURE(Open());
    Model().Poke(kCtrl, Model().Peek(kCtrl) | 0x100);  // a 100 Mb/s speed left over
    EXPECT_TRUE(SetMode(KOP_TAMB_LOOPBACK_MAC));
    const uint32_t ctrl = Model().Peek(kCtrl);
    EXPECT_EQ(ctrl & 0x1B41, 0x1A41u);
    EXPECT_NE(ctrl & 0x80, 0u);  // no link: loss of signal inverted
    EXPECT_EQ(Model().Peek(kRctl) & 0xC0, 0x40u);
    EXPECT_EQ(State()->loopback_mode, 1u);
}

// The M88 script on MAC ids 6, 7 and 8, and the Rux script on 11 and 13, by speed.
TEST_F(TambLoopbackTest, PhyLoopbackScriptsBySpeed) {
    struct Case {
        const char* Device;
        uint32_t Speed;
        uint16_t Control;   // PHY register 0 at the end
        uint32_t CtrlBits;  // CTRL under 0x1B01
        bool M88Tail;       // PHY registers 29/30 written by the M88 script
    };
    for (const Case c : {Case{"0x0A03", 0x20, 0x4140, 0x1A01, true}, Case{"0x0A04", 0x2, 0x4100, 0x1801, true},
                         Case{"0x0A04", 0x8, 0x6100, 0x1901, true}, Case{"0x0A04", 0x20, 0x4140, 0x1A01, true},
                         Case{"0x0A05", 0x8, 0x6100, 0x1901, true}, Case{"0x0A09", 0x2, 0x4100, 0x1801, false},
                         Case{"0x0A09", 0x8, 0x6100, 0x1901, false}, Case{"0x0A0B", 0x20, 0x4140, 0x1A01, false}}) {
        SCOPED_TRACE(std::string(c.Device) + " speed " + std::to_string(c.Speed));
        ASSERT_NO_FATAL_FAILURE(Open(c.Device));
        const uint64_t before = Host->host().NowNanoseconds();
        EXPECT_TRUE(SetMode(KOP_TAMB_LOOPBACK_PHY, c.Speed));
        EXPECT_EQ(State()->loopback_mode, 2u);
        EXPECT_EQ(PhyReg(0), c.Control);
        EXPECT_EQ(Model().Peek(kCtrl) & 0x1B01, c.CtrlBits);
        EXPECT_FALSE(State()->hw.mac.autoneg);
        if (c.M88Tail) {
            EXPECT_EQ(PhyReg(29), 0x1A);
            EXPECT_EQ(PhyReg(30), 0x8FF0);
        } else if (c.Speed == 0x2) {
            EXPECT_NE(PhyReg(16) & 0x4000, 0);
        }
        if (!c.M88Tail && c.Speed == 0x20) {
            EXPECT_GE(Host->host().NowNanoseconds() - before, 250'000'000u);  // the Rux waits 250 ms at 1 Gb/s
        }
        CloseModule();
    }
}

TEST_F(TambLoopbackTest, TransceiverModeOnTulaIsPhyLoopback) {
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_TRUE(SetMode(KOP_TAMB_LOOPBACK_TRANSCEIVER, 0x20));
    EXPECT_EQ(Settings.LoopbackMode, 2u);
    EXPECT_EQ(State()->loopback_mode, 2u);
    EXPECT_EQ(PhyReg(0), 0x4140);
}

TEST_F(TambLoopbackTest, TransceiverModeNeedsFibreOrSerdesOutsideTula) {
    ASSERT_NO_FATAL_FAILURE(Open("0x0A01"));  // an oket fibre port
    EXPECT_TRUE(SetMode(KOP_TAMB_LOOPBACK_TRANSCEIVER));
    EXPECT_EQ(Model().Peek(kRctl) & 0xC0, 0xC0u);
    EXPECT_EQ(State()->loopback_mode, 3u);
    CloseModule();
    ASSERT_NO_FATAL_FAILURE(Open("0x0A09"));  // a parv copper port
    EXPECT_FALSE(SetMode(KOP_TAMB_LOOPBACK_TRANSCEIVER));
    EXPECT_EQ(Model().Peek(kRctl) & 0xC0, 0u);
    EXPECT_EQ(State()->loopback_mode, 0u);
}

TEST_F(TambLoopbackTest, UnknownSpeedAndUnbuiltModesFailWithoutRecording) {
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_FALSE(_KopTambSetM88PhyLoopback(Handle, 2500));
    EXPECT_FALSE(_KopTambSetRuxPhyLoopback(Handle, 2500));
    EXPECT_FALSE(SetMode(KOP_TAMB_LOOPBACK_EXTERNAL, 0x1));
    EXPECT_EQ(State()->loopback_mode, 0u);
    // Without an mPHY the mPHY loopback fails and clears the recorded mode.
    State()->loopback_mode = 1;
    EXPECT_FALSE(SetMode(KOP_TAMB_LOOPBACK_MPHY));
    EXPECT_EQ(State()->loopback_mode, 0u);
}

TEST_F(TambLoopbackTest, ExternalLoopbackOnTheM88) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // 100 Mb/s forced through the PHY and the MAC.
    EXPECT_TRUE(SetMode(KOP_TAMB_LOOPBACK_EXTERNAL, 0x8));
    EXPECT_EQ(State()->loopback_mode, 4u);
    EXPECT_EQ(PhyReg(0), 0x2100);
    EXPECT_EQ(Model().Peek(kCtrl) & 0x1B41, 0x1941u);
    // 1 Gb/s: a link reset advertising 1 Gb/s only, then the PHY's paged external-loopback bit.
    State()->loopback_mode = 0;
    EXPECT_TRUE(SetMode(KOP_TAMB_LOOPBACK_EXTERNAL, 0x20));
    EXPECT_EQ(State()->loopback_mode, 4u);
    EXPECT_EQ(Handle->LinkSettings.AutoNegAdvertisedSpeedDuplex, 0x20u);
    EXPECT_EQ(State()->hw.phy.autoneg_advertised, 0x20);
    EXPECT_NE(PhyReg(19) & 0x80, 0);
}

TEST_F(TambLoopbackTest, ExternalLoopbackOnTheRuxAtOneGigabit) {
    ASSERT_NO_FATAL_FAILURE(Open("0x0A09"));
    ASSERT_EQ(State()->hw.phy.type, static_cast<uint32_t>(mell_phy_rux));
    EXPECT_TRUE(SetMode(KOP_TAMB_LOOPBACK_EXTERNAL, 0x20));
    EXPECT_EQ(State()->loopback_mode, 4u);
    EXPECT_EQ(Model().Peek(kRctl), 0x803Eu);
    EXPECT_EQ(PhyReg(9), 0x1A00);
    EXPECT_EQ(PhyReg(18), 0x1C10);
}

TEST_F(TambLoopbackTest, RimbaCopperRunsTheWorkaroundAttempt) {
    ASSERT_NO_FATAL_FAILURE(Open("0x0A02"));
    EXPECT_TRUE(SetMode(KOP_TAMB_LOOPBACK_PHY, 0x8));
    EXPECT_EQ(State()->loopback_mode, 2u);
    EXPECT_EQ(PhyReg(0), 0x4100);
    EXPECT_EQ(PhyReg(20), 0x70);
    EXPECT_EQ(PhyReg(29), 0x1A);
    EXPECT_NE(Model().Peek(kCtrl) & 0x1A81, 0u);

    // Other bits in register 20 (what a started port's link set-up leaves) do not matter.
    State()->loopback_mode = 0;
    ASSERT_EQ(mell_write_phy_reg(&State()->hw, 20, 0x0C00), MELL_SUCCESS);
    EXPECT_TRUE(SetMode(KOP_TAMB_LOOPBACK_PHY, 0x8));
    EXPECT_EQ(PhyReg(20), 0x0C70);
    EXPECT_EQ(State()->loopback_mode, 2u);
}

// Asterlo's script runs the Rux script, then polls STATUS every 10 ms: the loopback link at
// 1 Gb/s ends the wait at once; the answer is the Rux script's.
TEST_F(TambLoopbackTest, AsterloAnswersRuxAndStopsWaitingAtTheLoopbackLink) {
    ASSERT_NO_FATAL_FAILURE(Open());
    const uint64_t start = Host->host().NowNanoseconds();
    EXPECT_TRUE(_KopTambSetAsterloPhyLoopback(Handle, 1000));
    EXPECT_LT(Host->host().NowNanoseconds() - start, 250'000'000u + 10'000'000u);  // the Rux wait, no poll
    EXPECT_EQ(PhyReg(0), 0x4140);
    EXPECT_EQ(Model().Peek(kCtrl) & 0x1B01, 0x1A01u);
    EXPECT_FALSE(_KopTambSetAsterloPhyLoopback(Handle, 2500));  // Rux knows no 2.5 Gb/s
}

// The M88 helpers other tools call: control bits, and the loopback tail set and cleared.
TEST_F(TambLoopbackTest, M88HelpersSetAndClearTheTail) {
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_EQ(mell_write_phy_reg(&State()->hw, 20, 0), MELL_SUCCESS);
    _KopTambSetM88Control(Handle);
    EXPECT_EQ(PhyReg(20) & 0x70, 0x70);
    EXPECT_NE(PhyReg(16) & 0x800, 0);
    _KopTambSetM88LoopbackTail(Handle);
    EXPECT_EQ(PhyReg(29), 0x1A);
    EXPECT_EQ(PhyReg(30), 0x8FF0);
    _KopTambClearM88LoopbackTail(Handle);
    EXPECT_EQ(PhyReg(29), 0x1A);
    EXPECT_EQ(PhyReg(30), 0);
}

// The loopback board's 1 Gb/s external loopback is a plain link reset advertising 1 Gb/s and a
// second's wait, whatever its PHY.
TEST_F(TambLoopbackTest, TheLoopbackBoardTakesAPlainLinkResetAtOneGigabit) {
    ASSERT_NO_FATAL_FAILURE(Open("0x0A83"));
    ASSERT_EQ(mell_write_phy_reg(&State()->hw, 19, 0), MELL_SUCCESS);
    const uint64_t start = Host->host().NowNanoseconds();
    EXPECT_TRUE(SetMode(KOP_TAMB_LOOPBACK_EXTERNAL, 0x20));
    EXPECT_GE(Host->host().NowNanoseconds() - start, 1'000'000'000u);
    EXPECT_EQ(State()->loopback_mode, 4u);
    EXPECT_EQ(Handle->LinkSettings.AutoNegAdvertisedSpeedDuplex, 0x20u);
    EXPECT_EQ(PhyReg(19) & 0x80, 0);  // not the M88's external-loopback bit
}

// An FPGA platform loops through its external plug when PHY loopback is asked: at 100 Mb/s on the
// platform that asks for it, else at 10 Mb/s; the emulation platform keeps PHY loopback.
TEST_F(TambLoopbackTest, FpgaPlatformsTurnPhyLoopbackIntoExternalLoopback) {
    struct Case {
        const char* Device;
        uint32_t Mode;   // the mode asked for becomes
        uint32_t Speed;  // at this forced speed
    };
    for (const Case c : {Case{"0x0A85", 4, 0x8}, Case{"0x0A86", 4, 0x2}, Case{"0x0A84", 2, 0x20}}) {
        SCOPED_TRACE(c.Device);
        ASSERT_NO_FATAL_FAILURE(Open(c.Device));
        ASSERT_NE(State()->hw.mac.fpga_board, 0);
        EXPECT_TRUE(SetMode(KOP_TAMB_LOOPBACK_PHY, 0x20));
        EXPECT_EQ(Settings.LoopbackMode, c.Mode);
        EXPECT_EQ(Settings.ForcedSpeedDuplex, c.Speed);
        EXPECT_EQ(State()->loopback_mode, c.Mode);
        CloseModule();
    }
}

}  // namespace tambloopback_test
