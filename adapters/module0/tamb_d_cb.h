// The gigabit family's circuit-breaker filter test (tamb_d_cb.cpp): the chipset-integrated LAN
// controllers (MAC ids 50-62) and the brindo controller (MAC id 63) carry a receive and transmit
// packet filter that keeps matching frames away from the host. The test arms a rule for one IPv4
// address pair, loops frames through the PHY and checks from the counters what the rule dropped and
// passed.
#pragma once

#include <cstdint>

#include "vrex.h"

// The filter's register blocks, one MAC register offset per block; a block that holds a table is
// addressed as base + index x stride.
struct VREX_TAMB_CB_REGISTER_MAP {
    uint32_t Block[20];
};
static_assert(sizeof(VREX_TAMB_CB_REGISTER_MAP) == 80);

// A block the part does not have.
constexpr uint32_t VREX_TAMB_CB_ABSENT = 0xFFFFF;

extern const VREX_TAMB_CB_REGISTER_MAP Global_MOKNCBRegisterMap;   // MAC ids 50-62, stride 8
extern const VREX_TAMB_CB_REGISTER_MAP Global_MeltoCBRegisterMap;  // MAC id 63, stride 4

// The test frame: a broadcast IPv4/UDP header from 192.168.0.127 to 192.168.0.101 and 18 bytes.
constexpr uint32_t VREX_TAMB_CB_TEMPLATE_SIZE = 52;
extern const uint8_t Global_TambCbFrameTemplate[VREX_TAMB_CB_TEMPLATE_SIZE];

// 0 when the filter drops and passes what it should; 0xC86B701D when a counter check fails; the
// transmission's status when it fails; 0xC86B8014 for another MAC id, an unavailable filter or no
// frame buffer.
uint32_t _VrexBrindoTestCircuitBreakerFilter(VREX_ADAPTER_NODE* node);
