// Names of adapters and their parts: branding strings from the modules' branding tables and the
// generic table, flash chip names, physical-layer names and the base driver's connection name.
#pragma once

#include <cstdint>
#include <span>

#include "kopstatus.h"
#include "koptypes.h"

// One row of a branding table. 0xFFFF in a subsystem field and 0xFF in the revision match any.
struct KOP_BRANDING_ROW {
    uint16_t VendorId;
    uint16_t DeviceId;
    uint16_t SubsystemVendorId;
    uint16_t SubsystemId;
    uint8_t RevisionId;
    const char* BrandingName;
    const char* ControllerName;  // may be empty; no look-up reads it
};

constexpr uint16_t KOP_BRANDING_ANY_SUBSYSTEM = 0xFFFF;
constexpr uint8_t KOP_BRANDING_ANY_REVISION = 0xFF;
inline constexpr const char* KOP_UNKNOWN_DEVICE_NAME = "Unknown Device";

// The branding tables: one per adapter module and the generic one for devices no module accepts.
extern const std::span<const KOP_BRANDING_ROW> Global_Module0AdapterLookupTable;
extern const std::span<const KOP_BRANDING_ROW> Global_Module1AdapterLookupTable;
extern const std::span<const KOP_BRANDING_ROW> Global_Module2AdapterLookupTable;
extern const std::span<const KOP_BRANDING_ROW> Global_Module3AdapterLookupTable;
extern const std::span<const KOP_BRANDING_ROW> Global_Module4AdapterLookupTable;
extern const std::span<const KOP_BRANDING_ROW> Global_Module5AdapterLookupTable;
extern const std::span<const KOP_BRANDING_ROW> Global_Module6AdapterLookupTable;
extern const std::span<const KOP_BRANDING_ROW> Global_Module7AdapterLookupTable;
extern const std::span<const KOP_BRANDING_ROW> Global_Module8AdapterLookupTable;
extern const std::span<const KOP_BRANDING_ROW> Global_Module9AdapterLookupTable;
extern const std::span<const KOP_BRANDING_ROW> Global_GenericAdapterLookupTable;

// The adapter that KopGetAdapterBrandingString names with a fixed product name (when it was
// opened with EEPROM access and bit 11 of EEPROM word 3 is clear).
constexpr uint16_t KOP_FIXED_NAME_VENDOR_ID = 0x7A4E;
constexpr uint16_t KOP_FIXED_NAME_DEVICE_ID = 0x3201;
constexpr uint16_t KOP_FIXED_NAME_SUBSYSTEM_VENDOR_ID = 0x7A4E;
constexpr uint16_t KOP_FIXED_NAME_SUBSYSTEM_ID = 0x0A45;
constexpr uint32_t KOP_FIXED_NAME_EEPROM_WORD = 3;
constexpr uint16_t KOP_FIXED_NAME_EEPROM_BIT = 1u << 11;
inline constexpr char KOP_FIXED_ADAPTER_NAME[] = "Ethernet Adapter XT2 Dual Port OEM Edition 2P";
constexpr uint32_t KOP_FIXED_ADAPTER_NAME_LENGTH = 45;
static_assert(sizeof(KOP_FIXED_ADAPTER_NAME) == KOP_FIXED_ADAPTER_NAME_LENGTH + 1);

// ---- branding look-ups ----
// The name of the first matching row, or "Unknown Device"; the length out gets its length.
const char* _KopLookupBrandingStringById(const KOP_DEVICE_IDS* ids, uint32_t* name_length,
                                         const KOP_BRANDING_ROW* table, uint32_t row_count);
uint32_t _KopLookupBrandingStringByLocation(const KOP_DEVICE_LOCATION* location, char* buffer, uint32_t* length,
                                            const KOP_BRANDING_ROW* table, uint32_t row_count);
// The branding functions of a module entry file on the module's table.
uint32_t _KopGetModuleBrandingString(const KOP_DEVICE_LOCATION* location, char* buffer, uint32_t* length,
                                     std::span<const KOP_BRANDING_ROW> table);
uint32_t _KopGetModuleBrandingStringById(const KOP_DEVICE_IDS* ids, char* buffer, uint32_t* length,
                                         std::span<const KOP_BRANDING_ROW> table);
// Copies a name into a caller's buffer: 0 when it fits with its terminator, else 0xC86A0002
// (the name arrives cut); the length out gets the name's length.
uint32_t _KopCopyBrandingName(const char* name, char* buffer, uint32_t* length);

uint32_t KopGetAdapterBrandingString(KOP_ADAPTER_HANDLE handle, char* buffer, uint32_t* length);
uint32_t KopGetDeviceBrandingString(const KOP_DEVICE_LOCATION* location, char* buffer, uint32_t* length);
uint32_t KopGetBrandingStringById(const KOP_DEVICE_IDS* ids, char* buffer, uint32_t* length);
uint32_t KopGetInstalledDeviceBrandingString(const PCI_DEVICE* config, char* buffer, uint32_t* length);

// ---- flash chip, physical layer and connection names ----
// 0xC86A200D (and a null name) for the ids that mean "no flash", else 0 and the chip's name.
uint32_t _KopGetFlashChipNameById(uint16_t flash_id, const char** name);
uint32_t KopGetAdapterFlashChipName(KOP_ADAPTER_HANDLE handle, char* buffer, uint32_t* length);
// Always 1; the name of the adapter's supported physical-layer mask.
uint32_t KopGetPhysicalLayerName(KOP_ADAPTER_HANDLE handle, char* buffer, uint32_t* length);
uint32_t KopGetDeviceConnectionNameString(const KOP_DEVICE_LOCATION* location, char* buffer, uint32_t* length);
