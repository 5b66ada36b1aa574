// The peer protocol's and the engine tests' generic functions in the test family's diagnostics
// table, stored as the families' fillers store them.
#include "support/vrexfiller.h"
#include "vrexpeer_i.h"

void VrexFillerStorePeer(VREX_ADAPTER_FUNCTIONS* functions) {
    if (functions == nullptr) return;
    functions->VrexFuncTestSender = _VrexGenericTestSender;
    functions->VrexFuncTestResponder = _VrexGenericTestResponder;
    functions->VrexFuncTestFifo = _VrexGenericTestFifo;
    functions->VrexFuncTestTimesyncPrimaryMode = _VrexGenericTestTimesyncPrimaryMode;
    functions->VrexFuncTestTimesyncSecondaryMode = _VrexGenericTestTimesyncSecondaryMode;
}
