// Branding table of adapter module 2: the names its adapters are shown by.
#include "kopdeviceids.h"
#include "kopstrings.h"

namespace {

constexpr const char* Module2Controller(uint16_t vendor_id, uint16_t device_id) {
    return KopFindDeviceIdRow(vendor_id, device_id)->Name;
}

constexpr KOP_BRANDING_ROW kModule2Rows[] = {
    // A subsystem-specific and a revision-specific row come before the catch-all row of their device.
    {KOP_MAKER_VENDOR_ID, 0x3200, KOP_MAKER_VENDOR_ID, 0x0001, 0xFF, "Ethernet Adapter 10G SR Server",
     Module2Controller(KOP_MAKER_VENDOR_ID, 0x3200)},
    {KOP_MAKER_VENDOR_ID, 0x3200, 0xFFFF, 0xFFFF, 0x02, "Ethernet Adapter 10G SR Rev 2",
     Module2Controller(KOP_MAKER_VENDOR_ID, 0x3200)},
    {KOP_MAKER_VENDOR_ID, 0x3200, 0xFFFF, 0xFFFF, 0xFF, "Ethernet Adapter 10G SR",
     Module2Controller(KOP_MAKER_VENDOR_ID, 0x3200)},
    {KOP_MAKER_VENDOR_ID, 0x3201, 0xFFFF, 0xFFFF, 0xFF, "Ethernet Adapter XT", Module2Controller(KOP_MAKER_VENDOR_ID, 0x3201)},
    {KOP_MAKER_VENDOR_ID, 0x3202, 0xFFFF, 0xFFFF, 0xFF, "Ethernet Adapter 10G LR",
     Module2Controller(KOP_MAKER_VENDOR_ID, 0x3202)},
    {KOP_MAKER_VENDOR_ID, 0x3203, 0xFFFF, 0xFFFF, 0xFF, "Ethernet Adapter 10G CX4 Dual Port",
     Module2Controller(KOP_MAKER_VENDOR_ID, 0x3203)},
};

}  // namespace

constinit const std::span<const KOP_BRANDING_ROW> Global_Module2AdapterLookupTable{kModule2Rows};
