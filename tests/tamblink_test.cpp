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
#include "devices/tamb/tamblink.h"
#include "support/loglines.h"
#include "support/tambadapter.h"

namespace tamblink_test {

// Now() reads the virtual clock in nanoseconds, so time limits are written as milliseconds times
// this factor: 4500 * kMs is 4.5 s.
constexpr uint64_t kMs = 1'000'000;
constexpr uint32_t kOpenFlags = KOP_TAMB_INIT_UNLOAD_DRIVER;
constexpr const char* kFibreDevice = "0x0A44";   // tula fibre, MAC type 4
constexpr const char* kSerdesDevice = "0x0A4E";  // gantu SerDes, MAC type 6
// The far end of the cable: a port with no model deciding its pause.
constexpr const char* kPartnerLine = "function 0:4:0.0 model=test bar0=mem32:0xF2000000:0x8000 wire=0:3:0.0";

// Open has to run before anything else here, because Hw() and Model() reach into the opened
// module. A test then sets fields of Hw(), starts the log, runs the shared code, and only
// afterwards asks Logged() and reads registers back. Tests that open the module once per case
// close it and drop LogLines at the end of each pass.
class TambLinkTest : public TambModuleTest {
protected:
    // Opens the tula port with its keys and the partner's line (none when empty) and sets the shared
    // code up as an open for transmit and receive does: the tula group's slots by the port's media.
    void Open(const std::string& keys, const std::string& partner = "", const char* device = "0x0A04") {
        // The device ID is swapped inside the stock function line, which therefore has to contain
        // 0x0A04: if find() came back with npos, replace() would throw. With the default device
        // the text stays as it was.
        std::string function = kTambFunction;
        function.replace(function.find("0x0A04"), 6, device);
        // A failed ASSERT only leaves this helper, not the test that called it. That is why
        // callers wrap Open in ASSERT_NO_FATAL_FAILURE; without it they would go on with a module
        // that did not open.
        ASSERT_EQ(OpenModule({.Keys = keys,
                              .Extra = partner.empty() ? "" : partner + "\n",
                              .InitFlags = kOpenFlags,
                              .Function = function}),
                  KOP_SUCCESS);
        ASSERT_EQ(mell_setup_init_funcs(&Hw(), true), MELL_SUCCESS);
    }
    mell_hw& Hw() { return State()->hw; }
    uint64_t Now() { return Host->host().NowNanoseconds(); }
    // The read is checked with EXPECT because a function that returns a value cannot use ASSERT. A
    // failed read marks the test as failed and yields 0.
    uint16_t PhyReg(uint32_t reg) {
        uint16_t value = 0;
        EXPECT_EQ(mell_read_phy_reg(&Hw(), reg, &value), MELL_SUCCESS);
        return value;
    }
    void StartLog() { Log.Start(Host->host(), MELL_DEBUG_MESSAGE); }
    // The captured lines are fetched on the first call and kept, so later calls search the same
    // snapshot. Call it only after the code under test has run, and reset LogLines before a new
    // capture, or the answer comes from the old lines.
    bool Logged(const std::string& text) {
        if (!LogLines) LogLines = Log.Lines(Host->host());
        return std::any_of(LogLines->begin(), LogLines->end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }

    DebugLogCapture Log;
    std::optional<std::vector<std::string>> LogLines;
};

// The mode is a pair of flags, receive pause 1 and transmit pause 2. Mode 3 therefore gives both
// CTRL bits, mode 2 only TFCE and mode 0 neither.
uint32_t CtrlFcBits(uint32_t mode) {
    return ((mode & mell_fc_rx_pause) != 0 ? MELL_CTRL_RFCE : 0) | ((mode & mell_fc_tx_pause) != 0 ? MELL_CTRL_TFCE : 0);
}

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
    // Thresholds matter only when the port may send pause frames, so modes 0 and 1 expect zeros
    // even with send_xon set. In modes 2 and 3 send_xon adds bit 31 to the low mark: 0x1000
    // becomes 0x80001000, while the high mark stays 0x2000.
    for (const Case c : {Case{0, 1, 0, 0}, Case{1, 1, 0, 0}, Case{2, 0, 0x1000, 0x2000}, Case{2, 1, 0x80001000, 0x2000},
                         Case{3, 1, 0x80001000, 0x2000}}) {
        // Both registers start with a value no case expects, so the zeros of modes 0 and 1 prove a
        // write rather than an untouched register.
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
    // Receive-only pause has no advertisement of its own, so mode 1 expects the same word as mode
    // 3: 0x80000020 with both 0x080 and 0x100 added, 0x800001A0. Mode 2 adds only 0x100, the
    // asymmetric bit. CTRL, in contrast, tells modes 1 and 3 apart.
    for (const Case c : {Case{0, 0, 0x80000020}, Case{1, MELL_CTRL_RFCE, 0x800001A0}, Case{2, MELL_CTRL_TFCE, 0x80000120},
                         Case{3, MELL_CTRL_RFCE | MELL_CTRL_TFCE, 0x800001A0}}) {
        // Both enables are set before each case, so a mode that should leave one off has to clear
        // it actively.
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
    // An arbitrary marker: still finding 0x1234 at the end shows that the refused commit did not
    // touch the register.
    Model().Poke(MELL_TXCW, 0x1234);
    Hw().fc.current_mode = 4;
    StartLog();
    EXPECT_EQ(mell_force_mac_fc_generic(&Hw()), MELL_ERR_CONFIG);
    EXPECT_EQ(mell_commit_fc_settings_generic(&Hw()), MELL_ERR_CONFIG);
    // Saved before the PHY set-up is called with the bad mode, to show below that register 4 keeps
    // its former advertisement.
    uint16_t advertisement = PhyReg(4);
    EXPECT_EQ(mell_phy_setup_autoneg(&Hw()), MELL_ERR_CONFIG);
    EXPECT_TRUE(Logged("Flow control param set incorrectly"));
    EXPECT_EQ(Model().Peek(MELL_CTRL) & MELL_CTRL_RFCE, MELL_CTRL_RFCE);
    EXPECT_EQ(Model().Peek(MELL_TXCW), 0x1234u);
    EXPECT_EQ(PhyReg(4), advertisement);
}

TEST_F(TambLinkTest, CollisionDistance_SixtyThreeInBits12To21) {
    ASSERT_NO_FATAL_FAILURE(Open(""));
    // Starting from all ones shows that the old field is cleared before 63 goes in: bits 12 to 17
    // stay set, bits 18 to 21 drop to zero, and everything outside the field survives.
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
    // With the mask 0x2F, a request of 0x30 keeps only 0x20, so register 4 has no speed bits and
    // register 9 has 0x0200. A request of 0x10 has nothing in common with the mask and falls back
    // to all of 0x2F, just as 0x00 does. 0x05 passes unchanged and gives the two half-duplex bits,
    // 0x0020 and 0x0080, in register 4.
    for (const Case c : {Case{0x30, 0x20, 0x0000, 0x0200}, Case{0x10, 0x2F, 0x01E0, 0x0200},
                         Case{0x00, 0x2F, 0x01E0, 0x0200}, Case{0x05, 0x05, 0x00A0, 0x0000}}) {
        Hw().phy.autoneg_advertised = c.Advertised;
        // Full flow control makes the pause bits 0x0C00 part of every case, so the speed bits are
        // shown not to displace them.
        Hw().fc.current_mode = mell_fc_full;
        EXPECT_EQ(mell_copper_link_autoneg(&Hw()), MELL_SUCCESS);
        EXPECT_EQ(Hw().phy.autoneg_advertised, c.Kept) << c.Advertised;
        EXPECT_EQ(PhyReg(4) & 0x01E0, c.Register4) << c.Advertised;
        EXPECT_EQ(PhyReg(9) & 0x0300, c.Register9) << c.Advertised;
        EXPECT_EQ(PhyReg(4) & 0x0C00, 0x0C00) << c.Advertised;
        // The mark stays set until a later link check sees negotiation finished and configures
        // flow control.
        EXPECT_EQ(Hw().mac.link_check_pending, 1);
    }
}

TEST_F(TambLinkTest, Advertisement_PauseBitsByMode) {
    struct Case {
        uint32_t Mode;
        uint16_t Pause;
    };
    ASSERT_NO_FATAL_FAILURE(Open(""));
    // Mode 1 advertises the same 0x0C00 as full, since receive-only cannot be expressed. The
    // narrowing to receive happens after negotiation, when the requested mode is looked at again.
    // Mode 2 sets just the asymmetric bit, 0x0800.
    for (const Case c : {Case{0, 0}, Case{1, 0x0C00}, Case{2, 0x0800}, Case{3, 0x0C00}}) {
        Hw().fc.current_mode = c.Mode;
        EXPECT_EQ(mell_phy_setup_autoneg(&Hw()), MELL_SUCCESS);
        EXPECT_EQ(PhyReg(4) & 0x0C00, c.Pause) << c.Mode;
    }
}

TEST_F(TambLinkTest, PcsAutoneg_PauseResolutionAndForcedFlowControl) {
    struct Case {
        uint32_t Requested;
        uint32_t Own, Partner;  // PCS advertisement and partner ability: 0x80 pause, 0x100 asymmetric
        uint32_t Mode;
    };
    ASSERT_NO_FATAL_FAILURE(Open("", "", kSerdesDevice));
    mell_hw& hw = Hw();
    ASSERT_EQ(hw.mac.autoneg, 1);
    // When both sides have 0x80 the result is full, or receive only if full was not requested. Own
    // 0x180 against a partner's 0x100 gives receive only, own 0x100 against 0x180 gives transmit
    // only, and 0x100 on both sides gives none.
    for (const Case c : {Case{3, 0x180, 0x180, 3}, Case{1, 0x180, 0x080, 1}, Case{1, 0x180, 0x100, 1},
                         Case{3, 0x100, 0x180, 2}, Case{3, 0x100, 0x100, 0}}) {
        hw.fc.requested_mode = c.Requested;
        // 0xFF is no valid mode, so even the case that resolves to 0 shows that the call stored a
        // result.
        hw.fc.current_mode = 0xFF;
        // The negotiation outcome is written straight into the PCS registers, so no partner is
        // needed. MELL_PCS_LCTL is cleared as well, which means the force bit checked below can
        // only come from the call.
        Model().Poke(MELL_PCS_LSTAT, MELL_PCS_LSTAT_AN_COMPLETE);
        Model().Poke(MELL_PCS_LCTL, 0);
        Model().Poke(MELL_PCS_ANADV, c.Own);
        Model().Poke(MELL_PCS_LPAB, c.Partner);
        EXPECT_EQ(mell_config_fc_after_link_up_generic(&hw), MELL_SUCCESS);
        EXPECT_EQ(hw.fc.current_mode, c.Mode) << c.Own << " " << c.Partner;
        EXPECT_EQ(Model().Peek(MELL_CTRL) & (MELL_CTRL_RFCE | MELL_CTRL_TFCE), CtrlFcBits(c.Mode));
        EXPECT_EQ(Model().Peek(MELL_PCS_LCTL), MELL_PCS_LCTL_FORCE_FC);
    }

    // Autonegotiation not complete: nothing resolved.
    Model().Poke(MELL_PCS_LSTAT, 0);
    Model().Poke(MELL_PCS_LCTL, 0);
    // The mode starts at 3 and MELL_PCS_LCTL at 0; both have to come through unchanged, because an
    // unfinished negotiation is answered with success and no action.
    hw.fc.current_mode = 3;
    EXPECT_EQ(mell_config_fc_after_link_up_generic(&hw), MELL_SUCCESS);
    EXPECT_EQ(hw.fc.current_mode, 3u);
    EXPECT_EQ(Model().Peek(MELL_PCS_LCTL), 0u);
}

TEST_F(TambLinkTest, M88Setup_MdixAndPolarityInRegister16) {
    struct Case {
        uint8_t Mdix;
        uint8_t DisablePolarityCorrection;
        uint16_t Bits;  // of 0x0862: carrier sense, MDI/MDI-X, polarity reversal off
    };
    ASSERT_NO_FATAL_FAILURE(Open(""));
    mell_hw& hw = Hw();
    // Every row carries 0x0800 for carrier sense. MDI/MDI-X sits in 0x0060: setting 0 gives
    // 0x0060, 1 gives nothing, 2 gives 0x0020 and 3 gives 0x0040. The last row also turns polarity
    // correction off, adding 0x0002, hence 0x0842.
    for (const Case c : {Case{0, 0, 0x0860}, Case{1, 0, 0x0800}, Case{2, 0, 0x0820}, Case{3, 1, 0x0842}}) {
        hw.phy.mdix = c.Mdix;
        hw.phy.disable_polarity_correction = c.DisablePolarityCorrection;
        EXPECT_EQ(mell_copper_link_setup_m88(&hw), MELL_SUCCESS);
        EXPECT_EQ(PhyReg(16) & 0x0862, c.Bits) << int{c.Mdix};
    }
    // With PHY resets disabled the set-up leaves the PHY alone.
    EXPECT_EQ(mell_write_phy_reg(&hw, 16, 0), MELL_SUCCESS);
    // Register 16 was just zeroed, and any real set-up would put at least 0x0800 there, so reading
    // 0 back shows that nothing was written.
    hw.phy.reset_disable = 1;
    EXPECT_EQ(mell_copper_link_setup_m88(&hw), MELL_SUCCESS);
    EXPECT_EQ(PhyReg(16), 0);
}

// ---- copper link against the wire's partner ----

std::string PartnerWith(const std::string& keys) { return std::string(kPartnerLine) + " " + keys; }

TEST_F(TambLinkTest, Autoneg_PauseResolutionWithThePartner) {
    struct Case {
        const char* Name;
        uint32_t Requested;
        const char* PartnerPause;
        const char* PartnerSpeeds;
        uint32_t Mode;
        const char* Message;
    };
    // With transmit asked the port advertises only the asymmetric bit, so a partner with symmetric
    // pause alone leaves nothing in common. In the last row message and mode differ on purpose:
    // the pause bits resolve to full and are logged that way, but 0x15 offers half-duplex speeds
    // only, where pause is not used, so the mode ends as 0.
    const Case cases[] = {
        {"both pause, full asked", 3, "both", "0x3F", 3, "Flow Control = FULL."},
        {"both pause, receive asked", 1, "both", "0x3F", 1, "Flow Control = Rx PAUSE frames only."},
        {"partner symmetric only", 3, "symmetric", "0x3F", 3, "Flow Control = FULL."},
        {"partner asymmetric only", 3, "asymmetric", "0x3F", 1, "Flow Control = Rx PAUSE frames only."},
        {"transmit asked, partner both", 2, "both", "0x3F", 2, "Flow Control = Tx PAUSE frames only."},
        {"transmit asked, partner symmetric", 2, "symmetric", "0x3F", 0, "Flow Control = NONE."},
        {"none asked", 0, "both", "0x3F", 0, "Flow Control = NONE."},
        {"partner without pause", 3, "none", "0x3F", 0, "Flow Control = NONE."},
        {"half duplex", 3, "both", "0x15", 0, "Flow Control = FULL."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The wire is named from both ends: this port's keys point at the partner's address, and
        // the partner's line points back.
        ASSERT_NO_FATAL_FAILURE(Open("wire=0:4:0.0",
                                     PartnerWith(std::string("pause=") + c.PartnerPause + " port_speeds=" + c.PartnerSpeeds)));
        mell_hw& hw = Hw();
        hw.fc.requested_mode = c.Requested;
        hw.fc.pause_time = 0x0680;
        // With the wait on, mell_setup_link sees the link come up and configures flow control
        // itself, so the results can be checked right after it returns.
        hw.phy.autoneg_wait_to_complete = 1;
        StartLog();
        const uint64_t start = Now();
        EXPECT_EQ(mell_setup_link(&hw), MELL_SUCCESS);
        EXPECT_LT(Now() - start, 1000 * kMs);  // autonegotiation is seen long before the wait's end
        EXPECT_TRUE(Logged("Valid link established!!!"));
        EXPECT_TRUE(Logged(c.Message));
        EXPECT_EQ(hw.fc.current_mode, c.Mode);
        EXPECT_EQ(Model().Peek(MELL_CTRL) & (MELL_CTRL_RFCE | MELL_CTRL_TFCE), CtrlFcBits(c.Mode));
        uint16_t speed = 0;
        uint16_t duplex = 0;
        EXPECT_EQ(mell_get_link_up_info(&hw, &speed, &duplex), MELL_SUCCESS);
        // The partner's 0x15 has no full-duplex speed, which makes that case the only one to
        // report half duplex.
        EXPECT_EQ(duplex, std::string(c.PartnerSpeeds) == "0x15" ? MELL_HALF_DUPLEX : MELL_FULL_DUPLEX);
        // The pause frame's address, type and timer.
        EXPECT_EQ(Model().Peek(MELL_FCT), 0x8808u);
        EXPECT_EQ(Model().Peek(MELL_FCAH), 0x0100u);
        EXPECT_EQ(Model().Peek(MELL_FCAL), 0x00C28001u);
        EXPECT_EQ(Model().Peek(MELL_FCTTV), 0x0680u);
        CloseModule();
        // Without this the next case would search the lines of the case before it.
        LogLines.reset();
    }
}

TEST_F(TambLinkTest, Autoneg_WithoutWaitingTheNextLinkCheckConfiguresFlowControl) {
    ASSERT_NO_FATAL_FAILURE(Open("wire=0:4:0.0", PartnerWith("pause=both")));
    mell_hw& hw = Hw();
    hw.fc.requested_mode = mell_fc_full;
    // The set-up now returns while negotiation is still running, which leaves the flow-control
    // work to mell_check_for_link.
    hw.phy.autoneg_wait_to_complete = 0;
    EXPECT_EQ(mell_setup_link(&hw), MELL_SUCCESS);
    EXPECT_EQ(hw.mac.link_check_pending, 1);
    EXPECT_EQ(mell_check_for_link(&hw), MELL_SUCCESS);  // still negotiating
    EXPECT_EQ(hw.mac.link_check_pending, 1);
    // Advancing the virtual clock lets the emulated negotiation finish. The same check that
    // changed nothing a moment ago now resolves pause and clears the pending mark.
    KopDelayMilliseconds(1000);
    EXPECT_EQ(mell_check_for_link(&hw), MELL_SUCCESS);
    EXPECT_EQ(hw.mac.link_check_pending, 0);
    EXPECT_EQ(hw.fc.current_mode, mell_fc_full);
    EXPECT_EQ(Model().Peek(MELL_CTRL) & (MELL_CTRL_RFCE | MELL_CTRL_TFCE), MELL_CTRL_RFCE | MELL_CTRL_TFCE);
}

TEST_F(TambLinkTest, Autoneg_NoPartnerWaitsOutAndAnswersSuccess) {
    ASSERT_NO_FATAL_FAILURE(Open(""));
    mell_hw& hw = Hw();
    hw.fc.requested_mode = mell_fc_full;
    hw.phy.autoneg_wait_to_complete = 1;
    StartLog();
    const uint64_t start = Now();
    EXPECT_EQ(mell_setup_link(&hw), MELL_SUCCESS);
    EXPECT_GE(Now() - start, 4500 * kMs);  // 45 passes of 100 ms
    EXPECT_TRUE(Logged("Unable to establish link!!!"));
    EXPECT_EQ(mell_check_for_link(&hw), MELL_SUCCESS);
    // No link is not an error for the check. The mark stays set, so a later check can still
    // configure flow control once a partner appears.
    EXPECT_EQ(hw.mac.link_check_pending, 1);
}

TEST_F(TambLinkTest, Forced_SpeedAndDuplexInThePhyAndCtrl) {
    struct Case {
        uint8_t Forced;
        uint16_t PhyBits;  // of 0x3140: speed 100, autonegotiation, full duplex, speed 1000
        uint32_t CtrlBits;  // of 0x1B21
        uint16_t Speed, Duplex;
    };
    // The PHY value is 0x2000 for 100 Mb/s plus 0x0100 for full duplex, and the autonegotiation
    // bit 0x1000 has to be clear. CTRL holds 0x1800 in every row, adding 0x0100 for 100 Mb/s and
    // 0x0001 for full duplex. Forced 0x08 thus gives 0x2100 in the PHY and 0x1901 in CTRL.
    for (const Case c : {Case{0x01, 0x0000, 0x1800, 10, MELL_HALF_DUPLEX}, Case{0x02, 0x0100, 0x1801, 10, MELL_FULL_DUPLEX},
                         Case{0x04, 0x2000, 0x1900, 100, MELL_HALF_DUPLEX}, Case{0x08, 0x2100, 0x1901, 100, MELL_FULL_DUPLEX}}) {
        SCOPED_TRACE(c.Forced);
        ASSERT_NO_FATAL_FAILURE(Open("wire=0:4:0.0", PartnerWith("pause=both port_speeds=0x3F")));
        mell_hw& hw = Hw();
        hw.mac.autoneg = 0;
        hw.mac.forced_speed_duplex = c.Forced;
        hw.fc.requested_mode = mell_fc_full;
        hw.phy.autoneg_wait_to_complete = 1;
        StartLog();
        EXPECT_EQ(mell_setup_link(&hw), MELL_SUCCESS);
        EXPECT_TRUE(Logged("Forcing Speed and Duplex"));
        EXPECT_TRUE(Logged("Valid link established!!!"));
        EXPECT_EQ(PhyReg(0) & 0x3140, c.PhyBits);
        EXPECT_EQ(Model().Peek(MELL_CTRL) & 0x1B21, c.CtrlBits);
        // Full was requested and the partner offers both pause kinds, yet the mode is none:
        // without autonegotiation there is no pause exchange to resolve.
        EXPECT_EQ(hw.fc.current_mode, mell_fc_none);
        uint16_t speed = 0;
        uint16_t duplex = 0;
        EXPECT_EQ(mell_get_link_up_info(&hw, &speed, &duplex), MELL_SUCCESS);
        EXPECT_EQ(speed, c.Speed);
        EXPECT_EQ(duplex, c.Duplex);
        // A forced link is not one the copper check configures.
        hw.mac.link_check_pending = 1;
        EXPECT_EQ(mell_check_for_link(&hw), MELL_ERR_CONFIG);
        CloseModule();
        LogLines.reset();
    }
}

// No wire is attached, so both polls run to their end: 2 x 20 x 100 ms is the 4000 ms lower bound.
// A link that never comes up still counts as success.
TEST_F(TambLinkTest, Forced_WithoutLinkTheOlderM88ResetsItsDspBetweenTwoWaits) {
    ASSERT_NO_FATAL_FAILURE(Open(""));
    mell_hw& hw = Hw();
    hw.mac.autoneg = 0;
    hw.mac.forced_speed_duplex = 0x08;
    hw.phy.autoneg_wait_to_complete = 1;
    StartLog();
    const uint64_t start = Now();
    EXPECT_EQ(mell_phy_force_speed_duplex_m88(&hw), MELL_SUCCESS);
    EXPECT_GE(Now() - start, 4000 * kMs);  // two polls of 20 passes of 100 ms
    EXPECT_TRUE(Logged("Waiting for forced speed/duplex link on M88 phy."));
    EXPECT_FALSE(Logged("Link taking longer than expected."));
    EXPECT_EQ(PhyReg(29), 0x001D);
    EXPECT_EQ(PhyReg(20) & 0x0070, 0x0070);
    // The carrier sense bit in register 16 has to be set when the function returns, after the DSP
    // reset as well.
    EXPECT_EQ(PhyReg(16) & 0x0800, 0x0800);
}

// ---- fibre and serdes ----

TEST_F(TambLinkTest, Fibre_WithoutConfigFromThePartnerTheSecondCheckForcesTheLink) {
    // The cable carries a signal but the partner sends no configuration words, so negotiation can
    // never complete and forcing is the only way to a link.
    ASSERT_NO_FATAL_FAILURE(Open("wire=0:4:0.0 partner_cfg=none", PartnerWith("pause=both"), kFibreDevice));
    mell_hw& hw = Hw();
    ASSERT_EQ(hw.phy.media_type, mell_media_type_fiber);
    hw.fc.requested_mode = mell_fc_full;
    StartLog();
    EXPECT_EQ(mell_setup_link(&hw), MELL_SUCCESS);
    EXPECT_TRUE(Logged("Never got a valid link from auto-neg!!!"));
    // The poll's own check found the port marked and forced the link.
    EXPECT_EQ(Model().Peek(MELL_TXCW), 0x000001A0u);
    // Forcing the link also clears the failure mark, so the next round begins again with a check
    // that only marks.
    EXPECT_EQ(hw.mac.autoneg_failed, 0);

    // Autonegotiating again: the first check only marks it failed, the second forces the link.
    EXPECT_EQ(mell_commit_fc_settings_generic(&hw), MELL_SUCCESS);
    // The commit brought back only the transmit configuration word. The CTRL bits left over from
    // forcing are cleared by hand, otherwise the later checks of SLU and FD would pass without the
    // second check doing anything.
    mell_write_reg(&hw, MELL_CTRL, mell_read_reg(&hw, MELL_CTRL) & ~(MELL_CTRL_SLU | MELL_CTRL_FD));
    KopDelayMilliseconds(1000);
    EXPECT_EQ(mell_check_for_link(&hw), MELL_SUCCESS);
    EXPECT_EQ(hw.mac.autoneg_failed, 1);
    // Bit 31 is still set, so the port keeps negotiating after the first check, and SLU is still
    // off.
    EXPECT_EQ(Model().Peek(MELL_TXCW), 0x800001A0u);
    EXPECT_EQ(Model().Peek(MELL_CTRL) & MELL_CTRL_SLU, 0u);

    EXPECT_EQ(mell_check_for_link(&hw), MELL_SUCCESS);
    // Forcing drops bit 31 and keeps the advertisement: 0x800001A0 becomes 0x000001A0.
    EXPECT_EQ(Model().Peek(MELL_TXCW), 0x000001A0u);
    EXPECT_EQ(Model().Peek(MELL_CTRL) & (MELL_CTRL_SLU | MELL_CTRL_FD), MELL_CTRL_SLU | MELL_CTRL_FD);
    // No pause was negotiated on a forced link, so the requested mode, full, is applied as it
    // stands.
    EXPECT_EQ(Model().Peek(MELL_CTRL) & (MELL_CTRL_RFCE | MELL_CTRL_TFCE), MELL_CTRL_RFCE | MELL_CTRL_TFCE);
    EXPECT_NE(mell_read_reg(&hw, MELL_STATUS) & MELL_STATUS_LU, 0u);

    // The partner starts negotiating: autonegotiation comes back and the forcing ends.
    Model().Link->Config = emu::EmuTambLinkState::PartnerConfig::Auto;
    // The earlier Logged() call left its lines cached. Dropping them and starting a new capture
    // makes the next search cover this check.
    LogLines.reset();
    StartLog();
    EXPECT_EQ(mell_check_for_link(&hw), MELL_SUCCESS);
    EXPECT_TRUE(Logged("Rx'ing /C/, enable AutoNeg and stop forcing link."));
    // Bit 31 is back and SLU is off again, the reverse of what forcing did.
    EXPECT_EQ(Model().Peek(MELL_TXCW), 0x800001A0u);
    EXPECT_EQ(Model().Peek(MELL_CTRL) & MELL_CTRL_SLU, 0u);
    EXPECT_EQ(hw.mac.serdes_has_link, 1);
}

TEST_F(TambLinkTest, Fibre_NoSignalEndsTheSetUpAtOnce) {
    ASSERT_NO_FATAL_FAILURE(Open("", "", kFibreDevice));
    StartLog();
    const uint64_t start = Now();
    EXPECT_EQ(mell_setup_link(&Hw()), MELL_SUCCESS);
    EXPECT_TRUE(Logged("No signal detected"));
    // A copper port without a partner waits 4.5 s. Here the missing signal is noticed before any
    // polling, so hardly any virtual time passes.
    EXPECT_LT(Now() - start, 10 * kMs);
}

TEST_F(TambLinkTest, Serdes_LinkMessagesByWhatThePartnerSends) {
    struct Case {
        const char* Config;
        const char* Message;
        uint8_t HasLink;
    };
    // Configuration words that arrive but are invalid keep the link down, while their complete
    // absence leads to a forced link. Only the first of these counts as a failed negotiation.
    for (const Case c : {Case{"auto", "SERDES: Link up - autoneg completed successfully.", 1},
                         Case{"none", "SERDES: Link up - forced.", 1},
                         Case{"invalid", "SERDES: Link down - autoneg failed", 0}}) {
        SCOPED_TRACE(c.Config);
        ASSERT_NO_FATAL_FAILURE(Open(std::string("wire=0:4:0.0 partner_cfg=") + c.Config, PartnerWith(""), kSerdesDevice));
        mell_hw& hw = Hw();
        ASSERT_EQ(hw.phy.media_type, mell_media_type_internal_serdes);
        hw.fc.requested_mode = mell_fc_full;
        EXPECT_EQ(mell_setup_link(&hw), MELL_SUCCESS);
        // The log starts after the set-up, so the message has to come from the explicit link check
        // below.
        StartLog();
        EXPECT_EQ(mell_check_for_link(&hw), MELL_SUCCESS);
        EXPECT_TRUE(Logged(c.Message));
        EXPECT_EQ(hw.mac.serdes_has_link, c.HasLink);
        uint16_t speed = 0;
        uint16_t duplex = 0;
        // Speed and duplex read 1000 and full even in the case whose link is down. For this media
        // type they say nothing about the link itself; serdes_has_link does.
        EXPECT_EQ(mell_get_link_up_info(&hw, &speed, &duplex), MELL_SUCCESS);
        EXPECT_EQ(speed, 1000);
        EXPECT_EQ(duplex, MELL_FULL_DUPLEX);
        CloseModule();
        LogLines.reset();
    }
}

// ---- default flow control from the NVM ----

TEST_F(TambLinkTest, DefaultFlowControl_FromNvmWord0x0FBits13And12) {
    struct Case {
        uint16_t Word;
        uint32_t Mode;
    };
    ASSERT_NO_FATAL_FAILURE(Open(""));
    mell_hw& hw = Hw();
    std::vector<uint16_t>& words = Model().Adapter().NvmWords;
    // Only bits 13 and 12 count: 00 is none, 10 is transmit only, and bit 12 means full whether or
    // not bit 13 is set. 0xCFFF sets every other bit and still gives none.
    for (const Case c : {Case{0x0000, 0}, Case{0x1000, 3}, Case{0x2000, 2}, Case{0x3000, 3}, Case{0xCFFF, 0}}) {
        words[0x0F] = c.Word;
        // 0xFF is outside the valid modes, so a result of 0 has to have been written by the call.
        hw.fc.requested_mode = 0xFF;
        EXPECT_EQ(mell_set_default_fc_generic(&hw), MELL_SUCCESS);
        EXPECT_EQ(hw.fc.requested_mode, c.Mode) << c.Word;
    }

    // The link set-up takes the default when asked, and the MAC type 38 default is full without the NVM.
    words[0x0F] = 0x2000;
    // mell_fc_default makes the set-up read the word first. 0x2000 becomes transmit pause, which
    // is then copied into the current mode; with no partner, negotiation cannot alter it.
    hw.fc.requested_mode = mell_fc_default;
    EXPECT_EQ(mell_setup_link(&hw), MELL_SUCCESS);
    EXPECT_EQ(hw.fc.current_mode, mell_fc_tx_pause);
    words[0x0F] = 0x0000;
    // Only the type field changes, to steer the shared code into its other branch. The word now
    // reads 0x0000, which would mean none, so a result of full shows that the NVM was not
    // consulted.
    hw.mac.type = mell_frusk;
    hw.fc.requested_mode = mell_fc_default;
    EXPECT_EQ(mell_setup_link(&hw), MELL_SUCCESS);
    EXPECT_EQ(hw.fc.current_mode, mell_fc_full);
}

TEST_F(TambLinkTest, DefaultFlowControl_PerFunctionWordOnType34AndReadFailure) {
    // Function 2 of MAC type 34 reads word 0xCF: beyond a 64-word EEPROM the read fails, the mode
    // becomes full and the link set-up stops before the flow-control registers.
    ASSERT_NO_FATAL_FAILURE(Open(""));
    mell_hw& hw = Hw();
    // Type and function are overwritten after the open, so the PHY and NVM slots stay those of the
    // tula port and just the choice of word changes.
    hw.mac.type = mell_pondo;
    hw.bus.func = 2;
    hw.fc.requested_mode = mell_fc_default;
    // A set-up that reached the flow-control registers would write 0x8808 here, so a remaining 0
    // shows that it stopped earlier.
    Model().Poke(MELL_FCT, 0);
    EXPECT_NE(mell_setup_link(&hw), MELL_SUCCESS);
    EXPECT_EQ(hw.fc.requested_mode, mell_fc_full);
    EXPECT_EQ(Model().Peek(MELL_FCT), 0u);
    CloseModule();

    // Word 0xCF is index 207, which exists once the EEPROM has 256 words. Type and function have
    // to be set again because the module was opened anew.
    ASSERT_NO_FATAL_FAILURE(Open("eeprom_words=256"));
    Model().Adapter().NvmWords[0xCF] = 0x2000;
    Hw().mac.type = mell_pondo;
    Hw().bus.func = 2;
    EXPECT_EQ(mell_set_default_fc_generic(&Hw()), MELL_SUCCESS);
    EXPECT_EQ(Hw().fc.requested_mode, mell_fc_tx_pause);
}

// While manageability blocks the PHY reset the link set-up leaves everything as it was and still
// answers success; once the block is gone it runs.
TEST_F(TambLinkTest, SetupLink_PhyResetBlockedWritesNothing) {
    ASSERT_NO_FATAL_FAILURE(Open(""));
    mell_hw& hw = Hw();
    // This check decides by the MANC register, so the test can raise and lift the block by poking
    // a single bit.
    hw.phy.ops.check_reset_block = mell_check_reset_block_generic;
    hw.fc.requested_mode = mell_fc_full;
    hw.fc.current_mode = mell_fc_none;
    hw.fc.pause_time = 0x0680;
    Model().Poke(MELL_FCT, 0);
    Model().Poke(MELL_FCTTV, 0);
    // This bit is the one the check reads as a block on PHY resets. The expectations that follow
    // show the mode and both zeroed registers untouched although the answer is success, so a
    // caller cannot tell from the return value that nothing was set up.
    Model().Poke(MELL_MANC, 0x00040000);
    EXPECT_EQ(mell_setup_link(&hw), MELL_SUCCESS);
    EXPECT_EQ(hw.fc.current_mode, mell_fc_none);
    EXPECT_EQ(Model().Peek(MELL_FCT), 0u);
    EXPECT_EQ(Model().Peek(MELL_FCTTV), 0u);
    Model().Poke(MELL_MANC, 0);
    // The same call with the same fields now writes everything: the mode becomes full, and the
    // type and timer registers get 0x8808 and 0x0680.
    EXPECT_EQ(mell_setup_link(&hw), MELL_SUCCESS);
    EXPECT_EQ(hw.fc.current_mode, mell_fc_full);
    EXPECT_EQ(Model().Peek(MELL_FCT), 0x8808u);
    EXPECT_EQ(Model().Peek(MELL_FCTTV), 0x0680u);
}

}  // namespace tamblink_test
