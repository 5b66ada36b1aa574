// The families' test-table fillers whose families have no diagnostics built yet: each leaves the
// table empty. The fast-Ethernet, first-10G, 10G, module-4, 40G, switch and 100G fillers live with
// their families (adapters/module1/korr_d.cpp, adapters/module2/vesk_d.cpp,
// adapters/module3/dravo_d.cpp, adapters/module4/pell_d.cpp, adapters/module5/brak_d.cpp,
// adapters/module6/sorn_d.cpp, adapters/module7/halv_d.cpp).
#include "vrex.h"

uint32_t _VrexDravoInitAdapterFunctions(VREX_ADAPTER_NODE* /*node*/) { return KOP_SUCCESS; }
uint32_t _VrexTambInitAdapterFunctions(VREX_ADAPTER_NODE* /*node*/) { return KOP_SUCCESS; }
