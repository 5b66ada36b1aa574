// The copper ports of the embedded Sarvo variants against the emulated adapters: the external
// 10GBASE-T PHY (the Aquantia-family model on MDIO) with its alarms, over-temperature shutdown, reset,
// internal link, low-power link-up and LEDs; the firmware-managed PHY of the a-1G-T design behind the
// firmware's activity command with its identification, link set-up, reset, over-temperature check,
// EEE and flow-control results; and EEE of a backplane variant through the internal PHY.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_api.h"
#include "../adapters/module3/dravo_common_fc.h"
#include "../adapters/module3/dravo_common_led.h"
#include "../adapters/module3/dravo_osdep.h"
#include "../adapters/module3/dravo_phy.h"
#include "../adapters/module3/dravo_sarvo_mac.h"
#include "../adapters/module3/dravo_sarvoem.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravophy.h"
#include "devices/dravo/dravosarvoem.h"
#include "devices/dravo/dravostate.h"
#include "devices/emuphy_aq.h"
#include "kopdeviceids.h"
#include "support/dravoadapter.h"

namespace dravo_sarvoem_phy_test {

namespace {

constexpr uint64_t kUs = 1'000;
constexpr uint64_t kMs = 1'000'000;
// The MMD device number goes in the upper half and the register in the lower 16 bits, so register
// 0xC800 of device 7 is key 0x7C800. A register above 0xFFFF would run into the device number.
constexpr uint32_t Key(uint32_t device, uint32_t reg) { return device << 16 | reg; }
// The tests rely on these bits: 0x0800 of kPowerDown for powered off, 0x0004 of kLinkStatus for
// link up, 0x8000 of kPartner for a partner offering 1 Gb/s, 0x1000 of k10GAdvert and 0x8000 of
// k1GAdvert for the PHY's own offers. In kVendorStatus 0x7 is 10 Gb/s and 0x5 is 1 Gb/s.
constexpr uint32_t kPowerDown = Key(30, 0), kLinkStatus = Key(7, 1), kVendorStatus = Key(7, 0xC800),
                   kPartner = Key(7, 0xE820), k10GAdvert = Key(7, 0x20), k1GAdvert = Key(7, 0xC400);
constexpr uint64_t kLinkControl = DRAVO_KRM_LINK_CTRL;  // sideband target 0, LAN port 0

// Tests that loop over cases open an adapter per case and call TearDown themselves at the end of
// the round. Googletest calls TearDown once more after the body, so it has to tolerate an adapter
// that is already closed.
class DravoSarvoEmPhyTest : public DravoAdapterTest {
protected:
    // Brings the driver up as far as the EEPROM parameters and leaves phy.ops.init to the caller,
    // so a test can still change registers that the PHY initialisation looks at.
    // dravo_init_shared_code has to come first because set_lan_id is called through the operation
    // table.
    void Open(uint16_t device, const std::string& keys = "") {
        OpenDravo({.Keys = keys, .DeviceId = device});
        ASSERT_EQ(dravo_init_shared_code(&Hw()), DRAVO_SUCCESS);
        Hw().mac.ops.set_lan_id(&Hw());
        ASSERT_EQ(dravo_init_eeprom_params(&Hw()), DRAVO_SUCCESS);
    }
    // A 10GBASE-T design with its own Aquantia-family PHY at MDIO address 0, its PHY operations set up.
    void OpenTenGigT(uint16_t device, const std::string& keys = "") {
        // An ASSERT inside a helper returns from that helper alone. The wrapper turns a failed
        // Open into a return here, and callers wrap this method in the same way.
        ASSERT_NO_FATAL_FAILURE(Open(device, keys));
        // Fetched again after each open so that Aq belongs to the current model. A pointer kept
        // from an earlier round would hold that PHY alive, and registers written through it would
        // not reach the driver under test.
        Aq = emu::DravoMdio(Model()).AquantiaPhy;
        ASSERT_NE(Aq, nullptr);
        const uint32_t id = device == KOP_DRAVO_DEVICE_X_10G_T ? 0x01540240 : 0x01540250;
        // Register 1.2 holds the upper half of the identifier and 1.3 the lower: 0x0154 and 0x0240
        // give 0x01540240. The first half is widened to uint32_t before the shift so that the
        // shift is not done in signed int.
        EXPECT_EQ(uint32_t{AqReg(Key(1, 2))} << 16 | AqReg(Key(1, 3)), id);
        ASSERT_EQ(Hw().phy.ops.init(&Hw()), DRAVO_SUCCESS);
        ASSERT_EQ(Hw().phy.type, dravo_phy_ext_t);
    }
    // A register without an entry reads as 0 and is not created by the lookup, so a check leaves
    // the model as it was. Aq must be set, which OpenTenGigT does and Open does not.
    uint16_t AqReg(uint32_t key) {
        auto it = Aq->Registers.find(key);
        return it == Aq->Registers.end() ? 0 : it->second;
    }
    // A sideband register that was never written reads as 0. Several tests use that as the sign
    // that the driver left the internal link alone.
    uint32_t Sb(uint64_t key) {
        auto it = emu::DravoSideband(Model()).Registers.find(key);
        return it == emu::DravoSideband(Model()).Registers.end() ? 0 : it->second;
    }
    emu::EmuDravoFwPhy& FwPhy() { return emu::DravoFwPhy(Model()); }
    // Counts the activity commands sent since the adapter was opened, including those from
    // phy.ops.init. A test that runs the init first has to compare against a count taken
    // afterwards.
    uint32_t FwCommands() { return Adapter().Sync.Commands[DRAVO_HI_CMD_FW_PHY_ACTIVITY]; }

