// The chipset-LAN ports end to end on the emulated adapter, opened through module 0: the copper link
// of every generation against a partner on the wire (link reset, link state, the inter-packet gap,
// EMI and K1 the link check sets by speed), the CSR window of the ports without a memory BAR, and
// the loopbacks (MAC with the interconnect script, PHY by PHY type) with frames coming back. Every
// wait runs on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "../adapters/module0/mell_api.h"
#include "../adapters/module0/mell_osdep.h"
#include "../adapters/module0/mell_phy_link.h"
#include "../adapters/module0/tamb_i.h"
#include "../adapters/module0/tamb_i_loopback.h"
#include "devices/emuphy_gorm.h"
#include "devices/tamb/tamblink.h"
#include "support/loglines.h"
#include "support/tambadapter.h"

namespace tambmokvlink_test {

namespace {

constexpr uint32_t kOpenFlags = KOP_TAMB_INIT_EEPROM | KOP_TAMB_INIT_TXRX | KOP_TAMB_INIT_UNLOAD_DRIVER;
constexpr const char* kPartnerLine = "function 0:4:0.0 model=test bar0=mem32:0xF2000000:0x8000 wire=0:3:0.0";
constexpr uint32_t kCtrl = 0x0000, kStatus = 0x0008, kCtrlExt = 0x0018, kTipg = 0x0410;
constexpr uint32_t kStatusLinkUp = 0x2;
constexpr uint8_t kZeltK1Config = 7;
constexpr uint16_t kZeltK1Enable = 0x2;

class TambMokvLinkTest : public TambModuleTest {
protected:
    static std::string Function(uint16_t device, bool memory_bar = true) {
        char line[400];
        std::snprintf(line, sizeof(line),
                      "function 0:3:0.0 vendor=0x7A4E device=0x%04X subvendor=0x7A4E subdevice=0x0001 revision=1 "
                      "model=tamb%s bar1=mem32:0xF0100000:0x10000 bar2=io:0xE000:0x20 caps=msi,pm@0xC8 driver=tambg "
                      "unit=0",
                      device, memory_bar ? " bar0=mem32:0xF0000000:0x20000" : "");
        return line;
    }
    // Opens the chipset-LAN port for transmit and receive with a partner on its wire (`partner`: the
    // partner's keys) or with `keys` alone when no partner is given.
    void Open(uint16_t device, const std::string& partner, const std::string& keys = "wire=0:4:0.0") {
        ASSERT_EQ(OpenModule({.Keys = keys,
                              .Extra = partner.empty() ? "" : std::string(kPartnerLine) + " " + partner + "\n",
                              .InitFlags = kOpenFlags,
                              .Function = Function(device),
                              .Driver = true}),
                  KOP_SUCCESS);
    }
    static KOP_LINK_SETTINGS Autoneg() {
        KOP_LINK_SETTINGS settings{};
        settings.Size = sizeof(settings);
        settings.AutoNegEnabled = 1;
        settings.AutoNegAdvertisedSpeedDuplex = 0x2F;
        settings.AutoNegAdvertisedFlowControl = 3;
        settings.ForcedSpeedDuplex = 0xFFFF;
        settings.LoopbackMode = 0xFFFF;
        settings.FamilyFlag = 1;  // wait for autonegotiation
        return settings;
    }
    uint32_t Reg(uint32_t offset) { return Model().ReadDword(offset); }
    // Sets the loopback of the started port through the link reset (`speed`: forced speed and
    // duplex), the link reset's lines captured, and turns both units on.
    void Loop(uint32_t mode, uint32_t speed) {
        StartLog();
        const uint32_t status = TambResetLinkForced(Handle, mode, speed);
        EXPECT_TRUE(status == KOP_SUCCESS || status == KOP_ADAPTER_HAS_NO_LINK) << std::hex << status;
        ASSERT_EQ(KopSetTransmitUnit(Handle, 1), KOP_SUCCESS);
        ASSERT_EQ(KopSetReceiveUnit(Handle, 1), KOP_SUCCESS);
    }
    // Sends a broadcast frame of `size` bytes; true when it comes back equal within a millisecond,
    // `crc` bytes of check sequence behind it.
    bool FrameComesBack(uint32_t size, uint32_t crc = 0) {
        std::vector<uint8_t> frame(size);
        for (uint32_t i = 0; i < size; ++i) frame[i] = i < 6 ? 0xFF : static_cast<uint8_t>(i * 7 + 3);
        if (KopTransmitDataOnQueue(Handle, 0, frame.data(), size, nullptr) != KOP_SUCCESS) return false;
        std::vector<uint8_t> got(2048);
        for (int attempt = 0; attempt < 1000; ++attempt) {
            uint32_t length = static_cast<uint32_t>(got.size());
            uint32_t info = 0;
            if (KopReceiveDataOnQueue(Handle, 0, got.data(), &length, &info) == KOP_SUCCESS) {
                EXPECT_EQ(length, size + crc);
                return length == size + crc && std::equal(frame.begin(), frame.end(), got.begin());
            }
            KopDelayMicroseconds(1);
        }
        return false;
    }
    void StartLog() { Log.Start(Host->host(), KOP_DEBUG_LINK_RESET | KOP_DEBUG_DIAGNOSTIC); }
    bool Logged(const std::string& text) {
        const std::vector<std::string> lines = Log.Lines(Host->host());
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }
    DebugLogCapture Log;
    emu::EmuGormPhy& Gorm() { return dynamic_cast<emu::EmuGormPhy&>(*Model().Phy->Phy); }
    uint16_t Zelt(uint8_t reg) { return Model().Phy->Interconnect[reg]; }
};

}  // namespace

// ---- copper link against the partner ----

TEST_F(TambMokvLinkTest, EveryGenerationLinksAndTheCheckSetsGapAndEmiBySpeed) {
    struct Case {
        const char* Name;
        uint16_t Device;
        const char* PartnerSpeeds;
        uint32_t SpeedBit;   // the link state's speed and duplex
        uint32_t Tipg;       // TIPG bits 9:0 after the link check; 0: the generation leaves TIPG alone
        uint16_t EmiAddress;  // the EMI register the check writes; 0: none
        uint16_t Emi;
    };
    const Case cases[] = {
        {"id 50 at 1000", 0x0A13, "0x3F", 0x20, 0, 0, 0},
        {"id 51 at 100 full", 0x0A14, "0x0F", 0x08, 0, 0, 0},
        {"id 52 at 10 half", 0x0A15, "0x01", 0x01, 0, 0, 0},
        {"id 53 at 1000", 0x0A16, "0x3F", 0x20, 0, 0, 0},
        {"id 54 at 1000", 0x0A17, "0x3F", 0x20, 0x08, 0x3412, 1},
        {"id 54 at 10 half", 0x0A17, "0x01", 0x01, 0xFF, 0x3412, 0},
        {"id 55 at 100 full", 0x0A18, "0x0F", 0x08, 0x08, 0xB20C, 1},
        {"id 57 at 100 full", 0x0A19, "0x0F", 0x08, 0x0C, 0xB20C, 1},
        {"id 57 at 1000", 0x0A19, "0x3F", 0x20, 0x08, 0xB20C, 1},
        {"id 58 at 10 full", 0x0A1A, "0x03", 0x02, 0x0C, 0xB20C, 1},
        {"id 59 at 100 half", 0x0A1B, "0x05", 0x04, 0x08, 0xB20C, 1},
        {"id 60 at 10 half", 0x0A1C, "0x01", 0x01, 0xFF, 0xB20C, 0},
        {"id 61 at 1000", 0x0A1D, "0x3F", 0x20, 0x08, 0xB20C, 1},
        {"id 62 at 100 full", 0x0A1E, "0x0F", 0x08, 0x0C, 0xB20C, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(Open(c.Device, std::string("pause=both port_speeds=") + c.PartnerSpeeds));
        KOP_LINK_SETTINGS settings = Autoneg();
        KOP_LINK_STATE state{};
        state.Size = sizeof(state);
        EXPECT_EQ(KopResetLink(Handle, &settings, &state), KOP_SUCCESS);
        EXPECT_EQ(state.LinkEstablished, 1);
        EXPECT_EQ(state.LinkSpeedDuplex, c.SpeedBit);
        EXPECT_NE(Reg(kStatus) & kStatusLinkUp, 0u);
        // The link check runs on the link change the module sees.
        Model().Poke(0x00C0, 0x4);
        state = {};
        state.Size = sizeof(state);
        EXPECT_EQ(KopGetLinkState(Handle, &state), KOP_SUCCESS);
        EXPECT_EQ(state.LinkEstablished, 1);
        EXPECT_EQ(State()->hw.mac.link_check_pending, 0);
        if (c.Tipg != 0) {
            EXPECT_EQ(Reg(kTipg) & 0x3FF, c.Tipg);
        }
        if (c.EmiAddress != 0) {
            EXPECT_EQ(Gorm().Emi[c.EmiAddress], c.Emi);
        }
        CloseModule();
    }
}

// No partner: the set-up waits autonegotiation out and the port reports no link.
TEST_F(TambMokvLinkTest, WithoutAPartnerThereIsNoLink) {
    ASSERT_NO_FATAL_FAILURE(Open(0x0A19, "", ""));
    KOP_LINK_SETTINGS settings = Autoneg();
    KOP_LINK_STATE state{};
    state.Size = sizeof(state);
    EXPECT_EQ(KopResetLink(Handle, &settings, &state), KOP_ADAPTER_HAS_NO_LINK);
    EXPECT_EQ(state.LinkEstablished, 0);
    EXPECT_EQ(Reg(kStatus) & kStatusLinkUp, 0u);
}

// The fourth generation (MAC id 53) runs without K1. The link check turns it on below 1000 Mb/s as
// the NVM allows; the link reset turns it off again, and so does every link change the link state
// sees.
TEST_F(TambMokvLinkTest, FourthGenerationRunsWithoutK1) {
    for (const char* speeds : {"0x3F", "0x0F"}) {
        SCOPED_TRACE(speeds);
        ASSERT_NO_FATAL_FAILURE(Open(0x0A16, std::string("port_speeds=") + speeds));
        State()->hw.device_specific.mokvlan.k1_from_nvm = true;
        KOP_LINK_SETTINGS settings = Autoneg();
        KOP_LINK_STATE state{};
        state.Size = sizeof(state);
        StartLog();
        EXPECT_EQ(KopResetLink(Handle, &settings, &state), KOP_SUCCESS);
        EXPECT_TRUE(Logged("Reset Link: GORM disabling K1"));
        EXPECT_EQ(Zelt(kZeltK1Config) & kZeltK1Enable, 0);
        Model().Poke(0x00C0, 0x4);
        EXPECT_EQ(KopGetLinkState(Handle, &state), KOP_SUCCESS);
        EXPECT_TRUE(Logged("GORM disabling K1"));
        EXPECT_EQ(Zelt(kZeltK1Config) & kZeltK1Enable, 0);
        CloseModule();
    }
}

// A link change of MAC id 53 leaves the rulo PHY's interconnect diagnostic word (page 770 register
// 19) at the running link's value, even where the link check wrote the one of a link that is down.
TEST_F(TambMokvLinkTest, FourthGenerationLinkChangeSetsTheInterconnectWord) {
    ASSERT_NO_FATAL_FAILURE(Open(0x0A16, "", ""));
    ASSERT_EQ(State()->hw.phy.type, static_cast<uint32_t>(mell_phy_rulo));
    Model().Poke(0x00C0, 0x4);
    KOP_LINK_STATE state{};
    state.Size = sizeof(state);
    EXPECT_EQ(KopGetLinkState(Handle, &state), KOP_SUCCESS);
    EXPECT_EQ(state.LinkEstablished, 0);
    EXPECT_EQ(Model().Phy->Phy->Get(770, 19), 0x0100);
}

// The rux and pov forcing waits twice for a link that never comes, the message between the polls.
TEST_F(TambMokvLinkTest, ForcedWithoutLinkRuxAndPovWaitTwice) {
    struct Case {
        const char* Keys;
        mell_result (*Force)(mell_hw*);
        const char* Waiting;
    };
    for (const Case& c : {Case{"phy=rux phy_id=0x02A80390", mell_phy_force_speed_duplex_rux, "on RUX phy."},
                          Case{"phy=rux phy_id=0x02A80310", mell_phy_force_speed_duplex_pov, "on POV phy."}}) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Open(0x0A13, "", c.Keys));
        mell_hw& hw = State()->hw;
        hw.mac.autoneg = 0;
        hw.mac.forced_speed_duplex = 0x08;
        hw.phy.autoneg_wait_to_complete = 1;
        DebugLogCapture log;
        log.Start(Host->host(), MELL_DEBUG_MESSAGE);
        const uint64_t start = Host->host().NowNanoseconds();
        EXPECT_EQ(c.Force(&hw), MELL_SUCCESS);
        EXPECT_GE(Host->host().NowNanoseconds() - start, 4'000'000'000u);  // two polls of 20 passes of 100 ms
        const std::vector<std::string> lines = log.Lines(Host->host());
        for (const char* text : {c.Waiting, "Link taking longer than expected."}) {
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                    [&](const std::string& line) { return line.find(text) != std::string::npos; }))
                << text;
        }
        CloseModule();
    }
}

