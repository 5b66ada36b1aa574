// The 10G PHY layer against the emulated 10G adapter: MDIO transactions and their time-outs, the
// guarded accessors, identification by scan and by configured address, PHY reset, copper link
// capabilities and advertisement, PHY power, the manageability veto and the sideband pair.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_api.h"
#include "../adapters/module3/dravo_common_eeprom.h"
#include "../adapters/module3/dravo_phy.h"
#include "../adapters/module3/dravo_swfw_tovik.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravophy.h"
#include "support/dravoadapter.h"

namespace dravophy_test {

namespace {

// Runs the PHY routines directly on a hardware record and checks the outcome in the emulated PHY,
// its MDIO bus and the semaphore register. Open builds a new adapter and record for each table
// row; a test then sets the PHY fields its routine depends on, seeds registers in the model and
// makes the call. Results are read back from the model and not through the driver, and time is
// measured on the virtual clock. Open has to come first, since it replaces the adapter that hw,
// Mdio() and Phy() refer to.
constexpr uint16_t kTovikCopper = 0x3040;
constexpr uint16_t kSarvoCopper = 0x3060;
constexpr uint16_t kSarvoEmX10GT = 0x3075;
constexpr uint16_t kOlvanCopper = 0x3016;
constexpr uint16_t kNeritCopperAlarm = 0x302D;

// Puts the device number above the 16-bit register number, so equal register numbers in different
// devices stay apart: Key(7, 0xC400) is 0x7C400. Clause 22 registers are kept under device 0.
constexpr uint32_t Key(uint32_t device, uint32_t reg) { return device << 16 | reg; }

// hw belongs to the adapter opened last. A pointer kept from before another Open must not be used
// after it.
class DravoPhyTest : public DravoAdapterTest {
protected:
    // Opens the 10G function of this device with the keys added, and gives its record the generic
    // PHY operations and the Tovik semaphore routines.
    void Open(uint16_t device_id, const std::string& keys = "") {
        // Lets a loop call Open again without closing the adapter of the previous row itself.
        CloseDravo();
        ASSERT_NO_FATAL_FAILURE(OpenDravo({.Keys = keys, .DeviceId = device_id}));
        hw = &Hw();
        ASSERT_EQ(dravo_set_mac_type(hw), DRAVO_SUCCESS);
        ASSERT_EQ(dravo_init_phy_ops_generic(hw), DRAVO_SUCCESS);
        // Set by hand, since the guarded accessors take and give back the port semaphore through
        // these two pointers. A test for another MAC overwrites them after Open.
        hw->mac.ops.acquire_swfw_sync = dravo_acquire_swfw_sync_Tovik;
        hw->mac.ops.release_swfw_sync = dravo_release_swfw_sync_Tovik;
    }

    emu::EmuDravoMdio& Mdio() { return emu::DravoMdio(Model()); }
    // Must not be called on an adapter opened with phy=none, where the pointer is null.
    emu::EmuDravoCopperPhy& Phy() { return *Mdio().Phy; }
    uint16_t PhyReg(uint32_t device, uint32_t reg) { return Phy().Registers[Key(device, reg)]; }
    // Now() counts nanoseconds; the division drops the part below one microsecond.
    uint64_t NowUs() { return Now() / 1000; }

