// The module manager: asks the ten adapter modules in a fixed order which one owns a device and
// forwards the module-specific requests to it.
#include "kopmodule_i.h"

#include <cstring>

#include "kopmemory.h"
#include "koppci.h"

// Indexed by module number, in step with kBuiltinModules. Reordering one table without the other
// makes _KopModuleInitializeAdapter refuse the modules that moved.
const uint32_t Global_KopModuleValiditySignatures[KOP_MODULE_COUNT] = {
    KOP_MODULE0_VALIDITY_SIGNATURE, KOP_MODULE1_VALIDITY_SIGNATURE, KOP_MODULE2_VALIDITY_SIGNATURE,
    KOP_MODULE3_VALIDITY_SIGNATURE, KOP_MODULE4_VALIDITY_SIGNATURE, KOP_MODULE5_VALIDITY_SIGNATURE,
    KOP_MODULE6_VALIDITY_SIGNATURE, KOP_MODULE7_VALIDITY_SIGNATURE, KOP_MODULE8_VALIDITY_SIGNATURE,
    KOP_MODULE9_VALIDITY_SIGNATURE,
};

namespace {

// The index is the module number that callers receive and pass back, and it is also the search
// order of the _KopFindModule functions.
const KOP_MODULE_INTERFACE* const kBuiltinModules[KOP_MODULE_COUNT] = {
    &Global_Module0Interface, &Global_Module1Interface, &Global_Module2Interface, &Global_Module3Interface,
    &Global_Module4Interface, &Global_Module5Interface, &Global_Module6Interface, &Global_Module7Interface,
    &Global_Module8Interface, &Global_Module9Interface,
};

// Interfaces that tests put in place of built-in ones (null: the built-in one serves).
const KOP_MODULE_INTERFACE* g_test_modules[KOP_MODULE_COUNT] = {};

// The special-device question asks the modules in this order.
constexpr uint32_t kSpecialDeviceOrder[KOP_MODULE_COUNT] = {5, 3, 2, 1, 4, 0, 6, 7, 8, 9};

// Does no range check: callers either compare the number with KOP_MODULE_COUNT first or take it
// from a loop or table that stays below it. The lookup runs on each request, so a replaced
// interface serves from the next call on.
const KOP_MODULE_INTERFACE& Module(uint32_t module) {
    return g_test_modules[module] != nullptr ? *g_test_modules[module] : *kBuiltinModules[module];
}

// PCI configuration space is little-endian, so the low byte comes first: bytes 0x86, 0x80 give
// 0x8086. Working byte by byte keeps the result independent of host byte order and of the
// alignment of the image.
uint16_t Read16(const uint8_t* header, uint32_t offset) {
    return static_cast<uint16_t>(header[offset] | header[offset + 1] << 8);
}

void Write16(uint8_t* header, uint32_t offset, uint16_t value) {
    header[offset] = static_cast<uint8_t>(value);
    header[offset + 1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace

// The pointer is stored, not the interface behind it, so that object must live until it is
// replaced or reset with null.
uint32_t _KopModuleSetInterfaceForTests(uint32_t module, const KOP_MODULE_INTERFACE* module_interface) {
    if (module >= KOP_MODULE_COUNT) return KOP_INVALID_PARAMETER;
    g_test_modules[module] = module_interface;
    return KOP_SUCCESS;
}

// ---- header images ----

uint16_t _KopHeaderVendorId(const uint8_t* header) { return Read16(header, KOP_PCI_HEADER_VENDOR_ID); }
uint16_t _KopHeaderDeviceId(const uint8_t* header) { return Read16(header, KOP_PCI_HEADER_DEVICE_ID); }
uint8_t _KopHeaderRevisionId(const uint8_t* header) { return header[KOP_PCI_HEADER_REVISION_ID]; }
uint16_t _KopHeaderSubsystemVendorId(const uint8_t* header) {
    return Read16(header, KOP_PCI_HEADER_SUBSYSTEM_VENDOR_ID);
}
uint16_t _KopHeaderSubsystemId(const uint8_t* header) { return Read16(header, KOP_PCI_HEADER_SUBSYSTEM_ID); }

// Writes nine bytes in total and leaves the rest of the image alone, so the caller decides what
// the other header fields contain.
void _KopPlaceIdsInHeader(const KOP_DEVICE_IDS* ids, uint8_t* header) {
    Write16(header, KOP_PCI_HEADER_VENDOR_ID, ids->VendorId);
    Write16(header, KOP_PCI_HEADER_DEVICE_ID, ids->DeviceId);
    header[KOP_PCI_HEADER_REVISION_ID] = ids->RevisionId;
    Write16(header, KOP_PCI_HEADER_SUBSYSTEM_VENDOR_ID, ids->SubsystemVendorId);
    Write16(header, KOP_PCI_HEADER_SUBSYSTEM_ID, ids->SubsystemId);
}

// ---- the manager ----

bool _KopModuleIsDeviceSupported(const KOP_DEVICE_LOCATION* location, uint32_t module) {
    if (module >= KOP_MODULE_COUNT) return false;
    return Module(module).IsDeviceSupported(location);
}

bool _KopModuleIsDeviceIdSupported(const KOP_DEVICE_IDS* ids, uint32_t module) {
    if (ids == nullptr || module >= KOP_MODULE_COUNT) return false;
    return Module(module).IsDeviceIdSupported(ids);
}

// The lowest-numbered module that claims the device wins. `module` may be null when a yes or no is
// enough, and it is left unwritten when no module claims the device.
bool _KopFindModuleForDevice(const KOP_DEVICE_LOCATION* location, uint32_t* module) {
    for (uint32_t index = 0; index < KOP_MODULE_COUNT; ++index) {
        if (Module(index).IsDeviceSupported(location)) {
            if (module != nullptr) *module = index;
            return true;
        }
    }
    return false;
}

bool _KopFindModuleForDeviceId(const KOP_DEVICE_IDS* ids, uint32_t* module) {
    if (ids == nullptr) return false;
    for (uint32_t index = 0; index < KOP_MODULE_COUNT; ++index) {
        if (Module(index).IsDeviceIdSupported(ids)) {
            if (module != nullptr) *module = index;
            return true;
        }
    }
    return false;
}

// Zero covers two outcomes: no module claims the device, or its module failed to give a type.
// Callers cannot tell them apart from the result.
uint64_t _KopGetDeviceMacType(const KOP_DEVICE_LOCATION* location) {
    uint32_t module = 0;
    if (!_KopFindModuleForDevice(location, &module)) return 0;
    uint64_t mac_type = 0;
    if (Module(module).GetMacType(location, &mac_type) != KOP_SUCCESS) return 0;
    return mac_type;
}

uint32_t _KopModuleInitializeAdapter(KOP_DEVICE_LOCATION location, KOP_DEVICE* device, KOP_ADAPTER_HANDLE* handle_out,
                                     uint32_t init_flags, uint32_t module) {
    if (module >= KOP_MODULE_COUNT) return KOP_MODULE_DOES_NOT_SUPPORT_DEVICE;
    const KOP_MODULE_INTERFACE& entry = Module(module);
    // The signature is compared before the module touches the device. On a mismatch, as for a bad
    // module number, `device` and `handle_out` are left as they were.
    if (entry.GetValiditySignature() != Global_KopModuleValiditySignatures[module]) {
        return KOP_MODULE_DOES_NOT_CONTAIN_VALIDITY;
    }
    return entry.InitializeAdapter(location, device, handle_out, init_flags);
}

uint32_t _KopModuleGetValiditySignature(uint32_t module) {
    if (module >= KOP_MODULE_COUNT) return 0;
    return Module(module).GetValiditySignature();
}

uint32_t _KopModuleGetBrandingString(const KOP_DEVICE_LOCATION* location, char* buffer, uint32_t* length,
                                     uint32_t module) {
    if (module >= KOP_MODULE_COUNT) return KOP_MODULE_DOES_NOT_SUPPORT_DEVICE;
    return Module(module).GetBrandingString(location, buffer, length);
}

uint32_t _KopModuleGetBrandingStringById(const KOP_DEVICE_IDS* ids, char* buffer, uint32_t* length, uint32_t module) {
    if (module >= KOP_MODULE_COUNT) return KOP_MODULE_DOES_NOT_SUPPORT_DEVICE;
    return Module(module).GetBrandingStringById(ids, buffer, length);
}

bool _KopModuleIsEnabled(uint32_t module) {
    if (module >= KOP_MODULE_COUNT) return false;
    return Module(module).IsEnabled();
}

bool _KopIsSpecialDevice(const KOP_DEVICE_LOCATION* location) {
    if (location == nullptr) return false;
    for (uint32_t module : kSpecialDeviceOrder) {
        // The first module in this order that supports the device gives the final answer, even
        // when that answer is false; later modules are not asked.
        if (Module(module).IsDeviceSupported(location)) return Module(module).IsSpecialDevice(location);
    }
    return false;
}

uint32_t _KopGetDeviceVfParentInfo(KOP_DEVICE_LOCATION location, KOP_DEVICE* device) {
    uint32_t module = 0;
    if (!_KopFindModuleForDevice(&location, &module)) return KOP_MODULE_DOES_NOT_SUPPORT_DEVICE;
    return Module(module).GetVfParentInfo(location, device);
}

bool _KopIsDeviceModuleSignatureValid(const KOP_DEVICE_LOCATION* location) {
    for (uint32_t module = 0; module < KOP_MODULE_COUNT; ++module) {
        const KOP_MODULE_INTERFACE& entry = Module(module);
        // A module that claims the device but carries another signature does not end the search,
        // unlike in _KopFindModuleForDevice, where the first claim decides.
        if (entry.IsDeviceSupported(location) &&
            entry.GetValiditySignature() == Global_KopModuleValiditySignatures[module]) {
            return true;
        }
    }
    return false;
}

uint32_t _KopInitializeAllModules() {
    for (uint32_t module = 0; module < KOP_MODULE_COUNT; ++module) Module(module).Initialize();
    return KOP_SUCCESS;
}

// Configuration dword 4 is byte offset 0x10, the first base address register. For a memory BAR,
// bit 2 marks a 64-bit address: 0xF000000C gives 1, 0xF0000000 gives 0. `flag` is written only
// when the read succeeds.
uint32_t _KopGetBar0Bit2(KOP_DEVICE_LOCATION location, uint8_t* flag) {
    if (flag == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t bar0 = 0;
    uint32_t status = KopReadPciConfig32(location, 4, &bar0);
    if (status == KOP_SUCCESS) *flag = static_cast<uint8_t>((bar0 >> 2) & 1);
    return status;
}

// ---- helpers of the module entry files ----

void _KopModuleFillHeaderImage(const KOP_DEVICE_LOCATION* location, KOP_DEVICE* device, uint8_t* header) {
    // `device` is used for extended locations alone. The packed branch fills 16 dwords, the first
    // 64 bytes of the 256-byte image, so a probe cannot count on anything behind them.
    if (KopIsExtendedDeviceLocation(location)) {
        KopGetDeviceInformation(*location, device);
        KopReadDeviceConfigHeader(device, reinterpret_cast<PCI_DEVICE*>(header));
    } else {
        KopReadPciConfigSpace(*location, reinterpret_cast<uint32_t*>(header), KOP_PCI_HEADER_DWORDS);
    }
}

bool _KopModuleProbeLocation(const KOP_DEVICE_LOCATION* location, KOP_FAMILY_PROBE probe) {
    auto* device = static_cast<KOP_DEVICE*>(KOP_ALLOCATE(sizeof(KOP_DEVICE)));
    auto* header = static_cast<uint8_t*>(KOP_ALLOCATE(KOP_PCI_HEADER_IMAGE_SIZE));
    bool supported = false;
    // Both allocations are tried before either is tested, so that a single exit path can release
    // both blocks whichever of them failed.
    if (device != nullptr && header != nullptr && location != nullptr) {
        _KopModuleFillHeaderImage(location, device, header);
        supported = probe(header);
    }
    KOP_FREE(header);
    KOP_FREE(device);
    return supported;
}

bool _KopModuleProbeIds(const KOP_DEVICE_IDS* ids, KOP_FAMILY_PROBE probe) {
    if (ids == nullptr) return false;
    auto* header = static_cast<uint8_t*>(KOP_ALLOCATE(KOP_PCI_HEADER_IMAGE_SIZE));
    if (header == nullptr) return false;
    // Fields outside the identity must read as zero, because the probe gets the same kind of image
    // as for a real device and would otherwise decide on leftover heap contents.
    std::memset(header, 0, KOP_PCI_HEADER_IMAGE_SIZE);
    _KopPlaceIdsInHeader(ids, header);
    bool supported = probe(header);
    KOP_FREE(header);
    return supported;
}

uint32_t _KopModuleReadMacType(const KOP_DEVICE_LOCATION* location, uint64_t* mac_type,
                               KOP_FAMILY_MAC_TYPE family_mac_type) {
    // The output is cleared before the location is checked, so every later failure leaves a type
    // of 0 behind. A failed allocation is reported as KOP_INVALID_PCI_SLOT, the same status type
    // as a failed read.
    if (mac_type == nullptr) return KOP_INVALID_PARAMETER;
    *mac_type = 0;
    if (location == nullptr) return KOP_INVALID_PARAMETER;
    auto* header = static_cast<uint8_t*>(KOP_ALLOCATE(KOP_PCI_HEADER_IMAGE_SIZE));
    if (header == nullptr) return KOP_INVALID_PCI_SLOT;
    uint32_t status = KopReadPciConfigSpace(*location, reinterpret_cast<uint32_t*>(header), KOP_PCI_HEADER_DWORDS);
    if (status == KOP_SUCCESS) *mac_type = family_mac_type(header);
    KOP_FREE(header);
    return status;
}

// Compares the device ID alone, not the vendor, so the caller must already know whose device it
// is. `count` must not exceed the array's length; a count of 0 gives false.
bool _KopModuleDeviceIdIsOneOf(const KOP_DEVICE_LOCATION* location, const uint16_t* device_ids, uint32_t count) {
    if (location == nullptr) return false;
    KOP_DEVICE device{};
    if (KopGetDeviceInformation(*location, &device) != KOP_SUCCESS) return false;
    for (uint32_t index = 0; index < count; ++index) {
        if (device.DeviceId == device_ids[index]) return true;
    }
    return false;
}
