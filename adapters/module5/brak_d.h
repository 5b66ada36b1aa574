// The 40G family's diagnostics test table: the filler the diagnostics library calls when it opens a
// 40G adapter, and the small operations it runs through the table while it opens the adapter and
// while it runs tests (statistics buffer, default loopback mode, supported tests, counters and
// default link settings). The filler is _VrexBrakInitAdapterFunctions (declared in vrex.h).
#pragma once

#include <cstdint>

#include "vrex.h"

// Bytes of the node's hardware-statistics buffer: the family statistics block.
constexpr uint32_t VREX_BRAK_HW_STATS_SIZE = 848;

// Device groups that decide slots and list entries (rows of the identity table).
// The family's two 10GBASE-T devices, lower member first.
constexpr uint16_t VREX_BRAK_COPPER_LOWER = 0x2042;
constexpr uint16_t VREX_BRAK_COPPER_UPPER = 0x2043;
// The two 25G devices; they differ only in bit 0.
constexpr uint16_t VREX_BRAK_25G_PAIR = 0x2006;
// Three further BASE-T (RJ45) devices.
constexpr uint16_t VREX_BRAK_BASE_T_SET[] = {0x2044, 0x2046, 0x2047};
// The second-generation SFP+ device that lists no external loopback.
constexpr uint16_t VREX_BRAK_SFP_PLUS = 0x2040;
// The OEM subsystem vendor whose adapters list no wake-up filter test.
constexpr uint16_t VREX_BRAK_OEM_SUBSYSTEM_VENDOR = 0x7A51;

uint32_t _VrexBrakAllocateHwStats(VREX_ADAPTER_NODE* node);
uint32_t _VrexBrakAdapterSpecificInit(VREX_ADAPTER_NODE* node, uint32_t init_flags);
uint32_t _VrexBrakGetSupportedTests(VREX_ADAPTER_NODE* node, uint32_t* count, uint32_t* ids);
uint32_t _VrexBrakUpdateTxStats(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint32_t count,
                                uint32_t queue);
uint32_t _VrexBrakGetDefaultLinkSettings(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings);
uint32_t _VrexBrakGetTotalBytesReceived(VREX_ADAPTER_NODE* node, uint64_t* bytes);
uint32_t _VrexBrakGetTotalBytesTransmitted(VREX_ADAPTER_NODE* node, uint64_t* bytes);
// Seven counters: the basic statistics record.
uint32_t _VrexBrakGetBasicHwStats(VREX_ADAPTER_NODE* node, uint64_t* statistics);
