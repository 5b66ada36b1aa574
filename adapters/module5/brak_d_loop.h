// The 40G family's loopback tests: the loopback core (also the table's Loopback slot), the
// TestLoopback entry that puts the port in a loopback mode around the core, the wrappers that fix
// the mode (switch, MAC, PHY, transceiver, PCS PHY), the external loopback over the port's speeds,
// the two preconfigured loopback tests and the link poll the library's tests use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vrex.h"

// Bytes of the external loopback test's message text.
constexpr size_t VREX_BRAK_LOOPBACK_MESSAGE_SIZE = 80;

uint32_t _VrexBrakLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, KOP_LINK_SETTINGS* link_settings,
                           uint16_t packet_type, uint8_t* data, int32_t* stop);
uint32_t _VrexBrakTestLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                               KOP_LINK_SETTINGS* link_settings, uint16_t packet_type, uint8_t* data, int32_t* stop,
                               uint32_t loopback_mode);
uint32_t _VrexBrakTestVsiLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                  KOP_LINK_SETTINGS* link_settings, uint16_t packet_type, uint8_t* data, int32_t* stop);
uint32_t _VrexBrakTestMacLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                  KOP_LINK_SETTINGS* link_settings, uint16_t packet_type, uint8_t* data, int32_t* stop);
uint32_t _VrexBrakTestPhyLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                  KOP_LINK_SETTINGS* link_settings, uint16_t packet_type, uint8_t* data, int32_t* stop);
uint32_t _VrexBrakTestTransceiverLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                          KOP_LINK_SETTINGS* link_settings, uint16_t packet_type, uint8_t* data,
                                          int32_t* stop);
uint32_t _VrexBrakTestPcsPhyLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                     KOP_LINK_SETTINGS* link_settings, uint16_t packet_type, uint8_t* data,
                                     int32_t* stop);

// `counts` is a VREX_SPEED_PACKET_COUNTS (or null); `message` the address of the caller's
// VREX_BRAK_LOOPBACK_MESSAGE_SIZE-byte text (or 0).
uint32_t _VrexBrakExternalLoopbackTest(VREX_ADAPTER_NODE* node, void* counts, uint64_t message, int32_t* stop);
uint32_t _VrexBrakExternalLoopbackAtSpeed(VREX_ADAPTER_NODE* node, uint32_t speed_bit, uint32_t packets, char* message,
                                          int32_t* stop);

uint32_t _VrexBrakPreconfiguredLoopbackTest(VREX_ADAPTER_NODE* node, uint8_t phy, int32_t* stop);
uint32_t _VrexBrakPreconfiguredExtendedLoopbackTest(VREX_ADAPTER_NODE* node, uint8_t phy, int32_t* stop, void* first,
                                                    void* second, void* third);
uint32_t _VrexBrakPerformPreconfiguredLoopbackTest(VREX_ADAPTER_NODE* node, uint8_t phy, bool extended, int32_t* stop);

bool _VrexBrakPollForValidLink(VREX_ADAPTER_NODE* node, int32_t* stop, uint32_t timeout_ms);
