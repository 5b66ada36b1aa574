// Adapter module 3: the 10G family (Dravo): its probe and MAC-type answer.
#include "module3.h"

#include "dravo_api.h"
#include "dravo_i.h"
#include "dravo_sriov.h"
#include "dravo_virt.h"
#include "kopdeviceids.h"
#include "kopmodule_i.h"
#include "koppci.h"
#include "kopstrings.h"

namespace {

// Decides whether a PCI function belongs to the 10G family, which family code it has, and whether
// it is opened as a physical or a virtual function. The identity from a configuration header or a
// handle is copied into a temporary dravo_hw record, the shared code derives a MAC type from it,
// and that type selects an entry of KopDravoMacTypeTable. A family code of 0 means unsupported,
// and the probes by location and by ID rest on that. Global_Module3Interface gathers the module's
// entry points.
constexpr const char* kModule3File = "module3.cpp";

// PCI configuration data is little-endian. Joining single bytes gives the same result on any host
// and at any alignment: 0x34, 0x12 becomes 0x1234.
uint16_t Le16(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }

// A zeroed, short-lived record that carries only a PCI identity; null when it cannot be allocated.
dravo_hw* IdentityRecord(uint16_t vendor, uint16_t device, uint16_t subvendor, uint16_t subdevice, uint8_t revision) {
    // The caller owns the record and must release it with KopFreeMemory on every path.
    auto* hw = static_cast<dravo_hw*>(KopAllocateMemory(sizeof(dravo_hw), kModule3File, __LINE__));
    if (hw == nullptr) return nullptr;
    hw->vendor_id = vendor;
    hw->device_id = device;
    hw->subsystem_vendor_id = subvendor;
    hw->subsystem_device_id = subdevice;
    hw->revision_id = revision;
    return hw;
}


// The pair of special devices (device IDs differing only in bit 0).
constexpr auto kSpecialRows = KopDeviceIdsOfModule<3, true>();
// The build stops unless the device table holds exactly two special rows with such a pair of IDs.
// kSpecialIds and the count of 2 passed by _KopModule3IsSpecialDevice depend on this.
static_assert(kSpecialRows.size() == 2 && (kSpecialRows[0].DeviceId ^ kSpecialRows[1].DeviceId) == 1);
constexpr uint16_t kSpecialIds[] = {kSpecialRows[0].DeviceId, kSpecialRows[1].DeviceId};

// The device IDs the 10G shared code gives a MAC type.
constexpr auto kDravoTypedDeviceIds =
    KopSortedDeviceIds<[](const KOP_DEVICE_ID_ROW& row) { return row.Module == 3 && row.DravoMacType != 0; }>();

}  // namespace

// The order must follow the shared code's MAC-type enumeration, so a type added there needs its
// entry at the same place here. Several types share KOP_DRAVO_FAMILY_VF, so the family code alone
// does not tell those apart.
const KOP_MAC_TYPE KopDravoMacTypeTable[dravo_num_macs] = {
    KOP_DRAVO_FAMILY_OLVAN, KOP_DRAVO_FAMILY_NERIT, KOP_DRAVO_FAMILY_VF,        KOP_DRAVO_FAMILY_TOVIK,
    KOP_DRAVO_FAMILY_VF,    KOP_DRAVO_FAMILY_SARVO, KOP_DRAVO_FAMILY_SARVOEM_X, KOP_DRAVO_FAMILY_SARVOEM_A,
    KOP_DRAVO_FAMILY_VF,    KOP_DRAVO_FAMILY_VF,    KOP_DRAVO_FAMILY_VF,        KOP_DRAVO_FAMILY_RUVIK,
    KOP_DRAVO_FAMILY_VF,
};

KOP_MAC_TYPE _KopDravoGetMacTypeFromSharedCode(dravo_hw* hw) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering _KopDravoGetMacTypeFromSharedCode\n");
    // The type is preset because the shared code is asked only for the expected vendor. For
    // another vendor it stays unknown, fails the range check below and yields 0. The shared code's
    // status is dropped, since the range check decides.
    hw->mac.type = dravo_mac_unknown;
    if (hw->vendor_id == KOP_MAKER_VENDOR_ID) static_cast<void>(dravo_set_mac_type(hw));
    if (hw->mac.type < dravo_mac_olvan || hw->mac.type > dravo_mac_Ruvik_vf) return 0;
    // The range check above keeps the index inside the table. Type 4, for example, reads entry 3,
    // KOP_DRAVO_FAMILY_TOVIK.
    return KopDravoMacTypeTable[hw->mac.type - 1];
}

// Another family's function is answered from the header alone, before a record is made for it.
KOP_MAC_TYPE _KopDravoGetMacTypeFromPci(const uint8_t* header) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering _KopDravoGetMacTypeFromPci\n");
    if (header == nullptr) return 0;
    if (Le16(header) != KOP_MAKER_VENDOR_ID || !KopHasDeviceId(kDravoTypedDeviceIds, Le16(header + 2))) return 0;
    // In a PCI header the vendor ID is at 0, the device ID at 2, the revision at 8 and the
    // subsystem IDs at 0x2C and 0x2E.
    dravo_hw* hw = IdentityRecord(Le16(header), Le16(header + 2), Le16(header + 0x2C), Le16(header + 0x2E), header[8]);
    if (hw == nullptr) return 0;
    const KOP_MAC_TYPE code = _KopDravoGetMacTypeFromSharedCode(hw);
    KopFreeMemory(hw, kModule3File, __LINE__);
    return code;
}

