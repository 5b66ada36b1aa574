// PCI and PCI Express configuration access, the bus scan and device records.
#pragma once

#include <cstdint>

#include "kopstatus.h"
#include "koptypes.h"

// The maker's PCI vendor ID (written over a function's vendor ID when it is given a substitute
// device ID) and the second vendor ID that the adapter module 4 devices carry.
#include "kopdeviceids.h"

// Configuration space sizes.
constexpr uint32_t KOP_PCI_CONFIG_DWORDS = 64;  // conventional configuration space
constexpr uint32_t KOP_PCI_CONFIG_SIZE = 256;
constexpr uint32_t KOP_PCIEXP_CONFIG_DWORDS = 1024;  // PCI Express configuration space
constexpr uint32_t KOP_PCIEXP_CONFIG_SIZE = 4096;
constexpr uint32_t KOP_PCIEXP_EXTENDED_CAPABILITY_START = 256;

// Capability IDs.
constexpr uint8_t KOP_PCI_CAPABILITY_PCIX = 0x07;
constexpr uint8_t KOP_PCI_CAPABILITY_PCI_EXPRESS = 0x10;
constexpr uint16_t KOP_PCIEXP_CAPABILITY_SERIAL_NUMBER = 0x0003;

// Most steps a walk of the standard capability list takes: 48 capabilities of 4 bytes fill
// the 192 bytes after the header, so a longer walk is a list that points back on itself.
constexpr uint32_t KOP_PCI_CAPABILITY_WALK_LIMIT = 48;

// The substitute-device table: a function that presents itself under another device ID.
#pragma pack(push, 1)
struct KOP_SUBSTITUTE_DEVICE {
    uint16_t SubstituteDeviceId;  // 0: entry free
    KOP_DEVICE_LOCATION Location;
};
static_assert(sizeof(KOP_SUBSTITUTE_DEVICE) == 18);

// The first 28 bytes of a port's PCI Express capability, read and written as a whole.
struct KOP_PCIEXP_CAPABILITY_BLOCK {
    uint16_t CapabilityHeader;
    uint16_t Capabilities;
    uint32_t DeviceCapabilities;
    uint16_t DeviceControl;
    uint16_t DeviceStatus;
    uint32_t LinkCapabilities;
    uint16_t LinkControl;
    uint16_t LinkStatus;
    uint32_t SlotCapabilities;
    uint16_t SlotControl;
    uint16_t SlotStatus;
};
static_assert(sizeof(KOP_PCIEXP_CAPABILITY_BLOCK) == 28);

// One entry of the configuration store: a function's location and a copy of its
// configuration space. Free when the copy's first dword is 0.
struct KOP_PCIEXP_CONFIG_STORE_ENTRY {
    KOP_DEVICE_LOCATION Location;
    uint8_t Config[KOP_PCIEXP_CONFIG_SIZE];
};
static_assert(sizeof(KOP_PCIEXP_CONFIG_STORE_ENTRY) == 4112);
#pragma pack(pop)

// Bits of the PCI Express capability block.
constexpr uint32_t KOP_PCIEXP_SLOT_CAP_POWER_CONTROLLER = 1u << 1;
constexpr uint32_t KOP_PCIEXP_SLOT_CAP_POWER_INDICATOR = 1u << 4;
constexpr uint32_t KOP_PCIEXP_SLOT_CAP_HOT_PLUG_CAPABLE = 1u << 6;
constexpr uint32_t KOP_PCIEXP_SLOT_CAP_SLOT_NUMBER_SHIFT = 19;
constexpr uint16_t KOP_PCIEXP_SLOT_CTL_HOT_PLUG_INTERRUPT = 1u << 5;
constexpr uint16_t KOP_PCIEXP_SLOT_CTL_POWER_INDICATOR_MASK = 3u << 8;
constexpr uint16_t KOP_PCIEXP_SLOT_CTL_POWER_INDICATOR_BLINK = 2u << 8;
constexpr uint16_t KOP_PCIEXP_SLOT_CTL_POWER_INDICATOR_OFF = 3u << 8;
constexpr uint16_t KOP_PCIEXP_SLOT_CTL_POWER_OFF = 1u << 10;
constexpr uint16_t KOP_PCIEXP_SLOT_STATUS_PRESENCE = 1u << 6;
constexpr uint32_t KOP_PCIEXP_DEVICE_CONTROL_OFFSET = 8;
constexpr uint32_t KOP_PCIEXP_MAX_PAYLOAD_SHIFT = 5;
constexpr uint32_t KOP_PCIEXP_MAX_PAYLOAD_MASK = 7u << 5;

