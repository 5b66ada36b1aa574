// The olvan generation's link, flow control and module I2C on the emulated 10G adapter: the link
// check through LINKS and the nl PHY's latched status, the copper link confirmation, the link
// capabilities by AUTOC link mode, the link set-up and auto-negotiation restart, the flow-control
// enable with its per-class thresholds, the module reads through the nl PHY's I2C bridge, and the
// nl PHY's initialisation script walk bounded by the EEPROM.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_api.h"
#include "../adapters/module3/dravo_common_eeprom.h"
#include "../adapters/module3/dravo_common_fc.h"
#include "../adapters/module3/dravo_common_filters.h"
#include "../adapters/module3/dravo_common_units.h"
#include "../adapters/module3/dravo_olvan.h"
#include "../adapters/module3/dravo_olvan_link.h"
#include "../adapters/module3/dravo_phy.h"
#include "devices/dravo/dravonlphy.h"
#include "devices/dravo/dravophy.h"
#include "support/dravohw.h"

namespace dravo_olvan_link_test {

namespace {

constexpr uint16_t kOlvanSfp = 0x3014;
constexpr uint16_t kOlvanFiber = 0x3010;
constexpr uint16_t kOlvanCopper = 0x3016;    // link confirmed through the copper PHY
constexpr uint16_t kOlvanCopperB = 0x3017;   // no confirmation
constexpr uint16_t kOlvanBackplane = 0x3018;
constexpr uint32_t kUnset = 0xDEAD;
constexpr uint32_t kLinksUp10G = 0x60000000, kLinksUp1G = 0x40000000, kLinksAnDone = 0x80000000;
constexpr uint32_t kAnStatus = 7u << 16 | 1;  // copper PHY: auto-negotiation status

constexpr uint32_t Autoc(uint32_t mode, uint32_t bits = 0) { return mode << 13 | bits; }

class DravoOlvanLinkTest : public DravoHwTest {
protected:
    // An olvan function with its generation's operations, as the initialiser installs them.
    void Open(uint16_t device, const std::string& keys = "") {
        CloseDravo();
        ASSERT_NO_FATAL_FAILURE(OpenHw(device, keys));
        hw = &Hw();
        ASSERT_EQ(hw->mac.type, dravo_mac_olvan);
        ASSERT_EQ(dravo_init_ops_olvan(hw), DRAVO_SUCCESS);
        hw->mac.max_link_up_time = 90;
        ASSERT_EQ(hw->mac.ops.check_link, dravo_check_mac_link_olvan);
    }
    void Identify() { ASSERT_EQ(dravo_identify_phy(hw), DRAVO_SUCCESS); }
    void SetReg(uint32_t offset, uint32_t value) { Model().Poke(offset, value); }
    uint32_t Reg(uint32_t offset) { return Model().Peek(offset); }
    emu::EmuDravoNlPhy& Nl() { return *emu::DravoMdio(Model()).NlPhy; }
    uint64_t NowMs() { return Now() / 1'000'000; }

