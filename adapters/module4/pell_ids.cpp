// Device matching of adapter module 4.
#include "pell_ids.h"

#include "kopdeviceids.h"
#include "kopmodules.h"

namespace {

// Accepts a PCI header when its vendor matches and its device ID equals either table row once bit
// 4 is ignored.
constexpr auto kPellRows = KopDeviceIdsOfModule<4>();
static_assert(kPellRows.size() == 2);
constexpr uint16_t kBit4 = 0x10;
// Both device IDs with bit 4 forced to 1.
constexpr uint16_t kDeviceIdWithBit4 = kPellRows[0].DeviceId | kBit4;
// Ignoring one bit admits exactly two IDs, and these checks prove that both are table rows.
static_assert((kPellRows[1].DeviceId | kBit4) == kDeviceIdWithBit4 && kPellRows[0].DeviceId != kPellRows[1].DeviceId);
static_assert(kPellRows[0].VendorId == KOP_MODULE4_VENDOR_ID && kPellRows[1].VendorId == KOP_MODULE4_VENDOR_ID);

}  // namespace

bool _KopPellIsDeviceSupported(const uint8_t* header) {
    if (header == nullptr || _KopHeaderVendorId(header) != KOP_MODULE4_VENDOR_ID) return false;
    // For example, 0x1224 and 0x1234 would compare equal here.
    return (_KopHeaderDeviceId(header) | kBit4) == kDeviceIdWithBit4;
}
