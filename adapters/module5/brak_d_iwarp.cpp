#include "brak_d_iwarp.h"

#include "brak_iwarp.h"
#include "kop.h"

namespace {

constexpr uint32_t kBrakPeTestLog = 0x2000200;

// A failed step after the bring-up: the engine is released so that nothing stays behind.
uint32_t BrakPeTestFail(KOP_ADAPTER_HANDLE handle, const char* message) {
    KopDebugPrint(kBrakPeTestLog, "%s", message);
    if (_KopBrakReleaseProtocolEngine(handle) != KOP_SUCCESS) KopDebugPrint(kBrakPeTestLog, "Failed to free PE\n");
    return VREX_KOP_COULD_NOT_INITIALIZE_ADAPTER;
}

}  // namespace

uint32_t _VrexBrakPreconfiguredPeBasicTest(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    if (node == nullptr || node->Handle == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    if (_KopBrakInitializeProtocolEngine(handle, 0, true) != KOP_SUCCESS) {
        KopDebugPrint(kBrakPeTestLog, "Failed to initialize PE: Protocol Engine is disabled\n");
        return VREX_KOP_COULD_NOT_INITIALIZE_ADAPTER;
    }
    if (KopReadAdapterMacAddress(handle, node->MacAddress) != KOP_SUCCESS)
        return BrakPeTestFail(handle, "Failed to read MAC address\n");
    if (_KopBrakManagePeArpTable(handle, node->MacAddress, 0) != KOP_SUCCESS)
        return BrakPeTestFail(handle, "Failed to initialize PE: Protocol Engine is disabled\n");
    if (_KopBrakManagePeArpTable(handle, nullptr, 0) != KOP_SUCCESS)
        return BrakPeTestFail(handle, "Manage ARP Table failed to remove entry\n");
    if (_KopBrakReleaseProtocolEngine(handle) != KOP_SUCCESS) {
        KopDebugPrint(kBrakPeTestLog, "Failed to free PE\n");
        return VREX_KOP_COULD_NOT_INITIALIZE_ADAPTER;
    }
    return KOP_SUCCESS;
}
