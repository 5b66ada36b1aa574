// The 100G module's link operations through the public API on the emulated 100G adapter
// ("model=halv"): link state (from the firmware and from the link register), link mode, media
// type, link capabilities with the minimum-speed masking, link reset (speeds to PHY types, the
// lenient and strict paths, no link, failed refreshes), FEC mode, capabilities and setting, and
// link-change detection from link-status events. Every wait is virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../adapters/module7/halv_i_link.h"
#include "devices/halv/halvfw_link.h"
#include "support/halvopened.h"

namespace halvlink_test {

namespace {

// Firmware commands on the admin rings (kernel support driver loaded) with the transmit/receive
// slots, without a package download (so the open leaves the queues alone).
constexpr uint32_t kLinkTestFlags = 0x90100000;
constexpr uint64_t kLinkTest25GCr = uint64_t{1} << 20;
constexpr uint64_t kLinkTest100GCr4 = uint64_t{1} << 51;

class HalvLinkTest : public HalvOpenedTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Open(kLinkTestFlags, HalvOpenedFunction(0), true));
        emu::HalvLinkRefresh(Model());  // link up at 100GBASE-CR4
    }
    emu::EmuHalvPortLink& Link() { return Adapter().Link.Port(0); }
    // Sets the types of every report mode.
    void Types(uint64_t low, uint64_t high = 0) {
        for (auto& [mode, caps] : Link().Caps) {
            caps.PhyTypeLow = low;
            caps.PhyTypeHigh = high;
        }
    }
    KOP_LINK_SETTINGS Forced(uint32_t speeds, uint32_t loopback = 0) {
        KOP_LINK_SETTINGS s{};
        s.Size = sizeof(s);
        s.ForcedSpeedDuplex = speeds;
        s.LoopbackMode = loopback;
        return s;
    }
};

TEST_F(HalvLinkTest, LinkStateFromTheFirmware) {
    const struct {
        uint16_t Speed;
        uint8_t AnInfo;
        uint32_t Code, Flow;
    } cases[] = {
        {0x0400, 0x60, 0x4000, 3}, {0x0080, 0x40, 0x1000, 1}, {0x0020, 0x20, 0x0080, 2},
        {0x0004, 0x00, 0x0020, 0}, {0x0001, 0x00, 0x0002, 0}, {0x0002, 0x00, 0x0008, 0},
        {0x0008, 0x00, 0x0400, 0}, {0x0010, 0x00, 0x0800, 0}, {0x0040, 0x00, 0x0100, 0},
        {0x0100, 0x00, 0x0200, 0}, {0x0200, 0x00, 0x2000, 0}, {0x0800, 0x00, 0, 0},  // not a speed of the table
        {0x0009, 0x00, 0, 0},                                                        // two speeds at once
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Speed);
        Link().LinkUp = true;
        Link().LinkSpeed = c.Speed;
        Link().AnInfo = c.AnInfo;
        KOP_LINK_STATE state{};
        ASSERT_EQ(KopGetLinkState(Handle, &state), KOP_SUCCESS);
        EXPECT_EQ(state.Size, sizeof(state));
        EXPECT_EQ(state.LinkEstablished, 1);
        EXPECT_EQ(state.MediaPresent, 1);
        EXPECT_EQ(state.LinkSpeedDuplex, c.Code);
        EXPECT_EQ(state.LinkFlowControl, c.Flow);
        EXPECT_EQ(state.MediaType, 6u);  // 100GBASE-CR4: direct attach
    }
    Link().Partner = false;
    emu::HalvLinkRefresh(Model());
    KOP_LINK_STATE state{};
    ASSERT_EQ(KopGetLinkState(Handle, &state), KOP_SUCCESS);
    EXPECT_EQ(state.LinkEstablished, 0);
    EXPECT_EQ(state.LinkSpeedDuplex, 0u);
    EXPECT_EQ(state.MediaPresent, 1);

    Adapter().Faults[0x0607] = emu::EmuHalvFault{.ReturnCode = 9};
    EXPECT_EQ(KopGetLinkState(Handle, &state), KOP_ADMIN_QUEUE_COMMAND_FAILED);
}

