// Fast Ethernet: PHY access, link set-up, link state, flow control and the loopback modes.
#include <gtest/gtest.h>

#include "support/korrmodule.h"

namespace korrlink_test {

// Changes the link through KopResetLink and checks the result in the PHY registers and
// configuration bytes of the emulated controller. A test normally opens and starts the adapter,
// takes the current settings from Settings(), alters a few fields and passes them back. The
// settings record goes both ways, since the driver writes into it what it really used. Link state
// records need their Size set before they are passed in.
class KorrLinkTest : public KorrModuleTest {
protected:
    KOP_LINK_SETTINGS Settings() {
        KOP_LINK_SETTINGS s{};
        KopGetLinkSettings(Handle, &s);
        return s;
    }
};

TEST_F(KorrLinkTest, AdvertisedSpeedsReachRegisterFour) {
    OpenStarted();
    KOP_LINK_SETTINGS s = Settings();
    s.AutoNegEnabled = 1;
    // Speed bits 1, 2, 4 and 8 stand for 10 half, 10 full, 100 half and 100 full. Asking for 2 and
    // 8 sets bits 0x40 and 0x100 of the advertisement register, together 0x140.
    s.AutoNegAdvertisedSpeedDuplex = 0x2 | 0x8;
    s.AutoNegAdvertisedFlowControl = 0;
    // 0xFFFF means no loopback is asked for. A 0 is a request of its own: it removes a loopback,
    // as LoopbackModes shows.
    s.LoopbackMode = 0xFFFF;
    KOP_LINK_STATE state{};
    state.Size = sizeof(state);
    EXPECT_EQ(KopResetLink(Handle, &s, &state), KOP_SUCCESS);
    EXPECT_EQ(Model().Phy->Registers[4] & 0x1E0, 0x140);
    EXPECT_EQ(Model().Phy->Registers[0] & 0x1000, 0x1000);
    EXPECT_EQ(state.LinkEstablished, 1);
    // The link comes up at the better of the two advertised modes.
    EXPECT_EQ(state.LinkSpeedDuplex, 8u);
}

TEST_F(KorrLinkTest, ForcedSpeedsAndByte19) {
    struct Case {
        uint32_t Forced;
        uint16_t Bits;  // register 0 bits 13 and 8
        bool FullDuplex;
    } cases[] = {{1, 0x0000, false}, {2, 0x0100, true}, {4, 0x2000, false}, {8, 0x2100, true}};
    OpenStarted();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Forced);
        KOP_LINK_SETTINGS s = Settings();
        s.AutoNegEnabled = 0;
        s.ForcedSpeedDuplex = c.Forced;
        s.LoopbackMode = 0xFFFF;
        KOP_LINK_STATE state{};
        state.Size = sizeof(state);
        EXPECT_EQ(KopResetLink(Handle, &s, &state), KOP_SUCCESS);
        // The mask also takes in bit 12, which enables auto-negotiation, so it must be off when a
        // speed is forced. Bit 13 selects 100 Mbps and bit 8 full duplex: forced mode 8 needs
        // both, 0x2100.
        EXPECT_EQ(Model().Phy->Registers[0] & 0x3100, c.Bits);
        // The controller has to be told the duplex mode as well as the PHY, and bit 0x40 of byte
        // 19 must follow it.
        EXPECT_EQ((Model().Config[19] & 0x40) != 0, c.FullDuplex);
        EXPECT_EQ(state.LinkSpeedDuplex, c.Forced);
    }
}

TEST_F(KorrLinkTest, FiberBoardIsForcedToHundredFull) {
    KorrBoard board;
    board.SubsystemId = KOP_KORR_FIBER_SUBSYSTEM_ID;
    ASSERT_EQ(Open(board, KOP_INIT_TXRX | KOP_INIT_EEPROM), KOP_SUCCESS);
    ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    KOP_LINK_SETTINGS s = Settings();
    s.AutoNegEnabled = 1;
    // Asks for auto-negotiation and 10 half on purpose. The driver overrules both and writes what
    // it used, no negotiation and 100 full, back into the record.
    s.ForcedSpeedDuplex = 1;
    s.LoopbackMode = 0xFFFF;
    EXPECT_EQ(KopResetLink(Handle, &s, nullptr), KOP_SUCCESS);
    EXPECT_EQ(s.AutoNegEnabled, 0);
    EXPECT_EQ(s.ForcedSpeedDuplex, 8u);
    EXPECT_EQ(Model().Phy->Registers[19] & 0xC0, 0x80);
}

// Each mode sets its own pattern in bits 2 to 4 of byte 19, and every mode but 0 also advertises
// pause in bit 0x400 of PHY register 4.
TEST_F(KorrLinkTest, FlowControlModes) {
    struct Case {
        uint32_t Mode;
        uint8_t Byte19;  // bits 2-4
        bool Pause;
    } cases[] = {{0, 0x04, false}, {1, 0x0C, true}, {2, 0x00, true}, {3, 0x18, true}};
    OpenStarted();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Mode);
        KOP_LINK_SETTINGS s = Settings();
        s.AutoNegEnabled = 1;
        s.AutoNegAdvertisedFlowControl = c.Mode;
        s.LoopbackMode = 0xFFFF;
        // Start from the default bits 2-4 (none set but bit 2 is set by default: 0x80 | nothing).
        State()->ConfigurationByteMap[19] = 0x80;
        KopResetLink(Handle, &s, nullptr);
        EXPECT_EQ(State()->ConfigurationByteMap[19] & 0x1C, c.Byte19);
        EXPECT_EQ((Model().Phy->Registers[4] & 0x400) != 0, c.Pause);
    }
}

