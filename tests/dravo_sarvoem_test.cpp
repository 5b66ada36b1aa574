// The embedded Sarvo variants against the emulated SarvoEM_x and SarvoEM_a adapters: the operations
// each board design gets, PHY identification and NW_MNG_IF_SEL, link capabilities and physical
// layers, the MAC reset, the internal PHY's registers as each link kind leaves them, flow control,
// the SFP set-ups through the retimer and the external PHY, and the retimer shared by two ports.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_api.h"
#include "../adapters/module3/dravo_common_fc.h"
#include "../adapters/module3/dravo_common_sfp.h"
#include "../adapters/module3/dravo_common_swfw.h"
#include "../adapters/module3/dravo_common_units.h"
#include "../adapters/module3/dravo_nerit.h"
#include "../adapters/module3/dravo_nerit_link.h"
#include "../adapters/module3/dravo_osdep.h"
#include "../adapters/module3/dravo_phy.h"
#include "../adapters/module3/dravo_sarvoem.h"
#include "../adapters/module3/dravo_swfw_tovik.h"
#include "../adapters/module3/dravo_tovik.h"
#include "devices/dravo/dravophy.h"
#include "devices/dravo/dravosarvoem.h"
#include "kopdeviceids.h"
#include "support/dravoadapter.h"
#include "support/loglines.h"