    dravo_hw* hw = nullptr;
};

// ---- link check ----

TEST_F(DravoOlvanLinkTest, CheckLink_ReadsTheNlPhyThenLinks) {
    struct Case {
        const char* Name;
        std::string Keys;
        bool Wait;
        uint32_t Links;
        bool Up;
        uint32_t Speed;     // kUnset: not written
        uint64_t MinMs;     // virtual time the check takes at least
    };
    const Case cases[] = {
        // The nl PHY's status is latched low at power-on: one read alone would report the link down.
        {"nl up, 10G", "phy=nl", false, kLinksUp10G, true, DRAVO_LINK_SPEED_10GB_FULL, 0},
        {"nl up, 1G", "phy=nl", false, kLinksUp1G, true, DRAVO_LINK_SPEED_1GB_FULL, 0},
        {"nl down leaves the speed", "phy=nl nl_link=down", false, kLinksUp10G, false, kUnset, 0},
        {"nl fault", "phy=nl nl_link=fault", false, kLinksUp10G, false, kUnset, 0},
        {"nl up, LINKS down", "phy=nl", false, 0x20000000, false, DRAVO_LINK_SPEED_10GB_FULL, 0},
        {"nl waits for the link", "phy=nl nl_link_after_ms=300", true, kLinksUp10G, true, DRAVO_LINK_SPEED_10GB_FULL,
         300},
        {"nl never up", "phy=nl nl_link=down", true, kLinksUp10G, false, kUnset, 900},
        {"no PHY: LINKS", "", false, kLinksUp1G, true, DRAVO_LINK_SPEED_1GB_FULL, 0},
        {"no PHY: LINKS down", "", false, 0, false, DRAVO_LINK_SPEED_1GB_FULL, 0},
        {"no PHY: waits on LINKS", "", true, 0, false, DRAVO_LINK_SPEED_1GB_FULL, 900},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(Open(kOlvanSfp, c.Keys));
        if (!c.Keys.empty()) {
            ASSERT_NO_FATAL_FAILURE(Identify());
            ASSERT_EQ(hw->phy.type, dravo_phy_nl);
        }
        hw->mac.max_link_up_time = 9;
        SetReg(DRAVO_LINKS, c.Links);
        uint32_t speed = kUnset;
        bool up = !c.Up;
        const uint64_t start = NowMs();
        EXPECT_EQ(dravo_check_link(hw, &speed, &up, c.Wait), DRAVO_SUCCESS);
        EXPECT_EQ(up, c.Up);
        EXPECT_EQ(speed, c.Speed);
        EXPECT_GE(NowMs() - start, c.MinMs);
        EXPECT_LT(NowMs() - start, c.MinMs + 200);
    }
}

// With the wait, a LINKS that comes up while polled ends the wait.
TEST_F(DravoOlvanLinkTest, CheckLink_WaitEndsWhenLinksComesUp) {
    ASSERT_NO_FATAL_FAILURE(Open(kOlvanFiber));
    SetReg(DRAVO_LINKS, 0);
    const uint64_t start = NowMs();
    Host->host().ScheduleAt(Now() + 250'000'000ull, [this] { SetReg(DRAVO_LINKS, kLinksUp10G); });
    uint32_t speed = 0;
    bool up = false;
    EXPECT_EQ(dravo_check_link(hw, &speed, &up, 1), DRAVO_SUCCESS);
    EXPECT_TRUE(up);
    EXPECT_EQ(speed, DRAVO_LINK_SPEED_10GB_FULL);
    EXPECT_GE(NowMs() - start, 250u);
    EXPECT_LT(NowMs() - start, 400u);
}

// On the copper device whose link is confirmed through the PHY, LINKS up is not enough: the PHY's
// auto-negotiation must be complete with the link up.
TEST_F(DravoOlvanLinkTest, CheckLink_CopperConfirmationThroughThePhy) {
    struct Case {
        const char* Name;
        uint16_t Device;
        uint16_t AnStatus;
        bool Up;
        int32_t Ready;
    };
    const Case cases[] = {
        {"confirmed", kOlvanCopper, 0x0024, true, DRAVO_SUCCESS},
        {"negotiated, no link", kOlvanCopper, 0x0020, false, DRAVO_ERR_LINK_SETUP},
        {"link, not negotiated", kOlvanCopper, 0x0004, false, DRAVO_ERR_LINK_SETUP},
        {"another copper device", kOlvanCopperB, 0x0000, true, DRAVO_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(Open(c.Device, "phy=copper"));
        ASSERT_NO_FATAL_FAILURE(Identify());
        emu::DravoMdio(Model()).Phy->Registers[kAnStatus] = c.AnStatus;
        SetReg(DRAVO_LINKS, kLinksUp10G);
        uint32_t speed = 0;
        bool up = !c.Up;
        const uint64_t start = NowMs();
        EXPECT_EQ(dravo_check_link(hw, &speed, &up, 0), DRAVO_SUCCESS);
        EXPECT_EQ(up, c.Up);
        EXPECT_EQ(speed, DRAVO_LINK_SPEED_10GB_FULL);
        if (!c.Up) {
            EXPECT_GE(NowMs() - start, 5000u);  // 50 polls, 100 ms apart
        }
        EXPECT_EQ(dravo_validate_link_ready(hw), c.Ready);
    }
}

// ---- capabilities, set-up and restart ----

TEST_F(DravoOlvanLinkTest, LinkCapabilities_ByAutocLinkMode) {
    struct Case {
        uint32_t Autoc;
        int32_t Status;
        uint32_t Speed;
        bool Autoneg;
    };
    const Case cases[] = {
        {Autoc(0), DRAVO_SUCCESS, DRAVO_LINK_SPEED_1GB_FULL, false},
        {Autoc(1), DRAVO_SUCCESS, DRAVO_LINK_SPEED_10GB_FULL, false},
        {Autoc(2), DRAVO_SUCCESS, DRAVO_LINK_SPEED_1GB_FULL, true},
        {Autoc(4, 0xC0000000), DRAVO_SUCCESS, DRAVO_LINK_SPEED_1GB_FULL | DRAVO_LINK_SPEED_10GB_FULL, true},
        {Autoc(6, 0x40000000), DRAVO_SUCCESS, DRAVO_LINK_SPEED_1GB_FULL, true},
        {Autoc(4), DRAVO_SUCCESS, 0, true},
        {Autoc(3), DRAVO_ERR_LINK_SETUP, kUnset, false},
        {Autoc(7), DRAVO_ERR_LINK_SETUP, kUnset, false},
    };
    ASSERT_NO_FATAL_FAILURE(Open(kOlvanBackplane));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Autoc);
        SetReg(DRAVO_AUTOC, c.Autoc);
        uint32_t speed = kUnset;
        bool autoneg = false;
        EXPECT_EQ(dravo_get_link_capabilities(hw, &speed, &autoneg), c.Status);
        EXPECT_EQ(speed, c.Speed);
        EXPECT_EQ(autoneg, c.Autoneg);
    }
    // The AUTOC value saved at the first reset wins over the register.
    hw->mac.saved_autoc = Autoc(1);
    hw->mac.saved_autoc_valid = true;
    uint32_t speed = 0;
    bool autoneg = true;
    EXPECT_EQ(dravo_get_link_capabilities(hw, &speed, &autoneg), DRAVO_SUCCESS);
    EXPECT_EQ(speed, DRAVO_LINK_SPEED_10GB_FULL);
    EXPECT_FALSE(autoneg);
}

// Against a backplane partner: the set-up advertises the asked speeds, restarts auto-negotiation and,
// with the wait, waits for it to complete; the link then comes up at the advertised speed.
TEST_F(DravoOlvanLinkTest, SetupMacLink_AdvertisesTheAskedSpeedsAndRestarts) {
    struct Case {
        const char* Name;
        std::string Keys;
        uint32_t Autoc;
        uint32_t Speed;
        bool Wait;
        int32_t Status;
        uint32_t AutocAfter;
        uint64_t MinMs;
        uint32_t LinkSpeed;  // the link check afterwards (0: down)
    };
    const uint32_t kBoth = 0xC0000000, kRestart = 0x1000;
    const Case cases[] = {
        {"KX4 mode, 1G only", "backplane_link=up", Autoc(4, kBoth), DRAVO_LINK_SPEED_1GB_FULL, true, DRAVO_SUCCESS,
         Autoc(4, 0x40000000 | kRestart), 50, DRAVO_LINK_SPEED_1GB_FULL},
        {"KX4 mode, both", "backplane_link=up", Autoc(6, kBoth), DRAVO_LINK_SPEED_1GB_FULL | DRAVO_LINK_SPEED_10GB_FULL,
         false, DRAVO_SUCCESS, Autoc(6, kBoth | kRestart), 50, DRAVO_LINK_SPEED_10GB_FULL},
        {"10G without negotiation", "backplane_link=up", Autoc(1, kBoth), DRAVO_LINK_SPEED_10GB_FULL, true,
         DRAVO_SUCCESS, Autoc(1, kBoth | kRestart), 50, 0},
        {"speed not offered", "backplane_link=up", Autoc(1), DRAVO_LINK_SPEED_1GB_FULL, false, DRAVO_ERR_LINK_SETUP,
         Autoc(1), 0, 0},
        {"negotiation never completes", "backplane_link=none", Autoc(4, kBoth), DRAVO_LINK_SPEED_10GB_FULL, true,
         DRAVO_ERR_AUTONEG_NOT_COMPLETE, Autoc(4, 0x80000000 | kRestart), 45 * 100 + 50, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(Open(kOlvanBackplane, c.Keys));
        SetReg(DRAVO_LINKS, 0);
        SetReg(DRAVO_AUTOC, c.Autoc);
        const uint64_t start = NowMs();
        EXPECT_EQ(dravo_setup_link(hw, c.Speed, c.Wait), c.Status);
        EXPECT_EQ(Reg(DRAVO_AUTOC), c.AutocAfter);
        EXPECT_GE(NowMs() - start, c.MinMs);
        EXPECT_LT(NowMs() - start, c.MinMs + 100);
        uint32_t speed = 0;
        bool up = false;
        EXPECT_EQ(dravo_check_link(hw, &speed, &up, 0), DRAVO_SUCCESS);
        EXPECT_EQ(up, c.LinkSpeed != 0);
        if (c.LinkSpeed != 0) {
            EXPECT_EQ(speed, c.LinkSpeed);
        }
    }
}

// The copper set-up advertises through the PHY and restarts the MAC's link as well.
TEST_F(DravoOlvanLinkTest, SetupCopperLink_PhyAdvertisesAndTheMacRestarts) {
    ASSERT_NO_FATAL_FAILURE(Open(kOlvanCopperB, "phy=copper"));
    ASSERT_NO_FATAL_FAILURE(Identify());
    hw->mac.ops.setup_link = dravo_setup_copper_link_olvan;
    SetReg(DRAVO_AUTOC, Autoc(1));
    EXPECT_EQ(dravo_setup_link(hw, DRAVO_LINK_SPEED_10GB_FULL, 0), DRAVO_SUCCESS);
    EXPECT_EQ(hw->phy.autoneg_advertised, DRAVO_LINK_SPEED_10GB_FULL);
    EXPECT_EQ(emu::DravoMdio(Model()).Phy->AutonegRestarts, 1u);
    EXPECT_EQ(Reg(DRAVO_AUTOC), Autoc(1, 0x1000));
}

// ---- flow control ----

TEST_F(DravoOlvanLinkTest, FcEnable_ProgramsPauseControlsThresholdsAndTimers) {
    struct Case {
        const char* Name;
        uint32_t Links;
        uint32_t Requested;
        uint16_t PauseTime;
        uint32_t Low0;
        int32_t Status;
        uint32_t RequestedAfter;
        uint32_t Fctrl;   // pause bits of 0x05080 after
        uint32_t Fccfg;   // 0x03D00 after
        bool Thresholds;  // class 0 and 5 thresholds enabled
    };
    const Case cases[] = {
        {"full at 10G", kLinksUp10G, DRAVO_FC_FULL, 0x680, 0x100, DRAVO_SUCCESS, DRAVO_FC_FULL, 0xA000, 0x8, true},
        {"full at 1G becomes transmit pause", kLinksUp1G, DRAVO_FC_FULL, 0x680, 0x100, DRAVO_SUCCESS,
         DRAVO_FC_TX_PAUSE, 0x2000, 0x8, true},
        {"receive pause at 1G becomes none", kLinksUp1G, DRAVO_FC_RX_PAUSE, 0x680, 0x100, DRAVO_SUCCESS,
         DRAVO_FC_NONE, 0x2000, 0, false},
        {"receive pause at 10G", kLinksUp10G, DRAVO_FC_RX_PAUSE, 0x680, 0x100, DRAVO_SUCCESS, DRAVO_FC_RX_PAUSE,
         0xA000, 0, false},
        {"link down keeps the request", 0, DRAVO_FC_FULL, 0x680, 0x100, DRAVO_SUCCESS, DRAVO_FC_FULL, 0xA000, 0x8,
         true},
        {"pause time 0", kLinksUp10G, DRAVO_FC_FULL, 0, 0x100, DRAVO_ERR_INVALID_LINK_SETTINGS, DRAVO_FC_FULL,
         0xFFFF, 0x18, false},
        {"low mark not below high", kLinksUp10G, DRAVO_FC_FULL, 0x680, 0x200, DRAVO_ERR_INVALID_LINK_SETTINGS,
         DRAVO_FC_FULL, 0xFFFF, 0x18, false},
        {"low mark 0", kLinksUp10G, DRAVO_FC_FULL, 0x680, 0, DRAVO_ERR_INVALID_LINK_SETTINGS, DRAVO_FC_FULL,
         0xFFFF, 0x18, false},
        {"bad mode", kLinksUp10G, 5, 0x680, 0x100, DRAVO_ERR_CONFIG, 5, 0xFFFF, 0x18, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(Open(kOlvanFiber));
        SetReg(DRAVO_LINKS, c.Links);
        // Marks that a refused or a none mode must not leave behind.
        SetReg(DRAVO_FCTRL, 0xFFFF);
        SetReg(DRAVO_FCCFG, 0x18);
        SetReg(0x03220, 0x1234);
        SetReg(0x03260, 0x1234);
        hw->fc.requested_mode = c.Requested;
        hw->fc.current_mode = c.Requested;
        hw->fc.pause_time = c.PauseTime;
        hw->fc.high_water[0] = 0x200;
        hw->fc.low_water[0] = c.Low0;
        hw->fc.high_water[5] = 0x300;
        hw->fc.low_water[5] = 0x280;
        EXPECT_EQ(dravo_fc_enable(hw), c.Status);
        EXPECT_EQ(hw->fc.requested_mode, c.RequestedAfter);
        EXPECT_EQ(Reg(DRAVO_FCTRL) & 0xE000, c.Status == DRAVO_SUCCESS ? c.Fctrl : 0xE000);
        EXPECT_EQ(Reg(DRAVO_FCCFG), c.Fccfg);
        if (c.Status != DRAVO_SUCCESS) {
            EXPECT_EQ(Reg(0x03220), 0x1234u);
            EXPECT_EQ(Reg(0x032A0), 0u);
            continue;
        }
        EXPECT_EQ(Reg(0x03220), c.Thresholds ? 0x100u << 10 | 0x80000000 : 0u);
        EXPECT_EQ(Reg(0x03260), c.Thresholds ? 0x200u << 10 | 0x80000000 : 0u);
        EXPECT_EQ(Reg(0x03220 + 8 * 5), c.Thresholds ? 0x280u << 10 | 0x80000000 : 0u);
        EXPECT_EQ(Reg(0x03260 + 8 * 5), c.Thresholds ? 0x300u << 10 | 0x80000000 : 0u);
        EXPECT_EQ(Reg(0x03220 + 8 * 3), 0u);  // a class without marks
        for (uint32_t j = 0; j < 4; ++j) EXPECT_EQ(Reg(0x03200 + 4 * j), 0x06800680u);
        EXPECT_EQ(Reg(0x032A0), 0x340u);
    }
}

// Receive pause alone may not be requested under strict IEEE: the set-up refuses it before it writes
// the advertisement.
TEST_F(DravoOlvanLinkTest, SetupFc_StrictIeeeRefusesReceivePauseBeforeWriting) {
    ASSERT_NO_FATAL_FAILURE(Open(kOlvanFiber));
    hw->phy.media_type = DRAVO_MEDIA_FIBER;
    SetReg(DRAVO_PCS1GANA, 0x1234);
    hw->fc.strict_ieee = true;
    hw->fc.requested_mode = DRAVO_FC_RX_PAUSE;
    EXPECT_EQ(dravo_setup_fc(hw), DRAVO_ERR_INVALID_LINK_SETTINGS);
    EXPECT_EQ(Reg(DRAVO_PCS1GANA), 0x1234u);
    hw->fc.requested_mode = DRAVO_FC_FULL;
    EXPECT_EQ(dravo_setup_fc(hw), DRAVO_SUCCESS);
    EXPECT_EQ(Reg(DRAVO_PCS1GANA), 0x1234u | DRAVO_PCS1GANA_SYM_PAUSE | DRAVO_PCS1GANA_ASM_PAUSE);
}

// ---- module I2C through the nl PHY ----

TEST_F(DravoOlvanLinkTest, ModuleRead_ThroughTheNlBridge) {
    struct Case {
        const char* Name;
        std::string Keys;
        bool Diagnostics;  // the 0xA2 page
        uint8_t Offset;
        int32_t Status;
        uint8_t Byte;
        uint64_t MinMs;
    };
    const Case cases[] = {
        {"identification", "phy=nl module=sfp_sr", false, 3, DRAVO_SUCCESS, 0x10, 0},
        {"diagnostics", "phy=nl module=sfp_sr", true, 96, DRAVO_SUCCESS, 30, 0},
        {"slow bridge", "phy=nl module=sfp_sr nl_i2c_busy_reads=20", false, 3, DRAVO_SUCCESS, 0x10, 190},
        {"empty cage", "phy=nl", false, 3, DRAVO_ERR_SFP_NOT_PRESENT, 0xEE, 0},
        {"bridge error", "phy=nl module=sfp_sr nl_i2c_fault=error", false, 3, DRAVO_ERR_SFP_NOT_PRESENT, 0xEE, 0},
        {"bridge never done", "phy=nl module=sfp_sr nl_i2c_fault=stuck", false, 3, DRAVO_ERR_SFP_NOT_PRESENT, 0xEE,
         990},
        {"copper PHY", "phy=copper module=sfp_sr", false, 3, DRAVO_ERR_PHY, 0xEE, 0},
        {"semaphore held", "phy=nl module=sfp_sr swfw_stale=left swfw_stale_bits=0x2", false, 3,
         DRAVO_ERR_SWFW_SYNC, 0xEE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(Open(kOlvanSfp, c.Keys));
        if (c.Status == DRAVO_ERR_SWFW_SYNC) {
            hw->phy.type = dravo_phy_nl;  // identification itself needs the semaphore
        } else {
            ASSERT_NO_FATAL_FAILURE(Identify());
        }
        uint8_t byte = 0xEE;
        const uint64_t start = NowMs();
        const int32_t status = c.Diagnostics ? hw->phy.ops.read_i2c_sff8472(hw, c.Offset, &byte)
                                             : dravo_read_i2c_eeprom(hw, c.Offset, &byte);
        EXPECT_EQ(status, c.Status);
        EXPECT_EQ(byte, c.Byte);
        EXPECT_GE(NowMs() - start, c.MinMs);
        // The port's PHY semaphore is given back (a stale holder keeps its own bit).
        if (c.Status != DRAVO_ERR_SWFW_SYNC) {
            EXPECT_EQ(Adapter().SwFwSync & 0x6, 0u);
        }
    }
}

// ---- the nl PHY's initialisation script ----

class DravoOlvanNlScriptTest : public DravoOlvanLinkTest {
protected:
    static constexpr uint16_t kList = 0x700, kData = 0x740;

    void OpenNl(const std::string& keys = "") {
        ASSERT_NO_FATAL_FAILURE(Open(kOlvanFiber, "phy=nl " + keys));
        ASSERT_NO_FATAL_FAILURE(Identify());
        hw->phy.sfp_type = 5;
        hw->phy.ops.reset = dravo_reset_phy_nl;
        ASSERT_EQ(dravo_init_eeprom_params(hw), DRAVO_SUCCESS);
    }
    void Words(uint32_t at, const std::vector<uint16_t>& words) {
        for (size_t i = 0; i < words.size(); ++i) Adapter().SetWord(at + static_cast<uint32_t>(i), words[i]);
    }
    uint16_t NlReg(uint32_t reg) { return Nl().Registers[1u << 16 | reg]; }
};

TEST_F(DravoOlvanNlScriptTest, Script_WritesThroughTheNlPhy) {
    struct Case {
        const char* Name;
        std::vector<uint16_t> Script;
        int32_t Status;
        bool Written;
    };
    const Case cases[] = {
        {"script", {0xF000, 0x000A, 0x1002, 0xC000, 0x1111, 0x2222, 0xFFFF}, DRAVO_SUCCESS, true},
        {"bad control value", {0x1002, 0xC000, 0x1111, 0x2222, 0xF123, 0xFFFF}, DRAVO_ERR_PHY, true},
        {"bad word type", {0x7000, 0xFFFF}, DRAVO_ERR_PHY, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(OpenNl());
        Adapter().SetWord(0x2B, kList);
        Words(kList + 1, {0x0005, kData, 0xFFFF});
        Words(kData + 1, c.Script);
        EXPECT_EQ(dravo_reset_phy(hw), c.Status);
        EXPECT_EQ(Nl().Resets, 1u);
        EXPECT_EQ(NlReg(0xC000), c.Written ? 0x1111 : 0);
        EXPECT_EQ(NlReg(0xC001), c.Written ? 0x2222 : 0);
    }
}

// A module list or a script without its end marker stops at the end of the EEPROM: the words the
// NVM would answer past its end (its start again) are never taken for list entries or script words.
TEST_F(DravoOlvanNlScriptTest, Walks_StopAtTheEndOfTheEeprom) {
    struct Case {
        const char* Name;
        bool ListOpen;  // the list runs to the end, else the script does
    };
    for (const Case& c : {Case{"list without end", true}, Case{"script without end", false}}) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(OpenNl());
        const uint32_t words = hw->eeprom.word_size;
        ASSERT_EQ(words, 0x800u);
        // Words 1 and 2 would pair as a match (type 5 -> kData) if the walk wrapped.
        Words(1, {0x0005, kData});
        Words(kData + 1, {0x1001, 0xC000, 0x1111, 0xFFFF});
        if (c.ListOpen) {
            Adapter().SetWord(0x2B, static_cast<uint16_t>(words - 0x10));
            for (uint32_t w = words - 0xF; w < words; ++w) Adapter().SetWord(w, 0x0009);
        } else {
            // Script from words - 8 on: data blocks to the end, no end marker.
            Adapter().SetWord(0x2B, kList);
            Words(kList + 1, {0x0005, static_cast<uint16_t>(words - 9), 0xFFFF});
            for (uint32_t w = words - 8; w < words; w += 2) Words(w, {0x1000, 0xC100});
        }
        EXPECT_EQ(dravo_reset_phy(hw), DRAVO_ERR_PHY);
        EXPECT_EQ(NlReg(0xC000), 0);
    }
}

}  // namespace

}  // namespace dravo_olvan_link_test