// MAC id 50's interconnect lock-loss workaround (PHY resets, then no gigabit) stays out of a
// loopback's speed read, and is on again after it: a rux_3 PHY looping at 1000 Mb/s while the
// interconnect shows lock loss reports its speed.
TEST_F(TambMokvLinkTest, FirstGenerationLoopbackSpeedReadWithoutTheLockLossWorkaround) {
    ASSERT_NO_FATAL_FAILURE(Open(0x0A13, "", "phy=rux phy_id=0x02A80390"));
    ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(Loop(KOP_TAMB_LOOPBACK_PHY, 0x20));
    ASSERT_TRUE(State()->hw.device_specific.mokvlan.zelt_lock_loss_workaround);
    Model().Phy->Phy->Set(770, 19, 0x0002);  // the interconnect's lock-loss bit
    static_cast<void>(Log.Lines(Host->host()));
    Log.Start(Host->host(), KOP_DEBUG_GET_LINK);
    KOP_LINK_STATE state{};
    state.Size = sizeof(state);
    EXPECT_EQ(KopGetLinkState(Handle, &state), KOP_SUCCESS);
    EXPECT_EQ(state.LinkSpeedDuplex, 0x20u);
    EXPECT_TRUE(Logged("Disable zetl lock loss for loopback mode 2"));
    EXPECT_TRUE(State()->hw.device_specific.mokvlan.zelt_lock_loss_workaround);
}

