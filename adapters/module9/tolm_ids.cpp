// Device matching of adapter module 9.
#include "tolm_ids.h"

#include <cstdarg>
#include <cstdio>

#include "kopdebug.h"
#include "kopdeviceids.h"
#include "kopmemory.h"
#include "kopmodules.h"

namespace {

// Decides whether a PCI identity belongs to module 9. The IDs are copied from the header into a
// temporary hardware record, the vendor and device IDs are compared with the module's table row,
// and that row's MAC type is returned, or 0 for no match.
constexpr auto kTolmRows = KopDeviceIdsOfModule<9>();
// The code below reads row 0 only, so a second row would go unmatched; this stops the build
// instead.
static_assert(kTolmRows.size() == 1);
constexpr uint16_t kTolmDeviceId = kTolmRows[0].DeviceId;
constexpr uint32_t kTolmIdsDebugBufferSize = 500;

}  // namespace

void tolm_debug(tolm_hw* /*hw*/, uint32_t /*level*/, const char* format, ...) {
    if (!KopIsDebugPrintEnabled(KOP_DEBUG_SHARED_CODE)) return;  // nothing formatted for a dropped line
    char text[kTolmIdsDebugBufferSize];
    va_list arguments;
    va_start(arguments, format);
    // Longer text is cut to 499 characters plus the terminator.
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    // Passing the text through "%s" keeps any percent sign in it from being read as a conversion.
    KopDebugPrint(KOP_DEBUG_SHARED_CODE, "%s", text);
}

int32_t tolm_set_mac_type(tolm_hw* hw) {
    if (hw->vendor_id != KOP_MAKER_VENDOR_ID) return TOLM_ERR_DEVICE_NOT_SUPPORTED;
    if (hw->device_id == kTolmDeviceId) {
        hw->mac_type = TOLM_MAC_TYPE_DEVICE;
        tolm_debug(hw, 1, "%s found mac_type: %d\n", "tolm_set_mac_type", static_cast<int>(hw->mac_type));
        return 0;
    }
    tolm_debug(hw, 1, "%s found mac_type: %d\n", "tolm_set_mac_type", static_cast<int>(hw->mac_type));
    return TOLM_ERR_DEVICE_NOT_SUPPORTED;
}

uint32_t _KopTolmGetMacTypeFromSharedCode(tolm_hw* hw) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", "_KopTolmGetMacTypeFromSharedCode");
    // tolm_set_mac_type leaves the field alone on a mismatch, so a leftover 1 would otherwise
    // count as a match.
    hw->mac_type = 0;
    if (hw->vendor_id != KOP_MAKER_VENDOR_ID) return 0;
    tolm_set_mac_type(hw);
    return hw->mac_type == TOLM_MAC_TYPE_DEVICE ? kTolmRows[0].MacType : 0;
}

uint32_t _KopTolmGetMacTypeFromPci(const uint8_t* header) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", "_KopTolmGetMacTypeFromPci");
    if (header == nullptr) return 0;
    auto* hw = static_cast<tolm_hw*>(KOP_ALLOCATE(sizeof(tolm_hw)));
    if (hw == nullptr) return 0;
    hw->device_id = _KopHeaderDeviceId(header);
    hw->revision_id = _KopHeaderRevisionId(header);
    hw->vendor_id = _KopHeaderVendorId(header);
    hw->subsystem_device_id = _KopHeaderSubsystemId(header);
    hw->subsystem_vendor_id = _KopHeaderSubsystemVendorId(header);
    uint32_t mac_type = _KopTolmGetMacTypeFromSharedCode(hw);
    KOP_FREE(hw);
    return mac_type;
}

bool _KopTolmIsDeviceSupported(const uint8_t* header) { return _KopTolmGetMacTypeFromPci(header) != 0; }
