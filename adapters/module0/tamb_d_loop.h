// The gigabit family's loopback tests (tamb_d_loop.cpp): the loopback engine and its mode entries,
// the preconfigured loopback tests, and the external loopback test through a loopback plug.
#pragma once

#include <cstdint>

#include "vrex.h"

// Loopback frames at each speed of the external test; 0 skips a speed.
struct VREX_TAMB_EXT_LOOPBACK_COUNTS {
    uint32_t Count10;
    uint32_t Count100;
    uint32_t Count1000;
};
struct VREX_FRUSK_EXT_LOOPBACK_COUNTS {
    uint32_t Count10;
    uint32_t Count100;
    uint32_t Count1000;
    uint32_t Count2500;
};

// The caller's result text buffer of the external test.
constexpr uint32_t VREX_TAMB_EXT_LOOPBACK_TEXT_SIZE = 80;

uint32_t _VrexTambLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, KOP_LINK_SETTINGS* link_settings,
                           uint16_t packet_size, uint8_t* data, int32_t* stop);
uint32_t _VrexTambTestLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                               KOP_LINK_SETTINGS* link_settings, uint16_t packet_size, uint8_t* data, int32_t* stop,
                               uint32_t loopback_mode);
uint32_t _VrexTambTestMacLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                  KOP_LINK_SETTINGS* link_settings, uint16_t packet_size, uint8_t* data, int32_t* stop);
uint32_t _VrexTambTestPhyLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                  KOP_LINK_SETTINGS* link_settings, uint16_t packet_size, uint8_t* data, int32_t* stop);
uint32_t _VrexTambTestTransceiverLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                          KOP_LINK_SETTINGS* link_settings, uint16_t packet_size, uint8_t* data,
                                          int32_t* stop);

// The built-in parameter set of the preconfigured tests (with TSO: the segmentation form).
VREX_TXRX_PARAMETERS _VrexTambPreconfiguredParameters(VREX_ADAPTER_NODE* node, bool tso, bool chipset);
uint32_t _VrexTambPreconfiguredLoopbackTest(VREX_ADAPTER_NODE* node, uint8_t phy, int32_t* stop);
uint32_t _VrexTambPreconfiguredExtendedLoopbackTest(VREX_ADAPTER_NODE* node, uint8_t phy, int32_t* stop, void* first,
                                                    void* second, void* third);
uint32_t _VrexTambPerformPreconfiguredLoopbackTest(VREX_ADAPTER_NODE* node, uint8_t phy, uint8_t extended,
                                                   int32_t* stop);
uint32_t _VrexGormPerformPreconfiguredLoopbackTest(VREX_ADAPTER_NODE* node, uint8_t phy, uint8_t extended,
                                                   int32_t* stop);
void _VrexTambSetPbaForLoopback(VREX_ADAPTER_NODE* node, bool maximum);

// External loopback: `counts` a VREX_TAMB_EXT_LOOPBACK_COUNTS (Frusk: VREX_FRUSK_EXT_LOOPBACK_COUNTS),
// `text` the address of an 80-character buffer or 0.
uint32_t _VrexTambExternalLoopbackTest(VREX_ADAPTER_NODE* node, void* counts, uint64_t text, int32_t* stop);
uint32_t _VrexFruskExternalLoopbackTest(VREX_ADAPTER_NODE* node, void* counts, uint64_t text, int32_t* stop);
uint32_t _VrexTambExternalLoopbackAtSpeed(VREX_ADAPTER_NODE* node, uint32_t speed, uint32_t count, char* text,
                                          int32_t* stop);
// The port in a forced-speed state for a caller that drives the traffic itself (10, 100 or 1,000 Mb/s).
uint32_t _VrexTambSetupExternalLoopback(VREX_ADAPTER_NODE* node, uint32_t speed, VREX_TXRX_PARAMETERS* parameters,
                                        VREX_TXRX_ADAPTER_ENTRY* list);
