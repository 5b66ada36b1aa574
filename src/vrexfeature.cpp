// Steps the generic feature tests share: loopback set-up, link wait, address, units and the
// default-link restore of their clean-up.
#include <cstring>

#include "vrexengine_i.h"
#include "vrexfeature_i.h"

namespace {

// Puts a test's link into loopback, waits for it, and brings it back to its default afterwards.
// Link settings from the caller win; without them a record is made from the node's
// DefaultLoopbackMode, where 0 means there is none. The loopback step belongs before the link
// wait, and the restore at the end of a test.
constexpr uint32_t kVrexFeatForcedSpeed = 0x8000;

// A zeroed record with the node's default loopback mode at a forced speed.
void VrexFeatDefaultLoopback(const VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* settings) {
    std::memset(settings, 0, sizeof(*settings));
    settings->Size = sizeof(*settings);
    settings->ForcedSpeedDuplex = kVrexFeatForcedSpeed;
    settings->LoopbackMode = node->DefaultLoopbackMode;
}

}  // namespace

uint32_t _VrexSetPreferredLoopbackMode(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t status;
    if (link_settings != nullptr) {
        status = KopResetLink(node->Handle, link_settings, nullptr);
    } else {
        // Reached with 0 only by direct callers: _VrexResetLinkForTest answers success for that
        // case and leaves the link alone.
        if (node->DefaultLoopbackMode == 0) return KOP_NOT_IMPLEMENTED;
        KOP_LINK_SETTINGS settings;
        VrexFeatDefaultLoopback(node, &settings);
        status = KopResetLink(node->Handle, &settings, nullptr);
    }
    // An absent link is no failure at this point; other errors of the reset reach the caller.
    return status == KOP_ADAPTER_HAS_NO_LINK ? KOP_SUCCESS : status;
}

uint32_t _VrexResetLinkForTest(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    if (link_settings == nullptr && node->DefaultLoopbackMode == 0) return KOP_SUCCESS;
    return _VrexSetPreferredLoopbackMode(node, link_settings);
}

void _VrexFeatureLoopbackStep(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings) {
    // The status is dropped, so a test goes on after a failed reset.
    _VrexResetLinkForTest(node, link_settings);
}

bool _VrexFeatureLinkWait(VREX_ADAPTER_NODE* node, const VREX_TXRX_PARAMETERS* parameters, int32_t* stop) {
    const uint8_t ignore = parameters != nullptr ? parameters->IgnoreLinkStatus : 0;
    return _VrexWaitForLinkOrDelay(node, stop, 0, ignore);
}

void _VrexFeatureAddressStep(VREX_ADAPTER_NODE* node) { KopReadAdapterMacAddress(node->Handle, node->MacAddress); }

void _VrexFeatureUnits(VREX_ADAPTER_NODE* node, uint8_t enable) {
    KopSetTransmitUnit(node->Handle, enable);
    KopSetReceiveUnit(node->Handle, enable);
}

void _VrexFeatureRestoreDefaultLink(VREX_ADAPTER_NODE* node) {
    KOP_LINK_SETTINGS settings;
    std::memset(&settings, 0, sizeof(settings));
    settings.Size = sizeof(settings);
    if (node->Functions.VrexFuncGetDefaultLinkSettings != nullptr) {
        node->Functions.VrexFuncGetDefaultLinkSettings(node, &settings);
    }
    // Cleared after the family's callback has filled the record, so loopback ends whatever mode
    // the callback wrote.
    settings.LoopbackMode = 0;
    KopResetLink(node->Handle, &settings, nullptr);
}
