// Branding table of adapter module 6: the names its adapters are shown by.
#include "kopdeviceids.h"
#include "kopstrings.h"

namespace {

// Holds the switch family's branding rows and publishes them as a span for the module's branding
// queries. Controller names come from the device ID table during compilation, so a null lookup
// result breaks the build.
constexpr const char* Module6Controller(uint16_t device_id) { return KopFindDeviceIdRow(KOP_MAKER_VENDOR_ID, device_id)->Name; }

// A new device needs its ID both in the match column and in the Module6Controller call.
constexpr KOP_BRANDING_ROW kModule6Rows[] = {
    {KOP_MAKER_VENDOR_ID, 0x3600, 0xFFFF, 0xFFFF, 0xFF, "Ethernet Switch Host Interface", Module6Controller(0x3600)},
    {KOP_MAKER_VENDOR_ID, 0x3601, 0xFFFF, 0xFFFF, 0xFF, "Ethernet Switch Host Interface B", Module6Controller(0x3601)},
    {KOP_MAKER_VENDOR_ID, 0x3602, 0xFFFF, 0xFFFF, 0xFF, "Ethernet Switch Host Interface C", Module6Controller(0x3602)},
    {KOP_MAKER_VENDOR_ID, 0x3610, 0xFFFF, 0xFFFF, 0xFF, "Ethernet Switch Virtual Function", Module6Controller(0x3610)},
};

}  // namespace

constinit const std::span<const KOP_BRANDING_ROW> Global_Module6AdapterLookupTable{kModule6Rows};
