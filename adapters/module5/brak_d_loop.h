// The 40G family's loopback tests: the loopback core (also the table's Loopback slot), the
// TestLoopback entry that puts the port in a loopback mode around the core, the wrappers that fix
// the mode (switch, MAC, PHY, transceiver, PCS PHY), the external loopback over the port's speeds,
// the two preconfigured loopback tests and the link poll the library's tests use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vrex.h"

// Frames per speed asked of the external loopback test (the test's argument), 32-bit counts.
struct VREX_SPEED_PACKET_COUNTS {
    uint32_t Speed100M;
    uint32_t Speed1G;
    uint32_t Speed2500M;
    uint32_t Speed5G;
    uint32_t Speed10G;
    uint32_t Speed0x100;  // the speed of speed bit 0x100
    uint32_t Speed25G;
    uint32_t Speed40G;
    uint32_t Speed50G;
    uint32_t Speed100G;
};
static_assert(sizeof(VREX_SPEED_PACKET_COUNTS) == 40);
static_assert(offsetof(VREX_SPEED_PACKET_COUNTS, Speed40G) == 28);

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
