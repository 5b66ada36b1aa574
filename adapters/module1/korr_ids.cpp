// Device matching of the fast-Ethernet family: the device table and the probe.
#include "korr_ids.h"

#include "kopdeviceids.h"
#include "kopmodules.h"

namespace {

// Picks the module 1 rows out of the device list at compile time and copies them into a packed
// table; the build fails if the row count is wrong or the generations are out of order. The probe
// checks the vendor in a header, then leaves the device ID to the look-up, which scans that table.
constexpr auto kKorrRows = KopDeviceIdsOfModule<1>();
static_assert(kKorrRows.size() == KOP_KORR_DEVICE_TABLE_ROWS);

// Stand-alone controllers first, then the integrated ones by chipset generation.
constexpr bool RowsInTableOrder() {
    for (size_t i = 1; i < kKorrRows.size(); ++i) {
        if (kKorrRows[i].Generation < kKorrRows[i - 1].Generation) return false;
    }
    return kKorrRows[0].Generation == 0;
}
static_assert(RowsInTableOrder());

constexpr std::array<KOP_KORR_DEVICE_ROW, KOP_KORR_DEVICE_TABLE_ROWS> MakeTable() {
    std::array<KOP_KORR_DEVICE_ROW, KOP_KORR_DEVICE_TABLE_ROWS> table{};
    for (size_t i = 0; i < table.size(); ++i) {
        table[i] = {kKorrRows[i].VendorId, kKorrRows[i].DeviceId, kKorrRows[i].Generation};
    }
    return table;
}
}  // namespace

constinit const std::array<KOP_KORR_DEVICE_ROW, KOP_KORR_DEVICE_TABLE_ROWS> Global_KeskMokLookupTable = MakeTable();

bool _KopKorrIsDeviceSupported(const uint8_t* header) {
    if (header == nullptr || _KopHeaderVendorId(header) != KOP_MAKER_VENDOR_ID) return false;
    return _KopKorrLookupDeviceId(_KopHeaderDeviceId(header), nullptr);
}

// The first row with the ID wins; a null row asks only whether the ID is known, which is how the
// probe calls it.
bool _KopKorrLookupDeviceId(uint16_t device_id, KOP_KORR_DEVICE_ROW* row) {
    for (const auto& entry : Global_KeskMokLookupTable) {
        if (entry.DeviceId != device_id) continue;
        if (row != nullptr) *row = {entry.VendorId, device_id, entry.Generation};
        return true;
    }
    return false;
}
