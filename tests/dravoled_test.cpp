// The 10G port LEDs against the emulated adapter: on and off, the identifying blink and the LED that
// shows link activity.
#include <gtest/gtest.h>

#include <cstdint>

#include "../adapters/module3/dravo_common_led.h"
#include "../adapters/module3/dravo_common_units.h"
#include "support/dravoadapter.h"

namespace dravoled_test {

namespace {

constexpr uint32_t kAutoc = 0x042A0;

class DravoLedTest : public DravoAdapterTest {
protected:
    void Open(const std::string& keys = "") {
        OpenDravo({.Keys = keys});
        Hw().mac.ops.check_link = dravo_check_mac_link_generic;
    }
    uint32_t Ledctl() { return Model().Peek(DRAVO_LEDCTL); }
};

}  // namespace

TEST_F(DravoLedTest, OnAndOff_ChangeOnlyTheModeOfTheirLed) {
    Open();
    struct Case {
        int32_t (*op)(dravo_hw*, uint32_t);
        uint32_t expect;
    } cases[] = {{dravo_led_on_generic, 0x84838E81}, {dravo_led_off_generic, 0x84838F81}};
    for (const Case& c : cases) {
        Model().Poke(DRAVO_LEDCTL, 0x84838581);  // LED 1 in mode 5, blinking
        EXPECT_EQ(c.op(&Hw(), 1), 0);
        EXPECT_EQ(Ledctl(), c.expect);
    }
}

TEST_F(DravoLedTest, LedPastTheFourth_RefusedAndNothingWritten) {
    Open();
    Model().Poke(DRAVO_LEDCTL, 0x04030201);
    for (auto op : {dravo_led_on_generic, dravo_led_off_generic, dravo_blink_led_start_generic,
                    dravo_blink_led_stop_generic}) {
        EXPECT_EQ(op(&Hw(), 4), DRAVO_ERR_PARAM);
        EXPECT_EQ(Ledctl(), 0x04030201u);
    }
}

TEST_F(DravoLedTest, BlinkStart_WithLinkUpLeavesAutoNegotiationAlone) {
    Open();  // the link is up at power-on
    Model().Poke(DRAVO_LEDCTL, 0x00000406);
    Model().Poke(kAutoc, 0x0000C000);
    EXPECT_EQ(dravo_blink_led_start_generic(&Hw(), 0), 0);
    EXPECT_EQ(Ledctl(), 0x00000480u);
    EXPECT_EQ(Model().Peek(kAutoc), 0x0000C000u);
}

// Forcing the link up needs the protected auto-negotiation access, which this build leaves empty:
// the blink answers "not implemented" and leaves the LED as it was.
TEST_F(DravoLedTest, BlinkWithoutAutoNegotiationAccess_NotImplementedAndLedUntouched) {
    Open("links=0");
    Model().Poke(DRAVO_LEDCTL, 0x00000406);
    EXPECT_EQ(dravo_blink_led_start_generic(&Hw(), 0), DRAVO_NOT_IMPLEMENTED);
    EXPECT_EQ(dravo_blink_led_stop_generic(&Hw(), 0), DRAVO_NOT_IMPLEMENTED);
    EXPECT_EQ(Ledctl(), 0x00000406u);
}

TEST_F(DravoLedTest, InitLedLinkAct_LowestLinkActivityLedElseTheBoardDefault) {
    Open();
    struct Case {
        uint32_t ledctl, mac_type;
        uint8_t expect;
    } cases[] = {
        {0x04040E0F, 4, 2}, {0x84000000, 4, 3}, {0x0E0E0E0E, 7, 1},
        {0x0E0E0E0E, 8, 1}, {0x0E0E0E0E, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ledctl);
        Model().Poke(DRAVO_LEDCTL, c.ledctl);
        Hw().mac.type = c.mac_type;
        Hw().mac.led_link_act = 0xFF;
        EXPECT_EQ(dravo_init_led_link_act_generic(&Hw()), 0);
        EXPECT_EQ(Hw().mac.led_link_act, c.expect);
    }
}

}  // namespace dravoled_test