constexpr uint32_t KOP_SUBSTITUTE_TABLE_SIZE = 128;
constexpr uint32_t KOP_PCIEXP_CONFIG_STORE_SIZE = 32;
constexpr uint32_t KOP_SAVED_DEVICE_LOCATIONS_SIZE = 32;

extern KOP_SUBSTITUTE_DEVICE Global_SubstDeviceTable[KOP_SUBSTITUTE_TABLE_SIZE];
extern KOP_PCIEXP_CONFIG_STORE_ENTRY Global_PciExpConfigStore[KOP_PCIEXP_CONFIG_STORE_SIZE];
extern KOP_DEVICE_LOCATION Global_SavedDeviceLocations[KOP_SAVED_DEVICE_LOCATIONS_SIZE];
extern uint32_t Global_SavedDeviceLocationMaxIndex;

// Cleared by platform start-up.
void _KopClearSubstituteDeviceTable();
void _KopClearPciExpConfigStore();

// ---- operating-system level: "/dev/pci" ----
uint32_t _KopOsSpecGetPciDeviceList(KOP_DEVICE_LOCATION* list, uint16_t* count);
uint32_t _KopOsSpecGetPciDeviceCount();
uint32_t _KopOsSpecReadPciConfigDwords(KOP_DEVICE_LOCATION location, uint32_t* buffer, uint32_t count);
uint32_t _KopOsSpecReadPciConfig32(KOP_DEVICE_LOCATION location, uint32_t dword_index, uint32_t* value);
uint32_t _KopOsSpecWritePciConfig32(KOP_DEVICE_LOCATION location, uint32_t dword_index, uint32_t value);
uint32_t _KopOsSpecWritePciConfig32Masked(KOP_DEVICE_LOCATION location, uint32_t dword_index, uint8_t byte_mask,
                                          uint32_t value);
uint32_t _KopOsSpecReadPciConfigBytes(KOP_DEVICE_LOCATION location, uint32_t offset, uint32_t count, uint8_t* buffer);
uint32_t _KopOsSpecWritePciConfigBytes(KOP_DEVICE_LOCATION location, uint32_t offset, uint32_t count,
                                       const uint8_t* buffer);
uint32_t _KopOsSpecReadPciConfigExtended32(KOP_DEVICE_LOCATION location, uint32_t dword_index, uint32_t* value);
uint32_t _KopOsSpecWritePciConfigExtended32(KOP_DEVICE_LOCATION location, uint32_t dword_index, uint32_t value);
uint32_t _KopScanPciBusOs(KOP_DEVICE_LOCATION* list, uint32_t* count);
uint32_t _KopReadPciConfigHeaderOs(const KOP_DEVICE* device, PCI_DEVICE* header);
uint32_t _KopGetDeviceInformationOs(KOP_DEVICE_LOCATION location, KOP_DEVICE* device);
uint32_t _KopBuildDeviceInformation(KOP_DEVICE_LOCATION location, KOP_DEVICE* device);

