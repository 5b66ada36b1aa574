// Link reset, link state and settings, link-change detection and the pause time of the 10G module
// through its slots, on adapters opened through module 3: register generations and the newest
// generation's firmware link information.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_i.h"
#include "devices/dravo/dravodata.h"
#include "devices/dravo/dravoi2c.h"
#include "devices/dravo/dravolink.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravophy.h"
#include "devices/dravo/dravoruvik.h"
#include "devices/halv/halvfw_link.h"
#include "devices/halv/halvstate.h"
#include "emuwire.h"
#include "kop.h"
#include "support/dravomodule.h"
#include "support/loglines.h"
#include "support/testhost.h"

namespace dravo_link_test {

namespace {

constexpr uint16_t kOlvan = 0x3014, kRuvik = 0x30A0, kNeritMultispeed = 0x3030, kNeritSfp = 0x3027;
constexpr uint16_t kNeritCopper = 0x302D, kTovikCopper = 0x3040;
constexpr uint32_t kTools = KOP_INIT_EEPROM | KOP_INIT_FLASH;
constexpr uint32_t kDirect = kTools | KOP_INIT_FIRMWARE_COMMANDS;
constexpr uint16_t kOpLinkStatus = 0x0607;
constexpr uint32_t kLinkLog = KOP_DEBUG_GET_LINK | KOP_DEBUG_LINK_RESET;

class DravoLinkTest : public DravoModuleTest {
protected:
    uint32_t FirmwareCommands(uint16_t opcode) { return Model().Ruvik->Adapter().CommandCounts[opcode]; }
    // Opens and starts `first` at 0:3:0.0 (Handle) and a second function at 0:4:0.0 (Second), each
    // through module 3.
    void OpenPair(const ModuleOpen& first, uint16_t device, const std::string& keys) {
        char line[400];
        std::snprintf(line, sizeof(line),
                      "function 0:4:0.0 vendor=0x7A4E device=0x%04X subvendor=0x7A4E subdevice=0x0001 revision=1 "
                      "model=dravo bar0=mem32:0x%llX:0x40000 bar1=mem32:0x%llX:0x4000 caps=pm,msi,msix,pcie %s\n",
                      device, static_cast<unsigned long long>(kDravoWindowBase + 0x100000),
                      static_cast<unsigned long long>(kDravoMsixBase + 0x100000), keys.c_str());
        Host = std::make_unique<TestHost>("machine pyx_driver=loaded\n" + FunctionLine(first) + "\n" + line);
        ASSERT_EQ(Host->host().MachineError(), "");
        ASSERT_EQ(KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK), KOP_SUCCESS);
        for (uint32_t device_number : {3u, 4u}) {
            KOP_DEVICE_LOCATION location{};
            location.Packed = KopMakePackedLocation(0, device_number, 0, 0);
            KOP_ADAPTER_HANDLE& handle = device_number == 3 ? Handle : Second;
            ASSERT_EQ(KopInitializeAdapter(location, nullptr, &handle, first.InitFlags), KOP_SUCCESS);
            ASSERT_EQ(KopStartAdapter(handle), KOP_SUCCESS);
        }
    }
    void TearDown() override {
        if (Second != nullptr) {
            EXPECT_EQ(KopReleaseAdapter(Second), KOP_SUCCESS);
        }
        Second = nullptr;
        CloseModule();
    }
    KOP_LINK_STATE StateOf(KOP_ADAPTER_HANDLE handle) {
        KOP_LINK_STATE state{};
        EXPECT_EQ(KopGetLinkState(handle, &state), KOP_SUCCESS);
        return state;
    }
    KOP_ADAPTER_HANDLE Second = nullptr;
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

// A multispeed fiber nerit port cabled to a Tovik copper port whose PHY advertises 1 Gb/s only: the
// nerit link state finds no link, resets the link, tries 10 Gb/s and then 1 Gb/s, where both come up.
TEST_F(DravoLinkTest, MultispeedFiberCabledToCopper_BothComeUpAtTheSharedSpeed) {
    ASSERT_NO_FATAL_FAILURE(OpenPair(
        {.Device = kNeritMultispeed, .Keys = "wire=0:4:0.0 fiber_link=both module=sfp_sr_sx rate_select=soft"},
        kTovikCopper, ""));
    emu::EmuDravoModel& copper =
        static_cast<emu::EmuDravoModel&>(*Host->host().Component<emu::EmuPciBus>().Find(0, 4, 0, 0)->Model);
    // The module starts at 10 Gb/s (0xA2 bytes 110 and 118 bit 3).
    auto* page = dynamic_cast<emu::EmuI2cEeprom*>(emu::DravoI2c(Model()).Bus.At(0xA2));
    ASSERT_NE(page, nullptr);
    page->Bytes[110] |= 0x8;
    page->Bytes[118] |= 0x8;
    KOP_LINK_SETTINGS settings{};
    settings.Size = sizeof(settings);
    settings.AutoNegEnabled = 1;
    settings.AutoNegAdvertisedSpeedDuplex = 0x20;
    ASSERT_EQ(KopResetLink(Second, &settings, nullptr), KOP_SUCCESS);
    EXPECT_EQ(emu::DravoPhyWireSpeeds(copper), 0x20u);  // the PHY restarted with 1 Gb/s advertised

    const KOP_LINK_STATE fiber = StateOf(Handle);
    EXPECT_EQ(fiber.LinkEstablished, 1);
    EXPECT_EQ(fiber.LinkSpeedDuplex, 0x20u);
    // The module was switched to 1 Gb/s.
    EXPECT_EQ(page->Bytes[110] & 0x8, 0);
    EXPECT_EQ(page->Bytes[118] & 0x8, 0);
    const KOP_LINK_STATE far = StateOf(Second);
    EXPECT_EQ(far.LinkEstablished, 1);
    EXPECT_EQ(far.LinkSpeedDuplex, 0x20u);
}

// A link reset restarts auto-negotiation (the PHY's and AUTOC's pipeline restart): the link on the
// wire goes down and comes back link_up_delay_us later.
TEST_F(DravoLinkTest, ResetLink_RestartsTheLinkOnTheWire) {
    ASSERT_EQ(OpenModule({.Device = kNeritCopper, .Keys = "wire=loopback link_up_delay_us=500000"}), KOP_SUCCESS);
    KopDelayMilliseconds(500);
    ASSERT_EQ(StateOf(Handle).LinkEstablished, 1);
    const uint32_t restarts = emu::DravoLink(Model()).WireRestarts;
    ASSERT_EQ(KopResetLink(Handle, nullptr, nullptr), KOP_SUCCESS);
    EXPECT_GT(emu::DravoLink(Model()).WireRestarts, restarts);
    EXPECT_EQ(StateOf(Handle).LinkEstablished, 0);
    KopDelayMilliseconds(500);
    const KOP_LINK_STATE state = StateOf(Handle);
    EXPECT_EQ(state.LinkEstablished, 1);
    EXPECT_EQ(state.LinkSpeedDuplex, 0x80u);
}

// The newest generation reports the speed the wire negotiated, within the PHY types in force.
TEST_F(DravoLinkTest, RuvikLinkState_SpeedFollowsTheWire) {
    const struct {
        const char* Keys;
        uint8_t Up;
        uint32_t Speed;
    } cases[] = {
        {"wire=loopback", 1, 0x80},
        {"wire=loopback port_speeds=0x20", 1, 0x20},
        {"wire=loopback port_speeds=0x400", 1, 0x400},
        {"wire=loopback port_speeds=0x800", 1, 0x800},
        {"wire=loopback phy_types=0x4", 1, 0x20},            // 1000BASE-T only
        {"wire=loopback phy_types=0x4 port_speeds=0x80", 0, 0},  // no speed in common
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_EQ(OpenModule({.Device = kRuvik, .Keys = c.Keys, .InitFlags = kTools}), KOP_SUCCESS);
        const KOP_LINK_STATE state = StateOf(Handle);
        EXPECT_EQ(state.LinkEstablished, c.Up);
        EXPECT_EQ(state.LinkSpeedDuplex, c.Speed);
        CloseModule();
    }
}

// The link coming back at another speed is a change: an event, and the new speed.
TEST_F(DravoLinkTest, RuvikLinkChanged_WhenTheWireRenegotiatesAnotherSpeed) {
    ASSERT_EQ(OpenModule({.Device = kRuvik, .Keys = "wire=loopback", .InitFlags = kDirect}), KOP_SUCCESS);
    ASSERT_EQ(StateOf(Handle).LinkSpeedDuplex, 0x80u);
    EXPECT_FALSE(KopHasLinkChanged(Handle));
    emu::EmuWirePort& port = *Model().Data->Port;
    port.Supported = 0x20;
    Host->host().Component<emu::EmuWire>().ResetLink(port);
    EXPECT_TRUE(KopHasLinkChanged(Handle));
    const KOP_LINK_STATE state = StateOf(Handle);
    EXPECT_EQ(state.LinkEstablished, 1);
    EXPECT_EQ(state.LinkSpeedDuplex, 0x20u);
}

}  // namespace

// The KX4 design's transceiver loopback bit sits in a register per LAN port (target 1, port 1's 0x4000
// higher): each port sets, detects and clears its own, never the other port's.
TEST_F(DravoLinkTest, TransceiverLoopback_Kx4_EachLanPortUsesItsOwnRegister) {
    constexpr uint16_t kXKx4 = 0x3072;
    constexpr uint32_t kLoopbackBit = 1u << 5;
    const auto sideband = [this](uint32_t reg) {
        const auto& registers = emu::DravoSideband(Model()).Registers;
        const auto it = registers.find(uint64_t{1} << 32 | reg);
        return it == registers.end() ? 0u : it->second;
    };
    for (const uint32_t port : {0u, 1u}) {
        SCOPED_TRACE(port);
        ASSERT_EQ(OpenModule({.Device = kXKx4, .Keys = port == 1 ? "lan_swap=1" : ""}), KOP_SUCCESS);
        ASSERT_EQ(State()->hw.bus.lan_id, port);
        const uint32_t own = 0x4000 + 0x4000 * port, other = 0x8000 - 0x4000 * port;
        KOP_LINK_SETTINGS settings{};
        ASSERT_EQ(KopGetLinkSettings(Handle, &settings), KOP_SUCCESS);
        settings.LoopbackMode = 3;
        EXPECT_EQ(KopResetLink(Handle, &settings, nullptr), KOP_SUCCESS);
        EXPECT_EQ(sideband(own) & kLoopbackBit, kLoopbackBit);
        EXPECT_EQ(sideband(other) & kLoopbackBit, 0u);
        EXPECT_EQ(StateOf(Handle).LoopbackMode, 3u);
        settings.LoopbackMode = 0;
        EXPECT_EQ(KopResetLink(Handle, &settings, nullptr), KOP_SUCCESS);
        EXPECT_EQ(sideband(own) & kLoopbackBit, 0u);
        EXPECT_EQ(StateOf(Handle).LoopbackMode, 0u);
        CloseModule();
    }
}

}  // namespace dravo_link_test
