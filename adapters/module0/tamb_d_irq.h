// The gigabit family's interrupt tests (tamb_d_irq.cpp): every interrupt cause of the MAC id raised
// by software and latched, then the MSI message delivered to host memory; the MSI-X vectors.
#pragma once

#include <cstdint>

#include "vrex.h"

// Bits of the cause register the MAC id can raise by software.
uint32_t _VrexTambInterruptCauseBits(uint64_t mac_id);
// The same as one byte per bit 0-31 (non-zero: the bit is tested).
void _VrexTambGetInterruptCauseSet(uint64_t mac_id, uint8_t (&selection)[32]);
// True when every cause of the node's MAC id latched when set.
bool _VrexTambTestCauseBits(VREX_ADAPTER_NODE* node);

uint32_t _VrexTambTestAdapterInterrupt(VREX_ADAPTER_NODE* node);
// Every MSI-X vector of MAC ids 31, 63 and 64 and above; 0 when the node has no vector records.
uint32_t _VrexTambTestAdapterMsiXInterrupts(VREX_ADAPTER_NODE* node);

// Saves the node's MSI-X table entries into `buffer` (four dwords each) and programs the test
// vectors (`save` true), or writes the saved entries back (`save` false).
void _VrexTambProgramMsiXTable(VREX_ADAPTER_NODE* node, uint32_t* buffer, bool save);
// The per-controller MSI-X walks: 0 or 0xC86B8002. Each puts back the interrupt mode, the table and
// the registers it set.
uint32_t _VrexKessoTestMsiX(VREX_ADAPTER_NODE* node);
uint32_t _VrexBrindoTestMsiX(VREX_ADAPTER_NODE* node);
uint32_t _VrexZaltuTestMsiX(VREX_ADAPTER_NODE* node);
