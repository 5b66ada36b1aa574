// The adapter modules and the module manager: which module owns a PCI device, and the module's
// own answers for it (MAC type, open, branding, virtual-function parent).
#pragma once

#include <cstdint>

#include "kopstatus.h"
#include "koptypes.h"

constexpr uint32_t KOP_MODULE_COUNT = 10;

// The entry points of one adapter module, in this order.
struct KOP_MODULE_INTERFACE {
    bool (*IsDeviceSupported)(const KOP_DEVICE_LOCATION* location);
    bool (*IsDeviceIdSupported)(const KOP_DEVICE_IDS* ids);
    uint32_t (*GetMacType)(const KOP_DEVICE_LOCATION* location, uint64_t* mac_type);
    uint32_t (*InitializeAdapter)(KOP_DEVICE_LOCATION location, KOP_DEVICE* device, KOP_ADAPTER_HANDLE* handle_out,
                                  uint32_t init_flags);
    uint32_t (*GetBrandingString)(const KOP_DEVICE_LOCATION* location, char* buffer, uint32_t* length);
    uint32_t (*GetBrandingStringById)(const KOP_DEVICE_IDS* ids, char* buffer, uint32_t* length);
    bool (*IsEnabled)();
    uint32_t (*GetValiditySignature)();
    uint32_t (*Initialize)();
    uint32_t (*GetVfParentInfo)(KOP_DEVICE_LOCATION location, KOP_DEVICE* device);
    bool (*IsSpecialDevice)(const KOP_DEVICE_LOCATION* location);
};

// Validity signatures: each module answers its own, and the manager expects the same value of
// the module of that number before it lets the module open an adapter.
constexpr uint32_t KOP_MODULE0_VALIDITY_SIGNATURE = 0x4B4D3030;
constexpr uint32_t KOP_MODULE1_VALIDITY_SIGNATURE = 0x4B4D3131;
constexpr uint32_t KOP_MODULE2_VALIDITY_SIGNATURE = 0x4B4D3232;
constexpr uint32_t KOP_MODULE3_VALIDITY_SIGNATURE = 0x4B4D3333;
constexpr uint32_t KOP_MODULE4_VALIDITY_SIGNATURE = 0x4B4D3434;
constexpr uint32_t KOP_MODULE5_VALIDITY_SIGNATURE = 0x4B4D3535;
constexpr uint32_t KOP_MODULE6_VALIDITY_SIGNATURE = 0x4B4D3636;
constexpr uint32_t KOP_MODULE7_VALIDITY_SIGNATURE = 0x4B4D3737;
constexpr uint32_t KOP_MODULE8_VALIDITY_SIGNATURE = 0x4B4D3838;
constexpr uint32_t KOP_MODULE9_VALIDITY_SIGNATURE = 0x4B4D3939;

// MAC type codes that the module entry files produce themselves.
constexpr uint32_t KOP_MAC_TYPE_MODULE_SHIFT = 16;
constexpr KOP_MAC_TYPE KOP_MAC_TYPE_KORR_INTEGRATED = 0x10011;
constexpr KOP_MAC_TYPE KOP_MAC_TYPE_KORR_STANDALONE = 0x10000;  // OR the PCI revision ID
constexpr KOP_MAC_TYPE KOP_MAC_TYPE_VESK = 0x20001;
constexpr KOP_MAC_TYPE KOP_MAC_TYPE_PELL = 0x40001;

// The PCI header image a family probe reads: the standard configuration header in a zero-filled
// 256-byte buffer.
constexpr uint32_t KOP_PCI_HEADER_IMAGE_SIZE = 256;
constexpr uint32_t KOP_PCI_HEADER_DWORDS = 16;
constexpr uint32_t KOP_PCI_HEADER_VENDOR_ID = 0x00;
constexpr uint32_t KOP_PCI_HEADER_DEVICE_ID = 0x02;
constexpr uint32_t KOP_PCI_HEADER_REVISION_ID = 0x08;
constexpr uint32_t KOP_PCI_HEADER_SUBSYSTEM_VENDOR_ID = 0x2C;
constexpr uint32_t KOP_PCI_HEADER_SUBSYSTEM_ID = 0x2E;

