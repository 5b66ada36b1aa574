// Device matching of the fast-Ethernet family (adapter module 1).
#pragma once

#include <array>
#include <cstdint>

// One row of the fast-Ethernet device table, and the result of a look-up.
#pragma pack(push, 1)
struct KOP_KORR_DEVICE_ROW {
    uint16_t VendorId;
    uint16_t DeviceId;
    uint32_t Generation;  // chipset generation: 0 stand-alone controller, 2-7 integrated
};
#pragma pack(pop)
static_assert(sizeof(KOP_KORR_DEVICE_ROW) == 8);

constexpr uint32_t KOP_KORR_DEVICE_TABLE_ROWS = 41;
extern const std::array<KOP_KORR_DEVICE_ROW, KOP_KORR_DEVICE_TABLE_ROWS> Global_KeskMokLookupTable;

// The probe on a 256-byte PCI header image: the maker's vendor ID and a device ID of the table.
bool _KopKorrIsDeviceSupported(const uint8_t* header);
// The table row of a device ID (the vendor is not looked at); the row is written only on a hit.
bool _KopKorrLookupDeviceId(uint16_t device_id, KOP_KORR_DEVICE_ROW* row);
