// Branding table of adapter module 0: the names its adapters are shown by, one row per device ID
// of the module in the identity table.
#include <array>

#include "kopdeviceids.h"
#include "kopstrings.h"

namespace {

constexpr auto kModule0Ids = KopDeviceIdsOfModule<0>();

constexpr std::array<KOP_BRANDING_ROW, kModule0Ids.size()> Module0Rows() {
    std::array<KOP_BRANDING_ROW, kModule0Ids.size()> rows{};
    for (size_t i = 0; i < kModule0Ids.size(); ++i) {
        rows[i] = {KOP_MAKER_VENDOR_ID, kModule0Ids[i].DeviceId, 0xFFFF, 0xFFFF, 0xFF, kModule0Ids[i].Name,
                   kModule0Ids[i].Name};
    }
    return rows;
}

constexpr auto kModule0Rows = Module0Rows();

}  // namespace

constinit const std::span<const KOP_BRANDING_ROW> Global_Module0AdapterLookupTable{kModule0Rows};
