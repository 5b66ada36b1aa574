// Branding table of adapter module 7: the names its adapters are shown by.
#include "kopdeviceids.h"
#include "kopstrings.h"

namespace {

// Builds the table that maps the module's vendor and device ids to the names shown for its
// adapters. Each row pairs an adapter name written here with a controller name fetched from the
// shared device id table. The rows are constexpr, so that lookup runs at compile time, and an id
// for which it yields a null row breaks the build instead of failing at run time.
constexpr const char* Module7Controller(uint16_t vendor_id, uint16_t device_id) {
    return KopFindDeviceIdRow(vendor_id, device_id)->Name;
}

constexpr KOP_BRANDING_ROW kModule7Rows[] = {
    {KOP_MAKER_VENDOR_ID, 0x1000, 0xFFFF, 0xFFFF, 0xFF, "Ethernet Adapter 100G QSFP28",
     Module7Controller(KOP_MAKER_VENDOR_ID, 0x1000)},
    {KOP_MAKER_VENDOR_ID, 0x1001, 0xFFFF, 0xFFFF, 0xFF, "Ethernet Adapter 100G Integrated QSFP28",
     Module7Controller(KOP_MAKER_VENDOR_ID, 0x1001)},
    {KOP_MAKER_VENDOR_ID, 0x1002, 0xFFFF, 0xFFFF, 0xFF, "Ethernet Adapter 100G QSFP28 C",
     Module7Controller(KOP_MAKER_VENDOR_ID, 0x1002)},
    {KOP_MAKER_VENDOR_ID, 0x1003, 0xFFFF, 0xFFFF, 0xFF, "Ethernet Adapter 100G Integrated SFP28",
     Module7Controller(KOP_MAKER_VENDOR_ID, 0x1003)},
    {KOP_MAKER_VENDOR_ID, 0x1006, 0xFFFF, 0xFFFF, 0xFF, "Ethernet Adapter 100G Integrated Multi-Port",
     Module7Controller(KOP_MAKER_VENDOR_ID, 0x1006)},
    {KOP_MAKER_VENDOR_ID, 0x1007, 0xFFFF, 0xFFFF, 0xFF, "Ethernet Adapter 100G Integrated Multi-Port Switch",
     Module7Controller(KOP_MAKER_VENDOR_ID, 0x1007)},
    {KOP_MAKER_VENDOR_ID, 0x1008, 0xFFFF, 0xFFFF, 0xFF, "Ethernet Adapter 100G Default Device",
     Module7Controller(KOP_MAKER_VENDOR_ID, 0x1008)},
};

}  // namespace

// The span only refers to the rows, which have static storage; constinit makes it ready before any
// dynamic initialisation runs.
constinit const std::span<const KOP_BRANDING_ROW> Global_Module7AdapterLookupTable{kModule7Rows};