TEST_F(HalvLinkTest, LinkModeAndMedia) {
    EXPECT_EQ(KopGetLinkMode(Handle), 48u);
    EXPECT_STREQ(KopFindLinkModeName(48), "CR4 100gb");
    EXPECT_EQ(KopGetMediaType(Handle), 6u);
    // Two PHY type bits name no single mode.
    Link().LinkPhyLow = kLinkTest100GCr4 | kLinkTest25GCr;
    EXPECT_EQ(KopGetLinkMode(Handle), 0u);
    EXPECT_STREQ(KopFindLinkModeName(0), "Unknown");
    // One high-mask bit.
    Link().LinkPhyLow = 0;
    Link().LinkPhyHigh = 1;
    EXPECT_EQ(KopGetLinkMode(Handle), 57u);
    // Fibre.
    Link().LinkPhyHigh = 0;
    Link().LinkPhyLow = uint64_t{1} << 52;
    EXPECT_EQ(KopGetMediaType(Handle), 1u);
}

TEST_F(HalvLinkTest, CapabilitiesAndMinimumSpeedMasking) {
    const struct {
        uint64_t Low, High;
        uint32_t Mask;
    } cases[] = {
        {kLinkTest25GCr | kLinkTest100GCr4, 0, 0x5000},
        {(uint64_t{1} << 2) | (uint64_t{1} << 12), 0, 0x00A0},  // 1G and 10G: below 1G masked (nothing)
        {(uint64_t{1} << 1) | (uint64_t{1} << 2), 0, 0x0020},    // 100M with 1G: the 100 Mb bit masked
        {(uint64_t{1} << 2) | (uint64_t{1} << 7), 1, 0x4000},    // with 100G: below 25G masked
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Mask);
        Types(c.Low, c.High);
        uint32_t mask = 0;
        ASSERT_EQ(KopGetLinkCapabilities(Handle, &mask), KOP_SUCCESS);
        EXPECT_EQ(mask, c.Mask);
    }
    // Strict modules: the media-mode capabilities; lenient: the no-media ones.
    Types(kLinkTest25GCr | kLinkTest100GCr4);
    Link().Caps[0].PhyTypeLow = kLinkTest25GCr;
    for (auto& [mode, caps] : Link().Caps) caps.ModuleComplianceEnforcement = 0;
    uint32_t mask = 0;
    ASSERT_EQ(KopGetLinkCapabilities(Handle, &mask), KOP_SUCCESS);
    EXPECT_EQ(mask, 0x1000u);
}

TEST_F(HalvLinkTest, ResetForced) {
    Types(kLinkTest25GCr | kLinkTest100GCr4 | (uint64_t{1} << 30));
    const struct {
        uint32_t Speeds;
        uint64_t Low;
        uint32_t Status;
    } cases[] = {
        {0x4000, kLinkTest100GCr4, KOP_SUCCESS},
        {0x1000, kLinkTest25GCr, KOP_SUCCESS},
        {0x0010, 0, KOP_ADAPTER_HAS_NO_LINK},  // no speed of 0x3EAC: no PHY types, no link
        {0x8000, kLinkTest25GCr | kLinkTest100GCr4 | (uint64_t{1} << 30), KOP_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Speeds);
        KOP_LINK_SETTINGS settings = Forced(c.Speeds);
        KOP_LINK_STATE state{};
        EXPECT_EQ(KopResetLink(Handle, &settings, &state), c.Status);
        ASSERT_FALSE(Link().Configs.empty());
        const auto& cfg = Link().Configs.back();
        uint64_t low = 0;
        std::memcpy(&low, cfg.data(), 8);
        EXPECT_EQ(low, c.Low);
        EXPECT_EQ(cfg[16] & 0x28, 0x28);  // link update at once
        EXPECT_EQ(state.LinkEstablished, c.Status == KOP_SUCCESS ? 1 : 0);
    }
    KOP_LINK_SETTINGS settings = Forced(0x4000);
    KOP_LINK_STATE state{};
    ASSERT_EQ(KopResetLink(Handle, &settings, &state), KOP_SUCCESS);
    EXPECT_EQ(state.LinkSpeedDuplex, 0x4000u);
    EXPECT_EQ(Link().Restarts, 5u);
}

