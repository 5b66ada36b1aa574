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

// ---- register, EEPROM, shadow-RAM and memory tests ----
// The register tests of olvan, of nerit, and of Tovik and every later code: the register of the
// failing check through last_register (0 when none fails); 0 or 0xC86B8001.
uint32_t _VrexDravoTestAdapterRegisters(VREX_ADAPTER_NODE* node, uint32_t* last_register, int32_t* stop);
uint32_t _VrexDravoNeritTestAdapterRegisters(VREX_ADAPTER_NODE* node, uint32_t* last_register, int32_t* stop);
uint32_t _VrexDravoTovikTestAdapterRegisters(VREX_ADAPTER_NODE* node, uint32_t* last_register, int32_t* stop);
// Checksum, size word, signature and EEC; the write test on EEPROMs of kind 2.
uint32_t _VrexDravoTestEeprom(VREX_ADAPTER_NODE* node);
// Writes word 0x30 and puts it back.
uint32_t _VrexDravoTestEepromWrite(VREX_ADAPTER_NODE* node);
// Two shadow-RAM commits; a bank that does not change only warns.
uint32_t _VrexTovikTestShadowRam(VREX_ADAPTER_NODE* node);
// The library's FIFO patterns, then the memory shorts and the ECC check.
uint32_t _VrexDravoTestFifo(VREX_ADAPTER_NODE* node, int32_t* stop);
uint32_t _VrexDravoTestMemoryShorts(VREX_ADAPTER_NODE* node, int32_t* stop);
uint32_t _VrexDravoTestEcc(VREX_ADAPTER_NODE* node, int32_t* stop);
// SarvoEM_x only: FWSM and FWRESETCNT after the NVM auto-load.
uint32_t _VrexSarvoemVerifyNvmAutoload(VREX_ADAPTER_NODE* node, int32_t* stop);