// ---- the CSR window ----

// Without a memory BAR the ports from id 54 on open through the configuration-space window and
// reach their registers through it. From id 57 on the flash controller is inside the register
// window: without it there is no flash, and an open that asks for the NVM fails.
TEST_F(TambMokvLinkTest, WithoutAMemoryBarTheOpenGoesThroughTheCsrWindow) {
    for (uint16_t device = 0x0A17; device <= 0x0A1E; ++device) {
        SCOPED_TRACE(device);
        ASSERT_EQ(OpenModule({.Function = Function(device, false), .Driver = true}), KOP_SUCCESS);
        EXPECT_NE(Handle->InitFlags & KOP_TAMB_INIT_CSR_WINDOW, 0u);
        uint32_t status = 0;
        EXPECT_EQ(KopReadMacRegister32(Handle, kStatus, &status), KOP_SUCCESS);
        EXPECT_EQ(status, Model().ReadDword(kStatus));
        EXPECT_EQ(KopWriteMacRegister32(Handle, kTipg, 0x00602008), KOP_SUCCESS);
        EXPECT_EQ(Model().Peek(kTipg), 0x00602008u);
        CloseModule();
    }
    EXPECT_EQ(OpenModule({.InitFlags = kOpenFlags, .Function = Function(0x0A17, false), .Driver = true}), KOP_SUCCESS);
    CloseModule();
    EXPECT_EQ(OpenModule({.InitFlags = kOpenFlags, .Function = Function(0x0A19, false), .Driver = true}),
              KOP_FLASH_DOES_NOT_EXIST);
    CloseModule();
    // The earlier generations have no window: they fall back to port I/O.
    ASSERT_EQ(OpenModule({.Function = Function(0x0A16, false), .Driver = true}), KOP_SUCCESS);
    EXPECT_EQ(Handle->InitFlags & KOP_TAMB_INIT_ACCESS_MASK, KOP_TAMB_INIT_PORT_IO);
}

