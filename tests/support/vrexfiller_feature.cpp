// The test family's slots of the generic feature tests, and its own interrupt tests over the test
// device's cause and mask registers.
#include <cstring>

#include "support/vrexfiller.h"
#include "vrexfeature_i.h"
#include "vrexops.h"

namespace {
namespace vrexfillerfeature {

// The slot passes a stop flag and four arguments that the generic test has no parameters for, so
// only the node goes through.
uint32_t TestRxFilters(VREX_ADAPTER_NODE* node, int32_t* /*stop*/, void* /*first*/, void* /*second*/,
                       void* /*third*/, void* /*fourth*/) {
    return _VrexGenericTestRxFilters(node);
}

uint32_t TestWakeUpFilters(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                           KOP_LINK_SETTINGS* link_settings, int32_t* stop, void* /*first*/, void* /*second*/) {
    return _VrexGenericTestWakeUpFilters(node, parameters, link_settings, stop);
}

// The node's message pages and vectors, prepared once.
void PrepareVectors(VREX_ADAPTER_NODE* node) {
    // A node that already holds either pointer is left alone, so running both interrupt tests on
    // one node does not allocate twice.
    if (node->MsiMessagePage == nullptr && node->MsiXVectors == nullptr) VrexAllocateMsiXVectors(node);
}

uint32_t TestAdapterInterrupt(VREX_ADAPTER_NODE* node) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    PrepareVectors(node);
    uint8_t selection[32] = {};
    const auto& chosen = VrexFiller().InterruptSelection;
    // A list shorter than 32 leaves the remaining bytes 0, which deselects those causes; entries
    // past 32 are ignored. With four ones, only bytes 0 to 3 are selected.
    for (size_t i = 0; i < sizeof(selection) && i < chosen.size(); ++i) selection[i] = chosen[i];
    // The mask-clear register goes before mask-set here, the reverse of the order in which the
    // header declares them.
    return _VrexGenericTestMsiInterrupts(node, kVrexFillerCauseRead, kVrexFillerCauseSet, kVrexFillerMaskClear,
                                         kVrexFillerMaskSet, selection);
}

// MSI-X: every vector of the table signals its own cause bit with the data the table gives it.
uint32_t TestAdapterMsiXInterrupts(VREX_ADAPTER_NODE* node) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    PrepareVectors(node);
    // Checked before the allocation and the mode change, so this return has nothing to undo.
    if (node->MsiXVectorCount == 0 || node->MsiXVectors == nullptr) return VREX_TEST_FEATURE_NOT_SUPPORTED;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    // Four 32-bit words per vector, the size of one MSI-X table entry: 3 vectors need 48 bytes.
    auto* saved = static_cast<uint32_t*>(KOP_ALLOCATE(node->MsiXVectorCount * 4 * sizeof(uint32_t)));
    if (saved == nullptr) return KOP_NOT_ENOUGH_SPACE;
    uint32_t saved_msi = 0;
    uint32_t saved_msix = 0;
    _VrexSetPciExpressInterruptMode(node, false, true, &saved_msi, &saved_msix);
    _VrexProgramMsiXTableForTest(node, saved, true);
    uint32_t result = KOP_SUCCESS;
    // A failure ends the loop through its condition instead of returning, so the table and
    // interrupt mode are still restored below.
    for (uint32_t j = 0; j < node->MsiXVectorCount && result == KOP_SUCCESS; ++j) {
        const VREX_MSIX_VECTOR& vector = node->MsiXVectors[j];
        uint32_t cause = 0;
        // All causes are masked first, so that only this vector's bit is enabled when its cause is
        // raised.
        KopWriteMacRegister32(handle, kVrexFillerMaskClear, 0xFFFFFFFF);
        KopReadMacRegister32(handle, kVrexFillerCauseRead, &cause);
        KopWriteMacRegister32(handle, kVrexFillerMaskSet, vector.VectorBit);
        KopWriteMacRegister32(handle, kVrexFillerCauseSet, vector.VectorBit);
        // The message arrives as a memory write by the device; reading the target without a wait
        // could find the old contents.
        KopDelayMilliseconds(10);
        uint32_t message = 0;
        KopKtoUMemcpy(&message, vector.MessageTarget, sizeof(message));
        KopWriteMacRegister32(handle, kVrexFillerMaskClear, vector.VectorBit);
        if (message != vector.ExpectedData) result = VREX_INTERRUPT_TEST_FAILED;
    }
    // Undoes the setup in reverse order, and before the free because the saved table entries are
    // in that buffer.
    _VrexProgramMsiXTableForTest(node, saved, false);
    _VrexSetPciExpressInterruptMode(node, false, false, &saved_msi, &saved_msix);
    KOP_FREE(saved);
    return result;
}

}  // namespace vrexfillerfeature
}  // namespace

// The table must not be null. The slots stored here and by the four helpers do not overlap, so
// their order does not matter.
void VrexFillerStoreFeature(VREX_ADAPTER_FUNCTIONS* functions) {
    using namespace vrexfillerfeature;
    // The knob is read once, when the table is filled; changing it later does not alter a filled
    // table.
    functions->VrexFuncTestVlan = VrexFiller().ClientVlan ? _VrexClientTestVlan : _VrexGenericTestVlan;
    functions->VrexFuncTestRxFilters = TestRxFilters;
    functions->VrexFuncTestFlashSecurity = _VrexGenericTestFlashSecurity;
    functions->VrexFuncTestWakeUpFilters = TestWakeUpFilters;
    VrexFillerStoreOffload(functions);
    VrexFillerStoreSec(functions);
    VrexFillerStoreSteer(functions);
    functions->VrexFuncTestAdapterInterrupt = TestAdapterInterrupt;
    functions->VrexFuncTestAdapterMsiXInterrupts = TestAdapterMsiXInterrupts;
    VrexFillerStoreLink(functions);
}
