// The families' test-table fillers whose families have no diagnostics built yet: each leaves the
// table empty. The 40G and 100G fillers live with their families (adapters/module5/brak_d.cpp,
// adapters/module7/halv_d.cpp; module 4's in adapters/module4/pell_d.cpp).
#include "vrex.h"

uint32_t _VrexTambInitAdapterFunctions(VREX_ADAPTER_NODE* /*node*/) { return KOP_SUCCESS; }
uint32_t _VrexKorrInitAdapterFunctions(VREX_ADAPTER_NODE* /*node*/) { return KOP_SUCCESS; }
uint32_t _VrexVeskInitAdapterFunctions(VREX_ADAPTER_NODE* /*node*/) { return KOP_SUCCESS; }
uint32_t _VrexDravoInitAdapterFunctions(VREX_ADAPTER_NODE* /*node*/) { return KOP_SUCCESS; }
uint32_t _VrexSornInitAdapterFunctions(VREX_ADAPTER_NODE* /*node*/) { return KOP_SUCCESS; }
