// Branding table of adapter module 8: the names its adapters are shown by.
#include "kopdeviceids.h"
#include "kopstrings.h"

namespace {

constexpr const char* Module8Controller(uint16_t vendor_id, uint16_t device_id) {
    return KopFindDeviceIdRow(vendor_id, device_id)->Name;
}

constexpr KOP_BRANDING_ROW kModule8Rows[] = {
    {KOP_MAKER_VENDOR_ID, 0x3800, 0xFFFF, 0xFFFF, 0xFF, "Ethernet Adapter Simulation Device",
     Module8Controller(KOP_MAKER_VENDOR_ID, 0x3800)},
};

}  // namespace

constinit const std::span<const KOP_BRANDING_ROW> Global_Module8AdapterLookupTable{kModule8Rows};
