// The switch chip's link side through module 6 on the emulated chip: the speed code from the PCI
// Express link, the switch loopback through the link reset, the speed checks, link modes, the
// offloads with RSS, the VLAN filter, statistics, the MAC address and the packet context.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/loglines.h"
#include "support/sornmodule.h"

namespace sornlink_test {

constexpr uint32_t kSwitchControl = emu::sornreg::kSwitchControl;
constexpr uint32_t kLinkCode = 0x2000;  // the fixture's Gen3 x8 link

uint32_t Word(uint32_t index) { return index * 4; }

class SornLinkTest : public SornModuleTest {
protected:
    uint32_t Reg(uint32_t index) { return Model().Peek(Word(index)); }

    static KOP_LINK_SETTINGS Settings(uint32_t loopback, uint8_t autoneg = 0, uint32_t advertised = 0xFFFF,
                                      uint32_t forced = kLinkCode) {
        KOP_LINK_SETTINGS s{};
        s.Size = sizeof(s);
        s.AutoNegEnabled = autoneg;
        s.AutoNegAdvertisedSpeedDuplex = advertised;
        s.ForcedSpeedDuplex = forced;
        s.LoopbackMode = loopback;
        return s;
    }
    uint32_t ResetLink(uint32_t loopback) {
        KOP_LINK_SETTINGS s = Settings(loopback);
        return KopResetLink(Handle, &s, nullptr);
    }
    uint64_t SwitchControlWrites() { return Model().Link.SwitchControlWrites; }
};

bool HasLine(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

TEST_F(SornLinkTest, SpeedCodeAndLinkStateFollowTheNegotiatedPcieLink) {
    struct Case {
        const char* Keys;
        uint32_t Code;
        uint32_t Status;
    };
    const Case cases[] = {
        {"link_speed=3 link_width=8", 0x2000, KOP_SUCCESS},
        {"link_speed=1 link_width=1", 0x20, KOP_SUCCESS},
        {"link_speed=2 link_width=4", 0x80, KOP_SUCCESS},
        {"link_speed=3 link_width=2", 0x80, KOP_SUCCESS},
        {"link_speed=3 link_width=8 trained_width=4", 0x1000, KOP_SUCCESS},  // the status counts, not the caps
        {"link_speed=3 link_width=0", 0, KOP_PCI_CAPABILITY_NOT_FOUND},
        {"link_speed=3 link_width=3", 0, KOP_PCI_CAPABILITY_NOT_FOUND},
        {"link_speed=4 link_width=8", 0, KOP_PCI_CAPABILITY_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_EQ(OpenPf(c.Keys), KOP_SUCCESS);
        uint32_t code = 0xDEAD;
        EXPECT_EQ(KopGetLinkCapabilities(Handle, &code), c.Status);
        EXPECT_EQ(code, c.Code);
        KOP_LINK_STATE state;
        std::memset(&state, 0xA5, sizeof(state));
        EXPECT_EQ(KopGetLinkState(Handle, &state), KOP_SUCCESS);
        EXPECT_EQ(state.Size, sizeof(KOP_LINK_STATE));
        const uint8_t up = State()->Hw.link.width != 0 && State()->Hw.link.speed != 0 ? 1 : 0;
        EXPECT_EQ(state.LinkEstablished, up);
        EXPECT_EQ(state.MediaPresent, up);
        EXPECT_EQ(state.LinkSpeedDuplex, c.Code);
        EXPECT_EQ(state.LinkFlowControl, 0u);
        EXPECT_EQ(state.MediaType, 0u);
        EXPECT_EQ(state.LoopbackMode, 0u);
        Close();
    }
    // Width 0 (not known yet) shows no link.
    ASSERT_EQ(OpenPf("link_width=0"), KOP_SUCCESS);
    KOP_LINK_STATE state{};
    EXPECT_EQ(KopGetLinkState(Handle, &state), KOP_SUCCESS);
    EXPECT_EQ(state.LinkEstablished, 0);
    EXPECT_EQ(state.MediaPresent, 0);
}

// The switch loopback bit is written only when it changes; the register's other bits stay.
TEST_F(SornLinkTest, SwitchLoopbackThroughTheLinkResetWritesOnlyChanges) {
    ASSERT_EQ(OpenPf(), KOP_SUCCESS);
    Model().Poke(kSwitchControl, 0x100);
    struct Step {
        uint32_t Loopback;
        uint32_t Register;
        uint64_t Writes;
    };
    const Step steps[] = {
        {0, 0x100, 0},       // none on a function without loopback: nothing written
        {6, 0x104, 1},       // switch on
        {6, 0x104, 1},       // again: nothing written
        {0xFFFF, 0x104, 1},  // "leave it alone"
        {1, 0x104, 1},       // a mode the chip has not
        {0, 0x100, 2},       // off
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.Loopback);
        EXPECT_EQ(ResetLink(s.Loopback), KOP_SUCCESS);
        EXPECT_EQ(Model().Peek(kSwitchControl), s.Register);
        EXPECT_EQ(SwitchControlWrites(), s.Writes);
        EXPECT_EQ(Handle->LinkSettings.LoopbackMode, s.Loopback);
        EXPECT_EQ(emu::EmuSornSwitchLoopback(Model()), (s.Register & 0x4) != 0);
        KOP_LINK_STATE state{};
        EXPECT_EQ(KopGetLinkState(Handle, &state), KOP_SUCCESS);
        EXPECT_EQ(state.LoopbackMode, (s.Register & 0x4) != 0 ? 6u : 0u);
    }
}

// Without loopback the requested speeds must be the link's; a refused reset writes nothing but
// still reports the state.
TEST_F(SornLinkTest, LinkResetRefusesSpeedsOutsideTheLinkAndStillFillsTheState) {
    ASSERT_EQ(OpenPf(), KOP_SUCCESS);
    ASSERT_EQ(ResetLink(6), KOP_SUCCESS);
    struct Case {
        uint8_t Autoneg;
        uint32_t Advertised;
        uint32_t Forced;
        uint32_t Status;
    };
    const Case cases[] = {
        {1, 0x4000, 0xFFFF, KOP_INVALID_PARAMETER},
        {1, kLinkCode | 0x20, 0xFFFF, KOP_INVALID_PARAMETER},
        {0, 0xFFFF, 0x1000, KOP_INVALID_PARAMETER},
        {0, 0x1000, kLinkCode | 0x1, KOP_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Forced);
        KOP_LINK_SETTINGS s = Settings(0, c.Autoneg, c.Advertised, c.Forced);
        KOP_LINK_STATE state{};
        EXPECT_EQ(KopResetLink(Handle, &s, &state), c.Status);
        EXPECT_EQ(state.Size, sizeof(KOP_LINK_STATE));
        EXPECT_EQ(state.LoopbackMode, 6u);
        EXPECT_EQ(Model().Peek(kSwitchControl) & 0x4, 0x4u);
        EXPECT_EQ(SwitchControlWrites(), 1u);
    }
    // Within the link: auto-negotiation advertising the link's speed, then a forced one, clear it.
    KOP_LINK_SETTINGS s = Settings(0, 1, kLinkCode, 0xFFFF);
    EXPECT_EQ(KopResetLink(Handle, &s, nullptr), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(kSwitchControl) & 0x4, 0u);
    s = Settings(0);
    EXPECT_EQ(KopResetLink(Handle, &s, nullptr), KOP_SUCCESS);
    EXPECT_EQ(SwitchControlWrites(), 2u);
}

// A Tx/Rx open sets the family's link defaults (forced speed = the link's); a link reset without
// settings applies them, taking a switch loopback left behind away, and so does the adapter reset.
TEST_F(SornLinkTest, LinkResetWithoutSettingsAndAdapterResetApplyTheDefaults) {
    ASSERT_EQ(OpenPf("", KOP_INIT_TXRX), KOP_SUCCESS);
    EXPECT_EQ(Handle->LinkSettings.ForcedSpeedDuplex, kLinkCode);
    EXPECT_EQ(Handle->LinkSettings.AutoNegAdvertisedSpeedDuplex, 0xFFFFu);
    EXPECT_EQ(Handle->LinkSettings.LoopbackMode, 0u);
    KOP_LINK_SETTINGS read{};
    EXPECT_EQ(KopGetLinkSettings(Handle, &read), KOP_SUCCESS);
    EXPECT_EQ(std::memcmp(&read, &Handle->LinkSettings, sizeof(read)), 0);

    Model().Poke(kSwitchControl, 0x4);
    KOP_LINK_STATE state{};
    EXPECT_EQ(KopResetLink(Handle, nullptr, &state), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(kSwitchControl), 0u);
    EXPECT_EQ(state.LoopbackMode, 0u);
    EXPECT_EQ(state.LinkSpeedDuplex, kLinkCode);

    ASSERT_EQ(ResetLink(6), KOP_SUCCESS);
    static_cast<void>(KopResetAdapter(Handle));
    EXPECT_EQ(Model().Peek(kSwitchControl) & 0x4, 0u);
    EXPECT_EQ(Handle->LinkSettings.LoopbackMode, 0u);
}

TEST_F(SornLinkTest, LinkSettingsSlotRefusesNullAndForeignHandles) {
    ASSERT_EQ(OpenPf(), KOP_SUCCESS);
    KOP_LINK_SETTINGS read{};
    EXPECT_EQ(_KopSornGetLinkSettings(Handle, nullptr), KOP_INVALID_PARAMETER);
    KOP_ADAPTER_STRUCTURE foreign{};
    EXPECT_EQ(_KopSornGetLinkSettings(&foreign, &read), KOP_ADAPTER_HANDLE_INVALID);
}

TEST_F(SornLinkTest, TheOnlyLinkModeIsCopper) {
    ASSERT_EQ(OpenPf(), KOP_SUCCESS);
    EXPECT_EQ(KopGetLinkMode(Handle), 2u);
    ASSERT_NE(KopFindLinkModeName(2), nullptr);
    EXPECT_STREQ(KopFindLinkModeName(2), "Copper");
    uint32_t modes[1] = {};
    uint32_t count = 1;
    EXPECT_EQ(KopGetSupportedLinkMode(Handle, modes, &count), KOP_SUCCESS);
    EXPECT_EQ(modes[0], 2u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(KopSetLinkMode(Handle, 2), KOP_SUCCESS);
    EXPECT_EQ(KopSetLinkMode(Handle, 1), KOP_INVALID_PARAMETER);
    EXPECT_EQ(Handle->Functions.SetLinkMode(Handle, 4, 0), KOP_INVALID_PARAMETER);
}

// The slots of what the chip has not: a PHY, interrupts, a bad-frame store, a settable address.
TEST_F(SornLinkTest, OperationsTheChipHasNotAnswerAsTheFamilyDoes) {
    ASSERT_EQ(OpenPf(), KOP_SUCCESS);
    const uint64_t writes = Model().WindowWrites;
    uint32_t phy = 0;
    uint8_t mac[6] = {};
    EXPECT_EQ(KopGetPhyId(Handle, &phy), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(KopResetPhy(Handle), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(KopSetInterrupts(Handle, 1), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(KopSetStoreBadPacket(Handle, 1), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(KopSetMacAddress(Handle, 0, mac), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(KopSetPromiscuousMode(Handle, 1), KOP_SUCCESS);
    EXPECT_EQ(KopGetMediaType(Handle), 0u);
    EXPECT_EQ(KopGetHwStatFailures(Handle), 0u);
    EXPECT_FALSE(KopHasLinkChanged(Handle));
    EXPECT_EQ(_KopSornSetupChecksumOffloadInDesc(), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(Model().WindowWrites, writes);
}

TEST_F(SornLinkTest, RssOnWritesKeyHashControlAndIdentityTableAndOnlyChangesAreAccepted) {
    ASSERT_EQ(OpenPf(), KOP_SUCCESS);
    EXPECT_EQ(KopInitializeOffloadCapabilities(Handle), KOP_SUCCESS);
    EXPECT_EQ(Handle->OffloadCapabilities, 0x10020DDu);
    EXPECT_FALSE(Handle->Functions.IsRscCapable(Handle));
    uint32_t queues = 0, entries = 0;
    EXPECT_EQ(Handle->Functions.GetRssHwSpecs(Handle, &queues, &entries), KOP_SUCCESS);
    EXPECT_EQ(queues, 128u);
    EXPECT_EQ(entries, 128u);

    ASSERT_EQ(KopSetOffloadMode(Handle, 0x1000000), KOP_SUCCESS);
    for (uint32_t r = 0x38; r <= 0x3F; ++r) EXPECT_EQ(Reg(r), 0x07000000u) << r;
    for (uint32_t w = 0; w < 10; ++w) {
        for (uint32_t b = 0; b < 4; ++b)
            EXPECT_EQ((Reg(0x800 + w) >> (8 * b)) & 0xFF, KopRssRandomKey[4 * w + b]) << w << ":" << b;
    }
    EXPECT_EQ(Reg(0x80A), 0u);  // only 40 bytes of the key
    EXPECT_EQ(Reg(0x2100), 0x33u);
    EXPECT_EQ(Reg(0x1000), 0x03020100u);
    EXPECT_EQ(Reg(0x101F), 0x7F7E7D7Cu);
    for (uint32_t entry : {0u, 1u, 6u, 127u}) EXPECT_EQ(KopGetQueueFromRDTable(Handle, entry), entry);
    EXPECT_EQ(KopGetQueueFromRDTable(Handle, 130), 2);  // the index wraps at the table's 128 entries

    // The same mask again changes nothing and is refused.
    const uint64_t writes = Model().WindowWrites;
    EXPECT_EQ(Handle->Functions.SetOffloadMode(Handle, 0x1000000), KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE);
    EXPECT_EQ(Model().WindowWrites, writes);
    // A descriptor offload joins without register writes.
    EXPECT_EQ(KopSetOffloadMode(Handle, 0x1000001), KOP_SUCCESS);
    EXPECT_EQ(Model().WindowWrites, writes);
    // RSS off clears hash control alone.
    EXPECT_EQ(KopSetOffloadMode(Handle, 0x1), KOP_SUCCESS);
    EXPECT_EQ(Reg(0x2100), 0u);
    EXPECT_EQ(Model().WindowWrites, writes + 1);
    // Taking a descriptor offload away alone is no accepted change.
    EXPECT_EQ(Handle->Functions.SetOffloadMode(Handle, 0), KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE);
    EXPECT_EQ(Model().WindowWrites, writes + 1);
}

TEST_F(SornLinkTest, VlanFilteringPassesAllButTwoRunsOfTheTable) {
    ASSERT_EQ(OpenPf(), KOP_SUCCESS);
    const uint64_t writes = Model().WindowWrites;
    EXPECT_EQ(KopSetupVlanFiltering(Handle, 0), KOP_INVALID_PARAMETER);
    EXPECT_EQ(Model().WindowWrites, writes);
    EXPECT_FALSE(KopIsVlanIdEnabled(Handle, 100));

    ASSERT_EQ(KopSetupVlanFiltering(Handle, 1), KOP_SUCCESS);
    struct Case {
        uint32_t Vlan;
        bool Enabled;
    };
    for (const Case& c : {Case{0, true}, Case{1, true}, Case{31, true}, Case{32, false}, Case{40, false},
                          Case{63, false}, Case{64, true}, Case{100, true}, Case{4063, true}, Case{4064, false},
                          Case{4095, false}}) {
        EXPECT_EQ(KopIsVlanIdEnabled(Handle, c.Vlan), c.Enabled) << c.Vlan;
    }
    // Past VLAN 4095 lies the next VSI's table: no VLAN of this one.
    Model().Poke(Word(0x14080), 0xFFFFFFFF);
    EXPECT_FALSE(KopIsVlanIdEnabled(Handle, 4096));
}

// The record as kept in the family state: copied whole, refused for a short buffer, zeroed by a
// clear (the counters moving with traffic: sornpfvf_test.cpp).
TEST_F(SornLinkTest, StatisticsCopyTheWholeRecordAndClearZeroesIt) {
    ASSERT_EQ(OpenPf(), KOP_SUCCESS);
    State()->Statistics.global[3].count = 7;
    State()->Statistics.q[127].rx_drops.count = 9;
    std::vector<uint8_t> buffer(sizeof(sorn_counters) + 4, 0xAA);
    EXPECT_EQ(KopGetAdapterStatistics(Handle, buffer.data(), sizeof(sorn_counters) - 1), KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(buffer[0], 0xAA);
    EXPECT_EQ(KopGetAdapterStatistics(Handle, buffer.data(), static_cast<uint32_t>(buffer.size())), KOP_SUCCESS);
    sorn_counters copy{};
    std::memcpy(&copy, buffer.data(), sizeof(copy));
    EXPECT_EQ(copy.global[3].count, 7u);
    EXPECT_EQ(copy.q[127].rx_drops.count, 9u);
    EXPECT_EQ(buffer[sizeof(sorn_counters)], 0xAA);
    EXPECT_EQ(KopUpdateTxRxStatistics(Handle, 1, 1), KOP_SUCCESS);

    EXPECT_EQ(KopClearAdapterStatistics(Handle), KOP_SUCCESS);
    const sorn_counters zero{};
    EXPECT_EQ(std::memcmp(&State()->Statistics, &zero, sizeof(zero)), 0);
}

// A group or all-zero address from the shared code gives way to 00:11:22:33:44:55.
TEST_F(SornLinkTest, AnAddressThatIsNoUnicastAddressGivesTheFixedOne) {
    const uint8_t fixed[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    for (const char* keys : {"mac=0", "mac=0x0100AABBCCDD"}) {
        SCOPED_TRACE(keys);
        ASSERT_EQ(OpenPf(keys), KOP_SUCCESS);
        DebugLogCapture log;
        log.Start(Host->host(), 0x240);
        uint8_t mac[6] = {};
        EXPECT_EQ(KopReadAdapterMacAddress(Handle, mac), KOP_SUCCESS);
        EXPECT_EQ(std::memcmp(mac, fixed, 6), 0);
        EXPECT_EQ(std::memcmp(State()->Hw.mac_addr, fixed, 6), 0);
        const std::vector<std::string> lines = log.Lines(Host->host());
        EXPECT_TRUE(HasLine(lines, "_KopSornReadAdapterMacAddress: Failed to read MAC address from Shared Code."));
        EXPECT_TRUE(HasLine(lines, "Setting arbitrary MAC address: 00:11:22:33:44:55"));
        Close();
    }
}

// The NVM record's words: MAC bytes 0-2 in lo's low three bytes, 3-5 in hi's high three bytes.
TEST_F(SornLinkTest, MacAddressFromTheNvmRecordAndItsFailures) {
    uint8_t mac[6] = {};
    _KopSornMacFromNvmWords(0xAABBCCEE, 0xEE332211, mac);
    const uint8_t expected[6] = {0x11, 0x22, 0x33, 0xCC, 0xBB, 0xAA};
    EXPECT_EQ(std::memcmp(mac, expected, 6), 0);

    ASSERT_EQ(OpenPf("vpd=0"), KOP_SUCCESS);
    EXPECT_EQ(Handle->Functions.ReadMacAddressFromEeprom(Handle, 0, mac), KOP_FLASH_READ_FAILED);
    Close();
    // Without flash access the record cannot be read.
    ASSERT_EQ(OpenPf("pep=3"), KOP_SUCCESS);
    EXPECT_EQ(Handle->Functions.ReadMacAddressFromEeprom(Handle, 0, mac), KOP_FLASH_READ_FAILED);
    Close();
    // PEP number 3's record of the flash's NVM image (the line's MAC address plus 3).
    ASSERT_EQ(OpenPf("pep=3 mac=0x7A4E51C0FF00", KOP_INIT_FLASH), KOP_SUCCESS);
    EXPECT_EQ(KopReadMacAddressFromEeprom(Handle, 0, mac), KOP_SUCCESS);
    const uint8_t recorded[6] = {0x7A, 0x4E, 0x51, 0xC0, 0xFF, 0x03};
    EXPECT_EQ(std::memcmp(mac, recorded, 6), 0);
}

TEST_F(SornLinkTest, PacketContextChangesOnlyWithFieldsThatAreNotPerFrame) {
    ASSERT_EQ(OpenPf(), KOP_SUCCESS);
    KOP_TX_OFFLOAD_CONTEXT context{};
    context.L2Length = 14;
    context.L3Length = 20;
    EXPECT_EQ(KopUpdatePacketContextInfo(Handle, &context), KOP_SUCCESS);
    EXPECT_EQ(Handle->PacketContextChanged, 1);
    Handle->PacketContextChanged = 0;
    context.HeaderFlags = 0x11;
    context.PayloadLength = 1000;
    context.Reserved28[1] = 5;
    EXPECT_EQ(KopUpdatePacketContextInfo(Handle, &context), KOP_SUCCESS);
    EXPECT_EQ(Handle->PacketContextChanged, 0);
    EXPECT_EQ(std::memcmp(&Handle->TxOffloadContext, &context, sizeof(context)), 0);
    context.TcpSegmentSize = 1400;
    EXPECT_EQ(KopUpdatePacketContextInfo(Handle, &context), KOP_SUCCESS);
    EXPECT_EQ(Handle->PacketContextChanged, 1);
}

}  // namespace sornlink_test
