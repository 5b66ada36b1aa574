// The four port LEDs of the 10G MACs, driven through the LED control register: on, off, the blink
// that identifies a port, and which LED shows link activity.
#pragma once

#include <cstdint>

#include "dravo_type.h"

// LED control: one byte per LED, mode in bits 3:0, blink in bit 7.
constexpr uint32_t DRAVO_LEDCTL = 0x00200;
constexpr uint32_t DRAVO_LED_MODE_MASK = 0xF;
constexpr uint32_t DRAVO_LED_BLINK = 0x80;
constexpr uint32_t DRAVO_LED_LINK_ACTIVE = 0x4;
constexpr uint32_t DRAVO_LED_ON = 0xE;
constexpr uint32_t DRAVO_LED_OFF = 0xF;
// Auto-negotiation control bits the blink uses: force link up, restart.
constexpr uint32_t DRAVO_AUTOC_FLU = 0x1;
constexpr uint32_t DRAVO_AUTOC_AN_RESTART = 0x1000;

int32_t dravo_led_on_generic(dravo_hw* hw, uint32_t index);
int32_t dravo_led_off_generic(dravo_hw* hw, uint32_t index);
int32_t dravo_blink_led_start_generic(dravo_hw* hw, uint32_t index);
int32_t dravo_blink_led_stop_generic(dravo_hw* hw, uint32_t index);
int32_t dravo_init_led_link_act_generic(dravo_hw* hw);
