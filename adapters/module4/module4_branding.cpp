// Branding table of adapter module 4: the names its adapters are shown by.
#include "kopdeviceids.h"
#include "kopstrings.h"

namespace {

// Builds the table of names for two module 4 adapters at compile time, with controller names from
// the device table. An ID without a row there stops the build, because the lookup runs in a
// constant expression.
constexpr const char* Module4Controller(uint16_t vendor_id, uint16_t device_id) {
    return KopFindDeviceIdRow(vendor_id, device_id)->Name;
}

constexpr KOP_BRANDING_ROW kModule4Rows[] = {
    {KOP_MODULE4_VENDOR_ID, 0x3400, 0xFFFF, 0xFFFF, 0xFF, "Ethernet Adapter 10G Two Port",
     Module4Controller(KOP_MODULE4_VENDOR_ID, 0x3400)},
    {KOP_MODULE4_VENDOR_ID, 0x3410, 0xFFFF, 0xFFFF, 0xFF, "Ethernet Adapter 10G Two Port B",
     Module4Controller(KOP_MODULE4_VENDOR_ID, 0x3410)},
};

}  // namespace

constinit const std::span<const KOP_BRANDING_ROW> Global_Module4AdapterLookupTable{kModule4Rows};
