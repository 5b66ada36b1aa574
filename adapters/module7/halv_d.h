// The 100G family's diagnostics test table: the filler the diagnostics library calls when it opens
// a 100G adapter, and the small operations it runs through the table while it opens the adapter
// and while it runs tests (statistics buffer, default loopback mode, supported tests, counters and
// default link settings). The filler is _VrexHalvInitAdapterFunctions (declared in vrex.h).
#pragma once

#include <cstdint>

#include "vrex.h"

// Bytes of the node's hardware-statistics buffer: the family statistics record.
constexpr uint32_t VREX_HALV_HW_STATS_SIZE = 808;

uint32_t _VrexHalvAllocateHwStats(VREX_ADAPTER_NODE* node);
uint32_t _VrexHalvAdapterSpecificInit(VREX_ADAPTER_NODE* node, uint32_t init_flags);
uint32_t _VrexHalvGetSupportedTests(VREX_ADAPTER_NODE* node, uint32_t* count, uint32_t* ids);
uint32_t _VrexHalvUpdateTxStats(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint32_t count,
                                uint32_t queue);
uint32_t _VrexHalvGetDefaultLinkSettings(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings);
uint32_t _VrexHalvGetTotalBytesReceived(VREX_ADAPTER_NODE* node, uint64_t* bytes);
uint32_t _VrexHalvGetTotalBytesTransmitted(VREX_ADAPTER_NODE* node, uint64_t* bytes);
// Seven counters: the basic statistics record.
uint32_t _VrexHalvGetBasicHwStats(VREX_ADAPTER_NODE* node, uint64_t* statistics);