// ---- bus scan and device records ----
uint32_t KopScanPciBus(KOP_DEVICE_LOCATION* list, uint32_t* count);
uint32_t KopGetDeviceList(KOP_DEVICE_LOCATION* list, uint32_t* count);
uint32_t KopGetPciDeviceList(KOP_DEVICE_LOCATION* list, uint32_t* count);
uint32_t KopGetDeviceCount();
uint32_t KopScanPciExBus(KOP_DEVICE_LOCATION* list, uint32_t* count);
uint32_t KopGetDeviceInformation(KOP_DEVICE_LOCATION location, KOP_DEVICE* device);
uint32_t KopReadDeviceConfigHeader(const KOP_DEVICE* device, PCI_DEVICE* header);
bool KopIsDeviceInformationValid(const KOP_DEVICE* device);
uint64_t KopGetBarAddress(const KOP_DEVICE* device, uint32_t ordinal, uint32_t kind);
bool KopIsExtendedDeviceLocation(const KOP_DEVICE_LOCATION* location);
uint32_t KopGetExtendedDeviceLocation(const KOP_DEVICE_LOCATION* location, KOP_DEVICE_LOCATION* extended);
uint32_t KopFindDeviceLocationByIds(const PCI_DEVICE* config, KOP_DEVICE_LOCATION* location);
uint32_t KopGetDeviceLocationFromDeviceInformation(const KOP_DEVICE* device, KOP_DEVICE_LOCATION* location);
uint32_t KopGetDeviceLocationFromPciExpressSlot(uint32_t packed_location, KOP_DEVICE_LOCATION* location);
bool KopCompareDeviceLocations(const KOP_DEVICE_LOCATION* first, const KOP_DEVICE_LOCATION* second);
uint32_t KopGetHighestPciFunctionNumber(const KOP_DEVICE_LOCATION* location, uint32_t* function);
// The record is a KOP_DEVICE (marker in its first dword) or a PCI_DEVICE, or null.
uint32_t KopImpersonateDevice(const KOP_DEVICE_LOCATION* location, uint16_t device_id, void* record);
uint32_t KopGetSubstituteDeviceId(const KOP_DEVICE_LOCATION* location, uint16_t* device_id);

// ---- configuration access ----
uint32_t KopReadPciConfigSpace(KOP_DEVICE_LOCATION location, uint32_t* buffer, uint32_t dword_count);
uint32_t KopReadPciConfig32(KOP_DEVICE_LOCATION location, uint32_t dword_index, uint32_t* value);
uint32_t KopWritePciConfig32(KOP_DEVICE_LOCATION location, uint32_t dword_index, uint32_t value);
uint32_t KopReadPciConfig32Masked(KOP_DEVICE_LOCATION location, uint32_t dword_index, uint32_t byte_mask,
                                  uint32_t* value);
uint32_t KopWritePciConfig32Masked(KOP_DEVICE_LOCATION location, uint32_t dword_index, uint32_t byte_mask,
                                   uint32_t value);
uint32_t KopReadPciConfig16(KOP_DEVICE_LOCATION location, uint32_t offset, uint16_t* value);
uint32_t KopWritePciConfig16(KOP_DEVICE_LOCATION location, uint32_t offset, uint16_t value);
bool KopIsPciCapabilityPresent(const KOP_DEVICE_LOCATION* location, uint8_t capability_id, uint32_t* offset);
bool KopIsPciXDevice(const KOP_DEVICE_LOCATION* location);
// Walks a 256-byte configuration copy; a pointer to the capability inside it, or null.
uint8_t* KopFindPciCapabilityInBuffer(uint8_t* config, uint8_t capability_id, uint32_t* offset);
uint32_t KopFindPciExpressCapability(KOP_DEVICE_LOCATION location);

// ---- PCI Express configuration through the operating system ----
uint32_t KopReadExtendedPciConfig32(KOP_DEVICE_LOCATION location, uint32_t dword_index, uint32_t* value);
uint32_t KopWriteExtendedPciConfig32(KOP_DEVICE_LOCATION location, uint32_t dword_index, uint32_t value);
uint32_t KopReadExtendedPciConfig32Masked(KOP_DEVICE_LOCATION location, uint32_t dword_index, uint32_t byte_mask,
                                          uint32_t* value);
uint32_t KopWriteExtendedPciConfig32Masked(KOP_DEVICE_LOCATION location, uint32_t dword_index, uint32_t byte_mask,
                                           uint32_t value);