// With every PHY type offered, the forced speeds select exactly their PHY types in the
// configuration sent.
TEST_F(HalvLinkTest, ResetForced_EachSpeedSelectsItsPhyTypes) {
    Types(~uint64_t{0}, 0x1F);
    auto bits = [](uint32_t first, uint32_t last) {
        return (last == 63 ? ~uint64_t{0} : (uint64_t{1} << (last + 1)) - 1) & ~((uint64_t{1} << first) - 1);
    };
    const struct {
        uint32_t Speeds;
        uint64_t Low, High;
    } cases[] = {
        {0x0020, bits(2, 6), 0},   {0x0028, bits(0, 6), 0},   {0x0008, bits(0, 1), 0},      {0x0004, bits(0, 1), 0},
        {0x0400, bits(7, 9), 0},   {0x0800, bits(10, 11), 0}, {0x0080, bits(12, 18), 0},    {0x1000, bits(19, 29), 0},
        {0x0200, bits(30, 35), 0}, {0x2000, bits(36, 50), 0}, {0x4000, bits(51, 63), 0x1F}, {0x1200, bits(19, 35), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Speeds);
        KOP_LINK_SETTINGS settings = Forced(c.Speeds);
        KopResetLink(Handle, &settings, nullptr);
        ASSERT_FALSE(Link().Configs.empty());
        uint64_t low = 0, high = 0;
        std::memcpy(&low, Link().Configs.back().data(), 8);
        std::memcpy(&high, Link().Configs.back().data() + 8, 8);
        EXPECT_EQ(low, c.Low);
        EXPECT_EQ(high, c.High);
    }
}

// Loopback mode 1 turns MAC loopback on; the link state then reports link at 100G whatever the
// firmware says; mode 0 turns it off again, other modes fail.
TEST_F(HalvLinkTest, ResetWithMacLoopback) {
    KOP_LINK_SETTINGS settings = Forced(0x4000, 1);
    Link().Partner = false;
    KOP_LINK_STATE state{};
    ASSERT_EQ(KopResetLink(Handle, &settings, &state), KOP_SUCCESS);
    EXPECT_TRUE(Model().Data.MacLoopback);
    EXPECT_EQ(state.LinkEstablished, 1);
    EXPECT_EQ(state.LinkSpeedDuplex, 0x4000u);
    EXPECT_EQ(state.LinkFlowControl, 3u);
    EXPECT_EQ(state.LoopbackMode, 1u);
    // The loopback configuration keeps every offered PHY type.
    uint64_t low = 0;
    std::memcpy(&low, Link().Configs.back().data(), 8);
    EXPECT_EQ(low, kLinkTest25GCr | kLinkTest100GCr4);

    settings = Forced(0x4000, 0);
    EXPECT_EQ(KopResetLink(Handle, &settings, &state), KOP_ADAPTER_HAS_NO_LINK);
    EXPECT_FALSE(Model().Data.MacLoopback);
    settings = Forced(0x4000, 2);
    EXPECT_EQ(KopResetLink(Handle, &settings, &state), KOP_ADMIN_QUEUE_COMMAND_FAILED);
}

