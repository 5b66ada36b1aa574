// The engine's generic functions in the test family's diagnostics table, stored as the families'
// fillers store them.
#include "support/vrexfiller.h"
#include "vrexengine_i.h"

// Fills the transmit, receive, blast, BER, lock-step and wire-speed slots of a diagnostics table
// with the library's generic functions. It only assigns pointers: nothing is run or allocated, and
// storing twice gives the same table. A null table is ignored. Slots not named here keep what they
// held, so the other store functions can fill the same table before or after this one.
void VrexFillerStoreEngine(VREX_ADAPTER_FUNCTIONS* functions) {
    if (functions == nullptr) return;
    functions->VrexFuncTransmitAndReceiveSamePacket = _VrexGenericTransmitAndReceiveSamePacket;
    functions->VrexFuncTransmitSamePacket = _VrexGenericTransmitSamePacket;
    functions->VrexFuncCustomBlastTransmit = _VrexCustomBlastTransmit;
    functions->VrexFuncTestForLink = _VrexGenericTestForLink;
    functions->VrexFuncTestTransmit = _VrexGenericTestTransmit;
    functions->VrexFuncTestBlastTransmit = _VrexGenericTestBlastTransmit;
    functions->VrexFuncTestReceive = _VrexGenericTestReceive;
    functions->VrexFuncPerformBerTransmit = _VrexGenericPerformBerTransmit;
    functions->VrexFuncPerformBerReceive = _VrexGenericPerformBerReceive;
    functions->VrexFuncTestTransmitAndReceive = _VrexGenericTestTransmitAndReceive;
    functions->VrexFuncTestTransmitAndReceiveLockStep = _VrexGenericTestTransmitAndReceiveLockStep;
    functions->VrexFuncTestTransmitAndReceiveIncPayload = _VrexGenericTestTransmitAndReceiveIncPayload;
    functions->VrexFuncCalculateCurrentWireSpeed = _VrexCalculateCurrentWireSpeed;
}