    dravo_hw* hw = nullptr;
};

// ---- MDIO ----

TEST_F(DravoPhyTest, Clause45_GuardedWriteAndRead_ReachThePhyAndGiveThePortSemaphoreBack) {
    ASSERT_NO_FATAL_FAILURE(Open(kTovikCopper));
    // No identification has run in this test, so the semaphore bit that the accessors use is given
    // here.
    hw->phy.phy_semaphore_mask = 0x2;
    ASSERT_EQ(dravo_write_phy_reg(hw, 0xC400, 7, 0x1234), DRAVO_SUCCESS);
    EXPECT_EQ(PhyReg(7, 0xC400), 0x1234);
    uint16_t value = 0;
    ASSERT_EQ(dravo_read_phy_reg(hw, 0xC820, 30, &value), DRAVO_SUCCESS);
    // The test never wrote this register: the value comes from the emulated PHY, so the read
    // cannot be satisfied by what was written above.
    EXPECT_EQ(value, 0x3A00);
    EXPECT_EQ(Model().Adapter().SwFwSync & 0x2, 0u);
}

// A driver that died holding the port's PHY bit: the guarded access fails before any MDIO command.
TEST_F(DravoPhyTest, GuardedAccess_SemaphoreRefused_StartsNoMdioCommand) {
    ASSERT_NO_FATAL_FAILURE(Open(kTovikCopper, "swfw_stale=left swfw_stale_bits=0x2"));
    hw->phy.phy_semaphore_mask = 0x2;
    hw->phy.type = dravo_phy_copper_t;
    uint16_t value = 0;
    EXPECT_EQ(dravo_read_phy_reg(hw, 0xC820, 30, &value), DRAVO_ERR_SWFW_SYNC);
    // A clause 45 read begins with an address command, so a count of zero shows that not even that
    // first step was started.
    EXPECT_EQ(Mdio().Bus.Ports[0].Commands, 0u);
}

// On SarvoEM_a the accessors also take the firmware's PHY token for the one transaction.
TEST_F(DravoPhyTest, SarvoaAccess_TakesAndGivesBackThePhyToken) {
    ASSERT_NO_FATAL_FAILURE(Open(0x3086, "phy=copper"));  // the SarvoEM_a 10GBASE-T design
    // These replace the Tovik routines that Open installed. Both pairs are needed: the accessors
    // handle the token, the semaphore routines the port bit.
    hw->mac.ops.acquire_swfw_sync = dravo_acquire_swfw_sync_Sarvoa;
    hw->mac.ops.release_swfw_sync = dravo_release_swfw_sync_Sarvoa;
    hw->phy.ops.read_reg = dravo_read_phy_reg_sarvoa;
    hw->phy.ops.write_reg = dravo_write_phy_reg_sarvoa;
    hw->phy.phy_semaphore_mask = 0x2;
    hw->phy.type = dravo_phy_ext_t;
    ASSERT_EQ(dravo_write_phy_reg(hw, 0xC400, 7, 0x0042), DRAVO_SUCCESS);
    uint16_t value = 0;
    ASSERT_EQ(dravo_read_phy_reg(hw, 0xC400, 7, &value), DRAVO_SUCCESS);
    EXPECT_EQ(value, 0x0042);
    // Two accesses with two token commands each give 4. A token held across both accesses would
    // give 2.
    EXPECT_EQ(Adapter().Sync.Commands[0x0A], 4u);  // take and give back, twice
    EXPECT_EQ(Adapter().Sync.TokenHolder, -1);
    EXPECT_EQ(Adapter().SwFwSync & 0x2, 0u);
}

// A command that never clears its busy bit costs 100 polls 10 us apart and fails without reading
// the data register; a command busy for a while completes.
TEST_F(DravoPhyTest, MdioBusy_TimesOutAfterOneHundredPollsWithoutReadingData) {
    enum Op { Read45, Write45, Read22, Write22 };
    // CommandReads follows from the number of MDIO commands. A clause 45 access is an address
    // command and then a data command, clause 22 a single one. With @1 the address command passes
    // after 1 poll and the second uses up 100, hence 101. At 55 us of busy time, polls at 10, 20
    // and so on up to 60 us make 6 for each command: 12 for clause 45 and 6 for clause 22.
    struct Case {
        const char* Keys;
        Op Operation;
        int32_t Status;
        uint32_t CommandReads;  // MSCA reads of the whole call
    };
    const Case cases[] = {
        {"mdio_fault=stuck:1", Read45, DRAVO_ERR_PHY, 100},     // address cycle
        {"mdio_fault=stuck:1@1", Read45, DRAVO_ERR_PHY, 101},   // read cycle
        {"mdio_fault=stuck:1", Write45, DRAVO_ERR_PHY, 100},
        {"mdio_fault=stuck:1@1", Write45, DRAVO_ERR_PHY, 101},
        {"mdio_fault=stuck:1", Read22, DRAVO_ERR_PHY, 100},
        {"mdio_fault=stuck:1", Write22, DRAVO_ERR_PHY, 100},
        {"mdio_busy_us=55", Read45, DRAVO_SUCCESS, 12},
        {"mdio_busy_us=55", Read22, DRAVO_SUCCESS, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Keys) + " operation " + std::to_string(c.Operation));
        ASSERT_NO_FATAL_FAILURE(Open(kTovikCopper, c.Keys));
        Phy().Registers[Key(1, 0xB)] = 0x00A4;  // clause 45 device 1
        // The clause 22 calls below also pass device 1, but that number is ignored, so their value
        // has to be stored under device 0.
        Phy().Registers[Key(0, 0xB)] = 0x00A4;  // clause 22
        const uint64_t start = NowUs();
        uint16_t value = 0;
        int32_t status = 0;
        switch (c.Operation) {
            case Read45: status = dravo_read_phy_reg_mdi(hw, 0xB, 1, &value); break;
            case Write45: status = dravo_write_phy_reg_mdi(hw, 0xB, 1, 0x5555); break;
            case Read22: status = dravo_read_phy_reg_mdi_22(hw, 0xB, 1, &value); break;
            case Write22: status = dravo_write_phy_reg_mdi_22(hw, 0xB, 1, 0x5555); break;
        }
        EXPECT_EQ(status, c.Status);
        EXPECT_EQ(Mdio().CommandReads, c.CommandReads);
        // A lower bound only, as the routine may spend time outside the polls: 100 polls take at
        // least 1000 us.
        EXPECT_GE(NowUs() - start, c.CommandReads * 10);
        const bool reads = c.Operation == Read45 || c.Operation == Read22;
        EXPECT_EQ(Mdio().DataReads, reads && c.Status == DRAVO_SUCCESS ? 1u : 0u);
        if (reads && c.Status == DRAVO_SUCCESS) {
            EXPECT_EQ(value, 0x00A4);
        }
    }
}

TEST_F(DravoPhyTest, Clause22_IgnoresTheDeviceType) {
    ASSERT_NO_FATAL_FAILURE(Open(kTovikCopper));
    // Written with device 7 and read back with device 30; both must land on register 9 of device
    // 0.
    ASSERT_EQ(dravo_write_phy_reg_mdi_22(hw, 9, 7, 0x0300), DRAVO_SUCCESS);
    EXPECT_EQ(PhyReg(0, 9), 0x0300);
    uint16_t value = 0;
    ASSERT_EQ(dravo_read_phy_reg_mdi_22(hw, 9, 30, &value), DRAVO_SUCCESS);
    EXPECT_EQ(value, 0x0300);
}

// ---- identification ----

TEST_F(DravoPhyTest, Identify_ByScanOrConfiguredAddress) {
    // Id and Revision split the identifier at its low four bits: 0x01540203 gives 0x01540200 and
    // revision 3. The Sarvo row without a PHY succeeds with 0x01540223 left unsplit. For unlisted
    // identifiers the ability bits decide: 0x24 gives unknown copper, 0x80 alone the generic type.
    // MaxCommands tells a scan from a single try: 64 is 32 addresses at two commands each, while
    // the 2 of "configured 6" shows that a wrong configured address does not fall back to a scan.
    struct Case {
        const char* Name;
        uint16_t Device;
        const char* Keys;
        uint32_t MngIfSelect;
        uint16_t ExtAbility;  // 1.0xB of the PHY
        int32_t Status;
        uint32_t Type, Addr, Id, Revision;
        uint32_t MaxCommands;  // MDIO commands the identification may start
    };
    const Case cases[] = {
        {"tovik at 0", kTovikCopper, "", 0, 0xA4, 0, dravo_phy_copper_t, 0, 0x01540200, 0, 8},
        {"scan to 9", kTovikCopper, "phy_addr=9 phy_id=0x01540203", 0, 0xA4, 0, dravo_phy_copper_t, 9, 0x01540200,
         3, 40},
        {"configured 5", kTovikCopper, "phy_addr=5", 5 << 3, 0xA4, 0, dravo_phy_copper_t, 5, 0x01540200, 0, 8},
        {"configured 6, phy at 5", kTovikCopper, "phy_addr=5", 6 << 3, 0xA4, DRAVO_ERR_PHY_ADDR_INVALID, 0, 0, 0, 0,
         2},
        {"no phy", kTovikCopper, "phy=none", 0, 0xA4, DRAVO_ERR_PHY_ADDR_INVALID, 0, 0, 0, 0, 64},
        {"sarvo without phy", kSarvoCopper, "phy=none", 0, 0xA4, 0, 0, 0, 0x01540223, 0, 64},
        {"unlisted copper", kTovikCopper, "phy_id=0x12345670", 0, 0x24, 0, dravo_phy_cu_unknown, 0, 0x12345670, 0,
         8},
        {"unlisted other", kTovikCopper, "phy_id=0x12345670", 0, 0x80, 0, dravo_phy_generic, 0, 0x12345670, 0, 8},
        {"ext_t", kTovikCopper, "phy_id=0x01540241", 0, 0xA4, 0, dravo_phy_ext_t, 0, 0x01540240, 1, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(Open(c.Device, c.Keys));
        // Rows with phy=none have no PHY object to seed.
        if (Mdio().Phy) Phy().Registers[Key(1, 0xB)] = c.ExtAbility;
        // The configured address sits from bit 3 upwards, so address 5 is given as 0x28. Zero
        // leaves the identification to its scan.
        hw->phy.mng_if_select = c.MngIfSelect;
        EXPECT_EQ(dravo_identify_phy(hw), c.Status);
        EXPECT_EQ(hw->phy.type, c.Type);
        EXPECT_EQ(hw->phy.addr, c.Addr);
        EXPECT_EQ(hw->phy.id, c.Id);
        EXPECT_EQ(hw->phy.revision, c.Revision);
        // This test does not set the mask itself, and it must be in place even in the rows where
        // no PHY was found.
        EXPECT_EQ(hw->phy.phy_semaphore_mask, 0x2u);
        EXPECT_LE(Mdio().Bus.Ports[0].Commands, c.MaxCommands);
    }
}

// ---- reset ----

TEST_F(DravoPhyTest, Reset_PollsTheResetBitOrTheAlarms) {
    // The type decides what ends the wait. A copper_t PHY whose reset bit stays set fails after 3
    // s. An ext_t PHY is judged by its alarms: if they never come, the call waits the same 3 s and
    // still succeeds, and it fails only with bit 15 of the alarm register set. The time limits
    // separate a normal reset (from 100 ms), a full time-out (3 s) and a reset that was skipped
    // (at most 1 ms).
    struct Case {
        const char* Name;
        uint16_t Device;
        const char* Keys;
        uint32_t Type;
        uint16_t Alarm;  // stored 1.0xCC02
        bool ResetIfOvertemp;
        uint16_t TnAlarm;  // 1.0x9005
        int32_t Status;
        uint32_t Resets;
        uint64_t MinUs, MaxUs;
    };
    const Case cases[] = {
        {"completes", kTovikCopper, "", dravo_phy_copper_t, 0, false, 0, 0, 1, 100'000, 400'000},
        {"never completes", kTovikCopper, "phy_reset_fault=stuck", dravo_phy_copper_t, 0, false, 0,
         DRAVO_ERR_RESET_FAILED, 1, 3'000'000, 3'100'000},
        {"ext_t alarms never come", kTovikCopper, "phy_reset_fault=stuck", dravo_phy_ext_t, 0, false, 0, 0, 1,
         3'000'000, 3'100'000},
        {"ext_t alarm bit 15", kTovikCopper, "phy_reset_fault=stuck", dravo_phy_ext_t, 0x8000, false, 0,
         DRAVO_ERR_RESET_FAILED, 1, 3'000'000, 3'100'000},
        {"ext_t alarms", kTovikCopper, "", dravo_phy_ext_t, 0, false, 0, 0, 1, 100'000, 400'000},
        {"vetoed", kTovikCopper, "mng_veto=1", dravo_phy_copper_t, 0, false, 0, 0, 0, 0, 1'000},
        {"no phy", kTovikCopper, "", dravo_phy_none, 0, false, 0, 0, 0, 0, 1'000},
        {"over temperature", kNeritCopperAlarm, "phy=copper", dravo_phy_copper_t, 0, false, 0x8, 0, 0, 0, 1'000},
        {"over temperature, reset anyway", kNeritCopperAlarm, "phy=copper", dravo_phy_copper_t, 0, true, 0x8, 0, 1,
         100'000, 400'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(Open(c.Device, c.Keys));
        // Seeded after Open, because a new adapter brings a new register set.
        Phy().Registers[Key(1, 0xCC02)] = c.Alarm;
        Phy().Registers[Key(1, 0x9005)] = c.TnAlarm;
        hw->phy.phy_semaphore_mask = 0x2;
        hw->phy.type = c.Type;
        hw->phy.reset_if_overtemp = c.ResetIfOvertemp;
        const uint64_t start = NowUs();
        EXPECT_EQ(dravo_reset_phy(hw), c.Status);
        // The status alone cannot tell a skipped reset from a completed one: the veto, no PHY and
        // over-temperature rows return 0 as well, but with no reset counted.
        EXPECT_EQ(Phy().Resets, c.Resets);
        EXPECT_GE(NowUs() - start, c.MinUs);
        EXPECT_LE(NowUs() - start, c.MaxUs);
    }
}

TEST_F(DravoPhyTest, Reset_OfAnUnidentifiedPortIdentifiesFirst) {
    ASSERT_NO_FATAL_FAILURE(Open(kTovikCopper, "phy=none"));
    // The type is still unknown, so the reset has to look for a PHY first; the error returned is
    // the one from that search, not a reset failure.
    EXPECT_EQ(dravo_reset_phy_generic(hw), DRAVO_ERR_PHY_ADDR_INVALID);
    EXPECT_EQ(hw->phy.type, dravo_phy_unknown);
}

// ---- copper link ----

TEST_F(DravoPhyTest, CopperCapabilities_FollowTheAbilitiesAndTheMacType) {
    // Measured against Tovik, Sarvo adds 2.5 and 5 Gb/s, while the 0x3075 device loses 100 Mb/s.
    // The rows use the same phy=copper key, so the difference comes from the device.
    struct Case {
        uint16_t Device;
        uint32_t Speeds;
    };
    const Case cases[] = {
        {kTovikCopper, DRAVO_LINK_SPEED_10GB_FULL | DRAVO_LINK_SPEED_1GB_FULL | DRAVO_LINK_SPEED_100_FULL},
        {kSarvoCopper, DRAVO_LINK_SPEED_10GB_FULL | DRAVO_LINK_SPEED_1GB_FULL | DRAVO_LINK_SPEED_100_FULL |
                           DRAVO_LINK_SPEED_2_5GB_FULL | DRAVO_LINK_SPEED_5GB_FULL},
        {kSarvoEmX10GT, DRAVO_LINK_SPEED_10GB_FULL | DRAVO_LINK_SPEED_1GB_FULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Device);
        ASSERT_NO_FATAL_FAILURE(Open(c.Device, "phy=copper"));
        hw->phy.phy_semaphore_mask = 0x2;
        // Both outputs start at values that no row expects, so the routine has to store them.
        uint32_t speeds = 0;
        bool autoneg = false;
        EXPECT_EQ(dravo_get_copper_link_capabilities_generic(hw, &speeds, &autoneg), DRAVO_SUCCESS);
        EXPECT_EQ(speeds, c.Speeds);
        EXPECT_EQ(hw->phy.speeds_supported, c.Speeds);
        EXPECT_TRUE(autoneg);
    }
}

TEST_F(DravoPhyTest, SetupLinkSpeed_AdvertisesTheCommonSpeedsAndRestartsUnlessVetoed) {
    for (const bool veto : {false, true}) {
        SCOPED_TRACE(veto);
        ASSERT_NO_FATAL_FAILURE(Open(kSarvoCopper, veto ? "mng_veto=1" : ""));
        hw->phy.phy_semaphore_mask = 0x2;
        // Opposite bits first, so that every clear shows.
        Phy().Registers[Key(7, 0x20)] = 0x0001;
        Phy().Registers[Key(7, 0xC400)] = 0x8801;
        Phy().Registers[Key(7, 0x10)] = 0x0081;
        // 0x10000 lies outside the mask 0xCAA and must not reach autoneg_advertised. 1 and 5 Gb/s
        // are left out on purpose, so that their advertisement bits have to be cleared.
        const uint32_t speeds = DRAVO_LINK_SPEED_10GB_FULL | DRAVO_LINK_SPEED_2_5GB_FULL | DRAVO_LINK_SPEED_100_FULL |
                                DRAVO_LINK_SPEED_10_FULL | 0x10000;
        EXPECT_EQ(dravo_setup_phy_link_speed(hw, speeds, false), DRAVO_SUCCESS);
        EXPECT_EQ(hw->phy.autoneg_advertised, speeds & 0xCAA);
        // Bit 0 was set in the three registers beforehand and must survive, which shows that only
        // the speed bits are rewritten. 0xC400 goes from 0x8801 to 0x0401: bits 15 and 11 are
        // cleared and bit 10 is set. Register 0x10 trades bit 7 for bit 8.
        EXPECT_EQ(PhyReg(7, 0x20), 0x1001);
        EXPECT_EQ(PhyReg(7, 0xC400), 0x0401);
        EXPECT_EQ(PhyReg(7, 0x10), 0x0101);
        // The veto holds back only the restart; the advertisement above is written in both rounds.
        EXPECT_EQ(Phy().AutonegRestarts, veto ? 0u : 1u);
    }
}

TEST_F(DravoPhyTest, PhyPower_SwitchesBit11UnlessManageabilityKeepsItOn) {
    // Bit 11 is 0x0800 and set means off, so 0x0001 becomes 0x0801. With fwsm=0x4 switching off is
    // ignored while switching on still works. A refused switch also returns success, so callers
    // cannot learn from the status that the PHY stayed on.
    struct Case {
        const char* Keys;
        bool On;
        uint16_t Before, After;
    };
    const Case cases[] = {
        {"", false, 0x0001, 0x0801},
        {"", true, 0x0801, 0x0001},
        {"fwsm=0x4", false, 0x0001, 0x0001},
        {"fwsm=0x4", true, 0x0801, 0x0001},
        {"mng_veto=1", false, 0x0001, 0x0001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Keys) + (c.On ? " on" : " off"));
        ASSERT_NO_FATAL_FAILURE(Open(kTovikCopper, c.Keys));
        hw->phy.phy_semaphore_mask = 0x2;
        Phy().Registers[Key(30, 0)] = c.Before;
        EXPECT_EQ(dravo_set_copper_phy_power(hw, c.On), DRAVO_SUCCESS);
        EXPECT_EQ(PhyReg(30, 0), c.After);
    }
}

TEST_F(DravoPhyTest, ResetBlocked_ByTheVetoBitExceptOnOlvan) {
    // The Olvan row has the veto bit set and must still report unblocked: the MAC type overrides
    // the bit.
    struct Case {
        uint16_t Device;
        const char* Keys;
        bool Blocked;
    };
    const Case cases[] = {
        {kTovikCopper, "mng_veto=1", true},
        {kTovikCopper, "", false},
        {kOlvanCopper, "mng_veto=1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.Device) + " " + c.Keys);
        ASSERT_NO_FATAL_FAILURE(Open(c.Device, c.Keys));
        EXPECT_EQ(dravo_check_reset_blocked(hw), c.Blocked);
    }
}

// ---- sideband ----

TEST_F(DravoPhyTest, Sideband_WriteThenReadAndTheFailuresGiveBothPhySemaphoresBack) {
    // The suffix @1 lets the first sideband operation through, so the write succeeds in each row
    // and the fault strikes the read. The first row shows that a few busy polls are waited out.
    struct Case {
        const char* Keys;
        int32_t Status;
    };
    const Case cases[] = {
        {"sb_busy_reads=3", DRAVO_SUCCESS},
        {"sb_fault=error@1", DRAVO_ERR_PHY},
        {"sb_fault=stuck@1", DRAVO_ERR_PHY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Open(kSarvoEmX10GT, c.Keys));
        ASSERT_EQ(dravo_write_vbus_sb_reg_sarvo(hw, 0x420C, 0, 0x05000001), DRAVO_SUCCESS);
        EXPECT_EQ((emu::DravoSideband(Model()).Registers[0x420C]), 0x05000001u);
        // A marker value: a failed read must leave the caller's variable as it was.
        uint32_t value = 0xDEAD;
        EXPECT_EQ(dravo_read_vbus_sb_reg_sarvo(hw, 0x420C, 0, &value), c.Status);
        EXPECT_EQ(value, c.Status == DRAVO_SUCCESS ? 0x05000001u : 0xDEADu);
        EXPECT_EQ(emu::DravoSideband(Model()).DataReads, c.Status == DRAVO_SUCCESS ? 1u : 0u);
        // 0x6 covers the PHY bits of both ports, which must be free again after a failed read too.
        EXPECT_EQ(Model().Adapter().SwFwSync & 0x6, 0u);
    }
}

// ---- nl PHY ----

// The nl PHY's reset runs the initialisation script that the EEPROM's module list names for the
// port's module type.
TEST_F(DravoPhyTest, NlReset_RunsTheModulesScriptFromTheEeprom) {
    constexpr uint16_t kList = 0x700, kData = 0x740;
    // The top four bits of a script word give its kind: 0 is a delay in milliseconds, 1 a data
    // block with its length in the low bits, F a control word. Here 0x0005 waits 5 ms, and 0x1002
    // writes two words from 0xC000 on, so 0x1111 goes to 0xC000 and 0x2222 to 0xC001. 0xFFFF ends
    // the script.
    const std::vector<uint16_t> good = {0xF000, 0x0005, 0x1002, 0xC000, 0x1111, 0x2222, 0xFFFF};
    // Two rows break the script itself: 0xF123 is a control word with an undefined value, 0x2000 a
    // kind that does not exist. Type 0 on device 0x3014 is refused although the list has an entry
    // for type 0, so that refusal does not come from a failed lookup.
    struct Case {
        const char* Name;
        uint16_t Device;
        uint32_t SfpType;
        uint16_t ListPointer;
        std::vector<uint16_t> Script;
        int32_t Status;
        bool Written;  // the data words reached the PHY
    };
    const Case cases[] = {
        {"script", 0x3010, 5, kList, good, DRAVO_SUCCESS, true},
        {"type 7 shares type 5's script", 0x3010, 7, kList, good, DRAVO_SUCCESS, true},
        {"no script for type 6", 0x3010, 6, kList, good, DRAVO_ERR_SFP_NOT_SUPPORTED, false},
        {"bad control value", 0x3010, 5, kList, {0xF123, 0xFFFF}, DRAVO_ERR_PHY, false},
        {"bad word type", 0x3010, 5, kList, {0x2000, 0xFFFF}, DRAVO_ERR_PHY, false},
        {"no list", 0x3010, 5, 0, good, DRAVO_ERR_SFP_NO_INIT_SEQ_PRESENT, false},
        {"no module known", 0x3010, 0xFFFF, kList, good, DRAVO_ERR_SFP_NOT_SUPPORTED, false},
        {"no module", 0x3010, 0xFFFE, kList, good, DRAVO_ERR_SFP_NOT_PRESENT, false},
        {"type 0 refused", 0x3014, 0, kList, good, DRAVO_ERR_SFP_NOT_SUPPORTED, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(Open(c.Device, "phy=copper"));
        hw->phy.phy_semaphore_mask = 0x2;
        hw->phy.sfp_type = c.SfpType;
        hw->eeprom.ops.read = dravo_read_eerd_generic;
        ASSERT_EQ(dravo_init_eeprom_params_generic(hw), DRAVO_SUCCESS);
        emu::EmuDravoAdapter& nvm = Adapter();
        // Word 0x2B points to the module list; 0 there means the EEPROM has none.
        nvm.SetWord(0x2B, c.ListPointer);
        // Module list: (type 0 -> data), (type 5 -> data), end.
        const uint16_t list[] = {0x0000, kData, 0x0005, kData, 0xFFFF};
        // Entries start one word after the list pointer, as pairs of module type and script
        // pointer.
        for (uint16_t i = 0; i < 5; ++i) nvm.SetWord(kList + 1 + i, list[i]);
        nvm.SetWord(kData, 0x1234);  // the block header, not used
        for (size_t i = 0; i < c.Script.size(); ++i) nvm.SetWord(kData + 1 + static_cast<uint32_t>(i), c.Script[i]);
        const uint64_t start = NowUs();
        EXPECT_EQ(dravo_reset_phy_nl(hw), c.Status);
        // The PHY is reset once in each row, including those that fail, so an error from this call
        // does not mean the PHY was left untouched.
        EXPECT_EQ(Phy().Resets, 1u);
        EXPECT_EQ(PhyReg(1, 0xC000), c.Written ? 0x1111 : 0);
        EXPECT_EQ(PhyReg(1, 0xC001), c.Written ? 0x2222 : 0);
        if (c.Written) {
            // Checked only when the script ran, because a row that fails earlier need not reach
            // the 5 ms delay.
            EXPECT_GE(NowUs() - start, 5'000u);  // the script's delay
        }
    }
}

}  // namespace

}  // namespace dravophy_test
