// Link set-up and flow control of the gigabit shared code on a tula port of the emulated gigabit
// adapter: autonegotiation against the wire's partner with the pause resolution, the advertisement,
// forced speed and duplex, the fibre and serdes link checks, the flow-control registers and the
// default flow-control mode from the NVM. Every wait runs on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "../adapters/module0/mell_api.h"
#include "../adapters/module0/mell_link.h"
#include "../adapters/module0/mell_mac.h"
#include "../adapters/module0/mell_phy_link.h"
#include "../adapters/module0/mell_phy_ops.h"
#include "support/loglines.h"
#include "support/tambadapter.h"

namespace tamblink_test {

constexpr uint64_t kMs = 1'000'000;
constexpr uint32_t kOpenFlags = KOP_TAMB_INIT_UNLOAD_DRIVER;
// The far end of the cable: a port with no model deciding its pause.
constexpr const char* kPartnerLine = "function 0:4:0.0 model=test bar0=mem32:0xF2000000:0x8000 wire=0:3:0.0";

// The copper set-up of the tula group: the M88 set-up, then the generic copper link set-up.
mell_result TamblinkCopperSetup(mell_hw* hw) {
    const mell_result ret = mell_copper_link_setup_m88(hw);
    return ret != MELL_SUCCESS ? ret : mell_setup_copper_link_generic(hw);
}

class TambLinkTest : public TambModuleTest {
protected:
    // Opens the tula port with its keys and the partner's line (none when empty), sets the shared code
    // up as an open for transmit and receive does, and puts the link operations of the port's media
    // into the slots as the tula group does.
    void Open(const std::string& keys, const std::string& partner = "") {
        ASSERT_EQ(OpenModule({.Keys = keys, .Extra = partner.empty() ? "" : partner + "\n", .InitFlags = kOpenFlags}),
                  KOP_SUCCESS);
        mell_hw& hw = Hw();
        ASSERT_EQ(mell_setup_init_funcs(&hw, true), MELL_SUCCESS);
        mell_mac_operations& mac = hw.mac.ops;
        mac.setup_link = mell_setup_link_generic;
        if (hw.phy.media_type == mell_media_type_copper) {
            mac.setup_media_link = TamblinkCopperSetup;
            mac.check_for_link = mell_check_for_copper_link_generic;
            mac.get_link_up_info = mell_get_speed_and_duplex_copper_generic;
        } else {
            mac.setup_media_link = mell_setup_fiber_serdes_link_generic;
            mac.check_for_link = hw.phy.media_type == mell_media_type_fiber ? mell_check_for_fiber_link_generic
                                                                            : mell_check_for_serdes_link_generic;
            mac.get_link_up_info = mell_get_speed_and_duplex_fiber_serdes_generic;
        }
        hw.phy.ops.force_speed_duplex = mell_phy_force_speed_duplex_m88;
        hw.phy.ops.sw_reset = mell_phy_sw_reset_generic;
    }
    mell_hw& Hw() { return State()->hw; }
    uint64_t Now() { return Host->host().NowNanoseconds(); }
    uint16_t PhyReg(uint32_t reg) {
        uint16_t value = 0;
        EXPECT_EQ(mell_read_phy_reg(&Hw(), reg, &value), MELL_SUCCESS);
        return value;
    }
    void StartLog() { Log.Start(Host->host(), MELL_DEBUG_MESSAGE); }
    bool Logged(const std::string& text) {
        if (!LogLines) LogLines = Log.Lines(Host->host());
        return std::any_of(LogLines->begin(), LogLines->end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }

    DebugLogCapture Log;
    std::optional<std::vector<std::string>> LogLines;
};

// ---- flow-control registers ----

TEST_F(TambLinkTest, Watermarks_ByModeAndXon) {
    struct Case {
        uint32_t Mode;
        uint8_t SendXon;
        uint32_t Low, High;
    };
    ASSERT_NO_FATAL_FAILURE(Open(""));
    Hw().fc.low_water = 0x1000;
    Hw().fc.high_water = 0x2000;
    for (const Case c : {Case{0, 1, 0, 0}, Case{1, 1, 0, 0}, Case{2, 0, 0x1000, 0x2000}, Case{2, 1, 0x80001000, 0x2000},
                         Case{3, 1, 0x80001000, 0x2000}}) {
        Model().Poke(MELL_FCRTL, 0xDEAD);
        Model().Poke(MELL_FCRTH, 0xDEAD);
        Hw().fc.current_mode = c.Mode;
        Hw().fc.send_xon = c.SendXon;
        EXPECT_EQ(mell_set_fc_watermarks_generic(&Hw()), MELL_SUCCESS);
        EXPECT_EQ(Model().Peek(MELL_FCRTL), c.Low) << c.Mode;
        EXPECT_EQ(Model().Peek(MELL_FCRTH), c.High) << c.Mode;
    }
}

TEST_F(TambLinkTest, MacFlowControl_CtrlBitsAndTransmitConfigWordByMode) {
    struct Case {
        uint32_t Mode;
        uint32_t CtrlBits;
        uint32_t Txcw;
    };
    ASSERT_NO_FATAL_FAILURE(Open(""));
    for (const Case c : {Case{0, 0, 0x80000020}, Case{1, MELL_CTRL_RFCE, 0x800001A0}, Case{2, MELL_CTRL_TFCE, 0x80000120},
                         Case{3, MELL_CTRL_RFCE | MELL_CTRL_TFCE, 0x800001A0}}) {
        Model().Poke(MELL_CTRL, Model().Peek(MELL_CTRL) | MELL_CTRL_RFCE | MELL_CTRL_TFCE);
        Hw().fc.current_mode = c.Mode;
        EXPECT_EQ(mell_force_mac_fc_generic(&Hw()), MELL_SUCCESS);
        EXPECT_EQ(Model().Peek(MELL_CTRL) & (MELL_CTRL_RFCE | MELL_CTRL_TFCE), c.CtrlBits) << c.Mode;
        EXPECT_EQ(mell_commit_fc_settings_generic(&Hw()), MELL_SUCCESS);
        EXPECT_EQ(Model().Peek(MELL_TXCW), c.Txcw) << c.Mode;
        EXPECT_EQ(Hw().mac.tx_config_word, c.Txcw) << c.Mode;
    }

    // A mode above 3 writes nothing and answers -3.
    Model().Poke(MELL_CTRL, MELL_CTRL_RFCE);
    Model().Poke(MELL_TXCW, 0x1234);
    Hw().fc.current_mode = 4;
    StartLog();
    EXPECT_EQ(mell_force_mac_fc_generic(&Hw()), MELL_ERR_CONFIG);
    EXPECT_EQ(mell_commit_fc_settings_generic(&Hw()), MELL_ERR_CONFIG);
    uint16_t advertisement = PhyReg(4);
    EXPECT_EQ(mell_phy_setup_autoneg(&Hw()), MELL_ERR_CONFIG);
    EXPECT_TRUE(Logged("Flow control param set incorrectly"));
    EXPECT_EQ(Model().Peek(MELL_CTRL) & MELL_CTRL_RFCE, MELL_CTRL_RFCE);
    EXPECT_EQ(Model().Peek(MELL_TXCW), 0x1234u);
    EXPECT_EQ(PhyReg(4), advertisement);
}

TEST_F(TambLinkTest, CollisionDistance_SixtyThreeInBits12To21) {
    ASSERT_NO_FATAL_FAILURE(Open(""));
    Model().Poke(MELL_TCTL, 0xFFFFFFFF);
    mell_config_collision_dist(&Hw());
    EXPECT_EQ(Model().Peek(MELL_TCTL), 0xFFC3FFFFu | (0x3Fu << 12));
}

// ---- advertisement ----

TEST_F(TambLinkTest, Advertisement_ClippedToTheMaskAndEmptyBecomesTheMask) {
    struct Case {
        uint16_t Advertised;
        uint16_t Kept;       // autoneg_advertised afterwards
        uint16_t Register4;  // speed bits 0x01E0
        uint16_t Register9;  // 1000 Mb/s bits 0x0300
    };
    ASSERT_NO_FATAL_FAILURE(Open(""));
    ASSERT_EQ(Hw().phy.autoneg_mask, 0x2F);
    for (const Case c : {Case{0x30, 0x20, 0x0000, 0x0200}, Case{0x10, 0x2F, 0x01E0, 0x0200},
                         Case{0x00, 0x2F, 0x01E0, 0x0200}, Case{0x05, 0x05, 0x00A0, 0x0000}}) {
        Hw().phy.autoneg_advertised = c.Advertised;
        Hw().fc.current_mode = mell_fc_full;
        EXPECT_EQ(mell_copper_link_autoneg(&Hw()), MELL_SUCCESS);
        EXPECT_EQ(Hw().phy.autoneg_advertised, c.Kept) << c.Advertised;
        EXPECT_EQ(PhyReg(4) & 0x01E0, c.Register4) << c.Advertised;
        EXPECT_EQ(PhyReg(9) & 0x0300, c.Register9) << c.Advertised;
        EXPECT_EQ(PhyReg(4) & 0x0C00, 0x0C00) << c.Advertised;
        EXPECT_EQ(Hw().mac.link_check_pending, 1);
    }
}

TEST_F(TambLinkTest, Advertisement_PauseBitsByMode) {
    struct Case {
        uint32_t Mode;
        uint16_t Pause;
    };
    ASSERT_NO_FATAL_FAILURE(Open(""));
    for (const Case c : {Case{0, 0}, Case{1, 0x0C00}, Case{2, 0x0800}, Case{3, 0x0C00}}) {
        Hw().fc.current_mode = c.Mode;
        EXPECT_EQ(mell_phy_setup_autoneg(&Hw()), MELL_SUCCESS);
        EXPECT_EQ(PhyReg(4) & 0x0C00, c.Pause) << c.Mode;
    }
}

}  // namespace tamblink_test
