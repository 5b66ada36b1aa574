// The dromi family's PHY-side operations on the emulated ports: the kesso's hung-PHY check, its LED
// on with the link down, the low-power link-up settings of the rux-2 PHY (dromi, pelvo) and of the
// kesso's MAC-side PHY bits. Every wait is virtual.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "../adapters/module0/mell_api.h"
#include "../adapters/module0/mell_dromi.h"
#include "../adapters/module0/mell_link.h"
#include "../adapters/module0/mell_osdep.h"
#include "devices/emufault.h"
#include "devices/tamb/tambmodel.h"
#include "support/tambadapter.h"

namespace tambdromilink_test {

namespace {

constexpr uint16_t kDromi = 0x0A0D;  // MAC type 13, MAC id 20, rux-2 PHY
constexpr uint16_t kKesso = 0x0A10;  // MAC type 16, MAC id 31, vuz PHY
constexpr uint32_t kPhyOemBits = 0x0F10;
constexpr uint32_t kLedControl = 0x0E00;

class TambDromiLinkTest : public TambAdapterTest {
protected:
    void Open(uint16_t device, const std::string& keys = "") {
        ASSERT_NO_FATAL_FAILURE(OpenTamb({.Keys = keys, .DeviceId = device}));
        ASSERT_EQ(mell_setup_init_funcs(&Hw(), true), MELL_SUCCESS);
    }
    emu::EmuPagedPhy& Phy() { return *Model().Phy->Phy; }
};

TEST_F(TambDromiLinkTest, KessoCheckPhy_HungOnlyWhenBothCountersReadAllOnes) {
    ASSERT_NO_FATAL_FAILURE(Open(kKesso));
    auto& phy = dynamic_cast<emu::EmuTwoAddressPhy&>(Phy());
    EXPECT_FALSE(mell_check_phy_kesso(&Hw())) << "a working PHY";
    phy.Set(0, 21, 0xFFFF);  // a saturated receive error counter alone is not a hang
    EXPECT_FALSE(mell_check_phy_kesso(&Hw()));
    phy.Hung = true;
    EXPECT_TRUE(mell_check_phy_kesso(&Hw()));
    Model().Phy->MdicFault = emu::EmuFaultAlways(1);  // every MDIC command fails
    EXPECT_FALSE(mell_check_phy_kesso(&Hw())) << "a failed read is no verdict of a hang";
}

TEST_F(TambDromiLinkTest, KessoLedOn_InvertsTheLinkUpModeWhileTheLinkIsDown) {
    struct Case {
        const char* Keys;
        bool Up;
        uint32_t Written;
    } cases[] = {{"", false, 0x4E4E0F4E}, {"wire=loopback", true, 0x0E0E0F0E}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Open(kKesso, c.Keys));
        ASSERT_EQ(Hw().mac.ops.led_on, mell_led_on_kesso);
        ASSERT_EQ(mell_setup_link(&Hw()), MELL_SUCCESS);
        ASSERT_EQ((Model().ReadDword(MELL_STATUS) & MELL_STATUS_LU) != 0, c.Up);
        Hw().mac.led_control_mode2 = 0x0E0E0F0E;
        EXPECT_EQ(mell_led_on(&Hw()), MELL_SUCCESS);
        EXPECT_EQ(Model().Peek(kLedControl), c.Written);
        CloseTamb();
    }
}

TEST_F(TambDromiLinkTest, DromiD0Lplu_SetsLpluAndGearSlipByState) {
    struct Case {
        bool Active;
        uint8_t GearSlip;
        uint16_t Reg16;  // register 0x10 afterwards, from 0x0080 with register 0x19 at 0x0000 / 0x0002
        uint16_t Reg19;
    } cases[] = {{true, 0, 0x0000, 0x0002}, {false, 0, 0x0080, 0x0000}, {false, 1, 0x0080, 0x0000},
                 {false, 2, 0x0000, 0x0000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Active << "/" << int{c.GearSlip});
        ASSERT_NO_FATAL_FAILURE(Open(kDromi));
        ASSERT_EQ(Hw().phy.ops.set_d0_lplu_state, mell_set_d0_lplu_state_dromi);
        Phy().Set(0, 0x10, 0x0080);
        Phy().Set(0, 0x19, c.Active ? 0x0000 : 0x0002);
        Hw().phy.gear_slip = c.GearSlip;
        EXPECT_EQ(mell_set_d0_lplu_state(&Hw(), c.Active), MELL_SUCCESS);
        EXPECT_EQ(Phy().Get(0, 0x19), c.Reg19);
        EXPECT_EQ(Phy().Get(0, 0x10), c.GearSlip == 1 ? 0x0080 : c.Reg16);
        CloseTamb();
    }
    // Gear slip 1 sets the bit on a register that had it clear.
    ASSERT_NO_FATAL_FAILURE(Open(kDromi));
    Phy().Set(0, 0x10, 0x0001);
    Hw().phy.gear_slip = 1;
    EXPECT_EQ(mell_set_d0_lplu_state(&Hw(), false), MELL_SUCCESS);
    EXPECT_EQ(Phy().Get(0, 0x10), 0x0081);
}

TEST_F(TambDromiLinkTest, DromiD0Lplu_FailedReadIsReturnedUntouched) {
    ASSERT_NO_FATAL_FAILURE(Open(kDromi));
    Phy().Set(0, 0x19, 0x0000);
    Model().Phy->MdicFault = emu::EmuFaultAlways(1);
    EXPECT_NE(mell_set_d0_lplu_state(&Hw(), true), MELL_SUCCESS);
    EXPECT_EQ(Phy().Get(0, 0x19), 0x0000);
}

TEST_F(TambDromiLinkTest, KessoLplu_OemBitsByStateAndAdvertisement) {
    struct Case {
        bool D3;
        bool Active;
        uint16_t Advertised;
        uint32_t Before;
        uint32_t After;
    } cases[] = {
        {false, true, 0x2F, 0x0000, 0x0002},  {false, false, 0x2F, 0x0006, 0x0004},
        {true, true, 0x2F, 0x0000, 0x0004},   {true, true, 0x0F, 0x0000, 0x0004},
        {true, true, 0x03, 0x0000, 0x0004},   {true, true, 0x20, 0x0000, 0x0000},
        {true, false, 0x2F, 0x0006, 0x0002},
    };
    ASSERT_NO_FATAL_FAILURE(Open(kKesso));
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.D3 << "/" << c.Active << "/" << c.Advertised);
        Model().Poke(kPhyOemBits, c.Before);
        Hw().phy.autoneg_advertised = c.Advertised;
        EXPECT_EQ(c.D3 ? mell_set_d3_lplu_state(&Hw(), c.Active) : mell_set_d0_lplu_state(&Hw(), c.Active),
                  MELL_SUCCESS);
        EXPECT_EQ(Model().Peek(kPhyOemBits), c.After);
    }
}

}  // namespace

}  // namespace tambdromilink_test
