// The 10G family's diagnostics test table: the filler the diagnostics library calls when it opens a
// 10G adapter (_VrexDravoInitAdapterFunctions, declared in vrex.h), the operations it runs through
// the table (statistics, default loopback mode and link settings, supported tests), the newest
// generation's responder, and the family's storage and register self-tests.
#pragma once

#include <cstdint>

#include "vrex.h"

// Bytes of the node's hardware-statistics buffer: the family's statistics block.
constexpr uint32_t VREX_DRAVO_HW_STATS_SIZE = 1600;

// ---- table operations ----
uint32_t _VrexDravoAdapterSpecificInit(VREX_ADAPTER_NODE* node, uint32_t init_flags);
// Writes the ids into ids[0 .. *count - 1] only; the count is left as it is.
uint32_t _VrexDravoGetSupportedTests(VREX_ADAPTER_NODE* node, uint32_t* count, uint32_t* ids);
uint32_t _VrexDravoAllocateHwStats(VREX_ADAPTER_NODE* node);
uint32_t _VrexDravoUpdateTxStats(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint32_t count,
                                 uint32_t queue);
uint32_t _VrexDravoGetTotalBytesReceived(VREX_ADAPTER_NODE* node, uint64_t* bytes);
uint32_t _VrexDravoGetTotalBytesTransmitted(VREX_ADAPTER_NODE* node, uint64_t* bytes);
// Six counters of the IEEE record (the fourth is left as it is).
uint32_t _VrexDravoGetIeeeStats(VREX_ADAPTER_NODE* node, uint64_t* statistics);
// Seven counters: the basic statistics record.
uint32_t _VrexDravoGetBasicHwStats(VREX_ADAPTER_NODE* node, uint64_t* statistics);
uint32_t _VrexDravoGetDefaultLinkSettings(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings);
// The responder of the newest generation: the library's responder loop with the port's link events
// unmasked while it runs.
uint32_t _VrexRuvikTestResponder(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                 KOP_LINK_SETTINGS* link_settings, int32_t* stop);