// ---- loopbacks ----

// MAC loopback: the interconnect loops back near the MAC and frames come back; from id 54 on (not
// 56) the jumbo-frame set-up goes off first.
TEST_F(TambMokvLinkTest, MacLoopbackThroughTheInterconnect) {
    for (uint16_t device : {uint16_t{0x0A13}, uint16_t{0x0A16}, uint16_t{0x0A17}, uint16_t{0x0A1E}}) {
        SCOPED_TRACE(device);
        ASSERT_NO_FATAL_FAILURE(Open(device, "", ""));
        ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
        Model().Poke(kCtrlExt, Model().Peek(kCtrlExt) | 0x1000);
        ASSERT_NO_FATAL_FAILURE(Loop(KOP_TAMB_LOOPBACK_MAC, 0x20));
        EXPECT_EQ(State()->loopback_mode, KOP_TAMB_LOOPBACK_MAC);
        EXPECT_EQ(Zelt(2), 0x5CC);
        EXPECT_EQ(Zelt(3), 0x1000);
        EXPECT_EQ(Zelt(0x1F), 0x2590);
        EXPECT_EQ(Reg(kCtrl) & 0x1A41, 0x1A41u);
        const bool jumbo_step = device >= 0x0A17;
        EXPECT_EQ(Logged("Jumbo Frames workaround disabled"), jumbo_step);
        EXPECT_EQ((Model().Peek(kCtrlExt) & 0x1000) == 0, jumbo_step);
        // The jumbo set-up going off also stops stripping the check sequence (RCTL bit 26).
        const uint32_t crc = jumbo_step ? 4 : 0;
        EXPECT_TRUE(FrameComesBack(64, crc));
        EXPECT_TRUE(FrameComesBack(300, crc));
        CloseModule();
    }
}

