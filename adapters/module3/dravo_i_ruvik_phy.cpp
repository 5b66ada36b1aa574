// The newest 10G generation's PHY-interface claim through the firmware's PHY command (0x0622).
#include "dravo_i_ruvik_phy.h"

#include "dravo_i.h"
#include "dravo_osdep.h"
#include "dravo_ruvik_phy.h"

namespace {

// Builds the firmware PHY command that claims or releases one PHY interface and sends it while
// holding the tools admin-queue access. The acquire and release entry points fix the interface at
// 0 and go through one logging helper, which passes the status back unchanged. Each successful
// claim needs a matching release by the caller, as nothing here tracks who holds the interface.
constexpr uint8_t kPhyInterfaceShift = 3;
constexpr uint8_t kPhyInterfaceClaim = 0x10;

// Claims or releases interface 0; a failure is logged.
uint32_t SetPhyInterfaceLogged(KOP_ADAPTER_HANDLE handle, bool claim) {
    const uint32_t status = _KopRuvikSetPhyInterface(handle, 0, claim);
    if (status != KOP_SUCCESS && claim) KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Error %x during acquiring Phy Interface\n", status);
    if (status != KOP_SUCCESS && !claim) KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Error %x during releasing Phy Interface\n", status);
    return status;
}

}  // namespace

uint32_t _KopRuvikSetPhyInterface(KOP_ADAPTER_HANDLE handle, uint8_t interface_number, bool claim) {
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__) || state == nullptr) return 1;
    const auto port = static_cast<uint8_t>(KopGetLanPort(handle));
    // The interface number sits from bit 3 up and bit 4 marks a claim: interface 0 gives 0x10 to
    // claim and 0x00 to release.
    const auto command = static_cast<uint8_t>(interface_number << kPhyInterfaceShift | (claim ? kPhyInterfaceClaim : 0));
    const uint8_t phy = handle->PhyAddressValid != 0 ? handle->PhyAddress : 0;
    const uint32_t taken = _KopDravoAcquireToolsAci(handle);
    if (taken != KOP_SUCCESS) return taken;
    const int32_t sent = dravo_aci_send_phy_cmd(&state->hw, port, command, phy);
    // The access is given back before the result is judged, so a refused command cannot leave it
    // held.
    _KopDravoReleaseToolsAci(handle);
    return sent == DRAVO_SUCCESS ? KOP_SUCCESS : KOP_ADMIN_QUEUE_COMMAND_FAILED;
}

uint32_t _KopRuvikAcquirePhyInterface(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s.\n", __func__);
    return SetPhyInterfaceLogged(handle, true);
}

uint32_t _KopRuvikReleasePhyInterface(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s.\n", __func__);
    return SetPhyInterfaceLogged(handle, false);
}