TEST_F(HalvLinkTest, ResetWithoutLinkOrRefresh) {
    KOP_LINK_SETTINGS settings = Forced(0x4000);
    Link().Partner = false;
    EXPECT_EQ(KopResetLink(Handle, &settings, nullptr), KOP_ADAPTER_HAS_NO_LINK);

    // Without media nothing is configured; then every refresh fails: twenty of them, 100 ms apart.
    Link().Partner = true;
    Link().MediaAvailable = false;
    const size_t configs = Link().Configs.size();
    Adapter().Faults[0x0607] = emu::EmuHalvFault{.ReturnCode = 9, .Skip = 1};
    const uint64_t before = Host->host().NowNanoseconds();
    EXPECT_EQ(KopResetLink(Handle, &settings, nullptr), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    EXPECT_EQ(Link().Configs.size(), configs);
    EXPECT_GE(Host->host().NowNanoseconds() - before, 20ull * 100 * 1000 * 1000);
}

// The lenient-only path (firmware API 1.7.2): lenient modules take the no-media capabilities.
TEST_F(HalvLinkTest, ResetLenientOnlyPath) {
    Adapter().ApiPatch = 2;
    ASSERT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
    Handle = nullptr;
    KOP_DEVICE_LOCATION location{};
    location.Packed = KopMakePackedLocation(0, 3, 0, 0);
    ASSERT_EQ(KopInitializeAdapter(location, nullptr, &Handle, kLinkTestFlags), KOP_SUCCESS);
    for (uint8_t compliance : {1, 0}) {
        SCOPED_TRACE(compliance);
        for (auto& [mode, caps] : Link().Caps) caps.ModuleComplianceEnforcement = compliance;
        Link().CapsModes.clear();
        KOP_LINK_SETTINGS settings = Forced(0x0010);
        KopResetLink(Handle, &settings, nullptr);
        const bool no_media_asked =
            std::count(Link().CapsModes.begin(), Link().CapsModes.end(), 0) > (compliance == 0 ? 1 : 0);
        EXPECT_EQ(no_media_asked, compliance == 0);
        // The capabilities of the reset itself are read in media mode (2), not the default mode.
        EXPECT_EQ(std::count(Link().CapsModes.begin(), Link().CapsModes.end(), 8), 0);
    }
}

TEST_F(HalvLinkTest, Fec) {
    const struct {
        uint8_t Caps, Options;
        uint32_t Mode, Capabilities;
    } cases[] = {
        {0x80, 0x00, 2, 1}, {0x00, 0x02, 4, 1}, {0x00, 0x08, 4, 1},  {0x00, 0x10, 8, 1},
        {0x00, 0x01, 1, 5}, {0x00, 0x41, 1, 13}, {0x00, 0x40, 1, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.Options));
        Link().Caps[8].Caps = c.Caps;
        Link().Caps[8].LinkFecOptions = c.Options;
        uint32_t mode = 0, capabilities = 0;
        ASSERT_EQ(KopGetFecMode(Handle, &mode), KOP_SUCCESS);
        ASSERT_EQ(KopGetFecCapabilities(Handle, &capabilities), KOP_SUCCESS);
        EXPECT_EQ(mode, c.Mode);
        EXPECT_EQ(capabilities, c.Capabilities);
    }
    const struct {
        uint32_t Mode;
        uint8_t Caps, Options;
    } sets[] = {{2, 0x83, 0x01}, {0xC, 0x83, 0x01}, {4, 0x03, 0x0B}, {8, 0x03, 0x15}, {1, 0x03, 0x01}};
    for (const auto& s : sets) {
        SCOPED_TRACE(s.Mode);
        Link().Caps[8].Caps = 0x03;
        Link().Caps[8].LinkFecOptions = 0x07;
        ASSERT_EQ(KopSetFecMode(Handle, s.Mode), KOP_SUCCESS);
        EXPECT_EQ(Link().Configs.back()[16], s.Caps);
        EXPECT_EQ(Link().Configs.back()[22], s.Options);
    }
    Adapter().Faults[0x0600] = emu::EmuHalvFault{.ReturnCode = 9};
    uint32_t mode = 0;
    EXPECT_EQ(KopGetFecMode(Handle, &mode), KOP_ADMIN_QUEUE_COMMAND_FAILED);
}

