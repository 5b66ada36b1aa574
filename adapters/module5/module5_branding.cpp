// Branding table of adapter module 5: the names its adapters are shown by.
#include "kopdeviceids.h"
#include "kopstrings.h"

namespace {

// Builds a compile-time table of branding rows and exposes it as a span, which the module's
// branding queries pass to the shared lookup helpers. Each row pairs a device ID with a display
// name and a controller name, the latter taken from the device ID table. Since the rows are
// constexpr, a null lookup result would stop the build instead of crashing at run time.
constexpr const char* Controller(uint16_t vendor_id, uint16_t device_id) {
    return KopFindDeviceIdRow(vendor_id, device_id)->Name;
}

// The device ID appears twice in a row and must match, or the row gets another device's controller
// name. The last digit of 0x2010 to 0x2019 is the number in the display name, so 0x2013 is
// Backplane 3.
constexpr KOP_BRANDING_ROW kRows[] = {
    {KOP_MAKER_VENDOR_ID, 0x2000, 0xFFFF, 0xFFFF, 0xFF, "Ethernet Adapter 40G QSFP+",
     Controller(KOP_MAKER_VENDOR_ID, 0x2000)},
    {KOP_MAKER_VENDOR_ID, 0x2010, 0xFFFF, 0xFFFF, 0xFF, "Ethernet Adapter 40G Backplane 0",
     Controller(KOP_MAKER_VENDOR_ID, 0x2010)},
    {KOP_MAKER_VENDOR_ID, 0x2011, 0xFFFF, 0xFFFF, 0xFF, "Ethernet Adapter 40G Backplane 1",
     Controller(KOP_MAKER_VENDOR_ID, 0x2011)},
    {KOP_MAKER_VENDOR_ID, 0x2012, 0xFFFF, 0xFFFF, 0xFF, "Ethernet Adapter 40G Backplane 2",
     Controller(KOP_MAKER_VENDOR_ID, 0x2012)},
    {KOP_MAKER_VENDOR_ID, 0x2013, 0xFFFF, 0xFFFF, 0xFF, "Ethernet Adapter 40G Backplane 3",
     Controller(KOP_MAKER_VENDOR_ID, 0x2013)},
    {KOP_MAKER_VENDOR_ID, 0x2014, 0xFFFF, 0xFFFF, 0xFF, "Ethernet Adapter 40G Backplane 4",
     Controller(KOP_MAKER_VENDOR_ID, 0x2014)},
    {KOP_MAKER_VENDOR_ID, 0x2015, 0xFFFF, 0xFFFF, 0xFF, "Ethernet Adapter 40G Backplane 5",
     Controller(KOP_MAKER_VENDOR_ID, 0x2015)},
    {KOP_MAKER_VENDOR_ID, 0x2016, 0xFFFF, 0xFFFF, 0xFF, "Ethernet Adapter 40G Backplane 6",
     Controller(KOP_MAKER_VENDOR_ID, 0x2016)},
    {KOP_MAKER_VENDOR_ID, 0x2017, 0xFFFF, 0xFFFF, 0xFF, "Ethernet Adapter 40G Backplane 7",
     Controller(KOP_MAKER_VENDOR_ID, 0x2017)},
    {KOP_MAKER_VENDOR_ID, 0x2018, 0xFFFF, 0xFFFF, 0xFF, "Ethernet Adapter 40G Backplane 8",
     Controller(KOP_MAKER_VENDOR_ID, 0x2018)},
    {KOP_MAKER_VENDOR_ID, 0x2019, 0xFFFF, 0xFFFF, 0xFF, "Ethernet Adapter 40G Backplane 9",
     Controller(KOP_MAKER_VENDOR_ID, 0x2019)},
};

}  // namespace

// Constant initialisation makes the span usable from other files' static initialisers, whatever
// order they run in.
constinit const std::span<const KOP_BRANDING_ROW> Global_Module5AdapterLookupTable{kRows};