namespace dravo_sarvoem_test {

namespace {

// Now() differences are compared with multiples of this, so the emulated clock counts in
// nanoseconds: 460 * kMs stands for 460 ms of virtual time.
constexpr uint64_t kMs = 1'000'000;
// The speeds a KR port advertises in these tests and also the capability expected of a 10 and 1
// Gb/s port. KX4 is expected to add 2.5 Gb/s to it.
constexpr uint32_t kKrAdvert = DRAVO_LINK_SPEED_10GB_FULL | DRAVO_LINK_SPEED_1GB_FULL;

// Fixture that opens one emulated embedded adapter at a time and looks into the emulator's
// sideband and retimer state directly, without going through the driver code under test. Tests
// that loop over designs call TearDown() at the end of each pass so that the next Open() starts
// afresh; gtest calls it once more after the body, so it has to bear being called twice.
class DravoSarvoEmTest : public DravoAdapterTest {
protected:
    // Runs the shared initialisation up to the EEPROM parameters but not the PHY's init, so a test
    // that needs the identified PHY or module calls phy.ops.init itself. A failed ASSERT here ends
    // just this function, which is why callers wrap the call in ASSERT_NO_FATAL_FAILURE. The keys
    // are space-separated name=value settings for the emulated device.
    void Open(uint16_t device, const std::string& keys = "") {
        OpenDravo({.Keys = keys, .DeviceId = device});
        ASSERT_EQ(dravo_init_shared_code(&Hw()), DRAVO_SUCCESS);
        // Called through the operations table, so it has to come after the shared code's
        // initialisation.
        Hw().mac.ops.set_lan_id(&Hw());
        ASSERT_EQ(dravo_init_eeprom_params(&Hw()), DRAVO_SUCCESS);
    }
    emu::EmuDravoSideband& Sideband() { return emu::DravoSideband(Model()); }
    // The map key holds the target in the upper 32 bits and the register in the lower: target 2,
    // register 0x4C is 0x20000004C. A register with no entry reads as 0 and is not added, so an
    // expected 0 means either never written or written as zero.
    uint32_t Sb(uint32_t target, uint32_t reg) {
        auto it = Sideband().Registers.find(uint64_t{target} << 32 | reg);
        return it == Sideband().Registers.end() ? 0 : it->second;
    }
    // Stores straight into the emulator's map, so seeding a register takes no sideband access by
    // the driver and still works when a test sets sb_fault=error.
    void PokeSb(uint32_t target, uint32_t reg, uint32_t value) {
        Sideband().Registers[uint64_t{target} << 32 | reg] = value;
    }
    // Needs a model that has a retimer behind it; the tests here use it with the X_SFP design
    // alone.
    emu::EmuDravoRetimer& Retimer() { return *emu::DravoSarvoEm(Model())->Retimer; }
    // As with Sb(), a register that was never written reads as 0, so the zeros in the retimer
    // tables also cover registers the driver must leave alone.
    uint16_t RetimerReg(uint16_t reg) {
        auto it = Retimer().Registers.find(reg);
        return it == Retimer().Registers.end() ? 0 : it->second;
    }
    std::vector<std::string> Lines(DebugLogCapture& log) { return log.Lines(Host->host()); }
    // Matches any part of a line, so expected texts need not repeat whatever prefix the log puts
    // before the message.
    static bool HasLine(const std::vector<std::string>& lines, const std::string& text) {
        for (const std::string& line : lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
};

}  // namespace

// ---- operations per design ----

TEST_F(DravoSarvoEmTest, InitPhyOps_MediaPhyTypeAndSlotsPerDesign) {
    struct Case {
        uint16_t device;
        std::string keys;
        uint32_t media;
        uint32_t phy_type;
        int32_t status;
        bool kr_setup;           // PHY setup_link is the KR set-up
        bool sgmii_link;         // mac setup_link is the SGMII set-up
        bool fiber_link;         // mac setup_link is the multispeed fibre set-up
    };
    // The fibre slot goes with the media and not with the module: the rows for an empty cage and a
    // 1000BASE-T module return an error from init and still expect the multispeed fibre set-up.
    // KX4 and XFI are backplane too, yet must not get the KR set-up.
    const std::vector<Case> cases = {
        {KOP_DRAVO_DEVICE_X_KR, "", DRAVO_MEDIA_BACKPLANE, dravo_phy_kr, 0, true, false, false},
        {KOP_DRAVO_DEVICE_X_KR2, "", DRAVO_MEDIA_BACKPLANE, dravo_phy_kr, 0, true, false, false},
        {KOP_DRAVO_DEVICE_X_KX4, "", DRAVO_MEDIA_BACKPLANE, dravo_phy_kx4, 0, false, false, false},
        {KOP_DRAVO_DEVICE_X_XFI, "", DRAVO_MEDIA_BACKPLANE, dravo_phy_xfi, 0, false, false, false},
        {KOP_DRAVO_DEVICE_X_1G_T, "", DRAVO_MEDIA_COPPER, dravo_phy_ext_1g_t, 0, false, false, false},
        {KOP_DRAVO_DEVICE_X_10G_T, "phy_id=0x01540240", DRAVO_MEDIA_COPPER, dravo_phy_ext_t, 0, false, false, false},
        {KOP_DRAVO_DEVICE_X_SFP, "module=sfp_sr", DRAVO_MEDIA_FIBER, dravo_phy_sfp_corvant, 0, false, false, true},
        {KOP_DRAVO_DEVICE_A_KR, "", DRAVO_MEDIA_BACKPLANE, dravo_phy_kr, 0, true, false, false},
        {KOP_DRAVO_DEVICE_A_KR_L, "", DRAVO_MEDIA_BACKPLANE, dravo_phy_kr, 0, true, false, false},
        {KOP_DRAVO_DEVICE_A_SGMII, "", DRAVO_MEDIA_BACKPLANE, dravo_phy_sgmii, 0, false, true, false},
        {KOP_DRAVO_DEVICE_A_SGMII_L, "", DRAVO_MEDIA_BACKPLANE, dravo_phy_sgmii, 0, false, true, false},
        {KOP_DRAVO_DEVICE_A_SFP_N, "module=sfp_da_passive", DRAVO_MEDIA_FIBER, dravo_phy_sfp_corvant, 0,
         false, false, true},
        // An empty cage on the external-PHY design leaves the PHY unidentified.
        {KOP_DRAVO_DEVICE_A_SFP, "", DRAVO_MEDIA_FIBER, dravo_phy_sfp_unidentified, DRAVO_ERR_SFP_NOT_PRESENT, false,
         false, true},
        // A 1000BASE-T module passes the generic identification but not the embedded variants' check.
        {KOP_DRAVO_DEVICE_A_SFP_N, "module=sfp_1g_t", DRAVO_MEDIA_FIBER, dravo_phy_sfp_corvant,
         DRAVO_ERR_SFP_NOT_SUPPORTED, false, false, true},
        {KOP_DRAVO_DEVICE_A_10G_T, "phy_id=0x01540250", DRAVO_MEDIA_COPPER, dravo_phy_ext_t, 0, false, false, false},
        {KOP_DRAVO_DEVICE_A_QSFP, "", DRAVO_MEDIA_FIBER, dravo_phy_unknown, 0, false, false, true},
        // The firmware-managed PHY is identified through the firmware.
        {KOP_DRAVO_DEVICE_A_1G_T, "", DRAVO_MEDIA_COPPER, dravo_phy_fw, 0, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.device << " " << c.keys);
        ASSERT_NO_FATAL_FAILURE(Open(c.device, c.keys));
        dravo_hw& hw = Hw();
        EXPECT_EQ(dravo_get_media_type(&hw), c.media);
        // The PHY type and the set-up slots are checked after this call because identification
        // happens in it. The status is compared rather than required to be success, since a
        // refused or absent module must still leave the type and slots shown in its row.
        EXPECT_EQ(hw.phy.ops.init(&hw), c.status);
        EXPECT_EQ(hw.phy.type, c.phy_type);
        // Comparing the slot test with a flag checks both directions: the routine must be
        // installed where the row says so and must be absent elsewhere. The next two checks work
        // the same way.
        EXPECT_EQ(hw.phy.ops.setup_link == dravo_setup_kr_sarvoem, c.kr_setup);
        EXPECT_EQ(hw.mac.ops.setup_link == dravo_setup_sgmii, c.sgmii_link);
        EXPECT_EQ(hw.mac.ops.setup_link == dravo_setup_mac_link_multispeed_fiber, c.fiber_link);
        if (c.fiber_link) {
            // Decided by device ID and not by MAC type: A_QSFP is also a fibre design of the a
            // variant, but it is expected to keep the sarvoem routine.
            const bool sarvoa = c.device == KOP_DRAVO_DEVICE_A_SFP || c.device == KOP_DRAVO_DEVICE_A_SFP_N;
            EXPECT_EQ(hw.mac.ops.setup_mac_link,
                      sarvoa ? dravo_setup_mac_link_sfp_sarvoa : dravo_setup_mac_link_sfp_sarvoem);
            EXPECT_EQ(hw.phy.phy_semaphore_mask, 0x1806u);
        }
        // The two MAC types differ in their semaphore routines, while the sideband read that
        // follows is shared by both.
        const bool x = hw.mac.type == dravo_mac_SarvoEM_x;
        EXPECT_EQ(hw.mac.ops.acquire_swfw_sync, x ? dravo_acquire_swfw_sync_Sarvoem : dravo_acquire_swfw_sync_Sarvoa);
        EXPECT_EQ(hw.mac.ops.release_swfw_sync, x ? dravo_release_swfw_sync_Sarvoem : dravo_release_swfw_sync_Sarvoa);
        EXPECT_EQ(hw.mac.ops.read_vbus_sb_reg, dravo_read_vbus_sb_reg_sarvo);
        EXPECT_EQ(hw.bus.type, 4u);
        EXPECT_EQ(hw.mac.ops.get_san_mac_addr, nullptr);
        TearDown();
    }
}

TEST_F(DravoSarvoEmTest, Initialisers_FlowControlSlotsByVariantAndMedia) {
    struct Case {
        uint16_t device;
        int32_t (*setup_fc)(dravo_hw*);
        void (*fc_autoneg)(dravo_hw*);
    };
    // The slots are looked at straight after Open(), without the PHY's init, so they must already
    // be chosen by then. That is why the 10G_T rows need no phy_id here. A null setup_fc is the
    // expected state for the X_1G_T and A_SFP_N designs, not a gap in the table.
    const std::vector<Case> cases = {
        {KOP_DRAVO_DEVICE_X_KR, dravo_setup_fc_Sarvoem, dravo_fc_autoneg},
        {KOP_DRAVO_DEVICE_X_SFP, dravo_setup_fc_Sarvoem, dravo_fc_autoneg},
        {KOP_DRAVO_DEVICE_X_10G_T, dravo_setup_fc_generic, dravo_fc_autoneg},
        {KOP_DRAVO_DEVICE_X_1G_T, nullptr, dravo_fc_autoneg},
        {KOP_DRAVO_DEVICE_A_KR, dravo_setup_fc_backplane_sarvoem_a, dravo_fc_autoneg_backplane_sarvoem_a},
        {KOP_DRAVO_DEVICE_A_SFP_N, nullptr, dravo_fc_autoneg_fiber_sarvoem_a},
        {KOP_DRAVO_DEVICE_A_10G_T, dravo_setup_fc_generic, dravo_fc_autoneg},
        {KOP_DRAVO_DEVICE_A_1G_T, dravo_setup_fc_sgmii_sarvoem_a, dravo_fc_autoneg_sgmii_sarvoem_a},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.device);
        ASSERT_NO_FATAL_FAILURE(Open(c.device));
        EXPECT_EQ(Hw().mac.ops.setup_fc, c.setup_fc);
        EXPECT_EQ(Hw().mac.ops.fc_autoneg, c.fc_autoneg);
        if (c.device == KOP_DRAVO_DEVICE_A_1G_T) {
            // The two masks are equal because every supported EEE speed is advertised from the
            // start on this design.
            EXPECT_EQ(Hw().phy.eee_speeds_supported, 0x28u);
            EXPECT_EQ(Hw().phy.eee_speeds_advertised, 0x28u);
        }
        if (c.device == KOP_DRAVO_DEVICE_X_1G_T) {
            EXPECT_EQ(Hw().mac.ops.init_led_link_act, nullptr);
        }
        TearDown();
    }
}

// The device ID is given as a bare number here. The two results start at values the call must
// change, 0 and true, so the checks would catch a query that returned success without filling them
// in.
TEST_F(DravoSarvoEmTest, FpgaPlatform_OneGigabitWithoutAutoneg) {
    ASSERT_NO_FATAL_FAILURE(Open(0x308B));
    EXPECT_TRUE(Hw().mac.fpga_device);
    uint32_t speed = 0;
    bool autoneg = true;
    EXPECT_EQ(dravo_get_link_capabilities(&Hw(), &speed, &autoneg), DRAVO_SUCCESS);
    EXPECT_EQ(speed, DRAVO_LINK_SPEED_1GB_FULL);
    EXPECT_FALSE(autoneg);
}

TEST_F(DravoSarvoEmTest, MngIfSel_ExpectedValueChoosesTheMessageAndGivesTheMdioAddress) {
    struct Case {
        uint16_t device;
        std::string keys;
        const char* line;
        uint32_t phy_addr;
    };
    // The expected MDIO addresses fit bits 3 to 7 of the register: 0x290020FB ends in 0xFB, and
    // 0xFB >> 3 is 31; 0x2A >> 3 is 5. The X_KR row has 0x13, whose same bits would give 2, but
    // its address must stay 0. For A_KR, 0x500 is accepted and 0x501 is not, so the whole value
    // counts there.
    const std::vector<Case> cases = {
        {KOP_DRAVO_DEVICE_A_KR, "", "NW_MNG_IF_SEL value: 0x00000500 for device: 0x3080", 0},
        {KOP_DRAVO_DEVICE_A_KR, "mng_if_sel=0x501", "Invalid NW_MNG_IF_SEL: 0x00000501 for device: 0x3080", 0},
        {KOP_DRAVO_DEVICE_A_SFP, "", "NW_MNG_IF_SEL value: 0x290020FB for device: 0x3083", 31},
        {KOP_DRAVO_DEVICE_A_SFP_N, "mng_if_sel=0x1", "Invalid NW_MNG_IF_SEL: 0x00000001 for device: 0x3082", 0},
        // Any value is right on the other designs; only SarvoEM_a takes the MDIO address.
        {KOP_DRAVO_DEVICE_X_KR, "mng_if_sel=0x13", "NW_MNG_IF_SEL value: 0x00000013 for device: 0x3070", 0},
        {KOP_DRAVO_DEVICE_A_10G_T, "mng_if_sel=0x2A", "NW_MNG_IF_SEL value: 0x0000002A for device: 0x3086", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_NO_FATAL_FAILURE(Open(c.device, c.keys));
        DebugLogCapture log;
        log.Start(Host->host(), DRAVO_DEBUG_MESSAGE);
        // Success is expected in the invalid rows as well: an unexpected value changes the message
        // and does not stop the caller.
        EXPECT_EQ(dravo_read_mng_if_sel_sarvoem(&Hw()), DRAVO_SUCCESS);
        EXPECT_TRUE(HasLine(Lines(log), c.line));
        // The raw register value is kept whether or not it was reported as invalid.
        EXPECT_EQ(Hw().phy.mng_if_select, Model().Peek(DRAVO_NW_MNG_IF_SEL));
        EXPECT_EQ(Hw().phy.addr, c.phy_addr);
        TearDown();
    }
}

TEST_F(DravoSarvoEmTest, LinkCapabilitiesAndPhysicalLayers_ByPhyType) {
    struct Case {
        const char* name;
        uint16_t device;
        std::string keys;
        uint32_t speed;
        bool autoneg;
        uint32_t layers;
    };
    // The 2.5 Gb/s rows differ from the default by bit 20: 0x500 becomes 0x100500 on A_KR and
    // leaves 2.5 Gb/s as the sole speed, while X_KR with the same bit keeps 10 and 1 Gb/s. The
    // layer masks are sums of bits: KR gives 0xA00, which is 0x800 | 0x200, and the design limited
    // to 1 Gb/s keeps just the 0x200.
    const std::vector<Case> cases = {
        {"x KR", KOP_DRAVO_DEVICE_X_KR, "", kKrAdvert, true, 0xA00},
        {"a KR", KOP_DRAVO_DEVICE_A_KR, "", kKrAdvert, true, 0xA00},
        {"a KR at 2.5 Gb/s", KOP_DRAVO_DEVICE_A_KR, "mng_if_sel=0x100500", DRAVO_LINK_SPEED_2_5GB_FULL, true,
         0x10000},
        {"a KR limited to 1 Gb/s", KOP_DRAVO_DEVICE_A_KR_L, "", DRAVO_LINK_SPEED_1GB_FULL, true, 0x200},
        {"x KR at 2.5 Gb/s bit ignored", KOP_DRAVO_DEVICE_X_KR, "mng_if_sel=0x100000", kKrAdvert, true, 0xA00},
        {"KX4", KOP_DRAVO_DEVICE_X_KX4, "", kKrAdvert | DRAVO_LINK_SPEED_2_5GB_FULL, true, 0x280},
        {"XFI", KOP_DRAVO_DEVICE_X_XFI, "", kKrAdvert, false, 0xA00},
        {"SGMII", KOP_DRAVO_DEVICE_A_SGMII, "", DRAVO_LINK_SPEED_1GB_FULL, true, 0x200},
        {"one-gigabit copper", KOP_DRAVO_DEVICE_X_1G_T, "", DRAVO_LINK_SPEED_1GB_FULL, true, 0x2},
        {"10GBASE-T", KOP_DRAVO_DEVICE_A_10G_T, "phy_id=0x01540240", kKrAdvert, true, 0x3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Open(c.device, c.keys));
        dravo_hw& hw = Hw();
        // The status is dropped because InitPhyOps_MediaPhyTypeAndSlotsPerDesign covers it; the
        // call is needed for its effect, since the capabilities depend on the PHY type it finds.
        // The media type is then stored by hand, before the query.
        static_cast<void>(hw.phy.ops.init(&hw));
        hw.phy.media_type = dravo_get_media_type(&hw);
        uint32_t speed = 0;
        // Starts as the opposite of the expected answer, so a query that never writes the flag
        // fails the check.
        bool autoneg = !c.autoneg;
        EXPECT_EQ(dravo_get_link_capabilities(&hw, &speed, &autoneg), DRAVO_SUCCESS);
        EXPECT_EQ(speed, c.speed);
        EXPECT_EQ(autoneg, c.autoneg);
        EXPECT_EQ(dravo_get_supported_physical_layer(&hw), c.layers);
        TearDown();
    }
}

TEST_F(DravoSarvoEmTest, LinkCapabilities_FibreByModule) {
    struct Case {
        uint32_t sfp;
        bool multispeed;
        uint32_t speed;
    };
    // The module outranks the multispeed flag: a 1 Gb/s module with the flag set still yields 1
    // Gb/s alone. For a 10 Gb/s module the flag decides between 10 Gb/s and both speeds.
    const std::vector<Case> cases = {
        {dravo_sfp_1g_sx_0, true, DRAVO_LINK_SPEED_1GB_FULL},
        {dravo_sfp_sr_lr_0, false, DRAVO_LINK_SPEED_10GB_FULL},
        {dravo_sfp_sr_lr_0, true, kKrAdvert},
    };
    ASSERT_NO_FATAL_FAILURE(Open(KOP_DRAVO_DEVICE_A_SFP_N));
    // The PHY's init is not run, so the fields the query depends on are set by hand. That also
    // lets one opened adapter serve all rows.
    Hw().phy.media_type = DRAVO_MEDIA_FIBER;
    for (const Case& c : cases) {
        Hw().phy.sfp_type = c.sfp;
        Hw().phy.multispeed_fiber = c.multispeed;
        uint32_t speed = 0;
        bool autoneg = true;
        EXPECT_EQ(dravo_get_link_capabilities_Sarvoem(&Hw(), &speed, &autoneg), DRAVO_SUCCESS);
        EXPECT_EQ(speed, c.speed) << c.sfp;
        EXPECT_FALSE(autoneg);
    }
}

// ---- MAC reset ----

TEST_F(DravoSarvoEmTest, ResetHw_ResetBitFollowsTheLinkAndPhyAccessBitFollowsTheDesign) {
    struct Case {
        const char* name;
        uint16_t device;
        std::string keys;
        bool force_full;
        uint32_t link_resets;
        uint32_t access_bit;  // 0x4240 bit 16 after the reset (the controller's reset clears it)
    };
    // The first and third rows have the same link state and differ in force_full, which shows that
    // the forced reset overrides a link that is up. The remaining rows have the link down and so
    // take the link reset.
    const std::vector<Case> cases = {
        {"link up: software reset", KOP_DRAVO_DEVICE_X_KR, "links=0x40000000", false, 0, 0},
        {"link down: link reset", KOP_DRAVO_DEVICE_X_KR, "links=0", false, 1, 0},
        {"forced full reset: link reset", KOP_DRAVO_DEVICE_X_KR, "links=0x40000000", true, 1, 0},
        {"SGMII", KOP_DRAVO_DEVICE_A_SGMII, "links=0", false, 1, 0},
        {"a-SFP", KOP_DRAVO_DEVICE_A_SFP, "links=0 module=sfp_sr", false, 1, 0},
        {"firmware PHY sets the access bit again", KOP_DRAVO_DEVICE_A_1G_T, "links=0", false, 1, 0x10000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Open(c.device, c.keys));
        // Set before the reset so that both outcomes tell something. The reset clears the bit, so
        // the rows expecting 0 show that nobody set it again, and the firmware PHY row, expecting
        // 0x10000, shows that the driver wrote it after the reset.
        Model().Poke(DRAVO_SARVOEM_PHY_ACCESS, DRAVO_SARVOEM_PHY_ACCESS_BIT);
        Hw().force_full_reset = c.force_full;
        EXPECT_EQ(dravo_reset_hw(&Hw()), DRAVO_SUCCESS);
        // Resets counts a reset of either kind, and LinkResets tells which kind it was: the
        // software reset row expects 1 and 0, the link reset rows 1 and 1.
        EXPECT_EQ(Model().Resets, 1u);
        EXPECT_EQ(Model().LinkResets, c.link_resets);
        EXPECT_EQ(Model().Peek(DRAVO_SARVOEM_PHY_ACCESS) & DRAVO_SARVOEM_PHY_ACCESS_BIT, c.access_bit);
        EXPECT_EQ(Hw().mac.num_rar_entries, 128u);
        // No semaphore may stay held once the reset returns, or the firmware and the other port
        // would be kept out.
        EXPECT_EQ(Adapter().SwFwSync, 0u);
        TearDown();
    }
}

TEST_F(DravoSarvoEmTest, ResetHw_ResetThatNeverCompletesIsReported) {
    ASSERT_NO_FATAL_FAILURE(Open(KOP_DRAVO_DEVICE_X_KR, "reset_fault=stuck"));
    DebugLogCapture log;
    log.Start(Host->host(), DRAVO_DEBUG_MESSAGE);
    EXPECT_EQ(dravo_reset_hw(&Hw()), DRAVO_ERR_RESET_FAILED);
    const std::vector<std::string> lines = Lines(log);
    EXPECT_TRUE(HasLine(lines, "Reset polling failed to complete."));
    // The second message carries the returned status as a decimal number, so it has to agree with
    // DRAVO_ERR_RESET_FAILED above.
    EXPECT_TRUE(HasLine(lines, "Reset HW failed, STATUS = -15"));
}

TEST_F(DravoSarvoEmTest, ResetHw_SemaphoreRefusedStopsBeforeCtrl) {
    ASSERT_NO_FATAL_FAILURE(Open(KOP_DRAVO_DEVICE_X_KR, "smbi=held"));
    // PHY init has not run to supply a mask, so the test names the semaphore that the reset must
    // take first. With smbi=held that fails, and a reset count of 0 shows that the reset bit was
    // never written.
    Hw().phy.phy_semaphore_mask = DRAVO_SWFW_PHY0;
    EXPECT_EQ(dravo_reset_hw(&Hw()), DRAVO_ERR_SWFW_SYNC);
    EXPECT_EQ(Model().Resets, 0u);
}

// ---- internal PHY registers per link kind ----

TEST_F(DravoSarvoEmTest, InternalPhy_RegistersEachLinkKindWrites) {
    struct Reg {
        uint32_t target, reg, value;
    };
    struct Case {
        const char* name;
        uint16_t device;
        uint8_t lan_id;
        // Plain function pointer, so set-ups that also take a speed are wrapped in lambdas without
        // captures, which convert to this type.
        int32_t (*run)(dravo_hw*);
        int32_t status;
        std::vector<Reg> regs;
        uint32_t restarts;
    };
    // Port 1's registers on target 0 lie 0x4000 above port 0's: 0x420C becomes 0x820C. The port 1
    // KR row also expects 0x420C to stay 0, so the set-up must not touch the other port. Values
    // follow from the seeds in the loop: KR turns 0x20000700 into 0x20050700, and iXFI at 10 Gb/s
    // reduces it to 0x400, with auto-negotiation off and one forced speed left.
    const std::vector<Case> cases = {
        {"KR on x, 10 and 1 Gb/s", KOP_DRAVO_DEVICE_X_KR, 0, dravo_setup_kr_sarvoem, 0,
         {{0, 0x420C, 0x20050700}, {0, 0x5054, 0}}, 1},
        {"KR on x, port 1", KOP_DRAVO_DEVICE_X_KR, 1, dravo_setup_kr_sarvoem, 0,
         {{0, 0x820C, 0x20050700}, {0, 0x420C, 0}}, 1},
        {"KR on a: PMD link mode KR", KOP_DRAVO_DEVICE_A_KR, 0, dravo_setup_kr_sarvoem, 0,
         {{0, 0x420C, 0x20050700}, {0, 0x5054, 0x48000000}}, 2},
        {"KX4", KOP_DRAVO_DEVICE_X_KX4, 0, dravo_setup_kx4_sarvoem, 0, {{2, 0x4C, 0xA0030000}}, 0},
        {"iXFI at 10 Gb/s", KOP_DRAVO_DEVICE_X_XFI, 0,
         [](dravo_hw* hw) { return dravo_setup_ixfi_sarvoem(hw, DRAVO_LINK_SPEED_10GB_FULL); }, 0,
         {{0, 0x420C, 0x400}, {0, 0x4B00, 0x10}, {0, 0x4634, 0x1}, {0, 0x4638, 0}, {0, 0x5520, 0x8000000E}}, 1},
        {"iXFI at 1 Gb/s, port 1", KOP_DRAVO_DEVICE_X_XFI, 1,
         [](dravo_hw* hw) { return dravo_setup_ixfi_sarvoem(hw, DRAVO_LINK_SPEED_1GB_FULL); }, 0,
         {{0, 0x820C, 0x200}, {0, 0x8B00, 0x10}, {0, 0x9520, 0x8000000E}}, 1},
        {"SFI at 1 Gb/s", KOP_DRAVO_DEVICE_A_SFP_N, 0,
         [](dravo_hw* hw) { return dravo_setup_sfi_sarvoa(hw, DRAVO_LINK_SPEED_1GB_FULL); }, 0,
         {{0, 0x5054, 0x20000000}}, 2},
        {"SFI at 10 Gb/s", KOP_DRAVO_DEVICE_A_SFP_N, 0,
         [](dravo_hw* hw) { return dravo_setup_sfi_sarvoa(hw, DRAVO_LINK_SPEED_10GB_FULL); }, 0,
         {{0, 0x5054, 0x30000000}}, 2},
        {"firmware SGMII", KOP_DRAVO_DEVICE_A_1G_T, 0,
         [](dravo_hw* hw) {
             // With this slot empty the set-up ends in DRAVO_NOT_IMPLEMENTED, after the internal
             // PHY has been written and restarted. The row therefore expects that status together
             // with the full set of registers and two restarts, and no external PHY is needed.
             hw->phy.ops.setup_link_speed = nullptr;
             return dravo_setup_sgmii_fw(hw, DRAVO_LINK_SPEED_1GB_FULL, false);
         },
         DRAVO_NOT_IMPLEMENTED, {{0, 0x420C, 0x3000}, {0, 0x42A0, 0x1}, {0, 0x5054, 0x46000000}}, 2},
        {"SGMII", KOP_DRAVO_DEVICE_A_SGMII, 0,
         [](dravo_hw* hw) {
             // Emptied for the same reason as in the firmware SGMII row. The two differ in 0x42A0:
             // the firmware set-up reduces the seeded 0x81001 to 0x1, and this one leaves all of
             // it set.
             hw->phy.ops.setup_link_speed = nullptr;
             return dravo_setup_sgmii(hw, DRAVO_LINK_SPEED_1GB_FULL, false);
         },
         DRAVO_NOT_IMPLEMENTED, {{0, 0x420C, 0x3200}, {0, 0x42A0, 0x81001}, {0, 0x5054, 0x26000000}}, 2},
        {"forced 10 Gb/s", KOP_DRAVO_DEVICE_X_KR, 0, dravo_force_kr_10g_sarvoem, 0,
         {{0, 0x420C, 0x400}, {0, 0x4010, 0xA01}, {0, 0x4E00, 0x30001}, {0, 0x4B00, 0x4}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Open(c.device));
        // Set by hand after Open(), so the adapter is initialised as it stands and just the set-up
        // under test sees the row's port number.
        Hw().bus.lan_id = c.lan_id;
        Hw().phy.autoneg_advertised = kKrAdvert;
        // What the set-ups must keep or clear: forced speed and AN bits set, a stray equaliser bit, other
        // bits of the clock and test controls.
        const uint32_t port = 0x4000u * c.lan_id;
        PokeSb(0, 0x4010 + port, 0x1);
        PokeSb(0, 0x4E00 + port, 0x1);
        PokeSb(0, 0x420C + port, 0x20000700);
        PokeSb(0, 0x4634 + port, 0x18041);
        PokeSb(0, 0x42A0 + port, 0x81001);
        PokeSb(2, 0x4C, 0x40000000);
        // These two start with the auto-negotiation bit and no forced speed. The forced 10 Gb/s
        // row must still end at 0x400, so it has to clear 0x20000000 and add the speed itself.
        if (c.device == KOP_DRAVO_DEVICE_X_KX4 || c.run == dravo_force_kr_10g_sarvoem) PokeSb(0, 0x420C + port, 0x20000000);
        EXPECT_EQ(c.run(&Hw()), c.status);
        for (const Reg& r : c.regs)
            EXPECT_EQ(Sb(r.target, r.reg), r.value) << std::hex << r.target << ":" << r.reg;
        // The count belongs to the contract: the x variant's KR set-up restarts the link once and
        // the a variant's twice, while KX4 and the forced mode must not restart it through this
        // path at all.
        EXPECT_EQ(Sideband().Restarts, c.restarts);
        TearDown();
    }
}

TEST_F(DravoSarvoEmTest, InternalPhy_SpeedsLeftAloneOrRefused) {
    // One adapter serves all the refusals in turn. The order matters: the KR and 2.5 Gb/s iXFI
    // checks need the x MAC type, which is overwritten further down.
    ASSERT_NO_FATAL_FAILURE(Open(KOP_DRAVO_DEVICE_X_KR));
    // A KR port advertising 2.5 Gb/s is left untouched.
    Hw().phy.autoneg_advertised = DRAVO_LINK_SPEED_2_5GB_FULL | DRAVO_LINK_SPEED_1GB_FULL;
    EXPECT_EQ(dravo_setup_kr_sarvoem(&Hw()), DRAVO_SUCCESS);
    EXPECT_EQ(Sideband().Transactions, 0u);
    // iXFI at 2.5 Gb/s fails before writing; iXFI is SarvoEM_x's alone.
    EXPECT_EQ(dravo_setup_ixfi_sarvoem(&Hw(), DRAVO_LINK_SPEED_2_5GB_FULL), DRAVO_ERR_LINK_SETUP);
    EXPECT_EQ(Sb(0, 0x420C), 0u);
    // Changing just the MAC type shows that iXFI is refused because of it: 10 Gb/s is a speed the
    // x variant accepts.
    Hw().mac.type = dravo_mac_SarvoEM_a;
    EXPECT_EQ(dravo_setup_ixfi_sarvoem(&Hw(), DRAVO_LINK_SPEED_10GB_FULL), DRAVO_ERR_LINK_SETUP);
    // SFI takes 1 and 10 Gb/s; 100 Mb/s must be turned down before the PMD control register is
    // written, hence the 0 expected next.
    EXPECT_EQ(dravo_setup_sfi_sarvoa(&Hw(), DRAVO_LINK_SPEED_100_FULL), DRAVO_ERR_LINK_SETUP);
    EXPECT_EQ(Sb(0, 0x5054), 0u);
}

TEST_F(DravoSarvoEmTest, InternalPhy_KX4AtTwoPointFiveOnlyForcesTheLink) {
    ASSERT_NO_FATAL_FAILURE(Open(KOP_DRAVO_DEVICE_X_KX4));
    PokeSb(2, 0x4C, 0xE0030001);
    Hw().phy.autoneg_advertised = DRAVO_LINK_SPEED_2_5GB_FULL;
    EXPECT_EQ(dravo_setup_kx4_sarvoem(&Hw()), DRAVO_SUCCESS);
    // Traced from the seed: 0xE0030001 loses bit 29, giving 0xC0030001, and gains the speed bits
    // 0x700, giving 0xC0030701. Bits 31, 30, 17, 16 and 0 read as before.
    EXPECT_EQ(Sb(2, 0x4C), 0xC0030701u);
}

TEST_F(DravoSarvoEmTest, InternalPhy_SidebandFailureIsReturned) {
    ASSERT_NO_FATAL_FAILURE(Open(KOP_DRAVO_DEVICE_A_KR, "sb_fault=error"));
    Hw().phy.autoneg_advertised = kKrAdvert;
    EXPECT_NE(dravo_setup_kr_sarvoem(&Hw()), DRAVO_SUCCESS);
    // The failed access itself is counted, so 1 means the set-up gave up at the first error and
    // did not go on to write with a value it never read.
    EXPECT_EQ(Sideband().Transactions, 1u);
}

// ---- SFP set-ups ----

TEST_F(DravoSarvoEmTest, SfpOnX_RetimerRegistersThenIxfi) {
    struct Case {
        const char* name;
        std::string keys;
        uint8_t lan_id;
        uint32_t speed;
        std::vector<std::pair<uint16_t, uint16_t>> retimer;
        uint32_t link_ctrl;  // port's 0x420C
    };
    // A port's retimer registers lie 0x1000 apart, so 0x12B0 on port 0 is 0x22B0 on port 1. The
    // module's mode is 5 for direct attach and 9 for optical. In the iXFI rows it goes to 0x1AB0
    // or 0x2AB0 while 0x12B0 or 0x22B0 gets 9; with bit 24 of mng_if_sel set it goes to 0x12B0 or
    // 0x22B0 instead. The zeros in the KR rows show that other registers stay untouched.
    const std::vector<Case> cases = {
        {"optical at 10 Gb/s", "module=sfp_sr", 0, DRAVO_LINK_SPEED_10GB_FULL,
         {{0x12AD, 0}, {0x12B0, 9}, {0x1AAD, 0}, {0x1AB0, 9}}, 0x400},
        {"direct attach at 1 Gb/s, port 1", "module=sfp_da_passive", 1, DRAVO_LINK_SPEED_1GB_FULL,
         {{0x22AD, 0}, {0x22B0, 9}, {0x2AAD, 0x8000}, {0x2AB0, 5}}, 0x200},
        {"KR towards the retimer", "module=sfp_da_passive mng_if_sel=0x1000000", 0, DRAVO_LINK_SPEED_10GB_FULL,
         {{0x12B0, 5}, {0x1AB0, 0}}, 0x20040000},
        {"KR towards the retimer, port 1", "module=sfp_sr mng_if_sel=0x1000000", 1, DRAVO_LINK_SPEED_10GB_FULL,
         {{0x22B0, 9}, {0x12B0, 0}, {0x02B0, 0}}, 0x20040000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Open(KOP_DRAVO_DEVICE_X_SFP, c.keys));
        ASSERT_EQ(Hw().phy.ops.init(&Hw()), DRAVO_SUCCESS);
        // Changed after init, so the module is identified on the adapter's own port and just the
        // link set-up runs as the row's port.
        Hw().bus.lan_id = c.lan_id;
        EXPECT_EQ(dravo_setup_mac_link(&Hw(), c.speed, 0), DRAVO_SUCCESS);
        for (const auto& [reg, value] : c.retimer) EXPECT_EQ(RetimerReg(reg), value) << std::hex << reg;
        // The internal PHY spaces its ports by 0x4000, unlike the retimer's 0x1000.
        EXPECT_EQ(Sb(0, 0x420C + 0x4000u * c.lan_id), c.link_ctrl);
        TearDown();
    }
}

TEST_F(DravoSarvoEmTest, SfpOnA_InternalPhyPmdControl) {
    struct Case {
        const char* name;
        std::string keys;
        uint32_t speed;
        int32_t status;
        uint32_t pmd;
    };
    // All rows start from 0x300000, which is bits 21 and 20. Direct attach clears both, and
    // optical clears bit 21 and leaves bit 20 set. The speed is added afterwards, so the refused
    // 2.5 Gb/s row returns an error with the module bits already changed: 0x100000. An empty cage
    // counts as success and leaves the register alone.
    const std::vector<Case> cases = {
        {"direct attach at 10 Gb/s", "module=sfp_da_passive", DRAVO_LINK_SPEED_10GB_FULL, 0, 0x30000000},
        {"optical at 1 Gb/s", "module=sfp_sr", DRAVO_LINK_SPEED_1GB_FULL, 0, 0x20100000},
        {"optical at 2.5 Gb/s", "module=sfp_sr", DRAVO_LINK_SPEED_2_5GB_FULL, DRAVO_ERR_LINK_SETUP, 0x100000},
        {"no module: untouched", "", DRAVO_LINK_SPEED_10GB_FULL, 0, 0x300000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Open(KOP_DRAVO_DEVICE_A_SFP_N, c.keys));
        // The result is ignored because init can fail with an empty cage, and that row still has
        // to reach the set-up.
        static_cast<void>(Hw().phy.ops.init(&Hw()));
        PokeSb(0, 0x5054, 0x300000);
        EXPECT_EQ(dravo_setup_mac_link_sfp_sarvoa(&Hw(), c.speed, false), c.status);
        EXPECT_EQ(Sb(0, 0x5054), c.pmd);
        TearDown();
    }
}

TEST_F(DravoSarvoEmTest, SfpOnA_ExternalPhyModeOfTheSlice) {
    struct Case {
        const char* name;
        std::string keys;
        uint16_t instance;
        int32_t status;
        uint32_t mode_reg;
        uint16_t mode;
    };
    // Bits 3 and 2 hold the mode: starting from 0xFFFF, optical keeps 0x8 and clears 0x4, giving
    // 0xFFFB, and direct attach does the reverse, giving 0xFFF7. On the four-port part instance 1
    // moves the register by 0x2000, to 0x32B0. With no MDIO address the mode stays 0xFFFF, yet the
    // internal link is checked in that row too: it is set up before the address is found invalid.
    const std::vector<Case> cases = {
        {"optical", "module=sfp_sr", 0, 0, 0x12B0, 0xFFFB},
        {"direct attach", "module=sfp_da_passive", 0, 0, 0x12B0, 0xFFF7},
        {"four-port part, second instance", "module=sfp_sr ext_phy_part=0x10", 1, 0, 0x32B0, 0xFFFB},
        {"two-port part ignores the instance", "module=sfp_sr", 1, 0, 0x12B0, 0xFFFB},
        {"no MDIO address", "module=sfp_sr mng_if_sel=0", 0, DRAVO_ERR_PHY_ADDR_INVALID, 0x12B0, 0xFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Open(KOP_DRAVO_DEVICE_A_SFP, c.keys));
        ASSERT_EQ(Hw().phy.ops.init(&Hw()), DRAVO_SUCCESS);
        Hw().bus.instance_id = c.instance;
        auto& phy = static_cast<emu::EmuDravoSfpExtPhy&>(*emu::DravoMdio(Model()).SfpExtPhy);
        // Filled with ones so that bits the set-up clears by mistake show up as well as those it
        // must clear.
        phy.Registers[c.mode_reg] = 0xFFFF;
        EXPECT_EQ(dravo_setup_mac_link(&Hw(), DRAVO_LINK_SPEED_10GB_FULL, 0), c.status);
        EXPECT_EQ(phy.Registers[c.mode_reg], c.mode);
        // The internal link runs KR towards the external PHY.
        EXPECT_EQ(Sb(0, 0x420C), 0x20040000u);
        // The PHY accesses took the firmware's PHY token (the variant's own semaphore routine).
        if (c.status == DRAVO_SUCCESS) {
            // Checked for successful rows alone: the row without an MDIO address fails before it
            // reaches the external PHY and need not have asked for the token.
            EXPECT_GT(Adapter().Sync.Commands[DRAVO_HI_CMD_PHY_TOKEN], 0u);
        }
        EXPECT_EQ(Adapter().SwFwSync, 0u);
        TearDown();
    }
}

TEST_F(DravoSarvoEmTest, SupportedModules_LinearPassiveOthersRejected) {
    ASSERT_NO_FATAL_FAILURE(Open(KOP_DRAVO_DEVICE_A_SFP_N));
    struct Case {
        uint32_t sfp;
        int32_t status;
        bool linear;
    };
    // An absent module has a status of its own, -20, apart from the -19 given to types that are
    // refused, so callers can tell an empty cage from a wrong module. Passive direct attach is the
    // one kind here that reports linear.
    const std::vector<Case> cases = {
        {dravo_sfp_da_passive_0, 0, true},  {dravo_sfp_da_passive_1, 0, true}, {dravo_sfp_sr_lr_0, 0, false},
        {dravo_sfp_da_active_1, 0, false},  {dravo_sfp_1g_lx_1, 0, false},     {dravo_sfp_1g_t_0, -19, false},
        {dravo_sfp_er_1, -19, false},       {dravo_sfp_unknown, -19, false},   {dravo_sfp_not_present, -20, false},
    };
    for (const Case& c : cases) {
        Hw().phy.sfp_type = c.sfp;
        // Reset for each row, so a refused type passes whether the call writes false or leaves the
        // flag alone.
        bool linear = false;
        EXPECT_EQ(dravo_supported_sfp_modules_Sarvoem(&Hw(), &linear), c.status) << c.sfp;
        EXPECT_EQ(linear, c.linear) << c.sfp;
    }
}

// ---- flow control ----

TEST_F(DravoSarvoEmTest, SetupFc_KrPauseBitsByMode) {
    struct Case {
        uint16_t device;
        uint32_t mode;
        bool strict;
        int32_t status;
        uint32_t an_cntl;
        bool disabled;
        uint32_t stored_mode;
        const char* keys = "";
    };
    // Bits 29 and 28 carry the pause settings, and all rows start with both set. None clears both,
    // transmit alone keeps bit 29, and receive alone needs both, just like full. Strict mode
    // therefore refuses receive alone, and a refused row keeps the seeded register and leaves
    // flow-control auto-negotiation enabled. Default is stored back as full. XFI and KX4 end with
    // the same register value and differ in whether that auto-negotiation is disabled.
    const std::vector<Case> cases = {
        {KOP_DRAVO_DEVICE_X_KR, DRAVO_FC_NONE, false, 0, 0x2, true, DRAVO_FC_NONE},
        {KOP_DRAVO_DEVICE_X_KR, DRAVO_FC_TX_PAUSE, false, 0, 0x20000002, true, DRAVO_FC_TX_PAUSE},
        {KOP_DRAVO_DEVICE_X_KR, DRAVO_FC_RX_PAUSE, false, 0, 0x30000002, true, DRAVO_FC_RX_PAUSE},
        {KOP_DRAVO_DEVICE_A_KR_L, DRAVO_FC_DEFAULT, false, 0, 0x30000002, true, DRAVO_FC_FULL},
        {KOP_DRAVO_DEVICE_X_KR, DRAVO_FC_RX_PAUSE, true, DRAVO_ERR_INVALID_LINK_SETTINGS, 0x30000002, false,
         DRAVO_FC_RX_PAUSE},
        {KOP_DRAVO_DEVICE_X_KR, 5, false, DRAVO_ERR_CONFIG, 0x30000002, false, 5},
        {KOP_DRAVO_DEVICE_X_XFI, DRAVO_FC_FULL, false, 0, 0x30000002, true, DRAVO_FC_FULL},
        {KOP_DRAVO_DEVICE_X_KX4, DRAVO_FC_FULL, false, 0, 0x30000002, false, DRAVO_FC_FULL},
        // A failed read of the auto-negotiation control returns at once: flow-control
        // auto-negotiation stays enabled.
        {KOP_DRAVO_DEVICE_A_KR, DRAVO_FC_FULL, false, DRAVO_ERR_PHY, 0x30000002, false, DRAVO_FC_FULL,
         "sb_fault=error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.device << " mode " << c.mode << " " << c.keys);
        ASSERT_NO_FATAL_FAILURE(Open(c.device, c.keys));
        PokeSb(0, 0x422C, 0x30000002);  // bit 1 is not a pause bit
        Hw().fc.requested_mode = c.mode;
        Hw().fc.strict_ieee = c.strict;
        // Called directly rather than through the slot, so that designs whose slot holds another
        // routine can be run through this one as well.
        EXPECT_EQ(dravo_setup_fc_Sarvoem(&Hw()), c.status);
        EXPECT_EQ(Sb(0, 0x422C), c.an_cntl);
        EXPECT_EQ(Hw().fc.disable_fc_autoneg, c.disabled);
        EXPECT_EQ(Hw().fc.requested_mode, c.stored_mode);
        TearDown();
    }
}

TEST_F(DravoSarvoEmTest, SetupFc_SarvoEmABackplaneRestartsAutoneg) {
    struct Case {
        uint32_t mode;
        int32_t status;
        uint32_t an_cntl;
        uint32_t restarts;
    };
    // From 0x10000001, transmit pause clears bit 28 and sets bit 29, giving 0x20000001, with bit 0
    // kept throughout. An unknown mode must fail before the write and before the restart: its
    // register is unchanged and its restart count is 0.
    const std::vector<Case> cases = {
        {DRAVO_FC_NONE, 0, 0x1, 2},
        {DRAVO_FC_TX_PAUSE, 0, 0x20000001, 2},
        {DRAVO_FC_DEFAULT, 0, 0x30000001, 2},
        {7, DRAVO_ERR_CONFIG, 0x10000001, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_NO_FATAL_FAILURE(Open(KOP_DRAVO_DEVICE_A_KR));
        PokeSb(0, 0x422C, 0x10000001);
        Hw().fc.requested_mode = c.mode;
        EXPECT_EQ(dravo_setup_fc(&Hw()), c.status);
        EXPECT_EQ(Sb(0, 0x422C), c.an_cntl);
        EXPECT_EQ(Sideband().Restarts, c.restarts);
        if (c.mode == DRAVO_FC_DEFAULT) {
            // Default must be replaced by the mode it resolves to, because later code reads the
            // stored request.
            EXPECT_EQ(Hw().fc.requested_mode, DRAVO_FC_FULL);
        }
        TearDown();
    }
}

TEST_F(DravoSarvoEmTest, FcAutoneg_BackplaneNegotiatesOrFallsBack) {
    struct Case {
        const char* name;
        std::string keys;
        bool disabled;
        bool an_complete;
        uint32_t partner;
        bool done;
        uint32_t current;
    };
    // This port advertises both pause bits. A partner with 0x400 gives full pause; one with just
    // 0x800 gives receive pause. In the other four rows nothing is negotiated, so the requested
    // mode, full, is taken over and autoneg_done must be false.
    const std::vector<Case> cases = {
        {"both symmetric", "", false, true, 0x400, true, DRAVO_FC_FULL},
        {"partner asymmetric only", "", false, true, 0x800, true, DRAVO_FC_RX_PAUSE},
        {"partner none", "", false, true, 0, false, DRAVO_FC_FULL},
        {"autoneg incomplete", "", false, false, 0x400, false, DRAVO_FC_FULL},
        {"link down", "links=0", false, true, 0x400, false, DRAVO_FC_FULL},
        {"flow-control autoneg disabled", "", true, true, 0x400, false, DRAVO_FC_FULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The link down row ends up with links given twice, and relies on the later setting
        // winning over the link-up default in front of it.
        ASSERT_NO_FATAL_FAILURE(Open(KOP_DRAVO_DEVICE_A_KR, "links=0x40000000 " + c.keys));
        Hw().fc.requested_mode = DRAVO_FC_FULL;
        // The current mode and the done flag start at values the fallback has to change, none and
        // true, so a routine that returned early without touching them would fail the checks.
        Hw().fc.current_mode = DRAVO_FC_NONE;
        Hw().fc.disable_fc_autoneg = c.disabled;
        Hw().fc.autoneg_done = true;
        PokeSb(0, 0x422C, 0x30000000);
        PokeSb(0, 0x4200, c.an_complete ? 0x10000000 : 0);
        PokeSb(0, 0x436C, c.partner);
        Hw().mac.ops.fc_autoneg(&Hw());
        EXPECT_EQ(Hw().fc.autoneg_done, c.done);
        EXPECT_EQ(Hw().fc.current_mode, c.current);
        TearDown();
    }
}

TEST_F(DravoSarvoEmTest, FcAutoneg_FibreTakesTheRequestedMode) {
    // On fibre there is no pause exchange to read: the requested mode is taken as it is, and the
    // count of 0 sideband transactions shows that the internal PHY is not consulted.
    ASSERT_NO_FATAL_FAILURE(Open(KOP_DRAVO_DEVICE_A_SFP_N));
    Hw().fc.requested_mode = DRAVO_FC_TX_PAUSE;
    Hw().fc.autoneg_done = true;
    Hw().mac.ops.fc_autoneg(&Hw());
    EXPECT_FALSE(Hw().fc.autoneg_done);
    EXPECT_EQ(Hw().fc.current_mode, DRAVO_FC_TX_PAUSE);
    EXPECT_EQ(Sideband().Transactions, 0u);
}

// ---- the retimer behind the port expander ----

TEST_F(DravoSarvoEmTest, Retimer_TwoPortsShareOneReset) {
    ASSERT_NO_FATAL_FAILURE(Open(KOP_DRAVO_DEVICE_X_SFP));
    // PHY init has not run, so the test supplies the mask that init gives fibre designs. The
    // semaphores in it guard the bus that both ports use to reach the retimer.
    Hw().phy.phy_semaphore_mask = 0x1806;
    dravo_check_cs4227(&Hw());
    EXPECT_EQ(Retimer().Resets, 1u);
    EXPECT_EQ(RetimerReg(0x2), 0x5AA5);
    // The other port finds the ready marker and leaves the retimer alone.
    dravo_hw other = Hw();
    other.bus.lan_id = 1;
    const uint64_t before = Now();
    dravo_check_cs4227(&other);
    EXPECT_EQ(Retimer().Resets, 1u);
    // A reset takes at least 450 ms, so staying under 100 ms shows that the second port neither
    // reset the retimer nor waited for a reset.
    EXPECT_EQ(Now() - before < 100 * kMs, true);
    EXPECT_EQ(Adapter().SwFwSync, 0u);
}

TEST_F(DravoSarvoEmTest, Retimer_ScratchValueDecides) {
    struct Case {
        const char* name;
        std::string keys;
        uint32_t resets;
        uint16_t scratch;
        uint64_t min_ms, max_ms;  // virtual time taken
    };
    // The lower bounds are sums of waits: a reset that stays in progress costs 15 * 30 + 450 + 10
    // = 910 ms, and one that never completes costs 450 + 15 * 30 = 900 ms. The marker is written
    // just after a good reset, so the two failing rows end with 0 in the scratch register and the
    // next check will try again.
    const std::vector<Case> cases = {
        {"ready: never reset", "retimer_scratch=0x5AA5", 0, 0x5AA5, 10, 20},
        // 15 passes of 30 ms, then the reset (450 ms and the status polls) and the marker pause.
        {"reset in progress that never ends", "retimer_scratch=0x1357", 1, 0x5AA5, 15 * 30 + 450 + 10, 1200},
        {"other value: reset at once", "retimer_scratch=0x1234", 1, 0x5AA5, 450 + 10, 700},
        {"reset never completes: no marker", "retimer_reset=never", 1, 0, 450 + 15 * 30, 1000},
        {"EEPROM not loaded: no marker", "retimer_eeprom=unloaded", 1, 0, 450, 700},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Open(KOP_DRAVO_DEVICE_X_SFP, c.keys));
        Hw().phy.phy_semaphore_mask = 0x1806;
        const uint64_t before = Now();
        dravo_check_cs4227(&Hw());
        const uint64_t taken = Now() - before;
        EXPECT_EQ(Retimer().Resets, c.resets);
        EXPECT_EQ(RetimerReg(0x2), c.scratch);
        EXPECT_GE(taken, c.min_ms * kMs);
        EXPECT_LE(taken, c.max_ms * kMs);
        // The semaphore has to be given back on the failing paths too, or the other port could
        // never reach the retimer.
        EXPECT_EQ(Adapter().SwFwSync, 0u);
        TearDown();
    }
}

TEST_F(DravoSarvoEmTest, Retimer_ResetThatNeverCompletesGivesMinusThree) {
    ASSERT_NO_FATAL_FAILURE(Open(KOP_DRAVO_DEVICE_X_SFP, "retimer_reset=never"));
    DebugLogCapture log;
    log.Start(Host->host(), DRAVO_DEBUG_MESSAGE);
    // Called without any semaphore, which works because this is port 0; port 1 needs the steering
    // shown in the last test.
    EXPECT_EQ(dravo_reset_cs4227(&Hw()), DRAVO_ERR_PHY);
    EXPECT_TRUE(HasLine(Lines(log), "CS4227 reset did not complete."));
    // The pin was pulsed once and left released.
    auto& expander = *emu::DravoSarvoEm(Model())->Expander;
    // Bit 1 belongs to the reset pin in both bytes. It must read 1 in byte 1 and 0 in byte 3 even
    // after a failed reset, so that the retimer is not left held in reset.
    EXPECT_EQ(expander.Bytes[1] & 0x2, 0x2);
    EXPECT_EQ(expander.Bytes[3] & 0x2, 0);
}

// Port 1 reaches the shared bus only while its semaphore routine steers SDP bit 1 to it.
TEST_F(DravoSarvoEmTest, Retimer_PortOneNeedsTheI2cSteering) {
    // The swap makes the opened adapter port 1 from initialisation on, and the assertion below
    // makes sure of it, since on port 0 the final reads would succeed.
    ASSERT_NO_FATAL_FAILURE(Open(KOP_DRAVO_DEVICE_X_SFP, "lan_swap=1"));
    ASSERT_EQ(Hw().bus.lan_id, 1);
    Hw().phy.phy_semaphore_mask = 0x1806;
    dravo_check_cs4227(&Hw());
    EXPECT_EQ(RetimerReg(0x2), 0x5AA5);
    EXPECT_EQ(Model().Peek(DRAVO_ESDP) & DRAVO_ESDP_SDP1, 0u);  // given back with the semaphore
    // Without the steering the shared devices do not answer port 1.
    uint16_t value = 0;
    // These reads go straight to the devices without taking the semaphore, so SDP bit 1 is not
    // steered and both the retimer and the port expander must fail to answer. Code for port 1
    // therefore has to hold the semaphore around such accesses.
    EXPECT_NE(dravo_read_cs4227(&Hw(), 0x2, &value), DRAVO_SUCCESS);
    uint8_t byte = 0;
    EXPECT_NE(dravo_read_pe(&Hw(), 1, &byte), DRAVO_SUCCESS);
}

}  // namespace dravo_sarvoem_test