TEST_F(KorrLinkTest, LinkStateAndChange) {
    OpenStarted();
    KOP_LINK_STATE state{};
    state.Size = sizeof(state);
    EXPECT_EQ(KopGetLinkState(Handle, &state), KOP_SUCCESS);
    EXPECT_EQ(state.LinkEstablished, 1);
    EXPECT_EQ(state.MediaType, 0u);
    EXPECT_FALSE(KopHasLinkChanged(Handle));
    Model().SetLink(false);
    EXPECT_TRUE(KopHasLinkChanged(Handle));
    // Asking about a change uses it up: the first call after the link drops says yes, the second
    // no.
    EXPECT_FALSE(KopHasLinkChanged(Handle));
    EXPECT_EQ(KopGetLinkState(Handle, &state), KOP_SUCCESS);
    EXPECT_EQ(state.LinkEstablished, 0);
    KOP_LINK_SETTINGS s = Settings();
    s.LoopbackMode = 0xFFFF;
    // No link is an error for KopResetLink, while KopGetLinkState above succeeds and reports it in
    // the record.
    EXPECT_EQ(KopResetLink(Handle, &s, nullptr), KOP_ADAPTER_HAS_NO_LINK);
}

TEST_F(KorrLinkTest, LoopbackModes) {
    OpenStarted();
    KOP_LINK_SETTINGS s = Settings();
    s.LoopbackMode = 2;
    KOP_LINK_STATE state{};
    state.Size = sizeof(state);
    KopResetLink(Handle, &s, &state);
    // The whole register is compared: loopback mode 2 leaves only the loopback bit set, with no
    // negotiation and no speed bits.
    EXPECT_EQ(Model().Phy->Registers[0], 0x4000);
    EXPECT_EQ(Model().Config[10] & 0xC0, 0xC0);
    EXPECT_EQ(state.LoopbackMode, 2u);
    EXPECT_EQ(KopGetLinkState(Handle, &state), KOP_ADAPTER_HAS_NO_LINK);
    // Goes straight from mode 2 to mode 1, so the bits of the earlier mode must be replaced and
    // not added to: 0xC0 becomes 0x40.
    s.LoopbackMode = 1;
    KopResetLink(Handle, &s, nullptr);
    EXPECT_EQ(Model().Config[10] & 0xC0, 0x40);
    // Loopback 0 removes the loopback and leaves 0xFFFF in the record.
    s.LoopbackMode = 0;
    EXPECT_EQ(KopResetLink(Handle, &s, &state), KOP_SUCCESS);
    EXPECT_EQ(s.LoopbackMode, 0xFFFFu);
    EXPECT_EQ(Model().Config[10] & 0xC0, 0);
    EXPECT_EQ(Model().Phy->Registers[0] & 0x4000, 0);
}

TEST_F(KorrLinkTest, KindAPhyReportsLinkInRegister17) {
    KorrBoard board;
    board.Device = kKorrIntegrated;
    ASSERT_EQ(Open(board, KOP_INIT_TXRX | KOP_INIT_EEPROM), KOP_SUCCESS);
    ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    KOP_LINK_STATE state{};
    state.Size = sizeof(state);
    EXPECT_EQ(KopGetLinkState(Handle, &state), KOP_SUCCESS);
    EXPECT_EQ(state.LinkEstablished, 1);
    EXPECT_EQ(state.LinkSpeedDuplex, 8u);
}

TEST_F(KorrLinkTest, PhyRegistersThroughMdi) {
    ASSERT_EQ(OpenKeys(""), KOP_SUCCESS);
    EXPECT_EQ(KopWritePhyRegister16(Handle, 19, 0x1234), KOP_SUCCESS);
    uint16_t value = 0;
    EXPECT_EQ(KopReadPhyRegister16(Handle, 19, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x1234);
    // All ones is what an MDIO read gives when no PHY drives the data line.
    EXPECT_EQ(_KopKorrMdioCtrl(Handle, 7, 0, 2, 2) & 0xFFFF, 0xFFFFu);
}

TEST_F(KorrLinkTest, HardwareResetSetsMdixFromTheEepromFromRevision15) {
    struct Case {
        uint32_t Revision;
        uint16_t Reg28;
    } cases[] = {{15, 0x80}, {14, 0x1234}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Revision);
        KorrBoard board;
        board.Revision = c.Revision;
        board.Keys = "eeprom_word3=0x80";
        ASSERT_EQ(Open(board, KOP_INIT_TXRX | KOP_INIT_EEPROM), KOP_SUCCESS);
        // Set after opening and before the start, because the start is what may change register
        // 28. Bit 0x80 is clear in 0x1234, so finding it set on revision 15 shows that it came
        // from the EEPROM word, and revision 14 must leave the whole value alone.
        Model().Phy->Registers[28] = 0x1234;
        ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
        EXPECT_EQ(Model().Phy->Registers[28] & 0x80, c.Reg28 & 0x80);
        if (c.Revision == 14) {
            EXPECT_EQ(Model().Phy->Registers[28], 0x1234);
        }
        Close();
    }
}

}  // namespace korrlink_test
