// Link reset, link state and settings, link-change detection and the pause time of the 10G module
// through its slots, on adapters opened through module 3: register generations and the newest
// generation's firmware link information.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "../adapters/module3/dravo_i.h"
#include "devices/dravo/dravodata.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravoruvik.h"
#include "devices/halv/halvfw_link.h"
#include "devices/halv/halvstate.h"
#include "emuwire.h"
#include "kop.h"
#include "support/dravomodule.h"
#include "support/loglines.h"

namespace dravo_link_test {

namespace {

constexpr uint16_t kOlvan = 0x3014, kRuvik = 0x30A0, kNeritMultispeed = 0x3030, kNeritSfp = 0x3027;
constexpr uint32_t kTools = KOP_INIT_EEPROM | KOP_INIT_FLASH;
constexpr uint32_t kDirect = kTools | KOP_INIT_FIRMWARE_COMMANDS;
constexpr uint16_t kOpLinkStatus = 0x0607;
constexpr uint32_t kLinkLog = KOP_DEBUG_GET_LINK | KOP_DEBUG_LINK_RESET;

class DravoLinkTest : public DravoModuleTest {
protected:
    uint32_t FirmwareCommands(uint16_t opcode) { return Model().Ruvik->Adapter().CommandCounts[opcode]; }
    void StartLog() { Capture.Start(Host->host(), kLinkLog); }
    std::string Log() {
        std::string all;
        for (const std::string& line : Capture.Lines(Host->host())) all += line + "\n";
        return all;
    }
    DebugLogCapture Capture;
};

// One register per two transmit queues; the odd queue owns the high half.
TEST_F(DravoLinkTest, PauseTime_CurrentQueueSelectsRegisterAndHalf) {
    ASSERT_EQ(OpenModule({}), KOP_SUCCESS);
    Model().Poke(0x03204, 0x1234ABCD);
    State()->current_tx_queue = 3;
    EXPECT_EQ(KopSetFlowControlPauseTime(Handle, 0x5555), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(0x03204), 0x5555ABCDu);
    uint32_t pause = 0;
    EXPECT_EQ(KopGetFlowControlPauseTime(Handle, &pause), KOP_SUCCESS);
    EXPECT_EQ(pause, 0x5555u);
    State()->current_tx_queue = 2;
    EXPECT_EQ(KopSetFlowControlPauseTime(Handle, 0x0102), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(0x03204), 0x55550102u);
    EXPECT_EQ(KopGetFlowControlPauseTime(Handle, &pause), KOP_SUCCESS);
    EXPECT_EQ(pause, 0x0102u);
}

// Advertised speeds beyond the capabilities: result 1, the link is left alone, the settings are kept
// and the state is still reported.
TEST_F(DravoLinkTest, ResetLink_UnsupportedAdvertisedSpeeds_Gives1AndStillReportsTheState) {
    ASSERT_EQ(OpenModule({}), KOP_SUCCESS);
    uint32_t capabilities = 0;
    ASSERT_EQ(KopGetLinkCapabilities(Handle, &capabilities), KOP_SUCCESS);
    ASSERT_EQ(capabilities, 0xA8u);  // 100 Mb/s, 1 and 10 Gb/s: no 5 Gb/s
    KOP_LINK_SETTINGS settings{};
    settings.Size = sizeof(settings);
    settings.AutoNegEnabled = 1;
    settings.AutoNegAdvertisedSpeedDuplex = 0x880;
    settings.AutoNegAdvertisedFlowControl = 3;
    KOP_LINK_STATE state{};
    StartLog();
    EXPECT_EQ(KopResetLink(Handle, &settings, &state), 1u);
    EXPECT_NE(Log().find("Unsupported autoneg speed settings 0x880, adapter capabilities 0xA8\n"), std::string::npos);
    EXPECT_EQ(Log().find("Calling dravo_setup_link\n"), std::string::npos);
    EXPECT_EQ(state.Size, sizeof(KOP_LINK_STATE));
    EXPECT_EQ(state.LinkFlowControl, 3u);
    KOP_LINK_SETTINGS kept{};
    EXPECT_EQ(KopGetLinkSettings(Handle, &kept), KOP_SUCCESS);
    EXPECT_EQ(kept.AutoNegAdvertisedSpeedDuplex, 0x880u);
}

TEST_F(DravoLinkTest, ResetLink_OlvanWaits150Ms) {
    ASSERT_EQ(OpenModule({.Device = kOlvan}), KOP_SUCCESS);
    const uint64_t start = Now();
    KopResetLink(Handle, nullptr, nullptr);
    EXPECT_GE(Now() - start, 150'000'000u);
}

// A multispeed fiber port whose link is down resets the link once before it reports; another port
// without link does not.
TEST_F(DravoLinkTest, LinkState_MultispeedFiberDown_ResetsTheLinkOnce) {
    const struct {
        const char* Name;
        uint16_t Device;
        const char* Keys;
        uint32_t Resets;
    } cases[] = {{"multispeed", kNeritMultispeed, "fiber_link=none", 1}, {"SFP", kNeritSfp, "links=0", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(OpenModule({.Device = c.Device, .Keys = c.Keys}), KOP_SUCCESS);
        KOP_LINK_STATE state{};
        StartLog();
        EXPECT_EQ(KopGetLinkState(Handle, &state), KOP_SUCCESS);
        EXPECT_EQ(state.LinkEstablished, 0);
        const std::string log = Log();
        uint32_t resets = 0;
        for (size_t at = log.find("Entering KopDravoResetLink"); at != std::string::npos;
             at = log.find("Entering KopDravoResetLink", at + 1)) {
            ++resets;
        }
        EXPECT_EQ(resets, c.Resets);
        CloseModule();
    }
}

TEST_F(DravoLinkTest, LinkState_RegisterGeneration_ReportsLoopbackModeAndSettingsFlowControl) {
    ASSERT_EQ(OpenModule({}), KOP_SUCCESS);
    Model().Poke(0x04240, Model().Peek(0x04240) | 0x8000);  // MAC loopback as the hardware holds it
    Handle->LinkSettings.AutoNegAdvertisedFlowControl = 2;
    KOP_LINK_STATE state{};
    EXPECT_EQ(KopGetLinkState(Handle, &state), KOP_SUCCESS);
    EXPECT_EQ(state.Size, sizeof(KOP_LINK_STATE));
    EXPECT_EQ(state.LoopbackMode, 1u);
    EXPECT_EQ(state.LinkFlowControl, 2u);
    EXPECT_EQ(state.MediaType, KopGetMediaType(Handle));
}

// The newest generation's state comes from the firmware's link information; the pause bits of the
// auto-negotiation byte give the flow control.
TEST_F(DravoLinkTest, RuvikLinkState_FromFirmwareLinkInfo_FlowControlFromAnInfo) {
    const struct {
        const char* Keys;
        uint32_t FlowControl;
    } cases[] = {{"an_info=0x20", 2}, {"an_info=0x40", 1}, {"an_info=0x60", 3}, {"an_info=0x00", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_EQ(OpenModule({.Device = kRuvik, .Keys = c.Keys, .InitFlags = kTools}), KOP_SUCCESS);
        KOP_LINK_STATE state{};
        StartLog();
        EXPECT_EQ(KopGetLinkState(Handle, &state), KOP_SUCCESS);
        EXPECT_EQ(state.LinkEstablished, 1);
        EXPECT_EQ(state.MediaPresent, 1);
        EXPECT_EQ(state.LinkSpeedDuplex, 0x80u);
        EXPECT_EQ(state.LinkFlowControl, c.FlowControl);
        EXPECT_NE(Log().find("Link status: UP, speed: 0x80, loopback: 0x0\n"), std::string::npos);
        CloseModule();
    }
}

TEST_F(DravoLinkTest, RuvikLinkState_InRecovery_DownWithoutFirmwareCommand) {
    ASSERT_EQ(OpenModule({.Device = kRuvik, .Keys = "recovery=1", .InitFlags = kTools}), KOP_SUCCESS);
    const uint32_t sent = FirmwareCommands(kOpLinkStatus);
    KOP_LINK_STATE state{};
    StartLog();
    EXPECT_EQ(KopGetLinkState(Handle, &state), KOP_SUCCESS);
    EXPECT_EQ(state.LinkEstablished, 0);
    EXPECT_NE(Log().find("Link state is not accessible in recovery mode.\n"), std::string::npos);
    EXPECT_EQ(FirmwareCommands(kOpLinkStatus), sent);
}

TEST_F(DravoLinkTest, RuvikLinkState_NoInitFlags_FromTheMacLinkRegister) {
    ASSERT_EQ(OpenModule({.Device = kRuvik, .InitFlags = 0}), KOP_SUCCESS);
    const uint32_t sent = FirmwareCommands(kOpLinkStatus);
    KOP_LINK_STATE state{};
    EXPECT_EQ(KopGetLinkState(Handle, &state), KOP_SUCCESS);
    EXPECT_EQ(state.Size, sizeof(KOP_LINK_STATE));
    EXPECT_EQ(FirmwareCommands(kOpLinkStatus), sent);
}

// Link changes arrive as 0x0607 events on the direct command path; the tools path has none.
TEST_F(DravoLinkTest, RuvikLinkChanged_ByLinkStatusEventsOnlyOnTheDirectPath) {
    ASSERT_EQ(OpenModule({.Device = kRuvik, .InitFlags = kDirect}), KOP_SUCCESS);
    KOP_LINK_STATE state{};
    ASSERT_EQ(KopGetLinkState(Handle, &state), KOP_SUCCESS);  // turns the link-status events on
    EXPECT_FALSE(KopHasLinkChanged(Handle));
    emu::EmuHalvPortLink& port = Model().Ruvik->Adapter().Link.Port(0);
    port.Partner = false;
    emu::HalvLinkRefresh(*Model().Ruvik);
    EXPECT_TRUE(KopHasLinkChanged(Handle));
    EXPECT_FALSE(KopHasLinkChanged(Handle));
    CloseModule();

    ASSERT_EQ(OpenModule({.Device = kRuvik, .InitFlags = kTools}), KOP_SUCCESS);
    StartLog();
    EXPECT_FALSE(KopHasLinkChanged(Handle));
    EXPECT_NE(Log().find("Tool ACI is used: link status events are not available\n"), std::string::npos);
}

// With a port on the wire, the firmware's link information follows what is plugged in, and each
// change arrives as a link-status event.
TEST_F(DravoLinkTest, RuvikLinkState_FollowsThePortOnTheWireWithItsEvents) {
    ASSERT_EQ(OpenModule({.Device = kRuvik, .Keys = "wire=loopback", .InitFlags = kDirect}), KOP_SUCCESS);
    emu::EmuWire& wire = Host->host().Component<emu::EmuWire>();
    emu::EmuWirePort& port = *Model().Data->Port;
    KOP_LINK_STATE state{};
    ASSERT_EQ(KopGetLinkState(Handle, &state), KOP_SUCCESS);
    EXPECT_EQ(state.LinkEstablished, 1);
    EXPECT_FALSE(KopHasLinkChanged(Handle));
    wire.Unplug(port);
    EXPECT_TRUE(KopHasLinkChanged(Handle));
    ASSERT_EQ(KopGetLinkState(Handle, &state), KOP_SUCCESS);
    EXPECT_EQ(state.LinkEstablished, 0);
    wire.PlugLoopback(port);
    EXPECT_TRUE(KopHasLinkChanged(Handle));
    ASSERT_EQ(KopGetLinkState(Handle, &state), KOP_SUCCESS);
    EXPECT_EQ(state.LinkEstablished, 1);
}

}  // namespace

}  // namespace dravo_link_test
