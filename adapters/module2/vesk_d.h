// The first 10G family's diagnostics test table and its own tests: register, interrupt, MAC
// loopback and EEPROM, the supported-test list and the statistics glue.
#pragma once

#include <cstdint>

#include "vrex.h"

// One row of the MAC register test: register, read mask, write mask, count of registers 4 bytes apart.
struct VeskRegTestRow {
    uint32_t Register;
    uint32_t ReadMask;
    uint32_t WriteMask;
    uint32_t Count;
};
extern const VeskRegTestRow Global_veskRegTestMatrix[17];

uint32_t _VrexVeskAdapterSpecificInit(VREX_ADAPTER_NODE* node, uint32_t init_flags);
uint32_t _VrexVeskTestEeprom(VREX_ADAPTER_NODE* node);
uint32_t _VrexVeskLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, KOP_LINK_SETTINGS* link_settings,
                           uint16_t data_length, uint8_t* data, int32_t* stop);
uint32_t _VrexVeskTestMacLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                  KOP_LINK_SETTINGS* link_settings, uint16_t data_length, uint8_t* data, int32_t* stop);
uint32_t _VrexVeskTestAdapterRegisters(VREX_ADAPTER_NODE* node, uint32_t* failing_register, int32_t* stop);
uint32_t _VrexVeskTestAdapterInterrupt(VREX_ADAPTER_NODE* node);
uint32_t _VrexVeskGetSupportedTests(VREX_ADAPTER_NODE* node, uint32_t* count, uint32_t* ids);
uint32_t _VrexVeskUpdateTxStats(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint32_t count,
                                uint32_t queue);
uint32_t _VrexVeskAllocateHwStats(VREX_ADAPTER_NODE* node);
uint32_t _VrexVeskGetTotalBytesReceived(VREX_ADAPTER_NODE* node, uint64_t* bytes);
uint32_t _VrexVeskGetTotalBytesTransmitted(VREX_ADAPTER_NODE* node, uint64_t* bytes);
uint32_t _VrexVeskGetDefaultLinkSettings(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings);
uint32_t _VrexVeskGetIeeeStats(VREX_ADAPTER_NODE* node, uint64_t* statistics);
// Whether a cause set on the adapter reaches the system's interrupt handler; no table slot uses it.
bool _VrexVeskTestInterruptPropagation(VREX_ADAPTER_NODE* node);
