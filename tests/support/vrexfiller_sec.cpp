// The test family's slots of the security, congestion, FCoE and coalescing tests: the generic tests
// as they stand, the coalescing test behind the feature-test calling form.
#include "support/vrexfiller.h"
#include "vrexfeature_i.h"

namespace {
namespace vrexfillersec {

uint32_t TestRscOffload(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, KOP_LINK_SETTINGS* link_settings,
                        int32_t* /*stop*/) {
    return _VrexGenericTestRscOffload(node, parameters, link_settings);
}

}  // namespace vrexfillersec
}  // namespace

void VrexFillerStoreSec(VREX_ADAPTER_FUNCTIONS* functions) {
    functions->VrexFuncTestMacSecOffload = _VrexGenericTestMacSecOffload;
    functions->VrexFuncTestIpSecOffload = _VrexGenericTestIpSecOffload;
    functions->VrexFuncTestIpSecWithTsoOffload = _VrexGenericTestIpSecWithTsoOffload;
    functions->VrexFuncTestBcnRx = _VrexGenericTestBcnRx;
    functions->VrexFuncTestBcnTx = _VrexGenericTestBcnTx;
    functions->VrexFuncTestFcoeTxRxFeatures = _VrexGenericTestFcoeTxRxFeatures;
    functions->VrexFuncTestRscOffload = vrexfillersec::TestRscOffload;
}
