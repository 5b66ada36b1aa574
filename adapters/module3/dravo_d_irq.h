// The 10G family's interrupt tests (dravo_d_irq.cpp): every cause raised by software, latched and
// delivered as an MSI message; every MSI-X vector delivered, also with its cause cleared
// automatically; and the over-temperature and on-board fan alarms.
#pragma once

#include <cstdint>

#include "vrex.h"

// Bits of the extended cause register the MSI test raises for a MAC type code, one byte per bit
// 0-31 (non-zero: the bit is tested).
void _VrexDravoGetMsiCauseSet(uint64_t mac_type, uint8_t (&selection)[32]);

uint32_t _VrexDravoTestAdapterInterrupt(VREX_ADAPTER_NODE* node);
// The MSI-X test of the node's generation: olvan's, or nerit's for every later code.
uint32_t _VrexDravoTestMsiXInterrupts(VREX_ADAPTER_NODE* node);
uint32_t _VrexOlvanTestMsiXVectors(VREX_ADAPTER_NODE* node);
uint32_t _VrexNeritTestMsiXVectors(VREX_ADAPTER_NODE* node);

// Over-temperature or fan failure by the PHY type; 0xC86A0003 where the adapter has no such sensor.
uint32_t _VrexDravoCheckHwAlarm(VREX_ADAPTER_NODE* node);
uint32_t _VrexDravoTestFanFailure(VREX_ADAPTER_NODE* node);
// The same as the table's fan-failure slot takes it (the further arguments are not used).
uint32_t _VrexDravoTestFanFailureSlot(VREX_ADAPTER_NODE* node, void* first, void* second, void* third, void* fourth,
                                     void* fifth);
