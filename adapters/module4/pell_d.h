// Module 4's diagnostics test table (pell_d.cpp): the filler and the tests it stores.
#pragma once

#include <cstdint>

#include "vrex.h"

// Every function here takes the adapter node first and returns a uint32_t. Results come back
// through the caller's pointers, and the tests that take a stop argument receive it as a pointer
// to int32_t.
uint32_t _VrexPellInitAdapterFunctions(VREX_ADAPTER_NODE* node);
uint32_t _VrexPellLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, KOP_LINK_SETTINGS* link_settings,
                           uint16_t packet_size, uint8_t* data, int32_t* stop);
// The parameter list is identical to that of _VrexPellLoopback, type for type, so a signature
// change in one breaks that match.
uint32_t _VrexPellTestPhyLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                  KOP_LINK_SETTINGS* link_settings, uint16_t packet_size, uint8_t* data, int32_t* stop);
uint32_t _VrexPellPreconfiguredLoopbackTest(VREX_ADAPTER_NODE* node, uint8_t phy, int32_t* stop);
// The destination is const while the data buffer is not, so only the buffer may be written through
// these parameters.
uint32_t _VrexPellTransmitAndReceiveSamePacket(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                               const uint8_t* destination, uint16_t data_length, uint8_t* data,
                                               int32_t* stop);
uint32_t _VrexPellUpdateTxStats(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint32_t count,
                                uint32_t queue);
uint32_t _VrexPellAllocateHwStats(VREX_ADAPTER_NODE* node);
// The total goes out through a 64-bit pointer, leaving the return value free for status.
uint32_t _VrexPellGetTotalBytesReceived(VREX_ADAPTER_NODE* node, uint64_t* bytes);
uint32_t _VrexPellGetTotalBytesTransmitted(VREX_ADAPTER_NODE* node, uint64_t* bytes);
// Writes the supported test ids while the array has room; the capacity is not changed.
uint32_t _VrexPellGetSupportedTests(VREX_ADAPTER_NODE* node, uint32_t* count, uint32_t* ids);
uint32_t _VrexPellTestEeprom(VREX_ADAPTER_NODE* node);
uint32_t _VrexPellAdapterSpecificInit(VREX_ADAPTER_NODE* node, uint32_t init_flags);
uint32_t _VrexPellExternalLoopbackTest(VREX_ADAPTER_NODE* node, void* argument, uint64_t value, int32_t* stop);
