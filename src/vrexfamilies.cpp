// The families' test-table fillers: no family diagnostics are built yet, so each leaves the table empty.
#include "vrex.h"

uint32_t _VrexTambInitAdapterFunctions(VREX_ADAPTER_NODE* /*node*/) { return KOP_SUCCESS; }
uint32_t _VrexKorrInitAdapterFunctions(VREX_ADAPTER_NODE* /*node*/) { return KOP_SUCCESS; }
uint32_t _VrexVeskInitAdapterFunctions(VREX_ADAPTER_NODE* /*node*/) { return KOP_SUCCESS; }
uint32_t _VrexDravoInitAdapterFunctions(VREX_ADAPTER_NODE* /*node*/) { return KOP_SUCCESS; }
uint32_t _VrexPellInitAdapterFunctions(VREX_ADAPTER_NODE* /*node*/) { return KOP_SUCCESS; }
uint32_t _VrexBrakInitAdapterFunctions(VREX_ADAPTER_NODE* /*node*/) { return KOP_SUCCESS; }
uint32_t _VrexSornInitAdapterFunctions(VREX_ADAPTER_NODE* /*node*/) { return KOP_SUCCESS; }
uint32_t _VrexHalvInitAdapterFunctions(VREX_ADAPTER_NODE* /*node*/) { return KOP_SUCCESS; }