// Reading the identity fields of a header image (little-endian, as on the bus).
uint16_t _KopHeaderVendorId(const uint8_t* header);
uint16_t _KopHeaderDeviceId(const uint8_t* header);
uint8_t _KopHeaderRevisionId(const uint8_t* header);
uint16_t _KopHeaderSubsystemVendorId(const uint8_t* header);
uint16_t _KopHeaderSubsystemId(const uint8_t* header);
// Writes the five fields of an identity where a configuration header holds them.
void _KopPlaceIdsInHeader(const KOP_DEVICE_IDS* ids, uint8_t* header);

// ---- the module manager (module numbers 0-9) ----
bool _KopModuleIsDeviceSupported(const KOP_DEVICE_LOCATION* location, uint32_t module);
bool _KopModuleIsDeviceIdSupported(const KOP_DEVICE_IDS* ids, uint32_t module);
bool _KopFindModuleForDevice(const KOP_DEVICE_LOCATION* location, uint32_t* module);
bool _KopFindModuleForDeviceId(const KOP_DEVICE_IDS* ids, uint32_t* module);
uint64_t _KopGetDeviceMacType(const KOP_DEVICE_LOCATION* location);
uint32_t _KopModuleInitializeAdapter(KOP_DEVICE_LOCATION location, KOP_DEVICE* device, KOP_ADAPTER_HANDLE* handle_out,
                                     uint32_t init_flags, uint32_t module);
uint32_t _KopModuleGetValiditySignature(uint32_t module);
uint32_t _KopModuleGetBrandingString(const KOP_DEVICE_LOCATION* location, char* buffer, uint32_t* length,
                                     uint32_t module);
uint32_t _KopModuleGetBrandingStringById(const KOP_DEVICE_IDS* ids, char* buffer, uint32_t* length, uint32_t module);
bool _KopModuleIsEnabled(uint32_t module);
bool _KopIsSpecialDevice(const KOP_DEVICE_LOCATION* location);
uint32_t _KopGetDeviceVfParentInfo(KOP_DEVICE_LOCATION location, KOP_DEVICE* device);
bool _KopIsDeviceModuleSignatureValid(const KOP_DEVICE_LOCATION* location);
uint32_t _KopInitializeAllModules();
uint32_t _KopGetBar0Bit2(KOP_DEVICE_LOCATION location, uint8_t* flag);

// ---- the module entry files ----
#define KOP_DECLARE_MODULE_ENTRIES(n)                                                                               \
    bool _KopModule##n##IsDeviceSupported(const KOP_DEVICE_LOCATION* location);                                     \
    bool _KopModule##n##IsDeviceIdSupported(const KOP_DEVICE_IDS* ids);                                             \
    uint32_t _KopModule##n##GetMacType(const KOP_DEVICE_LOCATION* location, uint64_t* mac_type);                    \
    uint32_t _KopModule##n##InitializeAdapter(KOP_DEVICE_LOCATION location, KOP_DEVICE* device,                     \
                                              KOP_ADAPTER_HANDLE* handle_out, uint32_t init_flags);                 \
    uint32_t _KopModule##n##GetBrandingString(const KOP_DEVICE_LOCATION* location, char* buffer, uint32_t* length); \
    uint32_t _KopModule##n##GetBrandingStringById(const KOP_DEVICE_IDS* ids, char* buffer, uint32_t* length);       \
    bool _KopModule##n##IsEnabled();                                                                                \
    uint32_t _KopModule##n##GetValiditySignature();                                                                 \
    uint32_t _KopModule##n##Initialize();                                                                           \
    uint32_t _KopModule##n##GetVfParentInfo(KOP_DEVICE_LOCATION location, KOP_DEVICE* device);                      \
    bool _KopModule##n##IsSpecialDevice(const KOP_DEVICE_LOCATION* location);                                       \
    extern const KOP_MODULE_INTERFACE Global_Module##n##Interface;

KOP_DECLARE_MODULE_ENTRIES(0)
KOP_DECLARE_MODULE_ENTRIES(1)
KOP_DECLARE_MODULE_ENTRIES(2)
KOP_DECLARE_MODULE_ENTRIES(3)
KOP_DECLARE_MODULE_ENTRIES(4)
KOP_DECLARE_MODULE_ENTRIES(5)
KOP_DECLARE_MODULE_ENTRIES(6)
KOP_DECLARE_MODULE_ENTRIES(7)
KOP_DECLARE_MODULE_ENTRIES(8)
KOP_DECLARE_MODULE_ENTRIES(9)
#undef KOP_DECLARE_MODULE_ENTRIES
