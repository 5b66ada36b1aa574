// Device matching of adapter module 8.
#include "halvx_ids.h"

#include <cstdarg>
#include <cstdio>

#include "kopdebug.h"
#include "kopdeviceids.h"
#include "kopmemory.h"
#include "kopmodules.h"

namespace {

// Decides whether a PCI header belongs to the module's one device. Both header queries go through
// MacTypeOfHeader, which copies the header's IDs into a temporary halvx_hw and lets
// halvx_set_mac_type judge them; a null header or a failed allocation counts as no match.
constexpr auto kHalvxRows = KopDeviceIdsOfModule<8>();
// The code below reads row 0 alone, so a second device row must stop the build.
static_assert(kHalvxRows.size() == 1);
constexpr uint16_t kHalvxDeviceId = kHalvxRows[0].DeviceId;
constexpr uint32_t kDebugBufferSize = 500;

// The answer of the shared code's MAC-type selection on a header image: 1 or 0.
uint32_t MacTypeOfHeader(const uint8_t* header) {
    if (header == nullptr) return 0;
    auto* hw = static_cast<halvx_hw*>(KOP_ALLOCATE(sizeof(halvx_hw)));
    if (hw == nullptr) return 0;
    hw->vendor_id = _KopHeaderVendorId(header);
    hw->device_id = _KopHeaderDeviceId(header);
    hw->subsystem_vendor_id = _KopHeaderSubsystemVendorId(header);
    hw->subsystem_device_id = _KopHeaderSubsystemId(header);
    hw->revision_id = _KopHeaderRevisionId(header);
    // mac_type is used only after success: for another vendor the selection leaves the field as it
    // was in the new record.
    uint32_t mac_type = halvx_set_mac_type(hw) == 0 ? hw->mac_type : 0;
    KOP_FREE(hw);
    return mac_type;
}

}  // namespace

void halvx_debug(halvx_hw* /*hw*/, uint32_t /*mask*/, const char* format, ...) {
    if (!KopIsDebugPrintEnabled(KOP_DEBUG_SHARED_CODE)) return;  // nothing formatted for a dropped line
    char text[kDebugBufferSize];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    // Passed through "%s" so that a percent sign in the finished text is not taken as a format.
    KopDebugPrint(KOP_DEBUG_SHARED_CODE, "%s", text);
}

int32_t halvx_set_mac_type(halvx_hw* hw) {
    halvx_debug(hw, 1, "halvx_set_mac_type\n");
    int32_t status = 0;
    if (hw->vendor_id == KOP_MAKER_VENDOR_ID) {
        hw->mac_type = hw->device_id == kHalvxDeviceId ? HALVX_MAC_TYPE_DEVICE : 0;
    } else {
        status = HALVX_ERR_DEVICE_NOT_SUPPORTED;
    }
    halvx_debug(hw, 2, "found mac_type: %d, status: %d\n", static_cast<int>(hw->mac_type), static_cast<int>(status));
    return status;
}

bool _KopHalvxIsDeviceSupported(const uint8_t* header) { return MacTypeOfHeader(header) == HALVX_MAC_TYPE_DEVICE; }

// Answers with the table's MacType, not the record's internal mac_type.
uint32_t _KopHalvxGetMacTypeFromPci(const uint8_t* header) {
    return MacTypeOfHeader(header) == HALVX_MAC_TYPE_DEVICE ? kHalvxRows[0].MacType : 0;
}
