// 100G shared code: the device-table predicates, from the rows of the identity table.
#include "halv_common.h"
#include "kopdeviceids.h"

namespace {

constexpr uint16_t kIdsModule = 7;

// Counted at compile time over the whole table, so the two assertions below stop the build when a
// changed row alters either total.
constexpr size_t IdsListed(uint8_t flag) {
    size_t count = 0;
    for (const auto& row : Global_KopDeviceIdTable) count += row.Module == kIdsModule && (row.HalvFlags & flag) != 0;
    return count;
}
static_assert(IdsListed(KOP_HALV_ID_TABLE_MATCH) == 10, "the first device list holds ten IDs");
static_assert(IdsListed(KOP_HALV_ID_TABLE_MATCH2) == 4, "the second device list holds four IDs");

// A null record answers false, and so does an ID listed for another module, even if its flag bit
// is set.
bool IdsHas(const halv_hw* hw, uint8_t flag) {
    if (hw == nullptr) return false;
    const KOP_DEVICE_ID_ROW* row = KopFindDeviceIdRow(KOP_MAKER_VENDOR_ID, hw->device_id);
    return row != nullptr && row->Module == kIdsModule && (row->HalvFlags & flag) != 0;
}

}  // namespace

bool halv_device_table_match(const halv_hw* hw) { return IdsHas(hw, KOP_HALV_ID_TABLE_MATCH); }

bool halv_device_table_match2(const halv_hw* hw) { return IdsHas(hw, KOP_HALV_ID_TABLE_MATCH2); }

// Rows of other devices are skipped without ending the search, so one device ID may own several
// rows; the first matching subsystem ID ends it.
bool halv_subdevice_table_match(const halv_hw* hw) {
    if (hw == nullptr) return false;
    for (const KOP_HALV_SUBSYSTEM_ROW& row : KOP_HALV_SUBDEVICE_TABLE) {
        if (row.DeviceId != hw->device_id) continue;
        for (uint8_t i = 0; i < row.SubsystemCount; ++i)
            if (row.SubsystemIds[i] == hw->subsystem_device_id) return true;
    }
    return false;
}
