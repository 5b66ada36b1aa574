// The 10G family's loopback tests (dravo_d_loop.cpp): the loopback run with its retries, the entries
// that run it in MAC, PHY and transceiver loopback, the preconfigured loopback tests and the external
// loopback test through a plug or cable at each speed the adapter supports.
#pragma once

#include <cstdint>

#include "vrex.h"

// Frames of each external-loopback pass; 0 skips the speed. The two middle counts are not used here.
struct VREX_DRAVO_EXT_LOOPBACK_COUNTS {
    uint32_t Count10;
    uint32_t Count100;
    uint32_t Count1000;
    uint32_t Unused[2];
    uint32_t Count10000;
};
static_assert(sizeof(VREX_DRAVO_EXT_LOOPBACK_COUNTS) == 24);

// The caller's result text of the external test, terminating zero included.
constexpr uint32_t VREX_DRAVO_EXT_LOOPBACK_TEXT_SIZE = 80;

// Sets the port up in the loopback mode of `link_settings` (null: the current settings), runs the
// library's lock-step engine with retries while frames go missing, and stops the units.
uint32_t _VrexDravoLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, KOP_LINK_SETTINGS* link_settings,
                            uint16_t packet_count, uint8_t* data, int32_t* stop);
// The loopback run in `loopback_mode`; the link is reset out of loopback and the adapter stopped after.
uint32_t _VrexDravoTestLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                KOP_LINK_SETTINGS* link_settings, uint16_t packet_count, uint8_t* data, int32_t* stop,
                                uint32_t loopback_mode);
uint32_t _VrexDravoTestMacLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                   KOP_LINK_SETTINGS* link_settings, uint16_t packet_count, uint8_t* data,
                                   int32_t* stop);
uint32_t _VrexDravoTestPhyLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                   KOP_LINK_SETTINGS* link_settings, uint16_t packet_count, uint8_t* data,
                                   int32_t* stop);
uint32_t _VrexDravoTestTransceiverLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                           KOP_LINK_SETTINGS* link_settings, uint16_t packet_count, uint8_t* data,
                                           int32_t* stop);

// The built-in parameter set of the preconfigured loopback.
VREX_TXRX_PARAMETERS _VrexDravoPreconfiguredParameters();
// `phy` clear: MAC loopback; set: transceiver loopback on a port that is not copper, else PHY loopback.
uint32_t _VrexDravoPreconfiguredLoopbackTest(VREX_ADAPTER_NODE* node, uint8_t phy, int32_t* stop);
// The library's preconfigured loopback run (with segmentation offload).
uint32_t _VrexDravoPreconfiguredExtendedLoopbackTest(VREX_ADAPTER_NODE* node, uint8_t phy, int32_t* stop, void* first,
                                                     void* second, void* third);

// External loopback: `counts` a VREX_DRAVO_EXT_LOOPBACK_COUNTS, `text` the address of a
// VREX_DRAVO_EXT_LOOPBACK_TEXT_SIZE-character buffer or 0.
uint32_t _VrexDravoExternalLoopbackTest(VREX_ADAPTER_NODE* node, void* counts, uint64_t text, int32_t* stop);
// One pass at `speed` Mb/s (10, 100, 1,000 or 10,000) of `count` frames; its line goes to `text`
// (null: none) when it fails or is cancelled.
uint32_t _VrexDravoExternalLoopbackAtSpeed(VREX_ADAPTER_NODE* node, uint32_t speed, uint32_t count, char* text,
                                           int32_t* stop);
