// Branding table of adapter module 9: the names its adapters are shown by.
#include "kopdeviceids.h"
#include "kopstrings.h"

namespace {

constexpr const char* Module9Controller(uint16_t vendor_id, uint16_t device_id) {
    return KopFindDeviceIdRow(vendor_id, device_id)->Name;
}

constexpr KOP_BRANDING_ROW kModule9Rows[] = {
    {KOP_MAKER_VENDOR_ID, 0x3900, 0xFFFF, 0xFFFF, 0xFF, "Ethernet Adapter 25G SFP28",
     Module9Controller(KOP_MAKER_VENDOR_ID, 0x3900)},
};

}  // namespace

constinit const std::span<const KOP_BRANDING_ROW> Global_Module9AdapterLookupTable{kModule9Rows};