uint32_t KopWriteExtendedPciConfig16(KOP_DEVICE_LOCATION location, uint32_t offset, uint16_t value);
uint32_t KopWriteExtendedPciConfig8(KOP_DEVICE_LOCATION location, uint32_t offset, uint8_t value);
uint32_t KopReadPciConfigBytes(KOP_DEVICE_LOCATION location, uint32_t offset, uint32_t count, uint8_t* buffer);
uint32_t KopWritePciConfigBytes(KOP_DEVICE_LOCATION location, uint32_t offset, uint32_t count, const uint8_t* buffer);
uint32_t KopReadExtendedPciConfigSpace(KOP_DEVICE_LOCATION location, uint32_t* buffer, uint32_t dword_count);
bool KopIsMultiFunctionDevice(KOP_DEVICE_LOCATION location);

// ---- PCI Express configuration through the memory-mapped window ----
uint32_t KopGetPciExpressBaseAddress(uint32_t* base);
uint32_t KopReadPciExConfig32(KOP_DEVICE_LOCATION location, uint32_t dword_index, uint32_t* value);
uint32_t KopReadPciExConfigspace(KOP_DEVICE_LOCATION location, uint32_t offset, uint32_t count, uint8_t* buffer);
uint32_t KopWritePciExConfig32(KOP_DEVICE_LOCATION location, uint32_t dword_index, uint32_t value);
uint32_t KopWritePCiExConfigSpace(KOP_DEVICE_LOCATION location, uint32_t offset, uint32_t count, const uint8_t* buffer);

// ---- capability walks ----
uint32_t KopGetPciCapabilityOffset(KOP_DEVICE_LOCATION location, uint8_t capability_id, uint32_t* offset);
uint8_t* KopGetCapabilityPointerFromBuffer(uint8_t* config, uint8_t capability_id, uint32_t* offset);
uint32_t KopFindExtendedCapabilityInBuffer(const uint8_t* config, uint16_t capability_id, uint32_t* offset);

// ---- slot services ----
uint32_t KopFindVirtualBridgeAssociatedWithTheSlot(const KOP_DEVICE_LOCATION* location, uint32_t* bridge);
uint32_t KopGetPciExpCapRegSetOfVBridge(const KOP_DEVICE_LOCATION* location, bool skip_device_check,
                                        KOP_PCIEXP_CAPABILITY_BLOCK* block, KOP_DEVICE_LOCATION* bridge,
                                        uint32_t* capability_offset);
bool KopIsCardPresent(const KOP_DEVICE_LOCATION* location);
uint32_t KopGetPhysicalSlotNumber(const KOP_DEVICE_LOCATION* location);
bool KopIsHotplugCapable(const KOP_DEVICE_LOCATION* location, KOP_DEVICE_LOCATION* bridge);
uint32_t _KopFindBridgeOfDevice(KOP_DEVICE_LOCATION location, KOP_DEVICE_LOCATION* bridge);
uint32_t _KopFindHotPlugBridge(KOP_DEVICE_LOCATION location, KOP_DEVICE_LOCATION* bridge,
                               KOP_PCIEXP_CAPABILITY_BLOCK* block, uint32_t* capability_offset, bool store);
uint32_t KopFlashSlotLeds(const KOP_DEVICE_LOCATION* location);
uint32_t KopInitHotPlug(KOP_DEVICE_LOCATION bridge);
uint32_t KopPowerOffSlot(KOP_DEVICE_LOCATION location, bool store_configuration);
uint32_t KopPowerOnSlot(KOP_DEVICE_LOCATION location, bool restore_configuration);
uint32_t _KopStoreConfigSpace(KOP_DEVICE_LOCATION location);
uint32_t _KopRestoreConfigSpace(KOP_DEVICE_LOCATION location);
int32_t KopFindStorageForConfigSpace(uint32_t packed_location, bool* is_new);
uint32_t KopAlignPciExpressMaxPayload(const KOP_DEVICE_LOCATION* location);
uint32_t KopReadPciExpressSerialNumber(KOP_DEVICE_LOCATION location, uint64_t* serial_number);

// Builders of a virtual function's device record in the module entry files.
uint32_t _KopModule3GetVfParentInfo(KOP_DEVICE_LOCATION location, KOP_DEVICE* device);
uint32_t _KopModule0GetVfParentInfo(KOP_DEVICE_LOCATION location, KOP_DEVICE* device);