// PHY loopback by PHY type: the script the type asks for leaves the PHY looping at the speed asked,
// and frames come back through it.
TEST_F(TambMokvLinkTest, PhyLoopbackByPhyType) {
    struct Case {
        const char* Name;
        uint16_t Device;
        const char* Keys;
        uint32_t Speed;
        uint16_t Control;  // PHY register 0 after the script
        uint32_t Page, Reg;  // a register of the script; page 0xFFFF: the interconnect
        uint16_t Mask, Value;
    };
    constexpr uint32_t kZelt = 0xFFFF;
    const Case cases[] = {
        {"vuz: Ristelon at 1000", 0x0A13, "", 0x20, 0x4140, 2, 21, 0x7, 6},
        {"vuz: Ristelon at 100", 0x0A14, "", 0x8, 0x6100, 2, 21, 0x7, 5},
        {"rux_3: Weslo-Zeltan, Asterlo", 0x0A13, "phy=rux phy_id=0x02A80390", 0x8, 0x6100, kZelt, 0x1F, 0xFFFF, 0x2390},
        {"pov: Weslo-Zeltan, Pov", 0x0A13, "phy=rux phy_id=0x02A80310", 0x2, 0x4100, kZelt, 0, 0, 0},
        {"rulo: Ath at 1000", 0x0A16, "", 0x20, 0x4140, 0, 20, 0xFFFF, 0x2C},
        {"merro: Porthaw at 100", 0x0A17, "", 0x8, 0x6100, 0, 0, 0, 0},
        {"merro_b: Porthaw special", 0x0A19, "phy_id=0x01540090", 0x20, 0x4140, 776, 18, 0x1, 0x1},
        {"merro_d: Porthaw at 10", 0x0A1E, "phy_id=0x015403A0", 0x2, 0x4100, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(Open(c.Device, "", c.Keys));
        ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(Loop(KOP_TAMB_LOOPBACK_PHY, c.Speed));
        EXPECT_EQ(State()->loopback_mode, KOP_TAMB_LOOPBACK_PHY);
        EXPECT_TRUE(Logged("Enabling Weslo loopback mode for phy " + std::to_string(State()->hw.phy.type)));
        emu::EmuPagedPhy& phy = *Model().Phy->Phy;
        EXPECT_EQ(phy.Get(0, 0) & 0xFFFF, c.Control);
        if (c.Page == kZelt) {
            EXPECT_EQ(Zelt(static_cast<uint8_t>(c.Reg)) & c.Mask, c.Value);
        } else {
            EXPECT_EQ(phy.Get(c.Page, c.Reg) & c.Mask, c.Value);
        }
        EXPECT_TRUE(FrameComesBack(128));
        CloseModule();
    }
}

}  // namespace tambmokvlink_test
