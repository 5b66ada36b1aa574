// The switch family's diagnostics test table: the filler the diagnostics library calls when it opens
// a switch adapter (_VrexSornInitAdapterFunctions, declared in vrex.h), the family's tests (register
// matrix over the 256 queues, MSI-X through the chip's internal vector table, loopbacks through the
// switch in pull and push transmit modes, receive checksum, flash pointers) and the small operations
// the library runs through the table (statistics, default loopback mode, supported tests, counters,
// default link settings).
#pragma once

#include <cstdint>

#include "vrex.h"

// Bytes of the node's hardware-statistics buffer: the family's counter record.
constexpr uint32_t VREX_SORN_HW_STATS_SIZE = 10368;
// Lines of the register test's script: 256 queues, 8 registers, 4 lines each.
constexpr uint32_t VREX_SORN_REGISTER_SCRIPT_LINES = 8192;

uint32_t _VrexSornAllocateHwStats(VREX_ADAPTER_NODE* node);
uint32_t _VrexSornAdapterSpecificInit(VREX_ADAPTER_NODE* node, uint32_t init_flags);
uint32_t _VrexSornGetSupportedTests(VREX_ADAPTER_NODE* node, uint32_t* count, uint32_t* ids);
uint32_t _VrexSornGetDefaultLinkSettings(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings);
uint32_t _VrexSornUpdateTxStats(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint32_t count,
                                uint32_t queue);
uint32_t _VrexSornGetTotalBytesTransmitted(VREX_ADAPTER_NODE* node, uint64_t* bytes);
uint32_t _VrexSornGetTotalBytesReceived(VREX_ADAPTER_NODE* node, uint64_t* bytes);
// Seven counters: the basic statistics record.
uint32_t _VrexSornGetBasicHwStats(VREX_ADAPTER_NODE* node, uint64_t* statistics);

uint32_t _VrexSornTestAdapterRegisters(VREX_ADAPTER_NODE* node, uint32_t* failing_register, int32_t* stop);
uint32_t _VrexSornTestMsiXInterrupts(VREX_ADAPTER_NODE* node);
// One vector through the chip's internal entry: 0 when its message arrived, else 0xC86B8002.
uint32_t _VrexSornTestAdapterMsiXSingleInterrupt(VREX_ADAPTER_NODE* node, uint32_t vector, bool enabled);
uint32_t _VrexSornReceiveAndCheckIpv4Checksum(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                              int32_t* stop, uint8_t* checksum_good);
uint32_t _VrexSornTestFlash(VREX_ADAPTER_NODE* node);

// Loopbacks (sorn_d_loop.cpp).
uint32_t _VrexSornLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, KOP_LINK_SETTINGS* link_settings,
                           uint16_t packet_size, uint8_t* data, int32_t* stop);
uint32_t _VrexSornTestLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                               KOP_LINK_SETTINGS* link_settings, uint16_t packet_size, uint8_t* data, int32_t* stop,
                               uint32_t loopback_mode);
uint32_t _VrexSornTestWpcLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                  KOP_LINK_SETTINGS* link_settings, uint16_t packet_size, uint8_t* data, int32_t* stop);
uint32_t _VrexSornPreconfiguredLoopbackTest(VREX_ADAPTER_NODE* node, uint8_t unused, int32_t* stop);
uint32_t _VrexSornPerformPreconfiguredLoopbackTest(VREX_ADAPTER_NODE* node, int32_t* stop);
uint32_t _VrexSornTestPushMode(VREX_ADAPTER_NODE* node, int32_t* stop);