// Link up or down: the active capabilities (report mode 4) go back as the configuration with caps
// bit 3 set or cleared and everything else as the firmware reported it.
TEST_F(HalvLinkTest, SetLinkStatus_ActiveCapabilitiesWithLinkBit) {
    emu::EmuHalvPhyCaps& active = Link().Caps[4];
    active.PhyTypeLow = kLinkTest100GCr4;
    active.PhyTypeHigh = 0x3;
    active.LowPowerCtrlAn = 0x5A;
    active.EeeCap = 0x1234;
    active.EeerValue = 0x5678;
    active.LinkFecOptions = 0x13;
    for (const bool up : {false, true}) {
        SCOPED_TRACE(up);
        active.Caps = up ? 0x03 : 0x0B;
        Link().CapsModes.clear();
        ASSERT_EQ(_KopHalvSetLinkStatus(Handle, up), KOP_SUCCESS);
        EXPECT_EQ(Link().CapsModes, (std::vector<uint8_t>{4}));
        const auto& cfg = Link().Configs.back();
        uint64_t low = 0, high = 0;
        std::memcpy(&low, cfg.data(), 8);
        std::memcpy(&high, cfg.data() + 8, 8);
        EXPECT_EQ(low, kLinkTest100GCr4);
        EXPECT_EQ(high, 0x3u);
        EXPECT_EQ(cfg[16], up ? 0x0B : 0x03);
        EXPECT_EQ(cfg[17], 0x5A);
        EXPECT_EQ(cfg[18] | cfg[19] << 8, 0x1234);
        EXPECT_EQ(cfg[20] | cfg[21] << 8, 0x5678);
        EXPECT_EQ(cfg[22], 0x13);
    }
    const size_t configs = Link().Configs.size();
    Adapter().Faults[0x0600] = emu::EmuHalvFault{.ReturnCode = 9, .Remaining = 1, .Forever = false};
    EXPECT_EQ(_KopHalvSetLinkStatus(Handle, true), KOP_ADAPTER_INITIALIZATION_FAILED);
    EXPECT_EQ(Link().Configs.size(), configs);
    Adapter().Faults[0x0601] = emu::EmuHalvFault{.ReturnCode = 9, .Remaining = 1, .Forever = false};
    EXPECT_EQ(_KopHalvSetLinkStatus(Handle, true), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    EXPECT_EQ(_KopHalvSetLinkStatus(nullptr, true), KOP_ADAPTER_HANDLE_INVALID);
}

TEST_F(HalvLinkTest, LinkSettingsCopied) {
    KOP_LINK_SETTINGS settings{};
    ASSERT_EQ(KopGetLinkSettings(Handle, &settings), KOP_SUCCESS);
    EXPECT_EQ(std::memcmp(&settings, &Handle->LinkSettings, sizeof(settings)), 0);
    EXPECT_EQ(KopGetLinkSettings(Handle, nullptr), KOP_INVALID_PARAMETER);
}

class HalvLinkOpenTest : public HalvOpenedTest {
protected:
    emu::EmuHalvPortLink& Link() { return Adapter().Link.Port(0); }
};

// An open with init flags 0 reads the link from register 0x1E47A0.
TEST_F(HalvLinkOpenTest, LinkStateFromTheRegister) {
    ASSERT_NO_FATAL_FAILURE(Open(0));
    emu::HalvLinkRefresh(Model());
    KOP_LINK_STATE state{};
    ASSERT_EQ(KopGetLinkState(Handle, &state), KOP_SUCCESS);
    EXPECT_EQ(state.LinkEstablished, 1);
    EXPECT_EQ(state.MediaPresent, 1);
    EXPECT_EQ(state.LinkSpeedDuplex, 0x4000u);
    Link().LinkSpeed = 0x0080;  // 25G: index 7
    ASSERT_EQ(KopGetLinkState(Handle, &state), KOP_SUCCESS);
    EXPECT_EQ(state.LinkSpeedDuplex, 0x1000u);
    Link().LinkUp = false;
    ASSERT_EQ(KopGetLinkState(Handle, &state), KOP_SUCCESS);
    EXPECT_EQ(state.LinkEstablished, 0);
    EXPECT_EQ(Adapter().CommandCounts[0x0607], 0u);
}

// The lenient-only path with auto-negotiation on a lenient module: the port's link default
// override (preserved-fields record 0x134) decides. Options bit 3 takes the no-media types; other
// options, or no record, leave the types as they are.
TEST_F(HalvLinkOpenTest, ResetLenientAutoneg_LinkDefaultOverride) {
    const struct {
        const char* Override;
        uint64_t Low;
    } cases[] = {{"0x08", kLinkTest25GCr}, {"0x37", kLinkTest100GCr4}, {nullptr, kLinkTest100GCr4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Override != nullptr ? c.Override : "no record");
        TearDown();
        std::string keys = "api_version=1.7.2";
        if (c.Override != nullptr) keys += std::string(" link_override=") + c.Override;
        ASSERT_NO_FATAL_FAILURE(Open(kLinkTestFlags, HalvOpenedFunction(0, keys), true));
        for (auto& [mode, caps] : Link().Caps) caps.ModuleComplianceEnforcement = 0;
        Link().Caps[0].PhyTypeLow = kLinkTest25GCr;  // what the port takes without media
        KOP_LINK_SETTINGS settings{};
        settings.Size = sizeof(settings);
        settings.AutoNegEnabled = 1;
        settings.AutoNegAdvertisedSpeedDuplex = 0x4000;
        KopResetLink(Handle, &settings, nullptr);
        ASSERT_FALSE(Link().Configs.empty());
        uint64_t low = 0;
        std::memcpy(&low, Link().Configs.back().data(), 8);
        EXPECT_EQ(low, c.Low);
    }
}

// With the admin queue on rings, a link-status event marks a link change once.
TEST_F(HalvLinkOpenTest, LinkChangeFromEvents) {
    ASSERT_NO_FATAL_FAILURE(Open(kLinkTestFlags, HalvOpenedFunction(0), true));
    KOP_LINK_STATE state{};
    emu::HalvLinkRefresh(Model());
    ASSERT_EQ(KopGetLinkState(Handle, &state), KOP_SUCCESS);  // turns link-status events on
    KopHasLinkChanged(Handle);                                 // whatever the bring-up left
    EXPECT_FALSE(KopHasLinkChanged(Handle));
    Link().Partner = false;
    emu::HalvLinkRefresh(Model());
    ASSERT_GE(Link().EventsPosted, 1u);
    EXPECT_TRUE(KopHasLinkChanged(Handle));
    EXPECT_FALSE(KopHasLinkChanged(Handle));
}

}  // namespace

}  // namespace halvlink_test
