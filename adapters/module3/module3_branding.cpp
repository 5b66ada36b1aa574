// Branding table of adapter module 3: the names its adapters are shown by.
#include "kopdeviceids.h"
#include "kopstrings.h"

namespace {

// Builds the table of names for two 10G adapters at compile time, taking each controller name from
// the device table. An ID without a row there stops the build, because the lookup runs in a
// constant expression.
constexpr const char* Module3Controller(uint16_t vendor_id, uint16_t device_id) {
    return KopFindDeviceIdRow(vendor_id, device_id)->Name;
}

constexpr KOP_BRANDING_ROW kModule3Rows[] = {
    {KOP_MAKER_VENDOR_ID, 0x3002, 0xFFFF, 0xFFFF, 0xFF, "Ethernet Converged Adapter 10G A",
     Module3Controller(KOP_MAKER_VENDOR_ID, 0x3002)},
    {KOP_MAKER_VENDOR_ID, 0x3003, 0xFFFF, 0xFFFF, 0xFF, "Ethernet Converged Adapter 10G B",
     Module3Controller(KOP_MAKER_VENDOR_ID, 0x3003)},
};

}  // namespace

constinit const std::span<const KOP_BRANDING_ROW> Global_Module3AdapterLookupTable{kModule3Rows};
