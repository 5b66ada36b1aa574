// The 100G family's own diagnostic tests, stored in the test table by _VrexHalvInitAdapterFunctions:
// the NVM checksum test, the five-register test, the loopback core with its MAC, generic and external
// variants, the MSI interrupt test, the responder and time-to-link tests with the port's link events
// masked, and the receive side of the IPv4 checksum offload test.
#pragma once

#include <cstdint>

#include "vrex.h"

// Bytes of the external loopback test's message text.
constexpr uint32_t VREX_HALV_MESSAGE_SIZE = 80;

uint32_t _VrexHalvTestEeprom(VREX_ADAPTER_NODE* node);
uint32_t _VrexHalvTestAdapterRegisters(VREX_ADAPTER_NODE* node, uint32_t* last_register, int32_t* stop);
uint32_t _VrexHalvLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, KOP_LINK_SETTINGS* link_settings,
                           uint16_t packet_type, uint8_t* data, int32_t* stop);
uint32_t _VrexHalvTestLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                               KOP_LINK_SETTINGS* link_settings, uint16_t packet_type, uint8_t* data, int32_t* stop,
                               uint32_t loopback_mode);
uint32_t _VrexHalvTestMacLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                  KOP_LINK_SETTINGS* link_settings, uint16_t packet_type, uint8_t* data, int32_t* stop);
// `parameters` is the caller's VREX_SPEED_PACKET_COUNTS, of which the test runs the speeds from 10
// Gb/s up, in the order 10, 0x100, 25, 40, 50 and 100 Gb/s; `message` the address of an 80-byte
// text (0: none).
uint32_t _VrexHalvTestExternalLoopback(VREX_ADAPTER_NODE* node, void* parameters, uint64_t message, int32_t* stop);
uint32_t _VrexHalvTestAdapterInterrupt(VREX_ADAPTER_NODE* node);
uint32_t _VrexHalvTestResponder(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                KOP_LINK_SETTINGS* link_settings, int32_t* stop);
uint32_t _VrexHalvTestTimeToLink(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings, uint32_t time_limit_ms,
                                 uint32_t* milliseconds);
uint32_t _VrexHalvReceiveAndCheckIpv4Checksum(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                              int32_t* unused, uint8_t* checksum_good);
