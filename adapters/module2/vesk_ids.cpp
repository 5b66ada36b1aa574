// Device matching of the first 10G family.
#include "vesk_ids.h"

#include "kopdeviceids.h"
#include "kopmodules.h"

namespace {
constexpr auto kVeskRows = KopDeviceIdsOfModule<2>();
static_assert(kVeskRows.size() == 4);
}  // namespace

bool _KopVeskIsDeviceSupported(const uint8_t* header) {
    // The null test must come first because the header is read next. Device numbers are assigned
    // per vendor, so a matching device ID under another vendor is refused.
    if (header == nullptr || _KopHeaderVendorId(header) != KOP_MAKER_VENDOR_ID) return false;
    uint16_t device_id = _KopHeaderDeviceId(header);
    for (const auto& row : kVeskRows) {
        if (row.DeviceId == device_id) return true;
    }
    return false;
}