    std::shared_ptr<emu::EmuAquantiaPhy> Aq;
};

}  // namespace

// ---- external 10GBASE-T PHY ----

// The alarm reading: an over-temperature alarm (or the fault message that says so) powers the PHY
// off and gives -26; a link status change is reported; reading clears what was latched.
TEST_F(DravoSarvoEmPhyTest, ExtAlarms_OverTemperaturePowersOffAndLinkChangeIsReported) {
    // global_alarm is placed in 30.0xCC00, fault_message in 30.0xC850 and vendor_alarm in
    // 7.0xCC01; status and lsc are what the first reading must give.
    struct Case {
        const char* name;
        uint16_t device;
        uint16_t global_alarm;
        uint16_t fault_message;
        uint16_t vendor_alarm;
        int32_t status;
        bool lsc;
    };
    // Alarm bit 0x4000 means high temperature by itself. Bit 0x0010 only says that there is a
    // fault, and the message decides: 0x8007 is over temperature, while 0x8001 leaves the PHY
    // powered and the call successful.
    const std::vector<Case> cases = {
        {"nothing pending", KOP_DRAVO_DEVICE_X_10G_T, 0, 0, 0, DRAVO_SUCCESS, false},
        {"high temperature", KOP_DRAVO_DEVICE_X_10G_T, 0x4000, 0, 0, DRAVO_ERR_OVERTEMP, false},
        {"high temperature through the token", KOP_DRAVO_DEVICE_A_10G_T, 0x4000, 0, 0, DRAVO_ERR_OVERTEMP, false},
        {"fault message 0x8007 alone", KOP_DRAVO_DEVICE_X_10G_T, 0x0010, 0x8007, 0, DRAVO_ERR_OVERTEMP, false},
        {"another fault", KOP_DRAVO_DEVICE_X_10G_T, 0x0010, 0x8001, 0, DRAVO_SUCCESS, false},
        {"link status change", KOP_DRAVO_DEVICE_X_10G_T, 0, 0, 0x0001, DRAVO_SUCCESS, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(OpenTenGigT(c.device));
        if (c.global_alarm != 0) Aq->Registers[Key(30, 0xCC00)] = c.global_alarm;
        Aq->Registers[Key(30, 0xC850)] = c.fault_message;
        if (c.vendor_alarm != 0) Aq->Registers[Key(7, 0xCC01)] = c.vendor_alarm;
        // Starts as the opposite of the expected value, so the check fails if the call leaves lsc
        // unwritten, whichever way the case goes.
        bool lsc = !c.lsc;
        EXPECT_EQ(dravo_get_lasi_ext_t_sarvoem(&Hw(), &lsc), c.status);
        EXPECT_EQ(lsc, c.lsc);
        EXPECT_EQ((AqReg(kPowerDown) & 0x0800) != 0, c.status == DRAVO_ERR_OVERTEMP);
        // Read once, the alarms are gone.
        EXPECT_EQ(dravo_get_lasi_ext_t_sarvoem(&Hw(), &lsc), DRAVO_SUCCESS);
        EXPECT_FALSE(lsc);
        // The software/firmware semaphore and the PHY token must both be given back, on the
        // over-temperature path as well, or the next PHY access would find them held.
        EXPECT_EQ(Adapter().SwFwSync, 0u);
        EXPECT_EQ(Adapter().Sync.TokenHolder, -1);
        TearDown();
    }
}

// The alarm handling: a link change makes the internal link follow the PHY's speed; over
// temperature is returned without touching the internal PHY.
TEST_F(DravoSarvoEmPhyTest, ExtHandleLasi_LinkChangeSetsTheInternalLinkOverTemperatureStops) {
    ASSERT_NO_FATAL_FAILURE(OpenTenGigT(KOP_DRAVO_DEVICE_X_10G_T));
    // Link up at 1 Gb/s with the link-change alarm pending: the handler has to read the alarm
    // first and then take the speed from the vendor status.
    Aq->Registers[kLinkStatus] = 0x0004;
    Aq->Registers[kVendorStatus] = 0x0005;  // 1 Gb/s
    Aq->Registers[Key(7, 0xCC01)] = 0x0001;
    EXPECT_EQ(dravo_handle_lasi(&Hw()), DRAVO_SUCCESS);
    EXPECT_EQ(Sb(kLinkControl) & DRAVO_KRM_LINK_FORCE_SPEED_MASK, DRAVO_KRM_LINK_FORCE_1G);

    // Drops the 1 Gb/s setting left by the first half. Without this the final check for 0 would
    // see the old value and could not show that the internal link was left alone.
    emu::DravoSideband(Model()).Registers.clear();
    Aq->SetOverTemperature();
    // A link change is pending together with the over-temperature alarm, so the test also shows
    // that over temperature takes precedence.
    Aq->Registers[Key(7, 0xCC01)] = 0x0001;
    EXPECT_EQ(dravo_handle_lasi(&Hw()), DRAVO_ERR_OVERTEMP);
    EXPECT_EQ(Sb(kLinkControl), 0u);
}

// The internal link: a forced link at the speed the PHY negotiated, or KR towards it.
TEST_F(DravoSarvoEmPhyTest, ExtInternalLink_FollowsTheNegotiatedSpeed) {
    struct Case {
        const char* name;
        std::string keys;
        uint16_t link;
        uint16_t vendor;
        int32_t status;
        uint32_t link_control;  // bits 8-10, 16, 18, 29
    };
    // Limits the comparison to the forced speed, the KX and KR abilities and the auto-negotiation
    // enable; other bits the driver may set in the register are not judged.
    constexpr uint32_t kMask = DRAVO_KRM_LINK_FORCE_SPEED_MASK | DRAVO_KRM_LINK_CAP_KX | DRAVO_KRM_LINK_CAP_KR |
                               DRAVO_KRM_LINK_AN_ENABLE;
    // With the link up, vendor status 0x7 forces 10 Gb/s, 0x5 forces 1 Gb/s, and 0x3 is refused
    // with the register untouched. A link that is down is a success that forces nothing. The
    // mng_if_sel row selects KR instead, which is set up even though the PHY reports no link.
    const std::vector<Case> cases = {
        {"10 Gb/s", "", 0x4, 0x7, DRAVO_SUCCESS, DRAVO_KRM_LINK_FORCE_10G},
        {"1 Gb/s", "", 0x4, 0x5, DRAVO_SUCCESS, DRAVO_KRM_LINK_FORCE_1G},
        {"another speed", "", 0x4, 0x3, DRAVO_ERR_INVALID_LINK_SETTINGS, 0},
        {"link down", "", 0x0, 0x7, DRAVO_SUCCESS, 0},
        {"KR towards the PHY", "mng_if_sel=0x1000000", 0x0, 0x0, DRAVO_SUCCESS,
         DRAVO_KRM_LINK_CAP_KX | DRAVO_KRM_LINK_CAP_KR | DRAVO_KRM_LINK_AN_ENABLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(OpenTenGigT(KOP_DRAVO_DEVICE_X_10G_T, c.keys));
        Aq->Registers[kLinkStatus] = c.link;
        Aq->Registers[kVendorStatus] = c.vendor;
        EXPECT_EQ(dravo_setup_internal_phy(&Hw()), c.status);
        EXPECT_EQ(Sb(kLinkControl) & kMask, c.link_control);
        TearDown();
    }
}

// The alarm enables (not the link-change enable on SarvoEM_a) and the PHY reset with its 100 ms polls.
TEST_F(DravoSarvoEmPhyTest, ExtReset_ResetsThePhyThenEnablesTheAlarms) {
    for (const uint16_t device : {KOP_DRAVO_DEVICE_X_10G_T, KOP_DRAVO_DEVICE_A_10G_T}) {
        SCOPED_TRACE(device);
        ASSERT_NO_FATAL_FAILURE(OpenTenGigT(device));
        const uint64_t start = Now();
        EXPECT_EQ(dravo_reset_phy(&Hw()), DRAVO_SUCCESS);
        EXPECT_EQ(Aq->XsResets, 1u);
        // The emulated clock counts nanoseconds, so this asks for at least one full 100 ms wait
        // before the reset is taken as finished.
        EXPECT_GE(Now() - start, 100 * kMs);
        EXPECT_EQ(AqReg(Key(7, 0xD401)) & 0x1, device == KOP_DRAVO_DEVICE_X_10G_T ? 1u : 0u);
        // 0x4010 is 0x4000 | 0x0010, the same two bits that the alarm test raises in 30.0xCC00 for
        // high temperature and for a fault with a message.
        EXPECT_EQ(AqReg(Key(30, 0xD400)), 0x4010u);
        EXPECT_EQ(AqReg(Key(30, 0xFF01)), 0x1004u);
        EXPECT_EQ(AqReg(Key(30, 0xFF00)), 0x0001u);
        EXPECT_EQ(Adapter().SwFwSync, 0u);
        TearDown();
    }
}

// The MAC reset starts a PHY that reports a start (1.0xCC02) by clearing 30.0xC479 bit 15.
TEST_F(DravoSarvoEmPhyTest, ExtMacReset_StartsTheExternalPhy) {
    ASSERT_NO_FATAL_FAILURE(OpenTenGigT(KOP_DRAVO_DEVICE_X_10G_T, "links=0"));
    // Bit 0 is set beside bit 15 to show that the driver changes the register by
    // read-modify-write: 0x8001 must become 0x0001, not 0.
    Aq->Registers[Key(30, 0xC479)] = 0x8001;
    Aq->Registers[Key(1, 0xCC02)] = 0x0002;
    EXPECT_EQ(dravo_reset_hw(&Hw()), DRAVO_SUCCESS);
    EXPECT_EQ(AqReg(Key(30, 0xC479)), 0x0001u);
    EXPECT_EQ(Aq->XsResets, 1u);
}

// The MAC's link register is given the same value in both rounds and only bit 0x0004 of the PHY's
// link status changes, so a reported link that follows it must come from the PHY. The call itself
// succeeds with the link down too.
TEST_F(DravoSarvoEmPhyTest, ExtCheckLink_PhyLinkBitDecides) {
    for (const uint16_t link : {uint16_t{0x4}, uint16_t{0x0}}) {
        ASSERT_NO_FATAL_FAILURE(OpenTenGigT(KOP_DRAVO_DEVICE_X_10G_T, "links=0x40000080"));
        Aq->Registers[kLinkStatus] = link;
        uint32_t speed = 0;
        // Begins with the wrong answer so that a call which never writes the result is noticed.
        bool up = link == 0;
        EXPECT_EQ(Hw().mac.ops.check_link(&Hw(), &speed, &up, false), DRAVO_SUCCESS);
        EXPECT_EQ(up, link != 0);
        TearDown();
    }
}

// Low-power link-up: the lowest speed both ends allow, or the PHY powered off.
TEST_F(DravoSarvoEmPhyTest, ExtLplu_LowestCommonSpeedOrPowerOff) {
    struct Case {
        const char* name;
        uint16_t word;  // EEPROM word 0x38
        uint16_t link;
        uint16_t partner;
        uint16_t vendor;
        bool wol;
        uint32_t lan_id;
        bool power_off;
        uint32_t forced;  // the internal link's forced speed set up; 0: none
    };
    // Bit 0x8 of the word allows low-power link-up, 0x40 forbids 10 Gb/s on port 0 and 0x100
    // forbids it on port 1, so 0x108 still lets port 0 use 10 Gb/s. A partner value of 0x8000
    // makes 1 Gb/s the lowest common speed; 0 leaves 10 Gb/s. If the chosen speed is already
    // running, as with vendor status 0x5 or 0x6 in the last two rows, nothing is set up and the
    // PHY stays on.
    const std::vector<Case> cases = {
        {"link down", 0x8, 0x0, 0x8000, 0, true, 0, true, 0},
        {"not allowed", 0x0, 0x4, 0x8000, 0, true, 0, true, 0},
        {"no wake-up, no manageability", 0x8, 0x4, 0x8000, 0, false, 0, true, 0},
        {"partner offers 1 Gb/s though 10 Gb/s is forbidden", 0x48, 0x4, 0x8000, 0x7, true, 0, false,
         DRAVO_KRM_LINK_FORCE_1G},
        {"10 Gb/s forbidden", 0x48, 0x4, 0x0, 0x5, true, 0, true, 0},
        {"10 Gb/s forbidden on port 1", 0x108, 0x4, 0x0, 0x5, true, 1, true, 0},
        {"10 Gb/s", 0x108, 0x4, 0x0, 0x5, true, 0, false, DRAVO_KRM_LINK_FORCE_10G},
        {"already at 1 Gb/s", 0x8, 0x4, 0x8000, 0x5, true, 0, false, 0},
        {"already at 10 Gb/s", 0x8, 0x4, 0x0, 0x6, true, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(OpenTenGigT(KOP_DRAVO_DEVICE_X_10G_T));
        ASSERT_NE(Hw().phy.ops.enter_lplu, nullptr);
        // Written after the PHY initialisation has run, so the later check of ctrl_word_3 proves
        // that entering low-power link-up reads the word from the EEPROM itself.
        Adapter().SetWord(DRAVO_EEPROM_CTRL_WORD_3, c.word);
        Hw().wol_enabled = c.wol;
        // Sets the port by hand on an adapter opened as port 0; the row for port 1 thus depends on
        // the code reading lan_id at the time of the call.
        Hw().bus.lan_id = static_cast<uint8_t>(c.lan_id);
        Hw().phy.autoneg_advertised = DRAVO_LINK_SPEED_10GB_FULL | DRAVO_LINK_SPEED_1GB_FULL;
        Aq->Registers[kLinkStatus] = c.link;
        Aq->Registers[kPartner] = c.partner;
        Aq->Registers[kVendorStatus] = c.vendor;
        // Both speeds advertised, as the normal link set-up leaves them.
        Aq->Registers[k10GAdvert] = 0x1000;
        Aq->Registers[k1GAdvert] = 0x8000;
        EXPECT_EQ(dravo_enter_lplu(&Hw()), DRAVO_SUCCESS);
        EXPECT_EQ(Hw().eeprom.ctrl_word_3, c.word);
        EXPECT_EQ((AqReg(kPowerDown) & 0x0800) != 0, c.power_off);
        // The link control of the second port lies one stride above that of the first.
        const uint64_t port = c.lan_id != 0 ? DRAVO_KRM_PORT_STRIDE : 0;
        EXPECT_EQ(Sb(kLinkControl + port) & DRAVO_KRM_LINK_FORCE_SPEED_MASK, c.forced);
        // A low-power link advertises only its own speed; otherwise the advertisement is left.
        EXPECT_EQ(AqReg(k10GAdvert) & 0x1000, c.forced != DRAVO_KRM_LINK_FORCE_1G ? 0x1000 : 0);
        EXPECT_EQ(AqReg(k1GAdvert) & 0x8000, c.forced != DRAVO_KRM_LINK_FORCE_10G ? 0x8000 : 0);
        // The driver's own list of advertised speeds must come back unchanged, otherwise the next
        // normal link set-up would offer only the low-power speed.
        EXPECT_EQ(Hw().phy.autoneg_advertised, DRAVO_LINK_SPEED_10GB_FULL | DRAVO_LINK_SPEED_1GB_FULL);
        TearDown();
    }
}

// The PHY initialisation chooses enter_lplu, so the control register has to be set before it runs.
// That is why the test uses Open and calls the init itself instead of using OpenTenGigT.
TEST_F(DravoSarvoEmPhyTest, ExtLplu_NotOnSarvoEmXWhenOwnedElsewhere) {
    ASSERT_NO_FATAL_FAILURE(Open(KOP_DRAVO_DEVICE_X_10G_T, "phy_id=0x01540240"));
    Model().Poke(DRAVO_SARVOEM_LPLU_CTRL, 0x40);
    ASSERT_EQ(Hw().phy.ops.init(&Hw()), DRAVO_SUCCESS);
    EXPECT_NE(Hw().phy.ops.enter_lplu, dravo_enter_lplu_t_sarvoem);
    // Called directly because the operation table does not hold it here; it must still return
    // success when low-power link-up belongs to another owner.
    EXPECT_EQ(dravo_enter_lplu_t_sarvoem(&Hw()), DRAVO_SUCCESS);
}

// The LEDs of the 10GBASE-T designs: the PHY's LED control and the MAC's LED both follow.
TEST_F(DravoSarvoEmPhyTest, ExtLeds_PhyForceBitAndMacLed) {
    for (const uint16_t device : {KOP_DRAVO_DEVICE_X_10G_T, KOP_DRAVO_DEVICE_A_10G_T}) {
        SCOPED_TRACE(device);
        ASSERT_NO_FATAL_FAILURE(OpenTenGigT(device));
        // The low bits are preset to show that they survive: LED on adds bit 8, giving 0x0103, and
        // LED off takes only that bit away again.
        Aq->Registers[Key(30, 0xC432)] = 0x0003;
        ASSERT_EQ(Hw().mac.ops.led_on, dravo_led_on_t_Sarvoem);
        EXPECT_EQ(dravo_led_on(&Hw(), 2), DRAVO_SUCCESS);
        EXPECT_EQ(AqReg(Key(30, 0xC432)), 0x0103u);
        // Each LED has eight bits in LEDCTL, so the mode of LED 2 starts at bit 16.
        EXPECT_EQ((Model().Peek(DRAVO_LEDCTL) >> 16) & DRAVO_LED_MODE_MASK, DRAVO_LED_ON);
        EXPECT_EQ(dravo_led_off(&Hw(), 2), DRAVO_SUCCESS);
        EXPECT_EQ(AqReg(Key(30, 0xC432)), 0x0003u);
        EXPECT_EQ((Model().Peek(DRAVO_LEDCTL) >> 16) & DRAVO_LED_MODE_MASK, DRAVO_LED_OFF);
        const uint32_t ledctl = Model().Peek(DRAVO_LEDCTL);
        // Index 3 is the first one refused, and the refusal has to come before the MAC register is
        // written.
        EXPECT_EQ(dravo_led_on(&Hw(), 3), DRAVO_ERR_PARAM);
        EXPECT_EQ(Model().Peek(DRAVO_LEDCTL), ledctl);
        TearDown();
    }
    ASSERT_NO_FATAL_FAILURE(Open(KOP_DRAVO_DEVICE_X_1G_T));
    // This copper design gets no LED operations at all, so code that uses these pointers directly
    // has to test them for null.
    EXPECT_EQ(Hw().mac.ops.led_on, nullptr);
    EXPECT_EQ(Hw().mac.ops.led_off, nullptr);
}

// ---- one-gigabit copper PHY ----

// The x-1G-T design's PHY answers clause 22 only; its identifiers name the one-gigabit PHY type.
TEST_F(DravoSarvoEmPhyTest, OneGigPhy_Clause22Identifier) {
    for (const uint32_t id : {0x01410DD0u, 0x01410EA0u}) {
        ASSERT_NO_FATAL_FAILURE(Open(KOP_DRAVO_DEVICE_X_1G_T, id == 0x01410DD0u ? "" : "phy_id=0x01410EA0"));
        ASSERT_EQ(Hw().phy.ops.init(&Hw()), DRAVO_SUCCESS);
        ASSERT_EQ(Hw().phy.ops.read_reg_mdi, dravo_read_phy_reg_mdi_22);
        uint16_t high = 0, low = 0, c45 = 0;
        ASSERT_EQ(Hw().phy.ops.read_reg_mdi(&Hw(), 2, 0, &high), DRAVO_SUCCESS);
        ASSERT_EQ(Hw().phy.ops.read_reg_mdi(&Hw(), 3, 0, &low), DRAVO_SUCCESS);
        EXPECT_EQ(uint32_t{high} << 16 | low, id);
        EXPECT_EQ(dravo_get_phy_type_from_id(id), dravo_phy_ext_1g_t);
        // A clause 45 read of this PHY still returns success; the missing answer shows only as
        // 0xFFFF in the data, so the status alone does not tell whether a PHY is there.
        ASSERT_EQ(dravo_read_phy_reg_mdi(&Hw(), 2, 1, &c45), DRAVO_SUCCESS);
        EXPECT_EQ(c45, 0xFFFF);
        TearDown();
    }
}

// ---- firmware-managed PHY ----

TEST_F(DravoSarvoEmPhyTest, FwIdentify_IdentifierSpeedsAndSemaphoreBit) {
    struct Case {
        const char* name;
        std::string keys;
        uint32_t lan_id;
        uint32_t advertised_before;
        int32_t status;
        uint32_t id;
        uint32_t speeds;
        uint32_t advertised;
    };
    constexpr uint32_t k10To1G = DRAVO_LINK_SPEED_10_FULL | DRAVO_LINK_SPEED_100_FULL | DRAVO_LINK_SPEED_1GB_FULL;
    // The low four bits are cut from the identifier, so 0x12345678 becomes 0x12345670 and
    // 0xFFFFFFF5 becomes 0xFFFFFFF0, which is refused just like 0. Even then the identifier and
    // speeds are stored. The advertised speeds are filled from the supported ones only if they
    // were 0 before; the port 1 row keeps its 1 Gb/s.
    const std::vector<Case> cases = {
        {"default", "", 0, 0, DRAVO_SUCCESS, 0x01410CC0, k10To1G, k10To1G},
        {"port 1, advertisement kept", "lan_swap=1", 1, DRAVO_LINK_SPEED_1GB_FULL, DRAVO_SUCCESS, 0x01410CC0, k10To1G,
         DRAVO_LINK_SPEED_1GB_FULL},
        {"every speed", "fw_phy_speeds=0x3F fw_phy_id=0x12345678", 0, 0, DRAVO_SUCCESS, 0x12345670,
         k10To1G | DRAVO_LINK_SPEED_2_5GB_FULL | DRAVO_LINK_SPEED_5GB_FULL | DRAVO_LINK_SPEED_10GB_FULL,
         k10To1G | DRAVO_LINK_SPEED_2_5GB_FULL | DRAVO_LINK_SPEED_5GB_FULL | DRAVO_LINK_SPEED_10GB_FULL},
        {"no speeds", "fw_phy_speeds=0", 0, 0, DRAVO_SUCCESS, 0x01410CC0, 0, 0},
        {"identifier 0", "fw_phy_id=0", 0, 0, DRAVO_ERR_PHY_ADDR_INVALID, 0, k10To1G, k10To1G},
        {"identifier all ones", "fw_phy_id=0xFFFFFFF5", 0, 0, DRAVO_ERR_PHY_ADDR_INVALID, 0xFFFFFFF0, k10To1G,
         k10To1G},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Open(KOP_DRAVO_DEVICE_A_1G_T, c.keys));
        ASSERT_EQ(Hw().bus.lan_id, c.lan_id);
        Hw().phy.autoneg_advertised = c.advertised_before;
        EXPECT_EQ(dravo_identify_phy(&Hw()), c.status);
        EXPECT_EQ(Hw().phy.type, dravo_phy_fw);
        // Each port has its own semaphore bit for the PHY, 0x2 for port 0 and 0x4 for port 1.
        EXPECT_EQ(Hw().phy.phy_semaphore_mask, c.lan_id != 0 ? 0x4u : 0x2u);
        EXPECT_EQ(Hw().phy.id, c.id);
        EXPECT_EQ(Hw().phy.speeds_supported, c.speeds);
        EXPECT_EQ(Hw().phy.autoneg_advertised, c.advertised);
        // The default identifier ends in 0xCC1: the part cut off, 1, is the revision. The other
        // rows do not check it.
        if (c.status == DRAVO_SUCCESS && c.keys.empty()) {
            EXPECT_EQ(Hw().phy.revision, 1u);
        }
        TearDown();
    }
}

// An activity is sent again 20 us later while the firmware's status is not 1, 50 times at most; a
// failed send ends it at once.
TEST_F(DravoSarvoEmPhyTest, FwActivity_RetriedFiftyTimesTwentyMicrosecondsApart) {
    struct Case {
        const char* name;
        std::string keys;
        int32_t status;
        uint32_t commands;
    };
    // The fault 0x80:3 spoils three answers, so the fourth send succeeds. A status of 2 that never
    // goes away uses up all 50 sends. Without an answer the send itself fails, and there is no
    // second one.
    const std::vector<Case> cases = {
        {"answered", "", DRAVO_SUCCESS, 1},
        {"busy three times", "fault_0x05=0x80:3", DRAVO_SUCCESS, 4},
        {"never done", "fault_0x05=2", DRAVO_ERR_HOST_INTERFACE_COMMAND, 50},
        {"never answered", "fault_0x05=noanswer", DRAVO_ERR_HOST_INTERFACE_COMMAND, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Open(KOP_DRAVO_DEVICE_A_1G_T, "hif_answer_us=0 " + c.keys));
        uint32_t data[DRAVO_FW_PHY_DATA_WORDS] = {};
        const uint64_t start = Now();
        EXPECT_EQ(dravo_fw_phy_activity(&Hw(), DRAVO_FW_PHY_ACT_GET_PHY_INFO, &data), c.status);
        EXPECT_EQ(FwCommands(), c.commands);
        // Waits lie between sends, so n sends take at least (n - 1) * 20 us: 60 us for four and
        // 980 us for fifty. For a single send the bound is 0.
        EXPECT_GE(Now() - start, (c.commands - 1) * 20 * kUs);
        if (c.status == DRAVO_SUCCESS) {
            // Word 0 carries the upper half of the identifier, 0x0141, above the speed bits 0x7
            // for 10, 100 and 1000 Mb/s. Word 1 carries the lower half, 0x0CC1.
            EXPECT_EQ(data[0], 0x01410007u);
            EXPECT_EQ(data[1], 0x0CC1u);
        }
        EXPECT_EQ(Adapter().SwFwSync, 0u);
        TearDown();
    }
}

// The link set-up's bits from the advertised speeds, the flow-control mode and EEE.
TEST_F(DravoSarvoEmPhyTest, FwSetupLink_SetupBits) {
    struct Case {
        const char* name;
        std::string keys;
        uint32_t advertised;
        uint32_t mode;
        bool strict;
        uint32_t eee;
        int32_t status;
        uint32_t setup;  // data word 0 the firmware received; 0: no command
    };
    constexpr uint32_t kAlways = DRAVO_FW_PHY_SETUP_LINK_ON | DRAVO_FW_PHY_SETUP_AN;
    // The speed bits run upwards from 0x1 for 10 Mb/s, so 0x4 is 1 Gb/s and 0x38 is 2.5, 5 and 10
    // Gb/s together. Transmit pause is 0x10000, receive pause 0x20000, and full sets both. Receive
    // pause in strict mode is refused before anything is sent, over temperature is only learned
    // from the answer to the command, and blocked resets count as success.
    const std::vector<Case> cases = {
        {"1 Gb/s, no pause", "", DRAVO_LINK_SPEED_1GB_FULL, DRAVO_FC_NONE, false, 0, DRAVO_SUCCESS, kAlways | 0x4},
        {"10 and 100 Mb/s, receive pause, EEE", "", DRAVO_LINK_SPEED_10_FULL | DRAVO_LINK_SPEED_100_FULL,
         DRAVO_FC_RX_PAUSE, false, 0x28, DRAVO_SUCCESS, kAlways | 0x3 | 0x20000 | DRAVO_FW_PHY_SETUP_EEE},
        {"transmit pause", "", DRAVO_LINK_SPEED_10GB_FULL | DRAVO_LINK_SPEED_5GB_FULL | DRAVO_LINK_SPEED_2_5GB_FULL,
         DRAVO_FC_TX_PAUSE, false, 0, DRAVO_SUCCESS, kAlways | 0x38 | 0x10000},
        {"full", "", 0, DRAVO_FC_FULL, false, 0, DRAVO_SUCCESS, kAlways | 0x30000},
        {"default: no pause bits here", "", 0, DRAVO_FC_DEFAULT, false, 0, DRAVO_SUCCESS, kAlways},
        {"receive pause in strict IEEE mode", "", 0, DRAVO_FC_RX_PAUSE, true, 0, DRAVO_ERR_INVALID_LINK_SETTINGS, 0},
        {"over temperature", "fw_phy_overtemp=1", DRAVO_LINK_SPEED_1GB_FULL, DRAVO_FC_NONE, false, 0,
         DRAVO_ERR_OVERTEMP, kAlways | 0x4},
        {"resets blocked by manageability: nothing sent", "mng_veto=1", DRAVO_LINK_SPEED_1GB_FULL, DRAVO_FC_NONE,
         false, 0, DRAVO_SUCCESS, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Open(KOP_DRAVO_DEVICE_A_1G_T, c.keys));
        Hw().phy.autoneg_advertised = c.advertised;
        Hw().fc.requested_mode = c.mode;
        Hw().fc.strict_ieee = c.strict;
        Hw().phy.eee_speeds_advertised = c.eee;
        EXPECT_EQ(dravo_setup_fw_link(&Hw()), c.status);
        EXPECT_EQ(FwPhy().Setup, c.setup);
        EXPECT_EQ(FwCommands(), c.setup != 0 ? 1u : 0u);
        // Success alone does not mean a link: with resets blocked by manageability the call
        // succeeds and the link stays down.
        EXPECT_EQ(FwPhy().LinkUp, c.status == DRAVO_SUCCESS && c.setup != 0);
        TearDown();
    }
}

// The reset: the two reset steps, then the link set-up; nothing while reset is disabled.
TEST_F(DravoSarvoEmPhyTest, FwReset_TwoStepsThenTheLinkSetup) {
    for (const bool disabled : {false, true}) {
        ASSERT_NO_FATAL_FAILURE(Open(KOP_DRAVO_DEVICE_A_1G_T));
        ASSERT_EQ(Hw().phy.ops.init(&Hw()), DRAVO_SUCCESS);
        ASSERT_EQ(Hw().phy.ops.reset, dravo_reset_phy_fw);
        Hw().phy.reset_disable = disabled;
        // The initialisation above has already talked to the firmware, so only the difference
        // belongs to the reset.
        const uint32_t before = FwCommands();
        EXPECT_EQ(dravo_reset_phy(&Hw()), DRAVO_SUCCESS);
        // Three commands are the two reset steps, activities 5 and 1, and the link set-up,
        // activity 2. A disabled reset also returns success, so the caller cannot tell from the
        // status that nothing was sent.
        EXPECT_EQ(FwCommands() - before, disabled ? 0u : 3u);
        if (!disabled) {
            EXPECT_EQ(FwPhy().Activities[5], 1u);
            EXPECT_EQ(FwPhy().Activities[1], 1u);
            EXPECT_EQ(FwPhy().Activities[2], 1u);
            EXPECT_TRUE(FwPhy().LinkUp);
        }
        TearDown();
    }
}

// The over-temperature check forces the link down and gives -26; so does the MAC reset's PHY reset.
TEST_F(DravoSarvoEmPhyTest, FwOverTemperature_ForcesTheLinkDown) {
    for (const bool hot : {false, true}) {
        ASSERT_NO_FATAL_FAILURE(Open(KOP_DRAVO_DEVICE_A_1G_T, hot ? "fw_phy_overtemp=1" : ""));
        ASSERT_EQ(Hw().phy.ops.init(&Hw()), DRAVO_SUCCESS);
        ASSERT_EQ(Hw().phy.ops.check_overtemp, dravo_check_overtemp_fw);
        EXPECT_EQ(Hw().phy.ops.check_overtemp(&Hw()), hot ? DRAVO_ERR_OVERTEMP : DRAVO_SUCCESS);
        // Activity 3 is the question about the temperature and is sent in both rounds; activity 4
        // forces the link down and follows only a hot answer.
        EXPECT_EQ(FwPhy().Activities[3], 1u);
        EXPECT_EQ(FwPhy().Activities[4], hot ? 1u : 0u);
        TearDown();
    }
    ASSERT_NO_FATAL_FAILURE(Open(KOP_DRAVO_DEVICE_A_1G_T, "links=0 fw_phy_overtemp=1"));
    EXPECT_EQ(dravo_reset_hw(&Hw()), DRAVO_ERR_OVERTEMP);
    // The PHY is dealt with before the MAC, so an over-temperature result ends dravo_reset_hw
    // before any reset of the adapter is issued.
    EXPECT_EQ(Model().Resets + Model().LinkResets, 0u);
}

// EEE on the firmware PHY: a change runs the link set-up once; a request that matches does nothing.
TEST_F(DravoSarvoEmPhyTest, FwEee_ChangesRunTheLinkSetupOnce) {
    ASSERT_NO_FATAL_FAILURE(Open(KOP_DRAVO_DEVICE_A_1G_T));
    ASSERT_EQ(Hw().phy.ops.init(&Hw()), DRAVO_SUCCESS);
    ASSERT_EQ(Hw().mac.ops.setup_eee, dravo_setup_eee_fw);
    // The initialisation leaves EEE advertised, so this request already matches and must not
    // restart the link.
    EXPECT_EQ(dravo_setup_eee(&Hw(), true), DRAVO_SUCCESS);  // on from the start
    EXPECT_EQ(FwPhy().Activities[2], 0u);
    EXPECT_EQ(dravo_setup_eee(&Hw(), false), DRAVO_SUCCESS);
    EXPECT_EQ(Hw().phy.eee_speeds_advertised, 0u);
    EXPECT_EQ(FwPhy().Setup & DRAVO_FW_PHY_SETUP_EEE, 0u);
    EXPECT_EQ(dravo_setup_eee(&Hw(), false), DRAVO_SUCCESS);
    // Two requests to switch off have cost one link set-up: the second found EEE off already.
    // Switching on twice below brings the count to 2 in the same way.
    EXPECT_EQ(FwPhy().Activities[2], 1u);
    EXPECT_EQ(dravo_setup_eee(&Hw(), true), DRAVO_SUCCESS);
    EXPECT_EQ(dravo_setup_eee(&Hw(), true), DRAVO_SUCCESS);
    EXPECT_EQ(Hw().phy.eee_speeds_advertised, 0x28u);
    EXPECT_EQ(FwPhy().Setup & DRAVO_FW_PHY_SETUP_EEE, DRAVO_FW_PHY_SETUP_EEE);
    EXPECT_EQ(FwPhy().Activities[2], 2u);
}

// Flow control of the firmware PHY: the set-up sends the pause bits, the result negotiates with the
// firmware's link information or falls back to the requested mode.
TEST_F(DravoSarvoEmPhyTest, FwFlowControl_ResultsFromTheFirmwaresLinkInformation) {
    struct Case {
        const char* name;
        std::string keys;
        uint32_t requested;
        bool setup;             // the flow-control set-up runs first
        bool disable_autoneg;
        uint32_t current;
        bool done;
    };
    // The done column tells a negotiated result from a fallback: where it is false, the current
    // mode is simply the requested one. Without the set-up the firmware has not negotiated, which
    // gives the fourth row. The fault with @1 spares the first command, so the set-up succeeds and
    // only the later query for link information fails.
    const std::vector<Case> cases = {
        {"full against a full partner", "", DRAVO_FC_DEFAULT, true, false, DRAVO_FC_FULL, true},
        {"transmit pause against a full partner", "", DRAVO_FC_TX_PAUSE, true, false, DRAVO_FC_TX_PAUSE, true},
        {"full against a partner without pause", "fw_phy_partner_pause=0", DRAVO_FC_FULL, true, false, DRAVO_FC_NONE,
         true},
        {"auto-negotiation not complete", "", DRAVO_FC_FULL, false, false, DRAVO_FC_FULL, false},
        {"auto-negotiation disabled", "", DRAVO_FC_TX_PAUSE, true, true, DRAVO_FC_TX_PAUSE, false},
        {"link down", "links=0", DRAVO_FC_FULL, true, false, DRAVO_FC_FULL, false},
        {"firmware never done", "fault_0x05=2@1 hif_answer_us=0", DRAVO_FC_FULL, true, false, DRAVO_FC_FULL, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases that do not set the MAC's link register themselves get one that reports the link
        // up; otherwise they would all end in the link-down fallback.
        ASSERT_NO_FATAL_FAILURE(Open(KOP_DRAVO_DEVICE_A_1G_T, c.keys.find("links=") == std::string::npos
                                                                ? "links=0x40000000 " + c.keys
                                                                : c.keys));
        ASSERT_EQ(Hw().mac.ops.setup_fc, dravo_setup_fc_sgmii_sarvoem_a);
        Hw().fc.requested_mode = c.requested;
        if (c.setup) {
            EXPECT_EQ(Hw().mac.ops.setup_fc(&Hw()), DRAVO_SUCCESS);
        } else if (c.requested == DRAVO_FC_DEFAULT) {
            Hw().fc.requested_mode = DRAVO_FC_FULL;
        }
        // The set-up replaces the default mode by full in the request itself, which is why the
        // first row negotiates to full.
        if (c.requested == DRAVO_FC_DEFAULT) {
            EXPECT_EQ(Hw().fc.requested_mode, DRAVO_FC_FULL);
        }
        Hw().fc.disable_fc_autoneg = c.disable_autoneg;
        // Preset to the opposite of the expected value. fc_autoneg's outcome is read only from the
        // fc fields, so a call that wrote nothing must not pass.
        Hw().fc.autoneg_done = !c.done;
        Hw().mac.ops.fc_autoneg(&Hw());
        EXPECT_EQ(Hw().fc.current_mode, c.current);
        EXPECT_EQ(Hw().fc.autoneg_done, c.done);
        TearDown();
    }
}

// ---- EEE through the internal PHY ----

TEST_F(DravoSarvoEmPhyTest, BackplaneEee_OnAndOffThroughTheSidebandLinkControl) {
    constexpr uint32_t kEeeBits = 0x05008000;  // bits 15, 24 and 26
    for (const uint16_t device : {KOP_DRAVO_DEVICE_X_KR2, KOP_DRAVO_DEVICE_A_KR}) {
        SCOPED_TRACE(device);
        ASSERT_NO_FATAL_FAILURE(Open(device));
        ASSERT_EQ(Hw().mac.ops.setup_eee, dravo_setup_eee_Sarvo);
        // Starts with bit 15 set and with 0x400, a bit outside kEeeBits. Switching on clears bit
        // 15, sets bits 24 and 26 and must keep 0x400, which gives 0x05000400.
        emu::DravoSideband(Model()).Registers[kLinkControl] = 0x8000 | 0x400;
        EXPECT_EQ(dravo_setup_eee(&Hw(), true), DRAVO_SUCCESS);
        EXPECT_EQ(Sb(kLinkControl), 0x05000400u);
        EXPECT_EQ(Model().Peek(DRAVO_EEE_SU) & 0x30000, 0x30000u);
        EXPECT_EQ(dravo_setup_eee(&Hw(), false), DRAVO_SUCCESS);
        // Switching off is the exact reverse: bits 24 and 26 are cleared and bit 15 is set again.
        EXPECT_EQ(Sb(kLinkControl) & kEeeBits, 0x8000u);
        EXPECT_EQ(Model().Peek(DRAVO_EEE_SU) & 0x30000, 0u);
        TearDown();
    }
}

}  // namespace dravo_sarvoem_phy_test
