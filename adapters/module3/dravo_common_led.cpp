// The port LEDs. A blink started while the link is down forces the link up first, so that the
// LED has something to blink on; stopping the blink gives the link back to auto-negotiation.
#include "dravo_common_led.h"

#include "dravo_api.h"
#include "dravo_osdep.h"

namespace {

constexpr uint32_t kLedCount = 4;

uint32_t LedFieldShift(uint32_t index) { return 8 * index; }

// The auto-negotiation control hooks have no call of their own; an empty slot answers as one.
// LED `index` set to `mode`, the other bits of its byte kept.
int32_t LedSetMode(dravo_hw* hw, uint32_t index, uint32_t mode) {
    if (index >= kLedCount) return DRAVO_ERR_PARAM;
    uint32_t value = dravo_rd32(hw, DRAVO_LEDCTL);
    value = (value & ~(DRAVO_LED_MODE_MASK << LedFieldShift(index))) | mode << LedFieldShift(index);
    dravo_wr32(hw, DRAVO_LEDCTL, value);
    dravo_flush(hw);
    return 0;
}

}  // namespace

int32_t dravo_led_on_generic(dravo_hw* hw, uint32_t index) {
    DRAVO_DEBUGFUNC();
    return LedSetMode(hw, index, DRAVO_LED_ON);
}

int32_t dravo_led_off_generic(dravo_hw* hw, uint32_t index) {
    DRAVO_DEBUGFUNC();
    return LedSetMode(hw, index, DRAVO_LED_OFF);
}

int32_t dravo_blink_led_start_generic(dravo_hw* hw, uint32_t index) {
    DRAVO_DEBUGFUNC();
    uint32_t value = dravo_rd32(hw, DRAVO_LEDCTL);
    if (index >= kLedCount) return DRAVO_ERR_PARAM;

    uint32_t speed = 0;
    bool link_up = false;
    dravo_check_link(hw, &speed, &link_up, false);
    if (!link_up) {
        bool locked = false;
        uint32_t autoc = 0;
        int32_t status = dravo_prot_autoc_read(hw, &locked, &autoc);
        if (status != 0) return status;
        autoc |= DRAVO_AUTOC_FLU | DRAVO_AUTOC_AN_RESTART;
        status = dravo_prot_autoc_write(hw, autoc, locked);
        if (status != 0) return status;
        dravo_flush(hw);
        dravo_msec_delay(10);
    }

    value &= ~(DRAVO_LED_MODE_MASK << LedFieldShift(index));
    value |= DRAVO_LED_BLINK << LedFieldShift(index);
    dravo_wr32(hw, DRAVO_LEDCTL, value);
    dravo_flush(hw);
    return 0;
}

int32_t dravo_blink_led_stop_generic(dravo_hw* hw, uint32_t index) {
    DRAVO_DEBUGFUNC();
    uint32_t value = dravo_rd32(hw, DRAVO_LEDCTL);
    if (index >= kLedCount) return DRAVO_ERR_PARAM;

    bool locked = false;
    uint32_t autoc = 0;
    int32_t status = dravo_prot_autoc_read(hw, &locked, &autoc);
    if (status != 0) return status;
    autoc = (autoc & ~DRAVO_AUTOC_FLU) | DRAVO_AUTOC_AN_RESTART;
    status = dravo_prot_autoc_write(hw, autoc, locked);
    if (status != 0) return status;

    value &= ~((DRAVO_LED_MODE_MASK | DRAVO_LED_BLINK) << LedFieldShift(index));
    value |= DRAVO_LED_LINK_ACTIVE << LedFieldShift(index);
    dravo_wr32(hw, DRAVO_LEDCTL, value);
    dravo_flush(hw);
    return 0;
}

int32_t dravo_init_led_link_act_generic(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    uint32_t value = dravo_rd32(hw, DRAVO_LEDCTL);
    for (uint32_t i = 0; i < kLedCount; ++i) {
        if (((value >> LedFieldShift(i)) & DRAVO_LED_MODE_MASK) == DRAVO_LED_LINK_ACTIVE) {
            hw->mac.led_link_act = static_cast<uint8_t>(i);
            return 0;
        }
    }
    // No LED shows link activity yet: the board's default one.
    hw->mac.led_link_act = (hw->mac.type == 7 || hw->mac.type == 8) ? 1 : 2;
    return 0;
}