bool _KopDravoIsDeviceSupported(const uint8_t* header) { return _KopDravoGetMacTypeFromPci(header) != 0; }

bool _KopDravoSetAdapterMacType(KOP_ADAPTER_HANDLE handle) {
    const KOP_DEVICE_IDS& ids = handle->Ids;
    dravo_hw* hw = IdentityRecord(ids.VendorId, ids.DeviceId, ids.SubsystemVendorId, ids.SubsystemId, ids.RevisionId);
    if (hw == nullptr) {
        KopDebugPrint(KOP_DEBUG_MEMORY, "dravo_hw mem allocation failed!");
        return false;
    }
    // The handle's MacType is overwritten even when nothing is found, and is 0 then. After a
    // failed allocation it keeps its old value.
    handle->MacType = _KopDravoGetMacTypeFromSharedCode(hw);
    const bool found = hw->mac.type >= dravo_mac_olvan && hw->mac.type <= dravo_mac_Ruvik_vf;
    KopFreeMemory(hw, kModule3File, __LINE__);
    return found;
}

// Goes by the role flag in the device table, so it needs neither a record nor the shared code. An
// ID without a row answers false.
bool _KopDravoIsVirtualFunctionDevice(uint16_t device_id) {
    const KOP_DEVICE_ID_ROW* row = KopFindDeviceIdRow(KOP_MAKER_VENDOR_ID, device_id);
    return row != nullptr && row->Module == 3 && (row->DravoRoles & KOP_DRAVO_ROLE_VF_TEST) != 0;
}

bool _KopModule3IsDeviceSupported(const KOP_DEVICE_LOCATION* location) {
    return _KopModuleProbeLocation(location, _KopDravoIsDeviceSupported);
}

bool _KopModule3IsDeviceIdSupported(const KOP_DEVICE_IDS* ids) {
    return _KopModuleProbeIds(ids, _KopDravoIsDeviceSupported);
}

uint32_t _KopModule3GetMacType(const KOP_DEVICE_LOCATION* location, uint64_t* mac_type) {
    return _KopModuleReadMacType(location, mac_type, _KopDravoGetMacTypeFromPci);
}

uint32_t _KopModule3InitializeAdapter(KOP_DEVICE_LOCATION location, KOP_DEVICE* device, KOP_ADAPTER_HANDLE* handle_out,
                                      uint32_t init_flags) {
    // The support probe comes first, so neither open path is entered for another module's device.
    if (!_KopModule3IsDeviceSupported(&location)) return KOP_MODULE_DOES_NOT_SUPPORT_DEVICE;
    if (_KopDravoIsVirtualFunctionLocation(&location) != 0)
        return _KopDravoVirtInitializeAdapter(location, device, handle_out, init_flags);
    return _KopDravoOpenAdapter(location, device, handle_out, init_flags);
}

uint32_t _KopModule3GetBrandingString(const KOP_DEVICE_LOCATION* location, char* buffer, uint32_t* length) {
    if (!_KopModule3IsDeviceSupported(location)) return KOP_MODULE_DOES_NOT_SUPPORT_DEVICE;
    return _KopGetModuleBrandingString(location, buffer, length, Global_Module3AdapterLookupTable);
}

uint32_t _KopModule3GetBrandingStringById(const KOP_DEVICE_IDS* ids, char* buffer, uint32_t* length) {
    // The lookup by ID has no support probe ahead of it, unlike the one by location.
    return _KopGetModuleBrandingStringById(ids, buffer, length, Global_Module3AdapterLookupTable);
}

bool _KopModule3IsEnabled() { return true; }

uint32_t _KopModule3GetValiditySignature() { return KOP_MODULE3_VALIDITY_SIGNATURE; }

uint32_t _KopModule3Initialize() { return KOP_SUCCESS; }

bool _KopModule3IsSpecialDevice(const KOP_DEVICE_LOCATION* location) {
    return _KopModuleDeviceIdIsOneOf(location, kSpecialIds, 2);
}

uint32_t _KopModule3GetVfParentInfo(KOP_DEVICE_LOCATION location, KOP_DEVICE* device) {
    return _KopDravoVirtGetDeviceInformation(location, device);
}

// The entries are positional and must keep the order of the structure's members. Some have the
// same signature, such as the two device tests at the start and end, so a swap would still
// compile.
const KOP_MODULE_INTERFACE Global_Module3Interface = {
    _KopModule3IsDeviceSupported, _KopModule3IsDeviceIdSupported,  _KopModule3GetMacType,
    _KopModule3InitializeAdapter, _KopModule3GetBrandingString,    _KopModule3GetBrandingStringById,
    _KopModule3IsEnabled,         _KopModule3GetValiditySignature, _KopModule3Initialize,
    _KopModule3GetVfParentInfo,   _KopModule3IsSpecialDevice,
};
