// Module 4's PHY identification, MDIO access, PHY firmware, link and loopback modes on the
// emulated controller.
#include <gtest/gtest.h>

#include <vector>

#include "emuwire.h"
#include "support/pellmodule.h"

namespace pellphy_test {

// Drives the library's PHY calls against the emulated controller and checks both sides: what a
// call returns and records in State(), and what the emulated PHY holds in its registers and
// counters. Each test first opens a port, in most cases with a string of keys that choose the PHY
// type or a fault. The keys take effect at open, so a test that needs another PHY closes the port
// and opens it again. Handle is the port opened first, Second another one open beside it.
class PellPhyTest : public PellModuleTest {
protected:
    emu::EmuPellFirmwarePhy& FirmwarePhy(uint32_t port) {
        // The cast is unchecked, so the port must have a firmware PHY. The gigabit PHY of type 2
        // is a different class, to which the reset test casts instead.
        return static_cast<emu::EmuPellFirmwarePhy&>(*Model(0).Controller().Phys[port]);
    }
};

TEST_F(PellPhyTest, IdentificationPerPort) {
    struct Case {
        const char* Keys;
        uint32_t Port, Type;
        bool Phy10G, Clause22;
    };
    // A plain phy_type key reaches port 1 as well unless phy_type1 overrides it: the second row
    // finds type 2 there although phy_type is 4, and the last finds type 9 from phy_type alone.
    const Case cases[] = {
        {"phy_type=12", 0, 10, true, false},  // above 10: the 10G flag, then clamped
        {"phy_type=4 phy_type1=2", 1, 2, false, true},
        {"phy_type=1", 0, 1, false, false},
        {"phy_type=9", 1, 9, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_EQ(Open(c.Keys, c.Port, KOP_INIT_TXRX), KOP_SUCCESS);
        EXPECT_EQ(_KopPellIdentifyPhy(Handle), KOP_SUCCESS);
        EXPECT_EQ(State()->PhyType, c.Type);
        EXPECT_EQ(State()->Phy10G != 0, c.Phy10G);
        EXPECT_EQ(State()->Clause22Phy != 0, c.Clause22);
        EXPECT_EQ(KopGetPhyAddress(Handle), c.Port);
        Close();
    }
}

TEST_F(PellPhyTest, Clause45AndClause22Access) {
    ASSERT_EQ(Open("phy_type1=2"), KOP_SUCCESS);
    uint32_t id = 0;
    EXPECT_EQ(KopGetPhyId(Handle, &id), KOP_SUCCESS);
    // The ID joins the two 16-bit ID words with the low four bits of the second cleared; those
    // bits are the revision, kept apart in PhyRevision. kId1 is widened before the shift so that
    // its top bit cannot overflow a signed int.
    EXPECT_EQ(id, uint32_t{emu::EmuPellFirmwarePhy::kId1} << 16 | (emu::EmuPellFirmwarePhy::kId2 & 0xFFF0));
    EXPECT_EQ(State()->PhyRevision, emu::EmuPellFirmwarePhy::kId2 & 0xFu);
    ASSERT_EQ(KopWritePhyRegister16Ex(Handle, 30, 0x1234, 0x5678), KOP_SUCCESS);
    // The model keys a register by MMD in the upper half and address in the lower: MMD 30,
    // register 0x1234 is key 0x1E1234.
    EXPECT_EQ(FirmwarePhy(0).Registers[30u << 16 | 0x1234], 0x5678);
    ASSERT_EQ(OpenSecond(1), KOP_SUCCESS);  // the clause-22 PHY ignores the MMD
    uint16_t value = 0;
    // Written through MMD 7 and read through MMD 1, so the value comes back only if both reach the
    // same register 4.
    ASSERT_EQ(KopWritePhyRegister16Ex(Second, 7, 4, 0x01E1), KOP_SUCCESS);
    EXPECT_EQ(KopReadPhyRegister16Ex(Second, 1, 4, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x01E1);
    EXPECT_EQ(KopReadPhyRegister16(Second, 1, &value), KOP_SUCCESS);
    // Only the bits in the mask must be set; the other bits are left unchecked.
    EXPECT_EQ(value & 0x7949, 0x7949);
}

TEST_F(PellPhyTest, ASilentPhyTimesOut) {
    ASSERT_EQ(Open("phy_silent=silent"), KOP_SUCCESS);
    uint16_t value = 0;
    // The port opens even with a silent PHY; the fault shows as a timeout from the register read.
    EXPECT_EQ(KopReadPhyRegister16Ex(Handle, 1, 2, &value), KOP_TIMEOUT_ERROR);
}

TEST_F(PellPhyTest, ResetStartsTheFirmwareAndNeedsItsHeartbeat) {
    ASSERT_EQ(Open("phy_fw=0"), KOP_SUCCESS);
    EXPECT_EQ(_KopPellResetPhy(Handle), KOP_SUCCESS);
    // Exactly one start is allowed across open and reset together.
    EXPECT_EQ(FirmwarePhy(0).Starts, 1u);
    EXPECT_TRUE(FirmwarePhy(0).Running);
    Close();
    ASSERT_EQ(Open("phy_heartbeat=none"), KOP_SUCCESS);
    EXPECT_EQ(_KopPellResetPhy(Handle), KOP_ADAPTER_INITIALIZATION_FAILED);
    Close();
    ASSERT_EQ(Open("phy_type=9 phy_heartbeat=none"), KOP_SUCCESS);
    EXPECT_EQ(_KopPellResetPhy(Handle), KOP_ADAPTER_INITIALIZATION_FAILED);
    Close();
    ASSERT_EQ(Open("phy_type=2"), KOP_SUCCESS);
    EXPECT_EQ(_KopPellResetPhy(Handle), KOP_SUCCESS);
    EXPECT_GE(static_cast<emu::EmuPellGigabitPhy&>(*Model(0).Controller().Phys[0]).Resets, 2u);  // open and reset
}

TEST_F(PellPhyTest, FirmwareStartAndType9ResetWriteTheirValues) {
    struct Write {
        uint32_t Mmd, Reg;
        uint16_t Value;
    };
    struct Case {
        const char* Keys;
        std::vector<Write> Writes;
    };
    // The rows list registers to check, not the order of writes: the comparison runs after the
    // reset has returned, so a register written more than once shows its last value. The type 9
    // row gets its values without the phy_fw=0 key that the other two carry.
    const Case cases[] = {
        {"phy_type=4 phy_fw=0",  // the firmware start, then the set-up once it is ready
         {{1, 0xC316, 10},  {1, 0xC318, 0x52}, {1, 0xC302, 12},    {1, 0xC319, 8},    {3, 0x27, 1},
          {1, 0xC31A, 0x98}, {3, 0x26, 0xE00}, {1, 0xD006, 7},     {1, 0xD007, 10},   {1, 0xD008, 9},
          {3, 0x28, 0xA528}, {1, 0xC300, 2},   {1, 0xD003, 0},     {1, 0xF00D, 0xFE}, {1, 0xF00E, 0x32},
          {1, 0xF00F, 2},    {1, 0xC314, 0x63}}},
        {"phy_type=3 phy_fw=0", {{1, 0xC302, 4}, {1, 0xC319, 0x38}, {3, 0x27, 19}}},
        {"phy_type=9",
         {{1, 0xC302, 12},  {1, 0xC316, 10},   {1, 0xC318, 0x52}, {1, 0xC31A, 0x80}, {3, 0x26, 0xE00},
          {1, 0xC319, 0x10}, {3, 0x27, 0x13},  {3, 0x28, 0xA528}, {3, 0x22, 0x406D}, {3, 0x23, 0x20},
          {1, 0xC300, 2},    {1, 0xD006, 11},  {1, 0xD007, 3},    {1, 0xD008, 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_EQ(Open(c.Keys), KOP_SUCCESS);
        ASSERT_EQ(_KopPellResetPhy(Handle), KOP_SUCCESS);
        for (const Write& w : c.Writes)
            EXPECT_EQ(FirmwarePhy(0).Registers[w.Mmd << 16 | w.Reg], w.Value) << std::hex << w.Mmd << " " << w.Reg;
        Close();
    }
}

TEST_F(PellPhyTest, LinkStateFollowsThePlugAndAChangeIsReportedOncePerPort) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    ASSERT_EQ(OpenSecond(1), KOP_SUCCESS);
    KOP_LINK_STATE state{};
    EXPECT_EQ(KopGetLinkState(Handle, &state), KOP_ADAPTER_HAS_NO_LINK);
    // Starting out without a link does not count as a change.
    EXPECT_FALSE(KopHasLinkChanged(Handle));
    auto& wire = Host->host().Component<emu::EmuWire>();
    wire.PlugLoopback(Model(0).WirePort());
    wire.PlugLoopback(Model(1).WirePort());
    Host->host().AdvanceMicroseconds(10);
    // The first call reports the change and clears it, so the second returns false. Each adapter
    // keeps its own record, so asking port 0 leaves port 1's change pending.
    EXPECT_TRUE(KopHasLinkChanged(Handle));
    EXPECT_FALSE(KopHasLinkChanged(Handle));
    EXPECT_TRUE(KopHasLinkChanged(Second));  // port 1's own change
    // Cleared so that the checks below cannot pass on values left by the earlier call.
    state = KOP_LINK_STATE{};
    EXPECT_EQ(KopGetLinkState(Handle, &state), KOP_SUCCESS);
    EXPECT_EQ(state.LinkEstablished, 1);
    EXPECT_EQ(state.LinkSpeedDuplex, 0x80u);
    EXPECT_EQ(state.MediaType, 1u);
}

TEST_F(PellPhyTest, AMacLinkUpWithoutThe10GFlagReportsSpeed0x80) {
    ASSERT_EQ(Open("phy_type=6 wire=loopback"), KOP_SUCCESS);
    Host->host().AdvanceMicroseconds(10);
    KOP_LINK_STATE state{};
    EXPECT_EQ(KopGetLinkState(Handle, &state), KOP_SUCCESS);
    // The same 0x80 as the default PHY reports in the test above.
    EXPECT_EQ(state.LinkSpeedDuplex, 0x80u);
}

TEST_F(PellPhyTest, LoopbackModes) {
    ASSERT_EQ(Open(), KOP_SUCCESS);
    KOP_LINK_SETTINGS settings = Handle->LinkSettings;
    settings.LoopbackMode = 2;
    ASSERT_EQ(KopResetLink(Handle, &settings, nullptr), KOP_SUCCESS);
    // The mode passed in the link settings must arrive in two places: the library's own state and
    // the emulated wire port.
    EXPECT_EQ(State()->LoopbackState, 2u);
    EXPECT_EQ(Model(0).WirePort().LoopbackMode, 2u);
    KOP_LINK_STATE state{};
    // No plug is fitted, so the link found here comes from the loopback itself.
    EXPECT_EQ(KopGetLinkState(Handle, &state), KOP_SUCCESS);
    EXPECT_EQ(state.LoopbackMode, 2u);
    settings.LoopbackMode = 0;
    ASSERT_EQ(KopResetLink(Handle, &settings, nullptr), KOP_SUCCESS);
    EXPECT_EQ(Model(0).WirePort().LoopbackMode, 0u);
    Close();
    ASSERT_EQ(Open("phy_type=2"), KOP_SUCCESS);
    settings = Handle->LinkSettings;
    settings.LoopbackMode = 4;  // MAC-side loopback of PHY type 1 only
    EXPECT_EQ(_KopPellResetLink(Handle, &settings, nullptr), KOP_SUCCESS);
    // A mode this PHY lacks is not an error: the call succeeds and writes 0 into the caller's
    // settings as well as the handle's, so a caller learns of the refusal only by reading the
    // settings afterwards.
    EXPECT_EQ(settings.LoopbackMode, 0u);
    EXPECT_EQ(Handle->LinkSettings.LoopbackMode, 0u);
    EXPECT_EQ(State()->LoopbackState, 0u);
    Close();
    ASSERT_EQ(Open("phy_type=1"), KOP_SUCCESS);
    settings = Handle->LinkSettings;
    settings.LoopbackMode = 4;
    EXPECT_EQ(KopResetLink(Handle, &settings, nullptr), KOP_SUCCESS);
    EXPECT_EQ(State()->LoopbackState, 4u);
    state = KOP_LINK_STATE{};
    static_cast<void>(KopGetLinkState(Handle, &state));  // the MAC-side loopback shows without a link too
    EXPECT_EQ(state.LoopbackMode, 4u);
}

}  // namespace pellphy_test
